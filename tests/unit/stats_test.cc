/* The statistics report: its exact layout, percentages, the conditional
 * rows and 64-bit counts. */
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "conf.h"
#include "decode.h"
#include "fixtures/frame_builder.h"
#include "stats.h"

namespace {

// The totals, the protocol table and the wireless block are all framed by this same line: 79
// equals signs plus the newline.
const std::string kRuler = std::string(79, '=') + "\n";

// DropStats takes its input from three globals: corvane_conf, pc and datalink. The fixture gives
// each test a known set of them and puts neutral values back afterwards, so a test only has to
// fill in the counters it cares about before calling Report.
class StatsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // An all-zero record has no logging flags set, so the report is printed unless a test sets
        // the quiet flag.
        memset(&record_, 0, sizeof(record_));
        saved_ = corvane_conf;
        // The global now points into the fixture object, which lives for one test only. TearDown
        // has to restore the saved pointer, or later code would follow a dangling one.
        corvane_conf = &record_;
        pc = PacketCount{};
        // With 1 the wireless block is left out; tests that want it set 105 themselves.
        datalink = 1;
    }
    void TearDown() override
    {
        corvane_conf = saved_;
        pc = PacketCount{};
        datalink = 0;
    }
    // The report goes to standard error, so it is captured there. Capturing must start before
    // DropStats and end right after it, because gtest allows one capture of a stream at a time.
    static std::string Report(int exiting = 0)
    {
        testing::internal::CaptureStderr();
        DropStats(exiting);
        return testing::internal::GetCapturedStderr();
    }

    CorvaneConfig record_;
    CorvaneConfig *saved_ = nullptr;
};

std::string ZeroReport()
{
    // In the summary rows the count is right-aligned in twelve columns: eleven blanks and a 0
    // here, ten blanks and "10" for ten records.
    std::string r = kRuler + "Record Totals:\n" +
                    "   Records:           0\n"
                    "   Events:           0 (0.000%)\n"
                    "   Packets:           0 (0.000%)\n"
                    "   Unknown:           0 (0.000%)\n"
                    "   Suppressed:           0 (0.000%)\n" +
                    kRuler + "Packet breakdown by protocol (includes rebuilt packets):\n";
    // The labels stand in print order, each padded to nine columns. A new protocol row must be
    // added here at its printed position. "Nested VLAN" is missing because that row appears only
    // with a nonzero count.
    const char *labels[] = {"      ETH", "  ETHdisc", "     VLAN", "     IPV6", "  IP6 EXT", "  IP6opts",
                            "  IP6disc", "      IP4", "  IP4disc", "    TCP 6", "    UDP 6", "    ICMP6",
                            "  ICMP-IP", "      TCP", "      UDP", "     ICMP", "  TCPdisc", "  UDPdisc",
                            "  ICMPdis", "     FRAG", "   FRAG 6", "      ARP", "    EAPOL", "  ETHLOOP",
                            "      IPX", "     MPLS", "    OTHER", "  DISCARD", "InvChkSum", "   S5 G 1",
                            "   S5 G 2"};
    for (const char *l : labels)
        r += std::string(l) + ": 0          (0.000%)\n";
    // The total is left-aligned in ten columns and nothing follows it, so the line ends in nine
    // blanks after the 0.
    r += "    Total: 0         \n" + kRuler;
    return r;
}

TEST_F(StatsTest, AllZeroReportHasTheExactLayout)
{
    std::string r = Report();
    EXPECT_EQ(r, ZeroReport());
    EXPECT_EQ(r.find("Nested VLAN"), std::string::npos);
    /* Every occasion prints the same report. */
    EXPECT_EQ(Report(1), r);
    EXPECT_EQ(Report(2), r);
}

// Events and packets are shares of total_records (4 of 10 is 40%), while the protocol rows are
// shares of total_packets (1 of 3 is 33.333%).
TEST_F(StatsTest, CountsAndPercentages)
{
    pc.total_records = 10;
    pc.total_events = 4;
    pc.total_packets = 3;
    pc.total_unknown = 3;
    pc.tcp = 1;
    pc.udp = 2;
    pc.nested_vlan = 3;
    std::string r = Report();
    EXPECT_NE(r.find("   Records:          10\n"), std::string::npos) << r;
    EXPECT_NE(r.find("   Events:           4 (40.000%)\n"), std::string::npos) << r;
    EXPECT_NE(r.find("   Packets:           3 (30.000%)\n"), std::string::npos) << r;
    EXPECT_NE(r.find("      TCP: 1          (33.333%)\n"), std::string::npos) << r;
    EXPECT_NE(r.find("      UDP: 2          (66.667%)\n"), std::string::npos) << r;
    // Matching across three lines also pins the place of the conditional row, between VLAN and
    // IPV6.
    EXPECT_NE(r.find("     VLAN: 0          (0.000%)\nNested VLAN: 3          (100.000%)\n     IPV6:"),
              std::string::npos)
        << r;
    // The total is not the sum of the rows, which would be 1 + 2 + 3 = 6 here.
    EXPECT_NE(r.find("    Total: 3         \n"), std::string::npos) << r;
}

