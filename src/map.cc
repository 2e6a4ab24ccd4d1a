/* Classification, reference and signature maps.
 *
 * The lists live in the configuration record in the order the outputs and
 * the database caches expect. Every alert output asks for a signature per
 * event, and start-up inserts tens of thousands of them, so both paths go
 * through indexes that mirror the lists instead of walking them; the lists
 * stay the single owner of every node. */
#include "map.h"

#include <ctype.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <unordered_map>
#include <vector>

#include "parser.h"
#include "util.h"

/* ---- module state ------------------------------------------------------ */

namespace {

/* One entry of the signature index: the node with the two fields the
 * look-ups test, copied so that a probe touches only the table. */
struct SigRef {
    SigNode *node;
    uint32_t rev;
    uint8_t source;
};

/* A (generator, id) pair of the open-addressing table; `first` is its first
 * node in list order, later nodes of the pair (other revisions, other
 * sources) are in `more[more_idx - 1]`. An empty slot has no node. */
struct SigSlot {
    uint64_t key;
    SigRef first;
    uint32_t more_idx;
};

/* Mirrors the signature list that starts at `head`, up to `tail`. Nodes
 * appended after `tail` are taken in at the next look-up, when the caller
 * of CreateSigNode has filled them in. */
struct SigIndex {
    SigNode *head = nullptr;
    SigNode *tail = nullptr;
    std::vector<SigSlot> slots;   /* power-of-two size, at most half full */
    size_t used = 0;
    std::vector<std::vector<SigRef>> more;
};

/* First classification of each id in the list that starts at `head`. The
 * list grows at its head, and the command-line merge hangs a whole list
 * onto the last node of another, so a new head or a last node that has
 * gained a successor means a stale index. */
struct ClassIndex {
    ClassType *head = nullptr;
    ClassType *last = nullptr;
    std::unordered_map<uint32_t, ClassType *> by_id;
};

SigIndex sig_index;
ClassIndex class_index;

} // namespace

/* Map lines are read in pieces of at most 1023 characters. */
#define MAP_LINE_MAX 1024
/* "Tavik Alert [%u:%u:%u]" is cut to fit this buffer. */
#define GENERATED_MSG_SIZE 42
#define MAP_MAX_FIELDS 32

/* ---- shared line helpers ----------------------------------------------- */

static char *SkipBlanks(char *p)
{
    while (*p == ' ' || *p == '\t')
        p++;
    return p;
}

static char *SkipSpace(char *p)
{
    while (*p != '\0' && isspace((unsigned char)*p))
        p++;
    return p;
}

/* An empty line may still carry the CR of a CR LF line end. */
static bool IsEmptyLine(const char *p)
{
    return p[0] == '\0' || p[0] == '\n' || (p[0] == '\r' && (p[1] == '\n' || p[1] == '\0'));
}

static void CutLineEnd(char *p)
{
    p[strcspn(p, "\r\n")] = '\0';
}

/* Reads a classification or reference file and hands the text after the
 * first ':' of every meaningful line to `parse`. */
static int ReadColonMapFile(CorvaneConfig *cv, const char *file, const char *kind,
                            void (*parse)(CorvaneConfig *, char *))
{
    DEBUG_MSG(DEBUG_MAPS, "map: opening file %s\n", file);
    const char *reason = NULL;
    FILE *fp = OpenRegularFile(file, &reason);
    if (fp == NULL) {
        LogMessage("ERROR: Unable to open %s file '%s' (%s)\n", kind, file, reason);
        return -1;
    }

    char buf[MAP_LINE_MAX];
    while (fgets(buf, sizeof(buf), fp) != NULL) {
        char *line = SkipBlanks(buf);
        if (*line == '#' || IsEmptyLine(line))
            continue;
        CutLineEnd(line);
        char *colon = strchr(line, ':');
        if (colon == NULL || *SkipSpace(colon + 1) == '\0')
            continue;
        parse(cv, colon + 1);
    }
    fclose(fp);
    return 0;
}

/* ---- classifications --------------------------------------------------- */

int ReadClassificationFile(CorvaneConfig *cv)
{
    if (cv == NULL || cv->class_file == NULL)
        return 1;
    return ReadColonMapFile(cv, cv->class_file, "Classification", ParseClassificationConfig);
}

