/* The transfers of a curl multi handle, reported as finished child spans. */
#ifndef WYR_CURL_MULTI_H
#define WYR_CURL_MULTI_H
#include "php_wyr.h"

/* Which transfers multi_transfers_report takes. */
enum {
    MULTI_REPORT_RESPONSES = 1, /* every one that has a final response status */
    MULTI_REPORT_LEFT = 2,      /* the application is done with them: every one with a status,
                                 * and those curl told it ended without any response */
    MULTI_REPORT_ALL_ENDED = 4, /* curl runs none any more: every one, one without a status failed */
};

/* Notes, for the listed transfers that have no start yet, the start of the curl_multi_exec
 * call that began them. */
void multi_transfers_started(zend_long multi, uint64_t start_ms);

/* Reports the listed transfers of a multi handle (only `only_easy` when it is not
 * negative) that are not reported yet, as finished child spans of `parent`, ended now
 * and started their total time before; `what` says which. Returns how many. */
uint32_t multi_transfers_report(zend_long multi, span_node *parent, uint32_t what, zend_long only_easy);

#endif
