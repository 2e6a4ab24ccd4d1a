/* The database output's events and caches end to end against the real
 * servers: the rows every packet kind gives per detail level and encoding,
 * texts that would break a quoted statement, the merge of the maps with
 * tables that already hold rows, and event writing across a server restart
 * and against a trigger that refuses every payload row.  No run may show
 * the database password. */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "db/db_servers.h"
#include "fixtures/frame_builder.h"
#include "fixtures/harness.h"
#include "fixtures/unified2_writer.h"

using namespace corvane_test;
using namespace std::chrono_literals;

namespace {

// GoogleTest appends this to each test's name and accepts only letters, digits and underscores
// there, which the three backend names satisfy.
std::string ParamName(const ::testing::TestParamInfo<Backend> &info)
{
    return BackendName(info.param);
}

/* A payload and a message that end a quoted SQL text in every dialect. */
const std::string kPayload = std::string("x');DELETE FROM event;--\\\"&<>") + '\0' + "\xff'";
// Expected back unchanged in sig_name under each encoding and detail level. It must not contain
// "||", which separates the fields of the map line it is put into.
const std::string kOddMessage = "it's a \\ \"test\" & <b> x');DELETE FROM event;--";

// Reads two bytes in network order: 0x12 0x34 gives 4660. The casts to uint8_t keep bytes from
// 0x80 up from being sign-extended where char is signed. The caller must make sure that off + 1
// lies inside b.
uint16_t Word(const std::string &b, size_t off)
{
    return (uint16_t)((uint8_t)b[off] << 8 | (uint8_t)b[off + 1]);
}

// An event and the frame that set it off. Spool() joins the two through event_id, so ids must
// differ between the alerts of one spool.
struct Alert {
    u2w::Event event;
    std::string frame;
};

// Fields not set here keep the defaults of u2w::Event, and the expected rows depend on those:
// generator 1 and the second printed as 2023-11-14 22:13:20. Revision 3 is what a map line with a
// revision has to name to match.
u2w::Event Ev(uint32_t id, uint32_t sid, uint32_t usec = 0)
{
    u2w::Event e;
    e.event_id = id;
    e.signature_id = sid;
    e.signature_revision = 3;
    e.classification_id = 1;
    e.priority_id = 2;
    e.event_microsecond = usec;
    return e;
}

/* One alert per packet kind; ids 1 to 6. */
std::vector<Alert> Kinds()
{
    // With the options below, this packet is 24 bytes of IP header, 28 of TCP header and 32 of
    // payload, the ip_len of 84 in the expected rows.
    fb::Ip4Spec tcp4;
    tcp4.src = "10.1.1.1";
    tcp4.dst = "10.2.2.2";
    // Four option bytes lengthen the header from 20 to 24 bytes, so ip_hlen is 6 words, and
    // offsets into this frame's TCP header must count 24.
    tcp4.options = fb::Hex("94 04 00 00"); /* router alert: two data bytes */
    fb::TcpSpec web;
    web.sport = 34567;
    web.dport = 80;
    web.seq = 256;
    web.ack = 512;
    web.flags = 0x18;
    web.window = 8192;
    // Eight option bytes make a TCP header of 28 bytes, a tcp_off of 7. The NOP gives no opt row
    // but still uses up an optid, so the expected rows are numbered 0 and 2.
    web.options = fb::Hex("02 04 05 b4 01 03 03 07"); /* MSS, NOP (no data), window scale */

    fb::Ip4Spec udp4;
    udp4.src = "10.3.3.3";
    udp4.dst = "10.4.4.4";
    udp4.proto = 17;
    // Copies of the UDP spec, so the ICMP packet and the fragment carry the same two addresses as
    // the UDP packet.
    fb::Ip4Spec icmp4 = udp4;
    icmp4.proto = 1;
    fb::Ip4Spec frag = udp4;
    // The fragment still says protocol 17, but its 24 filler bytes are not expected to be read as
    // a UDP header: cid 4 has an event row and no row in the header, option or payload tables.
    frag.off = 0x2000; /* more fragments */
    fb::Ip6Spec tcp6;
    tcp6.src = "2001:db8::10";
    tcp6.dst = "2001:db8::20";
    // Only the ports are set. The expected tcphdr row shows the defaults for the rest: sequence
    // 1000, flags 2 (SYN), window 65535 and a header of 5 words.
    fb::TcpSpec syn6;
    syn6.sport = 1234;
    syn6.dport = 443;

    // Tests pick frames by index, and index i holds event i + 1, so the order is fixed: 0 is TCP,
    // 1 UDP, 2 ICMP, 5 TCP over IPv6. Only event 2 has microseconds, to show how each server
    // stores them.
    return {
        {Ev(1, 2000), fb::Eth(0x0800, fb::Ipv4(tcp4, fb::Tcp(tcp4.src, tcp4.dst, web, kPayload)))},
        {Ev(2, 2000, 250000), fb::Eth(0x0800, fb::Ipv4(udp4, fb::Udp(udp4.src, udp4.dst, 5353, 53, "query")))},
        {Ev(3, 2000), fb::Eth(0x0800, fb::Ipv4(icmp4, fb::Icmp(8, 0, 0x00070009, "ping")))},
        {Ev(4, 2000), fb::Eth(0x0800, fb::Ipv4(frag, std::string(24, '\x11')))},
        {Ev(5, 2000), fb::Eth(0x0806, fb::ArpRequest("10.9.9.9", "10.9.9.1"))},
        {Ev(6, 2000), fb::Eth(0x86DD, fb::Ipv6(tcp6, fb::Tcp(tcp6.src, tcp6.dst, syn6, "six")))},
    };
}

// Writes each event record directly before its packet record; the packet names its event by id.
std::string Spool(const std::vector<Alert> &alerts)
{
    std::string spool;
    for (const Alert &a : alerts) {
        spool += u2w::EventRecord(a.event);
        u2w::PacketInfo info;
        info.event_id = a.event.event_id;
        spool += u2w::PacketRecord(info, a.frame);
    }
    return spool;
}

// Gives each test a directory and a database of its own. A test writes its files with Files(),
// then runs the program through Run() or Batch(), or starts it as a process itself, and compares
// what the administrator's client reads back.
class EventDbTest : public ::testing::TestWithParam<Backend> {
protected:
    void SetUp() override
    {
        // Skipping in SetUp() keeps the test body from running, so db_ staying null here is never
        // dereferenced.
        if (ServerEnv().empty())
            GTEST_SKIP() << "no database servers: run through ctest, whose fixture starts them";
        Fresh();
    }

