/* Process control of the real binary: the pid file and its lock, the
 * daemon start with its syslog messages, the change of root and the
 * privilege drop, also across a HUP re-initialisation.
 *
 * The daemon cases run as root in a private mount namespace of the test
 * process: /tmp is a fresh tmpfs (so the fixed daemon debug file is the
 * test's own) and /dev holds a syslog socket that the test reads. The test
 * process is a child reaper, so the detached daemon stays its child. */
#include <gtest/gtest.h>

#include <filesystem>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/harness.h"
#include "fixtures/syslog_receiver.h"

using namespace corvane_test;
using namespace std::chrono_literals;

namespace {

RunOptions In(const std::string &cwd)
{
    return InDir(cwd);
}

std::string Trimmed(std::string s)
{
    while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
        s.pop_back();
    return s;
}

pid_t PidIn(const std::string &path)
{
    std::string text = Trimmed(ReadFile(path));
    return text.empty() ? -1 : (pid_t)std::stol(text);
}

std::string Link(const std::string &path)
{
    char buf[4096];
    ssize_t n = readlink(path.c_str(), buf, sizeof(buf));
    return n < 0 ? "" : std::string(buf, (size_t)n);
}

/* The value of a "Name:\t..." line of /proc/<pid>/status, blanks squeezed. */
std::string ProcStatus(pid_t pid, const std::string &name)
{
    std::string text = ReadFile("/proc/" + std::to_string(pid) + "/status");
    size_t at = text.find("\n" + name + ":");
    if (at == std::string::npos)
        return "";
    size_t start = at + name.size() + 2;
    std::string v = text.substr(start, text.find('\n', start) - start);
    std::string out;
    for (char c : v)
        if (c == '\t' || c == ' ') {
            if (!out.empty() && out.back() != ' ')
                out += ' ';
        } else {
            out += c;
        }
    return Trimmed(out);
}

pid_t SessionOf(pid_t pid)
{
    std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    /* after "(comm)": state ppid pgrp session */
    std::string rest = stat.substr(stat.rfind(')') + 2);
    char state;
    int ppid, pgrp, session;
    if (sscanf(rest.c_str(), "%c %d %d %d", &state, &ppid, &pgrp, &session) != 4)
        return -1;
    return session;
}

/* Waits for a child of ours (the reaper makes the daemon one) to end. */
bool WaitForExit(pid_t pid, int *status, std::chrono::milliseconds timeout)
{
    return WaitUntil(
        [&] {
            int st = 0;
            if (waitpid(pid, &st, WNOHANG) != pid)
                return false;
            *status = WIFEXITED(st) ? WEXITSTATUS(st) : 1000 + WTERMSIG(st);
            return true;
        },
        timeout);
}

/* Gives the test process a private /tmp and a private /dev with the usual
 * device nodes bound from the real one; false where that is not allowed. */
bool EnterPrivateNamespace(std::string *why)
{
    if (!EnterPrivateDev(why))
        return false;
    /* The tree under test may itself live below /tmp (a CI clone): keep a
     * handle on the real /tmp and bind those directories back in. */
    int real_tmp = open("/tmp", O_PATH | O_DIRECTORY);
    if (mount("corvane-test", "/tmp", "tmpfs", 0, "mode=1777") != 0) {
        *why = std::string("cannot mount: ") + strerror(errno);
        close(real_tmp);
        return false;
    }
    const std::string bin = CORVANE_BIN;
    for (const std::string &dir : {std::string(CORVANE_SOURCE_DIR), bin.substr(0, bin.rfind('/')),
                                   std::string(CORVANE_SHARED_DIR)}) {
        if (dir.rfind("/tmp/", 0) != 0)
            continue;
        std::filesystem::create_directories(dir);
        std::string from = "/proc/self/fd/" + std::to_string(real_tmp) + dir.substr(4);
        mount(from.c_str(), dir.c_str(), nullptr, MS_BIND | MS_REC, nullptr);
    }
    close(real_tmp);
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
        *why = "cannot become a child reaper";
        return false;
    }
    return true;
}

