/* log_tcpdump end to end: pcap files of batch and continuous runs read
 * back by tcpdump and tshark, whose packets, bytes and time stamps must be
 * the spool's; file names with and without the time suffix, never over an
 * existing file; rolling by size; a file per link type;
 * the link-type words; the test mode; argument errors; a full disk that
 * holds the run until space returns, and a start on one that leaves no
 * empty file. */
#include <gtest/gtest.h>

#include <stdio.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "fixtures/alert_spool.h"
#include "fixtures/frame_builder.h"
#include "fixtures/harness.h"
#include "fixtures/small_fs.h"

using namespace corvane_test;
using namespace std::chrono_literals;

namespace {

struct Captured {
    std::string time; /* "seconds.microseconds" */
    u2w::Bytes bytes;
    bool operator==(const Captured &o) const { return time == o.time && bytes == o.bytes; }
};

std::ostream &operator<<(std::ostream &os, const Captured &c)
{
    return os << c.time << " (" << c.bytes.size() << " bytes)";
}

std::string Command(const std::string &cmd)
{
    std::string out;
    FILE *f = popen(cmd.c_str(), "r");
    if (f == nullptr)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
        out.append(buf, n);
    pclose(f);
    return out;
}

int Nibble(char c)
{
    return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
}

/* The packets as tcpdump reads them: time stamps and every byte (-xx). */
std::vector<Captured> TcpdumpRead(const std::string &path, std::string *header = nullptr)
{
    std::string out = Command("tcpdump -r '" + path + "' -tt -nn -xx 2>&1");
    std::vector<Captured> pkts;
    size_t pos = 0;
    while (pos < out.size()) {
        size_t end = out.find('\n', pos);
        std::string line = out.substr(pos, end - pos);
        pos = end == std::string::npos ? out.size() : end + 1;
        if (line.rfind("reading from file", 0) == 0) {
            if (header != nullptr)
                *header = line;
        } else if (line.rfind("\t0x", 0) == 0) {
            std::string hex = line.substr(line.find(':') + 1);
            std::string digits;
            for (char c : hex)
                if (isxdigit((unsigned char)c))
                    digits += c;
            for (size_t i = 0; i + 1 < digits.size(); i += 2)
                pkts.back().bytes += (char)(Nibble(digits[i]) << 4 | Nibble(digits[i + 1]));
        } else if (!line.empty() && isdigit((unsigned char)line[0])) {
            pkts.push_back({line.substr(0, line.find(' ')), ""});
        }
    }
    return pkts;
}

/* tshark's view of the same file: "epoch cap_len len" per packet. */
std::vector<std::string> TsharkRead(const std::string &path)
{
    std::string out = Command("tshark -r '" + path +
                              "' -T fields -E separator=' ' -e frame.time_epoch -e frame.cap_len -e frame.len "
                              "2>/dev/null");
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < out.size()) {
        size_t end = out.find('\n', pos);
        lines.push_back(out.substr(pos, end - pos));
        pos = end == std::string::npos ? out.size() : end + 1;
    }
    return lines;
}

std::string TimeText(uint32_t sec, uint32_t usec)
{
    char buf[32];
    snprintf(buf, sizeof(buf), "%u.%06u", sec, usec);
    return buf;
}

/* Every packet record of the mixed spool, in spool order. */
std::vector<Captured> SpoolPackets()
{
    std::vector<Captured> out;
    unsigned i = 0;
    for (const alert_spool::Alert &a : alert_spool::Alerts()) {
        i++;
        if (!a.frame.empty())
            out.push_back({TimeText(1700000000 + i, 100 * i), a.frame});
    }
    out.push_back({TimeText(1700000000, 0), alert_spool::Alerts()[0].frame});
    return out;
}

/* Files of the directory whose names begin with prefix, sorted. */
std::vector<std::string> FilesStartingWith(const std::string &dir, const std::string &prefix)
{
    std::vector<std::string> out;
    for (const auto &e : std::filesystem::directory_iterator(dir))
        if (e.path().filename().string().rfind(prefix, 0) == 0)
            out.push_back(e.path().string());
    std::sort(out.begin(), out.end());
    return out;
}

