/* alert_syslog_full, log_syslog_full: one text message per event, sent to
 * a syslog collector over UDP or TCP, or through the local syslog.
 *
 *   output alert_syslog_full: sensor_name <name>, server <host>[, port <n>]
 *       [, protocol udp|tcp] [, operation_mode default|complete]
 *       [, delimiters "<c>"] [, separators "<c>"] [, detail full]
 *       [, payload_encoding hex|ascii|base64] [, local]
 *       [, log_facility <LOG_...>] [, log_priority <LOG_...>]
 *   output log_syslog_full: the same options
 *
 * A remote message is the bare text followed by one NUL byte: collectors
 * that frame a TCP stream split on that NUL, and none of them is sent a
 * syslog header.
 *
 * A message the collector does not take is held, with the spool reader
 * waiting behind it, and sent again once a second on a new connection until
 * the collector answers: nothing is lost while it is down but what UDP
 * cannot tell (a refused datagram shows only at the next send).  A
 * collector that does not answer at start-up is a configuration error; at
 * the re-initialisation after a HUP it is an outage like any other, and the
 * first message is held until the collector answers. */
#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <new>
#include <string>

#include "conf.h"
#include "corvane.h"
#include "decode.h"
#include "encode.h"
#include "map.h"
#include "output-plugins/shared/fail_run.h"
#include "output-plugins/shared/held_output.h"
#include "parser.h"
#include "plugbase.h"
#include "timefmt.h"
#include "unified2.h"
#include "util.h"

/* Every text buffer of an instance; the payload encoders fill exactly
 * this much. */
#define OPSYSLOG_BUFFER_SIZE ENCODE_BUFFER_SIZE
#define OPSYSLOG_MAX_OPTIONS 31
#define OPSYSLOG_DEFAULT_PORT 514
#define OPSYSLOG_NAME_SIZE 16
/* Any address text kqip_to_str gives: IPv6 as eight groups of four. */
#define OPSYSLOG_ADDR_SIZE 64
/* Room the closing piece of the complete layout always finds, so that no
 * packet, however large, leaves a message that cannot be ended. */
#define OPSYSLOG_CLOSING_ROOM 8
/* How long a retried datagram waits for its refusal: one round trip to the
 * collector's host, which answers a closed port at once. */
#define OPSYSLOG_REFUSAL_WAIT_MS 250
/* The line of a call without a packet or an event. */
#define OPSYSLOG_ALONE                                                                             \
    "%s(): Invoked with Packet[%p] Event[%p] Event Type [%u] Context pointer[%p]\n"

typedef struct _OpSyslog_Data {
    char *server;
    char *sensor_name;
    u_int8_t log_context;      /* 1 alert_syslog_full, 2 log_syslog_full */
    u_int8_t payload_encoding; /* 0 hex, 1 ascii, 2 base64 */
    u_int8_t operation_mode;   /* 0 default, 1 complete */
    u_int8_t local_logging;
    u_int32_t syslog_priority; /* facility | level, local delivery only */
    char payload_escape_buffer[OPSYSLOG_BUFFER_SIZE];
    char syslog_tx_facility[OPSYSLOG_NAME_SIZE];
    char syslog_tx_priority[OPSYSLOG_NAME_SIZE];
    u_int32_t port;
    u_int16_t detail;
    u_int16_t proto; /* 0 UDP, 1 TCP */
    char delim;
    char field_separators;
    struct hostent *hostPtr;
    struct sockaddr_in sockaddr;
    int socket;
    char *payload;
    char *formatBuffer;
    u_int32_t payload_current_pos;
    u_int32_t format_current_pos;

    u_int8_t initialised; /* set once the initialisation is done */
    int send_errno;       /* why the last socket call failed */
    /* "<server>:<port> over <protocol>", as the messages name the collector. */
    std::string collector;
    /* Messages the collector did not take yet, in order. */
    KqHeld held;
    /* Runs of messages that are not sent: datagrams too long for UDP,
     * calls without a packet or an event, events of a type other than 7. */
    std::string too_long_subject;
    KqFailRun too_long;
    KqFailRun calls_alone;
    KqFailRun other_types;
} OpSyslog_Data;

static const char *db_proto[] = {"udp", "tcp", nullptr};

void OpSyslog_Setup(void);
void OpSyslog_InitAlert(char *args);
void OpSyslog_InitLog(char *args);
void OpSyslog_Init(char *args, u_int8_t context);
OpSyslog_Data *OpSyslog_ParseArgs(char *args);
int OpSyslog_LogConfig(void *pSyslogContext);
void OpSyslog_Alert(Packet *p, void *event, uint32_t event_type, void *arg);
void OpSyslog_Log(Packet *p, void *event, uint32_t event_type, void *arg);
void OpSyslog_Exit(int signal, void *pSyslogContext);
int OpSyslog_Concat(OpSyslog_Data *syslogContext);
int Syslog_FormatTrigger(OpSyslog_Data *syslogData, Unified2EventCommon *pEvent, int opType);
int Syslog_FormatIPHeaderAlert(OpSyslog_Data *data, Packet *p);
int Syslog_FormatIPHeaderLog(OpSyslog_Data *data, Packet *p);
int Syslog_FormatTCPHeaderAlert(OpSyslog_Data *data, Packet *p);
int Syslog_FormatTCPHeaderLog(OpSyslog_Data *data, Packet *p);
int Syslog_FormatUDPHeaderAlert(OpSyslog_Data *data, Packet *p);
int Syslog_FormatUDPHeaderLog(OpSyslog_Data *data, Packet *p);
int Syslog_FormatICMPHeaderAlert(OpSyslog_Data *data, Packet *p);
int Syslog_FormatICMPHeaderLog(OpSyslog_Data *data, Packet *p);
int Syslog_FormatPayload(OpSyslog_Data *data, Packet *p);
int NetConnect(OpSyslog_Data *op_data);
int UDPConnect(OpSyslog_Data *op_data);
int TCPConnect(OpSyslog_Data *op_data);
int NetTestSocket(OpSyslog_Data *op_data);
int NetSend(OpSyslog_Data *op_data);
int NetClose(OpSyslog_Data *op_data);
static size_t CollectorWrite(void *owner, const char *dest, const char *buf, size_t len);
static const char *ProtoName(const OpSyslog_Data *d);

