/* sguil end to end: corvane with standard input closed (so the agent socket
 * can be descriptor 0) against a sensor agent run by tclsh, which splits
 * every line it receives by Tcl's own list rules.  The elements of RTEVENT
 * lists for each kind of packet and packet-less event; registration and
 * confirmations; the agent behaviours the link must survive, each with the
 * messages it gives; options; test mode without an agent.  The cases that
 * must sit out the link's 15-second waits are separate tests so that they
 * run in parallel with the rest. */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures/alert_spool.h"
#include "fixtures/frame_builder.h"
#include "fixtures/harness.h"
#include "fixtures/unified2_writer.h"

using namespace corvane_test;
using u2w::Bytes;

namespace {

std::string Unhex(const std::string &hex)
{
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

struct AgentLine {
    int conn = 0;
    std::string raw;
    bool list = true; /* false: the line is no Tcl list */
    std::vector<std::string> elems;
};

/* tests/e2e/sguil_agent.tcl on an ephemeral port of 127.0.0.1, with the
 * behaviour given as key=value options. */
class Agent {
public:
    Agent(const TempDir &dir, const std::vector<std::string> &behaviour = {})
        : log_(dir / "agent.log"), port_file_(dir / "agent.port")
    {
        std::vector<std::string> args = {"tclsh", CORVANE_SOURCE_DIR "/tests/e2e/sguil_agent.tcl", "log=" + log_,
                                         "port_file=" + port_file_};
        args.insert(args.end(), behaviour.begin(), behaviour.end());
        std::string err = dir / "agent.err";
        pid_ = fork();
        if (pid_ == 0) {
            int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(fd, 1);
            dup2(fd, 2);
            std::vector<char *> argv;
            for (auto &a : args)
                argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            execvp("tclsh", argv.data());
            _exit(127);
        }
        bool up = WaitUntil([&] { return !ReadFile(port_file_).empty(); }, std::chrono::seconds(10));
        if (!up)
            ADD_FAILURE() << "agent did not start: " << ReadFile(err);
        port_ = up ? std::stoi(ReadFile(port_file_)) : 0;
    }
    ~Agent()
    {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    Agent(const Agent &) = delete;
    Agent &operator=(const Agent &) = delete;

    int port() const { return port_; }
    std::string Log() const { return ReadFile(log_); }

    std::vector<AgentLine> Lines() const
    {
        std::vector<AgentLine> lines;
        std::istringstream in(Log());
        std::string kind;
        for (std::string row; std::getline(in, row);) {
            std::istringstream r(row);
            AgentLine l;
            std::string raw, count, hex;
            r >> kind >> l.conn >> raw >> count;
            if (kind != "LINE")
                continue;
            l.raw = Unhex(raw);
            std::getline(r >> std::ws, hex);
            if (count == "BAD") {
                l.list = false;
            } else {
                std::istringstream h(hex);
                for (std::string e; std::getline(h, e, ',');)
                    l.elems.push_back(Unhex(e));
                /* getline drops a last empty field */
                while (l.elems.size() < std::stoul(count))
                    l.elems.push_back("");
            }
            lines.push_back(l);
        }
        return lines;
    }

    /* The lines whose first element is the word. */
    std::vector<AgentLine> Lines(const std::string &word) const
    {
        std::vector<AgentLine> all = Lines(), some;
        for (const AgentLine &l : all)
            if (l.raw.rfind(word + " ", 0) == 0)
                some.push_back(l);
        return some;
    }

    size_t Connections() const { return CountOf(Log(), "CONNECT "); }

private:
    std::string log_, port_file_;
    pid_t pid_ = -1;
    int port_ = 0;
};

/* Maps and configuration of the alert-file tests, one extra signature whose
 * message Tcl must quote, the given spool, and an output line. */
void WriteSetup(const TempDir &dir, const std::string &output, const Bytes &spool)
{
    alert_spool::WriteConfig(dir.path(), {output});
    WriteFile(dir / "sid.map", ReadFile(dir / "sid.map") + "2003 || odd {brace} $dollar \\slash [cmd] \"q\"\n");
    u2w::WriteSpool(dir / "spool.u2", spool);
}

std::string SguilLine(const Agent &a, const std::string &options = "sensor_name=s1")
{
    return "sguil: agent_port=" + std::to_string(a.port()) + (options.empty() ? "" : ", " + options);
}

/* Verbose and not quiet, so that the link's messages show. */
std::vector<std::string> Args(const TempDir &dir, const std::vector<std::string> &extra = {}, bool batch = true)
{
    std::vector<std::string> args = batch ? alert_spool::BatchArgs(dir.path(), extra)
                                          : alert_spool::ConfigArgs(dir.path());
    args.erase(std::find(args.begin(), args.end(), "-q"));
    args.push_back("-v");
    if (!batch)
        args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

RunOptions Opts(const TempDir &dir, std::chrono::seconds timeout = std::chrono::seconds(30))
{
    RunOptions o = InDirUtc(dir.path());
    o.close_stdin = true;
    o.timeout = timeout;
    return o;
}

Bytes EventAndPacket(const u2w::Event &e, const Bytes &frame)
{
    Bytes b = u2w::EventRecord(e);
    if (!frame.empty()) {
        u2w::PacketInfo info;
        info.event_id = e.event_id;
        b += u2w::PacketRecord(info, frame);
    }
    return b;
}

u2w::Event Ev(uint32_t type, uint32_t id, uint32_t sid = 2001)
{
    u2w::Event e;
    e.type = type;
    e.event_id = id;
    e.signature_id = sid;
    if (type == 72 || type == 105) {
        e.src = "2001:db8::1";
        e.dst = "2001:db8::2";
    }
    return e;
}

/* A few TCP alerts, for the link cases. */
Bytes SmallSpool(unsigned events)
{
    Bytes spool;
    for (unsigned i = 1; i <= events; i++)
        spool += EventAndPacket(Ev(7, i), fb::Eth(0x0800, fb::Ipv4({}, fb::Tcp("192.0.2.1", "198.51.100.2", {}, "x"))));
    return spool;
}

std::vector<std::string> Cids(const std::vector<AgentLine> &events)
{
    std::vector<std::string> cids;
    for (const AgentLine &l : events)
        cids.push_back(l.elems.size() > 3 ? l.elems[3] : "?");
    return cids;
}

/* ---- the elements of the list -------------------------------------------- */

std::vector<std::string> Empty(size_t n)
{
    return std::vector<std::string>(n, "");
}

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::vector<std::string> Addr(const std::string &dotted)
{
    in_addr a;
    inet_pton(AF_INET, dotted.c_str(), &a);
    return {std::to_string(ntohl(a.s_addr)), dotted};
}

unsigned Be16(const Bytes &b, size_t off)
{
    return static_cast<uint8_t>(b[off]) << 8 | static_cast<uint8_t>(b[off + 1]);
}

std::string Hex(const Bytes &b)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : b) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

/* Elements 16 to 29 of the IPv4 header at ip in the frame: the checksum and
 * length are taken from the frame, everything else is given. */
std::vector<std::string> IpElems(const Bytes &frame, size_t ip, const std::string &src, const std::string &dst,
                                 const std::string &proto, const std::string &flags = "0", const std::string &ttl = "64")
{
    return Addr(src) + Addr(dst) +
           std::vector<std::string>{proto, "4", "5", "0", std::to_string(frame.size() - ip), "4660", flags, "0", ttl,
                                    std::to_string(Be16(frame, ip + 10))};
}

TEST(Sguil, ElementsOfEveryKindOfEventArriveAsFortySevenTclListElements)
{
    /* The frames of the alert-file spool: TCP with an MSS option, UDP in a
     * VLAN tag, ICMP echo, a first TCP fragment, an ICMP error quoting a
     * UDP datagram, IPv6 TCP, ARP. */
    const std::vector<alert_spool::Alert> frames = alert_spool::Alerts();
    const Bytes &tcp = frames[0].frame, &udp = frames[1].frame, &echo = frames[2].frame, &frag = frames[3].frame,
                &unreach = frames[4].frame, &tcp6 = frames[5].frame, &udp6 = frames[6].frame, &arp = frames[8].frame;
    const Bytes quoted = unreach.substr(14 + 20 + 8);
    fb::Ip4Spec other;
    other.src = "10.5.5.5";
    other.dst = "10.6.6.6";
    other.proto = 132;
    const Bytes sctp = fb::Eth(0x0800, fb::Ipv4(other, "sctp"));

    u2w::Event e1 = Ev(7, 1, 2000);
    e1.signature_revision = 3;
    e1.classification_id = 1;
    e1.priority_id = 2;
    u2w::Event e5 = Ev(104, 5);
    e5.src = "10.9.8.7";
    e5.dst = "10.6.5.4";
    e5.protocol = 17;
    u2w::Event e7 = Ev(7, 7, 2003);
    e7.event_second = 0;
    u2w::Event e11 = Ev(104, 11);
    e11.src = "10.9.8.7";
    e11.dst = "10.6.5.4";

    Bytes spool = EventAndPacket(e1, tcp) + EventAndPacket(Ev(104, 2), udp) + EventAndPacket(Ev(7, 3, 3000), echo) +
                  EventAndPacket(Ev(7, 4), unreach) + EventAndPacket(e5, "") + EventAndPacket(Ev(7, 6), "") +
                  EventAndPacket(e7, frag) + EventAndPacket(Ev(7, 8), sctp) + EventAndPacket(Ev(72, 9), tcp6) +
                  EventAndPacket(Ev(72, 14), tcp6) + EventAndPacket(Ev(105, 15), udp6) +
                  EventAndPacket(Ev(7, 10), arp) + EventAndPacket(Ev(105, 12), "") +
                  /* a body cut after the source address: the rest reads as zeros */
                  u2w::Record(104, u2w::EventBody(e11).substr(0, 40)) + EventAndPacket(Ev(7, 13), arp) +
                  EventAndPacket(Ev(72, 16), tcp6) + EventAndPacket(Ev(105, 17), udp6);

    TempDir dir;
    Agent agent(dir);
    WriteSetup(dir, SguilLine(agent), spool);
    RunResult r = RunCorvane(Args(dir, {"-U"}), Opts(dir));
    ASSERT_EQ(r.status, 0) << r.err;
    /* IPv6 alerts are not sent: each run is told by its first alert and
     * counted when an alert goes again, or at the end. */
    const std::string ipv6 = "[Sguil] Received a IPv6 Packets, ignoring ";
    const std::string ignored = " alerts with an IPv6 packet were ignored";
    EXPECT_EQ(LinesWith(r.err, "[Sguil]"),
              (std::vector<std::string>{ipv6, "[Sguil] sending alerts works again; 3" + ignored, ipv6,
                                        "[Sguil] sending alerts still fails at exit; 2" + ignored}))
        << r.err;

    const std::string ts = "2023-11-14 22:13:20";
    auto head = [&](const std::string &cid, const std::string &id, const std::string &sid, const std::string &msg,
                    const std::string &cls = "unknown", const std::string &rev = "1", const std::string &prio = "1",
                    const std::string &when = "2023-11-14 22:13:20") {
        return std::vector<std::string>{"RTEVENT", "0", "3", cid, "s1", id, id, when, "1", sid, rev, msg, when == "" ? "1970-01-01 00:00:00" : when, prio, cls};
    };
    const size_t tcp_at = 14 + 20 + 24, udp_at = 18 + 20 + 8, icmp_at = 14 + 20;
    struct {
        const char *what;
        std::vector<std::string> elems;
    } cases[] = {
        {"TCP with its event",
         head("1001", "1", "2000", "WEB-MISC test attack", "web-application-attack", "3", "2") +
             IpElems(tcp, 14, "10.1.1.1", "10.2.2.2", "6") + Empty(5) +
             std::vector<std::string>{"34567", "80", "256", "512", "6", "0", "24", "8192",
                                      std::to_string(Be16(tcp, 14 + 20 + 16)), "0"} +
             Empty(2) + std::vector<std::string>{Hex(tcp.substr(tcp_at))}},
        {"UDP in a VLAN tag",
         head("1002", "2", "2001", "DNS query to broadcast") + IpElems(udp, 18, "192.168.0.5", "192.168.0.255", "17") +
             Empty(5) + std::vector<std::string>{"5353", "53"} + Empty(8) +
             std::vector<std::string>{"13", std::to_string(Be16(udp, 18 + 20 + 6)), Hex(udp.substr(udp_at))}},
        {"ICMP echo", head("1003", "3", "3000", "Tavik Alert [1:3000:1]") + IpElems(echo, 14, "10.3.3.3", "10.4.4.4", "1") +
                          std::vector<std::string>{"8", "0", std::to_string(Be16(echo, icmp_at + 2)), "7", "9"} +
                          Empty(12) + std::vector<std::string>{Hex("ping")}},
        {"ICMP error", head("1004", "4", "2001", "DNS query to broadcast") +
                           IpElems(unreach, 14, "10.7.7.7", "10.8.8.8", "1") +
                           std::vector<std::string>{"3", "3", std::to_string(Be16(unreach, icmp_at + 2))} + Empty(2) +
                           Empty(12) + std::vector<std::string>{Hex(quoted)}},
        {"packet-less type 104", head("1005", "5", "2001", "DNS query to broadcast") + Addr("10.9.8.7") +
                                     Addr("10.6.5.4") + std::vector<std::string>{"17"} + Empty(9 + 17 + 1)},
        {"packet-less type 7", head("1006", "6", "2001", "DNS query to broadcast") + Empty(32)},
        {"first TCP fragment, second 0, a message to quote",
         head("1007", "7", "2003", "odd {brace} $dollar \\slash [cmd] \"q\"", "unknown", "1", "1", "") +
             IpElems(frag, 14, "10.5.5.5", "10.6.6.6", "6", "1") + Empty(17) +
             std::vector<std::string>{Hex(Bytes(24, '\x11'))}},
        {"other IP protocol", head("1008", "8", "2001", "DNS query to broadcast") +
                                  IpElems(sctp, 14, "10.5.5.5", "10.6.6.6", "132") + Empty(17) +
                                  std::vector<std::string>{Hex("sctp")}},
        {"ARP: no IP layer, the IPv6 packet before it used no number",
         head("1009", "10", "2001", "DNS query to broadcast") + Empty(32)},
        {"packet-less IPv6 type", head("1010", "12", "2001", "DNS query to broadcast") + Empty(32)},
        {"packet-less type 104 cut short", head("1011", "11", "2001", "DNS query to broadcast") + Addr("10.9.8.7") +
                                               Addr("0.0.0.0") + std::vector<std::string>{"0"} + Empty(27)},
        {"after it", head("1012", "13", "2001", "DNS query to broadcast") + Empty(32)},
    };

    std::vector<AgentLine> events = agent.Lines("RTEVENT");
    ASSERT_EQ(events.size(), std::size(cases)) << agent.Log();
    for (size_t i = 0; i < std::size(cases); i++) {
        EXPECT_EQ(events[i].elems.size(), 47u) << cases[i].what;
        EXPECT_EQ(events[i].elems, cases[i].elems) << cases[i].what;
    }
    std::vector<AgentLine> all = agent.Lines();
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all[0].raw, "SidCidRequest s1");
    EXPECT_EQ(agent.Connections(), 1u);
    EXPECT_NE(r.err.find("sguil:  sensor name = s1\nsguil:  agent port =  " + std::to_string(agent.port()) +
                         "\nsguil:  Connected to localhost on " + std::to_string(agent.port()) + ".\n"
                         "sguil: Waiting for sid and cid from sensor_agent.\n"
                         "sguil: sensor ID = 3\nsguil: last cid = 1000\n"),
              std::string::npos)
        << r.err;
}

/* ---- agent behaviours ---------------------------------------------------- */

TEST(Sguil, AgentBehavioursTheLinkGoesOnThrough)
{
    struct {
        const char *what;
        std::vector<std::string> behaviour;
        std::vector<std::string> cids; /* of the event lines the agent saw */
        std::vector<std::string> messages;
    } cases[] = {
        {"prompt agent", {}, {"1001", "1002", "1003"}, {"sguil: Received: Confirm 1003\n"}},
        {"a registration answer of three words, in any case",
         {"register=sidcidresponse 7 41 extra"},
         {"42", "43", "44"},
         {"sguil: sensor ID = 7\nsguil: last cid = 41\n"}},
        /* Two lines in one write: the second one is read at once by the
         * next exchange; its first word is no Confirm, so the next
         * confirmation is taken as the delayed one. */
        {"an extra line after each Confirm",
         {"confirm=Confirm %cid\nNotice 5"},
         {"1001", "1002", "1003"},
         {"sguil: Received: Notice 5\n", "sguil: processed delayed Confirm: Confirm 1002\n"}},
        {"an empty line counts as a time-out",
         {"newline_events=1"},
         {"1001", "1001", "1002", "1003"},
         {"sguil: Retrying\n"}},
    };
    for (const auto &c : cases) {
        TempDir dir;
        Agent agent(dir, c.behaviour);
        WriteSetup(dir, SguilLine(agent), SmallSpool(3));
        RunResult r = RunCorvane(Args(dir), Opts(dir));
        EXPECT_EQ(r.status, 0) << c.what << "\n" << r.err;
        EXPECT_EQ(Cids(agent.Lines("RTEVENT")), c.cids) << c.what << "\n" << agent.Log();
        for (const std::string &m : c.messages)
            EXPECT_NE(r.err.find(m), std::string::npos) << c.what << ": " << m << "\n" << r.err;
        EXPECT_EQ(r.err.find("Timed out"), std::string::npos) << c.what << "\n" << r.err;
        EXPECT_EQ(agent.Connections(), 1u) << c.what;
    }
}

TEST(Sguil, WrongAnswersAreFatalWithTheirTexts)
{
    struct {
        std::vector<std::string> behaviour;
        std::string error;
    } cases[] = {
        {{"register=Hello 1 2"}, "ERROR: sguil: Expected SidCidResponse and got 'Hello 1 2\n'\n"},
        {{"register=SidCidResponse 1"}, "ERROR: sguil: Expected SidCidResponse and got 'SidCidResponse 1\n'\n"},
        {{"confirm=Confirm"}, "ERROR: sguil: Malformed response, expected \"Confirm 1001\", got: Confirm\n\n"},
        {{"confirm=Confirm -3"}, "ERROR: sguil: Malformed response, expected \"Confirm 1001\", got: Confirm -3\n\n"},
        {{"confirm=Whatever"}, "ERROR: sguil: Malformed response, expected \"Confirm 1001\", got: Whatever\n\n"},
        {{"confirm=CONFIRM 999"}, "ERROR: sguil: Expected Confirm 1001 and got: CONFIRM 999\n\n"},
    };
    for (const auto &c : cases) {
        TempDir dir;
        Agent agent(dir, c.behaviour);
        WriteSetup(dir, SguilLine(agent), SmallSpool(2));
        RunResult r = RunCorvane(Args(dir), Opts(dir));
        EXPECT_EQ(r.status, 1) << c.error << r.err;
        EXPECT_NE(r.err.find(c.error + "Fatal Error, Quitting..\n"), std::string::npos) << c.error << r.err;
    }
}

/* ---- re-initialisation --------------------------------------------------- */

/* A HUP while the link waits for a Confirm ends the wait at once (not after
 * the 15 seconds); the re-initialisation connects and registers anew and
 * the event numbers start over from the new answer. */
TEST(Sguil, HupWhileWaitingReconnectsAndRegistersAgain)
{
    TempDir dir;
    Agent agent(dir, {"silent_events=1", "register=SidCidResponse 3 500"});
    WriteSetup(dir, SguilLine(agent), "");
    std::string spool = dir / "spool";
    mkdir(spool.c_str(), 0700);
    u2w::WriteSpool(spool + "/u2.1700000000", SmallSpool(1));
    CorvaneProcess p(Args(dir, {"-d", spool, "-f", "u2", "-w", dir / "waldo"}, false), Opts(dir));
    ASSERT_TRUE(WaitUntil([&] { return agent.Lines("RTEVENT").size() == 1; }, std::chrono::seconds(10)))
        << p.Err() << agent.Log();
    auto hup = std::chrono::steady_clock::now();
    p.Signal(SIGHUP);
    ASSERT_TRUE(WaitUntil([&] { return agent.Lines("SidCidRequest").size() == 2; }, std::chrono::seconds(10)))
        << p.Err() << agent.Log();
    EXPECT_LT(std::chrono::steady_clock::now() - hup, std::chrono::seconds(10));

    u2w::AppendSpool(spool + "/u2.1700000000", SmallSpool(1));
    ASSERT_TRUE(WaitUntil([&] { return agent.Lines("RTEVENT").size() == 2; }, std::chrono::seconds(10)))
        << p.Err() << agent.Log();
    p.Signal(SIGTERM);
    EXPECT_TRUE(p.Wait());
    EXPECT_EQ(p.status(), SIGTERM) << p.Err();

    std::vector<AgentLine> reg = agent.Lines("SidCidRequest"), events = agent.Lines("RTEVENT");
    EXPECT_EQ(reg[0].conn, 1);
    EXPECT_EQ(reg[1].conn, 2);
    EXPECT_EQ(events[0].conn, 1);
    EXPECT_EQ(events[1].conn, 2);
    EXPECT_EQ(Cids(events), (std::vector<std::string>{"501", "501"}));
    EXPECT_EQ(agent.Connections(), 2u);
    EXPECT_EQ(p.Err().find("Timed out"), std::string::npos) << p.Err();
}

/* Alerts whose lines (120 KB each, 12 MB in all) are far more than the
 * buffers of one connection hold. */
Bytes BigSpool(unsigned events)
{
    const Bytes payload(60000, 'p');
    Bytes spool;
    for (unsigned i = 1; i <= events; i++)
        spool += EventAndPacket(Ev(7, i), fb::Eth(0x0800, fb::Ipv4({}, fb::Tcp("192.0.2.1", "198.51.100.2", {},
                                                                               payload))));
    return spool;
}

/* An agent that keeps the connection but stops reading, once the socket
 * buffers are full: a stop signal still ends the process at once instead of
 * leaving it in the send. */
TEST(Sguil, StopEndsASendTheAgentNoLongerTakes)
{
    TempDir dir;
    Agent agent(dir, {"deaf_after_register=100"});
    WriteSetup(dir, SguilLine(agent), BigSpool(100));
    CorvaneProcess p(Args(dir), Opts(dir));
    ASSERT_TRUE(WaitUntil([&] { return agent.Log().find("DEAF 1") != std::string::npos; },
                          std::chrono::seconds(10)))
        << p.Err() << agent.Log();
    EXPECT_FALSE(p.Wait(std::chrono::milliseconds(3000))) << p.Err();
    p.Signal(SIGTERM);
    EXPECT_TRUE(p.Wait(std::chrono::milliseconds(5000))) << p.Err();
    EXPECT_EQ(p.status(), SIGTERM) << p.Err();
}

/* ---- cases that wait out the link's 15 seconds --------------------------- */

/* The agent closes the connection instead of answering: a new connection
 * without a new registration; that agent never saw the line, so after the
 * time-out it is sent again there, with the same number. */
TEST(Sguil, SlowReconnectAfterTheAgentClosesWithoutANewRegistration)
{
    TempDir dir;
    Agent agent(dir, {"close_on_event=1"});
    WriteSetup(dir, SguilLine(agent), SmallSpool(2));
    RunResult r = RunCorvane(Args(dir), Opts(dir, std::chrono::seconds(60)));
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<AgentLine> events = agent.Lines("RTEVENT");
    EXPECT_EQ(Cids(events), (std::vector<std::string>{"1001", "1001", "1002"})) << agent.Log();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].conn, 1);
    EXPECT_EQ(events[1].conn, 2);
    EXPECT_EQ(events[1].elems, events[0].elems);
    EXPECT_EQ(agent.Lines("SidCidRequest").size(), 1u);
    EXPECT_EQ(agent.Connections(), 2u);
    const std::string port = std::to_string(agent.port());
    EXPECT_NE(r.err.find("ERROR: Connecton closed by client\nsguil:  Connected to localhost on " + port +
                         ".\nsguil: Timed out waiting for response.\nsguil: Retrying\n"),
              std::string::npos)
        << r.err;
}

