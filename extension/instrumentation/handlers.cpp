/*
 * The replacement handlers and the guarded call of the engine's handler.
 *
 * The engine passes a handler only the frame and the return value, so each instrumented
 * function has a handler of its own, bound to its own slot; the handlers differ only in
 * the slot they read and share one body.
 *
 * The engine's bailout is a longjmp: no frame here holds an object with a destructor.
 */
#include "instrumentation/instrumentation.h"
#include "wyr_spans.h"

/* Whether this call may become a span: a tracked request still running, internal calls
 * tracked, and fewer finished spans than the limit (compared as signed, so a limit of 0
 * or below opens none). */
static inline int instrumented_call_recorded(void)
{
    return WYR_G(request_active) && WYR_G(tracking_enabled) && WYR_G(track_zend_execute_internal) &&
           (int32_t)WYR_G(finished_span_count) < WYR_G(span_limit);
}

static void instrumented_call_dispatch(instrumentation_entry *entry, zend_execute_data *execute_data,
                                       zval *return_value)
{
    /* An empty slot: the module has ended and the registry is gone. */
    if (UNEXPECTED(!entry || !entry->saved_handler || !entry->callback)) {
        return;
    }
    if (UNEXPECTED(instrumented_call_recorded())) {
        span_node *node = span_node_new();
        if (node) {
            span_start(node);
            entry->callback(execute_data, return_value, entry, node);
            if (node->state == SPAN_STATE_RUNNING) {
                span_stop(node);
            }
            return;
        }
    }
    if (call_saved_handler_guarded(entry->saved_handler, execute_data, return_value)) {
        instrumentation_bailout_raise();
    }
}

int call_saved_handler_guarded(instrumentation_handler handler, zend_execute_data *execute_data,
                               zval *return_value)
{
    int bailed_out = 0;
    zend_try {
        handler(execute_data, return_value);
    } zend_catch {
        bailed_out = 1;
    } zend_end_try();
    return bailed_out;
}

void instrumentation_bailout_raise_at(uint32_t line)
{
#if PHP_VERSION_ID >= 80000
    _zend_bailout("wyr_instrumentation", line);
#else
    _zend_bailout((char *)"wyr_instrumentation", line);
#endif
}

#define INSTRUMENTATION_HANDLER(number, name, key, cls, fn, family, flag)                          \
    static ZEND_NAMED_FUNCTION(handler_##name)                                                     \
    {                                                                                              \
        instrumented_call_dispatch(instrumentation_slot[(number) - 1], execute_data, return_value); \
    }
INSTRUMENTATION_ENTRIES(INSTRUMENTATION_HANDLER)
#undef INSTRUMENTATION_HANDLER

#define INSTRUMENTATION_REPLACEMENT(number, name, key, cls, fn, family, flag) handler_##name,
const instrumentation_handler instrumentation_replacements[INSTRUMENTATION_ENTRY_COUNT] = {
    INSTRUMENTATION_ENTRIES(INSTRUMENTATION_REPLACEMENT)};
#undef INSTRUMENTATION_REPLACEMENT
