/*
 * Curl support shared by the curl capture callbacks: the per-handle tables of the
 * request (curl_maps), the response-header callback, the outgoing trace headers and the
 * report of finished multi transfers.
 */
#ifndef WYR_CURL_SUPPORT_H
#define WYR_CURL_SUPPORT_H
#include "php_wyr.h"

/* The handle number of a curl handle value (object handle, resource number before 8.0). */
zend_long curl_handle_number(zval *handle);

int curl_request_headers_set(zval *handle, zval *header_list);
void curl_request_headers_set_by_id(zend_long number, zval *header_list);
zval *curl_request_headers_get(zend_long number);
void curl_request_headers_drop(zend_long number);

int curl_response_headers_add_by_id(zend_long number, zval *line);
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

/* Forgets what the tables hold under the number of a new easy handle, which the engine
 * may have given out before: a new handle carries nothing of an earlier one. */
void curl_easy_number_forget(zend_long number);

/* Makes wyr_store_curl_response_headers the handle's header callback. */
void curl_install_header_callback(zval *handle);

/* Applies a CURLOPT_HTTPHEADER value the engine accepted to the agent's copy of the
 * handle's list: an array (an empty one clears it, as it clears curl's), or a
 * Traversable read through iterator_to_array. */
void curl_request_headers_follow(zval *handle, zval *value);

/* Gives the handle the trace headers ahead of the application's own lines (less any
 * trace header lines of its own): 1 when curl_setopt was called. */
int curl_inject_trace_headers(zval *handle, zval *app_list, span_node *node, int async);

/* The cached CURLINFO constants, looked up when missing; NULL when curl lacks one. */
zval *curlinfo_effective_url(void);
zval *curlinfo_http_code(void);
zval *curlinfo_total_time(void);
/* curl_getinfo(handle, option) as an owned value, or NULL. */
zval *curl_info(zval *handle, zval *option);
/* The effective URL, without credentials and with secret query values masked (a C-heap
 * copy), or NULL. */
char *curl_effective_url_masked(zval *handle);

/* Which transfers multi_transfers_report takes. */
enum {
    MULTI_REPORT_RESPONSES = 1, /* every one that has a final response status */
    MULTI_REPORT_LEFT = 2,      /* the application is done with them: every one with a status,
                                 * and those curl told it ended without any response */
    MULTI_REPORT_ALL_ENDED = 4, /* curl runs none any more: every one, one without a status failed */
};

/* Reports the listed transfers of a multi handle (only `only_easy` when it is not
 * negative) that are not reported yet, as finished child spans of `parent`, ended now
 * and started their total time before; `what` says which. Returns how many. */
uint32_t multi_transfers_report(zend_long multi, span_node *parent, uint32_t what, zend_long only_easy);

/* curl_reset and curl_copy_handle change a handle's header list without passing
 * curl_setopt; their records in this function table are wrapped so the agent's copy
 * follows them. */
void curl_handle_hooks_swap(HashTable *function_table);

#endif
