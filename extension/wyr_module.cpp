/*
 * Module entry and lifecycle. This file only dispatches: the order of the steps of
 * module start, request start, request end and module end is written down here once,
 * and each step is one call into the file that owns it.
 */
#include "php_wyr.h"
#include "wyr_engine.h"
#include "wyr_errors.h"
#include "wyr_functions.h"
#include "wyr_globals.h"
#include "wyr_handshake.h"
#include "wyr_hooks.h"
#include "wyr_ids.h"
#include "instrumentation/wyr_instrumentation.h"
#include "wyr_payload.h"
#include "wyr_request_facts.h"
#include "wyr_rum.h"
#include "wyr_settings.h"
#include "wyr_spans.h"
#include "wyr_strings.h"
#include "wyr_trace_context.h"
#include "wyr_transport.h"

extern "C" {
#include "ext/standard/info.h"
}

#include <string.h>

ZEND_DECLARE_MODULE_GLOBALS(wyr)

static void globals_ctor(void *record)
{
#if defined(COMPILE_DL_WYR) && defined(ZTS)
    ZEND_TSRMLS_CACHE_UPDATE();
#endif
    module_globals_ctor((module_globals *)record);
}

static void globals_dtor(void *record)
{
    module_globals_dtor((module_globals *)record);
}

/* ---- per-request state ------------------------------------------------------------ */

static void request_texts_free(void)
{
    free_and_null(&WYR_G(custom_transaction_name));
    free_and_null(&WYR_G(application_name));
    free_and_null(&WYR_G(instance_id));
    free_and_null(&WYR_G(normalised_transaction_name));
    free_and_null(&WYR_G(rum_snippet));
    free_and_null(&WYR_G(license_key));
    free_and_null(&WYR_G(session_id));
    free_and_null(&WYR_G(remote_exporter_hostname));
    free_and_null(&WYR_G(remote_exporter_ip));
    free_and_null(&WYR_G(application_group));
    free_and_null(&WYR_G(app_id));
    free_and_null(&WYR_G(origin_flow));
}

/* The request values. At request end they are destroyed; at request start any
 * pointer still set belongs to a finished request whose memory the engine already
 * reclaimed, so it is only forgotten. */
static void request_values_release(int destroy)
{
    zval **values[] = {
        &WYR_G(request_headers),
        &WYR_G(curl_request_headers),
        &WYR_G(curl_sent_headers),
        &WYR_G(curl_transfer_headers),
        &WYR_G(curl_own_header_callbacks),
        &WYR_G(curl_response_headers),
        &WYR_G(multi_handles),
        &WYR_G(multi_reported),
        &WYR_G(async_span_ids),
        &WYR_G(multi_started),
        &WYR_G(curlinfo_effective_url),
        &WYR_G(curlinfo_http_code),
        &WYR_G(curlinfo_total_time),
        &WYR_G(curlinfo_request_size),
        &WYR_G(custom_params),
        &WYR_G(app_param_averages),
        &WYR_G(app_param_sums),
    };
    for (size_t i = 0; i < sizeof values / sizeof values[0]; i++) {
        if (destroy && !request_values_left_to_engine()) {
            zval_free(values[i]);
        } else {
            *values[i] = NULL;
        }
    }
}

/* A text of the exporter's reply becomes the request's. */
static void reply_text_take(char **field, char **text)
{
    if (*text) {
        free_and_null(field);
        *field = *text;
        *text = NULL;
    }
}

/* The exporter's reply decides whether the request is tracked, and what it says for the
 * request (its instance, normalised name, application id, snippet and stack-text
 * threshold) is kept for it. A reply that is not an object changes nothing. */
static void admission_apply(exporter_reply *reply)
{
    if (reply->is_object) {
        WYR_G(tracking_enabled) = exporter_reply_admits(reply) ? 1 : 0;
        reply_text_take(&WYR_G(instance_id), &reply->instance_id);
        reply_text_take(&WYR_G(normalised_transaction_name), &reply->normalised_transaction_name);
        reply_text_take(&WYR_G(app_id), &reply->app_id);
        reply_text_take(&WYR_G(rum_snippet), &reply->rum_snippet);
        WYR_G(sql_stacktrace_threshold) = reply->sql_stacktrace_threshold;
    }
    exporter_reply_free(reply);
}

/* ---- lifecycle ---------------------------------------------------------------------- */

static wyr_result module_startup(int type, int module_number)
{
    settings_register(type, module_number);
    instrumentation_registry_build();
    engine_hooks_install();
    return SUCCESS;
}

static wyr_result module_shutdown(int type, int module_number)
{
    engine_hooks_restore();
    instrumentation_registry_free();
    settings_unregister(type, module_number);
    return SUCCESS;
}

