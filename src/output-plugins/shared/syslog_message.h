/* What the syslog and CEF alert outputs share: their argument words
 * (openlog options, facility, level) and the bounded line an alert is
 * built in. */
#ifndef CORVANE_SYSLOG_MESSAGE_H
#define CORVANE_SYSLOG_MESSAGE_H

#include <stddef.h>
#include <stdint.h>

typedef struct _Packet Packet;

typedef struct _SyslogAlertArgs {
    int facility; /* LOG_AUTH unless configured */
    int level;    /* LOG_INFO unless configured */
    int options;  /* openlog flags */
} SyslogAlertArgs;

/* Tokens separated by blanks or '|', each option, facility or level name in
 * any case; a "$NAME" token stands for the variable's value.  keyword names
 * the plugin in the message for a missing argument text. */
SyslogAlertArgs ParseSyslogAlertArgs(char *args, const char *keyword);

/* syslog takes at most 1023 characters of text.  A line that would be
 * longer is cut there and still sent: a cut alert says more than none. */
#define SYSLOG_ALERT_LINE 1024

typedef struct _SyslogAlertLine {
    char buf[SYSLOG_ALERT_LINE];
    size_t len;
} SyslogAlertLine;

static inline void SyslogLineReset(SyslogAlertLine *l)
{
    l->len = 0;
    l->buf[0] = '\0';
}

void SyslogLineAppend(SyslogAlertLine *l, const char *text);
/* A backslash before every character of specials (CEF field quoting); an
 * escape pair is never split by the cut. */
void SyslogLineAppendEscaped(SyslogAlertLine *l, const char *text, const char *specials);
void SyslogLineAppendDecimal(SyslogAlertLine *l, long long value);
/* "%lu:%lu:%lu" of generator, signature and revision. */
void SyslogLineAppendIds(SyslogAlertLine *l, uint32_t gid, uint32_t sid, uint32_t rev);

/* Every IPv4 address text fits in 15 characters. */
#define SYSLOG_ADDR_LEN 16

/* The packet's IPv4 source and destination texts, each copied out of the
 * address library's shared buffer. */
void SyslogAlertAddresses(Packet *p, char src[SYSLOG_ADDR_LEN], char dst[SYSLOG_ADDR_LEN]);

#endif
