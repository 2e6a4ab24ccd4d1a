/* The database output against local MariaDB and PostgreSQL servers (started
 * for the run by tests/db/servers.sh, as root, in WORK_DIR):
 *
 *  - events: a batch run of corvane writing EVENTS events with packets (one
 *    transaction each), beside the server's own command-line client sending
 *    the same statements for the same number of transactions in one
 *    session; the start-up (connection, synchronisation and its fixed
 *    pause) is measured with an empty spool and taken off.  Peak memory of
 *    corvane for EVENTS and for a quarter of them shows whether it grows.
 *  - start-up: a map of 50,000 signatures with 100,000 references, on an
 *    empty database and again on the database that then holds them, each
 *    less the fixed pause of 5 seconds.
 *
 *   database_bench [EVENTS (100000); 0: the start-up alone] [WORK_DIR (/tmp)] [events: no start-up] */
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures/unified2_writer.h"

namespace {

const std::string kSource = [] {
    std::string f = __FILE__;
    return f.substr(0, f.rfind("/bench/"));
}();
const double kPause = 5.0; /* the synchronisation's fixed pause */

/* The corvane binary of the build tree this bench was built in. */
const std::string kBinary = [] {
    char self[4096] = "";
    ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    std::string s(self, n > 0 ? (size_t)n : 0);
    return s.substr(0, s.rfind("/bench/")) + "/corvane";
}();

struct Run {
    double seconds = 0;
    long max_rss_kb = 0;
    int status = -1;
};

Run Measure(const std::string &cmd)
{
    auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        execl("/bin/sh", "sh", "-c", cmd.c_str(), (char *)nullptr);
        _exit(127);
    }
    int status = 0;
    struct rusage ru = {};
    wait4(pid, &status, 0, &ru);
    Run r;
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    r.max_rss_kb = ru.ru_maxrss;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

void Write(const std::string &path, const std::string &text)
{
    std::ofstream(path, std::ios::binary) << text;
}

std::map<std::string, std::string> env;

std::string MysqlCli(const std::string &db)
{
    return "mariadb --no-defaults --batch -S '" + env["MYSQL_SOCKET"] + "' -uroot " + db;
}

std::string PgCli(const std::string &db)
{
    return "psql -X -q -At -v ON_ERROR_STOP=1 -h '" + env["PG_SOCKET_DIR"] + "' -p " + env["PG_PORT"] +
           " -U postgres -d " + db;
}

bool Sh(const std::string &cmd)
{
    return system(cmd.c_str()) == 0;
}

void CreateDb(bool mysql, const std::string &name)
{
    if (mysql) {
        Sh(MysqlCli("") + " -e 'DROP DATABASE IF EXISTS " + name + "; CREATE DATABASE " + name + "'");
        Sh(MysqlCli(name) + " < " + kSource + "/schemas/create_mysql.sql");
        return;
    }
    Sh(PgCli("postgres") + " -c 'DROP DATABASE IF EXISTS " + name + "' -c 'CREATE DATABASE " + name + " OWNER " +
       env["PG_USER"] + "'");
    Sh(PgCli(name) + " -f " + kSource + "/schemas/create_postgresql.sql -c 'GRANT ALL ON ALL TABLES IN SCHEMA public TO " +
       env["PG_USER"] + "' -c 'GRANT ALL ON ALL SEQUENCES IN SCHEMA public TO " + env["PG_USER"] + "'");
}

std::string OutputLine(bool mysql, const std::string &db)
{
    if (mysql)
        return "database: log, mysql, user=" + env["MYSQL_USER"] + " password=" + env["MYSQL_PASSWORD"] +
               " dbname=" + db + " host=127.0.0.1 port=" + env["MYSQL_PORT"];
    return "database: log, postgresql, user=" + env["PG_USER"] + " password=" + env["PG_PASSWORD"] + " dbname=" + db +
           " host=127.0.0.1 port=" + env["PG_PORT"];
}

const std::string kPayload = "GET /index.html HTTP/1.0\r\nHost: bench.test\r\nUser-Agent: corvane-bench\r\n\r\n";

/* EVENTS events of one signature, each with a TCP packet carrying the
 * payload. */
std::string Spool(unsigned events)
{
    u2w::Tcp t;
    std::string frame = u2w::TcpFrame4("10.1.1.1", "10.2.2.2", t, kPayload);
    std::string spool;
    for (unsigned i = 1; i <= events; i++) {
        u2w::Event e;
        e.event_id = i;
        e.signature_id = 2000;
        e.signature_revision = 1;
        e.classification_id = 1;
        e.priority_id = 1;
        spool += u2w::EventRecord(e);
        u2w::PacketInfo info;
        info.event_id = i;
        spool += u2w::PacketRecord(info, frame);
    }
    return spool;
}

std::string Hex(const std::string &s)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

/* The statements corvane sends for the spool's events, as one client
 * session: BEGIN, event, tcphdr, iphdr, data, COMMIT per event. */
std::string ClientSql(unsigned events)
{
    std::string payload = Hex(kPayload);
    std::ostringstream sql;
    for (unsigned cid = 1; cid <= events; cid++) {
        sql << "BEGIN;\n"
            << "INSERT INTO event (sid,cid,signature,timestamp) VALUES (1, " << cid
            << ", 1, '2023-11-14 22:13:20');\n"
            << "INSERT INTO tcphdr (sid, cid, tcp_sport, tcp_dport, tcp_seq, tcp_ack, tcp_off, tcp_res, tcp_flags, "
               "tcp_win, tcp_csum, tcp_urp) VALUES (1,"
            << cid << ",1024,80,1,0,5,0,24,65535,1234,0);\n"
            << "INSERT INTO iphdr (sid, cid, ip_src, ip_dst, ip_ver, ip_hlen, ip_tos, ip_len, ip_id, ip_flags, ip_off,"
               "ip_ttl, ip_proto, ip_csum) VALUES (1,"
            << cid << ",167837953,167903746,4,5,0,120,1,0,0,64,6,4321);\n"
            << "INSERT INTO data (sid,cid,data_payload) VALUES (1," << cid << ",'" << payload << "');\n"
            << "COMMIT;\n";
    }
    return sql.str();
}

std::string Corvane(const std::string &dir, const std::string &line, const std::string &sidmap,
                    const std::string &extra)
{
    Write(dir + "/corvane.conf", "input unified2\noutput " + line + "\n");
    chmod((dir + "/corvane.conf").c_str(), 0600);
    Write(dir + "/class.config", "config classification: misc-activity,Misc activity,3\n"
                                 "config reference: cve http://cve.test/\n");
    return "'" + kBinary + "' -q -c " + dir + "/corvane.conf -l " + dir + " -S " + sidmap + " -C " +
           dir + "/class.config -R " + dir + "/class.config " + extra + " >" + dir + "/corvane.out 2>&1";
}

void Events(bool mysql, unsigned events, const std::string &dir)
{
    const char *name = mysql ? "MariaDB" : "PostgreSQL";
    std::string db = std::string("bench_events_") + (mysql ? "my" : "pg");
    Write(dir + "/sid.map", "2000 || bench signature\n");
    std::string line = OutputLine(mysql, db);

    Run startup, full, quarter;
    for (unsigned n : {0u, events, events / 4}) {
        CreateDb(mysql, db);
        u2w::WriteSpool(dir + "/spool.u2", Spool(n));
        Run r = Measure(Corvane(dir, line, dir + "/sid.map", "-o " + dir + "/spool.u2"));
        if (r.status != 0)
            fprintf(stderr, "%s: corvane failed (status %d), see %s/corvane.out\n", name, r.status, dir.c_str());
        (n == 0 ? startup : n == events ? full : quarter) = r;
    }

    CreateDb(mysql, db);
    Write(dir + "/client.sql", ClientSql(events));
    /* The client reaches the server as corvane does: over TCP on 127.0.0.1
     * as corvane's user, the password in the environment. */
    std::string client_cmd =
        mysql ? "MYSQL_PWD='" + env["MYSQL_PASSWORD"] + "' mariadb --no-defaults --batch -h 127.0.0.1 -P " +
                    env["MYSQL_PORT"] + " -u " + env["MYSQL_USER"] + " " + db + " < "
              : "PGPASSWORD='" + env["PG_PASSWORD"] + "' psql -X -q -At -v ON_ERROR_STOP=1 -h 127.0.0.1 -p " +
                    env["PG_PORT"] + " -U " + env["PG_USER"] + " -d " + db + " -f ";
    Run client = Measure(client_cmd + dir + "/client.sql >/dev/null");
    if (client.status != 0)
        fprintf(stderr, "%s: client failed (status %d)\n", name, client.status);

    double corvane_s = full.seconds - startup.seconds;
    printf("%-10s %u events: corvane %.2f s (%.0f events/s; start-up %.2f s taken off), client %.2f s "
           "(%.0f transactions/s), ratio %.2f; peak RSS %ld kB for %u events, %ld kB for %u\n",
           name, events, corvane_s, events / corvane_s, startup.seconds, client.seconds, events / client.seconds,
           corvane_s / client.seconds, full.max_rss_kb, events, quarter.max_rss_kb, events / 4);
}

void Startup(bool mysql, const std::string &dir)
{
    const char *name = mysql ? "MariaDB" : "PostgreSQL";
    std::string db = std::string("bench_map_") + (mysql ? "my" : "pg");
    std::string map;
    for (unsigned i = 0; i < 50000; i++) {
        unsigned sid = 100000 + i;
        map += std::to_string(sid) + " || bench signature " + std::to_string(sid) + " || cve," +
               std::to_string(2 * i) + " || cve," + std::to_string(2 * i + 1) + "\n";
    }
    Write(dir + "/big.map", map);
    CreateDb(mysql, db);
    std::string cmd = Corvane(dir, OutputLine(mysql, db), dir + "/big.map", "-T");
    Run empty = Measure(cmd);
    Run again = Measure(cmd);
    printf("%-10s start-up, 50,000 signatures and 100,000 references: empty database %.2f s, second start %.2f s "
           "(the 5 s pause taken off; status %d, %d); peak RSS %ld kB\n",
           name, empty.seconds - kPause, again.seconds - kPause, empty.status, again.status, empty.max_rss_kb);
}

} // namespace

int main(int argc, char **argv)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    unsigned events = argc > 1 ? (unsigned)strtoul(argv[1], nullptr, 10) : 100000;
    std::string work = argc > 2 ? argv[2] : "/tmp";
    std::string dir = work + "/corvane-db-bench-" + std::to_string(getpid());
    mkdir(dir.c_str(), 0755);
    std::string servers = dir + "/servers";
    if (!Sh(kSource + "/tests/db/servers.sh start " + servers)) {
        fprintf(stderr, "cannot start the database servers (needs root)\n");
        return 1;
    }
    std::ifstream f(servers + "/servers.env");
    for (std::string l; std::getline(f, l);)
        if (l.find('=') != std::string::npos)
            env[l.substr(0, l.find('='))] = l.substr(l.find('=') + 1);

    for (bool mysql : {false, true})
        if (events > 0)
            Events(mysql, events, dir);
    if (argc <= 3 || std::string(argv[3]) != "events")
        for (bool mysql : {false, true})
            Startup(mysql, dir);

    Sh(kSource + "/tests/db/servers.sh stop " + servers);
    Sh("rm -rf '" + dir + "'");
    return 0;
}
