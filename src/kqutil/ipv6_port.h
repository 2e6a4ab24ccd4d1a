/* Address equality for code that names the address type tavik_ip. */
#ifndef CORVANE_IPV6_PORT_H
#define CORVANE_IPV6_PORT_H

#include "kqutil/kq_ip.h"

typedef struct _ip tavik_ip;

/* Prefixes and the unset address are not considered; the raw words are
 * compared as stored, so the host's byte order does not matter. */
static inline int kqip_equal(tavik_ip ip1, tavik_ip ip2)
{
    if (ip1.family != ip2.family)
        return 0;
    if (ip1.family == AF_INET)
        return ip1.ip.u6_addr32[0] == ip2.ip.u6_addr32[0];
    if (ip1.family == AF_INET6)
        return ip1.ip.u6_addr32[0] == ip2.ip.u6_addr32[0] &&
               ip1.ip.u6_addr32[1] == ip2.ip.u6_addr32[1] &&
               ip1.ip.u6_addr32[2] == ip2.ip.u6_addr32[2] &&
               ip1.ip.u6_addr32[3] == ip2.ip.u6_addr32[3];
    return 0;
}

#endif
