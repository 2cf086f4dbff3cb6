/*
 * The engine hooks: user-function calls, errors and exceptions. Each is installed at
 * module start behind its directive, chains to what it replaced, and module end puts
 * back exactly what was installed.
 *
 * User calls: from PHP 8 on the engine's observer API times them (its begin and end
 * handlers run inside the VM loop, so deep recursion stays off the C stack as it is
 * without the extension); older engines replace zend_execute_ex.
 */
#include "wyr_hooks.h"
#include "wyr_errors.h"
#include "wyr_settings.h"
#include "wyr_spans.h"
#include "platform/platform.h"

extern "C" {
#include "zend_exceptions.h"
#include "zend_extensions.h"
#if PHP_VERSION_ID >= 80000
#include "zend_observer.h"
#endif
}

#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

/* What module start installed; module end restores exactly this. */
static int installed_execute;
static int installed_exceptions;
static int installed_errors;

/* ---- user-function spans ---------------------------------------------------------- */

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

#if PHP_VERSION_ID >= 80000

#if PHP_VERSION_ID >= 80200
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
        void **slots = &ZEND_OP_ARRAY_EXTENSION(&func->common, zend_observer_fcall_op_array_extension);
        alone = slots[0] == reinterpret_cast<void *>(observer_begin) &&
                slots[1] == reinterpret_cast<void *>(observer_end);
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

/* The engine's removal of a call handler; from 8.3 it also hands back the handler that
 * would run next, for whoever removes during the walk: with this extension the only
 * observer (observer_is_alone) there is none. */
static bool observer_remove_begin(zend_function *func)
{
#if PHP_VERSION_ID >= 80300
    zend_observer_fcall_begin_handler next = NULL;
    return zend_observer_remove_begin_handler(func, observer_begin, &next);
#else
    return zend_observer_remove_begin_handler(func, observer_begin);
#endif
}

static bool observer_remove_end(zend_function *func)
{
#if PHP_VERSION_ID >= 80300
    zend_observer_fcall_end_handler next = NULL;
    return zend_observer_remove_end_handler(func, observer_end, &next);
#else
    return zend_observer_remove_end_handler(func, observer_end);
#endif
}

static void observer_handlers_drop(zend_function *func)
{
    if (!observer_is_alone(func)) {
        return;
    }
    if (observer_handler_noted(func, DROPPED_BEGIN)) {
        if (!observer_remove_begin(func)) {
            WYR_G(dropped_handler_count)--;
        }
    }
    if (WYR_G(open_frame_spans) == 0 && WYR_G(call_depth) == 0 && observer_handler_noted(func, DROPPED_END)) {
        if (!observer_remove_end(func)) {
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
            memset(&closure, 0, sizeof closure);
            closure.type = ZEND_USER_FUNCTION;
            ZEND_MAP_PTR_INIT(closure.common.run_time_cache, d->closure_cache);
            func = &closure;
        }
        if (d->which == DROPPED_BEGIN) {
            zend_observer_add_begin_handler(func, observer_begin);
        } else {
            zend_observer_add_end_handler(func, observer_end);
        }
    }
    WYR_G(dropped_handler_count) = 0;
}
#endif

/* The check the inline begin skips: outside a request nothing is recorded; at the span
 * limit the function's handlers come off; a full stack gives its calls nodes first. */
