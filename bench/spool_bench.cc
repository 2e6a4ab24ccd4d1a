/* Batch-mode throughput and peak memory of corvane over a spool of EVENTS
 * events, each followed by one packet, beside `cat FILE > /dev/null` on the
 * same file: first reading and dispatching alone (no output configured),
 * then with `output alert_fast: FILE`, whose signature and classification
 * come from maps of the size engines ship (with a size limit above what the
 * run writes, so the file does not roll); then the same over a quarter of
 * the spool, to show that memory does not grow with the file.  Beside
 * alert_fast, in the same runs, `output alert_csv: FILE default` with the
 * same maps, and the pcap log (`output log_tcpdump: FILE`, one packet per
 * event), over both spools.  Then `output alert_syslog_full` over UDP to a
 * loopback collector that counts what it receives.  Last, continuous mode
 * catching up with a spool directory of SPOOL_FILES files of one alert
 * each: the time until every alert is written, which grows with the square
 * of the count when each file switch scans the directory.
 *
 *   spool_bench [EVENTS (1000000)] [WORK_DIR (/tmp)] [RUNS (3)] [SPOOL_FILES (10000)]
 *
 * Every command runs RUNS times, interleaved, and the fastest run counts:
 * on a shared machine it is the one least disturbed by other work.  With
 * SPOOL_BENCH_KEEP set in the environment the spools, maps and
 * configurations stay in the work directory, for profiling runs. */
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tcp_spool.h"

namespace {

using bench::kClasses;
using bench::kFirstSid;
using bench::kSids;
// Lines of the sid-msg map besides the bench's own signatures.
constexpr int kOtherSignatures = 30000;

struct Run {
    double seconds = 0;
    long max_rss_kb = 0;
    int status = -1;
};

/* Starts the command with its output thrown away. */
pid_t SpawnQuiet(const std::vector<std::string> &argv)
{
    std::vector<char *> args;
    for (const auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);

    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execv(args[0], args.data());
        _exit(127);
    }
    return pid;
}

