/* Command line: the first configuration record, the run mode, the default
 * configuration-file search, the usage text, and the merge of the
 * command-line record into the file record (command line wins). */
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>

#include "corvane.h"
#include "map.h"
#include "parser.h"
#include "plugbase.h"

// Reads argv in two passes and later folds the result into the record read from the configuration
// file. ParseCmdLine runs once and publishes its record through corvane_cmd_line_conf and
// corvane_conf before any option is handled. PreScan takes the first pass, then a getopt_long loop
// sends each option either to the handler from HandlerFor or to a case of its own switch. Conflict
// checks, the choice of run mode and the configuration-file search follow the loop, since they
// need the whole set of options. MergeCorvaneConfs works on the finished record, copying some
// settings and moving others, and returns the record to run with.
static const char *const kDefaultLogDir = "/var/log/corvane";

// A colon after a letter means the option takes an argument. A letter needs an entry here as well
// as a case in HandlerFor or ParseCmdLine; without the entry getopt_long reports it as '?'.
static const char valid_options[] = "?a:Ac:C:d:Def:Fg:G:h:i:Il:m:MnoOqr:R:S:t:Tu:UvVw:xXy";

// With a null flag pointer, getopt_long returns the last column, so a long name that repeats a
// letter runs the same code as the short option. The small numbers belong to options with no
// letter and cannot collide with a printable character. An entry whose value has no case in
// HandlerFor or in ParseCmdLine's switch ends in the "Invalid option" error.
static struct option long_options[] = {
    {"snaplen", required_argument, nullptr, 'P'},
    {"version", no_argument, nullptr, 'V'},
    {"help", no_argument, nullptr, '?'},
    {"conf-error-out", no_argument, nullptr, 'x'},
    {"process-all-events", no_argument, nullptr, 4},
    {"restart", no_argument, nullptr, 2},
    {"pid-path", required_argument, nullptr, 1},
    {"create-pidfile", no_argument, nullptr, 3},
    {"nolock-pidfile", no_argument, nullptr, 5},
    {"nostamps", no_argument, nullptr, 6},
    {"gen-msg", required_argument, nullptr, 'G'},
    {"sid-msg", required_argument, nullptr, 'S'},
    {"reference", required_argument, nullptr, 'R'},
    {"classification", required_argument, nullptr, 'C'},
    {"disable-alert-on-each-packet-in-stream", no_argument, nullptr, 10},
    {"event-cache-size", required_argument, nullptr, 12},
    {"alert-on-each-packet-in-stream", no_argument, nullptr, 11},
    {"process-new-records-only", no_argument, nullptr, 'n'},
    {"max-mpls-labelchain-len", required_argument, nullptr, 13},
    {"mpls-payload-type", required_argument, nullptr, 14},
    {nullptr, 0, nullptr, 0},
};

/* Exact words only: a combined word such as -Dq matches none of them. */
static void PreScan(CorvaneConfig *cv, int argc, char **argv)
{
    // These make the syslog and daemon steps run once however often the word is repeated: "-M -M"
    // opens syslog for the first word and passes over the second.
    bool syslog_seen = false, daemon_seen = false;
    for (int i = 0; i < argc; i++) {
        const char *a = argv[i];
        if (!syslog_seen && strcmp(a, "-M") == 0) {
            syslog_seen = true;
            OpenProcessSyslog();
            cv->logging_flags |= LOGGING_FLAG__SYSLOG;
        } else if (!daemon_seen && (strcmp(a, "-D") == 0 || strcmp(a, "--restart") == 0)) {
            daemon_seen = true;
            OpenProcessSyslog();
            if (strcmp(a, "--restart") == 0)
                cv->run_flags |= RUN_FLAG__DAEMON_RESTART;
            // Called with a null argument, since the option takes none. The later checks in
            // ParseCmdLine read the run flags, so daemon mode must be settled before they run.
            ConfigDaemon(cv, nullptr);
        } else if (strcmp(a, "-q") == 0) {
            ConfigQuiet(cv, nullptr);
        }
    }
}

