/* The `config` options: the option table, the dispatch of a `config` line
 * with its only-once and requires-arguments rules, and one handler per
 * setting, shared with the command line. */
#include <errno.h>
#include <grp.h>
#include <limits.h>
#include <pwd.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "conf.h"
#include "kqutil/kq_ip.h"
#include "map.h"
#include "parser.h"
#include "sig_suppress.h"
#include "util.h"

// Turns configuration options, one at a time, into members of a CorvaneConfig. ParseConfig splits
// the text into a name and an argument, finds the name in config_opts, checks the row's rules and
// calls its handler; a handler called directly bypasses those rules. InitParser must run before
// each new reading, because the marks for options already used are file-wide state. Handlers here
// ignore a null record, and must copy what they keep, since ParseConfig frees the argument after
// the call. Errors go to ParseError or FatalError, and the code that follows relies on them not
// returning.
typedef struct _ConfigFunc {
    const char *name;
    int args_required;
    int only_once;
    ParseConfigFunc parse_func;
} ConfigFunc;

// A row holds the name, whether an argument is required, whether the option may appear only once,
// and the handler. The row with the null name ends the search, so it must stay last, and a new row
// needs the asserted count raised.
static const ConfigFunc config_opts[] = {
    {"disable_alert_on_each_packet_in_stream", 0, 1, ConfigDisableAlertOnEachPacketInStream},
    {"event_cache_size", 0, 1, ConfigSetEventCacheSize},
    {"alert_on_each_packet_in_stream", 0, 1, ConfigAlertOnEachPacketInStream},
    {"alert_with_interface_name", 0, 1, ConfigAlertWithInterfaceName},
    {"archivedir", 1, 1, ConfigArchiveDir},
    {"chroot", 1, 1, ConfigChrootDir},
    {"classification", 1, 0, ConfigClassification},
    {"classification_file", 1, 0, ConfigClassificationFile},
    {"daemon", 0, 1, ConfigDaemon},
    {"decode_data_link", 0, 1, ConfigDecodeDataLink},
    {"dump_chars_only", 0, 1, ConfigDumpCharsOnly},
    {"dump_payload", 0, 1, ConfigDumpPayload},
    {"dump_payload_verbose", 0, 1, ConfigDumpPayloadVerbose},
    {"gen_file", 1, 0, ConfigGenFile},
    {"hostname", 1, 0, ConfigHostname},
    {"interface", 1, 1, ConfigInterface},
    {"logdir", 1, 1, ConfigLogDir},
    {"obfuscate", 0, 1, ConfigObfuscate},
    {"sig_suppress", 0, 0, ConfigSigSuppress},
    {"process_new_records_only", 0, 1, ConfigProcessNewRecordsOnly},
    {"quiet", 0, 1, ConfigQuiet},
    {"reference", 1, 0, ConfigReference},
    {"reference_file", 1, 0, ConfigReferenceFile},
    {"reference_net", 1, 1, ConfigReferenceNet},
    {"set_gid", 1, 1, ConfigSetGid},
    {"set_uid", 1, 1, ConfigSetUid},
    {"sid_file", 1, 0, ConfigSidFile},
    {"show_year", 0, 1, ConfigShowYear},
    {"umask", 1, 1, ConfigUmask},
    {"utc", 0, 1, ConfigUtc},
    {"verbose", 0, 1, ConfigVerbose},
    {"waldo_file", 1, 0, ConfigWaldoFile},
    {"max_mpls_labelchain_len", 0, 1, ConfigMaxMplsLabelChain},
    {"mpls_payload_type", 0, 1, ConfigMplsPayloadType},
    {nullptr, 0, 0, nullptr},
};

#define CONFIG_OPTS_ROWS (sizeof(config_opts) / sizeof(config_opts[0]))
static_assert(CONFIG_OPTS_ROWS == 35, "34 options and the end row");

/* Set once an option's handler ran from a `config` line of this reading. */
static unsigned char config_opt_configured[CONFIG_OPTS_ROWS];

/* The map file names are bounded so a runaway value cannot grow them. */
#define MAP_FILE_NAME_MAX 4096

