/* The database caches: built from the classification list and the
 * signature map at start-up, merged with the tables (sync.cc), read by the
 * per-event writer (event.cc), and released at clean exit.
 *
 * Look-ups and their matching rules:
 *   classification by map id (per event)       hash on the id: the newest
 *                                              map node, else the table-only
 *                                              row at that position
 *   classification by name (merge)             exact, ignoring case
 *   signature by generator and id (per event,
 *     merge, duplicates in the map)            hash on the pair, then the
 *                                              revision and message rules
 *                                              over the few candidates
 *   reference system (conversion, merge)       linear: a map has a handful
 *   reference tag within its system            exact, ignoring case; a
 *                                              prefix would make tag 123
 *                                              take the row of tag 1234
 * Where several nodes match, the newest (nearest the list head) wins, as a
 * walk from the head would find it. */
#include <errno.h>
#include <string.h>
#include <strings.h>
#include <time.h>

#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "map.h"
#include "output-plugins/database/cache.h"
#include "util.h"

// Start-up statistics, printed by CacheSynchronize. The conversion functions count a
// classification, signature, system or reference when they have added its node, so a skipped
// duplicate is not counted and a reference shared by two signatures counts once.
u_int32_t file_classification_object_count, file_signature_object_count, file_system_object_count,
    file_reference_object_count, file_sigref_object_count;
u_int32_t db_classification_object_count, db_signature_object_count, db_system_object_count,
    db_reference_object_count, db_sigref_object_count;
u_int32_t inserted_classification_object_count, inserted_signature_object_count, inserted_system_object_count,
    inserted_reference_object_count, inserted_sigref_object_count;

/* The pause after the synchronisation, so its statistics can be read. */
#define CACHE_SYNC_PAUSE_SECONDS 5

namespace {

// What a cached signature held before the open transaction changed it. CacheTransactionUndo
// restores these three values and no others, so a change to another field of the node would
// outlast a rollback.
struct SigChange {
    cacheSignatureObj *node;
    u_int32_t db_id, flag, class_id;
};

} // namespace

typedef struct _CacheIndex CacheIndex;
// Look-up tables over the linked lists of MasterCache. The lists own the nodes and the tables only
// point at them, so whoever frees a node must also remove its entries here. Adding goes through
// the CacheAdd functions, which update both sides.
struct _CacheIndex {
    std::unordered_map<u_int32_t, cacheClassificationObj *> class_by_id;
    // Keyed by the Folded name; where two nodes share a name the later one holds the entry.
    std::unordered_map<std::string, cacheClassificationObj *> class_by_name;
    /* oldest first: a walk from the list head reads them back to front */
    std::unordered_map<u_int64_t, std::vector<cacheSignatureObj *>> sig_by_key;
    // Keyed by the address of the system node, then by the Folded tag, so the same tag under two
    // systems gives two separate references.
    std::unordered_map<const cacheSystemObj *, std::unordered_map<std::string, cacheReferenceObj *>> ref_by_tag;

    /* the open event transaction's changes */
    bool in_transaction = false;
    // In the order of insertion, which is the reverse of their order from the list head;
    // CacheTransactionUndo depends on that.
    std::vector<cacheSignatureObj *> added;
    std::vector<SigChange> changed;
};

// Creates the index on first use, so the adding functions need no set-up call. The per-event
// look-ups read mc->index directly instead and treat a missing index as an empty cache.
static CacheIndex *Index(MasterCache *mc)
{
    if (mc->index == nullptr) {
        mc->index = new CacheIndex;
        mc->index->added.reserve(8);
        mc->index->changed.reserve(8);
    }
    return mc->index;
}

// Puts the generator in the upper half and the signature id in the lower, so no two pairs share a
// key: 1 and 2000 give 4294967296 + 2000 = 4294969296. The cast has to come before the shift,
// since shifting a 32-bit value by 32 is undefined.
static u_int64_t SigKey(u_int32_t gid, u_int32_t sid)
{
    return (static_cast<u_int64_t>(gid) << 32) | sid;
}

// Lowers the ASCII letters and leaves all other bytes alone, so the result does not depend on the
// locale and UTF-8 sequences stay whole. Keys must be folded on insertion and on look-up alike, or
// the entry is not found.
static std::string Folded(const char *text)
{
    std::string s(text);
    for (char &c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return s;
}

/* The node text is a prefix of the candidate's, ignoring case. */
static bool PrefixOf(const char *node, const char *candidate)
{
    return strncasecmp(node, candidate, strlen(node)) == 0;
}

// Copies length bytes, cut to what field holds, and ends them with a NUL. size must be at least 1,
// and length must be 0 where text is null. The text itself needs no NUL, since only length bounds
// it.
void CacheCopyText(char *field, size_t size, const char *text, size_t length, const char *what)
{
    if (text == nullptr)
        text = "";
    size_t n = length;
    if (n > size - 1) {
        // Steps back while the first byte left out is a continuation byte. With size 5 and "abc"
        // followed by C3 A9, n starts at 4, text[4] is A9, so n drops to 3; text[3] is C3, a lead
        // byte, and "abc" is kept.
        n = size - 1;
        /* Never split a UTF-8 sequence: a server that checks its text
         * encoding would refuse the half character. */
        while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80)
            n--;
        LogMessage("WARNING database: %s is longer than %u bytes and is cut to fit: [%.*s]\n", what,
                   static_cast<unsigned>(size - 1), static_cast<int>(length), text);
    }
    memcpy(field, text, n);
    field[n] = '\0';
}

