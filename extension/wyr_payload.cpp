/*
 * The transaction record sent at the end of a tracked request, its span records, and
 * the request's CPU time.
 *
 * Everything the document is built in lives in request memory, so an engine bailout
 * while building it (memory limit) leaves nothing behind that request end cannot
 * reclaim; only the final base64 line is C heap, and no engine call sits between its
 * making and its release.
 */
#include "wyr_payload.h"
#include "wyr_engine.h"
#include "wyr_ids.h"
#include "wyr_json.h"
#include "wyr_strings.h"
#include "wyr_transport.h"
#include "platform/platform.h"

extern "C" {
#include "zend_alloc.h"
}

#include <stdlib.h>
#include <string.h>
#ifdef PHP_WIN32
#include "win32/getrusage.h"
#else
#include <sys/resource.h>
#include <sys/time.h>
#endif

/* ---- CPU time --------------------------------------------------------------------- */

static uint64_t timeval_ms(const struct timeval *t)
{
    return (uint64_t)((double)t->tv_usec / 1000.0 + (double)t->tv_sec * 1000.0);
}

void cpu_time_start(void)
{
    cpu_time_record *r = WYR_G(cpu_time);
    if (!r) {
        return;
    }
    r->user_start_ms = 0;
    r->sys_start_ms = 0;
    struct rusage usage;
    if (getrusage(RUSAGE_SELF, &usage) == -1) {
        return;
    }
    r->user_start_ms = timeval_ms(&usage.ru_utime);
    r->sys_start_ms = timeval_ms(&usage.ru_stime);
}

void cpu_time_end(void)
{
    cpu_time_record *r = WYR_G(cpu_time);
    if (!r) {
        return;
    }
    r->user_end_ms = 0;
    r->sys_end_ms = 0;
    r->cpu_ms = 0;
    struct rusage usage;
    if (getrusage(RUSAGE_SELF, &usage) == -1) {
        return;
    }
    r->user_end_ms = timeval_ms(&usage.ru_utime);
    r->sys_end_ms = timeval_ms(&usage.ru_stime);
    uint64_t sys = r->sys_end_ms > r->sys_start_ms ? r->sys_end_ms - r->sys_start_ms : 0;
    uint64_t user = r->user_end_ms > r->user_start_ms ? r->user_end_ms - r->user_start_ms : 0;
    r->cpu_ms = sys + user;
}

/* ---- span records ----------------------------------------------------------------- */

static void member(smart_str *out, const char *key_with_quotes_and_colon)
{
    smart_str_appendc(out, ',');
    smart_str_appends(out, key_with_quotes_and_colon);
}

