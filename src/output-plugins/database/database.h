/* The database output's shared types: the instance record, the reliability
 * handle, the per-event statement queue, and the operations that the
 * plugin, the statements, the backends and the caches call on each other.
 *
 * Text values never enter a statement text: every statement that carries
 * one has a placeholder there and the text travels as a bound parameter
 * (see backend.h), so packet payloads and map texts cannot change a
 * statement whatever their bytes or the server's quoting rules. */
#ifndef CORVANE_DATABASE_H
#define CORVANE_DATABASE_H

#include <stdint.h>
#include <sys/types.h>
#include <time.h>

#include <string>

#include "conf.h"
#include "output-plugins/shared/fail_run.h"
#include "plugbase.h"

typedef enum _db_types_en {
    DB_UNDEFINED = 0,
    DB_MYSQL = 1,
    DB_POSTGRESQL = 2,
    DB_MSSQL = 3,
    DB_ORACLE = 4,
    DB_ODBC = 5,
    DB_ENUM_MAX_VAL = 6
} db_types_en;

/* Statement buffers, statement slots and payload buffers all hold the
 * largest encoded payload a packet can give, with its statement. */
#define DATABASE_BUFFER_SIZE 135168
#define SQL_SELECT_SIZE_DEFAULT DATABASE_BUFFER_SIZE
#define SQL_INSERT_SIZE_DEFAULT DATABASE_BUFFER_SIZE
#define MAX_QUERY_NUM 50
#define DB_MAX_PARAMS 8

#define DB_DEFAULT_CONNECTION_LIMIT 10
#define DB_DEFAULT_RECONNECT_SLEEP 5

#define DB_ENCODING_HEX 0
#define DB_ENCODING_BASE64 1
#define DB_ENCODING_ASCII 2
#define DB_DETAIL_FAST 0
#define DB_DETAIL_FULL 1

/* A text value bound to a placeholder of a statement. */
typedef struct _DbParam {
    const char *text;
    u_int32_t length;
} DbParam;

/* The statement a text was formatted from and the numbers put into it, in
 * their order: a backend that prepares each statement once per connection
 * executes the statement with these numbers bound beside the texts. */
#define DB_MAX_NUMBERS 16
typedef struct _DbFormat {
    int id; /* a DbStatementId; -1 for a text with a name put into it */
    u_int32_t count;
    unsigned long long number[DB_MAX_NUMBERS];
} DbFormat;

/* One statement of an event: its text first, then the copies of the texts
 * bound to its placeholders, all in one buffer of DATABASE_BUFFER_SIZE. */
typedef struct _SQLQuery {
    char *text;
    u_int32_t used; /* bytes of text taken by the statement and its values */
    u_int32_t param_count;
    DbParam param[DB_MAX_PARAMS];
    DbFormat format;
} SQLQuery;

typedef struct _SQLQueryList {
    u_int32_t query_total;
    u_int32_t query_count;
    SQLQuery *query_array;
} SQLQueryList;

typedef struct _DatabaseData DatabaseData;
typedef struct _dbReliabilityHandle dbReliabilityHandle;
typedef struct _DatabaseBackend DatabaseBackend;

struct _dbReliabilityHandle {
    /* Failure counters are 32 bits wide and stop at their maximum, so a
     * long run never wraps a spent budget back into a fresh one. */
    u_int32_t dbConnectionCount;
    u_int32_t dbConnectionLimit;
    u_int32_t dbReconnectedInTransaction;
    struct timespec dbReconnectSleepTime;

    u_int8_t checkTransaction;
    u_int8_t transactionCallFail;
    u_int32_t transactionErrorCount;
    u_int32_t transactionErrorThreshold;
    /* Statements sent (BEGIN included) in the open transaction: a connection
     * lost before any was sent loses nothing, and the statement is simply
     * sent again on the new connection. */
    u_int32_t transactionStatements;
    /* The connection was seen usable at the start of the open transaction;
     * later checks of the transaction cost no round trip. */
    u_int8_t transactionChecked;
    /* A statement failed because the connection went away. */
    u_int8_t connectionLost;
    /* The budget is spent and the process is ending: the clean exit's
     * checks report the connection unusable instead of trying again (and
     * ending the process a second time). */
    u_int8_t budgetSpent;
    u_int8_t disablesigref;

