/* The decoder on frames built layer by layer: what each layer leaves in the
 * packet record and exactly which counters it moves. */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "checksum.h"
#include "conf.h"
#include "decode.h"
#include "fixtures/frame_builder.h"
#include "kqutil/kq_ip.h"
#include "util.h"

using fb::Bytes;
using fb::Hex;

namespace {

// A counter is named by a pointer to member, so that one table can read the same field from the
// live counters and from the expected ones. The text is there for the failure message.
struct CounterName {
    uint64_t PacketCount::*member;
    const char *name;
};

/* Every counter the decoders touch; any other must stay 0 as well. */
const CounterName kCounters[] = {
    {&PacketCount::total_processed, "total_processed"}, {&PacketCount::eth, "eth"},
    {&PacketCount::ethdisc, "ethdisc"}, {&PacketCount::other, "other"},
    {&PacketCount::discards, "discards"}, {&PacketCount::arp, "arp"},
    {&PacketCount::vlan, "vlan"}, {&PacketCount::nested_vlan, "nested_vlan"},
    {&PacketCount::mpls, "mpls"}, {&PacketCount::ipx, "ipx"},
    {&PacketCount::ethloopback, "ethloopback"}, {&PacketCount::ip, "ip"},
    {&PacketCount::ipdisc, "ipdisc"}, {&PacketCount::frags, "frags"}, {&PacketCount::tcp, "tcp"},
    {&PacketCount::udp, "udp"}, {&PacketCount::icmp, "icmp"}, {&PacketCount::tdisc, "tdisc"},
    {&PacketCount::udisc, "udisc"}, {&PacketCount::icmpdisc, "icmpdisc"},
    {&PacketCount::ipv6, "ipv6"}, {&PacketCount::ipv6disc, "ipv6disc"},
    {&PacketCount::ip6ext, "ip6ext"}, {&PacketCount::ipv6opts, "ipv6opts"},
    {&PacketCount::frag6, "frag6"}, {&PacketCount::tcp6, "tcp6"}, {&PacketCount::udp6, "udp6"},
    {&PacketCount::icmp6, "icmp6"}, {&PacketCount::embdip, "embdip"},
    {&PacketCount::eapol, "eapol"}, {&PacketCount::wifi_mgmt, "wifi_mgmt"},
    {&PacketCount::wifi_data, "wifi_data"}, {&PacketCount::wifi_control, "wifi_control"},
};

using Counts = std::vector<std::pair<uint64_t PacketCount::*, uint64_t>>;
using FirstLayerDecoder = void (*)(Packet *, struct pcap_pkthdr *, uint8_t *);

/* ---- one row per frame ------------------------------------------------- */

struct Row {
    const char *name;
    Bytes frame;
    // Counters that are not listed must be 0, so a row also fails when a layer it does not mention
    // counts something.
    Counts counts;
    // Runs after the counters are compared, with the packet record and the start of the copied
    // frame.
    std::function<void(Packet *, const uint8_t *)> check;
    int linktype = DLT_EN10MB;
    // When set, this decoder is called instead of DecodePacket, and the record's link type is then
    // expected to stay 0.
    FirstLayerDecoder direct = nullptr;
};

// Decode works through globals: the configuration behind corvane_conf and the counters in pc. The
// fixture owns the configuration, the frame copy, the capture header and the record. Each Decode
// replaces the last three and clears the counters, so pointers taken from an earlier packet are
// dead after the next call.
class Decoder : public ::testing::Test {
  protected:
    void SetUp() override
    {
        conf_ = CorvaneConfig{};
        // A depth of -1 accepts a label stack of any depth; a depth of 0 would discard the MPLS
        // frames of the tests that set no depth themselves.
        conf_.mpls_stack_depth = -1;
        corvane_conf = &conf_;
        pc = PacketCount{};
    }
    void TearDown() override
    {
        DecodeCleanup(); /* no run of undecodable packets passes to the next test */
        corvane_conf = nullptr;
    }

    /* Decodes a copy of the frame into a fresh record; the bytes and the
     * capture header live as long as the fixture. */
    /* The copy is exactly as long as the frame, so that AddressSanitizer
     * catches a read past the captured bytes.  A decoder no link type
     * selects is called as `direct`. */
    Packet *Decode(const Bytes &frame, int linktype = DLT_EN10MB, uint32_t wire_len = 0,
                   FirstLayerDecoder direct = nullptr)
    {
        bytes_ = std::make_unique<uint8_t[]>(frame.size());
        memcpy(bytes_.get(), frame.data(), frame.size());
        hdr_ = {};
        // A fixed capture time lets a test see that a decoder which builds a new capture header
        // carries the time over.
        hdr_.ts.tv_sec = 1700000000;
        hdr_.ts.tv_usec = 42;
        hdr_.caplen = (uint32_t)frame.size();
        // A wire length of 0 means that the frame was captured whole. A larger one stands for a
        // capture that was cut short.
        hdr_.len = wire_len ? wire_len : (uint32_t)frame.size();
        // The new record starts out zeroed, so a null pointer or a 0 in a check means that no
        // decoder filled the field.
        packet_ = std::make_unique<Packet>();
        // Cleared just before decoding, so the counters describe this frame alone even when a test
        // decodes many.
        pc = PacketCount{};
        if (direct != nullptr)
            direct(packet_.get(), &hdr_, bytes_.get());
        else
            DecodePacket(linktype, packet_.get(), &hdr_, bytes_.get());
        return packet_.get();
    }

    void RunRows(const std::vector<Row> &rows)
    {
        for (const Row &row : rows) {
            SCOPED_TRACE(row.name);
            Packet *p = Decode(row.frame, row.linktype, 0, row.direct);
            // A decoder called directly bypasses DecodePacket, which is where the link type is
            // written into the record.
            EXPECT_EQ(p->linktype, row.direct ? 0 : row.linktype);
            ExpectCounts(row.counts);
            row.check(p, bytes_.get());
        }
    }

    // Turns a pointer from the record into a distance from the start of the frame, which shows
    // exactly which header it points at. The pointer has to lie in the current copy; a null one
    // gives a meaningless number.
    size_t Offset(const void *ptr) const { return (const uint8_t *)ptr - bytes_.get(); }

    // Compares in two passes. The first goes through the named counters, so that a failure says
    // which one is wrong; the second compares the whole structure and so catches a counter that
    // kCounters does not list.
    static void ExpectCounts(const Counts &expected)
    {
        PacketCount want{};
        // A counter listed twice takes its last value and is not summed. Lists that are joined for
        // a row should therefore not share a counter.
        for (auto &[member, value] : expected)
            want.*member = value;
        for (const CounterName &c : kCounters)
            EXPECT_EQ(pc.*(c.member), want.*(c.member)) << "counter " << c.name;
        // Copied from the live counters, so that this one field cannot make the comparison below
        // fail.
        want.total_records = pc.total_records; /* not the decoder's */
        EXPECT_EQ(0, memcmp(&want, &pc, sizeof(pc))) << "a counter outside the decoder's moved";
    }

