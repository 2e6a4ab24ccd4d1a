/* The driver: initialise, start the daemon, post-initialise, process the
 * spool, and on HUP tear everything down and start again in place. Signal
 * handlers only set flags; SignalCheck is the one place they become
 * actions, and CorvaneCleanup the one ordered tear-down. */
#include "corvane.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <syslog.h>
#include <unistd.h>

#include "map.h"
#include "output-plugins/shared/render.h"
#include "parser.h"
#include "plugbase.h"
#include "process.h"
#include "sig_suppress.h"
#include "stats.h"
#include "timefmt.h"

// Runs the process from start to exit: each pass of the loop in CorvaneMain builds the
// configuration, enters daemon mode if asked, finishes the setup and then reads spool records in
// batch or continuous mode. Handlers and main code share a few flags; exit_signal both ends the
// spool loops and says why. SignalCheck turns a stop into CleanExit and a HUP into a return value
// of 1, on which the caller tears down and loops. CorvaneCleanup serves both ends, so it must
// leave the globals empty enough for CorvaneInit to fill again.
int corvane_argc = 0;
char **corvane_argv = nullptr;
volatile sig_atomic_t exit_signal = 0;
// Starts at 1 because nothing polls the flags during the first setup; while it is set, a stop
// signal ends the process inside the handler.
volatile sig_atomic_t corvane_initializing = 1;
// Set when a HUP has already printed the statistics, so that the tear-down that follows does not
// print them again.
unsigned short stat_dropped = 0;

static volatile sig_atomic_t usr_signal = 0;
static volatile sig_atomic_t hup_signal = 0;
// A stop value stays in exit_signal, so SignalCheck may meet it more than once; this keeps the
// message to one.
static int exit_logged = 0;
// Taken once before the loop, so the run time covers the whole process and not just the time since
// the last HUP.
static struct timeval starttime;
static struct timeval endtime;

/* End the process without exit handlers, but never lose what is still
 * buffered on the standard streams (traces, usage text). */
[[noreturn]] static void ExitNow(int status)
{
    fflush(stdout);
    fflush(stderr);
    _exit(status);
}

int CorvaneMain(int argc, char *argv[])
{
    int status = 0;

    gettimeofday(&starttime, nullptr);
    InitSignals();

    for (;;) {
        CorvaneInit(argc, argv);
        if (CvDaemonMode())
            GoDaemon();
        CorvanePostInit();

        if (corvane_conf->waldo.state & WALDO_STATE_ENABLED) {
            Waldo *waldo = &corvane_conf->waldo;
            // None of these results stops the run: 0 means a usable position, 1 an empty file, 3 a
            // damaged one, and other values pass without a message.
            switch (spoolerReadWaldo(waldo)) {
            case 0:
                LogMessage(
                    "Using waldo file '%s':\n    spool directory = %s\n    spool filebase  = %s\n"
                    "    time_stamp      = %lu\n    record_idx      = %lu\n",
                    waldo->filepath, PrintableText(waldo->data.spool_dir).c_str(),
                    PrintableText(waldo->data.spool_filebase).c_str(),
                    (unsigned long)waldo->data.timestamp, (unsigned long)waldo->data.record_idx);
                break;
            case 1:
                LogMessage("Using empty waldo file '%s'\n", waldo->filepath);
                break;
            case 3:
                LogMessage("WARNING: Ignoring corrupt/truncated waldofile '%s'\n", waldo->filepath);
                break;
            default:
                break;
            }
        }

        // Test and version modes do not get this far, as both end in CleanExit during the setup.
        if (CvBatchMode()) {
            if (corvane_conf->batch_total_files == 0) {
                LogMessage("No files to process!\n");
                break;
            }
            LogMessage("Processing %d files...\n", corvane_conf->batch_total_files);
            bool restart = false;
            for (int i = 0; i < corvane_conf->batch_total_files; i++) {
                ProcessBatch((char *)"", corvane_conf->batch_filelist[i]);
                // Checked after each file, so a HUP takes effect between files; the next pass then
                // begins at index 0 of the newly built list.
                if (SignalCheck() == 1) {
                    restart = true;
                    break;
                }
            }
            if (restart) {
                // The second argument 0 makes the tear-down return instead of ending the process.
                CorvaneCleanup(0, 0);
                continue;
            }
        } else if (CvContinuousMode()) {
            ProcessContinuousWithWaldo(&corvane_conf->waldo);
            /* An unrecoverable spool error ends continuous processing with
             * status 1; a normal stop keeps status 0. */
            if (exit_signal == -1 || exit_signal == -3)
                status = 1;
            // Must follow the error test above, because SignalCheck resets exit_signal when it
            // holds -1 or -3. A stop signal leaves through CleanExit inside the call, and an error
            // alone gives 0 here, so status 1 reaches the final CleanExit.
            if (SignalCheck() == 1) {
                // A restart drops an error status from the pass that just ended.
                status = 0;
                CorvaneCleanup(0, 0);
                continue;
            }
        }
        break;
    }

    /* A normal end is a clean end: the outputs report what is still open,
     * write what they keep and close their peers, the pid file goes, and
     * the statistics follow, as at a stop. */
    CleanExit(status);
    return status;
}

