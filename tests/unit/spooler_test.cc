/* The spool reader: file discovery, record dispatch with the event cache,
 * the batch loop and the bookmark file, over real spool files written by the
 * fixture writer and real output lists. */
#include "spooler.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "corvane.h"
#include "decode.h"
#include "fixtures/harness.h"
#include "fixtures/spool_reading.h"
#include "fixtures/unified2_writer.h"
#include "plugbase.h"
#include "unified2.h"

namespace {

using corvane_test::TempDir;
using u2w::Bytes;

/* What one output function saw: "A<id>" for an event alone, "P<id>" for a
 * packet with its event, "P-" for a packet without one. */
std::vector<std::string> seen;
// Runs parallel to seen, as does seen_sport: index i in all three describes the same call, so they
// must be filled and cleared together.
std::vector<uint32_t> seen_types;
std::vector<int> seen_sport;

// Stands in for an output plugin. The event id arrives in network byte order and is converted for
// the text; a call without a packet records -1 as its source port, which no real port can equal.
void RecordOutput(Packet *p, void *event, uint32_t event_type, void *)
{
    std::string id = event ? std::to_string(ntohl(static_cast<Unified2EventCommon *>(event)->event_id)) : "-";
    seen.push_back((p ? "P" : "A") + id);
    seen_types.push_back(event_type);
    seen_sport.push_back(p ? p->sp : -1);
}

// Holds a temporary directory and the global state that the reader uses. Tests write a spool file,
// dispatch it and look at what RecordOutput noted.
class SpoolerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        seen.clear();
        seen_types.clear();
        seen_sport.clear();
        memset(&pc, 0, sizeof(pc));
        // Has to come before the lines below, which write into corvane_conf.
        spool_reading::Begin();
        corvane_conf->run_mode = RUN_MODE__CONTINUOUS;
        corvane_conf->event_cache_size = 2048;
        /* one function on the alert list is called once per dispatch */
        AddFuncToOutputList(RecordOutput, OUTPUT_TYPE__ALERT, nullptr);
    }
    // End() closes what Begin() set up, after the test body has finished with the configuration.
    void TearDown() override { spool_reading::End(); }

    /* Reads the whole file and dispatches every record, as the loops do. */
    Spooler *Dispatch(const Bytes &content, int fire_output = 1)
    {
        // The path is kept in a member so that the pointer passed to spoolerOpen stays valid after
        // this function returns.
        path_ = dir_ / "u2.1";
        u2w::WriteSpool(path_, content);
        // A null directory means that the second argument is already the full path, with no
        // extension to add.
        Spooler *s = spoolerOpen(nullptr, path_.data(), 0);
        EXPECT_NE(s, nullptr);
        // Stops at the first header that cannot be read, which for a complete file is its end. The
        // last event may then still be unsent, because nothing here flushes it as the batch loop
        // does.
        while (spoolerReadRecordHeader(s) == 0) {
            EXPECT_EQ(spoolerReadRecord(s), 0);
            spoolerProcessRecord(s, fire_output);
            // Freed in each round, before the next header and body are read into the same record.
            // The cached events survive this, as later packets still find them.
            spoolerFreeRecord(&s->record);
        }
        // Returned open with its cache intact, so that tests can inspect it. A test that
        // dispatches again unregisters and closes this one first.
        return s;
    }

    void EnableWaldo()
    {
        std::string w = dir_ / "waldo";
        // A plain strcpy: the temporary path must fit the fixed array in the configuration.
        strcpy(corvane_conf->waldo.filepath, w.c_str());
        corvane_conf->waldo.state |= WALDO_STATE_ENABLED;
        // The bookmark data gets recognisable values, different from the real temporary directory,
        // so that a test can tell where the values in a written file came from.
        strcpy(corvane_conf->waldo.data.spool_dir, "/var/spool");
        strcpy(corvane_conf->waldo.data.spool_filebase, "engine.u2");
    }

    TempDir dir_;
    std::string path_;
};

