/* A firewall agent for the end-to-end tests: listens on 127.0.0.1 at an
 * ephemeral port, deciphers each 48-byte request with its own CBC and
 * ciphertext stealing around nettle's Twofish (no code shared with
 * corvane), checks the request, logs it as one line and answers from a
 * script, one action per connection.
 *
 *   fwsam_agent -k KEY -p PORTFILE -o LOGFILE [-s ACTION,ACTION,...]
 *
 * Actions: ok, newkey, resync, error, version (answers version 13),
 * wrongkey (enciphers with another key), initial (enciphers with the
 * initial key), seq (a wrong sequence number), split (the reply in two
 * writes), silent (no answer), close (closes at once), hold:MS:ACTION
 * (HOLD, then ACTION after MS milliseconds; ACTION close closes instead).
 * After the script every request is answered ok.  SIGTERM ends it. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <nettle/twofish.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// Keeps the key text beside the expanded cipher key, because DeriveKey builds the next key from
// the text. Change a key through Set only, or the two no longer match.
struct Key {
    std::string text;
    twofish_ctx ctx;
    explicit Key(const std::string &t = "") { Set(t); }
    void Set(const std::string &t)
    {
        text = t;
        uint8_t k[32];
        size_t n = strnlen(t.c_str(), 32);
        // The text is repeated to fill 32 bytes: "abc" becomes "abcabc...", and text past 32 bytes
        // is ignored. Empty text is handled apart because i % 0 is undefined.
        for (size_t i = 0; i < 32; i++)
            k[i] = n != 0 ? static_cast<uint8_t>(t[i % n]) : 0;
        twofish256_set_key(&ctx, k);
    }
};

using Block = std::string;

/* 32 bytes of message: header block and two whole blocks, so no stealing
 * happens; the header's length and magic are checked on the way in. */
std::string Encipher(const Key &key, const std::string &msg)
{
    // Header layout: bytes 0-3 salt, 4-7 message length, 8-15 "TwoFish" with its terminating zero.
    // With the 32-byte message this makes 48 bytes on the wire. The salt is fixed, so equal
    // messages under one key give equal bytes.
    std::string plain(16, '\0');
    uint32_t salt = 0x5a5a1234;
    memcpy(plain.data(), &salt, 4);
    plain[4] = static_cast<char>(msg.size());
    memcpy(plain.data() + 8, "TwoFish", 8);
    plain += msg;
    std::string out, chain(16, '\0');
    for (size_t i = 0; i < plain.size(); i += 16) {
        uint8_t b[16], c[16];
        for (int j = 0; j < 16; j++)
            b[j] = static_cast<uint8_t>(plain[i + j] ^ chain[j]);
        twofish_encrypt(&key.ctx, 16, c, b);
        chain.assign(reinterpret_cast<char *>(c), 16);
        out += chain;
    }
    return out;
}

// Also serves as the test for the right key: under a wrong one the magic and length do not come
// out, and the result is false with *msg left alone. The wire size must be a multiple of 16 and
// cover at least the header.
bool Decipher(const Key &key, const std::string &wire, std::string *msg)
{
    std::string plain, chain(16, '\0');
    for (size_t i = 0; i < wire.size(); i += 16) {
        uint8_t d[16];
        twofish_decrypt(&key.ctx, 16, d, reinterpret_cast<const uint8_t *>(wire.data() + i));
        for (int j = 0; j < 16; j++)
            plain.push_back(static_cast<char>(d[j] ^ chain[j]));
        // CBC chains on the ciphertext just read, not on the deciphered block.
        chain = wire.substr(i, 16);
    }
    if (memcmp(plain.data() + 8, "TwoFish", 8) != 0 || static_cast<uint8_t>(plain[4]) != 32 || plain[5] || plain[6] ||
        plain[7])
        return false;
    *msg = plain.substr(16);
    return true;
}

