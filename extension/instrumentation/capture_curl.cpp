/*
 * The hooks of the curl members. curl_exec and the transfers of a multi handle become
 * spans with the URL, the status, the time and the headers; the set-up calls keep the
 * per-handle tables up to date, and curl_init, curl_setopt, curl_setopt_array,
 * curl_reset and curl_copy_handle keep the agent's copy of a handle's header list
 * following curl's in every call of a tracked request, recorded or not (their hooks
 * then run without a span node).
 *
 * A hook's arguments are those the member's format checked (capture_call.args); they
 * point into the call's frame, which lives until the call returns. The engine's bailout
 * is a longjmp: no frame here holds an object with a destructor.
 */
#include "instrumentation/curl_handles.h"
#include "instrumentation/curl_headers.h"
#include "instrumentation/curl_multi.h"
#include "instrumentation/instrumentation.h"
#include "wyr_engine.h"
#include "wyr_spans.h"

#include <stdlib.h>

/* The number of CURLOPT_HTTPHEADER, fixed in curl's interface. */
#define CURLOPT_HTTPHEADER_NUMBER 10023

/* curl_init: the tables forget what they hold under the new handle's number, which an
 * earlier, destroyed handle may have had (its header list must not go out with the new
 * one); a recorded call also gives the handle the agent's header callback. Also when
 * the engine bailed out after making the handle: the request's shutdown functions may
 * still use it. */
void curl_init_after(capture_call *call)
{
    zval *handle = call->return_value;
    if (zval_is_object(handle)) {
        curl_easy_number_forget(curl_handle_number(handle));
        if (call->node && WYR_G(capture_httpcall_metadata)) {
            curl_install_header_callback(handle);
        }
    }
}

/* curl_exec: the trace headers go out with the application's list. The stored list may
 * be replaced by the trace headers' curl_setopt: only whether there was one is noted.
 * Response header lines stored before are an earlier transfer's (a multi transfer
 * reported at its status line gets the rest of its lines afterwards). */
void curl_exec_before(capture_call *call)
{
    zval *handle = call->args[0];
    zend_long number = curl_handle_number(handle);
    curl_response_headers_drop(number);
    zval *app_list = curl_request_headers_get(number);
    call->noted = app_list != NULL;
    if (WYR_G(capture_distributed_trace)) {
        curl_inject_trace_headers(handle, app_list, call->node, 0);
    }
}

/* The status of the finished transfer: 400 and above is a fault, no response at all
 * (refused, timed out, no such host) an error. */
static void curl_exec_status_record(span_detail *d, zval *handle)
{
    zval *code = curl_info(handle, curlinfo_http_code());
    if (code && Z_TYPE_P(code) == IS_LONG) {
        int32_t status = (int32_t)Z_LVAL_P(code);
        if (status >= 400) {
            span_detail_set_failure(d, 1);
        } else if (status == 0) {
            span_detail_set_failure(d, 0);
        }
        span_detail_set_http_status(d, status);
    } else {
        span_detail_set_failure(d, 0);
    }
    zval_free(&code);
}

void curl_exec_after(capture_call *call)
{
    zval *handle = call->args[0];
    zend_long number = curl_handle_number(handle);
    span_detail *d = &call->node->detail;
    if (WYR_G(capture_httpcall_metadata)) {
        if (call->noted) {
            span_detail_set_request_headers(d, curl_request_headers_get(number));
        }
        span_detail_set_response_headers(d, curl_response_headers_get(number));
        curl_response_headers_drop(number);
    }
    char *url = curl_effective_url_masked(handle);
    if (url) {
        span_detail_set_url(d, url);
        free(url);
    }
    curl_exec_status_record(d, handle);
}

/* curl_setopt: only a list that curl took replaces the copy: a refused one left curl's
 * as it was, and curl is given a list only once all its lines were read, so a call that
 * bailed out took none. A call that returned true passed curl's parsing, so its option
 * is read as curl read it (a numeric text or a float is the number). The copy is kept
 * whatever the settings say now: trace headers switched on later in the request must
 * not drop the lines set before. */
