/* The unified2 reader: header and body reads over real spool files written
 * by the fixture writer, including files that grow while they are read. */
#include "unified2.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <pcap/pcap.h>

#include <string>
#include <vector>

#include "corvane.h"
#include "fixtures/harness.h"
#include "fixtures/spool_reading.h"
#include "fixtures/unified2_writer.h"
#include "plugbase.h"
#include "spooler.h"

namespace {

using corvane_test::TempDir;
using u2w::Bytes;

// Each test writes a spool file into its own temporary directory and opens it, between the set-up
// and tear-down of spool reading. path_ is a member because tests append to the same file while
// the spooler has it open.
class Unified2Test : public ::testing::Test {
protected:
    void SetUp() override { spool_reading::Begin(); }
    void TearDown() override { spool_reading::End(); }

    Spooler *Open(const Bytes &content)
    {
        // With no directory and timestamp 0 the given path is the whole file name, not a base to
        // extend.
        path_ = dir_ / "u2.1";
        u2w::WriteSpool(path_, content);
        return spoolerOpen(nullptr, path_.data(), 0);
    }

    /* One read in the spooler's state: a header in 0 or 2, else the body. */
    static int Step(Spooler *s)
    {
        if (s->state == SPOOLER_STATE_HEADER_READ)
            return spoolerReadRecord(s);
        return spoolerReadRecordHeader(s);
    }

