/*
 * Capture callbacks of the database clients: MySQL, MySQLi, PDO, Postgres, Oracle and
 * MSSQL. Each names its span, reads the arguments it records, runs the engine's handler
 * through the guarded call and records the connection details before it, the query or
 * database after it (also when it bailed out), then raises a bailout again.
 *
 * Arguments are checked against the member's parse format without the engine's parser
 * (args_check): numbers, booleans and null are read as the engine reads them, silently.
 * A query or database name is read after the call from the call's own argument, where
 * the engine's parser has left the text it made of a number or of an object with
 * __toString; a connection detail given as such an object is recorded again after the
 * call, once the engine has made its text.
 *
 * The engine's bailout is a longjmp: no frame here holds an object with a destructor.
 */
#include "instrumentation/instrumentation.h"
#include "instrumentation/connection_string.h"

#include <stdlib.h>

namespace {

/* Parse formats that differ between engines: connections are objects from 8.1 on (pgsql,
 * also the "!" of the mysqli connect formats, where null means "not given"). */
#if PHP_VERSION_ID >= 80100
#define FORMAT_PG_CONN "O"
#define FORMAT_MYSQLI_REAL_CONNECT "O|s!s!s!s!l!s!l"
#define FORMAT_MYSQLI_CONSTRUCT "|s!s!s!s!l!s!"
#define FORMAT_MYSQLI_METHOD_REAL_CONNECT "|s!s!s!s!l!s!l"
#else
#define FORMAT_PG_CONN "r"
#define FORMAT_MYSQLI_REAL_CONNECT "O|sssslsl"
#define FORMAT_MYSQLI_CONSTRUCT "|ssssls"
#define FORMAT_MYSQLI_METHOD_REAL_CONNECT "|sssslsl"
#endif

inline uint32_t arg_count(zend_execute_data *execute_data)
{
    return ZEND_CALL_NUM_ARGS(execute_data);
}

inline bool is_object(zval *value)
{
    return value && Z_TYPE_P(value) == IS_OBJECT;
}

inline const char *text_or_none(zend_string *text)
{
    return text ? ZSTR_VAL(text) : NULL;
}

/* The text argument at `position` (from 1) after the call: what the engine's parser left
 * there, or the text of a number it did not convert. NULL for an argument that was
 * absent or null where null is allowed (`checked` NULL), and for an object that is still
 * one. The caller releases it. */
zend_string *text_after_call(zend_execute_data *execute_data, zval *checked, uint32_t position)
{
    return checked ? arg_text_of(arg_value(execute_data, position)) : NULL;
}

/* The engine's handler runs guarded; a bailout goes on at once. This is also the bypass
 * of a member whose arguments could not be read: nothing is recorded beyond the names. */
void handler_run(zend_execute_data *execute_data, zval *return_value, instrumentation_entry *entry)
{
    if (call_saved_handler_guarded(entry->saved_handler, execute_data, return_value)) {
        instrumentation_bailout_raise();
    }
}

/* What a member records when its format failed, or when its text argument has no text
 * the agent may read: nothing beyond the names, an empty query text, or a query without
 * text. */
enum on_failure { BYPASS, EMPTY_TEXT, NO_TEXT };

/* The engine's handler runs; then the query at `position` of the checked arguments
 * (`readable` false: the format failed) is recorded, bailout or not. */
void capture_query_after(zend_execute_data *execute_data, zval *return_value, instrumentation_entry *entry,
                         span_node *node, bool readable, zval **args, uint32_t position, on_failure failure)
{
    int bailed_out = call_saved_handler_guarded(entry->saved_handler, execute_data, return_value);
    zend_string *query = readable ? text_after_call(execute_data, args[position - 1], position) : NULL;
    if (query) {
        span_detail_set_query(&node->detail, ZSTR_VAL(query));
        zend_string_release(query);
    } else if (failure != BYPASS) {
        span_detail_set_query(&node->detail, failure == EMPTY_TEXT ? "" : NULL);
    }
    if (bailed_out) {
        instrumentation_bailout_raise();
    }
}

void capture_database_after(zend_execute_data *execute_data, zval *return_value, instrumentation_entry *entry,
                            span_node *node, zval **args, uint32_t position)
{
    int bailed_out = call_saved_handler_guarded(entry->saved_handler, execute_data, return_value);
    zend_string *database = text_after_call(execute_data, args[position - 1], position);
    span_detail_set_database(&node->detail, text_or_none(database));
    if (database) {
        zend_string_release(database);
    }
    if (bailed_out) {
        instrumentation_bailout_raise();
    }
}

/* Query text at argument `position` (from 1) with one format; on failure the member
 * either bypasses or records the empty text. */
void capture_one_query(zend_execute_data *execute_data, zval *return_value, instrumentation_entry *entry,
                       span_node *node, uint32_t count, const char *format, uint32_t position,
                       on_failure failure)
{
    capture_begin(entry, node);
    zval *args[ARGS_MAX];
    bool readable = args_check(execute_data, count, format, args);
    if (!readable && failure == BYPASS) {
        handler_run(execute_data, return_value, entry);
        return;
    }
    capture_query_after(execute_data, return_value, entry, node, readable, args, position, failure);
}

/* Host (a text or, for a connection text, the text without its password settings), port
 * and database of a connect member. */
void connection_record(span_detail *d, zend_string *host, connection_text_form *form, zend_long port)
{
    if (host && form) {
        char *stripped = connection_text_without_password(ZSTR_VAL(host), ZSTR_LEN(host), *form);
        span_detail_set_host_port(d, stripped, 0);
        free(stripped);
    } else {
        span_detail_set_host_port(d, text_or_none(host), port_of(port));
    }
}

/* A connect member: host, port and database at these positions of the checked arguments
 * (0: none; with `form` the host is a connection text). Recorded before the call, so a
 * failed connection shows them; a host or database given as an object is recorded again
 * after the call, from the text the engine made of it. */
void capture_connection(zend_execute_data *execute_data, zval *return_value, instrumentation_entry *entry,
                        span_node *node, zval **args, uint32_t host, uint32_t port, uint32_t database,
                        connection_text_form *form)
{
    span_detail *d = &node->detail;
    zend_long port_number = 0;
    if (port) {
        (void)arg_integer_of(args[port - 1], &port_number);
    }
    zend_string *host_text = host ? arg_text_of(args[host - 1]) : NULL;
    connection_record(d, host_text, form, port_number);
    if (host_text) {
        zend_string_release(host_text);
    }
    zend_string *database_text = database ? arg_text_of(args[database - 1]) : NULL;
    if (database) {
        span_detail_set_database(d, text_or_none(database_text));
    }
    if (database_text) {
        zend_string_release(database_text);
    }
    bool host_later = host && is_object(args[host - 1]);
    bool database_later = database && is_object(args[database - 1]);

    int bailed_out = call_saved_handler_guarded(entry->saved_handler, execute_data, return_value);
    if (host_later && (host_text = text_after_call(execute_data, args[host - 1], host))) {
        connection_record(d, host_text, form, port_number);
        zend_string_release(host_text);
    }
    if (database_later && (database_text = text_after_call(execute_data, args[database - 1], database))) {
        span_detail_set_database(d, ZSTR_VAL(database_text));
        zend_string_release(database_text);
    }
    if (bailed_out) {
        instrumentation_bailout_raise();
    }
}

/* A connect member with one format; its failure is the bypass. */
void capture_connect(zend_execute_data *execute_data, zval *return_value, instrumentation_entry *entry,
                     span_node *node, const char *format, uint32_t host, uint32_t port, uint32_t database)
{
    capture_begin(entry, node);
    zval *args[ARGS_MAX];
    if (!args_check(execute_data, arg_count(execute_data), format, args)) {
        handler_run(execute_data, return_value, entry);
        return;
    }
    capture_connection(execute_data, return_value, entry, node, args, host, port, database, NULL);
}

} // namespace

