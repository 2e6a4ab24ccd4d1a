/* Configuration-file reader: physical lines, comments, continuations, the
 * keyword table, and the messages that name the file and line. */
#include "parser.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "plugbase.h"
#include "util.h"

// Builds a configuration record from a text file. ParseCorvaneConf sets the globals below, runs
// the table initialisers and lets ParseConfigFile assemble logical lines, whose first word selects
// a handler from a table. Handlers and error messages take the current record and position from
// these globals, so they mean something only while a parse or the plugin configuration is running.
// Errors do not return, which is why the error paths leave buffers unreleased.
CorvaneConfig *corvane_conf_for_parsing = nullptr;
char *file_name = nullptr;
int file_line = 0;

/* fgets gets one byte less than the buffer's 32769 so that a read of
 * 32767 characters is recognisably "full" even with its line end. */
#define PARSE_LINE_BUFFER_SIZE 32769
#define PARSE_LINE_READ_SIZE 32768
#define PARSE_LINE_FULL (PARSE_LINE_READ_SIZE - 1)
// The limit is compared with a size that includes the NUL, so the longest joined line has 65533
// characters.
#define PARSE_RULE_MAX 65535

typedef enum _KeywordType {
    KEYWORD_TYPE__MAIN = 0,
    KEYWORD_TYPE__RULE = 1,
    KEYWORD_TYPE__ALL = 2
} KeywordType;

typedef void (*ParseFunc)(CorvaneConfig *, char *);

typedef struct _KeywordFunc {
    const char *name;
    KeywordType type;
    int expand_vars;
    ParseFunc parse_func;
} KeywordFunc;

// The var and ipvar handlers receive their text unexpanded; the others get it with variables
// already replaced. The row with a null name ends the search.
static const KeywordFunc corvane_conf_keywords[] = {
    {"var", KEYWORD_TYPE__MAIN, 0, ParseVar},
    {"config", KEYWORD_TYPE__MAIN, 1, ParseConfig},
    {"ipvar", KEYWORD_TYPE__MAIN, 0, ParseIpVar},
    {"input", KEYWORD_TYPE__MAIN, 1, ParseInput},
    {"output", KEYWORD_TYPE__MAIN, 1, ParseOutput},
    {nullptr, KEYWORD_TYPE__MAIN, 0, nullptr},
};

/* The six C-locale white-space characters; bytes above 0x7F never count. */
static int IsSpace(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

/* file_name for the messages that print a position even outside a file */
static const char *PositionName(void)
{
    return file_name ? file_name : "(null)";
}

CorvaneConfig *ParseCorvaneConf(void)
{
    static char null_name[] = "null";
    CorvaneConfig *cv = CorvaneConfNew();
    // Set before the file is read, so that a handler may still change it.
    cv->alert_on_each_packet_in_stream_flag = 1;

    file_line = 0;
    // With no file given the name "null" stands in for messages, and the comparison below then
    // skips reading.
    file_name = corvane_conf_file ? corvane_conf_file : null_name;
    corvane_conf_for_parsing = cv;

    InitParser();
    InitVarTables(cv);

    if (strcmp(file_name, "null") != 0)
        ParseConfigFile(cv, file_name);

    // Once this is null, AddFuncToPostConfigList refuses further calls, and ParseError leaves out
    // the position when file_name is null.
    corvane_conf_for_parsing = nullptr;
    file_name = nullptr;
    file_line = 0;
    return cv;
}

/* Hands one logical line to its keyword's handler. */
static void ParseLogicalLine(CorvaneConfig *cv, char *line)
{
    int count = 0;
    char **toks = mSplit(line, " \t", 2, &count, 0);
    // Exactly two pieces are needed, the keyword and its arguments; a keyword alone ends here.
    if (count != 2)
        ParseError("Invalid configuration line: %s", line);

    char *keyword = TavikStrdup(ExpandVars(cv, toks[0]));
    DEBUG_MSG(DEBUG_CONFIGRULES, "[*] Processing keyword: %s\n", keyword);

    const KeywordFunc *kw = corvane_conf_keywords;
    for (; kw->name != nullptr; kw++) {
        if (strcasecmp(kw->name, keyword) != 0)
            continue;
        if (kw->expand_vars) {
            // Handlers get memory that is freed as soon as they return, here or with the tokens
            // below, so they must copy what they keep, as ParsePluginLine does.
            char *args = TavikStrdup(ExpandVars(cv, toks[1]));
            kw->parse_func(cv, args);
            free(args);
        } else {
            kw->parse_func(cv, toks[1]);
        }
        // Leaves kw on the matching row; only a search that ran to the end sees the null name
        // tested below.
        break;
    }
    /* Still ignored, but a misspelt keyword must not pass unseen: test
     * mode and quiet mode show it too. */
    if (kw->name == nullptr)
        ErrorMessage("WARNING: %s(%d) unknown keyword '%s' ignored\n", PositionName(), file_line,
                     keyword);

    free(keyword);
    mSplitFree(&toks, count);
}

FILE *OpenRegularFile(const char *path, const char **reason)
{
    /* Non-blocking, so that a FIFO is refused instead of waited on. */
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *reason = strerror(errno);
        return nullptr;
    }
    struct stat st;
    // The check is made on the open descriptor, so the file examined is the one that will be read.
    // The second fstat tells a failed call from a wrong file type.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        *reason = fstat(fd, &st) != 0 ? strerror(errno)
                  : S_ISDIR(st.st_mode) ? strerror(EISDIR)
                                        : "Not a regular file";
        close(fd);
        return nullptr;
    }
    // Only the open had to be non-blocking; reads go back to normal mode.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    FILE *fp = fdopen(fd, "r");
    if (fp == nullptr) {
        *reason = strerror(errno);
        // Until fdopen succeeds the descriptor belongs to this function; afterwards fclose
        // releases it.
        close(fd);
    }
    return fp;
}

