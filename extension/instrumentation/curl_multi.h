/* The transfers of a curl multi handle, reported as finished child spans. */
#ifndef WYR_CURL_MULTI_H
#define WYR_CURL_MULTI_H
#include "php_wyr.h"

/* Which transfers multi_transfers_report takes. */
enum {
    MULTI_REPORT_RESPONSES = 1, /* every one that has a final response status */
    MULTI_REPORT_LEFT = 2,      /* the application is done with them: every one with a status,
                                 * those curl told it ended without any response and those
                                 * whose request went out */
    MULTI_REPORT_ALL_ENDED = 4, /* curl runs none any more: every one, one without a status failed */
    MULTI_REPORT_RESERVED = 8,  /* only those whose span was reserved (for a call not recorded) */
};

/* Reserves the span of a transfer just added, as one the request holds against
 * wyr.span_limit, so that it is kept whenever it is reported: its identifier (the one
 * its traceparent carries), or NULL when the limit leaves no room. */
const char *multi_transfer_reserve(zend_long easy);
/* Gives a reservation back, for a transfer that is not to be reported. */
void multi_transfer_release(zend_long easy);

/* Notes, for the listed transfers that have no start yet, the start of the curl_multi_exec
 * call that began them. */
void multi_transfers_started(zend_long multi, uint64_t start_ms);

/* Reports the listed transfers of a multi handle (only `only_easy` when it is not
 * negative) that are not reported yet, as finished child spans of `parent`, ended now
 * and started their total time before; `what` says which. A reserved transfer is kept
 * whatever wyr.span_limit says now; the others wait while it is reached. Returns how
 * many. */
uint32_t multi_transfers_report(zend_long multi, span_node *parent, uint32_t what, zend_long only_easy);

/* A transfer whose span is reserved, settled before its easy handle begins another one or
 * ends: reported as the application's leaving it (under the multi handle that lists it,
 * or none where that went first in a garbage cycle), its reservation given back otherwise. */
void multi_transfer_settle(zval *easy, span_node *parent);

/* Whether a transfer listed under the multi handle has its span reserved. */
int multi_handle_has_reserved(zend_long multi);

/* The application is done with every transfer of the multi handle (it closed or dropped
 * it, or the request ends): those due are reported (`what`, with MULTI_REPORT_LEFT),
 * the other reservations given back, and the multi handle forgotten. */
void multi_handle_settle(zend_long multi, span_node *parent, uint32_t what);
/* Request end: every multi handle still listed is settled under `parent`. */
void multi_handles_settle_all(span_node *parent);

#endif
