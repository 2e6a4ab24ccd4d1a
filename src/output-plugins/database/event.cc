/* Per-event writing: one event with its packet becomes one transaction of
 * rows (event, transport header, TCP options, IP header, IP options,
 * payload), built as statements in the instance's slots, sent in order and
 * committed.  A failed attempt is rolled back, the caches forget what it
 * added, and the whole event is tried again with the same cid until it
 * commits or a limit of the reliability layer ends the process.
 *
 * Event bodies keep the spool file's network byte order; header fields are
 * read through the packet's pointers, also in network order, and written
 * as the numbers they carry. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>

#include "decode.h"
#include "encode.h"
#include "output-plugins/database/backend.h"
#include "output-plugins/database/cache.h"
#include "timefmt.h"
#include "unified2.h"
#include "util.h"

/* The event text keeps the date and time to the second (MySQL, ODBC) or to
 * the millisecond (PostgreSQL); the zone field never reaches the table. */
#define TIME_TEXT_SHORT 19
#define TIME_TEXT_LONG 23

/* ---- encoded texts --------------------------------------------------------- */

/* Encodes length bytes into out; the text's length, or -1 when the
 * encoder refuses them. */
static int EncodeBytes(int encoding, const u_char *bytes, int length, char *out, bool payload)
{
    u_char *in = const_cast<u_char *>(bytes);
    u_int32_t r;
    if (encoding == DB_ENCODING_BASE64)
        r = base64_STATIC(in, length, out);
    else if (encoding == DB_ENCODING_ASCII && payload)
        r = ascii_STATIC(in, length, out);
    else
        r = fasthex_STATIC(in, length, out);
    return r != 0 ? -1 : static_cast<int>(strnlen(out, ENCODE_BUFFER_SIZE));
}

/* Cut events are one run: reported at the first cut, and with their count
 * when an event needs none again or at exit: a stream of large packets
 * gives two lines. */
static void ReportCuts(DatabaseData *data, bool cut, const char *what, int from, int to)
{
    if (cut)
        KqFailRunFailWith(
            &data->cuts,
            "WARNING database: the encoded %s of event cid [%u] does not fit its statement and is "
            "cut from %d to %d bytes of packet data; the event is written\n",
            what, data->cid, from, to);
    else
        KqFailRunEnd(&data->cuts);
}

/* The bytes an encoder is given at a time while a text is cut: every
 * encoder takes that many whatever they hold (the ascii room estimate
 * counts six a byte at worst), and base64 ends whole lines of 54 bytes
 * there, so the pieces' texts joined are the text of the whole. */
#define ENCODE_PIECE (54 * 417)

/* Encodes as much of the bytes as fits in room characters; the length of
 * the text in out, or -1.  Only the ascii form of a large payload (up to
 * five characters a byte) can outgrow the statement buffer.  The encoders
 * refuse an input whose room estimate (one byte more per escape than the
 * text needs) exceeds their buffer, so a text that does not come whole is
 * encoded in pieces through scratch (a second buffer of their size) and
 * cut exactly where the room ends. */
static int EncodeFitted(DatabaseData *data, const u_char *bytes, int length, char *out,
                        char *scratch, size_t room, bool payload, bool *cut)
{
    int n = EncodeBytes(data->encoding, bytes, length, out, payload);
    if (n >= 0 && static_cast<size_t>(n) <= room)
        return n;
    size_t used = 0;
    int pos = 0;
    while (pos < length) {
        int take = length - pos < ENCODE_PIECE ? length - pos : ENCODE_PIECE;
        int m = EncodeBytes(data->encoding, bytes + pos, take, scratch, payload);
        if (m < 0)
            return -1;
        bool fits = used + static_cast<size_t>(m) <= room;
        if (!fits) {
            /* the longest start of the piece that still fits */
            int lo = 0, hi = take - 1;
            while (lo < hi) {
                int mid = lo + (hi - lo + 1) / 2;
                int k = EncodeBytes(data->encoding, bytes + pos, mid, scratch, payload);
                if (k >= 0 && used + static_cast<size_t>(k) <= room)
                    lo = mid;
                else
                    hi = mid - 1;
            }
            m = EncodeBytes(data->encoding, bytes + pos, lo, scratch, payload);
            take = lo;
            if (m < 0)
                return -1;
        }
        memcpy(out + used, scratch, static_cast<size_t>(m));
        used += static_cast<size_t>(m);
        pos += take;
        if (!fits)
            break;
    }
    out[used] = '\0';
    if (pos < length) {
        *cut = true;
        ReportCuts(data, true, payload ? "payload" : "option", length, pos);
    }
    return static_cast<int>(used);
}

