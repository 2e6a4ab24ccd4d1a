/* Configuration-file reader, text variables and the `config` option
 * handlers that the command line shares with the file. */
#ifndef CORVANE_PARSER_H
#define CORVANE_PARSER_H

#include <stdio.h>

#include "conf.h"
#include "util.h"

/* The record being filled or configured, and the position that
 * configuration messages print; NULL and 0 otherwise. */
extern CorvaneConfig *corvane_conf_for_parsing;
extern char *file_name;
extern int file_line;

CorvaneConfig *ParseCorvaneConf(void);
[[noreturn]] void ParseError(const char *format, ...) CV_PRINTF(1, 2);
void ParseMessage(const char *format, ...) CV_PRINTF(1, 2);
char *ProcessFileOption(CorvaneConfig *cv, const char *filespec);
void ParserCleanup(void);
void ParseConfigFile(CorvaneConfig *cv, char *fname);
/* Opens a configuration or map file for reading; anything but a regular
 * file (a directory, a device, a FIFO) is refused.  Null with the reason
 * in *reason when it cannot be read. */
FILE *OpenRegularFile(const char *path, const char **reason);
int ContinuationCheck(char *rule);
char *FixSeparators(char *rule, char c, const char *err);
void GetNameValue(char *arg, char **nam, char **val, const char *err);

/* variables */
char *ExpandVars(CorvaneConfig *cv, char *string);
char *VarGet(const char *name);
void VarTablesFree(CorvaneConfig *cv);
void InitVarTables(CorvaneConfig *cv);
void ParseVar(CorvaneConfig *cv, char *args);
void ParseIpVar(CorvaneConfig *cv, char *args);

/* option handlers: void handler(CorvaneConfig *cv, char *args) */
typedef void (*ParseConfigFunc)(CorvaneConfig *, char *);
void InitParser(void);
void ParseConfig(CorvaneConfig *cv, char *args);
void ConfigClassification(CorvaneConfig *, char *);
void ConfigGenFile(CorvaneConfig *, char *);
void ConfigObfuscationMask(CorvaneConfig *, char *);
void ConfigReference(CorvaneConfig *, char *);
void ConfigReferenceNet(CorvaneConfig *, char *);
void ConfigSidFile(CorvaneConfig *, char *);
void ConfigSigSuppress(CorvaneConfig *, char *);
void ConfigAlertOnEachPacketInStream(CorvaneConfig *, char *);
void ConfigAlertWithInterfaceName(CorvaneConfig *, char *);
void ConfigArchiveDir(CorvaneConfig *, char *);
void ConfigChrootDir(CorvaneConfig *, char *);
void ConfigClassificationFile(CorvaneConfig *, char *);
void ConfigCreatePidFile(CorvaneConfig *, char *);
void ConfigDaemon(CorvaneConfig *, char *);
void ConfigDecodeDataLink(CorvaneConfig *, char *);
void ConfigDisableAlertOnEachPacketInStream(CorvaneConfig *, char *);
void ConfigDumpCharsOnly(CorvaneConfig *, char *);
void ConfigDumpPayload(CorvaneConfig *, char *);
void ConfigDumpPayloadVerbose(CorvaneConfig *, char *);
void ConfigHostname(CorvaneConfig *, char *);
void ConfigInterface(CorvaneConfig *, char *);
void ConfigLogDir(CorvaneConfig *, char *);
void ConfigMaxMplsLabelChain(CorvaneConfig *, char *);
void ConfigMplsPayloadType(CorvaneConfig *, char *);
void ConfigNoLoggingTimestamps(CorvaneConfig *, char *);
void ConfigObfuscate(CorvaneConfig *, char *);
void ConfigPidPath(CorvaneConfig *, char *);
void ConfigProcessNewRecordsOnly(CorvaneConfig *, char *);
void ConfigQuiet(CorvaneConfig *, char *);
void ConfigReferenceFile(CorvaneConfig *, char *);
void ConfigSetEventCacheSize(CorvaneConfig *, char *);
void ConfigSetGid(CorvaneConfig *, char *);
void ConfigSetUid(CorvaneConfig *, char *);
void ConfigShowYear(CorvaneConfig *, char *);
void ConfigSpoolDirectory(CorvaneConfig *, char *);
void ConfigSpoolFilebase(CorvaneConfig *, char *);
void ConfigUmask(CorvaneConfig *, char *);
void ConfigUtc(CorvaneConfig *, char *);
void ConfigVerbose(CorvaneConfig *, char *);
void ConfigWaldoFile(CorvaneConfig *, char *);

#endif
