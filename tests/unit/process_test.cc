/* Process control: pid file and lock, change of root, privilege drop, log
 * directory check, archiving (also across file systems) and host names.
 *
 * What changes the process for good (root, ids, mounts, fatal errors) runs
 * in forked children; root-only cases are skipped for other users. */
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "conf.h"
#include "fixtures/child_process.h"
#include "fixtures/harness.h"
#include "process.h"
#include "util.h"

using corvane_test::ChildResult;
using corvane_test::CountOf;
using corvane_test::FileExists;
using corvane_test::ReadFile;
using corvane_test::RunInChild;
using corvane_test::TempDir;
using corvane_test::WriteFile;

namespace {

// A child cannot skip the test for its parent, so it exits with this status when the system
// refuses the setup. It must differ from the other statuses used here: 0, 1, 3 and 4. The parent
// then skips the test or lets it fail.
const int kSkip = 77;

/* A real record, so that fatal errors can run the whole clean exit. */
void UseRecord(int run_flags = 0, int logging_flags = 0)
{
    // The record is not freed by the tests. UseRecord is called in children, where it lasts until
    // the process ends.
    corvane_conf = CorvaneConfNew();
    corvane_conf->run_flags = run_flags;
    corvane_conf->logging_flags = logging_flags;
    corvane_conf->run_mode = RUN_MODE__CONTINUOUS;
}

void SetPidPath(const std::string &dir)
{
    // pid_path is a fixed-size array in the record, so the copy is bounded by its size.
    TavikStrncpy(corvane_conf->pid_path, dir.c_str(), sizeof(corvane_conf->pid_path));
}

std::string Pid(pid_t pid)
{
    return std::to_string(pid);
}

/* ---- pid file ---------------------------------------------------------- */

TEST(PidFileTest, WritesThePidAndHoldsTheLockUntilClosed)
{
    TempDir dir;
    // The name is built from "corvane_", the interface "eth0", the suffix "x1" and ".pid".
    const std::string name = dir / "corvane_eth0x1.pid";
    ChildResult first = RunInChild([&] {
        UseRecord();
        SetPidPath(dir.path());
        TavikStrncpy(corvane_conf->pidfile_suffix, "x1", sizeof(corvane_conf->pidfile_suffix));
        CreatePidFile(const_cast<char *>("eth0"));
        printf("%s|%d\n", corvane_conf->pid_filename, (int)getpid());
        // Without this flush the forked children below would inherit the buffered text and could
        // print it a second time.
        fflush(stdout);

        /* While the lock is held a second process is refused... */
        ChildResult second = RunInChild([&] {
            // The record is inherited through the fork, so this call aims at the same pid file and
            // lock file as its parent.
            CreatePidFile(const_cast<char *>("eth0"));
            printf("not refused\n");
        });
        // Passing the inner child's stderr on lets the checks on first.err see the refusal
        // message.
        fprintf(stderr, "second status %d\n%s", second.status, second.err.c_str());
        // A refused process must also leave the pid file alone, so it still holds the pid of the
        // lock owner. Status 3 marks a failure here, 4 one after the release.
        if (second.status != 1 || ReadFile(name) != Pid(getpid()) + "\n")
            _exit(3);
        /* ...and once it is released the next one gets it. */
        ClosePidFile();
        ChildResult third = RunInChild([&] { CreatePidFile(const_cast<char *>("eth0")); });
        _exit(third.status == 0 ? 0 : 4);
    });
    EXPECT_EQ(first.status, 0) << first.err << first.out;
    size_t bar = first.out.find('|');
    ASSERT_NE(bar, std::string::npos) << first.out;
    EXPECT_EQ(first.out.substr(0, bar), name);
    EXPECT_NE(first.err.find("Checking PID path...\n"), std::string::npos) << first.err;
    EXPECT_NE(first.err.find("PID path stat checked out ok, PID path set to " + dir.path() + "\n"),
              std::string::npos);
    // The output is "name|pid" plus a newline. Taking size - bar - 2 characters after the bar
    // drops both the bar and the newline: for "p|42\n" the size is 5 and the bar is at 1, which
    // gives the 2 characters "42".
    EXPECT_NE(first.err.find("Writing PID \"" + first.out.substr(bar + 1, first.out.size() - bar - 2) +
                             "\" to file \"" + name + "\"\n"),
              std::string::npos)
        << first.err;
    /* The refused process names the file and its own pid, and exits 1. */
    EXPECT_NE(first.err.find("ERROR: Failed to Lock PID File \"" + name + "\" for PID \""), std::string::npos)
        << first.err;
    // Releasing the lock does not remove the lock file.
    EXPECT_TRUE(FileExists(name + ".lck"));
}

TEST(PidFileTest, WithoutLockingInstancesOverwriteEachOther)
{
    TempDir dir;
    const std::string name = dir / "corvane_NULL.pid";
    ChildResult r = RunInChild([&] {
        UseRecord(RUN_FLAG__NO_LOCK_PID_FILE);
        SetPidPath(dir.path());
        CreatePidFile(const_cast<char *>("NULL"));
        ChildResult second = RunInChild([&] {
            CreatePidFile(const_cast<char *>("NULL"));
            printf("%d", (int)getpid());
        });
        // The second process is expected to succeed, so the output is "0 " followed by its pid,
        // which must be the one left in the file.
        printf("%d %s", second.status, second.out.c_str());
    });
    EXPECT_EQ(r.status, 0) << r.err;
    // With locking switched off no lock file is created at all.
    EXPECT_FALSE(FileExists(name + ".lck"));
    std::string second_pid = r.out.substr(r.out.find(' ') + 1);
    EXPECT_EQ(r.out.substr(0, 2), "0 ");
    EXPECT_EQ(ReadFile(name), second_pid + "\n");
}

TEST(PidFileTest, InvalidPidPathFallsBackToVarRun)
{
    if (access("/var/run/", W_OK) != 0)
        GTEST_SKIP() << "/var/run is not writable";
    // The real /var/run is shared with the rest of the system, so the pid of the test process
    // makes the file name distinct.
    const std::string suffix = "t" + Pid(getpid());
    // The double slash is expected: the fallback path already ends in one and another is put
    // before the file name.
    const std::string name = "/var/run//corvane_NULL" + suffix + ".pid";
    ChildResult r = RunInChild([&] {
        UseRecord();
        SetPidPath("/nonexistent-corvane-dir");
        TavikStrncpy(corvane_conf->pidfile_suffix, suffix.c_str(), sizeof(corvane_conf->pidfile_suffix));
        CreatePidFile(const_cast<char *>("NULL"));
        printf("%s", corvane_conf->pid_filename);
    });
    // The content is read first and the files removed before any check, so a failed expectation
    // leaves nothing behind in /var/run.
    std::string content = ReadFile(name);
    unlink(name.c_str());
    unlink((name + ".lck").c_str());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, name);
    EXPECT_NE(r.err.find("WARNING: /nonexistent-corvane-dir is invalid, trying /var/run...\n"
                         "Previous Error, errno=2, (No such file or directory)\n"
                         "PID path stat checked out ok, PID path set to /var/run/\n"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(content.empty());
}

TEST(PidFileTest, UncreatablePidFileIsReportedAndProcessingGoesOn)
{
    TempDir dir;
    // A directory blocks the creation for root as well, whereas missing write permission would not
    // stop root.
    mkdir((dir / "corvane_NULL.pid").c_str(), 0700); /* a directory in its place */
    ChildResult r = RunInChild([&] {
        UseRecord(RUN_FLAG__NO_LOCK_PID_FILE);
        SetPidPath(dir.path());
        CreatePidFile(const_cast<char *>("NULL"));
        printf("[%s]", corvane_conf->pid_filename);
    });
    EXPECT_EQ(r.status, 0) << r.err;
    // An empty pid_filename tells later code that there is no pid file to deal with, although the
    // process itself carries on.
    EXPECT_EQ(r.out, "[]");
    EXPECT_NE(r.err.find("Failed to create pid file " + dir / "corvane_NULL.pid"), std::string::npos) << r.err;
}

/* ---- log directory ----------------------------------------------------- */

TEST(CheckLogDirTest, MissingOrUnusableDirectoriesAreFatal)
{
    TempDir dir;
    WriteFile(dir / "file", "x");
    struct Case {
        std::string log_dir;
        int status;
        std::string message;
    };
    // A missing path fails at the stat call, while an existing regular file passes it and fails
    // the directory and access check, hence the two different messages.
    const Case cases[] = {
        {dir.path(), 0, ""},
        {dir / "missing", 1, "ERROR: Stat check on log dir (" + dir / "missing" + ") failed: No such file or directory.\n"},
        {dir / "file", 1, "ERROR: Can not get write access to logging directory \"" + dir / "file" +
                              "\". (directory doesn't exist or permissions are set incorrectly or it is not a "
                              "directory at all)\n"},
    };
    for (const Case &c : cases) {
        ChildResult r = RunInChild([&] {
            UseRecord();
            // The record gets a heap copy of its own, as log_dir is a pointer in it and not an
            // array.
            corvane_conf->log_dir = TavikStrdup(c.log_dir.c_str());
            CheckLogDir();
        });
        EXPECT_EQ(r.status, c.status) << c.log_dir << r.err;
        // For the good directory the expected message is empty, which find matches at position 0,
        // so that case rests on its status.
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    // A record without a log directory passes the check instead of being an error.
    ChildResult none = RunInChild([] {
        UseRecord();
        CheckLogDir();
    });
    EXPECT_EQ(none.status, 0);
}

/* ---- change of root ---------------------------------------------------- */

struct ChrootCase {
    // Shown in failure output through SCOPED_TRACE to tell the cases apart.
    const char *name;
    std::string root, log_dir;
    int status;
    std::string result; /* the rebased log directory, or the fatal text */
};

TEST(ChrootTest, LogDirectoryIsRebasedIntoTheNewRoot)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    TempDir dir;
    const std::string jail = dir / "jail";
    // mkdir creates one level at a time, so parents are listed before the directories inside them.
    for (const std::string &d : {jail, jail + "/logs", jail + "/logs/deep", dir / "jail2", dir / "jail2/logs",
                                 dir / "var"})
        mkdir(d.c_str(), 0755);
    WriteFile(jail + "/marker", "inside");

    // "jail2/logs" starts with the same characters as "jail" but lies outside it, so the
    // comparison must end at a path separator. For the root "/" the leading slash is what gets
    // cut, so "/t/jail/logs" becomes "t/jail/logs", which still resolves because the working
    // directory is then "/".
    const ChrootCase cases[] = {
        {"inside", jail, jail + "/logs", 0, "/logs"},
        {"deeper and relative", jail, "jail/logs/deep", 0, "/logs/deep"},
        {"the root itself", jail, jail, 0, "/"},
        {"outside", jail, dir / "var", 1, "ERROR: Absdir is not a subset of the logdir"},
        {"sibling sharing the prefix", jail, dir / "jail2/logs", 1, "ERROR: Absdir is not a subset of the logdir"},
        {"root of the file system", "/", jail + "/logs", 0, (jail + "/logs").substr(1)},
        {"missing root", dir / "nope", jail + "/logs", 1, "ERROR: SetChroot: Can not chdir to \"" + dir / "nope" + "\": "},
    };
    for (const ChrootCase &c : cases) {
        SCOPED_TRACE(c.name);
        ChildResult r = RunInChild([&] {
            // The case with a relative log directory resolves against the temporary directory.
            if (chdir(dir.path().c_str()) != 0)
                _exit(3);
            UseRecord();
            // SetChroot takes the address of the pointer because it puts the rebased path there,
            // so the string has to come from the heap.
            char *log = TavikStrdup(c.log_dir.c_str());
            SetChroot(const_cast<char *>(c.root.c_str()), &log);
            char cwd[256];
            // Reading "/marker" proves that the root really moved, and getcwd that the process
            // does not keep a working directory outside it. The marker is left out for "/", where
            // no such file was made.
            printf("%s|%s|%s", log, getcwd(cwd, sizeof(cwd)), c.root == "/" ? "" : ReadFile("/marker").c_str());
            free(log);
        });
        EXPECT_EQ(r.status, c.status) << r.err;
        if (c.status == 0) {
            EXPECT_EQ(r.out, c.result + "|/|" + (c.root == "/" ? "" : "inside"));
            EXPECT_NE(r.err.find("Chroot directory = " + c.root + "\n"), std::string::npos) << r.err;
        } else {
            EXPECT_NE(r.err.find(c.result), std::string::npos) << r.err;
        }
    }
}

/* A HUP re-initialisation calls SetChroot again from inside the new root: it
 * must not try to change root again, and the old absolute log directory is
 * rebased the same way, also by the log directory check. */
TEST(ChrootTest, SecondChangeOfRootIsSkippedAndSaidOnce)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    TempDir dir;
    const std::string jail = dir / "jail";
    mkdir(jail.c_str(), 0755);
    mkdir((jail + "/logs").c_str(), 0755);
    ChildResult r = RunInChild([&] {
        UseRecord();
        char *log = TavikStrdup((jail + "/logs").c_str());
        // The one real change of root. It uses a separate variable, so log_dir in the record is
        // still null when the loop first frees it, which free permits.
        SetChroot(const_cast<char *>(jail.c_str()), &log);
        // Each round imitates a re-initialisation: the configured path from outside comes back, is
        // checked and is rebased again.
        for (int i = 0; i < 3; i++) {
            free(corvane_conf->log_dir);
            corvane_conf->log_dir = TavikStrdup((jail + "/logs").c_str());
            CheckLogDir();
            SetChroot(const_cast<char *>(jail.c_str()), &corvane_conf->log_dir);
            printf("%s,", corvane_conf->log_dir);
        }
        free(log);
    });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "/logs,/logs,/logs,");
    // Three calls are skipped, but the message may appear once.
    EXPECT_EQ(CountOf(r.err, "Root directory was already changed to \"" + jail + "\"; not changing it again\n"), 1u)
        << r.err;

