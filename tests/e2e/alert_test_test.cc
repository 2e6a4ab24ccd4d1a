/* alert_test end to end: whole files of batch runs over the mixed alert
 * spool for the option sets, standard output, the default alert file,
 * option errors and the configuration test. */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "fixtures/alert_spool.h"
#include "fixtures/harness.h"
#include "fixtures/output_errors.h"
#include "fixtures/small_fs.h"

using namespace corvane_test;

namespace {

// An uncompressed IPv6 address short of its last two hex digits, which the rows add: kV6 + "10"
// gives 2001:0db8:0000:0000:0000:0000:0000:0010.
const std::string kV6 = "2001:0db8:0000:0000:0000:0000:0000:00";

const std::string kMsgSession = "1\t2000\t3\tWEB-MISC test attack\t10.1.1.1:34567-10.2.2.2:80\t\n"
                                "1\t2001\t1\tDNS query to broadcast\t192.168.0.5:5353-192.168.0.255:53\t\n"
                                "1\t3000\t1\tTavik Alert [1:3000:1]\t10.3.3.3:0-10.4.4.4:0\t\n"
                                "1\t2000\t3\tWEB-MISC test attack\t10.5.5.5:0-10.6.6.6:0\t\n"
                                "1\t2002\t1\tICMP port unreachable\t10.7.7.7:0-10.8.8.8:0\t\n"
                                "1\t3001\t1\tTavik Alert [1:3001:1]\t" +
                                kV6 + "10:1234-" + kV6 +
                                "20:443\t\n"
                                "1\t4000\t1\t\t" +
                                kV6 + "01:53-" + kV6 +
                                "02:5353\t\n"
                                "1\t2001\t1\tDNS query to broadcast\t\n"
                                "10.1.1.1:34567-10.2.2.2:80\t\n";

TEST(AlertTest, OptionSetsGiveTheirFields)
{
    // Generator, signature and revision lead each event's line whatever the options are; msg and
    // session only add fields behind them. The second case shares the first one's result, so
    // Rebuilt is accepted there without changing a line.
    struct {
        const char *options;
        std::string want;
    } cases[] = {
        {"file t.txt, msg, session", kMsgSession},
        /* names compare without case and by their beginning */
        {"FILE t.txt,MSGS , sessionx,Rebuilt", kMsgSession},
        {"file t.txt, session", "1\t2000\t3\t10.1.1.1:34567-10.2.2.2:80\t\n"
                                "1\t2001\t1\t192.168.0.5:5353-192.168.0.255:53\t\n"
                                "1\t3000\t1\t10.3.3.3:0-10.4.4.4:0\t\n"
                                "1\t2000\t3\t10.5.5.5:0-10.6.6.6:0\t\n"
                                "1\t2002\t1\t10.7.7.7:0-10.8.8.8:0\t\n"
                                "1\t3001\t1\t" +
                                    kV6 + "10:1234-" + kV6 +
                                    "20:443\t\n"
                                    "1\t4000\t1\t" +
                                    kV6 + "01:53-" + kV6 +
                                    "02:5353\t\n"
                                    "1\t2001\t1\t\n"
                                    "10.1.1.1:34567-10.2.2.2:80\t\n"},
        /* the packet without its event gives an empty line */
        {"file t.txt, msg",
         "1\t2000\t3\tWEB-MISC test attack\t\n1\t2001\t1\tDNS query to broadcast\t\n"
         "1\t3000\t1\tTavik Alert [1:3000:1]\t\n1\t2000\t3\tWEB-MISC test attack\t\n"
         "1\t2002\t1\tICMP port unreachable\t\n1\t3001\t1\tTavik Alert [1:3001:1]\t\n1\t4000\t1\t\t\n"
         "1\t2001\t1\tDNS query to broadcast\t\n\n"},
    };
    // A new directory for each case keeps one case's t.txt from satisfying the next.
    for (const auto &c : cases) {
        TempDir dir;
        alert_spool::WriteConfig(dir.path(), {std::string("alert_test: ") + c.options});
        RunResult r = RunCorvane(alert_spool::BatchArgs(dir.path(), {"-U"}), InDirUtc(dir.path()));
        ASSERT_EQ(r.status, 0) << r.err;
        // Comparing the whole file also catches extra, repeated or reordered lines, which a search
        // for single rows would miss.
        EXPECT_EQ(ReadFile(dir / "t.txt"), c.want) << c.options;
    }
}

TEST(AlertTest, StandardOutputAndTheDefaultAlertFile)
{
    TempDir dir;
    alert_spool::WriteConfig(dir.path(), {"alert_test: stdout, msg, session"});
    RunResult r = RunCorvane(alert_spool::BatchArgs(dir.path(), {"-U"}), InDirUtc(dir.path()));
    ASSERT_EQ(r.status, 0) << r.err;
    // Equality means that standard output carries the alerts and nothing else, so any other text
    // printed there breaks this test.
    EXPECT_EQ(r.out, kMsgSession);

    // With no field options the three numbers remain: eight event lines, then an empty line for
    // the packet without its event.
    const std::string ids = "1\t2000\t3\t\n1\t2001\t1\t\n1\t3000\t1\t\n1\t2000\t3\t\n1\t2002\t1\t\n"
                            "1\t3001\t1\t\n1\t4000\t1\t\n1\t2001\t1\t\n\n";
    // A bare plugin name and "file" without a name both fall back to the file "alert".
    for (const char *line : {"alert_test", "alert_test: file"}) {
        // Without this, a second round that wrote nothing would pass on the first round's file. In
        // the first round there is nothing to remove, and the result is ignored.
        std::remove((dir / "alert").c_str());
        alert_spool::WriteConfig(dir.path(), {line});
        r = RunCorvane(alert_spool::BatchArgs(dir.path(), {"-U"}), InDirUtc(dir.path()));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(ReadFile(dir / "alert"), ids) << line;
    }
}

TEST(AlertTest, OptionErrorsAreFatalAndNameTheLine)
{
    TempDir dir;
    // The plugin line is the second line of the configuration, hence the 2. Both orders are tried
    // because the conflict has to be noticed at whichever word comes second.
    const std::string both = "ERROR: alert_test: error in %s(2): cannot specify both stdout and file\n";
    ExpectLineErrors(dir.path(), {
                                     {"alert_test: stdout, file t.txt", both},
                                     {"alert_test: file t.txt, stdout", both},
                                     {"alert_test: msg, verbose",
                                      "ERROR: alert_test: error in %s(2): Unrecognized alert_test option: verbose\n"},
                                 });
}

TEST(AlertTest, ConfigurationTestCreatesNoFile)
{
    TempDir dir;
    // One instance names its file and the other uses the default, so both ways of choosing a path
    // are covered.
    alert_spool::WriteConfig(dir.path(), {"alert_test: file t.txt", "alert_test"});
    RunResult r = RunConfigTest(dir.path());
    // Checked first, since a run that failed early would also leave no files behind.
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(FileExists(dir / "t.txt"));
    EXPECT_FALSE(FileExists(dir / "alert"));
}

/* A full disk holds the batch run, which finishes once there is room,
 * with every line written once; the failure is reported when it starts
 * and when it ends. */
TEST(AlertTest, FullDiskHoldsTheRunUntilSpaceReturns)
{
    TempDir dir;
    const std::string fs = dir / "fs";
    // Declared after dir and so destroyed before it, which matters because its path lies inside
    // that directory.
    SmallFs small(fs, "64k");
    if (!small.ok())
        GTEST_SKIP() << small.why();
    // Only the alert file is on the small file system; the configuration stays in dir, where a
    // full disk cannot disturb it.
    alert_spool::WriteConfig(dir.path(), {"alert_test: file " + fs + "/t.txt, msg, session"});
    // Filled before the run starts, so that the very first alert already meets the full disk.
    ASSERT_TRUE(small.Fill());

    const std::string start = "ERROR: Unable to write to alert file '" + fs +
                              "/t.txt' (No space left on device); alerts are held back until it can be written\n";
    int status;
    std::string err =
        RunHeldOnFullDisk(small, alert_spool::BatchArgs(dir.path(), {"-U"}), InDirUtc(dir.path()), start, &status);
    EXPECT_EQ(status, 0) << err;
    EXPECT_EQ(CountOf(err, start), 1u) << err;
    // The count is 1 although nine lines are expected: the run stops at the first alert it cannot
    // write, and the others follow once there is room.
    EXPECT_EQ(CountOf(err, "Writing to alert file '" + fs + "/t.txt' works again; 1 alert held back was written\n"), 1u)
        << err;
    // A line cut short by the full disk, or written again on the retry, would show up here.
    EXPECT_EQ(ReadFile(fs + "/t.txt"), kMsgSession);
}

} // namespace
