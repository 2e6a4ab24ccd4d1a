/* The PostgreSQL backend, through libpq.
 *
 * The connection is opened from keywords and values, never from a
 * connection text built out of configuration values (a value holding a
 * quote or "key=" would change it), and the texts of a statement travel as
 * parameters.  The connection check costs no round trip: libpq is asked
 * for what already arrived on the socket (a server that ended the session
 * has said so there), and only a connection found bad is pinged and opened
 * again. */
#include <libpq-fe.h>
#include <stdlib.h>
#include <string.h>

#include "output-plugins/database/backend.h"
#include "output-plugins/database/database.h"
#include "util.h"

#define PG_MAX_COLUMNS 16

static PGconn *Conn(DatabaseData *data)
{
    return static_cast<PGconn *>(data->p_connection);
}

static void Finish(DatabaseData *data)
{
    if (data->p_connection != nullptr)
        PQfinish(Conn(data));
    data->p_connection = nullptr;
}

/* The keywords and values of the connection; the password only when it is
 * to be sent. */
static void Params(DatabaseData *data, int with_password, const char **keys, const char **values)
{
    int n = 0;
    auto add = [&](const char *key, const char *value) {
        if (value != nullptr) {
            keys[n] = key;
            values[n++] = value;
        }
    };
    add("host", data->host);
    add("port", data->port);
    add("dbname", data->dbname);
    add("user", data->user);
    if (with_password)
        add("password", data->password);
    if (data->use_ssl == 1)
        add("sslmode", data->dbRH[DB_POSTGRESQL].ssl_mode);
    keys[n] = nullptr;
    values[n] = nullptr;
}

static PGconn *Open(DatabaseData *data)
{
    const char *keys[8], *values[8];
    Params(data, 1, keys, values);
    return PQconnectdbParams(keys, values, 0);
}

static PGPing Ping(DatabaseData *data)
{
    const char *keys[8], *values[8];
    Params(data, 0, keys, values);
    return PQpingParams(keys, values, 0);
}

static void PgConnect(DatabaseData *data)
{
    /* Shown in the ping messages only; it never holds the password. */
    int r = data->user != nullptr
                ? TavikSnprintf(data->p_pingString, sizeof(data->p_pingString),
                                "host='%s' port='%s' user='%s' dbname='%s'", data->host,
                                data->port ? data->port : "5432", data->user, data->dbname)
                : TavikSnprintf(data->p_pingString, sizeof(data->p_pingString), "host='%s' port='%s' dbname='%s'",
                                data->host, data->port ? data->port : "5432", data->dbname);
    if (r != 0)
        FatalError("[%s()],unable to create PQPing connection string.. bailing \n", "Connect");

    data->p_connection = Open(data);
    if (data->p_connection == nullptr || PQstatus(Conn(data)) == CONNECTION_BAD) {
        if (data->p_connection != nullptr)
            ErrorMessage("ERROR database: postgresql_error: %s\n", PQerrorMessage(Conn(data)));
        Finish(data);
        FatalError("database Connection to database '%s' failed\n", data->dbname);
    }
    data->text_utf8 = DbCharsetIsUtf8(PQparameterStatus(Conn(data), "client_encoding"));
}

static void PgDisconnect(DatabaseData *data)
{
    Finish(data);
}

/* Reads what the server sent while the connection was idle; a session that
 * the server ended leaves the connection bad afterwards. */
static int Usable(DatabaseData *data)
{
    PGconn *conn = Conn(data);
    if (conn == nullptr || PQstatus(conn) != CONNECTION_OK)
        return 0;
    /* The first read may return the server's last message, the second the
     * end of the connection behind it. */
    for (int i = 0; i < 2 && PQstatus(conn) == CONNECTION_OK; i++)
        PQconsumeInput(conn);
    return PQstatus(conn) == CONNECTION_OK;
}

u_int32_t dbConnectionStatusPOSTGRESQL(dbReliabilityHandle *h)
{
    if (h == nullptr || h->dbdata == nullptr || h->budgetSpent)
        return 1;
    DatabaseData *data = h->dbdata;
    if (data->p_connection == nullptr) {
        setTransactionCallFail(h);
        setTransactionState(h);
        return 1;
    }
    for (;;) {
        if (!h->connectionLost && Usable(data))
            return dbConnectionUsable(h);
        /* libpq holds what the server said when it ended the session, or
         * why the last connection attempt failed. */
        if (data->p_connection != nullptr)
            dbConnectionLost(h, PQerrorMessage(Conn(data)));
        if (data->p_connection != nullptr) {
            PGPing ping = Ping(data);
            if (ping == PQPING_NO_ATTEMPT)
                LogMessage("[%s()], PQPing call assumed [PQPING_NO_ATTEMPT] using connection string [%s], "
                           "continuing \n",
                           "dbConnectionStatusPOSTGRESQL", data->p_pingString);
            else if (ping != PQPING_OK) {
                LogMessage("[%s()], PQPing call retval[%d] seem's to indicate unreacheable server, assuming "
                           "connection is dead \n",
                           "dbConnectionStatusPOSTGRESQL", (int)ping);
                dbMarkBrokenTransaction(h);
                Finish(data);
            }
        }
        if (!h->connectionLost && data->p_connection != nullptr && PQstatus(Conn(data)) == CONNECTION_OK)
            return dbConnectionUsable(h);
        dbMarkBrokenTransaction(h);
        dbReconnectSpend(h, "dbConnectionStatusPOSTGRESQL");
        Finish(data);
        data->p_connection = Open(data);
        h->connectionLost = 0;
    }
}