Run Measure(const std::vector<std::string> &argv)
{
    auto start = std::chrono::steady_clock::now();
    pid_t pid = SpawnQuiet(argv);
    int status = 0;
    struct rusage ru = {};
    wait4(pid, &status, 0, &ru);
    Run r;
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    r.max_rss_kb = ru.ru_maxrss;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

/* The fastest run, with the largest peak memory of all runs and the first
 * failing status. */
struct Best {
    Run best;
    bool any = false;
    void Add(const Run &r)
    {
        if (!any || r.seconds < best.seconds) {
            long rss = any ? std::max(best.max_rss_kb, r.max_rss_kb) : r.max_rss_kb;
            int status = any && best.status != 0 ? best.status : r.status;
            best = r;
            best.max_rss_kb = rss;
            best.status = status;
        } else {
            best.max_rss_kb = std::max(best.max_rss_kb, r.max_rss_kb);
            if (best.status == 0)
                best.status = r.status;
        }
        any = true;
    }
};

void WriteBenchSpool(const std::string &path, unsigned long events)
{
    bench::WriteTcpSpool(path, events, [](unsigned long) { return std::string("GET /index.html HTTP/1.0\r\n\r\n"); });
}

/* A version-2 sid-msg map with the bench's signatures among many others,
 * and a classification file, so that every alert looks both up. */
void WriteMaps(const std::string &sid_map, const std::string &classes)
{
    FILE *f = fopen(sid_map.c_str(), "w");
    fputs("#v2\n", f);
    for (int i = 0; i < kOtherSignatures + kSids; i++) {
        // the bench's own signatures sit in the middle of the file
        uint32_t sid = i < kOtherSignatures / 2 ? 100 + i
                       : i < kOtherSignatures / 2 + kSids
                           ? kFirstSid + (uint32_t)(i - kOtherSignatures / 2)
                           : 2000000 + i;
        fprintf(f, "1 || %u || 1 || attempted-recon || 2 || ET POLICY Suspicious agent %u || "
                   "url,doc.example.test/%u\n",
                sid, sid, sid);
    }
    fclose(f);
    f = fopen(classes.c_str(), "w");
    static const char *kNames[kClasses] = {"not-suspicious", "unknown", "bad-unknown",
                                           "attempted-recon", "successful-recon-limited"};
    for (int i = 0; i < kClasses; i++)
        fprintf(f, "config classification: %s,Class number %d,%d\n", kNames[i], i + 1, 1 + i % 3);
    fclose(f);
}

void WriteFile(const std::string &path, const std::string &text)
{
    FILE *f = fopen(path.c_str(), "w");
    fputs(text.c_str(), f);
    fclose(f);
}

long CountLines(const std::string &path)
{
    FILE *f = fopen(path.c_str(), "r");
    if (f == nullptr)
        return -1;
    long lines = 0;
    char buf[1 << 16];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
        for (size_t i = 0; i < n; i++)
            lines += buf[i] == '\n';
    fclose(f);
    return lines;
}

/* Removes a directory of plain files. */
void RemoveDir(const std::string &dir)
{
    if (DIR *d = opendir(dir.c_str())) {
        while (struct dirent *e = readdir(d))
            if (e->d_name[0] != '.')
                unlink((dir + "/" + e->d_name).c_str());
        closedir(d);
    }
    rmdir(dir.c_str());
}

/* Continuous mode over a directory of `files` spool files of one event
 * and its packet each: seconds until the alert file holds every alert (the
 * newest file is never left, so the process is stopped then), or -1. */
double CatchUp(const std::string &work, unsigned files)
{
    std::string spool = work + "/spool", conf = work + "/corvane-catchup.conf";
    std::string alerts = work + "/catchup.fast";
    mkdir(spool.c_str(), 0755);
    for (unsigned i = 0; i < files; i++) {
        u2w::Event e;
        e.event_id = i + 1;
        e.signature_id = kFirstSid;
        u2w::PacketInfo p;
        p.event_id = e.event_id;
        u2w::Tcp t;
        u2w::WriteSpool(spool + "/u2." + std::to_string(1600000000 + i),
                        u2w::EventRecord(e) +
                            u2w::PacketRecord(p, u2w::TcpFrame4("10.0.0.1", "10.0.0.2", t, "x")));
    }
    WriteFile(conf, "input unified2\noutput alert_fast: " + alerts + "\n");
    unlink(alerts.c_str());

    auto start = std::chrono::steady_clock::now();
    pid_t pid = SpawnQuiet({CORVANE_BIN, "-q", "-c", conf, "-l", work, "-d", spool, "-f", "u2"});
    double seconds = -1;
    for (;;) {
        double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (CountLines(alerts) >= (long)files) {
            seconds = elapsed;
            break;
        }
        if (elapsed > 600 || waitpid(pid, nullptr, WNOHANG) == pid)
            break;
        usleep(20000);
    }
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);

    RemoveDir(spool);
    return seconds;
}

void Report(const char *what, const Run &r, double items, const char *unit)
{
    printf("%-34s %8.3f s  %12.0f %s/s  peak RSS %7ld KiB  status %d\n", what, r.seconds,
           items / r.seconds, unit, r.max_rss_kb, r.status);
}


/* A loopback UDP collector for the full syslog output: a thread drains the
 * socket and counts the datagrams, so the report shows how many messages a
 * collector got beside how fast they were sent. */
class UdpCounter {
public:
    UdpCounter()
    {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        int size = 16 << 20;
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof(a));
        socklen_t len = sizeof(a);
        getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            char buf[65536];
            pollfd p = {fd_, POLLIN, 0};
            while (!stop_) {
                if (poll(&p, 1, 100) > 0 && recv(fd_, buf, sizeof(buf), 0) > 0)
                    count_++;
            }
        });
    }
    ~UdpCounter()
    {
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    uint16_t port() const { return port_; }
    /* The datagrams received so far, once none came for a moment. */
    long Take()
    {
        long before;
        do {
            before = count_;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        } while (count_ != before);
        return count_.exchange(0);
    }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<long> count_{0};
    std::thread thread_;
};

} // namespace

