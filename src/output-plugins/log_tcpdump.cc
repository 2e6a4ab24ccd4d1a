/* log_tcpdump: every dispatched packet appended to a pcap savefile, rolled
 * by size to files named by the time they were opened.
 *
 *   output log_tcpdump[: <file> [<size limit> [<DLT name>]]]
 *
 * The file is opened after the privilege drop, so its owner and place are
 * those of the running service.  An existing file is never overwritten: a
 * taken name gets a numeric suffix.  A packet that cannot be written (full
 * disk) is kept with every later one and written, in order, once writing
 * works again; meanwhile the spool reader waits. */
#include <errno.h>
#include <fcntl.h>
#include <pcap.h>
#include <stdint.h>
#include <stdio.h>
#include <stdio_ext.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "conf.h"
#include "decode.h"
#include "kqutil/kq_textlog.h"
#include "parser.h"
#include "plugbase.h"
#include "util.h"

typedef struct _LogTcpdumpData {
    char *filename;
    pcap_t *pd;
    pcap_dumper_t *dumpd;
    time_t lastTime;
    size_t size;
    size_t limit;
    char logdir[1024];
    int autolink;
    int linktype;

    /* Keeping packets that could not be written.  Records handed to the
     * stream since the last good flush are copied to pending; a failed
     * flush cuts the file back to good_size and moves them, with every
     * later packet, to held until a retry writes them. */
    FILE *file;
    char *iobuf;
    size_t good_size;
    std::string pending;
    std::string held;
    uint64_t held_packets; /* packets delayed by the current failure */
    bool failing;          /* writes fail; new packets go to held */
    bool reported;         /* the failure was reported */
    bool need_open;        /* the file to write to could not be opened */
    uint64_t mismatched;   /* packets in the current run of another link type */
    int reopen_nostamps;
} LogTcpdumpData;

#define TCPDUMP_SNAPLEN 1514
#define TCPDUMP_LIMIT 134217728
#define TCPDUMP_FILE_HEADER 24
#define TCPDUMP_RECORD_HEADER 16
/* Stream buffer; with line-buffered logging the records since the last
 * flush are kept up to about this size, then flushed. */
#define TCPDUMP_IOBUF 65536
/* A taken name gets ".1" up to this suffix before opening fails. */
#define TCPDUMP_NAME_TRIES 1000

/* The rebuilt-stream bit of packet_flags. */
#define PKT_REBUILT_STREAM 0x2

/* A held or pending record: this header, then caplen packet bytes padded
 * so that the next header is aligned. */
typedef struct _HeldRecord {
    struct pcap_pkthdr h;
    int linktype;
    int counted; /* already counted among the delayed packets */
} HeldRecord;

static size_t RecordSpan(const HeldRecord *r)
{
    const size_t a = alignof(HeldRecord);
    return sizeof(HeldRecord) + (r->h.caplen + a - 1) / a * a;
}

/* The instance configured last, for DirectLogTcpdump and LogTcpdumpReset. */
static LogTcpdumpData *log_tcpdump_ptr = nullptr;

static const struct {
    const char *name;
    int linktype;
} dlt_names[] = {
    {"DLT_EN10MB", 1},   {"DLT_IEEE802_11", 105}, {"DLT_ENC", 109},         {"DLT_IEEE805", 6},
    {"DLT_FDDI", 10},    {"DLT_CHDLC", 104},      {"DLT_SLIP", 8},          {"DLT_PPP_SERIAL", 50},
    {"DLT_PPP", 9},      {"DLT_LINUX_SLL", 113},  {"DLT_PFLOG", 117},
};

void LogTcpdumpInit(char *args);
LogTcpdumpData *ParseTcpdumpArgs(char *args);
void TcpdumpInitLogFileFinalize(int unused, void *arg);
void TcpdumpInitLogFile(LogTcpdumpData *data, int nostamps);
void TcpdumpRollLogFile(LogTcpdumpData *data);
void LogTcpdump(Packet *p, void *event, uint32_t event_type, void *arg);
size_t SizeOf(const struct pcap_pkthdr *pkth);
void LogTcpdumpReset(void);
void DirectLogTcpdump(struct pcap_pkthdr *ph, uint8_t *pkt);
void TpoLogTcpdumpCleanup(int signal, void *arg, const char *msg);
void TpoLogTcpdumpCleanExitFunc(int signal, void *arg);
void TpoLogTcpdumpRestartFunc(int signal, void *arg);
static int LogTcpdumpRetry(void *arg);

