/* Span nodes, start/stop, significance, the finished list, pruning. */
#ifndef WYR_SPANS_H
#define WYR_SPANS_H
#include "php_wyr.h"

span_node *span_node_new(void);
void span_start(span_node *node);
void span_stop(span_node *node);
void root_span_start(void);
void span_ensure_id(span_node *node);
void finished_spans_push(span_node *node);
void span_node_free(span_node *node);
void finished_spans_free_all(void);
/* Frees the spans still open (reachable from current_span), without recording them. */
void open_spans_free_all(void);
void finished_spans_prune(void);

#endif
