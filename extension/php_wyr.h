/*
 * php_wyr: performance-monitoring agent for PHP.
 *
 * The module globals record and the types shared between the extension's files.
 * Every file of the extension includes this header first.
 */
#ifndef PHP_WYR_H
#define PHP_WYR_H

#include <stddef.h>
#include <stdint.h>

#include "platform/platform.h"
#include "platform/platform_clock.h"

extern "C" {
#include "php.h"
#include "php_ini.h"
#include "SAPI.h"
#include "zend_smart_str.h"
}

#define PHP_WYR_EXTNAME "wyr"
#define PHP_WYR_VERSION "4.9"
#define PHP_WYR_VERSION_INFO "4.9.2.0"
#define PHP_WYR_DATE "15 May 2026"

/* Sizes of the long-lived buffers of the globals record. */
#define WYR_FACT_BUFFER_SIZE 8192
#define WYR_QUERY_STRING_BUFFER_SIZE 12800
#define WYR_TRACE_ID_SIZE 33
#define WYR_SPAN_ID_SIZE 17
#define WYR_EXCEPTION_CLASS_ROWS 10
#define WYR_ERROR_RECORD_LIMIT 10
/* Exception records kept per request: a loop that throws and catches one class must
 * not grow the agent's memory without bound. */
#define WYR_EXCEPTION_RECORD_LIMIT 100
/* The numeric wyr.* directives. */
#define WYR_NUMERIC_SETTING_COUNT 24

/* ---- span tree ---------------------------------------------------------------- */

/* Bits of span_detail.constant_names: the name is not the node's to free: constant text
 * that lives as long as the module (an instrumented function's registry row, the root's
 * name) or a copy the request's span pool holds until the spans are freed. */
#define SPAN_CONSTANT_CLASS_NAME 1u
#define SPAN_CONSTANT_FUNCTION_NAME 2u

/* What a span did. Every string field but component, span_id and error_list is a
 * private C-heap copy owned by the node, except the names marked in constant_names. */
struct span_detail {
    char *class_name;
    char *function_name;
    uint32_t constant_names;
    char component[16];
    char span_id[WYR_SPAN_ID_SIZE];
    uint32_t kind; /* 0 nothing, 1 query, 2 URL, 3 connection */
    uint32_t fault_flag;
    uint32_t error_flag;
    uint32_t operation_flag;
    uint32_t async_flag;
    uint32_t keep_flag;
    char *query;
    char *url;
    char *host;
    char *database;
    char *stack_trace;
    char *request_headers_json;
    char *response_headers_json;
    int32_t port;
    int32_t http_status;
    smart_str error_list; /* request memory; released with the node */
};

enum span_state : uint32_t {
    SPAN_STATE_NEW = 0,
    SPAN_STATE_RUNNING = 1,
    SPAN_STATE_FINISHED = 2,
    SPAN_STATE_FREE = 3, /* on the node pool's free list */
};

/* One timed span of the request. */
struct span_node {
    uint32_t seq;
    uint32_t state;
    uint32_t child_count;
    span_node *parent;
    span_detail detail;
    uint64_t start_ms;
    uint64_t end_ms;
    uint32_t significant;
    span_node *next;
    /* Set by the execution hook while the call runs: the function whose names are
     * copied only when the span is kept, and the frame whose end stops the span. */
    zend_function *func;
    zend_execute_data *frame;
    uint32_t pinned; /* parent of a fiber's spans: never discarded */
};

/* Running calls held without nodes; a deeper call first turns these into nodes. */
#define WYR_CALL_STACK_SIZE 128

/* Span nodes come from chunks owned by the request; a node is never handed back to
 * the system on its own, so no pointer to it can outlive the request's chunks. */
struct span_pool_chunk;
struct span_name_chunk;

/* ---- records held by the globals ----------------------------------------------- */

struct cpu_time_record {
    uint64_t user_start_ms;
    uint64_t user_end_ms;
    uint64_t sys_start_ms;
    uint64_t sys_end_ms;
    uint64_t cpu_ms;
};

