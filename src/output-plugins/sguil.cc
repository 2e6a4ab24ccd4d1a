/* sguil: every event goes as one RTEVENT Tcl list of 47 elements to the
 * sensor agent on the local host, which confirms each one by its number.
 *
 *   output sguil: [agent_port=<port>] [sensor_name=<name>] [tag_path=<path>] [passwd=<text>]
 *
 * The link is synchronous: every line waits up to 15 seconds for its
 * answer, and the whole process waits with it. */
#include "output-plugins/sguil.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <tcl.h>

#include <chrono>
#include <string>

#include "conf.h"
#include "corvane.h"
#include "decode.h"
#include "encode.h"
#include "map.h"
#include "output-plugins/shared/fail_run.h"
#include "plugbase.h"
#include "process.h"
#include "unified2.h"
#include "util.h"

typedef struct _TpoSguilData {
    char *sensor_name;
    char *tag_path;
    char *passwd;
    u_int16_t sensor_id;
    u_int32_t event_id_min; /* oldest event number still to be confirmed */
    u_int32_t event_id_max; /* number of the next event line */
    u_int16_t agent_port;
    int agent_sock; /* -1: none; 0 is a real socket when standard input is closed */
    char *args;
    SguilRecvState recv;
    Tcl_DString list; /* the event line, kept between events to reuse its storage */
    char *hex;        /* payload text, ENCODE_BUFFER_SIZE bytes once needed */
    KqFailRun ipv6;   /* alerts left unsent for their IPv6 packet */
} TpoSguilData;

/* Registration requests that timed out and may still be answered; lives for
 * the whole process. */
unsigned int sguil_agent_setup_timeouts = 0;

#define SGUIL_AGENT_PORT 7735
#define SGUIL_WAIT_SECS 15
#define SGUIL_TEST_MODE_ATTEMPTS 4
/* A send that fails is tried again on a new connection this many times in
 * all, so a dead agent ends the process instead of looping. */
#define SGUIL_SEND_TRIES 3
#define SGUIL_MAX_OPTIONS 31
#define SGUIL_ELEMENT_SIZE 128

void SguilInit(char *args);
TpoSguilData *InitSguilData(char *args);
void SguilInitFinalize(int signal, void *arg);
void ParseSguilArgs(TpoSguilData *ssd_data);
int SguilSensorAgentConnect(TpoSguilData *ssd_data);
int SguilSensorAgentInit(TpoSguilData *ssd_data);
int SguilSendAgentMsg(TpoSguilData *data, const char *msg, size_t len);
int SguilRecvAgentMsg(TpoSguilData *ssd_data, char *line_to_return);
int SguilRTEventMsg(TpoSguilData *data, const char *msg, size_t len);
void Sguil(Packet *p, void *event, uint32_t event_type, void *arg);
void SguilCleanExitFunc(int signal, void *arg);
void SguilRestartFunc(int signal, void *arg);

/* ---- arguments ------------------------------------------------------------ */

TpoSguilData *InitSguilData(char *args)
{
    if (args == nullptr) {
        ErrorMessage("sguil: you must supply arguments for sguil plugin\n");
        FatalError("%s", "");
    }
    TpoSguilData *data = static_cast<TpoSguilData *>(TavikAlloc(sizeof(TpoSguilData)));
    data->args = TavikStrdup(args);
    data->agent_sock = -1;
    Tcl_DStringInit(&data->list);
    data->ipv6 = KqFailRun{.subject = "[Sguil] sending alerts",
                           .unit = "alerts with an IPv6 packet",
                           .unit_one = "alert with an IPv6 packet",
                           .outcome = "ignored",
                           .info = true};
    return data;
}

/* A text option may be given once and needs a value. */
static void SguilTextOption(char **slot, const char *value, const char *error)
{
    if (value == nullptr || *value == '\0' || *slot != nullptr) {
        LogMessage("%s", error);
        return;
    }
    *slot = TavikStrdup(value);
}

