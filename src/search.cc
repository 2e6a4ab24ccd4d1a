/* Substring search: a plain scan and Boyer-Moore searches (exact,
 * case-insensitive and with wildcards) over byte buffers. The tables are
 * built once per pattern by the caller and released with free(). */
#include "search.h"

#include <ctype.h>
#include <stdint.h>
#include <stdlib.h>

#include "encode.h"
#include "util.h"

// The cast keeps a byte of 0x80 or more positive, giving 128 to 255. Where plain char is signed,
// such a byte would otherwise index the 256-entry skip table below zero.
static inline int Byte(const char *p, int i)
{
    return (unsigned char)p[i];
}

// Tells only whether the pattern occurs, not where. The empty-pattern test comes first, so an
// empty pattern matches even an empty buffer.
int mContainsSubstr(char *buf, int b_len, char *pat, int p_len)
{
    if (p_len == 0)
        return 1;
    if (p_len < 0 || b_len <= 0)
        return 0;

    int64_t cmpcnt = 0;
    int b_idx = 0;
    int p_idx = 0;
    int start = 0;
    while (b_idx < b_len) {
        cmpcnt++;
        if (buf[b_idx] == pat[p_idx]) {
            if (p_idx == p_len - 1) {
                DEBUG_MSG(DEBUG_PATTERN_MATCH, "\n%ld compares for match\n", (long)cmpcnt);
                return 1;
            }
            b_idx++;
            p_idx++;
        } else {
            /* Resume one byte after the start of the failed partial match,
             * so overlapping candidates (aab in aaab) are not skipped. */
            b_idx = p_idx == 0 ? b_idx + 1 : start + 1;
            // start equals b_idx whenever p_idx is 0. For aab in aaab the compare at index 2 fails
            // with start 0, so b_idx drops back to 1 and the match is found at 1 to 3.
            start = b_idx;
            p_idx = 0;
        }
    }
    return 0;
}

// Holds, per byte value, the distance from a mismatching buffer position to one past the end of
// the next window, which is how BoyerMoore() counts b_idx. A byte missing from the pattern pushes
// the whole window past it, hence plen + 1. For abc the entries are a 3, b 2, c 1 and 4 for the
// rest. The caller frees the table.
int *make_skip(char *ptrn, int plen)
{
    if (plen < 0)
        plen = 0;
    int *skip = static_cast<int *>(TavikAlloc(256 * sizeof(int)));
    for (int i = 0; i < 256; i++)
        skip[i] = plen + 1;
    // Later positions overwrite earlier ones, so a repeated byte keeps its rightmost place and the
    // shorter move: in aab, a ends as 2, not 3.
    for (int i = 0; i < plen; i++)
        skip[Byte(ptrn, i)] = plen - i;
    return skip;
}

/* Not the textbook good-suffix table: a candidate realignment is rejected
 * only by a difference inside both the matched part and the pattern body. */
int *make_shift(char *ptrn, int plen)
{
    // The caller still gets a block it can free. The searches return before they read the tables
    // for such a length.
    if (plen < 1) {
        int *one = static_cast<int *>(TavikAlloc(sizeof(int)));
        one[0] = 1;
        return one;
    }

    const int m = plen;
    int *shift = static_cast<int *>(TavikAlloc((unsigned long)m * sizeof(int)));
    // After a mismatch on the last byte, adding 1 merely restores the old window end. Progress
    // then comes from skip, which is at least 2 because the failing byte differs from the last
    // pattern byte.
    shift[m - 1] = 1;

    for (int k = m - 2; k >= 0; k--) {
        int f = 0;
        for (int cand = m - 2; cand >= 1; cand--) {
            if (ptrn[cand] != ptrn[m - 1])
                continue;
            bool rejected = false;
            for (int t = 1; cand - t >= 0 && m - 1 - t >= k + 1; t++) {
                if (ptrn[cand - t] != ptrn[m - 1 - t]) {
                    rejected = cand - t >= 1 && m - 1 - t >= k + 2;
                    break;
                }
            }
            // Candidates are tried from right to left, so the first one kept gives the shortest
            // slide.
            if (!rejected) {
                f = cand;
                break;
            }
        }
        // The first term leads from the mismatch at k back to the old window end; the second
        // slides the pattern until position f lies where its last byte was. Without a candidate f
        // is 0 and the slide m - 1. For abab the table is 6, 5, 4, 1.
        shift[k] = (m - k) + (m - 1 - f);
    }
    return shift;
}