/* ---- arguments ------------------------------------------------------------ */

LogTcpdumpData *ParseTcpdumpArgs(char *args)
{
    LogTcpdumpData *data = new LogTcpdumpData{};
    data->limit = TCPDUMP_LIMIT;
    data->linktype = 1;
    data->autolink = 1;

    int count = 0;
    char **toks = mSplit(args != nullptr ? args : "", " \t", 0, &count, '\\');
    if (count > 0) {
        /* The same ".." check as every other file option; the name itself
         * is placed under the log directory only when the file opens. */
        free(ProcessFileOption(corvane_conf_for_parsing, toks[0]));
        data->filename = TavikStrdup(toks[0]);
    }
    if (count > 1)
        data->limit = TextLog_SizeLimit(toks[1], "log_tcpdump");
    if (count > 2) {
        for (const auto &d : dlt_names) {
            if (strncmp(toks[2], d.name, strlen(d.name)) == 0) {
                data->linktype = d.linktype;
                data->autolink = 0;
                break;
            }
        }
    }
    if (count > 3)
        OutputArgError("log_tcpdump:", toks[3]);
    mSplitFree(&toks, count);
    if (data->filename == nullptr)
        data->filename = TavikStrdup("corvane.tcpdump.log");
    return data;
}

void LogTcpdumpInit(char *args)
{
    LogTcpdumpData *data = ParseTcpdumpArgs(args);
    log_tcpdump_ptr = data;
    AddFuncToPostConfigList(TcpdumpInitLogFileFinalize, data);
    AddFuncToOutputList(LogTcpdump, OUTPUT_TYPE__LOG, data);
    AddFuncToCleanExitList(TpoLogTcpdumpCleanExitFunc, data);
    AddFuncToRestartList(TpoLogTcpdumpRestartFunc, data);
}

/* ---- the file ------------------------------------------------------------- */

void TcpdumpInitLogFileFinalize(int unused, void *arg)
{
    (void)unused;
    TcpdumpInitLogFile(static_cast<LogTcpdumpData *>(arg), CvNoOutputTimestamp());
}

static bool Flushed(LogTcpdumpData *data)
{
    return pcap_dump_flush(data->dumpd) == 0 && !ferror(data->file);
}

/* Counts the records of a queue that were not delayed before. */
static void CountDelayed(LogTcpdumpData *data, std::string *queue, size_t from)
{
    for (size_t at = from; at < queue->size();) {
        HeldRecord *r = reinterpret_cast<HeldRecord *>(queue->data() + at);
        at += RecordSpan(r);
        if (!r->counted) {
            r->counted = 1;
            data->held_packets++;
        }
    }
}

static void Keep(std::string *queue, const struct pcap_pkthdr *h, const uint8_t *bytes, int linktype,
                 int counted)
{
    HeldRecord r;
    memset(&r, 0, sizeof(r));
    r.h = *h;
    r.linktype = linktype;
    r.counted = counted;
    queue->append(reinterpret_cast<const char *>(&r), sizeof(r));
    queue->append(reinterpret_cast<const char *>(bytes), h->caplen);
    queue->append(RecordSpan(&r) - sizeof(r) - h->caplen, '\0');
}

static void KeepHeld(LogTcpdumpData *data, const struct pcap_pkthdr *h, const uint8_t *bytes, int linktype,
                     int counted)
{
    size_t from = data->held.size();
    Keep(&data->held, h, bytes, linktype, counted);
    CountDelayed(data, &data->held, from);
}

/* Starts or extends a run of failed writes: the file is cut back to what
 * was written whole, and what the stream had not written is kept. */
