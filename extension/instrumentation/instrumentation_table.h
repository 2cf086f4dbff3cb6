/*
 * The instrumented functions and methods, one line each, in registry order:
 *   X(number, name, key, recorded class, recorded function, family, operation flag, recipe)
 * `name` is the key with "::" written "__" and each backslash "_"; it names the entry's
 * replacement handler (handler_<name>). The key is the lower-case name under which the
 * engine files the function (class "::" method for a method). The recorded class is NULL
 * for a plain function. The recipe says what a recorded call captures and how it reads
 * it (capture_recipe in instrumentation.h); capture_run carries it out. Instrumenting
 * one more function is one more line here.
 */
#ifndef WYR_INSTRUMENTATION_TABLE_H
#define WYR_INSTRUMENTATION_TABLE_H

/* The number of rows in INSTRUMENTATION_ENTRIES below, and it must match them exactly:
   registry.cpp sizes instrumentation_rows and instrumentation_slot by it, and
   instrumentation_registry_build walks indexes 0 to 149, reading instrumentation_replacements at
   the same index. The rows are numbered 1 to 150, so row n sits at index n - 1. If the table has
   more rows than this count, the instrumentation_rows initializer fails to compile. If it has
   fewer, the last array elements are zero-filled, and the registry still builds entries for them.
   Adding a line to the table means raising this count by one. */
#define INSTRUMENTATION_ENTRY_COUNT 150

/* ---- the recipe vocabulary ------------------------------------------------------------ */

/* Parse formats that differ between engines (FORMAT_PG_CONN, FORMAT_MYSQLI_*,
 * FORMAT_HANDLE*) come from wyr_engine.h. */
#include "wyr_engine.h"

/* The recipes and the rows are read as a table, one row per line. */
/* clang-format off */
/* A format and the position of its query, database name or CQL. */
#define AT_TEXT(format, text) {format, text, 0, 0, 0}
/* A format and the positions of the host, port and database (0: none). */
#define AT_SERVER(format, host, port, database) {format, 0, host, port, database}

/* The fields: kind, unreadable, host form, shown args, needed args, named by arg, flags,
 * formats, before, call, after. */
