/* Plugin registries, configuration lines, output and callback lists, and
 * dispatch. Every list grows at its tail so it keeps registration or file
 * order, which is the order plugins are configured and called in. */
#include "plugbase.h"
#include "unified2.h"

#include <algorithm>
#include <vector>

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "parser.h"
#include "sig_suppress.h"
#include "util.h"

// Ties plugin keywords to functions and sends events to the outputs. Registration fills the
// keyword registries, the parser then records input and output lines in a configuration, and the
// Configure functions look up each recorded keyword and call its init function. Output functions
// added to AlertList and LogList are what CallOutputPlugins walks for an event. Registration has
// to come before configuration, since an unknown keyword is fatal there. A separate vector
// remembers outputs that still hold unwritten alerts, so that they can be retried.
InputConfigFuncNode *input_config_funcs = nullptr;
InputFuncNode *InputList = nullptr;
OutputConfigFuncNode *output_config_funcs = nullptr;
OutputFuncNode *AlertList = nullptr;
OutputFuncNode *LogList = nullptr;
PluginSignalFuncNode *plugin_clean_exit_funcs = nullptr;
PluginSignalFuncNode *plugin_restart_funcs = nullptr;
PluginSignalFuncNode *plugin_shutdown_funcs = nullptr;

/* Append a zero-filled node at the tail of a singly linked list. */
template <typename Node> static Node *AppendNode(Node **head)
{
    // The walk follows the addresses of links instead of nodes, so an empty list needs no case of
    // its own: the head pointer itself is then the link to fill.
    Node *node = static_cast<Node *>(TavikAlloc(sizeof(Node)));
    Node **tail = head;
    while (*tail != nullptr)
        tail = &(*tail)->next;
    *tail = node;
    return node;
}

// Ignores case, so "Alert_Fast" finds "alert_fast". The comparison needs real strings, which is
// why the Get functions test for null before coming here.
template <typename Node> static Node *FindKeyword(Node *head, const char *keyword)
{
    for (Node *n = head; n != nullptr; n = n->next)
        if (strcasecmp(n->keyword, keyword) == 0)
            return n;
    return nullptr;
}

/* ---- registration ------------------------------------------------------ */

void RegisterInputPlugins(void)
{
    LogMessage("Initializing Input Plugins!\n");
    Unified2Setup();
}

void RegisterOutputPlugins(void)
{
    LogMessage("Initializing Output Plugins!\n");
    AlertCEFSetup();
    AlertSyslogSetup();
    LogTcpdumpSetup();
    DatabaseSetup();
    AlertFastSetup();
    AlertFullSetup();
    AlertFWsamSetup();
    AlertUnixSockSetup();
    AlertCSVSetup();
    LogNullSetup();
    LogAsciiSetup();
    AlertTestSetup();
    SguilSetup();
    OpSyslog_Setup();
}

void RegisterInputPlugin(const char *keyword, InputConfigFunc func)
{
    DEBUG_MSG(DEBUG_PLUGIN, "Registering keyword:input => %s:%p\n", keyword, (void *)func);
    // Because the look-up ignores case, names that differ only in case count as duplicates. A
    // second entry could not be reached, as the search stops at the first match.
    if (FindKeyword(input_config_funcs, keyword) != nullptr)
        FatalError("Duplicate input keyword: %s\n", keyword);
    InputConfigFuncNode *cfg = AppendNode(&input_config_funcs);
    cfg->keyword = TavikStrdup(keyword);
    cfg->func = func;

    if (FindKeyword(InputList, keyword) != nullptr)
        FatalError("Duplicate input keyword: %s\n", keyword);
    // An input has two nodes, each with its own copy of the keyword: one for the init function,
    // one for the record readers. The readers stay null until the AddRead functions below fill
    // them in.
    InputFuncNode *node = AppendNode(&InputList);
    node->keyword = TavikStrdup(keyword);
}

