/*
 * Request facts: the server variables the agent reports, the request's kind (web request
 * or background run) and its transaction name. The name decides whether the request is
 * asked about at all, so it is worked out before anything else.
 */
#include "wyr_request_facts.h"
#include "wyr_engine.h"
#include "wyr_strings.h"

#include <stdlib.h>
#include <string.h>

/* Copies a server variable into a fact buffer with its end, cut to the buffer's limit at a
 * character boundary. */
static void fact_copy(char *buffer, size_t size, const char *name)
{
    const char *text = server_var_get(name);
    size_t n = text_cap_len(text, strlen(text), size - 1);
    memcpy(buffer, text, n);
    buffer[n] = 0;
}

/* The query string with the values of its secret parameters masked: the buffer is all
 * the agent keeps of it. A longer one is cut and marked, as every request value is. */
static void query_copy_masked(char *buffer, size_t size)
{
    const char *text = server_var_get("QUERY_STRING");
    size_t room = size - 1;
    size_t n = secret_params_mask_into(text, strlen(text), 0, buffer, room);
    if (n > room) {
        n = value_cap_len(buffer, room + 1, room);
        memcpy(buffer + n, WYR_CUT_MARKER, sizeof(WYR_CUT_MARKER) - 1);
        n += sizeof(WYR_CUT_MARKER) - 1;
    }
    buffer[n] = 0;
}

/* Web request: the query goes, then one trailing "/" unless the name is just "/". */
static void web_name_trim(char *name)
{
    char *query = strchr(name, '?');
    if (query) {
        *query = 0;
    }
    size_t n = strlen(name);
    if (n >= 2 && name[n - 1] == '/') {
        name[n - 1] = 0;
    }
}

void request_facts_read(void)
{
    char *name = WYR_G(transaction_name);

    fact_copy(WYR_G(http_host), WYR_FACT_BUFFER_SIZE, "HTTP_HOST");
    fact_copy(WYR_G(php_self), WYR_FACT_BUFFER_SIZE, "PHP_SELF");
    fact_copy(WYR_G(request_method), WYR_FACT_BUFFER_SIZE, "REQUEST_METHOD");
    query_copy_masked(WYR_G(query_string), WYR_QUERY_STRING_BUFFER_SIZE);

    /* A rewriting front server passes the URL the client asked for. */
    fact_copy(name, WYR_FACT_BUFFER_SIZE, "HTTP_X_ORIGINAL_URL");
    if (name[0] == 0) {
        fact_copy(name, WYR_FACT_BUFFER_SIZE, "REQUEST_URI");
    }

    if (name[0] == 0) {
        WYR_G(transaction_type) = 0;
        const char *self = WYR_G(php_self);
        if (WYR_G(capture_clirequest) == 0 || self[0] == 0 || strcmp(self, "Standard input code") == 0) {
            return;
        }
        /* Both buffers have the same size, so the copy always fits. */
        strcpy(name, self);
        return;
    }

    WYR_G(transaction_type) = 1;
    web_name_trim(name);
}

/* "HTTP_X_FORWARDED_FOR" as "X-Forwarded-For". */
static zend_string *header_name_from_variable(const char *name, size_t len)
{
    zend_string *out = zend_string_alloc(len, 0);
    int word_start = 1;
    for (size_t i = 0; i < len; i++) {
        char c = name[i];
        if (c == '_') {
            c = '-';
            word_start = 1;
        } else {
            if (!word_start && c >= 'A' && c <= 'Z') {
                c = (char)(c + ('a' - 'A'));
            }
            word_start = 0;
        }
        ZSTR_VAL(out)[i] = c;
    }
    ZSTR_VAL(out)[len] = 0;
    return out;
}

/* The request headers as the server variables hold them: the HTTP_ variables and the
 * content type and length, named as headers, in the server's order. */
static zval *request_headers_from_server_variables(void)
{
    zval *server = &PG(http_globals)[TRACK_VARS_SERVER];
    if (Z_TYPE_P(server) != IS_ARRAY) {
        return NULL;
    }
    zval *headers = zval_new_array();
    zend_string *key;
    zval *value;
    ZEND_HASH_FOREACH_STR_KEY_VAL(Z_ARRVAL_P(server), key, value) {
        ZVAL_DEREF(value);
        if (!key || Z_TYPE_P(value) != IS_STRING) {
            continue;
        }
        const char *name = ZSTR_VAL(key);
        size_t len = ZSTR_LEN(key);
        if (len > 5 && memcmp(name, "HTTP_", 5) == 0) {
            name += 5;
            len -= 5;
        } else if (!zend_string_equals_literal(key, "CONTENT_TYPE") &&
                   !zend_string_equals_literal(key, "CONTENT_LENGTH")) {
            continue;
        }
        zend_string *header = header_name_from_variable(name, len);
        Z_TRY_ADDREF_P(value);
        zend_symtable_update(Z_ARRVAL_P(headers), header, value);
        zend_string_release(header);
    }
    ZEND_HASH_FOREACH_END();
    return headers;
}

zval *request_headers_fetch(void)
{
    /* The built-in server's getallheaders hands back freed memory when a header comes
     * twice in different letter case; its server variables are sound. */
    if (sapi_module.name && strcmp(sapi_module.name, "cli-server") == 0) {
        return request_headers_from_server_variables();
    }
    return call_function_by_name("getallheaders", 0, NULL, NULL, NULL);
}