// Sets neither file_name nor file_line, and counts on from the current line number. The caller has
// to prepare both.
void ParseConfigFile(CorvaneConfig *cv, char *fname)
{
    const char *reason = nullptr;
    FILE *fp = OpenRegularFile(fname, &reason);
    if (fp == nullptr)
        FatalError("Unable to open config file \"%s\": %s.\n", fname, reason);
    char *buf = static_cast<char *>(TavikAlloc(PARSE_LINE_BUFFER_SIZE));

    char *pending = nullptr;
    while (fgets(buf, PARSE_LINE_READ_SIZE, fp) != nullptr) {
        file_line++;
        DEBUG_MSG(DEBUG_CONFIGRULES, "Got line %s (%d): %s\n", fname, file_line, MaskSecrets(buf).c_str());

        if (strlen(buf) >= PARSE_LINE_FULL)
            ParseError("Line greater than or equal to %u characters which is more than the parser "
                       "is willing to handle.  Try splitting it up on multiple lines if possible.",
                       PARSE_LINE_READ_SIZE);

        char *line = buf;
        while (IsSpace(*line))
            line++;
        // Skipping leaves pending alone, so a comment or blank line between two continued lines
        // does not break the join.
        if (*line == '\0' || *line == '#' || *line == ';')
            continue;

        char *joined = nullptr;
        if (pending != nullptr) {
            // Leading blanks of the new line are gone but those before the backslash remain:
            // "output alert_fast: \" followed by "   stdout" joins to "output alert_fast: stdout".
            size_t size = strlen(pending) + strlen(line) + 1;
            if (size >= PARSE_RULE_MAX)
                ParseError("Rule greater than or equal to %u characters which is more than the "
                           "parser is willing to handle.  If you really need a configuration line "
                           "this long, please report it to the maintainers.",
                           PARSE_RULE_MAX);
            joined = static_cast<char *>(TavikAlloc(size));
            TavikSnprintf(joined, size, "%s%s", pending, line);
            free(pending);
            pending = nullptr;
            line = joined;
            DEBUG_MSG(DEBUG_CONFIGRULES, "concat rule: %s\n", MaskSecrets(line).c_str());
        }

        if (ContinuationCheck(line) == 1) {
            // line may point into joined, so it is copied before joined is freed. Testing the
            // joined text lets a logical line span more than two physical ones.
            pending = TavikStrdup(line);
            free(joined);
            continue;
        }

        ParseLogicalLine(cv, line);
        free(joined);
    }

    /* a continuation still open at the end of the file has nothing to join */
    free(pending);
    fclose(fp);
    free(buf);
}

