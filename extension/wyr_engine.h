/* Engine value, array, call and superglobal helpers. Engine-version differences are
 * hidden here: callers never need PHP_VERSION_ID. */
#ifndef WYR_ENGINE_H
#define WYR_ENGINE_H
#include "php_wyr.h"

int zval_is_true_safe(zval *v);
int zval_is_long(zval *v);
int zval_is_string(zval *v);
int zval_is_nonempty_string(zval *v);
int zval_is_array(zval *v);
int zval_is_object(zval *v);
uint32_t zval_object_handle(zval *v);

zval *zval_new(void);
void zval_set_stringl(zval *v, const char *bytes, size_t len);
void zval_set_string(zval *v, const char *text);
void zval_free(zval **place);
/* A new owned value holding an empty array. */
zval *zval_new_array(void);

void array_add_assoc_copy(zval *array, const char *key, zval *value);
zval *hash_str_update_copy(zval *array, const char *key, zval *value);
int hash_del_key(HashTable *table, const char *key);
zval *hash_find_cstr(HashTable *table, const char *key);
char *array_get_string_dup(zval *value, const char *key);

/* The call's result as an owned value, or NULL when the function is missing or disabled
 * (it is then not called), the call fails, or it throws (the exception is dropped). */
zval *call_function_by_name(const char *name, int argc, zval *a1, zval *a2, zval *a3);
zval *call_function_by_name_v(const char *name, int argc, zval **args);
zval *json_decode_call(zval *text);
/* json_decode of a text (NULL while json_decode_available is 0), as an owned value. */
zval *json_decode_text(const char *text, size_t len);
int engine_function_exists(const char *lower_name);
zval *constant_value_dup(const char *name);
int zval_equals_constant(zval *value, const char *name);
zval *backtrace_fetch(int skip_last, int limit);
/* Reads a property silently; `object` is the engine value holding the object. No object
 * (or no scratch value) gives the engine's null; no scope means the object's class. */
zval *object_property_read(zend_class_entry *scope, zval *object, const char *name, size_t len, int silent,
                           zval *scratch);
/* A member of an object json_decode made, read silently as object_property_read does;
 * never NULL. */
zval *decoded_member(zval *object, const char *name, size_t len, zval *scratch);

/* Lets the agent's own request-end work use `extra` bytes of request memory beyond the
 * application's memory limit; memory_limit_restore puts the application's limit back. */
void memory_limit_lift(size_t extra);
void memory_limit_restore(void);

/* What a key's value becomes before it leaves: HEADER_KEEP, HEADER_MASK or
 * HEADER_MASK_QUERY (wyr_strings.h). */
typedef int (*key_rule_fn)(const char *key, size_t len);

/* Into `copy`, a new array with the keys of the array `source` in the same order, in which
 * the values under keys that `rule` masks read "[masked]" and URL values lose the values of
 * their secret parameters; nested arrays are copied the same way. Every value that
 * `secret_values` (or NULL) holds under the same key path is masked too, its name kept.
 * The caller releases the copy with zval_ptr_dtor. */
void zval_masked_copy(zval *source, zval *copy, key_rule_fn rule, zval *secret_values);
/* The element under the same key in a parallel array (dereferenced), or NULL. */
zval *array_same_key(zval *other, zend_string *key, zend_ulong index);

int auto_global_arm(const char *name, size_t len);
/* The engine's text (never freed by the caller) or "". */
const char *server_var_get(const char *name);

/* ---- signatures that differ between engines ----------------------------------------- */

/* What module callbacks return. */
#if PHP_VERSION_ID >= 80000
typedef zend_result wyr_result;
#else
typedef int wyr_result;
#endif

/* The engine's internal-function handler (its name and calling convention differ
 * between engine versions). */
#if PHP_VERSION_ID >= 70200
typedef zif_handler internal_handler;
#else
typedef void (*internal_handler)(INTERNAL_FUNCTION_PARAMETERS);
#endif

/* Parse formats that differ between engines: connections are objects from 8.1 on (pgsql,
 * also the "!" of the mysqli connect formats, where null means "not given"); curl handles
 * are objects from 8.0 on and resources before. */
