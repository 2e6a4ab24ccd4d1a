/* alert_fwsam end to end: the real binary against firewall agents run on
 * 127.0.0.1 (tests/e2e/fwsam_agent.cc), which decipher, check and log
 * every request and answer from a script.  Check-in and check-out, the
 * BLOCK fields, the repeat ring, every kind of reply, several stations and
 * instances, IPv6 events, and the configuration errors. */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures/frame_builder.h"
#include "fixtures/harness.h"
#include "fixtures/unified2_writer.h"
#include "output-plugins/twofish.h"

using namespace corvane_test;
using namespace std::chrono_literals;

namespace {

// Holds '/' and ':', which also part host, port and password in an agent address, so a successful
// check-in shows that the later ones stay in the password. It also holds "s3cr3t", the text
// RunCase looks for in the output; a new password needs it too, or a leak would go unseen.
const std::string kPass = "s3cr3t-pass/with:odd";

/* One agent process; its requests are read once it has stopped. */
class Agent {
public:
    // Returns once the agent has written its port file, or after five seconds with port 0, which
    // callers can assert on. The name must be new within the directory: a port file left by an
    // earlier agent would end the wait at once and give the old port.
    Agent(const TempDir &dir, const std::string &name, const std::string &key, const std::string &script = "")
        : portfile_(dir / (name + ".port")), log_(dir / (name + ".log"))
    {
        pid_ = fork();
        if (pid_ == 0) {
            // The null that ends the arguments is cast because a variadic call needs a real
            // pointer there.
            execl(FWSAM_AGENT_BIN, FWSAM_AGENT_BIN, "-k", key.c_str(), "-p", portfile_.c_str(), "-o", log_.c_str(),
                  "-s", script.c_str(), static_cast<char *>(nullptr));
            // Reached only if execl failed. _exit leaves without running the exit handlers or
            // flushing the buffers copied from the test process.
            _exit(127);
        }
        WaitUntil([this] { return FileExists(portfile_); }, 5000ms);
        port_ = FileExists(portfile_) ? std::stoi(ReadFile(portfile_)) : 0;
    }
    ~Agent() { Stop(); }

    int port() const { return port_; }
    // An empty key leaves out the slash as well, which is the form of an agent without a password.
    std::string Address(const std::string &key) const
    {
        return "127.0.0.1:" + std::to_string(port_) + (key.empty() ? "" : "/" + key);
    }

    /* Each request as its fields. */
    std::vector<std::map<std::string, std::string>> Requests()
    {
        // The agent has to end first, so that its log is complete. It cannot serve another run
        // after this; a second call just reads the same log again.
        Stop();
        std::vector<std::map<std::string, std::string>> out;
        std::istringstream in(FileExists(log_) ? ReadFile(log_) : "");
        for (std::string line; std::getline(in, line);) {
            std::map<std::string, std::string> f;
            std::istringstream words(line);
            for (std::string w; words >> w;) {
                size_t eq = w.find('=');
                // Splits at the first '=', so a value may contain more of them: "a=b=c" gives a ->
                // "b=c". A word without '=' becomes a field with an empty value.
                f[w.substr(0, eq)] = eq == std::string::npos ? "" : w.substr(eq + 1);
            }
            // The raw line is kept for failure messages and for entries without a status. Set
            // last, it wins over a field of the same name.
            f["line"] = line;
            out.push_back(f);
        }
        return out;
    }

