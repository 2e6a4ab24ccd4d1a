/* IP address type shared by every module: family, prefix length and
 * sixteen address bytes in network order (IPv4 in the first four). */
#ifndef CORVANE_KQ_IP_H
#define CORVANE_KQ_IP_H

#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>

typedef struct _ip {
    int family;
    int bits;
    union {
        uint8_t u6_addr8[16];
        uint16_t u6_addr16[8];
        uint32_t u6_addr32[4];
    } ip;
} kqip_t;

typedef enum _return_values {
    KQIP_SUCCESS = 0,
    KQIP_FAILURE,
    KQIP_LESSER,
    KQIP_GREATER,
    KQIP_EQUAL,
    KQIP_ARG_ERR,
    KQIP_CIDR_ERR,
    KQIP_INET_PARSE_ERR,
    KQIP_INVALID_MASK,
    KQIP_ALLOC_ERR,
    KQIP_CONTAINS,
    KQIP_NOT_CONTAINS,
    KQIP_DUPLICATE,
    KQIP_LOOKUP_FAILURE,
    KQIP_UNMATCHED_BRACKET,
    KQIP_NOT_ANY,
    KQIP_CONFLICT
} KQIP_RET;

/* ---- parsing and setting (kq_ip.cc) ------------------------------------ */
KQIP_RET kqip_pton(const char *src, kqip_t *dst);
kqip_t *kqip_alloc(const char *ip, KQIP_RET *status);
kqip_t *kqip_alloc_raw(const void *ip, int family, KQIP_RET *status);
KQIP_RET kqip_set_raw(kqip_t *dst, const void *src, int family);
KQIP_RET kqip_set_ip(kqip_t *dst, const kqip_t *src);
void kqip_free(kqip_t *ip);
int kqip_str_to_fam(const char *str);
KQIP_RET kqip_cidr_mask(kqip_t *ip, int val);

/* ---- printing ---------------------------------------------------------- */
void kqip_raw_ntop(int family, const void *ip_raw, char *buf, int bufsize);
/* Text of ip's address in one static buffer that the next call overwrites. */
char *kqip_to_str(const kqip_t *ip);

/* ---- tests ------------------------------------------------------------- */
KQIP_RET kqip_contains(const kqip_t *net, const kqip_t *ip);
int kqip_ismapped(const kqip_t *ip);
int kqip_is_loopback(const kqip_t *ip);
void kqip_obfuscate(const kqip_t *ob, kqip_t *ip);

/* ---- inline helpers for the hot paths ----------------------------------- */

/* Address word i as a host-order number, first byte most significant, so
 * that every ordering and mask below is independent of the host's order. */
static inline uint32_t kqip_word(const kqip_t *p, int i)
{
    return ntohl(p->ip.u6_addr32[i]);
}

/* The first r bits of a word set; r is 0..32 (a shift by 32 is undefined). */
static inline uint32_t kqip_lead_mask(unsigned r)
{
    return r == 0 ? 0u : r >= 32 ? 0xFFFFFFFFu : 0xFFFFFFFFu << (32 - r);
}

/* Prefix length limited to the family's width, so that a prefix outside it
 * (a rejected netmask left in place, or one set by kqip_set_bits) can never
 * index past the address or shift past a word. */
static inline unsigned kqip_clamp_bits(unsigned bits, int family)
{
    unsigned width = family == AF_INET ? 32u : 128u;
    return bits > width ? width : bits;
}

static inline unsigned kqip_size(const kqip_t *p)
{
    if (p->family == AF_INET6)
        return sizeof(kqip_t);
    return offsetof(kqip_t, ip) + 4;
}

static inline unsigned char kqip_bits(const kqip_t *p)
{
    return p == NULL ? 0 : (unsigned char)(p->bits & 0xFF);
}

static inline void kqip_set_bits(kqip_t *p, int bits)
{
    if (p != NULL && bits >= 0 && bits <= 128)
        p->bits = bits;
}

