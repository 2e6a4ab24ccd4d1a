/* Text renderers of events and packets.
 *
 * Every renderer is written once, as a template over the sink its text goes
 * to.  A sink offers Print, Puts, Putc, Tell and the two dumps, and carries
 * as constants the few layout choices in which the outputs differ; the
 * public Log* functions bind the renderers to a TextLog.
 *
 * Header fields seen through the packet's header views are in network
 * order and are converted here; nothing is read past the captured bytes. */
#include "output-plugins/shared/render.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "conf.h"
#include "timefmt.h"
#include "util.h"

// Shared by PrintNetData and PrintCharData. It holds a dump just until that dump's fwrite, and a
// later call of DumpBuffer may free it, so no pointer into it may be kept.
char *data_dump_buffer = nullptr;
// 0 means that no size has been chosen yet; AllocDumpBuf then picks one by the verbose-dump
// setting.
int data_dump_buffer_size = 0;

/* Room for the largest hex dump, 65535 bytes: 4095 full rows of 66 bytes
 * (74 with offsets) and the last row. */
#define DUMP_BUFFER_SIZE 270403
// This is 4096 * 74 + 75. PrintNetData asks for at most 4095 * 74 + 75 = 303105 bytes for a dump
// of 65535, so a buffer of this size need not grow for it.
#define DUMP_BUFFER_SIZE_VERBOSE 303179

/* Longest dump that is taken at its word; longer ones are bogus. */
#define DUMP_MAX_LEN 65535
// One full row, shown in place of a dump whose length is not believed.
#define DUMP_BOGUS_LEN 16
#define DUMP_ROW_BYTES 16
/* Column of the characters behind the hex pairs of a dump row. */
#define DUMP_CHAR_COLUMN 49
#define CHAR_DUMP_LINE 64

/* An option text grows past this many bytes before it wraps. */
#define OPTION_WRAP 60

/* Set on a packet once a stream renderer wrote it, so that a further
 * per-host log in the same dispatch skips it. */
#define PKT_PRINTED 0x80000000u

/* The masked address texts of obfuscation; the IPv6 source is the
 * sink's own (kMaskedIp6Source). */
static const char kMaskedIp4[] = "xxx.xxx.xxx.xxx";
static const char kMaskedIp6[] = "x:x:x:x:x:x:x:x";

static const char kSeparator[] =
    "=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+";
static const char kHexDigits[] = "0123456789ABCDEF";

namespace {

/* The sink of the alert files. */
struct LogSink {
    // Borrowed, not owned. The Log* functions return on a null log before they build a sink, so
    // the methods below do not test it.
    TextLog *log;

    /* Source address of an obfuscated IPv6 address line. */
    static constexpr const char *kMaskedIp6Source = "x:x:x:x:x:x:x:x";
    /* TCP options stay on one line however long they get. */
    static constexpr bool kWrapTcpOptions = false;
    /* A TCP or UDP packet without its header dumps the rest of the
     * datagram by actual_ip_len rather than by the IP length field. */
    static constexpr bool kTransportDumpByIpLen = false;

    // The arguments end in a C variadic call, where nothing converts them to what the format
    // expects; this is why the renderers cast so many values to unsigned or unsigned long.
    template <typename... A> void Print(const char *fmt, A... a) { TextLog_Print(log, fmt, a...); }
    void Puts(const char *s) { TextLog_Puts(log, s); }
    void Putc(char c) { TextLog_Putc(log, c); }
    long Tell() { return TextLog_Tell(log); }
    void NetData(const u_char *d, int n) { LogNetData(log, d, n); }
    void CharData(const char *d, int n) { LogCharData(log, d, n); }
};

/* The sink of the per-host logs: a stdio stream. */
struct StreamSink {
    FILE *fp;

    /* The per-host form keeps a double colon in the source address. */
    static constexpr const char *kMaskedIp6Source = "x:x:x:x::x:x:x:x";
    // RenderTcpOptions tests this at compile time and starts a new line once more than OPTION_WRAP
    // bytes have gone out.
    static constexpr bool kWrapTcpOptions = true;
    /* Without its TCP or UDP header a packet dumps what its IP length
     * field claims, as ICMP does. */
    static constexpr bool kTransportDumpByIpLen = true;

    template <typename... A> void Print(const char *fmt, A... a) { fprintf(fp, fmt, a...); }
    void Puts(const char *s) { fputs(s, fp); }
    void Putc(char c) { fputc(c, fp); }
    /* A stream without a position (a pipe) never wraps: -1 both times. */
    long Tell() { return ftell(fp); }
    // Unlike the single-character calls above, the dump is composed in the shared dump buffer
    // first and reaches fp in one fwrite.
    void NetData(const u_char *d, int n) { PrintNetData(fp, d, n); }
    void CharData(const char *d, int n) { PrintCharData(fp, d, n); }
};

} // namespace

/* ---- helpers ------------------------------------------------------------ */

/* Bytes captured from `at` to the end of the packet; 0 when `at` lies
 * outside the captured bytes. */
static size_t CapturedFrom(const Packet *p, const void *at)
{
    // Header views may be null, so null counts as nothing captured and callers need no test of
    // their own.
    if (p == nullptr || p->pkth == nullptr || p->pkt == nullptr || at == nullptr)
        return 0;
    const uint8_t *pos = static_cast<const uint8_t *>(at);
    const uint8_t *end = p->pkt + p->pkth->caplen;
    // The end itself is outside: with caplen 60, a position 14 bytes in gives 46, and one 60 bytes
    // in gives 0.
    if (pos < p->pkt || pos >= end)
        return 0;
    return (size_t)(end - pos);
}

/* A header view when the capture holds all of it, else null.  The decoder
 * records EAPOL, EAP and key headers that the capture cuts short. */
template <class T> static const T *CapturedHdr(const Packet *p, const T *hdr)
{
    // A null view has 0 captured bytes, fewer than any header, so null in gives null out.
    return CapturedFrom(p, hdr) >= sizeof(T) ? hdr : nullptr;
}

/* A dump length cut to the bytes captured behind `at`. */
static int CapturedLen(const Packet *p, const void *at, int want)
{
    // These pass unchanged because the dump functions have their own answers to them: a bare
    // newline for a length of 0 or less, and a message or nothing for a null pointer.
    if (at == nullptr || want <= 0)
        return want;
    size_t have = CapturedFrom(p, at);
    // For example, 100 wanted with 46 captured gives 46. A position outside the capture gives 0,
    // which the hex dump shows as an empty line.
    return (size_t)want > have ? (int)have : want;
}

static const char *ProtoName(uint8_t proto)
{
    // Both the table and a single entry may be missing; the IP line then starts with the blank
    // before "TTL:".
    return protocol_names != nullptr && protocol_names[proto] != nullptr ? protocol_names[proto]
                                                                         : "";
}

static const char *AddrText(const kqip_t *ip)
{
    const char *s = kqip_to_str(ip);
    return s != nullptr ? s : "";
}

// Put together byte by byte, so the address needs no alignment and the host's byte order does not
// matter: 05 B4 gives 1460.
static uint16_t Get16(const uint8_t *b) { return (uint16_t)((b[0] << 8) | b[1]); }

// Plain ASCII from blank to tilde, independent of the locale. The dumps show everything else, such
// as tabs and bytes from 0x7F up, as a dot.
static bool Printable(u_char c) { return c >= 0x20 && c <= 0x7E; }

template <class S> static void PrintMac(S &s, const uint8_t *a, const char *tail)
{
    // The octets are not padded: 00 and 0C print as "0" and "C". The tail lets the caller put the
    // arrow or the line end in the same call.
    s.Print("%X:%X:%X:%X:%X:%X%s", a[0], a[1], a[2], a[3], a[4], a[5], tail);
}

/* ---- time stamp and classification --------------------------------------- */

template <class S> static void RenderTimeStamp(S &s, Packet *p)
{
    // Zeroed so that the text is an empty string should ts_print write nothing.
    char timestamp[TS_PRINT_BUFSIZE] = {0};
    ts_print(p != nullptr && p->pkth != nullptr ? &p->pkth->ts : nullptr, timestamp);
    s.Puts(timestamp);
}

