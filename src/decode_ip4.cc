/* IPv4: header checks, the host-side header copy, the header checksum,
 * options, fragment fields, and the hand-over to TCP, UDP and ICMP. */
#include "checksum.h"
#include "conf.h"
#include "decode.h"
#include "decode_priv.h"
#include "util.h"

// Validates an IPv4 datagram, fills the packet record from it and hands the payload on by protocol
// number. The length checks in DecodeIP come first and each ends in a discard, so the steps after
// them can rely on the header lying within the datagram and the datagram within the captured
// bytes. Options are walked into a table in the record, with OptLenValidate judging each length
// byte and telling the walk how far to move. A bad checksum is only flagged, and decoding goes on.
#define IPOPT_EOL 0
#define IPOPT_NOP 1

#define IP_RF 0x8000
#define IP_DF 0x4000
#define IP_MF 0x2000
#define IP_OFFMASK 0x1FFF

static void IPDiscard(Packet *p)
{
    DecodeDropIP(p);
    pc.discards++;
    pc.ipdisc++;
}

void DecodeIP(uint8_t *pkt, uint32_t len, Packet *p)
{
    pc.ip++;
    if (len < IP_HEADER_LEN) {
        DECODE_VERBOSE("IP header truncated! (%d bytes)\n", len);
        IPDiscard(p);
        return;
    }
    // This points into the captured bytes, so multi-byte fields read through it are in network
    // order and need ntohs.
    p->iph = p->inner_iph = (IPHdr *)pkt;

    uint8_t version = pkt[0] >> 4;
    uint32_t ip_len = ntohs(p->iph->ip_len);
    if (version != 4) {
        DECODE_VERBOSE("Not IPv4 datagram! ([ver: 0x%x][len: 0x%x])\n", version, ip_len);
        IPDiscard(p);
        return;
    }
    // Needs only the fixed header checked above. A datagram rejected further down therefore
    // already has its copy and accessor table set.
    kqiph_build(p, pkt, AF_INET);

    // The low nibble counts 32-bit words: a first byte of 0x45 gives 5 * 4 = 20 bytes, and the
    // largest value, 15, gives 60.
    uint32_t hlen = (uint32_t)(pkt[0] & 0x0f) * 4;
    if (hlen < IP_HEADER_LEN) {
        DECODE_VERBOSE("Bogus IP header length of %i bytes\n", (int)hlen);
        IPDiscard(p);
        return;
    }
    if (len < ip_len) {
        DECODE_VERBOSE("IP Len field is %d bytes bigger than captured length.\n"
                       "    (ip.len: %lu, cap.len: %lu)\n",
                       (int)(ip_len - len), (unsigned long)ip_len, (unsigned long)len);
        IPDiscard(p);
        return;
    }
    if (len > ip_len) {
        /* link-layer padding: only the datagram's own bytes count */
        DECODE_VERBOSE("IP Len field is %d bytes smaller than captured length.\n"
                       "    (ip.len: %lu, cap.len: %lu)\n",
                       (int)(len - ip_len), (unsigned long)ip_len, (unsigned long)len);
    }
    // Together with the check against len this gives hlen <= ip_len <= len, which keeps the
    // subtraction ip_len - hlen below from wrapping.
    if (ip_len < hlen) {
        DECODE_VERBOSE("IP dgm len (%d bytes) < IP hdr len (%d bytes), packet discarded\n",
                       (int)ip_len, (int)hlen);
        IPDiscard(p);
        return;
    }

    if (in_chksum_ip(pkt, (int)hlen) != 0) {
        p->csum_flags |= CSE_IP;
        DEBUG_MSG(DEBUG_DECODE, "Bad IP checksum\n");
    } else {
        DEBUG_MSG(DEBUG_DECODE, "IP Checksum: OK\n");
    }

    p->ip_options_len = (uint16_t)(hlen - IP_HEADER_LEN);
    if (p->ip_options_len != 0) {
        p->ip_options_data = pkt + IP_HEADER_LEN;
        DecodeIPOptions(pkt + IP_HEADER_LEN, p->ip_options_len, p);
    } else {
        // The table keeps old entries, so the zero count is what marks them as not belonging to
        // this packet.
        p->ip_option_count = 0;
    }

    p->actual_ip_len = (uint16_t)ip_len;
    uint16_t off = ntohs(p->iph->ip_off);
    p->rf = (off & IP_RF) != 0;
    p->df = (off & IP_DF) != 0;
    p->mf = (off & IP_MF) != 0;
    // Kept in units of 8 bytes. A field of 0x20B9 sets mf and gives offset 185, which is byte 1480
    // of the original payload.
    p->frag_offset = off & IP_OFFMASK;
    // Both tests are needed: a first fragment has offset 0 with mf set, and the last has mf clear
    // with a nonzero offset.
    if (p->frag_offset != 0 || p->mf) {
        p->frag_flag = 1;
        p->ip_frag_start = pkt + hlen;
        p->ip_frag_len = (uint16_t)(ip_len - hlen);
        pc.frags++;
    } else {
        p->frag_flag = 0;
    }

    uint8_t *payload = pkt + hlen;
    uint32_t plen = ip_len - hlen;
    p->ip_data = payload;
    p->ip_dsize = (uint16_t)plen;

    uint8_t proto = p->iph->ip_proto;
    /* Later fragments hold no transport header; a first fragment is decoded
     * only when it is UDP. */
    if (!p->frag_flag || (p->frag_offset == 0 && proto == IPPROTO_UDP)) {
        switch (proto) {
        case IPPROTO_ICMP:
            pc.icmp++;
            DecodeICMP(payload, plen, p);
            return;
        case IPPROTO_TCP:
            pc.tcp++;
            DecodeTCP(payload, plen, p);
            return;
        case IPPROTO_UDP:
            pc.udp++;
            DecodeUDP(payload, plen, p);
            return;
        default:
            pc.other++;
            break;
        }
    }
    // Reached by unknown protocols and by fragments that are not decoded; the latter add to no
    // protocol counter.
    p->data = payload;
    p->dsize = (uint16_t)plen;
}

