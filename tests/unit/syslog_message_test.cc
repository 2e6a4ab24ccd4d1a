/* The bounded line of the syslog and CEF alert outputs: a text that does
 * not fit is cut at 1023 characters, and an escape pair is never split. */
#include "output-plugins/shared/syslog_message.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(SyslogAlertLine, CutsAtTheSyslogLimitWithoutSplittingEscapes)
{
    struct {
        const char *name;
        size_t prefix; /* characters already in the line */
        std::string text;
        std::string want_tail; /* what the text adds */
    } cases[] = {
        {"fits", 0, "a|b\\c", "a\\|b\\\\c"},
        {"plain cut", 1020, "abcdef", "abc"},
        {"pair fits exactly", 1021, "|x", "\\|"},
        {"pair does not fit", 1022, "|x", ""},
        {"char after a pair", 1020, "|xy", "\\|x"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SyslogAlertLine l;
        SyslogLineReset(&l);
        SyslogLineAppend(&l, std::string(c.prefix, 'p').c_str());
        SyslogLineAppendEscaped(&l, c.text.c_str(), "\\|");
        EXPECT_EQ(std::string(l.buf), std::string(c.prefix, 'p') + c.want_tail);
        EXPECT_EQ(l.len, c.prefix + c.want_tail.size());
        EXPECT_LE(l.len, 1023u);
    }
    SyslogAlertLine l;
    SyslogLineReset(&l);
    SyslogLineAppend(&l, std::string(2000, 'x').c_str());
    SyslogLineAppendDecimal(&l, 12345);
    EXPECT_EQ(std::string(l.buf), std::string(1023, 'x'));
}

} // namespace
