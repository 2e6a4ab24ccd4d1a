/* Variables of the configuration: text variables of `var` lines, IP
 * variables of `ipvar` lines (and of `var` lines whose value reads as an
 * address list), their look-up, and the expansion of references. */
#include "vars.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "kqutil/kq_ipvar.h"
#include "parser.h"
#include "util.h"

/* One shared result buffer: a result stays valid until the next call. */
#define EXPAND_BUFFER_SIZE 65535
/* Longest reference text, in characters, between '$' or "$(" and its end. */
#define VAR_REF_MAX 127

// Sorts configuration variables into two tables held in the configuration object, a circular list
// for text values and an IP table for addresses, and replaces "$" references with what they stand
// for. The line handlers split a line into name and value; for `var` lines the form of the value
// then decides the table. Look-ups try the IP table first and ignore case in the text list.
// Expansion scans its input once, gathering and resolving one reference at a time into a static
// buffer, so it is not reentrant. InitVarTables allocates the IP table that definitions and
// look-ups use, so it has to come first.
static char expanded[EXPAND_BUFFER_SIZE];

/* ---- line handlers ------------------------------------------------------ */

/* Splits "name value"; anything but exactly two tokens is an error. */
static char **SplitDefinition(char *args, const char *keyword, int *count)
{
    // The limit of 0 means no limit: with a limit of 2, mSplit would fold a third word into the
    // second token and the count test could not notice it.
    char **toks = mSplit(args, " \t", 0, count, 0);
    // With no tokens mSplit returns NULL, so toks[0] is read only when the count is above zero.
    if (*count != 2)
        ParseError("Missing argument to %s", *count > 0 ? toks[0] : keyword);
    return toks;
}

/* Turns the result of an IP-table definition into the reader's messages. */
static void CheckIpVarDefine(KQIP_RET ret, const char *name, const char *value)
{
    // The error cases have no break because ParseError does not return; only success and
    // redefinition go back to the caller.
    switch (ret) {
    case KQIP_SUCCESS:
        return;
    case KQIP_ARG_ERR:
        ParseError("The following is not allowed: %s.", value);
    case KQIP_DUPLICATE:
        ParseMessage("Var '%s' redefined.", name);
        return;
    case KQIP_NOT_ANY:
        ParseError("!any is not allowed in %s.", name);
    case KQIP_CONFLICT:
        ParseError("Negated IP ranges that are more general than non-negated ranges are not "
                   "allowed. Consider inverting the logic in %s.",
                   name);
    default:
        ParseError("Failed to parse the IP address: %s.", value);
    }
}

void ParseIpVar(CorvaneConfig *cv, char *args)
{
    DEBUG_MSG(DEBUG_CONFIGRULES, "IpVar\n");
    int count = 0;
    char **toks = SplitDefinition(args, "ipvar", &count);
    // Checked before the define, so a name already used by a text variable stops the reader while
    // the IP table is still unchanged.
    DisallowCrossTableDuplicateVars(cv, toks[0], VAR_TYPE__IPVAR);
    CheckIpVarDefine(kqvt_define(cv->ip_vartable, toks[0], toks[1]), toks[0], toks[1]);
    mSplitFree(&toks, count);
}

void ParseVar(CorvaneConfig *cv, char *args)
{
    DEBUG_MSG(DEBUG_CONFIGRULES, "Variable\n");
    int count = 0;
    char **toks = SplitDefinition(args, "var", &count);
    AddVarToTable(cv, toks[0], toks[1]);
    mSplitFree(&toks, count);
}

void AddVarToTable(CorvaneConfig *cv, char *name, char *value)
{
    VarDefine(cv, name, value);
}

/* ---- definition ---------------------------------------------------------- */

VarEntry *VarAlloc(void)
{
    return static_cast<VarEntry *>(TavikAlloc(sizeof(VarEntry)));
}

