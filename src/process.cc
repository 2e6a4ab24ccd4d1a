/* Process control: pid file and its lock, daemon start, change of root,
 * privilege drop, log directory check, archiving and host names. */
#include "process.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "conf.h"
#include "util.h"

#ifdef _PATH_VARRUN
#undef _PATH_VARRUN
#endif

/* ---- module state ------------------------------------------------------ */
static FILE *pid_file = nullptr;
static FILE *pid_lockfile = nullptr;
static volatile sig_atomic_t parent_wait = 1;
static char _PATH_VARRUN[1024];
static char cwd_buf[1025];
static char abs_path_buf[1025];
static char unique_name_buf[256];
static char host_name_buf[255];

/* The pid of the parent that waits for our ready signal; 0 when none. */
static pid_t waiting_parent = 0;
/* Set once the daemon fork happened: a re-initialisation never forks again,
 * whatever process became our parent. */
static bool daemon_forked = false;

/* A change of root and a privilege drop last for the life of the process; a
 * HUP re-initialisation must not repeat them (that would fail fatally from
 * inside the new root or without root rights). */
static bool root_changed = false;
static std::string changed_root;
static bool root_skip_said = false;
/* The last log directory text that was rebased: the log directory check and
 * SetChroot both rebase, and a text already rebased must not be rebased a
 * second time (with root /srv, /srv/srv/log becomes /srv/log, not /log). */
static std::string rebased_log_dir;
static bool privs_dropped = false;
static bool privs_skip_said = false;

/* ---- helpers ----------------------------------------------------------- */
static const char *Text(const char *s)
{
    return s != nullptr ? s : "(null)";
}

static const char *ErrorText(int err)
{
    const char *t = strerror(err);
    return t != nullptr ? t : "Unknown error";
}

static bool DirQualifies(const char *dir)
{
    struct stat st;
    return stat(dir, &st) == 0 && S_ISDIR(st.st_mode) && access(dir, W_OK) == 0;
}

/* True when `path' lies at or below `root': the prefix must end at a '/'
 * of the path or at its end, so /jail2/logs is not inside /jail. */
static bool PathUnderRoot(const std::string &path, const std::string &root)
{
    if (path.compare(0, root.size(), root) != 0)
        return false;
    return path.size() == root.size() || path[root.size()] == '/' || (!root.empty() && root.back() == '/');
}

/* The log directory as seen from inside the new root. */
static std::string RebasedLogDir(const std::string &abs_log, const std::string &root)
{
    if (root.size() < abs_log.size())
        return abs_log.substr(root.size());
    return "/";
}

/* After the root changed once, a log directory given by its old absolute
 * name (the configuration read again after a HUP) is rebased the same way. */
static void RebaseIntoChangedRoot(char **logstore)
{
    if (!root_changed || logstore == nullptr || *logstore == nullptr)
        return;
    std::string path(*logstore);
    if (path == rebased_log_dir || !PathUnderRoot(path, changed_root))
        return;
    rebased_log_dir = RebasedLogDir(path, changed_root);
    DEBUG_MSG(DEBUG_INIT, "new logdir from %s to %s\n", path.c_str(), rebased_log_dir.c_str());
    free(*logstore);
    *logstore = TavikStrdup(rebased_log_dir.c_str());
}

/* ---- pid file ---------------------------------------------------------- */
static FILE *OpenForWriting(const char *name)
{
    /* No link is followed: the pid directory may be writable by others. */
    int fd = open(name, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0)
        return nullptr;
    FILE *f = fdopen(fd, "w");
    if (f == nullptr)
        close(fd);
    return f;
}

