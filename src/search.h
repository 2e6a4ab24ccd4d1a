/* Substring search: a plain scan and Boyer-Moore searches (exact,
 * case-insensitive and with wildcards) over byte buffers. */
#ifndef CORVANE_SEARCH_H
#define CORVANE_SEARCH_H

int mContainsSubstr(char *buf, int b_len, char *pat, int p_len);
int *make_skip(char *ptrn, int plen);
int *make_shift(char *ptrn, int plen);
int mSearch(char *buf, int blen, char *ptrn, int plen, int *skip, int *shift);
int mSearchCI(char *buf, int blen, char *ptrn, int plen, int *skip, int *shift);
int mSearchREG(char *buf, int blen, char *ptrn, int plen, int *skip, int *shift);

#endif
