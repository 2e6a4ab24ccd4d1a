/* Payload encodings: base64, escaped ASCII and upper-case hex. */
#ifndef CORVANE_ENCODE_H
#define CORVANE_ENCODE_H

#include <sys/types.h>

/* Size of the caller's buffer that every _STATIC encoder fills and clears. */
#define ENCODE_BUFFER_SIZE 0x21000 /* 135168 */

char *base64(u_char *xdata, int length);
u_int32_t base64_STATIC(u_char *xdata, int length, char *output);
char *ascii(u_char *xdata, int length);
u_int32_t ascii_STATIC(u_char *xdata, int length, char *ret_val);
char *fasthex(u_char *xdata, int length);
u_int32_t fasthex_STATIC(u_char *xdata, int length, char *retbuf);
char *hex(u_char *xdata, int length);

#endif
