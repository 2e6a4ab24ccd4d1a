/* The decoded view of one captured packet, the wire-format header views the
 * decoders lay over the captured bytes, the IP header accessor tables that
 * let every output read IPv4 and IPv6 headers alike, and the decoders. */
#ifndef CORVANE_DECODE_H
#define CORVANE_DECODE_H

#include <pcap.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>
#include <sys/types.h>

#include "kqutil/kq_ip.h"

typedef struct _Packet Packet;

/* ---- wire-format header views -------------------------------------------
 * Packed overlays of the captured bytes: every multi-byte field is in
 * network order, and a view may sit at any address. */
#define CV_PACKED __attribute__((packed))

#define ETHERNET_HEADER_LEN 14
#define IP_HEADER_LEN 20
#define IP6_HEADER_LEN 40
#define TCP_HEADER_LEN 20
#define UDP_HEADER_LEN 8
#define ICMP_HEADER_LEN 4

/* Entries of the option and extension tables; a packet never holds more. */
#define IP_OPTMAX 40
#define TCP_OPTLENMAX 40
#define IP6_EXTMAX 40

typedef struct CV_PACKED _EtherHdr {
    uint8_t ether_dst[6];
    uint8_t ether_src[6];
    uint16_t ether_type;
} EtherHdr;

typedef struct CV_PACKED _VlanTagHdr {
    uint16_t vth_pri_cfi_vlan; /* priority 3 bits, CFI 1 bit, VLAN id 12 bits */
    uint16_t vth_proto;
} VlanTagHdr;

#define VTH_PRIORITY(vh) ((ntohs((vh)->vth_pri_cfi_vlan) & 0xe000) >> 13)
#define VTH_CFI(vh) ((ntohs((vh)->vth_pri_cfi_vlan) & 0x1000) >> 12)
#define VTH_VLAN(vh) ((uint16_t)(ntohs((vh)->vth_pri_cfi_vlan) & 0x0FFF))

typedef struct CV_PACKED _EthLlc {
    uint8_t dsap;
    uint8_t ssap;
} EthLlc;

typedef struct CV_PACKED _EthLlcOther {
    uint8_t ctrl;
    uint8_t org_code[3];
    uint16_t proto_id;
} EthLlcOther;

typedef struct CV_PACKED _GREHdr {
    uint8_t flags;
    uint8_t version;
    uint16_t ether_type;
} GREHdr;

typedef struct CV_PACKED _ARPHdr {
    uint16_t ar_hrd;
    uint16_t ar_pro;
    uint8_t ar_hln;
    uint8_t ar_pln;
    uint16_t ar_op;
} ARPHdr;

typedef struct CV_PACKED _EtherARP {
    ARPHdr ea_hdr;
    uint8_t arp_sha[6];
    uint8_t arp_spa[4];
    uint8_t arp_tha[6];
    uint8_t arp_tpa[4];
} EtherARP;

typedef struct CV_PACKED _IPHdr {
    uint8_t ip_verhl; /* version high nibble, header length (words) low nibble */
    uint8_t ip_tos;
    uint16_t ip_len;
    uint16_t ip_id;
    uint16_t ip_off;
    uint8_t ip_ttl;
    uint8_t ip_proto;
    uint16_t ip_csum;
    struct in_addr ip_src;
    struct in_addr ip_dst;
} IPHdr;

typedef struct CV_PACKED _TCPHdr {
    uint16_t th_sport;
    uint16_t th_dport;
    uint32_t th_seq;
    uint32_t th_ack;
    uint8_t th_offx2; /* data offset in words, high nibble */
    uint8_t th_flags;
    uint16_t th_win;
    uint16_t th_sum;
    uint16_t th_urp;
} TCPHdr;

#define TCP_OFFSET(tcph) (((tcph)->th_offx2 & 0xf0) >> 4)

typedef struct CV_PACKED _UDPHdr {
    uint16_t uh_sport;
    uint16_t uh_dport;
    uint16_t uh_len;
    uint16_t uh_chk;
} UDPHdr;

