/* What the application's response says so far: status code, Content-Length and the
 * header lines the engine holds for it. */
#ifndef WYR_RESPONSE_FACTS_H
#define WYR_RESPONSE_FACTS_H
#include "php_wyr.h"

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
