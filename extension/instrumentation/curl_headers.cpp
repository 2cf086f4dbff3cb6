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
    zend_long number = curl_handle_number(handle);
    if (Z_TYPE_P(value) == IS_ARRAY) {
        /* curl holds the application's list now, in place of any the agent gave it. */
        curl_sent_headers_drop(number);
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

int curl_agent_call_running(void)
{
    return WYR_G(curl_agent_calls) != 0;
}

/* curl_setopt(handle, option, value) made by the agent: its interception records it (a
 * span when the call is recorded) but does not take the value for the application's. */
static void agent_setopt(zval *handle, zval *option, zval *value)
{
    WYR_G(curl_agent_calls)++;
    zval *result = call_function_by_name("curl_setopt", 3, handle, option, value);
    WYR_G(curl_agent_calls)--;
    zval_free(&result);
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
    agent_setopt(handle, option, &callback);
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

/* Appends the application's element less any trace header lines in it: the element
 * itself when it holds none (or curl does not send it), nothing when nothing else is
 * left, else the rest of its lines, as one element or more. */
static void list_append_without_trace_lines(zval *list, zval *element)
{
    zval *value = element;
    ZVAL_DEREF(value);
    if (Z_TYPE_P(value) == IS_STRING) {
        const char *text = Z_STRVAL_P(value);
        size_t len = strnlen(text, Z_STRLEN_P(value));
        if (!memchr(text, '\r', len) && !memchr(text, '\n', len)) {
            /* One line: kept or left out whole. */
            if (curl_element_form_of(text, len) != CURL_ELEMENT_NOT_SENT &&
                header_line_is_trace_header(text, len)) {
                return;
            }
            Z_TRY_ADDREF_P(value);
            zend_hash_next_index_insert(Z_ARRVAL_P(list), value);
            return;
        }
        char *rest = (char *)emalloc(len + 1);
        curl_element_part *parts = (curl_element_part *)safe_emalloc(len + 1, sizeof(curl_element_part), 0);
        int count = curl_element_without_trace_lines(text, len, rest, parts);
        for (int i = 0; i < count; i++) {
            add_next_index_stringl(list, rest + parts[i].start, parts[i].len);
        }
        efree(parts);
        efree(rest);
        if (count != CURL_LINES_UNCHANGED) {
            return;
        }
    }
    Z_TRY_ADDREF_P(value);
    zend_hash_next_index_insert(Z_ARRVAL_P(list), value);
}

static void list_append_all(zval *list, zval *more)
{
    zval *element;
    ZEND_HASH_FOREACH_VAL(Z_ARRVAL_P(more), element) {
        Z_TRY_ADDREF_P(element);
        zend_hash_next_index_insert(Z_ARRVAL_P(list), element);
    }
    ZEND_HASH_FOREACH_END();
}

/* Where the trace headers go among the application's lines: first, unless the first line
 * curl sends of the application's would then continue the agent's last one (it starts
 * with a blank, continuing, for servers that fold lines, the header before it: curl's
 * own, without the agent; the lines before it may be ones curl leaves out, such as a
 * Cookie on a redirect to another host); then last, unless a line of the application's
 * ends the header lines early (an empty one), which would send the trace headers as body;
 * then none. */
enum trace_place {
    TRACE_FIRST,
    TRACE_LAST,
    TRACE_NONE,
};

static trace_place trace_headers_place(HashTable *own)
{
    /* The first line sent may come after lines curl leaves out in some transfers. */
    bool looking = true;
    bool folded = false;
    bool ends = false;
    zval *element;
    ZEND_HASH_FOREACH_VAL(own, element) {
        zval *value = element;
        ZVAL_DEREF(value);
        if (Z_TYPE_P(value) != IS_STRING) {
            continue;
        }
        const char *text = Z_STRVAL_P(value);
        size_t len = strnlen(text, Z_STRLEN_P(value));
        if (looking && curl_element_form_of(text, len) != CURL_ELEMENT_NOT_SENT) {
            folded = curl_element_starts_folded(text, len);
            looking = !folded && curl_element_may_be_left_out(text, len);
        }
        ends = ends || curl_element_ends_headers(text, len);
    }
    ZEND_HASH_FOREACH_END();
    if (!folded) {
        return TRACE_FIRST;
    }
    return ends ? TRACE_NONE : TRACE_LAST;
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
    /* The application's lines first, less its trace header lines. */
    zval own;
    array_init(&own);
    if (zval_is_array(app_list)) {
        zval *element;
        ZEND_HASH_FOREACH_VAL(Z_ARRVAL_P(app_list), element) {
            list_append_without_trace_lines(&own, element);
        }
        ZEND_HASH_FOREACH_END();
    }
    trace_place place = trace_headers_place(Z_ARRVAL(own));
    if (place == TRACE_NONE) {
        zval_ptr_dtor(&own);
        zval_free(&option);
        return 0;
    }

    zval merged;
    array_init(&merged);
    if (place == TRACE_LAST) {
        list_append_all(&merged, &own);
    }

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
    if (place == TRACE_FIRST) {
        list_append_all(&merged, &own);
    }
    zval_ptr_dtor(&own);

    agent_setopt(handle, option, &merged);
    curl_sent_headers_set(curl_handle_number(handle), &merged);
    zval_ptr_dtor(&merged);
    zval_free(&option);
    return 1;
}

void curl_app_headers_restore(zval *handle)
{
    if (!zval_is_object(handle)) {
        return;
    }
    zend_long number = curl_handle_number(handle);
    if (!curl_sent_headers_get(number)) {
        return;
    }
    zval *app_list = curl_request_headers_get(number);
    zval *option = app_list && !zval_is_array(app_list) ? NULL : constant_value_dup("CURLOPT_HTTPHEADER");
    if (option) {
        /* The copy holds the texts curl made of the application's elements; no copy: the
         * application left curl no list. (A list the agent cannot repeat is never replaced
         * by the agent's: curl holds it already.) */
        zval none;
        array_init(&none);
        agent_setopt(handle, option, zval_is_array(app_list) ? app_list : &none);
        zval_ptr_dtor(&none);
        zval_free(&option);
    }
    curl_sent_headers_drop(number);
}