/* The length of the UTF-8 sequence at s (n bytes left), and whether it is
 * well formed; an ill-formed one is its longest start that could still
 * have begun a character, so that each becomes one U+FFFD. */
static size_t Utf8Sequence(const unsigned char *s, size_t n, bool *valid)
{
    // lo and hi bound the second byte only; some lead bytes narrow them below. The caller must
    // pass n of at least 1, as the first byte is read unchecked.
    unsigned char c = s[0], lo = 0x80, hi = 0xBF;
    size_t need;
    *valid = true;
    if (c < 0x80)
        return 1;
    if (c >= 0xC2 && c <= 0xDF)
        need = 1;
    else if (c >= 0xE0 && c <= 0xEF) {
        need = 2;
        if (c == 0xE0)
            lo = 0xA0; /* no overlong form */
        else if (c == 0xED)
            hi = 0x9F; /* no surrogate */
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3;
        if (c == 0xF0)
            lo = 0x90; /* no overlong form */
        else if (c == 0xF4)
            hi = 0x8F; /* nothing above U+10FFFF */
    } else {
        *valid = false;
        // Reached by a stray continuation byte, by C0 and C1, which could only begin overlong
        // forms, and by F5 to FF, which begin nothing. Each is replaced on its own.
        return 1;
    }
    // Counts the bytes that fit, the lead byte included. E2 82 41 stops at i = 2 because 41 is
    // below lo; need is 2, so the sequence is invalid, the two bytes become one U+FFFD, and 41 is
    // read next as a character of its own.
    size_t i = 1;
    for (; i <= need && i < n && s[i] >= lo && s[i] <= hi; i++) {
        // From the third byte on the full continuation range applies again.
        lo = 0x80;
        hi = 0xBF;
    }
    *valid = i > need;
    return i;
}

// Rebuilds text in out and tells whether anything was replaced. The loop ends because Utf8Sequence
// returns at least 1. out is cleared first, so text must not point into it. One bad byte becomes
// three, so out can be longer than the input.
bool Utf8Replace(const char *text, size_t length, std::string *out)
{
    const auto *s = reinterpret_cast<const unsigned char *>(text);
    bool replaced = false;
    out->clear();
    for (size_t i = 0; i < length;) {
        bool valid;
        size_t n = Utf8Sequence(s + i, length - i, &valid);
        if (valid)
            out->append(text + i, n);
        else {
            out->append("\xEF\xBF\xBD");
            replaced = true;
        }
        i += n;
    }
    return replaced;
}

// Returns true only when bytes were replaced, so that the caller can warn once it knows that the
// entry is new. text must not be null, as its length is taken with strlen.
bool CacheCopyMapText(DatabaseData *data, char *field, size_t size, const char *text,
                      const char *what)
{
    std::string fixed;
    if (data != nullptr && data->text_utf8 && Utf8Replace(text, strlen(text), &fixed)) {
        // The cut is made after the replacement, because the replacement can lengthen the text;
        // the cut then also keeps a U+FFFD whole.
        CacheCopyText(field, size, fixed.data(), fixed.size(), what);
        return true;
    }
    CacheCopyText(field, size, text, strlen(text), what);
    return false;
}

// The callers in the conversion functions pass the field as stored, so the text logged is the one
// with the replacements already made. They call it after their duplicate checks, which keeps a
// repeated entry from being reported again.
void DatabaseWarnReplaced(const char *what, const char *text)
{
    LogMessage("WARNING database: %s is not valid UTF-8; it is sent with U+FFFD for each invalid "
               "byte sequence: [%s]\n",
               what, text);
}

void CacheFlagMatched(u_int32_t *flag)
{
    *flag ^= (*flag & CACHE_FLAG_FILE) ? 0x101 : 0x100;
}

/* ---- adding nodes -------------------------------------------------------- */

cacheClassificationObj *ClassificationCacheAdd(MasterCache *mc, const dbClassificationObj *obj, u_int32_t flag)
{
    auto *node = static_cast<cacheClassificationObj *>(TavikAlloc(sizeof(cacheClassificationObj)));
    node->obj = *obj;
    node->flag = flag;
    node->next = mc->cacheClassificationHead;
    mc->cacheClassificationHead = node;
    CacheIndex *ix = Index(mc);
    /* A table-only row answers to its position in the ordered result, but
     * only where no classification of the maps has that id: an event of
     * map classification 2 keeps the map's row. */
    if (flag != CACHE_FLAG_DATABASE)
        ix->class_by_id[obj->sig_class_id] = node;
    else
        ix->class_by_id.emplace(obj->sig_class_id, node);
    // Later nodes take over the name, so that the hash gives the same node as a walk from the list
    // head.
    ix->class_by_name[Folded(obj->sig_class_name)] = node;
    return node;
}

