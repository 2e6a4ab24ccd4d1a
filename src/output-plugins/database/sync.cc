/* Synchronisation of the caches with the tables at start-up: each table is
 * pulled whole, every row is matched against the cache or becomes a
 * table-only node, and what the tables lack is inserted, each new row's id
 * taken from its INSERT where the backend gives it back (else selected at
 * once).  Also the two operations the per-event writer needs: the
 * insertion of one new signature and the look-up of a signature the caches
 * lack.
 *
 * Every BEGIN and COMMIT is checked; a failed one fails the synchronisation
 * (and so the start-up).  The signature-reference links are inserted in one
 * transaction, many rows to a statement: the pulled table already says
 * which links exist, and no link needs an id back.  A start-up into an
 * empty database is bound by its round trips. */
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <bitset>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "output-plugins/database/backend.h"
#include "output-plugins/database/cache.h"
#include "util.h"

/* Sequence numbers of the links the system writes. */
#define MAX_REF_SEQ 255
/* The pause before a per-event look-up of a signature the caches lack. */
#define SIGNATURE_LOOKUP_PAUSE_US 400

/* ---- statement guard and pulls ------------------------------------------- */

/* Fails without sending anything inside a failed transaction; a connection
 * that cannot be used ends the process. */
static int Guard(DatabaseData *data, const char *name)
{
    if (checkTransactionCall(DbHandle(data)))
        return 1;
    if (DatabaseConnectionStatus(data) != 0)
        FatalError("database [%s()], Select Query[%s] failed check to dbConnectionStatus()\n", name,
                   data->SQL_SELECT);
    return 0;
}

static u_int32_t Number(const char *value)
{
    return value != nullptr ? static_cast<u_int32_t>(strtoul(value, nullptr, 10)) : 0;
}

static void Text(char *field, size_t size, const char *value, const char *what)
{
    CacheCopyText(field, size, value, value != nullptr ? strlen(value) : 0, what);
}

template <typename Row> struct PullContext {
    std::vector<Row> rows;
    void (*fill)(Row *row, const char *const *value);
};

template <typename Row> static int PullRow(void *ctx, u_int32_t, const char *const *value, u_int32_t)
{
    auto *pc = static_cast<PullContext<Row> *>(ctx);
    Row row;
    memset(&row, 0, sizeof(row));
    pc->fill(&row, value);
    pc->rows.push_back(row);
    return 0;
}

/* Sends one whole-table SELECT and fills the rows; 1 on failure. */
template <typename Row>
static int Pull(DatabaseData *data, const char *name, DbStatementId id, u_int32_t columns, const char *no_row,
                void (*fill)(Row *, const char *const *), std::vector<Row> &rows)
{
    if (DatabaseFormat(data, data->SQL_SELECT, data->SQL_SELECT_SIZE, id) != 0)
        FatalError("database [%s()], Unable to allocate memory for query, bailing ...\n", name);
    if (Guard(data, name) != 0)
        return 1;
    PullContext<Row> ctx;
    ctx.fill = fill;
    if (SelectRows(data->SQL_SELECT, columns, PullRow<Row>, &ctx, data) != 0) {
        LogMessage("[%s()]: Failed executing query [%s] \n", name, data->SQL_SELECT);
        return 1;
    }
    if (ctx.rows.empty() && data->dbtype_id == DB_MYSQL)
        LogMessage(no_row, name);
    rows.swap(ctx.rows);
    return 0;
}

static void FillClassification(dbClassificationObj *o, const char *const *v)
{
    o->db_sig_class_id = Number(v[0]);
    Text(o->sig_class_name, sizeof(o->sig_class_name), v[1], "classification name");
}

static void FillSignature(dbSignatureObj *o, const char *const *v)
{
    o->db_id = Number(v[0]);
    o->sid = Number(v[1]);
    o->gid = Number(v[2]);
    o->rev = Number(v[3]);
    o->class_id = Number(v[4]);
    o->priority_id = Number(v[5]);
    Text(o->message, sizeof(o->message), v[6], "signature message");
}

