/*
 * The JSON writer. Appends to the engine's growable string; never terminates it.
 * Well-formed UTF-8 passes unchanged and every other byte sequence becomes U+FFFD, so
 * the text is JSON whatever the application's bytes were; numbers never depend on the
 * process locale, and nesting deeper than 32 levels is written as null.
 */
#include "wyr_json.h"
#include "wyr_strings.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

extern "C" {
#include "main/snprintf.h"
}

#if defined(__SSE2__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 2)
#include <emmintrin.h>
#define WYR_JSON_SSE2 1
#endif
#ifdef _MSC_VER
#include <intrin.h>
#endif

#define JSON_DEPTH_LIMIT 32

/* What each byte needs: 0 passes unchanged, 'u' is written as \u00XX, 'x' starts a
 * multi-byte character (or is not UTF-8), any other character c is written as a
 * backslash followed by c. */
struct json_escape_table {
    unsigned char kind[256];
    constexpr json_escape_table() : kind()
    {
        for (int c = 0; c < 0x20; c++) {
            kind[c] = 'u';
        }
        kind[0x08] = 'b';
        kind[0x09] = 't';
        kind[0x0A] = 'n';
        kind[0x0C] = 'f';
        kind[0x0D] = 'r';
        kind['"'] = '"';
        kind['/'] = '/';
        kind['\\'] = '\\';
        for (int c = 0x80; c < 0x100; c++) {
            kind[c] = 'x';
        }
    }
};
static constexpr json_escape_table json_escapes;

static const char hex_digits[] = "0123456789abcdef";

static inline unsigned lowest_bit(unsigned bits)
{
#ifdef _MSC_VER
    unsigned long at;
    _BitScanForward(&at, bits);
    return (unsigned)at;
#else
    return (unsigned)__builtin_ctz(bits);
#endif
}

#ifdef WYR_JSON_SSE2
/* A bit for each of the sixteen bytes that needs a look. Signed comparison: the bytes
 * from 0x80 up are below the blank too. */
static inline unsigned attention_bits(__m128i v)
{
    const __m128i space = _mm_set1_epi8(0x20);
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i slash = _mm_set1_epi8('/');
    const __m128i backslash = _mm_set1_epi8('\\');
    __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmplt_epi8(v, space), _mm_cmpeq_epi8(v, quote)),
                               _mm_or_si128(_mm_cmpeq_epi8(v, slash), _mm_cmpeq_epi8(v, backslash)));
    return (unsigned)_mm_movemask_epi8(hit);
}

static inline __m128i load_four(const unsigned char *p)
{
    int32_t v;
    memcpy(&v, p, 4);
    return _mm_cvtsi32_si128(v);
}
#endif

/* How many bytes at p pass unchanged (printable ASCII but '"', '/' and '\'). Texts are
 * looked at sixteen bytes at a time; a short one or a tail with overlapping loads that
 * never reach past its end. */
static inline size_t plain_run(const unsigned char *p, size_t n)
{
#ifdef WYR_JSON_SSE2
    unsigned bits;
    if (n >= 16) {
        size_t i = 0;
        for (; i + 16 <= n; i += 16) {
            bits = attention_bits(_mm_loadu_si128((const __m128i *)(p + i)));
            if (bits) {
                return i + lowest_bit(bits);
            }
        }
        if (i == n) {
            return n;
        }
        bits = attention_bits(_mm_loadu_si128((const __m128i *)(p + n - 16))) >> (16 - (n - i));
        return bits ? i + lowest_bit(bits) : n;
    }
    if (n >= 8) {
        bits = attention_bits(_mm_loadl_epi64((const __m128i *)p)) & 0xFFu;
        if (bits) {
            return lowest_bit(bits);
        }
        bits = (attention_bits(_mm_loadl_epi64((const __m128i *)(p + n - 8))) & 0xFFu) >> (16 - n);
        return bits ? 8 + lowest_bit(bits) : n;
    }
    if (n >= 4) {
        bits = attention_bits(load_four(p)) & 0xFu;
        if (bits) {
            return lowest_bit(bits);
        }
        bits = (attention_bits(load_four(p + n - 4)) & 0xFu) >> (8 - n);
        return bits ? 4 + lowest_bit(bits) : n;
    }
#endif
    size_t i = 0;
    while (i < n && json_escapes.kind[p[i]] == 0) {
        i++;
    }
    return i;
}

