/* alert_csv: one line of comma-separated fields per dispatched packet, the
 * columns chosen from a fixed set of keywords.
 *
 *   output alert_csv[: <file> [<field,field,...>|default] [<size limit>]]
 */
#include <arpa/inet.h>
#include <netinet/in.h>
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

// Writes one comma-separated line per packet to a size-limited text log. At start-up
// AlertCSVParseArgs splits the configured field list and resolves each entry to a CSVField code,
// so that no keyword is compared while alerts are written. For an alert, RealAlertCSV walks those
// codes and CSVField prints each column, passing event and IP columns on to helpers. A column
// whose data is absent stays empty but keeps its comma, which holds the column positions steady.
// The AlertCSVData record owns the log and the lists until clean exit or restart releases them.
typedef struct _AlertCSVData {
    TextLog *log;
    char *csvargs; /* the field list as configured, or the default list */
    char **args;   /* csvargs split at commas */
    int numargs;
    uint8_t *fields; /* the keyword each entry selects, resolved once */
} AlertCSVData;

#define ALERT_CSV_BUFFER 4096
// 128 MiB (128 * 1024 * 1024), used when the arguments give no size limit.
#define ALERT_CSV_LIMIT 134217728
#define ALERT_CSV_MAX_FIELDS 128

// The pieces join into one string, so each piece but the last must end in a comma. The list has 27
// columns; ethtype, udplength, trheader, interface and hostname have to be asked for by name.
static const char kDefaultCSV[] =
    "timestamp,sig_generator,sig_id,sig_rev,msg,proto,src,srcport,dst,"
    "dstport,ethsrc,ethdst,ethlen,tcpflags,tcpseq,tcpack,tcplen,tcpwindow,"
    "ttl,tos,id,dgmlen,iplen,icmptype,icmpcode,icmpid,icmpseq";

/* In the order an entry is tested against: the first keyword an entry
 * begins with wins, so "srcport" must come before "src". */
enum CSVField : uint8_t {
    // The values index csv_keywords, so a new keyword needs the same position in both lists, ahead
    // of CSV_NONE.
    CSV_TIMESTAMP,
    CSV_SIG_GENERATOR,
    CSV_SIG_ID,
    CSV_SIG_REV,
    CSV_MSG,
    CSV_PROTO,
    CSV_ETHSRC,
    CSV_ETHDST,
    CSV_ETHTYPE,
    CSV_UDPLENGTH,
    CSV_ETHLEN,
    CSV_TRHEADER,
    CSV_SRCPORT,
    CSV_DSTPORT,
    CSV_SRC,
    CSV_DST,
    CSV_ICMPTYPE,
    CSV_ICMPCODE,
    CSV_ICMPID,
    CSV_ICMPSEQ,
    CSV_TTL,
    CSV_TOS,
    CSV_ID,
    CSV_IPLEN,
    CSV_DGMLEN,
    CSV_TCPSEQ,
    CSV_TCPACK,
    CSV_TCPLEN,
    CSV_TCPWINDOW,
    CSV_TCPFLAGS,
    CSV_INTERFACE,
    CSV_HOSTNAME,
    // Being last, it also equals the number of keywords, which sizes csv_keywords and ends the
    // search in CSVFieldOf.
    CSV_NONE /* an entry that begins with no keyword: an empty field */
};

static const char *const csv_keywords[CSV_NONE] = {
    "timestamp", "sig_generator", "sig_id",  "sig_rev",   "msg",       "proto",
    "ethsrc",    "ethdst",        "ethtype", "udplength", "ethlen",    "trheader",
    "srcport",   "dstport",       "src",     "dst",       "icmptype",  "icmpcode",
    "icmpid",    "icmpseq",       "ttl",     "tos",       "id",        "iplen",
    "dgmlen",    "tcpseq",        "tcpack",  "tcplen",    "tcpwindow", "tcpflags",
    "interface", "hostname"};

/* Room for the token-ring lines, which take at most some 300 bytes. */
#define CSV_TR_HEADER_ROOM 512

void AlertCSVInit(char *args);
AlertCSVData *AlertCSVParseArgs(char *args);
void AlertCSV(Packet *p, void *event, uint32_t event_type, void *arg);
void RealAlertCSV(Packet *p, void *event, uint32_t event_type, const uint8_t *fields, int numargs,
                  TextLog *log);
