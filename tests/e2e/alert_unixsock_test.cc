/* alert_unixsock end to end: the 1856-byte records of batch runs read
 * field by field by a datagram receiver and by a sequenced-packet receiver
 * that answers each one (sync mode); a slow receiver that gets every
 * record; a receiver that stops reading; a receiver that goes away; a sync
 * receiver that closes, and one that stalls until a stop signal; argument
 * errors. */
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <string.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/alert_spool.h"
#include "fixtures/frame_builder.h"
#include "fixtures/harness.h"
#include "fixtures/numbered_events.h"

using namespace corvane_test;
using namespace std::chrono_literals;

namespace {

constexpr size_t kRecord = 1856;

/* The record as a receiver on this host reads it. */
struct Record {
    std::string alertmsg; /* up to the first zero byte */
    std::string raw;
    int64_t tv_sec, tv_usec;
    uint32_t caplen, len, dlthdr, nethdr, transhdr, data, val;
    std::string pkt;   /* the 1514 bytes */
    std::string event; /* 36 bytes, network order */

    explicit Record(const std::string &r) : raw(r)
    {
        alertmsg = std::string(r.data(), strnlen(r.data(), 256));
        memcpy(&tv_sec, r.data() + 256, 8);
        memcpy(&tv_usec, r.data() + 264, 8);
        uint32_t *fields[] = {&caplen, &len, &dlthdr, &nethdr, &transhdr, &data, &val};
        for (size_t i = 0; i < 7; i++)
            memcpy(fields[i], r.data() + 272 + 4 * i, 4);
        pkt = r.substr(300, 1514);
        event = r.substr(1816, 36);
    }
    bool PadsAreZero() const
    {
        return raw.substr(1814, 2) == std::string(2, '\0') && raw.substr(1852, 4) == std::string(4, '\0') &&
               alertmsg.size() < 256 && raw.find_first_not_of('\0', alertmsg.size()) >= 256;
    }
};

std::string SocketAddr(const std::string &path, struct sockaddr_un *addr)
{
    memset(addr, 0, sizeof(*addr));
    addr->sun_family = AF_UNIX;
    memcpy(addr->sun_path, path.c_str(), path.size());
    return path;
}

/* A bound datagram socket; the test reads it when it likes. */
class DgramReceiver {
public:
    explicit DgramReceiver(const std::string &path)
    {
        struct sockaddr_un addr;
        SocketAddr(path, &addr);
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ok_ = fd_ >= 0 && bind(fd_, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) == 0;
    }
    ~DgramReceiver()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    bool ok() const { return ok_; }
    int fd() const { return fd_; }
    /* Every datagram that arrives within the wait, each checked for size. */
    std::vector<Record> Drain(int first_wait_ms = 2000)
    {
        std::vector<Record> out;
        std::string buf(4096, '\0');
        struct pollfd pfd = {fd_, POLLIN, 0};
        int wait = first_wait_ms;
        while (poll(&pfd, 1, wait) > 0) {
            ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
            if (n <= 0)
                break;
            EXPECT_EQ((size_t)n, kRecord);
            out.emplace_back(buf.substr(0, (size_t)n));
            wait = 100;
        }
        return out;
    }

private:
    int fd_ = -1;
    bool ok_ = false;
};

/* A listening sequenced-packet socket that takes one connection and
 * answers every record with one byte; or reads the second record and,
 * instead of answering it, closes or stays connected and silent; or sends
 * answers ahead and reads nothing, so that its sender's queue fills. */
class SeqpacketReceiver {
public:
    enum Mode {
        kAnswers,
        kClosesAtSecond,
        kSilentAtSecond,
        kReadsNothing
    };
    explicit SeqpacketReceiver(const std::string &path, Mode mode = kAnswers)
    {
        struct sockaddr_un addr;
        SocketAddr(path, &addr);
        listen_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        ok_ = listen_ >= 0 && bind(listen_, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) == 0 &&
              listen(listen_, 1) == 0;
        if (ok_)
            thread_ = std::thread([this, mode] { Serve(mode); });
    }
    ~SeqpacketReceiver()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        if (conn_ >= 0)
            close(conn_);
        if (listen_ >= 0)
            close(listen_);
    }
    bool ok() const { return ok_; }
    /* True once the sender is stuck on a stalled receiver: the record left
     * unanswered was read, or the answers sent ahead stopped being taken. */
    bool Stalled() const { return stalled_; }
    std::vector<std::string> records;

private:
    void Serve(Mode mode)
    {
        struct pollfd pfd = {listen_, POLLIN, 0};
        while (!stop_ && poll(&pfd, 1, 50) <= 0) {
        }
        if (stop_)
            return;
        conn_ = accept(listen_, nullptr, nullptr);
        if (mode == kReadsNothing) {
            AnswerAheadAndWatch();
            return;
        }
        std::string buf(4096, '\0');
        while (!stop_) {
            struct pollfd cp = {conn_, POLLIN, 0};
            if (poll(&cp, 1, 50) <= 0)
                continue;
            ssize_t n = recv(conn_, buf.data(), buf.size(), 0);
            if (n <= 0)
                break;
            records.push_back(buf.substr(0, (size_t)n));
            if (mode != kAnswers && records.size() == 2)
                break;
            char ack = 'k';
            if (send(conn_, &ack, 1, MSG_NOSIGNAL) != 1)
                break;
        }
        /* For kClosesAtSecond the close stands for the second answer;
         * nothing sent is left unread. */
        if (mode == kSilentAtSecond) {
            stalled_ = true;
        } else {
            close(conn_);
            conn_ = -1;
        }
    }
    /* As many answers as its own queue holds, more than the records that
     * the sender's queue holds (answers are smaller); then it waits until
     * answers are left unread for a while: the sender stopped taking them
     * because its records no longer go out. */
    void AnswerAheadAndWatch()
    {
        while (send(conn_, "k", 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1) {
        }
        int last = -1;
        auto since = std::chrono::steady_clock::now();
        while (!stop_ && !stalled_) {
            std::this_thread::sleep_for(20ms);
            int unread = 0;
            ioctl(conn_, SIOCOUTQ, &unread);
            if (unread != last) {
                last = unread;
                since = std::chrono::steady_clock::now();
            } else if (unread > 0 && std::chrono::steady_clock::now() - since > 300ms) {
                stalled_ = true;
            }
        }
    }
    int listen_ = -1;
    int conn_ = -1;
    bool ok_ = false;
    std::atomic<bool> stop_{false};
    std::atomic<bool> stalled_{false};
    std::thread thread_;
};

RunOptions Opts(const TempDir &dir)
{
    return InDirUtc(dir.path());
}

std::string EventHead(const u2w::Event &e)
{
    return u2w::EventBody(e).substr(0, 36);
}

/* The number of records in spool bytes: 8-byte headers, the body length
 * in the second big-endian word. */
uint32_t CountRecords(const u2w::Bytes &spool)
{
    uint32_t n = 0;
    for (size_t at = 0; at + 8 <= spool.size(); n++)
        at += 8 + u2w::Get32(spool, at + 4);
    return n;
}

/* The spool's alerts with both an event and a packet: all but the eighth. */
std::vector<alert_spool::Alert> Sent()
{
    std::vector<alert_spool::Alert> out;
    for (const alert_spool::Alert &a : alert_spool::Alerts())
        if (!a.frame.empty())
            out.push_back(a);
    return out;
}

TEST(AlertUnixSock, DatagramRecordsFieldByField)
{
    TempDir dir;
    DgramReceiver rx(dir / "sock");
    ASSERT_TRUE(rx.ok());
    alert_spool::WriteConfig(dir.path(), {"alert_unixsock: sock"});
    RunResult r = RunCorvane(alert_spool::BatchArgs(dir.path()), Opts(dir));
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<Record> got = rx.Drain();
    std::vector<alert_spool::Alert> sent = Sent();
    ASSERT_EQ(got.size(), sent.size());

    const char *msgs[] = {"WEB-MISC test attack", "DNS query to broadcast", "Tavik Alert [1:3000:1]",
                          "WEB-MISC test attack", "ICMP port unreachable", "Tavik Alert [1:3001:1]",
                          "", "DNS query to broadcast"};
    /* Packet number within the spool, for its capture time. */
    const unsigned index[] = {1, 2, 3, 4, 5, 6, 7, 9};
    struct {
        uint32_t nethdr, transhdr, data;
    } offsets[] = {
        {14, 34, 58},   /* TCP with a 4-byte option */
        {18, 38, 46},   /* UDP behind a VLAN tag */
        {14, 34, 42},   /* ICMP echo: data after identifier and sequence */
        {14, 0, 34},    /* first fragment: no TCP header decoded */
        {14, 34, 42},   /* ICMP error */
        {14, 54, 0},    /* IPv6 TCP without payload */
        {14, 54, 62},   /* IPv6 UDP */
        {0, 0, 0},      /* ARP */
    };
    for (size_t i = 0; i < got.size(); i++) {
        SCOPED_TRACE(i);
        const Record &g = got[i];
        EXPECT_EQ(g.alertmsg, msgs[i]);
        EXPECT_EQ(g.tv_sec, 1700000000 + index[i]);
        EXPECT_EQ(g.tv_usec, 100 * index[i]);
        EXPECT_EQ(g.caplen, sent[i].frame.size());
        EXPECT_EQ(g.len, sent[i].frame.size());
        EXPECT_EQ(g.dlthdr, 0u);
        EXPECT_EQ(g.nethdr, offsets[i].nethdr);
        EXPECT_EQ(g.transhdr, offsets[i].transhdr);
        if (i != 5) {
            EXPECT_EQ(g.data, offsets[i].data);
        }
        EXPECT_EQ(g.val, 0u);
        EXPECT_EQ(g.pkt.substr(0, sent[i].frame.size()), sent[i].frame);
        EXPECT_EQ(g.pkt.find_first_not_of('\0', sent[i].frame.size()), std::string::npos);
        EXPECT_EQ(g.event, EventHead(sent[i].event));
        EXPECT_TRUE(g.PadsAreZero());
    }
}

/* Records that show the edges: a packet longer than the copy, a protocol
 * without a transport decoder, a signature message past 255 bytes. */
TEST(AlertUnixSock, LongPacketOtherProtocolAndLongMessage)
{
    TempDir dir;
    DgramReceiver rx(dir / "sock");
    ASSERT_TRUE(rx.ok());
    alert_spool::WriteConfig(dir.path(), {"alert_unixsock: sock"});
    const std::string long_msg(300, 'm');
    WriteFile(dir / "sid.map", "5000 || " + long_msg + "\n");

    fb::Ip4Spec udp;
    udp.proto = 17;
    fb::Ip4Spec gre;
    gre.proto = 47;
    u2w::Bytes big = fb::Eth(0x0800, fb::Ipv4(udp, fb::Udp(udp.src, udp.dst, 1, 2, std::string(1958, 'x'))));
    u2w::Bytes other = fb::Eth(0x0800, fb::Ipv4(gre, std::string(8, 'g')));
    ASSERT_EQ(big.size(), 2000u);
    u2w::Bytes spool;
    uint32_t id = 1;
    for (const u2w::Bytes &frame : {big, other}) {
        u2w::Event e;
        e.event_id = id;
        e.signature_id = 5000;
        spool += u2w::EventRecord(e);
        u2w::PacketInfo info;
        info.event_id = id++;
        spool += u2w::PacketRecord(info, frame);
    }
    u2w::WriteSpool(dir / "spool.u2", spool);

    RunResult r = RunCorvane(alert_spool::BatchArgs(dir.path()), Opts(dir));
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<Record> got = rx.Drain();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].caplen, 2000u);
    EXPECT_EQ(got[0].pkt, big.substr(0, 1514));
    EXPECT_EQ(got[0].alertmsg, long_msg.substr(0, 255));
    EXPECT_TRUE(got[0].PadsAreZero());
    EXPECT_EQ(got[0].transhdr, 34u);
    EXPECT_EQ(got[0].data, 42u);

    EXPECT_EQ(got[1].nethdr, 14u);
    EXPECT_EQ(got[1].transhdr, 0u);
    EXPECT_EQ(got[1].val, 2u);
}