static inline int utf8_trail(unsigned char c)
{
    return c >= 0x80 && c <= 0xBF;
}

static inline int utf8_lead(unsigned char c)
{
    return c < 0x80 || (c >= 0xC2 && c <= 0xF4);
}

/* The length of the well-formed UTF-8 character at p (2 to 4 bytes), or 0 when there is
 * none; then *skip is how many bytes one U+FFFD stands for. The engine's own decoder
 * draws the same lines, so the text reads as PHP's json_encode would write it with
 * JSON_INVALID_UTF8_SUBSTITUTE: a stray byte, a sequence cut short, an overlong form, a
 * surrogate or a code point past U+10FFFF each become one replacement character, and no
 * byte that could start a character of its own is swallowed. */
static size_t utf8_char_len(const unsigned char *p, size_t avail, size_t *skip)
{
    unsigned char c = p[0];
    *skip = 1;
    if (c < 0xC2) {
        return 0;
    }
    if (c < 0xE0) {
        if (avail < 2) {
            return 0;
        }
        if (!utf8_trail(p[1])) {
            *skip = utf8_lead(p[1]) ? 1 : 2;
            return 0;
        }
        return 2;
    }
    if (c < 0xF0) {
        if (avail < 3 || !utf8_trail(p[1]) || !utf8_trail(p[2])) {
            if (avail < 2 || utf8_lead(p[1])) {
                *skip = 1;
            } else if (avail < 3 || utf8_lead(p[2])) {
                *skip = 2;
            } else {
                *skip = 3;
            }
            return 0;
        }
        uint32_t cp = ((uint32_t)(c & 0x0F) << 12) | ((uint32_t)(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
        if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) {
            *skip = 3;
            return 0;
        }
        return 3;
    }
    if (c < 0xF5) {
        if (avail < 4 || !utf8_trail(p[1]) || !utf8_trail(p[2]) || !utf8_trail(p[3])) {
            if (avail < 2 || utf8_lead(p[1])) {
                *skip = 1;
            } else if (avail < 3 || utf8_lead(p[2])) {
                *skip = 2;
            } else if (avail < 4 || utf8_lead(p[3])) {
                *skip = 3;
            } else {
                *skip = 4;
            }
            return 0;
        }
        uint32_t cp = ((uint32_t)(c & 0x07) << 18) | ((uint32_t)(p[1] & 0x3F) << 12) |
                      ((uint32_t)(p[2] & 0x3F) << 6) | (p[3] & 0x3F);
        if (cp < 0x10000 || cp > 0x10FFFF) {
            *skip = 4;
            return 0;
        }
        return 4;
    }
    return 0;
}

/* The escaped form of at most len bytes, up to the first NUL; the first `plain` bytes
 * are known to need nothing. Runs that need nothing (plain ASCII and well-formed UTF-8
 * characters) are appended whole. */
static void escape_bytes_from(smart_str *out, const unsigned char *s, size_t len, size_t plain)
{
    size_t run = 0;
    size_t i = plain;
    for (;;) {
        if (i >= len) {
            break;
        }
        unsigned char c = s[i];
        unsigned char kind = json_escapes.kind[c];
        if (kind == 0) {
            i += plain_run(s + i, len - i);
            continue;
        }
        if (kind == 'x') {
            size_t skip;
            size_t n = utf8_char_len(s + i, len - i, &skip);
            if (n) {
                i += n;
                continue;
            }
            if (i > run) {
                smart_str_appendl(out, (const char *)s + run, i - run);
            }
            smart_str_appendl(out, "\xEF\xBF\xBD", 3);
            i += skip;
            run = i;
            continue;
        }
        if (c == 0) {
            break;
        }
        if (i > run) {
            smart_str_appendl(out, (const char *)s + run, i - run);
        }
        if (kind == 'u') {
            char esc[6] = {'\\', 'u', '0', '0', hex_digits[c >> 4], hex_digits[c & 0xF]};
            smart_str_appendl(out, esc, sizeof(esc));
        } else {
            char esc[2] = {'\\', (char)kind};
            smart_str_appendl(out, esc, sizeof(esc));
        }
        i++;
        run = i;
    }
    if (i > len) {
        i = len;
    }
    if (i > run) {
        smart_str_appendl(out, (const char *)s + run, i - run);
    }
}

static inline void escape_bytes(smart_str *out, const unsigned char *s, size_t len)
{
    escape_bytes_from(out, s, len, 0);
}

/* A double quote, the escaped bytes, a double quote; a text that needs no escape, the
 * common case, is copied in one piece. */
static inline void quoted_bytes(smart_str *out, const unsigned char *s, size_t len)
{
    size_t plain = plain_run(s, len);
    if (plain == len) {
        char *p = json_reserve(out, len + 2);
        *p++ = '"';
        memcpy(p, s, len);
        p += len;
        *p++ = '"';
        json_commit(out, p);
        return;
    }
    smart_str_appendc(out, '"');
    escape_bytes_from(out, s, len, plain);
    smart_str_appendc(out, '"');
}

void json_append_escaped(smart_str *out, const char *text)
{
    if (!out || !text) {
        return;
    }
    escape_bytes(out, (const unsigned char *)text, strlen(text));
}

void json_append_quoted(smart_str *out, const char *text)
{
    if (!out) {
        return;
    }
    if (!text) {
        smart_str_appendl(out, "\"\"", 2);
        return;
    }
    quoted_bytes(out, (const unsigned char *)text, strlen(text));
}

void json_append_quoted_capped(smart_str *out, const char *text)
{
    if (!out) {
        return;
    }
    size_t len = text ? strnlen(text, WYR_TEXT_CAP + 1) : 0;
    quoted_bytes(out, (const unsigned char *)(text ? text : ""), text_cap_len(text, len, WYR_TEXT_CAP));
}

/* A request value, escaped: one over the cap is cut and marked. The text ends at its
 * first NUL, so only a value without one in its first cap + 1 bytes is over. */
static void json_append_value_escaped(smart_str *out, const char *bytes, size_t len)
{
    if (len > WYR_TEXT_CAP && !memchr(bytes, 0, WYR_TEXT_CAP + 1)) {
        escape_bytes(out, (const unsigned char *)bytes, value_cap_len(bytes, len, WYR_TEXT_CAP));
        smart_str_appendl(out, WYR_CUT_MARKER, sizeof(WYR_CUT_MARKER) - 1);
        return;
    }
    escape_bytes(out, (const unsigned char *)bytes, len);
}

void json_append_value_quoted(smart_str *out, const char *bytes, size_t len)
{
    if (!out) {
        return;
    }
    if (bytes && len <= WYR_TEXT_CAP) {
        quoted_bytes(out, (const unsigned char *)bytes, len);
        return;
    }
    smart_str_appendc(out, '"');
    if (bytes) {
        json_append_value_escaped(out, bytes, len);
    }
    smart_str_appendc(out, '"');
}

static const char digit_pairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

static inline char *put_pair(char *p, uint32_t v)
{
    memcpy(p, digit_pairs + 2 * v, 2);
    return p + 2;
}

/* Exactly four digits, leading zeros kept. */
static inline char *put_four(char *p, uint32_t v)
{
    return put_pair(put_pair(p, v / 100), v % 100);
}

/* A number below 10^4 without leading zeros. */
static inline char *put_below_1e4(char *p, uint32_t v)
{
    if (v >= 1000) {
        return put_four(p, v);
    }
    if (v >= 100) {
        *p++ = (char)('0' + v / 100);
        return put_pair(p, v % 100);
    }
    if (v >= 10) {
        return put_pair(p, v);
    }
    *p = (char)('0' + v);
    return p + 1;
}

/* A number below 10^8 without leading zeros: 32-bit steps of two and four digits are far
 * cheaper than a 64-bit division per digit. */
static inline char *put_below_1e8(char *p, uint32_t v)
{
    if (v >= 10000) {
        p = put_below_1e4(p, v / 10000);
        return put_four(p, v % 10000);
    }
    return put_below_1e4(p, v);
}

char *json_write_u64(char *to, uint64_t value)
{
    const uint64_t e8 = 100000000u;
    if (value < e8) {
        return put_below_1e8(to, (uint32_t)value);
    }
    uint32_t low = (uint32_t)(value % e8);
    uint64_t high = value / e8;
    if (high < e8) {
        to = put_below_1e8(to, (uint32_t)high);
    } else {
        to = put_below_1e8(to, (uint32_t)(high / e8));
        uint32_t middle = (uint32_t)(high % e8);
        to = put_four(put_four(to, middle / 10000), middle % 10000);
    }
    return put_four(put_four(to, low / 10000), low % 10000);
}

char *json_write_i64(char *to, int64_t value)
{
    if (value < 0) {
        *to++ = '-';
        /* The magnitude as unsigned, so the most negative value keeps all its digits. */
        return json_write_u64(to, (uint64_t)0 - (uint64_t)value);
    }
    return json_write_u64(to, (uint64_t)value);
}

void json_append_u64(smart_str *out, uint64_t value)
{
    if (!out) {
        return;
    }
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
    if (!zend_finite(value) || zend_isnan(value)) {
        smart_str_appendl(out, "null", 4);
        return;
    }
    char buf[64];
    php_gcvt(value, 14, '.', 'e', buf);
    smart_str_appends(out, buf);
}

static int array_is_list(HashTable *table)
{
#if PHP_VERSION_ID >= 80200
    if (HT_IS_PACKED(table) && HT_IS_WITHOUT_HOLES(table)) {
        return 1;
    }
#endif
    zend_ulong expected = 0;
    zend_string *key;
    zend_ulong index;
    ZEND_HASH_FOREACH_KEY(table, index, key) {
        if (key || index != expected) {
            return 0;
        }
        expected++;
    } ZEND_HASH_FOREACH_END();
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
            zval_to_json(element, out, depth + 1);
        } ZEND_HASH_FOREACH_END();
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
        smart_str_appendc(out, '"');
        if (key) {
            json_append_value_escaped(out, ZSTR_VAL(key), ZSTR_LEN(key));
        } else {
            /* The signed key as it is: a 32-bit cut would make distinct keys collide. */
            json_append_i64(out, (int64_t)(zend_long)index);
        }
        smart_str_appendl(out, "\":", 2);
        zval_to_json(element, out, depth + 1);
    } ZEND_HASH_FOREACH_END();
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

