// Decoding cost per packet: 1,000,000 Ethernet frames of a mixed stream
// (64-byte and 1500-byte packets, IPv4 and IPv6, TCP, UDP and ICMP) decoded
// into one reused packet record, as the record dispatch does it; then each
// kind on its own.
#include <benchmark/benchmark.h>
#include <pcap/pcap.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "decode.h"
#include "fixtures/unified2_writer.h"

namespace {

constexpr int kPackets = 1000000;
// Distinct frames the stream cycles through.  They stay within the
// core's own caches, as the frame of a spool record does: the reader has
// just copied it there.
constexpr int kPool = 512;

enum Transport { kTcp, kUdp, kIcmp };

struct Kind {
    const char *name;
    bool v6;
    Transport transport;
    bool large;
};

const Kind kKinds[] = {
    {"ip4_tcp_64", false, kTcp, false},  {"ip4_udp_64", false, kUdp, false},
    {"ip4_icmp_64", false, kIcmp, false}, {"ip6_tcp_64", true, kTcp, false},
    {"ip6_udp_64", true, kUdp, false},   {"ip6_icmp_64", true, kIcmp, false},
    {"ip4_tcp_1500", false, kTcp, true}, {"ip4_udp_1500", false, kUdp, true},
    {"ip4_icmp_1500", false, kIcmp, true}, {"ip6_tcp_1500", true, kTcp, true},
    {"ip6_udp_1500", true, kUdp, true},  {"ip6_icmp_1500", true, kIcmp, true},
};
constexpr int kKindCount = sizeof(kKinds) / sizeof(kKinds[0]);

// Bytes that the link, network and transport headers of a kind take.
size_t HeaderBytes(const Kind &k)
{
    size_t net = k.v6 ? 40 : 20;
    size_t tr = k.transport == kTcp ? 20 : 8;
    return 14 + net + tr;
}

// A small packet is a 64-byte frame (or just its headers where those are
// longer, as for IPv6 with TCP); a large one carries a 1500-byte datagram.
u2w::Bytes BuildFrame(const Kind &k, uint32_t n)
{
    size_t total = k.large ? 14 + 1500 : std::max<size_t>(64, HeaderBytes(k));
    u2w::Bytes payload(total - HeaderBytes(k), '\0');
    for (size_t i = 0; i < payload.size(); i++)
        payload[i] = (char)('a' + (i + n) % 26);

    uint16_t port = (uint16_t)(1024 + n % 60000);
    const std::string src4 = "192.168.1." + std::to_string(1 + n % 250), dst4 = "10.1.0.20";
    const std::string src6 = "2001:db8::" + std::to_string(1 + n % 250), dst6 = "2001:db8:1::20";
    u2w::Tcp t;
    t.sport = port;
    t.seq = n;
    switch (k.transport) {
    case kTcp:
        return k.v6 ? u2w::TcpFrame6(src6, dst6, t, payload) : u2w::TcpFrame4(src4, dst4, t, payload);
    case kUdp:
        return k.v6 ? u2w::UdpFrame6(src6, dst6, port, 53, payload)
                    : u2w::UdpFrame4(src4, dst4, port, 53, payload);
    case kIcmp:
        return k.v6 ? u2w::Icmp6EchoFrame(src6, dst6, (uint16_t)n, 1, payload)
                    : u2w::IcmpEchoFrame4(src4, dst4, (uint16_t)n, 1, payload);
    }
    return {};
}

struct Stream {
    std::vector<u2w::Bytes> frames;
    std::vector<struct pcap_pkthdr> headers;
    std::vector<uint32_t> order; // kPackets indices into frames
};

// kind < 0: the mixed stream, every kind equally often in random order.
Stream BuildStream(int kind)
{
    Stream s;
    std::mt19937 rng(11);
    for (int i = 0; i < kPool; i++) {
        const Kind &k = kKinds[kind < 0 ? i % kKindCount : kind];
        s.frames.push_back(BuildFrame(k, (uint32_t)i));
        struct pcap_pkthdr h = {};
        h.ts.tv_sec = 1700000000 + i;
        h.caplen = h.len = (bpf_u_int32)s.frames.back().size();
        s.headers.push_back(h);
    }
    s.order.resize(kPackets);
    for (uint32_t &o : s.order)
        o = rng() % kPool;
    return s;
}

void Decode(benchmark::State &state, int kind)
{
    Stream s = BuildStream(kind);
    // one record for every packet, as the dispatcher keeps it; the
    // decoder clears only the part it fills
    Packet *p = new Packet();
    // a frame that failed a check would make the figure meaningless
    for (size_t i = 0; i < s.frames.size(); i++) {
        DecodePacket(DLT_EN10MB, p, &s.headers[i], (uint8_t *)s.frames[i].data());
        if (p->iph == NULL || p->csum_flags != 0) {
            state.SkipWithError("a frame of the stream does not decode cleanly");
            delete p;
            return;
        }
    }
    size_t bytes = 0;
    for (auto _ : state) {
        for (uint32_t i : s.order) {
            DecodePacket(DLT_EN10MB, p, &s.headers[i], (uint8_t *)s.frames[i].data());
            benchmark::DoNotOptimize(p->dsize);
            benchmark::ClobberMemory();
        }
    }
    for (uint32_t i : s.order)
        bytes += s.frames[i].size();
    delete p;
    state.SetItemsProcessed(state.iterations() * kPackets);
    state.SetBytesProcessed(state.iterations() * (int64_t)bytes);
    state.counters["per_packet"] =
        benchmark::Counter((double)kPackets, benchmark::Counter::kIsIterationInvariantRate |
                                                 benchmark::Counter::kInvert);
}

// On a shared machine the fastest of several repetitions
// (--benchmark_repetitions=N) is the figure least disturbed by others.
double Fastest(const std::vector<double> &v) { return *std::min_element(v.begin(), v.end()); }

void BM_DecodeMixed(benchmark::State &state) { Decode(state, -1); }
BENCHMARK(BM_DecodeMixed)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", Fastest);

void BM_DecodeKind(benchmark::State &state)
{
    state.SetLabel(kKinds[state.range(0)].name);
    Decode(state, (int)state.range(0));
}
BENCHMARK(BM_DecodeKind)
    ->DenseRange(0, kKindCount - 1)
    ->Unit(benchmark::kMillisecond)
    ->ComputeStatistics("min", Fastest);

} // namespace

BENCHMARK_MAIN();
