/* The configuration file read by the real binary in test mode: success
 * text and status 0, or the exact error text with file and line and
 * status 1; the shipped example; re-reading after a HUP. */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>

#include <string>

#include "fixtures/harness.h"
#include "fixtures/unified2_writer.h"

using namespace corvane_test;

namespace {

// Doubles as a negative check: the error cases below require that this text is absent.
const char kLoaded[] = "Corvane successfully loaded configuration file!\n";
// Tests append this directly to the newline of an error message, which also proves that nothing is
// printed between the two.
const char kFatalTail[] = "Fatal Error, Quitting..\n";

// The unnamed namespace keeps this helper local to the file, so it does not clash with the one of
// the same name in cmdline_test.cc.
RunOptions Isolated(const TempDir &dir)
{
    return InDir(dir.path());
}

// Callers rebuild the path of corvane.conf to form the expected error prefix, so the file name
// here and in their messages must stay the same. The log directory is the temp directory itself,
// which exists, so the outcome depends on the text under test.
RunResult TestConfig(const TempDir &dir, const std::string &text)
{
    WriteFile(dir / "corvane.conf", text);
    return RunCorvane({"-T", "-c", dir / "corvane.conf", "-l", dir.path()}, Isolated(dir));
}

TEST(Config, ShippedExamplePassesTestMode)
{
    TempDir dir;
    // The example is read from the source tree, with -l pointing the log directory at the temp
    // directory.
    RunResult r = RunCorvane({"-T", "-c", std::string(CORVANE_SOURCE_DIR) + "/etc/corvane.conf", "-l", dir.path()},
                             Isolated(dir));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find(kLoaded), std::string::npos) << r.err;
}

