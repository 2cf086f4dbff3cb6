/*
 * The hooks on user-function calls, as the hooks file sees them. Which engine runs the
 * calls decides how they are timed, and the build compiles one of the two files: from
 * PHP 8 on the engine's observer API (wyr_hooks_observer.cpp: its begin and end handlers
 * run inside the VM loop, so deep recursion stays off the C stack as it is without the
 * extension); older engines replace zend_execute_ex (wyr_hooks_executor.cpp).
 */
#ifndef WYR_HOOKS_CALLS_H
#define WYR_HOOKS_CALLS_H
#include "php_wyr.h"
#include "wyr_spans.h"

/* Module start, once the directive asks for user-call spans. */
void call_hooks_install(void);
/* Every request end, when installed. */
void call_hooks_request_end(void);
/* Module end, when installed. */
void call_hooks_restore(void);

/* ---- user-function spans, for both ------------------------------------------------ */

static inline void user_span_begin_on(span_node *node, zend_execute_data *execute_data)
{
    node->func = execute_data->func;
    node->frame = execute_data;
    WYR_G(open_frame_spans)++;
    span_start_inline(node);
}

static inline span_node *user_span_begin(zend_execute_data *execute_data)
{
    span_node *node = user_span_take();
    if (node) {
        user_span_begin_on(node, execute_data);
    }
    return node;
}

static inline void user_span_end(span_node *node)
{
    WYR_G(open_frame_spans)--;
    user_span_stop(node);
}

#endif