/* ---- statements ------------------------------------------------------------- */

/* Takes a slot and writes a statement into it; null when no slot is left or
 * the statement does not fit. */
template <typename... Numbers> static SQLQuery *Queue(DatabaseData *data, DbStatementId id, Numbers... numbers)
{
    SQLQuery *q = SQL_GetNextQuery(data);
    if (q == nullptr ||
        DatabaseFormatKept(data, &q->format, q->text, DATABASE_BUFFER_SIZE, id, numbers...) != 0)
        return nullptr;
    return q;
}

/* The room a text bound to the slot's statement has. */
static size_t Room(const SQLQuery *q)
{
    return DATABASE_BUFFER_SIZE - (strnlen(q->text, DATABASE_BUFFER_SIZE) + 1) - 1;
}

/* One opt row per option with data; optid is the index in the table, so
 * options without data leave gaps. */
static int OptionRows(DatabaseData *data, const Options *opts, u_int32_t count, u_int32_t proto, bool *cut)
{
    for (u_int32_t i = 0; i < count; i++) {
        if (opts[i].len == 0 || opts[i].data == nullptr)
            continue;
        SQLQuery *q = Queue(data, DB_STMT_OPT_INSERT, data->sid, data->cid, i, proto,
                            static_cast<u_int32_t>(opts[i].code), static_cast<u_int32_t>(opts[i].len));
        if (q == nullptr)
            return 1;
        int n = EncodeFitted(data, opts[i].data, opts[i].len, data->PacketData,
                             data->PacketDataNotEscaped, Room(q), false, cut);
        if (n < 0 || SQL_QueryBindText(q, data->PacketData, static_cast<u_int32_t>(n)) != 0)
            return 1;
    }
    return 0;
}

