/*
 * The only writers of an intercepted call's span detail. Every text stored is the
 * node's own heap copy, cut to SPAN_DETAIL_TEXT_LIMIT bytes at a character boundary, so
 * one bulk statement or a huge header cannot grow the worker's memory without bound.
 * Header values that carry credentials are recorded as "[masked]", as in the payload.
 */
#include "instrumentation/curl_lines.h"
#include "instrumentation/instrumentation.h"
#include "wyr_engine.h"
#include "wyr_json.h"
#include "wyr_strings.h"

#include <stdlib.h>
#include <string.h>

char *text_dup_bounded(const char *text, size_t limit)
{
    if (!text) {
        return NULL;
    }
    size_t len = strlen(text);
    if (len > limit) {
        len = limit;
        /* Never keep the first bytes of a UTF-8 character without its continuation. */
        while (len > 0 && ((unsigned char)text[len] & 0xC0) == 0x80) {
            len--;
        }
    }
    char *copy = (char *)malloc(len + 1);
    if (!copy) {
        return NULL;
    }
    memcpy(copy, text, len);
    copy[len] = 0;
    return copy;
}

static void text_store(char **field, const char *text)
{
    free_and_null(field);
    *field = text_dup_bounded(text, SPAN_DETAIL_TEXT_LIMIT);
}

/* Drops a name: frees a copy, forgets a constant. */
static void name_release(span_detail *d, char **field, uint32_t constant_bit)
{
    if (d->constant_names & constant_bit) {
        *field = NULL;
        d->constant_names &= ~constant_bit;
    } else {
        free_and_null(field);
    }
}

/* At most 15 characters and a zero; a byte loop, since components are a few letters. */
static void component_store(span_detail *d, const char *component)
{
    memset(d->component, 0, sizeof d->component);
    for (size_t i = 0; i < sizeof d->component - 1 && component[i]; i++) {
        d->component[i] = component[i];
    }
}

void span_detail_set_call(span_detail *d, const char *class_name, const char *function_name,
                          const char *component, uint32_t operation_flag)
{
    if (!d) {
        return;
    }
    name_release(d, &d->class_name, SPAN_CONSTANT_CLASS_NAME);
    d->class_name = text_dup_bounded(class_name, SPAN_DETAIL_TEXT_LIMIT);
    name_release(d, &d->function_name, SPAN_CONSTANT_FUNCTION_NAME);
    d->function_name = text_dup_bounded(function_name, SPAN_DETAIL_TEXT_LIMIT);
    if (component) {
        component_store(d, component);
    }
    d->operation_flag = operation_flag;
}

void span_detail_set_call_constant(span_detail *d, const char *class_name, const char *function_name,
                                   const char *component, uint32_t operation_flag)
{
    if (!d) {
        return;
    }
    /* A fresh node, the common case, has no names to drop. */
    if (UNEXPECTED(d->class_name || d->function_name)) {
        name_release(d, &d->class_name, SPAN_CONSTANT_CLASS_NAME);
        name_release(d, &d->function_name, SPAN_CONSTANT_FUNCTION_NAME);
    }
    d->class_name = (char *)class_name;
    d->function_name = (char *)function_name;
    d->constant_names |=
        (class_name ? SPAN_CONSTANT_CLASS_NAME : 0) | (function_name ? SPAN_CONSTANT_FUNCTION_NAME : 0);
    if (component) {
        component_store(d, component);
    }
    d->operation_flag = operation_flag;
}

void span_detail_set_keep(span_detail *d, uint32_t value)
{
    if (d) {
        d->keep_flag = value;
    }
}

void span_detail_set_host_port(span_detail *d, const char *host, int32_t port)
{
    if (!d) {
        return;
    }
    d->kind = 3;
    text_store(&d->host, host && host[0] ? host : "localhost");
    d->port = port;
}

void span_detail_set_database(span_detail *d, const char *database)
{
    if (!d) {
        return;
    }
    d->kind = 3;
    if (database) {
        text_store(&d->database, database);
    }
}

void span_detail_set_query(span_detail *d, const char *query)
{
    if (!d) {
        return;
    }
    d->kind = 1;
    if (query) {
        text_store(&d->query, query);
    }
}

void span_detail_set_url(span_detail *d, const char *url)
{
    if (!d) {
        return;
    }
    d->kind = 2;
    if (url) {
        text_store(&d->url, url);
    }
}

void span_detail_clear_kind(span_detail *d)
{
    if (d) {
        d->kind = 0;
    }
}

void span_detail_set_failure(span_detail *d, int32_t which)
{
    if (!d) {
        return;
    }
    if (which == 1) {
        d->fault_flag = 1;
    } else if (which == 0) {
        d->error_flag = 1;
    }
}

void span_detail_set_function_name(span_detail *d, const char *name)
{
    if (d) {
        name_release(d, &d->function_name, SPAN_CONSTANT_FUNCTION_NAME);
        d->function_name = text_dup_bounded(name, SPAN_DETAIL_TEXT_LIMIT);
    }
}

