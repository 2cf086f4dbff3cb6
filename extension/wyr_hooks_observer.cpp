/*
 * User-function calls on engines from PHP 8 on, through the engine's observer API: its
 * begin and end handlers run inside the VM loop, so deep recursion stays off the C stack
 * as it is without the extension. The build compiles this file for those engines only.
 */
#include "php_wyr.h"

#if PHP_VERSION_ID >= 80000

#include "wyr_engine.h"
#include "wyr_hooks_calls.h"
#include "wyr_settings.h"
#include "wyr_spans.h"
#include "platform/platform.h"

extern "C" {
#include "zend_observer.h"
}

#include <stdlib.h>

static void observer_begin(zend_execute_data *execute_data);
static void observer_end(zend_execute_data *execute_data, zval *return_value);

/* Once the span limit is reached no new span starts in this request, so a function's
 * handlers come off it: its calls then cost what they cost without the extension, bar
 * the engine's own observer check. Removing a handler while the engine walks the list
 * that holds it would make the engine skip the next one, so this is done only when this
 * extension is the process's only call observer. An end handler comes off only when no
 * user-call span is open, so no started span loses its stop; the lists are per request.
 *
 * Alone or not is read from the handler slots of a function this extension observes:
 * the engine keeps one begin slot per registered observer, then as many end slots, so
 * with a single observer the slot after its begin handler holds its end handler. The
 * count of extension slots is no guide: an enabled opcache takes one of its own after
 * the observers'. The first reading is made before any handler came off in the process,
 * while the function's slots are as the engine filled them. */
static int observer_is_alone(zend_function *func)
{
    static int alone = -1;
    if (alone < 0) {
        alone = call_handlers_alone(func, observer_begin, observer_end);
    }
    return alone;
}

/* Remembers a handler taken off, so that a raised limit can put it back. A closure's
 * function record goes with the closure, but the handlers live in its run-time cache,
 * which closures of one declaration share and which lasts as long as the request's
 * compiler memory: that is remembered instead. A closure with a cache of its own (one
 * bound to another scope) is left alone: the cache goes with the closure. */
static int observer_handler_noted(zend_function *func, uint32_t which)
{
    void **closure_cache = NULL;
    if (func->common.fn_flags & ZEND_ACC_CLOSURE) {
        if (func->common.fn_flags & ZEND_ACC_HEAP_RT_CACHE) {
            return 0;
        }
        closure_cache = (void **)RUN_TIME_CACHE(&func->op_array);
        if (!closure_cache) {
            return 0;
        }
        func = NULL;
    }
    if (WYR_G(dropped_handler_count) == WYR_G(dropped_handler_capacity)) {
        uint32_t capacity = WYR_G(dropped_handler_capacity) ? WYR_G(dropped_handler_capacity) * 2 : 64;
        dropped_handler *grown =
            (dropped_handler *)realloc(WYR_G(dropped_handlers), capacity * sizeof(dropped_handler));
        if (!grown) {
            return 0;
        }
        WYR_G(dropped_handlers) = grown;
        WYR_G(dropped_handler_capacity) = capacity;
    }
    WYR_G(dropped_handlers)[WYR_G(dropped_handler_count)++] = {func, closure_cache, which};
    return 1;
}

static void observer_handlers_drop(zend_function *func)
{
    if (!call_handlers_removable() || !observer_is_alone(func)) {
        return;
    }
    if (observer_handler_noted(func, DROPPED_BEGIN)) {
        if (!call_begin_handler_remove(func, observer_begin)) {
            WYR_G(dropped_handler_count)--;
        }
    }
    if (WYR_G(open_frame_spans) == 0 && WYR_G(call_depth) == 0 && observer_handler_noted(func, DROPPED_END)) {
        if (!call_end_handler_remove(func, observer_end)) {
            WYR_G(dropped_handler_count)--;
        }
    }
}

/* wyr.span_limit changed during the request: when spans may start again, every handler
 * taken off at the limit goes back on. */
static void observer_handlers_restore(void)
{
    call_room_update();
    if (!WYR_G(request_active) || span_limit_reached()) {
        return;
    }
    for (uint32_t i = 0; i < WYR_G(dropped_handler_count); i++) {
        dropped_handler *d = &WYR_G(dropped_handlers)[i];
        zend_function *func = d->func;
        zend_function closure;
        if (!func) {
            /* The engine reaches a function's handlers through its run-time cache only:
             * a record that holds the closure's cache stands for the closure. */
            closure_stand_in_init(&closure, d->closure_cache);
            func = &closure;
        }
        if (d->which == DROPPED_BEGIN) {
            call_begin_handler_add(func, observer_begin);
        } else {
            call_end_handler_add(func, observer_end);
        }
    }
    WYR_G(dropped_handler_count) = 0;
}

/* The check the inline begin skips: outside a request nothing is recorded; at the span
 * limit the function's handlers come off; a full stack gives its calls nodes first. */
static ZEND_COLD zend_never_inline void observer_begin_slow(zend_execute_data *execute_data)
{
    if (!WYR_G(request_active)) {
        return;
    }
    if (span_limit_reached()) {
        observer_handlers_drop(execute_data->func);
        return;
    }
    if (WYR_G(call_depth) >= WYR_CALL_STACK_SIZE) {
        calls_materialize_all();
    }
    call_room_update();
    call_push(WYR_G(call_depth), execute_data, wyr_now_ms());
}

/* The cached millisecond may no longer be the clock's (or has served long enough): the
 * clock is read. */
static ZEND_COLD zend_never_inline uint64_t clock_read_now(void)
{
    return plat_clock_ms_read(&WYR_G(clock), plat_counter(), &plat_system_clock);
}