static int TransportRow(DatabaseData *data, Packet *p, u_int8_t proto, bool *cut)
{
    bool full = data->detail == DB_DETAIL_FULL;
    u_int32_t sid = data->sid, cid = data->cid;
    switch (proto) {
    case IPPROTO_ICMP: {
        const ICMPHdr *ic = p->icmph;
        if (ic == nullptr) {
            DEBUG_MSG(DEBUG_DB,
                      "[%s()], unable to build query, IP header tell's us its an ICMP packet but there is not ICMP "
                      "header in the decoded packet ... \n",
                      "dbProcessEventInformation");
            return 0;
        }
        /* The identifier and sequence words are read only where the
         * capture holds them. */
        bool idseq = p->icmp_caplen >= 8;
        SQLQuery *q = full ? Queue(data, DB_STMT_ICMPHDR_FULL, sid, cid, static_cast<u_int32_t>(ic->type),
                                   static_cast<u_int32_t>(ic->code), static_cast<u_int32_t>(ntohs(ic->csum)),
                                   idseq ? static_cast<u_int32_t>(ntohs(ic->icmp_hun.idseq.id)) : 0u,
                                   idseq ? static_cast<u_int32_t>(ntohs(ic->icmp_hun.idseq.seq)) : 0u)
                           : Queue(data, DB_STMT_ICMPHDR_FAST, sid, cid, static_cast<u_int32_t>(ic->type),
                                   static_cast<u_int32_t>(ic->code));
        return q == nullptr ? 1 : 0;
    }
    case IPPROTO_TCP: {
        const TCPHdr *t = p->tcph;
        if (t == nullptr) {
            DEBUG_MSG(DEBUG_DB,
                      "[%s()], unable to build query, IP header tell's us its an TCP  packet but there is not TCP "
                      "header in the decoded packet ... \n",
                      "dbProcessEventInformation");
            return 0;
        }
        SQLQuery *q = full ? Queue(data, DB_STMT_TCPHDR_FULL, sid, cid, static_cast<u_int32_t>(ntohs(t->th_sport)),
                                   static_cast<u_int32_t>(ntohs(t->th_dport)),
                                   static_cast<unsigned long>(ntohl(t->th_seq)),
                                   static_cast<unsigned long>(ntohl(t->th_ack)),
                                   static_cast<u_int32_t>(t->th_offx2 >> 4), static_cast<u_int32_t>(t->th_offx2 & 0x0f),
                                   static_cast<u_int32_t>(t->th_flags), static_cast<u_int32_t>(ntohs(t->th_win)),
                                   static_cast<u_int32_t>(ntohs(t->th_sum)), static_cast<u_int32_t>(ntohs(t->th_urp)))
                           : Queue(data, DB_STMT_TCPHDR_FAST, sid, cid, static_cast<u_int32_t>(ntohs(t->th_sport)),
                                   static_cast<u_int32_t>(ntohs(t->th_dport)), static_cast<u_int32_t>(t->th_flags));
        if (q == nullptr)
            return 1;
        return full ? OptionRows(data, p->tcp_options, p->tcp_option_count, IPPROTO_TCP, cut) : 0;
    }
    case IPPROTO_UDP: {
        const UDPHdr *u = p->udph;
        if (u == nullptr) {
            DEBUG_MSG(DEBUG_DB,
                      "[%s()], unable to build query, IP header tell's us its an UDP packet but there is not UDP "
                      "header in the decoded packet ... \n",
                      "dbProcessEventInformation");
            return 0;
        }
        SQLQuery *q = full ? Queue(data, DB_STMT_UDPHDR_FULL, sid, cid, static_cast<u_int32_t>(ntohs(u->uh_sport)),
                                   static_cast<u_int32_t>(ntohs(u->uh_dport)), static_cast<u_int32_t>(ntohs(u->uh_len)),
                                   static_cast<u_int32_t>(ntohs(u->uh_chk)))
                           : Queue(data, DB_STMT_UDPHDR_FAST, sid, cid, static_cast<u_int32_t>(ntohs(u->uh_sport)),
                                   static_cast<u_int32_t>(ntohs(u->uh_dport)));
        return q == nullptr ? 1 : 0;
    }
    default:
        return 0;
    }
}

/* The iphdr row of an IPv6 packet: readers list events by joining event
 * with iphdr, so it has one too, with version 6, the upper-layer protocol
 * and 0 in every column only IPv4 has; its extension headers are no IP
 * options. */
static int Ip6Row(DatabaseData *data, u_int8_t proto)
{
    SQLQuery *q = data->detail == DB_DETAIL_FULL
                      ? Queue(data, DB_STMT_IPHDR_FULL, data->sid, data->cid, 0ul, 0ul, 6u, 0u, 0u,
                              0u, 0u, 0u, 0u, 0u, static_cast<u_int32_t>(proto), 0u)
                      : Queue(data, DB_STMT_IPHDR_FAST, data->sid, data->cid, 0ul, 0ul,
                              static_cast<u_int32_t>(proto));
    return q == nullptr ? 1 : 0;
}

/* The iphdr row and the IP option rows. */
static int IpRows(DatabaseData *data, Packet *p, u_int8_t proto, bool *cut)
{
    if (p->iph == nullptr)
        return 0;
    if (p->family == AF_INET6)
        return Ip6Row(data, proto);
    if (p->family != AF_INET)
        return 0;
    const IPHdr *ip = p->iph;
    unsigned long src = ntohl(ip->ip_src.s_addr), dst = ntohl(ip->ip_dst.s_addr);
    SQLQuery *q;
    if (data->detail == DB_DETAIL_FULL)
        q = Queue(data, DB_STMT_IPHDR_FULL, data->sid, data->cid, src, dst, static_cast<u_int32_t>(ip->ip_verhl >> 4),
                  static_cast<u_int32_t>(ip->ip_verhl & 0x0f), static_cast<u_int32_t>(ip->ip_tos),
                  static_cast<u_int32_t>(ntohs(ip->ip_len)), static_cast<u_int32_t>(ntohs(ip->ip_id)),
                  static_cast<u_int32_t>(p->frag_flag), static_cast<u_int32_t>(p->frag_offset),
                  static_cast<u_int32_t>(ip->ip_ttl), static_cast<u_int32_t>(ip->ip_proto),
                  static_cast<u_int32_t>(ntohs(ip->ip_csum)));
    else
        q = Queue(data, DB_STMT_IPHDR_FAST, data->sid, data->cid, src, dst, static_cast<u_int32_t>(proto));
    if (q == nullptr)
        return 1;
    return data->detail == DB_DETAIL_FULL ? OptionRows(data, p->ip_options, p->ip_option_count, 0, cut) : 0;
}