/* The element under the same key in a parallel array, or NULL. */
static zval *masked_same_key(zval *other, zend_string *key, zend_ulong index)
{
    if (!other || Z_TYPE_P(other) != IS_ARRAY) {
        return NULL;
    }
    zval *found = key ? zend_hash_find(Z_ARRVAL_P(other), key) : zend_hash_index_find(Z_ARRVAL_P(other), index);
    if (found) {
        ZVAL_DEREF(found);
    }
    return found;
}

/* An element's value as written: slots of a symbol table followed, references too. */
static zval *masked_element(zval *value)
{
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
        if (Z_TYPE_P(masked_element(value)) == IS_UNDEF) {
            continue;
        }
        if (key || index != expected) {
            return 0;
        }
        expected++;
    } ZEND_HASH_FOREACH_END();
    return 1;
}

/* The array at `depth` written as zval_to_json writes it, each value under a secret key
 * masked on the way, without a masked copy of the array made first. */
static void masked_array_to_json(HashTable *table, smart_str *out, int (*rule)(const char *, size_t),
                                 zval *secret_values, int32_t depth)
{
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
            smart_str_appendc(out, '"');
            if (key) {
                json_append_value_escaped(out, ZSTR_VAL(key), ZSTR_LEN(key));
            } else {
                json_append_i64(out, (int64_t)(zend_long)index);
            }
            smart_str_appendl(out, "\":", 2);
        }
        int how = key ? rule(ZSTR_VAL(key), ZSTR_LEN(key)) : HEADER_KEEP;
        zval *secret = masked_same_key(secret_values, key, index);
        if (secret && (Z_TYPE_P(secret) != IS_ARRAY || Z_TYPE_P(value) != IS_ARRAY)) {
            how = HEADER_MASK;
        }
        if (depth + 1 > JSON_DEPTH_LIMIT) {
            smart_str_appendl(out, "null", 4);
        } else if (how == HEADER_MASK) {
            json_append_value_quoted(out, WYR_MASKED_TEXT, sizeof(WYR_MASKED_TEXT) - 1);
        } else if (how == HEADER_MASK_QUERY && Z_TYPE_P(value) == IS_STRING) {
            size_t n = 0;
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
    } ZEND_HASH_FOREACH_END();
    smart_str_appendc(out, list ? ']' : '}');
}

void zval_masked_to_json(zval *value, smart_str *out, int (*rule)(const char *, size_t), zval *secret_values)
{
    if (!out) {
        return;
    }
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