static void FillSystem(dbSystemObj *o, const char *const *v)
{
    o->db_ref_system_id = Number(v[0]);
    Text(o->ref_system_name, sizeof(o->ref_system_name), v[1], "reference system name");
}

static void FillReference(dbReferenceObj *o, const char *const *v)
{
    o->ref_id = Number(v[0]);
    o->system_id = Number(v[1]);
    Text(o->ref_tag, sizeof(o->ref_tag), v[2], "reference tag");
}

static void FillSignatureReference(dbSignatureReferenceObj *o, const char *const *v)
{
    o->db_ref_id = Number(v[0]);
    o->db_sig_id = Number(v[1]);
    o->ref_seq = Number(v[2]);
}

/* ---- insertions ------------------------------------------------------------ */

/* Turns an INSERT into one that gives back the id column of its row. */
static int Returning(char *statement, u_int32_t size, const char *column)
{
    size_t n = strnlen(statement, size);
    while (n > 0 && (statement[n - 1] == ';' || statement[n - 1] == ' '))
        n--;
    int w = snprintf(statement + n, size - n, " RETURNING %s;", column);
    return w < 0 || static_cast<size_t>(w) >= size - n ? 1 : 0;
}

/* Inserts one row with its one bound text and learns the id the database
 * gave it in column: from the INSERT itself where the backend gives it
 * (one exchange), else with the matching SELECT on the same numbers and
 * text. */
template <typename... Numbers>
static int InsertNewRow(DatabaseData *data, DbStatementId insert, DbStatementId select,
                        const char *column, const char *text, u_int32_t *id, Numbers... numbers)
{
    DbParam param = {text, static_cast<u_int32_t>(strlen(text))};
    DbFormat format;
    *id = 0;
    if (DatabaseFormatKept(data, &format, data->SQL_INSERT, data->SQL_INSERT_SIZE, insert,
                           numbers...) != 0)
        return 1;
    if (data->backend->insert_returning) {
        /* no longer the statement it was formatted from */
        if (Returning(data->SQL_INSERT, data->SQL_INSERT_SIZE, column) != 0 ||
            Select(data->SQL_INSERT, &param, 1, data, id) != 0)
            return 1;
    } else {
        if (Insert(data->SQL_INSERT, &param, 1, data, 1, &format) != 0)
            return 1;
        if (data->backend->LastInsertId != nullptr)
            *id = data->backend->LastInsertId(data);
        else if (DatabaseFormatKept(data, &format, data->SQL_SELECT, data->SQL_SELECT_SIZE, select,
                                    numbers...) != 0 ||
                 Select(data->SQL_SELECT, &param, 1, data, id, &format) != 0)
            return 1;
    }
    return *id == 0 ? 1 : 0;
}

/* The bracket of a start-up insertion: a failed step rolls back. */
static int Begin(DatabaseData *data, const char *name)
{
    if (Guard(data, name) != 0)
        return 1;
    if (BeginTransaction(data) != 0) {
        ErrorMessage("ERROR database: [%s()]: Failed to begin a transaction \n", name);
        return 1;
    }
    return 0;
}

static int Abort(DatabaseData *data)
{
    RollbackTransaction(data);
    resetTransactionState(DbHandle(data));
    return 1;
}

static int Commit(DatabaseData *data, const char *name)
{
    if (CommitTransaction(data) != 0) {
        ErrorMessage("ERROR database: [%s()]: Error commiting transaction \n", name);
        return Abort(data);
    }
    return 0;
}

/* Inserts every node of a list marked as from the maps, in one transaction;
 * write sends one node's rows, 0 on success. */
template <typename Node, typename Write>
static u_int32_t Populate(DatabaseData *data, const char *name, Node *head, Write write)
{
    if (Begin(data, name) != 0)
        return 1;
    for (Node *n = head; n != nullptr; n = n->next)
        if ((n->flag & CACHE_FLAG_FILE) && write(n) != 0)
            return Abort(data);
    return Commit(data, name);
}