void RegisterOutputPlugin(const char *keyword, int type_flags, OutputConfigFunc func)
{
    DEBUG_MSG(DEBUG_PLUGIN, "Registering keyword:output => %s:%p\n", keyword, (void *)func);
    if (FindKeyword(output_config_funcs, keyword) != nullptr)
        FatalError("Duplicate output keyword: %s\n", keyword);
    OutputConfigFuncNode *node = AppendNode(&output_config_funcs);
    node->keyword = TavikStrdup(keyword);
    node->func = func;
    // These bits decide which lines of the configuration file a command-line output replaces; see
    // ResolveOutputPlugins.
    node->output_type_flags = type_flags;
}

/* ---- look-up ----------------------------------------------------------- */

InputFuncNode *GetInputPlugin(const char *keyword)
{
    if (keyword == nullptr)
        return nullptr;
    InputFuncNode *node = FindKeyword(InputList, keyword);
    // An unknown name is fatal here, unlike in GetInputConfigFunc, so callers that have ruled out
    // a null keyword may use the result without a test.
    if (node == nullptr)
        FatalError("unknown input plugin: '%s'\n", keyword);
    return node;
}

InputConfigFunc GetInputConfigFunc(const char *keyword)
{
    if (keyword == nullptr)
        return nullptr;
    InputConfigFuncNode *node = FindKeyword(input_config_funcs, keyword);
    // Returns null for an unknown keyword so that ConfigurePlugins can report it with the position
    // of the configuration line.
    return node ? node->func : nullptr;
}

OutputConfigFunc GetOutputConfigFunc(const char *keyword)
{
    if (keyword == nullptr)
        return nullptr;
    OutputConfigFuncNode *node = FindKeyword(output_config_funcs, keyword);
    return node ? node->func : nullptr;
}

int GetOutputTypeFlags(const char *keyword)
{
    if (keyword == nullptr)
        return 0;
    OutputConfigFuncNode *node = FindKeyword(output_config_funcs, keyword);
    // An unknown keyword yields 0, which shares no bit with a removal mask, so RemoveOutputConfigs
    // keeps such a line and its error shows up at configuration.
    return node ? node->output_type_flags : 0;
}

int InputFuncNodeConfigured(InputFuncNode *node)
{
    return (node->readRecordHeader != nullptr && node->readRecord != nullptr) ? 1 : 0;
}

/* ---- input record readers ---------------------------------------------- */

int AddReadRecordHeaderFuncToInputList(const char *keyword, ReadRecordFunc func)
{
    if (keyword == nullptr)
        return -1;
    DEBUG_MSG(DEBUG_PLUGIN, "Registering keyword:readRecordHeader => %s:%p\n", keyword, (void *)func);
    InputFuncNode *node = GetInputPlugin(keyword);
    node->readRecordHeader = func;
    // Worked out again after either reader is set, so the two may be added in any order; the flag
    // becomes 1 once both are present.
    node->configured_flag = InputFuncNodeConfigured(node);
    return 0;
}

int AddReadRecordFuncToInputList(const char *keyword, ReadRecordFunc func)
{
    if (keyword == nullptr)
        return -1;
    DEBUG_MSG(DEBUG_PLUGIN, "Registering keyword:readRecord => %s:%p\n", keyword, (void *)func);
    InputFuncNode *node = GetInputPlugin(keyword);
    node->readRecord = func;
    node->configured_flag = InputFuncNodeConfigured(node);
    return 0;
}

int AddArgToInputList(const char *keyword, void *arg)
{
    if (keyword == nullptr)
        return -1;
    // The node takes ownership: FreeInputPlugins passes arg to free(), so it must be heap memory
    // or null. An earlier value is replaced without being released.
    GetInputPlugin(keyword)->arg = arg;
    return 0;
}

/* ---- configuration lines ----------------------------------------------- */