/* A call handler taken off a function at the span limit. */
enum dropped_handler_kind : uint32_t {
    DROPPED_BEGIN = 0,
    DROPPED_END = 1
};
struct dropped_handler {
    zend_function *func;  /* none for a closure */
    void **closure_cache; /* a closure's run-time cache, shared by its declaration */
    uint32_t which;
};

/* Quoted JSON texts of the names and file names in stack texts, kept for the request. */
struct quoted_text_cache;

struct exception_class_entry {
    const char *class_name; /* the engine's class-name text, valid for the request */
};

/* ---- the module globals record --------------------------------------------------- */

struct alignas(64) module_globals {
    /* ---- per call: what the call handlers touch on every call, first; the running calls,
     * the innermost span node and the clock's cached millisecond */
    uint32_t call_depth; /* running calls held without nodes */
    uint32_t call_room;  /* depth below which a call may push without checks */
    span_node *current_span;
    int32_t method_threshold;
    plat_ms_clock clock;
    uint32_t tracking_enabled;
    uint32_t next_span_seq;

    /* ---- the request's life */
    /* Set first thing at request start and cleared first thing at request end: while
     * it is clear (other modules' shutdown work, session save handlers) nothing is
     * recorded and nothing is allocated. */
    uint32_t request_active;
    int32_t transaction_type; /* 1 web request, 0 background run */
    uint64_t request_start_ms;
    uint64_t request_end_ms;
    cpu_time_record *cpu_time;

    /* ---- the span tree (wyr_spans.cpp) */
    int32_t span_limit;
    int32_t prune_intermediate_spans;
    int32_t stack_depth;
    float sql_stacktrace_threshold;
    uint32_t held_span_count;  /* spans open or finished, the root aside, against span_limit */
    uint32_t open_frame_spans; /* user-call spans started and not yet stopped */
    uint32_t finished_span_count;
    span_node *root_span;
    span_node *finished_spans;
    span_node *span_free_list;
    span_node *span_reuse_list; /* dropped user-call nodes, not zeroed */
    span_pool_chunk *span_chunks;
    span_pool_chunk *span_spare_chunk; /* the first chunk, kept between requests */
    span_name_chunk *span_name_chunks; /* names of kept user-call spans */
    span_name_chunk *span_name_spare;
    quoted_text_cache *quoted_texts; /* request memory, made on first use */

    /* A user call that is running and has no span node yet (its node is made only when
     * the call is kept, or before anything that needs the tree): its frame, its start
     * and the calls started inside it (dropped ones included), one array each, inside
     * the record, so the handlers reach an entry without loading a pointer. The call at
     * depth d is in slot d + 1: the innermost is in slot call_depth, and slot 0 stays
     * empty, so a call's end finds an empty stack by the same frame test. */
    zend_execute_data *call_frame_slots[WYR_CALL_STACK_SIZE + 1];
    uint64_t call_start_slots[WYR_CALL_STACK_SIZE + 1];
    uint32_t call_children_slots[WYR_CALL_STACK_SIZE + 1];

    /* ---- the call hooks (wyr_hooks.cpp) */
    int32_t track_zend_execute;
    int32_t track_zend_execute_internal;
    dropped_handler *dropped_handlers; /* C heap, emptied at request end */
    uint32_t dropped_handler_count;
    uint32_t dropped_handler_capacity;
    uintptr_t stack_floor; /* engines before 8: below it, calls run unhooked */

    /* ---- errors and exceptions (wyr_errors.cpp) */
    int32_t track_errors;
    int32_t track_exceptions;
    uint32_t error_count;
    uint32_t exception_class_count;
    uint32_t exception_record_count;
    exception_class_entry *exception_classes;

    /* ---- instrumented families (instrumentation/) */
    int32_t capture_cassandra;
    int32_t capture_http;
    int32_t capture_httpcall_metadata;
    int32_t capture_mssql;
    int32_t capture_mysql;
    int32_t capture_pdo;
    int32_t capture_postgres;
    int32_t capture_redis;
    int32_t capture_memcached;
    int32_t capture_oracle;
    zval *curl_request_headers;
    zval *curl_sent_headers;
    zval *curl_transfer_headers;
    zval *curl_own_header_callbacks;
    zval *curl_response_headers;
    zval *multi_handles;
    zval *multi_reported;
    zval *async_span_ids;
    zval *multi_started;
    zval *curlinfo_effective_url;
    zval *curlinfo_http_code;
    zval *curlinfo_total_time;
    zval *curlinfo_request_size;
    uint32_t curl_agent_calls; /* the agent's own curl_setopt calls running */