void ParseSguilArgs(TpoSguilData *ssd_data)
{
    if (ssd_data->args == nullptr) {
        ErrorMessage("sguil: you must supply arguments for sguil plugin\n");
        FatalError("%s", "");
    }
    ssd_data->agent_port = 0;
    int count = 0;
    char **toks = mSplit(ssd_data->args, ", ", SGUIL_MAX_OPTIONS, &count, '\\');
    for (int i = 0; i < count; i++) {
        char *option = toks[i];
        while (*option == ' ' || *option == '\t')
            option++;
        char *eq = strchr(option, '=');
        std::string key = eq != nullptr ? std::string(option, eq) : std::string(option);
        const char *value = eq != nullptr ? eq + 1 : nullptr;
        /* A key counts when it begins with the keyword. */
        auto is = [&key](const char *kw) { return strncasecmp(key.c_str(), kw, strlen(kw)) == 0; };
        if (is("agent_port")) {
            if (value == nullptr || *value == '\0')
                LogMessage("sguil: agent_port error\n");
            else
                ssd_data->agent_port = static_cast<u_int16_t>(strtol(value, nullptr, 10));
        } else if (is("tag_path")) {
            SguilTextOption(&ssd_data->tag_path, value, "sguil: tag_path error\n");
        } else if (is("sensor_name")) {
            SguilTextOption(&ssd_data->sensor_name, value, "sguil: sensor_name error\n");
        } else if (is("passwd")) {
            SguilTextOption(&ssd_data->passwd, value, "sguil: passwd error\n");
        } else {
            LogMessage("sguil: unrecognised argument = %s\n", option);
        }
    }
    mSplitFree(&toks, count);
    if (ssd_data->agent_port == 0)
        ssd_data->agent_port = SGUIL_AGENT_PORT;
}

void SguilInit(char *args)
{
    DEBUG_MSG(DEBUG_LOG, "Output: Sguil initialized\n");
    TpoSguilData *data = InitSguilData(args);
    /* On the clean-exit list from the start, so that a fatal error while
     * the link starts still releases the record. */
    AddFuncToCleanExitList(SguilCleanExitFunc, data);
    AddFuncToPostConfigList(SguilInitFinalize, data);
}

void SguilInitFinalize(int signal, void *arg)
{
    (void)signal;
    TpoSguilData *data = static_cast<TpoSguilData *>(arg);
    if (data == nullptr)
        FatalError("sguil:  data uninitialized\n");
    ParseSguilArgs(data);
    if (data->sensor_name == nullptr) {
        char *name = TavikStrdup(GetUniqueName(corvane_conf->interface != nullptr ? corvane_conf->interface
                                                                                : (char *)"NULL"));
        size_t len = strlen(name);
        if (len > 0 && name[len - 1] == '\n')
            name[len - 1] = '\0';
        data->sensor_name = name;
    }
    if (!CvLogQuiet()) {
        LogMessage("sguil:  sensor name = %s\n", data->sensor_name);
        LogMessage("sguil:  agent port =  %u\n", data->agent_port);
    }
    /* The agent protocol has no place for a password: it is kept as given
     * and never sent or shown. */
    if (data->passwd != nullptr)
        LogMessage("sguil:  passwd is not used by the sensor agent link\n");

    if (SguilSensorAgentConnect(data) == 0) {
        if (CvLogVerbose())
            LogMessage("sguil: Waiting for sid and cid from sensor_agent.\n");
        while (SguilSensorAgentInit(data) == 1)
            ;
    }
    AddFuncToOutputList(Sguil, OUTPUT_TYPE__ALERT, data);
    AddFuncToRestartList(SguilRestartFunc, data);
}

/* ---- agent link ----------------------------------------------------------- */

static void SguilAgentClose(TpoSguilData *data)
{
    if (data->agent_sock >= 0)
        close(data->agent_sock);
    data->agent_sock = -1;
}

