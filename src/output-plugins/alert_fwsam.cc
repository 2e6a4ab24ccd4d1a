/* alert_fwsam: asks firewall agents to block the addresses of events whose
 * signature the block map lists.
 *
 *   output alert_fwsam: <host>[:<port>][/<password>] ...
 *
 * Every message is one 32-byte record enciphered into 48 bytes, sent over
 * a connection of its own; the agent answers in the same form.  Agents are
 * checked in at start-up and out at the end, once per process however many
 * output lines name them. */
#include <arpa/inet.h>
#include <ctype.h>
#include <errno.h>
#include <netdb.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "conf.h"
#include "decode.h"
#include "map.h"
#include "output-plugins/alert_fwsam.h"
#include "output-plugins/shared/fail_run.h"
#include "parser.h"
#include "plugbase.h"
#include "unified2.h"
#include "util.h"

static_assert(sizeof(FWsamPacket) == FWSAM_PACKET_SIZE, "the agents read exactly 32 bytes");

/* Every agent of the process, each checked in once; owns its records. */
FWsamList *FWsamStationList = nullptr;

/* The last ten blocks, shared by every instance and kept across a HUP, so
 * that the same block is not asked for again within a short window. */
typedef struct _FWsamBlockSlot {
    unsigned long lastbsip;
    unsigned long lastbdip;
    unsigned long lastbduration;
    unsigned long lastbtime;
    unsigned short lastbsp;
    unsigned short lastbdp;
    unsigned short lastbproto;
    unsigned char lastbmode;
} FWsamBlockSlot;

enum { FWSAM_RING = 10 };
static const unsigned long FWSAM_REPEAT_WINDOW = 20;
static FWsamBlockSlot FWsamLastBlocks[FWSAM_RING];
static unsigned short lastbpointer = 0;
static unsigned long btime = 0;

/* One output line: its stations, and the run of alerts it does not act on
 * for their packet (the agents block IPv4 addresses only). */
typedef struct _FWsamInstance {
    FWsamList *stations;
    KqFailRun non_ip4;
} FWsamInstance;

/* How long an agent may take to answer, and to answer again after HOLD. */
static const int FWSAM_REPLY_MS = 2990;
static const int FWSAM_HOLD_MS = 59990;

static const char FWSAM_SPACE[] = " \t\r\n\v\f";

void AlertFWsam(Packet *p, void *event, uint32_t event_type, void *arg);
void AlertFWsamCleanExitFunc(int signal, void *arg);
void AlertFWsamRestartFunc(int signal, void *arg);

/* ---- message fields ------------------------------------------------------ */

static void Put16(unsigned char *b, unsigned v)
{
    b[0] = static_cast<unsigned char>(v);
    b[1] = static_cast<unsigned char>(v >> 8);
}

static void Put32(unsigned char *b, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        b[i] = static_cast<unsigned char>(v >> (8 * i));
}

static unsigned short Get16(const unsigned char *b)
{
    return static_cast<unsigned short>(b[0] | b[1] << 8);
}

static const char *StatusWord(unsigned char status)
{
    switch (status) {
    case FWSAM_STATUS_OK: return "OK";
    case FWSAM_STATUS_NEWKEY: return "NEWKEY";
    case FWSAM_STATUS_RESYNC: return "RESYNC";
    case FWSAM_STATUS_HOLD: return "HOLD";
    default: return "ERROR";
    }
}

/* kqip_to_str's buffer is shared; a station's text is kept apart. */
struct HostText {
    char text[INET6_ADDRSTRLEN];
    explicit HostText(const FWsamStation *st) { TavikStrncpy(text, kqip_to_str(&st->stationip), sizeof(text)); }
};

static int StationEnabled(const FWsamStation *st)
{
    return st->stationip.ip.u6_addr32[0] != 0;
}

/* ---- one exchange -------------------------------------------------------- */

static int FWsamSocket(FWsamStation *st, const char *socket_error, const char *bind_error)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        FatalError("%s", socket_error);
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&st->localsocketaddr), sizeof(st->localsocketaddr)) != 0) {
        close(fd);
        FatalError("%s", bind_error);
    }
    return fd;
}

static int FWsamConnect(int fd, FWsamStation *st)
{
    return connect(fd, reinterpret_cast<struct sockaddr *>(&st->stationsocketaddr), sizeof(st->stationsocketaddr)) ==
           0;
}

/* wire holds 48 bytes and 16 spare.  MSG_NOSIGNAL: an agent that has reset
 * the connection gives a failed send, not the end of the process. */
static int FWsamSend(int fd, FWsamStation *st, const FWsamPacket *req, unsigned char *wire)
{
    char *out = reinterpret_cast<char *>(wire);
    if (TwoFishEncrypt(reinterpret_cast<const char *>(req), &out, FWSAM_PACKET_SIZE, 0, st->stationfish) !=
        FWSAM_WIRE_SIZE)
        return 0;
    return send(fd, wire, FWSAM_WIRE_SIZE, MSG_NOSIGNAL) == FWSAM_WIRE_SIZE;
}

