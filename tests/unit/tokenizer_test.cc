/* The two tokenizers, checked on the lines their callers feed them:
 * configuration lines, option arguments and "||"-separated map lines. */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <optional>
#include <string>
#include <vector>

#include "util.h"

namespace {

using Tokens = std::optional<std::vector<std::string>>;

/* Splits, checks that the count matches the array, and releases it. */
Tokens Split(const char *line, const char *seps, int max_toks, char meta)
{
    // Starting at -1 makes a call that never sets the count fail the checks, even when the line is
    // refused.
    int count = -1;
    char **toks = mSplit(line, seps, max_toks, &count, meta);
    if (toks == nullptr) {
        EXPECT_EQ(count, 0) << "a refused line must report no tokens";
        return std::nullopt;
    }
    // The tokens are copied out first, because mSplitFree releases them and sets the caller's
    // pointer to null.
    std::vector<std::string> out(toks, toks + count);
    mSplitFree(&toks, count);
    EXPECT_EQ(toks, nullptr);
    return out;
}

// The line is taken by reference and not const, because mSplitSpecial cuts trailing white space in
// the caller's own buffer. The std::string keeps its old size, so only c_str() shows the cut.
Tokens SplitSpecial(std::string &line, const char *sep, int max_toks, char meta)
{
    int count = -1;
    char **toks = mSplitSpecial(line.data(), sep, max_toks, &count, meta);
    if (toks == nullptr) {
        EXPECT_EQ(count, 0);
        return std::nullopt;
    }
    // A limit below one still allows one token, the whole line.
    EXPECT_LE(count, max_toks < 1 ? 1 : max_toks);
    std::vector<std::string> out(toks, toks + count);
    mSplitFree(&toks, count);
    return out;
}

using V = std::vector<std::string>;

// An expected nullopt stands for a refused line, a null array with count 0, which is not the same
// as an empty list of tokens.
struct SplitCase {
    const char *line;
    const char *seps;
    int max_toks;
    char meta;
    Tokens expected;
};

std::string Show(const Tokens &t)
{
    if (!t)
        return "null";
    std::string s = "[";
    for (const std::string &tok : *t)
        s += "<" + tok + ">";
    return s + "]";
}

} // namespace

TEST(MSplitTest, SeparatorsWhiteSpaceAndLimits)
{
    // A limit of 0 or less means no limit. Otherwise the last allowed token is the raw rest of the
    // line: with a limit of 2 its trailing blanks go, but with a limit of 1 only the leading ones
    // do. A line that yields no token is refused rather than returned empty.
    const SplitCase cases[] = {
        {"  a  b\t c ", " \t", 0, '\0', V{"a", "b", "c"}},
        {"  a  b\t c ", nullptr, 0, '\0', V{"a", "b", "c"}}, /* null set: blank and tab */
        {"a,,b", ",", 0, '\0', V{"a", "b"}},
        {"a , b ,c", ",", 0, '\0', V{"a", "b", "c"}},
        {"a b", ",", 0, '\0', V{"a b"}},
        {",a,", ",", 0, '\0', V{"a"}},
        {" , ,, ", ",", 0, '\0', std::nullopt},
        {"", " \t", 0, '\0', std::nullopt},
        {"a b", "", 0, '\0', std::nullopt},
        {"key  value with  blanks  ", " \t", 2, '\0', V{"key", "value with  blanks"}},
        {"  a b  ", " \t", 1, '\0', V{"a b  "}},
        {"  a\\,b  ", ",", 1, '\\', V{"a\\,b  "}}, /* one token is taken raw */
        {"name: first, second", ":", 2, '\0', V{"name", "first, second"}},
        {"a,b,c,d", ",", 3, '\0', V{"a", "b", "c,d"}},
        {"a,b", ",", 5, '\0', V{"a", "b"}},
        /* the raw rest keeps separators and escapes */
        {"alert_csv: file.csv a\\,b", ":", 2, '\\', V{"alert_csv", "file.csv a\\,b"}},
        {"a b", " \t", -3, '\0', V{"a", "b"}},
    };
    for (const SplitCase &c : cases) {
        Tokens got = Split(c.line, c.seps, c.max_toks, c.meta);
        EXPECT_EQ(got, c.expected) << '"' << c.line << "\" max " << c.max_toks << " got " << Show(got);
    }
}

