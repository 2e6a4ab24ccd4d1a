/* The database output's configuration errors, per backend, end to end:
 * every error ends the run with status 1 and exactly its text on standard
 * error (quiet mode keeps the information messages out).  None of these
 * runs reaches a database server; the password of the lines never shows,
 * also with every trace category on. */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "fixtures/harness.h"

using namespace corvane_test;

namespace {

// A distinctive text, so a search for it in the output of a run cannot match by chance.
const std::string kPassword = "Cfg-5ecret-9d1e";
// The closing lines most cases expect after their own message. Cases whose message runs straight
// into "Fatal Error" without a line break spell the ending out instead.
const std::string kFatal = "ERROR: Fatal Error, Quitting..\n";

struct Case {
    std::string args;  /* the text after "output database:" */
    std::string err;   /* the whole standard error */
    bool usage;        /* the usage text goes to standard output */
};

class DatabaseConfigTest : public ::testing::Test {
protected:
    // The line is glued directly to "output database", so callers bring their own ": " and an
    // empty string gives the directive with no arguments at all. The file mode matters only to the
    // test of the readable-file warning.
    RunResult Run(const std::string &line, bool quiet = true, mode_t mode = 0600)
    {
        std::string conf = dir_ / "corvane.conf";
        WriteFile(conf, "input unified2\noutput database" + line + "\n");
        // The mode a new file gets depends on the umask, so it is set explicitly after writing.
        chmod(conf.c_str(), mode);
        // Both ODBC variables name this empty file, so data sources configured on the test machine
        // cannot turn up and "dsn" stays unknown.
        WriteFile(dir_ / "odbc.ini", "");
        RunOptions o = InDir(dir_.path());
        o.env = {"CORVANE_DEBUG=0xffffffff", "ODBCINI=" + (dir_ / "odbc.ini"), "ODBCINSTINI=" + (dir_ / "odbc.ini")};
        std::vector<std::string> args = {"-T", "-c", conf, "-l", dir_.path()};
        if (quiet)
            args.insert(args.begin(), "-q");
        RunResult r = RunCorvane(args, o);
        // Checked here so that every run in these tests covers the password, whatever else it is
        // about. EXPECT rather than ASSERT lets the result still reach the caller.
        EXPECT_EQ(r.out.find(kPassword), std::string::npos) << r.out;
        EXPECT_EQ(r.err.find(kPassword), std::string::npos) << r.err;
        return r;
    }

    /* Standard error without the debug traces, which go to standard output. */
    void Check(const std::vector<Case> &cases)
    {
        for (const Case &c : cases) {
            SCOPED_TRACE(c.args);
            RunResult r = Run(c.args);
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, c.err);
            // Presence is compared with the flag, so a usage text that appears unexpectedly fails
            // just as a missing one does.
            EXPECT_EQ(r.out.find("\nUSAGE: database plugin\n\n output database: [log | alert], [type of "
                                 "database], [parameter list]\n\n") != std::string::npos,
                      c.usage)
                << r.out;
        }
    }

    TempDir dir_;
};

TEST_F(DatabaseConfigTest, FacilityAndType)
{
    // The lines get one step further each time: no arguments, empty ones, a wrong facility, no
    // type, an unknown type. Only the last prints no usage text.
    Check({
        {"", "ERROR database: you must supply arguments for database plugin\n" + kFatal, true},
        {": ,", "ERROR database: Invalid format for first argment\n" + kFatal, true},
        {": syslog, mysql, dbname=x host=h",
         "ERROR database: The first argument needs to be the logging facility\n" + kFatal, true},
        {": log",
         "ERROR database: you must enter the database type in configuration file as the second argument\n" + kFatal,
         true},
        {": log, sybase, dbname=x host=h",
         "ERROR: database 'sybase' is an unknown database type.  The supported\n"
         "          databases include: MySQL (mysql), PostgreSQL (postgresql),\n"
         "          ODBC (odbc), Oracle (oracle), and Microsoft SQL Server (mssql)\n"
         "Fatal Error, Quitting..\n",
         false},
    });
    for (const std::string type : {"oracle", "mssql"}) {
        RunResult r = Run(": alert, " + type + ", dbname=x host=h");
        EXPECT_EQ(r.status, 1);
        // rfind with position 0 is a prefix test: only the start of the long message is compared
        // literally. The count of the quoted type below then covers the remainder.
        EXPECT_EQ(r.err.rfind("ERROR database: '" + type + "' support is not compiled into this build of tavik\n\n"
                              "ERROR: If you want support for the '" + type + "' database type",
                              0),
                  0u)
            << r.err;
        EXPECT_EQ(CountOf(r.err, "'" + type + "'"), 4u) << r.err;
    }
}

class DatabaseBackendConfigTest : public DatabaseConfigTest, public ::testing::WithParamInterface<std::string> {
protected:
    /* The pairs that make a line of the backend complete. */
    std::string Base()
    {
        // An ODBC line needs only the data source name. The other backends get port 1 on the
        // loopback address, where no server is expected, so a line that passes the checks still
        // fails to connect.
        return GetParam() == "odbc" ? "dbname=dsn password=" + kPassword
                                    : "dbname=x host=127.0.0.1 port=1 user=u password=" + kPassword;
    }
    std::string Line(const std::string &pairs) { return ": log, " + GetParam() + ", " + pairs; }
};

