/*
 * The JSON writer on the engine's side: texts (escaped as wyr_json_text.h says) and engine
 * values appended to the engine's growable string, which is never terminated here.
 * Doubles never depend on the process locale, and nesting deeper than 32 levels is
 * written as null.
 */
#include "wyr_json.h"
#include "wyr_engine.h"
#include "wyr_strings.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

extern "C" {
#include "main/snprintf.h"
}

// zval_to_json starts at depth 0 and gives each array element depth + 1, so an element reached
// through 33 nested arrays is written as null; the masked writer checks depth + 1 against the same
// limit so both writers cut at the same place.
#define JSON_DEPTH_LIMIT 32

/* The engine's growable string as the escaping's output. */
struct smart_str_out {
    // Borrowed, not owned: the adapter only forwards the escaping templates' append, reserve and
    // commit to this string, which the caller keeps and frees.
    smart_str *s;
    void append(const char *bytes, size_t n)
    {
        smart_str_appendl(s, bytes, n);
    }
    char *reserve(size_t n)
    {
        return json_reserve(s, n);
    }
    void commit(char *end)
    {
        json_commit(s, end);
    }
};

// Writes no quotes, and nothing at all for a null output or text; the escaping stops at the text's
// first NUL.
void json_append_escaped(smart_str *out, const char *text)
{
    if (!out || !text) {
        return;
    }
    smart_str_out o = {out};
    json_text_escaped(o, text, strlen(text));
}

void json_append_quoted(smart_str *out, const char *text)
{
    if (!out) {
        return;
    }
    // A missing text still yields the two quote characters, so the member it belongs to stays
    // valid JSON.
    if (!text) {
        smart_str_appendl(out, "\"\"", 2);
        return;
    }
    smart_str_out o = {out};
    json_text_quoted(o, text, strlen(text));
}

void json_append_quoted_capped(smart_str *out, const char *text)
{
    if (!out) {
        return;
    }
    // strnlen looks at no more than cap + 1 bytes, which is enough for text_cap_len to tell that a
    // text is over the cap without scanning a long one to its end; unlike the value writers, no
    // cut marker is added.
    size_t len = text ? strnlen(text, WYR_TEXT_CAP + 1) : 0;
    smart_str_out o = {out};
    json_text_quoted(o, text ? text : "", text_cap_len(text, len, WYR_TEXT_CAP));
}

// Only called from json_append_member_key with a live string, so it skips the null-output check of
// the public writers.
static void json_append_value_escaped(smart_str *out, const char *bytes, size_t len)
{
    smart_str_out o = {out};
    json_text_value_escaped(o, bytes, len);
}

void json_append_value_quoted(smart_str *out, const char *bytes, size_t len)
{
    if (!out) {
        return;
    }
    smart_str_out o = {out};
    json_text_value_quoted(o, bytes, len);
}

void json_append_u64(smart_str *out, uint64_t value)
{
    if (!out) {
        return;
    }
    // 20 bytes fit the longest unsigned 64-bit value (18446744073709551615); json_write_u64
    // returns its end and json_commit makes that the new length.
    char *to = json_reserve(out, 20);
    json_commit(out, json_write_u64(to, value));
}

void json_append_i64(smart_str *out, int64_t value)
{
    if (!out) {
        return;
    }
    char *to = json_reserve(out, 21);
    json_commit(out, json_write_i64(to, value));
}

/* "%.14g", always with a dot: the engine's formatter would take the decimal point
 * from the locale the application set. */
static void json_append_double(smart_str *out, double value)
{
    // JSON has no NaN or infinity, so those values are written as null rather than as text a
    // parser would reject.
    if (!zend_finite(value) || zend_isnan(value)) {
        smart_str_appendl(out, "null", 4);
        return;
    }
    char buf[64];
    // php_gcvt takes the decimal point as an argument: 0.1 + 0.2 comes out as 0.3 at 14
    // significant digits with a dot, even under a comma locale.
    php_gcvt(value, 14, '.', 'e', buf);
    smart_str_appends(out, buf);
}