template <typename Config> static void ParsePluginLine(Config **head, char *args)
{
    int num_toks = 0;
    char **toks = mSplit(args, ":", 2, &num_toks, '\\');
    /* A line made only of ':' and blanks names no plugin; refuse it here,
     * with the line's position, instead of recording an empty keyword. */
    if (toks == nullptr || num_toks < 1 || toks[0] == nullptr || toks[0][0] == '\0') {
        // The pieces are released first because ParseError does not return; the message prints
        // args, which is separate from them.
        mSplitFree(&toks, num_toks);
        ParseError("Missing plugin keyword in \"%s\"", args ? args : "");
    }

    Config *cfg = AppendNode(head);
    cfg->keyword = TavikStrdup(toks[0]);
    // With no options opts stays null, and the plugin's init function is handed that null.
    if (num_toks > 1)
        cfg->opts = TavikStrdup(toks[1]);
    // The position is stored because init functions run later, when the globals have moved on. A
    // line that came from no file keeps a null name, and ParseError then prints no position.
    if (file_name != nullptr) {
        cfg->file_name = TavikStrdup(file_name);
        cfg->file_line = file_line;
    }
    mSplitFree(&toks, num_toks);
}

void ParseInput(CorvaneConfig *cv, char *args)
{
    if (cv != nullptr)
        ParsePluginLine(&cv->input_configs, args);
}

void ParseOutput(CorvaneConfig *cv, char *args)
{
    if (cv != nullptr)
        ParsePluginLine(&cv->output_configs, args);
}

template <typename Config, typename Lookup>
static void ConfigurePlugins(CorvaneConfig *cv, Config *list, Lookup lookup, const char *trace,
                             const char *unknown)
{
    // The loop points the globals at each line's own position, so an error raised inside an init
    // function names the line that caused it. The caller's position is put back afterwards.
    char *saved_name = file_name;
    int saved_line = file_line;
    // Init functions may call AddFuncToPostConfigList, which needs this record to be set.
    corvane_conf_for_parsing = cv;
    DEBUG_MSG(DEBUG_CONFIGRULES, "%s", trace);

    for (Config *c = list; c != nullptr; c = c->next) {
        file_name = c->file_name;
        file_line = c->file_line;
        auto init = lookup(c->keyword);
        if (init == nullptr)
            ParseError(unknown, c->keyword);
        init(c->opts);
    }

    file_name = saved_name;
    file_line = saved_line;
    // Cleared, not restored as the position is: code that runs after this call cannot count on an
    // earlier value.
    corvane_conf_for_parsing = nullptr;
}

void ConfigureInputPlugins(CorvaneConfig *cv)
{
    /* Without an input line no record reader is set, and every spool file
     * would only be reported as corrupted: refuse such a configuration at
     * start-up, in test mode too. */
    if (cv->input_configs == nullptr)
        FatalError("%s has no \"input unified2\" line; without it no spool file can be read\n",
                   corvane_conf_file != nullptr ? corvane_conf_file : "The configuration");
    ConfigurePlugins(cv, cv->input_configs, GetInputConfigFunc, "Input Plugin\n",
                     "Unknown input plugin: \"%s\"");
}

void ConfigureOutputPlugins(CorvaneConfig *cv)
{
    ConfigurePlugins(cv, cv->output_configs, GetOutputConfigFunc, "Output Plugin\n",
                     "Unknown output plugin: \"%s\"");
}

/* ---- output lists and dispatch ----------------------------------------- */

void AddFuncToOutputList(OutputFunc func, OutputType type, void *arg)
{
    // Only the alert and log types name a list. OUTPUT_TYPE__SPECIAL is a way of dispatching, so
    // registering a function under it ends in the fatal branch.
    switch (type) {
    case OUTPUT_TYPE__ALERT:
        AppendOutputFuncList(func, arg, &AlertList);
        break;
    case OUTPUT_TYPE__LOG:
        AppendOutputFuncList(func, arg, &LogList);
        break;
    default:
        FatalError("Unknown output type: %i. Possible bug, please report.\n", (int)type);
    }
}