    CorvaneConfig conf_{};
    std::unique_ptr<uint8_t[]> bytes_;
    struct pcap_pkthdr hdr_{};
    std::unique_ptr<Packet> packet_;
};

using PC = PacketCount;

// Goes through the record's function table, so it works for both IP versions. The table is null
// when no IP header was accepted, so a check has to be sure of the header first.
std::string Src(Packet *p) { return kqip_to_str(p->iph_api->iph_ret_src(p)); }
std::string Dst(Packet *p) { return kqip_to_str(p->iph_api->iph_ret_dst(p)); }

// The builders need these addresses for the TCP and UDP checksums. They must match the defaults of
// Ip4Spec and Ip6Spec, which the helpers below leave alone; otherwise the rows that expect
// csum_flags of 0 would be flagged.
const std::string kA4 = "192.0.2.1", kB4 = "198.51.100.2";
const std::string kA6 = "2001:db8::1", kB6 = "2001:db8::2";

// With the defaults the datagram is 45 bytes long: 20 of IP header, 20 of TCP header and 5 of
// payload.
Bytes TcpIp4(const fb::TcpSpec &t = {}, const Bytes &payload = "hello")
{
    fb::Ip4Spec ip;
    return fb::Ipv4(ip, fb::Tcp(kA4, kB4, t, payload));
}

// With the default payload this is 20 + 8 + 4 = 32 bytes, a size that several checks below count
// on when they expect the datagram to be left as plain data.
Bytes UdpIp4(const Bytes &payload = "dns?")
{
    fb::Ip4Spec ip;
    ip.proto = 17;
    return fb::Ipv4(ip, fb::Udp(kA4, kB4, 5353, 53, payload));
}

// Takes a finished ICMP message, so a row can pass one that is too short to have been built
// properly.
Bytes IcmpIp4(const Bytes &icmp)
{
    fb::Ip4Spec ip;
    ip.proto = 1;
    return fb::Ipv4(ip, icmp);
}

// The value of next has to name the header that payload really starts with, as nothing here checks
// it. 59 means that no header follows.
Bytes Ip6(uint8_t next, const Bytes &payload)
{
    fb::Ip6Spec s;
    s.next = next;
    return fb::Ipv6(s, payload);
}

TEST_F(Decoder, FramesFillTheRecordAndCountEachLayer)
{
    fb::TcpSpec opts;
    // Five options in 20 bytes: segment size (4), SACK permitted (2), timestamp (10), a one-byte
    // NOP and window scale (3). They bring the TCP header to 40 bytes.
    opts.options = Hex("020405b4 0402 080a0000000100000000 01 030307");
    fb::Ip4Spec frag_udp;
    frag_udp.proto = 17;
    // The more-fragments bit with an offset of 0, which makes a first fragment.
    frag_udp.off = 0x2000;
    fb::Ip4Spec frag_tcp;
    frag_tcp.off = 0x2000;
    fb::Ip4Spec frag_later;
    frag_later.proto = 17;
    // An offset of 0xB9, or 185 units of 8 bytes, puts this fragment 1480 bytes into the datagram.
    // The more-fragments bit is clear, so it is the last one.
    frag_later.off = 0x00B9;
    fb::Ip4Spec gre;
    gre.proto = 47;
    fb::Ip4Spec rr;
    // The option says it is 7 bytes long, but the header has room for 4 bytes of options.
    rr.options = Hex("07070400");
    rr.proto = 47;
    fb::Ip4Spec nops;
    // Two NOPs, the end of the list, and a NOP behind it that must not be read.
    nops.options = Hex("01010001");
    nops.proto = 47;
    // 20 bytes of IP header, 8 of UDP header and 4 of data. The ICMP rows quote its first 28, 24
    // or 19 bytes: both headers, half of the UDP header, or not even the whole IP header.
    Bytes quoted_udp = UdpIp4();

    std::vector<Row> rows = {
        {"tcp with options", fb::Eth(0x0800, TcpIp4(opts)),
         {{&PC::total_processed, 1}, {&PC::eth, 1}, {&PC::ip, 1}, {&PC::tcp, 1}},
         [](Packet *p, const uint8_t *) {
             ASSERT_NE(p->iph, nullptr);
             EXPECT_EQ(p->family, AF_INET);
             EXPECT_EQ(p->iph_api, &ip4);
             EXPECT_EQ(Src(p), kA4);
             EXPECT_EQ(Dst(p), kB4);
             EXPECT_EQ(p->sp, 40000);
             EXPECT_EQ(p->dp, 80);
             EXPECT_EQ(p->dsize, 5);
             EXPECT_EQ(0, memcmp(p->data, "hello", 5));
             EXPECT_EQ(p->tcp_option_count, 5);
             EXPECT_EQ(p->tcp_options[0].code, 2);
             // The length leaves out the kind and length bytes: 4 - 2 = 2 for the segment size,
             // and 10 - 2 = 8 for the timestamp below.
             EXPECT_EQ(p->tcp_options[0].len, 2);
             EXPECT_EQ(p->tcp_options[1].code, 4);
             // An option without a value has no data pointer, so a reader must look before it
             // follows the pointer.
             EXPECT_EQ(p->tcp_options[1].data, nullptr);
             EXPECT_EQ(p->tcp_options[2].len, 8);
             EXPECT_EQ(p->csum_flags, 0);
             // IP header, TCP header with its options, and payload make 65 bytes.
             EXPECT_EQ(p->actual_ip_len, 20 + 40 + 5);
             EXPECT_EQ(p->proto_bits, (uint32_t)PROTO_BIT__TCP);
         }},
        {"udp", fb::Eth(0x0800, UdpIp4()),
         {{&PC::total_processed, 1}, {&PC::eth, 1}, {&PC::ip, 1}, {&PC::udp, 1}},
         [](Packet *p, const uint8_t *) {
             ASSERT_NE(p->udph, nullptr);
             EXPECT_EQ(p->sp, 5353);
             EXPECT_EQ(p->dp, 53);
             EXPECT_EQ(p->dsize, 4);
             EXPECT_EQ(p->csum_flags, 0);
         }},
        {"icmp echo of 8 bytes", fb::Eth(0x0800, IcmpIp4(fb::Icmp(8, 0, 0x00010002, ""))),
         {{&PC::total_processed, 1}, {&PC::eth, 1}, {&PC::ip, 1}, {&PC::icmp, 1}},
         [](Packet *p, const uint8_t *) {
             ASSERT_NE(p->icmph, nullptr);
             EXPECT_EQ(p->icmp_caplen, 8);
             EXPECT_EQ(p->dsize, 0);
             // With nothing behind the 8-byte header, data still points just past it and is not
             // null. The size of 0 is what says there is nothing to read.
             EXPECT_EQ(p->data, (uint8_t *)p->icmph + 8);
             EXPECT_EQ(p->csum_flags, 0);
         }},
        {"icmp echo of 7 bytes", fb::Eth(0x0800, IcmpIp4(Hex("08 00 f7ff 0000 00"))),
         {{&PC::total_processed, 1}, {&PC::eth, 1}, {&PC::ip, 1}, {&PC::icmp, 1},
          {&PC::discards, 1}, {&PC::icmpdisc, 1}},
         [](Packet *p, const uint8_t *) {
             // An echo needs 8 bytes because of its id and sequence number. With 7 the header
             // pointer is taken back, and both the general and the ICMP discard counters move.
             EXPECT_EQ(p->icmph, nullptr);
             EXPECT_EQ(p->icmp_caplen, 0);
         }},
        {"icmp type 2 of 4 bytes", fb::Eth(0x0800, IcmpIp4(Hex("02 00 fdff"))),
         {{&PC::total_processed, 1}, {&PC::eth, 1}, {&PC::ip, 1}, {&PC::icmp, 1}},
         [](Packet *p, const uint8_t *) {
             // The 8-byte minimum belongs to the echo types. For this type the 4 bytes of type,
             // code and checksum are enough, and the message is not discarded.
             ASSERT_NE(p->icmph, nullptr);
             EXPECT_EQ(p->icmp_caplen, 4);
         }},
        {"port unreachable quoting udp",
         fb::Eth(0x0800, IcmpIp4(fb::Icmp(3, 3, 0, quoted_udp.substr(0, 28)))),
         {{&PC::total_processed, 1}, {&PC::eth, 1}, {&PC::ip, 1}, {&PC::icmp, 1}},
         [](Packet *p, const uint8_t *) {
             // The packet quoted in the error goes into the orig_ fields with a function table of
             // its own, so it stays apart from the packet that carried it.
             ASSERT_NE(p->orig_iph, nullptr);
             EXPECT_EQ(p->orig_family, AF_INET);
             ASSERT_NE(p->orig_udph, nullptr);
             EXPECT_EQ(p->orig_sp, 5353);
             EXPECT_EQ(p->orig_dp, 53);
             EXPECT_EQ(kqip_to_str(p->orig_iph_api->orig_iph_ret_src(p)), kA4);
             EXPECT_EQ(p->orig_iph_api->orig_iph_ret_proto(p), 17);
         }},
        {"unreachable quoting 4 bytes of udp",
         fb::Eth(0x0800, IcmpIp4(fb::Icmp(3, 3, 0, quoted_udp.substr(0, 24)))),
         {{&PC::total_processed, 1}, {&PC::eth, 1}, {&PC::ip, 1}, {&PC::icmp, 1}},
         [](Packet *p, const uint8_t *) {
             EXPECT_NE(p->orig_iph, nullptr);
             // The quoted IP header is whole, but only 4 of the 8 UDP bytes are there, so the
             // ports must not be read from them. The ICMP message itself is still good and counts
             // no discard.
             EXPECT_EQ(p->orig_udph, nullptr);
         }},
        {"unreachable quoting a header with IHL 4",
         fb::Eth(0x0800, IcmpIp4(fb::Icmp(3, 3, 0, "\x44" + quoted_udp.substr(1, 27)))),
         {{&PC::total_processed, 1}, {&PC::eth, 1}, {&PC::ip, 1}, {&PC::icmp, 1}},
         [](Packet *p, const uint8_t *) {
             // A header length of 4 words is 16 bytes, below the 20 that an IPv4 header needs. The
             // quoted packet is dropped as a whole, while the error that carries it still counts
             // as decoded.
             EXPECT_EQ(p->orig_iph, nullptr);
             EXPECT_EQ(p->orig_family, 0);
             EXPECT_EQ(p->orig_udph, nullptr);
         }},
        {"unreachable quoting 19 bytes",
         fb::Eth(0x0800, IcmpIp4(fb::Icmp(3, 3, 0, quoted_udp.substr(0, 19)))),
         {{&PC::total_processed, 1}, {&PC::eth, 1}, {&PC::ip, 1}, {&PC::icmp, 1}},
         [](Packet *p, const uint8_t *) {
             // One byte short of an IPv4 header: the quote is ignored without a discard.
             EXPECT_EQ(p->orig_iph, nullptr);
             EXPECT_EQ(p->orig_family, 0);
         }},
        {"ethernet of 13 bytes", Bytes(13, '\0'),
         {{&PC::total_processed, 1}, {&PC::eth, 1}, {&PC::discards, 1}, {&PC::ethdisc, 1}},
         [](Packet *p, const uint8_t *) {
             // One byte short of an Ethernet header. The frame is counted as Ethernet first and
             // discarded afterwards, so both counters move.
             EXPECT_EQ(p->eh, nullptr);
             EXPECT_EQ(p->iph, nullptr);
         }},
        {"ethernet of 14 bytes", fb::Eth(0x0800, ""),
         {{&PC::total_processed, 1}, {&PC::eth, 1}, {&PC::ip, 1}, {&PC::discards, 1},
          {&PC::ipdisc, 1}},
         [](Packet *p, const uint8_t *) {
             EXPECT_NE(p->eh, nullptr);
             // The Ethernet header is whole and nothing follows it. The IP decoder counts the
             // packet before it checks the length, which is why ip and ipdisc both stand at 1.
             EXPECT_EQ(p->inner_iph, nullptr);
         }},
        {"vlan", fb::Eth(0x8100, fb::Vlan(100, 0x0800, UdpIp4(), 5)),
         {{&PC::total_processed, 1}, {&PC::eth, 1}, {&PC::vlan, 1}, {&PC::ip, 1}, {&PC::udp, 1}},
         [](Packet *p, const uint8_t *) {
             ASSERT_NE(p->vh, nullptr);
             EXPECT_EQ(VTH_VLAN(p->vh), 100);
             EXPECT_EQ(VTH_PRIORITY(p->vh), 5);
             EXPECT_EQ(p->dp, 53);
         }},
        {"double vlan", fb::Eth(0x8100, fb::Vlan(100, 0x8100, fb::Vlan(200, 0x0800, UdpIp4()))),
         {{&PC::total_processed, 1}, {&PC::eth, 1}, {&PC::vlan, 2}, {&PC::nested_vlan, 1},
          {&PC::ip, 1}, {&PC::udp, 1}},
         [](Packet *p, const uint8_t *) {
             ASSERT_NE(p->vh, nullptr);
             // The record keeps one tag, the innermost: the outer tag 100 has been replaced by
             // 200. Two tags count as two in vlan and as one in nested_vlan.
             EXPECT_EQ(VTH_VLAN(p->vh), 200);
         }},
        {"vlan with llc/snap", fb::Eth(0x8100, fb::Vlan(7, 46, Hex("aaaa 03 000000 0800") + UdpIp4())),
         {{&PC::total_processed, 1}, {&PC::eth, 1}, {&PC::vlan, 1}, {&PC::ip, 1}, {&PC::udp, 1}},
         [this](Packet *p, const uint8_t *) {
             ASSERT_NE(p->ehllcother, nullptr);
             // The tag's value 46 is taken as a length and not as a protocol, so LLC and SNAP
             // follow. The tag takes 4 bytes and those two headers 8, which puts the IP header at
             // 14 + 12 = 26.
             EXPECT_EQ(Offset(p->iph), 14u + 12u);
         }},
        {"vlan with llc, not snap", fb::Eth(0x8100, fb::Vlan(7, 46, Hex("4242 03"))),
         {{&PC::total_processed, 1}, {&PC::eth, 1}, {&PC::vlan, 1}, {&PC::other, 1}},
         [](Packet *p, const uint8_t *) { EXPECT_NE(p->ehllc, nullptr); }},
        {"vlan protocol 1519", fb::Eth(0x8100, fb::Vlan(7, 1519, "xxxx")),
         {{&PC::total_processed, 1}, {&PC::eth, 1}, {&PC::vlan, 1}, {&PC::other, 1}},
         [](Packet *p, const uint8_t *) { EXPECT_EQ(p->ehllc, nullptr); }},
        {"mpls explicit null carrying ipv4",
         fb::Eth(0x8847, fb::MplsLabel(18, 5, false, 64) + fb::MplsLabel(0, 0, true, 64) + UdpIp4()),
         {{&PC::total_processed, 1}, {&PC::eth, 1}, {&PC::mpls, 1}, {&PC::ip, 1}, {&PC::udp, 1}},
         [this](Packet *p, const uint8_t *) {
             ASSERT_NE(p->mpls, nullptr);
             // The first label lies at 14 and the bottom one at 18. Pointer and decoded fields
             // both describe the bottom label, and the stack counts once however many labels it
             // holds.
             EXPECT_EQ(Offset(p->mpls), 18u);
             EXPECT_EQ(p->mplsHdr.label, 0u);
             EXPECT_EQ(p->mplsHdr.bos, 1);
             // IP inside MPLS goes on in the same record with the caller's capture header.
             // Ethernet inside MPLS does not; see EthernetInMplsRestartsTheRecord.
             EXPECT_EQ(p->pkth, &hdr_);
             EXPECT_EQ(p->dp, 53);
         }},
        {"mpls label 3", fb::Eth(0x8847, fb::MplsLabel(3, 0, true, 1) + UdpIp4()),
         {{&PC::total_processed, 1}, {&PC::eth, 1}, {&PC::mpls, 1}, {&PC::discards, 1}},
         [](Packet *p, const uint8_t *) { EXPECT_EQ(p->iph, nullptr); }},
        {"pppoe session", fb::PppoeSession(0x1234, 0x0021, UdpIp4()),
         {{&PC::total_processed, 1}, {&PC::eth, 1}},
         [this](Packet *p, const uint8_t *) {
             ASSERT_NE(p->pppoeh, nullptr);
             EXPECT_EQ(ntohs(p->pppoeh->session), 0x1234);
             // The PPPoE header ends at 14 + 6 = 20. The data starts there with the two-byte PPP
             // protocol number still in front of the 32-byte datagram, which is left undecoded.
             EXPECT_EQ(Offset(p->data), 20u);
             EXPECT_EQ(p->dsize, 2 + 32);
         }},
        {"pppoe discovery", fb::PppoeDiscovery(0x09, 0),
         {{&PC::total_processed, 1}, {&PC::eth, 1}},
         [](Packet *p, const uint8_t *) {
             EXPECT_NE(p->pppoeh, nullptr);
             // A discovery frame has no session data, so just the header is recorded.
             EXPECT_EQ(p->data, nullptr);
         }},
        {"pppoe behind a vlan tag", fb::Eth(0x8100, fb::Vlan(3, 46, Hex("aaaa 03 000000 8864") + Bytes(24, 'x'))),
         {{&PC::total_processed, 1}, {&PC::eth, 1}, {&PC::vlan, 1}},
         [](Packet *p, const uint8_t *) {
             EXPECT_NE(p->pppoeh, nullptr);
             EXPECT_EQ(p->data, nullptr);
         }},
        {"arp", fb::Eth(0x0806, fb::ArpRequest(kA4, kB4)),
         {{&PC::total_processed, 1}, {&PC::eth, 1}, {&PC::arp, 1}},
         [](Packet *p, const uint8_t *) {
             // ARP carries no IP header. Outputs can tell it by its protocol bit as well as by the
             // header pointer.
             ASSERT_NE(p->ah, nullptr);
             EXPECT_EQ(p->proto_bits, (uint32_t)PROTO_BIT__ARP);
         }},
        {"arp of 27 bytes", fb::Eth(0x0806, fb::ArpRequest(kA4, kB4).substr(0, 27)),
         {{&PC::total_processed, 1}, {&PC::eth, 1}, {&PC::arp, 1}, {&PC::discards, 1}},
         [](Packet *p, const uint8_t *) {
             // An ARP message for IPv4 over Ethernet has 28 bytes. One byte short, the pointer is
             // set all the same but the protocol bit is not, so the pointer alone does not promise
             // a whole message.
             EXPECT_NE(p->ah, nullptr);
             EXPECT_EQ(p->proto_bits, 0u);
         }},
        {"ipx", fb::Eth(0x8137, "ipx"), {{&PC::total_processed, 1}, {&PC::eth, 1}, {&PC::ipx, 1}},
         [](Packet *, const uint8_t *) {}},
        {"loopback", fb::Eth(0x9000, "lo"),
         {{&PC::total_processed, 1}, {&PC::eth, 1}, {&PC::ethloopback, 1}},
         [](Packet *, const uint8_t *) {}},
        {"ipv4 record-route running past the options", fb::Eth(0x0800, fb::Ipv4(rr, "")),
         {{&PC::total_processed, 1}, {&PC::eth, 1}, {&PC::ip, 1}, {&PC::other, 1}},
         [](Packet *p, const uint8_t *) {
             // The option that runs past the header keeps its place in the table with its code,
             // but has length 0 and no data. The packet itself goes on being decoded.
             EXPECT_EQ(p->ip_option_count, 1);
             EXPECT_EQ(p->ip_options[0].code, 7);
             EXPECT_EQ(p->ip_options[0].len, 0);
             EXPECT_EQ(p->ip_options[0].data, nullptr);
         }},
        {"ipv4 nop nop eol", fb::Eth(0x0800, fb::Ipv4(nops, "")),
         {{&PC::total_processed, 1}, {&PC::eth, 1}, {&PC::ip, 1}, {&PC::other, 1}},
         [](Packet *p, const uint8_t *) { EXPECT_EQ(p->ip_option_count, 2); }},
        {"first udp fragment is decoded", fb::Eth(0x0800, fb::Ipv4(frag_udp, fb::Udp(kA4, kB4, 1, 2, "abcd"))),
         {{&PC::total_processed, 1}, {&PC::eth, 1}, {&PC::ip, 1}, {&PC::frags, 1}, {&PC::udp, 1}},
         [](Packet *p, const uint8_t *) {
             // The first fragment holds the UDP header, so the ports are known although the
             // datagram is not complete.
             EXPECT_EQ(p->frag_flag, 1);
             EXPECT_EQ(p->mf, 1);
             ASSERT_NE(p->udph, nullptr);
             EXPECT_EQ(p->dsize, 4);
         }},
        {"first tcp fragment is not", fb::Eth(0x0800, fb::Ipv4(frag_tcp, fb::Tcp(kA4, kB4, {}, "abcd"))),
         {{&PC::total_processed, 1}, {&PC::eth, 1}, {&PC::ip, 1}, {&PC::frags, 1}},
         [](Packet *p, const uint8_t *) {
             EXPECT_EQ(p->tcph, nullptr);
             // Without a TCP header in the record, the 20 header bytes count as data together with
             // the 4 bytes of payload.
             EXPECT_EQ(p->dsize, 24);
         }},
        {"later fragment", fb::Eth(0x0800, fb::Ipv4(frag_later, "abcdefgh")),
         {{&PC::total_processed, 1}, {&PC::eth, 1}, {&PC::ip, 1}, {&PC::frags, 1}},
         [](Packet *p, const uint8_t *) {
             // The offset is kept in units of 8 bytes, as in the header. The bytes that would be
             // read as ports are payload here, so no UDP header may be recorded.
             EXPECT_EQ(p->frag_offset, 0xB9);
             EXPECT_EQ(p->udph, nullptr);
             EXPECT_EQ(p->dsize, 8);
         }},
        {"gre", fb::Eth(0x0800, fb::Ipv4(gre, "gre!")),
         {{&PC::total_processed, 1}, {&PC::eth, 1}, {&PC::ip, 1}, {&PC::other, 1}},
         [](Packet *p, const uint8_t *) { EXPECT_EQ(p->dsize, 4); }},
        {"ipv6 header handed to the ipv4 decoder", fb::Eth(0x0800, Ip6(59, "")),
         {{&PC::total_processed, 1}, {&PC::eth, 1}, {&PC::ip, 1}, {&PC::discards, 1},
          {&PC::ipdisc, 1}},
         [](Packet *p, const uint8_t *) {
             // The Ethernet type promised IPv4, but the header says version 6. It stays visible
             // through inner_iph, while iph and the function table are left null, so nothing reads
             // it as a decoded header.
             EXPECT_EQ(p->iph, nullptr);
             EXPECT_NE(p->inner_iph, nullptr);
             EXPECT_EQ(p->iph_api, nullptr);
         }},
        {"ipv6 tcp", fb::Eth(0x86DD, Ip6(6, fb::Tcp(kA6, kB6, {}, "six"))),
         {{&PC::total_processed, 1}, {&PC::eth, 1}, {&PC::ipv6, 1}, {&PC::ip6ext, 1}, {&PC::tcp6, 1}},
         [](Packet *p, const uint8_t *) {
             EXPECT_EQ(p->family, AF_INET6);
             EXPECT_EQ(p->iph_api, &ip6);
             // The address is written out with all its zeros, unlike the short form in kA6, so the
             // two texts cannot be compared directly.
             EXPECT_EQ(Src(p), "2001:0db8:0000:0000:0000:0000:0000:0001");
             // The header length is in 4-byte words, as for IPv4: 40 / 4 = 10. The length field is
             // the payload alone, 20 + 3 = 23, while actual_ip_len adds the header and gives 63.
             EXPECT_EQ(p->iph_api->iph_ret_hlen(p), 10);
             EXPECT_EQ(p->iph_api->iph_ret_len(p), 23);
             EXPECT_EQ(p->actual_ip_len, 63);
             // IPv6 has an id and an offset only in a fragment header, so without one both must
             // read as 0.
             EXPECT_EQ(p->iph_api->iph_ret_id(p), 0u);
             EXPECT_EQ(p->iph_api->iph_ret_off(p), 0);
             EXPECT_EQ(p->dsize, 3);
             EXPECT_EQ(p->csum_flags, 0);
         }},
        {"ipv6 no next header", fb::Eth(0x86DD, Ip6(59, "")),
         {{&PC::total_processed, 1}, {&PC::eth, 1}, {&PC::ipv6, 1}, {&PC::ip6ext, 1}},
         [](Packet *p, const uint8_t *) {
             EXPECT_EQ(p->actual_ip_len, 40);
             EXPECT_EQ(p->dsize, 0);
         }},
        {"ipv6 hop-by-hop, routing, first fragment, destination, udp",
         fb::Eth(0x86DD, Ip6(0, fb::HopByHop(43, fb::Routing(44, kB6, fb::Fragment6(60, 0, true, 0xabcdef01,
                 fb::DestOpts(17, fb::Udp(kA6, kB6, 7, 9, "frag"))))))),
         {{&PC::total_processed, 1}, {&PC::eth, 1}, {&PC::ipv6, 1}, {&PC::ip6ext, 5},
          {&PC::ipv6opts, 4}, {&PC::frag6, 1}, {&PC::udp6, 1}},
         [](Packet *p, const uint8_t *) {
             // Each of the four headers names the one after it, and the table keeps them in that
             // order. The counter ip6ext stands at 5 because the step to UDP counts too, while
             // ipv6opts counts the four extension headers.
             ASSERT_EQ(p->ip6_extension_count, 4);
             EXPECT_EQ(p->ip6_extensions[0].type, 0);
             EXPECT_EQ(p->ip6_extensions[1].type, 43);
             EXPECT_EQ(p->ip6_extensions[2].type, 44);
             EXPECT_EQ(p->ip6_extensions[3].type, 60);
             // The index of the fragment header in the table, counted from 0. The id and the
             // offset are fetched through it.
             EXPECT_EQ(p->ip6_frag_index, 2);
             // The protocol is that of the last header in the chain, not the 0 that the fixed
             // header names.
             EXPECT_EQ(p->iph_api->iph_ret_proto(p), 17);
             EXPECT_EQ(p->iph_api->iph_ret_id(p), 0xabcdef01u);
             // The raw field with offset 0 and the more-fragments bit, which is its lowest bit in
             // IPv6.
             EXPECT_EQ(p->iph_api->iph_ret_off(p), 1);
             EXPECT_EQ(p->frag_flag, 1);
             EXPECT_EQ(p->mf, 1);
             ASSERT_NE(p->udph, nullptr);
             EXPECT_EQ(p->dp, 9);
         }},
        {"ipv6 later fragment keeps its data",
         fb::Eth(0x86DD, Ip6(44, fb::Fragment6(6, 1, true, 7, "not a tcp header at all"))),
         {{&PC::total_processed, 1}, {&PC::eth, 1}, {&PC::ipv6, 1}, {&PC::ip6ext, 2},
          {&PC::ipv6opts, 1}, {&PC::frag6, 1}},
         [this](Packet *p, const uint8_t *) {
             EXPECT_EQ(p->tcph, nullptr);
             EXPECT_EQ(p->frag_offset, 1);
             // The raw field holds the offset above three low bits: 1 << 3 with the more-fragments
             // bit gives 9. The decoded frag_offset is the plain 1.
             EXPECT_EQ(p->iph_api->iph_ret_off(p), 0x0009);
             // The data starts behind the 8-byte fragment header, at 14 + 40 + 8 = 62. The
             // fragment header names TCP, but a later fragment has no TCP header to decode.
             EXPECT_EQ(Offset(p->data), 14u + 48u);
             EXPECT_EQ(p->dsize, 23);
         }},
        {"ipv6 fragment header with a reserved byte set",
         fb::Eth(0x86DD, Ip6(44, "\x3b\x05" + fb::Fragment6(59, 0, false, 1, "").substr(2))),
         {{&PC::total_processed, 1}, {&PC::eth, 1}, {&PC::ipv6, 1}, {&PC::ip6ext, 2},
          {&PC::ipv6opts, 1}, {&PC::frag6, 1}},
         [](Packet *p, const uint8_t *) {
             // The second byte of a fragment header is reserved. It is kept as found and does not
             // stop the packet from being decoded.
             EXPECT_EQ(p->rf, 5);
             EXPECT_EQ(p->iph_api->iph_ret_proto(p), 59);
         }},
        {"ipv6 hop-by-hop only: no fragment fields",
         fb::Eth(0x86DD, Ip6(0, fb::HopByHop(6, fb::Tcp(kA6, kB6, {}, "")))),
         {{&PC::total_processed, 1}, {&PC::eth, 1}, {&PC::ipv6, 1}, {&PC::ip6ext, 2},
          {&PC::ipv6opts, 1}, {&PC::tcp6, 1}},
         [this](Packet *p, const uint8_t *) {
             // An extension header that is not a fragment header must not be taken for one, or its
             // option bytes would be given out as an id.
             EXPECT_EQ(p->iph_api->iph_ret_id(p), 0u);
             EXPECT_EQ(p->iph_api->iph_ret_off(p), 0);
             EXPECT_EQ(Offset(p->tcph), 14u + 48u);
         }},
        {"ipv6 length past the capture", fb::Eth(0x86DD, Ip6(59, Bytes(8, 'x')).substr(0, 44)),
         {{&PC::total_processed, 1}, {&PC::eth, 1}, {&PC::ipv6, 1}, {&PC::discards, 1},
          {&PC::ipv6disc, 1}},
         [](Packet *p, const uint8_t *) { EXPECT_EQ(p->iph, nullptr); }},
        {"ipv6 udp without checksum", fb::Eth(0x86DD, Ip6(17, Hex("0007 0009 000c 0000 74657374"))),
         {{&PC::total_processed, 1}, {&PC::eth, 1}, {&PC::ipv6, 1}, {&PC::ip6ext, 1}, {&PC::udp6, 1}},
         [](Packet *p, const uint8_t *) { EXPECT_EQ(p->csum_flags, CSE_UDP); }},
        {"icmpv6 echo", fb::Eth(0x86DD, Ip6(58, fb::Icmp6(kA6, kB6, 128, 0, 0x00010001, ""))),
         {{&PC::total_processed, 1}, {&PC::eth, 1}, {&PC::ipv6, 1}, {&PC::ip6ext, 1}, {&PC::icmp6, 1}},
         [](Packet *p, const uint8_t *) {
             EXPECT_NE(p->icmp6h, nullptr);
             EXPECT_EQ(p->dsize, 0);
             EXPECT_EQ(p->icmp_caplen, 8);
         }},
        {"icmpv6 echo of 7 bytes", fb::Eth(0x86DD, Ip6(58, Hex("80 00 0000 000000"))),
         {{&PC::total_processed, 1}, {&PC::eth, 1}, {&PC::ipv6, 1}, {&PC::ip6ext, 1}, {&PC::icmp6, 1},
          {&PC::discards, 1}, {&PC::icmpdisc, 1}},
         [](Packet *p, const uint8_t *) {
             // Unlike the 7-byte echo over IPv4, which leaves icmph null and the captured length
             // at 0, this one keeps icmph. Whoever reads the id or the sequence number has to
             // check icmp_caplen first.
             EXPECT_EQ(p->icmp6h, nullptr);
             /* the header stays, but an output can tell the id is not there */
             EXPECT_NE(p->icmph, nullptr);
             EXPECT_EQ(p->icmp_caplen, 7);
         }},
        {"icmpv6 unreachable quoting udp",
         fb::Eth(0x86DD, Ip6(58, fb::Icmp6(kA6, kB6, 1, 4, 0, Ip6(17, fb::Udp(kB6, kA6, 53, 5353, "q")).substr(0, 48)))),
         {{&PC::total_processed, 1}, {&PC::eth, 1}, {&PC::ipv6, 1}, {&PC::ip6ext, 1}, {&PC::icmp6, 1},
          {&PC::embdip, 1}},
         [](Packet *p, const uint8_t *) {
             // A quoted IPv6 header leaves orig_iph null. To know whether a packet was quoted at
             // all, go by orig_family and not by that pointer.
             EXPECT_EQ(p->orig_family, AF_INET6);
             EXPECT_EQ(p->orig_iph, nullptr);
             ASSERT_NE(p->orig_udph, nullptr);
             EXPECT_EQ(p->orig_sp, 53);
             EXPECT_EQ(p->orig_iph_api->orig_iph_ret_hlen(p), 10);
         }},
        {"icmpv4 in ipv6 quoting an ipv4 header",
         fb::Eth(0x86DD, Ip6(1, fb::Icmp(3, 1, 0, quoted_udp.substr(0, 28)))),
         {{&PC::total_processed, 1}, {&PC::eth, 1}, {&PC::ipv6, 1}, {&PC::ip6ext, 1}, {&PC::icmp, 1}},
         [](Packet *p, const uint8_t *) {
             ASSERT_NE(p->orig_iph, nullptr);
             // The addresses of the quoted header carry their own family and width, so they must
             // be set up as IPv4 even though the outer packet is IPv6.
             EXPECT_EQ(p->orig_ip4h->ip_src.family, AF_INET);
             EXPECT_EQ(p->orig_ip4h->ip_src.bits, 32);
         }},
        {"ppp with address and control", Hex("ff03 0021") + UdpIp4(),
         {{&PC::total_processed, 1}},
         [this](Packet *p, const uint8_t *) {
             // The two bytes ff 03 are skipped when they are there. The data starts with the
             // protocol number, so its size is 2 + 32, and the datagram is not decoded further.
             EXPECT_EQ(Offset(p->data), 2u);
             EXPECT_EQ(p->dsize, 2 + 32);
         },
         DLT_PPP},
        {"ppp of two bytes ff 03", Hex("ff03"), {{&PC::total_processed, 1}},
         [](Packet *p, const uint8_t *) { EXPECT_EQ(p->dsize, 0); }, DLT_PPP},
        {"ppp serial falling back on cisco hdlc", Hex("0f00 0800") + UdpIp4(),
         {{&PC::total_processed, 2}, {&PC::ip, 1}, {&PC::udp, 1}},
         [](Packet *p, const uint8_t *) { EXPECT_EQ(p->dp, 53); }, DLT_PPP_SERIAL},
        {"link type without a decoder", fb::Eth(0x0800, UdpIp4()), {},
         [](Packet *p, const uint8_t *) {
             // An unknown link type moves no counter, not even total_processed, but the link type
             // is still noted in the record.
             EXPECT_EQ(p->iph, nullptr);
             EXPECT_EQ(p->family, 0);
             EXPECT_EQ(p->linktype, 106);
         },
         106},
    };

    RunRows(rows);
}

/* ---- the other link types ---------------------------------------------- */

Bytes Ip6Udp(const Bytes &payload = "q6") { return Ip6(17, fb::Udp(kA6, kB6, 5353, 53, payload)); }

/* EAPOL of the given packet type around `body`, in an 802.11 data frame. */
Bytes WifiEapol(uint8_t type, const Bytes &body)
{
    // The EAPOL header has 4 bytes: version, type and a two-byte length. The high byte of the
    // length is fixed at 0, so body must stay under 256 bytes for the length to be right.
    Bytes eapol = Hex("01") + (char)type + Hex("00") + (char)body.size();
    // The 802.11 header takes 24 bytes and LLC with SNAP 8, so the EAPOL header starts at 32 and
    // its body at 36.
    return fb::Wifi(0x08, 0x01, fb::Snap(0x888E) + eapol + body);
}

/* A Token Ring routing field of `len` bytes, the control word counted. */
Bytes Rif(uint8_t len) { return (char)len + Hex("30") + Bytes(len - 2, '\x11'); }

// The family in the machine's own byte order and 8 bytes of other fields, 12 bytes in all before
// the outer IP header.
Bytes Enc(uint32_t af, const Bytes &rest) { return fb::HostWord(af) + Hex("00000100 00000000") + rest; }

TEST_F(Decoder, OtherLinkTypesFillTheRecordAndCountEachLayer)
{
    // The outer header has addresses of its own, so that a check can tell which of two nested
    // headers ended up in the record.
    fb::Ip4Spec ipip;
    ipip.proto = 4;
    ipip.src = "203.0.113.1";
    ipip.dst = "203.0.113.2";
    const Bytes tcp4 = TcpIp4(), udp4 = UdpIp4(), udp6 = Ip6Udp();
    const Bytes arp = fb::ArpRequest(kA4, kB4);
    const Counts tcp = {{&PC::total_processed, 1}, {&PC::ip, 1}, {&PC::tcp, 1}};
    const Counts udp = {{&PC::total_processed, 1}, {&PC::ip, 1}, {&PC::udp, 1}};
    const Counts six = {{&PC::total_processed, 1}, {&PC::ipv6, 1}, {&PC::ip6ext, 1}, {&PC::udp6, 1}};
    const Counts bare = {{&PC::total_processed, 1}};
    const Counts other = {{&PC::total_processed, 1}, {&PC::other, 1}};
    // Joins two lists for ExpectCounts. The first list is taken by value, so the shared base lists
    // stay unchanged.
    auto plus = [](Counts c, const Counts &more) {
        c.insert(c.end(), more.begin(), more.end());
        return c;
    };
    // Builds a check from two numbers: where the IP header must start and which destination port
    // must come out behind it. The numbers are captured by copy because the check runs long after
    // this call has returned.
    auto at = [this](size_t ip_offset, uint16_t dport) {
        return [this, ip_offset, dport](Packet *p, const uint8_t *) {
            ASSERT_NE(p->iph, nullptr);
            EXPECT_EQ(Offset(p->iph), ip_offset);
            EXPECT_EQ(p->dp, dport);
        };
    };
    // For frames whose payload must be left alone: the link layer may count, but no IP header and
    // no address family may appear.
    auto nothing = [](Packet *p, const uint8_t *) {
        EXPECT_EQ(p->iph, nullptr);
        EXPECT_EQ(p->family, 0);
    };
    const Counts wdata = {{&PC::wifi_data, 1}};

    std::vector<Row> rows = {
        /* 802.11 */
        {"802.11 data carrying ipv4 tcp", fb::Wifi(0x08, 0x01, fb::Snap(0x0800) + tcp4), plus(tcp, wdata),
         [this](Packet *p, const uint8_t *) {
             EXPECT_EQ(Offset(p->wifih), 0u);
             // The two LLC bytes follow the 24-byte header, and the 6 bytes of control and SNAP
             // follow them, so the IP header starts at 32.
             EXPECT_EQ(Offset(p->ehllc), 24u);
             EXPECT_EQ(Offset(p->ehllcother), 26u);
             EXPECT_EQ(Offset(p->iph), 32u);
             EXPECT_EQ(Src(p), kA4);
             EXPECT_EQ(p->dp, 80);
         },
         DLT_IEEE802_11},
        {"802.11 data carrying ipv6 udp", fb::Wifi(0x08, 0x02, fb::Snap(0x86DD) + udp6), plus(six, wdata),
         [this](Packet *p, const uint8_t *) {
             EXPECT_EQ(Offset(p->iph), 32u);
             EXPECT_EQ(p->family, AF_INET6);
         },
         DLT_IEEE802_11},
        {"802.11 data with CF-Ack carrying arp", fb::Wifi(0x18, 0x01, fb::Snap(0x0806) + arp),
         plus({{&PC::total_processed, 1}, {&PC::arp, 1}}, wdata),
         [this](Packet *p, const uint8_t *) {
             // On this link type the ARP header is recorded as well as counted. Token Ring and
             // FDDI below count it and leave the pointer null.
             EXPECT_EQ(Offset(p->ah), 32u);
             EXPECT_EQ(p->proto_bits, (uint32_t)PROTO_BIT__ARP);
         },
         DLT_IEEE802_11},
        {"802.11 data carrying a vlan tag", fb::Wifi(0x08, 0x01, fb::Snap(0x8100) + fb::Vlan(9, 0x0800, udp4)),
         plus(plus(udp, wdata), {{&PC::vlan, 1}}), at(36, 53), DLT_IEEE802_11},
        {"802.11 data of unknown snap type", fb::Wifi(0x28, 0x01, fb::Snap(0x1234) + udp4),
         plus(other, wdata), nothing, DLT_IEEE802_11},
        {"802.11 data with llc, not snap", fb::Wifi(0x08, 0x01, Hex("4242 03") + udp4), plus(bare, wdata),
         [](Packet *p, const uint8_t *) {
             // The two LLC bytes can be read, but they do not announce SNAP, so nothing behind
             // them is interpreted and the datagram stays undecoded.
             EXPECT_NE(p->ehllc, nullptr);
             EXPECT_EQ(p->ehllcother, nullptr);
         },
         DLT_IEEE802_11},
        {"802.11 null data", fb::Wifi(0x48, 0x01, fb::Snap(0x0800) + udp4), plus(bare, wdata),
         [](Packet *p, const uint8_t *) { EXPECT_EQ(p->ehllc, nullptr); }, DLT_IEEE802_11},
        {"802.11 beacon", fb::Wifi(0x80, 0x00, Bytes(12, '\0')), {{&PC::total_processed, 1}, {&PC::wifi_mgmt, 1}},
         [](Packet *p, const uint8_t *) { EXPECT_NE(p->wifih, nullptr); }, DLT_IEEE802_11},
        {"802.11 ack of 10 bytes", Hex("d400 0000 001122334455"),
         {{&PC::total_processed, 1}, {&PC::wifi_control, 1}},
         [](Packet *p, const uint8_t *) {
             EXPECT_NE(p->wifih, nullptr);
             // The frame is exactly 10 bytes long: control, duration and the first address. The
             // second address would start where the frame ends, so it has to be refused although
             // wifih is set.
             EXPECT_NE(WifiHdrField(p, offsetof(WifiHdr, addr1), 6), nullptr);
             EXPECT_EQ(WifiHdrField(p, offsetof(WifiHdr, addr2), 6), nullptr);
         },
         DLT_IEEE802_11},
        {"802.11 qos data", fb::Wifi(0x88, 0x01, Bytes(2, '\0') + fb::Snap(0x0800) + udp4), other,
         nothing, DLT_IEEE802_11},
        {"eapol eap response with its type", WifiEapol(0, Hex("02 07 0009 01") + "user"),
         plus({{&PC::total_processed, 1}, {&PC::eapol, 1}}, wdata),
         [this](Packet *p, const uint8_t *) {
             // The headers nest at fixed steps: EAPOL at 32 and EAP at 36. The type byte comes
             // right after the 4-byte EAP header and is 1 here.
             EXPECT_EQ(Offset(p->eplh), 32u);
             EXPECT_EQ(Offset(p->eaph), 36u);
             ASSERT_NE(p->eaptype, nullptr);
             EXPECT_EQ(*p->eaptype, 1);
         },
         DLT_IEEE802_11},
        {"eap request of 4 bytes has no type", WifiEapol(0, Hex("01 07 0004")),
         plus({{&PC::total_processed, 1}, {&PC::eapol, 1}}, wdata),
         [](Packet *p, const uint8_t *) {
             EXPECT_NE(p->eaph, nullptr);
             // The EAP length of 4 covers the header alone, so there is no type byte to point at.
             EXPECT_EQ(p->eaptype, nullptr);
         },
         DLT_IEEE802_11},
        {"eap success names no type", WifiEapol(0, Hex("03 07 0004 00")),
         plus({{&PC::total_processed, 1}, {&PC::eapol, 1}}, wdata),
         [](Packet *p, const uint8_t *) { EXPECT_EQ(p->eaptype, nullptr); }, DLT_IEEE802_11},
        {"eapol key", WifiEapol(3, Hex("02") + Bytes(43, '\x01')),
         plus({{&PC::total_processed, 1}, {&PC::eapol, 1}}, wdata),
         [this](Packet *p, const uint8_t *) { EXPECT_EQ(Offset(p->eapolk), 36u); }, DLT_IEEE802_11},
        {"eapol key of 40 bytes", WifiEapol(3, Hex("02") + Bytes(39, '\x01')),
         plus({{&PC::total_processed, 1}, {&PC::eapol, 1}, {&PC::discards, 1}}, wdata),
         [](Packet *p, const uint8_t *) { EXPECT_NE(p->eapolk, nullptr); }, DLT_IEEE802_11},
        {"eapol start", WifiEapol(1, ""), plus({{&PC::total_processed, 1}, {&PC::eapol, 1}}, wdata),
         [](Packet *p, const uint8_t *) {
             // This packet type has no body; only the EAPOL header itself may be recorded.
             EXPECT_NE(p->eplh, nullptr);
             EXPECT_EQ(p->eaph, nullptr);
             EXPECT_EQ(p->eapolk, nullptr);
         },
         DLT_IEEE802_11},

        /* Token Ring */
        {"token ring ipv4 udp", fb::TokenRing("", 0x0800, udp4), udp,
         [this](Packet *p, const uint8_t *) {
             EXPECT_EQ(Offset(p->trh), 0u);
             // The Token Ring header takes 14 bytes, and LLC with SNAP another 8, so the IP header
             // starts at 22. Without a routing field trhmr has to stay null.
             EXPECT_EQ(Offset(p->trhllc), 14u);
             EXPECT_EQ(p->trhmr, nullptr);
             EXPECT_EQ(Offset(p->iph), 22u);
         },
         DLT_IEEE802},
        {"token ring with a routing field of 6", fb::TokenRing(Rif(6), 0x0800, tcp4), tcp,
         [this](Packet *p, const uint8_t *) {
             // The routing field lies between the two headers and pushes all that follows by its 6
             // bytes: LLC from 14 to 20, IP from 22 to 28.
             EXPECT_EQ(Offset(p->trhmr), 14u);
             EXPECT_EQ(Offset(p->trhllc), 20u);
             EXPECT_EQ(Offset(p->iph), 28u);
         },
         DLT_IEEE802},
        {"token ring arp is only counted", fb::TokenRing("", 0x0806, arp),
         {{&PC::total_processed, 1}, {&PC::arp, 1}},
         [](Packet *p, const uint8_t *) { EXPECT_EQ(p->ah, nullptr); }, DLT_IEEE802},
        {"token ring vlan", fb::TokenRing("", 0x8100, fb::Vlan(5, 0x0800, udp4)), plus(udp, {{&PC::vlan, 1}}),
         at(26, 53), DLT_IEEE802},
        {"token ring unknown snap type", fb::TokenRing("", 0x4242, udp4), other, nothing, DLT_IEEE802},
        {"token ring llc not snap", Bytes(14, '\x10') + Rif(6) + Hex("4242 03") + Bytes(30, 'x'), bare,
         [](Packet *p, const uint8_t *) {
             // The routing field was read before the LLC bytes turned out not to announce SNAP, so
             // it stays in the record while the LLC pointer does not.
             EXPECT_NE(p->trhmr, nullptr);
             EXPECT_EQ(p->trhllc, nullptr);
         },
         DLT_IEEE802},

        /* FDDI */
        {"fddi ipv4 tcp", fb::Fddi(0x0800, tcp4), tcp,
         [this](Packet *p, const uint8_t *) {
             EXPECT_EQ(Offset(p->fddihdr), 0u);
             // The 13-byte FDDI header, 2 bytes of service access points and 6 of control and SNAP
             // put the IP header at 21.
             EXPECT_EQ(Offset(p->fddisaps), 13u);
             EXPECT_EQ(Offset(p->fddiiparp), 15u);
             EXPECT_EQ(Offset(p->iph), 21u);
         },
         DLT_FDDI},
        {"fddi arp is only counted", fb::Fddi(0x0806, arp), {{&PC::total_processed, 1}, {&PC::arp, 1}},
         [](Packet *p, const uint8_t *) { EXPECT_EQ(p->ah, nullptr); }, DLT_FDDI},
        {"fddi vlan", fb::Fddi(0x8100, fb::Vlan(5, 0x0800, udp4)), plus(udp, {{&PC::vlan, 1}}), at(25, 53),
         DLT_FDDI},
        {"fddi unknown snap type", fb::Fddi(0x9999, udp4), other, nothing, DLT_FDDI},
        {"fddi sna", fb::Fddi(0, "").substr(0, 13) + Hex("0800 0000") + udp4, bare,
         [this](Packet *p, const uint8_t *) {
             // These access points select a different layout behind the same 13 + 2 bytes, so the
             // datagram that follows must not be decoded.
             EXPECT_EQ(Offset(p->fddisna), 15u);
             EXPECT_EQ(p->iph, nullptr);
         },
         DLT_FDDI},
        {"fddi saps aa/03", fb::Fddi(0, "").substr(0, 13) + Hex("aa03 0000") + udp4, bare,
         [this](Packet *p, const uint8_t *) {
             // Both access point bytes matter: aa in the first alone does not make it SNAP, and
             // the frame takes the general path.
             EXPECT_EQ(Offset(p->fddiother), 14u);
             EXPECT_EQ(p->fddiiparp, nullptr);
         },
         DLT_FDDI},

        /* Linux cooked capture */
        {"sll ipv4 tcp", fb::Sll(0x0800, tcp4), tcp,
         [this](Packet *p, const uint8_t *) {
             EXPECT_EQ(Offset(p->sllh), 0u);
             // The cooked header has a fixed 16 bytes, and its protocol field picks the next
             // decoder as an Ethernet type would.
             EXPECT_EQ(Offset(p->iph), 16u);
         },
         DLT_LINUX_SLL},
        {"sll ipv6 udp", fb::Sll(0x86DD, udp6), six, [](Packet *p, const uint8_t *) { EXPECT_EQ(p->dp, 53); },
         DLT_LINUX_SLL},
        {"sll arp", fb::Sll(0x0806, arp), {{&PC::total_processed, 1}, {&PC::arp, 1}},
         [this](Packet *p, const uint8_t *) { EXPECT_EQ(Offset(p->ah), 16u); }, DLT_LINUX_SLL},
        {"sll vlan", fb::Sll(0x8100, fb::Vlan(5, 0x0800, udp4)), plus(udp, {{&PC::vlan, 1}}), at(20, 53),
         DLT_LINUX_SLL},
        {"sll ipx", fb::Sll(0x8137, "ipx"), {{&PC::total_processed, 1}, {&PC::ipx, 1}}, nothing, DLT_LINUX_SLL},
        {"sll 802.3", fb::Sll(0x0001, udp4), other, nothing, DLT_LINUX_SLL},
        {"sll 802.2", fb::Sll(0x0004, udp4), other, nothing, DLT_LINUX_SLL},
        {"sll unknown protocol", fb::Sll(0x4321, udp4), other, nothing, DLT_LINUX_SLL},

        /* pflog */
        {"pflog length 45: the 48-byte layout", fb::Pflog(45, AF_INET, tcp4), tcp,
         [this](Packet *p, const uint8_t *) {
             // The length field leaves out padding: 45 is rounded up to 48, and the IP header
             // starts there. Which of the two header pointers is set tells the layouts apart.
             EXPECT_EQ(Offset(p->pf2h), 0u);
             EXPECT_EQ(p->pf3h, nullptr);
             EXPECT_EQ(Offset(p->iph), 48u);
         },
         DLT_PFLOG},
        {"pflog length 61: the 64-byte layout, ipv6", fb::Pflog(61, AF_INET6, udp6), six,
         [this](Packet *p, const uint8_t *) {
             // Here 61 is rounded up to 64, which selects the longer layout.
             EXPECT_EQ(Offset(p->pf3h), 0u);
             EXPECT_EQ(Offset(p->iph), 64u);
         },
         DLT_PFLOG},
        {"pflog length 44 is bad", fb::Pflog(44, AF_INET, tcp4), bare, nothing, DLT_PFLOG},
        {"pflog length 49 is bad", fb::Pflog(49, AF_INET, tcp4), bare, nothing, DLT_PFLOG},
        {"pflog unknown family", fb::Pflog(48, 99, tcp4), other, nothing, DLT_PFLOG},
        {"old pflog ipv4", fb::HostWord(AF_INET) + Bytes(24, '\0') + udp4, udp,
         [this](Packet *p, const uint8_t *) {
             EXPECT_EQ(Offset(p->pf1h), 0u);
             // The old layout has no length field to go by, just a fixed 28 bytes that begin with
             // the address family.
             EXPECT_EQ(Offset(p->iph), 28u);
         },
         0, DecodeOldPflog},
        {"old pflog ipv6", fb::HostWord(AF_INET6) + Bytes(24, '\0') + udp6, six,
         [this](Packet *p, const uint8_t *) { EXPECT_EQ(Offset(p->iph), 28u); }, 0, DecodeOldPflog},
        {"old pflog unknown family", fb::HostWord(htonl(AF_INET)) + Bytes(24, '\0') + udp4, other, nothing, 0,
         DecodeOldPflog},

        /* headers that are only skipped */
        {"null", fb::HostWord(AF_INET) + udp4, udp, at(4, 53), DLT_NULL},
        {"loopback", Hex("00000002") + tcp4, tcp, at(4, 80), DLT_LOOP},
        {"null carrying ipv6 goes to the ipv4 decoder", fb::HostWord(AF_INET6) + udp6,
         {{&PC::total_processed, 1}, {&PC::ip, 1}, {&PC::discards, 1}, {&PC::ipdisc, 1}}, nothing, DLT_NULL},
        {"slip", Bytes(16, '\0') + udp4, udp, at(16, 53), DLT_SLIP},
        {"raw ipv4", tcp4, tcp, at(0, 80), DLT_RAW},
        {"raw ipv6", udp6, six, at(0, 53), DLT_RAW},
        {"raw ipv4 link type", udp4, udp, at(0, 53), DLT_IPV4},
        {"raw ipv6 link type", udp6, six, at(0, 53), DLT_IPV6},
        {"raw of version 0", Hex("00") + udp4, bare, nothing, DLT_RAW},
        {"raw, empty", "", bare, nothing, DLT_RAW},
        {"cisco hdlc unicast", Hex("0f00 0800") + udp4, udp, at(4, 53), DLT_C_HDLC},
        {"cisco hdlc broadcast", Hex("8f00 0800") + tcp4, tcp, at(4, 80), DLT_C_HDLC},
        {"cisco hdlc ipv6 is not decoded", Hex("0f00 86dd") + udp6, other, nothing, DLT_C_HDLC},
        {"enc skips the outer ip header", Enc(AF_INET, fb::Ipv4(ipip, tcp4).substr(0, 20) + tcp4), tcp,
         [this](Packet *p, const uint8_t *) {
             // 12 bytes of encapsulation header and 20 of outer IP header are skipped. The source
             // is the inner address, which shows that the outer header did not get into the
             // record.
             EXPECT_EQ(Offset(p->iph), 32u);
             EXPECT_EQ(Src(p), kA4);
         },
         DLT_ENC},
        {"enc unknown family", Enc(AF_INET6, Bytes(20, '\0') + udp6), bare, nothing, DLT_ENC},
        {"isdn raw ip", Hex("0000") + udp4, udp, at(2, 53), 0, DecodeI4LRawIPPkt},
        {"isdn raw ip of one byte", Hex("00"), other, nothing, 0, DecodeI4LRawIPPkt},
        {"isdn cisco", Hex("0f00 0800") + udp4, udp, at(4, 53), 0, DecodeI4LCiscoIPPkt},
        {"isdn cisco of three bytes", Hex("0f0008"), other, nothing, 0, DecodeI4LCiscoIPPkt},
    };
    conf_.logging_flags = 0; /* the unknown enc family is reported anyway */
    // The capture spans all rows, and just one of them has an address family to complain about.
    // The text must match that single warning exactly, so a message from any other row fails here
    // too.
    testing::internal::CaptureStderr();
    RunRows(rows);
    std::string err = testing::internal::GetCapturedStderr();
    char warning[80];
    snprintf(warning, sizeof(warning), "[!] WARNING: Unknown address family! (af: 0x%x)\n", AF_INET6);
    EXPECT_EQ(err, warning);
}

/* Every length below each header boundary, with the exact message (and
 * none without verbose mode, unless it is always written); the copy of the
 * frame is exactly that long. */
TEST_F(Decoder, TruncatedLinkHeadersAreReported)
{
    using Msg = std::function<std::string(size_t)>;
    // Makes the expected message for a frame of n bytes. A second number that is negative means
    // the format has one "%d"; otherwise the length needed comes after the length found. The
    // formats must have just as many marks as are filled.
    auto fmt = [](const char *f, int second = -1) -> Msg {
        return [f, second](size_t n) {
            char buf[200];
            if (second < 0)
                snprintf(buf, sizeof(buf), f, (int)n);
            else
                snprintf(buf, sizeof(buf), f, (int)n, second);
            return std::string(buf);
        };
    };
    // For messages that do not name a length. The argument is dropped, so both kinds of message
    // can stand in the same table.
    auto fixed = [](const char *text) -> Msg { return [text](size_t) { return std::string(text); }; };
    const char *tr = "Captured data length < Token Ring header length! (%d < %d bytes)\n";
    const char *fddi = "Captured data length < FDDI header length! (%d %d bytes)\n";
    const char *enc = "Captured data length < Encap header length!  (%d bytes)\n";
    const Bytes udp4 = UdpIp4();
    const Bytes wifi = fb::Wifi(0x08, 0x01, fb::Snap(0x0800) + udp4);
    const Bytes fddi_head = fb::Fddi(0, "").substr(0, 13);

    struct Case {
        const char *name;
        int linktype;
        Bytes frame;
        // The upper end is the first length at which this message no longer appears. Neighbouring
        // rows meet there: 802.11 fails in its own header below 10, in LLC from 10 to 25 and in
        // SNAP from 26 to 31.
        size_t from, to; /* the lengths [from, to) */
        Msg msg;
        // Set for a message that is written without verbose mode as well, which SLIP's is.
        bool always = false;
        FirstLayerDecoder direct = nullptr;
        // Most truncated link headers are reported without counting a discard; the EAPOL rows are
        // the ones that expect 1.
        uint64_t discards = 0;
    } cases[] = {
        {"802.11", DLT_IEEE802_11, wifi, 0, 10,
         fmt("Captured data length < IEEE 802.11 header length! (%d bytes)\n")},
        {"802.11 llc", DLT_IEEE802_11, wifi, 10, 26, fixed("Not enough data for EthLlc header\n")},
        {"802.11 snap", DLT_IEEE802_11, wifi, 26, 32, fixed("Not enough data for EthLlcOther header\n")},
        {"eapol", DLT_IEEE802_11, WifiEapol(0, Hex("02 07 0009 01") + "user"), 32, 36,
         fixed("Truncated packet\n"), false, nullptr, 1},
        {"eap", DLT_IEEE802_11, WifiEapol(0, Hex("02 07 0009 01") + "user"), 36, 40,
         fixed("Truncated packet\n"), false, nullptr, 1},
        {"eapol key", DLT_IEEE802_11, WifiEapol(3, Hex("02") + Bytes(43, '\x01')), 36, 80,
         fixed("Truncated packet\n"), false, nullptr, 1},
        {"token ring", DLT_IEEE802, fb::TokenRing("", 0x0800, udp4), 0, 22, fmt(tr, 22)},
        {"token ring routing field", DLT_IEEE802, fb::TokenRing(Rif(6), 0x0800, udp4), 22, 46, fmt(tr, 40)},
        {"fddi", DLT_FDDI, fb::Fddi(0x0800, udp4), 0, 15, fmt(fddi, 15)},
        {"fddi snap", DLT_FDDI, fb::Fddi(0x0800, udp4), 15, 21, fmt(fddi, 21)},
        {"fddi sna", DLT_FDDI, fddi_head + Hex("0800 0000"), 15, 17, fmt(fddi, 17)},
        {"fddi other saps", DLT_FDDI, fddi_head + Hex("0303 0000"), 15, 16, fmt(fddi, 16)},
        {"sll", DLT_LINUX_SLL, fb::Sll(0x0800, udp4), 0, 16,
         fmt("Captured data length < SLL header length (your libpcap is broken?)! (%d bytes)\n")},
        {"pflog", DLT_PFLOG, fb::Pflog(48, AF_INET, udp4), 0, 45,
         fmt("Captured data length < minimum Pflog length! (%d < %d)\n", 45)},
        {"pflog 48-byte header", DLT_PFLOG, fb::Pflog(48, AF_INET, udp4), 45, 48,
         fmt("Captured data length < Pflog header length! (%d < %d)\n", 48)},
        {"pflog 64-byte header", DLT_PFLOG, fb::Pflog(64, AF_INET, udp4), 45, 64,
         fmt("Captured data length < Pflog header length! (%d < %d)\n", 64)},
        {"old pflog", 0, fb::HostWord(AF_INET) + Bytes(24, '\0') + udp4, 0, 28,
         fmt("Captured data length < Pflog header length! (%d bytes)\n"), false, DecodeOldPflog},
        {"null", DLT_NULL, fb::HostWord(AF_INET) + udp4, 0, 4, fmt("NULL header length < captured len! (%d bytes)\n")},
        {"loopback", DLT_LOOP, Hex("00000002") + udp4, 0, 4, fmt("NULL header length < captured len! (%d bytes)\n")},
        {"slip", DLT_SLIP, Bytes(16, '\0') + udp4, 0, 16, fmt("SLIP header length < captured len! (%d bytes)\n"),
         true},
        {"cisco hdlc", DLT_C_HDLC, Hex("0f00 0800") + udp4, 0, 4,
         fmt("Captured data length < CHDLC header length (%d bytes)\n")},
        {"enc", DLT_ENC, Enc(AF_INET, Bytes(20, '\0') + udp4), 0, 12, fmt(enc)},
        {"enc without the outer ip header", DLT_ENC, Enc(AF_INET, Bytes(20, '\0') + udp4), 12, 32, fmt(enc)},
    };
    for (const Case &c : cases) {
        for (size_t n = c.from; n < c.to; n++) {
            SCOPED_TRACE(std::string(c.name) + " of " + std::to_string(n) + " bytes");
            // Both modes run for each length, since the record and the counters must come out the
            // same whether or not a message is written.
            for (bool verbose : {true, false}) {
                conf_.logging_flags = verbose ? LOGGING_FLAG__VERBOSE : 0;
                testing::internal::CaptureStderr();
                Packet *p = Decode(c.frame.substr(0, n), c.linktype, 0, c.direct);
                std::string err = testing::internal::GetCapturedStderr();
                EXPECT_EQ(err, verbose || c.always ? c.msg(n) : "");
                EXPECT_EQ(p->iph, nullptr);
                // Even an empty frame counts as processed, so this total also includes frames that
                // yielded nothing.
                EXPECT_EQ(pc.total_processed, 1u);
                EXPECT_EQ(pc.discards, c.discards);
            }
        }
    }
    /* an empty raw capture and short ISDN framings say nothing */
    conf_.logging_flags = LOGGING_FLAG__VERBOSE;
    testing::internal::CaptureStderr();
    Decode("", DLT_RAW);
    Decode(Hex("00"), 0, 0, DecodeI4LRawIPPkt);
    Decode(Hex("000000"), 0, 0, DecodeI4LCiscoIPPkt);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(Decoder, LinkNoticesOfTheOtherLinkTypes)
{
    struct Case {
        int linktype;
        const char *msg;
    } cases[] = {
        {DLT_SLIP, "Second layer header parsing for this datalink isn't implemented yet\n"},
        {DLT_RAW, "There's no second layer header available for this datalink\n"},
        {DLT_IPV4, "There's no second layer header available for this datalink\n"},
        {DLT_IPV6, "There's no second layer header available for this datalink\n"},
        {DLT_NULL, "Data link layer header parsing for this network  type isn't implemented yet\n"},
        {DLT_LOOP, "Data link layer header parsing for this network  type isn't implemented yet\n"},
        {DLT_IEEE802_11, ""},
        {DLT_IEEE802, ""},
        {DLT_FDDI, ""},
        {DLT_LINUX_SLL, ""},
        {DLT_PFLOG, ""},
        {DLT_C_HDLC, ""},
        {DLT_ENC, ""},
    };
    // 16 zero bytes suit SLIP, whose header is skipped unread. For the other link types the frame
    // may be nonsense, as this test looks at the notices and not at the decoding.
    const Bytes frame = Bytes(16, '\0') + UdpIp4();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.linktype);
        // Set again for each row, because writing the notice turns the flag off.
        conf_.output_flags = OUTPUT_FLAG__SHOW_DATA_LINK;
        testing::internal::CaptureStderr();
        // Decoded twice, so that a notice repeated for a second packet would make the text too
        // long.
        Decode(frame, c.linktype);
        Decode(frame, c.linktype);
        std::string err = testing::internal::GetCapturedStderr();
        if (c.linktype == DLT_ENC) /* the family word of these zero bytes is 0 */
            err = err.substr(std::min(err.size(), 2 * strlen("[!] WARNING: Unknown address family! (af: 0x0)\n")));
        EXPECT_EQ(err, c.msg);
        // The flag is off exactly when a notice was written. A link type without a notice leaves
        // it on for a later packet.
        EXPECT_EQ(CvOutputDataLink() == 0, *c.msg != '\0');
    }
}