void json_append_member_key(smart_str *out, zend_string *key, zend_ulong index)
{
    smart_str_appendc(out, '"');
    if (key) {
        json_append_value_escaped(out, ZSTR_VAL(key), ZSTR_LEN(key));
    } else {
        /* The signed key as it is: a 32-bit cut would make distinct keys collide. */
        json_append_i64(out, (int64_t)(zend_long)index);
    }
    smart_str_appendl(out, "\":", 2);
}

static int array_is_list(HashTable *table)
{
    // Otherwise the keys must run 0, 1, 2 in iteration order: [1 => 'a', 0 => 'b'] becomes an
    // object because its first key is 1, and an empty array becomes [].
    if (hash_is_known_list(table)) {
        return 1;
    }
    zend_ulong expected = 0;
    zend_string *key;
    zend_ulong index;
    ZEND_HASH_FOREACH_KEY(table, index, key) {
        if (key || index != expected) {
            return 0;
        }
        expected++;
    }
    ZEND_HASH_FOREACH_END();
    return 1;
}

static void json_append_array(HashTable *table, smart_str *out, int32_t depth)
{
    zval *element;
    int first = 1;
    if (array_is_list(table)) {
        smart_str_appendc(out, '[');
        ZEND_HASH_FOREACH_VAL(table, element) {
            if (!first) {
                smart_str_appendc(out, ',');
            }
            first = 0;
            // The depth passed in is the array's own, so its elements are written one level
            // deeper.
            zval_to_json(element, out, depth + 1);
        }
        ZEND_HASH_FOREACH_END();
        smart_str_appendc(out, ']');
        return;
    }
    zend_string *key;
    zend_ulong index;
    smart_str_appendc(out, '{');
    ZEND_HASH_FOREACH_KEY_VAL(table, index, key, element) {
        if (!first) {
            smart_str_appendc(out, ',');
        }
        first = 0;
        json_append_member_key(out, key, index);
        zval_to_json(element, out, depth + 1);
    }
    ZEND_HASH_FOREACH_END();
    smart_str_appendc(out, '}');
}

void zval_to_json(zval *value, smart_str *out, int32_t depth)
{
    if (!out) {
        return;
    }
    if (!value || depth > JSON_DEPTH_LIMIT) {
        smart_str_appendl(out, "null", 4);
        return;
    }
    switch (Z_TYPE_P(value)) {
    case IS_FALSE:
        smart_str_appendl(out, "false", 5);
        break;
    case IS_TRUE:
        smart_str_appendl(out, "true", 4);
        break;
    case IS_LONG:
        json_append_i64(out, (int64_t)Z_LVAL_P(value));
        break;
    case IS_DOUBLE:
        json_append_double(out, Z_DVAL_P(value));
        break;
    case IS_STRING:
        json_append_value_quoted(out, Z_STRVAL_P(value), Z_STRLEN_P(value));
        break;
    case IS_ARRAY:
        json_append_array(Z_ARRVAL_P(value), out, depth);
        break;
    case IS_OBJECT:
        // Objects and resources are not walked; a fixed quoted word stands for them.
        smart_str_appendl(out, "\"[object]\"", 10);
        break;
    case IS_RESOURCE:
        smart_str_appendl(out, "\"[resource]\"", 12);
        break;
    default:
        /* undefined, null, references (not followed) and the engine's internal kinds */
        smart_str_appendl(out, "null", 4);
        break;
    }
}

/* An element's value as written: slots of a symbol table followed, references too. */
static zval *masked_element(zval *value)
{
    // Symbol-table slots point at the variable's real zval, and references are followed too,
    // unlike zval_to_json, which writes a reference as null.
    if (Z_TYPE_P(value) == IS_INDIRECT) {
        value = Z_INDIRECT_P(value);
    }
    ZVAL_DEREF(value);
    return value;
}

static int masked_is_list(HashTable *table)
{
    zend_ulong expected = 0;
    zend_string *key;
    zend_ulong index;
    zval *value;
    ZEND_HASH_FOREACH_KEY_VAL(table, index, key, value) {
        // Undefined slots are skipped and do not advance the expected index, so a table whose
        // remaining keys are 0, 1 still counts as a list.
        if (Z_TYPE_P(masked_element(value)) == IS_UNDEF) {
            continue;
        }
        if (key || index != expected) {
            return 0;
        }
        expected++;
    }
    ZEND_HASH_FOREACH_END();
    return 1;
}