typedef struct CV_PACKED _ICMPHdr {
    uint8_t type;
    uint8_t code;
    uint16_t csum;
    union CV_PACKED {
        uint8_t pptr;
        struct in_addr gwaddr;
        struct CV_PACKED {
            uint16_t id;
            uint16_t seq;
        } idseq;
        uint32_t sih_void;
        struct CV_PACKED {
            uint16_t ipm_void;
            uint16_t nextmtu;
        } pmtu;
        struct CV_PACKED {
            uint8_t num_addrs;
            uint8_t wpa;
            uint16_t lifetime;
        } rtradv;
    } icmp_hun;
    union CV_PACKED {
        struct CV_PACKED {
            uint32_t otime;
            uint32_t rtime;
            uint32_t ttime;
        } ts;
        struct CV_PACKED {
            uint32_t addr;
            uint32_t preference;
        } radv;
        uint32_t mask;
        uint8_t data[1];
    } icmp_dun;
} ICMPHdr;

typedef struct CV_PACKED _ICMP6Hdr {
    uint8_t type;
    uint8_t code;
    uint16_t csum;
} ICMP6Hdr;

/* IPv6 fragment extension header: offset in bits 15-3 of ip6f_offlg, the
 * more-fragments flag in bit 0. */
typedef struct CV_PACKED _IP6Frag {
    uint8_t ip6f_nxt;
    uint8_t ip6f_reserved;
    uint16_t ip6f_offlg;
    uint32_t ip6f_ident;
} IP6Frag;

typedef struct CV_PACKED _WifiHdr {
    uint16_t frame_control; /* the one little-endian field of the decoder */
    uint16_t duration_id;
    uint8_t addr1[6];
    uint8_t addr2[6];
    uint8_t addr3[6];
    uint16_t seq_control;
    uint8_t addr4[6];
} WifiHdr;

typedef struct CV_PACKED _Trh_hdr {
    uint8_t ac;
    uint8_t fc;
    uint8_t daddr[6];
    uint8_t saddr[6];
} Trh_hdr;

typedef struct CV_PACKED _Trh_llc {
    uint8_t dsap;
    uint8_t ssap;
    uint8_t protid[3];
    uint8_t unnamed;
    uint16_t ethertype;
} Trh_llc;

typedef struct CV_PACKED _Trh_mr {
    uint16_t bcast_len_dir_lf_res;
    uint16_t rseg[8];
} Trh_mr;

typedef struct CV_PACKED _Fddi_hdr {
    uint8_t fc;
    uint8_t daddr[6];
    uint8_t saddr[6];
} Fddi_hdr;

typedef struct CV_PACKED _Fddi_llc_saps {
    uint8_t dsap;
    uint8_t ssap;
} Fddi_llc_saps;

typedef struct CV_PACKED _Fddi_llc_sna {
    uint8_t ctrl_fld[2];
} Fddi_llc_sna;

typedef struct CV_PACKED _Fddi_llc_iparp {
    uint8_t ctrl_fld;
    uint8_t protid[3];
    uint16_t ethertype;
} Fddi_llc_iparp;

typedef struct CV_PACKED _Fddi_llc_other {
    uint8_t ctrl_fld;
} Fddi_llc_other;

typedef struct CV_PACKED _SLLHdr {
    uint16_t sll_pkttype;
    uint16_t sll_hatype;
    uint16_t sll_halen;
    uint8_t sll_addr[8];
    uint16_t sll_protocol;
} SLLHdr;

typedef struct CV_PACKED _Pflog1Hdr {
    uint32_t af;
    char intf[16];
    int16_t rule;
    uint16_t reason;
    uint16_t action;
    uint16_t dir;
} Pflog1Hdr;

typedef struct CV_PACKED _Pflog2Hdr {
    int8_t length;
    uint8_t af;
    uint8_t action;
    uint8_t reason;
    char ifname[16];
    char ruleset[16];
    uint32_t rulenr;
    uint32_t subrulenr;
    uint8_t dir;
    uint8_t pad[3];
} Pflog2Hdr;