/* ---- arguments ------------------------------------------------------------ */

static const char *ConfName(void)
{
    return file_name != nullptr ? file_name : "";
}

/* A message about a bad value, led by the file and line of its output
 * line as one text, so that syslog gets it as one message. */
static void ArgMessage(const char *format, ...) CV_PRINTF(1, 2);
static void ArgMessage(const char *format, ...)
{
    char text[1024];
    va_list ap;
    va_start(ap, format);
    if (vsnprintf(text, sizeof(text), format, ap) < 0)
        text[0] = '\0';
    va_end(ap);
    LogMessage("%s(%d): %s", ConfName(), file_line, text);
}

static void ArgError(const char *option)
{
    LogMessage("Argument Error in %s(%i): %s\n", ConfName(), file_line, option);
}

static const struct {
    const char *name;
    int facility;
} syslog_facilities[] = {
    {"LOG_KERN", LOG_KERN},     {"LOG_MAIL", LOG_MAIL},     {"LOG_DAEMON", LOG_DAEMON},
    {"LOG_AUTH", LOG_AUTH},     {"LOG_SYSLOG", LOG_SYSLOG}, {"LOG_LPR", LOG_LPR},
    {"LOG_NEWS", LOG_NEWS},     {"LOG_UUCP", LOG_UUCP},     {"LOG_CRON", LOG_CRON},
    {"LOG_AUTHPRIV", LOG_AUTH}, {"LOG_FTP", LOG_DAEMON},    {"LOG_LOCAL1", LOG_LOCAL1},
    {"LOG_LOCAL2", LOG_LOCAL2}, {"LOG_LOCAL3", LOG_LOCAL3}, {"LOG_LOCAL4", LOG_LOCAL4},
    {"LOG_LOCAL5", LOG_LOCAL5}, {"LOG_LOCAL6", LOG_LOCAL6}, {"LOG_LOCAL7", LOG_LOCAL7},
    {"LOG_USER", LOG_USER},
};

static const struct {
    const char *name;
    int level;
} syslog_levels[] = {
    {"LOG_EMERG", LOG_EMERG},   {"LOG_ALERT", LOG_ALERT},   {"LOG_CRIT", LOG_CRIT},
    {"LOG_ERR", LOG_ERR},       {"LOG_WARNING", LOG_WARNING}, {"LOG_NOTICE", LOG_NOTICE},
    {"LOG_INFO", LOG_INFO},     {"LOG_DEBUG", LOG_DEBUG},
};

static void SetName(char *dst, const char *name)
{
    TavikStrncpy(dst, name, OPSYSLOG_NAME_SIZE);
}

static void ParseFacility(OpSyslog_Data *data, const char *value)
{
    for (const auto &f : syslog_facilities) {
        if (strcasecmp(value, f.name) == 0) {
            data->syslog_priority |= f.facility;
            SetName(data->syslog_tx_facility, f.name);
            return;
        }
    }
    ArgMessage("[%s()]: Unknown log_facility defined [%s], using \"LOG_USER\" as default \n",
               "OpSyslog_ParseArgs", value);
    data->syslog_priority |= LOG_USER;
    SetName(data->syslog_tx_facility, "LOG_USER");
}

static void ParseLevel(OpSyslog_Data *data, const char *value)
{
    for (const auto &l : syslog_levels) {
        if (strcasecmp(value, l.name) == 0) {
            data->syslog_priority |= l.level;
            SetName(data->syslog_tx_priority, l.name);
            return;
        }
    }
    ArgMessage("[%s()]: Unknown log_priority defined [%s], using \"LOG_INFO\" as default \n",
               "OpSyslog_ParseArgs", value);
    data->syslog_priority |= LOG_INFO;
}

/* The quoted one-character form "c" of delimiters and separators; 0 when
 * the value has another form. */
static char QuotedChar(const char *value)
{
    if (strlen(value) == 3 && value[0] == '"' && value[2] == '"')
        return value[1];
    return '\0';
}

/* A port as C reads a number (decimal, 0x hexadecimal, 0 octal); any other
 * text, or a number no port can have, is a bad argument. */
static bool ParsePort(const char *value, u_int32_t *port)
{
    char *end = nullptr;
    errno = 0;
    unsigned long v = strtoul(value, &end, 0);
    if (errno != 0 || end == value || *end != '\0' || v > 65535 || value[0] == '-')
        return false;
    *port = static_cast<u_int32_t>(v);
    return true;
}

