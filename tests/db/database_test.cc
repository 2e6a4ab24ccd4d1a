/* The database output end to end against real servers (MariaDB, PostgreSQL,
 * and PostgreSQL through iODBC and psqlODBC): the schema check, the sensor
 * row, the continuation of event ids, last_cid at the clean exit, and the
 * survival of restarted servers and killed sessions within the reconnect
 * budget.  Every run has every trace category on, and no run may show the
 * database password on standard output or error; one run per backend logs
 * to syslog and checks that too. */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "db/db_servers.h"
#include "fixtures/frame_builder.h"
#include "fixtures/harness.h"
#include "fixtures/numbered_events.h"
#include "fixtures/unified2_writer.h"

using namespace corvane_test;
using namespace std::chrono_literals;

namespace {

struct Param {
    Backend backend;
    bool mysql_reconnect; /* MySQL's automatic reconnection */
};

void PrintTo(const Param &p, std::ostream *os)
{
    *os << BackendName(p.backend) << (p.mysql_reconnect ? " with mysql_reconnect" : "");
}

std::string ParamName(const ::testing::TestParamInfo<Param> &info)
{
    std::string n = BackendName(info.param.backend);
    return info.param.mysql_reconnect ? n + "_reconnect" : n;
}

std::string Hostname()
{
    char buf[256] = "";
    gethostname(buf, sizeof(buf) - 1);
    return buf;
}

/* The statement of the schema check as the backend sends it. */
std::string SchemaQuery(Backend b)
{
    return b == Backend::MySQL ? "SELECT vseq FROM `schema`"
           : b == Backend::ODBC ? "SELECT vseq FROM \"schema\""
                                : "SELECT vseq FROM schema";
}

std::string SchemaTable(Backend b)
{
    return b == Backend::MySQL ? "`schema`" : "schema";
}

class DatabaseTest : public ::testing::TestWithParam<Param> {
protected:
    void SetUp() override
    {
        if (ServerEnv().empty())
            GTEST_SKIP() << "no database servers: run through ctest, whose fixture starts them";
        db_ = std::make_unique<TestDatabase>(backend(), dir_);
        mkdir((dir_ / "spool").c_str(), 0755);
    }

    Backend backend() const { return GetParam().backend; }
    TestDatabase &db() { return *db_; }

    /* The output line with the pairs every run of this parameter has. */
    std::string Line(const std::string &extra = "")
    {
        std::string pairs = extra;
        if (GetParam().mysql_reconnect)
            pairs += " mysql_reconnect";
        return db_->OutputLine(pairs);
    }

    std::vector<std::string> Conf(const std::string &line)
    {
        std::string path = dir_ / "corvane.conf";
        /* The caches start only with a classification and a signature. */
        WriteFile(path, "input unified2\nconfig classification: misc-activity,Misc activity,3\noutput " + line + "\n");
        WriteFile(dir_ / "sid.map", "1000001 || test signature\n");
        chmod(path.c_str(), 0600);
        return {"-c", path, "-l", dir_.path(), "-S", dir_ / "sid.map"};
    }

    RunOptions Options()
    {
        RunOptions o = db_->Options();
        o.env.push_back("CORVANE_DEBUG=0xffffffff");
        return o;
    }

    /* A run in test mode: start-up and clean exit. */
    RunResult Test(const std::string &extra = "", const std::vector<std::string> &args = {})
    {
        std::vector<std::string> a = Conf(Line(extra));
        a.push_back("-T");
        a.insert(a.end(), args.begin(), args.end());
        RunResult r = RunCorvane(a, Options());
        EXPECT_TRUE(NoPassword(db_->password(), r.out, r.err));
        return r;
    }

    /* A run in continuous mode over an empty spool: it stays up, connected,
     * until signalled. */
    std::unique_ptr<CorvaneProcess> Start(const std::string &extra = "")
    {
        std::vector<std::string> a = Conf(Line(extra));
        for (const char *s : {"-d", "spool", "-f", "unified2.log"})
            a.push_back(s);
        return std::make_unique<CorvaneProcess>(a, Options());
    }

