/* The database servers of a test run (started by tests/db/servers.sh as a
 * ctest fixture) and one database of a test on them, reached through the
 * servers' own command-line clients as their administrator. */
#ifndef CORVANE_TEST_DB_SERVERS_H
#define CORVANE_TEST_DB_SERVERS_H

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures/harness.h"

namespace corvane_test {

enum class Backend { MySQL, PostgreSQL, ODBC };

/* "mysql", "postgresql" or "odbc", as the output line names the type. */
const char *BackendName(Backend b);

/* The KEY=VALUE lines the fixture wrote; empty when it did not run. */
const std::map<std::string, std::string> &ServerEnv();

/* A database of its own for one test, created on the server of the backend
 * (ODBC reaches the PostgreSQL server through a data source of the test's
 * own odbc.ini) and dropped when the object dies. */
class TestDatabase {
public:
    /* schema: load the creation script of the backend's server. */
    TestDatabase(Backend backend, const TempDir &dir, bool schema = true);
    ~TestDatabase();
    TestDatabase(const TestDatabase &) = delete;
    TestDatabase &operator=(const TestDatabase &) = delete;

    Backend backend() const { return backend_; }
    const std::string &name() const { return name_; }
    /* The database password of the output line. */
    const std::string &password() const;
    /* The text of an output line for this database, with extra pairs. */
    std::string OutputLine(const std::string &extra = "", const std::string &facility = "log") const;
    /* How corvane names its connection to this database in the lines of
     * a lost connection: "<this> fails (...)", "<this> works again; ...". */
    std::string ConnectionSubject() const;
    /* Run options for corvane in dir, with the ODBC files of the test. */
    RunOptions Options() const;

    /* Runs SQL as administrator; the rows, columns apart by tabs, NULL as
     * "NULL", each row ended by a newline. */
    std::string Query(const std::string &sql) const;
    /* A query that gives one value, without its newline. */
    std::string Value(const std::string &sql) const;

    /* Ends every session of corvane's user on this database, waiting until
     * the server has ended them. */
    void KillSessions() const;
    /* Stops or starts the server behind this database again. */
    void StopServer() const;
    void StartServer() const;

private:
    Backend backend_;
    const TempDir &dir_;
    std::string name_;
};

/* Output and error texts with no trace of a password. */
::testing::AssertionResult NoPassword(const std::string &password, const std::string &out, const std::string &err);

} // namespace corvane_test

#endif