// Builds corvane_conf from the command line and, if there is one, the configuration file. Plugins
// register before the file is parsed and are configured only once the merged settings, log
// directory and time zone offset are in place.
void CorvaneInit(int argc, char *argv[])
{
    InitGlobals();
    ParseCmdLine(argc, argv);

    if (CvContinuousMode())
        LogMessage("Running in Continuous mode\n");
    else if (CvBatchMode())
        LogMessage("Running in Batch mode\n");
    else if (CvTestMode())
        LogMessage("Running in Test mode\n");
    LogMessage("\n");
    LogMessage("        --== Initializing Corvane ==--\n");

    if (!CvVersionMode()) {
        RegisterInputPlugins();
        RegisterOutputPlugins();
    }

    if (corvane_conf_file != nullptr) {
        LogMessage("Parsing config file \"%s\"\n", corvane_conf_file);
        CorvaneConfig *file_conf = ParseCorvaneConf();
        file_conf->config_dir = corvane_conf_dir ? TavikStrdup(corvane_conf_dir) : nullptr;
        file_conf->config_file = TavikStrdup(corvane_conf_file);
        // From here on corvane_conf is a different object from the command line configuration,
        // which CorvaneCleanup takes into account when it frees them.
        corvane_conf = MergeCorvaneConfs(corvane_cmd_line_conf, file_conf);
        DisplaySigSuppress(CVGetSigSuppressHead());

        if (ReadSidFile(corvane_conf) != 0)
            FatalError("[%s()], failed while processing [%s] \n", "CorvaneInit",
                       corvane_conf->sid_msg_file);
        if (ReadGenFile(corvane_conf) != 0)
            FatalError("[%s()], failed while processing [%s] \n", "CorvaneInit",
                       corvane_conf->gen_msg_file);

        // Zero counts as not set and becomes 2048 entries.
        if (corvane_conf->event_cache_size == 0)
            corvane_conf->event_cache_size = 2048;
        LogMessage("Corvane spooler: Event cache size set to [%u] \n", corvane_conf->event_cache_size);
    }

    // Runs after the sid and gen files are read, since it works on the signature list and the
    // classifications together.
    if (CvSidMapVersion() == 2 &&
        SignatureResolveClassification(corvane_conf->classifications, *CvGetSigNodeHead(),
                                       corvane_conf->sid_msg_file, corvane_conf->class_file) != 0)
        FatalError("[%s()], Call to SignatureResolveClassification failed \n", "CorvaneInit");

    if (CvVersionMode()) {
        PrintVersion();
        CleanExit(0);
    }

    /* A configuration test checks the log directory as the run would, so
     * that a test that passes means the run starts. */
    if (CvContinuousMode() || CvBatchMode() || CvTestMode()) {
        CheckLogDir();
        LogMessage("Log directory = %s\n", corvane_conf->log_dir);
    }

    corvane_conf->thiszone = CvOutputUseUtc() ? 0 : gmt2local(0);

    ConfigureInputPlugins(corvane_conf);
    ConfigureOutputPlugins(corvane_conf);

    // Zero counts as not set, so a mask of 0 cannot be asked for. The default 077 turns a file
    // created with mode 0666 into 0600.
    umask(corvane_conf->file_mask != 0 ? corvane_conf->file_mask : 077);
}

// Plugins run their post-configuration functions after the chroot and the change of user, so they
// work with the paths and rights of the real run. Test mode ends only after that step.
void CorvanePostInit(void)
{
    InitPidChrootAndPrivs();
    PostConfigInitPlugins(corvane_conf->plugin_post_config_funcs);
    DumpInputPlugins();
    DumpOutputPlugins();

    LogMessage("\n");
    LogMessage("        --== Initialization Complete ==--\n");
    if (!CvLogQuiet())
        PrintVersion();

    if (CvTestMode()) {
        LogMessage("\n");
        LogMessage("Corvane successfully loaded configuration file!\n");
        CleanExit(0);
    }
    if (CvDaemonMode())
        LogMessage("Corvane initialization completed successfully (pid=%u)\n", (unsigned)getpid());

    // From now on a stop signal only sets exit_signal, and the spool loops must call SignalCheck
    // for it to take effect.
    corvane_initializing = 0;
}

