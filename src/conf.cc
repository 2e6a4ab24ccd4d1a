/* The configuration record, its release, and the process-wide tables of
 * the main file (counters, netmasks, protocol names). */
#include "conf.h"

#include <ctype.h>
#include <netdb.h>
#include <stdlib.h>

#include "map.h"
#include "parser.h"
#include "plugbase.h"
#include "sig_suppress.h"
#include "util.h"

// Builds and releases the configuration record and fills the tables that other code reads through
// globals. A record starts in CorvaneConfNew, is filled by the option handlers and ends in
// CorvaneConfFree, which releases its strings and lists before the record itself. InitGlobals may
// run again: the tables keep their memory and only their contents are renewed.
CorvaneConfig *corvane_conf = nullptr;
CorvaneConfig *corvane_cmd_line_conf = nullptr;
char *corvane_conf_file = nullptr;
char *corvane_conf_dir = nullptr;
PacketCount pc;
char **protocol_names = nullptr;
uint32_t *netmasks = nullptr;
int datalink = 0;
uint32_t pcap_snaplen = 1514;
VarNode *cmd_line_var_list = nullptr;

CorvaneConfig *CorvaneConfNew(void)
{
    CorvaneConfig *cv = static_cast<CorvaneConfig *>(TavikAlloc(sizeof(CorvaneConfig)));
    // -1 marks the user and group as not chosen, since 0 is a valid id; ConfigSetUid tests for it.
    cv->user_id = -1;
    cv->group_id = -1;
    cv->waldo.fd = -1;
    return cv;
}

static void FreeString(char **s)
{
    free(*s);
    *s = nullptr;
}

void FreePlugins(CorvaneConfig *cv)
{
    if (cv == nullptr)
        return;
    FreePluginSigFuncs(cv->plugin_post_config_funcs);
    cv->plugin_post_config_funcs = nullptr;
}

void CorvaneConfFree(CorvaneConfig *cv)
{
    if (cv == nullptr)
        return;

    // Holds addresses, so that FreeString can also null each member. A new heap string in the
    // record must be added here or it leaks.
    char **strings[] = {&cv->log_dir,    &cv->orig_log_dir, &cv->interface,      &cv->chroot_dir,
                        &cv->archive_dir, &cv->config_file, &cv->config_dir,     &cv->hostname,
                        &cv->class_file, &cv->sid_msg_file, &cv->gen_msg_file,   &cv->reference_file,
                        &cv->bpf_filter};
    for (char **s : strings)
        FreeString(s);

    if (cv->batch_total_files > 0) {
        for (int i = 0; i < cv->batch_total_files; i++)
            free(cv->batch_filelist[i]);
        free(cv->batch_filelist);
        cv->batch_filelist = nullptr;
    }

    FreeSigSuppression(&cv->ssHead);
    FreeSigNodes(&cv->sigHead);
    FreeClassifications(&cv->classifications);
    FreeReferences(&cv->references);

    FreeInputConfigs(cv->input_configs);
    cv->input_configs = nullptr;
    FreeOutputConfigs(cv->output_configs);
    cv->output_configs = nullptr;
    VarTablesFree(cv);

    FreePlugins(cv);
    free(cv);
}

void InitGlobals(void)
{
    pc = PacketCount{};
    InitNetmasks();
    InitProtoNames();
}

void InitNetmasks(void)
{
    if (netmasks == nullptr)
        netmasks = static_cast<uint32_t *>(TavikAlloc(33 * sizeof(uint32_t)));
    // Entry 0 is set apart because shifting a 32-bit value by 32 is undefined. In the loop, 24
    // gives 0xffffff00 and 32 gives 0xffffffff.
    netmasks[0] = 0;
    for (int n = 1; n <= 32; n++)
        netmasks[n] = 0xffffffffu << (32 - n);
}

void InitProtoNames(void)
{
    if (protocol_names == nullptr)
        protocol_names = static_cast<char **>(TavikAlloc(256 * sizeof(char *)));

    for (int i = 0; i < 256; i++) {
        // Frees the name left by an earlier run. On the first run the entries must be null, so
        // this relies on TavikAlloc returning zeroed memory.
        free(protocol_names[i]);
        struct protoent *pe = getprotobynumber(i);
        if (pe != nullptr) {
            protocol_names[i] = TavikStrdup(pe->p_name);
            for (char *c = protocol_names[i]; *c; c++)
                *c = (char)toupper((unsigned char)*c);
        } else {
            // Six characters, three digits and the NUL fill the ten bytes exactly: a nameless 7
            // becomes PROTO:007.
            char buf[10];
            TavikSnprintf(buf, sizeof(buf), "PROTO:%03d", i);
            protocol_names[i] = TavikStrdup(buf);
        }
    }
}

// The returned text belongs to the record or to static storage, so callers must not free it.
char *CvGetSourceFile(u_int8_t source_file)
{
    static char unknown[] = "UKNOWN FILE\n";
    switch (source_file) {
    case SOURCE_SID_MSG:
        return corvane_conf->sid_msg_file;
    case SOURCE_GEN_MSG:
        return corvane_conf->gen_msg_file;
    default:
        return unknown;
    }
}
