/* Error records and stack text. */
#ifndef WYR_ERRORS_H
#define WYR_ERRORS_H
#include "php_wyr.h"

void stack_trace_append(smart_str *out);
void error_record_append(const char *class_name, const char *file, int64_t line, uint64_t time_ms,
                         const char *level, const char *message, span_detail *detail);
void span_detail_set_stack_trace(span_detail *detail);
void print_stack_trace(void);
/* Request end: the quoted texts stack texts kept for the request go. */
void stack_text_cache_free(void);

#endif
