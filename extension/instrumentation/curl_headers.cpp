/*
 * The headers of curl transfers: the copy of each handle's request header list, the
 * response header lines curl hands to wyr_store_curl_response_headers, and the outgoing
 * trace headers.
 */
#include "instrumentation/curl_headers.h"
#include "instrumentation/curl_handles.h"
#include "instrumentation/trace_headers.h"
#include "instrumentation/wyr_instrumentation.h"
#include "wyr_engine.h"
#include "wyr_spans.h"
#include "wyr_strings.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define HEADER_NAME_SIZE 128
#define HEADER_VALUE_SIZE 256
#define TRACEPARENT_SIZE 64

/* ---- request header lists ---------------------------------------------------------------- */

/* The list as curl took it: the text curl made of each element at that moment, not the
 * application's values, which may be references it changes later (or a number whose
 * text depends on settings it changes). An element whose text only user code makes (an
 * object's __toString) cannot be made again without running that code a second time:
 * such a list is kept as false, a list the agent cannot repeat. */
static void header_list_copy(HashTable *list, zval *copy)
{
    array_init_size(copy, zend_hash_num_elements(list));
    zval *element;
    ZEND_HASH_FOREACH_VAL(list, element) {
        ZVAL_DEREF(element);
        zval line;
        if (Z_TYPE_P(element) == IS_OBJECT) {
            zval_ptr_dtor(copy);
            ZVAL_FALSE(copy);
            return;
        }
        if (Z_TYPE_P(element) == IS_ARRAY) {
            /* curl's text of an array (it warns as it makes it). */
            ZVAL_STRINGL(&line, "Array", sizeof "Array" - 1);
        } else {
            ZVAL_STR(&line, zval_get_string(element));
        }
        zend_hash_next_index_insert_new(Z_ARRVAL_P(copy), &line);
    }
    ZEND_HASH_FOREACH_END();
}

void curl_request_headers_follow(zval *handle, zval *value)
{
    if (!zval_is_object(handle) || !value) {
        return;
    }
    if (Z_TYPE_P(value) == IS_ARRAY) {
        zend_long number = curl_handle_number(handle);
        /* An empty list clears curl's headers; the copy follows. */
        if (zend_hash_num_elements(Z_ARRVAL_P(value)) == 0) {
            curl_request_headers_drop(number);
            return;
        }
        zval copy;
        header_list_copy(Z_ARRVAL_P(value), &copy);
        curl_request_headers_set_by_id(number, &copy);
        zval_ptr_dtor(&copy);
        return;
    }
    /* Before PHP 8 curl took an object's property table as the list (from 8 on it refuses
     * anything but an array). A copy is kept: the object may change afterwards. */
    if (Z_TYPE_P(value) == IS_OBJECT && curl_takes_object_as_list()) {
        HashTable *properties = Z_OBJPROP_P(value);
        if (properties) {
            zval list;
            ZVAL_ARR(&list, zend_array_dup(properties));
            curl_request_headers_follow(handle, &list);
            zval_ptr_dtor(&list);
        }
    }
}

/* ---- response headers ----------------------------------------------------------------------- */

void curl_response_headers_add(zval *handle, zval *line)
{
    if (!zval_is_nonempty_string(line) || !zval_is_object(handle)) {
        return;
    }
    curl_response_headers_add_by_id(curl_handle_number(handle), line);
}

int curl_response_headers_add_by_id(zend_long number, zval *line)
{
    if (!zval_is_nonempty_string(line)) {
        return 0;
    }
    zval *headers = curl_response_headers_array(number);
    if (!headers) {
        return 0;
    }
    const char *text = Z_STRVAL_P(line);
    /* Every response of the transfer (redirects, interim responses) adds to one array:
     * a later line replaces an earlier one of the same name, so the final response's
     * values win and a redirect's Location stays. A status line has no name. */
    char name[HEADER_NAME_SIZE] = {0};
    char value[HEADER_VALUE_SIZE] = {0};
    header_split(text, name, sizeof name, value, sizeof value);
    if (name[0]) {
        zval element;
        ZVAL_STRING(&element, value);
        zend_symtable_str_update(Z_ARRVAL_P(headers), name, strlen(name), &element);
    }
    return 1;
}

void curl_install_header_callback(zval *handle)
{
    if (!zval_is_object(handle)) {
        return;
    }
    zval *option = constant_value_dup("CURLOPT_HEADERFUNCTION");
    if (!option) {
        return;
    }
    zval callback;
    ZVAL_STRING(&callback, "wyr_store_curl_response_headers");
    zval *result = call_function_by_name("curl_setopt", 3, handle, option, &callback);
    zval_free(&result);
    zval_ptr_dtor(&callback);
    zval_free(&option);
}

/* ---- outgoing trace headers ------------------------------------------------------------------------ */

static void list_append_header(zval *list, const char *name, const char *value)
{
    char *line = header_line_format(name, value);
    if (line) {
        add_next_index_string(list, line);
        free(line);
    }
}

int curl_inject_trace_headers(zval *handle, zval *app_list, span_node *node, int async)
{
    /* A list the agent cannot repeat stays curl's own: no trace headers rather than
     * other lines than the application's. */
    if (!zval_is_object(handle) || !node || (app_list && !zval_is_array(app_list))) {
        return 0;
    }
    zval *option = constant_value_dup("CURLOPT_HTTPHEADER");
    if (!option) {
        return 0;
    }
    zval merged;
    array_init(&merged);

    const char *key = WYR_G(license_key);
    size_t key_len = key ? strlen(key) : 0;
    if (key_len >= 12) {
        list_append_header(&merged, TRACE_HEADER_ID, key + key_len - 12);
    }

    span_ensure_id(node);
    char traceparent[TRACEPARENT_SIZE];
    snprintf(traceparent, sizeof traceparent, "00-%s-%s-01", WYR_G(trace_id) ? WYR_G(trace_id) : "",
             node->detail.span_id);
    list_append_header(&merged, TRACE_HEADER_PARENT, traceparent);

    const char *app_id = WYR_G(app_id);
    if (WYR_G(transaction_type) == 1 && app_id && app_id[0]) {
        char *origin = origin_header_value(WYR_G(origin_flow), app_id, async, (int)WYR_G(origin_async));
        if (origin) {
            list_append_header(&merged, TRACE_HEADER_ORIGIN, origin);
            free(origin);
        }
    }

    if (zval_is_array(app_list)) {
        zval *element;
        ZEND_HASH_FOREACH_VAL(Z_ARRVAL_P(app_list), element) {
            zval *value = element;
            ZVAL_DEREF(value);
            if (Z_TYPE_P(value) == IS_STRING &&
                header_line_is_trace_header(Z_STRVAL_P(value), Z_STRLEN_P(value))) {
                continue;
            }
            Z_TRY_ADDREF_P(value);
            zend_hash_next_index_insert(Z_ARRVAL(merged), value);
        }
        ZEND_HASH_FOREACH_END();
    }

    zval *result = call_function_by_name("curl_setopt", 3, handle, option, &merged);
    zval_free(&result);
    zval_ptr_dtor(&merged);
    zval_free(&option);
    return 1;
}