static void ChoosePidPath(CorvaneConfig *cv)
{
    if (cv->pid_path[0] != '\0') {
        errno = 0;
        if (DirQualifies(cv->pid_path)) {
            LogMessage("PID path stat checked out ok, PID path set to %s\n", cv->pid_path);
        } else {
            int err = errno;
            LogMessage("WARNING: %s is invalid, trying /var/run...\n", cv->pid_path);
            if (err != 0)
                LogMessage("Previous Error, errno=%d, (%s)\n", err, ErrorText(err));
            memset(cv->pid_path, 0, sizeof(cv->pid_path));
        }
    }
    if (cv->pid_path[0] != '\0')
        return;

    TavikStrncpy(_PATH_VARRUN, "/var/run/", sizeof(_PATH_VARRUN));
    if (DirQualifies(_PATH_VARRUN)) {
        LogMessage("PID path stat checked out ok, PID path set to %s\n", _PATH_VARRUN);
        TavikStrncpy(cv->pid_path, _PATH_VARRUN, sizeof(cv->pid_path));
        return;
    }
    LogMessage("WARNING: _PATH_VARRUN is invalid, trying /var/log...\n");
    TavikStrncpy(cv->pid_path, "/var/log/", sizeof(cv->pid_path));
    if (DirQualifies(cv->pid_path))
        return;

    LogMessage("WARNING: %s is invalid, logging Tavik PID path to log directory (%s)\n", cv->pid_path,
               Text(cv->log_dir));
    CheckLogDir();
    memset(cv->pid_path, 0, sizeof(cv->pid_path));
    if (cv->log_dir != nullptr && TavikSnprintf(cv->pid_path, sizeof(cv->pid_path), "%s/", cv->log_dir) != 0)
        memset(cv->pid_path, 0, sizeof(cv->pid_path));
}

/* The pid file's name as a stop signal during start-up sees it: that stop
 * ends the process at once, from the handler, which may only unlink. */
static char pid_file_at_stop[1024];
static volatile sig_atomic_t pid_file_at_stop_set = 0;

void RemovePidFileAtStop(void)
{
    if (pid_file_at_stop_set)
        unlink(pid_file_at_stop);
}

void CreatePidFile(char *intf)
{
    CorvaneConfig *cv = corvane_conf;
    const int pid = (int)getpid();

    /* A second call without ClosePidFile must not leave the old streams
     * open: closing them later would drop the new lock (POSIX locks belong
     * to the process and go with any descriptor of the file). */
    ClosePidFile();
    /* Named only once the lock is ours, so that a refused start never
     * removes the pid file of the process holding the lock. */
    memset(cv->pid_filename, 0, sizeof(cv->pid_filename));

    if (!CvLogQuiet())
        LogMessage("Checking PID path...\n");
    ChoosePidPath(cv);

    if (intf == nullptr || cv->pid_path[0] == '\0')
        FatalError("CreatePidFile() failed to lookup interface or pid_path is unknown!\n");

    char name[1024];
    if (TavikSnprintf(name, sizeof(name), "%s/corvane_%s%s.pid", cv->pid_path, intf, cv->pidfile_suffix) != 0)
        FatalError("Pid file name \"%s/corvane_%s%s.pid\" is too long\n", cv->pid_path, intf, cv->pidfile_suffix);

    if (!CvNoLockPidFile()) {
        char lockname[1024];
        if (TavikSnprintf(lockname, sizeof(lockname), "%s.lck", name) != 0)
            FatalError("Pid lock file name \"%s.lck\" is too long\n", name);
        pid_lockfile = OpenForWriting(lockname);
        if (pid_lockfile != nullptr) {
            struct flock fl;
            memset(&fl, 0, sizeof(fl));
            fl.l_type = F_WRLCK;
            fl.l_whence = SEEK_SET;
            fl.l_start = 0;
            fl.l_len = 0; /* the whole file, whatever its length */
            if (fcntl(fileno(pid_lockfile), F_SETLK, &fl) == -1) {
                ClosePidFile();
                FatalError("Failed to Lock PID File \"%s\" for PID \"%d\"\n", name, pid);
            }
        }
    }

    TavikStrncpy(cv->pid_filename, name, sizeof(cv->pid_filename));
    pid_file = OpenForWriting(name);
    if (pid_file != nullptr) {
        LogMessage("Writing PID \"%d\" to file \"%s\"\n", pid, name);
        if (fprintf(pid_file, "%d\n", pid) >= 0 && fflush(pid_file) == 0) {
            memcpy(pid_file_at_stop, name, sizeof(pid_file_at_stop));
            std::atomic_signal_fence(std::memory_order_seq_cst); /* the name before the flag */
            pid_file_at_stop_set = 1;
            return;
        }
        fclose(pid_file);
        pid_file = nullptr;
        unlink(name);
    }
    ErrorMessage("Failed to create pid file %s", name);
    memset(cv->pid_filename, 0, sizeof(cv->pid_filename));
}