/* The first registration goes unanswered: it is sent again after the
 * time-out, and the agent then answers both in one write.  The second
 * answer, read by the first event exchange, is ignored; from then on each
 * Confirm arrives one exchange late and is taken as the delayed one. */
TEST(Sguil, SlowLateRegistrationAnswerIsIgnoredAndConfirmsComeDelayed)
{
    TempDir dir;
    Agent agent(dir, {"silent_registrations=1"});
    WriteSetup(dir, SguilLine(agent), SmallSpool(3));
    RunResult r = RunCorvane(Args(dir), Opts(dir, std::chrono::seconds(60)));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(agent.Lines("SidCidRequest").size(), 2u);
    EXPECT_EQ(Cids(agent.Lines("RTEVENT")), (std::vector<std::string>{"1001", "1002", "1003"}));
    EXPECT_NE(r.err.find("sguil: Timed out waiting for response.\nsguil: Agent registration timed out, retrying\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("sguil: Ignored: SidCidResponse 3 1000\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("sguil: processed delayed Confirm: Confirm 1001\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("sguil: processed delayed Confirm: Confirm 1002\n"), std::string::npos) << r.err;
}

/* The same agent left alone: a send that makes no progress for the link's
 * 15 seconds fails like a lost connection, and the line goes out whole on a
 * new connection (no new registration), where the agent reads again. */
TEST(Sguil, SlowSendTheAgentNoLongerTakesGoesOnANewConnection)
{
    TempDir dir;
    Agent agent(dir, {"deaf_after_register=100"});
    WriteSetup(dir, SguilLine(agent), BigSpool(100));
    RunResult r = RunCorvane(Args(dir), Opts(dir, std::chrono::seconds(60)));
    ASSERT_EQ(r.status, 0) << r.err.substr(0, 4000);
    EXPECT_NE(r.err.find("sguil: Lost connection to sensor_agent.\nsguil:  Connected to localhost on " +
                         std::to_string(agent.port()) + ".\n"),
              std::string::npos);
    EXPECT_EQ(agent.Connections(), 2u);
    EXPECT_EQ(agent.Lines("SidCidRequest").size(), 1u);
    std::vector<AgentLine> events = agent.Lines("RTEVENT");
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().conn, 2);
    EXPECT_EQ(events.back().elems.size(), 47u);
    EXPECT_EQ(Cids({events.back()}), (std::vector<std::string>{"1100"}));
}

TEST(Sguil, SlowTestModeWithoutAnAgentGivesUpAfterFourAttempts)
{
    RefusingPort agent;
    const std::string port = std::to_string(agent.port());

    TempDir dir;
    WriteSetup(dir, "sguil: sensor_name=s1, agent_port=" + port, "");
    auto start = std::chrono::steady_clock::now();
    RunResult r = RunCorvane(Args(dir, {"-T"}, false), Opts(dir, std::chrono::seconds(90)));
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.status, 1) << r.err;
    const std::string refused = "sguil:  Can't connect to localhost on TCP port " + port + ".\n";
    const std::string wait = "sguil:  Waiting 15 secs to try again.\n";
    EXPECT_NE(r.err.find(refused + wait + refused + wait + refused + wait + refused +
                         "ERROR: sguil:  Unable to connect after 4 attempts\nFatal Error, Quitting..\n"),
              std::string::npos)
        << r.err;
    EXPECT_GE(took, std::chrono::seconds(44));
}

/* ---- options ------------------------------------------------------------- */

TEST(Sguil, OptionsInTestMode)
{
    struct {
        std::string options; /* after agent_port */
        std::string name;    /* in the registration */
        std::vector<std::string> messages;
    } cases[] = {
        {"sensor_name=a b", "a", {"sguil: unrecognised argument = b\n"}},
        {"sensor_name=a\\ b", "a b", {}},
        {"SENSOR_NAME=first, sensor_name=second", "first", {"sguil: sensor_name error\n"}},
        {"", "myhost:NULL", {}},
        {"tag_path=/t, tag_path=/u passwd=hunter2 sensor_name=s", "s",
         {"sguil: tag_path error\n", "sguil:  passwd is not used by the sensor agent link\n"}},
        {"sensor_name=s, passwd", "s", {"sguil: passwd error\n"}},
        {"sensor_name=s, =x, bogus=1", "s",
         {"sguil: unrecognised argument = =x\n", "sguil: unrecognised argument = bogus=1\n"}},
    };
    for (const auto &c : cases) {
        TempDir dir;
        Agent agent(dir);
        WriteSetup(dir, SguilLine(agent, c.options), "");
        RunResult r = RunCorvane(Args(dir, {"-T", "-h", "myhost"}, false), Opts(dir));
        EXPECT_EQ(r.status, 0) << c.options << "\n" << r.err;
        EXPECT_NE(r.err.find("Corvane successfully loaded configuration file!"), std::string::npos) << r.err;
        std::vector<AgentLine> reg = agent.Lines("SidCidRequest");
        ASSERT_EQ(reg.size(), 1u) << c.options << "\n" << agent.Log();
        EXPECT_EQ(reg[0].raw, "SidCidRequest " + c.name) << c.options;
        for (const std::string &m : c.messages)
            EXPECT_NE(r.err.find(m), std::string::npos) << c.options << ": " << m << "\n" << r.err;
        EXPECT_EQ(r.err.find("hunter2"), std::string::npos) << r.err;
        EXPECT_EQ(agent.Log().find(Hex("hunter2")), std::string::npos);
    }
}

/* agent_port=0, and a key that only begins with agent_port, give 7735; the
 * process is stopped while it tries to connect there. */
TEST(Sguil, PortDefaultsTo7735)
{
    for (const std::string options : {"sensor_name=s1", "agent_port=0, sensor_name=s1", "agent_portal=0"}) {
        TempDir dir;
        WriteSetup(dir, "sguil: " + options, "");
        CorvaneProcess p(Args(dir, {"-T"}, false), Opts(dir));
        EXPECT_TRUE(p.WaitForErr("sguil:  agent port =  7735\n")) << options << "\n" << p.Err();
        p.Signal(SIGTERM);
        EXPECT_TRUE(p.Wait());
    }
}

TEST(Sguil, MissingArgumentsAreFatal)
{
    for (const std::string line : {"sguil", "sguil:"}) {
        TempDir dir;
        WriteSetup(dir, line, "");
        RunResult r = RunCorvane(Args(dir, {"-T"}, false), Opts(dir));
        EXPECT_EQ(r.status, 1) << line << "\n" << r.err;
        EXPECT_NE(r.err.find("sguil: you must supply arguments for sguil plugin\nERROR: Fatal Error, Quitting..\n"),
                  std::string::npos)
            << line << "\n" << r.err;
    }
}

} // namespace