    /* A log directory whose path inside the root starts with the root's own
     * path again is rebased once, not once by the check and once more by
     * SetChroot. */
    const std::string nested = jail + jail + "/logs";
    // Creates the parents slash by slash. The search starts behind the leading slash, levels that
    // already exist make mkdir fail without harm, and the last component has no slash after it, so
    // it is made separately.
    for (size_t pos = 0; (pos = nested.find('/', pos + 1)) != std::string::npos;)
        mkdir(nested.substr(0, pos).c_str(), 0755);
    mkdir(nested.c_str(), 0755);
    r = RunInChild([&] {
        UseRecord();
        corvane_conf->log_dir = TavikStrdup(nested.c_str());
        SetChroot(const_cast<char *>(jail.c_str()), &corvane_conf->log_dir);
        for (int i = 0; i < 2; i++) {
            free(corvane_conf->log_dir);
            corvane_conf->log_dir = TavikStrdup(nested.c_str());
            CheckLogDir();
            SetChroot(const_cast<char *>(jail.c_str()), &corvane_conf->log_dir);
            printf("%s,", corvane_conf->log_dir);
        }
    });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, jail + "/logs," + jail + "/logs,");
}

TEST(ChrootTest, NullArgumentsAreFatal)
{
    ChildResult r = RunInChild([] {
        UseRecord();
        char *log = nullptr;
        // No root is needed here, as the missing argument is expected to end the process before
        // any change of root is tried.
        SetChroot(const_cast<char *>("/"), &log);
    });
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("ERROR: Null log directory\n"), std::string::npos) << r.err;
    r = RunInChild([] {
        UseRecord();
        SetChroot(nullptr, nullptr);
    });
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("ERROR: Null parameter passed\n"), std::string::npos) << r.err;
}

