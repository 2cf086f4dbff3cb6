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
zval *object_property_read(zend_class_entry *scope, zval *object, const char *name, size_t len,
                           int silent, zval *scratch);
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

int auto_global_arm(const char *name, size_t len);
/* The engine's text (never freed by the caller) or "". */
const char *server_var_get(const char *name);

#endif