// The entry owns copies of both strings. Its links are not set here; the caller has to put it into
// the circle.
static VarEntry *NewEntry(const char *name, const char *value)
{
    VarEntry *e = VarAlloc();
    e->name = TavikStrdup(name);
    e->value = TavikStrdup(value);
    return e;
}

static VarEntry *FindTextVar(VarEntry *table, const char *name)
{
    if (table == nullptr)
        return nullptr;
    VarEntry *e = table;
    // The list has no NULL end, so the walk stops when it is back at its first entry.
    do {
        if (strcasecmp(e->name, name) == 0)
            return e;
        e = e->next;
    } while (e != table);
    return nullptr;
}

// Returns the text entry, or NULL when the value went into the IP table, so NULL does not mean
// failure.
VarEntry *VarDefine(CorvaneConfig *cv, char *name, char *value)
{
    if (value == nullptr)
        ParseError("Bad value in variable definition!  Make sure you don't have a \"$\" in the var name.");

    if (VarIsIpList(cv->ip_vartable, value)) {
        DisallowCrossTableDuplicateVars(cv, name, VAR_TYPE__IPVAR);
        CheckIpVarDefine(kqvt_define(cv->ip_vartable, name, value), name, value);
        return nullptr;
    }

    if (value[0] == '$' && kqvt_lookup_var(cv->ip_vartable, value) != nullptr) {
        CheckIpVarDefine(kqvt_define(cv->ip_vartable, name, value), name, value);
        return nullptr;
    }

    DisallowCrossTableDuplicateVars(cv, name, VAR_TYPE__DEFAULT);

    if (cv->var_table == nullptr) {
        VarEntry *e = NewEntry(name, value);
        // A lone entry is its own neighbour on both sides, which lets the insertion below work
        // without a special case.
        e->prev = e;
        e->next = e;
        cv->var_table = e;
        return e;
    }

    if (VarEntry *e = FindTextVar(cv->var_table, name)) {
        // The entry keeps its place and its first spelling of the name. Pointers that VarSearch
        // returned for the old value dangle from here on.
        free(e->value);
        e->value = TavikStrdup(value);
        LogMessage("Var '%s' redefined\n", e->name);
        return e;
    }

    /* new entries go last: in front of the first entry of the circle */
    VarEntry *e = NewEntry(name, value);
    // With A and B in the circle, adding C links C between B and A and leaves A as the head. The
    // old last entry must be reached through first->prev before that link is overwritten.
    VarEntry *first = cv->var_table;
    e->next = first;
    e->prev = first->prev;
    first->prev->next = e;
    first->prev = e;
    return e;
}

int CheckBrackets(char *value)
{
    while (*value == '!')
        value++;
    size_t len = strlen(value);
    if (len == 0 || value[0] != '[' || value[len - 1] != ']')
        return 0;

    // "![a,[b,c]]" passes, its depth running 1, 2, 1, 0. "[a]],[b]" drops to -1 at the second
    // closing bracket and fails, although its brackets are equal in number.
    int depth = 0;
    for (const char *p = value; *p; p++) {
        if (*p == '[')
            depth++;
        else if (*p == ']')
            depth--;
        if (depth < 0)
            break;
    }
    return depth == 0;
}

int VarIsIpList(vartable_t *ip_vartable, char *value)
{
    if (strchr(value, ',') != nullptr && !CheckBrackets(value))
        return 0;

    // strtok_r writes into its input, and the caller still needs the value whole. A single element
    // that is no address makes the whole value text.
    char *copy = TavikStrdup(value);
    int result = 1;
    char *save = nullptr;
    for (char *elem = strtok_r(copy, "[],!", &save); elem != nullptr; elem = strtok_r(nullptr, "[],!", &save)) {
        result = VarIsIpAddr(ip_vartable, elem);
        if (!result)
            break;
    }
    free(copy);
    return result;
}

static int IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