void AlertCSVCleanup(int signal, void *arg, char *msg);
void AlertCSVCleanExit(int signal, void *arg);
void AlertCSVRestart(int signal, void *arg);

/* ---- arguments ------------------------------------------------------------ */

static uint8_t CSVFieldOf(const char *entry)
{
    // Only the keyword's length is compared, ignoring case, so "TCPLENGTH" selects tcplen. With
    // src tested first, "srcport" would match on its first three letters and print the address.
    for (int k = 0; k < CSV_NONE; k++)
        if (strncasecmp(entry, csv_keywords[k], strlen(csv_keywords[k])) == 0)
            return (uint8_t)k;
    return CSV_NONE;
}

AlertCSVData *AlertCSVParseArgs(char *args)
{
    AlertCSVData *data = static_cast<AlertCSVData *>(TavikAlloc(sizeof(AlertCSVData)));
    char *name = nullptr;
    size_t limit = ALERT_CSV_LIMIT;

    int count = 0;
    // Three arguments have a meaning; a fourth token is accepted by the split just so that it can
    // be reported below.
    char **toks = mSplit(args != nullptr ? args : "", " \t", 4, &count, '\\');
    if (count > 0)
        name = TextLog_FileArg(toks[0]);
    else
        name = ProcessFileOption(nullptr, "alert.csv");
    // The size limit is the third argument, so "default" holds the second place for a
    // configuration that changes the limit but keeps the standard columns.
    if (count > 1 && strcasecmp(toks[1], "default") != 0)
        data->csvargs = TavikStrdup(toks[1]);
    else
        data->csvargs = TavikStrdup(kDefaultCSV);
    if (count > 2)
        limit = TextLog_SizeLimit(toks[2], "alert_csv");
    if (count > 3)
        OutputArgError("alert_csv:", toks[3]);
    mSplitFree(&toks, count);

    data->args = mSplit(data->csvargs, ",", ALERT_CSV_MAX_FIELDS, &data->numargs, 0);
    // The extra byte keeps the request above zero when the list yields no entries.
    data->fields = static_cast<uint8_t *>(TavikAlloc((unsigned long)data->numargs + 1));
    for (int i = 0; i < data->numargs; i++)
        data->fields[i] = CSVFieldOf(data->args[i]);

    /* A configuration test checks the file and creates none. */
    data->log = TextLog_Init(name, ALERT_CSV_BUFFER, limit);
    // Either branch above leaves a name that this function must free; it is needed no longer than
    // the opening of the log.
    free(name);
    return data;
}

void AlertCSVInit(char *args)
{
    AlertCSVData *data = AlertCSVParseArgs(args);
    // All three lists share one record, and both the exit and the restart callback free it. Only
    // one of them may run for a record, and AlertCSV must not be called with it afterwards.
    AddFuncToOutputList(AlertCSV, OUTPUT_TYPE__ALERT, data);
    AddFuncToCleanExitList(AlertCSVCleanExit, data);
    AddFuncToRestartList(AlertCSVRestart, data);
}

/* ---- output --------------------------------------------------------------- */

/* "%lX" without the printf machinery: a default line carries six hex
 * numbers. */
static void PutHex(TextLog *log, unsigned long v)
{
    static const char digits[] = "0123456789ABCDEF";
    // Two digits for each byte of v, the most it can need, plus one spare byte.
    char text[2 * sizeof(v) + 1];
    char *end = text + sizeof(text) - 1;
    char *d = end;
    // Digits are produced from the lowest up and stored backwards from the end: 0x1F stores 'F',
    // then '1', and reads "1F". Testing after the first digit makes zero print as "0" instead of
    // nothing.
    do {
        *--d = digits[v & 0xF];
        v >>= 4;
    } while (v != 0);
    TextLog_Write(log, d, (int)(end - d));
}

// Bytes are not padded to two digits: 00:0a:ff prints as 0:A:FF, and a reader of the column has to
// accept that.
static void PutMac(TextLog *log, const uint8_t *a)
{
    for (int i = 0; i < 6; i++) {
        if (i > 0)
            TextLog_Putc(log, ':');
        PutHex(log, a[i]);
    }
}