    // Safe to repeat: the first call resets pid_, and later ones, the destructor's included,
    // return at once. A failed fork leaves pid_ at -1 and is skipped in the same way.
    void Stop()
    {
        if (pid_ <= 0)
            return;
        kill(pid_, SIGTERM);
        int status;
        // Polls up to 250 times at 20 ms, about five seconds, for the agent to end by itself.
        for (int i = 0; i < 250 && waitpid(pid_, &status, WNOHANG) == 0; i++)
            usleep(20000);
        // 0 means the agent still runs. If the loop has already reaped it, this call gives -1 and
        // the kill is skipped, so no signal goes to a process id that may have been reused.
        if (waitpid(pid_, &status, WNOHANG) == 0) {
            kill(pid_, SIGKILL);
            // May block, because SIGKILL cannot be caught or ignored; it also keeps the child from
            // staying a zombie.
            waitpid(pid_, &status, 0);
        }
        pid_ = -1;
    }

private:
    std::string portfile_, log_;
    pid_t pid_ = -1;
    int port_ = 0;
};

// One event for the spool. An empty frame means an event with no packet record after it. Type 72
// makes WriteCase give the event IPv6 addresses; the frame has to be built to match by the caller.
struct Ev {
    uint32_t sid;
    u2w::Bytes frame;
    uint32_t type = 7;
};

// A frame with one byte of payload; fields other than the addresses and ports keep their defaults.
u2w::Bytes Tcp(const std::string &src, const std::string &dst, uint16_t sp, uint16_t dp)
{
    u2w::Tcp t;
    t.sport = sp;
    t.dport = dp;
    return u2w::TcpFrame4(src, dst, t, "x");
}

/* A configuration directory: the output lines, the block map, the maps and
 * a spool of the events, each followed by its packet. */
void WriteCase(const TempDir &dir, const std::vector<std::string> &outputs, const std::string &block_map,
           const std::vector<Ev> &events)
{
    std::string conf = "input unified2\n";
    for (const auto &o : outputs)
        conf += "output " + o + "\n";
    WriteFile(dir / "corvane.conf", conf);
    // An empty map writes nothing and removes nothing: a map from an earlier call in the same
    // directory stays in place.
    if (!block_map.empty())
        WriteFile(dir / "sid-block.map", block_map);
    // The texts come back in the log as the alert's message: signature 1001 is told as "FWSAM test
    // one".
    WriteFile(dir / "sid.map", "1001 || FWSAM test one\n1002 || FWSAM test two\n1003 || FWSAM test three\n");
    WriteFile(dir / "gen.map", "1 || 1 || test\n");
    u2w::Bytes spool;
    uint32_t id = 0;
    for (const Ev &e : events) {
        u2w::Event ev;
        ev.type = e.type;
        // Ids count from 1 in spool order, and the packet record below repeats the id, which ties
        // it to its event.
        ev.event_id = ++id;
        ev.signature_id = e.sid;
        if (e.type == 72) {
            ev.src = "2001:db8::1";
            ev.dst = "2001:db8::2";
        }
        spool += u2w::EventRecord(ev);
        if (e.frame.empty())
            continue;
        u2w::PacketInfo info;
        info.event_id = id;
        spool += u2w::PacketRecord(info, e.frame);
    }
    u2w::WriteSpool(dir / "spool.u2", spool);
}

// Runs the binary on what WriteCase left in the directory. The exit status is left to the caller,
// since some cases expect a failure, but each run is searched for leaked passwords. The block map
// is not among the arguments; the plugin finds it by itself.
RunResult RunCase(const TempDir &dir, bool test_mode = false)
{
    std::vector<std::string> args = {"-c", dir / "corvane.conf", "-l", dir.path(), "-S", dir / "sid.map",
                                     "-G", dir / "gen.map"};
    // Test mode gets no spool, so events given to WriteCase would not be read: only start-up and
    // teardown are seen.
    if (test_mode)
        args.insert(args.begin(), "-T");
    else
        args.insert(args.end(), {"-o", dir / "spool.u2"});
    RunOptions o = InDir(dir.path());
    // Some agents answer late or not at all, and the run has to wait for them before it can go on.
    o.timeout = 30000ms;
    RunResult r = RunCorvane(args, o);
    /* no key or password in any message */
    EXPECT_EQ(r.err.find("s3cr3t"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("s3cr3t"), std::string::npos) << r.out;
    return r;
}

bool Has(const std::string &text, const std::string &what)
{
    return text.find(what) != std::string::npos;
}

// Reduces requests to "status/key", so that a whole conversation compares as one list: "1/current"
// is a check-in, "3/current" a block, "2/current" a check-out. A log line without a status appears
// as it is, and so fails the comparison visibly.
std::vector<std::string> Statuses(const std::vector<std::map<std::string, std::string>> &reqs)
{
    std::vector<std::string> s;
    for (const auto &r : reqs)
        s.push_back(r.count("status") ? r.at("status") + "/" + r.at("key") : r.at("line"));
    return s;
}

// Reads base 16 with or without "0x". A missing field arrives as an empty string, for which stoul
// throws, so the test fails instead of computing with 0.
unsigned Hex(const std::string &s)
{
    return static_cast<unsigned>(std::stoul(s, nullptr, 16));
}

TEST(AlertFwsam, CheckInAndOutInTestMode)
{
    TempDir dir;
    Agent agent(dir, "a", kPass);
    ASSERT_NE(agent.port(), 0);
    WriteCase(dir, {"alert_fwsam: " + agent.Address(kPass)}, "1001: src, 1h\n", {});
    RunResult r = RunCase(dir, true);
    ASSERT_EQ(r.status, 0) << r.err;
    auto reqs = agent.Requests();
    // An assertion, because the lines below index both requests and would run past the end of a
    // shorter list.
    ASSERT_EQ(Statuses(reqs), (std::vector<std::string>{"1/current", "2/current"})) << r.err;
    EXPECT_EQ(reqs[0]["bad"], "none");
    EXPECT_EQ(reqs[1]["bad"], "none");
    /* check-out adds the agent's sequence number to ours and returns it */
    EXPECT_EQ(Hex(reqs[1]["fw"]), 0x100u);
    // Sequence numbers are 16 bits wide and wrap: from 0xFFDC, adding 0x100 gives 0x100DC, which
    // is sent as 0x00DC.
    EXPECT_EQ(Hex(reqs[1]["tavik"]), (Hex(reqs[0]["tavik"]) + 0x100) & 0xffff);
    unsigned seq = Hex(reqs[0]["tavik"]);
    // The first number differs between runs, so only its range can be checked; the other checks
    // are relative to it.
    EXPECT_TRUE(seq >= 20 && seq <= 65500) << seq;
    const std::string a = "127.0.0.1";
    EXPECT_TRUE(Has(r.err, "INFO => [Alert_FWsam](FWsamCheckIn) Connected to host " + a + ".\n")) << r.err;
    EXPECT_TRUE(Has(r.err, "DEBUG => [Alert_FWsam](FWsamCheckIn) Received OK\n")) << r.err;
    EXPECT_TRUE(Has(r.err, "INFO => [Alert_FWsam](FWsamCheckOut) Disconnecting from host " + a + ".\n")) << r.err;
    // Neither the configuration line nor an argument names this map, so the message shows that it
    // was found in the test's directory.
    EXPECT_TRUE(Has(r.err, "INFO => [Alert_FWsam](AlertFWsamSetup) Using sid-map file: " + dir / "sid-block.map"))
        << r.err;
}

TEST(AlertFwsam, BlockRequestFieldsForTcpUdpAndIcmp)
{
    TempDir dir;
    Agent agent(dir, "a", kPass);
    // Three ways to give a duration, expected below in seconds: 1h is 3600, perm is 0, and a bare
    // 30 stays 30.
    WriteCase(dir, {"alert_fwsam: " + agent.Address(kPass)}, "1001: src[in], 1h\n1002: dst[out], perm\n1003: src[conn],30\n",
          {{1001, Tcp("10.1.1.1", "10.2.2.2", 1234, 80)},
           {1002, u2w::UdpFrame4("10.3.3.3", "10.4.4.4", 5353, 53, "q")},
           {1003, u2w::IcmpEchoFrame4("10.5.5.5", "10.6.6.6", 7, 9, "ping")}});
    RunResult r = RunCase(dir);
    ASSERT_EQ(r.status, 0) << r.err;
    auto reqs = agent.Requests();
    ASSERT_EQ(Statuses(reqs),
              (std::vector<std::string>{"1/current", "3/current", "3/current", "3/current", "2/current"}))
        << r.err;
    // Row i describes reqs[1 + i], because the check-in is request 0. ICMP has no ports, so both
    // are sent as 0; proto is the IP protocol number.
    struct {
        const char *src, *dst, *duration, *sport, *dport, *proto, *mode, *sig;
    } want[] = {
        {"10.1.1.1", "10.2.2.2", "3600", "1234", "80", "6", "52", "1001"},
        {"10.3.3.3", "10.4.4.4", "0", "5353", "53", "17", "76", "1002"},
        {"10.5.5.5", "10.6.6.6", "30", "0", "0", "1", "148", "1003"},
    };
    for (int i = 0; i < 3; i++) {
        // Not const, so that a missing field reads as an empty string and fails its own check with
        // the line shown, where at() would throw.
        auto &q = reqs[1 + i];
        EXPECT_EQ(q["src"], want[i].src) << q["line"];
        EXPECT_EQ(q["dst"], want[i].dst) << q["line"];
        EXPECT_EQ(q["duration"], want[i].duration) << q["line"];
        EXPECT_EQ(q["sport"], want[i].sport) << q["line"];
        EXPECT_EQ(q["dport"], want[i].dport) << q["line"];
        EXPECT_EQ(q["proto"], want[i].proto) << q["line"];
        EXPECT_EQ(q["mode"], want[i].mode) << q["line"];
        EXPECT_EQ(q["sig"], want[i].sig) << q["line"];
        EXPECT_EQ(q["bad"], "none") << q["line"];
        /* each request adds the sequence number of the agent's last reply */
        EXPECT_EQ(Hex(q["fw"]), 0x100u + i) << q["line"];
        EXPECT_EQ(Hex(q["tavik"]), (Hex(reqs[i]["tavik"]) + Hex(q["fw"])) & 0xffff) << q["line"];
    }
    EXPECT_TRUE(Has(r.err, "DEBUG => [Alert_FWsam] Alert -> Msg=\"FWSAM test one\"\n")) << r.err;
    EXPECT_TRUE(Has(r.err, "DEBUG => [Alert_FWsam] Alert -> Option: src[in],3600.\n")) << r.err;
    EXPECT_TRUE(Has(r.err, "DEBUG => [Alert_FWsam] Src IP     :  10.1.1.1\nDEBUG => [Alert_FWsam] Dest IP    :  "
                           "10.2.2.2\n"))
        << r.err;
}

// What counts as a repeat depends on the entry. With src the source alone decides, so another
// destination and port are still skipped. With src[conn] a new destination port makes a new block,
// while a new source port does not. A permanent entry has duration 0, hence no window, and both
// events are sent.
TEST(AlertFwsam, RepeatsWithinTheWindowAreSkipped)
{
    struct {
        const char *name, *map;
        std::vector<Ev> events;
        int blocks;
    } cases[] = {
        {"same source", "1001: src, 60\n",
         {{1001, Tcp("10.1.1.1", "10.2.2.2", 1, 80)}, {1001, Tcp("10.1.1.1", "10.9.9.9", 2, 81)}}, 1},
        {"permanent", "1001: src, perm\n",
         {{1001, Tcp("10.1.1.1", "10.2.2.2", 1, 80)}, {1001, Tcp("10.1.1.1", "10.2.2.2", 1, 80)}}, 2},
        {"other source", "1001: src, 60\n",
         {{1001, Tcp("10.1.1.1", "10.2.2.2", 1, 80)}, {1001, Tcp("10.1.1.7", "10.2.2.2", 1, 80)}}, 2},
        {"connection, other port", "1001: src[conn], 60\n",
         {{1001, Tcp("10.1.1.1", "10.2.2.2", 1, 80)}, {1001, Tcp("10.1.1.1", "10.2.2.2", 1, 81)}}, 2},
        {"connection, same port", "1001: src[conn], 60\n",
         {{1001, Tcp("10.1.1.1", "10.2.2.2", 1, 80)}, {1001, Tcp("10.1.1.1", "10.2.2.2", 9, 80)}}, 1},
        {"not in the map", "1002: src, 60\n", {{1001, Tcp("10.1.1.1", "10.2.2.2", 1, 80)}}, 0},
    };
    for (const auto &c : cases) {
        // A fresh directory and agent for each case, so that neither the log nor the sequence
        // numbers carry over.
        TempDir dir;
        Agent agent(dir, "a", kPass);
        WriteCase(dir, {"alert_fwsam: " + agent.Address(kPass)}, c.map, c.events);
        RunResult r = RunCase(dir);
        ASSERT_EQ(r.status, 0) << c.name << r.err;
        int blocks = 0;
        for (auto &q : agent.Requests())
            blocks += q["status"] == "3";
        EXPECT_EQ(blocks, c.blocks) << c.name << "\n" << r.err;
        // Each listed event that was not sent must have been skipped: 2 events and 1 block give 1.
        // An event the map does not list is dropped without the message, so with no blocks the
        // second term brings the count to 0: 1 - 0 - 1.
        EXPECT_EQ(CountOf(r.err, "Skipping repetitive block."), static_cast<size_t>(c.events.size() - c.blocks) -
                                                                    (c.blocks == 0 ? c.events.size() : 0))
            << c.name;
    }
}

/* Three events from different sources under a permanent entry, so every
 * one is sent; the agent answers from the script. */
TEST(AlertFwsam, ScriptedReplies)
{
    // The first word of a script answers the check-in, the next the first block, and so on; after
    // its end the exchange goes on as normal. With "ok,error" the first block is refused, the
    // plugin checks in again and sends it once more, giving 1, 3, 1, 3, then the two other blocks
    // and the check-out. A second error after the new check-in ends it: the host is ignored and
    // gets neither the remaining blocks nor a check-out.
    struct {
        const char *script;
        /* status/key as the agent deciphered them; an agent still in use at the
         * end of the run is checked out */
        std::vector<std::string> requests;
        // Each of these must occur in the error output; the order is not checked.
        std::vector<std::string> messages;
        // None of these may occur. They tell a recovery from a lost host, and a key change from a
        // fallback to the initial key.
        std::vector<std::string> absent;
    } cases[] = {
        {"newkey", {"1/current", "3/current", "3/current", "3/current", "2/current"},
         {"DEBUG => [Alert_FWsam](FWsamCheckIn) Received NEWKEY\n",
          "DEBUG => [Alert_FWsam](FWsamCheckIn) Generated new encryption key...\n"},
         {"Had to use initial key"}},
        {"ok,newkey", {"1/current", "3/current", "3/current", "3/current", "2/current"},
         {"DEBUG => [Alert_FWsam] Received NEWKEY\n", "DEBUG => [Alert_FWsam] Generated new encryption key...\n"},
         {"Had to use initial key"}},
        {"newkey,resync", {"1/current", "3/current", "3/current", "3/current", "2/current"},
         {"DEBUG => [Alert_FWsam] Received RESYNC\n", "DEBUG => [Alert_FWsam] Generated new encryption key...\n"},
         {"Had to use initial key"}},
        {"ok,error", {"1/current", "3/current", "1/current", "3/current", "3/current", "3/current", "2/current"},
         {}, {"Ignoring host"}},
        {"ok,error,ok,error", {"1/current", "3/current", "1/current", "3/current"},
         {"ERROR => [Alert_FWsam] Could not renegotiate key! Ignoring host 127.0.0.1.\n"}, {}},
        {"ok,hold:300:ok", {"1/current", "3/current", "3/current", "3/current", "2/current"},
         {"DEBUG => [Alert_FWsam] Received HOLD\n", "DEBUG => [Alert_FWsam] Received OK\n"}, {"Ignoring host"}},
        {"ok,hold:50:close", {"1/current", "3/current", "3/current", "3/current", "2/current"},
         {"WARNING => [Alert_FWsam] Did not receive response from host 127.0.0.1. Will try again later.\n",
          " works again; 1 request was not delivered\n"},
         {"Ignoring host"}},
        {"ok,hold:50:error", {"1/current", "3/current"},
         {"ERROR => [Alert_FWsam] Funky handshake error! Ignoring host 127.0.0.1.\n"}, {}},
        {"ok,version", {"1/current", "3/current"},
         {"ERROR => [Alert_FWsam] Protocol version error! Ignoring host 127.0.0.1.\n"}, {}},
        {"ok,wrongkey", {"1/current", "3/current"},
         {"INFO => [Alert_FWsam] Had to use initial key!\n",
          "ERROR => [Alert_FWsam] Password mismatch! Ignoring host 127.0.0.1.\n"},
         {}},
        {"newkey,initial", {"1/current", "3/current", "3/current", "3/current", "2/current"},
         {"INFO => [Alert_FWsam] Had to use initial key!\n"}, {"Ignoring host"}},
        {"ok,silent", {"1/current", "3/current", "3/current", "3/current", "2/current"},
         {"WARNING => [Alert_FWsam] Did not receive response from host 127.0.0.1. Will try again later.\n"},
         {"Ignoring host"}},
        {"ok,split,split", {"1/current", "3/current", "3/current", "3/current", "2/current"},
         {}, {"WARNING", "Ignoring host"}},
        {"ok,seq", {"1/current", "3/current", "3/current", "3/current", "2/current"},
         {"WARNING => [Alert_FWsam] Sequence number mismatch from host 127.0.0.1: sent "}, {"Ignoring host"}},
        {"error", {"1/current"}, {"ERROR => [Alert_FWsam](FWsamCheckIn) Funky handshake error! Ignoring host 127.0.0.1.\n"},
         {"Sending BLOCK"}},
        {"hold:10:ok", {"1/current"},
         {"ERROR => [Alert_FWsam](FWsamCheckIn) Funky handshake error! Ignoring host 127.0.0.1.\n"}, {}},
        {"version", {"1/current"},
         {"ERROR =>[Alert_FWsam](FWsamCheckIn) Protocol version error! Ignoring host 127.0.0.1.\n"}, {}},
        {"wrongkey", {"1/current"},
         {"ERROR => [Alert_FWsam](FWsamCheckIn) Password mismatch! Ignoring host 127.0.0.1.\n"}, {"NULL arg!"}},
    };
    for (const auto &c : cases) {
        TempDir dir;
        Agent agent(dir, "a", kPass, c.script);
        WriteCase(dir, {"alert_fwsam: " + agent.Address(kPass)}, "1001: src, perm\n",
              {{1001, Tcp("10.1.1.1", "10.2.2.2", 1, 80)},
               {1001, Tcp("10.1.1.2", "10.2.2.2", 1, 80)},
               {1001, Tcp("10.1.1.3", "10.2.2.2", 1, 80)}});
        RunResult r = RunCase(dir);
        // The exit status is 0 in every case: losing an agent does not make the run fail.
        ASSERT_EQ(r.status, 0) << c.script << "\n" << r.err;
        auto reqs = agent.Requests();
        // After "newkey" or "resync" the key must still be "current", which shows that both sides
        // moved to the same key. A mismatch does not stop the loop, so the other scripts are still
        // tried.
        EXPECT_EQ(Statuses(reqs), c.requests) << c.script << "\n" << r.err;
        for (auto &q : reqs)
            EXPECT_EQ(q["bad"], "none") << c.script << ": " << q["line"];
        for (const auto &m : c.messages)
            EXPECT_TRUE(Has(r.err, m)) << c.script << ": " << m << "\n" << r.err;
        for (const auto &m : c.absent)
            EXPECT_FALSE(Has(r.err, m)) << c.script << ": " << m << "\n" << r.err;
    }
}

// Agents on one line may be parted by several blanks or a tab. The first agent is listed twice,
// yet it gets one check-in, one block and one check-out.
TEST(AlertFwsam, StationsOnOneAndOnTwoLines)
{
    TempDir dir;
    Agent a(dir, "a", kPass), b(dir, "b", "other-s3cr3t");
    const std::string map = "1001: src, perm\n";
    std::vector<Ev> one = {{1001, Tcp("10.1.1.1", "10.2.2.2", 1, 80)}};

    /* two agents and a repeated one on one line */
    WriteCase(dir, {"alert_fwsam: " + a.Address(kPass) + "  " + b.Address("other-s3cr3t") + "\t" + a.Address(kPass)},
          map, one);
    RunResult r = RunCase(dir);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Statuses(a.Requests()), (std::vector<std::string>{"1/current", "3/current", "2/current"})) << r.err;
    EXPECT_EQ(Statuses(b.Requests()), (std::vector<std::string>{"1/current", "3/current", "2/current"})) << r.err;
    const std::string ap = "127.0.0.1:" + std::to_string(a.port());
    // The repeated agent is caught in two places: the list shared by all lines spares the
    // check-in, and the line's own list spares a second block.
    EXPECT_TRUE(Has(r.err, "DEBUG => [Alert_FWsam](AlertFWsamInit) Host " + ap +
                               " already in global list, skipping CheckIn.\n"))
        << r.err;
    EXPECT_TRUE(Has(r.err, "DEBUG => [Alert_FWsam](AlertFWsamInit) Host " + ap + " already in local list, skipping.\n"))
        << r.err;
}

TEST(AlertFwsam, SameAgentOnTwoLinesIsCheckedInOnce)
{
    TempDir dir;
    // Permanent, so that the second line's block is not dropped as a repeat; with a timed entry it
    // would be.
    const std::string map = "1001: src, perm\n";
    {
        /* the second line's own record has no check-in: it speaks with the
         * initial key, which the agent still accepts */
        Agent a(dir, "a", kPass);
        WriteCase(dir, {"alert_fwsam: " + a.Address(kPass), "alert_fwsam: " + a.Address(kPass)}, map,
                  {{1001, Tcp("10.1.1.1", "10.2.2.2", 1, 80)}});
        RunResult r = RunCase(dir);
        ASSERT_EQ(r.status, 0) << r.err;
        // Two blocks for one event, one from each line, between a single check-in and a single
        // check-out.
        EXPECT_EQ(Statuses(a.Requests()),
                  (std::vector<std::string>{"1/current", "3/current", "3/current", "2/current"}))
            << r.err;
    }
    /* both teardowns run; the agent is checked out once */
    Agent a(dir, "b", kPass);
    WriteCase(dir, {"alert_fwsam: " + a.Address(kPass), "alert_fwsam: " + a.Address(kPass)}, map, {});
    RunResult r = RunCase(dir, true);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Statuses(a.Requests()), (std::vector<std::string>{"1/current", "2/current"})) << r.err;
    // Counts the teardowns, one for each line, against the single check-out above.
    EXPECT_EQ(CountOf(r.err, "DEBUG => [Alert_FWsam](AlertFWsamCleanExitFunc) Exiting...\n"), 2u) << r.err;
}

