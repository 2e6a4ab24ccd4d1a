/* IP header accessors: two constant tables, one for IPv4 and one for IPv6,
 * so that every output reads either header through the same calls, and the
 * builders of the host-side header copies the accessors read. */
#include <arpa/inet.h>
#include <string.h>

#include "decode.h"
#include "decode_priv.h"
#include "kqutil/kq_ip.h"
#include "util.h"

// Copies a raw IPv4 or IPv6 header into storage inside the packet record and selects the table of
// accessors that reads it. Each record has two such sets, one for the packet's own header and one
// for a header quoted in an ICMP error. The accessors follow the copy pointers unchecked, so
// kqiph_build must have run before a call through iph_api, and kqiph_orig_build before one through
// orig_iph_api. Multi-byte fields stay in network order in the copy and are converted on each
// read.
#define IP6_FRAGMENT_HDR 44

/* ---- IPv4 --------------------------------------------------------------
 * Version and header length come from the copy, which holds the raw first
 * byte; the raw header pointer may have been cleared by a failed check. */
static kqip_t *ip4_ret_src(Packet *p) { return &p->ip4h->ip_src; }
// The address accessors return pointers into the packet record, not copies, so a later build for
// the same record changes what they point to.
static kqip_t *ip4_ret_dst(Packet *p) { return &p->ip4h->ip_dst; }
static uint16_t ip4_ret_tos(Packet *p) { return p->ip4h->ip_tos; }
static uint8_t ip4_ret_ttl(Packet *p) { return p->ip4h->ip_ttl; }
static uint16_t ip4_ret_len(Packet *p) { return ntohs(p->ip4h->ip_len); }
static uint32_t ip4_ret_id(Packet *p) { return ntohs(p->ip4h->ip_id); }
static uint8_t ip4_ret_proto(Packet *p) { return p->ip4h->ip_proto; }
// Returns the whole field, flags included; the offset is only the low 13 bits.
static uint16_t ip4_ret_off(Packet *p) { return ntohs(p->ip4h->ip_off); }
static uint8_t ip4_ret_ver(Packet *p) { return (uint8_t)(p->ip4h->ip_verhl >> 4); }
// Counted in 32-bit words, not bytes: 0x45 gives 5.
static uint8_t ip4_ret_hlen(Packet *p) { return (uint8_t)(p->ip4h->ip_verhl & 0x0f); }

static kqip_t *orig_ip4_ret_src(Packet *p) { return &p->orig_ip4h->ip_src; }
static kqip_t *orig_ip4_ret_dst(Packet *p) { return &p->orig_ip4h->ip_dst; }
static uint16_t orig_ip4_ret_tos(Packet *p) { return p->orig_ip4h->ip_tos; }
static uint8_t orig_ip4_ret_ttl(Packet *p) { return p->orig_ip4h->ip_ttl; }
static uint16_t orig_ip4_ret_len(Packet *p) { return ntohs(p->orig_ip4h->ip_len); }
static uint32_t orig_ip4_ret_id(Packet *p) { return ntohs(p->orig_ip4h->ip_id); }
static uint8_t orig_ip4_ret_proto(Packet *p) { return p->orig_ip4h->ip_proto; }
static uint16_t orig_ip4_ret_off(Packet *p) { return ntohs(p->orig_ip4h->ip_off); }
static uint8_t orig_ip4_ret_ver(Packet *p) { return (uint8_t)(p->orig_ip4h->ip_verhl >> 4); }
static uint8_t orig_ip4_ret_hlen(Packet *p) { return (uint8_t)(p->orig_ip4h->ip_verhl & 0x0f); }

/* ---- IPv6 -------------------------------------------------------------- */

/* The fragment header, when the extension walk recorded one: identification
 * and offset exist only there. */
static const uint8_t *ip6_frag_hdr(Packet *p)
{
    // Fails for every index when no extension was recorded. An index inside the table may still
    // name another kind of header, hence the type test below.
    if (p->ip6_frag_index >= p->ip6_extension_count)
        return NULL;
    const IP6Option &ext = p->ip6_extensions[p->ip6_frag_index];
    return ext.type == IP6_FRAGMENT_HDR ? ext.data : NULL;
}

