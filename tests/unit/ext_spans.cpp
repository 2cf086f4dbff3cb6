/*
 * The span model on hand-built trees inside the embedded engine's request: the keep-or-
 * drop rule at stop, number reuse, pruning, stops out of nesting order, and the span
 * record's members.
 */
#include "ext_engine_env.h"
#include "wyr_errors.h"
#include "wyr_payload.h"
#include "wyr_spans.h"
#include "wyr_strings.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

// Spans built here run inside the engine's request, with lists and numbering cleared before and
// after each test.
class SpanModel : public ::testing::Test {
protected:
    int32_t saved_threshold = 0;
    float saved_sql_threshold = 0;

    void SetUp() override
    {
        // span_node_new returns NULL outside a request (see NoNodeOutsideARequest), so every test
        // needs one active.
        ASSERT_EQ(WYR_G(request_active), 1u);
        reset();
        saved_threshold = WYR_G(method_threshold);
        saved_sql_threshold = WYR_G(sql_stacktrace_threshold);
        // A threshold of 1000 keeps a plain span below it, so an unflagged span in these tests is
        // dropped unless a flag or component keeps it.
        WYR_G(method_threshold) = 1000;
    }

    void TearDown() override
    {
        reset();
        WYR_G(method_threshold) = saved_threshold;
        WYR_G(sql_stacktrace_threshold) = saved_sql_threshold;
    }

    static void reset()
    {
        open_spans_free_all();
        finished_spans_free_all();
        WYR_G(next_span_seq) = 0;
        WYR_G(finished_span_count) = 0;
    }

    static span_node *start(const char *name, uint32_t keep = 0)
    {
        span_node *node = span_node_new();
        EXPECT_NE(node, nullptr);
        node->detail.function_name = str_dup(name);
        // Four bytes copy "PHP" with its NUL. This component alone does not keep a span, unlike
        // PDO or PHPX.
        memcpy(node->detail.component, "PHP", 4);
        node->detail.keep_flag = keep;
        span_start(node);
        return node;
    }

    /* Names of the finished list in the order they were pushed (the list is newest
     * first); after pruning that is sequence order. */
    static std::vector<std::string> finished()
    {
        std::vector<std::string> out;
        for (span_node *n = WYR_G(finished_spans); n; n = n->next) {
            // Inserting each at the front reverses the newest-first list. After stops of c then b,
            // the list is b→c and the result is {c, b}.
            out.insert(out.begin(), n->detail.function_name ? n->detail.function_name : "?");
        }
        return out;
    }
};

// A dropped span gives its number back only while it is the newest started: next_span_seq returns
// to 1, so b reuses 1.
TEST_F(SpanModel, InsignificantLeafIsDroppedAndGivesItsNumberBack)
{
    span_node *root = start("main", 1);
    span_node *a = start("a");
    EXPECT_EQ(a->seq, 1u);
    span_stop(a);
    EXPECT_EQ(WYR_G(next_span_seq), 1u);
    // Nothing is counted as finished, because a was dropped instead of finished.
    EXPECT_EQ(WYR_G(finished_span_count), 0u);
    EXPECT_EQ(WYR_G(current_span), root);
    EXPECT_EQ(root->child_count, 1u); // a dropped child still counts
    span_node *b = start("b");
    EXPECT_EQ(b->seq, 1u);
    span_node *c = start("c");
    span_stop(c);
    span_stop(b); // its only child was dropped: it is the last started again
    EXPECT_EQ(WYR_G(next_span_seq), 1u);
    EXPECT_TRUE(finished().empty());
}

