/* Alert files that cannot be written: on a small file system that the test
 * fills, and on /dev/full.  Nothing may be lost, written twice or cut: the
 * reader waits while an output holds alerts back, the bookmark stays at the
 * last record whose alerts were written, and the failure is reported when
 * it starts and when it ends.
 *
 * The small file system is a tmpfs mounted in a private mount namespace of
 * the test process (the tests run as root); the corvane processes started
 * by the test inherit it. */
#include <gtest/gtest.h>

#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <string>

#include "fixtures/harness.h"
#include "fixtures/numbered_events.h"
#include "fixtures/small_fs.h"
#include "fixtures/unified2_writer.h"
#include "spooler.h"

using namespace corvane_test;
using namespace std::chrono_literals;
using numbered_events::Alerted;
using numbered_events::Events;
using u2w::Bytes;

namespace {

class OutputHoldE2E : public ::testing::Test {
protected:
    void SetUp() override
    {
        spool_ = dir_ / "spool";
        mkdir(spool_.c_str(), 0755);
    }

    void Configure(const std::string &output_line)
    {
        WriteFile(dir_ / "corvane.conf", "input unified2\noutput " + output_line + "\n");
    }

    RunOptions Opts() const { return InDir(dir_.path()); }

    /* What the output writes for these spool files when nothing fails:
     * the held run must end with exactly this text, no line cut, lost or
     * written twice. */
    std::string Reference(const std::string &keyword, const std::vector<std::string> &files)
    {
        const std::string ref = dir_ / "reference", conf = dir_ / "reference.conf";
        unlink(ref.c_str());
        WriteFile(conf, "input unified2\noutput " + keyword + ": " + ref + "\n");
        std::vector<std::string> a = {"-c", conf, "-l", dir_.path(), "-o"};
        a.insert(a.end(), files.begin(), files.end());
        RunResult r = RunCorvane(a, Opts());
        EXPECT_EQ(r.status, 0) << r.err;
        return ReadFile(ref);
    }

    std::vector<std::string> Continuous() const
    {
        return {"-c", dir_ / "corvane.conf", "-l", dir_.path(), "-d", spool_, "-f", "u2", "-w", dir_ / "waldo"};
    }

    std::vector<std::string> Batch(const std::vector<std::string> &files) const
    {
        std::vector<std::string> a = {"-c", dir_ / "corvane.conf", "-l", dir_.path(), "-o"};
        a.insert(a.end(), files.begin(), files.end());
        return a;
    }

    WaldoData Waldo() const { return numbered_events::ReadWaldo(dir_ / "waldo"); }