static void ParseOption(OpSyslog_Data *data, const char *option, const char *key, const char *value)
{
    if (strcasecmp(key, "local") == 0) {
        data->local_logging = 1;
    } else if (strcasecmp(key, "port") == 0) {
        if (value == nullptr || !ParsePort(value, &data->port))
            ArgError(option);
    } else if (strcasecmp(key, "server") == 0 || strcasecmp(key, "sensor_name") == 0) {
        char **slot = strcasecmp(key, "server") == 0 ? &data->server : &data->sensor_name;
        if (value == nullptr || *slot != nullptr)
            ArgError(option);
        else
            *slot = TavikStrdup(value);
    } else if (strcasecmp(key, "protocol") == 0) {
        if (value == nullptr)
            ArgError(option);
        else
            data->proto = strcasecmp(value, "udp") == 0 ? 0 : 1;
    } else if (strcasecmp(key, "detail") == 0) {
        if (value == nullptr)
            ArgError(option);
        else if (strcasecmp(value, "full") == 0)
            data->detail = 1;
    } else if (strcasecmp(key, "delimiters") == 0) {
        if (value == nullptr)
            return;
        char c = QuotedChar(value);
        if (c != '\0')
            data->delim = c;
        else
            ArgMessage("Invalid delimiters configured [%s], default will be used \n", value);
    } else if (strcasecmp(key, "separators") == 0) {
        if (value == nullptr)
            return;
        char c = QuotedChar(value);
        if (c != '\0')
            data->field_separators = c;
        else if (strlen(value) != 3)
            ArgMessage("Invalid field separator configured [%s], default will be used \n", value);
        else
            ArgMessage("Invalid field separator configured [%s], default will be used. \n", value);
    } else if (strcasecmp(key, "operation_mode") == 0) {
        if (value == nullptr)
            ArgMessage("Invalid operation_mode defined, will use default mode \n");
        else if (strcasecmp(value, "default") == 0)
            data->operation_mode = 0;
        else if (strcasecmp(value, "complete") == 0)
            data->operation_mode = 1;
        else
            ArgMessage("Invalid operation_mode defined [%s], will use default mode \n", value);
    } else if (strcasecmp(key, "payload_encoding") == 0) {
        static const char *encodings[] = {"hex", "ascii", "base64"};
        data->payload_encoding = 0;
        if (value == nullptr) {
            ArgMessage("Invalid payload_encoding defined, will use HEX encoding by default \n");
            return;
        }
        for (u_int8_t i = 0; i < 3; i++)
            if (strcasecmp(value, encodings[i]) == 0) {
                data->payload_encoding = i;
                return;
            }
        ArgMessage("Invalid payload_encoding defined [%s], will use HEX encoding by default \n", value);
    } else if (strcasecmp(key, "log_facility") == 0) {
        if (value == nullptr) {
            ArgMessage("No default log_facility defined, using LOG_USER as default \n");
            data->syslog_priority |= LOG_USER;
        } else {
            ParseFacility(data, value);
        }
    } else if (strcasecmp(key, "log_priority") == 0) {
        if (value == nullptr) {
            ArgMessage("No default log_priority defined, using LOG_INFO as default \n");
            data->syslog_priority |= LOG_INFO;
        } else {
            ParseLevel(data, value);
        }
    } else {
        fprintf(stderr, "WARNING %s (%d) => Unrecognized argument for SyslogFull plugin: %s\n", ConfName(),
                file_line, option);
    }
}

OpSyslog_Data *OpSyslog_ParseArgs(char *args)
{
    /* Zero-filled like every field the options leave unset; the hold and
     * the runs are constructed in place. */
    OpSyslog_Data *data = new (TavikAlloc(sizeof(OpSyslog_Data))) OpSyslog_Data();
    data->socket = -1;

    int count = 0;
    char **options = mSplit(args, ",", OPSYSLOG_MAX_OPTIONS, &count, '\\');
    for (int i = 0; i < count; i++) {
        const char *option = options[i];
        while (*option == ' ' || *option == '\t')
            option++;
        int n = 0;
        char **kv = mSplit(option, " ", 2, &n, '\0');
        if (n > 0)
            ParseOption(data, option, kv[0], n > 1 ? kv[1] : nullptr);
        mSplitFree(&kv, n);
    }
    mSplitFree(&options, count);

    if (data->sensor_name == nullptr)
        FatalError("%s(%d): You must specify a sensor name\n", ConfName(), file_line);
    if (data->syslog_priority == 0) {
        data->syslog_priority = LOG_USER | LOG_INFO;
        SetName(data->syslog_tx_facility, "LOG_USER");
        SetName(data->syslog_tx_priority, "LOG_INFO");
    }
    if (data->local_logging) {
        LogMessage("Local logging enabled, WILL NOT send information to a remote syslog \n");
    } else {
        if (data->port == 0) {
            data->port = OPSYSLOG_DEFAULT_PORT;
            LogMessage("Using default Syslog port [%u] \n", data->port);
        }
        if (data->server == nullptr)
            FatalError("%s(%d): You must specify a valid server \n", ConfName(), file_line);
    }
    if (data->operation_mode == 0) {
        LogMessage("using operation_mode: default \n");
    } else {
        LogMessage("using operation_mode: complete \n");
        if (data->delim == '\0') {
            data->delim = '|';
            LogMessage("Using default delimiters for syslog messages \"|\"\n");
        } else {
            LogMessage("Using \"%c\" as delimiters for syslog messages \n", data->delim);
        }
        if (data->field_separators == '\0') {
            data->field_separators = ' ';
            LogMessage("Using default field separators for syslog messages \" \"\n");
        } else {
            LogMessage("Using \"%c\" as field separators for syslog messages \n", data->field_separators);
        }
    }
    return data;
}

int OpSyslog_LogConfig(void *pSyslogContext)
{
    OpSyslog_Data *data = static_cast<OpSyslog_Data *>(pSyslogContext);
    if (data == nullptr)
        return -1;
    LogMessage("tpo_syslog_full config:\n");
    LogMessage("\tDetail Level: %s\n", data->detail == 1 ? "Full" : "Fast");
    if (data->local_logging) {
        LogMessage("\tConfigured to log to local syslog \n");
        LogMessage("\tConfigure syslog Facility : [%s] \n", data->syslog_tx_facility);
        LogMessage("\tConfigure syslog Priority : [%s] \n", data->syslog_tx_priority);
    } else {
        LogMessage("\tSyslog Server: %s:%u\n", data->server, data->port);
        LogMessage("\tReporting Protocol: %s\n", db_proto[data->proto]);
    }
    return 0;
}

/* The hold of messages the collector did not take, and the runs of
 * messages that are not sent, named after the output function. */
static void SetUpReports(OpSyslog_Data *d, const char *func)
{
    if (!d->local_logging) {
        d->collector =
            std::string(d->server) + ":" + std::to_string(d->port) + " over " + ProtoName(d);
        d->too_long_subject = "Sending to syslog collector '" + d->collector + "'";
    }
    KqHeldInit(&d->held, d, CollectorWrite, nullptr, "syslog collector", "alert");
    d->too_long.subject = d->too_long_subject.c_str();
    d->too_long.unit = "alerts too long for a datagram";
    d->too_long.unit_one = "alert too long for a datagram";
    for (KqFailRun *r : {&d->calls_alone, &d->other_types}) {
        r->subject = func;
        r->info = true;
    }
    d->calls_alone.unit = "calls without a packet or an event";
    d->calls_alone.unit_one = "call without a packet or an event";
    d->calls_alone.outcome = "ignored";
    d->other_types.unit = "events of a type other than 7";
    d->other_types.unit_one = "event of a type other than 7";
    d->other_types.outcome = "not sent";
}