/* The link type in the savefile header (host order, as libpcap writes). */
uint32_t LinkTypeOf(const std::string &path)
{
    std::string h = ReadFile(path);
    uint32_t v = 0;
    if (h.size() >= 24)
        memcpy(&v, h.data() + 20, 4);
    return v;
}

RunOptions Opts(const TempDir &dir)
{
    return InDirUtc(dir.path());
}

/* A spool directory holding one copy of the mixed spool, and the command
 * line that follows it with --nostamps; *file names the spool file. */
std::vector<std::string> FollowSpool(const TempDir &dir, std::string *file)
{
    std::string spool = dir / "spool";
    std::filesystem::create_directory(spool);
    *file = spool + "/u2.1700000000";
    u2w::WriteSpool(*file, alert_spool::Spool());
    std::vector<std::string> args = alert_spool::ConfigArgs(dir.path());
    for (const std::string &a : {std::string("-d"), spool, std::string("-f"), std::string("u2"),
                                 std::string("--nostamps")})
        args.push_back(a);
    return args;
}

TEST(LogTcpdump, DefaultFileHoldsEveryPacketAsTheSpoolHasIt)
{
    TempDir dir;
    alert_spool::WriteConfig(dir.path(), {"log_tcpdump"});
    time_t before = time(nullptr);
    RunResult r = RunCorvane(alert_spool::BatchArgs(dir.path()), Opts(dir));
    time_t after = time(nullptr);
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> files = FilesStartingWith(dir.path(), "corvane.tcpdump.log.");
    ASSERT_EQ(files.size(), 1u);
    unsigned long stamp = std::stoul(files[0].substr(files[0].rfind('.') + 1));
    EXPECT_GE(stamp, (unsigned long)before);
    EXPECT_LE(stamp, (unsigned long)after);

    std::string header;
    std::vector<Captured> want = SpoolPackets();
    EXPECT_EQ(TcpdumpRead(files[0], &header), want);
    EXPECT_NE(header.find("link-type EN10MB (Ethernet), snapshot length 1514"), std::string::npos) << header;
    std::vector<std::string> tshark = TsharkRead(files[0]);
    ASSERT_EQ(tshark.size(), want.size());
    for (size_t i = 0; i < want.size(); i++) {
        std::string n = std::to_string(want[i].bytes.size());
        EXPECT_EQ(tshark[i], want[i].time + "000 " + n + " " + n) << i;
    }
    size_t bytes = 24;
    for (const Captured &c : want)
        bytes += 16 + c.bytes.size();
    EXPECT_EQ(ReadFile(files[0]).size(), bytes);
}

/* With --nostamps the first file has the bare name; a name that is taken
 * gets a suffix instead of being overwritten, run after run. */
TEST(LogTcpdump, NoStampsNameAndNoFileIsEverOverwritten)
{
    TempDir dir;
    const std::string path = dir / "caps/out.pcap";
    std::filesystem::create_directory(dir / "caps");
    alert_spool::WriteConfig(dir.path(), {"log_tcpdump: " + path});
    for (int run = 0; run < 3; run++) {
        RunResult r = RunCorvane(alert_spool::BatchArgs(dir.path(), {"--nostamps"}), Opts(dir));
        ASSERT_EQ(r.status, 0) << r.err;
    }
    EXPECT_EQ(FilesStartingWith(dir / "caps", "out.pcap"),
              (std::vector<std::string>{path, path + ".1", path + ".2"}));
    for (const std::string &f : {path, path + ".1", path + ".2"})
        EXPECT_EQ(TcpdumpRead(f), SpoolPackets()) << f;

    /* A relative name lies under the log directory. */
    alert_spool::WriteConfig(dir.path(), {"log_tcpdump: rel.pcap"});
    RunResult r = RunCorvane(alert_spool::BatchArgs(dir.path(), {"--nostamps"}), Opts(dir));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(TcpdumpRead(dir / "rel.pcap"), SpoolPackets());
}

/* One UDP datagram as an Ethernet frame and in PPP's HDLC-like framing
 * (link type 9). Link types the decoder does not know leave no packet
 * header to log. */