static ZEND_COLD zend_never_inline void observer_begin_clock(zend_execute_data *execute_data)
{
    call_push(WYR_G(call_depth), execute_data, clock_read_now());
}

/* A call starts as an entry on the stack of running calls: no node, no names. The cold
 * paths take only the frame, so the common one keeps nothing else alive. */
static void observer_begin(zend_execute_data *execute_data)
{
    size_t depth = WYR_G(call_depth);
    if (UNEXPECTED(depth >= WYR_G(call_room))) {
        observer_begin_slow(execute_data);
        return;
    }
    if (UNEXPECTED(!plat_clock_is_current(&WYR_G(clock), plat_counter()))) {
        observer_begin_clock(execute_data);
        return;
    }
    call_push(depth, execute_data, WYR_G(clock).ms);
}

static ZEND_COLD zend_never_inline void observer_end_unspanned(zend_execute_data *execute_data)
{
    if (call_handlers_removable() && WYR_G(request_active) && span_limit_reached()) {
        observer_handlers_drop(execute_data->func);
    }
}

/* The end of a call that ran as a node: made before the tree was needed, or kept. */
static ZEND_COLD zend_never_inline void observer_end_node(zend_execute_data *execute_data)
{
    span_node *node = WYR_G(current_span);
    if (!node || !WYR_G(request_active) || node->frame != execute_data || node->state != SPAN_STATE_RUNNING) {
        observer_end_unspanned(execute_data);
        return;
    }
    user_span_end(node);
}

/* A kept call gets its node now, its callers theirs with it. */
static ZEND_COLD zend_never_inline void observer_end_kept(zend_execute_data *execute_data, uint64_t end_ms)
{
    calls_materialize_all();
    span_node *node = WYR_G(current_span);
    if (!node || node->frame != execute_data || node->state != SPAN_STATE_RUNNING) {
        return;
    }
    WYR_G(open_frame_spans)--;
    user_span_stop_at(node, end_ms);
}

/* The end of the call on top of the stack (depth is call_depth), at end_ms: popped when
 * short, kept else. */
static inline void call_end(zend_execute_data *execute_data, size_t depth, uint64_t end_ms)
{
    if (UNEXPECTED(span_worth_keeping((int64_t)(end_ms - WYR_G(call_start_slots)[depth]), 0))) {
        observer_end_kept(execute_data, end_ms);
        return;
    }
    WYR_G(call_depth)--;
}

static ZEND_COLD zend_never_inline void observer_end_clock(zend_execute_data *execute_data)
{
    call_end(execute_data, WYR_G(call_depth), clock_read_now());
}

static ZEND_COLD zend_never_inline void observer_end_kept_now(zend_execute_data *execute_data)
{
    observer_end_kept(execute_data, WYR_G(clock).ms);
}

/* Also runs when an exception unwinds the frame, and for frames left open by a
 * bailout (zend_observer_fcall_end_all at request shutdown). The common case, a short
 * call on top of the stack, is a pop without a call. Only the span this frame opened
 * is stopped: a frame that got none (span limit, no memory) leaves another frame's
 * span alone. */
static void observer_end(zend_execute_data *execute_data, zval *return_value)
{
    (void)return_value;
    size_t depth = WYR_G(call_depth);
    if (UNEXPECTED(WYR_G(call_frame_slots)[depth] != execute_data)) {
        observer_end_node(execute_data);
        return;
    }
    if (UNEXPECTED(!plat_clock_is_current(&WYR_G(clock), plat_counter()))) {
        observer_end_clock(execute_data);
        return;
    }
    if (UNEXPECTED(span_worth_keeping((int64_t)(WYR_G(clock).ms - WYR_G(call_start_slots)[depth]), 0))) {
        observer_end_kept_now(execute_data);
        return;
    }
    WYR_G(call_depth)--;
}

/* The engine asks once per function and request. A request that is not tracked sends
 * no span, so its functions run without handlers: they cost what any call observer
 * costs, no more. */
static zend_observer_fcall_handlers observer_init(zend_execute_data *execute_data)
{
    zend_function *func = execute_data ? execute_data->func : NULL;
    if (WYR_G(request_active) && !wyr_request_tracked()) {
        return {NULL, NULL};
    }
    if (func && func->type == ZEND_USER_FUNCTION && func->common.function_name) {
        return {observer_begin, observer_end};
    }
    return {NULL, NULL};
}

/* Each fiber keeps its own current span: a fiber's calls stop out of nesting order
 * with the caller's, so one current span for all would be popped past live spans. */
static void fiber_switched(void **from_slot, int from_finished, void **to_slot, int to_starting)
{
    if (!WYR_G(request_active)) {
        return;
    }
    calls_materialize();
    span_node *current = WYR_G(current_span);
    *from_slot = from_finished ? NULL : current;
    if (to_starting) {
        /* A new fiber's calls are children of the span that started it, which must
         * then outlive them whatever its duration. */
        if (current) {
            current->pinned = 1;
        }
        return;
    }
    WYR_G(current_span) = (span_node *)*to_slot;
}

/* ---- install and restore ------------------------------------------------------------- */

void call_hooks_install(void)
{
    zend_observer_fcall_register(observer_init);
    fiber_switch_observe(fiber_switched);
    if (call_handlers_removable()) {
        settings_on_span_limit_change(observer_handlers_restore);
    }
}

/* The handlers taken off are per request: wyr_hooks.cpp forgets them. */
void call_hooks_request_end(void)
{
}

/* Observers cannot be unregistered; their handlers find request_active clear from here
 * on. */
void call_hooks_restore(void)
{
}

#endif
