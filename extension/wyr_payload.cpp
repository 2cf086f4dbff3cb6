/*
 * The transaction record sent at the end of a tracked request, its span records, and
 * the request's CPU time.
 *
 * Everything the document is built in lives in request memory, so an engine bailout
 * while building it (memory limit) leaves nothing behind that request end cannot
 * reclaim, and nothing large ever sits in the C heap, where a freed block may never go
 * back to the system. The document goes out in pieces while it is written; a bailout
 * leaves at most an open connection, which is reset.
 */
#include "wyr_payload.h"
#include "wyr_engine.h"
#include "wyr_ids.h"
#include "wyr_json.h"
#include "wyr_response_facts.h"
#include "wyr_spans.h"
#include "wyr_strings.h"
#include "wyr_transport.h"
#include "platform/platform.h"

extern "C" {
#include "zend_alloc.h"
}

#include <stdlib.h>
#include <string.h>

/* ---- CPU time --------------------------------------------------------------------- */

void cpu_time_start(void)
{
    cpu_time_record *r = WYR_G(cpu_time);
    if (!r) {
        return;
    }
    r->user_start_ms = 0;
    r->sys_start_ms = 0;
    uint64_t user_ms = 0;
    uint64_t sys_ms = 0;
    if (plat_process_cpu_ms(&user_ms, &sys_ms) != 0) {
        return;
    }
    r->user_start_ms = user_ms;
    r->sys_start_ms = sys_ms;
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
    uint64_t user_ms = 0;
    uint64_t sys_ms = 0;
    if (plat_process_cpu_ms(&user_ms, &sys_ms) != 0) {
        return;
    }
    r->user_end_ms = user_ms;
    r->sys_end_ms = sys_ms;
    uint64_t sys = r->sys_end_ms > r->sys_start_ms ? r->sys_end_ms - r->sys_start_ms : 0;
    uint64_t user = r->user_end_ms > r->user_start_ms ? r->user_end_ms - r->user_start_ms : 0;
    r->cpu_ms = sys + user;
}

/* ---- span records ----------------------------------------------------------------- */

/* Appends a literal: keys with their quotes and colon, commas, brackets. */
#define APPEND_LITERAL(out, lit) smart_str_appendl((out), (lit), sizeof(lit) - 1)
/* Writes a literal at `p` in room reserved before; yields the position after it. */
#define PUT_LITERAL(p, lit) (memcpy((p), (lit), sizeof(lit) - 1), (p) + sizeof(lit) - 1)

/* Room for the fixed pieces written between two texts: keys, numbers, flags, ids. */
#define SPAN_FIXED_ROOM 160

/* A span id, quoted: the agent's own hex digits, written as they are. */
static inline char *put_span_id(char *p, const char *id)
{
    size_t n = strnlen(id, WYR_SPAN_ID_SIZE - 1);
    *p++ = '"';
    memcpy(p, id, n);
    p += n;
    *p++ = '"';
    return p;
}