/* A reply may come in several segments: they add up until 48 bytes are in
 * or the time is over.  A peer that closes early sends nothing more. */
static int FWsamReceive(int fd, unsigned char *wire, int timeout_ms)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    size_t got = 0;
    while (got < FWSAM_WIRE_SIZE) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return 0;
        struct pollfd pfd = {fd, POLLIN, 0};
        int n = poll(&pfd, 1, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return 0;
        ssize_t r = recv(fd, wire + got, FWSAM_WIRE_SIZE - got, MSG_DONTWAIT);
        if (r < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        if (r <= 0)
            return 0;
        got += static_cast<size_t>(r);
    }
    return 1;
}

/* A new cipher context for the station's current key text. */
static void FWsamRekey(FWsamStation *station)
{
    TwoFishDestroy(station->stationfish);
    station->stationfish = TwoFishInit(station->stationkey);
    if (station->stationfish == nullptr)
        FatalError("ERROR => [Alert_FWsam] malloc failed for station key!\n");
}

void FWsamRestoreInitialKey(FWsamStation *station)
{
    memcpy(station->stationkey, station->initialkey, sizeof(station->stationkey));
    FWsamRekey(station);
}

int FWsamDecipherReply(FWsamStation *station, const unsigned char *wire, FWsamPacket *reply, int fallback,
                       int *fell_back)
{
    auto decipher = [&] {
        memset(reply, 0, sizeof(*reply));
        char *out = reinterpret_cast<char *>(reply);
        return TwoFishDecrypt(reinterpret_cast<const char *>(wire), &out, FWSAM_WIRE_SIZE, 0,
                              station->stationfish) == FWSAM_PACKET_SIZE;
    };
    if (fell_back != nullptr)
        *fell_back = 0;
    if (decipher())
        return 1;
    if (!fallback)
        return 0;
    FWsamRestoreInitialKey(station);
    if (fell_back != nullptr)
        *fell_back = 1;
    return decipher();
}

/* The agent answers with the sequence number it was sent. */
static void FWsamCheckSeqNo(const char *where, const HostText &host, unsigned short sent, const FWsamPacket *reply)
{
    unsigned short got = Get16(reply->tavikseqno);
    if (got != sent)
        LogMessage("WARNING => [Alert_FWsam]%s Sequence number mismatch from host %s: sent %x, received %x.\n", where,
                   host.text, sent, got);
}

static void FWsamLogReply(const char *prefix, const FWsamPacket *reply, unsigned short mgmt_seqno)
{
    LogMessage("%sReceived %s\n", prefix, StatusWord(reply->status));
    LogMessage("%sTavik SeqNo:  %x\n", prefix, Get16(reply->tavikseqno));
    LogMessage("%sMgmt SeqNo :  %x\n", prefix, mgmt_seqno);
    LogMessage("%sStatus     :  %i\n", prefix, reply->status);
    LogMessage("%sVersion    :  %i\n", prefix, reply->version);
}

/* ---- station keys -------------------------------------------------------- */

void FWsamNewStationKey(FWsamStation *station, FWsamPacket *packet)
{
    const unsigned char *raw = reinterpret_cast<const unsigned char *>(packet);
    unsigned char k[34] = {0};
    memcpy(k, raw + 14, 4); /* the sequence numbers as received */
    memcpy(k + 4, raw + 22, 2); /* the protocol field */
    memcpy(k + 6, station->stationkey, strnlen(station->stationkey, 26));
    k[32] = 0;
    for (int i = 0; i < 4; i++) {
        k[i] ^= station->mykeymod[i];
        k[4 + i] ^= station->fwkeymod[i];
    }
    /* at least eight characters of key text */
    for (int i = 0; i < 8; i++)
        if (k[i] == 0)
            k[i] = 1;
    memcpy(station->stationkey, k, sizeof(station->stationkey));
    memset(k, 0, sizeof(k));
    FWsamRekey(station);
}

/* ---- check-in and check-out ---------------------------------------------- */