/* A collector that cannot be reached ends the process in the
 * initialisation of a first start only.  After a HUP it is an outage, as
 * it was before the HUP: the output starts unconnected, its first message
 * is held, with the spool reader behind it, and the hold connects again
 * once a second until the collector answers. */
static bool FailureIsFatal(const OpSyslog_Data *op_data)
{
    return !op_data->initialised && corvane_initializing;
}

void OpSyslog_Init(char *args, u_int8_t context)
{
    if (args == nullptr)
        FatalError("%s(%d): OpSyslog_Init(): Invoked with NULL arguments....\n", ConfName(), file_line);

    OpSyslog_Data *data = OpSyslog_ParseArgs(args);
    data->log_context = context;

    /* The shutdown list is never run, so the record is freed once. */
    AddFuncToCleanExitList(OpSyslog_Exit, data);
    AddFuncToShutdownList(OpSyslog_Exit, data);

    bool log = context == 2 && data->operation_mode == 1;
    if (log) {
        AddFuncToOutputList(OpSyslog_Log, OUTPUT_TYPE__LOG, data);
    } else {
        if (context == 2)
            LogMessage("[%s()]: OUTPUT_TYPE__LOG was selected but operation_mode is set to \"default\", using "
                       "defaut logging hook \n",
                       "OpSyslog_Init");
        AddFuncToOutputList(OpSyslog_Alert, OUTPUT_TYPE__ALERT, data);
    }
    SetUpReports(data, log ? "OpSyslog_Log()" : "OpSyslog_Alert()");

    data->socket = -1;
    if (NetConnect(data) && FailureIsFatal(data))
        FatalError("%s(%d): OpSyslog_Init(): Failed to connect to host: [%s] %s:%u\n", ConfName(), file_line,
                   db_proto[data->proto], data->server != nullptr ? data->server : "", data->port);

    data->payload = static_cast<char *>(TavikAlloc(OPSYSLOG_BUFFER_SIZE));
    data->formatBuffer = static_cast<char *>(TavikAlloc(OPSYSLOG_BUFFER_SIZE));
    data->initialised = 1;
    OpSyslog_LogConfig(data);
}

void OpSyslog_InitAlert(char *args)
{
    OpSyslog_Init(args, 1);
}

void OpSyslog_InitLog(char *args)
{
    OpSyslog_Init(args, 2);
}

/* ---- pieces --------------------------------------------------------------- */

/* Formats one piece into formatBuffer from its first byte; 1 when it does
 * not fit, leaving nothing behind. */
static int FormatPiece(OpSyslog_Data *d, const char *format, ...) CV_PRINTF(2, 3);
static int FormatPiece(OpSyslog_Data *d, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(d->formatBuffer, OPSYSLOG_BUFFER_SIZE, format, ap);
    va_end(ap);
    if (n < 0 || n >= OPSYSLOG_BUFFER_SIZE) {
        size_t used = n < 0 ? strnlen(d->formatBuffer, OPSYSLOG_BUFFER_SIZE) : OPSYSLOG_BUFFER_SIZE - 1;
        memset(d->formatBuffer, 0, used + 1);
        d->format_current_pos = 0;
        return 1;
    }
    d->format_current_pos = static_cast<u_int32_t>(n);
    return 0;
}

static void ClearPiece(OpSyslog_Data *d)
{
    memset(d->formatBuffer, 0, d->format_current_pos + 1);
    d->format_current_pos = 0;
}

static void ClearMessage(OpSyslog_Data *d)
{
    memset(d->payload, 0, d->payload_current_pos + 1);
    d->payload_current_pos = 0;
    ClearPiece(d);
}

/* Appends the piece whole, keeping `reserve` bytes free behind it; a piece
 * that does not fit is left out and the message stays as it was. */
static int ConcatPiece(OpSyslog_Data *d, size_t reserve)
{
    if (d == nullptr || d->payload == nullptr || d->formatBuffer == nullptr)
        return 1;
    size_t wrap = d->operation_mode == 1 ? 4 : 0; /* delim, blank ... blank, delim */
    size_t need = d->format_current_pos + wrap;
    if (d->payload_current_pos + need + reserve >= OPSYSLOG_BUFFER_SIZE) {
        ClearPiece(d);
        return 1;
    }
    char *at = d->payload + d->payload_current_pos;
    if (wrap) {
        *at++ = d->delim;
        *at++ = ' ';
    }
    memcpy(at, d->formatBuffer, d->format_current_pos);
    at += d->format_current_pos;
    if (wrap) {
        *at++ = ' ';
        *at++ = d->delim;
    }
    *at = '\0';
    d->payload_current_pos += static_cast<u_int32_t>(need);
    ClearPiece(d);
    return 0;
}

int OpSyslog_Concat(OpSyslog_Data *syslogContext)
{
    return ConcatPiece(syslogContext, OPSYSLOG_CLOSING_ROOM);
}

static void ConcatOrDie(OpSyslog_Data *d)
{
    if (OpSyslog_Concat(d))
        FatalError("OpSyslog_Concat(): Failed \n");
}

/* The complete layout's closing piece; the room it needs was kept free by
 * every piece before it. */
static void FinishMessage(OpSyslog_Data *d)
{
    if (FormatPiece(d, "\n"))
        FatalError("Couldn't finalize payload string ....\n");
    if (ConcatPiece(d, 0))
        FatalError("OpSyslog_Concat(): Failed \n");
}

