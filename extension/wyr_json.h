/* The JSON writer: every JSON text of the extension is written with these. */
#ifndef WYR_JSON_H
#define WYR_JSON_H
#include "php_wyr.h"

void json_append_escaped(smart_str *out, const char *text);
void json_append_quoted(smart_str *out, const char *text);
/* Quoted like json_append_quoted, the text cut to the recorded-text cap (WYR_TEXT_CAP)
 * at a character boundary. */
void json_append_quoted_capped(smart_str *out, const char *text);
void json_append_u64(smart_str *out, uint64_t value);
void json_append_i64(smart_str *out, int64_t value);
void zval_to_json(zval *value, smart_str *out, int32_t depth);
/* Owned (malloc) JSON text of the value, or NULL for no value / no memory. */
char *zval_to_json_dup(zval *value);

#endif