static kqip_t *ip6_ret_src(Packet *p) { return &p->ip6h->ip_src; }
static kqip_t *ip6_ret_dst(Packet *p) { return &p->ip6h->ip_dst; }
// The traffic class lies between the 4-bit version and the 20-bit flow label: 0x6B800000 >> 20 is
// 0x6B8, and the mask leaves 0xB8.
static uint16_t ip6_ret_toc(Packet *p) { return (uint16_t)((ntohl(p->ip6h->vcl) >> 20) & 0xff); }
static uint8_t ip6_ret_hops(Packet *p) { return p->ip6h->hop_lmt; }
// This is the payload length without the 40-byte fixed header, whereas the IPv4 accessor returns a
// total that includes its header.
static uint16_t ip6_ret_len(Packet *p) { return ntohs(p->ip6h->len); }
static uint32_t ip6_ret_id(Packet *p)
{
    const uint8_t *frag = ip6_frag_hdr(p);
    // The identification fills bytes 4 to 7 of the fragment header. Its 32 bits need the wider
    // return type that the IPv4 accessor shares. Without a fragment header the result is 0.
    return frag ? DecodeRead32(frag + 4) : 0;
}
// DecodeIPV6Extensions overwrites this field at every step, so after the walk it holds the last
// type reached: for TCP behind a hop-by-hop header it goes from 0 to 6.
static uint8_t ip6_ret_next(Packet *p) { return p->ip6h->next; }
static uint16_t ip6_ret_off(Packet *p)
{
    const uint8_t *frag = ip6_frag_hdr(p);
    // The layout differs from IPv4: the offset is in the upper 13 bits and the more-fragments flag
    // is the lowest bit. 0x05C9 means offset 185 with more to follow.
    return frag ? DecodeRead16(frag + 2) : 0;
}
static uint8_t ip6_ret_ver(Packet *p) { return (uint8_t)(ntohl(p->ip6h->vcl) >> 28); }
// Ten 32-bit words are the 40-byte fixed header, in the same unit as IPv4; extension headers are
// not included.
static uint8_t ip6_ret_hlen(Packet *) { return 10; }

static kqip_t *orig_ip6_ret_src(Packet *p) { return &p->orig_ip6h->ip_src; }
static kqip_t *orig_ip6_ret_dst(Packet *p) { return &p->orig_ip6h->ip_dst; }
static uint16_t orig_ip6_ret_toc(Packet *p) { return (uint16_t)((ntohl(p->orig_ip6h->vcl) >> 20) & 0xff); }
static uint8_t orig_ip6_ret_hops(Packet *p) { return p->orig_ip6h->hop_lmt; }
static uint16_t orig_ip6_ret_len(Packet *p) { return ntohs(p->orig_ip6h->len); }
// The quoted header's extensions are not walked, so there is no recorded fragment header to take
// an identification or offset from.
static uint32_t orig_ip6_ret_id(Packet *) { return 0; }
static uint8_t orig_ip6_ret_next(Packet *p) { return p->orig_ip6h->next; }
static uint16_t orig_ip6_ret_off(Packet *) { return 0; }
static uint8_t orig_ip6_ret_ver(Packet *p) { return (uint8_t)(ntohl(p->orig_ip6h->vcl) >> 28); }
static uint8_t orig_ip6_ret_hlen(Packet *) { return 10; }

// The initialisers are positional, so both tables must follow the member order of IPH_API.
// Swapping two accessors of the same signature would still compile and return the wrong field.
const IPH_API ip4 = {
    ip4_ret_src, ip4_ret_dst, ip4_ret_tos, ip4_ret_ttl, ip4_ret_len,
    ip4_ret_id, ip4_ret_proto, ip4_ret_off, ip4_ret_ver, ip4_ret_hlen,
    orig_ip4_ret_src, orig_ip4_ret_dst, orig_ip4_ret_tos, orig_ip4_ret_ttl, orig_ip4_ret_len,
    orig_ip4_ret_id, orig_ip4_ret_proto, orig_ip4_ret_off, orig_ip4_ret_ver, orig_ip4_ret_hlen,
    IPH_API_V4,
};

