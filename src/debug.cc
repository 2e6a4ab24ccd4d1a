/* Debug tracing: categories selected by the bit mask in CORVANE_DEBUG.
 *
 * Traces go to standard output, or to syslog at debug priority in daemon
 * mode (the syslog flag alone does not move them). */
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>
#include <wchar.h>
#include <ctype.h>

#include <string>

#include "conf.h"
#include "util.h"

/* Location of the next trace; every call site stores both right before
 * calling DebugMessageFunc. */
const char *DebugMessageFile = NULL;
int DebugMessageLine = 0;

/* Read once per process, so a HUP re-initialisation keeps the mask. */
int debug_level = 0;
int debug_level_read = 0;

enum { DEBUG_BUF_SIZE = 1024 };

int GetDebugLevel(void)
{
    if (!debug_level_read) {
        const char *env = getenv("CORVANE_DEBUG");
        if (env != NULL) {
            /* Base from the prefix (0x, leading 0, decimal); text after the
             * number is ignored; only the low 32 bits count. */
            debug_level = (int)(uint32_t)strtoul(env, NULL, 0);
        }
        debug_level_read = 1;
    }
    return debug_level;
}

int DebugThis(int level)
{
    return (level & GetDebugLevel()) ? 1 : 0;
}

static void PrintLocation(void)
{
    if (DebugMessageFile != NULL)
        printf("%s:%d: ", DebugMessageFile, DebugMessageLine);
}

void DebugMessageFunc(int level, const char *format, ...)
{
    if (!(level & GetDebugLevel()))
        return;

    va_list ap;
    va_start(ap, format);

    if (corvane_conf == NULL || !CvDaemonMode()) {
        PrintLocation();
        vprintf(format, ap);
        va_end(ap);
        return;
    }

    /* The last byte stays zero and one more is left spare: prefix and text
     * together keep at most DEBUG_BUF_SIZE - 2 characters. */
    char buf[DEBUG_BUF_SIZE];
    const size_t room = sizeof(buf) - 1;
    size_t used = 0;

    memset(buf, 0, sizeof(buf));
    if (DebugMessageFile != NULL) {
        snprintf(buf, room, "%s:%d: ", DebugMessageFile, DebugMessageLine);
        used = strlen(buf);
    }
    if (vsnprintf(buf + used, room - used, format, ap) < 0)
        buf[used] = '\0';
    va_end(ap);

    syslog(LOG_DAEMON | LOG_DEBUG, "%s", buf);
}

void DebugWideMessageFunc(int level, const wchar_t *format, ...)
{
    if (!(level & GetDebugLevel()))
        return;

    PrintLocation();

    /* Standard output is byte-oriented (printf above and in every other
     * trace), so the wide text is converted here instead of being written
     * with the wide stream functions, which would fail on it. */
    wchar_t wbuf[DEBUG_BUF_SIZE] = {};
    va_list ap;
    va_start(ap, format);
    int n = vswprintf(wbuf, DEBUG_BUF_SIZE, format, ap);
    va_end(ap);
    if (n < 0) {
        /* vswprintf fails on a cut text; keep what fitted. */
        wbuf[DEBUG_BUF_SIZE - 1] = L'\0';
    }

    mbstate_t state;
    memset(&state, 0, sizeof(state));
    for (const wchar_t *w = wbuf; *w != L'\0'; w++) {
        char mb[MB_LEN_MAX];
        size_t len = wcrtomb(mb, *w, &state);
        if (len == (size_t)-1) {
            /* Not representable in the current locale. */
            memset(&state, 0, sizeof(state));
            fputc('?', stdout);
        } else {
            fwrite(mb, 1, len, stdout);
        }
    }
}

/* Configuration lines and plugin arguments can carry secrets (database
 * passwords, agent keys written as host/key). Traces print this masked
 * copy: the value after password=, passwd= or key= and, on a firewall
 * agent line, the part of an address after '/' become "****". */
std::string MaskSecrets(const char *text)
{
    if (text == NULL)
        return std::string();
    std::string out(text);
    auto is_end = [](char c) { return c == '\0' || c == ' ' || c == '\t' || c == ',' || c == '\n' || c == '\r'; };
    auto lower = [&out](size_t i) { return (char)tolower((unsigned char)out[i]); };
    auto mask_from = [&](size_t start) {
        size_t end = start;
        while (end < out.size() && !is_end(out[end]))
            end++;
        if (end == start)
            return start; /* empty value: the scan goes on from here */
        out.replace(start, end - start, "****");
        return start + 4;
    };

    static const char *const names[] = {"password", "passwd", "key"};
    for (size_t i = 0; i < out.size(); i++) {
        for (const char *name : names) {
            size_t n = strlen(name), k = 0;
            while (k < n && i + k < out.size() && lower(i + k) == name[k])
                k++;
            if (k != n || (i > 0 && isalnum((unsigned char)out[i - 1])))
                continue;
            size_t j = i + n;
            while (j < out.size() && (out[j] == ' ' || out[j] == '\t'))
                j++;
            if (j < out.size() && out[j] == '=') {
                j++;
                while (j < out.size() && (out[j] == ' ' || out[j] == '\t'))
                    j++;
                i = mask_from(j);
            }
            break;
        }
    }

    if (strcasestr(out.c_str(), "alert_fwsam") != NULL) {
        for (size_t i = out.find('/'); i != std::string::npos && i < out.size(); i = out.find('/', i))
            i = mask_from(i + 1);
    }
    return out;
}
