/* IP variables: the list language ('!' negation, '[...]' nesting, "any",
 * "$name" references), entry ordering, validation, copies and the offered
 * membership, comparison and debugging prints. Every allocation uses the
 * system allocator and its failure is reported as KQIP_ALLOC_ERR. */
#include "kqutil/kq_ipvar.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <memory>
#include <vector>

using CharPtr = std::unique_ptr<char, decltype(&free)>;

// Compares against the six blank characters directly, so the result does not depend on the locale
// and a negative char value is accepted, which isspace does not allow.
static int kq_isspace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' ||
           c == '\r';
}

// ASCII letters and digits only; a byte above 127 fails each range whether char is signed or not.
// kqvar_alloc uses this to judge the first character of a name.
static int kq_isalnum(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
           (c >= 'A' && c <= 'Z');
}

static kqip_var_t *_alloc_var(void)
{
    /* calloc leaves mode at KQIP_LIST (0). */
    return static_cast<kqip_var_t *>(calloc(1, sizeof(kqip_var_t)));
}

// A node owns its address, so both go together. The next link is not followed: the caller must
// have saved it or unlinked the node.
static void kq_free_node(kqip_node_t *node)
{
    if (node == NULL)
        return;
    kqip_free(node->ip);
    free(node);
}

static void kq_free_list(kqip_node_t *list)
{
    while (list != NULL) {
        // The link has to be read before the node that holds it is freed.
        kqip_node_t *next = list->next;
        kq_free_node(list);
        list = next;
    }
}

// Toggles the negation. addr_flags decides the direction and flags follows it, so the two bits
// agree afterwards; KQIP_ANY is left as it was.
static void _negate_node(kqip_node_t *node)
{
    if (node->addr_flags & KQIP_NEGATED) {
        node->addr_flags &= ~KQIP_NEGATED;
        node->flags &= ~KQIP_NEGATED;
    } else {
        node->addr_flags |= KQIP_NEGATED;
        node->flags |= KQIP_NEGATED;
    }
}

// Negates a variable as a whole: each entry's bit is flipped and then the two lists change places,
// so that an entry's flag still matches the list it sits in. The order inside each list is kept.
static void _negate_lists(kqip_var_t *var)
{
    for (kqip_node_t *n = var->head; n != NULL; n = n->next)
        _negate_node(n);
    for (kqip_node_t *n = var->neg_head; n != NULL; n = n->next)
        _negate_node(n);
    kqip_node_t *tmp = var->head;
    var->head = var->neg_head;
    var->neg_head = tmp;
}

/* Copies the entries in order. *ok becomes 0 when memory runs out; the
 * partial copy is then released, so an empty result is told apart from a
 * failed one. */
static kqip_node_t *_kqvar_deep_copy_list(kqip_node_t *list, int *ok)
{
    kqip_node_t *head = NULL;
    // tail is the address of the link to fill next: head at first, then the last node's next.
    // Appending therefore needs no special case for the first entry, and calloc's zeroed next
    // always ends the list.
    kqip_node_t **tail = &head;
    *ok = 1;
    for (; list != NULL; list = list->next) {
        kqip_node_t *n = static_cast<kqip_node_t *>(calloc(1, sizeof *n));
        kqip_t *ip = static_cast<kqip_t *>(calloc(1, sizeof *ip));
        if (n == NULL || ip == NULL) {
            // This pair is not linked yet, so its two blocks are freed one by one; the finished
            // nodes go with the list.
            free(n);
            free(ip);
            kq_free_list(head);
            *ok = 0;
            return NULL;
        }
        kqip_set_ip(ip, list->ip);
        n->ip = ip;
        n->flags = list->flags;
        n->addr_flags = list->addr_flags;
        *tail = n;
        tail = &n->next;
    }
    return head;
}

// Copies the mode and both lists. The name and the table link stay NULL, so the copy is anonymous
// and belongs to the caller, who releases it with kqvar_free.
kqip_var_t *kqvar_deep_copy(kqip_var_t *var)
{
    if (var == NULL)
        return NULL;
    kqip_var_t *ret = _alloc_var();
    if (ret == NULL)
        return NULL;
    ret->mode = var->mode;
    int ok_pos, ok_neg;
    ret->head = _kqvar_deep_copy_list(var->head, &ok_pos);
    ret->neg_head = _kqvar_deep_copy_list(var->neg_head, &ok_neg);
    // Tested only after both copies have run, so both flags are set. A list that failed is already
    // NULL, which leaves kqvar_free just the other one to release.
    if (!ok_pos || !ok_neg) {
        kqvar_free(ret);
        return NULL;
    }
    return ret;
}