TEST(ChrootTest, AbsolutePathLeavesTheWorkingDirectoryAlone)
{
    TempDir dir;
    mkdir((dir / "sub").c_str(), 0755);
    ChildResult r = RunInChild([&] {
        UseRecord();
        if (chdir(dir.path().c_str()) != 0)
            _exit(3);
        // The directory is resolved by changing into it, as the message for a missing one shows,
        // so the caller's working directory has to be put back afterwards.
        char *abs = GetAbsolutePath(const_cast<char *>("sub"));
        printf("%s|%s|%s", abs ? abs : "(null)", CurrentWorkingDir(),
               GetAbsolutePath(const_cast<char *>("missing")) == nullptr ? "null" : "set");
    });
    // The slash operator adds text to the directory path, so "sub|" brings along the separator of
    // the printed output.
    EXPECT_EQ(r.out, dir / "sub|" + dir.path() + "|null") << r.err;
    EXPECT_NE(r.err.find("Can't change to directory: missing\n"), std::string::npos);
}

/* ---- privilege drop ---------------------------------------------------- */

std::vector<gid_t> Groups()
{
    // A size of 0 asks for the number of groups alone. A failure gives -1, which ends in an empty
    // list.
    int n = getgroups(0, nullptr);
    std::vector<gid_t> g(n > 0 ? n : 0);
    if (n > 0)
        getgroups(n, g.data());
    // Sorting makes the text from Ids comparable whatever order the system returns, and puts group
    // 0 in front, which a check below relies on.
    std::sort(g.begin(), g.end());
    return g;
}