/* Frames of 10 to 29 bytes record a header shorter than its view: the
 * helper gives a field only when every byte of it was captured. */
TEST_F(Decoder, WifiHeaderFieldsOnlyWhereCaptured)
{
    // 24 bytes of header and 6 more, so that at full length even the fourth address can be read.
    const Bytes beacon = fb::Wifi(0x80, 0x00, Bytes(6, '\0'));
    struct Field {
        size_t offset, width;
    } fields[] = {{offsetof(WifiHdr, frame_control), 2}, {offsetof(WifiHdr, duration_id), 2},
                  {offsetof(WifiHdr, addr1), 6},         {offsetof(WifiHdr, addr2), 6},
                  {offsetof(WifiHdr, addr3), 6},         {offsetof(WifiHdr, seq_control), 2},
                  {offsetof(WifiHdr, addr4), 6}};
    // The full length is included, so each field is tried on both sides of its last byte.
    for (size_t n = 0; n <= beacon.size(); n++) {
        SCOPED_TRACE(n);
        Packet *p = Decode(beacon.substr(0, n), DLT_IEEE802_11);
        EXPECT_EQ(p->wifih != nullptr, n >= 10);
        for (const Field &f : fields) {
            const uint8_t *at = WifiHdrField(p, f.offset, f.width);
            // Two conditions hold together: the header was recorded at all, which takes 10 bytes,
            // and the field ends inside the capture. With 15 bytes the second address, bytes 10 to
            // 15, still lacks its last one; with 16 it is given.
            EXPECT_EQ(at != nullptr, n >= 10 && n >= f.offset + f.width) << "field at " << f.offset;
            if (at != nullptr) {
                EXPECT_EQ(Offset(at), f.offset);
            }
        }
    }
    // No packet at all gives null as well, so callers need not test for it first.
    EXPECT_EQ(WifiHdrField(nullptr, 0, 2), nullptr);
}