void LogTimeStamp(TextLog *log, Packet *p)
{
    if (log == nullptr)
        return;
    LogSink s{log};
    RenderTimeStamp(s, p);
}

void LogPriorityData(TextLog *log, uint32_t classification_id, uint32_t priority_id,
                     bool doNewLine)
{
    if (log == nullptr)
        return;
    /* "[Classification: %s] [Priority: %d] " or "[Classification ID: %d]
     * [Priority ID: %d] ", appended piece by piece: this runs once per
     * alert. */
    ClassType *ct = ClassTypeLookupById(corvane_conf, (int)classification_id);
    // For a known classification the priority printed is the one of its entry; the caller's
    // priority_id is used just in the other form, where both numbers are shown raw.
    if (ct != nullptr) {
        TextLog_Puts(log, "[Classification: ");
        TextLog_Puts(log, ct->name != nullptr ? ct->name : "");
        TextLog_Puts(log, "] [Priority: ");
        TextLog_PutDecimal(log, (int)ct->priority);
    } else {
        TextLog_Puts(log, "[Classification ID: ");
        TextLog_PutDecimal(log, (int)classification_id);
        TextLog_Puts(log, "] [Priority ID: ");
        TextLog_PutDecimal(log, (int)priority_id);
    }
    // Closes the second bracket of whichever form was written above.
    TextLog_Puts(log, "] ");
    if (doNewLine)
        TextLog_NewLine(log);
}

/* ---- IP header ------------------------------------------------------------ */

static const char *IpOptionName(uint8_t code)
{
    // Each name carries its own trailing blank, since the caller appends them without a separator.
    // Null for any other code makes RenderIpOptions print the code and its data bytes instead.
    switch (code) {
    case 0: return "EOL ";
    case 1: return "NOP ";
    case 7: return "RR ";
    case 68: return "TS ";
    case 130: return "SEC ";
    case 131:
    case 132: return "LSRR ";
    case 133: return "ESEC ";
    case 136: return "SID ";
    case 137: return "SSRR ";
    case 148: return "RTRALT ";
    default: return nullptr;
    }
}

template <class S> static void RenderIpOptions(S &s, Packet *p)
{
    int count = p->ip_option_count;
    // A count beyond IP_OPTMAX is turned away before ip_options is indexed; nothing is printed
    // then, not even the heading.
    if (count == 0 || count > IP_OPTMAX)
        return;

    // On the first line the heading counts towards the wrap, because the position is taken before
    // it; on continuation lines it is taken after the heading.
    long start = s.Tell();
    s.Print("IP Options (%d) => ", count);
    for (int i = 0; i < count; i++) {
        /* A smaller position means the buffer was flushed in between. */
        long moved = s.Tell() - start;
        // Tested before an option is written, not after, so a line may exceed OPTION_WRAP by the
        // length of its last option. On a stream without a position the difference stays 0 and the
        // list stays on one line.
        if (moved > OPTION_WRAP || moved < 0) {
            s.Puts("\nIP Options => ");
            start = s.Tell();
        }
        const Options &o = p->ip_options[i];
        const char *name = IpOptionName(o.code);
        if (name != nullptr) {
            s.Puts(name);
            continue;
        }
        s.Print("Opt %d: ", o.code);
        for (int j = 0; j < o.len; j++) {
            // An option with a length but no data pointer still prints one "00" for each byte it
            // claims.
            s.Print("%02X", o.data != nullptr ? o.data[j] : 0);
            if (j % 2 == 0)
                s.Putc(' ');
        }
    }
    s.Putc('\n');
}

/* Ports follow the addresses of an unfragmented TCP or UDP packet only.
 * With obfuscation each address is masked, for every protocol and for
 * fragments too, so that no packet names its hosts. */
template <class S> static void RenderAddresses(S &s, Packet *p, uint8_t proto)
{
    // A fragment need not carry the transport header, so its ports are left out even when the
    // protocol is TCP or UDP.
    bool ports = !p->frag_flag && (proto == IPPROTO_TCP || proto == IPPROTO_UDP);
    if (CvObfuscate()) {
        bool v4 = p->family == AF_INET;
        const char *src = v4 ? kMaskedIp4 : S::kMaskedIp6Source;
        const char *dst = v4 ? kMaskedIp4 : kMaskedIp6;
        // Masking covers the addresses alone; the ports stay readable.
        if (ports)
            s.Print("%s:%d -> %s:%d", src, p->sp, dst, p->dp);
        else
            s.Print("%s -> %s", src, dst);
        // Leaves before the address accessors are called, so no real address is even formatted.
        return;
    }
    const IPH_API *api = p->iph_api;
    if (ports) {
        s.Print("%s:%d -> ", AddrText(api->iph_ret_src(p)), p->sp);
        s.Print("%s:%d", AddrText(api->iph_ret_dst(p)), p->dp);
    } else {
        s.Puts(AddrText(api->iph_ret_src(p)));
        s.Puts(" -> ");
        s.Puts(AddrText(api->iph_ret_dst(p)));
    }
}

template <class S> static void RenderIPHeader(S &s, Packet *p)
{
    // Without a family or an accessor table there is nothing to ask for the fields. A quoted
    // datagram whose IP header was not decoded also ends up here, through RenderICMPEmbeddedIP.
    if (p == nullptr || p->family == 0 || p->iph_api == nullptr) {
        s.Puts("IP header truncated\n");
        return;
    }
    const IPH_API *api = p->iph_api;
    uint8_t proto = api->iph_ret_proto(p);
    RenderAddresses(s, p, proto);
    /* Beneath link-layer lines the addresses and the IP line share one. */
    s.Putc(CvOutputDataLink() ? ' ' : '\n');

    // The header length is counted in 32-bit words: 5 gives 20 bytes.
    unsigned hlen = 4u * api->iph_ret_hlen(p);
    unsigned len = api->iph_ret_len(p);
    uint32_t id = api->iph_ret_id(p);
    bool v4 = p->family == AF_INET;
    // The IPv4 identifier has 16 bits, while the IPv6 one keeps all 32. The IPv6 length leaves out
    // the fixed header, so it is added back: a length of 64 with a 40-byte header prints as
    // DgmLen:104.
    s.Print("%s TTL:%u TOS:0x%X ID:%u IpLen:%u DgmLen:%u", ProtoName(proto),
            (unsigned)api->iph_ret_ttl(p), (unsigned)api->iph_ret_tos(p),
            (unsigned)(v4 ? (id & 0xFFFF) : id), hlen, v4 ? len : len + hlen);

    // The top three bits are flags: reserved, don't fragment and more fragments. The 13 bits below
    // them hold the offset and are not printed from here.
    uint16_t off = api->iph_ret_off(p);
    if (off & 0x8000)
        s.Puts(" RB");
    if (off & 0x4000)
        s.Puts(" DF");
    if (off & 0x2000)
        s.Puts(" MF");
    s.Putc('\n');

    if (p->ip_option_count != 0)
        RenderIpOptions(s, p);

    // The size leaves out the IP header: an IPv4 fragment of 1500 bytes with a header of 20 prints
    // 0x05C8, which is 1480. For IPv6 the length is used as it is, since it has no fixed header in
    // it.
    if (p->frag_flag)
        s.Print("Frag Offset: 0x%04X   Frag Size: 0x%04X\n", (unsigned)(p->frag_offset & 0x1FFF),
                (unsigned)(v4 ? len - hlen : len));
}

void LogIPHeader(TextLog *log, Packet *p)
{
    // A null packet is let through, because RenderIPHeader answers it with its "truncated" line.
    if (log == nullptr)
        return;
    LogSink s{log};
    RenderIPHeader(s, p);
}

void LogIpOptions(TextLog *log, Packet *p)
{
    // Here the packet is tested too, since RenderIpOptions reads its option count at once.
    if (log == nullptr || p == nullptr)
        return;
    LogSink s{log};
    RenderIpOptions(s, p);
}

/* ---- TCP and UDP ---------------------------------------------------------- */

void CreateTCPFlagString(Packet *p, char *flagBuffer)
{
    // One letter for each bit, from 0x80 down to 0x01, so the order must not change. Flags of
    // 0x12, ACK and SYN, give "***A**S*"; a missing header gives eight asterisks. The caller's
    // buffer needs nine bytes.
    static const char letters[] = "12UAPRSF";
    uint8_t flags = (p != nullptr && p->tcph != nullptr) ? p->tcph->th_flags : 0;
    for (int i = 0; i < 8; i++)
        flagBuffer[i] = (flags & (0x80 >> i)) ? letters[i] : '*';
    flagBuffer[8] = '\0';
}

