/*
 * Capture callbacks of the cache clients: Memcache, Memcached and Redis.
 *
 * The cache commands, the most frequent calls, record their names only and read no
 * argument. The calls that open a connection or add a server record the host and port
 * they were given, before the call, so that a connection that fails still shows them.
 * Arguments are read as they are, never converted and never reported on: a call whose
 * arguments the client will reject reaches the client untouched and fails exactly as it
 * would without the agent.
 */
#include "instrumentation/instrumentation.h"

/* A port argument as the client's integer parameter takes it: an integer or a text that
 * holds one; a missing or null argument is no port (0). 0 when it cannot be read. */
static int port_argument(zend_execute_data *execute_data, uint32_t n, int32_t *port)
{
    *port = 0;
    zval *value = arg_value(execute_data, n);
    if (!value || Z_TYPE_P(value) == IS_NULL) {
        return 1;
    }
    zend_long number;
    if (Z_TYPE_P(value) == IS_LONG) {
        number = Z_LVAL_P(value);
    } else if (Z_TYPE_P(value) == IS_STRING) {
        double ignored;
        if (is_numeric_string(Z_STRVAL_P(value), Z_STRLEN_P(value), &number, &ignored, false) != IS_LONG) {
            return 0;
        }
    } else {
        return 0;
    }
    if (number < INT32_MIN || number > INT32_MAX) {
        return 0;
    }
    *port = (int32_t)number;
    return 1;
}

/* A host text in argument n and a port after it; 0 when either cannot be read. */
static int server_arguments(zend_execute_data *execute_data, uint32_t n, zend_string **host, int32_t *port)
{
    *host = arg_string(execute_data, n);
    return *host && port_argument(execute_data, n + 1, port);
}

/* Records the server and runs the call; with `readable` 0 records nothing more and
 * leaves the arguments to the client's own handling. A missing host is "localhost". */
static void capture_server(zend_execute_data *execute_data, zval *return_value, instrumentation_entry *entry,
                           span_node *node, int readable, zend_string *host, int32_t port)
{
    capture_begin(entry, node);
    if (!readable) {
        entry->saved_handler(execute_data, return_value);
        return;
    }
    span_detail_set_host_port(&node->detail, host ? ZSTR_VAL(host) : NULL, port);
    if (call_saved_handler_guarded(entry->saved_handler, execute_data, return_value)) {
        instrumentation_bailout_raise();
    }
}

/* The host, then optionally a port; further arguments (timeouts and the like) are the
 * client's business. */
static void capture_host_then_port(zend_execute_data *execute_data, zval *return_value,
                                   instrumentation_entry *entry, span_node *node)
{
    zend_string *host = NULL;
    int32_t port = 0;
    int readable = server_arguments(execute_data, 1, &host, &port);
    capture_server(execute_data, return_value, entry, node, readable, host, port);
}

/* Memcache */

CAPTURE_AS(capture_memcache_connect, capture_host_then_port)
CAPTURE_AS(capture_memcache_pconnect, capture_host_then_port)

CAPTURE_AS_GENERIC(capture_memcache_add_server)
CAPTURE_AS_GENERIC(capture_memcache_add)
CAPTURE_AS_GENERIC(capture_memcache_set)
CAPTURE_AS_GENERIC(capture_memcache_replace)
CAPTURE_AS_GENERIC(capture_memcache_get)
CAPTURE_AS_GENERIC(capture_memcache_delete)
CAPTURE_AS_GENERIC(capture_memcache_increment)
CAPTURE_AS_GENERIC(capture_memcache_decrement)

CAPTURE_AS(capture_memcache__connect, capture_host_then_port)
CAPTURE_AS(capture_memcache__pconnect, capture_host_then_port)

/* The host first, or a client object and then the host; the port follows the host. */
void capture_memcache__addserver(zend_execute_data *execute_data, zval *return_value, instrumentation_entry *entry,
                                 span_node *node)
{
    zend_string *host = NULL;
    int32_t port = 0;
    int readable = server_arguments(execute_data, 1, &host, &port) ||
                   (arg_object(execute_data, 1) && server_arguments(execute_data, 2, &host, &port));
    capture_server(execute_data, return_value, entry, node, readable, host, port);
}

CAPTURE_AS_GENERIC(capture_memcache__add)
CAPTURE_AS_GENERIC(capture_memcache__set)
CAPTURE_AS_GENERIC(capture_memcache__replace)
CAPTURE_AS_GENERIC(capture_memcache__get)
CAPTURE_AS_GENERIC(capture_memcache__delete)
CAPTURE_AS_GENERIC(capture_memcache__increment)
CAPTURE_AS_GENERIC(capture_memcache__decrement)