int FWsamCheckIn(FWsamStation *station)
{
    static const char *P = "DEBUG => [Alert_FWsam](FWsamCheckIn) ";
    HostText host(station);
    int fd = FWsamSocket(station, "ERROR => [Alert_FWsam](FWsamCheckIn) Funky socket error (socket)!\n",
                         "ERROR => [Alert_FWsam](FWsamCheckIn) Could not bind socket!\n");
    if (!FWsamConnect(fd, station)) {
        LogMessage("WARNING => [Alert_FWsam](FWsamCheckIn) Could not connect to host %s. Will try later.\n", host.text);
        close(fd);
        return 1;
    }
    LogMessage("INFO => [Alert_FWsam](FWsamCheckIn) Connected to host %s.\n", host.text);

    FWsamPacket req;
    memset(&req, 0, sizeof(req));
    req.endiancheck = 1;
    Put16(req.tavikseqno, station->myseqno);
    memcpy(req.duration, station->mykeymod, 4);
    req.version = FWSAM_VERSION;
    req.status = FWSAM_STATUS_CHECKIN;
    LogMessage("%sSending CheckIn\n", P);
    LogMessage("%sTavik SeqNo:  %x\n", P, station->myseqno);
    LogMessage("%sMode       :  %i\n", P, FWSAM_STATUS_CHECKIN);
    LogMessage("%sVersion    :  %i\n", P, FWSAM_VERSION);

    unsigned char wire[FWSAM_WIRE_SIZE + 16];
    if (!FWsamSend(fd, station, &req, wire)) {
        LogMessage("WARNING => [Alert_FWsam](FWsamCheckIn) Could not send to host %s. Will try again later.\n",
                   host.text);
        close(fd);
        return 1;
    }
    int replied = FWsamReceive(fd, wire, FWSAM_REPLY_MS);
    close(fd);
    if (!replied) {
        LogMessage("WARNING => [Alert_FWsam](FWsamCheckIn) Did not receive response from host %s. "
                   "Will try again later.\n",
                   host.text);
        return 1;
    }

    FWsamPacket reply;
    if (!FWsamDecipherReply(station, wire, &reply, 0, nullptr)) {
        /* Asked nothing more: the refusal opens the station's run, and the
         * blocks it misses from now on are counted in it. */
        station->refused = 1;
        station->undelivered.info = false;
        KqFailRunFailWith(
            &station->undelivered,
            "ERROR => [Alert_FWsam](FWsamCheckIn) Password mismatch! Ignoring host %s.\n",
            host.text);
        return 0;
    }
    FWsamLogReply(P, &reply, Get16(reply.fwseqno));
    FWsamCheckSeqNo("(FWsamCheckIn)", host, station->myseqno, &reply);
    if (reply.version != FWSAM_VERSION) {
        ErrorMessage("ERROR =>[Alert_FWsam](FWsamCheckIn) Protocol version error! Ignoring host %s.\n", host.text);
        return 0;
    }
    switch (reply.status) {
    case FWSAM_STATUS_OK:
    case FWSAM_STATUS_NEWKEY:
    case FWSAM_STATUS_RESYNC:
        station->stationseqno = Get16(reply.fwseqno);
        station->lastcontact = time(nullptr);
        if (reply.status != FWSAM_STATUS_OK) {
            memcpy(station->fwkeymod, reply.duration, 4);
            FWsamNewStationKey(station, &reply);
            LogMessage("%sGenerated new encryption key...\n", P);
        }
        return 1;
    default:
        ErrorMessage("ERROR => [Alert_FWsam](FWsamCheckIn) Funky handshake error! Ignoring host %s.\n", host.text);
        return 0;
    }
}

void FWsamCheckOut(FWsamStation *station)
{
    static const char *P = "DEBUG => [Alert_FWsam](FWsamCheckOut) ";
    HostText host(station);
    int fd = FWsamSocket(station, "ERROR => [Alert_FWsam](FWsamCheckOut) Funky socket error (socket)!\n",
                         "ERROR => [Alert_FWsam](FWsamCheckOut) Could not bind socket!\n");
    if (!FWsamConnect(fd, station)) {
        LogMessage("WARNING => [Alert_FWsam] Could not connect to host %s for CheckOut. "
                   "What the hell, we're quitting anyway! :)\n",
                   host.text);
        close(fd);
        return;
    }
    LogMessage("INFO => [Alert_FWsam](FWsamCheckOut) Disconnecting from host %s.\n", host.text);
    station->myseqno = static_cast<unsigned short>(station->myseqno + station->stationseqno);
    FWsamPacket req;
    memset(&req, 0, sizeof(req));
    req.endiancheck = 1;
    Put16(req.tavikseqno, station->myseqno);
    Put16(req.fwseqno, station->stationseqno);
    req.version = FWSAM_VERSION;
    req.status = FWSAM_STATUS_CHECKOUT;
    LogMessage("%sSending CHECKOUT\n", P);
    LogMessage("%sTavik SeqNo:  %x\n", P, station->myseqno);
    LogMessage("%sMgmt SeqNo :  %x\n", P, station->stationseqno);
    LogMessage("%sStatus     :  %i\n", P, FWSAM_STATUS_CHECKOUT);

    unsigned char wire[FWSAM_WIRE_SIZE + 16];
    int replied = FWsamSend(fd, station, &req, wire) && FWsamReceive(fd, wire, FWSAM_REPLY_MS);
    close(fd);
    if (!replied)
        return;
    FWsamPacket reply;
    int fell_back = 0;
    int ok = FWsamDecipherReply(station, wire, &reply, 1, &fell_back);
    if (fell_back)
        LogMessage("INFO => [Alert_FWsam](FWsamCheckOut) Had to use initial key!\n");
    if (!ok)
        ErrorMessage("WARNING => [Alert_FWsam](FWsamCheckOut) Password mismatch! "
                     "What the hell, we're quitting anyway! :)\n");
    else if (reply.version != FWSAM_VERSION)
        ErrorMessage("WARNING => [Alert_FWsam](FWsamCheckOut) Protocol version error! "
                     "What the hell, we're quitting anyway! :)\n");
}

