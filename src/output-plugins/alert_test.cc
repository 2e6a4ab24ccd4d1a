/* alert_test: one tab-separated line per dispatched packet with the
 * event's identifiers, and on request its message and address pair.
 *
 *   output alert_test[: <option>, ...]   options: stdout, file [<name>],
 *                                        msg, session, rebuilt
 */
#include <arpa/inet.h>
#include <ctype.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <string>

#include "conf.h"
#include "decode.h"
#include "map.h"
#include "output-plugins/shared/held_output.h"
#include "output-plugins/shared/text_log.h"
#include "parser.h"
#include "plugbase.h"
#include "unified2.h"
#include "util.h"

// FILE and STDOUT exclude each other: ParseAlertTestArgs reports the second of the two as an
// error, and selects FILE itself when the options name neither.
#define TEST_FLAG_FILE 0x01
#define TEST_FLAG_STDOUT 0x02
#define TEST_FLAG_MSG 0x04
#define TEST_FLAG_SESSION 0x08
#define TEST_FLAG_REBUILT 0x10

// Made with new and released with delete because of its string members. It owns file, which
// AlertTestCleanup closes unless it is standard output.
typedef struct _TpoAlertTestData {
    FILE *file; /* standard output, or the file opened for appending */
    uint8_t flags;
    std::string name; /* the file, as the messages name it */
    std::string line; /* the line being built; keeps its capacity */
    KqHeld held;      /* lines the file did not take yet */
} TpoAlertTestData;

#define ALERT_TEST_MAX_OPTIONS 5

void AlertTestInit(char *args);
TpoAlertTestData *ParseAlertTestArgs(char *args);
void AlertTest(Packet *p, void *event, uint32_t event_type, void *arg);
void AlertTestCleanExitFunc(int signal, void *arg);
void AlertTestRestartFunc(int signal, void *arg);
static size_t AlertTestWriteFile(void *owner, const char *dest, const char *buf, size_t len);
static bool AlertTestCutFile(void *owner, const char *dest, size_t written);

/* ---- arguments ------------------------------------------------------------ */

static bool OptionIs(const char *opt, const char *name)
{
    // Compares only as many characters as name has, so that an option can carry an argument: "file
    // out.txt" counts as "file", and so does "FILENAME".
    return strncasecmp(opt, name, strlen(name)) == 0;
}

/* The name is what follows the option's first blank; none selects the
 * default alert file. */
static void AlertTestOpenFile(TpoAlertTestData *data, const char *opt)
{
    // For "file  out.txt" blank ends up at "out.txt". For "file", or for the empty text of the
    // default case, strpbrk finds nothing and name below stays null.
    const char *blank = strpbrk(opt, " \t");
    while (blank != nullptr && isspace((unsigned char)*blank))
        blank++;
    char *name = blank != nullptr && *blank != '\0' ? ProcessFileOption(nullptr, blank) : nullptr;
    // A repeated file option replaces the earlier one, whose stream would otherwise stay open with
    // nothing pointing at it.
    if (data->file != nullptr)
        fclose(data->file);
    /* A configuration test checks the file and creates none. */
    data->file = OpenAlertFile(name);
    char path[ALERT_PATH_LEN];
    AlertFilePath(name, path);
    data->name = path;
    free(name);
}

TpoAlertTestData *ParseAlertTestArgs(char *args)
{
    // The parentheses value-initialise the struct: flags starts at 0 and file at null, which the
    // tests in the loop and in AlertTestOpenFile rely on.
    TpoAlertTestData *data = new TpoAlertTestData();
    int count = 0;
    char **opts = args != nullptr ? mSplit(args, ",", ALERT_TEST_MAX_OPTIONS, &count, 0) : nullptr;
    for (int i = 0; i < count; i++) {
        const char *opt = opts[i];
        // The split is at commas alone, so "msg, session" yields " session", and OptionIs compares
        // from the first character.
        while (isspace((unsigned char)*opt))
            opt++;
        if (OptionIs(opt, "stdout")) {
            if (data->flags & TEST_FLAG_FILE)
                OutputArgError("alert_test:", "cannot specify both stdout and file");
            data->file = stdout;
            data->name = "stdout";
            data->flags |= TEST_FLAG_STDOUT;
        } else if (OptionIs(opt, "session")) {
            data->flags |= TEST_FLAG_SESSION;
        } else if (OptionIs(opt, "rebuilt")) {
            data->flags |= TEST_FLAG_REBUILT;
        } else if (OptionIs(opt, "msg")) {
            data->flags |= TEST_FLAG_MSG;
        } else if (OptionIs(opt, "file")) {
            if (data->flags & TEST_FLAG_STDOUT)
                OutputArgError("alert_test:", "cannot specify both stdout and file");
            AlertTestOpenFile(data, opt);
            data->flags |= TEST_FLAG_FILE;
        } else {
            OutputArgError("alert_test:",
                           (std::string("Unrecognized alert_test option: ") + opt).c_str());
        }
    }
    if (opts != nullptr)
        mSplitFree(&opts, count);
    // The instance is handed over as the owner that both callbacks cast back, so it has to stay at
    // this address until AlertTestCleanup.
    KqHeldInit(&data->held, data, AlertTestWriteFile, AlertTestCutFile, "alert file", "alert");
    if (!(data->flags & (TEST_FLAG_STDOUT | TEST_FLAG_FILE))) {
        AlertTestOpenFile(data, "");
        data->flags |= TEST_FLAG_FILE;
    }
    return data;
}

