/* Tokenizers for configuration lines, option arguments and map files.
 *
 * mSplit cuts at any of a set of separator characters, collapses runs of
 * separators, trims white space around tokens and honours an escape
 * character; mSplitSpecial cuts at a whole separator string.  Token arrays
 * belong to the caller and are released with mSplitFree. */
#include <stdlib.h>
#include <string.h>

#include "util.h"

/* Lines rarely hold more tokens than this; they are gathered on the stack
 * and copied once into an array of the exact size. */
enum { MSPLIT_FIXED_SLOTS = 100, MSPLIT_GROW_SLOTS = 10 };

/* The C locale's white space; bytes above 0x7F never count. */
static int IsWhite(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

static int IsSep(char c, const char *sep_chars)
{
    return c != '\0' && strchr(sep_chars, c) != NULL;
}

namespace {

/* Token pointers: a fixed stack array that moves to the heap only when a
 * line has more tokens than it holds. */
struct TokenList {
    char *fixed[MSPLIT_FIXED_SLOTS];
    char **slots = fixed;
    int cap = MSPLIT_FIXED_SLOTS;
    int count = 0;
    int max_toks = 0;

    void Push(char *tok)
    {
        if (count == cap) {
            /* With a limit the array never needs more than max_toks slots. */
            int new_cap = (slots == fixed && max_toks > cap) ? max_toks : cap + MSPLIT_GROW_SLOTS;
            char **grown = (char **)TavikAlloc((unsigned long)new_cap * sizeof(char *));
            memcpy(grown, slots, (size_t)count * sizeof(char *));
            if (slots != fixed)
                free(slots);
            slots = grown;
            cap = new_cap;
        }
        slots[count++] = tok;
    }

    char **Release()
    {
        if (slots != fixed)
            return slots;
        char **exact = (char **)TavikAlloc((unsigned long)count * sizeof(char *));
        memcpy(exact, fixed, (size_t)count * sizeof(char *));
        return exact;
    }

    void FreeAll()
    {
        for (int i = 0; i < count; i++)
            free(slots[i]);
        if (slots != fixed)
            free(slots);
        slots = fixed;
        count = 0;
    }
};

} // namespace

/* Length of [start, end) less the white space at its end. */
static int TrimmedLength(const char *start, const char *end)
{
    while (end > start && IsWhite(end[-1]))
        end--;
    return (int)(end - start);
}

char **mSplit(const char *str, const char *sep_chars, int max_toks, int *num_toks, char meta_char)
{
    if (num_toks == NULL)
        return NULL;
    *num_toks = 0;

    if (str == NULL || *str == '\0')
        return NULL;
    if (sep_chars == NULL)
        sep_chars = " \t";
    else if (*sep_chars == '\0')
        return NULL;

    /* An escape that is also a separator could never be told apart. */
    if (meta_char != '\0' && strchr(sep_chars, meta_char) != NULL)
        return NULL;

    const char *p = str;
    while (*p != '\0' && (IsSep(*p, sep_chars) || IsWhite(*p)))
        p++;
    if (*p == '\0')
        return NULL;

    if (max_toks == 1) {
        /* The rest of the line, raw: no trimming, escapes left in place. */
        char **one = (char **)TavikAlloc(sizeof(char *));
        one[0] = TavikStrdup(p);
        *num_toks = 1;
        return one;
    }
    if (max_toks < 0)
        max_toks = 0;

    TokenList toks;
    toks.max_toks = max_toks;

    const char *tok_start = p;
    int escaped = 0;
    int ended_on_separator = 0;

    while (*p != '\0') {
        const char c = *p;

        if (escaped) {
            /* Taken as it is: an escaped separator does not end the token
             * and an escaped escape does not escape the next one. */
            escaped = 0;
            p++;
            continue;
        }
        if (meta_char != '\0' && c == meta_char) {
            escaped = 1;
            p++;
            continue;
        }
        if (!IsSep(c, sep_chars)) {
            p++;
            continue;
        }

        toks.Push(mSplitAddTok(tok_start, TrimmedLength(tok_start, p), sep_chars, meta_char));

        p++;
        while (*p != '\0' && (IsSep(*p, sep_chars) || IsWhite(*p)))
            p++;
        if (*p == '\0') {
            /* A trailing separator makes no empty token. */
            ended_on_separator = 1;
            break;
        }

        if (max_toks > 0 && toks.count == max_toks - 1) {
            /* The last token is the rest of the line, raw but trimmed. */
            toks.Push(TavikStrndup(p, (size_t)TrimmedLength(p, p + strlen(p))));
            *num_toks = toks.count;
            return toks.Release();
        }

        /* The next token starts here; this very character is examined by
         * the loop, so an escape that begins a token works as inside one. */
        tok_start = p;
    }

    if (escaped) {
        /* An escape with nothing after it makes the whole line unusable. */
        toks.FreeAll();
        return NULL;
    }
    if (!ended_on_separator)
        toks.Push(mSplitAddTok(tok_start, TrimmedLength(tok_start, p), sep_chars, meta_char));

    *num_toks = toks.count;
    return toks.Release();
}

char *mSplitAddTok(const char *str, int len, const char *sep_chars, char meta_char)
{
    if (sep_chars == NULL)
        sep_chars = " \t";
    if (str == NULL || len < 0)
        len = 0;

    /* Only escaped separators lose their escape; any other escaped
     * character keeps it, and a trailing escape is dropped. */
    int out_len = 0;
    int escaped = 0;
    for (int i = 0; i < len; i++) {
        const char c = str[i];
        if (escaped) {
            out_len += IsSep(c, sep_chars) ? 1 : 2;
            escaped = 0;
        } else if (meta_char != '\0' && c == meta_char) {
            escaped = 1;
        } else {
            out_len++;
        }
    }

    char *tok = (char *)TavikAlloc((unsigned long)out_len + 1);
    char *dst = tok;
    escaped = 0;
    for (int i = 0; i < len; i++) {
        const char c = str[i];
        if (escaped) {
            if (!IsSep(c, sep_chars))
                *dst++ = meta_char;
            *dst++ = c;
            escaped = 0;
        } else if (meta_char != '\0' && c == meta_char) {
            escaped = 1;
        } else {
            *dst++ = c;
        }
    }
    return tok;
}

/* Copies the len gathered characters at start as they stand. */
static char *SpecialToken(const char *start, size_t len)
{
    DEBUG_MSG(DEBUG_PATTERN_MATCH, "Allocating %d bytes for token ", (int)len + 1);
    return TavikStrndup(start, len);
}

char **mSplitSpecial(char *str, const char *sep, int max_toks, int *toks, char meta)
{
    if (toks == NULL)
        return NULL;
    *toks = 0;
    if (str == NULL || *str == '\0')
        return NULL;
    if (sep == NULL)
        sep = "";
    /* No caller asks for fewer than two tokens; below that the whole line
     * is the one token, so the array is never overrun. */
    if (max_toks < 1)
        max_toks = 1;

    DEBUG_MSG(DEBUG_PATTERN_MATCH, "[*] Splitting string: %s\n", str);
    DEBUG_MSG(DEBUG_PATTERN_MATCH, "curr_str = %d\n", 0);

    /* Trailing white space is cut in the caller's own buffer. */
    size_t len = strlen(str);
    while (len > 0 && IsWhite(str[len - 1]))
        str[--len] = '\0';

    char **tokens = (char **)TavikAlloc((unsigned long)max_toks * sizeof(char *));
    const int limit = max_toks - 1;
    int count = 0;
    DEBUG_MSG(DEBUG_PATTERN_MATCH, "max_toks = %d  curr_str = %d\n", limit, count);

    const size_t sep_len = strlen(sep);
    size_t tok_start = 0;
    size_t i = 0;

    while (i < len && count < limit) {
        /* A separator counts only when not escaped by the character before
         * it and when at least one character follows it; a separator at
         * the end of the line is text. */
        const int is_sep = sep_len > 0 && str[i] == sep[0] && (i == 0 || str[i - 1] != meta) &&
                           i + sep_len < len && strncmp(str + i, sep, sep_len) == 0;
        if (!is_sep) {
            i++;
            continue;
        }

        if (i > tok_start) {
            tokens[count] = SpecialToken(str + tok_start, i - tok_start);
            DEBUG_MSG(DEBUG_PATTERN_MATCH, "tok[%d]: %s\n", count, tokens[count]);
            count++;
            DEBUG_MSG(DEBUG_PATTERN_MATCH, "curr_str = %d\n", count);
            DEBUG_MSG(DEBUG_PATTERN_MATCH, "max_toks = %d  curr_str = %d\n", limit, count);
            DEBUG_MSG(DEBUG_PATTERN_MATCH, "Checking if curr_str (%d) >= max_toks (%d)\n", count, limit);

            if (count == limit) {
                const char *rest = str + i + sep_len;
                while (IsWhite(*rest))
                    rest++;
                DEBUG_MSG(DEBUG_PATTERN_MATCH, "Finishing up...\n");
                DEBUG_MSG(DEBUG_PATTERN_MATCH, "Allocating %d bytes for last token ", (int)strlen(rest) + 1);
                tokens[count] = TavikStrdup(rest);
                DEBUG_MSG(DEBUG_PATTERN_MATCH, "tok[%d]: %s\n", count, tokens[count]);
                count++;
                DEBUG_MSG(DEBUG_PATTERN_MATCH, "max_toks = %d  curr_str = %d\n", limit, count);
                DEBUG_MSG(DEBUG_PATTERN_MATCH, "mSplit got %d tokens!\n", count);
                *toks = count;
                return tokens;
            }
        }

        /* The character after a separator always belongs to the next token,
         * so a doubled separator makes no empty token. */
        i += sep_len;
        tok_start = i;
        if (i < len)
            i++;
    }

    /* At the end of the line (at once when a limit of one token allows no
     * split), what has gathered is the last token. */
    if (len > tok_start) {
        DEBUG_MSG(DEBUG_PATTERN_MATCH, "Allocating %d bytes for last token ", (int)(len - tok_start) + 1);
        tokens[count] = TavikStrndup(str + tok_start, len - tok_start);
        DEBUG_MSG(DEBUG_PATTERN_MATCH, "tok[%d]: %s\n", count, tokens[count]);
        count++;
    }
    DEBUG_MSG(DEBUG_PATTERN_MATCH, "mSplitSpecial got %d tokens!\n", count);

    *toks = count;
    return tokens;
}

void mSplitFree(char ***pbuf, int num_toks)
{
    if (pbuf == NULL || *pbuf == NULL)
        return;

    char **buf = *pbuf;
    for (int i = 0; i < num_toks; i++) {
        free(buf[i]);
        buf[i] = NULL;
    }
    free(buf);
    *pbuf = NULL;
}