    TempDir dir_;
    std::string path_;
};

// An event record and a packet record for the same event. The event takes 8 header bytes and 52
// body bytes, so the packet record's header starts at byte 60 and its body at 68; later tests cut
// and append at these offsets.
Bytes TwoRecords()
{
    u2w::Event e;
    e.event_id = 9;
    u2w::PacketInfo p;
    p.event_id = 9;
    return u2w::EventRecord(e) + u2w::PacketRecord(p, u2w::UdpFrame4("10.0.0.1", "10.0.0.2", 5, 53, "q"));
}

TEST_F(Unified2Test, ReadsEveryRecordOfAFileAndEndsAtItsEnd)
{
    Bytes file = TwoRecords() + u2w::ExtraDataRecord(9, "x") + u2w::UnknownRecord(200, "zz");
    Spooler *s = Open(file);
    ASSERT_NE(s, nullptr);

    std::vector<uint32_t> types;
    std::vector<uint32_t> lengths;
    // The end of the file shows at the header read; there, anything but 0 or the end fails the
    // test. Each body is freed before the next record is read.
    for (;;) {
        int r = spoolerReadRecordHeader(s);
        if (r == SPOOLER_READ_EOF)
            break;
        ASSERT_EQ(r, 0);
        ASSERT_EQ(spoolerReadRecord(s), 0);
        auto *hdr = reinterpret_cast<Unified2RecordHeader *>(s->record.header);
        types.push_back(ntohl(hdr->type));
        lengths.push_back(ntohl(hdr->length));
        spoolerFreeRecord(&s->record);
    }
    EXPECT_EQ(types, (std::vector<uint32_t>{7, 2, 110, 200}));
    EXPECT_EQ(lengths[0], 52u);
    EXPECT_EQ(lengths[3], 2u);
    EXPECT_EQ(s->record_idx, 4u);
    // Finding the end does not move the state on, so the spooler can be asked again when the file
    // may have grown.
    EXPECT_EQ(s->state, (uint32_t)SPOOLER_STATE_RECORD_READ);
    /* a second attempt at the end still finds nothing */
    EXPECT_EQ(spoolerReadRecordHeader(s), SPOOLER_READ_EOF);
}

/* A file cut at every interesting point: the reads up to the cut give these
 * results, in order, and the file's record count. */
TEST_F(Unified2Test, TruncatedFilesGiveThePartialResultAtTheCut)
{
    Bytes file = TwoRecords();
    const size_t first = 8 + 52;
    // results holds one value per Step: 0 for a piece read whole, 32 for the end at a record
    // boundary, 33 for a partial piece. offset_after counts the bytes in hand of the unfinished
    // header or body, not the position in the file, and records counts finished bodies. Cut at 63,
    // the file gives a header, a body and 3 of 8 header bytes: 0, 0, 33, offset 3, one record. Cut
    // at 8, the header is whole, so its missing body is partial and not the end.
    struct Case {
        size_t cut;
        std::vector<int> results;
        uint32_t offset_after;
        uint32_t records;
    } cases[] = {
        {0, {32}, 0, 0},
        {5, {33}, 5, 0},
        {8, {0, 33}, 0, 0},
        {8 + 30, {0, 33}, 30, 0},
        {first, {0, 0, 32}, 0, 1},
        {first + 3, {0, 0, 33}, 3, 1},
        {file.size() - 1, {0, 0, 0, 33}, (uint32_t)(file.size() - first - 8 - 1), 1},
        {file.size(), {0, 0, 0, 0, 32}, 0, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("cut at " + std::to_string(c.cut));
        Spooler *s = Open(file.substr(0, c.cut));
        ASSERT_NE(s, nullptr);
        std::vector<int> got;
        for (size_t i = 0; i < c.results.size(); i++) {
            got.push_back(Step(s));
            // A header read also gives 0 but leaves another state; there is a body to free once
            // the state is record read.
            if (got.back() == 0 && s->state == SPOOLER_STATE_RECORD_READ)
                spoolerFreeRecord(&s->record);
        }
        EXPECT_EQ(got, c.results);
        EXPECT_EQ(s->offset, c.offset_after);
        EXPECT_EQ(s->record_idx, c.records);
        /* nothing new: the same result again, state unchanged */
        uint32_t state = s->state;
        EXPECT_EQ(Step(s), c.results.back());
        EXPECT_EQ(s->state, state);
        // The configuration points at the open spooler, so it is taken out there before it is
        // closed. The next case then rewrites and opens the same path.
        UnRegisterSpooler(s);
        spoolerClose(s);
    }
}

TEST_F(Unified2Test, RecordsAppendedInChunksCompleteInOrder)
{
    Bytes file = TwoRecords();
    // Five of the eight header bytes: the spooler keeps them, and the next read needs just the
    // other three.
    Spooler *s = Open(file.substr(0, 5));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(spoolerReadRecordHeader(s), SPOOLER_READ_PARTIAL);
    EXPECT_EQ(s->offset, 5u);

    u2w::AppendSpool(path_, file.substr(5, 3));
    EXPECT_EQ(spoolerReadRecordHeader(s), 0);
    EXPECT_EQ(Bytes(reinterpret_cast<char *>(s->record.header), 8), file.substr(0, 8));

    /* the body in three chunks: 33, 33, then 0, counted only at the end */
    EXPECT_EQ(spoolerReadRecord(s), SPOOLER_READ_PARTIAL);
    u2w::AppendSpool(path_, file.substr(8, 20));
    EXPECT_EQ(spoolerReadRecord(s), SPOOLER_READ_PARTIAL);
    EXPECT_EQ(s->record_idx, 0u);
    // The first chunk held 20 of the 52 body bytes, and these 32 complete it.
    u2w::AppendSpool(path_, file.substr(28, 32));
    EXPECT_EQ(spoolerReadRecord(s), 0);
    EXPECT_EQ(s->record_idx, 1u);
    EXPECT_EQ(Bytes(static_cast<char *>(s->record.data), 52), file.substr(8, 52));
    spoolerFreeRecord(&s->record);

    /* a body read at the end with nothing new is partial, never the end */
    u2w::AppendSpool(path_, file.substr(60, 8));
    EXPECT_EQ(spoolerReadRecordHeader(s), 0);
    EXPECT_EQ(spoolerReadRecord(s), SPOOLER_READ_PARTIAL);
    EXPECT_EQ(spoolerReadRecord(s), SPOOLER_READ_PARTIAL);
    u2w::AppendSpool(path_, file.substr(68));
    EXPECT_EQ(spoolerReadRecord(s), 0);
    EXPECT_EQ(Bytes(static_cast<char *>(s->record.data), file.size() - 68), file.substr(68));
}

TEST_F(Unified2Test, BodiesOfAnyLengthArriveByteForByte)
{
    /* around and beyond the reader's block size, so that bodies are split
     * over blocks and some are read straight into their buffer */
    std::vector<size_t> sizes = {0, 1, 52, 1514, 70000, 262143, 262144, 300000, 3};
    Bytes file;
    std::vector<Bytes> bodies;
    for (size_t i = 0; i < sizes.size(); i++) {
        Bytes body(sizes[i], '\0');
        // The factor 31 makes neighbouring bytes differ and i shifts the pattern per body, so
        // bytes lost, moved by a little or taken from another body show up. Body 2 starts 2, 33,
        // 64.
        for (size_t j = 0; j < body.size(); j++)
            body[j] = (char)(j * 31 + i);
        bodies.push_back(body);
        file += u2w::UnknownRecord(300 + (uint32_t)i, body);
    }
    Spooler *s = Open(file);
    ASSERT_NE(s, nullptr);
    for (size_t i = 0; i < sizes.size(); i++) {
        SCOPED_TRACE("body " + std::to_string(i));
        ASSERT_EQ(spoolerReadRecordHeader(s), 0);
        ASSERT_EQ(spoolerReadRecord(s), 0);
        // Even the empty first body has to come with a buffer.
        ASSERT_NE(s->record.data, nullptr);
        EXPECT_EQ(Bytes(static_cast<char *>(s->record.data), sizes[i]), bodies[i]);
        spoolerFreeRecord(&s->record);
    }
    EXPECT_EQ(spoolerReadRecordHeader(s), SPOOLER_READ_EOF);
    EXPECT_EQ(s->record_idx, sizes.size());
}

TEST_F(Unified2Test, AHugeAnnouncedLengthIsACorruptRecordNotAnAllocation)
{
    /* behind one whole record, so that the offset is not simply 0 */
    Spooler *s = Open(u2w::RecordWithLength(110, 4, "abcd") + u2w::RecordWithLength(7, 0xfffffff0u, "short"));
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(spoolerReadRecordHeader(s), 0);
    ASSERT_EQ(spoolerReadRecord(s), 0);
    spoolerFreeRecord(&s->record);
    // The count of the first record is wiped, so that the 0 at the end shows the corrupt one was
    // not counted.
    s->record_idx = 0;
    ASSERT_EQ(spoolerReadRecordHeader(s), 0);
    testing::internal::CaptureStderr();
    // The first record takes 8 + 4 bytes, so this one starts at offset 12, and 0xfffffff0 is the
    // 4294967280 in the message. No body buffer may be left behind, hence the null data below.
    EXPECT_EQ(spoolerReadRecord(s), SPOOLER_READ_CORRUPT);
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  "ERROR: Record of type 7 at offset 12 of '" + std::string(s->filepath) +
                  "' announces a body of 4294967280 bytes, above the limit of 16777216; the rest of "
                  "the file cannot be read\n"),
              std::string::npos);
    EXPECT_EQ(s->record.data, nullptr);
    EXPECT_EQ(s->record_idx, 0u);
}