// The record of recent blocks is shared by all instances. With a 60-second entry the block sent by
// the first line makes the second line's a repeat, although it was meant for another agent. The
// second agent is still checked in and out.
TEST(AlertFwsam, SecondInstanceSkipsABlockTheFirstJustSent)
{
    TempDir dir;
    Agent a(dir, "a", kPass), b(dir, "b", kPass);
    WriteCase(dir, {"alert_fwsam: " + a.Address(kPass), "alert_fwsam: " + b.Address(kPass)}, "1001: src, 60\n",
          {{1001, Tcp("10.1.1.1", "10.2.2.2", 1, 80)}});
    RunResult r = RunCase(dir);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Statuses(a.Requests()), (std::vector<std::string>{"1/current", "3/current", "2/current"})) << r.err;
    EXPECT_EQ(Statuses(b.Requests()), (std::vector<std::string>{"1/current", "2/current"})) << r.err;
    EXPECT_EQ(CountOf(r.err, "Skipping repetitive block."), 1u) << r.err;
}

/* Alerts with an IPv6 packet are not acted on: each run of them is told by
 * its first alert and counted when an IPv4 packet comes (here one whose
 * signature the map does not list) or at the end. */
TEST(AlertFwsam, EventsWithoutIpv4PacketSendNothing)
{
    TempDir dir;
    Agent a(dir, "a", kPass);
    // The IPv6 alerts carry a listed signature, so only their packet keeps them from being sent.
    // The IPv4 alert has one the map does not list: it ends a run without causing a block.
    const Ev six = {1001, fb::Eth(0x86DD, fb::Ipv6({}, fb::Tcp("2001:db8::1", "2001:db8::2", {}, "x"))), 72};
    const Ev four = {1002, fb::Eth(0x0800, fb::Ipv4({}, fb::Tcp("192.0.2.1", "198.51.100.2", {}, "x")))};
    WriteCase(dir, {"alert_fwsam: " + a.Address(kPass)}, "1001: src, perm\n",
              {{1001, ""}, six, six, six, four, six, six});
    RunResult r = RunCase(dir);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Statuses(a.Requests()), (std::vector<std::string>{"1/current", "2/current"})) << r.err;
    const std::string first = "DEBUG => [Alert_FWsam] not acting on non-IP4 packet!";
    const std::string counted = " alerts with a non-IP4 packet were not acted on";
    // A count includes the alert that was told at once, so the first run of three gives one
    // message and then "3", not "2".
    EXPECT_EQ(
        LinesWith(r.err, "non-IP4"),
        (std::vector<std::string>{first, "DEBUG => [Alert_FWsam] acting on alerts works again; 3" + counted, first,
                                  "DEBUG => [Alert_FWsam] acting on alerts still fails at exit; 2" + counted}))
        << r.err;
    EXPECT_TRUE(Has(r.err, "DEBUG => [Alert_FWsam] NULL packet!\n")) << r.err;
}

