/*
 * The span tree of a request: nodes, start and stop, significance, the finished list,
 * pruning.
 *
 * Nodes come from a pool of chunks kept in the globals: the execution hook runs around
 * every user call, so taking a node is a pop from a free list and a discarded node goes
 * straight back. The chunks are released when the request's spans are freed, so no node
 * outlives its request, whatever state a call left it in. They are pages mapped from the
 * system, not the C heap: a request of any number of spans gives its memory back to the
 * system at its end, where the C library would keep freed heap blocks in the process.
 */
#include "wyr_spans.h"
#include "wyr_errors.h"
#include "wyr_ids.h"
#include "wyr_strings.h"

#include <stdlib.h>
#include <string.h>

/* Chunks double in size from one that a request of a few dozen spans does not outgrow
 * to ones a request of many thousands needs few of. */
#define SPAN_POOL_FIRST_CHUNK_BYTES ((size_t)16 << 10)
#define SPAN_POOL_LARGEST_CHUNK_BYTES ((size_t)1 << 20)

/* A chunk's nodes follow its header. Only the first `used` of them have ever been handed
 * out; the rest are not even touched yet: a request that keeps a handful of spans (every
 * admitted request has its root) touches a page, not the whole chunk. */
struct span_pool_chunk {
    span_pool_chunk *next;
    size_t bytes;
    uint32_t used;
    uint32_t capacity;
};
static_assert(sizeof(span_pool_chunk) % alignof(span_node) == 0, "nodes follow the chunk header aligned");

static inline span_node *chunk_nodes(span_pool_chunk *chunk)
{
    return (span_node *)(chunk + 1);
}

static const char php_component[4] = {'P', 'H', 'P', 0};

/* The size of a request's next chunk, after one of `last_bytes` (0: none yet): the first
 * is the smallest, every later one doubles the last, up to the largest size. */
static size_t chunk_bytes_after(size_t last_bytes)
{
    size_t bytes = last_bytes ? last_bytes * 2 : SPAN_POOL_FIRST_CHUNK_BYTES;
    return bytes > SPAN_POOL_LARGEST_CHUNK_BYTES ? SPAN_POOL_LARGEST_CHUNK_BYTES : bytes;
}

/* A request's first chunk is the one kept for the next request (see
 * finished_spans_free_all). */
static span_pool_chunk *span_pool_chunk_add(span_pool_chunk *last)
{
    span_pool_chunk *chunk = NULL;
    if (!last && WYR_G(span_spare_chunk)) {
        chunk = WYR_G(span_spare_chunk);
        WYR_G(span_spare_chunk) = NULL;
    } else {
        size_t bytes = chunk_bytes_after(last ? last->bytes : 0);
        chunk = (span_pool_chunk *)plat_pages_map(bytes);
        if (!chunk) {
            return NULL;
        }
        chunk->bytes = bytes;
        chunk->capacity = (uint32_t)((bytes - sizeof *chunk) / sizeof(span_node));
    }
    chunk->used = 0;
    chunk->next = last;
    WYR_G(span_chunks) = chunk;
    return chunk;
}

span_node *span_pool_take_slow(void)
{
    span_pool_chunk *chunk = WYR_G(span_chunks);
    if (!chunk || chunk->used == chunk->capacity) {
        chunk = span_pool_chunk_add(chunk);
        if (!chunk) {
            return NULL;
        }
    }
    span_node *node = &chunk_nodes(chunk)[chunk->used++];
    memset(node, 0, sizeof *node);
    return node;
}

/* The names of kept user-call spans, copied end to end into pages of their own that go
 * back with the pool's: a request that keeps many spans leaves none of their names in
 * the C heap. The first chunk waits for the next request, as the pool's does. */
struct span_name_chunk {
    span_name_chunk *next;
    size_t bytes;
    size_t used; /* the header included */
};

