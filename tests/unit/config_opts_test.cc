/*
 * Runs lines of configuration text through the parser and compares the resulting CorvaneConfig, or
 * the error and its line number, with what each line should give. Text that must parse is read in
 * the test process, so members and lists can be inspected directly. Input expected to end the
 * process or print a message goes through a child, whose exit status and stderr are then examined.
 * Some handlers are also called directly, without any configuration text. Those calls need a
 * record from CorvaneConfNew or ConfigText, and writable character arrays, because the handlers
 * take plain char pointers.
 */
#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "fixtures/config_text.h"
#include "kqutil/kq_ip.h"
#include "map.h"
#include "parser.h"

using corvane_test::ChildResult;
using corvane_test::ConfigText;
using corvane_test::RunInChild;
using corvane_test::WriteFile;

namespace {

// Flag members are compared with == rather than tested by bit, so a row also fails if its option
// sets an extra flag. Daemon, for instance, must give exactly the daemon run flag plus quiet
// logging. The rows with a repeated option pin down which value wins: the last one for gen_file,
// sid_file and waldo_file, the first one for hostname.
TEST(ConfigOptsTest, EveryOptionSetsItsMember)
{
    // Numbers follow C notation: umask 022 is octal and gives 18, 0x1ff gives 511, the highest
    // mask used here, and a label chain length of 0x10 gives 16. A length of -2 ends up as -1, the
    // same as giving no argument. The set_gid and set_uid pairs appear in both orders because an
    // explicit group must survive whichever line comes first, while set_uid: root alone also fills
    // in the group.
    struct Case {
        const char *text;
        // Returns true when the parsed record holds the expected value. Rows that pass a string
        // member to strcmp rely on the option having set it, since a null pointer there would
        // crash the test instead of failing it.
        std::function<bool(CorvaneConfig *)> check;
    } cases[] = {
        {"config disable_alert_on_each_packet_in_stream",
         [](CorvaneConfig *c) { return c->alert_on_each_packet_in_stream_flag == 0; }},
        {"config alert_on_each_packet_in_stream",
         [](CorvaneConfig *c) { return c->alert_on_each_packet_in_stream_flag == 1; }},
        {"config event_cache_size: 10", [](CorvaneConfig *c) { return c->event_cache_size == 10; }},
        {"config event_cache_size: 4294967295", [](CorvaneConfig *c) { return c->event_cache_size == 4294967295u; }},
        {"config event_cache_size", [](CorvaneConfig *c) { return c->event_cache_size == 0; }},
        {"config alert_with_interface_name",
         [](CorvaneConfig *c) { return c->output_flags == OUTPUT_FLAG__ALERT_IFACE; }},
        {"config archivedir: /arch", [](CorvaneConfig *c) { return !strcmp(c->archive_dir, "/arch"); }},
        {"config chroot: /jail", [](CorvaneConfig *c) { return !strcmp(c->chroot_dir, "/jail"); }},
        {"config Daemon",
         [](CorvaneConfig *c) { return c->run_flags == RUN_FLAG__DAEMON && c->logging_flags == LOGGING_FLAG__QUIET; }},
        {"config : daemon", [](CorvaneConfig *c) { return c->run_flags == RUN_FLAG__DAEMON; }},
        {"config DAEMON: yes", [](CorvaneConfig *c) { return c->run_flags == RUN_FLAG__DAEMON; }},
        {"config decode_data_link", [](CorvaneConfig *c) { return c->output_flags == OUTPUT_FLAG__SHOW_DATA_LINK; }},
        {"config dump_chars_only", [](CorvaneConfig *c) { return c->output_flags == OUTPUT_FLAG__CHAR_DATA; }},
        {"config dump_payload", [](CorvaneConfig *c) { return c->output_flags == OUTPUT_FLAG__APP_DATA; }},
        {"config dump_payload_verbose", [](CorvaneConfig *c) { return c->output_flags == OUTPUT_FLAG__VERBOSE_DUMP; }},
        {"config gen_file: /g.map\nconfig gen_file: /g2.map",
         [](CorvaneConfig *c) { return !strcmp(c->gen_msg_file, "/g2.map"); }},
        {"config sid_file: /s.map\nconfig sid_file: /s2.map",
         [](CorvaneConfig *c) { return !strcmp(c->sid_msg_file, "/s2.map"); }},
        {"config hostname: one\nconfig hostname: two", [](CorvaneConfig *c) { return !strcmp(c->hostname, "one"); }},
        {"config interface: eth0", [](CorvaneConfig *c) { return !strcmp(c->interface, "eth0"); }},
        {"config logdir: /a: b", [](CorvaneConfig *c) { return !strcmp(c->log_dir, "/a: b"); }},
        {"config obfuscate", [](CorvaneConfig *c) { return c->output_flags == OUTPUT_FLAG__OBFUSCATE; }},
        {"config process_new_records_only", [](CorvaneConfig *c) { return c->process_new_records_only_flag == 1; }},
        {"config quiet", [](CorvaneConfig *c) { return c->logging_flags == LOGGING_FLAG__QUIET; }},
        {"config show_year", [](CorvaneConfig *c) { return c->output_flags == OUTPUT_FLAG__INCLUDE_YEAR; }},
        {"config utc", [](CorvaneConfig *c) { return c->output_flags == OUTPUT_FLAG__USE_UTC; }},
        {"config verbose", [](CorvaneConfig *c) { return c->logging_flags == LOGGING_FLAG__VERBOSE; }},
        {"config umask: 022", [](CorvaneConfig *c) { return c->file_mask == 18; }},
        {"config umask: 0x1ff", [](CorvaneConfig *c) { return c->file_mask == 511; }},
        {"config umask: 0", [](CorvaneConfig *c) { return c->file_mask == 0; }},
        {"config waldo_file: /w\nconfig waldo_file: /w2",
         [](CorvaneConfig *c) { return !strcmp(c->waldo.filepath, "/w2") && c->waldo.state == WALDO_STATE_ENABLED; }},
        {"config max_mpls_labelchain_len", [](CorvaneConfig *c) { return c->mpls_stack_depth == -1; }},
        {"config max_mpls_labelchain_len: -1", [](CorvaneConfig *c) { return c->mpls_stack_depth == -1; }},
        {"config max_mpls_labelchain_len: -2", [](CorvaneConfig *c) { return c->mpls_stack_depth == -1; }},
        {"config max_mpls_labelchain_len: 0x10", [](CorvaneConfig *c) { return c->mpls_stack_depth == 16; }},
        {"config mpls_payload_type", [](CorvaneConfig *c) { return c->mpls_payload_type == 1; }},
        {"config mpls_payload_type: IPv6", [](CorvaneConfig *c) { return c->mpls_payload_type == 3; }},
        {"config mpls_payload_type: ethernet", [](CorvaneConfig *c) { return c->mpls_payload_type == 2; }},
        {"config set_gid: 10\nconfig set_uid: 0",
         [](CorvaneConfig *c) { return c->group_id == 10 && c->user_id == 0; }},
        {"config set_uid: 0\nconfig set_gid: 10",
         [](CorvaneConfig *c) { return c->group_id == 10 && c->user_id == 0; }},
        {"config set_uid: root", [](CorvaneConfig *c) { return c->user_id == 0 && c->group_id == 0; }},
        {"config set_gid: 3\nconfig set_uid: 2147480000",
         [](CorvaneConfig *c) { return c->user_id == 2147480000 && c->group_id == 3; }},
        {"config reference_net: 10.1.0.0/16",
         [](CorvaneConfig *c) { return c->homenet.family == AF_INET && c->homenet.bits == 16; }},
    };
    // Each row gets its own ConfigText, so flags and only-once marks from one row can't affect the
    // next.
    for (const Case &c : cases) {
        ConfigText conf;
        CorvaneConfig *cv = conf.Parse(std::string(c.text) + "\n");
        EXPECT_TRUE(c.check(cv)) << c.text;
    }
}

// The numeric rows sit just past a limit: umask 512 is one above 0x1ff, 2147483648 is one above
// the largest signed 32-bit id, and 4294967296 is one above the largest cache size. 0800 fails
// because its leading zero makes it octal, where 8 is not a digit. User 2147480000 is unknown here
// but accepted in the table above, where a set_gid line comes first and no group has to be looked
// up.
TEST(ConfigOptsTest, OptionErrors)
{
    struct Case {
        const char *text;
        int line;
        // Expected text with the option name spelled as the input had it, so LogDir keeps its
        // capitals even though options match without regard to case.
        std::string message;
    } cases[] = {
        {"config logdir", 1, "Config option \"logdir\" requires arguments."},
        {"config LogDir:", 1, "Config option \"LogDir\" requires arguments."},
        {"config logdir: /a\nconfig logdir: /b", 2, "Config option \"logdir\" can only be configured once."},
        /* the only-once test comes first */
        {"config utc\nconfig utc: x\nconfig umask", 2, "Config option \"utc\" can only be configured once."},
        {"config event_cache_size\nconfig event_cache_size: 10", 2,
         "Config option \"event_cache_size\" can only be configured once."},
        {"config disable-alert-on-each-packet-in-stream", 1,
         "Unknown config directive: disable-alert-on-each-packet-in-stream."},
        {"config :::", 1, "Unknown config directive: ."},
        {"var C :\nconfig $C", 2, "Unknown config directive: ."},
        {"config umask: 512", 1, "Bad umask: 512"},
        {"config umask: -1", 1, "Bad umask: -1"},
        {"config umask: 0800", 1, "Bad umask: 0800"},
        {"config umask: 18x", 1, "Bad umask: 18x"},
        {"config mpls_payload_type: mpls", 1, "Non supported mpls payload type: mpls."},
        {"config set_uid: 2147483648", 1, "User id \"2147483648\" out of range."},
        {"config set_uid: 99999999999999999999999", 1, "User id \"99999999999999999999999\" out of range."},
        {"config set_gid: 2147483648", 1, "Group id \"2147483648\" out of range."},
        {"config set_uid: 123abc", 1, "User \"123abc\" unknown."},
        {"config set_gid: no_such_group_x", 1, "Group \"no_such_group_x\" unknown."},
        {"config set_uid: 2147480000", 1, "User \"2147480000\" unknown."},
        {"config event_cache_size: 4294967296", 1, "Invalid event cache size: 4294967296.  Must fit in 32 bits."},
        {"config event_cache_size: -1", 1, "Invalid event cache size: -1.  Must fit in 32 bits."},
        /* a value that is no number is an error, not a silent default */
        {"config event_cache_size: lots", 1, "Invalid event cache size: lots.  Must be a number."},
        {"config event_cache_size: 12abc", 1, "Invalid event cache size: 12abc.  Must be a number."},
        {"config max_mpls_labelchain_len: x", 1, "Invalid MPLS label chain length: x.  Must be a number."},
        {"config max_mpls_labelchain_len: 5x", 1, "Invalid MPLS label chain length: 5x.  Must be a number."},
        {"config reference_net: 10.0.0.0/33", 1, "Invalid reference_net address: 10.0.0.0/33."},
        {"config reference_net: nonsense", 1, "Invalid reference_net address: nonsense."},
        {"config pid_path: /x", 1, "Unknown config directive: pid_path."},
        {"config classification: a, b", 1, "Invalid classification config: a, b."},
        {"config reference: a b c", 1, "Reference config requires at most two arguments: \"name [<url>]\"."},
    };
    for (const Case &c : cases) {
        ConfigText conf;
        EXPECT_TRUE(conf.FailsAt(std::string(c.text) + "\n", c.line, c.message));
    }
}

// An empty string read as a number would give 0, which is root's id. Both handlers must therefore
// stop with an error instead of accepting it.
TEST(ConfigOptsTest, EmptyIdsAreRefusedNotTakenAsRoot)
{
    CorvaneConfig *cv = CorvaneConfNew();
    corvane_conf = cv;
    char empty[] = "";
    // The handler ends the process on an error, so it runs in a child and the test can go on to
    // check the status and message.
    ChildResult r = RunInChild([&] { ConfigSetUid(cv, empty); });
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("ERROR: User id \"\" out of range.\n"), std::string::npos) << r.err;
    r = RunInChild([&] { ConfigSetGid(cv, empty); });
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("ERROR: Group id \"\" out of range.\n"), std::string::npos) << r.err;
    // -1 marks an id that has not been set, which keeps it distinct from 0, a valid id.
    EXPECT_EQ(cv->user_id, -1);
    EXPECT_EQ(cv->group_id, -1);
    CorvaneConfFree(cv);
    corvane_conf = nullptr;
}