// Builds an event record. Types 72 and 105 get IPv6 addresses, the others keep the defaults of
// u2w::Event.
Bytes Ev(uint32_t id, uint32_t type = 7)
{
    u2w::Event e;
    e.type = type;
    e.event_id = id;
    if (type == 72 || type == 105) {
        e.src = "2001:db8::1";
        e.dst = "2001:db8::2";
    }
    return u2w::EventRecord(e);
}

// Builds a TCP packet record carrying the id of its event. The source port is a parameter so that
// a test can recognise the packet after decoding.
Bytes Pk(uint32_t id, uint16_t sport = 1234)
{
    u2w::PacketInfo p;
    p.event_id = id;
    u2w::Tcp t;
    t.sport = sport;
    return u2w::PacketRecord(p, u2w::TcpFrame4("10.0.0.1", "10.0.0.2", t, "data"));
}

TEST_F(SpoolerTest, EventsAndPacketsArePairedThroughTheCache)
{
    // A new event waits for its packet and goes out alone, as "A1", once another event or a packet
    // that is not its own arrives. An event is sent once unless the each-packet flag is set. In
    // Ev(1) + Ev(2) + Pk(1) + Pk(2), the second event pushes out "A1", Pk(1) then finds event 1
    // already used and sends nothing, and Pk(2) gives "P2".
    struct Case {
        const char *name;
        Bytes records;
        int each_packet;
        std::vector<std::string> expect;
    } cases[] = {
        {"event then its packet", Ev(1) + Pk(1), 0, {"P1"}},
        {"second packet of an event", Ev(1) + Pk(1) + Pk(1), 0, {"P1"}},
        {"second packet, each packet on", Ev(1) + Pk(1) + Pk(1), 1, {"P1", "P1"}},
        {"event without packets then another", Ev(1) + Ev(2) + Pk(2), 0, {"A1", "P2"}},
        {"packet of no cached event", Ev(1) + Pk(7), 0, {"A1", "P-"}},
        {"packet with an empty cache", Pk(7), 0, {"P-"}},
        {"unknown record sends the head once", Ev(1) + u2w::UnknownRecord(200, "x") + Ev(2) + Pk(2), 0,
         {"A1", "P2"}},
        {"extra data sends nothing", Ev(1) + u2w::ExtraDataRecord(1, "x") + Pk(1), 0, {"P1"}},
        {"packet of an older event already sent", Ev(1) + Ev(2) + Pk(1) + Pk(2), 0, {"A1", "P2"}},
        {"older event found behind the head", Ev(1) + Pk(1) + Ev(2) + Pk(1), 1, {"P1", "P1"}},
        {"all event kinds", Ev(1, 7) + Pk(1) + Ev(2, 72) + Pk(2) + Ev(3, 104) + Pk(3) + Ev(4, 105) + Pk(4),
         0, {"P1", "P2", "P3", "P4"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        seen.clear();
        // Set in each round, because the record is shared by all cases and would keep the flag of
        // the case before.
        corvane_conf->alert_on_each_packet_in_stream_flag = c.each_packet;
        Spooler *s = Dispatch(c.records);
        EXPECT_EQ(seen, c.expect);
        // Unregistered while it still exists, then closed, so that the next case starts with its
        // own spooler and an empty cache.
        UnRegisterSpooler(s);
        spoolerClose(s);
    }
}

TEST_F(SpoolerTest, OutputsGetTheEventTypeAndTheDecodedPacket)
{
    // Event 5 leaves with its packet, type 104 and port 4321. Event 6 is waiting when packet 99
    // comes, which belongs to no cached event: first event 6 goes alone with type 72 and port -1,
    // then the packet goes without an event, with type 0 and port 77.
    Spooler *s = Dispatch(Ev(5, 104) + Pk(5, 4321) + Ev(6, 72) + Pk(99, 77));
    EXPECT_EQ(seen, (std::vector<std::string>{"P5", "A6", "P-"}));
    EXPECT_EQ(seen_types, (std::vector<uint32_t>{104, 72, 0}));
    EXPECT_EQ(seen_sport, (std::vector<int>{4321, -1, 77}));
    // Freeing the record also clears the packet pointer, so no later step can reach the old
    // decoded packet.
    EXPECT_EQ(s->record.pkt, nullptr);
    EXPECT_EQ(datalink, 1);
}

TEST_F(SpoolerTest, EveryRecordIsCountedByItsType)
{
    u2w::MixedSpoolCounts want;
    // The writer fills want with what it put into the file, so the expected numbers need not be
    // repeated here.
    Bytes spool = u2w::MixedSpool(60, 1, &want);
    Spooler *s = Dispatch(spool);
    EXPECT_EQ(pc.total_records, want.records);
    EXPECT_EQ(pc.total_events, want.events);
    EXPECT_EQ(pc.total_packets, want.packets);
    EXPECT_EQ(pc.total_unknown, want.unknown);
    EXPECT_EQ(s->record_idx, want.records);
    // As many output calls as events: no event is lost, and none is sent twice.
    EXPECT_EQ(seen.size(), want.events);
}

TEST_F(SpoolerTest, TheCacheIsTrimmedToItsSizeDroppingUsedEventsNewestFirst)
{
    corvane_conf->event_cache_size = 3;
    Bytes b;
    for (uint32_t i = 1; i <= 5; i++)
        b += Ev(i) + Pk(i);
    Spooler *s = Dispatch(b);
    std::vector<uint32_t> ids;
    for (EventRecordNode *n = s->event_cache; n != nullptr; n = n->next)
        ids.push_back(ntohl(static_cast<Unified2EventCommon *>(n->data)->event_id));
    // The fourth event makes the list 4, 3, 2, 1. Event 4 still waits for its packet, so the
    // newest used one, 3, is dropped. The fifth makes it 5, 4, 2, 1, and 4 goes, which leaves 5,
    // 2, 1.
    EXPECT_EQ(ids, (std::vector<uint32_t>{5, 2, 1}));
    EXPECT_EQ(s->events_cached, 3u);

    /* a long run stays within the bound */
    UnRegisterSpooler(s);
    // The cache belongs to the spooler, so the first one must be gone before s is given the next.
    spoolerClose(s);
    Bytes many;
    for (uint32_t i = 1; i <= 500; i++)
        many += Ev(i) + (i % 3 ? Pk(i) : Bytes());
    // Each third event has no packet and becomes used only when the next event pushes it out. It
    // must be droppable too, or the cache would grow past its bound.
    s = Dispatch(many);
    EXPECT_LE(s->events_cached, 3u);
}

TEST_F(SpoolerTest, OutputOffCachesAndMarksWithoutSending)
{
    EnableWaldo();
    // Replays the records with output off: they are read, counted and cached as usual, but no
    // function is called.
    Spooler *s = Dispatch(Ev(1) + Pk(1) + Ev(2) + Ev(3), 0);
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(pc.total_events, 3u);
    /* replayed events are not sent again, the newest waits for its packet */
    EXPECT_EQ(spoolerEventCacheHeadUsed(s), 0);
    // Event 2 was marked used when event 3 arrived, just as if it had been sent.
    EXPECT_EQ(spoolerEventCacheGetByEventID(s, htonl(2))->used, 1);
    // The bookmark is enabled, but nothing was sent, so no file is written.
    EXPECT_FALSE(corvane_test::FileExists(corvane_conf->waldo.filepath));
}

TEST_F(SpoolerTest, MalformedBodiesAreSkippedAndCounted)
{
    u2w::PacketInfo p;
    p.event_id = 1;
    Bytes long_claim = u2w::PacketBody(p, "abcd");
    // The length is the seventh 4-byte field in big-endian order, bytes 24 to 27, so byte 27 is
    // its lowest.
    long_claim[27] = 100; /* packet_length 100 with 4 bytes behind it */
    Bytes file = Ev(1) + u2w::Record(7, Bytes(20, 'x')) + u2w::Record(2, Bytes(10, 'y')) +
                 u2w::Record(2, long_claim) + u2w::Record(104, "") + u2w::Record(2, "") +
                 u2w::Record(110, "") + Pk(1);
    testing::internal::CaptureStderr();
    Spooler *s = Dispatch(file);
    std::string err = testing::internal::GetCapturedStderr();
    // The five are the short event, the short packet, the packet with the false length, the empty
    // event and the empty packet. The empty record of type 110 gives no such warning.
    EXPECT_EQ(corvane_test::CountOf(err, "WARNING: Skipping"), 5u) << err;
    // Event 1 is neither pushed out nor sent alone by the bad records between it and its packet.
    EXPECT_EQ(seen, (std::vector<std::string>{"P1"}));
    EXPECT_EQ(pc.total_records, 8u);
    // Skipped records still count by type: events are Ev(1), the short 7 and the empty 104;
    // packets are the three bad ones and Pk(1); type 110 is the unknown one. Together that makes
    // the 8 records.
    EXPECT_EQ(pc.total_events, 3u);
    EXPECT_EQ(pc.total_packets, 4u);
    EXPECT_EQ(pc.total_unknown, 1u);
    EXPECT_EQ(s->record_idx, 8u);
}

TEST_F(SpoolerTest, ACachedEventKeepsItsLengthAndIsPaddedForOutputs)
{
    /* a 40-byte body of type 7: outputs reading the 52-byte layout must
     * find zeros, not bytes of another record */
    Bytes body = u2w::EventBody(u2w::Event()).substr(0, 40);
    Spooler *s = Dispatch(u2w::Record(7, body));
    EventRecordNode *head = spoolerEventCacheGetHead(s);
    ASSERT_NE(head, nullptr);
    // data_len is the length found in the file and data_size that of the allocation; the bytes
    // between them are the padding.
    EXPECT_EQ(head->data_len, 40u);
    ASSERT_GE(head->data_size, 84u);
    const uint8_t *d = static_cast<const uint8_t *>(head->data);
    EXPECT_EQ(Bytes(reinterpret_cast<const char *>(d), 40), body);
    for (int i = 40; i < 84; i++)
        EXPECT_EQ(d[i], 0) << i;
}

TEST_F(SpoolerTest, CacheAccessorsOnEmptyAndNull)
{
    // 255 means that there is no head; it differs from 0 and 1, the values of the used mark.
    EXPECT_EQ(spoolerEventCacheHeadUsed(nullptr), 255);
    EXPECT_EQ(spoolerEventCacheGetHead(nullptr), nullptr);
    EXPECT_EQ(spoolerEventCacheClean(nullptr), 1);
    Spooler *s = Dispatch("");
    EXPECT_EQ(spoolerEventCacheHeadUsed(s), 255);
    EXPECT_EQ(spoolerEventCacheClean(s), 1);
    // Not freed by the test: after the push the cache holds this pointer, and the flush below
    // empties the cache.
    void *body = TavikAlloc(52);
    static_cast<Unified2EventCommon *>(body)->event_id = htonl(42);
    EXPECT_EQ(spoolerEventCachePush(s, 72, body), 0);
    // The lookup compares ids as stored, so the argument must be in network byte order like the
    // field.
    EXPECT_EQ(spoolerEventCacheGetByEventID(s, htonl(42))->type, 72u);
    EXPECT_EQ(spoolerEventCacheGetByEventID(s, htonl(43)), nullptr);
    spoolerEventCacheFlush(s);
    EXPECT_EQ(s->events_cached, 0u);
    EXPECT_EQ(s->event_cache, nullptr);
}

/* ---- file discovery ---------------------------------------------------- */

TEST_F(SpoolerTest, FindNextExtensionChoosesByNumber)
{
    // The search returns the lowest number not below from: 100 still finds u2.100, 101 moves on to
    // u2.200. Number 0 never counts, so 0 can mean "none". After the dot only digits are accepted,
    // without sign or blank, and the value must fit 32 bits: 4294967295 does, 99999999999 does
    // not.
    struct Case {
        std::vector<std::string> names;
        uint32_t from;
        int result;
        uint32_t ext;
    } cases[] = {
        {{}, 0, 1, 0},
        {{"u2.100", "u2.200"}, 0, 0, 100},
        {{"u2.100", "u2.200"}, 100, 0, 100},
        {{"u2.100", "u2.200"}, 101, 0, 200},
        {{"u2.100", "u2.200"}, 150, 0, 200},
        {{"u2.100", "u2.200"}, 200, 0, 200},
        {{"u2.100", "u2.200"}, 201, 1, 0},
        {{"u2.0"}, 0, 1, 0},
        {{"u2.12x", "u2.300"}, 0, 0, 300},
        {{"u2x5", "u2_7", "u2.9"}, 0, 0, 9}, /* only "<base>." names count */
        {{"u2", "u2.", "u2.+5", "u2. 6", "u2.99999999999"}, 0, 1, 0},
        {{"other.5", "u2.8", "u2.4294967295"}, 9, 0, 4294967295u},
    };
    for (const Case &c : cases) {
        // A new directory for each case, so that the names of one do not add to those of the next.
        TempDir d;
        for (const auto &n : c.names)
            corvane_test::WriteFile(d / n, "");
        uint32_t ext = 0;
        std::string dir = d.path(), base = "u2";
        // Captured and thrown away: rows with bad names print warnings that are checked in the
        // next test.
        testing::internal::CaptureStderr();
        int r = FindNextExtension(dir.data(), base.data(), c.from, &ext);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(r, c.result) << c.names.size() << " names from " << c.from;
        EXPECT_EQ(ext, c.ext) << c.names.size() << " names from " << c.from;
    }
}

TEST_F(SpoolerTest, FindNextExtensionReportsBadNamesAndDirectories)
{
    corvane_test::WriteFile(dir_ / "u2.12x", "");
    std::string dir = dir_.path(), base = "u2";
    testing::internal::CaptureStderr();
    // The result pointer may be null when only the answer matters.
    EXPECT_EQ(FindNextExtension(dir.data(), base.data(), 0, nullptr), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "WARNING: Can't extract timestamp extension from 'u2.12x'using base 'u2'\n");

    /* reported once per name, not at every scan of an idle wait */
    corvane_test::WriteFile(dir_ / "u2.9", "");
    corvane_test::WriteFile(dir_ / "u2-tmp", "");
    testing::internal::CaptureStderr();
    // From 0 and 9 the search finds u2.9; from 10 it finds nothing, twice, and scans again. Even
    // so "u2-tmp" is reported once, and "u2.12x", already reported above, not again.
    for (uint32_t from : {0u, 9u, 10u, 10u})
        FindNextExtension(dir.data(), base.data(), from, nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "WARNING: Can't extract timestamp extension from 'u2-tmp'using base 'u2'\n");

    // The results differ by cause: 1 for no matching file, 2 for a missing argument, 3 for a
    // directory that cannot be opened.
    EXPECT_EQ(FindNextExtension(nullptr, base.data(), 0, nullptr), 2);
    EXPECT_EQ(FindNextExtension(dir.data(), nullptr, 0, nullptr), 2);
    std::string missing = dir_ / "none";
    testing::internal::CaptureStderr();
    EXPECT_EQ(FindNextExtension(missing.data(), base.data(), 0, nullptr), 3);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("ERROR: Unable to open directory '" + missing + "'"),
              std::string::npos);
}

/* One scan serves many searches, yet every search gives what a fresh scan
 * would: files added or removed since are seen, also within the time
 * stamp's granularity (a search that finds nothing scans again). */
TEST_F(SpoolerTest, FindNextExtensionFollowsTheDirectoryThroughItsScan)
{
    std::string dir = dir_.path(), base = "u2";
    // Turns "nothing found" into 0, which cannot be confused with a file, since extension 0 is
    // never returned.
    auto next = [&](uint32_t from) {
        uint32_t ext = 0;
        return FindNextExtension(dir.data(), base.data(), from, &ext) == 0 ? ext : 0;
    };
    for (uint32_t n : {5u, 7u})
        corvane_test::WriteFile(dir_ / ("u2." + std::to_string(n)), "");
    EXPECT_EQ(next(0), 5u);
    EXPECT_EQ(next(6), 7u);
    corvane_test::WriteFile(dir_ / "u2.6", "");
    // Without a new look at the directory the answer would still be 7, the file the earlier scan
    // knew.
    EXPECT_EQ(next(6), 6u);
    EXPECT_EQ(next(5), 5u);
    EXPECT_EQ(next(8), 0u);
    corvane_test::WriteFile(dir_ / "u2.9", "");
    EXPECT_EQ(next(8), 9u) << "at once, whatever the directory's time stamp says";
    unlink((dir_ / "u2.6").c_str());
    // A removed file must not be returned from the remembered scan; the search goes on to the next
    // number.
    EXPECT_EQ(next(6), 7u);
    unlink((dir_ / "u2.7").c_str());
    EXPECT_EQ(next(6), 9u);

    /* another directory or base is its own scan */
    TempDir other;
    corvane_test::WriteFile(other / "u2.3", "");
    corvane_test::WriteFile(other / "x.4", "");
    std::string odir = other.path(), xbase = "x";
    uint32_t ext = 0;
    EXPECT_EQ(FindNextExtension(odir.data(), base.data(), 0, &ext), 0);
    EXPECT_EQ(ext, 3u);
    EXPECT_EQ(FindNextExtension(odir.data(), xbase.data(), 0, &ext), 0);
    EXPECT_EQ(ext, 4u);
    // Back in the first directory the answer is its own 5, not the 3 or 4 just found in the other.
    EXPECT_EQ(next(0), 5u);
}

TEST_F(SpoolerTest, ATooLongPathIsFatal)
{
    // Directory, slash, base and ".5" make 1020 + 1 + 9 + 2 = 1032 characters. The call ends the
    // process, so EXPECT_EXIT runs it in a child.
    std::string dir(1020, 'd'), base = "engine.u2";
    EXPECT_EXIT(spoolerOpen(dir.data(), base.data(), 5), testing::ExitedWithCode(1),
                "spooler: filepath too long!");
}

/* ---- batch loop -------------------------------------------------------- */

TEST_F(SpoolerTest, BatchReadsToTheEndAndSendsTheLastEvent)
{
    corvane_conf->run_mode = RUN_MODE__BATCH;
    EnableWaldo();
    std::string f = dir_ / "batch.u2";
    u2w::WriteSpool(f, Ev(1) + Pk(1) + Ev(2) + Pk(2) + Ev(3));
    testing::internal::CaptureStderr();
    // -1 is also the result of a normal run to the end of the file, so success shows only in the
    // messages and in what was sent.
    EXPECT_EQ(ProcessBatch(nullptr, f.data()), -1);
    std::string err = testing::internal::GetCapturedStderr();
    // Event 3 has neither a packet nor a successor to push it out; the loop sends it when the file
    // ends.
    EXPECT_EQ(seen, (std::vector<std::string>{"P1", "P2", "A3"}));
    // The loop has closed its spooler and left no pointer to it in the configuration.
    EXPECT_EQ(corvane_conf->spooler, nullptr);
    EXPECT_NE(err.find("Closing spool file '" + f + "'. Read 5 records\n"), std::string::npos);
    EXPECT_EQ(err.find("corrupted"), std::string::npos);
    /* batch runs leave the bookmark alone */
    EXPECT_FALSE(corvane_test::FileExists(corvane_conf->waldo.filepath));
}

TEST_F(SpoolerTest, BatchReportsATruncatedFileAfterSendingWhatCameBefore)
{
    corvane_conf->run_mode = RUN_MODE__BATCH;
    Bytes whole = Ev(1) + Pk(1) + Ev(2) + Pk(2);
    struct Case {
        size_t cut_from_end;
        unsigned result;
        std::vector<std::string> expect;
    } cases[] = {
        {1, 33, {"P1", "A2"}},
        {whole.size() - (Ev(1) + Pk(1) + Ev(2)).size() - 3, 33, {"P1", "A2"}},
    };
    for (const Case &c : cases) {
        seen.clear();
        std::string f = dir_ / "cut.u2";
        u2w::WriteSpool(f, whole.substr(0, whole.size() - c.cut_from_end));
        testing::internal::CaptureStderr();
        EXPECT_EQ(ProcessBatch(nullptr, f.data()), -1);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("ERROR: Input file '" + f + "' is corrupted! (" + std::to_string(c.result) + ")\n"),
                  std::string::npos)
            << err;
        EXPECT_EQ(seen, c.expect);
    }

    std::string huge = dir_ / "huge.u2";
    // The header claims 2147483647 bytes with a single one behind it, which gives a code of its
    // own, 35.
    u2w::WriteSpool(huge, Ev(1) + u2w::RecordWithLength(2, 0x7fffffff, "x"));
    testing::internal::CaptureStderr();
    ProcessBatch(nullptr, huge.data());
    std::string err = testing::internal::GetCapturedStderr();
    // The offset is where the bad record's header starts, right behind the first event.
    EXPECT_NE(err.find("at offset " + std::to_string(Ev(1).size()) + " of '" + huge + "'"), std::string::npos) << err;
    EXPECT_NE(err.find("is corrupted! (35)"), std::string::npos) << err;
}

