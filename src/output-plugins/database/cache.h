/* The database caches of classifications, signatures, reference systems,
 * references and signature-reference links, their synchronisation with the
 * tables at start-up, and the per-event writer that reads them.
 *
 * Every text is held raw, exactly as the map file or the table spells it,
 * and reaches a statement only as a bound parameter.  A text longer than
 * its field is cut to fit (on a UTF-8 character boundary) with a warning.
 *
 * The lists keep their order (newest first) and the flag arithmetic by
 * which the merge decides what to insert, but every look-up that runs per
 * event or per pulled row goes through a hash index beside the list, so a
 * map of 50,000 signatures and a table of 100,000 references are merged in
 * time linear in their size. */
#ifndef CORVANE_DATABASE_CACHE_H
#define CORVANE_DATABASE_CACHE_H

#include <sys/types.h>

#include <string>

#include "map.h"
#include "output-plugins/database/database.h"

/* Where a cached object is known. */
#define CACHE_FLAG_FILE 0x001     /* from the maps, not yet in the database */
#define CACHE_FLAG_DATABASE 0x010 /* from a table row only */
#define CACHE_FLAG_BOTH 0x100     /* in the maps and in the database */

/* Field sizes, terminator included; they match the columns of the schema. */
#define SIG_CLASS_NAME_LEN 60
#define SIG_MESSAGE_LEN 255
#define REF_SYSTEM_NAME_LEN 20
#define REF_SYSTEM_URL_LEN 255
#define REF_TAG_LEN 255
#define MAX_REF_OBJ 255

typedef struct _cacheReferenceObj cacheReferenceObj;

typedef struct _dbClassificationObj {
    u_int32_t sig_class_id;    /* map id, or the row's position for a table-only row */
    u_int32_t db_sig_class_id; /* sig_class.sig_class_id, 0 until known */
    char sig_class_name[SIG_CLASS_NAME_LEN];
} dbClassificationObj;

struct _cacheClassificationObj {
    dbClassificationObj obj;
    u_int32_t flag;
    struct _cacheClassificationObj *next;
};

typedef struct _dbSignatureObj {
    u_int32_t db_id;
    u_int32_t sid;
    u_int32_t gid;
    u_int32_t rev;
    u_int32_t class_id;
    u_int32_t priority_id;
    char message[SIG_MESSAGE_LEN];
    /* The signature's references in the order they were attached, at most
     * MAX_REF_OBJ; grown as needed (most signatures have one or two, and a
     * fixed array of 255 pointers per signature would cost 100 MB for a
     * large map). */
    cacheReferenceObj **ref;
    u_int32_t ref_count;
    u_int32_t ref_size;
} dbSignatureObj;

struct _cacheSignatureObj {
    dbSignatureObj obj;
    u_int32_t flag;
    struct _cacheSignatureObj *next;
};

typedef struct _dbSystemObj {
    u_int32_t ref_system_id;
    u_int32_t db_ref_system_id;
    char ref_system_name[REF_SYSTEM_NAME_LEN];
    char ref_system_url[REF_SYSTEM_URL_LEN];
    cacheReferenceObj *refList; /* owned by the system */
} dbSystemObj;

struct _cacheSystemObj {
    dbSystemObj obj;
    u_int32_t flag;
    struct _cacheSystemObj *next;
};

typedef struct _dbReferenceObj {
    u_int32_t ref_id;
    u_int32_t system_id;
    char ref_tag[REF_TAG_LEN];
    cacheSystemObj *parent;
} dbReferenceObj;

struct _cacheReferenceObj {
    dbReferenceObj obj;
    u_int32_t flag;
    struct _cacheReferenceObj *next;
};

typedef struct _dbSignatureReferenceObj {
    u_int32_t db_ref_id;
    u_int32_t db_sig_id;
    u_int32_t ref_seq;
} dbSignatureReferenceObj;

struct _cacheSignatureReferenceObj {
    dbSignatureReferenceObj obj;
    u_int32_t flag;
    struct _cacheSignatureReferenceObj *next;
};

/* Counters of objects built from the maps, pulled and inserted; they keep
 * counting across re-initialisations. */
extern u_int32_t file_classification_object_count, file_signature_object_count, file_system_object_count,
    file_reference_object_count, file_sigref_object_count;
extern u_int32_t db_classification_object_count, db_signature_object_count, db_system_object_count,
    db_reference_object_count, db_sigref_object_count;
extern u_int32_t inserted_classification_object_count, inserted_signature_object_count,
    inserted_system_object_count, inserted_reference_object_count, inserted_sigref_object_count;

/* ---- cache.cc: building, look-ups, run-time insertion, release ---------- */
u_int32_t ConvertClassificationCache(ClassType **iHead, MasterCache *iMasterCache, DatabaseData *data);
u_int32_t ConvertSignatureCache(SigNode **iHead, MasterCache *iMasterCache, DatabaseData *data);
u_int32_t ConvertReferenceCache(ReferenceNode *iHead, MasterCache *iMasterCache, cacheSignatureObj *cSobj,
                                DatabaseData *data);