static u_int32_t ClassificationPopulateDatabase(DatabaseData *data, cacheClassificationObj *cacheHead)
{
    if (data == nullptr || cacheHead == nullptr)
        return 1;
    return Populate(data, "ClassificationPopulateDatabase", cacheHead, [data](cacheClassificationObj *c) {
        inserted_classification_object_count++;
        return InsertNewRow(data, DB_STMT_SIG_CLASS_INSERT, DB_STMT_SIG_CLASS_SELECT,
                            "sig_class_id", c->obj.sig_class_name, &c->obj.db_sig_class_id);
    });
}

u_int32_t SignatureInsertDatabase(DatabaseData *data, cacheSignatureObj *node)
{
    u_int32_t id = 0;
    const dbSignatureObj &o = node->obj;
    if (InsertNewRow(data, DB_STMT_SIGNATURE_INSERT, DB_STMT_SIGNATURE_SELECT, "sig_id", o.message,
                     &id, o.sid, o.gid, o.rev, o.class_id, o.priority_id) != 0)
        return 1;
    CacheTransactionNote(data, node);
    node->obj.db_id = id;
    node->flag ^= 0x101;
    return 0;
}

static u_int32_t SignaturePopulateDatabase(DatabaseData *data, cacheSignatureObj *cacheHead)
{
    if (data == nullptr || cacheHead == nullptr)
        return 1;
    return Populate(data, "SignaturePopulateDatabase", cacheHead, [data](cacheSignatureObj *s) -> u_int32_t {
        /* rules of generators 1 and 3 without a revision are never written */
        if ((s->obj.gid == 1 || s->obj.gid == 3) && s->obj.rev == 0)
            return 0;
        inserted_signature_object_count++;
        return SignatureInsertDatabase(data, s);
    });
}

static u_int32_t SystemPopulateDatabase(DatabaseData *data, cacheSystemObj *cacheHead)
{
    if (data == nullptr)
        return 1;
    if (cacheHead == nullptr)
        return 0;
    return Populate(data, "SystemPopulateDatabase", cacheHead, [data](cacheSystemObj *s) {
        inserted_system_object_count++;
        if (InsertNewRow(data, DB_STMT_REF_SYSTEM_INSERT, DB_STMT_REF_SYSTEM_SELECT,
                         "ref_system_id", s->obj.ref_system_name, &s->obj.db_ref_system_id) != 0)
            return 1;
        s->flag ^= 0x101;
        for (cacheReferenceObj *r = s->obj.refList; r != nullptr; r = r->next) {
            r->obj.parent = s;
            r->obj.system_id = s->obj.db_ref_system_id;
        }
        return 0;
    });
}

static u_int32_t ReferencePopulateDatabase(DatabaseData *data, cacheSystemObj *system)
{
    if (data == nullptr || system == nullptr)
        return 1;
    return Populate(data, "ReferencePopulateDatabase", system->obj.refList, [data, system](cacheReferenceObj *r) {
        inserted_reference_object_count++;
        if (InsertNewRow(data, DB_STMT_REFERENCE_INSERT, DB_STMT_REFERENCE_SELECT, "ref_id",
                         r->obj.ref_tag, &r->obj.ref_id, system->obj.db_ref_system_id) != 0)
            return 1;
        r->obj.system_id = system->obj.db_ref_system_id;
        r->flag ^= 0x101;
        return 0;
    });
}

/* The links need no id back: they go many rows to a statement, as many as
 * the statement buffer holds. */
