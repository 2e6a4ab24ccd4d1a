/* The MySQL backend, through the MySQL client API of libmariadb.
 *
 * Statements with texts are prepared and their texts bound, so no text is
 * ever quoted into a statement.  Automatic reconnection is switched on only
 * around the ping of the connection check: a statement must never go out on
 * a connection the library opened again behind a transaction's back, where
 * it would commit on its own. */
#include <mysql.h>
#include <errmsg.h>
#include <mysqld_error.h>
#include <stdlib.h>
#include <string.h>

#include "output-plugins/database/backend.h"
#include "output-plugins/database/database.h"
#include "corvane.h"
#include "util.h"

/* A one-value query reads at most this many columns of its row. */
#define MYSQL_MAX_COLUMNS 16

static MYSQL *Sock(DatabaseData *data)
{
    return static_cast<MYSQL *>(data->m_sock);
}

static void CloseSock(DatabaseData *data)
{
    if (data->m_sock != nullptr)
        mysql_close(Sock(data));
    data->m_sock = nullptr;
}

/* Whether an error means the connection went away; its text is then the
 * reason the run of the connection reports. */
static int IsLost(DatabaseData *data, unsigned int err, const char *msg)
{
    if (err != CR_SERVER_GONE_ERROR && err != CR_SERVER_LOST && err != CR_SERVER_LOST_EXTENDED &&
        err != ER_CONNECTION_KILLED)
        return 0;
    dbConnectionLost(DbHandle(data), msg);
    return 1;
}


/* mysql_init with the SSL settings; a CA turns the check of the server's
 * certificate on, since a CA given for nothing would be a trap. */
static MYSQL *NewSock(DatabaseData *data)
{
    MYSQL *sock = mysql_init(nullptr);
    if (sock == nullptr)
        FatalError("database Connection to database '%s' failed\n", data->dbname);
    dbReliabilityHandle *m = &data->dbRH[DB_MYSQL];
    if (data->use_ssl == 1) {
        mysql_ssl_set(sock, m->ssl_key, m->ssl_cert, m->ssl_ca, m->ssl_ca_path, m->ssl_cipher);
        if (m->ssl_ca != nullptr || m->ssl_ca_path != nullptr) {
            my_bool verify = 1;
            mysql_options(sock, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &verify);
        }
    }
    return sock;
}

static unsigned int Port(DatabaseData *data)
{
    return data->port != nullptr ? (unsigned int)strtoul(data->port, nullptr, 10) : 0;
}

/* A new connection in m_sock; false when the logon failed (m_sock then
 * still holds the handle with the error). */
static bool Logon(DatabaseData *data)
{
    CloseSock(data);
    MYSQL *sock = NewSock(data);
    data->m_sock = sock;
    return mysql_real_connect(sock, data->host, data->user, data->password, data->dbname, Port(data), nullptr, 0) !=
           nullptr;
}

static void MysqlConnect(DatabaseData *data)
{
    if (!Logon(data)) {
        MYSQL *sock = Sock(data);
        if (mysql_errno(sock) != 0)
            ErrorMessage("database mysql_error: %s\n", mysql_error(sock));
        else
            ErrorMessage("database Failed to logon to database '%s'\n", data->dbname);
        CloseSock(data);
        CleanExit(1);
    }
    if (mysql_autocommit(Sock(data), 0) != 0) {
        CloseSock(data);
        LogMessage("WARNING database: unable to unset autocommit\n");
        return;
    }
    data->dbRH[DB_MYSQL].pThreadID = mysql_thread_id(Sock(data));
    data->text_utf8 = DbCharsetIsUtf8(mysql_character_set_name(Sock(data)));
}

static void MysqlDisconnect(DatabaseData *data)
{
    CloseSock(data);
}

