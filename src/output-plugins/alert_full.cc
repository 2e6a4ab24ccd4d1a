/* alert_full: a block of several lines per alert in a text file, with the
 * decoded headers and the signature's references.
 *
 *   output alert_full[: <file> [<size limit>]]
 */
#include <arpa/inet.h>
#include <stdint.h>
#include <stdlib.h>

#include "conf.h"
#include "decode.h"
#include "map.h"
#include "output-plugins/shared/render.h"
#include "output-plugins/shared/text_log.h"
#include "parser.h"
#include "plugbase.h"
#include "unified2.h"
#include "util.h"

typedef struct _TpoAlertFullData {
    TextLog *log;
} TpoAlertFullData;

#define ALERT_FULL_BUFFER 4096
#define ALERT_FULL_LIMIT 134217728

void AlertFullInit(char *args);
TpoAlertFullData *ParseAlertFullArgs(char *args);
void AlertFull(Packet *p, void *event, uint32_t event_type, void *arg);
void AlertFullCleanup(int signal, void *arg, char *msg);
void AlertFullCleanExit(int signal, void *arg);
void AlertFullRestart(int signal, void *arg);

/* ---- arguments ------------------------------------------------------------ */

TpoAlertFullData *ParseAlertFullArgs(char *args)
{
    TpoAlertFullData *data = static_cast<TpoAlertFullData *>(TavikAlloc(sizeof(TpoAlertFullData)));
    char *name = nullptr;
    size_t limit = ALERT_FULL_LIMIT;

    int count = 0;
    char **toks = mSplit(args != nullptr ? args : "", " \t", 0, &count, '\\');
    if (count > 0)
        name = TextLog_FileArg(toks[0]);
    if (count > 1)
        limit = TextLog_SizeLimit(toks[1], "alert_full");
    if (count > 2)
        OutputArgError("alert_full:", toks[2]);
    mSplitFree(&toks, count);

    data->log = TextLog_Init(name, ALERT_FULL_BUFFER, limit);
    free(name);
    return data;
}

void AlertFullInit(char *args)
{
    TpoAlertFullData *data = ParseAlertFullArgs(args);
    AddFuncToOutputList(AlertFull, OUTPUT_TYPE__ALERT, data);
    AddFuncToCleanExitList(AlertFullCleanExit, data);
    AddFuncToRestartList(AlertFullRestart, data);
}

/* ---- output --------------------------------------------------------------- */

void AlertFull(Packet *p, void *event, uint32_t event_type, void *arg)
{
    (void)event_type;
    if (p == nullptr || event == nullptr || arg == nullptr)
        return;
    TextLog *log = static_cast<TpoAlertFullData *>(arg)->log;
    const Unified2EventCommon *ev = static_cast<const Unified2EventCommon *>(event);
    uint32_t gid = ntohl(ev->generator_id);
    uint32_t sid = ntohl(ev->signature_id);
    uint32_t rev = ntohl(ev->signature_revision);
    SigNode *sn = GetSigByGidSid(gid, sid, rev);

    TextLog_Puts(log, "[**] ");
    TextLog_Print(log, "[%lu:%lu:%lu] ", (unsigned long)gid, (unsigned long)sid, (unsigned long)rev);
    if (CvAlertInterface())
        TextLog_Print(log, " <%s> ", corvane_conf->interface != nullptr ? corvane_conf->interface : "NULL");
    TextLog_Puts(log, SigNodeMsg(sn));
    TextLog_Puts(log, " [**]\n");

    bool ip = p->family != 0 && p->iph_api != nullptr;
    if (ip)
        LogPriorityData(log, ntohl(ev->classification_id), ntohl(ev->priority_id), true);
    LogTimeStamp(log, p);

    if (ip) {
        if (CvOutputDataLink())
            Log2ndHeader(log, p);
        LogIPHeader(log, p);
        if (!p->frag_flag) {
            switch (p->iph_api->iph_ret_proto(p)) {
            case IPPROTO_TCP: LogTCPHeader(log, p); break;
            case IPPROTO_UDP: LogUDPHeader(log, p); break;
            case IPPROTO_ICMP: LogICMPHeader(log, p); break;
            default: break;
            }
            LogXrefs(log, sn, true);
        }
        TextLog_Putc(log, '\n');
    } else {
        TextLog_Puts(log, "\n\n");
    }
    TextLog_Flush(log);
}

/* ---- clean exit ----------------------------------------------------------- */

void AlertFullCleanup(int signal, void *arg, char *msg)
{
    (void)signal;
    DEBUG_MSG(DEBUG_LOG, "%s\n", msg);
    TpoAlertFullData *data = static_cast<TpoAlertFullData *>(arg);
    if (data == nullptr)
        return;
    if (data->log != nullptr)
        TextLog_Term(data->log);
    free(data);
}

void AlertFullCleanExit(int signal, void *arg)
{
    AlertFullCleanup(signal, arg, (char *)"AlertFullCleanExit");
}

void AlertFullRestart(int signal, void *arg)
{
    AlertFullCleanup(signal, arg, (char *)"AlertFullRestart");
}

/* ---- setup ---------------------------------------------------------------- */

void AlertFullSetup(void)
{
    RegisterOutputPlugin("alert_full", OUTPUT_TYPE_FLAG__ALERT, AlertFullInit);
    DEBUG_MSG(DEBUG_INIT, "Output plugin: AlertFull is setup...\n");
}