/* Option values come from unaligned bytes; a value the option's data does
 * not hold prints as 0. */
static unsigned OptValue16(const Options &o, int at)
{
    // The length counts just the option's data, without its kind and length octets, so the offsets
    // start at 0 with the first value.
    return (o.data != nullptr && o.len >= at + 2) ? Get16(o.data + at) : 0;
}

static unsigned OptValue32(const Options &o, int at)
{
    // For example, a timestamp option with 4 data bytes prints its first value and 0 for the
    // second, which would need 8.
    return (o.data != nullptr && o.len >= at + 4) ? EXTRACT_32BITS(o.data + at) : 0;
}

template <class S> static void RenderTcpOption(S &s, const Options &o)
{
    // Every branch ends in a blank, because the options follow one another on one line without a
    // separator.
    switch (o.code) {
    case 0: s.Puts("EOL "); break;
    case 1: s.Puts("NOP "); break;
    case 2: s.Print("MSS: %u ", OptValue16(o, 0)); break;
    case 3: s.Print("WS: %u ", (o.data != nullptr && o.len >= 1) ? o.data[0] : 0u); break;
    case 4: s.Puts("SackOK "); break;
    case 5: s.Print("Sack: %u@%u ", OptValue16(o, 0), OptValue16(o, 2)); break;
    case 6: s.Print("Echo: %u ", OptValue32(o, 0)); break;
    case 7: s.Print("Echo Rep: %u ", OptValue32(o, 0)); break;
    case 8: s.Print("TS: %u %u ", OptValue32(o, 0), OptValue32(o, 4)); break;
    case 11: s.Print("CC %u ", OptValue32(o, 0)); break;
    case 12: s.Print("CCNEW: %u ", OptValue32(o, 0)); break;
    case 13: s.Print("CCECHO: %u ", OptValue32(o, 0)); break;
    default:
        // Without data the length and the colon are left out as well, so the number alone stands
        // for the option.
        if (o.len == 0) {
            s.Print("Opt %d ", o.code);
            break;
        }
        s.Print("Opt %d (%d): ", o.code, o.len);
        for (int j = 0; j < o.len; j++) {
            s.Print("%02X", o.data != nullptr ? o.data[j] : 0);
            // A blank after every second byte: 01 02 03 prints as "0102 03 ", its last blank
            // coming from the call after the loop.
            if (j % 2 == 1)
                s.Putc(' ');
        }
        s.Putc(' ');
        break;
    }
}

template <class S> static void RenderTcpOptions(S &s, Packet *p)
{
    int count = p->tcp_option_count;
    long start = s.Tell();
    s.Print("TCP Options (%d) => ", count);
    // Stops before tcp_options is indexed; by then the heading with the count is already written.
    if (count > TCP_OPTLENMAX)
        return;
    for (int i = 0; i < count; i++) {
        // Decided when the template is compiled, so the alert files get no wrapping code at all,
        // while the per-host logs break their long option lists.
        if constexpr (S::kWrapTcpOptions) {
            // No test for a smaller position is needed here, unlike for IP options: just the
            // stream sink gets this code, and it has no text buffer that could be flushed back to
            // its start.
            if (s.Tell() - start > OPTION_WRAP) {
                s.Puts("\nTCP Options => ");
                start = s.Tell();
            }
        }
        RenderTcpOption(s, p->tcp_options[i]);
    }
    s.Putc('\n');
}

template <class S> static void RenderTCPHeader(S &s, Packet *p)
{
    if (p == nullptr || p->tcph == nullptr) {
        s.Puts("TCP header truncated\n");
        return;
    }
    const TCPHdr *th = p->tcph;
    // Eight letters and the terminator.
    char flags[9];
    CreateTCPFlagString(p, flags);
    s.Puts(flags);
    // The data offset is in 32-bit words, and the shift makes it bytes: 8 gives a TcpLen of 32,
    // options included.
    s.Print(" Seq: 0x%lX  Ack: 0x%lX  Win: 0x%X  TcpLen: %d", (unsigned long)ntohl(th->th_seq),
            (unsigned long)ntohl(th->th_ack), (unsigned)ntohs(th->th_win), TCP_OFFSET(th) << 2);
    // The urgent pointer has a meaning just when the URG flag is set. Both branches end the line,
    // so the options always start on a new one.
    if (th->th_flags & 0x20)
        s.Print("  UrgPtr: 0x%X\n", (unsigned)ntohs(th->th_urp));
    else
        s.Putc('\n');
    if (p->tcp_option_count != 0)
        RenderTcpOptions(s, p);
}

template <class S> static void RenderUDPHeader(S &s, Packet *p)
{
    if (p == nullptr || p->udph == nullptr) {
        s.Puts("UDP header truncated\n");
        return;
    }
    // The length field counts the UDP header too, which is taken off: 36 prints as 28. The result
    // is signed, so a field smaller than the header prints as a negative number.
    s.Print("Len: %d\n", ntohs(p->udph->uh_len) - UDP_HEADER_LEN);
}

void LogTCPHeader(TextLog *log, Packet *p)
{
    if (log == nullptr)
        return;
    LogSink s{log};
    RenderTCPHeader(s, p);
}

void LogTcpOptions(TextLog *log, Packet *p)
{
    // RenderTcpOptions does not test the packet, whereas RenderTCPHeader does; this wrapper
    // therefore has to.
    if (log == nullptr || p == nullptr)
        return;
    LogSink s{log};
    RenderTcpOptions(s, p);
}

void LogUDPHeader(TextLog *log, Packet *p)
{
    if (log == nullptr)
        return;
    LogSink s{log};
    RenderUDPHeader(s, p);
}

/* ---- ICMP ----------------------------------------------------------------- */

static const char *UnreachableText(uint8_t code)
{
    // Indexed by the ICMP code, so the order is fixed. The text for code 13 has a line break in it
    // and takes two lines of the output.
    static const char *const texts[] = {
        "NET UNREACHABLE",
        "HOST UNREACHABLE",
        "PROTOCOL UNREACHABLE",
        "PORT UNREACHABLE",
        "FRAGMENTATION NEEDED, DF SET",
        "SOURCE ROUTE FAILED",
        "NET UNKNOWN",
        "HOST UNKNOWN",
        "HOST ISOLATED",
        "ADMINISTRATIVELY PROHIBITED NETWORK FILTERED",
        "ADMINISTRATIVELY PROHIBITED HOST FILTERED",
        "NET UNREACHABLE FOR TOS",
        "HOST UNREACHABLE FOR TOS",
        "ADMINISTRATIVELY PROHIBITED,\nPACKET FILTERED",
        "PREC VIOLATION",
        "PREC CUTOFF",
    };
    // The table ends at code 15; 16 and above give "UNKNOWN".
    return code < sizeof(texts) / sizeof(texts[0]) ? texts[code] : "UNKNOWN";
}

template <class S> static void RenderEmbeddedICMPHeader(S &s, const ICMPHdr *icmph)
{
    s.Print("Type: %d  Code: %d  Csum: %u", icmph->type, icmph->code, (unsigned)ntohs(icmph->csum));
    // What the second four bytes of an ICMP header mean depends on the type, so just the types
    // listed here print them. The others end after the checksum.
    switch (icmph->type) {
    case 0:
    case 8:
    case 13:
    case 14:
    case 15:
    case 16:
    case 17:
    case 18:
        s.Print("  Id: %u  SeqNo: %u", (unsigned)ntohs(icmph->icmp_hun.idseq.id),
                (unsigned)ntohs(icmph->icmp_hun.idseq.seq));
        break;
    case 9:
        s.Print("  Addrs: %u  Size: %u  Lifetime: %u", (unsigned)icmph->icmp_hun.rtradv.num_addrs,
                (unsigned)icmph->icmp_hun.rtradv.wpa, (unsigned)ntohs(icmph->icmp_hun.rtradv.lifetime));
        break;
    case 12:
        // The pointer names the offending byte for code 0; with other codes it has no use.
        if (icmph->code == 0)
            s.Print("  Ptr: %u", (unsigned)icmph->icmp_hun.pptr);
        break;
    default:
        break;
    }
    s.Putc('\n');
}