static int Larger(int a, int b)
{
    return a > b ? a : b;
}

// The hex texts are heap buffers made just for the trace, so the early return spares that work on
// ordinary searches.
static void TraceSearchArgs(char *buf, int blen, char *ptrn, int plen)
{
    if (!DebugThis(DEBUG_PATTERN_MATCH))
        return;
    DEBUG_MSG(DEBUG_PATTERN_MATCH, "buf: %p  blen: %d  ptrn: %p  plen: %d\n", (void *)buf, blen, (void *)ptrn,
              plen);
    char *hbuf = fasthex(reinterpret_cast<u_char *>(buf), blen);
    DEBUG_MSG(DEBUG_PATTERN_MATCH, "buf: %s\n", hbuf);
    free(hbuf);
    char *hptrn = fasthex(reinterpret_cast<u_char *>(ptrn), plen);
    DEBUG_MSG(DEBUG_PATTERN_MATCH, "ptrn: %s\n", hptrn);
    free(hptrn);
    DEBUG_MSG(DEBUG_PATTERN_MATCH, "buf: %p  blen: %d  ptrn: %p  plen: %d\n", (void *)buf, blen, (void *)ptrn,
              plen);
}

/* The exact and the case-insensitive search share one loop; `fold' makes
 * every buffer byte upper case before it is compared or indexes skip. */
static int BoyerMoore(char *buf, int blen, char *ptrn, int plen, int *skip, int *shift, bool fold)
{
    if (plen == 0)
        return 1;
    if (plen < 0 || blen < 0)
        return 0;

    int cmpcnt = 0;
    // Between windows b_idx is one past the window's last byte, so a value equal to blen is still
    // a full window. Inside the inner loop it is the index being compared.
    int b_idx = plen;
    while (b_idx <= blen) {
        int p_idx = plen - 1;
        b_idx--;
        for (;;) {
            // Only the buffer is folded: for a case-insensitive search the pattern, and the skip
            // table made from it, must already be upper case.
            int b = fold ? toupper(Byte(buf, b_idx)) : Byte(buf, b_idx);
            if (b != Byte(ptrn, p_idx)) {
                // After a partial match skip alone could move the window backwards, and shift
                // prevents that. For abc in xxxabc, the x at index 2 gives 4 against 1, so b_idx
                // becomes 6 and that window matches.
                b_idx += Larger(skip[b], shift[p_idx]);
                break;
            }
            cmpcnt++;
            if (p_idx == 0) {
                DEBUG_MSG(DEBUG_PATTERN_MATCH, "match: compares = %d.\n", cmpcnt);
                return 1;
            }
            b_idx--;
            p_idx--;
        }
    }
    DEBUG_MSG(DEBUG_PATTERN_MATCH, "no match: compares = %d.\n", cmpcnt);
    return 0;
}

int mSearch(char *buf, int blen, char *ptrn, int plen, int *skip, int *shift)
{
    TraceSearchArgs(buf, blen, ptrn, plen);
    return BoyerMoore(buf, blen, ptrn, plen, skip, shift, false);
}

int mSearchCI(char *buf, int blen, char *ptrn, int plen, int *skip, int *shift)
{
    return BoyerMoore(buf, blen, ptrn, plen, skip, shift, true);
}

static bool IsWildcard(char c)
{
    return c == '?' || c == '*' || c == '\\';
}

// isprint() is defined only for unsigned char values and EOF, so pass the result of Byte(), not a
// plain char.
static int Printable(int c)
{
    return isprint(c) ? c : '.';
}