TEST(Config, ARealFileLoads)
{
    TempDir dir;
    // One file mixes the syntax that must work together: both comment styles, a blank line, an
    // upper-case keyword, a variable defined and then used, a default value after :- and lines
    // continued with a backslash.
    RunResult r = TestConfig(dir, "# corvane test configuration\n"
                                  "; another comment style\n"
                                  "\n"
                                  "var LOGDIR " + dir.path() + "\n"
                                  "ipvar HOME_NET [10.0.0.0/8,!10.1.0.0/16]\n"
                                  "var DMZ 192.0.2.0/24\n"
                                  "CONFIG logdir: $(LOGDIR:?no log directory)\n"
                                  "config sig_suppress: 1:100-200, \\\n"
                                  "    3:7,1:150\n"
                                  "config reference_net: 10.0.0.0/8\n"
                                  "config hostname: $(HOST_NAME:-sensor1)\n"
                                  "input unified2\n"
                                  "output alert_fast: \\\n"
                                  "   stdout\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find(kLoaded), std::string::npos) << r.err;
    // The three entries 1:100-200, 3:7 and 1:150 print as two elements, because 150 already lies
    // inside 100 to 200 for gid 1. A lone sid is shown with equal min and max.
    EXPECT_NE(r.err.find("\n\n+[ Signature Suppress list ]+\n----------------------------\n"
                         "-- Element type:[RANGE ] gid:[1] sid min:[100] sid max:[200] \n"
                         "-- Element type:[SINGLE] gid:[3] sid min:[7] sid max:[7] \n"
                         "----------------------------\n+[ Signature Suppress list ]+\n\n"),
              std::string::npos)
        << r.err;
}

TEST(Config, ErrorsNameFileAndLineAndExitOne)
{
    struct Case {
        const char *text;
        int line;
        // Given without the final newline, which is added when the expected text is built. The
        // first case does end in one, because the message echoes the configuration line with its
        // own newline, so two newlines follow there.
        const char *message;
    } cases[] = {
        {"config\n", 1, "Invalid configuration line: config\n"},
        {"# c\nconfig logdir\n", 2, "Config option \"logdir\" requires arguments."},
        {"config utc\n\nconfig UTC\n", 3, "Config option \"UTC\" can only be configured once."},
        {"config daemon # note\n", 1, "Unknown config directive: daemon # note."},
        {"config :\n", 1, "Unknown config directive: ."},
        {"config umask: 999\n", 1, "Bad umask: 999"},
        {"config logdir: \\\n$(NOPE:?set NOPE first)\n", 2, "set NOPE first"},
        {"config logdir: $NOPE\n", 1, "Undefined variable name: NOPE."},
        {"var X 1.2.3.4\nvar X 5\n", 2, "Can not redefine variable name X to be of type 'var'. Use a different name."},
        {"ipvar X !any\n", 1, "!any is not allowed in X."},
        {"config reference_net: 10.0.0.0/33\n", 1, "Invalid reference_net address: 10.0.0.0/33."},
        {"config set_uid: \n", 1, "Config option \"set_uid\" requires arguments."},
        {"input unified2\noutput no_such_plugin\n", 2, "Unknown output plugin: \"no_such_plugin\""},
        {"\nconfig event_cache_size: lots\n", 2, "Invalid event cache size: lots.  Must be a number."},
    };
    for (const Case &c : cases) {
        // A fresh directory for each case keeps files of an earlier case out of the result.
        TempDir dir;
        RunResult r = TestConfig(dir, c.text);
        EXPECT_EQ(r.status, 1) << c.text;
        // For the umask case this gives ERROR: <dir>/corvane.conf(1) Bad umask: 999, a newline and
        // the quitting line. Searching for it as one piece checks the position, the message and
        // the ending together.
        std::string expected = "ERROR: " + (dir / "corvane.conf") + "(" + std::to_string(c.line) + ") " + c.message +
                               "\n" + kFatalTail;
        EXPECT_NE(r.err.find(expected), std::string::npos) << c.text << "\n" << r.err;
        EXPECT_EQ(r.err.find(kLoaded), std::string::npos);
    }
}

/* Without an input line nothing would read the spool (each file was only
 * reported as corrupted, with status 0): every mode refuses such a
 * configuration at start-up, naming the line it lacks. */
TEST(Config, NoInputLineIsRefusedAtStartUpInEveryMode)
{
    TempDir dir;
    const std::string conf = dir / "corvane.conf";
    // The output line is valid, so the lacking input line is the one thing to complain about.
    WriteFile(conf, "output alert_fast: stdout\n");
    std::filesystem::create_directory(dir / "spool");
    u2w::Event ev;
    // The spool holds an event record, so batch and continuous mode have something to read and the
    // refusal cannot be put down to an empty spool.
    u2w::WriteSpool(dir / "spool/u2.1700000000", u2w::EventRecord(ev));
    const std::string message =
        "ERROR: " + conf + " has no \"input unified2\" line; without it no spool file can be read\n" + kFatalTail;
    // Batch mode names the spool file itself; continuous mode names the directory and the file
    // prefix u2, which matches u2.1700000000.
    struct {
        const char *mode;
        std::vector<std::string> args;
    } modes[] = {
        {"test", {"-T", "-c", conf, "-l", dir.path()}},
        {"batch", {"-c", conf, "-l", dir.path(), "-o", dir / "spool/u2.1700000000"}},
        {"continuous", {"-c", conf, "-l", dir.path(), "-d", dir / "spool", "-f", "u2"}},
    };
    for (const auto &m : modes) {
        RunOptions o = Isolated(dir);
        // Continuous mode keeps running once it has started, so a configuration that is wrongly
        // accepted must end in a bounded wait.
        o.timeout = std::chrono::milliseconds(5000);
        RunResult r = RunCorvane(m.args, o);
        EXPECT_EQ(r.status, 1) << m.mode << "\n" << r.err;
        EXPECT_NE(r.err.find(message), std::string::npos) << m.mode << "\n" << r.err;
        EXPECT_EQ(r.err.find("corrupted"), std::string::npos) << m.mode << "\n" << r.err;
    }
}

TEST(Config, MissingFileNamesTheFileOnly)
{
    TempDir dir;
    RunResult r = RunCorvane({"-T", "-c", dir / "none.conf"}, Isolated(dir));
    EXPECT_EQ(r.status, 1);
    // There is no line in parentheses after the path, unlike errors found while parsing, since no
    // line has been read yet.
    EXPECT_NE(r.err.find("ERROR: Unable to open config file \"" + (dir / "none.conf") +
                         "\": No such file or directory.\n" + kFatalTail),
              std::string::npos)
        << r.err;
}

/* A configuration or map file that is a directory, a device or a FIFO is
 * refused with its name and the reason before anything is read from it
 * (/dev/zero would otherwise be read for ever, a FIFO waited on, and a
 * directory taken for an empty file). */
TEST(Config, FilesThatAreNotRegularFilesAreRefused)
{
    TempDir dir;
    mkdir((dir / "a-directory").c_str(), 0755);
    // Asserted because without the FIFO the case for it would test a missing file instead.
    ASSERT_EQ(mkfifo((dir / "a-fifo").c_str(), 0600), 0);
    struct Kind {
        std::string path;
        const char *reason;
    } kinds[] = {{"/dev/zero", "Not a regular file"},
                 {dir / "a-directory", "Is a directory"},
                 {dir / "a-fifo", "Not a regular file"}};
    for (const Kind &k : kinds) {
        SCOPED_TRACE(k.path);
        RunResult r = RunCorvane({"-T", "-c", k.path}, Isolated(dir));
        // Checked apart from the status, so that a run stuck reading or waiting is reported as
        // such and not just as a wrong status.
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("ERROR: Unable to open config file \"" + k.path + "\": " + k.reason + ".\n"),
                  std::string::npos)
            << r.err;

        // The expected texts differ in quotes and punctuation from option to option, so the
        // messages are written out in full. The status field separates the options that end the
        // run from those that are reported while loading continues.
        struct Map {
            const char *option;
            std::string message;
            int status;
        } maps[] = {
            {"sid_file", "ERROR: Unable to open SID file '" + k.path + "' (" + k.reason + ")\n", 1},
            {"gen_file", "ERROR: Unable to open Generator file \"" + k.path + "\": " + k.reason + "\n", 1},
            /* these two are reported and the configuration goes on */
            {"classification_file", "ERROR: Unable to open Classification file '" + k.path + "' (" + k.reason + ")\n",
             0},
            {"reference_file", "ERROR: Unable to open Reference file '" + k.path + "' (" + k.reason + ")\n", 0}};
        for (const Map &m : maps) {
            SCOPED_TRACE(m.option);
            // The input line is needed here: without it the configuration would be refused for
            // that reason, and the two options expected to give status 0 could not. Each pass
            // rewrites the same corvane.conf.
            r = TestConfig(dir, std::string("input unified2\nconfig ") + m.option + ": " + k.path + "\n");
            EXPECT_FALSE(r.timed_out);
            EXPECT_EQ(r.status, m.status) << r.err;
            EXPECT_NE(r.err.find(m.message), std::string::npos) << r.err;
        }
    }
}

