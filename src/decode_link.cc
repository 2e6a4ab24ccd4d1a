/* Ethernet-family link decoders: Ethernet, 802.1Q VLAN tags with their
 * LLC/SNAP variant, MPLS label stacks (with Ethernet carried in MPLS),
 * PPPoE, PPP and PPP in HDLC-like framing, and the ARP, IPX and
 * Ethernet-loopback payloads.
 *
 * VLAN tags, MPLS labels and Ethernet frames inside MPLS can nest each
 * other without end, so they are walked by one loop (LinkWalk) rather than
 * by decoders calling each other: every such layer is counted, and a packet
 * with more than DECODE_MAX_NESTED_LAYERS of them is discarded. */
#include "decode.h"
#include "conf.h"
#include "decode_priv.h"
#include "util.h"

/* A VLAN protocol field above this is an Ethernet type, else an 802.3
 * length followed by LLC. */
#define ETHERNET_MAX_LEN_ENCAP 1518

#define VLAN_HEADER_LEN 4
#define VLAN_LLC_LEN 6   /* tag and LLC */
#define VLAN_SNAP_LEN 12 /* tag, LLC and SNAP */
#define PPPOE_HEADER_LEN 20
#define MPLS_HEADER_LEN 4
#define CHDLC_HEADER_LEN 4

#define MPLS_LABEL_IPV4_NULL 0
#define MPLS_LABEL_ROUTER_ALERT 1
#define MPLS_LABEL_IPV6_NULL 2
#define MPLS_LABEL_IMPLICIT_NULL 3
#define MPLS_LABEL_RESERVED_MAX 15

#define MPLS_PAYLOAD_IPV4 1
#define MPLS_PAYLOAD_ETHERNET 2
#define MPLS_PAYLOAD_IPV6 3

/* Which of the four ethertype dispatch tables applies. */
enum EtherColumn { COL_ETH, COL_ETH_MPLS, COL_VLAN, COL_VLAN_SNAP };

enum LinkStep { LINK_DONE, LINK_VLAN, LINK_MPLS, LINK_ETH_MPLS };

/* The next layer of a nested link-layer walk. */
struct LinkWalk {
    LinkStep step = LINK_DONE;
    uint8_t *pkt = nullptr;
    uint32_t len = 0;                  /* bytes available: VLAN */
    struct pcap_pkthdr *hdr = nullptr; /* MPLS and Ethernet in MPLS */
    struct pcap_pkthdr scratch{};      /* the shortened header handed on */
    int layers = 0;
};

static void RunLinkWalk(LinkWalk *w, Packet *p);

static inline long MplsStackDepth(void) { return corvane_conf ? CvMplsStackDepth() : 0; }
static inline long MplsPayloadType(void) { return corvane_conf ? CvMplsPayloadType() : 0; }

static inline uint32_t SatSub(uint32_t a, uint32_t b) { return a > b ? a - b : 0; }

static void LinkDiscard(Packet *p)
{
    pc.discards++;
    DecodeDropIP(p);
}

/* A copy of the packet's capture header with its time stamp and the given
 * lengths, for a layer that is handed a header of its own. */
static void ShortenedHeader(struct pcap_pkthdr *dst, const Packet *p, uint32_t caplen, uint32_t len)
{
    *dst = {};
    if (p->pkth != NULL)
        dst->ts = p->pkth->ts;
    dst->caplen = caplen;
    dst->len = len;
}

static bool CountLayer(LinkWalk *w, Packet *p)
{
    if (++w->layers <= DECODE_MAX_NESTED_LAYERS)
        return true;
    DECODE_VERBOSE("More than %d nested link layers, packet discarded\n", DECODE_MAX_NESTED_LAYERS);
    LinkDiscard(p);
    return false;
}

/* Hands the payload of an Ethernet header, VLAN tag or SNAP header on by its
 * 16-bit type.  `wire_len` is the wire length an MPLS layer is given. */