void ParseClassificationConfig(CorvaneConfig *cv, char *args)
{
    if (cv == NULL || args == NULL)
        return;

    int num_toks = 0;
    char **toks = mSplit(args, ",", 3, &num_toks, '\\');
    if (num_toks < 3) {
        ErrorMessage(": Invalid classification config: %s\n", args);
        mSplitFree(&toks, num_toks);
        return;
    }

    ClassType *node = (ClassType *)TavikAlloc(sizeof(ClassType));
    node->type = TavikStrdup(SkipSpace(toks[0]));
    node->name = TavikStrdup(SkipSpace(toks[1]));

    /* Only the leading digits count; "high" is priority 0. */
    const char *prio = SkipSpace(toks[2]);
    unsigned long value = 0;
    if (isdigit((unsigned char)*prio)) {
        errno = 0;
        value = strtoul(prio, NULL, 10);
        if (errno == ERANGE || value > UINT32_MAX)
            value = UINT32_MAX;
    }
    node->priority = (uint32_t)value;
    mSplitFree(&toks, num_toks);

    if (AddClassificationConfig(cv, node) == -1) {
        ErrorMessage(": Duplicate classification \"%s\"found, ignoring this line\n", node->type);
        free(node->type);
        free(node->name);
        free(node);
    }
}

int AddClassificationConfig(CorvaneConfig *cv, ClassType *newNode)
{
    if (cv == NULL || newNode == NULL)
        return -1;

    uint32_t max_id = 0;
    for (ClassType *node = cv->classifications; node != NULL; node = node->next) {
        if (node->type != NULL && newNode->type != NULL && strcasecmp(node->type, newNode->type) == 0)
            return -1;
        if (node->id > max_id)
            max_id = node->id;
    }
    newNode->id = max_id + 1;
    newNode->next = cv->classifications;
    cv->classifications = newNode;
    return (int)newNode->id;
}

static void ClassIndexSync(ClassType *head)
{
    if (head == class_index.head && (class_index.last == NULL || class_index.last->next == NULL))
        return;
    class_index.by_id.clear();
    class_index.head = head;
    class_index.last = NULL;
    for (ClassType *node = head; node != NULL; node = node->next) {
        class_index.by_id.emplace(node->id, node);
        class_index.last = node;
    }
}

ClassType *ClassTypeLookupById(CorvaneConfig *cv, int id)
{
    if (cv == NULL)
        FatalError("Corvane config is NULL.\n");

    ClassIndexSync(cv->classifications);
    auto it = class_index.by_id.find((uint32_t)id);
    return it == class_index.by_id.end() ? NULL : it->second;
}

ClassType *ClassTypeLookupByTypePure(ClassType *node, char *type)
{
    if (type == NULL)
        return NULL;
    for (; node != NULL; node = node->next) {
        if (node->type != NULL && strcasecmp(node->type, type) == 0)
            return node;
    }
    return NULL;
}

ClassType *ClassTypeLookupByType(CorvaneConfig *cv, char *type)
{
    if (cv == NULL)
        FatalError("Corvane config is NULL.\n");
    return ClassTypeLookupByTypePure(cv->classifications, type);
}

void FreeClassifications(ClassType **i_head)
{
    if (i_head == NULL)
        return;
    ClassType *node = *i_head;
    while (node != NULL) {
        ClassType *next = node->next;
        if (node == class_index.head) {
            class_index.by_id.clear();
            class_index.head = NULL;
            class_index.last = NULL;
        }
        free(node->type);
        free(node->name);
        free(node);
        node = next;
    }
    *i_head = NULL;
}

void DeleteClassifications(CorvaneConfig *cv)
{
    if (cv != NULL)
        FreeClassifications(&cv->classifications);
}

/* ---- reference systems and references ---------------------------------- */

int ReadReferenceFile(CorvaneConfig *cv, char *file)
{
    if (cv == NULL || file == NULL)
        return -1;
    return ReadColonMapFile(cv, file, "Reference", ParseReferenceSystemConfig);
}

void ParseReferenceSystemConfig(CorvaneConfig *cv, char *args)
{
    if (cv == NULL || args == NULL)
        return;

    int num_toks = 0;
    char **toks = mSplit(args, " ", 2, &num_toks, 0);
    if (num_toks >= 1) {
        char *url = num_toks > 1 ? SkipSpace(toks[1]) : NULL;
        if (url != NULL && *url == '\0')
            url = NULL;
        ReferenceSystemAdd(&cv->references, SkipSpace(toks[0]), url);
    }
    mSplitFree(&toks, num_toks);
}

