/* Throughput and peak memory of `output database` on MariaDB and PostgreSQL
 * servers of its own (tests/db/servers.sh, in a temporary directory on
 * 127.0.0.1), beside the server's own command-line client sending the same
 * statements in one session, and the start-up with a large signature and
 * reference map.
 *
 *   db_bench [EVENTS (100000)] [WORK_DIR (/tmp)] [SIGNATURES (50000)] [mysql|postgresql|""]
 *            [LIMIT (300)]
 *
 * Per server:
 *  - a capture run: corvane writes the spool (EVENTS TCP events, each with
 *    its packet, one transaction per event) with the server's statement log
 *    on; the transactions it logged, with their bound values put in, become
 *    the client's script;
 *  - a measured run into a fresh database, and one over a quarter of the
 *    spool (peak memory, flat when near 1);
 *  - a run over an empty spool: start-up, the fixed pause of the cache
 *    synchronisation and exit, taken off the runs' times for the rate;
 *  - the client (`mariadb`, `psql`) running the script into a fresh database
 *    in one session; both databases must then hold the same rows;
 *  - start-up with a map of SIGNATURES signatures with two references each,
 *    on an empty database and again on the database that then holds them,
 *    with the transactions and writes the server counted meanwhile; a
 *    start-up that takes more than LIMIT seconds is stopped and reported;
 *  - the client sending the rows that start-up wrote into an empty
 *    database three times: one INSERT a row; grouped as corvane sends them
 *    (one INSERT a row, the signature-reference links many rows to an
 *    INSERT); and every table many rows to an INSERT; each beside corvane's
 *    start-up into the empty database (less its fixed pause); every
 *    database must then hold the same rows.
 *
 * Must run as root (PostgreSQL runs as "postgres").  The servers are stopped
 * and the work directory removed at the end, also after SIGINT or SIGTERM;
 * with DB_BENCH_KEEP set the spools, scripts and logs stay.  DB_BENCH_WRAP
 * is a command put before every corvane run, for profiling runs (e.g.
 * "strace -f -c -o /tmp/trace" or "valgrind --tool=callgrind"). */
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tcp_spool.h"