static void EtherTypeDispatch(LinkWalk *w, EtherColumn col, uint16_t type, uint8_t *payload,
                              uint32_t len, uint32_t wire_len, Packet *p)
{
    switch (type) {
    case ETHERNET_TYPE_IP:
        DecodeIP(payload, len, p);
        return;
    case ETHERNET_TYPE_ARP:
    case ETHERNET_TYPE_REVARP:
        DecodeARP(payload, len, p);
        return;
    case ETHERNET_TYPE_8021Q:
        if (col == COL_VLAN || col == COL_VLAN_SNAP)
            pc.nested_vlan++;
        w->step = LINK_VLAN;
        w->pkt = payload;
        w->len = len;
        return;
    case ETHERNET_TYPE_IPX:
        DecodeIPX(payload, len, p);
        return;
    case ETHERNET_TYPE_IPV6:
        DecodeIPV6(payload, len, p);
        return;
    case ETHERNET_TYPE_MPLS_UC:
    case ETHERNET_TYPE_MPLS_MC:
        if (col == COL_ETH_MPLS)
            break;
        ShortenedHeader(&w->scratch, p, len, wire_len);
        w->hdr = &w->scratch;
        w->step = LINK_MPLS;
        w->pkt = payload;
        return;
    case ETHERNET_TYPE_PPPOE_DISC:
    case ETHERNET_TYPE_PPPOE_SESS:
        if (col == COL_VLAN)
            break;
        if (col == COL_VLAN_SNAP) {
            ShortenedHeader(&w->scratch, p, len, len);
            DecodePPPoEPkt(p, &w->scratch, payload);
        } else {
            /* the PPPoE view begins with the frame's Ethernet header */
            DecodePPPoEPkt(p, p->pkth, p->pkt);
        }
        return;
    case ETHERNET_TYPE_LOOP:
        DecodeEthLoopback(payload, len, p);
        return;
    default:
        break;
    }
    pc.other++;
}

/* ---- Ethernet ----------------------------------------------------------- */

static bool EthHeaderCheck(Packet *p)
{
    if (p->pkth->caplen >= ETHERNET_HEADER_LEN)
        return true;
    DECODE_VERBOSE("Captured data length < Ethernet header length! (%d bytes)\n", p->pkth->caplen);
    DecodeDropIP(p);
    pc.discards++;
    pc.ethdisc++;
    return false;
}

void DecodeEthPkt(Packet *p, struct pcap_pkthdr *pkthdr, uint8_t *pkt)
{
    pc.eth++;
    FirstLayerStart(p, pkthdr, pkt);
    if (!EthHeaderCheck(p))
        return;

    p->eh = (EtherHdr *)pkt;
    LinkWalk w;
    EtherTypeDispatch(&w, COL_ETH, ntohs(p->eh->ether_type), pkt + ETHERNET_HEADER_LEN,
                      pkthdr->caplen - ETHERNET_HEADER_LEN, SatSub(pkthdr->len, ETHERNET_HEADER_LEN),
                      p);
    RunLinkWalk(&w, p);
}

/* The inner frame restarts the record; its capture header is kept in the
 * record, since outputs read it after this walk is gone. */
static void EthOverMplsStep(LinkWalk *w, Packet *p)
{
    if (w->hdr != &p->mpls_pkthdr)
        p->mpls_pkthdr = *w->hdr;
    uint8_t *pkt = w->pkt;
    DecodeClearPacket(p);
    p->pkth = &p->mpls_pkthdr;
    p->pkt = pkt;
    if (!EthHeaderCheck(p))
        return;

    p->eh = (EtherHdr *)pkt;
    EtherTypeDispatch(w, COL_ETH_MPLS, ntohs(p->eh->ether_type), pkt + ETHERNET_HEADER_LEN,
                      p->pkth->caplen - ETHERNET_HEADER_LEN, 0, p);
}

void DecodeEthOverMPLS(Packet *p, struct pcap_pkthdr *pkthdr, uint8_t *pkt)
{
    LinkWalk w;
    w.step = LINK_ETH_MPLS;
    w.hdr = pkthdr;
    w.pkt = pkt;
    RunLinkWalk(&w, p);
}

/* ---- VLAN --------------------------------------------------------------- */

static void VlanStep(LinkWalk *w, Packet *p)
{
    uint8_t *pkt = w->pkt;
    uint32_t len = w->len;

    pc.vlan++;
    if (len < VLAN_HEADER_LEN) {
        DECODE_VERBOSE("Not enough data to process a vlan header\n");
        LinkDiscard(p);
        return;
    }
    p->vh = (VlanTagHdr *)pkt;
    uint16_t proto = ntohs(p->vh->vth_proto);
    if (proto > ETHERNET_MAX_LEN_ENCAP) {
        EtherTypeDispatch(w, COL_VLAN, proto, pkt + VLAN_HEADER_LEN, len - VLAN_HEADER_LEN,
                          len - VLAN_HEADER_LEN, p);
        return;
    }

    if (len < VLAN_LLC_LEN) {
        DECODE_VERBOSE("Not enough data for EthLlc header");
        LinkDiscard(p);
        return;
    }
    p->ehllc = (EthLlc *)(pkt + VLAN_HEADER_LEN);
    if (p->ehllc->dsap != 0xAA || p->ehllc->ssap != 0xAA) {
        pc.other++;
        return;
    }
    if (len < VLAN_SNAP_LEN) {
        DECODE_VERBOSE("Not enough data for VLAN header");
        LinkDiscard(p);
        return;
    }
    p->ehllcother = (EthLlcOther *)(pkt + VLAN_LLC_LEN);
    EtherTypeDispatch(w, COL_VLAN_SNAP, ntohs(p->ehllcother->proto_id), pkt + VLAN_SNAP_LEN,
                      len - VLAN_SNAP_LEN, len - VLAN_SNAP_LEN, p);
}

