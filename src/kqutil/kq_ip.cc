/* IP address type: parsing with prefixes and netmasks, host-bit masking,
 * printing, containment and small tests. Nothing here prints or ends the
 * process; every failure is a KQIP_RET code. Records come from the system
 * allocator so that running out of memory can be reported as a code. */
#include "kqutil/kq_ip.h"

#include <arpa/inet.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <memory>

/* Text buffer of kqip_to_str: 39 characters of a full IPv6 text plus NUL,
 * with one byte to spare. */
static char kqip_text[41];

/* The C locale's white space; bytes above 0x7F never count, whatever the
 * locale, so parsing cannot change with the environment. */
static int kq_isspace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' ||
           c == '\r';
}

static int kq_isdigit(char c)
{
    return c >= '0' && c <= '9';
}

static int kq_isxdigit(char c)
{
    return kq_isdigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

static void kq_set_word(kqip_t *p, int i, uint32_t w)
{
    p->ip.u6_addr32[i] = htonl(w);
}

static kqip_t *_kqip_alloc(void)
{
    return static_cast<kqip_t *>(calloc(1, sizeof(kqip_t)));
}

static int _count_bits(unsigned val)
{
    int n = 0;
    for (; val != 0; val &= val - 1)
        n++;
    return n;
}

static int _netmask_str_to_bit_count(const char *mask, int family)
{
    uint8_t buf[16] = {0};
    if (inet_pton(family, mask, buf) < 1)
        return -1;

    int len = family == AF_INET6 ? 16 : 4;
    int n = 0;
    for (int i = 0; i < len; i += 4) {
        uint32_t w;
        memcpy(&w, buf + i, 4);
        n += _count_bits(w);
    }

    /* Only leading ones followed by zeros make a prefix. */
    int r = n;
    for (int i = 0; i < len; i++) {
        if (r >= 8) {
            if (buf[i] != 0xFF)
                return -1;
            r -= 8;
        } else if (r > 0) {
            if (buf[i] != ((0xFF00 >> r) & 0xFF))
                return -1;
            r = 0;
        } else if (buf[i] != 0) {
            return -1;
        }
    }
    return n;
}

/* Leading digits only; a long run saturates instead of overflowing, and is
 * then refused by the mask as a prefix over the family's width. */
static int kq_read_prefix(const char *s)
{
    long v = 0;
    for (; kq_isdigit(*s); s++) {
        v = v * 10 + (*s - '0');
        if (v > INT_MAX)
            v = INT_MAX;
    }
    return static_cast<int>(v);
}

/* Cuts the address text at end, dropping white space right before it. */
static void kq_cut_address(char *start, char *end)
{
    *end = '\0';
    while (end > start && kq_isspace(end[-1]))
        *--end = '\0';
}

static const char *kq_skip_space(const char *s)
{
    while (kq_isspace(*s))
        s++;
    return s;
}

int kqip_str_to_fam(const char *str)
{
    if (str == NULL)
        return 0;
    const char *colon = strchr(str, ':');
    if (colon != NULL && strchr(colon + 1, ':') != NULL)
        return AF_INET6;
    if (strchr(str, '.') != NULL)
        return AF_INET;
    return 0;
}

KQIP_RET kqip_cidr_mask(kqip_t *ip, int val)
{
    if (ip == NULL || val < 0)
        return KQIP_ARG_ERR;
    /* Every family but IPv4 is held to 128 bits, so the word index below
     * stays inside the address whatever family the record claims. */
    if (val > (ip->family == AF_INET ? 32 : 128))
        return KQIP_ARG_ERR;

    int first_clear = 0;
    if (val > 0) {
        int k = (val + 31) / 32 - 1;
        kq_set_word(ip, k, kqip_word(ip, k) & kqip_lead_mask(val - 32 * k));
        first_clear = k + 1;
    }
    for (int i = first_clear; i < 4; i++)
        ip->ip.u6_addr32[i] = 0;
    return KQIP_SUCCESS;
}

KQIP_RET kqip_pton(const char *src, kqip_t *dst)
{
    if (src == NULL || dst == NULL)
        return KQIP_ARG_ERR;
    std::unique_ptr<char, decltype(&free)> copy(strdup(src), free);
    if (!copy)
        return KQIP_ALLOC_ERR;

    int family = kqip_str_to_fam(src);
    dst->family = family;
    int full = family == AF_INET ? 32 : 128;

    char *addr = copy.get();
    while (kq_isspace(*addr) || *addr == '[')
        addr++;

    int bits = full;
    char *sep = strchr(addr, '/');
    if (sep != NULL) {
        kq_cut_address(addr, sep);
        const char *mask = kq_skip_space(sep + 1);
        if (family == AF_INET6 && !kq_isxdigit(*mask))
            return KQIP_CIDR_ERR;
        if (family == AF_INET && !kq_isdigit(*mask))
            return KQIP_CIDR_ERR;
        if (strpbrk(mask, ".:") != NULL)
            bits = _netmask_str_to_bit_count(mask, kqip_str_to_fam(mask));
        else
            bits = kq_read_prefix(mask);
    } else {
        sep = family == AF_INET ? strchr(addr, ':') : NULL;
        if (sep == NULL)
            sep = strchr(addr, ' ');
        if (sep != NULL) {
            kq_cut_address(addr, sep);
            const char *mask = kq_skip_space(sep + 1);
            /* Anything that cannot start a netmask is ignored with the
             * separator, and the address stays a single host. */
            if ((family == AF_INET && kq_isdigit(*mask)) ||
                (family == AF_INET6 && (kq_isxdigit(*mask) || *mask == ':')))
                bits = _netmask_str_to_bit_count(mask, kqip_str_to_fam(mask));
        }
    }

    uint8_t raw[16] = {0};
    if (inet_pton(family, addr, raw) < 1)
        return KQIP_INET_PARSE_ERR;
    memcpy(dst->ip.u6_addr8, raw, sizeof raw);
    dst->bits = bits;
    if (kqip_cidr_mask(dst, bits) != KQIP_SUCCESS)
        return KQIP_INVALID_MASK;
    return KQIP_SUCCESS;
}

/* The argument check and allocation both constructors start with; NULL
 * with *status set when either fails. */
static kqip_t *kqip_alloc_for(const void *ip, KQIP_RET *status)
{
    if (ip == NULL) {
        *status = KQIP_ARG_ERR;
        return NULL;
    }
    kqip_t *ret = _kqip_alloc();
    if (ret == NULL)
        *status = KQIP_ALLOC_ERR;
    return ret;
}

kqip_t *kqip_alloc(const char *ip, KQIP_RET *status)
{
    KQIP_RET dummy;
    if (status == NULL)
        status = &dummy;
    kqip_t *ret = kqip_alloc_for(ip, status);
    if (ret == NULL)
        return NULL;
    *status = kqip_pton(ip, ret);
    if (*status != KQIP_SUCCESS) {
        free(ret);
        return NULL;
    }
    return ret;
}

kqip_t *kqip_alloc_raw(const void *ip, int family, KQIP_RET *status)
{
    KQIP_RET dummy;
    if (status == NULL)
        status = &dummy;
    kqip_t *ret = kqip_alloc_for(ip, status);
    if (ret == NULL)
        return NULL;
    ret->family = family;
    if (family == AF_INET) {
        ret->bits = 32;
        memcpy(ret->ip.u6_addr8, ip, 4);
    } else {
        ret->bits = 128;
        memcpy(ret->ip.u6_addr8, ip, 16);
    }
    *status = KQIP_SUCCESS;
    return ret;
}

/* Runs for both addresses of every decoded IP header: no allocation. */
KQIP_RET kqip_set_raw(kqip_t *dst, const void *src, int family)
{
    if (dst == NULL || src == NULL)
        return KQIP_ARG_ERR;
    dst->family = family;
    if (family == AF_INET) {
        memcpy(dst->ip.u6_addr8, src, 4);
        memset(dst->ip.u6_addr8 + 4, 0, 12);
        dst->bits = 32;
    } else if (family == AF_INET6) {
        memcpy(dst->ip.u6_addr8, src, 16);
        dst->bits = 128;
    } else {
        return KQIP_ARG_ERR;
    }
    return KQIP_SUCCESS;
}

KQIP_RET kqip_set_ip(kqip_t *dst, const kqip_t *src)
{
    if (dst == NULL || src == NULL)
        return KQIP_ARG_ERR;
    dst->family = src->family;
    dst->bits = src->bits;
    memcpy(dst->ip.u6_addr8, src->ip.u6_addr8, 16);
    return KQIP_SUCCESS;
}

void kqip_free(kqip_t *ip)
{
    free(ip);
}

/* Decimal text of one address byte without leading zeros; returns the
 * position after it. */
static char *kq_put_octet(char *p, unsigned v)
{
    if (v >= 100) {
        *p++ = static_cast<char>('0' + v / 100);
        v %= 100;
        *p++ = static_cast<char>('0' + v / 10);
    } else if (v >= 10) {
        *p++ = static_cast<char>('0' + v / 10);
    }
    *p++ = static_cast<char>('0' + v % 10);
    return p;
}

/* Digits are written by hand: the text outputs print two addresses per
 * alert, and a formatted print costs many times the conversion. */
void kqip_raw_ntop(int family, const void *ip_raw, char *buf, int bufsize)
{
    if (buf == NULL || bufsize <= 0)
        return;
    buf[0] = '\0';
    if (ip_raw == NULL)
        return;
    const uint8_t *b = static_cast<const uint8_t *>(ip_raw);
    char *p = buf;
    if (family == AF_INET && bufsize >= 16) {
        for (int i = 0; i < 4; i++) {
            if (i > 0)
                *p++ = '.';
            p = kq_put_octet(p, b[i]);
        }
    } else if (family == AF_INET6 && bufsize >= 40) {
        /* All eight groups of four digits, never shortened: fixed-width
         * text that the outputs and their readers rely on. */
        static const char hex[] = "0123456789abcdef";
        for (int i = 0; i < 16; i++) {
            if (i > 0 && i % 2 == 0)
                *p++ = ':';
            *p++ = hex[b[i] >> 4];
            *p++ = hex[b[i] & 0xF];
        }
    }
    *p = '\0';
}

char *kqip_to_str(const kqip_t *ip)
{
    if (ip == NULL)
        return NULL;
    kqip_raw_ntop(ip->family, ip->ip.u6_addr8, kqip_text, sizeof kqip_text);
    return kqip_text;
}

KQIP_RET kqip_contains(const kqip_t *net, const kqip_t *ip)
{
    if (net == NULL || ip == NULL)
        return KQIP_CONTAINS;
    unsigned p = kqip_clamp_bits(kqip_bits(net), net->family);

    if (net->family == ip->family) {
        unsigned i = 0;
        for (; i < p / 32 && i < 3; i++)
            if (kqip_word(net, i) != kqip_word(ip, i))
                return KQIP_NOT_CONTAINS;
        unsigned r = p - 32 * i;
        if (r == 0)
            return KQIP_CONTAINS;
        return (kqip_word(ip, i) & kqip_lead_mask(r)) == kqip_word(net, i)
                   ? KQIP_CONTAINS
                   : KQIP_NOT_CONTAINS;
    }

    /* An IPv4 network holds the IPv4 address embedded in a mapped or
     * compatible IPv6 address; no other mix of families can be ordered. */
    if (net->family != AF_INET || !kqip_ismapped(ip))
        return KQIP_ARG_ERR;
    return (kqip_word(ip, 3) & kqip_lead_mask(p)) == kqip_word(net, 0)
               ? KQIP_CONTAINS
               : KQIP_NOT_CONTAINS;
}

int kqip_ismapped(const kqip_t *ip)
{
    if (ip == NULL || ip->family == AF_INET)
        return 0;
    if (kqip_word(ip, 0) != 0 || kqip_word(ip, 1) != 0)
        return 0;
    uint32_t w2 = kqip_word(ip, 2);
    return w2 == 0 || w2 == 0x0000FFFFu;
}

int kqip_is_loopback(const kqip_t *ip)
{
    if (ip == NULL)
        return 0;
    if (ip->family == AF_INET)
        return ip->ip.u6_addr8[0] == 127;
    if (kqip_word(ip, 0) != 0 || kqip_word(ip, 1) != 0)
        return 0;
    uint32_t w2 = kqip_word(ip, 2);
    if (w2 == 0)
        return ip->ip.u6_addr8[12] == 127 || kqip_word(ip, 3) == 1;
    if (w2 == 0x0000FFFFu)
        return ip->ip.u6_addr8[12] == 127;
    return 0;
}

void kqip_obfuscate(const kqip_t *ob, kqip_t *ip)
{
    if (ob == NULL || ip == NULL)
        return;
    int p = static_cast<int>(kqip_clamp_bits(kqip_bits(ob), ob->family));
    for (int i = 0; i < 4; i++) {
        int in_word = p - 32 * i;
        if (in_word < 0)
            in_word = 0;
        uint32_t kept = kqip_word(ip, i) & ~kqip_lead_mask(in_word);
        kq_set_word(ip, i, kept | kqip_word(ob, i));
    }
}