/* A user (with its own group) that exists only while the object lives. */
class TestUser {
public:
    TestUser()
    {
        name_ = "corvt" + std::to_string(getpid());
        std::string cmd = "useradd -M -U -s /usr/sbin/nologin " + name_ + " >/dev/null 2>&1";
        if (system(cmd.c_str()) != 0)
            return;
        struct passwd *pw = getpwnam(name_.c_str());
        if (pw == nullptr)
            return;
        uid_ = pw->pw_uid;
        gid_ = pw->pw_gid;
        ok_ = true;
    }
    ~TestUser()
    {
        std::string cmd = "userdel " + name_ + " >/dev/null 2>&1; groupdel " + name_ + " >/dev/null 2>&1";
        if (system(cmd.c_str()) != 0) {
            /* the group went with the user */
        }
    }
    bool ok() const { return ok_; }
    const std::string &name() const { return name_; }
    uid_t uid() const { return uid_; }
    gid_t gid() const { return gid_; }

private:
    std::string name_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    bool ok_ = false;
};

/* A spool layout for continuous mode: an empty spool keeps corvane
 * waiting for its first file until it is signalled. */
struct Layout {
    explicit Layout(const std::string &root) : root(root)
    {
        for (const char *d : {"spool", "logs", "run"})
            mkdir((root + "/" + d).c_str(), 0755);
        WriteFile(root + "/c.conf", "input unified2\n");
    }
    /* Relative names, so that they mean the same inside a new root. */
    std::vector<std::string> Args() const { return {"-c", "c.conf", "-d", "spool", "-f", "unified2.log", "-l", "logs"}; }
    std::string root;
};

