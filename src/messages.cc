/* Information, error and fatal-error messages, and the start-up banner.
 *
 * Messages go to syslog (facility daemon) in daemon mode or with the syslog
 * flag, otherwise to standard error.  Nothing here adds a prefix, a time
 * stamp or a newline: callers end their own texts. */
#include <stdarg.h>
#include <stdio.h>
#include <syslog.h>
#include <unistd.h>

#include "conf.h"
#include "corvane.h"
#include "util.h"

const char *VER_MAJOR = "2";
const char *VER_MINOR = "1";
const char *VER_REVISION = "13";
const char *VER_BUILD = "327";

/* Build suffixes shown after the version; kept apart from the banner text
 * so a release edits only these constants. */
static const char *VER_SUFFIX_DEBUG = " DEBUG";
static const char *VER_SUFFIX_FEATURES = " IPv6 TCL";

static const char *BANNER_CREDIT_1 = "Unified2 alert spool processor";
static const char *BANNER_CREDIT_2 = "Reads the engine's spool, feeds the outputs";

/* syslog keeps at most 1023 characters of a text, and so does a fatal error
 * whatever its destination. */
enum { MESSAGE_BUF_SIZE = 1024 };

static int MessagesToSyslog(void)
{
    return CvDaemonMode() || CvLogSyslog();
}

/* Formats into a fixed buffer, cutting silently; a formatting failure
 * leaves an empty text rather than undefined bytes. */
static void FormatCut(char *buf, size_t size, const char *format, va_list ap)
{
    buf[0] = '\0';
    if (vsnprintf(buf, size, format, ap) < 0)
        buf[0] = '\0';
}

void OpenProcessSyslog(void)
{
    openlog("corvane", LOG_PID | LOG_CONS, LOG_DAEMON);
}

void RestoreProcessSyslog(void)
{
    closelog();
    if (corvane_conf != nullptr && MessagesToSyslog())
        OpenProcessSyslog();
}

static void RouteMessage(int priority, const char *format, va_list ap)
{
    if (MessagesToSyslog()) {
        char buf[MESSAGE_BUF_SIZE];
        FormatCut(buf, sizeof(buf), format, ap);
        /* The text is an argument, never a format: a '%' in a file name
         * reaches syslog unchanged. */
        syslog(LOG_DAEMON | priority, "%s", buf);
    } else {
        vfprintf(stderr, format, ap);
    }
}

void LogMessage(const char *format, ...)
{
    if (corvane_conf == NULL)
        return;
    /* Daemon mode implies quiet, yet daemon messages still reach syslog. */
    if (CvLogQuiet() && !MessagesToSyslog())
        return;

    va_list ap;
    va_start(ap, format);
    RouteMessage(LOG_NOTICE, format, ap);
    va_end(ap);
}

void ErrorMessage(const char *format, ...)
{
    if (corvane_conf == NULL)
        return;

    va_list ap;
    va_start(ap, format);
    RouteMessage(LOG_ERR, format, ap);
    va_end(ap);
}

void FatalError(const char *format, ...)
{
    char buf[MESSAGE_BUF_SIZE];
    va_list ap;

    va_start(ap, format);
    FormatCut(buf, sizeof(buf), format, ap);
    va_end(ap);

    if (corvane_conf != NULL && MessagesToSyslog()) {
        syslog(LOG_DAEMON | LOG_ERR, "FATAL ERROR: %s", buf);
    } else {
        fprintf(stderr, "ERROR: %s", buf);
        fprintf(stderr, "Fatal Error, Quitting..\n");
    }

    CleanExit(1);

    /* CleanExit comes back only when a clean exit is already running, i.e.
     * the clean-up itself failed; no caller survives a return from here. */
    fflush(stdout);
    fflush(stderr);
    _exit(1);
}

int DisplayBanner(void)
{
    fprintf(stderr,
            "\n"
            "  ______   -*> Corvane <*-\n"
            " / ,,_  \\  Version %s.%s.%s (Build %s)%s%s\n"
            " |o\"  )~|  %s\n"
            " + '''' +  %s\n"
            "\n",
            VER_MAJOR, VER_MINOR, VER_REVISION, VER_BUILD,
            VER_SUFFIX_DEBUG, VER_SUFFIX_FEATURES,
            BANNER_CREDIT_1, BANNER_CREDIT_2);
    return 0;
}
