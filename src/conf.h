/* The process's configuration record, its accessors, the packet counters
 * and the other process-wide tables of the main file. */
#ifndef CORVANE_CONF_H
#define CORVANE_CONF_H

#include <stdint.h>
#include <sys/types.h>

#include "kqutil/kq_ip.h"
#include "spooler.h"

/* Holds the settings of a run in one record and gives other code short inline readers for them.
   Handlers write the record through a CorvaneConfig pointer, while the readers go through the
   global corvane_conf without a null check, so that pointer must be set before the first reader is
   called. Packet counters live apart in pc and are not part of the record. Within the record,
   on/off settings are bits in flag words or fields of their own, and texts and lists are pointers
   that CorvaneConfFree releases. */
typedef enum _RunMode {
    RUN_MODE__VERSION = 1,
    RUN_MODE__CONTINUOUS,
    RUN_MODE__BATCH,
    RUN_MODE__TEST
} RunMode;

/* run_mode_flags */
#define RUN_MODE_FLAG__VERSION    0x00000001
/* One bit each, unlike the RunMode values, which count up from 1: batch is 3 there but 8 here, so
   the two sets must not be mixed. */
#define RUN_MODE_FLAG__CONTINUOUS 0x00000004
#define RUN_MODE_FLAG__BATCH      0x00000008
#define RUN_MODE_FLAG__TEST       0x00000010

/* run_flags */
#define RUN_FLAG__DAEMON          0x00000002
#define RUN_FLAG__DAEMON_RESTART  0x00000004
/* ConfigPidPath sets this bit too, so giving a path is enough to ask for a pid file. */
#define RUN_FLAG__CREATE_PID_FILE 0x00000040
#define RUN_FLAG__NO_LOCK_PID_FILE 0x00000080
#define RUN_FLAG__CONF_ERROR_OUT  0x00000400

/* output_flags */
#define OUTPUT_FLAG__LINE_BUFFER     0x00000001
#define OUTPUT_FLAG__VERBOSE_DUMP    0x00000002
#define OUTPUT_FLAG__CHAR_DATA       0x00000004
#define OUTPUT_FLAG__APP_DATA        0x00000008
#define OUTPUT_FLAG__SHOW_DATA_LINK  0x00000010
#define OUTPUT_FLAG__USE_UTC         0x00000040
#define OUTPUT_FLAG__INCLUDE_YEAR    0x00000080
#define OUTPUT_FLAG__OBFUSCATE       0x00000100
#define OUTPUT_FLAG__ALERT_IFACE     0x00000200
#define OUTPUT_FLAG__NO_TIMESTAMP    0x00000400

/* logging_flags */
#define LOGGING_FLAG__VERBOSE 0x00000001
/* ConfigDaemon sets this as well. It is independent of the verbose bit, so both can be set at
   once. */
#define LOGGING_FLAG__QUIET   0x00000002
#define LOGGING_FLAG__SYSLOG  0x00000004

/* Declared by name only, because this header uses just pointers to these types. Code that follows
   such a pointer must include the header with the full type. */
typedef struct _VarEntry VarEntry;
typedef struct _VarNode VarNode;
typedef struct _vartable_t vartable_t;
typedef struct _SigSuppress_list SigSuppress_list;
typedef struct _ClassType ClassType;
typedef struct _ReferenceSystemNode ReferenceSystemNode;
typedef struct _SigNode SigNode;
typedef struct _InputConfig InputConfig;
typedef struct _OutputConfig OutputConfig;
typedef struct _PluginSignalFuncNode PluginSignalFuncNode;

/* Create it with CorvaneConfNew, since some members need a starting value other than zero. It owns
   its strings and lists, so releasing both a record and a plain struct copy of it would free them
   twice. */
