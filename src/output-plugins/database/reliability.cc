/* Connection reliability and the statement calls of the database output:
 * the transaction state of the reliability handle, the reconnect budget
 * with its pause, and Insert, Select and the transaction calls, which run
 * the connection check of the configured backend before they send anything.
 *
 * Order of the checks: the connection check comes first, then the test for
 * a failed transaction.  A reconnect in the middle of a transaction fails
 * the transaction, so nothing of it is sent on the new connection and the
 * caller repeats the whole event there; a connection lost before anything
 * of the transaction was sent only makes the statement go out again on the
 * new connection. */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "output-plugins/database/backend.h"
#include "output-plugins/database/database.h"
#include "util.h"

/* How often a one-value query that failed outside a transaction is sent;
 * each attempt runs the connection check first. */
#define DB_SELECT_ATTEMPTS 3

static dbReliabilityHandle *Checked(dbReliabilityHandle *h, const char *name)
{
    if (h == nullptr)
        FatalError("database [%s()] called with a null dbReliabilityHandle", name);
    return h;
}

/* ---- transaction state --------------------------------------------------- */

u_int32_t resetTransactionState(dbReliabilityHandle *h)
{
    Checked(h, "resetTransactionState");
    h->checkTransaction = 0;
    h->transactionCallFail = 0;
    h->transactionStatements = 0;
    h->transactionChecked = 0;
    return 0;
}

u_int32_t setTransactionState(dbReliabilityHandle *h)
{
    Checked(h, "setTransactionState")->checkTransaction = 1;
    return 0;
}

u_int32_t setTransactionCallFail(dbReliabilityHandle *h)
{
    Checked(h, "setTransactionCallFail");
    if (h->checkTransaction) {
        h->transactionCallFail = 1;
        if (h->transactionErrorCount < UINT32_MAX)
            h->transactionErrorCount++;
    }
    return 0;
}

u_int32_t setReconnectState(dbReliabilityHandle *h, u_int32_t state)
{
    Checked(h, "setReconnectState")->dbReconnectedInTransaction = state;
    return 0;
}

u_int32_t checkTransactionState(dbReliabilityHandle *h)
{
    return Checked(h, "checkTransactionState")->checkTransaction;
}

u_int32_t checkTransactionCall(dbReliabilityHandle *h)
{
    Checked(h, "checkTransactionCall");
    return h->checkTransaction ? h->transactionCallFail : 0;
}

u_int32_t getReconnectState(dbReliabilityHandle *h)
{
    return Checked(h, "getReconnectState")->dbReconnectedInTransaction;
}

void dbMarkBrokenTransaction(dbReliabilityHandle *h)
{
    if (h->checkTransaction && h->transactionStatements > 0) {
        h->dbReconnectedInTransaction = 1;
        setTransactionCallFail(h);
    }
}

/* ---- reconnect budget ---------------------------------------------------- */

u_int32_t dbReconnectSetCounters(dbReliabilityHandle *h)
{
    if (h == nullptr)
        return 1;
    if (h->dbConnectionCount >= h->dbConnectionLimit)
        return 1;
    h->dbConnectionCount++;
    /* A signal (USR1, HUP) only sets a flag; the pause resumes for the time
     * that is left, so it neither ends early nor ends the process. */
    struct timespec req = h->dbReconnectSleepTime, rem = {0, 0};
    while (nanosleep(&req, &rem) != 0) {
        if (errno == EINTR) {
            req = rem;
            continue;
        }
        perror("dbReconnectSetCounter():");
        LogMessage("[%s() ]Call to nanosleep(): Failed with [%u] seconds left and [%u] microsecond left \n",
                   "dbReconnectSetCounters", (unsigned)rem.tv_sec, (unsigned)rem.tv_nsec);
        return 1;
    }
    return 0;
}

void dbReconnectSpend(dbReliabilityHandle *h, const char *check)
{
    if (h == nullptr)
        FatalError("database [%s()]: Call failed, the process will need to be restarted \n", check);
    KqFailRun *run = &h->connection;
    const char *reason = h->lostReason[0] != '\0' ? h->lostReason : "the connection cannot be used";
    if (h->dbConnectionCount < h->dbConnectionLimit) {
        KqFailRunFail(run, reason);
    } else if (!KqFailRunOpen(run)) {
        /* The loss is reported all the same; no attempt is left to count. */
        KqFailRun loss = *run;
        KqFailRunFail(&loss, reason);
    }
    if (dbReconnectSetCounters(h) != 0) {
        h->budgetSpent = 1;
        /* The process ends here; a clean exit run from inside the clean
         * exit never comes back to report the run. */
        KqFailRunExit(run);
        FatalError("database [%s()]: Call failed, the process will need to be restarted \n", check);
    }
}