void InitParser(void)
{
    // Without this, a second reading would refuse each only-once option already seen in the first.
    memset(config_opt_configured, 0, sizeof(config_opt_configured));
}

void ParseConfig(CorvaneConfig *cv, char *args)
{
    DEBUG_MSG(DEBUG_CONFIGRULES, "Rule file config\n");

    int count = 0;
    char **toks = mSplit(args, ":", 2, &count, 0);

    /* a text of colons only leaves no option name at all */
    const char *opt = count > 0 ? toks[0] : "";
    // A private copy that the handler receives as a modifiable string. Null means that the line
    // had no argument.
    char *arg = count > 1 ? TavikStrdup(toks[1]) : nullptr;

    DEBUG_MSG(DEBUG_CONFIGRULES, "Opt: %s\n", opt);
    DEBUG_MSG(DEBUG_CONFIGRULES, "Args: %s\n", arg ? MaskSecrets(arg).c_str() : "(null)");

    // Declared outside the loop because its final position is the result: a match leaves it at
    // that row, otherwise it stops at the end row, whose name is null.
    size_t i = 0;
    for (; config_opts[i].name != nullptr; i++) {
        if (strcasecmp(config_opts[i].name, opt) != 0)
            continue;
        // The repeat check comes first, so a second logdir line without an argument is reported as
        // a repeat.
        if (config_opts[i].only_once && config_opt_configured[i])
            ParseError("Config option \"%s\" can only be configured once.", opt);
        if (config_opts[i].args_required && arg == nullptr)
            ParseError("Config option \"%s\" requires arguments.", opt);
        // Rows with args_required 0 can pass null here, so their handlers must accept it.
        config_opts[i].parse_func(cv, arg);
        // Marked here and not in the handler, so a setting made by a direct call does not count as
        // a use in the file.
        config_opt_configured[i] = 1;
        break;
    }
    if (config_opts[i].name == nullptr)
        ParseError("Unknown config directive: %s.", opt);

    mSplitFree(&toks, count);
    free(arg);
}

/* ---- flag options ------------------------------------------------------- */

void ConfigDisableAlertOnEachPacketInStream(CorvaneConfig *cv, char *)
{
    if (cv == nullptr)
        return;
    // Assigned as a whole, because this setting is a field of its own and not a bit in
    // output_flags.
    cv->alert_on_each_packet_in_stream_flag = 0;
}

void ConfigAlertOnEachPacketInStream(CorvaneConfig *cv, char *)
{
    if (cv == nullptr)
        return;
    LogMessage("INFO: Alerting on each packet associated with an event: is now enabled by default. \n"
               " use: command line argument --disable-alert-on-each-packet-in-stream or \n"
               " configure file argument disable-alert-on-each-packet-in-stream to disable the feature \n");
}

void ConfigAlertWithInterfaceName(CorvaneConfig *cv, char *)
{
    if (cv == nullptr)
        return;
    cv->output_flags |= OUTPUT_FLAG__ALERT_IFACE;
}

void ConfigDaemon(CorvaneConfig *cv, char *)
{
    if (cv == nullptr)
        return;
    DEBUG_MSG(DEBUG_INIT, "Daemon mode flag set\n");
    cv->run_flags |= RUN_FLAG__DAEMON;
    cv->logging_flags |= LOGGING_FLAG__QUIET;
}

void ConfigDecodeDataLink(CorvaneConfig *cv, char *)
{
    if (cv == nullptr)
        return;
    DEBUG_MSG(DEBUG_INIT, "Decode DLL set\n");
    cv->output_flags |= OUTPUT_FLAG__SHOW_DATA_LINK;
}

void ConfigDumpCharsOnly(CorvaneConfig *cv, char *)
{
    if (cv == nullptr)
        return;
    DEBUG_MSG(DEBUG_INIT, "Character payload dump set\n");
    // Sets only its own bit. The character, payload and verbose dump options do not clear one
    // another, so code that prints can find several of them set.
    cv->output_flags |= OUTPUT_FLAG__CHAR_DATA;
}

