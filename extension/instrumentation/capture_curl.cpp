/*
 * Capture callbacks of the curl functions.
 */
#include "instrumentation/instrumentation.h"


/* curl */

CAPTURE_AS_GENERIC(capture_curl_init)
CAPTURE_AS_GENERIC(capture_curl_exec)
CAPTURE_AS_GENERIC(capture_curl_setopt)
CAPTURE_AS_GENERIC(capture_curl_multi_init)
CAPTURE_AS_GENERIC(capture_curl_multi_add_handle)
CAPTURE_AS_GENERIC(capture_curl_multi_exec)
CAPTURE_AS_GENERIC(capture_curl_multi_remove_handle)
CAPTURE_AS_GENERIC(capture_curl_multi_close)
CAPTURE_AS_GENERIC(capture_curl_setopt_array)
