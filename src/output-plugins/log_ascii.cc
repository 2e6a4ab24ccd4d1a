/* log_ascii: a text record of every event in a per-host tree under the log
 * directory: one directory per host address, one file per protocol and
 * port pair.
 *
 *   output log_ascii
 */
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "conf.h"
#include "decode.h"
#include "map.h"
#include "output-plugins/shared/fail_run.h"
#include "output-plugins/shared/held_output.h"
#include "output-plugins/shared/render.h"
#include "plugbase.h"
#include "unified2.h"
#include "util.h"

/* File kinds, the first argument of OpenLogFile. */
#define LOG_ASCII_IP 0
#define LOG_ASCII_NON_IP 3
#define LOG_ASCII_ARP 4
#define LOG_ASCII_NO_PKT 5

#define LOG_ASCII_PATH_LEN 1024

/* The instances share one state: they keep no data of their own. */
static struct {
    int instances;
    FILE *stream;       /* writes into record, so that a record can be kept */
    std::string record; /* the record being built; keeps its capacity */
    KqHeld held;        /* records the files did not take yet, in order */
    KqFailRun skipped;  /* records left out for too long a file name */
} log_ascii;

void LogAsciiInit(char *args);
void LogAscii(Packet *p, void *event, uint32_t event_type, void *arg);
int OpenLogFile(int mode, Packet *p, char *path);
const char *IcmpFileName(Packet *p);
void LogAsciiCleanExit(int signal, void *arg);
void LogAsciiRestart(int signal, void *arg);
static size_t AppendToFile(void *owner, const char *path, const char *bytes, size_t len);

/* ---- arguments ------------------------------------------------------------ */

static ssize_t RecordWrite(void *, const char *buf, size_t n)
{
    log_ascii.record.append(buf, n);
    return (ssize_t)n;
}

/* The stream's position, which the option lines wrap by: only its
 * advance within one record counts. */
static int RecordSeek(void *, off64_t *offset, int whence)
{
    if (whence != SEEK_CUR || *offset != 0) {
        errno = EINVAL;
        return -1;
    }
    *offset = (off64_t)log_ascii.record.size();
    return 0;
}

void LogAsciiInit(char *args)
{
    (void)args;
    if (log_ascii.instances++ == 0) {
        KqHeldInit(&log_ascii.held, nullptr, AppendToFile, KqHeldCutPath, "log file", "record");
        log_ascii.skipped.subject = "log_ascii: placing records in files";
        log_ascii.skipped.unit = "records";
        log_ascii.skipped.unit_one = "record";
        log_ascii.skipped.outcome = "skipped";
        cookie_io_functions_t io = {nullptr, RecordWrite, RecordSeek, nullptr};
        log_ascii.stream = fopencookie(nullptr, "w", io);
        if (log_ascii.stream == nullptr)
            FatalError("log_ascii: cannot open a record stream: %s\n", strerror(errno));
    }
    AddFuncToOutputList(LogAscii, OUTPUT_TYPE__LOG, nullptr);
    AddFuncToCleanExitList(LogAsciiCleanExit, nullptr);
    AddFuncToRestartList(LogAsciiRestart, nullptr);
}

/* ---- file names ----------------------------------------------------------- */

const char *IcmpFileName(Packet *p)
{
    if (p->icmph == nullptr)
        return "ICMP_TRUNC";
    static const char *const unreachable[] = {
        "NET_UNRCH",
        "HST_UNRCH",
        "PROTO_UNRCH",
        "PORT_UNRCH",
        "UNRCH_FRAG_NEEDED",
        "UNRCH_SOURCE_ROUTE_FAILED",
        "UNRCH_NETWORK_UNKNOWN",
        "UNRCH_HOST_UNKNOWN",
        "UNRCH_HOST_ISOLATED",
        "UNRCH_PKT_FILTERED_NET",
        "UNRCH_PKT_FILTERED_HOST",
        "UNRCH_NET_UNR_TOS",
        "UNRCH_HOST_UNR_TOS",
        "UNRCH_PACKET_FILT",
        "UNRCH_PREC_VIOL",
        "UNRCH_PREC_CUTOFF",
    };
    switch (p->icmph->type) {
    case 0: return "ECHO_REPLY";
    case 3: return p->icmph->code < 16 ? unreachable[p->icmph->code] : "UNKNOWN";
    case 4: return "SRC_QUENCH";
    case 5: return "REDIRECT";
    case 8: return "ECHO";
    case 11: return "TTL_EXCEED";
    case 12: return "PARAM_PROB";
    case 13: return "TIMESTAMP";
    case 14: return "TIMESTAMP_RPL";
    case 15: return "INFO_REQ";
    case 16: return "INFO_RPL";
    case 17: return "ADDR";
    case 18: return "ADDR_RPL";
    default: return "UNKNOWN";
    }
}

