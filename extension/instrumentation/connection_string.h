/* Connection texts (PDO DSNs, Postgres connection strings) without their secrets, so a
 * span can show where a connection went without ever carrying a password. Engine-free. */
#ifndef WYR_CONNECTION_STRING_H
#define WYR_CONNECTION_STRING_H
#include <stddef.h>

enum connection_text_form {
    CONNECTION_TEXT_PDO_DSN = 0,  /* "driver:settings" as given to PDO::__construct */
    CONNECTION_TEXT_POSTGRES = 1, /* libpq key/value list or postgres(ql):// URI */
};

/* A malloc'd copy of the `length` bytes at `text` with every password setting removed
 * (the caller frees it); for a PDO "uri:" DSN, the URI without what a data: URI carries
 * and without credentials and secret query values. NULL for a missing text or when no
 * memory is left. */
char *connection_text_without_password(const char *text, size_t length, connection_text_form form);

#endif