    void ExpectNoPassword(const CorvaneProcess &p) { EXPECT_TRUE(NoPassword(db_->password(), p.Out(), p.Err())); }

    TempDir dir_;
    std::unique_ptr<TestDatabase> db_;
};

const Param kBackends[] = {{Backend::MySQL, false}, {Backend::PostgreSQL, false}, {Backend::ODBC, false}};
const Param kReliability[] = {
    {Backend::MySQL, false}, {Backend::MySQL, true}, {Backend::PostgreSQL, false}, {Backend::ODBC, false}};

/* ---- schema check ---------------------------------------------------------- */

using SchemaTest = DatabaseTest;

TEST_P(SchemaTest, VersionDecidesStartUp)
{
    const std::string t = SchemaTable(backend());
    const struct {
        const char *name;
        std::string sql;
        int status;
        std::vector<std::string> texts;
    } cases[] = {
        {"107", "", 0, {"database: schema version = 107\n", "Corvane successfully loaded configuration file!\n"}},
        {"106",
         "DELETE FROM sensor; " + std::string("UPDATE " + t + " SET vseq = 106;"),
         1,
         {"ERROR: database: The underlying database seems to be running an older version of\n"
          "          the DB schema (current version=106, required minimum version= 107).\n\n"}},
        {"0",
         "DELETE FROM sensor; " + std::string("UPDATE " + t + " SET vseq = 0;"),
         1,
         {"ERROR: database: The underlying database has not been initialized correctly.  This\n"
          "          version of corvane requires version 107 of the DB schema.  Your DB\n"
          "          doesn't appear to have any records in the 'schema' table.\n"}},
        {"empty",
         "DELETE FROM sensor; " + std::string("DELETE FROM " + t + ";"),
         1,
         {"ERROR database: executing Select() with Query [" + SchemaQuery(backend()) + "] \n",
          "ERROR: database problems with schema version, bailing...\nFatal Error, Quitting..\n"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.sql.empty())
            db().Query(c.sql);
        RunResult r = Test();
        EXPECT_EQ(r.status, c.status) << r.err;
        for (const std::string &text : c.texts)
            EXPECT_NE(r.err.find(text), std::string::npos) << "missing: " << text << "\nin:\n" << r.err;
        if (c.status != 0) {
            EXPECT_EQ(db().Value("SELECT COUNT(*) FROM sensor;"), "0") << "no sensor row without a valid schema";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Backends, SchemaTest, ::testing::ValuesIn(kBackends), ParamName);

/* ---- sensor row ------------------------------------------------------------ */

using SensorTest = DatabaseTest;

TEST_P(SensorTest, FoundOrCreated)
{
    const std::string host = Hostname();
    /* Texts that would end a quoted SQL text reach the row unchanged. */
    const std::string odd = "o'brien\";DELETE/**/FROM/**/sensor;--";
    const struct {
        std::string extra;
        std::vector<std::string> args;
        std::string sid;   /* the row the run uses */
        std::string rows;  /* all rows afterwards: sid, hostname, interface, filter, detail, encoding */
    } cases[] = {
        {"", {"-i", "eth7"}, "1", "1\t" + host + ":eth7\teth7\tNULL\t1\t0\n"},
        {"", {"-i", "eth7"}, "1", "1\t" + host + ":eth7\teth7\tNULL\t1\t0\n"},
        {"detail=fast", {"-i", "eth7"}, "2",
         "1\t" + host + ":eth7\teth7\tNULL\t1\t0\n2\t" + host + ":eth7\teth7\tNULL\t0\t0\n"},
        {"encoding=base64 detail=fast", {"-i", "eth7"}, "3",
         "1\t" + host + ":eth7\teth7\tNULL\t1\t0\n2\t" + host + ":eth7\teth7\tNULL\t0\t0\n3\t" + host +
             ":eth7\teth7\tNULL\t0\t1\n"},
        {"sensor_name=" + odd + " encoding=ascii", {}, "4",
         "1\t" + host + ":eth7\teth7\tNULL\t1\t0\n2\t" + host + ":eth7\teth7\tNULL\t0\t0\n3\t" + host +
             ":eth7\teth7\tNULL\t0\t1\n4\t" + odd + "\tNULL\tNULL\t1\t2\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.extra);
        RunResult r = Test(c.extra, c.args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find("database:      sensor id = " + c.sid + "\n"), std::string::npos) << r.err;
        EXPECT_EQ(db().Query("SELECT sid, hostname, interface, filter, detail, encoding FROM sensor ORDER BY sid;"),
                  c.rows);
    }
}

TEST_P(SensorTest, IgnoreBpfTakesARowWithAFilter)
{
    db().Query("INSERT INTO sensor (hostname, interface, filter, detail, encoding, last_cid) "
               "VALUES ('bpf', 'NULL', 'tcp port 80', 1, 0, 0);");
    RunResult r = Test("sensor_name=bpf ignore_bpf=yes");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("database:      sensor id = 1\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("database:     ignore_bpf = yes\n"), std::string::npos) << r.err;
    EXPECT_EQ(db().Value("SELECT COUNT(*) FROM sensor;"), "1");

    r = Test("sensor_name=bpf");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(db().Query("SELECT sid, filter FROM sensor ORDER BY sid;"), "1\ttcp port 80\n2\tNULL\n");
}

INSTANTIATE_TEST_SUITE_P(Backends, SensorTest, ::testing::ValuesIn(kBackends), ParamName);

/* Configuration values are values: a database name that reads like a
 * connection text does not become one. */
TEST(PostgresqlConnect, DatabaseNameIsNoConnectionText)
{
    if (ServerEnv().empty())
        GTEST_SKIP() << "no database servers: run through ctest, whose fixture starts them";
    TempDir dir;
    TestDatabase db(Backend::PostgreSQL, dir);
    std::string line = db.OutputLine();
    line.replace(line.find("dbname=") + 7, db.name().size(), "dbname=" + db.name());
    std::string conf = dir / "corvane.conf";
    WriteFile(conf, "input unified2\noutput " + line + "\n");
    chmod(conf.c_str(), 0600);
    RunResult r = RunCorvane({"-q", "-T", "-c", conf, "-l", dir.path()}, db.Options());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("ERROR: database Connection to database 'dbname=" + db.name() + "' failed\n"),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(NoPassword(db.password(), r.out, r.err));
}

/* ---- TLS -------------------------------------------------------------------- */

/* A run in test mode of one line, with extra environment. */
RunResult TestRun(const TestDatabase &db, const TempDir &dir, const std::string &extra,
                  const std::vector<std::string> &env = {})
{
    std::string conf = dir / "corvane.conf";
    /* The caches start only with a classification and a signature. */
    WriteFile(conf, "input unified2\nconfig classification: misc-activity,Misc activity,3\noutput " +
                        db.OutputLine(extra) + "\n");
    WriteFile(dir / "sid.map", "1000001 || test signature\n");
    chmod(conf.c_str(), 0600);
    RunOptions o = db.Options();
    o.env.insert(o.env.end(), env.begin(), env.end());
    o.env.push_back("CORVANE_DEBUG=0xffffffff");
    RunResult r = RunCorvane({"-T", "-c", conf, "-l", dir.path(), "-S", dir / "sid.map"}, o);
    EXPECT_TRUE(NoPassword(db.password(), r.out, r.err));
    return r;
}

/* A CA (file or directory) makes the client check the server's certificate:
 * the test CA lets the run in, a CA that signed nothing keeps it out. */
TEST(Tls, MysqlCaTurnsVerificationOn)
{
    if (ServerEnv().empty())
        GTEST_SKIP() << "no database servers: run through ctest, whose fixture starts them";
    TempDir dir;
    TestDatabase db(Backend::MySQL, dir);
    const std::string ca = ServerEnv().at("TLS_CA"), path = ServerEnv().at("TLS_CA_PATH");

    RunResult r = TestRun(db, dir, "ssl_ca=" + ca);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("database:         ssl_ca = " + ca + "\n"), std::string::npos) << r.err;

    r = TestRun(db, dir, "ssl_ca_path=" + path + " ssl_cipher=ECDHE-RSA-AES256-GCM-SHA384");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("database:    ssl_ca_path = " + path + "\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("database:         ssl_ca = "), std::string::npos) << "the path is no CA file";
    EXPECT_NE(r.err.find("database:     ssl_cipher = ECDHE-RSA-AES256-GCM-SHA384\n"), std::string::npos);

    r = TestRun(db, dir, "ssl_ca=" + ServerEnv().at("TLS_OTHER_CA"));
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("database mysql_error: "), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("database: schema version"), std::string::npos) << r.err;
}

TEST(Tls, PostgresqlSslModeReachesTheLibrary)
{
    if (ServerEnv().empty())
        GTEST_SKIP() << "no database servers: run through ctest, whose fixture starts them";
    TempDir dir;
    TestDatabase db(Backend::PostgreSQL, dir);
    RunResult r = TestRun(db, dir, "ssl_mode=verify-full", {"PGSSLROOTCERT=" + ServerEnv().at("TLS_CA")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("database:       ssl_mode = verify-full\n"), std::string::npos) << r.err;

    r = TestRun(db, dir, "ssl_mode=verify-ca", {"PGSSLROOTCERT=" + ServerEnv().at("TLS_OTHER_CA")});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("ERROR: database Connection to database '" + db.name() + "' failed\n"),
              std::string::npos)
        << r.err;
}

/* ---- event ids ------------------------------------------------------------- */

using CidTest = DatabaseTest;

/* A row of the table for the sensor and event id, with the columns that
 * may not be NULL. */
std::string RowOf(const std::string &table, int sid, int cid)
{
    std::string k = std::to_string(sid) + ", " + std::to_string(cid);
    if (table == "event")
        return "INSERT INTO event (sid, cid, signature, timestamp) VALUES (" + k + ", 1, '2013-01-02 03:04:05');";
    if (table == "iphdr")
        return "INSERT INTO iphdr (sid, cid, ip_src, ip_dst, ip_proto) VALUES (" + k + ", 1, 2, 6);";
    if (table == "tcphdr")
        return "INSERT INTO tcphdr (sid, cid, tcp_sport, tcp_dport, tcp_flags) VALUES (" + k + ", 1, 2, 2);";
    if (table == "udphdr")
        return "INSERT INTO udphdr (sid, cid, udp_sport, udp_dport) VALUES (" + k + ", 1, 2);";
    if (table == "icmphdr")
        return "INSERT INTO icmphdr (sid, cid, icmp_type, icmp_code) VALUES (" + k + ", 8, 0);";
    if (table == "opt")
        return "INSERT INTO opt (sid, cid, optid, opt_proto, opt_code) VALUES (" + k + ", 0, 6, 2);";
    return "INSERT INTO data (sid, cid, data_payload) VALUES (" + k + ", 'AB');";
}

TEST_P(CidTest, ContinuesAfterTheHighestOfTablesAndLastCid)
{
    ASSERT_EQ(Test().status, 0); /* creates sensor 1 */
    const char *tables[] = {"data", "event", "icmphdr", "iphdr", "opt", "tcphdr", "udphdr"};
    struct Case {
        std::string table; /* holds cid 500 of sensor 1 */
        int last_cid;
        int start;
    };
    std::vector<Case> cases;
    for (const char *t : tables)
        cases.push_back({t, 480, 501});
    cases.push_back({"udphdr", 700, 701});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.table + " " + std::to_string(c.last_cid));
        std::string sql = "UPDATE sensor SET last_cid = " + std::to_string(c.last_cid) + " WHERE sid = 1;";
        for (const char *t : tables) {
            sql += std::string("DELETE FROM ") + t + ";";
            sql += RowOf(t, 1, 300);
            sql += RowOf(t, 2, 900); /* another sensor's ids do not count */
        }
        sql += "DELETE FROM " + c.table + " WHERE sid = 1;" + RowOf(c.table, 1, 500);
        db().Query(sql);

        RunResult r = Test();
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find("database:     sensor cid = " + std::to_string(c.start) + "\n"), std::string::npos)
            << r.err;
        EXPECT_EQ(db().Value("SELECT last_cid FROM sensor WHERE sid = 1;"), std::to_string(c.start - 1));
    }
}

TEST_P(CidTest, LastCidAtStartAndAtCleanExit)
{
    ASSERT_EQ(Test().status, 0);
    db().Query(RowOf("event", 1, 500));
    auto p = Start();
    ASSERT_TRUE(p->WaitForErr("database:     sensor cid = 501\n", 30s)) << p->Err();
    EXPECT_EQ(db().Value("SELECT last_cid FROM sensor;"), "501");
    p->Signal(SIGTERM);
    ASSERT_TRUE(p->Wait(30s));
    EXPECT_EQ(p->status(), SIGTERM) << p->Err();
    EXPECT_EQ(db().Value("SELECT last_cid FROM sensor;"), "500");
    EXPECT_NE(p->Err().find("database: Closing connection to database \"" + db().name() + "\"\n"),
              std::string::npos);
    ExpectNoPassword(*p);
}

INSTANTIATE_TEST_SUITE_P(Backends, CidTest, ::testing::ValuesIn(kBackends), ParamName);

/* ---- the end of a batch run ------------------------------------------------ */

/* A batch run ends as a stop does: every output reports what is still open
 * (the pcap log its run of packets of another link type, alert_unixsock
 * the alerts its receiver never took, which are exactly those missing from
 * the receiver's queue), the database output writes the last event id into
 * last_cid, and the pid file goes; the status stays 0. */
TEST(BatchEnd, EveryOutputReportsAndTheDatabaseKeepsTheLastCid)
{
    if (ServerEnv().empty())
        GTEST_SKIP() << "no database servers: run through ctest, whose fixture starts them";
    TempDir dir;
    TestDatabase db(Backend::PostgreSQL, dir);
    const std::string sock = dir / "alerts.sock";
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, sock.c_str(), sock.size());
    int receiver = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(bind(receiver, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)), 0);