// Changes the caller's text: the backslash becomes the new end of the string. Trailing white space
// is passed over first, so a backslash followed by blanks and a line end still continues the line.
int ContinuationCheck(char *rule)
{
    size_t len = strlen(rule);
    if (len == 0)
        return 0;

    char *idx = rule + len - 1;
    DEBUG_MSG(DEBUG_CONFIGRULES, "initial idx set to '%c'\n", *idx);
    while (idx > rule && IsSpace(*idx))
        idx--;

    if (*idx == '\\') {
        DEBUG_MSG(DEBUG_CONFIGRULES, "Got continuation char, clearing char and returning 1\n");
        *idx = '\0';
        return 1;
    }
    return 0;
}

void ParseError(const char *format, ...)
{
    char buf[1024];
    va_list ap;
    va_start(ap, format);
    // Messages longer than 1023 characters are cut to fit.
    vsnprintf(buf, sizeof(buf), format, ap);
    va_end(ap);
    buf[sizeof(buf) - 1] = '\0';

    if (file_name != nullptr)
        FatalError("%s(%d) %s\n", file_name, file_line, buf);
    FatalError("%s\n", buf);
}

void ParseMessage(const char *format, ...)
{
    char buf[1024];
    va_list ap;
    va_start(ap, format);
    vsnprintf(buf, sizeof(buf), format, ap);
    va_end(ap);
    buf[sizeof(buf) - 1] = '\0';

    if (file_name != nullptr)
        LogMessage("%s(%d) %s\n", file_name, file_line, buf);
    else
        LogMessage("%s\n", buf);
}

// Returns a heap copy that the caller frees. An absolute path is kept; "alert.log" with no log
// directory set becomes "/var/log/corvane/alert.log".
char *ProcessFileOption(CorvaneConfig *cv, const char *filespec)
{
    if (cv == nullptr)
        cv = corvane_conf;

    if (filespec == nullptr)
        FatalError("no arguement in this file option, remove extra ':' at the end of the alert option\n");

    /* outputs must stay under their directory */
    if (strstr(filespec, "..") != nullptr)
        FatalError("file definition contains \"..\".  Do not do that!\n");

    if (filespec[0] == '/') {
        DEBUG_MSG(DEBUG_INIT, "ProcessFileOption: %s\n", filespec);
        return TavikStrdup(filespec);
    }

    char path[1024];
    const char *dir = (cv != nullptr && cv->log_dir != nullptr) ? cv->log_dir : "/var/log/corvane";
    TavikSnprintf(path, sizeof(path), "%s/%s", dir, filespec);
    DEBUG_MSG(DEBUG_INIT, "ProcessFileOption: %s\n", path);
    return TavikStrdup(path);
}

void ParserCleanup(void)
{
}

char *FixSeparators(char *rule, char c, const char *err)
{
    // Once commas have been turned into c, a c already in the text could not be told from them, so
    // callers that pass err have it refused first.
    if (err != nullptr && strchr(rule, c) != nullptr)
        FatalError("%s(%d) => %s: '%c' not allowed in argument\n", PositionName(), file_line, err, c);

    while (IsSpace(*rule))
        rule++;

    // Commas inside brackets belong to a list and stay: with '|' as c, "a,[b,c],d" becomes
    // "a|[b,c]|d". The result points into rule and must not be freed by itself.
    int depth = 0;
    for (char *p = rule; *p; p++) {
        if (*p == '[')
            depth++;
        else if (*p == ']')
            depth--;
        else if (*p == ',' && depth == 0)
            *p = c;
    }
    return rule;
}

// Splits arg in place, so both results live only as long as arg does. "name some value" gives
// "name" and "some value"; without a value *val points at the closing NUL and is not null.
void GetNameValue(char *arg, char **nam, char **val, const char *err)
{
    while (IsSpace(*arg))
        arg++;
    *nam = arg;

    char *p = arg;
    while (*p && !IsSpace(*p))
        p++;
    if (*p) {
        *p = '\0';
        p++;
    }
    *val = p;

    if (err != nullptr && **val == '\0')
        FatalError("%s(%d) => %s: name value pair expected: %s\n", PositionName(), file_line, err, *nam);
}
