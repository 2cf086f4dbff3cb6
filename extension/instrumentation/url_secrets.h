/* Secrets in the URLs of outgoing calls: credentials and secret query parameters. */
#ifndef WYR_URL_SECRETS_H
#define WYR_URL_SECRETS_H
#include <stddef.h>

/* 1 when a query parameter's name, percent-decoded ("+" is a blank), contains pass, pwd,
 * secret or token in any case: the same rule as the request's own parameters. */
int query_parameter_name_is_secret(const char *name, size_t len);

/* A C-heap copy of the URL as it may be recorded: without the user name and password
 * of its authority, and with the value of every secret query parameter "[masked]";
 * everything else byte for byte. NULL for no URL or no memory. */
char *url_mask_secrets(const char *url);

#endif