// Releases the name, the entries of a KQIP_LIST variable and the variable itself. var->next is not
// followed, so a variable still linked in a table must be unlinked first.
void kqvar_free(kqip_var_t *var)
{
    if (var == NULL)
        return;
    free(var->name);
    if (var->mode == KQIP_LIST) {
        kq_free_list(var->head);
        kq_free_list(var->neg_head);
    }
    free(var);
}

// Builds one unlinked entry from a single token, with an optional leading '!'. The caller owns the
// result. status may be NULL; otherwise it receives the reason whenever NULL is returned.
kqip_node_t *kqipnode_alloc(const char *str, KQIP_RET *status)
{
    KQIP_RET dummy;
    if (status == NULL)
        status = &dummy;
    if (str == NULL) {
        *status = KQIP_ARG_ERR;
        return NULL;
    }
    kqip_node_t *node = static_cast<kqip_node_t *>(calloc(1, sizeof *node));
    if (node == NULL) {
        *status = KQIP_ALLOC_ERR;
        return NULL;
    }
    if (*str == '!') {
        node->flags |= KQIP_NEGATED;
        str++;
    }

    if (strncasecmp(str, "any", 3) == 0) {
        if (node->flags & KQIP_NEGATED) {
            free(node);
            *status = KQIP_ARG_ERR;
            return NULL;
        }
        node->flags |= KQIP_ANY;
        /* The unset address stands for "any"; only memory can fail here. */
        node->ip = kqip_alloc("0.0.0.0", NULL);
        if (node->ip == NULL) {
            free(node);
            *status = KQIP_ALLOC_ERR;
            return NULL;
        }
    } else {
        node->ip = kqip_alloc(str, NULL);
        if (node->ip == NULL) {
            free(node);
            *status = KQIP_INET_PARSE_ERR;
            return NULL;
        }
    }

    if ((node->flags & KQIP_NEGATED) && !kqip_is_set(node->ip)) {
        kq_free_node(node);
        *status = KQIP_NOT_ANY;
        return NULL;
    }
    *status = KQIP_SUCCESS;
    return node;
}

// Inserts by ascending address into the list that negated selects; the node's own flags are not
// consulted for that choice. On success the list owns the node, on KQIP_ARG_ERR the caller keeps
// it.
KQIP_RET kqvar_add_node(kqip_var_t *var, kqip_node_t *node, int negated)
{
    if (var == NULL || node == NULL)
        return KQIP_ARG_ERR;
    kqip_node_t **list = negated ? &var->neg_head : &var->head;

    // An "any" entry goes to the front, where kqvar_print and kq_add_reference look for it. It
    // could not get there by comparison, since an unset address compares equal.
    if (*list == NULL || (node->flags & KQIP_ANY) ||
        kqip_compare(node->ip, (*list)->ip) == KQIP_LESSER) {
        node->next = *list;
        *list = node;
        return KQIP_SUCCESS;
    }
    /* Equal, unset and other-family entries are passed over, so equal
     * entries keep the order of the text. */
    kqip_node_t *cur = *list;
    while (cur->next != NULL && kqip_compare(node->ip, cur->next->ip) != KQIP_LESSER)
        cur = cur->next;
    node->next = cur->next;
    cur->next = node;
    return KQIP_SUCCESS;
}

// Hangs the whole of src in front of *dst without comparing addresses, so the joined list need not
// be in address order. The nodes move; src must not be freed through its old owner afterwards.
static void kq_prepend_list(kqip_node_t **dst, kqip_node_t *src)
{
    if (src == NULL)
        return;
    kqip_node_t *last = src;
    while (last->next != NULL)
        last = last->next;
    last->next = *dst;
    *dst = src;
}

