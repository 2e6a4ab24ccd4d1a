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

using fb::Bytes;
using fb::Hex;

namespace {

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
};

using Counts = std::vector<std::pair<uint64_t PacketCount::*, uint64_t>>;

class Decoder : public ::testing::Test {
  protected:
    void SetUp() override
    {
        conf_ = CorvaneConfig{};
        conf_.mpls_stack_depth = -1;
        corvane_conf = &conf_;
        pc = PacketCount{};
    }
    void TearDown() override { corvane_conf = nullptr; }

    /* Decodes a copy of the frame into a fresh record; the bytes and the
     * capture header live as long as the fixture. */
    Packet *Decode(const Bytes &frame, int linktype = DLT_EN10MB, uint32_t wire_len = 0)
    {
        bytes_ = std::make_unique<uint8_t[]>(frame.size() + 1);
        memcpy(bytes_.get(), frame.data(), frame.size());
        hdr_ = {};
        hdr_.ts.tv_sec = 1700000000;
        hdr_.ts.tv_usec = 42;
        hdr_.caplen = (uint32_t)frame.size();
        hdr_.len = wire_len ? wire_len : (uint32_t)frame.size();
        packet_ = std::make_unique<Packet>();
        pc = PacketCount{};
        DecodePacket(linktype, packet_.get(), &hdr_, bytes_.get());
        return packet_.get();
    }

    size_t Offset(const void *ptr) const { return (const uint8_t *)ptr - bytes_.get(); }

    static void ExpectCounts(const Counts &expected)
    {
        PacketCount want{};
        for (auto &[member, value] : expected)
            want.*member = value;
        for (const CounterName &c : kCounters)
            EXPECT_EQ(pc.*(c.member), want.*(c.member)) << "counter " << c.name;
        want.total_records = pc.total_records; /* not the decoder's */
        EXPECT_EQ(0, memcmp(&want, &pc, sizeof(pc))) << "a counter outside the decoder's moved";
    }

    CorvaneConfig conf_{};
    std::unique_ptr<uint8_t[]> bytes_;
    struct pcap_pkthdr hdr_{};
    std::unique_ptr<Packet> packet_;
};

using PC = PacketCount;

std::string Src(Packet *p) { return kqip_to_str(p->iph_api->iph_ret_src(p)); }
std::string Dst(Packet *p) { return kqip_to_str(p->iph_api->iph_ret_dst(p)); }

const std::string kA4 = "192.0.2.1", kB4 = "198.51.100.2";
const std::string kA6 = "2001:db8::1", kB6 = "2001:db8::2";

Bytes TcpIp4(const fb::TcpSpec &t = {}, const Bytes &payload = "hello")
{
    fb::Ip4Spec ip;
    return fb::Ipv4(ip, fb::Tcp(kA4, kB4, t, payload));
}

Bytes UdpIp4(const Bytes &payload = "dns?")
{
    fb::Ip4Spec ip;
    ip.proto = 17;
    return fb::Ipv4(ip, fb::Udp(kA4, kB4, 5353, 53, payload));
}

Bytes IcmpIp4(const Bytes &icmp)
{
    fb::Ip4Spec ip;
    ip.proto = 1;
    return fb::Ipv4(ip, icmp);
}

Bytes Ip6(uint8_t next, const Bytes &payload)
{
    fb::Ip6Spec s;
    s.next = next;
    return fb::Ipv6(s, payload);
}

/* ---- one row per frame ------------------------------------------------- */

struct Row {
    const char *name;
    Bytes frame;
    Counts counts;
    std::function<void(Packet *, const uint8_t *)> check;
    int linktype = DLT_EN10MB;
};