void span_serialize(span_node *node, smart_str *out)
{
    if (!node || !out) {
        return;
    }
    span_detail *d = &node->detail;
    smart_str_appends(out, "\"st\":");
    json_append_u64(out, node->start_ms);
    member(out, "\"et\":");
    json_append_u64(out, node->end_ms);
    member(out, "\"mo\":");
    json_append_i64(out, (int64_t)node->seq);
    if (d->keep_flag) {
        member(out, "\"pr\":");
        json_append_i64(out, (int64_t)d->keep_flag);
    }
    if (d->function_name) {
        member(out, "\"fn\":");
        if (d->class_name) {
            smart_str_appendc(out, '"');
            json_append_escaped(out, d->class_name);
            smart_str_appends(out, "::");
            json_append_escaped(out, d->function_name);
            smart_str_appendc(out, '"');
        } else {
            json_append_quoted(out, d->function_name);
        }
    }
    if (d->component[0]) {
        member(out, "\"cn\":");
        json_append_quoted(out, d->component);
    }
    if (d->operation_flag) {
        member(out, "\"ex\":");
        json_append_i64(out, (int64_t)d->operation_flag);
    }
    if (d->async_flag) {
        member(out, "\"ar\":true");
    }
    if (d->fault_flag) {
        member(out, "\"if\":");
        json_append_i64(out, (int64_t)d->fault_flag);
    }
    if (d->error_flag) {
        member(out, "\"ie\":");
        json_append_i64(out, (int64_t)d->error_flag);
    }
    if (d->span_id[0]) {
        member(out, "\"si\":");
        json_append_quoted(out, d->span_id);
    }
    if (node->parent && node->parent->detail.span_id[0]) {
        member(out, "\"psi\":");
        json_append_quoted(out, node->parent->detail.span_id);
    }
    if (d->query) {
        member(out, "\"qs\":");
        json_append_quoted(out, d->query);
    }
    if (d->http_status) {
        member(out, "\"esc\":");
        json_append_i64(out, d->http_status);
    }
    if (d->host || d->url) {
        member(out, "\"hn\":");
        json_append_quoted(out, d->host ? d->host : d->url);
    }
    if (d->port) {
        member(out, "\"pn\":");
        json_append_i64(out, d->port);
    }
    if (d->database) {
        member(out, "\"dn\":");
        json_append_quoted(out, d->database);
    }
    if (d->request_headers_json) {
        member(out, "\"erqh\":");
        smart_str_appends(out, d->request_headers_json);
    }
    if (d->response_headers_json) {
        member(out, "\"ersh\":");
        smart_str_appends(out, d->response_headers_json);
    }
    if (d->error_list.s) {
        smart_str_0(&d->error_list);
        member(out, "\"ei\":[");
        smart_str_append(out, d->error_list.s);
        smart_str_appendc(out, ']');
    }
    if (d->stack_trace) {
        member(out, "\"mst\":[");
        smart_str_appends(out, d->stack_trace);
        smart_str_appendc(out, ']');
    }
}

static void root_span_serialize(span_node *root, smart_str *out)
{
    span_serialize(root, out);
    const char *parent_id = WYR_G(parent_span_id);
    if (parent_id && parent_id[0]) {
        member(out, "\"psi\":");
        json_append_quoted(out, parent_id);
    }
}

/* ---- engine values as JSON -------------------------------------------------------- */

/* What a key's value becomes before it leaves: HEADER_KEEP, HEADER_MASK or
 * HEADER_MASK_QUERY (wyr_strings.h). */
typedef int (*key_rule_fn)(const char *key, size_t len);

static int parameter_rule(const char *name, size_t len)
{
    return param_name_is_secret(name, len) ? HEADER_MASK : HEADER_KEEP;
}

/* The element under the same key in a parallel array, or NULL. */
static zval *same_key(zval *other, zend_string *key, zend_ulong index)
{
    if (!other || Z_TYPE_P(other) != IS_ARRAY) {
        return NULL;
    }
    zval *found = key ? zend_hash_find(Z_ARRVAL_P(other), key) : zend_hash_index_find(Z_ARRVAL_P(other), index);
    if (found) {
        ZVAL_DEREF(found);
    }
    return found;
}

/* A copy of the array, same keys in the same order, in which the values under secret
 * keys read "[masked]" and URL values lose the values of their secret parameters; nested
 * arrays are copied the same way. Every value that `secret_values` holds under the same
 * key path (cookies merged into the request input) is masked too, its name kept. */