TEST(MSplitTest, EscapeCharacter)
{
    // An escape is removed only before a separator, so "a\,b,c" gives "a,b" and "c" while "a\xb"
    // keeps its backslash. A lone escape at the end refuses the whole line. An escaped blank is
    // still trimmed, yet it makes a token, which can therefore be empty.
    const SplitCase cases[] = {
        {"a\\,b,c", ",", 0, '\\', V{"a,b", "c"}},
        {"a\\xb", ",", 0, '\\', V{"a\\xb"}},
        {"a,\\,b", ",", 0, '\\', V{"a", ",b"}},
        {"a,b\\", ",", 0, '\\', std::nullopt},
        {"a,\\", ",", 0, '\\', std::nullopt},
        {"\\\\,x", ",", 0, '\\', V{"\\\\", "x"}},
        {"a\\ ,b", ",", 0, '\\', V{"a", "b"}},
        {"a,\\ ,b", ",", 0, '\\', V{"a", "", "b"}},
        {"a\\\\\\,b", ",", 0, '\\', V{"a\\\\,b"}},
        {"a\\,b", ",\\", 0, '\\', std::nullopt}, /* escape among the separators */
        {"plain", "\\", 0, '\\', std::nullopt},
        {"a\\,b", ",", 0, '\0', V{"a\\", "b"}}, /* NUL: no escape */
    };
    for (const SplitCase &c : cases) {
        Tokens got = Split(c.line, c.seps, c.max_toks, c.meta);
        EXPECT_EQ(got, c.expected) << '"' << c.line << "\" got " << Show(got);
    }
}

TEST(MSplitTest, ManyTokensKeepTheirOrder)
{
    // No limit, a limit equal to the number of tokens, and one below it, where the last token has
    // to take up the rest.
    for (int max_toks : {0, 150, 120}) {
        SCOPED_TRACE(max_toks);
        std::string line;
        V expected;
        for (int i = 0; i < 150; i++) {
            std::string tok(1, (char)('a' + i % 26));
            line += tok + " ";
            expected.push_back(tok);
        }
        if (max_toks == 120) {
            /* the 120th token is the rest of the line, trimmed */
            std::string rest;
            // Tokens 119 to 149 counted from 0, 31 letters with single blanks between them, form
            // the last token after 119 ordinary ones.
            for (int i = 119; i < 150; i++)
                rest += expected[i] + (i < 149 ? " " : "");
            expected.resize(119);
            expected.push_back(rest);
        }
        EXPECT_EQ(Split(line.c_str(), " ", max_toks, '\0'), Tokens(expected));
    }
}

TEST(MSplitTest, RefusedCallsAndTheCallersLine)
{
    // Without a place for the count the call returns null even for a good line.
    EXPECT_EQ(mSplit("a b", " ", 0, nullptr, '\0'), nullptr);
    // A value other than 0, so that the check below proves that the refused call reset it.
    int count = 7;
    EXPECT_EQ(mSplit(nullptr, " ", 0, &count, '\0'), nullptr);
    EXPECT_EQ(count, 0);

    const std::string original = " var  HOME_NET 10.0.0.0/8 ";
    std::string line = original;
    Split(line.c_str(), " \t", 0, '\\');
    EXPECT_EQ(line, original);
}