void ConfigDumpPayload(CorvaneConfig *cv, char *)
{
    if (cv == nullptr)
        return;
    DEBUG_MSG(DEBUG_INIT, "Payload dump set\n");
    cv->output_flags |= OUTPUT_FLAG__APP_DATA;
}

void ConfigDumpPayloadVerbose(CorvaneConfig *cv, char *)
{
    if (cv == nullptr)
        return;
    DEBUG_MSG(DEBUG_INIT, "Verbose packet bytecode dumps enabled\n");
    cv->output_flags |= OUTPUT_FLAG__VERBOSE_DUMP;
}

void ConfigObfuscate(CorvaneConfig *cv, char *)
{
    if (cv == nullptr)
        return;
    cv->output_flags |= OUTPUT_FLAG__OBFUSCATE;
}

void ConfigProcessNewRecordsOnly(CorvaneConfig *cv, char *)
{
    if (cv == nullptr)
        return;
    cv->process_new_records_only_flag = 1;
}

void ConfigQuiet(CorvaneConfig *cv, char *)
{
    if (cv == nullptr)
        return;
    cv->logging_flags |= LOGGING_FLAG__QUIET;
}

void ConfigShowYear(CorvaneConfig *cv, char *)
{
    if (cv == nullptr)
        return;
    DEBUG_MSG(DEBUG_INIT, "Enabled year in timestamp\n");
    cv->output_flags |= OUTPUT_FLAG__INCLUDE_YEAR;
}

void ConfigUtc(CorvaneConfig *cv, char *)
{
    if (cv == nullptr)
        return;
    cv->output_flags |= OUTPUT_FLAG__USE_UTC;
}

void ConfigVerbose(CorvaneConfig *cv, char *)
{
    if (cv == nullptr)
        return;
    DEBUG_MSG(DEBUG_INIT, "Verbose Flag active\n");
    cv->logging_flags |= LOGGING_FLAG__VERBOSE;
}

void ConfigCreatePidFile(CorvaneConfig *cv, char *)
{
    if (cv == nullptr)
        return;
    // No row in config_opts leads here, so a config line cannot name this setting; it takes effect
    // through a direct call.
    cv->run_flags |= RUN_FLAG__CREATE_PID_FILE;
}

void ConfigNoLoggingTimestamps(CorvaneConfig *cv, char *)
{
    if (cv == nullptr)
        return;
    cv->output_flags |= OUTPUT_FLAG__NO_TIMESTAMP;
}

/* ---- texts kept only while unset ---------------------------------------- */

static void SetOnce(char **member, const char *text)
{
    // The first value stays and later ones are dropped without a message. The order of calls
    // therefore decides: a value set before the file is read wins over the one in the file.
    if (*member == nullptr)
        *member = TavikStrdup(text);
}

void ConfigArchiveDir(CorvaneConfig *cv, char *args)
{
    if (cv == nullptr || args == nullptr)
        return;
    SetOnce(&cv->archive_dir, args);
}

void ConfigChrootDir(CorvaneConfig *cv, char *args)
{
    if (cv == nullptr || args == nullptr)
        return;
    SetOnce(&cv->chroot_dir, args);
}

void ConfigHostname(CorvaneConfig *cv, char *args)
{
    if (cv == nullptr || args == nullptr)
        return;
    SetOnce(&cv->hostname, args);
}

void ConfigInterface(CorvaneConfig *cv, char *args)
{
    if (cv == nullptr || args == nullptr)
        return;
    SetOnce(&cv->interface, args);
}

void ConfigLogDir(CorvaneConfig *cv, char *args)
{
    if (cv == nullptr || args == nullptr)
        return;
    SetOnce(&cv->log_dir, args);
}

/* ---- map files ----------------------------------------------------------- */

void ConfigSidFile(CorvaneConfig *cv, char *args)
{
    if (cv == nullptr || args == nullptr)
        return;
    // Unlike with SetOnce, the last value wins. The old string is freed before the new text is
    // copied, so args must not point to cv->sid_msg_file itself.
    free(cv->sid_msg_file);
    cv->sid_msg_file = TavikStrndup(args, MAP_FILE_NAME_MAX);
}

