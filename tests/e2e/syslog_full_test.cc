/* alert_syslog_full and log_syslog_full end to end: the messages of both
 * layouts received by a real rsyslogd over UDP and TCP, the exact wire form
 * (text and one NUL) by plain loopback sockets, packets too large for a
 * message, a collector that goes away and comes back, the configuration
 * errors and notices, test mode, and local delivery through /dev/log in a
 * private mount namespace. */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/alert_spool.h"
#include "fixtures/frame_builder.h"
#include "fixtures/harness.h"
#include "fixtures/numbered_events.h"
#include "fixtures/syslog_receiver.h"
#include "fixtures/unified2_writer.h"

using namespace corvane_test;
using u2w::Bytes;

namespace {

/* ---- the spool -------------------------------------------------------------
 * Only first-version IPv4 event records (type 7) are sent; the spool also
 * holds one of type 104 and an event without packet, which are not. */

struct Alert {
    u2w::Event event;
    Bytes frame; /* empty: no packet */
};

/* 2011-02-03 04:05:06.789 UTC */
constexpr uint32_t kSecond = 1296705906;

u2w::Event Ev(uint32_t id, uint32_t sid, uint32_t rev, uint32_t cls, uint32_t prio, uint32_t type = 7)
{
    u2w::Event e;
    e.type = type;
    e.event_id = id;
    e.event_second = kSecond + id - 1;
    e.event_microsecond = 789000;
    e.signature_id = sid;
    e.signature_revision = rev;
    e.classification_id = cls;
    e.priority_id = prio;
    return e;
}

Bytes TcpFrame(const std::string &payload)
{
    fb::TcpSpec t;
    t.sport = 1025;
    t.dport = 80;
    t.seq = 0x100;
    t.ack = 0x200;
    t.flags = 0x18;
    t.window = 0x2000;
    return fb::Eth(0x0800, fb::Ipv4(fb::Ip4("10.1.1.1", "10.1.1.2", 6), fb::Tcp("10.1.1.1", "10.1.1.2", t, payload)));
}

std::vector<Alert> Alerts()
{
    fb::Ip6Spec v6;
    v6.src = "2001:db8::10";
    v6.dst = "2001:db8::20";
    fb::TcpSpec syn6;
    syn6.sport = 1234;
    syn6.dport = 443;
    return {
        {Ev(1, 1000, 2, 1, 2), TcpFrame("GET /")},
        {Ev(2, 2001, 1, 0, 3),
         fb::Eth(0x0800, fb::Ipv4(fb::Ip4("192.168.0.5", "192.168.0.255", 17),
                                  fb::Udp("192.168.0.5", "192.168.0.255", 5353, 53, "query")))},
        {Ev(3, 3000, 1, 0, 0), fb::Eth(0x0800, fb::Ipv4(fb::Ip4("10.3.3.3", "10.4.4.4", 1), fb::Icmp(8, 0, 0x00070009, "ping")))},
        {Ev(4, 1000, 2, 1, 2), fb::Eth(0x0800, fb::Ipv4(fb::Ip4("10.5.5.5", "10.6.6.6", 6, 0x2000), Bytes(24, '\x11')))},
        /* An IPv6 packet under an IPv4 event record: its address texts are
         * longer than any IPv4 text. */
        {Ev(5, 1000, 2, 1, 2), fb::Eth(0x86DD, fb::Ipv6(v6, fb::Tcp(v6.src, v6.dst, syn6, "")))},
        {Ev(6, 2001, 1, 0, 3), fb::Eth(0x0806, fb::ArpRequest("10.9.9.9", "10.9.9.1"))},
        {Ev(7, 1000, 2, 1, 2, 104), TcpFrame("")},
        {Ev(8, 1000, 2, 1, 2), ""},
    };
}

Bytes SpoolOf(const std::vector<Alert> &alerts)
{
    Bytes spool;
    for (const Alert &a : alerts) {
        spool += u2w::EventRecord(a.event);
        if (a.frame.empty())
            continue;
        u2w::PacketInfo info;
        info.event_id = a.event.event_id;
        info.event_second = a.event.event_second;
        info.packet_second = a.event.event_second;
        spool += u2w::PacketRecord(info, a.frame);
    }
    return spool;
}

void WriteConfig(const TempDir &dir, const std::vector<std::string> &outputs, const Bytes &spool)
{
    alert_spool::WriteConfig(dir.path(), outputs);
    WriteFile(dir / "sid.map", "1000 || a signature message\n2001 || DNS query\n");
    WriteFile(dir / "class.config", "config classification: attempted-recon,a description,2\n");
    u2w::WriteSpool(dir / "spool.u2", spool);
}

void WriteConfig(const TempDir &dir, const std::vector<std::string> &outputs)
{
    WriteConfig(dir, outputs, SpoolOf(Alerts()));
}

/* Without -q, for the notices that only an unquiet run prints. */
std::vector<std::string> Loud(std::vector<std::string> args)
{
    args.erase(args.begin());
    return args;
}

std::string Remote(const char *proto, uint16_t port, const std::string &more = "")
{
    return std::string("sensor_name s1, server 127.0.0.1, port ") + std::to_string(port) + ", protocol " + proto +
           more;
}

/* ---- expected messages ----------------------------------------------------- */

const std::string kV6a = "2001:0db8:0000:0000:0000:0000:0000:0010";
const std::string kV6b = "2001:0db8:0000:0000:0000:0000:0000:0020";

std::vector<std::string> DefaultLines(const std::string &iface = "")
{
    const std::string cls = "[Classification: a description] [Priority: 2]:";
    return {
        "[1:1000:2] a signature message " + cls + iface + " {TCP} 10.1.1.1:1025 -> 10.1.1.2:80",
        "[1:2001:1] DNS query [Priority: 3]:" + iface + " {UDP} 192.168.0.5:5353 -> 192.168.0.255:53",
        "[1:3000:1] Tavik Alert [1:3000:1] " + iface + " {ICMP} 10.3.3.3:0 -> 10.4.4.4:0",
        "[1:1000:2] a signature message " + cls + iface + " {TCP} 10.5.5.5 -> 10.6.6.6",
        "[1:1000:2] a signature message " + cls + iface + " {TCP} " + kV6a + ":1234 -> " + kV6b + ":443",
        "[1:2001:1] DNS query [Priority: 3]:",
    };
}

std::string Trigger(const char *kind, int id, const char *rest)
{
    char stamp[48];
    snprintf(stamp, sizeof(stamp), "2011-02-03 04:05:%02d.789 ", (5 + id) % 60);
    return std::string("| [VAVIZIZO[") + kind + "]: [s1] ] || " + stamp + rest;
}

std::vector<std::string> CompleteAlertLines()
{
    const std::string sig = "2 [1:1000:2] a signature message || attempted-recon || ";
    return {
        Trigger("ALERT", 1, (sig + "6 10.1.1.1 10.1.1.2 || 1025 80 || \n |").c_str()),
        Trigger("ALERT", 2, "3 [1:2001:1] DNS query || [Unknown Classification] || 17 192.168.0.5 192.168.0.255 || "
                            "5353 53 || \n |"),
        Trigger("ALERT", 3, "0 [1:3000:1] Tavik Alert [1:3000:1] || [Unknown Classification] || 1 10.3.3.3 10.4.4.4 "
                            "|| 8 0 || \n |"),
        /* A fragment has no TCP header to print. */
        Trigger("ALERT", 4, (sig + "6 10.5.5.5 10.6.6.6 || \n |").c_str()),
        Trigger("ALERT", 5, (sig + "6 " + kV6a + " " + kV6b + " || 1234 443 || \n |").c_str()),
        Trigger("ALERT", 6, "3 [1:2001:1] DNS query || [Unknown Classification] || \n |"),
    };
}

std::string Hex(const Bytes &b)
{
    static const char *digits = "0123456789ABCDEF";
    std::string s;
    for (unsigned char c : b) {
        s += digits[c >> 4];
        s += digits[c & 15];
    }
    return s;
}

unsigned Be16(const Bytes &b, size_t at)
{
    return (unsigned char)b[at] << 8 | (unsigned char)b[at + 1];
}

/* The log variant of the first (TCP) alert, with the checksums of its
 * frame. */
std::string CompleteLogTcpLine()
{
    Bytes f = Alerts()[0].frame;
    std::string ip = "6 10.1.1.1 10.1.1.2 4 20 0 45 4660 0 0 64 " + std::to_string(Be16(f, 24));
    std::string tcp = "1025 80 256 512 5 0 24 8192 " + std::to_string(Be16(f, 50)) + " 0";
    return Trigger("LOG", 1, "2 [1:1000:2] a signature message || attempted-recon || ") + ip + " || " + tcp +
           " || " + std::to_string(f.size()) + " " + Hex(f) + " || \n |";
}

/* ---- plain loopback receivers ---------------------------------------------- */

class Socket {
public:
    explicit Socket(int fd = -1) : fd_(fd) {}
    ~Socket()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    Socket(Socket &&o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    Socket &operator=(Socket &&o) noexcept
    {
        std::swap(fd_, o.fd_);
        return *this;
    }
    int fd() const { return fd_; }

private:
    int fd_;
};

sockaddr_in Loopback(uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

/* A socket bound on 127.0.0.1 (port 0: any free one), listening for TCP. */
Socket Bound(int type, uint16_t port = 0)
{
    Socket s(socket(AF_INET, type | SOCK_CLOEXEC, 0));
    int one = 1;
    setsockopt(s.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a = Loopback(port);
    if (bind(s.fd(), reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0)
        return Socket();
    if (type == SOCK_STREAM)
        listen(s.fd(), 8);
    return s;
}

uint16_t PortOf(const Socket &s)
{
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    getsockname(s.fd(), reinterpret_cast<sockaddr *>(&a), &len);
    return ntohs(a.sin_port);
}

bool Readable(int fd, int timeout_ms)
{
    pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, timeout_ms) > 0;
}

/* Every datagram that arrives until none came for the quiet period (or
 * count of them came). */
std::vector<std::string> Datagrams(const Socket &s, int quiet_ms = 300, size_t count = SIZE_MAX)
{
    std::vector<std::string> got;
    std::string buf(70000, '\0');
    while (got.size() < count && Readable(s.fd(), quiet_ms)) {
        ssize_t n = recv(s.fd(), buf.data(), buf.size(), 0);
        if (n < 0)
            break;
        got.emplace_back(buf.data(), static_cast<size_t>(n));
    }
    return got;
}

Socket Accept(const Socket &listener, int timeout_ms = 10000)
{
    if (!Readable(listener.fd(), timeout_ms))
        return Socket();
    return Socket(accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC));
}

/* What a connection carries once it holds count messages, each ended by
 * its NUL (or its end, or the time ran out), without waiting for its end. */
std::string ReadMessages(const Socket &s, size_t count, int timeout_ms = 10000)
{
    std::string all, buf(65536, '\0');
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (CountOf(all, std::string(1, '\0')) < count && std::chrono::steady_clock::now() < deadline) {
        if (!Readable(s.fd(), 100))
            continue;
        ssize_t n = recv(s.fd(), buf.data(), buf.size(), 0);
        if (n <= 0)
            break;
        all.append(buf.data(), static_cast<size_t>(n));
    }
    return all;
}

/* What a connection carries until its end (bounded in time). */
std::string ReadToEnd(const Socket &s, int timeout_ms = 10000) { return ReadMessages(s, SIZE_MAX, timeout_ms); }

/* Accepts one connection and reads it to its end on a thread of its own,
 * so that a sender never waits for the test to read. */
class StreamReader {
public:
    explicit StreamReader(const Socket &listener, int timeout_ms = 20000)
        : thread_([this, &listener, timeout_ms] {
              Socket conn = Accept(listener, timeout_ms);
              accepted_ = conn.fd() >= 0;
              if (accepted_)
                  data_ = ReadToEnd(conn, timeout_ms);
          })
    {
    }
    ~StreamReader()
    {
        if (thread_.joinable())
            thread_.join();
    }
    /* What the connection carried; waits for its end. */
    std::string Get()
    {
        if (thread_.joinable())
            thread_.join();
        return data_;
    }
    bool accepted()
    {
        Get();
        return accepted_;
    }

private:
    std::string data_;
    bool accepted_ = false;
    std::thread thread_;
};

std::string Base64(const Bytes &b)
{
    static const char *abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string s;
    size_t line = 0;
    auto put = [&](char c) {
        s += c;
        if (++line == 72) {
            s += '\n';
            line = 0;
        }
    };
    for (size_t i = 0; i < b.size(); i += 3) {
        uint32_t v = (unsigned char)b[i] << 16;
        if (i + 1 < b.size())
            v |= (unsigned char)b[i + 1] << 8;
        if (i + 2 < b.size())
            v |= (unsigned char)b[i + 2];
        put(abc[v >> 18 & 63]);
        put(abc[v >> 12 & 63]);
        put(i + 1 < b.size() ? abc[v >> 6 & 63] : '=');
        put(i + 2 < b.size() ? abc[v & 63] : '=');
    }
    return s;
}

std::vector<std::string> WithNul(const std::vector<std::string> &lines)
{
    std::vector<std::string> out;
    for (const std::string &l : lines)
        out.push_back(l + std::string(1, '\0'));
    return out;
}

/* ---- a real rsyslogd --------------------------------------------------------
 * Listens on loopback UDP and TCP ports of its own, with no local socket,
 * and writes every message it receives, led by the input that took it, to
 * a file in its temporary directory.  One serves a whole test. */

/* Debian installs it outside the PATH of a plain user. */
std::string RsyslogdPath()
{
    return FileExists("/usr/sbin/rsyslogd") ? "/usr/sbin/rsyslogd" : "rsyslogd";
}

class Rsyslogd {
public:
    Rsyslogd()
    {
        /* Ports found free now and handed over; nothing else binds them in
         * between but by chance. */
        udp_port_ = PortOf(Bound(SOCK_DGRAM));
        tcp_port_ = PortOf(Bound(SOCK_STREAM));
        std::filesystem::create_directory(dir_ / "work");
        /* TCP frames end at the NUL the sender puts after each message. */
        WriteFile(dir_ / "rsyslog.conf",
                  "global(workDirectory=\"" + (dir_ / "work") + "\")\n"
                  "module(load=\"imudp\")\n"
                  "module(load=\"imtcp\")\n"
                  "input(type=\"imudp\" address=\"127.0.0.1\" port=\"" + std::to_string(udp_port_) + "\")\n"
                  "input(type=\"imtcp\" address=\"127.0.0.1\" port=\"" + std::to_string(tcp_port_) +
                  "\" addtlFrameDelimiter=\"0\")\n"
                  "template(name=\"raw\" type=\"string\" string=\"%inputname% %rawmsg%\\n\")\n"
                  "*.* action(type=\"omfile\" file=\"" + (dir_ / "received") + "\" template=\"raw\")\n");
        std::string binary = RsyslogdPath();
        pid_ = fork();
        if (pid_ == 0) {
            int fd = open((dir_ / "rsyslogd.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(fd, 1);
            dup2(fd, 2);
            execlp(binary.c_str(), "rsyslogd", "-f", (dir_ / "rsyslog.conf").c_str(), "-i",
                   (dir_ / "rsyslogd.pid").c_str(), "-n", static_cast<char *>(nullptr));
            _exit(127);
        }
    }
    ~Rsyslogd()
    {
        if (pid_ <= 0)
            return;
        kill(pid_, SIGTERM);
        int st;
        bool done = WaitUntil([&] { return waitpid(pid_, &st, WNOHANG) == pid_; }, std::chrono::seconds(10));
        if (!done) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &st, 0);
        }
    }

    /* True once both inputs take messages: a probe datagram was written
     * out and the TCP port accepts. */
    bool Ready()
    {
        Socket u(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        sockaddr_in ua = Loopback(udp_port_), ta = Loopback(tcp_port_);
        bool udp = WaitUntil(
            [&] {
                sendto(u.fd(), "probe", 5, 0, reinterpret_cast<sockaddr *>(&ua), sizeof(ua));
                std::this_thread::sleep_for(std::chrono::milliseconds(80));
                return Received().find("imudp probe\n") != std::string::npos;
            },
            std::chrono::seconds(15));
        bool tcp = WaitUntil(
            [&] {
                Socket t(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
                return connect(t.fd(), reinterpret_cast<sockaddr *>(&ta), sizeof(ta)) == 0;
            },
            std::chrono::seconds(15));
        seen_ = Received().size();
        return udp && tcp;
    }

    /* The lines one input received since the last call, once at least
     * count of them arrived (or the wait ran out). */
    std::vector<std::string> Take(const std::string &input, size_t count)
    {
        std::vector<std::string> lines;
        auto collect = [&] {
            lines.clear();
            std::string all = Received();
            size_t end = all.rfind('\n');
            if (end == std::string::npos || end < seen_)
                return false;
            std::string fresh = all.substr(seen_, end + 1 - seen_);
            for (size_t at = 0, nl; (nl = fresh.find('\n', at)) != std::string::npos; at = nl + 1) {
                std::string line = fresh.substr(at, nl - at);
                if (line.rfind(input + " ", 0) == 0)
                    lines.push_back(line.substr(input.size() + 1));
            }
            if (lines.size() < count)
                return false;
            seen_ = end + 1;
            return true;
        };
        WaitUntil(collect, std::chrono::seconds(15));
        return lines;
    }

    std::string Received() const { return ReadFile(dir_ / "received"); }
    std::string Log() const { return ReadFile(dir_ / "rsyslogd.err"); }
    uint16_t udp_port() const { return udp_port_; }
    uint16_t tcp_port() const { return tcp_port_; }

private:
    TempDir dir_;
    pid_t pid_ = -1;
    uint16_t udp_port_ = 0, tcp_port_ = 0;
    size_t seen_ = 0;
};

/* rsyslogd escapes a line feed in a datagram as #012; over TCP the line
 * feed ends a frame, so the closing " |" of the complete layout arrives as
 * a frame of its own. */
std::vector<std::string> AsUdpReceived(const std::vector<std::string> &lines)
{
    std::vector<std::string> out;
    for (std::string l : lines) {
        size_t nl = l.find('\n');
        if (nl != std::string::npos)
            l.replace(nl, 1, "#012");
        out.push_back(l);
    }
    return out;
}

std::vector<std::string> AsTcpReceived(const std::vector<std::string> &lines)
{
    std::vector<std::string> out;
    for (const std::string &l : lines) {
        size_t nl = l.find('\n');
        if (nl == std::string::npos) {
            out.push_back(l);
            continue;
        }
        out.push_back(l.substr(0, nl));
        out.push_back(l.substr(nl + 1));
    }
    return out;
}

/* ---- tests ----------------------------------------------------------------- */

TEST(SyslogFull, RsyslogdReceivesBothLayoutsOverUdpAndTcp)
{
    ASSERT_TRUE(FileExists("/usr/sbin/rsyslogd") || system("command -v rsyslogd >/dev/null 2>&1") == 0)
        << "rsyslogd is not installed (Debian package rsyslog, in scripts/bootstrap)";
    Rsyslogd collector;
    ASSERT_TRUE(collector.Ready()) << collector.Log();

    std::vector<std::string> log_line = {CompleteLogTcpLine()};
    struct {
        const char *proto;
        std::string options;
        std::vector<std::string> lines;
    } cases[] = {
        {"udp", "", DefaultLines()},
        {"tcp", "", DefaultLines()},
        {"UDP", ", operation_mode complete", CompleteAlertLines()},
        {"tcp", ", operation_mode complete", CompleteAlertLines()},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.proto) + c.options);
        TempDir dir;
        bool udp = c.proto[0] == 'u' || c.proto[0] == 'U';
        uint16_t port = udp ? collector.udp_port() : collector.tcp_port();
        WriteConfig(dir, {"alert_syslog_full: " + Remote(c.proto, port, c.options)});
        RunResult r = RunCorvane(alert_spool::BatchArgs(dir.path(), {"-U"}), InDirUtc(dir.path()));
        ASSERT_EQ(r.status, 0) << r.err;
        std::vector<std::string> want = udp ? AsUdpReceived(c.lines) : AsTcpReceived(c.lines);
        EXPECT_EQ(collector.Take(udp ? "imudp" : "imtcp", want.size()), want) << collector.Log();
    }

    /* The log variant: every header field and the whole packet in hex,
     * here only for the first alert. */
    TempDir dir;
    WriteConfig(dir, {"log_syslog_full: " + Remote("tcp", collector.tcp_port(), ", operation_mode complete")},
                SpoolOf({Alerts()[0]}));
    RunResult r = RunCorvane(alert_spool::BatchArgs(dir.path(), {"-U"}), InDirUtc(dir.path()));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(collector.Take("imtcp", 2), AsTcpReceived(log_line)) << collector.Log();
}

TEST(SyslogFull, EachMessageIsTheTextAndOneNulOnTheWire)
{
    TempDir dir;
    Socket udp = Bound(SOCK_DGRAM), tcp = Bound(SOCK_STREAM);
    WriteConfig(dir, {"alert_syslog_full: " + Remote("udp", PortOf(udp)),
                      "log_syslog_full: " + Remote("tcp", PortOf(tcp), ", operation_mode complete, delimiters \"#\", "
                                                                       "separators \";\", payload_encoding base64")},
                SpoolOf({Alerts()[0], Alerts()[5]}));
    StreamReader stream(tcp);
    RunResult r = RunCorvane(alert_spool::BatchArgs(dir.path(), {"-U"}), InDirUtc(dir.path()));
    ASSERT_EQ(r.status, 0) << r.err;

    std::vector<std::string> lines = DefaultLines();
    EXPECT_EQ(Datagrams(udp), WithNul({lines[0], lines[5]}));

    Bytes f = Alerts()[0].frame, arp = Alerts()[5].frame;
    const std::string nul(1, '\0');
    EXPECT_EQ(stream.Get(),
              "# [VAVIZIZO[LOG]: [s1] ] ## 2011-02-03 04:05:06.789;2;[1:1000:2];a signature message ## "
              "attempted-recon ## 6;10.1.1.1;10.1.1.2;4;20;0;45;4660;0;0;64;" + std::to_string(Be16(f, 24)) +
                  " ## 1025;80;256;512;5;0;24;8192;" + std::to_string(Be16(f, 50)) + ";0 ## " +
                  std::to_string(f.size()) + ";" + Base64(f) + " ## \n #" + nul +
                  /* No IP layer: the trigger pieces and the payload. */
                  "# [VAVIZIZO[LOG]: [s1] ] ## 2011-02-03 04:05:11.789;3;[1:2001:1];DNS query ## "
                  "[Unknown Classification] ## " + std::to_string(arp.size()) + ";" + Base64(arp) + " ## \n #" + nul);
}

/* The log variant's header pieces for every kind of packet: IPv4 fields
 * (fragment flags included), IPv6 through its accessors, TCP, UDP, ICMP
 * with identifier and sequence only for the echo-like types. */
TEST(SyslogFull, LogLayoutPrintsEveryHeaderField)
{
    TempDir dir;
    Socket udp = Bound(SOCK_DGRAM);
    std::vector<Alert> alerts = Alerts();
    alerts.resize(6);
    Bytes quoted = fb::Ipv4(fb::Ip4("10.4.4.4", "10.3.3.3", 17), fb::Udp("10.4.4.4", "10.3.3.3", 5000, 6000, "abcd"));
    alerts.push_back({Ev(7, 2001, 1, 0, 3), fb::Eth(0x0800, fb::Ipv4(fb::Ip4("10.3.3.3", "10.4.4.4", 1), fb::Icmp(3, 3, 0, quoted)))});
    WriteConfig(dir, {"log_syslog_full: " + Remote("udp", PortOf(udp), ", operation_mode complete")}, SpoolOf(alerts));
    RunResult r = RunCorvane(alert_spool::BatchArgs(dir.path(), {"-U"}), InDirUtc(dir.path()));
    ASSERT_EQ(r.status, 0) << r.err;

    auto csum = [&](int i, size_t at) { return std::to_string(Be16(alerts[i].frame, at)); };
    const std::string sig = "2 [1:1000:2] a signature message || attempted-recon || ";
    const std::string dns = "3 [1:2001:1] DNS query || [Unknown Classification] || ";
    const std::string pieces[] = {
        sig + "6 10.1.1.1 10.1.1.2 4 20 0 45 4660 0 0 64 " + csum(0, 24) + " || 1025 80 256 512 5 0 24 8192 " +
            csum(0, 50) + " 0",
        dns + "17 192.168.0.5 192.168.0.255 4 20 0 33 4660 0 0 64 " + csum(1, 24) + " || 5353 53 13 " + csum(1, 40),
        "0 [1:3000:1] Tavik Alert [1:3000:1] || [Unknown Classification] || 1 10.3.3.3 10.4.4.4 4 20 0 32 4660 0 0 "
        "64 " + csum(2, 24) + " || 8 0 " + csum(2, 36) + " 7 9",
        sig + "6 10.5.5.5 10.6.6.6 4 20 0 44 4660 1 0 64 " + csum(3, 24),
        sig + "6 " + kV6a + " " + kV6b + " 6 40 0 20 0 0 0 64 0 || 1234 443 1000 0 5 0 2 65535 " + csum(4, 70) + " 0",
        dns.substr(0, dns.size() - 4),
        dns + "1 10.3.3.3 10.4.4.4 4 20 0 " + std::to_string(28 + quoted.size()) + " 4660 0 0 64 " + csum(6, 24) +
            " || 3 3 " + csum(6, 36) + " 0 0",
    };
    std::vector<std::string> want;
    for (size_t i = 0; i < alerts.size(); i++)
        want.push_back(Trigger("LOG", alerts[i].event.event_id, (pieces[i] + " || ").c_str()) +
                       std::to_string(alerts[i].frame.size()) + " " + Hex(alerts[i].frame) + " || \n |" +
                       std::string(1, '\0'));
    EXPECT_EQ(Datagrams(udp), want);
}

/* Packets of any size leave a whole message: a payload that fits is sent,
 * one that cannot be encoded or does not fit beside the other pieces is
 * left out, and the process goes on. */
TEST(SyslogFull, LargePacketsNeverEndTheProcess)
{
    TempDir dir;
    Socket tcp = Bound(SOCK_STREAM);
    Alert fits = Alerts()[0], too_big = Alerts()[0], beside = Alerts()[0];
    fits.frame = TcpFrame(Bytes(65535 - 20 - 20, 'a'));
    /* 4 characters per '<' in the printable form: over the buffer. */
    too_big.frame = TcpFrame(Bytes(40000, '<'));
    /* Encodes into 135134 characters, which fit the encoder but not the
     * message behind its trigger pieces. */
    beside.frame = TcpFrame(Bytes(33770, '<'));
    WriteConfig(dir, {"log_syslog_full: " + Remote("tcp", PortOf(tcp), ", operation_mode complete")},
                SpoolOf({fits, too_big}));
    WriteFile(dir / "ascii.conf", "input unified2\noutput log_syslog_full: " +
                                      Remote("tcp", PortOf(tcp), ", operation_mode complete, payload_encoding ascii") +
                                      "\n");
    u2w::WriteSpool(dir / "ascii.u2", SpoolOf({too_big, beside, Alerts()[1]}));

    StreamReader hex_reader(tcp);
    RunResult r = RunCorvane(alert_spool::BatchArgs(dir.path(), {"-U"}), InDirUtc(dir.path()));
    ASSERT_EQ(r.status, 0) << r.err;
    std::string hex_stream = hex_reader.Get();

    std::vector<std::string> args = alert_spool::BatchArgs(dir.path(), {"-U"});
    args[2] = dir / "ascii.conf";
    args.back() = dir / "ascii.u2";
    StreamReader ascii_reader(tcp);
    r = RunCorvane(args, InDirUtc(dir.path()));
    ASSERT_EQ(r.status, 0) << r.err;
    std::string ascii_stream = ascii_reader.Get();

    ASSERT_EQ(CountOf(hex_stream, std::string(1, '\0')), 2u);
    size_t first_end = hex_stream.find('\0');
    EXPECT_NE(hex_stream.find(" || 65549 " + Hex(fits.frame) + " || \n |"), std::string::npos);
    EXPECT_LT(hex_stream.find(" || 65549 "), first_end);
    EXPECT_EQ(hex_stream.substr(first_end + 1, 25), "| [VAVIZIZO[LOG]: [s1] ] ");
    EXPECT_NE(hex_stream.find(" || 40054 " + Hex(too_big.frame) + " || \n |", first_end), std::string::npos)
        << "the hex of 40054 bytes fits";

    std::vector<std::string> msgs;
    for (size_t at = 0, nul; (nul = ascii_stream.find('\0', at)) != std::string::npos; at = nul + 1)
        msgs.push_back(ascii_stream.substr(at, nul - at));
    ASSERT_EQ(msgs.size(), 3u) << r.err;
    const std::string tail = " 0 || \n |";
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(msgs[i].size() - msgs[i].rfind(tail), tail.size()) << "no payload piece in message " << i;
        EXPECT_EQ(msgs[i].find("&lt;"), std::string::npos);
    }
    EXPECT_NE(msgs[2].find(" || 47 "), std::string::npos) << "a small packet keeps its payload piece";

    /* Over UDP a message longer than a datagram can never be sent: it is
     * dropped, as a run, and not held. */
    Socket udp = Bound(SOCK_DGRAM);
    const std::string collector = "syslog collector '127.0.0.1:" + std::to_string(PortOf(udp)) + " over udp'";
    WriteFile(dir / "udp.conf", "input unified2\noutput log_syslog_full: " +
                                    Remote("udp", PortOf(udp), ", operation_mode complete") + "\n");
    u2w::WriteSpool(dir / "udp.u2", SpoolOf({fits, Alerts()[1]}));
    args[2] = dir / "udp.conf";
    args.back() = dir / "udp.u2";
    r = RunCorvane(args, InDirUtc(dir.path()));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Datagrams(udp).size(), 1u);
    EXPECT_NE(r.err.find("Sending to " + collector +
                         " fails (Message too long); alerts too long for a datagram "
                         "are dropped until it works again\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("Sending to " + collector + " works again; 1 alert too long for a datagram was dropped\n"),
              std::string::npos)
        << r.err;
}

TEST(SyslogFull, InterfaceAndNamesOfTheDefaultLayout)
{
    TempDir dir;
    Socket udp = Bound(SOCK_DGRAM);
    WriteConfig(dir, {"alert_syslog_full: " + Remote("udp", PortOf(udp))});
    /* -I without -i: the interface is not configured. */
    RunResult r = RunCorvane(alert_spool::BatchArgs(dir.path(), {"-U", "-I"}), InDirUtc(dir.path()));
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> want = DefaultLines(" <NULL>");
    EXPECT_EQ(Datagrams(udp), WithNul(want));

    r = RunCorvane(alert_spool::BatchArgs(dir.path(), {"-U", "-I", "-i", "eth1"}), InDirUtc(dir.path()));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Datagrams(udp), WithNul(DefaultLines(" <eth1>")));
}

/* Calls that cannot be sent recur for every record of their kind: each
 * kind is a run, told at its first call and counted when a call of another
 * kind ends it, or at exit while still open. */
TEST(SyslogFull, CallsItCannotSendAreReportedAsRunsAndSendNothing)
{
    TempDir dir;
    Socket udp = Bound(SOCK_DGRAM);
    auto numbered = [](Alert a, uint32_t id) {
        a.event.event_id = id;
        return a;
    };
    const Alert other = Alerts()[6], alone = Alerts()[7];
    /* Events of type 104 run from 7 to 17 and are ended by event 1; events
     * 8 and 18 go out alone, each ended by the next packet; 27 (type 104)
     * and 28 (alone, when 29 comes) are still open at the stop. */
    const Bytes spool = SpoolOf({other, alone, numbered(other, 17), numbered(alone, 18), Alerts()[0],
                                 numbered(other, 27), numbered(alone, 28), numbered(alone, 29)});
    WriteConfig(dir,
                {"alert_syslog_full: " + Remote("udp", PortOf(udp)),
                 "log_syslog_full: " + Remote("udp", PortOf(udp), ", operation_mode complete")},
                "");
    std::string spool_dir = dir / "spool";
    std::filesystem::create_directory(spool_dir);
    u2w::WriteSpool(spool_dir + "/u2.1700000000", spool);
    std::vector<std::string> args = Loud(alert_spool::ConfigArgs(dir.path()));
    for (const std::string &a : {std::string("-U"), std::string("-d"), spool_dir, std::string("-f"),
                                 std::string("u2")})
        args.push_back(a);
    CorvaneProcess p(args, InDirUtc(dir.path()));
    ASSERT_TRUE(p.WaitForErr("Waiting for new data\n")) << p.Err();
    p.Signal(SIGTERM);
    ASSERT_TRUE(p.Wait());

    const std::string err = p.Err();
    for (const std::string f : {"OpSyslog_Alert", "OpSyslog_Log"}) {
        const struct {
            std::string text;
            size_t count;
        } lines[] = {
            {f + "(): Is currently unable to handle Event Type [104] \n", 2},
            {f + "(): Invoked with Packet[(nil)] Event[0x", 3},
            {f + "() works again; 1 call without a packet or an event was ignored\n", 2},
            {f + "() works again; 2 events of a type other than 7 were not sent\n", 1},
            {f + "() still fails at exit; 1 call without a packet or an event was ignored\n", 1},
            {f + "() still fails at exit; 1 event of a type other than 7 was not sent\n", 1},
        };
        for (const auto &l : lines)
            EXPECT_EQ(CountOf(err, l.text), l.count) << l.text << "\n" << err;
    }
    EXPECT_NE(err.find("] Event Type [7] Context pointer[0x"), std::string::npos) << err;
    std::vector<std::string> got = Datagrams(udp);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], DefaultLines()[0] + std::string(1, '\0'));
    EXPECT_EQ(got[1].rfind("| [VAVIZIZO[LOG]: [s1] ] || 2011-02-03 04:05:06.789 2 ", 0), 0u);
}

