/* The block map: option grammar, durations, the line forms of a map file,
 * the look-up over sorted tables of every size, and which file is loaded
 * with which messages. */
#include <gtest/gtest.h>

#include <stdio.h>

#include <string>
#include <vector>

#include "conf.h"
#include "fixtures/child_process.h"
#include "fixtures/harness.h"
#include "output-plugins/alert_fwsam.h"
#include "parser.h"

using namespace corvane_test;

namespace {

/* Loads text as a map file; the table stays for the test to read. */
void LoadText(const std::string &text)
{
    // The map lives in globals, so the table of the previous load is released before the next one
    // is read.
    FWsamFreeMap();
    // The stream is opened for reading only, so casting away const never lets the text be written.
    FILE *fp = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
    ASSERT_NE(fp, nullptr);
    FWsamReadMapFile(fp);
    fclose(fp);
}

// One row of the table. The cases use 0x10 for src and 0x08 for dst in who, and 0x20 for in, 0x40
// for out, 0x60 for either and 0x80 for conn or this in how.
struct Entry {
    unsigned long sid;
    unsigned char who, how;
    unsigned long duration;
};

std::vector<Entry> Table()
{
    // The pointer is tested as well as the count, because a map with comments only leaves a count
    // of 1 and no table.
    std::vector<Entry> t;
    for (unsigned long i = 0; FWsamOptionField != nullptr && i < FWsamMaxOptions; i++)
        t.push_back({FWsamOptionField[i].sid, FWsamOptionField[i].who, FWsamOptionField[i].how,
                     FWsamOptionField[i].duration});
    return t;
}

// Parts that are absent or unknown fall back to src, either and 300 seconds, and a result of 1
// flags the text as doubtful. A bare number passes as a duration, while a bare "perm" gives
// duration 0 but is flagged.
TEST(FWsamMap, OptionGrammar)
{
    struct {
        const char *text;
        unsigned char who, how;
        unsigned long duration;
        int problem;
    } cases[] = {
        {"src[in],3600", 0x10, 0x20, 3600, 0},
        {"dst[either],1d12h", 0x08, 0x60, 129600, 0},
        {"dst[conn],perm", 0x08, 0x80, 0, 0},
        {"src", 0x10, 0x60, 300, 1},
        {"7200", 0x10, 0x60, 7200, 0},
        {"dst[zzz],1h", 0x08, 0x60, 3600, 1},
        {"", 0x10, 0x60, 300, 1},
        {"source[out],inf", 0x10, 0x40, 0, 0},
        {"dest[this],2w", 0x08, 0x80, 1209600, 0},
        {"perm", 0x10, 0x60, 0, 1},
        {"src,forever", 0x10, 0x60, 0, 0},
        {"xyz,1h", 0x10, 0x60, 3600, 1},
        {"src,zz", 0x10, 0x60, 300, 1},
        {"dst[", 0x08, 0x60, 300, 1},
    };
    for (const auto &c : cases) {
        // The options start zeroed, so the log level of 4 must come from the parser.
        FWsamOptions o{};
        // The parser takes a writable string, so it gets a copy and the failure messages print the
        // untouched literal.
        std::string text = c.text;
        EXPECT_EQ(FWsamParseOption(&o, text.data()), c.problem) << c.text;
        EXPECT_EQ(o.who, c.who) << c.text;
        EXPECT_EQ(o.how, c.how) << c.text;
        EXPECT_EQ(o.duration, c.duration) << c.text;
        EXPECT_EQ(o.loglevel, 4) << c.text;
    }
}

// Number and unit pairs add up: "1h30m" is 3600 + 1800 = 5400. A month counts 30 days and a year
// 365, and an unknown unit as in "10x" leaves plain seconds.
TEST(FWsamMap, Durations)
{
    struct {
        const char *text;
        unsigned long seconds;
    } cases[] = {
        {"90", 90},         {"1d12h", 129600}, {"2w", 1209600},  {"1mo", 2592000}, {"5min", 300},
        {"1y", 31536000},   {"10x", 10},       {"1day", 86400},  {"2hours", 7200}, {"3months", 7776000},
        {"1h30m", 5400},    {"45s", 45},       {"", 0},
    };
    for (const auto &c : cases) {
        std::string text = c.text;
        EXPECT_EQ(FWsamParseDuration(text.data()), c.seconds) << c.text;
    }
}

TEST(FWsamMap, LineFormsOfAFile)
{
    // 9 characters, 1100 blanks and 9 more make 1118. The cut after 1022 falls inside the blanks,
    // so both entries survive whole.
    std::string longline = "77:dst,1h" + std::string(1100, ' ') + "88:src,2h";
    LoadText("# comment\n"
             "; another\n"
             "   \n"
             "\n"
             "1000 : SRC [ In ] , 1 day\n"
             "1234;comment\n"
             "1235:src,1h\\;x\n"
             "1236|dst,1h\n"
             "1237::dst,1h\n"
             " 1 2 3 8 | D S T , 1 H # trailing\n"
             "abc:src,1h\n"
             "500:dst,perm\n"
             "500:src,60\n"
             "\t42\t:\tdst[out],5min\t\n" +
             longline + "\n");
    // Rows are expected in rising sid order, not file order. Blanks inside a line are dropped and
    // case is ignored, so " 1 2 3 8 | D S T , 1 H" reads as 1238|dst,1h.
    std::vector<Entry> want = {
        {0, 0x10, 0x60, 3600},      /* a non-numeric sid reads as 0 */
        {42, 0x08, 0x40, 300},
        {77, 0x08, 0x60, 3600},     /* first 1022 characters of the long line */
        {88, 0x10, 0x60, 7200},     /* the rest of it, read as the next line */
        {500, 0x08, 0x60, 0},       /* equal sids keep their file order */
        {500, 0x10, 0x60, 60},
        {1000, 0x10, 0x20, 86400},
        {1234, 0x10, 0x60, 300},    /* comment cut: empty options, defaults */
        {1235, 0x10, 0x60, 3600},   /* escaped ';' stays, duration still 1h */
        {1236, 0x08, 0x60, 3600},
        {1237, 0x08, 0x60, 3600},
        {1238, 0x08, 0x60, 3600},
    };
    std::vector<Entry> got = Table();
    // A wrong size stops the test here, since the loop indexes both vectors by the expected size.
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); i++) {
        EXPECT_EQ(got[i].sid, want[i].sid) << i;
        EXPECT_EQ(got[i].who, want[i].who) << i;
        EXPECT_EQ(got[i].how, want[i].how) << i;
        EXPECT_EQ(got[i].duration, want[i].duration) << i;
    }
    FWsamFreeMap();
}