template <class S> static void RenderICMPEmbeddedIP(S &s, Packet *p)
{
    // The text starts with a newline because RenderICMPBody has left its line open, and it ends
    // without one because RenderICMPHeader closes the line.
    if (p->orig_iph == nullptr) {
        s.Puts("\nORIGINAL DATAGRAM TRUNCATED");
        return;
    }

    /* The quoted datagram as a packet of its own, without options and
     * fragment fields. */
    Packet op;
    // Zeroing sets the option count and the fragment flag to 0, so RenderIPHeader prints neither
    // an option line nor a fragment line for the quoted datagram.
    memset(&op, 0, sizeof(op));
    op.iph = p->orig_iph;
    op.tcph = p->orig_tcph;
    op.udph = p->orig_udph;
    op.icmph = p->orig_icmph;
    op.sp = p->orig_sp;
    op.dp = p->orig_dp;
    // The accessors are handed op itself, so the quoted headers have to stand in the fields where
    // an outer packet has its own. Everything in op is borrowed from p and used up before this
    // function returns.
    op.iph_api = p->orig_iph_api;
    op.ip4h = p->orig_ip4h;
    op.ip6h = p->orig_ip6h;
    op.family = p->orig_family;

    s.Puts("\n** ORIGINAL DATAGRAM DUMP:\n");
    RenderIPHeader(s, &op);

    // The same condition as in RenderIPHeader, which may just have printed its "truncated" line:
    // the accessor must not be called then, and protocol 0 leads to the default text.
    uint8_t proto = (op.family != 0 && op.iph_api != nullptr) ? op.iph_api->iph_ret_proto(&op) : 0;
    switch (proto) {
    case IPPROTO_ICMP:
        if (p->orig_icmph != nullptr)
            RenderEmbeddedICMPHeader(s, p->orig_icmph);
        break;
    case IPPROTO_TCP:
        // An ICMP error may quote as few as eight bytes of the transport header; for TCP those are
        // the ports and the sequence number, so nothing further is printed.
        if (p->orig_tcph != nullptr)
            s.Print("Seq: 0x%lX\n", (unsigned long)ntohl(p->orig_tcph->th_seq));
        break;
    case IPPROTO_UDP:
        if (p->orig_udph != nullptr)
            s.Print("Len: %d  Csum: %d\n", ntohs(p->orig_udph->uh_len) - UDP_HEADER_LEN,
                    ntohs(p->orig_udph->uh_chk));
        break;
    default:
        s.Print("Protocol: 0x%X (unknown or header truncated)", (unsigned)proto);
        break;
    }

    // The low half of the first IP octet is the header length in 32-bit words: 0x45 gives 20.
    int quoted_hlen = 4 * (p->orig_iph->ip_verhl & 0x0F);
    // The IP header and eight bytes behind it are the customary quote, and just what exceeds them
    // is counted: a dsize of 68 with a header of 20 gives "(40 more bytes of original packet)".
    if ((unsigned)(p->dsize - quoted_hlen) > 8)
        s.Print("(%d more bytes of original packet)\n", p->dsize - quoted_hlen - 8);
    s.Puts("** END OF DUMP");
}

/* Identifier and sequence, or anything else past the first four bytes of
 * the ICMP header, are shown only when the capture holds them. */
template <class S> static void RenderICMPBody(S &s, Packet *p)
{
    const ICMPHdr *ic = p->icmph;
    unsigned cap = p->icmp_caplen;
    // Eight bytes are the whole fixed part of the ICMP header. Below that the two numbers are set
    // to 0, and no branch prints them.
    bool idseq = cap >= 8;
    unsigned id = idseq ? ntohs(ic->icmp_hun.idseq.id) : 0;
    unsigned seq = idseq ? ntohs(ic->icmp_hun.idseq.seq) : 0;

    switch (ic->type) {
    case 0:
        if (idseq)
            s.Print("ID:%d  Seq:%d  ", id, seq);
        s.Puts("ECHO REPLY");
        break;
    case 3:
        s.Puts("DESTINATION UNREACHABLE: ");
        s.Puts(UnreachableText(ic->code));
        // Code 4 is "fragmentation needed"; it is the one code for which the header carries a
        // next-hop MTU.
        if (ic->code == 4 && cap >= 8)
            s.Print("\nNEXT LINK MTU: %u", (unsigned)ntohs(ic->icmp_hun.pmtu.nextmtu));
        RenderICMPEmbeddedIP(s, p);
        break;
    case 4:
        s.Puts("SOURCE QUENCH");
        RenderICMPEmbeddedIP(s, p);
        break;
    case 5: {
        static const char *const codes[] = {" NET", " HOST", " TOS NET", " TOS HOST"};
        s.Puts("REDIRECT");
        // Codes from 4 up have no entry, and the line then says just "REDIRECT".
        if (ic->code < 4)
            s.Puts(codes[ic->code]);
        if (cap >= 8) {
            /* The gateway is a host as well: masked with obfuscation. */
            char gw[40];
            if (!CvObfuscate())
                kqip_raw_ntop(AF_INET, &ic->icmp_hun.gwaddr, gw, sizeof(gw));
            s.Print(" NEW GW: %s", CvObfuscate() ? kMaskedIp4 : gw);
        }
        RenderICMPEmbeddedIP(s, p);
        break;
    }
    case 8:
        if (idseq)
            s.Print("ID:%d   Seq:%d  ", id, seq);
        s.Puts("ECHO");
        break;
    case 9:
        s.Puts("ROUTER ADVERTISMENT:");
        if (cap >= 8)
            s.Print(" Num addrs: %d Addr entry size: %d Lifetime: %u", ic->icmp_hun.rtradv.num_addrs,
                    ic->icmp_hun.rtradv.wpa, (unsigned)ntohs(ic->icmp_hun.rtradv.lifetime));
        break;
    case 10:
        s.Puts("ROUTER SOLICITATION");
        break;
    case 11:
        s.Puts("TTL EXCEEDED");
        // Any other code leaves the plain "TTL EXCEEDED".
        if (ic->code == 0)
            s.Puts(" IN TRANSIT");
        else if (ic->code == 1)
            s.Puts(" TIME EXCEEDED IN FRAG REASSEMBLY");
        RenderICMPEmbeddedIP(s, p);
        break;
    case 12:
        s.Puts("PARAMETER PROBLEM");
        if (ic->code == 0) {
            s.Puts(": BAD IP HEADER BYTE");
            // The text is printed from the code alone; the pointer is added just when the capture
            // reaches it.
            if (cap >= 8)
                s.Print(" %u", (unsigned)ic->icmp_hun.pptr);
        } else if (ic->code == 1) {
            s.Puts(": OPTION MISSING");
        } else if (ic->code == 2) {
            s.Puts(": BAD LENGTH");
        }
        RenderICMPEmbeddedIP(s, p);
        break;
    case 13:
    case 14:
    case 15:
    case 16:
    case 17:
    case 18:
        // These query types share the identifier and sequence in front; the inner switch adds what
        // differs.
        if (idseq)
            s.Print("ID: %u  Seq: %u  ", id, seq);
        switch (ic->type) {
        case 13: s.Puts("TIMESTAMP REQUEST"); break;
        case 14:
            s.Puts("TIMESTAMP REPLY:");
            // Eight bytes of header and three timestamps of four bytes each make 20.
            if (cap >= 20)
                s.Print("\nOrig: %u Rtime: %u  Ttime: %u", (unsigned)ntohl(ic->icmp_dun.ts.otime),
                        (unsigned)ntohl(ic->icmp_dun.ts.rtime), (unsigned)ntohl(ic->icmp_dun.ts.ttime));
            break;
        case 15: s.Puts("INFO REQUEST"); break;
        case 16: s.Puts("INFO REPLY"); break;
        case 17: s.Puts("ADDRESS REQUEST"); break;
        // Just type 18 can arrive here, as the outer cases admit 13 to 18 and the others are named
        // above.
        default:
            s.Puts("ADDRESS REPLY:");
            // The mask follows the eight-byte header and ends at byte 12.
            if (cap >= 12)
                s.Print(" 0x%08X", (unsigned)ntohl(ic->icmp_dun.mask));
            break;
        }
        break;
    default:
        s.Puts("UNKNOWN");
        break;
    }
}

