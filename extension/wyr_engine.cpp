/*
 * Engine value, array, call and superglobal helpers. Every engine-version difference
 * of these operations is switched here, so callers never test PHP_VERSION_ID.
 * All helpers accept missing input and report nothing.
 */
#include "wyr_engine.h"
#include "wyr_strings.h"

#include <string.h>

extern "C" {
#include "zend_builtin_functions.h"
#include "zend_constants.h"
#include "zend_exceptions.h"
#include "zend_extensions.h"
#if PHP_VERSION_ID >= 80000
#include "ext/json/php_json.h"
#include "zend_observer.h"
#endif
}

#include <stdarg.h>

/* Function names longer than this are lower-cased in request memory. */
#define NAME_STACK_SIZE 128
/* Calls with up to this many arguments keep them on the stack. */
#define ARGS_STACK_COUNT 8

/* ---- value tests ------------------------------------------------------------------ */

int zval_is_true_safe(zval *v)
{
    return v && zend_is_true(v) ? 1 : 0;
}

int zval_is_long(zval *v)
{
    return v && Z_TYPE_P(v) == IS_LONG;
}

int zval_is_string(zval *v)
{
    return v && Z_TYPE_P(v) == IS_STRING && Z_STR_P(v);
}

int zval_is_nonempty_string(zval *v)
{
    return zval_is_string(v) && Z_STRLEN_P(v) > 0;
}

int zval_is_array(zval *v)
{
    return v && Z_TYPE_P(v) == IS_ARRAY && Z_ARR_P(v);
}

/* Curl handles are objects from 8.0 on and resources before. */
int zval_is_object(zval *v)
{
#if PHP_VERSION_ID >= 80000
    return v && Z_TYPE_P(v) == IS_OBJECT && Z_OBJ_P(v);
#else
    return v && Z_TYPE_P(v) == IS_RESOURCE && Z_RES_P(v);
#endif
}

uint32_t zval_object_handle(zval *v)
{
#if PHP_VERSION_ID >= 80000
    return (uint32_t)Z_OBJ_HANDLE_P(v);
#else
    return (uint32_t)Z_RES_HANDLE_P(v);
#endif
}

/* ---- making and releasing values --------------------------------------------------- */

zval *zval_new(void)
{
    zval *v = (zval *)emalloc(sizeof(zval));
    ZVAL_UNDEF(v);
    return v;
}

void zval_set_stringl(zval *v, const char *bytes, size_t len)
{
    if (!v) {
        return;
    }
    if (!bytes || len == 0) {
        ZVAL_EMPTY_STRING(v);
        return;
    }
    ZVAL_STRINGL(v, bytes, len);
}

void zval_set_string(zval *v, const char *text)
{
    zval_set_stringl(v, text, text ? strlen(text) : 0);
}

void zval_free(zval **place)
{
    if (place && *place) {
        zval_ptr_dtor(*place);
        efree(*place);
        *place = NULL;
    }
}

zval *zval_new_array(void)
{
    zval *v = zval_new();
#if PHP_VERSION_ID >= 70300
    ZVAL_ARR(v, zend_new_array(0));
#else
    array_init(v);
#endif
    return v;
}

/* ---- arrays and hash tables ---------------------------------------------------------- */

/* The copy that is stored: arrays duplicated (engines up to 7.2 duplicate strings too),
 * other counted values given one more reference. */
static void copy_for_store(zval *copy, zval *value)
{
    ZVAL_DUP(copy, value);
}

/* The target must not be shared before it is written (an immutable array is). */
static HashTable *writable_table(zval *array)
{
    SEPARATE_ARRAY(array);
    return Z_ARRVAL_P(array);
}

void array_add_assoc_copy(zval *array, const char *key, zval *value)
{
    if (!zval_is_array(array) || !key || !value) {
        return;
    }
    zval copy;
    copy_for_store(&copy, value);
    writable_table(array);
    add_assoc_zval_ex(array, key, strlen(key), &copy);
}

zval *hash_str_update_copy(zval *array, const char *key, zval *value)
{
    if (!zval_is_array(array) || !key || !value) {
        return NULL;
    }
    zval copy;
    copy_for_store(&copy, value);
    return zend_hash_str_update(writable_table(array), key, strlen(key), &copy);
}