void curl_setopt_after(capture_call *call)
{
    zval option;
    zend_long number;
    if (call->bailed_out || Z_TYPE_P(call->return_value) != IS_TRUE ||
        !arg_integer_of(call->args[1], &number)) {
        return;
    }
    ZVAL_LONG(&option, number);
    if (zval_equals_constant(&option, "CURLOPT_HTTPHEADER")) {
        curl_request_headers_follow(call->args[0], call->args[2]);
    }
}

/* The engine's curl_setopt_array on the options of `part`, put in place of the call's own
 * array for the time of the call. */
static int setopt_array_part(capture_call *call, zval *part)
{
    zval *arg = ZEND_CALL_ARG(call->execute_data, 2);
    zval own;
    ZVAL_COPY_VALUE(&own, arg);
    ZVAL_COPY_VALUE(arg, part);
    ZVAL_NULL(call->return_value);
    int bailed_out =
        call_saved_handler_guarded(call->entry->saved_handler, call->execute_data, call->return_value);
    ZVAL_COPY_VALUE(part, arg);
    ZVAL_COPY_VALUE(arg, &own);
    return bailed_out;
}

/* curl_setopt_array applies its options in order and stops at the first one that fails,
 * so a header list followed by other options may have been taken by curl although the
 * call returned false. The copy must follow exactly what curl took: the options up to
 * and including the list are applied first, then, when all of them were taken, the
 * rest; the engine's own handler runs on the same frame both times, so the messages, the
 * exceptions and the result are those of one call. */
int curl_setopt_array_call(capture_call *call)
{
    zval *handle = call->args[0];
    HashTable *all = Z_ARRVAL_P(call->args[1]);
    uint32_t count = zend_hash_num_elements(all);
    uint32_t through = 0;
    zval *headers = NULL;
    zend_ulong index;
    zend_string *key;
    zval *value;
    ZEND_HASH_FOREACH_KEY_VAL(all, index, key, value) {
        through++;
        if (!key && index == CURLOPT_HTTPHEADER_NUMBER) {
            headers = value;
            ZVAL_DEREF(headers);
            break;
        }
    }
    ZEND_HASH_FOREACH_END();

    if (!headers || through == count || Z_ISREF_P(ZEND_CALL_ARG(call->execute_data, 2))) {
        /* No list, or the list last: the result says whether it was taken. */
        int bailed_out =
            call_saved_handler_guarded(call->entry->saved_handler, call->execute_data, call->return_value);
        if (!bailed_out && headers && Z_TYPE_P(call->return_value) == IS_TRUE) {
            curl_request_headers_follow(handle, headers);
        }
        return bailed_out;
    }

    zval first;
    zval rest;
    array_init_size(&first, through);
    array_init_size(&rest, count - through);
    uint32_t n = 0;
    ZEND_HASH_FOREACH_KEY_VAL(all, index, key, value) {
        HashTable *part = ++n <= through ? Z_ARRVAL(first) : Z_ARRVAL(rest);
        Z_TRY_ADDREF_P(value);
        if (key) {
            zend_hash_add_new(part, key, value);
        } else {
            zend_hash_index_add_new(part, index, value);
        }
    }
    ZEND_HASH_FOREACH_END();
    /* `handle` and `headers` point into the call's arguments, which stay alive. */
    int bailed_out = setopt_array_part(call, &first);
    if (!bailed_out && Z_TYPE_P(call->return_value) == IS_TRUE) {
        curl_request_headers_follow(handle, headers);
        bailed_out = setopt_array_part(call, &rest);
    }
    zval_ptr_dtor(&first);
    zval_ptr_dtor(&rest);
    return bailed_out;
}

/* curl_multi_init: the number may be an earlier multi handle's, destroyed without
 * curl_multi_close. */
void curl_multi_init_after(capture_call *call)
{
    if (!call->bailed_out && zval_is_object(call->return_value)) {
        zend_long number = curl_handle_number(call->return_value);
        multi_handles_drop(number);
        multi_reported_drop(number);
    }
}

/* curl_multi_add_handle: a handle curl refused (already in a multi handle) is not this
 * multi's transfer. One it took starts a new transfer: nothing of an earlier one stays. */