TEST_P(DatabaseBackendConfigTest, BadValuesEndTheRun)
{
    // Each bad pair follows a complete set of pairs, so a missing required key cannot be the
    // reason for the error. In the last two lines the key stands without "=value".
    Check({
        {Line(Base() + " encoding=utf8"), "ERROR: database unknown  (utf8)Fatal Error, Quitting..\n", false},
        {Line(Base() + " detail=medium"), "ERROR: database unknown detail level (medium)Fatal Error, Quitting..\n",
         false},
        {Line(Base() + " ignore_bpf=maybe"),
         "ERROR: database unknown ignore_bpf argument (maybe)Fatal Error, Quitting..\n", false},
        {Line(Base() + " ssl_mode=verify"), "ERROR database: unknown ssl_mode argument (verify)\n" + kFatal, false},
        {Line(Base() + " detail"), "ERROR: database missing value for (detail)Fatal Error, Quitting..\n", false},
        {Line(Base() + " connection_limit"),
         "ERROR: database missing value for (connection_limit)Fatal Error, Quitting..\n", false},
    });
}

TEST_P(DatabaseBackendConfigTest, RequiredKeys)
{
    // ODBC has its own required key and ignores host and port, so it is checked apart and returns
    // before the name and host cases.
    if (GetParam() == "odbc") {
        Check({{Line("user=u password=" + kPassword),
                "database: no DSN was specified, unable to try to initialize ODBC connection. (use [dbname] "
                "parameter, in configuration file to set DSN)\n" +
                    kFatal,
                false}});
        /* Host and port come from the data source, the user goes to the
         * driver; the unknown data source then ends the start-up. */
        RunResult r = Run(Line("dbname=dsn host=h port=5 user=u password=" + kPassword));
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("database: [host] [h] will not be used, we will use infromation from the DSN [dsn], "
                             "make sure your setup is ok. \n"),
                  std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find("database: [port] [5] will not be used"), std::string::npos) << r.err;
        // The user is passed on, so unlike host and port it must not be listed among the ignored
        // keys.
        EXPECT_EQ(r.err.find("[user]"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("ERROR: database ODBC unable to connect.\n"), std::string::npos) << r.err;
        return;
    }
    const std::string name = "ERROR database: must enter database name in configuration file\n\n" + kFatal;
    const std::string host = "ERROR database: must enter host in configuration file\n\n" + kFatal;
    Check({
        {Line("host=127.0.0.1 password=" + kPassword), name, true},
        {Line("dbname=x password=" + kPassword), host, true},
        /* two blanks: " host" is no key */
        {Line("dbname=x  host=127.0.0.1 password=" + kPassword), host, true},
    });
}

TEST_P(DatabaseBackendConfigTest, DefaultsAndUnreachableServer)
{
    // Limit 0 is replaced by the default of 10 and says so once; 300 is kept without a note. The
    // sleep time is set in neither line, so its default is reported in both runs. Quiet mode is
    // off because these are information messages.
    for (const std::string limit : {"0", "300"}) {
        RunResult r = Run(Line(Base() + " connection_limit=" + limit), false);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(CountOf(r.err, "INFO database: Defaulting Reconnect/Transaction Error limit to 10 \n"),
                  limit == "0" ? 1u : 0u)
            << r.err;
        EXPECT_EQ(CountOf(r.err, "INFO database: Defaulting Reconnect sleep time to 5 second \n"), 1u) << r.err;
        /* no connection was made, and the closing line is logged all the same */
        const std::string name = GetParam() == "odbc" ? "dsn" : "x";
        EXPECT_NE(r.err.find("database: Closing connection to database \"" + name + "\"\n"), std::string::npos)
            << r.err;
        if (GetParam() == "odbc") {
            EXPECT_NE(r.err.find("database: will use DSN [dsn] for ODBC Connection setup \n"), std::string::npos)
                << r.err;
        }
    }
    // Only the absence of the parse error is checked, since these runs fail later anyway for want
    // of a server.
    for (const std::string mode : {"disable", "allow", "prefer", "require", "verify-ca", "verify-full"}) {
        RunResult r = Run(Line(Base() + " ssl_mode=" + mode));
        EXPECT_EQ(r.err.find("unknown ssl_mode"), std::string::npos) << mode << "\n" << r.err;
    }
    RunResult r = Run(Line(Base()));
    EXPECT_EQ(r.status, 1);
    // For MySQL only the prefix is matched, leaving the text that follows it open.
    const std::string failed = GetParam() == "mysql"        ? "database mysql_error: "
                               : GetParam() == "postgresql" ? "ERROR: database Connection to database 'x' failed\n"
                                                            : "ERROR: database ODBC unable to connect.\n";
    EXPECT_NE(r.err.find(failed), std::string::npos) << r.err;
}

TEST_P(DatabaseBackendConfigTest, PasswordInAReadableFileIsWarnedAbout)
{
    const std::string warning = "WARNING database: the configuration file " + (dir_ / "corvane.conf") +
                                " holds a database password and can be read by group or others; make it "
                                "readable by its owner only\n";
    // Read permission for the group alone (0640) is enough for the warning, and it must appear
    // exactly once; 0600 gives none.
    for (mode_t mode : {0644, 0640, 0600}) {
        RunResult r = Run(Line(Base()), true, mode);
        EXPECT_EQ(CountOf(r.err, warning), mode == 0600 ? 0u : 1u) << std::oct << mode << "\n" << r.err;
    }
    // The same readable mode without a password in the line, which shows that the password and not
    // the mode alone triggers the warning.
    RunResult r = Run(Line("dbname=x host=127.0.0.1 port=1"), true, 0644);
    EXPECT_EQ(r.err.find("WARNING database"), std::string::npos) << "no password, no warning";
}

// Every TEST_P above runs once for each of these names, which also go into the configuration line
// as the database type.
INSTANTIATE_TEST_SUITE_P(Backends, DatabaseBackendConfigTest, ::testing::Values("mysql", "postgresql", "odbc"));

} // namespace
