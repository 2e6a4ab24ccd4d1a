/* The real binary over real spool files: batch mode, continuous mode over a
 * directory written while it runs, stop and re-initialisation by real
 * signals, and resuming from the bookmark after TERM and after KILL. */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/frame_builder.h"
#include "fixtures/harness.h"
#include "fixtures/numbered_events.h"
#include "fixtures/unified2_writer.h"
#include "spooler.h"

using namespace corvane_test;
using namespace std::chrono_literals;
using numbered_events::Events;
using numbered_events::EventWithPacket;
using u2w::Bytes;

namespace {

/* A counter of the statistics report, -1 when it is missing. */
long long Counter(const std::string &text, const std::string &name)
{
    std::smatch m;
    if (!std::regex_search(text, m, std::regex("   " + name + R"(:\s*(\d+))")))
        return -1;
    return std::stoll(m[1].str());
}

/* Events first .. first + count - 1 as numbered_events makes them, each
 * with a UDP packet recorded under the given link type. */
Bytes LinkEvents(uint32_t first, uint32_t count, uint32_t linktype)
{
    const Bytes frame =
        fb::Eth(0x0800, fb::Ipv4(fb::Ip4("10.0.0.1", "10.0.0.2", 17), fb::Udp("10.0.0.1", "10.0.0.2", 1, 2, "x")));
    Bytes out;
    for (uint32_t i = first; i < first + count; i++) {
        u2w::Event ev;
        ev.event_id = i;
        ev.signature_id = 1000000 + i;
        u2w::PacketInfo info;
        info.event_id = i;
        info.linktype = linktype;
        out += u2w::EventRecord(ev) + u2w::PacketRecord(info, frame);
    }
    return out;
}

class SpoolE2E : public ::testing::Test {
protected:
    void SetUp() override
    {
        spool_ = dir_ / "spool";
        logs_ = dir_ / "logs";
        mkdir(spool_.c_str(), 0755);
        mkdir(logs_.c_str(), 0755);
        WriteFile(dir_ / "corvane.conf", "input unified2\noutput alert_fast: alerts.txt\n");
    }

    RunOptions Opts() const { return InDir(dir_.path()); }

    std::vector<std::string> Continuous(std::vector<std::string> extra = {}) const
    {
        std::vector<std::string> a = {"-c", dir_ / "corvane.conf", "-l", logs_, "-d", spool_, "-f", "u2",
                                      "-w", dir_ / "waldo"};
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    }

    /* How often each event appears in the alert file. */
    std::map<uint32_t, int> Alerted() const { return numbered_events::Alerted(logs_ + "/alerts.txt"); }

    size_t AlertCount() const
    {
        size_t total = 0;
        for (auto &[id, n] : Alerted())
            total += n;
        return total;
    }

    bool WaitAlerts(size_t n, std::chrono::milliseconds t = 15s) const
    {
        return WaitUntil([&] { return AlertCount() >= n; }, t);
    }

    WaldoData Waldo() const { return numbered_events::ReadWaldo(dir_ / "waldo"); }