/* The decoder dumps the LLC and SNAP headers of an 802.11 data frame to
 * standard output only in its debug category. */
TEST_F(Decoder, WifiDumpsItsSnapHeaderOnlyWhenTracing)
{
    const Bytes frame = fb::Wifi(0x08, 0x01, fb::Snap(0x0800) + UdpIp4());
    testing::internal::CaptureStdout();
    Decode(frame, DLT_IEEE802_11);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    // Both debug globals outlive the test, so their old values are kept here. They are put back
    // before the first ASSERT below, because a failed ASSERT leaves the function at once and would
    // let later tests run with tracing on.
    const int saved_level = debug_level, saved_read = debug_level_read;
    debug_level = DEBUG_DECODE;
    debug_level_read = 1;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    Decode(frame, DLT_IEEE802_11);
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    debug_level = saved_level;
    debug_level_read = saved_read;
    // The SNAP bytes are the control byte 03, three organisation bytes of 0 and the type 0800.
    size_t llc = out.find("AA AA "), snap = out.find("03 00 00 00 08 00 ");
    ASSERT_NE(llc, std::string::npos) << out;
    ASSERT_NE(snap, std::string::npos) << out;
    // The order matters as much as the text: raw LLC bytes, their explanation, raw SNAP bytes,
    // their explanation. A dump that came too early or too late would sit under the wrong heading.
    EXPECT_LT(llc, out.find("LLC Header:\n"));
    EXPECT_LT(out.find("   SSAP: 0xAA\n"), snap);
    size_t proto = out.find("   PROTO: 0x0800\n");
    ASSERT_NE(proto, std::string::npos) << out;
    EXPECT_LT(snap, proto);
    // The dump belongs on standard output; nothing of it may appear among the messages.
    EXPECT_EQ(err, "");
}