u_int32_t MYSQL_ManualConnect(DatabaseData *data)
{
    if (data == nullptr)
        return 1;
    if (!Logon(data)) {
        MYSQL *sock = Sock(data);
        if (mysql_errno(sock) != 0)
            LogMessage("database: mysql_error: %s\n", mysql_error(sock));
        LogMessage("database: Failed to logon to database '%s'\n", data->dbname);
        CloseSock(data);
        return 1;
    }
    MYSQL *sock = Sock(data);
    if (mysql_autocommit(sock, 0) != 0) {
        LogMessage("database Can't set autocommit off \n");
        CloseSock(data);
        return 1;
    }
    my_bool reconnect = data->dbRH[DB_MYSQL].mysql_reconnect;
    if (mysql_options(sock, MYSQL_OPT_RECONNECT, &reconnect) != 0) {
        LogMessage("database: Failed to set reconnect option: %s\n", mysql_error(sock));
        CloseSock(data);
        return 1;
    }
    data->dbRH[DB_MYSQL].pThreadID = mysql_thread_id(sock);
    return 0;
}

/* One ping; in automatic mode the library may open a new connection during
 * it, and only during it.  The library reconnects only in a second ping
 * after one found the connection gone, so the first goes out without the
 * option: its error is the reason the connection was lost, and a second
 * that works means a new connection (*reconnected), whatever its thread
 * id (a restarted server counts its ids from 1 again). */
static int Ping(DatabaseData *data, dbReliabilityHandle *h, bool *reconnected)
{
    *reconnected = false;
    MYSQL *sock = Sock(data);
    if (sock == nullptr)
        return 1;
    int r = mysql_ping(sock);
    if (r == 0)
        return 0;
    dbConnectionLost(h, mysql_error(sock));
    if (!h->mysql_reconnect)
        return r;
    my_bool on = 1, off = 0;
    if (mysql_options(sock, MYSQL_OPT_RECONNECT, &on) != 0) {
        LogMessage("database: Failed to set reconnect option: %s\n", mysql_error(sock));
        return -1;
    }
    r = mysql_ping(sock);
    mysql_options(sock, MYSQL_OPT_RECONNECT, &off);
    *reconnected = r == 0;
    return r;
}

u_int32_t dbConnectionStatusMYSQL(dbReliabilityHandle *h)
{
    if (h == nullptr || h->dbdata == nullptr || h->dbdata->m_sock == nullptr || h->budgetSpent)
        return 1;
    DatabaseData *data = h->dbdata;
    /* Seen usable when its transaction began, and nothing failed since. */
    if (h->checkTransaction && h->transactionChecked && !h->connectionLost)
        return 0;

    for (;;) {
        bool reconnected;
        int ping = Ping(data, h, &reconnected);
        if (ping < 0)
            return 1;
        /* Read after the ping: a reconnect during the ping changes it. */
        unsigned long tid = data->m_sock != nullptr ? mysql_thread_id(Sock(data)) : 0;
        if (h->mysql_reconnect) {
            if (ping == 0) {
                h->connectionLost = 0;
                if (tid == h->pThreadID && !reconnected)
                    return dbConnectionUsable(h);
                dbReconnectSpend(h, "dbConnectionStatusMYSQL");
                dbMarkBrokenTransaction(h);
                h->pThreadID = tid;
                if (mysql_autocommit(Sock(data), 0) != 0) {
                    LogMessage("database Can't set autocommit off \n");
                    return 1;
                }
                LogMessage("Warning: {MYSQL} The database connection has reconnected it self to the database "
                           "server, via a call to mysql_ping() new thread id is [%u] \n",
                           (unsigned)tid);
                return dbConnectionUsable(h);
            }
            dbMarkBrokenTransaction(h);
            dbReconnectSpend(h, "dbConnectionStatusMYSQL");
            continue;
        }
        if (ping == 0) {
            if (tid != h->pThreadID)
                FatalError("database We are in {MYSQL} \"manual reconnect\" mode and a call to mysql_ping() "
                           "changed the mysql_thread_id, this shouldn't happen the process will terminate \n");
            h->connectionLost = 0;
            return dbConnectionUsable(h);
        }
        dbMarkBrokenTransaction(h);
        dbReconnectSpend(h, "dbConnectionStatusMYSQL");
        if (MYSQL_ManualConnect(data) == 0) {
            h->connectionLost = 0;
            return dbConnectionUsable(h);
        }
    }
}

/* ---- statements ---------------------------------------------------------- */