/* The array at `depth` written as zval_to_json writes it, each value under a secret key
 * masked on the way, without a masked copy of the array made first. */
static void masked_array_to_json(HashTable *table, smart_str *out, int (*rule)(const char *, size_t),
                                 zval *secret_values, int32_t depth)
{
    // The list test skips the same undefined slots as the loop below, so brackets, keys and commas
    // agree with what is actually written.
    int list = masked_is_list(table);
    int first = 1;
    smart_str_appendc(out, list ? '[' : '{');
    zend_ulong index;
    zend_string *key;
    zval *value;
    ZEND_HASH_FOREACH_KEY_VAL(table, index, key, value) {
        value = masked_element(value);
        if (Z_TYPE_P(value) == IS_UNDEF) {
            continue;
        }
        if (!first) {
            smart_str_appendc(out, ',');
        }
        first = 0;
        if (!list) {
            json_append_member_key(out, key, index);
        }
        // Only text keys go through the rule; an integer key keeps its value unless secret_values
        // marks it.
        int how = key ? rule(ZSTR_VAL(key), ZSTR_LEN(key)) : HEADER_KEEP;
        zval *secret = array_same_key(secret_values, key, index);
        // A secret entry masks the whole value unless both it and the value are arrays; then the
        // nested array is walked with that secret subtree, so masking follows the key path.
        if (secret && (Z_TYPE_P(secret) != IS_ARRAY || Z_TYPE_P(value) != IS_ARRAY)) {
            how = HEADER_MASK;
        }
        if (depth + 1 > JSON_DEPTH_LIMIT) {
            smart_str_appendl(out, "null", 4);
        } else if (how == HEADER_MASK) {
            json_append_value_quoted(out, WYR_MASKED_TEXT, sizeof(WYR_MASKED_TEXT) - 1);
        } else if (how == HEADER_MASK_QUERY && Z_TYPE_P(value) == IS_STRING) {
            size_t n = 0;
            // The helper returns a malloc'd text and its length; when it returns NULL the whole
            // value is masked, so the value is not written as it stands.
            char *masked = secret_params_mask(Z_STRVAL_P(value), Z_STRLEN_P(value), 1, &n);
            if (masked) {
                json_append_value_quoted(out, masked, n);
                free(masked);
            } else {
                json_append_value_quoted(out, WYR_MASKED_TEXT, sizeof(WYR_MASKED_TEXT) - 1);
            }
        } else if (Z_TYPE_P(value) == IS_ARRAY) {
            masked_array_to_json(Z_ARRVAL_P(value), out, rule, secret, depth + 1);
        } else {
            zval_to_json(value, out, depth + 1);
        }
    }
    ZEND_HASH_FOREACH_END();
    smart_str_appendc(out, list ? ']' : '}');
}

void zval_masked_to_json(zval *value, smart_str *out, int (*rule)(const char *, size_t), zval *secret_values)
{
    if (!out) {
        return;
    }
    // A missing rule or a top-level scalar is written plainly, and secret_values is then not
    // consulted.
    if (!value || !rule || Z_TYPE_P(value) != IS_ARRAY) {
        zval_to_json(value, out, 0);
        return;
    }
    masked_array_to_json(Z_ARRVAL_P(value), out, rule, secret_values, 0);
}

char *zval_to_json_dup(zval *value)
{
    if (!value) {
        return NULL;
    }
    smart_str text = {};
    zval_to_json(value, &text, 0);
    // A string that was never appended to has no buffer, so a length of 0 gives an empty copy;
    // when malloc fails the text is still freed and NULL is returned.
    size_t len = text.s ? ZSTR_LEN(text.s) : 0;
    char *copy = (char *)malloc(len + 1);
    if (copy) {
        if (len) {
            memcpy(copy, ZSTR_VAL(text.s), len);
        }
        copy[len] = 0;
    }
    smart_str_free(&text);
    return copy;
}