static void masked_copy(zval *source, zval *copy, key_rule_fn rule, zval *secret_values, int depth)
{
    HashTable *from = Z_ARRVAL_P(source);
    array_init_size(copy, zend_hash_num_elements(from));
    zend_ulong index;
    zend_string *key;
    zval *value;
    ZEND_HASH_FOREACH_KEY_VAL(from, index, key, value) {
        zval element;
        if (Z_TYPE_P(value) == IS_INDIRECT) {
            value = Z_INDIRECT_P(value);
        }
        ZVAL_DEREF(value);
        int how = key ? rule(ZSTR_VAL(key), ZSTR_LEN(key)) : HEADER_KEEP;
        zval *secret = same_key(secret_values, key, index);
        if (secret && (Z_TYPE_P(secret) != IS_ARRAY || Z_TYPE_P(value) != IS_ARRAY)) {
            how = HEADER_MASK;
        }
        if (how == HEADER_MASK) {
            ZVAL_STRINGL(&element, WYR_MASKED_TEXT, sizeof(WYR_MASKED_TEXT) - 1);
        } else if (how == HEADER_MASK_QUERY && Z_TYPE_P(value) == IS_STRING) {
            size_t n = 0;
            char *masked = secret_params_mask(Z_STRVAL_P(value), Z_STRLEN_P(value), 1, &n);
            if (masked) {
                ZVAL_STRINGL(&element, masked, n);
                free(masked);
            } else {
                ZVAL_STRINGL(&element, WYR_MASKED_TEXT, sizeof(WYR_MASKED_TEXT) - 1);
            }
        } else if (Z_TYPE_P(value) == IS_ARRAY && depth < 32) {
            masked_copy(value, &element, rule, secret, depth + 1);
        } else {
            ZVAL_COPY(&element, value);
        }
        if (key) {
            zend_hash_update(Z_ARRVAL_P(copy), key, &element);
        } else {
            zend_hash_index_update(Z_ARRVAL_P(copy), index, &element);
        }
    } ZEND_HASH_FOREACH_END();
}

static size_t text_len(smart_str *out)
{
    return out->s ? ZSTR_LEN(out->s) : 0;
}

/* 1 while the document, `more` bytes longer, still leaves room for its closing. */
static int document_fits(smart_str *doc, size_t more)
{
    return text_len(doc) + more + WYR_DOCUMENT_CLOSING_ROOM <= WYR_DOCUMENT_CAP;
}

/* Appends `,"name":json` unless the value is missing, (when asked) its text is "[]", or
 * the document would outgrow its cap: then the member is left out. */
static void json_member_masked(smart_str *out, const char *name, zval *value, key_rule_fn rule,
                               zval *secret_values, int skip_empty_list)
{
    if (!value) {
        return;
    }
    zval masked;
    ZVAL_UNDEF(&masked);
    if (rule && Z_TYPE_P(value) == IS_ARRAY) {
        masked_copy(value, &masked, rule, secret_values, 0);
        value = &masked;
    }
    size_t before = text_len(out);
    smart_str_appendc(out, ',');
    smart_str_appendc(out, '"');
    smart_str_appends(out, name);
    smart_str_appends(out, "\":");
    size_t value_at = text_len(out);
    zval_to_json(value, out, 0);
    size_t value_len = text_len(out) - value_at;
    int empty_list = value_len == 2 && memcmp(ZSTR_VAL(out->s) + value_at, "[]", 2) == 0;
    if ((skip_empty_list && empty_list) || !document_fits(out, 0)) {
        ZSTR_LEN(out->s) = before;
    }
    zval_ptr_dtor(&masked);
}

static void json_member(smart_str *out, const char *name, zval *value, key_rule_fn rule, int skip_empty_list)
{
    json_member_masked(out, name, value, rule, NULL, skip_empty_list);
}

/* The cookies, when the engine merged them into the request input: they are as secret
 * there as in the Cookie header. The engine's rule: request_order when set, else
 * variables_order, each 'C' merging the cookies. */
static zval *request_cookies_value(void)
{
    const char *order = PG(request_order) ? PG(request_order) : PG(variables_order);
    if (!order || !strpbrk(order, "cC")) {
        return NULL;
    }
    zval *cookies = &PG(http_globals)[TRACK_VARS_COOKIE];
    return Z_TYPE_P(cookies) == IS_ARRAY ? cookies : NULL;
}

static zval *request_params_value(void)
{
    zval *value = zend_hash_str_find(&EG(symbol_table), "_REQUEST", sizeof("_REQUEST") - 1);
    if (value && Z_TYPE_P(value) == IS_INDIRECT) {
        value = Z_INDIRECT_P(value);
    }
    if (value) {
        ZVAL_DEREF(value);
        if (Z_TYPE_P(value) == IS_UNDEF) {
            return NULL;
        }
    }
    return value;
}