// The order matters: the pid file is created while the original root directory and rights still
// apply, and chroot needs privileges that SetUidGid may give up.
void InitPidChrootAndPrivs(void)
{
    CorvaneConfig *cv = corvane_conf;
    if (CvDaemonMode() || cv->pidfile_suffix[0] != '\0' || CvCreatePidFile())
        CreatePidFile(cv->interface != nullptr ? cv->interface : (char *)"NULL");
    if (cv->chroot_dir != nullptr)
        SetChroot(cv->chroot_dir, &cv->log_dir);
    SetUidGid(CvUid(), CvGid());
}

void PrintVersion(void)
{
    // Keeps just the quiet bit, so the OR at the end restores it if it was set and leaves the
    // other flags alone. The banner thus shows even in quiet mode.
    int quiet = corvane_conf ? (corvane_conf->logging_flags & LOGGING_FLAG__QUIET) : 0;
    if (corvane_conf)
        corvane_conf->logging_flags &= ~LOGGING_FLAG__QUIET;
    DisplayBanner();
    if (corvane_conf)
        corvane_conf->logging_flags |= quiet;
}

void InitSignals(void)
{
    sigset_t set;
    // A signal mask is inherited across exec; emptying it makes sure signals the parent had
    // blocked can arrive.
    sigemptyset(&set);
    sigprocmask(SIG_SETMASK, &set, nullptr);

    signal(SIGTERM, SigExitHandler);
    signal(SIGINT, SigExitHandler);
    signal(SIGQUIT, SigExitHandler);
    signal(SIGUSR1, SigUsrHandler);
    signal(SIGHUP, SigHupHandler);
    errno = 0;
}

// Also applied to exit_signal itself, where the HUP value 1 and the error values -1 and -3 give
// false.
bool IsStopSignal(int sig) { return sig == SIGTERM || sig == SIGINT || sig == SIGQUIT; }

/* A stop wins over a pending HUP (and over the spool loop's own error
 * values): an operator's stop must never turn into a restart.  The first
 * stop signal stays the one acted on. */
void SigExitHandler(int signal)
{
    if (IsStopSignal(exit_signal))
        return;
    if (corvane_initializing) {
        RemovePidFileAtStop();
        _exit(0);
    }
    exit_signal = signal;
}

void SigUsrHandler(int signal)
{
    // Repeated USR1 signals before the next check merge into one, and one that comes when the
    // loops are already ending is ignored.
    if (usr_signal == 0 && exit_signal == 0)
        usr_signal = signal;
}

void SigHupHandler(int signal)
{
    (void)signal;
    if (exit_signal == 0) {
        // Two flags are needed: exit_signal makes the spool loops return, and hup_signal tells
        // SignalCheck that the reason is a restart.
        exit_signal = 1;
        hup_signal = 1;
    }
}

// Returns 1 only for a HUP, after which the caller must run CorvaneCleanup(0, 0) and start over;
// otherwise it returns 0. It also clears the spool error values, so read those first.
int SignalCheck(void)
{
    /* The spool loops call this once per record: nothing pending is the
     * common case and costs no system call. */
    if (exit_signal == 0 && usr_signal == 0 && hup_signal == 0)
        return 0;

    /* Read and clear the flags with the signals blocked, so that a signal
     * arriving between the test and the reset is not lost. */
    sigset_t block, saved;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    sigaddset(&block, SIGINT);
    sigaddset(&block, SIGQUIT);
    sigaddset(&block, SIGHUP);
    sigaddset(&block, SIGUSR1);
    sigprocmask(SIG_BLOCK, &block, &saved);
    int sig = exit_signal;
    int usr = usr_signal;
    int hup = hup_signal;
    // A stop value is left in place so that loops still running keep ending and a later HUP cannot
    // replace it.
    if (!IsStopSignal(sig)) {
        exit_signal = 0;
        usr_signal = 0;
        hup_signal = 0;
    }
    sigprocmask(SIG_SETMASK, &saved, nullptr);

    if (IsStopSignal(sig)) {
        if (!exit_logged) {
            ErrorMessage("%s", sig == SIGTERM  ? "*** Caught Term-Signal\n"
                               : sig == SIGINT ? "*** Caught Int-Signal\n"
                                               : "*** Caught Quit-Signal\n");
            exit_logged = 1;
        }
        // The signal number becomes the exit status, for example 15 for SIGTERM.
        CleanExit(sig);
    }

    if (usr == SIGUSR1) {
        ErrorMessage("*** Caught Usr-Signal\n");
        DropStats(0);
    }
    if (hup) {
        ErrorMessage("*** Caught Hup-Signal\n");
        DropStats(0);
        // The counters are zeroed just below, so a second report during the tear-down would show
        // nothing useful.
        stat_dropped = 1;
        ErrorMessage("*** Resetting Stats\n");
        pc = PacketCount{};
        return 1;
    }
    return 0;
}