void curl_multi_add_handle_after(capture_call *call)
{
    zval *rv = call->return_value;
    if (call->bailed_out || Z_TYPE_P(rv) != IS_LONG || Z_LVAL_P(rv) != 0) {
        return;
    }
    zval *easy = call->args[1];
    zend_long easy_no = curl_handle_number(easy);
    curl_response_headers_drop(easy_no);
    multi_started_drop(easy_no);
    multi_handles_add(curl_handle_number(call->args[0]), easy);
    /* The transfer's span is made later, when it has finished; its identifier is
     * reserved now, so that the traceparent sent names it. */
    span_node *reserved = span_node_new();
    if (reserved) {
        span_ensure_id(reserved);
        async_span_id_set(easy_no, reserved->detail.span_id);
        if (WYR_G(capture_distributed_trace)) {
            curl_inject_trace_headers(easy, curl_request_headers_get(easy_no), reserved, 1);
        }
        span_node_free(reserved);
    }
}

/* curl_multi_exec: curl begins a transfer in the first call after it was added; a
 * transfer is reported by the first call that sees its final response status, at its own
 * time; once curl runs none any more, every one has ended. */
void curl_multi_exec_after(capture_call *call)
{
    zend_long multi_no = curl_handle_number(call->args[0]);
    multi_transfers_started(multi_no, call->node->start_ms);
    uint32_t what = MULTI_REPORT_RESPONSES;
    zval *still_running = arg_value(call->execute_data, 2);
    if (!call->bailed_out && still_running && Z_TYPE_P(still_running) == IS_LONG &&
        Z_LVAL_P(still_running) == 0) {
        what |= MULTI_REPORT_ALL_ENDED;
    }
    multi_transfers_report(multi_no, call->node, what, -1);
}

/* curl_multi_remove_handle: an application that reads curl's messages removes each
 * transfer as it finishes: one not reported yet (failed without any response, or ended
 * on a redirect it did not follow) is reported now, as no later call sees it. */
void curl_multi_remove_handle_after(capture_call *call)
{
    zend_long multi_no = curl_handle_number(call->args[0]);
    zend_long easy_no = curl_handle_number(call->args[1]);
    multi_transfers_report(multi_no, call->node, MULTI_REPORT_LEFT, easy_no);
    multi_handles_remove(multi_no, easy_no);
    multi_reported_clear(multi_no, easy_no);
    async_span_id_drop(easy_no);
    multi_started_drop(easy_no);
}

/* curl_multi_close: transfers never removed and not reported yet are reported before
 * their list goes. */
void curl_multi_close_before(capture_call *call)
{
    zend_long multi_no = curl_handle_number(call->args[0]);
    multi_transfers_report(multi_no, call->node, MULTI_REPORT_LEFT, -1);
    zval *list = multi_handles_get(multi_no);
    if (zval_is_array(list)) {
        zval *easy;
        ZEND_HASH_FOREACH_VAL(Z_ARRVAL_P(list), easy) {
            if (zval_is_object(easy)) {
                async_span_id_drop(curl_handle_number(easy));
                multi_started_drop(curl_handle_number(easy));
            }
        }
        ZEND_HASH_FOREACH_END();
    }
    multi_handles_drop(multi_no);
    multi_reported_drop(multi_no);
}

/* curl_reset and curl_copy_handle change a handle's header list without passing
 * curl_setopt. Neither is a span; after a call that returned, the copy follows. */
void curl_reset_after(capture_call *call)
{
    zval *handle = arg_value(call->execute_data, 1);
    if (call->bailed_out || !zval_is_object(handle)) {
        return;
    }
    curl_easy_number_forget(curl_handle_number(handle));
    /* The reset took the agent's header callback too; a handle reset is used again. */
    if (WYR_G(capture_httpcall_metadata)) {
        curl_install_header_callback(handle);
    }
}

void curl_copy_handle_after(capture_call *call)
{
    zval *handle = arg_value(call->execute_data, 1);
    if (call->bailed_out || !zval_is_object(handle) || !zval_is_object(call->return_value)) {
        return;
    }
    zend_long copy = curl_handle_number(call->return_value);
    curl_easy_number_forget(copy);
    zval *list = curl_request_headers_get(curl_handle_number(handle));
    if (list) {
        curl_request_headers_set_by_id(copy, list);
    }
}