/* 0.0.0.0/32 and ::/128 stand for "any" in the IP variables. */
static inline int kqip_is_set(const kqip_t *p)
{
    if (kqip_word(p, 0) != 0)
        return 1;
    if (p->family == AF_INET6)
        return !(kqip_word(p, 1) == 0 && kqip_word(p, 2) == 0 &&
                 kqip_word(p, 3) == 0 && p->bits == 128);
    if (p->family == AF_INET)
        return p->bits != 32;
    return 0;
}

static inline KQIP_RET _ip4_cmp(uint32_t ip1, uint32_t ip2)
{
    if (ip1 < ip2)
        return KQIP_LESSER;
    if (ip1 > ip2)
        return KQIP_GREATER;
    return KQIP_EQUAL;
}

static inline KQIP_RET _ip6_cmp(const kqip_t *ip1, const kqip_t *ip2)
{
    for (int i = 0; i < 4; i++) {
        KQIP_RET r = _ip4_cmp(kqip_word(ip1, i), kqip_word(ip2, i));
        if (r != KQIP_EQUAL)
            return r;
    }
    return KQIP_EQUAL;
}

/* Prefix lengths play no part; the unset address equals every address. */
static inline KQIP_RET kqip_compare(const kqip_t *ip1, const kqip_t *ip2)
{
    if (ip1 == NULL || ip2 == NULL)
        return KQIP_ARG_ERR;
    if (!kqip_is_set(ip1) || !kqip_is_set(ip2))
        return KQIP_EQUAL;
    if (ip1->family == AF_INET && ip2->family == AF_INET)
        return _ip4_cmp(kqip_word(ip1, 0), kqip_word(ip2, 0));
    if (ip1->family == AF_INET6 && ip2->family == AF_INET6)
        return _ip6_cmp(ip1, ip2);
    return KQIP_FAILURE;
}

static inline KQIP_RET kqip_compare_unset(const kqip_t *ip1, const kqip_t *ip2)
{
    KQIP_RET r = kqip_compare(ip1, ip2);
    if (r == KQIP_EQUAL && (!kqip_is_set(ip1) || !kqip_is_set(ip2)))
        return KQIP_FAILURE;
    return r;
}

/* The fast comparisons leave every NULL and family check to the caller. */
static inline int kqip_fast_lt4(const kqip_t *ip1, const kqip_t *ip2)
{
    return kqip_word(ip1, 0) < kqip_word(ip2, 0);
}

static inline int kqip_fast_gt4(const kqip_t *ip1, const kqip_t *ip2)
{
    return kqip_word(ip1, 0) > kqip_word(ip2, 0);
}

static inline int kqip_fast_eq4(const kqip_t *ip1, const kqip_t *ip2)
{
    return kqip_word(ip1, 0) == kqip_word(ip2, 0);
}

static inline int kqip_fast_lt6(const kqip_t *ip1, const kqip_t *ip2)
{
    return _ip6_cmp(ip1, ip2) == KQIP_LESSER;
}

static inline int kqip_fast_gt6(const kqip_t *ip1, const kqip_t *ip2)
{
    return _ip6_cmp(ip1, ip2) == KQIP_GREATER;
}

static inline int kqip_fast_eq6(const kqip_t *ip1, const kqip_t *ip2)
{
    return _ip6_cmp(ip1, ip2) == KQIP_EQUAL;
}

static inline int kqip_fast_cont4(const kqip_t *net, const kqip_t *ip)
{
    unsigned p = kqip_clamp_bits(kqip_bits(net), AF_INET);
    /* A /0 network holds every address, whatever its stored word says. */
    if (p == 0)
        return 1;
    return (kqip_word(ip, 0) & kqip_lead_mask(p)) == kqip_word(net, 0);
}

static inline int kqip_fast_cont6(const kqip_t *net, const kqip_t *ip)
{
    unsigned p = kqip_clamp_bits(kqip_bits(net), AF_INET6);
    unsigned whole = p / 32;
    for (unsigned i = 0; i < whole; i++)
        if (kqip_word(ip, i) != kqip_word(net, i))
            return 0;
    if (p % 32 == 0)
        return 1;
    return (kqip_word(ip, whole) & kqip_lead_mask(p % 32)) ==
           kqip_word(net, whole);
}

#endif