    const uint32_t events = 30;
    u2w::WriteSpool(dir / "spool.u2", numbered_events::Events(1, events));
    const std::string conf = dir / "corvane.conf";
    WriteFile(conf, "input unified2\nconfig classification: misc-activity,Misc activity,3\n"
                    "output log_tcpdump: cap.pcap 1G DLT_PPP\n"
                    "output alert_unixsock: " + sock + "\n"
                    "output " + db.OutputLine() + "\n");
    chmod(conf.c_str(), 0600);
    WriteFile(dir / "sid.map", "1000001 || test signature\n");
    RunResult r = RunCorvane({"-c", conf, "-l", dir.path(), "-S", dir / "sid.map", "--pid-path", dir.path(), "-o",
                              dir / "spool.u2"},
                             db.Options());
    EXPECT_EQ(r.status, 0) << r.err;

    unsigned queued = 0;
    char record[4096];
    while (recv(receiver, record, sizeof(record), MSG_DONTWAIT) > 0)
        queued++;
    close(receiver);
    ASSERT_GT(queued, 0u);
    ASSERT_LT(queued, events) << "the receiver's queue took every record";
    EXPECT_EQ(CountOf(r.err, "alert_unixsock: sending alerts to '" + sock + "' still fails at exit; " +
                                 std::to_string(events - queued) + " alerts were dropped\n"),
              1u)
        << r.err;
    EXPECT_EQ(CountOf(r.err, "log_tcpdump: writing packets of the dump linktype still fails at exit; " +
                                 std::to_string(events) + " packets were of another link type\n"),
              1u)
        << r.err;
    EXPECT_EQ(db.Value("SELECT COUNT(*) FROM event;"), std::to_string(events));
    EXPECT_EQ(db.Value("SELECT last_cid FROM sensor;"), db.Value("SELECT MAX(cid) FROM event;"));
    EXPECT_EQ(db.Value("SELECT last_cid FROM sensor;"), std::to_string(events));
    EXPECT_FALSE(FileExists(dir / "corvane_NULL.pid")) << r.err;
}

