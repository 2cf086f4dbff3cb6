/* Server variables, transaction name and type, request headers. */
#ifndef WYR_REQUEST_FACTS_H
#define WYR_REQUEST_FACTS_H
#include "php_wyr.h"

void request_facts_read(void);
/* Owned engine value returned by getallheaders, or NULL. */
zval *request_headers_fetch(void);

#endif
