/*
 * The engine hooks chain to what they replaced, and module end puts back exactly what
 * module start installed, whatever the directives say by then.
 */
#include "ext_engine_env.h"
#include "wyr_hooks.h"

#include <gtest/gtest.h>

extern "C" {
#include "zend_exceptions.h"
}

namespace {

int earlier_error_calls;
int earlier_exception_calls;
void (*engine_error_cb)(int, zend_string *, const uint32_t, zend_string *);

void earlier_error_cb(int type, zend_string *file, const uint32_t line, zend_string *message)
{
    earlier_error_calls++;
    engine_error_cb(type, file, line, message);
}

void earlier_exception_hook(zend_object *exception)
{
    (void)exception;
    earlier_exception_calls++;
}

struct hook_directives {
    int32_t execute, exceptions, errors;
};

hook_directives directives_set(hook_directives d)
{
    hook_directives old = {WYR_G(track_zend_execute), WYR_G(track_exceptions), WYR_G(track_errors)};
    WYR_G(track_zend_execute) = d.execute;
    WYR_G(track_exceptions) = d.exceptions;
    WYR_G(track_errors) = d.errors;
    return old;
}

TEST(EngineHooks, RestorePutsBackWhatInstallTookAndHooksChain)
{
    auto our_error_cb = zend_error_cb;
    auto our_exception_hook = zend_throw_exception_hook;
    ASSERT_NE(our_exception_hook, nullptr);
    earlier_error_calls = 0; // counted afresh on every run of the test
    earlier_exception_calls = 0;

    /* The directives now say "nothing": restore still undoes what start installed. */
    hook_directives saved = directives_set({0, 0, 0});
    engine_hooks_restore();
    EXPECT_NE(zend_error_cb, our_error_cb);
    EXPECT_EQ(zend_throw_exception_hook, nullptr);
    engine_error_cb = zend_error_cb;
    engine_hooks_restore(); // nothing left to restore
    EXPECT_EQ(zend_error_cb, engine_error_cb);

    /* Hooks another extension installed first keep running after ours. Observers can
     * only be registered at start-up, so the execution hook stays out of this. */
    zend_error_cb = earlier_error_cb;
    zend_throw_exception_hook = earlier_exception_hook;
    directives_set({0, 1, 1});
    engine_hooks_install();
    EXPECT_EQ(zend_error_cb, our_error_cb);
    EXPECT_EQ(zend_throw_exception_hook, our_exception_hook);
    EXPECT_TRUE(wyr_test_run("@trigger_error('chained', E_USER_NOTICE);"));
    EXPECT_FALSE(wyr_test_run("throw new Exception('chained');"));
    EXPECT_EQ(earlier_error_calls, 1);
    EXPECT_EQ(earlier_exception_calls, 1);

    /* Directive values at module end do not matter either way. */
    directives_set({0, 0, 0});
    engine_hooks_restore();
    EXPECT_EQ(zend_error_cb, earlier_error_cb);
    EXPECT_EQ(zend_throw_exception_hook, earlier_exception_hook);

    zend_error_cb = engine_error_cb;
    zend_throw_exception_hook = NULL;
    directives_set({0, 1, 1});
    engine_hooks_install();
    directives_set(saved);
    EXPECT_EQ(zend_error_cb, our_error_cb);
    EXPECT_EQ(zend_throw_exception_hook, our_exception_hook);
}

} // namespace
