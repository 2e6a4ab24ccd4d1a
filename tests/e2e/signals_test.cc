/* Signals sent to a real corvane process: stop signals end it through the
 * clean exit with the signal's number, USR1 reports and goes on, HUP tears
 * down and initialises again, and a stop during the first initialisation
 * ends it at once with status 0; a stop signal always wins over a pending
 * HUP. */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fixtures/harness.h"
#include "fixtures/unified2_writer.h"

using namespace corvane_test;
using namespace std::chrono_literals;

namespace {

class SignalsE2E : public ::testing::Test {
protected:
    void SetUp() override
    {
        spool_ = dir_ / "spool";
        mkdir(spool_.c_str(), 0755);
        u2w::MixedSpoolCounts counts;
        u2w::WriteSpool(spool_ + "/u2.100", u2w::MixedSpool(20, 1, &counts));
        WriteFile(dir_ / "corvane.conf", "input unified2\noutput alert_fast: alerts.txt\n");
    }

    std::vector<std::string> Args() const
    {
        return {"-c", dir_ / "corvane.conf", "-l", dir_.path(), "-d", spool_, "-f", "u2",
                "--pid-path", dir_.path()};
    }

    RunOptions Opts() const { return InDir(dir_.path()); }

    TempDir dir_;
    std::string spool_;
};

TEST_F(SignalsE2E, StopSignalsEndThroughTheCleanExitWithTheirNumber)
{
    struct {
        int sig;
        const char *text;
    } cases[] = {{SIGTERM, "*** Caught Term-Signal\n"}, {SIGINT, "*** Caught Int-Signal\n"},
                 {SIGQUIT, "*** Caught Quit-Signal\n"}};
    for (const auto &c : cases) {
        CorvaneProcess p(Args(), Opts());
        ASSERT_TRUE(p.WaitForErr("Waiting for new data")) << p.Err();
        ASSERT_TRUE(FileExists(dir_ / "corvane_NULL.pid"));
        p.Signal(c.sig);
        ASSERT_TRUE(p.Wait()) << p.Err();
        EXPECT_EQ(p.status(), c.sig) << p.Err();
        std::string err = p.Err();
        size_t caught = err.find(c.text);
        ASSERT_NE(caught, std::string::npos) << err;
        size_t exiting = err.find("Corvane exiting\n", caught);
        ASSERT_NE(exiting, std::string::npos) << err;
        EXPECT_NE(err.find("   Records:", exiting), std::string::npos) << "statistics after the exit message";
        EXPECT_FALSE(FileExists(dir_ / "corvane_NULL.pid")) << "the clean exit removes the pid file";
    }
}

/* A normal end is a clean end too: a finished batch list, a batch run
 * with no files and continuous processing ended by an unrecoverable spool
 * error run the clean-exit callbacks (here the pcap log reports the run of
 * Ethernet packets its fixed link type did not match), remove the pid file
 * and print the statistics, each with its own status. */
TEST_F(SignalsE2E, EveryNormalEndRunsTheCleanExit)
{
    WriteFile(dir_ / "corvane.conf", "input unified2\noutput log_tcpdump: cap.pcap 1G DLT_PPP\n");
    const std::string open_run = "log_tcpdump: writing packets of the dump linktype still fails at exit; ";
    struct {
        const char *name;
        std::vector<std::string> args;
        int status;
        bool packets;
    } cases[] = {
        {"batch list done", {"-o", spool_ + "/u2.100"}, 0, true},
        {"batch without files", {"-o"}, 0, false},
        {"spool directory gone", {"-d", dir_ / "gone", "-f", "u2"}, 1, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"-c", dir_ / "corvane.conf", "-l", dir_.path(), "--pid-path", dir_.path()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        RunResult r = RunCorvane(args, Opts());
        EXPECT_EQ(r.status, c.status) << r.err;
        size_t exiting = r.err.find("Corvane exiting\n");
        ASSERT_NE(exiting, std::string::npos) << r.err;
        EXPECT_EQ(CountOf(r.err, open_run), c.packets ? 1u : 0u) << r.err;
        EXPECT_NE(r.err.find("   Records:", exiting), std::string::npos) << "statistics after the clean exit";
        EXPECT_FALSE(FileExists(dir_ / "corvane_NULL.pid")) << r.err;
    }
}

TEST_F(SignalsE2E, Usr1ReportsAndHupInitialisesAgainInPlace)
{
    CorvaneProcess p(Args(), Opts());
    ASSERT_TRUE(p.WaitForErr("Waiting for new data")) << p.Err();

    p.Signal(SIGUSR1);
    ASSERT_TRUE(p.WaitForErr("*** Caught Usr-Signal\n")) << p.Err();
    ASSERT_TRUE(WaitUntil([&] { return CountOf(p.Err(), "   Records:") == 1; }, 5s)) << p.Err();
    EXPECT_TRUE(p.Running());

    p.Signal(SIGHUP);
    ASSERT_TRUE(p.WaitForErr("*** Resetting Stats\n")) << p.Err();
    ASSERT_TRUE(WaitUntil([&] { return CountOf(p.Err(), "--== Initialization Complete ==--") == 2; }, 10s))
        << p.Err();
    std::string err = p.Err();
    size_t hup = err.find("*** Caught Hup-Signal\n");
    ASSERT_NE(hup, std::string::npos);
    EXPECT_EQ(CountOf(err.substr(hup), "   Records:"), 1u) << "one report at the HUP, none at the tear-down";

    /* A second HUP is handled like the first. */
    ASSERT_TRUE(WaitUntil([&] { return CountOf(p.Err(), "Waiting for new data") >= 2; }, 10s)) << p.Err();
    p.Signal(SIGHUP);
    ASSERT_TRUE(WaitUntil([&] { return CountOf(p.Err(), "--== Initialization Complete ==--") == 3; }, 10s))
        << p.Err();

    p.Signal(SIGTERM);
    ASSERT_TRUE(p.Wait()) << p.Err();
    EXPECT_EQ(p.status(), SIGTERM);
}

TEST_F(SignalsE2E, StopDuringTheFirstInitialisationEndsAtOnceWithZero)
{
    /* Opening a FIFO for writing blocks until a reader comes, which holds
     * the process inside its first initialisation. */
    ASSERT_EQ(mkfifo((dir_ / "alerts.txt").c_str(), 0600), 0);
    CorvaneProcess p(Args(), Opts());
    ASSERT_TRUE(p.WaitForErr("Initializing Output Plugins!")) << p.Err();
    ASSERT_TRUE(WaitUntil([&] { return p.Asleep(); }, 10s)) << "blocked in the open: " << p.Err();
    size_t before = p.Err().size();
    p.Signal(SIGTERM);
    ASSERT_TRUE(p.Wait()) << p.Err();
    EXPECT_EQ(p.status(), 0);
    EXPECT_EQ(p.Err().size(), before) << "nothing printed: " << p.Err().substr(before);
}

/* The alert file is a FIFO whose reader does not read yet, so the process
 * blocks in a write with more alerts to come.  A HUP and then a stop
 * signal arrive; once the reader drains, the stop must be acted on with
 * its status, in both modes, and a second stop changes nothing.  Each
 * signal goes once the one before was taken by its handler and the write
 * blocks again, so that they arrive in this order (pending together, the
 * lower number would be taken first). */
TEST_F(SignalsE2E, AStopSignalWinsOverAPendingHup)
{
    for (bool batch : {false, true}) {
        SCOPED_TRACE(batch ? "batch" : "continuous");
        TempDir d;
        const std::string fifo = d / "alerts.txt";
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        WriteFile(d / "corvane.conf", "input unified2\noutput alert_fast: " + fifo + "\n");
        u2w::MixedSpoolCounts counts;
        /* far more alert text than a pipe holds */
        u2w::WriteSpool(d / "u2.100", u2w::MixedSpool(3000, 1, &counts));
        int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
        ASSERT_GE(reader, 0);

        std::vector<std::string> args = {"-c", d / "corvane.conf", "-l", d.path()};
        if (batch)
            args.insert(args.end(), {"-o", d / "u2.100"});
        else
            args.insert(args.end(), {"-d", d.path(), "-f", "u2"});
        CorvaneProcess p(args, InDir(d.path()));
        ASSERT_TRUE(p.WaitForErr("Opened spool file")) << p.Err();
        ASSERT_TRUE(WaitUntil([&] { return p.Asleep(); }, 10s)) << "blocked in a write: " << p.Err();
        for (int sig : {SIGHUP, SIGTERM, SIGINT}) {
            p.Signal(sig);
            ASSERT_TRUE(WaitUntil([&] { return !p.SignalPending(sig) && p.Asleep(); }, 10s))
                << strsignal(sig) << " taken, the write blocked again: " << p.Err();
        }
        ASSERT_TRUE(p.Running());

        char buf[65536];
        bool ended = WaitUntil(
            [&] {
                while (read(reader, buf, sizeof(buf)) > 0) {
                }
                return !p.Running();
            },
            15s);
        close(reader);
        ASSERT_TRUE(ended) << p.Err();
        EXPECT_EQ(p.status(), SIGTERM) << p.Err();
        EXPECT_EQ(CountOf(p.Err(), "*** Caught Term-Signal\n"), 1u) << p.Err();
        EXPECT_EQ(CountOf(p.Err(), "*** Caught Hup-Signal\n"), 0u) << p.Err();
        EXPECT_EQ(CountOf(p.Err(), "*** Caught Int-Signal\n"), 0u) << p.Err();
    }
}

} // namespace
