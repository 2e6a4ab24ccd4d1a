/* alert_unixsock: one fixed-size Alertpkt record per alert to a unix-domain
 * socket that another process on this host has bound.
 *
 *   output alert_unixsock[: <socket name> [sync]]
 *
 * Without sync every record is one datagram.  When the receiver's queue is
 * full the record waits up to a second for room; a record that finds none
 * is dropped, and so is every later one that does not fit at once, until
 * the receiver takes one again: a receiver that stopped reading costs one
 * second, not one per record.  A receiver that is gone loses the records at
 * once.  With sync the socket is a sequenced-packet one and every record
 * waits for the receiver's one-byte answer, with no time-out but giving way
 * to a stop signal. */
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "conf.h"
#include "corvane.h"
#include "decode.h"
#include "map.h"
#include "output-plugins/shared/fail_run.h"
#include "parser.h"
#include "plugbase.h"
#include "unified2.h"
#include "util.h"

typedef struct _TpoAlertUnixSockData {
    char *filename;
    int alertsd;
    int sync;
    std::string subject; /* "alert_unixsock: sending alerts to '<path>'" */
    KqFailRun drops;     /* records the receiver did not take */
} TpoAlertUnixSockData;

#define ALERTMSG_LENGTH 256
#define SNAPLEN 1514

/* The receiver reads this record as the host lays it out: host byte order
 * and natural alignment, except the event, which stays in the spool's
 * network order. */
typedef struct _Alertpkt {
    uint8_t alertmsg[ALERTMSG_LENGTH];
    struct pcap_pkthdr pkth;
    uint32_t dlthdr;
    uint32_t nethdr;
    uint32_t transhdr;
    uint32_t data;
    uint32_t val;
    uint8_t pkt[SNAPLEN];
    alignas(4) Unified2EventCommon event; /* the spool record is packed; receivers see it aligned */
} Alertpkt;

static_assert(sizeof(Alertpkt) == 1856 && offsetof(Alertpkt, pkth) == 256 && offsetof(Alertpkt, dlthdr) == 280 &&
                  offsetof(Alertpkt, val) == 296 && offsetof(Alertpkt, pkt) == 300 &&
                  offsetof(Alertpkt, event) == 1816,
              "the Alertpkt layout is what receivers read");

#define NOPACKET_STRUCT 0x1
#define NO_TRANSPORT_HDR 0x2

/* How long a datagram waits for room in a full receiver queue. */
#define ROOM_WAIT_MS 1000
/* A sync wait looks for a stop signal at least this often: a signal that
 * lands just before poll starts is seen within one slice. */
#define STOP_SLICE_MS 250

/* One record, cleared and reused for every alert of every instance. */
static Alertpkt alertpkt;

void AlertUnixSockInit(char *args);
TpoAlertUnixSockData *ParseAlertUnixSockArgs(char *args);
void OpenAlertSock(TpoAlertUnixSockData *data);
void AlertUnixSock(Packet *p, void *event, uint32_t event_type, void *arg);
void CloseAlertSock(TpoAlertUnixSockData *data);
void AlertUnixSockCleanExit(int signal, void *arg);
void AlertUnixSockRestart(int signal, void *arg);

/* ---- arguments ------------------------------------------------------------ */

TpoAlertUnixSockData *ParseAlertUnixSockArgs(char *args)
{
    TpoAlertUnixSockData *data = new TpoAlertUnixSockData{};
    data->alertsd = -1;
    int count = 0;
    char **toks = mSplit(args != nullptr ? args : "", " \t", 0, &count, '\\');
    const char *name = count > 0 ? toks[0] : "corvane_alert";
    if (count > 1) {
        if (strcasecmp(toks[1], "sync") != 0)
            OutputArgError("alert_unixsock:", toks[1]);
        data->sync = 1;
    }
    if (count > 2)
        OutputArgError("alert_unixsock:", toks[2]);
    data->filename = ProcessFileOption(corvane_conf_for_parsing, name);
    mSplitFree(&toks, count);

    /* A cut path would name some other socket.  A path filling the whole
     * field needs no NUL: the address length passed covers the field. */
    if (strlen(data->filename) > sizeof(sockaddr_un::sun_path))
        FatalError("alert_unixsock: socket path in %s(%i) is longer than a unix socket address holds (%zu "
                   "characters): %s\n",
                   file_name != nullptr ? file_name : "", file_line, sizeof(sockaddr_un::sun_path),
                   data->filename);
    data->subject = std::string("alert_unixsock: sending alerts to '") + data->filename + "'";
    data->drops.subject = data->subject.c_str();
    return data;
}

