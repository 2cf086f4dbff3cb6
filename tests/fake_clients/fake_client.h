/*
 * Shared by the test-only client extensions (test doubles for client extensions that
 * Debian does not ship): an argument list that accepts anything, and a resource type
 * for the links and statements they hand out.
 */
#ifndef FAKE_CLIENT_H
#define FAKE_CLIENT_H

#include "php.h"

/* PHP 7's property functions take the object's zval, PHP 8's the object. */
#if PHP_VERSION_ID < 80000
#define FAKE_PROPERTY_OWNER(zv) (zv)
#else
#define FAKE_PROPERTY_OWNER(zv) Z_OBJ_P(zv)
#endif
#ifndef RETURN_OBJ_COPY
#define RETURN_OBJ_COPY(obj)     \
    do {                         \
        zend_object *o_ = (obj); \
        GC_ADDREF(o_);           \
        RETURN_OBJ(o_);          \
    } while (0)
#endif

ZEND_BEGIN_ARG_INFO_EX(fake_arginfo_any, 0, 0, 0)
ZEND_ARG_VARIADIC_INFO(0, args)
ZEND_END_ARG_INFO()

/* A resource of type `le` holding no data; its destructor has nothing to free. */
static inline void fake_return_resource(zval *return_value, int le)
{
    static int dummy;
    RETURN_RES(zend_register_resource(&dummy, le));
}

/* Every double raises a fatal error when its first argument is the text "FATAL", so
 * that tests can make an instrumented call bail out. */
static inline void fake_fatal_on_request(zend_execute_data *execute_data)
{
    if (ZEND_NUM_ARGS() > 0) {
        zval *first = ZEND_CALL_ARG(execute_data, 1);
        ZVAL_DEREF(first);
        if (Z_TYPE_P(first) == IS_STRING && zend_string_equals_literal(Z_STR_P(first), "FATAL")) {
            zend_error(E_ERROR, "fake client: fatal error on request");
        }
    }
}

#define FAKE_MODULE(name, functions, minit)                                                \
    zend_module_entry name##_module_entry = {                                              \
        STANDARD_MODULE_HEADER,    #name, functions, minit, NULL, NULL, NULL, NULL, "1.0", \
        STANDARD_MODULE_PROPERTIES};                                                       \
    ZEND_GET_MODULE(name)

#endif
