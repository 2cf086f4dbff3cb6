/*
 * Test double for the oci8 client extension (not shipped by Debian): the instrumented
 * names with canned results. Connections and statements are resources.
 */
#include "fake_client.h"

static int le_connection;
static int le_statement;

PHP_FUNCTION(oci_connect)
{
    fake_fatal_on_request(execute_data);
    fake_return_resource(return_value, le_connection);
}
PHP_FUNCTION(oci_pconnect)
{
    fake_fatal_on_request(execute_data);
    fake_return_resource(return_value, le_connection);
}
PHP_FUNCTION(oci_parse)
{
    fake_return_resource(return_value, le_statement);
}
PHP_FUNCTION(oci_execute)
{
    fake_fatal_on_request(execute_data);
    RETURN_TRUE;
}

static const zend_function_entry fake_oci8_functions[] = {
    PHP_FE(oci_connect, fake_arginfo_any) PHP_FE(oci_pconnect, fake_arginfo_any)
        PHP_FE(oci_parse, fake_arginfo_any) PHP_FE(oci_execute, fake_arginfo_any) PHP_FE_END};

static PHP_MINIT_FUNCTION(fake_oci8)
{
    le_connection = zend_register_list_destructors_ex(NULL, NULL, "oci8 connection", module_number);
    le_statement = zend_register_list_destructors_ex(NULL, NULL, "oci8 statement", module_number);
    return SUCCESS;
}

FAKE_MODULE(fake_oci8, fake_oci8_functions, PHP_MINIT(fake_oci8))
