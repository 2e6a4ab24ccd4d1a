/* Runs of repeated failures.
 *
 * KqFailRun: a failure that can repeat for every alert (a receiver that
 * does not take them, a name that cannot be formed) is reported when its
 * run starts, with its reason, when it ends, with its count, and at any
 * exit while still open, with its count. */
#ifndef CORVANE_FAIL_RUN_H
#define CORVANE_FAIL_RUN_H

#include <stdint.h>

#include "util.h"

struct KqFailRun {
    /* Set by the owner: "<subject> fails (<reason>); <unit> are <outcome>
     * until it works again", "<subject> works again; <n> <unit> were
     * <outcome>", "<subject> still fails at exit; <n> <unit> were
     * <outcome>". */
    const char *subject = "";
    const char *unit = "alerts";
    const char *unit_one = "alert"; /* the unit when the count is 1 */
    const char *outcome = "dropped";
    bool info = false; /* LogMessage instead of ErrorMessage */
    uint64_t count = 0;
};

/* One more failure; the first of a run is reported with its reason. */
void KqFailRunFail(KqFailRun *r, const char *reason);

/* One more failure; the first of a run is reported by the given text, for an
 * output whose first message is fixed word for word. */
void KqFailRunFailWith(KqFailRun *r, const char *format, ...) CV_PRINTF(2, 3);

static inline bool KqFailRunOpen(const KqFailRun *r) { return r->count != 0; }

/* The run, if one is open, ends: reported with its count. */
void KqFailRunEnd(KqFailRun *r);

/* At exit or restart: a run still open is reported with its count. */
void KqFailRunExit(KqFailRun *r);

#endif