/* ---- a collector that is down for a while -----------------------------------
 * A continuous run over numbered alerts (event i of signature 1000000 + i,
 * each with its packet) that the test appends while the collector is up,
 * down for a few seconds, and up again. */

class SyslogFullOutage : public ::testing::Test {
protected:
    void Configure(const char *proto, uint16_t port)
    {
        WriteConfig(dir_, {"alert_syslog_full: " + Remote(proto, port)}, "");
        std::filesystem::create_directory(dir_ / "spool");
        collector_ = "syslog collector '127.0.0.1:" + std::to_string(port) + " over " + proto + "'";
    }

    std::vector<std::string> Args() const
    {
        std::vector<std::string> args = alert_spool::ConfigArgs(dir_.path());
        for (const std::string &a : {std::string("-d"), dir_ / "spool", std::string("-f"), std::string("u2"),
                                     std::string("-w"), dir_ / "waldo"})
            args.push_back(a);
        return args;
    }

    RunOptions Opts() const { return InDirUtc(dir_.path()); }

    void Append(uint32_t first, uint32_t count)
    {
        u2w::AppendSpool(dir_ / "spool/u2.1700000000", numbered_events::Events(first, count));
    }

    /* The report of the hold's start and of its end. */
    std::string Held() const
    {
        return "ERROR: Unable to write to " + collector_ +
               " (Connection refused); alerts are held back until it can "
               "be written\n";
    }
    std::string Again() const { return "Writing to " + collector_ + " works again; 1 alert held back was written\n"; }
    std::string NotWritten() const
    {
        return "ERROR: 1 alert held back for " + collector_ + " was not written (Connection refused)\n";
    }