/* Sleeps, ending early when a stop or re-initialisation flag is set. */
static void SguilPause(int seconds)
{
    struct timespec left = {seconds, 0};
    while (exit_signal == 0 && nanosleep(&left, &left) != 0 && errno == EINTR)
        ;
}

int SguilSensorAgentConnect(TpoSguilData *ssd_data)
{
    int failed = 0;
    while (exit_signal == 0) {
        int sock = socket(AF_INET, SOCK_STREAM, 0);
        if (sock < 0)
            FatalError("sguil:  Can't open a local socket.\n");
        struct sockaddr_in sa;
        memset(&sa, 0, sizeof(sa));
        sa.sin_family = AF_INET;
        sa.sin_port = htons(ssd_data->agent_port);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(sock, reinterpret_cast<struct sockaddr *>(&sa), sizeof(sa)) == 0) {
            ssd_data->agent_sock = sock;
            memset(&ssd_data->recv, 0, sizeof(ssd_data->recv));
            LogMessage("sguil:  Connected to localhost on %u.\n", ssd_data->agent_port);
            return 0;
        }
        LogMessage("sguil:  Can't connect to localhost on TCP port %u.\n", ssd_data->agent_port);
        close(sock);
        if (CvTestMode() && ++failed == SGUIL_TEST_MODE_ATTEMPTS)
            FatalError("sguil:  Unable to connect after 4 attempts\n");
        LogMessage("sguil:  Waiting 15 secs to try again.\n");
        SguilPause(SGUIL_WAIT_SECS);
    }
    return 1;
}

/* 1 when the socket is ready for events (POLLIN or POLLOUT), 0 after the
 * link's wait, -1 when a flag ended the wait.  A poll is never restarted
 * after a signal, so a stop or re-initialisation ends it at once. */
static int SguilWaitReady(int sock, short events)
{
    using clock = std::chrono::steady_clock;
    const clock::time_point deadline = clock::now() + std::chrono::seconds(SGUIL_WAIT_SECS);
    for (;;) {
        if (exit_signal != 0)
            return -1;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
        if (left <= 0)
            return 0;
        struct pollfd pfd = {sock, events, 0};
        int r = poll(&pfd, 1, static_cast<int>(left));
        if (r > 0)
            return 1;
        if (r == 0)
            return 0;
        if (errno != EINTR)
            return 1; /* the read or send that follows reports the failure */
    }
}

/* The text and its newline, all of it: a short send goes on with the rest.
 * MSG_NOSIGNAL keeps a vanished agent from ending the process with SIGPIPE.
 * The send never blocks: an agent that stops reading fills the socket's
 * buffers, and a send waiting in the kernel would outlast a stop signal
 * (the handlers restart system calls).  No progress within the link's wait
 * counts as a failed send.  0 when sent, -1 when the send failed or a flag
 * interrupted it. */
static int SguilSendLine(int sock, const char *text, size_t len)
{
    struct iovec iov[2] = {{const_cast<char *>(text), len}, {const_cast<char *>("\n"), 1}};
    struct msghdr mh;
    memset(&mh, 0, sizeof(mh));
    mh.msg_iov = iov;
    mh.msg_iovlen = 2;
    while (mh.msg_iovlen > 0) {
        ssize_t n = sendmsg(sock, &mh, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR && exit_signal == 0)
                continue;
            if ((errno == EAGAIN || errno == EWOULDBLOCK) && SguilWaitReady(sock, POLLOUT) > 0)
                continue;
            return -1;
        }
        while (mh.msg_iovlen > 0 && static_cast<size_t>(n) >= mh.msg_iov->iov_len) {
            n -= static_cast<ssize_t>(mh.msg_iov->iov_len);
            mh.msg_iov++;
            mh.msg_iovlen--;
        }
        if (mh.msg_iovlen > 0) {
            mh.msg_iov->iov_base = static_cast<char *>(mh.msg_iov->iov_base) + n;
            mh.msg_iov->iov_len -= static_cast<size_t>(n);
        }
    }
    return 0;
}

