/*
 * The engine hooks: user-function calls, errors and exceptions. Each is installed at
 * module start behind its directive, chains to what it replaced, and module end puts
 * back exactly what was installed. How user calls are timed depends on the engine
 * (wyr_hooks_calls.h).
 */
#include "wyr_hooks.h"
#include "wyr_engine.h"
#include "wyr_errors.h"
#include "wyr_hooks_calls.h"
#include "wyr_spans.h"

extern "C" {
#include "zend_exceptions.h"
}

#include <stdlib.h>
#include <string.h>

/* What module start installed; module end restores exactly this. */
static int installed_execute;
static int installed_exceptions;
static int installed_errors;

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

/* A declared property as the text PHP would make of it, the object untouched: a number,
 * boolean, null or resource as the engine writes it, an array "Array" (without the
 * conversion's warning). An object gives "": only its own code could make its text, and
 * no application code runs inside a throw on the agent's behalf. A text made here is
 * handed over in *made, for the caller to release. */
static const char *property_text(zend_object *object, const char *name, size_t len, zend_string **made)
{
    *made = NULL;
    zval *value = declared_property(object, name, len);
    if (!value) {
        return "";
    }
    switch (Z_TYPE_P(value)) {
    case IS_STRING:
        return Z_STRVAL_P(value);
    case IS_ARRAY:
        return "Array";
    case IS_OBJECT:
        return "";
    default:
        *made = zval_get_string(value);
        return ZSTR_VAL(*made);
    }
}

/* A declared property as the integer PHP's conversion makes of it, the object untouched:
 * before PHP 8 the line is untyped, and a subclass may leave a text ("12") or another
 * scalar in it. An object counts 1, as the conversion gives one without a number of its
 * own, but without the conversion's notice, which would reach the application's error
 * handler inside a throw. */
static int64_t property_long(zend_object *object, const char *name, size_t len)
{
    zval *value = declared_property(object, name, len);
    if (!value) {
        return 0;
    }
    if (Z_TYPE_P(value) == IS_OBJECT) {
        return 1;
    }
    return (int64_t)zval_get_long(value);
}

/* The engine's exit and fiber-destruction markers travel as exceptions too; they are
 * not Throwables and their class has no property table. */
static int exception_is_application_throwable(zend_object *exception)
{
    if (exception_is_engine_marker(exception)) {
        return 0;
    }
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
    zend_string *message_made;
    zend_string *file_made;
    const char *message = property_text(exception, "message", sizeof("message") - 1, &message_made);
    const char *file = property_text(exception, "file", sizeof("file") - 1, &file_made);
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
    if (message_made) {
        zend_string_release(message_made);
    }
    if (file_made) {
        zend_string_release(file_made);
    }
}

/* ---- install and restore ------------------------------------------------------------- */

void engine_hooks_install(void)
{
    if (WYR_G(track_zend_execute) != 0) {
        call_hooks_install();
        installed_execute = 1;
    }
    if (WYR_G(track_exceptions) != 0) {
        exception_hook_install(exception_record);
        installed_exceptions = 1;
    }
    if (WYR_G(track_errors) != 0) {
        error_hook_install(error_is_tracked, error_record);
        installed_errors = 1;
    }
}

void engine_hooks_request_end(void)
{
    if (installed_execute) {
        call_hooks_request_end();
    }
    free(WYR_G(dropped_handlers));
    WYR_G(dropped_handlers) = NULL;
    WYR_G(dropped_handler_count) = 0;
    WYR_G(dropped_handler_capacity) = 0;
}

void engine_hooks_restore(void)
{
    if (installed_exceptions) {
        exception_hook_remove();
        installed_exceptions = 0;
    }
    if (installed_errors) {
        error_hook_remove();
        installed_errors = 0;
    }
    if (installed_execute) {
        call_hooks_restore();
        installed_execute = 0;
    }
}
