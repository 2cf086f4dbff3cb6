/*
 * The hooks of the curl members. curl_exec and the transfers of a multi handle become
 * spans with the URL, the status, the time and the headers; the set-up calls keep the
 * per-handle tables up to date. curl_init, curl_setopt, curl_setopt_array, curl_reset
 * and curl_copy_handle keep the agent's copy of a handle's header list following curl's
 * in every call of a tracked request, recorded or not (their hooks then run without a
 * span node); so do curl_exec and the multi members, so that a transfer carries the
 * trace headers of its own call or none, and a transfer whose traceparent went out is
 * reported whatever the span limit says by then.
 *
 * A hook's arguments are those the member's format checked (capture_call.args); they
 * point into the call's frame, which lives until the call returns. The engine's bailout
 * is a longjmp: no frame here holds an object with a destructor.
 */
#include "instrumentation/curl_handles.h"
#include "instrumentation/curl_headers.h"
#include "instrumentation/curl_lifetime.h"
#include "instrumentation/curl_multi.h"
#include "instrumentation/instrumentation.h"
#include "wyr_engine.h"
#include "wyr_spans.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Option numbers fixed in curl's interface. */
#define CURLOPT_HTTPHEADER_NUMBER 10023
#define CURLOPT_HEADERFUNCTION_NUMBER 20079

/* The span that the transfers a call reports are children of: the call's own, or for a
 * call not recorded, the span it runs in. */
static span_node *report_parent(capture_call *call)
{
    if (call->node) {
        return call->node;
    }
    calls_materialize();
    return WYR_G(current_span);
}

/* curl_init: the tables forget what they hold under the new handle's number, which an
 * earlier, destroyed handle may have had (its header list must not go out with the new
 * one); a recorded call also gives the handle the agent's header callback. Also when
 * the engine bailed out after making the handle: the request's shutdown functions may
 * still use it. */
void curl_init_after(capture_call *call)
{
    zval *handle = call->return_value;
    if (zval_is_object(handle)) {
        curl_easy_forget(curl_handle_number(handle));
        if (call->node && WYR_G(capture_httpcall_metadata)) {
            curl_install_header_callback(handle);
        }
    }
}

/* The trace headers of this call go out with the application's list; a call that gets
 * none (not recorded, tracing off, a list the agent cannot repeat) goes out with the
 * application's own list, never with trace headers curl still holds from an earlier one.
 * The list the transfer goes out with is kept for its span where the application set one
 * (a handle without a list of its own gets no recorded request headers). */
static void trace_headers_give(zval *handle, zend_long number, span_node *node, int async)
{
    zval *app_list = curl_request_headers_get(number);
    if (!(node && WYR_G(capture_distributed_trace) && (!app_list || zval_is_array(app_list)) &&
          curl_inject_trace_headers(handle, app_list, node, async))) {
        curl_app_headers_restore(handle);
    }
    curl_transfer_headers_drop(number);
    if (app_list) {
        zval *sent = curl_sent_headers_get(number);
        curl_transfer_headers_set(number, sent ? sent : curl_request_headers_get(number));
    }
}

/* A handle that begins another transfer while a multi transfer of its own waits to be
 * reported (the curl_multi_exec that would have seen it end threw, or the application
 * never drove it again): that one is settled first, while what curl says of the handle is
 * still its own. */
static void transfer_before_next(capture_call *call, zval *handle, zend_long number)
{
    if (async_span_id_get(number)) {
        multi_transfer_settle(handle, report_parent(call));
    }
}

/* curl_exec: response header lines stored before are an earlier transfer's (a multi
 * transfer reported at its status line gets the rest of its lines afterwards). */
