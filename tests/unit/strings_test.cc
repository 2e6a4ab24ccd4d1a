/* Allocation, bounded writers, trimming, number conversion, search and
 * bounds-checked copies.  Fatal cases run in forked children. */
#include <gtest/gtest.h>

#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "conf.h"
#include "fixtures/child_process.h"
#include "util.h"

using corvane_test::ChildResult;
using corvane_test::RunInChild;

#if defined(__SANITIZE_ADDRESS__)
/* Lets a huge calloc fail with null, as it does without the sanitizer, so
 * the out-of-memory path itself is tested. */
extern "C" const char *__asan_default_options() { return "allocator_may_return_null=1"; }
#endif

namespace {

// The explicit length keeps embedded NULs, so padding and text after a terminator can be compared.
// The caller must make sure that n bytes are readable.
std::string Bytes(const char *buf, size_t n) { return std::string(buf, n); }

/* The exact standard error of a fatal error raised before a record exists. */
std::string Fatal(const std::string &text) { return "ERROR: " + text + "Fatal Error, Quitting..\n"; }

/* The sanitizer notes a refused allocation on standard error itself. */
std::string WithoutSanitizerNotes(const std::string &err)
{
    std::string kept;
    size_t pos = 0;
    while (pos < err.size()) {
        size_t nl = err.find('\n', pos);
        // A last line without a newline runs to the end of the text, so it is kept or dropped like
        // the others.
        size_t end = nl == std::string::npos ? err.size() : nl + 1;
        // Lines starting with "==" are dropped whole: "==7==note\nERROR: x\n" becomes "ERROR:
        // x\n".
        if (err.compare(pos, 2, "==") != 0)
            kept += err.substr(pos, end - pos);
        pos = end;
    }
    return kept;
}

// Runs the body in a child, since a fatal error ends the process, and checks both the exit status
// and the complete error text. Clearing corvane_conf selects the message form used before a record
// exists; the parent's pointer is unaffected.
void ExpectFatal(const std::function<void()> &body, const std::string &text)
{
    ChildResult r = RunInChild([&] {
        corvane_conf = nullptr;
        body();
    });
    // A body that returns normally ends with status 0, as the CVNStrtoul cases show, so a missing
    // fatal error is caught here.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(WithoutSanitizerNotes(r.err), Fatal(text));
}

} // namespace

/* ---- allocation -------------------------------------------------------- */

TEST(AllocTest, BlocksAreZeroFilledAndFailuresAreFatal)
{
    unsigned char *block = static_cast<unsigned char *>(TavikAlloc(64));
    for (int i = 0; i < 64; i++)
        ASSERT_EQ(block[i], 0);
    free(block);

    // Being volatile, the size is unknown at compile time, so the compiler can neither warn about
    // it nor assume the outcome of the allocation. The expected text needs a 64-bit unsigned long.
    volatile unsigned long huge = ULONG_MAX;
    ExpectFatal([&] { TavikAlloc(huge); }, "Unable to allocate memory!  (18446744073709551615 requested)\n");
    // TavikAlloc2 prints the caller's own format and arguments in place of the standard text.
    ExpectFatal([&] { TavikAlloc2(huge, "no room for %s table\n", "signature"); },
                "no room for signature table\n");
}

static int sp_calls = 0;
// Stands in for the owner's budget function. It frees nothing and returns 0, after which SPAlloc
// still has to deliver the block.
static int CountOverBudget(struct _SPMemControl *spmc)
{
    sp_calls++;
    spmc->fault_count = 99; /* SPAlloc must leave this to the owner */
    return 0;
}