int hash_del_key(HashTable *table, const char *key)
{
    if (!table || !key) {
        return 0;
    }
    return zend_hash_str_del(table, key, strlen(key)) == SUCCESS ? 1 : 0;
}

zval *hash_find_cstr(HashTable *table, const char *key)
{
    if (!table || !key || !key[0]) {
        return NULL;
    }
    return zend_hash_str_find(table, key, strlen(key));
}

char *array_get_string_dup(zval *value, const char *key)
{
    if (!zval_is_true_safe(value) || !zval_is_array(value) || !key || !key[0]) {
        return NULL;
    }
    zval *element = hash_find_cstr(Z_ARRVAL_P(value), key);
    if (!zval_is_string(element)) {
        return NULL;
    }
    return str_dup(Z_STRVAL_P(element));
}

/* ---- calls into the engine ------------------------------------------------------------ */

/* The callable entry of a function, or NULL. Disabled functions count as missing: from
 * 8.0 they are removed from the table, before that they stay with a stand-in handler. */
static zend_function *function_lookup(const char *name, size_t len)
{
    char stack_name[NAME_STACK_SIZE];
    char *lower = len < sizeof(stack_name) ? stack_name : (char *)emalloc(len + 1);
    zend_str_tolower_copy(lower, name, len);
    zend_function *fn = (zend_function *)zend_hash_str_find_ptr(EG(function_table), lower, len);
    if (lower != stack_name) {
        efree(lower);
    }
#if PHP_VERSION_ID < 80000
    if (fn && fn->type == ZEND_INTERNAL_FUNCTION &&
        fn->internal_function.handler == ZEND_FN(display_disabled_function)) {
        fn = NULL;
    }
#endif
    return fn;
}

int engine_function_exists(const char *lower_name)
{
    if (!lower_name || !lower_name[0]) {
        return 0;
    }
    return function_lookup(lower_name, strlen(lower_name)) ? 1 : 0;
}

/*
 * A missing or disabled function is not called: from 8.0 the engine would throw
 * "Invalid callback". An exception that the call itself raises is discarded, so the
 * application's flow never changes because of the agent. Outside any PHP frame
 * (request start and end) the engine turns every exception into a fatal error at once;
 * a zeroed frame, as the engine itself used up to 7.4, keeps it catchable for that
 * call. Arguments live on the stack or in request memory, so a bailout out of the
 * callee leaks nothing (the bailout also drops the frame pointer).
 */
zval *call_function_by_name_v(const char *name, int argc, zval **args)
{
    if (!name || !name[0]) {
        return NULL;
    }
    size_t name_len = strlen(name);
    zend_function *fn = function_lookup(name, name_len);
    if (!fn) {
        return NULL;
    }
    if (argc < 0 || !args) {
        argc = 0;
    }

    zval stack_params[ARGS_STACK_COUNT];
    zval *params = NULL;
    if (argc > 0) {
        params = argc <= ARGS_STACK_COUNT ? stack_params : (zval *)ecalloc((size_t)argc, sizeof(zval));
        for (int i = 0; i < argc; i++) {
            if (args[i]) {
                ZVAL_COPY_VALUE(&params[i], args[i]);
            } else {
                ZVAL_NULL(&params[i]);
            }
        }
    }

    zval *result = zval_new();
#if PHP_VERSION_ID < 80000
    zval function_name;
    ZVAL_STRINGL(&function_name, name, name_len);
#endif
    int had_exception = EG(exception) != NULL;
    zend_execute_data outer_frame;
    int pushed_frame = 0;
    if (!EG(current_execute_data)) {
        memset(&outer_frame, 0, sizeof(outer_frame));
        EG(current_execute_data) = &outer_frame;
        pushed_frame = 1;
    }

#if PHP_VERSION_ID >= 80000
    /* The function found above is called as it is: its name is not resolved again. */
    zend_fcall_info fci;
    zend_fcall_info_cache fcc;
    memset(&fci, 0, sizeof fci);
    memset(&fcc, 0, sizeof fcc);
    fci.size = sizeof fci;
    ZVAL_UNDEF(&fci.function_name);
    fci.retval = result;
    fci.params = params;
    fci.param_count = (uint32_t)argc;
    fcc.function_handler = fn;
    zend_result status = zend_call_function(&fci, &fcc);
#elif PHP_VERSION_ID >= 70100
    int status = _call_user_function_ex(NULL, &function_name, result, (uint32_t)argc, params, 0);
#else
    int status = call_user_function_ex(EG(function_table), NULL, &function_name, result, (uint32_t)argc,
                                       params, 0, NULL);
#endif

#if PHP_VERSION_ID < 80000
    zval_ptr_dtor(&function_name);
#endif
    if (params && params != stack_params) {
        efree(params);
    }
    if (!had_exception && EG(exception)) {
        zend_clear_exception();
    }
    if (pushed_frame) {
        EG(current_execute_data) = NULL;
    }
    if (status != SUCCESS || Z_TYPE_P(result) == IS_UNDEF) {
        zval_free(&result);
        return NULL;
    }
    return result;
}