/* $argv as {"$argv[0]":..., ...}, non-empty strings only, numbered without gaps. */
static void argv_params_member(smart_str *out)
{
    zval *server = &PG(http_globals)[TRACK_VARS_SERVER];
    if (Z_TYPE_P(server) != IS_ARRAY) {
        return;
    }
    zval *argv = zend_hash_str_find(Z_ARRVAL_P(server), "argv", sizeof("argv") - 1);
    if (argv) {
        ZVAL_DEREF(argv);
    }
    if (!zval_is_array(argv)) {
        return;
    }
    zval *params = zval_new_array();
    int count = 0;
    zval *element;
    ZEND_HASH_FOREACH_VAL(Z_ARRVAL_P(argv), element) {
        if (zval_is_nonempty_string(element)) {
            char key[32];
            snprintf(key, sizeof key, "$argv[%d]", count++);
            array_add_assoc_copy(params, key, element);
        }
    } ZEND_HASH_FOREACH_END();
    json_member(out, "bckgrnd_input_params", params, NULL, 1);
    zval_free(&params);
}

/* ---- the document ----------------------------------------------------------------- */

static void application_info_build(smart_str *out)
{
    smart_str_appends(out, "\"application_type\":\"PHP\",\"application_name\":");
    json_append_quoted(out, WYR_G(application_name));
    smart_str_appends(out, ",\"application_group\":");
    json_append_quoted(out, WYR_G(application_group));
    smart_str_appends(out, ",\"instance_id\":");
    json_append_quoted(out, WYR_G(instance_id));
}

static void transaction_info_build(smart_str *out)
{
    int web = WYR_G(transaction_type) == 1;
    const char *name = WYR_G(custom_transaction_name)
                           ? WYR_G(custom_transaction_name)
                           : (web ? WYR_G(transaction_name) : WYR_G(php_self));
    smart_str_appends(out, "\"t_name\":");
    json_append_quoted(out, name);
    if (WYR_G(normalised_transaction_name) && WYR_G(normalised_transaction_name)[0]) {
        smart_str_appends(out, ",\"normalised_tname\":");
        json_append_quoted(out, WYR_G(normalised_transaction_name));
    }
    if (WYR_G(http_host)[0]) {
        smart_str_appends(out, ",\"http_host\":");
        json_append_quoted(out, WYR_G(http_host));
    }
    smart_str_appends(out, ",\"http_query_str\":");
    json_append_quoted(out, WYR_G(query_string));
    smart_str_appends(out, ",\"s_time\":");
    json_append_u64(out, WYR_G(request_start_ms));
    smart_str_appends(out, ",\"e_time\":");
    json_append_u64(out, WYR_G(request_end_ms));
    smart_str_appends(out, ",\"http_method_name\":");
    json_append_quoted(out, WYR_G(request_method));
    smart_str_appends(out, ",\"bytes_in\":");
    json_append_i64(out, (int64_t)SG(request_info).content_length);
    smart_str_appends(out, ",\"bytes_out\":");
    json_append_i64(out, response_content_length());
    smart_str_appends(out, ",\"transaction_type\":");
    json_append_i64(out, WYR_G(transaction_type));
    smart_str_appends(out, ",\"thread_id\":");
    json_append_u64(out, plat_thread_id());
    if (web) {
        smart_str_appends(out, ",\"httpcode\":");
        json_append_i64(out, response_code());
    }
    smart_str_appends(out, ",\"cputime\":");
    json_append_i64(out, WYR_G(cpu_time) ? (int64_t)WYR_G(cpu_time)->cpu_ms : 0);
    smart_str_appends(out, ",\"memalloc\":");
    json_append_i64(out, (int64_t)zend_memory_peak_usage(0));
    smart_str_appends(out, ",\"trace_id\":");
    json_append_quoted(out, WYR_G(trace_id));
    if (WYR_G(session_id)) {
        smart_str_appends(out, ",\"session_id\":");
        json_append_quoted(out, WYR_G(session_id));
    }
    if (web) {
        json_member(out, "http_headers", WYR_G(request_headers), header_mask_rule, 0);
        json_member_masked(out, "http_input_params", request_params_value(), parameter_rule,
                           request_cookies_value(), 1);
        zval *response_headers = response_headers_array();
        json_member(out, "http_resp_headers", response_headers, header_mask_rule, 1);
        zval_free(&response_headers);
    } else {
        argv_params_member(out);
    }
    json_member(out, "custom_params", WYR_G(custom_params), NULL, 0);
    smart_str_appends(out, ",\"origin\":{\"async\":");
    smart_str_appends(out, WYR_G(origin_async) ? "true" : "false");
    if (WYR_G(origin_flow) && WYR_G(origin_flow)[0]) {
        smart_str_appends(out, ",\"flow\":");
        json_append_quoted(out, WYR_G(origin_flow));
    }
    smart_str_appendc(out, '}');
}

