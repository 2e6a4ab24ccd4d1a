/* First-layer decoders of the link types other than Ethernet and PPP:
 * IEEE 802.11 (with the EAPOL, EAPOL-Key and EAP headers it carries), BSD
 * null/loopback, Token Ring, FDDI, Linux cooked capture, pflog, SLIP, raw
 * IP and the IPsec enc interface; and the old pflog and two ISDN-for-Linux
 * framings, which no link type selects.  Cisco HDLC lives with PPP in
 * decode_link.cc, since PPP in HDLC-like framing falls back on it.
 *
 * A short frame is reported (verbose only, unless said otherwise) and left
 * without a network layer; none of these failures is counted, except in the
 * EAPOL family, whose truncated headers count a discard. */
#include "conf.h"
#include "decode.h"
#include "decode_priv.h"
#include "output-plugins/shared/render.h"
#include "util.h"

#define WIFI_HEADER_MIN   10 /* a control frame: frame control, duration, one address */
#define WIFI_HEADER_LEN   24 /* the three-address header the data path assumes */
#define WIFI_LLC_END      26
#define WIFI_SNAP_END     32

#define TR_MAC_LEN        14
#define TR_HEADER_LEN     22 /* MAC header and LLC/SNAP */
#define TR_ROUTED_MIN     40 /* MAC header, the whole routing view, LLC/SNAP */

#define FDDI_MIN_LEN      15 /* MAC header and the two SAPs */
#define FDDI_SNAP_LEN     21
#define FDDI_SNA_LEN      17
#define FDDI_OTHER_LEN    16

#define SLL_HEADER_LEN    16
#define SLL_P_802_3       0x0001
#define SLL_P_802_2       0x0004

#define PFLOG_MIN_LEN     45
#define PFLOG2_HEADER_LEN 48
#define PFLOG3_HEADER_LEN 64
#define PFLOG1_HEADER_LEN 28

#define NULL_HEADER_LEN   4
#define SLIP_HEADER_LEN   16
#define ENC_HEADER_LEN    12
/* The enc interface hands on the outer IP header of the tunnel as well. */
#define ENC_SKIP_LEN      (ENC_HEADER_LEN + IP_HEADER_LEN)

#define EAPOL_HEADER_LEN  4
#define EAP_HEADER_LEN    4
#define EAPOL_TYPE_EAP    0
#define EAPOL_TYPE_KEY    3
#define EAP_CODE_REQUEST  1
#define EAP_CODE_RESPONSE 2

/* Family words written by the capturing host in its own byte order. */
static inline uint32_t HostWord(const uint8_t *b)
{
    uint32_t v;
    memcpy(&v, b, sizeof(v));
    return v;
}

/* The types that 802.11 and the cooked capture both hand on; false for
 * any other. */
static bool NetworkTypeDispatch(uint16_t type, uint8_t *payload, uint32_t len, Packet *p)
{
    switch (type) {
    case ETHERNET_TYPE_IP:
        DecodeIP(payload, len, p);
        return true;
    case ETHERNET_TYPE_ARP:
    case ETHERNET_TYPE_REVARP:
        DecodeARP(payload, len, p);
        return true;
    case ETHERNET_TYPE_8021Q:
        DecodeVlan(payload, len, p);
        return true;
    case ETHERNET_TYPE_IPV6:
        DecodeIPV6(payload, len, p);
        return true;
    default:
        return false;
    }
}

/* ---- IEEE 802.11 -------------------------------------------------------- */

enum WifiKind { WIFI_OTHER, WIFI_MGMT, WIFI_DATA, WIFI_DATA_EMPTY, WIFI_CONTROL };

/* By the first frame-control octet: subtype in bits 7-4, type in 3-2. */
static WifiKind WifiFrameKind(uint8_t first_octet)
{
    switch (first_octet) {
    case 0x00: case 0x10: case 0x20: case 0x30: case 0x40: case 0x50:
    case 0x80: case 0x90: case 0xA0: case 0xB0: case 0xC0:
        return WIFI_MGMT;
    case 0x08: case 0x18: case 0x28: case 0x38:
        return WIFI_DATA;
    case 0x48: case 0x58: case 0x68: case 0x78:
        return WIFI_DATA_EMPTY;
    case 0xA4: case 0xB4: case 0xC4: case 0xD4: case 0xE4: case 0xF4:
        return WIFI_CONTROL;
    default:
        return WIFI_OTHER;
    }
}

