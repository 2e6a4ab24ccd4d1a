/* The spool reader: finds and opens spool files, runs the batch and the
 * continuous loop, dispatches every complete record to the outputs and keeps
 * the event cache that pairs packets with their events. */
#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "corvane.h"
#include "decode.h"
#include "plugbase.h"
#include "process.h"
#include "spooler.h"
#include "unified2.h"
#include "util.h"

/* New-records-only holds for the first run of the continuous loop only: a
 * HUP re-initialisation must never pass over records not yet sent. */
static int continuous_loop_started = 0;

/* A body buffer holds at least a full Ethernet frame with its fixed part. */
static const uint32_t SPOOLER_MIN_BODY_BUFFER = 2048;
/* Cached event buffers are zero-padded to this size, so that an output that
 * reads a short body through the longest event layout stays inside it. */
static const uint32_t SPOOLER_EVENT_BUFFER = 128;

/* ---- spooler registry ------------------------------------------------- */

void RegisterSpooler(Spooler *spooler)
{
    if (corvane_conf == NULL)
        return;
    if (corvane_conf->spooler != NULL)
        FatalError("[%s()], can't register spooler. \n", "RegisterSpooler");
    corvane_conf->spooler = spooler;
}

void UnRegisterSpooler(Spooler *spooler)
{
    if (corvane_conf == NULL)
        return;
    if (corvane_conf->spooler != spooler)
        FatalError("[%s()], can't un-register spooler. \n", "UnRegisterSpooler");
    corvane_conf->spooler = NULL;
}

/* ---- spool files ------------------------------------------------------- */

/* The sorted numbers of the spool files of one directory and base, from
 * one scan.  Catching up with thousands of files would otherwise cost one
 * scan per file switch.  The list is scanned again when the directory's
 * modification time moved, and whenever it holds no answer, so a file the
 * engine added within the time stamp's granularity is still found. */
struct SpoolScan {
    std::string dir;
    std::string base;
    struct timespec mtime = {0, 0};
    bool valid = false;
    std::vector<uint32_t> numbers;
};
static SpoolScan spool_scan;

/* Names that begin with the base but are no spool file: each is reported
 * once, not at every scan of an idle wait. */
static std::set<std::string> stray_names_reported;

