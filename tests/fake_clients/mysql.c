/*
 * Test double for the legacy mysql_* functions (not shipped by Debian for PHP 8): the
 * instrumented names with canned results. Links are resources.
 */
#include "fake_client.h"

/* The resource type of the links that mysql_connect and mysql_pconnect return. It is set in module
   startup, which runs before any of these functions can be called. */
static int le_link;

PHP_FUNCTION(mysql_connect)
{
    fake_fatal_on_request(execute_data);
    fake_return_resource(return_value, le_link);
}
PHP_FUNCTION(mysql_pconnect)
{
    fake_fatal_on_request(execute_data);
    fake_return_resource(return_value, le_link);
}
PHP_FUNCTION(mysql_query)
{
    fake_fatal_on_request(execute_data);
    RETURN_TRUE;
}
PHP_FUNCTION(mysql_db_query)
{
    fake_fatal_on_request(execute_data);
    RETURN_TRUE;
}
PHP_FUNCTION(mysql_unbuffered_query)
{
    fake_fatal_on_request(execute_data);
    RETURN_TRUE;
}
/* Unlike the other functions, mysql_close does not check its argument for "FATAL", so closing
   never raises the fatal error. */
PHP_FUNCTION(mysql_close)
{
    RETURN_TRUE;
}
PHP_FUNCTION(mysql_select_db)
{
    fake_fatal_on_request(execute_data);
    RETURN_TRUE;
}

static const zend_function_entry fake_mysql_functions[] = {
    PHP_FE(mysql_connect, fake_arginfo_any) PHP_FE(mysql_pconnect, fake_arginfo_any)
        PHP_FE(mysql_query, fake_arginfo_any) PHP_FE(mysql_db_query, fake_arginfo_any)
            PHP_FE(mysql_unbuffered_query, fake_arginfo_any) PHP_FE(mysql_close, fake_arginfo_any)
                PHP_FE(mysql_select_db, fake_arginfo_any) PHP_FE_END};

static PHP_MINIT_FUNCTION(fake_mysql)
{
    /* No destructors are registered because these resources point at shared static data that has
       nothing to free. */
    le_link = zend_register_list_destructors_ex(NULL, NULL, "mysql link", module_number);
    return SUCCESS;
}

/* The module entry registers the functions above and runs the startup that sets le_link. */
FAKE_MODULE(fake_mysql, fake_mysql_functions, PHP_MINIT(fake_mysql))
