/*
 * Incoming trace context of a tracked web request: the caller's "traceparent", the
 * account tag "X-Orvekt-Id" and, when that tag is ours, the caller's "X-Orvekt-Origin".
 * The results land in the request's globals: trace_id, parent_span_id, origin_trusted,
 * origin_flow and origin_async.
 */
#include "wyr_trace_context.h"
#include "wyr_engine.h"
#include "wyr_ids.h"
#include "wyr_strings.h"

#include <string.h>

#define WYR_KEY_TAG_LEN 12
#define WYR_TRACEPARENT_LEN 55

static int ascii_lower(int c)
{
    return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
}

static int name_equals_ci(const char *a, size_t a_len, const char *b, size_t b_len)
{
    if (a_len != b_len) {
        return 0;
    }
    for (size_t i = 0; i < a_len; i++) {
        if (ascii_lower((unsigned char)a[i]) != ascii_lower((unsigned char)b[i])) {
            return 0;
        }
    }
    return 1;
}

/* The string value of a request header. Servers and HTTP/2 clients differ in the case of
 * header names, so any case matches; the exact spelling wins when several are present. */
static zval *request_header_find(const char *name)
{
    zval *headers = WYR_G(request_headers);
    if (!zval_is_array(headers)) {
        return NULL;
    }
    size_t name_len = strlen(name);
    zval *any_case = NULL;
    zend_string *key;
    zval *value;
    ZEND_HASH_FOREACH_STR_KEY_VAL(Z_ARRVAL_P(headers), key, value) {
        if (!key || !name_equals_ci(ZSTR_VAL(key), ZSTR_LEN(key), name, name_len)) {
            continue;
        }
        ZVAL_DEREF(value);
        if (Z_TYPE_P(value) != IS_STRING) {
            continue;
        }
        if (memcmp(ZSTR_VAL(key), name, name_len) == 0) {
            return value;
        }
        if (!any_case) {
            any_case = value;
        }
    }
    ZEND_HASH_FOREACH_END();
    return any_case;
}

static int is_hex(int c, int lower_only)
{
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) {
        return 1;
    }
    return !lower_only && c >= 'A' && c <= 'F';
}

/* Hex digits of the given case rule, not all of them zero. */
static int hex_field_valid(const char *p, size_t n, int lower_only)
{
    int nonzero = 0;
    for (size_t i = 0; i < n; i++) {
        if (!is_hex((unsigned char)p[i], lower_only)) {
            return 0;
        }
        nonzero |= p[i] != '0';
    }
    return nonzero;
}

/* version "-" trace-id "-" parent-id "-" flags; ids lower-case hex and not all zero;
 * version ff is forbidden by the format. */
static int traceparent_valid(const char *v, size_t len)
{
    if (len != WYR_TRACEPARENT_LEN || v[2] != '-' || v[35] != '-' || v[52] != '-') {
        return 0;
    }
    if (ascii_lower((unsigned char)v[0]) == 'f' && ascii_lower((unsigned char)v[1]) == 'f') {
        return 0;
    }
    static const int byte_fields[] = {0, 1, 53, 54};
    for (size_t i = 0; i < sizeof byte_fields / sizeof byte_fields[0]; i++) {
        if (!is_hex((unsigned char)v[byte_fields[i]], 0)) {
            return 0;
        }
    }
    return hex_field_valid(v + 3, 32, 1) && hex_field_valid(v + 36, 16, 1);
}

void trace_origin_trust_check(void)
{
    const char *key = WYR_G(license_key);
    if (!key) {
        return;
    }
    size_t key_len = strlen(key);
    if (key_len < WYR_KEY_TAG_LEN) {
        return;
    }
    zval *tag = request_header_find("X-Orvekt-Id");
    if (tag && Z_STRLEN_P(tag) == WYR_KEY_TAG_LEN &&
        memcmp(Z_STRVAL_P(tag), key + key_len - WYR_KEY_TAG_LEN, WYR_KEY_TAG_LEN) == 0) {
        WYR_G(origin_trusted) = 1;
    }
}

void trace_context_read(void)
{
    zval *tp = request_header_find("traceparent");
    if (tp && traceparent_valid(Z_STRVAL_P(tp), Z_STRLEN_P(tp))) {
        memcpy(WYR_G(trace_id), Z_STRVAL_P(tp) + 3, 32);
        WYR_G(trace_id)[32] = 0;
        memcpy(WYR_G(parent_span_id), Z_STRVAL_P(tp) + 36, 16);
        WYR_G(parent_span_id)[16] = 0;
        return;
    }
    /* Absent or malformed: this request starts a new trace. */
    hex_id_generate(32, WYR_G(trace_id));
    WYR_G(parent_span_id)[0] = 0;
}

void trace_origin_read(void)
{
    if (!WYR_G(origin_trusted)) {
        return;
    }
    zval *origin = request_header_find("X-Orvekt-Origin");
    if (!origin) {
        return;
    }
    zval *decoded = json_decode_call(origin);
    if (!decoded) {
        return;
    }
    if (Z_TYPE_P(decoded) == IS_OBJECT) {
        zend_class_entry *ce = Z_OBJCE_P(decoded);
        zval scratch;
        zval *flow = object_property_read(ce, decoded, "flow", sizeof("flow") - 1, 1, &scratch);
        if (flow) {
            ZVAL_DEREF(flow);
            if (Z_TYPE_P(flow) == IS_STRING) {
                free_and_null(&WYR_G(origin_flow));
                WYR_G(origin_flow) = str_dup(Z_STRVAL_P(flow));
            }
        }
        zval *async = object_property_read(ce, decoded, "async", sizeof("async") - 1, 1, &scratch);
        if (async) {
            ZVAL_DEREF(async);
            if (Z_TYPE_P(async) == IS_TRUE) {
                WYR_G(origin_async) = 1;
            }
        }
    }
    zval_free(&decoded);
}
