/* Texts of the trace headers that outgoing curl requests carry. */
#ifndef WYR_TRACE_HEADERS_H
#define WYR_TRACE_HEADERS_H
#include "php_wyr.h"

#define TRACE_HEADER_ID "X-Orvekt-Id"
#define TRACE_HEADER_PARENT "traceparent"
#define TRACE_HEADER_ORIGIN "X-Orvekt-Origin"

/* 1 when the name of a curl header line (the text before its first ":", or before a
 * ";" that ends it, trailing blanks dropped) is one of the three trace header names, in
 * any case. Other lines, which merely mention a name, are the application's own. */
int header_line_is_trace_header(const char *line, size_t len);

/* The X-Orvekt-Origin value (a C-heap copy) for a call of the application `app_id`
 * reached with the flow `incoming_flow` (or none): an asynchronous call, and a request
 * that was itself reached asynchronously, start a new flow with the application's id;
 * otherwise the id extends the incoming flow. Both texts are JSON-escaped. */
char *origin_header_value(const char *incoming_flow, const char *app_id, int call_async, int origin_async);

#endif
