/* Instrumented client functions: registry, one-time handler swap, curl response headers. */
#ifndef WYR_INSTRUMENTATION_H
#define WYR_INSTRUMENTATION_H
#include "php_wyr.h"

void instrumentation_registry_build(void);
void instrumentation_install_once(void);
void instrumentation_registry_free(void);
void curl_response_headers_add(zval *handle, zval *line);

#endif