void ConfigGenFile(CorvaneConfig *cv, char *args)
{
    if (cv == nullptr || args == nullptr)
        return;
    free(cv->gen_msg_file);
    cv->gen_msg_file = TavikStrndup(args, MAP_FILE_NAME_MAX);
}

/* ---- numbers ------------------------------------------------------------- */

void ConfigSetEventCacheSize(CorvaneConfig *cv, char *args)
{
    if (cv == nullptr || args == nullptr)
        return;
    char *end = nullptr;
    // strtoul reports overflow through errno but does not clear it on success, so an old ERANGE
    // would be taken for a failure of this call.
    errno = 0;
    unsigned long size = strtoul(args, &end, 10);
    /* A word would silently give the default; the cache size is 32-bit,
     * so a larger value must not wrap to a small one. */
    if (end == args || *end != '\0')
        ParseError("Invalid event cache size: %s.  Must be a number.", args);
    // 4294967295 is the largest size accepted. Where unsigned long is 32 bits wide the comparison
    // can never hold, and ERANGE catches 4294967296 instead.
    if (errno == ERANGE || size > UINT32_MAX)
        ParseError("Invalid event cache size: %s.  Must fit in 32 bits.", args);
    cv->event_cache_size = (uint32_t)size;
}

void ConfigUmask(CorvaneConfig *cv, char *args)
{
    if (cv == nullptr || args == nullptr)
        return;
    char *end = nullptr;
    errno = 0;
    // Base 0 follows the prefix: 022 is octal and gives 18, while 22 is decimal and equals octal
    // 026.
    long mask = strtol(args, &end, 0);
    if (end == args || *end != '\0' || errno == ERANGE || mask < 0 || (mask & ~0777L) != 0)
        ParseError("Bad umask: %s", args);
    cv->file_mask = (mode_t)mask;
}

void ConfigMaxMplsLabelChain(CorvaneConfig *cv, char *args)
{
    if (cv == nullptr)
        return;
    // Set first because two paths return early with it: no argument, and a number below -1. So -5
    // ends as -1, while 3 is stored as 3.
    cv->mpls_stack_depth = -1;
    if (args == nullptr)
        return;
    char *end = nullptr;
    errno = 0;
    long depth = strtol(args, &end, 0);
    /* a word is a mistake, not a request for no limit */
    if (end == args || *end != '\0' || errno == ERANGE)
        ParseError("Invalid MPLS label chain length: %s.  Must be a number.", args);
    if (depth < -1)
        return;
    cv->mpls_stack_depth = depth;
}

void ConfigMplsPayloadType(CorvaneConfig *cv, char *args)
{
    if (cv == nullptr)
        return;
    // Without an argument the type is IPv4. The stored numbers do not follow the order of these
    // tests: IPv6 is 3 and Ethernet is 2.
    if (args == nullptr || strcasecmp(args, "ipv4") == 0)
        cv->mpls_payload_type = 1;
    else if (strcasecmp(args, "ipv6") == 0)
        cv->mpls_payload_type = 3;
    else if (strcasecmp(args, "ethernet") == 0)
        cv->mpls_payload_type = 2;
    else
        ParseError("Non supported mpls payload type: %s.", args);
}

/* ---- user and group ------------------------------------------------------ */

static int AllDigits(const char *text)
{
    // An empty text passes, since no character fails the test; ParseNumericId then refuses it.
    for (; *text; text++)
        if (*text < '0' || *text > '9')
            return 0;
    return 1;
}

/* An all-digit id that fits a signed 32-bit id; an empty text never does,
 * so that it cannot silently become id 0 (root). */
static int ParseNumericId(const char *text, int *id)
{
    if (*text == '\0')
        return 0;
    errno = 0;
    // No end pointer is needed because callers let only digits through. 2147483647 is accepted and
    // 2147483648 refused, which also keeps 4294967295 from turning into -1, the mark for not
    // chosen.
    unsigned long long v = strtoull(text, nullptr, 10);
    if (errno == ERANGE || v > INT_MAX)
        return 0;
    *id = (int)v;
    return 1;
}