namespace {

using bench::kClasses;
using bench::kFirstSid;
using bench::kSids;
const char *kClassNames[kClasses] = {"not-suspicious", "unknown", "bad-unknown", "attempted-recon",
                                     "successful-recon-limited"};

std::string g_work;
std::string g_servers; // directory of servers.env
bool g_started = false;

struct Run {
    double seconds = 0;
    long max_rss_kb = 0;
    int status = -1;
};

/* Runs argv with extra environment, its output to log (appended); killed
 * after limit seconds when limit > 0 (status -2). */
Run Measure(const std::vector<std::string> &argv, const std::vector<std::string> &env = {},
            const std::string &in = "/dev/null", const std::string &log = "/dev/null", int limit = 0)
{
    std::vector<char *> args;
    for (const auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);

    auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        int i = open(in.c_str(), O_RDONLY);
        int o = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        dup2(i, 0);
        dup2(o, 1);
        dup2(o, 2);
        for (const auto &e : env)
            putenv(const_cast<char *>(e.c_str()));
        execvp(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    struct rusage ru = {};
    bool killed = false;
    while (wait4(pid, &status, limit > 0 ? WNOHANG : 0, &ru) == 0) {
        if (std::chrono::steady_clock::now() - start > std::chrono::seconds(limit)) {
            kill(pid, SIGKILL);
            killed = true;
            limit = 0;
            continue;
        }
        usleep(100000);
    }
    Run r;
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    r.max_rss_kb = ru.ru_maxrss;
    r.status = killed ? -2 : WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

std::string ReadAll(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

void WriteFile(const std::string &path, const std::string &text)
{
    std::ofstream(path, std::ios::binary) << text;
}

void RemoveTree(const std::string &dir)
{
    std::string cmd = "rm -rf '" + dir + "'";
    if (system(cmd.c_str()) != 0)
        fprintf(stderr, "db_bench: could not remove %s\n", dir.c_str());
}

void StopServers()
{
    if (g_started) {
        g_started = false;
        std::string cmd = std::string(CORVANE_SOURCE_DIR "/tests/db/servers.sh stop '") + g_servers + "'";
        if (system(cmd.c_str()) != 0)
            fprintf(stderr, "db_bench: stopping the servers failed\n");
    }
    if (!g_work.empty() && getenv("DB_BENCH_KEEP") == nullptr)
        RemoveTree(g_work);
    else if (!g_work.empty())
        printf("kept: %s\n", g_work.c_str());
    g_work.clear();
}

void OnSignal(int)
{
    StopServers();
    _exit(1);
}

std::map<std::string, std::string> g_env;

const std::string &Env(const std::string &key)
{
    auto it = g_env.find(key);
    if (it == g_env.end()) {
        fprintf(stderr, "db_bench: no %s in servers.env\n", key.c_str());
        exit(1);
    }
    return it->second;
}

/* ---- servers and databases --------------------------------------------- */

enum Server { kMysql, kPgsql };

const char *Name(Server s)
{
    return s == kMysql ? "mysql" : "postgresql";
}

/* The administrator's client on the server's socket, reading SQL from its
 * standard input. */
std::string AdminClient(Server s, const std::string &db)
{
    if (s == kMysql)
        return "mariadb --no-defaults --batch --raw --skip-column-names -S '" + Env("MYSQL_SOCKET") + "' -uroot " + db;
    return "psql -X -q -At -v ON_ERROR_STOP=1 -h '" + Env("PG_SOCKET_DIR") + "' -p " + Env("PG_PORT") +
           " -U postgres -d " + db;
}

std::string Sql(Server s, const std::string &db, const std::string &sql)
{
    std::string in = g_work + "/admin.sql", out = g_work + "/admin.out";
    WriteFile(in, sql);
    int rc = system((AdminClient(s, db) + " <'" + in + "' >'" + out + "' 2>&1").c_str());
    std::string text = ReadAll(out);
    if (rc != 0) {
        fprintf(stderr, "db_bench: SQL failed on %s: %s\n%s\n", Name(s), sql.substr(0, 300).c_str(), text.c_str());
        exit(1);
    }
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

long Number(Server s, const std::string &db, const std::string &sql)
{
    return strtol(Sql(s, db, sql).c_str(), nullptr, 10);
}

void CreateDatabase(Server s, const std::string &db)
{
    if (s == kMysql) {
        Sql(s, "", "DROP DATABASE IF EXISTS " + db + "; CREATE DATABASE " + db + ";");
        Sql(s, db, ReadAll(CORVANE_SOURCE_DIR "/schemas/create_mysql.sql"));
        return;
    }
    Sql(s, "postgres", "DROP DATABASE IF EXISTS " + db + " WITH (FORCE);");
    Sql(s, "postgres", "CREATE DATABASE " + db + " OWNER " + Env("PG_USER") + ";");
    Sql(s, db, ReadAll(CORVANE_SOURCE_DIR "/schemas/create_postgresql.sql") +
                   "\nGRANT ALL ON ALL TABLES IN SCHEMA public TO " + Env("PG_USER") +
                   ";\nGRANT ALL ON ALL SEQUENCES IN SCHEMA public TO " + Env("PG_USER") + ";\n");
}

void DropDatabase(Server s, const std::string &db)
{
    Sql(s, s == kMysql ? "" : "postgres",
        "DROP DATABASE IF EXISTS " + db + (s == kMysql ? ";" : " WITH (FORCE);"));
}

/* The rows of the event tables, one "table=count" each. */
std::string RowCounts(Server s, const std::string &db)
{
    std::string out;
    for (const char *t : {"event", "iphdr", "tcphdr", "opt", "data"})
        out += std::string(out.empty() ? "" : " ") + t + "=" +
               std::to_string(Number(s, db, std::string("SELECT COUNT(*) FROM ") + t + ";"));
    return out;
}

/* A fingerprint of the event tables' contents, to show that the client's
 * script wrote what corvane wrote. */
std::string Contents(Server s, const std::string &db)
{
    if (s == kMysql)
        return Sql(s, db,
                   "SELECT SUM(CRC32(CONCAT_WS(',',sid,cid,signature,timestamp))) FROM event;"
                   "SELECT SUM(CRC32(CONCAT_WS(',',sid,cid,ip_src,ip_dst,ip_len,ip_id,ip_csum))) FROM iphdr;"
                   "SELECT SUM(CRC32(CONCAT_WS(',',sid,cid,tcp_sport,tcp_seq,tcp_csum))) FROM tcphdr;"
                   "SELECT SUM(CRC32(CONCAT_WS(',',sid,cid,data_payload))) FROM data;");
    return Sql(s, db,
               "SELECT SUM(hashtext(concat_ws(',',sid,cid,signature,timestamp))::bigint) FROM event;"
               "SELECT SUM(hashtext(concat_ws(',',sid,cid,ip_src,ip_dst,ip_len,ip_id,ip_csum))::bigint) FROM iphdr;"
               "SELECT SUM(hashtext(concat_ws(',',sid,cid,tcp_sport,tcp_seq,tcp_csum))::bigint) FROM tcphdr;"
               "SELECT SUM(hashtext(concat_ws(',',sid,cid,data_payload))::bigint) FROM data;");
}

/* Commits and writes so far: on MariaDB the whole server's INSERT, UPDATE
 * and DELETE statements (nothing else writes meanwhile), on PostgreSQL the
 * rows the database's statements wrote. */
struct Counters {
    long commits = 0, rows = 0;
};

Counters ServerCounters(Server s, const std::string &db)
{
    Counters c;
    if (s == kMysql) {
        (void)db;
        std::istringstream in(Sql(s, "",
                                  "SHOW GLOBAL STATUS WHERE Variable_name IN "
                                  "('Com_commit','Com_insert','Com_update','Com_delete');"));
        std::string name;
        long v;
        while (in >> name >> v)
            (name == "Com_commit" ? c.commits : c.rows) += v;
        return c;
    }
    // a finished session has flushed its statistics
    std::string v = Sql(s, "postgres",
                        "SELECT xact_commit, tup_inserted + tup_updated + tup_deleted FROM pg_stat_database "
                        "WHERE datname = '" + db + "';");
    sscanf(v.c_str(), "%ld|%ld", &c.commits, &c.rows);
    return c;
}

/* ---- inputs -------------------------------------------------------------- */

void WriteBenchSpool(const std::string &path, unsigned long events)
{
    bench::WriteTcpSpool(path, events, [](unsigned long i) {
        return "GET /index.html?id=" + std::to_string(i) + " HTTP/1.0\r\nHost: www.example.test\r\n\r\n";
    });
}

void WriteClasses(const std::string &path)
{
    std::string text;
    for (int i = 0; i < kClasses; i++)
        text += std::string("config classification: ") + kClassNames[i] + ",Class number " + std::to_string(i + 1) +
                "," + std::to_string(1 + i % 3) + "\n";
    WriteFile(path, text);
}

/* A version-2 sid-msg map of signatures signatures, each with two
 * references of its own; the bench's event signatures are among them. */
void WriteSidMap(const std::string &path, int signatures)
{
    std::string text = "#v2\n";
    for (int i = 0; i < signatures; i++) {
        uint32_t sid = i < kSids ? kFirstSid + (uint32_t)i : 2000000 + (uint32_t)i;
        text += "1 || " + std::to_string(sid) + " || 1 || " + kClassNames[i % kClasses] + " || 2 || ET POLICY agent " +
                std::to_string(sid) + " || url,doc.example.test/" + std::to_string(sid) + " || cve,2020-" +
                std::to_string(sid) + "\n";
    }
    WriteFile(path, text);
}

/* ---- the statement logs -------------------------------------------------- */

void SetStatementLog(Server s, bool on)
{
    if (s == kMysql) {
        Sql(s, "",
            on ? "SET GLOBAL general_log_file='" + g_work + "/mysql-general.log'; SET GLOBAL general_log=1;"
               : std::string("SET GLOBAL general_log=0;"));
        return;
    }
    Sql(s, "postgres",
        on ? "ALTER SYSTEM SET log_statement='all'; ALTER SYSTEM SET log_line_prefix='%p|'; SELECT pg_reload_conf();"
           : "ALTER SYSTEM RESET log_statement; ALTER SYSTEM RESET log_line_prefix; SELECT pg_reload_conf();");
    // the reload reaches the server's processes asynchronously
    sleep(1);
}

/* Keeps the statements of each session's committed transactions that
 * write an event, as a script of "BEGIN; ... COMMIT;" lines; returns the
 * number of transactions. */
struct TransactionFilter {
    std::map<std::string, std::vector<std::string>> open;
    std::ofstream out;
    long transactions = 0;

    static std::string Trim(std::string t)
    {
        while (!t.empty() && (t.back() == ' ' || t.back() == ';' || t.back() == '\n' || t.back() == '\r'))
            t.pop_back();
        size_t b = t.find_first_not_of(' ');
        return b == std::string::npos ? "" : t.substr(b);
    }

    void Statement(const std::string &session, const std::string &text)
    {
        std::string t = Trim(text);
        if (t == "BEGIN" || t == "START TRANSACTION") {
            open[session].assign(1, "BEGIN;");
            return;
        }
        auto it = open.find(session);
        if (it == open.end())
            return;
        if (t == "ROLLBACK") {
            open.erase(it);
            return;
        }
        if (t != "COMMIT") {
            it->second.push_back(t + ";");
            return;
        }
        bool event = false;
        for (const auto &st : it->second)
            event = event || st.rfind("INSERT INTO event ", 0) == 0;
        if (event) {
            for (const auto &st : it->second)
                out << st << '\n';
            out << "COMMIT;\n";
            transactions++;
        }
        open.erase(it);
    }
};

/* MariaDB's general log: "[time]\t<id> <Command>\t<argument>"; Execute
 * lines hold a prepared statement with its values, Query lines the texts
 * sent as they are. */
long ScriptFromMysqlLog(const std::string &log, const std::string &script)
{
    TransactionFilter f;
    f.out.open(script);
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) {
        // a line that starts a new second begins with its time
        size_t i = 0;
        if (!line.empty() && line[0] != '\t')
            i = line.find('\t');
        if (i == std::string::npos)
            continue;
        i = line.find_first_not_of("\t ", i);
        size_t id_end = i == std::string::npos ? i : line.find(' ', i);
        size_t tab = id_end == std::string::npos ? id_end : line.find('\t', id_end);
        if (tab == std::string::npos)
            continue;
        std::string id = line.substr(i, id_end - i), command = line.substr(id_end + 1, tab - id_end - 1);
        if (command == "Query" || command == "Execute")
            f.Statement(id, line.substr(tab + 1));
    }
    return f.transactions;
}

/* One value of a "parameters:" list, from its opening quote. */
std::string PgValue(const std::string &s, size_t &i)
{
    if (s.compare(i, 4, "NULL") == 0) {
        i += 4;
        return "NULL";
    }
    std::string v = "'";
    for (i++; i < s.size(); i++) {
        if (s[i] == '\'') {
            if (i + 1 < s.size() && s[i + 1] == '\'') {
                v += "''";
                i++;
                continue;
            }
            i++;
            break;
        }
        v += s[i];
    }
    return v + "'";
}

/* The PostgreSQL server log with log_line_prefix '%p|': an "execute
 * <unnamed>: TEXT" or "statement: TEXT" line, followed by "DETAIL:
 * parameters: $1 = '...', ..." when the statement has bound values. */
long ScriptFromPgLog(const std::string &log, long offset, const std::string &script)
{
    TransactionFilter f;
    f.out.open(script);
    std::ifstream in(log);
    in.seekg(offset);
    std::string pending_pid, pending;
    auto flush = [&] {
        if (!pending_pid.empty())
            f.Statement(pending_pid, pending);
        pending_pid.clear();
    };
    for (std::string line; std::getline(in, line);) {
        size_t bar = line.find('|');
        if (bar == std::string::npos || bar > 10)
            continue;
        std::string pid = line.substr(0, bar), rest = line.substr(bar + 1);
        const std::string kDetail = "DETAIL:  parameters: ";
        if (rest.rfind(kDetail, 0) == 0 && pid == pending_pid) {
            std::vector<std::string> values;
            for (size_t i = kDetail.size(); i < rest.size();) {
                size_t eq = rest.find(" = ", i);
                if (eq == std::string::npos)
                    break;
                i = eq + 3;
                values.push_back(PgValue(rest, i));
                while (i < rest.size() && (rest[i] == ',' || rest[i] == ' '))
                    i++;
            }
            // from the highest number down, so that $1 does not take $10
            for (size_t n = values.size(); n >= 1; n--) {
                std::string mark = "$" + std::to_string(n);
                for (size_t at; (at = pending.find(mark)) != std::string::npos;)
                    pending.replace(at, mark.size(), values[n - 1]);
            }
            flush();
            continue;
        }
        flush();
        for (const char *kind : {"LOG:  execute <unnamed>: ", "LOG:  statement: "})
            if (rest.rfind(kind, 0) == 0) {
                pending_pid = pid;
                pending = rest.substr(strlen(kind));
            }
    }
    flush();
    return f.transactions;
}

/* ---- runs ---------------------------------------------------------------- */

std::string OutputLine(Server s, const std::string &db)
{
    std::string user = s == kMysql ? Env("MYSQL_USER") : Env("PG_USER");
    std::string pass = s == kMysql ? Env("MYSQL_PASSWORD") : Env("PG_PASSWORD");
    std::string port = s == kMysql ? Env("MYSQL_PORT") : Env("PG_PORT");
    return std::string("output database: log, ") + Name(s) + ", user=" + user + " password=" + pass +
           " dbname=" + db + " host=127.0.0.1 port=" + port + "\n";
}

Run Corvane(Server s, const std::string &db, const std::string &spool, const std::string &sid_map,
            const std::string &log, int limit = 0)
{
    std::string conf = g_work + "/corvane-" + db + ".conf";
    WriteFile(conf, "input unified2\nconfig sid_file: " + sid_map + "\nconfig classification_file: " + g_work +
                        "/classification.config\n" + OutputLine(s, db));
    chmod(conf.c_str(), 0600);
    std::vector<std::string> argv;
    if (const char *wrap = getenv("DB_BENCH_WRAP")) {
        std::istringstream words(wrap);
        for (std::string w; words >> w;)
            argv.push_back(w);
    }
    for (const std::string &a : {std::string(CORVANE_BIN), std::string("-q"), std::string("-c"), conf,
                                 std::string("-l"), g_work, std::string("-o"), spool})
        argv.push_back(a);
    Run r = Measure(argv, {"TZ=UTC"}, "/dev/null", log, limit);
    if (r.status == -2)
        fprintf(stderr, "db_bench: corvane into %s on %s stopped after %d s\n", db.c_str(), Name(s), limit);
    else if (r.status != 0)
        fprintf(stderr, "db_bench: corvane into %s on %s ended with status %d (see %s)\n", db.c_str(), Name(s),
                r.status, log.c_str());
    return r;
}

Run Client(Server s, const std::string &db, const std::string &script, const std::string &log)
{
    if (s == kMysql)
        return Measure({"mariadb", "--no-defaults", "--batch", "-h", "127.0.0.1", "-P", Env("MYSQL_PORT"), "-u",
                        Env("MYSQL_USER"), db},
                       {"MYSQL_PWD=" + Env("MYSQL_PASSWORD")}, script, log);
    return Measure({"psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-h", "127.0.0.1", "-p", Env("PG_PORT"), "-U",
                    Env("PG_USER"), "-d", db, "-f", script},
                   {"PGPASSWORD=" + Env("PG_PASSWORD")}, "/dev/null", log);
}

void Report(const char *what, const Run &r, double net, double events)
{
    printf("  %-36s %8.2f s  (%7.2f s net)  %9.0f events/s  peak RSS %7ld KiB  status %d\n", what, r.seconds, net,
           events / net, r.max_rss_kb, r.status);
}

bool g_ok = true;

void Check(bool ok, const std::string &what)
{
    if (!ok) {
        printf("  MISMATCH: %s\n", what.c_str());
        g_ok = false;
    }
}

void EventBench(Server s, unsigned long events, const std::string &big, const std::string &quarter,
                const std::string &empty, const std::string &sid_map)
{
    printf("%s, %lu events with packets, one transaction per event:\n", Name(s), events);
    std::string log = g_work + "/" + Name(s) + "-corvane.log";

    // capture
    CreateDatabase(s, "bench_capture");
    std::string pg_log = Env("DB_TMP") + "/pgsql/server.log";
    struct stat st;
    long offset = s == kPgsql && stat(pg_log.c_str(), &st) == 0 ? st.st_size : 0;
    SetStatementLog(s, true);
    Run capture = Corvane(s, "bench_capture", big, sid_map, log);
    SetStatementLog(s, false);
    std::string script = g_work + "/" + Name(s) + "-client.sql";
    long transactions = s == kMysql ? ScriptFromMysqlLog(g_work + "/mysql-general.log", script)
                                    : ScriptFromPgLog(pg_log, offset, script);
    std::string capture_rows = RowCounts(s, "bench_capture");
    DropDatabase(s, "bench_capture");
    unlink((g_work + "/mysql-general.log").c_str());
    Check(capture.status == 0, "capture run failed");
    Check(transactions == (long)events,
          "the statement log holds " + std::to_string(transactions) + " event transactions");

    // start-up alone, then the full and the quarter spool
    CreateDatabase(s, "bench_startup");
    Run startup = Corvane(s, "bench_startup", empty, sid_map, log);
    DropDatabase(s, "bench_startup");
    CreateDatabase(s, "bench_corvane");
    Run full = Corvane(s, "bench_corvane", big, sid_map, log);
    std::string corvane_rows = RowCounts(s, "bench_corvane");
    std::string corvane_contents = Contents(s, "bench_corvane");
    DropDatabase(s, "bench_corvane");
    CreateDatabase(s, "bench_quarter");
    Run part = Corvane(s, "bench_quarter", quarter, sid_map, log);
    DropDatabase(s, "bench_quarter");

    // the client, one session over the whole script
    CreateDatabase(s, "bench_client");
    Run client = Client(s, "bench_client", script, g_work + "/" + Name(s) + "-client.log");
    std::string client_rows = RowCounts(s, "bench_client");
    std::string client_contents = Contents(s, "bench_client");
    DropDatabase(s, "bench_client");

    double full_net = full.seconds - startup.seconds, part_net = part.seconds - startup.seconds;
    Report("corvane start-up and exit only", startup, startup.seconds, 0);
    Report("corvane", full, full_net, (double)events);
    Report("corvane (1/4 size)", part, part_net, (double)events / 4);
    Report(s == kMysql ? "mariadb < script (one session)" : "psql -f script (one session)", client, client.seconds,
           (double)transactions);
    printf("  corvane (net) / client time: %.2fx (target within 1.5x)\n", full_net / client.seconds);
    printf("  peak memory full / quarter: %.2f (flat when near 1)\n",
           (double)full.max_rss_kb / (double)part.max_rss_kb);
    printf("  rows corvane: %s\n  rows client:  %s\n", corvane_rows.c_str(), client_rows.c_str());
    Check(full.status == 0 && part.status == 0 && startup.status == 0, "a corvane run failed");
    Check(client.status == 0, "the client failed (see its log)");
    Check(corvane_rows == capture_rows, "capture and measured runs wrote different rows");
    Check(corvane_rows == client_rows, "corvane and the client wrote different rows");
    Check(corvane_contents == client_contents, "corvane and the client wrote different contents");
}

/* The tables a start-up fills, with their columns, the id first; MariaDB
 * reserves the name ref_system_id. */
struct SyncTable {
    const char *name;
    std::vector<const char *> columns;
    std::vector<bool> text;
};

std::vector<SyncTable> SyncTables(Server s)
{
    const char *sysid = s == kMysql ? "`ref_system_id`" : "ref_system_id";
    return {
        {"sig_class", {"sig_class_id", "sig_class_name"}, {false, true}},
        {"signature",
         {"sig_id", "sig_sid", "sig_gid", "sig_rev", "sig_class_id", "sig_priority", "sig_name"},
         {false, false, false, false, false, false, true}},
        {"reference_system", {sysid, "ref_system_name"}, {false, true}},
        {"reference", {"ref_id", sysid, "ref_tag"}, {false, false, true}},
        {"sig_reference", {"ref_id", "sig_id", "ref_seq"}, {false, false, false}},
    };
}

/* The rows of the start-up's tables, as the value lists of INSERT
 * statements ("(1, 'name')"), with the ids the rows have; per table, in id
 * order. */
struct TableRows {
    std::string head; // "INSERT INTO t (cols) VALUES "
    std::vector<std::string> values;
};

std::vector<TableRows> SyncRows(Server s, const std::string &db)
{
    std::vector<TableRows> tables;
    for (const SyncTable &t : SyncTables(s)) {
        std::string cols, values;
        for (size_t i = 0; i < t.columns.size(); i++) {
            cols += std::string(i ? ", " : "") + t.columns[i];
            if (s == kMysql)
                values += std::string(i ? ", ',', " : "") + (t.text[i] ? "QUOTE(" : "") +
                          t.columns[i] + (t.text[i] ? ")" : "");
            else
                values += std::string(i ? ", " : "") + t.columns[i];
        }
        std::string sql;
        if (s == kMysql)
            sql = "SELECT CONCAT('(', " + values + ", ')') FROM " + t.name + " ORDER BY " +
                  t.columns[0] + ";";
        else {
            std::string format;
            for (size_t i = 0; i < t.columns.size(); i++)
                format += std::string(i ? ", " : "") + (t.text[i] ? "%L" : "%s");
            sql = "SELECT format('(" + format + ")', " + values + ") FROM " + t.name +
                  " ORDER BY " + t.columns[0] + ";";
        }
        TableRows rows;
        rows.head = std::string("INSERT INTO ") + t.name + " (" + cols + ") VALUES ";
        std::istringstream lines(Sql(s, db, sql));
        for (std::string line; std::getline(lines, line);)
            if (!line.empty())
                rows.values.push_back(line);
        tables.push_back(rows);
    }
    return tables;
}

/* How the client script groups the rows of a table into INSERTs. */
enum class Grouping {
    kRowByRow,  // one INSERT a row
    kAsCorvane, // as corvane's start-up: one a row, the links many to a statement
    kMultiRow,  // every table many rows to a statement
};

/* corvane's statement buffer, which bounds its multi-row INSERTs of links;
 * the client's multi-row INSERTs have the same bound. */
constexpr size_t kStatementBytes = 135168;

/* The rows as a script for the client, one transaction a table as
 * corvane's start-up has; the number of statements. */
long SyncScript(const std::vector<TableRows> &tables, Grouping grouping, const std::string &script)
{
    std::ofstream out(script);
    long statements = 0;
    for (const TableRows &t : tables) {
        bool many =
            grouping == Grouping::kMultiRow || (grouping == Grouping::kAsCorvane &&
                                                t.head.rfind("INSERT INTO sig_reference ", 0) == 0);
        out << "BEGIN;\n";
        std::string sql;
        for (const std::string &v : t.values) {
            // a comma before the row, and ";" and the terminator after it
            if (!sql.empty() && (!many || sql.size() + 1 + v.size() + 2 > kStatementBytes)) {
                out << sql << ";\n";
                statements++;
                sql.clear();
            }
            sql += sql.empty() ? t.head + v : "," + v;
        }
        if (!sql.empty()) {
            out << sql << ";\n";
            statements++;
        }
        out << "COMMIT;\n";
    }
    return statements;
}

/* A fingerprint of the start-up's tables: rows and a sum of row hashes. */
std::string SyncContents(Server s, const std::string &db)
{
    std::string sql;
    for (const SyncTable &t : SyncTables(s)) {
        std::string cols;
        for (size_t i = 0; i < t.columns.size(); i++)
            cols += std::string(i ? "," : "") + t.columns[i];
        sql += s == kMysql
                   ? "SELECT COUNT(*), SUM(CRC32(CONCAT_WS(','," + cols + "))) FROM " + t.name + ";"
                   : "SELECT COUNT(*), SUM(hashtext(concat_ws(','," + cols + "))::bigint) FROM " +
                         t.name + ";";
    }
    return Sql(s, db, sql);
}

/* Start-up on an empty database and again on the database that then holds
 * the rows, and the client sending the same rows into an empty database; a
 * run that takes more than limit seconds is stopped. */
void StartupBench(Server s, int signatures, const std::string &empty, int limit)
{
    std::string map = g_work + "/sid-msg-large.map";
    WriteSidMap(map, signatures);
    std::string log = g_work + "/" + Name(s) + "-startup.log";
    printf("%s, start-up with %d signatures and %d references:\n", Name(s), signatures, 2 * signatures);
    CreateDatabase(s, "bench_sync");
    const char *what[] = {"empty database", "database holding them"};
    double into_empty = 0;
    for (int i = 0; i < 2; i++) {
        Counters before = ServerCounters(s, "bench_sync");
        Run r = Corvane(s, "bench_sync", empty, map, log, limit);
        Counters after = ServerCounters(s, "bench_sync");
        printf("  %-22s %7.2f s (%6.2f s beside the 5 s pause)  commits %6ld  writes %7ld  peak RSS %7ld "
               "KiB  status %d%s\n",
               what[i], r.seconds, r.seconds - 5.0, after.commits - before.commits, after.rows - before.rows,
               r.max_rss_kb, r.status, r.status == -2 ? " (stopped, not finished)" : "");
        Check(r.status == 0, "start-up failed");
        if (i == 0)
            into_empty = r.seconds - 5.0;
    }
    std::string rows;
    for (const char *t : {"signature", "reference", "sig_reference", "reference_system", "sig_class"})
        rows += std::string(rows.empty() ? "" : " ") + t + "=" +
                std::to_string(Number(s, "bench_sync", std::string("SELECT COUNT(*) FROM ") + t + ";"));
    printf("  rows: %s\n", rows.c_str());

    std::vector<TableRows> tables = SyncRows(s, "bench_sync");
    long count = 0;
    for (const TableRows &t : tables)
        count += (long)t.values.size();
    std::string corvane_contents = SyncContents(s, "bench_sync");
    DropDatabase(s, "bench_sync");
    const struct {
        Grouping grouping;
        const char *what;
    } clients[] = {
        {Grouping::kRowByRow, "one INSERT a row"},
        {Grouping::kAsCorvane,
         "one INSERT a row, the links many rows to an INSERT as corvane sends them"},
        {Grouping::kMultiRow, "every table many rows to an INSERT"},
    };
    printf(
        "  the client (%s) sending the %ld rows into an empty database, one transaction a table, "
        "INSERTs of at most %zu bytes,\n"
        "  against corvane's start-up into the empty database (%.2f s beside its pause):\n",
        s == kMysql ? "mariadb" : "psql", count, kStatementBytes, into_empty);
    for (const auto &c : clients) {
        std::string script = g_work + "/" + Name(s) + "-startup-client.sql";
        long statements = SyncScript(tables, c.grouping, script);
        CreateDatabase(s, "bench_sync_client");
        Run client =
            Client(s, "bench_sync_client", script, g_work + "/" + Name(s) + "-startup-client.log");
        std::string client_contents = SyncContents(s, "bench_sync_client");
        DropDatabase(s, "bench_sync_client");
        printf("    %7.2f s  %7ld INSERTs  corvane / client %5.2fx  (%s)  status %d\n",
               client.seconds, statements, into_empty / client.seconds, c.what, client.status);
        Check(client.status == 0, "the client failed (see its log)");
        Check(corvane_contents == client_contents,
              std::string("corvane's start-up and the client (") + c.what +
                  ") wrote different rows");
    }
}

} // namespace

int main(int argc, char **argv)
{
    unsigned long events = argc > 1 ? strtoul(argv[1], nullptr, 10) : 100000;
    std::string base = argc > 2 ? argv[2] : "/tmp";
    int signatures = argc > 3 ? atoi(argv[3]) : 50000;
    std::string only = argc > 4 ? argv[4] : "";
    int limit = argc > 5 ? atoi(argv[5]) : 300;
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (getuid() != 0) {
        fprintf(stderr, "db_bench: must run as root (PostgreSQL runs as \"postgres\")\n");
        return 2;
    }
    char tmpl[4096];
    snprintf(tmpl, sizeof(tmpl), "%s/corvane-dbbench-XXXXXX", base.c_str());
    if (mkdtemp(tmpl) == nullptr) {
        perror("mkdtemp");
        return 2;
    }
    g_work = tmpl;
    chmod(g_work.c_str(), 0755);
    g_servers = g_work + "/servers";
    signal(SIGINT, OnSignal);
    signal(SIGTERM, OnSignal);
    signal(SIGHUP, OnSignal);
    atexit(StopServers);

    g_started = true;
    std::string start = std::string(CORVANE_SOURCE_DIR "/tests/db/servers.sh start '") + g_servers + "'";
    if (system(start.c_str()) != 0) {
        fprintf(stderr, "db_bench: starting the servers failed\n");
        return 1;
    }
    {
        std::ifstream f(g_servers + "/servers.env");
        for (std::string line; std::getline(f, line);) {
            size_t eq = line.find('=');
            if (eq != std::string::npos)
                g_env[line.substr(0, eq)] = line.substr(eq + 1);
        }
    }

    std::string big = g_work + "/bench.u2", quarter = g_work + "/bench-quarter.u2", empty = g_work + "/empty.u2";
    std::string sid_map = g_work + "/sid-msg.map";
    WriteBenchSpool(big, events);
    WriteBenchSpool(quarter, events / 4);
    u2w::WriteSpool(empty, "");
    WriteClasses(g_work + "/classification.config");
    WriteSidMap(sid_map, kSids);
    printf("%ld online CPUs; load average at start: %s\n", sysconf(_SC_NPROCESSORS_ONLN),
           ReadAll("/proc/loadavg").substr(0, 14).c_str());

    for (Server s : {kMysql, kPgsql}) {
        if (!only.empty() && only != Name(s))
            continue;
        EventBench(s, events, big, quarter, empty, sid_map);
        StartupBench(s, signatures, empty, limit);
    }
    printf("%s\n", g_ok ? "all runs complete, rows match" : "SOME CHECKS FAILED");
    StopServers();
    return g_ok ? 0 : 1;
}
