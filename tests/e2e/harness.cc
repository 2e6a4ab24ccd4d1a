/*
 * Runs the program under test as a child process and gives tests its exit state and output. Spawn
 * redirects both output streams to files in a temporary directory, and the process object polls
 * the child without blocking and rereads those files on demand. RunCorvane wraps this for runs
 * that end by themselves; tests that need to signal a running child use CorvaneProcess directly.
 * All waiting goes through WaitUntil, so each wait has a time limit.
 */
#include "e2e/harness.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace corvane_test {

TempDir::TempDir()
{
    // mkdtemp replaces the X characters in place, so it needs a writable string, which afterwards
    // holds the real path.
    std::string tmpl = (std::filesystem::temp_directory_path() / "corvane-test-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir()
{
    std::error_code ec;
    // The error_code overload does not report file system errors by throwing, which a destructor
    // must not do.
    std::filesystem::remove_all(path_, ec);
}

void WriteFile(const std::string &path, const std::string &content)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << content;
}

std::string ReadFile(const std::string &path)
{
    // A file that cannot be opened reads as empty, so callers can poll for output before the child
    // has created it.
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

bool FileExists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

bool WaitUntil(const std::function<bool()> &cond, std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // The condition is tested before the clock, so it runs at least once even with a zero timeout.
    while (!cond()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Counts without overlap: "aa" occurs once in "aaa". The needle must not be empty, or the position
// would never advance.
size_t CountOf(const std::string &haystack, const std::string &needle)
{
    size_t n = 0;
    for (size_t pos = haystack.find(needle); pos != std::string::npos; pos = haystack.find(needle, pos + needle.size()))
        n++;
    return n;
}

RunOptions InDir(const std::string &dir)
{
    RunOptions o;
    o.cwd = dir;
    // Keeps the caller's home directory and trace setting from influencing the run.
    o.unset_env = {"HOME", "CORVANE_DEBUG"};
    return o;
}

// tz is a whole "NAME=value" entry, because Spawn splits it at the first equals sign.
RunOptions InDirUtc(const std::string &dir, const char *tz)
{
    RunOptions o = InDir(dir);
    o.env = {tz};
    return o;
}

static pid_t Spawn(const std::vector<std::string> &args, const RunOptions &opts, const std::string &out_path,
                   const std::string &err_path)
{
    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        // The files are opened before chdir, so relative paths still refer to the parent's
        // directory.
        int in = open("/dev/null", O_RDONLY);
        int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (opts.close_stdin)
            close(0);
        else
            dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        if (!opts.cwd.empty() && chdir(opts.cwd.c_str()) != 0)
            _exit(127);
        // Removal comes first, so a name that is in both lists ends up set to the value from env.
        for (const auto &name : opts.unset_env)
            unsetenv(name.c_str());
        for (const auto &kv : opts.env) {
            auto eq = kv.find('=');
            setenv(kv.substr(0, eq).c_str(), kv.substr(eq + 1).c_str(), 1);
        }
        /* Sanitizer reports must fail the test run, not hide in a log. */
        setenv("ASAN_OPTIONS", "detect_leaks=1:abort_on_error=0:exitcode=99", 0);
        std::vector<char *> argv;
        argv.push_back(const_cast<char *>(CORVANE_BIN));
        for (const auto &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(CORVANE_BIN, argv.data());
        // _exit skips the exit handlers and stdio buffers inherited from the test process. Status
        // 127 thus means that the program never started.
        _exit(127);
    }
    return pid;
}

RunResult RunCorvane(const std::vector<std::string> &args, const RunOptions &opts)
{
    CorvaneProcess proc(args, opts);
    RunResult r;
    if (!proc.Wait(opts.timeout)) {
        r.timed_out = true;
        // The second Wait reaps the killed child, so the result has timed_out set together with
        // SIGKILL as its signal.
        proc.Signal(SIGKILL);
        proc.Wait(std::chrono::milliseconds(5000));
    }
    r.status = proc.status();
    r.term_signal = proc.term_signal();
    r.out = proc.Out();
    r.err = proc.Err();
    return r;
}

CorvaneProcess::CorvaneProcess(const std::vector<std::string> &args, const RunOptions &opts)
{
    pid_ = Spawn(args, opts, streams_ / "stdout", streams_ / "stderr");
}

CorvaneProcess::~CorvaneProcess()
{
    if (!done_ && pid_ > 0) {
        kill(pid_, SIGKILL);
        Wait(std::chrono::milliseconds(5000));
    }
}

void CorvaneProcess::Signal(int sig)
{
    // Once the child is reaped its pid may belong to another process, so no signal is sent after
    // that.
    if (!done_ && pid_ > 0)
        kill(pid_, sig);
}

bool CorvaneProcess::Running()
{
    if (done_)
        return false;
    int st;
    // A child can be reaped only once, so its state is stored here and done_ prevents another
    // waitpid.
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
        done_ = true;
        if (WIFEXITED(st))
            status_ = WEXITSTATUS(st);
        else if (WIFSIGNALED(st))
            term_signal_ = WTERMSIG(st);
        return false;
    }
    return true;
}

bool CorvaneProcess::Wait(std::chrono::milliseconds timeout)
{
    return WaitUntil([this] { return !Running(); }, timeout);
}

std::string CorvaneProcess::Out() const
{
    return ReadFile(streams_ / "stdout");
}

std::string CorvaneProcess::Err() const
{
    return ReadFile(streams_ / "stderr");
}

bool CorvaneProcess::WaitForErr(const std::string &text, std::chrono::milliseconds timeout)
{
    // The whole file is read again on each poll, so a text written in several pieces is still
    // found.
    return WaitUntil([&] { return Err().find(text) != std::string::npos; }, timeout);
}

bool CorvaneProcess::WaitForOut(const std::string &text, std::chrono::milliseconds timeout)
{
    return WaitUntil([&] { return Out().find(text) != std::string::npos; }, timeout);
}

} // namespace corvane_test