TEST(AllocTest, SPAllocCallsTheBudgetFunctionOnlyWhenExceeded)
{
    struct Case {
        // The limit is 100 with 90 in use. Asking for 10 reaches exactly 100 and is allowed;
        // asking for 11 makes 101 and calls the function once.
        unsigned long request;
        int calls;
    } cases[] = {{10, 0}, {11, 1}};
    for (const Case &c : cases) {
        struct _SPMemControl spmc = {100, 90, nullptr, CountOverBudget, 0};
        sp_calls = 0;
        void *p = SPAlloc(c.request, &spmc);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(sp_calls, c.calls);
        // Usage grows by the request even past the limit, to 101 in the second case.
        EXPECT_EQ(spmc.mem_usage, 90 + c.request);
        free(p);
    }

    volatile unsigned long huge = ULONG_MAX;
    ExpectFatal(
        [&] {
            // The request equals the limit, so the budget is not exceeded and the null function is
            // never called. The message counts the refused request as already in use.
            struct _SPMemControl spmc = {ULONG_MAX, 0, nullptr, nullptr, 0};
            SPAlloc(huge, &spmc);
        },
        "Unable to allocate memory!  (18446744073709551615 requested, 18446744073709551615 in use)\n");
}

/* ---- bounded writers --------------------------------------------------- */