static span_name_chunk *span_name_chunk_add(span_name_chunk *last, size_t need)
{
    span_name_chunk *chunk = NULL;
    if (!last && WYR_G(span_name_spare) && WYR_G(span_name_spare)->bytes - sizeof *chunk >= need) {
        chunk = WYR_G(span_name_spare);
        WYR_G(span_name_spare) = NULL;
    } else {
        size_t bytes = chunk_bytes_after(last ? last->bytes : 0);
        if (bytes - sizeof *chunk < need) {
            bytes = sizeof *chunk + need;
        }
        chunk = (span_name_chunk *)plat_pages_map(bytes);
        if (!chunk) {
            return NULL;
        }
        chunk->bytes = bytes;
    }
    chunk->used = sizeof *chunk;
    chunk->next = last;
    WYR_G(span_name_chunks) = chunk;
    return chunk;
}

/* Below this a scratch array comes from the C heap, whose small blocks the next
 * request reuses. */
#define SPAN_SCRATCH_PAGES_FROM ((size_t)64 << 10)

void *span_scratch_alloc(size_t bytes)
{
    return bytes < SPAN_SCRATCH_PAGES_FROM ? calloc(1, bytes) : plat_pages_map(bytes);
}

void span_scratch_free(void *scratch, size_t bytes)
{
    if (bytes < SPAN_SCRATCH_PAGES_FROM) {
        free(scratch);
    } else {
        plat_pages_unmap(scratch, bytes);
    }
}

/* Hands the pool's and the names' chunks back at request end, but for the first of each,
 * the smallest, kept for the next request: an ordinary request maps nothing. */
static void span_chunks_release(void)
{
    span_pool_chunk *c = WYR_G(span_chunks);
    while (c) {
        span_pool_chunk *next = c->next;
        if (!next && !WYR_G(span_spare_chunk)) {
            WYR_G(span_spare_chunk) = c;
        } else {
            plat_pages_unmap(c, c->bytes);
        }
        c = next;
    }
    WYR_G(span_chunks) = NULL;
    span_name_chunk *n = WYR_G(span_name_chunks);
    while (n) {
        span_name_chunk *next = n->next;
        if (!next && !WYR_G(span_name_spare) && n->bytes == SPAN_POOL_FIRST_CHUNK_BYTES) {
            WYR_G(span_name_spare) = n;
        } else {
            plat_pages_unmap(n, n->bytes);
        }
        n = next;
    }
    WYR_G(span_name_chunks) = NULL;
}

void span_pool_spare_free(module_globals *g)
{
    if (g->span_spare_chunk) {
        plat_pages_unmap(g->span_spare_chunk, g->span_spare_chunk->bytes);
        g->span_spare_chunk = NULL;
    }
    if (g->span_name_spare) {
        plat_pages_unmap(g->span_name_spare, g->span_name_spare->bytes);
        g->span_name_spare = NULL;
    }
}

span_node *user_span_take_fresh(void)
{
    span_node *node = span_pool_take();
    if (node) {
        memcpy(node->detail.component, php_component, sizeof php_component);
    }
    return node;
}

span_node *span_node_new(void)
{
    if (!WYR_G(request_active)) {
        return NULL;
    }
    return span_pool_take();
}

static void detail_release(span_detail *d)
{
    if (d->constant_names & SPAN_CONSTANT_CLASS_NAME) {
        d->class_name = NULL;
    }
    if (d->constant_names & SPAN_CONSTANT_FUNCTION_NAME) {
        d->function_name = NULL;
    }
    d->constant_names = 0;
    char **texts[] = {
        &d->class_name,
        &d->function_name,
        &d->query,
        &d->url,
        &d->host,
        &d->database,
        &d->stack_trace,
        &d->request_headers_json,
        &d->response_headers_json,
    };
    for (size_t i = 0; i < sizeof texts / sizeof texts[0]; i++) {
        if (*texts[i]) {
            free(*texts[i]);
            *texts[i] = NULL;
        }
    }
    smart_str_free(&d->error_list);
}