/* A keyword that matches no row is still ignored, but named, so that a
 * misspelt output line is seen in test mode. */
TEST(Config, AnUnknownKeywordIsIgnoredWithAWarning)
{
    TempDir dir;
    RunResult r =
        TestConfig(dir, "var OUT ouptut\ninput unified2\nouptut alert_fast: stdout\n$OUT alert_full: stdout\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find(kLoaded), std::string::npos) << r.err;
    for (int line : {3, 4})
        EXPECT_NE(r.err.find("WARNING: " + (dir / "corvane.conf") + "(" + std::to_string(line) +
                             ") unknown keyword 'ouptut' ignored\n"),
                  std::string::npos)
            << r.err;
}

TEST(Config, CommandLineHandlersReportWithoutPosition)
{
    TempDir dir;
    WriteFile(dir / "corvane.conf", "config umask: 022\n");
    // The file sets a good umask, so the error can only come from -m. The same bad value inside a
    // file is reported with path and line, while here the message follows ERROR: directly.
    RunResult r = RunCorvane({"-T", "-m", "999", "-c", dir / "corvane.conf"}, Isolated(dir));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("ERROR: Bad umask: 999\n" + std::string(kFatalTail)), std::string::npos) << r.err;

    r = RunCorvane({"-T", "-u", "", "-c", dir / "corvane.conf"}, Isolated(dir));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("ERROR: User id \"\" out of range.\n"), std::string::npos) << r.err;
}

TEST(Config, HupReReadsTheFileWithTheMarksCleared)
{
    TempDir dir;
    std::string spool = dir / "spool";
    std::filesystem::create_directories(spool);
    // An option given twice is an error, as the utc case above shows. Reading this file a second
    // time therefore works only if the marks of the first reading are gone.
    WriteFile(dir / "corvane.conf", "config logdir: " + dir.path() + "\n"
                                    "config umask: 022\n"
                                    "config sig_suppress: 1:5\n"
                                    "input unified2\n");
    CorvaneProcess p({"-c", dir / "corvane.conf", "-d", spool, "-f", "unified2.alert"}, Isolated(dir));
    // The signal must wait for the first start to finish: SIGHUP ends a process that has not yet
    // installed a handler for it.
    ASSERT_TRUE(p.WaitForErr("Initialization Complete")) << p.Err();
    p.Signal(SIGHUP);
    // The captured stderr keeps growing across the restart, so the second reading is recognised by
    // a count of two and not by the text being present.
    ASSERT_TRUE(WaitUntil([&] { return CountOf(p.Err(), "Initialization Complete") >= 2; },
                          std::chrono::milliseconds(10000)))
        << p.Err();
    EXPECT_EQ(CountOf(p.Err(), "Parsing config file"), 2u);
    // The suppress list is printed once per reading, so two matches show that the entry was loaded
    // again after the signal.
    EXPECT_EQ(CountOf(p.Err(), "gid:[1] sid min:[5] sid max:[5]"), 2u) << p.Err();
    EXPECT_EQ(p.Err().find("ERROR"), std::string::npos) << p.Err();
    // Continuous mode does not finish by itself, so the test has to end it.
    p.Signal(SIGTERM);
    EXPECT_TRUE(p.Wait());
}

} // namespace

