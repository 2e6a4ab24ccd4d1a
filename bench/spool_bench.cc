/* Batch-mode throughput and peak memory of corvane over a spool of EVENTS
 * events, each followed by one packet, beside `cat FILE > /dev/null` on the
 * same file; then the same over a quarter of the spool, to show that memory
 * does not grow with the file.
 *
 *   spool_bench [EVENTS (1000000)] [WORK_DIR (/tmp)]
 */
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

#include "fixtures/unified2_writer.h"

namespace {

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

void WriteBenchSpool(const std::string &path, unsigned long events)
{
    u2w::WriteSpool(path, "");
    u2w::Bytes chunk;
    for (unsigned long i = 0; i < events; i++) {
        u2w::Event e;
        e.event_id = (uint32_t)(i + 1);
        e.event_second = 1700000000 + (uint32_t)(i / 1000);
        e.signature_id = 1000001 + (uint32_t)(i % 5);
        e.sport_itype = (uint16_t)(1024 + i % 60000);
        e.dport_icode = 80;
        u2w::Tcp t;
        t.sport = e.sport_itype;
        t.seq = (uint32_t)i;
        u2w::PacketInfo p;
        p.event_id = e.event_id;
        p.event_second = p.packet_second = e.event_second;
        chunk += u2w::EventRecord(e);
        chunk += u2w::PacketRecord(p, u2w::TcpFrame4("192.168.1.10", "10.1.0.20", t,
                                                     "GET /index.html HTTP/1.0\r\n\r\n"));
        if (chunk.size() > (1u << 20)) {
            u2w::AppendSpool(path, chunk);
            chunk.clear();
        }
    }
    u2w::AppendSpool(path, chunk);
}

void Report(const char *what, const Run &r, double records)
{
    printf("%-28s %8.3f s  %12.0f records/s  peak RSS %7ld KiB  status %d\n", what, r.seconds,
           records / r.seconds, r.max_rss_kb, r.status);
}

} // namespace

int main(int argc, char **argv)
{
    unsigned long events = argc > 1 ? strtoul(argv[1], nullptr, 10) : 1000000;
    std::string work = (argc > 2 ? std::string(argv[2]) : std::string("/tmp")) + "/corvane-bench-" +
                       std::to_string(getpid());
    mkdir(work.c_str(), 0755);
    std::string big = work + "/bench.u2", small = work + "/bench-quarter.u2", conf = work + "/corvane.conf";
    FILE *f = fopen(conf.c_str(), "w");
    fputs("input unified2\n", f);
    fclose(f);

    WriteBenchSpool(big, events);
    WriteBenchSpool(small, events / 4);
    struct stat st;
    stat(big.c_str(), &st);
    printf("spool: %lu events, %lu records, %lld bytes\n", events, events * 2, (long long)st.st_size);

    double records = (double)events * 2;
    std::vector<std::string> corvane = {CORVANE_BIN, "-q", "-c", conf, "-l", work, "-o"};

    Run cat = Measure({"/bin/sh", "-c", "cat '" + big + "' > /dev/null"});
    auto with = [&](const std::string &file) {
        std::vector<std::string> a = corvane;
        a.push_back(file);
        return a;
    };
    Run full = Measure(with(big));
    Run quarter = Measure(with(small));

    Report("cat FILE > /dev/null", cat, records);
    Report("corvane -o FILE", full, records);
    Report("corvane -o FILE (1/4 size)", quarter, records / 4);
    printf("corvane / cat time: %.2fx (target within 3x)\n", full.seconds / cat.seconds);
    printf("peak memory full / quarter: %.2f (flat when near 1)\n",
           (double)full.max_rss_kb / (double)quarter.max_rss_kb);

    unlink(big.c_str());
    unlink(small.c_str());
    unlink(conf.c_str());
    rmdir(work.c_str());
    return full.status == 0 && quarter.status == 0 ? 0 : 1;
}
