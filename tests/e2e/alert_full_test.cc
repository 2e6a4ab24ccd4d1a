/* alert_full end to end: the whole alert file written by a batch run over
 * a spool of mixed alerts, compared with the blocks the layout rules give;
 * the data-link, interface and year options; argument errors. */
#include <gtest/gtest.h>

#include <string>

#include "fixtures/alert_spool.h"
#include "fixtures/harness.h"
#include "fixtures/output_errors.h"

using namespace corvane_test;

namespace {

// Both addresses of the seventh block, spelled out as the alert file prints them: all eight
// groups, leading zeros kept, no "::". A port follows after one more colon, so in the expected
// line the last field is the port.
const std::string kV6a = "2001:0db8:0000:0000:0000:0000:0000:0001";
const std::string kV6b = "2001:0db8:0000:0000:0000:0000:0000:0002";

// Eight blocks in the order of the stamps, each closed by an empty line. The stamps step from
// 22:13:27 to 22:13:29, so a block for the second between them would break the comparison. The
// last block has a header and a stamp but no packet lines.
std::string ExpectedFull()
{
    // The lengths must add up when a block is edited. First block: DgmLen 60 = 20 IP + 24 TCP with
    // its 4-byte MSS option + 16 of payload. Second: 33 = 20 + 8 UDP + 5, and Len gives the
    // payload alone. Fragment: 44 - 20 = 24, or 0x0018.
    return "[**] [1:2000:3] WEB-MISC test attack [**]\n"
           "[Classification: Web Application Attack] [Priority: 1] \n"
           "11/14-22:13:21.000100 10.1.1.1:34567 -> 10.2.2.2:80\n"
           "TCP TTL:64 TOS:0x0 ID:4660 IpLen:20 DgmLen:60\n"
           "***AP*** Seq: 0x100  Ack: 0x200  Win: 0x2000  TcpLen: 24\n"
           "TCP Options (1) => MSS: 1460 \n"
           "[Xref => http://example.com/a][Xref => http://cve.mitre.org/cgi-bin/cvename.cgi?name=2001-0001]\n"
           "\n"
           "[**] [1:2001:1] DNS query to broadcast [**]\n"
           "[Classification ID: 7] [Priority ID: 3] \n"
           "11/14-22:13:22.000200 192.168.0.5:5353 -> 192.168.0.255:53\n"
           "UDP TTL:64 TOS:0x0 ID:4660 IpLen:20 DgmLen:33\n"
           "Len: 5\n"
           "\n"
           "[**] [1:3000:1] Tavik Alert [1:3000:1] [**]\n"
           "[Classification ID: 0] [Priority ID: 1] \n"
           "11/14-22:13:23.000300 10.3.3.3 -> 10.4.4.4\n"
           "ICMP TTL:64 TOS:0x0 ID:4660 IpLen:20 DgmLen:32\n"
           "Type:8  Code:0  ID:7   Seq:9  ECHO\n"
           "\n"
           "[**] [1:2000:3] WEB-MISC test attack [**]\n"
           "[Classification: Web Application Attack] [Priority: 1] \n"
           "11/14-22:13:24.000400 10.5.5.5 -> 10.6.6.6\n"
           "TCP TTL:64 TOS:0x0 ID:4660 IpLen:20 DgmLen:44 MF\n"
           "Frag Offset: 0x0000   Frag Size: 0x0018\n"
           "\n"
           "[**] [1:2002:1] ICMP port unreachable [**]\n"
           "[Classification ID: 0] [Priority ID: 1] \n"
           "11/14-22:13:25.000500 10.7.7.7 -> 10.8.8.8\n"
           "ICMP TTL:64 TOS:0x0 ID:4660 IpLen:20 DgmLen:60\n"
           "Type:3  Code:3  DESTINATION UNREACHABLE: PORT UNREACHABLE\n"
           "** ORIGINAL DATAGRAM DUMP:\n"
           "10.8.8.8:5000 -> 10.7.7.7:6000\n"
           "UDP TTL:64 TOS:0x0 ID:4660 IpLen:20 DgmLen:32\n"
           "Len: 4  Csum: " + std::to_string(alert_spool::QuotedUdpChecksum()) + "\n"
           "(4 more bytes of original packet)\n"
           "** END OF DUMP\n"
           "\n"
           "[**] [1:3001:1] Tavik Alert [1:3001:1] [**]\n"
           "[Classification ID: 0] [Priority ID: 1] \n"
           "11/14-22:13:26.000600 2001:0db8:0000:0000:0000:0000:0000:0010:1234 -> "
           "2001:0db8:0000:0000:0000:0000:0000:0020:443\n"
           "TCP TTL:64 TOS:0x0 ID:0 IpLen:40 DgmLen:60\n"
           "******S* Seq: 0x3E8  Ack: 0x0  Win: 0xFFFF  TcpLen: 20\n"
           "\n"
           "[**] [1:4000:1]  [**]\n"
           "[Classification ID: 0] [Priority ID: 1] \n"
           "11/14-22:13:27.000700 " + kV6a + ":53 -> " + kV6b + ":5353\n"
           "UDP TTL:64 TOS:0x0 ID:0 IpLen:40 DgmLen:54\n"
           "Len: 6\n"
           "\n"
           "[**] [1:2001:1] DNS query to broadcast [**]\n"
           "11/14-22:13:29.000900 \n"
           "\n";
}

TEST(AlertFull, MixedSpoolGivesTheLaidOutBlocks)
{
    TempDir dir;
    alert_spool::WriteConfig(dir.path(), {"alert_full: full.log"});
    // The expected stamps are fixed text, so -U and these run options belong with them: the
    // printed clock time must not vary with the machine.
    RunResult r = RunCorvane(alert_spool::BatchArgs(dir.path(), {"-U"}), InDirUtc(dir.path()));
    ASSERT_EQ(r.status, 0) << r.err;
    // A byte for byte comparison: the blanks before some line ends count, as do the order of the
    // blocks and any extra output.
    EXPECT_EQ(ReadFile(dir / "full.log"), ExpectedFull());
}

// With these options the link addresses take the place of the IP addresses on the stamp line, and
// the IP addresses move to the start of the protocol line. The lengths there are whole frames:
// 0x4A is 14 + 60, and 0x33 is 14 + 4 for the VLAN tag + 33.
TEST(AlertFull, DataLinkInterfaceAndYear)
{
    TempDir dir;
    alert_spool::WriteConfig(dir.path(), {"alert_full: full.log"});
    RunResult r =
        RunCorvane(alert_spool::BatchArgs(dir.path(), {"-U", "-e", "-y", "-I", "-i", "eth0"}), InDirUtc(dir.path()));
    ASSERT_EQ(r.status, 0) << r.err;
    std::string full = ReadFile(dir / "full.log");
    // A search backwards from position 0 can only match at the start, so this asks whether the
    // file begins with the block.
    EXPECT_EQ(full.rfind("[**] [1:2000:3]  <eth0> WEB-MISC test attack [**]\n"
                         "[Classification: Web Application Attack] [Priority: 1] \n"
                         "11/14/23-22:13:21.000100 0:66:77:88:99:AA -> 0:11:22:33:44:55 type:0x800 len:0x4A\n"
                         "10.1.1.1:34567 -> 10.2.2.2:80 TCP TTL:64 TOS:0x0 ID:4660 IpLen:20 DgmLen:60\n"
                         "***AP*** Seq: 0x100  Ack: 0x200  Win: 0x2000  TcpLen: 24\n",
                         0),
              0u)
        << full;
    EXPECT_NE(full.find("11/14/23-22:13:22.000200 0:66:77:88:99:AA -> 0:11:22:33:44:55 type:0x8100 len:0x33\n"
                        "192.168.0.5:5353 -> 192.168.0.255:53 UDP"),
              std::string::npos)
        << full;
    // With no packet there is nothing to take link addresses from: the stamp is followed by a
    // blank and the empty line, even with -e.
    const std::string arp = "[**] [1:2001:1]  <eth0> DNS query to broadcast [**]\n"
                            "11/14/23-22:13:29.000900 \n\n";
    // Must come first: on a shorter file the unsigned subtraction below would wrap and substr
    // would throw.
    ASSERT_GE(full.size(), arp.size());
    EXPECT_EQ(full.substr(full.size() - arp.size()), arp) << full;
}

// A surplus word after the size, a size that is no number, and a path with "..". The first two
// messages quote the offending word; the third holds neither file nor line.
TEST(AlertFull, ArgumentErrorsAreFatalAndNameTheLine)
{
    TempDir dir;
    ExpectLineErrors(dir.path(), {
                                     {"alert_full: f.log 5M extra", "ERROR: alert_full: error in %s(2): extra\n"},
                                     {"alert_full: f.log many", "ERROR: alert_full error in %s(2): many\n"},
                                     {"alert_full: ../f.log",
                                      "ERROR: file definition contains \"..\".  Do not do that!\n"},
                                 });
}

} // namespace