/* MariaDB servers from 10.2 take the preparation and the execution of a
 * statement in one exchange; the texts are still bound, never quoted into
 * the statement.  Other servers get the two round trips. */
static int DirectExecution(DatabaseData *data)
{
    const char *info = mysql_get_server_info(Sock(data));
    return info != nullptr && strstr(info, "MariaDB") != nullptr && mysql_get_server_version(Sock(data)) >= 100200;
}

/* A prepared statement with its texts bound; null after a failure, whose
 * error number and text are left in err and msg. */
static MYSQL_STMT *Prepare(DatabaseData *data, const char *query, const DbParam *param, u_int32_t count,
                           unsigned int *err, const char **msg)
{
    static char msgbuf[512];
    MYSQL_STMT *stmt = mysql_stmt_init(Sock(data));
    if (stmt == nullptr) {
        *err = mysql_errno(Sock(data));
        *msg = mysql_error(Sock(data));
        return nullptr;
    }
    MYSQL_BIND bind[DB_MAX_PARAMS];
    unsigned long length[DB_MAX_PARAMS];
    memset(bind, 0, sizeof(bind));
    for (u_int32_t i = 0; i < count && i < DB_MAX_PARAMS; i++) {
        length[i] = param[i].length;
        bind[i].buffer_type = MYSQL_TYPE_STRING;
        bind[i].buffer = const_cast<char *>(param[i].text);
        bind[i].buffer_length = param[i].length;
        bind[i].length = &length[i];
    }
    int failed;
    if (DirectExecution(data)) {
        unsigned int n = count;
        failed = mysql_stmt_attr_set(stmt, STMT_ATTR_PREBIND_PARAMS, &n) != 0 ||
                 mysql_stmt_bind_param(stmt, bind) != 0 || mariadb_stmt_execute_direct(stmt, query, strlen(query)) != 0;
    } else {
        failed = mysql_stmt_prepare(stmt, query, strlen(query)) != 0 || mysql_stmt_bind_param(stmt, bind) != 0 ||
                 mysql_stmt_execute(stmt) != 0;
    }
    if (failed) {
        *err = mysql_stmt_errno(stmt);
        TavikStrncpy(msgbuf, mysql_stmt_error(stmt), sizeof(msgbuf));
        *msg = msgbuf;
        mysql_stmt_close(stmt);
        return nullptr;
    }
    return stmt;
}

static int MysqlExecute(DatabaseData *data, const char *query, const DbParam *param, u_int32_t count)
{
    if (data->m_sock == nullptr)
        return DB_RESULT_FAILED;
    unsigned int err = 0;
    const char *msg = "";
    if (count == 0) {
        if (mysql_real_query(Sock(data), query, strlen(query)) == 0)
            return DB_RESULT_OK;
        err = mysql_errno(Sock(data));
        msg = mysql_error(Sock(data));
    } else {
        MYSQL_STMT *stmt = Prepare(data, query, param, count, &err, &msg);
        if (stmt != nullptr) {
            mysql_stmt_close(stmt);
            return DB_RESULT_OK;
        }
    }
    if (IsLost(data, err, msg))
        return DB_RESULT_LOST;
    if (err != 0)
        FatalError("database mysql_error: %s\n\tSQL=[%s]\n", msg, query);
    return DB_RESULT_FAILED;
}

static int SelectFailed(DatabaseData *data, unsigned int err, const char *msg, const char *query)
{
    if (IsLost(data, err, msg))
        return DB_RESULT_LOST;
    if (DbHandle(data)->checkTransaction) {
        LogMessage("[%s()]: Failed executing with error [%s], in transaction will Abort. \n\t Failed QUERY: [%s] \n",
                   "Select", msg, query);
        return DB_RESULT_FAILED;
    }
    LogMessage("[%s()]: Failed to execute  query [%s] , will retry \n", "Select", query);
    return DB_RESULT_RETRY;
}

