/* The sensor-agent link of the sguil output: the line receiver and the
 * readers of the agent's two answers, kept free of sockets so that they can
 * be driven byte by byte from tests. */
#ifndef CORVANE_SGUIL_H
#define CORVANE_SGUIL_H

#include <stddef.h>
#include <stdint.h>

/* Size of one read from the agent and of the buffer a line is collected
 * in.  A line keeps at most SGUIL_LINE_SIZE - 2 characters, so that its
 * newline and terminator always fit. */
#define SGUIL_LINE_SIZE 2048

/* What one connection has read and not yet handed out as lines; emptied
 * whenever a connection is made. */
typedef struct _SguilRecvState {
    char buf[SGUIL_LINE_SIZE];
    size_t pos;      /* read position in buf */
    size_t len;      /* bytes the last read brought */
    bool discarding; /* dropping the rest of a line that was cut */
} SguilRecvState;

/* Moves unread bytes into the line (a buffer of SGUIL_LINE_SIZE holding
 * *line_len characters so far).  True when a newline ended it: the line then
 * ends in "\n", is terminated and *line_len counts the newline.  False when
 * the bytes ran out first; the state is then empty and the characters stay
 * in the line for the next read.  A line too long for the buffer is cut and
 * the rest of it, up to its newline, is dropped. */
bool SguilLineTake(SguilRecvState *rs, char *line, size_t *line_len);

/* "SidCidResponse <sensor id> <last event number>": 0 and the two numbers
 * (the low 16 and 32 bits of their values), or -1 for any other answer. */
int SguilParseSidCidResponse(const char *line, uint16_t *sensor_id, uint32_t *last_cid);

typedef enum _SguilAnswer {
    SGUIL_ANSWER_CONFIRM,         /* Confirm of the event just sent */
    SGUIL_ANSWER_DELAYED_CONFIRM, /* Confirm of the oldest unconfirmed event */
    SGUIL_ANSWER_LATE_SIDCID,     /* a registration answer that came late */
    SGUIL_ANSWER_IGNORED,         /* another first word with a number */
    SGUIL_ANSWER_MALFORMED,       /* no number, or a negative one */
    SGUIL_ANSWER_UNEXPECTED       /* a Confirm of any other event */
} SguilAnswer;

/* Reads the answer to an event line: expected is the event number just
 * sent, oldest the oldest one not yet confirmed, late_sidcid whether a
 * timed-out registration may still be answered. */
SguilAnswer SguilParseAnswer(const char *line, uint32_t expected, uint32_t oldest, bool late_sidcid);

#endif