    /* The run of reconnection attempts since the connection was found lost:
     * reported when the first attempt is made, with the reason the client
     * library gave (the first of the outage, kept in lostReason), and when
     * a connection works again, with the count of attempts. */
    KqFailRun connection;
    char connectionSubject[256];
    char lostReason[256];

    DatabaseData *dbdata;

    char *ssl_key;
    char *ssl_cert;
    char *ssl_ca;
    char *ssl_ca_path;
    char *ssl_cipher;
    unsigned long pThreadID;
    char mysql_reconnect;
    char *ssl_mode;

    u_int32_t (*dbConnectionStatus)(dbReliabilityHandle *);
};

typedef struct _cacheClassificationObj cacheClassificationObj;
typedef struct _cacheSignatureObj cacheSignatureObj;
typedef struct _cacheSystemObj cacheSystemObj;
typedef struct _cacheSignatureReferenceObj cacheSignatureReferenceObj;

/* ---- caches (cache.h) ---- */
#define MAX_SIGLOOKUP 255
typedef struct _plgSignatureObj {
    cacheSignatureObj *cacheSigObj;
} plgSignatureObj;
struct _CacheIndex;

typedef struct _MasterCache {
    cacheClassificationObj *cacheClassificationHead;
    cacheSignatureObj *cacheSignatureHead;
    cacheSystemObj *cacheSystemHead;
    cacheSignatureReferenceObj *cacheSigReferenceHead;
    /* hash indexes beside the lists, and the current event's candidates */
    struct _CacheIndex *index;
    plgSignatureObj plgSigCompare[MAX_SIGLOOKUP];
} MasterCache;

/* The statements of the instance, in the backend's own placeholder and
 * identifier-quote syntax; see statements.cc for their texts. */
typedef enum _DbStatementId {
    DB_STMT_SCHEMA_VERSION,
    DB_STMT_BEGIN,
    DB_STMT_COMMIT,
    DB_STMT_ROLLBACK,
    DB_STMT_SENSOR_SELECT,
    DB_STMT_SENSOR_SELECT_ANY_FILTER,
    DB_STMT_SENSOR_INSERT,
    DB_STMT_LAST_CID_SELECT,
    DB_STMT_MAX_CID,
    DB_STMT_LAST_CID_UPDATE,
    DB_STMT_EVENT_INSERT,
    DB_STMT_IPHDR_FULL,
    DB_STMT_IPHDR_FAST,
    DB_STMT_TCPHDR_FULL,
    DB_STMT_TCPHDR_FAST,
    DB_STMT_UDPHDR_FULL,
    DB_STMT_UDPHDR_FAST,
    DB_STMT_ICMPHDR_FULL,
    DB_STMT_ICMPHDR_FAST,
    DB_STMT_OPT_INSERT,
    DB_STMT_DATA_INSERT,
    DB_STMT_SIGNATURE_SELECT,
    DB_STMT_SIGNATURE_SELECT_NO_NAME,
    DB_STMT_SIGNATURE_INSERT,
    DB_STMT_SIGNATURE_UPDATE,
    DB_STMT_SIGNATURE_PULL,
    DB_STMT_SIG_CLASS_PULL,
    DB_STMT_SIG_CLASS_INSERT,
    DB_STMT_SIG_CLASS_SELECT,
    DB_STMT_REF_SYSTEM_PULL,
    DB_STMT_REF_SYSTEM_INSERT,
    DB_STMT_REF_SYSTEM_SELECT,
    DB_STMT_REFERENCE_PULL,
    DB_STMT_REFERENCE_INSERT,
    DB_STMT_REFERENCE_SELECT,
    DB_STMT_SIG_REFERENCE_PULL,
    DB_STMT_SIG_REFERENCE_INSERT,
    DB_STMT_SIG_REFERENCE_ROW,
    DB_STMT_SIG_REFERENCE_SELECT,
    DB_STMT_COUNT
} DbStatementId;