u_int32_t SignatureCacheInsertObj(dbSignatureObj *iSigObj, MasterCache *iMasterCache, u_int32_t from);
u_int32_t cacheEventClassificationLookup(MasterCache *mc, u_int32_t iClass_id);
u_int32_t cacheEventSignatureLookup(MasterCache *mc, plgSignatureObj *sigContainer, u_int32_t gid, u_int32_t sid);

/* Adds a classification, signature, system or reference node at the head
 * of its list and to the indexes. */
cacheClassificationObj *ClassificationCacheAdd(MasterCache *mc, const dbClassificationObj *obj, u_int32_t flag);
cacheSignatureObj *SignatureCacheAdd(MasterCache *mc, const dbSignatureObj *obj, u_int32_t flag);
cacheSystemObj *SystemCacheAdd(MasterCache *mc, const dbSystemObj *obj, u_int32_t flag);
cacheReferenceObj *ReferenceCacheAdd(MasterCache *mc, cacheSystemObj *system, const dbReferenceObj *obj,
                                     u_int32_t flag);

/* The merge look-ups of a pulled row; each changes the flag of the node it
 * matches as "matched" and gives it the row's ids, 1 on a match. */
u_int32_t dbClassificationLookup(dbClassificationObj *iLookup, MasterCache *mc);
u_int32_t dbSignatureLookup(dbSignatureObj *iLookup, MasterCache *mc);
u_int32_t dbSystemLookup(dbSystemObj *iLookup, cacheSystemObj *iHead);
u_int32_t dbReferenceLookup(dbReferenceObj *iLookup, MasterCache *mc, cacheSystemObj *system);
/* The flag change of a node that a table row matched. */
void CacheFlagMatched(u_int32_t *flag);
/* Appends a reference to a signature's list (at most MAX_REF_OBJ). */
void SignatureRefAppend(dbSignatureObj *sig, cacheReferenceObj *ref);
/* Replaces a signature's references by a copy of another's. */
void SignatureRefCopy(dbSignatureObj *to, const dbSignatureObj *from);

/* Copies a text into a field of the given size, cut to fit; a cut text is
 * reported naming what it is. */
void CacheCopyText(char *field, size_t size, const char *text, size_t length, const char *what);
/* The same for a text of the maps that the database will be sent: when
 * the connection takes UTF-8, each invalid byte sequence is copied as
 * U+FFFD (before the cut, which then never splits a character); true when
 * any was.  The caches hold the text as it is sent, so that the next start
 * finds the rows it wrote. */
bool CacheCopyMapText(DatabaseData *data, char *field, size_t size, const char *text,
                      const char *what);
/* The text with each invalid UTF-8 sequence (each longest start of a
 * character that breaks off) replaced by U+FFFD; false when it was valid. */
bool Utf8Replace(const char *text, size_t length, std::string *out);
/* The warning of a text sent with U+FFFD; what names the text and whose it
 * is. */
void DatabaseWarnReplaced(const char *what, const char *text);

/* The changes an event's transaction made to the caches: kept until the
 * transaction ends, undone when it is rolled back, so that no cached id
 * names a row that was never committed. */
void CacheTransactionBegin(DatabaseData *data);
void CacheTransactionCommit(DatabaseData *data);
void CacheTransactionUndo(DatabaseData *data);
/* Notes a node's ids before a change inside the event's transaction. */
void CacheTransactionNote(DatabaseData *data, cacheSignatureObj *node);

/* ---- sync.cc: pulls, merges, insertions --------------------------------- */
u_int32_t ClassificationCacheSynchronize(DatabaseData *data, cacheClassificationObj **cacheHead);
u_int32_t SignatureCacheSynchronize(DatabaseData *data, cacheSignatureObj **cacheHead);
u_int32_t SystemCacheSynchronize(DatabaseData *data, cacheSystemObj **cacheHead);
u_int32_t SigRefSynchronize(DatabaseData *data, cacheSignatureReferenceObj **cacheHead,
                            cacheSignatureObj *cacheSigHead);
u_int32_t SignatureReferencePreGenerate(cacheSignatureObj *iHead, MasterCache *mc);
/* Inserts one signature marked as from the maps, inside the open
 * transaction, and reads its id back. */
u_int32_t SignatureInsertDatabase(DatabaseData *data, cacheSignatureObj *node);
u_int32_t SignatureLookupDatabase(DatabaseData *data, dbSignatureObj *sObj);

/* ---- event.cc: per-event writing ----------------------------------------- */
void DatabaseWriteEvent(DatabaseData *data, Packet *p, void *event, uint32_t event_type);
int dbProcessSignatureInformation(DatabaseData *data, void *event, u_int32_t event_type, u_int32_t *psig_id);
u_int32_t dbSignatureInformationUpdate(DatabaseData *data, cacheSignatureObj *iUpdateSig);
int dbProcessEventInformation(DatabaseData *data, Packet *p, void *event, u_int32_t event_type, u_int32_t i_sig_id);

#endif