const IPH_API ip6 = {
    ip6_ret_src, ip6_ret_dst, ip6_ret_toc, ip6_ret_hops, ip6_ret_len,
    ip6_ret_id, ip6_ret_next, ip6_ret_off, ip6_ret_ver, ip6_ret_hlen,
    orig_ip6_ret_src, orig_ip6_ret_dst, orig_ip6_ret_toc, orig_ip6_ret_hops, orig_ip6_ret_len,
    orig_ip6_ret_id, orig_ip6_ret_next, orig_ip6_ret_off, orig_ip6_ret_ver, orig_ip6_ret_hlen,
    IPH_API_V6,
};

/* ---- selection and builders -------------------------------------------- */

void set_callbacks(Packet *p, int family, char orig)
{
    if (p == NULL) {
        ErrorMessage("%s(%d) Can't set iph api callback: Packet is NULL.\n", __FILE__, __LINE__);
        return;
    }
    // Any family other than AF_INET selects the IPv6 table.
    const IPH_API *api = family == AF_INET ? &ip4 : &ip6;
    switch (orig) {
    case 0:
        p->iph_api = api;
        p->family = family;
        break;
    case 1:
        p->orig_iph_api = api;
        p->orig_family = family;
        break;
    default:
        // Neither table changes for an unknown selector, so the earlier choice stays in force.
        ErrorMessage("%s(%d) Can't set iph api callback: Invalid callback type: %c.\n", __FILE__,
                     __LINE__, orig);
        break;
    }
}

/* The copy holds the header's leading bytes verbatim and its addresses as
 * kqip_t; the caller has checked that the whole fixed header was captured. */
static void build_copy(const uint8_t *hdr, int family, IP4Hdr *v4, IP6Hdr *v6,
                       IP4Hdr **v4ptr, IP6Hdr **v6ptr)
{
    if (family == AF_INET) {
        // The 12 bytes before the addresses are copied as they stand, so the start of IP4Hdr must
        // match the wire layout. Options are not copied.
        memcpy(v4, hdr, 12);
        kqip_set_raw(&v4->ip_src, hdr + 12, AF_INET);
        kqip_set_raw(&v4->ip_dst, hdr + 16, AF_INET);
        *v4ptr = v4;
    } else {
        // The addresses follow these 8 bytes at offsets 8 and 24, 16 bytes each, ending at byte
        // 40.
        memcpy(v6, hdr, 8);
        kqip_set_raw(&v6->ip_src, hdr + 8, AF_INET6);
        kqip_set_raw(&v6->ip_dst, hdr + 24, AF_INET6);
        *v6ptr = v6;
    }
}

void kqiph_build(Packet *p, void *hdr, int family)
{
    if (p == NULL || hdr == NULL)
        return;
    set_callbacks(p, family, 0);
    const uint8_t *h = (const uint8_t *)hdr;
    // Only the pointer of the given family is set and the other keeps its old value, so readers
    // should go through the selected table.
    build_copy(h, family, &p->inner_ip4h, &p->inner_ip6h, &p->ip4h, &p->ip6h);
    if (family == AF_INET)
        p->actual_ip_len = DecodeRead16(h + 2);
    else /* an IPv6 datagram of a maximal payload does not fit 16 bits */
        p->actual_ip_len = DecodeClamp16((uint32_t)DecodeRead16(h + 4) + IP6_HEADER_LEN);
}

void kqiph_orig_build(Packet *p, void *hdr, int family)
{
    if (p == NULL || hdr == NULL)
        return;
    // Selector 1 leaves iph_api, family and actual_ip_len alone, so the enclosing packet's header
    // stays readable beside the quoted one.
    set_callbacks(p, family, 1);
    build_copy((const uint8_t *)hdr, family, &p->inner_orig_ip4h, &p->inner_orig_ip6h,
               &p->orig_ip4h, &p->orig_ip6h);
}