cacheSignatureObj *SignatureCacheAdd(MasterCache *mc, const dbSignatureObj *obj, u_int32_t flag)
{
    auto *node = static_cast<cacheSignatureObj *>(TavikAlloc(sizeof(cacheSignatureObj)));
    node->obj = *obj;
    /* references are attached to the node itself, never shared */
    node->obj.ref = nullptr;
    // The caller's object may already have a reference array. With the pointer alone cleared,
    // SignatureRefAppend would take the old count as valid and read through null.
    node->obj.ref_count = 0;
    node->obj.ref_size = 0;
    node->flag = flag;
    node->next = mc->cacheSignatureHead;
    mc->cacheSignatureHead = node;
    // Appended at the back while the list grows at the head, so reading the vector backwards
    // follows list order. CacheTransactionUndo also expects the newest node to be last here.
    Index(mc)->sig_by_key[SigKey(obj->gid, obj->sid)].push_back(node);
    return node;
}

cacheSystemObj *SystemCacheAdd(MasterCache *mc, const dbSystemObj *obj, u_int32_t flag)
{
    auto *node = static_cast<cacheSystemObj *>(TavikAlloc(sizeof(cacheSystemObj)));
    node->obj = *obj;
    node->obj.refList = nullptr;
    node->flag = flag;
    node->next = mc->cacheSystemHead;
    mc->cacheSystemHead = node;
    return node;
}

// The system node must already be at its final address: the reference keeps it as parent and the
// index uses it as a key.
cacheReferenceObj *ReferenceCacheAdd(MasterCache *mc, cacheSystemObj *system, const dbReferenceObj *obj,
                                     u_int32_t flag)
{
    auto *node = static_cast<cacheReferenceObj *>(TavikAlloc(sizeof(cacheReferenceObj)));
    node->obj = *obj;
    node->obj.parent = system;
    node->flag = flag;
    node->next = system->obj.refList;
    system->obj.refList = node;
    Index(mc)->ref_by_tag[system][Folded(obj->ref_tag)] = node;
    return node;
}

// Attaches a reference once. A repeated one is ignored, and so is any beyond MAX_REF_OBJ, without
// a message. The array belongs to the signature; the reference node stays with its system.
void SignatureRefAppend(dbSignatureObj *sig, cacheReferenceObj *ref)
{
    if (sig->ref_count >= MAX_REF_OBJ)
        return;
    for (u_int32_t i = 0; i < sig->ref_count; i++)
        if (sig->ref[i] == ref)
            return;
    if (sig->ref_count == sig->ref_size) {
        // The array grows 2, 4, 8 and so on up to MAX_REF_OBJ. As ref_count is below that limit
        // here and equals ref_size, even the capped size leaves room for the new entry.
        u_int32_t size = sig->ref_size == 0 ? 2 : sig->ref_size * 2;
        if (size > MAX_REF_OBJ)
            size = MAX_REF_OBJ;
        auto *grown = static_cast<cacheReferenceObj **>(TavikAlloc(size * sizeof(cacheReferenceObj *)));
        if (sig->ref_count > 0)
            memcpy(grown, sig->ref, sig->ref_count * sizeof(cacheReferenceObj *));
        // Only after the copy above, which still reads the old array. On the first growth ref is
        // null and free does nothing.
        free(sig->ref);
        sig->ref = grown;
        sig->ref_size = size;
    }
    sig->ref[sig->ref_count++] = ref;
}

// Gives the target an array of its own that points at the same reference nodes, replacing what it
// had. Both signatures can then be released separately.
void SignatureRefCopy(dbSignatureObj *to, const dbSignatureObj *from)
{
    // Copying onto itself would free the array that is about to be read.
    if (to == from)
        return;
    free(to->ref);
    to->ref = nullptr;
    to->ref_count = to->ref_size = 0;
    if (from->ref_count == 0)
        return;
    to->ref = static_cast<cacheReferenceObj **>(TavikAlloc(from->ref_count * sizeof(cacheReferenceObj *)));
    memcpy(to->ref, from->ref, from->ref_count * sizeof(cacheReferenceObj *));
    // The capacity is exactly the count, so the next SignatureRefAppend has to grow the array
    // first.
    to->ref_count = to->ref_size = from->ref_count;
}

/* ---- building from the maps ---------------------------------------------- */

u_int32_t ConvertDefaultCache(CorvaneConfig *cv, DatabaseData *data)
{
    if (cv == nullptr || data == nullptr)
        FatalError("database [%s()], received a NULL argument : CorvaneConfig [0x%x] or DatabaseData [0x%x]  \n",
                   "ConvertDefaultCache", static_cast<unsigned>(reinterpret_cast<uintptr_t>(cv)),
                   static_cast<unsigned>(reinterpret_cast<uintptr_t>(data)));
    // A non-zero result means failure and ends the conversion; the nodes added until then stay in
    // the cache for MasterCacheFlush.
    if (ConvertClassificationCache(&cv->classifications, &data->mc, data) != 0)
        return 1;
    return ConvertSignatureCache(CvGetSigNodeHead(), &data->mc, data);
}

