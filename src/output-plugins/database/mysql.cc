/* The MySQL backend, through the MySQL client API of libmariadb.
 *
 * Statements with texts are prepared once per connection and their values
 * bound, so no text is ever quoted into a statement.  Automatic
 * reconnection is switched on only around the ping of the connection check:
 * a statement must never go out on a connection the library opened again
 * behind a transaction's back, where it would commit on its own. */
#include <mysql.h>
#include <errmsg.h>
#include <mysqld_error.h>
#include <stdlib.h>
#include <string.h>

#include <string>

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

/* The statements of one connection that carry texts, each prepared on its
 * first use with every value a placeholder, numbers as well as texts, and
 * executed with the values bound as often as it is sent: one exchange a
 * statement.  The server forgets them with the connection, so a failed
 * ping, which a new connection follows, drops them. */
#define MYSQL_MAX_PLACEHOLDERS (DB_MAX_NUMBERS + DB_MAX_PARAMS)
struct MysqlPrepared {
    MYSQL_STMT *stmt;
    u_int32_t placeholders;
    u_int8_t is_text[MYSQL_MAX_PLACEHOLDERS];
};

static MysqlPrepared *PreparedOf(DatabaseData *data)
{
    return static_cast<MysqlPrepared *>(data->m_statements);
}

static void ForgetStatements(DatabaseData *data)
{
    MysqlPrepared *prepared = PreparedOf(data);
    for (int i = 0; prepared != nullptr && i < DB_STMT_COUNT; i++) {
        if (prepared[i].stmt != nullptr)
            mysql_stmt_close(prepared[i].stmt);
        prepared[i].stmt = nullptr;
    }
}

static void CloseSock(DatabaseData *data)
{
    ForgetStatements(data);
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
    if (data->m_statements == nullptr)
        data->m_statements = TavikAlloc(sizeof(MysqlPrepared) * DB_STMT_COUNT);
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
    free(data->m_statements);
    data->m_statements = nullptr;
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
    ForgetStatements(data);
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

/* The error of a statement in err and msg, a copy that outlives it. */
static void StmtFailed(MYSQL_STMT *stmt, unsigned int *err, const char **msg)
{
    static char text[512];
    *err = mysql_stmt_errno(stmt);
    TavikStrncpy(text, mysql_stmt_error(stmt), sizeof(text));
    *msg = text;
}

/* A new statement handle with its text prepared; null after a failure. */
static MYSQL_STMT *NewPrepared(DatabaseData *data, const char *text, size_t length,
                               unsigned int *err, const char **msg)
{
    MYSQL_STMT *stmt = mysql_stmt_init(Sock(data));
    if (stmt == nullptr) {
        *err = mysql_errno(Sock(data));
        *msg = mysql_error(Sock(data));
        return nullptr;
    }
    if (mysql_stmt_prepare(stmt, text, length) != 0) {
        StmtFailed(stmt, err, msg);
        mysql_stmt_close(stmt);
        return nullptr;
    }
    return stmt;
}

/* The connection's prepared statement of a formatted query (prepared on its
 * first use), its numbers and texts bound in placeholder order; null with
 * err 0 when the query has none (a text not formatted from a statement, or
 * values that do not match it), null with err set when the preparation
 * failed. */
static MYSQL_STMT *BindPrepared(DatabaseData *data, const DbParam *param, u_int32_t count,
                                const DbFormat *format, MYSQL_BIND *bind, unsigned long *length,
                                unsigned int *err, const char **msg)
{
    MysqlPrepared *prepared = PreparedOf(data);
    if (prepared == nullptr || format == nullptr || format->id < 0 || format->id >= DB_STMT_COUNT)
        return nullptr;
    MysqlPrepared *p = &prepared[format->id];
    if (p->stmt == nullptr) {
        std::string text;
        if (DatabaseBindForm(data, format->id, &text, p->is_text, MYSQL_MAX_PLACEHOLDERS,
                             &p->placeholders) != 0)
            return nullptr;
        p->stmt = NewPrepared(data, text.c_str(), text.size(), err, msg);
        if (p->stmt == nullptr)
            return nullptr;
    }
    u_int32_t texts = 0;
    for (u_int32_t i = 0; i < p->placeholders; i++)
        texts += p->is_text[i];
    if (texts != count || p->placeholders - texts != format->count)
        return nullptr;
    texts = 0;
    u_int32_t numbers = 0;
    for (u_int32_t i = 0; i < p->placeholders; i++) {
        MYSQL_BIND &b = bind[i];
        if (p->is_text[i]) {
            length[i] = param[texts].length;
            b.buffer_type = MYSQL_TYPE_STRING;
            b.buffer = const_cast<char *>(param[texts].text);
            b.buffer_length = param[texts].length;
            b.length = &length[i];
            texts++;
        } else {
            b.buffer_type = MYSQL_TYPE_LONGLONG;
            b.buffer = const_cast<unsigned long long *>(&format->number[numbers++]);
            b.is_unsigned = 1;
        }
    }
    return p->stmt;
}

/* Executes a query with texts: the connection's prepared statement of the
 * query's format, or the query itself prepared for this execution alone
 * (*once set: the caller closes it).  The statement, or null after a
 * failure, whose error number and text are left in err and msg. */
static MYSQL_STMT *Run(DatabaseData *data, const char *query, const DbParam *param, u_int32_t count,
                       const DbFormat *format, bool *once, unsigned int *err, const char **msg)
{
    MYSQL_BIND bind[MYSQL_MAX_PLACEHOLDERS];
    unsigned long length[MYSQL_MAX_PLACEHOLDERS];
    memset(bind, 0, sizeof(bind));
    *err = 0;
    MYSQL_STMT *stmt = BindPrepared(data, param, count, format, bind, length, err, msg);
    if (*err != 0)
        return nullptr;
    *once = stmt == nullptr;
    if (*once) {
        for (u_int32_t i = 0; i < count && i < DB_MAX_PARAMS; i++) {
            length[i] = param[i].length;
            bind[i].buffer_type = MYSQL_TYPE_STRING;
            bind[i].buffer = const_cast<char *>(param[i].text);
            bind[i].buffer_length = param[i].length;
            bind[i].length = &length[i];
        }
        stmt = NewPrepared(data, query, strlen(query), err, msg);
        if (stmt == nullptr)
            return nullptr;
    }
    if (mysql_stmt_bind_param(stmt, bind) == 0 && mysql_stmt_execute(stmt) == 0)
        return stmt;
    StmtFailed(stmt, err, msg);
    if (*once)
        mysql_stmt_close(stmt);
    return nullptr;
}

static int MysqlExecute(DatabaseData *data, const char *query, const DbParam *param,
                        u_int32_t count, const DbFormat *format)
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
        bool once = false;
        MYSQL_STMT *stmt = Run(data, query, param, count, format, &once, &err, &msg);
        if (stmt != nullptr) {
            if (once)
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

static int MysqlSelectValue(DatabaseData *data, const char *query, const DbParam *param,
                            u_int32_t count, u_int32_t *rval, const DbFormat *format)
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

    bool once = false;
    MYSQL_STMT *stmt = Run(data, query, param, count, format, &once, &err, &msg);
    if (stmt == nullptr)
        return SelectFailed(data, err, msg, query);
    /* The rows are read whole, so that the connection is free again for
     * the next statement while this one stays prepared. */
    if (mysql_stmt_store_result(stmt) != 0) {
        StmtFailed(stmt, &err, &msg);
        if (once)
            mysql_stmt_close(stmt);
        return SelectFailed(data, err, msg, query);
    }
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
    if (once)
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