static int MysqlSelectValue(DatabaseData *data, const char *query, const DbParam *param, u_int32_t count,
                            u_int32_t *rval)
{
    if (data->m_sock == nullptr)
        return DB_RESULT_FAILED;
    unsigned int err = 0;
    const char *msg = "";
    if (count == 0) {
        if (mysql_real_query(Sock(data), query, strlen(query)) != 0)
            return SelectFailed(data, mysql_errno(Sock(data)), mysql_error(Sock(data)), query);
        MYSQL_RES *res = mysql_use_result(Sock(data));
        *rval = 0;
        if (res == nullptr)
            return DB_RESULT_FAILED;
        MYSQL_ROW row = mysql_fetch_row(res);
        int r = DB_RESULT_FAILED;
        if (row != nullptr && row[0] != nullptr) {
            *rval = (u_int32_t)strtoul(row[0], nullptr, 10);
            r = DB_RESULT_OK;
        }
        mysql_free_result(res);
        return r;
    }

    MYSQL_STMT *stmt = Prepare(data, query, param, count, &err, &msg);
    if (stmt == nullptr)
        return SelectFailed(data, err, msg, query);
    unsigned int columns = mysql_stmt_field_count(stmt);
    MYSQL_BIND result[MYSQL_MAX_COLUMNS];
    char value[32] = "";
    my_bool is_null = 1;
    unsigned long length = 0;
    memset(result, 0, sizeof(result));
    for (unsigned int i = 0; i < columns && i < MYSQL_MAX_COLUMNS; i++)
        result[i].buffer_type = MYSQL_TYPE_NULL;
    result[0].buffer_type = MYSQL_TYPE_STRING;
    result[0].buffer = value;
    result[0].buffer_length = sizeof(value) - 1;
    result[0].is_null = &is_null;
    result[0].length = &length;
    *rval = 0;
    int r = DB_RESULT_FAILED;
    if (columns >= 1 && columns <= MYSQL_MAX_COLUMNS && mysql_stmt_bind_result(stmt, result) == 0) {
        int f = mysql_stmt_fetch(stmt);
        if ((f == 0 || f == MYSQL_DATA_TRUNCATED) && !is_null) {
            value[length < sizeof(value) ? length : sizeof(value) - 1] = '\0';
            *rval = (u_int32_t)strtoul(value, nullptr, 10);
            r = DB_RESULT_OK;
        }
    }
    mysql_stmt_free_result(stmt);
    mysql_stmt_close(stmt);
    return r;
}

static int MysqlQueryRows(DatabaseData *data, const char *query, u_int32_t columns, DbRowFunc func, void *ctx)
{
    if (data->m_sock == nullptr)
        return DB_RESULT_FAILED;
    if (mysql_real_query(Sock(data), query, strlen(query)) != 0)
        return IsLost(data, mysql_errno(Sock(data)), mysql_error(Sock(data))) ? DB_RESULT_LOST
                                                                              : DB_RESULT_FAILED;
    MYSQL_RES *res = mysql_store_result(Sock(data));
    if (res == nullptr)
        return DB_RESULT_FAILED;
    int r = mysql_num_fields(res) == columns ? DB_RESULT_OK : DB_RESULT_FAILED;
    u_int32_t n = 0;
    for (MYSQL_ROW row; r == DB_RESULT_OK && (row = mysql_fetch_row(res)) != nullptr; n++)
        if (func(ctx, n, row, columns) != 0)
            r = DB_RESULT_FAILED;
    mysql_free_result(res);
    return r;
}

/* Also set by a prepared statement's execution. */
static u_int32_t MysqlLastInsertId(DatabaseData *data)
{
    return data->m_sock != nullptr ? (u_int32_t)mysql_insert_id(Sock(data)) : 0;
}

const DatabaseBackend database_backend_mysql = {
    .name = "mysql",
    .type = DB_MYSQL,
    .numbered_params = 0,
    .reads_open_transaction = 1,
    .Connect = MysqlConnect,
    .Disconnect = MysqlDisconnect,
    .ConnectionStatus = dbConnectionStatusMYSQL,
    .Execute = MysqlExecute,
    .SelectValue = MysqlSelectValue,
    .QueryRows = MysqlQueryRows,
    .EndTransaction = nullptr,
    .insert_returning = 0,
    .LastInsertId = MysqlLastInsertId,
};
