/*
 * Turns the argument text of an alert output into a facility, a level and option flags, and builds
 * the text of one alert in a line of fixed size. The parser looks each token up in one word table,
 * whose kind decides which field of the result changes. The append functions share the line's buf
 * and len: each starts at len and leaves a NUL behind the text, so they can be called in any order
 * once the line has been reset.
 */
#include "output-plugins/shared/syslog_message.h"

#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <syslog.h>

#include "decode.h"
#include "kqutil/kq_ip.h"
#include "parser.h"
#include "util.h"

namespace {

enum WordKind { OPTION, FACILITY, LEVEL };

const struct {
    const char *name;
    WordKind kind;
    int value;
} syslog_words[] = {
    {"LOG_CONS", OPTION, LOG_CONS},         {"LOG_NDELAY", OPTION, LOG_NDELAY},
    {"LOG_PID", OPTION, LOG_PID},           {"LOG_NOWAIT", OPTION, LOG_NOWAIT},
    {"LOG_AUTH", FACILITY, LOG_AUTH},       {"LOG_DAEMON", FACILITY, LOG_DAEMON},
    {"LOG_LOCAL0", FACILITY, LOG_LOCAL0},   {"LOG_LOCAL1", FACILITY, LOG_LOCAL1},
    {"LOG_LOCAL2", FACILITY, LOG_LOCAL2},   {"LOG_LOCAL3", FACILITY, LOG_LOCAL3},
    {"LOG_LOCAL4", FACILITY, LOG_LOCAL4},   {"LOG_LOCAL5", FACILITY, LOG_LOCAL5},
    {"LOG_LOCAL6", FACILITY, LOG_LOCAL6},   {"LOG_LOCAL7", FACILITY, LOG_LOCAL7},
    {"LOG_USER", FACILITY, LOG_USER},       {"LOG_EMERG", LEVEL, LOG_EMERG},
    {"LOG_ALERT", LEVEL, LOG_ALERT},        {"LOG_CRIT", LEVEL, LOG_CRIT},
    {"LOG_ERR", LEVEL, LOG_ERR},            {"LOG_WARNING", LEVEL, LOG_WARNING},
    {"LOG_NOTICE", LEVEL, LOG_NOTICE},      {"LOG_INFO", LEVEL, LOG_INFO},
    {"LOG_DEBUG", LEVEL, LOG_DEBUG},
};

} // namespace

SyslogAlertArgs ParseSyslogAlertArgs(char *args, const char *keyword)
{
    // These defaults stay for whatever the arguments leave out, and are the whole result when
    // there are none.
    SyslogAlertArgs a = {LOG_AUTH, LOG_INFO, 0};
    if (args == nullptr) {
        ErrorMessage("No arguments to %s preprocessor!\n", keyword);
        return a;
    }
    int count = 0;
    char **toks = mSplit(args, " |", 31, &count, '\\');
    for (int i = 0; i < count; i++) {
        const char *word = toks[i];
        if (word[0] == '$') {
            // The value is compared as one word and not split again, so a variable can stand for a
            // single name only.
            word = VarGet(word + 1);
            if (word == nullptr)
                FatalError("Undefined variable %s\n", toks[i]);
        }
        bool known = false;
        for (const auto &w : syslog_words) {
            if (strcasecmp(word, w.name) != 0)
                continue;
            known = true;
            // Options add up, while a later facility or level replaces an earlier one: "LOG_PID
            // LOG_CONS LOG_ALERT LOG_ERR" gives both flags and LOG_ERR.
            if (w.kind == OPTION)
                a.options |= w.value;
            else if (w.kind == FACILITY)
                a.facility = w.value;
            else
                a.level = w.value;
            break;
        }
        if (!known)
            LogMessage("WARNING => Unrecognized syslog facility/priority: %s\n", word);
    }
    mSplitFree(&toks, count);
    return a;
}

void SyslogLineAppend(SyslogAlertLine *l, const char *text)
{
    // One byte is kept for the NUL: at len 1020 three more characters fit, at 1023 none. A len
    // above 1023 would wrap this unsigned difference.
    size_t room = SYSLOG_ALERT_LINE - 1 - l->len;
    size_t n = strnlen(text, room);
    memcpy(l->buf + l->len, text, n);
    l->len += n;
    l->buf[l->len] = '\0';
}

void SyslogLineAppendEscaped(SyslogAlertLine *l, const char *text, const char *specials)
{
    for (const char *c = text; *c != '\0'; c++) {
        bool escape = strchr(specials, *c) != nullptr;
        // At len 1022 a plain character still fits, but an escaped one needs two bytes and ends
        // the text.
        if (l->len + 1 + escape > SYSLOG_ALERT_LINE - 1)
            break;
        if (escape)
            l->buf[l->len++] = '\\';
        l->buf[l->len++] = *c;
    }
    l->buf[l->len] = '\0';
}

void SyslogLineAppendDecimal(SyslogAlertLine *l, long long value)
{
    char digits[24];
    snprintf(digits, sizeof(digits), "%lld", value);
    SyslogLineAppend(l, digits);
}

void SyslogLineAppendIds(SyslogAlertLine *l, uint32_t gid, uint32_t sid, uint32_t rev)
{
    SyslogLineAppendDecimal(l, gid);
    SyslogLineAppend(l, ":");
    SyslogLineAppendDecimal(l, sid);
    SyslogLineAppend(l, ":");
    SyslogLineAppendDecimal(l, rev);
}

void SyslogAlertAddresses(Packet *p, char src[SYSLOG_ADDR_LEN], char dst[SYSLOG_ADDR_LEN])
{
    const char *text = kqip_to_str(p->iph_api->iph_ret_src(p));
    // Copied before the next kqip_to_str call, which would overwrite the shared buffer.
    TavikStrncpy(src, text != nullptr ? text : "", SYSLOG_ADDR_LEN);
    text = kqip_to_str(p->iph_api->iph_ret_dst(p));
    TavikStrncpy(dst, text != nullptr ? text : "", SYSLOG_ADDR_LEN);
}