void ClosePidFile(void)
{
    pid_file_at_stop_set = 0;
    if (pid_file != nullptr) {
        fclose(pid_file);
        pid_file = nullptr;
    }
    if (pid_lockfile != nullptr) {
        fclose(pid_lockfile); /* releases the lock */
        pid_lockfile = nullptr;
    }
}

/* ---- daemon start ------------------------------------------------------ */
void SigChildReadyHandler(int signal)
{
    (void)signal;
    parent_wait = 0;
}

void SignalWaitingParent(void)
{
    pid_t ppid = getppid();
    LogMessage("Signaling parent %d from child %d\n", (int)ppid, (int)getpid());

    /* A parent that is gone left us to init or a reaper: never signal it. */
    int rc;
    if (ppid <= 1 || (waiting_parent != 0 && ppid != waiting_parent)) {
        errno = ESRCH;
        rc = -1;
    } else {
        rc = kill(ppid, CORVANE_READY_SIGNAL);
    }
    if (rc != 0) {
        int err = errno;
        LogMessage("Daemon initialized, failed to signal parent pid: %d, failure: %d, %s\n", (int)ppid, err,
                   ErrorText(err));
    } else {
        LogMessage("Daemon initialized, signaled parent pid: %d\n", (int)ppid);
    }
}

[[noreturn]] static void WaitForReadyChild(pid_t child)
{
    int exit_val = 0;
    while (parent_wait) {
        int status = 0;
        pid_t r = waitpid(child, &status, WNOHANG);
        if (r == child && parent_wait) {
            if (WIFEXITED(status)) {
                LogMessage("Child exited unexpectedly\n");
                exit_val = -1;
                break;
            }
            if (WIFSIGNALED(status)) {
                LogMessage("Child terminated unexpectedly\n");
                exit_val = -2;
                break;
            }
        }
        if (!parent_wait)
            break;
        LogMessage("Parent waiting for child...\n");
        sleep(1); /* the ready signal cuts the sleep short */
    }
    if (exit_val == 0)
        LogMessage("Received Signal from Child\n");
    LogMessage("Daemon parent exiting\n");
    fflush(nullptr);
    /* No exit handlers: they belong to the child that goes on running. */
    _exit(exit_val);
}

/* The debug file is accepted only as a regular file with one name, owned by
 * this process or by the user it is configured to become. */
static bool DebugFileUsable(int fd, CorvaneConfig *cv)
{
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1)
        return false;
    return st.st_uid == geteuid() || (cv != nullptr && cv->user_id != -1 && st.st_uid == (uid_t)cv->user_id);
}

static void RedirectStandardStreams(void)
{
    CorvaneConfig *cv = corvane_conf;
    int fd = open(CORVANE_DAEMON_DEBUG_FILE, O_RDWR | O_CREAT | O_APPEND | O_NOFOLLOW, 0600);
    if (fd >= 0 && !DebugFileUsable(fd, cv)) {
        close(fd);
        fd = -1;
    }
    if (fd >= 0 && cv != nullptr && (cv->user_id != -1 || cv->group_id != -1)) {
        uid_t uid = cv->user_id != -1 ? (uid_t)cv->user_id : getuid();
        gid_t gid = cv->group_id != -1 ? (gid_t)cv->group_id : getgid();
        if (fchown(fd, uid, gid) != 0) {
            /* not fatal: the file only collects stray output */
        }
    }
    if (fd < 0)
        fd = open("/dev/null", O_RDWR);
    if (fd < 0)
        return; /* keep whatever the streams were rather than closing them */

    for (int target = 0; target <= 2; target++)
        if (target != fd)
            dup2(fd, target);
    if (fd > 2)
        close(fd);
}

