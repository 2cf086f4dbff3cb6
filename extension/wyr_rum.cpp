/*
 * The "RUM Injection" output handler: puts the exporter's browser snippet once in front
 * of the first "</head>" of an HTML response that declares no Content-Length.
 */
#include "wyr_rum.h"
#include "wyr_response_facts.h"
#include "wyr_strings.h"

extern "C" {
#include "main/php_output.h"
}

#include <stdint.h>
#include <string.h>

#define WYR_RUM_HANDLER_NAME "RUM Injection"
#define WYR_RUM_CHUNK_SIZE 66560

static int ascii_lower(int c)
{
    return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
}

/* First "</head>" in any ASCII case within len bytes; the chunk is not NUL-terminated and
 * may hold NUL bytes. */
static const char *head_end_find(const char *chunk, size_t len)
{
    static const char tag[] = "</head>";
    const size_t tag_len = sizeof tag - 1;
    const char *p = chunk;
    const char *end = chunk + len;
    while ((size_t)(end - p) >= tag_len) {
        p = (const char *)memchr(p, '<', (size_t)(end - p) - tag_len + 1);
        if (!p) {
            return NULL;
        }
        size_t i = 1;
        while (i < tag_len && ascii_lower((unsigned char)p[i]) == tag[i]) {
            i++;
        }
        if (i == tag_len) {
            return p;
        }
        p++;
    }
    return NULL;
}

struct response_kind {
    int html;
    int has_length;
};

static void header_classify(void *element, void *arg)
{
    sapi_header_struct *h = (sapi_header_struct *)element;
    response_kind *kind = (response_kind *)arg;
    if (!h->header) {
        return;
    }
    const size_t type_len = sizeof("Content-Type:") - 1;
    const size_t length_len = sizeof("Content-Length:") - 1;
    if (h->header_len > type_len && strnicmp_safe(h->header, "Content-Type:", type_len) == 0) {
        if (strstr(h->header + type_len, "text/html")) {
            kind->html = 1;
        }
    } else if (h->header_len > length_len && strnicmp_safe(h->header, "Content-Length:", length_len) == 0) {
        kind->has_length = 1;
    }
}

void rum_output_handler(char *output, size_t output_len, char **handled_output, size_t *handled_output_len,
                        int mode)
{
    const char *snippet = WYR_G(rum_snippet);
    if (!output || !snippet) {
        return;
    }
    *handled_output = NULL;
    *handled_output_len = 0;
    if ((mode & PHP_OUTPUT_HANDLER_CLEAN) || output_len == 0 || snippet[0] == 0 || WYR_G(rum_injected)) {
        return;
    }

    /* Only the headers set so far count: the engine's default type joins them when the
     * headers go out, so a page that set none is left as it is until then. */
    response_kind kind = {0, 0};
    zend_llist *headers = response_header_list();
    if (headers) {
        zend_llist_apply_with_argument(headers, header_classify, &kind);
    }
    if (!kind.html || kind.has_length) {
        return;
    }

    size_t snippet_len = strlen(snippet);
    if (output_len > SIZE_MAX - 1 - snippet_len) {
        return;
    }
    const char *tag = head_end_find(output, output_len);
    if (!tag) {
        return;
    }
    size_t before = (size_t)(tag - output);
    size_t total = output_len + snippet_len;
    char *out = (char *)emalloc(total + 1);
    memcpy(out, output, before);
    memcpy(out + before, snippet, snippet_len);
    memcpy(out + before + snippet_len, tag, output_len - before);
    out[total] = 0;
    *handled_output = out;
    *handled_output_len = total;
    WYR_G(rum_injected) = 1;
}

void rum_output_start(void)
{
    php_output_start_internal(WYR_RUM_HANDLER_NAME, sizeof(WYR_RUM_HANDLER_NAME) - 1, rum_output_handler,
                              WYR_RUM_CHUNK_SIZE, PHP_OUTPUT_HANDLER_STDFLAGS);
}