/* The dump reads the dump settings of the running configuration. */
static void DumpHeader(const void *hdr, int len)
{
    if (corvane_conf != NULL)
        PrintNetData(stdout, (const u_char *)hdr, len);
}

static void TraceWifiLlc(const Packet *p)
{
    if (!DebugLevelOn(DEBUG_DECODE))
        return;
    const EthLlc *llc = p->ehllc;
    const EthLlcOther *snap = p->ehllcother;
    DumpHeader(llc, sizeof(EthLlc));
    DEBUG_MSG(DEBUG_DECODE, "LLC Header:\n");
    DEBUG_MSG(DEBUG_DECODE, "   DSAP: 0x%X\n", llc->dsap);
    DEBUG_MSG(DEBUG_DECODE, "   SSAP: 0x%X\n", llc->ssap);
    DumpHeader(snap, sizeof(EthLlcOther));
    DEBUG_MSG(DEBUG_DECODE, "LLC Other Header:\n");
    DEBUG_MSG(DEBUG_DECODE, "   CTRL: 0x%X\n", snap->ctrl);
    DEBUG_MSG(DEBUG_DECODE, "   ORG: 0x%02X%02X%02X\n", snap->org_code[0], snap->org_code[1],
              snap->org_code[2]);
    DEBUG_MSG(DEBUG_DECODE, "   PROTO: 0x%04X\n", ntohs(snap->proto_id));
}

void DecodeIEEE80211Pkt(Packet *p, struct pcap_pkthdr *pkthdr, uint8_t *pkt)
{
    FirstLayerStart(p, pkthdr, pkt);
    uint32_t cap = pkthdr->caplen;
    if (cap < WIFI_HEADER_MIN) {
        DECODE_VERBOSE("Captured data length < IEEE 802.11 header length! (%d bytes)\n", cap);
        return;
    }
    p->wifih = (WifiHdr *)pkt;

    switch (WifiFrameKind(*WifiHdrField(p, offsetof(WifiHdr, frame_control), 1))) {
    case WIFI_MGMT:
        pc.wifi_mgmt++;
        return;
    case WIFI_CONTROL:
        pc.wifi_control++;
        return;
    case WIFI_DATA_EMPTY:
        pc.wifi_data++;
        return;
    case WIFI_OTHER:
        pc.other++;
        return;
    case WIFI_DATA:
        pc.wifi_data++;
        break;
    }

    if (cap < WIFI_LLC_END) {
        DECODE_VERBOSE("Not enough data for EthLlc header\n");
        return;
    }
    p->ehllc = (EthLlc *)(pkt + WIFI_HEADER_LEN);
    if (p->ehllc->dsap != 0xAA || p->ehllc->ssap != 0xAA)
        return;
    if (cap < WIFI_SNAP_END) {
        DECODE_VERBOSE("Not enough data for EthLlcOther header\n");
        return;
    }
    p->ehllcother = (EthLlcOther *)(pkt + WIFI_LLC_END);
    TraceWifiLlc(p);

    uint8_t *payload = pkt + WIFI_SNAP_END;
    uint32_t len = cap - WIFI_SNAP_END;
    uint16_t type = ntohs(p->ehllcother->proto_id);
    if (NetworkTypeDispatch(type, payload, len, p))
        return;
    if (type == ETHERNET_TYPE_EAPOL)
        DecodeEapol(payload, len, p);
    else
        pc.other++;
}

/* ---- EAPOL and EAP: a truncated header stays recorded ------------------- */

void DecodeEapol(uint8_t *pkt, uint32_t len, Packet *p)
{
    pc.eapol++;
    p->eplh = (EtherEapol *)pkt;
    if (len < EAPOL_HEADER_LEN) {
        DECODE_VERBOSE("Truncated packet\n");
        pc.discards++;
        return;
    }
    switch (p->eplh->eaptype) {
    case EAPOL_TYPE_EAP:
        DecodeEAP(pkt + EAPOL_HEADER_LEN, len - EAPOL_HEADER_LEN, p);
        break;
    case EAPOL_TYPE_KEY:
        DecodeEapolKey(pkt + EAPOL_HEADER_LEN, len - EAPOL_HEADER_LEN, p);
        break;
    default:
        break;
    }
}

