/* log_tcpdump: every dispatched packet appended to a pcap savefile, rolled
 * by size to files named by the time they were opened.
 *
 *   output log_tcpdump[: <file> [<size limit> [<DLT name>]]]
 *
 * The file is opened after the privilege drop, so its owner and place are
 * those of the running service.  An existing file is never overwritten: a
 * taken name gets a numeric suffix.  With the link type automatic, every
 * link type met since the last roll has a file of its own, so a spool of
 * packets from several kinds of interface gives one file per kind.  A
 * packet that cannot be written (full disk) is kept with every later one
 * and written, in order, once writing works again; meanwhile the spool
 * reader waits.  A file is on disk only with its header: one whose header
 * cannot be written goes again at once and is made when it can be, so
 * that neither a stop nor a kill leaves an empty file no reader opens. */
#include <errno.h>
#include <fcntl.h>
#include <pcap.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <string>

#include "conf.h"
#include "decode.h"
#include "output-plugins/shared/fail_run.h"
#include "output-plugins/shared/held_output.h"
#include "output-plugins/shared/text_log.h"
#include "parser.h"
#include "plugbase.h"
#include "util.h"

/* One savefile of one link type. */
struct TcpdumpFile {
    int linktype = 0;
    pcap_t *pd = nullptr;           /* describes the file's link type and snapshot length */
    pcap_dumper_t *dumpd = nullptr; /* lays records out into the instance's record buffer */
    int fd = -1;                    /* -1 until the file could be created (full disk) */
    std::string path;
    size_t size = 0;     /* bytes given to the file, written or held */
    time_t lastTime = 0; /* when it was opened */
};

typedef struct _LogTcpdumpData {
    char *filename;
    size_t limit;
    char logdir[1024]; /* the path of the file opened last */
    int autolink;
    int linktype; /* the first file's link type, fixed or by default */

    std::map<int, TcpdumpFile> files; /* by link type, since the last roll */
    TcpdumpFile *current;             /* the file written last */
    std::string record;               /* what the dumper laid out last */
    std::string name_base;            /* the last name chosen, without suffix, */
    unsigned name_next;               /* and the suffix to try next for it */
    KqHeld held;                      /* records the files did not take yet */
    KqFailRun mismatched;             /* packets of another link type than the fixed one */
} LogTcpdumpData;

#define TCPDUMP_SNAPLEN 1514
#define TCPDUMP_LIMIT 134217728
#define TCPDUMP_RECORD_HEADER 16

/* The rebuilt-stream bit of packet_flags. */
#define PKT_REBUILT_STREAM 0x2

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
static size_t WriteToFile(void *owner, const char *path, const char *buf, size_t len);
static bool CutFile(void *owner, const char *path, size_t written);

/* ---- arguments ------------------------------------------------------------ */