void span_serialize(span_node *node, smart_str *out)
{
    if (!node || !out) {
        return;
    }
    span_detail *d = &node->detail;
    char *p = json_reserve(out, SPAN_FIXED_ROOM);
    p = PUT_LITERAL(p, "\"st\":");
    p = json_write_u64(p, node->start_ms);
    p = PUT_LITERAL(p, ",\"et\":");
    p = json_write_u64(p, node->end_ms);
    p = PUT_LITERAL(p, ",\"mo\":");
    p = json_write_u64(p, node->seq);
    if (d->keep_flag) {
        p = PUT_LITERAL(p, ",\"pr\":");
        p = json_write_u64(p, d->keep_flag);
    }
    json_commit(out, p);
    if (d->function_name) {
        APPEND_LITERAL(out, ",\"fn\":\"");
        if (d->class_name) {
            json_append_escaped(out, d->class_name);
            APPEND_LITERAL(out, "::");
        }
        json_append_escaped(out, d->function_name);
        smart_str_appendc(out, '"');
    }
    /* The component and the ids are the agent's own ASCII names and hex digits. */
    p = json_reserve(out, SPAN_FIXED_ROOM);
    if (d->component[0]) {
        size_t n = strnlen(d->component, sizeof d->component - 1);
        p = PUT_LITERAL(p, ",\"cn\":\"");
        memcpy(p, d->component, n);
        p += n;
        *p++ = '"';
    }
    if (d->operation_flag) {
        p = PUT_LITERAL(p, ",\"ex\":");
        p = json_write_u64(p, d->operation_flag);
    }
    if (d->async_flag) {
        p = PUT_LITERAL(p, ",\"ar\":true");
    }
    if (d->fault_flag) {
        p = PUT_LITERAL(p, ",\"if\":");
        p = json_write_u64(p, d->fault_flag);
    }
    if (d->error_flag) {
        p = PUT_LITERAL(p, ",\"ie\":");
        p = json_write_u64(p, d->error_flag);
    }
    if (d->span_id[0]) {
        p = PUT_LITERAL(p, ",\"si\":");
        p = put_span_id(p, d->span_id);
    }
    if (node->parent && node->parent->detail.span_id[0]) {
        p = PUT_LITERAL(p, ",\"psi\":");
        p = put_span_id(p, node->parent->detail.span_id);
    }
    json_commit(out, p);
    if (d->query) {
        APPEND_LITERAL(out, ",\"qs\":");
        json_append_quoted(out, d->query);
    }
    if (d->http_status) {
        APPEND_LITERAL(out, ",\"esc\":");
        json_append_i64(out, d->http_status);
    }
    if (d->host || d->url) {
        APPEND_LITERAL(out, ",\"hn\":");
        json_append_quoted(out, d->host ? d->host : d->url);
    }
    if (d->port) {
        APPEND_LITERAL(out, ",\"pn\":");
        json_append_i64(out, d->port);
    }
    if (d->database) {
        APPEND_LITERAL(out, ",\"dn\":");
        json_append_quoted(out, d->database);
    }
    if (d->request_headers_json) {
        APPEND_LITERAL(out, ",\"erqh\":");
        smart_str_appends(out, d->request_headers_json);
    }
    if (d->response_headers_json) {
        APPEND_LITERAL(out, ",\"ersh\":");
        smart_str_appends(out, d->response_headers_json);
    }
    if (d->error_list.s) {
        APPEND_LITERAL(out, ",\"ei\":[");
        smart_str_append(out, d->error_list.s);
        smart_str_appendc(out, ']');
    }
    if (d->stack_trace) {
        APPEND_LITERAL(out, ",\"mst\":[");
        smart_str_appends(out, d->stack_trace);
        smart_str_appendc(out, ']');
    }
}

static void root_span_serialize(span_node *root, smart_str *out)
{
    span_serialize(root, out);
    const char *parent_id = WYR_G(parent_span_id);
    if (parent_id && parent_id[0]) {
        APPEND_LITERAL(out, ",\"psi\":");
        json_append_quoted(out, parent_id);
    }
}

/* ---- the document while it is written ------------------------------------------------- */

/* The document goes out while it is written: whenever this much is waiting, at the end
 * of a member or a span, it is encoded and sent, so the whole document never sits in
 * memory beside the spans, nor its base64 text beside it. A multiple of 3, so every
 * piece but the last encodes without padding. */
#define DOCUMENT_PIECE ((size_t)48 * 1024)

struct document {
    smart_str text; /* what is written and not sent yet */
    size_t sent;    /* bytes handed to the transport before it */
    exporter_stream *stream;
};

static size_t text_len(smart_str *out)
{
    return out->s ? ZSTR_LEN(out->s) : 0;
}

static size_t document_len(document *doc)
{
    return doc->sent + text_len(&doc->text);
}

/* 1 while the document, `more` bytes longer, still leaves room for its closing. */
static int document_fits(document *doc, size_t more)
{
    return document_len(doc) + more + WYR_DOCUMENT_CLOSING_ROOM <= WYR_DOCUMENT_CAP;
}