    // Lets one test run several cases, each on empty tables, so that expected cids and other
    // generated ids start at 1 again. Files in dir_ stay and are overwritten by the next case.
    void Fresh()
    {
        // Drops the old database before the new one is created; the assignment alone would create
        // first and drop afterwards.
        db_.reset();
        db_ = std::make_unique<TestDatabase>(GetParam(), dir_);
    }

    TestDatabase &db() { return *db_; }

    /* Configuration and maps; the command line naming them. */
    std::vector<std::string> Files(const std::string &pairs, const std::string &sidmap, const std::string &classes,
                                   const std::string &conf = "")
    {
        // The conf text goes between the input and output lines, so it must end in a newline when
        // it is not empty. Each call rewrites all three files.
        std::string path = dir_ / "corvane.conf";
        WriteFile(path, "input unified2\n" + conf + "output " + db_->OutputLine(pairs) + "\n");
        // The output line holds the database password, so only the owner may read the file.
        chmod(path.c_str(), 0600);
        WriteFile(dir_ / "sid.map", sidmap);
        WriteFile(dir_ / "class.config", classes);
        // Names no input and no mode of running; callers append -o with a spool file, -T, or -d
        // and -f.
        return {"-c", path, "-l", dir_.path(), "-S", dir_ / "sid.map", "-C", dir_ / "class.config"};
    }

    RunResult Run(std::vector<std::string> args, const std::vector<std::string> &env = {})
    {
        // The test's own variables come after those of Options(), which already hold the ODBC
        // files and the time zone.
        RunOptions o = db_->Options();
        o.env.insert(o.env.end(), env.begin(), env.end());
        RunResult r = RunCorvane(args, o);
        // Checked for every run made through here. A process started directly has to make this
        // check itself. EXPECT lets the run's result still reach the caller.
        EXPECT_TRUE(NoPassword(db_->password(), r.out, r.err));
        return r;
    }

    // The last parameter is the text of class.config, not of corvane.conf: it is passed as the
    // classes argument of Files(), whose own conf stays empty.
    RunResult Batch(const std::string &spool, const std::string &pairs, const std::string &sidmap,
                    const std::string &conf)
    {
        std::vector<std::string> args = Files(pairs, sidmap, conf);
        u2w::WriteSpool(dir_ / "spool.u2", spool);
        args.push_back("-o");
        args.push_back(dir_ / "spool.u2");
        return Run(args);
    }

