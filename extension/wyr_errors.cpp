#include "wyr_errors.h"

/* Placeholder: filled in by its own change. */
void stack_trace_append(smart_str *out) { (void)out; }
void error_record_append(const char *, const char *, int64_t, uint64_t, const char *, const char *, span_detail *) {}
void span_detail_set_stack_trace(span_detail *detail) { (void)detail; }
void print_stack_trace(void) {}