TEST(AlertFwsam, UnreachableAgentIsToldOnceWithACount)
{
    TempDir dir;
    // A port that refuses connections. Neither the failed check-in nor the failed blocks are
    // fatal.
    RefusingPort agent;
    int port = agent.port();
    WriteCase(dir, {"alert_fwsam: 127.0.0.1:" + std::to_string(port) + "/" + kPass}, "1001: src, perm\n",
          {{1001, Tcp("10.1.1.1", "10.2.2.2", 1, 80)},
           {1001, Tcp("10.1.1.2", "10.2.2.2", 1, 80)},
           {1001, Tcp("10.1.1.3", "10.2.2.2", 1, 80)}});
    RunResult r = RunCase(dir);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(Has(r.err, "WARNING => [Alert_FWsam](FWsamCheckIn) Could not connect to host 127.0.0.1. Will try "
                           "later.\n"))
        << r.err;
    // Three blocks fail, but just the first is told; a message for each alert would flood the log
    // while an agent is down.
    EXPECT_EQ(CountOf(r.err, "Could not send block to host 127.0.0.1. Will try later.\n"), 1u) << r.err;
}

TEST(AlertFwsam, FailedBlocksAreCountedUntilTheAgentAnswers)
{
    TempDir dir;
    // The check-in is answered, the first two blocks are cut off and the third gets its reply. So
    // one warning is expected, then a recovery message with a count of 2.
    Agent a(dir, "a", kPass, "ok,close,close,ok");
    WriteCase(dir, {"alert_fwsam: " + a.Address(kPass)}, "1001: src, perm\n",
              {{1001, Tcp("10.1.1.1", "10.2.2.2", 1, 80)},
               {1001, Tcp("10.1.1.2", "10.2.2.2", 1, 80)},
               {1001, Tcp("10.1.1.3", "10.2.2.2", 1, 80)}});
    RunResult r = RunCase(dir);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(CountOf(r.err, "Did not receive response from host 127.0.0.1. Will try again later.\n"), 1u) << r.err;
    EXPECT_TRUE(Has(r.err, "WARNING => [Alert_FWsam] Host 127.0.0.1:" + std::to_string(a.port()) +
                               " works again; 2 requests were not delivered\n"))
        << r.err;
}