    TempDir dir_;
    std::string collector_;
};

/* The alert numbers of the NUL-ended messages, in the order they came. */
std::vector<uint32_t> AlertNumbers(const std::string &stream)
{
    std::vector<uint32_t> n;
    for (size_t at = 0, nul; (nul = stream.find('\0', at)) != std::string::npos; at = nul + 1) {
        unsigned sid = 0;
        sscanf(stream.c_str() + at, "[1:%u:", &sid);
        n.push_back(sid - 1000000);
    }
    return n;
}

std::vector<uint32_t> Numbers(uint32_t first, uint32_t last)
{
    std::vector<uint32_t> n;
    for (uint32_t i = first; i <= last; i++)
        n.push_back(i);
    return n;
}

/* A collector on a fixed loopback port that goes down, closing its port
 * and ending its connection (reading on to its end, so that nothing sent on
 * it is lost), and comes up again on the same port. */
struct TcpCollector {
    std::unique_ptr<Socket> listener = std::make_unique<Socket>(Bound(SOCK_STREAM));
    const uint16_t port = PortOf(*listener);
    Socket conn;

    bool Accept()
    {
        conn = ::Accept(*listener);
        return conn.fd() >= 0;
    }
    void Down()
    {
        listener.reset();
        shutdown(conn.fd(), SHUT_WR);
    }
    bool Up()
    {
        listener = std::make_unique<Socket>(Bound(SOCK_STREAM, port));
        return listener->fd() >= 0;
    }
};

