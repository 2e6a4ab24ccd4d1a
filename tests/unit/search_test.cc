/* Substring search: the plain scan, the two Boyer-Moore tables, and the
 * exact, case-insensitive and wildcard searches. */
#include <gtest/gtest.h>

#include <ctype.h>
#include <stdlib.h>

#include <random>
#include <string>
#include <vector>

#include "search.h"

namespace {

// The pointer refers to the string's own storage, so it is valid only while that string lives; a
// temporary lasts until the end of the full expression, long enough for one call.
char *C(const std::string &s)
{
    return const_cast<char *>(s.data());
}

int Contains(const std::string &buf, const std::string &pat)
{
    return mContainsSubstr(C(buf), (int)buf.size(), C(pat), (int)pat.size());
}

enum Kind { EXACT, CI, REG };

/* Builds the tables from the pattern as given and runs one search. */
int Search(Kind kind, const std::string &buf, const std::string &pat)
{
    int *skip = make_skip(C(pat), (int)pat.size());
    // An empty pattern is passed as length 1, so the one byte behind the pointer is the
    // terminating NUL that std::string keeps there. Every search kind can then be tried with an
    // empty pattern.
    int *shift = make_shift(C(pat), pat.empty() ? 1 : (int)pat.size());
    int r = 0;
    switch (kind) {
    case EXACT:
        r = mSearch(C(buf), (int)buf.size(), C(pat), (int)pat.size(), skip, shift);
        break;
    case CI:
        r = mSearchCI(C(buf), (int)buf.size(), C(pat), (int)pat.size(), skip, shift);
        break;
    case REG:
        r = mSearchREG(C(buf), (int)buf.size(), C(pat), (int)pat.size(), skip, shift);
        break;
    }
    // Both tables come from the heap and belong to the caller, so they are released after the
    // search has returned and before its result is handed on.
    free(skip);
    free(shift);
    return r;
}

// Copies the table, one entry per pattern byte, into a vector before freeing it, so that tests can
// compare whole tables.
std::vector<int> Shift(const std::string &pat)
{
    int *t = make_shift(C(pat), (int)pat.size());
    std::vector<int> v(t, t + pat.size());
    free(t);
    return v;
}

struct Case {
    std::string buf, pat;
    int found;
};

TEST(SearchTest, PlainScan)
{
    // Several rows need the scan to step back after a partial match. For "aab" in "aaab", two
    // letters match at index 0 and the third fails; the match starts at index 1, inside the part
    // already read.
    const Case cases[] = {
        {"xxabcxx", "abc", 1}, {"aab", "ab", 1},  {"aaab", "aab", 1}, {"abab", "abb", 0},
        {"ab", "abc", 0},      {"", "a", 0},      {"abc", "c", 1},    {"abcab", "cab", 1},
        {"ababac", "abac", 1}, {"xyz", "xyzz", 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(Contains(c.buf, c.pat), c.found) << c.pat << " in " << c.buf;
    /* The match must lie inside the given length, not in bytes after it. */
    std::string buf = "xxab";
    // Length 3 leaves only "xxa" to search, though the 'b' that would complete the match is in
    // memory at index 3.
    EXPECT_EQ(mContainsSubstr(C(buf), 3, C(std::string("ab")), 2), 0);
}

TEST(SearchTest, SkipAndShiftTables)
{
    std::string p = "abcab";
    int *skip = make_skip(C(p), 5);
    // An entry is the pattern length minus the last index of the byte: 'a' is last at 3, so 5 - 3
    // = 2, and 'c' at 2 gives 3. A byte not in the pattern gets length plus one, here 6.
    EXPECT_EQ(skip[(unsigned char)'a'], 2);
    EXPECT_EQ(skip[(unsigned char)'b'], 1);
    EXPECT_EQ(skip[(unsigned char)'c'], 3);
    for (int c : {0, (int)'d', (int)'A', 0xFF})
        EXPECT_EQ(skip[c], 6) << c;
    free(skip);

    // In "abcab" the two copies of "ab" lie 3 apart. The entries before the last are 3 plus the
    // distance from their index to the pattern's end: index 0 gives 3 + 5 = 8, index 3 gives 3 + 2
    // = 5.
    EXPECT_EQ(Shift("abcab"), (std::vector<int>{8, 7, 6, 5, 1}));
    EXPECT_EQ(Shift("ba"), (std::vector<int>{3, 1}));
    EXPECT_EQ(Shift("a"), (std::vector<int>{1}));
}

TEST(SearchTest, ExactAndCaseInsensitiveSearches)
{
    for (Kind k : {EXACT, CI}) {
        // An empty pattern is found in any text, even an empty one.
        EXPECT_EQ(Search(k, "anything", ""), 1);
        EXPECT_EQ(Search(k, "", ""), 1);
        EXPECT_EQ(Search(k, "AB", "ABC"), 0);
        EXPECT_EQ(Search(k, "XXABCXX", "ABC"), 1);
    }
    for (const char *buf : {"ab", "Ab", "AB", "xxaBx"})
        EXPECT_EQ(Search(CI, buf, "AB"), 1) << buf;
    /* A lower-case pattern letter never matches: the buffer is folded up. */
    for (const char *buf : {"ab", "AB"})
        EXPECT_EQ(Search(CI, buf, "ab"), 0) << buf;
    EXPECT_EQ(Search(EXACT, "Ab", "AB"), 0);
}

/* The exact search agrees with the plain scan and with std::string::find on
 * random texts over a small alphabet, where partial matches abound. */
TEST(SearchTest, BoyerMooreAgreesWithAPlainScan)
{
    // The fixed seed gives the same texts on each run, so a failure can be repeated.
    std::mt19937 rng(42);
    for (int i = 0; i < 20000; i++) {
        // Buffers have 0 to 23 letters and patterns 1 to 6, so empty buffers and patterns longer
        // than the buffer also occur.
        std::string buf(rng() % 24, 'a'), pat(1 + rng() % 6, 'a');
        for (char &c : buf)
            c = "abc"[rng() % 3];
        for (char &c : pat)
            c = "abc"[rng() % 3];
        int expect = buf.find(pat) != std::string::npos;
        ASSERT_EQ(Search(EXACT, buf, pat), expect) << pat << " in " << buf;
        ASSERT_EQ(Contains(buf, pat), expect) << pat << " in " << buf;

        // Raising random letters of the buffer leaves the expected result unchanged, because the
        // search folds them anyway. The pattern must be wholly upper case to be found.
        std::string folded = buf, upper = pat;
        for (char &c : folded)
            if (rng() % 2)
                c = (char)toupper(c);
        for (char &c : upper)
            c = (char)toupper(c);
        ASSERT_EQ(Search(CI, folded, upper), expect) << upper << " in " << folded;
    }
}

TEST(SearchTest, WildcardSearch)
{
    // '?' stands for exactly one byte: "a?c" is found in "xxabcxx" but not in "xxacxx". A closing
    // '*' needs at least one byte after the 'a', so "a*" is found in "ab" and not in "xxa".
    const Case cases[] = {
        {"xxabcxx", "a?c", 1},
        {"xxacxx", "a?c", 0},
        {"q", "?", 1},
        {"", "?", 0},
        {"ab", "a*", 1},
        {"xxa", "a*", 0},
        {"", "*", 0},
        {"q", "*", 0},
        {"a*", "*", 0},
        {"?Zx", "?\\x", 1},
        {"aZx", "?\\x", 0},
        {"Zx", "\\x", 1},
        {"xabcdx", "a*d", 0},
        {"xxabcxx", "abc", 1},
        {"anything", "", 1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(Search(REG, c.buf, c.pat), c.found) << c.pat << " in " << c.buf;
}

} // namespace
