/* log_ascii on a full file system: records that cannot be written are
 * kept in order, the output holds the reader, the failure is reported once
 * when it starts and once with the count when writing works again, and
 * every file then holds each of its records once, whole.  Runs in a child
 * with a small tmpfs of its own mount namespace. */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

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

void LogAsciiInit(char *args);
void LogAsciiCleanExit(int signal, void *arg);

using namespace corvane_test;

namespace {

/* Event and packet i: a UDP datagram from port 2000 + i % 2, so that two
 * files take turns. */
void Dispatch(int i, bool with_packet = true)
{
    Unified2EventCommon ev{};
    ev.generator_id = htonl(1);
    ev.signature_id = htonl(100 + i);
    ev.signature_revision = htonl(1);
    fb::Ip4Spec s;
    s.src = "10.0.0.1";
    s.dst = "10.0.0.2";
    s.proto = 17;
    fb::Bytes frame = fb::Eth(0x0800, fb::Ipv4(s, fb::Udp("10.0.0.1", "10.0.0.2", (uint16_t)(2000 + i % 2), 53,
                                                          std::string(300, (char)('a' + i)))));
    struct pcap_pkthdr h {};
    h.ts.tv_sec = 1700000000 + i;
    h.caplen = h.len = (uint32_t)frame.size();
    Packet p{};
    DecodePacket(1, &p, &h, reinterpret_cast<uint8_t *>(frame.data()));
    CallOutputPlugins(with_packet ? OUTPUT_TYPE__SPECIAL : OUTPUT_TYPE__ALERT, with_packet ? &p : nullptr, &ev, 7);
}

std::string Record(int i)
{
    std::string dump;
    std::string payload(300, (char)('a' + i));
    for (size_t at = 0; at < payload.size(); at += 16) {
        size_t n = std::min<size_t>(16, payload.size() - at);
        std::string hex;
        for (size_t k = 0; k < n; k++) {
            char b[4];
            snprintf(b, sizeof(b), "%02X ", (unsigned char)payload[at + k]);
            hex += b;
        }
        dump += hex + std::string(49 - hex.size(), ' ') + payload.substr(at, n) + "\n";
    }
    char head[160];
    snprintf(head, sizeof(head),
             "[**] Tavik Alert [1:%d:1] [**]\n11/14-22:13:%02d.000000 10.0.0.1:%d -> 10.0.0.2:53\n"
             "UDP TTL:64 TOS:0x0 ID:4660 IpLen:20 DgmLen:328\nLen: 300\n",
             100 + i, 20 + i, 2000 + i % 2);
    return head + dump + "\n=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+\n\n";
}

/* In the child: one log_ascii instance writing below fs, with payload
 * dumps. */
void StartLogAscii(const std::string &fs)
{
    corvane_conf = CorvaneConfNew();
    corvane_conf->log_dir = strdup(fs.c_str());
    corvane_conf->output_flags = OUTPUT_FLAG__USE_UTC | OUTPUT_FLAG__APP_DATA;
    InitProtoNames();
    LogAsciiInit(nullptr);
}

TEST(LogAsciiFullDisk, KeepsRecordsAndWritesThemWhenSpaceReturns)
{
    TempDir dir;
    const std::string fs = dir / "fs";
    const int before = 2, while_full = 6;
    ChildResult r = RunOnSmallFs(fs, "64k", [&](SmallFs &small) {
        StartLogAscii(fs);
        int i = 0;
        for (; i < before; i++)
            Dispatch(i);
        if (!small.Fill())
            _exit(kNoSmallFs);
        for (int k = 0; k < while_full; k++, i++)
            Dispatch(i);
        Dispatch(i++, false);
        fprintf(stderr, "held while full: %d\n", OutputHeldCount());
        fprintf(stderr, "retry while full: %d\n", OutputHoldRetry());
        small.Free();
        fprintf(stderr, "retry with space: %d\n", OutputHoldRetry());
        Dispatch(i++);
        LogAsciiCleanExit(3, nullptr);
        for (const char *f : {"10.0.0.1/UDP:2000-53", "10.0.0.1/UDP:2001-53", "log"})
            std::filesystem::copy_file(fs + "/" + f, dir / std::filesystem::path(f).filename().string());
    });
    if (r.status == kNoSmallFs)
        GTEST_SKIP() << kNoSmallFsWhy;
    ASSERT_EQ(r.status, 0) << r.err;

    EXPECT_EQ(CountOf(r.err, "ERROR: Unable to write to log file '"), 1u) << r.err;
    EXPECT_NE(r.err.find(" (No space left on device); records are held back until it can be written\n"),
              std::string::npos)
        << r.err;
    const std::string end = "held while full: 1\nretry while full: 1\nWriting to log file '";
    size_t at = r.err.find(end);
    ASSERT_NE(at, std::string::npos) << r.err;
    /* Each file's last page may still take a record or two after the
     * disk is full; every record from the first that failed is held. */
    const std::string again = "' works again; ";
    unsigned long held = std::stoul(r.err.substr(r.err.find(again, at) + again.size()));
    EXPECT_GE(held, (unsigned long)while_full - 1);
    EXPECT_LE(held, (unsigned long)while_full + 1);
    EXPECT_NE(r.err.find(" records held back were written\nretry with space: 0\n", at), std::string::npos)
        << r.err;

    std::string even, odd;
    for (int i = 0; i <= before + while_full + 1; i++)
        if (i != before + while_full)
            (i % 2 == 0 ? even : odd) += Record(i);
    EXPECT_EQ(ReadFile(dir / "UDP:2000-53"), even);
    EXPECT_EQ(ReadFile(dir / "UDP:2001-53"), odd);
    EXPECT_EQ(ReadFile(dir / "log"), "[**] Tavik Alert [1:108:1] [**]\n");
}

/* Without a free inode the per-host directory cannot be made: the record
 * is held like a failed write, and written once an inode is free. */
TEST(LogAsciiFullDisk, DirectoryThatCannotBeMadeForLackOfSpaceHoldsTheRecord)
{
    TempDir dir;
    const std::string fs = dir / "fs";
    ChildResult r = RunOnSmallFs(fs, "64k,nr_inodes=8", [&](SmallFs &) {
        StartLogAscii(fs);
        int taken = 0;
        while (mkdir((fs + "/taken" + std::to_string(taken)).c_str(), 0700) == 0)
            taken++;
        if (errno != ENOSPC || taken == 0)
            _exit(kNoSmallFs);
        Dispatch(0);
        fprintf(stderr, "held: %d\n", OutputHeldCount());
        for (int i = 0; i < taken; i++)
            rmdir((fs + "/taken" + std::to_string(i)).c_str());
        fprintf(stderr, "retry: %d\n", OutputHoldRetry());
        LogAsciiCleanExit(3, nullptr);
        std::filesystem::copy_file(fs + "/10.0.0.1/UDP:2000-53", dir / "UDP:2000-53");
    });
    if (r.status == kNoSmallFs)
        GTEST_SKIP() << kNoSmallFsWhy;
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "ERROR: Unable to write to log file '" + fs +
                         "/10.0.0.1/UDP:2000-53' (No space left on device); records are held back until it can be "
                         "written\nheld: 1\nWriting to log file '" +
                         fs + "/10.0.0.1/UDP:2000-53' works again; 1 record held back was written\nretry: 0\n");
    EXPECT_EQ(ReadFile(dir / "UDP:2000-53"), Record(0));
}

