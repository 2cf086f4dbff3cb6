/* JSON text without the engine: escapes, UTF-8 repair, the request-value cut, numbers. */
#include "wyr_json_text.h"

#include <gtest/gtest.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string>

namespace {

/* The escaping's output as a plain buffer exactly as large as what was asked for, so a
 * write past a reserve shows up under AddressSanitizer. */
struct exact_out {
    char *data = nullptr;
    size_t len = 0;
    void append(const char *bytes, size_t n)
    {
        char *p = reserve(n);
        memcpy(p, bytes, n);
        commit(p + n);
    }
    char *reserve(size_t n)
    {
        data = (char *)realloc(data, len + n + 1);
        return data + len;
    }
    void commit(char *end)
    {
        len = (size_t)(end - data);
    }
    std::string take()
    {
        std::string text = data ? std::string(data, len) : std::string();
        free(data);
        data = nullptr;
        len = 0;
        return text;
    }
};

std::string escaped(const char *in)
{
    exact_out out;
    json_text_escaped(out, in, in ? strlen(in) : 0);
    return out.take();
}

std::string value_json(const std::string &in)
{
    exact_out out;
    json_text_value_quoted(out, in.data(), in.size());
    return out.take();
}

TEST(JsonEscape, EveryByteClass)
{
    const struct {
        const char *in;
        const char *out;
    } cases[] = {
        {"plain text 123", "plain text 123"},
        {"say \"hi\"", "say \\\"hi\\\""},
        {"C:\\dir", "C:\\\\dir"},
        {"a/b", "a\\/b"},
        {"\b\t\n\f\r", "\\b\\t\\n\\f\\r"},
        {"\x01", "\\u0001"},
        {"\x0b", "\\u000b"},
        {"\x1b[0m", "\\u001b[0m"},
        {"\x1f", "\\u001f"},
        {"\x0e\x10\x1a", "\\u000e\\u0010\\u001a"},
        {"del\x7f", "del\x7f"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
        {"bad \xc3 \xff\xfe \xed\xa0\x80", "bad \xef\xbf\xbd \xef\xbf\xbd\xef\xbf\xbd \xef\xbf\xbd"},
        {" !#$%&'()*+,-.:;<=>?@[]^_`{|}~", " !#$%&'()*+,-.:;<=>?@[]^_`{|}~"},
        {"", ""},
    };
    for (auto &c : cases) {
        EXPECT_EQ(escaped(c.in), c.out) << "input: " << c.in;
    }
}

/* Every sequence that is not UTF-8 becomes one U+FFFD per stretch the engine's decoder
 * gives up on; well-formed characters pass byte for byte. (ext_json_test.cpp holds the
 * same texts against the engine's own encoder.) */
TEST(JsonEscape, InvalidUtf8IsReplacedAsPhpDoes)
{
    const std::string R = "\xef\xbf\xbd";
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"\xff\xfex", R + R + "x"}, /* never UTF-8 */
        {"\x80", R},                /* stray continuation */
        {"\xc0\xaf", R + R},        /* overlong lead: each byte */
        {"\xc3", R},                /* cut short at the end */
        {"\xc3(", R + "("},         /* a lead is not swallowed */
        {"\xc3\xff", R},            /* neither trail nor lead: one */
        {"\xe2\x82", R},            /* 3-byte cut short */
        {"\xe2\x82x", R + "x"},
        {"\xe2\xc0\x82", R},                      /* no lead inside: one */
        {"\xe0\x80\x80", R},                      /* overlong 3-byte */
        {"\xed\xa0\x80", R},                      /* surrogate */
        {"\xed\x9f\xbf", "\xed\x9f\xbf"},         /* last before the surrogates */
        {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"}, /* 4-byte */
        {"\xf0\x9f\x98", R},
        {"\xf0\x8f\xbf\xbf", R},                  /* overlong 4-byte */
        {"\xf4\x90\x80\x80", R},                  /* past U+10FFFF */
        {"\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"}, /* U+10FFFF */
        {"\xf5\x80", R + R},
        {"a\xff\"b", "a" + R + "\\\"b"},  /* escapes go on after it */
        {"\xe2\x80\xa8", "\xe2\x80\xa8"}, /* line separator as it is */
    };
    for (auto &c : cases) {
        EXPECT_EQ(value_json(c.in), "\"" + c.out + "\"") << c.in;
    }
}

/* The fast scan looks at 16, 8 and 4 bytes at a time: an escape at every position of
 * every length it handles differently is found, and nothing is read past the text (the
 * text sits at the end of its own allocation). */
TEST(JsonEscape, EveryPositionOfEveryLength)
{
    for (size_t len = 1; len <= 40; len++) {
        for (size_t at = 0; at < len; at++) {
            char *text = (char *)malloc(len);
            memset(text, 'a', len);
            text[at] = '"';
            exact_out out;
            json_text_quoted(out, text, len);
            std::string want = "\"" + std::string(at, 'a') + "\\\"" + std::string(len - at - 1, 'a') + "\"";
            ASSERT_EQ(out.take(), want) << len << " " << at;
            free(text);
        }
    }
}

/* A request value over the cap is cut at a character boundary and says so; the cut and
 * the marker stay within the cap. */
TEST(JsonEscape, ValuesOverTheCapAreCutAndMarked)
{
    const std::string marker = WYR_CUT_MARKER;
    const size_t keep = WYR_TEXT_CAP - marker.size();
    std::string at_cap(WYR_TEXT_CAP, 'a');
    EXPECT_EQ(value_json(at_cap), "\"" + at_cap + "\"");
    EXPECT_EQ(value_json(at_cap + "b"), "\"" + std::string(keep, 'a') + marker + "\"");
    /* A euro sign across the cut goes whole. */
    std::string euro = std::string(keep - 1, 'a') + "\xe2\x82\xac" + std::string(10, 'z');
    EXPECT_EQ(value_json(euro), "\"" + std::string(keep - 1, 'a') + marker + "\"");
    /* A NUL inside the cap ends the text first: nothing to cut. */
    std::string with_nul = "ab" + std::string(1, '\0') + std::string(WYR_TEXT_CAP, 'c');
    EXPECT_EQ(value_json(with_nul), "\"ab\"");
    /* Escaped without quotes, the same cut. */
    exact_out out;
    std::string over = at_cap + "b";
    json_text_value_escaped(out, over.data(), over.size());
    EXPECT_EQ(out.take(), std::string(keep, 'a') + marker);
}

TEST(JsonEscape, AllControlBytesUseLowerCaseHex)
{
    for (int b = 1; b < 0x20; b++) {
        char in[2] = {(char)b, 0};
        std::string out = escaped(in);
        ASSERT_EQ(out[0], '\\') << b;
        if (out.size() == 6) {
            char want[7];
            snprintf(want, sizeof(want), "\\u%04x", b);
            EXPECT_EQ(out, want);
        } else {
            EXPECT_EQ(out.size(), 2u) << b;
            EXPECT_NE(std::string("btnfr").find(out[1]), std::string::npos) << b;
        }
    }
}

TEST(JsonEscape, NoneAndQuoting)
{
    exact_out out;
    json_text_escaped(out, NULL, 5);
    json_text_value_escaped(out, NULL, 5);
    EXPECT_EQ(out.data, nullptr);
    json_text_quoted(out, NULL, 5);
    json_text_value_quoted(out, NULL, 5);
    json_text_quoted(out, "", 0);
    json_text_quoted(out, "a\"/", 3);
    /* At most `len` bytes, and never past a NUL. */
    json_text_quoted(out, "abcdef", 2);
    json_text_quoted(out, "x\0y", 3);
    EXPECT_EQ(out.take(), "\"\"\"\"\"\"\"a\\\"\\/\"\"ab\"\"x\"");
}

TEST(JsonNumbers, UnsignedAndSigned)
{
    const struct {
        uint64_t value;
        const char *out;
    } unsigned_cases[] = {
        {0, "0"}, {7, "7"}, {10, "10"}, {4294967296ull, "4294967296"}, {UINT64_MAX, "18446744073709551615"},
    };
    for (auto &c : unsigned_cases) {
        char got[24];
        EXPECT_EQ(std::string(got, json_write_u64(got, c.value)), c.out);
    }
    const struct {
        int64_t value;
        const char *out;
    } signed_cases[] = {
        {0, "0"},
        {-1, "-1"},
        {42, "42"},
        {INT64_MAX, "9223372036854775807"},
        {INT64_MIN, "-9223372036854775808"},
    };
    for (auto &c : signed_cases) {
        char got[24];
        EXPECT_EQ(std::string(got, json_write_i64(got, c.value)), c.out);
    }
}

/* Every digit count, and both sides of each power of ten. */
TEST(JsonNumbers, EveryLength)
{
    uint64_t power = 1;
    for (int k = 0; k < 20; k++) {
        for (uint64_t v : {power - 1, power, power + 1, power * 5 + 3}) {
            char want[32];
            snprintf(want, sizeof want, "%llu", (unsigned long long)v);
            char got[24];
            EXPECT_EQ(std::string(got, json_write_u64(got, v)), want);
        }
        power *= 10;
    }
}

} // namespace
