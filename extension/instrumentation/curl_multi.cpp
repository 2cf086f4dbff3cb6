/*
 * The transfers of a curl multi handle, each reported as a finished child span of the
 * call that sees it end, at its own time.
 */
#include "instrumentation/curl_multi.h"
#include "instrumentation/curl_handles.h"
#include "instrumentation/instrumentation.h"
#include "wyr_engine.h"
#include "wyr_ids.h"
#include "wyr_spans.h"

#include <stdio.h>
#include <stdlib.h>

/* A final response status: the call that sees it first reports the transfer. An interim
 * one (1xx, or 3xx while curl may still follow the redirect) is not. */
static int status_is_final(int32_t code)
{
    return code != 0 && !(code >= 100 && code < 200) && !(code >= 300 && code < 400);
}

/* The transfer's times. One reported at its final status ends now, and began its total
 * time before. Any other is reported only once it has ended, perhaps long before (a
 * refused one is reported when curl runs no transfer any more): it began when curl began
 * it and lasted its total time, rounded up so that it does not end before it did. */
static void multi_transfer_times(span_node *child, zval *easy, zend_long easy_no, int32_t code, uint64_t now)
{
    child->start_ms = now;
    child->end_ms = now;
    zval *total = curl_info(easy, curlinfo_total_time());
    if (total && Z_TYPE_P(total) == IS_DOUBLE && Z_DVAL_P(total) >= 0 && Z_DVAL_P(total) < 1e12) {
        double ms = Z_DVAL_P(total) * 1000.0;
        uint64_t took = (uint64_t)ms;
        uint64_t began;
        if (!status_is_final(code) && multi_started_get(easy_no, &began)) {
            took += (double)took < ms ? 1 : 0;
            if (began <= now && took <= now - began) {
                child->start_ms = began;
                child->end_ms = began + took;
            }
        } else if (took <= now) {
            child->start_ms = now - took;
        }
    }
    zval_free(&total);
}

/* The child span of one finished transfer, pushed onto the finished list; a reservation
 * it had is used up. */
static void multi_transfer_span(zval *easy, zend_long easy_no, int32_t code, bool failed, span_node *parent,
                                uint64_t now)
{
    span_node *child = span_node_new();
    if (!child) {
        multi_transfer_release(easy_no);
        return;
    }
    child->seq = WYR_G(next_span_seq)++;
    child->state = SPAN_STATE_FINISHED;
    child->parent = parent;
    parent->child_count++;
    multi_transfer_times(child, easy, easy_no, code, now);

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
    } else if (failed) {
        /* Ended without any response: refused, timed out, failed name lookup. A transfer
         * taken away before its answer did not fail. */
        span_detail_set_failure(d, 0);
    }
    span_detail_set_http_status(d, code);
    const char *id = async_span_id_get(easy_no);
    int reserved = id != NULL;
    if (id) {
        snprintf(d->span_id, sizeof d->span_id, "%.16s", id);
    }
    if (WYR_G(capture_httpcall_metadata)) {
        span_detail_set_request_headers(d, curl_transfer_headers_get(easy_no));
        span_detail_set_response_headers(d, curl_response_headers_get(easy_no));
        curl_response_headers_drop(easy_no);
    }
    curl_transfer_headers_drop(easy_no);
    /* A transfer is what the application waited for: never pruned away. */
    child->significant = 1;
    finished_spans_push(child);
    if (reserved) {
        /* It was held since it was added. */
        WYR_G(held_span_count)--;
        async_span_id_drop(easy_no);
    }
}

const char *multi_transfer_reserve(zend_long easy)
{
    multi_transfer_release(easy);
    if (span_limit_reached()) {
        return NULL;
    }
    char id[17];
    hex_id_generate(16, id);
    async_span_id_set(easy, id);
    const char *kept = async_span_id_get(easy);
    if (kept) {
        WYR_G(held_span_count)++;
        call_room_update();
    }
    return kept;
}

void multi_transfer_release(zend_long easy)
{
    if (async_span_id_get(easy)) {
        async_span_id_drop(easy);
        WYR_G(held_span_count)--;
    }
}

