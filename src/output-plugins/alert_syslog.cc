/* alert_syslog: one readable line per IPv4 alert to the local syslog
 * service.
 *
 *   output alert_syslog[: <option|facility|level> ...]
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

// Turns an IPv4 alert into one text line and hands it to syslog. Setup registers the keyword; the
// init function then parses the arguments, opens the log and registers the alert, clean-exit and
// restart callbacks. Those callbacks share one heap record per init call, which the exit or
// restart path frees. The line itself is built in a single static buffer that is reset for each
// alert, so alerts must not be formatted concurrently.
typedef struct _SyslogData {
    int facility;
    int priority; /* level, or'ed with the facility once arguments were given */
    int options;
} SyslogData;

/* One line for every instance: alerts are built and sent one at a time. */
static SyslogAlertLine syslog_line;

void AlertSyslogInit(char *args);
SyslogData *ParseSyslogArgs(char *args);
void AlertSyslog(Packet *p, void *event, uint32_t event_type, void *arg);
void AlertSyslogCleanExit(int signal, void *arg);
void AlertSyslogRestart(int signal, void *arg);

/* ---- arguments ------------------------------------------------------------ */

SyslogData *ParseSyslogArgs(char *args)
{
    SyslogData *data = static_cast<SyslogData *>(TavikAlloc(sizeof(SyslogData)));
    SyslogAlertArgs a = ParseSyslogAlertArgs(args, "alert_syslog");
    data->facility = a.facility;
    data->options = a.options;
    /* With arguments the messages carry their own facility; the default
     * record sends the level alone, under the process's facility. */
    data->priority = args != nullptr ? (a.level | a.facility) : a.level;
    return data;
}

void AlertSyslogInit(char *args)
{
    SyslogData *data = ParseSyslogArgs(args);
    // Must come before openlog(), which is where the options take effect.
    if (CvDaemonMode())
        data->options |= LOG_PID;
    // openlog() may keep the identity pointer instead of copying the text, so it has to outlive
    // this call; a string literal does.
    openlog("tavik", data->options, data->facility);
    AddFuncToOutputList(AlertSyslog, OUTPUT_TYPE__ALERT, data);
    AddFuncToCleanExitList(AlertSyslogCleanExit, data);
    AddFuncToRestartList(AlertSyslogRestart, data);
}

/* ---- output --------------------------------------------------------------- */

void AlertSyslog(Packet *p, void *event, uint32_t event_type, void *arg)
{
    (void)event_type;
    // Anything but IPv4 is dropped silently. The iph_api test also covers the protocol lookup
    // further down, which calls through it.
    if (p == nullptr || event == nullptr || arg == nullptr || p->family != AF_INET || p->iph_api == nullptr)
        return;
    SyslogData *data = static_cast<SyslogData *>(arg);
    const Unified2EventCommon *ev = static_cast<const Unified2EventCommon *>(event);
    // The event's numeric fields are in network byte order, so each is converted before it is
    // looked up or printed.
    uint32_t gid = ntohl(ev->generator_id);
    uint32_t sid = ntohl(ev->signature_id);
    uint32_t rev = ntohl(ev->signature_revision);
    uint32_t priority_id = ntohl(ev->priority_id);
    SigNode *sn = GetSigByGidSid(gid, sid, rev);
    ClassType *ct = ClassTypeLookupById(corvane_conf, static_cast<int>(ntohl(ev->classification_id)));

    char src[SYSLOG_ADDR_LEN], dst[SYSLOG_ADDR_LEN];
    SyslogAlertAddresses(p, src, dst);

    SyslogAlertLine *l = &syslog_line;
    SyslogLineReset(l);
    SyslogLineAppend(l, "[");
    SyslogLineAppendIds(l, gid, sid, rev);
    SyslogLineAppend(l, "] ");
    SyslogLineAppend(l, SigNodeMsg(sn));
    // A known classification prints its priority even when that is 0; without one, priority 0 adds
    // nothing and 2 adds "[Priority: 2]:".
    if (ct != nullptr) {
        SyslogLineAppend(l, " [Classification: ");
        SyslogLineAppend(l, ct->name != nullptr ? ct->name : "");
        SyslogLineAppend(l, "] [Priority: ");
        SyslogLineAppendDecimal(l, static_cast<int>(priority_id));
        SyslogLineAppend(l, "]:");
    } else if (priority_id != 0) {
        SyslogLineAppend(l, "[Priority: ");
        SyslogLineAppendDecimal(l, static_cast<int>(priority_id));
        SyslogLineAppend(l, "]:");
    }

    uint8_t proto = p->iph_api->iph_ret_proto(p);
    if (CvAlertInterface()) {
        SyslogLineAppend(l, " <");
        SyslogLineAppend(l, corvane_conf->interface != nullptr ? corvane_conf->interface : "NULL");
        SyslogLineAppend(l, ">");
    }
    // A missing table or an unnamed protocol leaves empty braces, "{}".
    const char *name = protocol_names != nullptr ? protocol_names[proto] : nullptr;
    SyslogLineAppend(l, " {");
    SyslogLineAppend(l, name != nullptr ? name : "");
    SyslogLineAppend(l, "} ");
    // Ports are shown for unfragmented TCP and UDP only, as "src:1234 -> dst:80"; otherwise the
    // addresses stand alone.
    bool ports = (proto == IPPROTO_TCP || proto == IPPROTO_UDP) && p->frag_flag == 0;
    SyslogLineAppend(l, src);
    if (ports) {
        SyslogLineAppend(l, ":");
        SyslogLineAppendDecimal(l, p->sp);
    }
    SyslogLineAppend(l, " -> ");
    SyslogLineAppend(l, dst);
    if (ports) {
        SyslogLineAppend(l, ":");
        SyslogLineAppendDecimal(l, p->dp);
    }
    // The line goes through "%s" because rule text may contain percent signs, which syslog() would
    // otherwise take as conversions.
    syslog(data->priority, "%s", l->buf);
}

/* ---- clean exit ----------------------------------------------------------- */

void AlertSyslogCleanExit(int signal, void *arg)
{
    (void)signal;
    // The alert callback holds this same pointer, so it must not run for this instance afterwards.
    free(arg);
    RestoreProcessSyslog();
}

void AlertSyslogRestart(int signal, void *arg)
{
    // Restart frees the record as well, so output can resume only after a new init call has made
    // another.
    AlertSyslogCleanExit(signal, arg);
}

/* ---- setup ---------------------------------------------------------------- */

void AlertSyslogSetup(void)
{
    // Only the keyword is registered here; no record exists and no log is opened until
    // AlertSyslogInit runs.
    RegisterOutputPlugin("alert_syslog", OUTPUT_TYPE_FLAG__ALERT, AlertSyslogInit);
    DEBUG_MSG(DEBUG_INIT, "Output plugin: AlertSyslog is setup...\n");
}