u_int32_t ConvertClassificationCache(ClassType **iHead, MasterCache *iMasterCache, DatabaseData *data)
{
    // The classification list must still be empty, so a second conversion without a flush fails
    // instead of adding everything twice.
    if (iHead == nullptr || iMasterCache == nullptr || data == nullptr ||
        iMasterCache->cacheClassificationHead != nullptr)
        return 1;
    if (*iHead == nullptr) {
        LogMessage("[%s()], No classification was found in the classification file,\n\t make sure that you have "
                   "valid records in your database (sig_class) table, else this might result in complete "
                   "signature logging. \n",
                   "ConvertClassificationCache");
        // An empty map is no failure: the cache can still be filled from the table.
        return 0;
    }
    // Holds the id with the name as stored, after replacement and cutting, so two long names that
    // differ only beyond the cut count as the same. The comparison is case-sensitive. The same id
    // under two names gives two nodes, and class_by_id then answers with the later one.
    std::set<std::pair<u_int32_t, std::string>> seen;
    for (ClassType *c = *iHead; c != nullptr; c = c->next) {
        dbClassificationObj o;
        memset(&o, 0, sizeof(o));
        o.sig_class_id = c->id;
        bool replaced = false;
        if (c->type != nullptr)
            replaced = CacheCopyMapText(data, o.sig_class_name, sizeof(o.sig_class_name), c->type,
                                        "classification name");
        else
            TavikSnprintf(o.sig_class_name, sizeof(o.sig_class_name), "[%s] id:[%u]",
                          "UNKNOWN TAVIK CLASSIFICATION", c->id);
        if (!seen.emplace(o.sig_class_id, o.sig_class_name).second)
            continue;
        if (replaced) {
            char what[64];
            TavikSnprintf(what, sizeof(what), "the name of classification %u", c->id);
            DatabaseWarnReplaced(what, o.sig_class_name);
        }
        ClassificationCacheAdd(iMasterCache, &o, CACHE_FLAG_FILE);
        file_classification_object_count++;
    }
    return 0;
}

/* A cached signature of the same generator, id and revision whose message
 * begins the candidate's, ignoring case. */
static cacheSignatureObj *SignatureDuplicate(MasterCache *mc, const dbSignatureObj *o)
{
    // The match runs one way: with "Scan" cached, a later "scan attempt" of the same generator, id
    // and revision is a duplicate, but with "scan attempt" cached, a later "Scan" is not. The
    // order of the map therefore decides which entries are kept.
    auto it = Index(mc)->sig_by_key.find(SigKey(o->gid, o->sid));
    if (it == Index(mc)->sig_by_key.end())
        return nullptr;
    for (auto n = it->second.rbegin(); n != it->second.rend(); ++n)
        if ((*n)->obj.rev == o->rev && PrefixOf((*n)->obj.message, o->message))
            return *n;
    return nullptr;
}

// Adds one node per signature of the map, with its references. A null or empty message is replaced
// by one made from the numbers, such as "Tavik Alert [1:2000:3]" for generator 1, id 2000,
// revision 3, so a map signature without text still has a message to compare.
u_int32_t ConvertSignatureCache(SigNode **iHead, MasterCache *iMasterCache, DatabaseData *data)
{
    if (iHead == nullptr || iMasterCache == nullptr || data == nullptr)
        return 1;
    for (SigNode *sn = *iHead; sn != nullptr; sn = sn->next) {
        dbSignatureObj o;
        memset(&o, 0, sizeof(o));
        o.sid = sn->id;
        o.gid = sn->generator;
        o.rev = sn->rev;
        o.class_id = sn->class_id;
        o.priority_id = sn->priority;
        bool replaced = false;
        if (sn->msg != nullptr && sn->msg[0] != '\0')
            replaced =
                CacheCopyMapText(data, o.message, sizeof(o.message), sn->msg, "signature message");
        else
            TavikSnprintf(o.message, sizeof(o.message), "Tavik Alert [%u:%u:%u]", o.gid, o.sid, o.rev);
        if (SignatureDuplicate(iMasterCache, &o) != nullptr) {
            LogMessage("WARNING: While processing data parsed from SIGNATURE FILE a duplicate entry was found "
                       "[DUPLICATE ARE NOT PROCESSED]:\n\tGenerator ID:[%u] \tSignature ID:[%u] \tRevision:[%u] "
                       "Classification ID:[%u] \t \n\tMessage  [%s]\n",
                       o.gid, o.sid, o.rev, o.class_id, o.message);
            // The references of the skipped entry are dropped with it; the node already cached
            // does not receive them.
            continue;
        }
        if (replaced) {
            char what[80];
            TavikSnprintf(what, sizeof(what), "the message of signature [%u:%u:%u]", o.gid, o.sid,
                          o.rev);
            DatabaseWarnReplaced(what, o.message);
        }
        // The node is added before its references, because ConvertReferenceCache attaches them to
        // the cached node and not to the local object.
        cacheSignatureObj *node = SignatureCacheAdd(iMasterCache, &o, CACHE_FLAG_FILE);
        if (sn->refs != nullptr && ConvertReferenceCache(sn->refs, iMasterCache, node, data) != 0)
            return 1;
        file_signature_object_count++;
    }
    return 0;
}

