/* log_ascii and log_null end to end: the per-host tree a batch run writes
 * over the mixed alert spool and over a spool of odd packets, compared file
 * by file; the home network's choice of host; two instances sharing a
 * packet; the stream forms of the packet block; no address in the text
 * outputs with obfuscation; a path too long for the limit.  log_null
 * writes nothing. */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "fixtures/alert_spool.h"
#include "fixtures/frame_builder.h"
#include "fixtures/harness.h"
#include "fixtures/small_fs.h"

using namespace corvane_test;

namespace {

using Tree = std::map<std::string, std::string>;

/* Every file below root but the inputs the test wrote. */
Tree ReadTree(const std::string &root)
{
    static const char *const inputs[] = {"sid.map",    "gen.map",      "class.config",
                                         "ref.config", "corvane.conf", "spool.u2"};
    Tree t;
    for (const auto &e : std::filesystem::recursive_directory_iterator(root)) {
        if (!e.is_regular_file())
            continue;
        std::string rel = std::filesystem::relative(e.path(), root).string();
        if (std::find(std::begin(inputs), std::end(inputs), rel) == std::end(inputs))
            t[rel] = ReadFile(e.path());
    }
    return t;
}

const std::string kSep = "=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+\n\n";
const std::string kV6 = "2001:0db8:0000:0000:0000:0000:0000:00";

const std::string kWebBlock = "11/14-22:13:21.000100 10.1.1.1:34567 -> 10.2.2.2:80\n"
                              "TCP TTL:64 TOS:0x0 ID:4660 IpLen:20 DgmLen:60\n"
                              "***AP*** Seq: 0x100  Ack: 0x200  Win: 0x2000  TcpLen: 24\n"
                              "TCP Options (1) => MSS: 1460 \n" +
                              kSep;

Tree ExpectedMixedTree()
{
    return {
        {"10.1.1.1/TCP:34567-80", "[**] WEB-MISC test attack [**]\n" + kWebBlock},
        {"192.168.0.5/UDP:5353-53", "[**] DNS query to broadcast [**]\n"
                                    "11/14-22:13:22.000200 192.168.0.5:5353 -> 192.168.0.255:53\n"
                                    "UDP TTL:64 TOS:0x0 ID:4660 IpLen:20 DgmLen:33\nLen: 5\n" +
                                        kSep},
        {"10.3.3.3/ICMP_ECHO", "[**] Tavik Alert [1:3000:1] [**]\n"
                               "11/14-22:13:23.000300 10.3.3.3 -> 10.4.4.4\n"
                               "ICMP TTL:64 TOS:0x0 ID:4660 IpLen:20 DgmLen:32\n"
                               "Type:8  Code:0  ID:7   Seq:9  ECHO\n" +
                                   kSep},
        {"10.5.5.5/IP_FRAG", "[**] WEB-MISC test attack [**]\n"
                             "11/14-22:13:24.000400 10.5.5.5 -> 10.6.6.6\n"
                             "TCP TTL:64 TOS:0x0 ID:4660 IpLen:20 DgmLen:44 MF\n"
                             "Frag Offset: 0x0000   Frag Size: 0x0018\n" +
                                 kSep},
        {"10.7.7.7/ICMP_PORT_UNRCH", "[**] ICMP port unreachable [**]\n"
                                     "11/14-22:13:25.000500 10.7.7.7 -> 10.8.8.8\n"
                                     "ICMP TTL:64 TOS:0x0 ID:4660 IpLen:20 DgmLen:60\n"
                                     "Type:3  Code:3  DESTINATION UNREACHABLE: PORT UNREACHABLE\n"
                                     "** ORIGINAL DATAGRAM DUMP:\n"
                                     "10.8.8.8:5000 -> 10.7.7.7:6000\n"
                                     "UDP TTL:64 TOS:0x0 ID:4660 IpLen:20 DgmLen:32\n"
                                     "Len: 4  Csum: " +
                                         std::to_string(alert_spool::QuotedUdpChecksum()) +
                                         "\n"
                                         "(4 more bytes of original packet)\n"
                                         "** END OF DUMP\n" +
                                         kSep},
        /* the higher port's end names the directory */
        {kV6 + "10/TCP:1234-443", "[**] Tavik Alert [1:3001:1] [**]\n"
                                  "11/14-22:13:26.000600 " +
                                      kV6 + "10:1234 -> " + kV6 +
                                      "20:443\n"
                                      "TCP TTL:64 TOS:0x0 ID:0 IpLen:40 DgmLen:60\n"
                                      "******S* Seq: 0x3E8  Ack: 0x0  Win: 0xFFFF  TcpLen: 20\n" +
                                      kSep},
        {kV6 + "02/UDP:5353-53", "[**]  [**]\n"
                                 "11/14-22:13:27.000700 " +
                                     kV6 + "01:53 -> " + kV6 +
                                     "02:5353\n"
                                     "UDP TTL:64 TOS:0x0 ID:0 IpLen:40 DgmLen:54\nLen: 6\n" +
                                     kSep},
        /* the event without packet, and the ARP packet's header line */
        {"log", "[**] WEB-MISC test attack [**]\n"},
        {"ARP", "[**] DNS query to broadcast [**]\n"},
    };
}

TEST(LogAscii, EveryEventGoesToItsHostsFile)
{
    TempDir dir;
    alert_spool::WriteConfig(dir.path(), {"log_ascii", "log_null"});
    RunResult r = RunCorvane(alert_spool::BatchArgs(dir.path(), {"-U"}), InDirUtc(dir.path()));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadTree(dir.path()), ExpectedMixedTree());
}