/* Over TCP the message that finds the collector gone is held, the reader
 * waits, and once the port is open again every alert has arrived exactly
 * once.  A stop while held ends with its status, and the next run starts
 * at the held alert. */
TEST_F(SyslogFullOutage, OverTcpEveryAlertArrivesOnceWhenTheCollectorIsBack)
{
    using namespace std::chrono_literals;
    TcpCollector c;
    Configure("tcp", c.port);
    auto p = std::make_unique<CorvaneProcess>(Args(), Opts());
    ASSERT_TRUE(c.Accept()) << p->Err();
    Append(1, 10);
    std::string got = ReadMessages(c.conn, 10);

    c.Down();
    Append(11, 20);
    ASSERT_TRUE(p->WaitForErr(Held())) << p->Err();
    got += ReadToEnd(c.conn);
    /* A refused connection shows the peer nothing; the retries show as the
     * pauses between them.  A connect may itself sleep once until it is
     * refused: three pauses hold a whole retry. */
    ASSERT_TRUE(p->WaitForPauses(3)) << p->Err();
    EXPECT_EQ(CountOf(p->Err(), Held()), 1u) << "reported once, not once a second: " << p->Err();
    ASSERT_TRUE(c.Up());
    ASSERT_TRUE(c.Accept()) << p->Err();
    ASSERT_TRUE(p->WaitForErr(Again())) << p->Err();
    Append(31, 10);
    got += ReadMessages(c.conn, 30);
    EXPECT_EQ(AlertNumbers(got), Numbers(1, 40));

    /* Down again, and stopped while held. */
    c.Down();
    Append(41, 10);
    ASSERT_TRUE(WaitUntil([&] { return CountOf(p->Err(), Held()) == 2; }, 10s)) << p->Err();
    got += ReadToEnd(c.conn);
    p->Signal(SIGTERM);
    ASSERT_TRUE(p->Wait()) << p->Err();
    EXPECT_EQ(p->status(), SIGTERM);
    std::string err = p->Err();
    EXPECT_EQ(CountOf(err, Again()), 1u) << err;
    EXPECT_EQ(CountOf(err, NotWritten()), 1u) << err;
    EXPECT_EQ(CountOf(err, "connect(): "), 0u) << "the hold alone reports an outage: " << err;

    ASSERT_TRUE(c.Up());
    p = std::make_unique<CorvaneProcess>(Args(), Opts());
    ASSERT_TRUE(c.Accept()) << p->Err();
    got += ReadMessages(c.conn, 10);
    EXPECT_EQ(AlertNumbers(got), Numbers(1, 50));
    p->Signal(SIGTERM);
    ASSERT_TRUE(p->Wait());
    EXPECT_EQ(CountOf(p->Err(), "ERROR"), 0u) << p->Err();
}

