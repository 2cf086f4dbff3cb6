/* Texts of the trace headers that outgoing curl requests carry. */
#ifndef WYR_TRACE_HEADERS_H
#define WYR_TRACE_HEADERS_H
#include "instrumentation/curl_lines.h"
#include "php_wyr.h"

/* The X-Orvekt-Origin value (a C-heap copy) for a call of the application `app_id`
 * reached with the flow `incoming_flow` (or none): an asynchronous call, and a request
 * that was itself reached asynchronously, start a new flow with the application's id;
 * otherwise the id extends the incoming flow. Both texts are JSON-escaped. */
char *origin_header_value(const char *incoming_flow, const char *app_id, int call_async, int origin_async);

#endif