void GoDaemon(void)
{
    LogMessage("Initializing daemon mode\n");
    if (CvDaemonRestart())
        return;

    bool forked = false;
    if (!daemon_forked && getppid() != 1) {
        struct sigaction sa;
        memset(&sa, 0, sizeof(sa));
        sa.sa_handler = SigChildReadyHandler;
        sigemptyset(&sa.sa_mask);
        sigaction(CORVANE_READY_SIGNAL, &sa, nullptr);

        pid_t parent = getpid();
        fflush(nullptr); /* nothing buffered is written twice */
        pid_t child = fork();
        if (child < 0) {
            perror("fork");
            _exit(1);
        }
        if (child > 0)
            WaitForReadyChild(child);

        setsid();
        waiting_parent = parent;
        daemon_forked = true;
        forked = true;
    }

    RedirectStandardStreams();

    if (forked)
        SignalWaitingParent();
}

/* ---- privilege drop ---------------------------------------------------- */
static void ResetSupplementaryGroups(const char *user, gid_t base, int shown_gid)
{
    if (user != nullptr) {
        if (initgroups(user, base) != 0)
            FatalError("Can not initgroups(%s,%d)", user, shown_gid);
        return;
    }
    if (setgroups(1, &base) != 0)
        FatalError("Can not set supplementary groups to %d: %s\n", (int)base, ErrorText(errno));
}

void SetUidGid(int user_id, int group_id)
{
    if (privs_dropped) {
        if (!privs_skip_said && (user_id != -1 || group_id != -1)) {
            LogMessage("User and group were already changed; not changing them again\n");
            privs_skip_said = true;
        }
        return;
    }

    const bool as_root = geteuid() == 0;
    bool changed = false;

    if (group_id != -1 && (gid_t)group_id != getgid()) {
        if (setgid((gid_t)group_id) != 0)
            FatalError("Cannot set gid: %d\n", group_id);
        DEBUG_MSG(DEBUG_INIT, "Set gid to %d\n", group_id);
        changed = true;
    }

    if (user_id == -1 || (uid_t)user_id == getuid()) {
        /* Supplementary groups of root would otherwise survive the change. */
        if (changed && as_root)
            ResetSupplementaryGroups(nullptr, (gid_t)group_id, group_id);
        return;
    }

    struct passwd *pw = getpwuid((uid_t)user_id);
    if (as_root) {
        if (pw != nullptr) {
            std::string name(pw->pw_name);
            /* With no group configured the user's own primary group is the
             * base: -1 is not a group to hand out. */
            gid_t base = group_id != -1 ? (gid_t)group_id : pw->pw_gid;
            ResetSupplementaryGroups(name.c_str(), base, group_id);
        } else {
            gid_t base = group_id != -1 ? (gid_t)group_id : getgid();
            ResetSupplementaryGroups(nullptr, base, (int)base);
        }
    }
    endgrent();
    endpwent();

    if (setuid((uid_t)user_id) != 0)
        FatalError("Can not set uid: %d\n", user_id);
    DEBUG_MSG(DEBUG_INIT, "Set uid to %d\n", user_id);
    privs_dropped = true;
}

/* ---- change of root ---------------------------------------------------- */
char *CurrentWorkingDir(void)
{
    if (getcwd(cwd_buf, sizeof(cwd_buf) - 1) == nullptr)
        return nullptr;
    cwd_buf[sizeof(cwd_buf) - 1] = '\0';
    return cwd_buf;
}

char *GetAbsolutePath(char *dir)
{
    if (dir == nullptr)
        return nullptr;
    char *cwd = CurrentWorkingDir();
    if (cwd == nullptr)
        return nullptr;
    std::string saved(cwd);

    if (chdir(dir) != 0) {
        LogMessage("Can't change to directory: %s\n", dir);
        return nullptr;
    }
    char *here = CurrentWorkingDir();
    if (here == nullptr) {
        LogMessage("Unable to access current directory\n");
        if (chdir(saved.c_str()) != 0)
            LogMessage("Can't change back to directory: %s\n", saved.c_str());
        return nullptr;
    }
    TavikStrncpy(abs_path_buf, here, sizeof(abs_path_buf) - 1);
    abs_path_buf[sizeof(abs_path_buf) - 1] = '\0';

    if (chdir(saved.c_str()) != 0) {
        LogMessage("Can't change back to directory: %s\n", saved.c_str());
        return nullptr;
    }
    return abs_path_buf;
}

