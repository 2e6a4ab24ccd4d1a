/* alert_fast end to end: whole alert files of batch runs over a spool of
 * mixed alerts, compared with the lines the layout rules give, with and
 * without UTC, year, interface and obfuscation; the packet option with its
 * whole-packet block; standard output; argument errors. */
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "fixtures/alert_spool.h"
#include "fixtures/harness.h"
#include "fixtures/output_errors.h"

using namespace corvane_test;

namespace {

// The caller supplies the last two digits: appending "01" ends the address in 0001.
const std::string kV6 = "2001:0db8:0000:0000:0000:0000:0000:00";

// Eight lines, one for each event. The packet without an event, which alert_csv does record, gives
// no line here.
std::string ExpectedFast()
{
    // Event 2000 has a named classification, so name and priority are printed. The others with an
    // IP packet fall back to the bare numbers, as in "[Classification ID: 7] [Priority ID: 3]". An
    // event without a message text gets one built from its three ids, while the empty message of
    // 4000 leaves two spaces in a row. ICMP and the TCP fragment show addresses without ports. The
    // ARP line stops after the second marker and keeps its trailing space.
    return "11/14-22:13:21.000100  [**] [1:2000:3] WEB-MISC test attack [**] "
           "[Classification: Web Application Attack] [Priority: 1] {TCP} 10.1.1.1:34567 -> 10.2.2.2:80\n"
           "11/14-22:13:22.000200  [**] [1:2001:1] DNS query to broadcast [**] "
           "[Classification ID: 7] [Priority ID: 3] {UDP} 192.168.0.5:5353 -> 192.168.0.255:53\n"
           "11/14-22:13:23.000300  [**] [1:3000:1] Tavik Alert [1:3000:1] [**] "
           "[Classification ID: 0] [Priority ID: 1] {ICMP} 10.3.3.3 -> 10.4.4.4\n"
           "11/14-22:13:24.000400  [**] [1:2000:3] WEB-MISC test attack [**] "
           "[Classification: Web Application Attack] [Priority: 1] {TCP} 10.5.5.5 -> 10.6.6.6\n"
           "11/14-22:13:25.000500  [**] [1:2002:1] ICMP port unreachable [**] "
           "[Classification ID: 0] [Priority ID: 1] {ICMP} 10.7.7.7 -> 10.8.8.8\n"
           "11/14-22:13:26.000600  [**] [1:3001:1] Tavik Alert [1:3001:1] [**] "
           "[Classification ID: 0] [Priority ID: 1] {TCP} " + kV6 + "10:1234 -> " + kV6 + "20:443\n"
           "11/14-22:13:27.000700  [**] [1:4000:1]  [**] "
           "[Classification ID: 0] [Priority ID: 1] {UDP} " + kV6 + "01:53 -> " + kV6 + "02:5353\n"
           "11/14-22:13:29.000900  [**] [1:2001:1] DNS query to broadcast [**] \n";
}

TEST(AlertFast, MixedSpoolGivesOneLinePerAlert)
{
    TempDir dir;
    alert_spool::WriteConfig(dir.path(), {"alert_fast: fast.log"});
    RunResult r = RunCorvane(alert_spool::BatchArgs(dir.path(), {"-U"}), InDirUtc(dir.path()));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadFile(dir / "fast.log"), ExpectedFast());
}

