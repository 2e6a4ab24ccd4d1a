/* alert_cef: one Common Event Format message per IPv4 alert to the local
 * syslog service.
 *
 *   output alert_cef[: <option|facility|level> ...]
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>

#include "conf.h"
#include "decode.h"
#include "map.h"
#include "output-plugins/shared/syslog_message.h"
#include "plugbase.h"
#include "unified2.h"
#include "util.h"

// Formats an IPv4 alert as one line of text and hands it to syslog. AlertCEFInit has ParseCEFArgs
// turn the plug-in arguments into a CEFData, opens the syslog connection with them and registers
// the callbacks that receive that record. AlertCEF then looks up the signature and builds header
// and extension in the shared cef_line. The syslog connection belongs to the whole process, so
// clean exit and restart free the record and then hand the connection back through
// RestoreProcessSyslog.
typedef struct _CEFData {
    int facility;
    int priority; /* the level alone: the facility is the process's */
    int options;
} CEFData;

#define CEF_DEVICE_VERSION "1.13"

/* CEF quotes these in header fields and in extension values. */
#define CEF_HEADER_SPECIALS "\\|"
#define CEF_VALUE_SPECIALS "\\="

// Shared by successive alerts: AlertCEF has to reset it before appending, and two calls must not
// overlap.
static SyslogAlertLine cef_line;

void AlertCEFInit(char *args);
CEFData *ParseCEFArgs(char *args);
void AlertCEF(Packet *p, void *event, uint32_t event_type, void *arg);
void AlertCEFCleanExit(int signal, void *arg);
void AlertCEFRestart(int signal, void *arg);

/* ---- arguments ------------------------------------------------------------ */

CEFData *ParseCEFArgs(char *args)
{
    CEFData *data = static_cast<CEFData *>(TavikAlloc(sizeof(CEFData)));
    SyslogAlertArgs a = ParseSyslogAlertArgs(args, "alert_cef");
    data->facility = a.facility;
    data->priority = a.level;
    data->options = a.options;
    return data;
}

void AlertCEFInit(char *args)
{
    CEFData *data = ParseCEFArgs(args);
    if (CvDaemonMode())
        data->options |= LOG_PID;
    // This replaces the settings of the whole process. RouteMessage still reaches the daemon
    // facility because it names that facility in each call.
    openlog("corvane", data->options, data->facility);
    AddFuncToOutputList(AlertCEF, OUTPUT_TYPE__ALERT, data);
    AddFuncToCleanExitList(AlertCEFCleanExit, data);
    AddFuncToRestartList(AlertCEFRestart, data);
}

/* ---- output --------------------------------------------------------------- */

/* 11 minus the priority, within 0..10: priority 1 is the most severe.
 * The difference is taken unsigned and read as signed 32 bits, so a
 * priority from 2^31 on wraps instead of overflowing signed arithmetic. */
static int CEFSeverity(uint32_t priority_id)
{
    // Priority 3 gives 8, priority 0 gives 11 and is capped at 10, and priority 12 gives -1 and
    // becomes 0.
    int32_t severity = static_cast<int32_t>(11u - priority_id);
    return severity < 0 ? 0 : severity > 10 ? 10 : severity;
}

// The key is appended unescaped because its own '=' is the separator; it also brings the blank
// that parts it from the pair before.
static void AppendPair(SyslogAlertLine *l, const char *key, const char *value)
{
    SyslogLineAppend(l, key);
    SyslogLineAppendEscaped(l, value, CEF_VALUE_SPECIALS);
}

void AlertCEF(Packet *p, void *event, uint32_t event_type, void *arg)
{
    (void)event_type;
    if (p == nullptr || event == nullptr || arg == nullptr || p->family != AF_INET || p->iph_api == nullptr)
        return;
    CEFData *data = static_cast<CEFData *>(arg);
    const Unified2EventCommon *ev = static_cast<const Unified2EventCommon *>(event);
    uint32_t gid = ntohl(ev->generator_id);
    uint32_t sid = ntohl(ev->signature_id);
    uint32_t rev = ntohl(ev->signature_revision);
    SigNode *sn = GetSigByGidSid(gid, sid, rev);

    char src[SYSLOG_ADDR_LEN], dst[SYSLOG_ADDR_LEN];
    SyslogAlertAddresses(p, src, dst);

    SyslogAlertLine *l = &cef_line;
    SyslogLineReset(l);
    SyslogLineAppend(l, "CEF:0|tavik|corvane|" CEF_DEVICE_VERSION "|");
    SyslogLineAppendIds(l, gid, sid, rev);
    SyslogLineAppend(l, "|");
    // An unknown signature leaves sn null, which prints as an empty field, so the header keeps its
    // seven bars.
    SyslogLineAppendEscaped(l, SigNodeMsg(sn), CEF_HEADER_SPECIALS);
    SyslogLineAppend(l, "|");
    SyslogLineAppendDecimal(l, CEFSeverity(ntohl(ev->priority_id)));
    SyslogLineAppend(l, "|");

    uint8_t proto = p->iph_api->iph_ret_proto(p);
    const char *name = protocol_names != nullptr ? protocol_names[proto] : nullptr;
    AppendPair(l, "src=", src);
    AppendPair(l, " dst=", dst);
    // With frag_flag set, or for other protocols, both port pairs are left out rather than printed
    // as zero.
    if ((proto == IPPROTO_TCP || proto == IPPROTO_UDP) && p->frag_flag == 0) {
        SyslogLineAppend(l, " spt=");
        SyslogLineAppendDecimal(l, p->sp);
        SyslogLineAppend(l, " dpt=");
        SyslogLineAppendDecimal(l, p->dp);
    }
    AppendPair(l, " proto=", name != nullptr ? name : "");
    // The level goes without a facility, so syslog applies the one given to openlog.
    syslog(data->priority, "%s", l->buf);
}

/* ---- clean exit ----------------------------------------------------------- */

void AlertCEFCleanExit(int signal, void *arg)
{
    (void)signal;
    // The record was shared with the output list, so AlertCEF must not run with it after this.
    free(arg);
    RestoreProcessSyslog();
}

void AlertCEFRestart(int signal, void *arg)
{
    AlertCEFCleanExit(signal, arg);
}

/* ---- setup ---------------------------------------------------------------- */

void AlertCEFSetup(void)
{
    RegisterOutputPlugin("alert_cef", OUTPUT_TYPE_FLAG__ALERT, AlertCEFInit);
    DEBUG_MSG(DEBUG_INIT, "Output plugin: AlertCEF is setup...\n");
}
