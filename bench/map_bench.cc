// Start-up with a large sid-msg map, and the signature look-up every alert
// output makes per event.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "conf.h"
#include "map.h"

namespace {

constexpr int kMapLines = 60000;
constexpr int kEvents = 1000000;

// A map shaped like the ones engines ship: generator-1 rule ids in a few
// ranges, one to four references from a handful of systems.
std::string WriteSidMap(bool v2)
{
    char path[] = "/tmp/corvane_map_bench_XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0)
        abort();
    FILE *fp = fdopen(fd, "w");
    static const char *kSystems[] = {"url", "cve", "bugtraq", "nessus", "arachnids"};
    static const char *kClasses[] = {"attempted-recon", "trojan-activity", "web-application-attack",
                                     "bad-unknown", "NOCLASS"};
    fprintf(fp, v2 ? "#v2\n# corvane bench map\n" : "# corvane bench map\n");
    for (int i = 0; i < kMapLines; i++) {
        unsigned sid = i < 30000 ? 100 + i : 2000000 + i;
        if (v2)
            fprintf(fp, "1 || %u || %u || %s || %u || ", sid, 1 + i % 7, kClasses[i % 5], i % 4);
        else
            fprintf(fp, "%u || ", sid);
        fprintf(fp, "ET POLICY Suspicious \"agent\" %u, outbound | check", sid);
        for (int r = 0; r <= i % 4; r++)
            fprintf(fp, " || %s,doc.example.test/bin/view/Main/%u-%d", kSystems[(i + r) % 5], sid, r);
        fputc('\n', fp);
    }
    fclose(fp);
    return path;
}

struct BenchConf {
    CorvaneConfig *cv;
    explicit BenchConf(const std::string &sid_file)
    {
        cv = CorvaneConfNew();
        cv->logging_flags |= LOGGING_FLAG__QUIET;
        cv->sid_msg_file = strdup(sid_file.c_str());
        corvane_conf = cv;
    }
    ~BenchConf()
    {
        FreeSigNodes(&cv->sigHead);
        FreeReferences(&cv->references);
        free(cv->sid_msg_file);
        free(cv);
        corvane_conf = nullptr;
    }
};

void BM_LoadSidMap(benchmark::State &state)
{
    const bool v2 = state.range(0) == 2;
    std::string path = WriteSidMap(v2);
    for (auto _ : state) {
        // only the reading counts, not the release of the previous map
        state.PauseTiming();
        auto conf = std::make_unique<BenchConf>(path);
        state.ResumeTiming();
        if (ReadSidFile(conf->cv) != 0)
            state.SkipWithError("ReadSidFile failed");
        benchmark::DoNotOptimize(conf->cv->sigHead);
        state.PauseTiming();
        conf.reset();
        state.ResumeTiming();
    }
    unlink(path.c_str());
    state.SetItemsProcessed(state.iterations() * kMapLines);
}
BENCHMARK(BM_LoadSidMap)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

// One look-up per event over a loaded map; one event in 64 names a
// signature the map lacks (a generated entry after its first event).
void BM_GetSigByGidSid(benchmark::State &state)
{
    const bool v2 = state.range(0) == 2;
    std::string path = WriteSidMap(v2);
    BenchConf conf(path);
    ReadSidFile(conf.cv);
    unlink(path.c_str());

    struct Event {
        uint32_t gid, sid, rev;
    };
    std::vector<Event> events(kEvents);
    std::mt19937 rng(7);
    for (Event &e : events) {
        int i = (int)(rng() % kMapLines);
        uint32_t sid = i < 30000 ? 100 + i : 2000000 + i;
        uint32_t rev = v2 ? 1 + i % 7 : 0;
        if (rng() % 64 == 0)
            sid = 5000000 + rng() % 1000;
        e = {1, sid, rev};
    }

    size_t n = 0;
    for (auto _ : state) {
        const Event &e = events[n];
        n = n + 1 == events.size() ? 0 : n + 1;
        benchmark::DoNotOptimize(GetSigByGidSid(e.gid, e.sid, e.rev));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetSigByGidSid)->Arg(1)->Arg(2)->Iterations(kEvents);

} // namespace

BENCHMARK_MAIN();