ReferenceSystemNode *ReferenceSystemAdd(ReferenceSystemNode **head, char *name, char *url)
{
    if (name == NULL) {
        ErrorMessage("NULL reference system name\n");
        return NULL;
    }
    if (head == NULL)
        return NULL;

    ReferenceSystemNode *node = (ReferenceSystemNode *)TavikAlloc(sizeof(ReferenceSystemNode));
    node->name = TavikStrdup(name);
    node->url = url != NULL ? TavikStrdup(url) : NULL;
    node->next = *head;
    *head = node;
    return node;
}

ReferenceSystemNode *ReferenceSystemLookup(ReferenceSystemNode *head, char *name)
{
    if (name == NULL)
        return NULL;
    for (; head != NULL; head = head->next) {
        if (head->name != NULL && strcasecmp(head->name, name) == 0)
            return head;
    }
    return NULL;
}

/* Splits "system,reference text" in place the way mSplit does with ","
 * and two fields (leading commas and blanks skipped, the second field the
 * raw rest, both trimmed), without its allocations: a large map has tens
 * of thousands of references. False, with `args` untouched, when there
 * are not two fields. */
static bool SplitReference(char *args, char **system, char **id)
{
    char *p = args;
    while (*p == ',' || isspace((unsigned char)*p))
        p++;
    char *comma = strchr(p, ',');
    if (*p == '\0' || comma == NULL)
        return false;
    char *rest = comma + 1;
    while (*rest == ',' || isspace((unsigned char)*rest))
        rest++;
    if (*rest == '\0')
        return false;

    char *end = comma;
    while (end > p && isspace((unsigned char)end[-1]))
        end--;
    *end = '\0';
    end = rest + strlen(rest);
    while (end > rest && isspace((unsigned char)end[-1]))
        end--;
    *end = '\0';
    *system = p;
    *id = rest;
    return true;
}

/* Parses one reference field of a map line; `field` is the caller's own
 * buffer and is cut in place. */
static void ParseReferenceField(CorvaneConfig *cv, char *field, SigNode *sn)
{
    DEBUG_MSG(DEBUG_MAPS_DEEP, "map: parsing reference %s\n", field);
    char *system = NULL;
    char *id = NULL;
    /* A field without its reference text adds nothing rather than a
     * reference to a token that is not there. */
    if (!SplitReference(field, &system, &id))
        LogMessage("WARNING: invalid Reference spec '%s'. Ignored\n", field);
    else
        AddReference(cv, &sn->refs, system, id);
}

void ParseReference(CorvaneConfig *cv, char *args, SigNode *sn)
{
    if (cv == NULL || args == NULL || sn == NULL)
        return;
    char *copy = TavikStrdup(args);
    ParseReferenceField(cv, copy, sn);
    free(copy);
}

ReferenceNode *AddReference(CorvaneConfig *cv, ReferenceNode **head, char *system, char *id)
{
    if (cv == NULL || head == NULL || system == NULL || id == NULL)
        return NULL;

    ReferenceSystemNode *rs = ReferenceSystemLookup(cv->references, system);
    if (rs == NULL)
        rs = ReferenceSystemAdd(&cv->references, system, NULL);

    ReferenceNode *node = (ReferenceNode *)TavikAlloc(sizeof(ReferenceNode));
    node->system = rs;
    node->id = TavikStrdup(id);
    node->next = *head;
    *head = node;
    return node;
}

void FPrintReference(FILE *fp, ReferenceNode *ref_node)
{
    if (fp == NULL || ref_node == NULL)
        return;
    const char *id = ref_node->id != NULL ? ref_node->id : "";
    ReferenceSystemNode *rs = ref_node->system;
    if (rs == NULL)
        fprintf(fp, "[Xref => %s]", id);
    else if (rs->url != NULL)
        fprintf(fp, "[Xref => %s%s]", rs->url, id);
    else
        fprintf(fp, "[Xref => %s %s]", rs->name, id);
}

void FreeReferences(ReferenceSystemNode **i_head)
{
    if (i_head == NULL)
        return;
    ReferenceSystemNode *node = *i_head;
    while (node != NULL) {
        ReferenceSystemNode *next = node->next;
        free(node->name);
        free(node->url);
        free(node);
        node = next;
    }
    *i_head = NULL;
}

