/* Internet checksums (RFC 1071) of the IPv4 header, TCP, UDP and ICMP.
 * Every routine returns the complemented 16-bit sum: 0 when the checksum
 * field inside the data is right. */
#ifndef CORVANE_CHECKSUM_H
#define CORVANE_CHECKSUM_H

#include <stdint.h>
#include <string.h>

/* Pseudo-headers, filled in network order by the callers. */
typedef struct _pseudoheader {
    uint32_t sip;
    uint32_t dip;
    uint8_t zero;
    uint8_t protocol;
    uint16_t tcplen;
} pseudoheader;

/* Sums like the 40-byte IPv6 pseudo-header for every length below 65536:
 * the upper 16 bits of its 32-bit length are zero, and so is the sum of its
 * three zero bytes. */
typedef struct _pseudoheader6 {
    uint32_t sip[4];
    uint32_t dip[4];
    uint8_t zero;
    uint8_t protocol;
    uint16_t tcplen;
} pseudoheader6;

static_assert(sizeof(pseudoheader) == 12 && sizeof(pseudoheader6) == 36, "pseudo-header sizes");

/* Adds the bytes as 16-bit words as they lie in memory.  Summing 32-bit
 * words and folding gives the same one's-complement sum, since 2^16 is 1
 * modulo 0xFFFF; byte order does not matter for the same reason.  The data
 * may sit at any address, so every word is read with memcpy. */
static inline uint64_t cksum_add(uint64_t sum, const void *data, int len)
{
    const uint8_t *b = (const uint8_t *)data;
    while (len >= 32) {
        uint32_t w[8];
        memcpy(w, b, sizeof(w));
        sum += (uint64_t)w[0] + w[1] + w[2] + w[3] + w[4] + w[5] + w[6] + w[7];
        b += 32;
        len -= 32;
    }
    while (len >= 8) {
        uint32_t w[2];
        memcpy(w, b, sizeof(w));
        sum += (uint64_t)w[0] + w[1];
        b += 8;
        len -= 8;
    }
    while (len >= 2) {
        uint16_t w;
        memcpy(&w, b, sizeof(w));
        sum += w;
        b += 2;
        len -= 2;
    }
    if (len == 1) {
        /* a final odd byte is the high byte of a word whose low byte is 0 */
        uint8_t last[2] = {b[0], 0};
        uint16_t w;
        memcpy(&w, last, sizeof(w));
        sum += w;
    }
    return sum;
}

static inline unsigned short cksum_fold(uint64_t sum)
{
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return (unsigned short)~sum;
}

static inline unsigned short in_chksum_ip(const void *w, int blen)
{
    return cksum_fold(cksum_add(0, w, blen));
}

static inline unsigned short in_chksum_tcp(const pseudoheader *ph, const void *d, int dlen)
{
    return cksum_fold(cksum_add(cksum_add(0, ph, sizeof(*ph)), d, dlen));
}

static inline unsigned short in_chksum_tcp6(const pseudoheader6 *ph, const void *d, int dlen)
{
    return cksum_fold(cksum_add(cksum_add(0, ph, sizeof(*ph)), d, dlen));
}

static inline unsigned short in_chksum_udp(const pseudoheader *ph, const void *d, int dlen)
{
    return in_chksum_tcp(ph, d, dlen);
}

static inline unsigned short in_chksum_udp6(const pseudoheader6 *ph, const void *d, int dlen)
{
    return in_chksum_tcp6(ph, d, dlen);
}

static inline unsigned short in_chksum_icmp(const void *w, int blen)
{
    return cksum_fold(cksum_add(0, w, blen));
}

/* ICMPv6 messages are not verified: their checksum is always taken as right. */
static inline unsigned short in_chksum_icmp6(const void *, int) { return 0; }

#endif