static u_int32_t SignatureReferencePopulateDatabase(DatabaseData *data, cacheSignatureReferenceObj *cacheHead)
{
    const char *name = "SignatureReferencePopulateDatabase";
    if (data == nullptr)
        return 1;
    if (cacheHead == nullptr)
        return 0;
    if (Begin(data, name) != 0)
        return 1;
    char *sql = data->SQL_INSERT;
    size_t len = 0;
    cacheSignatureReferenceObj *first = nullptr; /* the statement's first link */
    /* Sends the rows of the links from first up to end, and marks them. */
    auto send = [&](cacheSignatureReferenceObj *end) {
        if (first == nullptr)
            return 0;
        sql[len] = ';';
        sql[len + 1] = '\0';
        if (Insert(sql, nullptr, 0, data, 1) != 0)
            return 1;
        for (cacheSignatureReferenceObj *l = first; l != end; l = l->next)
            if (l->flag & CACHE_FLAG_FILE)
                l->flag ^= 0x101;
        first = nullptr;
        return 0;
    };
    for (cacheSignatureReferenceObj *l = cacheHead; l != nullptr; l = l->next) {
        if (!(l->flag & CACHE_FLAG_FILE))
            continue;
        char row[64];
        if (DatabaseFormat(data, row, sizeof(row), DB_STMT_SIG_REFERENCE_ROW, l->obj.db_ref_id,
                           l->obj.db_sig_id, l->obj.ref_seq) != 0)
            return Abort(data);
        size_t n = strlen(row);
        /* a comma before the row, and ";" and the terminator after it */
        if (first != nullptr && len + 1 + n + 2 > data->SQL_INSERT_SIZE && send(l) != 0)
            return Abort(data);
        if (first == nullptr) {
            if (DatabaseFormat(data, sql, data->SQL_INSERT_SIZE, DB_STMT_SIG_REFERENCE_INSERT) != 0)
                return Abort(data);
            len = strlen(sql);
            first = l;
        } else
            sql[len++] = ',';
        memcpy(sql + len, row, n);
        len += n;
        inserted_sigref_object_count++;
    }
    if (send(nullptr) != 0)
        return Abort(data);
    return Commit(data, name);
}

/* ---- classifications and signatures ----------------------------------------- */

u_int32_t ClassificationCacheSynchronize(DatabaseData *data, cacheClassificationObj **cacheHead)
{
    if (data == nullptr || cacheHead == nullptr)
        return 1;
    std::vector<dbClassificationObj> rows;
    if (Pull(data, "ClassificationPullDataStore", DB_STMT_SIG_CLASS_PULL, 2,
             "[%s()]: No Classification found in database ... \n", FillClassification, rows) != 0)
        return 1;
    db_classification_object_count = static_cast<u_int32_t>(rows.size());
    /* A row known only from the table takes its position in the ordered
     * result as its map id. */
    for (size_t i = 0; i < rows.size(); i++)
        rows[i].sig_class_id = static_cast<u_int32_t>(i + 1);
    for (dbClassificationObj &row : rows)
        if (!dbClassificationLookup(&row, &data->mc))
            ClassificationCacheAdd(&data->mc, &row, CACHE_FLAG_DATABASE);

    if (*cacheHead == nullptr) {
        LogMessage("\n[%s()]: Make sure that your (config classification_config argument in your corvane "
                   "configuration file) or --classification or -C argument point \n\t to a file containing at "
                   "least some valid classification or that that your database sig_class table contain data\n\n",
                   "ClassificationCacheSynchronize");
        return 1;
    }
    if (ClassificationPopulateDatabase(data, *cacheHead) != 0) {
        LogMessage("[%s()], Call to ClassificationPopulateDatabase() failed \n", "ClassificationCacheSynchronize");
        return 1;
    }
    return 0;
}

u_int32_t SignatureReferencePreGenerate(cacheSignatureObj *iHead, MasterCache *mc)
{
    if (iHead == nullptr)
        return 1;
    plgSignatureObj *same = mc->plgSigCompare;
    for (cacheSignatureObj *a = iHead; a != nullptr; a = a->next) {
        if (!(a->flag & CACHE_FLAG_BOTH) || a->obj.rev == 0 || a->obj.ref_count == 0)
            continue;
        u_int32_t n = cacheEventSignatureLookup(mc, same, a->obj.gid, a->obj.sid);
        for (u_int32_t i = 0; i < n; i++) {
            cacheSignatureObj *b = same[i].cacheSigObj;
            if (b != a && b->obj.rev > a->obj.rev)
                SignatureRefCopy(&b->obj, &a->obj);
        }
    }
    return 0;
}