TEST_F(Unified2Test, MisuseGivesMinusOneWithItsMessage)
{
    Spooler *s = Open(TwoRecords());
    ASSERT_NE(s, nullptr);

    // A body may be read only after its header, and the next header only after that body.
    // Comparing the whole of stderr also shows that nothing else is printed.
    testing::internal::CaptureStderr();
    EXPECT_EQ(spoolerReadRecord(s), SPOOLER_READ_EINVAL);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ERROR: Invalid attempt to read record.\n");

    ASSERT_EQ(spoolerReadRecordHeader(s), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(spoolerReadRecordHeader(s), SPOOLER_READ_EINVAL);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ERROR: Invalid attempt to read record header.\n");

    EXPECT_EQ(spoolerReadRecordHeader(nullptr), SPOOLER_READ_EINVAL);
    EXPECT_EQ(spoolerReadRecord(nullptr), SPOOLER_READ_EINVAL);

    /* without "input unified2" nothing can be read */
    s->ifn->readRecordHeader = nullptr;
    // A header was read above, so without this the state check would refuse first and the missing
    // function would not be reached. ifn is the registered plugin's own entry, so clearing its
    // function is left to the end of the test.
    s->state = SPOOLER_STATE_OPENED;
    testing::internal::CaptureStderr();
    EXPECT_EQ(spoolerReadRecordHeader(s), SPOOLER_READ_EINVAL);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "WARNING: No function defined to read header.\n");
}

TEST_F(Unified2Test, OpeningRegistersTheSpoolerAndFailsCleanlyOnAMissingFile)
{
    Spooler *s = Open(TwoRecords());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(corvane_conf->spooler, s);
    EXPECT_EQ(s->timestamp, 0);
    EXPECT_EQ(s->ifn, GetInputPlugin("unified2"));
    UnRegisterSpooler(s);
    spoolerClose(s);

    std::string missing = dir_ / "nothere.5";
    testing::internal::CaptureStderr();
    EXPECT_EQ(spoolerOpen(nullptr, missing.data(), 0), nullptr);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("ERROR: Unable to open log spool file '" + missing + "'"), std::string::npos);
    EXPECT_EQ(corvane_conf->spooler, nullptr);

    std::string dir = dir_.path(), base = "engine.u2";
    u2w::WriteSpool(dir + "/engine.u2.1234", TwoRecords());
    // Directory, base name and timestamp are joined into the path, and the timestamp is kept in
    // the spooler as well.
    s = spoolerOpen(dir.data(), base.data(), 1234);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s->filepath, (dir + "/engine.u2.1234").c_str());
    EXPECT_EQ(s->timestamp, 1234);
}

