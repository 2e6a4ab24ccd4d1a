/* DecodePacket over every link type it decodes (and one it does not), with
 * the MPLS settings chosen by the input.  The frame is copied to a buffer of
 * exactly its length, so any read past the captured bytes is caught by
 * AddressSanitizer; after decoding, every header the record exposes is read
 * in full, as an output would.
 *
 * Input: byte 0 picks the link type, byte 1 the MPLS settings, the rest is
 * the frame. */
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "conf.h"
#include "decode.h"

/* A link type without a decoder. */
static const int kUndecoded = 107;

/* Seeds name their link type by its place here: new ones go at the end. */
static const int kLinkTypes[] = {DLT_EN10MB, DLT_PPP,   DLT_PPP_SERIAL, DLT_IEEE802_11,
                                 DLT_IEEE802, DLT_SLIP, DLT_FDDI,       DLT_RAW,
                                 DLT_C_HDLC,  DLT_NULL, DLT_LOOP,       DLT_ENC,
                                 DLT_LINUX_SLL, DLT_PFLOG, DLT_IPV4,    DLT_IPV6,
                                 kUndecoded};
static const long kDepths[] = {-1, 0, 1, 3};

static CorvaneConfig fuzz_conf;
static Packet fuzz_packet; /* reused like the reader's record */

static volatile uint8_t sink;

/* Every byte of [ptr, ptr + n) must be captured. */
static void Touch(const uint8_t *start, const uint8_t *end, const void *ptr, size_t n)
{
    const uint8_t *b = (const uint8_t *)ptr;
    if (b == nullptr)
        return;
    if (b < start || b + n > end)
        abort();
    for (size_t i = 0; i < n; i++)
        sink = sink ^ b[i];
}

static void ReadLikeAnOutput(Packet *p, const uint8_t *start, const uint8_t *end)
{
    if (p->iph != nullptr) {
        Touch(start, end, p->iph, p->family == AF_INET6 ? 40 : 20);
        const IPH_API *a = p->iph_api;
        if (a == nullptr)
            abort(); /* an IP header without its accessor table */
        sink = sink ^ (uint8_t)(a->iph_ret_len(p) + a->iph_ret_id(p) + a->iph_ret_off(p) +
                         a->iph_ret_proto(p) + a->iph_ret_tos(p) + a->iph_ret_ttl(p) +
                         a->iph_ret_ver(p) + a->iph_ret_hlen(p) + a->iph_ret_src(p)->bits +
                         a->iph_ret_dst(p)->bits);
    }
    if (p->orig_iph != nullptr) {
        Touch(start, end, p->orig_iph, 20);
        const IPH_API *a = p->orig_iph_api;
        sink = sink ^ (uint8_t)(a->orig_iph_ret_len(p) + a->orig_iph_ret_off(p) +
                         a->orig_iph_ret_proto(p) + a->orig_iph_ret_hlen(p));
    }
    if (p->orig_family == AF_INET6 && p->orig_ip6h != nullptr)
        sink = sink ^ p->orig_iph_api->orig_iph_ret_proto(p);
    Touch(start, end, p->eh, sizeof(EtherHdr));
    Touch(start, end, p->tcph, sizeof(TCPHdr));
    Touch(start, end, p->udph, sizeof(UDPHdr));
    Touch(start, end, p->icmph, p->icmp_caplen);
    if (p->icmph != nullptr && p->icmp_caplen < 4)
        abort();
    Touch(start, end, p->orig_tcph, 8);
    Touch(start, end, p->orig_udph, 8);
    Touch(start, end, p->orig_icmph, 8);
    Touch(start, end, p->mpls, 4);
    Touch(start, end, p->pppoeh, sizeof(PPPoEHdr));
    if (p->data != nullptr)
        Touch(start, end, p->data, p->dsize);
    for (int i = 0; i < p->ip_option_count; i++)
        Touch(start, end, p->ip_options[i].data, p->ip_options[i].len);
    for (int i = 0; i < p->tcp_option_count; i++)
        Touch(start, end, p->tcp_options[i].data, p->tcp_options[i].len);
    for (int i = 0; i < p->ip6_extension_count; i++)
        Touch(start, end, p->ip6_extensions[i].data, 8);
    if (p->pkth == nullptr && p->linktype != kUndecoded)
        abort();

    /* link-layer views an output prints, read in full */
    Touch(start, end, p->trh, sizeof(Trh_hdr));
    Touch(start, end, p->trhllc, sizeof(Trh_llc));
    Touch(start, end, p->trhmr, sizeof(Trh_mr));
    Touch(start, end, p->sllh, sizeof(SLLHdr));
    Touch(start, end, p->ehllc, sizeof(EthLlc));
    Touch(start, end, p->ehllcother, sizeof(EthLlcOther));
    Touch(start, end, p->vh, sizeof(VlanTagHdr));
    Touch(start, end, p->fddihdr, sizeof(Fddi_hdr));
    Touch(start, end, p->fddiiparp, sizeof(Fddi_llc_iparp));
    Touch(start, end, p->pf2h, sizeof(Pflog2Hdr));
    Touch(start, end, p->pf3h, sizeof(Pflog3Hdr));
    Touch(start, end, p->eaptype, 1);
    /* an 802.11 header may be shorter than its view: only what the helper
     * gives may be read */
    if (p->wifih != nullptr) {
        Touch(start, end, p->wifih, 10);
        static const size_t fields[][2] = {{offsetof(WifiHdr, frame_control), 2},
                                           {offsetof(WifiHdr, addr1), 6},
                                           {offsetof(WifiHdr, addr2), 6},
                                           {offsetof(WifiHdr, addr3), 6},
                                           {offsetof(WifiHdr, seq_control), 2},
                                           {offsetof(WifiHdr, addr4), 6}};
        for (const auto &f : fields)
            Touch(start, end, WifiHdrField(p, f[0], f[1]), f[1]);
    }
    /* EAPOL, EAP and EAPOL-Key headers are recorded even when cut short,
     * but never beyond the end of the capture */
    for (const void *h : {(const void *)p->eplh, (const void *)p->eaph, (const void *)p->eapolk})
        if (h != nullptr && ((const uint8_t *)h < start || (const uint8_t *)h > end))
            abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    fuzz_conf.mpls_stack_depth = kDepths[data[1] & 3];
    fuzz_conf.mpls_payload_type = (data[1] >> 2) & 3;
    corvane_conf = &fuzz_conf;

    size_t len = size - 2;
    std::unique_ptr<uint8_t[]> frame(new uint8_t[len ? len : 1]);
    memcpy(frame.get(), data + 2, len);

    struct pcap_pkthdr hdr{};
    hdr.caplen = hdr.len = (uint32_t)len;
    int linktype = kLinkTypes[data[0] % (sizeof(kLinkTypes) / sizeof(kLinkTypes[0]))];
    DecodePacket(linktype, &fuzz_packet, &hdr, frame.get());
    ReadLikeAnOutput(&fuzz_packet, frame.get(), frame.get() + len);
    return 0;
}