KQIP_RET kqvar_add(kqip_var_t *dst, kqip_var_t *src)
{
    if (dst == NULL || src == NULL)
        return KQIP_ARG_ERR;
    // Working from a copy leaves src untouched, lets dst and src be the same variable, and means
    // that a failed allocation has not changed dst.
    kqip_var_t *copy = kqvar_deep_copy(src);
    if (copy == NULL)
        return KQIP_ALLOC_ERR;
    kq_prepend_list(&dst->head, copy->head);
    kq_prepend_list(&dst->neg_head, copy->neg_head);
    // The nodes belong to dst now. Without clearing these heads, kqvar_free would release entries
    // that dst still uses.
    copy->head = copy->neg_head = NULL;
    kqvar_free(copy);
    return KQIP_SUCCESS;
}

// Reports a conflict when a negated entry covers a positive one completely. With either list empty
// there is nothing to compare, and the variable passes.
KQIP_RET kqvar_validate(kqip_var_t *var)
{
    if (var == NULL || var->head == NULL || var->neg_head == NULL)
        return KQIP_SUCCESS;
    for (kqip_node_t *p = var->head; p != NULL; p = p->next) {
        for (kqip_node_t *n = var->neg_head; n != NULL; n = n->next) {
            /* Entries of different families never conflict: a negated
             * IPv4 network does not exclude a mapped IPv6 address from
             * the variable either. */
            if (n->ip->family != p->ip->family)
                continue;
            if (kqip_bits(n->ip) <= kqip_bits(p->ip) &&
                kqip_contains(n->ip, p->ip) == KQIP_CONTAINS)
                return KQIP_CONFLICT;
        }
    }
    return KQIP_SUCCESS;
}

/* Matching ']' of the '[' at str, searched no further than end. */
static const char *kq_find_close(const char *str, const char *end)
{
    // The '[' at str raises depth to 1, so the first return to 0 is its partner: in "[a,[b],c]"
    // the ']' after b only lowers depth from 2 to 1.
    int depth = 0;
    for (; str < end; str++) {
        if (*str == '[')
            depth++;
        else if (*str == ']')
            depth--;
        if (depth == 0)
            return str;
    }
    return NULL;
}

const char *_find_end_token(const char *str)
{
    if (str == NULL)
        return NULL;
    return kq_find_close(str, str + strlen(str));
}

static int kq_ends_token(char c)
{
    return c == '\0' || kq_isspace(c) || c == ']' || c == ',';
}

/* A "$name" reference: a copy of the named variable, negated whole when
 * asked, goes in front of var's lists. */
static KQIP_RET kq_add_reference(vartable_t *table, kqip_var_t *var,
                                 const char *token, int negated)
{
    kqip_var_t *found = kqvt_lookup_var(table, token);
    if (found == NULL)
        return KQIP_LOOKUP_FAILURE;
    // kqvar_add makes its own copy, so this one is released on each return path. It exists so that
    // negating does not alter the variable in the table.
    std::unique_ptr<kqip_var_t, decltype(&kqvar_free)> copy(kqvar_deep_copy(found),
                                                            kqvar_free);
    if (!copy)
        return KQIP_ALLOC_ERR;
    if (negated) {
        // Swapping the lists would turn a positive "any" into a negated one, so it is refused
        // before the swap. A variable without positive entries has no first entry to test.
        kqip_node_t *first = copy->head;
        if (first != NULL && ((first->flags & KQIP_ANY) || !kqip_is_set(first->ip)))
            return KQIP_NOT_ANY;
        _negate_lists(copy.get());
    }
    return kqvar_add(var, copy.get());
}

static KQIP_RET kq_add_address(kqip_var_t *var, const char *token, int negated)
{
    if (negated && strcasecmp(token, "any") == 0)
        return KQIP_NOT_ANY;
    KQIP_RET status;
    kqip_node_t *node = kqipnode_alloc(token, &status);
    if (node == NULL)
        return status;
    if (negated) {
        _negate_node(node);
        /* A negated 0.0.0.0 or :: would be a negated "any". */
        if (!kqip_is_set(node->ip)) {
            kq_free_node(node);
            return KQIP_NOT_ANY;
        }
    }
    // The list takes over the node. Its flag and the list chosen here both come from negated, so
    // they agree.
    return kqvar_add_node(var, node, negated);
}

