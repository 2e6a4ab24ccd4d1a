/* The ODBC backend, through the iODBC driver manager.
 *
 * The connection runs real transactions: autocommit is off and a
 * transaction ends with SQLEndTran, so a failed event leaves no rows.
 * Texts are bound parameters of prepared statements, and identifiers are
 * quoted with the character the driver reports.  The connection check asks
 * the driver whether it knows the connection dead (no round trip); a
 * statement that failed with a connection error makes the next check open
 * the connection again. */
#include <sql.h>
#include <sqlext.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "output-plugins/database/backend.h"
#include "output-plugins/database/database.h"
#include "util.h"

#define ODBC_MAX_COLUMNS 16
#define ODBC_COLUMN_SIZE 1024

static SQLHDBC Dbc(DatabaseData *data)
{
    return static_cast<SQLHDBC>(data->u_connection);
}

static int Ok(SQLRETURN r)
{
    return r == SQL_SUCCESS || r == SQL_SUCCESS_WITH_INFO;
}

/* Reports the diagnostics of a handle; non-zero when one of them is a
 * connection exception (SQLSTATE class 08), whose text is then the reason
 * the run of the connection reports. */
static int PrintDiag(DatabaseData *data, SQLSMALLINT type, SQLHANDLE handle)
{
    int lost = 0;
    for (SQLSMALLINT i = 1;; i++) {
        SQLCHAR state[6] = "";
        SQLCHAR msg[512] = "";
        SQLINTEGER native = 0;
        SQLSMALLINT len = 0;
        if (SQLGetDiagRec(type, handle, i, state, &native, msg, sizeof(msg), &len) != SQL_SUCCESS)
            break;
        if (state[0] == '0' && state[1] == '8') {
            lost = 1;
            dbConnectionLost(DbHandle(data), reinterpret_cast<char *>(msg));
        }
        ErrorMessage("[%s()]: Error Index [%u] Error Message [%s] \n", "ODBCPrintError", (unsigned)i, (char *)msg);
        LogMessage("database: %s\n", (char *)msg);
    }
    return lost;
}

static void ODBCPrintError(DatabaseData *data, SQLSMALLINT iHandleType)
{
    if (iHandleType == SQL_HANDLE_DBC)
        PrintDiag(data, SQL_HANDLE_DBC, data->u_connection);
    else if (iHandleType == SQL_HANDLE_STMT)
        PrintDiag(data, SQL_HANDLE_STMT, data->u_statement);
    else
        LogMessage("Database [%s()]: Unknown statement type [%u] \n", "ODBCPrintError", (unsigned)iHandleType);
}

static SQLCHAR *Text(const char *s)
{
    return reinterpret_cast<SQLCHAR *>(const_cast<char *>(s != nullptr ? s : ""));
}

/* SQLConnect with the configured user and password, then autocommit off. */
static int Login(DatabaseData *data)
{
    SQLRETURN r = SQLConnect(Dbc(data), Text(data->dbname), SQL_NTS, Text(data->user), SQL_NTS,
                             Text(data->password), SQL_NTS);
    if (!Ok(r)) {
        ODBCPrintError(data, SQL_HANDLE_DBC);
        return 1;
    }
    data->u_connected = 1;
    if (!Ok(SQLSetConnectAttr(Dbc(data), SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF), 0))) {
        ODBCPrintError(data, SQL_HANDLE_DBC);
        return 1;
    }
    return 0;
}

static int TextIsUtf8(DatabaseData *data);

static void OdbcConnect(DatabaseData *data)
{
    SQLHENV env = SQL_NULL_HENV;
    if (!Ok(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env)) ||
        !Ok(SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0)))
        FatalError("database unable to allocate ODBC environment\n");
    data->u_handle = env;
    SQLHDBC dbc = SQL_NULL_HDBC;
    if (!Ok(SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc)))
        FatalError("database unable to allocate ODBC connection handle\n");
    data->u_connection = dbc;
    if (Login(data) != 0)
        FatalError("database ODBC unable to connect.\n");

    SQLCHAR quote[4] = "";
    SQLSMALLINT len = 0;
    data->ident_quote = 0;
    if (Ok(SQLGetInfo(dbc, SQL_IDENTIFIER_QUOTE_CHAR, quote, sizeof(quote), &len)) && quote[0] != ' ')
        data->ident_quote = (char)quote[0];
    data->text_utf8 = TextIsUtf8(data);
}