    // Declared before db_ because members are destroyed in reverse order: the database object
    // refers to this directory and has to go first.
    TempDir dir_;
    std::unique_ptr<TestDatabase> db_;
};

// Ends in a newline so that a test can append further classifications.
const char kClasses[] = "config classification: web-application-attack,Web Application Attack,1\n";

/* ---- rows per packet kind ---------------------------------------------------- */

using RowsTest = EventDbTest;

// Runs the same six alerts under four output settings, each on a new database, and compares whole
// tables as client text. The queries sort their rows because SQL promises no order without that.
TEST_P(RowsTest, RowsPerPacketKindDetailAndEncoding)
{
    const std::vector<Alert> alerts = Kinds();
    // References into alerts, which therefore stays const and alive for the whole test.
    const std::string &tcp = alerts[0].frame, &udp = alerts[1].frame, &icmp = alerts[2].frame, &tcp6 = alerts[5].frame;
    // The checksum is at byte 10 of the IPv4 header, after 14 bytes of Ethernet. Taking it from
    // the built frame saves working it out by hand for each change to Kinds().
    const std::string ipcs_tcp = std::to_string(Word(tcp, 14 + 10)), ipcs_udp = std::to_string(Word(udp, 14 + 10)),
                      ipcs_icmp = std::to_string(Word(icmp, 14 + 10));
    // The TCP checksum is at 14 + 24 + 16 = 54, with 24 for the IP header with options. UDP has it
    // at 14 + 20 + 6 = 40, ICMP at 14 + 20 + 2 = 36, and TCP after the fixed 40-byte IPv6 header
    // at 70.
    const std::string tcpcs = std::to_string(Word(tcp, 14 + 24 + 16)), udpcs = std::to_string(Word(udp, 14 + 20 + 6)),
                      icmpcs = std::to_string(Word(icmp, 14 + 20 + 2)),
                      tcp6cs = std::to_string(Word(tcp6, 14 + 40 + 16));
    /* PostgreSQL keeps the milliseconds of the event time. */
    const std::string t = "2023-11-14 22:13:20", t2 = GetParam() == Backend::PostgreSQL ? t + ".25" : t;
    // All six alerts have an event row, the fragment and the ARP frame included. Event 2 adds
    // 250000 microseconds, shown as ".25" by PostgreSQL itself and dropped on the other two
    // backends.
    const std::string events = "1\t2000\t" + kOddMessage + "\t" + t + "\n2\t2000\t" + kOddMessage + "\t" + t2 +
                               "\n3\t2000\t" + kOddMessage + "\t" + t + "\n4\t2000\t" + kOddMessage + "\t" + t +
                               "\n5\t2000\t" + kOddMessage + "\t" + t + "\n6\t2000\t" + kOddMessage + "\t" + t + "\n";
    // Addresses are stored as integers: the octets 10, 1, 1, 1 give 10 * 16777216 + 65536 + 256 +
    // 1 = 167837953. The lengths are 84, 20 + 8 + 5 = 33 for UDP and 20 + 8 + 4 = 32 for ICMP. The
    // IPv6 row has 0 for both addresses.
    const std::string ip_full = "1\t167837953\t167903746\t4\t6\t0\t84\t4660\t0\t0\t64\t6\t" + ipcs_tcp +
                                "\n2\t167969539\t168035332\t4\t5\t0\t33\t4660\t0\t0\t64\t17\t" + ipcs_udp +
                                "\n3\t167969539\t168035332\t4\t5\t0\t32\t4660\t0\t0\t64\t1\t" + ipcs_icmp +
                                "\n6\t0\t0\t6\t0\t0\t0\t0\t0\t0\t0\t6\t0\n"; /* IPv6: version and protocol */
    // Fast detail keeps addresses and protocol and leaves the other columns NULL, which differs
    // from the zeros of the full IPv6 row.
    const std::string ip_fast = "1\t167837953\t167903746\tNULL\tNULL\tNULL\tNULL\tNULL\tNULL\tNULL\tNULL\t6\tNULL\n"
                                "2\t167969539\t168035332\tNULL\tNULL\tNULL\tNULL\tNULL\tNULL\tNULL\tNULL\t17\tNULL\n"
                                "3\t167969539\t168035332\tNULL\tNULL\tNULL\tNULL\tNULL\tNULL\tNULL\tNULL\t1\tNULL\n"
                                "6\t0\t0\tNULL\tNULL\tNULL\tNULL\tNULL\tNULL\tNULL\tNULL\t6\tNULL\n";
    // Flags 0x18 print as 24. The tcp_off values 7 and 5 are header lengths in words of four
    // bytes, 28 and 20.
    const std::string tcp_full = "1\t34567\t80\t256\t512\t7\t0\t24\t8192\t" + tcpcs + "\t0\n6\t1234\t443\t1000\t0\t5\t0\t2\t65535\t" +
                                 tcp6cs + "\t0\n";
    const std::string tcp_fast = "1\t34567\t80\tNULL\tNULL\tNULL\tNULL\t24\tNULL\tNULL\tNULL\n"
                                 "6\t1234\t443\tNULL\tNULL\tNULL\tNULL\t2\tNULL\tNULL\tNULL\n";
    // The length 13 counts the 8-byte UDP header and the five bytes of "query".
    const std::string udp_full = "2\t5353\t53\t13\t" + udpcs + "\n", udp_fast = "2\t5353\t53\tNULL\tNULL\n";
    // The ICMP word 0x00070009 splits into id 7 and sequence 9.
    const std::string icmp_full = "3\t8\t0\t" + icmpcs + "\t7\t9\n", icmp_fast = "3\t8\t0\tNULL\tNULL\tNULL\n";

    // Without an encoding pair the expected payload is hexadecimal. In the ascii case the options
    // stay hexadecimal, while in the payload &, < and > become entities and the bytes 0 and 0xff
    // become dots. opt_len counts data bytes only: the router alert takes four bytes on the wire
    // and is listed with 2. Its opt_code 148 is 0x94, and opt_proto is 0 for IP options and 6 for
    // TCP options.
    const struct {
        std::string pairs;
        std::string ip, tcp, udp, icmp;
        std::string opt;  /* cid, optid, opt_proto, opt_code, opt_len, opt_data */
        std::string data; /* cid, data_payload */
    } cases[] = {
        {"", ip_full, tcp_full, udp_full, icmp_full,
         "1\t0\t0\t148\t2\t0000\n1\t0\t6\t2\t2\t05B4\n1\t2\t6\t3\t1\t07\n",
         "1\t7827293B44454C4554452046524F4D206576656E743B2D2D5C22263C3E00FF27\n2\t7175657279\n3\t70696E67\n6\t736978\n"},
        {"encoding=base64", ip_full, tcp_full, udp_full, icmp_full,
         "1\t0\t0\t148\t2\tAAA=\n1\t0\t6\t2\t2\tBbQ=\n1\t2\t6\t3\t1\tBw==\n",
         "1\teCcpO0RFTEVURSBGUk9NIGV2ZW50Oy0tXCImPD4A/yc=\n2\tcXVlcnk=\n3\tcGluZw==\n6\tc2l4\n"},
        {"encoding=ascii", ip_full, tcp_full, udp_full, icmp_full,
         "1\t0\t0\t148\t2\t0000\n1\t0\t6\t2\t2\t05B4\n1\t2\t6\t3\t1\t07\n",
         "1\tx');DELETE FROM event;--\\\"&amp;&lt;&gt;..'\n2\tquery\n3\tping\n6\tsix\n"},
        {"detail=fast", ip_fast, tcp_fast, udp_fast, icmp_fast, "", ""},
    };
    // This form of map line has an id and a message but no revision, and the events of revision 3
    // are still expected to get its message.
    const std::string sidmap = "2000 || " + kOddMessage + "\n";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.pairs);
        Fresh();
        RunResult r = Batch(Spool(alerts), c.pairs, sidmap, kClasses);
        // A failed run ends the whole test, since comparing tables after it would only add noise.
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(db().Query("SELECT e.cid, s.sig_sid, s.sig_name, e.timestamp FROM event e JOIN signature s ON "
                             "s.sig_id = e.signature ORDER BY e.cid;"),
                  events);
        EXPECT_EQ(db().Query("SELECT cid, ip_src, ip_dst, ip_ver, ip_hlen, ip_tos, ip_len, ip_id, ip_flags, ip_off, "
                             "ip_ttl, ip_proto, ip_csum FROM iphdr ORDER BY cid;"),
                  c.ip);
        EXPECT_EQ(db().Query("SELECT cid, tcp_sport, tcp_dport, tcp_seq, tcp_ack, tcp_off, tcp_res, tcp_flags, "
                             "tcp_win, tcp_csum, tcp_urp FROM tcphdr ORDER BY cid;"),
                  c.tcp);
        EXPECT_EQ(db().Query("SELECT cid, udp_sport, udp_dport, udp_len, udp_csum FROM udphdr ORDER BY cid;"), c.udp);
        EXPECT_EQ(db().Query("SELECT cid, icmp_type, icmp_code, icmp_csum, icmp_id, icmp_seq FROM icmphdr ORDER BY "
                             "cid;"),
                  c.icmp);
        // Sorting by opt_proto before optid puts the IP option ahead of the TCP options; both
        // series start at optid 0.
        EXPECT_EQ(db().Query("SELECT cid, optid, opt_proto, opt_code, opt_len, opt_data FROM opt ORDER BY cid, "
                             "opt_proto, optid;"),
                  c.opt);
        // Cids 4 and 5 are absent: the fragment and the ARP frame give no payload row, at any
        // detail level.
        EXPECT_EQ(db().Query("SELECT cid, data_payload FROM data ORDER BY cid;"), c.data);
        /* every row of the sensor and nothing else */
        EXPECT_EQ(db().Value("SELECT COUNT(*) FROM event WHERE sid <> 1;"), "0");
    }
}