TEST(LogAscii, LogNullWritesNothing)
{
    TempDir dir;
    alert_spool::WriteConfig(dir.path(), {"log_null: any arguments"});
    RunResult r = RunCorvane(alert_spool::BatchArgs(dir.path(), {"-U"}), InDirUtc(dir.path()));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadTree(dir.path()), Tree{});
}

TEST(LogAscii, TheHomeNetworksPeerNamesTheDirectory)
{
    TempDir dir;
    alert_spool::WriteConfig(dir.path(), {"log_ascii"});
    WriteFile(dir / "corvane.conf", "config reference_net: 10.1.1.0/24\n" + ReadFile(dir / "corvane.conf"));
    RunResult r = RunCorvane(alert_spool::BatchArgs(dir.path(), {"-U"}), InDirUtc(dir.path()));
    ASSERT_EQ(r.status, 0) << r.err;
    Tree want = ExpectedMixedTree();
    want["10.2.2.2/TCP:34567-80"] = want["10.1.1.1/TCP:34567-80"];
    want.erase("10.1.1.1/TCP:34567-80");
    EXPECT_EQ(ReadTree(dir.path()), want);
}

/* The first instance writes the packet block and marks the packet; the
 * second writes its header line alone. */
TEST(LogAscii, TwoInstancesShareOnePacketBlock)
{
    TempDir dir;
    alert_spool::WriteConfig(dir.path(), {"log_ascii", "log_ascii"});
    RunResult r = RunCorvane(alert_spool::BatchArgs(dir.path(), {"-U"}), InDirUtc(dir.path()));
    ASSERT_EQ(r.status, 0) << r.err;
    Tree t = ReadTree(dir.path());
    EXPECT_EQ(t["10.1.1.1/TCP:34567-80"],
              "[**] WEB-MISC test attack [**]\n" + kWebBlock + "[**] WEB-MISC test attack [**]\n");
    EXPECT_EQ(t["log"], "[**] WEB-MISC test attack [**]\n[**] WEB-MISC test attack [**]\n");
}

TEST(LogAscii, DataLinkLineAndTheMaskedIpv6Form)
{
    TempDir dir;
    alert_spool::WriteConfig(dir.path(), {"log_ascii"});
    RunResult r = RunCorvane(alert_spool::BatchArgs(dir.path(), {"-U", "-e", "-O"}), InDirUtc(dir.path()));
    ASSERT_EQ(r.status, 0) << r.err;
    Tree t = ReadTree(dir.path());
    EXPECT_EQ(t["10.1.1.1/TCP:34567-80"],
              "[**] WEB-MISC test attack [**]\n"
              "11/14-22:13:21.000100 0:66:77:88:99:AA -> 0:11:22:33:44:55 type:0x800 len:0x4A\n"
              "xxx.xxx.xxx.xxx:34567 -> xxx.xxx.xxx.xxx:80 TCP TTL:64 TOS:0x0 ID:4660 IpLen:20 DgmLen:60\n"
              "***AP*** Seq: 0x100  Ack: 0x200  Win: 0x2000  TcpLen: 24\n"
              "TCP Options (1) => MSS: 1460 \n" +
                  kSep);
    EXPECT_EQ(t[kV6 + "02/UDP:5353-53"],
              "[**]  [**]\n"
              "11/14-22:13:27.000700 0:66:77:88:99:AA -> 0:11:22:33:44:55 type:0x86DD len:0x44\n"
              "x:x:x:x::x:x:x:x:53 -> x:x:x:x:x:x:x:x:5353 UDP TTL:64 TOS:0x0 ID:0 IpLen:40 DgmLen:54\n"
              "Len: 6\n" +
                  kSep);
}