#if PHP_VERSION_ID >= 80100
#define FORMAT_PG_CONN "O"
#define FORMAT_MYSQLI_REAL_CONNECT "O|s!s!s!s!l!s!l"
#define FORMAT_MYSQLI_CONSTRUCT "|s!s!s!s!l!s!"
#define FORMAT_MYSQLI_METHOD_REAL_CONNECT "|s!s!s!s!l!s!l"
#else
#define FORMAT_PG_CONN "r"
#define FORMAT_MYSQLI_REAL_CONNECT "O|sssslsl"
#define FORMAT_MYSQLI_CONSTRUCT "|ssssls"
#define FORMAT_MYSQLI_METHOD_REAL_CONNECT "|sssslsl"
#endif
#if PHP_VERSION_ID >= 80000
#define FORMAT_HANDLE "o"
#define FORMAT_TWO_HANDLES "oo"
#define FORMAT_HANDLE_AND_ANY "oz"
#else
#define FORMAT_HANDLE "r"
#define FORMAT_TWO_HANDLES "rr"
#define FORMAT_HANDLE_AND_ANY "rz"
#endif

/* Engines before 8.0 keep a function that their configuration disables in the table,
 * with a handler that reports it disabled; later engines drop such functions. */
static inline int internal_handler_is_disabled(internal_handler handler)
{
#if PHP_VERSION_ID < 80000
    return handler == (internal_handler)ZEND_FN(display_disabled_function);
#else
    (void)handler;
    return 0;
#endif
}

/* The engine's bailout, raised with the place given for its diagnostics. */
ZEND_NORETURN void bailout_raise(const char *file, uint32_t line);

/* Whether the parser's integer coercion takes a text that only begins with a number
 * ("12abc", "12 "): before PHP 8 it did, with a notice; from 8 on it refuses one with
 * anything but blanks after the number. */
static inline int parser_takes_leading_numeric_text(void)
{
    return PHP_VERSION_ID < 80000;
}

/* Before PHP 8 curl took an object's property table as a header list; from 8 on it
 * refuses anything but an array. */
static inline int curl_takes_object_as_list(void)
{
    return PHP_VERSION_ID < 80000;
}

/* From PHP 8 a curl call that curl refuses because it was made from one of the handle's
 * own callbacks throws; before, it only warns. */
static inline int curl_refusals_throw(void)
{
    return PHP_VERSION_ID >= 80000;
}

/* Whether a table is known to be a list (keys 0, 1, 2, ... in order) without walking it:
 * 0 means "not known", not "not a list". */
static inline int hash_is_known_list(HashTable *table)
{
#if PHP_VERSION_ID >= 80200
    return HT_IS_PACKED(table) && HT_IS_WITHOUT_HOLES(table);
#else
    (void)table;
    return 0;
#endif
}

/* The module's directives, registered and removed for a module loaded at start-up or
 * at run time (`type`). */
void ini_entries_register(const zend_ini_entry_def *entries, int module_number, int type);
void ini_entries_unregister(int module_number, int type);

/* 8.5 builds leave the values made during a request to the release of request memory;
 * earlier ones destroy them at request end. */
static inline int request_values_left_to_engine(void)
{
    return PHP_VERSION_ID >= 80500;
}

/* ---- user calls, errors and exceptions ------------------------------------------------ */

/* Engines before 8 have no call observer: the executor is replaced, so every user call
 * nests a C frame of the extension and the stack's end has to be watched. */
static inline int user_calls_nest_c_frames(void)
{
    return PHP_VERSION_ID < 80000;
}

/* A call observer's handlers (from 8.0). */
typedef void (*call_begin_handler)(zend_execute_data *execute_data);
typedef void (*call_end_handler)(zend_execute_data *execute_data, zval *return_value);

/* From 8.2 a function's observer handlers can be taken off and put back during a request;
 * before, the functions below that do so are never reached. */
static inline int call_handlers_removable(void)
{
    return PHP_VERSION_ID >= 80200;
}
/* Whether the handler slots the engine filled for `func` hold `begin` and, right after it,
 * `end`: the engine keeps one begin slot per registered observer, then as many end slots,
 * so this holds when they are the process's only call observer. */