zval *call_function_by_name(const char *name, int argc, zval *a1, zval *a2, zval *a3)
{
    zval *args[3] = {a1, a2, a3};
    if (argc > 3) {
        argc = 3;
    }
    return call_function_by_name_v(name, argc, args);
}

zval *json_decode_call(zval *text)
{
    if (!text || !WYR_G(json_decode_available)) {
        return NULL;
    }
#if PHP_VERSION_ID >= 80000
    if (Z_TYPE_P(text) == IS_STRING) {
        return json_decode_text(Z_STRVAL_P(text), Z_STRLEN_P(text));
    }
#endif
    return call_function_by_name_v("json_decode", 1, &text);
}

zval *json_decode_text(const char *text, size_t len)
{
    if (!text || !WYR_G(json_decode_available)) {
        return NULL;
    }
#if PHP_VERSION_ID >= 80000
    /* From PHP 8 the json extension is part of every engine: the text is decoded the way
     * json_decode($text) decodes it (objects as objects, the default depth, the error
     * state json_last_error() reports set the same), without a call frame. */
    zval *result = zval_new();
    JSON_G(error_code) = PHP_JSON_ERROR_NONE;
    if (len == 0) {
        JSON_G(error_code) = PHP_JSON_ERROR_SYNTAX;
        ZVAL_NULL(result);
    } else {
        php_json_decode_ex(result, text, len, 0, PHP_JSON_PARSER_DEFAULT_DEPTH);
    }
    return result;
#else
    zval *value = zval_new();
    zval_set_stringl(value, text, len);
    zval *result = call_function_by_name_v("json_decode", 1, &value);
    zval_free(&value);
    return result;
#endif
}

zval *constant_value_dup(const char *name)
{
    if (!name || !name[0]) {
        return NULL;
    }
    zval *found = zend_get_constant_str(name, strlen(name));
    if (!found) {
        return NULL;
    }
    zval *copy = zval_new();
    ZVAL_DUP(copy, found);
    return copy;
}

int zval_equals_constant(zval *value, const char *name)
{
    if (!zval_is_long(value) || !name || !name[0]) {
        return 0;
    }
    zval *found = zend_get_constant_str(name, strlen(name));
    return found && Z_TYPE_P(found) == IS_LONG && Z_LVAL_P(found) == Z_LVAL_P(value);
}

zval *backtrace_fetch(int skip_last, int limit)
{
    zval *trace = zval_new();
    zend_fetch_debug_backtrace(trace, skip_last, DEBUG_BACKTRACE_IGNORE_ARGS, limit);
    if (Z_TYPE_P(trace) != IS_ARRAY) {
        zval_ptr_dtor(trace);
#if PHP_VERSION_ID >= 70300
        ZVAL_ARR(trace, zend_new_array(0));
#else
        array_init(trace);
#endif
    }
    return trace;
}

zval *decoded_member(zval *object, const char *name, size_t len, zval *scratch)
{
    /* What json_decode makes is a stdClass: no declared properties, no hooks, every
     * member in the property table, as a silent read would find it. */
    if (object && Z_TYPE_P(object) == IS_OBJECT && Z_OBJCE_P(object) == zend_standard_class_def &&
        Z_OBJ_P(object)->properties) {
        zval *value = zend_hash_str_find(Z_OBJ_P(object)->properties, name, len);
        if (value) {
            ZVAL_DEREF(value);
            return value;
        }
        return &EG(uninitialized_zval);
    }
    return object_property_read(NULL, object, name, len, 1, scratch);
}