std::pair<u2w::Bytes, u2w::Bytes> EthAndPpp(const std::string &payload)
{
    fb::Ip4Spec ip;
    ip.proto = 17;
    u2w::Bytes datagram = fb::Ipv4(ip, fb::Udp(ip.src, ip.dst, 7, 9, payload));
    return {fb::Eth(0x0800, datagram), fb::Hex("ff 03 00 21") + datagram};
}

/* Each link type gets a file of its own, opened when its first packet
 * comes, so every file's header matches its packets; a fixed link type
 * keeps one file and reports a run of packets of another type. */
TEST(LogTcpdump, EachLinkTypeHasAFileOfItsOwn)
{
    TempDir dir;
    alert_spool::WriteConfig(dir.path(), {"log_tcpdump: lt.pcap"});
    const auto [eth, raw] = EthAndPpp("ppp");
    const uint32_t kDltPpp = 9;
    u2w::Bytes spool;
    uint32_t sec = 1700000100;
    for (const auto &[frame, dlt] : std::vector<std::pair<u2w::Bytes, uint32_t>>{
             {eth, u2w::kDltEthernet}, {raw, kDltPpp}, {raw, kDltPpp}, {eth, u2w::kDltEthernet}}) {
        u2w::PacketInfo info;
        info.linktype = dlt;
        info.packet_second = sec++;
        spool += u2w::PacketRecord(info, frame);
    }
    u2w::WriteSpool(dir / "spool.u2", spool);
    RunResult r = RunCorvane(alert_spool::BatchArgs(dir.path(), {"--nostamps"}), Opts(dir));
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> files = FilesStartingWith(dir.path(), "lt.pcap");
    ASSERT_EQ(files.size(), 2u) << r.err;
    EXPECT_EQ(files[0], dir / "lt.pcap");
    EXPECT_EQ(LinkTypeOf(files[0]), 1u);
    EXPECT_EQ(TcpdumpRead(files[0]),
              (std::vector<Captured>{{TimeText(1700000100, 0), eth}, {TimeText(1700000103, 0), eth}}));
    std::string header;
    EXPECT_EQ(LinkTypeOf(files[1]), kDltPpp);
    EXPECT_EQ(TcpdumpRead(files[1], &header),
              (std::vector<Captured>{{TimeText(1700000101, 0), raw}, {TimeText(1700000102, 0), raw}}));
    EXPECT_NE(header.find("link-type PPP"), std::string::npos) << header;

    /* Fixed to Ethernet: one file; the run of PPP packets is reported when
     * it starts and, with its count, when an Ethernet packet ends it. */
    TempDir fixed;
    alert_spool::WriteConfig(fixed.path(), {"log_tcpdump: f.pcap 1G DLT_EN10MB"});
    u2w::WriteSpool(fixed / "spool.u2", spool);
    std::vector<std::string> args = alert_spool::BatchArgs(fixed.path(), {"--nostamps"});
    args.erase(args.begin()); /* not quiet */
    r = RunCorvane(args, Opts(fixed));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(CountOf(r.err, "tcpdump:  packet linktype is not compatible with dump linktype.\n"), 1u) << r.err;
    EXPECT_EQ(CountOf(r.err, "log_tcpdump: writing packets of the dump linktype works again; 2 packets were of "
                             "another link type\n"),
              1u)
        << r.err;
    EXPECT_EQ(CountOf(r.err, "at exit"), 0u) << r.err;
    EXPECT_EQ(FilesStartingWith(fixed.path(), "f.pcap"), (std::vector<std::string>{fixed / "f.pcap"}));
    EXPECT_EQ(ReadFile(fixed / "f.pcap").size(), 24 + 2 * (16 + eth.size()) + 2 * (16 + raw.size()));

    /* A run still going at a stop is counted then; a later run is reported
     * again when it starts. */
    TempDir open_run;
    alert_spool::WriteConfig(open_run.path(), {"log_tcpdump: f.pcap 1G DLT_EN10MB"});
    u2w::Bytes runs;
    sec = 1700000200;
    for (uint32_t dlt : std::vector<uint32_t>{kDltPpp, u2w::kDltEthernet, kDltPpp, kDltPpp, kDltPpp}) {
        u2w::PacketInfo info;
        info.linktype = dlt;
        info.packet_second = sec++;
        runs += u2w::PacketRecord(info, dlt == kDltPpp ? raw : eth);
    }
    std::filesystem::create_directory(open_run / "spool");
    u2w::WriteSpool(open_run / "spool/u2.1700000000", runs);
    args = alert_spool::ConfigArgs(open_run.path());
    args.erase(args.begin());
    for (const std::string &a : {std::string("-d"), open_run / "spool", std::string("-f"), std::string("u2"),
                                 std::string("--nostamps")})
        args.push_back(a);
    const size_t whole = 24 + (16 + eth.size()) + 4 * (16 + raw.size());
    CorvaneProcess follow(args, Opts(open_run));
    ASSERT_TRUE(WaitUntil([&] { return ReadFile(open_run / "f.pcap").size() == whole; }, 10s)) << follow.Err();
    follow.Signal(SIGTERM);
    ASSERT_TRUE(follow.Wait());
    r.err = follow.Err();
    EXPECT_EQ(CountOf(r.err, "tcpdump:  packet linktype is not compatible with dump linktype.\n"), 2u) << r.err;
    EXPECT_EQ(CountOf(r.err, "dump linktype works again; 1 packet was of another link type\n"), 1u) << r.err;
    EXPECT_EQ(CountOf(r.err, "log_tcpdump: writing packets of the dump linktype still fails at exit; 3 packets "
                             "were of another link type\n"),
              1u)
        << r.err;
}

