/* JSON text without the engine: escaping and numbers, written through a plain output.
 * Texts come out as UTF-8 whatever they held: each byte sequence that is not UTF-8 is
 * written as U+FFFD, the way PHP's json_encode does with JSON_INVALID_UTF8_SUBSTITUTE. */
#ifndef WYR_JSON_TEXT_H
#define WYR_JSON_TEXT_H
#include "wyr_strings.h"

#include <stddef.h>
#include <stdint.h>
#include <string.h>

/* Digits written at `to` (room for 20, or 21 with a sign); the end is returned. */
char *json_write_u64(char *to, uint64_t value);
char *json_write_i64(char *to, int64_t value);

/* ---- escaping ---------------------------------------------------------------------------
 * The escaping writes to an output of the caller's type `Out`, which has
 *     void append(const char *bytes, size_t n);
 *     char *reserve(size_t n);    room for n more bytes: where they go
 *     void commit(char *end);     the text now ends there
 * (the engine's growable string in wyr_json.cpp, a plain buffer in the unit tests). The
 * functions are inline templates, so each output's appends are compiled straight into
 * them: they run for every text of the payload. */

#if defined(__SSE2__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 2)
#include <emmintrin.h>
#define WYR_JSON_SSE2 1
#endif
#ifdef _MSC_VER
#include <intrin.h>
#endif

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

static const char json_hex_digits[] = "0123456789abcdef";

static inline unsigned json_lowest_bit(unsigned bits)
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
static inline unsigned json_attention_bits(__m128i v)
{
    const __m128i space = _mm_set1_epi8(0x20);
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i slash = _mm_set1_epi8('/');
    const __m128i backslash = _mm_set1_epi8('\\');
    __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmplt_epi8(v, space), _mm_cmpeq_epi8(v, quote)),
                               _mm_or_si128(_mm_cmpeq_epi8(v, slash), _mm_cmpeq_epi8(v, backslash)));
    return (unsigned)_mm_movemask_epi8(hit);
}

static inline __m128i json_load_four(const unsigned char *p)
{
    int32_t v;
    memcpy(&v, p, 4);
    return _mm_cvtsi32_si128(v);
}
#endif

/* How many bytes at p pass unchanged (printable ASCII but '"', '/' and '\'). Texts are
 * looked at sixteen bytes at a time; a short one or a tail with overlapping loads that
 * never reach past its end. */
static inline size_t json_plain_run(const unsigned char *p, size_t n)
{
#ifdef WYR_JSON_SSE2
    unsigned bits;
    if (n >= 16) {
        size_t i = 0;
        for (; i + 16 <= n; i += 16) {
            bits = json_attention_bits(_mm_loadu_si128((const __m128i *)(p + i)));
            if (bits) {
                return i + json_lowest_bit(bits);
            }
        }
        if (i == n) {
            return n;
        }
        bits = json_attention_bits(_mm_loadu_si128((const __m128i *)(p + n - 16))) >> (16 - (n - i));
        return bits ? i + json_lowest_bit(bits) : n;
    }
    if (n >= 8) {
        bits = json_attention_bits(_mm_loadl_epi64((const __m128i *)p)) & 0xFFu;
        if (bits) {
            return json_lowest_bit(bits);
        }
        bits = (json_attention_bits(_mm_loadl_epi64((const __m128i *)(p + n - 8))) & 0xFFu) >> (16 - n);
        return bits ? 8 + json_lowest_bit(bits) : n;
    }
    if (n >= 4) {
        bits = json_attention_bits(json_load_four(p)) & 0xFu;
        if (bits) {
            return json_lowest_bit(bits);
        }
        bits = (json_attention_bits(json_load_four(p + n - 4)) & 0xFu) >> (8 - n);
        return bits ? 4 + json_lowest_bit(bits) : n;
    }
#endif
    size_t i = 0;
    while (i < n && json_escapes.kind[p[i]] == 0) {
        i++;
    }
    return i;
}

static inline int json_utf8_trail(unsigned char c)
{
    return c >= 0x80 && c <= 0xBF;
}

static inline int json_utf8_lead(unsigned char c)
{
    return c < 0x80 || (c >= 0xC2 && c <= 0xF4);
}

/* The length of the well-formed UTF-8 character at p (2 to 4 bytes), or 0 when there is
 * none; then *skip is how many bytes one U+FFFD stands for. The engine's own decoder
 * draws the same lines, so the text reads as PHP's json_encode would write it with
 * JSON_INVALID_UTF8_SUBSTITUTE: a stray byte, a sequence cut short, an overlong form, a
 * surrogate or a code point past U+10FFFF each become one replacement character, and no
 * byte that could start a character of its own is swallowed. */
