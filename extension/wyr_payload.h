/* The transaction document, span records, CPU time. */
#ifndef WYR_PAYLOAD_H
#define WYR_PAYLOAD_H
#include "php_wyr.h"

void transaction_payload_send(void);
void cpu_time_start(void);
void cpu_time_end(void);
void span_serialize(span_node *node, smart_str *out);

#endif
