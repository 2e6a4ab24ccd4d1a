/* alert_syslog and alert_cef end to end: batch runs over the mixed alert
 * spool whose messages reach a /dev/log receiver in a private mount
 * namespace; priority, identity and text of every message, where the two
 * plugins' openlog settings meet, the process's own identity after their
 * clean exit, long and quoted signature messages, and argument words. */
#include <gtest/gtest.h>

#include <signal.h>
#include <syslog.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fixtures/alert_spool.h"
#include "fixtures/harness.h"
#include "fixtures/syslog_receiver.h"

using namespace corvane_test;
using namespace std::chrono_literals;

namespace {

/* The five alerts of the spool that carry an IPv4 packet. */
const std::vector<std::string> kSyslogTexts = {
    "[1:2000:3] WEB-MISC test attack [Classification: Web Application Attack] [Priority: 2]: "
    "{TCP} 10.1.1.1:34567 -> 10.2.2.2:80",
    "[1:2001:1] DNS query to broadcast[Priority: 3]: {UDP} 192.168.0.5:5353 -> 192.168.0.255:53",
    "[1:3000:1] Tavik Alert [1:3000:1][Priority: 1]: {ICMP} 10.3.3.3 -> 10.4.4.4",
    "[1:2000:3] WEB-MISC test attack [Classification: Web Application Attack] [Priority: 2]: "
    "{TCP} 10.5.5.5 -> 10.6.6.6",
    "[1:2002:1] ICMP port unreachable[Priority: 1]: {ICMP} 10.7.7.7 -> 10.8.8.8",
};

const std::vector<std::string> kCefTexts = {
    "CEF:0|tavik|corvane|1.13|1:2000:3|WEB-MISC test attack|9|src=10.1.1.1 dst=10.2.2.2 spt=34567 dpt=80 proto=TCP",
    "CEF:0|tavik|corvane|1.13|1:2001:1|DNS query to broadcast|8|src=192.168.0.5 dst=192.168.0.255 spt=5353 "
    "dpt=53 proto=UDP",
    "CEF:0|tavik|corvane|1.13|1:3000:1|Tavik Alert [1:3000:1]|10|src=10.3.3.3 dst=10.4.4.4 proto=ICMP",
    "CEF:0|tavik|corvane|1.13|1:2000:3|WEB-MISC test attack|9|src=10.5.5.5 dst=10.6.6.6 proto=TCP",
    "CEF:0|tavik|corvane|1.13|1:2002:1|ICMP port unreachable|10|src=10.7.7.7 dst=10.8.8.8 proto=ICMP",
};

class SyslogOutputE2E : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string why;
        if (!EnterPrivateDev(&why))
            GTEST_SKIP() << why;
        ASSERT_TRUE(syslog_.Start());
    }
    RunOptions Opts() const
    {
        return InDirUtc(dir_.path());
    }
    RunResult Batch(const std::vector<std::string> &outputs, const std::vector<std::string> &extra = {})
    {
        alert_spool::WriteConfig(dir_.path(), outputs);
        return RunCorvane(alert_spool::BatchArgs(dir_.path(), extra), Opts());
    }
    /* The messages of one identity, in arrival order. */
    std::vector<SyslogLine> Of(const std::string &ident)
    {
        std::vector<SyslogLine> out;
        for (const SyslogLine &l : syslog_.Lines())
            if (l.ident == ident)
                out.push_back(l);
        return out;
    }
    void ExpectMessages(const std::vector<SyslogLine> &got, const std::vector<std::string> &texts, int priority)
    {
        ASSERT_EQ(got.size(), texts.size()) << syslog_.Dump();
        for (size_t i = 0; i < texts.size(); i++) {
            EXPECT_EQ(got[i].text, texts[i]) << i;
            EXPECT_EQ(got[i].priority, priority) << i;
            EXPECT_EQ(got[i].pid, -1) << "no LOG_PID outside daemon mode";
        }
    }

    TempDir dir_;
    SyslogReceiver syslog_;
};

