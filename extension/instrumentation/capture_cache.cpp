/*
 * Capture callbacks of the cache clients: Memcache, Memcached and Redis.
 *
 * The cache commands, the most frequent calls, record their names only and read no
 * argument. The calls that open a connection or add a server record the host and port
 * they were given, before the call, so that a connection that fails still shows them.
 * Arguments are checked against the client's parse format and read as the client reads
 * them (a port given as a numeric text or a number with a fraction is that port), never
 * converted in place and never reported on: a call whose arguments the client will
 * reject reaches the client untouched, fails exactly as it would without the agent, and
 * records names only. So does a host given as an object, whose text only the client's
 * parser may make.
 */
#include "instrumentation/instrumentation.h"

/* Records the server and runs the call; with `readable` false (or a host that is an
 * object) records nothing more and leaves the arguments to the client's own handling. A
 * missing host is "localhost", a port that cannot be read none. */
static void capture_server(zend_execute_data *execute_data, zval *return_value, instrumentation_entry *entry,
                           span_node *node, bool readable, zval *host, zval *port)
{
    capture_begin(entry, node);
    if (!readable || (host && Z_TYPE_P(host) == IS_OBJECT)) {
        entry->saved_handler(execute_data, return_value);
        return;
    }
    zend_string *host_text = arg_text_of(host);
    zend_long port_number = 0;
    (void)arg_integer_of(port, &port_number); /* one that cannot be read is none */
    span_detail_set_host_port(&node->detail, host_text ? ZSTR_VAL(host_text) : NULL, port_of(port_number));
    if (host_text) {
        zend_string_release(host_text);
    }
    if (call_saved_handler_guarded(entry->saved_handler, execute_data, return_value)) {
        instrumentation_bailout_raise();
    }
}

/* The host, then optionally a port and two more integers (timeouts and the like) that
 * are the client's business. */
static void capture_host_then_port(zend_execute_data *execute_data, zval *return_value,
                                   instrumentation_entry *entry, span_node *node)
{
    zval *args[ARGS_MAX];
    bool readable = args_check(execute_data, ZEND_CALL_NUM_ARGS(execute_data), "s|lll", args);
    capture_server(execute_data, return_value, entry, node, readable, args[0], args[1]);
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
    zval *args[ARGS_MAX];
    uint32_t count = ZEND_CALL_NUM_ARGS(execute_data);
    if (args_check(execute_data, count, "s|lblllbzl", args)) {
        capture_server(execute_data, return_value, entry, node, true, args[0], args[1]);
    } else {
        bool readable = args_check(execute_data, count, "Os|lblllbzl", args);
        capture_server(execute_data, return_value, entry, node, readable, args[1], args[2]);
    }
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
    zval *args[ARGS_MAX];
    bool readable = args_check(execute_data, ZEND_CALL_NUM_ARGS(execute_data), "sl|l", args);
    capture_server(execute_data, return_value, entry, node, readable, args[0], args[1]);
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
    zval *host = arg_value(execute_data, 1);
    if (host && Z_TYPE_P(host) != IS_STRING) {
        host = NULL;
    }
    capture_server(execute_data, return_value, entry, node, true, host, host ? arg_value(execute_data, 2) : NULL);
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
