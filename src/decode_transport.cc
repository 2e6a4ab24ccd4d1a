/* TCP with its options, UDP, ICMP, and the IPv4 datagram an ICMP error
 * quotes.  Checksum errors are only recorded; the packet is decoded and
 * handed on all the same. */
#include "checksum.h"
#include "conf.h"
#include "decode.h"
#include "decode_priv.h"
#include "util.h"

#define TCPOPT_EOL 0
#define TCPOPT_NOP 1
#define TCPOPT_MAXSEG 2
#define TCPOPT_WSCALE 3
#define TCPOPT_SACKOK 4
#define TCPOPT_SACK 5
#define TCPOPT_ECHO 6
#define TCPOPT_ECHOREPLY 7
#define TCPOPT_TIMESTAMP 8
#define TCPOPT_CC 11
#define TCPOPT_CCNEW 12
#define TCPOPT_CCECHO 13
#define TCPOPT_TRAILER_CSUM 18
#define TCPOPT_MD5SIG 19

#define ICMP_ECHOREPLY 0
#define ICMP_DEST_UNREACH 3
#define ICMP_SOURCE_QUENCH 4
#define ICMP_REDIRECT 5
#define ICMP_ECHO 8
#define ICMP_TIME_EXCEEDED 11
#define ICMP_PARAMETERPROB 12

/* The identifier and sequence, or the unused word, of an ICMP message. */
#define ICMP_WORD_LEN 4
/* RFC 792: an error quotes the IP header and at least 64 bits of data. */
#define ICMP_QUOTED_DATA_MIN 8
#define ICMP_ERROR_MAX_LEN 576

/* ---- TCP ---------------------------------------------------------------- */

static void TCPDiscard(Packet *p)
{
    p->tcph = NULL;
    pc.discards++;
    pc.tdisc++;
}

/* The share of the pseudo-header in a transport checksum, summed from
 * registers: the same one's-complement sum as in_chksum_tcp and its kin
 * make over the 12-byte IPv4 or 36-byte IPv6 pseudo-header, whose zero,
 * protocol and length bytes make one 32-bit word.  Assembled in memory byte
 * by byte and read back by words, that header would stall every load on
 * the stores just made.  len is the length field in host order. */
static uint64_t PseudoHeaderSum(const Packet *p, uint8_t proto, uint16_t len)
{
    uint64_t sum = htonl(((uint32_t)proto << 16) | len);
    if (p->family == AF_INET)
        return sum + p->ip4h->ip_src.ip.u6_addr32[0] + p->ip4h->ip_dst.ip.u6_addr32[0];
    for (int i = 0; i < 4; i++)
        sum += (uint64_t)p->ip6h->ip_src.ip.u6_addr32[i] + p->ip6h->ip_dst.ip.u6_addr32[i];
    return sum;
}

/* Sums the pseudo-header of the packet's own IP layer, with pseudo_len as
 * its length, and the len bytes of the segment or datagram; 0 means right.
 * A transport header reached without an IP layer has nothing to check
 * against. */
static unsigned short TransportChecksum(Packet *p, const uint8_t *seg, uint32_t len,
                                        uint16_t pseudo_len)
{
    uint8_t proto = p->iph_api->iph_ret_proto(p);
    return cksum_fold(cksum_add(PseudoHeaderSum(p, proto, pseudo_len), seg, (int)len));
}

static bool HasIPLayer(const Packet *p)
{
    return p->iph_api != NULL && (p->family == AF_INET ? p->ip4h != NULL : p->ip6h != NULL);
}

void DecodeTCP(uint8_t *pkt, uint32_t len, Packet *p)
{
    if (len < TCP_HEADER_LEN) {
        DECODE_VERBOSE("TCP packet (len = %d) cannot contain 20 byte header\n", len);
        TCPDiscard(p);
        return;
    }
    p->tcph = (TCPHdr *)pkt;
    uint32_t hlen = TCP_OFFSET(p->tcph) * 4u;
    if (hlen < TCP_HEADER_LEN) {
        DECODE_VERBOSE("TCP Data Offset (%d) < hlen (%d) \n", TCP_OFFSET(p->tcph), (int)hlen);
        TCPDiscard(p);
        return;
    }
    if (hlen > len) {
        DECODE_VERBOSE("TCP Data Offset(%d) < longer than payload(%d)!\n", (int)hlen, (int)len);
        TCPDiscard(p);
        return;
    }

    p->sp = ntohs(p->tcph->th_sport);
    p->dp = ntohs(p->tcph->th_dport);

    if (HasIPLayer(p) && TransportChecksum(p, pkt, len, (uint16_t)len) != 0)
        p->csum_flags |= CSE_TCP;

    p->tcp_options_len = (uint16_t)(hlen - TCP_HEADER_LEN);
    if (p->tcp_options_len != 0) {
        p->tcp_options_data = pkt + TCP_HEADER_LEN;
        DecodeTCPOptions(pkt + TCP_HEADER_LEN, p->tcp_options_len, p);
    } else {
        p->tcp_option_count = 0;
    }

    p->data = pkt + hlen;
    p->dsize = DecodeClamp16(len - hlen);
    p->proto_bits |= PROTO_BIT__TCP;
}