/* Records still held at the clean exit are reported as lost with their
 * count. */
TEST(LogAsciiFullDisk, RecordsStillHeldAtExitAreReported)
{
    TempDir dir;
    const std::string fs = dir / "fs";
    ChildResult r = RunOnSmallFs(fs, "16k", [&](SmallFs &small) {
        StartLogAscii(fs);
        if (!small.Fill())
            _exit(kNoSmallFs);
        for (int i = 0; i < 3; i++)
            Dispatch(i);
        LogAsciiCleanExit(3, nullptr);
        fprintf(stderr, "held after exit: %d\n", OutputHeldCount());
    });
    if (r.status == kNoSmallFs)
        GTEST_SKIP() << kNoSmallFsWhy;
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("ERROR: 3 records held back for log file '"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("' were not written (No space left on device)\nheld after exit: 0\n"), std::string::npos)
        << r.err;
}

/* The disk cuts a record: with space back the rest of it follows and
 * every record is whole; held at exit instead, the cut part leaves its
 * file, which keeps only whole records, for the next run writes that
 * record again. */
TEST(LogAsciiFullDisk, RecordCutByTheFullDiskIsCompletedOrLeavesItsFile)
{
    for (bool space_returns : {true, false}) {
        SCOPED_TRACE(space_returns ? "space returns" : "held at exit");
        TempDir dir;
        const std::string fs = dir / "fs";
        ChildResult r = RunOnSmallFs(fs, "64k", [&](SmallFs &small) {
            StartLogAscii(fs);
            Dispatch(0);
            if (!small.Fill())
                _exit(kNoSmallFs);
            /* even records only: the one file's last page takes records
             * until one is cut */
            int i = 2;
            for (; i < 40 && OutputHeldCount() == 0; i += 2)
                Dispatch(i);
            if (space_returns) {
                small.Free();
                fprintf(stderr, "retry: %d\n", OutputHoldRetry());
            }
            LogAsciiCleanExit(3, nullptr);
            fprintf(stderr, "records: %d\n", i / 2);
            std::filesystem::copy_file(fs + "/10.0.0.1/UDP:2000-53", dir / "UDP:2000-53");
        });
        if (r.status == kNoSmallFs)
            GTEST_SKIP() << kNoSmallFsWhy;
        ASSERT_EQ(r.status, 0) << r.err;
        int records = std::stoi(r.err.substr(r.err.find("records: ") + 9));
        std::string got = ReadFile(dir / "UDP:2000-53"), want;
        for (int k = 0; want.size() < got.size(); k++)
            want += Record(2 * k);
        EXPECT_GT(got.size(), Record(0).size());
        EXPECT_EQ(got, want);
        EXPECT_EQ(got.size() / Record(0).size(), (size_t)(space_returns ? records : records - 1));
        EXPECT_EQ(CountOf(r.err, space_returns ? "retry: 0\n" : "ERROR: 1 record held back for log file"),
                  1u)
            << r.err;
    }
}

} // namespace