static void WriteFailed(LogTcpdumpData *data, int err)
{
    if (data->file != nullptr) {
        __fpurge(data->file);
        clearerr(data->file);
        /* A device has no length to cut; its position is all there is. */
        if (ftruncate(fileno(data->file), static_cast<off_t>(data->good_size)) != 0)
            errno = 0;
        fseeko(data->file, static_cast<off_t>(data->good_size), SEEK_SET);
    }
    data->size = data->good_size;
    CountDelayed(data, &data->pending, 0);
    data->held.insert(0, data->pending);
    data->pending.clear();
    if (!data->reported)
        ErrorMessage("log_tcpdump: cannot write to \"%s\": %s; keeping the packets until writing works again\n",
                     data->logdir, strerror(err));
    data->reported = true;
    data->failing = true;
    OutputHoldAdd(LogTcpdumpRetry, data);
}

static void CloseFile(LogTcpdumpData *data)
{
    if (data->dumpd != nullptr)
        pcap_dump_close(data->dumpd); /* closes the stream too */
    if (data->pd != nullptr)
        pcap_close(data->pd);
    data->dumpd = nullptr;
    data->pd = nullptr;
    data->file = nullptr;
    data->size = 0;
}

/* Creates the file, never opening one that exists: a taken name gets the
 * first free ".N" suffix.  Gives the descriptor, or -1 with errno. */
