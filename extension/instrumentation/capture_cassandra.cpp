/*
 * Capture callbacks of the Cassandra driver. Building a statement, adding one to a batch
 * and executing one record the statement's CQL when it is given as a text (a statement
 * object is not looked into); the contact-point list records its first entry as the
 * host. Everything is recorded after the call, also when the call bailed out.
 */
#include "instrumentation/instrumentation.h"

enum { CALL_BYPASSED = -1 };

/* Names the span and runs the call: guarded, with the result of the guarded call (1 when
 * it bailed out), for `min_args` to `max_args` arguments; any other count records nothing
 * more, leaves the call to the driver's own argument handling and gives CALL_BYPASSED. */
static int run_call(zend_execute_data *execute_data, zval *return_value, instrumentation_entry *entry,
                    span_node *node, uint32_t min_args, uint32_t max_args)
{
    capture_begin(entry, node);
    uint32_t count = ZEND_CALL_NUM_ARGS(execute_data);
    if (count < min_args || count > max_args) {
        entry->saved_handler(execute_data, return_value);
        return CALL_BYPASSED;
    }
    return call_saved_handler_guarded(entry->saved_handler, execute_data, return_value);
}

/* The statement is the first argument. */
static void capture_statement(zend_execute_data *execute_data, zval *return_value, instrumentation_entry *entry,
                              span_node *node, uint32_t max_args)
{
    int bailed = run_call(execute_data, return_value, entry, node, 1, max_args);
    if (bailed == CALL_BYPASSED) {
        return;
    }
    zend_string *cql = arg_string(execute_data, 1);
    span_detail_set_query(&node->detail, cql ? ZSTR_VAL(cql) : NULL);
    if (bailed) {
        instrumentation_bailout_raise();
    }
}

CAPTURE_AS_GENERIC(capture_cassandra_defaultcluster__connect)
CAPTURE_AS_GENERIC(capture_cassandra_cluster_builder__build)
/* The port is not recorded: the contact points carry the host. */
CAPTURE_AS_GENERIC(capture_cassandra_cluster_builder__withport)

/* One or more contact points; the first, when it is a text, is the host (a text that
 * lists several hosts is recorded whole). */
void capture_cassandra_cluster_builder__withcontactpoints(zend_execute_data *execute_data, zval *return_value,
                                                          instrumentation_entry *entry, span_node *node)
{
    int bailed = run_call(execute_data, return_value, entry, node, 1, UINT32_MAX);
    if (bailed == CALL_BYPASSED) {
        return;
    }
    zend_string *first = arg_string(execute_data, 1);
    if (first) {
        span_detail_set_host_port(&node->detail, ZSTR_VAL(first), 0);
    }
    if (bailed) {
        instrumentation_bailout_raise();
    }
}

/* The statement and optionally its options or arguments. */
static void capture_statement_and_options(zend_execute_data *execute_data, zval *return_value,
                                          instrumentation_entry *entry, span_node *node)
{
    capture_statement(execute_data, return_value, entry, node, 2);
}

CAPTURE_AS(capture_cassandra_defaultsession__execute, capture_statement_and_options)
CAPTURE_AS(capture_cassandra_defaultsession__executeasync, capture_statement_and_options)
CAPTURE_AS(capture_cassandra_batchstatement__add, capture_statement_and_options)

/* The CQL text alone. */
void capture_cassandra_simplestatement____construct(zend_execute_data *execute_data, zval *return_value,
                                                    instrumentation_entry *entry, span_node *node)
{
    capture_statement(execute_data, return_value, entry, node, 1);
}