template <class S> static void RenderICMPHeader(S &s, Packet *p)
{
    if (p == nullptr || p->icmph == nullptr) {
        s.Puts("ICMP header truncated\n");
        return;
    }
    s.Print("Type:%d  Code:%d  ", p->icmph->type, p->icmph->code);
    // Each branch of the body leaves its last line open, with or without a quoted datagram, and
    // the one newline after this call closes it.
    RenderICMPBody(s, p);
    s.Putc('\n');
}

void LogICMPHeader(TextLog *log, Packet *p)
{
    if (log == nullptr)
        return;
    LogSink s{log};
    RenderICMPHeader(s, p);
}

void LogICMPEmbeddedIP(TextLog *log, Packet *p)
{
    if (log == nullptr || p == nullptr)
        return;
    LogSink s{log};
    RenderICMPEmbeddedIP(s, p);
}

void LogEmbeddedICMPHeader(TextLog *log, ICMPHdr *icmph)
{
    if (log == nullptr || icmph == nullptr)
        return;
    LogSink s{log};
    RenderEmbeddedICMPHeader(s, icmph);
}

/* ---- references ----------------------------------------------------------- */

template <class S> static void RenderReference(S &s, const ReferenceNode *ref)
{
    const char *id = ref->id != nullptr ? ref->id : "";
    // With a URL the id is appended directly, so the URL must end where the id begins. Without one
    // the system's name and a blank stand before it: name "local" and id "42" give "[Xref => local
    // 42]".
    const ReferenceSystemNode *sys = ref->system;
    if (sys == nullptr)
        s.Print("[Xref => %s]", id);
    else if (sys->url != nullptr)
        s.Print("[Xref => %s%s]", sys->url, id);
    else
        s.Print("[Xref => %s %s]", sys->name != nullptr ? sys->name : "", id);
}

void LogReference(TextLog *log, ReferenceNode *refNode)
{
    if (log == nullptr || refNode == nullptr)
        return;
    LogSink s{log};
    RenderReference(s, refNode);
}

void LogXrefs(TextLog *log, SigNode *sn, int doNewLine)
{
    // A signature without references writes nothing at all, not even the newline that doNewLine
    // asks for.
    if (log == nullptr || sn == nullptr || sn->refs == nullptr)
        return;
    LogSink s{log};
    // The references follow each other on one line without a separator; their brackets keep them
    // apart.
    for (const ReferenceNode *ref = sn->refs; ref != nullptr; ref = ref->next)
        RenderReference(s, ref);
    if (doNewLine)
        s.Putc('\n');
}

/* ---- link layer ----------------------------------------------------------- */

template <class S> static void RenderEthHeader(S &s, Packet *p)
{
    // Not tested here: each caller has made sure that p->eh is set. The same holds for the token
    // ring, SLL and 802.11 renderers.
    const EtherHdr *eh = p->eh;
    PrintMac(s, eh->ether_src, " -> ");
    PrintMac(s, eh->ether_dst, " ");
    // The length is the one on the wire, not the captured one: a frame of 1514 bytes prints 0x5EA
    // even if just 96 were captured.
    s.Print("type:0x%X len:0x%X\n", (unsigned)ntohs(eh->ether_type),
            p->pkth != nullptr ? p->pkth->len : 0u);
}

template <class S> static void RenderTrHeader(S &s, Packet *p)
{
    const Trh_hdr *trh = p->trh;
    PrintMac(s, trh->saddr, " -> ");
    PrintMac(s, trh->daddr, "\n");
    s.Print("access control:0x%X frame control:0x%X\n", (unsigned)trh->ac, (unsigned)trh->fc);
    // The LLC part and the routing part are optional and are printed in that order; without the
    // LLC part the routing part is not looked at.
    if (p->trhllc == nullptr)
        return;
    const Trh_llc *llc = p->trhllc;
    s.Print("DSAP: 0x%X SSAP 0x%X protoID: %X%X%X Ethertype: %X\n", (unsigned)llc->dsap,
            (unsigned)llc->ssap, (unsigned)llc->protid[0], (unsigned)llc->protid[1],
            (unsigned)llc->protid[2], (unsigned)ntohs(llc->ethertype));
    if (p->trhmr == nullptr)
        return;
    const Trh_mr *mr = p->trhmr;
    // Converted once, then split by masks on the host-order value: 0x0690 gives bcast 0, length 6,
    // direction 1, largest frame 1 and res 0.
    unsigned v = ntohs(mr->bcast_len_dir_lf_res);
    s.Puts("RIF structure is present:\n");
    s.Print("bcast: 0x%X length: 0x%X direction: 0x%X largestfr. size: 0x%X res: 0x%X\n",
            (v & 0xE000) >> 13, (v & 0x1F00) >> 8, (v & 0x0080) >> 7, (v & 0x0070) >> 4, v & 0x000F);
    s.Print("rseg -> %X:%X:%X:%X:%X:%X:%X:%X\n", (unsigned)ntohs(mr->rseg[0]),
            (unsigned)ntohs(mr->rseg[1]), (unsigned)ntohs(mr->rseg[2]), (unsigned)ntohs(mr->rseg[3]),
            (unsigned)ntohs(mr->rseg[4]), (unsigned)ntohs(mr->rseg[5]), (unsigned)ntohs(mr->rseg[6]),
            (unsigned)ntohs(mr->rseg[7]));
}

template <class S> static void RenderSLLHeader(S &s, Packet *p)
{
    const SLLHdr *sll = p->sllh;
    unsigned pkttype = ntohs(sll->sll_pkttype);
    // Indexed by the packet type of the Linux cooked header: to this host, broadcast, multicast,
    // to another host, sent by this host.
    static const char *const direction[] = {"< ", "B ", "M ", "P ", "> "};
    s.Puts(pkttype < 5 ? direction[pkttype] : "? ");
    const uint8_t *a = sll->sll_addr;
    s.Print("l/l len: %i l/l type: 0x%X %X:%X:%X:%X:%X:%X\n", ntohs(sll->sll_halen),
            (unsigned)ntohs(sll->sll_hatype), a[0], a[1], a[2], a[3], a[4], a[5]);
    s.Print("pkt type:0x%X proto: 0x%X len:0x%X\n", pkttype, (unsigned)ntohs(sll->sll_protocol),
            p->pkth != nullptr ? p->pkth->len : 0u);
}

static const char *WifiFrameName(unsigned first_octet)
{
    // The first frame-control octet holds the version in bits 0 and 1, the type in bits 2 and 3
    // and the subtype above them. The whole octet is compared, so data frames such as 0x08 get an
    // empty name.
    switch (first_octet) {
    case 0x00: return "Assoc. Req. ";
    case 0x10: return "Assoc. Resp. ";
    case 0x20: return "Reassoc. Req. ";
    case 0x30: return "Reassoc. Resp. ";
    case 0x40: return "Probe Req. ";
    case 0x50: return "Probe Resp. ";
    case 0x80: return "Beacon ";
    case 0x90: return "ATIM ";
    case 0xA0: return "Dissassoc. ";
    case 0xB0: return "Authent. ";
    case 0xC0: return "Deauthent. ";
    case 0xA4:
    case 0xB4:
    case 0xC4:
    case 0xD4:
    case 0xE4:
    case 0xF4: return "Control ";
    default: return "";
    }
}

/* Control frames are as short as 10 bytes: an address field is shown only
 * when the capture covers it. */