// Rejects a suffix that is empty, longer than 10 characters, or able to change the directory of
// the PID file, then copies it into the record's fixed buffer.
static void SetPidfileSuffix(CorvaneConfig *cv, const char *arg)
{
    size_t len = strlen(arg);
    // The length limit is exclusive in the message and inclusive here: 10 characters pass, 11
    // fail. Refusing "/" and ".." keeps the suffix within a single file name.
    if (len == 0 || len > 10 || strstr(arg, "..") != nullptr || strchr(arg, '/') != nullptr)
        FatalError("Invalid pidfile suffix: %s.  Suffix must less than %u characters and not have "
                   "\"..\" or \"/\" in the name.\n",
                   arg, 11u);
    TavikStrncpy(cv->pidfile_suffix, arg, sizeof(cv->pidfile_suffix));
}

/* The handler table of the options that only call their setting's handler. */
static ParseConfigFunc HandlerFor(int ch)
{
    // Letters and the numeric codes of long_options share this switch. An option belongs here only
    // if calling its handler is all it needs; one that also sets a flag or replaces a global goes
    // into ParseCmdLine's switch.
    switch (ch) {
    case 'a': return ConfigArchiveDir;
    case 'A': return ConfigDumpPayload;
    case 'C': return ConfigClassificationFile;
    case 'e': return ConfigDecodeDataLink;
    case 'g': return ConfigSetGid;
    case 'h': return ConfigHostname;
    case 'i': return ConfigInterface;
    case 'I': return ConfigAlertWithInterfaceName;
    case 'l': return ConfigLogDir;
    case 'm': return ConfigUmask;
    case 'n': return ConfigProcessNewRecordsOnly;
    case 'O': return ConfigObfuscate;
    case 'R': return ConfigReferenceFile;
    case 't': return ConfigChrootDir;
    case 'u': return ConfigSetUid;
    case 'U': return ConfigUtc;
    case 'v': return ConfigVerbose;
    case 'x': return ConfigDumpCharsOnly;
    case 'X': return ConfigDumpPayloadVerbose;
    case 'y': return ConfigShowYear;
    case 1: return ConfigPidPath;
    case 3: return ConfigCreatePidFile;
    case 6: return ConfigNoLoggingTimestamps;
    case 10: return ConfigDisableAlertOnEachPacketInStream;
    case 11: return ConfigAlertOnEachPacketInStream;
    case 12: return ConfigSetEventCacheSize;
    case 13: return ConfigMaxMplsLabelChain;
    case 14: return ConfigMplsPayloadType;
    // Null is not an error: it sends ParseCmdLine on to its own switch, which rejects what it does
    // not know either.
    default: return nullptr;
    }
}