void dbConnectionLost(dbReliabilityHandle *h, const char *reason)
{
    if (h->lostReason[0] != '\0' || KqFailRunOpen(&h->connection) || reason == nullptr)
        return;
    /* One line: a line break and the indent after it become one blank, as
     * do the breaks at the end. */
    size_t n = 0;
    for (const char *c = reason; *c != '\0' && n + 1 < sizeof(h->lostReason); c++) {
        if (*c == '\n' || *c == '\r') {
            while (c[1] == '\n' || c[1] == '\r' || c[1] == '\t' || c[1] == ' ')
                c++;
            if (n > 0 && c[1] != '\0')
                h->lostReason[n++] = ' ';
            continue;
        }
        h->lostReason[n++] = *c == '\t' ? ' ' : *c;
    }
    while (n > 0 && h->lostReason[n - 1] == ' ')
        n--;
    h->lostReason[n] = '\0';
}

u_int32_t dbConnectionUsable(dbReliabilityHandle *h)
{
    if (KqFailRunOpen(&h->connection))
        KqFailRunEnd(&h->connection);
    h->lostReason[0] = '\0';
    return 0;
}

u_int32_t DatabaseConnectionStatus(DatabaseData *data)
{
    dbReliabilityHandle *h = DbHandle(data);
    return h->dbConnectionStatus != nullptr ? h->dbConnectionStatus(h) : 1;
}

/* ---- connection ---------------------------------------------------------- */

u_int32_t checkDatabaseType(DatabaseData *data)
{
    if (data == nullptr || data->dbtype_id < DB_MYSQL || data->dbtype_id >= DB_ENUM_MAX_VAL)
        return 1;
    return 0;
}

void Connect(DatabaseData *data)
{
    if (data == nullptr)
        FatalError("database [%s()]: Invoked with NULL DatabaseData argument \n", "Connect");
    if (data->backend == nullptr)
        FatalError("database [%s()]: Invoked with unknown database type [%u] \n", "Connect", data->dbtype_id);
    data->backend->Connect(data);
    DatabaseBuildStatements(data);
}

void Disconnect(DatabaseData *data)
{
    if (data == nullptr)
        FatalError("database [%s()]: Invoked with NULL data \n", "Disconnect");
    LogMessage("database: Closing connection to database \"%s\"\n", data->dbname ? data->dbname : "");
    if (data->backend == nullptr)
        FatalError("database [%s()]: Invoked with unknown database type [%u] \n", "Disconnect", data->dbtype_id);
    data->backend->Disconnect(data);
}

/* ---- statements ---------------------------------------------------------- */

/* After a statement went out: counts it in the open transaction, or, when
 * the connection was lost before anything of the transaction was sent,
 * checks (and so reconnects) and sends it once more. */
template <typename Send> static int SendChecked(DatabaseData *data, Send send)
{
    dbReliabilityHandle *h = DbHandle(data);
    int r = send();
    if (r == DB_RESULT_LOST) {
        h->connectionLost = 1;
        if (!h->checkTransaction || h->transactionStatements == 0) {
            if (h->dbConnectionStatus(h) != 0)
                return DB_RESULT_FAILED;
            r = send();
            if (r == DB_RESULT_LOST)
                h->connectionLost = 1;
        }
    }
    if (r == DB_RESULT_OK && h->checkTransaction)
        h->transactionStatements++;
    return r;
}

/* A read outside a transaction leaves none open behind it. */
static void EndRead(DatabaseData *data)
{
    if (!data->backend->reads_open_transaction || DbHandle(data)->checkTransaction)
        return;
    if (data->backend->EndTransaction != nullptr)
        data->backend->EndTransaction(data, 1);
    else
        data->backend->Execute(data, data->stmt[DB_STMT_COMMIT], nullptr, 0, nullptr);
}

int Insert(const char *query, const DbParam *param, u_int32_t param_count, DatabaseData *data,
           u_int32_t inTransac, const DbFormat *format)
{
    if (query == nullptr || data == nullptr || checkDatabaseType(data) != 0 || data->backend == nullptr)
        return 1;
    dbReliabilityHandle *h = DbHandle(data);
    if (h->dbConnectionStatus(h) != 0) {
        LogMessage("Insert Query[%s] failed check to dbConnectionStatus()\n", query);
        return 1;
    }
    if (inTransac == 1 && checkTransactionCall(h))
        return 1;
    int r = SendChecked(
        data, [&] { return data->backend->Execute(data, query, param, param_count, format); });
    return r == DB_RESULT_OK ? 0 : 1;
}