std::string Ids()
{
    // Real and effective ids are both listed, since a drop that changed just the effective ones
    // could be undone. An example is "65534/65534 65534/65534 [65534,]".
    std::string s = std::to_string(getuid()) + "/" + std::to_string(geteuid()) + " " + std::to_string(getgid()) +
                    "/" + std::to_string(getegid()) + " [";
    for (gid_t g : Groups())
        s += std::to_string(g) + ",";
    return s + "]";
}

TEST(SetUidGidTest, DropResetsSupplementaryGroupsAndIsNotRepeated)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    struct passwd *pw = getpwnam("nobody");
    if (pw == nullptr)
        GTEST_SKIP() << "no user nobody";
    const uid_t uid = pw->pw_uid;
    const gid_t gid = pw->pw_gid;

    ChildResult r = RunInChild([&] {
        UseRecord();
        // Extra groups, root's among them, give the drop something to remove. A process that
        // changed its uid and gid alone would keep their access rights.
        gid_t extra[] = {0, 4242};
        if (setgroups(2, extra) != 0)
            _exit(kSkip);
        SetUidGid((int)uid, (int)gid);
        printf("%s\n", Ids().c_str());
        /* Again, as after a HUP, and even asking for root: skipped. */
        SetUidGid((int)uid, (int)gid);
        // The earlier drop is remembered, so this returns without trying to regain root, and the
        // ids printed next must equal the first line.
        SetUidGid(0, 0);
        printf("%s\n", Ids().c_str());
    });
    ASSERT_NE(r.status, kSkip);
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string ids = std::to_string(uid) + "/" + std::to_string(uid) + " " + std::to_string(gid) + "/" +
                            std::to_string(gid) + " [";
    EXPECT_EQ(r.out.rfind(ids, 0), 0u) << r.out;
    // The groups are sorted, so a remaining group 0 would stand directly after the bracket.
    EXPECT_EQ(r.out.find("[0,"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("4242"), std::string::npos) << r.out;
    EXPECT_EQ(CountOf(r.out, ids), 2u) << r.out;
    // Two calls were skipped, but the notice is given once.
    EXPECT_EQ(CountOf(r.err, "User and group were already changed; not changing them again\n"), 1u) << r.err;
}