zval *object_property_read(zend_class_entry *scope, zval *object, const char *name, size_t len, int silent,
                           zval *scratch)
{
    if (!object || Z_TYPE_P(object) != IS_OBJECT || !Z_OBJ_P(object) || !name || !scratch) {
        return &EG(uninitialized_zval);
    }
    if (!scope) {
        scope = Z_OBJCE_P(object);
    }
#if PHP_VERSION_ID >= 80000
    return zend_read_property(scope, Z_OBJ_P(object), name, len, silent ? 1 : 0, scratch);
#else
    return zend_read_property(scope, object, name, len, silent ? 1 : 0, scratch);
#endif
}

/* ---- the memory limit ------------------------------------------------------------------ */

void memory_limit_lift(size_t extra)
{
    zend_long limit = PG(memory_limit);
    if (limit <= 0) {
        return;
    }
    size_t used = zend_memory_usage(1);
    size_t base = used > (size_t)limit ? used : (size_t)limit;
    zend_set_memory_limit(base + extra);
}

void memory_limit_restore(void)
{
    zend_long limit = PG(memory_limit);
    if (limit > 0) {
        zend_set_memory_limit((size_t)limit);
    }
}

/* ---- superglobals ------------------------------------------------------------------- */

int auto_global_arm(const char *name, size_t len)
{
    if (!name || len == 0) {
        return 0;
    }
#if PHP_VERSION_ID >= 80000
    return zend_is_auto_global_str(name, len) ? 1 : 0;
#else
    /* PHP 7 takes the name as char * but does not write to it. */
    return zend_is_auto_global_str(const_cast<char *>(name), len) ? 1 : 0;
#endif
}

const char *server_var_get(const char *name)
{
    if (!name || !name[0]) {
        return "";
    }
    zval *server = &PG(http_globals)[TRACK_VARS_SERVER];
    if (Z_TYPE_P(server) != IS_ARRAY) {
        return "";
    }
    zval *value = zend_hash_str_find(Z_ARRVAL_P(server), name, strlen(name));
    if (!value) {
        return "";
    }
    ZVAL_DEREF(value);
    if (Z_TYPE_P(value) != IS_STRING || Z_STRLEN_P(value) == 0) {
        return "";
    }
    return Z_STRVAL_P(value);
}

/* The element under the same key in a parallel array, or NULL. */
zval *array_same_key(zval *other, zend_string *key, zend_ulong index)
{
    if (!other || Z_TYPE_P(other) != IS_ARRAY) {
        return NULL;
    }
    zval *found =
        key ? zend_hash_find(Z_ARRVAL_P(other), key) : zend_hash_index_find(Z_ARRVAL_P(other), index);
    if (found) {
        ZVAL_DEREF(found);
    }
    return found;
}

/* A copy of the array, same keys in the same order, in which the values under secret
 * keys read "[masked]" and URL values lose the values of their secret parameters; nested
 * arrays are copied the same way. Every value that `secret_values` holds under the same
 * key path (cookies merged into the request input) is masked too, its name kept. */
static void masked_copy(zval *source, zval *copy, key_rule_fn rule, zval *secret_values, int depth)
{
    HashTable *from = Z_ARRVAL_P(source);
    array_init_size(copy, zend_hash_num_elements(from));
    zend_ulong index;
    zend_string *key;
    zval *value;
    ZEND_HASH_FOREACH_KEY_VAL(from, index, key, value) {
        zval element;
        if (Z_TYPE_P(value) == IS_INDIRECT) {
            value = Z_INDIRECT_P(value);
        }
        ZVAL_DEREF(value);
        int how = key ? rule(ZSTR_VAL(key), ZSTR_LEN(key)) : HEADER_KEEP;
        zval *secret = array_same_key(secret_values, key, index);
        if (secret && (Z_TYPE_P(secret) != IS_ARRAY || Z_TYPE_P(value) != IS_ARRAY)) {
            how = HEADER_MASK;
        }
        if (how == HEADER_MASK) {
            ZVAL_STRINGL(&element, WYR_MASKED_TEXT, sizeof(WYR_MASKED_TEXT) - 1);
        } else if (how == HEADER_MASK_QUERY && Z_TYPE_P(value) == IS_STRING) {
            size_t n = 0;
            char *masked = secret_params_mask(Z_STRVAL_P(value), Z_STRLEN_P(value), 1, &n);
            if (masked) {
                ZVAL_STRINGL(&element, masked, n);
                free(masked);
            } else {
                ZVAL_STRINGL(&element, WYR_MASKED_TEXT, sizeof(WYR_MASKED_TEXT) - 1);
            }
        } else if (Z_TYPE_P(value) == IS_ARRAY && depth < 32) {
            masked_copy(value, &element, rule, secret, depth + 1);
        } else {
            ZVAL_COPY(&element, value);
        }
        if (key) {
            zend_hash_update(Z_ARRVAL_P(copy), key, &element);
        } else {
            zend_hash_index_update(Z_ARRVAL_P(copy), index, &element);
        }
    }
    ZEND_HASH_FOREACH_END();
}