void curl_exec_before(capture_call *call)
{
    zval *handle = call->args[0];
    zend_long number = curl_handle_number(handle);
    transfer_before_next(call, handle, number);
    curl_response_headers_drop(number);
    trace_headers_give(handle, number, call->node, 0);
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

/* The request headers recorded are the list the transfer went out with: with the trace
 * headers where the agent gave them, else the application's own; not one the application
 * set during the transfer (from a callback), which only later requests carry. */
void curl_exec_after(capture_call *call)
{
    zval *handle = call->args[0];
    zend_long number = curl_handle_number(handle);
    if (!call->node) {
        curl_transfer_headers_drop(number);
        return;
    }
    span_detail *d = &call->node->detail;
    if (WYR_G(capture_httpcall_metadata)) {
        span_detail_set_request_headers(d, curl_transfer_headers_get(number));
        span_detail_set_response_headers(d, curl_response_headers_get(number));
        curl_response_headers_drop(number);
    }
    curl_transfer_headers_drop(number);
    exception_stash stash;
    exception_stash_take(&stash);
    char *url = curl_effective_url_masked(handle);
    if (url) {
        span_detail_set_url(d, url);
        free(url);
    }
    curl_exec_status_record(d, handle);
    exception_stash_restore(&stash);
}

/* Options the agent follows: the header list and whether the header callback is the
 * application's own. */
static void option_taken(zval *handle, zend_long option, zval *value)
{
    zval number;
    ZVAL_LONG(&number, option);
    if (zval_equals_constant(&number, "CURLOPT_HTTPHEADER")) {
        curl_request_headers_follow(handle, value);
    } else if (option == CURLOPT_HEADERFUNCTION_NUMBER && zval_is_object(handle)) {
        curl_own_header_callback_set(curl_handle_number(handle));
    }
}

/* curl_setopt: only a list that curl took replaces the copy: a refused one left curl's
 * as it was, and curl is given a list only once all its lines were read, so a call that
 * bailed out took none. A call that returned true passed curl's parsing, so its option
 * is read as curl read it (a numeric text or a float is the number). The copy is kept
 * whatever the settings say now: trace headers switched on later in the request must
 * not drop the lines set before. The agent's own calls change nothing of it. */
void curl_setopt_after(capture_call *call)
{
    zend_long number;
    if (curl_agent_call_running() || call->bailed_out || Z_TYPE_P(call->return_value) != IS_TRUE ||
        !arg_integer_of(call->args[1], &number)) {
        return;
    }
    option_taken(call->args[0], number, call->args[2]);
}

/* The engine's curl_setopt_array on the options of `part`. The handler reads its
 * arguments from the frame it is given: a copy of the call's frame holding `part`. The
 * engine's own frame keeps the application's array, so that whatever looks at the call
 * meanwhile (an exception's trace, debug_backtrace, an error handler) sees the call the
 * application made. */
static int setopt_array_part(capture_call *call, zval *part)
{
    zend_execute_data *frame = call->execute_data;
    zval shadow[ZEND_CALL_FRAME_SLOT + 2];
    zend_execute_data *copy = (zend_execute_data *)shadow;
    memcpy(copy, frame, sizeof(zval) * ZEND_CALL_FRAME_SLOT);
    ZEND_CALL_NUM_ARGS(copy) = 2;
    ZVAL_COPY_VALUE(ZEND_CALL_ARG(copy, 1), ZEND_CALL_ARG(frame, 1));
    ZVAL_COPY_VALUE(ZEND_CALL_ARG(copy, 2), part);
    ZVAL_NULL(call->return_value);
    return call_saved_handler_guarded(call->entry->saved_handler, copy, call->return_value);
}

/* curl_setopt_array applies its options in order and stops at the first one that fails,
 * so a header list followed by other options may have been taken by curl although the
 * call returned false. The copy must follow exactly what curl took: the options up to
 * and including the list are applied first, then, when all of them were taken, the
 * rest; both are the engine's one call as the application sees it (its frame, its
 * messages, its exceptions, its result). */
int curl_setopt_array_call(capture_call *call)
{
    zval *handle = call->args[0];
    HashTable *all = Z_ARRVAL_P(call->args[1]);
    uint32_t count = zend_hash_num_elements(all);
    uint32_t through = 0;
    zval *headers = NULL;
    bool own_callback = false;
    zend_ulong index;
    zend_string *key;
    zval *value;
    ZEND_HASH_FOREACH_KEY_VAL(all, index, key, value) {
        if (!key && index == CURLOPT_HEADERFUNCTION_NUMBER) {
            own_callback = true;
        }
        if (!headers) {
            through++;
            if (!key && index == CURLOPT_HTTPHEADER_NUMBER) {
                headers = value;
                ZVAL_DEREF(headers);
            }
        }
    }
    ZEND_HASH_FOREACH_END();

    int bailed_out;
    if (!headers || through == count) {
        /* No list, or the list last: the result says whether it was taken. */
        bailed_out =
            call_saved_handler_guarded(call->entry->saved_handler, call->execute_data, call->return_value);
        if (!bailed_out && headers && Z_TYPE_P(call->return_value) == IS_TRUE) {
            curl_request_headers_follow(handle, headers);
        }
    } else {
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
        bailed_out = setopt_array_part(call, &first);
        if (!bailed_out && Z_TYPE_P(call->return_value) == IS_TRUE) {
            curl_request_headers_follow(handle, headers);
            bailed_out = setopt_array_part(call, &rest);
        }
        zval_ptr_dtor(&first);
        zval_ptr_dtor(&rest);
    }
    /* Whether a header callback among the options was taken is not known unless all
     * were: it counts as the application's either way, so the agent never replaces it. */
    if (own_callback && zval_is_object(handle)) {
        curl_own_header_callback_set(curl_handle_number(handle));
    }
    return bailed_out;
}

/* curl_multi_init: the number may be an earlier multi handle's that the agent did not
 * see end. */
void curl_multi_init_after(capture_call *call)
{
    if (!call->bailed_out && zval_is_object(call->return_value)) {
        multi_handle_settle(curl_handle_number(call->return_value), report_parent(call),
                            MULTI_REPORT_RESERVED);
    }
}

/* curl_multi_add_handle: a handle curl refused (already in a multi handle) is not this
 * multi's transfer. One it took starts a new transfer: nothing of an earlier one stays.
 * A recorded call reserves the span the transfer will be reported as, which its
 * traceparent names; without that room it goes out without trace headers. */
void curl_multi_add_handle_after(capture_call *call)
{
    zval *rv = call->return_value;
    if (call->bailed_out || Z_TYPE_P(rv) != IS_LONG || Z_LVAL_P(rv) != 0) {
        return;
    }
    zval *easy = call->args[1];
    zend_long easy_no = curl_handle_number(easy);
    transfer_before_next(call, easy, easy_no);
    curl_response_headers_drop(easy_no);
    multi_started_drop(easy_no);
    multi_handles_add(curl_handle_number(call->args[0]), easy);
    const char *id = call->node ? multi_transfer_reserve(easy_no) : NULL;
    span_node *named = id ? span_node_new() : NULL;
    if (named) {
        snprintf(named->detail.span_id, sizeof named->detail.span_id, "%.16s", id);
    }
    trace_headers_give(easy, easy_no, named, 1);
    if (named) {
        span_node_free(named);
    }
}

/* curl_multi_exec: curl begins a transfer in the first call after it was added; a
 * transfer is reported by the first call that sees its final response status, at its own
 * time; once curl runs none any more, every one has ended. A call not recorded reports
 * only the transfers whose spans are reserved. */
void curl_multi_exec_after(capture_call *call)
{
    zend_long multi_no = curl_handle_number(call->args[0]);
    multi_transfers_started(multi_no, call->node ? call->node->start_ms : wyr_now_ms());
    uint32_t what = MULTI_REPORT_RESPONSES | (call->node ? 0 : MULTI_REPORT_RESERVED);
    zval *still_running = arg_value(call->execute_data, 2);
    if (!call->bailed_out && still_running && Z_TYPE_P(still_running) == IS_LONG &&
        Z_LVAL_P(still_running) == 0) {
        what |= MULTI_REPORT_ALL_ENDED;
    }
    if (call->node || multi_handle_has_reserved(multi_no)) {
        multi_transfers_report(multi_no, report_parent(call), what, -1);
    }
}

/* curl_multi_remove_handle: an application that reads curl's messages removes each
 * transfer as it finishes: one not reported yet (failed without any response, ended on a
 * redirect it did not follow, taken away after its request went out) is reported now, as
 * no later call sees it. */
void curl_multi_remove_handle_after(capture_call *call)
{
    zend_long multi_no = curl_handle_number(call->args[0]);
    zend_long easy_no = curl_handle_number(call->args[1]);
    if (call->node || async_span_id_get(easy_no)) {
        uint32_t what = MULTI_REPORT_LEFT | (call->node ? 0 : MULTI_REPORT_RESERVED);
        multi_transfers_report(multi_no, report_parent(call), what, easy_no);
    }
    multi_handles_remove(multi_no, easy_no);
    multi_reported_clear(multi_no, easy_no);
    multi_transfer_release(easy_no);
    multi_started_drop(easy_no);
    curl_transfer_headers_drop(easy_no);
}

/* curl_multi_close: transfers never removed and not reported yet are reported before
 * their list goes. */
void curl_multi_close_before(capture_call *call)
{
    zend_long multi_no = curl_handle_number(call->args[0]);
    span_node *parent = call->node || multi_handle_has_reserved(multi_no) ? report_parent(call) : NULL;
    multi_handle_settle(multi_no, parent, call->node ? 0 : MULTI_REPORT_RESERVED);
}

/* Whether PHP refused curl_reset because it was called from one of the handle's own
 * callbacks: curl then changed nothing. From PHP 8 the refusal is the Error the call
 * throws (a successful reset may also leave an exception, from a destructor its
 * release of callbacks ran); before, only a warning tells, so the running calls are
 * looked at: the handle's own curl_exec, or a callback of a curl_multi_exec given it. */
static bool curl_reset_refused(zval *handle)
{
    if (curl_refusals_throw()) {
        return pending_error_says("reset cURL handle from a callback") != 0;
    }
    for (zend_execute_data *frame = EG(current_execute_data); frame; frame = frame->prev_execute_data) {
        zval *given = NULL;
        if (frame_is_internal_call(frame, "curl_exec")) {
            given = frame_arg(frame, 1);
        } else if (frame_is_internal_call(frame->prev_execute_data, "curl_multi_exec")) {
            /* A callback curl called: its first argument is the handle it runs for. */
            given = frame_arg(frame, 1);
        }
        if (given && zval_is_object(given) && curl_handle_number(given) == curl_handle_number(handle)) {
            return true;
        }
    }
    return false;
}

/* curl_reset and curl_copy_handle change a handle's header list without passing
 * curl_setopt. Neither is a span; after a call that returned, the copy follows. */
void curl_reset_after(capture_call *call)
{
    zval *handle = arg_value(call->execute_data, 1);
    if (call->bailed_out || !zval_is_object(handle) || curl_reset_refused(handle)) {
        return;
    }
    zend_long number = curl_handle_number(handle);
    curl_request_headers_drop(number);
    curl_sent_headers_drop(number);
    curl_response_headers_drop(number);
    /* The reset took the agent's header callback too: a handle reset is used again, so
     * it is set anew. Not where the application had set its own: curl still holds that
     * one (its closure and what the closure holds live until the handle goes), and
     * setting another would release it. */
    if (WYR_G(capture_httpcall_metadata) && !curl_own_header_callback_test(number)) {
        curl_install_header_callback(handle);
    }
}

void curl_copy_handle_after(capture_call *call)
{
    zval *handle = arg_value(call->execute_data, 1);
    if (call->bailed_out || !zval_is_object(handle) || !zval_is_object(call->return_value)) {
        return;
    }
    curl_easy_copied(curl_handle_number(handle), curl_handle_number(call->return_value));
}