void SetChroot(char *directory, char **logstore)
{
    if (directory == nullptr || logstore == nullptr)
        FatalError("Null parameter passed\n");
    if (*logstore == nullptr || **logstore == '\0')
        FatalError("Null log directory\n");

    if (root_changed) {
        if (!root_skip_said) {
            LogMessage("Root directory was already changed to \"%s\"; not changing it again\n",
                       changed_root.c_str());
            root_skip_said = true;
        }
        RebaseIntoChangedRoot(logstore);
        return;
    }

    DEBUG_MSG(DEBUG_INIT, "SetChroot: %s\n", Text(CurrentWorkingDir()));
    char *abs = GetAbsolutePath(*logstore);
    DEBUG_MSG(DEBUG_INIT, "SetChroot: %s\n", Text(CurrentWorkingDir()));
    if (abs == nullptr)
        FatalError("SetChroot: Can not resolve the log directory \"%s\"\n", *logstore);
    std::string abs_log(abs);
    free(*logstore);
    *logstore = nullptr;

    if (chdir(directory) != 0)
        FatalError("SetChroot: Can not chdir to \"%s\": %s\n", directory, ErrorText(errno));

    char *cwd = CurrentWorkingDir();
    if (cwd == nullptr)
        FatalError("NULL Chroot found\n");
    std::string abs_root(cwd);
    DEBUG_MSG(DEBUG_INIT, "ABS: %s %d\n", abs_root.c_str(), (int)abs_root.size());

    if (chroot(abs_root.c_str()) != 0)
        FatalError("Can not chroot to \"%s\": absolute: %s: %s\n", directory, abs_root.c_str(), ErrorText(errno));
    DEBUG_MSG(DEBUG_INIT, "chroot success (%s ->", abs_root.c_str());
    DEBUG_MSG(DEBUG_INIT, "%s)\n ", Text(CurrentWorkingDir()));

    if (chdir("/") != 0)
        FatalError("Can not chdir to \"/\" after chroot: %s\n", ErrorText(errno));
    DEBUG_MSG(DEBUG_INIT, "chdir success (%s)\n", Text(CurrentWorkingDir()));

    root_changed = true;
    changed_root = abs_root;

    if (!PathUnderRoot(abs_log, abs_root))
        FatalError("Absdir is not a subset of the logdir");

    rebased_log_dir = RebasedLogDir(abs_log, abs_root);
    *logstore = TavikStrdup(rebased_log_dir.c_str());
    DEBUG_MSG(DEBUG_INIT, "new logdir from %s to %s\n", abs_log.c_str(), rebased_log_dir.c_str());

    LogMessage("Chroot directory = %s\n", directory);
}

/* ---- log directory ----------------------------------------------------- */
void CheckLogDir(void)
{
    CorvaneConfig *cv = corvane_conf;
    if (cv == nullptr || cv->log_dir == nullptr)
        return;
    RebaseIntoChangedRoot(&cv->log_dir);

    struct stat st;
    if (stat(cv->log_dir, &st) != 0)
        FatalError("Stat check on log dir (%s) failed: %s.\n", cv->log_dir, ErrorText(errno));
    if (!S_ISDIR(st.st_mode) || access(cv->log_dir, W_OK) != 0)
        FatalError("Can not get write access to logging directory \"%s\". (directory doesn't exist or "
                   "permissions are set incorrectly or it is not a directory at all)\n",
                   cv->log_dir);
}

/* ---- archiving --------------------------------------------------------- */
static int WriteAll(int fd, const char *p, size_t n)
{
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        p += w;
        n -= (size_t)w;
    }
    return 0;
}

/* Copies source into a new dest with the same permission bits (and, where
 * allowed, owner and times); a failed copy leaves no partial dest behind.
 * Returns 0 or the error number of the failed step. */
