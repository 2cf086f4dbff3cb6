/*
 * Capture callbacks of the database clients: MySQL, MySQLi, PDO, Postgres, Oracle and
 * MSSQL. Each names its span, reads the arguments it records, runs the engine's handler
 * through the guarded call and records the connection details before it, the query or
 * database after it (also when it bailed out), then raises a bailout again.
 *
 * Arguments are read as they are. The engine's parser would convert them in place and,
 * on PHP 8.1 and later, report null or fractional arguments as deprecated: reading them
 * that way would change the call and add diagnostics the application never asked for.
 * `args_read` instead checks a parse format the way the engine's parser accepts it and
 * takes only what is already of the right type.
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

const char empty_text[] = "";

enum { ARGS_MAX = 8 };

/* What args_read found at each argument position: a text (none when the argument is
 * missing, null, or a scalar the engine would convert) and an integer (0 likewise). */
struct arg_read {
    const char *text;
    zend_long number;
};

/* Whether the value passes one letter of a parse format in the engine's coercive mode;
 * stores its text or integer when it already has that type, nothing is converted. */
bool arg_accept(zval *value, char letter, bool nullable, arg_read *out)
{
    uint8_t type = Z_TYPE_P(value);
    if (type == IS_NULL && nullable) {
        return true;
    }
    switch (letter) {
    case 'z':
        return true;
    case 's':
        if (type == IS_STRING) {
            out->text = Z_STRVAL_P(value);
            return true;
        }
        if (type == IS_NULL) { /* the engine's null-to-empty conversion */
            out->text = empty_text;
            return true;
        }
        return type == IS_LONG || type == IS_DOUBLE || type == IS_TRUE || type == IS_FALSE;
    case 'l':
        if (type == IS_LONG) {
            out->number = Z_LVAL_P(value);
            return true;
        }
        return type == IS_NULL || type == IS_DOUBLE || type == IS_STRING || type == IS_TRUE || type == IS_FALSE;
    case 'b':
        return type <= IS_STRING; /* null, booleans, numbers and texts */
    case 'a':
        return type == IS_ARRAY;
    case 'r':
        return type == IS_RESOURCE;
    case 'o':
    case 'O': /* no class is given: any object */
        return type == IS_OBJECT;
    default:
        return false;
    }
}

/* Checks the call's first `count` arguments against `format` (the engine's letters,
 * "|" before the optional ones, "!" after a letter that also takes null) and fills
 * out[0..] by position. False when the count is outside the format's range or an
 * argument is of a type the engine's parser would refuse. */
bool args_read(zend_execute_data *execute_data, uint32_t count, const char *format, arg_read *out)
{
    uint32_t required = 0;
    uint32_t total = 0;
    bool optional = false;
    for (const char *f = format; *f; f++) {
        if (*f == '|') {
            optional = true;
        } else if (*f != '!') {
            total++;
            required += optional ? 0 : 1;
        }
    }
    if (count < required || count > total || count > ZEND_CALL_NUM_ARGS(execute_data) || total > ARGS_MAX) {
        return false;
    }
    for (uint32_t i = 0; i < total; i++) {
        out[i].text = NULL;
        out[i].number = 0;
    }
    uint32_t n = 0;
    for (const char *f = format; *f && n < count; f++) {
        if (*f == '|' || *f == '!') {
            continue;
        }
        zval *value = ZEND_CALL_ARG(execute_data, n + 1);
        ZVAL_DEREF(value);
        if (Z_TYPE_P(value) == IS_UNDEF) { /* a named call left it out */
            if (n < required) {
                return false;
            }
        } else if (!arg_accept(value, *f, f[1] == '!', &out[n])) {
            return false;
        }
        n++;
    }
    return true;
}

inline uint32_t arg_count(zend_execute_data *execute_data)
{
    return ZEND_CALL_NUM_ARGS(execute_data);
}

/* The engine's handler runs guarded; a bailout goes on at once. This is also the bypass
 * of a member whose arguments could not be read: nothing is recorded beyond the names. */
void handler_run(zend_execute_data *execute_data, zval *return_value, instrumentation_entry *entry)
{
    if (call_saved_handler_guarded(entry->saved_handler, execute_data, return_value)) {
        instrumentation_bailout_raise();
    }
}

/* The engine's handler runs; the query is recorded after it, bailout or not. */
void capture_query_after(zend_execute_data *execute_data, zval *return_value, instrumentation_entry *entry,
                         span_node *node, const char *query)
{
    int bailed_out = call_saved_handler_guarded(entry->saved_handler, execute_data, return_value);
    span_detail_set_query(&node->detail, query);
    if (bailed_out) {
        instrumentation_bailout_raise();
    }
}

void capture_database_after(zend_execute_data *execute_data, zval *return_value, instrumentation_entry *entry,
                            span_node *node, const char *database)
{
    int bailed_out = call_saved_handler_guarded(entry->saved_handler, execute_data, return_value);
    span_detail_set_database(&node->detail, database);
    if (bailed_out) {
        instrumentation_bailout_raise();
    }
}

/* The connection is recorded before the handler runs, so a failed connect shows it. */
void capture_connection_before(zend_execute_data *execute_data, zval *return_value, instrumentation_entry *entry,
                               span_node *node, const char *host, zend_long port, bool has_database,
                               const char *database)
{
    span_detail_set_host_port(&node->detail, host, (int32_t)port);
    if (has_database) {
        span_detail_set_database(&node->detail, database);
    }
    handler_run(execute_data, return_value, entry);
}

/* Query text at argument `position` (from 1) with one format; on failure the member
 * either bypasses or records the empty text. */
enum on_failure { BYPASS, EMPTY_TEXT };