#define CAPTURE(name)                                                                              \
    void capture_##name(zend_execute_data *execute_data, zval *return_value,                       \
                        instrumentation_entry *entry, span_node *node)

/* ---- MySQL ----------------------------------------------------------------------------- */

CAPTURE(mysql_connect)
{
    capture_begin(entry, node);
    zval *args[ARGS_MAX];
    uint32_t count = arg_count(execute_data);
    if (!args_check(execute_data, count, "|s!s!s!l", args) && !args_check(execute_data, count, "|s!s!s!bl", args)) {
        handler_run(execute_data, return_value, entry);
        return;
    }
    /* "host:port" and socket paths stay whole in the host. */
    capture_connection(execute_data, return_value, entry, node, args, 1, 0, 0, NULL);
}

CAPTURE(mysql_query)
{
    capture_one_query(execute_data, return_value, entry, node, arg_count(execute_data), "s|r", 1, BYPASS);
}

CAPTURE(mysql_db_query)
{
    capture_one_query(execute_data, return_value, entry, node, arg_count(execute_data), "ss|r", 2, BYPASS);
}

CAPTURE(mysql_unbuffered_query)
{
    capture_one_query(execute_data, return_value, entry, node, arg_count(execute_data), "s|r", 1, BYPASS);
}

CAPTURE_AS_GENERIC(capture_mysql_close)
CAPTURE_AS_GENERIC(capture_mysql_pconnect)
CAPTURE_AS_GENERIC(capture_mysql_select_db)

