/* Secrets in the URLs of outgoing calls: credentials and secret query parameters. */
#ifndef WYR_URL_SECRETS_H
#define WYR_URL_SECRETS_H

/* A C-heap copy of the URL as it may be recorded: without the user name and password
 * of its authority, and with the value of every secret query parameter "[masked]" (the
 * rule of the request's own parameters); everything else byte for byte. NULL for no URL
 * or no memory. */
char *url_mask_secrets(const char *url);

#endif