static int IsXDigit(char c)
{
    return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int VarIsIpAddr(vartable_t *ip_vartable, char *value)
{
    while (*value == '!' || *value == '[')
        value++;

    if (IsDigit(value[0])) {
        int dots = 0;
        for (const char *p = value; *p; p++)
            dots += *p == '.';
        if (dots >= 3)
            return 1;

        const char *slash = strchr(value + 1, '/');
        // Accepts shortened networks such as "10.0/8", which have too few dots for the test above.
        if (strchr(value + 1, ':') == nullptr && slash != nullptr && IsDigit(slash[1]))
            return 1;
    }

    const char *colon = strchr(value, ':');
    if (colon != nullptr) {
        const char *p = colon + 1;
        while (IsXDigit(*p))
            p++;
        // An IPv6 address shows a second colon after at most some hex digits: "2001:db8::1" and
        // "::1" pass, while a range such as "80:90" ends after the digits and stays text.
        return *p == ':';
    }

    // Looks past the first character, so "$HOME" is found as "HOME".
    if (value[0] != '\0' && kqvt_lookup_var(ip_vartable, value + 1) != nullptr)
        return 1;
    return kqvt_lookup_var(ip_vartable, value) != nullptr;
}

// Only the opposite table is searched: a repeated name within one table is a redefinition, which
// is allowed. VarSearch tries IP variables first, so a text variable of the same name would be
// hidden.
void DisallowCrossTableDuplicateVars(CorvaneConfig *cv, char *name, VarType var_type)
{
    switch (var_type) {
    case VAR_TYPE__DEFAULT:
        if (kqvt_lookup_var(cv->ip_vartable, name) != nullptr)
            ParseError("Can not redefine variable name %s to be of type 'var'. Use a different name.", name);
        break;
    case VAR_TYPE__IPVAR:
        if (FindTextVar(cv->var_table, name) != nullptr)
            ParseError("Can not redefine variable name %s to be of type 'ipvar'. Use a different name.", name);
        break;
    case VAR_TYPE__PORTVAR:
        break;
    }
}

/* ---- look-up ------------------------------------------------------------- */

char *VarSearch(CorvaneConfig *cv, char *name)
{
    /* an IP variable stands for itself: its consumer resolves the name */
    if (kqvt_lookup_var(cv->ip_vartable, name) != nullptr)
        return name;
    VarEntry *e = FindTextVar(cv->var_table, name);
    return e ? e->value : nullptr;
}

// The result is either the name passed in or the table's own string, not a copy, so the caller
// must not free it.
char *VarGet(const char *name)
{
    if (corvane_conf_for_parsing == nullptr)
        return nullptr;
    char *value = VarSearch(corvane_conf_for_parsing, const_cast<char *>(name));
    if (value == nullptr)
        ParseError("Undefined variable name: %s.", name);
    return value;
}

/* ---- expansion ----------------------------------------------------------- */

static int IsNameChar(char c)
{
    return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

/* Gathers the reference that starts right after a '$' at `pos`; returns 0
 * when it is too long to be one (the '$' is then plain text), else stores
 * its text and the input position after it. */
static int GatherReference(const char *string, size_t *pos, char text[VAR_REF_MAX + 1], int *paren)
{
    size_t p = *pos;
    size_t k = 0;
    *paren = string[p] == '(';
    if (*paren)
        p++;

    for (;;) {
        char c = string[p];
        if (c == '\0')
            break;
        // Keeps the last slot of text free for the terminator. *pos is untouched on this path, so
        // the caller goes on right after the '$'.
        if (k == VAR_REF_MAX)
            return 0;
        // For "$HOME/24" the text is "HOME" and the position stays at the slash; for "$(HOME)/24"
        // the closing parenthesis is skipped as well.
        if (*paren ? c == ')' : !IsNameChar(c)) {
            if (*paren)
                p++;
            break;
        }
        text[k++] = c;
        p++;
    }
    text[k] = '\0';
    *pos = p;
    return 1;
}

/* The value a reference stands for; ends the process when there is none. */
static char *ResolveReference(CorvaneConfig *cv, char *text, int paren)
{
    char *name = text;
    char modifier = 0;
    char *arg = nullptr;

    char *colon = paren ? strchr(text, ':') : nullptr;
    if (colon != nullptr) {
        *colon = '\0';
        if (colon[1] == '-' || colon[1] == '?') {
            modifier = colon[1];
            arg = colon + 2;
        }
    }

    char *value = VarSearch(cv, name);
    if (value == nullptr || *value == '\0') {
        if (modifier == '-') {
            // The default lies inside the caller's text buffer, so the result is valid only as
            // long as that buffer.
            value = arg;
        } else if (modifier == '?') {
            if (*arg != '\0')
                ParseError("%s", arg);
            ParseError("Undefined variable \"%s\".", name);
        }
    }
    // An empty value counts as undefined, and so does an empty default.
    if (value == nullptr || *value == '\0')
        ParseError("Undefined variable name: %s.", name);
    return value;
}

char *ExpandVars(CorvaneConfig *cv, char *string)
{
    // Without a '$' the caller gets its own pointer back, not the shared buffer.
    if (string == nullptr || *string == '\0' || strchr(string, '$') == nullptr)
        return string;

    // Supplies the terminator, as the loop writes at most 65534 of the 65535 bytes. It also means
    // that the input must not be an earlier result, which would be erased before it is read.
    memset(expanded, 0, sizeof(expanded));
    DEBUG_MSG(DEBUG_CONFIGRULES, "ExpandVars, Before: %s\n", MaskSecrets(string).c_str());

    const size_t out_max = sizeof(expanded) - 1;
    size_t i = 0;
    size_t j = 0;
    int quoted = 0;
    while (string[i] != '\0' && j < out_max) {
        char c = string[i++];
        // Inside double quotes a '$' is plain text; the quotes themselves are copied through.
        if (c == '"')
            quoted = !quoted;
        if (c != '$' || quoted) {
            expanded[j++] = c;
            continue;
        }

        char text[VAR_REF_MAX + 1];
        int paren = 0;
        size_t pos = i;
        if (!GatherReference(string, &pos, text, &paren)) {
            expanded[j++] = c;
            continue;
        }
        i = pos;

        // Values go straight to the output and are not scanned again, so a '$' within a value
        // stays. An IP variable yields its bare name: "$HOME_NET" becomes "HOME_NET".
        for (const char *v = ResolveReference(cv, text, paren); *v != '\0' && j < out_max; v++)
            expanded[j++] = *v;
    }

    DEBUG_MSG(DEBUG_CONFIGRULES, "ExpandVars, After: %s\n", MaskSecrets(expanded).c_str());
    return expanded;
}

/* ---- tables -------------------------------------------------------------- */

void DeleteVars(VarEntry *var_table)
{
    if (var_table == nullptr)
        return;
    /* open the circle so the walk ends without touching a freed entry */
    var_table->prev->next = nullptr;
    for (VarEntry *e = var_table; e != nullptr;) {
        // Read before the entry is freed.
        VarEntry *next = e->next;
        free(e->name);
        free(e->value);
        free(e);
        e = next;
    }
}

void InitVarTables(CorvaneConfig *cv)
{
    if (cv == nullptr)
        return;
    // Earlier tables are released first, so both pointers must be NULL or valid on entry.
    DeleteVars(cv->var_table);
    cv->var_table = nullptr;
    kqvt_free_table(cv->ip_vartable);
    cv->ip_vartable = kqvt_alloc_table();
    if (cv->ip_vartable == nullptr)
        FatalError("Unable to allocate memory!  (%lu requested)\n", (unsigned long)sizeof(vartable_t));
}

void VarTablesFree(CorvaneConfig *cv)
{
    if (cv == nullptr)
        return;
    DeleteVars(cv->var_table);
    // Cleared so that later look-ups find an empty list instead of freed entries.
    cv->var_table = nullptr;
    kqvt_free_table(cv->ip_vartable);
    cv->ip_vartable = nullptr;
}
