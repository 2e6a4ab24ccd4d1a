/* Signature suppression: the `config sig_suppress` list of generator and
 * signature ids and ranges, kept with little redundancy, printed at
 * start-up and consulted for every dispatched event. */
#include "sig_suppress.h"

#include <arpa/inet.h>
#include <inttypes.h>
#include <stdlib.h>
#include <string.h>

#include "unified2.h"
#include "util.h"

/* The generator id text of an item is converted from a buffer of this
 * size; a longer text is refused rather than cut. */
#define SS_GID_BUFFER 256

// Tests the SS_SINGLE bit, so a type without it is shown as RANGE; the matching code compares the
// whole value instead.
static const char *TypeName(const SigSuppress_list *e)
{
    return (e->ss_type & SS_SINGLE) ? "SINGLE" : "RANGE";
}

// Stops the program on text that does not convert, so callers can use the result unchecked.
static uint64_t ConvertId(char *text)
{
    unsigned long value = 0;
    if (CVNStrtoul(text, &value) != 0)
        FatalError("[%s] \n", "ConfigSigSuppress");
    return value;
}

/* Parses one item "[gid:]sid" or "[gid:]min-max" into an element. */
static void ParseSigSuppressItem(char *item, SigSuppress_list *e)
{
    int gid_count = 0;
    char **gid_toks = mSplit(item, ":", 2, &gid_count, 0);
    char *sig_text = nullptr;

    if (gid_count == 1) {
        DEBUG_MSG(DEBUG_SID_SUPPRESS_PARSE, "Defaulting gid 1 for toks [%s]\n", item);
        // An item without a generator id belongs to generator 1: "2000" means the same as
        // "1:2000".
        e->gid = 1;
        /* the whole item, so that a stray ':' ("1:", ":5") is refused
         * instead of vanishing in the split */
        sig_text = item;
    } else if (gid_count == 2) {
        char gid_buf[SS_GID_BUFFER] = {0};
        // A nonzero result means the text did not fit. Going on with a cut id would suppress
        // events of a different generator.
        if (TavikStrncpy(gid_buf, gid_toks[0], sizeof(gid_buf)) != 0)
            FatalError("[%s()]: gid value too long for [%s]\n", "ConfigSigSuppress", item);
        e->gid = ConvertId(gid_buf);
        // sig_text now points into the split result, so gid_toks has to stay allocated until the
        // range has been parsed.
        sig_text = gid_toks[1];
        DEBUG_MSG(DEBUG_SID_SUPPRESS_PARSE, "Using gid [%" PRIu64 "] for toks [%s]\n", e->gid, sig_text);
    } else {
        FatalError("[%s()]: Invalid gid split value for [%s]\n", "ConfigSigSuppress", item);
    }

    int range_count = 0;
    char **range_toks = mSplit(sig_text, "-", 0, &range_count, 0);
    if (range_count == 1) {
        e->ss_type = SS_SINGLE;
        // Converts the whole text, not the single token, so that a stray '-' reaches the number
        // check as a stray ':' does above. Storing the id as both ends lets a single be printed
        // like a range.
        e->ss_min = ConvertId(sig_text);
        e->ss_max = e->ss_min;
        DEBUG_MSG(DEBUG_SID_SUPPRESS_PARSE, "Single element gid[%" PRIu64 "] sid[%" PRIu64 "] \n",
                  e->gid, e->ss_min);
    } else if (range_count == 2) {
        e->ss_type = SS_RANGE;
        DEBUG_MSG(DEBUG_SID_SUPPRESS_PARSE, "Got range [%s] : [%s] [%s] \n", sig_text, range_toks[0],
                  range_toks[1]);
        e->ss_min = ConvertId(range_toks[0]);
        e->ss_max = ConvertId(range_toks[1]);
        if (e->ss_max < e->ss_min)
            FatalError("[%s()], Min greater than max, invalid range [%s] \n", "ConfigSigSuppress",
                       sig_text);
        // With this test and the one before it, a parsed range has ss_min below ss_max and so
        // spans at least two ids. A lone id has to be written as a single.
        if (e->ss_max == e->ss_min)
            FatalError("[%s()], Min equal than max, invalid range [%s] \n", "ConfigSigSuppress",
                       sig_text);
    } else {
        FatalError("element[%s] is an invalid range \n", sig_text);
    }

    // The failing branches above end the program, so only a fully parsed item gets here and has
    // its tokens released.
    mSplitFree(&range_toks, range_count);
    mSplitFree(&gid_toks, gid_count);
}