/* The quoted message.  One too long for the free buffer space goes on in
 * the space that the buffer's own flushes free, cut where the quoted text
 * would pass a whole buffer: no signature text can end the process, and
 * the flushes in the middle of the line are the text log's own, which keep
 * the alert whole when the file cannot be written. */
static void PutQuotedMsg(TextLog *log, const char *msg)
{
    // The code below writes its own opening quote, so it relies on a refused TextLog_Quote having
    // added nothing to the log.
    if (TextLog_Quote(log, msg))
        return;
    int room = (int)log->maxBuf - 3; /* the quoted text of one full buffer */
    TextLog_Putc(log, '"');
    for (const char *s = msg; *s != '\0'; s++) {
        bool escaped = *s == '"' || *s == '\\';
        // The cost is taken before anything is written, so the cut cannot fall between a backslash
        // and the character it escapes. With a maxBuf of 4096 the room is 4093: plain text is cut
        // after 4093 characters, text made of quotes alone after 2046.
        room -= escaped ? 2 : 1;
        if (room < 0)
            break;
        if (escaped)
            TextLog_Putc(log, '\\');
        TextLog_Putc(log, *s);
    }
    // Written after a cut as well, so the field is closed in either case.
    TextLog_Putc(log, '"');
}

/* The token-ring lines joined by blanks: a line break inside a field would
 * split the alert into two records.  They are laid out apart from the log,
 * so that a flush of the log cannot take a part with its line breaks. */
static void PutTrHeader(TextLog *log, Packet *p)
{
    static char text[CSV_TR_HEADER_ROOM];
    // Opened at the first use and kept for later calls. If that one attempt fails, the column
    // stays empty for the rest of the run.
    static FILE *lines = fmemopen(text, sizeof(text), "w");
    if (lines == nullptr)
        return;
    // Each header starts again at the beginning of the array; rewind also clears an error left by
    // an earlier header that did not fit.
    rewind(lines);
    PrintTrHeader(lines, p);
    // The stream has its own buffer, so without the flush the text might not have reached the
    // array when it is read below.
    fflush(lines);
    long len = ftell(lines);
    // A header that fills the array may have been cut, so the field is left empty instead of
    // showing part of it.
    if (len <= 0 || len >= (long)sizeof(text))
        return;
    // The final line break is dropped first, or it would turn into a trailing blank.
    if (text[len - 1] == '\n')
        len--;
    text[len] = '\0';
    for (long i = 0; i < len; i++)
        if (text[i] == '\n')
            text[i] = ' ';
    TextLog_Write(log, text, (int)len);
}

// Called only with an event present. The event's numbers are in network byte order and are
// converted before printing and before the look-up.
static void CSVEventField(TextLog *log, uint8_t field, const Unified2EventCommon *ev)
{
    uint32_t gid = ntohl(ev->generator_id);
    uint32_t sid = ntohl(ev->signature_id);
    uint32_t rev = ntohl(ev->signature_revision);
    switch (field) {
    case CSV_SIG_GENERATOR: TextLog_PutDecimal(log, gid); break;
    case CSV_SIG_ID: TextLog_PutDecimal(log, sid); break;
    case CSV_SIG_REV: TextLog_PutDecimal(log, rev); break;
    // CSV_MSG arrives here. A signature that is not found, or has no message, prints as a pair of
    // quotes, while a packet without an event leaves the column wholly empty.
    default: PutQuotedMsg(log, SigNodeMsg(GetSigByGidSid(gid, sid, rev))); break;
    }
}

