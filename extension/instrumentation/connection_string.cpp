/*
 * Password removal for the connection texts recorded as a span's host.
 *
 * Postgres texts are cut the way libpq reads them, so that whatever libpq would take as
 * a secret is what goes: key/value lists (blanks around "=", single-quoted values, a
 * backslash escaping the next character inside and outside quotes) and
 * postgres(ql):// URIs (the password of the user part, secret query parameters, their
 * names percent-decoded); a pwd setting goes too. A PDO DSN of the pgsql driver is such a
 * list after its prefix, with ";" read as a blank, as pdo_pgsql hands it to libpq. Other
 * PDO DSNs lose every password or pwd setting, whose value may be braced ("}}" is a "}")
 * or single-quoted.
 *
 * Malformed texts (an open quote or brace) lose everything from the secret's start to
 * the end: a cut too many is harmless, a secret that leaves is not.
 *
 * A "uri:" DSN names where PDO reads the DSN from. A data: URI holds that DSN itself,
 * password and all, in whatever encoding: nothing after its "data:" is kept, wherever
 * in the URI it sits (a wrapper may read it through another). Any other URI is kept as
 * an outgoing call's URL is, without credentials and secret query values.
 */
#include "connection_string.h"
#include "url_secrets.h"

#include <stdlib.h>
#include <string.h>