typedef struct CV_PACKED _Pflog3Hdr {
    int8_t length;
    uint8_t af;
    uint8_t action;
    uint8_t reason;
    char ifname[16];
    char ruleset[16];
    uint32_t rulenr;
    uint32_t subrulenr;
    uint32_t uid;
    uint32_t pid;
    uint32_t rule_uid;
    uint32_t rule_pid;
    uint8_t dir;
    uint8_t pad[3];
} Pflog3Hdr;

/* The IPsec enc interface's header: `af` is in the byte order of the host
 * that wrote the capture, not network order. */
typedef struct CV_PACKED _enc_header {
    uint32_t af;
    uint32_t spi;
    uint32_t flags;
} enc_header;

typedef struct CV_PACKED _PPPoEHdr {
    EtherHdr ethhdr;
    uint8_t ver_type;
    uint8_t code;
    uint16_t session;
    uint16_t length;
} PPPoEHdr;

typedef struct CV_PACKED _EtherEapol {
    uint8_t version;
    uint8_t eaptype;
    uint16_t len;
} EtherEapol;

typedef struct CV_PACKED _EAPHdr {
    uint8_t code;
    uint8_t id;
    uint16_t len;
} EAPHdr;

typedef struct CV_PACKED _EapolKey {
    uint8_t type;
    uint8_t length[2];
    uint8_t counter[8];
    uint8_t iv[16];
    uint8_t index;
    uint8_t sig[16];
} EapolKey;

static_assert(sizeof(EtherHdr) == 14 && sizeof(VlanTagHdr) == 4 && sizeof(EthLlcOther) == 6 &&
                  sizeof(EtherARP) == 28 && sizeof(IPHdr) == 20 && sizeof(TCPHdr) == 20 &&
                  sizeof(UDPHdr) == 8 && sizeof(ICMPHdr) == 20 && sizeof(WifiHdr) == 30 &&
                  sizeof(Trh_llc) == 8 && sizeof(Trh_mr) == 18 && sizeof(Fddi_hdr) == 13 &&
                  sizeof(SLLHdr) == 16 && sizeof(Pflog1Hdr) == 28 && sizeof(Pflog2Hdr) == 48 &&
                  sizeof(Pflog3Hdr) == 64 && sizeof(PPPoEHdr) == 20 && sizeof(EapolKey) == 44 &&
                  sizeof(IP6Frag) == 8 && sizeof(enc_header) == 12,
              "header views must match the wire format");

/* ---- host-side IP header copies -----------------------------------------
 * The leading header bytes exactly as captured (network order), then the
 * addresses as kqip_t. */
typedef struct _IPv4Hdr {
    uint8_t ip_verhl;
    uint8_t ip_tos;
    uint16_t ip_len;
    uint16_t ip_id;
    uint16_t ip_off;
    uint8_t ip_ttl;
    uint8_t ip_proto;
    uint16_t ip_csum;
    kqip_t ip_src;
    kqip_t ip_dst;
} IP4Hdr;

typedef struct _IPv6Hdr {
    uint32_t vcl; /* version 4 bits, traffic class 8 bits, flow label 20 bits */
    uint16_t len; /* payload length, without the 40-byte header */
    uint8_t next; /* rewritten by the extension walk: the upper-layer protocol */
    uint8_t hop_lmt;
    kqip_t ip_src;
    kqip_t ip_dst;
} IP6Hdr;

typedef struct _MplsHdr {
    uint32_t label;
    uint8_t exp;
    uint8_t bos;
    uint8_t ttl;
} MplsHdr;

typedef struct _Options {
    uint8_t code;
    uint8_t len; /* bytes of option data: the length byte less 2 */
    uint8_t *data;
} Options;

typedef struct _IP6Option {
    uint8_t type; /* 0 hop-by-hop, 43 routing, 44 fragment, 60 destination */
    uint8_t *data;
} IP6Option;