// Names are compared without regard to case, so WEB repeats web and is dropped, and the first
// definition keeps its text and priority. A backslash before a comma keeps that comma inside the
// field. Priorities also use C notation: 0x3 is 3 and 010 is 8.
TEST(ConfigOptsTest, ClassificationsAreNumberedAndDuplicatesIgnored)
{
    ConfigText conf;
    CorvaneConfig *cv = conf.Parse("config classification: web, Web attack, 2\n"
                                   "config classification: WEB, other, 1\n"
                                   "config classification: a\\, b, c, 0x3\n"
                                   "config classification: scan, Scanning, 010\n");
    std::vector<std::string> got;
    for (ClassType *c = cv->classifications; c != nullptr; c = c->next)
        got.push_back(std::string(c->type) + "|" + c->name + "|" + std::to_string(c->id) + "|" +
                      std::to_string(c->priority));
    // The newest entry is at the head of the list, so the order is the reverse of the text. The
    // ignored duplicate uses up no id: web is 1, "a, b" is 2 and scan is 3.
    EXPECT_EQ(got, (std::vector<std::string>{"scan|Scanning|3|8", "a, b|c|2|3", "web|Web attack|1|2"}));

    // The same duplicate is parsed again in a child to capture its message. Status 0 shows that it
    // is only a warning, unlike the bad priorities below, which end the parse with status 1.
    ChildResult r = conf.ParseInChild("config classification: web, Web attack, 2\n"
                                      "config classification: WEB, other, 1\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find(conf.path() + "(2): Duplicate classification \"WEB\"found, ignoring this line\n"),
              std::string::npos)
        << r.err;

    // Zero and negative values, trailing text and numbers too large are all refused. 4294967296 is
    // 2 to the 32nd, which would become 0 if it were cut to 32 bits.
    for (const char *bad : {"0", "-1", "2x", "99999999999999999999", "4294967296"}) {
        r = conf.ParseInChild(std::string("config classification: x, y, ") + bad + "\n");
        EXPECT_EQ(r.status, 1) << bad;
        EXPECT_NE(r.err.find(conf.ErrorAt(1, std::string("Invalid argument for classification priority configuration: ") +
                                             bad + ".  Must be a positive integer.")),
                  std::string::npos)
            << r.err;
    }
}