void zval_masked_copy(zval *source, zval *copy, key_rule_fn rule, zval *secret_values)
{
    masked_copy(source, copy, rule, secret_values, 0);
}

/* ---- signatures that differ between engines ----------------------------------------- */

void bailout_raise(const char *file, uint32_t line)
{
#if PHP_VERSION_ID >= 80000
    _zend_bailout(file, line);
#else
    _zend_bailout(const_cast<char *>(file), line);
#endif
}

void ini_entries_register(const zend_ini_entry_def *entries, int module_number, int type)
{
#if PHP_VERSION_ID >= 80200
    zend_register_ini_entries_ex(entries, module_number, type);
#else
    (void)type;
    zend_register_ini_entries(entries, module_number);
#endif
}

void ini_entries_unregister(int module_number, int type)
{
#if PHP_VERSION_ID >= 80200
    zend_unregister_ini_entries_ex(module_number, type);
#else
    (void)type;
    zend_unregister_ini_entries(module_number);
#endif
}

/* ---- call observers ---------------------------------------------------------------------- */

#if PHP_VERSION_ID >= 80200
int call_handlers_alone(zend_function *func, call_begin_handler begin, call_end_handler end)
{
    void **slots = &ZEND_OP_ARRAY_EXTENSION(&func->common, zend_observer_fcall_op_array_extension);
    return slots[0] == reinterpret_cast<void *>(begin) && slots[1] == reinterpret_cast<void *>(end);
}

/* From 8.3 the removal also hands back the handler that would run next, for whoever
 * removes during the engine's walk of the list: callers here remove only as the sole
 * observer, where there is none. */
int call_begin_handler_remove(zend_function *func, call_begin_handler begin)
{
#if PHP_VERSION_ID >= 80300
    zend_observer_fcall_begin_handler next = NULL;
    return zend_observer_remove_begin_handler(func, begin, &next);
#else
    return zend_observer_remove_begin_handler(func, begin);
#endif
}

int call_end_handler_remove(zend_function *func, call_end_handler end)
{
#if PHP_VERSION_ID >= 80300
    zend_observer_fcall_end_handler next = NULL;
    return zend_observer_remove_end_handler(func, end, &next);
#else
    return zend_observer_remove_end_handler(func, end);
#endif
}

void call_begin_handler_add(zend_function *func, call_begin_handler begin)
{
    zend_observer_add_begin_handler(func, begin);
}

void call_end_handler_add(zend_function *func, call_end_handler end)
{
    zend_observer_add_end_handler(func, end);
}

void closure_stand_in_init(zend_function *stand_in, void **run_time_cache)
{
    memset(stand_in, 0, sizeof *stand_in);
    stand_in->type = ZEND_USER_FUNCTION;
    ZEND_MAP_PTR_INIT(stand_in->common.run_time_cache, run_time_cache);
}
#else
/* Handlers stay on for the whole request (call_handlers_removable is 0). */
int call_handlers_alone(zend_function *, call_begin_handler, call_end_handler)
{
    return 0;
}

int call_begin_handler_remove(zend_function *, call_begin_handler)
{
    return 0;
}

int call_end_handler_remove(zend_function *, call_end_handler)
{
    return 0;
}

void call_begin_handler_add(zend_function *, call_begin_handler)
{
}

void call_end_handler_add(zend_function *, call_end_handler)
{
}

void closure_stand_in_init(zend_function *stand_in, void **)
{
    memset(stand_in, 0, sizeof *stand_in);
}
#endif