/* A HUP while the collector is down: the output that held the alert ends
 * with it not written, and the output the HUP makes, which finds the
 * collector gone at its start, holds the same alert again (read again from
 * the bookmark) instead of ending the process.  Once the port is open every
 * alert has arrived exactly once, in order. */
TEST_F(SyslogFullOutage, OverTcpAHupDuringTheOutageKeepsTheAlertsHeld)
{
    using namespace std::chrono_literals;
    TcpCollector c;
    Configure("tcp", c.port);
    CorvaneProcess p(Args(), Opts());
    ASSERT_TRUE(c.Accept()) << p.Err();
    Append(1, 10);
    std::string got = ReadMessages(c.conn, 10);
    c.Down();
    Append(11, 10);
    ASSERT_TRUE(p.WaitForErr(Held())) << p.Err();
    got += ReadToEnd(c.conn);

    p.Signal(SIGHUP);
    WaitUntil([&] { return CountOf(p.Err(), Held()) == 2 || !p.Running(); }, 10s);
    ASSERT_TRUE(p.Running()) << p.Err();
    ASSERT_EQ(CountOf(p.Err(), Held()), 2u) << p.Err();
    EXPECT_EQ(CountOf(p.Err(), NotWritten()), 1u) << p.Err();
    ASSERT_TRUE(c.Up());
    ASSERT_TRUE(c.Accept()) << p.Err();
    ASSERT_TRUE(p.WaitForErr(Again())) << p.Err();
    Append(21, 10);
    got += ReadMessages(c.conn, 20);
    EXPECT_EQ(AlertNumbers(got), Numbers(1, 30));

    p.Signal(SIGTERM);
    ASSERT_TRUE(p.Wait()) << p.Err();
    EXPECT_EQ(p.status(), SIGTERM) << p.Err();
    EXPECT_EQ(CountOf(p.Err(), "Fatal Error"), 0u) << p.Err();
}