/* The list text between str and end; nested lists recurse on the text
 * strictly between their brackets. */
static KQIP_RET kq_parse_range(vartable_t *table, kqip_var_t *var, const char *str,
                               const char *end, int negation)
{
    while (str < end) {
        if (kq_isspace(*str) || *str == ',') {
            str++;
            continue;
        }
        int n = 0;
        for (; str < end && *str == '!'; str++)
            n ^= 1;
        int negated = negation ^ n;

        /* The first character never ends the token, so "! 10.0.0.1"
         * keeps its blank and the address parser skips it. */
        const char *tok = str;
        // If the text ends right after a '!', tok equals end and must not be read; the token is
        // then empty.
        const char *stop = tok < end ? tok + 1 : end;
        while (stop < end && !kq_ends_token(*stop))
            stop++;
        char first = tok < end ? *tok : '\0';

        if (first == '[') {
            const char *close = kq_find_close(tok, end);
            if (close == NULL)
                return KQIP_UNMATCHED_BRACKET;
            // close becomes the end of the inner range, so a bracket inside cannot pair with one
            // outside it.
            KQIP_RET rc = kq_parse_range(table, var, tok + 1, close, negated);
            if (rc != KQIP_SUCCESS)
                return rc;
            str = close + 1;
            continue;
        }
        // A ']' at the start of a token is accepted only as the last character of the range.
        if (first == ']')
            return tok + 1 == end ? KQIP_SUCCESS : KQIP_UNMATCHED_BRACKET;

        // The lookup and the address parser take terminated strings, while the token is a slice of
        // a longer text.
        CharPtr token(strndup(tok, stop - tok), free);
        if (!token)
            return KQIP_ALLOC_ERR;
        KQIP_RET rc = first == '$' ? kq_add_reference(table, var, token.get(), negated)
                                   : kq_add_address(var, token.get(), negated);
        if (rc != KQIP_SUCCESS)
            return rc;
        if (stop >= end)
            return KQIP_SUCCESS;
        // stop rests on the character that ended the token, which is stepped over here.
        str = stop + 1;
    }
    return KQIP_SUCCESS;
}

// Adds the entries of str to whatever var already holds, without validating the result. Empty or
// blank text succeeds and adds nothing.
KQIP_RET kqvar_parse_iplist(vartable_t *table, kqip_var_t *var, const char *str,
                            int negation)
{
    if (table == NULL || var == NULL || str == NULL)
        return KQIP_ARG_ERR;
    return kq_parse_range(table, var, str, str + strlen(str), negation);
}

// Splits "NAME list" into name and list text, parses the list and validates it. The caller owns
// the result, which is not yet linked into table. References are looked up in table, so a NULL
// table ends in KQIP_ARG_ERR.
kqip_var_t *kqvar_alloc(vartable_t *table, const char *variable, KQIP_RET *status)
{
    KQIP_RET dummy;
    if (status == NULL)
        status = &dummy;
    if (variable == NULL || *variable == '\0') {
        *status = KQIP_ARG_ERR;
        return NULL;
    }
    std::unique_ptr<kqip_var_t, decltype(&kqvar_free)> var(_alloc_var(), kqvar_free);
    if (!var) {
        *status = KQIP_ALLOC_ERR;
        return NULL;
    }

    while (kq_isspace(*variable) || *variable == '\\')
        variable++;
    const char *rest = variable;
    while (*rest != '\0' && !kq_isspace(*rest) && *rest != '\\')
        rest++;

    // Text made only of blanks or backslashes has been skipped to its terminator by now and is
    // refused here too.
    char first = *variable;
    if (!kq_isalnum(first) && first != '$' && first != '!') {
        *status = KQIP_ARG_ERR;
        return NULL;
    }
    var->name = strndup(variable, rest - variable);
    if (var->name == NULL) {
        *status = KQIP_ALLOC_ERR;
        return NULL;
    }

    KQIP_RET rc = kqvar_parse_iplist(table, var.get(), rest, 0);
    if (rc == KQIP_SUCCESS && var->head != NULL && (var->head->flags & KQIP_ANY) &&
        (var->head->flags & KQIP_NEGATED))
        rc = KQIP_NOT_ANY;
    if (rc == KQIP_SUCCESS)
        rc = kqvar_validate(var.get());
    *status = rc;
    // release hands the variable to the caller; on failure the unique_ptr frees it with the
    // entries parsed so far.
    return rc == KQIP_SUCCESS ? var.release() : NULL;
}