TEST_F(Decoder, BadChecksumsAreFlaggedAndDecodedAnyway)
{
    struct Case {
        const char *name;
        Bytes frame;
        // Counted from the start of the frame and placed in the checksum field itself: byte 10 of
        // the IP header, 16 of TCP, 6 of UDP and 2 of ICMP. No length or port changes, so only the
        // sum is wrong.
        size_t byte; /* flipped */
        uint8_t flag;
    } cases[] = {
        {"ip header", fb::Eth(0x0800, UdpIp4()), 14 + 10, CSE_IP},
        {"tcp", fb::Eth(0x0800, TcpIp4()), 14 + 20 + 16, CSE_TCP},
        {"udp", fb::Eth(0x0800, UdpIp4()), 14 + 20 + 6, CSE_UDP},
        {"icmp", fb::Eth(0x0800, IcmpIp4(fb::Icmp(8, 0, 1, "x"))), 14 + 20 + 2, CSE_ICMP},
        {"tcp over ipv6", fb::Eth(0x86DD, Ip6(6, fb::Tcp(kA6, kB6, {}, "odd"))), 14 + 40 + 16, CSE_TCP},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Exclusive-or with a value other than 0 always changes the byte. It alters the row's own
        // frame, which is why the loop variable is not const.
        c.frame[c.byte] ^= 0x5a;
        Packet *p = Decode(c.frame);
        // The comparison is for equality, so a bad sum in one layer must not set the flag of
        // another: with the IP header's sum broken, UDP still passes.
        EXPECT_EQ(p->csum_flags, c.flag);
        EXPECT_NE(p->iph, nullptr);
        EXPECT_NE(p->data, nullptr);
    }
}