/* ---- IP header accessors ------------------------------------------------
 * Every result is a host-order number. */
typedef struct _IPH_API {
    kqip_t *(*iph_ret_src)(Packet *);
    kqip_t *(*iph_ret_dst)(Packet *);
    uint16_t (*iph_ret_tos)(Packet *);
    uint8_t (*iph_ret_ttl)(Packet *);
    uint16_t (*iph_ret_len)(Packet *);
    uint32_t (*iph_ret_id)(Packet *);
    uint8_t (*iph_ret_proto)(Packet *);
    uint16_t (*iph_ret_off)(Packet *);
    uint8_t (*iph_ret_ver)(Packet *);
    uint8_t (*iph_ret_hlen)(Packet *);

    kqip_t *(*orig_iph_ret_src)(Packet *);
    kqip_t *(*orig_iph_ret_dst)(Packet *);
    uint16_t (*orig_iph_ret_tos)(Packet *);
    uint8_t (*orig_iph_ret_ttl)(Packet *);
    uint16_t (*orig_iph_ret_len)(Packet *);
    uint32_t (*orig_iph_ret_id)(Packet *);
    uint8_t (*orig_iph_ret_proto)(Packet *);
    uint16_t (*orig_iph_ret_off)(Packet *);
    uint8_t (*orig_iph_ret_ver)(Packet *);
    uint8_t (*orig_iph_ret_hlen)(Packet *);

    char ver;
} IPH_API;

extern const IPH_API ip4;
extern const IPH_API ip6;

#define IPH_API_V4 4
#define IPH_API_V6 6

/* proto_bits */
#define PROTO_BIT__ARP  0x02
#define PROTO_BIT__TCP  0x04
#define PROTO_BIT__UDP  0x08
#define PROTO_BIT__ICMP 0x10

/* csum_flags: which checksum was wrong */
#define CSE_IP   0x01
#define CSE_TCP  0x02
#define CSE_UDP  0x04
#define CSE_ICMP 0x08

/* ---- the packet record --------------------------------------------------
 * Every pointer points into the captured bytes, into the record itself or
 * at a constant accessor table; the record owns nothing.  Decoding clears
 * everything before ip_options, so the three tables are only valid up to
 * their counts. */
struct _Packet {
    struct pcap_pkthdr *pkth;
    uint8_t *pkt;

    EtherARP *ah;
    EtherHdr *eh;
    VlanTagHdr *vh;
    EthLlc *ehllc;
    EthLlcOther *ehllcother;
    uint32_t *mpls; /* the bottom-of-stack label entry, network order */

    IPHdr *iph; /* null: no usable IP layer */
    IPHdr *orig_iph;
    IPHdr *inner_iph; /* stays set when later checks clear iph */

    TCPHdr *tcph;
    TCPHdr *orig_tcph;
    UDPHdr *udph;
    UDPHdr *orig_udph;
    ICMPHdr *icmph;
    ICMPHdr *orig_icmph;

    uint8_t *data;
    uint8_t *ip_data;
    uint8_t *ip_frag_start;
    uint8_t *ip_options_data;
    uint8_t *tcp_options_data;

    IP4Hdr *ip4h;
    IP4Hdr *orig_ip4h;
    IP6Hdr *ip6h;
    IP6Hdr *orig_ip6h;
    ICMP6Hdr *icmp6h;

    const IPH_API *iph_api;
    const IPH_API *orig_iph_api;

    IP4Hdr inner_ip4h;
    IP4Hdr inner_orig_ip4h;
    IP6Hdr inner_ip6h;
    IP6Hdr inner_orig_ip6h;

    MplsHdr mplsHdr;

    int family; /* AF_INET or AF_INET6; 0 = no IP layer */
    int orig_family;

    uint32_t packet_flags;
    uint32_t proto_bits;

