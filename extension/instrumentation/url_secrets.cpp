/*
 * Secrets in the URLs of outgoing calls. An application puts credentials into URLs it
 * calls (http://user:pw@host/, ?api_token=...); what the agent records of such a URL
 * never holds them.
 */
#include "url_secrets.h"
#include "wyr_strings.h"

#include <stdlib.h>
#include <string.h>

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

    /* The scheme, then everything after the user information, its query masked. */
    size_t head = (size_t)(authority - url);
    size_t rest_len = len - (size_t)(host - url);
    size_t masked_len = 0;
    char *masked = secret_params_mask(host, rest_len, 1, &masked_len);
    if (!masked) {
        return NULL;
    }
    char *out = (char *)malloc(head + masked_len + 1);
    if (out) {
        memcpy(out, url, head);
        memcpy(out + head, masked, masked_len + 1);
    }
    free(masked);
    return out;
}
