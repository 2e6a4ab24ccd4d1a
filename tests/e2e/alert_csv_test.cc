/* alert_csv end to end: whole CSV files of batch runs over the mixed alert
 * spool with the default and chosen field lists, quoting of messages, the
 * file, standard output and argument errors. */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "fixtures/alert_spool.h"
#include "fixtures/harness.h"
#include "fixtures/output_errors.h"
#include "fixtures/small_fs.h"

using namespace corvane_test;

namespace {

// Two digits short of a full address: appending "10" makes the last group 0010. The expected text
// writes out the zero groups instead of shortening them.
const std::string kV6 = "2001:0db8:0000:0000:0000:0000:0000:00";
// Source first, then destination, filling two columns. An octet of zero prints as a single 0.
const std::string kMacs = "0:66:77:88:99:AA,0:11:22:33:44:55";

// The records stand in the order the run writes them, which is not time order: the packet without
// its event comes last with the earliest time. A field that does not apply stays empty but keeps
// its comma, so a TCP line and an ICMP line both have 27 columns.
std::string ExpectedDefault()
{
    // The lengths can be checked by hand. 0x4A is 74 bytes: 14 of Ethernet header and a datagram
    // of 60, made of 20 for IP, 24 for TCP and 16 of data. The first UDP packet has 0x33, or 51,
    // because a 4-byte VLAN tag joins the 14 and the 33. For IPv6 the datagram length leaves out
    // the 40-byte header, so 74 is 14 + 40 + 20. The TCP fragment shows ports 0, while ICMP leaves
    // the port columns empty.
    return "11/14-22:13:21.000100 ,1,2000,3,\"WEB-MISC test attack\",TCP,10.1.1.1,34567,10.2.2.2,80," + kMacs +
           ",0x4A,***AP***,0x100,0x200,24,0x2000,64,0,4660,60,20,,,,\n"
           "11/14-22:13:22.000200 ,1,2001,1,\"DNS query to broadcast\",UDP,192.168.0.5,5353,192.168.0.255,53," +
           kMacs +
           ",0x33,,,,,,64,0,4660,33,20,,,,\n"
           "11/14-22:13:23.000300 ,1,3000,1,\"Tavik Alert [1:3000:1]\",ICMP,10.3.3.3,,10.4.4.4,," +
           kMacs +
           ",0x2E,,,,,,64,0,4660,32,20,8,0,7,9\n"
           "11/14-22:13:24.000400 ,1,2000,3,\"WEB-MISC test attack\",TCP,10.5.5.5,0,10.6.6.6,0," +
           kMacs +
           ",0x3A,,,,,,64,0,4660,44,20,,,,\n"
           "11/14-22:13:25.000500 ,1,2002,1,\"ICMP port unreachable\",ICMP,10.7.7.7,,10.8.8.8,," +
           kMacs +
           ",0x4A,,,,,,64,0,4660,60,20,3,3,0,0\n"
           "11/14-22:13:26.000600 ,1,3001,1,\"Tavik Alert [1:3001:1]\",TCP," +
           kV6 + "10,1234," + kV6 + "20,443," + kMacs +
           ",0x4A,******S*,0x3E8,0x0,20,0xFFFF,64,0,0,20,40,,,,\n"
           "11/14-22:13:27.000700 ,1,4000,1,\"\",UDP," +
           kV6 + "01,53," + kV6 + "02,5353," + kMacs +
           ",0x44,,,,,,64,0,0,14,40,,,,\n"
           /* ARP: the Ethernet fields alone */
           "11/14-22:13:29.000900 ,1,2001,1,\"DNS query to broadcast\",,,,,," +
           kMacs +
           ",0x2A,,,,,,,,,,,,,,\n"
           /* the packet without its event: four empty event fields */
           "11/14-22:13:20.000000 ,,,,,TCP,10.1.1.1,34567,10.2.2.2,80," +
           kMacs + ",0x4A,***AP***,0x100,0x200,24,0x2000,64,0,4660,60,20,,,,\n";
}

TEST(AlertCsv, DefaultFieldsGiveOneRecordPerPacket)
{
    // Leaving the field list out must equal naming DEFAULT in capitals, and a size limit after it
    // must not change the records.
    for (const char *line : {"alert_csv: out.csv", "alert_csv: out.csv DEFAULT 10M"}) {
        // A new directory for each round keeps out.csv down to the records of one run.
        TempDir dir;
        alert_spool::WriteConfig(dir.path(), {line});
        RunResult r = RunCorvane(alert_spool::BatchArgs(dir.path(), {"-U"}), InDirUtc(dir.path()));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(ReadFile(dir / "out.csv"), ExpectedDefault()) << line;
    }
}

// Gives an empty string when n is zero or negative.
std::string Repeat(const std::string &line, int n)
{
    std::string s;
    while (n-- > 0)
        s += line;
    return s;
}

TEST(AlertCsv, ChosenFieldsByPrefixWithoutCase)
{
    // The want texts have one line per packet of the spool, nine in all. In the first case
    // udplength 13 is the datagram of 33 less its 20-byte IP header. In the msg case an event with
    // an empty message gives a pair of quotes, while the packet without an event gives an empty
    // line.
    struct {
        const char *fields;
        // Command line options for this case, added after -U. With -i and -h the given names
        // replace the two placeholder texts.
        std::vector<std::string> extra;
        std::string want;
    } cases[] = {
        /* sig_idx and Sig_Id select sig_id, ids selects id, srcport_x
         * srcport; nosuch gives an empty column. */
        {"SIG_ID,sig_idx,Sig_Id,ids,srcport_x,nosuch,ethtype,udplength,icmptype,icmpcode",
         {},
         "2000,2000,2000,4660,34567,,0x800,,,\n"
         "2001,2001,2001,4660,5353,,0x8100,13,,\n"
         "3000,3000,3000,4660,,,0x800,,8,0\n"
         "2000,2000,2000,4660,0,,0x800,,,\n"
         "2002,2002,2002,4660,,,0x800,,3,3\n"
         "3001,3001,3001,0,1234,,0x86DD,,,\n"
         "4000,4000,4000,0,53,,0x86DD,14,,\n"
         "2001,2001,2001,,,,0x806,,,\n"
         ",,,4660,34567,,0x800,,,\n"},
        {"msg",
         {},
         "\"WEB-MISC test attack\"\n\"DNS query to broadcast\"\n\"Tavik Alert [1:3000:1]\"\n"
         "\"WEB-MISC test attack\"\n\"ICMP port unreachable\"\n\"Tavik Alert [1:3001:1]\"\n\"\"\n"
         "\"DNS query to broadcast\"\n\n"},
        {"interface,hostname", {}, Repeat("cvn_no_interface_configured,cvn_no_hostname_configured\n", 9)},
        {"interface,hostname", {"-i", "eth1", "-h", "sensor1"}, Repeat("eth1,sensor1\n", 9)},
    };
    for (const auto &c : cases) {
        TempDir dir;
        alert_spool::WriteConfig(dir.path(), {std::string("alert_csv: out.csv ") + c.fields});
        std::vector<std::string> extra = {"-U"};
        extra.insert(extra.end(), c.extra.begin(), c.extra.end());
        RunResult r = RunCorvane(alert_spool::BatchArgs(dir.path(), extra), InDirUtc(dir.path()));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(ReadFile(dir / "out.csv"), c.want) << c.fields;
    }
}

/* Quotes and backslashes are escaped; a line longer than the buffer is
 * still one whole record. */
TEST(AlertCsv, MessagesAreQuotedAndNeverEndTheProcess)
{
    TempDir dir;
    // Five message columns push the record for 2001 to 5019 characters: 4 for the id and five
    // times a comma, two quotes and 1000 letters.
    alert_spool::WriteConfig(dir.path(), {"alert_csv: out.csv sig_id,msg,msg,msg,msg,msg"});
    const std::string longmsg(1000, 'm');
    // Once C++ has read the literal, the first message holds two plain quotes and one backslash.
    WriteFile(dir / "sid.map", "2000 || say \"hi\" \\ back\n2001 || " + longmsg + "\n");
    RunResult r = RunCorvane(alert_spool::BatchArgs(dir.path(), {"-U"}), InDirUtc(dir.path()));
    ASSERT_EQ(r.status, 0) << r.err;
    std::string csv = ReadFile(dir / "out.csv");
    // Each quote and each backslash gains a backslash in front. Quotes are not doubled, as many
    // CSV readers would expect.
    const std::string quoted = "\"say \\\"hi\\\" \\\\ back\"";
    // With a start position of 0, rfind can match only at the very beginning, so this tests the
    // first record up to its line end.
    EXPECT_EQ(csv.rfind("2000," + quoted + "," + quoted + "," + quoted + "," + quoted + "," + quoted + "\n", 0), 0u)
        << csv;
    const std::string q = "\"" + longmsg + "\"";
    // The line breaks at both ends of the pattern prove that the long record is neither cut nor
    // split.
    EXPECT_NE(csv.find("\n2001," + q + "," + q + "," + q + "," + q + "," + q + "\n"), std::string::npos) << csv;
    EXPECT_EQ(CountOf(csv, "\n"), 9u);
}

TEST(AlertCsv, StandardOutputAndTheDefaultFile)
{
    TempDir dir;
    alert_spool::WriteConfig(dir.path(), {"alert_csv: StdOut"});
    RunResult r = RunCorvane(alert_spool::BatchArgs(dir.path(), {"-U"}), InDirUtc(dir.path()));
    ASSERT_EQ(r.status, 0) << r.err;
    // The comparison is exact, so any other text on standard output would fail the test.
    EXPECT_EQ(r.out, ExpectedDefault());
    EXPECT_FALSE(FileExists(dir / "StdOut"));

    // The same directory serves again, because the first run sent its records to standard output
    // and left no alert.csv behind.
    alert_spool::WriteConfig(dir.path(), {"alert_csv"});
    r = RunCorvane(alert_spool::BatchArgs(dir.path(), {"-U"}), InDirUtc(dir.path()));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadFile(dir / "alert.csv"), ExpectedDefault());
}