TEST(BoundedTest, SnprintfReportsFitAndCut)
{
    // A return of 0 means the text fitted and 1 that it was cut. The size includes the terminator:
    // 8 bytes hold seven characters, and a size of 1 holds only the empty string.
    struct Case {
        size_t size;
        const char *text;
        int ret;
        const char *kept;
    } cases[] = {
        {8, "1234567", 0, "1234567"},
        {8, "12345678", 1, "1234567"},
        {1, "x", 1, ""},
        {1, "", 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        char buf[16];
        memset(buf, 'Z', sizeof(buf));
        EXPECT_EQ(TavikSnprintf(buf, c.size, "%s", c.text), c.ret);
        EXPECT_STREQ(buf, c.kept);
        EXPECT_EQ(buf[c.size], 'Z'); /* nothing written past the bound */
    }

    char buf[8];
    // Bad arguments give -1, so callers can tell them from a cut, which gives 1.
    EXPECT_EQ(TavikSnprintf(nullptr, 8, "x"), -1);
    EXPECT_EQ(TavikSnprintf(buf, 0, "x"), -1);
    EXPECT_EQ(TavikSnprintf(buf, sizeof(buf), nullptr), -1);
}

TEST(BoundedTest, SnprintfAppendKeepsTheTextAlreadyThere)
{
    // Ten characters are already there and the bound is 16, which leaves room for five more and
    // the terminator. The sixth letter is lost and 1 is returned.
    struct Case {
        const char *append;
        int ret;
        const char *result;
    } cases[] = {
        {"ABCDE", 0, "0123456789ABCDE"},
        {"ABCDEF", 1, "0123456789ABCDE"},
        {"", 0, "0123456789"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.append);
        // One byte more than the bound passed below, so index 16 can act as a guard.
        char buf[17];
        memset(buf, 'Z', sizeof(buf));
        strcpy(buf, "0123456789");
        EXPECT_EQ(TavikSnprintfAppend(buf, 16, "%s", c.append), c.ret);
        EXPECT_STREQ(buf, c.result);
        EXPECT_EQ(buf[16], 'Z');
    }

    /* A buffer without a terminator is emptied first. */
    char buf[16];
    // With no NUL in its 16 bytes the buffer has no end to append to, so writing starts at index
    // 0.
    memset(buf, 'Q', sizeof(buf));
    EXPECT_EQ(TavikSnprintfAppend(buf, sizeof(buf), "%d-%s", 7, "x"), 0);
    EXPECT_STREQ(buf, "7-x");
    EXPECT_EQ(TavikSnprintfAppend(nullptr, 16, "x"), -1);
    EXPECT_EQ(TavikSnprintfAppend(buf, 0, "x"), -1);
}

// Short sources are padded with NULs up to the full size, as strncpy does, but a source that is
// too long still leaves a terminated string: "abcd" into four bytes gives "abc".
TEST(BoundedTest, StrncpyPadsAndReportsCut)
{
    struct Case {
        const char *src;
        int ret;
        const char *bytes; /* all four bytes of the destination */
    } cases[] = {
        {"abc", 0, "abc\0"},
        {"abcd", 1, "abc\0"},
        {"a", 0, "a\0\0\0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.src);
        char dst[5];
        memset(dst, 'Z', sizeof(dst));
        EXPECT_EQ(TavikStrncpy(dst, c.src, 4), c.ret);
        // Comparing all four bytes checks the padding, which a string comparison would not see.
        EXPECT_EQ(Bytes(dst, 4), Bytes(c.bytes, 4));
        EXPECT_EQ(dst[4], 'Z');
    }
    char dst[4];
    EXPECT_EQ(TavikStrncpy(nullptr, "a", 4), -1);
    EXPECT_EQ(TavikStrncpy(dst, nullptr, 4), -1);
    EXPECT_EQ(TavikStrncpy(dst, "a", 0), -1);
}

TEST(BoundedTest, StrndupAndStrnlen)
{
    char *cut = TavikStrndup("uvwxyz", 3);
    EXPECT_STREQ(cut, "uvw");
    free(cut);

    char *whole = TavikStrndup("ab", 5);
    // The block is bound + 1 bytes, zero-filled, even when the text is shorter. Sizing it by the
    // text, 3 bytes here, would make this six-byte read overrun.
    EXPECT_EQ(Bytes(whole, 6), Bytes("ab\0\0\0\0", 6));
    free(whole);

    // Null is passed through here, whereas TavikStrdup treats it as fatal.
    EXPECT_EQ(TavikStrndup(nullptr, 5), nullptr);

    struct Case {
        const char *buf;
        int bound;
        int ret;
    } cases[] = {{"abc", 3, -1}, {"abc", 4, 3}, {"", 1, 0}, {"abc", 0, -1}, {"abc", -5, -1}, {nullptr, 4, -1}};
    for (const Case &c : cases)
        EXPECT_EQ(TavikStrnlen(c.buf, c.bound), c.ret) << (c.buf ? c.buf : "(null)") << " " << c.bound;
}

TEST(BoundedTest, StrdupCopiesOrEndsTheProcess)
{
    // The percent sign must come through as plain text, not be read as a format.
    char *copy = TavikStrdup("spool 100%");
    EXPECT_STREQ(copy, "spool 100%");
    free(copy);
    ExpectFatal([] { TavikStrdup(nullptr); }, "Unable to duplicate string: NULL!\n");
}

/* ---- in-place editing -------------------------------------------------- */

TEST(EditTest, TrimStripAndSanitize)
{
    // Only trailing white space goes; leading blanks stay. A string of nothing but blanks is left
    // as it is, not emptied.
    struct TrimCase {
        const char *in;
        const char *out;
    } trims[] = {
        {"  xy \t", "  xy"}, {"   ", "   "}, {"", ""}, {"x\r\n", "x"}, {"a b\v\f", "a b"},
        {"x\xa0", "x\xa0"}, /* bytes above 0x7F are never white space */
    };
    for (const TrimCase &c : trims) {
        std::string buf = c.in;
        // The string is shortened in place by a terminator, which std::string does not notice, so
        // the check reads it as a C string.
        strtrim(buf.data());
        EXPECT_STREQ(buf.c_str(), c.out) << '"' << c.in << '"';
    }

    char s1[] = "x\ty\r\n";
    strip(s1);
    // Tabs become blanks, while carriage returns and newlines become NULs. All five bytes are
    // compared because both line-end characters must be overwritten.
    EXPECT_EQ(Bytes(s1, 5), Bytes("x y\0\0", 5));
    char s2[] = "x\ny\tz";
    strip(s2);
    // The pass goes on beyond a newline it has replaced: the later tab is converted too, though as
    // a C string the result is just "x".
    EXPECT_EQ(Bytes(s2, 5), Bytes("x\0y z", 5));

    char s3[] = "x,y,,z";
    // Every occurrence is removed and the rest closes up, with 0 for success. A NUL as the
    // character, or a null string, gives 1 and no change.
    EXPECT_EQ(string_sanitize_character(s3, ','), 0u);
    EXPECT_STREQ(s3, "xyz");
    char s4[] = "x,y";
    EXPECT_EQ(string_sanitize_character(s4, '\0'), 1u);
    EXPECT_STREQ(s4, "x,y");
    EXPECT_EQ(string_sanitize_character(nullptr, ','), 1u);
}

// The argument list ends at a null pointer. Arguments are joined by one blank and keep their own
// blanks, so the boundary between "x" and "y z" is lost. The caller frees the result.
TEST(EditTest, CopyArgvJoinsWithBlanks)
{
    char x[] = "x", yz[] = "y z", blank[] = " ";
    char *two[] = {x, yz, nullptr};
    char *joined = copy_argv(two);
    EXPECT_STREQ(joined, "x y z");
    free(joined);

    char *only_blank[] = {blank, nullptr};
    // A single blank argument counts as nothing to join and gives null, the same as an empty list.
    EXPECT_EQ(copy_argv(only_blank), nullptr);
    char *empty[] = {nullptr};
    EXPECT_EQ(copy_argv(empty), nullptr);
}

/* ---- numbers ----------------------------------------------------------- */

TEST(NumberTest, CVNStrtoulStoresTheValueAndReportsJunk)
{
    // The value is stored even when 1 is returned: "4x" leaves 4 and "" leaves 0. Leading blanks
    // are accepted, trailing ones are junk, and "-1" wraps to ULONG_MAX as in strtoul.
    struct Case {
        const char *in;
        int ret;
        unsigned long value;
    } cases[] = {
        {"42", 0, 42}, {" 42", 0, 42}, {"42 ", 1, 42}, {"4x", 1, 4}, {"-1", 0, ULONG_MAX}, {"", 1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.in);
        ChildResult r = RunInChild([&] {
            // Static storage makes the record all zero. These cases run with a record present,
            // unlike those in ExpectFatal.
            static CorvaneConfig record;
            corvane_conf = &record;
            // The odd starting value shows that 0 was really stored for the empty string.
            unsigned long v = 12345;
            int ret = CVNStrtoul(const_cast<char *>(c.in), &v);
            printf("%d %lu", ret, v);
        });
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, std::to_string(c.ret) + " " + std::to_string(c.value));
        EXPECT_EQ(r.err, c.ret ? "[CVNStrtoul()], is not a digit [" + std::string(c.in) + "] \n" : "");
    }

    unsigned long v = 0;
    EXPECT_EQ(CVNStrtoul(nullptr, &v), 1);
    EXPECT_EQ(CVNStrtoul(const_cast<char *>("1"), nullptr), 1);
    // One more than ULONG_MAX. Junk is only reported, but a value out of range ends the process.
    ExpectFatal([] {
        unsigned long big = 0;
        CVNStrtoul(const_cast<char *>("18446744073709551616"), &big);
    },
                "[CVNStrtoul()], strtoul error : [Numerical result out of range] for [18446744073709551616]\n");
}

TEST(NumberTest, String2LongAndULong)
{
    struct Case {
        const char *in;
        int ret;
        // Blanks are accepted on both sides here, and a blank or empty string counts as 0 without
        // an error. Junk gives -1 and leaves 0 in the result.
        long value;
    } cases[] = {{" 12 ", 0, 12}, {"12x", -1, 0}, {"", 0, 0}, {"  ", 0, 0}, {"-7\t", 0, -7}};
    for (const Case &c : cases) {
        long l = 0;
        unsigned long ul = 0;
        EXPECT_EQ(String2Long(const_cast<char *>(c.in), &l), c.ret) << c.in;
        EXPECT_EQ(l, c.value) << c.in;
        EXPECT_EQ(String2ULong(const_cast<char *>(c.in), &ul), c.ret) << c.in;
        // The unsigned version accepts a minus sign too and wraps, so "-7" becomes ULONG_MAX - 6.
        EXPECT_EQ(ul, (unsigned long)c.value) << c.in;
    }
    // A null result pointer is allowed when only the validity of the text matters; a null text is
    // an error.
    EXPECT_EQ(String2Long(const_cast<char *>("5"), nullptr), 0);
    EXPECT_EQ(String2Long(nullptr, nullptr), -1);
    EXPECT_EQ(String2ULong(nullptr, nullptr), -1);
}

// The base follows the prefix: 0x means hexadecimal and a leading 0 octal, so "017" is 8 + 7 = 15.
// The second argument is only a label for error messages and may be null.
TEST(NumberTest, XatolFamilyValues)
{
    EXPECT_EQ(xatol("0x1F", "width"), 31);
    EXPECT_EQ(xatol("017", "width"), 15);
    EXPECT_EQ(xatol(" 12", "width"), 12);
    EXPECT_EQ(xatol("-12", "width"), -12);
    EXPECT_EQ(xatou("0x10", nullptr), 16u);
    EXPECT_EQ(xatoup("3", nullptr), 3u);
}

TEST(NumberTest, XatolFamilyFaultsAreFatal)
{
    // Each message starts with the caller's label, or a default one when it is null; xatoup's
    // default names xatou. Leading blanks are skipped before the input is quoted, so " -1" is
    // shown as "-1" and "  " counts as empty.
    struct Case {
        const char *name;
        std::function<void()> call;
        const char *text;
    } cases[] = {
        {"trailing blank", [] { xatol("12 ", "width"); }, "width: Invalid integer input: 12 \n"},
        {"no digits", [] { xatol("abc", "width"); }, "width: Invalid integer input: abc\n"},
        {"null", [] { xatol(nullptr, nullptr); }, "xatol() error\n: String is NULL\n"},
        {"empty", [] { xatou("  ", "count"); }, "count: String is empty\n"},
        {"negative", [] { xatou(" -1", "count"); },
         "count: Invalid unsigned integer - negative sign found, input: -1\n"},
        {"range", [] { xatou("99999999999999999999", nullptr); },
         "xatou() error\n: Invalid integer input: 99999999999999999999\n"},
        {"zero", [] { xatoup("0", "depth"); }, "depth: must be > 0\n"},
        {"zero default label", [] { xatoup("0x0", nullptr); }, "xatou() error\n: must be > 0\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ExpectFatal(c.call, c.text);
    }
}

/* ---- search ------------------------------------------------------------ */

TEST(SearchTest, StrnStrStaysInsideItsRange)
{
    const char *s = "xyz";
    // The range is a byte count that the whole match must fit into: "yz" is found within 3 bytes,
    // but not within 2.
    EXPECT_EQ(TavikStrnStr(s, 3, "yz"), s + 1);
    EXPECT_EQ(TavikStrnStr(s, 3, "z"), nullptr); /* would start on the last byte */
    EXPECT_EQ(TavikStrnStr(s, 2, "yz"), nullptr);
    EXPECT_EQ(TavikStrnStr(s, 3, ""), s);
    EXPECT_EQ(TavikStrnStr(s, 0, "x"), nullptr);
    EXPECT_EQ(TavikStrnStr("", 3, "x"), nullptr);
    EXPECT_EQ(TavikStrnStr(s, 3, nullptr), nullptr);

    /* A range longer than the text stops at its terminator. */
    EXPECT_EQ(TavikStrnStr("ab", 100, "bc"), nullptr);
}

TEST(SearchTest, StrnPbrkAndStrcasestr)
{
    // The embedded NUL separates the two stopping rules: the byte count, and the end of the text.
    const char buf[5] = {'x', 'y', '\0', 'q', 'r'};
    EXPECT_EQ(TavikStrnPbrk(buf, 5, "q"), buf + 2); /* the NUL matches */
    EXPECT_EQ(TavikStrnPbrk(buf, 2, "y"), buf + 1);
    // The range ends just before the NUL, so nothing matches and the result is null.
    EXPECT_EQ(TavikStrnPbrk(buf, 2, "q"), nullptr);
    EXPECT_EQ(TavikStrnPbrk(buf, 0, "x"), nullptr);
    // An empty buffer gives null, even though a NUL met later in a text counts as a match.
    EXPECT_EQ(TavikStrnPbrk("", 5, "x"), nullptr);

    const char *s = "Alert CEF Output";
    // Case is ignored on both sides, and the result points into the searched text: "CEF Out"
    // starts at index 6.
    EXPECT_EQ(TavikStrcasestr(s, "cef out"), s + 6);
    EXPECT_EQ(TavikStrcasestr(s, "OUTPUTS"), nullptr);
    EXPECT_EQ(TavikStrcasestr(s, ""), s);
    EXPECT_EQ(TavikStrcasestr("", "x"), nullptr);
    EXPECT_EQ(TavikStrcasestr(s, nullptr), nullptr);
}

/* ---- bounds checks ----------------------------------------------------- */

TEST(BoundsTest, OnlyDestinationsInsideTheRangeAreWritten)
{
    uint8_t region[8] = {0};
    // The range is half-open: start belongs to it, end is one past the last usable byte.
    uint8_t *start = region, *end = region + sizeof(region);
    const uint8_t src[4] = {1, 2, 3, 4};

    EXPECT_EQ(inBounds(start, end, start), 1);
    EXPECT_EQ(inBounds(start, end, end - 1), 1);
    EXPECT_EQ(inBounds(start, end, end), 0);

    // Writing four bytes at offset 4 fills 4 to 7 and just fits; from offset 5 the last would land
    // on 8. Zero lengths and null sources are refused as well.
    EXPECT_EQ(SafeMemcpy(region + 4, src, 4, start, end), 1);
    EXPECT_EQ(region[7], 4);
    EXPECT_EQ(SafeMemcpy(region + 5, src, 4, start, end), 0); /* last byte outside */
    EXPECT_EQ(SafeMemcpy(region, src, 0, start, end), 0);
    EXPECT_EQ(SafeMemcpy(region, nullptr, 1, start, end), 0);
    EXPECT_EQ(SafeMemcpy((void *)(UINTPTR_MAX - 1), src, 4, start, end), 0); /* wraps */

    /* overlapping move inside the region */
    uint8_t text[8] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};
    // Source and destination share two bytes. A plain forward copy would read bytes it had already
    // overwritten and give "abababgh".
    EXPECT_EQ(SafeMemmove(text + 2, text, 4, text, text + 8), 1);
    EXPECT_EQ(std::string((char *)text, 8), "ababcdgh");
    EXPECT_EQ(SafeMemmove(text + 6, text, 4, text, text + 8), 0);
    // A refused move leaves the region untouched; no part that would fit is copied.
    EXPECT_EQ(std::string((char *)text, 8), "ababcdgh");

    uint8_t byte = 9, got = 0;
    EXPECT_EQ(SafeWrite(start, end, region, &byte), 1);
    EXPECT_EQ(region[0], 9);
    EXPECT_EQ(SafeWrite(start, end, end, &byte), 0);
    EXPECT_EQ(SafeRead(start, end, region, &got), 1);
    EXPECT_EQ(got, 9);
    // Cleared first, so the check after the refused read proves that the output was not written.
    got = 0;
    EXPECT_EQ(SafeRead(start, end, end, &got), 0);
    EXPECT_EQ(got, 0);
}
