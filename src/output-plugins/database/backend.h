/* The interface every database client library is reached through.  The
 * database core builds the statements and their bound texts once; a
 * backend only connects, executes, reads one value or whole rows, ends a
 * transaction and closes.  Statement texts handed to a backend already use
 * its placeholder syntax ("?" or "$n") and identifier quote. */
#ifndef CORVANE_DATABASE_BACKEND_H
#define CORVANE_DATABASE_BACKEND_H

#include <strings.h>

#include "database.h"

/* Results of Execute and SelectValue. */
#define DB_RESULT_OK 0
#define DB_RESULT_FAILED 1
/* The statement failed because the connection went away; it may not have
 * reached the server. */
#define DB_RESULT_LOST 2
/* MySQL: the query failed outside a transaction and may be tried again
 * after a new connection check. */
#define DB_RESULT_RETRY 3

/* Called once per row of QueryRows with the row's column texts (null for
 * SQL NULL); a non-zero return stops the reading and fails the query. */
typedef int (*DbRowFunc)(void *ctx, u_int32_t row, const char *const *value, u_int32_t columns);

struct _DatabaseBackend {
    const char *name;
    db_types_en type;
    /* Placeholders are "$1", "$2", ... rather than "?". */
    int numbered_params;
    /* With autocommit off a query outside a transaction opens one, which
     * would hold its snapshot and table locks until the next event; such
     * reads are ended at once. */
    int reads_open_transaction;
    /* Opens the connection; ends the process when it cannot. */
    void (*Connect)(DatabaseData *data);
    void (*Disconnect)(DatabaseData *data);
    u_int32_t (*ConnectionStatus)(dbReliabilityHandle *h);
    /* A statement that returns no rows.  format, where given, names the
     * statement the query was formatted from and its numbers. */
    int (*Execute)(DatabaseData *data, const char *query, const DbParam *param,
                   u_int32_t param_count, const DbFormat *format);
    /* The first column of the only row, as an unsigned decimal number. */
    int (*SelectValue)(DatabaseData *data, const char *query, const DbParam *param,
                       u_int32_t param_count, u_int32_t *rval, const DbFormat *format);
    /* Every row of a query that takes no parameters. */
    int (*QueryRows)(DatabaseData *data, const char *query, u_int32_t columns, DbRowFunc func, void *ctx);
    /* Ends the connection's implicit transaction; null where transactions
     * are opened and closed with statements. */
    int (*EndTransaction)(DatabaseData *data, int commit);
    /* How the INSERT of a row gives back the id the database assigned it:
     * with insert_returning the statement ends in RETURNING and is read
     * like a one-value query; else LastInsertId is the id of the
     * connection's last INSERT; where neither, the id is selected by the
     * values inserted. */
    int insert_returning;
    u_int32_t (*LastInsertId)(DatabaseData *data);
};

extern const DatabaseBackend database_backend_mysql;
extern const DatabaseBackend database_backend_postgresql;
extern const DatabaseBackend database_backend_odbc;

/* Every row of a query, after the connection check; 0 on success.  A
 * query that found the connection gone before anything of the open
 * transaction was sent is sent again on the new connection. */
int SelectRows(const char *query, u_int32_t columns, DbRowFunc func, void *ctx, DatabaseData *data);

/* A character set name of the server's that means UTF-8: PostgreSQL's
 * UTF8, MariaDB's utf8mb4, utf8mb3 and utf8. */
static inline int DbCharsetIsUtf8(const char *name)
{
    return name != nullptr && strncasecmp(name, "utf8", 4) == 0;
}

/* The backend of a type, null when this build has none. */
const DatabaseBackend *DatabaseBackendOf(u_int32_t type);

#endif
