#include "wyr_instrumentation.h"

/*
 * Instrumentation of client-library functions (database, cache, HTTP, Cassandra) is not
 * built yet: the registry is empty, no handler is swapped, and curl response-header
 * lines are not stored.
 */
void instrumentation_registry_build(void) {}
void instrumentation_install_once(void) {}
void instrumentation_registry_free(void) {}
void curl_response_headers_add(zval *handle, zval *line) { (void)handle; (void)line; }