template <class S> static void RenderWifiHeader(S &s, Packet *p)
{
    const uint8_t *fcb = WifiHdrField(p, offsetof(WifiHdr, frame_control), 2);
    // Without the frame-control octets neither the kind of frame nor the roles of its addresses
    // are known, so nothing is printed.
    if (fcb == nullptr)
        return;
    /* The frame-control octets are in the order IEEE 802.11 defines. */
    unsigned fc = fcb[0] | (fcb[1] << 8);
    auto field = [p](size_t off) { return WifiHdrField(p, off, 6); };
    const uint8_t *addr1 = field(offsetof(WifiHdr, addr1));
    const uint8_t *addr2 = field(offsetof(WifiHdr, addr2));
    const uint8_t *addr3 = field(offsetof(WifiHdr, addr3));
    const uint8_t *addr4 = field(offsetof(WifiHdr, addr4));

    const uint8_t *src, *dst, *bssid = nullptr, *ra = nullptr;
    // The two DS bits decide which address field plays which role. With both set the frame passes
    // between access points: it uses all four addresses and names no BSSID, so the receiver
    // address is shown instead.
    switch (fc & 0x0300) {
    case 0x0300: src = addr4; dst = addr3; ra = addr1; break;
    case 0x0100: src = addr2; dst = addr3; bssid = addr1; break;
    case 0x0200: src = addr3; dst = addr1; bssid = addr2; break;
    default: src = addr2; dst = addr1; bssid = addr3; break;
    }

    s.Puts(WifiFrameName(fc & 0xFF));
    // A 10-byte acknowledgement has room for the first address alone, so its source is null and
    // the line shows just the destination.
    if (src != nullptr)
        PrintMac(s, src, " -> ");
    if (dst != nullptr)
        PrintMac(s, dst, "\n");
    else
        s.Putc('\n');
    if (bssid != nullptr) {
        s.Puts("bssid: ");
        PrintMac(s, bssid, "");
    }
    if (ra != nullptr) {
        s.Puts(" ra: ");
        PrintMac(s, ra, "");
    }

    static const struct {
        unsigned bit;
        const char *text;
    } flags[] = {{0x0100, " ToDs"}, {0x0200, " FrDs"}, {0x0400, " Frag"}, {0x0800, " Re"},
                 {0x1000, " Pwr"},  {0x2000, " MD"},   {0x4000, " Wep"},  {0x8000, " Ord"}};
    s.Puts(" Flags:");
    // Printed from the lowest bit up: 0x4108 gives " ToDs Wep".
    for (const auto &f : flags)
        if (fc & f.bit)
            s.Puts(f.text);
    s.Putc('\n');
}

template <class S> static void RenderMPLSHeader(S &s, Packet *p)
{
    // Five hex digits hold the 20 bits of an MPLS label. The fields are members of the packet
    // itself, so no pointer is tested here; RenderIPPkt calls this just when p->mpls is set.
    s.Print("label:0x%05X exp:0x%X bos:0x%X ttl:0x%X\n", (unsigned)p->mplsHdr.label,
            (unsigned)p->mplsHdr.exp, (unsigned)p->mplsHdr.bos, (unsigned)p->mplsHdr.ttl);
}

template <class S> static void Render2ndHeader(S &s, Packet *p)
{
    // The capture's link type selects the header, not which view happens to be set; a view that is
    // missing for that type prints nothing.
    switch (datalink) {
    case DLT_EN10MB:
        if (p->eh != nullptr)
            RenderEthHeader(s, p);
        break;
    case DLT_IEEE802:
        if (p->trh != nullptr)
            RenderTrHeader(s, p);
        break;
    case DLT_IEEE802_11:
        if (p->wifih != nullptr)
            RenderWifiHeader(s, p);
        break;
    case DLT_LINUX_SLL:
        if (p->sllh != nullptr)
            RenderSLLHeader(s, p);
        break;
    default:
        // Reported just in verbose mode, since this point can be reached for every packet of such
        // a capture.
        if (CvLogVerbose())
            ErrorMessage("Datalink %i type 2nd layer display is not supported\n", datalink);
        break;
    }
}

void Log2ndHeader(TextLog *log, Packet *p)
{
    if (log == nullptr || p == nullptr)
        return;
    LogSink s{log};
    Render2ndHeader(s, p);
}

void LogEthHeader(TextLog *log, Packet *p)
{
    if (log == nullptr || p == nullptr || p->eh == nullptr)
        return;
    LogSink s{log};
    RenderEthHeader(s, p);
}

void LogTrHeader(TextLog *log, Packet *p)
{
    if (log == nullptr || p == nullptr || p->trh == nullptr)
        return;
    LogSink s{log};
    RenderTrHeader(s, p);
}

void LogSLLHeader(TextLog *log, Packet *p)
{
    if (log == nullptr || p == nullptr || p->sllh == nullptr)
        return;
    LogSink s{log};
    RenderSLLHeader(s, p);
}

void LogWifiHeader(TextLog *log, Packet *p)
{
    if (log == nullptr || p == nullptr || p->wifih == nullptr)
        return;
    LogSink s{log};
    RenderWifiHeader(s, p);
}

void LogMPLSHeader(TextLog *log, Packet *p)
{
    if (log == nullptr || p == nullptr)
        return;
    LogSink s{log};
    RenderMPLSHeader(s, p);
}

// Writes nothing for an ARP packet, as PrintArpHeader does for a stream.
void LogArpHeader(TextLog *, Packet *)
{
}

/* ---- dumps ---------------------------------------------------------------- */

/* One row of a hex dump of n (at most 16) bytes into out (at least 75
 * bytes): the optional offset, each byte as two hex digits and a blank,
 * blanks up to the character column, the bytes as characters, a newline.
 * Returns the row's length; the row is NUL-terminated. */
static size_t HexDumpRow(char *out, const u_char *row, int n, int offset, bool with_offset)
{
    char *o = out;
    if (with_offset) {
        *o++ = '0';
        *o++ = 'x';
        // Four hex digits are enough: the last row of the longest dump starts at 65520, which is
        // 0xFFF0. The prefix is always eight characters, such as "0x0010: ".
        for (int shift = 12; shift >= 0; shift -= 4)
            *o++ = kHexDigits[(offset >> shift) & 0xF];
        *o++ = ':';
        *o++ = ' ';
    }
    for (int i = 0; i < n; i++) {
        *o++ = kHexDigits[row[i] >> 4];
        *o++ = kHexDigits[row[i] & 0xF];
        *o++ = ' ';
    }
    // A full row has used 48 columns and gets one blank; a row of 5 bytes has used 15 and gets 34,
    // so the characters line up in both.
    for (int i = 3 * n; i < DUMP_CHAR_COLUMN; i++)
        *o++ = ' ';
    for (int i = 0; i < n; i++)
        *o++ = Printable(row[i]) ? (char)row[i] : '.';
    *o++ = '\n';
    *o = '\0';
    // The terminator is not counted, so a caller that lays rows end to end overwrites it with the
    // next row. The longest row is 8 + 49 + 16 + 1 = 74 characters.
    return (size_t)(o - out);
}

void LogNetData(TextLog *log, const u_char *data, int len)
{
    if (log == nullptr)
        return;
    // Tested before the pointer, so an empty payload with a null pointer gives a blank line and
    // not the message below.
    if (len <= 0) {
        TextLog_NewLine(log);
        return;
    }
    if (data == nullptr) {
        TextLog_Puts(log, "Got NULL ptr in LogNetData()\n");
        return;
    }
    if (len > DUMP_MAX_LEN) {
        if (CvLogVerbose())
            TextLog_Print(log, "Got bogus buffer length (%d) for LogNetData, defaulting to %d bytes!\n",
                          len, DUMP_BOGUS_LEN);
        len = DUMP_BOGUS_LEN;
    }

    bool with_offset = CvVerboseByteDump() != 0;
    char row[80];
    // 20 bytes give a row of 16 and a row of 4. Each row is written to the log on its own, so no
    // buffer for the whole dump is needed here.
    for (int at = 0; at < len; at += DUMP_ROW_BYTES) {
        int n = len - at < DUMP_ROW_BYTES ? len - at : DUMP_ROW_BYTES;
        size_t k = HexDumpRow(row, data + at, n, at, with_offset);
        TextLog_Write(log, row, (int)k);
    }
    TextLog_NewLine(log);
}

void LogCharData(TextLog *log, const char *data, int len)
{
    // Null data writes nothing at all, whereas LogNetData leaves a message or a newline.
    if (log == nullptr || data == nullptr)
        return;
    for (int i = 0; i < len; i++) {
        u_char c = (u_char)data[i];
        TextLog_Putc(log, Printable(c) ? (char)c : '.');
        // Breaks after each 64th character. With exactly 64 characters this break and the closing
        // one both appear, which leaves a line holding just a blank.
        if ((i + 1) % CHAR_DUMP_LINE == 0)
            TextLog_Puts(log, " \n");
    }
    TextLog_Puts(log, " \n ");
}

