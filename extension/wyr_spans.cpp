#include "wyr_spans.h"

/* Placeholder: filled in by its own change. */
span_node *span_node_new(void) { return NULL; }
void span_start(span_node *node) { (void)node; }
void span_stop(span_node *node) { (void)node; }
void root_span_start(void) {}
void span_ensure_id(span_node *node) { (void)node; }
void finished_spans_push(span_node *node) { (void)node; }
void span_node_free(span_node *node) { (void)node; }
void finished_spans_free_all(void) {}
void open_spans_free_all(void) {}
void finished_spans_prune(void) {}