namespace {

inline unsigned char ascii_lower(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') ? (unsigned char)(c + ('a' - 'A')) : c;
}

inline bool ascii_space(unsigned char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

bool equals_ci(const char *text, size_t length, const char *word)
{
    size_t n = strlen(word);
    if (length != n) {
        return false;
    }
    for (size_t i = 0; i < n; i++) {
        if (ascii_lower((unsigned char)text[i]) != (unsigned char)word[i]) {
            return false;
        }
    }
    return true;
}

bool starts_with_ci(const char *text, size_t length, const char *word)
{
    size_t n = strlen(word);
    return length >= n && equals_ci(text, n, word);
}

/* The settings of a libpq connection that are secrets, and "pwd", which libpq refuses but
 * which a text written for another driver carries as its password: a connection that
 * fails on it still records its text. */
bool postgres_secret_key(const char *key, size_t length)
{
    return equals_ci(key, length, "password") || equals_ci(key, length, "pwd") ||
           equals_ci(key, length, "sslpassword") || equals_ci(key, length, "passfile");
}

int hex_value(unsigned char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    c = ascii_lower(c);
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

/* A URI parameter name, percent-decoded as libpq does, is a secret. Names longer than
 * any secret name are not. */
bool postgres_secret_uri_key(const char *key, size_t length)
{
    char decoded[16];
    size_t n = 0;
    for (size_t i = 0; i < length; i++) {
        if (n == sizeof decoded) {
            return false;
        }
        unsigned char c = (unsigned char)key[i];
        if (c == '%' && i + 2 < length) {
            int hi = hex_value((unsigned char)key[i + 1]);
            int lo = hex_value((unsigned char)key[i + 2]);
            if (hi >= 0 && lo >= 0) {
                decoded[n++] = (char)(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        decoded[n++] = (char)c;
    }
    return postgres_secret_key(decoded, n);
}

struct out_buffer {
    char *data;
    size_t length;
};

inline void put(out_buffer *out, const char *from, size_t n)
{
    memcpy(out->data + out->length, from, n);
    out->length += n;
}

/* libpq key/value list; with `semicolons` a ";" separates settings like a blank. */
void postgres_key_values(const char *s, size_t n, bool semicolons, out_buffer *out)
{
    auto separator = [semicolons](unsigned char c) { return ascii_space(c) || (semicolons && c == ';'); };
    size_t i = 0;
    bool drop_following_separators = false;
    while (i < n) {
        size_t gap = i;
        while (i < n && separator((unsigned char)s[i])) {
            i++;
        }
        if (i == n) {
            if (!drop_following_separators) {
                put(out, s + gap, n - gap);
            }
            return;
        }
        size_t key = i;
        while (i < n && s[i] != '=' && !separator((unsigned char)s[i])) {
            i++;
        }
        size_t key_end = i;
        size_t j = i;
        while (j < n && separator((unsigned char)s[j])) {
            j++;
        }
        bool secret = false;
        if (j < n && s[j] == '=') {
            /* key = value: a value that starts with a quote runs to the closing quote,
             * any other to the next blank; a backslash takes the next character with
             * it, inside quotes and out. */
            j++;
            while (j < n && separator((unsigned char)s[j])) {
                j++;
            }
            if (j < n && s[j] == '\'') {
                for (j++; j < n;) {
                    unsigned char c = (unsigned char)s[j];
                    j = (c == '\\') ? (j + 2 < n ? j + 2 : n) : j + 1;
                    if (c == '\'') {
                        break;
                    }
                }
            } else {
                while (j < n && !separator((unsigned char)s[j])) {
                    j = (s[j] == '\\') ? (j + 2 < n ? j + 2 : n) : j + 1;
                }
            }
            i = j;
            secret = postgres_secret_key(s + key, key_end - key);
        }
        if (secret) {
            /* libpq would reject text glued to a closing quote; it goes with the secret. */
            while (i < n && !separator((unsigned char)s[i])) {
                i++;
            }
            drop_following_separators = gap == 0 || drop_following_separators;
            continue;
        }
        size_t from = drop_following_separators ? key : gap;
        drop_following_separators = false;
        put(out, s + from, i - from);
    }
}

/* postgres(ql)://[user[:password]@]host.../db?params */
void postgres_uri(const char *s, size_t n, size_t authority, out_buffer *out)
{
    size_t authority_end = authority;
    while (authority_end < n && s[authority_end] != '/') {
        authority_end++;
    }
    /* The user part ends at the last "@" before the path. libpq stops at the first, but
     * a password holding an unescaped "@" or "?" must go whole. */
    size_t at = n;
    for (size_t i = authority; i < authority_end; i++) {
        if (s[i] == '@') {
            at = i;
        }
    }
    size_t i = 0;
    size_t query_from = authority;
    if (at != n) {
        size_t colon = authority;
        while (colon < at && s[colon] != ':') {
            colon++;
        }
        put(out, s, colon);
        i = at;
        query_from = at + 1;
    }
    size_t query = query_from;
    while (query < n && s[query] != '?') {
        query++;
    }
    put(out, s + i, query - i);
    if (query == n) {
        return;
    }
    /* Parameters: the secret ones go with their "&"; a "?" left alone goes too. */
    size_t mark = out->length;
    put(out, "?", 1);
    bool kept_any = false;
    bool dropped_any = false;
    size_t p = query + 1;
    for (;;) {
        size_t end = p;
        while (end < n && s[end] != '&') {
            end++;
        }
        size_t key_end = p;
        while (key_end < end && s[key_end] != '=') {
            key_end++;
        }
        if (key_end < end && postgres_secret_uri_key(s + p, key_end - p)) {
            dropped_any = true;
        } else {
            if (kept_any) {
                put(out, "&", 1);
            }
            put(out, s + p, end - p);
            kept_any = true;
        }
        if (end == n) {
            break;
        }
        p = end + 1;
    }
    if (!kept_any && dropped_any) {
        out->length = mark;
    }
}

void postgres_text(const char *s, size_t n, bool semicolons, out_buffer *out)
{
    size_t start = 0;
    while (start < n && ascii_space((unsigned char)s[start])) {
        start++;
    }
    const char *schemes[] = {"postgresql://", "postgres://"};
    for (const char *scheme : schemes) {
        if (starts_with_ci(s + start, n - start, scheme)) {
            postgres_uri(s, n, start + strlen(scheme), out);
            return;
        }
    }
    postgres_key_values(s, n, semicolons, out);
}

/* End of a braced ODBC value starting at the "{" at i: after the first "}" not
 * followed by another (a "}}" is one "}"), or the end of the text. */
size_t braced_value_end(const char *s, size_t n, size_t i)
{
    for (i++; i < n; i++) {
        if (s[i] == '}') {
            if (i + 1 < n && s[i + 1] == '}') {
                i++;
                continue;
            }
            return i + 1;
        }
    }
    return n;
}

size_t quoted_value_end(const char *s, size_t n, size_t i)
{
    for (i++; i < n; i++) {
        if (s[i] == '\\') {
            i++;
        } else if (s[i] == '\'') {
            return i + 1;
        }
    }
    return n;
}

/* If a password setting (password or pwd, "=", a value) starts at i, where it ends. */
size_t dsn_password_end(const char *s, size_t n, size_t i)
{
    size_t j = i;
    if (starts_with_ci(s + j, n - j, "password")) {
        j += 8;
    } else if (starts_with_ci(s + j, n - j, "pwd")) {
        j += 3;
    } else {
        return 0;
    }
    while (j < n && ascii_space((unsigned char)s[j])) {
        j++;
    }
    if (j == n || s[j] != '=') {
        return 0;
    }
    j++;
    while (j < n && ascii_space((unsigned char)s[j])) {
        j++;
    }
    if (j < n && s[j] == '{') {
        j = braced_value_end(s, n, j);
    } else if (j < n && s[j] == '\'') {
        j = quoted_value_end(s, n, j);
    }
    /* Whatever follows a closing brace or quote up to the ";" belongs to the value. */
    while (j < n && s[j] != ';') {
        j++;
    }
    return j;
}

void dsn_settings(const char *s, size_t n, out_buffer *out)
{
    size_t i = 0;
    bool separator_emitted = false; /* s[i - 1] is the last byte written */
    while (i < n) {
        unsigned char before = i ? (unsigned char)s[i - 1] : ';';
        if (before == ';' || ascii_space(before)) {
            size_t end = dsn_password_end(s, n, i);
            if (end) {
                if (separator_emitted) {
                    out->length--; /* the separator before it */
                } else if (end < n) {
                    end++; /* none before it: the one after it */
                }
                separator_emitted = false;
                i = end;
                continue;
            }
        }
        separator_emitted = s[i] == ';' || ascii_space((unsigned char)s[i]);
        out->data[out->length++] = s[i++];
    }
}

/* Where "data:" first occurs in the text, any case; n when it does not. */
size_t data_uri_at(const char *s, size_t n)
{
    for (size_t i = 0; i + 5 <= n; i++) {
        if (starts_with_ci(s + i, n - i, "data:")) {
            return i;
        }
    }
    return n;
}

/* A "uri:" DSN whose URI starts at `uri`, as it may be recorded. */
char *pdo_uri_dsn(const char *text, size_t length, size_t uri)
{
    size_t data = data_uri_at(text + uri, length - uri);
    size_t kept = data < length - uri ? data + 5 : length - uri;
    char *copy = (char *)malloc(kept + 1);
    if (!copy) {
        return NULL;
    }
    memcpy(copy, text + uri, kept);
    copy[kept] = 0;
    char *masked = url_mask_secrets(copy);
    free(copy);
    if (!masked) {
        return NULL;
    }
    size_t masked_length = strlen(masked);
    char *out = (char *)malloc(uri + masked_length + 1);
    if (out) {
        memcpy(out, text, uri);
        memcpy(out + uri, masked, masked_length + 1);
    }
    free(masked);
    return out;
}

} // namespace

char *connection_text_without_password(const char *text, size_t length, connection_text_form form)
{
    if (!text) {
        return NULL;
    }
    if (form == CONNECTION_TEXT_PDO_DSN) {
        size_t start = 0;
        while (start < length && ascii_space((unsigned char)text[start])) {
            start++;
        }
        if (starts_with_ci(text + start, length - start, "uri:")) {
            return pdo_uri_dsn(text, length, start + 4);
        }
    }
    out_buffer out = {(char *)malloc(length + 1), 0};
    if (!out.data) {
        return NULL;
    }
    if (form == CONNECTION_TEXT_POSTGRES) {
        postgres_text(text, length, false, &out);
    } else {
        const char *colon = (const char *)memchr(text, ':', length);
        if (!colon) {
            put(&out, text, length);
        } else {
            size_t prefix = (size_t)(colon - text) + 1;
            put(&out, text, prefix);
            if (equals_ci(text, prefix - 1, "pgsql")) {
                postgres_text(text + prefix, length - prefix, true, &out);
            } else {
                dsn_settings(text + prefix, length - prefix, &out);
            }
        }
    }
    out.data[out.length] = 0;
    return out.data;
}