void capture_one_query(zend_execute_data *execute_data, zval *return_value, instrumentation_entry *entry,
                       span_node *node, uint32_t count, const char *format, uint32_t position,
                       on_failure failure)
{
    capture_begin(entry, node);
    arg_read args[ARGS_MAX];
    const char *query = empty_text;
    if (args_read(execute_data, count, format, args)) {
        query = args[position - 1].text;
    } else if (failure == BYPASS) {
        handler_run(execute_data, return_value, entry);
        return;
    }
    capture_query_after(execute_data, return_value, entry, node, query);
}

/* A connect member: host, port and database at these positions (0: none). */
void capture_connect(zend_execute_data *execute_data, zval *return_value, instrumentation_entry *entry,
                     span_node *node, const char *format, uint32_t host, uint32_t port, uint32_t database)
{
    capture_begin(entry, node);
    arg_read args[ARGS_MAX];
    if (!args_read(execute_data, arg_count(execute_data), format, args)) {
        handler_run(execute_data, return_value, entry);
        return;
    }
    capture_connection_before(execute_data, return_value, entry, node, args[host - 1].text,
                              port ? args[port - 1].number : 0, database != 0,
                              database ? args[database - 1].text : NULL);
}

/* A DSN or connection string, recorded as the host without its password settings. */
void capture_connection_text(zend_execute_data *execute_data, zval *return_value, instrumentation_entry *entry,
                             span_node *node, const char *text, connection_text_form form)
{
    char *host = text ? connection_text_without_password(text, strlen(text), form) : NULL;
    span_detail_set_host_port(&node->detail, host, 0);
    free(host);
    handler_run(execute_data, return_value, entry);
}

} // namespace

#define CAPTURE(name)                                                                              \
    void capture_##name(zend_execute_data *execute_data, zval *return_value,                       \
                        instrumentation_entry *entry, span_node *node)

/* ---- MySQL ----------------------------------------------------------------------------- */

CAPTURE(mysql_connect)
{
    capture_begin(entry, node);
    arg_read args[ARGS_MAX];
    uint32_t count = arg_count(execute_data);
    if (!args_read(execute_data, count, "|s!s!s!l", args) && !args_read(execute_data, count, "|s!s!s!bl", args)) {
        handler_run(execute_data, return_value, entry);
        return;
    }
    /* "host:port" and socket paths stay whole in the host. */
    capture_connection_before(execute_data, return_value, entry, node, args[0].text, 0, false, NULL);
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
    arg_read args[ARGS_MAX];
    uint32_t count = arg_count(execute_data);
    const char *query = empty_text;
    if (args_read(execute_data, count, "Os", args)) {
        query = args[1].text;
    } else if (args_read(execute_data, count, "s|l", args)) {
        query = args[0].text;
    }
    capture_query_after(execute_data, return_value, entry, node, query);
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
    arg_read args[ARGS_MAX];
    if (!args_read(execute_data, arg_count(execute_data), "Os", args)) {
        handler_run(execute_data, return_value, entry);
        return;
    }
    capture_database_after(execute_data, return_value, entry, node, args[1].text);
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
    arg_read args[ARGS_MAX];
    if (!args_read(execute_data, arg_count(execute_data), "s", args)) {
        handler_run(execute_data, return_value, entry);
        return;
    }
    capture_database_after(execute_data, return_value, entry, node, args[0].text);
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
    arg_read args[ARGS_MAX];
    uint32_t count = arg_count(execute_data);
    const char *query = empty_text;
    if (args_read(execute_data, count, "os", args)) {
        query = args[1].text;
    } else if (args_read(execute_data, count, "s|z", args)) {
        query = args[0].text;
    }
    capture_query_after(execute_data, return_value, entry, node, query);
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
    arg_read args[ARGS_MAX];
    if (!args_read(execute_data, arg_count(execute_data), "s|s!s!a!", args)) {
        handler_run(execute_data, return_value, entry);
        return;
    }
    capture_connection_text(execute_data, return_value, entry, node, args[0].text, CONNECTION_TEXT_PDO_DSN);
}

CAPTURE_AS_GENERIC(capture_pdostatement__execute)
CAPTURE_AS_GENERIC(capture_pdostatement__fetch)

/* ---- Postgres -------------------------------------------------------------------------- */

static void capture_pg_connection(zend_execute_data *execute_data, zval *return_value,
                                  instrumentation_entry *entry, span_node *node)
{
    capture_begin(entry, node);
    arg_read args[ARGS_MAX];
    const char *text = empty_text;
    if (args_read(execute_data, arg_count(execute_data), "s|l", args)) {
        text = args[0].text;
    }
    capture_connection_text(execute_data, return_value, entry, node, text, CONNECTION_TEXT_POSTGRES);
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
    arg_read args[ARGS_MAX];
    uint32_t count = arg_count(execute_data);
    const char *query = NULL;
    if (count == 2 && args_read(execute_data, count, "ss", args)) {
        query = args[1].text;
    } else if (count == 3 && args_read(execute_data, count, FORMAT_PG_CONN "ss", args)) {
        query = args[2].text;
    }
    /* Whatever was read, the handler runs guarded: it reports a wrong call itself. */
    capture_query_after(execute_data, return_value, entry, node, query);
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
    capture_begin(entry, node);
    arg_read args[ARGS_MAX];
    /* Both arguments are required: a server name alone records names only. */
    if (!args_read(execute_data, arg_count(execute_data), "sa!", args)) {
        handler_run(execute_data, return_value, entry);
        return;
    }
    capture_connection_before(execute_data, return_value, entry, node, args[0].text, 0, false, NULL);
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