    uint16_t dsize; /* bytes of payload at data */
    uint16_t ip_dsize;
    uint16_t actual_ip_len;
    uint16_t frag_offset; /* in 8-byte units */
    uint16_t ip_frag_len;
    uint16_t ip_options_len;
    uint16_t tcp_options_len;
    uint16_t sp;
    uint16_t dp;
    uint16_t orig_sp;
    uint16_t orig_dp;
    /* Bytes captured from icmph on: an output reads the identifier and
     * sequence (or anything past the first four bytes) only when at least 8
     * are there. */
    uint16_t icmp_caplen;

    uint8_t frag_flag;
    uint8_t mf;
    uint8_t df;
    uint8_t rf;
    uint8_t csum_flags;
    uint8_t ip_option_count;
    uint8_t tcp_option_count;
    uint8_t ip6_extension_count;
    uint8_t ip6_frag_index;

    Fddi_hdr *fddihdr;
    Fddi_llc_saps *fddisaps;
    Fddi_llc_sna *fddisna;
    Fddi_llc_iparp *fddiiparp;
    Fddi_llc_other *fddiother;

    Trh_hdr *trh;
    Trh_llc *trhllc;
    Trh_mr *trhmr;

    Pflog1Hdr *pf1h;
    Pflog2Hdr *pf2h;
    Pflog3Hdr *pf3h;

    SLLHdr *sllh;
    WifiHdr *wifih;
    PPPoEHdr *pppoeh;

    EtherEapol *eplh;
    EAPHdr *eaph;
    uint8_t *eaptype;
    EapolKey *eapolk;

    /* Not cleared by decoding from here on. */
    Options ip_options[IP_OPTMAX];
    Options tcp_options[TCP_OPTLENMAX];
    IP6Option ip6_extensions[IP6_EXTMAX];

    int linktype;

    /* The capture header of an Ethernet frame carried in MPLS: its lengths
     * are the inner frame's, and pkth points here for as long as the record
     * lives. */
    struct pcap_pkthdr mpls_pkthdr;
};

/* An 802.11 header is recorded for frames of 10 bytes on, shorter than its
 * 30-byte view (a control frame has only one or two addresses): every
 * reader takes its fields through this, which gives the field's first byte
 * only when the capture covers all `width` bytes of it, else null. */
static inline const uint8_t *WifiHdrField(const Packet *p, size_t offset, size_t width)
{
    if (p == NULL || p->wifih == NULL || p->pkt == NULL || p->pkth == NULL)
        return NULL;
    const uint8_t *hdr = (const uint8_t *)p->wifih;
    const uint8_t *end = p->pkt + p->pkth->caplen;
    if (hdr < p->pkt || hdr > end || (size_t)(end - hdr) < offset + width)
        return NULL;
    return hdr + offset;
}

/* ---- entry and builders ------------------------------------------------- */
int DecodePacket(int linktype, Packet *p, struct pcap_pkthdr *pkthdr, uint8_t *pkt);
/* At exit or restart: a run of packets the decoder could not handle, if one
 * is still open, is reported with its count. */
void DecodeCleanup(void);
void set_callbacks(Packet *p, int family, char orig);
void kqiph_build(Packet *p, void *hdr, int family);
void kqiph_orig_build(Packet *p, void *hdr, int family);
void DecoderEvent(Packet *p, int gid, char *str, int event_flag, int drop_flag);

/* ---- link layer --------------------------------------------------------- */
void DecodeEthPkt(Packet *p, struct pcap_pkthdr *pkthdr, uint8_t *pkt);
void DecodeEthOverMPLS(Packet *p, struct pcap_pkthdr *pkthdr, uint8_t *pkt);
void DecodeVlan(uint8_t *pkt, uint32_t len, Packet *p);
void DecodeMPLS(uint8_t *pkt, struct pcap_pkthdr *pkthdr, Packet *p);
int checkMplsHdr(uint32_t label, uint8_t exp, uint8_t bos, uint8_t ttl, Packet *p);
void DecodePPPoEPkt(Packet *p, struct pcap_pkthdr *pkthdr, uint8_t *pkt);
void DecodePppPkt(Packet *p, struct pcap_pkthdr *pkthdr, uint8_t *pkt);
void DecodePppSerialPkt(Packet *p, struct pcap_pkthdr *pkthdr, uint8_t *pkt);
void DecodePppPktEncapsulated(Packet *p, uint32_t len, uint8_t *pkt);
void DecodeChdlcPkt(Packet *p, struct pcap_pkthdr *pkthdr, uint8_t *pkt);
void DecodeARP(uint8_t *pkt, uint32_t len, Packet *p);
void DecodeIPX(uint8_t *pkt, uint32_t len, Packet *p);
void DecodeEthLoopback(uint8_t *pkt, uint32_t len, Packet *p);