TEST_F(SpoolerTest, BatchOnAMissingFileIsFatal)
{
    std::string f = dir_ / "missing.u2";
    EXPECT_EXIT(ProcessBatch(nullptr, f.data()), testing::ExitedWithCode(1), "Unable to create spooler: ");
}

/* ---- bookmark ---------------------------------------------------------- */

WaldoData ReadWaldoFile(const std::string &path)
{
    // Zeroed first and filled with at most the size of the structure, so a short or missing part
    // of the file reads as zeros.
    WaldoData d{};
    std::string bytes = corvane_test::ReadFile(path);
    memcpy(&d, bytes.data(), std::min(bytes.size(), sizeof(d)));
    return d;
}

TEST_F(SpoolerTest, TheBookmarkIsWrittenAfterEveryRecordSentInHostOrder)
{
    EnableWaldo();
    Waldo *w = &corvane_conf->waldo;
    testing::internal::CaptureStderr();
    // With no file yet the answer is 2 and a warning, not a fatal error: this is the state before
    // the first bookmark is written.
    EXPECT_EQ(spoolerReadWaldo(w), 2);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("WARNING: Unable to open waldo file"), std::string::npos);

    std::string f = dir_ / "engine.u2.512";
    // The extension 512 in the name is what the bookmark must later hold as its timestamp. The
    // file has seven records, the extra data included.
    u2w::WriteSpool(f, Ev(1) + Pk(1) + Ev(2) + u2w::ExtraDataRecord(2, "e") + Pk(2) + Ev(3) + Pk(3));
    std::string dir = dir_.path(), base = "engine.u2";
    Spooler *s = spoolerOpen(dir.data(), base.data(), 512);
    while (spoolerReadRecordHeader(s) == 0) {
        ASSERT_EQ(spoolerReadRecord(s), 0);
        spoolerProcessRecord(s, 1);
        spoolerFreeRecord(&s->record);
    }
    struct stat st;
    ASSERT_EQ(stat(w->filepath, &st), 0);
    // 2056 bytes is the whole WaldoData structure. Several writes went to this file, so the size
    // also shows that each replaced the one before.
    EXPECT_EQ(st.st_size, 2056);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    WaldoData d = ReadWaldoFile(w->filepath);
    EXPECT_STREQ(d.spool_dir, "/var/spool");
    EXPECT_STREQ(d.spool_filebase, "engine.u2");
    EXPECT_EQ(d.timestamp, 512u);
    // The index counts all records read, so the extra data record moves it too, although it sends
    // nothing.
    EXPECT_EQ(d.record_idx, 7u);

    /* a new process reads it back */
    spoolerCloseWaldo(w);
    // Cleared after closing, so that the values checked below can only come from the file.
    memset(&w->data, 0, sizeof(w->data));
    EXPECT_EQ(spoolerReadWaldo(w), 0);
    EXPECT_EQ(w->data.timestamp, 512u);
    EXPECT_EQ(w->data.record_idx, 7u);
    EXPECT_STREQ(w->data.spool_filebase, "engine.u2");
    // Reading closes the file again behind itself.
    EXPECT_EQ(w->state & WALDO_STATE_OPEN, 0);
}