/* Memcached */

/* Host and port are both required. */
void capture_memcached__addserver(zend_execute_data *execute_data, zval *return_value,
                                  instrumentation_entry *entry, span_node *node)
{
    zend_string *host = NULL;
    int32_t port = 0;
    int readable = arg_value(execute_data, 2) && server_arguments(execute_data, 1, &host, &port);
    capture_server(execute_data, return_value, entry, node, readable, host, port);
}

CAPTURE_AS_GENERIC(capture_memcached__add)
CAPTURE_AS_GENERIC(capture_memcached__addbykey)
CAPTURE_AS_GENERIC(capture_memcached__append)
CAPTURE_AS_GENERIC(capture_memcached__appendbykey)
CAPTURE_AS_GENERIC(capture_memcached__cas)
CAPTURE_AS_GENERIC(capture_memcached__casbykey)
CAPTURE_AS_GENERIC(capture_memcached__decrement)
CAPTURE_AS_GENERIC(capture_memcached__delete)
CAPTURE_AS_GENERIC(capture_memcached__deletebykey)
CAPTURE_AS_GENERIC(capture_memcached__get)
CAPTURE_AS_GENERIC(capture_memcached__getbykey)
CAPTURE_AS_GENERIC(capture_memcached__getdelayed)
CAPTURE_AS_GENERIC(capture_memcached__getdelayedbykey)
CAPTURE_AS_GENERIC(capture_memcached__getmulti)
CAPTURE_AS_GENERIC(capture_memcached__getmultibykey)
CAPTURE_AS_GENERIC(capture_memcached__increment)
CAPTURE_AS_GENERIC(capture_memcached__prepend)
CAPTURE_AS_GENERIC(capture_memcached__prependbykey)
CAPTURE_AS_GENERIC(capture_memcached__replace)
CAPTURE_AS_GENERIC(capture_memcached__replacebykey)
CAPTURE_AS_GENERIC(capture_memcached__set)
CAPTURE_AS_GENERIC(capture_memcached__setbykey)
CAPTURE_AS_GENERIC(capture_memcached__setmulti)
CAPTURE_AS_GENERIC(capture_memcached__setmultibykey)

/* Redis */

/* The host and port are recorded whatever follows them (timeouts, persistent id, retry
 * interval, read timeout, stream context); a host that is not a text is recorded as
 * "localhost", a port that is not a number as none. The connection is always attempted
 * through the guarded call. */
static void capture_redis_connection(zend_execute_data *execute_data, zval *return_value,
                                     instrumentation_entry *entry, span_node *node)
{
    zend_string *host = arg_string(execute_data, 1);
    int32_t port = 0;
    if (host) {
        (void)port_argument(execute_data, 2, &port); /* one it cannot read stays 0 */
    }
    capture_server(execute_data, return_value, entry, node, 1, host, port);
}

CAPTURE_AS(capture_redis__connect, capture_redis_connection)
CAPTURE_AS(capture_redis__pconnect, capture_redis_connection)
CAPTURE_AS(capture_redis__open, capture_redis_connection)
CAPTURE_AS(capture_redis__popen, capture_redis_connection)

CAPTURE_AS_GENERIC(capture_redis__close)
CAPTURE_AS_GENERIC(capture_redis__select)
CAPTURE_AS_GENERIC(capture_redis__del)
CAPTURE_AS_GENERIC(capture_redis__delete)
CAPTURE_AS_GENERIC(capture_redis__get)
CAPTURE_AS_GENERIC(capture_redis__set)
CAPTURE_AS_GENERIC(capture_redis__setex)
CAPTURE_AS_GENERIC(capture_redis__setnx)
CAPTURE_AS_GENERIC(capture_redis__incr)
CAPTURE_AS_GENERIC(capture_redis__incrby)
CAPTURE_AS_GENERIC(capture_redis__decr)
CAPTURE_AS_GENERIC(capture_redis__decrby)
CAPTURE_AS_GENERIC(capture_redis__lset)
CAPTURE_AS_GENERIC(capture_redis__lrem)
CAPTURE_AS_GENERIC(capture_redis__lindex)
CAPTURE_AS_GENERIC(capture_redis__hset)
CAPTURE_AS_GENERIC(capture_redis__hsetnx)
CAPTURE_AS_GENERIC(capture_redis__hget)
CAPTURE_AS_GENERIC(capture_redis__hmset)
CAPTURE_AS_GENERIC(capture_redis__hmget)
