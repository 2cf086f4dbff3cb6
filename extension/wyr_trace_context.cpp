#include "wyr_trace_context.h"

/* Placeholder: filled in by its own change. */
void trace_origin_trust_check(void) {}
void trace_context_read(void) {}
void trace_origin_read(void) {}
