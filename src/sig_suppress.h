/* Signature suppression: generator and signature ids whose events are
 * dropped before any output sees them. */
#ifndef CORVANE_SIG_SUPPRESS_H
#define CORVANE_SIG_SUPPRESS_H

#include <stdint.h>

#include "conf.h"

#define SS_SINGLE 0x01
#define SS_RANGE  0x02

struct _SigSuppress_list {
    uint8_t ss_type;   /* SS_SINGLE or SS_RANGE */
    uint8_t flag;      /* deletion mark, only while an element is added */
    uint64_t gid;
    uint64_t ss_min;
    uint64_t ss_max;   /* equal to ss_min for a single id */
    struct _SigSuppress_list *next;
};

void ConfigSigSuppress(CorvaneConfig *cv, char *args);
int SigSuppressAddElement(SigSuppress_list **sHead, SigSuppress_list *sElement);
int SigSuppressUnlinkNode(SigSuppress_list **sHead, SigSuppress_list **cNode, SigSuppress_list **pNode);
void DisplaySigSuppress(SigSuppress_list **sHead);
int pbCheckSignatureSuppression(void *event);
void FreeSigSuppression(SigSuppress_list **i_head);

#endif