/* ---- reliability ----------------------------------------------------------- */

class ReliabilityTest : public DatabaseTest {
protected:
    void TearDown() override
    {
        if (stopped_)
            db().StartServer();
    }
    void Stop()
    {
        stopped_ = true;
        db().StopServer();
    }
    void Restart()
    {
        db().StartServer();
        stopped_ = false;
    }

    /* What the run says besides the lines of a lost connection when it
     * found its connection gone and opened a new one; MySQL in manual mode
     * and PostgreSQL say nothing more. */
    std::string ReconnectText()
    {
        if (backend() == Backend::MySQL)
            return GetParam().mysql_reconnect ? "Warning: {MYSQL} The database connection has reconnected it self "
                                                "to the database server, via a call to mysql_ping() new thread id is"
                                              : "";
        if (backend() == Backend::ODBC)
            return "Warning: {ODBC} The database connection to the data source [" + db().name() +
                   "] was lost and has been opened again \n";
        return "";
    }

    std::string CheckName()
    {
        return backend() == Backend::MySQL        ? "dbConnectionStatusMYSQL"
               : backend() == Backend::PostgreSQL ? "dbConnectionStatusPOSTGRESQL"
                                                  : "dbConnectionStatusODBC";
    }

    /* A running instance with sensor 1 at event id 501; last_cid is then
     * spoilt, so only a write at the clean exit puts 500 back. */
    std::unique_ptr<CorvaneProcess> Running(const std::string &extra)
    {
        EXPECT_EQ(Test().status, 0);
        db().Query(RowOf("event", 1, 500));
        auto p = Start(extra);
        EXPECT_TRUE(p->WaitForErr("database:     sensor cid = 501\n", 30s)) << p->Err();
        db().Query("UPDATE sensor SET last_cid = 777;");
        return p;
    }