TEST_F(Decoder, TcpOptionTables)
{
    struct Case {
        const char *options;
        int count;
    } cases[] = {
        {"02 04 05 b4 01 00 00 00", 3},                 /* MSS, NOP, EOL; the rest unread */
        {"01 03 04 07 00 00 00 00", 1},                 /* window scale of length 4 */
        {"01 05 02 00", 1},                             /* SACK without a block */
        {"05 0a 00000001 00000002 0000", 2},            /* SACK with one block, EOL */
        {"13 12 000102030405060708090a0b0c0d0e0f 0000", 2}, /* MD5 signature, EOL */
        {"08 0a 00000001", 0},                          /* timestamp cut by the data offset */
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.options);
        fb::TcpSpec t;
        t.options = Hex(c.options);
        Packet *p = Decode(fb::Eth(0x0800, TcpIp4(t, "")));
        ASSERT_NE(p->tcph, nullptr);
        // The end-of-list option takes an entry of its own here, which gives 3 for the first row;
        // the IP option table leaves it out. A malformed option ends the reading and gets no
        // entry, but those before it are kept.
        EXPECT_EQ(p->tcp_option_count, c.count);
    }
    fb::TcpSpec mss;
    mss.options = Hex("02 04 05 b4 01 00 00 00");
    Packet *p = Decode(fb::Eth(0x0800, TcpIp4(mss, "")));
    EXPECT_EQ(p->tcp_options[0].len, 2);
    // Past the Ethernet, IP and fixed TCP headers, and past the option's own kind and length
    // bytes: 56.
    EXPECT_EQ(Offset(p->tcp_options[0].data), 14u + 20u + 20u + 2u);
    EXPECT_EQ(p->tcp_options[2].code, 0);
}