static cacheSystemObj *SystemExact(cacheSystemObj *head, const dbSystemObj *o)
{
    // Compares the whole arrays, bytes after the NUL included. That works because the conversion
    // clears the object before filling it; leftovers behind the text would make equal names
    // differ. Case counts here, so "CVE" and "cve" become two systems.
    for (cacheSystemObj *s = head; s != nullptr; s = s->next)
        if (memcmp(s->obj.ref_system_name, o->ref_system_name, sizeof(o->ref_system_name)) == 0 &&
            memcmp(s->obj.ref_system_url, o->ref_system_url, sizeof(o->ref_system_url)) == 0)
            return s;
    return nullptr;
}

static cacheReferenceObj *ReferenceByTag(MasterCache *mc, const cacheSystemObj *system, const char *tag)
{
    // Uses find on both levels, so that a tag looked up in vain leaves no empty entry behind.
    CacheIndex *ix = Index(mc);
    auto sys = ix->ref_by_tag.find(system);
    if (sys == ix->ref_by_tag.end())
        return nullptr;
    auto ref = sys->second.find(Folded(tag));
    return ref != sys->second.end() ? ref->second : nullptr;
}

/* The warning of a reference text the signature brings first. */
static void WarnReference(const char *what, const cacheSignatureObj *sig, const char *text)
{
    char whose[96];
    TavikSnprintf(whose, sizeof(whose), "the %s of a reference of signature [%u:%u:%u]", what,
                  sig->obj.gid, sig->obj.sid, sig->obj.rev);
    DatabaseWarnReplaced(whose, text);
}

// Finds or adds the system and then the tag of each reference, so signatures naming the same
// reference share one node. References without a system or system name are skipped. The signature
// must already be in the cache, as the pointers are stored in its node.
u_int32_t ConvertReferenceCache(ReferenceNode *iHead, MasterCache *iMasterCache, cacheSignatureObj *cSobj,
                                DatabaseData *data)
{
    if (iMasterCache == nullptr || cSobj == nullptr)
        return 1;
    for (ReferenceNode *r = iHead; r != nullptr; r = r->next) {
        if (r->system == nullptr || r->system->name == nullptr)
            continue;
        dbSystemObj so;
        memset(&so, 0, sizeof(so));
        bool replaced = CacheCopyMapText(data, so.ref_system_name, sizeof(so.ref_system_name),
                                         r->system->name, "reference system name");
        /* never sent: kept as the map spells it */
        if (r->system->url != nullptr)
            CacheCopyText(so.ref_system_url, sizeof(so.ref_system_url), r->system->url, strlen(r->system->url),
                          "reference system URL");
        cacheSystemObj *system = SystemExact(iMasterCache->cacheSystemHead, &so);
        if (system == nullptr) {
            system = SystemCacheAdd(iMasterCache, &so, CACHE_FLAG_FILE);
            file_system_object_count++;
            if (replaced)
                WarnReference("system name", cSobj, so.ref_system_name);
        }

        dbReferenceObj ro;
        memset(&ro, 0, sizeof(ro));
        // A reference without an id gets the empty tag, so within one system all such references
        // share a node.
        replaced = CacheCopyMapText(data, ro.ref_tag, sizeof(ro.ref_tag),
                                    r->id != nullptr ? r->id : "", "reference tag");
        cacheReferenceObj *ref = ReferenceByTag(iMasterCache, system, ro.ref_tag);
        if (ref == nullptr) {
            ref = ReferenceCacheAdd(iMasterCache, system, &ro, CACHE_FLAG_FILE);
            file_reference_object_count++;
            if (replaced)
                WarnReference("tag", cSobj, ro.ref_tag);
        }
        // Done for found and new nodes alike; a signature that lists the same reference twice
        // keeps it once.
        SignatureRefAppend(&cSobj->obj, ref);
    }
    return 0;
}

/* ---- look-ups -------------------------------------------------------------- */

u_int32_t cacheEventClassificationLookup(MasterCache *mc, u_int32_t iClass_id)
{
    if (mc == nullptr || mc->index == nullptr)
        return 0;
    auto it = mc->index->class_by_id.find(iClass_id);
    return it != mc->index->class_by_id.end() ? it->second->obj.db_sig_class_id : 0;
}

// Fills sigContainer with the cached signatures of the pair, newest first, and returns how many.
// Revision and message are not compared here; that is left to the caller.
u_int32_t cacheEventSignatureLookup(MasterCache *mc, plgSignatureObj *sigContainer, u_int32_t gid, u_int32_t sid)
{
    if (mc == nullptr || sigContainer == nullptr)
        return 0;
    // Clears all MAX_SIGLOOKUP entries whatever is found, so the caller's array must have that
    // many.
    memset(sigContainer, 0, sizeof(plgSignatureObj) * MAX_SIGLOOKUP);
    if (mc->index == nullptr)
        return 0;
    auto it = mc->index->sig_by_key.find(SigKey(gid, sid));
    if (it == mc->index->sig_by_key.end())
        return 0;
    u_int32_t n = 0;
    // Going backwards makes the newest nodes fill the array first; where there are more than
    // MAX_SIGLOOKUP, the oldest are left out.
    for (auto node = it->second.rbegin(); node != it->second.rend() && n < MAX_SIGLOOKUP; ++node)
        sigContainer[n++].cacheSigObj = *node;
    return n;
}