// The count stays at 1 although no entry was read, so the pointer and not the count tells whether
// a table exists. Freeing brings the count to 0.
TEST(FWsamMap, CommentsOnlyLeaveNoTable)
{
    LoadText("# nothing\n;\n   \n");
    EXPECT_EQ(FWsamOptionField, nullptr);
    EXPECT_EQ(FWsamMaxOptions, 1u);
    EXPECT_EQ(FWsamGetOption(1), nullptr);
    FWsamFreeMap();
    EXPECT_EQ(FWsamMaxOptions, 0u);
}

TEST(FWsamMap, LookUpFindsEveryListedSidOfEveryTableSize)
{
    // For n = 3 the sids are 10, 20 and 30, and the absent ones 5, 15, 25 and 35: below the first,
    // between neighbours and above the last.
    for (unsigned n = 1; n <= 70; n++) {
        std::string text;
        for (unsigned i = 0; i < n; i++)
            text += std::to_string(10 * (i + 1)) + ":src," + std::to_string(i + 1) + "\n";
        LoadText(text);
        ASSERT_EQ(FWsamMaxOptions, n);
        for (unsigned i = 0; i < n; i++) {
            FWsamOptions *o = FWsamGetOption(10 * (i + 1));
            ASSERT_NE(o, nullptr) << "n=" << n << " sid=" << 10 * (i + 1);
            // The duration differs for each sid, so it shows that the right row was found.
            EXPECT_EQ(o->duration, i + 1);
        }
        for (unsigned long absent = 5; absent <= 10 * n + 5; absent += 10)
            EXPECT_EQ(FWsamGetOption(absent), nullptr) << "n=" << n << " sid=" << absent;
    }
    LoadText("500:dst,perm\n500:src,60\n");
    FWsamOptions *dup = FWsamGetOption(500);
    ASSERT_NE(dup, nullptr);
    // Only the sid is checked, which leaves open which of the two equal rows the look-up returns.
    EXPECT_EQ(dup->sid, 500u);
    FWsamFreeMap();
}

/* Loading from the configuration directory, with the messages it logs. */
ChildResult LoadFromDir(const TempDir &dir)
{
    return RunInChild([&dir] {
        corvane_conf = CorvaneConfNew();
        corvane_conf->config_dir = strdup((dir.path() + "/").c_str());
        // These two globals supply the "/etc/x.conf (7)" that the option warning is expected to
        // carry.
        file_name = strdup("/etc/x.conf");
        file_line = 7;
        FWsamLoadMap();
        fprintf(stderr, "count=%lu table=%d\n", FWsamMaxOptions, FWsamOptionField != nullptr);
        FWsamLoadMap(); /* loaded already: nothing more */
    });
}

// The three loads share one directory and files are only added, so their order matters: no file,
// then the alternative alone, then both.
TEST(FWsamMap, LoadingPrefersTheBlockMapAndWarnsWithFileAndLine)
{
    TempDir dir;
    const std::string block = dir / "sid-block.map", fwsam = dir / "sid-fwsam.map";

    ChildResult none = LoadFromDir(dir);
    EXPECT_NE(none.err.find("count=1 table=0\n"), std::string::npos) << none.err;
    EXPECT_NE(none.err.find("Using alternative file: " + fwsam + "\n"), std::string::npos) << none.err;
    EXPECT_EQ(none.err.find("Using sid-map file"), std::string::npos) << none.err;

    WriteFile(fwsam, "1:src,1h\n2:src,1h\n");
    ChildResult alt = LoadFromDir(dir);
    EXPECT_NE(alt.err.find("INFO => [Alert_FWsam](AlertFWsamSetup) Using sid-map file: " + fwsam + "\n"),
              std::string::npos)
        << alt.err;
    EXPECT_NE(alt.err.find("count=2 table=1\n"), std::string::npos) << alt.err;

    WriteFile(block, "5:src\n");
    ChildResult r = LoadFromDir(dir);
    EXPECT_NE(r.err.find("DEBUG => [Alert_FWsam](AlertFWsamSetup) Using file: " + block + "\n"), std::string::npos)
        << r.err;
    // The block map holds one entry and the alternative two, so a count of 1 shows which file was
    // read.
    EXPECT_NE(r.err.find("count=1 table=1\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("DEBUG => [Alert_FWsam](AlertFWsamReadLine) Line: 5:src\n\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("WARNING /etc/x.conf (7) => [Alert_FWsam](AlertFWamOptionInit) Possible option problem. "
                         "Using src[either],300.\n"),
              std::string::npos)
        << r.err;
    // The second load in the child must stay silent, or this message would appear twice.
    EXPECT_EQ(CountOf(r.err, "Using sid-map file"), 1u) << r.err;
}

} // namespace
