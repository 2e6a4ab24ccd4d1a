/* The statistics report of the packet counters, written one line per
 * LogMessage call so that syslog receives one message per line. */
#include "stats.h"

#include <inttypes.h>

#include "conf.h"
#include "util.h"

// Prints the packet counters as a text report, one LogMessage call per line. DropStats first
// writes the record totals as shares of all records, then walks a table of rows for the protocol
// breakdown as shares of all packets, and adds a wireless block only for 802.11 captures. Each
// table row pairs a format string with a pointer to a PacketCount member, so PrintRow can fetch
// the count from the global pc and let CalcPct work out its share. The counters are only read
// here, never reset, so a later report continues from the same counts.
struct StatRow {
    const char *format; /* label, then one count and one percentage */
    uint64_t PacketCount::*counter;
};

// Rows print in table order. Each format must take exactly one 64-bit count followed by one
// double, because PrintRow passes those two arguments to every row and the compiler's format
// warnings are switched off there.
static const StatRow protocol_rows[] = {
    {"      ETH: %-10" PRIu64 " (%.3f%%)\n", &PacketCount::eth},
    {"  ETHdisc: %-10" PRIu64 " (%.3f%%)\n", &PacketCount::ethdisc},
    {"     VLAN: %-10" PRIu64 " (%.3f%%)\n", &PacketCount::vlan},
    {"Nested VLAN: %-10" PRIu64 " (%.3f%%)\n", &PacketCount::nested_vlan},
    {"     IPV6: %-10" PRIu64 " (%.3f%%)\n", &PacketCount::ipv6},
    {"  IP6 EXT: %-10" PRIu64 " (%.3f%%)\n", &PacketCount::ip6ext},
    {"  IP6opts: %-10" PRIu64 " (%.3f%%)\n", &PacketCount::ipv6opts},
    {"  IP6disc: %-10" PRIu64 " (%.3f%%)\n", &PacketCount::ipv6disc},
    {"      IP4: %-10" PRIu64 " (%.3f%%)\n", &PacketCount::ip},
    {"  IP4disc: %-10" PRIu64 " (%.3f%%)\n", &PacketCount::ipdisc},
    {"    TCP 6: %-10" PRIu64 " (%.3f%%)\n", &PacketCount::tcp6},
    {"    UDP 6: %-10" PRIu64 " (%.3f%%)\n", &PacketCount::udp6},
    {"    ICMP6: %-10" PRIu64 " (%.3f%%)\n", &PacketCount::icmp6},
    {"  ICMP-IP: %-10" PRIu64 " (%.3f%%)\n", &PacketCount::embdip},
    {"      TCP: %-10" PRIu64 " (%.3f%%)\n", &PacketCount::tcp},
    {"      UDP: %-10" PRIu64 " (%.3f%%)\n", &PacketCount::udp},
    {"     ICMP: %-10" PRIu64 " (%.3f%%)\n", &PacketCount::icmp},
    {"  TCPdisc: %-10" PRIu64 " (%.3f%%)\n", &PacketCount::tdisc},
    {"  UDPdisc: %-10" PRIu64 " (%.3f%%)\n", &PacketCount::udisc},
    {"  ICMPdis: %-10" PRIu64 " (%.3f%%)\n", &PacketCount::icmpdisc},
    {"     FRAG: %-10" PRIu64 " (%.3f%%)\n", &PacketCount::frags},
    {"   FRAG 6: %-10" PRIu64 " (%.3f%%)\n", &PacketCount::frag6},
    {"      ARP: %-10" PRIu64 " (%.3f%%)\n", &PacketCount::arp},
    {"    EAPOL: %-10" PRIu64 " (%.3f%%)\n", &PacketCount::eapol},
    {"  ETHLOOP: %-10" PRIu64 " (%.3f%%)\n", &PacketCount::ethloopback},
    {"      IPX: %-10" PRIu64 " (%.3f%%)\n", &PacketCount::ipx},
    {"     MPLS: %-10" PRIu64 " (%.3f%%)\n", &PacketCount::mpls},
    {"    OTHER: %-10" PRIu64 " (%.3f%%)\n", &PacketCount::other},
    {"  DISCARD: %-10" PRIu64 " (%.3f%%)\n", &PacketCount::discards},
    {"InvChkSum: %-10" PRIu64 " (%.3f%%)\n", &PacketCount::invalid_checksums},
    {"   S5 G 1: %-10" PRIu64 " (%.3f%%)\n", &PacketCount::s5tcp1},
    {"   S5 G 2: %-10" PRIu64 " (%.3f%%)\n", &PacketCount::s5tcp2},
};