void span_node_free(span_node *node)
{
    if (!node || node->state == SPAN_STATE_FREE) {
        return;
    }
    detail_release(&node->detail);
    memset(node, 0, sizeof *node);
    node->state = SPAN_STATE_FREE;
    node->next = WYR_G(span_free_list);
    WYR_G(span_free_list) = node;
}

void span_start(span_node *node)
{
    if (node) {
        calls_materialize();
        span_start_inline(node);
        call_room_update();
    }
}

void call_room_update(void)
{
    int64_t room = 0;
    if (WYR_G(request_active)) {
        room = (int64_t)WYR_G(span_limit) - (int64_t)WYR_G(held_span_count);
    }
    WYR_G(call_room) = room < 0 ? 0 : (room > WYR_CALL_STACK_SIZE ? WYR_CALL_STACK_SIZE : (uint32_t)room);
}

void calls_materialize_all(void)
{
    uint32_t depth = WYR_G(call_depth);
    /* From here on the calls' ends find their nodes through current_span; a call whose
     * node cannot be made (no memory) ends without a span, as if it never had one. */
    WYR_G(call_depth) = 0;
    for (uint32_t i = 0; i < depth; i++) {
        span_node *node = user_span_take();
        if (!node) {
            break;
        }
        /* The parent already counted this call as its child when it was pushed. */
        zend_execute_data *frame = WYR_G(call_frame_slots)[i + 1];
        node->func = frame->func;
        node->frame = frame;
        node->state = SPAN_STATE_RUNNING;
        node->parent = WYR_G(current_span);
        node->child_count = WYR_G(call_children_slots)[i + 1];
        node->seq = WYR_G(next_span_seq)++;
        node->start_ms = WYR_G(call_start_slots)[i + 1];
        WYR_G(held_span_count)++;
        WYR_G(open_frame_spans)++;
        WYR_G(current_span) = node;
    }
    call_room_update();
}

/* Copies of a name up to its first NUL (an anonymous class's name goes on after one),
 * cut from the request's name pages. */
static char *span_name_copy(zend_string *s)
{
    if (!s) {
        return NULL;
    }
    size_t len = strlen(ZSTR_VAL(s));
    span_name_chunk *chunk = WYR_G(span_name_chunks);
    if (!chunk || chunk->bytes - chunk->used < len + 1) {
        chunk = span_name_chunk_add(chunk, len + 1);
        if (!chunk) {
            return NULL;
        }
    }
    char *copy = (char *)chunk + chunk->used;
    memcpy(copy, ZSTR_VAL(s), len);
    copy[len] = 0;
    chunk->used += len + 1;
    return copy;
}

/* A kept user-function span gets copies of the names now; discarded spans never pay for
 * them. The copies belong to the request's name pages, not to the node. */
static void span_names_fill(span_node *node)
{
    zend_function *func = node->func;
    node->func = NULL;
    if (!func || node->detail.function_name) {
        return;
    }
    span_detail *d = &node->detail;
    d->function_name = span_name_copy(func->common.function_name);
    d->constant_names |= SPAN_CONSTANT_FUNCTION_NAME;
    if (func->common.scope && func->common.scope->name) {
        d->class_name = span_name_copy(func->common.scope->name);
        d->constant_names |= SPAN_CONSTANT_CLASS_NAME;
    }
}

static int seq_descending(const void *a, const void *b)
{
    uint32_t x = (*(span_node *const *)a)->seq;
    uint32_t y = (*(span_node *const *)b)->seq;
    return x < y ? 1 : (x > y ? -1 : 0);
}

/* Spans still running outside the root's chain (calls in a suspended fiber) are
 * stopped before the root, innermost first, so the tree sent is complete. */
