/*
 * The transfers of a curl multi handle, each reported as a finished child span of the
 * call that sees it end, at its own time.
 */
#include "instrumentation/curl_multi.h"
#include "instrumentation/curl_handles.h"
#include "instrumentation/instrumentation.h"
#include "wyr_engine.h"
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
 * one waits for the transfer's end, so that a redirected call shows its outcome; without
 * any status, a transfer is reported once it has failed, which curl tells the application
 * before it removes the transfer (a call that still runs transfers does not ask). */
static int multi_transfer_due(zval *easy, int32_t code, uint32_t what)
{
    if (what & MULTI_REPORT_ALL_ENDED) {
        return 1;
    }
    if (code == 0) {
        return (what & MULTI_REPORT_LEFT) && curl_transfer_failed(easy);
    }
    if (!status_is_final(code)) {
        return (what & MULTI_REPORT_LEFT) != 0;
    }
    return (what & (MULTI_REPORT_RESPONSES | MULTI_REPORT_LEFT)) != 0;
}

void multi_transfers_started(zend_long multi, uint64_t start_ms)
{
    zval *list = multi_handles_get(multi);
    if (!zval_is_array(list)) {
        return;
    }
    zval *easy;
    ZEND_HASH_FOREACH_VAL(Z_ARRVAL_P(list), easy) {
        if (zval_is_object(easy)) {
            multi_started_note(curl_handle_number(easy), start_ms);
        }
    }
    ZEND_HASH_FOREACH_END();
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
    }
    ZEND_HASH_FOREACH_END();
    return reported;
}
