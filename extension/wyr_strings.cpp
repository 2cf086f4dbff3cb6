/*
 * C-string and header-line helpers. All of them accept missing input.
 * Case folding is ASCII only: the application may switch the process locale, and
 * header names and tags must compare the same whatever it chose.
 */
#include "wyr_strings.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static inline unsigned char ascii_lower(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') ? (unsigned char)(c + ('a' - 'A')) : c;
}

/* The white space isspace() accepts in the C locale. */
static inline int ascii_space(unsigned char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

char *str_dup(const char *text)
{
    if (!text) {
        return NULL;
    }
    size_t len = strlen(text);
    char *copy = (char *)malloc(len + 1);
    if (!copy) {
        return NULL;
    }
    memcpy(copy, text, len + 1);
    return copy;
}

char *substr_dup(const char *text, int32_t start, int32_t end)
{
    if (!text || start < 0 || end < 0 || end < start) {
        return NULL;
    }
    size_t len = strlen(text);
    size_t from = (size_t)start;
    size_t to = (size_t)end;
    if (from > len) {
        from = len;
    }
    if (to > len) {
        to = len;
    }
    size_t n = to - from;
    char *copy = (char *)malloc(n + 1);
    if (!copy) {
        return NULL;
    }
    memcpy(copy, text + from, n);
    copy[n] = 0;
    return copy;
}

void free_and_null(char **place)
{
    if (place && *place) {
        free(*place);
        *place = NULL;
    }
}

int strnicmp_safe(const char *a, const char *b, size_t n)
{
    if (n == 0) {
        return 0;
    }
    if (!a || !b) {
        return (a ? 1 : 0) - (b ? 1 : 0);
    }
    for (size_t i = 0; i < n; i++) {
        int ca = ascii_lower((unsigned char)a[i]);
        int cb = ascii_lower((unsigned char)b[i]);
        if (ca != cb) {
            return ca - cb;
        }
        if (ca == 0) {
            break;
        }
    }
    return 0;
}

/* 1 when needle (of needle_len bytes, no NUL inside) starts at text, ignoring case. */
static int matches_at(const char *text, const char *needle, size_t needle_len)
{
    for (size_t j = 0; j < needle_len; j++) {
        unsigned char c = (unsigned char)text[j];
        if (c == 0 || ascii_lower(c) != ascii_lower((unsigned char)needle[j])) {
            return 0;
        }
    }
    return 1;
}

const char *str_find_ci(const char *text, const char *needle)
{
    if (!text || !needle) {
        return NULL;
    }
    if (!needle[0]) {
        return text;
    }
    size_t needle_len = strlen(needle);
    unsigned char first = ascii_lower((unsigned char)needle[0]);
    for (const char *p = text; *p; p++) {
        if (ascii_lower((unsigned char)*p) == first && matches_at(p, needle, needle_len)) {
            return p;
        }
    }
    return NULL;
}

int32_t str_index_ci_n(const char *text, const char *needle, int32_t n)
{
    if (!text || !needle || n < 1 || !needle[0]) {
        return -1;
    }
    size_t needle_len = strlen(needle);
    if (needle_len > (size_t)n) {
        return -1;
    }
    size_t last = (size_t)n - needle_len;
    for (size_t i = 0; i <= last; i++) {
        if (!text[i]) {
            return -1;
        }
        if (matches_at(text + i, needle, needle_len)) {
            return (int32_t)i;
        }
    }
    return -1;
}

char *mask_middle_sixth(const char *text)
{
    char *copy = str_dup(text);
    if (!copy) {
        return NULL;
    }
    size_t len = strlen(copy);
    size_t k = len / 6;
    for (size_t i = k; i < len - k; i++) {
        copy[i] = '*';
    }
    return copy;
}

/* ---- secrets --------------------------------------------------------------------------- */

/* Where needle (NUL-free) first occurs in the len bytes of text, any case; -1 if not. */
static long find_ci_n(const char *text, size_t len, const char *needle)
{
    size_t needle_len = strlen(needle);
    if (needle_len > len) {
        return -1;
    }
    for (size_t i = 0; i + needle_len <= len; i++) {
        size_t j = 0;
        while (j < needle_len && ascii_lower((unsigned char)text[i + j]) == (unsigned char)needle[j]) {
            j++;
        }
        if (j == needle_len) {
            return (long)i;
        }
    }
    return -1;
}

int param_name_is_secret(const char *name, size_t len)
{
    static const char *const parts[] = {"pass", "pwd", "secret", "token"};
    if (!name) {
        return 0;
    }
    for (size_t i = 0; i < sizeof parts / sizeof parts[0]; i++) {
        if (find_ci_n(name, len, parts[i]) >= 0) {
            return 1;
        }
    }
    return 0;
}

static int name_is(const char *name, size_t len, const char *lower)
{
    return strlen(lower) == len && find_ci_n(name, len, lower) == 0;
}

int header_mask_rule(const char *name, size_t len)
{
    static const char *const secret[] = {"authorization", "proxy-authorization", "cookie", "set-cookie"};
    if (!name) {
        return HEADER_KEEP;
    }
    /* A line written "Cookie : ..." is still the Cookie header to whoever reads it. */
    while (len > 0 && (name[len - 1] == ' ' || name[len - 1] == '\t')) {
        len--;
    }
    while (len > 0 && (name[0] == ' ' || name[0] == '\t')) {
        name++;
        len--;
    }
    for (size_t i = 0; i < sizeof secret / sizeof secret[0]; i++) {
        if (name_is(name, len, secret[i])) {
            return HEADER_MASK;
        }
    }
    /* X-Api-Token, X-Secret and their kind: the parameters' rule, on the header's name. */
    if (param_name_is_secret(name, len)) {
        return HEADER_MASK;
    }
    /* URLs: the page the client came from, and the one a rewriting front server passes. */
    if (name_is(name, len, "referer") || name_is(name, len, "x-original-url")) {
        return HEADER_MASK_QUERY;
    }
    return HEADER_KEEP;
}

static int hex_value(unsigned char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    c = ascii_lower(c);
    return (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
}

/* The name is decoded in windows that overlap by less than the longest secret part, so
 * a name of any length is looked at whole without a buffer of its size. */
#define NAME_WINDOW 256
#define NAME_OVERLAP 5

static int encoded_name_is_secret(const char *name, size_t len)
{
    char window[NAME_WINDOW];
    size_t kept = 0;
    size_t i = 0;
    while (i < len) {
        /* Decode up to the window's end; an escape is taken whole or left for the next
         * window, whose first bytes repeat the end of this one. */
        size_t room = NAME_WINDOW - kept;
        size_t n = 0;
        while (i < len && n < room) {
            unsigned char c = (unsigned char)name[i];
            if (c == '+') {
                window[kept + n++] = ' ';
                i++;
            } else if (c == '%' && i + 2 < len && hex_value((unsigned char)name[i + 1]) >= 0 &&
                       hex_value((unsigned char)name[i + 2]) >= 0) {
                window[kept + n++] = (char)(hex_value((unsigned char)name[i + 1]) * 16 +
                                            hex_value((unsigned char)name[i + 2]));
                i += 3;
            } else {
                window[kept + n++] = (char)c;
                i++;
            }
        }
        size_t filled = kept + n;
        if (param_name_is_secret(window, filled)) {
            return 1;
        }
        kept = filled < NAME_OVERLAP ? filled : NAME_OVERLAP;
        memmove(window, window + filled - kept, kept);
    }
    return 0;
}

/* Bytes written up to a bound; the count goes on past it, so the caller learns the whole
 * length too. */
struct bounded_out {
    char *to;
    size_t room;
    size_t n;
};

static void put(bounded_out *o, const char *bytes, size_t k)
{
    if (o->to && o->n < o->room) {
        size_t fit = o->room - o->n;
        memcpy(o->to + o->n, bytes, k < fit ? k : fit);
    }
    o->n += k;
}

size_t secret_params_mask_into(const char *text, size_t len, int text_is_url, char *out, size_t room)
{
    if (!text) {
        return 0;
    }
    bounded_out o = {out, room, 0};
    /* The query ends at the first '#'; in a URL it starts after the first '?' before it
     * (a '?' inside the fragment starts nothing). */
    const char *hash = (const char *)memchr(text, '#', len);
    size_t end = hash ? (size_t)(hash - text) : len;
    size_t start = 0;
    if (text_is_url) {
        const char *q = (const char *)memchr(text, '?', end);
        start = q ? (size_t)(q - text) + 1 : end;
    }
    put(&o, text, start);
    size_t p = start;
    while (p < end) {
        const char *amp = (const char *)memchr(text + p, '&', end - p);
        size_t seg_end = amp ? (size_t)(amp - text) : end;
        const char *eq = (const char *)memchr(text + p, '=', seg_end - p);
        if (eq && encoded_name_is_secret(text + p, (size_t)(eq - text) - p)) {
            put(&o, text + p, (size_t)(eq - text) - p + 1);
            put(&o, WYR_MASKED_TEXT, sizeof(WYR_MASKED_TEXT) - 1);
        } else {
            put(&o, text + p, seg_end - p);
        }
        if (seg_end < end) {
            put(&o, "&", 1);
        }
        p = seg_end + 1;
    }
    put(&o, text + end, len - end);
    return o.n;
}

char *secret_params_mask(const char *text, size_t len, int text_is_url, size_t *out_len)
{
    if (!text) {
        return NULL;
    }
    /* Every parameter can grow by the mask's length at most. */
    size_t params = 1;
    for (const char *amp = text; (amp = (const char *)memchr(amp, '&', len - (size_t)(amp - text))); amp++) {
        params++;
    }
    size_t room = len + params * (sizeof(WYR_MASKED_TEXT) - 1);
    char *out = (char *)malloc(room + 1);
    if (!out) {
        return NULL;
    }
    size_t n = secret_params_mask_into(text, len, text_is_url, out, room);
    out[n] = 0;
    if (out_len) {
        *out_len = n;
    }
    return out;
}

/* ---- caps -------------------------------------------------------------------------------- */

size_t text_cap_len(const char *text, size_t len, size_t cap)
{
    if (!text || len <= cap) {
        return text ? len : 0;
    }
    /* text[cap] is the first byte left out: when it continues a character, that
     * character goes too. */
    size_t back = 0;
    while (back < 3 && back < cap && ((unsigned char)text[cap - back] & 0xC0) == 0x80) {
        back++;
    }
    if (back > 0 && ((unsigned char)text[cap - back] & 0xC0) == 0xC0) {
        return cap - back;
    }
    return cap;
}

size_t value_cap_len(const char *text, size_t len, size_t cap)
{
    if (!text || len <= cap) {
        return text ? len : 0;
    }
    size_t marker = sizeof(WYR_CUT_MARKER) - 1;
    return text_cap_len(text, len, cap > marker ? cap - marker : 0);
}

char *header_line_format(const char *name, const char *value)
{
    if (!name || !value) {
        return NULL;
    }
    size_t size = strlen(name) + 2 + strlen(value) + 1;
    char *line = (char *)malloc(size);
    if (!line) {
        return NULL;
    }
    snprintf(line, size, "%s: %s%s", name, value, "");
    return line;
}

void header_split(const char *line, char *name, size_t name_size, char *value, size_t value_size)
{
    if (!line || !line[0] || !name || !value || name_size < 1 || value_size < 1) {
        return;
    }
    const char *colon = strchr(line, ':');
    if (!colon) {
        return;
    }
    size_t name_len = (size_t)(colon - line);
    if (name_len > name_size - 1) {
        name_len = name_size - 1;
    }
    memcpy(name, line, name_len);
    name[name_len] = 0;

    const char *rest = colon + 1;
    while (ascii_space((unsigned char)*rest)) {
        rest++;
    }
    size_t value_len = strlen(rest);
    if (value_len > value_size - 1) {
        value_len = value_size - 1;
    }
    memcpy(value, rest, value_len);
    value[value_len] = 0;
}