/* A manual-commit connection refuses SQLDisconnect while its transaction
 * is open, and then cannot be freed either; the transaction goes first. */
static void Logout(DatabaseData *data)
{
    if (!data->u_connected)
        return;
    SQLEndTran(SQL_HANDLE_DBC, Dbc(data), SQL_ROLLBACK);
    SQLDisconnect(Dbc(data));
    data->u_connected = 0;
}

static void OdbcDisconnect(DatabaseData *data)
{
    if (data->u_handle == nullptr)
        return;
    if (data->u_connection != nullptr) {
        Logout(data);
        SQLFreeHandle(SQL_HANDLE_DBC, Dbc(data));
    }
    SQLFreeHandle(SQL_HANDLE_ENV, data->u_handle);
    data->u_connection = nullptr;
    data->u_handle = nullptr;
    data->u_connected = 0;
}

static int Dead(DatabaseData *data)
{
    SQLUINTEGER dead = SQL_CD_FALSE;
    if (!Ok(SQLGetConnectAttr(Dbc(data), SQL_ATTR_CONNECTION_DEAD, &dead, 0, nullptr)))
        return 0;
    return dead == SQL_CD_TRUE;
}

u_int32_t dbConnectionStatusODBC(dbReliabilityHandle *h)
{
    if (h == nullptr || h->dbdata == nullptr || h->dbdata->u_connection == nullptr ||
        h->budgetSpent)
        return 1;
    DatabaseData *data = h->dbdata;
    for (;;) {
        if (data->u_connected && !h->connectionLost && !Dead(data))
            return dbConnectionUsable(h);
        dbConnectionLost(h, "the driver reports the connection dead");
        dbMarkBrokenTransaction(h);
        dbReconnectSpend(h, "dbConnectionStatusODBC");
        /* A fresh connection handle: the driver manager keeps texts of the
         * old login in the handle and loses them on a second SQLConnect. */
        Logout(data);
        SQLFreeHandle(SQL_HANDLE_DBC, Dbc(data));
        SQLHDBC dbc = SQL_NULL_HDBC;
        if (!Ok(SQLAllocHandle(SQL_HANDLE_DBC, data->u_handle, &dbc)))
            FatalError("database unable to allocate ODBC connection handle\n");
        data->u_connection = dbc;
        if (Login(data) == 0) {
            h->connectionLost = 0;
            LogMessage("Warning: {ODBC} The database connection to the data source [%s] was lost and has been "
                       "opened again \n",
                       data->dbname);
            return dbConnectionUsable(h);
        }
    }
}

/* ---- statements ---------------------------------------------------------- */

/* Runs a statement on a new statement handle (left in u_statement); the
 * texts are bound to its placeholders. */
static SQLRETURN Run(DatabaseData *data, const char *query, const DbParam *param, u_int32_t count, SQLHSTMT *out)
{
    SQLHSTMT stmt = SQL_NULL_HSTMT;
    *out = SQL_NULL_HSTMT;
    SQLRETURN r = SQLAllocHandle(SQL_HANDLE_STMT, Dbc(data), &stmt);
    if (!Ok(r))
        return r;
    *out = stmt;
    data->u_statement = stmt;
    SQLLEN ind[DB_MAX_PARAMS];
    for (u_int32_t i = 0; Ok(r) && i < count && i < DB_MAX_PARAMS; i++) {
        ind[i] = (SQLLEN)param[i].length;
        r = SQLBindParameter(stmt, (SQLUSMALLINT)(i + 1), SQL_PARAM_INPUT, SQL_C_CHAR,
                             param[i].length > 255 ? SQL_LONGVARCHAR : SQL_VARCHAR,
                             param[i].length > 0 ? param[i].length : 1, 0, const_cast<char *>(param[i].text),
                             (SQLLEN)param[i].length, &ind[i]);
    }
    /* Bound before a direct execution: the driver sends the texts apart
     * from the statement just the same, and a connection that died under
     * a SQLPrepare would leave the driver's prepared statement behind. */
    if (Ok(r))
        r = SQLExecDirect(stmt, Text(query), SQL_NTS);
    return r;
}