void DeleteReferenceSystems(CorvaneConfig *cv)
{
    if (cv != NULL)
        FreeReferences(&cv->references);
}

static void FreeReferenceNodes(ReferenceNode *ref)
{
    while (ref != NULL) {
        ReferenceNode *next = ref->next;
        free(ref->id);
        free(ref);
        ref = next;
    }
}

/* ---- signature index --------------------------------------------------- */

static inline uint64_t SigKey(uint32_t gid, uint32_t sid)
{
    return ((uint64_t)gid << 32) | sid;
}

/* Fibonacci hashing spreads the dense runs of signature ids. */
static inline size_t SigSlotOf(uint64_t key, size_t mask)
{
    return (size_t)((key * 0x9E3779B97F4A7C15ULL) >> 32) & mask;
}

static SigSlot *SigSlotFind(uint64_t key)
{
    if (sig_index.slots.empty())
        return NULL;
    size_t mask = sig_index.slots.size() - 1;
    for (size_t i = SigSlotOf(key, mask);; i = (i + 1) & mask) {
        SigSlot &slot = sig_index.slots[i];
        if (slot.first.node == NULL)
            return NULL;
        if (slot.key == key)
            return &slot;
    }
}

static void SigSlotGrow(void)
{
    std::vector<SigSlot> old;
    old.swap(sig_index.slots);
    sig_index.slots.assign(old.empty() ? 1024 : old.size() * 2, SigSlot{});
    size_t mask = sig_index.slots.size() - 1;
    for (const SigSlot &slot : old) {
        if (slot.first.node == NULL)
            continue;
        size_t i = SigSlotOf(slot.key, mask);
        while (sig_index.slots[i].first.node != NULL)
            i = (i + 1) & mask;
        sig_index.slots[i] = slot;
    }
}

static void SigIndexAdd(SigNode *node)
{
    uint64_t key = SigKey(node->generator, node->id);
    SigRef ref = {node, node->rev, node->source_file};
    SigSlot *slot = SigSlotFind(key);
    if (slot != NULL) {
        if (slot->more_idx == 0) {
            sig_index.more.emplace_back();
            slot->more_idx = (uint32_t)sig_index.more.size();
        }
        sig_index.more[slot->more_idx - 1].push_back(ref);
        return;
    }
    if ((sig_index.used + 1) * 2 > sig_index.slots.size())
        SigSlotGrow();
    size_t mask = sig_index.slots.size() - 1;
    size_t i = SigSlotOf(key, mask);
    while (sig_index.slots[i].first.node != NULL)
        i = (i + 1) & mask;
    sig_index.slots[i] = SigSlot{key, ref, 0};
    sig_index.used++;
}

static void SigIndexClear(void)
{
    std::vector<SigSlot>().swap(sig_index.slots);
    std::vector<std::vector<SigRef>>().swap(sig_index.more);
    sig_index.used = 0;
    sig_index.head = NULL;
    sig_index.tail = NULL;
}

/* Brings the index in line with the list that starts at `head`: a list it
 * does not mirror is indexed anew, and nodes appended since the last call
 * are added. */
static inline void SigIndexSync(SigNode *head)
{
    if (head != sig_index.head) {
        SigIndexClear();
        sig_index.head = head;
    }
    SigNode *node = sig_index.tail != NULL ? sig_index.tail->next : head;
    for (; node != NULL; node = node->next) {
        SigIndexAdd(node);
        sig_index.tail = node;
    }
}

/* First node of the list from `head` with this generator and id whose
 * entry `match` accepts, in list order. */
template <typename Match>
static SigNode *SigFind(SigNode *head, uint32_t gid, uint32_t sid, Match match)
{
    SigIndexSync(head);
    const SigSlot *slot = SigSlotFind(SigKey(gid, sid));
    if (slot == NULL)
        return NULL;
    if (match(slot->first))
        return slot->first.node;
    if (slot->more_idx != 0) {
        for (const SigRef &ref : sig_index.more[slot->more_idx - 1]) {
            if (match(ref))
                return ref.node;
        }
    }
    return NULL;
}

/* ---- signature maps ---------------------------------------------------- */

/* Digits at the start give the value; anything else gives 0. The all-ones
 * value is refused with the overflows: it is what a failed conversion
 * used to hand back. */