static void stray_spans_stop(span_node *root)
{
    size_t count = 0;
    for (span_pool_chunk *c = WYR_G(span_chunks); c; c = c->next) {
        span_node *nodes = chunk_nodes(c);
        for (uint32_t i = 0; i < c->used; i++) {
            if (nodes[i].state == SPAN_STATE_RUNNING && &nodes[i] != root) {
                count++;
            }
        }
    }
    if (count == 0) {
        return;
    }
    span_node **running = (span_node **)span_scratch_alloc(count * sizeof(span_node *));
    if (!running) {
        return;
    }
    size_t n = 0;
    for (span_pool_chunk *c = WYR_G(span_chunks); c; c = c->next) {
        span_node *nodes = chunk_nodes(c);
        for (uint32_t i = 0; i < c->used; i++) {
            if (nodes[i].state == SPAN_STATE_RUNNING && &nodes[i] != root) {
                running[n++] = &nodes[i];
            }
        }
    }
    qsort(running, n, sizeof(span_node *), seq_descending);
    for (size_t i = 0; i < n; i++) {
        span_stop(running[i]);
    }
    span_scratch_free(running, count * sizeof(span_node *));
}

void span_stop(span_node *node)
{
    if (node) {
        span_stop_inline(node);
    }
}

void span_stop_unusual(span_node *node)
{
    if (node->state != SPAN_STATE_RUNNING) {
        /* Already stopped (out of nesting order): only step past it. */
        if (WYR_G(current_span) == node) {
            WYR_G(current_span) = node->parent;
        }
        return;
    }
    /* The root: whatever still runs beside its chain stops first. */
    stray_spans_stop(node);
    WYR_G(current_span) = node->parent;
    node->end_ms = wyr_now_ms();
    span_stop_kept(node, (int64_t)(node->end_ms - node->start_ms));
}

/* The rest of the stop for a span the inline test did not drop. */
void span_stop_kept(span_node *node, int64_t duration)
{
    span_detail *d = &node->detail;
    if (span_is_discarded(node, duration)) {
        span_node_free(node);
        WYR_G(next_span_seq)--;
        WYR_G(held_span_count)--;
        return;
    }
    node->significant = (uint32_t)span_worth_keeping(duration, span_marks(node));
    if (WYR_G(next_span_seq) == node->seq + 1) {
        if (!span_component_is_php(d) && d->kind == 1 &&
            (float)duration > WYR_G(sql_stacktrace_threshold) * 1000.0f) {
            span_detail_set_stack_trace(d);
        }
    }
    span_names_fill(node);
    node->state = SPAN_STATE_FINISHED;
    node->next = WYR_G(finished_spans);
    WYR_G(finished_spans) = node;
    WYR_G(finished_span_count)++;
}

void root_span_start(void)
{
    span_node *node = span_node_new();
    if (!node) {
        return;
    }
    static const char main_name[] = "main";
    node->detail.function_name = (char *)main_name;
    node->detail.constant_names = SPAN_CONSTANT_FUNCTION_NAME;
    memcpy(node->detail.component, php_component, sizeof php_component);
    node->detail.operation_flag = 0;
    node->detail.keep_flag = 1;
    span_start(node);
    /* The root stands for the request itself: it does not count against the limit. */
    WYR_G(held_span_count)--;
    call_room_update();
    WYR_G(root_span) = node;
}

void span_ensure_id(span_node *node)
{
    if (node && node->detail.span_id[0] == 0) {
        hex_id_generate(16, node->detail.span_id);
    }
}

void finished_spans_push(span_node *node)
{
    if (!node) {
        return;
    }
    node->next = WYR_G(finished_spans);
    WYR_G(finished_spans) = node;
    WYR_G(finished_span_count)++;
    WYR_G(held_span_count)++;
    call_room_update();
}

/* Frees every node not yet on a free list (in the given states), then, when asked,
 * hands all chunks back. */
static void span_pool_sweep(int running_only)
{
    for (span_pool_chunk *c = WYR_G(span_chunks); c; c = c->next) {
        span_node *nodes = chunk_nodes(c);
        for (uint32_t i = 0; i < c->used; i++) {
            span_node *node = &nodes[i];
            if (node->state == SPAN_STATE_FREE) {
                continue;
            }
            if (running_only && node->state == SPAN_STATE_FINISHED) {
                continue;
            }
            span_node_free(node);
        }
    }
}

