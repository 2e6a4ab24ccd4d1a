/* Messages, fatal errors, the banner and debug tracing.
 *
 * Everything runs in forked children: FatalError ends the process, the
 * debug mask is read once per process, and the syslog cases need a private
 * mount namespace with their own /dev/log. */
#include <gtest/gtest.h>

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "conf.h"
#include "corvane.h"
#include "fixtures/child_process.h"
#include "fixtures/syslog_receiver.h"
#include "plugbase.h"
#include "util.h"

using corvane_test::ChildResult;
using corvane_test::RunInChild;

namespace {

/* A record carrying only the flags the message functions read; the
 * children that install it never reach the clean-up. */
CorvaneConfig flag_record;

// Clears the whole record first, so every field other than the two flag words is zero. The record
// is static, so a second call in the same child replaces the first setting; the syslog tests use
// this to switch from the syslog flag to daemon mode.
void UseFlags(int logging_flags, int run_flags)
{
    memset(&flag_record, 0, sizeof(flag_record));
    flag_record.logging_flags = logging_flags;
    flag_record.run_flags = run_flags;
    corvane_conf = &flag_record;
}

/* A real record for children that end through the clean exit. */
void UseRealRecord(int logging_flags, int run_flags, RunMode mode)
{
    corvane_conf = CorvaneConfNew();
    corvane_conf->logging_flags = logging_flags;
    corvane_conf->run_flags = run_flags;
    corvane_conf->run_mode = mode;
}

// Exit status by which the child reports that it could not set up its own /dev/log. A body that
// ended with 77 itself would be taken for a skipped run.
const int kSkipStatus = 77;

/* What the syslog receiver got: priority and the text after "tag: ". */
struct SyslogLine {
    // Facility and severity in one number, compared with the constants kNotice, kError and kDebug.
    int priority;
    std::string text;
};

struct SyslogResult {
    // The exit status of body, 100 plus the signal number if a signal ended it, or kSkipStatus.
    int status = -1;
    bool skipped = false;
    std::string err;
    std::vector<SyslogLine> lines;
};

/* Runs body in a grandchild whose syslog(3) reaches a receiver bound at
 * /dev/log of a private mount namespace, so the host's /dev is never
 * touched.  Skipped where namespaces are not allowed. */
SyslogResult RunWithSyslog(const std::function<void()> &body)
{
    // Three processes take part: the test, a child that owns the receiver, and a grandchild that
    // runs body. The child hands the datagrams back as text on its standard output and the
    // grandchild's fate as its own exit status.
    ChildResult child = RunInChild([&] {
        std::string why;
        if (!corvane_test::EnterPrivateDev(&why))
            _exit(kSkipStatus);
        /* Read on this thread only: the grandchild is forked afterwards. */
        corvane_test::SyslogReceiver rx;
        // The socket is bound before the fork, so the grandchild's first message already finds a
        // receiver.
        if (!rx.Bind())
            _exit(kSkipStatus);

        // Output still buffered at the fork would be copied into the grandchild and could be
        // written twice.
        fflush(stdout);
        pid_t pid = fork();
        if (pid == 0) {
            /* The grandchild's own standard output is not wanted: only the
             * receiver's dump may appear there. */
            FILE *sink = tmpfile();
            if (sink != nullptr)
                dup2(fileno(sink), STDOUT_FILENO);
            body();
            // _exit does not flush stdio, so standard error is flushed by hand. Status 0 means
            // that body returned instead of ending the process.
            fflush(stderr);
            _exit(0);
        }
        /* Read while the grandchild writes, so a full socket queue can
         * never block it. */
        int status = 0;
        // With WNOHANG, waitpid returns 0 while the grandchild is running, so the loop alternates
        // between draining the socket and checking for the end.
        while (waitpid(pid, &status, WNOHANG) == 0)
            rx.Poll(20);
        // Picks up what was sent between the last poll and the grandchild's exit.
        rx.Poll(0);
        /* Every datagram as "<length> <datagram>". */
        for (const corvane_test::SyslogLine &l : rx.Lines())
            printf("%zu %s", l.raw.size(), l.raw.c_str());
        // Needed because the _exit below would drop the buffered dump.
        fflush(stdout);
        // An exit status is passed on unchanged, while death by a signal is moved out of the way:
        // exit 1 stays 1, signal 11 becomes 111.
        _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status));
    });

    SyslogResult result;
    result.status = child.status;
    result.skipped = child.status == kSkipStatus;
    result.err = child.err;

    const std::string &out = child.out;
    size_t pos = 0;
    // The length prefix lets a datagram contain spaces and newlines. For "5 hello3 abc" the first
    // space is at 1, the datagram is the 5 characters from 2, and pos moves to 7; the next round
    // takes "abc" and ends at 12.
    while (pos < out.size()) {
        size_t space = out.find(' ', pos);
        if (space == std::string::npos)
            break;
        size_t len = std::stoul(out.substr(pos, space - pos));
        corvane_test::SyslogLine parsed = corvane_test::ParseSyslogDatagram(out.substr(space + 1, len));
        pos = space + 1 + len;
        result.lines.push_back({parsed.priority, parsed.text});
    }
    return result;
}

