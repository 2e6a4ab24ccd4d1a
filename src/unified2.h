/* The unified2 record format the engine writes into its spool files.
 *
 * Every multi-byte integer of a record header or body is big-endian.  The
 * reader converts only what it acts on itself (header type and length, the
 * packet body's time, link type and length); event bodies reach the outputs
 * exactly as stored, so each consumer converts the fields it reads. */
#ifndef CORVANE_UNIFIED2_H
#define CORVANE_UNIFIED2_H

#include <stdint.h>

typedef enum _Unified2RecordType {
    UNIFIED2_PACKET = 2,
    UNIFIED2_IDS_EVENT = 7,
    UNIFIED2_IDS_EVENT_IPV6 = 72,
    UNIFIED2_EVENT_EXTENDED = 99,
    UNIFIED2_EVENT_EXTENDED_IPV6 = 100,
    UNIFIED2_IDS_EVENT_VLAN = 104,
    UNIFIED2_IDS_EVENT_IPV6_VLAN = 105,
    UNIFIED2_EXTRA_DATA = 110
} Unified2RecordType;

/* Serialised with no padding: the structures overlay the file's bytes. */
#pragma pack(push, 1)

typedef struct _Unified2RecordHeader {
    uint32_t type;
    uint32_t length;
} Unified2RecordHeader;

typedef struct _Unified2EventCommon {
    uint32_t sensor_id;
    uint32_t event_id;
    uint32_t event_second;
    uint32_t event_microsecond;
    uint32_t signature_id;
    uint32_t generator_id;
    uint32_t signature_revision;
    uint32_t classification_id;
    uint32_t priority_id;
} Unified2EventCommon;

typedef struct _Unified2IDSEvent_legacy {
    uint32_t sensor_id;
    uint32_t event_id;
    uint32_t event_second;
    uint32_t event_microsecond;
    uint32_t signature_id;
    uint32_t generator_id;
    uint32_t signature_revision;
    uint32_t classification_id;
    uint32_t priority_id;
    uint32_t ip_source;
    uint32_t ip_destination;
    uint16_t sport_itype;
    uint16_t dport_icode;
    uint8_t protocol;
    uint8_t impact_flag;
    uint8_t impact;
    uint8_t blocked;
} Unified2IDSEvent_legacy;

typedef struct _Unified2IDSEventIPv6_legacy {
    uint32_t sensor_id;
    uint32_t event_id;
    uint32_t event_second;
    uint32_t event_microsecond;
    uint32_t signature_id;
    uint32_t generator_id;
    uint32_t signature_revision;
    uint32_t classification_id;
    uint32_t priority_id;
    uint8_t ip_source[16];
    uint8_t ip_destination[16];
    uint16_t sport_itype;
    uint16_t dport_icode;
    uint8_t protocol;
    uint8_t impact_flag;
    uint8_t impact;
    uint8_t blocked;
} Unified2IDSEventIPv6_legacy;

typedef struct _Unified2Packet {
    uint32_t sensor_id;
    uint32_t event_id;
    uint32_t event_second;
    uint32_t packet_second;
    uint32_t packet_microsecond;
    uint32_t linktype;
    uint32_t packet_length;
    uint8_t packet_data[4];
} Unified2Packet;

#pragma pack(pop)

#define UNIFIED2_HEADER_LEN 8
#define UNIFIED2_EVENT_COMMON_LEN 36
#define UNIFIED2_IDS_EVENT_LEN 52
#define UNIFIED2_IDS_EVENT_IPV6_LEN 76
/* packet body without its captured bytes */
#define UNIFIED2_PACKET_FIXED_LEN 28

/* Bodies are at most a few kilobytes; a larger length can only come from a
 * damaged file and must not turn into an allocation of that size. */
#define UNIFIED2_MAX_BODY_LEN (16u * 1024u * 1024u)

static_assert(sizeof(Unified2RecordHeader) == UNIFIED2_HEADER_LEN, "record header");
static_assert(sizeof(Unified2EventCommon) == UNIFIED2_EVENT_COMMON_LEN, "event common");
static_assert(sizeof(Unified2IDSEvent_legacy) == UNIFIED2_IDS_EVENT_LEN, "type 7 body");
static_assert(sizeof(Unified2IDSEventIPv6_legacy) == UNIFIED2_IDS_EVENT_IPV6_LEN, "type 72 body");
static_assert(sizeof(Unified2Packet) == UNIFIED2_PACKET_FIXED_LEN + 4, "type 2 body");

/* Types 7, 72, 99, 100, 104 and 105 are events; everything else but 2 is
 * read and not interpreted. */
static inline int Unified2IsEventType(uint32_t type)
{
    return type == UNIFIED2_IDS_EVENT || type == UNIFIED2_IDS_EVENT_IPV6 ||
           type == UNIFIED2_EVENT_EXTENDED || type == UNIFIED2_EVENT_EXTENDED_IPV6 ||
           type == UNIFIED2_IDS_EVENT_VLAN || type == UNIFIED2_IDS_EVENT_IPV6_VLAN;
}

/* input plugin */
void Unified2Setup(void);
void Unified2Init(char *args);
void Unified2CleanExitFunc(int signal, void *arg);
void Unified2RestartFunc(int signal, void *arg);
int Unified2ReadRecordHeader(void *sph);
int Unified2ReadRecord(void *sph);

/* debug traces of a complete body */
void Unified2PrintEventCommonRecord(Unified2EventCommon *evt);
void Unified2PrintEventRecord(Unified2IDSEvent_legacy *evt);
void Unified2PrintEvent6Record(Unified2IDSEventIPv6_legacy *evt);
void Unified2PrintPacketRecord(Unified2Packet *pkt);

#endif