/* An agent whose check-in reply cannot be deciphered is asked nothing
 * more: the refusal is told once, at start-up, and what the agent misses
 * is counted and told at exit, while the other agent of the line gets
 * every block. */
TEST(AlertFwsam, RefusedCheckInIsToldOnceAndWhatItMissesAtExit)
{
    TempDir dir;
    // The first agent sends replies that do not decipher with the shared password; the second
    // answers normally on the same line.
    Agent bad(dir, "bad", kPass, "wrongkey"), good(dir, "good", kPass);
    WriteCase(dir, {"alert_fwsam: " + bad.Address(kPass) + " " + good.Address(kPass)}, "1001: src, perm\n",
              {{1001, Tcp("10.1.1.1", "10.2.2.2", 1, 80)},
               {1001, Tcp("10.1.1.2", "10.2.2.2", 1, 80)},
               {1001, Tcp("10.1.1.3", "10.2.2.2", 1, 80)}});
    /* continuous, ended by a stop, so that the clean exit runs */
    std::filesystem::create_directory(dir / "spool");
    // Continuous mode is given a directory and a base name: the name must start with "u2", as
    // passed with -f, and end in a number.
    std::filesystem::rename(dir / "spool.u2", dir / "spool/u2.1700000000");
    CorvaneProcess p({"-c", dir / "corvane.conf", "-l", dir.path(), "-S", dir / "sid.map", "-G", dir / "gen.map", "-d",
                      dir / "spool", "-f", "u2"},
                     InDir(dir.path()));
    // The wait comes before the signal so that all three alerts have been handled; stopping
    // earlier could leave the count at exit below 4.
    ASSERT_TRUE(p.WaitForErr("Waiting for new data", 20000ms)) << p.Err();
    p.Signal(SIGTERM);
    ASSERT_TRUE(p.Wait());
    // Taken after the process has ended, since the message about undelivered requests is written
    // during the exit.
    std::string err = p.Err();
    EXPECT_EQ(CountOf(err, "ERROR => [Alert_FWsam](FWsamCheckIn) Password mismatch! Ignoring host 127.0.0.1.\n"), 1u)
        << err;
    /* the check-in and the three blocks */
    EXPECT_TRUE(Has(err, "WARNING => [Alert_FWsam] Host 127.0.0.1:" + std::to_string(bad.port()) +
                             " still fails at exit; 4 requests were not delivered\n"))
        << err;
    EXPECT_FALSE(Has(err, "NULL arg!")) << err;
    // Just the check-in: the three blocks are counted but not sent, and an ignored agent is not
    // checked out either.
    EXPECT_EQ(Statuses(bad.Requests()), (std::vector<std::string>{"1/current"})) << err;
    EXPECT_EQ(Statuses(good.Requests()),
              (std::vector<std::string>{"1/current", "3/current", "3/current", "3/current", "2/current"}))
        << err;
}

