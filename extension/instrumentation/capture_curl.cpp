/*
 * Capture callbacks of the curl functions. curl_exec and the transfers of a multi
 * handle become spans with the URL, the status, the time and the headers; the set-up
 * calls keep the per-handle tables of curl_support up to date.
 *
 * The engine's bailout is a longjmp: no frame here holds an object with a destructor.
 */
#include "instrumentation/curl_support.h"
#include "instrumentation/instrumentation.h"
#include "wyr_engine.h"
#include "wyr_spans.h"

#include <stdio.h>
#include <stdlib.h>

#define CURLOPT_HTTPHEADER_NUMBER 10023
#define SETOPT_NAME_SIZE 32

/* Parse formats of the handle arguments: curl handles are objects from 8.0 on and
 * resources before. */
#if PHP_VERSION_ID >= 80000
#define FORMAT_HANDLE "o"
#define FORMAT_TWO_HANDLES "oo"
#define FORMAT_HANDLE_AND_ANY "oz"
#else
#define FORMAT_HANDLE "r"
#define FORMAT_TWO_HANDLES "rr"
#define FORMAT_HANDLE_AND_ANY "rz"
#endif

/* The engine's handler without a try block of ours: arguments the callback could not
 * read are the engine's to report. */
#define CAPTURE_BYPASS() entry->saved_handler(execute_data, return_value)

static int quiet_parse(zend_execute_data *execute_data, const char *format, zval **a, zval **b, zval **c)
{
    return zend_parse_parameters_ex(ZEND_PARSE_PARAMS_QUIET, ZEND_NUM_ARGS(), format, a, b, c) == SUCCESS;
}

/* curl_init: the engine's call, then the tables forget what they hold under the new
 * handle's number, which an earlier, destroyed handle may have had (its header list must
 * not go out with the new one). Also when the engine bailed out after making the handle:
 * the request's shutdown functions may still use it. */
static void curl_init_run(zend_execute_data *execute_data, zval *return_value, instrumentation_entry *entry,
                          bool header_callback)
{
    int bailed_out = call_saved_handler_guarded(entry->saved_handler, execute_data, return_value);
    if (zval_is_object(return_value)) {
        curl_easy_number_forget(curl_handle_number(return_value));
        if (header_callback && WYR_G(capture_httpcall_metadata)) {
            curl_install_header_callback(return_value);
        }
    }
    if (bailed_out) {
        instrumentation_bailout_raise();
    }
}

void capture_curl_init(zend_execute_data *execute_data, zval *return_value, instrumentation_entry *entry,
                       span_node *node)
{
    capture_begin(entry, node);
    span_detail_clear_kind(&node->detail);
    curl_init_run(execute_data, return_value, entry, true);
}