/* ---- arguments ----------------------------------------------------------- */

int FWsamStationExists(FWsamStation *who, FWsamList *list)
{
    for (; list != nullptr; list = list->next)
        if (list->station != nullptr && kqip_compare(&list->station->stationip, &who->stationip) == KQIP_EQUAL &&
            list->station->stationport == who->stationport)
            return 1;
    return 0;
}

static FWsamList *AppendStation(FWsamList **head, FWsamStation *st, int owned, const char *nomem)
{
    FWsamList *node = static_cast<FWsamList *>(calloc(1, sizeof(FWsamList)));
    if (node == nullptr)
        FatalError("%s", nomem);
    node->station = st;
    node->owned = owned;
    FWsamList **tail = head;
    while (*tail != nullptr)
        tail = &(*tail)->next;
    *tail = node;
    return node;
}

static void FreeStation(FWsamStation *st)
{
    TwoFishDestroy(st->stationfish);
    memset(static_cast<void *>(st), 0, sizeof(*st)); /* keys */
    free(st);
}

/* The address of a host text; 0 (with its warning) when there is none.
 * getaddrinfo asks for IPv4 only: the agents speak IPv4. */
static in_addr_t FWsamResolve(const char *host)
{
    struct in_addr addr;
    if (inet_pton(AF_INET, host, &addr) == 1) {
        if (addr.s_addr == 0)
            LogMessage("WARNING %s (%d) => [Alert_FWsam](AlertFWsamInit) Invalid host address '%s'!\n",
                       file_name != nullptr ? file_name : "", file_line, host);
        return addr.s_addr;
    }
    struct addrinfo hints, *res = nullptr;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    if (getaddrinfo(host, nullptr, &hints, &res) != 0 || res == nullptr) {
        LogMessage("WARNING %s (%d) => [Alert_FWsam](AlertFWsamInit) Unable to resolve host '%s'!\n",
                   file_name != nullptr ? file_name : "", file_line, host);
        return 0;
    }
    in_addr_t a = reinterpret_cast<struct sockaddr_in *>(res->ai_addr)->sin_addr.s_addr;
    freeaddrinfo(res);
    return a;
}

/* No key is built in unless the build names one: a station without a
 * password is then an error, and its host (never a key) is named. */
static void FWsamCheckPassword(const char *host, const char *password)
{
    if (password != nullptr)
        return;
    if (TwoFishDefaultKey()[0] == '\0') {
        std::string what = std::string(host) + " (no password, and this build has no default agent key)";
        OutputArgError("alert_fwsam", what.c_str());
    }
    LogMessage("WARNING %s (%d) => [Alert_FWsam](AlertFWsamInit) No password for host '%s': "
               "using the default key set at build time.\n",
               file_name != nullptr ? file_name : "", file_line, host);
}

static FWsamStation *FWsamNewStation(in_addr_t addr, const char *port, const char *password)
{
    FWsamStation *st = static_cast<FWsamStation *>(calloc(1, sizeof(FWsamStation)));
    if (st == nullptr)
        FatalError("ERROR => [Alert_FWsam](AlertFWsamInit) malloc failed for station!\n");
    kqip_set_raw(&st->stationip, &addr, AF_INET);
    /* Signed: a negative port text gives the default, not a wrapped number. */
    long portnum = port != nullptr ? strtol(port, nullptr, 10) : 0;
    st->stationport = portnum > 0 ? static_cast<unsigned short>(portnum) : FWSAM_PORT;

    TavikStrncpy(st->stationkey, password != nullptr ? password : "", 33);
    memcpy(st->initialkey, st->stationkey, sizeof(st->initialkey));
    st->stationfish = TwoFishInit(st->stationkey);
    if (st->stationfish == nullptr)
        FatalError("ERROR => [Alert_FWsam](AlertFWsamInit) malloc failed for station!\n");

    st->localsocketaddr.sin_family = AF_INET;
    st->localsocketaddr.sin_addr.s_addr = htonl(INADDR_ANY);
    st->localsocketaddr.sin_port = 0;
    st->stationsocketaddr.sin_family = AF_INET;
    st->stationsocketaddr.sin_addr.s_addr = addr;
    st->stationsocketaddr.sin_port = htons(st->stationport);

    do
        TwoFishRandomBytes(&st->myseqno, sizeof(st->myseqno));
    while (st->myseqno < 20 || st->myseqno > 65500);
    TwoFishRandomBytes(st->mykeymod, sizeof(st->mykeymod));
    st->stationseqno = 0;

    snprintf(st->failsubject, sizeof(st->failsubject), "WARNING => [Alert_FWsam] Host %s:%i",
             kqip_to_str(&st->stationip), st->stationport);
    st->undelivered = KqFailRun{};
    st->undelivered.subject = st->failsubject;
    st->undelivered.unit = "requests";
    st->undelivered.unit_one = "request";
    st->undelivered.outcome = "not delivered";
    st->undelivered.info = true;
    return st;
}