void open_spans_free_all(void)
{
    span_pool_sweep(1);
    WYR_G(current_span) = NULL;
    WYR_G(call_depth) = 0;
    WYR_G(call_room) = 0;
}

void finished_spans_free_all(void)
{
    span_node *node = WYR_G(finished_spans);
    while (node) {
        span_node *next = node->next;
        span_node_free(node);
        node = next;
    }
    WYR_G(finished_spans) = NULL;
    /* Whatever a bailout or an abandoned fiber left behind goes too, with the chunks. */
    span_pool_sweep(0);
    span_chunks_release();
    WYR_G(span_free_list) = NULL;
    WYR_G(span_reuse_list) = NULL;
    WYR_G(current_span) = NULL;
    WYR_G(root_span) = NULL;
    WYR_G(exception_record_count) = 0;
    WYR_G(open_frame_spans) = 0;
    WYR_G(held_span_count) = 0;
    WYR_G(call_depth) = 0;
    WYR_G(call_room) = 0;
}

static void prune_scratch_free(span_node **index, unsigned char *mark, span_node **kept_ancestor, uint32_t n)
{
    if (index) {
        span_scratch_free(index, n * sizeof(span_node *));
    }
    if (mark) {
        span_scratch_free(mark, n);
    }
    if (kept_ancestor) {
        span_scratch_free(kept_ancestor, n * sizeof(span_node *));
    }
}

void finished_spans_prune(void)
{
    uint32_t n = WYR_G(next_span_seq);
    if (n < 2) {
        return;
    }
    span_node **index = (span_node **)span_scratch_alloc(n * sizeof(span_node *));
    unsigned char *mark = (unsigned char *)span_scratch_alloc(n);
    span_node **kept_ancestor = (span_node **)span_scratch_alloc(n * sizeof(span_node *));
    if (!index || !mark || !kept_ancestor) {
        prune_scratch_free(index, mark, kept_ancestor, n);
        return;
    }
    for (span_node *node = WYR_G(finished_spans); node; node = node->next) {
        if (node->seq < n) {
            index[node->seq] = node;
        }
    }
    mark[0] = 1;
    for (uint32_t k = 1; k < n; k++) {
        span_node *node = index[k];
        if (node && (node->significant || (node->parent && node->parent->child_count >= 2))) {
            mark[k] = 1;
        }
    }
    /* A parent always started before its child, so walking up the numbers in order
     * gives every node its nearest kept ancestor from its parent's, without rewalking
     * long chains. */
    for (uint32_t k = 1; k < n; k++) {
        span_node *node = index[k];
        if (!node) {
            continue;
        }
        span_node *p = node->parent;
        span_node *found = NULL;
        while (p) {
            int indexed = p->seq < n && index[p->seq] == p && p->seq < k;
            if (indexed && mark[p->seq]) {
                found = p;
                break;
            }
            if (indexed) {
                found = kept_ancestor[p->seq];
                break;
            }
            p = p->parent;
        }
        kept_ancestor[k] = found ? found : index[0];
    }
    for (uint32_t k = 1; k < n; k++) {
        if (mark[k] && index[k]) {
            index[k]->parent = kept_ancestor[k];
        }
    }
    WYR_G(finished_spans) = NULL;
    uint32_t kept = 0;
    for (uint32_t k = 0; k < n; k++) {
        span_node *node = index[k];
        if (!node) {
            continue;
        }
        if (mark[k]) {
            node->seq = kept++;
            node->next = WYR_G(finished_spans);
            WYR_G(finished_spans) = node;
        } else {
            span_node_free(node);
        }
    }
    WYR_G(next_span_seq) = kept;
    WYR_G(finished_span_count) = kept;
    WYR_G(held_span_count) = kept - (index[0] && index[0] == WYR_G(root_span) ? 1 : 0);
    prune_scratch_free(index, mark, kept_ancestor, n);
}