/* One event and its packet per frame; packet i is captured at second i. */
u2w::Bytes OddSpool(const std::vector<std::pair<uint32_t, u2w::Bytes>> &alerts)
{
    u2w::Bytes spool;
    uint32_t id = 0;
    for (const auto &[sid, frame] : alerts) {
        u2w::Event e;
        e.event_id = ++id;
        e.signature_id = sid;
        spool += u2w::EventRecord(e);
        u2w::PacketInfo info;
        info.event_id = id;
        info.packet_second = 1700000000 + id;
        spool += u2w::PacketRecord(info, frame);
    }
    return spool;
}

fb::Bytes Ip4Frame(const std::string &src, const std::string &dst, uint8_t proto, const fb::Bytes &payload)
{
    fb::Ip4Spec s;
    s.src = src;
    s.dst = dst;
    s.proto = proto;
    return fb::Eth(0x0800, fb::Ipv4(s, payload));
}

TEST(LogAscii, OddPacketsAndFileNames)
{
    TempDir dir;
    alert_spool::WriteConfig(dir.path(), {"log_ascii"});
    WriteFile(dir / "corvane.conf", "config reference_net: 192.168.1.0/24\n" + ReadFile(dir / "corvane.conf"));
    WriteFile(dir / "sid.map", "10 || long options\n11 || odd [**] text\n12 || short icmp\n13 || gre\n14 || lldp\n");

    fb::TcpSpec t;
    t.sport = 1025;
    t.options = fb::Hex("08 0a 7f ff ff ff 7f ff ff ff 08 0a 7f ff ff ff 7f ff ff ff"
                        "08 0a 7f ff ff ff 7f ff ff ff 01 01");
    u2w::WriteSpool(dir / "spool.u2",
                    OddSpool({
                        {10, Ip4Frame("10.0.0.5", "192.168.1.1", 6, fb::Tcp("10.0.0.5", "192.168.1.1", t, ""))},
                        {11, Ip4Frame("10.9.0.1", "10.9.0.2", 17, fb::Udp("10.9.0.1", "10.9.0.2", 53, 40000, ""))},
                        {12, Ip4Frame("10.0.0.7", "10.0.0.8", 1, "AB")},
                        {13, Ip4Frame("10.0.0.9", "10.0.0.10", 47, "gre!")},
                        {14, fb::Eth(0x88cc, std::string(20, 'l'))},
                        /* wrapped as well behind earlier records */
                        {10, Ip4Frame("10.0.0.6", "192.168.1.1", 6, fb::Tcp("10.0.0.6", "192.168.1.1", t, ""))},
                    }));
    RunResult r = RunCorvane(alert_spool::BatchArgs(dir.path(), {"-U"}), InDirUtc(dir.path()));
    ASSERT_EQ(r.status, 0) << r.err;
    Tree got = ReadTree(dir.path());
    /* The protocol's name comes from the host's protocol table. */
    ASSERT_EQ(got.count("10.0.0.9/PROTO47"), 1u);
    EXPECT_EQ(got["10.0.0.9/PROTO47"].rfind("[**] gre [**]\n11/14-22:13:24.000000 10.0.0.9 -> 10.0.0.10\n", 0), 0u);
    got.erase("10.0.0.9/PROTO47");
    /* on a file the TCP options wrap */
    auto wrapped = [](const std::string &src, int second) {
        return "[**] long options [**]\n11/14-22:13:" + std::to_string(second) + ".000000 " + src +
               ":1025 -> 192.168.1.1:80\n"
               "TCP TTL:64 TOS:0x0 ID:4660 IpLen:20 DgmLen:72\n"
               "******S* Seq: 0x3E8  Ack: 0x0  Win: 0xFFFF  TcpLen: 52\n"
               "TCP Options (5) => TS: 2147483647 2147483647 TS: 2147483647 2147483647 \n"
               "TCP Options => TS: 2147483647 2147483647 NOP NOP \n" +
               kSep;
    };
    Tree want = {
        {"10.0.0.5/TCP:1025-80", wrapped("10.0.0.5", 21)},
        {"10.0.0.6/TCP:1025-80", wrapped("10.0.0.6", 26)},
        {"10.9.0.2/UDP:40000-53", "[**]  [**]\n"
                                  "11/14-22:13:22.000000 10.9.0.1:53 -> 10.9.0.2:40000\n"
                                  "UDP TTL:64 TOS:0x0 ID:4660 IpLen:20 DgmLen:28\nLen: 0\n" +
                                      kSep},
        {"10.0.0.7/ICMP_ICMP_TRUNC", "[**] short icmp [**]\n"
                                     "11/14-22:13:23.000000 10.0.0.7 -> 10.0.0.8\n"
                                     "ICMP TTL:64 TOS:0x0 ID:4660 IpLen:20 DgmLen:22\n"
                                     "41 42 " +
                                         std::string(43, ' ') + "AB\n\n" + kSep},
        {"PACKET_NONIP", "[**] lldp [**]\n"},
    };
    EXPECT_EQ(got, want);
}