    void ExpectCleanStop(CorvaneProcess &p)
    {
        p.Signal(SIGTERM);
        ASSERT_TRUE(p.Wait(60s));
        EXPECT_EQ(p.status(), SIGTERM) << p.Err();
        EXPECT_EQ(db().Value("SELECT last_cid FROM sensor;"), "500") << p.Err();
        std::string text = ReconnectText();
        if (!text.empty()) {
            EXPECT_NE(p.Err().find(text), std::string::npos) << p.Err();
        }
        /* every backend and mode: one line for the loss, one for the new
         * connection, whatever the number of attempts between */
        EXPECT_EQ(CountOf(p.Err(), db().ConnectionSubject() + " fails ("), 1u) << p.Err();
        EXPECT_EQ(CountOf(p.Err(), db().ConnectionSubject() + " works again; "), 1u) << p.Err();
        ExpectNoPassword(p);
    }

    bool stopped_ = false;
};

TEST_P(ReliabilityTest, ServerRestartedWhileRunning)
{
    auto p = Running("connection_limit=3 reconnect_sleep_time=1");
    Stop();
    Restart();
    ExpectCleanStop(*p);
}

TEST_P(ReliabilityTest, KilledSession)
{
    auto p = Running("connection_limit=3 reconnect_sleep_time=1");
    db().KillSessions();
    ExpectCleanStop(*p);
}