/* The length an option kind must have; -1 for any length of 2 or more. */
static int TcpOptExpectedLen(uint8_t code)
{
    switch (code) {
    case TCPOPT_MAXSEG:
        return 4;
    case TCPOPT_WSCALE:
    case TCPOPT_TRAILER_CSUM:
        return 3;
    case TCPOPT_SACKOK:
        return 2;
    case TCPOPT_ECHO:
    case TCPOPT_ECHOREPLY:
    case TCPOPT_CC:
    case TCPOPT_CCNEW:
    case TCPOPT_CCECHO:
        return 6;
    case TCPOPT_TIMESTAMP:
        return 10;
    case TCPOPT_MD5SIG:
        return 18;
    default:
        return -1;
    }
}

void DecodeTCPOptions(uint8_t *start, uint32_t o_len, Packet *p)
{
    uint8_t *end = start + o_len;
    uint8_t *opt = start;
    int count = 0;

    while (opt < end && count < TCP_OPTLENMAX) {
        Options *entry = &p->tcp_options[count];
        entry->code = *opt;
        entry->len = 0;
        entry->data = NULL;
        if (entry->code == TCPOPT_EOL || entry->code == TCPOPT_NOP) {
            count++;
            if (entry->code == TCPOPT_EOL)
                break;
            opt++;
            continue;
        }

        uint8_t *len_ptr = opt + 1 < end ? opt + 1 : NULL;
        uint8_t step = 0;
        int code = OptLenValidate(opt, end, len_ptr, TcpOptExpectedLen(entry->code), entry, &step);
        if (code == 0 && entry->code == TCPOPT_SACK && entry->data == NULL)
            code = -2; /* a SACK without a block is bad */
        if (code < 0)
            break;
        count++;
        opt += step;
    }
    p->tcp_option_count = (uint8_t)count;
}

/* ---- UDP ---------------------------------------------------------------- */

static void UDPDiscard(Packet *p)
{
    p->udph = NULL;
    pc.discards++;
    pc.udisc++;
}

/* The UDP length: a fragment's header field covers bytes that are not here,
 * so the length comes from the IP layer. */
static long UDPLength(const uint8_t *pkt, Packet *p)
{
    if (!p->frag_flag)
        return ntohs(p->udph->uh_len);
    if (p->family == AF_INET6)
        return (long)ntohs(p->ip6h->len) - (long)(pkt - p->ip_data);
    return (long)p->actual_ip_len - (long)(p->iph_api->iph_ret_hlen(p) * 4);
}

static bool UDPChecksumBad(Packet *p, uint8_t *pkt, uint32_t ulen)
{
    if (!HasIPLayer(p))
        return false;
    if (p->family == AF_INET) {
        if (p->frag_flag || p->udph->uh_chk == 0)
            return false; /* IPv4 allows a UDP datagram without checksum */
        return TransportChecksum(p, pkt, ulen, ntohs(p->udph->uh_len)) != 0;
    }
    /* IPv6 requires a checksum; a fragment's cannot be computed here. */
    if (p->udph->uh_chk == 0)
        return true;
    if (p->frag_flag)
        return false;
    return TransportChecksum(p, pkt, ulen, (uint16_t)ulen) != 0;
}

void DecodeUDP(uint8_t *pkt, uint32_t len, Packet *p)
{
    if (len < UDP_HEADER_LEN) {
        DECODE_VERBOSE("Truncated UDP header (%d bytes)\n", len);
        UDPDiscard(p);
        return;
    }
    p->udph = (UDPHdr *)pkt;

    long ulen = UDPLength(pkt, p);
    if (ulen < UDP_HEADER_LEN) {
        DECODE_VERBOSE("Invalid UDP Packet, length field < 8\n");
        UDPDiscard(p);
        return;
    }
    if ((long)len < ulen) {
        DECODE_VERBOSE("Short UDP packet, length field > payload length\n");
        UDPDiscard(p);
        return;
    }
    if (ulen < (long)len) {
        DECODE_VERBOSE("Long UDP packet, length field < payload length\n");
        UDPDiscard(p);
        return;
    }

    p->sp = ntohs(p->udph->uh_sport);
    p->dp = ntohs(p->udph->uh_dport);
    if (UDPChecksumBad(p, pkt, (uint32_t)ulen))
        p->csum_flags |= CSE_UDP;

    p->data = pkt + UDP_HEADER_LEN;
    p->dsize = DecodeClamp16((uint32_t)ulen - UDP_HEADER_LEN);
    p->proto_bits |= PROTO_BIT__UDP;
}

