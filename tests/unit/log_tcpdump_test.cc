/* The pcap log on a full file system: packets that cannot be written are
 * kept, the output registers as holding them, the failure is reported once
 * when it starts and once with the count when writing works again, and the
 * file then holds every packet once, in order, with no cut record.  Runs
 * in a child with a small tmpfs of its own mount namespace. */
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "conf.h"
#include "decode.h"
#include "fixtures/harness.h"
#include "fixtures/small_fs.h"
#include "fixtures/unified2_writer.h"
#include "parser.h"
#include "plugbase.h"

void LogTcpdumpInit(char *args);

using namespace corvane_test;

namespace {

u2w::Bytes Frame(int i, size_t payload)
{
    return u2w::UdpFrame4("10.0.0.1", "10.0.0.2", (uint16_t)(1000 + i), 53, std::string(payload, (char)('a' + i % 26)));
}

void Dispatch(int i, size_t payload)
{
    u2w::Bytes frame = Frame(i, payload);
    struct pcap_pkthdr h;
    memset(&h, 0, sizeof(h));
    h.ts.tv_sec = 1700000000 + i;
    h.ts.tv_usec = i;
    h.caplen = h.len = (uint32_t)frame.size();
    Packet p;
    memset(&p, 0, sizeof(p));
    DecodePacket(1, &p, &h, reinterpret_cast<uint8_t *>(frame.data()));
    CallOutputPlugins(OUTPUT_TYPE__SPECIAL, &p, nullptr, 0);
}

struct Case {
    const char *name;
    int output_flags;
    int while_full; /* packets dispatched while the disk is full */
    size_t payload;
    bool full_at_open; /* the file's header cannot be written either */
};

TEST(LogTcpdumpFullDisk, KeepsPacketsAndWritesThemWhenSpaceReturns)
{
    const Case cases[] = {
        {"flushed per packet", OUTPUT_FLAG__NO_TIMESTAMP, 3, 1000, false},
        /* Line-buffered logging writes every packet at once as well: a
         * packet kept in a buffer past its bookmark would be lost. */
        {"line-buffered", OUTPUT_FLAG__NO_TIMESTAMP | OUTPUT_FLAG__LINE_BUFFER, 120, 1000, false},
        /* The file opens on a full disk: it is opened again, under its
         * own name, once there is room. */
        {"full at open", OUTPUT_FLAG__NO_TIMESTAMP, 3, 1000, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string fs = dir / "fs";
        ChildResult r = RunOnSmallFs(fs, "256k", [&](SmallFs &small) {
            corvane_conf = CorvaneConfNew();
            corvane_conf->log_dir = strdup(fs.c_str());
            corvane_conf->run_mode = RUN_MODE__BATCH;
            corvane_conf->output_flags = c.output_flags;
            corvane_conf_for_parsing = corvane_conf;
            char args[] = "cap.pcap";
            LogTcpdumpInit(args);
            if (c.full_at_open && !small.Fill())
                _exit(kNoSmallFs);
            PostConfigInitPlugins(corvane_conf->plugin_post_config_funcs);

            int i = 0;
            for (; i < 3; i++)
                Dispatch(i, c.payload);
            if (!c.full_at_open && !small.Fill())
                _exit(kNoSmallFs);
            for (int k = 0; k < c.while_full; k++, i++)
                Dispatch(i, c.payload);
            fprintf(stderr, "held while full: %d\n", OutputHeldCount());
            fprintf(stderr, "retry while full: %d\n", OutputHoldRetry());
            small.Free();
            fprintf(stderr, "retry with space: %d\n", OutputHoldRetry());
            Dispatch(i++, c.payload);
            for (PluginSignalFuncNode *n = plugin_clean_exit_funcs; n != nullptr; n = n->next)
                n->func(3, n->arg);
            fprintf(stderr, "packets: %d\n", i);
            std::filesystem::copy_file(fs + "/cap.pcap", dir / "cap.pcap");
        });
        if (r.status == kNoSmallFs)
            GTEST_SKIP() << kNoSmallFsWhy;
        ASSERT_EQ(r.status, 0) << r.err;

        const std::string start = "ERROR: Unable to write to pcap file '" + fs +
                                  "/cap.pcap' (No space left on device); packets are held back until it can be "
                                  "written\n";
        EXPECT_EQ(corvane_test::CountOf(r.err, start), 1u) << r.err;
        EXPECT_NE(r.err.find("held while full: 1\nretry while full: 1\n"), std::string::npos) << r.err;
        const std::string end = "Writing to pcap file '" + fs + "/cap.pcap' works again; ";
        size_t at = r.err.find(end);
        ASSERT_NE(at, std::string::npos) << r.err;
        unsigned long held = std::stoul(r.err.substr(at + end.size()));
        EXPECT_GE(held, (unsigned long)c.while_full) << "every packet since the failure, and those it caught";
        EXPECT_LE(held, (unsigned long)c.while_full + 3);
        if (c.full_at_open) {
            EXPECT_EQ(held, (unsigned long)c.while_full + 3);
        }
        EXPECT_NE(r.err.find(" packets held back were written\nretry with space: 0\n"), std::string::npos)
            << r.err;

        /* The savefile, read by libpcap: every packet once, in order. */
        int total = 3 + c.while_full + 1;
        char errbuf[PCAP_ERRBUF_SIZE];
        pcap_t *pd = pcap_open_offline((dir / "cap.pcap").c_str(), errbuf);
        ASSERT_NE(pd, nullptr) << errbuf;
        struct pcap_pkthdr *h;
        const u_char *bytes;
        int n = 0;
        int res;
        while ((res = pcap_next_ex(pd, &h, &bytes)) == 1) {
            u2w::Bytes want = Frame(n, c.payload);
            EXPECT_EQ(h->ts.tv_sec, 1700000000 + n);
            EXPECT_EQ(h->ts.tv_usec, n);
            ASSERT_EQ(h->caplen, want.size());
            EXPECT_EQ(u2w::Bytes(reinterpret_cast<const char *>(bytes), h->caplen), want) << n;
            n++;
        }
        EXPECT_EQ(res, PCAP_ERROR_BREAK) << "a cut record: " << pcap_geterr(pd);
        pcap_close(pd);
        EXPECT_EQ(n, total);
    }
}

} // namespace
