#include "wyr_engine.h"

/* Placeholder: filled in by its own change. */
int zval_is_true_safe(zval *v) { return v && zend_is_true(v); }
int zval_is_long(zval *v) { return v && Z_TYPE_P(v) == IS_LONG; }
int zval_is_string(zval *v) { return v && Z_TYPE_P(v) == IS_STRING && Z_STR_P(v); }
int zval_is_nonempty_string(zval *v) { return zval_is_string(v) && Z_STRLEN_P(v) > 0; }
int zval_is_array(zval *v) { return v && Z_TYPE_P(v) == IS_ARRAY && Z_ARR_P(v); }
int zval_is_object(zval *v) { return v && Z_TYPE_P(v) == IS_OBJECT && Z_OBJ_P(v); }
uint32_t zval_object_handle(zval *v) { return Z_OBJ_HANDLE_P(v); }
zval *zval_new(void) { zval *v = (zval *)emalloc(sizeof(zval)); ZVAL_UNDEF(v); return v; }
void zval_set_stringl(zval *v, const char *bytes, size_t len) { ZVAL_STRINGL(v, bytes, len); }
void zval_set_string(zval *v, const char *text) { ZVAL_STRING(v, text); }
void zval_free(zval **place) { if (place && *place) { zval_ptr_dtor(*place); efree(*place); *place = NULL; } }
zval *zval_new_array(void) { zval *v = zval_new(); array_init(v); return v; }
void array_add_assoc_copy(zval *, const char *, zval *) {}
zval *hash_str_update_copy(zval *, const char *, zval *) { return NULL; }
int hash_del_key(HashTable *, const char *) { return 0; }
zval *hash_find_cstr(HashTable *, const char *) { return NULL; }
char *array_get_string_dup(zval *, const char *) { return NULL; }
zval *call_function_by_name(const char *, int, zval *, zval *, zval *) { return NULL; }
zval *call_function_by_name_v(const char *, int, zval **) { return NULL; }
zval *json_decode_call(zval *) { return NULL; }
int engine_function_exists(const char *) { return 0; }
zval *constant_value_dup(const char *) { return NULL; }
int zval_equals_constant(zval *, const char *) { return 0; }
zval *backtrace_fetch(int, int) { return NULL; }
zval *object_property_read(zend_class_entry *, zval *, const char *, size_t, int, zval *) { return NULL; }
int auto_global_arm(const char *name, size_t len) { zend_string *s = zend_string_init(name, len, 0); int r = zend_is_auto_global(s); zend_string_release(s); return r; }
const char *server_var_get(const char *) { return ""; }