void AlertFWsamInit(char *args)
{
    LogMessage("DEBUG => [Alert_FWsam](AlertFWsamInit) Output plugin initializing...\n");
    if (args == nullptr)
        FatalError("[Alert_FWsam](AlertFWsamInit) No arguments to alert_fwsam preprocessor!\n");
    FWsamLoadMap();

    FWsamList *list = nullptr;
    int count = 0;
    char *ap = args + strspn(args, FWSAM_SPACE);
    while (*ap != '\0') {
        /* host[:port][/password]; the password may hold ':' and '/' */
        char *host = ap, *port = nullptr, *password = nullptr;
        ap += strcspn(ap, ":/ \t\r\n\v\f");
        if (*ap == ':') {
            *ap++ = '\0';
            port = ap;
            ap += strcspn(ap, "/ \t\r\n\v\f");
        }
        if (*ap == '/') {
            *ap++ = '\0';
            password = ap;
            ap += strcspn(ap, FWSAM_SPACE);
        }
        if (*ap != '\0') {
            *ap++ = '\0';
            ap += strspn(ap, FWSAM_SPACE);
        }
        if (port != nullptr && *port == '\0')
            port = nullptr;
        if (password != nullptr && *password == '\0')
            password = nullptr;

        FWsamCheckPassword(host, password);
        in_addr_t addr = FWsamResolve(host);
        if (addr == 0)
            continue;
        FWsamStation *st = FWsamNewStation(addr, port, password);
        HostText text(st);

        int owned = 0;
        if (FWsamStationExists(st, FWsamStationList)) {
            LogMessage("DEBUG => [Alert_FWsam](AlertFWsamInit) Host %s:%i already in global list, skipping CheckIn.\n",
                       text.text, st->stationport);
            owned = 1;
        } else if (FWsamCheckIn(st)) {
            AppendStation(&FWsamStationList, st, 0, "ERROR => [Alert_FWsam](AlertFWsamInit) malloc failed for global newlistp!\n");
        } else if (st->refused) {
            /* Kept by this instance alone, which counts what it misses;
             * another line naming the agent checks it in anew. */
            owned = 1;
        } else {
            FreeStation(st);
            continue;
        }

        int in_list = FWsamStationExists(st, list);
        if (in_list)
            LogMessage("DEBUG => [Alert_FWsam](AlertFWsamInit) Host %s:%i already in local list, skipping.\n",
                       text.text, st->stationport);
        else
            AppendStation(&list, st, owned, "ERROR => [Alert_FWsam](AlertFWsamInit) malloc failed for local newlistp!\n");
        count++;
        LogMessage("DEBUG => [Alert_FWsam](AlertFWsamInit) Station %i: %s (%s:%i)\n", count, host, text.text,
                   st->stationport);
        /* An equal station in this list means the agent was in the
         * process-wide list already, or refused: this record is in
         * neither list. */
        if (in_list && owned)
            FreeStation(st);
    }

    FWsamInstance *inst = new FWsamInstance{list,
                                            {.subject = "DEBUG => [Alert_FWsam] acting on alerts",
                                             .unit = "alerts with a non-IP4 packet",
                                             .unit_one = "alert with a non-IP4 packet",
                                             .outcome = "not acted on",
                                             .info = true}};
    LogMessage("DEBUG => [Alert_FWsam](AlertFWsamInit) Linking fwsam alert function to call list...\n");
    AddFuncToOutputList(AlertFWsam, OUTPUT_TYPE__LOG, inst);
    AddFuncToCleanExitList(AlertFWsamCleanExitFunc, inst);
    AddFuncToRestartList(AlertFWsamRestartFunc, inst);
}

/* ---- output -------------------------------------------------------------- */

static const char *WhoText(const FWsamOptions *o)
{
    return o->who == FWSAM_WHO_SRC ? "src" : "dst";
}

static const char *HowText(const FWsamOptions *o)
{
    return o->how == FWSAM_HOW_IN ? "in" : o->how == FWSAM_HOW_OUT ? "out" : "either";
}

static int IsTcpUdp(unsigned proto)
{
    return proto == IPPROTO_TCP || proto == IPPROTO_UDP;
}