static int PayloadRow(DatabaseData *data, Packet *p, bool *cut)
{
    if (data->detail != DB_DETAIL_FULL || p->data == nullptr || p->dsize == 0)
        return 0;
    SQLQuery *q = Queue(data, DB_STMT_DATA_INSERT, data->sid, data->cid);
    if (q == nullptr)
        return 1;
    /* The option buffer is free by now: a text is copied into its slot when
     * it is bound. */
    int n = EncodeFitted(data, p->data, p->dsize, data->PacketDataNotEscaped, data->PacketData,
                         Room(q), true, cut);
    return n < 0 || SQL_QueryBindText(q, data->PacketDataNotEscaped, static_cast<u_int32_t>(n)) != 0 ? 1 : 0;
}

int dbProcessEventInformation(DatabaseData *data, Packet *p, void *event, u_int32_t event_type, u_int32_t i_sig_id)
{
    (void)event_type;
    if (data == nullptr || p == nullptr || event == nullptr) {
        LogMessage("[%s()]: Bailing, Invoked with DatabaseData *[0x%x] Packet *[0x%x] Event(void) *[0x%x] \n",
                   "dbProcessEventInformation", static_cast<unsigned>(reinterpret_cast<uintptr_t>(data)),
                   static_cast<unsigned>(reinterpret_cast<uintptr_t>(p)),
                   static_cast<unsigned>(reinterpret_cast<uintptr_t>(event)));
        return 1;
    }
    dbReliabilityHandle *h = DbHandle(data);
    const auto *ev = static_cast<const Unified2EventCommon *>(event);

    memset(data->timestampHolder, 0, sizeof(data->timestampHolder));
    if (GetTimestampByComponent_STATIC(ntohl(ev->event_second), ntohl(ev->event_microsecond), data->tz,
                                       data->timestampHolder) != 0) {
        setTransactionCallFail(h);
        return 1;
    }
    size_t len = strlen(data->timestampHolder);
    size_t keep = data->dbtype_id == DB_POSTGRESQL ? TIME_TEXT_LONG : TIME_TEXT_SHORT;
    if (len > keep + 1)
        len = keep;
    SQLQuery *q = Queue(data, DB_STMT_EVENT_INSERT, data->sid, data->cid, i_sig_id);
    if (q == nullptr || SQL_QueryBindText(q, data->timestampHolder, static_cast<u_int32_t>(len)) != 0) {
        setTransactionCallFail(h);
        return 1;
    }
    /* A fragment, and a packet without an IP layer, give the event row
     * alone. */
    if (p->frag_flag || p->family == 0 || p->iph_api == nullptr)
        return 0;

    bool cut = false;
    u_int8_t proto = static_cast<u_int8_t>(p->iph_api->iph_ret_proto(p) & 0xff);
    if (TransportRow(data, p, proto, &cut) != 0 || IpRows(data, p, proto, &cut) != 0 ||
        PayloadRow(data, p, &cut) != 0) {
        setTransactionCallFail(h);
        return 1;
    }
    if (!cut)
        ReportCuts(data, false, nullptr, 0, 0);
    return 0;
}

/* ---- signatures --------------------------------------------------------------- */