void span_detail_set_http_status(span_detail *d, int32_t status)
{
    if (d) {
        d->http_status = status;
    }
}

/* The object's members in order, as many as fit in `limit` bytes of JSON: a list of
 * headers too long to record whole stays valid JSON. */
static char *json_object_bounded(HashTable *members, size_t limit)
{
    smart_str out = {};
    smart_str_appendc(&out, '{');
    zend_ulong index;
    zend_string *key;
    zval *value;
    size_t count = 0;
    ZEND_HASH_FOREACH_KEY_VAL(members, index, key, value) {
        size_t mark = ZSTR_LEN(out.s);
        if (count) {
            smart_str_appendc(&out, ',');
        }
        json_append_member_key(&out, key, index);
        zval_to_json(value, &out, 1);
        if (ZSTR_LEN(out.s) + 1 > limit) {
            ZSTR_LEN(out.s) = mark;
            break;
        }
        count++;
    }
    ZEND_HASH_FOREACH_END();
    smart_str_appendc(&out, '}');
    smart_str_0(&out);
    char *copy = str_dup(ZSTR_VAL(out.s));
    smart_str_free(&out);
    return copy;
}

/* The JSON text of a header array with the credentials masked, bounded. */
static char *headers_json_dup(zval *headers)
{
    zval masked;
    ZVAL_UNDEF(&masked);
    if (Z_TYPE_P(headers) == IS_ARRAY) {
        zval_masked_copy(headers, &masked, header_mask_rule, NULL);
        headers = &masked;
    }
    char *json = zval_to_json_dup(headers);
    if (json && strlen(json) > SPAN_DETAIL_TEXT_LIMIT) {
        free(json);
        json = Z_TYPE_P(headers) == IS_ARRAY
                   ? json_object_bounded(Z_ARRVAL_P(headers), SPAN_DETAIL_TEXT_LIMIT)
                   : NULL;
    }
    zval_ptr_dtor(&masked);
    return json;
}

/* One header line curl sends, stored as the object's member: the name before its colon
 * (127 bytes at most), the value after it less leading white space (255 at most); a later
 * line of the same name replaces an earlier one. A line without a name is no header. */
static void request_header_store(zval *headers, const char *line, size_t len, size_t name_len)
{
    if (name_len == 0) {
        return;
    }
    char name[128];
    char value[256];
    size_t n = name_len < sizeof name - 1 ? name_len : sizeof name - 1;
    memcpy(name, line, n);
    name[n] = 0;
    size_t start = name_len + 1;
    while (start < len &&
           (line[start] == ' ' || line[start] == '\t' || line[start] == '\v' || line[start] == '\f')) {
        start++;
    }
    size_t v = start < len ? len - start : 0;
    if (v > sizeof value - 1) {
        v = sizeof value - 1;
    }
    memcpy(value, line + start, v);
    value[v] = 0;
    zval element;
    ZVAL_STRING(&element, value);
    zend_symtable_str_update(Z_ARRVAL_P(headers), name, strlen(name), &element);
}

/* The lines curl sends of one element of the list (the text up to its first NUL): none
 * for an element it does not send, the name of a "Name;" element with an empty value,
 * else every line of the element that has a name and a colon. */
static void request_header_element(zval *headers, const char *text, size_t len)
{
    len = strnlen(text, len);
    switch (curl_element_form_of(text, len)) {
    case CURL_ELEMENT_EMPTY_VALUE:
        request_header_store(headers, text, len, len - 1);
        break;
    case CURL_ELEMENT_SENT: {
        size_t offset = 0;
        curl_wire_line line;
        while (curl_wire_line_next(text, len, &offset, &line)) {
            const char *colon = (const char *)memchr(line.text, ':', line.len);
            if (colon) {
                request_header_store(headers, line.text, line.len, (size_t)(colon - line.text));
            }
        }
        break;
    }
    default:
        break;
    }
}

void span_detail_set_request_headers(span_detail *d, zval *header_list)
{
    if (!d || !header_list || Z_TYPE_P(header_list) != IS_ARRAY) {
        return;
    }
    zval headers;
    array_init(&headers);
    zval *line;
    ZEND_HASH_FOREACH_VAL(Z_ARRVAL_P(header_list), line) {
        ZVAL_DEREF(line);
        if (Z_TYPE_P(line) == IS_STRING) {
            request_header_element(&headers, Z_STRVAL_P(line), Z_STRLEN_P(line));
        }
    }
    ZEND_HASH_FOREACH_END();
    free_and_null(&d->request_headers_json);
    d->request_headers_json = headers_json_dup(&headers);
    zval_ptr_dtor(&headers);
}

void span_detail_set_response_headers(span_detail *d, zval *headers)
{
    if (!d || !headers) {
        return;
    }
    free_and_null(&d->response_headers_json);
    d->response_headers_json = headers_json_dup(headers);
}