static bool SameTime(const struct timespec &a, const struct timespec &b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

static int spoolerScan(const char *dirpath, const char *filebase)
{
    DIR *dir = opendir(dirpath);
    if (dir == NULL) {
        /* the directory may come from a damaged bookmark */
        const char *why = strerror(errno);
        ErrorMessage("ERROR: Unable to open directory '%s' (%s)\n", PrintableText(dirpath).c_str(),
                     why);
        spool_scan.valid = false;
        return 3;
    }
    /* taken before the entries, so that a change during the scan moves it */
    struct stat st;
    if (fstat(dirfd(dir), &st) != 0)
        st.st_mtim = {0, 0};

    spool_scan.dir = dirpath;
    spool_scan.base = filebase;
    spool_scan.mtime = st.st_mtim;
    spool_scan.numbers.clear();

    size_t base_len = strlen(filebase);
    struct dirent *entry;
    while ((entry = readdir(dir)) != NULL) {
        const char *name = entry->d_name;
        if (strncmp(name, filebase, base_len) != 0 || name[base_len] == '\0')
            continue;

        /* only "<base>.<number>" is a spool file; anything else could
         * otherwise stop the search with a bogus number */
        const char *digits = name + base_len + 1;
        char *end = NULL;
        errno = 0;
        unsigned long long value = name[base_len] == '.' ? strtoull(digits, &end, 10) : 0;
        if (name[base_len] != '.' || digits[0] < '0' || digits[0] > '9' || errno == ERANGE ||
            *end != '\0' || value > UINT32_MAX) {
            if (stray_names_reported.insert(std::string(dirpath) + "/" + name).second)
                ErrorMessage(
                    "WARNING: Can't extract timestamp extension from '%s'using base '%s'\n", name,
                    filebase);
            continue;
        }
        spool_scan.numbers.push_back((uint32_t)value);
    }
    closedir(dir);

    std::sort(spool_scan.numbers.begin(), spool_scan.numbers.end());
    spool_scan.valid = true;
    return 0;
}

/* The next spool file from a sorted list: the bookmark's own number when it
 * is there, else the smallest one above it. */
static bool spoolerChoose(uint32_t timestamp, uint32_t *choice)
{
    const std::vector<uint32_t> &n = spool_scan.numbers;
    auto it = std::lower_bound(n.begin(), n.end(), timestamp);
    if (it != n.end() && *it == timestamp && timestamp != 0) {
        *choice = *it;
        return true;
    }
    it = std::upper_bound(n.begin(), n.end(), timestamp);
    if (it == n.end())
        return false;
    *choice = *it;
    return true;
}

static bool spoolerScanCurrent(const char *dirpath, const char *filebase)
{
    if (!spool_scan.valid || spool_scan.dir != dirpath || spool_scan.base != filebase)
        return false;
    struct stat st;
    return stat(dirpath, &st) == 0 && SameTime(st.st_mtim, spool_scan.mtime);
}

static bool spoolerFileExists(const char *dirpath, const char *filebase, uint32_t number)
{
    char path[1024];
    struct stat st;
    if (TavikSnprintf(path, sizeof(path), "%s/%s.%u", dirpath, filebase, number) != 0)
        return true; /* spoolerOpen reports the length */
    return lstat(path, &st) == 0;
}

int FindNextExtension(char *dirpath, char *filebase, uint32_t timestamp, uint32_t *extension)
{
    if (dirpath == NULL || filebase == NULL)
        return 2;

    uint32_t choice = 0;
    bool found = spoolerScanCurrent(dirpath, filebase) && spoolerChoose(timestamp, &choice) &&
                 spoolerFileExists(dirpath, filebase, choice);
    if (!found) {
        int ret = spoolerScan(dirpath, filebase);
        if (ret != 0)
            return ret;
        found = spoolerChoose(timestamp, &choice);
    }
    if (!found)
        return 1;
    if (extension != NULL)
        *extension = choice;
    return 0;
}

/* After the reader moved a file of the scanned directory away itself: the
 * list stays good without it, and the new modification time is its own. */
static void spoolerScanForget(const char *dirpath, const char *filebase, uint32_t number,
                              bool was_current)
{
    if (!was_current)
        return;
    std::vector<uint32_t> &n = spool_scan.numbers;
    auto it = std::lower_bound(n.begin(), n.end(), number);
    if (it != n.end() && *it == number)
        n.erase(it);
    struct stat st;
    if (stat(dirpath, &st) == 0 && spool_scan.base == filebase)
        spool_scan.mtime = st.st_mtim;
    else
        spool_scan.valid = false;
}

Spooler *spoolerOpen(char *dirpath, char *filename, uint32_t extension)
{
    if (filename == NULL)
        return NULL;

    Spooler *spooler = (Spooler *)TavikAlloc(sizeof(Spooler));
    RegisterSpooler(spooler);
    spooler->fd = -1;

    int ret = extension != 0
                  ? TavikSnprintf(spooler->filepath, sizeof(spooler->filepath), "%s/%s.%u",
                                  dirpath, filename, extension)
                  : TavikSnprintf(spooler->filepath, sizeof(spooler->filepath), "%s", filename);
    if (ret != 0) {
        UnRegisterSpooler(spooler);
        spoolerClose(spooler);
        FatalError("spooler: filepath too long!\n");
    }

    spooler->timestamp = extension;
    LogMessage("Opened spool file '%s'\n", spooler->filepath);

    spooler->fd = open(spooler->filepath, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (spooler->fd == -1) {
        int err = errno;
        ErrorMessage("ERROR: Unable to open log spool file '%s' (%s)\n", spooler->filepath,
                     strerror(err));
        UnRegisterSpooler(spooler);
        spoolerClose(spooler);
        errno = err;
        return NULL;
    }

    spooler->state = SPOOLER_STATE_OPENED;
    spooler->ifn = GetInputPlugin("unified2");
    if (spooler->ifn == NULL) {
        UnRegisterSpooler(spooler);
        spoolerClose(spooler);
        FatalError("ERROR: No suitable input plugin found!\n");
    }
    return spooler;
}

int spoolerClose(Spooler *spooler)
{
    if (spooler == NULL)
        return -1;

    LogMessage("Closing spool file '%s'. Read %d records\n", spooler->filepath,
               spooler->record_idx);
    if (spooler->fd != -1)
        close(spooler->fd);

    free(spooler->record.header);
    free(spooler->record.data);
    free(spooler->record.spare);
    spoolerEventCacheFlush(spooler);
    while (spooler->free_nodes != NULL) {
        EventRecordNode *next = spooler->free_nodes->next;
        free(spooler->free_nodes->data);
        free(spooler->free_nodes);
        spooler->free_nodes = next;
    }
    free(spooler->rbuf);
    free(spooler->packet);
    free(spooler);
    return 0;
}

/* ---- record reading ---------------------------------------------------- */

int spoolerReadRecordHeader(Spooler *spooler)
{
    if (spooler == NULL)
        return SPOOLER_READ_EINVAL;
    if (spooler->state != SPOOLER_STATE_OPENED && spooler->state != SPOOLER_STATE_RECORD_READ) {
        ErrorMessage("ERROR: Invalid attempt to read record header.\n");
        return SPOOLER_READ_EINVAL;
    }
    if (spooler->ifn == NULL || spooler->ifn->readRecordHeader == NULL) {
        ErrorMessage("WARNING: No function defined to read header.\n");
        return SPOOLER_READ_EINVAL;
    }

    int ret = spooler->ifn->readRecordHeader(spooler);
    if (ret != 0)
        return ret;
    spooler->state = SPOOLER_STATE_HEADER_READ;
    spooler->offset = 0;
    return SPOOLER_READ_OK;
}

int spoolerReadRecord(Spooler *spooler)
{
    if (spooler == NULL)
        return SPOOLER_READ_EINVAL;
    if (spooler->state != SPOOLER_STATE_HEADER_READ) {
        ErrorMessage("ERROR: Invalid attempt to read record.\n");
        return SPOOLER_READ_EINVAL;
    }
    if (spooler->ifn == NULL || spooler->ifn->readRecord == NULL) {
        ErrorMessage("WARNING: No function defined to read header.\n");
        return SPOOLER_READ_EINVAL;
    }

    int ret = spooler->ifn->readRecord(spooler);
    if (ret != 0)
        return ret;
    spooler->state = SPOOLER_STATE_RECORD_READ;
    spooler->record_idx++;
    spooler->offset = 0;
    return SPOOLER_READ_OK;
}

void *spoolerRecordBuffer(Record *record, uint32_t length)
{
    if (record->spare != NULL && record->spare_size >= length) {
        record->data = record->spare;
        record->data_size = record->spare_size;
        record->spare = NULL;
        record->spare_size = 0;
        return record->data;
    }
    free(record->spare);
    record->spare = NULL;
    record->spare_size = 0;
    record->data_size = std::max(length, SPOOLER_MIN_BODY_BUFFER);
    record->data = TavikAlloc(record->data_size);
    return record->data;
}

void spoolerFreeRecord(Record *record)
{
    if (record == NULL || record->data == NULL)
        return;
    if (record->spare == NULL && record->data_size > 0) {
        record->spare = record->data;
        record->spare_size = record->data_size;
    } else {
        free(record->data);
    }
    record->data = NULL;
    record->data_size = 0;
}

/* ---- event cache ------------------------------------------------------- */

static EventRecordNode *spoolerTakeNode(Spooler *spooler)
{
    EventRecordNode *node = spooler->free_nodes;
    if (node == NULL)
        return (EventRecordNode *)TavikAlloc(sizeof(EventRecordNode));
    spooler->free_nodes = node->next;
    return node;
}

static void spoolerLinkNode(Spooler *spooler, EventRecordNode *node, uint32_t type)
{
    node->type = type;
    node->used = 0;
    node->next = spooler->event_cache;
    spooler->event_cache = node;
    spooler->events_cached++;
    DEBUG_MSG(DEBUG_SPOOLER, "Cached event: %d\n", spooler->events_cached);
}

int spoolerEventCachePush(Spooler *spooler, uint32_t type, void *data)
{
    DEBUG_MSG(DEBUG_SPOOLER, "Caching event...\n");
    EventRecordNode *node = spoolerTakeNode(spooler);
    free(node->data);
    node->data = data;
    node->data_len = 0;
    node->data_size = 0;
    spoolerLinkNode(spooler, node, type);
    return 0;
}

/* Caches a copy of the body in a recycled node buffer, so that a full cache
 * turns over without allocating. */
static void spoolerEventCacheAdd(Spooler *spooler, uint32_t type, const void *body, uint32_t length)
{
    DEBUG_MSG(DEBUG_SPOOLER, "Caching event...\n");
    EventRecordNode *node = spoolerTakeNode(spooler);
    uint32_t size = std::max(length, SPOOLER_EVENT_BUFFER);
    if (node->data == NULL || node->data_size < size) {
        free(node->data);
        node->data = TavikAlloc(size);
        node->data_size = size;
    }
    memcpy(node->data, body, length);
    memset((uint8_t *)node->data + length, 0, node->data_size - length);
    node->data_len = length;
    spoolerLinkNode(spooler, node, type);
}

EventRecordNode *spoolerEventCacheGetByEventID(Spooler *spooler, uint32_t event_id)
{
    if (spooler == NULL)
        return NULL;
    for (EventRecordNode *node = spooler->event_cache; node != NULL; node = node->next) {
        /* both ids as stored: equal bytes need no conversion */
        if (node->data != NULL && ((Unified2EventCommon *)node->data)->event_id == event_id)
            return node;
    }
    return NULL;
}

EventRecordNode *spoolerEventCacheGetHead(Spooler *spooler)
{
    if (spooler == NULL)
        return NULL;
    return spooler->event_cache;
}

uint8_t spoolerEventCacheHeadUsed(Spooler *spooler)
{
    if (spooler == NULL || spooler->event_cache == NULL)
        return 255;
    return spooler->event_cache->used;
}

int spoolerEventCacheClean(Spooler *spooler)
{
    if (spooler == NULL || spooler->event_cache == NULL)
        return 1;

    uint32_t limit = corvane_conf != NULL ? corvane_conf->event_cache_size : 2048;
    EventRecordNode *kept = NULL;
    EventRecordNode *node = spooler->event_cache;
    while (node != NULL && spooler->events_cached > limit) {
        EventRecordNode *next = node->next;
        if (!node->used) {
            kept = node;
            node = next;
            continue;
        }
        if (kept == NULL)
            spooler->event_cache = next;
        else
            kept->next = next;
        spooler->events_cached--;
        if (node->data_size == 0) {
            /* a body taken over from a caller: its size is unknown */
            free(node->data);
            node->data = NULL;
        }
        node->next = spooler->free_nodes;
        spooler->free_nodes = node;
        node = next;
    }
    return 0;
}

void spoolerEventCacheFlush(Spooler *spooler)
{
    if (spooler == NULL)
        return;
    EventRecordNode *node = spooler->event_cache;
    while (node != NULL) {
        EventRecordNode *next = node->next;
        free(node->data);
        free(node);
        node = next;
    }
    spooler->event_cache = NULL;
    spooler->events_cached = 0;
}

/* ---- dispatch ---------------------------------------------------------- */

/* Batch runs never touch the bookmark: their file number 0 would make the
 * next continuous run start the spool over. */
static void spoolerUpdateWaldo(Spooler *spooler)
{
    /* While an output holds alerts back, the bookmark stays at the last
     * record whose alerts were written: a stop then reads this one again. */
    if (corvane_conf == NULL || CvBatchMode() || OutputHeldCount() != 0)
        return;
    spoolerWriteWaldo(&corvane_conf->waldo, spooler);
}

static void spoolerSendHeadAlone(Spooler *spooler, int fire_output)
{
    EventRecordNode *head = spooler->event_cache;
    if (head == NULL || head->used)
        return;
    if (fire_output) {
        DEBUG_MSG(DEBUG_SPOOLER, "Firing ALERT style (Event only)\n");
        CallOutputPlugins(OUTPUT_TYPE__ALERT, NULL, head->data, head->type);
    }
    head->used = 1;
}

static void spoolerProcessPacket(Spooler *spooler, uint32_t length, int fire_output)
{
    Unified2Packet *u2pkt = (Unified2Packet *)spooler->record.data;
    uint32_t packet_length = length >= UNIFIED2_PACKET_FIXED_LEN ? ntohl(u2pkt->packet_length) : 0;
    if (length < UNIFIED2_PACKET_FIXED_LEN ||
        packet_length > length - UNIFIED2_PACKET_FIXED_LEN) {
        ErrorMessage("WARNING: Skipping packet record %u of '%s': body of %u bytes cannot hold "
                     "its packet\n", spooler->record_idx, spooler->filepath, length);
        if (fire_output)
            spoolerUpdateWaldo(spooler);
        return;
    }

    EventRecordNode *ern = spoolerEventCacheGetByEventID(spooler, u2pkt->event_id);

    if (spooler->packet == NULL)
        spooler->packet = (Packet *)TavikAlloc(sizeof(Packet));
    /* The decoders clear the record themselves before filling it. */
    Packet *p = spooler->packet;
    spooler->record.pkt = p;

    struct pcap_pkthdr pkth;
    memset(&pkth, 0, sizeof(pkth));
    pkth.ts.tv_sec = ntohl(u2pkt->packet_second);
    pkth.ts.tv_usec = ntohl(u2pkt->packet_microsecond);
    pkth.caplen = pkth.len = packet_length;
    datalink = (int)ntohl(u2pkt->linktype);

    DecodePacket(datalink, p, &pkth, (uint8_t *)u2pkt + UNIFIED2_PACKET_FIXED_LEN);

    /* Protocol 255 headers are given back to the outputs, but only with the
     * accessor table built for them: a header is never exposed without it. */
    if (p->iph == NULL && p->inner_iph != NULL && p->iph_api != NULL && p->inner_iph->ip_proto == 255) {
        p->iph = p->inner_iph;
        p->family = p->iph_api->ver == IPH_API_V6 ? AF_INET6 : AF_INET;
    }
    if (p->packet_flags & 0x2)
        DEBUG_MSG(DEBUG_SPOOLER, "Packet has been rebuilt from a stream\n");

    if (ern != NULL) {
        if (fire_output && (!ern->used || CvAlertOnEachPacketInStream())) {
            DEBUG_MSG(DEBUG_SPOOLER, "Firing SPECIAL style (Packet+Event)\n");
            CallOutputPlugins(OUTPUT_TYPE__SPECIAL, p, ern->data, ern->type);
        }
        ern->used = 1;
    } else {
        spoolerSendHeadAlone(spooler, fire_output);
        if (fire_output) {
            DEBUG_MSG(DEBUG_SPOOLER, "Firing LOG style (Packet)\n");
            CallOutputPlugins(OUTPUT_TYPE__SPECIAL, p, NULL, 0);
        }
    }

    spooler->record.pkt = NULL;
    if (fire_output)
        spoolerUpdateWaldo(spooler);
}

static void spoolerProcessEvent(Spooler *spooler, uint32_t type, uint32_t length, int fire_output)
{
    if (length < UNIFIED2_EVENT_COMMON_LEN) {
        ErrorMessage("WARNING: Skipping event record %u of '%s': body of %u bytes is shorter "
                     "than %u\n", spooler->record_idx, spooler->filepath, length,
                     UNIFIED2_EVENT_COMMON_LEN);
    } else {
        spoolerSendHeadAlone(spooler, fire_output);
        spoolerEventCacheAdd(spooler, type, spooler->record.data, length);
    }
    if (fire_output)
        spoolerUpdateWaldo(spooler);
}

void spoolerProcessRecord(Spooler *spooler, int fire_output)
{
    if (spooler == NULL || spooler->record.header == NULL)
        return;

    Unified2RecordHeader *hdr = (Unified2RecordHeader *)spooler->record.header;
    uint32_t type = ntohl(hdr->type);
    uint32_t length = spooler->record.data != NULL ? ntohl(hdr->length) : 0;

    pc.total_records++;
    if (type == UNIFIED2_PACKET)
        pc.total_packets++;
    else if (Unified2IsEventType(type))
        pc.total_events++;
    else
        pc.total_unknown++;

    if (type == UNIFIED2_PACKET) {
        spoolerProcessPacket(spooler, length, fire_output);
    } else if (Unified2IsEventType(type)) {
        spoolerProcessEvent(spooler, type, length, fire_output);
    } else if (type == UNIFIED2_EXTRA_DATA) {
        if (fire_output)
            spoolerUpdateWaldo(spooler);
    } else if (spooler->event_cache != NULL && !spooler->event_cache->used) {
        spoolerSendHeadAlone(spooler, fire_output);
        if (fire_output)
            spoolerUpdateWaldo(spooler);
    }

    spoolerEventCacheClean(spooler);
}

/* ---- processing loops -------------------------------------------------- */

/* While an output holds alerts it could not write, no further record is
 * read: the writes are tried again once a second, as long as no signal
 * ends the loop.  Once they went through, the bookmark the dispatch held
 * back is written. */
static void spoolerAwaitOutputs(Spooler *spooler, int fire_output)
{
    while (OutputHeldCount() != 0 && exit_signal == 0) {
        SignalCheck();
        sleep(1);
        if (OutputHoldRetry() == 0 && fire_output)
            spoolerUpdateWaldo(spooler);
    }
}

int ProcessBatch(char *dirpath, char *filename)
{
    (void)dirpath;
    Spooler *spooler = spoolerOpen((char *)"", filename, 0);
    if (spooler == NULL)
        FatalError("Unable to create spooler: %s\n", strerror(errno));

    bool stopped = false;
    while (exit_signal == 0 && !stopped) {
        SignalCheck();

        int ret;
        if (spooler->state == SPOOLER_STATE_OPENED || spooler->state == SPOOLER_STATE_RECORD_READ) {
            ret = spoolerReadRecordHeader(spooler);
            if (ret == SPOOLER_READ_EOF) {
                stopped = true;
            } else if (ret != SPOOLER_READ_OK) {
                ErrorMessage("ERROR: Input file '%s' is corrupted! (%u)\n", spooler->filepath,
                             (unsigned)ret);
                stopped = true;
            }
        } else {
            ret = spoolerReadRecord(spooler);
            if (ret == SPOOLER_READ_OK) {
                spoolerProcessRecord(spooler, 1);
                spoolerAwaitOutputs(spooler, 1);
            } else if (ret == SPOOLER_READ_EOF) {
                stopped = true;
            } else {
                ErrorMessage("ERROR: Input file '%s' is corrupted! (%u)\n", spooler->filepath,
                             (unsigned)ret);
                stopped = true;
            }
            spoolerFreeRecord(&spooler->record);
        }
    }

    /* The last event of a file may have no packet after it; send it before
     * the file is left, or it would go with the cache. */
    if (stopped) {
        spoolerSendHeadAlone(spooler, 1);
        spoolerAwaitOutputs(spooler, 1);
    }
    UnRegisterSpooler(spooler);
    spoolerClose(spooler);
    return stopped ? -1 : 0;
}

/* Logs the first wait after a run of records, and ends new-records-only:
 * from here on everything the engine writes is new. */
static void spoolerReportWait(int *wait_reported, uint32_t skipped, const char *what)
{
    if (*wait_reported)
        return;
    if (CvProcessNewRecordsOnly())
        LogMessage("Skipped %u old records\n", skipped);
    LogMessage("%s", what);
    *wait_reported = 1;
    corvane_conf->process_new_records_only_flag = 0;
}

/* The number of the newest spool file from key on (0 when none exists);
 * every older one is passed over. */
static uint32_t spoolerFindNewest(char *dirpath, char *filebase, uint32_t key)
{
    uint32_t newest = 0, ext = 0;
    while (FindNextExtension(dirpath, filebase, key, &ext) == 0) {
        if (newest != 0 && CvLogVerbose())
            LogMessage("Skipping file: %s/%s.%u\n", dirpath, filebase, newest);
        newest = ext;
        if (ext == UINT32_MAX)
            break;
        key = ext + 1;
    }
    return newest;
}

int ProcessContinuous(char *dirpath, char *filebase, uint32_t record_start, uint32_t timestamp)
{
    Spooler *spooler = NULL;
    uint32_t key = timestamp;
    uint32_t last_found = 0;
    uint32_t skipped = 0;
    int newer_file = 0;
    int corrupt = 0;
    int wait_reported = 0;
    int result = 0;

    if (continuous_loop_started)
        corvane_conf->process_new_records_only_flag = 0;
    continuous_loop_started = 1;

    if (CvProcessNewRecordsOnly()) {
        LogMessage("Processing new records only.\n");
        key = spoolerFindNewest(dirpath, filebase, key);
    }

    while (exit_signal == 0) {
        SignalCheck();

        if (spooler == NULL) {
            uint32_t ext = 0;
            int ret = FindNextExtension(dirpath, filebase, key, &ext);
            if (ret == 0)
                last_found = ext;
            if (last_found != timestamp)
                record_start = 0;

            if (ret == 1) {
                spoolerReportWait(&wait_reported, skipped, "Waiting for new spool file\n");
                sleep(1);
                continue;
            }
            if (ret != 0) {
                ErrorMessage("ERROR: Unable to find the next spool file!\n");
                exit_signal = -1;
                result = -1;
                continue;
            }

            spooler = spoolerOpen(dirpath, filebase, ext);
            if (spooler == NULL) {
                ErrorMessage("ERROR: Unable to create spooler!\n");
                exit_signal = -1;
                result = -1;
                continue;
            }
            if (ext != timestamp) {
                spooler->record_idx = 0;
                spoolerWriteWaldo(&corvane_conf->waldo, spooler);
            }
            wait_reported = 0;
            key = ext + 1;
        }

        /* A record that cannot be read leaves nothing readable behind it:
         * the file is treated as ended, and read no more. */
        int ret;
        if (corrupt)
            ret = SPOOLER_READ_CORRUPT;
        else if (spooler->state == SPOOLER_STATE_OPENED ||
                 spooler->state == SPOOLER_STATE_RECORD_READ)
            ret = spoolerReadRecordHeader(spooler);
        else
            ret = spoolerReadRecord(spooler);
        if (ret == SPOOLER_READ_CORRUPT)
            corrupt = 1;

        if (ret == SPOOLER_READ_OK) {
            if (spooler->state == SPOOLER_STATE_RECORD_READ) {
                if (record_start > 0) {
                    record_start--;
                    spoolerProcessRecord(spooler, 0);
                } else if (CvProcessNewRecordsOnly()) {
                    skipped++;
                    spoolerProcessRecord(spooler, 0);
                } else {
                    spoolerProcessRecord(spooler, 1);
                    spoolerAwaitOutputs(spooler, 1);
                }
            }
            spoolerFreeRecord(&spooler->record);
        } else if (ret == SPOOLER_READ_ERROR) {
            ErrorMessage("ERROR: Reading current file!\n");
            exit_signal = -3;
            result = -1;
        } else if (newer_file) {
            /* as at the end of a batch file: the last event goes out alone */
            int fire = record_start == 0 && !CvProcessNewRecordsOnly();
            spoolerSendHeadAlone(spooler, fire);
            spoolerAwaitOutputs(spooler, fire);
            if (OutputHeldCount() != 0)
                continue; /* stopped while held: the file is neither archived nor left */
            if (CvArchiveDir() != NULL) {
                bool current = spoolerScanCurrent(dirpath, filebase);
                ArchiveFile(spooler->filepath, CvArchiveDir());
                spoolerScanForget(dirpath, filebase, (uint32_t)spooler->timestamp, current);
            }
            UnRegisterSpooler(spooler);
            spoolerClose(spooler);
            spooler = NULL;
            record_start = 0;
            newer_file = 0;
            corrupt = 0;
        } else if (key != 0 && FindNextExtension(dirpath, filebase, key, NULL) == 0) {
            /* (key 0: the open file is numbered UINT32_MAX, nothing can be
             * newer, and a search from 0 would find this file again.)  One
             * more read before leaving: the engine may have appended to this
             * file before it started the next one. */
            newer_file = 1;
        } else {
            spoolerReportWait(&wait_reported, skipped, "Waiting for new data\n");
            sleep(1);
        }
    }

    if (corvane_conf != NULL)
        spoolerCloseWaldo(&corvane_conf->waldo);
    return result;
}

int ProcessContinuousWithWaldo(Waldo *waldo)
{
    if (waldo == NULL)
        return -1;
    return ProcessContinuous(waldo->data.spool_dir, waldo->data.spool_filebase,
                             waldo->data.record_idx, waldo->data.timestamp);
}