TEST(AlertFast, YearInterfaceAndObfuscation)
{
    TempDir dir;
    alert_spool::WriteConfig(dir.path(), {"alert_fast: fast.log"});
    // Each option leaves its own trace in the line: -y adds "/23" to the date, -I puts the name
    // given by -i in angle brackets before the message, and -O masks the addresses.
    RunResult r = RunCorvane(alert_spool::BatchArgs(dir.path(), {"-U", "-y", "-I", "-i", "eth1", "-O"}),
                             InDirUtc(dir.path()));
    ASSERT_EQ(r.status, 0) << r.err;
    // Only the address is masked, and the real ports stay visible. Lines that have no ports in the
    // plain layout, those for ICMP and the fragment, show ":0" here.
    const std::string v4 = "xxx.xxx.xxx.xxx";
    EXPECT_EQ(ReadFile(dir / "fast.log"),
              "11/14/23-22:13:21.000100  [**] [1:2000:3] <eth1> WEB-MISC test attack [**] "
              "[Classification: Web Application Attack] [Priority: 1] {TCP} " + v4 + ":34567 -> " + v4 + ":80\n"
              "11/14/23-22:13:22.000200  [**] [1:2001:1] <eth1> DNS query to broadcast [**] "
              "[Classification ID: 7] [Priority ID: 3] {UDP} " + v4 + ":5353 -> " + v4 + ":53\n"
              "11/14/23-22:13:23.000300  [**] [1:3000:1] <eth1> Tavik Alert [1:3000:1] [**] "
              "[Classification ID: 0] [Priority ID: 1] {ICMP} " + v4 + ":0 -> " + v4 + ":0\n"
              "11/14/23-22:13:24.000400  [**] [1:2000:3] <eth1> WEB-MISC test attack [**] "
              "[Classification: Web Application Attack] [Priority: 1] {TCP} " + v4 + ":0 -> " + v4 + ":0\n"
              "11/14/23-22:13:25.000500  [**] [1:2002:1] <eth1> ICMP port unreachable [**] "
              "[Classification ID: 0] [Priority ID: 1] {ICMP} " + v4 + ":0 -> " + v4 + ":0\n"
              "11/14/23-22:13:26.000600  [**] [1:3001:1] <eth1> Tavik Alert [1:3001:1] [**] "
              "[Classification ID: 0] [Priority ID: 1] {TCP} x:x:x:x::x:x:x:x:1234 -> x:x:x:x:x:x:x:x:443\n"
              "11/14/23-22:13:27.000700  [**] [1:4000:1] <eth1>  [**] "
              "[Classification ID: 0] [Priority ID: 1] {UDP} x:x:x:x::x:x:x:x:53 -> x:x:x:x:x:x:x:x:5353\n"
              "11/14/23-22:13:29.000900  [**] [1:2001:1] <eth1> DNS query to broadcast [**] \n");
}

// The offset in a POSIX TZ string is what must be added to local time to reach UTC, so a minus
// sign means east. The first packet, at 22:13:21 UTC, therefore reads 23:13:21 in local time.
TEST(AlertFast, LocalTimeFollowsTheZoneUnlessUtcIsAsked)
{
    TempDir dir;
    alert_spool::WriteConfig(dir.path(), {"alert_fast: fast.log"});
    /* A zone one hour east of UTC without daylight saving. */
    RunResult r = RunCorvane(alert_spool::BatchArgs(dir.path()), InDirUtc(dir.path(), "TZ=XXX-1"));
    ASSERT_EQ(r.status, 0) << r.err;
    std::string local = ReadFile(dir / "fast.log");
    // Checking the start of the file is enough here, since the rest of the layout is compared in
    // full by the run with -U.
    EXPECT_EQ(local.rfind("11/14-23:13:21.000100  [**] [1:2000:3] ", 0), 0u) << local;

    // Without this, lines of the first run could still be in the file when the second one is
    // compared as a whole.
    std::remove((dir / "fast.log").c_str());
    r = RunCorvane(alert_spool::BatchArgs(dir.path(), {"-U"}), InDirUtc(dir.path(), "TZ=XXX-1"));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadFile(dir / "fast.log"), ExpectedFast());
}

// Ends with its own blank line. The expected blocks add one more line break after it, so two blank
// lines part a block from the next alert.
const std::string kSep = "=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+\n\n";