void unrecorded_curl_init(zend_execute_data *execute_data, zval *return_value, instrumentation_entry *entry)
{
    curl_init_run(execute_data, return_value, entry, false);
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

void capture_curl_exec(zend_execute_data *execute_data, zval *return_value, instrumentation_entry *entry,
                       span_node *node)
{
    capture_begin(entry, node);
    zval *handle = NULL;
    if (!quiet_parse(execute_data, FORMAT_HANDLE, &handle, NULL, NULL)) {
        CAPTURE_BYPASS();
        return;
    }
    zend_long number = curl_handle_number(handle);
    /* The stored list may be replaced by the trace headers' curl_setopt: only whether
     * there was one is kept. */
    zval *app_list = curl_request_headers_get(number);
    int had_list = app_list != NULL;
    if (WYR_G(capture_distributed_trace)) {
        curl_inject_trace_headers(handle, app_list, node, 0);
    }

    int bailed_out = call_saved_handler_guarded(entry->saved_handler, execute_data, return_value);

    span_detail *d = &node->detail;
    if (WYR_G(capture_httpcall_metadata)) {
        if (had_list) {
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
    if (bailed_out) {
        instrumentation_bailout_raise();
    }
}

/* curl_setopt: the engine's call, and the agent's copy of the handle's header list
 * following what curl took. */
static void curl_setopt_run(zend_execute_data *execute_data, zval *return_value, instrumentation_entry *entry)
{
    zval *handle = NULL;
    zval *option = NULL;
    zval *value = NULL;
    if (!quiet_parse(execute_data, "zzz", &handle, &option, &value)) {
        CAPTURE_BYPASS();
        return;
    }
    int bailed_out = call_saved_handler_guarded(entry->saved_handler, execute_data, return_value);
    /* Only a list that curl took replaces the copy: a refused one left curl's as it was,
     * and curl is given a list only once all its lines were read, so a call that bailed
     * out took none. The copy is kept whatever the settings say now: trace headers
     * switched on later in the request must not drop the lines set before. */
    if (!bailed_out && Z_TYPE_P(return_value) == IS_TRUE &&
        zval_equals_constant(option, "CURLOPT_HTTPHEADER")) {
        curl_request_headers_follow(handle, value);
    }
    if (bailed_out) {
        instrumentation_bailout_raise();
    }
}

void capture_curl_setopt(zend_execute_data *execute_data, zval *return_value, instrumentation_entry *entry,
                         span_node *node)
{
    capture_begin(entry, node);
    zend_long *option_number = arg_long(execute_data, 2);
    if (option_number) {
        char name[SETOPT_NAME_SIZE];
        snprintf(name, sizeof name, "%s (%ld)", "curl_setopt", (long)*option_number);
        span_detail_set_function_name(&node->detail, name);
    }
    curl_setopt_run(execute_data, return_value, entry);
}

void unrecorded_curl_setopt(zend_execute_data *execute_data, zval *return_value, instrumentation_entry *entry)
{
    curl_setopt_run(execute_data, return_value, entry);
}

/* The engine's curl_setopt_array on the options of `part`, put in place of the call's own
 * array for the time of the call. */
static int setopt_array_part(instrumentation_entry *entry, zend_execute_data *execute_data, zval *return_value,
                             zval *part)
{
    zval *arg = ZEND_CALL_ARG(execute_data, 2);
    zval own;
    ZVAL_COPY_VALUE(&own, arg);
    ZVAL_COPY_VALUE(arg, part);
    ZVAL_NULL(return_value);
    int bailed_out = call_saved_handler_guarded(entry->saved_handler, execute_data, return_value);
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
static void curl_setopt_array_run(zend_execute_data *execute_data, zval *return_value,
                                  instrumentation_entry *entry)
{
    zval *handle = NULL;
    zval *options = NULL;
    if (!quiet_parse(execute_data, "za", &handle, &options, NULL)) {
        CAPTURE_BYPASS();
        return;
    }
    HashTable *all = Z_ARRVAL_P(options);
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
    } ZEND_HASH_FOREACH_END();

    if (!headers || through == count || Z_ISREF_P(ZEND_CALL_ARG(execute_data, 2))) {
        /* No list, or the list last: the result says whether it was taken. */
        int bailed_out = call_saved_handler_guarded(entry->saved_handler, execute_data, return_value);
        if (!bailed_out && headers && Z_TYPE_P(return_value) == IS_TRUE) {
            curl_request_headers_follow(handle, headers);
        }
        if (bailed_out) {
            instrumentation_bailout_raise();
        }
        return;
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
    } ZEND_HASH_FOREACH_END();
    /* `handle` and `headers` point into the call's arguments, which stay alive. */
    int bailed_out = setopt_array_part(entry, execute_data, return_value, &first);
    if (!bailed_out && Z_TYPE_P(return_value) == IS_TRUE) {
        curl_request_headers_follow(handle, headers);
        bailed_out = setopt_array_part(entry, execute_data, return_value, &rest);
    }
    zval_ptr_dtor(&first);
    zval_ptr_dtor(&rest);
    if (bailed_out) {
        instrumentation_bailout_raise();
    }
}

void capture_curl_setopt_array(zend_execute_data *execute_data, zval *return_value,
                               instrumentation_entry *entry, span_node *node)
{
    capture_begin(entry, node);
    curl_setopt_array_run(execute_data, return_value, entry);
}

void unrecorded_curl_setopt_array(zend_execute_data *execute_data, zval *return_value,
                                  instrumentation_entry *entry)
{
    curl_setopt_array_run(execute_data, return_value, entry);
}

void capture_curl_multi_init(zend_execute_data *execute_data, zval *return_value,
                             instrumentation_entry *entry, span_node *node)
{
    capture_begin(entry, node);
    span_detail_clear_kind(&node->detail);
    int bailed_out = call_saved_handler_guarded(entry->saved_handler, execute_data, return_value);
    if (!bailed_out && zval_is_object(return_value)) {
        /* The number may be an earlier multi handle's, destroyed without curl_multi_close. */
        zend_long number = curl_handle_number(return_value);
        multi_handles_drop(number);
        multi_reported_drop(number);
    }
    if (bailed_out) {
        instrumentation_bailout_raise();
    }
}

void capture_curl_multi_add_handle(zend_execute_data *execute_data, zval *return_value,
                                   instrumentation_entry *entry, span_node *node)
{
    capture_begin(entry, node);
    zval *multi = NULL;
    zval *easy = NULL;
    if (!quiet_parse(execute_data, FORMAT_TWO_HANDLES, &multi, &easy, NULL)) {
        CAPTURE_BYPASS();
        span_detail_clear_kind(&node->detail);
        return;
    }
    int bailed_out = call_saved_handler_guarded(entry->saved_handler, execute_data, return_value);
    /* A handle curl refused (already in a multi handle) is not this multi's transfer. */
    if (!bailed_out && Z_TYPE_P(return_value) == IS_LONG && Z_LVAL_P(return_value) == 0) {
        zend_long easy_no = curl_handle_number(easy);
        multi_handles_add(curl_handle_number(multi), easy);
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
    span_detail_clear_kind(&node->detail);
    if (bailed_out) {
        instrumentation_bailout_raise();
    }
}

void capture_curl_multi_exec(zend_execute_data *execute_data, zval *return_value,
                             instrumentation_entry *entry, span_node *node)
{
    capture_begin(entry, node);
    zval *multi = NULL;
    zval *running = NULL;
    if (!quiet_parse(execute_data, FORMAT_HANDLE_AND_ANY, &multi, &running, NULL)) {
        CAPTURE_BYPASS();
        span_detail_clear_kind(&node->detail);
        return;
    }
    int bailed_out = call_saved_handler_guarded(entry->saved_handler, execute_data, return_value);
    /* A transfer is reported by the first call that sees its final response status, at
     * its own time; once curl runs none any more, every one has ended. */
    uint32_t what = MULTI_REPORT_RESPONSES;
    zval *still_running = arg_value(execute_data, 2);
    if (!bailed_out && still_running && Z_TYPE_P(still_running) == IS_LONG && Z_LVAL_P(still_running) == 0) {
        what |= MULTI_REPORT_ALL_ENDED;
    }
    multi_transfers_report(curl_handle_number(multi), node, what, -1);
    span_detail_clear_kind(&node->detail);
    if (bailed_out) {
        instrumentation_bailout_raise();
    }
}

void capture_curl_multi_remove_handle(zend_execute_data *execute_data, zval *return_value,
                                      instrumentation_entry *entry, span_node *node)
{
    capture_begin(entry, node);
    zval *multi = NULL;
    zval *easy = NULL;
    if (!quiet_parse(execute_data, FORMAT_TWO_HANDLES, &multi, &easy, NULL)) {
        CAPTURE_BYPASS();
        span_detail_clear_kind(&node->detail);
        return;
    }
    int bailed_out = call_saved_handler_guarded(entry->saved_handler, execute_data, return_value);
    zend_long multi_no = curl_handle_number(multi);
    zend_long easy_no = curl_handle_number(easy);
    /* An application that reads curl's messages removes each transfer as it finishes:
     * one not reported yet (failed without any response, or ended on a redirect it did
     * not follow) is reported now, as no later call sees it. */
    multi_transfers_report(multi_no, node, MULTI_REPORT_LEFT, easy_no);
    multi_handles_remove(multi_no, easy_no);
    multi_reported_clear(multi_no, easy_no);
    async_span_id_drop(easy_no);
    span_detail_clear_kind(&node->detail);
    if (bailed_out) {
        instrumentation_bailout_raise();
    }
}

void capture_curl_multi_close(zend_execute_data *execute_data, zval *return_value,
                              instrumentation_entry *entry, span_node *node)
{
    capture_begin(entry, node);
    zval *multi = NULL;
    if (!quiet_parse(execute_data, FORMAT_HANDLE, &multi, NULL, NULL)) {
        CAPTURE_BYPASS();
        span_detail_clear_kind(&node->detail);
        return;
    }
    zend_long multi_no = curl_handle_number(multi);
    /* Transfers never removed and not reported yet: reported before their list goes. */
    multi_transfers_report(multi_no, node, MULTI_REPORT_LEFT, -1);
    zval *list = multi_handles_get(multi_no);
    if (zval_is_array(list)) {
        zval *easy;
        ZEND_HASH_FOREACH_VAL(Z_ARRVAL_P(list), easy) {
            if (zval_is_object(easy)) {
                async_span_id_drop(curl_handle_number(easy));
            }
        } ZEND_HASH_FOREACH_END();
    }
    multi_handles_drop(multi_no);
    multi_reported_drop(multi_no);
    int bailed_out = call_saved_handler_guarded(entry->saved_handler, execute_data, return_value);
    span_detail_clear_kind(&node->detail);
    if (bailed_out) {
        instrumentation_bailout_raise();
    }
}