unsigned Le(const std::string &m, size_t off, int n)
{
    unsigned v = 0;
    // Starts at the highest byte: 34 12 gives 0x12, then 0x1234. The cast keeps bytes above 0x7f
    // from being sign-extended into the result.
    for (int i = n - 1; i >= 0; i--)
        v = v << 8 | static_cast<uint8_t>(m[off + i]);
    return v;
}

void PutLe(std::string &m, size_t off, unsigned v, int n)
{
    // Only the low n bytes are stored, so a counter written with n = 2 wraps at 65536.
    for (int i = 0; i < n; i++)
        m[off + i] = static_cast<char>(v >> (8 * i));
}

/* The station key both sides derive from a NEWKEY or RESYNC reply. */
std::string DeriveKey(const std::string &reply, const std::string &current, const uint8_t *mykeymod,
                      const uint8_t *fwkeymod)
{
    // Bytes 0-3 come from both sequence numbers of the reply, 4-5 from its bytes 22-23, and from 6
    // on up to 26 bytes of the current key. That fills at most 32 bytes, so the last two stay zero
    // and end the string.
    uint8_t k[34] = {0};
    memcpy(k, reply.data() + 14, 4);
    memcpy(k + 4, reply.data() + 22, 2);
    memcpy(k + 6, current.data(), std::min<size_t>(current.size(), 26));
    for (int i = 0; i < 4; i++) {
        k[i] ^= mykeymod[i];
        k[4 + i] ^= fwkeymod[i];
    }
    // A zero among the first eight bytes would cut the string short when it is built from k, so it
    // becomes 1.
    for (int i = 0; i < 8; i++)
        if (k[i] == 0)
            k[i] = 1;
    return std::string(reinterpret_cast<char *>(k));
}

std::string Ip(const std::string &m, size_t off)
{
    /* written least significant byte first from the in-memory word: on a
     * little-endian sender the bytes are in network order */
    char buf[INET_ADDRSTRLEN];
    // Wire bytes C0 A8 01 02 read as 0x0201A8C0; copied back to memory on a little-endian host
    // they are C0 A8 01 02 again, which prints as 192.168.1.2.
    uint32_t word = Le(m, off, 4);
    struct in_addr a;
    memcpy(&a, &word, 4);
    inet_ntop(AF_INET, &a, buf, sizeof(buf));
    return buf;
}

// A stream may deliver the request in pieces, so it reads until n bytes are there and never beyond
// them. n must not exceed the 64-byte buffer. End of stream or an error, including an interrupting
// signal, gives false.
bool ReadFull(int fd, std::string *out, size_t n)
{
    out->clear();
    char buf[64];
    while (out->size() < n) {
        ssize_t r = recv(fd, buf, n - out->size(), 0);
        if (r <= 0)
            return false;
        out->append(buf, static_cast<size_t>(r));
    }
    return true;
}

volatile sig_atomic_t stop = 0;

void OnTerm(int)
{
    stop = 1;
}

// One object serves all connections, so the current key, both key modifiers and the firewall
// sequence number carry over from one request to the next.
struct Agent {
    Key initial, current;
    uint8_t mykeymod[4] = {0}, fwkeymod[4] = {0};
    unsigned fwseq = 0x100;
    FILE *log = nullptr;

    std::string Reply(const std::string &req, unsigned status, bool wrong_seq, unsigned version, unsigned keymod)
    {
        std::string r(32, '\0');
        uint16_t one = 1;
        memcpy(r.data(), &one, 2);
        PutLe(r, 14, Le(req, 14, 2) + (wrong_seq ? 1 : 0), 2);
        // Every reply uses up a number, so a HOLD and the answer after it carry consecutive ones.
        PutLe(r, 16, fwseq++, 2);
        if (status == 6 || status == 7) {
            PutLe(r, 10, keymod, 4);
            PutLe(r, 22, 0x5a3c, 2);
        }
        r[25] = static_cast<char>(version);
        r[26] = static_cast<char>(status);
        return r;
    }