/* Over UDP a refused datagram shows only at the next send: the one that
 * found the collector gone is lost, and while retrying at most one a
 * second; every other alert arrives once and in order. */
TEST_F(SyslogFullOutage, OverUdpOnlyWhatTheProtocolCannotTellIsLost)
{
    using namespace std::chrono_literals;
    auto collector = std::make_unique<Socket>(Bound(SOCK_DGRAM));
    const uint16_t port = PortOf(*collector);
    Configure("udp", port);
    CorvaneProcess p(Args(), Opts());
    std::string got;
    /* Up to the datagram of the alert given: loopback datagrams arrive in
     * the order they were sent. */
    auto take = [&](uint32_t last) {
        std::vector<uint32_t> n;
        while (n.empty() || n.back() != last) {
            std::vector<std::string> one = Datagrams(*collector, 10000, 1);
            if (one.empty())
                break;
            got += one[0];
            n = AlertNumbers(one[0]);
        }
    };
    Append(1, 10);
    take(10);

    collector.reset();
    auto down_since = std::chrono::steady_clock::now();
    Append(11, 20);
    ASSERT_TRUE(p.WaitForErr(Held())) << p.Err();
    /* An outage of three retries: a send does not wait, so four pauses
     * hold three. */
    ASSERT_TRUE(p.WaitForPauses(4)) << p.Err();
    EXPECT_EQ(CountOf(p.Err(), Held()), 1u) << "reported once, not once a second: " << p.Err();
    collector = std::make_unique<Socket>(Bound(SOCK_DGRAM, port));
    ASSERT_GE(collector->fd(), 0);
    auto seconds_down = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - down_since);
    ASSERT_TRUE(p.WaitForErr(Again())) << p.Err();
    Append(31, 10);
    take(40);
    p.Signal(SIGTERM);
    ASSERT_TRUE(p.Wait());
    EXPECT_EQ(p.status(), SIGTERM);

    std::vector<uint32_t> n = AlertNumbers(got), all = Numbers(1, 40), lost;
    std::set_difference(all.begin(), all.end(), n.begin(), n.end(), std::back_inserter(lost));
    EXPECT_TRUE(std::adjacent_find(n.begin(), n.end(), std::greater_equal<uint32_t>()) == n.end())
        << "each once, in order";
    EXPECT_EQ(n.size() + lost.size(), all.size());
    /* The output retries until the retry after the collector is back. */
    const size_t retries = static_cast<size_t>(seconds_down.count()) + 1;
    EXPECT_LE(lost.size(), 1 + retries) << ::testing::PrintToString(lost);
    for (uint32_t i : lost)
        EXPECT_TRUE(i > 10 && i <= 30) << i << " was lost while the collector was up";
}