u_int32_t dbSignatureInformationUpdate(DatabaseData *data, cacheSignatureObj *iUpdateSig)
{
    if (data == nullptr || iUpdateSig == nullptr)
        return 1;
    dbSignatureObj &o = iUpdateSig->obj;
    DbParam name = {o.message, static_cast<u_int32_t>(strlen(o.message))};
    DbFormat select, insert;
    if (DatabaseFormatKept(data, &select, data->SQL_SELECT, data->SQL_SELECT_SIZE,
                           DB_STMT_SIGNATURE_SELECT, o.sid, o.gid, o.rev, o.class_id,
                           o.priority_id) != 0) {
        LogMessage("ERROR database: calling TavikSnprintf() on data->SQL_SELECT in [%s()] \n",
                   "dbSignatureInformationUpdate");
        return 1;
    }
    bool exists = (iUpdateSig->flag & (CACHE_FLAG_BOTH | CACHE_FLAG_DATABASE)) != 0;
    int built = exists ? DatabaseFormatKept(data, &insert, data->SQL_INSERT, data->SQL_INSERT_SIZE,
                                            DB_STMT_SIGNATURE_UPDATE, o.class_id, o.priority_id,
                                            o.rev, o.db_id)
                       : DatabaseFormatKept(data, &insert, data->SQL_INSERT, data->SQL_INSERT_SIZE,
                                            DB_STMT_SIGNATURE_INSERT, o.sid, o.gid, o.rev,
                                            o.class_id, o.priority_id);
    if (built != 0) {
        LogMessage("ERROR database: calling TavikSnprintf() on data->SQL_INSERT in [%s()] \n",
                   "dbSignatureInformationUpdate");
        return 1;
    }
    DEBUG_MSG(DEBUG_DB, "[%s()] Issuing signature update [%s]\n", "dbSignatureInformationUpdate", data->SQL_INSERT);
    if (Insert(data->SQL_INSERT, exists ? nullptr : &name, exists ? 0 : 1, data, 1, &insert) != 0) {
        LogMessage("ERROR database: calling Insert() in [%s()] \n", "dbSignatureInformationUpdate");
        return 1;
    }
    u_int32_t id = 0;
    if (Select(data->SQL_SELECT, &name, 1, data, &id, &select) != 0) {
        LogMessage("ERROR database: calling Select() in [%s()] \n", "dbSignatureInformationUpdate");
        return 1;
    }
    if (iUpdateSig->flag & CACHE_FLAG_FILE) {
        iUpdateSig->flag ^= 0x101;
        o.db_id = id;
    } else if (id != o.db_id) {
        LogMessage("ERROR database: Returned signature_id [%u] is not equal to updated signature_id [%u] in [%s()] \n",
                   id, o.db_id, "dbSignatureInformationUpdate");
        return 1;
    }
    return 0;
}

