/* The statement layer of the database output in process, against the real
 * servers: transactions that commit or leave nothing (ODBC included),
 * texts that reach the rows as bound values, the one-value query on zero,
 * one, two and NULL rows, and a session killed in the middle of a
 * transaction, after which nothing more of it is sent and the next one
 * runs on the new connection. */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>

#include "conf.h"
#include "db/db_servers.h"
#include "fixtures/harness.h"
#include "output-plugins/database/backend.h"
#include "output-plugins/database/database.h"
#include "parser.h"

using namespace corvane_test;

namespace {

// Calls the statement layer directly, with a fresh TestDatabase for each test and one round of
// tests per backend. SetUp goes from an output line to a live connection: parse the arguments,
// choose the backend, fill the reliability handle h_, connect. Tests store rows through data_ and
// check them through db_, so the check does not rest on the code under test. Stored rows go in
// between BeginTransaction and a commit or rollback, and resetTransactionState follows each
// rollback. Standard error is captured from SetUp to TearDown, so a test that reads it must start
// the capture again.
class BackendTest : public ::testing::TestWithParam<Backend> {
protected:
    void SetUp() override
    {
        // The skip leaves SetUp before anything is created, but TearDown still runs, which is why
        // it tests data_ and db_ for null.
        if (ServerEnv().empty())
            GTEST_SKIP() << "no database servers: run through ctest, whose fixture starts them";
        corvane_conf = CorvaneConfNew();
        db_ = std::make_unique<TestDatabase>(GetParam(), dir_);
        // Set before Connect, because the ODBC driver manager finds its data sources through the
        // environment. The last argument overwrites the value left by an earlier test, which names
        // that test's directory.
        setenv("ODBCINI", (dir_ / "odbc.ini").c_str(), 1);
        setenv("ODBCINSTINI", ServerEnv().at("ODBCINSTINI").c_str(), 1);
        ::testing::internal::CaptureStderr();
        std::string line = db_->OutputLine("reconnect_sleep_time=1 connection_limit=3");
        // Keeps what follows the first colon, since the parser takes only the arguments and not
        // the name of the output.
        args_ = line.substr(line.find(':') + 1);
        data_ = InitDatabaseData(args_.data());
        ParseDatabaseArgs(data_);
        data_->backend = DatabaseBackendOf(data_->dbtype_id);
        ASSERT_NE(data_->backend, nullptr);
        h_ = DbHandle(data_);
        // The handle needs its way back to data_ and the backend's connection check before Connect
        // is called.
        h_->dbdata = data_;
        h_->dbConnectionStatus = data_->backend->ConnectionStatus;
        Connect(data_);
    }

    void TearDown() override
    {
        if (data_ != nullptr) {
            Disconnect(data_);
            DatabaseFreeStatements(data_);
            free(data_->args);
            free(data_);
        }
        // A capture is running only if SetUp got past the skip, and db_ tells that. The text
        // checked is what was written since the capture was last started.
        if (db_ != nullptr) {
            std::string err = ::testing::internal::GetCapturedStderr();
            EXPECT_TRUE(NoPassword(db_->password(), "", err));
        }
        CorvaneConfFree(corvane_conf);
        corvane_conf = nullptr;
    }

    /* Statement 9 with the hostname and interface bound, as a statement
     * the backend may keep prepared on its connection. */
    int InsertSensor(const std::string &host, u_int32_t inTransac = 1)
    {
        char sql[512];
        DbFormat format;
        // EXPECT and not ASSERT: a fatal assertion returns without a value and does not compile in
        // a function that returns int.
        EXPECT_EQ(DatabaseFormatKept(data_, &format, sql, sizeof(sql), DB_STMT_SENSOR_INSERT, 1u, 0u), 0);
        // The parameters point into host and carry explicit lengths in bytes without the
        // terminator, 4 for eth0. host has to live until Insert returns, which a reference
        // argument ensures.
        DbParam p[2] = {{host.c_str(), (u_int32_t)host.size()}, {"eth0", 4}};
        return Insert(sql, p, 2, data_, inTransac, &format);
    }

