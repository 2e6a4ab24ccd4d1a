/* The database output's statements in each backend's syntax, the per-event
 * statement slots, the transaction state of the reliability handle, and the
 * reconnect budget with its pause. */
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "conf.h"
#include "fixtures/harness.h"
#include "output-plugins/database/backend.h"
#include "output-plugins/database/database.h"
#include "util.h"

namespace {

// One backend's row: the type and the quote character go in, the three statement texts must come
// out. The "%u" marks stay in the expected texts because building a statement settles its dialect
// alone; DatabaseFormat puts the numbers in later.
struct Syntax {
    db_types_en type;
        // Zero stands for no identifier quote. The MySQL row passes 0 and still expects backticks,
        // so that backend's quoting does not come from this field, while the two ODBC rows differ
        // by it alone.
        char quote;
    const char *schema;
    const char *sensor;
    const char *reference;
};

TEST(DatabaseStatements, EachBackendsSyntax)
{
    const Syntax cases[] = {
        {DB_MYSQL, 0, "SELECT vseq FROM `schema`",
         "INSERT INTO sensor (hostname, interface, detail, encoding, last_cid) VALUES (?,?,%u,%u, 0);",
         "SELECT ref_id FROM reference WHERE `ref_system_id` = '%u' AND ref_tag = ?;"},
        {DB_POSTGRESQL, 0, "SELECT vseq FROM schema",
         "INSERT INTO sensor (hostname, interface, detail, encoding, last_cid) VALUES ($1,$2,%u,%u, 0);",
         "SELECT ref_id FROM reference WHERE ref_system_id = '%u' AND ref_tag = $1;"},
        {DB_ODBC, '"', "SELECT vseq FROM \"schema\"",
         "INSERT INTO sensor (hostname, interface, detail, encoding, last_cid) VALUES (?,?,%u,%u, 0);",
         "SELECT ref_id FROM reference WHERE \"ref_system_id\" = '%u' AND ref_tag = ?;"},
        {DB_ODBC, 0, "SELECT vseq FROM schema",
         "INSERT INTO sensor (hostname, interface, detail, encoding, last_cid) VALUES (?,?,%u,%u, 0);",
         "SELECT ref_id FROM reference WHERE ref_system_id = '%u' AND ref_tag = ?;"},
    };
    for (const Syntax &c : cases) {
        SCOPED_TRACE(c.schema);
        // The type, the backend and the quote character have to be in place before
        // DatabaseBuildStatements, as the texts it builds depend on them. A fresh zeroed record
        // keeps one row's choices out of the next.
        DatabaseData data{};
        data.dbtype_id = c.type;
        data.backend = DatabaseBackendOf(c.type);
        if (data.backend == nullptr)
            continue; /* not in this build */
        data.ident_quote = c.quote;
        DatabaseBuildStatements(&data);
        EXPECT_STREQ(data.stmt[DB_STMT_SCHEMA_VERSION], c.schema);
        EXPECT_STREQ(data.stmt[DB_STMT_SENSOR_INSERT], c.sensor);
        EXPECT_STREQ(data.stmt[DB_STMT_REFERENCE_SELECT], c.reference);
        char buf[256];
        // Table name and number fill the template to 42 characters, which fit in 256 bytes and
        // give 0. With room for 20 the same call gives 1, so the result has to be checked before
        // the text is used.
        EXPECT_EQ(DatabaseFormat(&data, buf, sizeof(buf), DB_STMT_MAX_CID, "udphdr", 7u), 0);
        EXPECT_STREQ(buf, "SELECT MAX(cid) FROM udphdr WHERE sid='7';");
        EXPECT_EQ(DatabaseFormat(&data, buf, 20, DB_STMT_MAX_CID, "udphdr", 7u), 1) << "a statement cut short";
        DatabaseFreeStatements(&data);
    }
}

/* No text value is ever written into a statement; the only "%s" names a
 * table. */
TEST(DatabaseStatements, TextsOnlyAsPlaceholders)
{
    for (int i = 0; i < DB_STMT_COUNT; i++) {
        std::string t = DatabaseStatementTemplate(static_cast<DbStatementId>(i));
        SCOPED_TRACE(t);
        EXPECT_EQ(t.find("'%s'"), std::string::npos);
        // Comparing two truths fails both ways: when another statement gains a "%s" and when
        // DB_STMT_MAX_CID loses its own.
        EXPECT_EQ(t.find("%s") != std::string::npos, i == DB_STMT_MAX_CID);
    }
}

/* The form a backend prepares once per connection: every value a
 * placeholder, each marked as a text or the next of the numbers that
 * formatting the statement kept, in the order they stand in the text. */
TEST(DatabaseStatements, PreparedFormBindsNumbersBesideTexts)
{
    if (DatabaseBackendOf(DB_MYSQL) == nullptr)
        GTEST_SKIP() << "no MySQL backend in this build";
    DatabaseData data{};
    data.dbtype_id = DB_MYSQL;
    data.backend = DatabaseBackendOf(DB_MYSQL);
    DatabaseBuildStatements(&data);
    const struct {
        DbStatementId id;
        const char *prepared;
        std::string kinds; /* t: a text, n: a number */
    } cases[] = {
        {DB_STMT_EVENT_INSERT, "INSERT INTO event (sid,cid,signature,timestamp) VALUES (?, ?, ?, ?);", "nnnt"},
        {DB_STMT_SENSOR_SELECT,
         "SELECT sid   FROM sensor  WHERE hostname = ?    AND interface = ?    AND detail = ?    AND encoding = ?"
         "    AND filter IS NULL",
         "ttnn"},
        {DB_STMT_SIGNATURE_SELECT,
         "SELECT sig_id FROM signature WHERE (sig_sid  = ?) AND (sig_gid  = ?) AND (sig_rev  = ?) AND "
         "(sig_class_id = ?) AND (sig_priority = ?) AND (sig_name = ?); ",
         "nnnnnt"},
        {DB_STMT_REFERENCE_INSERT, "INSERT INTO reference (`ref_system_id`,ref_tag) VALUES (?,?);", "nt"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.prepared);
        std::string text;
        u_int8_t is_text[24];
        u_int32_t count = 0;
        // A result of 0 means that text, flags and count are all filled. The event insert has four
        // placeholders: sid, cid and signature are flagged as numbers and timestamp as a text,
        // which spells "nnnt".
        ASSERT_EQ(DatabaseBindForm(&data, c.id, &text, is_text, 24, &count), 0);
        EXPECT_EQ(text, c.prepared);
        std::string kinds;
        for (u_int32_t i = 0; i < count; i++)
            kinds += is_text[i] ? 't' : 'n';
        EXPECT_EQ(kinds, c.kinds);
        // The capacity counts flags: four values with room for three must give 1 instead of a
        // write past the array.
        EXPECT_EQ(DatabaseBindForm(&data, c.id, &text, is_text, count - 1, &count), 1) << "more than fit";
    }

    /* The numbers kept, the long ones whole, beside the text as formatted. */
    char buf[512];
    DbFormat f;
    // 4294967295 is the largest 32-bit number, so a value handled as a signed int on the way would
    // show in the text or in number[2].
    ASSERT_EQ(
        DatabaseFormatKept(&data, &f, buf, sizeof(buf), DB_STMT_IPHDR_FAST, 1u, 42u, 4294967295ul, 167837953ul, 6u), 0);
    EXPECT_STREQ(buf, "INSERT INTO iphdr (sid, cid, ip_src, ip_dst, ip_proto) VALUES (1,42,4294967295,167837953,6);");
    EXPECT_EQ(f.id, DB_STMT_IPHDR_FAST);
    ASSERT_EQ(f.count, 5u);
    EXPECT_EQ(f.number[0], 1u);
    EXPECT_EQ(f.number[1], 42u);
    EXPECT_EQ(f.number[2], 4294967295ull);
    EXPECT_EQ(f.number[4], 6u);

    /* A table name in the text: no prepared form. */
    std::string text;
    u_int8_t is_text[24];
    u_int32_t count = 0;
    // SQL accepts a placeholder for a value but not for a table name. Formatting such a statement
    // still succeeds, and the id of -1 tells that its text is all there is to send.
    EXPECT_EQ(DatabaseBindForm(&data, DB_STMT_MAX_CID, &text, is_text, 24, &count), 1);
    ASSERT_EQ(DatabaseFormatKept(&data, &f, buf, sizeof(buf), DB_STMT_MAX_CID, "event", 7u), 0);
    EXPECT_EQ(f.id, -1);
    DatabaseFreeStatements(&data);
}

TEST(DatabaseStatements, SlotsAreHandedOutAndCleared)
{
    DatabaseData data{};
    ASSERT_EQ(SQL_Initialize(&data), 0u);
    SQLQuery *first = nullptr;
    for (int i = 0; i < MAX_QUERY_NUM; i++) {
        SQLQuery *q = SQL_GetNextQuery(&data);
        ASSERT_NE(q, nullptr) << i;
        if (i == 0)
            first = q;
        // The statement has to be written before a text is bound, because the text is laid behind
        // the statement's terminator. "INSERT 0" has 8 characters and a terminator, so its first
        // text starts at text + 9.
        TavikSnprintf(q->text, DATABASE_BUFFER_SIZE, "INSERT %d", i);
        ASSERT_EQ(SQL_QueryBindText(q, "payload", 7), 0u);
    }
    EXPECT_EQ(SQL_GetNextQuery(&data), nullptr);
    EXPECT_EQ(SQL_GetMaxQuery(&data), (u_int32_t)MAX_QUERY_NUM);
    EXPECT_EQ(SQL_GetQueryByPos(&data, MAX_QUERY_NUM), nullptr);
    EXPECT_STREQ(SQL_GetQueryByPos(&data, 3)->text, "INSERT 3");
    EXPECT_STREQ(first->param[0].text, "payload");
    EXPECT_EQ(first->param[0].text, first->text + strlen("INSERT 0") + 1) << "kept in the slot";

    SQL_Cleanup(&data);
    SQLQuery *again = SQL_GetNextQuery(&data);
    EXPECT_EQ(again, first);
    EXPECT_EQ(again->param_count, 0u);
    // The whole buffer is checked and not just its first byte, since bound texts lie behind the
    // statement and could otherwise outlive the cleanup.
    for (size_t i = 0; i < DATABASE_BUFFER_SIZE; i++)
        ASSERT_EQ(again->text[i], 0) << "byte " << i;

    /* A text that does not fit beside its statement, and one text too many. */
    std::string big(DATABASE_BUFFER_SIZE, 'x');
    TavikSnprintf(again->text, DATABASE_BUFFER_SIZE, "INSERT");
    // "INSERT" and its terminator take 7 bytes, and the bound text needs a terminator too. A text
    // of DATABASE_BUFFER_SIZE - 7 is therefore one byte too long, and one byte less fits exactly.
    // The refused call leaves the slot usable.
    EXPECT_EQ(SQL_QueryBindText(again, big.data(), DATABASE_BUFFER_SIZE - 7), 1u);
    EXPECT_EQ(SQL_QueryBindText(again, big.data(), DATABASE_BUFFER_SIZE - 8), 0u);
    SQL_Cleanup(&data);
    again = SQL_GetNextQuery(&data);
    for (int i = 0; i < DB_MAX_PARAMS; i++)
        EXPECT_EQ(SQL_QueryBindText(again, "t", 1), 0u);
    EXPECT_EQ(SQL_QueryBindText(again, "t", 1), 1u);
    SQL_Finalize(&data);
    EXPECT_EQ(SQL_GetNextQuery(&data), nullptr);
}

TEST(DatabaseReliability, TransactionStateAndSaturatingCounters)
{
    dbReliabilityHandle h{};
    setTransactionCallFail(&h);
    EXPECT_EQ(h.transactionErrorCount, 0u) << "no transaction, nothing counted";
    setTransactionState(&h);
    EXPECT_EQ(checkTransactionCall(&h), 0u);
    setTransactionCallFail(&h);
    EXPECT_EQ(checkTransactionCall(&h), 1u);
    EXPECT_EQ(h.transactionErrorCount, 1u);
    // The first failure reaches UINT32_MAX; the second would wrap a plain counter to 0 and make a
    // handle full of errors look new.
    h.transactionErrorCount = UINT32_MAX - 1;
    setTransactionCallFail(&h);
    setTransactionCallFail(&h);
    EXPECT_EQ(h.transactionErrorCount, UINT32_MAX) << "stops at its maximum";
    resetTransactionState(&h);
    EXPECT_EQ(checkTransactionState(&h), 0u);
    EXPECT_EQ(checkTransactionCall(&h), 0u);

    /* A reconnect marks the transaction only when something of it went out. */
    setTransactionState(&h);
    dbMarkBrokenTransaction(&h);
    EXPECT_EQ(getReconnectState(&h), 0u);
    h.transactionStatements = 1;
    dbMarkBrokenTransaction(&h);
    EXPECT_EQ(getReconnectState(&h), 1u);
    EXPECT_EQ(checkTransactionCall(&h), 1u);
}

TEST(DatabaseReliability, WholeConnectionLimitIsTheThreshold)
{
    corvane_conf = CorvaneConfNew();
    corvane_conf->logging_flags |= LOGGING_FLAG__QUIET;
    // 300 does not fit in 8 bits and 70000 not in 16, so a narrower field on the way would show. A
    // limit of 0 selects the default of 10.
    for (const char *limit : {"300", "0", "70000"}) {
        SCOPED_TRACE(limit);
        std::string args = std::string("log, postgresql, dbname=x host=h connection_limit=") + limit;
        DatabaseData *data = InitDatabaseData(args.data());
        ParseDatabaseArgs(data);
        u_int32_t want = strcmp(limit, "0") == 0 ? 10 : (u_int32_t)atoi(limit);
        EXPECT_EQ(data->dbRH[DB_POSTGRESQL].dbConnectionLimit, want);
        EXPECT_EQ(data->dbRH[DB_POSTGRESQL].transactionErrorThreshold, want);
        EXPECT_EQ(data->dbRH[DB_POSTGRESQL].dbReconnectSleepTime.tv_sec, 5);
        // The argument string is a heap block of its own, freed while data can still be read.
        free(data->args);
        free(data);
    }
    CorvaneConfFree(corvane_conf);
    corvane_conf = nullptr;
}

// It has to be a real handler: an ignored signal would not interrupt nanosleep, and the default
// action of SIGUSR1 ends the process.
void Ignore(int) {}

/* A signal during the pause ends nanosleep early; the pause goes on for the
 * time that is left, and the attempt goes ahead.  The signal is sent once
 * the pausing thread sleeps. */
TEST(DatabaseReliability, PauseResumesAfterASignal)
{
    struct sigaction sa {};
    struct sigaction old {};
    sa.sa_handler = Ignore; /* no SA_RESTART: nanosleep returns EINTR */
    sigaction(SIGUSR1, &sa, &old);

    dbReliabilityHandle h{};
    h.dbConnectionLimit = 2;
    h.dbReconnectSleepTime.tv_nsec = 600 * 1000 * 1000;
    pthread_t self = pthread_self();
    // The path names this thread by its kernel id, so that the helper thread watches the sleeper
    // and not itself.
    const std::string task = "self/task/" + std::to_string(gettid());
    std::thread poke([self, task] {
        corvane_test::WaitUntil([&] { return corvane_test::ProcAsleep(task); }, std::chrono::seconds(5));
        // Aimed at one thread, because a signal sent to the whole process could be taken by the
        // helper thread and leave the pause undisturbed.
        pthread_kill(self, SIGUSR1);
    });
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(dbReconnectSetCounters(&h), 0u);
    auto slept = std::chrono::steady_clock::now() - start;
    // The helper has to be finished before the old handler is put back, or a late signal would
    // meet the old action.
    poke.join();
    EXPECT_GE(slept, std::chrono::milliseconds(590)) << "the pause was cut short";
    EXPECT_EQ(h.dbConnectionCount, 1u);

    // Without a pause the rest runs at once. The count goes from 1 to 2, which is the limit; the
    // third attempt is refused and leaves the count at 2.
    h.dbReconnectSleepTime.tv_nsec = 0;
    EXPECT_EQ(dbReconnectSetCounters(&h), 0u);
    EXPECT_EQ(dbReconnectSetCounters(&h), 1u) << "budget spent";
    EXPECT_EQ(h.dbConnectionCount, 2u);
    EXPECT_EQ(dbReconnectSetCounters(nullptr), 1u);
    sigaction(SIGUSR1, &old, nullptr);
}

} // namespace
