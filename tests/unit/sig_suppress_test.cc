/*
 * Drives the signature suppression list from configuration text through to output dispatch. Item
 * strings go through ConfigSigSuppress into the list at corvane_conf->ssHead, and the list is
 * rendered as one line of text so that merges can be compared at once. The fixture gives its tests
 * a new global corvane_conf and zeroed pc counters, which have to be in place before items are
 * added or events checked. Input that ends the process is run through RunInChild, which hands back
 * the exit status and the error output. Event ids are stored in network byte order, while the list
 * bounds are plain host numbers.
 */
#include "sig_suppress.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures/config_text.h"
#include "plugbase.h"
#include "unified2.h"

using corvane_test::ChildResult;
using corvane_test::ConfigText;
using corvane_test::RunInChild;

namespace {

// Renders the list in link order, entries separated by one blank: S for a single id, R for a
// range, then gid, lower and upper bound. A single id has equal bounds, so "3:7" becomes "S3:7-7".
// An empty list gives an empty string.
std::string Entries(SigSuppress_list *head)
{
    std::string s;
    for (SigSuppress_list *e = head; e != nullptr; e = e->next)
        s += (s.empty() ? "" : " ") + std::string(e->ss_type == SS_SINGLE ? "S" : "R") + std::to_string(e->gid) +
             ":" + std::to_string(e->ss_min) + "-" + std::to_string(e->ss_max);
    return s;
}

/* A fresh active record, as at start-up, with the items added to it. */
class SigSuppressTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        corvane_conf = CorvaneConfNew();
        // The counters are global too; without this a suppression counted in one test would show
        // up in the next.
        pc = PacketCount{};
    }
    void TearDown() override
    {
        CorvaneConfFree(corvane_conf);
        // Cleared so that nothing later reaches the freed record through the global.
        corvane_conf = nullptr;
    }
    std::string Add(const std::string &items)
    {
        // The parser takes a writable char *, so it gets a private copy and the caller's text
        // stays as it was.
        std::string copy = items;
        ConfigSigSuppress(corvane_conf, copy.data());
        return Entries(corvane_conf->ssHead);
    }
    static Unified2EventCommon Event(uint32_t gid, uint32_t sid)
    {
        Unified2EventCommon ev = {};
        // The ids are in network byte order, as in an event record from a spool file; host order
        // would compare as another number on a little-endian machine.
        ev.generator_id = htonl(gid);
        ev.signature_id = htonl(sid);
        return ev;
    }
};

TEST_F(SigSuppressTest, ItemsMergeIntoAShortList)
{
    // An item without a gid gets gid 1, and only entries of the same gid merge. A single id inside
    // a range is absorbed whichever comes first. A range overlapping one end widens the entry:
    // 100-200 with 50-150 becomes 50-200. One item can widen two entries: 150-350 takes 100-200 up
    // to 350 and 300-400 down to 150, and the results stay separate.
    struct Case {
        const char *items;
        const char *entries;
    } cases[] = {
        {"5", "S1:5-5"},
        {"3:7", "S3:7-7"},
        {"3:100-200", "R3:100-200"},
        {" 5 , 6 ,,7", "S1:5-5 S1:6-6 S1:7-7"},
        {"5,5,1:5", "S1:5-5"},
        {"1:150,1:100-200", "R1:100-200"},
        {"1:150,1:160,1:100-200", "R1:100-200"},
        {"1:100-200,1:150", "R1:100-200"},
        {"1:100-200,1:50-150", "R1:50-200"},
        {"1:100-200,1:150-250", "R1:100-250"},
        {"1:100-200,1:50-100", "R1:50-200"},
        {"1:100-200,1:120-180", "R1:100-200"},
        {"1:100-200,1:100-150", "R1:100-200"},
        {"1:100-200,1:50-250", "R1:100-200 R1:50-250"},
        {"1:100-200,1:200-300", "R1:100-200 R1:200-300"},
        {"1:100-200,2:150", "R1:100-200 S2:150-150"},
        /* the entry that ended the walk is deleted: the new range must be
         * linked to the surviving tail, not to the freed entry */
        {"1:10,1:150,1:100-200", "S1:10-10 R1:100-200"},
        {"2:1,1:150,1:120,1:100-200", "S2:1-1 R1:100-200"},
        {"1:100-200,1:300-400,1:150-350", "R1:100-350 R1:150-400"},
        {"4294967296-4294967300", "R1:4294967296-4294967300"},
    };
    for (const Case &c : cases) {
        // The cases share one record, so the list is emptied first; otherwise a case would merge
        // into the entries of the one before.
        FreeSigSuppression(&corvane_conf->ssHead);
        EXPECT_EQ(Add(c.items), c.entries) << c.items;
    }
}

