/*
 * What one curl call learns for a later one, kept per request under each handle's
 * number: the agent's copy of a handle's request header list, the response header lines
 * of its transfer, the transfers of each multi handle and which of them are reported,
 * the span identifiers reserved for multi transfers and when curl began them. Also what
 * curl_getinfo says of a handle.
 */
#ifndef WYR_CURL_HANDLES_H
#define WYR_CURL_HANDLES_H
#include "php_wyr.h"

/* The handle number of a curl handle value (object handle, resource number before 8.0). */
zend_long curl_handle_number(zval *handle);

int curl_request_headers_set(zval *handle, zval *header_list);
void curl_request_headers_set_by_id(zend_long number, zval *header_list);
zval *curl_request_headers_get(zend_long number);
void curl_request_headers_drop(zend_long number);

/* The array of the transfer's response headers, made empty when there is none; NULL
 * outside a request. */
zval *curl_response_headers_array(zend_long number);
zval *curl_response_headers_get(zend_long number);
void curl_response_headers_drop(zend_long number);

void multi_handles_add(zend_long multi, zval *easy);
zval *multi_handles_get(zend_long multi);
void multi_handles_remove(zend_long multi, zend_long easy);
void multi_handles_drop(zend_long multi);

int multi_reported_test(zend_long multi, zend_long easy);
void multi_reported_set(zend_long multi, zend_long easy);
void multi_reported_clear(zend_long multi, zend_long easy);
void multi_reported_drop(zend_long multi);

void async_span_id_set(zend_long easy, const char *id);
const char *async_span_id_get(zend_long easy);
void async_span_id_drop(zend_long easy);

/* When curl began the easy handle's multi transfer: the start (milliseconds) of the first
 * curl_multi_exec that ran it. */
void multi_started_note(zend_long easy, uint64_t start_ms);
bool multi_started_get(zend_long easy, uint64_t *start_ms);
void multi_started_drop(zend_long easy);

/* Forgets what the tables hold under the number of a new easy handle, which the engine
 * may have given out before: a new handle carries nothing of an earlier one. */
void curl_easy_number_forget(zend_long number);

/* The cached CURLINFO constants, looked up when missing; NULL when curl lacks one. */
zval *curlinfo_effective_url(void);
zval *curlinfo_http_code(void);
zval *curlinfo_total_time(void);
/* curl_getinfo(handle, option) as an owned value, or NULL. */
zval *curl_info(zval *handle, zval *option);
/* The effective URL, without credentials and with secret query values masked (a C-heap
 * copy), or NULL. */
char *curl_effective_url_masked(zval *handle);

#endif
