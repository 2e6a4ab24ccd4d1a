/* Text renderers of events and packets.
 *
 * They fix the text of time stamps, classifications, addresses, IP, TCP,
 * UDP and ICMP headers, options, link-layer headers, references and payload
 * dumps for every text output.  The Log* set appends to a TextLog (the
 * alert files); the renderers are written once in render.cc against a sink,
 * so that a set writing to a stdio stream shares the same code. */
#ifndef CORVANE_RENDER_H
#define CORVANE_RENDER_H

#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>

#include "decode.h"
#include "map.h"
#include "output-plugins/shared/text_log.h"

/* ---- events and network headers ----------------------------------------- */
void LogTimeStamp(TextLog *log, Packet *p);
void LogPriorityData(TextLog *log, uint32_t classification_id, uint32_t priority_id,
                     bool doNewLine);
void LogIPHeader(TextLog *log, Packet *p);
void LogIpOptions(TextLog *log, Packet *p);
void LogTCPHeader(TextLog *log, Packet *p);
void LogTcpOptions(TextLog *log, Packet *p);
void LogUDPHeader(TextLog *log, Packet *p);
void LogICMPHeader(TextLog *log, Packet *p);
void LogICMPEmbeddedIP(TextLog *log, Packet *p);
void LogEmbeddedICMPHeader(TextLog *log, ICMPHdr *icmph);
void LogReference(TextLog *log, ReferenceNode *refNode);
void LogXrefs(TextLog *log, SigNode *sn, int doNewLine);

/* Eight flag letters of the TCP header and a NUL into a 9-byte buffer. */
void CreateTCPFlagString(Packet *p, char *flagBuffer);

/* ---- link layer, dumps and the whole-packet block ----------------------- */
void Log2ndHeader(TextLog *log, Packet *p);
void LogEthHeader(TextLog *log, Packet *p);
void LogTrHeader(TextLog *log, Packet *p);
void LogSLLHeader(TextLog *log, Packet *p);
void LogWifiHeader(TextLog *log, Packet *p);
void LogMPLSHeader(TextLog *log, Packet *p);
void LogNetData(TextLog *log, const u_char *data, int len);
void LogCharData(TextLog *log, const char *data, int len);
void LogIPPkt(TextLog *log, int type, Packet *p);
void LogArpHeader(TextLog *log, Packet *p);

/* ---- the same texts onto a stdio stream --------------------------------- */
/* They differ from the Log* set only where the stream form always has: the
 * double colon of a masked IPv6 source, TCP options that wrap, the length
 * of the dump behind a missing TCP or UDP header, the line ends of the
 * character dump, and the dumps' own messages, which go to the standard
 * output.  PrintIPPkt writes a packet once however often it is handed in. */
void PrintIPPkt(FILE *fp, int type, Packet *p);
void Print2ndHeader(FILE *fp, Packet *p);
void PrintEthHeader(FILE *fp, Packet *p);
void PrintTrHeader(FILE *fp, Packet *p);
void PrintSLLHeader(FILE *fp, Packet *p);
void PrintWifiHeader(FILE *fp, Packet *p);
void PrintMPLSHeader(FILE *fp, Packet *p);
void PrintArpHeader(FILE *fp, Packet *p);
void PrintIPHeader(FILE *fp, Packet *p);
void PrintIpOptions(FILE *fp, Packet *p);
void PrintTCPHeader(FILE *fp, Packet *p);
void PrintTcpOptions(FILE *fp, Packet *p);
void PrintUDPHeader(FILE *fp, Packet *p);
void PrintICMPHeader(FILE *fp, Packet *p);
void PrintICMPEmbeddedIP(FILE *fp, Packet *p);
void PrintEmbeddedICMPHeader(FILE *fp, ICMPHdr *icmph);
void PrintNetData(FILE *fp, const u_char *start, int len);
void PrintCharData(FILE *fp, const char *data, int data_len);

/* Blocks of 802.11 and EAPOL packets, and two empty outputs: kept for
 * plugins to come, no output of this version calls them. */
void PrintWifiPkt(FILE *fp, Packet *p);
void PrintEapolPkt(FILE *fp, Packet *p);
void PrintEapolHeader(FILE *fp, Packet *p);
void PrintEAPHeader(FILE *fp, Packet *p);
void PrintEapolKey(FILE *fp, Packet *p);
void NoAlert(Packet *p, char *msg, void *arg, void *event);
void NoLog(Packet *p, char *msg, void *arg, void *event);

/* ---- the shared dump buffer of the stream renderers --------------------- */
extern char *data_dump_buffer;
extern int data_dump_buffer_size;

void AllocDumpBuf(void);
/* Frees the buffer and forgets its size. */
void ClearDumpBuf(void);

#endif