void DecodeEapolKey(uint8_t *pkt, uint32_t len, Packet *p)
{
    p->eapolk = (EapolKey *)pkt;
    if (len < sizeof(EapolKey)) {
        DECODE_VERBOSE("Truncated packet\n");
        pc.discards++;
    }
}

void DecodeEAP(uint8_t *pkt, uint32_t len, Packet *p)
{
    p->eaph = (EAPHdr *)pkt;
    if (len < EAP_HEADER_LEN) {
        DECODE_VERBOSE("Truncated packet\n");
        pc.discards++;
        return;
    }
    /* A request or response names its type in the byte after the header,
     * which a four-byte capture does not hold. */
    if ((p->eaph->code == EAP_CODE_REQUEST || p->eaph->code == EAP_CODE_RESPONSE) &&
        len > EAP_HEADER_LEN)
        p->eaptype = pkt + EAP_HEADER_LEN;
}

/* ---- Token Ring and FDDI ------------------------------------------------ */

/* The SNAP type of a Token Ring or FDDI frame; ARP is only counted there. */
static void SnapDispatch(uint16_t type, uint8_t *payload, uint32_t len, Packet *p)
{
    switch (type) {
    case ETHERNET_TYPE_IP:
        DecodeIP(payload, len, p);
        break;
    case ETHERNET_TYPE_ARP:
    case ETHERNET_TYPE_REVARP:
        pc.arp++;
        break;
    case ETHERNET_TYPE_8021Q:
        DecodeVlan(payload, len, p);
        break;
    default:
        pc.other++;
        break;
    }
}

void DecodeTRPkt(Packet *p, struct pcap_pkthdr *pkthdr, uint8_t *pkt)
{
    FirstLayerStart(p, pkthdr, pkt);
    uint32_t cap = pkthdr->caplen;
    if (cap >= TR_MAC_LEN)
        p->trh = (Trh_hdr *)pkt;
    if (cap < TR_HEADER_LEN) {
        DECODE_VERBOSE("Captured data length < Token Ring header length! (%d < %d bytes)\n", cap,
                       TR_HEADER_LEN);
        return;
    }

    uint32_t hdr_len = TR_HEADER_LEN;
    if (pkt[TR_MAC_LEN] == 0xAA || pkt[TR_MAC_LEN + 1] == 0xAA) {
        p->trhllc = (Trh_llc *)(pkt + TR_MAC_LEN);
    } else {
        /* the routing length, in bits 12-8, counts the control word too */
        uint32_t rif_len = 0;
        if (cap >= TR_ROUTED_MIN)
            rif_len = (DecodeRead16(pkt + TR_MAC_LEN) & 0x1F00) >> 8;
        if (cap < TR_ROUTED_MIN || cap < TR_ROUTED_MIN + rif_len) {
            DECODE_VERBOSE("Captured data length < Token Ring header length! (%d < %d bytes)\n",
                           cap, TR_ROUTED_MIN);
            return;
        }
        p->trhmr = (Trh_mr *)(pkt + TR_MAC_LEN);
        p->trhllc = (Trh_llc *)(pkt + TR_MAC_LEN + rif_len);
        hdr_len += rif_len;
    }

    if (p->trhllc->dsap != 0xAA && p->trhllc->ssap != 0xAA) {
        p->trhllc = NULL;
        DEBUG_MSG(DEBUG_DECODE, "DSAP and SSAP arent set to SNAP\n");
        return;
    }
    SnapDispatch(ntohs(p->trhllc->ethertype), pkt + hdr_len, cap - hdr_len, p);
}

static bool FddiHeaderCheck(uint32_t cap, uint32_t need)
{
    if (cap >= need)
        return true;
    DECODE_VERBOSE("Captured data length < FDDI header length! (%d %d bytes)\n", cap, need);
    return false;
}

