/* Runs of repeated failures: the one wording every output reports them in. */
#include "output-plugins/shared/fail_run.h"

#include <stdarg.h>
#include <stdio.h>

#include "util.h"

// A macro so that the format and its arguments go straight on to LogMessage or ErrorMessage; the
// do-while makes it one statement, as the unbraced if in KqFailRunFail needs.
#define FailRunReport(r, ...)                                                                      \
    do {                                                                                           \
        if ((r)->info)                                                                             \
            LogMessage(__VA_ARGS__);                                                               \
        else                                                                                       \
            ErrorMessage(__VA_ARGS__);                                                             \
    } while (0)

void KqFailRunFail(KqFailRun *r, const char *reason)
{
    // Counts and tests in one step: the first failure sees 0 and reports, the second sees 1 and is
    // only counted.
    if (r->count++ == 0)
        FailRunReport(r, "%s fails (%s); %s are %s until it works again\n", r->subject, reason,
                      r->unit, r->outcome);
}

void KqFailRunFailWith(KqFailRun *r, const char *format, ...)
{
    if (r->count++ != 0)
        return;
    // A longer text is cut to 1023 characters and still terminated.
    char text[1024];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof(text), format, ap);
    va_end(ap);
    // Goes through "%s" because a percent sign in the finished text must not be read as a
    // conversion.
    FailRunReport(r, "%s", text);
}

/* The end of a run, "works again" or "still fails at exit", with its count. */
static void FailRunClose(KqFailRun *r, const char *how)
{
    // Closing with no run open is silent.
    if (r->count == 0)
        return;
    bool one = r->count == 1;
    FailRunReport(r, "%s %s; %llu %s %s %s\n", r->subject, how, static_cast<unsigned long long>(r->count),
                  one ? r->unit_one : r->unit, one ? "was" : "were", r->outcome);
    // Reset after the report, which still reads the count; the next failure then starts a new run.
    r->count = 0;
}

void KqFailRunEnd(KqFailRun *r) { FailRunClose(r, "works again"); }

void KqFailRunExit(KqFailRun *r) { FailRunClose(r, "still fails at exit"); }