// Adds each comma-separated item to the list in the order written. "2000,3:20-30" yields a single
// 2000 for generator 1 and a range 20 to 30 for generator 3. A null configuration or argument text
// leaves the list unchanged.
void ConfigSigSuppress(CorvaneConfig *cv, char *args)
{
    if (cv == nullptr || args == nullptr)
        return;

    /* The list belongs to the active record (the command-line record while
     * the file is read); the merge moves it into the file record. */
    SigSuppress_list **head = corvane_conf ? CVGetSigSuppressHead() : &cv->ssHead;

    int count = 0;
    char **items = mSplit(args, ",", 0, &count, 0);
    for (int i = 0; i < count; i++) {
        // Zeroed anew for each item, so nothing carries over from the last one. It can live on the
        // stack because the list stores copies.
        SigSuppress_list element = {};
        ParseSigSuppressItem(items[i], &element);
        // A result of 0 also covers an item that the list already contains; 1 means it could not
        // be handled.
        if (SigSuppressAddElement(head, &element) == 1)
            FatalError("[%s()], unrecoverable call to SigSuppressAddElement() \n", "ConfigSigSuppress");
    }
    mSplitFree(&items, count);
}

// Returns a heap node for the list to own, or null when memory runs out. The flag and link are
// cleared so that the copy starts unmarked and can serve as the tail.
static SigSuppress_list *CopyElement(const SigSuppress_list *e)
{
    SigSuppress_list *n = static_cast<SigSuppress_list *>(calloc(1, sizeof(SigSuppress_list)));
    if (n == nullptr)
        return nullptr;
    *n = *e;
    n->flag = 0;
    n->next = nullptr;
    return n;
}

/* Compares a new range with a range of the list; 1 when the list entry
 * covers it (possibly after widening the entry). */
