/*
 * Feeds configuration text to the parser and checks the record, the messages and the exit status
 * that come out. Text that should parse is handled in the test process, so the resulting record
 * can be inspected directly. Input that should be fatal runs in a forked child, because a parse
 * error ends the process with status 1, and its stderr is then searched. The position shown in
 * messages comes from the globals file_name and file_line, and the path to read from
 * corvane_conf_file, so tests that set these work on shared state.
 */
#include "parser.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>
#include <vector>

#include "fixtures/config_text.h"
#include "plugbase.h"

using corvane_test::ChildResult;
using corvane_test::ConfigText;
using corvane_test::RunInChild;

namespace {

// Flattens the linked list in its stored order into "keyword|opts" strings, so one comparison
// covers content, count and order. Missing options become "(null)", which keeps them distinct from
// empty ones.
std::vector<std::string> OutputOpts(CorvaneConfig *cv)
{
    std::vector<std::string> opts;
    for (OutputConfig *c = cv->output_configs; c != nullptr; c = c->next)
        opts.push_back(std::string(c->keyword) + "|" + (c->opts ? c->opts : "(null)"));
    return opts;
}

TEST(ParserTest, BlankAndCommentLinesLeaveTheDefaults)
{
    ConfigText conf;
    // The last line holds a real directive behind a comment sign. If it were parsed, run_flags
    // would no longer be 0.
    CorvaneConfig *cv = conf.Parse("\n   # note\n; note\n\t\n#config daemon\n");
    EXPECT_EQ(cv->alert_on_each_packet_in_stream_flag, 1);
    EXPECT_EQ(cv->user_id, -1);
    EXPECT_EQ(cv->group_id, -1);
    EXPECT_EQ(cv->run_flags, 0);
    EXPECT_EQ(cv->output_configs, nullptr);
    EXPECT_NE(cv->ip_vartable, nullptr);
    // The parser's working globals must be back at rest after a successful parse. Otherwise a
    // later message would carry a stale position.
    EXPECT_EQ(corvane_conf_for_parsing, nullptr);
    EXPECT_EQ(file_name, nullptr);
    EXPECT_EQ(file_line, 0);
}

TEST(ParserTest, KeywordsMatchInAnyCaseAndUnknownOnesAreIgnored)
{
    ConfigText conf;
    // Variables are expanded before the keyword is looked up: "$CFG utc" becomes "config utc" and
    // sets the UTC flag, while "$KW at all" becomes "nothing at all", an unknown keyword that is
    // skipped like "foo".
    CorvaneConfig *cv = conf.Parse("CONFIG daemon\n"
                                   "Output alert_x: a.log\n"
                                   "foo bar\n"
                                   "var KW nothing\n"
                                   "$KW at all\n"
                                   "var CFG config\n"
                                   "$CFG utc\n");
    EXPECT_TRUE(cv->run_flags & RUN_FLAG__DAEMON);
    EXPECT_TRUE(cv->output_flags & OUTPUT_FLAG__USE_UTC);
    EXPECT_EQ(OutputOpts(cv), (std::vector<std::string>{"alert_x|a.log"}));
}

TEST(ParserTest, ContinuationLinesJoin)
{
    // Blank and comment lines between the parts do not end a continuation. Parts are joined with
    // nothing in between, so "al", "ert_" and "x: d" plus ".log" give "alert_x: d.log". In the
    // case with no further line after the backslash, no output is recorded.
    struct Case {
        const char *text;
        std::vector<std::string> outputs;
    } cases[] = {
        /* the blank before the backslash stays, the continuation's leading blanks go */
        {"output alert_x: \\\n   a.log\n", {"alert_x|a.log"}},
        {"output alert_x:\\   \t\nb.log\n", {"alert_x|b.log"}},
        {"output alert_x:\\\n\n# between\n   ; too\nc.log\n", {"alert_x|c.log"}},
        /* a backslash inside a line is plain text */
        {"output alert_x: a\\b c\n", {"alert_x|a\\b c"}},
        {"output alert_x: \\\n", {}},
        {"output al\\\nert_\\\nx: d\\\n.log\n", {"alert_x|d.log"}},
    };
    for (const Case &c : cases) {
        ConfigText conf;
        EXPECT_EQ(OutputOpts(conf.Parse(c.text)), c.outputs) << c.text;
    }
}

TEST(ParserTest, ErrorsNameTheFileAndLine)
{
    struct Case {
        const char *text;
        int line;
        const char *message;
    } cases[] = {
        {"# a\nconfig\n", 2, "Invalid configuration line: config\n"},
        {"config daemon # note\n", 1, "Unknown config directive: daemon # note."},
        {"\n\nconfig \\\nunknown_\\\n\nopt\\\nion\n", 7, "Unknown config directive: unknown_option."},
        {"config logdir: $NOPE\n", 1, "Undefined variable name: NOPE."},
        {"$NOPE x\n", 1, "Undefined variable name: NOPE."},
    };
    for (const Case &c : cases) {
        ConfigText conf;
        EXPECT_TRUE(conf.FailsAt(c.text, c.line, c.message));
    }
}

TEST(ParserTest, PhysicalLineLimitAppliesToCommentsToo)
{
    ConfigText conf;
    std::string ok = "#" + std::string(32764, 'x') + "\n"; /* 32766 with its line end */
    ChildResult r = conf.ParseInChild(ok + "config utc\n");
    EXPECT_EQ(r.status, 0) << r.err;

    // One character more than above: 1 + 32765 + 1 = 32767, which fills 32768 bytes together with
    // the terminator and is refused.
    std::string full = "#" + std::string(32765, 'x') + "\n";
    // The good first line shows that the error counts lines and names the second.
    r = conf.ParseInChild("config utc\n" + full);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(conf.ErrorAt(2,
                            "Line greater than or equal to 32768 characters which is more than the "
                            "parser is willing to handle.  Try splitting it up on multiple lines if possible.")),
              std::string::npos)
        << r.err;
}