static uint32_t MapNumber(const char *text, const char *func, const char *line)
{
    if (!isdigit((unsigned char)*text))
        return 0;
    errno = 0;
    unsigned long value = strtoul(text, NULL, 10);
    if (errno == 0 && value >= 4294967295UL)
        errno = ERANGE;
    if (errno != 0)
        FatalError("[%s()], error converting integer [%s] for line [%s] \n", func, strerror(errno),
                   line);
    return (uint32_t)value;
}

/* A field ends at CR or LF, its tabs are blanks and its leading blanks
 * are skipped; one pass, since every field of a large map comes here. */
static char *PrepareField(char *field, bool trim_tail)
{
    size_t len = strcspn(field, "\r\n");
    char *end = field + len;
    *end = '\0';
    for (char *t = (char *)memchr(field, '\t', len); t != NULL;
         t = (char *)memchr(t + 1, '\t', (size_t)(end - t - 1)))
        *t = ' ';
    char *p = field;
    while (*p == ' ')
        p++;
    if (trim_tail) {
        while (end > p && isspace((unsigned char)end[-1]))
            end--;
        *end = '\0';
    }
    return p;
}

/* Hands the prepared text of a token over as a string of its own, so the
 * token's allocation is kept instead of copied. */
static char *TakeField(char **tok, char *field)
{
    memmove(*tok, field, strlen(field) + 1);
    char *taken = *tok;
    *tok = NULL;
    return taken;
}

static bool IsVersion2Marker(const char *p)
{
    /* '#' then "v2" in any case, then the end of the line */
    return p[0] == '#' && (p[1] == 'v' || p[1] == 'V') && p[2] == '2' && IsEmptyLine(p + 3);
}

int ReadSidFile(CorvaneConfig *cv)
{
    if (cv == NULL)
        return 1;
    if (cv->sid_msg_file == NULL)
        return 0;

    DEBUG_MSG(DEBUG_MAPS, "map: opening file %s\n", cv->sid_msg_file);
    const char *reason = NULL;
    FILE *fp = OpenRegularFile(cv->sid_msg_file, &reason);
    if (fp == NULL) {
        LogMessage("ERROR: Unable to open SID file '%s' (%s)\n", cv->sid_msg_file, reason);
        return 1;
    }

    char buf[MAP_LINE_MAX];
    bool parsed = false;
    while (fgets(buf, sizeof(buf), fp) != NULL) {
        char *line = SkipBlanks(buf);
        if (!parsed && cv->sidmap_version == 0) {
            if (*line == '#') {
                if (IsVersion2Marker(line))
                    cv->sidmap_version = 2;
                continue;
            }
            cv->sidmap_version = 1;
        }
        if (*line == '#' || IsEmptyLine(line))
            continue;
        ParseSidMapLine(cv, line);
        parsed = true;
    }
    fclose(fp);
    return 0;
}

static void ReleaseSigContents(SigNode *sn)
{
    free(sn->msg);
    free(sn->classLiteral);
    FreeReferenceNodes(sn->refs);
    sn->msg = NULL;
    sn->classLiteral = NULL;
    sn->refs = NULL;
}

void ParseSidMapLine(CorvaneConfig *cv, char *data)
{
    if (cv == NULL || data == NULL)
        return;

    const bool v2 = cv->sidmap_version == 2;
    const int min_fields = v2 ? 6 : 2;
    const int first_ref = v2 ? 6 : 2;

    int num_toks = 0;
    char **toks = mSplitSpecial(data, "||", MAP_MAX_FIELDS, &num_toks, 0);
    if (num_toks < min_fields) {
        LogMessage("WARNING: Ignoring bad line in SID file: '%s'\n", data);
        mSplitFree(&toks, num_toks);
        return;
    }

    SigNode t_sn = {};
    t_sn.generator = 1;
    for (int i = 0; i < num_toks; i++) {
        char *field = PrepareField(toks[i], true);
        if (*field == '\0') {
            LogMessage("\n");
            FatalError("[%s()], File [%s],\nError in map definition [%s] for value [%s] \n\n",
                       "ParseSidMapLine", cv->sid_msg_file, data, toks[i]);
        }
        if (i >= first_ref) {
            ParseReferenceField(cv, field, &t_sn);
            continue;
        }
        switch (v2 ? i : (i == 0 ? 1 : 5)) {
        case 0: t_sn.generator = MapNumber(field, "ParseSidMapLine", data); break;
        case 1: t_sn.id = MapNumber(field, "ParseSidMapLine", data); break;
        case 2: t_sn.rev = MapNumber(field, "ParseSidMapLine", data); break;
        case 3: t_sn.classLiteral = TakeField(&toks[i], field); break;
        case 4: t_sn.priority = MapNumber(field, "ParseSidMapLine", data); break;
        case 5: t_sn.msg = TakeField(&toks[i], field); break;
        }
    }
    mSplitFree(&toks, num_toks);

    const uint32_t rev = t_sn.rev;
    if (SigFind(cv->sigHead, t_sn.generator, t_sn.id, [rev](const SigRef &r) { return r.source == SOURCE_SID_MSG && r.rev == rev; }) != NULL) {
        DEBUG_MSG(DEBUG_MAPS, "map: [%u:%u:%u] already in the sid map, line not inserted\n",
                  t_sn.generator, t_sn.id, t_sn.rev);
        ReleaseSigContents(&t_sn);
        return;
    }

    SigNode *sn = CreateSigNode(&cv->sigHead, SOURCE_SID_MSG);
    sn->generator = t_sn.generator;
    sn->id = t_sn.id;
    sn->rev = t_sn.rev;
    sn->priority = t_sn.priority;
    sn->classLiteral = t_sn.classLiteral;
    sn->msg = t_sn.msg;
    sn->refs = t_sn.refs;
}

