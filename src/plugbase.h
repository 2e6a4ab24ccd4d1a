/* Plugin registries, configuration lines, output and callback lists, and
 * the dispatch of events and packets to the output plugins. */
#ifndef CORVANE_PLUGBASE_H
#define CORVANE_PLUGBASE_H

#include <stdint.h>

#include "conf.h"

typedef struct _Packet Packet;

typedef enum _OutputType {
    OUTPUT_TYPE__ALERT = 1,
    OUTPUT_TYPE__LOG = 2,
    OUTPUT_TYPE__SPECIAL = 3,
    OUTPUT_TYPE__MAX = 4
} OutputType;

#define OUTPUT_TYPE_FLAG__ALERT 0x1
#define OUTPUT_TYPE_FLAG__LOG   0x2

typedef void (*InputConfigFunc)(char *args);
typedef void (*OutputConfigFunc)(char *args);
typedef void (*OutputFunc)(Packet *p, void *event, uint32_t event_type, void *arg);
typedef void (*PluginSignalFunc)(int signal, void *arg);
typedef int (*ReadRecordFunc)(void *spooler);

typedef struct _InputConfigFuncNode {
    char *keyword;
    InputConfigFunc func;
    struct _InputConfigFuncNode *next;
} InputConfigFuncNode;

typedef struct _InputFuncNode {
    char *keyword;
    int configured_flag;
    void *arg;
    ReadRecordFunc readRecordHeader;
    ReadRecordFunc readRecord;
    struct _InputFuncNode *next;
} InputFuncNode;

typedef struct _OutputConfigFuncNode {
    char *keyword;
    int output_type_flags;
    OutputConfigFunc func;
    struct _OutputConfigFuncNode *next;
} OutputConfigFuncNode;

struct _InputConfig {
    char *keyword;
    char *opts;
    char *file_name;
    int file_line;
    struct _InputConfig *next;
};

struct _OutputConfig {
    char *keyword;
    char *opts;
    char *file_name;
    int file_line;
    struct _OutputConfig *next;
};

typedef struct _OutputFuncNode {
    void *arg;
    OutputFunc func;
    struct _OutputFuncNode *next;
} OutputFuncNode;

struct _PluginSignalFuncNode {
    void *arg;
    PluginSignalFunc func;
    struct _PluginSignalFuncNode *next;
};

extern InputConfigFuncNode *input_config_funcs;
extern InputFuncNode *InputList;
extern OutputConfigFuncNode *output_config_funcs;
extern OutputFuncNode *AlertList;
extern OutputFuncNode *LogList;
extern PluginSignalFuncNode *plugin_clean_exit_funcs;
extern PluginSignalFuncNode *plugin_restart_funcs;
extern PluginSignalFuncNode *plugin_shutdown_funcs;

/* registration */
void RegisterInputPlugins(void);
void RegisterOutputPlugins(void);
void RegisterInputPlugin(const char *keyword, InputConfigFunc func);
void RegisterOutputPlugin(const char *keyword, int type_flags, OutputConfigFunc func);

/* setup functions of the output plugins, called by RegisterOutputPlugins */
void DatabaseSetup(void);
void AlertFastSetup(void);
void AlertFullSetup(void);
void AlertFWsamSetup(void);

/* look-up */
InputFuncNode *GetInputPlugin(const char *keyword);
InputConfigFunc GetInputConfigFunc(const char *keyword);
OutputConfigFunc GetOutputConfigFunc(const char *keyword);
int GetOutputTypeFlags(const char *keyword);
int InputFuncNodeConfigured(InputFuncNode *node);

/* input record readers */
int AddReadRecordHeaderFuncToInputList(const char *keyword, ReadRecordFunc func);
int AddReadRecordFuncToInputList(const char *keyword, ReadRecordFunc func);
int AddArgToInputList(const char *keyword, void *arg);

/* configuration lines */
void ParseInput(CorvaneConfig *cv, char *args);
void ParseOutput(CorvaneConfig *cv, char *args);
void ConfigureInputPlugins(CorvaneConfig *cv);
void ConfigureOutputPlugins(CorvaneConfig *cv);

/* output lists and dispatch */
void AddFuncToOutputList(OutputFunc func, OutputType type, void *arg);
void AppendOutputFuncList(OutputFunc func, void *arg, OutputFuncNode **list);
void CallOutputPlugins(OutputType out_type, Packet *packet, void *event, uint32_t event_type);

/* Ends the process for a bad argument of the output line being configured:
 * "<prefix> error in <file>(<line>): <token>\n".  The prefix is the keyword
 * for a value that cannot be read ("alert_fast") and the keyword with a colon
 * for a token that is not expected ("alert_fast:"), as each plugin words it. */
[[noreturn]] void OutputArgError(const char *prefix, const char *token);

/* Outputs holding unwritten alerts.  An output whose write failed keeps the
 * bytes it could not write and registers a retry function with its data;
 * while any output holds bytes, the spool reader reads no further record and
 * writes no bookmark, and calls OutputHoldRetry once a second.  A retry
 * function returns 0 once everything it held is written (it is then dropped)
 * and non-zero while writing still fails.  An output that releases its data
 * calls OutputHoldRemove first.  Adding the same (func, arg) twice keeps one
 * entry. */
typedef int (*OutputRetryFunc)(void *arg);
void OutputHoldAdd(OutputRetryFunc func, void *arg);
void OutputHoldRemove(void *arg);
int OutputHeldCount(void);
int OutputHoldRetry(void);

/* callback lists */
void AddFuncToCleanExitList(PluginSignalFunc func, void *arg);
void AddFuncToRestartList(PluginSignalFunc func, void *arg);
void AddFuncToShutdownList(PluginSignalFunc func, void *arg);
void AddFuncToPostConfigList(PluginSignalFunc func, void *arg);
void AddFuncToSignalList(PluginSignalFunc func, void *arg, PluginSignalFuncNode **list);
void PostConfigInitPlugins(PluginSignalFuncNode *list);

/* printed tables */
void DumpInputPlugins(void);
void DumpOutputPlugins(void);

/* release */
void FreeInputPlugins(void);
void FreeOutputConfigFuncs(void);
void FreeOutputList(OutputFuncNode *list);
void FreePluginSigFuncs(PluginSignalFuncNode *list);
void FreeInputConfigs(InputConfig *head);
void FreeOutputConfigs(OutputConfig *head);

/* merge */
void ResolveOutputPlugins(CorvaneConfig *cmd_line, CorvaneConfig *config_file);
void TransferOutputConfigs(OutputConfig *from_list, OutputConfig **to_list);
OutputConfig *DupOutputConfig(OutputConfig *dupme);
void RemoveOutputConfigs(OutputConfig **head, int remove_flags);

#endif
