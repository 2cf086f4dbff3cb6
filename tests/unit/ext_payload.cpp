/*
 * The transaction record's members that come from fields other features fill (custom
 * name, session id, parameters, origin, incoming parent id, CPU time), read back from a
 * data-port listener on loopback.
 */
#include "ext_engine_env.h"
#include "wyr_engine.h"
#include "wyr_payload.h"
#include "wyr_spans.h"
#include "wyr_strings.h"
#include "wyr_transport.h"

#include <gtest/gtest.h>

extern "C" {
#include "ext/standard/base64.h"
}

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <errno.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

/* A socket listening on a free loopback port, the port written to *port. */
int loopback_listener(int32_t *port)
{
    // A listener must be created before any send, because the sender connects to whatever port
    // WYR_G(data_port) holds at that moment.
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    // sin_port stays zero, so bind picks a free port and two runs never need the same one.
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // EXPECT rather than ASSERT: a helper that returns a value cannot use ASSERT, so a failure is
    // recorded and the caller's checks fail next.
    EXPECT_EQ(bind(listener, (sockaddr *)&addr, sizeof addr), 0);
    EXPECT_EQ(listen(listener, 4), 0);
    // getsockname reads back the port the kernel chose at bind, which is what gets written to
    // *port.
    EXPECT_EQ(getsockname(listener, (sockaddr *)&addr, &len), 0);
    *port = ntohs(addr.sin_port);
    return listener;
}

/* Sends the record of the current state and returns the decoded document. */
std::string send_and_receive()
{
    // The data port is pointed at the listener only around the send and then restored, so later
    // code in the process sees the configured port again.
    int32_t saved_port = WYR_G(data_port);
    int listener = loopback_listener(&WYR_G(data_port));
    // Nobody reads while this runs: accept and read come only after it returns, so this path needs
    // the whole record to fit in the kernel's socket buffers. Receiver covers larger records.
    transaction_payload_send();
    WYR_G(data_port) = saved_port;
    // The connection made during the send waits in the listen backlog until here. If accept fails,
    // the loop is skipped and the empty-line expectation reports it.
    int c = accept(listener, NULL, NULL);
    std::string line;
    char buf[4096];
    ssize_t n;
    // Reads until end of stream, which comes when the sender closes its side, or until a read
    // error.
    while (c >= 0 && (n = read(c, buf, sizeof buf)) > 0) {
        line.append(buf, (size_t)n);
    }
    if (c >= 0) {
        close(c);
    }
    close(listener);
    // The wire format is one base64 line: the only newline must be the last byte.
    EXPECT_FALSE(line.empty());
    EXPECT_EQ(line.back(), '\n');
    EXPECT_EQ(line.find('\n'), line.size() - 1);
    // The trailing newline is cut off before decoding. The final argument 1 asks for strict
    // decoding, so characters outside the base64 alphabet yield NULL.
    zend_string *doc = php_base64_decode_ex((const unsigned char *)line.data(), line.size() - 1, 1);
    EXPECT_NE(doc, nullptr);
    // On a failed decode the helper returns an empty document, so the callers' searches fail and
    // print it rather than crashing.
    std::string out = doc ? std::string(ZSTR_VAL(doc), ZSTR_LEN(doc)) : "";
    if (doc) {
        zend_string_release(doc);
    }
    return out;
}

// Builds {key: [element]}, the one-element list shape the record shows, e.g. list_of("avg", 1.5)
// gives {"avg":[1.5]}. add_next_index_zval takes over element's reference without adding one.
// TearDown frees the returned array from the global it is stored in.
zval *list_of(const char *key, zval *element)
{
    zval *outer = zval_new_array();
    zval inner;
    array_init(&inner);
    add_next_index_zval(&inner, element);
    add_assoc_zval(outer, key, &inner);
    return outer;
}