TEST_F(Decoder, TcpAndUdpLengthChecks)
{
    struct Case {
        const char *name;
        Bytes segment;
        uint8_t proto;
        // The counter of the protocol that must reject the segment. It moves together with the
        // general one.
        uint64_t PacketCount::*disc;
    } cases[] = {
        {"tcp data offset 4", fb::Tcp(kA4, kB4, {}, "").replace(12, 1, "\x40"), 6, &PC::tdisc},
        {"tcp offset past the segment", fb::Tcp(kA4, kB4, {}, "").replace(12, 1, "\x60"), 6, &PC::tdisc},
        {"tcp of 19 bytes", Bytes(19, '\0'), 6, &PC::tdisc},
        {"udp length 7", Hex("0001 0002 0007 0000 00"), 17, &PC::udisc},
        {"udp length one short", Hex("0001 0002 000b 0000 000000 00"), 17, &PC::udisc},
        {"udp length one long", Hex("0001 0002 000d 0000 000000 00"), 17, &PC::udisc},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fb::Ip4Spec ip;
        // The spec defaults to TCP, so the protocol has to be set for the UDP rows to reach the
        // UDP decoder.
        ip.proto = c.proto;
        Packet *p = Decode(fb::Eth(0x0800, fb::Ipv4(ip, c.segment)));
        // A rejected segment leaves no transport header behind, so a null pointer is a dependable
        // sign of it.
        EXPECT_EQ(p->tcph, nullptr);
        EXPECT_EQ(p->udph, nullptr);
        EXPECT_EQ(pc.*(c.disc), 1u);
        EXPECT_EQ(pc.discards, 1u);
    }
    /* an IPv4 UDP datagram without checksum is never flagged */
    fb::Ip4Spec ip;
    ip.proto = 17;
    // The length 9 covers the 8-byte header and one byte of data. A checksum of 0 means "none" in
    // IPv4; over IPv6 the same 0 is flagged as CSE_UDP in the table of frames above.
    Packet *p = Decode(fb::Eth(0x0800, fb::Ipv4(ip, Hex("0001 0002 0009 0000 ff"))));
    EXPECT_NE(p->udph, nullptr);
    EXPECT_EQ(p->csum_flags, 0);
}