struct _DatabaseData {
    /* configuration; the texts point into args */
    u_int16_t dbtype_id;
    char *args;
    char *facility;
    char *host;
    char *port;
    char *user;
    char *password;
    char *dbname;
    char *sensor_name;
    int sensor_name_generated;
    int encoding;
    int detail;
    int ignore_bpf;
    int use_ssl;

    /* run time */
    int tz;
    int DBschema_version;
    u_int32_t sid;
    u_int32_t cid;
    int started; /* start-up completed: the sensor row and cid are known */

    /* buffers, allocated once per instance */
    char *SQL_SELECT;
    char *SQL_INSERT;
    u_int32_t SQL_SELECT_SIZE;
    u_int32_t SQL_INSERT_SIZE;
    SQLQueryList SQL;
    char timestampHolder[32];
    char *PacketDataNotEscaped;
    char *PacketData;

    /* statement formats, built once the backend's syntax is known */
    char *stmt[DB_STMT_COUNT];

    MasterCache mc;
    /* per-event writer (event.cc): the run of events whose encoded payload
     * or options had to be cut to fit their statements */
    KqFailRun cuts;

    /* backend */
    const DatabaseBackend *backend;
    void *p_connection;
    char p_pingString[1024];
    void *m_sock;
    void *m_statements; /* the MySQL connection's prepared statements */
    void *u_handle;
    void *u_connection;
    void *u_statement;
    int u_connected;
    char ident_quote; /* the ODBC driver's identifier quote, 0 for none */
    /* The connection takes its texts as UTF-8 and its server refuses a
     * statement with a text that is not: every text bound is sent valid. */
    int text_utf8;

    dbReliabilityHandle dbRH[DB_ENUM_MAX_VAL];
};

/* The reliability handle of the configured type. */
static inline dbReliabilityHandle *DbHandle(DatabaseData *data)
{
    return &data->dbRH[data->dbtype_id];
}

/* ---- statement buffers and queue (statements.cc) ----------------------- */
void DatabaseCleanSelect(DatabaseData *data);
void DatabaseCleanInsert(DatabaseData *data);
u_int32_t SQL_Initialize(DatabaseData *data);
u_int32_t SQL_Finalize(DatabaseData *data);
SQLQuery *SQL_GetNextQuery(DatabaseData *data);
SQLQuery *SQL_GetQueryByPos(DatabaseData *data, u_int32_t pos);
u_int32_t SQL_GetMaxQuery(DatabaseData *data);
u_int32_t SQL_Cleanup(DatabaseData *data);
/* Copies a text into the slot behind its statement and binds it to the
 * next placeholder; 1 when it does not fit or the slot has no free one. */
u_int32_t SQL_QueryBindText(SQLQuery *query, const char *text, u_int32_t length);
/* Formats statement id (a DbStatementId; an int, since the last named
 * parameter before "..." must not be promoted) of the instance into the
 * buffer; 0 when it fits. */
int DatabaseFormat(DatabaseData *data, char *buf, u_int32_t size, int id, ...);
/* DatabaseFormat that also keeps the statement and its numbers in format. */
int DatabaseFormatKept(DatabaseData *data, DbFormat *format, char *buf, u_int32_t size, int id,
                       ...);
/* The text of statement id with a placeholder for every number as well as
 * for every text, and for each placeholder in order whether it takes a text
 * (1) or the next number (0); 0 on success, 1 for a statement with a name
 * put into it or more placeholders than fit. */
int DatabaseBindForm(DatabaseData *data, int id, std::string *text, u_int8_t *is_text,
                     u_int32_t max, u_int32_t *count);
void DatabaseBuildStatements(DatabaseData *data);
void DatabaseFreeStatements(DatabaseData *data);
const char *DatabaseStatementTemplate(DbStatementId id);
int CheckDBVersion(DatabaseData *data);

/* ---- statements and transactions (reliability.cc) ---------------------- */
void Connect(DatabaseData *data);
void Disconnect(DatabaseData *data);
/* format, where given, names the statement the query was formatted from,
 * for a backend that prepares statements once per connection. */