    /* What the sensor does with the key after this reply. */
    void FollowKey(const std::string &req, const std::string &reply)
    {
        unsigned status = static_cast<uint8_t>(reply[26]);
        unsigned req_status = static_cast<uint8_t>(req[26]);
        if (status != 6 && status != 7)
            return;
        std::string base = current.text;
        // A check-in takes the new modifier from either kind of reply. Later on only RESYNC (7)
        // replaces it; NEWKEY (6) derives with the one stored before.
        if (req_status == 1 || status == 7)
            memcpy(fwkeymod, reply.data() + 10, 4);
        // A RESYNC outside a check-in starts again from the initial key; the other cases build on
        // the current one.
        if (req_status != 1 && status == 7)
            base = initial.text;
        current.Set(DeriveKey(reply, base, mykeymod, fwkeymod));
    }

    void Send(int fd, const Key &key, const std::string &reply, bool split)
    {
        std::string wire = Encipher(key, reply);
        if (split) {
            // 20 bytes end in the middle of the second cipher block, so the receiver must collect
            // the remaining 28 before it can decipher.
            send(fd, wire.data(), 20, MSG_NOSIGNAL);
            usleep(100000);
            send(fd, wire.data() + 20, wire.size() - 20, MSG_NOSIGNAL);
        } else {
            send(fd, wire.data(), wire.size(), MSG_NOSIGNAL);
        }
    }

    void Answer(int fd, int conn, const std::string &action)
    {
        std::string wire, req;
        if (!ReadFull(fd, &wire, 48)) {
            fprintf(log, "conn=%d short-request\n", conn);
            return;
        }
        const char *which = "current";
        // A copy, because the reply must go out under the key that opened the request, even if the
        // current key changes meanwhile.
        Key used = current;
        // The current key is tried first, so when both are equal the log says "current". A request
        // that opens only with the initial key makes that the current one again, as after a
        // restart of the sensor.
        if (!Decipher(current, wire, &req)) {
            which = "initial";
            used = initial;
            if (!Decipher(initial, wire, &req)) {
                fprintf(log, "conn=%d undecipherable\n", conn);
                return;
            }
            current = initial;
        }
        unsigned status = static_cast<uint8_t>(req[26]);
        std::string bad;
        uint16_t endian;
        memcpy(&endian, req.data(), 2);
        if (endian != 1)
            bad += "endian,";
        if (static_cast<uint8_t>(req[25]) != 14)
            bad += "version,";
        if (req[31] != 0)
            bad += "fluff,";
        if (status == 1) {
            memcpy(mykeymod, req.data() + 10, 4);
            // Bytes 10-15 carry the key modifier and the sequence number, 25 and 26 version and
            // status; anything else must be zero. A stray value in byte 20 is logged as
            // "checkin-byte-20,".
            for (size_t i = 2; i < 32; i++)
                if (req[i] != 0 && !(i >= 10 && i < 16) && i != 25 && i != 26)
                    bad += "checkin-byte-" + std::to_string(i) + ",";
        } else if (status == 2) {
            for (size_t i = 2; i < 32; i++)
                if (req[i] != 0 && !(i >= 14 && i < 18) && i != 25 && i != 26)
                    bad += "checkout-byte-" + std::to_string(i) + ",";
        } else if (status != 3) {
            bad += "status,";
        }
        fprintf(log,
                "conn=%d key=%s status=%u src=%s dst=%s duration=%u tavik=%x fw=%x sport=%u dport=%u proto=%u "
                "mode=%u sig=%u action=%s bad=%s\n",
                conn, which, status, Ip(req, 2).c_str(), Ip(req, 6).c_str(), Le(req, 10, 4), Le(req, 14, 2),
                Le(req, 16, 2), Le(req, 18, 2), Le(req, 20, 2), Le(req, 22, 2), static_cast<uint8_t>(req[24]),
                Le(req, 27, 4), action.c_str(), bad.empty() ? "none" : bad.c_str());
        // Flushed before answering, so the line is in the file by the time the peer sees a reply.
        fflush(log);

        std::string act = action;
        // Holds the connection open until the peer closes it or SIGTERM interrupts recv.
        if (act == "silent") {
            char c;
            while (!stop && recv(fd, &c, 1, 0) > 0) {
            }
            return;
        }
        if (act == "close")
            return;
        // In "hold:500:close" the second colon is at 8, so the wait is "500" and the action
        // "close". Any other action continues below as if it had been given alone, but only the
        // words tested there have an effect.
        if (act.rfind("hold:", 0) == 0) {
            size_t colon = act.find(':', 5);
            int ms = atoi(act.substr(5, colon - 5).c_str());
            std::string then = act.substr(colon + 1);
            Send(fd, used, Reply(req, 8, false, 14, 0), false);
            usleep(static_cast<useconds_t>(ms) * 1000);
            if (then == "close")
                return;
            act = then;
        }
        unsigned reply_status = 4, version = 14, keymod = 0;
        Key wrong("not the key of this sensor");
        const Key *key = &used;
        if (act == "newkey")
            reply_status = 6, keymod = 0x87654321;
        else if (act == "resync")
            reply_status = 7, keymod = 0x0d0c0b0a;
        else if (act == "error")
            reply_status = 5;
        else if (act == "version")
            version = 13;
        else if (act == "wrongkey")
            key = &wrong;
        else if (act == "initial")
            key = &initial;
        std::string reply = Reply(req, reply_status, act == "seq", version, keymod);
        Send(fd, *key, reply, act == "split");
        if (act == "initial")
            current = initial;
        // Comes after Send, since the peer changes its key only once it has read this reply.
        FollowKey(req, reply);
    }
};

} // namespace

