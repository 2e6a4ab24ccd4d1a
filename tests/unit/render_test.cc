/* The text renderers on real decoded packets: address and IP lines,
 * options, TCP, UDP and ICMP lines with quoted datagrams, classification
 * and reference texts, link-layer lines, dumps and the whole-packet block.
 * The expected texts are written from the layout rules, one form per row. */
#include "output-plugins/shared/render.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <string.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>

#include "conf.h"
#include "fixtures/frame_builder.h"
#include "fixtures/harness.h"

using corvane_test::TempDir;
using fb::Bytes;
using fb::Hex;

namespace {

/* 2023-11-14 22:13:20 UTC */
constexpr uint32_t kSecond = 1700000000;

// Decodes a frame on construction and keeps everything the decoded packet may point into: the
// frame bytes, the capture header and the Packet itself. A Decoded must therefore outlive each
// renderer call that is given its packet.
struct Decoded {
    explicit Decoded(const Bytes &f, int dlt = 1) : frame(f), p(new Packet())
    {
        // hdr has no initializer of its own, so it is cleared before the few fields the tests care
        // about are filled in.
        memset(&hdr, 0, sizeof(hdr));
        hdr.ts.tv_sec = kSecond;
        hdr.ts.tv_usec = 42;
        hdr.caplen = hdr.len = (uint32_t)frame.size();
        // The packet starts as all zero bytes, so a header pointer that decoding does not set
        // reads as null. The tests for missing headers rely on this.
        memset(p.get(), 0, sizeof(Packet));
        // datalink is a global that the link-layer renderers consult as well, so it has to agree
        // with the link type given to the decoder. TearDown puts it back to 0.
        datalink = dlt;
        DecodePacket(dlt, p.get(), &hdr, reinterpret_cast<uint8_t *>(frame.data()));
    }
    Bytes frame;
    struct pcap_pkthdr hdr;
    std::unique_ptr<Packet> p;
};

/* Captured bytes whose link-layer view a test sets itself. */
struct Raw {
    // Skips the decoder: hdr and p start zeroed, and only the capture header and packet start are
    // connected. The test then points the header fields it needs into p.pkt. Because p holds
    // addresses of this object's own members, a copy would still refer to the original.
    explicit Raw(const Bytes &f) : frame(f)
    {
        hdr.caplen = hdr.len = (uint32_t)frame.size();
        p.pkth = &hdr;
        p.pkt = reinterpret_cast<uint8_t *>(frame.data());
    }
    Bytes frame;
    struct pcap_pkthdr hdr {};
    Packet p{};
};

// off is the raw IPv4 flags and fragment offset word: 0x4000 sets DF, and 0x2000 | 3 means MF with
// offset 3. The id is fixed at 1, which is why the expected lines built on this helper show ID:1.
Bytes Ip4(uint8_t proto, const Bytes &payload, uint16_t off = 0, const Bytes &options = "")
{
    fb::Ip4Spec s;
    s.src = "10.0.0.1";
    s.dst = "10.0.0.2";
    s.proto = proto;
    s.id = 1;
    s.off = off;
    s.options = options;
    return fb::Eth(0x0800, fb::Ipv4(s, payload));
}

// A TCP frame with DF set and fixed ports, numbers and window. Options must come in whole 32-bit
// words, because the TCP header length counts words: 12 option bytes give TcpLen 32. Without
// options or payload the datagram is 20 + 20 = 40 bytes.
Bytes Tcp4(uint8_t flags, const Bytes &options = "", const Bytes &payload = "")
{
    fb::TcpSpec t;
    t.sport = 1025;
    t.dport = 80;
    t.seq = 0x1234;
    t.ack = 0x10;
    t.flags = flags;
    t.window = 0x100;
    t.options = options;
    return Ip4(6, fb::Tcp("10.0.0.1", "10.0.0.2", t, payload), 0x4000);
}

// The default payload of four bytes makes the datagram 20 + 8 + 4 = 32 bytes long, the DgmLen
// expected for it in the header lines.
Bytes Udp4(uint16_t sport, uint16_t dport, const Bytes &payload = "abcd")
{
    return Ip4(17, fb::Udp("10.0.0.1", "10.0.0.2", sport, dport, payload));
}

// Gives each test a new configuration and a new text log. The renderers take their settings from
// the global corvane_conf rather than from arguments, so a test changes the output by changing its
// flags before the call.
class RenderTest : public ::testing::Test {
protected:
    // The configuration must exist before its flags are set. UTC is switched on so that the
    // expected times do not depend on the time zone of the machine running the tests.
    void SetUp() override
    {
        corvane_conf = CorvaneConfNew();
        corvane_conf->output_flags = OUTPUT_FLAG__USE_UTC;
        InitProtoNames();
        log = TextLog_Init((dir / "out").c_str(), 65536, 1 << 30);
    }
    // The globals are reset as well as freed, so that neither a dangling configuration pointer nor
    // a link type is carried into the next test.
    void TearDown() override
    {
        TextLog_Term(log);
        CorvaneConfFree(corvane_conf);
        corvane_conf = nullptr;
        datalink = 0;
    }
    /* What one renderer call appended. */
    std::string Text(const std::function<void()> &render)
    {
        // Text left by an earlier call is dropped first, so the result holds the output of this
        // one call. It is read straight from the log's buffer up to its position, so a renderer's
        // whole output has to be still in the buffer when it returns.
        TextLog_Reset(log);
        render();
        return std::string(log->buf, log->pos);
    }
    // Adds bits and clears none. Tests that need a setting gone again assign output_flags
    // directly.
    void Set(int flag) { corvane_conf->output_flags |= flag; }