static int MergeRange(SigSuppress_list *n, const SigSuppress_list *e)
{
    static const char *fn = "SigSuppressAddElement";
    // These four comparisons feed only the trace below; the decisions are made by the conditions
    // after it.
    int c0 = n->ss_min >= e->ss_min;
    int c1 = e->ss_min >= n->ss_max;
    int c2 = e->ss_max >= n->ss_min;
    int c3 = n->ss_max >= e->ss_max;
    DEBUG_MSG(DEBUG_SID_SUPPRESS,
              "[%s()]: Comparing Signature intersection comp0:[%d] comp1:[%d] comp2:[%d] comp3:[%d]\n"
              "Signature Suppress configuration entry: gid:[%" PRIu64 "] sid min:[%" PRIu64
              "] sid max:[%" PRIu64 "]\n"
              "Signature Suppress list entry:          gid:[%" PRIu64 "] sid min:[%" PRIu64
              "] sid max:[%" PRIu64 "]\n\n",
              fn, c0, c1, c2, c3, e->gid, e->ss_min, e->ss_max, n->gid, n->ss_min, n->ss_max);

    // The new range lies inside the entry, ends included, so nothing changes: 12-18 or 10-20
    // against an entry 10-20.
    if (n->ss_min <= e->ss_min && e->ss_min < n->ss_max && e->ss_max <= n->ss_max) {
        DEBUG_MSG(DEBUG_SID_SUPPRESS,
                  "[%s()]: Signature Suppress configuration entry  gid:[%" PRIu64 "] sid min:[%" PRIu64
                  "] sid max:[%" PRIu64 "] is INCLUDED in \n"
                  "Signature Suppress list entry gid:[%" PRIu64 "] sid min:[%" PRIu64
                  "] sid max:[%" PRIu64 "]\n\n",
                  fn, e->gid, e->ss_min, e->ss_max, n->gid, n->ss_min, n->ss_max);
        return 1;
    }

    // Against an entry 10-20, a new 5-15 overlaps on the low side and gives 5-20, while 15-30
    // overlaps on the high side and gives 10-30. A new 5-30 encloses the entry and meets neither
    // test, and 21-30 only adjoins it; both return 0, leaving the entry as it is.
    int low_side = e->ss_min < n->ss_min && n->ss_min <= e->ss_max && e->ss_max <= n->ss_max;
    int high_side = n->ss_min < e->ss_min && e->ss_min < n->ss_max && n->ss_max < e->ss_max;
    if (!low_side && !high_side)
        return 0;

    DEBUG_MSG(DEBUG_SID_SUPPRESS,
              "[%s()]: Signature Suppress list entry  gid:[%" PRIu64 "] sid min:[%" PRIu64
              "] sid max:[%" PRIu64 "] and\n"
              "Signature Suppress configuration entry  gid:[%" PRIu64 "] sid min:[%" PRIu64
              "] sid max:[%" PRIu64 "] share some intesection, altering list entry. \n\n",
              fn, n->gid, n->ss_min, n->ss_max, e->gid, e->ss_min, e->ss_max);
    // Just one end really moves, since the other end of the new range lies within the entry.
    // Afterwards the entry covers the new range completely, which the result 1 promises.
    if (e->ss_min <= n->ss_min)
        n->ss_min = e->ss_min;
    if (e->ss_max >= n->ss_max)
        n->ss_max = e->ss_max;
    DEBUG_MSG(DEBUG_SID_SUPPRESS,
              "[%s()]: Modified Signature Suppress list entry gid:[%" PRIu64 "] sid min:[%" PRIu64
              "] sid max:[%" PRIu64 "] \n",
              fn, n->gid, n->ss_min, n->ss_max);
    return 1;
}

[[noreturn]] static void UnknownType(const SigSuppress_list *e)
{
    FatalError("[%s()]: Unknown type[%d] for Signature Suppress configuration entry gid:[%" PRIu64
               "] sid min:[%" PRIu64 "] max sid:[%" PRIu64 "] \n",
               "SigSuppressAddElement", e->ss_type, e->gid, e->ss_min, e->ss_max);
}