TEST_P(ReliabilityTest, SpentBudgetEndsTheProcess)
{
    auto p = Running("connection_limit=2 reconnect_sleep_time=1");
    Stop();
    p->Signal(SIGTERM);
    ASSERT_TRUE(p->Wait(60s));
    EXPECT_EQ(p->status(), 1) << p->Err();
    EXPECT_NE(p->Err().find("ERROR: database [" + CheckName() +
                            "()]: Call failed, the process will need to be restarted \nFatal Error, Quitting..\n"),
              std::string::npos)
        << p->Err();
    if (backend() == Backend::PostgreSQL) {
        EXPECT_NE(p->Err().find("[dbConnectionStatusPOSTGRESQL()], PQPing call retval[2] seem's to indicate "
                                "unreacheable server, assuming connection is dead \n"),
                  std::string::npos);
    }
    /* the run of attempts is reported before the process ends */
    EXPECT_EQ(CountOf(p->Err(), db().ConnectionSubject() + " fails ("), 1u) << p->Err();
    EXPECT_NE(p->Err().find(db().ConnectionSubject() +
                            " still fails at exit; 2 reconnection attempts were made\n"
                            "ERROR: database [" +
                            CheckName() + "()]: Call failed"),
              std::string::npos)
        << p->Err();
    ExpectNoPassword(*p);
    Restart();
    EXPECT_EQ(db().Value("SELECT last_cid FROM sensor;"), "777");
}

