/* Classification, reference and signature maps: the lists the
 * configuration record holds, the readers of the map files and the
 * look-ups the outputs make for every event. */
#ifndef CORVANE_MAP_H
#define CORVANE_MAP_H

#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>

#include "conf.h"

/* SigNode.source_file: where an entry comes from (1 and 2 are in conf.h). */
#define SOURCE_LOOKUP 4

struct _ClassType {
    char *type;            /* short name, compared ignoring case */
    char *name;            /* description */
    uint32_t id;
    uint32_t priority;
    struct _ClassType *next;
};

struct _ReferenceSystemNode {
    char *name;            /* compared ignoring case */
    char *url;             /* URL prefix; null when none */
    struct _ReferenceSystemNode *next;
};

typedef struct _ReferenceNode {
    char *id;                       /* printed after the system's URL */
    ReferenceSystemNode *system;    /* owned by the configuration record */
    struct _ReferenceNode *next;
} ReferenceNode;

struct _SigNode {
    struct _SigNode *next;
    uint32_t generator;
    uint32_t id;
    uint32_t rev;
    uint32_t class_id;
    uint32_t priority;
    uint8_t source_file;   /* SOURCE_SID_MSG, SOURCE_GEN_MSG or SOURCE_LOOKUP */
    char *classLiteral;    /* version-2 class name until resolved */
    char *msg;             /* null for a generator map line without one */
    ReferenceNode *refs;   /* newest first */
};

/* ---- classifications --------------------------------------------------- */
int ReadClassificationFile(CorvaneConfig *cv);
void ParseClassificationConfig(CorvaneConfig *cv, char *args);
int AddClassificationConfig(CorvaneConfig *cv, ClassType *newNode);
ClassType *ClassTypeLookupById(CorvaneConfig *cv, int id);
ClassType *ClassTypeLookupByType(CorvaneConfig *cv, char *type);
ClassType *ClassTypeLookupByTypePure(ClassType *node, char *type);
void DeleteClassifications(CorvaneConfig *cv);
void FreeClassifications(ClassType **i_head);

/* ---- reference systems and references ---------------------------------- */
int ReadReferenceFile(CorvaneConfig *cv, char *file);
void ParseReferenceSystemConfig(CorvaneConfig *cv, char *args);
ReferenceSystemNode *ReferenceSystemAdd(ReferenceSystemNode **head, char *name, char *url);
ReferenceSystemNode *ReferenceSystemLookup(ReferenceSystemNode *head, char *name);
void ParseReference(CorvaneConfig *cv, char *args, SigNode *sn);
ReferenceNode *AddReference(CorvaneConfig *cv, ReferenceNode **head, char *system, char *id);
void FPrintReference(FILE *fp, ReferenceNode *ref_node);
void DeleteReferenceSystems(CorvaneConfig *cv);
void FreeReferences(ReferenceSystemNode **i_head);

/* ---- signature maps ---------------------------------------------------- */
int ReadSidFile(CorvaneConfig *cv);
void ParseSidMapLine(CorvaneConfig *cv, char *data);
int ReadGenFile(CorvaneConfig *cv);
void ParseGenMapLine(char *data);
int SignatureResolveClassification(ClassType *class_list, SigNode *sig, char *sid_msg_file,
                                   char *classification_file);
SigNode *GetSigByGidSid(u_int32_t gid, u_int32_t sid, u_int32_t revision);
u_int32_t SigLookup(SigNode *head, u_int32_t gid, u_int32_t sid, u_int8_t source_file,
                    SigNode **r_node);
SigNode *CreateSigNode(SigNode **head, u_int8_t source_file);
void FreeSigNodes(SigNode **sigHead);

/* The message every output prints for a signature: a generator map line of
 * two fields makes a signature without one, which prints as empty text. */
static inline const char *SigNodeMsg(const SigNode *sn)
{
    return (sn != nullptr && sn->msg != nullptr) ? sn->msg : "";
}

#endif
