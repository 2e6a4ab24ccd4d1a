/* Memory and string helpers: allocation that never answers null, bounded
 * writers that always terminate their buffer, trimming, number conversion,
 * search and bounds-checked copies.
 *
 * Bounded writers answer 0 when the text fitted, 1 when it was cut (the
 * buffer still holds a terminated prefix) and -1 when refused. */
#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "util.h"

/* The C locale's six white-space characters; bytes above 0x7F never count,
 * whatever locale a library may have set. */
static int IsWhite(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

/* ---- allocation -------------------------------------------------------- */

void *TavikAlloc(unsigned long size)
{
    /* Callers rely on the zero fill, e.g. for a token's terminator. */
    void *tmp = calloc(size, 1);
    if (tmp == NULL)
        FatalError("Unable to allocate memory!  (%lu requested)\n", size);
    return tmp;
}

void *TavikAlloc2(size_t size, const char *format, ...)
{
    void *tmp = calloc(size, 1);
    if (tmp == NULL) {
        char buf[1024];
        va_list ap;

        buf[0] = '\0';
        buf[sizeof(buf) - 1] = '\0';
        va_start(ap, format);
        if (vsnprintf(buf, sizeof(buf) - 1, format, ap) < 0)
            buf[0] = '\0';
        va_end(ap);
        FatalError("%s", buf);
    }
    return tmp;
}

void *SPAlloc(unsigned long size, struct _SPMemControl *spmc)
{
    unsigned long in_use = size;

    /* A missing budget record means no budget rather than a crash. */
    if (spmc != NULL) {
        spmc->mem_usage += size;
        in_use = spmc->mem_usage;
        if (spmc->mem_usage > spmc->memcap && spmc->sp_func != NULL)
            spmc->sp_func(spmc);
    }

    void *tmp = calloc(size, 1);
    if (tmp == NULL)
        FatalError("Unable to allocate memory!  (%lu requested, %lu in use)\n", size, in_use);
    return tmp;
}

char *TavikStrdup(const char *str)
{
    if (str == NULL)
        FatalError("Unable to duplicate string: NULL!\n");

    char *copy = strdup(str);
    if (copy == NULL)
        FatalError("Unable to duplicate string: %s!\n", str);
    return copy;
}

char *TavikStrndup(const char *src, size_t dst_size)
{
    if (src == NULL)
        return NULL;

    char *ret = (char *)TavikAlloc(dst_size + 1);
    if (TavikStrncpy(ret, src, dst_size + 1) == -1) {
        free(ret);
        return NULL;
    }
    return ret;
}

int TavikStrnlen(const char *buf, int buf_size)
{
    if (buf == NULL || buf_size <= 0)
        return -1;

    const char *nul = (const char *)memchr(buf, '\0', (size_t)buf_size);
    return nul == NULL ? -1 : (int)(nul - buf);
}

/* ---- bounded strings --------------------------------------------------- */

int TavikSnprintf(char *buf, size_t buf_size, const char *format, ...)
{
    if (buf == NULL || buf_size == 0 || format == NULL)
        return -1;

    buf[0] = '\0';
    buf[buf_size - 1] = '\0';

    va_list ap;
    va_start(ap, format);
    int ret = vsnprintf(buf, buf_size, format, ap);
    va_end(ap);

    if (ret < 0) {
        buf[buf_size - 1] = '\0';
        return -1;
    }
    if (buf[buf_size - 1] == '\0' && (size_t)ret < buf_size)
        return 0;

    buf[buf_size - 1] = '\0';
    return 1;
}

int TavikSnprintfAppend(char *buf, size_t buf_size, const char *format, ...)
{
    if (buf == NULL || buf_size == 0 || format == NULL)
        return -1;

    /* The length search takes an int bound; a larger buffer is searched
     * over its first INT_MAX bytes instead of being wrongly emptied. */
    int bound = buf_size > (size_t)INT_MAX ? INT_MAX : (int)buf_size;
    int str_len = TavikStrnlen(buf, bound);
    if (str_len < 0) {
        /* No terminator: whatever is there is no text to append to. */
        buf[0] = '\0';
        str_len = 0;
    }

    buf[buf_size - 1] = '\0';
    size_t room = buf_size - (size_t)str_len;

    va_list ap;
    va_start(ap, format);
    int ret = vsnprintf(buf + str_len, room, format, ap);
    va_end(ap);

    if (ret < 0) {
        buf[buf_size - 1] = '\0';
        return -1;
    }
    if (buf[buf_size - 1] == '\0' && (size_t)ret < room)
        return 0;

    buf[buf_size - 1] = '\0';
    return 1;
}

int TavikStrncpy(char *dst, const char *src, size_t dst_size)
{
    if (dst == NULL || src == NULL || dst_size == 0)
        return -1;

    /* strncpy pads the rest of dst with NULs, which callers that copy whole
     * records (the bookmark) depend on. */
    dst[dst_size - 1] = '\0';
    strncpy(dst, src, dst_size);

    if (dst[dst_size - 1] != '\0') {
        dst[dst_size - 1] = '\0';
        return 1;
    }
    return 0;
}

/* ---- in-place editing and joining -------------------------------------- */

void strtrim(char *str)
{
    if (str == NULL)
        return;

    char *first = str;
    while (*first != '\0' && IsWhite(*first))
        first++;
    if (*first == '\0')
        return;

    /* Leading white space stays: the string is cut, not moved. */
    char *last = first + strlen(first) - 1;
    while (last > first && IsWhite(*last))
        last--;
    last[1] = '\0';
}

void strip(char *data)
{
    if (data == NULL)
        return;

    /* The length is taken once, so bytes behind a line end turned into NUL
     * are still visited. */
    size_t len = strlen(data);
    for (size_t i = 0; i < len; i++) {
        if (data[i] == '\n' || data[i] == '\r')
            data[i] = '\0';
        else if (data[i] == '\t')
            data[i] = ' ';
    }
}

u_int32_t string_sanitize_character(char *input, char ichar)
{
    if (input == NULL || ichar == '\0')
        return 1;

    char *out = input;
    for (const char *in = input; *in != '\0'; in++) {
        if (*in != ichar)
            *out++ = *in;
    }
    *out = '\0';
    return 0;
}

char *copy_argv(char **argv)
{
    if (argv == NULL || argv[0] == NULL)
        return NULL;

    size_t len = 0;
    for (char **p = argv; *p != NULL; p++)
        len += strlen(*p) + 1;

    char *buf = (char *)calloc(len, 1);
    if (buf == NULL)
        FatalError("calloc() failed: %s\n", strerror(errno));

    char *dst = buf;
    for (char **p = argv; *p != NULL; p++) {
        if (p != argv)
            *dst++ = ' ';
        size_t n = strlen(*p);
        memcpy(dst, *p, n);
        dst += n;
    }
    *dst = '\0';

    for (const char *c = buf; *c != '\0'; c++) {
        if (!IsWhite(*c))
            return buf;
    }
    free(buf);
    return NULL;
}

/* ---- numbers ----------------------------------------------------------- */

int CVNStrtoul(char *inStr, unsigned long *ul_ptr)
{
    if (inStr == NULL || ul_ptr == NULL)
        return 1;

    char *end = NULL;
    errno = 0;
    /* Stored at once: callers see the value even when the text is refused. */
    *ul_ptr = strtoul(inStr, &end, 10);

    if (errno == ERANGE || (errno != 0 && *ul_ptr == 0))
        FatalError("[%s()], strtoul error : [%s] for [%s]\n", __func__, strerror(errno), inStr);

    if (end == inStr || *end != '\0') {
        LogMessage("[%s()], is not a digit [%s] \n", __func__, inStr);
        return 1;
    }
    return 0;
}

/* Trailing white space is allowed after the number, nothing else. */
static int OnlyWhiteLeft(const char *end)
{
    while (IsWhite(*end))
        end++;
    return *end == '\0';
}

int String2Long(char *string, long *result)
{
    if (string == NULL)
        return -1;

    char *end = NULL;
    long value = strtol(string, &end, 10);
    if (!OnlyWhiteLeft(end))
        return -1;
    if (result != NULL)
        *result = value;
    return 0;
}

int String2ULong(char *string, unsigned long *result)
{
    if (string == NULL)
        return -1;

    char *end = NULL;
    unsigned long value = strtoul(string, &end, 10);
    if (!OnlyWhiteLeft(end))
        return -1;
    if (result != NULL)
        *result = value;
    return 0;
}

static const char *XatouLabel(const char *etext)
{
    return etext != NULL ? etext : "xatou() error\n";
}

/* Shared opening of xatol and xatou: refuses a null or blank text and
 * answers the text after its leading white space. */
static const char *XatoRest(const char *s, const char *label)
{
    if (s == NULL)
        FatalError("%s: String is NULL\n", label);
    while (IsWhite(*s))
        s++;
    if (*s == '\0')
        FatalError("%s: String is empty\n", label);
    return s;
}

static void XatoCheck(const char *end, const char *label, const char *rest)
{
    if (errno == ERANGE || *end != '\0')
        FatalError("%s: Invalid integer input: %s\n", label, rest);
}

long xatol(const char *s, const char *etext)
{
    const char *label = etext != NULL ? etext : "xatol() error\n";
    const char *rest = XatoRest(s, label);

    char *end = NULL;
    errno = 0;
    long value = strtol(rest, &end, 0);
    XatoCheck(end, label, rest);
    return value;
}

unsigned long xatou(const char *s, const char *etext)
{
    const char *label = XatouLabel(etext);
    const char *rest = XatoRest(s, label);

    /* strtoul would silently wrap a negative number. */
    if (*rest == '-')
        FatalError("%s: Invalid unsigned integer - negative sign found, input: %s\n", label, rest);

    char *end = NULL;
    errno = 0;
    unsigned long value = strtoul(rest, &end, 0);
    XatoCheck(end, label, rest);
    return value;
}

unsigned long xatoup(const char *s, const char *etext)
{
    unsigned long value = xatou(s, etext);
    if (value == 0)
        FatalError("%s: must be > 0\n", XatouLabel(etext));
    return value;
}

/* ---- search ------------------------------------------------------------ */

char *TavikStrnPbrk(const char *s, int slen, const char *accept)
{
    if (s == NULL || *s == '\0' || accept == NULL || slen <= 0)
        return NULL;

    /* strchr also finds accept's terminator, so a NUL inside the range
     * counts as a match. */
    for (int i = 0; i < slen; i++) {
        if (strchr(accept, s[i]) != NULL)
            return (char *)(s + i);
    }
    return NULL;
}

char *TavikStrnStr(const char *s, int slen, const char *searchstr)
{
    if (s == NULL || *s == '\0' || searchstr == NULL || slen <= 0)
        return NULL;
    if (*searchstr == '\0')
        return (char *)s;

    const char first = searchstr[0];
    const char *rest = searchstr + 1;
    const size_t rest_len = strlen(rest);
    int remaining = slen;

    for (const char *p = s;; ) {
        const char c = *p++;
        if (c == '\0')
            return NULL;
        /* A match never starts on the last byte of the range. */
        if (--remaining == 0)
            return NULL;
        if (c != first)
            continue;
        if ((size_t)remaining < rest_len)
            return NULL;
        if (memcmp(p, rest, rest_len) == 0)
            return (char *)(p - 1);
    }
}

char *TavikStrcasestr(const char *s, const char *substr)
{
    if (s == NULL || *s == '\0' || substr == NULL)
        return NULL;
    if (*substr == '\0')
        return (char *)s;

    const int first = tolower((unsigned char)substr[0]);
    const char *rest = substr + 1;
    const size_t rest_len = strlen(rest);

    for (const char *p = s; *p != '\0'; p++) {
        if (tolower((unsigned char)*p) == first && strncasecmp(p + 1, rest, rest_len) == 0)
            return (char *)p;
    }
    return NULL;
}

/* ---- bounds checks ----------------------------------------------------- */

int inBounds(const uint8_t *start, const uint8_t *end, const uint8_t *p)
{
    return (p >= start && p < end) ? 1 : 0;
}

/* Only the destination range is checked; a refused copy answers 0. */
static int SafeDestination(void *dst, const void *src, size_t n, const void *start, const void *end)
{
    if (n == 0 || dst == NULL || src == NULL || start == NULL || end == NULL)
        return 0;

    uintptr_t first = (uintptr_t)dst;
    uintptr_t last = first + (n - 1);
    if (last < first)
        return 0;

    const uint8_t *s = (const uint8_t *)start;
    const uint8_t *e = (const uint8_t *)end;
    return inBounds(s, e, (const uint8_t *)first) && inBounds(s, e, (const uint8_t *)last);
}

int SafeMemcpy(void *dst, const void *src, size_t n, const void *start, const void *end)
{
    if (!SafeDestination(dst, src, n, start, end))
        return 0;
    memcpy(dst, src, n);
    return 1;
}

int SafeMemmove(void *dst, const void *src, size_t n, const void *start, const void *end)
{
    if (!SafeDestination(dst, src, n, start, end))
        return 0;
    memmove(dst, src, n);
    return 1;
}

int SafeWrite(uint8_t *start, uint8_t *end, uint8_t *dst, uint8_t *src)
{
    if (src == NULL || !inBounds(start, end, dst))
        return 0;
    *dst = *src;
    return 1;
}

int SafeRead(uint8_t *start, uint8_t *end, uint8_t *src, uint8_t *read)
{
    if (read == NULL || !inBounds(start, end, src))
        return 0;
    *read = *src;
    return 1;
}

std::string PrintableText(const char *text)
{
    std::string out;
    for (const unsigned char *s = reinterpret_cast<const unsigned char *>(text); *s != '\0'; s++) {
        if (*s >= 0x20 && *s < 0x7f && *s != '\\') {
            out += static_cast<char>(*s);
        } else {
            char hex[5];
            snprintf(hex, sizeof(hex), "\\x%02x", *s);
            out += hex;
        }
    }
    return out;
}