/* Sync records are the datagram records, byte for byte. */
TEST(AlertUnixSock, SyncModeWaitsForEachAnswer)
{
    TempDir dir;
    SeqpacketReceiver rx(dir / "sock");
    ASSERT_TRUE(rx.ok());
    DgramReceiver dgram(dir / "dgram");
    ASSERT_TRUE(dgram.ok());
    alert_spool::WriteConfig(dir.path(), {"alert_unixsock: sock SYNC", "alert_unixsock: dgram"});
    RunResult r = RunCorvane(alert_spool::BatchArgs(dir.path()), Opts(dir));
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<alert_spool::Alert> sent = Sent();
    ASSERT_TRUE(WaitUntil([&] { return rx.records.size() == sent.size(); }, 5s));
    std::vector<Record> datagrams = dgram.Drain();
    ASSERT_EQ(datagrams.size(), sent.size());
    for (size_t i = 0; i < sent.size(); i++) {
        ASSERT_EQ(rx.records[i].size(), kRecord);
        Record g(rx.records[i]);
        EXPECT_EQ(g.event, EventHead(sent[i].event));
        EXPECT_EQ(g.pkt.substr(0, sent[i].frame.size()), sent[i].frame);
        EXPECT_EQ(g.raw, datagrams[i].raw) << i;
    }
}