/* A signature the maps lack gets one generated row; an event of generator
 * 1 or 3 without revision is skipped; every packet of a stream is an
 * event. */
TEST_P(RowsTest, UnknownSignatureRevisionZeroAndStreams)
{
    std::vector<Alert> kinds = Kinds();
    std::string spool;
    // The map of this test knows signature 2000 only, so 9999 has to get its row from the event
    // itself, with a name made of generator, id and revision.
    u2w::Event unknown = Ev(1, 9999);
    spool += u2w::EventRecord(unknown);
    for (int i = 0; i < 3; i++) { /* a stream: three packets of one event */
        u2w::PacketInfo info;
        info.event_id = 1;
        spool += u2w::PacketRecord(info, kinds[1].frame);
    }
    // The ids become 3 and 5, distinct from the other events. Signature 2000 is in the map, so the
    // missing revision is what sets these two apart.
    for (uint32_t gid : {1u, 3u}) {
        u2w::Event norev = Ev(2 + gid, 2000);
        norev.generator_id = gid;
        norev.signature_revision = 0;
        spool += u2w::EventRecord(norev);
        u2w::PacketInfo info;
        info.event_id = norev.event_id;
        spool += u2w::PacketRecord(info, kinds[1].frame);
    }
    // Comes after the generated row exists, and must reuse it instead of adding a second one.
    u2w::Event again = Ev(9, 9999);
    spool += u2w::EventRecord(again);
    u2w::PacketInfo info;
    info.event_id = 9;
    spool += u2w::PacketRecord(info, kinds[2].frame);

    RunResult r = Batch(spool, "", "2000 || known\n", kClasses);
    ASSERT_EQ(r.status, 0) << r.err;
    // Three packets of the first event and one of the last give cids 1 to 4. The cid counts stored
    // events: event id 9 is stored as cid 4, and the two skipped events use up no number.
    EXPECT_EQ(db().Query("SELECT e.cid, s.sig_gid, s.sig_sid, s.sig_rev, s.sig_name FROM event e JOIN signature s "
                         "ON s.sig_id = e.signature ORDER BY e.cid;"),
              "1\t1\t9999\t3\tTavik Alert [1:9999:3]\n2\t1\t9999\t3\tTavik Alert [1:9999:3]\n"
              "3\t1\t9999\t3\tTavik Alert [1:9999:3]\n4\t1\t9999\t3\tTavik Alert [1:9999:3]\n");
    EXPECT_EQ(db().Value("SELECT COUNT(*) FROM signature WHERE sig_sid = 9999;"), "1");
    // One report for the first lookup; the later packets and event 9 find the signature.
    EXPECT_EQ(CountOf(r.err, "was not found in corvane signature cache"), 1u) << r.err;
    EXPECT_EQ(CountOf(r.err, ">>>>>>The event has not been logged to the database<<<<<<"), 2u) << r.err;
}

/* Without a classification file, a classification that only sig_class
 * holds answers to its position in the table: 2 is the second row. */
TEST_P(RowsTest, ClassificationOfTheTableAloneByItsPosition)
{
    // Deleting 'gone' after the inserts leaves 'first' with id 2 and 'second' with id 3. Position
    // and id now differ, so classification 2 has to become sig_class_id 3; taking it as an id
    // would give 2.
    db().Query("INSERT INTO sig_class (sig_class_name) VALUES ('gone');"
               "INSERT INTO sig_class (sig_class_name) VALUES ('first');"
               "INSERT INTO sig_class (sig_class_name) VALUES ('second');"
               "DELETE FROM sig_class WHERE sig_class_name = 'gone';");
    // Signature 9999 is not in the map, so its new row takes the classification from the event and
    // not from a map line.
    u2w::Event e = Ev(1, 9999);
    e.classification_id = 2;
    RunResult r = Batch(Spool({{e, Kinds()[1].frame}}), "", "2000 || known\n", "");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(db().Query("SELECT s.sig_sid, s.sig_class_id FROM event e JOIN signature s ON s.sig_id = e.signature;"),
              "9999\t3\n");
}

/* An ascii payload whose escapes outgrow its statement keeps exactly what
 * fits beside the statement text: 135168 bytes less the statement, its
 * terminator and the payload's, 27022 escapes of five characters.  Cut
 * events are one run: reported at its first, counted when an event needs
 * no cut, and counted at exit while one is open. */
