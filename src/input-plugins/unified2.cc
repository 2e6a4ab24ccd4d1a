/* The unified2 input plugin: reads one record header or body at a time from
 * the spool file of a Spooler, in as many writes as the engine writes it. */
#include <arpa/inet.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

#include "plugbase.h"
#include "spooler.h"
#include "unified2.h"
#include "util.h"

/* Large enough that a spool full of small records costs few read calls;
 * bodies at least this long are read straight into their buffer. */
static const uint32_t UNIFIED2_READ_AHEAD = 256 * 1024;

/* Copies up to want bytes of the file to dst: first what the read-ahead block
 * holds, then with at most one read call.  Gives the bytes copied, or -1 for
 * a failed read (after storing the bytes already copied in *copied). */
static ssize_t Unified2Fill(Spooler *spooler, uint8_t *dst, uint32_t want, uint32_t *copied)
{
    // Bytes rbuf_pos up to rbuf_len of the block are read from the file but not yet handed out.
    // With 300 such bytes and want at 1000, got becomes 300 and rest 700; a refill that reads 5000
    // bytes then leaves rbuf_pos at 700, rbuf_len at 5000, and the result is 1000.
    uint32_t got = 0;

    if (spooler->rbuf_pos < spooler->rbuf_len) {
        got = std::min(want, spooler->rbuf_len - spooler->rbuf_pos);
        memcpy(dst, spooler->rbuf + spooler->rbuf_pos, got);
        spooler->rbuf_pos += got;
        // A request the block can meet in full ends here without a read call. Past this point the
        // block is used up, so refilling it or reading around it cannot skip or reorder bytes.
        if (got == want)
            return got;
    }

    uint32_t rest = want - got;
    ssize_t n;
    // The direct read leaves the block empty, and the descriptor then stands right behind the last
    // byte copied to dst.
    if (rest >= UNIFIED2_READ_AHEAD) {
        n = read(spooler->fd, dst + got, rest);
    } else {
        if (spooler->rbuf == NULL)
            spooler->rbuf = (uint8_t *)TavikAlloc(UNIFIED2_READ_AHEAD);
        spooler->rbuf_pos = spooler->rbuf_len = 0;
        n = read(spooler->fd, spooler->rbuf, UNIFIED2_READ_AHEAD);
        if (n > 0) {
            spooler->rbuf_len = (uint32_t)n;
            // The block may have received more than was asked for; only rest bytes go to dst and
            // the others wait for the next call.
            n = std::min<ssize_t>(n, rest);
            memcpy(dst + got, spooler->rbuf, (size_t)n);
            spooler->rbuf_pos = (uint32_t)n;
        }
    }

    // An interrupted or would-block read counts as a short one: the caller gets what the block
    // supplied, possibly 0, and decides between partial and end of file.
    if (n < 0) {
        /* nothing more is there yet */
        if (errno == EAGAIN || errno == EINTR)
            return got;
        *copied = got;
        return -1;
    }
    // At end of file n is 0, so the result is just what the block still held. A result below want
    // is therefore normal and not a failure.
    return got + n;
}

/* File offset of the header just read: the descriptor stands behind what
 * the read-ahead block still holds. */
static long long Unified2HeaderOffset(Spooler *spooler)
{
    // Moving by 0 from the current position only asks where the descriptor stands. The result is
    // the header's offset only as long as no byte of the body has been taken.
    off_t pos = lseek(spooler->fd, 0, SEEK_CUR);
    if (pos < 0)
        return -1;
    // For example, with the descriptor at 262144, 100 unread bytes in the block and an 8-byte
    // header, the header began at 262144 - 100 - 8 = 262036.
    return (long long)pos - (spooler->rbuf_len - spooler->rbuf_pos) - UNIFIED2_HEADER_LEN;
}

// Takes the record as it lies in the file, in network byte order, and converts each field only for
// the trace.
void Unified2PrintEventCommonRecord(Unified2EventCommon *evt)
{
    if (evt == NULL)
        return;
    DEBUG_MSG(DEBUG_LOG,
              "Type: Event -------------------------------------------\n"
              "  sensor_id          = %d\n  event_id           = %d\n"
              "  event_second       = %u\n  event_microsecond  = %u\n"
              "  generator_id       = %d\n  signature_id       = %d\n"
              "  signature_revision = %d\n  classification_id  = %d\n"
              "  priority_id        = %d\n",
              ntohl(evt->sensor_id), ntohl(evt->event_id), ntohl(evt->event_second),
              ntohl(evt->event_microsecond), ntohl(evt->generator_id), ntohl(evt->signature_id),
              ntohl(evt->signature_revision), ntohl(evt->classification_id),
              ntohl(evt->priority_id));
}

