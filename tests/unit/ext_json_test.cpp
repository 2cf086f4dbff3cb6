/* The JSON writer, on values built by the real engine. */
#include "ext_engine_env.h"
#include "wyr_json.h"
#include "wyr_strings.h"

#include <gtest/gtest.h>

extern "C" {
#include "ext/json/php_json.h"
#include "ext/standard/base64.h"
}

#include <locale.h>
#include <stdint.h>
#include <stdio.h>
#include <random>
#include <string>
#include <vector>

namespace {

std::string text_of(smart_str *s)
{
    std::string out = s->s ? std::string(ZSTR_VAL(s->s), ZSTR_LEN(s->s)) : std::string();
    smart_str_free(s);
    return out;
}

std::string json_of_php(const char *expression)
{
    zval v;
    EXPECT_TRUE(wyr_test_eval(expression, &v)) << expression;
    smart_str s = {};
    zval_to_json(&v, &s, 0);
    zval_ptr_dtor(&v);
    return text_of(&s);
}

/* A PHP expression that yields exactly these bytes. */
std::string php_literal(const std::string &bytes)
{
    zend_string *b64 = php_base64_encode((const unsigned char *)bytes.data(), bytes.size());
    std::string out = "base64_decode('" + std::string(ZSTR_VAL(b64), ZSTR_LEN(b64)) + "')";
    zend_string_release(b64);
    return out;
}

bool php_true(const std::string &expression)
{
    zval v;
    bool ok = wyr_test_eval(expression.c_str(), &v) && Z_TYPE(v) == IS_TRUE;
    zval_ptr_dtor(&v);
    return ok;
}

/* The engine's own reader accepts the text as JSON. */
bool engine_parses(const std::string &json)
{
    return php_true("json_decode(" + php_literal(json) +
                    ") !== null || json_last_error() === JSON_ERROR_NONE");
}

std::string nested(int count, const char *innermost)
{
    return std::string(count, '[') + innermost + std::string(count, ']');
}

std::string value_json(const std::string &in)
{
    smart_str s = {};
    json_append_value_quoted(&s, in.data(), in.size());
    return text_of(&s);
}

/* The engine's own encoder with the flags whose output the writer keeps: invalid UTF-8
 * as U+FFFD, characters and line separators as they are, "/" escaped. */
std::string php_encoded(const std::string &in)
{
    zend_string *out = php_json_encode_string(in.data(), in.size(),
                                              PHP_JSON_INVALID_UTF8_SUBSTITUTE | PHP_JSON_UNESCAPED_UNICODE |
                                                  PHP_JSON_UNESCAPED_LINE_TERMINATORS);
    std::string text = out ? std::string(ZSTR_VAL(out), ZSTR_LEN(out)) : "<failed>";
    if (out) {
        zend_string_release(out);
    }
    return text;
}

/* The writer against the engine's own encoder on many texts: every byte class, escapes
 * and characters at every position of every length the fast scan handles differently. */
TEST(JsonEscape, SameAsTheEnginesEncoder)
{
    /* Texts that are not UTF-8 in every way the decoder tells apart (pure_json_text_test.cpp
     * holds what each becomes). */
    std::vector<std::string> texts = {
        "\xff\xfex",
        "\x80",
        "\xc0\xaf",
        "\xc3",
        "\xc3(",
        "\xc3\xff",
        "\xe2\x82",
        "\xe2\x82x",
        "\xe2\xc0\x82",
        "\xe0\x80\x80",
        "\xed\xa0\x80",
        "\xed\x9f\xbf",
        "\xf0\x9f\x98\x80",
        "\xf0\x9f\x98",
        "\xf0\x8f\xbf\xbf",
        "\xf4\x90\x80\x80",
        "\xf4\x8f\xbf\xbf",
        "\xf5\x80",
        "a\xff\"b",
        "\xe2\x80\xa8",
    };
    const char *probes[] = {"\"",   "/",    "\\",       "\x01",         "\x1f",
                            "\x7f", "\xff", "\xc3\xa9", "\xe2\x82\xac", "\xc3"};
    for (size_t len = 1; len <= 40; len++) {
        for (size_t at = 0; at < len; at++) {
            for (const char *probe : probes) {
                std::string t(len, 'a');
                t.replace(at, 1, probe);
                texts.push_back(t);
            }
        }
    }
    /* Random texts over the byte classes that matter to UTF-8. */
    std::mt19937 random(20260514);
    const unsigned char classes[][2] = {{0x20, 0x7e}, {0x01, 0x1f}, {0x80, 0xbf}, {0xc0, 0xc1}, {0xc2, 0xdf},
                                        {0xe0, 0xef}, {0xf0, 0xf4}, {0xf5, 0xff}, {'"', '"'},   {'\\', '\\'}};
    for (int n = 0; n < 20000; n++) {
        std::string t;
        size_t len = random() % 48;
        for (size_t i = 0; i < len; i++) {
            const unsigned char *range = classes[random() % (sizeof classes / sizeof classes[0])];
            t += (char)(range[0] + random() % (range[1] - range[0] + 1));
        }
        texts.push_back(t);
    }
    for (const std::string &t : texts) {
        ASSERT_EQ(value_json(t), php_encoded(t)) << t;
    }
}

/* Request values over the cap in engine arrays, keys and values at any depth, are cut
 * and marked; texts other than request values keep the plain cut. */
TEST(JsonEscape, ValuesOverTheCapAreCutAndMarked)
{
    const std::string marker = WYR_CUT_MARKER;
    const size_t keep = WYR_TEXT_CAP - marker.size();
    std::string json = json_of_php("[str_repeat('k', 70000) => ['x' => str_repeat('v', 70000)]]");
    EXPECT_EQ(json, "{\"" + std::string(keep, 'k') + marker + "\":{\"x\":\"" + std::string(keep, 'v') +
                        marker + "\"}}");
    std::string at_cap(WYR_TEXT_CAP, 'a');
    EXPECT_EQ(value_json(at_cap + "b"), "\"" + std::string(keep, 'a') + marker + "\"");
    smart_str s = {};
    json_append_quoted_capped(&s, (at_cap + "b").c_str());
    EXPECT_EQ(text_of(&s), "\"" + at_cap + "\"");
}

/* The appends on the engine's growable string: nothing for no text, "" for no quoted
 * text, numbers in place. */
TEST(JsonEscape, AppendsToTheEnginesString)
{
    smart_str s = {};
    json_append_escaped(&s, NULL);
    EXPECT_EQ(s.s, nullptr);
    json_append_quoted(&s, NULL);
    json_append_quoted(&s, "");
    json_append_quoted(&s, "a\"/");
    json_append_escaped(&s, "\x01");
    json_append_value_quoted(&s, NULL, 3);
    json_append_u64(&s, UINT64_MAX);
    json_append_i64(&s, INT64_MIN);
    EXPECT_EQ(text_of(&s), "\"\"\"\"\"a\\\"\\/\"\\u0001\"\"18446744073709551615-9223372036854775808");
    /* Long texts grow the string as they are written. */
    std::string long_text(100000, 'x');
    long_text[50000] = '"';
    json_append_quoted(&s, long_text.c_str());
    std::string out = text_of(&s);
    EXPECT_EQ(out.size(), long_text.size() + 3);
    EXPECT_EQ(out.substr(50000, 4), "x\\\"x");
}

struct ValueCase {
    const char *php;
    const char *json;
};

TEST(JsonValue, ScalarsAndSpecialKinds)
{
    const ValueCase cases[] = {
        {"null", "null"},
        {"false", "false"},
        {"true", "true"},
        {"0", "0"},
        {"-17", "-17"},
        {"PHP_INT_MAX", "9223372036854775807"},
        {"PHP_INT_MIN", "-9223372036854775808"},
        {"0.5", "0.5"},
        {"3.0", "3"},
        {"-2.25", "-2.25"},
        {"1/3", "0.33333333333333"},
        {"0.1 + 0.2", "0.3"},
        {"1e100", "1.0e+100"},
        {"1.5e-7", "1.5e-7"},
        {"INF", "null"},
        {"-INF", "null"},
        {"NAN", "null"},
        {"'abc'", "\"abc\""},
        {"\"a\\0b\"", "\"a\""},
        {"'a/b'", "\"a\\/b\""},
        {"new stdClass", "\"[object]\""},
        {"(object)['secret' => 1]", "\"[object]\""},
        {"fopen('php://memory', 'r')", "\"[resource]\""},
    };
    for (const ValueCase &c : cases) {
        EXPECT_EQ(json_of_php(c.php), c.json) << c.php;
    }
}

TEST(JsonValue, ArraysTakeListOrObjectShape)
{
    const ValueCase cases[] = {
        {"[]", "[]"},
        {"[0 => 'a', 1 => 'b']", "[\"a\",\"b\"]"},
        {"[1 => 'a']", "{\"1\":\"a\"}"},
        {"(function () { $a = ['a', 'b']; unset($a[0]); return $a; })()", "{\"1\":\"b\"}"},
        {"(function () { $a = ['a', 'b', 'c']; unset($a[1]); return $a; })()", "{\"0\":\"a\",\"2\":\"c\"}"},
        {"(function () { $a = ['a', 'b']; unset($a[1]); return $a; })()", "[\"a\"]"},
        {"['x' => 1]", "{\"x\":1}"},
        {"[1 => 'b', 0 => 'a']", "{\"1\":\"b\",\"0\":\"a\"}"},
        {"[0 => 'a', 'k' => 'b']", "{\"0\":\"a\",\"k\":\"b\"}"},
        {"['a\"b/c' => true]", "{\"a\\\"b\\/c\":true}"},
        {"[[1, [2, []]], ['k' => ['l' => null]]]", "[[1,[2,[]]],{\"k\":{\"l\":null}}]"},
        {"[new ArrayObject([1, 2]), null]", "[\"[object]\",null]"},
        {"(function () { $a = [1, 2]; $r = &$a[0]; return $a; })()", "[null,2]"},
    };
    for (const ValueCase &c : cases) {
        EXPECT_EQ(json_of_php(c.php), c.json) << c.php;
    }
}

/* Integer keys are written as the signed 64-bit numbers they are, so distinct keys
 * stay distinct members. */
TEST(JsonValue, IntegerKeysAreSigned64Bit)
{
    const ValueCase cases[] = {
        {"[7 => 'a']", "{\"7\":\"a\"}"},
        {"[-1 => 'a']", "{\"-1\":\"a\"}"},
        {"[4294967296 => 'a']", "{\"4294967296\":\"a\"}"},
        {"[-1 => 'a', 4294967295 => 'b', 0 => 'c', 4294967296 => 'd']",
         "{\"-1\":\"a\",\"4294967295\":\"b\",\"0\":\"c\",\"4294967296\":\"d\"}"},
        {"[PHP_INT_MIN => 1, PHP_INT_MAX => 2]", "{\"-9223372036854775808\":1,\"9223372036854775807\":2}"},
    };
    for (const ValueCase &c : cases) {
        std::string json = json_of_php(c.php);
        EXPECT_EQ(json, c.json) << c.php;
        /* The engine reads back as many members as were written. */
        EXPECT_TRUE(php_true("count((array)json_decode(" + php_literal(json) + ")) === count(" + c.php + ")"))
            << json;
    }
}

TEST(JsonValue, NestingDeeperThan32IsNull)
{
    /* 34 arrays one in another: the innermost, at depth 33, becomes null. */
    std::string want = nested(33, "null");
    EXPECT_EQ(json_of_php(nested(34, "").c_str()), want);
    EXPECT_TRUE(engine_parses(want));
    /* 33 arrays: the innermost, at depth 32, is still written. */
    EXPECT_EQ(json_of_php(nested(33, "").c_str()), nested(33, ""));

    /* A starting depth above the limit writes null for anything. */
    zval v;
    ZVAL_LONG(&v, 5);
    smart_str s = {};
    zval_to_json(&v, &s, 33);
    zval_to_json(NULL, &s, 0);
    EXPECT_EQ(text_of(&s), "nullnull");
}

TEST(JsonValue, DoublesIgnoreTheLocale)
{
    const char *locale = setlocale(LC_ALL, "de_DE.UTF-8");
    if (!locale) {
        GTEST_SKIP() << "de_DE.UTF-8 is not installed (scripts/install-deps.sh installs locales-all)";
    }
    /* Make sure the locale really uses a decimal comma, or the test proves nothing. */
    ASSERT_STREQ(localeconv()->decimal_point, ",");
    std::string out = json_of_php("[0.5, 3.0, -1.25, 1e-7, 12345.678]");
    zval v;
    ASSERT_TRUE(wyr_test_eval("setlocale(LC_ALL, 'de_DE.UTF-8') !== false", &v));
    EXPECT_EQ(Z_TYPE(v), IS_TRUE);
    std::string after_php_setlocale = json_of_php("[0.5, 3.0]");
    setlocale(LC_ALL, "C");
    wyr_test_run("setlocale(LC_ALL, 'C');");
    EXPECT_EQ(out, "[0.5,3,-1.25,1.0e-7,12345.678]");
    EXPECT_EQ(after_php_setlocale, "[0.5,3]");
}

TEST(JsonValue, WriterOutputIsValidJsonForTheEngine)
{
    const char *values[] = {
        "['a' => [1, 2.5, 'x\\ty', null, true], 'b' => ['c' => \"\\x01\\x1f\\\"\\\\/\"], 5 => []]",
        "[-1 => 1, 'k' => [[[['deep']]]]]",
    };
    for (const char *php : values) {
        std::string json = json_of_php(php);
        EXPECT_TRUE(engine_parses(json)) << json;
        /* And it reads back to the same value. */
        EXPECT_TRUE(php_true("json_decode(" + php_literal(json) + ", true) === " + php)) << json;
    }
}

TEST(JsonDup, OwnedCopy)
{
    EXPECT_EQ(zval_to_json_dup(NULL), nullptr);
    const ValueCase cases[] = {
        {"null", "null"},
        {"['a' => 'b/c', 'n' => [1, 2]]", "{\"a\":\"b\\/c\",\"n\":[1,2]}"},
        {"''", "\"\""},
    };
    for (const ValueCase &c : cases) {
        zval v;
        ASSERT_TRUE(wyr_test_eval(c.php, &v));
        char *json = zval_to_json_dup(&v);
        zval_ptr_dtor(&v);
        ASSERT_NE(json, nullptr);
        EXPECT_STREQ(json, c.json);
        free(json);
    }
}

} // namespace