int Syslog_FormatTrigger(OpSyslog_Data *syslogData, Unified2EventCommon *pEvent, int opType)
{
    if (syslogData == nullptr || pEvent == nullptr)
        return 1;
    OpSyslog_Data *d = syslogData;
    const char *label = nullptr;
    if (opType == 0)
        label = "ALERT";
    else if (opType == 1)
        label = "LOG";
    if (label == nullptr) {
        LogMessage("Syslog_FormatTrigger(): Unknown [%d] operation mode \n", opType);
        return 1;
    }
    if (FormatPiece(d, "[VAVIZIZO[%s]: [%s] ]", label, d->sensor_name))
        return 1;
    ConcatOrDie(d);

    uint32_t gid = ntohl(pEvent->generator_id);
    uint32_t sid = ntohl(pEvent->signature_id);
    uint32_t rev = ntohl(pEvent->signature_revision);
    char stamp[TIMESTAMP_BUFSIZE];
    GetTimestampByComponent_STATIC(ntohl(pEvent->event_second), ntohl(pEvent->event_microsecond),
                                   GetLocalTimezone(), stamp);
    SigNode *sn = GetSigByGidSid(gid, sid, rev);
    char sep = d->field_separators;
    if (FormatPiece(d, "%s%c%u%c[%u:%u:%u]%c%s", stamp, sep, ntohl(pEvent->priority_id), sep, gid, sid, rev,
                    sep, SigNodeMsg(sn)))
        return 1;
    ConcatOrDie(d);

    ClassType *ct = ClassTypeLookupById(corvane_conf, static_cast<int>(ntohl(pEvent->classification_id)));
    if (FormatPiece(d, "%s", ct != nullptr && ct->type != nullptr ? ct->type : "[Unknown Classification]"))
        return 1;
    ConcatOrDie(d);
    return 0;
}

/* An IP header the accessors can read: a raw header alone may belong to a
 * packet whose IP layer failed its checks. */
static bool HasIpLayer(const Packet *p)
{
    return p->iph != nullptr && p->iph_api != nullptr && (p->family == AF_INET || p->family == AF_INET6);
}

/* Copies the address text out of kqip_to_str's shared buffer. */
static void AddressText(const kqip_t *ip, char *buf)
{
    const char *text = kqip_to_str(ip);
    TavikStrncpy(buf, text != nullptr ? text : "", OPSYSLOG_ADDR_SIZE);
}

static void AddressTexts(Packet *p, char *src, char *dst)
{
    AddressText(p->iph_api->iph_ret_src(p), src);
    AddressText(p->iph_api->iph_ret_dst(p), dst);
}

static int AppendPiece(OpSyslog_Data *d, int formatted)
{
    return formatted != 0 ? 1 : OpSyslog_Concat(d);
}

int Syslog_FormatIPHeaderAlert(OpSyslog_Data *data, Packet *p)
{
    if (data == nullptr || p == nullptr || !HasIpLayer(p))
        return 1;
    char src[OPSYSLOG_ADDR_SIZE], dst[OPSYSLOG_ADDR_SIZE];
    AddressTexts(p, src, dst);
    char sep = data->field_separators;
    return AppendPiece(data, FormatPiece(data, "%lu%c%s%c%s",
                                         static_cast<unsigned long>(p->iph_api->iph_ret_proto(p)), sep, src,
                                         sep, dst));
}

int Syslog_FormatIPHeaderLog(OpSyslog_Data *data, Packet *p)
{
    if (data == nullptr || p == nullptr || !HasIpLayer(p))
        return 1;
    char src[OPSYSLOG_ADDR_SIZE], dst[OPSYSLOG_ADDR_SIZE];
    AddressTexts(p, src, dst);
    const IPH_API *api = p->iph_api;
    uint16_t off = api->iph_ret_off(p);
    /* IPv6 has no header checksum. */
    unsigned csum = p->family == AF_INET ? ntohs(p->iph->ip_csum) : 0;
    char s = data->field_separators;
    return AppendPiece(data, FormatPiece(data, "%u%c%s%c%s%c%u%c%u%c%u%c%u%c%u%c%u%c%u%c%u%c%u",
                                         api->iph_ret_proto(p), s, src, s, dst, s, api->iph_ret_ver(p), s,
                                         api->iph_ret_hlen(p) * 4u, s, api->iph_ret_tos(p), s,
                                         api->iph_ret_len(p), s, api->iph_ret_id(p), s, (off & 0xe000u) >> 13, s,
                                         off & 0x1fffu, s, api->iph_ret_ttl(p), s, csum));
}

int Syslog_FormatTCPHeaderAlert(OpSyslog_Data *data, Packet *p)
{
    if (data == nullptr || p == nullptr || p->tcph == nullptr)
        return 1;
    return AppendPiece(data, FormatPiece(data, "%u%c%u", ntohs(p->tcph->th_sport), data->field_separators,
                                         ntohs(p->tcph->th_dport)));
}

int Syslog_FormatTCPHeaderLog(OpSyslog_Data *data, Packet *p)
{
    if (data == nullptr || p == nullptr || p->tcph == nullptr)
        return 1;
    const TCPHdr *t = p->tcph;
    char s = data->field_separators;
    return AppendPiece(data, FormatPiece(data, "%u%c%u%c%u%c%u%c%u%c%u%c%u%c%u%c%u%c%u", p->sp, s, p->dp, s,
                                         ntohl(t->th_seq), s, ntohl(t->th_ack), s, TCP_OFFSET(t), s,
                                         t->th_offx2 & 0x0fu, s, t->th_flags, s, ntohs(t->th_win), s,
                                         ntohs(t->th_sum), s, ntohs(t->th_urp)));
}

int Syslog_FormatUDPHeaderAlert(OpSyslog_Data *data, Packet *p)
{
    if (data == nullptr || p == nullptr || p->udph == nullptr)
        return 1;
    return AppendPiece(data, FormatPiece(data, "%u%c%u", ntohs(p->udph->uh_sport), data->field_separators,
                                         ntohs(p->udph->uh_dport)));
}

int Syslog_FormatUDPHeaderLog(OpSyslog_Data *data, Packet *p)
{
    if (data == nullptr || p == nullptr || p->udph == nullptr)
        return 1;
    const UDPHdr *u = p->udph;
    char s = data->field_separators;
    return AppendPiece(data, FormatPiece(data, "%u%c%u%c%u%c%u", ntohs(u->uh_sport), s, ntohs(u->uh_dport), s,
                                         ntohs(u->uh_len), s, ntohs(u->uh_chk)));
}

int Syslog_FormatICMPHeaderAlert(OpSyslog_Data *data, Packet *p)
{
    if (data == nullptr || p == nullptr || p->icmph == nullptr)
        return 1;
    return AppendPiece(data, FormatPiece(data, "%u%c%u", p->icmph->type, data->field_separators,
                                         p->icmph->code));
}

