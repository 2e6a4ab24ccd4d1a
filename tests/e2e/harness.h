/* Runs the real corvane binary for end-to-end tests: temporary
 * directories, files, a one-shot run with captured streams and exit
 * status, and a long-running process that tests signal and watch. */
#ifndef CORVANE_TEST_HARNESS_H
#define CORVANE_TEST_HARNESS_H

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace corvane_test {

/* A fresh directory, removed with everything in it when the object dies. */
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

void WriteFile(const std::string &path, const std::string &content);
std::string ReadFile(const std::string &path);
bool FileExists(const std::string &path);

struct RunOptions {
    std::string cwd;                       /* empty: the test's working directory */
    std::vector<std::string> env;          /* NAME=VALUE added to the environment */
    std::vector<std::string> unset_env;    /* names removed from the environment */
    std::chrono::milliseconds timeout{20000};
    bool close_stdin = false;              /* standard input closed instead of /dev/null */
};

struct RunResult {
    int status = -1;       /* exit status when exited */
    int term_signal = 0;   /* the signal that ended it, 0 when it exited */
    bool timed_out = false;
    std::string out;
    std::string err;
};

/* Options for a run inside the directory, without the caller's HOME (so no
 * personal configuration file is found) and without debug traces. */
RunOptions InDir(const std::string &dir);
/* InDir with a fixed time zone, for runs whose output holds local times. */
RunOptions InDirUtc(const std::string &dir, const char *tz = "TZ=UTC");

/* Runs corvane with the arguments (not including argv[0]) to its end. */
RunResult RunCorvane(const std::vector<std::string> &args, const RunOptions &opts = {});

/* A corvane process that runs while the test talks to it. Its streams go
 * to files so they can be read at any moment. Killed when destroyed. */
class CorvaneProcess {
public:
    CorvaneProcess(const std::vector<std::string> &args, const RunOptions &opts = {});
    ~CorvaneProcess();
    CorvaneProcess(const CorvaneProcess &) = delete;
    CorvaneProcess &operator=(const CorvaneProcess &) = delete;

    pid_t pid() const { return pid_; }
    void Signal(int sig);
    /* Waits for the end; false on time-out (the process is left running). */
    bool Wait(std::chrono::milliseconds timeout = std::chrono::milliseconds(20000));
    bool Running();
    int status() const { return status_; }
    int term_signal() const { return term_signal_; }
    std::string Out() const;
    std::string Err() const;
    /* Polls until the standard error holds the text; false on time-out. */
    bool WaitForErr(const std::string &text, std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));
    bool WaitForOut(const std::string &text, std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));

private:
    TempDir streams_;
    pid_t pid_ = -1;
    bool done_ = false;
    int status_ = -1;
    int term_signal_ = 0;
};

/* Polls the condition every 20 ms until it holds or the time runs out. */
bool WaitUntil(const std::function<bool()> &cond, std::chrono::milliseconds timeout);

/* Counts the occurrences of a text. */
size_t CountOf(const std::string &haystack, const std::string &needle);

} // namespace corvane_test

#endif
