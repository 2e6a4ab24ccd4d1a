/* Spool reader: spool files, processing loops, record dispatch, event
 * cache and the bookmark ("waldo") file. */
#ifndef CORVANE_SPOOLER_H
#define CORVANE_SPOOLER_H

#include <stdint.h>
#include <time.h>

#define WALDO_STATE_ENABLED 0x01
#define WALDO_STATE_OPEN    0x02

#define WALDO_MODE_NULL  0
#define WALDO_MODE_READ  1
#define WALDO_MODE_WRITE 2

/* Stored as it lies in memory: the two numbers are in host order. */
typedef struct _WaldoData {
    char spool_dir[1024];
    char spool_filebase[1024];
    uint32_t timestamp;
    uint32_t record_idx;
} WaldoData;

static_assert(sizeof(WaldoData) == 2056, "bookmark file layout");

typedef struct _Waldo {
    int fd;
    char filepath[1024];
    uint8_t mode;
    uint8_t state;
    WaldoData data;
} Waldo;

struct _InputFuncNode;
typedef struct _Packet Packet;

/* values of Spooler.state */
typedef enum _SpoolerState {
    SPOOLER_STATE_OPENED = 0,
    SPOOLER_STATE_HEADER_READ = 1,
    SPOOLER_STATE_RECORD_READ = 2
} SpoolerState;

/* results of the header and body reads */
typedef enum _SpoolerReadResult {
    SPOOLER_READ_OK = 0,
    SPOOLER_READ_EOF = 32,
    SPOOLER_READ_PARTIAL = 33,
    SPOOLER_READ_ERROR = 34,
    /* a record that announces more than a record can hold: nothing behind
     * it can be read, already reported */
    SPOOLER_READ_CORRUPT = 35,
    SPOOLER_READ_EINVAL = -1
} SpoolerReadResult;

typedef struct _Record {
    uint8_t *header;   /* 8 bytes as stored; reused for every record */
    void *data;        /* body being read, or null */
    Packet *pkt;       /* the decoded packet while a packet record is dispatched */

    /* Body buffers are kept for the next record instead of being freed:
     * data_size is the capacity of data, spare a released one. */
    uint32_t data_size;
    void *spare;
    uint32_t spare_size;
} Record;

typedef struct _EventRecordNode {
    uint32_t type;
    void *data;                 /* event body as stored; owned by the node */
    uint8_t used;
    struct _EventRecordNode *next;
    uint32_t data_len;          /* outputs never read past this */
    uint32_t data_size;         /* capacity of data, so the buffer can be reused */
} EventRecordNode;

typedef struct _Spooler {
    struct _InputFuncNode *ifn;
    int fd;
    char filepath[1024];
    time_t timestamp;
    uint32_t state;
    uint32_t offset;
    uint32_t record_idx;
    Record record;
    EventRecordNode *event_cache;
    uint32_t events_cached;

    /* Reader state kept between calls: the read-ahead block of the input
     * plugin, cache nodes kept for reuse, and the one packet record that
     * every packet record is decoded into. */
    uint8_t *rbuf;
    uint32_t rbuf_len;
    uint32_t rbuf_pos;
    EventRecordNode *free_nodes;
    Packet *packet;
} Spooler;

/* spool files and processing loops */
int FindNextExtension(char *dirpath, char *filebase, uint32_t timestamp, uint32_t *extension);
Spooler *spoolerOpen(char *dirpath, char *filename, uint32_t extension);
int spoolerClose(Spooler *spooler);
void RegisterSpooler(Spooler *spooler);
void UnRegisterSpooler(Spooler *spooler);
int ProcessBatch(char *dirpath, char *filename);
int ProcessContinuous(char *dirpath, char *filebase, uint32_t record_start, uint32_t timestamp);
int ProcessContinuousWithWaldo(Waldo *waldo);

/* record reading */
int spoolerReadRecordHeader(Spooler *spooler);
int spoolerReadRecord(Spooler *spooler);
void spoolerFreeRecord(Record *record);
/* A body buffer of at least length bytes, reusing the record's spare one. */
void *spoolerRecordBuffer(Record *record, uint32_t length);

/* dispatch and event cache */
void spoolerProcessRecord(Spooler *spooler, int fire_output);
int spoolerEventCachePush(Spooler *spooler, uint32_t type, void *data);
EventRecordNode *spoolerEventCacheGetByEventID(Spooler *spooler, uint32_t event_id);
EventRecordNode *spoolerEventCacheGetHead(Spooler *spooler);
uint8_t spoolerEventCacheHeadUsed(Spooler *spooler);
int spoolerEventCacheClean(Spooler *spooler);
void spoolerEventCacheFlush(Spooler *spooler);

/* bookmark */
int spoolerOpenWaldo(Waldo *waldo, uint8_t mode);
int spoolerCloseWaldo(Waldo *waldo);
int spoolerReadWaldo(Waldo *waldo);
int spoolerWriteWaldo(Waldo *waldo, Spooler *spooler);

#endif