TEST(SyslogFull, ConfigurationErrorsAreFatalAndNameTheLine)
{
    TempDir dir;
    Socket closed = Bound(SOCK_STREAM);
    uint16_t refused = PortOf(closed);
    closed = Socket();
    struct {
        std::string line;
        std::string message;
    } cases[] = {
        {"alert_syslog_full: server 127.0.0.1", "You must specify a sensor name\n"},
        {"log_syslog_full: sensor_name s1, port 9", "You must specify a valid server \n"},
        {"alert_syslog_full", "OpSyslog_Init(): Invoked with NULL arguments....\n"},
        {"alert_syslog_full: " + Remote("tcp", refused),
         "OpSyslog_Init(): Failed to connect to host: [tcp] 127.0.0.1:" + std::to_string(refused) + "\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        WriteConfig(dir, {c.line});
        RunResult r = RunCorvane(alert_spool::BatchArgs(dir.path()), InDirUtc(dir.path()));
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("ERROR: " + (dir / "corvane.conf") + "(2): " + c.message + "Fatal Error, Quitting..\n"),
                  std::string::npos)
            << r.err;
    }
}

/* Bad values are reported with the line and left out; the configuration
 * report shows what was taken instead.  Test mode sends nothing. */
TEST(SyslogFull, BadValuesAreReportedAndTheDefaultsTaken)
{
    TempDir dir;
    Socket tcp = Bound(SOCK_STREAM);
    const std::string conf = dir / "corvane.conf";
    struct {
        std::string options;
        std::vector<std::string> messages;
    } cases[] = {
        {"sensor_name s1, server 127.0.0.1, protocol udp, port, port abc, server 127.0.0.2, sensor_name",
         {"Argument Error in " + conf + "(2): port\n", "Argument Error in " + conf + "(2): port abc\n",
          "Argument Error in " + conf + "(2): server 127.0.0.2\n", "Argument Error in " + conf + "(2): sensor_name\n",
          "Using default Syslog port [514] \n", "using operation_mode: default \n", "\tSyslog Server: 127.0.0.1:514\n",
          "\tReporting Protocol: udp\n"}},
        {"sensor_name s1, server 127.0.0.1, port " + std::to_string(PortOf(tcp)) +
             ", protocol anything, detail FULL, colour red, operation_mode complete, delimiters \"#\"\", separators ab, "
             "payload_encoding rot13",
         {"WARNING " + conf + " (2) => Unrecognized argument for SyslogFull plugin: colour red\n",
          conf + "(2): Invalid delimiters configured [\"#\"\"], default will be used \n",
          conf + "(2): Invalid field separator configured [ab], default will be used \n",
          conf + "(2): Invalid payload_encoding defined [rot13], will use HEX encoding by default \n",
          "Using default delimiters for syslog messages \"|\"\n",
          "Using default field separators for syslog messages \" \"\n", "\tDetail Level: Full\n",
          "\tReporting Protocol: tcp\n"}},
        {"sensor_name s1, local, log_facility LOG_LOCAL3, operation_mode sometimes, separators abc, delimiters, "
         "operation_mode",
         {conf + "(2): Invalid operation_mode defined [sometimes], will use default mode \n",
          conf + "(2): Invalid field separator configured [abc], default will be used. \n",
          conf + "(2): Invalid operation_mode defined, will use default mode \n",
          "Local logging enabled, WILL NOT send information to a remote syslog \n",
          "\tConfigured to log to local syslog \n", "\tConfigure syslog Facility : [LOG_LOCAL3] \n",
          "\tConfigure syslog Priority : [] \n"}},
        {"sensor_name s1, local, log_facility log_kern", {"\tConfigure syslog Facility : [LOG_USER] \n",
                                                          "\tConfigure syslog Priority : [LOG_INFO] \n"}},
        {"sensor_name s1, local, log_facility LOG_LOCAL0, log_priority LOG_NOISY, log_priority, log_facility",
         {conf + "(2): [OpSyslog_ParseArgs()]: Unknown log_facility defined [LOG_LOCAL0], using \"LOG_USER\" as "
                 "default \n",
          conf + "(2): [OpSyslog_ParseArgs()]: Unknown log_priority defined [LOG_NOISY], using \"LOG_INFO\" as "
                 "default \n",
          conf + "(2): No default log_priority defined, using LOG_INFO as default \n",
          conf + "(2): No default log_facility defined, using LOG_USER as default \n",
          "\tConfigure syslog Facility : [LOG_USER] \n", "\tConfigure syslog Priority : [] \n"}},
        {"sensor_name s1, local, log_priority log_debug, operation_mode complete, delimiters \"#\", separators \";\"",
         {"Using \"#\" as delimiters for syslog messages \n", "Using \";\" as field separators for syslog messages \n",
          "\tConfigure syslog Facility : [] \n", "\tConfigure syslog Priority : [LOG_DEBUG] \n"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.options);
        WriteConfig(dir, {"alert_syslog_full: " + c.options});
        RunResult r = RunCorvane(Loud(alert_spool::BatchArgs(dir.path(), {"-T"})), InDirUtc(dir.path()));
        EXPECT_EQ(r.status, 0) << r.err;
        size_t at = 0;
        for (const std::string &m : c.messages) {
            size_t found = r.err.find(m, at);
            EXPECT_NE(found, std::string::npos) << "missing in order: " << m << "\n" << r.err;
            if (found != std::string::npos)
                at = found + m.size();
        }
    }

    WriteConfig(dir, {"log_syslog_full: sensor_name s1, local"});
    RunResult r = RunCorvane(Loud(alert_spool::BatchArgs(dir.path(), {"-T"})), InDirUtc(dir.path()));
    EXPECT_NE(r.err.find("[OpSyslog_Init()]: OUTPUT_TYPE__LOG was selected but operation_mode is set to \"default\", "
                         "using defaut logging hook \n"),
              std::string::npos)
        << r.err;
}

/* Test mode makes the connection the initialisation makes (TCP) and sends
 * nothing. */
TEST(SyslogFull, TestModeConnectsAndSendsNothing)
{
    TempDir dir;
    Socket udp = Bound(SOCK_DGRAM), tcp = Bound(SOCK_STREAM);
    WriteConfig(dir, {"alert_syslog_full: " + Remote("udp", PortOf(udp)),
                      "log_syslog_full: " + Remote("tcp", PortOf(tcp), ", operation_mode complete")});
    StreamReader stream(tcp, 5000);
    RunResult r = RunCorvane(alert_spool::BatchArgs(dir.path(), {"-T"}), InDirUtc(dir.path()));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(Datagrams(udp, 200).empty());
    EXPECT_TRUE(stream.accepted()) << "the TCP connection is made at initialisation";
    EXPECT_EQ(stream.Get(), "");
}

/* ---- local delivery ---------------------------------------------------------
 * Through the syslog(3) connection of the process: the identity the process
 * set (none without -M, so the program name), the configured facility and
 * level. */

class SyslogFullLocal : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string why;
        if (!EnterPrivateDev(&why))
            GTEST_SKIP() << why;
        ASSERT_TRUE(syslog_.Start());
    }
    SyslogReceiver syslog_;
};

