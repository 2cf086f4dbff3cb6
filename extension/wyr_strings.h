/* C-string, header-line and response helpers. Case folding is ASCII. */
#ifndef WYR_STRINGS_H
#define WYR_STRINGS_H
#include "php_wyr.h"

char *str_dup(const char *text);
char *substr_dup(const char *text, int32_t start, int32_t end);
void free_and_null(char **place);
int strnicmp_safe(const char *a, const char *b, size_t n);
const char *str_find_ci(const char *text, const char *needle);
int32_t str_index_ci_n(const char *text, const char *needle, int32_t n);
char *mask_middle_sixth(const char *text);

char *header_line_format(const char *name, const char *value);
/* 1 for the headers whose values are never recorded in the clear (Authorization,
 * Proxy-Authorization, Cookie, Set-Cookie; any case). */
int header_name_is_secret(const char *name);
void header_split(const char *line, char *name, size_t name_size, char *value, size_t value_size);

/* The argument of header_prefix_match: the first response header line that begins with
 * `prefix` (any case) and is longer than it leaves its value, after the white space that
 * follows the prefix, in `found` (a C-heap copy the caller frees). */
struct header_match {
    const char *prefix;
    size_t prefix_len;
    char *found;
};

zend_llist *response_header_list(void);
void header_prefix_match(void *element, void *arg);
int32_t response_content_length(void);
int32_t response_code(void);
zval *response_headers_array(void);

#endif
