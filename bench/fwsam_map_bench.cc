// Loading a 20,000-line block map (what start-up and every HUP pay), and
// the per-event look-up of the firewall-agent output.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <random>
#include <string>

#include "conf.h"
#include "output-plugins/alert_fwsam.h"

namespace {

constexpr int kMapLines = 20000;

// Sids in file order shuffled, so the sort has real work; the line forms a
// site writes by hand, with comments and blank lines between.
std::string WriteBlockMap()
{
    char path[] = "/tmp/corvane_fwsam_bench_XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0)
        abort();
    FILE *fp = fdopen(fd, "w");
    static const char *kOptions[] = {"src[either],15min", "dst[in], 1 day", "src[conn],perm", "dst , 2h30m",
                                     "SRC [ Out ] , 1 week"};
    std::mt19937 rng(7);
    for (int i = 0; i < kMapLines; i++) {
        if (i % 50 == 0)
            fprintf(fp, "# group %d\n\n", i / 50);
        fprintf(fp, "%u : %s   ; note %d\n", 1000000 + static_cast<unsigned>(rng() % 4000000), kOptions[i % 5], i);
    }
    fclose(fp);
    return path;
}

struct QuietConf {
    QuietConf()
    {
        corvane_conf = CorvaneConfNew();
        corvane_conf->logging_flags |= LOGGING_FLAG__QUIET;
    }
    ~QuietConf()
    {
        CorvaneConfFree(corvane_conf);
        corvane_conf = nullptr;
    }
};

void BM_LoadBlockMap(benchmark::State &state)
{
    QuietConf conf;
    std::string path = WriteBlockMap();
    for (auto _ : state) {
        FWsamFreeMap();
        FILE *fp = fopen(path.c_str(), "rt");
        FWsamReadMapFile(fp);
        fclose(fp);
        benchmark::DoNotOptimize(FWsamOptionField);
    }
    state.counters["entries"] = static_cast<double>(FWsamMaxOptions);
    FWsamFreeMap();
    unlink(path.c_str());
}
BENCHMARK(BM_LoadBlockMap)->Unit(benchmark::kMillisecond);

void BM_LookUp(benchmark::State &state)
{
    QuietConf conf;
    std::string path = WriteBlockMap();
    FILE *fp = fopen(path.c_str(), "rt");
    FWsamReadMapFile(fp);
    fclose(fp);
    std::mt19937 rng(11);
    for (auto _ : state)
        benchmark::DoNotOptimize(FWsamGetOption(1000000 + rng() % 4000000));
    FWsamFreeMap();
    unlink(path.c_str());
}
BENCHMARK(BM_LookUp);

} // namespace

BENCHMARK_MAIN();