// The caller has checked that iph_api is set, since every case depends on it. Protocols other than
// TCP, UDP and ICMP leave the proto column empty, and ports appear for TCP and UDP alone.
static void CSVIpField(TextLog *log, uint8_t field, Packet *p)
{
    const IPH_API *api = p->iph_api;
    uint8_t proto = api->iph_ret_proto(p);
    bool ports = proto == IPPROTO_TCP || proto == IPPROTO_UDP;
    const char *addr = nullptr;
    switch (field) {
    case CSV_PROTO:
        TextLog_Puts(log, proto == IPPROTO_TCP    ? "TCP"
                          : proto == IPPROTO_UDP  ? "UDP"
                          : proto == IPPROTO_ICMP ? "ICMP"
                                                  : "");
        break;
    case CSV_SRCPORT:
        if (ports)
            TextLog_PutDecimal(log, p->sp);
        break;
    case CSV_DSTPORT:
        if (ports)
            TextLog_PutDecimal(log, p->dp);
        break;
    case CSV_SRC: addr = kqip_to_str(api->iph_ret_src(p)); break;
    case CSV_DST: addr = kqip_to_str(api->iph_ret_dst(p)); break;
    case CSV_TTL: TextLog_PutDecimal(log, api->iph_ret_ttl(p)); break;
    case CSV_TOS: TextLog_PutDecimal(log, (uint16_t)api->iph_ret_tos(p)); break;
    case CSV_ID: {
        uint32_t id = api->iph_ret_id(p);
        // The IPv4 identification has 16 bits, so higher bits are masked off; the IPv6 fragment
        // identification uses all 32.
        TextLog_PutDecimal(log, p->family == AF_INET6 ? id : (id & 0xFFFF));
        break;
    }
    // The header length is counted in 32-bit words: 5 words print as 20 bytes.
    case CSV_IPLEN: TextLog_PutDecimal(log, 4 * api->iph_ret_hlen(p)); break;
    // CSV_DGMLEN arrives here, the last of the codes CSVField passes on.
    default: TextLog_PutDecimal(log, (uint16_t)api->iph_ret_len(p)); break;
    }
    if (addr != nullptr)
        TextLog_Puts(log, addr);
}

static void CSVField(TextLog *log, uint8_t field, Packet *p, const Unified2EventCommon *ev)
{
    // Tested once for all the IP columns: CSVIpField calls through iph_api without a check of its
    // own.
    bool ip = p->family != 0 && p->iph_api != nullptr;
    const ICMPHdr *ic = p->icmph;
    const TCPHdr *th = p->tcph;
    switch (field) {
    case CSV_TIMESTAMP: LogTimeStamp(log, p); break;
    case CSV_SIG_GENERATOR:
    case CSV_SIG_ID:
    case CSV_SIG_REV:
    case CSV_MSG:
        if (ev != nullptr)
            CSVEventField(log, field, ev);
        break;
    case CSV_PROTO:
    case CSV_SRCPORT:
    case CSV_DSTPORT:
    case CSV_SRC:
    case CSV_DST:
    case CSV_TTL:
    case CSV_TOS:
    case CSV_ID:
    case CSV_IPLEN:
    case CSV_DGMLEN:
        if (ip)
            CSVIpField(log, field, p);
        break;
    case CSV_ETHSRC:
        if (p->eh != nullptr)
            PutMac(log, p->eh->ether_src);
        break;
    case CSV_ETHDST:
        if (p->eh != nullptr)
            PutMac(log, p->eh->ether_dst);
        break;
    case CSV_ETHTYPE:
        if (p->eh != nullptr) {
            TextLog_Puts(log, "0x");
            PutHex(log, ntohs(p->eh->ether_type));
        }
        break;
    case CSV_ETHLEN:
        if (p->eh != nullptr) {
            TextLog_Puts(log, "0x");
            // This is the packet length from the capture header, not a field of the Ethernet
            // header; without a capture header it prints as 0x0.
            PutHex(log, p->pkth != nullptr ? p->pkth->len : 0);
        }
        break;
    case CSV_UDPLENGTH:
        if (p->udph != nullptr)
            TextLog_PutDecimal(log, ntohs(p->udph->uh_len));
        break;
    case CSV_TRHEADER:
        if (p->trh != nullptr)
            PutTrHeader(log, p);
        break;
    case CSV_ICMPTYPE:
        if (ic != nullptr)
            TextLog_PutDecimal(log, ic->type);
        break;
    case CSV_ICMPCODE:
        if (ic != nullptr)
            TextLog_PutDecimal(log, ic->code);
        break;
    /* An ICMP header of an unknown type may be captured with its first
     * four bytes only. */
    case CSV_ICMPID:
        // The identifier occupies bytes 4 and 5 of the ICMP header, so six captured bytes are
        // needed; the sequence number in bytes 6 and 7 needs eight.
        if (ic != nullptr && p->icmp_caplen >= 6)
            TextLog_PutDecimal(log, ntohs(ic->icmp_hun.idseq.id));
        break;
    case CSV_ICMPSEQ:
        if (ic != nullptr && p->icmp_caplen >= 8)
            TextLog_PutDecimal(log, ntohs(ic->icmp_hun.idseq.seq));
        break;
    case CSV_TCPSEQ:
    case CSV_TCPACK:
        if (th != nullptr) {
            TextLog_Puts(log, "0x");
            PutHex(log, ntohl(field == CSV_TCPSEQ ? th->th_seq : th->th_ack));
        }
        break;
    case CSV_TCPLEN:
        // The offset counts 32-bit words, so 5 gives 20. The column is the length of the TCP
        // header with its options, not of the payload.
        if (th != nullptr)
            TextLog_PutDecimal(log, TCP_OFFSET(th) << 2);
        break;
    case CSV_TCPWINDOW:
        if (th != nullptr) {
            TextLog_Puts(log, "0x");
            PutHex(log, ntohs(th->th_win));
        }
        break;
    case CSV_TCPFLAGS:
        if (th != nullptr) {
            // Room for eight flag characters and the terminating null that TextLog_Puts needs.
            char flags[9];
            CreateTCPFlagString(p, flags);
            TextLog_Puts(log, flags);
        }
        break;
    case CSV_INTERFACE:
        TextLog_Puts(
            log,
            corvane_conf->interface != nullptr ? corvane_conf->interface : "cvn_no_interface_configured");
        break;
    case CSV_HOSTNAME:
        TextLog_Puts(log, corvane_conf->hostname != nullptr ? corvane_conf->hostname
                                                            : "cvn_no_hostname_configured");
        break;
    default: break;
    }
}

