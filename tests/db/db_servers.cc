/*
 * Creates a uniquely named database per object by piping SQL into the mariadb and psql clients,
 * and composes the configuration line, log subject and run options that point a program at it.
 * Server settings come from a KEY=VALUE file read once into a map; looking up an absent key
 * throws. SQL goes through one shell helper that throws on a non-zero exit status, so a failed
 * statement surfaces as an exception. ODBC shares the PostgreSQL server and client, and differs in
 * its odbc.ini, output line and connection subject. Stopping a server affects all databases on it,
 * not just the one of the object.
 */
#include "db/db_servers.h"

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace corvane_test {

const char *BackendName(Backend b)
{
    switch (b) {
    case Backend::MySQL:
        return "mysql";
    case Backend::PostgreSQL:
        return "postgresql";
    default:
        return "odbc";
    }
}

const std::map<std::string, std::string> &ServerEnv()
{
    // Filled at the first call and kept for the process, so later changes to the file go unseen. A
    // file that cannot be opened gives an empty map, which tests use to skip themselves.
    static std::map<std::string, std::string> env = [] {
        std::map<std::string, std::string> m;
        std::ifstream f(CORVANE_DB_ENV);
        for (std::string line; std::getline(f, line);) {
            // Splits at the first '=' so that values may hold more of them: "A=b=c" gives key "A"
            // and value "b=c". A repeated key keeps its last value.
            size_t eq = line.find('=');
            if (eq != std::string::npos)
                m[line.substr(0, eq)] = line.substr(eq + 1);
        }
        return m;
    }();
    return env;
}

static std::string Env(const std::string &key)
{
    auto it = ServerEnv().find(key);
    if (it == ServerEnv().end())
        throw std::runtime_error("no " + key + " in " CORVANE_DB_ENV " (did the db_servers_start fixture run?)");
    return it->second;
}

/* Runs a shell command with sql on its standard input; its output. */
static std::string Shell(const std::string &cmd, const std::string &sql)
{
    // mkstemp writes the final name over the X's, so this must be a writable array.
    char in[] = "/tmp/corvane-sql-XXXXXX";
    int fd = mkstemp(in);
    if (fd < 0)
        throw std::runtime_error("mkstemp failed");
    close(fd);
    std::string out = std::string(in) + ".out";
    WriteFile(in, sql);
    // Error output joins the result, so the exception below can quote it; a client that succeeds
    // with a warning returns that warning too.
    int rc = system((cmd + " <" + in + " >" + out + " 2>&1").c_str());
    std::string text = ReadFile(out);
    // Both files go before the status is checked, so a failed command leaves none behind.
    unlink(in);
    unlink(out.c_str());
    if (rc != 0)
        throw std::runtime_error("`" + cmd + "` failed: " + text + "\nSQL: " + sql);
    return text;
}

static std::string MysqlCli(const std::string &db)
{
    // An empty db selects no database, as CREATE and DROP need. The options give bare rows: no
    // header line, no escaping.
    return "mariadb --no-defaults --batch --raw --skip-column-names -S '" + Env("MYSQL_SOCKET") + "' -uroot " + db;
}

static std::string PgCli(const std::string &db)
{
    // Without ON_ERROR_STOP psql would go on after a failed statement and exit with 0, hiding the
    // failure from Shell(). The null text matches what the mariadb client prints.
    return "psql -X -q -At -v ON_ERROR_STOP=1 -P null=NULL -F '\t' -h '" + Env("PG_SOCKET_DIR") + "' -p " +
           Env("PG_PORT") + " -U postgres -d " + db;
}

static int counter = 0;

// Keeps a reference to dir, which must outlive the object. The process id and counter give names
// such as "cvt_1234_1", distinct between parallel test processes.
TestDatabase::TestDatabase(Backend backend, const TempDir &dir, bool schema)
    : backend_(backend), dir_(dir), name_("cvt_" + std::to_string(getpid()) + "_" + std::to_string(++counter))
{
    if (backend_ == Backend::MySQL) {
        Shell(MysqlCli(""), "CREATE DATABASE " + name_ + ";");
        if (schema)
            Shell(MysqlCli(name_), ReadFile(CORVANE_SOURCE_DIR "/schemas/create_mysql.sql"));
        return;
    }
    Shell(PgCli("postgres"), "CREATE DATABASE " + name_ + " OWNER " + Env("PG_USER") + ";");
    // The administrator creates the tables, so owning the database gives PG_USER no rights on
    // them. The grants cover tables that exist when they run and so must follow the schema.
    if (schema)
        Shell(PgCli(name_), ReadFile(CORVANE_SOURCE_DIR "/schemas/create_postgresql.sql") +
                                "\nGRANT ALL ON ALL TABLES IN SCHEMA public TO " + Env("PG_USER") +
                                ";\nGRANT ALL ON ALL SEQUENCES IN SCHEMA public TO " + Env("PG_USER") + ";\n");
    if (backend_ == Backend::ODBC)
        WriteFile(dir_ / "odbc.ini", "[ODBC Data Sources]\n" + name_ + " = PostgreSQL ANSI\n\n[" + name_ +
                                         "]\nDriver = " + Env("ODBC_DRIVER") +
                                         "\nServername = 127.0.0.1\nPort = " + Env("PG_PORT") +
                                         "\nDatabase = " + name_ + "\n");
}

TestDatabase::~TestDatabase()
{
    // An exception leaving a destructor ends the process, so it becomes a test failure here. FORCE
    // ends sessions that would otherwise block the drop.
    try {
        if (backend_ == Backend::MySQL)
            Shell(MysqlCli(""), "DROP DATABASE IF EXISTS " + name_ + ";");
        else
            Shell(PgCli("postgres"), "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE);");
    } catch (const std::exception &e) {
        ADD_FAILURE() << e.what();
    }
}

const std::string &TestDatabase::password() const
{
    // Both keys are looked up at the first call, whichever backend asks.
    static const std::string my = Env("MYSQL_PASSWORD"), pg = Env("PG_PASSWORD");
    return backend_ == Backend::MySQL ? my : pg;
}

std::string TestDatabase::OutputLine(const std::string &extra, const std::string &facility) const
{
    std::string line = "database: " + facility + ", " + BackendName(backend_) + ", ";
    if (backend_ == Backend::MySQL)
        line += "user=" + Env("MYSQL_USER") + " password=" + password() + " dbname=" + name_ +
                " host=127.0.0.1 port=" + Env("MYSQL_PORT");
    else if (backend_ == Backend::PostgreSQL)
        line += "user=" + Env("PG_USER") + " password=" + password() + " dbname=" + name_ +
                " host=127.0.0.1 port=" + Env("PG_PORT");
    else
        line += "user=" + Env("PG_USER") + " password=" + password() + " dbname=" + name_;
    return extra.empty() ? line : line + " " + extra;
}

std::string TestDatabase::ConnectionSubject() const
{
    if (backend_ == Backend::ODBC)
        return "database: the connection to data source \"" + name_ + "\"";
    return "database: the connection to database \"" + name_ +
           "\" on 127.0.0.1:" + Env(backend_ == Backend::MySQL ? "MYSQL_PORT" : "PG_PORT");
}

RunOptions TestDatabase::Options() const
{
    RunOptions o = InDir(dir_.path());
    o.env = {"ODBCINI=" + (dir_ / "odbc.ini"), "ODBCINSTINI=" + Env("ODBCINSTINI"), "TZ=UTC"};
    o.timeout = std::chrono::milliseconds(60000);
    return o;
}

std::string TestDatabase::Query(const std::string &sql) const
{
    return Shell(backend_ == Backend::MySQL ? MysqlCli(name_) : PgCli(name_), sql);
}

std::string TestDatabase::Value(const std::string &sql) const
{
    std::string v = Query(sql);
    while (!v.empty() && v.back() == '\n')
        v.pop_back();
    return v;
}

void TestDatabase::KillSessions() const
{
    // With its timeout of 10000 ms, pg_terminate_backend itself waits for each session to end, so
    // PostgreSQL needs no polling.
    if (backend_ != Backend::MySQL) {
        Query("SELECT pg_terminate_backend(pid, 10000) FROM pg_stat_activity WHERE datname = '" + name_ +
              "' AND usename = '" + Env("PG_USER") + "';");
        return;
    }
    std::istringstream ids(Query("SELECT id FROM information_schema.processlist WHERE db = '" + name_ +
                                 "' AND user = '" + Env("MYSQL_USER") + "';"));
    for (std::string id; std::getline(ids, id);)
        if (!id.empty())
            Query("KILL " + id + ";");
    // KILL only requests the end of a session, hence the polling until none is listed.
    WaitUntil(
        [&] {
            return Value("SELECT COUNT(*) FROM information_schema.processlist WHERE db = '" + name_ +
                         "' AND user = '" + Env("MYSQL_USER") + "';") == "0";
        },
        std::chrono::milliseconds(10000));
}

static void Script(const char *command)
{
    std::string cmd = std::string(CORVANE_DB_SCRIPT) + " " + command + " " CORVANE_DB_ENV;
    if (system(cmd.c_str()) != 0)
        throw std::runtime_error(cmd + " failed");
}

void TestDatabase::StopServer() const
{
    Script(backend_ == Backend::MySQL ? "stop-mysql" : "stop-pgsql");
}

void TestDatabase::StartServer() const
{
    Script(backend_ == Backend::MySQL ? "start-mysql" : "start-pgsql");
}

::testing::AssertionResult NoPassword(const std::string &password, const std::string &out, const std::string &err)
{
    /* The random part alone, so that a password shown cut or masked only at
     * its start is found too. */
    std::string secret = password.substr(password.find('-') + 1);
    // For a password without '-', npos + 1 wraps to 0 and the whole text is searched for.
    for (const std::string *text : {&out, &err})
        if (text->find(secret) != std::string::npos)
            return ::testing::AssertionFailure() << "the password appears in:\n" << *text;
    return ::testing::AssertionSuccess();
}

} // namespace corvane_test
