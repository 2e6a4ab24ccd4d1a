/* log_null: accepts every dispatch and writes nothing.
 *
 *   output log_null
 */
#include <stdint.h>

#include "plugbase.h"
#include "util.h"

// Provides an output that can be configured like others but has no effect: setup ties the keyword
// to LogNullInit, which hooks empty callbacks into the output, clean exit and restart lists.
void LogNullInit(char *args);
void LogNull(Packet *p, void *event, uint32_t event_type, void *arg);
void LogNullCleanExitFunc(int signal, void *arg);
void LogNullRestartFunc(int signal, void *arg);

/* ---- arguments ------------------------------------------------------------ */

void LogNullInit(char *args)
{
    (void)args;
    // The callbacks get a null argument because they keep no state, which leaves nothing to
    // release at exit or restart.
    AddFuncToOutputList(LogNull, OUTPUT_TYPE__LOG, nullptr);
    AddFuncToCleanExitList(LogNullCleanExitFunc, nullptr);
    AddFuncToRestartList(LogNullRestartFunc, nullptr);
}

/* ---- output --------------------------------------------------------------- */

void LogNull(Packet *, void *, uint32_t, void *) {}

/* ---- clean exit ----------------------------------------------------------- */

void LogNullCleanExitFunc(int, void *) {}

void LogNullRestartFunc(int, void *) {}

/* ---- setup ---------------------------------------------------------------- */

void LogNullSetup(void)
{
    // Registers the keyword alone; LogNull joins the output list when LogNullInit runs.
    RegisterOutputPlugin("log_null", OUTPUT_TYPE_FLAG__LOG, LogNullInit);
    DEBUG_MSG(DEBUG_INIT, "Output plugin: LogNull is setup...\n");
}