void DecodeVlan(uint8_t *pkt, uint32_t len, Packet *p)
{
    LinkWalk w;
    w.step = LINK_VLAN;
    w.pkt = pkt;
    w.len = len;
    RunLinkWalk(&w, p);
}

/* ---- MPLS --------------------------------------------------------------- */

int checkMplsHdr(uint32_t label, uint8_t exp, uint8_t bos, uint8_t ttl, Packet *p)
{
    (void)exp;
    (void)ttl;
    if (label > MPLS_LABEL_RESERVED_MAX)
        return 0; /* only the reserved labels say anything about the payload */
    int result = 0;

    switch (label) {
    case MPLS_LABEL_IPV4_NULL:
        if (bos)
            result = MPLS_PAYLOAD_IPV4;
        break;
    case MPLS_LABEL_ROUTER_ALERT:
        if (bos) {
            DECODE_VERBOSE("Label value one appears in bottom MPLS header\n");
            LinkDiscard(p);
            result = -1;
        }
        break;
    case MPLS_LABEL_IPV6_NULL:
        if (bos)
            result = MPLS_PAYLOAD_IPV6;
        break;
    case MPLS_LABEL_IMPLICIT_NULL:
        DECODE_VERBOSE("Label value three appears in MPLS header\n");
        LinkDiscard(p);
        result = -1;
        break;
    default:
        DECODE_VERBOSE("Reserved label value appears in MPLS header\n");
        break;
    }
    return result != 0 ? result : (int)MplsPayloadType();
}

static void MplsStep(LinkWalk *w, Packet *p)
{
    struct pcap_pkthdr *hdr = w->hdr;
    uint8_t *cur = w->pkt;
    long depth = MplsStackDepth();
    long labels = 0;
    int payload_type = 0;

    pc.mpls++;
    p->mpls = NULL;
    for (;;) {
        if (hdr->caplen < MPLS_HEADER_LEN) {
            DECODE_VERBOSE("Not enough data to process an MPLS header\n");
            LinkDiscard(p);
            return;
        }
        if (!CountLayer(w, p))
            return;

        uint32_t entry = DecodeRead32(cur);
        uint32_t label = entry >> 12;
        uint8_t exp = (entry >> 9) & 0x7;
        uint8_t bos = (entry >> 8) & 0x1;
        uint8_t ttl = entry & 0xff;

        if (label <= MPLS_LABEL_RESERVED_MAX) {
            payload_type = checkMplsHdr(label, exp, bos, ttl, p);
            if (payload_type < 0)
                return;
        }
        if (bos) {
            p->mplsHdr.label = label;
            p->mplsHdr.exp = exp;
            p->mplsHdr.bos = bos;
            p->mplsHdr.ttl = ttl;
            p->mpls = (uint32_t *)cur;
            if (payload_type == 0)
                payload_type = (int)MplsPayloadType();
        }
        cur += MPLS_HEADER_LEN;
        hdr->caplen -= MPLS_HEADER_LEN;
        hdr->len = SatSub(hdr->len, MPLS_HEADER_LEN);

        if (depth != -1) {
            if (labels >= depth) {
                DECODE_VERBOSE("MPLS header chain too long\n");
                LinkDiscard(p);
                return;
            }
            labels++;
        }
        if (bos)
            break;
    }

    switch (payload_type) {
    case MPLS_PAYLOAD_IPV4:
        DecodeIP(cur, hdr->caplen, p);
        break;
    case MPLS_PAYLOAD_ETHERNET:
        w->step = LINK_ETH_MPLS;
        w->pkt = cur;
        break;
    case MPLS_PAYLOAD_IPV6:
        DecodeIPV6(cur, hdr->caplen, p);
        break;
    default: /* the payload stays undecoded */
        break;
    }
}

void DecodeMPLS(uint8_t *pkt, struct pcap_pkthdr *pkthdr, Packet *p)
{
    LinkWalk w;
    w.step = LINK_MPLS;
    w.pkt = pkt;
    w.hdr = pkthdr;
    RunLinkWalk(&w, p);
}

