/* Buffered text log, and the naming, opening and rolling of alert files. */
#include "kqutil/kq_textlog.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "conf.h"
#include "parser.h"
#include "plugbase.h"

#define ALERT_PATH_LEN 1024

/* Renames that keep finding a taken name give up after this many tries;
 * only a path cut at the length limit can make the counter useless. */
#define ROLL_NAME_TRIES 1000

/* ---- alert files ------------------------------------------------------- */

static const char *LogDir(void)
{
    if (corvane_conf != nullptr && corvane_conf->log_dir != nullptr)
        return corvane_conf->log_dir;
    return "/var/log/corvane";
}

static void AlertFilePath(const char *filearg, char *path)
{
    if (filearg != nullptr)
        TavikSnprintf(path, ALERT_PATH_LEN, "%s", filearg);
    else if (corvane_conf != nullptr && CvDaemonMode())
        TavikSnprintf(path, ALERT_PATH_LEN, "%s/%s", LogDir(), "corvane.alert");
    else
        TavikSnprintf(path, ALERT_PATH_LEN, "%s/alert", LogDir());
}

FILE *OpenAlertFile(const char *filearg)
{
    char path[ALERT_PATH_LEN];
    AlertFilePath(filearg, path);
    DEBUG_MSG(DEBUG_INIT, "Opening alert file: %s\n", path);

    FILE *file = fopen(path, "a");
    if (file == nullptr)
        FatalError("OpenAlertFile() => fopen() alert file %s: %s\n", path, strerror(errno));
    setvbuf(file, nullptr, _IOLBF, 0);
    return file;
}

/* rename(2) that fails with EEXIST instead of replacing a file; file
 * systems without the no-replace flag get a check right before. */
static int RenameNoReplace(const char *from, const char *to)
{
    if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS)
        return -1;
    struct stat st;
    if (lstat(to, &st) == 0) {
        errno = EEXIST;
        return -1;
    }
    return rename(from, to);
}

int RollAlertFile(const char *filearg)
{
    unsigned long now = (unsigned long)time(nullptr);
    char oldname[ALERT_PATH_LEN];
    char newname[ALERT_PATH_LEN];

    AlertFilePath(filearg, oldname);
    TavikSnprintf(newname, sizeof(newname), "%s.%lu", oldname, now);
    DEBUG_MSG(DEBUG_INIT, "Rolling alert file: %s\n", newname);

    /* A file rolled earlier in the same second, or one put there by hand,
     * keeps its name: the new one gets a counter behind the seconds. */
    for (unsigned int n = 1; RenameNoReplace(oldname, newname) != 0; n++) {
        if (errno != EEXIST || n > ROLL_NAME_TRIES)
            FatalError("RollAlertFile() => rename(%s, %s) = %s\n", oldname, newname,
                       strerror(errno));
        TavikSnprintf(newname, sizeof(newname), "%s.%lu.%u", oldname, now, n);
    }
    return 0;
}

/* ---- plugin arguments ------------------------------------------------- */

char *TextLog_FileArg(const char *token)
{
    if (strcasecmp(token, "stdout") == 0)
        return TavikStrdup(token);
    return ProcessFileOption(nullptr, token);
}

size_t TextLog_SizeLimit(const char *token, const char *keyword)
{
    char *end = nullptr;
    errno = 0;
    long value = strtol(token, &end, 10);
    /* A negative or overflowing limit would silently mean "never roll". */
    if (end == token || value < 0 || errno == ERANGE)
        OutputArgError(keyword, token);

    unsigned long long scale = 1;
    switch (*end) {
    case 'k':
    case 'K': scale = 1024ull; break;
    case 'm':
    case 'M': scale = 1048576ull; break;
    case 'g':
    case 'G': scale = 1073741824ull; break;
    default: break;
    }
    if ((unsigned long long)value > SIZE_MAX / scale)
        OutputArgError(keyword, token);
    return (size_t)value * (size_t)scale;
}

/* ---- streams ----------------------------------------------------------- */

FILE *TextLog_Open(const char *name)
{
    if (name != nullptr && strcasecmp(name, "stdout") == 0)
        return stdout;
    return OpenAlertFile(name);
}

void TextLog_Close(FILE *file)
{
    if (file == nullptr || file == stdout)
        return;
    fclose(file);
}

size_t TextLog_Size(FILE *file)
{
    struct stat st;
    if (file == nullptr || fstat(fileno(file), &st) != 0)
        return 0;
    return (size_t)st.st_size;
}

/* Writes through the descriptor so that the count of bytes that reached
 * the file is exact; anything others left in the stream's buffer (the
 * standard output is shared) goes out first to keep the order. */
