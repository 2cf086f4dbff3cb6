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

/* Copies a server variable into a zeroed fact buffer, cut to the buffer's limit. */
static void fact_copy(char *buffer, size_t size, const char *name)
{
    const char *text = server_var_get(name);
    size_t n = strlen(text);
    if (n > size - 1) {
        n = size - 1;
    }
    memcpy(buffer, text, n);
    buffer[n] = 0;
}

/* The query string with the values of its secret parameters masked: the buffer is all
 * the agent keeps of it. */
static void query_copy_masked(char *buffer, size_t size)
{
    const char *text = server_var_get("QUERY_STRING");
    size_t n = 0;
    char *masked = secret_params_mask(text, strlen(text), 0, &n);
    if (!masked) {
        buffer[0] = 0;
        return;
    }
    if (n > size - 1) {
        n = size - 1;
    }
    memcpy(buffer, masked, n);
    buffer[n] = 0;
    free(masked);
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
        memset(name, 0, WYR_FACT_BUFFER_SIZE);
        fact_copy(name, WYR_FACT_BUFFER_SIZE, "REQUEST_URI");
    }

    if (name[0] == 0) {
        WYR_G(transaction_type) = 0;
        const char *self = WYR_G(php_self);
        if (WYR_G(capture_clirequest) == 0 || self[0] == 0 ||
            strcmp(self, "Standard input code") == 0) {
            return;
        }
        /* Both buffers have the same size, so the copy always fits. */
        strcpy(name, self);
        return;
    }

    WYR_G(transaction_type) = 1;
    web_name_trim(name);
}

zval *request_headers_fetch(void)
{
    return call_function_by_name("getallheaders", 0, NULL, NULL, NULL);
}