TEST_F(Decoder, FramesFillTheRecordAndCountEachLayer)
{
    fb::TcpSpec opts;
    opts.options = Hex("020405b4 0402 080a0000000100000000 01 030307");
    fb::Ip4Spec frag_udp;
    frag_udp.proto = 17;
    frag_udp.off = 0x2000;
    fb::Ip4Spec frag_tcp;
    frag_tcp.off = 0x2000;
    fb::Ip4Spec frag_later;
    frag_later.proto = 17;
    frag_later.off = 0x00B9;
    fb::Ip4Spec gre;
    gre.proto = 47;
    fb::Ip4Spec rr;
    rr.options = Hex("07070400");
    rr.proto = 47;
    fb::Ip4Spec nops;
    nops.options = Hex("01010001");
    nops.proto = 47;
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
             EXPECT_EQ(p->tcp_options[0].len, 2);
             EXPECT_EQ(p->tcp_options[1].code, 4);
             EXPECT_EQ(p->tcp_options[1].data, nullptr);
             EXPECT_EQ(p->tcp_options[2].len, 8);
             EXPECT_EQ(p->csum_flags, 0);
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
             EXPECT_EQ(p->data, (uint8_t *)p->icmph + 8);
             EXPECT_EQ(p->csum_flags, 0);
         }},
        {"icmp echo of 7 bytes", fb::Eth(0x0800, IcmpIp4(Hex("08 00 f7ff 0000 00"))),
         {{&PC::total_processed, 1}, {&PC::eth, 1}, {&PC::ip, 1}, {&PC::icmp, 1},
          {&PC::discards, 1}, {&PC::icmpdisc, 1}},
         [](Packet *p, const uint8_t *) {
             EXPECT_EQ(p->icmph, nullptr);
             EXPECT_EQ(p->icmp_caplen, 0);
         }},
        {"icmp type 2 of 4 bytes", fb::Eth(0x0800, IcmpIp4(Hex("02 00 fdff"))),
         {{&PC::total_processed, 1}, {&PC::eth, 1}, {&PC::ip, 1}, {&PC::icmp, 1}},
         [](Packet *p, const uint8_t *) {
             ASSERT_NE(p->icmph, nullptr);
             EXPECT_EQ(p->icmp_caplen, 4);
         }},
        {"port unreachable quoting udp",
         fb::Eth(0x0800, IcmpIp4(fb::Icmp(3, 3, 0, quoted_udp.substr(0, 28)))),
         {{&PC::total_processed, 1}, {&PC::eth, 1}, {&PC::ip, 1}, {&PC::icmp, 1}},
         [](Packet *p, const uint8_t *) {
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
             EXPECT_EQ(p->orig_udph, nullptr);
         }},
        {"unreachable quoting a header with IHL 4",
         fb::Eth(0x0800, IcmpIp4(fb::Icmp(3, 3, 0, "\x44" + quoted_udp.substr(1, 27)))),
         {{&PC::total_processed, 1}, {&PC::eth, 1}, {&PC::ip, 1}, {&PC::icmp, 1}},
         [](Packet *p, const uint8_t *) {
             EXPECT_EQ(p->orig_iph, nullptr);
             EXPECT_EQ(p->orig_family, 0);
             EXPECT_EQ(p->orig_udph, nullptr);
         }},
        {"unreachable quoting 19 bytes",
         fb::Eth(0x0800, IcmpIp4(fb::Icmp(3, 3, 0, quoted_udp.substr(0, 19)))),
         {{&PC::total_processed, 1}, {&PC::eth, 1}, {&PC::ip, 1}, {&PC::icmp, 1}},
         [](Packet *p, const uint8_t *) {
             EXPECT_EQ(p->orig_iph, nullptr);
             EXPECT_EQ(p->orig_family, 0);
         }},
        {"ethernet of 13 bytes", Bytes(13, '\0'),
         {{&PC::total_processed, 1}, {&PC::eth, 1}, {&PC::discards, 1}, {&PC::ethdisc, 1}},
         [](Packet *p, const uint8_t *) {
             EXPECT_EQ(p->eh, nullptr);
             EXPECT_EQ(p->iph, nullptr);
         }},
        {"ethernet of 14 bytes", fb::Eth(0x0800, ""),
         {{&PC::total_processed, 1}, {&PC::eth, 1}, {&PC::ip, 1}, {&PC::discards, 1},
          {&PC::ipdisc, 1}},
         [](Packet *p, const uint8_t *) {
             EXPECT_NE(p->eh, nullptr);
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
             EXPECT_EQ(VTH_VLAN(p->vh), 200);
         }},
        {"vlan with llc/snap", fb::Eth(0x8100, fb::Vlan(7, 46, Hex("aaaa 03 000000 0800") + UdpIp4())),
         {{&PC::total_processed, 1}, {&PC::eth, 1}, {&PC::vlan, 1}, {&PC::ip, 1}, {&PC::udp, 1}},
         [this](Packet *p, const uint8_t *) {
             ASSERT_NE(p->ehllcother, nullptr);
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
             EXPECT_EQ(Offset(p->mpls), 18u);
             EXPECT_EQ(p->mplsHdr.label, 0u);
             EXPECT_EQ(p->mplsHdr.bos, 1);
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
             EXPECT_EQ(Offset(p->data), 20u);
             EXPECT_EQ(p->dsize, 2 + 32);
         }},
        {"pppoe discovery", fb::PppoeDiscovery(0x09, 0),
         {{&PC::total_processed, 1}, {&PC::eth, 1}},
         [](Packet *p, const uint8_t *) {
             EXPECT_NE(p->pppoeh, nullptr);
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
             ASSERT_NE(p->ah, nullptr);
             EXPECT_EQ(p->proto_bits, (uint32_t)PROTO_BIT__ARP);
         }},
        {"arp of 27 bytes", fb::Eth(0x0806, fb::ArpRequest(kA4, kB4).substr(0, 27)),
         {{&PC::total_processed, 1}, {&PC::eth, 1}, {&PC::arp, 1}, {&PC::discards, 1}},
         [](Packet *p, const uint8_t *) {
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
             EXPECT_EQ(p->frag_flag, 1);
             EXPECT_EQ(p->mf, 1);
             ASSERT_NE(p->udph, nullptr);
             EXPECT_EQ(p->dsize, 4);
         }},
        {"first tcp fragment is not", fb::Eth(0x0800, fb::Ipv4(frag_tcp, fb::Tcp(kA4, kB4, {}, "abcd"))),
         {{&PC::total_processed, 1}, {&PC::eth, 1}, {&PC::ip, 1}, {&PC::frags, 1}},
         [](Packet *p, const uint8_t *) {
             EXPECT_EQ(p->tcph, nullptr);
             EXPECT_EQ(p->dsize, 24);
         }},
        {"later fragment", fb::Eth(0x0800, fb::Ipv4(frag_later, "abcdefgh")),
         {{&PC::total_processed, 1}, {&PC::eth, 1}, {&PC::ip, 1}, {&PC::frags, 1}},
         [](Packet *p, const uint8_t *) {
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
             EXPECT_EQ(p->iph, nullptr);
             EXPECT_NE(p->inner_iph, nullptr);
             EXPECT_EQ(p->iph_api, nullptr);
         }},
        {"ipv6 tcp", fb::Eth(0x86DD, Ip6(6, fb::Tcp(kA6, kB6, {}, "six"))),
         {{&PC::total_processed, 1}, {&PC::eth, 1}, {&PC::ipv6, 1}, {&PC::ip6ext, 1}, {&PC::tcp6, 1}},
         [](Packet *p, const uint8_t *) {
             EXPECT_EQ(p->family, AF_INET6);
             EXPECT_EQ(p->iph_api, &ip6);
             EXPECT_EQ(Src(p), "2001:0db8:0000:0000:0000:0000:0000:0001");
             EXPECT_EQ(p->iph_api->iph_ret_hlen(p), 10);
             EXPECT_EQ(p->iph_api->iph_ret_len(p), 23);
             EXPECT_EQ(p->actual_ip_len, 63);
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
             ASSERT_EQ(p->ip6_extension_count, 4);
             EXPECT_EQ(p->ip6_extensions[0].type, 0);
             EXPECT_EQ(p->ip6_extensions[1].type, 43);
             EXPECT_EQ(p->ip6_extensions[2].type, 44);
             EXPECT_EQ(p->ip6_extensions[3].type, 60);
             EXPECT_EQ(p->ip6_frag_index, 2);
             EXPECT_EQ(p->iph_api->iph_ret_proto(p), 17);
             EXPECT_EQ(p->iph_api->iph_ret_id(p), 0xabcdef01u);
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
             EXPECT_EQ(p->iph_api->iph_ret_off(p), 0x0009);
             EXPECT_EQ(Offset(p->data), 14u + 48u);
             EXPECT_EQ(p->dsize, 23);
         }},
        {"ipv6 fragment header with a reserved byte set",
         fb::Eth(0x86DD, Ip6(44, "\x3b\x05" + fb::Fragment6(59, 0, false, 1, "").substr(2))),
         {{&PC::total_processed, 1}, {&PC::eth, 1}, {&PC::ipv6, 1}, {&PC::ip6ext, 2},
          {&PC::ipv6opts, 1}, {&PC::frag6, 1}},
         [](Packet *p, const uint8_t *) {
             EXPECT_EQ(p->rf, 5);
             EXPECT_EQ(p->iph_api->iph_ret_proto(p), 59);
         }},
        {"ipv6 hop-by-hop only: no fragment fields",
         fb::Eth(0x86DD, Ip6(0, fb::HopByHop(6, fb::Tcp(kA6, kB6, {}, "")))),
         {{&PC::total_processed, 1}, {&PC::eth, 1}, {&PC::ipv6, 1}, {&PC::ip6ext, 2},
          {&PC::ipv6opts, 1}, {&PC::tcp6, 1}},
         [this](Packet *p, const uint8_t *) {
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
             EXPECT_EQ(p->orig_ip4h->ip_src.family, AF_INET);
             EXPECT_EQ(p->orig_ip4h->ip_src.bits, 32);
         }},
        {"ppp with address and control", Hex("ff03 0021") + UdpIp4(),
         {{&PC::total_processed, 1}},
         [this](Packet *p, const uint8_t *) {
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
             EXPECT_EQ(p->iph, nullptr);
             EXPECT_EQ(p->family, 0);
             EXPECT_EQ(p->linktype, DLT_IEEE802_11);
         },
         DLT_IEEE802_11},
    };

    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Packet *p = Decode(row.frame, row.linktype);
        EXPECT_EQ(p->linktype, row.linktype);
        ExpectCounts(row.counts);
        row.check(p, bytes_.get());
    }
}