u_int32_t SignatureCacheSynchronize(DatabaseData *data, cacheSignatureObj **cacheHead)
{
    if (data == nullptr || cacheHead == nullptr || *cacheHead == nullptr)
        return 1;
    MasterCache *mc = &data->mc;
    std::vector<dbSignatureObj> rows;
    if (Pull(data, "SignaturePullDataStore", DB_STMT_SIGNATURE_PULL, 7, "[%s()]: No signature found in database ... \n",
             FillSignature, rows) != 0)
        return 1;
    db_signature_object_count = static_cast<u_int32_t>(rows.size());
    for (dbSignatureObj &row : rows)
        if (!dbSignatureLookup(&row, mc))
            SignatureCacheAdd(mc, &row, CACHE_FLAG_DATABASE);

    /* A signature the table lacks is written with its classification's
     * database id, as a matched row carries it, not with the map's id. */
    for (cacheSignatureObj *s = *cacheHead; s != nullptr; s = s->next)
        if (s->flag & CACHE_FLAG_FILE)
            s->obj.class_id = cacheEventClassificationLookup(mc, s->obj.class_id);

    if (SignaturePopulateDatabase(data, *cacheHead) != 0) {
        LogMessage("[%s()], Call to SignaturePopulateDatabase() failed \n", "SignatureCacheSynchronize");
        return 1;
    }
    if (SignatureReferencePreGenerate(*cacheHead, mc) != 0) {
        LogMessage("[%s()], Call to SignatureReferencePreGenerate failed \n", "SignatureCacheSynchronize");
        return 1;
    }
    return 0;
}

u_int32_t SignatureLookupDatabase(DatabaseData *data, dbSignatureObj *sObj)
{
    if (data == nullptr || sObj == nullptr)
        return 1;
    if (DatabaseFormat(data, data->SQL_SELECT, data->SQL_SELECT_SIZE, DB_STMT_SIGNATURE_SELECT_NO_NAME, sObj->sid,
                       sObj->gid, sObj->rev, sObj->class_id, sObj->priority_id) != 0)
        return 1;
    if (Guard(data, "SignatureLookupDatabase") != 0)
        return 1;
    DEBUG_MSG(DEBUG_DB,
              "[%s()] Signature was not found in cache, looking for existance in the database:\n\t if this message "
              "occur to often, make sure your sid-msg.map and gen-msg.map file are up to date.\n\t Executing [%s]\n",
              "SignatureLookupDatabase", data->SQL_SELECT);
    usleep(SIGNATURE_LOOKUP_PAUSE_US);
    u_int32_t id = 0;
    if (Select(data->SQL_SELECT, nullptr, 0, data, &id) != 0)
        return 1;
    if (id == 0) {
        DEBUG_MSG(DEBUG_DB,
                  "[%s()]: A lookup received a result but a result of 0 shouldn't be returned,\n\t this shouldn't "
                  "happen for sid[%u] sid[%u] rev[%u] class_id[%u] priority_id[%u] \n",
                  "SignatureLookupDatabase", sObj->sid, sObj->gid, sObj->rev, sObj->class_id, sObj->priority_id);
        return 1;
    }
    sObj->db_id = id;
    return 0;
}

/* ---- reference systems and references ---------------------------------------- */

static void ReferenceCacheUpdateDBid(std::vector<dbReferenceObj> &rows, MasterCache *mc)
{
    /* The cached systems by database id, head first. */
    std::unordered_map<u_int32_t, std::vector<cacheSystemObj *>> systems;
    for (cacheSystemObj *s = mc->cacheSystemHead; s != nullptr; s = s->next)
        if (s->obj.db_ref_system_id != 0)
            systems[s->obj.db_ref_system_id].push_back(s);
    for (dbReferenceObj &row : rows) {
        auto it = systems.find(row.system_id);
        if (it == systems.end())
            continue; /* a row of a system the maps do not name */
        for (cacheSystemObj *s : it->second)
            if (!dbReferenceLookup(&row, mc, s))
                ReferenceCacheAdd(mc, s, &row, CACHE_FLAG_DATABASE);
    }
}

