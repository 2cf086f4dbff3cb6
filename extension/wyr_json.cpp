#include "wyr_json.h"

/* Placeholder: filled in by its own change. */
void json_append_escaped(smart_str *out, const char *text) { (void)out; (void)text; }
void json_append_quoted(smart_str *out, const char *text) { (void)out; (void)text; }
void json_append_u64(smart_str *out, uint64_t value) { (void)out; (void)value; }
void json_append_i64(smart_str *out, int64_t value) { (void)out; (void)value; }
void zval_to_json(zval *value, smart_str *out, int32_t depth) { (void)value; (void)out; (void)depth; }
char *zval_to_json_dup(zval *value) { (void)value; return NULL; }