TEST_F(Decoder, BadChecksumsAreFlaggedAndDecodedAnyway)
{
    struct Case {
        const char *name;
        Bytes frame;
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
        c.frame[c.byte] ^= 0x5a;
        Packet *p = Decode(c.frame);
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
        EXPECT_EQ(p->tcp_option_count, c.count);
    }
    fb::TcpSpec mss;
    mss.options = Hex("02 04 05 b4 01 00 00 00");
    Packet *p = Decode(fb::Eth(0x0800, TcpIp4(mss, "")));
    EXPECT_EQ(p->tcp_options[0].len, 2);
    EXPECT_EQ(Offset(p->tcp_options[0].data), 14u + 20u + 20u + 2u);
    EXPECT_EQ(p->tcp_options[2].code, 0);
}

TEST_F(Decoder, TcpAndUdpLengthChecks)
{
    struct Case {
        const char *name;
        Bytes segment;
        uint8_t proto;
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
        ip.proto = c.proto;
        Packet *p = Decode(fb::Eth(0x0800, fb::Ipv4(ip, c.segment)));
        EXPECT_EQ(p->tcph, nullptr);
        EXPECT_EQ(p->udph, nullptr);
        EXPECT_EQ(pc.*(c.disc), 1u);
        EXPECT_EQ(pc.discards, 1u);
    }
    /* an IPv4 UDP datagram without checksum is never flagged */
    fb::Ip4Spec ip;
    ip.proto = 17;
    Packet *p = Decode(fb::Eth(0x0800, fb::Ipv4(ip, Hex("0001 0002 0009 0000 ff"))));
    EXPECT_NE(p->udph, nullptr);
    EXPECT_EQ(p->csum_flags, 0);
}

