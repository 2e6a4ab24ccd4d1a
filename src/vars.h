/* Text variables of `var` lines, the hand-over of IP variables to the IP
 * table, and the expansion of variable references. */
#ifndef CORVANE_VARS_H
#define CORVANE_VARS_H

#include "conf.h"

typedef enum _VarType {
    VAR_TYPE__DEFAULT = 0,
    VAR_TYPE__PORTVAR = 1,
    VAR_TYPE__IPVAR = 2
} VarType;

/* One text variable; the entries form a circular doubly-linked list. */
struct _VarEntry {
    char *name;
    char *value;
    unsigned char flags;
    struct _VarEntry *prev;
    struct _VarEntry *next;
};

void AddVarToTable(CorvaneConfig *cv, char *name, char *value);
VarEntry *VarDefine(CorvaneConfig *cv, char *name, char *value);
int VarIsIpList(vartable_t *ip_vartable, char *value);
int VarIsIpAddr(vartable_t *ip_vartable, char *value);
int CheckBrackets(char *value);
void DisallowCrossTableDuplicateVars(CorvaneConfig *cv, char *name, VarType var_type);
VarEntry *VarAlloc(void);
char *VarSearch(CorvaneConfig *cv, char *name);
void DeleteVars(VarEntry *var_table);

#endif