/* 0 when the line went out; non-zero when every try failed or a flag ended
 * the reconnection. */
int SguilSendAgentMsg(TpoSguilData *data, const char *msg, size_t len)
{
    DEBUG_MSG(DEBUG_LOG, "sguil: sending \"%s\"", msg);
    for (int tries = 1;; tries++) {
        if (data->agent_sock >= 0 && SguilSendLine(data->agent_sock, msg, len) == 0)
            return 0;
        if (exit_signal != 0)
            return 1;
        if (CvLogVerbose())
            LogMessage("sguil: Lost connection to sensor_agent.\n");
        if (tries == SGUIL_SEND_TRIES)
            return 1;
        SguilAgentClose(data);
        if (SguilSensorAgentConnect(data) != 0)
            return 1;
    }
}

int SguilRecvAgentMsg(TpoSguilData *ssd_data, char *line_to_return)
{
    size_t line_len = 0;
    SguilRecvState *rs = &ssd_data->recv;
    for (;;) {
        if (exit_signal != 0)
            return 0;
        if (rs->pos >= rs->len) {
            int w = SguilWaitReady(ssd_data->agent_sock, POLLIN);
            if (w < 0)
                return 0;
            if (w == 0) {
                if (CvLogVerbose())
                    LogMessage("sguil: Timed out waiting for response.\n");
                return 1;
            }
            memset(rs->buf, 0, sizeof(rs->buf));
            rs->pos = 0;
            ssize_t n = recv(ssd_data->agent_sock, rs->buf, sizeof(rs->buf), 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                ErrorMessage(n < 0 ? "ERROR: Unable to read data.\n" : "ERROR: Connecton closed by client\n");
                SguilAgentClose(ssd_data);
                /* A part line of the old connection would only prefix the
                 * new connection's first answer. */
                memset(line_to_return, 0, SGUIL_LINE_SIZE);
                line_len = 0;
                /* The sensor id and the event numbers carry on: no new
                 * registration. */
                if (SguilSensorAgentConnect(ssd_data) != 0)
                    return 0;
                continue;
            }
            rs->len = static_cast<size_t>(n);
        }
        if (SguilLineTake(rs, line_to_return, &line_len))
            return static_cast<int>(line_len);
    }
}

int SguilSensorAgentInit(TpoSguilData *ssd_data)
{
    std::string request = std::string("SidCidRequest ") + ssd_data->sensor_name;
    if (SguilSendAgentMsg(ssd_data, request.c_str(), request.size()) != 0) {
        if (exit_signal != 0)
            return 0;
        FatalError("sguil: Unable to send the registration to sensor agent.\n");
    }
    char line[SGUIL_LINE_SIZE];
    memset(line, 0, sizeof(line));
    int r = SguilRecvAgentMsg(ssd_data, line);
    if (r == 1) {
        if (CvLogVerbose())
            LogMessage("sguil: Agent registration timed out, retrying\n");
        sguil_agent_setup_timeouts++;
        return 1;
    }
    if (r == 0)
        return 0;
    DEBUG_MSG(DEBUG_LOG, "sguil: received \"%s\"", line);
    uint32_t last_cid = 0;
    if (SguilParseSidCidResponse(line, &ssd_data->sensor_id, &last_cid) != 0)
        FatalError("sguil: Expected SidCidResponse and got '%s'\n", line);
    if (CvLogVerbose())
        LogMessage("sguil: sensor ID = %u\nsguil: last cid = %u\n", ssd_data->sensor_id, last_cid);
    ssd_data->event_id_min = last_cid + 1;
    ssd_data->event_id_max = last_cid + 1;
    return 0;
}

