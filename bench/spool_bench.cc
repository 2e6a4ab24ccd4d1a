/* Batch-mode throughput and peak memory of corvane over a spool of EVENTS
 * events, each followed by one packet, beside `cat FILE > /dev/null` on the
 * same file: first reading and dispatching alone (no output configured),
 * then with `output alert_fast: FILE`, whose signature and classification
 * come from maps of the size engines ship (with a size limit above what the
 * run writes, so the file does not roll); then the same over a quarter of
 * the spool, to show that memory does not grow with the file.
 *
 *   spool_bench [EVENTS (1000000)] [WORK_DIR (/tmp)] [RUNS (3)]
 *
 * Every command runs RUNS times, interleaved, and the fastest run counts:
 * on a shared machine it is the one least disturbed by other work.  With
 * SPOOL_BENCH_KEEP set in the environment the spools, maps and
 * configurations stay in the work directory, for profiling runs. */
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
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

Run Measure(const std::vector<std::string> &argv)
{
    std::vector<char *> args;
    for (const auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);

    auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execv(args[0], args.data());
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

void Report(const char *what, const Run &r, double items, const char *unit)
{
    printf("%-34s %8.3f s  %12.0f %s/s  peak RSS %7ld KiB  status %d\n", what, r.seconds,
           items / r.seconds, unit, r.max_rss_kb, r.status);
}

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

    WriteBenchSpool(big, events);
    WriteBenchSpool(small, events / 4);
    struct stat st;
    stat(big.c_str(), &st);
    printf("spool: %lu events, %lu records, %lld bytes; %ld online CPUs; fastest of %d runs\n",
           events, events * 2, (long long)st.st_size, sysconf(_SC_NPROCESSORS_ONLN), runs);

    auto with = [&](const std::string &config, const std::string &file) {
        return std::vector<std::string>{CORVANE_BIN, "-q", "-c", config, "-l", work, "-o", file};
    };
    Best cat, full, quarter, fast, fast_quarter;
    long alert_lines = 0;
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

    if (getenv("SPOOL_BENCH_KEEP") != nullptr) {
        printf("kept: %s\n", work.c_str());
    } else {
        // also the rolled alert files of a spool large enough to pass 1G
        if (DIR *d = opendir(work.c_str())) {
            while (struct dirent *e = readdir(d))
                if (e->d_name[0] != '.')
                    unlink((work + "/" + e->d_name).c_str());
            closedir(d);
        }
        rmdir(work.c_str());
    }
    bool ok = full.best.status == 0 && quarter.best.status == 0 && fast.best.status == 0 &&
              fast_quarter.best.status == 0 && alert_lines == (long)events;
    return ok ? 0 : 1;
}