/* ---- MySQLi ---------------------------------------------------------------------------- */

CAPTURE_AS_GENERIC(capture_mysqli_init)

CAPTURE(mysqli_multi_query)
{
    capture_begin(entry, node);
    zval *args[ARGS_MAX];
    uint32_t count = arg_count(execute_data);
    if (args_check(execute_data, count, "Os", args)) {
        capture_query_after(execute_data, return_value, entry, node, true, args, 2, EMPTY_TEXT);
    } else {
        bool readable = args_check(execute_data, count, "s|l", args);
        capture_query_after(execute_data, return_value, entry, node, readable, args, 1, EMPTY_TEXT);
    }
}

CAPTURE(mysqli_prepare)
{
    capture_one_query(execute_data, return_value, entry, node, arg_count(execute_data), "Os", 2, BYPASS);
}

CAPTURE(mysqli_query)
{
    /* The optional result mode in a third argument is not looked at. */
    uint32_t count = arg_count(execute_data);
    capture_one_query(execute_data, return_value, entry, node, count < 2 ? count : 2, "Os", 2, EMPTY_TEXT);
}

CAPTURE(mysqli_real_query)
{
    capture_one_query(execute_data, return_value, entry, node, arg_count(execute_data), "Os", 2, EMPTY_TEXT);
}

CAPTURE(mysqli_stmt_prepare)
{
    capture_one_query(execute_data, return_value, entry, node, arg_count(execute_data), "Os", 2, EMPTY_TEXT);
}

CAPTURE(mysqli_connect)
{
    capture_connect(execute_data, return_value, entry, node, "|ssssls", 1, 5, 4);
}

CAPTURE(mysqli_real_connect)
{
    capture_connect(execute_data, return_value, entry, node, FORMAT_MYSQLI_REAL_CONNECT, 2, 6, 5);
}

CAPTURE_AS_GENERIC(capture_mysqli_close)
CAPTURE_AS_GENERIC(capture_mysqli_commit)
CAPTURE_AS_GENERIC(capture_mysqli_options)

CAPTURE(mysqli_select_db)
{
    capture_begin(entry, node);
    zval *args[ARGS_MAX];
    if (!args_check(execute_data, arg_count(execute_data), "Os", args)) {
        handler_run(execute_data, return_value, entry);
        return;
    }
    capture_database_after(execute_data, return_value, entry, node, args, 2);
}

CAPTURE_AS_GENERIC(capture_mysqli_stmt_bind_param)
CAPTURE_AS_GENERIC(capture_mysqli_stmt_execute)
CAPTURE_AS_GENERIC(capture_mysqli_stmt_init)