TEST(ParserTest, JoinedLineLimit)
{
    /* The joined line needs strlen + 1 bytes: 65534 is the largest accepted. */
    auto text = [](size_t last) {
        // The prefix has 17 characters. With 5515 the text is 17 + 60000 + 5515 = 65532, and the
        // line end and terminator bring it to 65534. One more character reaches the limit.
        return "config hostname: " + std::string(30000, 'a') + "\\\n" + std::string(30000, 'b') +
               "\\\n" + std::string(last, 'c') + "\n";
    };

    ConfigText conf;
    CorvaneConfig *cv = conf.Parse(text(5515));
    ASSERT_NE(cv->hostname, nullptr);
    // The value excludes the directive and its blank: 30000 + 30000 + 5515.
    EXPECT_EQ(strlen(cv->hostname), 65515u);

    ChildResult r = conf.ParseInChild(text(5516));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(conf.path() + "(3) Rule greater than or equal to 65535 characters"), std::string::npos)
        << r.err.substr(0, 200);
}

TEST(ParserTest, FileOpenFailureNamesTheFileOnly)
{
    ConfigText conf;
    // The global path is heap memory, so the old string is freed before a new copy takes its
    // place.
    free(corvane_conf_file);
    std::string missing = conf.dir() / "missing.conf";
    corvane_conf_file = strdup(missing.c_str());
    ChildResult r = RunInChild([&] { conf.Reparse(); });
    EXPECT_EQ(r.status, 1);
    // "ERROR: " is followed directly by the text, with no "(line)" part, as no line has been read
    // yet.
    EXPECT_NE(r.err.find("ERROR: Unable to open config file \"" + missing + "\": No such file or directory.\n"),
              std::string::npos)
        << r.err;
}

TEST(ParserTest, AFileNamedNullIsNotRead)
{
    ConfigText conf;
    free(corvane_conf_file);
    // The bare word "null" as path means that there is no file, so the parse succeeds and yields
    // the defaults instead of an open error.
    corvane_conf_file = strdup("null");
    CorvaneConfig *cv = conf.Reparse();
    EXPECT_EQ(cv->alert_on_each_packet_in_stream_flag, 1);
    EXPECT_EQ(cv->run_flags, 0);
}