void RealAlertCSV(Packet *p, void *event, uint32_t event_type, const uint8_t *fields, int numargs,
                  TextLog *log)
{
    (void)event_type;
    if (p == nullptr || log == nullptr)
        return;
    // A null event is accepted here: the signature and message columns are then empty and the
    // packet's columns still print.
    const Unified2EventCommon *ev = static_cast<const Unified2EventCommon *>(event);
    for (int i = 0; i < numargs; i++) {
        if (i > 0)
            TextLog_Putc(log, ',');
        CSVField(log, fields[i], p, ev);
    }
    TextLog_NewLine(log);
    // Flushing after each line keeps a finished alert from waiting in the buffer for the next one.
    TextLog_Flush(log);
}

void AlertCSV(Packet *p, void *event, uint32_t event_type, void *arg)
{
    AlertCSVData *data = static_cast<AlertCSVData *>(arg);
    if (data != nullptr)
        RealAlertCSV(p, event, event_type, data->fields, data->numargs, data->log);
}

/* ---- clean exit ----------------------------------------------------------- */

void AlertCSVCleanup(int signal, void *arg, char *msg)
{
    (void)signal;
    // The text only tells the two callers apart in the debug output; the clean-up is the same for
    // both.
    DEBUG_MSG(DEBUG_LOG, "%s\n", msg);
    AlertCSVData *data = static_cast<AlertCSVData *>(arg);
    if (data == nullptr)
        return;
    // The lists and the log go before the record, because their pointers and the entry count are
    // read from it.
    mSplitFree(&data->args, data->numargs);
    if (data->log != nullptr)
        TextLog_Term(data->log);
    free(data->fields);
    free(data->csvargs);
    free(data);
}

void AlertCSVCleanExit(int signal, void *arg)
{
    AlertCSVCleanup(signal, arg, (char *)"AlertCSVCleanExit");
}

void AlertCSVRestart(int signal, void *arg)
{
    AlertCSVCleanup(signal, arg, (char *)"AlertCSVRestart");
}

/* ---- setup ---------------------------------------------------------------- */

void AlertCSVSetup(void)
{
    RegisterOutputPlugin("alert_csv", OUTPUT_TYPE_FLAG__ALERT, AlertCSVInit);
    DEBUG_MSG(DEBUG_INIT, "Output plugin: alert_csv is setup...\n");
}