// Facility and severity are combined as they appear in a datagram: LOG_DAEMON is 24, so notice
// gives 29, error 27 and debug 31.
const int kNotice = LOG_DAEMON | LOG_NOTICE;
const int kError = LOG_DAEMON | LOG_ERR;
const int kDebug = LOG_DAEMON | LOG_DEBUG;

// Pads head with the repeating alphabet up to total characters, so LongText("ab", 5) is "ababc".
// The changing letters make a cut in the wrong place show up in a comparison. A head already that
// long comes back whole.
std::string LongText(const std::string &head, size_t total)
{
    std::string text = head;
    for (size_t i = 0; text.size() < total; i++)
        text += (char)('a' + i % 26);
    return text;
}

} // namespace

/* ---- routing to the standard streams ----------------------------------- */

struct RouteCase {
    const char *name;
    // When false, corvane_conf stays as the child inherited it.
    bool record;
    int logging_flags;
    int run_flags;
    bool log_printed;
    bool error_printed;
};

TEST(MessagesTest, StandardErrorRoutingFollowsTheRecord)
{
    // Quiet silences LogMessage but not ErrorMessage; the last two rows expect nothing from either
    // on standard error.
    const RouteCase cases[] = {
        {"no record yet", false, 0, 0, false, false},
        {"foreground", true, 0, 0, true, true},
        {"quiet", true, LOGGING_FLAG__QUIET, 0, false, true},
        {"verbose", true, LOGGING_FLAG__VERBOSE, 0, true, true},
        /* these two go to syslog instead */
        {"syslog flag", true, LOGGING_FLAG__SYSLOG, 0, false, false},
        {"daemon and quiet", true, LOGGING_FLAG__QUIET, RUN_FLAG__DAEMON, false, false},
    };
    /* Standard error gets the whole text, however long. */
    const std::string text = LongText("100% of ", 2000) + "\n";

    for (const RouteCase &c : cases) {
        SCOPED_TRACE(c.name);
        ChildResult log = RunInChild([&] {
            if (c.record)
                UseFlags(c.logging_flags, c.run_flags);
            LogMessage("%s", text.c_str());
        });
        ChildResult error = RunInChild([&] {
            if (c.record)
                UseFlags(c.logging_flags, c.run_flags);
            ErrorMessage("%s", text.c_str());
        });
        EXPECT_EQ(log.status, 0);
        EXPECT_EQ(log.err, c.log_printed ? text : "");
        EXPECT_EQ(error.err, c.error_printed ? text : "");
        EXPECT_EQ(log.out + error.out, "");
    }
}

TEST(MessagesTest, NoPrefixOrNewlineIsAdded)
{
    // The first message has no newline, so the second must follow it directly on the same line.
    ChildResult r = RunInChild([] {
        UseFlags(0, 0);
        LogMessage("Failed to create pid file %s", "/run/x.pid");
        ErrorMessage("%d%%\n", 50);
    });
    EXPECT_EQ(r.err, "Failed to create pid file /run/x.pid50%\n");
}

/* ---- fatal errors ------------------------------------------------------ */

TEST(FatalErrorTest, BeforeTheRecordExistsWritesToStandardErrorAndExits1)
{
    // The argument itself contains "%d", which would be altered if the finished text were used as
    // a format again.
    ChildResult r = RunInChild([] {
        corvane_conf = nullptr;
        FatalError("Unable to open %s\n", "/tmp/100%d.conf");
    });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.term_signal, 0);
    EXPECT_EQ(r.err, "ERROR: Unable to open /tmp/100%d.conf\nFatal Error, Quitting..\n");
}

TEST(FatalErrorTest, LongTextIsCutTo1023Characters)
{
    const std::string text = LongText("", 2000);
    // The limit applies to the message alone: the "ERROR: " prefix comes on top, and the closing
    // line is still printed whole, right behind the cut text.
    ChildResult r = RunInChild([&] { FatalError("%s", text.c_str()); });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "ERROR: " + text.substr(0, 1023) + "Fatal Error, Quitting..\n");
}