void DecodeFDDIPkt(Packet *p, struct pcap_pkthdr *pkthdr, uint8_t *pkt)
{
    FirstLayerStart(p, pkthdr, pkt);
    uint32_t cap = pkthdr->caplen;
    if (!FddiHeaderCheck(cap, FDDI_MIN_LEN))
        return;
    p->fddihdr = (Fddi_hdr *)pkt;
    p->fddisaps = (Fddi_llc_saps *)(pkt + sizeof(Fddi_hdr));
    uint8_t dsap = p->fddisaps->dsap, ssap = p->fddisaps->ssap;

    if (dsap == 0xAA && ssap == 0xAA) {
        if (!FddiHeaderCheck(cap, FDDI_SNAP_LEN))
            return;
        p->fddiiparp = (Fddi_llc_iparp *)(pkt + FDDI_MIN_LEN);
    } else if (dsap == 0x08 && ssap == 0x00) {
        if (!FddiHeaderCheck(cap, FDDI_SNA_LEN))
            return;
        p->fddisna = (Fddi_llc_sna *)(pkt + FDDI_MIN_LEN);
    } else {
        if (!FddiHeaderCheck(cap, FDDI_OTHER_LEN))
            return;
        /* 14 bytes in, over the SSAP, where this view has always been
         * laid; no output reads it */
        p->fddiother = (Fddi_llc_other *)(pkt + FDDI_MIN_LEN - 1);
    }

    if (p->fddiiparp == NULL) {
        DEBUG_MSG(DEBUG_DECODE, "This FDDI Packet isn't an IP/ARP packet...\n");
        return;
    }
    SnapDispatch(ntohs(p->fddiiparp->ethertype), pkt + FDDI_SNAP_LEN, cap - FDDI_SNAP_LEN, p);
}

/* ---- Linux cooked capture ----------------------------------------------- */

void DecodeLinuxSLLPkt(Packet *p, struct pcap_pkthdr *pkthdr, uint8_t *pkt)
{
    FirstLayerStart(p, pkthdr, pkt);
    uint32_t cap = pkthdr->caplen;
    if (cap < SLL_HEADER_LEN) {
        DECODE_VERBOSE("Captured data length < SLL header length (your libpcap is broken?)! "
                       "(%d bytes)\n",
                       cap);
        return;
    }
    p->sllh = (SLLHdr *)pkt;

    uint8_t *payload = pkt + SLL_HEADER_LEN;
    uint32_t len = cap - SLL_HEADER_LEN;
    uint16_t proto = ntohs(p->sllh->sll_protocol);
    if (NetworkTypeDispatch(proto, payload, len, p))
        return;
    switch (proto) {
    case ETHERNET_TYPE_IPX:
        DecodeIPX(payload, len, p);
        break;
    case SLL_P_802_3:
        DEBUG_MSG(DEBUG_DATALINK, "Linux SLL P 802.3 is not supported.\n");
        pc.other++;
        break;
    case SLL_P_802_2:
        DEBUG_MSG(DEBUG_DATALINK, "Linux SLL P 802.2 is not supported.\n");
        pc.other++;
        break;
    default:
        DEBUG_MSG(DEBUG_DATALINK,
                  "(Unknown) %X is not supported. (need tcpdump snapshots to test. Please contact "
                  "us)\n",
                  proto);
        pc.other++;
        break;
    }
}

/* ---- pflog -------------------------------------------------------------- */

/* The family after a pflog header, compared with this host's numbers. */
static void PflogFamily(uint32_t af, uint8_t *payload, uint32_t len, Packet *p)
{
    if (af == AF_INET)
        DecodeIP(payload, len, p);
    else if (af == AF_INET6)
        DecodeIPV6(payload, len, p);
    else
        pc.other++;
}

void DecodePflog(Packet *p, struct pcap_pkthdr *pkthdr, uint8_t *pkt)
{
    FirstLayerStart(p, pkthdr, pkt);
    uint32_t cap = pkthdr->caplen;
    if (cap < PFLOG_MIN_LEN) {
        DECODE_VERBOSE("Captured data length < minimum Pflog length! (%d < %d)\n", cap,
                       PFLOG_MIN_LEN);
        return;
    }
    /* The length byte is the header's unpadded length: the newer layout,
     * with the ids of the rule's and the packet's owners, is longer. */
    uint8_t length = pkt[offsetof(Pflog2Hdr, length)];
    uint32_t hdr_len = length > 60 ? PFLOG3_HEADER_LEN : PFLOG2_HEADER_LEN;
    if (cap < hdr_len) {
        DECODE_VERBOSE("Captured data length < Pflog header length! (%d < %d)\n", cap, hdr_len);
        return;
    }
    if (hdr_len == PFLOG3_HEADER_LEN)
        p->pf3h = (Pflog3Hdr *)pkt;
    else
        p->pf2h = (Pflog2Hdr *)pkt;
    if (length < hdr_len - 3 || length > hdr_len) {
        DECODE_VERBOSE("Bad Pflog header length! (%d bytes)\n", length);
        return;
    }
    PflogFamily(pkt[offsetof(Pflog2Hdr, af)], pkt + hdr_len, cap - hdr_len, p);
}

