/*
 * Error records and stack text: the JSON a span carries for the PHP errors and
 * exceptions raised while it ran, and the call stack at one moment.
 */
#include "wyr_errors.h"
#include "wyr_json.h"
#include "wyr_strings.h"

extern "C" {
#include "zend_builtin_functions.h"
}

#include <stdlib.h>
#include <string.h>

#define WYR_STACK_DEPTH_MAX 30

/* A slow query or an error deep in an application writes the same few class names and
 * long file paths frame after frame and text after text: each is quoted once per
 * request. The engine's strings are the keys (the backtrace hands out the function's own
 * name and file strings); each is held with a reference, so its address cannot come back
 * for another text while it is kept. */
#define QUOTED_CACHE_SLOTS 64
#define QUOTED_CACHE_MAX_LEN 4096

struct quoted_text_cache {
    zend_string *key[QUOTED_CACHE_SLOTS];
    zend_string *quoted[QUOTED_CACHE_SLOTS];
};

static void quoted_append(smart_str *out, zend_string *text)
{
    quoted_text_cache *cache = WYR_G(quoted_texts);
    if (!cache) {
        /* Only within the request: the table lives in its memory. */
        if (!WYR_G(request_active) || ZSTR_LEN(text) > QUOTED_CACHE_MAX_LEN) {
            json_append_quoted_capped(out, ZSTR_VAL(text));
            return;
        }
        cache = (quoted_text_cache *)ecalloc(1, sizeof *cache);
        WYR_G(quoted_texts) = cache;
    }
    size_t slot = ((uintptr_t)text >> 4) % QUOTED_CACHE_SLOTS;
    if (cache->key[slot] != text) {
        if (ZSTR_LEN(text) > QUOTED_CACHE_MAX_LEN) {
            json_append_quoted_capped(out, ZSTR_VAL(text));
            return;
        }
        smart_str quoted = {};
        json_append_quoted_capped(&quoted, ZSTR_VAL(text));
        if (!quoted.s) {
            return;
        }
        if (cache->key[slot]) {
            zend_string_release(cache->key[slot]);
            zend_string_release(cache->quoted[slot]);
        }
        cache->key[slot] = zend_string_copy(text);
        cache->quoted[slot] = quoted.s;
    }
    smart_str_append(out, cache->quoted[slot]);
}

void stack_text_cache_free(void)
{
    quoted_text_cache *cache = WYR_G(quoted_texts);
    if (!cache) {
        return;
    }
    WYR_G(quoted_texts) = NULL;
    for (size_t i = 0; i < QUOTED_CACHE_SLOTS; i++) {
        if (cache->key[i]) {
            zend_string_release(cache->key[i]);
            zend_string_release(cache->quoted[i]);
        }
    }
    efree(cache);
}

static void append_member_text(smart_str *out, zval *frame, const char *key, const char *fallback)
{
    zval *value = zend_hash_str_find(Z_ARRVAL_P(frame), key, strlen(key));
    if (value && Z_TYPE_P(value) == IS_STRING && Z_STRLEN_P(value) > 0) {
        quoted_append(out, Z_STR_P(value));
    } else {
        json_append_quoted(out, fallback);
    }
}

void stack_trace_append(smart_str *out)
{
    if (!out) {
        return;
    }
    int32_t depth = WYR_G(stack_depth);
    int limit = depth > WYR_STACK_DEPTH_MAX ? WYR_STACK_DEPTH_MAX : (int)depth;
    zval trace;
    ZVAL_UNDEF(&trace);
    zend_fetch_debug_backtrace(&trace, 0, DEBUG_BACKTRACE_IGNORE_ARGS, limit);
    if (Z_TYPE(trace) != IS_ARRAY) {
        zval_ptr_dtor(&trace);
        return;
    }
    zval *frame;
    ZEND_HASH_FOREACH_VAL(Z_ARRVAL(trace), frame) {
        if (Z_TYPE_P(frame) != IS_ARRAY) {
            continue;
        }
        /* The text stays within the cap by whole frames, so it stays valid JSON. */
        size_t before = out->s ? ZSTR_LEN(out->s) : 0;
        if (before >= WYR_TEXT_CAP) {
            break;
        }
        smart_str_appends(out, out->s && before ? ",[" : "[");
        append_member_text(out, frame, "class", "");
        smart_str_appendc(out, ',');
        append_member_text(out, frame, "function", "main");
        smart_str_appendc(out, ',');
        append_member_text(out, frame, "file", "");
        smart_str_appendc(out, ',');
        zval *line = zend_hash_str_find(Z_ARRVAL_P(frame), "line", sizeof("line") - 1);
        json_append_i64(out, line && Z_TYPE_P(line) == IS_LONG ? (int64_t)Z_LVAL_P(line) : 0);
        smart_str_appendc(out, ']');
        if (ZSTR_LEN(out->s) > WYR_TEXT_CAP) {
            ZSTR_LEN(out->s) = before;
            break;
        }
    }
    ZEND_HASH_FOREACH_END();
    zval_ptr_dtor(&trace);
}

void span_detail_set_stack_trace(span_detail *detail)
{
    if (!detail || detail->stack_trace) {
        return;
    }
    smart_str text = {};
    stack_trace_append(&text);
    if (text.s) {
        smart_str_0(&text);
        detail->stack_trace = str_dup(ZSTR_VAL(text.s));
    }
    smart_str_free(&text);
}

void error_record_append(const char *class_name, const char *file, int64_t line, uint64_t time_ms,
                         const char *level, const char *message, span_detail *detail)
{
    if (!detail) {
        return;
    }
    smart_str *out = &detail->error_list;
    smart_str_appends(out, out->s ? ",{" : "{");
    if (class_name) {
        smart_str_appends(out, "\"err_clz\":");
        json_append_quoted(out, class_name);
        smart_str_appendc(out, ',');
    }
    if (file) {
        smart_str_appends(out, "\"filename\":");
        json_append_quoted_capped(out, file);
        smart_str_appendc(out, ',');
    }
    smart_str_appends(out, "\"linenumber\":");
    json_append_i64(out, line);
    smart_str_appends(out, ",\"time\":");
    json_append_u64(out, time_ms);
    smart_str_appends(out, ",\"level\":");
    json_append_quoted(out, level);
    smart_str_appends(out, ",\"str\":");
    json_append_quoted_capped(out, message);
    smart_str_appendc(out, '}');
    if (!detail->stack_trace && !(message && strstr(message, "Stack trace:"))) {
        span_detail_set_stack_trace(detail);
    }
}

void print_stack_trace(void)
{
    smart_str text = {};
    stack_trace_append(&text);
    smart_str_appendc(&text, '\t');
    smart_str_0(&text);
    php_printf("wyr st: %s", ZSTR_VAL(text.s));
    smart_str_free(&text);
}
