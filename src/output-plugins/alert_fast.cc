/* alert_fast: one line per alert in a text file, optionally followed by
 * the whole packet.
 *
 *   output alert_fast[: <file> [packet] [<size limit>]]
 */
#include <arpa/inet.h>
#include <stdint.h>
#include <stdlib.h>
#include <strings.h>

#include "conf.h"
#include "decode.h"
#include "map.h"
#include "output-plugins/shared/render.h"
#include "output-plugins/shared/text_log.h"
#include "parser.h"
#include "plugbase.h"
#include "unified2.h"
#include "util.h"

typedef struct _TpoAlertFastData {
    TextLog *log;
    uint8_t packet_flag; /* the "packet" option: the whole packet follows */
} TpoAlertFastData;

#define ALERT_FAST_BUFFER 4096
/* Room for the largest packet block in one flush. */
#define ALERT_FAST_PACKET_BUFFER 262140
#define ALERT_FAST_LIMIT 134217728

/* Set by the engine when it dropped the packet inline. */
#define PKT_INLINE_DROP 0x20000000
/* Any of the reassembly bits below. */
#define PKT_REASSEMBLY_MASK 0xF20003

static const struct {
    uint32_t bit;
    const char *label;
} reassembly_labels[] = {
    {0x100000, "SMB desegmented packet"},
    {0x200000, "DCE/RPC desegmented packet"},
    {0x400000, "DCE/RPC defragmented packet"},
    {0x800000, "SMB Transact reassembled packet"},
    {0x20000, "DCE/RPC reassembled packet"},
    {0x2, "Stream reassembled packet"},
    {0x1, "Frag reassembled packet"},
};

void AlertFastInit(char *args);
TpoAlertFastData *ParseAlertFastArgs(char *args);
void AlertFast(Packet *p, void *event, uint32_t event_type, void *arg);
void AlertFastCleanup(int signal, void *arg, char *msg);
void AlertFastCleanExitFunc(int signal, void *arg);
void AlertFastRestartFunc(int signal, void *arg);

/* ---- arguments ------------------------------------------------------------ */

TpoAlertFastData *ParseAlertFastArgs(char *args)
{
    TpoAlertFastData *data = static_cast<TpoAlertFastData *>(TavikAlloc(sizeof(TpoAlertFastData)));
    char *name = nullptr;
    unsigned int buffer = ALERT_FAST_BUFFER;
    size_t limit = ALERT_FAST_LIMIT;

    int count = 0;
    char **toks = mSplit(args != nullptr ? args : "", " \t", 0, &count, '\\');
    int i = 0;
    if (i < count)
        name = TextLog_FileArg(toks[i++]);
    if (i < count && strcasecmp(toks[i], "packet") == 0) {
        data->packet_flag = 1;
        buffer = ALERT_FAST_PACKET_BUFFER;
        i++;
    }
    if (i < count)
        limit = TextLog_SizeLimit(toks[i++], "alert_fast");
    if (i < count)
        OutputArgError("alert_fast:", toks[i]);
    mSplitFree(&toks, count);

    data->log = TextLog_Init(name, buffer, limit);
    free(name);
    return data;
}

void AlertFastInit(char *args)
{
    TpoAlertFastData *data = ParseAlertFastArgs(args);
    AddFuncToOutputList(AlertFast, OUTPUT_TYPE__ALERT, data);
    AddFuncToCleanExitList(AlertFastCleanExitFunc, data);
    AddFuncToRestartList(AlertFastRestartFunc, data);
}

/* ---- output --------------------------------------------------------------- */

static void AlertFastAddresses(TextLog *log, Packet *p, uint8_t proto)
{
    if (CvObfuscate()) {
        if (p->family == AF_INET)
            TextLog_Print(log, "xxx.xxx.xxx.xxx:%d -> xxx.xxx.xxx.xxx:%d", p->sp, p->dp);
        else if (p->family == AF_INET6)
            TextLog_Print(log, "x:x:x:x::x:x:x:x:%d -> x:x:x:x:x:x:x:x:%d", p->sp, p->dp);
        return;
    }
    /* The address text lives in a shared buffer: each one is appended
     * before the next is converted. */
    bool ports = !p->frag_flag && (proto == IPPROTO_TCP || proto == IPPROTO_UDP);
    const char *src = kqip_to_str(p->iph_api->iph_ret_src(p));
    TextLog_Puts(log, src != nullptr ? src : "");
    if (ports) {
        TextLog_Putc(log, ':');
        TextLog_PutDecimal(log, p->sp);
    }
    TextLog_Puts(log, " -> ");
    const char *dst = kqip_to_str(p->iph_api->iph_ret_dst(p));
    TextLog_Puts(log, dst != nullptr ? dst : "");
    if (ports) {
        TextLog_Putc(log, ':');
        TextLog_PutDecimal(log, p->dp);
    }
}

