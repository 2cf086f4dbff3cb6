#include "wyr_strings.h"

/* Placeholder: filled in by its own change. */
#include <stdlib.h>
#include <string.h>
char *str_dup(const char *text) { return text ? strdup(text) : NULL; }
char *substr_dup(const char *, int32_t, int32_t) { return NULL; }
void free_and_null(char **place) { if (place && *place) { free(*place); *place = NULL; } }
int strnicmp_safe(const char *, const char *, size_t) { return 0; }
const char *str_find_ci(const char *, const char *) { return NULL; }
int32_t str_index_ci_n(const char *, const char *, int32_t) { return -1; }
char *mask_middle_sixth(const char *text) { return str_dup(text); }
char *header_line_format(const char *, const char *) { return NULL; }
void header_split(const char *, char *, size_t, char *, size_t) {}
zend_llist *response_header_list(void) { return &SG(sapi_headers).headers; }
void header_prefix_match(void *, void *) {}
int32_t response_content_length(void) { return 0; }
int32_t response_code(void) { return 200; }
zval *response_headers_array(void) { return NULL; }
