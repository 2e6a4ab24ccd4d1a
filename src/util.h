/* Runtime support shared by every module: messages, debug tracing,
 * allocation and bounded string helpers, and the tokenizer. */
#ifndef CORVANE_UTIL_H
#define CORVANE_UTIL_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>

#define CV_PRINTF(f, a) __attribute__((format(printf, f, a)))

/* ---- messages ---------------------------------------------------------- */
void LogMessage(const char *format, ...) CV_PRINTF(1, 2);
void ErrorMessage(const char *format, ...) CV_PRINTF(1, 2);
[[noreturn]] void FatalError(const char *format, ...) CV_PRINTF(1, 2);
int DisplayBanner(void);

/* The process's own syslog identity ("corvane", with its pid, facility
 * daemon).  An output that opened syslog under an identity of its own calls
 * RestoreProcessSyslog instead of a bare closelog, so that the process's
 * later messages go out under its own name again. */
void OpenProcessSyslog(void);
void RestoreProcessSyslog(void);

/* Version pieces of the banner; kept apart so a release only edits these. */
extern const char *VER_MAJOR;
extern const char *VER_MINOR;
extern const char *VER_REVISION;
extern const char *VER_BUILD;

/* ---- debug tracing ----------------------------------------------------- */
#define DEBUG_INIT               0x00000001
#define DEBUG_CONFIGRULES        0x00000002
#define DEBUG_PLUGIN             0x00000004
#define DEBUG_LOG                0x00000020
#define DEBUG_FLOW               0x00000040
#define DEBUG_DECODE             0x00000080
#define DEBUG_DATALINK           0x00000100
#define DEBUG_SPOOLER            0x00000800
#define DEBUG_MAPS               0x00001000
#define DEBUG_MAPS_DEEP          0x00002000
#define DEBUG_PATTERN_MATCH      0x00080000
#define DEBUG_SID_SUPPRESS       0x00100000
#define DEBUG_SID_SUPPRESS_PARSE 0x00200000
#define DEBUG_DB                 0x80000000

extern const char *DebugMessageFile;
extern int DebugMessageLine;

int GetDebugLevel(void);
int DebugThis(int level);
void DebugMessageFunc(int level, const char *format, ...) CV_PRINTF(2, 3);
void DebugWideMessageFunc(int level, const wchar_t *format, ...);

#ifdef __cplusplus
#include <string>
/* A copy of a configuration text with passwords and keys masked, for
 * traces that print configuration lines or plugin arguments. */
std::string MaskSecrets(const char *text);
/* A copy of a text read from a file with every byte outside printable
 * ASCII, and the backslash, written as "\xNN", so that a damaged file's
 * bytes reach no terminal or log raw. */
std::string PrintableText(const char *text);
#endif

/* The mask and whether it was read; only GetDebugLevel writes them. */
extern int debug_level;
extern int debug_level_read;

/* Trace sites sit on per-record paths, so a category that is off costs
 * one test and no call. */
static inline int DebugLevelOn(int level)
{
    return ((debug_level_read ? debug_level : GetDebugLevel()) & level) != 0;
}

/* Every trace site records its location right before the call. */
#define DEBUG_MSG(level, ...)                                                  \
    do {                                                                       \
        if (DebugLevelOn((int)(level))) {                                      \
            DebugMessageFile = __FILE__;                                       \
            DebugMessageLine = __LINE__;                                       \
            DebugMessageFunc((int)(level), __VA_ARGS__);                       \
        }                                                                      \
    } while (0)

/* ---- memory ------------------------------------------------------------ */
struct _SPMemControl {
    unsigned long memcap;
    unsigned long mem_usage;
    void *control;
    int (*sp_func)(struct _SPMemControl *);
    unsigned long fault_count;
};

void *TavikAlloc(unsigned long size);
void *TavikAlloc2(size_t size, const char *format, ...) CV_PRINTF(2, 3);
void *SPAlloc(unsigned long size, struct _SPMemControl *spmc);
char *TavikStrdup(const char *str);
char *TavikStrndup(const char *src, size_t dst_size);
int TavikStrnlen(const char *buf, int buf_size);

/* ---- bounded strings --------------------------------------------------- */
int TavikSnprintf(char *buf, size_t buf_size, const char *format, ...) CV_PRINTF(3, 4);
int TavikSnprintfAppend(char *buf, size_t buf_size, const char *format, ...) CV_PRINTF(3, 4);
int TavikStrncpy(char *dst, const char *src, size_t dst_size);

void strtrim(char *str);
void strip(char *data);
u_int32_t string_sanitize_character(char *input, char ichar);
char *copy_argv(char **argv);

int CVNStrtoul(char *inStr, unsigned long *ul_ptr);
int String2Long(char *string, long *result);
int String2ULong(char *string, unsigned long *result);
long xatol(const char *s, const char *etext);
unsigned long xatou(const char *s, const char *etext);
unsigned long xatoup(const char *s, const char *etext);

char *TavikStrnPbrk(const char *s, int slen, const char *accept);
char *TavikStrnStr(const char *s, int slen, const char *searchstr);
char *TavikStrcasestr(const char *s, const char *substr);

int inBounds(const uint8_t *start, const uint8_t *end, const uint8_t *p);
int SafeMemcpy(void *dst, const void *src, size_t n, const void *start, const void *end);
int SafeMemmove(void *dst, const void *src, size_t n, const void *start, const void *end);
int SafeWrite(uint8_t *start, uint8_t *end, uint8_t *dst, uint8_t *src);
int SafeRead(uint8_t *start, uint8_t *end, uint8_t *src, uint8_t *read);

/* ---- tokenizer --------------------------------------------------------- */
char **mSplit(const char *str, const char *sep_chars, int max_toks, int *num_toks, char meta_char);
char **mSplitSpecial(char *str, const char *sep, int max_toks, int *toks, char meta);
char *mSplitAddTok(const char *str, int len, const char *sep_chars, char meta_char);
void mSplitFree(char ***pbuf, int num_toks);

#endif