static int CreateUnique(LogTcpdumpData *data, const char *base)
{
    for (int n = 0; n <= TCPDUMP_NAME_TRIES; n++) {
        int r = n == 0 ? TavikSnprintf(data->logdir, sizeof(data->logdir), "%s", base)
                       : TavikSnprintf(data->logdir, sizeof(data->logdir), "%s.%d", base, n);
        if (r != 0)
            FatalError("log file logging path and file name are too long\n");
        int fd = open(data->logdir, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    errno = EEXIST;
    return -1;
}

static bool OpenFile(LogTcpdumpData *data, int nostamps)
{
    data->lastTime = time(nullptr);
    const char *dir = corvane_conf->log_dir != nullptr ? corvane_conf->log_dir : "/var/log/corvane";
    bool absolute = data->filename[0] == '/';
    char base[sizeof(data->logdir)];
    int r;
    if (nostamps)
        r = absolute ? TavikSnprintf(base, sizeof(base), "%s", data->filename)
                     : TavikSnprintf(base, sizeof(base), "%s/%s", dir, data->filename);
    else
        r = absolute ? TavikSnprintf(base, sizeof(base), "%s.%lu", data->filename, (unsigned long)data->lastTime)
                     : TavikSnprintf(base, sizeof(base), "%s/%s.%lu", dir, data->filename,
                                     (unsigned long)data->lastTime);
    if (r != 0)
        FatalError("log file logging path and file name are too long\n");
    TavikStrncpy(data->logdir, base, sizeof(data->logdir));
    if (CvTestMode())
        return true;

    data->need_open = false;
    data->reopen_nostamps = nostamps;
    int fd = CreateUnique(data, base);
    if (fd < 0 && (errno == ENOSPC || errno == EDQUOT)) {
        int err = errno;
        data->need_open = true;
        WriteFailed(data, err);
        return false;
    }
    FILE *f = fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (f == nullptr)
        FatalError("log_tcpdump: Failed to open log file \"%s\": %s\n", data->logdir, strerror(errno));
    if (data->iobuf == nullptr)
        data->iobuf = static_cast<char *>(TavikAlloc(TCPDUMP_IOBUF));
    setvbuf(f, data->iobuf, _IOFBF, TCPDUMP_IOBUF);
    data->pd = pcap_open_dead(data->linktype, TCPDUMP_SNAPLEN);
    data->dumpd = data->pd != nullptr ? pcap_dump_fopen(data->pd, f) : nullptr;
    if (data->dumpd == nullptr)
        FatalError("log_tcpdump: Failed to open log file \"%s\": %s\n", data->logdir,
                   data->pd != nullptr ? pcap_geterr(data->pd) : strerror(errno));
    data->file = f;
    data->size = TCPDUMP_FILE_HEADER;
    data->good_size = 0;
    /* A file whose header did not reach the disk is no savefile: drop it
     * and open a new one when the retry comes. */
    if (!Flushed(data)) {
        int err = errno;
        unlink(data->logdir);
        CloseFile(data);
        data->need_open = true;
        WriteFailed(data, err);
        return false;
    }
    data->good_size = TCPDUMP_FILE_HEADER;
    return true;
}

void TcpdumpInitLogFile(LogTcpdumpData *data, int nostamps)
{
    OpenFile(data, nostamps);
}

/* Closes the current file and opens the next, of the given link type; a
 * size roll waits for the next second, a link-type change does not (the
 * new name is distinct all the same).  False when the packets are kept. */
static bool RollFile(LogTcpdumpData *data, bool now, int linktype)
{
    if (!now && time(nullptr) <= data->lastTime)
        return true;
    if (data->dumpd != nullptr) {
        if (!Flushed(data)) {
            WriteFailed(data, errno);
            return false;
        }
        data->pending.clear();
    }
    CloseFile(data);
    data->linktype = linktype;
    return OpenFile(data, 0);
}

void TcpdumpRollLogFile(LogTcpdumpData *data)
{
    RollFile(data, false, data->linktype);
}

/* ---- output --------------------------------------------------------------- */

size_t SizeOf(const struct pcap_pkthdr *pkth)
{
    return pkth->caplen + TCPDUMP_RECORD_HEADER;
}

/* Writes one record by the file's rules (link type, size limit, flush);
 * false when it was kept instead.  counted: a kept packet written again. */
static bool WritePacket(LogTcpdumpData *data, const struct pcap_pkthdr *h, const uint8_t *bytes, int linktype,
                        int counted)
{
    bool ready = !data->need_open || OpenFile(data, data->reopen_nostamps);
    size_t n = SizeOf(h);
    if (ready && data->dumpd == nullptr)
        return true; /* test mode */
    if (ready && linktype != data->linktype) {
        if (data->autolink)
            ready = RollFile(data, true, linktype);
    } else if (ready && data->size + n > data->limit) {
        ready = RollFile(data, false, data->linktype);
    }
    if (!ready) {
        KeepHeld(data, h, bytes, linktype, counted);
        return false;
    }
    pcap_dump(reinterpret_cast<u_char *>(data->dumpd), h, bytes);
    data->size += n;
    Keep(&data->pending, h, bytes, linktype, counted);
    if (!CvLineBufferedLogging() || data->pending.size() >= TCPDUMP_IOBUF) {
        if (!Flushed(data)) {
            WriteFailed(data, errno);
            return false;
        }
        data->good_size = data->size;
        data->pending.clear();
    }
    return true;
}

/* A fixed link type takes packets of another one too; a run of them is
 * reported when it starts and, with its count, when it ends. */
static void NoteLinktype(LogTcpdumpData *data, int linktype)
{
    if (data->autolink || (data->dumpd == nullptr && !data->need_open))
        return;
    if (linktype != data->linktype) {
        if (data->mismatched++ == 0)
            LogMessage("tcpdump:  packet linktype is not compatible with dump linktype.\n");
    } else if (data->mismatched != 0) {
        LogMessage("tcpdump:  packet linktype is compatible with dump linktype again; %llu "
                   "packet(s) were not compatible.\n",
                   static_cast<unsigned long long>(data->mismatched));
        data->mismatched = 0;
    }
}

static void Write(LogTcpdumpData *data, const struct pcap_pkthdr *h, const uint8_t *bytes, int linktype)
{
    NoteLinktype(data, linktype);
    if (data->failing)
        KeepHeld(data, h, bytes, linktype, 0);
    else
        WritePacket(data, h, bytes, linktype, 0);
}

/* A rebuilt stream's packet is not written; it only lets the file roll. */
static void LogTcpdumpStream(LogTcpdumpData *data)
{
    if (data->failing || data->dumpd == nullptr)
        return;
    if (data->size > data->limit && !RollFile(data, false, data->linktype))
        return;
    if (CvLineBufferedLogging() || data->dumpd == nullptr)
        return;
    if (!Flushed(data)) {
        WriteFailed(data, errno);
        return;
    }
    data->good_size = data->size;
    data->pending.clear();
}

void LogTcpdump(Packet *p, void *event, uint32_t event_type, void *arg)
{
    (void)event;
    (void)event_type;
    if (p == nullptr || p->pkth == nullptr || p->pkt == nullptr || arg == nullptr)
        return;
    LogTcpdumpData *data = static_cast<LogTcpdumpData *>(arg);
    if (p->packet_flags & PKT_REBUILT_STREAM)
        LogTcpdumpStream(data);
    else
        Write(data, p->pkth, p->pkt, p->linktype);
}

/* Writes the kept packets in their order; 0 once all of them (and what the
 * stream still buffers) are in the file. */
static int LogTcpdumpRetry(void *arg)
{
    LogTcpdumpData *data = static_cast<LogTcpdumpData *>(arg);
    std::string queue;
    queue.swap(data->held);
    data->failing = false;
    /* A file that could not be opened is opened first, even with nothing
     * kept: writing works again only once the file is there. */
    if (data->need_open)
        OpenFile(data, data->reopen_nostamps);
    size_t at = 0;
    while (at < queue.size() && !data->failing) {
        const HeldRecord *r = reinterpret_cast<const HeldRecord *>(queue.data() + at);
        at += RecordSpan(r);
        WritePacket(data, &r->h, reinterpret_cast<const uint8_t *>(r + 1), r->linktype, 1);
    }
    if (!data->failing && data->dumpd != nullptr && !data->pending.empty()) {
        if (Flushed(data)) {
            data->good_size = data->size;
            data->pending.clear();
        } else {
            WriteFailed(data, errno);
        }
    }
    if (data->failing) {
        data->held.append(queue, at, std::string::npos);
        return 1;
    }
    ErrorMessage("log_tcpdump: writing to \"%s\" works again; %llu packets were held back and are written\n",
                 data->logdir, static_cast<unsigned long long>(data->held_packets));
    data->held_packets = 0;
    data->reported = false;
    return 0;
}

void LogTcpdumpReset(void)
{
    if (log_tcpdump_ptr != nullptr)
        TcpdumpRollLogFile(log_tcpdump_ptr);
}

void DirectLogTcpdump(struct pcap_pkthdr *ph, uint8_t *pkt)
{
    LogTcpdumpData *data = log_tcpdump_ptr;
    if (data == nullptr || ph == nullptr || pkt == nullptr)
        return;
    pc.log_pkts++;
    Write(data, ph, pkt, data->linktype);
}

/* ---- clean exit ----------------------------------------------------------- */

void TpoLogTcpdumpCleanup(int signal, void *arg, const char *msg)
{
    (void)signal;
    DEBUG_MSG(DEBUG_LOG, "%s\n", msg);
    LogTcpdumpData *data = static_cast<LogTcpdumpData *>(arg);
    if (data == nullptr)
        return;
    /* One last try; the spool reader has not moved past what is kept, so a
     * restart reads those records again. */
    if (data->failing && LogTcpdumpRetry(data) != 0)
        ErrorMessage("log_tcpdump: %llu packets could not be written to \"%s\"\n",
                     static_cast<unsigned long long>(data->held_packets), data->logdir);
    else if (data->dumpd != nullptr && !Flushed(data))
        ErrorMessage("log_tcpdump: cannot write to \"%s\": %s\n", data->logdir, strerror(errno));
    if (data->mismatched != 0)
        LogMessage("tcpdump:  packet linktype still not compatible with dump linktype at exit; "
                   "%llu packet(s) were not compatible.\n",
                   static_cast<unsigned long long>(data->mismatched));
    OutputHoldRemove(data);
    CloseFile(data);
    if (log_tcpdump_ptr == data)
        log_tcpdump_ptr = nullptr;
    free(data->filename);
    free(data->iobuf);
    delete data;
}

void TpoLogTcpdumpCleanExitFunc(int signal, void *arg)
{
    TpoLogTcpdumpCleanup(signal, arg, "TpoLogTcpdumpCleanExitFunc");
}

void TpoLogTcpdumpRestartFunc(int signal, void *arg)
{
    TpoLogTcpdumpCleanup(signal, arg, "TpoLogTcpdumpRestartFunc");
}

/* ---- setup ---------------------------------------------------------------- */

void LogTcpdumpSetup(void)
{
    RegisterOutputPlugin("log_tcpdump", OUTPUT_TYPE_FLAG__LOG, LogTcpdumpInit);
    DEBUG_MSG(DEBUG_INIT, "Output plugin: LogTcpdump is setup...\n");
}