struct DropCase {
    const char *name;
    int uid, gid;
    std::string ids; /* expected ids, "uid/euid gid/egid [groups]" */
};

TEST(SetUidGidTest, UnknownUserAndGroupOnlyDrops)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    int unknown = 4242424;
    // Moves on until an id without a passwd entry is found, so the case does not depend on the
    // users of the machine.
    while (getpwuid(unknown) != nullptr)
        unknown++;
    // With no passwd entry there is no default group to take, so without a given group the gid
    // stays 0 and the supplementary list shrinks to it. With both ids at -1 nothing is touched,
    // not even the starting group.
    const DropCase cases[] = {
        {"unknown user", unknown, 4343, std::to_string(unknown) + "/" + std::to_string(unknown) + " 4343/4343 [4343,]"},
        {"unknown user, no group", unknown, -1,
         std::to_string(unknown) + "/" + std::to_string(unknown) + " 0/0 [0,]"},
        {"group only", -1, 4444, "0/0 4444/4444 [4444,]"},
        {"nothing", -1, -1, "0/0 0/0 [4545,]"},
    };
    for (const DropCase &c : cases) {
        SCOPED_TRACE(c.name);
        ChildResult r = RunInChild([&] {
            UseRecord();
            // A starting group that no case asks for shows whether the supplementary list was
            // replaced.
            gid_t start[] = {4545};
            if (setgroups(1, start) != 0)
                _exit(kSkip);
            SetUidGid(c.uid, c.gid);
            printf("%s", Ids().c_str());
        });
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.ids);
    }
}

