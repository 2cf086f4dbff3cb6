/* The response as the engine holds it: status code, Content-Length, header lines. */
#include "ext_engine_env.h"
#include "wyr_engine.h"
#include "wyr_json.h"
#include "wyr_response_facts.h"

#include <gtest/gtest.h>

#include <string>

namespace {

/* The SAPI response state of the engine's request, reset around each test. */
class Response : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The same reset runs before and after each test, so headers or a code left by one test
        // never reach another.
        reset();
    }
    void TearDown() override
    {
        reset();
    }
    static void reset()
    {
        // header_remove() with no argument drops every response header the engine holds.
        ASSERT_TRUE(wyr_test_run("header_remove();"));
        SG(sapi_headers).http_response_code = 0;
    }
    static void headers(const char *php)
    {
        // An empty string means no headers, and no script is run.
        if (php[0]) {
            ASSERT_TRUE(wyr_test_run(php)) << php;
        }
    }
    static std::string headers_json()
    {
        // The engine's array is turned into JSON text and freed at once, so the tests compare
        // strings only.
        zval *array = response_headers_array();
        char *json = zval_to_json_dup(array);
        zval_free(&array);
        return take(json);
    }
};

TEST_F(Response, Code)
{
    // A code of 0, the value reset leaves, reads as 200. So does the negative code set below,
    // while 404 comes back as set.
    EXPECT_EQ(response_code(), 200);
    headers("http_response_code(404);");
    EXPECT_EQ(response_code(), 404);
    SG(sapi_headers).http_response_code = -5;
    EXPECT_EQ(response_code(), 200);
}

TEST_F(Response, ContentLength)
{
    // The name must be the whole header name in any case, so Content-Length-X and X-Content-Length
    // give 0. The value is read after its spaces and stops at the first non-digit. 99999999999
    // saturates at INT32_MAX. No header, an empty value or no digits give 0.
    const struct {
        const char *php;
        int32_t want;
    } cases[] = {
        {"", 0},
        {"header('X-Length: 5'); header('Content-Length:   1234');", 1234},
        {"header('CONTENT-LENGTH: 77');", 77},
        {"header('Content-Length:');", 0},
        {"header('Content-Length: abc');", 0},
        {"header('Content-Length: 12abc');", 12},
        {"header('Content-Length: -3');", -3},
        {"header('Content-Length: 99999999999');", INT32_MAX},
        {"header('Content-Length-X: 5');", 0},
        {"header('X-Content-Length: 5');", 0},
    };
    for (auto &c : cases) {
        reset();
        headers(c.php);
        EXPECT_EQ(response_content_length(), c.want) << c.php;
    }
}

TEST_F(Response, PrefixMatchTakesTheFirst)
{
    headers("header('X-Trace: one'); header('x-trace:   two', false); header('X-Tr: short');");
    // The prefix includes the colon and is 8 bytes long. "x-trace:" matches "X-Trace:" in any
    // case, and "X-Tr:" is too short to match. found is filled only from the first match, "one",
    // with the spaces trimmed.
    header_match match = {"x-trace:", 8, NULL};
    zend_llist_apply_with_argument(response_header_list(), header_prefix_match, &match);
    EXPECT_EQ(take(match.found), "one");
    // The walk leaves all three header lines in the list.
    EXPECT_EQ(zend_llist_count(response_header_list()), 3u);
}

TEST_F(Response, HeadersArray)
{
    // A later line with the same name replaces the value in place ({"X-A":"2"}). Names differing
    // only in case are separate keys. A line without a colon gives the empty name and value, and
    // later such lines overwrite that entry.
    const struct {
        const char *php, *json;
    } cases[] = {
        {"", "[]"},
        {"header('X-A: 1'); header('X-A: 2', false);", "{\"X-A\":\"2\"}"},
        {"header('x-a: 1'); header('X-A: 2', false);", "{\"x-a\":\"1\",\"X-A\":\"2\"}"},
        {"header('X-Type: text/html'); header('X-B:   v');", "{\"X-Type\":\"text\\/html\",\"X-B\":\"v\"}"},
        {"header('no colon'); header('X-C: 3'); header('other', false);", "{\"\":\"\",\"X-C\":\"3\"}"},
        {"header('7: seven');", "{\"7\":\"seven\"}"},
        {"header('07: seven');", "{\"07\":\"seven\"}"},
    };
    for (auto &c : cases) {
        reset();
        headers(c.php);
        EXPECT_EQ(headers_json(), c.json) << c.php;
    }
    /* The integer rule of the engine's symbol tables applies to the names. */
    reset();
    // The name "7" becomes the integer key 7, while "07" stays a string key.
    headers("header('7: seven');");
    zval *array = response_headers_array();
    EXPECT_NE(zend_hash_index_find(Z_ARRVAL_P(array), 7), nullptr);
    zval_free(&array);
}

} // namespace
