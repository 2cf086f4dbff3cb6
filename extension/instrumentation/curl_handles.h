/*
 * What one curl call learns for a later one, kept per request under each handle's
 * number: the agent's copy of the header list the application gave a handle, the list
 * with the trace headers that curl holds in its place, whether the application set its
 * own header callback, the response header lines of its transfer, the transfers of each
 * multi handle and which of them are reported, the span identifiers reserved for multi
 * transfers and when curl began them. Also what curl_getinfo says of a handle.
 *
 * Everything kept under a handle's number lives as long as the handle: from PHP 8 on the
 * agent sees each handle's end (curl_lifetime.cpp) and forgets it then, before the
 * engine gives the number to another one.
 */
#ifndef WYR_CURL_HANDLES_H
#define WYR_CURL_HANDLES_H
#include "php_wyr.h"

/* The handle number of a curl handle value (object handle, resource number before 8.0). */
zend_long curl_handle_number(zval *handle);
/* The handle number a table's key ("index" and the number) names; false for another key. */
bool curl_key_number(zend_string *key, zend_long *number);

int curl_request_headers_set(zval *handle, zval *header_list);
void curl_request_headers_set_by_id(zend_long number, zval *header_list);
zval *curl_request_headers_get(zend_long number);
void curl_request_headers_drop(zend_long number);

/* The list with the trace headers the agent gave curl in place of the application's,
 * while curl holds it. */
void curl_sent_headers_set(zend_long number, zval *list);
zval *curl_sent_headers_get(zend_long number);
void curl_sent_headers_drop(zend_long number);

/* The request header list the handle's transfer went out with (as curl had it when the
 * transfer began: the application may set another one meanwhile), for its span. */
void curl_transfer_headers_set(zend_long number, zval *list);
zval *curl_transfer_headers_get(zend_long number);
void curl_transfer_headers_drop(zend_long number);

/* Whether the application gave the handle a header callback of its own. */
void curl_own_header_callback_set(zend_long number);
int curl_own_header_callback_test(zend_long number);
void curl_own_header_callback_drop(zend_long number);

/* The array of the transfer's response headers, made empty when there is none; NULL
 * outside a request. */
zval *curl_response_headers_array(zend_long number);
zval *curl_response_headers_get(zend_long number);
void curl_response_headers_drop(zend_long number);

/* Whether the agent sees the end of every curl handle, so that its tables need not keep
 * handles alive (set once, at the first request). */
void curl_handles_followed_set(void);
int curl_handles_followed(void);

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

/* Forgets the header lists, the own-callback mark and the response headers kept under an
 * easy handle's number: for a handle that has ended, and for a new one, whose number the
 * engine may have given out before. */
void curl_easy_headers_forget(zend_long number);

/* The cached CURLINFO constants, looked up when missing; NULL when curl lacks one. */
zval *curlinfo_effective_url(void);
zval *curlinfo_http_code(void);
zval *curlinfo_total_time(void);
zval *curlinfo_request_size(void);
/* curl_getinfo(handle, option) as an owned value, or NULL. */
zval *curl_info(zval *handle, zval *option);
/* The effective URL, without credentials and with secret query values masked (a C-heap
 * copy), or NULL. */
char *curl_effective_url_masked(zval *handle);

#endif
