/*
 * Curl support: the per-handle tables of the curl family and the response-header lines
 * that the application hands over through wyr_store_curl_response_headers.
 */
#include "instrumentation/instrumentation.h"
#include "instrumentation/wyr_instrumentation.h"

void curl_response_headers_add(zval *handle, zval *line)
{
    (void)handle;
    (void)line;
}
