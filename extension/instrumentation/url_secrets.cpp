/*
 * Secrets in the URLs of outgoing calls. An application puts credentials into URLs it
 * calls (http://user:pw@host/, ?api_token=...); what the agent records of such a URL
 * never holds them. Engine-free.
 */
#include "url_secrets.h"

#include <stdlib.h>
#include <string.h>

#define MASKED "[masked]"
#define MASKED_LEN (sizeof(MASKED) - 1)
/* Longer decoded names are tested on their first bytes only. */
#define DECODED_NAME_SIZE 256

static unsigned char ascii_lower(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') ? (unsigned char)(c + ('a' - 'A')) : c;
}

static int hex_value(unsigned char c)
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

int query_parameter_name_is_secret(const char *name, size_t len)
{
    if (!name) {
        return 0;
    }
    char decoded[DECODED_NAME_SIZE];
    size_t n = 0;
    for (size_t i = 0; i < len && n < sizeof(decoded) - 1; i++) {
        unsigned char c = (unsigned char)name[i];
        if (c == '+') {
            c = ' ';
        } else if (c == '%' && i + 2 < len) {
            int hi = hex_value((unsigned char)name[i + 1]);
            int lo = hex_value((unsigned char)name[i + 2]);
            if (hi >= 0 && lo >= 0) {
                c = (unsigned char)(hi * 16 + lo);
                i += 2;
            }
        }
        decoded[n++] = (char)ascii_lower(c);
    }
    static const char *const parts[] = {"pass", "pwd", "secret", "token"};
    for (size_t p = 0; p < sizeof parts / sizeof parts[0]; p++) {
        size_t plen = strlen(parts[p]);
        for (size_t i = 0; i + plen <= n; i++) {
            if (memcmp(decoded + i, parts[p], plen) == 0) {
                return 1;
            }
        }
    }
    return 0;
}

/* Writes the query text q[0..len) with the values of secret parameters masked; parameters
 * are separated by "&" as the engine parses them. Returns the bytes written. */
static size_t query_mask_into(const char *q, size_t len, char *out)
{
    size_t w = 0;
    size_t i = 0;
    while (i <= len) {
        size_t end = i;
        while (end < len && q[end] != '&') {
            end++;
        }
        const char *eq = (const char *)memchr(q + i, '=', end - i);
        if (eq && query_parameter_name_is_secret(q + i, (size_t)(eq - (q + i)))) {
            size_t keep = (size_t)(eq - (q + i)) + 1;
            memcpy(out + w, q + i, keep);
            w += keep;
            memcpy(out + w, MASKED, MASKED_LEN);
            w += MASKED_LEN;
        } else {
            memcpy(out + w, q + i, end - i);
            w += end - i;
        }
        if (end < len) {
            out[w++] = q[end];
        }
        i = end + 1;
    }
    return w;
}

char *url_mask_secrets(const char *url)
{
    if (!url) {
        return NULL;
    }
    size_t len = strlen(url);

    /* The authority follows "scheme://" (or starts the text when there is no scheme)
     * and ends at the first "/", "?" or "#"; its user information ends at its last "@". */
    const char *scheme_end = strstr(url, "://");
    const char *authority = scheme_end ? scheme_end + 3 : url;
    size_t authority_len = strcspn(authority, "/?#");
    const char *host = authority;
    for (size_t i = 0; i < authority_len; i++) {
        if (authority[i] == '@') {
            host = authority + i + 1;
        }
    }

    const char *query = strchr(host, '?');
    const char *fragment = strchr(host, '#');
    if (query && fragment && fragment < query) {
        query = NULL;
    }
    size_t params = 0;
    if (query) {
        for (const char *p = query; *p && p != fragment; p++) {
            params += (*p == '&' || *p == '?');
        }
    }

    char *out = (char *)malloc(len + params * MASKED_LEN + 1);
    if (!out) {
        return NULL;
    }
    size_t w = 0;
    memcpy(out, url, (size_t)(authority - url));
    w += (size_t)(authority - url);
    if (!query) {
        size_t rest = strlen(host);
        memcpy(out + w, host, rest);
        w += rest;
    } else {
        size_t head = (size_t)(query - host) + 1;
        memcpy(out + w, host, head);
        w += head;
        const char *q = query + 1;
        size_t qlen = fragment ? (size_t)(fragment - q) : strlen(q);
        w += query_mask_into(q, qlen, out + w);
        if (fragment) {
            size_t rest = strlen(fragment);
            memcpy(out + w, fragment, rest);
            w += rest;
        }
    }
    out[w] = 0;
    return out;
}