TEST(FatalErrorTest, PendingStandardOutputIsFlushed)
{
    ChildResult r = RunInChild([] {
        // Without a newline, not even line buffering would write this out, so it arrives only if
        // the way out flushes the stream.
        printf("pending trace without newline");
        FatalError("stop\n");
    });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "pending trace without newline");
}

// Calls FatalError again while the first call is still running the clean-exit list.
static void FailInsideCleanExit(int, void *)
{
    printf("clean-up output");
    FatalError("second failure\n");
}

TEST(FatalErrorTest, FailureDuringTheCleanExitStillEndsWithStatus1)
{
    ChildResult r = RunInChild([] {
        UseRealRecord(LOGGING_FLAG__QUIET, 0, RUN_MODE__TEST);
        AddFuncToCleanExitList(FailInsideCleanExit, nullptr);
        FatalError("first failure\n");
    });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.term_signal, 0);
    // Both failures are reported in full despite the quiet flag. The clean-up output below appears
    // once, so the second failure must not run this function again.
    EXPECT_EQ(r.err,
              "ERROR: first failure\nFatal Error, Quitting..\n"
              "ERROR: second failure\nFatal Error, Quitting..\n");
    EXPECT_EQ(r.out, "clean-up output");
}

/* ---- banner ------------------------------------------------------------ */

TEST(BannerTest, PrintedWholeWhateverTheLoggingFlags)
{
    // Compared character by character, so a change of version, build number or feature words must
    // be made here too.
    const std::string banner =
        "\n"
        "  ______   -*> Corvane <*-\n"
        " / ,,_  \\  Version 2.1.13 (Build 327) DEBUG IPv6 TCL\n"
        " |o\"  )~|  Unified2 alert spool processor\n"
        " + '''' +  Reads the engine's spool, feeds the outputs\n"
        "\n";
    for (int flags : {0, LOGGING_FLAG__QUIET, LOGGING_FLAG__SYSLOG}) {
        ChildResult r = RunInChild([&] {
            UseFlags(flags, flags == LOGGING_FLAG__QUIET ? RUN_FLAG__DAEMON : 0);
            if (DisplayBanner() != 0)
                _exit(2);
        });
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, banner);
    }
}

/* ---- debug tracing ----------------------------------------------------- */

/* Each trace and the line it reports stand on one source line. */
static void TraceDecode() { DEBUG_MSG(DEBUG_DECODE, "decoded %d bytes\n", 60); } static const int kDecodeLine = __LINE__;
static void TraceLink() { DEBUG_MSG(DEBUG_DATALINK, "link layer\n"); } static const int kLinkLine = __LINE__;

struct DebugCase {
    const char *env; /* null: unset */
    // The expected level as a signed int, which is why 0xffffffff is listed as -1.
    int mask;
    bool decode_traced;
};

TEST(DebugTest, MaskIsReadFromTheEnvironment)
{
    // The prefix selects the base: 0x80, 128 and octal 0200 (2 * 64) are the same mask. Text after
    // the number is ignored, and text without a number gives 0.
    const DebugCase cases[] = {
        {"0x80", 0x80, true},
        {"128", 0x80, true},
        {"0200", 0x80, true},
        {"0x80 and more", 0x80, true},
        {"abc", 0, false},
        {nullptr, 0, false},
        {"0xffffffff", -1, true},
        {"0x100000080", 0x80, true}, /* only the low 32 bits count */
    };
    for (const DebugCase &c : cases) {
        SCOPED_TRACE(c.env ? c.env : "(unset)");
        ChildResult r = RunInChild([&] {
            if (c.env)
                setenv("CORVANE_DEBUG", c.env, 1);
            else
                unsetenv("CORVANE_DEBUG");
            // Separate exit codes show which check failed, since the child reports only through
            // its status and output.
            if (GetDebugLevel() != c.mask)
                _exit(2);
            if (DebugThis(DEBUG_DECODE) != (c.decode_traced ? 1 : 0))
                _exit(3);
            TraceDecode();
            TraceLink();
        });
        EXPECT_EQ(r.status, 0);
        std::string expected;
        if (c.decode_traced) {
            expected = std::string(__FILE__) + ":" + std::to_string(kDecodeLine) + ": decoded 60 bytes\n";
            // A mask of -1 has every bit set, so the link trace appears too, after the decode
            // trace as called.
            if (c.mask == -1)
                expected += std::string(__FILE__) + ":" + std::to_string(kLinkLine) + ": link layer\n";
        }
        EXPECT_EQ(r.out, expected);
        EXPECT_EQ(r.err, "");
    }
}

