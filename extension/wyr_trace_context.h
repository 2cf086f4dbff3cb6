/* Incoming trace headers and origin. */
#ifndef WYR_TRACE_CONTEXT_H
#define WYR_TRACE_CONTEXT_H
#include "php_wyr.h"

void trace_origin_trust_check(void);
void trace_context_read(void);
void trace_origin_read(void);

#endif
