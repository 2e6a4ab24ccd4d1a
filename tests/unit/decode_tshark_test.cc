/* The decoder against an independent one: the same real frames are written
 * to a pcap file of their link type with libpcap and decoded by tshark, and
 * to a spool file as unified2 packet records that the spool reader decodes;
 * every field tshark reports is compared with what the packet record handed
 * to an output holds. */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <pcap.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "conf.h"
#include "decode.h"
#include "fixtures/frame_builder.h"
#include "fixtures/harness.h"
#include "fixtures/spool_reading.h"
#include "fixtures/unified2_writer.h"
#include "kqutil/kq_ip.h"
#include "plugbase.h"
#include "spooler.h"
#include "unified2.h"

using fb::Bytes;
using fb::Hex;

namespace {

// The order here is a contract: RunTshark passes the names as -e options in this order and cuts
// each output line back into fields by the same order. A name that FromRecord doesn't fill
// compares as an empty string, so adding one needs a matching value there whenever tshark prints
// it for some frame.
const std::vector<std::string> kFields = {
    "ip.src", "ip.dst", "ip.proto", "ip.len", "ip.hdr_len", "ip.id", "ip.ttl", "ip.flags.mf",
    "ip.frag_offset", "ipv6.src", "ipv6.dst", "ipv6.plen", "ipv6.hlim", "ipv6.fraghdr.offset",
    "ipv6.fraghdr.ident", "ipv6.fraghdr.more", "tcp.srcport", "tcp.dstport", "tcp.hdr_len",
    "tcp.len", "tcp.flags", "tcp.option_kind", "udp.srcport", "udp.dstport", "udp.length",
    "icmp.type", "icmp.code", "icmpv6.type", "icmpv6.code", "vlan.id", "mpls.label", "mpls.exp",
    "mpls.ttl", "pppoe.session_id", "pppoe.payload_length", "arp.opcode", "eapol.type",
    "eapol.keydes.type", "eap.code", "eap.type", "frame.protocols",
};

using Fields = std::map<std::string, std::string>;

// The separator depends on the result being non-empty, not on the position, so leading empty items
// leave no comma. The comma matches how tshark joins repeated occurrences of one field.
std::string Join(const std::vector<std::string> &v)
{
    std::string out;
    for (const std::string &s : v)
        out += (out.empty() ? "" : ",") + s;
    return out;
}

std::string Num(unsigned long v) { return std::to_string(v); }

// The family selects how inet_ntop reads the bytes, so it must be AF_INET or AF_INET6. The buffer
// is sized for the longer IPv6 text and so holds both.
std::string Addr(kqip_t *ip)
{
    char buf[INET6_ADDRSTRLEN];
    inet_ntop(ip->family, ip->ip.u6_addr8, buf, sizeof(buf));
    return buf;
}

/* What the packet record says, in tshark's terms. */
Fields FromRecord(Packet *p)
{
    Fields f;
    // A second value for the same key is appended after a comma. Outer headers must therefore be
    // added before quoted ones, the order in which tshark meets them in the frame.
    auto add = [&f](const std::string &k, const std::string &v) {
        f[k] += (f[k].empty() ? "" : ",") + v;
    };
    if (p->family == AF_INET) {
        const IPH_API *a = p->iph_api;
        add("ip.src", Addr(a->iph_ret_src(p)));
        add("ip.dst", Addr(a->iph_ret_dst(p)));
        add("ip.proto", Num(a->iph_ret_proto(p)));
        add("ip.len", Num(a->iph_ret_len(p)));
        // The header length is held in 32-bit words and tshark prints bytes: 5 becomes 20, and the
        // 12 option bytes of the "ipv4 options" frame make it 8 words, or 32.
        add("ip.hdr_len", Num(a->iph_ret_hlen(p) * 4u));
        add("ip.id", Num(a->iph_ret_id(p)));
        add("ip.ttl", Num(a->iph_ret_ttl(p)));
        add("ip.flags.mf", Num(p->mf));
        add("ip.frag_offset", Num(p->frag_offset));
    }
    if (p->family == AF_INET6) {
        const IPH_API *a = p->iph_api;
        add("ipv6.src", Addr(a->iph_ret_src(p)));
        add("ipv6.dst", Addr(a->iph_ret_dst(p)));
        add("ipv6.plen", Num(a->iph_ret_len(p)));
        add("ipv6.hlim", Num(a->iph_ret_ttl(p)));
        // Without a fragment header the three keys must stay empty, as tshark prints nothing for
        // them. A nonzero offset field or identification is taken as the sign of one. The first
        // fragment in the long extension chain has offset 0 but passes through its identification
        // 0x01020304.
        if (a->iph_ret_off(p) != 0 || a->iph_ret_id(p) != 0) {
            add("ipv6.fraghdr.offset", Num(p->frag_offset));
            add("ipv6.fraghdr.ident", Num(a->iph_ret_id(p)));
            add("ipv6.fraghdr.more", Num(p->mf));
        }
    }
    // The header quoted inside an ICMP error. Its values become the second item of each ip.*
    // field, after those of the header that carried the error.
    if (p->orig_iph != nullptr) {
        const IPH_API *a = p->orig_iph_api;
        add("ip.src", Addr(a->orig_iph_ret_src(p)));
        add("ip.dst", Addr(a->orig_iph_ret_dst(p)));
        add("ip.proto", Num(a->orig_iph_ret_proto(p)));
        add("ip.len", Num(a->orig_iph_ret_len(p)));
        add("ip.hdr_len", Num(a->orig_iph_ret_hlen(p) * 4u));
        add("ip.id", Num(a->orig_iph_ret_id(p)));
        add("ip.ttl", Num(a->orig_iph_ret_ttl(p)));
        // The quoted header has only its raw offset field: bit 0x2000 is "more fragments", and the
        // low 13 bits are the offset in 8-byte units. Comparing with 0 turns the bit into 1 or 0,
        // the form Normalise gives to tshark's booleans.
        add("ip.flags.mf", Num((a->orig_iph_ret_off(p) & 0x2000) != 0));
        add("ip.frag_offset", Num(a->orig_iph_ret_off(p) & 0x1fff));
    } else if (p->orig_family == AF_INET6) {
        // A quoted IPv6 header is recognised by its family, since orig_iph is null on this branch.
        const IPH_API *a = p->orig_iph_api;
        add("ipv6.src", Addr(a->orig_iph_ret_src(p)));
        add("ipv6.dst", Addr(a->orig_iph_ret_dst(p)));
        add("ipv6.plen", Num(a->orig_iph_ret_len(p)));
        add("ipv6.hlim", Num(a->orig_iph_ret_ttl(p)));
    }
    if (p->tcph != nullptr) {
        add("tcp.srcport", Num(p->sp));
        add("tcp.dstport", Num(p->dp));
        add("tcp.hdr_len", Num(TCP_OFFSET(p->tcph) * 4u));
        add("tcp.len", Num(p->dsize));
        add("tcp.flags", Num(p->tcph->th_flags));
        // Kinds are listed in the order they are stored. The SYN of the frame list gives
        // "2,4,8,1,3": MSS, SACK permitted, timestamps, NOP, window scale.
        std::vector<std::string> kinds;
        for (int i = 0; i < p->tcp_option_count; i++)
            kinds.push_back(Num(p->tcp_options[i].code));
        if (!kinds.empty())
            add("tcp.option_kind", Join(kinds));
    }
    // Only the ports are taken from a quoted TCP header. The test frame quotes 8 bytes of it,
    // which end after the sequence number, before the header length and flags.
    if (p->orig_tcph != nullptr) {
        add("tcp.srcport", Num(p->orig_sp));
        add("tcp.dstport", Num(p->orig_dp));
    }
    if (p->udph != nullptr) {
        add("udp.srcport", Num(p->sp));
        add("udp.dstport", Num(p->dp));
        add("udp.length", Num(ntohs(p->udph->uh_len)));
    }
    // Unlike TCP, a UDP header fits whole in 8 quoted bytes, so its length can be compared too. It
    // is the length the original datagram declared, even when the quote stops before the data.
    if (p->orig_udph != nullptr) {
        add("udp.srcport", Num(p->orig_sp));
        add("udp.dstport", Num(p->orig_dp));
        add("udp.length", Num(ntohs(p->orig_udph->uh_len)));
    }
    // ICMP and ICMPv6 share the icmph pointer, so the address family and the protocol decide under
    // which of tshark's two names the type and code are filed.
    const char *icmp = p->family == AF_INET6 && p->iph_api->iph_ret_proto(p) == IPPROTO_ICMPV6 ? "icmpv6" : "icmp";
    if (p->icmph != nullptr) {
        add(std::string(icmp) + ".type", Num(p->icmph->type));
        add(std::string(icmp) + ".code", Num(p->icmph->code));
    }
    if (p->orig_icmph != nullptr) {
        add("icmp.type", Num(p->orig_icmph->type));
        add("icmp.code", Num(p->orig_icmph->code));
    }
    // Only one tag is available here. For the frame with tag 10 around tag 20, tshark prints
    // "10,20" and Normalise cuts that to 20 before the comparison.
    if (p->vh != nullptr)
        add("vlan.id", Num(VTH_VLAN(p->vh)));
    if (p->mpls != nullptr) {
        add("mpls.label", Num(p->mplsHdr.label));
        add("mpls.exp", Num(p->mplsHdr.exp));
        add("mpls.ttl", Num(p->mplsHdr.ttl));
    }
    if (p->pppoeh != nullptr) {
        add("pppoe.session_id", Num(ntohs(p->pppoeh->session)));
        // No layer above PPPoE is decoded, so dsize still covers the whole PPPoE payload and can
        // be compared with the length tshark reads from the header.
        add("pppoe.payload_length", Num(p->dsize));
    }
    // ARP is recognised by its protocol bit, not by a null test on the pointer; ah is read only
    // when that bit is set.
    if (p->proto_bits & PROTO_BIT__ARP)
        add("arp.opcode", Num(ntohs(p->ah->ea_hdr.ar_op)));
    if (p->eplh != nullptr)
        add("eapol.type", Num(p->eplh->eaptype));
    if (p->eapolk != nullptr)
        add("eapol.keydes.type", Num(p->eapolk->type));
    if (p->eaph != nullptr)
        add("eap.code", Num(p->eaph->code));
    if (p->eaptype != nullptr)
        add("eap.type", Num(*p->eaptype));
    /* the extension chain, in the names tshark gives the headers */
    std::vector<std::string> chain;
    // The cases are the IPv6 next-header numbers of the extension headers; other types are passed
    // over. The order of the array is kept, so a decoder that swaps two headers fails the
    // comparison.
    for (int i = 0; i < p->ip6_extension_count; i++) {
        switch (p->ip6_extensions[i].type) {
        case 0: chain.push_back("ipv6.hopopts"); break;
        case 43: chain.push_back("ipv6.routing"); break;
        case 44: chain.push_back("ipv6.fraghdr"); break;
        case 60: chain.push_back("ipv6.dstopts"); break;
        }
    }
    f["frame.protocols"] = Join(chain);
    return f;
}

/* tshark prints numbers in their display base and booleans as words; the
 * record as decimals.  `skip_outer`: tshark also shows the outer IPv4
 * header of a tunnel that the decoder steps over. */
std::string Normalise(const std::string &field, const std::string &value, bool skip_outer)
{
    // Splits the value at commas so that each occurrence is converted separately. An empty value
    // gives no items and comes back empty, which is what a missing key in the record compares as.
    std::vector<std::string> out;
    std::stringstream in(value);
    std::string item;
    while (std::getline(in, item, ',')) {
        if (item == "True" || item == "Set")
            item = "1";
        else if (item == "False" || item == "Not set")
            item = "0";
        char *end = nullptr;
        unsigned long n = strtoul(item.c_str(), &end, 0);
        if (!item.empty() && end && *end == '\0')
            item = std::to_string(n);
        out.push_back(item);
    }
    // The outermost header comes first in tshark's list, so dropping the first item leaves the
    // inner one. The prefix "ip." doesn't match the ipv6.* fields.
    if (skip_outer && field.rfind("ip.", 0) == 0 && !out.empty())
        out.erase(out.begin());
    // The protocol list is separated by colons and names every layer. Keeping only the items that
    // start with "ipv6." reduces it to the extension headers FromRecord lists; the plain "ipv6"
    // has no dot and falls out.
    if (field == "frame.protocols") {
        std::vector<std::string> chain;
        std::stringstream protos(value);
        while (std::getline(protos, item, ':'))
            if (item.rfind("ipv6.", 0) == 0)
                chain.push_back(item);
        return Join(chain);
    }
    /* the record keeps only the innermost VLAN tag and the bottom label */
    if ((field == "vlan.id" || field.rfind("mpls.", 0) == 0) && !out.empty())
        return out.back();
    return Join(out);
}

// One test packet with the link type it is written under. The defaults let Ethernet entries give
// just a name and bytes, and skip_outer is passed on to Normalise.
struct Frame {
    const char *name;
    Bytes bytes;
    int linktype = DLT_EN10MB;
    bool skip_outer = false;
};

const std::string kA4 = "192.0.2.1", kB4 = "198.51.100.2";
const std::string kA6 = "2001:db8::1", kB6 = "2001:db8::2";

// The network-layer packets are built once and wrapped in many link headers. Each link type used
// here must show at least four tshark fields in total, or the last check of the test fails.
std::vector<Frame> Frames()
{
    fb::Ip4Spec tcp4;
    fb::Ip4Spec udp4;
    udp4.proto = 17;
    fb::Ip4Spec icmp4;
    icmp4.proto = 1;
    fb::Ip4Spec opts4 = udp4;
    // The options come to 12 bytes, a whole number of 32-bit words, which the IPv4 header length
    // field requires.
    opts4.options = Hex("94040000 01 070704 00000000"); /* router alert, NOP, record route */
    opts4.ttl = 3;
    fb::Ip4Spec frag_first = udp4;
    frag_first.off = 0x2000;
    frag_first.id = 777;
    // Offset 0x00B9 is 185 units of 8 bytes, or 1480, with "more fragments" clear. It shares its
    // identification with the first fragment, and tshark compares them as separate packets because
    // RunTshark turns reassembly off.
    fb::Ip4Spec frag_later = udp4;
    frag_later.off = 0x00B9;
    frag_later.id = 777;
    fb::TcpSpec syn;
    // These options take 20 bytes, so the TCP header grows from 20 to 40 bytes and needs no
    // padding.
    syn.options = Hex("020405b4 0402 080a0000000100000000 01 030307");
    fb::TcpSpec psh;
    psh.flags = 0x18;
    psh.sport = 443;
    psh.dport = 51000;

    Bytes udp = fb::Ipv4(udp4, fb::Udp(kA4, kB4, 5353, 53, "query"));
    Bytes tcp = fb::Ipv4(tcp4, fb::Tcp(kA4, kB4, syn, ""));
    fb::Ip6Spec v6;
    // Copies the shared spec before setting the next header, so one packet's protocol doesn't leak
    // into another's.
    auto ip6 = [&v6](uint8_t next, const Bytes &payload) {
        fb::Ip6Spec s = v6;
        s.next = next;
        return fb::Ipv6(s, payload);
    };
    Bytes quoted6 = ip6(17, fb::Udp(kB6, kA6, 53, 5353, "answer"));
    Bytes udp6 = ip6(17, fb::Udp(kA6, kB6, 5353, 53, "q6"));
    Bytes arp = fb::ArpRequest(kA4, kB4);
    // IPv4 in IPv4. Its addresses differ from those of the inner packet, so a record holding the
    // outer header would show up as a mismatch.
    fb::Ip4Spec tunnel;
    tunnel.proto = 4;
    tunnel.src = "203.0.113.1";
    tunnel.dst = "203.0.113.2";

    // Cutting an IPv4 packet to 28 bytes leaves its 20-byte header and 8 bytes of transport
    // header, the classic quote of an ICMP error. The quoted ip.len still gives the full original
    // length.
    return {
        {"ethernet tcp syn with options", fb::Eth(0x0800, tcp)},
        {"ethernet tcp with data", fb::Eth(0x0800, fb::Ipv4(tcp4, fb::Tcp(kA4, kB4, psh, "GET / HTTP/1.0\r\n\r\n")))},
        {"ethernet udp", fb::Eth(0x0800, udp)},
        {"vlan udp", fb::Eth(0x8100, fb::Vlan(100, 0x0800, udp, 3))},
        {"double vlan tcp", fb::Eth(0x8100, fb::Vlan(10, 0x8100, fb::Vlan(20, 0x0800, tcp)))},
        {"pppoe session", fb::PppoeSession(0x2a, 0x0021, udp)},
        {"mpls udp", fb::Eth(0x8847, fb::MplsLabel(1000, 5, false, 10) + fb::MplsLabel(0, 0, true, 9) + udp)},
        {"ipv4 options", fb::Eth(0x0800, fb::Ipv4(opts4, fb::Udp(kA4, kB4, 1, 2, "x")))},
        {"ipv4 first fragment", fb::Eth(0x0800, fb::Ipv4(frag_first, fb::Udp(kA4, kB4, 7, 9, Bytes(24, 'a'))))},
        {"ipv4 later fragment", fb::Eth(0x0800, fb::Ipv4(frag_later, Bytes(40, 'b')))},
        {"icmp echo", fb::Eth(0x0800, fb::Ipv4(icmp4, fb::Icmp(8, 0, 0x12340001, "ping")))},
        {"icmp port unreachable", fb::Eth(0x0800, fb::Ipv4(icmp4, fb::Icmp(3, 3, 0, udp.substr(0, 28))))},
        {"icmp time exceeded quoting tcp", fb::Eth(0x0800, fb::Ipv4(icmp4, fb::Icmp(11, 0, 0, tcp.substr(0, 28))))},
        {"ipv6 tcp", fb::Eth(0x86DD, ip6(6, fb::Tcp(kA6, kB6, psh, "six")))},
        {"ipv6 udp", fb::Eth(0x86DD, ip6(17, fb::Udp(kA6, kB6, 5353, 53, "q6")))},
        {"ipv6 hop-by-hop, routing, fragment, destination",
         fb::Eth(0x86DD, ip6(0, fb::HopByHop(43, fb::Routing(44, kB6, fb::Fragment6(60, 0, true, 0x01020304,
                 fb::DestOpts(17, fb::Udp(kA6, kB6, 7, 9, Bytes(16, 'f')))))))) },
        {"ipv6 later fragment", fb::Eth(0x86DD, ip6(44, fb::Fragment6(17, 3, false, 0x01020304, Bytes(16, 'g'))))},
        {"icmpv6 echo", fb::Eth(0x86DD, ip6(58, fb::Icmp6(kA6, kB6, 128, 0, 0x00070001, "ping6")))},
        {"icmpv6 unreachable quoting udp", fb::Eth(0x86DD, ip6(58, fb::Icmp6(kA6, kB6, 1, 4, 0, quoted6)))},

        {"802.11 data tcp", fb::Wifi(0x08, 0x01, fb::Snap(0x0800) + tcp), DLT_IEEE802_11},
        {"802.11 data ipv6 udp", fb::Wifi(0x08, 0x02, fb::Snap(0x86DD) + udp6), DLT_IEEE802_11},
        {"802.11 data arp", fb::Wifi(0x08, 0x01, fb::Snap(0x0806) + arp), DLT_IEEE802_11},
        {"802.11 data vlan udp", fb::Wifi(0x08, 0x01, fb::Snap(0x8100) + fb::Vlan(7, 0x0800, udp)), DLT_IEEE802_11},
        {"802.11 eapol eap response",
         fb::Wifi(0x08, 0x01, fb::Snap(0x888E) + Hex("01 00 0009 02 01 0009 01") + "user"), DLT_IEEE802_11},
        {"802.11 eapol key",
         fb::Wifi(0x08, 0x01, fb::Snap(0x888E) + Hex("01 03 005f 02 0089 0010") + Bytes(90, '\0')),
         DLT_IEEE802_11},
        {"token ring udp", fb::TokenRing("", 0x0800, udp), DLT_IEEE802},
        {"token ring routed tcp", fb::TokenRing(Hex("0630 0011 0022"), 0x0800, tcp), DLT_IEEE802},
        {"fddi tcp", fb::Fddi(0x0800, tcp), DLT_FDDI},
        {"fddi vlan udp", fb::Fddi(0x8100, fb::Vlan(12, 0x0800, udp)), DLT_FDDI},
        {"linux cooked udp", fb::Sll(0x0800, udp), DLT_LINUX_SLL},
        {"linux cooked ipv6 tcp", fb::Sll(0x86DD, ip6(6, fb::Tcp(kA6, kB6, psh, "sll"))), DLT_LINUX_SLL},
        {"linux cooked arp", fb::Sll(0x0806, arp), DLT_LINUX_SLL},
        {"pflog 48-byte header udp", fb::Pflog(45, AF_INET, udp), DLT_PFLOG},
        {"pflog 64-byte header tcp", fb::Pflog(61, AF_INET, tcp), DLT_PFLOG},
        {"slip udp", Bytes(16, '\0') + udp, DLT_SLIP},
        {"raw tcp", tcp, DLT_RAW},
        {"raw ipv6 udp", udp6, DLT_RAW},
        {"raw ipv4 link type icmp", fb::Ipv4(icmp4, fb::Icmp(8, 0, 0x12340001, "ping")), DLT_IPV4},
        {"raw ipv6 link type icmpv6", ip6(58, fb::Icmp6(kA6, kB6, 128, 0, 0x00070001, "ping6")), DLT_IPV6},
        {"cisco hdlc udp", Hex("0f00 0800") + udp, DLT_C_HDLC},
        {"null udp", fb::HostWord(AF_INET) + udp, DLT_NULL},
        {"loopback tcp", Hex("00000002") + tcp, DLT_LOOP},
        {"enc tcp in an ip tunnel", fb::HostWord(AF_INET) + Hex("00001001 00000000") + fb::Ipv4(tunnel, tcp), DLT_ENC,
         true},
    };
}

/* tshark has no dissector for the SLIP capture header: it is handed such
 * frames under a user link type whose 16-byte header it skips to IPv4. */
const int kUserDlt = 147;
// The value contains double quotes that tshark must receive, which is why RunTshark wraps the
// whole option in single quotes for the shell.
const char kUserDltTable[] = "uat:user_dlts:\"User 0 (DLT=147)\",\"ip\",\"16\",\"\",\"0\",\"\"";

// Only the pcap file uses the substitute number. The spool record keeps DLT_SLIP, and that is what
// the test expects in datalink.
int PcapLinkType(int linktype) { return linktype == DLT_SLIP ? kUserDlt : linktype; }

/* tshark's view of every frame of the file, one map per frame. */
std::vector<Fields> RunTshark(const std::string &pcap)
{
    // -n keeps addresses and ports numeric. Reassembly is off so that each fragment is reported by
    // itself, as the record holds it. The tab separator leaves commas free for repeated values
    // within one field.
    std::string cmd = "tshark -n -r " + pcap + " -o ip.defragment:FALSE -o ipv6.defragment:FALSE -o '" +
                      kUserDltTable + "' -T fields -E separator=/t";
    for (const std::string &f : kFields)
        cmd += " -e " + f;
    cmd += " 2>/dev/null";
    std::vector<Fields> out;
    FILE *pipe = popen(cmd.c_str(), "r");
    // An empty result isn't reported here; the frame count check in TsharkView catches it.
    if (pipe == nullptr)
        return out;
    // A line has to fit in this buffer: fgets would return a longer one in pieces, and each piece
    // would count as a frame.
    char line[8192];
    while (fgets(line, sizeof(line), pipe)) {
        std::string s(line);
        // Otherwise the newline would become part of the last field.
        if (!s.empty() && s.back() == '\n')
            s.pop_back();
        Fields f;
        size_t start = 0;
        for (const std::string &name : kFields) {
            size_t tab = s.find('\t', start);
            // Fields absent from a frame appear as adjacent tabs and give empty strings, so later
            // names stay aligned. After the last tab the rest of the line is taken and start moves
            // to the end of the string, where substr still validly returns an empty string for
            // names left over.
            f[name] = s.substr(start, tab == std::string::npos ? std::string::npos : tab - start);
            start = tab == std::string::npos ? s.size() : tab + 1;
        }
        out.push_back(f);
    }
    pclose(pipe);
    return out;
}

/* What the outputs were handed, in record order. */
std::vector<Fields> handed;

// The output callback. It turns the packet into strings during the call, so nothing in handed
// refers to the packet afterwards. The keys starting with "#" are notes for the test; kFields has
// no such names, so they are never compared with tshark.
void RecordFields(Packet *p, void *, uint32_t, void *)
{
    Fields f = FromRecord(p);
    if (p->pppoeh != nullptr)
        f["#pppoe"] = "1";
    f["#datalink"] = std::to_string(datalink);
    handed.push_back(f);
}

/* Writes the frames as unified2 packet records and lets the spool reader
 * decode and dispatch them to one output, as a batch run does. */
std::vector<Fields> DecodeAsSpool(const std::vector<Frame> &frames)
{
    corvane_test::TempDir dir;
    std::string path = dir / "u2.1";
    Bytes spool;
    // One record per frame, in the order given, so the entry at index i of the result belongs to
    // frames[i].
    for (const Frame &f : frames) {
        u2w::PacketInfo info;
        info.linktype = (uint32_t)f.linktype;
        spool += u2w::PacketRecord(info, f.bytes);
    }
    u2w::WriteSpool(path, spool);

    // The callback appends to a file-level vector, so results of an earlier call must be dropped
    // first.
    handed.clear();
    spool_reading::Begin();
    corvane_conf->mpls_stack_depth = -1;
    corvane_conf->event_cache_size = 2048;
    AddFuncToOutputList(RecordFields, OUTPUT_TYPE__ALERT, nullptr);
    Spooler *s = spoolerOpen(nullptr, path.data(), 0);
    EXPECT_NE(s, nullptr);
    // Each record goes through header, body, processing and release in that order. The loop ends
    // at the first header that can't be read, which includes the end of the spool; frames lost
    // that way show up in the test's size check.
    if (s != nullptr) {
        while (spoolerReadRecordHeader(s) == 0) {
            EXPECT_EQ(spoolerReadRecord(s), 0);
            spoolerProcessRecord(s, 1);
            spoolerFreeRecord(&s->record);
        }
    }
    spool_reading::End(); /* closes s, which the reader registered */
    return handed;
}

/* tshark's view of the frames, in the order given; one pcap file per link
 * type. */
std::vector<Fields> TsharkView(const std::vector<Frame> &frames)
{
    // Sized in advance because the results arrive grouped by link type and are written back to
    // their original positions.
    std::vector<Fields> out(frames.size());
    // A classic pcap file states one link type for all its packets, so the frames are grouped by
    // it. Indexes within a group stay ascending.
    std::map<int, std::vector<size_t>> by_link;
    for (size_t i = 0; i < frames.size(); i++)
        by_link[frames[i].linktype].push_back(i);

    corvane_test::TempDir dir;
    for (auto &[linktype, indexes] : by_link) {
        std::string path = dir / ("link" + std::to_string(linktype) + ".pcap");
        // A handle with no capture behind it; it only supplies the link type and snapshot length
        // for the file header.
        pcap_t *dead = pcap_open_dead(PcapLinkType(linktype), 65535);
        EXPECT_NE(dead, nullptr);
        if (dead == nullptr)
            return {};
        pcap_dumper_t *dumper = pcap_dump_open(dead, path.c_str());
        EXPECT_NE(dumper, nullptr);
        if (dumper == nullptr)
            return {};
        for (size_t i : indexes) {
            struct pcap_pkthdr h{};
            // The index makes the timestamps rise with the frame order. Equal captured and
            // original lengths mark each frame as complete, so tshark doesn't treat it as cut
            // short.
            h.ts.tv_sec = 1700000000 + (time_t)i;
            h.caplen = h.len = (uint32_t)frames[i].bytes.size();
            // pcap_dump has the signature of a pcap_loop callback, hence the dumper passed as a
            // u_char pointer.
            pcap_dump((u_char *)dumper, &h, (const u_char *)frames[i].bytes.data());
        }
        // Closing flushes buffered packets to disk and must come before tshark reads the file.
        pcap_dump_close(dumper);
        pcap_close(dead);

        std::vector<Fields> theirs = RunTshark(path);
        EXPECT_EQ(theirs.size(), indexes.size()) << "link type " << linktype;
        // Line k of the output belongs to the k-th frame of this group. Stopping at the shorter of
        // the two sizes keeps the indexing in range when tshark printed too few or too many lines.
        for (size_t k = 0; k < indexes.size() && k < theirs.size(); k++)
            out[indexes[k]] = theirs[k];
    }
    return out;
}

// Runs both decoders over the same frames and compares them field by field at equal indexes. The
// size assertions stop the test before the loop, since a short result on either side would make
// that indexing invalid.
TEST(DecodeTshark, RecordAgreesWithTshark)
{
    if (system("command -v tshark >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "tshark is not installed";

    std::vector<Frame> frames = Frames();
    std::vector<Fields> theirs = TsharkView(frames);
    std::vector<Fields> ours = DecodeAsSpool(frames);
    ASSERT_EQ(theirs.size(), frames.size());
    ASSERT_EQ(ours.size(), frames.size());

    size_t compared = 0;
    std::map<int, size_t> compared_by_link;
    for (size_t i = 0; i < frames.size(); i++) {
        SCOPED_TRACE(frames[i].name);
        // Confirms that the link type in the spool record was the one in force while this frame
        // was decoded.
        EXPECT_EQ(ours[i]["#datalink"], std::to_string(frames[i].linktype));
        for (const std::string &field : kFields) {
            /* PPP payloads are left undecoded: tshark goes on to IP */
            if (!ours[i]["#pppoe"].empty() && field.rfind("pppoe.", 0) != 0 && field != "frame.protocols")
                continue;
            // Reading a missing key yields an empty string, so the comparison works both ways: a
            // value that only one side has is a failure too.
            EXPECT_EQ(ours[i][field], Normalise(field, theirs[i][field], frames[i].skip_outer)) << field;
            bool shown = !theirs[i][field].empty();
            compared += shown;
            // The entry is created even when nothing was shown, so a link type for which tshark
            // printed no field stays in the map with 0 and fails the check below.
            compared_by_link[frames[i].linktype] += shown;
        }
    }
    /* not a vacuous agreement on empty fields */
    EXPECT_GT(compared, frames.size() * 8);
    for (auto &[linktype, n] : compared_by_link)
        EXPECT_GE(n, 4u) << "link type " << linktype;
}

} // namespace