/* ---- statements ---------------------------------------------------------- */

static PGresult *Exec(DatabaseData *data, const char *query, const DbParam *param, u_int32_t count)
{
    const char *values[DB_MAX_PARAMS];
    for (u_int32_t i = 0; i < count && i < DB_MAX_PARAMS; i++)
        values[i] = param[i].text;
    return PQexecParams(Conn(data), query, (int)count, nullptr, count > 0 ? values : nullptr, nullptr, nullptr, 0);
}

/* The result of a failed statement, reported with the server's text. */
static int Failed(DatabaseData *data, PGresult *res, const char *format)
{
    const char *msg = PQerrorMessage(Conn(data));
    int lost = PQstatus(Conn(data)) == CONNECTION_BAD;
    int reported = msg != nullptr && msg[0] != '\0';
    if (reported)
        ErrorMessage(format, msg);
    PQclear(res);
    if (lost) {
        dbConnectionLost(DbHandle(data), msg);
        return DB_RESULT_LOST;
    }
    return reported ? DB_RESULT_FAILED : DB_RESULT_OK;
}

/* Statements go out whole with their texts as parameters: the format is
 * not needed. */
static int PgExecute(DatabaseData *data, const char *query, const DbParam *param, u_int32_t count,
                     const DbFormat *)
{
    if (data->p_connection == nullptr)
        return DB_RESULT_FAILED;
    PGresult *res = Exec(data, query, param, count);
    if (PQresultStatus(res) == PGRES_COMMAND_OK) {
        PQclear(res);
        return DB_RESULT_OK;
    }
    return Failed(data, res, "ERROR database: database: postgresql_error: %s\n");
}

static int PgSelectValue(DatabaseData *data, const char *query, const DbParam *param,
                         u_int32_t count, u_int32_t *rval, const DbFormat *)
{
    if (data->p_connection == nullptr)
        return DB_RESULT_FAILED;
    PGresult *res = Exec(data, query, param, count);
    if (PQresultStatus(res) != PGRES_TUPLES_OK) {
        int r = Failed(data, res, "ERROR database: postgresql_error: %s\n");
        return r == DB_RESULT_OK ? DB_RESULT_FAILED : r;
    }
    int rows = PQntuples(res);
    int r = DB_RESULT_FAILED;
    if (rows > 1)
        ErrorMessage("ERROR database: Query [%s] returned more than one result\n", query);
    else if (rows == 1) {
        *rval = (u_int32_t)strtoul(PQgetvalue(res, 0, 0), nullptr, 10);
        r = DB_RESULT_OK;
    }
    PQclear(res);
    return r;
}

static int PgQueryRows(DatabaseData *data, const char *query, u_int32_t columns, DbRowFunc func, void *ctx)
{
    if (data->p_connection == nullptr || columns > PG_MAX_COLUMNS)
        return DB_RESULT_FAILED;
    PGresult *res = Exec(data, query, nullptr, 0);
    if (PQresultStatus(res) != PGRES_TUPLES_OK) {
        int r = Failed(data, res, "ERROR database: postgresql_error: %s\n");
        return r == DB_RESULT_OK ? DB_RESULT_FAILED : r;
    }
    int r = (u_int32_t)PQnfields(res) == columns ? DB_RESULT_OK : DB_RESULT_FAILED;
    const char *value[PG_MAX_COLUMNS];
    for (int row = 0; r == DB_RESULT_OK && row < PQntuples(res); row++) {
        for (u_int32_t c = 0; c < columns; c++)
            value[c] = PQgetisnull(res, row, (int)c) ? nullptr : PQgetvalue(res, row, (int)c);
        if (func(ctx, (u_int32_t)row, value, columns) != 0)
            r = DB_RESULT_FAILED;
    }
    PQclear(res);
    return r;
}

const DatabaseBackend database_backend_postgresql = {
    .name = "postgresql",
    .type = DB_POSTGRESQL,
    .numbered_params = 1,
    .reads_open_transaction = 0,
    .Connect = PgConnect,
    .Disconnect = PgDisconnect,
    .ConnectionStatus = dbConnectionStatusPOSTGRESQL,
    .Execute = PgExecute,
    .SelectValue = PgSelectValue,
    .QueryRows = PgQueryRows,
    .EndTransaction = nullptr,
    .insert_returning = 1,
    .LastInsertId = nullptr,
};