TEST(MSplitTest, AddTokRemovesOnlyEscapesOfSeparators)
{
    // The length bounds the text, so three characters of "abcdef" give "abc". A lone escape at the
    // end is dropped here, whereas mSplit refuses a line that ends in one.
    struct Case {
        const char *text;
        int len;
        const char *out;
    } cases[] = {
        {"a\\,b", 4, "a,b"},
        {"a\\xb", 4, "a\\xb"},
        {"\\\\", 2, "\\\\"},
        {"ab\\", 3, "ab"},
        {"abcdef", 3, "abc"},
    };
    for (const Case &c : cases) {
        char *tok = mSplitAddTok(c.text, c.len, ",", '\\');
        EXPECT_STREQ(tok, c.out) << c.text;
        free(tok);
    }
}

struct SpecialCase {
    const char *line;
    int max_toks;
    char meta;
    Tokens expected;
};

TEST(MSplitSpecialTest, MapLines)
{
    // The separator is the whole "||", not a set of characters, and blanks around inner tokens are
    // kept. Only one separator is taken between tokens, so "a||||b" leaves "||b", and one at the
    // very end stays text. The token that reaches the limit loses its leading blanks. The escape
    // before a separator is kept, unlike in mSplit.
    const SpecialCase cases[] = {
        {"1 || a || b", 32, '\0', V{"1 ", " a ", " b"}},
        {"a||b||c", 32, '\0', V{"a", "b", "c"}},
        {"||a", 32, '\0', V{"a"}},
        {"a||", 32, '\0', V{"a||"}},
        {"a||||b", 32, '\0', V{"a", "||b"}},
        {"a|||b", 32, '\0', V{"a", "|b"}},
        {"a||b||c", 2, '\0', V{"a", "b||c"}},
        {"a|| b||c", 2, '\0', V{"a", "b||c"}},
        {"a\\||b||c", 32, '\\', V{"a\\||b", "c"}},
        {"   ", 32, '\0', V{}},
        {"1 || 2 || 3 || 4", 3, '\0', V{"1 ", " 2 ", "3 || 4"}},
        /* below two tokens the whole line is the one token */
        {"a||b", 1, '\0', V{"a||b"}},
        {"a||b", 0, '\0', V{"a||b"}},
    };
    for (const SpecialCase &c : cases) {
        // Each case works on a copy, because the call writes into its line.
        std::string line = c.line;
        Tokens got = SplitSpecial(line, "||", c.max_toks, c.meta);
        EXPECT_EQ(got, c.expected) << '"' << c.line << "\" max " << c.max_toks << " got " << Show(got);
    }
}

TEST(MSplitSpecialTest, TrailingWhiteSpaceIsCutInTheCallersBuffer)
{
    std::string line = "100 || 1 || msg \t\r\n";
    Tokens got = SplitSpecial(line, "||", 32, '\0');
    EXPECT_EQ(got, Tokens(V{"100 ", " 1 ", " msg"}));
    EXPECT_STREQ(line.c_str(), "100 || 1 || msg");

    int count = 5;
    EXPECT_EQ(mSplitSpecial(nullptr, "||", 32, &count, '\0'), nullptr);
    EXPECT_EQ(count, 0);
    // A writable array, since mSplitSpecial takes a non-const line. An empty line gives null,
    // whereas the line of blanks in the table above gives an array with no tokens.
    char empty[] = "";
    EXPECT_EQ(mSplitSpecial(empty, "||", 32, &count, '\0'), nullptr);
    EXPECT_EQ(mSplitSpecial(empty, "||", 32, nullptr, '\0'), nullptr);
}

TEST(MSplitFreeTest, NullArraysAreIgnored)
{
    // Both a null address and the address of a null array must be accepted, even with a count that
    // claims three tokens.
    mSplitFree(nullptr, 3);
    char **none = nullptr;
    mSplitFree(&none, 3);
    EXPECT_EQ(none, nullptr);

    /* Slots past the count are not the caller's to free. */
    int count = 0;
    std::string line = "a||b";
    char **toks = mSplitSpecial(line.data(), "||", 32, &count, '\0');
    ASSERT_EQ(count, 2);
    mSplitFree(&toks, count);
    EXPECT_EQ(toks, nullptr);
}