// Builds the command-line record in a fixed order: pre-scan, option loop, batch file list,
// conflict checks, run mode, configuration file, configuration directory. It returns nothing; the
// results are left in the globals.
void ParseCmdLine(int argc, char **argv)
{
    DEBUG_MSG(DEBUG_INIT, "Parsing command line...\n");
    // The global doubles as the "already parsed" mark, so a second call stops here before it can
    // replace the first record.
    if (corvane_cmd_line_conf != nullptr)
        FatalError("%s(%d) Trying to parse the command line again.\n", __FILE__, __LINE__);

    CorvaneConfig *cv = CorvaneConfNew();
    // Both globals point at the same record from here on, so code that reads corvane_conf while
    // options are handled sees the settings made so far.
    corvane_cmd_line_conf = cv;
    corvane_conf = cv;
    // Must start at 1: MergeCorvaneConfs switches the feature off when either record holds 0, so a
    // 0 left here would override the file's setting even when no option was given.
    cv->alert_on_each_packet_in_stream_flag = 1;

    // Runs before the option loop so that syslog, daemon and quiet settings are in force when the
    // other handlers run, wherever they stand on the line.
    PreScan(cv, argc, argv);

    optopt = 0;
    // In glibc, setting optind to 0 rather than 1 makes getopt_long reinitialise its internal
    // state and scan from the first argument.
    optind = 0;
    int ch;
    while ((ch = getopt_long(argc, argv, valid_options, long_options, nullptr)) != -1) {
        DEBUG_MSG(DEBUG_INIT, "Processing cmd line switch: %c\n", ch);
        // The table is asked first, so a case added to the switch below for an option HandlerFor
        // already knows would never be reached.
        if (ParseConfigFunc handler = HandlerFor(ch)) {
            handler(cv, optarg);
            continue;
        }
        switch (ch) {
        case 'c':
            // Freeing the earlier value lets a repeated -c replace it, so the last one wins. The
            // copy gives the global a string it can free, which a pointer into argv is not.
            free(corvane_conf_file);
            corvane_conf_file = TavikStrdup(optarg);
            break;
        case 'd':
            // Naming a spool directory, file base or bookmark file implies continuous mode; this
            // is the bit that the check against batch mode tests after the loop.
            cv->run_mode_flags |= RUN_MODE_FLAG__CONTINUOUS;
            ConfigSpoolDirectory(cv, optarg);
            break;
        case 'f':
            cv->run_mode_flags |= RUN_MODE_FLAG__CONTINUOUS;
            ConfigSpoolFilebase(cv, optarg);
            break;
        case 'w':
            cv->run_mode_flags |= RUN_MODE_FLAG__CONTINUOUS;
            ConfigWaldoFile(cv, optarg);
            break;
        case 'F':
            cv->output_flags |= OUTPUT_FLAG__LINE_BUFFER;
            break;
        case 'G':
            // The record owns its copy, so a second -G or --gen-msg releases the first and takes
            // its place.
            free(cv->gen_msg_file);
            cv->gen_msg_file = TavikStrndup(optarg, 4096);
            break;
        case 'S':
            free(cv->sid_msg_file);
            cv->sid_msg_file = TavikStrndup(optarg, 4096);
            break;
        case 'o':
            // Only the mode is noted here. The file names are collected after the loop, when
            // optind finally points at the first word that is not an option.
            cv->run_mode_flags |= RUN_MODE_FLAG__BATCH;
            break;
        case 'r':
            SetPidfileSuffix(cv, optarg);
            break;
        case 'T':
            cv->run_mode_flags |= RUN_MODE_FLAG__TEST;
            break;
        case 'V':
            cv->run_mode_flags |= RUN_MODE_FLAG__VERSION;
            cv->logging_flags |= LOGGING_FLAG__QUIET;
            break;
        case 5:
            cv->run_flags |= RUN_FLAG__NO_LOCK_PID_FILE;
            break;
        case 'D': case 'M': case 'q': case 2:
            break; /* handled by the pre-scan */
        // getopt_long returns '?' for -? and --help, and also for an unknown option or a missing
        // argument, so all of these print the usage and leave.
        case '?':
            PrintVersion();
            ShowUsage(argv[0]);
            // _exit skips the usual flushing of stdio buffers, so without these two calls text
            // still buffered would be lost.
            fflush(stdout);
            fflush(stderr);
            _exit(0);
        default:
            FatalError("Invalid option: %c.\n", ch);
        }
    }

    // Left-over words are used in batch mode only. For "corvane -c x -o f1 f2", argc is 6 and
    // optind ends at 4, which gives two files, argv[4] and argv[5].
    if ((cv->run_mode_flags & RUN_MODE_FLAG__BATCH) && optind < argc) {
        cv->batch_total_files = argc - optind;
        cv->batch_filelist = static_cast<char **>(TavikAlloc(sizeof(char *) * cv->batch_total_files));
        for (int i = 0; i < cv->batch_total_files; i++) {
            // Each name is copied, so the list stays valid apart from argv and can be handed to
            // the file record by MergeCorvaneConfs.
            cv->batch_filelist[i] = TavikStrdup(argv[optind + i]);
            DEBUG_MSG(DEBUG_INIT, "Extra args: %s\n", cv->batch_filelist[i]);
        }
        DEBUG_MSG(DEBUG_INIT, "Total files: %i\n", cv->batch_total_files);
    }

    // The checks wait until every option has been read, so a conflict is found whichever option
    // came first.
    if ((cv->run_mode_flags & RUN_MODE_FLAG__TEST) && (cv->run_flags & RUN_FLAG__DAEMON))
        FatalError("Cannot use test mode and daemon mode together.\nTo verify configuration, run "
                   "first in test mode and then restart in daemon mode.\n");
    if ((cv->run_mode_flags & RUN_MODE_FLAG__BATCH) && (cv->run_mode_flags & RUN_MODE_FLAG__CONTINUOUS))
        FatalError("Cannot use batch mode and continuous mode together.\n");
    // This comes before the default search, so test mode accepts only a file named with -c and
    // never one found by ConfigFileSearch.
    if ((cv->run_mode_flags & RUN_MODE_FLAG__TEST) && corvane_conf_file == nullptr)
        FatalError("Test mode must be run with a tavik configuration file.  Use the '-c' option on "
                   "the command line to specify a configuration file.\n");

    // The first match wins: -V together with -T and -c gives version mode.
    if (cv->run_mode_flags & RUN_MODE_FLAG__VERSION)
        cv->run_mode = RUN_MODE__VERSION;
    else if (cv->run_mode_flags & RUN_MODE_FLAG__TEST)
        cv->run_mode = RUN_MODE__TEST;
    else if ((cv->run_mode_flags & RUN_MODE_FLAG__CONTINUOUS) && corvane_conf_file != nullptr)
        cv->run_mode = RUN_MODE__CONTINUOUS;
    else if ((cv->run_mode_flags & RUN_MODE_FLAG__BATCH) && corvane_conf_file != nullptr)
        cv->run_mode = RUN_MODE__BATCH;
    else
        cv->run_mode = RUN_MODE__CONTINUOUS;

    // Version mode needs no configuration and skips the search, so corvane_conf_file may still be
    // null after this block in that mode.
    if (cv->run_mode != RUN_MODE__VERSION && corvane_conf_file == nullptr) {
        corvane_conf_file = ConfigFileSearch();
        if (corvane_conf_file == nullptr) {
            DisplayBanner();
            ShowUsage(argv[0]);
            ErrorMessage("\n");
            ErrorMessage("\n");
            ErrorMessage("Uh, you need to tell me to do something...");
            ErrorMessage("\n");
            ErrorMessage("\n");
            FatalError("%s", "");
        }
    }

    // Must follow the search, because the directory is derived from whichever file was chosen.
    // With no file, as in version mode, the call does nothing.
    SetCorvaneConfDir();
}

