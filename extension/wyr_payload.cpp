#include "wyr_payload.h"

/* Placeholder: filled in by its own change. */
void transaction_payload_send(void) {}
void cpu_time_start(void) {}
void cpu_time_end(void) {}
void span_serialize(span_node *node, smart_str *out) { (void)node; (void)out; }