/* A receiver that takes one record every 2 ms, far slower than the spool
 * is read: every record waits for room, none is lost, in spool order. */
TEST(AlertUnixSock, SlowReceiverGetsEveryRecord)
{
    TempDir dir;
    DgramReceiver rx(dir / "sock");
    ASSERT_TRUE(rx.ok());
    alert_spool::WriteConfig(dir.path(), {"alert_unixsock: sock"});
    constexpr uint32_t kEvents = 2000;
    u2w::WriteSpool(dir / "spool.u2", numbered_events::Events(1, kEvents));
    /* The event id is the second field of the event, in network order. */
    std::vector<uint32_t> ids;
    std::thread reader([&] {
        std::string buf(4096, '\0');
        struct pollfd pfd = {rx.fd(), POLLIN, 0};
        while (ids.size() < kEvents && poll(&pfd, 1, 5000) > 0) {
            if (recv(rx.fd(), buf.data(), buf.size(), 0) != (ssize_t)kRecord)
                break;
            ids.push_back(u2w::Get32(buf, 1816 + 4));
            std::this_thread::sleep_for(2ms);
        }
    });
    RunResult r = RunCorvane(alert_spool::BatchArgs(dir.path()), Opts(dir));
    reader.join();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("alert_unixsock: sending"), std::string::npos) << r.err;
    ASSERT_EQ(ids.size(), kEvents);
    for (uint32_t i = 0; i < kEvents; i++)
        ASSERT_EQ(ids[i], i + 1);
}