// Writes to stdout only and always returns 0; ending the process is left to the caller.
int ShowUsage(char *program_name)
{
    static const char *const lines[] = {
        "Gernal Options:\n",
        "        -c <file>  Use configuration file <file>\n",
        "        -C <file>  Read the classification map from <file>\n",
        "        -D         Run corvane in background (daemon) mode\n",
        "        -e         Display the second layer header info\n",
        "        -F         Turn off fflush() calls after binary log writes\n",
        "        -g <gname> Run corvane gid as <gname> group (or gid) after initialization\n",
        "        -G <file>  Read the gen-msg map from <file>\n",
        "        -h <name>  Define the hostname <name>. For logging purposes only\n",
        "        -i <if>    Define the interface <if>. For logging purposes only\n",
        "        -I         Add Interface name to alert output\n",
        "        -l <ld>    Log to directory <ld>\n",
        "        -m <umask> Set umask = <umask>\n",
        "        -O         Obfuscate the logged IP addresses\n",
        "        -q         Quiet. Don't show banner and status report\n",
        "        -r <id>    Include 'id' in corvane_intf<id>.pid file name\n",
        "        -R <file>  Read the reference map from <file>\n",
        "        -S <file>  Read the sid-msg map from <file>\n",
        "        -t <dir>   Chroots process to <dir> after initialization\n",
        "        -T         Test and report on the current corvane configuration\n",
        "        -u <uname> Run corvane uid as <uname> user (or uid) after initialization\n",
        "        -U         Use UTC for timestamps\n",
        "        -v         Be verbose\n",
        "        -V         Show version number\n",
        "        -y         Include year in timestamp in the alert and log files\n",
        "        -?         Show this information\n",
        "\n",
        "Continual Processing Options:\n",
        "        -a <dir>   Archive processed files to <dir>\n",
        "        -f <base>  Use <base> as the base filename pattern\n",
        "        -d <dir>   Spool files from <dir>\n",
        "        -n         Only process new events\n",
        "        -w <file>  Enable bookmarking using <file>\n",
        "\n",
        "Batch Processing Mode Options:\n",
        "        -o         Enable batch processing mode\n",
        "\n",
        "Longname options and their corresponding single char version\n",
        "   --disable-alert-on-each-packet-in-stream  Alert once per event\n",
        "   --event-cache-size <integer>      Set Spooler MAX event cache size \n",
        "   --reference <file>                Same as -R\n",
        "   --classification <file>           Same as -C\n",
        "   --gen-msg <file>                  Same as -G\n",
        "   --sid-msg <file>                  Same as -S\n",
        "   --process-new-records-only        Same as -n\n",
        "   --pid-path <dir>                  Specify the directory for the corvane PID file\n",
        "   --help                            Same as -?\n",
        "   --version                         Same as -V\n",
        "   --create-pidfile                  Create PID file, even when not in Daemon mode\n",
        "   --nolock-pidfile                  Do not try to lock corvane PID file\n",
        "   --max-mpls-labelchain-len         Specify the max MPLS label chain\n",
        // clang-format off
        "   --mpls-payload-type               Specify the protocol (ipv4, ipv6, ethernet) that is encapsulated by MPLS\n",
        // clang-format on
    };
    fprintf(stdout, "USAGE: %s [-options] <filter options>\n", program_name);
    // fputs prints each line as it stands, so a percent sign in the help text would not be taken
    // as a format.
    for (const char *line : lines)
        fputs(line, stdout);
    return 0;
}