/* With -O no host address is left in the text of a record, whatever the
 * packet: an ICMP echo, a redirect (its gateway and the ICMP datagram it
 * quotes), a port unreachable quoting UDP, a fragment; nor in the
 * alert_fast lines and packet blocks or the alert_full blocks of the same
 * run.  (log_ascii's directories are still named by the host.) */
TEST(LogAscii, ObfuscationLeavesNoAddressInTheTextOutputs)
{
    TempDir dir;
    alert_spool::WriteConfig(dir.path(), {"log_ascii", "alert_fast: fast.log packet", "alert_full: full.log"});
    auto ip4 = [](const std::string &src, const std::string &dst, uint8_t proto, const fb::Bytes &payload,
                  uint16_t off = 0) { return fb::Ipv4(fb::Ip4(src, dst, proto, off), payload); };
    const fb::Bytes quoted_echo = ip4("10.21.0.2", "10.21.0.4", 1, fb::Icmp(8, 0, 0x00010001, ""));
    const fb::Bytes quoted_udp =
        ip4("10.22.0.2", "10.22.0.3", 17, fb::Udp("10.22.0.2", "10.22.0.3", 5000, 6000, "abcd"));
    u2w::WriteSpool(
        dir / "spool.u2",
        OddSpool({
            {20, fb::Eth(0x0800, ip4("10.20.0.1", "10.20.0.2", 1, fb::Icmp(8, 0, 0x00070009, "ping")))},
            /* redirect to the gateway 10.21.0.3 */
            {21, fb::Eth(0x0800, ip4("10.21.0.1", "10.21.0.2", 1, fb::Icmp(5, 1, 0x0A150003, quoted_echo)))},
            {22, fb::Eth(0x0800, ip4("10.22.0.1", "10.22.0.2", 1, fb::Icmp(3, 3, 0, quoted_udp)))},
            {23, fb::Eth(0x0800, ip4("10.23.0.1", "10.23.0.2", 6, fb::Bytes(24, '\x11'), 0x2000))},
        }));
    RunResult r = RunCorvane(alert_spool::BatchArgs(dir.path(), {"-U", "-O"}), InDirUtc(dir.path()));
    ASSERT_EQ(r.status, 0) << r.err;

    std::string records;
    for (const auto &[name, text] : ReadTree(dir.path()))
        if (name != "fast.log" && name != "full.log")
            records += text;
    std::string fast = ReadFile(dir / "fast.log"), full = ReadFile(dir / "full.log");
    for (const std::string *out : {&records, &fast, &full}) {
        for (const char *addr : {"10.20.0.1", "10.20.0.2", "10.21.0.1", "10.21.0.2", "10.21.0.3", "10.21.0.4",
                                 "10.22.0.1", "10.22.0.2", "10.22.0.3", "10.23.0.1", "10.23.0.2"})
            EXPECT_EQ(out->find(addr), std::string::npos) << addr << " in\n" << *out;
        /* the quoted datagrams were written, masked */
        EXPECT_EQ(CountOf(*out, "** ORIGINAL DATAGRAM DUMP:\n"), 2u) << *out;
        EXPECT_NE(out->find("REDIRECT HOST NEW GW: xxx.xxx.xxx.xxx\n"), std::string::npos) << *out;
    }
    EXPECT_EQ(CountOf(fast, "{ICMP} xxx.xxx.xxx.xxx:0 -> xxx.xxx.xxx.xxx:0\n"), 3u) << fast;
    EXPECT_EQ(CountOf(fast, "{TCP} xxx.xxx.xxx.xxx:0 -> xxx.xxx.xxx.xxx:0\n"), 1u) << fast;
}