std::vector<std::string> Plus(std::vector<std::string> a, const std::vector<std::string> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

/* ---- pid file and lock (no daemon, any user) ---------------------------- */

TEST(PidFileE2E, SecondInstanceIsRefusedByTheLock)
{
    TempDir dir;
    Layout l(dir.path());
    const std::vector<std::string> args = Plus(l.Args(), {"--pid-path", dir / "run", "-r", "x1"});
    const std::string pidfile = dir / "run/corvane_NULLx1.pid";

    CorvaneProcess first(args, In(dir.path()));
    ASSERT_TRUE(WaitUntil([&] { return PidIn(pidfile) == first.pid(); }, 10s)) << first.Err();
    EXPECT_NE(first.Err().find("Writing PID \"" + std::to_string(first.pid()) + "\" to file \"" + pidfile + "\"\n"),
              std::string::npos)
        << first.Err();

    CorvaneProcess second(args, In(dir.path()));
    ASSERT_TRUE(second.Wait(10s));
    EXPECT_EQ(second.status(), 1);
    EXPECT_NE(second.Err().find("ERROR: Failed to Lock PID File \"" + pidfile + "\" for PID \"" +
                                std::to_string(second.pid()) + "\"\n"),
              std::string::npos)
        << second.Err();
    EXPECT_EQ(PidIn(pidfile), first.pid());

    /* The clean exit removes the pid file; the lock file stays. */
    first.Signal(SIGTERM);
    ASSERT_TRUE(first.Wait(10s));
    EXPECT_EQ(first.status(), SIGTERM);
    EXPECT_FALSE(FileExists(pidfile));
    EXPECT_TRUE(FileExists(pidfile + ".lck"));
}

/* A stop during start-up ends the process at once with status 0, and takes
 * the pid file it wrote along.  A sguil output whose agent port refuses
 * keeps the first initialisation waiting in its post-configuration
 * connect, after the pid file was written. */
TEST(PidFileE2E, AStopDuringStartUpRemovesThePidFile)
{
    RefusingPort agent;
    TempDir dir;
    Layout l(dir.path());
    WriteFile(dir / "c.conf",
              "input unified2\noutput sguil: sensor_name=s1, agent_port=" + std::to_string(agent.port()) + "\n");
    const std::string pidfile = dir / "run/corvane_NULL.pid";
    CorvaneProcess p(Plus(l.Args(), {"--create-pidfile", "--pid-path", dir / "run"}), In(dir.path()));
    ASSERT_TRUE(p.WaitForErr("Waiting 15 secs to try again.")) << p.Err();
    EXPECT_EQ(PidIn(pidfile), p.pid());
    p.Signal(SIGTERM);
    ASSERT_TRUE(p.Wait(10s)) << p.Err();
    EXPECT_EQ(p.status(), 0);
    EXPECT_FALSE(FileExists(pidfile));
}

TEST(PidFileE2E, CreatePidfileWithInterfaceAndWithoutLock)
{
    TempDir dir;
    Layout l(dir.path());
    const std::string pidfile = dir / "run/corvane_eth9.pid";
    const std::vector<std::string> args =
        Plus(l.Args(), {"--create-pidfile", "--pid-path", dir / "run", "-i", "eth9", "--nolock-pidfile"});
    CorvaneProcess first(args, In(dir.path()));
    ASSERT_TRUE(WaitUntil([&] { return PidIn(pidfile) == first.pid(); }, 10s)) << first.Err();
    /* Without the lock a second instance simply takes the file over. */
    CorvaneProcess second(args, In(dir.path()));
    ASSERT_TRUE(WaitUntil([&] { return PidIn(pidfile) == second.pid(); }, 10s)) << second.Err();
    EXPECT_TRUE(second.Running());
    EXPECT_FALSE(FileExists(pidfile + ".lck"));
}

/* ---- daemon start ------------------------------------------------------- */

class DaemonE2E : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string why;
        if (!EnterPrivateNamespace(&why))
            GTEST_SKIP() << why;
        ASSERT_TRUE(syslog_.Start());
    }
    /* Starts a daemon and returns the pid its pid file names. */
    pid_t StartDaemon(const Layout &l, const std::vector<std::string> &extra, int *launcher_status,
                      pid_t *launcher_pid)
    {
        CorvaneProcess launcher(Plus(Plus(l.Args(), {"-D", "--pid-path", "run"}), extra), In(l.root));
        *launcher_pid = launcher.pid();
        if (!launcher.Wait(20s))
            return -1;
        *launcher_status = launcher.status();
        launcher_err_ = launcher.Err();
        const std::string pidfile = l.root + "/run/corvane_NULL.pid";
        WaitUntil([&] { return PidIn(pidfile) > 0; }, 10s);
        return PidIn(pidfile);
    }
    void Stop(pid_t daemon, int expect_status = SIGTERM)
    {
        kill(daemon, SIGTERM);
        int status = -1;
        ASSERT_TRUE(WaitForExit(daemon, &status, 15s)) << syslog_.Dump();
        EXPECT_EQ(status, expect_status) << syslog_.Dump();
    }

    SyslogReceiver syslog_;
    std::string launcher_err_;
};