static size_t WriteAll(FILE *file, const char *buf, size_t len)
{
    fflush(file);
    int fd = fileno(file);
    size_t done = 0;
    while (done < len) {
        ssize_t n = write(fd, buf + done, len - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += (size_t)n;
    }
    return done;
}

/* ---- the log ----------------------------------------------------------- */

TextLog *TextLog_Init(const char *name, unsigned int maxBuf, size_t maxFile)
{
    if (maxBuf < 1024)
        maxBuf = 1024;
    if (maxFile < 1024)
        maxFile = 1024;
    if (maxFile < maxBuf)
        maxFile = maxBuf;

    TextLog *txt = static_cast<TextLog *>(calloc(1, sizeof(TextLog) + maxBuf));
    if (txt == nullptr)
        FatalError("Unable to allocate a TextLog(%u)!\n", maxBuf);

    txt->name = name != nullptr ? TavikStrdup(name) : nullptr;
    txt->file = TextLog_Open(txt->name);
    txt->size = TextLog_Size(txt->file);
    txt->last = time(nullptr);
    txt->maxFile = maxFile;
    txt->maxBuf = maxBuf;
    TextLog_Reset(txt);
    return txt;
}

void TextLog_Term(TextLog *txt)
{
    if (txt == nullptr)
        return;
    TextLog_Flush(txt);
    TextLog_Close(txt->file);
    free(txt->name);
    free(txt);
}

void TextLog_Roll(TextLog *txt)
{
    if (txt->file == stdout)
        return;
    time_t now = time(nullptr);
    if (txt->last >= now)
        return;
    TextLog_Close(txt->file);
    txt->file = nullptr;
    RollAlertFile(txt->name);
    txt->file = TextLog_Open(txt->name);
    txt->last = now;
    txt->size = 0;
}

bool TextLog_Flush(TextLog *txt)
{
    if (txt->pos == 0)
        return FALSE;
    if (txt->size + txt->pos > txt->maxFile)
        TextLog_Roll(txt);

    size_t done = WriteAll(txt->file, txt->buf, txt->pos);
    txt->size += done;
    if (done < txt->pos) {
        /* Only the tail that did not reach the file is kept, so a later
         * flush never writes a byte twice. */
        txt->pos -= (unsigned int)done;
        memmove(txt->buf, txt->buf + done, txt->pos);
        txt->buf[txt->pos] = '\0';
        return FALSE;
    }
    TextLog_Reset(txt);
    return TRUE;
}

bool TextLog_Putc(TextLog *txt, char c)
{
    if (TextLog_Avail(txt) < 1)
        TextLog_Flush(txt);
    if (TextLog_Avail(txt) < 1)
        return FALSE;
    txt->buf[txt->pos++] = c;
    txt->buf[txt->pos] = '\0';
    return TRUE;
}

/* Marks the buffer full after a text was cut at its end. */
static bool TextLog_Cut(TextLog *txt)
{
    txt->pos = txt->maxBuf - 1;
    txt->buf[txt->pos] = '\0';
    return FALSE;
}

bool TextLog_Write(TextLog *txt, const char *str, int len)
{
    if (str == nullptr)
        return FALSE;
    if (len >= TextLog_Avail(txt))
        TextLog_Flush(txt);

    size_t avail = (size_t)TextLog_Avail(txt);
    size_t n = strnlen(str, avail);
    memcpy(txt->buf + txt->pos, str, n);
    if (n == avail)
        return TextLog_Cut(txt);
    txt->pos += (unsigned int)n;
    txt->buf[txt->pos] = '\0';
    return TRUE;
}

bool TextLog_Print(TextLog *txt, const char *fmt, ...)
{
    va_list ap;
    va_list again;
    va_start(ap, fmt);
    va_copy(again, ap);

    int avail = TextLog_Avail(txt);
    int len = vsnprintf(txt->buf + txt->pos, (size_t)avail + 1, fmt, ap);
    if (len >= avail) {
        TextLog_Flush(txt);
        avail = TextLog_Avail(txt);
        len = vsnprintf(txt->buf + txt->pos, (size_t)avail + 1, fmt, again);
    }
    va_end(again);
    va_end(ap);

    if (len < 0) {
        txt->buf[txt->pos] = '\0';
        return FALSE;
    }
    if (len >= avail)
        return TextLog_Cut(txt);
    txt->pos += (unsigned int)len;
    return TRUE;
}

bool TextLog_Quote(TextLog *txt, const char *qs)
{
    if (TextLog_Avail(txt) < 3)
        TextLog_Flush(txt);

    size_t need = 2;
    for (const char *s = qs; *s != '\0'; s++)
        need += (*s == '"' || *s == '\\') ? 2 : 1;
    if (need > (size_t)TextLog_Avail(txt))
        return FALSE;

    char *out = txt->buf + txt->pos;
    *out++ = '"';
    for (const char *s = qs; *s != '\0'; s++) {
        if (*s == '"' || *s == '\\')
            *out++ = '\\';
        *out++ = *s;
    }
    *out++ = '"';
    txt->pos += (unsigned int)need;
    txt->buf[txt->pos] = '\0';
    return TRUE;
}