int main(int argc, char **argv)
{
    unsigned long events = argc > 1 ? strtoul(argv[1], nullptr, 10) : 1000000;
    std::string work = (argc > 2 ? std::string(argv[2]) : std::string("/tmp")) + "/corvane-bench-" +
                       std::to_string(getpid());
    int runs = argc > 3 ? atoi(argv[3]) : 3;
    if (runs < 1)
        runs = 1;
    mkdir(work.c_str(), 0755);
    std::string big = work + "/bench.u2", small = work + "/bench-quarter.u2";
    std::string conf = work + "/corvane.conf", fast_conf = work + "/corvane-fast.conf";
    std::string sid_map = work + "/sid-msg.map", classes = work + "/classification.config";
    std::string alerts = work + "/bench.fast";
    WriteFile(conf, "input unified2\n");
    WriteMaps(sid_map, classes);
    WriteFile(fast_conf, "input unified2\nconfig sid_file: " + sid_map +
                             "\nconfig classification_file: " + classes +
                             "\noutput alert_fast: bench.fast 1G\n");

    // log_tcpdump: under a fixed name (--nostamps), removed after each run
    // since the log never writes over an existing file
    std::string pcap_conf = work + "/corvane-pcap.conf", pcap_file = work + "/bench.pcap";
    WriteFile(pcap_conf, "input unified2\noutput log_tcpdump: bench.pcap 1G\n");
    std::string csv_conf = work + "/corvane-csv.conf", csv_alerts = work + "/bench.csv";
    WriteFile(csv_conf, "input unified2\nconfig sid_file: " + sid_map + "\nconfig classification_file: " +
                            classes + "\noutput alert_csv: bench.csv default 1G\n");

    WriteBenchSpool(big, events);
    WriteBenchSpool(small, events / 4);
    struct stat st;
    stat(big.c_str(), &st);
    printf("spool: %lu events, %lu records, %lld bytes; %ld online CPUs; fastest of %d runs\n",
           events, events * 2, (long long)st.st_size, sysconf(_SC_NPROCESSORS_ONLN), runs);

    auto with = [&](const std::string &config, const std::string &file) {
        return std::vector<std::string>{CORVANE_BIN, "-q", "-c", config, "-l", work, "-o", file};
    };
    Best cat, full, quarter, fast, fast_quarter, pcap, pcap_quarter;
    long alert_lines = 0;
    off_t pcap_bytes = -1;
    auto pcap_run = [&](const std::string &file) {
        std::vector<std::string> argv = with(pcap_conf, file);
        argv.insert(argv.end() - 2, "--nostamps");
        Run r = Measure(argv);
        struct stat ps;
        pcap_bytes = stat(pcap_file.c_str(), &ps) == 0 ? ps.st_size : -1;
        unlink(pcap_file.c_str());
        return r;
    };
    Best csv, csv_quarter;
    long csv_lines = 0;
    for (int i = 0; i < runs; i++) {
        cat.Add(Measure({"/bin/sh", "-c", "cat '" + big + "' > /dev/null"}));
        full.Add(Measure(with(conf, big)));
        quarter.Add(Measure(with(conf, small)));
        unlink(alerts.c_str());
        fast.Add(Measure(with(fast_conf, big)));
        alert_lines = CountLines(alerts);
        unlink(alerts.c_str());
        fast_quarter.Add(Measure(with(fast_conf, small)));
        unlink(alerts.c_str());
        csv.Add(Measure(with(csv_conf, big)));
        csv_lines = CountLines(csv_alerts);
        unlink(csv_alerts.c_str());
        csv_quarter.Add(Measure(with(csv_conf, small)));
        unlink(csv_alerts.c_str());
        pcap_quarter.Add(pcap_run(small));
        pcap.Add(pcap_run(big));
    }

    /* The full syslog output in its default layout to a UDP collector. */
    UdpCounter collector;
    std::string syslog_conf = work + "/corvane-syslog-full.conf";
    WriteFile(syslog_conf, "input unified2\nconfig sid_file: " + sid_map + "\nconfig classification_file: " + classes +
                               "\noutput alert_syslog_full: sensor_name bench, server 127.0.0.1, protocol udp, port " +
                               std::to_string(collector.port()) + "\n");
    Best syslog_full;
    long datagrams = 0;
    for (int i = 0; i < runs; i++) {
        syslog_full.Add(Measure(with(syslog_conf, big)));
        datagrams = collector.Take();
    }

    double records = (double)events * 2;
    Report("cat FILE > /dev/null", cat.best, records, "records");
    Report("corvane -o FILE", full.best, records, "records");
    Report("corvane -o FILE (1/4 size)", quarter.best, records / 4, "records");
    printf("corvane / cat time: %.2fx (target within 3x)\n", full.best.seconds / cat.best.seconds);
    printf("peak memory full / quarter: %.2f (flat when near 1)\n",
           (double)full.best.max_rss_kb / (double)quarter.best.max_rss_kb);

    Report("cat FILE > /dev/null", cat.best, (double)events, "events");
    Report("alert_fast -o FILE", fast.best, (double)events, "events");
    Report("alert_fast -o FILE (1/4 size)", fast_quarter.best, (double)events / 4, "events");
    printf("alert_fast / cat time: %.2fx (target within 5x)\n", fast.best.seconds / cat.best.seconds);
    printf("peak memory full / quarter: %.2f (flat when near 1)\n",
           (double)fast.best.max_rss_kb / (double)fast_quarter.best.max_rss_kb);
    // one line per alert: a short file would mean lost alerts
    printf("alert lines written: %ld (expected %lu)\n", alert_lines, events);

    Report("alert_csv -o FILE", csv.best, (double)events, "events");
    Report("alert_csv -o FILE (1/4 size)", csv_quarter.best, (double)events / 4, "events");
    printf("alert_csv / alert_fast time: %.2fx (target within 1.5x)\n", csv.best.seconds / fast.best.seconds);
    printf("peak memory full / quarter: %.2f (flat when near 1)\n",
           (double)csv.best.max_rss_kb / (double)csv_quarter.best.max_rss_kb);
    printf("CSV lines written: %ld (expected %lu)\n", csv_lines, events);

    Report("log_tcpdump -o FILE", pcap.best, (double)events, "events");
    Report("log_tcpdump -o FILE (1/4 size)", pcap_quarter.best, (double)events / 4, "events");
    printf("log_tcpdump / alert_fast time: %.2fx (target within 1.5x)\n", pcap.best.seconds / fast.best.seconds);
    printf("peak memory full / quarter: %.2f (flat when near 1)\n",
           (double)pcap.best.max_rss_kb / (double)pcap_quarter.best.max_rss_kb);
    // each packet of the bench spool is 82 bytes, behind a 16-byte record
    // header, after the 24-byte file header
    off_t pcap_expected = 24 + (off_t)events * (16 + 82);
    printf("pcap bytes written: %lld (expected %lld)\n", (long long)pcap_bytes, (long long)pcap_expected);

    Report("alert_syslog_full UDP -o FILE", syslog_full.best, (double)events, "events");
    printf("alert_syslog_full / alert_fast time: %.2fx; datagrams received: %ld of %lu\n",
           syslog_full.best.seconds / fast.best.seconds, datagrams, events);

    unsigned spool_files = argc > 4 ? (unsigned)strtoul(argv[4], nullptr, 10) : 10000;
    double catch_up = -1;
    if (spool_files > 0) {
        catch_up = CatchUp(work, spool_files);
        printf("continuous catch-up over %u spool files: %.3f s  %.0f files/s\n", spool_files,
               catch_up, catch_up > 0 ? spool_files / catch_up : 0.0);
    }

    if (getenv("SPOOL_BENCH_KEEP") != nullptr) {
        printf("kept: %s\n", work.c_str());
    } else {
        // also the rolled alert files of a spool large enough to pass 1G
        RemoveDir(work);
    }
    bool ok = full.best.status == 0 && quarter.best.status == 0 && fast.best.status == 0 &&
              fast_quarter.best.status == 0 && alert_lines == (long)events && csv.best.status == 0 &&
              csv_quarter.best.status == 0 && csv_lines == (long)events && pcap.best.status == 0 &&
              pcap_quarter.best.status == 0 && pcap_bytes == pcap_expected &&
              syslog_full.best.status == 0 && (spool_files == 0 || catch_up > 0);
    return ok ? 0 : 1;
}
