/* The command line of the real binary: version, usage, fatal option
 * combinations, pid-file suffix, configuration-file search, test mode. */
#include <gtest/gtest.h>

#include <filesystem>

#include "fixtures/harness.h"

using namespace corvane_test;

namespace {

// The text stops inside the third banner line. It includes the version, build and feature words,
// so a binary built with other values fails the tests that use it.
const char kBannerHead[] = "\n  ______   -*> Corvane <*-\n / ,,_  \\  Version 2.1.13 (Build 327) DEBUG IPv6 TCL\n |o\"  )~|  ";

// The program runs with the temp directory as its working directory, which is how the search test
// below can place a ./corvane.conf for it to find.
RunOptions Isolated(const TempDir &dir)
{
    return InDir(dir.path());
}

TEST(CmdLine, VersionPrintsTheBannerOnlyAndExitsZero)
{
    TempDir dir;
    RunResult r = RunCorvane({"-V"}, Isolated(dir));
    EXPECT_EQ(r.status, 0);
    // Searching backwards from position 0 can match only at the start, so anything printed ahead
    // of the banner fails.
    EXPECT_EQ(r.err.rfind(kBannerHead, 0), 0u) << r.err;
    // Three of the six newlines lie inside kBannerHead, so three more must come from the rest of
    // the banner; one extra line of output fails.
    EXPECT_EQ(CountOf(r.err, "\n"), 6u) << r.err;
    EXPECT_EQ(r.err.find("Initializing"), std::string::npos);
    EXPECT_EQ(r.out, "");
}

TEST(CmdLine, HelpAndUnknownOptionsPrintBannerAndUsageAndExitZero)
{
    TempDir dir;
    for (const char *arg : {"--help", "-?", "--bogus", "-Z"}) {
        RunResult r = RunCorvane({arg}, Isolated(dir));
        EXPECT_EQ(r.status, 0) << arg;
        // Looked for anywhere rather than at the start, because the complaint about an
        // unrecognized option goes to stderr as well.
        EXPECT_NE(r.err.find(kBannerHead), std::string::npos) << arg;
        // Usage goes to stdout while the banner goes to stderr. The text is compared byte for byte
        // from the first character, with the program named by the path in CORVANE_BIN.
        EXPECT_EQ(r.out.rfind(std::string("USAGE: ") + CORVANE_BIN + " [-options] <filter options>\nGernal Options:\n", 0), 0u)
            << arg << r.out;
        EXPECT_NE(r.out.find("   --mpls-payload-type               Specify the protocol (ipv4, ipv6, ethernet) "
                             "that is encapsulated by MPLS\n"),
                  std::string::npos);
    }
    RunResult r = RunCorvane({"--bogus"}, Isolated(dir));
    EXPECT_NE(r.err.find("unrecognized option"), std::string::npos) << r.err;
}

struct FatalCase {
    std::vector<std::string> args;
    std::string message;
};

TEST(CmdLine, FatalCombinationsAndBadArgumentsExitOne)
{
    TempDir dir;
    // The file has to exist, so that the failures below come from the option combinations and not
    // from a configuration that cannot be opened.
    WriteFile(dir / "c.conf", "");
    const std::string conf = dir / "c.conf";
    // Messages are searched for inside stderr, not compared whole. The cases with -V show that
    // these errors win over printing the version and exiting 0. In the last two the message shows
    // the option as one character instead of its long name; the \x04 escape ends at the dot
    // because a dot is no hex digit.
    const std::vector<FatalCase> cases = {
        /* -D routes messages to syslog, so this one leaves stderr empty */
        {{"-T", "-D", "-c", conf}, ""},
        {{"-T", "-c", conf, "-o", "-w", dir / "waldo"}, "ERROR: Cannot use batch mode and continuous mode together.\n"
                                                     "Fatal Error, Quitting..\n"},
        {{"-o", "-d", dir.path(), "-c", conf}, "ERROR: Cannot use batch mode and continuous mode together.\n"},
        {{"-V", "-T"}, "ERROR: Test mode must be run with a tavik configuration file.  Use the '-c' option on the "
                       "command line to specify a configuration file.\n"},
        {{"--snaplen", "9", "-V"}, "ERROR: Invalid option: P.\n"},
        {{"--process-all-events", "-V"}, "ERROR: Invalid option: \x04.\n"},
    };
    for (const auto &c : cases) {
        RunResult r = RunCorvane(c.args, Isolated(dir));
        EXPECT_EQ(r.status, 1) << c.message;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}

TEST(CmdLine, PidfileSuffixIsOneToTenCharactersWithoutDotsOrSlashes)
{
    TempDir dir;
    const std::string msg = "Suffix must less than 11 characters and not have \"..\" or \"/\" in the name.\n";
    // The limits from the refused side: abcdefghijk has 11 characters, one too many, and a..b has
    // two dots in a row.
    for (const char *bad : {"", "abcdefghijk", "a/b", "a..b"}) {
        // With -V an accepted suffix ends in status 0 without needing a configuration, so the
        // status tells whether the suffix passed.
        RunResult r = RunCorvane({"-V", "-r", bad}, Isolated(dir));
        EXPECT_EQ(r.status, 1) << bad;
        EXPECT_NE(r.err.find(std::string("ERROR: Invalid pidfile suffix: ") + bad + ".  " + msg), std::string::npos)
            << r.err;
    }
    // The longest accepted suffix has 10 characters, and a single dot is allowed.
    for (const char *good : {"abcdefghij", "a.b", "x"}) {
        RunResult r = RunCorvane({"-V", "-r", good}, Isolated(dir));
        EXPECT_EQ(r.status, 0) << good << r.err;
    }
}

TEST(CmdLine, NoConfigurationFileAnywhereEndsWithUsageAndStatusOne)
{
    // This path is outside the temp directory and cannot be hidden from the program, so a machine
    // that has the file would give a different result.
    if (FileExists("/etc/corvane.conf"))
        GTEST_SKIP() << "/etc/corvane.conf exists on this machine";
    TempDir dir;
    RunResult r = RunCorvane({}, Isolated(dir));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("USAGE: "), std::string::npos);
    EXPECT_NE(r.err.find("\n\nUh, you need to tell me to do something...\n\nERROR: Fatal Error, Quitting..\n"),
              std::string::npos)
        << r.err;
}

TEST(CmdLine, DefaultSearchFindsHomeRcAndWorkingDirectoryFile)
{
    if (FileExists("/etc/corvane.conf"))
        GTEST_SKIP() << "/etc/corvane.conf exists on this machine";
    TempDir dir, home;
    WriteFile(home / ".corvanerc", "");
    RunOptions o = Isolated(dir);
    // HOME is a second temp directory, apart from the working directory, so the path in the
    // parsing message tells which candidate was taken.
    o.env = {"HOME=" + home.path()};
    RunResult r = RunCorvane({"-o"}, o);
    EXPECT_NE(r.err.find("Parsing config file \"" + home.path() + "/.corvanerc\"\n"), std::string::npos) << r.err;

    /* A directory of that name counts as found, and comes before HOME. */
    std::filesystem::create_directory(dir / "corvane.conf");
    // The .corvanerc is still in place, so both candidates exist now and the printed path shows
    // which one is tried first.
    r = RunCorvane({"-o"}, o);
    EXPECT_NE(r.err.find("Parsing config file \"./corvane.conf\"\n"), std::string::npos) << r.err;
}

TEST(CmdLine, TestModeOnAConfigurationOfOnlyTheInputLineSucceeds)
{
    TempDir dir;
    WriteFile(dir / "input.conf", "input unified2\n");
    RunResult r = RunCorvane({"-T", "-c", dir / "input.conf", "-l", dir.path()}, Isolated(dir));
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string expected_order[] = {
        "Running in Test mode\n",
        "        --== Initializing Corvane ==--\n",
        "Initializing Input Plugins!\n",
        "Initializing Output Plugins!\n",
        "Parsing config file \"" + (dir / "input.conf") + "\"\n",
        "Log directory = " + dir.path() + "\n",
        "        --== Initialization Complete ==--\n",
        "  ______   -*> Corvane <*-\n",
        "\nCorvane successfully loaded configuration file!\n",
        "Corvane exiting\n",
    };
    // Each search starts behind the previous match, so the texts must come in this order while
    // other output may stand between them.
    size_t pos = 0;
    for (const auto &text : expected_order) {
        size_t found = r.err.find(text, pos);
        // This has to stop the test: npos plus a length wraps round, for example to 9 for a text
        // of 10 characters, and the later searches would start from a meaningless place.
        ASSERT_NE(found, std::string::npos) << "missing in order: " << text << "\n" << r.err;
        pos = found + text.size();
    }
    EXPECT_EQ(r.err.find("Records"), std::string::npos) << "test mode prints no statistics";
}

// The configuration is the one from the previous test; with -q the progress text required there is
// gone and the exit status is left to report success.
TEST(CmdLine, QuietTestModeHidesInformationButNotTheExitPath)
{
    TempDir dir;
    WriteFile(dir / "input.conf", "input unified2\n");
    RunResult r = RunCorvane({"-T", "-q", "-c", dir / "input.conf", "-l", dir.path()}, Isolated(dir));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
}

} // namespace