// One setting of the globals plus the texts its record must and must not contain.
struct member_case {
    const char *what;
    std::function<void()> set;
    // Each text is searched for after the end of the previous match, so order matters and the
    // matches cannot overlap.
    std::vector<std::string> in_order; /* texts expected in the document, in this order */
    // Each of these must not appear anywhere in the document.
    std::vector<std::string> absent;
};

// Each run of the send sees exactly one finished span, the root, and no leftover fields from an
// earlier case.
class TransactionRecord : public ::testing::Test {
protected:
    void SetUp() override
    {
        open_spans_free_all();
        finished_spans_free_all();
        WYR_G(next_span_seq) = 0;
        WYR_G(finished_span_count) = 0;
        // Starting and then stopping the root leaves "main" as the only finished span. The
        // parent-id case expects exactly that one entry in span_info.
        root_span_start();
        span_stop(WYR_G(current_span));
    }

    void TearDown() override
    {
        // Frees every string and array global that a case may set, so the next case starts with
        // none of them.
        free_and_null(&WYR_G(custom_transaction_name));
        free_and_null(&WYR_G(session_id));
        free_and_null(&WYR_G(origin_flow));
        free_and_null(&WYR_G(normalised_transaction_name));
        zval_free(&WYR_G(app_param_sums));
        zval_free(&WYR_G(app_param_averages));
        zval_free(&WYR_G(custom_params));
        // transaction_type goes back to 1 because the background case sets it to 0. parent_span_id
        // is cleared by putting a NUL in its first byte.
        WYR_G(origin_async) = 0;
        WYR_G(parent_span_id)[0] = 0;
        WYR_G(transaction_type) = 1;
        finished_spans_free_all();
        WYR_G(next_span_seq) = 0;
        WYR_G(finished_span_count) = 0;
    }
};