// Returns 0 when the element was added or is already covered, and 1 on a null argument, a failed
// copy or unlink, or a single that meets an entry of unknown type. A single can stop at the first
// entry that covers it. A range walks the whole list, because it may swallow several singles and
// widen several ranges.
int SigSuppressAddElement(SigSuppress_list **sHead, SigSuppress_list *sElement)
{
    static const char *fn = "SigSuppressAddElement";
    SigSuppress_list *e = sElement;

    if (sHead == nullptr || e == nullptr)
        return 1;

    // There is nothing to compare with in an empty list, so the copy becomes the head at once.
    if (*sHead == nullptr) {
        *sHead = CopyElement(e);
        return *sHead == nullptr ? 1 : 0;
    }

    int covered = 0;
    int delete_pending = 0;
    for (SigSuppress_list *n = *sHead; n != nullptr; n = n->next) {
        // Ids are unique only within a generator, so entries of other generators are left out of
        // the comparison.
        if (n->gid != e->gid)
            continue;

        if (e->ss_type == SS_SINGLE) {
            if (n->ss_type == SS_SINGLE) {
                if (n->ss_min == e->ss_min) {
                    DEBUG_MSG(DEBUG_SID_SUPPRESS,
                              "[%s()], Signature Suppress configuration entry type:[SINGLE] gid:[%" PRIu64
                              "] sid:[%" PRIu64 "] was not added because it is already in present.\n",
                              fn, e->gid, e->ss_min);
                    // Leaving in mid-walk loses nothing, because a single does not flag or widen
                    // any entry on the way.
                    return 0;
                }
            } else if (n->ss_type == SS_RANGE) {
                if (n->ss_min <= e->ss_min && e->ss_min <= n->ss_max) {
                    DEBUG_MSG(DEBUG_SID_SUPPRESS,
                              "[%s()], Signature Suppress configuration entry gid:[%" PRIu64 "] sid[%" PRIu64
                              "] already covered by\n"
                              "Signature Suppress configuration list element type:[RANGE] gid:[%" PRIu64
                              "] sid min:[%" PRIu64 "] sid max:[%" PRIu64 "].\n",
                              fn, e->gid, e->ss_min, n->gid, n->ss_min, n->ss_max);
                    return 0;
                }
            } else {
                return 1;
            }
        } else if (e->ss_type == SS_RANGE) {
            if (n->ss_type == SS_SINGLE) {
                if (e->ss_min <= n->ss_min && n->ss_min <= e->ss_max) {
                    // Only marks the node, since unlinking needs its predecessor and would disturb
                    // this walk. Both ends count: a new 100-200 marks singles 100, 150 and 200.
                    n->flag = 1;
                    delete_pending = 1;
                    DEBUG_MSG(DEBUG_SID_SUPPRESS,
                              "[%s()], Signature Suppress configuration gid:[%" PRIu64 "] sid:[%" PRIu64
                              "] flagged for deletion from list,\n"
                              "Element is intersecting with Signature Suppress list  range gid[%" PRIu64
                              "] sid min:[%" PRIu64 "] sid max:[%" PRIu64 "]\n\n",
                              fn, n->gid, n->ss_min, e->gid, e->ss_min, e->ss_max);
                }
            } else if (n->ss_type == SS_RANGE) {
                // The walk goes on after a merge, so one range can widen several entries. With
                // 10-20 and 30-40 in the list, a new 15-35 turns them into 10-35 and 15-40, which
                // stay separate nodes.
                if (MergeRange(n, e))
                    covered = 1;
            } else {
                UnknownType(n);
            }
        } else {
            UnknownType(e);
        }
    }

    // The marked singles go even when the range was merged instead of added, because the widened
    // entry spans the whole new range and therefore them as well.
    if (delete_pending) {
        SigSuppress_list *c = *sHead;
        SigSuppress_list *p = *sHead;
        while (c != nullptr) {
            if (!c->flag) {
                // p trails as the last node kept, which the unlink needs as predecessor. At the
                // head both pointers name the same node.
                p = c;
                c = c->next;
                continue;
            }
            DEBUG_MSG(DEBUG_SID_SUPPRESS,
                      "[%s(), unlinking Signature Suppress list entry type:[%d] gid:[%" PRIu64
                      "] sid_min:[%" PRIu64 "] sid_max:[%" PRIu64 "] \n",
                      fn, c->ss_type, c->gid, c->ss_min, c->ss_max);
            // The call itself moves c to the following node, so this branch must not advance it
            // again.
            if (SigSuppressUnlinkNode(sHead, &c, &p) != 0)
                return 1;
        }
    }

    // Reached with covered at 0 for a single that no entry contains, and for a range that no entry
    // absorbed.
    if (!covered) {
        SigSuppress_list *n = CopyElement(e);
        if (n == nullptr)
            return 1;
        /* The deletion step may have freed the entry that ended the first
         * walk, so the tail is looked up afresh. */
        if (*sHead == nullptr) {
            *sHead = n;
        } else {
            SigSuppress_list *tail = *sHead;
            while (tail->next != nullptr)
                tail = tail->next;
            tail->next = n;
        }
        DEBUG_MSG(DEBUG_SID_SUPPRESS,
                  "[%s()], Signature Suppress configuration entry type:[%s] gid:[%" PRIu64 "] sid min:[%" PRIu64
                  "] sid max:[%" PRIu64 "] added to Signature Suppress list.\n",
                  fn, TypeName(n), n->gid, n->ss_min, n->ss_max);
    }
    return 0;
}

