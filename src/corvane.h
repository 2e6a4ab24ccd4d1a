/* Entry point, driver loop, signals and the clean exit. */
#ifndef CORVANE_H
#define CORVANE_H

#include <signal.h>

#include "conf.h"
#include "util.h"

extern int corvane_argc;
extern char **corvane_argv;

/* Any non-zero value ends the long-running loops: a stop signal's number,
 * 1 for a HUP, -1 or -3 for an unrecoverable spool error. */
extern volatile sig_atomic_t exit_signal;
extern volatile sig_atomic_t corvane_initializing;
extern unsigned short stat_dropped;

int CorvaneMain(int argc, char *argv[]);
void CorvaneInit(int argc, char *argv[]);
void CorvanePostInit(void);
void InitPidChrootAndPrivs(void);
void PrintVersion(void);
void InitSignals(void);
void SigExitHandler(int signal);
void SigUsrHandler(int signal);
void SigHupHandler(int signal);
int SignalCheck(void);
/* TERM, INT or QUIT: the signals that stop the process. */
bool IsStopSignal(int sig);
void CleanExit(int exit_val);
void CorvaneCleanup(int exit_val, int exit_needed);

/* command line and merge */
void ParseCmdLine(int argc, char **argv);
int ShowUsage(char *program_name);
char *ConfigFileSearch(void);
void SetCorvaneConfDir(void);
CorvaneConfig *MergeCorvaneConfs(CorvaneConfig *cmd_line, CorvaneConfig *config_file);

#endif