int SguilRTEventMsg(TpoSguilData *data, const char *msg, size_t len)
{
    char line[SGUIL_LINE_SIZE];
    for (;;) {
        if (SguilSendAgentMsg(data, msg, len) != 0)
            return exit_signal != 0 ? 0 : 1;
        memset(line, 0, sizeof(line));
        int r = SguilRecvAgentMsg(data, line);
        if (r == 0)
            return 0;
        if (r != 1)
            break;
        /* A silent agent gets the same line again; it may see it twice. */
        if (CvLogVerbose())
            LogMessage("sguil: Retrying\n");
    }
    if (CvLogVerbose())
        LogMessage("sguil: Received: %s", line);
    switch (SguilParseAnswer(line, data->event_id_max, data->event_id_min, sguil_agent_setup_timeouts > 0)) {
    case SGUIL_ANSWER_LATE_SIDCID:
        /* This event's Confirm then arrives during a later exchange. */
        sguil_agent_setup_timeouts--;
        if (CvLogVerbose())
            LogMessage("sguil: Ignored: %s", line);
        break;
    case SGUIL_ANSWER_MALFORMED:
        FatalError("sguil: Malformed response, expected \"Confirm %u\", got: %s\n", data->event_id_max, line);
    case SGUIL_ANSWER_UNEXPECTED:
        FatalError("sguil: Expected Confirm %u and got: %s\n", data->event_id_max, line);
    case SGUIL_ANSWER_DELAYED_CONFIRM:
        if (CvLogVerbose())
            LogMessage("sguil: processed delayed Confirm: %s", line);
        data->event_id_min++;
        break;
    case SGUIL_ANSWER_CONFIRM:
        data->event_id_min++;
        break;
    case SGUIL_ANSWER_IGNORED:
        break;
    }
    return 0;
}

/* ---- agent lines, free of sockets ----------------------------------------- */

bool SguilLineTake(SguilRecvState *rs, char *line, size_t *line_len)
{
    while (rs->pos < rs->len) {
        char c = rs->buf[rs->pos++];
        if (c == '\n') {
            rs->discarding = false;
            line[(*line_len)++] = '\n';
            line[*line_len] = '\0';
            if (rs->pos >= rs->len)
                rs->pos = rs->len = 0;
            return true;
        }
        if (rs->discarding)
            continue;
        if (*line_len >= SGUIL_LINE_SIZE - 2) {
            rs->discarding = true;
            continue;
        }
        line[(*line_len)++] = c;
    }
    rs->pos = rs->len = 0;
    return false;
}

namespace {

struct Word {
    const char *p;
    size_t n;
};

/* Splits at blanks into at most max words, the last one holding the rest of
 * the text; trailing white space (the newline) belongs to no word. */
int SguilWords(const char *line, Word *words, int max)
{
    int count = 0;
    const char *p = line;
    while (*p == ' ')
        p++;
    while (*p != '\0' && count < max) {
        const char *start = p;
        if (count == max - 1)
            p += strlen(p);
        else
            while (*p != '\0' && *p != ' ')
                p++;
        size_t n = static_cast<size_t>(p - start);
        while (n > 0 && (start[n - 1] == ' ' || start[n - 1] == '\t' || start[n - 1] == '\r' || start[n - 1] == '\n'))
            n--;
        if (n > 0)
            words[count++] = {start, n};
        while (*p == ' ')
            p++;
    }
    return count;
}

bool WordIs(const Word &w, const char *text)
{
    return w.n == strlen(text) && strncasecmp(w.p, text, w.n) == 0;
}

} // namespace

int SguilParseSidCidResponse(const char *line, uint16_t *sensor_id, uint32_t *last_cid)
{
    Word w[3];
    if (SguilWords(line, w, 3) < 3 || !WordIs(w[0], "SidCidResponse"))
        return -1;
    *sensor_id = static_cast<uint16_t>(strtoll(w[1].p, nullptr, 10));
    *last_cid = static_cast<uint32_t>(strtoll(w[2].p, nullptr, 10));
    return 0;
}