CAPTURE(mysqli__multi_query)
{
    capture_one_query(execute_data, return_value, entry, node, arg_count(execute_data), "s", 1, EMPTY_TEXT);
}

CAPTURE(mysqli__prepare)
{
    capture_one_query(execute_data, return_value, entry, node, arg_count(execute_data), "s|z", 1, BYPASS);
}

CAPTURE(mysqli__query)
{
    capture_one_query(execute_data, return_value, entry, node, arg_count(execute_data), "s|l", 1, EMPTY_TEXT);
}

CAPTURE(mysqli__real_query)
{
    capture_one_query(execute_data, return_value, entry, node, arg_count(execute_data), "s|l", 1, EMPTY_TEXT);
}

CAPTURE(mysqli__connect)
{
    capture_connect(execute_data, return_value, entry, node, "|ssssls", 1, 5, 4);
}

CAPTURE(mysqli____construct)
{
    capture_connect(execute_data, return_value, entry, node, FORMAT_MYSQLI_CONSTRUCT, 1, 5, 4);
}

CAPTURE(mysqli__real_connect)
{
    capture_connect(execute_data, return_value, entry, node, FORMAT_MYSQLI_METHOD_REAL_CONNECT, 1, 5, 4);
}

CAPTURE_AS_GENERIC(capture_mysqli__commit)
CAPTURE_AS_GENERIC(capture_mysqli__options)

CAPTURE(mysqli__select_db)
{
    capture_begin(entry, node);
    zval *args[ARGS_MAX];
    if (!args_check(execute_data, arg_count(execute_data), "s", args)) {
        handler_run(execute_data, return_value, entry);
        return;
    }
    capture_database_after(execute_data, return_value, entry, node, args, 1);
}

CAPTURE_AS_GENERIC(capture_mysqli__stmt_init)
CAPTURE_AS_GENERIC(capture_mysqli__close)
CAPTURE_AS_GENERIC(capture_mysqli_stmt__bind_param)
CAPTURE_AS_GENERIC(capture_mysqli_stmt____construct)
CAPTURE_AS_GENERIC(capture_mysqli_stmt__execute)

CAPTURE(mysqli_stmt__prepare)
{
    capture_one_query(execute_data, return_value, entry, node, arg_count(execute_data), "s", 1, BYPASS);
}

/* ---- PDO ------------------------------------------------------------------------------- */

CAPTURE(pdo__prepare)
{
    capture_begin(entry, node);
    zval *args[ARGS_MAX];
    uint32_t count = arg_count(execute_data);
    if (args_check(execute_data, count, "os", args)) {
        capture_query_after(execute_data, return_value, entry, node, true, args, 2, EMPTY_TEXT);
    } else {
        bool readable = args_check(execute_data, count, "s|z", args);
        capture_query_after(execute_data, return_value, entry, node, readable, args, 1, EMPTY_TEXT);
    }
}

CAPTURE(pdo__exec)
{
    capture_one_query(execute_data, return_value, entry, node, arg_count(execute_data), "s", 1, EMPTY_TEXT);
}

CAPTURE(pdo__query)
{
    if (arg_count(execute_data) == 0) {
        capture_begin(entry, node);
        handler_run(execute_data, return_value, entry);
        return;
    }
    /* Only the query: the fetch mode and its arguments that may follow are not read. */
    capture_one_query(execute_data, return_value, entry, node, 1, "s", 1, EMPTY_TEXT);
}

CAPTURE(pdo____construct)
{
    capture_begin(entry, node);
    zval *args[ARGS_MAX];
    if (!args_check(execute_data, arg_count(execute_data), "s|s!s!a!", args)) {
        handler_run(execute_data, return_value, entry);
        return;
    }
    connection_text_form form = CONNECTION_TEXT_PDO_DSN;
    capture_connection(execute_data, return_value, entry, node, args, 1, 0, 0, &form);
}

CAPTURE_AS_GENERIC(capture_pdostatement__execute)
CAPTURE_AS_GENERIC(capture_pdostatement__fetch)

/* ---- Postgres -------------------------------------------------------------------------- */