int main(int argc, char **argv)
{
    std::string key, portfile, logfile, script;
    int opt;
    while ((opt = getopt(argc, argv, "k:p:o:s:")) != -1) {
        switch (opt) {
        case 'k': key = optarg; break;
        case 'p': portfile = optarg; break;
        case 'o': logfile = optarg; break;
        case 's': script = optarg; break;
        default: return 2;
        }
    }
    std::vector<std::string> actions;
    // Splits at commas. An empty entry still takes up one connection, which is then answered ok.
    for (size_t at = 0; !script.empty() && at != std::string::npos;) {
        size_t comma = script.find(',', at);
        actions.push_back(script.substr(at, comma == std::string::npos ? comma : comma - at));
        at = comma == std::string::npos ? comma : comma + 1;
    }

    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    // No SA_RESTART is set, so SIGTERM makes a blocked accept, recv or usleep return and the loops
    // get to see stop.
    sa.sa_handler = OnTerm;
    sigaction(SIGTERM, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    int lfd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof(addr);
    if (lfd < 0 || bind(lfd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 || listen(lfd, 16) != 0 ||
        getsockname(lfd, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
        perror("fwsam_agent");
        return 1;
    }

    Agent agent;
    agent.initial.Set(key);
    agent.current = agent.initial;
    agent.log = fopen(logfile.c_str(), "w");
    if (agent.log == nullptr)
        return 1;
    // Written under another name and renamed, so whoever waits for the port file never finds it
    // empty or half written. The socket is already listening by then, so a client may connect at
    // once.
    std::string tmp = portfile + ".tmp";
    FILE *pf = fopen(tmp.c_str(), "w");
    fprintf(pf, "%u\n", ntohs(addr.sin_port));
    fclose(pf);
    rename(tmp.c_str(), portfile.c_str());

    // Connections are served one after another; during a hold or a silent action the next ones
    // wait in the listen queue.
    for (int conn = 1; !stop; conn++) {
        int fd = accept(lfd, nullptr, nullptr);
        if (fd < 0)
            continue;
        size_t i = static_cast<size_t>(conn - 1);
        agent.Answer(fd, conn, i < actions.size() ? actions[i] : "ok");
        close(fd);
    }
    fclose(agent.log);
    close(lfd);
    return 0;
}