    TempDir dir_;
    std::string spool_;
};

/* Events first..last, each once. */
std::map<uint32_t, int> Once(uint32_t first, uint32_t last)
{
    std::map<uint32_t, int> n;
    for (uint32_t i = first; i <= last; i++)
        n[i] = 1;
    return n;
}

const char kHeld[] = "ERROR: Unable to write to alert file '";
const char kAgain[] = "' works again; ";

TEST_F(OutputHoldE2E, FullFileSystemInContinuousModeHoldsTheReaderUntilSpaceReturns)
{
    SmallFs fs(dir_ / "small", "64k,mode=755");
    if (!fs.ok())
        GTEST_SKIP() << fs.why();
    const std::string alerts = dir_ / "small/alerts";

    for (const char *output : {"alert_fast", "alert_full"}) {
        SCOPED_TRACE(output);
        unlink(alerts.c_str());
        unlink((dir_ / "waldo").c_str());
        for (const char *f : {"/u2.100", "/u2.200"})
            unlink((spool_ + f).c_str());
        Configure(std::string(output) + ": " + alerts);

        /* A few alerts first, so that the file's last block is part used
         * and the write that meets the full disk is a short one. */
        u2w::WriteSpool(spool_ + "/u2.100", Events(1, 3));
        CorvaneProcess p(Continuous(), Opts());
        ASSERT_TRUE(WaitUntil([&] { return Alerted(alerts).size() == 3; }, 15s)) << p.Err();
        ASSERT_TRUE(p.WaitForErr("Waiting for new data")) << p.Err();
        ASSERT_TRUE(fs.Fill());

        const uint32_t more = 60;
        u2w::WriteSpool(spool_ + "/u2.200", Events(4, more));
        ASSERT_TRUE(p.WaitForErr(kHeld)) << p.Err();
        ASSERT_TRUE(p.WaitForRetry()) << "tried again and still held: " << p.Err();
        std::string err = p.Err();
        EXPECT_EQ(CountOf(err, kHeld), 1u) << "reported once, not once a second: " << err;
        EXPECT_NE(err.find(kHeld + alerts + "' (No space left on device)"), std::string::npos) << err;
        ASSERT_TRUE(p.Running());

        /* The bookmark stays at the event record behind the last alert the
         * file took whole; nothing further is read. */
        std::string text = ReadFile(alerts);
        const std::string end_of_alert = std::string(output) == "alert_fast" ? "\n" : "\n\n";
        std::string written = text.substr(0, text.rfind(end_of_alert) + end_of_alert.size());
        size_t whole = CountOf(written, "[**] [1:") - 3;
        ASSERT_LT(whole, more) << "the file system took everything";
        EXPECT_EQ(Waldo().timestamp, 200u);
        EXPECT_EQ(Waldo().record_idx, 2 * whole + 1) << text;
        EXPECT_EQ(CountOf(err, "Closing spool file '" + spool_ + "/u2.200'"), 0u);

        fs.Free();
        ASSERT_TRUE(p.WaitForErr(kAgain)) << p.Err();
        EXPECT_NE(p.Err().find("/small/alerts' works again; 1 alert held back was written\n"), std::string::npos)
            << p.Err();
        ASSERT_TRUE(WaitUntil([&] { return Alerted(alerts).size() == 3 + more; }, 15s)) << p.Err();
        ASSERT_TRUE(WaitUntil([&] { return Waldo().record_idx == 2 * more; }, 15s));
        EXPECT_EQ(Alerted(alerts), Once(1, 3 + more));
        EXPECT_EQ(ReadFile(alerts), Reference(output, {spool_ + "/u2.100", spool_ + "/u2.200"}));

        p.Signal(SIGTERM);
        ASSERT_TRUE(p.Wait()) << p.Err();
        EXPECT_EQ(p.status(), SIGTERM);
    }
}

TEST_F(OutputHoldE2E, FullFileSystemInBatchModeFinishesOnceSpaceReturns)
{
    SmallFs fs(dir_ / "small", "64k,mode=755");
    if (!fs.ok())
        GTEST_SKIP() << fs.why();
    const std::string alerts = dir_ / "small/alerts", full = dir_ / "small/full";
    Configure("alert_fast: " + alerts + "\noutput alert_full: " + full);
    WriteFile(alerts, "an earlier run\n");
    ASSERT_TRUE(fs.Fill());

    u2w::WriteSpool(spool_ + "/a.u2", Events(1, 30));
    u2w::WriteSpool(spool_ + "/b.u2", Events(31, 30));
    CorvaneProcess p(Batch({spool_ + "/a.u2", spool_ + "/b.u2"}), Opts());
    ASSERT_TRUE(p.WaitForErr(kHeld)) << p.Err();
    ASSERT_TRUE(p.WaitForRetry()) << "a batch run does not pass over alerts it could not write: " << p.Err();
    fs.Free();
    ASSERT_TRUE(p.Wait()) << p.Err();
    EXPECT_EQ(p.status(), 0) << p.Err();
    /* an output that meets the full disk reports its file once, and its
     * recovery; the other may never meet it, as reading stops at once */
    EXPECT_GE(CountOf(p.Err(), kHeld), 1u) << p.Err();
    EXPECT_EQ(CountOf(p.Err(), kAgain), CountOf(p.Err(), kHeld)) << p.Err();
    for (const std::string &f : {alerts, full})
        EXPECT_LE(CountOf(p.Err(), kHeld + f), 1u) << p.Err();
    EXPECT_EQ(Alerted(alerts), Once(1, 60));
    EXPECT_EQ(ReadFile(alerts), "an earlier run\n" + Reference("alert_fast", {spool_ + "/a.u2", spool_ + "/b.u2"}));
    EXPECT_EQ(ReadFile(full), Reference("alert_full", {spool_ + "/a.u2", spool_ + "/b.u2"}));
}

/* /dev/full refuses every write: the run holds until it is stopped, ends
 * with the stop's status, and the bookmark names the record before the one
 * whose alert was held, so that a later run writes every alert once. */
TEST_F(OutputHoldE2E, StopWhileHeldEndsWithItsStatusAndTheBookmarkBeforeTheHeldAlert)
{
    u2w::WriteSpool(spool_ + "/u2.100", Events(1, 3));

    Configure("alert_fast: /dev/full\noutput alert_full: /dev/full");
    {
        CorvaneProcess p(Continuous(), Opts());
        ASSERT_TRUE(p.WaitForErr(std::string(kHeld) + "/dev/full' (No space left on device)")) << p.Err();
        ASSERT_TRUE(p.WaitForRetry()) << p.Err();
        p.Signal(SIGTERM);
        ASSERT_TRUE(p.Wait()) << p.Err();
        EXPECT_EQ(p.status(), SIGTERM) << p.Err();
        EXPECT_EQ(CountOf(p.Err(), kHeld), 2u) << "once for each output: " << p.Err();
        EXPECT_EQ(CountOf(p.Err(), "ERROR: 1 alert held back for alert file '/dev/full' was not written"), 2u)
            << p.Err();
        /* the first event record was handled; its packet's alert was not written */
        EXPECT_EQ(Waldo().timestamp, 100u);
        EXPECT_EQ(Waldo().record_idx, 1u);
    }

    /* batch mode holds the same way, and a stop ends it alike */
    {
        CorvaneProcess p(Batch({spool_ + "/u2.100"}), Opts());
        ASSERT_TRUE(p.WaitForErr(kHeld)) << p.Err();
        ASSERT_TRUE(p.WaitForRetry()) << p.Err();
        p.Signal(SIGINT);
        ASSERT_TRUE(p.Wait()) << p.Err();
        EXPECT_EQ(p.status(), SIGINT) << p.Err();
    }

    const std::string alerts = dir_ / "alerts";
    Configure("alert_fast: " + alerts);
    CorvaneProcess p(Continuous(), Opts());
    ASSERT_TRUE(p.WaitForErr("Waiting for new data")) << p.Err();
    EXPECT_EQ(Alerted(alerts), Once(1, 3)) << ReadFile(alerts);
    p.Signal(SIGTERM);
    ASSERT_TRUE(p.Wait());
}

} // namespace