/* A connection string that cannot be read is the empty text: the host is "localhost". */
static void capture_pg_connection(zend_execute_data *execute_data, zval *return_value,
                                  instrumentation_entry *entry, span_node *node)
{
    capture_begin(entry, node);
    zval *args[ARGS_MAX];
    connection_text_form form = CONNECTION_TEXT_POSTGRES;
    bool readable = args_check(execute_data, arg_count(execute_data), "s|l", args);
    capture_connection(execute_data, return_value, entry, node, args, readable ? 1 : 0, 0, 0, &form);
}

CAPTURE(pg_connect)
{
    capture_pg_connection(execute_data, return_value, entry, node);
}

CAPTURE(pg_pconnect)
{
    capture_pg_connection(execute_data, return_value, entry, node);
}

CAPTURE(pg_send_query)
{
    capture_one_query(execute_data, return_value, entry, node, arg_count(execute_data), FORMAT_PG_CONN "s", 2,
                      EMPTY_TEXT);
}

CAPTURE(pg_query)
{
    uint32_t count = arg_count(execute_data);
    if (count == 1) {
        capture_one_query(execute_data, return_value, entry, node, count, "s", 1, EMPTY_TEXT);
    } else {
        capture_one_query(execute_data, return_value, entry, node, count, FORMAT_PG_CONN "s", 2, EMPTY_TEXT);
    }
}

CAPTURE(pg_query_params)
{
    uint32_t count = arg_count(execute_data);
    if (count == 2) {
        capture_one_query(execute_data, return_value, entry, node, count, "sa", 1, EMPTY_TEXT);
    } else {
        capture_one_query(execute_data, return_value, entry, node, count, FORMAT_PG_CONN "sa", 2, EMPTY_TEXT);
    }
}

CAPTURE(pg_prepare)
{
    capture_begin(entry, node);
    zval *args[ARGS_MAX];
    uint32_t count = arg_count(execute_data);
    /* Whatever was read, the handler runs guarded: it reports a wrong call itself, and a
     * query that could not be read leaves a query span without text. */
    if (count == 2) {
        bool readable = args_check(execute_data, count, "ss", args);
        capture_query_after(execute_data, return_value, entry, node, readable, args, 2, NO_TEXT);
    } else if (count == 3) {
        bool readable = args_check(execute_data, count, FORMAT_PG_CONN "ss", args);
        capture_query_after(execute_data, return_value, entry, node, readable, args, 3, NO_TEXT);
    } else {
        capture_query_after(execute_data, return_value, entry, node, false, args, 1, NO_TEXT);
    }
}

CAPTURE_AS_GENERIC(capture_pg_close)
CAPTURE_AS_GENERIC(capture_pg_execute)

/* ---- Oracle ------------------------------------------------------------------------------ */

/* Registered disabled: never swapped, so these never run. */
CAPTURE_AS_GENERIC(capture_oci_connect)
CAPTURE_AS_GENERIC(capture_oci_pconnect)

CAPTURE(oci_parse)
{
    capture_one_query(execute_data, return_value, entry, node, arg_count(execute_data), "rs", 2, EMPTY_TEXT);
}

CAPTURE_AS_GENERIC(capture_oci_execute)

/* ---- MSSQL ------------------------------------------------------------------------------- */

CAPTURE(sqlsrv_connect)
{
    /* Both arguments are required: a server name alone records names only. */
    capture_connect(execute_data, return_value, entry, node, "sa!", 1, 0, 0);
}

CAPTURE(sqlsrv_query)
{
    capture_one_query(execute_data, return_value, entry, node, arg_count(execute_data), "rs|a!a!", 2, BYPASS);
}

CAPTURE(sqlsrv_prepare)
{
    capture_one_query(execute_data, return_value, entry, node, arg_count(execute_data), "rs|a!a!", 2, BYPASS);
}

CAPTURE_AS_GENERIC(capture_sqlsrv_fetch_array)
CAPTURE_AS_GENERIC(capture_sqlsrv_execute)
CAPTURE_AS_GENERIC(capture_sqlsrv_close)