static int FWsamIsRepeat(const FWsamOptions *o, unsigned long sip, unsigned long dip, unsigned proto,
                         unsigned short dp)
{
    unsigned char mode = static_cast<unsigned char>(o->how | o->who);
    unsigned long window = o->duration < FWSAM_REPEAT_WINDOW ? o->duration : FWSAM_REPEAT_WINDOW;
    for (const FWsamBlockSlot &s : FWsamLastBlocks) {
        int same;
        if (o->how == FWSAM_HOW_THIS)
            same = s.lastbsip == sip && s.lastbdip == dip && s.lastbproto == proto &&
                   (!IsTcpUdp(proto) || s.lastbdp == dp);
        else if (o->who == FWSAM_WHO_SRC)
            same = s.lastbsip == sip;
        else
            same = s.lastbdip == dip;
        if (same && s.lastbduration == o->duration && (s.lastbmode & 0xF8) == mode && btime - s.lastbtime < window)
            return 1;
    }
    return 0;
}

static void FWsamRecord(const FWsamOptions *o, unsigned long sip, unsigned long dip, unsigned proto,
                        unsigned short sp, unsigned short dp)
{
    lastbpointer = static_cast<unsigned short>((lastbpointer + 1) % FWSAM_RING);
    FWsamBlockSlot &s = FWsamLastBlocks[lastbpointer];
    s.lastbsip = sip;
    s.lastbdip = dip;
    s.lastbduration = o->duration;
    s.lastbmode = static_cast<unsigned char>(o->how | o->who | o->loglevel);
    s.lastbproto = static_cast<unsigned short>(proto);
    if (IsTcpUdp(proto)) {
        s.lastbsp = sp;
        s.lastbdp = dp;
    }
    s.lastbtime = btime;
}

/* What one BLOCK attempt at a station came to. */
enum BlockOutcome { BLOCK_DONE, BLOCK_DISABLE, BLOCK_AGAIN };