// The writer's bytes are laid over the module's own structures, so a field shifted or padded on
// one side shows. The event id has four different bytes, so a swapped byte order would show too.
// The sizes must agree before the cast may be read.
TEST(Unified2Layout, FieldOffsetsMatchTheRecordFormat)
{
    u2w::Event e;
    e.type = 7;
    e.event_id = 0x01020304;
    e.signature_id = 2000;
    e.generator_id = 3;
    e.src = "10.0.0.1";
    e.sport_itype = 443;
    e.protocol = 17;
    Bytes b = u2w::EventBody(e);
    ASSERT_EQ(b.size(), sizeof(Unified2IDSEvent_legacy));
    const auto *ev = reinterpret_cast<const Unified2IDSEvent_legacy *>(b.data());
    EXPECT_EQ(ntohl(ev->event_id), 0x01020304u);
    EXPECT_EQ(ntohl(ev->signature_id), 2000u);
    EXPECT_EQ(ntohl(ev->generator_id), 3u);
    const auto *src = reinterpret_cast<const uint8_t *>(&ev->ip_source);
    EXPECT_EQ(src[0], 10);
    EXPECT_EQ(src[3], 1);
    EXPECT_EQ(ntohs(ev->sport_itype), 443);
    EXPECT_EQ(ev->protocol, 17);

    e.type = 72;
    e.src = "2001:db8::1";
    e.dst = "2001:db8::2";
    EXPECT_EQ(u2w::EventBody(e).size(), sizeof(Unified2IDSEventIPv6_legacy));
    e.type = 105;
    // e keeps its fields from type to type: the addresses set for type 72 serve type 105 too, and
    // type 104 has to be given IPv4 ones again. Its 60 bytes are 8 more than the 52 of type 7.
    EXPECT_EQ(u2w::EventBody(e).size(), 84u);
    e.type = 104;
    e.src = "10.0.0.1";
    e.dst = "10.0.0.2";
    EXPECT_EQ(u2w::EventBody(e).size(), 60u);
}

/* The writer's frames are what other tests decode: a real dissector must
 * find every checksum good. */
TEST(Unified2Writer, FramesCarryChecksumsThatADissectorAccepts)
{
    if (system("command -v tshark >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "tshark not installed";
    TempDir dir;
    std::string pcap = dir / "frames.pcap";
    u2w::Tcp t;
    // Most payloads have an odd length, such as the 5 bytes of hello, so the checksum has to pad
    // the last byte.
    std::vector<Bytes> frames = {
        u2w::TcpFrame4("10.0.0.1", "10.0.0.2", t, "hello"),
        u2w::UdpFrame4("10.0.0.1", "10.0.0.2", 5, 53, "abc"),
        u2w::IcmpEchoFrame4("10.0.0.1", "10.0.0.2", 1, 2, "ping!"),
        u2w::TcpFrame6("2001:db8::1", "2001:db8::2", t, "odd"),
        u2w::UdpFrame6("2001:db8::1", "2001:db8::2", 5, 53, "x"),
        u2w::Icmp6EchoFrame("2001:db8::1", "2001:db8::2", 1, 2, "pong"),
    };
    // The dead handle captures nothing; it gives the dumper its link type, Ethernet, and its
    // snapshot length.
    pcap_t *dead = pcap_open_dead(DLT_EN10MB, 65535);
    pcap_dumper_t *dumper = pcap_dump_open(dead, pcap.c_str());
    ASSERT_NE(dumper, nullptr);
    for (const Bytes &f : frames) {
        struct pcap_pkthdr h = {};
        h.caplen = h.len = (bpf_u_int32)f.size();
        pcap_dump(reinterpret_cast<u_char *>(dumper), &h, reinterpret_cast<const u_char *>(f.data()));
    }
    // Closing flushes the file, so it has to come before tshark reads it.
    pcap_dump_close(dumper);
    pcap_close(dead);

    std::string out = dir / "fields.txt";
    // The options make tshark verify the checksums. The columns are IPv4, TCP, UDP, ICMP and
    // ICMPv6. IPv6 has no header checksum, so its lines start empty: ,,1,, is UDP over IPv6.
    std::string cmd = "tshark -r " + pcap +
                      " -o ip.check_checksum:TRUE -o tcp.check_checksum:TRUE -o udp.check_checksum:TRUE"
                      " -T fields -E separator=, -e ip.checksum.status -e tcp.checksum.status"
                      " -e udp.checksum.status -e icmp.checksum.status -e icmpv6.checksum.status > " +
                      out + " 2>/dev/null";
    ASSERT_EQ(system(cmd.c_str()), 0);
    /* 1 is "good"; each line: IPv4 header then the transport checksum */
    EXPECT_EQ(corvane_test::ReadFile(out), "1,1,,,\n1,,1,,\n1,,,1,\n,1,,,\n,,1,,\n,,,,1\n");
}

} // namespace