static void ParseGenMapLineInto(CorvaneConfig *cv, char *data)
{
    int num_toks = 0;
    char **toks = mSplitSpecial(data, "||", MAP_MAX_FIELDS, &num_toks, 0);
    if (num_toks < 2) {
        LogMessage("WARNING: Ignoring bad line in SID file: \"%s\"\n", data);
        mSplitFree(&toks, num_toks);
        return;
    }

    uint32_t gid = MapNumber(PrepareField(toks[0], false), "ParseGenMapLine", data);
    uint32_t sid = MapNumber(PrepareField(toks[1], false), "ParseGenMapLine", data);
    char *msg = NULL;
    if (num_toks > 2) {
        char *field = PrepareField(toks[2], false);
        if (*field != '\0')
            msg = TavikStrdup(field);
    }
    mSplitFree(&toks, num_toks);

    SigNode *sid_entry = SigFind(cv->sigHead, gid, sid,
                                 [](const SigRef &r) { return r.source == SOURCE_SID_MSG; });
    if (sid_entry != NULL) {
        if (msg != NULL) {
            DEBUG_MSG(DEBUG_MAPS, "[%s()], swapping message [%s] for [%s] \n", "ParseGenMapLine",
                      sid_entry->msg != NULL ? sid_entry->msg : "", msg);
            free(sid_entry->msg);
            sid_entry->msg = msg;
        }
        return;
    }
    if (SigFind(cv->sigHead, gid, sid, [](const SigRef &r) { return r.source == SOURCE_GEN_MSG; }) !=
        NULL) {
        free(msg);
        return;
    }

    SigNode *sn = CreateSigNode(&cv->sigHead, SOURCE_GEN_MSG);
    sn->generator = gid;
    sn->id = sid;
    sn->msg = msg;
    switch (cv->sidmap_version) {
    case 1:
        sn->rev = 1;
        sn->classLiteral = TavikStrdup("NOCLASS");
        break;
    case 2:
        sn->rev = 1;
        sn->priority = 3;
        sn->classLiteral = TavikStrdup("NOCLASS");
        break;
    default:
        break;
    }
}

void ParseGenMapLine(char *data)
{
    if (corvane_conf == NULL || data == NULL)
        return;
    ParseGenMapLineInto(corvane_conf, data);
}

int ReadGenFile(CorvaneConfig *cv)
{
    if (cv == NULL)
        return 1;
    if (cv->gen_msg_file == NULL)
        return 0;

    DEBUG_MSG(DEBUG_MAPS, "map: opening file %s\n", cv->gen_msg_file);
    const char *reason = NULL;
    FILE *fp = OpenRegularFile(cv->gen_msg_file, &reason);
    if (fp == NULL) {
        LogMessage("ERROR: Unable to open Generator file \"%s\": %s\n", cv->gen_msg_file, reason);
        return 1;
    }

    char buf[MAP_LINE_MAX];
    while (fgets(buf, sizeof(buf), fp) != NULL) {
        char *line = SkipBlanks(buf);
        if (*line == '#' || IsEmptyLine(line))
            continue;
        ParseGenMapLineInto(cv, line);
    }
    fclose(fp);
    return 0;
}