u_int32_t SystemCacheSynchronize(DatabaseData *data, cacheSystemObj **cacheHead)
{
    if (data == nullptr || cacheHead == nullptr || *cacheHead == nullptr)
        return 1;
    MasterCache *mc = &data->mc;
    std::vector<dbSystemObj> systems;
    if (Pull(data, "SystemPullDataStore", DB_STMT_REF_SYSTEM_PULL, 2, "[%s()]: No System found in database ... \n",
             FillSystem, systems) != 0)
        return 1;
    db_system_object_count = static_cast<u_int32_t>(systems.size());
    for (dbSystemObj &row : systems)
        if (!dbSystemLookup(&row, *cacheHead))
            SystemCacheAdd(mc, &row, CACHE_FLAG_DATABASE);

    std::vector<dbReferenceObj> refs;
    if (Pull(data, "ReferencePullDataStore", DB_STMT_REFERENCE_PULL, 3, "[%s()]: No Reference found in database ... \n",
             FillReference, refs) != 0) {
        LogMessage("[%s()], Call to ReferencePullDataStore() failed. \n", "SystemCacheSynchronize");
        return 1;
    }
    db_reference_object_count = static_cast<u_int32_t>(refs.size());
    ReferenceCacheUpdateDBid(refs, mc);

    if (SystemPopulateDatabase(data, *cacheHead) != 0) {
        LogMessage("[%s()], Call to SystemPopulateDatabase() failed \n", "SystemCacheSynchronize");
        return 1;
    }
    for (cacheSystemObj *s = *cacheHead; s != nullptr; s = s->next) {
        if (s->obj.refList != nullptr && ReferencePopulateDatabase(data, s) != 0) {
            LogMessage("[%s()], Call to ReferencePopulateDatabase() failed \n", "SystemCacheSynchronize");
            return 1;
        }
    }
    return 0;
}

/* ---- signature-reference links -------------------------------------------------- */

static u_int64_t LinkKey(u_int32_t a, u_int32_t b)
{
    return (static_cast<u_int64_t>(a) << 32) | b;
}

static u_int32_t GenerateSigRef(cacheSignatureReferenceObj **iHead, cacheSignatureObj *sigHead)
{
    if (iHead == nullptr || sigHead == nullptr)
        return 1;
    std::unordered_set<u_int64_t> have;
    for (cacheSignatureObj *s = sigHead; s != nullptr; s = s->next) {
        if (s->obj.db_id == 0)
            continue;
        for (u_int32_t i = 0; i < s->obj.ref_count; i++) {
            u_int32_t ref_id = s->obj.ref[i]->obj.ref_id;
            if (!have.insert(LinkKey(ref_id, s->obj.db_id)).second)
                continue;
            auto *link = static_cast<cacheSignatureReferenceObj *>(TavikAlloc(sizeof(cacheSignatureReferenceObj)));
            link->obj.db_ref_id = ref_id;
            link->obj.db_sig_id = s->obj.db_id;
            link->obj.ref_seq = i + 1;
            link->flag = CACHE_FLAG_FILE;
            link->next = *iHead;
            *iHead = link;
            file_sigref_object_count++;
        }
    }
    return 0;
}

namespace {

/* The sequence numbers 1 to 255 a signature's links use. */
struct SeqUse {
    std::bitset<MAX_REF_SEQ + 1> used;
    u_int32_t highest = 0;
    void Mark(u_int32_t seq)
    {
        if (seq > MAX_REF_SEQ)
            return;
        used.set(seq);
        if (seq > highest)
            highest = seq;
    }
    /* The number for a new link whose own is taken: after the highest, else
     * the lowest free one; 0 when all are taken. */
    u_int32_t Free() const
    {
        if (highest < MAX_REF_SEQ)
            return highest + 1;
        for (u_int32_t seq = 1; seq <= MAX_REF_SEQ; seq++)
            if (!used.test(seq))
                return seq;
        return 0;
    }
};

} // namespace

