/*
 * Response facts: the status code, the Content-Length and the header lines of the
 * response as the engine holds them, read at request end for the record and by the
 * snippet's output handler.
 */
#include "wyr_response_facts.h"
#include "wyr_engine.h"
#include "wyr_strings.h"

#include <stdlib.h>
#include <string.h>

/* The white space isspace() accepts in the C locale. */
static inline int ascii_space(unsigned char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

zend_llist *response_header_list(void)
{
    return &SG(sapi_headers).headers;
}

void header_prefix_match(void *element, void *arg)
{
    sapi_header_struct *header = (sapi_header_struct *)element;
    header_match *match = (header_match *)arg;
    if (!header || !match || match->found || !header->header || !match->prefix) {
        return;
    }
    if (header->header_len <= match->prefix_len ||
        strnicmp_safe(header->header, match->prefix, match->prefix_len) != 0) {
        return;
    }
    const char *rest = header->header + match->prefix_len;
    while (ascii_space((unsigned char)*rest)) {
        rest++;
    }
    match->found = str_dup(rest);
}

int32_t response_content_length(void)
{
    header_match match = {"content-length:", sizeof("content-length:") - 1, NULL};
    zend_llist_apply_with_argument(response_header_list(), header_prefix_match, &match);
    if (!match.found) {
        return 0;
    }
    long length = strtol(match.found, NULL, 10);
    free(match.found);
    /* A length beyond 32 bits is kept at the limit rather than wrapped into a wrong sign. */
    if (length > INT32_MAX) {
        return INT32_MAX;
    }
    if (length < INT32_MIN) {
        return INT32_MIN;
    }
    return (int32_t)length;
}

int32_t response_code(void)
{
    int code = SG(sapi_headers).http_response_code;
    return code < 1 ? 200 : (int32_t)code;
}

zval *response_headers_array(void)
{
    zval *headers = zval_new_array();
    zend_llist_position pos;
    for (sapi_header_struct *h = (sapi_header_struct *)zend_llist_get_first_ex(response_header_list(), &pos);
         h; h = (sapi_header_struct *)zend_llist_get_next_ex(response_header_list(), &pos)) {
        char name[128];
        char value[256];
        memset(name, 0, sizeof(name));
        memset(value, 0, sizeof(value));
        header_split(h->header, name, sizeof(name), value, sizeof(value));
        add_assoc_string_ex(headers, name, strlen(name), value);
    }
    return headers;
}