int Insert(const char *query, const DbParam *param, u_int32_t param_count, DatabaseData *data,
           u_int32_t inTransac, const DbFormat *format = nullptr);
int Select(const char *query, const DbParam *param, u_int32_t param_count, DatabaseData *data,
           u_int32_t *rval, const DbFormat *format = nullptr);
u_int32_t BeginTransaction(DatabaseData *data);
u_int32_t CommitTransaction(DatabaseData *data);
u_int32_t RollbackTransaction(DatabaseData *data);
u_int32_t checkDatabaseType(DatabaseData *data);

/* ---- transaction state and reliability (reliability.cc) ----------------- */
u_int32_t resetTransactionState(dbReliabilityHandle *h);
u_int32_t setTransactionState(dbReliabilityHandle *h);
u_int32_t setTransactionCallFail(dbReliabilityHandle *h);
u_int32_t setReconnectState(dbReliabilityHandle *h, u_int32_t state);
u_int32_t checkTransactionState(dbReliabilityHandle *h);
u_int32_t checkTransactionCall(dbReliabilityHandle *h);
u_int32_t getReconnectState(dbReliabilityHandle *h);
u_int32_t dbReconnectSetCounters(dbReliabilityHandle *h);
/* Marks the open transaction broken after a reconnect, when anything of it
 * went over the lost connection. */
void dbMarkBrokenTransaction(dbReliabilityHandle *h);
/* Spends one unit of the budget before a reconnection attempt, which the
 * run of the connection counts; ends the process, naming the check, when
 * the budget is spent or the pause failed. */
void dbReconnectSpend(dbReliabilityHandle *h, const char *check);
/* The connection was found lost, for the reason the client library gives;
 * the first reason of an outage is the one reported. */
void dbConnectionLost(dbReliabilityHandle *h, const char *reason);
/* A check found the connection usable: an open run of reconnection attempts
 * ends; 0, the check's result. */
u_int32_t dbConnectionUsable(dbReliabilityHandle *h);
/* The check of the configured type; 1 for a record without one. */
u_int32_t DatabaseConnectionStatus(DatabaseData *data);

u_int32_t dbConnectionStatusMYSQL(dbReliabilityHandle *h);
u_int32_t dbConnectionStatusPOSTGRESQL(dbReliabilityHandle *h);
u_int32_t dbConnectionStatusODBC(dbReliabilityHandle *h);
u_int32_t MYSQL_ManualConnect(DatabaseData *data);

/* ---- plugin (database.cc) ----------------------------------------------- */
void DatabaseSetup(void);
void DatabaseInit(char *args);
DatabaseData *InitDatabaseData(char *args);
void ParseDatabaseArgs(DatabaseData *data);
void DatabasePrintUsage(void);
void DatabaseInitFinalize(int unused, void *arg);
u_int32_t DatabasePluginInitializeSensor(DatabaseData *data);
u_int32_t SynchronizeEventId(DatabaseData *data);
int GetLastCid(DatabaseData *data, u_int32_t sid, u_int32_t *r_cid);
int UpdateLastCid(DatabaseData *data, u_int32_t sid, u_int32_t cid);
void DatabasePluginPrintData(DatabaseData *data);
void Database(Packet *p, void *event, uint32_t event_type, void *arg);
void TpoDatabaseCleanExitFunction(int signal, void *arg);

/* ---- caches (cache.cc) -------------------------------------------------- */
#define CACHE_FLUSH_SIGNATURE 0x01
#define CACHE_FLUSH_CLASSIFICATION 0x02
#define CACHE_FLUSH_SYSTEM 0x04
#define CACHE_FLUSH_SIGREF 0x08
#define CACHE_FLUSH_ALL 0xffffffff
u_int32_t ConvertDefaultCache(CorvaneConfig *cv, DatabaseData *data);
u_int32_t CacheSynchronize(DatabaseData *data);
void MasterCacheFlush(DatabaseData *data, u_int32_t flushFlag);

#endif