/* A budget spent by an event ends the process through the clean exit,
 * whose own checks must not try the connection again: one fatal message. */
TEST_P(ReliabilityTest, BudgetSpentByAnEventIsReportedOnce)
{
    auto p = Running("connection_limit=2 reconnect_sleep_time=1");
    Stop();
    u2w::Event e; /* event 1 of the map's signature */
    u2w::PacketInfo info;
    info.event_id = 1;
    fb::Ip4Spec ip = fb::Ip4("10.1.1.1", "10.2.2.2", 17);
    u2w::WriteSpool(dir_ / "spool/unified2.log.1000",
                    u2w::EventRecord(e) +
                        u2w::PacketRecord(info, fb::Eth(0x0800, fb::Ipv4(ip, fb::Udp(ip.src, ip.dst, 1, 2, "x")))));
    ASSERT_TRUE(p->Wait(60s)) << p->Err();
    EXPECT_EQ(p->status(), 1) << p->Err();
    EXPECT_EQ(CountOf(p->Err(), "Call failed, the process will need to be restarted"), 1u) << p->Err();
    ExpectNoPassword(*p);
}

/* USR1 and HUP during a reconnect pause only set their flags: the pause
 * goes on, and the instance reconnects once the server is back.  Each USR1
 * is sent while the process sleeps in a pause, and the next once it was
 * taken and the process sleeps again. */
TEST_P(ReliabilityTest, SignalsDuringAReconnectPause)
{
    auto p = Running("connection_limit=8 reconnect_sleep_time=2");
    Stop();
    p->Signal(SIGHUP); /* the clean exit before the re-initialisation finds the server gone */
    ASSERT_TRUE(p->WaitForErr("*** Caught Hup-Signal\n")) << p->Err();
    ASSERT_TRUE(WaitUntil([&] { return p->Asleep(); }, 30s)) << p->Err();
    for (int i = 0; i < 3; i++) {
        p->Signal(SIGUSR1);
        ASSERT_TRUE(WaitUntil([&] { return !p->SignalPending(SIGUSR1) && p->Asleep(); }, 30s)) << p->Err();
    }
    Restart();
    EXPECT_TRUE(WaitUntil([&] { return CountOf(p->Err(), "database:     sensor cid = ") >= 2; }, 60s)) << p->Err();
    ASSERT_TRUE(p->Running()) << p->Err();
    /* the first instance wrote 500, the second started at 501 */
    EXPECT_NE(p->Err().find("database:     sensor cid = 501\n", p->Err().find("sensor cid = 501") + 1),
              std::string::npos)
        << p->Err();
    ExpectCleanStop(*p);
}