static inline size_t json_utf8_char_len(const unsigned char *p, size_t avail, size_t *skip)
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
        if (!json_utf8_trail(p[1])) {
            *skip = json_utf8_lead(p[1]) ? 1 : 2;
            return 0;
        }
        return 2;
    }
    if (c < 0xF0) {
        if (avail < 3 || !json_utf8_trail(p[1]) || !json_utf8_trail(p[2])) {
            if (avail < 2 || json_utf8_lead(p[1])) {
                *skip = 1;
            } else if (avail < 3 || json_utf8_lead(p[2])) {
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
        if (avail < 4 || !json_utf8_trail(p[1]) || !json_utf8_trail(p[2]) || !json_utf8_trail(p[3])) {
            if (avail < 2 || json_utf8_lead(p[1])) {
                *skip = 1;
            } else if (avail < 3 || json_utf8_lead(p[2])) {
                *skip = 2;
            } else if (avail < 4 || json_utf8_lead(p[3])) {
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
template <class Out> static void json_escape_from(Out &out, const unsigned char *s, size_t len, size_t plain)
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
            i += json_plain_run(s + i, len - i);
            continue;
        }
        if (kind == 'x') {
            size_t skip;
            size_t n = json_utf8_char_len(s + i, len - i, &skip);
            if (n) {
                i += n;
                continue;
            }
            if (i > run) {
                out.append((const char *)s + run, i - run);
            }
            out.append("\xEF\xBF\xBD", 3);
            i += skip;
            run = i;
            continue;
        }
        if (c == 0) {
            break;
        }
        if (i > run) {
            out.append((const char *)s + run, i - run);
        }
        if (kind == 'u') {
            char esc[6] = {'\\', 'u', '0', '0', json_hex_digits[c >> 4], json_hex_digits[c & 0xF]};
            out.append(esc, sizeof(esc));
        } else {
            char esc[2] = {'\\', (char)kind};
            out.append(esc, sizeof(esc));
        }
        i++;
        run = i;
    }
    if (i > len) {
        i = len;
    }
    if (i > run) {
        out.append((const char *)s + run, i - run);
    }
}

template <class Out> static inline void json_escape(Out &out, const unsigned char *s, size_t len)
{
    json_escape_from(out, s, len, 0);
}

/* A double quote, the escaped bytes, a double quote; a text that needs no escape, the
 * common case, is copied in one piece. */
template <class Out> static inline void json_quoted(Out &out, const unsigned char *s, size_t len)
{
    size_t plain = json_plain_run(s, len);
    if (plain == len) {
        char *p = out.reserve(len + 2);
        *p++ = '"';
        memcpy(p, s, len);
        p += len;
        *p++ = '"';
        out.commit(p);
        return;
    }
    out.append("\"", 1);
    json_escape_from(out, s, len, plain);
    out.append("\"", 1);
}

/* Escaped, not quoted: at most `len` bytes, up to the first NUL. */
template <class Out> static inline void json_text_escaped(Out &out, const char *bytes, size_t len)
{
    if (!bytes) {
        return;
    }
    json_escape(out, (const unsigned char *)bytes, len);
}

/* Quoted and escaped as json_text_escaped; no bytes give "". */
template <class Out> static inline void json_text_quoted(Out &out, const char *bytes, size_t len)
{
    json_quoted(out, (const unsigned char *)(bytes ? bytes : ""), bytes ? len : 0);
}

/* A request value, escaped (len bytes, up to the first NUL): one longer than WYR_TEXT_CAP
 * is cut at a character boundary and ends with WYR_CUT_MARKER. The text ends at its first
 * NUL, so only a value without one in its first cap + 1 bytes is over. */
template <class Out> static inline void json_text_value_escaped(Out &out, const char *bytes, size_t len)
{
    if (!bytes) {
        return;
    }
    if (len > WYR_TEXT_CAP && !memchr(bytes, 0, WYR_TEXT_CAP + 1)) {
        json_escape(out, (const unsigned char *)bytes, value_cap_len(bytes, len, WYR_TEXT_CAP));
        out.append(WYR_CUT_MARKER, sizeof(WYR_CUT_MARKER) - 1);
        return;
    }
    json_escape(out, (const unsigned char *)bytes, len);
}

/* A request value, quoted and escaped as json_text_value_escaped; no bytes give "". */
template <class Out> static inline void json_text_value_quoted(Out &out, const char *bytes, size_t len)
{
    if (bytes && len <= WYR_TEXT_CAP) {
        json_quoted(out, (const unsigned char *)bytes, len);
        return;
    }
    out.append("\"", 1);
    json_text_value_escaped(out, bytes, len);
    out.append("\"", 1);
}

#endif