int Syslog_FormatICMPHeaderLog(OpSyslog_Data *data, Packet *p)
{
    if (data == nullptr || p == nullptr || p->icmph == nullptr)
        return 1;
    const ICMPHdr *ic = p->icmph;
    unsigned id = 0, seq = 0;
    switch (ic->type) {
    case 0: case 8: case 13: case 14: case 15: case 16:
        /* Identifier and sequence follow the first four bytes only when
         * they were captured. */
        if (p->icmp_caplen >= 8) {
            id = ntohs(ic->icmp_hun.idseq.id);
            seq = ntohs(ic->icmp_hun.idseq.seq);
        }
        break;
    default:
        break;
    }
    char s = data->field_separators;
    return AppendPiece(data, FormatPiece(data, "%u%c%u%c%u%c%u%c%u", ic->type, s, ic->code, s, ntohs(ic->csum),
                                         s, id, s, seq));
}

int Syslog_FormatPayload(OpSyslog_Data *data, Packet *p)
{
    if (data == nullptr || p == nullptr || p->pkt == nullptr || p->pkth == nullptr)
        return 1;
    uint32_t caplen = p->pkth->caplen;
    if (caplen == 0)
        return AppendPiece(data, FormatPiece(data, "%s", ""));
    u_int32_t failed = 1;
    switch (data->payload_encoding) {
    case 0:
        failed = fasthex_STATIC(p->pkt, static_cast<int>(caplen), data->payload_escape_buffer);
        break;
    case 1:
        failed = ascii_STATIC(p->pkt, static_cast<int>(caplen), data->payload_escape_buffer);
        break;
    case 2:
        failed = base64_STATIC(p->pkt, static_cast<int>(caplen), data->payload_escape_buffer);
        break;
    default:
        FatalError("[%s()]: Unknown encoding payload scheme [%d] \n", "Syslog_FormatPayload",
                   data->payload_encoding);
    }
    if (failed)
        return 1;
    return AppendPiece(data, FormatPiece(data, "%u%c%s", caplen, data->field_separators,
                                         data->payload_escape_buffer));
}

/* ---- output --------------------------------------------------------------- */

/* The calls every output function refuses; true when it may go on.  A
 * spool of newer event types, or of events whose packets never came,
 * refuses every record alike: each kind is reported as a run, its first
 * call told, and counted when a call of another kind ends it or at exit. */
static bool UsableCall(const char *func, Packet *p, void *event, uint32_t event_type, void *arg)
{
    OpSyslog_Data *d = static_cast<OpSyslog_Data *>(arg);
    if (d == nullptr) {
        LogMessage(OPSYSLOG_ALONE, func, static_cast<void *>(p), event, event_type, arg);
        return false;
    }
    if (p == nullptr || event == nullptr) {
        KqFailRunFailWith(&d->calls_alone, OPSYSLOG_ALONE, func, static_cast<void *>(p), event,
                          event_type, arg);
        return false;
    }
    KqFailRunEnd(&d->calls_alone);
    if (event_type != UNIFIED2_IDS_EVENT) {
        KqFailRunFailWith(&d->other_types, "%s(): Is currently unable to handle Event Type [%u] \n",
                          func, event_type);
        return false;
    }
    KqFailRunEnd(&d->other_types);
    return true;
}

static const char *ProtoName(const OpSyslog_Data *d)
{
    return d->proto < 2 ? db_proto[d->proto] : "";
}

static void DefaultLayout(OpSyslog_Data *d, Packet *p, const Unified2EventCommon *ev)
{
    static const char *func = "OpSyslog_Alert";
    char src[OPSYSLOG_ADDR_SIZE] = "", dst[OPSYSLOG_ADDR_SIZE] = "";
    bool ip = (p->family == AF_INET || p->family == AF_INET6) && p->iph_api != nullptr;
    if (ip)
        AddressTexts(p, src, dst);

    uint32_t gid = ntohl(ev->generator_id);
    uint32_t sid = ntohl(ev->signature_id);
    uint32_t rev = ntohl(ev->signature_revision);
    uint32_t prio = ntohl(ev->priority_id);
    if (FormatPiece(d, "[%u:%u:%u] ", gid, sid, rev))
        FatalError("[%s()], failed call to snprintf \n", func);
    ConcatOrDie(d);
    if (FormatPiece(d, "%s ", SigNodeMsg(GetSigByGidSid(gid, sid, rev))))
        FatalError("[%s()], failed call to snprintf \n", func);
    ConcatOrDie(d);

    ClassType *ct = ClassTypeLookupById(corvane_conf, static_cast<int>(ntohl(ev->classification_id)));
    int r = -1;
    if (ct != nullptr && ct->name != nullptr)
        r = FormatPiece(d, "[Classification: %s] [Priority: %d]:", ct->name, static_cast<int>(prio));
    else if (ct == nullptr && prio != 0)
        r = FormatPiece(d, "[Priority: %d]:", static_cast<int>(prio));
    if (r > 0)
        FatalError("[%s()], failed call to snprintf \n", func);
    if (r == 0)
        ConcatOrDie(d);

    if (!ip)
        return;
    uint8_t proto = p->iph_api->iph_ret_proto(p);
    const char *name = protocol_names != nullptr && protocol_names[proto] != nullptr ? protocol_names[proto] : "";
    bool ports = !p->frag_flag && (proto == IPPROTO_TCP || proto == IPPROTO_UDP || proto == IPPROTO_ICMP);
    /* " <%s>" of the interface comes first when alerts carry it. */
    bool ai = CvAlertInterface() != 0;
    const char *ifname = corvane_conf->interface != nullptr ? corvane_conf->interface : "NULL";
    const char *lead = ai ? " <" : "", *iface = ai ? ifname : "", *tail = ai ? ">" : "";
    if (ports)
        r = FormatPiece(d, "%s%s%s {%s} %s:%i -> %s:%i", lead, iface, tail, name, src, p->sp, dst, p->dp);
    else
        r = FormatPiece(d, "%s%s%s {%s} %s -> %s", lead, iface, tail, name, src, dst);
    if (r)
        FatalError("[%s()], failed call to snprintf \n", func);
    ConcatOrDie(d);
}

typedef int (*PieceFormatter)(OpSyslog_Data *, Packet *);