// The named files are read when their line is parsed, not after the rest of the configuration, so
// their entries take their place among those given directly.
TEST(ConfigOptsTest, ReferencesAndMapFilesAreReadAtOnce)
{
    ConfigText conf;
    std::string ref = conf.dir() / "reference.config";
    std::string cls = conf.dir() / "classification.config";
    WriteFile(ref, "config reference: bugtraq http://www.securityfocus.com/bid/\n");
    WriteFile(cls, "config classification: misc, Misc activity, 3\n");
    CorvaneConfig *cv = conf.Parse("config reference: cve http://cve.example/?name=\n"
                                   "config reference: local\n"
                                   "config reference_file: " + ref + "\n"
                                   "config classification: web, Web attack, 2\n"
                                   "config classification_file: " + cls + "\n");
    std::vector<std::string> refs;
    for (ReferenceSystemNode *r = cv->references; r != nullptr; r = r->next)
        refs.push_back(std::string(r->name) + "|" + (r->url ? r->url : "(null)"));
    // bugtraq comes from the file named last and so heads the list, ahead of the two entries
    // parsed before it. A reference without a URL keeps a null pointer, not an empty string.
    EXPECT_EQ(refs, (std::vector<std::string>{"bugtraq|http://www.securityfocus.com/bid/", "local|(null)",
                                              "cve|http://cve.example/?name="}));
    // The two options differ in what they leave behind: the reference file's path is not kept in
    // the record, while the classification file's path is.
    EXPECT_EQ(cv->reference_file, nullptr);
    ASSERT_NE(cv->class_file, nullptr);
    EXPECT_EQ(cv->class_file, cls);
    ASSERT_NE(cv->classifications, nullptr);
    EXPECT_STREQ(cv->classifications->type, "misc");
    // Numbering carries on across files: web took id 1 in the main text, so misc from the included
    // file gets 2.
    EXPECT_EQ(cv->classifications->id, 2u);

    /* an unreadable map file is reported and the parse goes on */
    ChildResult r = conf.ParseInChild("config reference_file: /nonexistent/ref\nconfig utc\n");
    EXPECT_EQ(r.status, 0) << r.err;
}