TEST_F(TransactionRecord, MembersFromTheirFields)
{
    // A NULL session id is left out of the record entirely, while an empty one is written as ""
    // (compare the first two cases).
    const member_case cases[] = {
        {"nothing set",
         [] {},
         {"{\"apm\":{\"data\":true,\"application_info\":{\"application_type\":\"PHP\",",
          "\"transaction_info\":{\"t_name\":", "\"origin\":{\"async\":false}}", "\"app_parameters\":{}}}"},
         {"session_id", "custom_params", "normalised_tname", "\"psi\""}},
        {"custom name, session id empty, normalised name",
         [] {
             WYR_G(custom_transaction_name) = str_dup("/custom");
             // An empty string, not NULL, so the member must appear with an empty value.
             WYR_G(session_id) = str_dup("");
             WYR_G(normalised_transaction_name) = str_dup("/norm");
         },
         {"\"t_name\":\"\\/custom\",\"normalised_tname\":\"\\/norm\"",
          "\"trace_id\":", ",\"session_id\":\"\""},
         {}},
        {"background run names itself after php_self",
         [] {
             // Type 0 takes t_name from php_self, and the HTTP members must be left out.
             WYR_G(transaction_type) = 0;
             strcpy(WYR_G(php_self), "/srv/job.php");
         },
         {"\"t_name\":\"\\/srv\\/job.php\"", "\"transaction_type\":0"},
         {"httpcode", "http_headers", "http_resp_headers"}},
        {"only averages",
         [] {
             zval v;
             ZVAL_DOUBLE(&v, 1.5);
             // Only averages set: "average" appears and "sum" must not.
             WYR_G(app_param_averages) = list_of("avg", &v);
         },
         {"\"app_parameters\":{\"average\":{\"avg\":[1.5]},\"data\":true}}"},
         {"\"sum\""}},
        {"sums and averages, an empty one still counts",
         [] {
             zval v;
             ZVAL_LONG(&v, 3);
             WYR_G(app_param_sums) = list_of("n", &v);
             // An empty array still counts as set. It is written as [] because an empty engine
             // array encodes as a JSON list.
             WYR_G(app_param_averages) = zval_new_array();
         },
         {"\"app_parameters\":{\"sum\":{\"n\":[3]},\"average\":[],\"data\":true}}"},
         {}},
        {"custom params and a trusted origin",
         [] {
             zval v;
             ZVAL_STRING(&v, "blue");
             WYR_G(custom_params) = list_of("colour", &v);
             // With origin_async 1 and a flow, the origin object carries both async true and the
             // flow text.
             WYR_G(origin_async) = 1;
             WYR_G(origin_flow) = str_dup("f-1");
         },
         {"\"custom_params\":{\"colour\":[\"blue\"]},\"origin\":{\"async\":true,\"flow\":\"f-1\"}}"},
         {}},
        {"incoming parent id on the root",
         [] { strcpy(WYR_G(parent_span_id), "00f067aa0ba902b7"); },
         {"\"span_info\":[{\"st\":", "\"fn\":\"main\",\"cn\":\"PHP\",\"si\":\"",
          "\",\"psi\":\"00f067aa0ba902b7\"}]}"},
         {}},
        {"CPU time", [] { WYR_G(cpu_time)->cpu_ms = 1234; }, {"\"cputime\":1234,\"memalloc\":"}, {}},
    };
    // TearDown and SetUp are called by hand so each case starts clean. The fixture still runs them
    // once around the whole test as well.
    for (const auto &c : cases) {
        TearDown();
        SetUp();
        c.set();
        std::string doc = send_and_receive();
        size_t at = 0;
        for (const auto &text : c.in_order) {
            size_t found = doc.find(text, at);
            EXPECT_NE(found, std::string::npos) << c.what << ": " << text << "\n" << doc;
            if (found != std::string::npos) {
                // Advances past the match, so the next text must follow this one.
                at = found + text.size();
            }
        }
        for (const auto &text : c.absent) {
            EXPECT_EQ(doc.find(text), std::string::npos) << c.what << ": " << text << "\n" << doc;
        }
        zval decoded;
        // JSON_THROW_ON_ERROR turns a malformed document into an exception instead of null. The
        // comparison is true for any document that decodes.
        std::string expr = "json_decode('" + doc + "', true, 512, JSON_THROW_ON_ERROR) !== null";
        ASSERT_TRUE(wyr_test_eval(expr.c_str(), &decoded)) << c.what << "\n" << doc;
        EXPECT_TRUE(Z_TYPE(decoded) == IS_TRUE) << c.what;
        zval_ptr_dtor(&decoded);
    }
}

/* A data-port listener that takes one connection on its own thread, so a message larger
 * than the socket buffers can go out while the sender writes it. */
struct Receiver {
    // The port is written into WYR_G(data_port) by the constructor. Callers save and restore the
    // old value around a Receiver's life.
    int listener = -1;
    // Written only by the reader thread. The test reads it only after wait() has joined that
    // thread.
    std::string bytes;
    // Set when the read loop ended on ECONNRESET, meaning the sender aborted the connection
    // instead of closing it normally.
    bool reset = false;
    std::thread reader;

    Receiver()
    {
        listener = loopback_listener(&WYR_G(data_port));
        // One connection is accepted and read to its end on this thread while the sending thread
        // is still writing.
        reader = std::thread([this] {
            int c = accept(listener, NULL, NULL);
            char buf[65536];
            ssize_t n;
            while (c >= 0 && (n = read(c, buf, sizeof buf)) > 0) {
                bytes.append(buf, (size_t)n);
            }
            // n holds the last read's result, -1 on error. errno is per thread and is read right
            // after that failing read on this thread.
            reset = c >= 0 && n < 0 && errno == ECONNRESET;
            if (c >= 0) {
                close(c);
            }
        });
    }

    // Joins first, so the reader's accept has finished before the listener is closed and the
    // results are visible.
    void wait()
    {
        reader.join();
        close(listener);
    }
};

/* A document far larger than one piece arrives whole: one line of base64, decoding to the
 * document with every span. */