// A kept child keeps its parent in the finished list without marking the parent significant. Such
// a parent can still be pruned later.
TEST_F(SpanModel, SpanWithAKeptDescendantStaysInsignificant)
{
    start("main", 1);
    span_node *a = start("a");
    span_node *b = start("b", 1);
    span_stop(b);
    span_stop(a);
    EXPECT_EQ(finished(), (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(a->significant, 0u);
    EXPECT_EQ(b->significant, 1u);
    EXPECT_EQ(WYR_G(finished_span_count), 2u);
}

struct significance_case {
    const char *what;
    std::function<void(span_node *)> set;
    int32_t threshold;
};

TEST_F(SpanModel, AnyFlagOtherComponentOrThresholdKeepsTheSpan)
{
    // Any one flag or a component other than "PHP" keeps a span. "PHPX" is kept, so the component
    // is compared whole. Thresholds 0 and -1 keep a span whose duration equals or exceeds them.
    const significance_case cases[] = {
        {"fault", [](span_node *n) { n->detail.fault_flag = 1; }, 1000},
        {"error", [](span_node *n) { n->detail.error_flag = 1; }, 1000},
        {"keep", [](span_node *n) { n->detail.keep_flag = 1; }, 1000},
        {"component", [](span_node *n) { memcpy(n->detail.component, "PDO", 4); }, 1000},
        {"component prefix", [](span_node *n) { memcpy(n->detail.component, "PHPX", 5); }, 1000},
        {"duration equal to threshold", [](span_node *) {}, 0},
        {"negative threshold", [](span_node *) {}, -1},
    };
    for (const auto &c : cases) {
        reset();
        WYR_G(method_threshold) = c.threshold;
        start("main", 1);
        span_node *n = start("x");
        c.set(n);
        span_stop(n);
        EXPECT_EQ(finished(), std::vector<std::string>{"x"}) << c.what;
        EXPECT_EQ(n->significant, 1u) << c.what;
    }
}

TEST_F(SpanModel, TheRootIsNeverDropped)
{
    // Even without a keep flag the root is finished. Afterwards no span is current.
    span_node *root = start("main"); // not even marked as kept
    span_stop(root);
    EXPECT_EQ(finished(), std::vector<std::string>{"main"});
    EXPECT_EQ(WYR_G(current_span), nullptr);
}

/* Stack text needs PHP frames: the query span is stopped from inside a user function,
 * through an internal function registered for the test. */
span_node *pending_query_span;

// Stopping the span from an internal function called by a user function puts both frames on the
// engine's stack when the trace is taken.
PHP_FUNCTION(wyr_unit_stop_query_span)
{
    ZEND_PARSE_PARAMETERS_NONE();
    span_stop(pending_query_span);
}

ZEND_BEGIN_ARG_INFO_EX(arginfo_wyr_unit_none, 0, 0, 0)
ZEND_END_ARG_INFO()

const zend_function_entry unit_functions[] = {ZEND_FE(wyr_unit_stop_query_span, arginfo_wyr_unit_none)
                                                  ZEND_FE_END};

// Functions are registered and the caller is defined only once per process, because they stay in
// the function table after the first run.
TEST_F(SpanModel, SlowQueryGetsStackTextOnlyAboveTheThreshold)
{
    if (!zend_hash_str_exists(CG(function_table), "wyr_unit_stop_query_span",
                              sizeof("wyr_unit_stop_query_span") - 1)) {
        ASSERT_EQ(zend_register_functions(NULL, unit_functions, NULL, MODULE_TEMPORARY), SUCCESS);
        ASSERT_TRUE(wyr_test_run("function wyr_unit_query_caller() { wyr_unit_stop_query_span(); }"));
    }
    // Only the first case is captured: threshold 0 against a zero-length span is not exceeded, and
    // kind 2 or the PHP component get no text even at -1.
    const struct {
        float threshold;
        uint32_t kind;
        const char *component;
        int captured;
    } cases[] = {
        {-1.0f, 1, "MySQL", 1},
        {0.0f, 1, "MySQL", 0},
        {-1.0f, 2, "MySQL", 0},
        {-1.0f, 1, "PHP", 0},
    };
    /* The caller's own call must not become a span started inside the query's. */
    int32_t saved_limit = WYR_G(span_limit);
    WYR_G(span_limit) = 0;
    for (const auto &c : cases) {
        reset();
        WYR_G(sql_stacktrace_threshold) = c.threshold;
        span_node *n = span_node_new();
        memcpy(n->detail.component, c.component, strlen(c.component) + 1);
        n->detail.kind = c.kind;
        n->detail.keep_flag = 1;
        span_start(n);
        pending_query_span = n;
        ASSERT_TRUE(wyr_test_run("wyr_unit_query_caller();"));
        // The PHP call must have finished the query span, so the stack text was taken at that
        // stop.
        ASSERT_EQ(n->state, (uint32_t)SPAN_STATE_FINISHED);
        if (c.captured) {
            ASSERT_NE(n->detail.stack_trace, nullptr);
            // rfind from position 0 checks a prefix: the text must start with the stopping
            // function's frame and then the caller's frame.
            EXPECT_EQ(std::string(n->detail.stack_trace)
                          .rfind("[\"\",\"wyr_unit_stop_query_span\",\"wyr unit test\",1],"
                                 "[\"\",\"wyr_unit_query_caller\",",
                                 0),
                      0u)
                << n->detail.stack_trace;
        } else {
            EXPECT_EQ(n->detail.stack_trace, nullptr) << c.component << c.kind << c.threshold;
        }
    }
    WYR_G(span_limit) = saved_limit;
}

// a and b are unflagged only children, so pruning removes them. c moves up to the root and is
// renumbered 1, leaving two spans and next_span_seq 2.
TEST_F(SpanModel, PruningAChainOfOnlyChildren)
{
    span_node *root = start("main", 1);
    span_node *a = start("a");
    span_node *b = start("b");
    span_node *c = start("c", 1);
    span_stop(c);
    span_stop(b);
    span_stop(a);
    span_stop(root);
    EXPECT_EQ(finished(), (std::vector<std::string>{"c", "b", "a", "main"}));
    finished_spans_prune();
    // After pruning, the list is in sequence order, root first.
    EXPECT_EQ(finished(), (std::vector<std::string>{"main", "c"}));
    EXPECT_EQ(c->seq, 1u);
    EXPECT_EQ(c->parent, root);
    EXPECT_EQ(WYR_G(next_span_seq), 2u);
    EXPECT_EQ(WYR_G(finished_span_count), 2u);
}

// p is its parent's only child and is removed. q was one of two children p started (s was
// dropped), so q stays and moves under the root with r below it.
TEST_F(SpanModel, PruningKeepsAChildOfAParentWithTwoChildren)
{
    span_node *root = start("main", 1);
    span_node *p = start("p");
    span_node *q = start("q");
    span_node *r = start("r", 1);
    span_stop(r);
    span_stop(q);
    span_node *s = start("s");
    span_stop(s); // dropped at stop; p still started two children
    span_stop(p);
    span_stop(root);
    finished_spans_prune();
    EXPECT_EQ(finished(), (std::vector<std::string>{"main", "q", "r"}));
    EXPECT_EQ(q->parent, root);
    EXPECT_EQ(r->parent, q);
    EXPECT_EQ(q->seq, 1u);
    EXPECT_EQ(r->seq, 2u);
}

// With one finished span there is nothing to prune, and the numbering stays as it was.
TEST_F(SpanModel, PruningFewerThanTwoSpansChangesNothing)
{
    span_node *root = start("main", 1);
    span_stop(root);
    finished_spans_prune();
    EXPECT_EQ(finished(), std::vector<std::string>{"main"});
    EXPECT_EQ(WYR_G(next_span_seq), 1u);
}

// Stopping a while b still runs finishes a and moves current to a's parent, the root.
TEST_F(SpanModel, StopsOutOfNestingOrderNeitherRepeatNorLoop)
{
    span_node *root = start("main", 1);
    span_node *a = start("a", 1);
    span_node *b = start("b", 1);
    span_stop(a); // out of order: b still runs
    EXPECT_EQ(WYR_G(current_span), root);
    WYR_G(current_span) = b;
    span_stop(b);
    // b's parent a is already finished, so the next stop skips over it to the root without
    // finishing a again.
    EXPECT_EQ(WYR_G(current_span), a); // finished: request end steps past it
    int stops = 0;
    // The bound of 10 turns an endless loop into a failed count instead of a hung test. Exactly
    // two stops, a then the root, empty the chain.
    while (WYR_G(current_span) && stops < 10) {
        span_stop(WYR_G(current_span));
        stops++;
    }
    EXPECT_EQ(stops, 2);
    EXPECT_EQ(finished(), (std::vector<std::string>{"a", "b", "main"}));
    EXPECT_EQ(WYR_G(finished_span_count), 3u);
}

TEST_F(SpanModel, SpansRunningOffTheRootsChainStopBeforeTheRoot)
{
    // root_span_start makes the root "main" and leaves it current. The spans below chain off it.
    root_span_start();
    span_node *root = WYR_G(current_span);
    span_node *f = start("starter", 1);
    span_node *g = start("in_fiber", 1);
    span_node *h = start("deeper", 1);
    /* The fiber is suspended and its starter returned: only the root is current. */
    WYR_G(current_span) = root;
    f->state = SPAN_STATE_RUNNING;
    // Stopping the root first finishes the spans still running below it, deepest first, then the
    // root itself, which ends at the head of the finished list.
    span_stop(root);
    EXPECT_EQ(finished(), (std::vector<std::string>{"deeper", "in_fiber", "starter", "main"}));
    EXPECT_EQ(WYR_G(current_span), nullptr);
    EXPECT_EQ(WYR_G(finished_spans), root);
    (void)g;
    (void)h;
}

TEST_F(SpanModel, EnsureIdFillsOnlyAnEmptyId)
{
    span_node *n = start("main", 1);
    // The id filled in is 16 lowercase hex characters. A second call keeps it, and a NULL node is
    // accepted.
    span_ensure_id(n);
    std::string id = n->detail.span_id;
    EXPECT_EQ(id.size(), 16u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    span_ensure_id(n);
    EXPECT_EQ(id, n->detail.span_id);
    span_ensure_id(NULL);
}

TEST_F(SpanModel, NoNodeOutsideARequest)
{
    // The flag is restored before the check, so a failing expectation cannot leave the request
    // marked inactive.
    WYR_G(request_active) = 0;
    span_node *n = span_node_new();
    WYR_G(request_active) = 1;
    EXPECT_EQ(n, nullptr);
}

struct serialize_case {
    const char *what;
    std::function<void(span_node *, span_node *)> set;
    const char *expected;
};

TEST_F(SpanModel, SpanRecordMembersInOrderAndOnlyWhenSet)
{
    // st, et and mo come from start_ms, end_ms and seq, and always lead the record. Every other
    // member is written only when set.
    const char *base = "\"st\":100,\"et\":250,\"mo\":3";
    const serialize_case cases[] = {
        {"bare", [](span_node *, span_node *) {}, ""},
        {"function", [](span_node *n, span_node *) { n->detail.function_name = str_dup("f"); },
         ",\"fn\":\"f\""},
        {"method escaped",
         [](span_node *n, span_node *) {
             n->detail.class_name = str_dup("Ns\\C");
             n->detail.function_name = str_dup("m\"");
         },
         ",\"fn\":\"Ns\\\\C::m\\\"\""},
        {"flags",
         [](span_node *n, span_node *) {
             memcpy(n->detail.component, "HTTP", 5);
             n->detail.keep_flag = n->detail.operation_flag = n->detail.async_flag = 1;
             n->detail.fault_flag = n->detail.error_flag = 1;
         },
         ",\"pr\":1,\"cn\":\"HTTP\",\"ex\":1,\"ar\":true,\"if\":1,\"ie\":1"},
        {"ids",
         [](span_node *n, span_node *p) {
             strcpy(n->detail.span_id, "00000000000000aa");
             strcpy(p->detail.span_id, "00000000000000bb");
             n->parent = p;
         },
         ",\"si\":\"00000000000000aa\",\"psi\":\"00000000000000bb\""},
        {"parent without id", [](span_node *n, span_node *p) { n->parent = p; }, ""},
        {"host over url, empty query, negative port",
         [](span_node *n, span_node *) {
             n->detail.query = str_dup("");
             n->detail.host = str_dup("db");
             n->detail.url = str_dup("http://x/");
             n->detail.port = -5;
             n->detail.database = str_dup("d");
         },
         ",\"qs\":\"\",\"hn\":\"db\",\"pn\":-5,\"dn\":\"d\""},
        {"url only and status",
         [](span_node *n, span_node *) {
             n->detail.url = str_dup("http://x/a");
             n->detail.http_status = 404;
         },
         ",\"esc\":404,\"hn\":\"http:\\/\\/x\\/a\""},
        {"headers raw",
         [](span_node *n, span_node *) {
             n->detail.request_headers_json = str_dup("{\"a\":\"b\"}");
             n->detail.response_headers_json = str_dup("[]");
         },
         ",\"erqh\":{\"a\":\"b\"},\"ersh\":[]"},
        {"records and stack",
         [](span_node *n, span_node *) {
             error_record_append("ERROR", "f.php", 3, 7, "Notice", "one", &n->detail);
             error_record_append(NULL, NULL, -1, 8, "Warning", "two", &n->detail);
             n->detail.stack_trace = str_dup("[\"\",\"f\",\"x\",1]");
         },
         ",\"ei\":[{\"err_clz\":\"ERROR\",\"filename\":\"f.php\",\"linenumber\":3,\"time\":7,"
         "\"level\":\"Notice\",\"str\":\"one\"},{\"linenumber\":-1,\"time\":8,\"level\":\"Warning\","
         "\"str\":\"two\"}],\"mst\":[[\"\",\"f\",\"x\",1]]"},
    };
    for (const auto &c : cases) {
        reset();
        // These nodes are never started or stopped, so they stay off both lists and are freed
        // directly after each case.
        span_node *parent = span_node_new();
        span_node *n = span_node_new();
        n->seq = 3;
        n->start_ms = 100;
        n->end_ms = 250;
        c.set(n, parent);
        smart_str out = {};
        span_serialize(n, &out);
        smart_str_0(&out);
        EXPECT_EQ(std::string(ZSTR_VAL(out.s)), std::string(base) + c.expected) << c.what;
        smart_str_free(&out);
        span_node_free(n);
        span_node_free(parent);
    }
}

} // namespace
