#include "wyr_request_facts.h"

/* Placeholder: filled in by its own change. */
void request_facts_read(void) {}
zval *request_headers_fetch(void) { return NULL; }