static enum BlockOutcome FWsamBlockAt(FWsamStation *st, int stationtry, Packet *p, const FWsamOptions *o,
                                      uint32_t sid)
{
    static const char *P = "DEBUG => [Alert_FWsam] ";
    HostText host(st);
    int fd = FWsamSocket(st, "ERROR => [Alert_FWsam] Funky socket error (socket)!\n",
                         "ERROR => [Alert_FWsam] Could not bind socket!\n");
    if (!FWsamConnect(fd, st)) {
        KqFailRunFailWith(
            &st->undelivered,
            "WARNING => [Alert_FWsam] Could not send block to host %s. Will try later.\n",
            host.text);
        close(fd);
        return BLOCK_DONE;
    }
    LogMessage("%sConnected to host %s.\n", P, host.text);

    unsigned proto = p->iph->ip_proto;
    unsigned char mode = static_cast<unsigned char>(o->how | o->who | o->loglevel);
    st->myseqno = static_cast<unsigned short>(st->myseqno + st->stationseqno);
    FWsamPacket req;
    memset(&req, 0, sizeof(req));
    req.endiancheck = 1;
    req.status = FWSAM_STATUS_BLOCK;
    req.version = FWSAM_VERSION;
    Put16(req.tavikseqno, st->myseqno);
    Put16(req.fwseqno, st->stationseqno);
    Put32(req.duration, static_cast<uint32_t>(o->duration));
    req.fwmode = mode;
    Put32(req.srcip, p->iph->ip_src.s_addr);
    Put32(req.dstip, p->iph->ip_dst.s_addr);
    Put16(req.protocol, proto);
    if (IsTcpUdp(proto)) {
        Put16(req.srcport, p->sp);
        Put16(req.dstport, p->dp);
    }
    Put32(req.sig_id, sid);

    LogMessage("%sSending BLOCK\n", P);
    LogMessage("%sTavik SeqNo:  %x\n", P, st->myseqno);
    LogMessage("%sMgmt SeqNo :  %x\n", P, st->stationseqno);
    LogMessage("%sStatus     :  %i\n", P, FWSAM_STATUS_BLOCK);
    LogMessage("%sMode       :  %i\n", P, mode);
    LogMessage("%sDuration   :  %li\n", P, static_cast<long>(o->duration));
    LogMessage("%sProtocol   :  %i\n", P, p->iph_api->iph_ret_proto(p));
    LogMessage("%sSrc IP     :  %s\n", P, kqip_to_str(p->iph_api->iph_ret_src(p)));
    LogMessage("%sDest IP    :  %s\n", P, kqip_to_str(p->iph_api->iph_ret_dst(p)));
    LogMessage("%sSrc Port   :  %i\n", P, p->sp);
    LogMessage("%sDest Port  :  %i\n", P, p->dp);
    LogMessage("%sSig_ID     :  %lu\n", P, static_cast<unsigned long>(sid));

    unsigned char wire[FWSAM_WIRE_SIZE + 16];
    if (!FWsamSend(fd, st, &req, wire)) {
        KqFailRunFailWith(
            &st->undelivered,
            "WARNING => [Alert_FWsam] Could not send to host %s. Will try again later.\n",
            host.text);
        close(fd);
        return BLOCK_DONE;
    }
    if (!FWsamReceive(fd, wire, FWSAM_REPLY_MS)) {
        KqFailRunFailWith(&st->undelivered,
                          "WARNING => [Alert_FWsam] Did not receive response from host %s. "
                          "Will try again later.\n",
                          host.text);
        close(fd);
        return BLOCK_DONE;
    }
    KqFailRunEnd(&st->undelivered);

    FWsamPacket reply;
    int fell_back = 0;
    int ok = FWsamDecipherReply(st, wire, &reply, 1, &fell_back);
    if (fell_back)
        LogMessage("INFO => [Alert_FWsam] Had to use initial key!\n");
    if (!ok) {
        close(fd);
        ErrorMessage("ERROR => [Alert_FWsam] Password mismatch! Ignoring host %s.\n", host.text);
        return BLOCK_DISABLE;
    }
    if (reply.version != FWSAM_VERSION) {
        close(fd);
        ErrorMessage("ERROR => [Alert_FWsam] Protocol version error! Ignoring host %s.\n", host.text);
        return BLOCK_DISABLE;
    }

    switch (reply.status) {
    case FWSAM_STATUS_ERROR:
        close(fd);
        if (stationtry > 1) {
            ErrorMessage("ERROR => [Alert_FWsam] Could not renegotiate key! Ignoring host %s.\n", host.text);
            return BLOCK_DISABLE;
        }
        if (!FWsamCheckIn(st)) {
            ErrorMessage("ERROR => [Alert_FWsam] Password mismatch! Ignoring host %s.\n", host.text);
            return BLOCK_DISABLE;
        }
        return BLOCK_AGAIN;
    case FWSAM_STATUS_OK:
    case FWSAM_STATUS_NEWKEY:
    case FWSAM_STATUS_RESYNC:
    case FWSAM_STATUS_HOLD:
        break;
    default:
        close(fd);
        ErrorMessage("ERROR => [Alert_FWsam] Funky handshake error! Ignoring host %s.\n", host.text);
        return BLOCK_DISABLE;
    }

    st->stationseqno = Get16(reply.fwseqno);
    st->lastcontact = time(nullptr);
    FWsamLogReply(P, &reply, st->stationseqno);
    FWsamCheckSeqNo("", host, st->myseqno, &reply);

    enum BlockOutcome outcome = BLOCK_DONE;
    unsigned char status = reply.status;
    if (status == FWSAM_STATUS_HOLD) {
        /* The agent decides later; its second answer is the one that counts. */
        status = FWSAM_STATUS_ERROR;
        FWsamPacket second;
        if (!FWsamReceive(fd, wire, FWSAM_HOLD_MS)) {
            KqFailRunFailWith(&st->undelivered,
                              "WARNING => [Alert_FWsam] Did not receive response from host %s. "
                              "Will try again later.\n",
                              host.text);
        } else {
            ok = FWsamDecipherReply(st, wire, &second, 1, &fell_back);
            if (fell_back)
                LogMessage("INFO => [Alert_FWsam] Had to use initial key again!\n");
            FWsamLogReply(P, &second, st->stationseqno);
            if (ok)
                FWsamCheckSeqNo("", host, st->myseqno, &second);
            if (!ok) {
                ErrorMessage("ERROR => [Alert_FWsam] Password mismatch! Ignoring host %s.\n", host.text);
                outcome = BLOCK_DISABLE;
            } else if (second.version != FWSAM_VERSION) {
                ErrorMessage("ERROR => [Alert_FWsam] Protocol version error! Ignoring host %s.\n", host.text);
                outcome = BLOCK_DISABLE;
            } else if (second.status != FWSAM_STATUS_OK && second.status != FWSAM_STATUS_NEWKEY &&
                       second.status != FWSAM_STATUS_RESYNC) {
                ErrorMessage("ERROR => [Alert_FWsam] Funky handshake error! Ignoring host %s.\n", host.text);
                outcome = BLOCK_DISABLE;
            } else {
                status = second.status;
                reply = second;
            }
        }
    }
    close(fd);

    if (status == FWSAM_STATUS_RESYNC) {
        memcpy(st->stationkey, st->initialkey, sizeof(st->stationkey));
        memcpy(st->fwkeymod, reply.duration, 4);
    }
    if (status == FWSAM_STATUS_NEWKEY || status == FWSAM_STATUS_RESYNC) {
        FWsamNewStationKey(st, &reply);
        LogMessage("%sGenerated new encryption key...\n", P);
    }
    return outcome;
}

