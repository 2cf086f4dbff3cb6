/* C-string and header-line helpers. Case folding is ASCII. Engine-free. */
#ifndef WYR_STRINGS_H
#define WYR_STRINGS_H
#include <stddef.h>
#include <stdint.h>

char *str_dup(const char *text);
char *substr_dup(const char *text, int32_t start, int32_t end);
void free_and_null(char **place);
int strnicmp_safe(const char *a, const char *b, size_t n);
const char *str_find_ci(const char *text, const char *needle);
int32_t str_index_ci_n(const char *text, const char *needle, int32_t n);
char *mask_middle_sixth(const char *text);

/* ---- secrets: one rule for parameters, query strings, headers and URLs ---------------- */

#define WYR_MASKED_TEXT "[masked]"

/* 1 when a decoded parameter name contains pass, pwd, secret or token (any case). */
int param_name_is_secret(const char *name, size_t len);

enum header_mask_rule_kind {
    HEADER_KEEP = 0,
    HEADER_MASK = 1,       /* the whole value is a secret */
    HEADER_MASK_QUERY = 2, /* the value is a URL whose query may hold secrets */
};
/* What a request or response header's value needs before it leaves the process; the
 * name is matched without blanks or tabs around it. */
int header_mask_rule(const char *name, size_t len);

/* A copy of the text in which the value of every parameter whose decoded name is secret
 * reads "[masked]"; every other byte stays as it was. With text_is_url the parameters are
 * those after the first '?', else the whole text is a query string; either way they end
 * at the first '#'. Parameters are separated by '&'; a parameter without '=' has no
 * value. Owned (malloc) NUL-terminated text, its length in *out_len when given; NULL for
 * no text or no memory. */
char *secret_params_mask(const char *text, size_t len, int text_is_url, size_t *out_len);
/* The same masked text written into `out`, at most `room` bytes of it (no NUL added);
 * returns the whole masked text's length, which may exceed `room`. */
size_t secret_params_mask_into(const char *text, size_t len, int text_is_url, char *out, size_t room);

/* ---- caps on recorded texts ------------------------------------------------------------ */

/* Longest text the agent records from the application: messages, stack texts, queries. */
#define WYR_TEXT_CAP ((size_t)64 * 1024)
/* The length of the text's first `cap` bytes or less, ending at a UTF-8 character
 * boundary (a cut never splits a multi-byte sequence). */
size_t text_cap_len(const char *text, size_t len, size_t cap);

/* A request value the agent cuts (a parameter, a header, an argument, the query string)
 * says so: what is kept ends at a character boundary and the marker follows, all within
 * the cap. */
#define WYR_CUT_MARKER "[truncated]"
/* The bytes of the value kept before the marker when it is longer than `cap`; the whole
 * length when it fits (no marker then). */
size_t value_cap_len(const char *text, size_t len, size_t cap);

char *header_line_format(const char *name, const char *value);
void header_split(const char *line, char *name, size_t name_size, char *value, size_t value_size);

#endif