/* A configuration test checks the log directory and every file output's
 * file as the real run will open them: a path the run refuses fails the
 * test with the run's own message, and a good configuration creates no
 * file at all. */
TEST(Config, TestModeChecksTheOutputFilesAndCreatesNone)
{
    TempDir dir;
    // This file has two uses: it is the input of the batch runs, and as a regular file it is a log
    // directory that must be refused.
    const std::string spool = dir / "spool.u2";
    WriteFile(spool, "");
    // The parent directory does not exist, so opening the file fails even for a user with full
    // permissions.
    const std::string missing = "/nonexistent-dir/out";
    const std::string open_error = "ERROR: OpenAlertFile() => fopen() alert file ";
    // A case without log_dir runs with the temp directory, which passes the log directory check,
    // so the failure comes from the output file. The first two cases set log_dir to make that
    // check itself fail.
    struct {
        std::string output;
        std::string message;
        std::string log_dir = "";
    } cases[] = {
        {"alert_fast: fast.txt", "ERROR: Stat check on log dir (/nonexistent-dir) failed: No such file or directory.\n",
         "/nonexistent-dir"},
        {"alert_fast: fast.txt",
         "ERROR: Can not get write access to logging directory \"" + spool +
             "\". (directory doesn't exist or "
             "permissions are set incorrectly or it is not a directory at all)\n",
         spool},
        {"alert_fast: " + missing, open_error + missing + ": No such file or directory\n"},
        {"alert_full: " + missing, open_error + missing + ": No such file or directory\n"},
        {"alert_csv: " + missing + " default", open_error + missing + ": No such file or directory\n"},
        {"alert_test: file " + missing, open_error + missing + ": No such file or directory\n"},
        {"alert_fast: " + dir.path(), open_error + dir.path() + ": Is a directory\n"},
        {"alert_csv: /etc/passwd/out", open_error + "/etc/passwd/out: Not a directory\n"},
        {"log_tcpdump: " + missing, "ERROR: log_tcpdump: Failed to open log file \"" + missing + "."},
    };
    for (const auto &c : cases) {
        WriteFile(dir / "corvane.conf", "input unified2\noutput " + c.output + "\n");
        // The real run and the test run get the same configuration and log directory and are held
        // to the same message and status, so a check that differs between the two modes shows up
        // here.
        for (bool test_mode : {false, true}) {
            std::vector<std::string> args = {"-q", "-c", dir / "corvane.conf", "-l",
                                             c.log_dir.empty() ? dir.path() : c.log_dir};
            // The modes differ in this alone: -T for the test, or -o with the spool file for a
            // batch run that has something to process.
            if (test_mode)
                args.push_back("-T");
            else
                args.insert(args.end(), {"-o", spool});
            RunResult r = RunCorvane(args, Isolated(dir));
            EXPECT_EQ(r.status, 1) << c.output << (test_mode ? " under -T" : "");
            EXPECT_NE(r.err.find(c.message), std::string::npos) << c.output << "\n" << r.err;
        }
    }

    // A separate log directory is needed because dir already contains the configuration and the
    // spool file and could not be checked for being empty.
    TempDir out;
    WriteFile(dir / "corvane.conf", "input unified2\n"
                                    "output alert_fast: fast.txt\n"
                                    "output alert_full: full.txt\n"
                                    "output alert_csv: alerts.csv default\n"
                                    "output alert_test: file test.txt\n"
                                    "output log_tcpdump: cap.pcap\n");
    // The outputs use relative names, and -l points at the empty directory, so a file created
    // there by checking an output would be noticed below.
    RunResult r = RunCorvane({"-T", "-q", "-c", dir / "corvane.conf", "-l", out.path()}, Isolated(dir));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(std::filesystem::is_empty(out.path())) << "a configuration test creates no file";
}