#define RECIPE(kind, unreadable, host_form, shown, needed, ...)                                   \
    {KIND_##kind, UNREADABLE_##unreadable, HOST_##host_form, shown, needed, 0, 0, {__VA_ARGS__}, NULL, NULL, NULL}

/* The names only. */
#define NAMES_ONLY RECIPE(NAMES, BYPASS, PLAIN, 0, 0, {NULL, 0, 0, 0, 0})
/* The query after the call, from the first format the arguments pass. */
#define QUERY(unreadable, ...) RECIPE(QUERY, unreadable, PLAIN, 0, 0, __VA_ARGS__)
/* The same, the formats shown at most `shown` of the call's arguments; a call with fewer
 * than `needed` is bypassed. */
#define QUERY_LIMITED(shown, needed, unreadable, ...) RECIPE(QUERY, unreadable, PLAIN, shown, needed, __VA_ARGS__)
/* The database name after the call. */
#define DATABASE(...) RECIPE(DATABASE, BYPASS, PLAIN, 0, 0, __VA_ARGS__)
/* Host (PLAIN, PDO_DSN or POSTGRES), port and database before the call. */
#define CONNECTION(unreadable, host_form, ...) RECIPE(CONNECTION, unreadable, host_form, 0, 0, __VA_ARGS__)
/* A cache server's host and port before the call (a host given as an object after it). */
#define SERVER(...) RECIPE(SERVER, BYPASS, PLAIN, 0, 0, __VA_ARGS__)
/* The CQL in argument 1 after the call; the format sets how many arguments a call has. */
#define CQL(format) RECIPE(CQL, BYPASS, PLAIN, 0, 0, AT_TEXT(format, 1))
/* One or more contact points; the first is the host. */
#define CONTACT_POINT RECIPE(CONTACT_POINT, BYPASS, PLAIN, 1, 0, AT_SERVER("z", 1, 0, 0))
/* A member with hooks: its kind, flags, the integer argument its name carries (0: none),
 * its one format (NULL: none; a call it does not take is bypassed) and its hooks. */
#define HOOKED(kind, flags, named_by, format, before, call, after)                                \
    {KIND_##kind, UNREADABLE_BYPASS, HOST_PLAIN, 0, 0, named_by, flags, {{format, 0, 0, 0, 0}}, before, call, after}

/* ---- the rows --------------------------------------------------------------------------- */

#define INSTRUMENTATION_ENTRIES(X) \
    X(  1, cassandra_defaultcluster__connect, "cassandra\\defaultcluster::connect", "Cassandra\\DefaultCluster", "connect", FAMILY_CASSANDRA, 1, NAMES_ONLY) \
    X(  2, cassandra_cluster_builder__build, "cassandra\\cluster\\builder::build", "Cassandra\\Cluster\\Builder", "build", FAMILY_CASSANDRA, 1, NAMES_ONLY) \
    X(  3, cassandra_cluster_builder__withport, "cassandra\\cluster\\builder::withport", "Cassandra\\Cluster\\Builder", "withPort", FAMILY_CASSANDRA, 1, NAMES_ONLY) \
    X(  4, cassandra_cluster_builder__withcontactpoints, "cassandra\\cluster\\builder::withcontactpoints", "Cassandra\\Cluster\\Builder", "withContactPoints", FAMILY_CASSANDRA, 1, CONTACT_POINT) \
    X(  5, cassandra_defaultsession__execute, "cassandra\\defaultsession::execute", "Cassandra\\DefaultSession", "execute", FAMILY_CASSANDRA, 1, CQL("z|z")) \
    X(  6, cassandra_defaultsession__executeasync, "cassandra\\defaultsession::executeasync", "Cassandra\\DefaultSession", "executeAsync", FAMILY_CASSANDRA, 1, CQL("z|z")) \
    X(  7, cassandra_batchstatement__add, "cassandra\\batchstatement::add", "Cassandra\\BatchStatement", "add", FAMILY_CASSANDRA, 1, CQL("z|z")) \
    X(  8, cassandra_simplestatement____construct, "cassandra\\simplestatement::__construct", "Cassandra\\SimpleStatement", "__construct", FAMILY_CASSANDRA, 1, CQL("z")) \
    X(  9, curl_init, "curl_init", NULL, "curl_init", FAMILY_CURL, 0, HOOKED(NAMES, RECIPE_FOLLOWS, 0, NULL, NULL, NULL, curl_init_after)) \
    X( 10, curl_exec, "curl_exec", NULL, "curl_exec", FAMILY_CURL, 1, HOOKED(HOOKS, RECIPE_FOLLOWS, 0, FORMAT_HANDLE, curl_exec_before, NULL, curl_exec_after)) \
    X( 11, curl_setopt, "curl_setopt", NULL, "curl_setopt", FAMILY_CURL, 0, HOOKED(HOOKS, RECIPE_FOLLOWS, 2, "zzz", NULL, NULL, curl_setopt_after)) \
    X( 12, curl_multi_init, "curl_multi_init", NULL, "curl_multi_init", FAMILY_CURL, 0, HOOKED(NAMES, 0, 0, NULL, NULL, NULL, curl_multi_init_after)) \
    X( 13, curl_multi_add_handle, "curl_multi_add_handle", NULL, "curl_multi_add_handle", FAMILY_CURL, 0, HOOKED(NAMES, RECIPE_FOLLOWS, 0, FORMAT_TWO_HANDLES, NULL, NULL, curl_multi_add_handle_after)) \
    X( 14, curl_multi_exec, "curl_multi_exec", NULL, "curl_multi_exec", FAMILY_CURL, 0, HOOKED(NAMES, RECIPE_FOLLOWS, 0, FORMAT_HANDLE_AND_ANY, NULL, NULL, curl_multi_exec_after)) \
    X( 15, curl_multi_remove_handle, "curl_multi_remove_handle", NULL, "curl_multi_remove_handle", FAMILY_CURL, 0, HOOKED(NAMES, RECIPE_FOLLOWS, 0, FORMAT_TWO_HANDLES, NULL, NULL, curl_multi_remove_handle_after)) \
    X( 16, curl_multi_close, "curl_multi_close", NULL, "curl_multi_close", FAMILY_CURL, 0, HOOKED(NAMES, RECIPE_FOLLOWS, 0, FORMAT_HANDLE, curl_multi_close_before, NULL, NULL)) \
    X( 17, curl_setopt_array, "curl_setopt_array", NULL, "curl_setopt_array", FAMILY_CURL, 0, HOOKED(HOOKS, RECIPE_FOLLOWS, 0, "za", NULL, curl_setopt_array_call, NULL)) \
    X( 18, memcache_connect, "memcache_connect", NULL, "memcache_connect", FAMILY_MEMCACHE, 1, SERVER(AT_SERVER("s|lll", 1, 2, 0))) \
    X( 19, memcache_pconnect, "memcache_pconnect", NULL, "memcache_pconnect", FAMILY_MEMCACHE, 1, SERVER(AT_SERVER("s|lll", 1, 2, 0))) \
    X( 20, memcache_add_server, "memcache_add_server", NULL, "memcache_add_server", FAMILY_MEMCACHE, 0, NAMES_ONLY) \
    X( 21, memcache_add, "memcache_add", NULL, "memcache_add", FAMILY_MEMCACHE, 1, NAMES_ONLY) \
    X( 22, memcache_set, "memcache_set", NULL, "memcache_set", FAMILY_MEMCACHE, 1, NAMES_ONLY) \
    X( 23, memcache_replace, "memcache_replace", NULL, "memcache_replace", FAMILY_MEMCACHE, 1, NAMES_ONLY) \
    X( 24, memcache_get, "memcache_get", NULL, "memcache_get", FAMILY_MEMCACHE, 1, NAMES_ONLY) \
    X( 25, memcache_delete, "memcache_delete", NULL, "memcache_delete", FAMILY_MEMCACHE, 1, NAMES_ONLY) \
    X( 26, memcache_increment, "memcache_increment", NULL, "memcache_increment", FAMILY_MEMCACHE, 1, NAMES_ONLY) \
    X( 27, memcache_decrement, "memcache_decrement", NULL, "memcache_decrement", FAMILY_MEMCACHE, 1, NAMES_ONLY) \
    X( 28, memcache__connect, "memcache::connect", "memcache", "connect", FAMILY_MEMCACHE, 1, SERVER(AT_SERVER("s|lll", 1, 2, 0))) \
    X( 29, memcache__pconnect, "memcache::pconnect", "memcache", "pconnect", FAMILY_MEMCACHE, 1, SERVER(AT_SERVER("s|lll", 1, 2, 0))) \
    X( 30, memcache__addserver, "memcache::addserver", "memcache", "addserver", FAMILY_MEMCACHE, 0, SERVER(AT_SERVER("s|lblllbzl", 1, 2, 0), AT_SERVER("Os|lblllbzl", 2, 3, 0))) \
    X( 31, memcache__add, "memcache::add", "memcache", "add", FAMILY_MEMCACHE, 1, NAMES_ONLY) \
    X( 32, memcache__set, "memcache::set", "memcache", "set", FAMILY_MEMCACHE, 1, NAMES_ONLY) \
    X( 33, memcache__replace, "memcache::replace", "memcache", "replace", FAMILY_MEMCACHE, 1, NAMES_ONLY) \
    X( 34, memcache__get, "memcache::get", "memcache", "get", FAMILY_MEMCACHE, 1, NAMES_ONLY) \
    X( 35, memcache__delete, "memcache::delete", "memcache", "delete", FAMILY_MEMCACHE, 1, NAMES_ONLY) \
    X( 36, memcache__increment, "memcache::increment", "memcache", "increment", FAMILY_MEMCACHE, 1, NAMES_ONLY) \
    X( 37, memcache__decrement, "memcache::decrement", "memcache", "decrement", FAMILY_MEMCACHE, 1, NAMES_ONLY) \
    X( 38, memcached__addserver, "memcached::addserver", "memcached", "addServer", FAMILY_MEMCACHED, 0, SERVER(AT_SERVER("sl|l", 1, 2, 0))) \
    X( 39, memcached__add, "memcached::add", "memcached", "add", FAMILY_MEMCACHED, 1, NAMES_ONLY) \
    X( 40, memcached__addbykey, "memcached::addbykey", "memcached", "addByKey", FAMILY_MEMCACHED, 1, NAMES_ONLY) \
    X( 41, memcached__append, "memcached::append", "memcached", "append", FAMILY_MEMCACHED, 1, NAMES_ONLY) \
    X( 42, memcached__appendbykey, "memcached::appendbykey", "memcached", "appendByKey", FAMILY_MEMCACHED, 1, NAMES_ONLY) \
    X( 43, memcached__cas, "memcached::cas", "memcached", "cas", FAMILY_MEMCACHED, 1, NAMES_ONLY) \
    X( 44, memcached__casbykey, "memcached::casbykey", "memcached", "casByKey", FAMILY_MEMCACHED, 1, NAMES_ONLY) \
    X( 45, memcached__decrement, "memcached::decrement", "memcached", "decrement", FAMILY_MEMCACHED, 1, NAMES_ONLY) \
    X( 46, memcached__delete, "memcached::delete", "memcached", "delete", FAMILY_MEMCACHED, 1, NAMES_ONLY) \
    X( 47, memcached__deletebykey, "memcached::deletebykey", "memcached", "deleteByKey", FAMILY_MEMCACHED, 1, NAMES_ONLY) \
    X( 48, memcached__get, "memcached::get", "memcached", "get", FAMILY_MEMCACHED, 1, NAMES_ONLY) \
    X( 49, memcached__getbykey, "memcached::getbykey", "memcached", "getByKey", FAMILY_MEMCACHED, 1, NAMES_ONLY) \
    X( 50, memcached__getdelayed, "memcached::getdelayed", "memcached", "getDelayed", FAMILY_MEMCACHED, 1, NAMES_ONLY) \
    X( 51, memcached__getdelayedbykey, "memcached::getdelayedbykey", "memcached", "getDelayedByKey", FAMILY_MEMCACHED, 1, NAMES_ONLY) \
    X( 52, memcached__getmulti, "memcached::getmulti", "memcached", "getMulti", FAMILY_MEMCACHED, 1, NAMES_ONLY) \
    X( 53, memcached__getmultibykey, "memcached::getmultibykey", "memcached", "getMultiByKey", FAMILY_MEMCACHED, 1, NAMES_ONLY) \
    X( 54, memcached__increment, "memcached::increment", "memcached", "increment", FAMILY_MEMCACHED, 1, NAMES_ONLY) \
    X( 55, memcached__prepend, "memcached::prepend", "memcached", "prepend", FAMILY_MEMCACHED, 1, NAMES_ONLY) \
    X( 56, memcached__prependbykey, "memcached::prependbykey", "memcached", "prependByKey", FAMILY_MEMCACHED, 1, NAMES_ONLY) \
    X( 57, memcached__replace, "memcached::replace", "memcached", "replace", FAMILY_MEMCACHED, 1, NAMES_ONLY) \
    X( 58, memcached__replacebykey, "memcached::replacebykey", "memcached", "replaceByKey", FAMILY_MEMCACHED, 1, NAMES_ONLY) \
    X( 59, memcached__set, "memcached::set", "memcached", "set", FAMILY_MEMCACHED, 1, NAMES_ONLY) \
    X( 60, memcached__setbykey, "memcached::setbykey", "memcached", "setByKey", FAMILY_MEMCACHED, 1, NAMES_ONLY) \
    X( 61, memcached__setmulti, "memcached::setmulti", "memcached", "setMulti", FAMILY_MEMCACHED, 1, NAMES_ONLY) \
    X( 62, memcached__setmultibykey, "memcached::setmultibykey", "memcached", "setMultiByKey", FAMILY_MEMCACHED, 1, NAMES_ONLY) \
    X( 63, mysql_connect, "mysql_connect", NULL, "mysql_connect", FAMILY_MYSQL, 1, CONNECTION(BYPASS, PLAIN, AT_SERVER("|s!s!s!l", 1, 0, 0), AT_SERVER("|s!s!s!bl", 1, 0, 0))) \
    X( 64, mysql_query, "mysql_query", NULL, "mysql_query", FAMILY_MYSQL, 1, QUERY(BYPASS, AT_TEXT("s|r", 1))) \
    X( 65, mysql_db_query, "mysql_db_query", NULL, "mysql_db_query", FAMILY_MYSQL, 1, QUERY(BYPASS, AT_TEXT("ss|r", 2))) \
    X( 66, mysql_unbuffered_query, "mysql_unbuffered_query", NULL, "mysql_unbuffered_query", FAMILY_MYSQL, 1, QUERY(BYPASS, AT_TEXT("s|r", 1))) \
    X( 67, mysql_close, "mysql_close", NULL, "mysql_close", FAMILY_MYSQL, 0, NAMES_ONLY) \
    X( 68, mysql_pconnect, "mysql_pconnect", NULL, "mysql_pconnect", FAMILY_MYSQL, 1, NAMES_ONLY) \
    X( 69, mysql_select_db, "mysql_select_db", NULL, "mysql_select_db", FAMILY_MYSQL, 1, NAMES_ONLY) \
    X( 70, mysqli_init, "mysqli_init", NULL, "mysqli_init", FAMILY_MYSQLI, 0, NAMES_ONLY) \
    X( 71, mysqli_multi_query, "mysqli_multi_query", NULL, "mysqli_multi_query", FAMILY_MYSQLI, 1, QUERY(EMPTY_TEXT, AT_TEXT("Os", 2), AT_TEXT("s|l", 1))) \
    X( 72, mysqli_prepare, "mysqli_prepare", NULL, "mysqli_prepare", FAMILY_MYSQLI, 0, QUERY(BYPASS, AT_TEXT("Os", 2))) \
    X( 73, mysqli_query, "mysqli_query", NULL, "mysqli_query", FAMILY_MYSQLI, 1, QUERY_LIMITED(2, 0, EMPTY_TEXT, AT_TEXT("Os", 2))) \
    X( 74, mysqli_real_query, "mysqli_real_query", NULL, "mysqli_real_query", FAMILY_MYSQLI, 1, QUERY(EMPTY_TEXT, AT_TEXT("Os", 2))) \
    X( 75, mysqli_stmt_prepare, "mysqli_stmt_prepare", NULL, "mysqli_stmt_prepare", FAMILY_MYSQLI, 0, QUERY(EMPTY_TEXT, AT_TEXT("Os", 2))) \
    X( 76, mysqli_connect, "mysqli_connect", NULL, "mysqli_connect", FAMILY_MYSQLI, 1, CONNECTION(BYPASS, PLAIN, AT_SERVER("|ssssls", 1, 5, 4))) \
    X( 77, mysqli_real_connect, "mysqli_real_connect", NULL, "mysqli_real_connect", FAMILY_MYSQLI, 1, CONNECTION(BYPASS, PLAIN, AT_SERVER(FORMAT_MYSQLI_REAL_CONNECT, 2, 6, 5))) \
    X( 78, mysqli_close, "mysqli_close", NULL, "mysqli_close", FAMILY_MYSQLI, 0, NAMES_ONLY) \
    X( 79, mysqli_commit, "mysqli_commit", NULL, "mysqli_commit", FAMILY_MYSQLI, 1, NAMES_ONLY) \
    X( 80, mysqli_options, "mysqli_options", NULL, "mysqli_options", FAMILY_MYSQLI, 0, NAMES_ONLY) \
    X( 81, mysqli_select_db, "mysqli_select_db", NULL, "mysqli_select_db", FAMILY_MYSQLI, 1, DATABASE(AT_TEXT("Os", 2))) \
    X( 82, mysqli_stmt_bind_param, "mysqli_stmt_bind_param", NULL, "mysqli_stmt_bind_param", FAMILY_MYSQLI, 0, NAMES_ONLY) \
    X( 83, mysqli_stmt_execute, "mysqli_stmt_execute", NULL, "mysqli_stmt_execute", FAMILY_MYSQLI, 1, NAMES_ONLY) \
    X( 84, mysqli_stmt_init, "mysqli_stmt_init", NULL, "mysqli_stmt_init", FAMILY_MYSQLI, 0, NAMES_ONLY) \
    X( 85, mysqli__multi_query, "mysqli::multi_query", "mysqli", "multi_query", FAMILY_MYSQLI, 1, QUERY(EMPTY_TEXT, AT_TEXT("s", 1))) \
    X( 86, mysqli__prepare, "mysqli::prepare", "mysqli", "prepare", FAMILY_MYSQLI, 0, QUERY(BYPASS, AT_TEXT("s|z", 1))) \
    X( 87, mysqli__query, "mysqli::query", "mysqli", "query", FAMILY_MYSQLI, 1, QUERY(EMPTY_TEXT, AT_TEXT("s|l", 1))) \
    X( 88, mysqli__real_query, "mysqli::real_query", "mysqli", "real_query", FAMILY_MYSQLI, 1, QUERY(EMPTY_TEXT, AT_TEXT("s|l", 1))) \
    X( 89, mysqli__connect, "mysqli::connect", "mysqli", "connect", FAMILY_MYSQLI, 1, CONNECTION(BYPASS, PLAIN, AT_SERVER("|ssssls", 1, 5, 4))) \
    X( 90, mysqli____construct, "mysqli::__construct", "mysqli", "__construct", FAMILY_MYSQLI, 1, CONNECTION(BYPASS, PLAIN, AT_SERVER(FORMAT_MYSQLI_CONSTRUCT, 1, 5, 4))) \
    X( 91, mysqli__real_connect, "mysqli::real_connect", "mysqli", "real_connect", FAMILY_MYSQLI, 1, CONNECTION(BYPASS, PLAIN, AT_SERVER(FORMAT_MYSQLI_METHOD_REAL_CONNECT, 1, 5, 4))) \
    X( 92, mysqli__commit, "mysqli::commit", "mysqli", "commit", FAMILY_MYSQLI, 1, NAMES_ONLY) \
    X( 93, mysqli__options, "mysqli::options", "mysqli", "options", FAMILY_MYSQLI, 0, NAMES_ONLY) \
    X( 94, mysqli__select_db, "mysqli::select_db", "mysqli", "select_db", FAMILY_MYSQLI, 1, DATABASE(AT_TEXT("s", 1))) \
    X( 95, mysqli__stmt_init, "mysqli::stmt_init", "mysqli", "stmt_init", FAMILY_MYSQLI, 0, NAMES_ONLY) \
    X( 96, mysqli__close, "mysqli::close", "mysqli", "close", FAMILY_MYSQLI, 0, NAMES_ONLY) \
    X( 97, mysqli_stmt__bind_param, "mysqli_stmt::bind_param", "mysqli_stmt", "bind_param", FAMILY_MYSQLI, 0, NAMES_ONLY) \
    X( 98, mysqli_stmt____construct, "mysqli_stmt::__construct", "mysqli_stmt", "__construct", FAMILY_MYSQLI, 1, NAMES_ONLY) \
    X( 99, mysqli_stmt__execute, "mysqli_stmt::execute", "mysqli_stmt", "execute", FAMILY_MYSQLI, 1, NAMES_ONLY) \
    X(100, mysqli_stmt__prepare, "mysqli_stmt::prepare", "mysqli_stmt", "prepare", FAMILY_MYSQLI, 0, QUERY(BYPASS, AT_TEXT("s", 1))) \
    X(101, pdo__prepare, "pdo::prepare", "PDO", "prepare", FAMILY_PDO, 0, QUERY(EMPTY_TEXT, AT_TEXT("os", 2), AT_TEXT("s|z", 1))) \
    X(102, pdo__exec, "pdo::exec", "PDO", "exec", FAMILY_PDO, 1, QUERY(EMPTY_TEXT, AT_TEXT("s", 1))) \
    X(103, pdo__query, "pdo::query", "PDO", "query", FAMILY_PDO, 1, QUERY_LIMITED(1, 1, EMPTY_TEXT, AT_TEXT("s", 1))) \
    X(104, pdo____construct, "pdo::__construct", "PDO", "__construct", FAMILY_PDO, 1, CONNECTION(BYPASS, PDO_DSN, AT_SERVER("s|s!s!a!", 1, 0, 0))) \
    X(105, pdostatement__execute, "pdostatement::execute", "PDOStatement", "execute", FAMILY_PDO, 1, NAMES_ONLY) \
    X(106, pdostatement__fetch, "pdostatement::fetch", "PDOStatement", "fetch", FAMILY_PDO, 0, NAMES_ONLY) \
    X(107, pg_connect, "pg_connect", NULL, "pg_connect", FAMILY_POSTGRES, 1, CONNECTION(EMPTY_TEXT, POSTGRES, AT_SERVER("s|l", 1, 0, 0))) \
    X(108, pg_pconnect, "pg_pconnect", NULL, "pg_pconnect", FAMILY_POSTGRES, 1, CONNECTION(EMPTY_TEXT, POSTGRES, AT_SERVER("s|l", 1, 0, 0))) \
    X(109, pg_send_query, "pg_send_query", NULL, "pg_send_query", FAMILY_POSTGRES, 1, QUERY(EMPTY_TEXT, AT_TEXT(FORMAT_PG_CONN "s", 2))) \
    X(110, pg_query, "pg_query", NULL, "pg_query", FAMILY_POSTGRES, 1, QUERY(EMPTY_TEXT, AT_TEXT("s", 1), AT_TEXT(FORMAT_PG_CONN "s", 2))) \
    X(111, pg_query_params, "pg_query_params", NULL, "pg_query_params", FAMILY_POSTGRES, 1, QUERY(EMPTY_TEXT, AT_TEXT("sa", 1), AT_TEXT(FORMAT_PG_CONN "sa", 2))) \
    X(112, pg_prepare, "pg_prepare", NULL, "pg_prepare", FAMILY_POSTGRES, 0, QUERY(NO_TEXT, AT_TEXT("ss", 2), AT_TEXT(FORMAT_PG_CONN "ss", 3))) \
    X(113, pg_close, "pg_close", NULL, "pg_close", FAMILY_POSTGRES, 0, NAMES_ONLY) \
    X(114, pg_execute, "pg_execute", NULL, "pg_execute", FAMILY_POSTGRES, 1, NAMES_ONLY) \
    X(115, redis__connect, "redis::connect", "redis", "connect", FAMILY_REDIS, 1, HOOKED(HOOKS, 0, 0, NULL, capture_redis_server, NULL, capture_redis_server_after)) \
    X(116, redis__pconnect, "redis::pconnect", "redis", "pconnect", FAMILY_REDIS, 1, HOOKED(HOOKS, 0, 0, NULL, capture_redis_server, NULL, capture_redis_server_after)) \
    X(117, redis__open, "redis::open", "redis", "open", FAMILY_REDIS, 1, HOOKED(HOOKS, 0, 0, NULL, capture_redis_server, NULL, capture_redis_server_after)) \
    X(118, redis__popen, "redis::popen", "redis", "popen", FAMILY_REDIS, 1, HOOKED(HOOKS, 0, 0, NULL, capture_redis_server, NULL, capture_redis_server_after)) \
    X(119, redis__close, "redis::close", "redis", "close", FAMILY_REDIS, 0, NAMES_ONLY) \
    X(120, redis__select, "redis::select", "redis", "select", FAMILY_REDIS, 1, NAMES_ONLY) \
    X(121, redis__del, "redis::del", "redis", "del", FAMILY_REDIS, 1, NAMES_ONLY) \
    X(122, redis__delete, "redis::delete", "redis", "delete", FAMILY_REDIS, 1, NAMES_ONLY) \
    X(123, redis__get, "redis::get", "redis", "get", FAMILY_REDIS, 1, NAMES_ONLY) \
    X(124, redis__set, "redis::set", "redis", "set", FAMILY_REDIS, 1, NAMES_ONLY) \
    X(125, redis__setex, "redis::setex", "redis", "setex", FAMILY_REDIS, 1, NAMES_ONLY) \
    X(126, redis__setnx, "redis::setnx", "redis", "setnx", FAMILY_REDIS, 1, NAMES_ONLY) \
    X(127, redis__incr, "redis::incr", "redis", "incr", FAMILY_REDIS, 1, NAMES_ONLY) \
    X(128, redis__incrby, "redis::incrby", "redis", "incrby", FAMILY_REDIS, 1, NAMES_ONLY) \
    X(129, redis__decr, "redis::decr", "redis", "decr", FAMILY_REDIS, 1, NAMES_ONLY) \
    X(130, redis__decrby, "redis::decrby", "redis", "decrby", FAMILY_REDIS, 1, NAMES_ONLY) \
    X(131, redis__lset, "redis::lset", "redis", "lset", FAMILY_REDIS, 1, NAMES_ONLY) \
    X(132, redis__lrem, "redis::lrem", "redis", "lrem", FAMILY_REDIS, 1, NAMES_ONLY) \
    X(133, redis__lindex, "redis::lindex", "redis", "lindex", FAMILY_REDIS, 1, NAMES_ONLY) \
    X(134, redis__hset, "redis::hset", "redis", "hset", FAMILY_REDIS, 1, NAMES_ONLY) \
    X(135, redis__hsetnx, "redis::hsetnx", "redis", "hsetnx", FAMILY_REDIS, 1, NAMES_ONLY) \
    X(136, redis__hget, "redis::hget", "redis", "hget", FAMILY_REDIS, 1, NAMES_ONLY) \
    X(137, redis__hmset, "redis::hmset", "redis", "hmset", FAMILY_REDIS, 1, NAMES_ONLY) \
    X(138, redis__hmget, "redis::hmget", "redis", "hmget", FAMILY_REDIS, 1, NAMES_ONLY) \
    X(139, oci_connect, "oci_connect", NULL, "oci_connect", FAMILY_ORACLE_CONNECT, 1, NAMES_ONLY) \
    X(140, oci_pconnect, "oci_pconnect", NULL, "oci_pconnect", FAMILY_ORACLE_CONNECT, 1, NAMES_ONLY) \
    X(141, oci_parse, "oci_parse", NULL, "oci_parse", FAMILY_ORACLE, 1, QUERY(EMPTY_TEXT, AT_TEXT("rs", 2))) \
    X(142, oci_execute, "oci_execute", NULL, "oci_execute", FAMILY_ORACLE, 1, NAMES_ONLY) \
    X(143, sqlsrv_connect, "sqlsrv_connect", NULL, "sqlsrv_connect", FAMILY_MSSQL, 1, CONNECTION(BYPASS, PLAIN, AT_SERVER("sa!", 1, 0, 0))) \
    X(144, sqlsrv_query, "sqlsrv_query", NULL, "sqlsrv_query", FAMILY_MSSQL, 1, QUERY(BYPASS, AT_TEXT("rs|a!a!", 2))) \
    X(145, sqlsrv_prepare, "sqlsrv_prepare", NULL, "sqlsrv_prepare", FAMILY_MSSQL, 0, QUERY(BYPASS, AT_TEXT("rs|a!a!", 2))) \
    X(146, sqlsrv_fetch_array, "sqlsrv_fetch_array", NULL, "sqlsrv_fetch_array", FAMILY_MSSQL, 0, NAMES_ONLY) \
    X(147, sqlsrv_execute, "sqlsrv_execute", NULL, "sqlsrv_execute", FAMILY_MSSQL, 1, NAMES_ONLY) \
    X(148, sqlsrv_close, "sqlsrv_close", NULL, "sqlsrv_close", FAMILY_MSSQL, 0, NAMES_ONLY) \
    X(149, curl_reset, "curl_reset", NULL, "curl_reset", FAMILY_CURL, 0, HOOKED(HOOKS, RECIPE_FOLLOWS | RECIPE_NO_SPAN, 0, NULL, NULL, NULL, curl_reset_after)) \
    X(150, curl_copy_handle, "curl_copy_handle", NULL, "curl_copy_handle", FAMILY_CURL, 0, HOOKED(HOOKS, RECIPE_FOLLOWS | RECIPE_NO_SPAN, 0, NULL, NULL, NULL, curl_copy_handle_after))

/* clang-format on */

#endif