typedef struct _CorvaneConfig {
    RunMode run_mode;
    int run_mode_flags;
    int run_flags;
    int output_flags;
    int logging_flags;
    int thiszone;

    int alert_on_each_packet_in_stream_flag;

    /* -1 means not chosen. A group still at -1 when the user is set takes that user's primary
       group. */
    int user_id;
    int group_id;
    /* Permission bits only: ConfigUmask accepts 0 to 0777. */
    mode_t file_mask;

    /* Set by the reference_net option, despite the different name. */
    kqip_t homenet;
    kqip_t obfuscation_net;

    /* 1 is IPv4, 2 is Ethernet and 3 is IPv6, as ConfigMplsPayloadType stores them. */
    uint8_t mpls_payload_type;
    /* Signed because -1 stands for no limit. */
    long mpls_stack_depth;

    int batch_total_files;
    int process_new_records_only_flag;

    /* Embedded in the record, not a pointer. Its descriptor starts at -1, because 0 is a valid
       one. */
    Waldo waldo;

    char pid_filename[1024];
    /* Fixed buffer inside the record, so it is not freed separately; ConfigPidPath reports a path
       that does not fit. */
    char pid_path[1024];
    char pidfile_suffix[12];

    uint32_t event_cache_size;

    VarEntry *var_table;
    vartable_t *ip_vartable;
    SigSuppress_list *ssHead;
    /* New entries go to the head, so the list runs from newest to oldest. */
    ClassType *classifications;
    ReferenceSystemNode *references;
    SigNode *sigHead;
    InputConfig *input_configs;
    OutputConfig *output_configs;
    PluginSignalFuncNode *plugin_post_config_funcs;

    /* From here on, each char pointer is null or heap memory owned by the record. CorvaneConfFree
       hands it to free(), so a literal or a borrowed pointer must not be stored. */
    char *config_file;
    char *config_dir;
    char *hostname;
    char *interface;
    char *class_file;
    char *sid_msg_file;
    short sidmap_version;
    char *gen_msg_file;
    char *reference_file;
    char *log_dir;
    char *orig_log_dir;
    char *chroot_dir;
    char *bpf_filter;
    char **batch_filelist;
    char *archive_dir;

    Spooler *spooler;
} CorvaneConfig;

/* 64-bit counters printed by the statistics report; order is fixed. */
typedef struct _PacketCount {
    uint64_t total_records;
    uint64_t total_events;
    uint64_t total_packets;
    uint64_t total_processed;
    uint64_t total_unknown;
    uint64_t total_suppressed;
    uint64_t s5tcp1;
    uint64_t s5tcp2;
    uint64_t ipv6opts;
    uint64_t eth;
    uint64_t ethdisc;
    uint64_t ipv6disc;
    uint64_t ip6ext;
    uint64_t other;
    uint64_t tcp;
    uint64_t udp;
    uint64_t icmp;
    uint64_t arp;
    uint64_t eapol;
    uint64_t vlan;
    uint64_t nested_vlan;
    uint64_t ipv6;
    uint64_t ipv6_up;
    uint64_t ipv6_upfail;
    uint64_t frag6;
    uint64_t icmp6;
    uint64_t tdisc;
    uint64_t udisc;
    uint64_t tcp6;
    uint64_t udp6;
    uint64_t ipdisc;
    uint64_t icmpdisc;
    uint64_t embdip;
    uint64_t ip;
    uint64_t ipx;
    uint64_t ethloopback;
    uint64_t invalid_checksums;
    uint64_t discards;
    uint64_t alert_pkts;
    uint64_t log_pkts;
    uint64_t pass_pkts;
    uint64_t frags;
    uint64_t frag_trackers;
    uint64_t rebuilt_frags;
    uint64_t frag_incomp;
    uint64_t frag_timeout;
    uint64_t rebuild_element;
    uint64_t frag_mem_faults;
    uint64_t tcp_stream_pkts;
    uint64_t rebuilt_tcp;
    uint64_t tcp_streams;
    uint64_t rebuilt_segs;
    uint64_t queued_segs;
    uint64_t str_mem_faults;
    uint64_t wifi_mgmt;
    uint64_t wifi_data;
    uint64_t wifi_control;
    uint64_t assoc_req;
    uint64_t assoc_resp;
    uint64_t reassoc_req;
    uint64_t reassoc_resp;
    uint64_t probe_req;
    uint64_t probe_resp;
    uint64_t beacon;
    uint64_t atim;
    uint64_t dissassoc;
    uint64_t auth;
    uint64_t deauth;
    uint64_t ps_poll;
    uint64_t rts;
    uint64_t cts;
    uint64_t ack;
    uint64_t cf_end;
    uint64_t cf_end_cf_ack;
    uint64_t data;
    uint64_t data_cf_ack;
    uint64_t data_cf_poll;
    uint64_t data_cf_ack_cf_poll;
    uint64_t cf_ack;
    uint64_t cf_poll;
    uint64_t cf_ack_cf_poll;
    uint64_t mpls;
} PacketCount;

/* Adding or removing a counter stops the build here until the number is changed too. At 8 bytes
   each, 82 counters take 656 bytes, with no padding. */
static_assert(sizeof(PacketCount) == 82 * sizeof(uint64_t), "82 counters");

/* ---- globals of the main file ------------------------------------------ */
extern CorvaneConfig *corvane_conf;
extern CorvaneConfig *corvane_cmd_line_conf;
extern char *corvane_conf_file;
extern char *corvane_conf_dir;
extern PacketCount pc;
/* 256 entries, indexed by IP protocol number; null until InitProtoNames has run. */
extern char **protocol_names;
/* 33 entries, indexed by prefix length from 0 to 32; null until InitNetmasks has run. */
extern uint32_t *netmasks;
extern int datalink;
extern uint32_t pcap_snaplen;
extern VarNode *cmd_line_var_list;