// Called with a row of the table: a cached node of that name is flagged as matched and takes the
// row's id. Returns 1 on a match and 0 when the cache has no such name, in which case nothing is
// changed.
u_int32_t dbClassificationLookup(dbClassificationObj *iLookup, MasterCache *mc)
{
    if (iLookup == nullptr || mc == nullptr)
        FatalError("database [%s()], Called with dbReferenceObj[0x%x] cacheClassificationObj [0x%x] \n",
                   "dbClassificationLookup", static_cast<unsigned>(reinterpret_cast<uintptr_t>(iLookup)),
                   static_cast<unsigned>(reinterpret_cast<uintptr_t>(mc)));
    CacheIndex *ix = Index(mc);
    auto it = ix->class_by_name.find(Folded(iLookup->sig_class_name));
    if (it == ix->class_by_name.end())
        return 0;
    CacheFlagMatched(&it->second->flag);
    it->second->obj.db_sig_class_id = iLookup->db_sig_class_id;
    return 1;
}

// Matches a table row to a cached signature. The newest node that passes the revision and message
// rules takes over the row's id, classification and priority, so the table's values replace those
// of the map.
u_int32_t dbSignatureLookup(dbSignatureObj *iLookup, MasterCache *mc)
{
    if (iLookup == nullptr || mc == nullptr)
        FatalError("database [%s()], Called with dbSignatureObj[0x%x] cacheSignatureObj [0x%x] \n",
                   "dbSignatureLookup", static_cast<unsigned>(reinterpret_cast<uintptr_t>(iLookup)),
                   static_cast<unsigned>(reinterpret_cast<uintptr_t>(mc)));
    CacheIndex *ix = Index(mc);
    auto it = ix->sig_by_key.find(SigKey(iLookup->gid, iLookup->sid));
    if (it == ix->sig_by_key.end())
        return 0;
    for (auto n = it->second.rbegin(); n != it->second.rend(); ++n) {
        dbSignatureObj &o = (*n)->obj;
        // The cached message has to begin the row's message, not the other way round. A cached
        // revision of 0 matches any row.
        if (!PrefixOf(o.message, iLookup->message) || (o.rev != 0 && o.rev != iLookup->rev))
            continue;
        // A node without a revision adopts that of its first matching row: after a row of revision
        // 3 it no longer matches one of revision 5. The index key holds no revision, so the entry
        // stays valid.
        if (o.rev == 0)
            o.rev = iLookup->rev;
        CacheFlagMatched(&(*n)->flag);
        o.db_id = iLookup->db_id;
        o.class_id = iLookup->class_id;
        o.priority_id = iLookup->priority_id;
        return 1;
    }
    return 0;
}

// Matches by name alone, and the first hit from the head, the newest node, takes the row's id.
u_int32_t dbSystemLookup(dbSystemObj *iLookup, cacheSystemObj *iHead)
{
    if (iLookup == nullptr)
        FatalError("database [%s()], Called with dbSystemObj[0x%x] cacheSystemObj [0x%x] \n", "dbSystemLookup",
                   static_cast<unsigned>(reinterpret_cast<uintptr_t>(iLookup)),
                   static_cast<unsigned>(reinterpret_cast<uintptr_t>(iHead)));
    for (cacheSystemObj *s = iHead; s != nullptr; s = s->next) {
        if (!PrefixOf(s->obj.ref_system_name, iLookup->ref_system_name))
            continue;
        CacheFlagMatched(&s->flag);
        s->obj.db_ref_system_id = iLookup->db_ref_system_id;
        return 1;
    }
    return 0;
}

// Run this after the system has been given its row id, because that id is copied into the
// reference.
u_int32_t dbReferenceLookup(dbReferenceObj *iLookup, MasterCache *mc, cacheSystemObj *system)
{
    if (iLookup == nullptr || mc == nullptr || system == nullptr)
        FatalError("database [%s()], Called with dbReferenceObj[0x%x] cacheReferenceObj [0x%x] \n",
                   "dbReferenceLookup", static_cast<unsigned>(reinterpret_cast<uintptr_t>(iLookup)),
                   static_cast<unsigned>(reinterpret_cast<uintptr_t>(system)));
    cacheReferenceObj *ref = ReferenceByTag(mc, system, iLookup->ref_tag);
    if (ref == nullptr)
        return 0;
    CacheFlagMatched(&ref->flag);
    ref->obj.ref_id = iLookup->ref_id;
    ref->obj.system_id = system->obj.db_ref_system_id;
    return 1;
}

/* ---- run-time insertion and the event transaction ------------------------- */