void AppendOutputFuncList(OutputFunc func, void *arg, OutputFuncNode **list)
{
    if (list == nullptr)
        return;
    OutputFuncNode *node = AppendNode(list);
    node->func = func;
    node->arg = arg;
}

// The next link is read after the function returns, so a callback must not free its own node. One
// that appends to the same list will see the new entry called in this same walk.
static void CallOutputList(OutputFuncNode *list, Packet *packet, void *event, uint32_t event_type)
{
    for (OutputFuncNode *n = list; n != nullptr; n = n->next)
        n->func(packet, event, event_type, n->arg);
}

void CallOutputPlugins(OutputType out_type, Packet *packet, void *event, uint32_t event_type)
{
    /* a suppressed event reaches no output; the test counts it */
    if (event != nullptr && pbCheckSignatureSuppression(event))
        return;

    // Both lists run whatever the type; it only settles the order. Special events go to the alert
    // outputs first, others to the log outputs first.
    if (out_type == OUTPUT_TYPE__SPECIAL) {
        CallOutputList(AlertList, packet, event, event_type);
        CallOutputList(LogList, packet, event, event_type);
    } else {
        CallOutputList(LogList, packet, event, event_type);
        CallOutputList(AlertList, packet, event, event_type);
    }
}

void OutputArgError(const char *prefix, const char *token)
{
    FatalError("%s error in %s(%i): %s\n", prefix, file_name != nullptr ? file_name : "", file_line,
               token != nullptr ? token : "");
}

/* ---- outputs holding unwritten alerts ---------------------------------- */

namespace {
// Function and argument together identify an entry, so one function can serve several output
// instances.
struct HeldOutput {
    OutputRetryFunc func;
    void *arg;
};
} // namespace

/* Few outputs ever hold at once; the vector keeps its capacity, so a second
 * failure allocates nothing. */
static std::vector<HeldOutput> held_outputs;

void OutputHoldAdd(OutputRetryFunc func, void *arg)
{
    // An output that fails again while already held keeps its single entry, so a retry pass does
    // not call it twice.
    for (const HeldOutput &h : held_outputs)
        if (h.func == func && h.arg == arg)
            return;
    held_outputs.push_back({func, arg});
}

// Matches on arg alone: entries with that argument go, whatever their function. Call it before
// freeing arg, or a later retry would use freed memory.
void OutputHoldRemove(void *arg)
{
    std::erase_if(held_outputs, [arg](const HeldOutput &h) { return h.arg == arg; });
}

int OutputHeldCount(void) { return static_cast<int>(held_outputs.size()); }

// Returns how many outputs are still held. A retry function returns 0 when it is done; other
// values keep its entry. If A and B are held and A's retry removes B and returns 0, B is skipped
// and the result is 0. An entry added during the pass is counted but waits for the next call.
int OutputHoldRetry(void)
{
    /* A retry function may itself add or remove entries: walk a copy, and
     * call only those still registered (a removed one may be freed). */
    std::vector<HeldOutput> pending(held_outputs);
    for (const HeldOutput &h : pending) {
        // h refers to the copy, so it stays valid while held_outputs changes.
        auto same = [&h](const HeldOutput &e) { return e.func == h.func && e.arg == h.arg; };
        if (std::find_if(held_outputs.begin(), held_outputs.end(), same) == held_outputs.end())
            continue;
        // The entry is erased by value, not by position, because the call may have shifted the
        // vector.
        if (h.func(h.arg) == 0)
            std::erase_if(held_outputs, same);
    }
    return OutputHeldCount();
}

/* ---- callback lists ---------------------------------------------------- */

void AddFuncToSignalList(PluginSignalFunc func, void *arg, PluginSignalFuncNode **list)
{
    if (list == nullptr)
        return;
    PluginSignalFuncNode *node = AppendNode(list);
    node->func = func;
    node->arg = arg;
}

void AddFuncToCleanExitList(PluginSignalFunc func, void *arg)
{
    AddFuncToSignalList(func, arg, &plugin_clean_exit_funcs);
}