/* A spool of an engine on two kinds of interface: packets alternating
 * between two link types give one file each, which tcpdump reads back
 * with every packet in order. */
TEST(LogTcpdump, AlternatingLinkTypesGiveOneFileEach)
{
    TempDir dir;
    alert_spool::WriteConfig(dir.path(), {"log_tcpdump: alt.pcap"});
    const auto [eth, ppp] = EthAndPpp("alt");
    const int packets = 6000;
    u2w::Bytes spool;
    std::vector<Captured> want_eth, want_ppp;
    for (int i = 0; i < packets; i++) {
        u2w::PacketInfo info;
        info.linktype = i % 2 == 0 ? u2w::kDltEthernet : 9;
        info.packet_second = 1700000000 + i;
        spool += u2w::PacketRecord(info, i % 2 == 0 ? eth : ppp);
        (i % 2 == 0 ? want_eth : want_ppp).push_back({TimeText(info.packet_second, 0), i % 2 == 0 ? eth : ppp});
    }
    u2w::WriteSpool(dir / "spool.u2", spool);
    RunResult r = RunCorvane(alert_spool::BatchArgs(dir.path(), {"--nostamps"}), Opts(dir));
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> files = FilesStartingWith(dir.path(), "alt.pcap");
    ASSERT_EQ(files.size(), 2u) << r.err;
    EXPECT_EQ(LinkTypeOf(files[0]), 1u);
    EXPECT_EQ(TcpdumpRead(files[0]), want_eth);
    EXPECT_EQ(LinkTypeOf(files[1]), 9u);
    EXPECT_EQ(TcpdumpRead(files[1]), want_ppp);
}

TEST(LogTcpdump, LinkTypeWordsMatchByPrefixAndCase)
{
    struct {
        const char *word;
        uint32_t linktype;
    } cases[] = {{"DLT_PPP_SERIAL", 50}, {"DLT_PPP", 9}, {"DLT_PPPX", 9}, {"dlt_en10mb", 1},
                 {"DLT_LINUX_SLL", 113}, {"DLT_IEEE802_11", 105}, {"nonsense", 1}};
    for (const auto &c : cases) {
        TempDir dir;
        alert_spool::WriteConfig(dir.path(), {std::string("log_tcpdump: w.pcap 1M ") + c.word});
        RunResult r = RunCorvane(alert_spool::BatchArgs(dir.path(), {"--nostamps"}), Opts(dir));
        ASSERT_EQ(r.status, 0) << c.word << r.err;
        EXPECT_EQ(LinkTypeOf(dir / "w.pcap"), c.linktype) << c.word;
        /* A word that names nothing leaves the link type automatic: the
         * Ethernet packets then go into the file, else they are only
         * written into the fixed file. */
        EXPECT_EQ(FilesStartingWith(dir.path(), "w.pcap").size(), 1u) << c.word;
    }
}