/* The transport piece of the IP header's protocol, of the alert or the log
 * variant; null for a protocol without one. */
static PieceFormatter TransportPiece(Packet *p, bool log)
{
    switch (p->iph_api->iph_ret_proto(p)) {
    case IPPROTO_ICMP:
        return log ? Syslog_FormatICMPHeaderLog : Syslog_FormatICMPHeaderAlert;
    case IPPROTO_TCP:
        return log ? Syslog_FormatTCPHeaderLog : Syslog_FormatTCPHeaderAlert;
    case IPPROTO_UDP:
        return log ? Syslog_FormatUDPHeaderLog : Syslog_FormatUDPHeaderAlert;
    default:
        return nullptr;
    }
}

static void CompleteAlertLayout(OpSyslog_Data *d, Packet *p, Unified2EventCommon *ev)
{
    if (Syslog_FormatTrigger(d, ev, 0)) {
        LogMessage("WARNING: Unable to append Trigger header.\n");
        return;
    }
    if (HasIpLayer(p)) {
        if (Syslog_FormatIPHeaderAlert(d, p)) {
            LogMessage("WARNING: Unable to append Trigger header.\n");
            return;
        }
        /* A missing transport header only leaves its piece out. */
        if (PieceFormatter f = TransportPiece(p, false))
            f(d, p);
    }
    FinishMessage(d);
    NetSend(d);
}

void OpSyslog_Alert(Packet *p, void *event, uint32_t event_type, void *arg)
{
    if (!UsableCall("OpSyslog_Alert", p, event, event_type, arg))
        return;
    OpSyslog_Data *d = static_cast<OpSyslog_Data *>(arg);
    Unified2EventCommon *ev = static_cast<Unified2EventCommon *>(event);
    ClearMessage(d);
    if (d->operation_mode == 1) {
        CompleteAlertLayout(d, p, ev);
        return;
    }
    DefaultLayout(d, p, ev);
    NetSend(d);
}

void OpSyslog_Log(Packet *p, void *event, uint32_t event_type, void *arg)
{
    if (!UsableCall("OpSyslog_Log", p, event, event_type, arg))
        return;
    OpSyslog_Data *d = static_cast<OpSyslog_Data *>(arg);
    ClearMessage(d);
    if (Syslog_FormatTrigger(d, static_cast<Unified2EventCommon *>(event), 1))
        FatalError("WARNING: Unable to append Trigger header.\n");
    if (HasIpLayer(p)) {
        Syslog_FormatIPHeaderLog(d, p);
        if (PieceFormatter f = TransportPiece(p, true))
            f(d, p);
    }
    Syslog_FormatPayload(d, p);
    FinishMessage(d);
    NetSend(d);
}

/* ---- transport ------------------------------------------------------------ */

/* A failed socket call is told here only where it ends the process;
 * otherwise the hold reports the outage, once, with the errno kept here. */
static void NetError(OpSyslog_Data *op_data, const char *what)
{
    op_data->send_errno = errno;
    if (FailureIsFatal(op_data))
        ErrorMessage("%s: %s\n", what, strerror(op_data->send_errno));
}

static void CloseSocket(OpSyslog_Data *op_data)
{
    if (op_data->socket >= 0)
        close(op_data->socket);
    op_data->socket = -1;
}

static int ResolveServer(OpSyslog_Data *op_data)
{
    struct in_addr addr;
    if (op_data->server == nullptr)
        return 1;
    if (inet_aton(op_data->server, &addr) == 0) {
        op_data->hostPtr = gethostbyname(op_data->server);
        if (op_data->hostPtr == nullptr || op_data->hostPtr->h_addrtype != AF_INET ||
            op_data->hostPtr->h_addr_list[0] == nullptr) {
            /* At start-up a wrong name is a configuration error; later a
             * failing look-up is one more failed send. */
            if (!op_data->initialised)
                FatalError("%s(%d): could not resolve address[%s]", ConfName(), file_line, op_data->server);
            op_data->send_errno = EHOSTUNREACH;
            return 1;
        }
        memcpy(&addr, op_data->hostPtr->h_addr_list[0], sizeof(addr));
    }
    memset(&op_data->sockaddr, 0, sizeof(op_data->sockaddr));
    op_data->sockaddr.sin_family = AF_INET;
    op_data->sockaddr.sin_port = htons(static_cast<uint16_t>(op_data->port & 0xffff));
    op_data->sockaddr.sin_addr = addr;
    return 0;
}

int NetConnect(OpSyslog_Data *op_data)
{
    if (op_data == nullptr)
        return 1;
    if (op_data->local_logging)
        return 0;
    if (op_data->socket >= 0 && NetTestSocket(op_data))
        CloseSocket(op_data);
    if (ResolveServer(op_data))
        return 1;
    switch (op_data->proto) {
    case 0:
        return UDPConnect(op_data);
    case 1:
        return TCPConnect(op_data);
    default:
        FatalError("Protocol not supported\n");
    }
}

int UDPConnect(OpSyslog_Data *op_data)
{
    if (op_data->socket != -1)
        return 0;
    op_data->socket = socket(AF_INET, SOCK_DGRAM, 0);
    if (op_data->socket < 0) {
        NetError(op_data, "Socket()");
        op_data->socket = -1;
        return 1;
    }
    /* Connected, so that a datagram the collector's host refused shows as
     * an error of the next send instead of passing unseen. */
    if (connect(op_data->socket, reinterpret_cast<struct sockaddr *>(&op_data->sockaddr),
                sizeof(op_data->sockaddr)) < 0) {
        NetError(op_data, "connect()");
        CloseSocket(op_data);
        return 1;
    }
    return 0;
}

int TCPConnect(OpSyslog_Data *op_data)
{
    op_data->socket = socket(AF_INET, SOCK_STREAM, 0);
    if (op_data->socket < 0) {
        op_data->send_errno = errno;
        op_data->socket = -1;
        if (FailureIsFatal(op_data))
            LogMessage("Failed to create our socket");
        return 1;
    }
    int one = 1;
    if (setsockopt(op_data->socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one)) < 0) {
        NetError(op_data, "setsockopt():");
        CloseSocket(op_data);
        return 1;
    }
    if (connect(op_data->socket, reinterpret_cast<struct sockaddr *>(&op_data->sockaddr),
                sizeof(op_data->sockaddr)) < 0) {
        NetError(op_data, "connect()");
        CloseSocket(op_data);
        return 1;
    }
    return 0;
}

