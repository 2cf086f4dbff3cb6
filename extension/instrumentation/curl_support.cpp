/*
 * Curl support: what one curl call learns for a later one, kept per request in the
 * curl_maps arrays under "index" and the handle's number; the response-header lines
 * that curl hands to wyr_store_curl_response_headers; the outgoing trace headers; and
 * the child spans of finished multi transfers.
 *
 * The agent's copy of a handle's header list must always be what curl holds: it is
 * re-sent with the trace headers, so a stale copy would bring back headers that the
 * application cleared (a credential for another host) or drop ones it set.
 */
#include "instrumentation/curl_support.h"
#include "instrumentation/instrumentation.h"
#include "instrumentation/trace_headers.h"
#include "instrumentation/url_secrets.h"
#include "instrumentation/wyr_instrumentation.h"
#include "wyr_engine.h"
#include "wyr_spans.h"
#include "wyr_strings.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define KEY_SIZE 32
#define HEADER_NAME_SIZE 128
#define HEADER_VALUE_SIZE 256
#define TRACEPARENT_SIZE 64
/* The number of CURLOPT_HTTPHEADER, fixed in curl's interface. */
#define CURLOPT_HTTPHEADER_NUMBER 10023

/* ---- keys and tables ------------------------------------------------------------------ */

zend_long curl_handle_number(zval *handle)
{
    return (zend_long)zval_object_handle(handle);
}

static size_t key_format(char *key, zend_long number)
{
    int n = snprintf(key, KEY_SIZE, "index%ld", (long)(int32_t)number);
    return n > 0 ? (size_t)n : 0;
}

/* The request's table behind one of the curl_maps values, writable; NULL outside a
 * request. */
static HashTable *table_of(zval *map)
{
    if (!zval_is_array(map)) {
        return NULL;
    }
    SEPARATE_ARRAY(map);
    return Z_ARRVAL_P(map);
}

static zval *table_find(zval *map, zend_long number)
{
    if (!zval_is_array(map)) {
        return NULL;
    }
    char key[KEY_SIZE];
    size_t len = key_format(key, number);
    return zend_hash_str_find(Z_ARRVAL_P(map), key, len);
}

static void table_drop(zval *map, zend_long number)
{
    HashTable *table = table_of(map);
    if (table) {
        char key[KEY_SIZE];
        size_t len = key_format(key, number);
        zend_hash_str_del(table, key, len);
    }
}

/* Stores a new reference to the value (arrays are copied on write). */
static zval *table_store(zval *map, zend_long number, zval *value)
{
    HashTable *table = table_of(map);
    if (!table) {
        return NULL;
    }
    char key[KEY_SIZE];
    size_t len = key_format(key, number);
    zval copy;
    ZVAL_COPY(&copy, value);
    return zend_hash_str_update(table, key, len, &copy);
}

/* The array stored under the number, made empty when there is none; NULL outside a
 * request. */
static zval *table_array(zval *map, zend_long number)
{
    zval *found = table_find(map, number);
    if (found && Z_TYPE_P(found) == IS_ARRAY) {
        SEPARATE_ARRAY(found);
        return found;
    }
    zval empty;
    array_init(&empty);
    zval *stored = table_store(map, number, &empty);
    zval_ptr_dtor(&empty);
    if (stored) {
        SEPARATE_ARRAY(stored);
    }
    return stored;
}

/* ---- request header lists ---------------------------------------------------------------- */

int curl_request_headers_set(zval *handle, zval *header_list)
{
    if (!zval_is_true_safe(header_list) || !zval_is_array(header_list) || !zval_is_object(handle)) {
        return 0;
    }
    curl_request_headers_set_by_id(curl_handle_number(handle), header_list);
    return 1;
}

void curl_request_headers_set_by_id(zend_long number, zval *header_list)
{
    if (header_list) {
        table_store(WYR_G(curl_request_headers), number, header_list);
    }
}

zval *curl_request_headers_get(zend_long number)
{
    return table_find(WYR_G(curl_request_headers), number);
}

void curl_request_headers_drop(zend_long number)
{
    table_drop(WYR_G(curl_request_headers), number);
}