TEST_F(SigSuppressTest, SyntaxErrorsAreFatal)
{
    struct Case {
        const char *items;
        const char *message;
    } cases[] = {
        {"1:200-100", "ERROR: [ConfigSigSuppress()], Min greater than max, invalid range [200-100] \n"},
        {"100-100", "ERROR: [ConfigSigSuppress()], Min equal than max, invalid range [100-100] \n"},
        {"1-2-3", "ERROR: element[1-2-3] is an invalid range \n"},
        {"abc", "ERROR: [ConfigSigSuppress] \n"},
        {"x:5", "ERROR: [ConfigSigSuppress] \n"},
        {"1:5x", "ERROR: [ConfigSigSuppress] \n"},
        /* a single token is the whole item: a stray ':' is not split away */
        {"1:", "ERROR: [ConfigSigSuppress] \n"},
        {":5", "ERROR: [ConfigSigSuppress] \n"},
    };
    for (const Case &c : cases) {
        // A bad item ends the process with status 1, so each case needs a child to keep the test
        // program running.
        ChildResult r = RunInChild([&] { Add(c.items); });
        EXPECT_EQ(r.status, 1) << c.items;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.items << "\n" << r.err;
    }

    // 300 digits fit no integer type. Only the exit status is checked here, not the wording.
    std::string long_gid = std::string(300, '1') + ":5";
    ChildResult r = RunInChild([&] { Add(long_gid); });
    EXPECT_EQ(r.status, 1);
}

TEST(SigSuppressConfigTest, TheListOfTheActiveRecordGrows)
{
    ConfigText conf;
    CorvaneConfig *cv = conf.Parse("config sig_suppress: 1:100-200\nconfig sig_suppress: 3:7\nconfig sig_suppress\n");
    // The items land in the active record, reached through cmd_line(), and not in the one Parse()
    // returns. The two lines add to the same list, and the third, without an argument, adds
    // nothing.
    EXPECT_EQ(cv->ssHead, nullptr);
    EXPECT_EQ(Entries(conf.cmd_line()->ssHead), "R1:100-200 S3:7-7");
}

TEST_F(SigSuppressTest, SuppressedEventsAreCountedAndReachNoOutput)
{
    // One range, one single id of another gid, and the largest 32-bit sid as a boundary.
    Add("1:100-200,3:7,1:4294967295");
    struct Case {
        uint32_t gid, sid;
        int suppressed;
    } cases[] = {
        {1, 150, 1}, {1, 100, 1}, {1, 200, 1}, {1, 201, 0}, {3, 150, 0}, {3, 7, 1}, {1, 7, 0}, {1, 4294967295u, 1},
    };
    uint64_t expected = 0;
    // Both ends of the range belong to it: 100 and 200 are suppressed, 201 is not. The gid must
    // agree as well, so 3:150 and 1:7 pass although 1:150 and 3:7 are suppressed.
    for (const Case &c : cases) {
        Unified2EventCommon ev = Event(c.gid, c.sid);
        EXPECT_EQ(pbCheckSignatureSuppression(&ev), c.suppressed) << c.gid << ":" << c.sid;
        expected += c.suppressed;
        EXPECT_EQ(pc.total_suppressed, expected);
    }
    // Without an event there is nothing to suppress, so the answer is 0.
    EXPECT_EQ(pbCheckSignatureSuppression(nullptr), 0);

    // Static, so that the lambda can use it without a capture and still convert to a plain
    // function pointer. It is set to 0 separately because a static keeps its value if the test is
    // repeated.
    static int calls;
    calls = 0;
    auto count = [](Packet *, void *, uint32_t, void *) { calls++; };
    AppendOutputFuncList(count, nullptr, &AlertList);
    AppendOutputFuncList(count, nullptr, &LogList);
    Unified2EventCommon hit = Event(1, 150);
    Unified2EventCommon miss = Event(2, 150);
    CallOutputPlugins(OUTPUT_TYPE__ALERT, nullptr, &hit, 7);
    CallOutputPlugins(OUTPUT_TYPE__SPECIAL, nullptr, &hit, 7);
    EXPECT_EQ(calls, 0);
    // A special call reaches the alert and the log list, one function each. The event that is not
    // suppressed makes two calls and the call without an event two more, hence 4.
    CallOutputPlugins(OUTPUT_TYPE__SPECIAL, nullptr, &miss, 7);
    CallOutputPlugins(OUTPUT_TYPE__SPECIAL, nullptr, nullptr, 0);
    EXPECT_EQ(calls, 4);
    FreeOutputList(AlertList);
    FreeOutputList(LogList);
    // The list heads are globals; left as they were, they would point to freed nodes in the next
    // test.
    AlertList = LogList = nullptr;
}

