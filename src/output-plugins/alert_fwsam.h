/* alert_fwsam: block requests to firewall agents for the signatures that
 * the block map lists.  Shared by the plugin, its block map and the tests. */
#ifndef CORVANE_ALERT_FWSAM_H
#define CORVANE_ALERT_FWSAM_H

#include <netinet/in.h>
#include <stdint.h>
#include <stdio.h>
#include <time.h>

#include "kqutil/kq_ip.h"
#include "output-plugins/shared/fail_run.h"
#include "output-plugins/twofish.h"

/* ---- block map (fwsam_map.cc) ------------------------------------------- */

#define FWSAM_WHO_DST 0x08
#define FWSAM_WHO_SRC 0x10
#define FWSAM_HOW_IN 0x20
#define FWSAM_HOW_OUT 0x40
#define FWSAM_HOW_INOUT 0x60
#define FWSAM_HOW_THIS 0x80
#define FWSAM_LOG_LEVEL 4

/* who, how and loglevel use separate bits: how | who | loglevel is the
 * mode byte of a BLOCK request. */
typedef struct _FWsamOptions {
    unsigned long sid;
    unsigned long duration; /* seconds; 0 = permanent */
    unsigned char who;
    unsigned char how;
    unsigned char loglevel;
} FWsamOptions;

/* Sorted by sid, file order kept among equal sids; null when no map was
 * loaded.  The count is 1 with a null table for a missing or empty map, so
 * that "not loaded" (null, 0) is left. */
extern FWsamOptions *FWsamOptionField;
extern unsigned long FWsamMaxOptions;

int FWsamReadLine(char *buf, unsigned long bufsize, FILE *fp);
void FWsamParseLine(FWsamOptions *optp, char *buf);
int FWsamParseOption(FWsamOptions *optp, char *ap);
unsigned long FWsamParseDuration(char *p);
FWsamOptions *FWsamGetOption(unsigned long sid);
/* Loads "sid-block.map", else "sid-fwsam.map", from the configuration
 * directory unless a map is loaded already. */
void FWsamLoadMap(void);
/* Reads one map file into the table (for the loader and the tests). */
void FWsamReadMapFile(FILE *fp);
void FWsamFreeMap(void);

/* ---- agent messages and stations (alert_fwsam.cc) ----------------------- */

#define FWSAM_PORT 898
#define FWSAM_VERSION 14

#define FWSAM_STATUS_CHECKIN 1
#define FWSAM_STATUS_CHECKOUT 2
#define FWSAM_STATUS_BLOCK 3
#define FWSAM_STATUS_OK 4
#define FWSAM_STATUS_ERROR 5
#define FWSAM_STATUS_NEWKEY 6
#define FWSAM_STATUS_RESYNC 7
#define FWSAM_STATUS_HOLD 8

/* The plaintext of every request and reply.  Multi-byte numbers go least
 * significant byte first whatever the host; the addresses are the in-memory
 * word of the IPv4 address written the same way, and endiancheck (1 in the
 * sender's own order) tells the agent how to read them. */
typedef struct _FWsamPacket {
    unsigned short endiancheck;
    unsigned char srcip[4];
    unsigned char dstip[4];
    unsigned char duration[4];
    unsigned char tavikseqno[2];
    unsigned char fwseqno[2];
    unsigned char srcport[2];
    unsigned char dstport[2];
    unsigned char protocol[2];
    unsigned char fwmode;
    unsigned char version;
    unsigned char status;
    unsigned char sig_id[4];
    unsigned char fluff;
} FWsamPacket;

enum { FWSAM_PACKET_SIZE = 32, FWSAM_WIRE_SIZE = 48 };

typedef struct _FWsamStation {
    unsigned short myseqno;
    unsigned short stationseqno;
    unsigned char mykeymod[4];
    unsigned char fwkeymod[4];
    unsigned short stationport;
    kqip_t stationip; /* 0: disabled for the rest of the run */
    struct sockaddr_in localsocketaddr;
    struct sockaddr_in stationsocketaddr;
    TWOFISH *stationfish;
    char initialkey[34];
    char stationkey[34];
    time_t lastcontact;
    /* Requests lost since the agent last answered, reported when the run
     * starts, when the agent answers again and at exit; failsubject names
     * the agent in those reports (the address itself is 0 once disabled). */
    KqFailRun undelivered;
    char failsubject[64];
    /* Its check-in reply could not be deciphered: the agent is asked
     * nothing more, and every block it misses counts in the run. */
    int refused;
} FWsamStation;

/* owned: the station record is held by this node alone (an instance's own
 * record of an agent that the process-wide list already holds), so the
 * node's teardown frees it; otherwise the process-wide list frees it. */
typedef struct _FWsamList {
    FWsamStation *station;
    struct _FWsamList *next;
    int owned;
} FWsamList;

extern FWsamList *FWsamStationList;

void AlertFWsamInit(char *args);
int FWsamStationExists(FWsamStation *who, FWsamList *list);
int FWsamCheckIn(FWsamStation *station);
void FWsamCheckOut(FWsamStation *station);
void FWsamNewStationKey(FWsamStation *station, FWsamPacket *packet);
void FWsamFree(FWsamList *list);

/* Deciphers a 48-byte reply into *reply with the station's key; 1 when it
 * deciphered.  Otherwise, with fallback set, the station goes back to its
 * initial key and tries once more (*fell_back tells). */
int FWsamDecipherReply(FWsamStation *station, const unsigned char *wire, FWsamPacket *reply, int fallback,
                       int *fell_back);
/* Back to the configured key (or the default key). */
void FWsamRestoreInitialKey(FWsamStation *station);

#endif
