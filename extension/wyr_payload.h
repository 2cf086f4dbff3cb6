/* The transaction document, span records, CPU time. */
#ifndef WYR_PAYLOAD_H
#define WYR_PAYLOAD_H
#include "php_wyr.h"

/* The transaction document is at most this long; spans that would take it further are
 * left out, and so is a member of application data that does not fit. */
#define WYR_DOCUMENT_CAP ((size_t)16 << 20)
/* Kept free for the document's last members and closing brackets. */
#define WYR_DOCUMENT_CLOSING_ROOM ((size_t)64)
/* Request memory the document may use beyond the application's memory limit. */
#define WYR_DOCUMENT_MEMORY_LIFT ((size_t)96 << 20)

void transaction_payload_send(void);
void cpu_time_start(void);
void cpu_time_end(void);
void span_serialize(span_node *node, smart_str *out);

#endif