u_int32_t SignatureCacheInsertObj(dbSignatureObj *iSigObj, MasterCache *iMasterCache, u_int32_t from)
{
    if (iSigObj == nullptr || iMasterCache == nullptr)
        return 1;
    // from equal to 0 marks the node as known from the map only, any other value as known from
    // both sides. SignatureCacheAdd copies the object but not its references.
    cacheSignatureObj *node =
        SignatureCacheAdd(iMasterCache, iSigObj, from == 0 ? CACHE_FLAG_FILE : CACHE_FLAG_BOTH);
    CacheIndex *ix = Index(iMasterCache);
    // Inside a transaction the node is remembered, so that a rollback removes it; otherwise it
    // stays until the flush.
    if (ix->in_transaction)
        ix->added.push_back(node);
    return 0;
}

void CacheTransactionBegin(DatabaseData *data)
{
    // The change lists are not cleared here: commit and undo leave them empty.
    Index(&data->mc)->in_transaction = true;
}

void CacheTransactionCommit(DatabaseData *data)
{
    CacheIndex *ix = Index(&data->mc);
    // The changes stay in the cache; only the means to take them back is dropped. The vectors keep
    // their capacity for the next event.
    ix->added.clear();
    ix->changed.clear();
    ix->in_transaction = false;
}

// Must be called before the node is changed, since it saves the values the node has now. Outside a
// transaction it does nothing.
void CacheTransactionNote(DatabaseData *data, cacheSignatureObj *node)
{
    CacheIndex *ix = Index(&data->mc);
    if (ix->in_transaction)
        ix->changed.push_back({node, node->obj.db_id, node->flag, node->obj.class_id});
}

// Puts the cache back to its state before CacheTransactionBegin, so that it does not name rows
// that the database rolled back.
void CacheTransactionUndo(DatabaseData *data)
{
    MasterCache *mc = &data->mc;
    CacheIndex *ix = Index(mc);
    // Backwards, so that the oldest saved values win: a node noted with id 0, set to 7, noted
    // again and set to 9 goes to 7 and then to 0. This loop must precede the next one, which may
    // free a node that was also noted as changed.
    for (auto c = ix->changed.rbegin(); c != ix->changed.rend(); ++c) {
        c->node->obj.db_id = c->db_id;
        c->node->flag = c->flag;
        c->node->obj.class_id = c->class_id;
    }
    /* The nodes added by the transaction are the newest: at the list head
     * and at the back of their index entries. */
    for (auto a = ix->added.rbegin(); a != ix->added.rend(); ++a) {
        cacheSignatureObj *node = *a;
        // Each node must be the head when its turn comes. If something else was put in front,
        // unlinking this way would lose nodes, so the process ends instead.
        if (mc->cacheSignatureHead != node)
            FatalError("database [%s()]: signature cache out of order\n", "CacheTransactionUndo");
        mc->cacheSignatureHead = node->next;
        auto it = ix->sig_by_key.find(SigKey(node->obj.gid, node->obj.sid));
        if (it != ix->sig_by_key.end()) {
            // Removes this node only because it is the last of its entry, as SignatureCacheAdd
            // left it. The generator and id must not have changed since, or the key would lead to
            // another entry.
            it->second.pop_back();
            if (it->second.empty())
                ix->sig_by_key.erase(it);
        }
        free(node->obj.ref);
        free(node);
    }
    ix->added.clear();
    ix->changed.clear();
    ix->in_transaction = false;
}

/* ---- release ---------------------------------------------------------------- */

static void ClearSignatureRefs(cacheSignatureObj *head)
{
    // Frees the pointer arrays only; the reference nodes hang on their systems and are freed
    // there.
    for (cacheSignatureObj *s = head; s != nullptr; s = s->next) {
        free(s->obj.ref);
        s->obj.ref = nullptr;
        s->obj.ref_count = s->obj.ref_size = 0;
    }
}

// Takes the head by reference and leaves it null, which the last test of MasterCacheFlush relies
// on. next is read before its node is freed.
template <typename Node> static void FreeList(Node *&head)
{
    while (head != nullptr) {
        Node *next = head->next;
        free(head);
        head = next;
    }
}

// Frees the lists named by flushFlag together with their index entries. Lists that are not named
// stay usable, except that signatures lose their reference arrays when systems or signature
// references go.
void MasterCacheFlush(DatabaseData *data, u_int32_t flushFlag)
{
    if (data == nullptr)
        return;
    MasterCache *mc = &data->mc;
    /* Signatures point at the references; they go with the systems. */
    if ((flushFlag & (CACHE_FLUSH_SIGREF | CACHE_FLUSH_SYSTEM)) && !(flushFlag & CACHE_FLUSH_SIGNATURE))
        ClearSignatureRefs(mc->cacheSignatureHead);
    if (flushFlag & CACHE_FLUSH_SIGNATURE) {
        ClearSignatureRefs(mc->cacheSignatureHead);
        FreeList(mc->cacheSignatureHead);
        if (mc->index != nullptr) {
            mc->index->sig_by_key.clear();
            // Both lists point at signatures that have just been freed; a later undo would write
            // to them.
            mc->index->added.clear();
            mc->index->changed.clear();
        }
    }
    if (flushFlag & CACHE_FLUSH_CLASSIFICATION) {
        FreeList(mc->cacheClassificationHead);
        if (mc->index != nullptr) {
            mc->index->class_by_id.clear();
            mc->index->class_by_name.clear();
        }
    }
    if (flushFlag & CACHE_FLUSH_SYSTEM) {
        // The reference lists start in the system nodes, so they have to go before those nodes.
        for (cacheSystemObj *s = mc->cacheSystemHead; s != nullptr; s = s->next)
            FreeList(s->obj.refList);
        FreeList(mc->cacheSystemHead);
        // The keys are addresses of freed systems. A system allocated later could get the same
        // address and would inherit the old tags.
        if (mc->index != nullptr)
            mc->index->ref_by_tag.clear();
    }
    if (flushFlag & CACHE_FLUSH_SIGREF)
        FreeList(mc->cacheSigReferenceHead);
    // The index lives as long as any list has a node. After the flush in CacheSynchronize it
    // remains where signatures or classifications are cached, because the per-event look-ups need
    // it.
    if (mc->cacheSignatureHead == nullptr && mc->cacheClassificationHead == nullptr &&
        mc->cacheSystemHead == nullptr && mc->cacheSigReferenceHead == nullptr) {
        delete mc->index;
        mc->index = nullptr;
    }
}