void DecodeOldPflog(Packet *p, struct pcap_pkthdr *pkthdr, uint8_t *pkt)
{
    FirstLayerStart(p, pkthdr, pkt);
    uint32_t cap = pkthdr->caplen;
    if (cap < PFLOG1_HEADER_LEN) {
        DECODE_VERBOSE("Captured data length < Pflog header length! (%d bytes)\n", cap);
        return;
    }
    p->pf1h = (Pflog1Hdr *)pkt;
    PflogFamily(HostWord(pkt), pkt + PFLOG1_HEADER_LEN, cap - PFLOG1_HEADER_LEN, p);
}

/* ---- headers that are only skipped -------------------------------------- */

void DecodeNullPkt(Packet *p, struct pcap_pkthdr *pkthdr, uint8_t *pkt)
{
    FirstLayerStart(p, pkthdr, pkt);
    if (pkthdr->caplen < NULL_HEADER_LEN) {
        DECODE_VERBOSE("NULL header length < captured len! (%d bytes)\n", pkthdr->caplen);
        return;
    }
    /* the family word is not looked at: IPv4 is assumed */
    DecodeIP(pkt + NULL_HEADER_LEN, pkthdr->caplen - NULL_HEADER_LEN, p);
}

void DecodeSlipPkt(Packet *p, struct pcap_pkthdr *pkthdr, uint8_t *pkt)
{
    FirstLayerStart(p, pkthdr, pkt);
    if (pkthdr->caplen < SLIP_HEADER_LEN) {
        ErrorMessage("SLIP header length < captured len! (%d bytes)\n", pkthdr->caplen);
        return;
    }
    DecodeIP(pkt + SLIP_HEADER_LEN, pkthdr->caplen - SLIP_HEADER_LEN, p);
}

void DecodeRawPkt(Packet *p, struct pcap_pkthdr *pkthdr, uint8_t *pkt)
{
    FirstLayerStart(p, pkthdr, pkt);
    if (pkthdr->caplen == 0)
        return;
    switch (pkt[0] >> 4) {
    case 4:
        DecodeIP(pkt, pkthdr->caplen, p);
        break;
    case 6:
        DecodeIPV6(pkt, pkthdr->caplen, p);
        break;
    default:
        break;
    }
}

void DecodeEncPkt(Packet *p, struct pcap_pkthdr *pkthdr, uint8_t *pkt)
{
    FirstLayerStart(p, pkthdr, pkt);
    uint32_t cap = pkthdr->caplen;
    if (cap < ENC_HEADER_LEN) {
        DECODE_VERBOSE("Captured data length < Encap header length!  (%d bytes)\n", cap);
        return;
    }
    uint32_t af = HostWord(pkt + offsetof(enc_header, af));
    if (af != AF_INET) {
        ErrorMessage("[!] WARNING: Unknown address family! (af: 0x%x)\n", af);
        return;
    }
    /* Without the outer IP header there is nothing to hand on. */
    if (cap < ENC_SKIP_LEN) {
        DECODE_VERBOSE("Captured data length < Encap header length!  (%d bytes)\n", cap);
        return;
    }
    DecodeIP(pkt + ENC_SKIP_LEN, cap - ENC_SKIP_LEN, p);
}

/* ISDN for Linux: a raw IP framing and a Cisco HDLC one. */
static void I4LDecode(Packet *p, struct pcap_pkthdr *pkthdr, uint8_t *pkt, uint32_t hdr_len)
{
    FirstLayerStart(p, pkthdr, pkt);
    if (pkthdr->caplen >= hdr_len)
        DecodeIP(pkt + hdr_len, pkthdr->caplen - hdr_len, p);
    else
        pc.other++;
}

void DecodeI4LRawIPPkt(Packet *p, struct pcap_pkthdr *pkthdr, uint8_t *pkt)
{
    I4LDecode(p, pkthdr, pkt, 2);
}

void DecodeI4LCiscoIPPkt(Packet *p, struct pcap_pkthdr *pkthdr, uint8_t *pkt)
{
    I4LDecode(p, pkthdr, pkt, 4);
}