TEST_F(DaemonE2E, DetachesSignalsReadyAndLogsToSyslog)
{
    TempDir dir;
    Layout l(dir.path());
    int launcher_status = -1;
    pid_t launcher = -1;
    pid_t d = StartDaemon(l, {}, &launcher_status, &launcher);
    ASSERT_GT(d, 0) << syslog_.Dump();
    EXPECT_EQ(launcher_status, 0);
    EXPECT_NE(d, launcher);

    /* The launcher waited for the ready signal of its child, all in syslog. */
    EXPECT_TRUE(syslog_.WaitFor(d, "Daemon initialized, signaled parent pid: " + std::to_string(launcher) + "\n"))
        << syslog_.Dump();
    EXPECT_EQ(syslog_.Count(d, "Signaling parent " + std::to_string(launcher) + " from child " + std::to_string(d) +
                                   "\n"),
              1u);
    EXPECT_EQ(syslog_.Count(launcher, "Received Signal from Child\n"), 1u) << syslog_.Dump();
    EXPECT_EQ(syslog_.Count(launcher, "Daemon parent exiting\n"), 1u);
    EXPECT_TRUE(syslog_.WaitFor(d, "Corvane initialization completed successfully (pid=" + std::to_string(d) + ")\n"))
        << syslog_.Dump();
    EXPECT_EQ(launcher_err_.find("Initializing"), std::string::npos) << launcher_err_;
    for (const SyslogLine &line : syslog_.Lines()) {
        if (line.text == "Initializing daemon mode\n") {
            EXPECT_EQ(line.priority, 24 + 5); /* daemon facility, notice */
        }
    }

    /* A session leader whose standard streams are the private debug file. */
    EXPECT_EQ(SessionOf(d), d);
    for (int fd = 0; fd <= 2; fd++)
        EXPECT_EQ(Link("/proc/" + std::to_string(d) + "/fd/" + std::to_string(fd)), "/tmp/corvane.debug") << fd;
    struct stat st;
    ASSERT_EQ(lstat("/tmp/corvane.debug", &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    /* USR1: the report arrives as one syslog message per line. */
    kill(d, SIGUSR1);
    EXPECT_TRUE(syslog_.WaitFor(d, "    Total: 0         \n")) << syslog_.Dump();
    EXPECT_EQ(syslog_.Count(d, "Record Totals:\n"), 1u);
    EXPECT_EQ(syslog_.Count(d, "   Records:           0\n"), 1u);
    EXPECT_EQ(syslog_.Count(d, std::string(79, '=') + "\n"), 3u);

    /* HUP: re-initialised in place, without another fork or ready signal. */
    kill(d, SIGHUP);
    EXPECT_TRUE(syslog_.WaitFor(d, "Corvane initialization completed successfully (pid=" + std::to_string(d) + ")\n",
                                2))
        << syslog_.Dump();
    EXPECT_EQ(syslog_.Count(d, "*** Caught Hup-Signal\n"), 1u);
    EXPECT_EQ(syslog_.Count(d, "Signaling parent " + std::to_string(launcher) + " from child " + std::to_string(d) +
                                   "\n"),
              1u);
    EXPECT_TRUE(WaitUntil([&] { return PidIn(dir / "run/corvane_NULL.pid") == d; }, 5s));
    EXPECT_EQ(SessionOf(d), d);

    Stop(d);
    EXPECT_EQ(syslog_.Count(d, "*** Caught Term-Signal\n"), 1u) << syslog_.Dump();
    EXPECT_FALSE(FileExists(dir / "run/corvane_NULL.pid"));
}

/* The debug file is never followed through a link nor taken from another
 * user; the streams then go to /dev/null instead of staying closed. */
TEST_F(DaemonE2E, UnsafeDebugFileIsReplacedByDevNull)
{
    struct Case {
        const char *name;
        std::function<void()> plant;
    };
    const Case cases[] = {
        {"symbolic link", [] { symlink("/tmp/victim", "/tmp/corvane.debug"); }},
        {"another user's file",
         [] {
             WriteFile("/tmp/corvane.debug", "");
             chown("/tmp/corvane.debug", 4242, 4242);
         }},
        {"second name of another file", [] { link("/tmp/victim", "/tmp/corvane.debug"); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        unlink("/tmp/corvane.debug");
        WriteFile("/tmp/victim", "keep");
        c.plant();

        TempDir dir;
        Layout l(dir.path());
        int launcher_status = -1;
        pid_t launcher = -1;
        pid_t d = StartDaemon(l, {}, &launcher_status, &launcher);
        ASSERT_GT(d, 0) << syslog_.Dump();
        EXPECT_EQ(launcher_status, 0);
        ASSERT_TRUE(syslog_.WaitFor(d, "Corvane initialization completed successfully (pid=" + std::to_string(d) +
                                           ")\n"));
        for (int fd = 0; fd <= 2; fd++)
            EXPECT_EQ(Link("/proc/" + std::to_string(d) + "/fd/" + std::to_string(fd)), "/dev/null") << fd;
        Stop(d);
        EXPECT_EQ(ReadFile("/tmp/victim"), "keep");
    }
    unlink("/tmp/corvane.debug");
}

/* ---- change of root and privilege drop ---------------------------------- */

std::string MakeJail(const TempDir &dir)
{
    const std::string jail = dir / "jail";
    mkdir(jail.c_str(), 0755);
    return jail;
}

TEST_F(DaemonE2E, ChrootAndDroppedPrivilegesSurviveAHup)
{
    TestUser user;
    if (!user.ok())
        GTEST_SKIP() << "cannot create a user";
    TempDir dir;
    const std::string jail = MakeJail(dir);
    Layout l(jail);
    chown((jail + "/logs").c_str(), user.uid(), user.gid());

    /* Numeric ids: the new root has no user database to look names up in
     * when the command line is read again after the HUP. */
    const std::string uid = std::to_string(user.uid()), gid = std::to_string(user.gid());
    CorvaneProcess p(Plus(l.Args(), {"-t", jail, "-g", gid, "-u", uid}), In(jail));
    ASSERT_TRUE(p.WaitForErr("--== Initialization Complete ==--")) << p.Err();
    EXPECT_NE(p.Err().find("Chroot directory = " + jail + "\n"), std::string::npos) << p.Err();

    const pid_t pid = p.pid();
    EXPECT_EQ(Link("/proc/" + std::to_string(pid) + "/root"), jail);
    EXPECT_EQ(ProcStatus(pid, "Uid"), uid + " " + uid + " " + uid + " " + uid);
    EXPECT_EQ(ProcStatus(pid, "Gid"), gid + " " + gid + " " + gid + " " + gid);
    EXPECT_EQ(ProcStatus(pid, "Groups"), gid); /* root's groups are gone */

    p.Signal(SIGHUP);
    ASSERT_TRUE(WaitUntil([&] { return CountOf(p.Err(), "--== Initialization Complete ==--") == 2; }, 15s))
        << p.Err();
    EXPECT_TRUE(p.Running()) << p.Err();
    EXPECT_EQ(CountOf(p.Err(), "Root directory was already changed to \"" + jail + "\"; not changing it again\n"), 1u)
        << p.Err();
    EXPECT_EQ(CountOf(p.Err(), "User and group were already changed; not changing them again\n"), 1u);
    EXPECT_EQ(CountOf(p.Err(), "Log directory = logs\n"), 2u);

    /* A second HUP says nothing new about it. */
    p.Signal(SIGHUP);
    ASSERT_TRUE(WaitUntil([&] { return CountOf(p.Err(), "--== Initialization Complete ==--") == 3; }, 15s))
        << p.Err();
    EXPECT_EQ(CountOf(p.Err(), "not changing it again\n"), 1u);

    p.Signal(SIGTERM);
    ASSERT_TRUE(p.Wait(10s));
    EXPECT_EQ(p.status(), SIGTERM) << p.Err();
}

TEST_F(DaemonE2E, UserByNameAndLogDirectoryOutsideTheRoot)
{
    TestUser user;
    if (!user.ok())
        GTEST_SKIP() << "cannot create a user";
    TempDir dir;
    const std::string jail = MakeJail(dir);
    Layout l(jail);
    mkdir((dir / "elsewhere").c_str(), 0755);

    /* Test mode runs the change of root and of user, then ends. */
    RunResult ok = RunCorvane({"-T", "-c", "c.conf", "-l", "logs", "-t", jail, "-u", user.name()}, In(jail));
    EXPECT_EQ(ok.status, 0) << ok.err;
    EXPECT_NE(ok.err.find("Chroot directory = " + jail + "\n"), std::string::npos) << ok.err;
    EXPECT_NE(ok.err.find("Corvane successfully loaded configuration file!\n"), std::string::npos);

    RunResult bad = RunCorvane({"-T", "-c", "c.conf", "-l", dir / "elsewhere", "-t", jail}, In(jail));
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.err.find("ERROR: Absdir is not a subset of the logdir"), std::string::npos) << bad.err;

    /* A sibling that only shares the name's beginning is outside too. */
    mkdir((jail + "2").c_str(), 0755);
    RunResult sibling = RunCorvane({"-T", "-c", "c.conf", "-l", jail + "2", "-t", jail}, In(jail));
    EXPECT_EQ(sibling.status, 1);
    EXPECT_NE(sibling.err.find("ERROR: Absdir is not a subset of the logdir"), std::string::npos) << sibling.err;
}

} // namespace