SguilAnswer SguilParseAnswer(const char *line, uint32_t expected, uint32_t oldest, bool late_sidcid)
{
    Word w[2];
    int n = SguilWords(line, w, 2);
    if (late_sidcid && n >= 1 && WordIs(w[0], "SidCidResponse"))
        return SGUIL_ANSWER_LATE_SIDCID;
    if (n < 2)
        return SGUIL_ANSWER_MALFORMED;
    long long number = strtoll(w[1].p, nullptr, 10);
    if (number < 0)
        return SGUIL_ANSWER_MALFORMED;
    if (!WordIs(w[0], "Confirm"))
        return SGUIL_ANSWER_IGNORED;
    if (static_cast<uint32_t>(number) == expected)
        return SGUIL_ANSWER_CONFIRM;
    return static_cast<uint32_t>(number) == oldest ? SGUIL_ANSWER_DELAYED_CONFIRM : SGUIL_ANSWER_UNEXPECTED;
}

/* ---- output --------------------------------------------------------------- */

static void AppendEmpty(Tcl_DString *list, int count)
{
    while (count-- > 0)
        Tcl_DStringAppendElement(list, "");
}

static void AppendUnsigned(Tcl_DString *list, uint32_t value)
{
    char buf[SGUIL_ELEMENT_SIZE];
    TavikSnprintf(buf, sizeof(buf), "%u", value);
    Tcl_DStringAppendElement(list, buf);
}

static void AppendSigned(Tcl_DString *list, uint32_t value)
{
    char buf[SGUIL_ELEMENT_SIZE];
    TavikSnprintf(buf, sizeof(buf), "%d", static_cast<int32_t>(value));
    Tcl_DStringAppendElement(list, buf);
}

/* An address in network order, as its 32-bit value (first octet most
 * significant) and as dotted text. */
static void AppendAddress(Tcl_DString *list, const uint8_t *addr)
{
    char buf[SGUIL_ELEMENT_SIZE];
    AppendUnsigned(list, static_cast<uint32_t>(addr[0]) << 24 | static_cast<uint32_t>(addr[1]) << 16 |
                             static_cast<uint32_t>(addr[2]) << 8 | addr[3]);
    TavikSnprintf(buf, sizeof(buf), "%u.%u.%u.%u", addr[0], addr[1], addr[2], addr[3]);
    Tcl_DStringAppendElement(list, buf);
}