// Frees one node and leaves cNode on its successor, so a caller can keep walking. Unless cNode is
// the head, pNode must be the node directly before it; the link is written through it without a
// check. Returns 1, with nothing changed, if a pointer or what it points to is null.
int SigSuppressUnlinkNode(SigSuppress_list **sHead, SigSuppress_list **cNode, SigSuppress_list **pNode)
{
    if (sHead == nullptr || *sHead == nullptr || cNode == nullptr || *cNode == nullptr ||
        pNode == nullptr || *pNode == nullptr)
        return 1;

    // The link is read first because it is part of the node about to be freed.
    SigSuppress_list *next = (*cNode)->next;
    if (*cNode == *sHead) {
        // Removing the head moves all three pointers to the successor, since pNode named the freed
        // node too. If that was the sole node, all three become null, which ends the caller's
        // loop.
        free(*cNode);
        *sHead = next;
        *cNode = next;
        *pNode = next;
    } else {
        (*pNode)->next = next;
        free(*cNode);
        *cNode = next;
    }
    return 0;
}

// Only reads the list. An empty list still gets the frame, with a line saying so, while a null
// argument prints nothing.
void DisplaySigSuppress(SigSuppress_list **sHead)
{
    if (sHead == nullptr)
        return;

    LogMessage("\n\n+[ Signature Suppress list ]+\n----------------------------\n");
    if (*sHead == nullptr)
        LogMessage("+[No entry in Signature Suppress List]+\n");
    for (SigSuppress_list *e = *sHead; e != nullptr; e = e->next)
        LogMessage("-- Element type:[%s] gid:[%" PRIu64 "] sid min:[%" PRIu64 "] sid max:[%" PRIu64 "] \n",
                   (e->ss_type & SS_SINGLE) ? "SINGLE" : "RANGE ", e->gid, e->ss_min, e->ss_max);
    LogMessage("----------------------------\n+[ Signature Suppress list ]+\n\n");
}

// Returns 1 if the event is to be suppressed, else 0. The event must begin with the
// Unified2EventCommon fields, with its ids in network byte order. Without an event, a
// configuration or a list head, nothing is suppressed.
int pbCheckSignatureSuppression(void *event)
{
    if (event == nullptr || corvane_conf == nullptr)
        return 0;
    SigSuppress_list **head = CVGetSigSuppressHead();
    if (head == nullptr)
        return 0;

    const Unified2EventCommon *common = static_cast<const Unified2EventCommon *>(event);
    // Both ids must be in host order before they are compared with the parsed numbers. They are
    // 32-bit values widened to the 64 bits of the list entries.
    uint64_t gid = ntohl(common->generator_id);
    uint64_t sid = ntohl(common->signature_id);

    for (SigSuppress_list *e = *head; e != nullptr; e = e->next) {
        if (e->gid != gid)
            continue;
        if (e->ss_type == SS_SINGLE) {
            if (e->ss_min == sid) {
                // Returning on the first hit counts an event once, even when overlapping ranges
                // would each match it.
                SigSuppressCount();
                return 1;
            }
        } else if (e->ss_type == SS_RANGE) {
            // Both ends belong to the range: 20-30 suppresses 20 and 30 as well.
            if (e->ss_min <= sid && sid <= e->ss_max) {
                SigSuppressCount();
                return 1;
            }
        } else {
            // Reached only by an entry of the event's own generator, as the others are passed over
            // before their type is looked at.
            FatalError("[%s()], Unknown Signature suppress type \n", "pbCheckSignatureSuppression");
        }
    }
    return 0;
}

// Frees every node and resets the caller's head to null, so a second call finds an empty list and
// does nothing.
void FreeSigSuppression(SigSuppress_list **i_head)
{
    if (i_head == nullptr)
        return;
    SigSuppress_list *e = *i_head;
    while (e != nullptr) {
        // Saved before the node is freed, as the link goes with it.
        SigSuppress_list *next = e->next;
        free(e);
        e = next;
    }
    *i_head = nullptr;
}
