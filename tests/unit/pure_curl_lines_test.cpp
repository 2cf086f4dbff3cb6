/* What curl sends of a header list element, and the element less its trace header lines. */
#include "instrumentation/curl_lines.h"

#include <gtest/gtest.h>

#include <string.h>
#include <string>
#include <vector>

namespace {

TEST(CurlLines, WhatCurlSendsOfAnElement)
{
    const struct {
        std::string text;
        curl_element_form form;
    } cases[] = {
        {"Accept: text/html", CURL_ELEMENT_SENT},
        {"X-A:b", CURL_ELEMENT_SENT},
        {"X-A:", CURL_ELEMENT_NOT_SENT},         /* takes curl's own header away */
        {"X-A: \t\r\n ", CURL_ELEMENT_NOT_SENT}, /* nothing but white space after the colon */
        {"X-A: 1\r\nX-B:", CURL_ELEMENT_SENT},
        {"X-A:\r\nX-B: 1", CURL_ELEMENT_VARIES}, /* older curl skips the line end, newer ends there */
        {"X-A: \rX", CURL_ELEMENT_VARIES},
        {"garbage\r\nX-B: 1", CURL_ELEMENT_SENT},
        {": value", CURL_ELEMENT_NOT_SENT}, /* no name */
        {"X-A;", CURL_ELEMENT_EMPTY_VALUE},
        {"X-A; ", CURL_ELEMENT_NOT_SENT}, /* the semicolon must end the text */
        {"X-A;b", CURL_ELEMENT_NOT_SENT},
        {"X;A;", CURL_ELEMENT_NOT_SENT},
        {"no colon", CURL_ELEMENT_NOT_SENT},
        {"", CURL_ELEMENT_NOT_SENT},
    };
    for (auto &c : cases) {
        EXPECT_EQ(curl_element_form_of(c.text.data(), c.text.size()), c.form) << c.text;
    }
}

TEST(CurlLines, LinesOfAnElement)
{
    const struct {
        std::string text;
        std::string lines; /* joined by | */
    } cases[] = {
        {"a", "a"},      {"a\r\nb", "a|b"},  {"a\nb\rc", "a|b|c"},
        {"a\r\n", "a|"}, {"\r\n\r\n", "||"}, {"a\n\rb", "a||b"}, /* LF then a lone CR: two line ends */
        {"", ""},
    };
    for (auto &c : cases) {
        std::string got;
        size_t offset = 0;
        curl_wire_line line;
        bool first = true;
        while (curl_wire_line_next(c.text.data(), c.text.size(), &offset, &line)) {
            got += (first ? "" : "|") + std::string(line.text, line.len);
            first = false;
        }
        EXPECT_EQ(got, c.lines) << c.text;
    }
}

TEST(CurlLines, TraceHeaderLinesByName)
{
    const struct {
        const char *line;
        int ours;
    } cases[] = {
        {" traceparent: folded", 1}, /* blanks before the name */
        {"\tX-Orvekt-Id : x", 1},    {"traceparent ;", 1},
        {"X-traceparent: x", 0},     {"X-Note: traceparent: x", 0},
    };
    for (auto &c : cases) {
        EXPECT_EQ(header_line_is_trace_header(c.line, strlen(c.line)), c.ours) << c.line;
    }
}

TEST(CurlLines, ElementsThatFoldOrEndTheHeaderLines)
{
    const struct {
        std::string text;
        bool folded, ends;
    } cases[] = {
        {" X-A: 1", true, false},
        {"\tX-A: 1", true, false},
        {" X-A:", false, false}, /* not sent */
        {"X-A: 1", false, false},
        {"X-A: 1\r\n", false, true},
        {"X-A: 1\r\n\r\nX-B: 2", false, true},
        {"X-A: 1\r\n X-B: 2", false, false}, /* folds into its own line */
        {"X-A:\r\n\r\nX-B: 2", false, true}, /* sent by older curl */
        {"no colon\r\n", false, false},
    };
    for (auto &c : cases) {
        EXPECT_EQ(curl_element_starts_folded(c.text.data(), c.text.size()), c.folded) << c.text;
        EXPECT_EQ(curl_element_ends_headers(c.text.data(), c.text.size()), c.ends) << c.text;
    }
}

TEST(CurlLines, ElementsCurlLeavesOutInSomeTransfers)
{
    const struct {
        const char *text;
        bool left_out;
    } cases[] = {
        {"Cookie: c=1", true}, /* not to another host a redirect leads to */
        {"authorization: Bearer x", true},
        {"Content-Type: text/plain", true},
        {"Host: example", true},
        {"Cookie : c=1", false}, /* curl matches the name with its colon */
        {"X-Cookie: c=1", false},
        {"Accept: */*", false},
    };
    for (auto &c : cases) {
        EXPECT_EQ(curl_element_may_be_left_out(c.text, strlen(c.text)), c.left_out) << c.text;
    }
}

TEST(CurlLines, ElementsLessTheirTraceHeaderLines)
{
    /* The elements curl is given instead, joined by |. */
    const std::string unchanged = "<unchanged>";
    const std::string dropped = "<dropped>";
    const struct {
        std::string text;
        std::string out;
    } cases[] = {
        {"Accept: text/html", unchanged},
        {"X-Note: mentions traceparent", unchanged},
        {"traceparent: app", dropped},
        {"TraceParent;", dropped},
        {"traceparent:", unchanged}, /* not sent: nothing to take out */
        {"traceparent", unchanged},
        {" traceparent: folded", dropped},
        {"X-A:\r\ntraceparent: z", dropped}, /* only older curl sends it at all */
        {"traceparent: app\r\nX-Next: 1", "X-Next: 1"},
        {"X-A: 1\r\ntraceparent: app", "X-A: 1"},
        {"X-A: 1\r\ntraceparent: app\r\nX-B: 2", "X-A: 1\r\nX-B: 2"},
        {"X-A: 1\ntraceparent: app\rX-B: 2", "X-A: 1\rX-B: 2"},
        {"X-A: 1\r\nX-Orvekt-Id: x\r\n", "X-A: 1\r\n"}, /* the line end of the last line stays */
        {"X-Orvekt-Origin: {}\r\nX-Orvekt-Id: x", dropped},
        {"traceparent: z\r\nX-Empty:\r\nX-B: 2", "X-Empty;|X-B: 2"}, /* still sent as "X-Empty:" */
        {"traceparent: z\r\nX-Empty :  ", "X-Empty ;"},
        {"garbage\r\ntraceparent: z", dropped}, /* nothing curl sends is left */
        {"garbage\r\ntraceparent: z\r\nX-B: 2", "garbage\r\nX-B: 2"},
        {"X-A: 1\r\n traceparent: folded", "X-A: 1"},
        {"X-A: 1\r\ntraceparent: z\r\ntail", "X-A: 1\r\ntail"},
        {"traceparent: z\r\n: no name\r\nX-B: 2", "X-B: 2"},
        {"traceparent: z\r\nX-E:\r\ntail", "X-E;"}, /* a line after "Name;" would unmake it */
    };
    for (auto &c : cases) {
        std::string out(c.text.size() + 1, '\xff');
        std::vector<curl_element_part> parts(c.text.size() + 1);
        int n = curl_element_without_trace_lines(c.text.data(), c.text.size(), &out[0], parts.data());
        std::string got;
        if (n == CURL_LINES_UNCHANGED) {
            got = unchanged;
        } else if (n == 0) {
            got = dropped;
        } else {
            for (int i = 0; i < n; i++) {
                got += (i ? "|" : "") + out.substr(parts[i].start, parts[i].len);
                /* Every part is sent by every curl version. */
                curl_element_form form = curl_element_form_of(out.data() + parts[i].start, parts[i].len);
                EXPECT_TRUE(form == CURL_ELEMENT_SENT || form == CURL_ELEMENT_EMPTY_VALUE)
                    << c.text << " part " << i;
            }
        }
        EXPECT_EQ(got, c.out) << c.text;
    }
}

} // namespace