static void Free(DatabaseData *data, SQLHSTMT stmt)
{
    if (stmt != SQL_NULL_HSTMT)
        SQLFreeHandle(SQL_HANDLE_STMT, stmt);
    data->u_statement = nullptr;
}

/* Whether the connection takes its texts as UTF-8, asked of the server
 * behind the data source; 0 for a server it does not know. */
static int TextIsUtf8(DatabaseData *data)
{
    static const struct {
        const char *dbms;
        const char *query;
    } asks[] = {
        {"PostgreSQL", "SELECT pg_client_encoding()"},
        {"MySQL", "SELECT @@character_set_client"},
        {"MariaDB", "SELECT @@character_set_client"},
    };
    SQLCHAR name[64] = "";
    SQLSMALLINT len = 0;
    if (!Ok(SQLGetInfo(Dbc(data), SQL_DBMS_NAME, name, sizeof(name), &len)))
        return 0;
    for (const auto &a : asks) {
        if (strncasecmp(reinterpret_cast<char *>(name), a.dbms, strlen(a.dbms)) != 0)
            continue;
        SQLHSTMT stmt;
        char value[32] = "";
        SQLLEN ind = SQL_NULL_DATA;
        int utf8 = Ok(Run(data, a.query, nullptr, 0, &stmt)) && Ok(SQLFetch(stmt)) &&
                   Ok(SQLGetData(stmt, 1, SQL_C_CHAR, value, sizeof(value), &ind)) &&
                   ind != SQL_NULL_DATA && DbCharsetIsUtf8(value);
        Free(data, stmt);
        /* the read opened a transaction (autocommit is off) */
        SQLEndTran(SQL_HANDLE_DBC, Dbc(data), SQL_ROLLBACK);
        return utf8;
    }
    return 0;
}

/* The result of a failed call: diagnostics reported, the handle freed. */
static int Failed(DatabaseData *data, SQLHSTMT stmt)
{
    int lost = stmt != SQL_NULL_HSTMT ? PrintDiag(data, SQL_HANDLE_STMT, stmt)
                                      : PrintDiag(data, SQL_HANDLE_DBC, Dbc(data));
    Free(data, stmt);
    return lost || Dead(data) ? DB_RESULT_LOST : DB_RESULT_FAILED;
}

/* Statements go out whole with their texts bound: the format is not
 * needed. */
static int OdbcExecute(DatabaseData *data, const char *query, const DbParam *param, u_int32_t count,
                       const DbFormat *)
{
    if (!data->u_connected)
        return DB_RESULT_FAILED;
    SQLHSTMT stmt;
    SQLRETURN r = Run(data, query, param, count, &stmt);
    /* A searched UPDATE that matched no row is no failure. */
    if (Ok(r) || r == SQL_NO_DATA) {
        Free(data, stmt);
        return DB_RESULT_OK;
    }
    LogMessage(stmt == SQL_NULL_HSTMT ? "stmtalloc failed \n" : "execdirect failed \n");
    LogMessage("[%s()], failed insert [%s], \n", "Insert", query);
    return Failed(data, stmt);
}