/* A record whose file name would pass the 1023-character limit is left
 * out, reported once per run of such records with its count; the others
 * are written. */
TEST(LogAscii, RecordBeyondThePathLimitIsSkipped)
{
    TempDir dir;
    std::string logdir = dir.path();
    while (logdir.size() < 1005)
        logdir += "/" + std::string(std::min<size_t>(200, 1005 - logdir.size() - 1), 'd');
    std::filesystem::create_directories(logdir);
    ASSERT_EQ(logdir.size(), 1005u);
    alert_spool::WriteConfig(dir.path(), {"log_ascii"});
    std::vector<std::string> args = alert_spool::BatchArgs(dir.path(), {"-U"});
    *(std::find(args.begin(), args.end(), "-l") + 1) = logdir;
    RunResult r = RunCorvane(args, InDirUtc(dir.path()));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("log_ascii: placing records in files fails (the file name " + logdir +
                         "/10.1.1.1/TCP:34567-80 is longer than 1023 characters); records are skipped until it "
                         "works again\n"),
              std::string::npos)
        << r.err;
    /* 1005 + "/10.5.5.5/IP_FRAG" makes 1022 characters: that one fits. */
    Tree want = ExpectedMixedTree();
    for (auto it = want.begin(); it != want.end();)
        it = it->first == "log" || it->first == "ARP" || it->first == "10.5.5.5/IP_FRAG" ? std::next(it)
                                                                                         : want.erase(it);
    EXPECT_EQ(ReadTree(logdir), want);
    /* Reported when a run of skipped records starts and, with its count,
     * when a record fits again: two runs of three here. */
    EXPECT_EQ(CountOf(r.err, "log_ascii: placing records in files fails (the file name "), 2u) << r.err;
    EXPECT_EQ(CountOf(r.err, "log_ascii: placing records in files works again; 3 records were skipped\n"), 2u)
        << r.err;
}

/* A host directory that cannot take files ends the run with the open
 * failure's message and status 1. */
TEST(LogAscii, FileThatCannotBeOpenedEndsTheRun)
{
    TempDir dir;
    alert_spool::WriteConfig(dir.path(), {"log_ascii"});
    WriteFile(dir / "10.1.1.1", "not a directory\n");
    RunResult r = RunCorvane(alert_spool::BatchArgs(dir.path(), {"-U"}), InDirUtc(dir.path()));
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("ERROR: OpenLogFile() => fopen(" + dir / "10.1.1.1/TCP:34567-80" +
                         ") log file: Not a directory\n"),
              std::string::npos)
        << r.err;
}

/* A full disk holds the batch run, which finishes once there is room,
 * with every record written once; the failure is reported when it starts
 * and when it ends. */
TEST(LogAscii, FullDiskHoldsTheRunUntilSpaceReturns)
{
    TempDir dir;
    const std::string fs = dir / "fs";
    SmallFs small(fs, "64k");
    if (!small.ok())
        GTEST_SKIP() << small.why();
    alert_spool::WriteConfig(dir.path(), {"log_ascii"});
    std::vector<std::string> args = alert_spool::BatchArgs(dir.path(), {"-U"});
    *(std::find(args.begin(), args.end(), "-l") + 1) = fs;
    ASSERT_TRUE(small.Fill());

    int status;
    std::string err =
        RunHeldOnFullDisk(small, args, InDirUtc(dir.path()), "; records are held back until it can be written\n", &status);
    EXPECT_EQ(status, 0) << err;
    EXPECT_EQ(CountOf(err, "ERROR: Unable to write to log file '"), 1u) << err;
    EXPECT_EQ(CountOf(err, "' works again; 1 record held back was written\n"), 1u) << err;
    EXPECT_EQ(ReadTree(fs), ExpectedMixedTree());
}

} // namespace