TEST(DebugTest, MaskIsReadOnceAndNullLocationHasNoPrefix)
{
    ChildResult r = RunInChild([] {
        setenv("CORVANE_DEBUG", "0x80", 1);
        // This first call fixes the mask at 0x80; the setenv that follows must have no effect.
        GetDebugLevel();
        setenv("CORVANE_DEBUG", "0x100", 1);
        /* The syslog flag alone leaves traces on standard output. */
        UseFlags(LOGGING_FLAG__SYSLOG, 0);
        DebugMessageFile = nullptr;
        DebugMessageFunc(DEBUG_DATALINK, "not traced\n");
        DebugMessageFunc(DEBUG_DECODE, "%s\n", "50% traced");
        DebugWideMessageFunc(DEBUG_DECODE, L"wide %d\n", 7);
        DebugWideMessageFunc(DEBUG_DATALINK, L"not traced\n");
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "50% traced\nwide 7\n");
}

/* ---- syslog routing ---------------------------------------------------- */

TEST(SyslogTest, MessagesAreCutAndPercentSignsSurvive)
{
    // Were this text reused as a format, "%s" and "%n" would access arguments that were never
    // passed.
    const std::string text = LongText("100%s %d%n ", 2000);
    SyslogResult r = RunWithSyslog([&] {
        UseFlags(LOGGING_FLAG__SYSLOG, 0);
        LogMessage("%s", text.c_str());
        ErrorMessage("%s", "error with %s inside\n");
        /* Daemon mode implies quiet, which must not silence syslog. */
        UseFlags(LOGGING_FLAG__QUIET, RUN_FLAG__DAEMON);
        LogMessage("daemon notice\n");
    });
    if (r.skipped)
        GTEST_SKIP() << "no private mount namespace here";
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    ASSERT_EQ(r.lines.size(), 3u);
    EXPECT_EQ(r.lines[0].priority, kNotice);
    EXPECT_EQ(r.lines[0].text, text.substr(0, 1023));
    EXPECT_EQ(r.lines[1].priority, kError);
    EXPECT_EQ(r.lines[1].text, "error with %s inside\n");
    EXPECT_EQ(r.lines[2].priority, kNotice);
    EXPECT_EQ(r.lines[2].text, "daemon notice\n");
}

TEST(SyslogTest, FatalErrorGoesToSyslogOnly)
{
    const std::string text = LongText("cannot read 100%d.map ", 2000);
    SyslogResult r = RunWithSyslog([&] {
        // FatalError leaves through the clean exit, so the zeroed static record will not do.
        UseRealRecord(LOGGING_FLAG__SYSLOG, 0, RUN_MODE__TEST);
        FatalError("%s", text.c_str());
    });
    if (r.skipped)
        GTEST_SKIP() << "no private mount namespace here";
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.find("Fatal Error, Quitting"), std::string::npos) << r.err;
    // Only the first line is checked, which leaves room for further messages from the clean exit.
    ASSERT_FALSE(r.lines.empty());
    EXPECT_EQ(r.lines[0].priority, kError);
    EXPECT_EQ(r.lines[0].text, "FATAL ERROR: " + text.substr(0, 1023));
}

TEST(SyslogTest, DaemonTracesGoToSyslogWithTheirLocation)
{
    const std::string text = LongText("trace ", 2000);
    SyslogResult r = RunWithSyslog([&] {
        // Must be set before the first trace, because the mask is read once per process.
        setenv("CORVANE_DEBUG", "0x800", 1);
        UseFlags(LOGGING_FLAG__QUIET, RUN_FLAG__DAEMON);
        DebugMessageFile = "spooler.cc";
        DebugMessageLine = 42;
        DebugMessageFunc(DEBUG_SPOOLER, "%s", text.c_str());
        DebugMessageFile = nullptr;
        DebugMessageFunc(DEBUG_SPOOLER, "100%% bare\n");
        DebugMessageFunc(DEBUG_DECODE, "not traced\n");
    });
    if (r.skipped)
        GTEST_SKIP() << "no private mount namespace here";
    EXPECT_EQ(r.status, 0);
    ASSERT_EQ(r.lines.size(), 2u);
    EXPECT_EQ(r.lines[0].priority, kDebug);
    /* prefix and text together keep 1022 characters */
    const std::string full = "spooler.cc:42: " + text;
    // The prefix is 15 characters long and counts towards the limit, so 1022 - 15 = 1007
    // characters of the text remain.
    EXPECT_EQ(r.lines[0].text.substr(0, 15), "spooler.cc:42: ");
    EXPECT_EQ(r.lines[0].text, full.substr(0, 1022));
    EXPECT_EQ(r.lines[1].text, "100% bare\n");
}