void AlertTestInit(char *args)
{
    TpoAlertTestData *data = ParseAlertTestArgs(args);
    // The same pointer goes to all three lists. Either exit function deletes it, so for one
    // instance no more than one of them may run, and no alert may follow.
    AddFuncToOutputList(AlertTest, OUTPUT_TYPE__ALERT, data);
    AddFuncToCleanExitList(AlertTestCleanExitFunc, data);
    AddFuncToRestartList(AlertTestRestartFunc, data);
}

/* ---- output --------------------------------------------------------------- */

static size_t AlertTestWriteFile(void *owner, const char *, const char *buf, size_t len)
{
    // The destination name is not needed here: the stream comes from the owner, which is the
    // pointer given to KqHeldInit.
    return KqWriteStream(static_cast<TpoAlertTestData *>(owner)->file, buf, len);
}

static bool AlertTestCutFile(void *owner, const char *, size_t written)
{
    return KqCutStream(static_cast<TpoAlertTestData *>(owner)->file, written);
}

static void AppendEndpoint(std::string &s, const kqip_t *ip, uint16_t port)
{
    const char *addr = kqip_to_str(ip);
    s += addr != nullptr ? addr : "";
    s += ':';
    s += std::to_string(port);
}

void AlertTest(Packet *p, void *event, uint32_t event_type, void *arg)
{
    (void)event_type;
    TpoAlertTestData *data = static_cast<TpoAlertTestData *>(arg);
    // A null event is accepted, unlike a null packet: the line then has no identifiers and no
    // message, and can be a bare newline.
    if (p == nullptr || data == nullptr || data->file == nullptr)
        return;
    std::string &line = data->line;
    line.clear();
    if (event != nullptr) {
        const Unified2EventCommon *ev = static_cast<const Unified2EventCommon *>(event);
        // The event keeps its fields in network byte order; they are converted once and serve both
        // the printed columns and the signature look-up.
        uint32_t gid = ntohl(ev->generator_id);
        uint32_t sid = ntohl(ev->signature_id);
        uint32_t rev = ntohl(ev->signature_revision);
        for (uint32_t id : {gid, sid, rev}) {
            line += std::to_string(id);
            line += '\t';
        }
        if (data->flags & TEST_FLAG_MSG) {
            line += SigNodeMsg(GetSigByGidSid(gid, sid, rev));
            line += '\t';
        }
    }
    // The addresses are read through iph_api, so a packet without a decoded IP header gets no
    // address column rather than an empty one.
    if ((data->flags & TEST_FLAG_SESSION) && p->family != 0 && p->iph_api != nullptr) {
        AppendEndpoint(line, p->iph_api->iph_ret_src(p), p->sp);
        line += '-';
        AppendEndpoint(line, p->iph_api->iph_ret_dst(p), p->dp);
        line += '\t';
    }
    // Each column brings its own tab, so the last one is followed by a tab too: generator 1,
    // signature 2000, revision 3 without options gives "1\t2000\t3\t\n".
    line += '\n';
    // The line goes out as one unit, newline included. The buffer is cleared and refilled by the
    // next packet.
    KqHeldPut(&data->held, data->name.c_str(), line.data(), line.size(), KQ_PIECE_UNIT);
}

/* ---- clean exit ----------------------------------------------------------- */

static void AlertTestCleanup(TpoAlertTestData *data)
{
    if (data == nullptr)
        return;
    // Must come before the stream is closed: whatever is still written for held lines goes through
    // AlertTestWriteFile, which uses data->file.
    KqHeldEnd(&data->held);
    // Standard output belongs to the whole process, so it is flushed and left open.
    if (data->file == stdout)
        fflush(stdout);
    else if (data->file != nullptr)
        fclose(data->file);
    delete data;
}

void AlertTestCleanExitFunc(int signal, void *arg)
{
    (void)signal;
    AlertTestCleanup(static_cast<TpoAlertTestData *>(arg));
}

void AlertTestRestartFunc(int signal, void *arg)
{
    (void)signal;
    AlertTestCleanup(static_cast<TpoAlertTestData *>(arg));
}

/* ---- setup ---------------------------------------------------------------- */

void AlertTestSetup(void)
{
    RegisterOutputPlugin("alert_test", OUTPUT_TYPE_FLAG__ALERT, AlertTestInit);
    DEBUG_MSG(DEBUG_INIT, "Output plugin: AlertTest is setup...\n");
}