// plen counts the wildcards too, so a buffer shorter than plen gives no match, even with a star in
// the pattern.
int mSearchREG(char *buf, int blen, char *ptrn, int plen, int *skip, int *shift)
{
    int b_idx = plen;
    DEBUG_MSG(DEBUG_PATTERN_MATCH, "buf: %p  blen: %d  ptrn: %p  plen: %d b_idx: %d\n", (void *)buf, blen,
              (void *)ptrn, plen, b_idx);
    DEBUG_MSG(DEBUG_PATTERN_MATCH, "packet data: \"%.*s\"\n", blen > 0 ? blen : 0, buf);
    DEBUG_MSG(DEBUG_PATTERN_MATCH, "matching for \"%.*s\"\n", plen > 0 ? plen : 0, ptrn);

    if (plen == 0)
        return 1;
    if (plen < 0 || blen < 0)
        return 0;

    bool literal = false; /* kept across windows, as the shift tables assume */
    int regexcomp = 0;
    int cmpcnt = 0;

    while (b_idx <= blen) {
        DEBUG_MSG(DEBUG_PATTERN_MATCH, "Looping... ([%d]0x%X (%c) -> [%d]0x%X(%c))\n", b_idx,
                  Byte(buf, b_idx - 1), Printable(Byte(buf, b_idx - 1)), plen, Byte(ptrn, plen - 1),
                  Printable(Byte(ptrn, plen - 1)));
        int p_idx = plen - 1;
        b_idx--;

        for (;;) {
            char pc = ptrn[p_idx];
            bool pass = buf[b_idx] == pc || (IsWildcard(pc) && !literal);
            if (!pass)
                break;

            DEBUG_MSG(DEBUG_PATTERN_MATCH, "comparing: b:%c -> p:%c\n", Printable(Byte(buf, b_idx)),
                      Printable(Byte(ptrn, p_idx)));
            cmpcnt++;
            literal = pc == '\\';

            if (pc == '*') {
                DEBUG_MSG(DEBUG_PATTERN_MATCH, "Checking wildcard matching...\n");
                while (p_idx > 0 && ptrn[p_idx] == '*')
                    p_idx--;
                int found = -1;
                // The star has already taken the byte at b_idx, so the scan starts one to its
                // left. It may run past the window's left edge down to index 0.
                for (int i = b_idx - 1; i >= 0; i--) {
                    DEBUG_MSG(DEBUG_PATTERN_MATCH, "comparing: b[%d]:%c -> p[%d]:%c\n", i, Printable(Byte(buf, i)),
                              p_idx, Printable(Byte(ptrn, p_idx)));
                    if (buf[i] == ptrn[p_idx]) {
                        found = i;
                        break;
                    }
                    regexcomp++;
                }
                if (found < 0) {
                    DEBUG_MSG(DEBUG_PATTERN_MATCH, "b_idx went to 0, returning 0\n");
                    return 0;
                }
                b_idx = found;
                DEBUG_MSG(DEBUG_PATTERN_MATCH, "got wildcard final char match! (b[%d]: %c -> p[%d]: %c\n", b_idx,
                          Printable(Byte(buf, b_idx)), p_idx, Printable(Byte(ptrn, p_idx)));
            }

            if (p_idx == 0) {
                DEBUG_MSG(DEBUG_PATTERN_MATCH, "match: compares = %d.\n", cmpcnt);
                return 1;
            }
            // A star can use up bytes to the left of the window, so the buffer may end before the
            // pattern does. Stepping on would read index -1.
            if (b_idx == 0)
                break;
            b_idx--;
            p_idx--;
        }

        DEBUG_MSG(DEBUG_PATTERN_MATCH, "skip-shifting...\n");
        b_idx += Larger(skip[Byte(buf, b_idx)], shift[p_idx]);
        DEBUG_MSG(DEBUG_PATTERN_MATCH, "b_idx skip-shifted to %d\n", b_idx);
        // Adds back the extra bytes a star passed over, which the shift tables know nothing of. A
        // star at index 5 whose neighbour is found at 2 has counted two, indexes 4 and 3.
        b_idx += regexcomp;
        DEBUG_MSG(DEBUG_PATTERN_MATCH, "b_idx regex compensated %d steps, to %d\n", regexcomp, b_idx);
        regexcomp = 0;
    }

    DEBUG_MSG(DEBUG_PATTERN_MATCH, "no match: compares = %d, b_idx = %d, blen = %d\n", cmpcnt, b_idx, blen);
    return 0;
}