// A path may have at most 1023 characters, which leaves room for the terminator in 1024 bytes. The
// slash plus 1022 letters just fits, and one letter more is an error.
TEST(ConfigOptsTest, BoundedPaths)
{
    ConfigText conf;
    CorvaneConfig *cv = conf.Parse("config waldo_file: /" + std::string(1022, 'w') + "\n");
    EXPECT_EQ(strlen(cv->waldo.filepath), 1023u);

    ChildResult r = conf.ParseInChild("config waldo_file: /" + std::string(1023, 'w') + "\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("ERROR: corvane: waldo filepath too long\n"), std::string::npos);

    // With 1024 characters this is one over the limit for each of the three handlers below.
    std::string long_text(1024, 'd');
    r = RunInChild([&] { ConfigSpoolDirectory(cv, long_text.data()); });
    EXPECT_NE(r.err.find("ERROR: corvane: spool directory too long\n"), std::string::npos);
    r = RunInChild([&] { ConfigSpoolFilebase(cv, long_text.data()); });
    EXPECT_NE(r.err.find("ERROR: corvane: spool filebase too long\n"), std::string::npos);
    r = RunInChild([&] { ConfigPidPath(cv, long_text.data()); });
    EXPECT_NE(r.err.find("Found pid path directive (" + long_text + ")\n"), std::string::npos);
    EXPECT_NE(r.err.find("ERROR: Pid path too long.\n"), std::string::npos);

    char pid[] = "/run/x";
    // A path that fits is stored and also turns on creation of the pid file, so no separate call
    // is needed for that.
    ConfigPidPath(cv, pid);
    EXPECT_STREQ(cv->pid_path, "/run/x");
    EXPECT_TRUE(cv->run_flags & RUN_FLAG__CREATE_PID_FILE);
}

TEST(ConfigOptsTest, HandlersWithoutAnOptionRow)
{
    CorvaneConfig *cv = CorvaneConfNew();
    ConfigCreatePidFile(cv, nullptr);
    ConfigNoLoggingTimestamps(cv, nullptr);
    char net[] = "192.0.2.0/24";
    ConfigObfuscationMask(cv, net);
    EXPECT_EQ(cv->run_flags, RUN_FLAG__CREATE_PID_FILE);
    EXPECT_EQ(cv->output_flags, OUTPUT_FLAG__NO_TIMESTAMP | OUTPUT_FLAG__OBFUSCATE);
    EXPECT_EQ(cv->obfuscation_net.bits, 24);

    /* a NULL record or text changes nothing */
    ConfigLogDir(nullptr, net);
    ConfigLogDir(cv, nullptr);
    ConfigDaemon(nullptr, nullptr);
    EXPECT_EQ(cv->log_dir, nullptr);
    CorvaneConfFree(cv);
}

// Each of these options may appear only once per reading. If the marks outlived the first parse,
// the second would stop at logdir with the "can only be configured once" error.
TEST(ConfigOptsTest, RereadingClearsTheOnlyOnceMarks)
{
    ConfigText conf;
    CorvaneConfig *cv = conf.Parse("config logdir: /a\nconfig utc\nconfig umask: 022\n");
    EXPECT_STREQ(cv->log_dir, "/a");
    cv = conf.Reparse();
    EXPECT_STREQ(cv->log_dir, "/a");
    EXPECT_EQ(cv->file_mask, 18u);
}

// Calling the handler twice on the command-line record raises no only-once error, and the calls
// leave no mark that would make the logdir line in the file look like a repeat. Each record keeps
// its own value, /cmd and /file; merging them is not part of this test.
TEST(ConfigOptsTest, CommandLineCallsIgnoreTheMarks)
{
    ConfigText conf;
    char dir[] = "/cmd";
    ConfigLogDir(conf.cmd_line(), dir);
    ConfigLogDir(conf.cmd_line(), dir);
    CorvaneConfig *cv = conf.Parse("config logdir: /file\n");
    EXPECT_STREQ(conf.cmd_line()->log_dir, "/cmd");
    EXPECT_STREQ(cv->log_dir, "/file");
}

} // namespace
