/*
 * Readers of an instrumented call's arguments that neither convert them in place, call
 * user code nor report anything.
 *
 * The engine's parser would convert arguments in place and, on PHP 8.1 and later, report
 * null or fractional arguments as deprecated: reading them that way would change the call
 * and add diagnostics the application never asked for. Numbers, booleans and null are
 * read as the engine would read them, silently; an object's text is made only by the
 * engine's parser, once, so a text argument that is an object is read after the call,
 * where the engine's handler has left the text it made.
 */
#include "instrumentation/instrumentation.h"

zval *arg_value(zend_execute_data *execute_data, uint32_t n)
{
    if (!execute_data || n == 0 || n > ZEND_CALL_NUM_ARGS(execute_data)) {
        return NULL;
    }
    zval *value = ZEND_CALL_ARG(execute_data, n);
    ZVAL_DEREF(value);
    return Z_TYPE_P(value) == IS_UNDEF ? NULL : value;
}

zend_string *arg_string(zend_execute_data *execute_data, uint32_t n)
{
    zval *value = arg_value(execute_data, n);
    return value && Z_TYPE_P(value) == IS_STRING ? Z_STR_P(value) : NULL;
}

zend_long *arg_long(zend_execute_data *execute_data, uint32_t n)
{
    zval *value = arg_value(execute_data, n);
    return value && Z_TYPE_P(value) == IS_LONG ? &Z_LVAL_P(value) : NULL;
}

HashTable *arg_array(zend_execute_data *execute_data, uint32_t n)
{
    zval *value = arg_value(execute_data, n);
    return value && Z_TYPE_P(value) == IS_ARRAY ? Z_ARRVAL_P(value) : NULL;
}

zend_object *arg_object(zend_execute_data *execute_data, uint32_t n)
{
    zval *value = arg_value(execute_data, n);
    return value && Z_TYPE_P(value) == IS_OBJECT ? Z_OBJ_P(value) : NULL;
}

bool arg_integer_of(zval *value, zend_long *out)
{
    *out = 0;
    if (!value) {
        return false;
    }
    double number;
    switch (Z_TYPE_P(value)) {
    case IS_LONG:
        *out = Z_LVAL_P(value);
        return true;
    case IS_NULL:
    case IS_FALSE:
        return true;
    case IS_TRUE:
        *out = 1;
        return true;
    case IS_DOUBLE:
        number = Z_DVAL_P(value);
        break;
    case IS_STRING: {
        zend_uchar type = is_numeric_string(Z_STRVAL_P(value), Z_STRLEN_P(value), out, &number,
                                            parser_takes_leading_numeric_text() != 0);
        if (type == IS_LONG) {
            return true;
        }
        *out = 0;
        if (type != IS_DOUBLE) {
            return false;
        }
        break;
    }
    default:
        return false;
    }
    if (zend_isnan(number) || !ZEND_DOUBLE_FITS_LONG(number)) {
        return false;
    }
    *out = zend_dval_to_lval(number);
    return true;
}

int32_t port_of(zend_long number)
{
    return number >= INT32_MIN && number <= INT32_MAX ? (int32_t)number : 0;
}

zend_string *arg_text_of(zval *value)
{
    if (!value || Z_TYPE_P(value) > IS_STRING) {
        return NULL;
    }
    return zval_get_string(value);
}

/* Whether the engine's parser can make a text of the object (it then does so by calling
 * its __toString, or its class's own conversion). */
static bool object_has_text(zval *value)
{
    return Z_OBJCE_P(value)->__tostring || Z_OBJ_HT_P(value)->cast_object != zend_std_cast_object_tostring;
}

/* Whether the value passes one letter of a parse format in the engine's coercive mode. */
static bool arg_passes(zval *value, char letter)
{
    uint8_t type = Z_TYPE_P(value);
    zend_long ignored;
    switch (letter) {
    case 'z':
        return true;
    case 's':
        return type <= IS_STRING || (type == IS_OBJECT && object_has_text(value));
    case 'l':
        return arg_integer_of(value, &ignored);
    case 'b':
        return type <= IS_STRING; /* null, booleans, numbers and texts */
    case 'a':
        return type == IS_ARRAY;
    case 'r':
        return type == IS_RESOURCE;
    case 'o':
    case 'O': /* no class is given: any object */
        return type == IS_OBJECT;
    default:
        return false;
    }
}

bool args_check(zend_execute_data *execute_data, uint32_t count, const char *format, zval **values)
{
    for (uint32_t i = 0; i < ARGS_MAX; i++) {
        values[i] = NULL;
    }
    uint32_t required = 0;
    uint32_t total = 0;
    bool optional = false;
    for (const char *f = format; *f; f++) {
        if (*f == '|') {
            optional = true;
        } else if (*f != '!') {
            total++;
            required += optional ? 0 : 1;
        }
    }
    if (count < required || count > total || count > ZEND_CALL_NUM_ARGS(execute_data) || total > ARGS_MAX) {
        return false;
    }
    uint32_t n = 0;
    for (const char *f = format; *f && n < count; f++) {
        if (*f == '|' || *f == '!') {
            continue;
        }
        zval *value = ZEND_CALL_ARG(execute_data, n + 1);
        ZVAL_DEREF(value);
        if (Z_TYPE_P(value) == IS_UNDEF) { /* a named call left it out */
            if (n < required) {
                return false;
            }
        } else if (Z_TYPE_P(value) == IS_NULL && f[1] == '!') {
            /* null where null means "not given" */
        } else if (!arg_passes(value, *f)) {
            return false;
        } else {
            values[n] = value;
        }
        n++;
    }
    return true;
}