TEST_F(SyslogFullLocal, MessagesCarryTheConfiguredPriorityAndTheProcessIdentity)
{
    TempDir dir;
    WriteConfig(dir, {"alert_syslog_full: sensor_name s1, local, log_facility LOG_LOCAL3, log_priority LOG_WARNING",
                      "log_syslog_full: sensor_name s1, local, operation_mode complete, log_priority LOG_DEBUG"},
                SpoolOf({Alerts()[0], Alerts()[5]}));
    RunResult r = RunCorvane(alert_spool::BatchArgs(dir.path(), {"-U"}), InDirUtc(dir.path()));
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(syslog_.WaitForCount(4)) << syslog_.Dump();
    std::vector<SyslogLine> lines = syslog_.Lines();
    ASSERT_EQ(lines.size(), 4u) << syslog_.Dump();
    const int local3_warning = LOG_LOCAL3 | LOG_WARNING;
    /* No facility bits: the default of a process that never opened its
     * syslog connection. */
    const int user_debug = LOG_USER | LOG_DEBUG;
    EXPECT_EQ(lines[0].priority, local3_warning);
    EXPECT_EQ(lines[0].text, DefaultLines()[0]);
    EXPECT_EQ(lines[1].priority, user_debug);
    EXPECT_EQ(lines[1].text.rfind(Trigger("LOG", 1, "2 [1:1000:2] a signature message || attempted-recon || 6 "), 0),
              0u);
    EXPECT_EQ(lines[2].text, DefaultLines()[5]);
    Bytes arp = Alerts()[5].frame;
    EXPECT_EQ(lines[3].text, Trigger("LOG", 6, "3 [1:2001:1] DNS query || [Unknown Classification] || ") +
                                 std::to_string(arp.size()) + " " + Hex(arp) + " || \n |");
    for (const SyslogLine &l : lines) {
        EXPECT_EQ(l.ident, "corvane");
        EXPECT_EQ(l.pid, -1);
    }
}

/* With -M the process opened syslog as "corvane" with its pid; the plugin
 * sends under that identity, and after a HUP tears it down and builds it
 * again, the process's own messages and the alerts still carry it. */
TEST_F(SyslogFullLocal, AfterAHupTheProcessIdentityHolds)
{
    TempDir dir;
    WriteConfig(dir, {"alert_syslog_full: sensor_name s1, local, log_facility LOG_LOCAL3"}, "");
    std::string spool = dir / "spool";
    std::filesystem::create_directory(spool);
    u2w::WriteSpool(spool + "/u2.1700000000", SpoolOf({Alerts()[0]}));
    std::vector<std::string> args = alert_spool::ConfigArgs(dir.path());
    for (const std::string &a : {std::string("-M"), std::string("-U"), std::string("-d"), spool, std::string("-f"),
                                 std::string("u2")})
        args.push_back(a);
    CorvaneProcess p(args, InDirUtc(dir.path()));
    ASSERT_TRUE(syslog_.WaitFor(p.pid(), DefaultLines()[0])) << syslog_.Dump();
    p.Signal(SIGHUP);
    ASSERT_TRUE(syslog_.WaitFor(p.pid(), "*** Caught Hup-Signal\n")) << syslog_.Dump();
    /* initialised again and at the end of the spool once more */
    ASSERT_TRUE(syslog_.WaitFor(p.pid(), "Waiting for new data\n", 2)) << syslog_.Dump();
    u2w::AppendSpool(spool + "/u2.1700000000", SpoolOf({Alerts()[1]}));
    ASSERT_TRUE(syslog_.WaitFor(p.pid(), DefaultLines()[1])) << syslog_.Dump();
    p.Signal(SIGTERM);
    EXPECT_TRUE(p.Wait());
    ASSERT_TRUE(syslog_.WaitFor(p.pid(), "Corvane exiting\n")) << syslog_.Dump();
    size_t alerts = 0;
    for (const SyslogLine &l : syslog_.Lines()) {
        EXPECT_EQ(l.ident, "corvane") << l.raw;
        EXPECT_EQ(l.pid, p.pid()) << l.raw;
        if (l.text == DefaultLines()[0] || l.text == DefaultLines()[1]) {
            EXPECT_EQ(l.priority, LOG_LOCAL3 | LOG_EMERG) << "a facility without a level keeps level 0";
            alerts++;
        }
    }
    EXPECT_GE(alerts, 2u);
}

} // namespace
