/* Process control: pid file and its lock, daemon start, change of root,
 * privilege drop, log directory check, archiving and host names. */
#ifndef CORVANE_PROCESS_H
#define CORVANE_PROCESS_H

/* Sent by the daemon child to its waiting parent once it is ready. */
#define CORVANE_READY_SIGNAL 29
#define CORVANE_DAEMON_DEBUG_FILE "/tmp/corvane.debug"

void CreatePidFile(char *intf);
void ClosePidFile(void);
/* Signal-safe: removes the pid file this start wrote, for a stop signal
 * that ends the process during start-up. */
void RemovePidFileAtStop(void);
void GoDaemon(void);
void SignalWaitingParent(void);
void SigChildReadyHandler(int signal);
void SetUidGid(int user_id, int group_id);
void SetChroot(char *directory, char **logstore);
char *CurrentWorkingDir(void);
char *GetAbsolutePath(char *dir);
void CheckLogDir(void);
int ArchiveFile(char *filepath, char *archive_dir);
int Move(char *source, char *dest);
char *GetHostname(void);
char *GetUniqueName(char *iface);
/* CleanupProtoNames() is declared with the protocol-name table in conf.h. */

#endif