/* ---- the whole-packet block ----------------------------------------------- */

/* Dump of the bytes behind the IP header of a packet whose transport
 * header is missing. */
template <class S> static void RenderBehindIPHeader(S &s, Packet *p, bool by_ip_len)
{
    // The caller has checked iph and iph_api; RenderIPPkt does so before it looks at the protocol.
    const IPH_API *api = p->iph_api;
    int hlen = 4 * api->iph_ret_hlen(p);
    int len = api->iph_ret_len(p);
    // By the IP length field, an IPv4 datagram of 1500 bytes with a header of 20 wants 1480; the
    // IPv6 length is taken whole because the fixed header is not in it. The other way starts from
    // actual_ip_len.
    int want = by_ip_len ? (p->family == AF_INET6 ? len : len - hlen) : p->actual_ip_len - hlen;
    const u_char *behind = reinterpret_cast<const u_char *>(p->iph) + hlen;
    // The wanted length is what the packet claims, so it is cut to the capture. When nothing was
    // captured behind the header, the dump is a single newline.
    s.NetData(behind, CapturedLen(p, behind, want));
}

/* The end of every packet block: the payload (or with offsets the whole
 * packet) and the separator line. */
template <class S> static void RenderPayloadAndSeparator(S &s, Packet *p)
{
    if (CvOutputAppData() && !CvVerboseByteDump()) {
        // dsize may exceed what was captured, so it is cut before either dump reads the payload.
        int len = CapturedLen(p, p->data, p->dsize);
        if (CvOutputCharData())
            s.CharData(reinterpret_cast<const char *>(p->data), len);
        else
            s.NetData(p->data, len);
    } else if (CvVerboseByteDump()) {
        // Starts at the first captured byte, link-layer header included, and so needs no cutting.
        // This form wins over the payload dump and does not depend on CvOutputAppData.
        s.NetData(p->pkt, p->pkth != nullptr ? (int)p->pkth->caplen : 0);
    }
    s.Print("%s\n\n", kSeparator);
}

template <class S> static void RenderIPPkt(S &s, Packet *p)
{
    RenderTimeStamp(s, p);
    if (CvOutputDataLink())
        Render2ndHeader(s, p);
    if (p->mpls != nullptr)
        RenderMPLSHeader(s, p);
    RenderIPHeader(s, p);

    // A fragment skips the transport part even if a header was decoded, but still gets its payload
    // dump and the separator. The pointers are tested here for RenderBehindIPHeader as well.
    if (!p->frag_flag && p->family != 0 && p->iph != nullptr && p->iph_api != nullptr) {
        switch (p->iph_api->iph_ret_proto(p)) {
        case IPPROTO_TCP:
            if (p->tcph != nullptr)
                RenderTCPHeader(s, p);
            else
                RenderBehindIPHeader(s, p, S::kTransportDumpByIpLen);
            break;
        case IPPROTO_UDP:
            if (p->udph != nullptr)
                RenderUDPHeader(s, p);
            else
                RenderBehindIPHeader(s, p, S::kTransportDumpByIpLen);
            break;
        case IPPROTO_ICMP:
            if (p->icmph != nullptr)
                RenderICMPHeader(s, p);
            else
                RenderBehindIPHeader(s, p, true);
            break;
        default:
            break;
        }
    }

    RenderPayloadAndSeparator(s, p);
}

void LogIPPkt(TextLog *log, int type, Packet *p)
{
    if (log == nullptr || p == nullptr)
        return;
    // The type goes into this debug message and has no effect on the text.
    DEBUG_MSG(DEBUG_LOG, "LogIPPkt type=%d\n", type);
    LogSink s{log};
    RenderIPPkt(s, p);
}

/* ---- dump buffer ---------------------------------------------------------- */

void AllocDumpBuf(void)
{
    // A size that is already set is kept, which is how DumpBuffer asks for a larger buffer: it
    // sets the size and then calls this.
    if (data_dump_buffer_size == 0)
        data_dump_buffer_size = CvVerboseByteDump() ? DUMP_BUFFER_SIZE_VERBOSE : DUMP_BUFFER_SIZE;
    // The old contents are lost, so this must run before a dump is laid out, not in the middle of
    // one.
    free(data_dump_buffer);
    data_dump_buffer = static_cast<char *>(calloc(1, (size_t)data_dump_buffer_size));
    if (data_dump_buffer == nullptr)
        FatalError("AllocDumpBuf(): Failed allocating %X bytes!\n", data_dump_buffer_size);
}

/* The size goes too, so that the first dump after a re-initialisation
 * sizes the buffer by the verbose-dump setting then in force. */
void ClearDumpBuf(void)
{
    free(data_dump_buffer);
    data_dump_buffer = nullptr;
    data_dump_buffer_size = 0;
}

/* The dump buffer with room for `need` bytes: allocated on first use,
 * allocated again at the needed size when it is smaller. */
static char *DumpBuffer(int need)
{
    // After ClearDumpBuf this picks a default size first; if that is still too small, the next
    // step allocates a second time. The size does not shrink again until ClearDumpBuf.
    if (data_dump_buffer == nullptr)
        AllocDumpBuf();
    if (data_dump_buffer_size < need) {
        data_dump_buffer_size = need;
        AllocDumpBuf();
    }
    if (data_dump_buffer == nullptr)
        FatalError("Failed allocating %X bytes to data_dump_buffer!\n", need);
    return data_dump_buffer;
}

/* ---- stream renderers ------------------------------------------------------ */

/* Each dump is laid out in the dump buffer and goes to the stream in one
 * write, so that a dump is never split between two writers of the file. */
void PrintNetData(FILE *fp, const u_char *start, int len)
{
    if (fp == nullptr)
        return;
    if (len <= 0) {
        fputc('\n', fp);
        return;
    }
    if (start == nullptr) {
        // This message and the one about a bogus length go to the standard output, not to fp;
        // LogNetData writes its own into the log.
        fputs("Got NULL ptr in PrintNetData()\n", stdout);
        return;
    }
    if (len > DUMP_MAX_LEN) {
        if (CvLogVerbose())
            printf("Got bogus buffer length (%d) for PrintNetData, defaulting to %d bytes!\n", len,
                   DUMP_BOGUS_LEN);
        len = DUMP_BOGUS_LEN;
    }

    bool with_offset = CvVerboseByteDump() != 0;
    int rows = len / DUMP_ROW_BYTES;
    // A row is 49 columns, 16 characters and a newline, 66 in all, or 74 with the offset. The 67
    // or 75 on top covers a last partial row, the closing newline and a terminator: 20 bytes ask
    // for 133 and use 121.
    int need = with_offset ? rows * 74 + 75 : rows * 66 + 67;
    char *buf = DumpBuffer(need);
    size_t used = 0;
    for (int at = 0; at < len; at += DUMP_ROW_BYTES) {
        int n = len - at < DUMP_ROW_BYTES ? len - at : DUMP_ROW_BYTES;
        used += HexDumpRow(buf + used, start + at, n, at, with_offset);
    }
    // Takes the place of the last row's terminator; the count passed to fwrite ends here, so no
    // NUL reaches the file.
    buf[used++] = '\n';
    fwrite(buf, 1, used, fp);
}

void PrintCharData(FILE *fp, const char *data, int data_len)
{
    if (fp == nullptr || data == nullptr)
        return;
    // A negative length is treated as empty, which still writes the closing blank and newline.
    if (data_len < 0)
        data_len = 0;
    // One byte for each character, one for each line break and two for the closing blank and
    // newline: 130 characters need 130 + 2 + 2 = 134. No terminator is stored.
    char *buf = DumpBuffer(data_len + data_len / CHAR_DUMP_LINE + 2);
    size_t used = 0;
    for (int i = 0; i < data_len; i++) {
        u_char c = (u_char)data[i];
        buf[used++] = Printable(c) ? (char)c : '.';
        // Here the break is a bare newline, while LogCharData puts a blank before it.
        if ((i + 1) % CHAR_DUMP_LINE == 0)
            buf[used++] = '\n';
    }
    buf[used++] = ' ';
    buf[used++] = '\n';
    fwrite(buf, 1, used, fp);
}

