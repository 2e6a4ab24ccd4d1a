/* IPv6: header checks, the host-side header copy, the walk along the chain
 * of next headers with the extension table, ICMPv6 and the IPv6 datagram an
 * ICMPv6 error quotes.
 *
 * The chain is walked by a loop, one extension header per turn, so a
 * crafted chain cannot deepen the stack; past the table's 40 entries the
 * packet is discarded. */
#include "conf.h"
#include "decode.h"
#include "decode_priv.h"
#include "util.h"

#define IP6_HOPOPTS 0
#define IP6_ROUTING 43
#define IP6_FRAGMENT 44
#define IP6_NONEXT 59
#define IP6_DSTOPTS 60

#define IP6_EXT_MIN_LEN 8
#define IP6_FRAG_HEADER_LEN 8

#define ICMP6_DST_UNREACH 1
#define ICMP6_TIME_EXCEEDED 3
#define ICMP6_PARAM_PROB 4
#define ICMP6_ECHO_REQUEST 128
#define ICMP6_ECHO_REPLY 129

#define ICMP6_WORD_LEN 4
#define ICMP6_QUOTED_DATA_MIN 8

static void IPV6Discard(Packet *p)
{
    pc.discards++;
    pc.ipv6disc++;
    DecodeDropIP(p);
}

void DecodeIPV6(uint8_t *pkt, uint32_t len, Packet *p)
{
    pc.ipv6++;
    if (len < IP6_HEADER_LEN) {
        DECODE_VERBOSE("IP6 header truncated! (%d bytes)\n", len);
        IPV6Discard(p);
        return;
    }
    uint8_t version = pkt[0] >> 4;
    uint32_t plen = DecodeRead16(pkt + 4);
    uint32_t dgm_len = plen + IP6_HEADER_LEN;
    if (version != 6) {
        DECODE_VERBOSE("Not IPv6 datagram! ([ver: 0x%x][len: 0x%x])\n", version, dgm_len);
        IPV6Discard(p);
        return;
    }
    p->iph = p->inner_iph = (IPHdr *)pkt;

    if (len < dgm_len) {
        DECODE_VERBOSE("IP Len field is %d bytes bigger than captured length (ip.len: %lu, cap.len: %lu)\n",
                       (int)(dgm_len - len), (unsigned long)dgm_len, (unsigned long)len);
        IPV6Discard(p);
        return;
    }
    if (len > dgm_len) {
        DECODE_VERBOSE("IP Len field is %d bytes smaller than captured length (ip.len: %lu, cap.len: %lu)\n",
                       (int)(len - dgm_len), (unsigned long)dgm_len, (unsigned long)len);
    }

    kqiph_build(p, pkt, AF_INET6);
    p->ip_option_count = 0;
    p->ip_data = pkt + IP6_HEADER_LEN;
    p->ip_dsize = (uint16_t)plen;

    DecodeIPV6Extensions(pkt[6], pkt + IP6_HEADER_LEN, plen, p);
}

/* Records one extension header and steps over it.  False when the walk
 * ends here: too few bytes, a header running past the end, or a full
 * table. */
static bool IPV6OptionStep(int type, uint8_t **pkt, uint32_t *len, uint8_t *next, Packet *p)
{
    uint8_t *hdr = *pkt;

    pc.ipv6opts++;
    if (*len < IP6_EXT_MIN_LEN)
        return false;
    if (p->ip6_extension_count >= IP6_EXTMAX) {
        DECODE_VERBOSE("More than %d IPv6 extension headers, packet discarded\n", IP6_EXTMAX);
        IPV6Discard(p);
        return false;
    }

    uint8_t index = p->ip6_extension_count++;
    p->ip6_extensions[index].type = (uint8_t)type;
    p->ip6_extensions[index].data = hdr;

    uint32_t hlen;
    if (type == IP6_FRAGMENT) {
        /* The fragment header has a fixed size; its second byte is
         * reserved, not a length. */
        hlen = IP6_FRAG_HEADER_LEN;
        uint16_t offlg = DecodeRead16(hdr + 2);
        p->ip6_frag_index = index;
        p->ip_frag_start = hdr + IP6_FRAG_HEADER_LEN;
        p->frag_flag = 1;
        pc.frag6++;
        p->df = 0;
        p->rf = hdr[1];
        p->mf = offlg & 0x1;
        p->frag_offset = offlg >> 3;
        p->ip_frag_len = (uint16_t)(*len - hlen);
    } else {
        hlen = 8u * (hdr[1] + 1u);
    }
    if (hlen > *len)
        return false;

    *next = hdr[0];
    *pkt = hdr + hlen;
    *len -= hlen;
    return true;
}