INSTANTIATE_TEST_SUITE_P(Backends, ReliabilityTest, ::testing::ValuesIn(kReliability), ParamName);

/* ---- syslog ---------------------------------------------------------------- */

/* Runs corvane with messages to syslog in a child with a private /dev whose
 * log socket the child reads; the datagrams, one per line. */
std::string SyslogOfRun(const std::vector<std::string> &args, const RunOptions &opts, std::string *why)
{
    TempDir tmp;
    std::string result = tmp / "syslog", realdev = tmp / "dev";
    pid_t pid = fork();
    if (pid == 0) {
        auto fail = [&](const char *what) {
            WriteFile(result + ".why", std::string(what) + ": " + strerror(errno));
            _exit(2);
        };
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            fail("no private mount namespace");
        if (mkdir(realdev.c_str(), 0700) != 0 || mount("/dev", realdev.c_str(), nullptr, MS_BIND | MS_REC, nullptr) ||
            mount("corvane-test", "/dev", "tmpfs", 0, "mode=755") != 0)
            fail("cannot mount a private /dev");
        for (const char *node : {"null", "zero", "random", "urandom", "tty"}) {
            std::string target = std::string("/dev/") + node;
            close(open(target.c_str(), O_WRONLY | O_CREAT, 0666));
            mount((realdev + "/" + node).c_str(), target.c_str(), nullptr, MS_BIND, nullptr);
        }
        int sock = socket(AF_UNIX, SOCK_DGRAM, 0);
        struct sockaddr_un addr;
        memset(&addr, 0, sizeof(addr));
        addr.sun_family = AF_UNIX;
        strcpy(addr.sun_path, "/dev/log");
        if (sock < 0 || bind(sock, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) != 0)
            fail("cannot bind /dev/log");
        /* Read while corvane runs: a full socket queue would block it. */
        std::string received;
        std::atomic<bool> done{false};
        std::thread reader([&] {
            char buf[65536];
            struct pollfd pfd = {sock, POLLIN, 0};
            for (;;) {
                int ready = poll(&pfd, 1, 100);
                if (ready <= 0) {
                    if (done)
                        break;
                    continue;
                }
                ssize_t n = recv(sock, buf, sizeof(buf), 0);
                if (n > 0)
                    received += std::string(buf, (size_t)n) + "\n";
            }
        });
        RunResult r = RunCorvane(args, opts);
        done = true;
        reader.join();
        std::string lines = "status " + std::to_string(r.status) + "\n" + r.out + r.err + received;
        WriteFile(result, lines);
        _exit(0);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    *why = ReadFile(result + ".why");
    return ReadFile(result);
}

using SyslogTest = DatabaseTest;

TEST_P(SyslogTest, MessagesWithoutThePassword)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for a private /dev";
    std::vector<std::string> args = Conf(Line());
    args.push_back("-T");
    args.push_back("-M");
    std::string why;
    std::string log = SyslogOfRun(args, Options(), &why);
    if (!why.empty())
        GTEST_SKIP() << why;
    EXPECT_NE(log.find("status 0\n"), std::string::npos) << log;
    EXPECT_NE(log.find("database: schema version = 107"), std::string::npos) << log;
    EXPECT_NE(log.find("database:           user = "), std::string::npos) << log;
    EXPECT_TRUE(NoPassword(db().password(), log, ""));
}

INSTANTIATE_TEST_SUITE_P(Backends, SyslogTest, ::testing::ValuesIn(kBackends), ParamName);

} // namespace
