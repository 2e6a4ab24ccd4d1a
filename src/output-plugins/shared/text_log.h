/* Buffered, size-limited, rolling text file of the text alert outputs.
 *
 * An output builds one alert in the log's buffer with the append operations
 * and calls TextLog_Flush once at its end, so that every alert reaches the
 * file in a single write.  A file grown past its limit is renamed aside
 * under a time-stamped name at the next flush, at most once a second. */
#ifndef CORVANE_TEXT_LOG_H
#define CORVANE_TEXT_LOG_H

#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "util.h"

#ifndef TRUE
#define TRUE true
#endif
#ifndef FALSE
#define FALSE false
#endif

/* The record and its buffer are one allocation: buf holds maxBuf bytes. */
typedef struct _TextLog {
    FILE *file;       /* the process's standard output for "stdout" */
    char *name;       /* owned; null selects the default alert file */
    size_t size;      /* bytes in the current file */
    size_t maxFile;   /* size that makes the next flush roll the file */
    time_t last;      /* second of the last open or roll */
    unsigned int pos; /* bytes of text in buf; always below maxBuf */
    unsigned int maxBuf;

    /* Text the file did not take, kept in order while it cannot be
     * written; the spool reader waits until a retry has written it. */
    struct KqHeld *held;
    char *path; /* the file's path, as the messages name it */
    char buf[];
} TextLog;

TextLog *TextLog_Init(const char *name, unsigned int maxBuf, size_t maxFile);
void TextLog_Term(TextLog *txt);

bool TextLog_Flush(TextLog *txt);
bool TextLog_Putc(TextLog *txt, char c);
/* Appends the len characters at str (no NUL among them): the caller's
 * length is taken as it is, not measured again. */
bool TextLog_Write(TextLog *txt, const char *str, int len);
bool TextLog_Print(TextLog *txt, const char *fmt, ...) CV_PRINTF(2, 3);
bool TextLog_Quote(TextLog *txt, const char *qs);

FILE *TextLog_Open(const char *name);
void TextLog_Close(FILE *file);
size_t TextLog_Size(FILE *file);
void TextLog_Roll(TextLog *txt);

#define ALERT_PATH_LEN 1024

/* The path of an alert file argument (null: the default alert file) into
 * path, ALERT_PATH_LEN bytes. */
void AlertFilePath(const char *filearg, char *path);
FILE *OpenAlertFile(const char *filearg);

/* What a configuration test checks of a file the real run will write:
 * that it can be opened for appending (it exists and is writable, or its
 * directory takes new files), or that its directory takes new files;
 * 0, or the errno that opening would fail with.  Nothing is created. */
int CheckAppendable(const char *path);
int CheckNewFileDir(const char *path);
int RollAlertFile(const char *filearg);

/* Argument tokens of the plugins that write a TextLog.  The file token:
 * "stdout" in any case is kept as written, any other name is placed by
 * ProcessFileOption; the caller frees the result.  The size limit: decimal
 * digits, then K, M or G (any case) multiply; a token without digits ends
 * the process with "<keyword> error in <file>(<line>): <token>". */
char *TextLog_FileArg(const char *token);
size_t TextLog_SizeLimit(const char *token, const char *keyword);

/* One byte of buf always stays free for the NUL behind the text. */
static inline int TextLog_Tell(TextLog *txt) { return (int)txt->pos; }
static inline int TextLog_Avail(TextLog *txt) { return (int)(txt->maxBuf - txt->pos - 1); }

static inline void TextLog_Reset(TextLog *txt)
{
    txt->pos = 0;
    txt->buf[0] = '\0';
}

static inline bool TextLog_NewLine(TextLog *txt) { return TextLog_Putc(txt, '\n'); }

static inline bool TextLog_Puts(TextLog *txt, const char *str)
{
    return TextLog_Write(txt, str, (int)strlen(str));
}

/* The text "%lld" gives for v.  Every alert line carries several numbers;
 * digits written by hand cost a fraction of a pass through the printf
 * machinery. */
static inline bool TextLog_PutDecimal(TextLog *txt, long long v)
{
    char digits[24];
    char *end = digits + sizeof(digits) - 1;
    char *d = end;
    *d = '\0';
    unsigned long long u = v < 0 ? 0ull - (unsigned long long)v : (unsigned long long)v;
    do {
        *--d = (char)('0' + u % 10);
        u /= 10;
    } while (u != 0);
    if (v < 0)
        *--d = '-';
    return TextLog_Write(txt, d, (int)(end - d));
}

#endif