static void RunLinkWalk(LinkWalk *w, Packet *p)
{
    while (w->step != LINK_DONE) {
        LinkStep step = w->step;
        w->step = LINK_DONE;
        switch (step) {
        case LINK_VLAN:
            if (CountLayer(w, p))
                VlanStep(w, p);
            break;
        case LINK_MPLS: /* counts each label itself */
            MplsStep(w, p);
            break;
        case LINK_ETH_MPLS:
            if (CountLayer(w, p))
                EthOverMplsStep(w, p);
            break;
        case LINK_DONE:
            break;
        }
    }
}

/* ---- PPPoE and PPP ------------------------------------------------------ */

void DecodePPPoEPkt(Packet *p, struct pcap_pkthdr *pkthdr, uint8_t *pkt)
{
    if (pkthdr->caplen < PPPOE_HEADER_LEN) {
        DECODE_VERBOSE("Captured data length < Ethernet header length! (%d bytes)\n",
                       p->pkth != NULL ? p->pkth->caplen : pkthdr->caplen);
        return;
    }
    p->pppoeh = (PPPoEHdr *)pkt;
    DEBUG_MSG(DEBUG_DECODE, "PPPoE code 0x%02x\n", p->pppoeh->code);

    /* A PPPoE frame reached through a VLAN tag has the VLAN type here, or no
     * Ethernet header at all: it goes no further. */
    if (p->eh == NULL)
        return;
    switch (ntohs(p->eh->ether_type)) {
    case ETHERNET_TYPE_PPPOE_DISC:
        DEBUG_MSG(DEBUG_DECODE, "Returning early on PPPOE discovery packet\n");
        return;
    case ETHERNET_TYPE_PPPOE_SESS:
        DecodePppPktEncapsulated(p, pkthdr->caplen - PPPOE_HEADER_LEN, pkt + PPPOE_HEADER_LEN);
        return;
    default:
        return;
    }
}

static inline bool PppAddressControl(const uint8_t *pkt) { return pkt[0] == 0xFF && pkt[1] == 0x03; }

void DecodePppPkt(Packet *p, struct pcap_pkthdr *pkthdr, uint8_t *pkt)
{
    FirstLayerStart(p, pkthdr, pkt);
    if (pkthdr->caplen < 2) {
        DECODE_VERBOSE("Length not big enough for even a single header or a one byte payload\n");
        return;
    }
    uint32_t skip = PppAddressControl(pkt) ? 2 : 0;
    DecodePppPktEncapsulated(p, pkthdr->caplen - skip, pkt + skip);
}

void DecodePppSerialPkt(Packet *p, struct pcap_pkthdr *pkthdr, uint8_t *pkt)
{
    FirstLayerStart(p, pkthdr, pkt);
    if (pkthdr->caplen < 4) {
        DECODE_VERBOSE("Captured data length < PPP header length (%d bytes)\n", pkthdr->caplen);
        return;
    }
    if (PppAddressControl(pkt))
        DecodePppPktEncapsulated(p, pkthdr->caplen - 2, pkt + 2);
    else
        DecodeChdlcPkt(p, pkthdr, pkt);
}

/* PPP payloads are left undecoded, starting at the protocol field. */
void DecodePppPktEncapsulated(Packet *p, uint32_t len, uint8_t *pkt)
{
    p->data = pkt;
    p->dsize = DecodeClamp16(len);
}

void DecodeChdlcPkt(Packet *p, struct pcap_pkthdr *pkthdr, uint8_t *pkt)
{
    FirstLayerStart(p, pkthdr, pkt);
    if (pkthdr->caplen < CHDLC_HEADER_LEN) {
        DECODE_VERBOSE("Captured data length < CHDLC header length (%d bytes)\n", pkthdr->caplen);
        return;
    }
    if ((pkt[0] == 0x0F || pkt[0] == 0x8F) && DecodeRead16(pkt + 2) == ETHERNET_TYPE_IP)
        DecodeIP(pkt + CHDLC_HEADER_LEN, pkthdr->caplen - CHDLC_HEADER_LEN, p);
    else
        pc.other++;
}

/* ---- payloads only recorded and counted --------------------------------- */

void DecodeARP(uint8_t *pkt, uint32_t len, Packet *p)
{
    pc.arp++;
    p->ah = (EtherARP *)pkt;
    if (len < sizeof(EtherARP)) {
        DECODE_VERBOSE("Truncated packet\n");
        pc.discards++;
        return;
    }
    p->proto_bits |= PROTO_BIT__ARP;
}

void DecodeIPX(uint8_t *, uint32_t, Packet *)
{
    pc.ipx++;
    DEBUG_MSG(DEBUG_DECODE, "IPX is not supported.\n");
}

void DecodeEthLoopback(uint8_t *, uint32_t, Packet *)
{
    pc.ethloopback++;
    DEBUG_MSG(DEBUG_DECODE, "EthLoopback is not supported.\n");
}