void ConfigSetGid(CorvaneConfig *cv, char *args)
{
    if (cv == nullptr || args == nullptr)
        return;
    // A text of digits alone is taken as an id and not looked up as a group name, while 12a goes
    // to getgrnam.
    if (!AllDigits(args)) {
        struct group *gr = getgrnam(args);
        if (gr == nullptr)
            ParseError("Group \"%s\" unknown.", args);
        // Replaces any group already there, even one derived from the user. ConfigSetUid in turn
        // keeps a chosen group, so an explicit group wins whichever of the two comes first.
        cv->group_id = (int)gr->gr_gid;
    } else if (!ParseNumericId(args, &cv->group_id)) {
        ParseError("Group id \"%s\" out of range.", args);
    }
}

void ConfigSetUid(CorvaneConfig *cv, char *args)
{
    if (cv == nullptr || args == nullptr)
        return;
    if (!AllDigits(args)) {
        struct passwd *pw = getpwnam(args);
        if (pw == nullptr)
            ParseError("User \"%s\" unknown.", args);
        cv->user_id = (int)pw->pw_uid;
        if (cv->group_id == -1)
            cv->group_id = (int)pw->pw_gid;
    } else {
        if (!ParseNumericId(args, &cv->user_id))
            ParseError("User id \"%s\" out of range.", args);
        // With a group already chosen, the lookup is skipped and a numeric user without an account
        // is accepted. Otherwise the account is needed for its primary group.
        if (cv->group_id == -1) {
            struct passwd *pw = getpwuid((uid_t)cv->user_id);
            if (pw == nullptr)
                ParseError("User \"%s\" unknown.", args);
            cv->group_id = (int)pw->pw_gid;
        }
    }
    DEBUG_MSG(DEBUG_INIT, "UserID: %d GroupID: %d.\n", cv->user_id, cv->group_id);
}

/* ---- bookmark, spool and pid file ---------------------------------------- */

void ConfigWaldoFile(CorvaneConfig *cv, char *args)
{
    if (cv == nullptr || args == nullptr)
        return;
    // A nonzero result is taken to mean that the text did not fit. The enabled bit is set only
    // after the path is complete.
    if (TavikSnprintf(cv->waldo.filepath, sizeof(cv->waldo.filepath), "%s", args) != 0)
        FatalError("corvane: waldo filepath too long\n");
    cv->waldo.state |= WALDO_STATE_ENABLED;
}

void ConfigSpoolDirectory(CorvaneConfig *cv, char *args)
{
    if (cv == nullptr || args == nullptr)
        return;
    // Stores the directory without enabling the waldo; of the handlers here, only ConfigWaldoFile
    // sets that bit.
    if (TavikSnprintf(cv->waldo.data.spool_dir, sizeof(cv->waldo.data.spool_dir), "%s", args) != 0)
        FatalError("corvane: spool directory too long\n");
}

void ConfigSpoolFilebase(CorvaneConfig *cv, char *args)
{
    if (cv == nullptr || args == nullptr)
        return;
    if (TavikSnprintf(cv->waldo.data.spool_filebase, sizeof(cv->waldo.data.spool_filebase), "%s",
                      args) != 0)
        FatalError("corvane: spool filebase too long\n");
}

void ConfigPidPath(CorvaneConfig *cv, char *args)
{
    if (cv == nullptr || args == nullptr)
        return;
    LogMessage("Found pid path directive (%s)\n", args);
    cv->run_flags |= RUN_FLAG__CREATE_PID_FILE;
    if (TavikStrncpy(cv->pid_path, args, sizeof(cv->pid_path)) != 0)
        ParseError("Pid path too long.");
    DEBUG_MSG(DEBUG_INIT, "Pid Path directory = %s\n", cv->pid_path);
}

/* ---- classifications and references -------------------------------------- */

/* A whole number in the base its prefix names, from 1 to UINT32_MAX. */
static int ParsePriority(const char *text, uint32_t *priority)
{
    char *end = nullptr;
    errno = 0;
    // Base 0 again: 0x10 is 16 and 010 is 8. Reading into a signed 64-bit value lets a negative or
    // oversized number be seen and refused before the cast, so *priority changes only on success.
    long long v = strtoll(text, &end, 0);
    if (end == text || *end != '\0' || errno == ERANGE || v <= 0 || v > (long long)UINT32_MAX)
        return 0;
    *priority = (uint32_t)v;
    return 1;
}