TEST(AlertFwsam, ArgumentForms)
{
    TempDir dir;
    Agent a(dir, "a", kPass);
    /* a name resolved through the resolver, a 0 address, and a line
     * without agents */
    WriteCase(dir, {"alert_fwsam: localhost:" + std::to_string(a.port()) + "/" + kPass + " 0.0.0.0/" + kPass},
          "1001: src, perm\n", {});
    RunResult r = RunCase(dir, true);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Statuses(a.Requests()), (std::vector<std::string>{"1/current", "2/current"})) << r.err;
    // A bad address is warned about and left out, while the run goes on with the other agent of
    // the line.
    EXPECT_TRUE(Has(r.err, "WARNING " + dir / "corvane.conf" +
                               " (2) => [Alert_FWsam](AlertFWsamInit) Invalid host address '0.0.0.0'!\n"))
        << r.err;

    /* a port beyond 16 bits keeps its low 16 bits; a password beyond 32
     * characters is cut to 32 */
    const std::string long_pass = "s3cr3t-0123456789abcdefghijklmnopqrstuvwxyz";
    // The agent gets the first 32 of the 43 characters. A check-in under the current key therefore
    // shows that the plugin cut the password at the same place.
    Agent c(dir, "c", long_pass.substr(0, 32));
    // For a port of 40000 the line says 105536, and the low 16 bits give 40000 again.
    WriteCase(dir, {"alert_fwsam: 127.0.0.1:" + std::to_string(c.port() + 65536) + "/" + long_pass},
              "1001: src, perm\n", {});
    r = RunCase(dir, true);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Statuses(c.Requests()), (std::vector<std::string>{"1/current", "2/current"})) << r.err;

    /* a port of 0, of no digits or below 0 is the default 898 */
    for (const std::string port : {"0", "abc", "-1"}) {
        WriteCase(dir, {"alert_fwsam: 127.0.0.1:" + port + "/" + kPass}, "1001: src, perm\n", {});
        r = RunCase(dir, true);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(Has(r.err, "DEBUG => [Alert_FWsam](AlertFWsamInit) Station 1: 127.0.0.1 (127.0.0.1:898)\n"))
            << port << "\n" << r.err;
    }

    // Unlike a bad address, a line with no arguments at all is fatal.
    WriteCase(dir, {"alert_fwsam"}, "", {});
    r = RunCase(dir, true);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(Has(r.err, "[Alert_FWsam](AlertFWsamInit) No arguments to alert_fwsam preprocessor!\n")) << r.err;
}