/* ---- fibers ------------------------------------------------------------------------------- */

#if PHP_VERSION_ID >= 80100
static fiber_switch_hook fiber_hook;
static int fiber_slot = -1;

static void fiber_switched(zend_fiber_context *from, zend_fiber_context *to)
{
    if (fiber_slot < 0) {
        return;
    }
    fiber_hook(&from->reserved[fiber_slot], from->status == ZEND_FIBER_STATUS_DEAD, &to->reserved[fiber_slot],
               to->status == ZEND_FIBER_STATUS_INIT);
}

void fiber_switch_observe(fiber_switch_hook hook)
{
    fiber_hook = hook;
    fiber_slot = zend_get_resource_handle(PHP_WYR_EXTNAME);
    zend_observer_fiber_switch_register(fiber_switched);
}
#else
void fiber_switch_observe(fiber_switch_hook)
{
}
#endif

/* ---- errors -------------------------------------------------------------------------------- */

static error_wanted_fn error_wanted;
static error_record_fn error_recorder;

#if PHP_VERSION_ID >= 80100
static void (*previous_error_cb)(int type, zend_string *file, const uint32_t line, zend_string *message);

static void error_hook(int type, zend_string *file, const uint32_t line, zend_string *message)
{
    if (error_wanted(type)) {
        error_recorder(type, file ? ZSTR_VAL(file) : "", line, message ? ZSTR_VAL(message) : "");
    }
    previous_error_cb(type, file, line, message);
}
#elif PHP_VERSION_ID >= 80000
static void (*previous_error_cb)(int type, const char *file, const uint32_t line, zend_string *message);

static void error_hook(int type, const char *file, const uint32_t line, zend_string *message)
{
    if (error_wanted(type)) {
        error_recorder(type, file, line, message ? ZSTR_VAL(message) : "");
    }
    previous_error_cb(type, file, line, message);
}
#else
static void (*previous_error_cb)(int type, const char *file, const uint32_t line, const char *format,
                                 va_list args);

static void error_hook(int type, const char *file, const uint32_t line, const char *format, va_list args)
{
    if (error_wanted(type)) {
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
        error_recorder(type, file, line, message ? message : "");
        if (message) {
            efree(message);
        }
    }
    previous_error_cb(type, file, line, format, args);
}
#endif

void error_hook_install(error_wanted_fn wanted, error_record_fn record)
{
    error_wanted = wanted;
    error_recorder = record;
    previous_error_cb = zend_error_cb;
    zend_error_cb = error_hook;
}

void error_hook_remove(void)
{
    zend_error_cb = previous_error_cb;
}

/* ---- exceptions ---------------------------------------------------------------------------- */

static exception_record_fn exception_recorder;

#if PHP_VERSION_ID >= 80000
static void (*previous_throw_exception_hook)(zend_object *exception);

static void exception_hook(zend_object *exception)
{
    exception_recorder(exception);
    if (previous_throw_exception_hook) {
        previous_throw_exception_hook(exception);
    }
}
#else
static void (*previous_throw_exception_hook)(zval *exception);

static void exception_hook(zval *exception)
{
    exception_recorder(exception && Z_TYPE_P(exception) == IS_OBJECT ? Z_OBJ_P(exception) : NULL);
    if (previous_throw_exception_hook) {
        previous_throw_exception_hook(exception);
    }
}
#endif

void exception_hook_install(exception_record_fn record)
{
    exception_recorder = record;
    previous_throw_exception_hook = zend_throw_exception_hook;
    zend_throw_exception_hook = exception_hook;
}

void exception_hook_remove(void)
{
    zend_throw_exception_hook = previous_throw_exception_hook;
}

int exception_is_engine_marker(zend_object *exception)
{
#if PHP_VERSION_ID >= 80100
    return zend_is_unwind_exit(exception) || zend_is_graceful_exit(exception);
#elif PHP_VERSION_ID >= 80000
    return zend_is_unwind_exit(exception);
#else
    (void)exception;
    return 0;
#endif
}

/* ---- objects followed through their lives ---------------------------------------------- */