void AddFuncToRestartList(PluginSignalFunc func, void *arg)
{
    AddFuncToSignalList(func, arg, &plugin_restart_funcs);
}

void AddFuncToShutdownList(PluginSignalFunc func, void *arg)
{
    AddFuncToSignalList(func, arg, &plugin_shutdown_funcs);
}

void AddFuncToPostConfigList(PluginSignalFunc func, void *arg)
{
    // This list lives in the configuration record and not in a global, so a callback can be added
    // only while a record is being parsed or configured.
    if (corvane_conf_for_parsing == nullptr)
        FatalError("%s(%d) Corvane config for parsing is NULL.\n", __FILE__, __LINE__);
    AddFuncToSignalList(func, arg, &corvane_conf_for_parsing->plugin_post_config_funcs);
}

void PostConfigInitPlugins(PluginSignalFuncNode *list)
{
    // The callbacks share their type with the signal handlers; no signal is involved here, so they
    // get 0.
    for (PluginSignalFuncNode *n = list; n != nullptr; n = n->next)
        n->func(0, n->arg);
}

/* ---- printed tables ---------------------------------------------------- */

static const char *const kRule = "-------------------------------------------------\n";

void DumpInputPlugins(void)
{
    LogMessage("%s", kRule);
    LogMessage(" Keyword     |          Input @ \n");
    LogMessage("%s", kRule);
    for (InputConfigFuncNode *n = input_config_funcs; n != nullptr; n = n->next) {
        LogMessage("%-13s: init() = %p\n", n->keyword, (void *)n->func);
        InputFuncNode *in = FindKeyword(InputList, n->keyword);
        // Readers are printed only when both are set; an input with just one shows its init line
        // alone.
        if (in != nullptr && in->configured_flag) {
            LogMessage("%-13s:   - readRecordHeader() = %p\n", n->keyword, (void *)in->readRecordHeader);
            LogMessage("%-13s:   - readRecord()       = %p\n", n->keyword, (void *)in->readRecord);
        }
    }
    LogMessage("%s\n", kRule);
}

void DumpOutputPlugins(void)
{
    LogMessage("%s", kRule);
    LogMessage(" Keyword     |          Output @ \n");
    LogMessage("%s", kRule);
    for (OutputConfigFuncNode *n = output_config_funcs; n != nullptr; n = n->next)
        LogMessage("%-13s:       %p\n", n->keyword, (void *)n->func);
    LogMessage("%s\n", kRule);
}

/* ---- release ----------------------------------------------------------- */

void FreeInputPlugins(void)
{
    // The link is saved before the node goes. Both heads end up null, so a second call does
    // nothing and registration can start afresh.
    while (input_config_funcs != nullptr) {
        InputConfigFuncNode *next = input_config_funcs->next;
        free(input_config_funcs->keyword);
        free(input_config_funcs);
        input_config_funcs = next;
    }
    while (InputList != nullptr) {
        InputFuncNode *next = InputList->next;
        free(InputList->keyword);
        free(InputList->arg);
        free(InputList);
        InputList = next;
    }
}

void FreeOutputConfigFuncs(void)
{
    while (output_config_funcs != nullptr) {
        OutputConfigFuncNode *next = output_config_funcs->next;
        free(output_config_funcs->keyword);
        free(output_config_funcs);
        output_config_funcs = next;
    }
}

// Frees the nodes but not what arg points at, which stays with whoever registered it. The head is
// passed by value, so the caller must reset its own pointer before using the list again.
template <typename Node> static void FreeNodes(Node *list)
{
    while (list != nullptr) {
        Node *next = list->next;
        free(list);
        list = next;
    }
}

void FreeOutputList(OutputFuncNode *list)
{
    FreeNodes(list);
}

void FreePluginSigFuncs(PluginSignalFuncNode *list)
{
    FreeNodes(list);
}