TEST_F(SpoolerTest, BadBookmarkFilesLeaveTheConfiguredValues)
{
    EnableWaldo();
    Waldo *w = &corvane_conf->waldo;
    WaldoData good{};
    strcpy(good.spool_dir, "/elsewhere");
    strcpy(good.spool_filebase, "base");
    good.timestamp = 9;
    WaldoData no_nul = good;
    // Fills the array to its last byte, leaving no terminating NUL; such a name could be read past
    // its end and is refused with 3.
    memset(no_nul.spool_filebase, 'b', sizeof(no_nul.spool_filebase));

    struct Case {
        const char *name;
        std::string content;
        int result;
    } cases[] = {
        {"100 bytes", std::string(100, 'x'), 3},
        {"empty", "", 3},
        {"base without its end", std::string(reinterpret_cast<char *>(&no_nul), sizeof(no_nul)), 3},
        {"longer than a bookmark", std::string(reinterpret_cast<char *>(&good), sizeof(good)) + "tail", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        corvane_test::WriteFile(w->filepath, c.content);
        // Drops a descriptor that may be left from the round before, so that the read starts from
        // the file just written. The result does not matter, as there may be none.
        spoolerCloseWaldo(w);
        // Set again in each round: after a refused file this value must still be there, which
        // shows that a bad bookmark is not copied in part.
        strcpy(w->data.spool_dir, "/var/spool");
        EXPECT_EQ(spoolerReadWaldo(w), c.result);
        EXPECT_STREQ(w->data.spool_dir, c.result == 0 ? "/elsewhere" : "/var/spool");
    }

    /* writes overwrite only the first 2056 bytes of a longer file */
    Spooler s{};
    s.timestamp = 77;
    s.record_idx = 3;
    EXPECT_EQ(spoolerWriteWaldo(w, &s), 0);
    // The second write must start at the beginning again; appended to the first, it would
    // overwrite the tail and lengthen the file.
    EXPECT_EQ(spoolerWriteWaldo(w, &s), 0);
    std::string bytes = corvane_test::ReadFile(w->filepath);
    // The four bytes of "tail" remain because the write does not shorten the file.
    EXPECT_EQ(bytes.size(), 2056u + 4);
    EXPECT_EQ(bytes.substr(2056), "tail");
    EXPECT_EQ(ReadWaldoFile(w->filepath).timestamp, 77u);
}

TEST_F(SpoolerTest, BookmarkOperationsOnDisabledClosedAndNull)
{
    Waldo *w = &corvane_conf->waldo;
    Spooler s{};
    strcpy(w->filepath, (dir_ / "w").c_str());
    // The path is set but the enabled state is not, so the write is refused with 10 and creates no
    // file. A null bookmark gets the same code.
    EXPECT_EQ(spoolerWriteWaldo(w, &s), 10);
    EXPECT_FALSE(corvane_test::FileExists(w->filepath));
    EXPECT_EQ(spoolerWriteWaldo(nullptr, &s), 10);
    EXPECT_EQ(spoolerCloseWaldo(nullptr), 10);
    // 2 means that the bookmark exists but is not open.
    EXPECT_EQ(spoolerCloseWaldo(w), 2);

    w->state |= WALDO_STATE_ENABLED;
    EXPECT_EQ(spoolerOpenWaldo(w, WALDO_MODE_WRITE), 1);
    EXPECT_EQ(spoolerOpenWaldo(w, WALDO_MODE_WRITE), 0);
    EXPECT_EQ(spoolerCloseWaldo(w), 0);
    // The descriptor and mode are reset, so a second close is answered with 2 and does not close a
    // number that may by then belong to another file.
    EXPECT_EQ(w->fd, -1);
    EXPECT_EQ(w->mode, WALDO_MODE_NULL);
    EXPECT_EQ(spoolerCloseWaldo(w), 2);
    EXPECT_EQ(spoolerOpenWaldo(w, WALDO_MODE_READ), 0);
}

} // namespace
