/* The spool the benches read: TCP events of kSids signatures and kClasses
 * classifications, a thousand to a second, each followed by its packet. */
#ifndef CORVANE_BENCH_TCP_SPOOL_H
#define CORVANE_BENCH_TCP_SPOOL_H

#include <string>

#include "fixtures/unified2_writer.h"

namespace bench {

constexpr uint32_t kFirstSid = 1000001;
constexpr int kSids = 5;
constexpr int kClasses = 5;

/* payload(i) is the i-th packet's TCP payload. */
template <typename Payload>
void WriteTcpSpool(const std::string &path, unsigned long events, Payload payload)
{
    u2w::WriteSpool(path, "");
    u2w::Bytes chunk;
    for (unsigned long i = 0; i < events; i++) {
        u2w::Event e;
        e.event_id = (uint32_t)(i + 1);
        e.event_second = 1700000000 + (uint32_t)(i / 1000);
        e.signature_id = kFirstSid + (uint32_t)(i % kSids);
        e.classification_id = 1 + (uint32_t)(i % kClasses);
        e.priority_id = 2;
        e.src = "192.168.1.10";
        e.dst = "10.1.0.20";
        e.sport_itype = (uint16_t)(1024 + i % 60000);
        e.dport_icode = 80;
        u2w::Tcp t;
        t.sport = e.sport_itype;
        t.seq = (uint32_t)i;
        u2w::PacketInfo p;
        p.event_id = e.event_id;
        p.event_second = p.packet_second = e.event_second;
        chunk += u2w::EventRecord(e);
        chunk += u2w::PacketRecord(p, u2w::TcpFrame4("192.168.1.10", "10.1.0.20", t, payload(i)));
        // written in pieces, so a large spool never sits in memory whole
        if (chunk.size() > (1u << 20)) {
            u2w::AppendSpool(path, chunk);
            chunk.clear();
        }
    }
    u2w::AppendSpool(path, chunk);
}

} // namespace bench

#endif
