/*
 * Test double for the Cassandra driver (not shipped by Debian): the instrumented classes
 * and methods under the driver's namespaced names, with canned results. Cassandra::cluster()
 * gives a builder, build() a cluster, connect() a session; execute() returns an empty
 * list of rows. A simple statement keeps its CQL text; executing a statement whose text
 * begins with "SLOW" takes 300 ms, so that tests can make a slow query.
 */
#include <unistd.h>

#include "fake_client.h"

static zend_class_entry *ce_cassandra;
static zend_class_entry *ce_builder;
static zend_class_entry *ce_cluster;
static zend_class_entry *ce_session;
static zend_class_entry *ce_simple;
static zend_class_entry *ce_batch;

PHP_METHOD(FakeCassandra, cluster)
{
    object_init_ex(return_value, ce_builder);
}

PHP_METHOD(FakeBuilder, build)
{
    object_init_ex(return_value, ce_cluster);
}
PHP_METHOD(FakeBuilder, withPort)
{
    RETURN_OBJ_COPY(Z_OBJ_P(ZEND_THIS));
}
PHP_METHOD(FakeBuilder, withContactPoints)
{
    RETURN_OBJ_COPY(Z_OBJ_P(ZEND_THIS));
}

PHP_METHOD(FakeCluster, connect)
{
    fake_fatal_on_request(execute_data);
    object_init_ex(return_value, ce_session);
}

/* The CQL text of a statement given as a text or as a simple statement. */
static zend_string *statement_text(zend_execute_data *execute_data)
{
    if (ZEND_NUM_ARGS() == 0) {
        return NULL;
    }
    zval *statement = ZEND_CALL_ARG(execute_data, 1), rv;
    ZVAL_DEREF(statement);
    if (Z_TYPE_P(statement) == IS_OBJECT && instanceof_function(Z_OBJCE_P(statement), ce_simple)) {
        statement = zend_read_property(ce_simple, FAKE_PROPERTY_OWNER(statement), "cql", 3, 1, &rv);
    }
    return Z_TYPE_P(statement) == IS_STRING ? Z_STR_P(statement) : NULL;
}

static void run_statement(zend_execute_data *execute_data)
{
    fake_fatal_on_request(execute_data);
    zend_string *cql = statement_text(execute_data);
    if (cql && strncmp(ZSTR_VAL(cql), "SLOW", 4) == 0) {
        usleep(300000);
    }
}

PHP_METHOD(FakeSession, execute)
{
    run_statement(execute_data);
    array_init(return_value);
}
PHP_METHOD(FakeSession, executeAsync)
{
    run_statement(execute_data);
    RETURN_NULL();
}

PHP_METHOD(FakeSimple, __construct)
{
    zend_string *cql = statement_text(execute_data);
    if (cql) {
        zend_update_property_str(ce_simple, FAKE_PROPERTY_OWNER(ZEND_THIS), "cql", 3, cql);
    }
}
PHP_METHOD(FakeBatch, add)
{
    RETURN_OBJ_COPY(Z_OBJ_P(ZEND_THIS));
}

static const zend_function_entry cassandra_methods[] = {
    PHP_ME(FakeCassandra, cluster, fake_arginfo_any, ZEND_ACC_PUBLIC | ZEND_ACC_STATIC) PHP_FE_END};
static const zend_function_entry builder_methods[] = {
    PHP_ME(FakeBuilder, build, fake_arginfo_any, ZEND_ACC_PUBLIC)
        PHP_ME(FakeBuilder, withPort, fake_arginfo_any, ZEND_ACC_PUBLIC)
            PHP_ME(FakeBuilder, withContactPoints, fake_arginfo_any, ZEND_ACC_PUBLIC) PHP_FE_END};
static const zend_function_entry cluster_methods[] = {
    PHP_ME(FakeCluster, connect, fake_arginfo_any, ZEND_ACC_PUBLIC) PHP_FE_END};
static const zend_function_entry session_methods[] = {
    PHP_ME(FakeSession, execute, fake_arginfo_any, ZEND_ACC_PUBLIC)
        PHP_ME(FakeSession, executeAsync, fake_arginfo_any, ZEND_ACC_PUBLIC) PHP_FE_END};
static const zend_function_entry simple_methods[] = {
    PHP_ME(FakeSimple, __construct, fake_arginfo_any, ZEND_ACC_PUBLIC) PHP_FE_END};
static const zend_function_entry batch_methods[] = {PHP_ME(FakeBatch, add, fake_arginfo_any, ZEND_ACC_PUBLIC)
                                                        PHP_FE_END};

static zend_class_entry *register_class(const char *name, const zend_function_entry *methods)
{
    zend_class_entry ce;
    INIT_CLASS_ENTRY_EX(ce, name, strlen(name), methods);
    return zend_register_internal_class(&ce);
}

static PHP_MINIT_FUNCTION(fake_cassandra)
{
    ce_cassandra = register_class("Cassandra", cassandra_methods);
    ce_builder = register_class("Cassandra\\Cluster\\Builder", builder_methods);
    ce_cluster = register_class("Cassandra\\DefaultCluster", cluster_methods);
    ce_session = register_class("Cassandra\\DefaultSession", session_methods);
    ce_simple = register_class("Cassandra\\SimpleStatement", simple_methods);
    zend_declare_property_null(ce_simple, "cql", 3, ZEND_ACC_PUBLIC);
    ce_batch = register_class("Cassandra\\BatchStatement", batch_methods);
    return SUCCESS;
}

FAKE_MODULE(fake_cassandra, NULL, PHP_MINIT(fake_cassandra))