TEST_F(Decoder, IPv4HeaderChecks)
{
    fb::Ip4Spec bogus;
    Bytes ihl4 = fb::Ipv4(bogus, Bytes(8, 'x'));
    ihl4[0] = 0x44;
    fb::Ip4Spec too_long;
    too_long.total_len = 200;
    fb::Ip4Spec too_short;
    too_short.total_len = 19;
    struct Case {
        const char *name;
        Bytes datagram;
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
    Bytes one = fb::MplsLabel(18, 5, true, 64) + UdpIp4();
    Bytes two = fb::MplsLabel(100, 0, false, 64) + one;
    struct Case {
        const char *name;
        long depth;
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
    conf_.mpls_stack_depth = -1;
    conf_.mpls_payload_type = 1;
    Packet *p = Decode(fb::Eth(0x8847, one));
    EXPECT_EQ(p->mplsHdr.label, 18u);
    EXPECT_EQ(p->mplsHdr.exp, 5);
    EXPECT_EQ(p->mplsHdr.bos, 1);
    EXPECT_EQ(p->mplsHdr.ttl, 64);
    EXPECT_EQ(0, memcmp(p->mpls, "\x00\x01\x2b\x40", 4));
    /* only a reserved label falls back on the configured payload type */
    EXPECT_EQ(checkMplsHdr(4, 0, 1, 64, p), 1);
    EXPECT_EQ(checkMplsHdr(16, 0, 1, 64, p), 0);
}

TEST_F(Decoder, EthernetInMplsRestartsTheRecord)
{
    conf_.mpls_payload_type = 2;
    Bytes inner = fb::Eth(0x0800, UdpIp4());
    Bytes frame = fb::Eth(0x8847, fb::MplsLabel(500, 0, true, 64) + inner);
    Packet *p = Decode(frame, DLT_EN10MB, (uint32_t)frame.size() + 4);
    EXPECT_EQ(Offset(p->pkt), 18u);
    EXPECT_EQ(Offset(p->eh), 18u);
    EXPECT_NE(p->pkth, &hdr_);
    EXPECT_EQ(p->pkth->caplen, inner.size());
    EXPECT_EQ(p->pkth->len, inner.size() + 4);
    EXPECT_EQ(p->pkth->ts.tv_usec, 42);
    EXPECT_EQ(p->mpls, nullptr); /* cleared with the record */
    EXPECT_EQ(p->dp, 53);
    ExpectCounts({{&PC::total_processed, 1}, {&PC::eth, 1}, {&PC::mpls, 1}, {&PC::ip, 1}, {&PC::udp, 1}});
}

/* A crafted frame can nest layers without end; past 40 it is discarded,
 * and 40 still decode. */
TEST_F(Decoder, NestingIsBounded)
{
    auto vlans = [](int n) {
        Bytes b = UdpIp4();
        for (int i = 0; i < n; i++)
            b = fb::Vlan((uint16_t)i, i == 0 ? 0x0800 : 0x8100, b);
        return fb::Eth(0x8100, b);
    };
    auto labels = [](int n) {
        Bytes b = fb::MplsLabel(0, 0, true, 1);
        for (int i = 1; i < n; i++)
            b = fb::MplsLabel(100 + i, 0, false, 1) + b;
        return fb::Eth(0x8847, b + UdpIp4());
    };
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
        conf_.mpls_payload_type = std::string(c.name) == "mpls labels" ? 1 : 2;
        Packet *p = Decode(c.at_limit);
        ASSERT_NE(p->udph, nullptr);
        EXPECT_EQ(pc.discards, 0u);
        p = Decode(c.past_limit);
        EXPECT_EQ(p->iph, nullptr);
        EXPECT_EQ(p->udph, nullptr);
        EXPECT_EQ(pc.discards, 1u);
    }
}

TEST_F(Decoder, DataLinkNoticeIsWrittenOnce)
{
    conf_.output_flags = OUTPUT_FLAG__SHOW_DATA_LINK;
    testing::internal::CaptureStderr();
    Decode(Hex("ff03 0021"), DLT_PPP);
    EXPECT_FALSE(CvOutputDataLink());
    Decode(Hex("ff03 0021"), DLT_PPP);
    std::string err = testing::internal::GetCapturedStderr();
    const std::string msg = "Second layer header parsing for this datalink isn't implemented yet\n";
    EXPECT_EQ(err, msg);
}

TEST_F(Decoder, CapturesLongerThan16BitsAreClamped)
{
    Packet *p = Decode(Hex("ff03 0021") + Bytes(70000, 'x'), DLT_PPP);
    EXPECT_EQ(p->dsize, 65535);
}

TEST(IphApi, SelectionAndBuilders)
{
    Packet p{};
    set_callbacks(&p, 0, 0);
    EXPECT_EQ(p.iph_api, &ip6);
    set_callbacks(&p, AF_INET, 1);
    EXPECT_EQ(p.orig_iph_api, &ip4);
    EXPECT_EQ(p.orig_family, AF_INET);
    EXPECT_EQ(p.iph_api, &ip6);

    Bytes v6 = Ip6(17, Bytes(8, '\0'));
    v6[1] = (char)0xA5; /* traffic class 0x0A, flow label high bits 5 */
    kqiph_build(&p, v6.data(), AF_INET6);
    EXPECT_EQ(p.iph_api->iph_ret_tos(&p), 0x0A);
    EXPECT_EQ(p.iph_api->iph_ret_ver(&p), 6);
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
    Bytes big(1501, '\x77');
    EXPECT_EQ(in_chksum_icmp(big.data(), 1501), u2w::InetChecksum(big, 0) == 0 ? 0 : htons(u2w::InetChecksum(big, 0)));
    EXPECT_EQ(in_chksum_icmp6(big.data(), 1501), 0);
}

TEST(DecodeHelpers, SmallRoutines)
{
    uint8_t b[5] = {0xff, 0x12, 0x34, 0x56, 0x78};
    EXPECT_EQ(EXTRACT_32BITS(b + 1), 0x12345678u);
    EXPECT_EQ(isPrivateIP(10 | 1 << 8), 1);
    EXPECT_EQ(isPrivateIP(172 | 31 << 8), 1);
    EXPECT_EQ(isPrivateIP(172 | 32 << 8), 0);
    EXPECT_EQ(isPrivateIP(192 | 168 << 8), 1);
    EXPECT_EQ(isPrivateIP(8 | 8 << 8), 0);
}

} // namespace