TEST_F(SyslogOutputE2E, OneLinePerIpv4AlertWithItsOwnFacility)
{
    RunResult r = Batch({"alert_syslog: LOG_LOCAL3|log_debug"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(syslog_.WaitForCount(kSyslogTexts.size(), 5s)) << syslog_.Dump();
    ExpectMessages(Of("tavik"), kSyslogTexts, LOG_LOCAL3 | LOG_DEBUG);
}

TEST_F(SyslogOutputE2E, CefLineTakesTheFacilityOfTheLastOpenlog)
{
    RunResult r = Batch({"alert_cef: LOG_LOCAL5 LOG_WARNING"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(syslog_.WaitForCount(kCefTexts.size(), 5s)) << syslog_.Dump();
    ExpectMessages(Of("corvane"), kCefTexts, LOG_LOCAL5 | LOG_WARNING);
}

/* Both plugins open syslog; the instance configured last names every
 * message and gives CEF its facility, while alert_syslog names its own. */
TEST_F(SyslogOutputE2E, TheLastInstanceSetsTheIdentityOfBoth)
{
    RunResult r = Batch({"alert_cef: LOG_WARNING", "alert_syslog: LOG_DAEMON LOG_NOTICE"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(syslog_.WaitForCount(2 * kCefTexts.size(), 5s)) << syslog_.Dump();
    std::vector<SyslogLine> all = Of("tavik");
    ASSERT_EQ(all.size(), 10u) << syslog_.Dump();
    /* Alert list order: cef then syslog for every alert. */
    for (size_t i = 0; i < 5; i++) {
        EXPECT_EQ(all[2 * i].text, kCefTexts[i]);
        EXPECT_EQ(all[2 * i].priority, LOG_DAEMON | LOG_WARNING);
        EXPECT_EQ(all[2 * i + 1].text, kSyslogTexts[i]);
        EXPECT_EQ(all[2 * i + 1].priority, LOG_DAEMON | LOG_NOTICE);
    }
}

/* Without arguments: an error message, facility LOG_AUTH for openlog and
 * the level alone on each message, so both come out as auth.info. */
TEST_F(SyslogOutputE2E, NoArgumentsGiveAuthInfo)
{
    RunResult r = Batch({"alert_syslog"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("No arguments to alert_syslog preprocessor!\n"), std::string::npos) << r.err;
    ASSERT_TRUE(syslog_.WaitForCount(5, 5s)) << syslog_.Dump();
    ExpectMessages(Of("tavik"), kSyslogTexts, LOG_AUTH | LOG_INFO);
}

TEST_F(SyslogOutputE2E, InterfaceNameAndUnsetInterface)
{
    RunResult r = Batch({"alert_syslog: LOG_USER", "alert_cef: LOG_USER"}, {"-I", "-i", "eth3"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(syslog_.WaitForCount(10, 5s)) << syslog_.Dump();
    std::vector<SyslogLine> lines = Of("corvane");
    ASSERT_EQ(lines.size(), 10u) << syslog_.Dump();
    EXPECT_EQ(lines[0].text, "[1:2000:3] WEB-MISC test attack [Classification: Web Application Attack] "
                             "[Priority: 2]: <eth3> {TCP} 10.1.1.1:34567 -> 10.2.2.2:80");
    EXPECT_EQ(lines[1].text, kCefTexts[0]) << "CEF carries no interface";

    TempDir other;
    alert_spool::WriteConfig(other.path(), {"alert_syslog: LOG_USER"});
    RunOptions o = InDir(other.path());
    r = RunCorvane(alert_spool::BatchArgs(other.path(), {"-I"}), o);
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(syslog_.WaitForCount(15, 5s)) << syslog_.Dump();
    EXPECT_EQ(syslog_.Lines()[10].text, "[1:2000:3] WEB-MISC test attack [Classification: Web Application Attack] "
                                        "[Priority: 2]: <NULL> {TCP} 10.1.1.1:34567 -> 10.2.2.2:80");
}

/* A line past 1023 characters is sent cut, not dropped; CEF quotes '\'
 * and '|' of the name with a backslash and leaves '=' alone there. */
TEST_F(SyslogOutputE2E, LongMessagesAreCutAndCefNamesQuoted)
{
    alert_spool::WriteConfig(dir_.path(), {"alert_syslog: LOG_USER", "alert_cef: LOG_USER"});
    const std::string long_msg(2000, 'L');
    WriteFile(dir_ / "sid.map", "2000 || " + long_msg + "\n2001 || pipe|back\\slash=eq\n");
    RunResult r = RunCorvane(alert_spool::BatchArgs(dir_.path()), Opts());
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(syslog_.WaitForCount(10, 5s)) << syslog_.Dump();
    std::vector<SyslogLine> lines = Of("corvane");
    ASSERT_EQ(lines.size(), 10u) << syslog_.Dump();
    EXPECT_EQ(lines[1].text, ("CEF:0|tavik|corvane|1.13|1:2000:3|" + long_msg).substr(0, 1023));
    EXPECT_EQ(lines[0].text, ("[1:2000:3] " + long_msg).substr(0, 1023));
    EXPECT_EQ(lines[3].text, "CEF:0|tavik|corvane|1.13|1:2001:1|pipe\\|back\\\\slash=eq|8|src=192.168.0.5 "
                             "dst=192.168.0.255 spt=5353 dpt=53 proto=UDP");
    EXPECT_EQ(lines[2].text, "[1:2001:1] pipe|back\\slash=eq[Priority: 3]: {UDP} 192.168.0.5:5353 -> "
                             "192.168.0.255:53");
}

/* Severity is 11 minus the priority, kept within 0..10; a priority of 0
 * without a classification adds no priority part to the syslog line. */
TEST_F(SyslogOutputE2E, CefSeverityAndTheBarePriority)
{
    alert_spool::WriteConfig(dir_.path(), {"alert_cef: LOG_USER", "alert_syslog: LOG_USER"});
    const uint32_t priorities[] = {0, 3, 20, 11, 1, 0x80000000u, 0xffffffffu};
    u2w::Bytes spool;
    uint32_t id = 1;
    for (uint32_t prio : priorities) {
        u2w::Event e;
        e.event_id = id;
        e.signature_id = 2001;
        e.priority_id = prio;
        spool += u2w::EventRecord(e);
        u2w::PacketInfo info;
        info.event_id = id++;
        spool += u2w::PacketRecord(info, u2w::UdpFrame4("10.0.0.1", "10.0.0.2", 1000, 53, "q"));
    }
    u2w::WriteSpool(dir_ / "spool.u2", spool);
    RunResult r = RunCorvane(alert_spool::BatchArgs(dir_.path()), Opts());
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(syslog_.WaitForCount(14, 5s)) << syslog_.Dump();
    std::vector<SyslogLine> lines = Of("tavik");
    ASSERT_EQ(lines.size(), 14u);
    /* Priorities from 2^31 on are negative as signed 32-bit numbers. */
    const char *severities[] = {"10", "8", "0", "0", "10", "0", "10"};
    for (size_t i = 0; i < 7; i++)
        EXPECT_EQ(lines[2 * i].text, std::string("CEF:0|tavik|corvane|1.13|1:2001:1|DNS query to broadcast|") +
                                         severities[i] + "|src=10.0.0.1 dst=10.0.0.2 spt=1000 dpt=53 proto=UDP")
            << i;
    EXPECT_EQ(lines[1].text, "[1:2001:1] DNS query to broadcast {UDP} 10.0.0.1:1000 -> 10.0.0.2:53");
    EXPECT_EQ(lines[3].text, "[1:2001:1] DNS query to broadcast[Priority: 3]: {UDP} 10.0.0.1:1000 -> 10.0.0.2:53");
}

/* The process logs to syslog (-M) under "corvane" with its pid; the
 * plugin's openlog takes that over while it runs, and after its clean
 * exit at a HUP the process's own messages carry its identity again. */
TEST_F(SyslogOutputE2E, ProcessIdentityReturnsAfterThePluginsCleanExit)
{
    alert_spool::WriteConfig(dir_.path(), {"alert_syslog: LOG_USER"});
    std::vector<std::string> args = alert_spool::ConfigArgs(dir_.path());
    for (const char *a : {"-M", "-d", "spool", "-f", "u2"})
        args.push_back(a);
    std::filesystem::create_directory(dir_ / "spool");
    CorvaneProcess p(args, Opts());
    /* Process messages go out under "tavik" too while the plugin runs. */
    auto alerts = [&] {
        size_t n = 0;
        for (const SyslogLine &l : Of("tavik"))
            n += l.priority == (LOG_USER | LOG_INFO);
        return n;
    };
    const std::string init = "Initializing Output Plugins!\n";
    ASSERT_TRUE(syslog_.WaitFor(p.pid(), init)) << syslog_.Dump();
    u2w::WriteSpool(dir_ / "spool/u2.1700000000", alert_spool::Spool());
    ASSERT_TRUE(WaitUntil([&] { return alerts() == 5; }, 10s)) << syslog_.Dump();
    p.Signal(SIGHUP);
    ASSERT_TRUE(syslog_.WaitFor(p.pid(), init, 2)) << syslog_.Dump();
    for (const SyslogLine &l : syslog_.Lines()) {
        if (l.text == init) {
            EXPECT_EQ(l.ident, "corvane");
            EXPECT_EQ(l.pid, p.pid());
        }
    }
    /* The HUP read the spool again from its start. */
    ASSERT_TRUE(WaitUntil([&] { return alerts() == 10; }, 10s)) << syslog_.Dump();
    p.Signal(SIGTERM);
    ASSERT_TRUE(p.Wait());
    EXPECT_EQ(p.status(), SIGTERM);
    std::vector<SyslogLine> lines = syslog_.Lines();
    EXPECT_EQ(lines.back().ident, "corvane") << syslog_.Dump();
    EXPECT_EQ(lines.back().pid, p.pid()) << syslog_.Dump();
}

/* Test mode sends nothing.  A real run of the same configuration behind it
 * is the marker: the receiver takes the datagrams in the order they were
 * sent, so once the real run's last message is in, whatever the test run
 * sent is in before it. */
TEST_F(SyslogOutputE2E, TestModeSendsNoAlert)
{
    const std::vector<std::string> outputs = {"alert_syslog: LOG_USER", "alert_cef: LOG_USER"};
    RunResult r = Batch(outputs, {"-T"});
    ASSERT_EQ(r.status, 0) << r.err;
    r = Batch(outputs);
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(syslog_.WaitFor(-1, kCefTexts.back())) << syslog_.Dump();
    std::vector<SyslogLine> lines = syslog_.Lines();
    ASSERT_EQ(lines.size(), 2 * kCefTexts.size()) << "only the real run's messages: " << syslog_.Dump();
    EXPECT_EQ(lines[0].text, kSyslogTexts[0]);
}

TEST_F(SyslogOutputE2E, ArgumentWords)
{
    /* Unknown words are reported one by one and skipped; a variable
     * stands for its value. */
    alert_spool::WriteConfig(dir_.path(), {"alert_syslog: $FAC bogus LOG_ERR|alsobad"});
    std::string conf = ReadFile(dir_ / "corvane.conf");
    WriteFile(dir_ / "corvane.conf", "var FAC LOG_LOCAL7\n" + conf);
    std::vector<std::string> args = alert_spool::BatchArgs(dir_.path());
    args.erase(args.begin()); /* not quiet: the warnings are information */
    RunResult r = RunCorvane(args, Opts());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("WARNING => Unrecognized syslog facility/priority: bogus\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("WARNING => Unrecognized syslog facility/priority: alsobad\n"), std::string::npos);
    ASSERT_TRUE(syslog_.WaitForCount(5, 5s)) << syslog_.Dump();
    EXPECT_EQ(Of("tavik")[0].priority, LOG_LOCAL7 | LOG_ERR);

    alert_spool::WriteConfig(dir_.path(), {"alert_cef: $NOPE"});
    r = RunCorvane(alert_spool::BatchArgs(dir_.path()), Opts());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("ERROR: " + dir_ / "corvane.conf" + "(2) Undefined variable name: NOPE."), std::string::npos)
        << r.err;
}

} // namespace