static wyr_result request_startup(int type, int module_number)
{
    (void)type;
    (void)module_number;
#if defined(COMPILE_DL_WYR) && defined(ZTS)
    /* A thread-safe server may hand this request to a thread the module has not seen. */
    ZEND_TSRMLS_CACHE_UPDATE();
#endif
    uint64_t start_ms = wyr_now_ms();

    /* Anything a previous request left behind is dropped before this one starts. */
    request_texts_free();
    request_values_release(0);
    /* Request memory of a request whose end never came here is the engine's again. */
    WYR_G(quoted_texts) = NULL;
    settings_snapshot();
    exporter_address_forget();
    if (!module_globals_complete(ZEND_MODULE_GLOBALS_BULK(wyr))) {
        return SUCCESS;
    }
    instrumentation_install_once();
    /* Every request's name comes from the server variables; the request input only goes
     * into a tracked web request's record, so $_REQUEST is made at its end. */
    auto_global_arm("_SERVER", sizeof("_SERVER") - 1);

    WYR_G(tracking_enabled) = 0;
    WYR_G(next_span_seq) = 0;
    WYR_G(finished_span_count) = 0;
    WYR_G(held_span_count) = 0;
    WYR_G(rum_injected) = 0;
    WYR_G(exception_class_count) = 0;
    WYR_G(error_count) = 0;
    WYR_G(json_decode_available) = 0;
    WYR_G(origin_trusted) = 0;
    WYR_G(origin_async) = 0;
    WYR_G(curl_agent_calls) = 0;

    /* The fact buffers hold C strings, written whole with their end: emptied, not
     * cleared byte by byte. */
    WYR_G(transaction_name)[0] = 0;
    WYR_G(http_host)[0] = 0;
    WYR_G(php_self)[0] = 0;
    WYR_G(request_method)[0] = 0;
    WYR_G(query_string)[0] = 0;
    WYR_G(trace_id)[0] = 0;
    WYR_G(parent_span_id)[0] = 0;

    WYR_G(current_span) = NULL;
    WYR_G(finished_spans) = NULL;
    memset(WYR_G(exception_classes), 0, WYR_EXCEPTION_CLASS_ROWS * sizeof(exception_class_entry));

    WYR_G(request_active) = 1;

    request_facts_read();
    if (WYR_G(transaction_name)[0] == 0) {
        exporter_send(WYR_NOTICE_NO_URI);
        return SUCCESS;
    }
    if (!WYR_G(license_key)) {
        return SUCCESS;
    }
    json_decode_probe();
    exporter_reply reply;
    exporter_handshake(&reply);
    admission_apply(&reply);
    if (!wyr_request_tracked()) {
        return SUCCESS;
    }

    /* Tracked from here on. The start time is the one taken before the handshake. */
    WYR_G(request_start_ms) = start_ms;
    if (WYR_G(transaction_type) == 1) {
        WYR_G(request_headers) = request_headers_fetch();
        trace_origin_trust_check();
        trace_context_read();
        trace_origin_read();
    } else {
        hex_id_generate(32, WYR_G(trace_id));
    }
    root_span_start();
    cpu_time_start();
    if (WYR_G(transaction_type) == 1 && WYR_G(enable_auto_rum) != 0 && WYR_G(rum_snippet) &&
        WYR_G(rum_snippet)[0]) {
        rum_output_start();
    }
    return SUCCESS;
}

/* The engine makes $_REQUEST when code first uses it, from the input it keeps aside
 * unchanged (GET, POST and cookies as they came), so made now it holds what it would
 * have held made at the start; one the application used is there already. Like the
 * record, it may go past the application's memory limit. */
static void request_input_arm(void)
{
    memory_limit_lift(WYR_DOCUMENT_MEMORY_LIFT);
    auto_global_arm("_REQUEST", sizeof("_REQUEST") - 1);
    memory_limit_restore();
}

/* Stops the open spans and sends the payload; separate so that an engine bailout in it
 * (memory limit) cannot skip the freeing that follows. */
static void tracked_request_finish(void)
{
    cpu_time_end();
    calls_materialize();
    instrumentation_request_end(WYR_G(current_span));
    while (WYR_G(current_span)) {
        span_stop(WYR_G(current_span));
    }
    if (WYR_G(prune_intermediate_spans) != 0) {
        finished_spans_prune();
    }
    if (WYR_G(transaction_type) == 1) {
        request_input_arm();
    }
    transaction_payload_send();
}

static wyr_result request_shutdown(int type, int module_number)
{
    (void)type;
    (void)module_number;
    /* First thing: nothing is recorded from here on, also not by other modules'
     * shutdown work that runs user code after us. */
    WYR_G(request_active) = 0;
    if (!module_globals_complete(ZEND_MODULE_GLOBALS_BULK(wyr))) {
        stack_text_cache_free();
        request_texts_free();
        return SUCCESS;
    }
    WYR_G(request_end_ms) = wyr_now_ms();

    if (wyr_request_tracked()) {
        zend_try
        {
            tracked_request_finish();
        }
        zend_end_try();
    } else {
        exporter_send_disabled_notice();
    }

    open_spans_free_all();
    finished_spans_free_all();
    stack_text_cache_free();
    engine_hooks_request_end();
    request_texts_free();
    request_values_release(1);
    return SUCCESS;
}

static wyr_result post_deactivate(void)
{
    return SUCCESS;
}

static void module_info(zend_module_entry *zend_module)
{
    php_info_print_table_start();
    php_info_print_table_header(2, "key", "value");
    php_info_print_table_row(2, "wyr.version", PHP_WYR_VERSION);
    php_info_print_table_row(2, "wyr.version_info", PHP_WYR_VERSION_INFO);
    php_info_print_table_row(2, "wyr.date", PHP_WYR_DATE);
    php_info_print_table_end();
    display_ini_entries(zend_module);
}

zend_module_entry wyr_module_entry = {
    STANDARD_MODULE_HEADER, PHP_WYR_EXTNAME,
    wyr_functions,          module_startup,
    module_shutdown,        request_startup,
    request_shutdown,       module_info,
    PHP_WYR_VERSION,        PHP_MODULE_GLOBALS(wyr),
    globals_ctor,           globals_dtor,
    post_deactivate,        STANDARD_MODULE_PROPERTIES_EX,
};

#ifdef COMPILE_DL_WYR
#ifdef ZTS
ZEND_TSRMLS_CACHE_DEFINE()
#endif
ZEND_GET_MODULE(wyr)
#endif