TEST_P(RowsTest, AsciiPayloadCutWhereTheRoomEnds)
{
    // Each '&' grows to the five bytes of "&amp;", so 30000 of them need 150000 bytes. The 27022
    // that are kept take 135110 of the 135168, which leaves 58 for everything else, too few for
    // one more escape once the statement text is in.
    fb::Ip4Spec ip = fb::Ip4("10.3.3.3", "10.4.4.4", 17);
    std::string frame = fb::Eth(0x0800, fb::Ipv4(ip, fb::Udp(ip.src, ip.dst, 5353, 53, std::string(30000, '&'))));
    std::string small = Kinds()[1].frame;
    // Events 1 and 2 are one run of cuts, the small event 3 closes it, and event 4 opens another
    // that is still open at exit. That gives two warnings, one closing line that counts 2 and one
    // exit line that counts 1.
    RunResult r = Batch(Spool({{Ev(1, 2000), frame}, {Ev(2, 2000), frame}, {Ev(3, 2000), small}, {Ev(4, 2000), frame}}),
                        "encoding=ascii", "2000 || known\n", kClasses);
    ASSERT_EQ(r.status, 0) << r.err;
    std::string kept;
    for (int i = 0; i < 27022; i++)
        kept += "&amp;";
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print two texts of over 135000 bytes on
    // failure.
    EXPECT_TRUE(db().Value("SELECT data_payload FROM data WHERE cid = 1;") == kept) << "not the 27022 escapes that fit";
    // A cut payload is still stored, so all four events have a data row.
    EXPECT_EQ(db().Value("SELECT COUNT(*) FROM data;"), "4");
    EXPECT_EQ(CountOf(r.err, "WARNING database: the encoded payload of event cid [1] does not fit its statement and "
                             "is cut from 30000 to 27022 bytes of packet data; the event is written\n"),
              1u)
        << r.err;
    // Events 1 and 4 each begin a run and are warned about; event 2 falls inside the first run and
    // is not.
    EXPECT_EQ(CountOf(r.err, "does not fit its statement"), 2u) << r.err;
    EXPECT_EQ(CountOf(r.err, "database: storing whole encoded payloads and options works again; 2 payloads or "
                             "options were cut to fit\n"),
              1u)
        << r.err;
    EXPECT_EQ(CountOf(r.err, "database: storing whole encoded payloads and options still fails at exit; 1 payload "
                             "or option was cut to fit\n"),
              1u)
        << r.err;
}

/* Texts of the maps and the sensor that are not UTF-8 are sent with U+FFFD
 * for each invalid byte sequence, with one warning each; every event is
 * stored, and the next start finds the rows it wrote. */