int dbProcessSignatureInformation(DatabaseData *data, void *event, u_int32_t event_type, u_int32_t *psig_id)
{
    (void)event_type;
    if (data == nullptr || event == nullptr || psig_id == nullptr)
        return 1;
    MasterCache *mc = &data->mc;
    const auto *ev = static_cast<const Unified2EventCommon *>(event);
    cacheSignatureObj copy;
    memset(&copy, 0, sizeof(copy));
    *psig_id = 0;

    u_int32_t sid = ntohl(ev->signature_id), gid = ntohl(ev->generator_id), rev = ntohl(ev->signature_revision);
    u_int32_t priority = ntohl(ev->priority_id), map_class = ntohl(ev->classification_id);
    /* Version-1 maps hold the rules of generator 3 under generator 1. */
    if (CvSidMapVersion() == 1 && gid == 3)
        gid = 1;
    u_int32_t db_class = cacheEventClassificationLookup(mc, map_class);

    u_int32_t n = cacheEventSignatureLookup(mc, mc->plgSigCompare, gid, sid);
    for (u_int32_t i = 0; i < n; i++) {
        cacheSignatureObj *c = mc->plgSigCompare[i].cacheSigObj;
        const dbSignatureObj &o = c->obj;
        if (o.rev == rev && o.class_id == db_class && o.priority_id == priority) {
            if (o.db_id == 0)
                return 1;
            *psig_id = o.db_id;
            return 0;
        }
        if (o.rev == 0 || o.rev < rev || (o.rev == rev && (o.class_id == 0 || o.priority_id == 0))) {
            copy = *c;
            copy.obj.ref = nullptr;
            copy.obj.ref_count = copy.obj.ref_size = 0;
            if (o.rev < rev)
                copy.obj.db_id = 0;
        }
    }

    if (CvSidMapVersion() == 1 && copy.obj.db_id != 0) {
        DEBUG_MSG(DEBUG_DB, "[%s()]: updating signature [gid: %u] [sid: %u] to [rev: %u] [class: %u] [pri: %u]\n",
                  "dbProcessSignatureInformation", gid, sid, rev, db_class, priority);
        copy.obj.rev = rev;
        copy.obj.class_id = db_class;
        copy.obj.priority_id = priority;
        if (dbSignatureInformationUpdate(data, &copy) != 0) {
            LogMessage("[%s()] Line[%u], call to dbSignatureInformationUpdate failed for : \n[gid :%u] [sid: %u] "
                       "[upd_rev: %u] [upd class: %u] [upd pri %u]\n",
                       "dbProcessSignatureInformation", 1556, gid, sid, rev, db_class, priority);
            return 1;
        }
        *psig_id = copy.obj.db_id;
        return copy.obj.db_id != 0 ? 0 : 1;
    }

    dbSignatureObj entry;
    memset(&entry, 0, sizeof(entry));
    entry.sid = sid;
    entry.gid = gid;
    entry.rev = rev;
    entry.class_id = db_class;
    entry.priority_id = priority;
    if (SignatureLookupDatabase(data, &entry) == 0) {
        if (SignatureCacheInsertObj(&entry, mc, 1) != 0) {
            LogMessage("[%s()]: ERROR inserting object in the cache list .... \n", "dbProcessSignatureInformation");
            return 1;
        }
        *psig_id = entry.db_id;
        return 0;
    }
    if (checkTransactionCall(DbHandle(data)))
        return 1; /* the look-up was refused: the transaction is lost */

    size_t msg_len = strlen(copy.obj.message);
    if (copy.obj.sid != 0 && copy.obj.gid != 0 && msg_len >= 2 && msg_len <= SIG_MESSAGE_LEN - 1) {
        LogMessage("INFO [%s()]: [Event: %u] with [gid: %u] [sid: %u] [rev: %u] [classification: %u] [priority: %u] "
                   "Signature Message -> \"[%s]\"\n\t was not found in corvane signature cache, this could lead to "
                   "display inconsistency.\n\t The signature is inserted into the database with this information, "
                   "once per signature and without references;\n\t its message can be corrected in the database "
                   "afterwards.\n",
                   "dbProcessSignatureInformation", ntohl(ev->event_id), gid, sid, rev, db_class, priority,
                   copy.obj.message);
        TavikSnprintf(entry.message, sizeof(entry.message), "%s", copy.obj.message);
    } else {
        LogMessage("INFO [%s()]: [Event: %u] with [gid: %u] [sid: %u] [rev: %u] [classification: %u] [priority: %u]\n"
                   "\t was not found in corvane signature cache, this could lead to display inconsistency.\n\t Keep "
                   "your signature and generator map files up to date; the signature is inserted with the message "
                   "\"Tavik Alert [%u:%u:%u]\".\n",
                   "dbProcessSignatureInformation", ntohl(ev->event_id), gid, sid, rev, db_class, priority, gid, sid,
                   rev);
        TavikSnprintf(entry.message, sizeof(entry.message), "Tavik Alert [%u:%u:%u]", gid, sid, rev);
    }
    if (SignatureCacheInsertObj(&entry, mc, 0) != 0) {
        LogMessage("[%s()]: ERROR inserting object in the cache list .... \n", "dbProcessSignatureInformation");
        return 1;
    }
    if (SignatureInsertDatabase(data, mc->cacheSignatureHead) != 0) {
        LogMessage("[%s()]: ERROR inserting new signature \n", "dbProcessSignatureInformation");
        return 1;
    }
    *psig_id = mc->cacheSignatureHead->obj.db_id;
    return *psig_id != 0 ? 0 : 1;
}

/* ---- the event ------------------------------------------------------------------ */

static void LogFailedTransaction(DatabaseData *data)
{
    u_int32_t n = SQL_GetMaxQuery(data);
    if (n == 0)
        return;
    LogMessage("WARNING database: [%s()] Failed transaction with current query transaction \n ", "Database");
    for (u_int32_t i = 0; i < n; i++) {
        SQLQuery *q = SQL_GetQueryByPos(data, i);
        if (q == nullptr)
            FatalError("database [%s()]: Failed to execute SQL_GetQueryByPos() in bad_query state, exiting \n",
                       "Database");
        LogMessage("WARNING database: Failed Query Position [%d] Failed Query Body [%s] \n", static_cast<int>(i + 1),
                   q->text);
    }
    LogMessage("WARNING database [%s()]: End of failed transaction block \n", "Database");
}