// These shares are also taken of all packets, not of the sum of the three rows.
static const StatRow wireless_rows[] = {
    {"    Management Packets: %-10" PRIu64 " (%.3f%%)\n", &PacketCount::wifi_mgmt},
    {"    Control Packets:    %-10" PRIu64 " (%.3f%%)\n", &PacketCount::wifi_control},
    {"    Data Packets:       %-10" PRIu64 " (%.3f%%)\n", &PacketCount::wifi_data},
};

static const char ruler[] = "===============================================================================\n";

// Share of cnt in total, in percent: 1 of 8 gives 12.5, printed as 12.500%. The result is not
// capped, so a cnt above total gives more than 100.
double CalcPct(uint64_t cnt, uint64_t total)
{
    double c = (double)cnt;
    double t = (double)total;
    // Avoids dividing by zero: 0 of 0 gives 0, while 5 of 0 gives 500.
    if (t == 0.0)
        return c * 100.0;
    return (c / t) * 100.0;
}

/* The format strings come from the tables above, never from outside. */
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
static void PrintRow(const StatRow &row, uint64_t total)
{
    // Read once, so the printed count and its percentage come from the same value.
    uint64_t v = pc.*row.counter;
    LogMessage(row.format, v, CalcPct(v, total));
}
#pragma GCC diagnostic pop

void DropStats(int exiting)
{
    (void)exiting; /* the report is the same on every occasion */

    const uint64_t records = pc.total_records;
    LogMessage("%s", ruler);
    LogMessage("Record Totals:\n");
    LogMessage("   Records:%12" PRIu64 "\n", records);
    LogMessage("   Events:%12" PRIu64 " (%.3f%%)\n", pc.total_events, CalcPct(pc.total_events, records));
    LogMessage("   Packets:%12" PRIu64 " (%.3f%%)\n", pc.total_packets, CalcPct(pc.total_packets, records));
    LogMessage("   Unknown:%12" PRIu64 " (%.3f%%)\n", pc.total_unknown, CalcPct(pc.total_unknown, records));
    LogMessage("   Suppressed:%12" PRIu64 " (%.3f%%)\n", pc.total_suppressed,
               CalcPct(pc.total_suppressed, records));

    // From here on the base of the percentages is packets instead of records.
    const uint64_t packets = pc.total_packets;
    LogMessage("%s", ruler);
    LogMessage("Packet breakdown by protocol (includes rebuilt packets):\n");
    for (const StatRow &row : protocol_rows) {
        // The only row left out when its count is zero; the others print even then.
        if (row.counter == &PacketCount::nested_vlan && pc.nested_vlan == 0)
            continue;
        PrintRow(row, packets);
    }
    // This is the counter used as the base above, not a sum of the printed rows.
    LogMessage("    Total: %-10" PRIu64 "\n", packets);

    if (datalink == DLT_IEEE802_11_VALUE) {
        LogMessage("%s", ruler);
        LogMessage("Wireless Stats:\n");
        LogMessage("Breakdown by type:\n");
        for (const StatRow &row : wireless_rows)
            PrintRow(row, packets);
    }
    LogMessage("%s", ruler);
}
