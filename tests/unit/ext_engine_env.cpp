/*
 * Starts the embedded engine with the extension for the tests, and the one main() of
 * wyr_unit_tests. php.ini files are ignored, so only what the tests set applies; the
 * exporter ports point at a closed port so notices go nowhere. The engine disables
 * str_rot13 (disable_functions), its environment holds WYR_TEST_SERVER_VAR=from-env,
 * and PHP code can call wyr_test_backtrace(skip, limit), which returns backtrace_fetch(),
 * wyr_test_call(name, ...args), which returns call_function_by_name_v()'s result or
 * the text "<none>", and wyr_test_probe(...args), which does nothing until a test gives
 * it another handler.
 */
#include "ext_engine_env.h"
#include "wyr_engine.h"
#include "wyr_spans.h"

#include <stdlib.h>

#include <gtest/gtest.h>

extern "C" {
#include <sapi/embed/php_embed.h>
#include "zend_exceptions.h"
}

static ZEND_FUNCTION(wyr_test_backtrace)
{
    zend_long skip = 0;
    zend_long limit = 0;
    if (zend_parse_parameters(ZEND_NUM_ARGS(), "ll", &skip, &limit) == FAILURE) {
        RETURN_THROWS();
    }
    zval *trace = backtrace_fetch((int)skip, (int)limit);
    ZVAL_COPY_VALUE(return_value, trace);
    efree(trace);
}

/* A function of any arguments that does nothing: the recipe tests swap its handler. */
static ZEND_FUNCTION(wyr_test_probe)
{
    (void)execute_data;
    (void)return_value;
}

static ZEND_FUNCTION(wyr_test_call)
{
    char *name = NULL;
    size_t name_len = 0;
    zval *args = NULL;
    int argc = 0;
    if (zend_parse_parameters(ZEND_NUM_ARGS(), "s*", &name, &name_len, &args, &argc) == FAILURE) {
        RETURN_THROWS();
    }
    zval *pointers[8];
    if (argc > 8) {
        argc = 8;
    }
    for (int i = 0; i < argc; i++) {
        pointers[i] = &args[i];
    }
    zval *result = call_function_by_name_v(name, argc, pointers);
    if (!result) {
        RETURN_STRING("<none>");
    }
    ZVAL_COPY_VALUE(return_value, result);
    efree(result);
}

ZEND_BEGIN_ARG_INFO_EX(arginfo_wyr_test_call, 0, 0, 1)
ZEND_ARG_INFO(0, name)
ZEND_ARG_VARIADIC_INFO(0, args)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_INFO_EX(arginfo_wyr_test_probe, 0, 0, 0)
ZEND_ARG_VARIADIC_INFO(0, args)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_INFO_EX(arginfo_wyr_test_backtrace, 0, 0, 2)
ZEND_ARG_INFO(0, skip)
ZEND_ARG_INFO(0, limit)
ZEND_END_ARG_INFO()

static const zend_function_entry test_functions[] = {
    ZEND_FE(wyr_test_backtrace, arginfo_wyr_test_backtrace) ZEND_FE(wyr_test_call, arginfo_wyr_test_call)
        ZEND_FE(wyr_test_probe, arginfo_wyr_test_probe) ZEND_FE_END};

static int engine_startup_with_wyr(sapi_module_struct *module)
{
    /* In place of the embed SAPI's own dl(), which the tests do not need. */
    module->additional_functions = test_functions;
    return php_module_startup(module, &wyr_module_entry);
}

static void ini_set_default(HashTable *configuration, const char *name, const char *value)
{
    zval v;
    ZVAL_PSTRINGL(&v, value, strlen(value));
    zend_hash_str_update(configuration, name, strlen(name), &v);
}

static void test_ini_defaults(HashTable *configuration)
{
    ini_set_default(configuration, "wyr.status_port", "1");
    ini_set_default(configuration, "wyr.data_port", "1");
    ini_set_default(configuration, "disable_functions", "str_rot13");
}

static int eval_code(const char *code, zval *out)
{
    int ok = 0;
    if (out) {
        ZVAL_NULL(out);
    }
    zend_try
    {
        ok = zend_eval_string((char *)code, out, (char *)"wyr unit test") == SUCCESS;
    }
    zend_catch
    {
        ok = 0;
    }
    zend_end_try();
    if (EG(exception)) {
        zend_clear_exception();
        ok = 0;
    }
    if (!ok && out) {
        zval_ptr_dtor(out);
        ZVAL_NULL(out);
    }
    return ok;
}

int wyr_test_eval(const char *expression, zval *out)
{
    return eval_code(expression, out);
}

int wyr_test_run(const char *statements)
{
    return eval_code(statements, NULL);
}

void wyr_test_spans_reset(void)
{
    open_spans_free_all();
    finished_spans_free_all();
    WYR_G(next_span_seq) = 0;
    WYR_G(finished_span_count) = 0;
}

class EmbeddedEngine : public ::testing::Environment {
public:
    void SetUp() override
    {
        setenv("WYR_TEST_SERVER_VAR", "from-env", 1);
        php_embed_module.startup = engine_startup_with_wyr;
        php_embed_module.php_ini_ignore = 1;
        php_embed_module.ini_defaults = test_ini_defaults;
        static char name[] = "wyr_unit_tests";
        static char *argv[] = {name, NULL};
        ASSERT_EQ(php_embed_init(1, argv), SUCCESS);
    }
    void TearDown() override
    {
        php_embed_shutdown();
    }
};

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new EmbeddedEngine);
    return RUN_ALL_TESTS();
}