LogTcpdumpData *ParseTcpdumpArgs(char *args)
{
    LogTcpdumpData *data = new LogTcpdumpData{};
    data->limit = TCPDUMP_LIMIT;
    KqHeldInit(&data->held, data, WriteToFile, CutFile, "pcap file", "packet");
    data->mismatched.subject = "log_tcpdump: writing packets of the dump linktype";
    data->mismatched.unit = "packets";
    data->mismatched.unit_one = "packet";
    data->mismatched.outcome = "of another link type";
    data->mismatched.info = true;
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

/* ---- the files ------------------------------------------------------------ */

void TcpdumpInitLogFileFinalize(int unused, void *arg)
{
    (void)unused;
    TcpdumpInitLogFile(static_cast<LogTcpdumpData *>(arg), CvNoOutputTimestamp());
}

/* The dumper lays every record out into the instance's buffer, from where
 * it goes to the file through the held-output helper. */
static ssize_t RecordWrite(void *cookie, const char *buf, size_t n)
{
    static_cast<LogTcpdumpData *>(cookie)->record.append(buf, n);
    return static_cast<ssize_t>(n);
}

[[noreturn]] static void OpenFailed(const char *path, int err)
{
    FatalError("log_tcpdump: Failed to open log file \"%s\": %s\n", path, strerror(err));
}

static bool DiskFull(int err) { return err == ENOSPC || err == EDQUOT; }

/* Creates the file under the first free name: base, else base.N.  The
 * suffix to try goes on from the last one this instance took for the same
 * base, so a name is probed at most once per instance and opening never
 * slows down with the number of files made.  A full disk leaves the name
 * chosen and the descriptor -1: the first write that works creates it. */
static int CreateFile(LogTcpdumpData *data, const std::string &base, std::string *path)
{
    if (data->name_base != base) {
        data->name_base = base;
        data->name_next = 0;
    }
    for (;;) {
        unsigned n = data->name_next++;
        *path = n == 0 ? base : base + "." + std::to_string(n);
        if (path->size() >= sizeof(data->logdir))
            FatalError("log file logging path and file name are too long\n");
        int fd = open(path->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0666);
        if (fd >= 0)
            return fd;
        if (DiskFull(errno))
            return -1;
        if (errno != EEXIST)
            OpenFailed(path->c_str(), errno);
    }
}

/* The name of a new file: "<name>.<time>", or the bare name for the first
 * file with the no-time-stamps option; a relative name lies under the log
 * directory. */
static std::string BaseName(const LogTcpdumpData *data, time_t now, int nostamps)
{
    const char *dir = corvane_conf->log_dir != nullptr ? corvane_conf->log_dir : "/var/log/corvane";
    char base[sizeof(data->logdir)];
    int r;
    if (data->filename[0] == '/')
        r = nostamps ? TavikSnprintf(base, sizeof(base), "%s", data->filename)
                     : TavikSnprintf(base, sizeof(base), "%s.%lu", data->filename, (unsigned long)now);
    else
        r = nostamps ? TavikSnprintf(base, sizeof(base), "%s/%s", dir, data->filename)
                     : TavikSnprintf(base, sizeof(base), "%s/%s.%lu", dir, data->filename, (unsigned long)now);
    if (r != 0)
        FatalError("log file logging path and file name are too long\n");
    return base;
}

/* The open file of the path, or null when a roll closed it.  A packet
 * written at once names its file by that file's own path. */
static TcpdumpFile *FindFile(LogTcpdumpData *data, const char *path)
{
    if (data->current != nullptr && data->current->path.c_str() == path)
        return data->current;
    for (auto &entry : data->files)
        if (entry.second.path == path)
            return &entry.second;
    return nullptr;
}

/* A file that holds no byte is no savefile: it leaves the disk, and its
 * descriptor is closed, until its header can be written. */
static void DropIfEmpty(LogTcpdumpData *data, const char *path)
{
    struct stat st;
    if (stat(path, &st) != 0 || st.st_size != 0)
        return;
    unlink(path);
    TcpdumpFile *f = FindFile(data, path);
    if (f != nullptr && f->fd >= 0) {
        close(f->fd);
        f->fd = -1;
    }
}

/* Opens a new file of the link type and writes its header.  A
 * configuration test only checks that the file's directory takes new
 * files, as the real run will need. */
static TcpdumpFile *OpenFile(LogTcpdumpData *data, int linktype, int nostamps)
{
    time_t now = time(nullptr);
    std::string base = BaseName(data, now, nostamps);
    if (CvTestMode()) {
        int err = CheckNewFileDir(base.c_str());
        if (err != 0)
            OpenFailed(base.c_str(), err);
        TavikStrncpy(data->logdir, base.c_str(), sizeof(data->logdir));
        return nullptr;
    }

    std::string path;
    int fd = CreateFile(data, base, &path);
    TcpdumpFile &f = data->files[linktype];
    f.linktype = linktype;
    f.lastTime = now;
    f.fd = fd;
    f.path = path;
    TavikStrncpy(data->logdir, path.c_str(), sizeof(data->logdir));

    cookie_io_functions_t io = {nullptr, RecordWrite, nullptr, nullptr};
    FILE *stream = fopencookie(data, "w", io);
    if (stream != nullptr)
        setvbuf(stream, nullptr, _IONBF, 0);
    f.pd = pcap_open_dead(linktype, TCPDUMP_SNAPLEN);
    data->record.clear();
    f.dumpd = f.pd != nullptr && stream != nullptr ? pcap_dump_fopen(f.pd, stream) : nullptr;
    if (f.dumpd == nullptr)
        FatalError("log_tcpdump: Failed to open log file \"%s\": %s\n", f.path.c_str(),
                   f.pd != nullptr && stream != nullptr ? pcap_geterr(f.pd) : strerror(errno));
    f.size = data->record.size();
    data->current = &f;
    if (!KqHeldPut(&data->held, f.path.c_str(), data->record.data(), data->record.size(),
                   KQ_PIECE_FRAME))
        DropIfEmpty(data, f.path.c_str());
    return &f;
}

void TcpdumpInitLogFile(LogTcpdumpData *data, int nostamps)
{
    OpenFile(data, data->linktype, nostamps);
}

/* A file that never received a byte (created while the disk was full, and
 * given up) is no savefile: it goes. */
static void CloseFile(LogTcpdumpData *data, TcpdumpFile *f)
{
    if (f->dumpd != nullptr)
        pcap_dump_close(f->dumpd); /* closes the record stream too */
    if (f->pd != nullptr)
        pcap_close(f->pd);
    if (f->fd >= 0) {
        struct stat st;
        if (fstat(f->fd, &st) == 0 && st.st_size == 0)
            unlink(f->path.c_str());
        close(f->fd);
    }
    if (data->current == f)
        data->current = nullptr;
}

static void CloseAll(LogTcpdumpData *data)
{
    for (auto &entry : data->files)
        CloseFile(data, &entry.second);
    data->files.clear();
}

/* A file past its limit makes way for a new one of its link type, at most
 * once a second: within the second it keeps growing. */
static TcpdumpFile *RollFile(LogTcpdumpData *data, TcpdumpFile *f)
{
    if (time(nullptr) <= f->lastTime)
        return f;
    int linktype = f->linktype;
    CloseFile(data, f);
    data->files.erase(linktype);
    return OpenFile(data, linktype, 0);
}

/* A roll closes every file; the next packets open new ones. */
void TcpdumpRollLogFile(LogTcpdumpData *data)
{
    TcpdumpFile *f = data->current;
    if (f == nullptr || time(nullptr) <= f->lastTime)
        return;
    int linktype = f->linktype;
    CloseAll(data);
    OpenFile(data, linktype, 0);
}

/* The held-output helper's writer: the open file of the path.  A file
 * that holds nothing yet (its header did not fit) is made anew, never over
 * a file that took its name meanwhile; one that a roll closed while its
 * records were held is opened for them again. */
static size_t WriteToFile(void *owner, const char *path, const char *buf, size_t len)
{
    LogTcpdumpData *data = static_cast<LogTcpdumpData *>(owner);
    TcpdumpFile *f = FindFile(data, path);
    int fd = f != nullptr ? f->fd : -1;
    if (fd < 0) {
        int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | (f != nullptr ? O_EXCL : 0);
        fd = open(path, flags, 0666);
        if (fd < 0) {
            if (!DiskFull(errno))
                OpenFailed(path, errno);
            return 0;
        }
        if (f != nullptr)
            f->fd = fd;
    }
    size_t done = kq_write_all(fd, buf, len);
    int err = errno;
    if (f == nullptr)
        close(fd);
    if (done == 0)
        DropIfEmpty(data, path);
    errno = err;
    return done;
}

/* A record cut short is taken back out of its file; a header cut short
 * leaves nothing, and the file goes. */
static bool CutFile(void *owner, const char *path, size_t written)
{
    if (!KqHeldCutPath(owner, path, written))
        return false;
    DropIfEmpty(static_cast<LogTcpdumpData *>(owner), path);
    return true;
}

/* ---- output --------------------------------------------------------------- */

size_t SizeOf(const struct pcap_pkthdr *pkth)
{
    return pkth->caplen + TCPDUMP_RECORD_HEADER;
}

/* The file a packet goes to: its link type's (a new one for a link type
 * not met yet), or with a fixed link type the one file, a run of packets of
 * another type reported when it starts and, with its count, when it ends. */
static TcpdumpFile *FileFor(LogTcpdumpData *data, int linktype, size_t n)
{
    if (!data->autolink) {
        if (linktype != data->linktype) {
            KqFailRunFailWith(&data->mismatched, "tcpdump:  packet linktype is not compatible with dump linktype.\n");
            linktype = data->linktype;
            n = 0; /* no size test for such a packet */
        } else {
            KqFailRunEnd(&data->mismatched);
        }
    }
    TcpdumpFile *f = data->current;
    if (f == nullptr || f->linktype != linktype) {
        auto it = data->files.find(linktype);
        f = it != data->files.end() ? &it->second : OpenFile(data, linktype, 0);
    }
    if (n != 0 && f->size + n > data->limit)
        f = RollFile(data, f);
    return f;
}

static void Write(LogTcpdumpData *data, const struct pcap_pkthdr *h, const uint8_t *bytes, int linktype)
{
    if (CvTestMode())
        return;
    TcpdumpFile *f = FileFor(data, linktype, SizeOf(h));
    data->record.clear();
    pcap_dump(reinterpret_cast<u_char *>(f->dumpd), h, bytes);
    f->size += data->record.size();
    data->current = f;
    KqHeldPut(&data->held, f->path.c_str(), data->record.data(), data->record.size(), KQ_PIECE_UNIT);
}

/* A rebuilt stream's packet is not written; it only lets the file roll. */
static void LogTcpdumpStream(LogTcpdumpData *data)
{
    if (data->current != nullptr && data->current->size > data->limit)
        RollFile(data, data->current);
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
    Write(data, ph, pkt, data->current != nullptr ? data->current->linktype : data->linktype);
}

/* ---- clean exit ----------------------------------------------------------- */

void TpoLogTcpdumpCleanup(int signal, void *arg, const char *msg)
{
    (void)signal;
    DEBUG_MSG(DEBUG_LOG, "%s\n", msg);
    LogTcpdumpData *data = static_cast<LogTcpdumpData *>(arg);
    if (data == nullptr)
        return;
    /* What is still held is read again at the next start: the bookmark has
     * not moved past it. */
    KqHeldEnd(&data->held);
    KqFailRunExit(&data->mismatched);
    CloseAll(data);
    if (log_tcpdump_ptr == data)
        log_tcpdump_ptr = nullptr;
    free(data->filename);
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
