/*
 * A call observer with empty handlers, for the benchmarks only: what any extension that
 * observes every user call costs the engine, the floor under the agent's own handlers.
 * Built into build/bench_empty_observer.so; never installed or shipped.
 */
#include "php.h"
#include "zend_observer.h"

static void empty_begin(zend_execute_data *execute_data)
{
    (void)execute_data;
}

static void empty_end(zend_execute_data *execute_data, zval *return_value)
{
    (void)execute_data;
    (void)return_value;
}

/* Handlers for named user functions, as the agent takes them. */
static zend_observer_fcall_handlers empty_init(zend_execute_data *execute_data)
{
    zend_function *func = execute_data->func;
    if (func && func->type == ZEND_USER_FUNCTION && func->common.function_name) {
        return (zend_observer_fcall_handlers){empty_begin, empty_end};
    }
    return (zend_observer_fcall_handlers){NULL, NULL};
}

static PHP_MINIT_FUNCTION(bench_empty_observer)
{
    (void)type;
    (void)module_number;
    zend_observer_fcall_register(empty_init);
    return SUCCESS;
}

static zend_module_entry bench_empty_observer_module_entry = {
    STANDARD_MODULE_HEADER,
    "bench_empty_observer",
    NULL,
    PHP_MINIT(bench_empty_observer),
    NULL,
    NULL,
    NULL,
    NULL,
    "1",
    STANDARD_MODULE_PROPERTIES,
};

ZEND_GET_MODULE(bench_empty_observer)
