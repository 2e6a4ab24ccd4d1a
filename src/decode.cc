/* Decoding entry: picks the first-layer decoder by the link type of the
 * packet record.  Link types without a decoder are reported and left
 * undecoded. */
#include "decode.h"
#include "conf.h"
#include "decode_priv.h"
#include "output-plugins/shared/fail_run.h"
#include "util.h"

static_assert(DLT_NULL == 0 && DLT_IEEE802 == 6 && DLT_SLIP == 8 && DLT_FDDI == 10 &&
                  DLT_RAW == 12 && DLT_C_HDLC == 104 && DLT_IEEE802_11 == 105 && DLT_LOOP == 108 &&
                  DLT_ENC == 109 && DLT_LINUX_SLL == 113 && DLT_PFLOG == 117 &&
                  DLT_IPV4 == 228 && DLT_IPV6 == 229,
              "spool records name their link types by these numbers");

/* Packets of a link type without a decoder come in runs (the spool of a
 * sensor on such a link holds nothing else): the first of a run is told
 * with its link type, the count when a packet of a known type ends it, or
 * at exit. */
static KqFailRun unknown_link = {.subject = "Decoding",
                                 .unit = "packets of a link type without a decoder",
                                 .unit_one = "packet of a link type without a decoder",
                                 .outcome = "left undecoded"};

/* Link types whose link-layer header no output can print: the first such
 * packet says so once and switches the data-link setting off. */
static void DataLinkNotice(const char *msg)
{
    if (corvane_conf == NULL || !CvOutputDataLink())
        return;
    LogMessage("%s", msg);
    corvane_conf->output_flags &= ~OUTPUT_FLAG__SHOW_DATA_LINK;
}

int DecodePacket(int linktype, Packet *p, struct pcap_pkthdr *pkthdr, uint8_t *pkt)
{
    static const char not_yet[] = "Second layer header parsing for this datalink isn't implemented yet\n";
    static const char none[] = "There's no second layer header available for this datalink\n";
    static const char null_link[] =
        "Data link layer header parsing for this network  type isn't implemented yet\n";

    DEBUG_MSG(DEBUG_DECODE, "Decoding linktype %d\n", linktype);

    p->linktype = linktype;
    switch (linktype) {
    case DLT_EN10MB:
        DecodeEthPkt(p, pkthdr, pkt);
        break;
    case DLT_IEEE802:
        DecodeTRPkt(p, pkthdr, pkt);
        break;
    case DLT_SLIP:
        DataLinkNotice(not_yet);
        DecodeSlipPkt(p, pkthdr, pkt);
        break;
    case DLT_PPP:
        DataLinkNotice(not_yet);
        DecodePppPkt(p, pkthdr, pkt);
        break;
    case DLT_FDDI:
        DecodeFDDIPkt(p, pkthdr, pkt);
        break;
    case DLT_RAW:
    case DLT_IPV4:
    case DLT_IPV6:
        DataLinkNotice(none);
        DecodeRawPkt(p, pkthdr, pkt);
        break;
    case DLT_PPP_SERIAL:
        DataLinkNotice(not_yet);
        DecodePppSerialPkt(p, pkthdr, pkt);
        break;
    case DLT_C_HDLC:
        DecodeChdlcPkt(p, pkthdr, pkt);
        break;
    case DLT_IEEE802_11:
        DecodeIEEE80211Pkt(p, pkthdr, pkt);
        break;
    case DLT_NULL:
    case DLT_LOOP:
        DataLinkNotice(null_link);
        DecodeNullPkt(p, pkthdr, pkt);
        break;
    case DLT_ENC:
        DecodeEncPkt(p, pkthdr, pkt);
        break;
    case DLT_LINUX_SLL:
        DecodeLinuxSLLPkt(p, pkthdr, pkt);
        break;
    case DLT_PFLOG:
        DecodePflog(p, pkthdr, pkt);
        break;
    default:
        /* a reused record must not keep the previous packet's pointers */
        DecodeClearPacket(p);
        KqFailRunFailWith(&unknown_link, "\nCannot handle data link type %d\n", linktype);
        return 0;
    }

    KqFailRunEnd(&unknown_link);
    return 0;
}

void DecodeCleanup(void) { KqFailRunExit(&unknown_link); }

void DecoderEvent(Packet *, int, char *, int, int) {}
