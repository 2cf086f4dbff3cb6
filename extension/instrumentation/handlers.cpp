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
 * tracked, and fewer spans held (open or finished) than the limit (compared as signed, so
 * a limit of 0 or below opens none). */
static inline int instrumented_call_recorded(void)
{
    return WYR_G(tracking_enabled) && WYR_G(request_active) && WYR_G(track_zend_execute_internal) &&
           !span_limit_reached();
}

/* Whether the call belongs to a tracked request that is still running, recorded or not. */
static inline int instrumented_call_tracked(void)
{
    return WYR_G(tracking_enabled) && WYR_G(request_active);
}

/* The recording path, out of line: 1 when the call went through the runner with a span
 * node, 0 when its member is never a span or no node could be had (the caller then takes
 * the other paths). */
static ZEND_COLD int instrumented_call_record(instrumentation_entry *entry, zend_execute_data *execute_data,
                                              zval *return_value)
{
    if (entry->row->recipe.flags & RECIPE_NO_SPAN) {
        return 0;
    }
    span_node *node = span_node_new();
    if (!node) {
        return 0;
    }
    span_start(node);
    capture_run(entry, execute_data, return_value, node);
    if (node->state == SPAN_STATE_RUNNING) {
        span_stop(node);
    }
    return 1;
}

int call_saved_handler_guarded(instrumentation_handler handler, zend_execute_data *execute_data,
                               zval *return_value)
{
    int bailed_out = 0;
    zend_try
    {
        handler(execute_data, return_value);
    }
    zend_catch
    {
        bailed_out = 1;
    }
    zend_end_try();
    return bailed_out;
}

void instrumentation_bailout_raise_at(uint32_t line)
{
    bailout_raise("wyr_instrumentation", line);
}

/* Handler n: its entry from slot n, then the recording path, the runner without a node
 * for a member whose hooks follow every call of a tracked request, or the fall-back
 * path: the engine's handler called inside an engine try block and a bailout raised
 * again. The try block sits in the handler's own frame: this runs around every call of
 * an instrumented function, tracked or not. An empty slot (the module has ended)
 * returns at once. */
#define INSTRUMENTATION_HANDLER(number, name, key, cls, fn, family, flag, recipe) \
    static ZEND_NAMED_FUNCTION(handler_##name)                                    \
    {                                                                             \
        instrumentation_entry *entry = instrumentation_slot[(number)-1];          \
        if (UNEXPECTED(!entry || !entry->saved_handler)) {                        \
            return;                                                               \
        }                                                                         \
        if (UNEXPECTED(instrumented_call_recorded()) &&                           \
            instrumented_call_record(entry, execute_data, return_value)) {        \
            return;                                                               \
        }                                                                         \
        if (UNEXPECTED(entry->follows) && instrumented_call_tracked()) {          \
            capture_run(entry, execute_data, return_value, NULL);                 \
            return;                                                               \
        }                                                                         \
        int bailed_out = 0;                                                       \
        zend_try                                                                  \
        {                                                                         \
            entry->saved_handler(execute_data, return_value);                     \
        }                                                                         \
        zend_catch                                                                \
        {                                                                         \
            bailed_out = 1;                                                       \
        }                                                                         \
        zend_end_try();                                                           \
        if (UNEXPECTED(bailed_out)) {                                             \
            instrumentation_bailout_raise();                                      \
        }                                                                         \
    }
INSTRUMENTATION_ENTRIES(INSTRUMENTATION_HANDLER)
#undef INSTRUMENTATION_HANDLER

#define INSTRUMENTATION_REPLACEMENT(number, name, key, cls, fn, family, flag, recipe) handler_##name,
const instrumentation_handler instrumentation_replacements[INSTRUMENTATION_ENTRY_COUNT] = {
    INSTRUMENTATION_ENTRIES(INSTRUMENTATION_REPLACEMENT)};
#undef INSTRUMENTATION_REPLACEMENT