static int OdbcSelectValue(DatabaseData *data, const char *query, const DbParam *param,
                           u_int32_t count, u_int32_t *rval, const DbFormat *)
{
    if (!data->u_connected)
        return DB_RESULT_FAILED;
    SQLHSTMT stmt;
    SQLLEN rows = 0;
    if (!Ok(Run(data, query, param, count, &stmt)) || !Ok(SQLRowCount(stmt, &rows)))
        return Failed(data, stmt);
    if (rows == 0 || rows > 1) {
        if (rows > 1)
            ErrorMessage("ERROR database: Query [%s] returned more than one result\n", query);
        Free(data, stmt);
        return DB_RESULT_FAILED;
    }
    SQLRETURN f = SQLFetch(stmt);
    if (f == SQL_NO_DATA) {
        Free(data, stmt);
        return DB_RESULT_FAILED;
    }
    char value[32] = "";
    SQLLEN ind = 0;
    if (!Ok(f) || !Ok(SQLGetData(stmt, 1, SQL_C_CHAR, value, sizeof(value), &ind)))
        return Failed(data, stmt);
    /* A driver that cannot count the rows of a SELECT (-1) has them read
     * until the end, so a second row is still found. */
    int r = ind == SQL_NULL_DATA ? DB_RESULT_FAILED : DB_RESULT_OK;
    if (rows < 0 && r == DB_RESULT_OK) {
        SQLRETURN more = SQLFetch(stmt);
        if (Ok(more)) {
            ErrorMessage("ERROR database: Query [%s] returned more than one result\n", query);
            r = DB_RESULT_FAILED;
        } else if (more != SQL_NO_DATA)
            return Failed(data, stmt);
    }
    if (r == DB_RESULT_OK)
        *rval = (u_int32_t)strtoul(value, nullptr, 10);
    Free(data, stmt);
    return r;
}

static int OdbcQueryRows(DatabaseData *data, const char *query, u_int32_t columns, DbRowFunc func, void *ctx)
{
    if (!data->u_connected || columns > ODBC_MAX_COLUMNS)
        return DB_RESULT_FAILED;
    SQLHSTMT stmt;
    SQLSMALLINT n = 0;
    if (!Ok(Run(data, query, nullptr, 0, &stmt)) || !Ok(SQLNumResultCols(stmt, &n)))
        return Failed(data, stmt);
    int r = (u_int32_t)n == columns ? DB_RESULT_OK : DB_RESULT_FAILED;
    static char buf[ODBC_MAX_COLUMNS][ODBC_COLUMN_SIZE];
    const char *value[ODBC_MAX_COLUMNS];
    for (u_int32_t row = 0; r == DB_RESULT_OK; row++) {
        SQLRETURN f = SQLFetch(stmt);
        if (f == SQL_NO_DATA)
            break;
        if (!Ok(f))
            return Failed(data, stmt);
        for (u_int32_t c = 0; c < columns; c++) {
            SQLLEN ind = 0;
            if (!Ok(SQLGetData(stmt, (SQLUSMALLINT)(c + 1), SQL_C_CHAR, buf[c], ODBC_COLUMN_SIZE, &ind)))
                return Failed(data, stmt);
            value[c] = ind == SQL_NULL_DATA ? nullptr : buf[c];
        }
        if (func(ctx, row, value, columns) != 0)
            r = DB_RESULT_FAILED;
    }
    Free(data, stmt);
    return r;
}

static int OdbcEndTransaction(DatabaseData *data, int commit)
{
    if (!data->u_connected)
        return DB_RESULT_FAILED;
    if (Ok(SQLEndTran(SQL_HANDLE_DBC, Dbc(data), commit ? SQL_COMMIT : SQL_ROLLBACK)))
        return DB_RESULT_OK;
    int lost = PrintDiag(data, SQL_HANDLE_DBC, Dbc(data));
    return lost || Dead(data) ? DB_RESULT_LOST : DB_RESULT_FAILED;
}

const DatabaseBackend database_backend_odbc = {
    .name = "odbc",
    .type = DB_ODBC,
    .numbered_params = 0,
    .reads_open_transaction = 1,
    .Connect = OdbcConnect,
    .Disconnect = OdbcDisconnect,
    .ConnectionStatus = dbConnectionStatusODBC,
    .Execute = OdbcExecute,
    .SelectValue = OdbcSelectValue,
    .QueryRows = OdbcQueryRows,
    .EndTransaction = OdbcEndTransaction,
    .insert_returning = 0,
    .LastInsertId = nullptr,
};