TEST(ParserTest, ParseErrorAndMessageWithoutAPosition)
{
    ConfigText conf;
    // ParseMessage returns and ParseError ends the process, so their order lets one child show
    // both.
    ChildResult r = RunInChild([] {
        ParseMessage("%s", "plain note");
        ParseError("%s %d", "bare text", 7);
    });
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("plain note\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("ERROR: bare text 7\n"), std::string::npos) << r.err;

    r = RunInChild([] {
        // Setting the position inside the child leaves the globals of the test process untouched.
        static char name[] = "x.conf";
        file_name = name;
        file_line = 12;
        ParseMessage("%s", "with position");
        ParseError("Bad umask: %s", "999");
    });
    EXPECT_NE(r.err.find("x.conf(12) with position\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("ERROR: x.conf(12) Bad umask: 999\n"), std::string::npos) << r.err;
}

TEST(ParserTest, FileTextsAreNeverFormats)
{
    ConfigText conf;
    // The directive is echoed in the error. It has to be passed as an argument, since as a format
    // "%s" and "%n" would access arguments that do not exist.
    ChildResult r = conf.ParseInChild("config %s%n%s: x\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(conf.ErrorAt(1, "Unknown config directive: %s%n%s.")), std::string::npos) << r.err;
}

TEST(ParserTest, ProcessFileOption)
{
    ConfigText conf;
    CorvaneConfig *cv = CorvaneConfNew();
    cv->log_dir = strdup("/var/log/x");
    auto path = [](CorvaneConfig *c, const char *name) {
        // The returned path is heap memory owned by the caller, hence the copy and the free.
        char *p = ProcessFileOption(c, name);
        std::string s = p;
        free(p);
        return s;
    };
    EXPECT_EQ(path(cv, "alert.log"), "/var/log/x/alert.log");
    EXPECT_EQ(path(cv, "/tmp/a.log"), "/tmp/a.log");
    /* no record given: the active one, which has no log directory */
    EXPECT_EQ(path(nullptr, "alert.log"), "/var/log/corvane/alert.log");

    // ".." is refused in a relative name and in the middle of an absolute one.
    for (const char *bad : {"../a.log", "/tmp/../a"}) {
        ChildResult r = RunInChild([&] { path(cv, bad); });
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("file definition contains \"..\".  Do not do that!\n"), std::string::npos);
    }
    ChildResult r = RunInChild([&] { path(cv, nullptr); });
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("no arguement in this file option"), std::string::npos);
    CorvaneConfFree(cv);
}

TEST(ParserTest, ArgumentUtilities)
{
    // Leading blanks are dropped and commas become the given separator, except inside brackets,
    // where "b,c" stays one argument.
    char rule[] = "  a,[b,c],d";
    char *r = FixSeparators(rule, ' ', nullptr);
    EXPECT_STREQ(r, "a [b,c] d");

    char arg[] = "  name value with blanks";
    char *nam = nullptr;
    char *val = nullptr;
    // The split is at the first blank after the name, so later blanks remain part of the value.
    GetNameValue(arg, &nam, &val, nullptr);
    EXPECT_STREQ(nam, "name");
    EXPECT_STREQ(val, "value with blanks");

    char lone[] = "name";
    // Without an option name a missing value is accepted and comes back as an empty string. With
    // one, as in the child below, it is fatal.
    GetNameValue(lone, &nam, &val, nullptr);
    EXPECT_STREQ(nam, "name");
    EXPECT_STREQ(val, "");

    ConfigText conf;
    ChildResult res = RunInChild([] {
        char again[] = "name";
        char *n = nullptr;
        char *v = nullptr;
        GetNameValue(again, &n, &v, "myopt");
    });
    EXPECT_EQ(res.status, 1);
    EXPECT_NE(res.err.find("=> myopt: name value pair expected: name\n"), std::string::npos) << res.err;
}

TEST(ParserTest, ContinuationCheck)
{
    // Blanks after the backslash are tolerated. The text is cut in place at the backslash, which
    // leaves the blank before it. A line that does not continue is left unchanged.
    char a[] = "abc \\  \t";
    EXPECT_EQ(ContinuationCheck(a), 1);
    EXPECT_STREQ(a, "abc ");
    char b[] = "a\\b c\n";
    EXPECT_EQ(ContinuationCheck(b), 0);
    EXPECT_STREQ(b, "a\\b c\n");
}

} // namespace
