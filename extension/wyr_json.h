/* The JSON writer: every JSON text of the extension is written with these, into the
 * engine's growable string. Texts are escaped as wyr_json_text.h says. */
#ifndef WYR_JSON_H
#define WYR_JSON_H
#include "php_wyr.h"
#include "wyr_json_text.h"

void json_append_escaped(smart_str *out, const char *text);
void json_append_quoted(smart_str *out, const char *text);
/* Quoted like json_append_quoted, the text cut to the recorded-text cap (WYR_TEXT_CAP)
 * at a character boundary. */
void json_append_quoted_capped(smart_str *out, const char *text);
/* A request value (len bytes, up to the first NUL), quoted: one longer than WYR_TEXT_CAP
 * is cut at a character boundary and ends with WYR_CUT_MARKER. */
void json_append_value_quoted(smart_str *out, const char *bytes, size_t len);
void json_append_u64(smart_str *out, uint64_t value);
void json_append_i64(smart_str *out, int64_t value);
/* An object member's name and its colon: a text key escaped, an integer key as its signed
 * digits (a 32-bit or unsigned reading would make distinct keys collide or change). */
void json_append_member_key(smart_str *out, zend_string *key, zend_ulong index);
void zval_to_json(zval *value, smart_str *out, int32_t depth);
/* The value as zval_to_json writes it, in arrays the values under keys that `rule`
 * masks (HEADER_MASK, HEADER_MASK_QUERY of wyr_strings.h) and those that `secret_values`
 * (or NULL) holds under the same key path written masked, as zval_masked_copy would
 * leave them. */
void zval_masked_to_json(zval *value, smart_str *out, int (*rule)(const char *key, size_t len),
                         zval *secret_values);
/* Owned (malloc) JSON text of the value, or NULL for no value / no memory. */
char *zval_to_json_dup(zval *value);

/* Room for `need` more bytes at the end of the text: where they go. json_commit then
 * sets the text's end; together they write fixed pieces without a check per piece. */
static inline char *json_reserve(smart_str *out, size_t need)
{
    smart_str_alloc(out, need, 0);
    return ZSTR_VAL(out->s) + ZSTR_LEN(out->s);
}

static inline void json_commit(smart_str *out, char *end)
{
    ZSTR_LEN(out->s) = (size_t)(end - ZSTR_VAL(out->s));
}

#endif