void Unified2PrintEventRecord(Unified2IDSEvent_legacy *evt)
{
    if (evt == NULL)
        return;
    // The cast relies on the event record starting with the same fields, in the same layout, as
    // the common part.
    Unified2PrintEventCommonRecord((Unified2EventCommon *)evt);
    // The addresses stay in network order, so their bytes in memory are already in dotted order
    // and need no conversion.
    uint8_t *s = (uint8_t *)&evt->ip_source, *d = (uint8_t *)&evt->ip_destination;
    DEBUG_MSG(DEBUG_LOG,
              "  ip_source          = %u.%u.%u.%u\n  sport_itype        = %d\n"
              "  ip_destination     = %u.%u.%u.%u\n  dport_icode        = %d\n"
              "  ip_protocol        = %d\n  impact             = %d\n  blocked            = %d\n",
              s[0], s[1], s[2], s[3], ntohs(evt->sport_itype), d[0], d[1], d[2], d[3],
              ntohs(evt->dport_icode), evt->protocol, evt->impact, evt->blocked);
}

void Unified2PrintEvent6Record(Unified2IDSEventIPv6_legacy *evt)
{
    if (evt == NULL)
        return;
    Unified2PrintEventCommonRecord((Unified2EventCommon *)evt);
    // INET6_ADDRSTRLEN covers the longest IPv6 text with its NUL.
    char src[INET6_ADDRSTRLEN], dst[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, evt->ip_source, src, sizeof(src));
    inet_ntop(AF_INET6, evt->ip_destination, dst, sizeof(dst));
    DEBUG_MSG(DEBUG_LOG,
              "  ip_source          = %s\n  sport_itype        = %d\n"
              "  ip_destination     = %s\n  dport_icode        = %d\n"
              "  ip_protocol        = %d\n  impact             = %d\n  blocked            = %d\n",
              src, ntohs(evt->sport_itype), dst, ntohs(evt->dport_icode), evt->protocol,
              evt->impact, evt->blocked);
}

void Unified2PrintPacketRecord(Unified2Packet *pkt)
{
    if (pkt == NULL)
        return;
    DEBUG_MSG(DEBUG_LOG,
              "Type: Packet ------------------------------------------\n"
              "  sensor_id          = %d\n  event_id           = %d\n"
              "  event_second       = %u\n  linktype           = %d\n"
              "  packet_second      = %u\n  packet_microsecond = %u\n"
              "  packet_length      = %d\n",
              ntohl(pkt->sensor_id), ntohl(pkt->event_id), ntohl(pkt->event_second),
              ntohl(pkt->linktype), ntohl(pkt->packet_second), ntohl(pkt->packet_microsecond),
              ntohl(pkt->packet_length));
}

/* The traces read fixed fields, so they only look at bodies long enough. */
static void Unified2PrintRecord(uint32_t type, uint32_t length, void *data)
{
    if (!DebugLevelOn(DEBUG_LOG))
        return;
    // A known type whose body is too short falls through to the last branch and is traced like an
    // unknown type.
    if (type == UNIFIED2_PACKET && length >= UNIFIED2_PACKET_FIXED_LEN)
        Unified2PrintPacketRecord((Unified2Packet *)data);
    else if (type == UNIFIED2_IDS_EVENT && length >= UNIFIED2_IDS_EVENT_LEN)
        Unified2PrintEventRecord((Unified2IDSEvent_legacy *)data);
    else if (type == UNIFIED2_IDS_EVENT_IPV6 && length >= UNIFIED2_IDS_EVENT_IPV6_LEN)
        Unified2PrintEvent6Record((Unified2IDSEventIPv6_legacy *)data);
    else
        DEBUG_MSG(DEBUG_LOG, "No debug available for record type: %u\n", type);
}

// Can be called again until the header is whole: spooler->offset counts the header bytes already
// stored, and the next call goes on behind them. OK leaves offset at 0, as the body read needs it.
int Unified2ReadRecordHeader(void *sph)
{
    Spooler *spooler = (Spooler *)sph;

    if (spooler->record.header == NULL)
        spooler->record.header = (uint8_t *)TavikAlloc(UNIFIED2_HEADER_LEN);

    DEBUG_MSG(DEBUG_LOG, "Header: Reading at byte position %u\n", spooler->offset);

    /* The common case, a whole header in the read-ahead block, is a copy
     * of known length that needs no call. */
    if (spooler->offset == 0 && spooler->rbuf_len - spooler->rbuf_pos >= UNIFIED2_HEADER_LEN) {
        // Taken only with offset at 0, since a header begun by an earlier call must be continued,
        // not restarted.
        memcpy(spooler->record.header, spooler->rbuf + spooler->rbuf_pos, UNIFIED2_HEADER_LEN);
        spooler->rbuf_pos += UNIFIED2_HEADER_LEN;
        Unified2RecordHeader *hdr = (Unified2RecordHeader *)spooler->record.header;
        DEBUG_MSG(DEBUG_LOG, "Header: Type=%u (%u bytes)\n", ntohl(hdr->type), ntohl(hdr->length));
        return SPOOLER_READ_OK;
    }

    uint32_t copied = 0;
    ssize_t n = Unified2Fill(spooler, spooler->record.header + spooler->offset,
                             UNIFIED2_HEADER_LEN - spooler->offset, &copied);
    if (n < 0) {
        ErrorMessage("ERROR: Read error: %s\n", strerror(errno));
        // Bytes taken from the block before the failure cannot be fetched again, so they are
        // counted as read; a retry goes on after them.
        spooler->offset += copied;
        return SPOOLER_READ_ERROR;
    }

    uint32_t total = spooler->offset + (uint32_t)n;
    if (total == UNIFIED2_HEADER_LEN) {
        spooler->offset = 0;
        Unified2RecordHeader *hdr = (Unified2RecordHeader *)spooler->record.header;
        DEBUG_MSG(DEBUG_LOG, "Header: Type=%u (%u bytes)\n", ntohl(hdr->type), ntohl(hdr->length));
        return SPOOLER_READ_OK;
    }
    // Nothing at all has arrived, so the file ends on a record boundary. With 5 of 8 bytes present
    // the result is PARTIAL instead, and the next call asks for the other 3.
    if (total == 0)
        return SPOOLER_READ_EOF;
    spooler->offset = total;
    return SPOOLER_READ_PARTIAL;
}

