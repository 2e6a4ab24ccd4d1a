/* Buffered text log, and the naming, opening and rolling of alert files. */
#include "output-plugins/shared/text_log.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "conf.h"
#include "output-plugins/shared/held_output.h"
#include "parser.h"
#include "plugbase.h"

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

void AlertFilePath(const char *filearg, char *path)
{
    if (filearg != nullptr)
        TavikSnprintf(path, ALERT_PATH_LEN, "%s", filearg);
    else if (corvane_conf != nullptr && CvDaemonMode())
        TavikSnprintf(path, ALERT_PATH_LEN, "%s/%s", LogDir(), "corvane.alert");
    else
        TavikSnprintf(path, ALERT_PATH_LEN, "%s/alert", LogDir());
}

int CheckNewFileDir(const char *path)
{
    const char *slash = strrchr(path, '/');
    std::string dir = slash == nullptr ? "." : slash == path ? "/" : std::string(path, slash - path);
    struct stat st;
    if (stat(dir.c_str(), &st) != 0)
        return errno;
    if (!S_ISDIR(st.st_mode))
        return ENOTDIR;
    return access(dir.c_str(), W_OK | X_OK) == 0 ? 0 : errno;
}

int CheckAppendable(const char *path)
{
    struct stat st;
    if (stat(path, &st) != 0)
        return errno == ENOENT ? CheckNewFileDir(path) : errno;
    if (S_ISDIR(st.st_mode))
        return EISDIR;
    return access(path, W_OK) == 0 ? 0 : errno;
}

/* A configuration test opens nothing: it checks the file as the real run
 * will open it, and ends the same way when that would fail. */
FILE *OpenAlertFile(const char *filearg)
{
    char path[ALERT_PATH_LEN];
    AlertFilePath(filearg, path);
    DEBUG_MSG(DEBUG_INIT, "Opening alert file: %s\n", path);
    if (corvane_conf != nullptr && CvTestMode()) {
        int err = CheckAppendable(path);
        if (err != 0)
            FatalError("OpenAlertFile() => fopen() alert file %s: %s\n", path, strerror(err));
        return nullptr;
    }

    /* Start-up opens the files before the configured mask is set, a roll
     * after it: both create with the configured mask. */
    mode_t mask = 077;
    if (corvane_conf != nullptr && corvane_conf->file_mask != 0)
        mask = corvane_conf->file_mask;
    mode_t saved = umask(mask);
    FILE *file = fopen(path, "a");
    int err = errno;
    umask(saved);
    if (file == nullptr)
        FatalError("OpenAlertFile() => fopen() alert file %s: %s\n", path, strerror(err));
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

/* ---- writing ----------------------------------------------------------- */

static size_t TextLog_WriteFile(void *owner, const char *, const char *buf, size_t len)
{
    TextLog *txt = static_cast<TextLog *>(owner);
    size_t done = KqWriteStream(txt->file, buf, len);
    txt->size += done;
    return done;
}

/* An alert the disk cut short leaves the file until it can be written
 * whole; a pipe or terminal cannot give bytes back. */
static bool TextLog_CutFile(void *owner, const char *, size_t written)
{
    TextLog *txt = static_cast<TextLog *>(owner);
    if (!KqCutStream(txt->file, written))
        return false;
    txt->size -= written;
    return true;
}

static char *PathOf(const char *name)
{
    char path[ALERT_PATH_LEN];
    AlertFilePath(name, path);
    return TavikStrdup(path);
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
    txt->path = PathOf(txt->name);
    txt->held = new KqHeld();
    KqHeldInit(txt->held, txt, TextLog_WriteFile, TextLog_CutFile, "alert file", "alert");
    TextLog_Reset(txt);
    return txt;
}

void TextLog_Term(TextLog *txt)
{
    if (txt == nullptr)
        return;
    TextLog_Flush(txt);
    KqHeldEnd(txt->held);
    TextLog_Close(txt->file);
    delete txt->held;
    free(txt->path);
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
    free(txt->path);
    txt->path = PathOf(txt->name);
}

/* Hands the buffer to the file.  While text is held, the buffer goes
 * behind it unwritten, so that the order stays and the retry writes both;
 * true when it reached the file. */
static bool FlushBuffer(TextLog *txt, KqPiece kind)
{
    if (txt->pos == 0)
        return FALSE;
    if (!KqHeldHolding(txt->held) && txt->size + txt->pos > txt->maxFile)
        TextLog_Roll(txt);
    bool written = KqHeldPut(txt->held, txt->path, txt->buf, txt->pos, kind);
    TextLog_Reset(txt);
    return written;
}

/* The outputs flush once at the end of every alert. */
bool TextLog_Flush(TextLog *txt) { return FlushBuffer(txt, KQ_PIECE_UNIT); }

bool TextLog_Putc(TextLog *txt, char c)
{
    if (TextLog_Avail(txt) < 1)
        FlushBuffer(txt, KQ_PIECE_PART);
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
    if (str == nullptr || len < 0)
        return FALSE;
    if (len >= TextLog_Avail(txt))
        FlushBuffer(txt, KQ_PIECE_PART);

    size_t n = static_cast<size_t>(len);
    size_t avail = (size_t)TextLog_Avail(txt);
    if (n >= avail) {
        memcpy(txt->buf + txt->pos, str, avail);
        return TextLog_Cut(txt);
    }
    memcpy(txt->buf + txt->pos, str, n);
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
        FlushBuffer(txt, KQ_PIECE_PART);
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
        FlushBuffer(txt, KQ_PIECE_PART);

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
