/* IP variables: named lists of positive and negated addresses and networks,
 * and the table that keeps a configuration's variables in name order.
 * Every failure is a KQIP_RET code; nothing here prints a message (except
 * the debugging prints asked for) or ends the process. */
#ifndef CORVANE_KQ_IPVAR_H
#define CORVANE_KQ_IPVAR_H

#include <stdio.h>

#include "kqutil/kq_ip.h"

/* flags and addr_flags bits of an entry */
#define KQIP_NEGATED 1
#define KQIP_ANY     2

typedef enum _modes {
    KQIP_LIST = 0,
    KQIP_TABLE = 1
} MODES;

typedef struct _ip_node {
    kqip_t *ip;
    struct _ip_node *next;
    int flags;
    int addr_flags;
} kqip_node_t;

typedef struct _var_t {
    MODES mode;
    kqip_node_t *head;
    kqip_node_t *neg_head;
    struct _var_t *next;
    char *name;
} kqip_var_t;

/* Variables sorted ascending by strcmp of their names, one per name. */
typedef struct _vartable_t {
    kqip_var_t *head;
} vartable_t;

/* ---- table (kq_vartable.cc) --------------------------------------------- */
/* NULL only when memory is exhausted. */
vartable_t *kqvt_alloc_table(void);
KQIP_RET kqvt_define(vartable_t *table, const char *name, const char *value);
KQIP_RET kqvt_add_str(vartable_t *table, const char *str);
kqip_var_t *kqvt_lookup_var(vartable_t *table, const char *name);
KQIP_RET kqvt_add_to_var(vartable_t *table, kqip_var_t *dst, const char *src);
void kqvt_free_table(vartable_t *table);
void kqip_print_table(FILE *f, vartable_t *table);

/* ---- variables and entries (kq_ipvar.cc) --------------------------------- */
kqip_var_t *kqvar_alloc(vartable_t *table, const char *variable, KQIP_RET *status);
KQIP_RET kqvar_parse_iplist(vartable_t *table, kqip_var_t *var, const char *str,
                            int negation);
kqip_node_t *kqipnode_alloc(const char *str, KQIP_RET *status);
KQIP_RET kqvar_add_node(kqip_var_t *var, kqip_node_t *node, int negated);
KQIP_RET kqvar_add(kqip_var_t *dst, kqip_var_t *src);
KQIP_RET kqvar_validate(kqip_var_t *var);
/* For str at a '[': its matching ']', NULL when the text ends first. */
const char *_find_end_token(const char *str);
/* NULL for a NULL variable or when memory is exhausted. */
kqip_var_t *kqvar_deep_copy(kqip_var_t *var);
void kqvar_free(kqip_var_t *var);
int kqvar_ip_in(kqip_var_t *var, const kqip_t *ip);
KQIP_RET kqvar_compare(kqip_var_t *one, kqip_var_t *two);
void kqvar_print(FILE *f, kqip_var_t *var);
void kqip_set_print(FILE *f, kqip_node_t *p);
int kqvar_flags(kqip_node_t *node);

#endif