// Needs a complete header in record.header, left untouched until the body is whole, because type
// and length are taken from it again on each call. Here spooler->offset counts body bytes.
int Unified2ReadRecord(void *sph)
{
    Spooler *spooler = (Spooler *)sph;
    Unified2RecordHeader *hdr = (Unified2RecordHeader *)spooler->record.header;
    uint32_t type = ntohl(hdr->type);
    uint32_t length = ntohl(hdr->length);

    DEBUG_MSG(DEBUG_LOG, "Reading record type=%u (%u bytes)\n", type, length);

    /* No record is that long: the header is garbage, and with it every
     * later record boundary of the file. */
    if (length > UNIFIED2_MAX_BODY_LEN) {
        ErrorMessage("ERROR: Record of type %u at offset %lld of '%s' announces a body of %u "
                     "bytes, above the limit of %u; the rest of the file cannot be read\n",
                     type, Unified2HeaderOffset(spooler), spooler->filepath, length,
                     UNIFIED2_MAX_BODY_LEN);
        return SPOOLER_READ_CORRUPT;
    }

    // A buffer already present is kept, since after a partial read it holds the first part of this
    // body.
    if (spooler->record.data == NULL)
        spooler->record.data = spoolerRecordBuffer(&spooler->record, length);

    /* an empty body is complete as soon as its header is */
    if (length == 0) {
        // Without this early return the offset test below, 0 >= 0, would refuse an empty body as
        // invalid.
        spooler->offset = 0;
        Unified2PrintRecord(type, length, spooler->record.data);
        return SPOOLER_READ_OK;
    }

    // Keeps length - offset from wrapping around to a huge unsigned count.
    if (spooler->offset >= length)
        return SPOOLER_READ_EINVAL;

    DEBUG_MSG(DEBUG_LOG, "Record: Reading at byte position %u\n", spooler->offset);

    uint32_t copied = 0;
    ssize_t n = Unified2Fill(spooler, (uint8_t *)spooler->record.data + spooler->offset,
                             length - spooler->offset, &copied);
    if (n < 0) {
        ErrorMessage("ERROR: read error: %s\n", strerror(errno));
        spooler->offset += copied;
        return SPOOLER_READ_ERROR;
    }

    if (spooler->offset + (uint32_t)n != length) {
        spooler->offset += (uint32_t)n;
        return SPOOLER_READ_PARTIAL;
    }

    Unified2PrintRecord(type, length, spooler->record.data);
    // The counter is shared with the header read, which would otherwise start in the middle of the
    // next header.
    spooler->offset = 0;
    return SPOOLER_READ_OK;
}

void Unified2CleanExitFunc(int signal, void *arg)
{
    (void)signal;
    (void)arg;
    DEBUG_MSG(DEBUG_LOG, "Unified2CleanExitFunc\n");
}

void Unified2RestartFunc(int signal, void *arg)
{
    (void)signal;
    (void)arg;
    DEBUG_MSG(DEBUG_LOG, "Unified2RestartFunc\n");
}

// Both readers are added under the same name, as the header and body halves of one input.
void Unified2Init(char *args)
{
    (void)args;
    DEBUG_MSG(DEBUG_INIT, "Linking UnifiedLog functions to call lists...\n");
    AddReadRecordHeaderFuncToInputList("unified2", Unified2ReadRecordHeader);
    AddReadRecordFuncToInputList("unified2", Unified2ReadRecord);
    AddFuncToCleanExitList(Unified2CleanExitFunc, NULL);
    AddFuncToRestartList(Unified2RestartFunc, NULL);
}

// Registers only the init function; the readers and the exit and restart handlers are added when
// Unified2Init runs.
void Unified2Setup(void)
{
    RegisterInputPlugin("unified2", Unified2Init);
    DEBUG_MSG(DEBUG_INIT, "Input plugin: Unified2 is setup...\n");
}