TEST_F(TransactionRecord, LargeDocumentArrivesWholeInPieces)
{
    // 3000 kept spans, each with a long name and a query holding non-ASCII bytes, quotes and a
    // slash, make a document far beyond one piece.
    const int count = 3000;
    for (int i = 0; i < count; i++) {
        span_node *n = span_node_new();
        span_start(n);
        n->detail.function_name = str_dup(("a_function_with_a_long_name_" + std::to_string(i)).c_str());
        n->detail.query = str_dup("SELECT * FROM t WHERE name = '\xc3\xa9t\xc3\xa9' AND x = \"/\"");
        // Kept, so no span is dropped at stop and every one reaches the document.
        n->detail.keep_flag = 1;
        span_stop(n);
    }
    int32_t saved_port = WYR_G(data_port);
    // Constructed after the port is saved, because the constructor overwrites WYR_G(data_port).
    Receiver receiver;
    transaction_payload_send();
    receiver.wait();
    WYR_G(data_port) = saved_port;
    const std::string &line = receiver.bytes;
    ASSERT_FALSE(receiver.reset);
    // More than 400000 bytes confirms the record crossed many pieces, not only one buffer.
    ASSERT_GT(line.size(), (size_t)400000);
    EXPECT_EQ(line.find('\n'), line.size() - 1);
    // Strict decoding of the whole line shows that no piece was lost or garbled in between.
    zend_string *doc = php_base64_decode_ex((const unsigned char *)line.data(), line.size() - 1, 1);
    ASSERT_NE(doc, nullptr);
    std::string text(ZSTR_VAL(doc), ZSTR_LEN(doc));
    zend_string_release(doc);
    zval spans;
    // The engine decodes the same line and counts span_info. The count must be 3001: the 3000
    // spans plus the root left by SetUp.
    std::string expr = "count(json_decode(base64_decode('" + line.substr(0, line.size() - 1) +
                       "'), true, 512, JSON_THROW_ON_ERROR)['apm']['method_info']['span_info'])";
    ASSERT_TRUE(wyr_test_eval(expr.c_str(), &spans));
    EXPECT_EQ(Z_LVAL(spans), count + 1);
    // The name of the last span created shows that the tail of the document arrived.
    EXPECT_NE(text.find("\"fn\":\"a_function_with_a_long_name_2999\""), std::string::npos);
}

/* A message given up after its first pieces went out ends with a reset: the exporter
 * must not take what it got for a message. One never begun leaves no connection. */
TEST(PayloadStream, MessageGivenUpIsReset)
{
    int32_t saved_port = WYR_G(data_port);
    Receiver receiver;
    exporter_stream stream;
    exporter_stream_begin(&stream);
    const unsigned char piece[] = "abcdef";
    // Six bytes go out with the final argument 0, and the stream stays open, waiting for more
    // pieces.
    EXPECT_EQ(exporter_stream_send(&stream, piece, 6, 0), 0);
    EXPECT_EQ(stream.state, EXPORTER_STREAM_OPEN);
    // Ending while the message is unfinished marks the stream failed. After that a send, even with
    // the final argument 1, returns -1.
    exporter_stream_end(&stream);
    EXPECT_EQ(stream.state, EXPORTER_STREAM_FAILED);
    EXPECT_EQ(exporter_stream_send(&stream, piece, 3, 1), -1);
    receiver.wait();
    // The receiver sees the connection aborted rather than closed. The bytes are printed only to
    // explain a failure.
    EXPECT_TRUE(receiver.reset) << receiver.bytes;

    // A stream that never sent anything also ends as failed. The Receiver has already been joined,
    // so no second connection is expected here.
    exporter_stream idle;
    exporter_stream_begin(&idle);
    exporter_stream_end(&idle);
    EXPECT_EQ(idle.state, EXPORTER_STREAM_FAILED);
    WYR_G(data_port) = saved_port;
}

} // namespace