TEST(AlertCsv, ArgumentErrorsAreFatalAndNameTheLine)
{
    TempDir dir;
    // Each expected text must match to the letter: a surplus word gives "alert_csv: error in", a
    // bad size "alert_csv error in" without the colon. The path error carries no line position.
    ExpectLineErrors(dir.path(),
                     {
                         {"alert_csv: out.csv default 10M extra", "ERROR: alert_csv: error in %s(2): extra\n"},
                         {"alert_csv: out.csv default big", "ERROR: alert_csv error in %s(2): big\n"},
                         {"alert_csv: ../out.csv", "ERROR: file definition contains \"..\".  Do not do that!\n"},
                     });
    // Bad arguments must stop the program before it creates the output file.
    EXPECT_FALSE(FileExists(dir / "out.csv"));
}

TEST(AlertCsv, ConfigurationTestCreatesNoFile)
{
    TempDir dir;
    // One line names its file and the other relies on the default name, so both ways of choosing
    // the file are covered.
    alert_spool::WriteConfig(dir.path(), {"alert_csv: out.csv", "alert_csv"});
    RunResult r = RunConfigTest(dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(FileExists(dir / "out.csv"));
    EXPECT_FALSE(FileExists(dir / "alert.csv"));
}

/* A full disk holds the batch run, which finishes once there is room,
 * with every line written once; the failure is reported when it starts
 * and when it ends. */
TEST(AlertCsv, FullDiskHoldsTheRunUntilSpaceReturns)
{
    TempDir dir;
    const std::string fs = dir / "fs";
    SmallFs small(fs, "64k");
    // Where the small file system cannot be set up, the test is skipped with the reason rather
    // than failed.
    if (!small.ok())
        GTEST_SKIP() << small.why();
    alert_spool::WriteConfig(dir.path(), {"alert_csv: " + fs + "/out.csv"});
    // The space has to be gone before the run starts, so that its very first record meets the full
    // disk.
    ASSERT_TRUE(small.Fill());

    const std::string start = "ERROR: Unable to write to alert file '" + fs + "/out.csv' (No space left on device)";
    int status;
    std::string err =
        RunHeldOnFullDisk(small, alert_spool::BatchArgs(dir.path(), {"-U"}), InDirUtc(dir.path()), start, &status);
    EXPECT_EQ(status, 0) << err;
    // The message must not repeat while the run is held.
    EXPECT_EQ(CountOf(err, start), 1u) << err;
    // The count is 1, not 9, because the run waits at the first record it cannot write instead of
    // reading on and piling up more.
    EXPECT_EQ(CountOf(err, "Writing to alert file '" + fs + "/out.csv' works again; 1 alert held back was written\n"), 1u)
        << err;
    // A full match shows that the held record was neither lost nor written twice, and that the
    // other eight followed in order.
    EXPECT_EQ(ReadFile(fs + "/out.csv"), ExpectedDefault());
}

} // namespace
