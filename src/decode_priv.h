/* Helpers shared by the decoder's own files only. */
#ifndef CORVANE_DECODE_PRIV_H
#define CORVANE_DECODE_PRIV_H

#include <arpa/inet.h>
#include <stddef.h>
#include <string.h>

#include "conf.h"
#include "decode.h"
#include "util.h"

/* More nested VLAN tags, MPLS labels, Ethernet frames in MPLS or IPv6
 * extension headers than this end the packet as a discard: a crafted frame
 * must not make the walk run on without bound. */
#define DECODE_MAX_NESTED_LAYERS 40

/* Malformed packets are reported only in verbose mode; the decoder may run
 * before (or without) a configuration record, e.g. from a test. */
static inline bool DecodeVerbose(void) { return corvane_conf != NULL && CvLogVerbose(); }

#define DECODE_VERBOSE(...)                                                    \
    do {                                                                       \
        if (DecodeVerbose())                                                   \
            ErrorMessage(__VA_ARGS__);                                         \
    } while (0)

/* Everything before the three tables; the tables are read only up to their
 * counts, which are in the cleared range.  The length is hidden from the
 * compiler so that this is a call to the C library's memset, whose vector
 * stores clear these several hundred bytes in about half the time of the
 * string store the compiler would put in line for a known length. */
static inline void DecodeClearPacket(Packet *p)
{
    size_t len = offsetof(Packet, ip_options);
    __asm__("" : "+r"(len));
    memset(p, 0, len);
}

/* What every first-layer decoder does before looking at its header. */
static inline void FirstLayerStart(Packet *p, struct pcap_pkthdr *pkthdr, uint8_t *pkt)
{
    pc.total_processed++;
    DecodeClearPacket(p);
    p->pkth = pkthdr;
    p->pkt = pkt;
}

/* Ethernet types, also met as VLAN protocols, SNAP protocol ids and the
 * cooked-capture protocol. */
#define ETHERNET_TYPE_IP         0x0800
#define ETHERNET_TYPE_ARP        0x0806
#define ETHERNET_TYPE_REVARP     0x8035
#define ETHERNET_TYPE_8021Q      0x8100
#define ETHERNET_TYPE_IPX        0x8137
#define ETHERNET_TYPE_IPV6       0x86DD
#define ETHERNET_TYPE_MPLS_UC    0x8847
#define ETHERNET_TYPE_MPLS_MC    0x8848
#define ETHERNET_TYPE_PPPOE_DISC 0x8863
#define ETHERNET_TYPE_PPPOE_SESS 0x8864
#define ETHERNET_TYPE_EAPOL      0x888E
#define ETHERNET_TYPE_LOOP       0x9000

static inline void DecodeDropIP(Packet *p)
{
    p->iph = NULL;
    p->family = 0;
}

/* Byte counts of a capture may exceed what the 16-bit record members hold. */
static inline uint16_t DecodeClamp16(uint32_t n) { return n > 0xFFFF ? 0xFFFF : (uint16_t)n; }

static inline uint16_t DecodeRead16(const uint8_t *b)
{
    uint16_t v;
    memcpy(&v, b, sizeof(v));
    return ntohs(v);
}

static inline uint32_t DecodeRead32(const uint8_t *b)
{
    uint32_t v;
    memcpy(&v, b, sizeof(v));
    return ntohl(v);
}

/* The transport header that an ICMP or ICMPv6 error quotes right after the
 * quoted IP header, and its ports.  The caller has checked that 8 bytes of
 * it were captured: enough for the ports, and all the outputs read of it. */
static inline void DecodeQuotedTransport(Packet *p, uint8_t proto, uint8_t *transport)
{
    switch (proto) {
    case IPPROTO_ICMP:
        p->orig_icmph = (ICMPHdr *)transport;
        break;
    case IPPROTO_TCP:
        p->orig_tcph = (TCPHdr *)transport;
        p->orig_sp = ntohs(p->orig_tcph->th_sport);
        p->orig_dp = ntohs(p->orig_tcph->th_dport);
        break;
    case IPPROTO_UDP:
        p->orig_udph = (UDPHdr *)transport;
        p->orig_sp = ntohs(p->orig_udph->uh_sport);
        p->orig_dp = ntohs(p->orig_udph->uh_dport);
        break;
    default:
        break;
    }
}

#endif