// Bytes 01 07 03 04 give two entries: a NOP that moves one byte, then code 7 with length 3, whose
// single data byte is 04. The walk then stops at the end.
void DecodeIPOptions(uint8_t *start, uint32_t o_len, Packet *p)
{
    uint8_t *end = start + o_len;
    uint8_t *opt = start;
    int count = 0;

    while (opt < end && count < IP_OPTMAX) {
        Options *entry = &p->ip_options[count];
        /* The table is not cleared between packets: an entry counted after a
         * failed check must not keep another packet's data pointer. */
        entry->code = *opt;
        entry->len = 0;
        entry->data = NULL;
        if (entry->code == IPOPT_EOL)
            break;

        uint8_t step = 1;
        bool failed = false;
        if (entry->code != IPOPT_NOP) {
            uint8_t *len_ptr = opt + 1 < end ? opt + 1 : NULL;
            failed = OptLenValidate(opt, end, len_ptr, -1, entry, &step) != 0;
        }
        // A failed option is still counted, with length 0 and no data. The walk must stop there,
        // because its step is 0 and would never advance.
        count++;
        if (failed)
            break;
        opt += step;
    }
    p->ip_option_count = (uint8_t)count;
}

// Returns 0 on success, -1 when bytes run out and -2 for a wrong length. An expected_len above 1
// demands exactly that length, while a negative one accepts the length found in the option. On
// failure the entry is left untouched and the skip is 0.
int OptLenValidate(uint8_t *option_ptr, uint8_t *end, uint8_t *len_ptr, int expected_len,
                   Options *tcpopt, uint8_t *byte_skip)
{
    *byte_skip = 0;
    if (len_ptr == NULL)
        return -1;
    int optlen = *len_ptr;
    if (optlen == 0 || expected_len == 0 || expected_len == 1)
        return -2;
    if (expected_len > 1) {
        if (end - option_ptr < expected_len)
            return -1;
        if (optlen != expected_len)
            return -2;
    } else {
        // The length byte counts the code and itself, so anything below 2 would make the
        // subtraction for the data length wrap.
        if (optlen < 2)
            return -2;
        if (end - option_ptr < optlen)
            return -1;
    }
    tcpopt->len = (uint8_t)(optlen - 2);
    tcpopt->data = optlen == 2 ? NULL : option_ptr + 2;
    *byte_skip = (uint8_t)optlen;
    return 0;
}

uint32_t EXTRACT_32BITS(u_char *p) { return DecodeRead32(p); }

int isPrivateIP(uint32_t addr)
{
    uint8_t first = addr & 0xff;
    uint8_t second = (addr >> 8) & 0xff;
    if (first == 10)
        return 1;
    // The mask accepts second octets 16 to 31: 20 & 0xf0 is 16, but 32 & 0xf0 is 32.
    if (first == 172 && (second & 0xf0) == 16)
        return 1;
    if (first == 192 && second == 168)
        return 1;
    return 0;
}

void IPHdrTestsv4(Packet *) {}