TEST_F(SigSuppressTest, IdsAboveThirtyTwoBitsNeverMatch)
{
    // 4294967296 is 2^32, which cut to 32 bits would be 0 and would wrongly match sid 0. The range
    // begins one below that, so its first id, 4294967295, is still reachable by an event.
    Add("4294967296,1:4294967295-4294967400");
    Unified2EventCommon ev = Event(1, 0);
    EXPECT_EQ(pbCheckSignatureSuppression(&ev), 0);
    ev = Event(1, 4294967295u);
    EXPECT_EQ(pbCheckSignatureSuppression(&ev), 1);
}

TEST_F(SigSuppressTest, DisplayLayout)
{
    ChildResult r = RunInChild([&] { DisplaySigSuppress(CVGetSigSuppressHead()); });
    EXPECT_EQ(r.err, "\n\n+[ Signature Suppress list ]+\n----------------------------\n"
                     "+[No entry in Signature Suppress List]+\n"
                     "----------------------------\n+[ Signature Suppress list ]+\n\n");

    Add("1:100-200,3:7,5000000000");
    r = RunInChild([&] { DisplaySigSuppress(CVGetSigSuppressHead()); });
    EXPECT_EQ(r.err, "\n\n+[ Signature Suppress list ]+\n----------------------------\n"
                     "-- Element type:[RANGE ] gid:[1] sid min:[100] sid max:[200] \n"
                     "-- Element type:[SINGLE] gid:[3] sid min:[7] sid max:[7] \n"
                     "-- Element type:[SINGLE] gid:[1] sid min:[5000000000] sid max:[5000000000] \n"
                     "----------------------------\n+[ Signature Suppress list ]+\n\n");

    // Set before the child runs, so the display sees it. The list still has three entries, and yet
    // nothing is printed.
    corvane_conf->logging_flags |= LOGGING_FLAG__QUIET;
    r = RunInChild([&] { DisplaySigSuppress(CVGetSigSuppressHead()); });
    EXPECT_EQ(r.err, "");
    DisplaySigSuppress(nullptr);
}

TEST_F(SigSuppressTest, UnlinkAndAddRefuseMissingArguments)
{
    SigSuppress_list *head = nullptr;
    SigSuppress_list *c = nullptr;
    SigSuppress_list *p = nullptr;
    // With no current node there is nothing to unlink, and the call answers 1.
    EXPECT_EQ(SigSuppressUnlinkNode(&head, &c, &p), 1);
    EXPECT_EQ(SigSuppressAddElement(nullptr, nullptr), 1);
    SigSuppress_list bad = {};
    bad.ss_type = 7;
    EXPECT_EQ(SigSuppressAddElement(&head, &bad), 0); /* an empty list takes any copy */
    SigSuppress_list single = {};
    single.ss_type = SS_SINGLE;
    // This add meets the stored entry of type 7, which is neither a single id nor a range, and is
    // refused with 1.
    EXPECT_EQ(SigSuppressAddElement(&head, &single), 1);
    FreeSigSuppression(&head);
    EXPECT_EQ(head, nullptr);
}

} // namespace
