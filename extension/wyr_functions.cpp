/*
 * The wyr_ functions offered to PHP code. What they store lives until request end and
 * is sent with the transaction when the request is tracked.
 *
 * Outside a request (request_active clear: other modules' shutdown work running user
 * code after our request end) they still check their arguments but store nothing, so
 * nothing is allocated that request end would no longer release.
 */
#include "wyr_functions.h"
#include "wyr_engine.h"
#include "wyr_errors.h"
#include "instrumentation/wyr_instrumentation.h"
#include "wyr_strings.h"

#include <stdlib.h>
#include <string.h>

#define WYR_TEXT_BLOCK_SIZE 8192

/* ---- argument information: untyped, by value ------------------------------------------
 * The same macros serve every engine from 7.0 on; 8.4 engines add fields to the function
 * entry, which PHP_FE fills for the build. */

ZEND_BEGIN_ARG_INFO_EX(arginfo_wyr_none, 0, 0, 0)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_INFO_EX(arginfo_wyr_one, 0, 0, 1)
ZEND_ARG_INFO(0, val_one)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_INFO_EX(arginfo_wyr_one_of_two, 0, 0, 1)
ZEND_ARG_INFO(0, val_one)
ZEND_ARG_INFO(0, val_two)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_INFO_EX(arginfo_wyr_two, 0, 0, 2)
ZEND_ARG_INFO(0, val_one)
ZEND_ARG_INFO(0, val_two)
ZEND_END_ARG_INFO()

/* ---- helpers ---------------------------------------------------------------------------- */

static int name_byte_kept(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '/';
}

/* The list stored under `name`, made when missing. Names are always string keys, also
 * "5" or "" (the symbol-table rule would turn "5" into an integer key that a string
 * lookup never finds again, splitting the name's list). */
static zval *param_list_get(zval *params, const char *name)
{
    zval *list = zend_hash_str_find(Z_ARRVAL_P(params), name, strlen(name));
    if (list) {
        ZVAL_DEREF(list);
        if (Z_TYPE_P(list) == IS_ARRAY) {
            SEPARATE_ARRAY(list);
            return list;
        }
    }
    zval empty;
    array_init(&empty);
    list = hash_str_update_copy(params, name, &empty);
    zval_ptr_dtor(&empty);
    return (list && Z_TYPE_P(list) == IS_ARRAY) ? list : NULL;
}

static void param_add_double(zval **place, INTERNAL_FUNCTION_PARAMETERS, int value_optional)
{
    (void)return_value;
    if (WYR_G(request_active) && !*place) {
        *place = zval_new_array();
    }
    char *name = NULL;
    size_t name_len = 0;
    double value = 1.0;
    if (zend_parse_parameters(ZEND_NUM_ARGS(), value_optional ? "s|d" : "sd", &name, &name_len, &value) ==
        FAILURE) {
        return;
    }
    if (!WYR_G(request_active) || !*place) {
        return;
    }
    zval *list = param_list_get(*place, name);
    if (list) {
        add_next_index_double(list, value);
    }
}

/* ---- the functions ------------------------------------------------------------------------ */

PHP_FUNCTION(wyr_transaction_name)
{
    char *name = NULL;
    size_t name_len = 0;
    if (zend_parse_parameters(ZEND_NUM_ARGS(), "s", &name, &name_len) == FAILURE) {
        return;
    }
    if (!WYR_G(request_active)) {
        return;
    }
    if (!WYR_G(custom_transaction_name)) {
        WYR_G(custom_transaction_name) = (char *)malloc(WYR_TEXT_BLOCK_SIZE);
        if (!WYR_G(custom_transaction_name)) {
            return;
        }
    }
    char *out = WYR_G(custom_transaction_name);
    memset(out, 0, WYR_TEXT_BLOCK_SIZE);
    out[0] = '/';
    /* Up to the first NUL of the name, cut to leave room for the "/" and the NUL. */
    size_t n = 0;
    while (n < name_len && name[n] != 0 && n < WYR_TEXT_BLOCK_SIZE - 2) {
        out[1 + n] = name_byte_kept((unsigned char)name[n]) ? name[n] : '_';
        n++;
    }
}

PHP_FUNCTION(wyr_app_param_increment)
{
    param_add_double(&WYR_G(app_param_sums), INTERNAL_FUNCTION_PARAM_PASSTHRU, 1);
}

PHP_FUNCTION(wyr_app_param_avg)
{
    param_add_double(&WYR_G(app_param_averages), INTERNAL_FUNCTION_PARAM_PASSTHRU, 0);
}

PHP_FUNCTION(wyr_print_stacktrace)
{
    print_stack_trace();
}

PHP_FUNCTION(wyr_stack_depth)
{
    php_printf("stack depth = %d<br>", (int)WYR_G(stack_depth));
}