TEST_F(Decoder, IPv4HeaderChecks)
{
    fb::Ip4Spec bogus;
    Bytes ihl4 = fb::Ipv4(bogus, Bytes(8, 'x'));
    // Version 4 with a header length of 4 words, or 16 bytes.
    ihl4[0] = 0x44;
    fb::Ip4Spec too_long;
    // The builder writes this into the length field whatever the real size, which is 21 bytes
    // here.
    too_long.total_len = 200;
    fb::Ip4Spec too_short;
    // One less than the header's own 20 bytes.
    too_short.total_len = 19;
    struct Case {
        const char *name;
        Bytes datagram;
        // Whether inner_iph is set in spite of the failure. It is as soon as 20 bytes are there,
        // before the fields are checked, so it may point at a header that was refused.
        bool inner;
    } cases[] = {
        {"19 bytes", Bytes(19, '\x45'), false},
        {"header length 16", ihl4, true},
        {"length field past the capture", fb::Ipv4(too_long, "x"), true},
        {"length field below the header", fb::Ipv4(too_short, "x"), true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Packet *p = Decode(fb::Eth(0x0800, c.datagram));
        EXPECT_EQ(p->iph, nullptr);
        EXPECT_EQ(p->family, 0);
        EXPECT_EQ(p->inner_iph != nullptr, c.inner);
        EXPECT_EQ(pc.ipdisc, 1u);
    }
    /* Ethernet padding: only the datagram's own bytes count */
    Packet *p = Decode(fb::Eth(0x0800, UdpIp4() + Bytes(10, '\0')));
    ASSERT_NE(p->udph, nullptr);
    EXPECT_EQ(p->dsize, 4);
    EXPECT_EQ(p->actual_ip_len, 32);
}

TEST_F(Decoder, MplsStackDepthAndPayloadType)
{
    // The bottom label, straight in front of the IP header, with exp 5 and a time to live of 64.
    Bytes one = fb::MplsLabel(18, 5, true, 64) + UdpIp4();
    // Puts a second label on top. Its bottom-of-stack bit is clear, so the decoder has to go on to
    // the next one.
    Bytes two = fb::MplsLabel(100, 0, false, 64) + one;
    struct Case {
        const char *name;
        // The largest number of labels accepted: 1 takes one label and refuses two, 0 refuses any
        // stack, and -1 sets no limit.
        long depth;
        // What an ordinary label is taken to carry: 1 is IPv4, 0 leaves it undecoded, and 2 is
        // used for Ethernet in the tests below. The reserved bottom label 2 overrules it and means
        // IPv6.
        uint8_t type;
        Bytes stack;
        bool ip;
    } cases[] = {
        {"depth 0 discards", 0, 1, one, false},
        {"depth 1, one label", 1, 1, one, true},
        {"depth 1, two labels", 1, 1, two, false},
        {"any depth", -1, 1, two, true},
        {"payload type 0 leaves it undecoded", -1, 0, one, false},
        {"bottom label 2 means ipv6", -1, 1, fb::MplsLabel(2, 0, true, 9) + Ip6(59, ""), true},
        {"bottom label 1 discards", -1, 1, fb::MplsLabel(1, 0, true, 9) + UdpIp4(), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        conf_.mpls_stack_depth = c.depth;
        conf_.mpls_payload_type = c.type;
        Packet *p = Decode(fb::Eth(0x8847, c.stack));
        EXPECT_EQ(p->iph != nullptr, c.ip);
    }
    // The last row leaves its own settings in the configuration, so both are set again for the
    // single label decoded next.
    conf_.mpls_stack_depth = -1;
    conf_.mpls_payload_type = 1;
    Packet *p = Decode(fb::Eth(0x8847, one));
    EXPECT_EQ(p->mplsHdr.label, 18u);
    EXPECT_EQ(p->mplsHdr.exp, 5);
    EXPECT_EQ(p->mplsHdr.bos, 1);
    EXPECT_EQ(p->mplsHdr.ttl, 64);
    // The label word in network order: 18 << 12 is 0x12000, exp 5 << 9 is 0xa00, the bottom bit
    // 0x100 and the time to live 0x40, together 0x12b40.
    EXPECT_EQ(0, memcmp(p->mpls, "\x00\x01\x2b\x40", 4));
    /* only a reserved label falls back on the configured payload type */
    EXPECT_EQ(checkMplsHdr(4, 0, 1, 64, p), 1);
    // 16 is the first label above the reserved range of 0 to 15, so these two calls stand on
    // either side of it.
    EXPECT_EQ(checkMplsHdr(16, 0, 1, 64, p), 0);
}

TEST_F(Decoder, EthernetInMplsRestartsTheRecord)
{
    conf_.mpls_payload_type = 2;
    Bytes inner = fb::Eth(0x0800, UdpIp4());
    Bytes frame = fb::Eth(0x8847, fb::MplsLabel(500, 0, true, 64) + inner);
    // The wire length is 4 more than the capture, to see whether the difference survives when the
    // header is rebuilt.
    Packet *p = Decode(frame, DLT_EN10MB, (uint32_t)frame.size() + 4);
    // The record now describes the inner frame: the outer Ethernet header (14) and the label (4)
    // lie in front of its start.
    EXPECT_EQ(Offset(p->pkt), 18u);
    EXPECT_EQ(Offset(p->eh), 18u);
    // A new capture header is made for the inner frame, and the caller's is left alone. Both
    // lengths lose the same 18 bytes, so the 4 bytes missing from the capture are still missing,
    // and the time is carried over.
    EXPECT_NE(p->pkth, &hdr_);
    EXPECT_EQ(p->pkth->caplen, inner.size());
    EXPECT_EQ(p->pkth->len, inner.size() + 4);
    EXPECT_EQ(p->pkth->ts.tv_usec, 42);
    EXPECT_EQ(p->mpls, nullptr); /* cleared with the record */
    EXPECT_EQ(p->dp, 53);
    // The counters live outside the record and survive the restart. The inner Ethernet header is
    // not counted again, so eth stays at 1.
    ExpectCounts({{&PC::total_processed, 1}, {&PC::eth, 1}, {&PC::mpls, 1}, {&PC::ip, 1}, {&PC::udp, 1}});
}

/* A crafted frame can nest layers without end; past 40 it is discarded,
 * and 40 still decode. */
TEST_F(Decoder, NestingIsBounded)
{
    // Built from the inside out: the tag added first names IPv4, and each later one names another
    // tag.
    auto vlans = [](int n) {
        Bytes b = UdpIp4();
        for (int i = 0; i < n; i++)
            b = fb::Vlan((uint16_t)i, i == 0 ? 0x0800 : 0x8100, b);
        return fb::Eth(0x8100, b);
    };
    // The bottom label is 0, which means IPv4, and carries the bottom-of-stack bit. The loop
    // starts at 1 because that label already counts, so n labels come out in all.
    auto labels = [](int n) {
        Bytes b = fb::MplsLabel(0, 0, true, 1);
        for (int i = 1; i < n; i++)
            b = fb::MplsLabel(100 + i, 0, false, 1) + b;
        return fb::Eth(0x8847, b + UdpIp4());
    };
    // The innermost header names UDP (17) and the others name another destination header (60), as
    // does the fixed IPv6 header.
    auto exts = [](int n) {
        Bytes b = fb::Udp(kA6, kB6, 1, 2, "");
        for (int i = 0; i < n; i++)
            b = fb::DestOpts(i == 0 ? 17 : 60, b);
        return fb::Eth(0x86DD, Ip6(60, b));
    };
    /* Ethernet in MPLS in a VLAN tag in Ethernet in MPLS ... */
    auto mixed = [](int n) {
        Bytes b = fb::Eth(0x0800, UdpIp4());
        for (int i = 0; i < n; i++)
            b = fb::Eth(0x8100, fb::Vlan(1, 0x8847, fb::MplsLabel(99, 0, true, 1) + b.substr(0)));
        return b;
    };

    struct Case {
        const char *name;
        Bytes at_limit, past_limit;
    } cases[] = {
        {"vlan tags", vlans(40), vlans(41)},
        {"mpls labels", labels(40), labels(41)},
        {"ipv6 extension headers", exts(40), exts(41)},
        {"vlan, mpls and ethernet", mixed(13), mixed(14)}, /* three layers each */
    };
    conf_.mpls_payload_type = 2;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A label over Ethernet needs payload type 2, while the stack of plain labels ends in IPv4
        // and is run with type 1.
        conf_.mpls_payload_type = std::string(c.name) == "mpls labels" ? 1 : 2;
        Packet *p = Decode(c.at_limit);
        ASSERT_NE(p->udph, nullptr);
        // At the limit the innermost UDP header is still reached and nothing is discarded.
        EXPECT_EQ(pc.discards, 0u);
        p = Decode(c.past_limit);
        EXPECT_EQ(p->iph, nullptr);
        EXPECT_EQ(p->udph, nullptr);
        // Exactly one discard, although 40 layers lie around the one that was refused: giving up
        // is counted once and not again on the way out.
        EXPECT_EQ(pc.discards, 1u);
    }
}

TEST_F(Decoder, DataLinkNoticeIsWrittenOnce)
{
    conf_.output_flags = OUTPUT_FLAG__SHOW_DATA_LINK;
    testing::internal::CaptureStderr();
    Decode(Hex("ff03 0021"), DLT_PPP);
    // The first packet wrote the notice and cleared the flag, so the second has nothing to say.
    EXPECT_FALSE(CvOutputDataLink());
    Decode(Hex("ff03 0021"), DLT_PPP);
    std::string err = testing::internal::GetCapturedStderr();
    const std::string msg = "Second layer header parsing for this datalink isn't implemented yet\n";
    EXPECT_EQ(err, msg);
}

TEST_F(Decoder, CapturesLongerThan16BitsAreClamped)
{
    // The frame has 70004 bytes, and 70002 remain behind ff 03. Cut to 16 bits that would become
    // 4466, a believable but wrong size, so the largest value is given instead.
    Packet *p = Decode(Hex("ff03 0021") + Bytes(70000, 'x'), DLT_PPP);
    EXPECT_EQ(p->dsize, 65535);
}

TEST(IphApi, SelectionAndBuilders)
{
    Packet p{};
    // The last argument picks the side: 0 for the packet's own header, 1 for the quoted one. A
    // family of 0 selects the IPv6 table.
    set_callbacks(&p, 0, 0);
    EXPECT_EQ(p.iph_api, &ip6);
    set_callbacks(&p, AF_INET, 1);
    EXPECT_EQ(p.orig_iph_api, &ip4);
    EXPECT_EQ(p.orig_family, AF_INET);
    // Setting up the quoted side must not disturb the packet's own table.
    EXPECT_EQ(p.iph_api, &ip6);

    Bytes v6 = Ip6(17, Bytes(8, '\0'));
    // The traffic class straddles two bytes: its high half is the low half of byte 0, which is 0
    // here, and its low half is the high half of this byte.
    v6[1] = (char)0xA5; /* traffic class 0x0A, flow label high bits 5 */
    kqiph_build(&p, v6.data(), AF_INET6);
    EXPECT_EQ(p.iph_api->iph_ret_tos(&p), 0x0A);
    EXPECT_EQ(p.iph_api->iph_ret_ver(&p), 6);
    // The fixed header and the payload length from the header: 40 + 8.
    EXPECT_EQ(p.actual_ip_len, 48);
    EXPECT_EQ(p.iph_api->iph_ret_src(&p)->bits, 128);
}

TEST(Checksum, InternetChecksum)
{
    /* RFC 1071's example words sum to 0xddf2 */
    Bytes data = Hex("0001 f203 f4f5 f6f7");
    EXPECT_EQ(in_chksum_ip(data.data(), (int)data.size()), (unsigned short)~htons(0xddf2));
    /* an odd byte is the high byte of its word */
    Bytes odd = Hex("ab");
    EXPECT_EQ(in_chksum_icmp(odd.data(), 1), (unsigned short)~htons(0xab00));
    /* a header with its checksum in place sums to 0, wherever it lies */
    Bytes hdr = " " + UdpIp4().substr(0, 20);
    EXPECT_EQ(in_chksum_ip(hdr.data() + 1, 20), 0);
    // An odd length well above one header, so that a long run and a last single byte are tried
    // together, against the sum of the frame builder.
    Bytes big(1501, '\x77');
    EXPECT_EQ(in_chksum_icmp(big.data(), 1501), fb::InetChecksum(big, 0) == 0 ? 0 : htons(fb::InetChecksum(big, 0)));
    EXPECT_EQ(in_chksum_icmp6(big.data(), 1501), 0);
}

TEST(DecodeHelpers, SmallRoutines)
{
    uint8_t b[5] = {0xff, 0x12, 0x34, 0x56, 0x78};
    // Starts at the second byte, so the read is not aligned to 4, and the first byte is the most
    // significant whatever the machine.
    EXPECT_EQ(EXTRACT_32BITS(b + 1), 0x12345678u);
    // The address is given as it lies in memory on a little-endian machine: the first octet is the
    // lowest byte and the second is shifted by 8.
    EXPECT_EQ(isPrivateIP(10 | 1 << 8), 1);
    // The private block under 172 ends at a second octet of 31, so 31 and 32 stand on either side
    // of its edge.
    EXPECT_EQ(isPrivateIP(172 | 31 << 8), 1);
    EXPECT_EQ(isPrivateIP(172 | 32 << 8), 0);
    EXPECT_EQ(isPrivateIP(192 | 168 << 8), 1);
    EXPECT_EQ(isPrivateIP(8 | 8 << 8), 0);
}

} // namespace
