/* Packet and event time-stamp texts and the local zone offsets. */
#ifndef CORVANE_TIMEFMT_H
#define CORVANE_TIMEFMT_H

#include <stdint.h>
#include <sys/time.h>
#include <sys/types.h>
#include <time.h>

/* Room for a packet time stamp with the year and its terminator. */
#define TS_PRINT_BUFSIZE 26
/* Room for an event time stamp with its zone field and terminator. */
#define TIMESTAMP_BUFSIZE 32

void ts_print(struct timeval *tvp, char *timebuf);
void ts_print2(uint32_t sec, uint32_t usec, char *timebuf);
int gmt2local(time_t t);
int GetLocalTimezone(void);

char *GetTimestampByComponent(uint32_t sec, uint32_t usec, int tz);
u_int32_t GetTimestampByComponent_STATIC(uint32_t sec, uint32_t usec, int tz, char *buf);
char *GetTimestampByStruct(struct timeval *tvp, int tz);
u_int32_t GetTimestampByStruct_STATIC(struct timeval *tvp, int tz, char *buf);
char *GetCurrentTimestamp(void);
u_int32_t GetCurrentTimestamp_STATIC(char *buf);

#endif