int call_handlers_alone(zend_function *func, call_begin_handler begin, call_end_handler end);
/* 1 when the handler was on the function and came off. */
int call_begin_handler_remove(zend_function *func, call_begin_handler begin);
int call_end_handler_remove(zend_function *func, call_end_handler end);
void call_begin_handler_add(zend_function *func, call_begin_handler begin);
void call_end_handler_add(zend_function *func, call_end_handler end);
/* A blank function record through which the engine reaches the handlers held in a
 * closure's run-time cache. */
void closure_stand_in_init(zend_function *stand_in, void **run_time_cache);

/* Fibers (from 8.1): at every switch `hook` gets the slot this extension keeps in the
 * fiber left and in the fiber entered, whether the one left has finished and whether the
 * one entered is starting. Engines without fibers register nothing. Module start only. */
typedef void (*fiber_switch_hook)(void **from_slot, int from_finished, void **to_slot, int to_starting);
void fiber_switch_observe(fiber_switch_hook hook);

/* The engine's error callback, replaced: for an error whose type `wanted` accepts,
 * `record` gets its file, line and message (the message is formatted only then); the
 * callback that was in place runs after. error_hook_remove puts that callback back. */
typedef int (*error_wanted_fn)(int type);
typedef void (*error_record_fn)(int type, const char *file, int64_t line, const char *message);
void error_hook_install(error_wanted_fn wanted, error_record_fn record);
void error_hook_remove(void);

/* The engine's hook on thrown exceptions, replaced: `record` gets the exception object
 * (NULL when the engine passed none), then the hook that was in place runs.
 * exception_hook_remove puts that hook back. */
typedef void (*exception_record_fn)(zend_object *exception);
void exception_hook_install(exception_record_fn record);
void exception_hook_remove(void);
/* The engine's exit and fiber-destruction markers travel as exceptions too; they are not
 * Throwables and their class has no property table. */
int exception_is_engine_marker(zend_object *exception);

/* ---- objects followed through their lives -------------------------------------------- */

/* Has every object of the class made from now on (by the class's create handler or by
 * cloning one) call `freed` as it is freed, before its own free handler runs, and
 * `cloned` (when given) once a clone of it has been made. Process-wide: at the first
 * request, before any object of the class exists. 1 when the class is followed. */
typedef void (*object_freed_fn)(zend_object *object);
typedef void (*object_cloned_fn)(zend_object *from, zend_object *to);
int class_objects_follow(zend_class_entry *ce, object_freed_fn freed, object_cloned_fn cloned);
/* Puts the followed classes' own create handlers back (module end). */
void class_objects_unfollow_all(void);
/* Whether the engine has already called the object's free handler (in a garbage cycle
 * its neighbours may be freed first). */
int object_free_called(zend_object *object);

/* A curl handle held in one of the agent's tables: `weak` when the agent sees the handle's
 * end (a followed object) and drops it then, so that the table does not keep it alive;
 * otherwise a counted value (before PHP 8, resources, whose numbers are never given out
 * again within a request). */
void handle_keep(zval *slot, zval *handle, int weak);
/* The handle a slot holds as a value (in `scratch` for a weak one); NULL for a weak one
 * whose object the engine is freeing. */
zval *handle_kept(zval *slot, zval *scratch);
/* The number of the handle a slot holds, also while its object is being freed; 0 for none. */
uint32_t handle_kept_number(zval *slot);

/* The application's pending exception set aside while the agent calls into PHP from a
 * place the engine reaches with one pending (an object freed while the exception
 * unwinds the stack), and put back afterwards. */
struct exception_stash {
    zend_object *exception;
    const zend_op *opline_before_exception;
    const zend_op *frame_opline;
};
void exception_stash_take(exception_stash *stash);
void exception_stash_restore(exception_stash *stash);

/* Whether the exception pending is the engine's plain Error and its message holds `text`
 * (read without running any code). */
int pending_error_says(const char *text);

/* Argument n (from 1) that a running call was given, wherever the engine keeps it (a
 * user function moves arguments beyond its parameters); NULL when there is none. What
 * the function has since assigned to its parameter is what is read. */
zval *frame_arg(zend_execute_data *frame, uint32_t n);
/* Whether the frame is a call of the internal function of this lower-case name. */
int frame_is_internal_call(zend_execute_data *frame, const char *name);

#endif