PHP_FUNCTION(wyr_custom_params)
{
    if (WYR_G(request_active) && !WYR_G(custom_params)) {
        WYR_G(custom_params) = zval_new_array();
    }
    char *name = NULL;
    size_t name_len = 0;
    char *value = NULL;
    size_t value_len = 0;
    if (zend_parse_parameters(ZEND_NUM_ARGS(), "ss", &name, &name_len, &value, &value_len) == FAILURE) {
        return;
    }
    if (!WYR_G(request_active) || !WYR_G(custom_params)) {
        return;
    }
    zval *list = param_list_get(WYR_G(custom_params), name);
    if (list) {
        /* Up to the first NUL, as a C text, and no longer than any recorded text. */
        size_t len = strnlen(value, value_len);
        add_next_index_stringl(list, value, text_cap_len(value, len, WYR_TEXT_CAP));
    }
}

PHP_FUNCTION(wyr_set_appname)
{
    char *name = NULL;
    size_t name_len = 0;
    if (zend_parse_parameters(ZEND_NUM_ARGS(), "s", &name, &name_len) == FAILURE) {
        return;
    }
    if (!WYR_G(request_active)) {
        return;
    }
    free_and_null(&WYR_G(application_name));
    size_t len = strnlen(name, name_len);
    WYR_G(application_name) = substr_dup(name, 0, (int32_t)text_cap_len(name, len, WYR_TEXT_CAP));
}

PHP_FUNCTION(wyr_agent_version)
{
    RETURN_STRING(PHP_WYR_VERSION);
}

PHP_FUNCTION(wyr_trace_id)
{
    const char *id = WYR_G(trace_id);
    if (id && id[0]) {
        RETURN_STRINGL(id, strnlen(id, WYR_TRACE_ID_SIZE - 1));
    }
    /* The engine's shared empty string (the compiler globals' one in 7.0 and 7.1). */
    RETURN_EMPTY_STRING();
}

PHP_FUNCTION(wyr_span_id)
{
}

PHP_FUNCTION(wyr_set_session_id)
{
    /* Made before the argument check: a call with a rejected argument still leaves an
     * empty session id. */
    if (WYR_G(request_active) && !WYR_G(session_id)) {
        WYR_G(session_id) = (char *)calloc(WYR_TEXT_BLOCK_SIZE, 1);
    }
    char *id = NULL;
    size_t id_len = 0;
    if (zend_parse_parameters(ZEND_NUM_ARGS(), "s", &id, &id_len) == FAILURE) {
        return;
    }
    char *out = WYR_G(session_id);
    if (!WYR_G(request_active) || !out) {
        return;
    }
    memset(out, 0, WYR_TEXT_BLOCK_SIZE);
    size_t n = strnlen(id, id_len < WYR_TEXT_BLOCK_SIZE - 1 ? id_len : WYR_TEXT_BLOCK_SIZE - 1);
    memcpy(out, id, n);
}

/* Debugging aid: ends the process at once, abnormally; nothing more runs or is sent. */
PHP_FUNCTION(wyr_debug_crash)
{
    abort();
}

/* The header callback installed on curl handles: it must answer with the number of bytes
 * taken, or curl aborts the transfer. */
PHP_FUNCTION(wyr_store_curl_response_headers)
{
    zval *handle = NULL;
    zval *line = NULL;
    int parsed =
        zend_parse_parameters_ex(ZEND_PARSE_PARAMS_QUIET, ZEND_NUM_ARGS(), "zz", &handle, &line) == SUCCESS;
    RETVAL_LONG(parsed && zval_is_nonempty_string(line) ? (zend_long)Z_STRLEN_P(line) : 0);
    if (parsed && WYR_G(request_active)) {
        curl_response_headers_add(handle, line);
    }
}

const zend_function_entry wyr_functions[] = {
    PHP_FE(wyr_transaction_name, arginfo_wyr_one) PHP_FE(wyr_app_param_increment, arginfo_wyr_one_of_two)
        PHP_FE(wyr_app_param_avg, arginfo_wyr_two) PHP_FE(wyr_print_stacktrace, arginfo_wyr_none)
            PHP_FE(wyr_stack_depth, arginfo_wyr_none) PHP_FE(wyr_custom_params, arginfo_wyr_two)
                PHP_FE(wyr_set_appname, arginfo_wyr_one) PHP_FE(wyr_agent_version, arginfo_wyr_none)
                    PHP_FE(wyr_trace_id, arginfo_wyr_none) PHP_FE(wyr_span_id, arginfo_wyr_none)
                        PHP_FE(wyr_set_session_id, arginfo_wyr_one) PHP_FE(wyr_debug_crash, arginfo_wyr_none)
                            PHP_FE(wyr_store_curl_response_headers, arginfo_wyr_two) PHP_FE_END};