int SignatureResolveClassification(ClassType *class_list, SigNode *sig, char *sid_msg_file,
                                   char *classification_file)
{
    if (class_list == NULL || sig == NULL || sid_msg_file == NULL || classification_file == NULL)
        return 1;

    for (; sig != NULL; sig = sig->next) {
        ClassType *found = NULL;
        if (sig->classLiteral == NULL) {
            DEBUG_MSG(DEBUG_MAPS, "[%s()], [%u:%u:%u] has no classification\n",
                      "SignatureResolveClassification", sig->generator, sig->id, sig->rev);
        } else if (strncasecmp(sig->classLiteral, "NOCLASS", 7) != 0) {
            found = ClassTypeLookupByTypePure(class_list, sig->classLiteral);
            sig->class_id = found != NULL ? found->id : 0;
            if (found == NULL)
                DEBUG_MSG(DEBUG_MAPS, "[%s()], classification [%s] of [%u:%u:%u] not found in [%s]\n",
                          "SignatureResolveClassification", sig->classLiteral, sig->generator,
                          sig->id, sig->rev, classification_file);
        }

        if (found != NULL) {
            if (sig->priority == 0)
                sig->priority = found->priority;
            else if (sig->priority != found->priority)
                DEBUG_MSG(DEBUG_MAPS, "[%s()], [%u:%u:%u] keeps priority %u of [%s], class says %u\n",
                          "SignatureResolveClassification", sig->generator, sig->id, sig->rev,
                          sig->priority, sid_msg_file, found->priority);
        }
        free(sig->classLiteral);
        sig->classLiteral = NULL;
    }
    return 0;
}

SigNode *GetSigByGidSid(u_int32_t gid, u_int32_t sid, u_int32_t revision)
{
    if (corvane_conf == NULL)
        FatalError("Corvane config is NULL.\n");

    SigNode **head = &corvane_conf->sigHead;
    SigNode *found = NULL;
    switch (corvane_conf->sidmap_version) {
    case 1:
        /* version-1 maps know generator 1 only; 3 is its alias */
        if (gid == 3)
            gid = 1;
        found = SigFind(*head, gid, sid, [](const SigRef &) { return true; });
        break;
    case 2:
        found = SigFind(*head, gid, sid, [revision](const SigRef &r) { return r.rev == revision; });
        break;
    default:
        found = SigFind(*head, gid, sid, [revision](const SigRef &r) {
            return r.source == SOURCE_LOOKUP && r.rev == revision;
        });
        break;
    }
    if (found != NULL)
        return found;

    char msg[GENERATED_MSG_SIZE];
    TavikSnprintf(msg, sizeof(msg), "Tavik Alert [%u:%u:%u]", gid, sid, revision);
    SigNode *sn = CreateSigNode(head, SOURCE_LOOKUP);
    sn->generator = gid;
    sn->id = sid;
    sn->rev = revision;
    sn->msg = TavikStrdup(msg);
    return sn;
}

u_int32_t SigLookup(SigNode *head, u_int32_t gid, u_int32_t sid, u_int8_t source_file,
                    SigNode **r_node)
{
    if (head == NULL || r_node == NULL)
        return 0;
    *r_node = SigFind(head, gid, sid,
                      [source_file](const SigRef &r) { return r.source == source_file; });
    return *r_node != NULL ? 1 : 0;
}

SigNode *CreateSigNode(SigNode **head, u_int8_t source_file)
{
    if (head == NULL)
        FatalError("[%s()], NULL signature list head\n", "CreateSigNode");

    /* the index knows the tail, so appending never walks the list */
    SigIndexSync(*head);
    SigNode *node = (SigNode *)TavikAlloc(sizeof(SigNode));
    node->source_file = source_file;
    if (sig_index.tail != NULL)
        sig_index.tail->next = node;
    else
        *head = node;
    DEBUG_MSG(DEBUG_MAPS_DEEP, "map: created signature node, source %u\n", source_file);
    return node;
}

void FreeSigNodes(SigNode **sigHead)
{
    if (sigHead == NULL)
        return;
    SigNode *node = *sigHead;
    while (node != NULL) {
        SigNode *next = node->next;
        if (node == sig_index.head)
            SigIndexClear();
        ReleaseSigContents(node);
        free(node);
        node = next;
    }
    *sigHead = NULL;
}
