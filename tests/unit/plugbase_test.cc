/*
 * Drives output plugins through their whole sequence: keywords are registered, output lines are
 * parsed into the record, ConfigureOutputPlugins runs the matching init functions, and these add
 * callbacks to AlertList or LogList for CallOutputPlugins to run. The fake plugins note their
 * arguments in init_args and their calls in calls, so order can be compared as plain lists. The
 * lists, the keyword table and corvane_conf are global, so the fixture builds and frees them
 * around each test.
 */
#include "plugbase.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corvane.h"
#include "parser.h"

namespace {

std::vector<std::string> calls;
std::vector<std::string> init_args;

// The argument given at registration is a string literal, so it identifies the instance and
// outlives the list.
void Record(Packet *, void *, uint32_t, void *arg) { calls.push_back(static_cast<const char *>(arg)); }

void InitA(char *args)
{
    init_args.push_back(args ? args : "(null)");
    // The label follows the number of inits so far: the first instance is "A1", a later one "A2".
    AddFuncToOutputList(Record, OUTPUT_TYPE__ALERT, (void *)(init_args.size() == 1 ? "A1" : "A2"));
}
void InitL(char *) { AddFuncToOutputList(Record, OUTPUT_TYPE__LOG, (void *)"L1"); }

class PlugbaseTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        calls.clear();
        init_args.clear();
        corvane_conf = CorvaneConfNew();
        RegisterOutputPlugin("alert_x", OUTPUT_TYPE_FLAG__ALERT, InitA);
        RegisterOutputPlugin("log_x", OUTPUT_TYPE_FLAG__LOG, InitL);
    }
    void TearDown() override
    {
        // The lists are freed before their pointers are cleared, so the next test starts empty.
        // The keyword table must go too, since SetUp registers the same keywords again and a
        // duplicate is fatal.
        FreeOutputList(AlertList);
        FreeOutputList(LogList);
        AlertList = LogList = nullptr;
        FreeOutputConfigFuncs();
        CorvaneConfFree(corvane_conf);
        corvane_conf = nullptr;
    }
    void Line(const char *text)
    {
        // ParseOutput takes writable text, so it gets a private copy of the literal.
        std::string s = text;
        ParseOutput(corvane_conf, s.data());
    }
};

TEST_F(PlugbaseTest, LinesConfigureInstancesInFileOrderWithTheirArguments)
{
    Line("ALERT_X");
    Line("log_x");
    Line("Alert_X: stdout");
    ConfigureOutputPlugins(corvane_conf);
    // InitL records nothing, so the log line between the two alert lines leaves no entry. A line
    // without options passes a null argument.
    EXPECT_EQ(init_args, (std::vector<std::string>{"(null)", "stdout"}));
}

TEST_F(PlugbaseTest, PacketDispatchCallsAlertsFirstEventAloneLogsFirst)
{
    Line("alert_x");
    Line("log_x");
    Line("alert_x: second");
    ConfigureOutputPlugins(corvane_conf);

    // The special type reaches both lists, alerts before logs. The plain alert type below runs the
    // logs first.
    CallOutputPlugins(OUTPUT_TYPE__SPECIAL, nullptr, nullptr, 0);
    EXPECT_EQ(calls, (std::vector<std::string>{"A1", "A2", "L1"}));
    calls.clear();
    CallOutputPlugins(OUTPUT_TYPE__ALERT, nullptr, nullptr, 0);
    EXPECT_EQ(calls, (std::vector<std::string>{"L1", "A1", "A2"}));
}

TEST_F(PlugbaseTest, MergeRemovesFileLinesOfTheCommandLinesTypeAndPutsCopiesFirst)
{
    CorvaneConfig *cmd = CorvaneConfNew();
    std::string a = "alert_x: cmd", l = "log_x";
    // The command line names an alert output, so the file's alert line is dropped while its log
    // line, being of another type, survives behind the copied entry.
    ParseOutput(cmd, a.data());
    Line("alert_x: file");
    Line("log_x");
    corvane_conf->run_mode = RUN_MODE__TEST;
    ResolveOutputPlugins(cmd, corvane_conf);
    ASSERT_NE(corvane_conf->output_configs, nullptr);
    EXPECT_STREQ(corvane_conf->output_configs->keyword, "alert_x");
    EXPECT_STREQ(corvane_conf->output_configs->opts, "cmd");
    ASSERT_NE(corvane_conf->output_configs->next, nullptr);
    EXPECT_STREQ(corvane_conf->output_configs->next->keyword, "log_x");
    EXPECT_EQ(corvane_conf->output_configs->next->next, nullptr);
    // The merged entry is a copy, so this record can be freed apart from the one TearDown frees.
    CorvaneConfFree(cmd);
}

using PlugbaseDeathTest = PlugbaseTest;

TEST_F(PlugbaseDeathTest, DuplicateKeywordIsFatal)
{
    // Keywords are compared without regard to case, so this clashes with "alert_x" from SetUp.
    // gtest runs the statement in a child process.
    EXPECT_EXIT(RegisterOutputPlugin("ALERT_x", 1, InitA), ::testing::ExitedWithCode(1),
                "ERROR: Duplicate output keyword: ALERT_x\nFatal Error, Quitting..");
}

TEST_F(PlugbaseDeathTest, UnknownKeywordNamesFileAndLine)
{
    char fname[] = "my.conf";
    file_name = fname;
    file_line = 12;
    Line("foo: bar");
    // Clearing the position before configuring proves that the entry kept the one it was parsed
    // at. The parentheses in the pattern are escaped because it is a regular expression.
    file_name = nullptr;
    file_line = 0;
    EXPECT_EXIT(ConfigureOutputPlugins(corvane_conf), ::testing::ExitedWithCode(1),
                "my.conf\\(12\\) Unknown output plugin: \"foo\"");
}

TEST_F(PlugbaseDeathTest, LineWithoutKeywordIsAConfigurationError)
{
    char fname[] = "my.conf";
    file_name = fname;
    file_line = 3;
    // This error is raised while parsing, so the globals must still be set here. They are cleared
    // afterwards because fname is a local array.
    EXPECT_EXIT(Line(" : "), ::testing::ExitedWithCode(1), "my.conf\\(3\\) ");
    file_name = nullptr;
    file_line = 0;
}

} // namespace