// Releases the strings along with each node; opts and file_name may be null, which free() accepts.
// Here too the caller's head pointer is left as it was.
template <typename Config> static void FreeConfigs(Config *head)
{
    while (head != nullptr) {
        Config *next = head->next;
        free(head->keyword);
        free(head->opts);
        free(head->file_name);
        free(head);
        head = next;
    }
}

void FreeInputConfigs(InputConfig *head)
{
    FreeConfigs(head);
}

void FreeOutputConfigs(OutputConfig *head)
{
    FreeConfigs(head);
}

/* ---- merge ------------------------------------------------------------- */

OutputConfig *DupOutputConfig(OutputConfig *dupme)
{
    if (dupme == nullptr)
        return nullptr;
    // The copy shares no strings with its source, so either list can be freed without the other.
    // Its next link is not copied.
    OutputConfig *dup = static_cast<OutputConfig *>(TavikAlloc(sizeof(OutputConfig)));
    if (dupme->keyword)
        dup->keyword = TavikStrdup(dupme->keyword);
    if (dupme->opts)
        dup->opts = TavikStrdup(dupme->opts);
    if (dupme->file_name)
        dup->file_name = TavikStrdup(dupme->file_name);
    dup->file_line = dupme->file_line;
    return dup;
}

void TransferOutputConfigs(OutputConfig *from_list, OutputConfig **to_list)
{
    if (from_list == nullptr || to_list == nullptr)
        return;
    // Copies go in at the front, so they come out reversed and ahead of existing entries: moving
    // A, B onto a list holding X gives B, A, X. The source list keeps its own nodes.
    for (OutputConfig *c = from_list; c != nullptr; c = c->next) {
        OutputConfig *dup = DupOutputConfig(c);
        dup->next = *to_list;
        *to_list = dup;
    }
}

void RemoveOutputConfigs(OutputConfig **head, int remove_flags)
{
    if (head == nullptr)
        return;
    // link is the address of the pointer leading to the current node, so removing the first entry
    // works like removing a later one.
    OutputConfig **link = head;
    while (*link != nullptr) {
        OutputConfig *c = *link;
        // One shared bit is enough: an output flagged for both alert and log goes when either is
        // asked for.
        if (GetOutputTypeFlags(c->keyword) & remove_flags) {
            *link = c->next;
            // FreeConfigs releases a whole chain; without this cut it would free the rest of the
            // list as well.
            c->next = nullptr;
            FreeConfigs(c);
        } else {
            link = &c->next;
        }
    }
}

// Command-line outputs replace those of the same type in the file. An alert output on the command
// line drops the file's alert outputs but leaves outputs that only log.
void ResolveOutputPlugins(CorvaneConfig *cmd_line, CorvaneConfig *config_file)
{
    if (cmd_line == nullptr)
        return;

    int type_flags = 0;
    for (OutputConfig *c = cmd_line->output_configs; c != nullptr; c = c->next) {
        int flags = GetOutputTypeFlags(c->keyword);
        if (config_file != nullptr)
            RemoveOutputConfigs(&config_file->output_configs, flags);
        type_flags |= flags;
    }

    // Has to follow the removal loop: entries transferred earlier would match the same flags and
    // be removed again.
    if (config_file != nullptr && cmd_line->output_configs != nullptr)
        TransferOutputConfigs(cmd_line->output_configs, &config_file->output_configs);

    // Test mode stops here, so the default outputs below are not added.
    if (CvTestMode())
        return;

    // Defaults fill in only when there is no file configuration, and separately for each type:
    // with just an alert output on the command line, log_tcpdump is added and alert_full is not.
    if (config_file == nullptr) {
        if (!(type_flags & OUTPUT_TYPE_FLAG__LOG)) {
            // ParseOutput takes writable text, hence an array instead of a literal; the new entry
            // keeps its own copy, so the array may go out of scope.
            char kw[] = "log_tcpdump";
            ParseOutput(cmd_line, kw);
        }
        if (!(type_flags & OUTPUT_TYPE_FLAG__ALERT)) {
            char kw[] = "alert_full";
            ParseOutput(cmd_line, kw);
        }
    }
}