/* Sends what is waiting, in pieces; all of it when `last`, else all but the one or two
 * bytes that do not fill a base64 group, which wait for more. */
static void document_send(document *doc, int last)
{
    size_t len = text_len(&doc->text);
    size_t whole = last ? len : len - len % 3;
    const unsigned char *bytes =
        len ? (const unsigned char *)ZSTR_VAL(doc->text.s) : (const unsigned char *)"";
    size_t at = 0;
    do {
        size_t n = whole - at > DOCUMENT_PIECE ? DOCUMENT_PIECE : whole - at;
        int final_piece = last && at + n == whole;
        if ((n || final_piece) && exporter_stream_send(doc->stream, bytes + at, n, final_piece) != 0) {
            break;
        }
        at += n;
    } while (at < whole);
    if (len) {
        memmove(ZSTR_VAL(doc->text.s), ZSTR_VAL(doc->text.s) + whole, len - whole);
        ZSTR_LEN(doc->text.s) = len - whole;
    }
    doc->sent += whole;
}

/* Between two members or spans: sends a full piece. 0 while the message can still go
 * out; once it cannot (no exporter), writing the rest would be wasted. */
static int document_boundary(document *doc)
{
    if (text_len(&doc->text) >= DOCUMENT_PIECE) {
        document_send(doc, 0);
    }
    return doc->stream->state == EXPORTER_STREAM_FAILED ? -1 : 0;
}

/* ---- engine values as JSON -------------------------------------------------------- */

static int parameter_rule(const char *name, size_t len)
{
    return param_name_is_secret(name, len) ? HEADER_MASK : HEADER_KEEP;
}

/* Appends `,"name":json` (without the comma when not `comma`) unless the value is
 * missing, (when asked) its text is "[]", or the document would outgrow its cap: then
 * the member is left out. 1 when it was written. */
static int json_member_masked(document *doc, const char *name, size_t name_len, zval *value, key_rule_fn rule,
                              zval *secret_values, int skip_empty_list, int comma)
{
    if (!value) {
        return 0;
    }
    smart_str *out = &doc->text;
    size_t before = text_len(out);
    char *p = json_reserve(out, name_len + 4);
    if (comma) {
        *p++ = ',';
    }
    *p++ = '"';
    memcpy(p, name, name_len);
    p += name_len;
    *p++ = '"';
    *p++ = ':';
    json_commit(out, p);
    size_t value_at = text_len(out);
    zval_masked_to_json(value, out, rule, secret_values);
    size_t value_len = text_len(out) - value_at;
    int empty_list = value_len == 2 && memcmp(ZSTR_VAL(out->s) + value_at, "[]", 2) == 0;
    int written = 1;
    if ((skip_empty_list && empty_list) || !document_fits(doc, 0)) {
        ZSTR_LEN(out->s) = before;
        written = 0;
    }
    return written;
}

#define JSON_MEMBER(doc, name, value, rule, skip_empty_list) \
    json_member_masked((doc), (name), sizeof(name) - 1, (value), (rule), NULL, (skip_empty_list), 1)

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
static void argv_params_member(document *doc)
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
    }
    ZEND_HASH_FOREACH_END();
    JSON_MEMBER(doc, "bckgrnd_input_params", params, NULL, 1);
    zval_free(&params);
}

/* ---- the document ----------------------------------------------------------------- */

static void application_info_build(smart_str *out)
{
    APPEND_LITERAL(out, "\"application_type\":\"PHP\",\"application_name\":");
    json_append_quoted(out, WYR_G(application_name));
    APPEND_LITERAL(out, ",\"application_group\":");
    json_append_quoted(out, WYR_G(application_group));
    APPEND_LITERAL(out, ",\"instance_id\":");
    json_append_quoted(out, WYR_G(instance_id));
}