/* Following a spool: a file past its limit rolls to a new, time-stamped
 * one once a second has passed since it opened; together the files hold
 * every packet once, in order. */
TEST(LogTcpdump, ContinuousModeRollsBySize)
{
    TempDir dir;
    alert_spool::WriteConfig(dir.path(), {"log_tcpdump: roll.pcap 1K"});
    std::string file;
    CorvaneProcess p(FollowSpool(dir, &file), Opts(dir));
    std::vector<Captured> once = SpoolPackets();
    ASSERT_TRUE(WaitUntil([&] { return TcpdumpRead(dir / "roll.pcap").size() == once.size(); }, 10s)) << p.Err();
    ASSERT_TRUE(WaitForSecondAfterWrite(dir / "roll.pcap", 5s));
    u2w::AppendSpool(file, alert_spool::Spool());
    std::vector<Captured> all;
    ASSERT_TRUE(WaitUntil(
        [&] {
            all.clear();
            for (const std::string &f : FilesStartingWith(dir.path(), "roll.pcap")) {
                std::vector<Captured> part = TcpdumpRead(f);
                all.insert(all.end(), part.begin(), part.end());
            }
            return all.size() == 2 * once.size();
        },
        10s))
        << p.Err();
    p.Signal(SIGTERM);
    EXPECT_TRUE(p.Wait());
    std::vector<std::string> files = FilesStartingWith(dir.path(), "roll.pcap");
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0], dir / "roll.pcap");
    EXPECT_EQ(files[1].rfind(dir / "roll.pcap.", 0), 0u) << "rolled files carry the time suffix";
    std::vector<Captured> twice = once;
    twice.insert(twice.end(), once.begin(), once.end());
    EXPECT_EQ(all, twice);
    /* The first file rolled at the first packet that would pass 1024. */
    size_t first = ReadFile(files[0]).size();
    size_t n = TcpdumpRead(files[0]).size();
    ASSERT_LT(n, twice.size());
    EXPECT_LE(first, 1024u);
    EXPECT_GT(first + 16 + twice[n].bytes.size(), 1024u);
}

/* A HUP closes the file and opens the next; with --nostamps the bare name
 * is taken by then, so the new file gets a suffix and the old one keeps
 * its packets. */
TEST(LogTcpdump, HupOpensANewFileWithoutTouchingTheOld)
{
    TempDir dir;
    alert_spool::WriteConfig(dir.path(), {"log_tcpdump: hup.pcap"});
    std::string file;
    CorvaneProcess p(FollowSpool(dir, &file), Opts(dir));
    std::vector<Captured> once = SpoolPackets();
    ASSERT_TRUE(WaitUntil([&] { return TcpdumpRead(dir / "hup.pcap").size() == once.size(); }, 10s)) << p.Err();
    p.Signal(SIGHUP);
    /* Re-initialised, the spool is read again from its start. */
    ASSERT_TRUE(WaitUntil([&] { return TcpdumpRead(dir / "hup.pcap.1").size() == once.size(); }, 10s)) << p.Err();
    p.Signal(SIGTERM);
    EXPECT_TRUE(p.Wait());
    EXPECT_EQ(TcpdumpRead(dir / "hup.pcap"), once);
    EXPECT_EQ(TcpdumpRead(dir / "hup.pcap.1"), once);
    EXPECT_EQ(FilesStartingWith(dir.path(), "hup.pcap").size(), 2u);
}

TEST(LogTcpdump, TestModeOpensNoFile)
{
    TempDir dir;
    alert_spool::WriteConfig(dir.path(), {"log_tcpdump: t.pcap"});
    RunResult r = RunCorvane(alert_spool::BatchArgs(dir.path(), {"-T"}), Opts(dir));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(FilesStartingWith(dir.path(), "t.pcap").empty());
}