void DecodeIPV6Extensions(uint8_t next, uint8_t *pkt, uint32_t len, Packet *p)
{
    for (;;) {
        pc.ip6ext++;
        if (p->ip6h != NULL)
            p->ip6h->next = next;

        /* Like IPv4: only the first fragment carries the upper-layer
         * header; later fragments keep their bytes as payload. */
        if (p->frag_flag && p->frag_offset != 0) {
            p->data = pkt;
            p->dsize = DecodeClamp16(len);
            return;
        }

        switch (next) {
        case IP6_HOPOPTS:
        case IP6_ROUTING:
        case IP6_FRAGMENT:
        case IP6_DSTOPTS:
            if (!IPV6OptionStep(next, &pkt, &len, &next, p))
                return;
            continue;
        case IPPROTO_ICMP:
            pc.icmp++;
            DecodeICMP(pkt, len, p);
            return;
        case IPPROTO_TCP:
            pc.tcp6++;
            DecodeTCP(pkt, len, p);
            return;
        case IPPROTO_UDP:
            pc.udp6++;
            DecodeUDP(pkt, len, p);
            return;
        case IPPROTO_ICMPV6:
            pc.icmp6++;
            DecodeICMP6(pkt, len, p);
            return;
        case IP6_NONEXT:
            p->dsize = 0;
            return;
        default:
            pc.other++;
            p->data = pkt;
            p->dsize = DecodeClamp16(len);
            return;
        }
    }
}

void DecodeIPV6Options(int type, uint8_t *pkt, uint32_t len, Packet *p)
{
    uint8_t next = 0;
    if (IPV6OptionStep(type, &pkt, &len, &next, p))
        DecodeIPV6Extensions(next, pkt, len, p);
}

static void ICMP6Truncated(const char *fmt, uint32_t len, Packet *p)
{
    DECODE_VERBOSE(fmt, len);
    p->icmp6h = NULL;
    pc.discards++;
    pc.icmpdisc++;
}

void DecodeICMP6(uint8_t *pkt, uint32_t len, Packet *p)
{
    if (len < ICMP_HEADER_LEN) {
        DECODE_VERBOSE("WARNING: Truncated ICMP header (%d bytes)\n", len);
        pc.discards++;
        return;
    }
    /* The checksum is not verified (in_chksum_icmp6 takes it as right). */
    p->icmph = (ICMPHdr *)pkt;
    p->icmp_caplen = DecodeClamp16(len);
    p->data = pkt + ICMP_HEADER_LEN;
    p->dsize = DecodeClamp16(len - ICMP_HEADER_LEN);

    uint8_t type = p->icmph->type;
    if (type == ICMP6_ECHO_REQUEST || type == ICMP6_ECHO_REPLY) {
        if (p->dsize < ICMP6_WORD_LEN) {
            ICMP6Truncated("WARNING: Truncated ICMP Echo header (%d bytes)\n", len, p);
            return;
        }
        p->icmp6h = (ICMP6Hdr *)pkt;
        p->data += ICMP6_WORD_LEN;
        p->dsize -= ICMP6_WORD_LEN;
    } else if (type >= ICMP6_DST_UNREACH && type <= ICMP6_PARAM_PROB) {
        if (p->dsize < ICMP6_WORD_LEN) {
            ICMP6Truncated("WARNING: Truncated ICMP header (%d bytes)\n", len, p);
            return;
        }
        p->icmp6h = (ICMP6Hdr *)pkt;
        p->data += ICMP6_WORD_LEN;
        p->dsize -= ICMP6_WORD_LEN;
        DecodeICMPEmbeddedIP6(p->data, p->dsize, p);
    }
    p->proto_bits |= PROTO_BIT__ICMP;
}

void DecodeICMPEmbeddedIP6(uint8_t *pkt, uint32_t len, Packet *p)
{
    pc.embdip++;
    if (len < IP6_HEADER_LEN) {
        DECODE_VERBOSE("ICMP6: IP short header (%d bytes)\n", len);
        pc.discards++;
        return;
    }
    uint8_t version = pkt[0] >> 4;
    if (version != 6) {
        DECODE_VERBOSE("ICMP: not IPv6 datagram ([ver: 0x%x][len: 0x%x])\n", version,
                       DecodeRead16(pkt + 4));
        pc.discards++;
        return;
    }
    kqiph_orig_build(p, pkt, AF_INET6);

    /* Quoted extension headers are not walked. */
    if (len - IP6_HEADER_LEN < ICMP6_QUOTED_DATA_MIN)
        return;
    DecodeQuotedTransport(p, p->orig_iph_api->orig_iph_ret_proto(p), pkt + IP6_HEADER_LEN);
}