/* Builds and sends the event's statements; 1 for a failed attempt that
 * may be repeated.  A failure that no repetition can mend ends the
 * process. */
static int Attempt(DatabaseData *data, Packet *p, void *event, uint32_t event_type)
{
    dbReliabilityHandle *h = DbHandle(data);
    u_int32_t sig_id = 0;
    if (dbProcessSignatureInformation(data, event, event_type, &sig_id) != 0) {
        /* A connection lost in the middle fails the transaction: repeat the
         * event on the new connection. */
        bool lost = h->dbReconnectedInTransaction != 0 || checkTransactionCall(h);
        setTransactionCallFail(h);
        if (!lost)
            FatalError("[dbProcessSignatureInformation()]: Failed, stoping processing \n");
        return 1;
    }
    if (dbProcessEventInformation(data, p, event, event_type, sig_id) != 0) {
        setTransactionCallFail(h);
        FatalError("[dbProcessEventInformation()]: Failed, stoping processing \n");
    }
    for (u_int32_t i = 0; i < SQL_GetMaxQuery(data); i++) {
        SQLQuery *q = SQL_GetQueryByPos(data, i);
        if (Insert(q->text, q->param, q->param_count, data, 1, &q->format) != 0) {
            setTransactionCallFail(h);
            ErrorMessage("[%s()]: Insertion of Query [%s] failed\n", "Database", q->text);
            return 1;
        }
    }
    return 0;
}

void DatabaseWriteEvent(DatabaseData *data, Packet *p, void *event, uint32_t event_type)
{
    const auto *ev = static_cast<const Unified2EventCommon *>(event);
    u_int32_t gid = ntohl(ev->generator_id), rev = ntohl(ev->signature_revision);
    /* Generator 3 is skipped like 1: its rules without a revision would
     * otherwise end the process at every start, the bookmark bringing the
     * event back each time. */
    if ((gid == 1 || gid == 3) && rev == 0) {
        LogMessage("INFO: Current event with event_id [%u] Event Second:Microsecond [%u:%u] and signature id of [%u] "
                   "was logged with a revision of [%u]\n      Make sure you verify your triggering  rule body so it "
                   "include the tavik keyword \"rev:xxx;\" Where xxx is greater than 0 \n>>>>>>The event has not "
                   "been logged to the database<<<<<<\n",
                   ntohl(ev->event_id), ntohl(ev->event_second), ntohl(ev->event_microsecond),
                   ntohl(ev->signature_id), rev);
        return;
    }

    dbReliabilityHandle *h = DbHandle(data);
    for (;;) {
        if (checkTransactionState(h) && checkTransactionCall(h)) {
            if (RollbackTransaction(data) != 0) {
                /* The refused rollback leaves the failed attempt's rows open
                 * on a connection that may still commit them (an ODBC
                 * source that rolls back only the failed statement): the
                 * clean exit's write of last_cid would. */
                if (data->backend->EndTransaction != nullptr)
                    data->backend->EndTransaction(data, 0);
                else
                    data->backend->Execute(data, data->stmt[DB_STMT_ROLLBACK], nullptr, 0, nullptr);
                resetTransactionState(h);
                CacheTransactionUndo(data);
                FatalError("database Unable to rollback transaction in [%s()]\n", "Database");
            }
            resetTransactionState(h);
        }
        CacheTransactionUndo(data);
        if (BeginTransaction(data) != 0)
            FatalError("database [%s()]: Failed to Initialize transaction, bailing ... \n", "Database");
        CacheTransactionBegin(data);

        if (Attempt(data, p, event, event_type) == 0) {
            if (CommitTransaction(data) == 0) {
                resetTransactionState(h);
                SQL_Cleanup(data);
                CacheTransactionCommit(data);
                data->cid++;
                return;
            }
            ErrorMessage("ERROR database: [%s()]: Error commiting transaction \n", "Database");
            setTransactionCallFail(h);
        }
        LogFailedTransaction(data);
        SQL_Cleanup(data);
        if (!(checkTransactionState(h) && checkTransactionCall(h))) {
            CacheTransactionUndo(data);
            return;
        }
    }
}