static ZEND_COLD zend_never_inline void observer_begin_slow(zend_execute_data *execute_data)
{
    if (!WYR_G(request_active)) {
        return;
    }
    if (span_limit_reached()) {
#if PHP_VERSION_ID >= 80200
        observer_handlers_drop(execute_data->func);
#endif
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
#if PHP_VERSION_ID >= 80200
    if (WYR_G(request_active) && span_limit_reached()) {
        observer_handlers_drop(execute_data->func);
    }
#else
    (void)execute_data;
#endif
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

#if PHP_VERSION_ID >= 80100
/* Each fiber keeps its own current span: a fiber's calls stop out of nesting order
 * with the caller's, so one current span for all would be popped past live spans. */
static int fiber_slot = -1;

static void fiber_switch_hook(zend_fiber_context *from, zend_fiber_context *to)
{
    if (!WYR_G(request_active) || fiber_slot < 0) {
        return;
    }
    calls_materialize();
    span_node *current = WYR_G(current_span);
    from->reserved[fiber_slot] = from->status == ZEND_FIBER_STATUS_DEAD ? NULL : current;
    if (to->status == ZEND_FIBER_STATUS_INIT) {
        /* A new fiber's calls are children of the span that started it, which must
         * then outlive them whatever its duration. */
        if (current) {
            current->pinned = 1;
        }
        return;
    }
    WYR_G(current_span) = (span_node *)to->reserved[fiber_slot];
}
#endif

#else /* PHP 7 */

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

#endif

/* ---- errors ------------------------------------------------------------------------- */

static int error_level(int type)
{
    switch (type & E_ALL) {
    case E_NOTICE:
    case E_USER_NOTICE:
    case E_STRICT:
    case E_DEPRECATED:
    case E_USER_DEPRECATED:
        return 1;
    case E_WARNING:
    case E_CORE_WARNING:
    case E_COMPILE_WARNING:
    case E_USER_WARNING:
        return 2;
    default:
        return 3;
    }
}

static const char *const level_names[] = {"", "Notice", "Warning", "Error"};

static int error_is_tracked(int type)
{
    return WYR_G(request_active) && error_level(type) >= WYR_G(track_errors);
}

static void error_record(int type, const char *file, int64_t line, const char *message)
{
    uint64_t now = wyr_now_ms();
    if (WYR_G(error_count) >= WYR_ERROR_RECORD_LIMIT) {
        return;
    }
    calls_materialize();
    span_node *span = WYR_G(current_span);
    if (span && span->state == SPAN_STATE_RUNNING) {
        span->detail.error_flag = 1;
        span->detail.keep_flag = 1;
        error_record_append("ERROR", file ? file : "", line, now, level_names[error_level(type)],
                            message ? message : "", &span->detail);
    }
    WYR_G(error_count)++;
}

#if PHP_VERSION_ID >= 80100
static void (*previous_error_cb)(int type, zend_string *file, const uint32_t line, zend_string *message);

static void error_hook(int type, zend_string *file, const uint32_t line, zend_string *message)
{
    if (error_is_tracked(type)) {
        error_record(type, file ? ZSTR_VAL(file) : "", line, message ? ZSTR_VAL(message) : "");
    }
    previous_error_cb(type, file, line, message);
}
#elif PHP_VERSION_ID >= 80000
static void (*previous_error_cb)(int type, const char *file, const uint32_t line, zend_string *message);

static void error_hook(int type, const char *file, const uint32_t line, zend_string *message)
{
    if (error_is_tracked(type)) {
        error_record(type, file, line, message ? ZSTR_VAL(message) : "");
    }
    previous_error_cb(type, file, line, message);
}
#else
static void (*previous_error_cb)(int type, const char *file, const uint32_t line, const char *format,
                                 va_list args);

static void error_hook(int type, const char *file, const uint32_t line, const char *format, va_list args)
{
    if (error_is_tracked(type)) {
        /* The saved callback still needs the arguments: format from a copy. */
        char *message = NULL;
        va_list copy;
        va_copy(copy, args);
#if PHP_VERSION_ID >= 70200
        zend_vspprintf(&message, 0, format, copy);
#else
        vspprintf(&message, 0, format, copy);
#endif
        va_end(copy);
        error_record(type, file, line, message ? message : "");
        if (message) {
            efree(message);
        }
    }
    previous_error_cb(type, file, line, format, args);
}
#endif

/* ---- exceptions ------------------------------------------------------------------- */

/* A declared property's value straight from the object's slot: no conversion in
 * place, no __get, nothing the application could observe. NULL when unset. */
static zval *declared_property(zend_object *object, const char *name, size_t len)
{
    zend_property_info *info =
        (zend_property_info *)zend_hash_str_find_ptr(&object->ce->properties_info, name, len);
    if (!info || (info->flags & ZEND_ACC_STATIC)) {
        return NULL;
    }
    zval *value = OBJ_PROP(object, info->offset);
    ZVAL_DEREF(value);
    if (Z_TYPE_P(value) == IS_UNDEF) {
        return NULL;
    }
    return value;
}

static const char *property_text(zend_object *object, const char *name, size_t len)
{
    zval *value = declared_property(object, name, len);
    return value && Z_TYPE_P(value) == IS_STRING ? Z_STRVAL_P(value) : "";
}

static int64_t property_long(zend_object *object, const char *name, size_t len)
{
    zval *value = declared_property(object, name, len);
    return value && Z_TYPE_P(value) == IS_LONG ? (int64_t)Z_LVAL_P(value) : 0;
}

/* The engine's exit and fiber-destruction markers travel as exceptions too; they are
 * not Throwables and their class has no property table. */
static int exception_is_application_throwable(zend_object *exception)
{
#if PHP_VERSION_ID >= 80100
    if (zend_is_unwind_exit(exception) || zend_is_graceful_exit(exception)) {
        return 0;
    }
#elif PHP_VERSION_ID >= 80000
    if (zend_is_unwind_exit(exception)) {
        return 0;
    }
#endif
    return instanceof_function(exception->ce, zend_ce_throwable);
}

static void exception_record(zend_object *exception)
{
    if (!exception || !WYR_G(request_active) || !exception_is_application_throwable(exception) ||
        WYR_G(exception_class_count) >= WYR_EXCEPTION_CLASS_ROWS ||
        WYR_G(exception_record_count) >= WYR_EXCEPTION_RECORD_LIMIT) {
        return;
    }
    uint64_t now = wyr_now_ms();
    const char *message = property_text(exception, "message", sizeof("message") - 1);
    const char *file = property_text(exception, "file", sizeof("file") - 1);
    int64_t line = property_long(exception, "line", sizeof("line") - 1);
    const char *class_name = ZSTR_VAL(exception->ce->name);

    int seen = 0;
    exception_class_entry *rows = WYR_G(exception_classes);
    for (uint32_t i = 0; i < WYR_G(exception_class_count); i++) {
        if (rows[i].class_name && strcmp(rows[i].class_name, class_name) == 0) {
            seen = 1;
            break;
        }
    }
    calls_materialize();
    span_node *span = WYR_G(current_span);
    if (span && span->state == SPAN_STATE_RUNNING) {
        span->detail.fault_flag = 1;
        span->detail.keep_flag = 1;
        error_record_append(class_name, file, line, now, "Warning", message, &span->detail);
        WYR_G(exception_record_count)++;
    }
    if (!seen) {
        rows[WYR_G(exception_class_count)].class_name = class_name;
        WYR_G(exception_class_count)++;
    }
}

#if PHP_VERSION_ID >= 80000
static void (*previous_throw_exception_hook)(zend_object *exception);

static void exception_hook(zend_object *exception)
{
    exception_record(exception);
    if (previous_throw_exception_hook) {
        previous_throw_exception_hook(exception);
    }
}
#else
static void (*previous_throw_exception_hook)(zval *exception);

static void exception_hook(zval *exception)
{
    exception_record(exception && Z_TYPE_P(exception) == IS_OBJECT ? Z_OBJ_P(exception) : NULL);
    if (previous_throw_exception_hook) {
        previous_throw_exception_hook(exception);
    }
}
#endif

/* ---- install and restore ------------------------------------------------------------- */

void engine_hooks_install(void)
{
    if (WYR_G(track_zend_execute) != 0) {
#if PHP_VERSION_ID >= 80000
        zend_observer_fcall_register(observer_init);
#if PHP_VERSION_ID >= 80100
        fiber_slot = zend_get_resource_handle(PHP_WYR_EXTNAME);
        zend_observer_fiber_switch_register(fiber_switch_hook);
#endif
#if PHP_VERSION_ID >= 80200
        settings_on_span_limit_change(observer_handlers_restore);
#endif
#else
        previous_execute_ex = zend_execute_ex;
        zend_execute_ex = execute_hook;
#endif
        installed_execute = 1;
    }
    if (WYR_G(track_exceptions) != 0) {
        previous_throw_exception_hook = zend_throw_exception_hook;
        zend_throw_exception_hook = exception_hook;
        installed_exceptions = 1;
    }
    if (WYR_G(track_errors) != 0) {
        previous_error_cb = zend_error_cb;
        zend_error_cb = error_hook;
        installed_errors = 1;
    }
}

void engine_hooks_request_end(void)
{
#if PHP_VERSION_ID < 80000
    if (installed_execute) {
        zend_execute_ex = execute_hook;
    }
#endif
    free(WYR_G(dropped_handlers));
    WYR_G(dropped_handlers) = NULL;
    WYR_G(dropped_handler_count) = 0;
    WYR_G(dropped_handler_capacity) = 0;
}

void engine_hooks_restore(void)
{
    if (installed_exceptions) {
        zend_throw_exception_hook = previous_throw_exception_hook;
        installed_exceptions = 0;
    }
    if (installed_errors) {
        zend_error_cb = previous_error_cb;
        installed_errors = 0;
    }
    if (installed_execute) {
        /* Observers cannot be unregistered; their handlers find request_active clear
         * from here on. */
#if PHP_VERSION_ID < 80000
        zend_execute_ex = previous_execute_ex;
        previous_execute_ex = NULL;
#endif
        installed_execute = 0;
    }
}