void CleanExit(int exit_val)
{
    LogMessage("Corvane exiting\n");
    closelog();
    CorvaneCleanup(exit_val, 1);
}

// Releases everything one pass built, in dependency order: plugins finish first, then statistics,
// spooler and pid file, and the configurations go only when nothing further needs them. With
// exit_needed the process ends here, otherwise the globals are left null for the next pass.
void CorvaneCleanup(int exit_val, int exit_needed)
{
    static int already_exiting = 0;
    // Stops a nested call, such as a plugin's exit function that reaches CleanExit, from freeing
    // things twice.
    if (already_exiting)
        return;
    already_exiting = 1;
    // A stop signal during the tear-down now only sets a flag instead of ending the process
    // halfway through.
    corvane_initializing = 0;

    CorvaneConfig *cv = corvane_conf;
    auto call_clean_exit = [] {
        while (plugin_clean_exit_funcs != nullptr) {
            PluginSignalFuncNode *node = plugin_clean_exit_funcs;
            // The node is unlinked before its function runs, so no function is called twice even
            // if the list is walked again.
            plugin_clean_exit_funcs = node->next;
            node->func(3, node->arg);
            free(node);
        }
    };

    if (cv != nullptr && (CvContinuousMode() || CvBatchMode()))
        call_clean_exit();
    DecodeCleanup();

    FreePluginSigFuncs(plugin_restart_funcs);
    plugin_restart_funcs = nullptr;
    FreePluginSigFuncs(plugin_shutdown_funcs);
    plugin_shutdown_funcs = nullptr;

    if (exit_val == 0) {
        gettimeofday(&endtime, nullptr);
        long secs = endtime.tv_sec - starttime.tv_sec;
        long usecs = endtime.tv_usec - starttime.tv_usec;
        // Borrows a second when the microseconds go negative: from 10 s 900000 to 12 s 100000
        // gives 2 and -800000, which becomes 1 and 200000.
        if (usecs < 0) {
            secs--;
            usecs += 1000000;
        }
        if (exit_signal != 0)
            LogMessage("Run time prior to being shutdown was %lu.%lu seconds\n", (unsigned long)secs,
                       (unsigned long)usecs);
    }

    if (cv != nullptr) {
        // In test mode the exit functions run here; in the spool modes the list was emptied above.
        if (CvTestMode())
            call_clean_exit();
        if (!CvTestMode() && !CvVersionMode()) {
            // The flag is used up here, so the tear-down after a HUP skips the report but the next
            // one prints it.
            if (stat_dropped)
                stat_dropped = 0;
            else
                DropStats(2);
        }
    }

    if (cv != nullptr && cv->spooler != nullptr) {
        // Cached events are flushed while the spooler, the configuration and the output lists
        // still exist.
        spoolerEventCacheFlush(cv->spooler);
        free(cv->spooler->record.header);
        cv->spooler->record.header = nullptr;
        free(cv->spooler->record.data);
        cv->spooler->record.data = nullptr;
    }

    CleanupProtoNames();
    ClosePidFile();

    // An empty name means there is no pid file to remove; a failed unlink is reported and the
    // tear-down goes on.
    if (cv != nullptr && TavikStrnlen(cv->pid_filename, sizeof(cv->pid_filename)) > 0) {
        if (unlink(cv->pid_filename) != 0)
            ErrorMessage("Could not remove pid file %s: %s\n", cv->pid_filename, strerror(errno));
    }

    if (cv != nullptr) {
        spoolerCloseWaldo(&cv->waldo);
        if (cv->spooler != nullptr) {
            spoolerClose(cv->spooler);
            cv->spooler = nullptr;
        }

        // Without a merge both pointers can name the same object, which must be freed once only.
        if (corvane_conf == corvane_cmd_line_conf) {
            CorvaneConfFree(corvane_conf);
        } else {
            CorvaneConfFree(corvane_cmd_line_conf);
            CorvaneConfFree(corvane_conf);
        }
    } else {
        CorvaneConfFree(corvane_cmd_line_conf);
    }
    // Nothing below may read the configuration any more.
    corvane_cmd_line_conf = nullptr;
    corvane_conf = nullptr;

    FreeOutputList(AlertList);
    AlertList = nullptr;
    FreeOutputList(LogList);
    LogList = nullptr;
    FreeOutputConfigFuncs();
    FreeInputPlugins();
    ParserCleanup();
    ClearDumpBuf();

    free(netmasks);
    netmasks = nullptr;
    free(corvane_conf_file);
    corvane_conf_file = nullptr;
    free(corvane_conf_dir);
    corvane_conf_dir = nullptr;

    if (exit_needed)
        ExitNow(exit_val);
    // Lets the tear-down run again at the next HUP or at the final exit.
    already_exiting = 0;
}
