/*
 * Test double for the sqlsrv client extension (not shipped by Debian): the instrumented
 * names with canned results. Connections and statements are resources.
 */
#include "fake_client.h"

static int le_connection;
static int le_statement;

PHP_FUNCTION(sqlsrv_connect)
{
    fake_fatal_on_request(execute_data);
    fake_return_resource(return_value, le_connection);
}
PHP_FUNCTION(sqlsrv_query)
{
    fake_return_resource(return_value, le_statement);
}
PHP_FUNCTION(sqlsrv_prepare)
{
    fake_return_resource(return_value, le_statement);
}
PHP_FUNCTION(sqlsrv_execute)
{
    RETURN_TRUE;
}
PHP_FUNCTION(sqlsrv_close)
{
    RETURN_TRUE;
}

/* One canned row, ["id" => 1]. */
PHP_FUNCTION(sqlsrv_fetch_array)
{
    array_init(return_value);
    add_assoc_long(return_value, "id", 1);
}

static const zend_function_entry fake_sqlsrv_functions[] = {
    PHP_FE(sqlsrv_connect, fake_arginfo_any) PHP_FE(sqlsrv_query, fake_arginfo_any)
        PHP_FE(sqlsrv_prepare, fake_arginfo_any) PHP_FE(sqlsrv_fetch_array, fake_arginfo_any)
            PHP_FE(sqlsrv_execute, fake_arginfo_any) PHP_FE(sqlsrv_close, fake_arginfo_any) PHP_FE_END};

static PHP_MINIT_FUNCTION(fake_sqlsrv)
{
    le_connection = zend_register_list_destructors_ex(NULL, NULL, "SqlSrv Connection", module_number);
    le_statement = zend_register_list_destructors_ex(NULL, NULL, "SqlSrv Statement", module_number);
    return SUCCESS;
}

FAKE_MODULE(fake_sqlsrv, fake_sqlsrv_functions, PHP_MINIT(fake_sqlsrv))