static const char *LogDir(void)
{
    return corvane_conf->log_dir != nullptr ? corvane_conf->log_dir : "/var/log/corvane";
}

static bool InHomeNet(const kqip_t *ip)
{
    return kqip_contains(&corvane_conf->homenet, ip) == KQIP_CONTAINS;
}

/* The host whose directory holds the record: the outside end of a
 * connection with the home network, else the end with the higher port. */
static const kqip_t *LogHost(Packet *p)
{
    const kqip_t *src = p->iph_api->iph_ret_src(p);
    const kqip_t *dst = p->iph_api->iph_ret_dst(p);
    if (InHomeNet(dst))
        return src;
    if (InHomeNet(src))
        return dst;
    return p->sp >= p->dp ? src : dst;
}

/* A file name of the record's kind: false when the name does not fit, for
 * a record must never go to a cut path.  A deep log directory does that to
 * record after record: the first of a run is reported, and the run's count
 * when a record fits again. */
static bool LogPath(char *path, const char *dir, const char *file)
{
    int n = snprintf(path, LOG_ASCII_PATH_LEN, "%s/%s", dir, file);
    if (n >= 0 && n < LOG_ASCII_PATH_LEN)
        return true;
    std::string reason; /* only the first of a run is told */
    if (!KqFailRunOpen(&log_ascii.skipped))
        reason = std::string("the file name ") + dir + "/" + file + " is longer than " +
                 std::to_string(LOG_ASCII_PATH_LEN - 1) + " characters";
    KqFailRunFail(&log_ascii.skipped, reason.c_str());
    return false;
}

/* A full disk is a failure to write, which holds the record; anything
 * else that stops a directory from being made ends the process. */
static bool MakeLogDir(const char *dir)
{
    if (mkdir(dir, 0775) == 0 || errno == EEXIST)
        return true;
    if (errno == ENOSPC || errno == EDQUOT)
        return false;
    FatalError("OpenLogFile() => mkdir(%s) log directory: %s\n", dir, strerror(errno));
}

/* Fills path with the record's file (an IP record's in the directory of
 * its host, which the write makes when it is new); returns 0, or -1 when
 * the record is to be skipped. */
int OpenLogFile(int mode, Packet *p, char *path)
{
    if (mode == LOG_ASCII_NON_IP)
        return LogPath(path, LogDir(), "PACKET_NONIP") ? 0 : -1;
    if (mode == LOG_ASCII_ARP)
        return LogPath(path, LogDir(), "ARP") ? 0 : -1;
    if (mode != LOG_ASCII_IP)
        return LogPath(path, LogDir(), "log") ? 0 : -1;

    const char *host = kqip_to_str(LogHost(p));
    host = host != nullptr ? host : "";
    /* The address text is the directory's name: it must never lead
     * elsewhere in the tree. */
    if (strchr(host, '/') != nullptr) {
        ErrorMessage(
            "log_ascii: address text \"%s\" cannot name a directory; the record is skipped\n",
            host);
        return -1;
    }
    char dir[LOG_ASCII_PATH_LEN];
    if (!LogPath(dir, LogDir(), host))
        return -1;

    uint8_t proto = p->iph_api->iph_ret_proto(p);
    char file[LOG_ASCII_PATH_LEN];
    if (p->frag_flag)
        snprintf(file, sizeof(file), "IP_FRAG");
    else if (proto == IPPROTO_TCP || proto == IPPROTO_UDP)
        snprintf(file, sizeof(file), "%s:%d-%d", protocol_names[proto],
                 p->sp >= p->dp ? p->sp : p->dp, p->sp >= p->dp ? p->dp : p->sp);
    else if (proto == IPPROTO_ICMP)
        snprintf(file, sizeof(file), "ICMP_%s", IcmpFileName(p));
    else
        snprintf(file, sizeof(file), "PROTO%d", proto);
    return LogPath(path, dir, file) ? 0 : -1;
}