/* The members up to "session_id": texts the request facts hold and numbers. */
static void transaction_facts_build(smart_str *out, int web)
{
    const char *name = WYR_G(custom_transaction_name) ? WYR_G(custom_transaction_name)
                                                      : (web ? WYR_G(transaction_name) : WYR_G(php_self));
    APPEND_LITERAL(out, "\"t_name\":");
    json_append_quoted(out, name);
    if (WYR_G(normalised_transaction_name) && WYR_G(normalised_transaction_name)[0]) {
        APPEND_LITERAL(out, ",\"normalised_tname\":");
        json_append_quoted(out, WYR_G(normalised_transaction_name));
    }
    if (WYR_G(http_host)[0]) {
        APPEND_LITERAL(out, ",\"http_host\":");
        json_append_quoted(out, WYR_G(http_host));
    }
    APPEND_LITERAL(out, ",\"http_query_str\":");
    json_append_quoted(out, WYR_G(query_string));
    char *p = json_reserve(out, 96);
    p = PUT_LITERAL(p, ",\"s_time\":");
    p = json_write_u64(p, WYR_G(request_start_ms));
    p = PUT_LITERAL(p, ",\"e_time\":");
    p = json_write_u64(p, WYR_G(request_end_ms));
    json_commit(out, p);
    APPEND_LITERAL(out, ",\"http_method_name\":");
    json_append_quoted(out, WYR_G(request_method));
    p = json_reserve(out, 320);
    p = PUT_LITERAL(p, ",\"bytes_in\":");
    p = json_write_i64(p, (int64_t)SG(request_info).content_length);
    p = PUT_LITERAL(p, ",\"bytes_out\":");
    p = json_write_i64(p, response_content_length());
    p = PUT_LITERAL(p, ",\"transaction_type\":");
    p = json_write_i64(p, WYR_G(transaction_type));
    p = PUT_LITERAL(p, ",\"thread_id\":");
    p = json_write_u64(p, plat_thread_id());
    if (web) {
        p = PUT_LITERAL(p, ",\"httpcode\":");
        p = json_write_i64(p, response_code());
    }
    p = PUT_LITERAL(p, ",\"cputime\":");
    p = json_write_i64(p, WYR_G(cpu_time) ? (int64_t)WYR_G(cpu_time)->cpu_ms : 0);
    p = PUT_LITERAL(p, ",\"memalloc\":");
    p = json_write_i64(p, (int64_t)zend_memory_peak_usage(0));
    p = PUT_LITERAL(p, ",\"trace_id\":");
    json_commit(out, p);
    json_append_quoted(out, WYR_G(trace_id));
    if (WYR_G(session_id)) {
        APPEND_LITERAL(out, ",\"session_id\":");
        json_append_quoted(out, WYR_G(session_id));
    }
}

static int transaction_info_build(document *doc)
{
    int web = WYR_G(transaction_type) == 1;
    transaction_facts_build(&doc->text, web);
    if (document_boundary(doc) != 0) {
        return -1;
    }
    if (web) {
        JSON_MEMBER(doc, "http_headers", WYR_G(request_headers), header_mask_rule, 0);
        if (document_boundary(doc) != 0) {
            return -1;
        }
        json_member_masked(doc, "http_input_params", sizeof("http_input_params") - 1, request_params_value(),
                           parameter_rule, request_cookies_value(), 1, 1);
        if (document_boundary(doc) != 0) {
            return -1;
        }
        zval *response_headers = response_headers_array();
        JSON_MEMBER(doc, "http_resp_headers", response_headers, header_mask_rule, 1);
        zval_free(&response_headers);
    } else {
        argv_params_member(doc);
    }
    if (document_boundary(doc) != 0) {
        return -1;
    }
    JSON_MEMBER(doc, "custom_params", WYR_G(custom_params), NULL, 0);
    smart_str *out = &doc->text;
    APPEND_LITERAL(out, ",\"origin\":{\"async\":");
    if (WYR_G(origin_async)) {
        APPEND_LITERAL(out, "true");
    } else {
        APPEND_LITERAL(out, "false");
    }
    if (WYR_G(origin_flow) && WYR_G(origin_flow)[0]) {
        /* A request value: capped and marked as the header it came in. */
        APPEND_LITERAL(out, ",\"flow\":");
        json_append_value_quoted(out, WYR_G(origin_flow), strlen(WYR_G(origin_flow)));
    }
    smart_str_appendc(out, '}');
    return document_boundary(doc);
}