static int CopyFile(const char *source, const char *dest)
{
    int in = open(source, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0)
        return errno;
    struct stat st;
    if (fstat(in, &st) != 0) {
        int err = errno;
        close(in);
        return err;
    }
    /* O_EXCL: never overwrite, and so never remove, a file we did not make. */
    int out = open(dest, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 07777);
    if (out < 0) {
        int err = errno;
        close(in);
        return err;
    }

    int err = 0;
    char buf[65536];
    for (;;) {
        ssize_t r = read(in, buf, sizeof(buf));
        if (r < 0) {
            if (errno == EINTR)
                continue;
            err = errno;
            break;
        }
        if (r == 0)
            break;
        if (WriteAll(out, buf, (size_t)r) != 0) {
            err = errno;
            break;
        }
    }
    if (err == 0) {
        if (geteuid() == 0 && fchown(out, st.st_uid, st.st_gid) != 0) {
            /* ownership is kept where possible; the content matters */
        }
        if (fchmod(out, st.st_mode & 07777) != 0 || fsync(out) != 0)
            err = errno;
    }
    if (err == 0) {
        struct timespec times[2] = {st.st_atim, st.st_mtim};
        futimens(out, times);
    }
    close(in);
    if (close(out) != 0 && err == 0)
        err = errno;
    if (err != 0)
        unlink(dest);
    return err;
}

int Move(char *source, char *dest)
{
    if (link(source, dest) == 0) {
        if (unlink(source) != 0)
            LogMessage("Failed to unlink \"%s\": %s\n", source, ErrorText(errno));
        return 0;
    }
    int err = errno;
    if (err != EXDEV && err != EPERM) {
        LogMessage("Failed to archive file \"%s\" to \"%s\": %s\n", source, dest, ErrorText(err));
        return 0;
    }

    /* Moved without starting any program: names with blanks or shell
     * characters are plain names here. */
    if (rename(source, dest) == 0)
        return 0;
    err = errno;
    if (err == EXDEV) {
        err = CopyFile(source, dest);
        if (err == 0) {
            if (unlink(source) != 0)
                LogMessage("Failed to unlink \"%s\": %s\n", source, ErrorText(errno));
            return 0;
        }
    }
    LogMessage("Failed to archive file \"%s\" to \"%s\": %s\n", source, dest, ErrorText(err));
    return 0;
}

int ArchiveFile(char *filepath, char *archive_dir)
{
    if (filepath == nullptr || archive_dir == nullptr)
        return -1;
    const char *slash = strrchr(filepath, '/');
    std::string dest(archive_dir);
    dest += '/';
    dest += slash != nullptr ? slash + 1 : filepath;
    Move(filepath, dest.data());
    return 0;
}

/* ---- host names -------------------------------------------------------- */
char *GetHostname(void)
{
    if (corvane_conf != nullptr && corvane_conf->hostname != nullptr)
        return corvane_conf->hostname;
    if (gethostname(host_name_buf, sizeof(host_name_buf)) == 0) {
        host_name_buf[sizeof(host_name_buf) - 1] = '\0';
        return host_name_buf;
    }
    if (char *h = getenv("HOSTNAME"))
        return h;
    if (char *h = getenv("HOST"))
        return h;
    static char unknown[] = "unknown";
    return unknown;
}

char *GetUniqueName(char *iface)
{
    if (iface == nullptr)
        LogMessage("Interface is NULL. Name may not be unique for the host\n");
    char *host = GetHostname();
    if (iface != nullptr)
        TavikSnprintf(unique_name_buf, sizeof(unique_name_buf) - 1, "%s:%s\n", host, iface);
    else
        TavikSnprintf(unique_name_buf, sizeof(unique_name_buf) - 1, "%s\n", host);
    if (corvane_conf != nullptr && CvLogVerbose())
        LogMessage("Node unique name is: %s\n", unique_name_buf);
    return unique_name_buf;
}

/* ---- protocol names ---------------------------------------------------- */
void CleanupProtoNames(void)
{
    if (protocol_names == nullptr)
        return;
    for (int i = 0; i < 256; i++) {
        free(protocol_names[i]);
        protocol_names[i] = nullptr;
    }
    free(protocol_names);
    protocol_names = nullptr;
}
