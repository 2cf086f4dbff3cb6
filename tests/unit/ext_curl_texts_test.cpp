/* Texts of outgoing curl calls: trace header names, origin values, URLs without secrets. */
#include "ext_engine_env.h"
#include "instrumentation/trace_headers.h"
#include "instrumentation/url_secrets.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <string>

namespace {

TEST(CurlTexts, TraceHeaderLinesByExactName)
{
    const struct {
        const char *line;
        int ours;
    } cases[] = {
        {"traceparent: 00-abc", 1},
        {"Traceparent: x", 1},
        {"TRACEPARENT:x", 1},
        {"x-orvekt-id: old", 1},
        {"X-Orvekt-Id: 123456789012", 1},
        {"X-ORVEKT-ORIGIN: {\"flow\":\"a;\"}", 1},
        {"traceparent;", 1}, /* curl's form of an empty header */
        {"traceparent :x", 1},
        {"traceparent", 0}, /* no separator: curl sends nothing */
        {"Access-Control-Request-Headers: traceparent", 0},
        {"X-Note: X-Orvekt-Id traceparent X-Orvekt-Origin", 0},
        {"X-Orvekt-Origin-Extra: keep", 0},
        {"X-Orvekt-I: short", 0},
        {"xtraceparent: x", 0},
        {"traceparent;x: y", 0}, /* the name ends at the colon */
        {"Accept: text/html", 0},
        {": empty name", 0},
        {"", 0},
    };
    // A line matches only when its name equals one of the trace header names in any case. The name
    // ends at the colon or at a semicolon that ends the line, and trailing spaces before the
    // separator are allowed. Names that merely contain, extend or shorten one do not match.
    for (auto &c : cases) {
        EXPECT_EQ(header_line_is_trace_header(c.line, strlen(c.line)), c.ours) << c.line;
    }
    // A null line is rejected whatever length is passed.
    EXPECT_EQ(header_line_is_trace_header(NULL, 3), 0);
    /* Only the given length counts: the name is cut before the separator. */
    EXPECT_EQ(header_line_is_trace_header("traceparent: x", 11), 0);
    const char embedded[] = "traceparent\0: x";
    EXPECT_EQ(header_line_is_trace_header(embedded, sizeof(embedded) - 1), 0);
}

TEST(CurlTexts, OriginValues)
{
    const struct {
        const char *flow;
        const char *app;
        int call_async, origin_async;
        const char *out;
    } cases[] = {
        {NULL, "a2", 0, 0, "{\"flow\":\"a2;\"}"},
        {"", "a2", 0, 0, "{\"flow\":\"a2;\"}"},
        {"u1;", "a2", 0, 0, "{\"flow\":\"u1;a2;\"}"},
        {"u1;", "a2", 1, 0, "{\"flow\":\"a2;\",\"async\":true}"},
        {"u1;", "a2", 0, 1, "{\"flow\":\"a2;\"}"},
        {NULL, "a2", 1, 1, "{\"flow\":\"a2;\",\"async\":true}"},
        {"q\"b\\c\n;", "a\"", 0, 0, "{\"flow\":\"q\\\"b\\\\c\\n;a\\\";\"}"},
        {"\x01;", "x", 0, 0, "{\"flow\":\"\\u0001;x;\"}"},
    };
    // The flow is the incoming flow followed by the app and a semicolon, e.g. "u1;" and "a2" give
    // "u1;a2;". An async call starts a fresh flow holding only the app and adds "async":true. An
    // async origin alone also drops the incoming flow but adds no flag. Quotes, backslashes,
    // newlines and control characters are JSON-escaped.
    for (auto &c : cases) {
        EXPECT_EQ(take(origin_header_value(c.flow, c.app, c.call_async, c.origin_async)), c.out)
            << (c.flow ? c.flow : "<none>");
    }
}

TEST(CurlTexts, SecretQueryParameterNames)
{
    const struct {
        const char *name;
        int secret;
    } cases[] = {
        {"password", 1}, {"PassWord", 1}, {"user_pwd", 1}, {"client_secret", 1}, {"api_token", 1},
        {"TOKEN", 1},    {"pa%73s", 1},   {"pa%2", 0},     {"to+ken", 0},        {"user", 0},
        {"pas", 0},      {"", 0},         {"p%61ss%", 1},
    };
    // The table shows as secret the names containing pass, pwd, secret or token in any case, also
    // after percent-decoding, e.g. pa%73s. A broken escape such as pa%2, or a plus sign, does not
    // decode into a match.
    for (auto &c : cases) {
        std::string url = std::string("http://h/?") + c.name + "=v";
        std::string masked = std::string("http://h/?") + c.name + "=[masked]";
        EXPECT_EQ(take(url_mask_secrets(url.c_str())), c.secret ? masked : url) << c.name;
    }
}

TEST(CurlTexts, UrlsWithoutSecrets)
{
    const struct {
        const char *url;
        const char *out;
    } cases[] = {
        {"http://127.0.0.1:8080/a?b=c", "http://127.0.0.1:8080/a?b=c"},
        {"http://user:pw@host/x", "http://host/x"},
        {"https://user@host:8443", "https://host:8443"},
        {"http://a:b@c@host/p?q=1", "http://host/p?q=1"},
        {"http://host/path@not-userinfo", "http://host/path@not-userinfo"},
        {"http://host/x?u=@y", "http://host/x?u=@y"},
        {"user:pw@host/x", "host/x"},
        {"http://host/login?user=bob&password=hunter2&api_token=t0k",
         "http://host/login?user=bob&password=[masked]&api_token=[masked]"},
        {"http://host/?PWD=&x=1", "http://host/?PWD=[masked]&x=1"},
        {"http://host/?secret", "http://host/?secret"},
        {"http://host/?a=1&&token=2#token=3", "http://host/?a=1&&token=[masked]#token=3"},
        {"http://host/?my%5Fpass=x%26y&z", "http://host/?my%5Fpass=[masked]&z"},
        {"http://host/#frag?token=1", "http://host/#frag?token=1"},
        {"http://u:p@host?token=a=b", "http://host?token=[masked]"},
        {"", ""},
    };
    // Userinfo is cut up to the last @ before the path, query or fragment, while an @ later in the
    // URL stays. Masking replaces a query value up to the next & and leaves alone a name without
    // =, as well as everything after #.
    for (auto &c : cases) {
        EXPECT_EQ(take(url_mask_secrets(c.url)), c.out) << c.url;
    }
    EXPECT_EQ(take(url_mask_secrets(NULL)), "<none>");
}

} // namespace