void AlertUnixSockInit(char *args)
{
    TpoAlertUnixSockData *data = ParseAlertUnixSockArgs(args);
    OpenAlertSock(data);
    AddFuncToOutputList(AlertUnixSock, OUTPUT_TYPE__ALERT, data);
    AddFuncToCleanExitList(AlertUnixSockCleanExit, data);
    AddFuncToRestartList(AlertUnixSockRestart, data);
}

void OpenAlertSock(TpoAlertUnixSockData *data)
{
    if (access(data->filename, W_OK) != 0)
        ErrorMessage("alert_unixsock: %s file doesn't exist or isn't writable!\n", data->filename);
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, data->filename, strlen(data->filename));

    data->alertsd = socket(AF_UNIX, (data->sync ? SOCK_SEQPACKET : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
    if (data->alertsd < 0)
        FatalError("alert_unixsock: socket() call failed: %s\n", strerror(errno));
    if (connect(data->alertsd, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) != 0)
        FatalError("alert_unixsock: connect() to '%s' failed: %s\n", data->filename, strerror(errno));
}

/* ---- output --------------------------------------------------------------- */

static uint32_t Offset(const Packet *p, const void *hdr)
{
    return static_cast<uint32_t>(static_cast<const uint8_t *>(hdr) - p->pkt);
}

static void FillHeaderOffsets(Alertpkt *ap, Packet *p)
{
    if (p->eh != nullptr)
        ap->dlthdr = Offset(p, p->eh);
    if (p->family != 0 && p->iph != nullptr) {
        ap->nethdr = Offset(p, p->iph);
        const void *trans = nullptr;
        switch (p->iph_api != nullptr ? p->iph_api->iph_ret_proto(p) : 0) {
        case IPPROTO_ICMP:
            trans = p->icmph;
            break;
        case IPPROTO_TCP:
            trans = p->tcph;
            break;
        case IPPROTO_UDP:
            trans = p->udph;
            break;
        default:
            ap->val |= NO_TRANSPORT_HDR;
        }
        if (trans != nullptr)
            ap->transhdr = Offset(p, trans);
    }
    if (p->data != nullptr)
        ap->data = Offset(p, p->data);
}

/* A datagram that finds the receiver's queue full waits up to a second for
 * room, unless a run of drops is open: a receiver that took nothing in that
 * second is not waited for again until it takes a record.  True when the
 * record was taken; errno tells why not. */
static bool SendDatagram(TpoAlertUnixSockData *data, const Alertpkt *ap)
{
    using Clock = std::chrono::steady_clock;
    Clock::time_point deadline{};
    bool waiting = false;
    for (;;) {
        ssize_t n = send(data->alertsd, ap, sizeof(*ap), MSG_DONTWAIT);
        if (n == static_cast<ssize_t>(sizeof(*ap)))
            return true;
        if (n >= 0) {
            errno = EMSGSIZE;
            return false;
        }
        if (errno == EINTR)
            continue;
        if ((errno != EAGAIN && errno != EWOULDBLOCK) || KqFailRunOpen(&data->drops))
            return false;
        if (!waiting) {
            deadline = Clock::now() + std::chrono::milliseconds(ROOM_WAIT_MS);
            waiting = true;
        }
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return false;
        /* The next send tells what came of the wait. */
        struct pollfd pfd = {data->alertsd, POLLOUT, 0};
        poll(&pfd, 1, static_cast<int>(left));
    }
}

static void NoteDatagram(TpoAlertUnixSockData *data, bool sent)
{
    if (sent) {
        KqFailRunEnd(&data->drops);
        return;
    }
    int err = errno;
    KqFailRunFail(&data->drops, err == EAGAIN || err == EWOULDBLOCK
                                    ? "its queue stayed full for a second"
                                    : strerror(err));
}

/* Waits until the sync socket is ready for events.  While it is not, a
 * stop signal ends the wait and the process, through the clean exit with
 * the signal's status; the bookmark still names the record before this
 * one, so the next run sends it again.  Through a HUP it goes on waiting. */
static void SyncWait(TpoAlertUnixSockData *data, short events)
{
    struct pollfd pfd = {data->alertsd, events, 0};
    for (;;) {
        int n = poll(&pfd, 1, IsStopSignal(exit_signal) ? 0 : STOP_SLICE_MS);
        if (n > 0 || (n < 0 && errno != EINTR))
            return; /* the next call on the socket tells what came of it */
        if (IsStopSignal(exit_signal))
            SignalCheck();
    }
}

/* A receiver that closed gives EPIPE here rather than a SIGPIPE that would
 * end the process without its clean exit. */
static void SendSync(TpoAlertUnixSockData *data, const Alertpkt *ap)
{
    while (send(data->alertsd, ap, sizeof(*ap), MSG_NOSIGNAL | MSG_DONTWAIT) < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            FatalError("alert_unixsock: error writing alert to '%s': %s!\n", data->filename,
                       strerror(errno));
        SyncWait(data, POLLOUT);
    }
    /* The answer's value is not used; end of stream counts as one. */
    char answer;
    SyncWait(data, POLLIN);
    while (recv(data->alertsd, &answer, 1, MSG_DONTWAIT) < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            FatalError("alert_unixsock: error reading response from '%s': %s!\n", data->filename,
                       strerror(errno));
        SyncWait(data, POLLIN);
    }
}

void AlertUnixSock(Packet *p, void *event, uint32_t event_type, void *arg)
{
    (void)event_type;
    if (p == nullptr || event == nullptr || arg == nullptr)
        return;
    TpoAlertUnixSockData *data = static_cast<TpoAlertUnixSockData *>(arg);
    Alertpkt *ap = &alertpkt;
    const Unified2EventCommon *ev = static_cast<const Unified2EventCommon *>(event);
    memset(ap, 0, sizeof(*ap));
    memcpy(&ap->event, ev, sizeof(ap->event));

    if (p->pkt != nullptr && p->pkth != nullptr) {
        ap->pkth = *p->pkth;
        memcpy(ap->pkt, p->pkt, p->pkth->caplen < SNAPLEN ? p->pkth->caplen : SNAPLEN);
    } else {
        ap->val |= NOPACKET_STRUCT;
    }
    SigNode *sn = GetSigByGidSid(ntohl(ev->generator_id), ntohl(ev->signature_id), ntohl(ev->signature_revision));
    strncpy(reinterpret_cast<char *>(ap->alertmsg), SigNodeMsg(sn), ALERTMSG_LENGTH - 1);
    if (!(ap->val & NOPACKET_STRUCT))
        FillHeaderOffsets(ap, p);

    if (data->alertsd < 0)
        return;
    if (data->sync)
        SendSync(data, ap);
    else
        NoteDatagram(data, SendDatagram(data, ap));
}

/* ---- clean exit ----------------------------------------------------------- */

void CloseAlertSock(TpoAlertUnixSockData *data)
{
    if (data->alertsd >= 0) {
        close(data->alertsd);
        data->alertsd = -1;
    }
}

void AlertUnixSockCleanExit(int signal, void *arg)
{
    (void)signal;
    TpoAlertUnixSockData *data = static_cast<TpoAlertUnixSockData *>(arg);
    if (data == nullptr)
        return;
    KqFailRunExit(&data->drops);
    CloseAlertSock(data);
    free(data->filename);
    delete data;
}

void AlertUnixSockRestart(int signal, void *arg)
{
    AlertUnixSockCleanExit(signal, arg);
}

/* ---- setup ---------------------------------------------------------------- */

void AlertUnixSockSetup(void)
{
    RegisterOutputPlugin("alert_unixsock", OUTPUT_TYPE_FLAG__ALERT, AlertUnixSockInit);
    DEBUG_MSG(DEBUG_INIT, "Output plugin: AlertUnixSock is setup...\n");
}