// Tries /etc, then the current directory, then the home directory, and returns the first hit. The
// result is a new string that the caller owns, or null when nothing is found.
char *ConfigFileSearch(void)
{
    static const char *const candidates[] = {"/etc/corvane.conf", "./corvane.conf"};
    // Only the success of stat counts; the contents are not looked at, so a path that exists but
    // cannot be read is still chosen.
    struct stat st;
    for (const char *name : candidates)
        if (stat(name, &st) == 0)
            return TavikStrdup(name);

    const char *home = getenv("HOME");
    if (home != nullptr) {
        // The 1 is for the terminating zero: with HOME set to "/root" this is 5 + 11 + 1 = 17
        // bytes.
        size_t len = strlen(home) + strlen("/.corvanerc") + 1;
        char *path = static_cast<char *>(TavikAlloc(len));
        TavikSnprintf(path, len, "%s%s", home, "/.corvanerc");
        if (stat(path, &st) == 0)
            return path;
        // The path is released only when it does not exist; on a hit it has already been returned
        // to the caller.
        free(path);
    }
    return nullptr;
}

// Derives corvane_conf_dir from corvane_conf_file, freeing the old value first, so it can be
// called again after the file changes.
void SetCorvaneConfDir(void)
{
    if (corvane_conf_file == nullptr)
        return;
    free(corvane_conf_dir);
    const char *slash = strrchr(corvane_conf_file, '/');
    // The extra 1 keeps the slash: for "/etc/corvane.conf" the slash is at offset 4 and 5
    // characters make "/etc/". A bare file name gives "./", so both forms end in a slash.
    if (slash != nullptr)
        corvane_conf_dir = TavikStrndup(corvane_conf_file, (size_t)(slash - corvane_conf_file) + 1);
    else
        corvane_conf_dir = TavikStrdup("./");
    DEBUG_MSG(DEBUG_INIT, "Config file = %s, config dir = %s\n", corvane_conf_file, corvane_conf_dir);
}

