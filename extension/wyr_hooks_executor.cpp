/*
 * User-function calls on engines before PHP 8, which have no call observer: the hook
 * replaces zend_execute_ex. The build compiles this file for those engines only.
 */
#include "php_wyr.h"

#if PHP_VERSION_ID < 80000

#include "wyr_engine.h"
#include "wyr_hooks_calls.h"
#include "wyr_spans.h"
#include "platform/platform.h"

static void (*previous_execute_ex)(zend_execute_data *execute_data);

/* The first frame of a call made from outside any running code: shutdown functions and
 * destructors at request end (the engine calls them through a blank frame). */
static inline int frame_is_outermost(zend_execute_data *execute_data)
{
    zend_execute_data *prev = execute_data->prev_execute_data;
    return !prev || (!prev->func && !prev->prev_execute_data);
}

/* A bailout (fatal error, exit) leaves the frames without returning through this hook,
 * so their spans are still open when shutdown functions run. They are stopped then, as
 * the observer API does from PHP 8 on, so that what runs at shutdown is recorded under
 * the root. A setjmp in every call would cost each call and deep recursion its stack. */
static ZEND_COLD zend_never_inline void abandoned_spans_stop(void)
{
    span_node *node;
    while (WYR_G(open_frame_spans) > 0 && (node = WYR_G(current_span)) != NULL && node->frame &&
           node->state == SPAN_STATE_RUNNING) {
        user_span_end(node);
    }
}

/* With zend_execute_ex replaced, every user call nests a C frame, where the engine alone
 * would nest none: deep recursion that runs fine without the agent would overflow the C
 * stack. Near the stack's end the calls below run with the engine's own executor,
 * unrecorded; the hook is put back when they return, and at request end in case a bailout
 * skipped that. Under thread safety the swap is seen by every thread until then. */
static void execute_hook(zend_execute_data *execute_data);

static ZEND_COLD zend_never_inline void execute_unhooked(zend_execute_data *execute_data)
{
    zend_execute_ex = previous_execute_ex;
    previous_execute_ex(execute_data);
    zend_execute_ex = execute_hook;
}

static void execute_hook(zend_execute_data *execute_data)
{
    if (UNEXPECTED(plat_stack_address() < WYR_G(stack_floor))) {
        execute_unhooked(execute_data);
        return;
    }
    span_node *node = NULL;
    zend_function *func = execute_data ? execute_data->func : NULL;
    if (UNEXPECTED(WYR_G(open_frame_spans) != 0) && WYR_G(request_active) && execute_data &&
        frame_is_outermost(execute_data)) {
        abandoned_spans_stop();
    }
    if (WYR_G(request_active) && wyr_request_tracked() && !span_limit_reached() && func &&
        func->common.function_name) {
        node = user_span_begin(execute_data);
    }
    previous_execute_ex(execute_data);
    /* After request end the node's memory is gone: test that first. */
    if (node && WYR_G(request_active) && node->state == SPAN_STATE_RUNNING) {
        user_span_end(node);
    }
}

/* ---- install and restore ------------------------------------------------------------- */

void call_hooks_install(void)
{
    previous_execute_ex = zend_execute_ex;
    zend_execute_ex = execute_hook;
}

/* A bailout out of execute_unhooked leaves the engine's executor in place. */
void call_hooks_request_end(void)
{
    zend_execute_ex = execute_hook;
}

void call_hooks_restore(void)
{
    zend_execute_ex = previous_execute_ex;
    previous_execute_ex = NULL;
}

#endif