TEST(SetUidGidTest, AnotherUserAsNonRootIsFatal)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to become someone else first";
    ChildResult r = RunInChild([] {
        UseRecord();
        gid_t g = 65534;
        // The order matters: groups and gid go first, because after setuid the process no longer
        // has the right to change them.
        if (setgroups(1, &g) != 0 || setgid(65534) != 0 || setuid(65534) != 0)
            _exit(kSkip);
        // An unprivileged process cannot take another uid. This must be fatal, as going on would
        // mean running under an identity nobody asked for.
        SetUidGid(1, -1);
    });
    ASSERT_NE(r.status, kSkip);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("ERROR: Can not set uid: 1\n"), std::string::npos) << r.err;
}

/* ---- archiving --------------------------------------------------------- */

TEST(ArchiveTest, MovesUnderItsOwnNameWithoutAShell)
{
    TempDir dir;
    mkdir((dir / "spool").c_str(), 0755);
    mkdir((dir / "archive").c_str(), 0755);
    // Blanks, quotes, a semicolon and two forms of command substitution are legal in file names.
    // They must survive the move as plain characters.
    const std::string odd = "unified2.log.1 ;$(touch pwned) `touch pwned2` 'q\" & x";
    WriteFile(dir / "spool/" + odd, "record bytes");
    ChildResult r = RunInChild([&] {
        UseRecord();
        // If a shell interpreted the name, its touch commands would create their files in the
        // working directory, which is where the last two checks look.
        if (chdir(dir.path().c_str()) != 0)
            _exit(3);
        std::string src = dir / "spool/" + odd;
        // The destination is a directory. The file name is taken from the source path.
        printf("%d", ArchiveFile(src.data(), const_cast<char *>((dir / "archive").c_str())));
    });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "0");
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(FileExists(dir / "spool/" + odd));
    EXPECT_EQ(ReadFile(dir / "archive/" + odd), "record bytes");
    EXPECT_FALSE(FileExists(dir / "pwned"));
    EXPECT_FALSE(FileExists(dir / "pwned2"));
}

TEST(ArchiveTest, FailuresAreLoggedAndTheSourceStays)
{
    TempDir dir;
    mkdir((dir / "archive").c_str(), 0755);
    WriteFile(dir / "f.1", "new");
    WriteFile(dir / "archive/f.1", "old");
    ChildResult r = RunInChild([&] {
        UseRecord();
        std::string src = dir / "f.1";
        // An existing file of that name in the archive is not overwritten: the move is reported as
        // failed and both files keep their content.
        int a = ArchiveFile(src.data(), const_cast<char *>((dir / "archive").c_str()));
        int b = ArchiveFile(src.data(), const_cast<char *>((dir / "missing").c_str()));
        int c = ArchiveFile(nullptr, const_cast<char *>("x"));
        int d = ArchiveFile(src.data(), nullptr);
        printf("%d %d %d %d", a, b, c, d);
    });
    // The return value speaks for the arguments and not for the move. Null gives -1, while the two
    // failed moves give 0 and show up in the log.
    EXPECT_EQ(r.out, "0 0 -1 -1");
    EXPECT_NE(
        r.err.find("Failed to archive file \"" + dir / "f.1" + "\" to \"" + dir / "archive/f.1" + "\": File exists\n"),
        std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("to \"" + dir / "missing/f.1" + "\": No such file or directory"), std::string::npos);
    EXPECT_EQ(ReadFile(dir / "f.1"), "new");
    EXPECT_EQ(ReadFile(dir / "archive/f.1"), "old");
}

/* Runs body in a child with a private mount namespace in which a fresh
 * tmpfs of the given size is mounted on dir, so it is another file system. */
ChildResult WithTmpfsAt(const std::string &dir, const std::string &options, const std::function<void()> &body)
{
    return RunInChild([&] {
        // The order matters: the namespace is separated first, then its mounts are made private so
        // that nothing spreads back to the system, and then the tmpfs is mounted. It disappears
        // with the child. A rename onto it fails because it is another file system, which forces
        // the copy.
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("corvane-test", dir.c_str(), "tmpfs", 0, options.c_str()) != 0)
            _exit(kSkip);
        body();
    });
}