TEST_F(StatsTest, WirelessBlockOnlyFor80211Captures)
{
    pc.total_packets = 4;
    pc.wifi_mgmt = 1;
    pc.wifi_control = 1;
    pc.wifi_data = 2;
    // Nonzero wireless counters alone do not bring up the block; datalink decides.
    EXPECT_EQ(Report().find("Wireless"), std::string::npos);

    datalink = 105;
    std::string r = Report();
    std::string block = kRuler + "Wireless Stats:\nBreakdown by type:\n" +
                        "    Management Packets: 1          (25.000%)\n"
                        "    Control Packets:    1          (25.000%)\n"
                        "    Data Packets:       2          (50.000%)\n" +
                        kRuler;
    // Without this check a shorter report would make the unsigned subtraction below wrap, and
    // substr would throw instead of failing the test cleanly.
    ASSERT_GE(r.size(), block.size());
    EXPECT_EQ(r.substr(r.size() - block.size()), block) << r;
}

/* The wireless rows and the EAPOL and OTHER rows as the 802.11 decoder
 * fills them. */
TEST_F(StatsTest, WirelessCountsFromDecoded80211Frames)
{
    fb::Ip4Spec ip;
    ip.proto = 17;
    const fb::Bytes udp = fb::Ipv4(ip, fb::Udp(ip.src, ip.dst, 1, 2, "x"));
    const fb::Bytes frames[] = {
        fb::Wifi(0x80, 0, fb::Bytes(12, '\0')),                            /* beacon */
        fb::Wifi(0x40, 0, ""),                                              /* probe request */
        fb::Hex("d400 0000 001122334455"),                                  /* ack */
        fb::Wifi(0x08, 1, fb::Snap(0x0800) + udp),                          /* data */
        fb::Wifi(0x08, 1, fb::Snap(0x888E) + fb::Hex("0101 0000")),         /* eapol start */
        fb::Wifi(0x48, 1, ""),                                              /* null data */
        fb::Wifi(0x88, 1, fb::Bytes(2, '\0') + fb::Snap(0x0800) + udp),     /* qos data */
        fb::Hex("0800 0000 00112233"),                                      /* too short */
    };
    for (const fb::Bytes &f : frames) {
        // DecodePacket takes a writable pointer, so each const frame is decoded from a copy.
        fb::Bytes copy = f;
        Packet p{};
        struct pcap_pkthdr h{};
        h.caplen = h.len = (uint32_t)copy.size();
        // The decoder is called directly, so the test counts the packets itself. Eight frames make
        // the divisor 8, and one frame is then 12.500%.
        pc.total_packets++;
        DecodePacket(DLT_IEEE802_11, &p, &h, reinterpret_cast<uint8_t *>(copy.data()));
    }
    datalink = 105;
    std::string r = Report();
    EXPECT_NE(r.find("      IP4: 1          (12.500%)\n"), std::string::npos) << r;
    EXPECT_NE(r.find("    EAPOL: 1          (12.500%)\n"), std::string::npos) << r;
    EXPECT_NE(r.find("    OTHER: 1          (12.500%)\n"), std::string::npos) << r;
    EXPECT_NE(r.find("Wireless Stats:\nBreakdown by type:\n"
                     "    Management Packets: 2          (25.000%)\n"
                     "    Control Packets:    1          (12.500%)\n"
                     "    Data Packets:       3          (37.500%)\n"),
              std::string::npos)
        << r;
}

TEST_F(StatsTest, SixtyFourBitCountsWidenTheirFields)
{
    pc.total_records = 12345678901234ull;
    pc.total_packets = 18446744073709551615ull;
    pc.eth = 18446744073709551615ull;
    std::string r = Report();
    EXPECT_NE(r.find("   Records:12345678901234\n"), std::string::npos) << r;
    // The match stops at the bracket because packets are measured against far fewer records,
    // giving about 149 million percent with rounding not worth pinning.
    EXPECT_NE(r.find("   Packets:18446744073709551615 ("), std::string::npos) << r;
    EXPECT_NE(r.find("      ETH: 18446744073709551615 (100.000%)\n"), std::string::npos) << r;
}

TEST(CalcPctTest, PercentOfTotal)
{
    // A zero total is treated as one, so 3 of 0 gives 300 instead of a division by zero.
    EXPECT_DOUBLE_EQ(CalcPct(3, 0), 300.0);
    EXPECT_DOUBLE_EQ(CalcPct(0, 0), 0.0);
    EXPECT_DOUBLE_EQ(CalcPct(1, 4), 25.0);
    /* The whole unsigned range, not a signed conversion. */
    EXPECT_DOUBLE_EQ(CalcPct(1ull << 63, 1ull << 63), 100.0);
    // The exact result is near 1.8e21. Read as signed, the same bits are -1 and would give -100.
    EXPECT_GT(CalcPct(18446744073709551615ull, 1), 1e20);
}

TEST_F(StatsTest, QuietModePrintsNothing)
{
    // SetUp pointed corvane_conf at record_, so a change made here is what DropStats sees.
    record_.logging_flags = LOGGING_FLAG__QUIET;
    EXPECT_EQ(Report(), "");
}

} // namespace