/* The links the table holds keep their numbers; a new link takes its own
 * number unless a row or an earlier link of its signature holds it.  A
 * table with more than 255 links of one signature ends nothing: a link
 * that finds no free number is not written. */
static void SignatureReferenceCacheUpdateDBid(const std::vector<dbSignatureReferenceObj> &rows,
                                              cacheSignatureReferenceObj *cacheHead)
{
    std::unordered_set<u_int64_t> sig_seq;
    /* the row of a (reference, signature) pair; a later row wins, as the
     * newest of a list built at its head would */
    std::unordered_map<u_int64_t, u_int32_t> row_seq;
    /* Every number a signature's rows hold is taken, also by rows of
     * references the maps no longer name, so a new link never collides
     * with the table's key on (sig_id, ref_seq). */
    std::unordered_map<u_int32_t, SeqUse> table_use;
    for (const dbSignatureReferenceObj &row : rows) {
        if (!sig_seq.insert(LinkKey(row.db_sig_id, row.ref_seq)).second) {
            LogMessage("Warning [%s()] : sig_id [%u] ref_id [%u] ref_seq [%u] Duplicate found in database with "
                       "database constraint? Ignoring element in temporary cache \n",
                       "SignatureReferenceCacheUpdateDBid", row.db_sig_id, row.db_ref_id, row.ref_seq);
            continue;
        }
        row_seq[LinkKey(row.db_ref_id, row.db_sig_id)] = row.ref_seq;
        table_use[row.db_sig_id].Mark(row.ref_seq);
    }

    SeqUse use;
    u_int32_t previous = 0;
    for (cacheSignatureReferenceObj *l = cacheHead; l != nullptr; l = l->next) {
        if (l == cacheHead || l->obj.db_sig_id != previous) {
            auto t = table_use.find(l->obj.db_sig_id);
            use = t != table_use.end() ? t->second : SeqUse();
            previous = l->obj.db_sig_id;
        }
        auto row = row_seq.find(LinkKey(l->obj.db_ref_id, l->obj.db_sig_id));
        if (row != row_seq.end()) {
            l->obj.ref_seq = row->second;
            use.Mark(l->obj.ref_seq);
            l->flag ^= 0x101;
            continue;
        }
        if (use.used.test(l->obj.ref_seq)) {
            u_int32_t seq = use.Free();
            if (seq == 0) {
                LogMessage("WARNING database: signature [%u] has no reference sequence number from 1 to %u left "
                           "for reference [%u]; the link is not written\n",
                           l->obj.db_sig_id, MAX_REF_SEQ, l->obj.db_ref_id);
                l->flag = 0;
                continue;
            }
            l->obj.ref_seq = seq;
        }
        use.Mark(l->obj.ref_seq);
    }
}

u_int32_t SigRefSynchronize(DatabaseData *data, cacheSignatureReferenceObj **cacheHead,
                            cacheSignatureObj *cacheSigHead)
{
    if (data == nullptr || cacheHead == nullptr || cacheSigHead == nullptr)
        return 1;
    if (GenerateSigRef(cacheHead, cacheSigHead) != 0)
        return 1;
    std::vector<dbSignatureReferenceObj> rows;
    if (Pull(data, "SignatureReferencePullDataStore", DB_STMT_SIG_REFERENCE_PULL, 3,
             "[%s()]: No Reference found in database ... \n", FillSignatureReference, rows) != 0) {
        LogMessage("SignatureReferencePullDataStore failed \n");
        return 1;
    }
    db_sigref_object_count = static_cast<u_int32_t>(rows.size());
    if (!rows.empty())
        SignatureReferenceCacheUpdateDBid(rows, *cacheHead);
    return SignatureReferencePopulateDatabase(data, *cacheHead);
}