void curl_request_headers_follow(zval *handle, zval *value)
{
    if (!zval_is_object(handle) || !value) {
        return;
    }
    if (Z_TYPE_P(value) == IS_ARRAY) {
        /* An empty list clears curl's headers; the copy follows. */
        if (!curl_request_headers_set(handle, value)) {
            curl_request_headers_drop(curl_handle_number(handle));
        }
        return;
    }
#if PHP_VERSION_ID < 80000
    /* Before PHP 8 curl took an object's property table as the list (from 8 on it refuses
     * anything but an array). A copy is kept: the object may change afterwards. */
    if (Z_TYPE_P(value) == IS_OBJECT) {
        HashTable *properties = Z_OBJPROP_P(value);
        if (properties) {
            zval list;
            ZVAL_ARR(&list, zend_array_dup(properties));
            curl_request_headers_follow(handle, &list);
            zval_ptr_dtor(&list);
        }
    }
#endif
}

void curl_easy_number_forget(zend_long number)
{
    curl_request_headers_drop(number);
    curl_response_headers_drop(number);
    async_span_id_drop(number);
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
    zval *headers = table_array(WYR_G(curl_response_headers), number);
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

zval *curl_response_headers_get(zend_long number)
{
    return table_find(WYR_G(curl_response_headers), number);
}

void curl_response_headers_drop(zend_long number)
{
    table_drop(WYR_G(curl_response_headers), number);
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

/* ---- multi handles ----------------------------------------------------------------------------- */

void multi_handles_add(zend_long multi, zval *easy)
{
    zval *list = table_array(WYR_G(multi_handles), multi);
    if (list && easy) {
        Z_TRY_ADDREF_P(easy);
        zend_hash_next_index_insert(Z_ARRVAL_P(list), easy);
    }
}

zval *multi_handles_get(zend_long multi)
{
    return table_find(WYR_G(multi_handles), multi);
}

void multi_handles_remove(zend_long multi, zend_long easy)
{
    zval *list = multi_handles_get(multi);
    if (!list || Z_TYPE_P(list) != IS_ARRAY) {
        return;
    }
    SEPARATE_ARRAY(list);
    zend_ulong index;
    zend_string *key;
    zval *element;
    ZEND_HASH_FOREACH_KEY_VAL(Z_ARRVAL_P(list), index, key, element) {
        if (zval_is_object(element) && curl_handle_number(element) == easy) {
            if (key) {
                zend_hash_del(Z_ARRVAL_P(list), key);
            } else {
                zend_hash_index_del(Z_ARRVAL_P(list), index);
            }
            break;
        }
    } ZEND_HASH_FOREACH_END();
}

void multi_handles_drop(zend_long multi)
{
    table_drop(WYR_G(multi_handles), multi);
}

int multi_reported_test(zend_long multi, zend_long easy)
{
    zval *set = table_find(WYR_G(multi_reported), multi);
    if (!set || Z_TYPE_P(set) != IS_ARRAY) {
        return 0;
    }
    char key[KEY_SIZE];
    size_t len = key_format(key, easy);
    return zend_hash_str_exists(Z_ARRVAL_P(set), key, len) ? 1 : 0;
}

void multi_reported_set(zend_long multi, zend_long easy)
{
    zval *set = table_array(WYR_G(multi_reported), multi);
    if (set) {
        char key[KEY_SIZE];
        size_t len = key_format(key, easy);
        zval yes;
        ZVAL_TRUE(&yes);
        zend_hash_str_update(Z_ARRVAL_P(set), key, len, &yes);
    }
}

void multi_reported_clear(zend_long multi, zend_long easy)
{
    zval *set = table_find(WYR_G(multi_reported), multi);
    if (set && Z_TYPE_P(set) == IS_ARRAY) {
        SEPARATE_ARRAY(set);
        char key[KEY_SIZE];
        size_t len = key_format(key, easy);
        zend_hash_str_del(Z_ARRVAL_P(set), key, len);
    }
}

void multi_reported_drop(zend_long multi)
{
    table_drop(WYR_G(multi_reported), multi);
}

void async_span_id_set(zend_long easy, const char *id)
{
    if (!id) {
        return;
    }
    zval text;
    ZVAL_STRING(&text, id);
    table_store(WYR_G(async_span_ids), easy, &text);
    zval_ptr_dtor(&text);
}

const char *async_span_id_get(zend_long easy)
{
    zval *id = table_find(WYR_G(async_span_ids), easy);
    return zval_is_nonempty_string(id) ? Z_STRVAL_P(id) : NULL;
}

void async_span_id_drop(zend_long easy)
{
    table_drop(WYR_G(async_span_ids), easy);
}

/* ---- curl_getinfo -------------------------------------------------------------------------------- */

static zval *cached_constant(zval **place, const char *name)
{
    if (!*place) {
        *place = constant_value_dup(name);
    }
    return *place;
}

zval *curlinfo_effective_url(void)
{
    return cached_constant(&WYR_G(curlinfo_effective_url), "CURLINFO_EFFECTIVE_URL");
}

zval *curlinfo_http_code(void)
{
    return cached_constant(&WYR_G(curlinfo_http_code), "CURLINFO_HTTP_CODE");
}

zval *curlinfo_total_time(void)
{
    return cached_constant(&WYR_G(curlinfo_total_time), "CURLINFO_TOTAL_TIME");
}

zval *curl_info(zval *handle, zval *option)
{
    if (!handle || !option) {
        return NULL;
    }
    return call_function_by_name("curl_getinfo", 2, handle, option, NULL);
}

char *curl_effective_url_masked(zval *handle)
{
    zval *url = curl_info(handle, curlinfo_effective_url());
    char *masked = zval_is_nonempty_string(url) ? url_mask_secrets(Z_STRVAL_P(url)) : NULL;
    zval_free(&url);
    return masked;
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
    if (!zval_is_object(handle) || !node) {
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
            if (Z_TYPE_P(value) == IS_STRING && header_line_is_trace_header(Z_STRVAL_P(value), Z_STRLEN_P(value))) {
                continue;
            }
            Z_TRY_ADDREF_P(value);
            zend_hash_next_index_insert(Z_ARRVAL(merged), value);
        } ZEND_HASH_FOREACH_END();
    }

    zval *result = call_function_by_name("curl_setopt", 3, handle, option, &merged);
    zval_free(&result);
    zval_ptr_dtor(&merged);
    zval_free(&option);
    return 1;
}

/* ---- finished multi transfers ------------------------------------------------------------------------ */

/* The child span of one finished transfer, pushed onto the finished list. */
static void multi_transfer_span(zval *easy, zend_long easy_no, int32_t code, span_node *parent, uint64_t now)
{
    span_node *child = span_node_new();
    if (!child) {
        return;
    }
    child->seq = WYR_G(next_span_seq)++;
    child->state = SPAN_STATE_FINISHED;
    child->parent = parent;
    parent->child_count++;
    child->start_ms = now;
    child->end_ms = now;

    zval *total = curl_info(easy, curlinfo_total_time());
    if (total && Z_TYPE_P(total) == IS_DOUBLE && Z_DVAL_P(total) > 0 && Z_DVAL_P(total) < 1e12) {
        uint64_t took = (uint64_t)(Z_DVAL_P(total) * 1000.0);
        if (took <= now) {
            child->start_ms = now - took;
        }
    }
    zval_free(&total);

    span_detail *d = &child->detail;
    span_detail_set_call(d, NULL, "curl_multi_exec", "HTTP", 1);
    span_detail_set_keep(d, 1);
    d->async_flag = 1;
    char *url = curl_effective_url_masked(easy);
    if (url) {
        span_detail_set_url(d, url);
        free(url);
    }
    if (code >= 400) {
        span_detail_set_failure(d, 1);
    } else if (code == 0) {
        /* Ended without any response: refused, timed out, failed name lookup. */
        span_detail_set_failure(d, 0);
    }
    span_detail_set_http_status(d, code);
    const char *id = async_span_id_get(easy_no);
    if (id) {
        snprintf(d->span_id, sizeof d->span_id, "%.16s", id);
    }
    if (WYR_G(capture_httpcall_metadata)) {
        span_detail_set_request_headers(d, curl_request_headers_get(easy_no));
        span_detail_set_response_headers(d, curl_response_headers_get(easy_no));
        curl_response_headers_drop(easy_no);
    }
    /* A transfer is what the application waited for: never pruned away. */
    child->significant = 1;
    finished_spans_push(child);
}

/* Whether curl has told the application that the transfer ended in an error: the
 * engine keeps the error of the message that curl_multi_info_read handed out. */
static int curl_transfer_failed(zval *easy)
{
    zval *error = call_function_by_name("curl_errno", 1, easy, NULL, NULL);
    int failed = error && Z_TYPE_P(error) == IS_LONG && Z_LVAL_P(error) != 0;
    zval_free(&error);
    return failed;
}

/* Whether a transfer with this status is reported now. A final status is; an interim
 * one (1xx, or 3xx while curl may still follow the redirect) waits for the transfer's
 * end, so that a redirected call shows its outcome; without any status, a transfer is
 * reported once it has failed, which curl tells the application before it removes the
 * transfer (a call that still runs transfers does not ask). */
static int multi_transfer_due(zval *easy, int32_t code, uint32_t what)
{
    if (what & MULTI_REPORT_ALL_ENDED) {
        return 1;
    }
    if (code == 0) {
        return (what & MULTI_REPORT_LEFT) && curl_transfer_failed(easy);
    }
    if ((code >= 100 && code < 200) || (code >= 300 && code < 400)) {
        return (what & MULTI_REPORT_LEFT) != 0;
    }
    return (what & (MULTI_REPORT_RESPONSES | MULTI_REPORT_LEFT)) != 0;
}

uint32_t multi_transfers_report(zend_long multi, span_node *parent, uint32_t what, zend_long only_easy)
{
    zval *list = multi_handles_get(multi);
    if (!parent || !zval_is_array(list)) {
        return 0;
    }
    zval *code_option = curlinfo_http_code();
    if (!code_option) {
        return 0;
    }
    curlinfo_effective_url();
    curlinfo_total_time();
    uint64_t now = wyr_now_ms();
    uint32_t reported = 0;
    zval *easy;
    ZEND_HASH_FOREACH_VAL(Z_ARRVAL_P(list), easy) {
        if (!zval_is_object(easy)) {
            continue;
        }
        zend_long easy_no = curl_handle_number(easy);
        if ((only_easy >= 0 && easy_no != only_easy) || multi_reported_test(multi, easy_no)) {
            continue;
        }
        zval *info = curl_info(easy, code_option);
        int32_t code = info && Z_TYPE_P(info) == IS_LONG ? (int32_t)Z_LVAL_P(info) : 0;
        zval_free(&info);
        if (!multi_transfer_due(easy, code, what)) {
            continue;
        }
        /* The rest wait for a call that the limit allows again. */
        if (span_limit_reached()) {
            break;
        }
        multi_transfer_span(easy, easy_no, code, parent, now);
        multi_reported_set(multi, easy_no);
        reported++;
    } ZEND_HASH_FOREACH_END();
    return reported;
}

/* ---- curl_reset and curl_copy_handle ------------------------------------------------------------------ */

/* The engine's handlers, saved at the swap like the registry's; process-wide. */
static instrumentation_handler curl_reset_engine = NULL;
static instrumentation_handler curl_copy_handle_engine = NULL;

static ZEND_NAMED_FUNCTION(curl_reset_wrapper)
{
    zval *handle = arg_value(execute_data, 1);
    int known = zval_is_object(handle);
    zend_long number = known ? curl_handle_number(handle) : 0;
    curl_reset_engine(execute_data, return_value);
    if (known && WYR_G(request_active)) {
        curl_easy_number_forget(number);
        /* The reset took the agent's header callback too; a handle reset is used again. */
        if (WYR_G(tracking_enabled) && WYR_G(capture_httpcall_metadata)) {
            curl_install_header_callback(handle);
        }
    }
}

static ZEND_NAMED_FUNCTION(curl_copy_handle_wrapper)
{
    zval *handle = arg_value(execute_data, 1);
    int known = zval_is_object(handle);
    zend_long number = known ? curl_handle_number(handle) : 0;
    curl_copy_handle_engine(execute_data, return_value);
    if (known && WYR_G(request_active) && zval_is_object(return_value)) {
        zend_long copy = curl_handle_number(return_value);
        curl_easy_number_forget(copy);
        zval *list = curl_request_headers_get(number);
        if (list) {
            curl_request_headers_set_by_id(copy, list);
        }
    }
}

static void wrap_function(HashTable *function_table, const char *name, instrumentation_handler *saved,
                          instrumentation_handler wrapper)
{
    zend_function *record = (zend_function *)zend_hash_str_find_ptr(function_table, name, strlen(name));
    if (!record || record->type != ZEND_INTERNAL_FUNCTION) {
        return;
    }
    instrumentation_handler current = record->internal_function.handler;
    if (current == wrapper) {
        return;
    }
    if (!*saved) {
        *saved = current;
        record->internal_function.handler = wrapper;
    } else if (current == *saved) {
        /* Another thread's copy of the function. */
        record->internal_function.handler = wrapper;
    }
}

/* Whether the curl family was installed: only then is the copy kept at all. */
static int curl_family_installed(void)
{
    for (instrumentation_entry *entry = instrumentation_registry_head; entry; entry = entry->next) {
        if (entry->row && entry->row->family == FAMILY_CURL && entry->installed) {
            return 1;
        }
    }
    return 0;
}

void curl_handle_hooks_swap(HashTable *function_table)
{
    if (!function_table || !curl_family_installed()) {
        return;
    }
    wrap_function(function_table, "curl_reset", &curl_reset_engine, curl_reset_wrapper);
    wrap_function(function_table, "curl_copy_handle", &curl_copy_handle_engine, curl_copy_handle_wrapper);
}