TEST(ArchiveTest, MovesAcrossFileSystemsKeepingModeAndTimes)
{
    TempDir dir;
    mkdir((dir / "archive").c_str(), 0755);
    // Larger than a usual copy buffer, so that more than one read and write is likely. As 7 is
    // odd, the bytes run through all 256 values, zero included.
    std::string content(300000, '\0');
    for (size_t i = 0; i < content.size(); i++)
        content[i] = (char)(i * 7);
    WriteFile(dir / "unified2.log.7", content);
    chmod((dir / "unified2.log.7").c_str(), 0640);
    // The first entry is the access time, the second the modification time, which is the one
    // checked below.
    struct timespec times[2] = {{1000000000, 0}, {1200000000, 500}};
    utimensat(AT_FDCWD, (dir / "unified2.log.7").c_str(), times, 0);

    ChildResult r = WithTmpfsAt(dir / "archive", "size=4m", [&] {
        UseRecord();
        // This mask would cut a file created with 0640 down to 0600, so the expected 640 shows
        // that the mode is set explicitly after creation.
        umask(077);
        std::string src = dir / "unified2.log.7";
        ArchiveFile(src.data(), const_cast<char *>((dir / "archive").c_str()));
        struct stat st;
        std::string dest = dir / "archive/unified2.log.7";
        if (stat(dest.c_str(), &st) != 0)
            _exit(4);
        // The result has to be read in here, since the tmpfs is not visible to the parent. The
        // source lies outside it, so the parent can check its removal.
        printf("%o %ld %d|", (unsigned)(st.st_mode & 07777), (long)st.st_mtim.tv_sec,
               ReadFile(dest) == content ? 1 : 0);
    });
    if (r.status == kSkip)
        GTEST_SKIP() << "no private mount namespace here";
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "640 1200000000 1|");
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(FileExists(dir / "unified2.log.7"));
}

TEST(ArchiveTest, FailedCopyRemovesThePartialDestination)
{
    TempDir dir;
    mkdir((dir / "archive").c_str(), 0755);
    WriteFile(dir / "unified2.log.8", std::string(1 << 20, 'x'));
    // 1 MiB does not fit into 64 KiB, so the copy breaks off halfway with "No space left on
    // device".
    ChildResult r = WithTmpfsAt(dir / "archive", "size=64k", [&] {
        UseRecord();
        std::string src = dir / "unified2.log.8";
        ArchiveFile(src.data(), const_cast<char *>((dir / "archive").c_str()));
        // A partial file must go, as it would pass for a complete archive copy and block a later
        // attempt under the same name.
        printf("%d", FileExists(dir / "archive/unified2.log.8") ? 1 : 0);
    });
    if (r.status == kSkip)
        GTEST_SKIP() << "no private mount namespace here";
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "0");
    EXPECT_NE(r.err.find("Failed to archive file \"" + dir / "unified2.log.8" + "\" to \"" +
                         dir / "archive/unified2.log.8" + "\": No space left on device\n"),
              std::string::npos)
        << r.err;
    // The source may be removed after a complete copy, so here it still has its full 1048576
    // bytes.
    EXPECT_EQ(ReadFile(dir / "unified2.log.8").size(), 1u << 20);
}

/* ---- daemon start ------------------------------------------------------ */

struct DaemonCase {
    const char *name;
    bool block_ready; /* the parent never sees the ready signal */
    bool kill_child;
    // What the process that called GoDaemon first exits with: 0 after the ready signal, 255 if the
    // child exited before it and 254 if a signal killed the child.
    int launcher_status;
};

/* The waiting parent's status tells how the child ended; a second start in
 * the detached child (as after a HUP) forks no more. Runs with a private
 * /tmp, since the daemon's standard streams go to a fixed file there. */