TEST_P(RowsTest, InvalidUtf8SentWithReplacementCharacters)
{
    const std::string bad = "\xEF\xBF\xBD"; /* U+FFFD */
    // The byte is written in octal because an octal escape ends after three digits. A hexadecimal
    // one would take the following 'c' as another digit. The same holds for the escapes before '1'
    // in the reference tag and the sensor name.
    const std::string classes = std::string(kClasses) + "config classification: bad\351class,Bad,2\n";
    /* two stray bytes, a sequence cut short, an overlong form, and a valid
     * euro sign */
    const std::string sidmap = "#v2\n1 || 2000 || 3 || web-application-attack || 2 || bad \xff\xfe msg \xe2\x82 ok "
                               "\xe2\x82\xac || cve,\xc0\2571\n";
    std::vector<Alert> kinds = Kinds();
    RunResult r = Batch(Spool({{Ev(1, 2000), kinds[1].frame}, {Ev(2, 2000), kinds[2].frame}}), "sensor_name=dmz\3771",
                        sidmap, classes);
    ASSERT_EQ(r.status, 0) << r.err;
    // One warning for each text, however many bytes it has replaced: the classification, the
    // message, the reference tag and the sensor name.
    EXPECT_EQ(CountOf(r.err, "is not valid UTF-8"), 4u) << r.err;
    /* the administrator's client reads the rows as UTF-8 */
    const std::string names = GetParam() == Backend::MySQL ? "SET NAMES utf8mb4;" : "";
    // Several queries in one call; the client prints their rows one after another, in this order.
    const std::string dump =
        names + "SELECT e.cid, s.sig_name FROM event e JOIN signature s ON s.sig_id = e.signature ORDER BY e.cid;"
                "SELECT ref_tag FROM reference;"
                "SELECT sig_class_name FROM sig_class ORDER BY sig_class_id;"
                "SELECT hostname FROM sensor;";
    // The two stray bytes become one U+FFFD each, the sequence cut short becomes a single one, and
    // the euro sign stays. In the reference tag the overlong form counts as two invalid bytes and
    // gives two.
    const std::string msg = "bad " + bad + bad + " msg " + bad + " ok \xe2\x82\xac";
    EXPECT_EQ(db().Query(dump), "1\t" + msg + "\n2\t" + msg + "\n" + bad + bad + "1\nweb-application-attack\nbad" +
                                    bad + "class\ndmz" + bad + "1\n");

    // Same files and sensor name as before. No spool is given, so this start has only the maps and
    // the sensor to match against the tables.
    std::vector<std::string> args = Files("sensor_name=dmz\3771", sidmap, classes);
    args.push_back("-T");
    // A letter marks the table of each row. The ids are included, so a row that was deleted and
    // inserted again would show as well as an added one.
    const std::string all = names + "SELECT 'c', sig_class_id, sig_class_name FROM sig_class UNION ALL "
                                    "SELECT 's', sig_id, sig_name FROM signature UNION ALL "
                                    "SELECT 'r', ref_id, ref_tag FROM reference UNION ALL "
                                    "SELECT 'h', sid, hostname FROM sensor ORDER BY 1, 2;";
    std::string before = db().Query(all);
    r = Run(args, {"CORVANE_DEBUG=0x80000000"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Five reports of zero are expected. A table that received a row would report another number
    // and lower this count.
    EXPECT_EQ(CountOf(r.out, "[new database insertion: 0]"), 5u) << r.out;
    EXPECT_EQ(db().Query(all), before);
}

// RowsTest, MergeTest and FaultTest are aliases of one class, but GoogleTest keeps suites apart by
// the name written in the macro, so each needs an instantiation of its own.
INSTANTIATE_TEST_SUITE_P(Backends, RowsTest,
                         ::testing::Values(Backend::MySQL, Backend::PostgreSQL, Backend::ODBC), ParamName);

/* ---- merging the maps with the tables ------------------------------------------ */

using MergeTest = EventDbTest;

/* Signature 100 with 300 references of system cve linked as 1 to 300. */
std::string ThreeHundredLinks(const std::string &sysid)
{
    // Builds both value lists in one pass: i = 1 adds "(1, '1')" and "(1, 1, 1)", and later
    // entries start with a comma.
    std::string refs, links;
    for (int i = 1; i <= 300; i++) {
        refs += std::string(i > 1 ? "," : "") + "(1, '" + std::to_string(i) + "')";
        links += std::string(i > 1 ? "," : "") + "(1, " + std::to_string(i) + ", " + std::to_string(i) + ")";
    }
    // The fixed 1s for class, signature and system are the first ids their tables hand out, so
    // this works on a new database only. References and links follow the rows they point to.
    return "INSERT INTO sig_class (sig_class_name) VALUES ('misc');"
           "INSERT INTO signature (sig_sid, sig_gid, sig_rev, sig_class_id, sig_priority, sig_name) "
           "VALUES (100, 1, 1, 1, 2, 'msg');"
           "INSERT INTO reference_system (ref_system_name) VALUES ('cve');"
           "INSERT INTO reference (" + sysid + ", ref_tag) VALUES " +
           refs + ";INSERT INTO sig_reference (sig_id, ref_seq, ref_id) VALUES " + links + ";";
}

/* 5000 signatures with references 1000a and 1000b, 1001a and 1001b, ...:
 * more links than one statement holds. */
std::string ManyLinks()
{
    // The first line marks the form of the map whose lines carry generator, revision,
    // classification and priority. Signature 1000 gets the references cve,1000a and cve,1000b, so
    // 5000 signatures give the 10000 links expected of this case.
    std::string map = "#v2\n";
    for (int i = 1000; i < 6000; i++)
        map += "1 || " + std::to_string(i) + " || 1 || misc || 2 || m || cve," + std::to_string(i) + "a || cve," +
               std::to_string(i) + "b\n";
    return map;
}

// Each case puts rows into a new database, starts the program on a set of maps, compares chosen
// tables, then starts it again to show that the merge is stable.
TEST_P(MergeTest, MapsMergedWithRowsThatExist)
{
    /* MariaDB reserves the name ref_system_id. */
    const std::string sysid = GetParam() == Backend::MySQL ? "`ref_system_id`" : "ref_system_id";
    const std::string misc = "config classification: misc,Misc,2\n";
    // Goes into corvane.conf through the conf parameter of Files(), not into a file of its own.
    const std::string cve = "config reference: cve http://cve.test/\n";
    // In the first case web-application-attack matches rows 1 and 3 when case is ignored, and
    // signature 101 is expected to use 3. The class class-1 must not match class-10 and gets the
    // new id 4. In the second case 'Msg One' stands for "msg one" at revision 1 and keeps its
    // spelling, while revision 2 becomes row 2.
    const struct {
        const char *name;
        std::string rows; /* in the database before the start */
        // Texts for Files(): classifications, extra lines of corvane.conf, the signature map, and
        // pairs for the output line.
        std::string classes, refs, sidmap, pairs;
        // Checked after the first start. In the references case 123 is found, 1234 is added as row
        // 2, and the tag named twice is linked once, leaving two links numbered 1 and 2. In the
        // case with 300 links the new reference is still stored, giving 301, though its link is
        // not.
        std::vector<std::pair<std::string, std::string>> expect; /* query, rows */
    } cases[] = {
        {"classifications: case ignored, never a prefix",
         "INSERT INTO sig_class (sig_class_name) VALUES ('WEB-Application-Attack');"
         "INSERT INTO sig_class (sig_class_name) VALUES ('class-10');"
         "INSERT INTO sig_class (sig_class_name) VALUES ('web-application-attack');",
         "config classification: web-application-attack,Web,1\nconfig classification: class-1,One,2\n", "",
         "#v2\n1 || 100 || 1 || class-1 || 2 || msg one\n1 || 101 || 1 || web-application-attack || 1 || two\n", "",
         {{"SELECT sig_class_id, sig_class_name FROM sig_class ORDER BY sig_class_id;",
           "1\tWEB-Application-Attack\n2\tclass-10\n3\tweb-application-attack\n4\tclass-1\n"},
          /* the classification's database id (a second matching row's),
           * not its map id */
          {"SELECT sig_sid, sig_rev, sig_class_id, sig_priority, sig_name FROM signature ORDER BY sig_sid;",
           "100\t1\t4\t2\tmsg one\n101\t1\t3\t1\ttwo\n"}}},
        {"signatures: a matching row is kept, another revision inserted",
         "INSERT INTO sig_class (sig_class_name) VALUES ('misc');"
         "INSERT INTO signature (sig_sid, sig_gid, sig_rev, sig_class_id, sig_priority, sig_name) "
         "VALUES (100, 1, 1, 1, 2, 'Msg One');",
         misc, "", "#v2\n1 || 100 || 1 || misc || 2 || msg one\n1 || 100 || 2 || misc || 2 || msg one\n", "",
         {{"SELECT sig_id, sig_sid, sig_rev, sig_class_id, sig_name FROM signature ORDER BY sig_id;",
           "1\t100\t1\t1\tMsg One\n2\t100\t2\t1\tmsg one\n"}}},
        {"references: system in another case, tags exact, a duplicate tag once",
         "INSERT INTO sig_class (sig_class_name) VALUES ('misc');"
         "INSERT INTO reference_system (ref_system_name) VALUES ('CVE');"
         "INSERT INTO reference (" + sysid + ", ref_tag) VALUES (1, '123');",
         misc, cve, "#v2\n1 || 100 || 1 || misc || 2 || msg || cve,1234 || cve,123 || cve,123\n", "",
         {{"SELECT ref_system_name FROM reference_system;", "CVE\n"},
          {"SELECT ref_id, ref_tag FROM reference ORDER BY ref_id;", "1\t123\n2\t1234\n"},
          {"SELECT r.ref_tag FROM sig_reference l JOIN reference r ON r.ref_id = l.ref_id ORDER BY r.ref_tag;",
           "123\n1234\n"},
          {"SELECT COUNT(DISTINCT ref_seq), MIN(ref_seq), MAX(ref_seq) FROM sig_reference;", "2\t1\t2\n"}}},
        {"a table with 300 links of a signature: a new link finds no number and is not written",
         ThreeHundredLinks(sysid), misc, cve, "#v2\n1 || 100 || 1 || misc || 2 || msg || cve,1 || cve,new\n", "",
         {{"SELECT COUNT(*) FROM reference;", "301\n"},
          {"SELECT COUNT(*), MIN(ref_seq), MAX(ref_seq) FROM sig_reference;", "300\t1\t300\n"}}},
        {"a new link takes a sequence number no row of its signature holds",
         "INSERT INTO sig_class (sig_class_name) VALUES ('misc');"
         "INSERT INTO signature (sig_sid, sig_gid, sig_rev, sig_class_id, sig_priority, sig_name) "
         "VALUES (100, 1, 1, 1, 2, 'msg');"
         "INSERT INTO reference_system (ref_system_name) VALUES ('cve');"
         "INSERT INTO reference (" + sysid + ", ref_tag) VALUES (1, 'old');"
         "INSERT INTO sig_reference (sig_id, ref_seq, ref_id) VALUES (1, 1, 1);",
         misc, cve, "#v2\n1 || 100 || 1 || misc || 2 || msg || cve,new\n", "",
         {{"SELECT sig_id, ref_seq, ref_id FROM sig_reference ORDER BY ref_seq;", "1\t1\t1\n1\t2\t2\n"}}},
        {"links of many statements", "", misc, cve, ManyLinks(), "",
         {{"SELECT COUNT(*) FROM sig_reference l JOIN reference r ON r.ref_id = l.ref_id JOIN signature s ON "
           "s.sig_id = l.sig_id WHERE r.ref_tag IN (CONCAT(s.sig_sid, 'a'), CONCAT(s.sig_sid, 'b'));",
           "10000\n"}}},
        {"disable_signature_reference_table: references but no links",
         "", misc, cve, "#v2\n1 || 100 || 1 || misc || 2 || msg || cve,1 || cve,2\n",
         "disable_signature_reference_table",
         {{"SELECT COUNT(*) FROM reference;", "2\n"}, {"SELECT COUNT(*) FROM sig_reference;", "0\n"}}},
    };
    // Covers the five tables that the maps fill. A UNION needs matching column types, hence the
    // cast of ref_id to text beside the names. The third sort column settles the order of links,
    // whose ref_seq repeats from one signature to the next.
    const std::string dump = "SELECT 'c', sig_class_id, sig_class_name FROM sig_class UNION ALL "
                       "SELECT 's', sig_id, sig_name FROM signature UNION ALL "
                       "SELECT 'y', " + sysid + ", ref_system_name FROM reference_system UNION ALL "
                       "SELECT 'r', ref_id, ref_tag FROM reference UNION ALL "
                       "SELECT 'l', ref_seq, CAST(ref_id AS CHAR(10)) FROM sig_reference ORDER BY 1, 2, 3;";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        if (!c.rows.empty())
            db().Query(c.rows);
        // With -T and no spool the run ends by itself once the maps are merged, leaving only the
        // effect of the merge in the tables.
        std::vector<std::string> args = Files(c.pairs, c.sidmap, c.classes, c.refs);
        args.push_back("-T");
        RunResult r = Run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        for (const auto &[query, rows] : c.expect)
            EXPECT_EQ(db().Query(query), rows) << query;

        /* A second start finds everything and writes nothing. */
        std::string before = db().Query(dump);
        r = Run(args, {"CORVANE_DEBUG=0x80000000"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(db().Query(dump), before);
        // As in the UTF-8 test, any table that gains a row lowers this count. It also shows that
        // an unwritten link, as in the case with 300 links, is not counted as an insertion.
        EXPECT_EQ(CountOf(r.out, "[new database insertion: 0]"), 5u) << r.out;
    }
}

INSTANTIATE_TEST_SUITE_P(Backends, MergeTest,
                         ::testing::Values(Backend::MySQL, Backend::PostgreSQL, Backend::ODBC), ParamName);

/* ---- faults ---------------------------------------------------------------------- */

using FaultTest = EventDbTest;

std::string OneAlert(uint32_t id, const std::string &frame)
{
    return Spool({{Ev(id, 2000), frame}});
}

/* A server restarted between two events of a continuous run: every event
 * is stored once, and the run says once that the connection was lost and
 * once that the new one works.  MySQL also with the library's automatic
 * reconnection; either way its statements are prepared again on the new
 * connection. */
TEST_P(FaultTest, ServerRestartedBetweenEvents)
{
    // The mode is appended to the pairs of the output line; the empty one leaves the library's
    // reconnection unrequested.
    std::vector<std::string> modes = {""};
    if (GetParam() == Backend::MySQL)
        modes.push_back("mysql_reconnect");
    std::vector<Alert> kinds = Kinds();
    for (const std::string &mode : modes) {
        SCOPED_TRACE(mode);
        Fresh();
        std::vector<std::string> args =
            Files("connection_limit=5 reconnect_sleep_time=1 " + mode, "2000 || known\n", kClasses);
        // On the second pass the directory already exists and the call fails harmlessly; the spool
        // file in it is written anew below.
        mkdir((dir_ / "spool").c_str(), 0755);
        // The relative directory works because Options() runs the program in dir_. The name given
        // to -f lacks the numeric suffix that the spool file below has.
        for (const char *s : {"-d", "spool", "-f", "unified2.log"})
            args.push_back(s);
        const std::string file = dir_ / "spool/unified2.log.1000";
        u2w::WriteSpool(file, OneAlert(1, kinds[0].frame));
        CorvaneProcess p(args, db().Options());
        auto count = [&] { return db().Value("SELECT COUNT(*) FROM event;"); };
        // The first event must be stored before the server stops. This proves that the connection
        // was open and in use, so that the restart really breaks it.
        ASSERT_TRUE(WaitUntil([&] { return count() == "1"; }, 60s)) << p.Err();

        // Both calls return before anything is appended. The program therefore meets its broken
        // connection while the server is up again, and one reconnection attempt is enough.
        db().StopServer();
        db().StartServer();
        u2w::AppendSpool(file, OneAlert(2, kinds[0].frame) + OneAlert(3, kinds[1].frame));
        ASSERT_TRUE(WaitUntil([&] { return count() == "3"; }, 60s)) << p.Err();
        // Ends the continuous run. The counts below need the finished error text, so they wait for
        // the exit.
        p.Signal(SIGTERM);
        ASSERT_TRUE(p.Wait(60s));
        // A lost event would leave a gap here, and one written again after the reconnection would
        // add a row.
        EXPECT_EQ(db().Query("SELECT cid FROM event ORDER BY cid;"), "1\n2\n3\n");
        EXPECT_EQ(db().Query("SELECT cid FROM data ORDER BY cid;"), "1\n2\n3\n");
        // The TCP frame of events 1 and 2 has one IP option and two TCP options with data, three
        // rows each. Event 3 is the UDP frame and has none.
        EXPECT_EQ(db().Query("SELECT cid, COUNT(*) FROM opt GROUP BY cid ORDER BY cid;"), "1\t3\n2\t3\n");
        EXPECT_EQ(db().Value("SELECT last_cid FROM sensor;"), "3");
        const std::string run = db().ConnectionSubject();
        EXPECT_EQ(CountOf(p.Err(), run + " fails ("), 1u) << p.Err();
        EXPECT_EQ(CountOf(p.Err(), "); reconnection attempts are made until it works again\n"), 1u) << p.Err();
        EXPECT_EQ(CountOf(p.Err(), run + " works again; 1 reconnection attempt was made\n"), 1u) << p.Err();
        EXPECT_EQ(CountOf(p.Err(), "still fails at exit"), 0u) << p.Err();
        // The process was started directly and not through Run(), so the password check is made
        // here.
        EXPECT_TRUE(NoPassword(db().password(), p.Out(), p.Err()));
    }
}

TEST_P(FaultTest, EveryPayloadRowRefused)
{
    // Installed by the administrator before the program starts. The SQL reaches the client through
    // a file and not the shell's command line, so the $$ quotes arrive unexpanded.
    if (GetParam() == Backend::MySQL)
        db().Query("CREATE TRIGGER refuse BEFORE INSERT ON data FOR EACH ROW "
                   "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'payload refused';");
    else
        db().Query("CREATE FUNCTION refuse() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION 'payload refused'; END $$ "
                   "LANGUAGE plpgsql;"
                   "CREATE TRIGGER refuse BEFORE INSERT ON data FOR EACH ROW EXECUTE FUNCTION refuse();");
    std::vector<Alert> kinds = Kinds();
    /* An ICMP echo without payload has no data row and is written; the
     * TCP event after it never is. */
    std::string spool = Spool({{Ev(1, 2000), fb::Eth(0x0800, fb::Ipv4([] {
                                                     // Builds the spec inside the expression: protocol 1
                                                     // (ICMP), everything else at its defaults.
                                                     fb::Ip4Spec s;
                                                     s.proto = 1;
                                                     return s;
                                                 }(),
                                                 fb::Icmp(8, 0, 1, "")))},
                               {Ev(2, 2000), kinds[0].frame}});
    RunResult r = Batch(spool, "connection_limit=3 reconnect_sleep_time=1", "2000 || known\n", kClasses);
    // EXPECT and not ASSERT, so that the tables are examined even when the status is wrong.
    EXPECT_EQ(r.status, 1) << r.err;
    // The trigger's own message is looked for on MySQL only. PostgreSQL and ODBC are both held to
    // the same line about the rollback.
    if (GetParam() == Backend::MySQL)
        EXPECT_NE(r.err.find("ERROR: database mysql_error: payload refused\n"), std::string::npos) << r.err;
    else
        EXPECT_NE(r.err.find("ERROR: database Unable to rollback transaction in [Database()]\n"), std::string::npos)
            << r.err;
    // The refused payload must take its whole event with it: cid 2 may not stay behind as an event
    // without data.
    EXPECT_EQ(db().Query("SELECT cid FROM event;"), "1\n");
    EXPECT_EQ(db().Query("SELECT cid FROM icmphdr;"), "1\n");
    // These rows belong to the same refused event; one left over would mean that part of it was
    // stored on its own.
    for (const char *table : {"iphdr", "tcphdr", "opt", "data"})
        EXPECT_EQ(db().Value(std::string("SELECT COUNT(*) FROM ") + table + " WHERE cid = 2;"), "0") << table;
}

INSTANTIATE_TEST_SUITE_P(Backends, FaultTest,
                         ::testing::Values(Backend::MySQL, Backend::PostgreSQL, Backend::ODBC), ParamName);

} // namespace