/* ---- writing ------------------------------------------------------------ */

/* Appends bytes to a record's file, making its directory first; returns
 * the count written, errno telling a failure. */
static size_t AppendToFile(void *, const char *path, const char *bytes, size_t len)
{
    /* The per-host directory may be new; the log directory itself exists. */
    char dir[LOG_ASCII_PATH_LEN];
    size_t dirlen = (size_t)(strrchr(path, '/') - path);
    memcpy(dir, path, dirlen);
    dir[dirlen] = '\0';
    if (strcmp(dir, LogDir()) != 0 && !MakeLogDir(dir))
        return 0;
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
        if (errno == ENOSPC || errno == EDQUOT)
            return 0;
        FatalError("OpenLogFile() => fopen(%s) log file: %s\n", path, strerror(errno));
    }
    size_t done = kq_write_all(fd, bytes, len);
    int saved = errno;
    close(fd);
    errno = saved;
    return done;
}

/* ---- output --------------------------------------------------------------- */

void LogAscii(Packet *p, void *event, uint32_t event_type, void *arg)
{
    (void)event_type;
    (void)arg;
    if (event == nullptr || log_ascii.stream == nullptr)
        return;
    const Unified2EventCommon *ev = static_cast<const Unified2EventCommon *>(event);
    SigNode *sn = GetSigByGidSid(ntohl(ev->generator_id), ntohl(ev->signature_id),
                                 ntohl(ev->signature_revision));

    bool ip = p != nullptr && p->family != 0 && p->iph_api != nullptr;
    int mode = p == nullptr       ? LOG_ASCII_NO_PKT
               : p->family != 0   ? LOG_ASCII_IP
               : p->ah != nullptr ? LOG_ASCII_ARP
                                  : LOG_ASCII_NON_IP;
    if (mode == LOG_ASCII_IP && !ip)
        return;
    char path[LOG_ASCII_PATH_LEN];
    if (OpenLogFile(mode, p, path) < 0)
        return;
    KqFailRunEnd(&log_ascii.skipped);

    /* A message that would break the record's first line is left out. */
    const char *msg = SigNodeMsg(sn);
    if (strstr(msg, "[**]") != nullptr || strchr(msg, '\n') != nullptr)
        msg = "";
    log_ascii.record.clear();
    FILE *fp = log_ascii.stream;
    fputs("[**] ", fp);
    fputs(msg, fp);
    fputs(" [**]\n", fp);
    if (mode == LOG_ASCII_IP)
        PrintIPPkt(fp, p->iph_api->iph_ret_proto(p), p);
    else if (mode == LOG_ASCII_ARP)
        PrintArpHeader(fp, p);
    fflush(fp);
    KqHeldPut(&log_ascii.held, path, log_ascii.record.data(), log_ascii.record.size(), KQ_PIECE_UNIT);
}

/* ---- clean exit ----------------------------------------------------------- */

static void LogAsciiCleanup(void)
{
    if (log_ascii.instances == 0 || --log_ascii.instances > 0)
        return;
    KqHeldEnd(&log_ascii.held);
    KqFailRunExit(&log_ascii.skipped);
    if (log_ascii.stream != nullptr)
        fclose(log_ascii.stream);
    log_ascii.stream = nullptr;
}

void LogAsciiCleanExit(int signal, void *arg)
{
    (void)signal;
    (void)arg;
    LogAsciiCleanup();
}

void LogAsciiRestart(int signal, void *arg)
{
    (void)signal;
    (void)arg;
    LogAsciiCleanup();
}

/* ---- setup ---------------------------------------------------------------- */

void LogAsciiSetup(void)
{
    RegisterOutputPlugin("log_ascii", OUTPUT_TYPE_FLAG__LOG, LogAsciiInit);
    DEBUG_MSG(DEBUG_INIT, "Output plugin: LogAscii is setup...\n");
}
