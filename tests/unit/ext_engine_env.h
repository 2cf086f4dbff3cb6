/*
 * The engine the extension's unit tests run in: Debian's embedded PHP, started once for
 * the whole wyr_unit_tests binary with the extension loaded, every test running inside
 * its one request. php.ini files are ignored; str_rot13 is disabled (disable_functions);
 * the environment holds WYR_TEST_SERVER_VAR=from-env. PHP code can call
 *   wyr_test_backtrace(skip, limit)  -> backtrace_fetch(skip, limit)
 *   wyr_test_call(name, ...args)     -> call_function_by_name_v()'s result, or "<none>"
 *   wyr_test_probe(...args)          -> nothing, until a test swaps its handler
 */
#ifndef WYR_EXT_ENGINE_ENV_H
#define WYR_EXT_ENGINE_ENV_H

#include "php_wyr.h"

#include <stdlib.h>

#include <string>

#include <gtest/gtest.h>

/* An owned (malloc) text as a string ("<none>" for none), freed. */
inline std::string take(char *owned)
{
    if (!owned) {
        return "<none>";
    }
    std::string out(owned);
    free(owned);
    return out;
}

/* Evaluates a PHP expression into *out (the caller releases it with zval_ptr_dtor).
 * 1 on success; 0 when it did not compile, threw or bailed out (*out is then null). */
int wyr_test_eval(const char *expression, zval *out);
/* Runs PHP statements; 1 on success, 0 as above. */
int wyr_test_run(const char *statements);
/* Drops every span of the test request, open or finished, and their numbering. */
void wyr_test_spans_reset(void);

/* A PHP value evaluated once and released with the test's scope. */
struct Php {
    zval v;
    explicit Php(const char *expression)
    {
        EXPECT_TRUE(wyr_test_eval(expression, &v)) << expression;
    }
    ~Php()
    {
        zval_ptr_dtor(&v);
    }
    zval *operator&()
    {
        return &v;
    }
};

#endif