/* Runs a renderer on a stream sink. */
template <class F> static void OnStream(FILE *fp, F render)
{
    // The one null test of the stream for the wrappers below. They test the packet themselves
    // where their renderer would read it unchecked.
    if (fp == nullptr)
        return;
    StreamSink s{fp};
    render(s);
}

void PrintIPHeader(FILE *fp, Packet *p)
{
    // Capturing by reference is enough, since OnStream runs the lambda before it returns. A null
    // packet passes through and gives the "truncated" line.
    OnStream(fp, [&](StreamSink &s) { RenderIPHeader(s, p); });
}

void PrintIpOptions(FILE *fp, Packet *p)
{
    // RenderIpOptions reads the packet at once, so null must stop here.
    if (p != nullptr)
        OnStream(fp, [&](StreamSink &s) { RenderIpOptions(s, p); });
}

void PrintTCPHeader(FILE *fp, Packet *p)
{
    OnStream(fp, [&](StreamSink &s) { RenderTCPHeader(s, p); });
}

void PrintTcpOptions(FILE *fp, Packet *p)
{
    if (p != nullptr)
        OnStream(fp, [&](StreamSink &s) { RenderTcpOptions(s, p); });
}

void PrintUDPHeader(FILE *fp, Packet *p)
{
    OnStream(fp, [&](StreamSink &s) { RenderUDPHeader(s, p); });
}

void PrintICMPHeader(FILE *fp, Packet *p)
{
    OnStream(fp, [&](StreamSink &s) { RenderICMPHeader(s, p); });
}

void PrintICMPEmbeddedIP(FILE *fp, Packet *p)
{
    if (p != nullptr)
        OnStream(fp, [&](StreamSink &s) { RenderICMPEmbeddedIP(s, p); });
}

void PrintEmbeddedICMPHeader(FILE *fp, ICMPHdr *icmph)
{
    if (icmph != nullptr)
        OnStream(fp, [&](StreamSink &s) { RenderEmbeddedICMPHeader(s, icmph); });
}

void Print2ndHeader(FILE *fp, Packet *p)
{
    if (p != nullptr)
        OnStream(fp, [&](StreamSink &s) { Render2ndHeader(s, p); });
}

void PrintEthHeader(FILE *fp, Packet *p)
{
    // RenderEthHeader reads p->eh unchecked. The wrappers for the other link-layer views test
    // theirs in the same way.
    if (p != nullptr && p->eh != nullptr)
        OnStream(fp, [&](StreamSink &s) { RenderEthHeader(s, p); });
}

void PrintTrHeader(FILE *fp, Packet *p)
{
    if (p != nullptr && p->trh != nullptr)
        OnStream(fp, [&](StreamSink &s) { RenderTrHeader(s, p); });
}

void PrintSLLHeader(FILE *fp, Packet *p)
{
    if (p != nullptr && p->sllh != nullptr)
        OnStream(fp, [&](StreamSink &s) { RenderSLLHeader(s, p); });
}

void PrintWifiHeader(FILE *fp, Packet *p)
{
    if (p != nullptr && p->wifih != nullptr)
        OnStream(fp, [&](StreamSink &s) { RenderWifiHeader(s, p); });
}

void PrintMPLSHeader(FILE *fp, Packet *p)
{
    if (p != nullptr)
        OnStream(fp, [&](StreamSink &s) { RenderMPLSHeader(s, p); });
}

void PrintArpHeader(FILE *, Packet *) {}

void PrintIPPkt(FILE *fp, int type, Packet *p)
{
    // A packet already marked is skipped silently, whichever stream it went to before.
    if (fp == nullptr || p == nullptr || (p->packet_flags & PKT_PRINTED))
        return;
    DEBUG_MSG(DEBUG_LOG, "PrintIPPkt type=%d\n", type);
    StreamSink s{fp};
    RenderIPPkt(s, p);
    // Set after the whole block is written. LogIPPkt neither sets nor tests the mark, so an alert
    // file and a per-host log can both show the same packet.
    p->packet_flags |= PKT_PRINTED;
}

/* ---- 802.11 and EAPOL blocks, which no output writes ------------------------ */

void NoAlert(Packet *, char *, void *, void *) {}

void NoLog(Packet *, char *, void *, void *) {}

void PrintWifiPkt(FILE *fp, Packet *p)
{
    if (fp == nullptr || p == nullptr)
        return;
    StreamSink s{fp};
    RenderTimeStamp(s, p);
    // Here the link-layer lines do not depend on CvOutputDataLink, as they do in PrintEapolPkt and
    // RenderIPPkt.
    Render2ndHeader(s, p);
    RenderPayloadAndSeparator(s, p);
}

void PrintEapolHeader(FILE *fp, Packet *p)
{
    if (fp == nullptr || p == nullptr)
        return;
    const EtherEapol *h = CapturedHdr(p, p->eplh);
    // A header that is missing or cut short prints nothing, whereas the EAP and key printers below
    // say that it is truncated.
    if (h == nullptr)
        return;
    static const char *const types[] = {"EAP", "Start", "Logoff", "Key", "ASF Alert"};
    unsigned type = h->eaptype;
    fprintf(fp, "EAPOL type: %s Len: %d\n", type < 5 ? types[type] : "Unknown", ntohs(h->len));
}

static const char *EapTypeName(const uint8_t *type)
{
    // A type octet that was not captured counts as 0 and gives "undef", the same as an unknown
    // type.
    switch (type != nullptr ? *type : 0) {
    case 1: return "id";
    case 2: return "notify";
    case 3: return "nak";
    case 4: return "md5";
    case 5: return "otp";
    case 6: return "token";
    case 13: return "tls";
    default: return "undef";
    }
}

void PrintEAPHeader(FILE *fp, Packet *p)
{
    if (fp == nullptr || p == nullptr)
        return;
    const EAPHdr *h = CapturedHdr(p, p->eaph);
    if (h == nullptr) {
        fputs("EAP header truncated\n", fp);
        return;
    }
    static const char *const codes[] = {"Req ", "Resp", "Succ", "Fail"};
    unsigned code = h->code;
    // Codes start at 1, so code 1 takes the first text, and 0 or anything above 4 prints none. The
    // type octet has its own capture test, because the header can be complete without it.
    fprintf(fp, "code: %s id: 0x%x len: %d type: %s\n",
            code >= 1 && code <= 4 ? codes[code - 1] : "", h->id, ntohs(h->len),
            EapTypeName(CapturedHdr(p, p->eaptype)));
}

void PrintEapolKey(FILE *fp, Packet *p)
{
    if (fp == nullptr || p == nullptr)
        return;
    const EapolKey *k = CapturedHdr(p, p->eapolk);
    if (k == nullptr) {
        fputs("Eapol Key truncated\n", fp);
        return;
    }
    // The length is built from two single octets, high one first. The top bit of the index marks a
    // unicast key and the other seven are the index: 0x81 prints "index: 1  unicast".
    fprintf(fp, "KEY type: %s len: %d index: %d %s\n", k->type == 1 ? "RC4" : "",
            (k->length[0] << 8) | k->length[1], k->index & 0x7F,
            (k->index & 0x80) ? " unicast" : " broadcast");
}

void PrintEapolPkt(FILE *fp, Packet *p)
{
    if (fp == nullptr || p == nullptr)
        return;
    // The sink and the fprintf calls of the printers below share fp, so their texts come out in
    // the order of the calls.
    StreamSink s{fp};
    RenderTimeStamp(s, p);
    if (CvOutputDataLink())
        Render2ndHeader(s, p);
    PrintEapolHeader(fp, p);
    // Looked up again because PrintEapolHeader does not tell whether the header was complete; the
    // type must not be read if it was not.
    const EtherEapol *h = CapturedHdr(p, p->eplh);
    // Type 0 carries an EAP packet and type 3 a key; the other types get no lines of their own
    // beyond the EAPOL header.
    if (h != nullptr && h->eaptype == 0)
        PrintEAPHeader(fp, p);
    else if (h != nullptr && h->eaptype == 3)
        PrintEapolKey(fp, p);
    RenderPayloadAndSeparator(s, p);
}
