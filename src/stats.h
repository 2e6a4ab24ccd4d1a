/* The statistics report of the packet counters. */
#ifndef CORVANE_STATS_H
#define CORVANE_STATS_H

#include <stdint.h>

/* The link type of 802.11 captures; it adds the wireless block. */
#define DLT_IEEE802_11_VALUE 105

double CalcPct(uint64_t cnt, uint64_t total);
void DropStats(int exiting);

#endif
