/* Span nodes, start/stop, significance, the finished list, pruning. */
#ifndef WYR_SPANS_H
#define WYR_SPANS_H
#include "php_wyr.h"
#include "platform/platform.h"

#include <string.h>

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
/* Zero-filled scratch arrays sized by the request's span count: large ones are pages
 * mapped for the purpose, so a request of many spans leaves no large block parked in
 * the C heap. None when there is no memory. */
void *span_scratch_alloc(size_t bytes);
void span_scratch_free(void *scratch, size_t bytes);
/* Unmaps the chunks kept between requests (the globals' end). */
void span_pool_spare_free(module_globals *g);

/* ---- the execution hook's path, inline: it runs around every user call ---------------- */

/* Out-of-line parts of the inline path below. */
span_node *span_pool_take_slow(void);
void span_stop_kept(span_node *node, int64_t duration);
void span_stop_unusual(span_node *node);
span_node *user_span_take_fresh(void);

static inline int span_component_is_php(const span_detail *d)
{
    static const char php[4] = {'P', 'H', 'P', 0};
    return memcmp(d->component, php, sizeof php) == 0;
}

/* The keep-or-drop rule, written once for every stop: a span is worth keeping when it
 * lasted at least wyr.method_threshold or carries a mark (a fault, an error, a keep
 * flag, a component other than "PHP"). */
static inline int span_worth_keeping(int64_t duration, uint32_t marks)
{
    return duration >= (int64_t)WYR_G(method_threshold) || marks != 0;
}

static inline uint32_t span_marks(const span_node *node)
{
    const span_detail *d = &node->detail;
    return d->fault_flag | d->error_flag | d->keep_flag | (uint32_t)!span_component_is_php(d);
}

/* A stopping span is discarded when it is not worth keeping and nothing kept started
 * after it; the root and the parent of a fiber's spans never are. */
static inline int span_is_discarded(const span_node *node, int64_t duration)
{
    return !span_worth_keeping(duration, span_marks(node)) && WYR_G(next_span_seq) == node->seq + 1 &&
           node->seq != 0 && !node->pinned;
}

/* Spans a request holds besides its root, open (running calls without a node included)
 * or finished, against wyr.span_limit: once they reach it no span starts. The root is
 * made regardless and is not counted. */
static inline int span_limit_reached(void)
{
    return (int64_t)WYR_G(held_span_count) + (int64_t)WYR_G(call_depth) >= (int64_t)WYR_G(span_limit);
}

/* ---- running user calls without nodes ---------------------------------------------- */

/* Recomputes how deep the call stack may grow before a call must be checked: never more
 * than the span limit allows or the stack holds, nothing outside a request. It only has
 * to be recomputed when the room shrinks; a stale smaller room sends calls to the check. */
void call_room_update(void);
/* Gives every running call without a node its node, outermost first, as if each had had
 * one from its start; the innermost becomes the current span. */
void calls_materialize_all(void);

/* Anything that reads or changes the tree (a span start, an error, an exception, a fiber
 * switch, request end) calls this first. */
static inline void calls_materialize(void)
{
    if (WYR_G(call_depth) != 0) {
        calls_materialize_all();
    }
}

/* Pushes a running call at the given depth (call_depth, below call_room), started at
 * start_ms: its parent, the call below or else the current span, counts one more child. */
static inline void call_push(size_t depth, zend_execute_data *frame, uint64_t start_ms)
{
    if (depth != 0) {
        WYR_G(call_children_slots)[depth]++;
    } else if (WYR_G(current_span)) {
        WYR_G(current_span)->child_count++;
    }
    WYR_G(call_frame_slots)[depth + 1] = frame;
    WYR_G(call_start_slots)[depth + 1] = start_ms;
    WYR_G(call_children_slots)[depth + 1] = 0;
    WYR_G(call_depth)++;
}

/* A node in state new with every other field zero: nodes wait on the free list zeroed
 * (span_node_free clears them, the drop in span_stop clears what the call wrote; the
 * hook's own drop keeps its nodes apart, on the reuse list). */
static inline span_node *span_pool_take(void)
{
    span_node *node = WYR_G(span_free_list);
    if (!node) {
        return span_pool_take_slow();
    }
    WYR_G(span_free_list) = node->next;
    node->next = NULL;
    node->state = SPAN_STATE_NEW;
    return node;
}

/* Dropped user-call nodes wait on a list of their own without being zeroed: only the
 * execution hook takes them back, and it rewrites every field a call writes (a dropped
 * span had no flags, no pin, no text and component "PHP"). None when the list is empty. */
static inline span_node *user_span_take_reused(void)
{
    span_node *node = WYR_G(span_reuse_list);
    if (node) {
        WYR_G(span_reuse_list) = node->next;
        node->next = NULL;
        node->child_count = 0;
    }
    return node;
}

/* A node for a user-call span: a dropped one, else a zeroed one from the pool. */
static inline span_node *user_span_take(void)
{
    span_node *node = user_span_take_reused();
    return node ? node : user_span_take_fresh();
}

static inline void span_start_inline(span_node *node)
{
    node->state = SPAN_STATE_RUNNING;
    span_node *parent = WYR_G(current_span);
    node->parent = parent;
    if (parent) {
        parent->child_count++;
    }
    node->seq = WYR_G(next_span_seq)++;
    WYR_G(held_span_count)++;
    WYR_G(current_span) = node;
    /* Last, so the caller keeps only the node across the call. */
    node->start_ms = wyr_now_ms();
}

/* The stop of a span; the common case, a short uneventful user call started last, is
 * dropped here without leaving the hook. */
static inline void span_stop_inline(span_node *node)
{
    if (node->state != SPAN_STATE_RUNNING || node == WYR_G(root_span)) {
        span_stop_unusual(node);
        return;
    }
    WYR_G(current_span) = node->parent;
    node->end_ms = wyr_now_ms();
    int64_t duration = (int64_t)(node->end_ms - node->start_ms);
    span_detail *d = &node->detail;
    if (span_is_discarded(node, duration)) {
        WYR_G(next_span_seq)--;
        WYR_G(held_span_count)--;
        /* Only the execution hook makes PHP spans, and an error or exception marks
         * its span kept: a dropped PHP span owns no text, only what the hook wrote. */
        node->func = NULL;
        node->frame = NULL;
        node->parent = NULL;
        node->start_ms = 0;
        node->end_ms = 0;
        node->seq = 0;
        node->child_count = 0;
        memset(d->component, 0, 4);
        node->state = SPAN_STATE_FREE;
        node->next = WYR_G(span_free_list);
        WYR_G(span_free_list) = node;
        return;
    }
    span_stop_kept(node, duration);
}

/* The stop of a running user-call span (never the root: the root has no frame). The
 * common case, a short uneventful call started last, is dropped here; its node goes
 * back to user_span_take as it is. */
static inline void user_span_stop_at(span_node *node, uint64_t end_ms)
{
    WYR_G(current_span) = node->parent;
    node->end_ms = end_ms;
    int64_t duration = (int64_t)(end_ms - node->start_ms);
    if (span_is_discarded(node, duration)) {
        WYR_G(next_span_seq)--;
        WYR_G(held_span_count)--;
        node->state = SPAN_STATE_FREE;
        node->next = WYR_G(span_reuse_list);
        WYR_G(span_reuse_list) = node;
        return;
    }
    span_stop_kept(node, duration);
}

static inline void user_span_stop(span_node *node)
{
    user_span_stop_at(node, wyr_now_ms());
}

#endif