void ConfigClassification(CorvaneConfig *cv, char *args)
{
    if (cv == nullptr || args == nullptr)
        return;

    int count = 0;
    // Expects type, name and priority. The backslash is passed as the escape character, so that a
    // name can contain a comma.
    char **toks = mSplit(args, ",", 0, &count, '\\');
    if (count != 3)
        ParseError("Invalid classification config: %s.", args);

    uint32_t priority = 0;
    if (!ParsePriority(toks[2], &priority))
        ParseError("Invalid argument for classification priority configuration: %s.  Must be a "
                   "positive integer.",
                   toks[2]);

    uint32_t max_id = 0;
    for (ClassType *node = cv->classifications; node != nullptr; node = node->next) {
        // Types are compared without regard to case, and the first definition keeps its name and
        // priority.
        if (strcasecmp(node->type, toks[0]) == 0) {
            LogMessage("%s(%d): Duplicate classification \"%s\"found, ignoring this line\n",
                       file_name ? file_name : "(null)", file_line, toks[0]);
            mSplitFree(&toks, count);
            return;
        }
        if (node->id > max_id)
            max_id = node->id;
    }

    ClassType *node = static_cast<ClassType *>(TavikAlloc(sizeof(ClassType)));
    // Copied because the tokens are freed below, while the node stays in the record's list.
    node->type = TavikStrdup(toks[0]);
    node->name = TavikStrdup(toks[1]);
    node->priority = priority;
    // One above the highest id in use: the first entry gets 1, and with ids 1 and 3 present the
    // next gets 4.
    node->id = max_id + 1;
    node->next = cv->classifications;
    cv->classifications = node;
    mSplitFree(&toks, count);
}

void ConfigClassificationFile(CorvaneConfig *cv, char *args)
{
    if (cv == nullptr || args == nullptr)
        return;
    // The reader receives only the record, so class_file must hold the new name before the call.
    // args must not be the old string, which is freed here.
    free(cv->class_file);
    cv->class_file = TavikStrdup(args);
    /* an unreadable file is reported by the reader and is no fatal error */
    ReadClassificationFile(cv);
}

void ConfigReference(CorvaneConfig *cv, char *args)
{
    if (cv == nullptr || args == nullptr)
        return;
    int count = 0;
    char **toks = mSplit(args, " \t", 0, &count, 0);
    // Accepts a name alone or a name and a URL. A text of separators only gives no token and adds
    // nothing, without an error.
    if (count > 2)
        ParseError("Reference config requires at most two arguments: \"name [<url>]\".");
    if (count > 0)
        ReferenceSystemAdd(&cv->references, toks[0], count > 1 ? toks[1] : nullptr);
    mSplitFree(&toks, count);
}

void ConfigReferenceFile(CorvaneConfig *cv, char *args)
{
    if (cv == nullptr || args == nullptr)
        return;
    ReadReferenceFile(cv, args);
}

/* ---- networks ------------------------------------------------------------ */

/* Parses into a scratch address so that a refused text leaves the record's
 * network as it was instead of half written. */
static void ParseNetwork(const char *option, char *args, kqip_t *dst)
{
    kqip_t net = {};
    if (kqip_pton(args, &net) != KQIP_SUCCESS)
        ParseError("Invalid %s address: %s.", option, args);
    *dst = net;
}

void ConfigReferenceNet(CorvaneConfig *cv, char *args)
{
    if (cv == nullptr || args == nullptr)
        return;
    ParseNetwork("reference_net", args, &cv->homenet);
}

void ConfigObfuscationMask(CorvaneConfig *cv, char *args)
{
    if (cv == nullptr || args == nullptr)
        return;
    DEBUG_MSG(DEBUG_INIT, "Got obfus data: %s\n", args);
    ParseNetwork("obfuscation", args, &cv->obfuscation_net);
    cv->output_flags |= OUTPUT_FLAG__OBFUSCATE;
}
