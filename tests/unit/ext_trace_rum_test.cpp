/* Header lookup of the incoming trace context, and the snippet output handler, inside the
 * embedded engine with hand-made request headers, response headers and chunks. */
#include "ext_engine_env.h"
#include "wyr_engine.h"
#include "wyr_rum.h"
#include "wyr_strings.h"
#include "wyr_trace_context.h"

#include <gtest/gtest.h>

extern "C" {
#include "main/php_output.h"
}

#include <stdint.h>
#include <string.h>
#include <string>
#include <vector>

namespace {

// TRACE_A and PARENT_A are the trace and parent ids carried inside VALID_A. VALID_B carries
// different ones, so a case shows which header was read.
const char *const TRACE_A = "0af7651916cd43dd8448eb211c80319c";
const char *const PARENT_A = "b7ad6b7169203331";
const char *const VALID_A = "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01";
const char *const VALID_B = "00-11111111111111111111111111111111-2222222222222222-01";

/* Runs the three request-start steps over the headers made by a PHP expression. */
struct TraceContextRun {
    std::string trace_id;
    std::string parent_span_id;
    uint32_t trusted;
    std::string flow;
    uint32_t async;
};

// The three steps run in order: trust is decided before the origin header is read, and the origin
// is taken only when the request is trusted.
TraceContextRun trace_context_run(const char *headers_php, const char *license_key)
{
    zval *headers = zval_new();
    EXPECT_TRUE(wyr_test_eval(headers_php, headers)) << headers_php;
    zval *saved_headers = WYR_G(request_headers);
    char *saved_key = WYR_G(license_key);
    uint32_t saved_json = WYR_G(json_decode_available);
    WYR_G(request_headers) = headers;
    WYR_G(license_key) = (char *)license_key;
    // Set to 1 so the origin's JSON is parsed in every case.
    WYR_G(json_decode_available) = 1;
    WYR_G(trace_id)[0] = 0;
    WYR_G(parent_span_id)[0] = 0;
    WYR_G(origin_trusted) = 0;
    WYR_G(origin_async) = 0;

    trace_origin_trust_check();
    trace_context_read();
    trace_origin_read();

    TraceContextRun out = {WYR_G(trace_id), WYR_G(parent_span_id), WYR_G(origin_trusted),
                           WYR_G(origin_flow) ? WYR_G(origin_flow) : "<none>", WYR_G(origin_async)};
    // The flow is the only string the steps allocate, and it is freed here so no case sees the
    // previous one's.
    free_and_null(&WYR_G(origin_flow));
    WYR_G(request_headers) = saved_headers;
    WYR_G(license_key) = saved_key;
    WYR_G(json_decode_available) = saved_json;
    zval_free(&headers);
    return out;
}

bool is_new_id(const std::string &id)
{
    // A generated trace id is 32 lowercase hex characters and must not be the incoming one.
    return id.size() == 32 && id.find_first_not_of("0123456789abcdef") == std::string::npos && id != TRACE_A;
}

TEST(TraceContext, HeaderNamesMatchInAnyCaseExactPreferred)
{
    const struct {
        std::string headers;
        const char *trace; /* NULL: a new trace */
    } cases[] = {
        {std::string("['traceparent' => '") + VALID_A + "']", TRACE_A},
        {std::string("['Traceparent' => '") + VALID_A + "']", TRACE_A},
        {std::string("['tRaCePaReNt' => '") + VALID_A + "']", TRACE_A},
        /* The exact spelling wins wherever it stands. */
        {std::string("['Traceparent' => '") + VALID_B + "', 'traceparent' => '" + VALID_A + "']", TRACE_A},
        {std::string("['traceparent' => '") + VALID_A + "', 'TRACEPARENT' => '" + VALID_B + "']", TRACE_A},
        /* Otherwise the first spelling in the request. */
        {std::string("['TRACEPARENT' => '") + VALID_A + "', 'Traceparent' => '" + VALID_B + "']", TRACE_A},
        /* Only a text value counts. */
        {std::string("['traceparent' => 55, 'Traceparent' => '") + VALID_A + "']", TRACE_A},
        {std::string("['traceparent' => ['") + VALID_A + "']]", NULL},
        {std::string("[0 => '") + VALID_A + "']", NULL},
        {std::string("['traceparent ' => '") + VALID_A + "']", NULL},
        {std::string("['x-traceparent' => '") + VALID_A + "']", NULL},
        {"[]", NULL},
        {"'not an array'", NULL},
    };
    for (auto &c : cases) {
        // Every case uses the same key, so only the headers vary.
        TraceContextRun r = trace_context_run(c.headers.c_str(), "0123456789abcdef-key-abc123456789");
        if (c.trace) {
            EXPECT_EQ(r.trace_id, c.trace) << c.headers;
            EXPECT_EQ(r.parent_span_id, PARENT_A) << c.headers;
        } else {
            EXPECT_TRUE(is_new_id(r.trace_id)) << c.headers << " -> " << r.trace_id;
            EXPECT_EQ(r.parent_span_id, "") << c.headers;
        }
    }
}

TEST(TraceContext, TraceparentWithNulIsMalformed)
{
    // The NUL replaces the last character of the parent id, so the length is unchanged, yet the
    // value is refused and a new trace begins.
    TraceContextRun r = trace_context_run(
        "['traceparent' => \"00-0af7651916cd43dd8448eb211c80319c-b7ad6b716920333\\0-01\"]", "k");
    EXPECT_TRUE(is_new_id(r.trace_id));
    EXPECT_EQ(r.parent_span_id, "");
}

// Trust needs the id header to be a string matching the key. An id one character short, the whole
// of a short key, an empty key, an id with a NUL or an integer id are refused, and the origin is
// then ignored.
TEST(TraceContext, TrustAndOrigin)
{
    const char *key = "0123456789abcdef-key-abc123456789";
    const struct {
        const char *headers;
        const char *key;
        uint32_t trusted;
        const char *flow;
        uint32_t async;
    } cases[] = {
        {"['X-Orvekt-Id' => 'abc123456789', 'X-Orvekt-Origin' => '{\"flow\":\"a;b;\",\"async\":true}']", key,
         1, "a;b;", 1},
        {"['x-orvekt-id' => 'abc123456789', 'x-orvekt-origin' => '{\"flow\":\"\"}']", key, 1, "", 0},
        {"['X-Orvekt-Id' => 'abc123456789', 'X-Orvekt-Origin' => '{\"flow\":[1],\"async\":false}']", key, 1,
         "<none>", 0},
        {"['X-Orvekt-Id' => 'abc123456789', 'X-Orvekt-Origin' => '[\"a;\", true]']", key, 1, "<none>", 0},
        {"['X-Orvekt-Id' => \"abc123456789\\0\", 'X-Orvekt-Origin' => '{\"flow\":\"a;\"}']", key, 0, "<none>",
         0},
        {"['X-Orvekt-Id' => 'bc123456789', 'X-Orvekt-Origin' => '{\"flow\":\"a;\"}']", key, 0, "<none>", 0},
        {"['X-Orvekt-Id' => 'shortkey123', 'X-Orvekt-Origin' => '{\"flow\":\"a;\"}']", "shortkey123", 0,
         "<none>", 0},
        {"['X-Orvekt-Id' => '', 'X-Orvekt-Origin' => '{\"flow\":\"a;\"}']", "", 0, "<none>", 0},
        {"['X-Orvekt-Id' => 12, 'X-Orvekt-Origin' => '{\"flow\":\"a;\"}']", "key-12", 0, "<none>", 0},
    };
    for (auto &c : cases) {
        TraceContextRun r = trace_context_run(c.headers, c.key);
        EXPECT_EQ(r.trusted, c.trusted) << c.headers;
        EXPECT_EQ(r.flow, c.flow) << c.headers;
        EXPECT_EQ(r.async, c.async) << c.headers;
    }
}

/* ---- the output handler ------------------------------------------------------------------ */

void response_headers_set(const std::vector<const char *> &lines, int default_type)
{
    // Every header is dropped first, so each case sees only its own lines.
    sapi_header_op(SAPI_HEADER_DELETE_ALL, NULL);
    SG(sapi_headers).send_default_content_type = 1;
    for (const char *line : lines) {
        sapi_header_line ctr = {};
        ctr.line = line;
        ctr.line_len = strlen(line);
        sapi_header_op(SAPI_HEADER_REPLACE, &ctr);
    }
    // With default_type 0, send_default_content_type is cleared after the lines are added. This
    // models a response whose default type was removed.
    if (!default_type) {
        SG(sapi_headers).send_default_content_type = 0;
    }
}

// The marker is compared by value against expect, not by address.
const char *const PASS = "<pass>";

struct HandlerCase {
    const char *name;
    std::vector<const char *> headers;
    int default_type;
    std::string chunk;
    // Handing over fewer bytes than chunk holds checks that the handler looks only at the given
    // length.
    size_t len; /* bytes of chunk handed over; SIZE_MAX: all */
    // PHP output handler flags: CLEAN, FLUSH and FINAL.
    int mode;
    const char *snippet;
    // The injected flag's value before the call. Once it is 1, no snippet is inserted.
    uint32_t injected;
    std::string expect; /* PASS: chunk passes unchanged */
};

TEST(RumHandler, InsertsOnceBeforeTheFirstHeadEnd)
{
    const std::string nul_page("<head>\0<b>\0</head>", 18);
    const std::vector<const char *> HTML = {"Content-Type: text/html"};
    // The snippet goes before the first "</head>" in any case, once. It is inserted only when an
    // explicit Content-Type is exactly text/html and no Content-Length is set. A CLEAN call passes
    // even together with FINAL.
    const std::vector<HandlerCase> cases = {
        {"explicit html",
         {"Content-Type: text/html"},
         1,
         "<head></HEAD><x>",
         SIZE_MAX,
         0,
         "S",
         0,
         "<head>S</HEAD><x>"},
        /* The default type is not among the headers set so far. */
        {"default type", {}, 1, "a</head>b</head>", SIZE_MAX, 0, "SN", 0, PASS},
        {"type removed", {}, 0, "a</head>", SIZE_MAX, 0, "S", 0, PASS},
        {"default of other headers", {"X-A: 1"}, 1, "</head>", SIZE_MAX, 0, "S", 0, PASS},
        {"html among other headers",
         {"X-A: 1", "Content-Type: text/html"},
         0,
         "</head>",
         SIZE_MAX,
         0,
         "S",
         0,
         "S</head>"},
        {"length given",
         {"Content-Type: text/html", "Content-Length: 9"},
         1,
         "</head>",
         SIZE_MAX,
         0,
         "S",
         0,
         PASS},
        {"length, default type", {"content-length: 9"}, 1, "</head>", SIZE_MAX, 0, "S", 0, PASS},
        {"other type", {"Content-Type: application/xhtml+xml"}, 1, "</head>", SIZE_MAX, 0, "S", 0, PASS},
        {"type in capitals", {"Content-Type: Text/HTML"}, 1, "</head>", SIZE_MAX, 0, "S", 0, PASS},
        {"nul bytes before the tag", HTML, 1, nul_page, SIZE_MAX, 0, "S", 0,
         std::string("<head>\0<b>\0S</head>", 19)},
        {"tag ends the chunk", HTML, 1, "</head>XYZ", 7, 0, "S", 0, "S</head>"},
        {"tag cut by the chunk end", HTML, 1, "ab</head>", 8, 0, "S", 0, PASS},
        {"no tag", HTML, 1, "<head><body>", SIZE_MAX, 0, "S", 0, PASS},
        {"empty chunk", HTML, 1, "", SIZE_MAX, 0, "S", 0, PASS},
        {"clean", HTML, 1, "</head>", SIZE_MAX, PHP_OUTPUT_HANDLER_CLEAN, "S", 0, PASS},
        {"clean at the end", HTML, 1, "</head>", SIZE_MAX,
         PHP_OUTPUT_HANDLER_CLEAN | PHP_OUTPUT_HANDLER_FINAL, "S", 0, PASS},
        {"flush", HTML, 1, "</head>", SIZE_MAX, PHP_OUTPUT_HANDLER_FLUSH, "S", 0, "S</head>"},
        {"final", HTML, 1, "</head>", SIZE_MAX, PHP_OUTPUT_HANDLER_FINAL, "S", 0, "S</head>"},
        {"already injected", HTML, 1, "</head>", SIZE_MAX, 0, "S", 1, PASS},
        {"empty snippet", HTML, 1, "</head>", SIZE_MAX, 0, "", 0, PASS},
        {"no snippet", HTML, 1, "</head>", SIZE_MAX, 0, NULL, 0, PASS},
    };
    for (const HandlerCase &c : cases) {
        response_headers_set(c.headers, c.default_type);
        free_and_null(&WYR_G(rum_snippet));
        WYR_G(rum_snippet) = c.snippet ? str_dup(c.snippet) : NULL;
        WYR_G(rum_injected) = c.injected;
        /* A heap copy of exactly the bytes handed over, so reading past them is caught. */
        size_t len = c.len == SIZE_MAX ? c.chunk.size() : c.len;
        // At least one byte is allocated, so an empty chunk still has a buffer to free.
        char *chunk = (char *)emalloc(len ? len : 1);
        memcpy(chunk, c.chunk.data(), len);
        // Seeded values show whether the handler wrote its outputs at all.
        char *out = (char *)"untouched";
        size_t out_len = 99;
        rum_output_handler(chunk, len, &out, &out_len, c.mode);
        if (c.expect == PASS) {
            // A pass with a snippet set writes NULL and 0. With no snippet the outputs are left
            // untouched.
            if (c.snippet) {
                EXPECT_EQ(out, nullptr) << c.name;
                EXPECT_EQ(out_len, 0u) << c.name;
            } else {
                EXPECT_STREQ(out, "untouched") << c.name;
            }
            EXPECT_EQ(WYR_G(rum_injected), c.injected) << c.name;
        } else {
            ASSERT_NE(out, nullptr) << c.name;
            EXPECT_EQ(std::string(out, out_len), c.expect) << c.name;
            // Inserted output is NUL-terminated and allocated with emalloc, so it is freed with
            // efree.
            EXPECT_EQ(out[out_len], 0) << c.name;
            EXPECT_EQ(WYR_G(rum_injected), 1u) << c.name;
            efree(out);
        }
        efree(chunk);
    }
    free_and_null(&WYR_G(rum_snippet));
    WYR_G(rum_injected) = 0;
    response_headers_set({}, 1);
}

TEST(RumHandler, SizeThatWouldOverflowPassesUnread)
{
    response_headers_set({}, 1);
    WYR_G(rum_snippet) = str_dup("SNIPPET");
    WYR_G(rum_injected) = 0;
    char chunk[8] = "</head>";
    char *out = (char *)"untouched";
    size_t out_len = 99;
    // SIZE_MAX-3 plus the 7-byte "SNIPPET" would wrap around, so the handler must pass without
    // reading the 8-byte buffer and leave the flag at 0.
    rum_output_handler(chunk, SIZE_MAX - 3, &out, &out_len, 0);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(out_len, 0u);
    EXPECT_EQ(WYR_G(rum_injected), 0u);
    free_and_null(&WYR_G(rum_snippet));
}

} // namespace
