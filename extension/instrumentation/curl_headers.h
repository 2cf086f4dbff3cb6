/*
 * The headers of curl transfers: the agent's copy of a handle's request header list
 * follows what curl took, the response header lines curl hands to the agent's header
 * callback are kept per transfer, and the outgoing trace headers go ahead of the
 * application's own lines.
 *
 * The copy must always be what curl holds: it is re-sent with the trace headers, so a
 * stale copy would bring back headers that the application cleared (a credential for
 * another host) or drop ones it set.
 */
#ifndef WYR_CURL_HEADERS_H
#define WYR_CURL_HEADERS_H
#include "php_wyr.h"

/* Applies a CURLOPT_HTTPHEADER value the engine accepted to the agent's copy of the
 * handle's list: an array (an empty one clears it, as it clears curl's), or before PHP 8
 * an object, whose properties curl took as the list. The copy holds the texts curl made
 * of the elements, or false for a list whose texts only user code makes. */
void curl_request_headers_follow(zval *handle, zval *value);

/* Adds one response header line of the transfer with this number. */
int curl_response_headers_add_by_id(zend_long number, zval *line);

/* Makes wyr_store_curl_response_headers the handle's header callback. */
void curl_install_header_callback(zval *handle);

/* Whether curl is being called by the agent itself (its trace headers, its header
 * callback): such a call changes nothing of what the agent keeps of the application's. */
int curl_agent_call_running(void);

/* Gives the handle the trace headers ahead of the application's own lines (less any
 * trace header lines of their own, each line of an element judged by itself): 1 when
 * curl_setopt was called. Nothing for a list the agent cannot repeat. curl then holds
 * that list until the application sets one or the agent gives back its own. */
int curl_inject_trace_headers(zval *handle, zval *app_list, span_node *node, int async);

/* Gives curl back the application's own list (or none) where it holds the agent's list
 * with trace headers of an earlier call: a transfer carries the trace headers of its
 * own call or none. */
void curl_app_headers_restore(zval *handle);

#endif
