/* Instrumented client functions: what the core calls. The registry is built at module
 * start, the engine's handlers are swapped at the first request, the registry is freed
 * at module end; curl response-header lines are stored for the curl family; at the end
 * of a tracked request, before its spans are stopped, the calls still in progress whose
 * spans were promised (curl transfers whose traceparent went out) are recorded. */
#ifndef WYR_INSTRUMENTATION_H
#define WYR_INSTRUMENTATION_H
#include "php_wyr.h"

void instrumentation_registry_build(void);
void instrumentation_install_once(void);
void instrumentation_registry_free(void);
void curl_response_headers_add(zval *handle, zval *line);
void instrumentation_request_end(span_node *parent);

#endif