/* Replace *dst by a copy of src when src is set. */
static void TakeString(char **dst, const char *src)
{
    // Null means the option was not given, and the destination keeps its value. Otherwise the old
    // string is freed before the copy is made, so dst and src must not share one string.
    if (src == nullptr)
        return;
    free(*dst);
    *dst = TavikStrdup(src);
}

/* Move an owned pointer from the command line's record when it set one. */
template <typename T> static void MovePointer(T **dst, T **src)
{
    // An unset source leaves the destination alone. After a move the source is null, so exactly
    // one record owns the object.
    if (*src == nullptr)
        return;
    *dst = *src;
    *src = nullptr;
}

/* Put the command line's list in front of the file's: look-ups walk from
 * the head, so the command line's entries win over the file's. */
template <typename T> static void SpliceInFront(T **file_head, T **cmd_head)
{
    // An empty command-line list must return here, since the walk below reads the first node.
    if (*cmd_head == nullptr)
        return;
    T *tail = *cmd_head;
    while (tail->next != nullptr)
        tail = tail->next;
    // Lists A, B from the command line and C from the file become A, B, C. Clearing the command
    // line's head afterwards leaves the nodes with a single owner.
    tail->next = *file_head;
    *file_head = *cmd_head;
    *cmd_head = nullptr;
}