    /* A query with texts but no statement it was formatted from: prepared
     * for its execution alone. */
    int SelectSensor(const std::string &host, u_int32_t *sid)
    {
        char sql[512];
        EXPECT_EQ(DatabaseFormat(data_, sql, sizeof(sql), DB_STMT_SENSOR_SELECT, 1u, 0u), 0);
        DbParam p[2] = {{host.c_str(), (u_int32_t)host.size()}, {"eth0", 4}};
        return Select(sql, p, 2, data_, sid);
    }

    // One hostname per line in the order of insertion; an empty table gives an empty string.
    std::string Rows() { return db_->Query("SELECT hostname FROM sensor ORDER BY sid;"); }

    // Members are destroyed in reverse order, so db_ goes before the directory it was given.
    TempDir dir_;
    std::unique_ptr<TestDatabase> db_;
    std::string args_;
    DatabaseData *data_ = nullptr;
    dbReliabilityHandle *h_ = nullptr;
};

TEST_P(BackendTest, TransactionsCommitOrLeaveNothing)
{
    ASSERT_EQ(BeginTransaction(data_), 0u);
    ASSERT_EQ(InsertSensor("rolled-back"), 0);
    ASSERT_EQ(RollbackTransaction(data_), 0u);
    resetTransactionState(h_);
    EXPECT_EQ(Rows(), "");

    ASSERT_EQ(BeginTransaction(data_), 0u);
    ASSERT_EQ(InsertSensor("committed"), 0);
    ASSERT_EQ(CommitTransaction(data_), 0u);
    EXPECT_EQ(Rows(), "committed\n");
    // Unlike after the rollback, no reset is called here: the commit itself has to leave the state
    // at 0.
    EXPECT_EQ(checkTransactionState(h_), 0u);
}

TEST_P(BackendTest, TextsAreBoundValues)
{
    // The texts cover quotes, a trailing backslash, a statement end, comment signs, the
    // placeholder marks ? and $1, and UTF-8. The last one is 9 bytes for 6 characters, so a length
    // counted in characters would cut it.
    const std::string texts[] = {"o'brien", "back\\slash\\", "x');DELETE FROM sensor;--", "\"dq\" /* c */ ?$1",
                                 "caf\xc3\xa9 \xe2\x82\xac"};
    std::string expected;
    for (const std::string &t : texts) {
        SCOPED_TRACE(t);
        ASSERT_EQ(BeginTransaction(data_), 0u);
        ASSERT_EQ(InsertSensor(t), 0);
        ASSERT_EQ(CommitTransaction(data_), 0u);
        expected += t + "\n";
        u_int32_t sid = 0;
        ASSERT_EQ(SelectSensor(t, &sid), 0);
        // The row just inserted has the highest sid, so the lookup by the same text must return
        // exactly that one.
        EXPECT_EQ(std::to_string(sid), db_->Value("SELECT MAX(sid) FROM sensor;"));
    }
    // The lookup alone would miss a text changed the same way in both directions; comparing the
    // stored rows shows it.
    EXPECT_EQ(Rows(), expected);
}

TEST_P(BackendTest, OneValueQueries)
{
    u_int32_t v = 77;
    EXPECT_EQ(Select("SELECT sid FROM sensor", nullptr, 0, data_, &v), 1) << "no row";
    for (const char *host : {"a", "b"}) {
        ASSERT_EQ(BeginTransaction(data_), 0u);
        ASSERT_EQ(InsertSensor(host), 0);
        ASSERT_EQ(CommitTransaction(data_), 0u);
    }
    EXPECT_EQ(Select("SELECT last_cid FROM sensor WHERE hostname = 'a'", nullptr, 0, data_, &v), 0);
    EXPECT_EQ(v, 0u);
    // 4000000000 is above 2147483647, the largest signed 32-bit value, so a signed conversion on
    // the way would not return it.
    db_->Query("UPDATE sensor SET last_cid = 4000000000 WHERE hostname = 'b';");
    EXPECT_EQ(Select("SELECT last_cid FROM sensor WHERE hostname = 'b'", nullptr, 0, data_, &v), 0);
    EXPECT_EQ(v, 4000000000u) << "the whole unsigned 32-bit range";

    /* two rows: MySQL reads the first, the others refuse */
    std::string err = ::testing::internal::GetCapturedStderr();
    ::testing::internal::CaptureStderr();
    int two = Select("SELECT sid FROM sensor ORDER BY sid", nullptr, 0, data_, &v);
    // The capture was restarted just before the query, so err holds the messages of this query
    // only.
    err = ::testing::internal::GetCapturedStderr();
    ::testing::internal::CaptureStderr();
    if (GetParam() == Backend::MySQL) {
        EXPECT_EQ(two, 0);
        // v still held 4000000000 from the query before, so 1 can only come from the first row.
        EXPECT_EQ(v, 1u);
    } else {
        EXPECT_EQ(two, 1);
        EXPECT_NE(err.find("ERROR database: Query [SELECT sid FROM sensor ORDER BY sid] returned more than one "
                           "result\n"),
                  std::string::npos)
            << err;
    }

    /* a NULL: PostgreSQL reads 0, the others fail */
    v = 77;
    // MAX over an empty table yields one row holding NULL, which is a different case from no row
    // at all. The 77 shows whether v was written: ODBC leaves it, while MySQL sets 0 although it
    // reports failure.
    int null = Select("SELECT MAX(cid) FROM event", nullptr, 0, data_, &v);
    EXPECT_EQ(null, GetParam() == Backend::PostgreSQL ? 0 : 1);
    EXPECT_EQ(v, GetParam() == Backend::ODBC ? 77u : 0u);
}

TEST_P(BackendTest, FailedStatements)
{
    u_int32_t v = 0;
    std::string err = ::testing::internal::GetCapturedStderr();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(Select("SELECT nosuch FROM sensor", nullptr, 0, data_, &v), 1);
    if (GetParam() != Backend::MySQL) { /* MySQL ends the process on a statement error */
        EXPECT_EQ(Insert("INSERT INTO nosuch (a) VALUES (1)", nullptr, 0, data_, 0), 1);
    }
    ASSERT_EQ(BeginTransaction(data_), 0u);
    EXPECT_EQ(Select("SELECT nosuch FROM sensor", nullptr, 0, data_, &v), 1);
    // Marks the transaction as failed before it is rolled back; the rollback must still succeed,
    // or the insert further down would run in a broken transaction.
    setTransactionCallFail(h_);
    EXPECT_EQ(RollbackTransaction(data_), 0u);
    resetTransactionState(h_);
    err = ::testing::internal::GetCapturedStderr();
    ::testing::internal::CaptureStderr();
    if (GetParam() == Backend::MySQL) {
        /* tried again outside a transaction, a bounded number of times */
        EXPECT_EQ(CountOf(err, "[Select()]: Failed to execute  query [SELECT nosuch FROM sensor] , will retry \n"), 3u)
            << err;
        EXPECT_EQ(CountOf(err, "[Select()]: Failed executing with error ["), 1u) << err;
        EXPECT_NE(err.find("in transaction will Abort. \n\t Failed QUERY: [SELECT nosuch FROM sensor] \n"),
                  std::string::npos)
            << err;
    } else if (GetParam() == Backend::PostgreSQL) {
        // Two messages for the two failed queries, one outside and one inside the transaction:
        // PostgreSQL gets no second try in either case.
        EXPECT_EQ(CountOf(err, "ERROR database: postgresql_error: ERROR:  column \"nosuch\" does not exist"), 2u)
            << err;
        EXPECT_EQ(CountOf(err, "ERROR database: database: postgresql_error: ERROR:  relation \"nosuch\""), 1u)
            << err;
    } else {
        EXPECT_EQ(CountOf(err, "execdirect failed \n[Insert()], failed insert [INSERT INTO nosuch (a) VALUES (1)], \n"),
                  1u)
            << err;
    }
    /* the connection is still good */
    ASSERT_EQ(BeginTransaction(data_), 0u);
    ASSERT_EQ(InsertSensor("fine"), 0);
    ASSERT_EQ(CommitTransaction(data_), 0u);
    EXPECT_EQ(Rows(), "fine\n");
    // A statement error must not be taken for a lost connection, so no reconnection has been
    // counted.
    EXPECT_EQ(h_->dbConnectionCount, 0u);
}

TEST_P(BackendTest, WholeTables)
{
    for (const char *host : {"a", "b'c"}) {
        ASSERT_EQ(BeginTransaction(data_), 0u);
        ASSERT_EQ(InsertSensor(host), 0);
        ASSERT_EQ(CommitTransaction(data_), 0u);
    }
    std::string rows;
    // Captures nothing and reaches the string through ctx. Returning 0 reports success for the
    // row.
    auto collect = [](void *ctx, u_int32_t row, const char *const *value, u_int32_t columns) {
        std::string *out = static_cast<std::string *>(ctx);
        *out += std::to_string(row) + ":";
        // SQL NULL arrives as a null pointer, from which a std::string must not be built. With 3
        // columns the separators are comma, comma, newline, so the first row reads 0:1,a,NULL,
        // where 0 is the row number and 1 the sid.
        for (u_int32_t c = 0; c < columns; c++)
            *out += std::string(value[c] != nullptr ? value[c] : "NULL") + (c + 1 < columns ? "," : "\n");
        return 0;
    };
    EXPECT_EQ(SelectRows("SELECT sid, hostname, filter FROM sensor ORDER BY sid", 3, collect, &rows, data_), 0);
    EXPECT_EQ(rows, "0:1,a,NULL\n1:2,b'c,NULL\n");
    rows.clear();
    EXPECT_EQ(SelectRows("SELECT sid FROM sensor", 2, collect, &rows, data_), 1) << "another column count";
    EXPECT_EQ(SelectRows("SELECT sid FROM sensor WHERE sid > 5", 1, collect, &rows, data_), 0);
    // rows was cleared before the last two calls, so this also shows that the wrong column count
    // delivered no row.
    EXPECT_EQ(rows, "");
}

TEST_P(BackendTest, KilledSessionInsideATransaction)
{
    ASSERT_EQ(BeginTransaction(data_), 0u);
    ASSERT_EQ(InsertSensor("before"), 0);
    db_->KillSessions();
    /* Not sent on a new connection, where it would stand alone. */
    EXPECT_EQ(InsertSensor("after"), 1);
    // The first insert died with its session, so a commit reporting success would claim a row that
    // does not exist.
    EXPECT_EQ(CommitTransaction(data_), 1u);
    EXPECT_EQ(RollbackTransaction(data_), 0u);
    resetTransactionState(h_);
    EXPECT_EQ(Rows(), "");
    // One reconnection was made, and the count stays within the connection_limit of 3 from SetUp.
    EXPECT_EQ(h_->dbConnectionCount, 1u);
    EXPECT_EQ(getReconnectState(h_), 0u);

    ASSERT_EQ(BeginTransaction(data_), 0u);
    ASSERT_EQ(InsertSensor("again"), 0);
    ASSERT_EQ(CommitTransaction(data_), 0u);
    EXPECT_EQ(Rows(), "again\n");
}

/* A session killed while no transaction is open loses nothing: the
 * statement goes out again on the new connection. */
TEST_P(BackendTest, KilledSessionBetweenTransactions)
{
    // Nothing is called on data_ between the kill and BeginTransaction, so the loss is first met
    // there or later.
    db_->KillSessions();
    ASSERT_EQ(BeginTransaction(data_), 0u);
    ASSERT_EQ(InsertSensor("next"), 0);
    ASSERT_EQ(CommitTransaction(data_), 0u);
    EXPECT_EQ(Rows(), "next\n");
    EXPECT_EQ(h_->dbConnectionCount, 1u);
}

// The backend's name becomes part of the test name, so it may hold only letters, digits and
// underscores and must differ for each backend.
INSTANTIATE_TEST_SUITE_P(Backends, BackendTest,
                         ::testing::Values(Backend::MySQL, Backend::PostgreSQL, Backend::ODBC),
                         [](const ::testing::TestParamInfo<Backend> &i) { return BackendName(i.param); });

} // namespace

namespace corvane_test {
// GoogleTest finds PrintTo by argument-dependent lookup, so it stands in this namespace and not in
// the unnamed one above.
void PrintTo(Backend b, std::ostream *os)
{
    *os << BackendName(b);
}

} // namespace