void AlertFWsam(Packet *p, void *event, uint32_t event_type, void *arg)
{
    (void)event_type;
    if (event == nullptr) {
        LogMessage("DEBUG => [Alert_FWsam] NULL event!\n");
        return;
    }
    if (p == nullptr) {
        LogMessage("DEBUG => [Alert_FWsam] NULL packet!\n");
        return;
    }
    FWsamInstance *inst = static_cast<FWsamInstance *>(arg);
    if (inst == nullptr || inst->stations == nullptr) {
        LogMessage("DEBUG => [Alert_FWsam] NULL arg!\n");
        return;
    }
    /* A run of alerts with another packet is told by its first alert, and
     * counted when an IPv4 packet comes again or at exit. */
    if (p->family != AF_INET || p->iph == nullptr || p->iph_api == nullptr) {
        KqFailRunFailWith(&inst->non_ip4, "DEBUG => [Alert_FWsam] not acting on non-IP4 packet!\n");
        return;
    }
    KqFailRunEnd(&inst->non_ip4);

    const Unified2EventCommon *ev = static_cast<const Unified2EventCommon *>(event);
    uint32_t sid = ntohl(ev->signature_id);
    SigNode *sn = GetSigByGidSid(ntohl(ev->generator_id), sid, ntohl(ev->signature_revision));
    if (FWsamOptionField == nullptr)
        return;
    FWsamOptions *o = FWsamGetOption(sid);
    if (o == nullptr)
        return;

    if (btime == 0)
        for (FWsamBlockSlot &s : FWsamLastBlocks) {
            s.lastbproto = 0;
            s.lastbtime = 0;
        }
    LogMessage("DEBUG => [Alert_FWsam] Alert -> Msg=\"%s\"\n", SigNodeMsg(sn));
    LogMessage("DEBUG => [Alert_FWsam] Alert -> Option: %s[%s],%lu.\n", WhoText(o), HowText(o), o->duration);
    btime = static_cast<unsigned long>(time(nullptr));

    unsigned long sip = p->iph->ip_src.s_addr, dip = p->iph->ip_dst.s_addr;
    unsigned proto = p->iph->ip_proto;
    if (FWsamIsRepeat(o, sip, dip, proto, p->dp)) {
        LogMessage("DEBUG => [Alert_FWsam] Skipping repetitive block.\n");
        return;
    }
    FWsamRecord(o, sip, dip, proto, p->sp, p->dp);

    for (FWsamList *n = inst->stations; n != nullptr; n = n->next) {
        FWsamStation *st = n->station;
        if (st->refused) {
            KqFailRunFail(&st->undelivered, "its check-in reply could not be deciphered");
            continue;
        }
        enum BlockOutcome outcome = BLOCK_AGAIN;
        /* At most one check-in and one repeated BLOCK per station and event. */
        for (int stationtry = 1; outcome == BLOCK_AGAIN && StationEnabled(st); stationtry++) {
            outcome = FWsamBlockAt(st, stationtry, p, o, sid);
            if (outcome == BLOCK_DISABLE)
                memset(&st->stationip.ip, 0, sizeof(st->stationip.ip));
        }
    }
}

/* ---- clean exit ---------------------------------------------------------- */

void FWsamFree(FWsamList *list)
{
    while (list != nullptr) {
        FWsamList *next = list->next;
        if (list->owned) {
            KqFailRunExit(&list->station->undelivered);
            FreeStation(list->station);
        }
        free(list);
        list = next;
    }
    while (FWsamStationList != nullptr) {
        FWsamList *next = FWsamStationList->next;
        FWsamStation *st = FWsamStationList->station;
        KqFailRunExit(&st->undelivered);
        if (StationEnabled(st))
            FWsamCheckOut(st);
        FreeStation(st);
        free(FWsamStationList);
        FWsamStationList = next;
    }
    FWsamFreeMap();
}

static void FWsamInstanceFree(FWsamInstance *inst)
{
    KqFailRunExit(&inst->non_ip4);
    FWsamFree(inst->stations);
    delete inst;
}

void AlertFWsamCleanExitFunc(int signal, void *arg)
{
    (void)signal;
    LogMessage("DEBUG => [Alert_FWsam](AlertFWsamCleanExitFunc) Exiting...\n");
    FWsamInstanceFree(static_cast<FWsamInstance *>(arg));
}

void AlertFWsamRestartFunc(int signal, void *arg)
{
    (void)signal;
    LogMessage("DEBUG => [Alert_FWsam](AlertFWsamRestartFunc) Restarting...\n");
    FWsamInstanceFree(static_cast<FWsamInstance *>(arg));
}

/* ---- setup --------------------------------------------------------------- */

void AlertFWsamSetup(void)
{
    RegisterOutputPlugin("alert_fwsam", OUTPUT_TYPE_FLAG__ALERT, AlertFWsamInit);
    LogMessage("DEBUG => [Alert_FWsam](AlertFWsamSetup) Output plugin is plugged in...\n");
}
