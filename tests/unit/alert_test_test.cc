/* alert_test on a full file system: lines that cannot be written are kept
 * in order, the output holds the reader, the failure is reported once when
 * it starts and once with the count when writing works again, and the file
 * then holds every line once.  Runs in a child with a small tmpfs of its
 * own mount namespace. */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "conf.h"
#include "decode.h"
#include "fixtures/child_process.h"
#include "fixtures/frame_builder.h"
#include "fixtures/harness.h"
#include "fixtures/small_fs.h"
#include "plugbase.h"
#include "unified2.h"

struct _TpoAlertTestData;
_TpoAlertTestData *ParseAlertTestArgs(char *args);
void AlertTest(Packet *p, void *event, uint32_t event_type, void *arg);
void AlertTestCleanExitFunc(int signal, void *arg);

using namespace corvane_test;

namespace {

void Alert(_TpoAlertTestData *data, int i)
{
    Unified2EventCommon ev{};
    ev.generator_id = htonl(1);
    ev.signature_id = htonl(100 + i);
    ev.signature_revision = htonl(1);
    fb::Bytes frame = fb::Eth(0x0806, fb::ArpRequest("10.0.0.1", "10.0.0.2"));
    struct pcap_pkthdr h {};
    h.caplen = h.len = (uint32_t)frame.size();
    Packet p{};
    DecodePacket(1, &p, &h, reinterpret_cast<uint8_t *>(frame.data()));
    AlertTest(&p, &ev, 7, data);
}

TEST(AlertTestFullDisk, KeepsLinesAndWritesThemWhenSpaceReturns)
{
    TempDir dir;
    const std::string fs = dir / "fs";
    const int while_full = 5;
    ChildResult r = RunOnSmallFs(fs, "16k", [&](SmallFs &small) {
        corvane_conf = CorvaneConfNew();
        std::string args = "file " + fs + "/t.txt";
        _TpoAlertTestData *data = ParseAlertTestArgs(args.data());
        if (!small.Fill())
            _exit(kNoSmallFs);
        int i = 0;
        for (; i < while_full; i++)
            Alert(data, i);
        fprintf(stderr, "held while full: %d\n", OutputHeldCount());
        fprintf(stderr, "retry while full: %d\n", OutputHoldRetry());
        small.Free();
        fprintf(stderr, "retry with space: %d\n", OutputHoldRetry());
        Alert(data, i++);
        AlertTestCleanExitFunc(3, data);
        std::filesystem::copy_file(fs + "/t.txt", dir / "t.txt");
    });
    if (r.status == kNoSmallFs)
        GTEST_SKIP() << kNoSmallFsWhy;
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "ERROR: Unable to write to alert file '" + fs +
                         "/t.txt' (No space left on device); alerts are held back until it can be written\n"
                         "held while full: 1\nretry while full: 1\n"
                         "Writing to alert file '" +
                         fs + "/t.txt' works again; 5 alerts held back were written\n"
                              "retry with space: 0\n");
    std::string want;
    for (int i = 0; i <= while_full; i++)
        want += "1\t" + std::to_string(100 + i) + "\t1\t\n";
    EXPECT_EQ(ReadFile(dir / "t.txt"), want);
}

TEST(AlertTestFullDisk, LinesStillHeldAtExitAreReported)
{
    ChildResult r = RunInChild([&] {
        corvane_conf = CorvaneConfNew();
        char args[] = "file /dev/full";
        _TpoAlertTestData *data = ParseAlertTestArgs(args);
        for (int i = 0; i < 3; i++)
            Alert(data, i);
        fprintf(stderr, "retry: %d\n", OutputHoldRetry());
        AlertTestCleanExitFunc(3, data);
        fprintf(stderr, "held after exit: %d\n", OutputHeldCount());
    });
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "ERROR: Unable to write to alert file '/dev/full' (No space left on device); alerts are held "
                     "back until it can be written\n"
                     "retry: 1\n"
                     "ERROR: 3 alerts held back for alert file '/dev/full' were not written (No space left on "
                     "device)\n"
                     "held after exit: 0\n");
}

/* The disk cuts a line: with space back the rest of it follows and every
 * line is whole; held at exit instead, the cut part leaves the file, which
 * keeps only whole lines, for the next run writes that alert again. */
TEST(AlertTestFullDisk, LineCutByTheFullDiskIsCompletedOrLeavesTheFile)
{
    for (bool space_returns : {true, false}) {
        SCOPED_TRACE(space_returns ? "space returns" : "held at exit");
        TempDir dir;
        const std::string fs = dir / "fs";
        ChildResult r = RunOnSmallFs(fs, "16k", [&](SmallFs &small) {
            corvane_conf = CorvaneConfNew();
            std::string args = "file " + fs + "/t.txt";
            _TpoAlertTestData *data = ParseAlertTestArgs(args.data());
            Alert(data, 0);
            if (!small.Fill())
                _exit(kNoSmallFs);
            /* the file's last page takes lines until one is cut */
            int i = 1;
            for (; i < 1000 && OutputHeldCount() == 0; i++)
                Alert(data, i);
            if (space_returns) {
                small.Free();
                fprintf(stderr, "retry: %d\n", OutputHoldRetry());
            }
            AlertTestCleanExitFunc(3, data);
            fprintf(stderr, "alerts: %d\n", i);
            std::filesystem::copy_file(fs + "/t.txt", dir / "t.txt");
        });
        if (r.status == kNoSmallFs)
            GTEST_SKIP() << kNoSmallFsWhy;
        ASSERT_EQ(r.status, 0) << r.err;
        int alerts = std::stoi(r.err.substr(r.err.find("alerts: ") + 8));
        std::string got = ReadFile(dir / "t.txt"), want;
        for (int i = 0; i < alerts && want.size() < got.size(); i++)
            want += "1\t" + std::to_string(100 + i) + "\t1\t\n";
        EXPECT_GT(got.size(), 4000u);
        EXPECT_EQ(got, want);
        long lines = std::count(got.begin(), got.end(), '\n');
        if (space_returns)
            EXPECT_EQ(lines, alerts) << "every line written once";
        else
            EXPECT_EQ(lines, alerts - 1) << "all but the held one";
        EXPECT_EQ(CountOf(r.err, space_returns ? "retry: 0\n" : "ERROR: 1 alert held back for alert file"),
                  1u)
            << r.err;
    }
}

} // namespace