TEST(LogTcpdump, ConfigurationErrors)
{
    TempDir dir;
    const std::string conf = dir / "corvane.conf";
    struct {
        std::string line;
        std::string message;
    } cases[] = {
        {"log_tcpdump: f.pcap big", "ERROR: log_tcpdump error in " + conf + "(2): big\n"},
        {"log_tcpdump: f.pcap 1M DLT_EN10MB extra", "ERROR: log_tcpdump: error in " + conf + "(2): extra\n"},
        {"log_tcpdump: ../f.pcap", "ERROR: file definition contains \"..\".  Do not do that!\n"},
        {"log_tcpdump: " + std::string(1100, 'p'), "ERROR: log file logging path and file name are too long\n"},
        {"log_tcpdump: /nonexistent-dir/f.pcap",
         "ERROR: log_tcpdump: Failed to open log file \"/nonexistent-dir/f.pcap."},
    };
    for (const auto &c : cases) {
        alert_spool::WriteConfig(dir.path(), {c.line});
        RunResult r = RunCorvane(alert_spool::BatchArgs(dir.path()), Opts(dir));
        EXPECT_EQ(r.status, 1) << c.line;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.line << "\n" << r.err;
    }
}

/* The spool n times over, and the file an unfaulted batch run over it
 * writes with --nostamps. */
std::string ReferenceRun(const TempDir &dir, int n)
{
    u2w::Bytes spool;
    for (int i = 0; i < n; i++)
        spool += alert_spool::Spool();
    const std::string ref = dir / "ref.pcap";
    alert_spool::WriteConfig(dir.path(), {"log_tcpdump: " + ref});
    u2w::WriteSpool(dir / "spool.u2", spool);
    RunResult r = RunCorvane(alert_spool::BatchArgs(dir.path(), {"--nostamps"}), Opts(dir));
    EXPECT_EQ(r.status, 0) << r.err;
    return ReadFile(ref);
}

std::vector<Captured> Times(const std::vector<Captured> &once, int n)
{
    std::vector<Captured> all;
    for (int i = 0; i < n; i++)
        all.insert(all.end(), once.begin(), once.end());
    return all;
}

std::string HeldText(const std::string &path)
{
    return "ERROR: Unable to write to pcap file '" + path +
           "' (No space left on device); packets are held back until it can be written\n";
}

std::string AgainText(const std::string &path)
{
    return "Writing to pcap file '" + path + "' works again; ";
}

/* A small file system that the test fills: fs, below dir. */
class LogTcpdumpFullDisk : public ::testing::Test {
protected:
    void SetUp() override
    {
        small = std::make_unique<SmallFs>(fs, "64k");
        if (!small->ok())
            GTEST_SKIP() << small->why();
    }
    TempDir dir;
    const std::string fs = dir / "fs";
    std::unique_ptr<SmallFs> small;
};

/* A batch run on a full disk, where not even the file header fits: it
 * waits, and once there is room the file is the unfaulted run's, byte for
 * byte. */
TEST_F(LogTcpdumpFullDisk, HoldsTheBatchRunUntilSpaceReturns)
{
    const std::string ref = ReferenceRun(dir, 1);
    const std::string out = fs + "/full.pcap";
    alert_spool::WriteConfig(dir.path(), {"log_tcpdump: " + out});
    ASSERT_TRUE(small->Fill());

    int status;
    std::string err = RunHeldOnFullDisk(*small, alert_spool::BatchArgs(dir.path(), {"--nostamps"}), Opts(dir),
                                        HeldText(out), &status);
    EXPECT_EQ(status, 0) << err;
    EXPECT_EQ(CountOf(err, "ERROR: Unable to write to pcap file"), 1u) << err;
    EXPECT_EQ(CountOf(err, AgainText(out)), 1u) << err;
    EXPECT_EQ(ReadFile(out), ref);
    EXPECT_EQ(TcpdumpRead(out), SpoolPackets());
    EXPECT_EQ(FilesStartingWith(fs, "full.pcap").size(), 1u);
}

/* Following a spool, the disk fills between two packets' records: the
 * file keeps only whole records, the reader waits, and once there is room
 * every later packet follows once, in order. */