int NetTestSocket(OpSyslog_Data *op_data)
{
    if (op_data == nullptr)
        return 1;
    if (op_data->local_logging)
        return 0;
    /* A socket closed after a failed send has nothing to test. */
    if (op_data->socket < 0)
        return 1;
    struct sockaddr_in addr;
    socklen_t len = 0;
    if (getsockname(op_data->socket, reinterpret_cast<struct sockaddr *>(&addr), &len) < 0) {
        NetError(op_data, "NetTestSocket():");
        return 1;
    }
    if (op_data->proto == 1) {
        /* A collector that closed its end shows as end of stream; without
         * this look the next message would vanish into a dead connection
         * before any send reports an error.  Collectors send nothing, so
         * any byte waiting is left alone. */
        char byte;
        ssize_t n = recv(op_data->socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            op_data->send_errno = n == 0 ? EPIPE : errno;
            return 1;
        }
    }
    return 0;
}

/* A retried datagram that the collector's host refuses comes back as an
 * error of the socket within a round trip: waiting that long keeps the
 * message held instead of taking it for sent.  True when it was refused. */
static bool DatagramRefused(OpSyslog_Data *op_data)
{
    struct pollfd pfd = {op_data->socket, 0, 0};
    if (poll(&pfd, 1, OPSYSLOG_REFUSAL_WAIT_MS) <= 0 || (pfd.revents & POLLERR) == 0)
        return false;
    int err = 0;
    socklen_t len = sizeof(err);
    if (getsockopt(op_data->socket, SOL_SOCKET, SO_ERROR, &err, &len) < 0 || err == 0)
        return false;
    op_data->send_errno = err;
    return true;
}

/* Sends one whole message on the open socket: 0 when it went, 1 when the
 * collector did not take it (send_errno tells why), 2 for a datagram too
 * long for UDP, which no retry can send. */
static int SendMessage(OpSyslog_Data *op_data, const char *buf, size_t len)
{
    if (op_data->proto == 0) {
        if (send(op_data->socket, buf, len, 0) < 0) {
            if (errno == EMSGSIZE)
                return 2;
            op_data->send_errno = errno;
            return 1;
        }
        return KqHeldHolding(&op_data->held) && DatagramRefused(op_data) ? 1 : 0;
    }
    /* A collector gone away must not raise SIGPIPE: the failure is seen in
     * the result. */
    size_t done = 0;
    while (done < len) {
        ssize_t n = send(op_data->socket, buf + done, len - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n < 0)
                NetError(op_data, "send():");
            else
                op_data->send_errno = EPIPE;
            return 1;
        }
        done += static_cast<size_t>(n);
    }
    return 0;
}

/* The hold's write: connects again when the socket is gone or the
 * collector closed its end, and sends the whole message or counts none of
 * it.  A message cut by a broken connection is sent whole on the next one,
 * so a collector may see a cut message but never a message's tail alone. */
static size_t CollectorWrite(void *owner, const char *dest, const char *buf, size_t len)
{
    (void)dest;
    OpSyslog_Data *d = static_cast<OpSyslog_Data *>(owner);
    int r = 1;
    if (NetTestSocket(d) == 0 || NetConnect(d) == 0)
        r = SendMessage(d, buf, len);
    if (r == 1) {
        CloseSocket(d);
        errno = d->send_errno;
        return 0;
    }
    if (r == 2)
        KqFailRunFail(&d->too_long, strerror(EMSGSIZE));
    else
        KqFailRunEnd(&d->too_long);
    return len;
}

/* Sends the message built in payload: through the local syslog, or with
 * its NUL to the collector through the hold, which keeps it, and the spool
 * reader waiting, until the collector takes it.  1 when it is held. */
int NetSend(OpSyslog_Data *op_data)
{
    if (op_data == nullptr)
        return 1;
    if (op_data->local_logging) {
        syslog(static_cast<int>(op_data->syslog_priority), "%s", op_data->payload);
        return 0;
    }
    return KqHeldPut(&op_data->held, op_data->collector.c_str(), op_data->payload,
                     op_data->payload_current_pos + 1, KQ_PIECE_UNIT)
               ? 0
               : 1;
}

int NetClose(OpSyslog_Data *op_data)
{
    if (op_data == nullptr)
        return -1;
    if (op_data->local_logging)
        return 0;
    CloseSocket(op_data);
    return 0;
}

/* ---- clean exit ----------------------------------------------------------- */

void OpSyslog_Exit(int signal, void *pSyslogContext)
{
    (void)signal;
    OpSyslog_Data *d = static_cast<OpSyslog_Data *>(pSyslogContext);
    if (d == nullptr)
        FatalError("OpSyslog_Exit(): Called with a NULL argument .... bailing \n");
    /* One last try for the messages held; what is still held is reported.
     * The bookmark names the last record whose messages were sent, so the
     * next run sends the rest. */
    KqHeldEnd(&d->held);
    KqFailRunExit(&d->too_long);
    KqFailRunExit(&d->calls_alone);
    KqFailRunExit(&d->other_types);
    free(d->payload);
    d->payload = nullptr;
    free(d->formatBuffer);
    d->formatBuffer = nullptr;
    free(d->server);
    d->server = nullptr;
    free(d->sensor_name);
    d->sensor_name = nullptr;
    NetClose(d);
    d->~OpSyslog_Data();
    free(d);
}

/* ---- setup ---------------------------------------------------------------- */

void OpSyslog_Setup(void)
{
    RegisterOutputPlugin("alert_syslog_full", OUTPUT_TYPE_FLAG__ALERT, OpSyslog_InitAlert);
    RegisterOutputPlugin("log_syslog_full", OUTPUT_TYPE_FLAG__LOG, OpSyslog_InitLog);
    DEBUG_MSG(DEBUG_INIT, "Output plugin: SyslogFull is setup...\n");
}