/* ---- the start-up sequence -------------------------------------------------- */

static void PauseSeconds(time_t seconds)
{
    struct timespec req = {seconds, 0}, rem = {0, 0};
    // A signal cuts nanosleep short and leaves the remaining time in rem, from which the sleep
    // goes on; any other error ends the pause.
    while (nanosleep(&req, &rem) != 0 && errno == EINTR)
        req = rem;
}

// Merges the cache with the tables: classifications, signatures, systems, then signature
// references. The first failure returns 1 and skips the rest, the final flush included, so the
// caller still has the whole cache to release.
u_int32_t CacheSynchronize(DatabaseData *data)
{
    if (data == nullptr)
        return 1;
    MasterCache *mc = &data->mc;
    if (ClassificationCacheSynchronize(data, &mc->cacheClassificationHead) != 0) {
        LogMessage("[%s()], ClassificationCacheSynchronize() call failed. \n", "CacheSynchronize");
        return 1;
    }
    if (SignatureCacheSynchronize(data, &mc->cacheSignatureHead) != 0) {
        LogMessage("[%s()]:, SignatureCacheSynchronize() call failed. \n", "CacheSynchronize");
        return 1;
    }
    // Without a system in the cache there can be no cached reference either, so both reference
    // steps are passed over and the start-up goes on.
    if (mc->cacheSystemHead != nullptr) {
        if (SystemCacheSynchronize(data, &mc->cacheSystemHead) != 0) {
            LogMessage("[%s()]:, SystemCacheSyncronize() call failed. \n", "CacheSynchronize");
            return 1;
        }
        if (!DbHandle(data)->disablesigref &&
            SigRefSynchronize(data, &mc->cacheSigReferenceHead, mc->cacheSignatureHead) != 0) {
            LogMessage("[%s()]: SigRefSynchronize() call failed \n", "CacheSynchronize");
            return 1;
        }
    } else {
        LogMessage("\n[%s()],INFO: No system was found in cache (from signature map file), will not process or "
                   "synchronize informations found in the database \n\n",
                   "CacheSynchronize");
    }

    const char *rule = "===============================================================================\n";
    DEBUG_MSG(DEBUG_DB, "%s", rule);
    DEBUG_MSG(DEBUG_DB, "[%s()], sleeping 5 second so you can look at cache statistics \n", "CacheSynchronize");
    DEBUG_MSG(DEBUG_DB, "%s", rule);
    DEBUG_MSG(DEBUG_DB, "[Signature]: [file : %u] [db: %u] [new database insertion: %u] \n",
              file_signature_object_count, db_signature_object_count, inserted_signature_object_count);
    DEBUG_MSG(DEBUG_DB, "[Classification]: [file : %u] [db: %u] [new database insertion: %u] \n",
              file_classification_object_count, db_classification_object_count,
              inserted_classification_object_count);
    DEBUG_MSG(DEBUG_DB, "[System]: [file : %u] [db: %u] [new database insertion: %u] \n", file_system_object_count,
              db_system_object_count, inserted_system_object_count);
    DEBUG_MSG(DEBUG_DB, "[Reference]: [file : %u] [db: %u] [new database insertion: %u] \n",
              file_reference_object_count, db_reference_object_count, inserted_reference_object_count);
    DEBUG_MSG(DEBUG_DB, "[Signature Reference]: [file : %u] [db: %u] [new database insertion: %u] \n",
              file_sigref_object_count, db_sigref_object_count, inserted_sigref_object_count);
    DEBUG_MSG(DEBUG_DB, "%s\n", rule);
    // The pause is taken whether or not the debug messages above were printed.
    PauseSeconds(CACHE_SYNC_PAUSE_SECONDS);

    // The per-event look-ups use classifications and signatures only, so systems and references
    // are released once they are merged. This also empties the reference arrays of the signatures,
    // which would otherwise point at freed nodes.
    MasterCacheFlush(data, CACHE_FLUSH_SYSTEM | CACHE_FLUSH_SIGREF);
    return 0;
}