TEST_F(LogTcpdumpFullDisk, HoldsTheContinuousRunUntilSpaceReturns)
{
    /* Enough copies that the part-used last block of the file cannot take
     * them all. */
    const int copies = 9;
    const std::string ref = ReferenceRun(dir, copies);
    const std::string out = fs + "/cont.pcap";
    alert_spool::WriteConfig(dir.path(), {"log_tcpdump: " + out});

    std::string file;
    CorvaneProcess p(FollowSpool(dir, &file), Opts(dir));
    std::vector<Captured> once = SpoolPackets();
    ASSERT_TRUE(WaitUntil([&] { return TcpdumpRead(out).size() == once.size(); }, 10s)) << p.Err();
    ASSERT_TRUE(small->Fill());
    u2w::Bytes more;
    for (int i = 1; i < copies; i++)
        more += alert_spool::Spool();
    u2w::AppendSpool(file, more);

    ASSERT_TRUE(p.WaitForErr(HeldText(out))) << p.Err();
    ASSERT_TRUE(p.WaitForRetry()) << "tried again and still held: " << p.Err();
    EXPECT_EQ(CountOf(p.Err(), "ERROR: Unable to write to pcap file"), 1u) << "reported once: " << p.Err();
    /* Only whole records are in the file meanwhile. */
    std::vector<Captured> all = Times(once, copies);
    std::vector<Captured> got = TcpdumpRead(out);
    ASSERT_LT(got.size(), all.size()) << "the disk took everything";
    EXPECT_TRUE(std::equal(got.begin(), got.end(), all.begin()));
    size_t whole = 24;
    for (const Captured &c : got)
        whole += 16 + c.bytes.size();
    EXPECT_EQ(ReadFile(out).size(), whole);

    small->Free();
    ASSERT_TRUE(p.WaitForErr(AgainText(out))) << p.Err();
    ASSERT_TRUE(WaitUntil([&] { return TcpdumpRead(out).size() == all.size(); }, 10s)) << p.Err();
    p.Signal(SIGTERM);
    ASSERT_TRUE(p.Wait());
    EXPECT_EQ(p.status(), SIGTERM) << p.Err();
    EXPECT_EQ(TcpdumpRead(out), all);
    EXPECT_EQ(ReadFile(out), ref);
}

/* A start on a full disk, where not even the file header fits, leaves no
 * empty file that no reader opens: not while the run waits, not after a
 * stop or a kill.  A file is made once its header can be written, and a
 * hold of the header alone is reported as the file's header.  (Once there
 * is room the packets follow it: HoldsTheBatchRunUntilSpaceReturns.) */
TEST_F(LogTcpdumpFullDisk, AStartOnAFullDiskLeavesNoEmptyFile)
{
    const std::string out = fs + "/start.pcap";
    alert_spool::WriteConfig(dir.path(), {"log_tcpdump: " + out});
    auto none = [&] { return FilesStartingWith(fs, "start.pcap").empty(); };
    ASSERT_TRUE(small->Fill());

    for (int sig : {SIGTERM, SIGKILL}) {
        SCOPED_TRACE(strsignal(sig));
        CorvaneProcess p(alert_spool::BatchArgs(dir.path(), {"--nostamps"}), Opts(dir));
        ASSERT_TRUE(p.WaitForErr(HeldText(out))) << p.Err();
        EXPECT_TRUE(WaitUntil(none, 5s)) << "an empty file while its header is held";
        p.Signal(sig);
        ASSERT_TRUE(p.Wait()) << p.Err();
        EXPECT_TRUE(none()) << p.Err();
    }

    /* Following a spool directory without files: the header alone is
     * held, and written by the last try at the stop once there is room. */
    std::string file;
    std::vector<std::string> args = FollowSpool(dir, &file);
    std::filesystem::remove(file);
    CorvaneProcess p(args, Opts(dir));
    ASSERT_TRUE(p.WaitForErr(HeldText(out))) << p.Err();
    EXPECT_TRUE(WaitUntil(none, 5s)) << "an empty file while its header is held";
    small->Free();
    p.Signal(SIGTERM);
    ASSERT_TRUE(p.Wait()) << p.Err();
    EXPECT_EQ(CountOf(p.Err(), AgainText(out) + "its file header was written\n"), 1u) << p.Err();
    EXPECT_EQ(FilesStartingWith(fs, "start.pcap"), std::vector<std::string>{out});
    EXPECT_EQ(ReadFile(out).size(), 24u);
    std::string header;
    EXPECT_TRUE(TcpdumpRead(out, &header).empty());
    EXPECT_NE(header.find("link-type EN10MB (Ethernet), snapshot length 1514"), std::string::npos) << header;
}

} // namespace