/* Whether the transfer's request has gone out: its trace headers, if any, with it. */
static int curl_request_sent(zval *easy)
{
    zval *size = curl_info(easy, curlinfo_request_size());
    int sent = size && Z_TYPE_P(size) == IS_LONG && Z_LVAL_P(size) > 0;
    zval_free(&size);
    return sent;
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
 * one waits for the transfer's end, so that a redirected call shows its outcome; without
 * any status, a transfer is reported once it has failed, which curl tells the application
 * before it removes the transfer (a call that still runs transfers does not ask), or once
 * the application is done with it after its request went out (taken away before any
 * answer: its span is the one its traceparent named). */
enum transfer_due : int {
    TRANSFER_WAITS,
    TRANSFER_DUE,
    TRANSFER_FAILED, /* due, and ended without any response */
};

static transfer_due multi_transfer_due(zval *easy, int32_t code, uint32_t what)
{
    if (code == 0) {
        if ((what & MULTI_REPORT_ALL_ENDED) || ((what & MULTI_REPORT_LEFT) && curl_transfer_failed(easy))) {
            return TRANSFER_FAILED;
        }
        return (what & MULTI_REPORT_LEFT) && curl_request_sent(easy) ? TRANSFER_DUE : TRANSFER_WAITS;
    }
    if (what & MULTI_REPORT_ALL_ENDED) {
        return TRANSFER_DUE;
    }
    if (!status_is_final(code)) {
        return (what & MULTI_REPORT_LEFT) ? TRANSFER_DUE : TRANSFER_WAITS;
    }
    return (what & (MULTI_REPORT_RESPONSES | MULTI_REPORT_LEFT)) ? TRANSFER_DUE : TRANSFER_WAITS;
}

void multi_transfers_started(zend_long multi, uint64_t start_ms)
{
    zval *list = multi_handles_get(multi);
    if (!zval_is_array(list)) {
        return;
    }
    zval *element;
    ZEND_HASH_FOREACH_VAL(Z_ARRVAL_P(list), element) {
        zend_long easy_no = (zend_long)handle_kept_number(element);
        if (easy_no) {
            multi_started_note(easy_no, start_ms);
        }
    }
    ZEND_HASH_FOREACH_END();
}

/* The easy handles listed under a multi handle, copied out of the list: reporting calls
 * curl, and whatever the engine runs meanwhile may change the agent's tables. */
enum {
    LISTED_MAX = 64
};

struct listed_handles {
    zend_long numbers[LISTED_MAX];
    zval handles[LISTED_MAX];
    uint32_t count;
    uint32_t next; /* where the next batch starts in the list */
};

/* The next batch of the list's handles alive now, each held (counted) until released. */
static bool listed_next(zend_long multi, listed_handles *batch)
{
    batch->count = 0;
    zval *list = multi_handles_get(multi);
    if (!zval_is_array(list)) {
        return false;
    }
    uint32_t position = 0;
    bool more = false;
    zval *element;
    ZEND_HASH_FOREACH_VAL(Z_ARRVAL_P(list), element) {
        if (position++ < batch->next) {
            continue;
        }
        if (batch->count == LISTED_MAX) {
            more = true;
            break;
        }
        batch->next = position;
        zval scratch;
        zval *easy = handle_kept(element, &scratch);
        if (easy) {
            ZVAL_COPY(&batch->handles[batch->count], easy);
            batch->numbers[batch->count] = curl_handle_number(easy);
            batch->count++;
        }
    }
    ZEND_HASH_FOREACH_END();
    return batch->count > 0 || more;
}

static void listed_release(listed_handles *batch)
{
    for (uint32_t i = 0; i < batch->count; i++) {
        zval_ptr_dtor(&batch->handles[i]);
    }
    batch->count = 0;
}

/* Reports one listed transfer when `what` says it is due: 1 when it was. Under no multi
 * handle (`multi` negative) it is not marked reported anywhere. */
static int transfer_report(zend_long multi, zval *easy, zend_long easy_no, span_node *parent, uint32_t what,
                           uint64_t now, zval *code_option)
{
    if (multi >= 0 && multi_reported_test(multi, easy_no)) {
        return 0;
    }
    int reserved = async_span_id_get(easy_no) != NULL;
    if ((what & MULTI_REPORT_RESERVED) && !reserved) {
        return 0;
    }
    zval *info = curl_info(easy, code_option);
    int32_t code = info && Z_TYPE_P(info) == IS_LONG ? (int32_t)Z_LVAL_P(info) : 0;
    zval_free(&info);
    transfer_due due = multi_transfer_due(easy, code, what);
    if (due == TRANSFER_WAITS) {
        return 0;
    }
    /* The others wait for a call that the limit allows again. */
    if (!reserved && span_limit_reached()) {
        return 0;
    }
    multi_transfer_span(easy, easy_no, code, due == TRANSFER_FAILED, parent, now);
    if (multi >= 0) {
        multi_reported_set(multi, easy_no);
    }
    return 1;
}

uint32_t multi_transfers_report(zend_long multi, span_node *parent, uint32_t what, zend_long only_easy)
{
    if (!parent || !zval_is_array(multi_handles_get(multi))) {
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
    /* An exception the application's callback threw may still be pending: curl is asked
     * with it set aside. */
    exception_stash stash;
    exception_stash_take(&stash);
    listed_handles batch;
    batch.next = 0;
    while (listed_next(multi, &batch)) {
        for (uint32_t i = 0; i < batch.count; i++) {
            if (only_easy < 0 || batch.numbers[i] == only_easy) {
                reported += (uint32_t)transfer_report(multi, &batch.handles[i], batch.numbers[i], parent,
                                                      what, now, code_option);
            }
        }
        listed_release(&batch);
    }
    exception_stash_restore(&stash);
    return reported;
}

/* A transfer listed under no multi handle (its multi handle went first in a garbage
 * cycle that takes both), reported as the application's leaving it. */
static void multi_transfer_report_alone(zval *easy, span_node *parent)
{
    zval *code_option = curlinfo_http_code();
    if (easy && parent && code_option) {
        curlinfo_effective_url();
        curlinfo_total_time();
        exception_stash stash;
        exception_stash_take(&stash);
        transfer_report(-1, easy, curl_handle_number(easy), parent, MULTI_REPORT_LEFT | MULTI_REPORT_RESERVED,
                        wyr_now_ms(), code_option);
        exception_stash_restore(&stash);
    }
}

/* The multi handle whose list holds the easy handle, or -1. */
static zend_long multi_listing(zend_long easy)
{
    zval *map = WYR_G(multi_handles);
    if (!zval_is_array(map)) {
        return -1;
    }
    zend_string *key;
    zval *list;
    zend_long multi;
    ZEND_HASH_FOREACH_STR_KEY_VAL(Z_ARRVAL_P(map), key, list) {
        if (!zval_is_array(list) || !curl_key_number(key, &multi)) {
            continue;
        }
        zval *element;
        ZEND_HASH_FOREACH_VAL(Z_ARRVAL_P(list), element) {
            if ((zend_long)handle_kept_number(element) == easy) {
                return multi;
            }
        }
        ZEND_HASH_FOREACH_END();
    }
    ZEND_HASH_FOREACH_END();
    return -1;
}

void multi_transfer_settle(zval *easy, span_node *parent)
{
    zend_long easy_no = curl_handle_number(easy);
    if (!async_span_id_get(easy_no)) {
        return;
    }
    zend_long multi = multi_listing(easy_no);
    if (multi >= 0) {
        multi_transfers_report(multi, parent, MULTI_REPORT_LEFT | MULTI_REPORT_RESERVED, easy_no);
    } else {
        multi_transfer_report_alone(easy, parent);
    }
    multi_transfer_release(easy_no);
}

int multi_handle_has_reserved(zend_long multi)
{
    zval *list = multi_handles_get(multi);
    if (!zval_is_array(list)) {
        return 0;
    }
    zval *element;
    ZEND_HASH_FOREACH_VAL(Z_ARRVAL_P(list), element) {
        zend_long easy_no = (zend_long)handle_kept_number(element);
        if (easy_no && async_span_id_get(easy_no)) {
            return 1;
        }
    }
    ZEND_HASH_FOREACH_END();
    return 0;
}

void multi_handle_settle(zend_long multi, span_node *parent, uint32_t what)
{
    multi_transfers_report(multi, parent, what | MULTI_REPORT_LEFT, -1);
    zval *list = multi_handles_get(multi);
    if (zval_is_array(list)) {
        zval *element;
        ZEND_HASH_FOREACH_VAL(Z_ARRVAL_P(list), element) {
            zend_long easy_no = (zend_long)handle_kept_number(element);
            if (easy_no) {
                multi_transfer_release(easy_no);
                multi_started_drop(easy_no);
                curl_transfer_headers_drop(easy_no);
            }
        }
        ZEND_HASH_FOREACH_END();
    }
    multi_handles_drop(multi);
    multi_reported_drop(multi);
}

void multi_handles_settle_all(span_node *parent)
{
    zval *map = WYR_G(multi_handles);
    if (!zval_is_array(map)) {
        return;
    }
    /* Settling one may change the table: the multi handles' numbers are taken first. */
    uint32_t count = zend_hash_num_elements(Z_ARRVAL_P(map));
    if (count == 0) {
        return;
    }
    zend_long *numbers = (zend_long *)emalloc(sizeof(zend_long) * count);
    uint32_t n = 0;
    zend_string *key;
    ZEND_HASH_FOREACH_STR_KEY(Z_ARRVAL_P(map), key) {
        if (n < count && curl_key_number(key, &numbers[n])) {
            n++;
        }
    }
    ZEND_HASH_FOREACH_END();
    for (uint32_t i = 0; i < n; i++) {
        multi_handle_settle(numbers[i], parent, MULTI_REPORT_RESERVED);
    }
    efree(numbers);
}