namespace {

/* One followed class: its own create handler and object handlers, and the same handlers
 * with the free and clone handlers wrapped, which its objects are given instead. */
struct class_follower {
    zend_class_entry *ce;
    zend_object *(*create)(zend_class_entry *ce);
    const zend_object_handlers *own;
    zend_object_handlers handlers;
    object_freed_fn freed;
    object_cloned_fn cloned;
};

/* Process-wide, written at the first request only (under the handler swap's once-guard
 * of thread-safe engines), like the registry's saved handlers. */
enum {
    FOLLOWED_CLASSES_MAX = 4
};
class_follower followers[FOLLOWED_CLASSES_MAX];
uint32_t follower_count = 0;

class_follower *follower_of_handlers(const zend_object_handlers *handlers)
{
    for (uint32_t i = 0; i < follower_count; i++) {
        if (&followers[i].handlers == handlers) {
            return &followers[i];
        }
    }
    return NULL;
}

/* A class inherits its parent's create handler: the follower is the nearest ancestor's. */
class_follower *follower_of_class(zend_class_entry *ce)
{
    for (; ce; ce = ce->parent) {
        for (uint32_t i = 0; i < follower_count; i++) {
            if (followers[i].ce == ce) {
                return &followers[i];
            }
        }
    }
    return NULL;
}

zend_object *followed_create(zend_class_entry *ce)
{
    class_follower *f = follower_of_class(ce);
    if (!f) {
        return zend_objects_new(ce);
    }
    zend_object *object = f->create(ce);
    if (object && object->handlers == f->own) {
        object->handlers = &f->handlers;
    }
    return object;
}

void followed_free(zend_object *object)
{
    class_follower *f = follower_of_handlers(object->handlers);
    if (!f) {
        zend_object_std_dtor(object);
        return;
    }
    f->freed(object);
    f->own->free_obj(object);
}

/* The clone made by the class's own handler, given the followed handlers too (the
 * class may make it without its create handler). */
zend_object *followed_clone_made(class_follower *f, zend_object *from, zend_object *copy)
{
    if (copy) {
        if (copy->handlers == f->own) {
            copy->handlers = &f->handlers;
        }
        if (f->cloned) {
            f->cloned(from, copy);
        }
    }
    return copy;
}

#if PHP_VERSION_ID >= 80000
zend_object *followed_clone(zend_object *from)
{
    class_follower *f = follower_of_handlers(from->handlers);
    return f ? followed_clone_made(f, from, f->own->clone_obj(from)) : NULL;
}
#else
zend_object *followed_clone(zval *from)
{
    class_follower *f = follower_of_handlers(Z_OBJ_P(from)->handlers);
    return f ? followed_clone_made(f, Z_OBJ_P(from), f->own->clone_obj(from)) : NULL;
}
#endif

/* The handlers the class's objects get from its create handler. */
const zend_object_handlers *class_object_handlers(zend_class_entry *ce)
{
#if PHP_VERSION_ID >= 80300
    return ce->default_object_handlers;
#else
    /* Only an object shows them: one is made and freed again, which leaves the store as
     * it was (the next object takes its number, as it would have taken it anyway). */
    zval probe;
    if (object_init_ex(&probe, ce) != SUCCESS) {
        return NULL;
    }
    const zend_object_handlers *handlers = Z_OBJ(probe)->handlers;
    zval_ptr_dtor(&probe);
    return handlers;
#endif
}

} // namespace

int class_objects_follow(zend_class_entry *ce, object_freed_fn freed, object_cloned_fn cloned)
{
    if (!ce || !freed || !ce->create_object || ce->create_object == followed_create ||
        follower_count == FOLLOWED_CLASSES_MAX) {
        return 0;
    }
    const zend_object_handlers *own = class_object_handlers(ce);
    if (!own || !own->free_obj || follower_of_handlers(own)) {
        return 0;
    }
    class_follower *f = &followers[follower_count];
    f->ce = ce;
    f->create = ce->create_object;
    f->own = own;
    memcpy(&f->handlers, own, sizeof f->handlers);
    f->handlers.free_obj = followed_free;
    if (own->clone_obj) {
        f->handlers.clone_obj = followed_clone;
    }
    f->freed = freed;
    f->cloned = cloned;
    follower_count++;
    ce->create_object = followed_create;
    return 1;
}

void class_objects_unfollow_all(void)
{
    for (uint32_t i = 0; i < follower_count; i++) {
        if (followers[i].ce->create_object == followed_create) {
            followers[i].ce->create_object = followers[i].create;
        }
    }
    follower_count = 0;
}

