/* The table of IP variables of one configuration: a list kept sorted by
 * strcmp of the names, one variable per name (names are case-sensitive). */
#include "kqutil/kq_ipvar.h"

#include <stdlib.h>
#include <string.h>

// The terminating NUL counts as an ending, so a scan that stops on this test cannot run past the
// string.
static int kq_ends_name(char c)
{
    return c == '\0' || c == ' ' || c == '\t' || c == '\n' || c == '\v' ||
           c == '\f' || c == '\r' || c == '\\' || c == ']';
}

// The zeroed block is already a valid empty table, since head is NULL; the result is NULL when
// memory runs out.
vartable_t *kqvt_alloc_table(void)
{
    return static_cast<vartable_t *>(calloc(1, sizeof(vartable_t)));
}

KQIP_RET kqvt_define(vartable_t *table, const char *name, const char *value)
{
    if (name == NULL || value == NULL)
        return KQIP_ARG_ERR;
    // The 2 extra bytes hold the separating space and the NUL: "A" with "10" needs 1 + 2 + 2 = 5.
    size_t len = strlen(name) + strlen(value) + 2;
    char *buf = static_cast<char *>(malloc(len));
    if (buf == NULL)
        return KQIP_FAILURE;
    snprintf(buf, len, "%s %s", name, value);
    KQIP_RET ret = kqvt_add_str(table, buf);
    free(buf);
    return ret;
}

// KQIP_DUPLICATE is not a rejection: the new variable is in the table by then and the earlier one
// of that name is gone, so pointers to it must not be kept across this call.
KQIP_RET kqvt_add_str(vartable_t *table, const char *str)
{
    if (table == NULL || str == NULL)
        return KQIP_FAILURE;
    KQIP_RET status;
    kqip_var_t *var = kqvar_alloc(table, str, &status);
    if (var == NULL)
        return status;

    // Walking the links rather than the nodes lets an insert at the head, in the middle or at the
    // end use the same two assignments.
    kqip_var_t **link = &table->head;
    for (; *link != NULL; link = &(*link)->next) {
        int cmp = strcmp(var->name, (*link)->name);
        if (cmp < 0)
            break;
        if (cmp == 0) {
            /* A redefinition replaces the old list whole, in its place. */
            kqip_var_t *old = *link;
            var->next = old->next;
            *link = var;
            kqvar_free(old);
            return KQIP_DUPLICATE;
        }
    }
    var->next = *link;
    *link = var;
    return KQIP_SUCCESS;
}

// The name may sit inside longer text and may start with one '$': "$NET]" finds NET.
kqip_var_t *kqvt_lookup_var(vartable_t *table, const char *name)
{
    if (table == NULL || name == NULL)
        return NULL;
    if (*name == '$')
        name++;
    size_t len = 0;
    while (!kq_ends_name(name[len]))
        len++;
    if (len == 0)
        return NULL;
    // The length test keeps NET from matching NET_A.
    for (kqip_var_t *v = table->head; v != NULL; v = v->next)
        if (strlen(v->name) == len && memcmp(v->name, name, len) == 0)
            return v;
    return NULL;
}

KQIP_RET kqvt_add_to_var(vartable_t *table, kqip_var_t *dst, const char *src)
{
    if (table == NULL || dst == NULL || src == NULL)
        return KQIP_ARG_ERR;
    KQIP_RET ret = kqvar_parse_iplist(table, dst, src, 0);
    if (ret != KQIP_SUCCESS)
        return ret;
    return kqvar_validate(dst);
}

void kqvt_free_table(vartable_t *table)
{
    if (table == NULL)
        return;
    kqip_var_t *v = table->head;
    while (v != NULL) {
        // The successor has to be read before its node is released.
        kqip_var_t *next = v->next;
        kqvar_free(v);
        v = next;
    }
    free(table);
}

void kqip_print_table(FILE *f, vartable_t *table)
{
    if (f == NULL || table == NULL)
        return;
    fprintf(f, "(Table %p)\n", static_cast<void *>(table));
    for (kqip_var_t *v = table->head; v != NULL; v = v->next) {
        kqvar_print(f, v);
        fprintf(f, "\n");
    }
}