TEST(GoDaemonTest, ParentStatusFollowsTheChildAndNoSecondFork)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for a private /tmp";
    const DaemonCase cases[] = {
        {"ready", false, false, 0},
        {"child exits first", true, false, 255},
        {"child killed first", true, true, 254},
    };
    for (const DaemonCase &c : cases) {
        SCOPED_TRACE(c.name);
        ChildResult r = RunInChild([&] {
            if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount("corvane-test", "/tmp", "tmpfs", 0, nullptr) != 0)
                _exit(kSkip);
            UseRecord(RUN_FLAG__DAEMON);
            if (c.block_ready) {
                sigset_t set;
                sigemptyset(&set);
                sigaddset(&set, CORVANE_READY_SIGNAL);
                // The blocked mask is inherited by the launcher, so its wait can end just through
                // the death of the child. That makes both failure cases repeatable.
                sigprocmask(SIG_BLOCK, &set, nullptr);
            }
            // The status collected here belongs to the waiting parent inside GoDaemon, while the
            // code after the call goes on in the detached child.
            ChildResult launcher = RunInChild([&] {
                GoDaemon();
                /* only the detached child gets here */
                if (c.kill_child)
                    raise(SIGKILL);
                // The second call must keep this pid. The child writes "1 1" if it leads its own
                // session and its pid did not change.
                pid_t before = getpid();
                GoDaemon();
                WriteFile("/tmp/daemon", std::to_string(getsid(0) == before) + " " +
                                             std::to_string(getpid() == before));
                _exit(0);
            });
            // The launcher may end before the detached child has written its file, and nobody here
            // can wait for that child, so the file is polled for up to five seconds.
            bool written = !c.kill_child && corvane_test::WaitUntil([] { return FileExists("/tmp/daemon"); },
                                                                    std::chrono::milliseconds(5000));
            printf("%d %s", launcher.status, written ? ReadFile("/tmp/daemon").c_str() : "-");
        });
        if (r.status == kSkip)
            GTEST_SKIP() << "no private mount namespace here";
        EXPECT_EQ(r.status, 0) << r.err;
        // For the failures just the status is compared, because the rest depends on whether the
        // child lived long enough to write: "255 " or "254 " are the first 4 characters.
        if (c.launcher_status == 0)
            EXPECT_EQ(r.out, "0 1 1");
        else
            EXPECT_EQ(r.out.substr(0, 4), std::to_string(c.launcher_status) + " ");
    }
}

/* ---- names ------------------------------------------------------------- */

TEST(UniqueNameTest, HostAndInterfaceWithATrailingNewline)
{
    ChildResult r = RunInChild([] {
        // The verbose flag is what brings the "Node unique name" message checked below.
        UseRecord(0, LOGGING_FLAG__VERBOSE);
        corvane_conf->hostname = TavikStrdup("sensor1");
        printf("[%s]", GetUniqueName(const_cast<char *>("eth0")));
        printf("[%s]", GetUniqueName(nullptr));
        free(corvane_conf->hostname);
        // A host name of 300 characters is cut to 254, which leaves no room for the colon, the
        // interface or the newline.
        corvane_conf->hostname = TavikStrdup(std::string(300, 'h').c_str());
        printf("[%s]", GetUniqueName(const_cast<char *>("eth0")));
    });
    EXPECT_EQ(r.out, "[sensor1:eth0\n][sensor1\n][" + std::string(254, 'h') + "]");
    // The name carries its own newline and the message adds another, hence two.
    EXPECT_NE(r.err.find("Node unique name is: sensor1:eth0\n\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Interface is NULL. Name may not be unique for the host\n"), std::string::npos);
}

TEST(UniqueNameTest, HostNameComesFromTheSystemWithoutAConfiguredOne)
{
    char host[256] = "";
    ASSERT_EQ(gethostname(host, sizeof(host)), 0);
    // The child shares the host name of its parent, so the value read above is the one to expect
    // when the record has none.
    ChildResult r = RunInChild([] {
        UseRecord();
        printf("%s", GetHostname());
    });
    EXPECT_EQ(r.out, host);
}

TEST(ProtoNamesTest, CleanupFreesTheTableAndIsSafeTwice)
{
    ChildResult r = RunInChild([] {
        InitProtoNames();
        // The table is indexed by IP protocol number, and 6 is TCP.
        printf("%s ", protocol_names[6]);
        CleanupProtoNames();
        // Resetting the pointer to null is what lets the second cleanup find nothing left to free.
        printf("%s", protocol_names == nullptr ? "freed" : "kept");
        CleanupProtoNames();
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "TCP freed");
}

} // namespace