TEST(AlertFast, PacketOptionAddsTheWholePacketBlock)
{
    TempDir dir;
    alert_spool::WriteConfig(dir.path(), {"alert_fast: fast.log PACKET"});
    RunResult r = RunCorvane(alert_spool::BatchArgs(dir.path(), {"-U", "-A"}), InDirUtc(dir.path()));
    ASSERT_EQ(r.status, 0) << r.err;
    std::string fast = ReadFile(dir / "fast.log");

    // The header values explain the dump: 60 bytes of datagram less 20 of IP and 24 of TCP leave
    // 16 bytes of data, exactly one full row. The TCP header is 24 long because the MSS option
    // adds 4 bytes to the basic 20.
    const std::string tcp = "11/14-22:13:21.000100  [**] [1:2000:3] WEB-MISC test attack [**] "
                            "[Classification: Web Application Attack] [Priority: 1] {TCP} 10.1.1.1:34567 -> "
                            "10.2.2.2:80\n"
                            "11/14-22:13:21.000100 10.1.1.1:34567 -> 10.2.2.2:80\n"
                            "TCP TTL:64 TOS:0x0 ID:4660 IpLen:20 DgmLen:60\n"
                            "***AP*** Seq: 0x100  Ack: 0x200  Win: 0x2000  TcpLen: 24\n"
                            "TCP Options (1) => MSS: 1460 \n"
                            "47 45 54 20 2F 20 48 54 54 50 2F 31 2E 30 0D 0A  GET / HTTP/1.0..\n"
                            "\n" + kSep + "\n";
    EXPECT_EQ(fast.rfind(tcp, 0), 0u) << fast;

    // A first fragment: offset 0 with MF set. Its 44 bytes less the 20 of the IP header leave 24,
    // the 0x0018 shown as its size, which makes one row of 16 and one of 8. The short row is
    // padded with three spaces for each missing byte to keep the text column aligned. The pattern
    // starts in the middle of the alert line, at the protocol.
    const std::string frag = "{TCP} 10.5.5.5 -> 10.6.6.6\n"
                             "11/14-22:13:24.000400 10.5.5.5 -> 10.6.6.6\n"
                             "TCP TTL:64 TOS:0x0 ID:4660 IpLen:20 DgmLen:44 MF\n"
                             "Frag Offset: 0x0000   Frag Size: 0x0018\n"
                             "11 11 11 11 11 11 11 11 11 11 11 11 11 11 11 11  ................\n"
                             "11 11 11 11 11 11 11 11                          ........\n"
                             "\n" + kSep + "\n";
    EXPECT_NE(fast.find(frag), std::string::npos) << fast;

    // The ARP alert has no packet block or separator, only an extra empty line. It is the last
    // alert, so it is compared with the end of the file.
    const std::string arp = "11/14-22:13:29.000900  [**] [1:2001:1] DNS query to broadcast [**] \n\n";
    // Needed before the subtraction below: the sizes are unsigned, so a file shorter than the
    // pattern would wrap around and make substr throw.
    ASSERT_GE(fast.size(), arp.size());
    EXPECT_EQ(fast.substr(fast.size() - arp.size()), arp) << fast;
}

TEST(AlertFast, PacketBlockWithDataLinkAndVerboseDump)
{
    TempDir dir;
    alert_spool::WriteConfig(dir.path(), {"alert_fast: fast.log packet 1M"});
    RunResult r = RunCorvane(alert_spool::BatchArgs(dir.path(), {"-U", "-e", "-X"}), InDirUtc(dir.path()));
    ASSERT_EQ(r.status, 0) << r.err;
    std::string fast = ReadFile(dir / "fast.log");
    // The dump covers the whole frame, so it opens with the destination address, while the line
    // above it names the source first. In the second row 00 20 is the datagram length of 32 and 12
    // 34 the ID 4660. The pattern stops after the protocol byte, just before the header checksum.
    const std::string echo = "{ICMP} 10.3.3.3 -> 10.4.4.4\n"
                             "11/14-22:13:23.000300 0:66:77:88:99:AA -> 0:11:22:33:44:55 type:0x800 len:0x2E\n"
                             "10.3.3.3 -> 10.4.4.4 ICMP TTL:64 TOS:0x0 ID:4660 IpLen:20 DgmLen:32\n"
                             "Type:8  Code:0  ID:7   Seq:9  ECHO\n"
                             "0x0000: 00 11 22 33 44 55 00 66 77 88 99 AA 08 00 45 00  ..\"3DU.fw.....E.\n"
                             "0x0010: 00 20 12 34 00 00 40 01 ";
    size_t at = fast.find(echo);
    ASSERT_NE(at, std::string::npos) << fast;
    // Cuts the text off at the separator that follows, so that rows from later packets cannot
    // satisfy or spoil the row checks.
    std::string block = fast.substr(at, fast.find("=+", at) - at);
    // The length 0x2E is 46 bytes: two rows of 16 and a third of 14, which begins at offset
    // 0x0020.
    EXPECT_NE(block.find("\n0x0020: "), std::string::npos) << block;
    EXPECT_EQ(block.find("\n0x0030: "), std::string::npos) << "46 bytes make 3 rows";
}

TEST(AlertFast, StdoutInAnyCaseWritesToTheStandardOutput)
{
    TempDir dir;
    alert_spool::WriteConfig(dir.path(), {"alert_fast: StdOut"});
    RunResult r = RunCorvane(alert_spool::BatchArgs(dir.path(), {"-U"}), InDirUtc(dir.path()));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, ExpectedFast());
    // The word has to be recognised in any case and must not be taken for a file name.
    EXPECT_FALSE(FileExists(dir / "StdOut"));
}

TEST(AlertFast, NoArgumentsWriteTheDefaultAlertFileOfTheLogDirectory)
{
    TempDir dir;
    alert_spool::WriteConfig(dir.path(), {"alert_fast"});
    RunResult r = RunCorvane(alert_spool::BatchArgs(dir.path(), {"-U"}), InDirUtc(dir.path()));
    ASSERT_EQ(r.status, 0) << r.err;
    // The default name is plain "alert", without an extension.
    EXPECT_EQ(ReadFile(dir / "alert"), ExpectedFast());
}