    // Declared in the fixture so that it lives until the fixture is destroyed, which is after
    // TearDown has closed the log created inside it.
    TempDir dir;
    TextLog *log = nullptr;
};

TEST_F(RenderTest, TimeStampIsTheCaptureTimeWithATrailingBlank)
{
    Decoded d(Tcp4(0x02));
    // The 42 microseconds are padded to six digits. With the year flag below, two year digits
    // follow the day.
    EXPECT_EQ(Text([&] { LogTimeStamp(log, d.p.get()); }), "11/14-22:13:20.000042 ");
    Set(OUTPUT_FLAG__INCLUDE_YEAR);
    EXPECT_EQ(Text([&] { LogTimeStamp(log, d.p.get()); }), "11/14/23-22:13:20.000042 ");
}

// One row of the header test: flags are added to the UTC setting, and name identifies the row when
// it fails.
struct IpCase {
    const char *name;
    Bytes frame;
    int flags;
    const char *want;
};

TEST_F(RenderTest, IpHeaderLines)
{
    // The UDP datagram is 40 + 8 + 4 = 52 bytes long. IPv6 has no counterpart to the IPv4 id here,
    // and the expected line shows ID:0.
    const Bytes ip6udp = fb::Eth(0x86DD, fb::Ipv6({.src = "2001:db8::1", .dst = "2001:db8::2", .next = 17},
                                                  fb::Udp("2001:db8::1", "2001:db8::2", 53, 1024, "abcd")));
    // Protocol 254 is printed as a number, PROTO:254, and without ports. The length is 40 + 2 =
    // 42.
    const Bytes ip6other = fb::Eth(0x86DD, fb::Ipv6({.src = "2001:db8::1", .dst = "2001:db8::2", .next = 254}, "xy"));
    // A fragment shows addresses without ports, then its offset as stored in the header (3, in
    // units of eight bytes) and its size of 16 bytes as 0x0010. In the options row, two NOPs and
    // option 25 of length 6 fill eight bytes, so IpLen is 28; the Ethernet header is borrowed from
    // the first 14 bytes of a TCP frame.
    const IpCase cases[] = {
        {"tcp", Tcp4(0x02), 0,
         "10.0.0.1:1025 -> 10.0.0.2:80\nTCP TTL:64 TOS:0x0 ID:1 IpLen:20 DgmLen:40 DF\n"},
        {"tcp with data link", Tcp4(0x02), OUTPUT_FLAG__SHOW_DATA_LINK,
         "10.0.0.1:1025 -> 10.0.0.2:80 TCP TTL:64 TOS:0x0 ID:1 IpLen:20 DgmLen:40 DF\n"},
        {"udp obfuscated", Udp4(53, 1024), OUTPUT_FLAG__OBFUSCATE,
         "xxx.xxx.xxx.xxx:53 -> xxx.xxx.xxx.xxx:1024\nUDP TTL:64 TOS:0x0 ID:1 IpLen:20 DgmLen:32\n"},
        {"icmp obfuscated", Ip4(1, fb::Icmp(8, 0, 0x00070009, "")), OUTPUT_FLAG__OBFUSCATE,
         "xxx.xxx.xxx.xxx -> xxx.xxx.xxx.xxx\nICMP TTL:64 TOS:0x0 ID:1 IpLen:20 DgmLen:28\n"},
        {"fragment", Ip4(6, std::string(16, 'z'), 0x2000 | 3), 0,
         "10.0.0.1 -> 10.0.0.2\nTCP TTL:64 TOS:0x0 ID:1 IpLen:20 DgmLen:36 MF\n"
         "Frag Offset: 0x0003   Frag Size: 0x0010\n"},
        {"fragment obfuscated", Ip4(6, std::string(16, 'z'), 0x2000 | 3), OUTPUT_FLAG__OBFUSCATE,
         "xxx.xxx.xxx.xxx -> xxx.xxx.xxx.xxx\nTCP TTL:64 TOS:0x0 ID:1 IpLen:20 DgmLen:36 MF\n"
         "Frag Offset: 0x0003   Frag Size: 0x0010\n"},
        {"options", Tcp4(0x02).substr(0, 14) + fb::Ipv4({.src = "10.0.0.1", .dst = "10.0.0.2", .proto = 254,
                                                         .id = 1, .options = Hex("01 01 19 06 01 02 03 04")},
                                                        "xy"),
         0, "10.0.0.1 -> 10.0.0.2\nPROTO:254 TTL:64 TOS:0x0 ID:1 IpLen:28 DgmLen:30\n"
            "IP Options (3) => NOP NOP Opt 25: 01 0203 04\n"},
        {"ipv6 udp", ip6udp, 0,
         "2001:0db8:0000:0000:0000:0000:0000:0001:53 -> 2001:0db8:0000:0000:0000:0000:0000:0002:1024\n"
         "UDP TTL:64 TOS:0x0 ID:0 IpLen:40 DgmLen:52\n"},
        {"ipv6 udp obfuscated", ip6udp, OUTPUT_FLAG__OBFUSCATE,
         "x:x:x:x:x:x:x:x:53 -> x:x:x:x:x:x:x:x:1024\nUDP TTL:64 TOS:0x0 ID:0 IpLen:40 DgmLen:52\n"},
        {"ipv6 other protocol obfuscated", ip6other, OUTPUT_FLAG__OBFUSCATE,
         "x:x:x:x:x:x:x:x -> x:x:x:x:x:x:x:x\nPROTO:254 TTL:64 TOS:0x0 ID:0 IpLen:40 DgmLen:42\n"},
        {"no ip layer", fb::Eth(0x0806, fb::ArpRequest("10.0.0.1", "10.0.0.2")), 0, "IP header truncated\n"},
    };
    for (const auto &c : cases) {
        corvane_conf->output_flags = OUTPUT_FLAG__USE_UTC | c.flags;
        Decoded d(c.frame);
        EXPECT_EQ(Text([&] { LogIPHeader(log, d.p.get()); }), c.want) << c.name;
    }
}

TEST_F(RenderTest, TcpLinesFlagsAndOptions)
{
    // The flag string has one place per bit, from 0x80 on the left to 0x01 on the right, with a
    // star for a clear bit: 0x12 is ACK and SYN, 0x42 is the bit shown as 2 plus SYN. UrgPtr
    // appears only in the row with URG set. In the second option list, 02 04 05 b4 is an MSS of
    // 0x05b4 = 1460 and 03 03 07 a window scale of 7; the number in parentheses counts options,
    // NOP and EOL included.
    struct {
        Bytes frame;
        const char *want;
    } cases[] = {
        {Tcp4(0x12), "***A**S* Seq: 0x1234  Ack: 0x10  Win: 0x100  TcpLen: 20\n"},
        {Tcp4(0x42), "*2****S* Seq: 0x1234  Ack: 0x10  Win: 0x100  TcpLen: 20\n"},
        {Tcp4(0x01 | 0x20 | 0x80), "1*U****F Seq: 0x1234  Ack: 0x10  Win: 0x100  TcpLen: 20  UrgPtr: 0x0\n"},
        {Tcp4(0x02, Hex("01 01 08 0a 00 00 00 01 00 00 00 02")),
         "******S* Seq: 0x1234  Ack: 0x10  Win: 0x100  TcpLen: 32\nTCP Options (3) => NOP NOP TS: 1 2 \n"},
        {Tcp4(0x02, Hex("02 04 05 b4 03 03 07 04 02 01 01 00")),
         "******S* Seq: 0x1234  Ack: 0x10  Win: 0x100  TcpLen: 32\n"
         "TCP Options (6) => MSS: 1460 WS: 7 SackOK NOP NOP EOL \n"},
        {Tcp4(0x02, Hex("05 0a 00 01 00 02 00 03 00 04 0e 05 aa bb cc 00")),
         "******S* Seq: 0x1234  Ack: 0x10  Win: 0x100  TcpLen: 36\n"
         "TCP Options (3) => Sack: 1@2 Opt 14 (3): AABB CC EOL \n"},
    };
    for (const auto &c : cases) {
        Decoded d(c.frame);
        EXPECT_EQ(Text([&] { LogTCPHeader(log, d.p.get()); }), c.want);
    }

    /* Long option lists stay on one line in an alert file. */
    Decoded many(Tcp4(0x02, Hex("08 0a 7f ff ff ff 7f ff ff ff 08 0a 7f ff ff ff 7f ff ff ff"
                                "08 0a 7f ff ff ff 7f ff ff ff 01 01")));
    std::string text = Text([&] { LogTcpOptions(log, many.p.get()); });
    EXPECT_EQ(text, "TCP Options (5) => TS: 2147483647 2147483647 TS: 2147483647 2147483647 "
                    "TS: 2147483647 2147483647 NOP NOP \n");

    // Eight flag characters and the terminating zero.
    char flags[9];
    // The temporary Decoded lives until the end of this full expression, so its packet is still
    // valid while the call fills flags.
    CreateTCPFlagString(Decoded(Tcp4(0xff)).p.get(), flags);
    EXPECT_STREQ(flags, "12UAPRSF");
}

TEST_F(RenderTest, UdpLineAndMissingTransportHeaders)
{
    // The printed length is that of the payload alone: the UDP length field holds 17, and the
    // eight header bytes are taken off to give 9.
    Decoded udp(Udp4(53, 1024, "123456789"));
    EXPECT_EQ(Text([&] { LogUDPHeader(log, udp.p.get()); }), "Len: 9\n");
    // An ARP frame has no transport layer, so each transport renderer finds its header missing and
    // prints its truncation text instead of reading one.
    Decoded arp(fb::Eth(0x0806, fb::ArpRequest("10.0.0.1", "10.0.0.2")));
    EXPECT_EQ(Text([&] { LogTCPHeader(log, arp.p.get()); }), "TCP header truncated\n");
    EXPECT_EQ(Text([&] { LogUDPHeader(log, arp.p.get()); }), "UDP header truncated\n");
    EXPECT_EQ(Text([&] { LogICMPHeader(log, arp.p.get()); }), "ICMP header truncated\n");
}

/* An ICMP error quoting a UDP datagram from 10.0.0.2:1024 to 10.0.0.1:53,
 * with `extra` bytes of the original packet behind the UDP header. */
Bytes PortUnreachable(size_t extra)
{
    fb::Ip4Spec q;
    q.src = "10.0.0.2";
    q.dst = "10.0.0.1";
    q.proto = 17;
    q.id = 77;
    Bytes quoted = fb::Ipv4(q, fb::Udp("10.0.0.2", "10.0.0.1", 1024, 53, std::string(extra, 'q')));
    // 28 bytes are the 20-byte IP header and the 8-byte UDP header. With extra = 0 the quote ends
    // there and no line about more bytes is printed; with 12 the quoted length is 40 and the rest
    // is reported as 12 more bytes.
    return Ip4(1, fb::Icmp(3, 3, 0, quoted.substr(0, 28 + extra)));
}

TEST_F(RenderTest, IcmpLines)
{
    fb::Ip4Spec q;
    q.src = "10.0.0.2";
    q.dst = "10.0.0.1";
    q.proto = 6;
    fb::TcpSpec t;
    t.seq = 0xABCDEF;
    // Cutting at 28 bytes leaves the IP header and the first eight bytes of TCP, which hold the
    // ports and the sequence number. That is why the expected dump has a Seq and no
    // acknowledgement, window or flags.
    Bytes quoted_tcp = fb::Ipv4(q, fb::Tcp("10.0.0.2", "10.0.0.1", t, "")).substr(0, 28);
    q.proto = 1;
    // q is reused with only the protocol changed, so the quoted ICMP datagram keeps the reversed
    // addresses.
    Bytes quoted_icmp = fb::Ipv4(q, fb::Icmp(8, 0, 0x00050006, ""));

    struct {
        Bytes frame;
        std::string want;
        int flags = 0;
    } cases[] = {
        {Ip4(1, fb::Icmp(8, 0, 0x00070009, "")), "Type:8  Code:0  ID:7   Seq:9  ECHO\n"},
        {Ip4(1, fb::Icmp(0, 0, 0x00070009, "")), "Type:0  Code:0  ID:7  Seq:9  ECHO REPLY\n"},
        {Ip4(1, fb::Icmp(30, 0, 0, "")), "Type:30  Code:0  UNKNOWN\n"},
        {Ip4(1, fb::Icmp(13, 0, 0x00010002, std::string(12, '\0'))),
         "Type:13  Code:0  ID: 1  Seq: 2  TIMESTAMP REQUEST\n"},
        {Ip4(1, fb::Icmp(14, 0, 0x00010002, Hex("00000001 00000002 00000003"))),
         "Type:14  Code:0  ID: 1  Seq: 2  TIMESTAMP REPLY:\nOrig: 1 Rtime: 2  Ttime: 3\n"},
        {Ip4(1, fb::Icmp(18, 0, 0x00010002, Hex("ffffff00"))),
         "Type:18  Code:0  ID: 1  Seq: 2  ADDRESS REPLY: 0xFFFFFF00\n"},
        {Ip4(1, fb::Icmp(9, 0, 0x02020708, "")),
         "Type:9  Code:0  ROUTER ADVERTISMENT: Num addrs: 2 Addr entry size: 2 Lifetime: 1800\n"},
        {PortUnreachable(0),
         "Type:3  Code:3  DESTINATION UNREACHABLE: PORT UNREACHABLE\n** ORIGINAL DATAGRAM DUMP:\n"
         "10.0.0.2:1024 -> 10.0.0.1:53\nUDP TTL:64 TOS:0x0 ID:77 IpLen:20 DgmLen:28\n"
         "Len: 0  Csum: %CSUM%\n** END OF DUMP\n"},
        {PortUnreachable(12),
         "Type:3  Code:3  DESTINATION UNREACHABLE: PORT UNREACHABLE\n** ORIGINAL DATAGRAM DUMP:\n"
         "10.0.0.2:1024 -> 10.0.0.1:53\nUDP TTL:64 TOS:0x0 ID:77 IpLen:20 DgmLen:40\n"
         "Len: 12  Csum: %CSUM%\n(12 more bytes of original packet)\n** END OF DUMP\n"},
        {Ip4(1, fb::Icmp(3, 4, 0x000005dc, quoted_tcp)),
         "Type:3  Code:4  DESTINATION UNREACHABLE: FRAGMENTATION NEEDED, DF SET\nNEXT LINK MTU: 1500\n"
         "** ORIGINAL DATAGRAM DUMP:\n10.0.0.2:40000 -> 10.0.0.1:80\nTCP TTL:64 TOS:0x0 ID:4660 IpLen:20 "
         "DgmLen:40\nSeq: 0xABCDEF\n** END OF DUMP\n"},
        {Ip4(1, fb::Icmp(5, 1, 0xC0000201, quoted_icmp)),
         "Type:5  Code:1  REDIRECT HOST NEW GW: 192.0.2.1\n** ORIGINAL DATAGRAM DUMP:\n"
         "10.0.0.2 -> 10.0.0.1\nICMP TTL:64 TOS:0x0 ID:4660 IpLen:20 DgmLen:28\n"
         "Type: 8  Code: 0  Csum: %ICSUM%  Id: 5  SeqNo: 6\n** END OF DUMP\n"},
        /* obfuscation masks the gateway and the quoted addresses too */
        {Ip4(1, fb::Icmp(5, 1, 0xC0000201, quoted_icmp)),
         "Type:5  Code:1  REDIRECT HOST NEW GW: xxx.xxx.xxx.xxx\n** ORIGINAL DATAGRAM DUMP:\n"
         "xxx.xxx.xxx.xxx -> xxx.xxx.xxx.xxx\nICMP TTL:64 TOS:0x0 ID:4660 IpLen:20 DgmLen:28\n"
         "Type: 8  Code: 0  Csum: %ICSUM%  Id: 5  SeqNo: 6\n** END OF DUMP\n",
         OUTPUT_FLAG__OBFUSCATE},
        {Ip4(1, fb::Icmp(11, 0, 0, "short")),
         "Type:11  Code:0  TTL EXCEEDED IN TRANSIT\nORIGINAL DATAGRAM TRUNCATED\n"},
    };
    // The loop variable is not const because the checksum marks in want are replaced in place
    // before the comparison.
    for (auto &c : cases) {
        corvane_conf->output_flags = OUTPUT_FLAG__USE_UTC | c.flags;
        // Decoding comes before the replacement, since the checksum is read from the quoted header
        // the decoder found. A row that quotes UDP or ICMP must contain the matching mark: without
        // it find returns npos and replace throws.
        Decoded d(c.frame);
        /* Checksums of the quoted headers are whatever the capture holds. */
        if (d.p->orig_udph != nullptr)
            c.want.replace(c.want.find("%CSUM%"), 6, std::to_string(ntohs(d.p->orig_udph->uh_chk)));
        if (d.p->orig_icmph != nullptr)
            c.want.replace(c.want.find("%ICSUM%"), 7, std::to_string(ntohs(d.p->orig_icmph->csum)));
        EXPECT_EQ(Text([&] { LogICMPHeader(log, d.p.get()); }), c.want);
    }
}

TEST_F(RenderTest, IcmpFieldsPastTheCapturedBytesAreNotShown)
{
    Decoded d(Ip4(1, fb::Icmp(8, 0, 0x00070009, "")));
    ASSERT_NE(d.p->icmph, nullptr);
    // Four captured bytes cover type, code and checksum. The id and sequence number start at byte
    // 4, so they must vanish from the line although they are still in the buffer, while the name
    // ECHO needs only the type.
    d.p->icmp_caplen = 4;
    EXPECT_EQ(Text([&] { LogICMPHeader(log, d.p.get()); }), "Type:8  Code:0  ECHO\n");
}

/* A four-byte ICMP header that ends the capture, in a buffer of exactly
 * the captured bytes: nothing behind it is read (the sanitizer build
 * shows a read past them). */
TEST_F(RenderTest, FourByteIcmpHeaderAtTheCaptureEndIsReadNoFurther)
{
    Bytes frame = Ip4(1, Hex("1e000000"));
    // A heap block of the exact size is used because a string keeps at least a terminator behind
    // its data, which would hide a read one byte too far.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[frame.size()]);
    memcpy(exact.get(), frame.data(), frame.size());
    struct pcap_pkthdr hdr {};
    hdr.caplen = hdr.len = (uint32_t)frame.size();
    Packet p{};
    datalink = 1;
    DecodePacket(1, &p, &hdr, exact.get());
    // Makes sure the decoder accepted the short header; otherwise the renderer would never get to
    // read it.
    ASSERT_NE(p.icmph, nullptr);
    EXPECT_EQ(Text([&] { LogICMPHeader(log, &p); }), "Type:30  Code:0  UNKNOWN\n");
}

TEST_F(RenderTest, ClassificationByIdOrTheNumbersPassedIn)
{
    // A writable array, as the parser takes the line as a plain char pointer. This first class
    // gets id 1.
    char line[] = "web-attack,Web Application Attack,1";
    ParseClassificationConfig(corvane_conf, line);
    // Id 1 is a known class, so its name and its configured priority 1 are printed and the 3
    // passed in is ignored.
    EXPECT_EQ(Text([&] { LogPriorityData(log, 1, 3, false); }),
              "[Classification: Web Application Attack] [Priority: 1] ");
    // Id 5 has no class, so both passed numbers are printed as they are. The last argument decides
    // whether a line end follows.
    EXPECT_EQ(Text([&] { LogPriorityData(log, 5, 2, true); }), "[Classification ID: 5] [Priority ID: 2] \n");
    /* The ids print as "%d" prints them, large ones as negative numbers. */
    EXPECT_EQ(Text([&] { LogPriorityData(log, 0xFFFFFFFFu, 2147483648u, false); }),
              "[Classification ID: -1] [Priority ID: -2147483648] ");
}

TEST_F(RenderTest, ReferencesWithAndWithoutUrl)
{
    char cve[] = "cve", url[] = "http://cve.example/?id=", bugtraq[] = "bugtraq";
    // Only cve is registered with a URL, so its reference prints as URL plus id, while bugtraq
    // prints as name and id.
    ReferenceSystemAdd(&corvane_conf->references, cve, url);
    SigNode sn{};
    char id1[] = "2001-0001", id2[] = "123";
    AddReference(corvane_conf, &sn.refs, bugtraq, id2);
    AddReference(corvane_conf, &sn.refs, cve, id1);
    // The references come out in the reverse order of adding: cve was added last and is printed
    // first.
    EXPECT_EQ(Text([&] { LogXrefs(log, &sn, 1); }),
              "[Xref => http://cve.example/?id=2001-0001][Xref => bugtraq 123]\n");
    // Without a reference system only the id is left to print. The id points to a local array, so
    // this node is not part of the freeing below.
    ReferenceNode bare{};
    bare.id = id2;
    EXPECT_EQ(Text([&] { LogReference(log, &bare); }), "[Xref => 123]");

    SigNode none{};
    EXPECT_EQ(Text([&] { LogXrefs(log, &none, 1); }), "");
    EXPECT_EQ(Text([&] { LogXrefs(log, nullptr, 1); }), "");
    // The nodes and their ids are heap memory that this test has to release. next is read before
    // the node holding it is freed.
    for (ReferenceNode *r = sn.refs; r != nullptr;) {
        ReferenceNode *next = r->next;
        free(r->id);
        free(r);
        r = next;
    }
}

TEST_F(RenderTest, HexAndCharacterDumps)
{
    // Sixteen bytes fill one row and four begin a second. 0x7f and 0x80 lie just outside the
    // printable range and appear as dots.
    const std::string twenty = "0123456789ABCDEF\x7f\x80xy";
    const u_char *bytes = reinterpret_cast<const u_char *>(twenty.data());
    // The character column starts at offset 49 in each row: 16 bytes take 47 columns plus two
    // blanks. Four bytes take 12 columns, so 37 blanks bring the short row into line.
    EXPECT_EQ(Text([&] { LogNetData(log, bytes, 20); }),
              "30 31 32 33 34 35 36 37 38 39 41 42 43 44 45 46  0123456789ABCDEF\n"
              "7F 80 78 79 " + std::string(37, ' ') + "..xy\n\n");
    // A length that is an exact multiple of 16 must not add an empty row, and zero bytes leave
    // just the closing line end.
    EXPECT_EQ(Text([&] { LogNetData(log, bytes, 16); }),
              "30 31 32 33 34 35 36 37 38 39 41 42 43 44 45 46  0123456789ABCDEF\n\n");
    EXPECT_EQ(Text([&] { LogNetData(log, bytes, 0); }), "\n");
    EXPECT_EQ(Text([&] { LogNetData(log, nullptr, 5); }), "Got NULL ptr in LogNetData()\n");

    Set(OUTPUT_FLAG__VERBOSE_DUMP);
    EXPECT_EQ(Text([&] { LogNetData(log, bytes, 20); }),
              "0x0000: 30 31 32 33 34 35 36 37 38 39 41 42 43 44 45 46  0123456789ABCDEF\n"
              "0x0010: 7F 80 78 79 " + std::string(37, ' ') + "..xy\n\n");

    // The buffer is longer than the rejected length, so the length passed is true to the data and
    // only the limit is tested.
    std::string big(70000, 'b');
    const u_char *bb = reinterpret_cast<const u_char *>(big.data());
    std::string row16 = "62 62 62 62 62 62 62 62 62 62 62 62 62 62 62 62  bbbbbbbbbbbbbbbb\n\n";
    // A length of 65536 is refused and the dump falls back to 16 bytes. The message about it needs
    // the verbose logging flag, which is set afterwards; the offset prefix remains because the
    // verbose dump setting is still on.
    EXPECT_EQ(Text([&] { LogNetData(log, bb, 65536); }), "0x0000: " + row16);
    corvane_conf->logging_flags |= LOGGING_FLAG__VERBOSE;
    EXPECT_EQ(Text([&] { LogNetData(log, bb, 65536); }),
              "Got bogus buffer length (65536) for LogNetData, defaulting to 16 bytes!\n0x0000: " + row16);

    // 130 characters make two full rows of 64 and a rest of two. The log form puts a blank before
    // each line end and one after the last, and shows the control byte as a dot.
    std::string chars = std::string(128, 'c') + "\x01z";
    EXPECT_EQ(Text([&] { LogCharData(log, chars.data(), 130); }),
              std::string(64, 'c') + " \n" + std::string(64, 'c') + " \n.z \n ");
    EXPECT_EQ(Text([&] { LogCharData(log, nullptr, 3); }), "");
}

TEST_F(RenderTest, LinkLayerLines)
{
    Set(OUTPUT_FLAG__SHOW_DATA_LINK);
    Decoded eth(Tcp4(0x02));
    // Address bytes are printed without leading zeros. The length 0x36 is the whole frame, 14 + 40
    // = 54 bytes.
    EXPECT_EQ(Text([&] { Log2ndHeader(log, eth.p.get()); }), "0:66:77:88:99:AA -> 0:11:22:33:44:55 type:0x800 len:0x36\n");

    // The cooked header is 16 bytes long and replaces the 14-byte Ethernet header, so the frame is
    // 16 + 40 = 56 = 0x38 bytes. Its address field has room for eight bytes, but the address
    // length 6 limits what is printed.
    Bytes sll = Hex("0004 0001 0006 000a1b2c3d4e0000 0800") + Tcp4(0x02).substr(14);
    Raw cooked(sll);
    cooked.p.sllh = reinterpret_cast<SLLHdr *>(cooked.p.pkt);
    datalink = 113;
    EXPECT_EQ(Text([&] { Log2ndHeader(log, &cooked.p); }),
              "> l/l len: 6 l/l type: 0x1 0:A:1B:2C:3D:4E\npkt type:0x4 proto: 0x800 len:0x38\n");

    /* Link types without a printable header show nothing; the header of
     * another link type is not looked at. */
    datalink = 104;
    EXPECT_EQ(Text([&] { Log2ndHeader(log, &cooked.p); }), "");
    // This link type calls for an Ethernet header, which the hand-built packet does not have;
    // nothing may be printed from the cooked header instead.
    datalink = 1;
    EXPECT_EQ(Text([&] { Log2ndHeader(log, &cooked.p); }), "");
}

TEST_F(RenderTest, WifiAddressRolesFollowTheDistributionSystemFlags)
{
    const Bytes a1 = Hex("010101010101"), a2 = Hex("020202020202"), a3 = Hex("030303030303"),
                a4 = Hex("040404040404");
    // Builds frame control, duration, three addresses, sequence control and a fourth address, 30
    // bytes in all. Each address repeats one digit, so the expected text shows directly which
    // field was given which role.
    auto frame = [&](const char *fc) { return Hex(fc) + Hex("0000") + a1 + a2 + a3 + Hex("0000") + a4; };
    // In the second control byte 0x01 is ToDs and 0x02 is FrDs. With both set the source is the
    // fourth address and the destination the third; otherwise the fourth is present but goes
    // unused. 0x48 combines 0x08 and 0x40, printed as Re and Wep.
    struct {
        Bytes frame;
        const char *want;
    } cases[] = {
        {frame("0802"), "3:3:3:3:3:3 -> 1:1:1:1:1:1\nbssid: 2:2:2:2:2:2 Flags: FrDs\n"},
        {frame("0803"), "4:4:4:4:4:4 -> 3:3:3:3:3:3\n ra: 1:1:1:1:1:1 Flags: ToDs FrDs\n"},
        {frame("0801"), "2:2:2:2:2:2 -> 3:3:3:3:3:3\nbssid: 1:1:1:1:1:1 Flags: ToDs\n"},
        {frame("8048"), "Beacon 2:2:2:2:2:2 -> 1:1:1:1:1:1\nbssid: 3:3:3:3:3:3 Flags: Re Wep\n"},
        /* An ACK is 10 bytes: only its receiver address is there. */
        {Hex("d400 0000") + a1, "Control 1:1:1:1:1:1\n Flags:\n"},
    };
    for (const auto &c : cases) {
        Raw r(c.frame);
        // The header pointer covers a full header even for the ten-byte ACK, so the renderer must
        // go by the captured length to stop after the first address.
        r.p.wifih = reinterpret_cast<WifiHdr *>(r.p.pkt);
        datalink = 105;
        EXPECT_EQ(Text([&] { Log2ndHeader(log, &r.p); }), c.want);
    }
}

TEST_F(RenderTest, TokenRingRoutingFields)
{
    // The parts are 14 bytes of access control, frame control and addresses, then 18 bytes of
    // routing data (a control word and eight segments), then the LLC header. That gives the
    // offsets 14 and 32 used below.
    Bytes raw = Hex("10 40 000a0b0c0d0e 8001020304ff") + Hex("8490 0001 0002 0003 0004 0005 0006 0007 0008") +
                Hex("aa aa 030000 00 0800");
    Raw r(raw);
    Packet &p = r.p;
    p.trh = reinterpret_cast<Trh_hdr *>(p.pkt);
    p.trhmr = reinterpret_cast<Trh_mr *>(p.pkt + 14);
    p.trhllc = reinterpret_cast<Trh_llc *>(p.pkt + 32);
    // The routing control word 0x8490 is 100 00100 1 001 0000 in bits: broadcast 4, length 4,
    // direction 1, largest frame 1 and reserved 0, as the expected line lists them.
    EXPECT_EQ(Text([&] { LogTrHeader(log, &p); }),
              "80:1:2:3:4:FF -> 0:A:B:C:D:E\naccess control:0x10 frame control:0x40\n"
              "DSAP: 0xAA SSAP 0xAA protoID: 300 Ethertype: 800\nRIF structure is present:\n"
              "bcast: 0x4 length: 0x4 direction: 0x1 largestfr. size: 0x1 res: 0x0\n"
              "rseg -> 1:2:3:4:5:6:7:8\n");
    // The fields are label, exp, bottom of stack and ttl in this order; all are printed in hex, so
    // 64 becomes 0x40.
    p.mplsHdr = MplsHdr{0x12345, 5, 1, 64};
    EXPECT_EQ(Text([&] { LogMPLSHeader(log, &p); }), "label:0x12345 exp:0x5 bos:0x1 ttl:0x40\n");
}

const char kSep[] = "=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+\n\n";

TEST_F(RenderTest, WholePacketBlock)
{
    Decoded d(Tcp4(0x18, "", "hello"));
    const std::string head = "11/14-22:13:20.000042 10.0.0.1:1025 -> 10.0.0.2:80\n"
                             "TCP TTL:64 TOS:0x0 ID:1 IpLen:20 DgmLen:45 DF\n"
                             "***AP*** Seq: 0x1234  Ack: 0x10  Win: 0x100  TcpLen: 20\n";
    // With no data flag set, the payload is left out and the separator follows the TCP line
    // directly.
    EXPECT_EQ(Text([&] { LogIPPkt(log, 6, d.p.get()); }), head + kSep);

    Set(OUTPUT_FLAG__APP_DATA);
    EXPECT_EQ(Text([&] { LogIPPkt(log, 6, d.p.get()); }),
              head + "68 65 6C 6C 6F " + std::string(34, ' ') + "hello\n\n" + kSep);
    // APP_DATA is still on here, so this also shows that the character form takes precedence over
    // the hex dump when both are set.
    Set(OUTPUT_FLAG__CHAR_DATA);
    EXPECT_EQ(Text([&] { LogIPPkt(log, 6, d.p.get()); }), head + "hello \n " + kSep);

    // Assigning drops both payload flags; the verbose setting then dumps the frame from its
    // link-layer header on.
    corvane_conf->output_flags = OUTPUT_FLAG__USE_UTC | OUTPUT_FLAG__SHOW_DATA_LINK | OUTPUT_FLAG__VERBOSE_DUMP;
    std::string block = Text([&] { LogIPPkt(log, 6, d.p.get()); });
    EXPECT_EQ(block.rfind("11/14-22:13:20.000042 0:66:77:88:99:AA -> 0:11:22:33:44:55 type:0x800 len:0x3B\n"
                          "10.0.0.1:1025 -> 10.0.0.2:80 TCP TTL:64",
                          0),
              0u)
        << block;
    // Byte 0x30 = 48 of the frame is 14 + 20 + 14, the TCP window of 0x100. Finding it at this
    // offset proves that the dump counts from the Ethernet header and not from the payload.
    EXPECT_NE(block.find("\n0x0030: 01 00 "), std::string::npos) << block;
    EXPECT_NE(block.find(" 68 65 6C 6C 6F                 ..@^..hello\n\n"), std::string::npos) << block;
    // 78 is two line ends plus the 76 characters of kSep, so the dump is directly followed by the
    // separator.
    EXPECT_EQ(block.substr(block.size() - 78), std::string("\n\n") + kSep);
}

TEST_F(RenderTest, PacketWithoutItsTcpHeaderDumpsTheBytesBehindTheIpHeader)
{
    // Ten bytes are too few for a 20-byte TCP header, but the packet is no fragment, so the
    // address line still has its ports, shown as 0. The bytes are dumped even though no data flag
    // is set, and no TCP line is printed.
    Decoded d(Ip4(6, "0123456789"));
    ASSERT_EQ(d.p->tcph, nullptr);
    EXPECT_EQ(Text([&] { LogIPPkt(log, 6, d.p.get()); }),
              "11/14-22:13:20.000042 10.0.0.1:0 -> 10.0.0.2:0\nTCP TTL:64 TOS:0x0 ID:1 IpLen:20 DgmLen:30\n"
              "30 31 32 33 34 35 36 37 38 39 " + std::string(19, ' ') + "0123456789\n\n" + kSep);
}

TEST_F(RenderTest, DumpBufferIsReleasedWithItsSize)
{
    // The size is chosen when the buffer is allocated, from the output flags in force at that
    // moment. Clearing must reset pointer and size together.
    AllocDumpBuf();
    EXPECT_NE(data_dump_buffer, nullptr);
    EXPECT_EQ(data_dump_buffer_size, 270403);
    ClearDumpBuf();
    EXPECT_EQ(data_dump_buffer, nullptr);
    EXPECT_EQ(data_dump_buffer_size, 0);
    /* A -X given for the next initialisation sizes the next buffer. */
    Set(OUTPUT_FLAG__VERBOSE_DUMP);
    AllocDumpBuf();
    EXPECT_EQ(data_dump_buffer_size, 303179);
    ClearDumpBuf();
    // Clearing twice in a row has to work, because the second call finds the pointer already null.
    ClearDumpBuf();
}

/* The stream renderers, onto a regular file (which has a position). */
class StreamRenderTest : public RenderTest {
protected:
    void TearDown() override
    {
        // The stream dumps keep a global buffer whose size depends on the flags at its first use.
        // It is released here so that the next test starts without one.
        ClearDumpBuf();
        RenderTest::TearDown();
    }
    /* What one renderer call wrote to a fresh file. */
    static std::string Stream(const std::function<void(FILE *)> &render)
    {
        FILE *fp = tmpfile();
        EXPECT_NE(fp, nullptr);
        render(fp);
        // The position after writing is the length of the output. The rewind that follows is also
        // required by C between writing to and reading from the same stream.
        std::string out(static_cast<size_t>(ftell(fp)), '\0');
        rewind(fp);
        EXPECT_EQ(fread(out.data(), 1, out.size(), fp), out.size());
        fclose(fp);
        return out;
    }
};

TEST_F(StreamRenderTest, WholePacketTextEqualsTheAlertFileText)
{
    const Bytes frames[] = {
        Tcp4(0x18, Hex("01 01 08 0a 00 00 00 01 00 00 00 02"), "hello"),
        Udp4(53, 1024, std::string(40, 'u')),
        Ip4(1, fb::Icmp(8, 0, 0x00070009, "ping")),
        PortUnreachable(8),
        Ip4(6, std::string(16, 'z'), 0x2000 | 3),
        Tcp4(0x02).substr(0, 14) + fb::Ipv4({.src = "10.0.0.1",
                                             .dst = "10.0.0.2",
                                             .proto = 254,
                                             .id = 1,
                                             .options = Hex("01 01 19 06 01 02 03 04")},
                                            "xy"),
        fb::Eth(0x86DD, fb::Ipv6({.src = "2001:db8::1", .dst = "2001:db8::2", .next = 17},
                                 fb::Udp("2001:db8::1", "2001:db8::2", 53, 1024, "abcd"))),
        fb::Eth(0x0806, fb::ArpRequest("10.0.0.1", "10.0.0.2")),
    };
    const int flag_sets[] = {0, OUTPUT_FLAG__SHOW_DATA_LINK, OUTPUT_FLAG__APP_DATA,
                             OUTPUT_FLAG__VERBOSE_DUMP | OUTPUT_FLAG__SHOW_DATA_LINK,
                             OUTPUT_FLAG__APP_DATA | OUTPUT_FLAG__SHOW_DATA_LINK};
    for (int flags : flag_sets) {
        corvane_conf->output_flags = OUTPUT_FLAG__USE_UTC | flags;
        for (const Bytes &f : frames) {
            // Each renderer gets its own decoded packet, since PrintIPPkt does not write the same
            // packet a second time and a shared one would tie the rows together.
            Decoded logged(f), printed(f);
            EXPECT_EQ(Stream([&](FILE *fp) { PrintIPPkt(fp, 0, printed.p.get()); }),
                      Text([&] { LogIPPkt(log, 0, logged.p.get()); }))
                << "flags 0x" << std::hex << flags;
        }
    }

    /* With the data-link setting the Ethernet line comes first. */
    corvane_conf->output_flags = OUTPUT_FLAG__USE_UTC | OUTPUT_FLAG__SHOW_DATA_LINK;
    Decoded d(Tcp4(0x02));
    EXPECT_EQ(Stream([&](FILE *fp) { PrintIPPkt(fp, 6, d.p.get()); }),
              "11/14-22:13:20.000042 0:66:77:88:99:AA -> 0:11:22:33:44:55 type:0x800 len:0x36\n"
              "10.0.0.1:1025 -> 10.0.0.2:80 TCP TTL:64 TOS:0x0 ID:1 IpLen:20 DgmLen:40 DF\n"
              "******S* Seq: 0x1234  Ack: 0x10  Win: 0x100  TcpLen: 20\n" +
                  std::string(kSep));
}

TEST_F(StreamRenderTest, PacketHandedInTwiceIsWrittenOnce)
{
    Decoded d(Tcp4(0x02));
    std::string twice = Stream([&](FILE *fp) {
        PrintIPPkt(fp, 6, d.p.get());
        PrintIPPkt(fp, 6, d.p.get());
    });
    Decoded fresh(Tcp4(0x02));
    // The comparison uses a freshly decoded packet, so the expected single block does not depend
    // on the one already printed.
    EXPECT_EQ(twice, Text([&] { LogIPPkt(log, 6, fresh.p.get()); }));
}

TEST_F(StreamRenderTest, WhereTheStreamFormDiffers)
{
    /* The masked IPv6 source keeps a double colon. */
    Set(OUTPUT_FLAG__OBFUSCATE);
    Decoded ip6(fb::Eth(0x86DD, fb::Ipv6({.src = "2001:db8::1", .dst = "2001:db8::2", .next = 17},
                                         fb::Udp("2001:db8::1", "2001:db8::2", 53, 1024, "abcd"))));
    EXPECT_EQ(Stream([&](FILE *fp) { PrintIPHeader(fp, ip6.p.get()); }),
              "x:x:x:x::x:x:x:x:53 -> x:x:x:x:x:x:x:x:1024\nUDP TTL:64 TOS:0x0 ID:0 IpLen:40 DgmLen:52\n");
    Decoded ip6other(fb::Eth(0x86DD, fb::Ipv6({.src = "2001:db8::1", .dst = "2001:db8::2", .next = 254}, "xy")));
    EXPECT_EQ(Stream([&](FILE *fp) { PrintIPHeader(fp, ip6other.p.get()); }),
              "x:x:x:x::x:x:x:x -> x:x:x:x:x:x:x:x\nPROTO:254 TTL:64 TOS:0x0 ID:0 IpLen:40 DgmLen:42\n");
    corvane_conf->output_flags = OUTPUT_FLAG__USE_UTC;

    /* TCP options wrap once they pass 60 bytes of the line. */
    Decoded many(Tcp4(0x02, Hex("08 0a 7f ff ff ff 7f ff ff ff 08 0a 7f ff ff ff 7f ff ff ff"
                                "08 0a 7f ff ff ff 7f ff ff ff 01 01")));
    // The heading takes 19 columns and each timestamp 26. After one timestamp the line is at 45,
    // after two at 71, which is past 60, so the third starts a new line. The continuation heading
    // has no count.
    EXPECT_EQ(Stream([&](FILE *fp) { PrintTcpOptions(fp, many.p.get()); }),
              "TCP Options (5) => TS: 2147483647 2147483647 TS: 2147483647 2147483647 \n"
              "TCP Options => TS: 2147483647 2147483647 NOP NOP \n");
    /* On a pipe there is no position to measure, so nothing wraps. */
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    FILE *w = fdopen(fds[1], "w");
    PrintTcpOptions(w, many.p.get());
    // Closing flushes the stdio buffer into the pipe; without it the read below would wait for
    // data. The text is short enough to fit in the pipe before anyone reads.
    fclose(w);
    // The zero fill and the one byte held back from read keep the text terminated for the string
    // comparison.
    char piped[256] = {0};
    ASSERT_GT(read(fds[0], piped, sizeof(piped) - 1), 0);
    close(fds[0]);
    EXPECT_STREQ(piped, Text([&] { LogTcpOptions(log, many.p.get()); }).c_str());

    /* Without its TCP header an IPv6 packet dumps what its payload length
     * field gives. */
    Decoded short6(fb::Eth(0x86DD, fb::Ipv6({.src = "2001:db8::1", .dst = "2001:db8::2", .next = 6}, "0123456789")));
    ASSERT_EQ(short6.p->tcph, nullptr);
    std::string text = Stream([&](FILE *fp) { PrintIPPkt(fp, 6, short6.p.get()); });
    EXPECT_NE(text.find("\n30 31 32 33 34 35 36 37 38 39 " + std::string(19, ' ') + "0123456789\n\n"),
              std::string::npos)
        << text;
}

TEST_F(StreamRenderTest, DumpsAreTheAlertFileDumpsWithTheirOwnLineEnds)
{
    std::string bytes;
    for (int i = 0; i < 300; i++)
        bytes += (char)(i * 7);
    const u_char *b = reinterpret_cast<const u_char *>(bytes.data());
    for (int verbose : {0, OUTPUT_FLAG__VERBOSE_DUMP}) {
        corvane_conf->output_flags = OUTPUT_FLAG__USE_UTC | verbose;
        // The lengths lie around the row size of 16: an empty dump, a single byte, one below,
        // exactly one and two rows, and partly filled last rows.
        for (int len : {0, 1, 15, 16, 20, 32, 300}) {
            EXPECT_EQ(Stream([&](FILE *fp) { PrintNetData(fp, b, len); }), Text([&] { LogNetData(log, b, len); }))
                << len;
        }
    }
    corvane_conf->output_flags = OUTPUT_FLAG__USE_UTC;
    // A full row is 47 columns of hex, two blanks, 16 characters and a line end, 66 in all; the
    // final empty line adds one.
    EXPECT_EQ(Stream([&](FILE *fp) { PrintNetData(fp, b, 32); }).size(), 2u * 66 + 1);

    std::string chars = std::string(128, 'c') + "\x01z";
    // Unlike the hex dump, exactly one full row is followed by a further row holding just a blank.
    EXPECT_EQ(Stream([&](FILE *fp) { PrintCharData(fp, chars.data(), 64); }), std::string(64, 'c') + "\n \n");
    EXPECT_EQ(Stream([&](FILE *fp) { PrintCharData(fp, chars.data(), 130); }),
              std::string(64, 'c') + "\n" + std::string(64, 'c') + "\n.z \n");
    EXPECT_EQ(Stream([&](FILE *fp) { PrintCharData(fp, nullptr, 3); }), "");

    /* The dumps' own messages go to the standard output, not the file. */
    std::string big(70000, 'b');
    const u_char *bb = reinterpret_cast<const u_char *>(big.data());
    testing::internal::CaptureStdout();
    // The null message is expected before verbose logging is turned on, so it does not depend on
    // that flag; the one about the length does.
    EXPECT_EQ(Stream([&](FILE *fp) { PrintNetData(fp, nullptr, 5); }), "");
    corvane_conf->logging_flags |= LOGGING_FLAG__VERBOSE;
    EXPECT_EQ(Stream([&](FILE *fp) { PrintNetData(fp, bb, 65536); }),
              "62 62 62 62 62 62 62 62 62 62 62 62 62 62 62 62  bbbbbbbbbbbbbbbb\n\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Got NULL ptr in PrintNetData()\n"
              "Got bogus buffer length (65536) for PrintNetData, defaulting to 16 bytes!\n");

    /* The buffer is allocated once and grown only for a longer dump. */
    EXPECT_EQ(data_dump_buffer_size, 270403);
    std::string huge(300000, 'h');
    Stream([&](FILE *fp) { PrintCharData(fp, huge.data(), (int)huge.size()); });
    // 300000 characters need a line end per row of 64, 300000 / 64 = 4687 in integer division,
    // plus two more bytes: 304689.
    EXPECT_EQ(data_dump_buffer_size, 300000 + 300000 / 64 + 2);
}

TEST_F(StreamRenderTest, EapolLines)
{
    /* EAPOL version 1, type, length; then an EAP header with its type
     * byte, or a key descriptor. */
    Raw eap(fb::Hex("01 00 0005 02 07 0005 04"));
    eap.p.eplh = reinterpret_cast<EtherEapol *>(eap.p.pkt);
    eap.p.eaph = reinterpret_cast<EAPHdr *>(eap.p.pkt + 4);
    eap.p.eaptype = eap.p.pkt + 8;
    // The key body is 1 + 2 + 24 + 1 + 16 = 44 bytes, matching the length 0x002c. In the index
    // byte 0x81 the top bit means unicast and the low bits give index 1.
    Raw key(fb::Hex("01 03 002c 01 000d") + std::string(24, '\0') + fb::Hex("81") + std::string(16, '\0'));
    key.p.eplh = reinterpret_cast<EtherEapol *>(key.p.pkt);
    key.p.eapolk = reinterpret_cast<EapolKey *>(key.p.pkt + 4);
    Raw start(fb::Hex("01 01 0000"));
    start.p.eplh = reinterpret_cast<EtherEapol *>(start.p.pkt);

    const std::string ts = "11/14-22:13:20.000042 ";
    eap.hdr.ts.tv_sec = key.hdr.ts.tv_sec = start.hdr.ts.tv_sec = kSecond;
    eap.hdr.ts.tv_usec = key.hdr.ts.tv_usec = start.hdr.ts.tv_usec = 42;
    EXPECT_EQ(Stream([&](FILE *fp) { PrintEapolPkt(fp, &eap.p); }),
              ts + "EAPOL type: EAP Len: 5\ncode: Resp id: 0x7 len: 5 type: md5\n" + kSep);
    EXPECT_EQ(Stream([&](FILE *fp) { PrintEapolPkt(fp, &key.p); }),
              ts + "EAPOL type: Key Len: 44\nKEY type: RC4 len: 13 index: 1  unicast\n" + kSep);
    EXPECT_EQ(Stream([&](FILE *fp) { PrintEapolPkt(fp, &start.p); }), ts + "EAPOL type: Start Len: 0\n" + kSep);
    // The start packet has neither an EAP header nor a key descriptor, so both pointers are null
    // and the printers report truncation.
    EXPECT_EQ(Stream([&](FILE *fp) { PrintEAPHeader(fp, &start.p); }), "EAP header truncated\n");
    EXPECT_EQ(Stream([&](FILE *fp) { PrintEapolKey(fp, &start.p); }), "Eapol Key truncated\n");
}

/* The decoder records an EAPOL, EAP or key header that the capture cuts
 * short; the printers read only what was captured.  Each frame is decoded
 * from a buffer of exactly its captured bytes, so that the sanitizer build
 * shows any read past them. */
TEST_F(StreamRenderTest, EapolHeadersCutByTheCaptureAreNotReadPastIt)
{
    const Bytes eap = fb::Wifi(0x08, 0x01, fb::Snap(0x888E) + fb::Hex("01 00 0005 02 07 0005 04"));
    const Bytes key = fb::Wifi(0x08, 0x01,
                               fb::Snap(0x888E) + fb::Hex("01 03 002c 01 000d") + std::string(24, '\0') +
                                   fb::Hex("81") + std::string(16, '\0'));
    const size_t llc_end = 32; /* 802.11 header and LLC/SNAP */
    const std::string eap_head = "EAPOL type: EAP Len: 5\n", key_head = "EAPOL type: Key Len: 44\n";
    // The limits are 4 bytes for the EAPOL header, 8 with the EAP header, 9 with its type byte,
    // and 4 + 44 = 48 for a key. At 8 the type is printed as undef; at 47 the key line is dropped
    // as a whole. With 2 bytes only the time and the separator remain.
    struct {
        const Bytes &frame;
        size_t eapol_bytes; /* captured from the EAPOL header on */
        std::string lines;
    } cases[] = {
        {eap, 2, ""},
        {eap, 4, eap_head + "EAP header truncated\n"},
        {eap, 6, eap_head + "EAP header truncated\n"},
        {eap, 8, eap_head + "code: Resp id: 0x7 len: 5 type: undef\n"},
        {eap, 9, eap_head + "code: Resp id: 0x7 len: 5 type: md5\n"},
        {key, 4, key_head + "Eapol Key truncated\n"},
        {key, 6, key_head + "Eapol Key truncated\n"},
        {key, 47, key_head + "Eapol Key truncated\n"},
        {key, 48, key_head + "KEY type: RC4 len: 13 index: 1  unicast\n"},
    };
    for (const auto &c : cases) {
        size_t cap = llc_end + c.eapol_bytes;
        // Guards the copy below against a row that asks for more bytes than its frame has.
        ASSERT_LE(cap, c.frame.size());
        std::unique_ptr<uint8_t[]> exact(new uint8_t[cap]);
        memcpy(exact.get(), c.frame.data(), cap);
        struct pcap_pkthdr hdr {};
        hdr.ts.tv_sec = kSecond;
        hdr.ts.tv_usec = 42;
        hdr.caplen = hdr.len = (uint32_t)cap;
        Packet p{};
        datalink = 105;
        DecodePacket(105, &p, &hdr, exact.get());
        // The pointer is set even for a two-byte capture, so a printer cannot take a non-null
        // header to mean a complete one and has to check the captured length.
        ASSERT_NE(p.eplh, nullptr) << c.eapol_bytes;
        EXPECT_EQ(Stream([&](FILE *fp) { PrintEapolPkt(fp, &p); }), "11/14-22:13:20.000042 " + c.lines + kSep)
            << c.eapol_bytes << " bytes of " << c.frame.size() - llc_end;
    }
}

} // namespace