// Changes both records: strings are mostly copied, while lists and some pointers move out of cmd.
// Callers must go on with the returned pointer, which is cmd when there is no file record and file
// otherwise.
CorvaneConfig *MergeCorvaneConfs(CorvaneConfig *cmd, CorvaneConfig *file)
{
    if (cmd == nullptr)
        FatalError("%s(%d) Merging corvane configs: corvane conf is NULL.\n", __FILE__, __LINE__);

    // Runs ahead of the null test below, so it is also called when file is null.
    ResolveOutputPlugins(cmd, file);

    if (file == nullptr) {
        if (cmd->log_dir == nullptr)
            cmd->log_dir = TavikStrdup(kDefaultLogDir);
        return cmd;
    }

    if (cmd->log_dir != nullptr)
        TakeString(&file->log_dir, cmd->log_dir);
    else if (file->log_dir == nullptr)
        file->log_dir = TavikStrdup(kDefaultLogDir);

    // Moved rather than copied, so cmd no longer refers to the list after the merge.
    MovePointer(&file->ssHead, &cmd->ssHead);

    // Unlike most settings, the two map files may not be overridden: naming one in both places is
    // a fatal error.
    if (cmd->sid_msg_file != nullptr && file->sid_msg_file != nullptr)
        FatalError("The sid map file was included two times command line (-S) [%s] and in the "
                   "configuration file (config sid_map) [%s].\nIt only need to be defined once.\n",
                   cmd->sid_msg_file, file->sid_msg_file);
    if (cmd->gen_msg_file != nullptr && file->gen_msg_file != nullptr)
        FatalError("The gen map file was included two times command line (-G) [%s] and in the "
                   "configuration file (config gen_map) [%s].\nIt only need to be defined once.\n",
                   cmd->gen_msg_file, file->gen_msg_file);
    // The checks above guarantee that the file's pointer is null whenever the command line's is
    // set, so the move overwrites nothing.
    MovePointer(&file->sid_msg_file, &cmd->sid_msg_file);
    MovePointer(&file->gen_msg_file, &cmd->gen_msg_file);

    // Here the larger value wins, not the command line: 100 given as an option against 5000 in the
    // file leaves 5000. The sid map version follows the same rule.
    if (cmd->event_cache_size > file->event_cache_size)
        file->event_cache_size = cmd->event_cache_size;
    if (cmd->sidmap_version > file->sidmap_version)
        file->sidmap_version = cmd->sidmap_version;

    free(file->orig_log_dir);
    // Taken only after log_dir has been settled above, so it records the final choice and never
    // copies a null string.
    file->orig_log_dir = TavikStrdup(file->log_dir);

    file->run_mode = cmd->run_mode;
    // Flags are combined with OR, so the command line can add bits to the file's but cannot clear
    // them.
    file->run_mode_flags |= cmd->run_mode_flags;
    // A file that asks for daemon mode must not send a test run to the background. The bit is
    // cleared before the OR below, which cannot bring it back because ParseCmdLine refuses test
    // and daemon mode together.
    if (cmd->run_mode == RUN_MODE__TEST)
        file->run_flags &= ~RUN_FLAG__DAEMON;
    file->run_flags |= cmd->run_flags;
    file->output_flags |= cmd->output_flags;
    file->logging_flags |= cmd->logging_flags;

    if (cmd->pid_path[0] != '\0')
        ConfigPidPath(file, cmd->pid_path);

    // Either record can switch this off and neither can force it on: 1 and 0 give 0, and only 1
    // and 1 give 1.
    file->alert_on_each_packet_in_stream_flag =
        (cmd->alert_on_each_packet_in_stream_flag == 0 || file->alert_on_each_packet_in_stream_flag == 0)
            ? 0
            : 1;

    // An address family of 0 marks a network that was never set.
    if (cmd->obfuscation_net.family != 0)
        file->obfuscation_net = cmd->obfuscation_net;
    if (cmd->homenet.family != 0)
        file->homenet = cmd->homenet;

    TakeString(&file->hostname, cmd->hostname);
    TakeString(&file->interface, cmd->interface);
    TakeString(&file->bpf_filter, cmd->bpf_filter);

    // Unset is -1 because 0 is a real id, that of root; testing for 0 here would lose an explicit
    // request for it.
    if (cmd->group_id != -1)
        file->group_id = cmd->group_id;
    if (cmd->user_id != -1)
        file->user_id = cmd->user_id;

    TakeString(&file->archive_dir, cmd->archive_dir);
    // A mask of 0 counts as not set, so the file's value stays.
    if (cmd->file_mask != 0)
        file->file_mask = cmd->file_mask;
    if (cmd->pidfile_suffix[0] != '\0')
        TavikStrncpy(file->pidfile_suffix, cmd->pidfile_suffix, sizeof(file->pidfile_suffix));
    TakeString(&file->chroot_dir, cmd->chroot_dir);

    // These are character arrays, so an empty string, not a null pointer, means unset. The values
    // pass through the same handlers that the option loop uses.
    if (cmd->waldo.data.spool_filebase[0] != '\0')
        ConfigSpoolFilebase(file, cmd->waldo.data.spool_filebase);
    if (cmd->waldo.data.spool_dir[0] != '\0')
        ConfigSpoolDirectory(file, cmd->waldo.data.spool_dir);
    if (cmd->waldo.filepath[0] != '\0')
        ConfigWaldoFile(file, cmd->waldo.filepath);

    if (cmd->batch_total_files > 0) {
        file->batch_total_files = cmd->batch_total_files;
        // The list changes owner. Clearing the count and the pointer in cmd keeps the two records
        // from sharing one array.
        file->batch_filelist = cmd->batch_filelist;
        cmd->batch_total_files = 0;
        cmd->batch_filelist = nullptr;
    }

    /* The map, classification, MPLS and new-records-only settings of the
     * command line would otherwise never reach the run; the command line
     * wins where both records set one. */
    TakeString(&file->class_file, cmd->class_file);
    SpliceInFront(&file->classifications, &cmd->classifications);
    SpliceInFront(&file->references, &cmd->references);
    // For both MPLS settings 0 means not given, so the file's value is kept.
    if (cmd->mpls_stack_depth != 0)
        file->mpls_stack_depth = cmd->mpls_stack_depth;
    if (cmd->mpls_payload_type != 0)
        file->mpls_payload_type = cmd->mpls_payload_type;
    // Set in either record, it stays set; the command line cannot turn it off.
    file->process_new_records_only_flag |= cmd->process_new_records_only_flag;

    return file;
}