/* Following a spool directory, a file past its limit is renamed aside once
 * a second has passed since it was opened, and the alerts go on in a new
 * file of the same name; every alert stays whole in one of the two. */
TEST(AlertFast, ContinuousModeRollsAFileThatGrewPastItsLimit)
{
    TempDir dir;
    alert_spool::WriteConfig(dir.path(), {"alert_fast: fast.log 4k"});
    std::string spool = dir / "spool";
    std::filesystem::create_directory(spool);
    // The part before the dot is the name handed to -f below, and the directory goes to -d.
    std::string file = spool + "/u2.1700000000";
    u2w::WriteSpool(file, alert_spool::Spool());

    std::vector<std::string> args = alert_spool::ConfigArgs(dir.path());
    for (const std::string &a : {std::string("-U"), std::string("-d"), spool, std::string("-f"),
                                 std::string("u2"), std::string("-w"), dir / "waldo"})
        args.push_back(a);
    CorvaneProcess p(args, InDirUtc(dir.path()));
    const std::string once = ExpectedFast();
    // The first copy must be written out completely before more is added, so that the roll can
    // only happen among the later alerts.
    ASSERT_TRUE(WaitUntil([&] { return ReadFile(dir / "fast.log") == once; }, std::chrono::seconds(10)))
        << p.Err();

    // The roll needs a second to have passed since the file was opened. Appending sooner could let
    // the file grow past its limit without being renamed.
    ASSERT_TRUE(WaitForSecondAfterWrite(dir / "fast.log", std::chrono::seconds(5)));
    /* Three more copies pass the limit, which is never below the 4096-byte
     * buffer. */
    u2w::AppendSpool(file, alert_spool::Spool() + alert_spool::Spool() + alert_spool::Spool());
    std::string rolled;
    // Done only when a renamed file exists and both files together hold four copies. The final dot
    // in the searched name keeps fast.log itself out. The path found is left in rolled for the
    // checks after the process has ended.
    auto rolled_and_done = [&] {
        for (const auto &e : std::filesystem::directory_iterator(dir.path()))
            if (e.path().filename().string().rfind("fast.log.", 0) == 0)
                rolled = e.path();
        return !rolled.empty() && ReadFile(rolled).size() + ReadFile(dir / "fast.log").size() == 4 * once.size();
    };
    ASSERT_TRUE(WaitUntil(rolled_and_done, std::chrono::seconds(10)))
        << p.Err() << "rolled: " << rolled << "\nfast.log:\n" << ReadFile(dir / "fast.log");
    p.Signal(SIGTERM);
    EXPECT_TRUE(p.Wait());

    std::string old_part = ReadFile(rolled), new_part = ReadFile(dir / "fast.log");
    // Joining the renamed file and the new one in this order must give the alerts in sequence,
    // with none lost, repeated or split between them.
    EXPECT_EQ(old_part + new_part, once + once + once + once);
    // One copy is 1177 bytes, so three make 3531 and the fourth crosses the limit. Its first three
    // lines bring the file to 3972, and the next, 147 long, would make 4119, so it belongs in the
    // new file. Of the places between two lines, only 3972 lies within both bounds.
    EXPECT_LE(old_part.size(), 4096u);
    EXPECT_GT(old_part.size(), 4096u - 200u) << "rolled at the first alert past the limit";
    EXPECT_EQ(old_part.back(), '\n');
    size_t rolled_files = 0;
    for (const auto &e : std::filesystem::directory_iterator(dir.path()))
        rolled_files += e.path().filename().string().rfind("fast.log.", 0) == 0;
    // The remaining 736 bytes are far below the limit, so a second renamed file would mean a roll
    // that was not due.
    EXPECT_EQ(rolled_files, 1u);
}

TEST(AlertFast, ArgumentErrorsAreFatalAndNameTheLine)
{
    TempDir dir;
    // The optional word "packet" moves the size one place along, so the surplus word is tried both
    // with and without it. In the last case "big" stands where a size belongs and is itself named
    // in the message.
    ExpectLineErrors(dir.path(), {
                                     {"alert_fast: f.log 5M extra", "ERROR: alert_fast: error in %s(2): extra\n"},
                                     {"alert_fast: f.log packet 5M extra",
                                      "ERROR: alert_fast: error in %s(2): extra\n"},
                                     {"alert_fast: f.log packet big", "ERROR: alert_fast error in %s(2): big\n"},
                                 });
}

} // namespace