// Covers both kinds of build, with and without a default key, and the branch taken depends on the
// build under test. Without one a missing password is a configuration error; with one the run goes
// on and says that the default is used.
TEST(AlertFwsam, NoPasswordNeedsABuiltInKey)
{
    TempDir dir;
    Agent a(dir, "a", TwoFishDefaultKey());
    WriteCase(dir, {"alert_fwsam: 127.0.0.1:" + std::to_string(a.port())}, "1001: src, perm\n", {});
    RunResult r = RunCase(dir, true);
    if (TwoFishDefaultKey()[0] == '\0') {
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(Has(r.err, "ERROR: alert_fwsam error in " + dir / "corvane.conf" +
                                   "(2): 127.0.0.1 (no password, and this build has no default agent key)\n"))
            << r.err;
        // The error stops the run before any check-in, so the agent must have seen nothing.
        EXPECT_TRUE(a.Requests().empty());
    } else {
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(Has(r.err, "No password for host '127.0.0.1': using the default key set at build time.\n"))
            << r.err;
        // RunCase searches only for the test passwords, so the built-in key needs a check of its
        // own.
        EXPECT_FALSE(Has(r.err, TwoFishDefaultKey())) << r.err;
        EXPECT_EQ(Statuses(a.Requests()), (std::vector<std::string>{"1/current", "2/current"})) << r.err;
    }
}

} // namespace