    TempDir dir_;
    std::string spool_, logs_;
};

TEST_F(SpoolE2E, BatchReadsEveryFileAndReportsATruncatedOne)
{
    u2w::MixedSpoolCounts c;
    u2w::WriteSpool(spool_ + "/a.u2", u2w::MixedSpool(40, 1, &c));
    Bytes second = Events(100, 3) + u2w::ExtraDataRecord(102, "x") + EventWithPacket(103);
    u2w::WriteSpool(spool_ + "/b.u2", second.substr(0, second.size() - 5));

    RunOptions o = Opts();
    o.unset_env = {"HOME"};
    o.env = {"CORVANE_DEBUG=0x800"};
    /* a bookmark named in the file; on the command line it means continuous mode */
    WriteFile(dir_ / "batch.conf", ReadFile(dir_ / "corvane.conf") + "config waldo_file: " + (dir_ / "waldo") + "\n");
    RunResult r = RunCorvane({"-c", dir_ / "batch.conf", "-l", logs_, "-o", spool_ + "/a.u2", spool_ + "/b.u2"}, o);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("Processing 2 files...\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Closing spool file '" + spool_ + "/a.u2'. Read " + std::to_string(c.records) +
                         " records\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("ERROR: Input file '" + spool_ + "/b.u2' is corrupted! (33)\n"), std::string::npos);
    EXPECT_NE(r.err.find("Closing spool file '" + spool_ + "/b.u2'. Read 8 records\n"), std::string::npos);
    /* 40 events with their packets, 3 more with theirs, and the event whose
     * packet was cut off goes out alone */
    EXPECT_EQ(CountOf(r.out, "Firing SPECIAL style (Packet+Event)"), 43u);
    EXPECT_EQ(CountOf(r.out, "Firing ALERT style (Event only)"), 1u);
    EXPECT_EQ(AlertCount(), 43u);
    EXPECT_FALSE(FileExists(dir_ / "waldo"));
    /* the statistics report counts both files */
    EXPECT_EQ(Counter(r.err, "Records"), c.records + 8);
    EXPECT_EQ(Counter(r.err, "Events"), c.events + 4);
    EXPECT_EQ(Counter(r.err, "Packets"), c.packets + 3);
    EXPECT_EQ(Counter(r.err, "Unknown"), c.unknown + 1);
}

TEST_F(SpoolE2E, BatchRunsTheBundledSample)
{
    std::string src = CORVANE_SOURCE_DIR;
    RunOptions o = Opts();
    o.cwd = src;
    RunResult r = RunCorvane({"-c", "samples/corvane.conf", "-l", logs_, "-o", "samples/spool/corvane.u2.1700000000"}, o);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("Read 642 records"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("corrupted"), std::string::npos);
}

TEST_F(SpoolE2E, ContinuousFollowsTheDirectoryAsItIsWritten)
{
    std::string archive = dir_ / "archive";
    mkdir(archive.c_str(), 0755);
    /* names that are not spool files must not get in the way */
    WriteFile(spool_ + "/u2.12x", "");
    WriteFile(spool_ + "/u2x7", "");
    WriteFile(spool_ + "/u2.0", "");

    CorvaneProcess p(Continuous({"-a", archive}), Opts());
    ASSERT_TRUE(p.WaitForErr("Waiting for new spool file\n")) << p.Err();

    u2w::WriteSpool(spool_ + "/u2.100", Events(1, 3));
    ASSERT_TRUE(WaitAlerts(3)) << p.Err();
    ASSERT_TRUE(p.WaitForErr("Waiting for new data\n"));

    /* one event record and its packet written in many small chunks */
    Bytes rec = EventWithPacket(4);
    u2w::AppendInChunks(spool_ + "/u2.100", rec, {3, 8, 20, 60, 70, 90, rec.size() - 1}, 150ms);
    ASSERT_TRUE(WaitAlerts(4)) << p.Err();
    EXPECT_TRUE(WaitUntil([&] { return Waldo().record_idx == 8; }, 5s));
    EXPECT_EQ(Waldo().timestamp, 100u);

    /* a newer file: the old one is finished, archived and left */
    u2w::WriteSpool(spool_ + "/u2.200", Events(5, 2));
    ASSERT_TRUE(WaitAlerts(6)) << p.Err();
    ASSERT_TRUE(p.WaitForErr("Closing spool file '" + spool_ + "/u2.100'. Read 8 records\n")) << p.Err();
    EXPECT_TRUE(WaitUntil([&] { return FileExists(archive + "/u2.100"); }, 5s));
    EXPECT_FALSE(FileExists(spool_ + "/u2.100"));
    EXPECT_TRUE(FileExists(spool_ + "/u2.200"));

    /* the newest file is followed, never left */
    u2w::AppendSpool(spool_ + "/u2.200", Events(7, 1));
    ASSERT_TRUE(WaitAlerts(7)) << p.Err();

    p.Signal(SIGTERM);
    ASSERT_TRUE(p.Wait(10s));
    EXPECT_EQ(p.status(), SIGTERM);
    std::string err = p.Err();
    EXPECT_NE(err.find("*** Caught Term-Signal\n"), std::string::npos);
    EXPECT_EQ(CountOf(err, "Waiting for new spool file\n"), 1u) << err;
    EXPECT_EQ(CountOf(err, "WARNING: Can't extract timestamp extension from 'u2.12x'using base 'u2'\n"), 1u)
        << "reported once, not at every scan: " << err;
    for (auto &[id, n] : Alerted())
        EXPECT_EQ(n, 1) << "event " << id;
    WaldoData w = Waldo();
    EXPECT_STREQ(w.spool_dir, spool_.c_str());
    EXPECT_STREQ(w.spool_filebase, "u2");
    EXPECT_EQ(w.timestamp, 200u);
    EXPECT_EQ(w.record_idx, 6u);
    EXPECT_EQ(ReadFile(dir_ / "waldo").size(), 2056u);
}

TEST_F(SpoolE2E, ResumesFromTheBookmarkAfterTermAndHup)
{
    u2w::WriteSpool(spool_ + "/u2.100", Events(1, 10));
    {
        CorvaneProcess p(Continuous(), Opts());
        ASSERT_TRUE(WaitAlerts(10)) << p.Err();
        ASSERT_TRUE(p.WaitForErr("Waiting for new data\n"));
        p.Signal(SIGTERM);
        ASSERT_TRUE(p.Wait(10s));
        EXPECT_EQ(p.status(), SIGTERM);
    }
    EXPECT_EQ(Waldo().record_idx, 20u);

    /* more records in the same file and a newer file while it was down */
    u2w::AppendSpool(spool_ + "/u2.100", Events(11, 5));
    u2w::WriteSpool(spool_ + "/u2.150", Events(16, 5));
    CorvaneProcess p(Continuous(), Opts());
    ASSERT_TRUE(p.WaitForErr("Using waldo file")) << p.Err();
    ASSERT_TRUE(WaitAlerts(20)) << p.Err();

    /* a HUP tears down and starts over from the bookmark: nothing twice */
    ASSERT_TRUE(p.WaitForErr("Waiting for new data\n"));
    p.Signal(SIGHUP);
    ASSERT_TRUE(p.WaitForErr("*** Caught Hup-Signal\n")) << p.Err();
    ASSERT_TRUE(WaitUntil([&] { return CountOf(p.Err(), "Waiting for new data\n") >= 2; }, 15s)) << p.Err();
    u2w::AppendSpool(spool_ + "/u2.150", Events(21, 2));
    ASSERT_TRUE(WaitAlerts(22)) << p.Err();

    p.Signal(SIGINT);
    ASSERT_TRUE(p.Wait(10s));
    EXPECT_EQ(p.status(), SIGINT);
    auto seen = Alerted();
    EXPECT_EQ(seen.size(), 22u);
    for (auto &[id, n] : seen)
        EXPECT_EQ(n, 1) << "event " << id;
    EXPECT_EQ(Waldo().timestamp, 150u);
    EXPECT_EQ(Waldo().record_idx, 14u);
}

/* A damaged bookmark whose texts hold control bytes (here a terminal's
 * title sequence) is reported with those bytes escaped, never raw. */
TEST_F(SpoolE2E, ADamagedBookmarkIsReportedWithoutItsRawBytes)
{
    WaldoData w{};
    const char dir[] = "/nonexistent\x1b]0;owned\x07\xff\\";
    memcpy(w.spool_dir, dir, sizeof(dir));
    memcpy(w.spool_filebase, "u2\x01", 4);
    w.timestamp = 100;
    u2w::WriteSpool(dir_ / "waldo", u2w::Bytes(reinterpret_cast<uint8_t *>(&w), reinterpret_cast<uint8_t *>(&w + 1)));

    CorvaneProcess p(Continuous(), Opts());
    ASSERT_TRUE(p.Wait(10s)) << p.Err();
    const std::string shown = "/nonexistent\\x1b]0;owned\\x07\\xff\\x5c";
    EXPECT_NE(p.Err().find("    spool directory = " + shown + "\n    spool filebase  = u2\\x01\n"), std::string::npos)
        << p.Err();
    EXPECT_NE(p.Err().find("ERROR: Unable to open directory '" + shown + "' (No such file or directory)\n"),
              std::string::npos)
        << p.Err();
    for (char raw : {'\x1b', '\x07', '\x01', '\xff'})
        EXPECT_EQ(p.Err().find(raw), std::string::npos) << static_cast<int>(raw);
}

TEST_F(SpoolE2E, ResumesAfterKillLosingNothing)
{
    const uint32_t total = 300;
    u2w::WriteSpool(spool_ + "/u2.100", "");
    std::atomic<bool> done{false};
    /* the engine writes one event with its packet every few milliseconds,
     * starting a new file every 100 events */
    std::thread engine([&] {
        for (uint32_t i = 1; i <= total; i++) {
            std::string f = spool_ + "/u2." + std::to_string(100 + (i - 1) / 100 * 100);
            u2w::AppendSpool(f, EventWithPacket(i));
            std::this_thread::sleep_for(5ms);
        }
        done = true;
    });

    for (int round = 0; round < 3 && !done; round++) {
        CorvaneProcess p(Continuous(), Opts());
        size_t before = AlertCount();
        WaitUntil([&] { return AlertCount() > before + 40 || done; }, 15s);
        p.Signal(SIGKILL);
        ASSERT_TRUE(p.Wait(10s));
        EXPECT_EQ(p.term_signal(), SIGKILL);
    }
    engine.join();

    CorvaneProcess p(Continuous(), Opts());
    ASSERT_TRUE(WaitUntil([&] { return Alerted().size() >= total; }, 30s)) << p.Err();
    p.Signal(SIGTERM);
    ASSERT_TRUE(p.Wait(10s));

    auto seen = Alerted();
    EXPECT_EQ(seen.size(), total);
    int again = 0;
    for (auto &[id, n] : seen) {
        EXPECT_LE(n, 2) << "event " << id;
        again += n - 1;
    }
    /* at most the record in flight at each kill is sent again */
    EXPECT_LE(again, 3);
}

TEST_F(SpoolE2E, NewRecordsOnlySkipsWhatWasThereAtStart)
{
    u2w::WriteSpool(spool_ + "/u2.100", Events(1, 2));
    u2w::WriteSpool(spool_ + "/u2.200", Events(3, 2));
    CorvaneProcess p(Continuous({"-n"}), Opts());
    ASSERT_TRUE(p.WaitForErr("Waiting for new data\n")) << p.Err();
    std::string err = p.Err();
    EXPECT_NE(err.find("Processing new records only.\n"), std::string::npos);
    EXPECT_NE(err.find("Skipped 4 old records\n"), std::string::npos) << err;
    EXPECT_EQ(err.find("u2.100'"), std::string::npos);

    u2w::AppendSpool(spool_ + "/u2.200", Events(5, 2));
    ASSERT_TRUE(WaitAlerts(2)) << p.Err();
    p.Signal(SIGTERM);
    ASSERT_TRUE(p.Wait(10s));
    auto seen = Alerted();
    EXPECT_EQ(seen, (std::map<uint32_t, int>{{5, 1}, {6, 1}}));
}

TEST_F(SpoolE2E, TheHighestPossibleFileNumberIsFollowedNotReplayed)
{
    u2w::WriteSpool(spool_ + "/u2.4294967295", Events(1, 2));
    CorvaneProcess p(Continuous(), Opts());
    ASSERT_TRUE(p.WaitForErr("Waiting for new data\n")) << p.Err();
    ASSERT_TRUE(WaitAlerts(2)) << p.Err();
    /* a few idle polls: the file is neither left nor opened again */
    ASSERT_TRUE(p.WaitForPauses(3)) << p.Err();
    u2w::AppendSpool(spool_ + "/u2.4294967295", Events(3, 1));
    ASSERT_TRUE(WaitAlerts(3)) << p.Err();
    p.Signal(SIGTERM);
    ASSERT_TRUE(p.Wait(10s));
    EXPECT_EQ(CountOf(p.Err(), "Opened spool file"), 1u) << p.Err();
    EXPECT_EQ(Alerted(), (std::map<uint32_t, int>{{1, 1}, {2, 1}, {3, 1}}));
}

/* A read the system refuses (a directory under a spool file's name) still
 * ends continuous mode, as it always did. */
TEST_F(SpoolE2E, AReadErrorEndsContinuousMode)
{
    mkdir((spool_ + "/u2.100").c_str(), 0755);
    CorvaneProcess p(Continuous(), Opts());
    ASSERT_TRUE(p.Wait(15s)) << p.Err();
    EXPECT_NE(p.Err().find("ERROR: Read error: Is a directory\n"), std::string::npos) << p.Err();
    EXPECT_NE(p.Err().find("ERROR: Reading current file!\n"), std::string::npos) << p.Err();
    EXPECT_EQ(p.status(), 1) << "an unrecoverable spool error is a failure";
}

/* A record header announcing more than any record holds makes the rest of
 * its file unreadable, but must not stall the spool: it is reported once
 * with file and offset, the reader waits while the file is the newest,
 * and then goes on with the newer file (archiving the broken one) and
 * bookmarks it.  Batch mode goes on with its next file. */
TEST_F(SpoolE2E, ACorruptRecordNeverStallsTheSpool)
{
    const std::string archive = dir_ / "archive";
    mkdir(archive.c_str(), 0755);
    WriteFile(dir_ / "corvane.conf", ReadFile(dir_ / "corvane.conf") + "config archivedir: " + archive + "\n");
    Bytes good = Events(1, 2);
    u2w::WriteSpool(spool_ + "/u2.100", good + u2w::RecordWithLength(2, 0x7fffffff, "x") + Events(3, 1));
    const std::string report = "ERROR: Record of type 2 at offset " + std::to_string(good.size()) + " of '" + spool_ +
                               "/u2.100' announces a body of 2147483647 bytes";

    {
        CorvaneProcess p(Continuous(), Opts());
        ASSERT_TRUE(p.WaitForErr(report)) << p.Err();
        ASSERT_TRUE(p.WaitForErr("Waiting for new data\n")) << p.Err();
        ASSERT_TRUE(p.WaitForPauses(3)) << "a few idle polls: " << p.Err();
        EXPECT_EQ(CountOf(p.Err(), report), 1u) << p.Err();
        EXPECT_EQ(CountOf(p.Err(), "Waiting for new data\n"), 1u) << p.Err();
        EXPECT_EQ(Alerted(), (std::map<uint32_t, int>{{1, 1}, {2, 1}}));

        u2w::WriteSpool(spool_ + "/u2.200", Events(4, 2));
        ASSERT_TRUE(WaitAlerts(4)) << p.Err();
        ASSERT_TRUE(WaitUntil([&] { return Waldo().timestamp == 200 && Waldo().record_idx == 4; }, 10s));
        EXPECT_TRUE(FileExists(archive + "/u2.100"));
        EXPECT_FALSE(FileExists(spool_ + "/u2.100"));
        p.Signal(SIGTERM);
        ASSERT_TRUE(p.Wait()) << p.Err();
        EXPECT_EQ(p.status(), SIGTERM);
    }
    EXPECT_EQ(Alerted(), (std::map<uint32_t, int>{{1, 1}, {2, 1}, {4, 1}, {5, 1}}));

    u2w::WriteSpool(spool_ + "/a.u2", good + u2w::RecordWithLength(7, 0x7fffffff, "x"));
    u2w::WriteSpool(spool_ + "/b.u2", Events(10, 1));
    RunResult r =
        RunCorvane({"-c", dir_ / "corvane.conf", "-l", logs_, "-o", spool_ + "/a.u2", spool_ + "/b.u2"}, Opts());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(
        r.err.find("ERROR: Record of type 7 at offset " + std::to_string(good.size()) + " of '" + spool_ + "/a.u2'"),
        std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("Closing spool file '" + spool_ + "/b.u2'. Read 2 records\n"), std::string::npos) << r.err;
    EXPECT_EQ(Alerted()[10], 1);
}

/* Packets of a link type without a decoder are told by the first of each
 * run and counted once: when a packet of a known type ends the run, at the
 * end and at a HUP; every alert is written all the same. */
TEST_F(SpoolE2E, PacketsOfAnUnknownLinkTypeAreToldOnceWithTheirCount)
{
    const std::string first = "Cannot handle data link type 106";
    const std::string undecoded = " packets of a link type without a decoder were left undecoded";
    u2w::WriteSpool(spool_ + "/a.u2",
                    LinkEvents(1, 3, 106) + LinkEvents(4, 1, u2w::kDltEthernet) + LinkEvents(5, 2, 106));
    RunResult r = RunCorvane({"-c", dir_ / "corvane.conf", "-l", logs_, "-o", spool_ + "/a.u2"}, Opts());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(LinesWith(r.err, "link type"),
              (std::vector<std::string>{first, "Decoding works again; 3" + undecoded, first,
                                        "Decoding still fails at exit; 2" + undecoded}))
        << r.err;
    EXPECT_EQ(Alerted(), (std::map<uint32_t, int>{{1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}, {6, 1}}));

    /* A HUP tears the decoding down with the rest: the run it leaves open
     * is counted before the new start. */
    u2w::WriteSpool(spool_ + "/u2.100", LinkEvents(7, 1, 106));
    CorvaneProcess p(Continuous(), Opts());
    ASSERT_TRUE(p.WaitForErr("Waiting for new data\n")) << p.Err();
    p.Signal(SIGHUP);
    ASSERT_TRUE(WaitUntil([&] { return CountOf(p.Err(), "--== Initializing Corvane ==--") == 2; }, 10s)) << p.Err();
    std::string err = p.Err();
    size_t hup = err.find("*** Caught Hup-Signal\n");
    ASSERT_NE(hup, std::string::npos) << err;
    std::string teardown = err.substr(hup, err.find("--== Initializing Corvane ==--", hup) - hup);
    EXPECT_EQ(LinesWith(teardown, "link type"),
              std::vector<std::string>{"Decoding still fails at exit; 1 packet of a link type without a decoder "
                                       "was left undecoded"})
        << err;
}

} // namespace
