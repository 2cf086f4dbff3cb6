/* The per-handle curl tables of a request, inside the embedded engine (curl itself is
 * not loaded: any object stands for a curl handle). */
#include "ext_engine_env.h"
#include "instrumentation/curl_handles.h"
#include "instrumentation/curl_headers.h"
#include "wyr_engine.h"
#include "wyr_json.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <string>

namespace {

std::string json(zval *v)
{
    char *text = v ? zval_to_json_dup(v) : NULL;
    std::string out = text ? text : "<none>";
    free(text);
    return out;
}

std::string keys(zval *map)
{
    std::string out;
    zend_string *key;
    ZEND_HASH_FOREACH_STR_KEY(Z_ARRVAL_P(map), key) {
        out += key ? ZSTR_VAL(key) : "#";
        out += " ";
    }
    ZEND_HASH_FOREACH_END();
    return out;
}

TEST(CurlMaps, KeysAreIndexAndTheHandleNumber)
{
    Php list("['A: b']");
    curl_request_headers_set_by_id(7, &list);
    curl_request_headers_set_by_id(17, &list);
    curl_request_headers_set_by_id(-3, &list);
    // Keys are the text "index" followed by the signed number, so -3 becomes "index-3", and
    // insertion order is kept.
    EXPECT_EQ(keys(WYR_G(curl_request_headers)), "index7 index17 index-3 ");
    EXPECT_EQ(json(curl_request_headers_get(17)), "[\"A: b\"]");
    // Each number is dropped separately; after that, a lookup of a dropped number returns null
    // rather than an empty list.
    for (zend_long n : {7, 17, -3}) {
        curl_request_headers_drop(n);
    }
    EXPECT_EQ(curl_request_headers_get(7), nullptr);
}

TEST(CurlMaps, ResponseHeaderLinesOfAllResponsesOfATransfer)
{
    /* A redirect's lines stay; a later line replaces an earlier one of its name. */
    const char *lines[] = {
        "HTTP/1.1 302 Found\r\n",
        "Location: /next\r\n",
        "Content-Type: text/plain\r\n",
        "\r\n",
        "HTTP/1.1 200 OK\r\n",
        "Content-Type: text/html\r\n",
        "Set-Cookie: a\r\n",
        "Set-Cookie: b\r\n",
        "no colon\r\n",
        "\r\n",
    };
    // Every line returns 1, including the status lines, the blank separators and the line without
    // a colon, even though only name: value lines end up in the map.
    for (const char *line : lines) {
        zval v;
        ZVAL_STRING(&v, line);
        EXPECT_EQ(curl_response_headers_add_by_id(5, &v), 1) << line;
        zval_ptr_dtor(&v);
    }
    // Each value is the text after the colon and space, with its CRLF kept. Location survives from
    // the 302, Content-Type from the 200 replaces the redirect's, and Set-Cookie keeps only its
    // last value, b.
    EXPECT_EQ(
        json(curl_response_headers_get(5)),
        "{\"Location\":\"\\/next\\r\\n\",\"Content-Type\":\"text\\/html\\r\\n\",\"Set-Cookie\":\"b\\r\\n\"}");

    /* Long names and values are cut; non-strings and empty lines store nothing. */
    std::string long_line = std::string(200, 'N') + ": " + std::string(300, 'v');
    zval v;
    ZVAL_STRINGL(&v, long_line.data(), long_line.size());
    curl_response_headers_add_by_id(5, &v);
    zval_ptr_dtor(&v);
    // The 200-character name is stored cut to 127 characters, and the value under it is cut to 255
    // bytes.
    zval *stored =
        zend_hash_str_find(Z_ARRVAL_P(curl_response_headers_get(5)), std::string(127, 'N').c_str(), 127);
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(Z_STRLEN_P(stored), 255u);
    Php array("['X: y']");
    Php empty("''");
    // An array and an empty string both return 0 and create no entry for handle 6, so its lookup
    // stays null.
    EXPECT_EQ(curl_response_headers_add_by_id(6, &array), 0);
    EXPECT_EQ(curl_response_headers_add_by_id(6, &empty), 0);
    EXPECT_EQ(curl_response_headers_get(6), nullptr);

    /* Through the PHP function, which answers curl with the line's length. */
    Php stored_len("wyr_store_curl_response_headers(new stdClass, \"Content-Type: text/html\\r\\n\")");
    // 25 is the byte length of "Content-Type: text/html" plus CRLF, which is the count a curl
    // header callback must return.
    EXPECT_EQ(Z_LVAL(stored_len.v), 25);
    curl_response_headers_drop(5);
    EXPECT_EQ(curl_response_headers_get(5), nullptr);
}

TEST(CurlMaps, RequestHeaderListsFollowTheApplication)
{
    // The object is kept in $GLOBALS so that it outlives this statement and its number stays valid
    // for the whole test.
    Php handle("$GLOBALS['wyr_curl_h'] = new stdClass");
    zend_long n = curl_handle_number(&handle);
    Php list("['Accept: a']");
    Php empty("[]");
    Php text("'Accept: a'");
    Php iterator("new ArrayIterator(['X-It: 1'])");

    // Only arrays change the stored list: a non-empty one replaces it and an empty one removes the
    // entry.
    curl_request_headers_follow(&handle, &list);
    EXPECT_EQ(json(curl_request_headers_get(n)), "[\"Accept: a\"]");
    curl_request_headers_follow(&handle, &text); /* no list at all: nothing changes */
    EXPECT_EQ(json(curl_request_headers_get(n)), "[\"Accept: a\"]");
    curl_request_headers_follow(&handle, &iterator); /* PHP 8's curl takes arrays only */
    EXPECT_EQ(json(curl_request_headers_get(n)), "[\"Accept: a\"]");
    curl_request_headers_follow(&handle, &empty);
    EXPECT_EQ(curl_request_headers_get(n), nullptr);
    curl_request_headers_follow(&list, &list); /* not a handle */
    EXPECT_EQ(curl_request_headers_get(curl_handle_number(&handle)), nullptr);

    /* A stored copy does not change with the application's array. */
    ASSERT_TRUE(wyr_test_run("$GLOBALS['wyr_curl_l'] = ['A: 1'];"));
    Php app_list("$GLOBALS['wyr_curl_l']");
    // set returns 1 when it stores a non-empty array, and 0 for an empty one.
    EXPECT_EQ(curl_request_headers_set(&handle, &app_list), 1);
    // The application's array grows after set, yet the stored list keeps only "A: 1".
    ASSERT_TRUE(wyr_test_run("$GLOBALS['wyr_curl_l'][] = 'B: 2';"));
    EXPECT_EQ(json(curl_request_headers_get(n)), "[\"A: 1\"]");
    EXPECT_EQ(curl_request_headers_set(&handle, &empty), 0);
    curl_easy_headers_forget(n);
    EXPECT_EQ(curl_request_headers_get(n), nullptr);
}

TEST(CurlMaps, MultiHandleListsAndReportedMarks)
{
    Php a("$GLOBALS['wyr_curl_a'] = new stdClass");
    Php b("$GLOBALS['wyr_curl_b'] = new stdClass");
    zend_long na = curl_handle_number(&a);
    zend_long nb = curl_handle_number(&b);
    // Handle a is added twice; removing its number deletes only the first occurrence, which leaves
    // b and then a in insertion order.
    multi_handles_add(900, &a);
    multi_handles_add(900, &b);
    multi_handles_add(900, &a);
    multi_handles_remove(900, na);
    zval *list = multi_handles_get(900);
    ASSERT_NE(list, nullptr);
    zend_long order[2];
    int count = 0;
    zval *element;
    ZEND_HASH_FOREACH_VAL(Z_ARRVAL_P(list), element) {
        order[count++] = curl_handle_number(element);
    }
    ZEND_HASH_FOREACH_END();
    ASSERT_EQ(count, 2);
    EXPECT_EQ(order[0], nb); /* only the first occurrence went */
    EXPECT_EQ(order[1], na);
    EXPECT_EQ(GC_REFCOUNT(Z_OBJ(a.v)), 3u); /* $GLOBALS, the fixture and the list */
    // Dropping the list releases its reference to each member, so a's count falls from 3 to 2.
    multi_handles_drop(900);
    EXPECT_EQ(multi_handles_get(900), nullptr);
    EXPECT_EQ(GC_REFCOUNT(Z_OBJ(a.v)), 2u);

    // Marks are kept per multi handle and per easy handle number. A mark set under 900 is not seen
    // under 901, and clearing one number leaves the others marked until the whole multi entry is
    // dropped.
    EXPECT_EQ(multi_reported_test(900, na), 0);
    multi_reported_set(900, na);
    multi_reported_set(900, nb);
    EXPECT_EQ(multi_reported_test(900, na), 1);
    EXPECT_EQ(multi_reported_test(901, na), 0);
    multi_reported_clear(900, na);
    EXPECT_EQ(multi_reported_test(900, na), 0);
    EXPECT_EQ(multi_reported_test(900, nb), 1);
    multi_reported_drop(900);
    EXPECT_EQ(multi_reported_test(900, nb), 0);

    // Setting an empty id removes it, so the getter returns null, just as it does after drop.
    async_span_id_set(na, "0123456789abcdef");
    EXPECT_STREQ(async_span_id_get(na), "0123456789abcdef");
    async_span_id_set(na, "");
    EXPECT_EQ(async_span_id_get(na), nullptr);
    async_span_id_drop(na);
    EXPECT_EQ(async_span_id_get(na), nullptr);
}

} // namespace
