/* alert_csv on packets the end-to-end spools cannot carry: a token-ring
 * frame, whose header lines must stay inside one record, and a message
 * longer than the line buffer, which is cut and never ends the process. */
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "conf.h"
#include "decode.h"
#include "fixtures/frame_builder.h"
#include "fixtures/harness.h"
#include "map.h"
#include "unified2.h"

struct _AlertCSVData;
_AlertCSVData *AlertCSVParseArgs(char *args);
void AlertCSV(Packet *p, void *event, uint32_t event_type, void *arg);
void AlertCSVCleanExit(int signal, void *arg);

using corvane_test::ReadFile;
using corvane_test::TempDir;

namespace {

class AlertCsvTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        corvane_conf = CorvaneConfNew();
        corvane_conf->output_flags = OUTPUT_FLAG__USE_UTC;
        corvane_conf->log_dir = strdup(dir.path().c_str());
        InitProtoNames();
    }
    void TearDown() override
    {
        CorvaneConfFree(corvane_conf);
        corvane_conf = nullptr;
    }
    /* The file one instance with these arguments writes for the packet. */
    std::string Csv(std::string args, Packet *p, void *event)
    {
        _AlertCSVData *data = AlertCSVParseArgs(args.data());
        AlertCSV(p, event, event != nullptr ? 7 : 0, data);
        AlertCSVCleanExit(3, data);
        std::string out = ReadFile(dir / "out.csv");
        std::remove((dir / "out.csv").c_str());
        return out;
    }
    TempDir dir;
};

TEST_F(AlertCsvTest, TokenRingLinesStayOnTheRecordsLine)
{
    fb::Bytes frame = fb::Hex("10 40 000a0b0c0d0e 8001020304ff") +
                      fb::Hex("8490 0001 0002 0003 0004 0005 0006 0007 0008") + fb::Hex("aa aa 030000 00 0800");
    struct pcap_pkthdr hdr {};
    hdr.caplen = hdr.len = (uint32_t)frame.size();
    Packet p{};
    p.pkth = &hdr;
    p.pkt = reinterpret_cast<uint8_t *>(frame.data());
    p.trh = reinterpret_cast<Trh_hdr *>(p.pkt);
    p.trhmr = reinterpret_cast<Trh_mr *>(p.pkt + 14);
    p.trhllc = reinterpret_cast<Trh_llc *>(p.pkt + 32);
    EXPECT_EQ(Csv("out.csv trheader,src,TRHEADER", &p, nullptr),
              "80:1:2:3:4:FF -> 0:A:B:C:D:E access control:0x10 frame control:0x40 "
              "DSAP: 0xAA SSAP 0xAA protoID: 300 Ethertype: 800 RIF structure is present: "
              "bcast: 0x4 length: 0x4 direction: 0x1 largestfr. size: 0x1 res: 0x0 rseg -> 1:2:3:4:5:6:7:8,,"
              "80:1:2:3:4:FF -> 0:A:B:C:D:E access control:0x10 frame control:0x40 "
              "DSAP: 0xAA SSAP 0xAA protoID: 300 Ethertype: 800 RIF structure is present: "
              "bcast: 0x4 length: 0x4 direction: 0x1 largestfr. size: 0x1 res: 0x0 rseg -> 1:2:3:4:5:6:7:8\n");
}

TEST_F(AlertCsvTest, MessageLongerThanTheBufferIsCut)
{
    /* Longer than a map file line can be: only a cut keeps it from
     * overflowing the buffer. */
    std::string line = "2000 || " + std::string(5000, 'y');
    corvane_conf->sidmap_version = 1;
    ParseSidMapLine(corvane_conf, line.data());
    Unified2EventCommon ev{};
    ev.generator_id = htonl(1);
    ev.signature_id = htonl(2000);
    ev.signature_revision = htonl(1);
    fb::Bytes frame = fb::Eth(0x0806, fb::ArpRequest("10.0.0.1", "10.0.0.2"));
    struct pcap_pkthdr hdr {};
    hdr.caplen = hdr.len = (uint32_t)frame.size();
    Packet p{};
    DecodePacket(1, &p, &hdr, reinterpret_cast<uint8_t *>(frame.data()));
    /* The id goes out first; the message then fills an empty buffer of
     * 4095 bytes with its quotes. */
    EXPECT_EQ(Csv("out.csv sig_id,msg,sig_rev", &p, &ev), "2000,\"" + std::string(4093, 'y') + "\",1\n");
}

} // namespace