/* A sync receiver that closes instead of answering: its end of stream
 * counts as the answer, the next record finds no reader and the process
 * ends through its clean exit with the error, not by SIGPIPE. */
TEST(AlertUnixSock, SyncReceiverThatClosesIsAFatalError)
{
    TempDir dir;
    SeqpacketReceiver rx(dir / "sock", SeqpacketReceiver::kClosesAtSecond);
    ASSERT_TRUE(rx.ok());
    alert_spool::WriteConfig(dir.path(), {"alert_unixsock: sock sync"});
    RunResult r = RunCorvane(alert_spool::BatchArgs(dir.path()), Opts(dir));
    EXPECT_EQ(r.term_signal, 0);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("ERROR: alert_unixsock: error writing alert to '" + dir / "sock" + "': Broken pipe!\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("Fatal Error, Quitting..\n"), std::string::npos);
}

/* A sync receiver that stalls with its connection open, waited on for its
 * answer or for room to send: a stop signal still ends the process within
 * a second or so, through the clean exit with the signal's status. */
TEST(AlertUnixSock, StalledSyncReceiverGivesWayToTerm)
{
    for (auto mode : {SeqpacketReceiver::kSilentAtSecond, SeqpacketReceiver::kReadsNothing}) {
        SCOPED_TRACE(mode);
        TempDir dir;
        SeqpacketReceiver rx(dir / "sock", mode);
        ASSERT_TRUE(rx.ok());
        alert_spool::WriteConfig(dir.path(), {"alert_unixsock: sock sync"});
        u2w::WriteSpool(dir / "spool.u2", numbered_events::Events(1, 2000));
        CorvaneProcess p(alert_spool::BatchArgs(dir.path()), Opts(dir));
        /* the sender waits: it sleeps, on its answer or for room */
        ASSERT_TRUE(WaitUntil([&] { return rx.Stalled() && p.Asleep(); }, 10s)) << p.Err();
        ASSERT_TRUE(p.Running()) << p.Err();
        p.Signal(SIGTERM);
        ASSERT_TRUE(p.Wait(2s)) << p.Err();
        EXPECT_EQ(p.term_signal(), 0);
        EXPECT_EQ(p.status(), SIGTERM) << p.Err();
        EXPECT_NE(p.Err().find("*** Caught Term-Signal\n"), std::string::npos) << p.Err();
    }
}

/* A receiver that does not read: the queue fills, the first record that
 * does not fit waits a second for room and is dropped, and the later ones
 * are dropped without waiting; said once when it starts and once with the
 * count when the receiver reads again. */
TEST(AlertUnixSock, FullReceiverQueueWaitsOnceThenDropsAndCounts)
{
    TempDir dir;
    DgramReceiver rx(dir / "sock");
    ASSERT_TRUE(rx.ok());
    alert_spool::WriteConfig(dir.path(), {"alert_unixsock: sock"});
    std::string spool = dir / "spool";
    std::filesystem::create_directory(spool);
    u2w::Bytes many;
    for (int i = 0; i < 40; i++)
        many += alert_spool::Spool();
    u2w::WriteSpool(spool + "/u2.1700000000", many);
    std::vector<std::string> args = alert_spool::ConfigArgs(dir.path());
    args.erase(args.begin()); /* not quiet: "Waiting for new data" tells the spool is read */
    for (const std::string &a : {std::string("-d"), spool, std::string("-f"), std::string("u2")})
        args.push_back(a);
    CorvaneProcess p(args, Opts(dir));
    const std::string start = "alert_unixsock: sending alerts to '" + dir / "sock" +
                              "' fails (its queue stayed full for a second); alerts are dropped until it "
                              "works again\n";
    ASSERT_TRUE(p.WaitForErr("Waiting for new data")) << p.Err();
    EXPECT_EQ(CountOf(p.Err(), start), 1u) << p.Err();
    size_t first = rx.Drain().size();
    EXPECT_GT(first, 0u);
    EXPECT_LT(first, 40 * Sent().size());

    u2w::AppendSpool(spool + "/u2.1700000000", alert_spool::Spool());
    ASSERT_TRUE(p.WaitForErr(" alerts were dropped\n")) << p.Err();
    std::string err = p.Err();
    const std::string end = "alert_unixsock: sending alerts to '" + dir / "sock" + "' works again; ";
    size_t at = err.find(end);
    ASSERT_NE(at, std::string::npos) << err;
    unsigned long dropped = std::stoul(err.substr(at + end.size()));
    EXPECT_EQ(first + dropped, 40 * Sent().size());
    EXPECT_EQ(rx.Drain().size(), Sent().size());
    p.Signal(SIGTERM);
    EXPECT_TRUE(p.Wait());
    EXPECT_EQ(p.status(), SIGTERM);
}

/* A datagram receiver that goes away: the sends fail from then on, which
 * is said once; the clean exit says how many alerts were lost. */
TEST(AlertUnixSock, GoneReceiverIsReportedOnceAndCountedAtExit)
{
    TempDir dir;
    auto rx = std::make_unique<DgramReceiver>(dir / "sock");
    ASSERT_TRUE(rx->ok());
    alert_spool::WriteConfig(dir.path(), {"alert_unixsock: sock"});
    std::string spool = dir / "spool";
    std::filesystem::create_directory(spool);
    u2w::WriteSpool(spool + "/u2.1700000000", alert_spool::Spool());
    std::vector<std::string> args = alert_spool::ConfigArgs(dir.path());
    for (const std::string &a : {std::string("-d"), spool, std::string("-f"), std::string("u2"), std::string("-w"),
                                 dir / "waldo"})
        args.push_back(a);
    /* The bookmark's record number tells how far the spool was read. */
    auto records_read = [&] {
        std::string w = ReadFile(dir / "waldo");
        uint32_t idx = 0;
        if (w.size() == 2056)
            memcpy(&idx, w.data() + 2052, 4);
        return idx;
    };
    const uint32_t per_spool = CountRecords(alert_spool::Spool());
    CorvaneProcess p(args, Opts(dir));
    ASSERT_TRUE(WaitUntil([&] { return records_read() == per_spool; }, 10s)) << p.Err();
    EXPECT_EQ(rx->Drain().size(), Sent().size()) << p.Err();
    rx.reset();
    u2w::AppendSpool(spool + "/u2.1700000000", alert_spool::Spool() + alert_spool::Spool());
    const std::string start = "alert_unixsock: sending alerts to '" + dir / "sock" + "' fails (Connection refused); ";
    ASSERT_TRUE(p.WaitForErr(start)) << p.Err();
    ASSERT_TRUE(WaitUntil([&] { return records_read() == 3 * per_spool; }, 10s)) << p.Err();
    p.Signal(SIGTERM);
    ASSERT_TRUE(p.Wait());
    EXPECT_EQ(p.status(), SIGTERM);
    EXPECT_EQ(CountOf(p.Err(), start), 1u) << p.Err();
    EXPECT_NE(p.Err().find("alert_unixsock: sending alerts to '" + dir / "sock" + "' still fails at exit; " +
                           std::to_string(2 * Sent().size()) + " alerts were dropped\n"),
              std::string::npos)
        << p.Err();
}

TEST(AlertUnixSock, ConfigurationErrors)
{
    TempDir dir;
    const std::string conf = dir / "corvane.conf";
    const std::string longname(120, 'n');
    struct {
        const char *line;
        std::string message;
    } cases[] = {
        {"alert_unixsock: sock async", "ERROR: alert_unixsock: error in " + conf + "(2): async\n"},
        {"alert_unixsock: sock sync more", "ERROR: alert_unixsock: error in " + conf + "(2): more\n"},
        {"alert_unixsock: absent",
         "alert_unixsock: " + dir / "absent" + " file doesn't exist or isn't writable!\n"
         "ERROR: alert_unixsock: connect() to '" + dir / "absent" + "' failed: No such file or directory\n"},
        {"alert_unixsock", "ERROR: alert_unixsock: connect() to '" + dir / "corvane_alert" + "' failed: "},
        {"alert_unixsock: ../sock", "ERROR: file definition contains \"..\".  Do not do that!"},
    };
    for (const auto &c : cases) {
        alert_spool::WriteConfig(dir.path(), {c.line});
        RunResult r = RunCorvane(alert_spool::BatchArgs(dir.path()), Opts(dir));
        EXPECT_EQ(r.status, 1) << c.line;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.line << "\n" << r.err;
    }
    alert_spool::WriteConfig(dir.path(), {"alert_unixsock: " + longname});
    RunResult r = RunCorvane(alert_spool::BatchArgs(dir.path()), Opts(dir));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("ERROR: alert_unixsock: socket path in " + conf +
                         "(2) is longer than a unix socket address holds (108 characters): " + dir / longname + "\n"),
              std::string::npos)
        << r.err;

    /* A path that fills the whole address field, without room for a NUL,
     * still names the receiver's socket. */
    const std::string fills(sizeof(sockaddr_un::sun_path) - dir.path().size() - 1, 'f');
    DgramReceiver rx(dir / fills);
    ASSERT_TRUE(rx.ok());
    alert_spool::WriteConfig(dir.path(), {"alert_unixsock: " + fills});
    r = RunCorvane(alert_spool::BatchArgs(dir.path()), Opts(dir));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(rx.Drain().size(), Sent().size());
}

/* The test mode connects, as initialisation does, and sends nothing. */
TEST(AlertUnixSock, TestModeSendsNothing)
{
    TempDir dir;
    DgramReceiver rx(dir / "sock");
    ASSERT_TRUE(rx.ok());
    alert_spool::WriteConfig(dir.path(), {"alert_unixsock: sock"});
    RunResult r = RunCorvane(alert_spool::BatchArgs(dir.path(), {"-T"}), Opts(dir));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(rx.Drain(200).empty());
}

} // namespace