void DecodeIEEE80211Pkt(Packet *p, struct pcap_pkthdr *pkthdr, uint8_t *pkt);
void DecodeNullPkt(Packet *p, struct pcap_pkthdr *pkthdr, uint8_t *pkt);
void DecodeTRPkt(Packet *p, struct pcap_pkthdr *pkthdr, uint8_t *pkt);
void DecodeFDDIPkt(Packet *p, struct pcap_pkthdr *pkthdr, uint8_t *pkt);
void DecodeLinuxSLLPkt(Packet *p, struct pcap_pkthdr *pkthdr, uint8_t *pkt);
void DecodePflog(Packet *p, struct pcap_pkthdr *pkthdr, uint8_t *pkt);
void DecodeOldPflog(Packet *p, struct pcap_pkthdr *pkthdr, uint8_t *pkt);
void DecodeSlipPkt(Packet *p, struct pcap_pkthdr *pkthdr, uint8_t *pkt);
void DecodeRawPkt(Packet *p, struct pcap_pkthdr *pkthdr, uint8_t *pkt);
void DecodeEncPkt(Packet *p, struct pcap_pkthdr *pkthdr, uint8_t *pkt);
void DecodeI4LRawIPPkt(Packet *p, struct pcap_pkthdr *pkthdr, uint8_t *pkt);
void DecodeI4LCiscoIPPkt(Packet *p, struct pcap_pkthdr *pkthdr, uint8_t *pkt);
void DecodeEapol(uint8_t *pkt, uint32_t len, Packet *p);
void DecodeEapolKey(uint8_t *pkt, uint32_t len, Packet *p);
void DecodeEAP(uint8_t *pkt, uint32_t len, Packet *p);

/* ---- IPv4 and options --------------------------------------------------- */
void DecodeIP(uint8_t *pkt, uint32_t len, Packet *p);
void DecodeIPOptions(uint8_t *start, uint32_t o_len, Packet *p);
int OptLenValidate(uint8_t *option_ptr, uint8_t *end, uint8_t *len_ptr, int expected_len,
                   Options *tcpopt, uint8_t *byte_skip);
uint32_t EXTRACT_32BITS(u_char *p);
int isPrivateIP(uint32_t addr);
void IPHdrTestsv4(Packet *p);

/* ---- transport ---------------------------------------------------------- */
void DecodeTCP(uint8_t *pkt, uint32_t len, Packet *p);
void DecodeTCPOptions(uint8_t *start, uint32_t o_len, Packet *p);
void DecodeUDP(uint8_t *pkt, uint32_t len, Packet *p);
void DecodeICMP(uint8_t *pkt, uint32_t len, Packet *p);
void DecodeICMPEmbeddedIP(uint8_t *pkt, uint32_t len, Packet *p);

/* ---- IPv6 --------------------------------------------------------------- */
void DecodeIPV6(uint8_t *pkt, uint32_t len, Packet *p);
void DecodeIPV6Extensions(uint8_t next, uint8_t *pkt, uint32_t len, Packet *p);
void DecodeIPV6Options(int type, uint8_t *pkt, uint32_t len, Packet *p);
void DecodeICMP6(uint8_t *pkt, uint32_t len, Packet *p);
void DecodeICMPEmbeddedIP6(uint8_t *pkt, uint32_t len, Packet *p);

#endif