static void SguilTimestamp(u_int32_t sec, char *buf, size_t size)
{
    time_t t = static_cast<time_t>(sec);
    struct tm tm;
    if (CvOutputUseUtc())
        gmtime_r(&t, &tm);
    else
        localtime_r(&t, &tm);
    TavikSnprintf(buf, size, "%04i-%02i-%02i %02i:%02i:%02i", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
}

int SguilAppendIPHdrData(Tcl_DString *list, Packet *p)
{
    const IPHdr *ip = p->iph;
    uint16_t off = ntohs(ip->ip_off);
    AppendAddress(list, reinterpret_cast<const uint8_t *>(&ip->ip_src));
    AppendAddress(list, reinterpret_cast<const uint8_t *>(&ip->ip_dst));
    AppendUnsigned(list, ip->ip_proto);
    AppendUnsigned(list, ip->ip_verhl >> 4);
    AppendUnsigned(list, ip->ip_verhl & 0x0f);
    AppendUnsigned(list, ip->ip_tos);
    AppendUnsigned(list, ntohs(ip->ip_len));
    AppendUnsigned(list, ntohs(ip->ip_id));
    AppendUnsigned(list, off >> 13);
    AppendUnsigned(list, off & 0x1fff);
    AppendUnsigned(list, ip->ip_ttl);
    AppendUnsigned(list, ntohs(ip->ip_csum));
    return 0;
}

/* Types 99 and 104 keep the addresses and protocol where type 7 has them.
 * The event cache pads every body to the longest event layout, so a short
 * body reads as zeros here, never past its buffer. */
int SguilAppendIPHdrDataEVT(Tcl_DString *list, void *event)
{
    const Unified2IDSEvent_legacy *ev = static_cast<const Unified2IDSEvent_legacy *>(event);
    AppendAddress(list, reinterpret_cast<const uint8_t *>(&ev->ip_source));
    AppendAddress(list, reinterpret_cast<const uint8_t *>(&ev->ip_destination));
    AppendUnsigned(list, ev->protocol);
    return 0;
}

int SguilAppendICMPData(Tcl_DString *list, Packet *p)
{
    const ICMPHdr *icmp = p->icmph;
    if (icmp == nullptr) {
        AppendEmpty(list, 5);
    } else {
        AppendUnsigned(list, icmp->type);
        AppendUnsigned(list, icmp->code);
        AppendUnsigned(list, ntohs(icmp->csum));
        switch (icmp->type) {
        case 0: case 8: case 13: case 14: case 15: case 16:
            /* The decoder keeps icmph for these types only with the
             * identifier and sequence captured. */
            AppendUnsigned(list, ntohs(icmp->icmp_hun.idseq.id));
            AppendUnsigned(list, ntohs(icmp->icmp_hun.idseq.seq));
            break;
        default:
            AppendEmpty(list, 2);
            break;
        }
    }
    AppendEmpty(list, 12);
    return 0;
}

int SguilAppendTCPData(Tcl_DString *list, Packet *p)
{
    const TCPHdr *tcp = p->tcph;
    AppendEmpty(list, 5);
    if (tcp == nullptr) {
        AppendEmpty(list, 10);
    } else {
        AppendUnsigned(list, p->sp);
        AppendUnsigned(list, p->dp);
        AppendUnsigned(list, ntohl(tcp->th_seq));
        AppendUnsigned(list, ntohl(tcp->th_ack));
        AppendUnsigned(list, tcp->th_offx2 >> 4);
        AppendUnsigned(list, tcp->th_offx2 & 0x0f);
        AppendUnsigned(list, tcp->th_flags);
        AppendUnsigned(list, ntohs(tcp->th_win));
        AppendUnsigned(list, ntohs(tcp->th_sum));
        AppendUnsigned(list, ntohs(tcp->th_urp));
    }
    AppendEmpty(list, 2);
    return 0;
}

int SguilAppendUDPData(Tcl_DString *list, Packet *p)
{
    const UDPHdr *udp = p->udph;
    AppendEmpty(list, 5);
    if (udp == nullptr) {
        AppendEmpty(list, 2);
    } else {
        AppendUnsigned(list, p->sp);
        AppendUnsigned(list, p->dp);
    }
    AppendEmpty(list, 8);
    if (udp == nullptr) {
        AppendEmpty(list, 2);
    } else {
        AppendUnsigned(list, ntohs(udp->uh_len));
        AppendUnsigned(list, ntohs(udp->uh_chk));
    }
    return 0;
}

static int SguilAppendPayloadData(Tcl_DString *list, Packet *p, TpoSguilData *data)
{
    if (p->dsize == 0 || p->data == nullptr) {
        AppendEmpty(list, 1);
        return 0;
    }
    if (data->hex == nullptr)
        data->hex = static_cast<char *>(TavikAlloc(ENCODE_BUFFER_SIZE));
    /* dsize is 16 bits: its text always fits the encoder's buffer. */
    fasthex_STATIC(p->data, p->dsize, data->hex);
    Tcl_DStringAppendElement(list, data->hex);
    return 0;
}

void Sguil(Packet *p, void *event, uint32_t event_type, void *arg)
{
    if (event == nullptr || arg == nullptr)
        return;
    TpoSguilData *data = static_cast<TpoSguilData *>(arg);
    /* The agent takes IPv4 alerts only: a run of IPv6 ones is told by its
     * first alert and counted when an alert is sent again, or at exit. */
    if (p != nullptr && p->ip6h != nullptr) {
        KqFailRunFailWith(&data->ipv6, "[%s] Received a IPv6 Packets, ignoring \n", "Sguil");
        return;
    }
    KqFailRunEnd(&data->ipv6);
    const Unified2EventCommon *ev = static_cast<const Unified2EventCommon *>(event);
    uint32_t second = ntohl(ev->event_second);
    SigNode *sn = GetSigByGidSid(ntohl(ev->generator_id), ntohl(ev->signature_id), ntohl(ev->signature_revision));
    ClassType *ct = ClassTypeLookupById(corvane_conf, static_cast<int>(ntohl(ev->classification_id)));
    char timestamp[SGUIL_ELEMENT_SIZE];
    SguilTimestamp(second, timestamp, sizeof(timestamp));

    Tcl_DString *list = &data->list;
    Tcl_DStringSetLength(list, 0);
    Tcl_DStringAppendElement(list, "RTEVENT");
    Tcl_DStringAppendElement(list, "0");
    AppendUnsigned(list, data->sensor_id);
    AppendUnsigned(list, data->event_id_max);
    /* The name and the message go in whole, however long. */
    Tcl_DStringAppendElement(list, data->sensor_name);
    AppendUnsigned(list, ntohl(ev->event_id));
    AppendUnsigned(list, ntohl(ev->event_id));
    Tcl_DStringAppendElement(list, second != 0 ? timestamp : "");
    AppendSigned(list, ntohl(ev->generator_id));
    AppendSigned(list, ntohl(ev->signature_id));
    AppendSigned(list, ntohl(ev->signature_revision));
    Tcl_DStringAppendElement(list, SigNodeMsg(sn));
    Tcl_DStringAppendElement(list, timestamp);
    AppendUnsigned(list, ntohl(ev->priority_id));
    Tcl_DStringAppendElement(list, ct != nullptr && ct->type != nullptr ? ct->type : "unknown");

    if (p != nullptr && p->iph != nullptr) {
        SguilAppendIPHdrData(list, p);
        switch (p->iph->ip_proto) {
        case IPPROTO_ICMP:
            SguilAppendICMPData(list, p);
            break;
        case IPPROTO_TCP:
            SguilAppendTCPData(list, p);
            break;
        case IPPROTO_UDP:
            SguilAppendUDPData(list, p);
            break;
        default:
            AppendEmpty(list, 17);
            break;
        }
        SguilAppendPayloadData(list, p, data);
    } else if (p != nullptr) {
        AppendEmpty(list, 31);
        SguilAppendPayloadData(list, p, data);
    } else if (event_type == UNIFIED2_EVENT_EXTENDED || event_type == UNIFIED2_IDS_EVENT_VLAN) {
        SguilAppendIPHdrDataEVT(list, event);
        AppendEmpty(list, 9 + 17 + 1);
    } else {
        AppendEmpty(list, 14 + 17 + 1);
    }

    if (SguilRTEventMsg(data, Tcl_DStringValue(list), static_cast<size_t>(Tcl_DStringLength(list))) != 0)
        FatalError("Unable to send RT Events to sensor agent.\n");
    data->event_id_max++;
}

/* ---- clean exit ----------------------------------------------------------- */

void SguilCleanExitFunc(int signal, void *arg)
{
    (void)signal;
    DEBUG_MSG(DEBUG_LOG, "SguilCleanExitFunc\n");
    TpoSguilData *data = static_cast<TpoSguilData *>(arg);
    if (data == nullptr)
        return;
    KqFailRunExit(&data->ipv6);
    SguilAgentClose(data);
    free(data->sensor_name);
    free(data->tag_path);
    free(data->passwd);
    free(data->args);
    free(data->hex);
    Tcl_DStringFree(&data->list);
    free(data);
}

/* Restart callbacks are never run; kept for the list it is registered on. */
void SguilRestartFunc(int signal, void *arg)
{
    SguilCleanExitFunc(signal, arg);
}

/* ---- setup ---------------------------------------------------------------- */

void SguilSetup(void)
{
    RegisterOutputPlugin("sguil", OUTPUT_TYPE_FLAG__ALERT, SguilInit);
    DEBUG_MSG(DEBUG_LOG, "Output: Sguil is setup\n");
}