CorvaneConfig *CorvaneConfNew(void);
void CorvaneConfFree(CorvaneConfig *cv);
void FreePlugins(CorvaneConfig *cv);
void InitGlobals(void);
void InitNetmasks(void);
void InitProtoNames(void);
void CleanupProtoNames(void);

/* ---- accessors: flag accessors return the masked bit ------------------- */
static inline int CvTestMode(void) { return corvane_conf->run_mode == RUN_MODE__TEST; }
static inline int CvContinuousMode(void) { return corvane_conf->run_mode == RUN_MODE__CONTINUOUS; }
static inline int CvBatchMode(void) { return corvane_conf->run_mode == RUN_MODE__BATCH; }
static inline int CvVersionMode(void) { return corvane_conf->run_mode == RUN_MODE__VERSION; }
/* A set flag reads as 2 here and as 512 in CvAlertInterface, so test for nonzero instead of
   comparing with 1. */
static inline int CvDaemonMode(void) { return corvane_conf->run_flags & RUN_FLAG__DAEMON; }
static inline int CvDaemonRestart(void) { return corvane_conf->run_flags & RUN_FLAG__DAEMON_RESTART; }
static inline int CvLogSyslog(void) { return corvane_conf->logging_flags & LOGGING_FLAG__SYSLOG; }
static inline int CvAlertOnEachPacketInStream(void) { return corvane_conf->alert_on_each_packet_in_stream_flag; }
static inline int CvAlertInterface(void) { return corvane_conf->output_flags & OUTPUT_FLAG__ALERT_IFACE; }
static inline int CvLogVerbose(void) { return corvane_conf->logging_flags & LOGGING_FLAG__VERBOSE; }
static inline int CvLogQuiet(void) { return corvane_conf->logging_flags & LOGGING_FLAG__QUIET; }
static inline int CvConfErrorOut(void) { return corvane_conf->run_flags & RUN_FLAG__CONF_ERROR_OUT; }
static inline int CvOutputIncludeYear(void) { return corvane_conf->output_flags & OUTPUT_FLAG__INCLUDE_YEAR; }
static inline int CvOutputUseUtc(void) { return corvane_conf->output_flags & OUTPUT_FLAG__USE_UTC; }
static inline int CvOutputDataLink(void) { return corvane_conf->output_flags & OUTPUT_FLAG__SHOW_DATA_LINK; }
static inline int CvProcessNewRecordsOnly(void) { return corvane_conf->process_new_records_only_flag; }
static inline int CvVerboseByteDump(void) { return corvane_conf->output_flags & OUTPUT_FLAG__VERBOSE_DUMP; }
static inline int CvObfuscate(void) { return corvane_conf->output_flags & OUTPUT_FLAG__OBFUSCATE; }
static inline int CvOutputAppData(void) { return corvane_conf->output_flags & OUTPUT_FLAG__APP_DATA; }
static inline int CvOutputCharData(void) { return corvane_conf->output_flags & OUTPUT_FLAG__CHAR_DATA; }
static inline int CvNoOutputTimestamp(void) { return corvane_conf->output_flags & OUTPUT_FLAG__NO_TIMESTAMP; }
static inline int CvLineBufferedLogging(void) { return corvane_conf->output_flags & OUTPUT_FLAG__LINE_BUFFER; }
static inline int CvNoLockPidFile(void) { return corvane_conf->run_flags & RUN_FLAG__NO_LOCK_PID_FILE; }
static inline int CvCreatePidFile(void) { return corvane_conf->run_flags & RUN_FLAG__CREATE_PID_FILE; }
static inline int CvUid(void) { return corvane_conf->user_id; }
static inline int CvGid(void) { return corvane_conf->group_id; }
static inline char *CvArchiveDir(void) { return corvane_conf->archive_dir; }
static inline long CvMplsStackDepth(void) { return corvane_conf->mpls_stack_depth; }
static inline long CvMplsPayloadType(void) { return corvane_conf->mpls_payload_type; }
static inline short CvSidMapVersion(void) { return corvane_conf->sidmap_version; }
/* Gives the address of the head, so a caller can replace the first node and not just walk the
   list. It must not be used after the record is freed. */
static inline SigNode **CvGetSigNodeHead(void) { return &corvane_conf->sigHead; }
static inline CorvaneConfig *CvGetConfig(void) { return corvane_conf; }
static inline SigSuppress_list **CVGetSigSuppressHead(void) { return &corvane_conf->ssHead; }
static inline void SigSuppressCount(void) { pc.total_suppressed++; }

/* Selectors for CvGetSourceFile; other values get its fallback text. */
#define SOURCE_SID_MSG 1
#define SOURCE_GEN_MSG 2
char *CvGetSourceFile(u_int8_t source_file);

#endif