/* Every finished span gets its id first, so each "psi" can be written. The index is
 * request memory. */
static span_node **span_index_build(uint32_t n)
{
    span_node **index = (span_node **)ecalloc(n ? n : 1, sizeof(span_node *));
    for (span_node *node = WYR_G(finished_spans); node; node = node->next) {
        if (node->detail.span_id[0] == 0) {
            hex_id_generate(16, node->detail.span_id);
        }
        if (node->seq < n) {
            index[node->seq] = node;
        }
    }
    return index;
}

/* Spans in start order, so a parent comes before its children: from the first span that
 * would take the document past its cap on, every span is left out. */
static void span_info_build(smart_str *out, span_node **index, uint32_t n)
{
    int written = 0;
    for (uint32_t k = 0; k < n; k++) {
        if (!index[k]) {
            continue;
        }
        size_t before = text_len(out);
        smart_str_appends(out, written ? ",{" : "{");
        if (k == 0) {
            root_span_serialize(index[k], out);
        } else {
            span_serialize(index[k], out);
        }
        smart_str_appendc(out, '}');
        if (!document_fits(out, 0)) {
            ZSTR_LEN(out->s) = before;
            return;
        }
        written = 1;
    }
}

static void app_parameters_build(smart_str *out)
{
    size_t start = text_len(out);
    json_member(out, "sum", WYR_G(app_param_sums), NULL, 0);
    json_member(out, "average", WYR_G(app_param_averages), NULL, 0);
    if (text_len(out) > start) {
        /* Members were written with a leading comma each; the first one loses it. */
        memmove(ZSTR_VAL(out->s) + start, ZSTR_VAL(out->s) + start + 1, text_len(out) - start - 1);
        ZSTR_LEN(out->s)--;
        smart_str_appends(out, ",\"data\":true");
    }
}

/* The document is built in request memory above the application's memory limit: the
 * application's own work ended normally, and the agent's record must not turn that into
 * a fatal error. The document's cap bounds what the lift can be used for. */
static void document_build_and_send(void)
{
    uint32_t n = WYR_G(next_span_seq);
    span_node **index = span_index_build(n);

    smart_str doc = {};
    smart_str_appends(&doc, "{\"apm\":{\"data\":true,\"application_info\":{");
    application_info_build(&doc);
    smart_str_appends(&doc, "},\"transaction_info\":{");
    transaction_info_build(&doc);
    smart_str_appends(&doc, "},\"method_info\":{\"span_info\":[");
    span_info_build(&doc, index, n);
    smart_str_appends(&doc, "]},\"app_parameters\":{");
    app_parameters_build(&doc);
    smart_str_appends(&doc, "}}}");
    smart_str_0(&doc);
    efree(index);

    char *line = base64_encode_line((const unsigned char *)ZSTR_VAL(doc.s), ZSTR_LEN(doc.s));
    smart_str_free(&doc);
    if (line) {
        exporter_send(line);
        free(line);
    }
}

void transaction_payload_send(void)
{
    memory_limit_lift(WYR_DOCUMENT_MEMORY_LIFT);
    zend_try {
        document_build_and_send();
    } zend_end_try();
    memory_limit_restore();
}