static void AlertFastPacketBlock(TextLog *log, Packet *p, uint8_t proto)
{
    if (CvOutputAppData() && p->dsize > 0 && (p->packet_flags & PKT_REASSEMBLY_MASK)) {
        for (const auto &r : reassembly_labels) {
            if (p->packet_flags & r.bit) {
                TextLog_NewLine(log);
                TextLog_Print(log, "%s", r.label);
                break;
            }
        }
    }
    TextLog_NewLine(log);
    if (p->family != 0)
        LogIPPkt(log, proto, p);
    else if (p->ah != nullptr)
        LogArpHeader(log, p);
}

void AlertFast(Packet *p, void *event, uint32_t event_type, void *arg)
{
    (void)event_type;
    if (p == nullptr || event == nullptr || arg == nullptr)
        return;
    TpoAlertFastData *data = static_cast<TpoAlertFastData *>(arg);
    TextLog *log = data->log;
    const Unified2EventCommon *ev = static_cast<const Unified2EventCommon *>(event);
    uint32_t gid = ntohl(ev->generator_id);
    uint32_t sid = ntohl(ev->signature_id);
    uint32_t rev = ntohl(ev->signature_revision);
    SigNode *sn = GetSigByGidSid(gid, sid, rev);

    LogTimeStamp(log, p);
    if (p->packet_flags & PKT_INLINE_DROP)
        TextLog_Puts(log, " [Drop]");
    /* "[%lu:%lu:%lu] " of generator, signature and revision. */
    TextLog_Puts(log, " [**] [");
    TextLog_PutDecimal(log, gid);
    TextLog_Putc(log, ':');
    TextLog_PutDecimal(log, sid);
    TextLog_Putc(log, ':');
    TextLog_PutDecimal(log, rev);
    TextLog_Puts(log, "] ");
    if (CvAlertInterface())
        TextLog_Print(log, "<%s> ", corvane_conf->interface != nullptr ? corvane_conf->interface : "NULL");
    TextLog_Puts(log, SigNodeMsg(sn));
    TextLog_Puts(log, " [**] ");

    bool ip = p->family != 0 && p->iph_api != nullptr;
    uint8_t proto = ip ? p->iph_api->iph_ret_proto(p) : 0;
    if (ip) {
        LogPriorityData(log, ntohl(ev->classification_id), ntohl(ev->priority_id), false);
        const char *name = protocol_names != nullptr ? protocol_names[proto] : nullptr;
        TextLog_Putc(log, '{');
        TextLog_Puts(log, name != nullptr ? name : "");
        TextLog_Puts(log, "} ");
        AlertFastAddresses(log, p, proto);
    }
    if (data->packet_flag)
        AlertFastPacketBlock(log, p, proto);

    TextLog_NewLine(log);
    TextLog_Flush(log);
}

/* ---- clean exit ----------------------------------------------------------- */

void AlertFastCleanup(int signal, void *arg, char *msg)
{
    (void)signal;
    DEBUG_MSG(DEBUG_LOG, "%s\n", msg);
    TpoAlertFastData *data = static_cast<TpoAlertFastData *>(arg);
    if (data == nullptr)
        return;
    if (data->log != nullptr)
        TextLog_Term(data->log);
    free(data);
}

void AlertFastCleanExitFunc(int signal, void *arg)
{
    AlertFastCleanup(signal, arg, (char *)"AlertFastCleanExitFunc");
}

void AlertFastRestartFunc(int signal, void *arg)
{
    AlertFastCleanup(signal, arg, (char *)"AlertFastRestartFunc");
}

/* ---- setup ---------------------------------------------------------------- */

void AlertFastSetup(void)
{
    RegisterOutputPlugin("alert_fast", OUTPUT_TYPE_FLAG__ALERT, AlertFastInit);
    DEBUG_MSG(DEBUG_INIT, "Output plugin: AlertFast is setup...\n");
}
