/* Engine value, array, call and superglobal helpers, inside the embedded engine. */
#include "ext_engine_env.h"
#include "wyr_engine.h"
#include "wyr_json.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <string>

extern "C" {
#include "zend_exceptions.h"
}

namespace {

int exceptions_seen = 0;
void count_exception(zend_object *)
{
    exceptions_seen++;
}

std::string json(zval *v)
{
    char *text = zval_to_json_dup(v);
    std::string out = text ? text : "<none>";
    free(text);
    return out;
}

TEST(EngineValues, TypeTests)
{
    const struct {
        const char *php;
        int truth, is_long, is_string, nonempty, is_array, is_object;
    } cases[] = {
        {"null", 0, 0, 0, 0, 0, 0},
        {"false", 0, 0, 0, 0, 0, 0},
        {"true", 1, 0, 0, 0, 0, 0},
        {"0", 0, 1, 0, 0, 0, 0},
        {"42", 1, 1, 0, 0, 0, 0},
        {"1.5", 1, 0, 0, 0, 0, 0},
        {"''", 0, 0, 1, 0, 0, 0},
        {"'0'", 0, 0, 1, 1, 0, 0},
        {"'x'", 1, 0, 1, 1, 0, 0},
        {"[]", 0, 0, 0, 0, 1, 0},
        {"[0]", 1, 0, 0, 0, 1, 0},
        {"new stdClass", 1, 0, 0, 0, 0, 1},
        /* Curl handles are objects in these engines, so a resource is not one. */
        {"fopen('php://memory', 'r')", 1, 0, 0, 0, 0, 0},
    };
    for (auto &c : cases) {
        Php v(c.php);
        // Truthiness follows PHP: 0, '', '0' and [] are false, while 1.5, a non-empty array, an
        // object and a resource are true.
        EXPECT_EQ(zval_is_true_safe(&v), c.truth) << c.php;
        EXPECT_EQ(zval_is_long(&v), c.is_long) << c.php;
        EXPECT_EQ(zval_is_string(&v), c.is_string) << c.php;
        // '0' is a non-empty string although it is falsy, since only its length decides.
        EXPECT_EQ(zval_is_nonempty_string(&v), c.nonempty) << c.php;
        EXPECT_EQ(zval_is_array(&v), c.is_array) << c.php;
        EXPECT_EQ(zval_is_object(&v), c.is_object) << c.php;
    }
    // Each predicate answers 0 for a null pointer.
    EXPECT_EQ(zval_is_true_safe(NULL) + zval_is_long(NULL) + zval_is_string(NULL) +
                  zval_is_nonempty_string(NULL) + zval_is_array(NULL) + zval_is_object(NULL),
              0);

    ASSERT_TRUE(wyr_test_run("$GLOBALS['wyr_handle_obj'] = new stdClass;"));
    Php object("$GLOBALS['wyr_handle_obj']");
    Php id("spl_object_id($GLOBALS['wyr_handle_obj'])");
    // zval_object_handle gives the same number PHP reports through spl_object_id.
    EXPECT_EQ((zend_long)zval_object_handle(&object), Z_LVAL(id.v));
}

TEST(EngineValues, MakeSetAndFree)
{
    zval *v = zval_new();
    // A new zval starts undefined, not null, until a setter writes it.
    EXPECT_EQ(Z_TYPE_P(v), IS_UNDEF);
    // Exactly 5 bytes are stored, including the embedded NUL, with a terminating NUL after them,
    // and the new string has a single reference.
    zval_set_stringl(v, "ab\0cd", 5);
    ASSERT_EQ(Z_TYPE_P(v), IS_STRING);
    EXPECT_EQ(std::string(Z_STRVAL_P(v), Z_STRLEN_P(v)), std::string("ab\0cd", 5));
    EXPECT_EQ(Z_STRVAL_P(v)[5], 0);
    EXPECT_EQ(GC_REFCOUNT(Z_STR_P(v)), 1u);
    // zval_free nulls the caller's pointer, so a second call on it and a call with NULL do
    // nothing.
    zval_free(&v);
    EXPECT_EQ(v, nullptr);
    zval_free(&v);
    zval_free(NULL);

    v = zval_new();
    zval_set_string(v, "text");
    EXPECT_STREQ(Z_STRVAL_P(v), "text");
    zval_free(&v);
    v = zval_new();
    // A null text gives an empty string, not a null value.
    zval_set_string(v, NULL);
    EXPECT_TRUE(zval_is_string(v));
    EXPECT_FALSE(zval_is_nonempty_string(v));
    zval_free(&v);

    zval *array = zval_new_array();
    ASSERT_TRUE(zval_is_array(array));
    EXPECT_EQ(zend_hash_num_elements(Z_ARRVAL_P(array)), 0u);
    EXPECT_EQ(GC_REFCOUNT(Z_ARRVAL_P(array)), 1u);
    zval one;
    ZVAL_LONG(&one, 1);
    array_add_assoc_copy(array, "k", &one);
    EXPECT_EQ(json(array), "{\"k\":1}");
    zval_free(&array);
}

TEST(EngineArrays, KeysFollowTheirRule)
{
    zval *array = zval_new_array();
    zval a, b;
    ZVAL_STRING(&a, "int-key");
    ZVAL_STRING(&b, "string-key");
    // array_add_assoc_copy treats a numeric string like "5" as the integer key 5, as PHP arrays
    // do. hash_str_update_copy keeps "6" as a string key and returns the stored element. "05" has
    // a leading zero and is a string key under either rule.
    array_add_assoc_copy(array, "5", &a);
    zval *stored = hash_str_update_copy(array, "05", &b);
    ASSERT_NE(stored, nullptr);
    EXPECT_STREQ(Z_STRVAL_P(stored), "string-key");
    hash_str_update_copy(array, "6", &b);
    EXPECT_EQ(json(array), "{\"5\":\"int-key\",\"05\":\"string-key\",\"6\":\"string-key\"}");

    HashTable *table = Z_ARRVAL_P(array);
    // hash_find_cstr finds string keys only, and returns null for an empty key, a null key or a
    // null table.
    EXPECT_EQ(hash_find_cstr(table, "5"), nullptr); /* stored under the integer 5 */
    EXPECT_NE(zend_hash_index_find(table, 5), nullptr);
    EXPECT_NE(hash_find_cstr(table, "6"), nullptr); /* stored under the string "6" */
    EXPECT_EQ(zend_hash_index_find(table, 6), nullptr);
    EXPECT_EQ(hash_find_cstr(table, ""), nullptr);
    EXPECT_EQ(hash_find_cstr(table, NULL), nullptr);
    EXPECT_EQ(hash_find_cstr(NULL, "6"), nullptr);

    /* A key already there is replaced. */
    array_add_assoc_copy(array, "5", &b);
    EXPECT_STREQ(Z_STRVAL_P(zend_hash_index_find(table, 5)), "string-key");
    // Replacing the value under 5 keeps three entries: the integer 5, "05" and "6".
    EXPECT_EQ(zend_hash_num_elements(table), 3u);

    // hash_del_key returns 1 only when it removed a string key. A repeated delete, an integer key,
    // a null table or a null key all return 0.
    EXPECT_EQ(hash_del_key(table, "6"), 1);
    EXPECT_EQ(hash_del_key(table, "6"), 0);
    EXPECT_EQ(hash_del_key(table, "5"), 0); /* an integer key is not a string key */
    EXPECT_EQ(hash_del_key(NULL, "05"), 0);
    EXPECT_EQ(hash_del_key(table, NULL), 0);
    EXPECT_EQ(json(array), "{\"5\":\"string-key\",\"05\":\"string-key\"}");

    /* Non-arrays and missing keys store nothing. */
    zval not_array;
    ZVAL_LONG(&not_array, 3);
    // Writing into a long, with a null key or with a null value adds nothing, so the table still
    // has its two entries.
    array_add_assoc_copy(&not_array, "k", &a);
    EXPECT_EQ(hash_str_update_copy(&not_array, "k", &a), nullptr);
    array_add_assoc_copy(array, NULL, &a);
    EXPECT_EQ(hash_str_update_copy(array, "k", NULL), nullptr);
    EXPECT_EQ(zend_hash_num_elements(table), 2u);

    zval_ptr_dtor(&a);
    zval_ptr_dtor(&b);
    zval_free(&array);
}

TEST(EngineArrays, StoredCopiesAreIndependent)
{
    ASSERT_TRUE(wyr_test_run("$GLOBALS['wyr_src'] = ['x' => 1, 'list' => [1, 2]];"));
    zval *target = zval_new_array();
    {
        // Both helpers are given the same source, which goes out of scope before the global is
        // changed.
        Php src("$GLOBALS['wyr_src']");
        array_add_assoc_copy(target, "a", &src);
        hash_str_update_copy(target, "b", &src);
    }
    // Neither stored entry, nor the nested list inside it, shows the change to x or the appended
    // 3.
    ASSERT_TRUE(wyr_test_run("$GLOBALS['wyr_src']['x'] = 2; $GLOBALS['wyr_src']['list'][] = 3;"));
    EXPECT_EQ(json(target), "{\"a\":{\"x\":1,\"list\":[1,2]},\"b\":{\"x\":1,\"list\":[1,2]}}");
    /* And the other way round: changing the stored copy leaves the source alone. */
    zval one;
    ZVAL_LONG(&one, 9);
    // Writing 9 through stored entry "a" leaves the global's x at 2.
    hash_str_update_copy(zend_hash_str_find(Z_ARRVAL_P(target), "a", 1), "x", &one);
    Php src("$GLOBALS['wyr_src']['x']");
    EXPECT_EQ(Z_LVAL(src.v), 2);
    zval_free(&target);

    /* A shared (here: the engine's immutable empty) array is separated before it is written. */
    Php empty("[]");
    zval shared;
    ZVAL_COPY(&shared, &empty.v);
    array_add_assoc_copy(&shared, "k", &one);
    EXPECT_EQ(json(&shared), "{\"k\":9}");
    EXPECT_EQ(json(&empty.v), "[]");
    zval_ptr_dtor(&shared);
}

TEST(EngineArrays, StringByKey)
{
    const struct {
        const char *php;
        const char *key;
        const char *want; /* nullptr: none */
    } cases[] = {
        {"['k' => 'v']", "k", "v"},
        {"['k' => \"a\\0b\"]", "k", "a"},
        {"['k' => '']", "k", ""},
        {"['k' => 5]", "k", nullptr},
        {"['k' => 'v']", "other", nullptr},
        {"['k' => 'v']", "", nullptr},
        {"['k' => 'v']", NULL, nullptr},
        {"[]", "k", nullptr},
        {"'k'", "k", nullptr},
        {"null", "k", nullptr},
    };
    for (auto &c : cases) {
        Php v(c.php);
        // The result is a malloc'd copy released with free(). It stops at the first NUL, so "a\0b"
        // gives "a". It is null for a non-string element, a missing, empty or null key, or a
        // container that is not an array.
        char *got = array_get_string_dup(&v, c.key);
        if (c.want) {
            ASSERT_NE(got, nullptr) << c.php;
            EXPECT_STREQ(got, c.want) << c.php;
        } else {
            EXPECT_EQ(got, nullptr) << c.php;
        }
        free(got);
    }
    EXPECT_EQ(array_get_string_dup(NULL, "k"), nullptr);
}

TEST(EngineCalls, CallsByName)
{
    zval s, from, to;
    ZVAL_STRING(&s, "abcabc");
    ZVAL_STRING(&from, "b");
    ZVAL_STRING(&to, "X");
    // call_function_by_name passes the first argc of its three argument slots and returns a new
    // zval for zval_free, or null. Names match in any case, so STR_REPLACE runs str_replace.
    zval *r = call_function_by_name("strtoupper", 1, &s, NULL, NULL);
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(Z_STRVAL_P(r), "ABCABC");
    zval_free(&r);
    r = call_function_by_name("STR_REPLACE", 3, &from, &to, &s);
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(Z_STRVAL_P(r), "aXcaXc");
    zval_free(&r);
    r = call_function_by_name("php_sapi_name", 0, NULL, NULL, NULL);
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(Z_STRVAL_P(r), "embed");
    zval_free(&r);
    zval *args[2] = {&s, &from};
    // call_function_by_name_v takes an array of argument pointers; "b" occurs twice in "abcabc",
    // so the result is 2.
    r = call_function_by_name_v("substr_count", 2, args);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(Z_LVAL_P(r), 2);
    zval_free(&r);
    /* The arguments stay the caller's. */
    EXPECT_EQ(Z_REFCOUNT(s), 1u);
    EXPECT_STREQ(Z_STRVAL(s), "abcabc");

    /* Declared once per process: the tests may run again in the same engine (--gtest_repeat). */
    ASSERT_TRUE(wyr_test_run("if (!function_exists('wyr_test_user_fn')) {"
                             "function wyr_test_user_fn($a) { return [$a, func_num_args()]; } }"));
    // User functions are reachable as well, and receive exactly the argc arguments passed.
    r = call_function_by_name("wyr_test_user_fn", 1, &from, NULL, NULL);
    EXPECT_EQ(json(r), "[\"b\",1]");
    zval_free(&r);
    zval_ptr_dtor(&s);
    zval_ptr_dtor(&from);
    zval_ptr_dtor(&to);
}

/* The agent's calls never disturb the request: a function that is missing or disabled
 * is not called (the engine would raise a fatal "Invalid callback"), and an exception
 * the call raises is dropped. */
TEST(EngineCalls, FailuresStayInvisible)
{
    ASSERT_TRUE(wyr_test_run("if (!function_exists('wyr_test_throws')) {"
                             "function wyr_test_throws() { throw new RuntimeException('boom'); } }"));
    zval arr;
    array_init(&arr);
    const struct {
        const char *name;
        int argc;
        zval *arg;
    } cases[] = {
        {"getallheaders", 0, NULL}, /* not defined in this SAPI */
        {"str_rot13", 1, &arr},     /* disable_functions */
        {"wyr_no_such_function", 0, NULL},
        {"", 0, NULL},
        {NULL, 0, NULL},
        {"wyr_test_throws", 0, NULL}, /* throws */
        {"strlen", 1, &arr},          /* TypeError */
    };
    for (auto &c : cases) {
        // The last error is cleared first, so error_get_last reports only what this one call left
        // behind.
        ASSERT_TRUE(wyr_test_run("error_clear_last();"));
        zval *r = call_function_by_name(c.name, c.argc, c.arg, NULL, NULL);
        EXPECT_EQ(r, nullptr) << (c.name ? c.name : "<none>");
        EXPECT_EQ(EG(exception), nullptr) << (c.name ? c.name : "<none>");
        Php last("error_get_last()");
        EXPECT_EQ(Z_TYPE(last.v), IS_NULL) << (c.name ? c.name : "<none>") << ": " << json(&last);
        zval_free(&r);
    }
    zval_ptr_dtor(&arr);
    /* A missing function is not even tried: no "Invalid callback" is thrown, so the
     * engine's exception hook (the agent records exceptions there) sees nothing. */
    void (*saved_hook)(zend_object *) = zend_throw_exception_hook;
    zend_throw_exception_hook = count_exception;
    exceptions_seen = 0;
    for (const char *name : {"getallheaders", "str_rot13", "wyr_no_such_function"}) {
        EXPECT_EQ(call_function_by_name(name, 0, NULL, NULL, NULL), nullptr);
    }
    EXPECT_EQ(exceptions_seen, 0);
    zval *thrown = call_function_by_name("wyr_test_throws", 0, NULL, NULL, NULL);
    EXPECT_EQ(thrown, nullptr);
    EXPECT_EQ(exceptions_seen, 1); /* the hook works */
    zend_throw_exception_hook = saved_hook;

    // engine_function_exists is 0 for disabled and undefined functions and for empty or null
    // names, and 1 for built-in and user functions.
    EXPECT_EQ(engine_function_exists("str_rot13"), 0);
    EXPECT_EQ(engine_function_exists("getallheaders"), 0);
    EXPECT_EQ(engine_function_exists("strlen"), 1);
    EXPECT_EQ(engine_function_exists("wyr_test_throws"), 1);
    EXPECT_EQ(engine_function_exists(""), 0);
    EXPECT_EQ(engine_function_exists(NULL), 0);

    /* An exception that was pending before the call is the application's: it stays.
     * (Thrown under a frame, as the engine only keeps exceptions pending inside one.) */
    zend_execute_data frame;
    memset(&frame, 0, sizeof(frame));
    // The zeroed frame is set back to null once the pending exception is cleared.
    EG(current_execute_data) = &frame;
    zend_throw_exception(NULL, "pending", 0);
    zend_object *pending = EG(exception);
    ASSERT_NE(pending, nullptr);
    // With an exception pending, the call returns null even for an existing function, and the same
    // exception object stays pending.
    zval *r = call_function_by_name("strtoupper", 0, NULL, NULL, NULL);
    EXPECT_EQ(r, nullptr);
    EXPECT_EQ(EG(exception), pending);
    zend_clear_exception();
    EG(current_execute_data) = NULL;
}

/* Inside PHP code: the calling function carries on after the agent's failed call, with
 * no exception and no notice, and a successful call returns its value. */
TEST(EngineCalls, InsidePhpCodeTheApplicationCarriesOn)
{
    ASSERT_TRUE(wyr_test_run("if (!function_exists('wyr_test_app')) {"
                             "function wyr_test_throws_too() { throw new LogicException('x'); }"
                             "function wyr_test_app($name, ...$args) {"
                             "  try { $r = wyr_test_call($name, ...$args); }"
                             "  catch (Throwable $e) { return ['caught', get_class($e)]; }"
                             "  return ['after', $r, error_get_last()];"
                             "} }"));
    const struct {
        const char *php, *want;
    } cases[] = {
        {"wyr_test_app('wyr_test_throws_too')", "[\"after\",\"<none>\",null]"},
        {"wyr_test_app('strlen', [])", "[\"after\",\"<none>\",null]"},
        {"wyr_test_app('getallheaders')", "[\"after\",\"<none>\",null]"},
        {"wyr_test_app('str_rot13', 'abc')", "[\"after\",\"<none>\",null]"},
        {"wyr_test_app('strrev', 'abc')", "[\"after\",\"cba\",null]"},
        {"wyr_test_app('json_decode', '{\"a\":1}', true)", "[\"after\",{\"a\":1},null]"},
    };
    for (auto &c : cases) {
        ASSERT_TRUE(wyr_test_run("error_clear_last();"));
        Php r(c.php);
        EXPECT_EQ(json(&r), c.want) << c.php;
    }
}

TEST(EngineCalls, JsonDecode)
{
    zval text;
    ZVAL_STRING(&text, "{\"instance.id\":\"inst-1\",\"n\":911,\"o\":{\"a\":[1]}}");
    // The flag is saved and restored so the global ends as it began; while it is 0,
    // json_decode_call returns null.
    uint32_t saved = WYR_G(json_decode_available);

    WYR_G(json_decode_available) = 0;
    EXPECT_EQ(json_decode_call(&text), nullptr);

    WYR_G(json_decode_available) = 1;
    EXPECT_EQ(json_decode_call(NULL), nullptr);
    // A JSON object decodes to a stdClass object, not to an array.
    zval *decoded = json_decode_call(&text);
    ASSERT_TRUE(zval_is_object(decoded));
    EXPECT_STREQ(ZSTR_VAL(Z_OBJCE_P(decoded)->name), "stdClass");

    zval scratch;
    zend_class_entry *scope = Z_OBJCE_P(decoded);
    // Property names need not be identifiers: "instance.id" reads like any other name, and a
    // nested JSON object comes back as an object.
    zval *id = object_property_read(scope, decoded, "instance.id", sizeof("instance.id") - 1, 1, &scratch);
    ASSERT_TRUE(zval_is_string(id));
    EXPECT_STREQ(Z_STRVAL_P(id), "inst-1");
    zval *n = object_property_read(scope, decoded, "n", 1, 1, &scratch);
    ASSERT_TRUE(zval_is_long(n));
    EXPECT_EQ(Z_LVAL_P(n), 911);
    zval *o = object_property_read(scope, decoded, "o", 1, 1, &scratch);
    EXPECT_TRUE(zval_is_object(o));

    ASSERT_TRUE(wyr_test_run("error_clear_last();"));
    // A missing property reads as a null zval without an undefined-property warning, so
    // error_get_last stays null.
    zval *missing = object_property_read(scope, decoded, "missing", 7, 1, &scratch);
    ASSERT_NE(missing, nullptr);
    EXPECT_EQ(Z_TYPE_P(missing), IS_NULL);
    Php last("error_get_last()");
    EXPECT_EQ(Z_TYPE(last.v), IS_NULL) << json(&last);
    /* Not an object: the engine's null, nothing read. */
    zval not_object;
    ZVAL_LONG(&not_object, 1);
    EXPECT_EQ(Z_TYPE_P(object_property_read(scope, &not_object, "n", 1, 1, &scratch)), IS_NULL);
    EXPECT_EQ(Z_TYPE_P(object_property_read(scope, NULL, "n", 1, 1, &scratch)), IS_NULL);
    zval_free(&decoded);

    /* Text that is not JSON decodes to null: a value, but no object. */
    zval bad;
    ZVAL_STRING(&bad, "{not json");
    // Even for invalid JSON a zval comes back, and the caller still frees it.
    decoded = json_decode_call(&bad);
    EXPECT_FALSE(zval_is_object(decoded));
    zval_free(&decoded);
    zval_ptr_dtor(&bad);

    WYR_G(json_decode_available) = saved;
    zval_ptr_dtor(&text);
}

TEST(EngineConstants, LookUp)
{
    // constant_value_dup returns a new zval, freed by the caller, holding an integer, string or
    // array constant. It returns null for an undefined, null or empty name.
    zval *v = constant_value_dup("E_WARNING");
    ASSERT_TRUE(zval_is_long(v));
    EXPECT_EQ(Z_LVAL_P(v), E_WARNING);
    zval_free(&v);
    v = constant_value_dup("PHP_VERSION");
    ASSERT_TRUE(zval_is_nonempty_string(v));
    EXPECT_STREQ(Z_STRVAL_P(v), PHP_VERSION);
    zval_free(&v);
    ASSERT_TRUE(wyr_test_run("define('WYR_TEST_LIST', ['a', 'b']);"));
    v = constant_value_dup("WYR_TEST_LIST");
    EXPECT_EQ(json(v), "[\"a\",\"b\"]");
    zval_free(&v);
    EXPECT_EQ(constant_value_dup("WYR_NOT_DEFINED"), nullptr);
    EXPECT_EQ(constant_value_dup(NULL), nullptr);
    EXPECT_EQ(constant_value_dup(""), nullptr);

    const struct {
        const char *php;
        const char *name;
        int want;
    } cases[] = {
        {"2", "E_WARNING", 1},
        {"3", "E_WARNING", 0},
        {"'2'", "E_WARNING", 0},
        {"2.0", "E_WARNING", 0},
        {"10023", "CURLOPT_HTTPHEADER", 0}, /* curl is not loaded here */
        {"1", "WYR_NOT_DEFINED", 0},
        {"8", "PHP_VERSION", 0},
        {"1", NULL, 0},
    };
    // Comparison is strict on type and value: 2 equals E_WARNING, but '2' and 2.0 do not. An
    // undefined constant never matches, including the curl one here.
    for (auto &c : cases) {
        Php value(c.php);
        EXPECT_EQ(zval_equals_constant(&value, c.name), c.want)
            << c.php << " " << (c.name ? c.name : "<none>");
    }
    EXPECT_EQ(zval_equals_constant(NULL, "E_WARNING"), 0);
}

TEST(EngineBacktrace, FramesWithoutArguments)
{
    ASSERT_TRUE(
        wyr_test_run("if (!function_exists('wyr_bt_outer')) {"
                     "function wyr_bt_inner($skip, $limit) { return wyr_test_backtrace($skip, $limit); }"
                     "function wyr_bt_outer($skip, $limit) { return wyr_bt_inner($skip, $limit); } }"));
    // skip drops frames from the innermost end, starting with wyr_test_backtrace itself, and limit
    // caps how many are kept, where 0 keeps all of them.
    const struct {
        const char *php, *want;
    } cases[] = {
        {"wyr_bt_outer(0, 0)",
         "[[\"wyr_test_backtrace\",false],[\"wyr_bt_inner\",false],[\"wyr_bt_outer\",false]]"},
        {"wyr_bt_outer(1, 0)", "[[\"wyr_bt_inner\",false],[\"wyr_bt_outer\",false]]"},
        {"wyr_bt_outer(0, 2)", "[[\"wyr_test_backtrace\",false],[\"wyr_bt_inner\",false]]"},
    };
    for (auto &c : cases) {
        // Each frame is reduced to its function name and whether args is set, so the test checks
        // both the frame order and the absence of arguments.
        std::string php =
            std::string("array_map(fn($f) => [$f['function'], isset($f['args'])], ") + c.php + ")";
        Php frames(php.c_str());
        EXPECT_EQ(json(&frames), c.want) << c.php;
    }
    /* Outside any PHP frame: an empty list. */
    zval *trace = backtrace_fetch(0, 0);
    EXPECT_EQ(json(trace), "[]");
    zval_free(&trace);
}

TEST(EngineSuperglobals, ServerVariables)
{
    // auto_global_arm takes a name and its length, and returns 1 only for a superglobal the engine
    // knows.
    EXPECT_EQ(auto_global_arm("_SERVER", 7), 1);
    EXPECT_EQ(auto_global_arm("_REQUEST", 8), 1);
    EXPECT_EQ(auto_global_arm("_NOPE", 5), 0);
    EXPECT_EQ(auto_global_arm(NULL, 0), 0);

    /* From the process environment, once the superglobal is armed. */
    EXPECT_STREQ(server_var_get("WYR_TEST_SERVER_VAR"), "from-env");

    // The test writes straight into the engine's $_SERVER, separating the array first, and deletes
    // its three entries at the end so later tests find the array as it was.
    zval *server = &PG(http_globals)[TRACK_VARS_SERVER];
    ASSERT_EQ(Z_TYPE_P(server), IS_ARRAY);
    SEPARATE_ARRAY(server);
    add_assoc_string(server, "WYR_EMPTY", (char *)"");
    add_assoc_long(server, "WYR_NUMBER", 5);
    add_assoc_string(server, "WYR_TEXT", (char *)"value");
    const struct {
        const char *name, *want;
    } cases[] = {
        {"WYR_TEXT", "value"}, {"WYR_EMPTY", ""}, {"WYR_NUMBER", ""},
        {"WYR_MISSING", ""},   {"", ""},          {NULL, ""},
    };
    for (auto &c : cases) {
        // server_var_get never returns null: a non-string value, a missing name, an empty name or
        // a null name all give an empty string.
        const char *got = server_var_get(c.name);
        ASSERT_NE(got, nullptr);
        EXPECT_STREQ(got, c.want) << (c.name ? c.name : "<none>");
    }
    /* The text is the engine's own, not a copy. */
    EXPECT_EQ(server_var_get("WYR_TEXT"), Z_STRVAL_P(zend_hash_str_find(Z_ARRVAL_P(server), "WYR_TEXT", 8)));
    zend_hash_str_del(Z_ARRVAL_P(server), "WYR_EMPTY", 9);
    zend_hash_str_del(Z_ARRVAL_P(server), "WYR_NUMBER", 10);
    zend_hash_str_del(Z_ARRVAL_P(server), "WYR_TEXT", 8);
}

} // namespace