/* Every finished span gets its id first, so each "psi" can be written. */
static void span_index_fill(span_node **index, uint32_t n)
{
    for (span_node *node = WYR_G(finished_spans); node; node = node->next) {
        if (node->detail.span_id[0] == 0) {
            hex_id_generate(16, node->detail.span_id);
        }
        if (node->seq < n) {
            index[node->seq] = node;
        }
    }
}

/* Spans in start order, so a parent comes before its children: from the first span that
 * would take the document past its cap on, every span is left out. */
static int span_info_build(document *doc, span_node **index, uint32_t n)
{
    smart_str *out = &doc->text;
    int written = 0;
    for (uint32_t k = 0; k < n; k++) {
        if (!index[k]) {
            continue;
        }
        size_t before = text_len(out);
        if (written) {
            APPEND_LITERAL(out, ",{");
        } else {
            smart_str_appendc(out, '{');
        }
        if (k == 0) {
            root_span_serialize(index[k], out);
        } else {
            span_serialize(index[k], out);
        }
        smart_str_appendc(out, '}');
        if (!document_fits(doc, 0)) {
            ZSTR_LEN(out->s) = before;
            return 0;
        }
        written = 1;
        if (document_boundary(doc) != 0) {
            return -1;
        }
    }
    return 0;
}

static void app_parameters_build(document *doc)
{
    int written = json_member_masked(doc, "sum", sizeof("sum") - 1, WYR_G(app_param_sums), NULL, NULL, 0, 0);
    written |= json_member_masked(doc, "average", sizeof("average") - 1, WYR_G(app_param_averages), NULL,
                                  NULL, 0, written);
    if (written) {
        APPEND_LITERAL(&doc->text, ",\"data\":true");
    }
}

/* Builds the document and hands it to the stream piece by piece. Returns without
 * sending the last piece when the message cannot go out. */
static void document_build_and_send(exporter_stream *stream, span_node **index, uint32_t n)
{
    span_index_fill(index, n);

    document doc = {};
    doc.stream = stream;
    smart_str *out = &doc.text;
    /* A document of a few spans is sent whole, in one piece. */
    smart_str_alloc(out, 4096, 0);
    APPEND_LITERAL(out, "{\"apm\":{\"data\":true,\"application_info\":{");
    application_info_build(out);
    APPEND_LITERAL(out, "},\"transaction_info\":{");
    if (transaction_info_build(&doc) == 0) {
        APPEND_LITERAL(out, "},\"method_info\":{\"span_info\":[");
        if (span_info_build(&doc, index, n) == 0) {
            APPEND_LITERAL(out, "]},\"app_parameters\":{");
            app_parameters_build(&doc);
            APPEND_LITERAL(out, "}}}");
            document_send(&doc, 1);
        }
    }
    smart_str_free(out);
}

/* The document is built in request memory above the application's memory limit: the
 * application's own work ended normally, and the agent's record must not turn that into
 * a fatal error. The document's cap bounds what the lift can be used for. */
void transaction_payload_send(void)
{
    /* The spans in start order, outside request memory: a bailout cannot take it away,
     * and a large one goes back to the system when freed. */
    uint32_t n = WYR_G(next_span_seq);
    size_t index_bytes = (n ? n : 1) * sizeof(span_node *);
    span_node **index = (span_node **)span_scratch_alloc(index_bytes);
    if (!index) {
        return;
    }
    exporter_stream stream;
    exporter_stream_begin(&stream);
    memory_limit_lift(WYR_DOCUMENT_MEMORY_LIFT);
    zend_try
    {
        document_build_and_send(&stream, index, n);
    }
    zend_end_try();
    memory_limit_restore();
    span_scratch_free(index, index_bytes);
    /* A document given up on, also by a bailout while it was written, after part of it
     * went out: the exporter must not take that part for a message. */
    exporter_stream_end(&stream);
}
