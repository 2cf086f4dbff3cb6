/* Building and releasing the module globals record: defaults, long-lived buffers,
 * host facts. */
#include "wyr_globals.h"
#include "wyr_engine.h"
#include "wyr_host_facts.h"
#include "wyr_settings.h"
#include "wyr_spans.h"
#include "wyr_strings.h"
#include "wyr_transport.h"
#include "platform/platform.h"

#include <stdlib.h>
#include <string.h>

void module_globals_ctor(module_globals *g)
{
    memset(g, 0, sizeof *g);
    g->status_port = 20021;
    g->data_port = 20022;
    g->method_threshold = 10;
    g->stack_depth = 15;
    g->transaction_type = 1;
    g->capture_cassandra = 1;
    g->capture_http = 1;
    g->capture_httpcall_metadata = 1;
    g->capture_mssql = 1;
    g->capture_mysql = 1;
    g->capture_oracle = 1;
    g->capture_pdo = 1;
    g->capture_postgres = 1;
    g->capture_redis = 1;
    g->capture_memcached = 1;
    g->track_errors = 1;
    g->track_exceptions = 1;
    g->track_zend_execute = 1;
    g->track_zend_execute_internal = 1;
    g->span_limit = 10000;
    if (user_calls_nest_c_frames()) {
        /* Only the executor hook of engines before 8 needs it. The globals are built on
         * the thread that owns them. */
        g->stack_floor = plat_stack_floor();
    }
    g->sql_stacktrace_threshold = 3.0f;
    /* capture_clirequest, capture_distributed_trace, enable_auto_rum, hostlicense_apply
     * and prune_intermediate_spans start at 0: an empty php.ini value leaves them so. */

    g->trace_id = (char *)calloc(WYR_TRACE_ID_SIZE, 1);
    g->parent_span_id = (char *)calloc(WYR_SPAN_ID_SIZE, 1);
    g->transaction_name = (char *)calloc(WYR_FACT_BUFFER_SIZE, 1);
    g->http_host = (char *)calloc(WYR_FACT_BUFFER_SIZE, 1);
    g->php_self = (char *)calloc(WYR_FACT_BUFFER_SIZE, 1);
    g->request_method = (char *)calloc(WYR_FACT_BUFFER_SIZE, 1);
    g->query_string = (char *)calloc(WYR_QUERY_STRING_BUFFER_SIZE, 1);
    g->cpu_time = (cpu_time_record *)calloc(1, sizeof(cpu_time_record));
    g->exception_classes =
        (exception_class_entry *)calloc(WYR_EXCEPTION_CLASS_ROWS, sizeof(exception_class_entry));

    host_facts_collect(g);
}

/* True when every long-lived buffer was allocated; a record without them never tracks. */
int module_globals_complete(module_globals *g)
{
    return g->trace_id && g->parent_span_id && g->transaction_name && g->http_host && g->php_self &&
           g->request_method && g->query_string && g->cpu_time && g->exception_classes;
}

void module_globals_dtor(module_globals *g)
{
    free_and_null(&g->trace_id);
    free_and_null(&g->parent_span_id);
    free_and_null(&g->transaction_name);
    free_and_null(&g->http_host);
    free_and_null(&g->php_self);
    free_and_null(&g->request_method);
    if (g->exception_classes) {
        free(g->exception_classes);
        g->exception_classes = NULL;
    }
    free_and_null(&g->query_string);
    if (g->cpu_time) {
        free(g->cpu_time);
        g->cpu_time = NULL;
    }
    span_pool_spare_free(g);
    host_facts_free(g);
    settings_free_stored(g);
    exporter_address_cache_free(g);
}