/* ---- ICMP --------------------------------------------------------------- */

static void ICMPDiscard(Packet *p)
{
    p->icmph = NULL;
    p->icmp_caplen = 0;
    pc.discards++;
    pc.icmpdisc++;
}

/* The shortest message of each type, its header included. */
static uint32_t ICMPMinLen(uint8_t type)
{
    switch (type) {
    case 0: case 3: case 4: case 5: case 8: case 9: case 10: case 11: case 12: case 15: case 16:
        return 8;
    case 17: case 18:
        return 12;
    case 13: case 14:
        return 20;
    default: /* 1, 2, 6, 7 and 19 on */
        return 4;
    }
}

void DecodeICMP(uint8_t *pkt, uint32_t len, Packet *p)
{
    if (len < ICMP_HEADER_LEN) {
        DECODE_VERBOSE("WARNING: Truncated ICMP header (%d bytes)\n", len);
        ICMPDiscard(p);
        return;
    }
    p->icmph = (ICMPHdr *)pkt;
    if (len < ICMPMinLen(p->icmph->type)) {
        DECODE_VERBOSE("Truncated ICMP header(%d bytes)\n", len);
        ICMPDiscard(p);
        return;
    }
    p->icmp_caplen = DecodeClamp16(len);

    if (in_chksum_icmp(pkt, (int)len) != 0)
        p->csum_flags |= CSE_ICMP;

    p->data = pkt + ICMP_HEADER_LEN;
    p->dsize = DecodeClamp16(len - ICMP_HEADER_LEN);

    switch (p->icmph->type) {
    case ICMP_ECHOREPLY:
    case ICMP_ECHO:
        p->data += ICMP_WORD_LEN;
        p->dsize -= ICMP_WORD_LEN;
        break;
    case ICMP_DEST_UNREACH:
    case ICMP_SOURCE_QUENCH:
    case ICMP_REDIRECT:
    case ICMP_TIME_EXCEEDED:
    case ICMP_PARAMETERPROB:
        p->data += ICMP_WORD_LEN;
        p->dsize -= ICMP_WORD_LEN;
        DecodeICMPEmbeddedIP(p->data, p->dsize, p);
        break;
    default:
        break;
    }
    p->proto_bits |= PROTO_BIT__ICMP;
}

/* Outputs test orig_iph before they read the quoted header. */
static void ICMPEmbeddedReset(Packet *p)
{
    p->orig_family = 0;
    p->orig_iph = NULL;
}

void DecodeICMPEmbeddedIP(uint8_t *pkt, uint32_t len, Packet *p)
{
    if (len < IP_HEADER_LEN) {
        DECODE_VERBOSE("ICMP: IP short header (%d bytes)\n", len);
        ICMPEmbeddedReset(p);
        return;
    }
    kqiph_orig_build(p, pkt, AF_INET);
    p->orig_iph = (IPHdr *)pkt;

    /* Inside an IPv6 packet's ICMP message any version is taken as IPv4. */
    uint8_t version = p->orig_iph_api->orig_iph_ret_ver(p);
    uint16_t orig_len = p->orig_iph_api->orig_iph_ret_len(p);
    if (version != 4 && p->family != AF_INET6) {
        DECODE_VERBOSE("ICMP: not IPv4 datagram ([ver: 0x%x][len: 0x%x])\n", version, orig_len);
        ICMPEmbeddedReset(p);
        return;
    }
    uint32_t hlen = (uint32_t)(pkt[0] & 0x0f) * 4;
    if (hlen < IP_HEADER_LEN) {
        /* a header shorter than its fixed part is as good as truncated */
        DECODE_VERBOSE("ICMP: IP short header (%d bytes)\n", (int)hlen);
        ICMPEmbeddedReset(p);
        return;
    }
    if (len < hlen) {
        DECODE_VERBOSE("ICMP: IP len (%d bytes) < IP hdr len (%d bytes), packet discarded\n",
                       orig_len, (int)hlen);
        ICMPEmbeddedReset(p);
        return;
    }
    if ((p->orig_iph_api->orig_iph_ret_off(p) & 0x1FFF) != 0)
        return; /* a later fragment quotes no transport header */
    if (len - hlen < ICMP_QUOTED_DATA_MIN) {
        DECODE_VERBOSE("ICMP: IP payload length < 64 bits\n");
        return;
    }
    if (p->iph_api != NULL && p->iph_api->iph_ret_len(p) > ICMP_ERROR_MAX_LEN)
        DECODE_VERBOSE("ICMP: ICMP error packet length > 576 bytes\n");

    DecodeQuotedTransport(p, p->orig_iph_api->orig_iph_ret_proto(p), pkt + hlen);
}