/* Membership, shared by both families: cont is the family's fast test. */
static int kq_ip_in(kqip_var_t *var, const kqip_t *ip,
                    int (*cont)(const kqip_t *, const kqip_t *))
{
    // Without positive entries each address starts as matched, and the negated list alone decides.
    int matched = var->head == NULL;
    // An unset entry means "any" and matches both families; otherwise the family is checked before
    // cont, which does not check it.
    for (kqip_node_t *p = var->head; p != NULL && !matched; p = p->next)
        if (!kqip_is_set(p->ip) || (p->ip->family == ip->family && cont(p->ip, ip)))
            matched = 1;
    if (!matched)
        return 0;
    for (kqip_node_t *n = var->neg_head; n != NULL; n = n->next)
        if (n->ip->family == ip->family && cont(n->ip, ip))
            return 0;
    return 1;
}

static int _kqvar_ip_in4(kqip_var_t *var, const kqip_t *ip)
{
    return kq_ip_in(var, ip, kqip_fast_cont4);
}

static int _kqvar_ip_in6(kqip_var_t *var, const kqip_t *ip)
{
    return kq_ip_in(var, ip, kqip_fast_cont6);
}

int kqvar_ip_in(kqip_var_t *var, const kqip_t *ip)
{
    if (var == NULL || ip == NULL)
        return 0;
    return ip->family == AF_INET ? _kqvar_ip_in4(var, ip) : _kqvar_ip_in6(var, ip);
}

// Pairs the positive entries of both variables one to one, whatever their order. Entries are
// matched by kqip_compare, so prefix lengths do not count.
KQIP_RET kqvar_compare(kqip_var_t *one, kqip_var_t *two)
{
    if (one == NULL && two == NULL)
        return KQIP_EQUAL;
    if (one == NULL || two == NULL)
        return KQIP_FAILURE;

    std::vector<kqip_node_t *> others;
    for (kqip_node_t *n = two->head; n != NULL; n = n->next)
        others.push_back(n);
    // Marks the entries already used, so duplicates must occur equally often: a, a, b against a,
    // b, b fails at the second a.
    std::vector<bool> paired(others.size(), false);

    size_t count = 0;
    for (kqip_node_t *n = one->head; n != NULL; n = n->next, count++) {
        size_t j = 0;
        while (j < others.size() &&
               (paired[j] || kqip_compare(n->ip, others[j]->ip) != KQIP_EQUAL))
            j++;
        if (j == others.size())
            return KQIP_FAILURE;
        paired[j] = true;
    }
    // All of one's entries found a partner; unequal counts mean that two has some left over.
    return count == others.size() ? KQIP_EQUAL : KQIP_FAILURE;
}

void kqip_set_print(FILE *f, kqip_node_t *p)
{
    if (f == NULL)
        return;
    for (; p != NULL; p = p->next) {
        if (p->ip == NULL)
            continue;
        // The text lives in kqip_to_str's static buffer, so it is printed before the next call.
        // The blank in the second format keeps both kinds aligned.
        fprintf(f, (p->flags & KQIP_NEGATED) ? "\t!%s\n" : "\t %s\n",
                kqip_to_str(p->ip));
    }
}

void kqvar_print(FILE *f, kqip_var_t *var)
{
    if (f == NULL)
        return;
    // An empty positive list is reported like a missing variable, and the test also guards the
    // read of head->flags below.
    if (var == NULL || var->head == NULL) {
        fprintf(f, "[no variable]\n");
        return;
    }
    fprintf(f, "Name: %s\n", var->name != NULL ? var->name : "");
    if (var->mode != KQIP_LIST)
        return;
    if (var->head->flags & KQIP_ANY)
        fprintf(f, "\t%p: <any>\n", static_cast<void *>(var->head));
    else
        kqip_set_print(f, var->head);
}

int kqvar_flags(kqip_node_t *node)
{
    // -1 marks a missing node, because 0 is the ordinary value of a plain positive entry.
    return node == NULL ? -1 : node->flags;
}