int Select(const char *query, const DbParam *param, u_int32_t param_count, DatabaseData *data,
           u_int32_t *rval, const DbFormat *format)
{
    if (query == nullptr || data == nullptr || rval == nullptr)
        FatalError("database [%s()] Invoked with a NULL argument Query [0x%x] Data [0x%x] rval [0x%x] \n", "Select",
                   (unsigned)(uintptr_t)query, (unsigned)(uintptr_t)data, (unsigned)(uintptr_t)rval);
    if (data->backend == nullptr)
        FatalError("database [%s()]: Invoked with unknown database type [%u] \n", "Select", data->dbtype_id);
    dbReliabilityHandle *h = DbHandle(data);
    int r = DB_RESULT_RETRY;
    for (int attempt = 0; attempt < DB_SELECT_ATTEMPTS && r == DB_RESULT_RETRY; attempt++) {
        if (h->dbConnectionStatus(h) != 0)
            FatalError("database Select Query[%s] failed check to dbConnectionStatus()\n", query);
        if (checkTransactionCall(h))
            return 1;
        r = SendChecked(data, [&] {
            return data->backend->SelectValue(data, query, param, param_count, rval, format);
        });
    }
    EndRead(data);
    return r == DB_RESULT_OK ? 0 : 1;
}

int SelectRows(const char *query, u_int32_t columns, DbRowFunc func, void *ctx, DatabaseData *data)
{
    if (query == nullptr || data == nullptr || func == nullptr || data->backend == nullptr)
        return 1;
    dbReliabilityHandle *h = DbHandle(data);
    if (h->dbConnectionStatus(h) != 0)
        FatalError("database Select Query[%s] failed check to dbConnectionStatus()\n", query);
    if (checkTransactionCall(h))
        return 1;
    int r = SendChecked(data, [&] { return data->backend->QueryRows(data, query, columns, func, ctx); });
    EndRead(data);
    return r == DB_RESULT_OK ? 0 : 1;
}

/* ---- transactions -------------------------------------------------------- */

static DatabaseData *Required(DatabaseData *data, const char *name)
{
    if (data == nullptr)
        FatalError("database [%s()], Invoked with NULL DatabaseData \n", name);
    return data;
}

u_int32_t BeginTransaction(DatabaseData *data)
{
    dbReliabilityHandle *h = DbHandle(Required(data, "BeginTransaction"));
    if (h->checkTransaction)
        return 0;
    /* Checked before the transaction opens: a reconnect here loses nothing,
     * and the statements of the transaction need no further round trip. */
    if (h->dbConnectionStatus == nullptr || h->dbConnectionStatus(h) != 0)
        return 1;
    setTransactionState(h);
    h->transactionStatements = 0;
    h->transactionChecked = 1;
    if (data->backend->EndTransaction != nullptr)
        return 0; /* the connection opens its transaction with the first statement */
    return Insert(data->stmt[DB_STMT_BEGIN], nullptr, 0, data, 0) != 0 ? 1 : 0;
}

u_int32_t CommitTransaction(DatabaseData *data)
{
    dbReliabilityHandle *h = DbHandle(Required(data, "CommitTransaction"));
    if (!h->checkTransaction)
        return 0;
    /* Nothing of a transaction survives its connection; a driver may still
     * report the commit as done. */
    if (h->connectionLost)
        return 1;
    if (data->backend->EndTransaction != nullptr) {
        if (checkTransactionCall(h))
            return 1;
        int r = data->backend->EndTransaction(data, 1);
        if (r == DB_RESULT_LOST)
            h->connectionLost = 1;
        if (r != DB_RESULT_OK)
            return 1;
    } else if (Insert(data->stmt[DB_STMT_COMMIT], nullptr, 0, data, 1) != 0) {
        return 1;
    }
    resetTransactionState(h);
    return 0;
}

u_int32_t RollbackTransaction(DatabaseData *data)
{
    dbReliabilityHandle *h = DbHandle(Required(data, "RollbackTransaction"));
    if (h->transactionErrorCount > h->transactionErrorThreshold) {
        LogMessage("[%s(): Call failed, we reached the maximum number of transaction error [%u] \n",
                   "RollbackTransaction", h->transactionErrorThreshold);
        return 1;
    }
    if (h->dbConnectionStatus == nullptr || h->dbConnectionStatus(h) != 0) {
        LogMessage("[%s()] Call failed check to dbConnectionStatus()\n", "RollbackTransaction");
        return 1;
    }
    if (!h->checkTransaction) {
        LogMessage("[%s()] : called while not in transaction \n", "RollbackTransaction");
        return 1;
    }
    if (h->dbReconnectedInTransaction) {
        /* The transaction went with the old connection.  MySQL rolls back
         * on the new one all the same, in case its library sent anything
         * there on its own. */
        if (data->dbtype_id == DB_MYSQL)
            data->backend->Execute(data, data->stmt[DB_STMT_ROLLBACK], nullptr, 0, nullptr);
        resetTransactionState(h);
        h->dbReconnectedInTransaction = 0;
        return 0;
    }
    if (data->backend->EndTransaction != nullptr) {
        int r = data->backend->EndTransaction(data, 0);
        /* A transaction whose connection went away is rolled back by the
         * server; the next check opens a new connection. */
        if (r == DB_RESULT_LOST)
            h->connectionLost = 1;
        return r == DB_RESULT_FAILED ? 1 : 0;
    }
    return Insert(data->stmt[DB_STMT_ROLLBACK], nullptr, 0, data, 0) != 0 ? 1 : 0;
}