int object_free_called(zend_object *object)
{
    return object && (OBJ_FLAGS(object) & IS_OBJ_FREE_CALLED) ? 1 : 0;
}

/* ---- the application's exception set aside ----------------------------------------------- */

void exception_stash_take(exception_stash *stash)
{
    stash->exception = EG(exception);
    stash->opline_before_exception = EG(opline_before_exception);
    /* Only a user frame's place is kept (an internal function's frame has none). */
    zend_execute_data *frame = EG(current_execute_data);
    stash->frame_opline = frame && frame->func && ZEND_USER_CODE(frame->func->type) ? frame->opline : NULL;
    EG(exception) = NULL;
}

void exception_stash_restore(exception_stash *stash)
{
    if (EG(exception)) {
        /* Only the agent's calls ran: what they threw is dropped. */
        zend_object *ours = EG(exception);
        EG(exception) = NULL;
        OBJ_RELEASE(ours);
    }
    if (stash->exception) {
        EG(exception) = stash->exception;
        EG(opline_before_exception) = stash->opline_before_exception;
    }
    zend_execute_data *frame = EG(current_execute_data);
    if (frame && stash->frame_opline && frame->func && ZEND_USER_CODE(frame->func->type)) {
        frame->opline = stash->frame_opline;
    }
}

int pending_error_says(const char *text)
{
    zend_object *thrown = EG(exception);
    if (!thrown || thrown->ce != zend_ce_error || !text) {
        return 0;
    }
    zval object;
    zval scratch;
    ZVAL_OBJ(&object, thrown);
    zval *message =
        object_property_read(zend_ce_error, &object, "message", sizeof "message" - 1, 1, &scratch);
    return message && Z_TYPE_P(message) == IS_STRING && strstr(Z_STRVAL_P(message), text) != NULL;
}

/* ---- arguments of running calls ----------------------------------------------------------- */

zval *frame_arg(zend_execute_data *frame, uint32_t n)
{
    if (!frame || !frame->func || n == 0 || n > ZEND_CALL_NUM_ARGS(frame)) {
        return NULL;
    }
    zval *arg;
    if (frame->func->type == ZEND_USER_FUNCTION && n > frame->func->op_array.num_args) {
        /* Extra arguments of a user function wait behind its variables. */
        arg = ZEND_CALL_VAR_NUM(frame, frame->func->op_array.last_var + frame->func->op_array.T +
                                           (n - frame->func->op_array.num_args - 1));
    } else {
        arg = ZEND_CALL_ARG(frame, n);
    }
    ZVAL_DEREF(arg);
    return Z_TYPE_P(arg) == IS_UNDEF ? NULL : arg;
}

int frame_is_internal_call(zend_execute_data *frame, const char *name)
{
    if (!frame || !frame->func || frame->func->type != ZEND_INTERNAL_FUNCTION ||
        !frame->func->common.function_name || !name) {
        return 0;
    }
    zend_string *fn = frame->func->common.function_name;
    return ZSTR_LEN(fn) == strlen(name) && memcmp(ZSTR_VAL(fn), name, ZSTR_LEN(fn)) == 0;
}

/* ---- handles held in the agent's tables ----------------------------------------------------- */

void handle_keep(zval *slot, zval *handle, int weak)
{
    if (weak && Z_TYPE_P(handle) == IS_OBJECT) {
        ZVAL_PTR(slot, Z_OBJ_P(handle));
    } else {
        ZVAL_COPY(slot, handle);
    }
}

zval *handle_kept(zval *slot, zval *scratch)
{
    if (!slot) {
        return NULL;
    }
    if (Z_TYPE_P(slot) == IS_PTR) {
        zend_object *object = (zend_object *)Z_PTR_P(slot);
        if (!object || object_free_called(object)) {
            return NULL;
        }
        ZVAL_OBJ(scratch, object);
        return scratch;
    }
    return zval_is_object(slot) ? slot : NULL;
}

uint32_t handle_kept_number(zval *slot)
{
    if (slot && Z_TYPE_P(slot) == IS_PTR) {
        return Z_PTR_P(slot) ? ((zend_object *)Z_PTR_P(slot))->handle : 0;
    }
    return zval_is_object(slot) ? zval_object_handle(slot) : 0;
}