    /* ---- distributed tracing (wyr_trace_context.cpp) */
    int32_t capture_distributed_trace;
    uint32_t origin_trusted;
    uint32_t origin_async;
    char *trace_id;       /* buffer (33) */
    char *parent_span_id; /* buffer (17) */
    char *app_id;
    char *origin_flow;

    /* ---- what the request is (wyr_request_facts.cpp) */
    int32_t capture_clirequest;
    char *transaction_name; /* buffer (8192) */
    char *normalised_transaction_name;
    char *http_host;      /* buffer (8192) */
    char *php_self;       /* buffer (8192) */
    char *request_method; /* buffer (8192) */
    char *query_string;   /* buffer (12800) */
    zval *request_headers;

    /* ---- what the application adds through the agent's functions (wyr_functions.cpp) */
    char *custom_transaction_name; /* 8192-byte block or none */
    char *session_id;              /* 8192-byte block or none */
    zval *app_param_averages;
    zval *app_param_sums;
    zval *custom_params;

    /* ---- the browser snippet (wyr_rum.cpp) */
    int32_t enable_auto_rum;
    uint32_t rum_injected;
    char *rum_snippet;

    /* ---- the account and the application (wyr_settings.cpp; *_ini the directive's value,
     * the other the request's copy) */
    int32_t hostlicense_apply;
    char *license_key_ini;
    char *license_key;
    char *application_name_ini;
    char *application_name;
    char *application_group_ini;
    char *application_group;
    char *exclude_ports;
    char *include_ports;
    char *use_static_port;
    /* Each numeric directive's value after start-up. */
    int32_t numeric_startup[WYR_NUMERIC_SETTING_COUNT];

    /* ---- the exporter (wyr_handshake.cpp, wyr_transport.cpp) */
    int32_t status_port;
    int32_t data_port;
    uint32_t json_decode_available;
    char *remote_exporter_hostname_ini;
    char *remote_exporter_hostname;
    char *remote_exporter_ip_ini;
    char *remote_exporter_ip;
    /* The exporter's address, decided once per request (empty when a lookup found none in
     * time), and the last good lookup of the host name, kept for a short time. */
    uint32_t request_address_decided;
    char request_address[16];
    char *resolved_host_name;
    char resolved_address[16];
    uint64_t resolved_until_ms;

    /* ---- the host (wyr_host_facts.cpp), collected once per process */
    char *instance_id;
    char *host_name;
    char *host_type;
    char *host_fqdn;
    char *host_addresses;
    char *os_name;
    char *os_arch;
    char *os_version;
};

typedef module_globals zend_wyr_globals;

extern "C" {
ZEND_EXTERN_MODULE_GLOBALS(wyr)
}

#define WYR_G(v) ZEND_MODULE_GLOBALS_ACCESSOR(wyr, v)

#if defined(ZTS) && defined(COMPILE_DL_WYR)
ZEND_TSRMLS_CACHE_EXTERN()
#endif

extern zend_module_entry wyr_module_entry;
#define phpext_wyr_ptr &wyr_module_entry

/* The exporter admitted the request and an account key is set: its spans are sent. */
static inline int wyr_request_tracked(void)
{
    return WYR_G(tracking_enabled) != 0 && WYR_G(license_key) != NULL;
}

/* Wall-clock milliseconds since the Unix epoch: whole seconds * 1000 plus the whole
 * milliseconds of the fraction. Every time the agent records comes from here; it runs
 * around every user call, so it is inline and reads the clock only when the millisecond
 * can have changed. */
static inline uint64_t wyr_now_ms(void)
{
    return plat_clock_ms(&WYR_G(clock));
}

#endif /* PHP_WYR_H */
