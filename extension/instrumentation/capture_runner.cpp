/*
 * The capture runner: every recorded call of an instrumented function, and every call
 * of a member whose hooks follow the calls of a tracked request, goes through
 * capture_run, which carries out the row's recipe: name the span, read the arguments,
 * run the engine's handler guarded, record, raise a bailout again. What each kind of
 * recipe records, before and after the call, is here too.
 *
 * Arguments are checked against the member's parse formats without the engine's parser
 * (args_check): numbers, booleans and null are read as the engine reads them, silently.
 * A query or database name is read after the call from the call's own argument, where
 * the engine's parser has left the text it made of a number or of an object with
 * __toString; a connection detail or cache host given as such an object is recorded
 * (again) after the call, once the engine has made its text.
 *
 * The engine's bailout is a longjmp: from the engine's handler it goes past capture_run
 * to the try block of call_saved_handler_guarded, or on the bypass straight past every
 * frame of the agent. So neither capture_run nor anything it calls holds an object with
 * a destructor, and nothing is left half-done in a frame that a bailout may skip: the
 * span node belongs to the request and request end closes it.
 */
#include "instrumentation/connection_string.h"
#include "instrumentation/instrumentation.h"

#include <stdio.h>
#include <stdlib.h>

/* Holds "curl_setopt (" and a 64-bit number; a longer name is cut. */
#define NAME_WITH_NUMBER_SIZE 32

namespace {

inline const char *text_or_none(zend_string *text)
{
    return text ? ZSTR_VAL(text) : NULL;
}

inline bool is_object(zval *value)
{
    return value && Z_TYPE_P(value) == IS_OBJECT;
}

/* The checked argument at `position` (from 1; 0: none). */
inline zval *checked_arg(const capture_call *call, uint8_t position)
{
    return position ? call->args[position - 1] : NULL;
}

/* The text argument at `position` after the call: what the engine's parser left there,
 * or the text of a number it did not convert. NULL for no position, an argument that was
 * absent or null where null is allowed, and an object that is still one. The caller
 * releases it. */
zend_string *text_after_call(const capture_call *call, uint8_t position)
{
    return checked_arg(call, position) ? arg_text_of(arg_value(call->execute_data, position)) : NULL;
}

/* Names the span after the entry's row (its own constant texts: a kept span costs no
 * copies of them) and marks it kept. */
void capture_begin(const capture_call *call)
{
    const instrumentation_row *row = call->entry->row;
    span_detail *d = &call->node->detail;
    span_detail_set_call_constant(d, row->recorded_class, row->recorded_function, row->component,
                                  row->operation_flag);
    span_detail_set_keep(d, 1);
    zend_long *number =
        row->recipe.named_by_arg ? arg_long(call->execute_data, row->recipe.named_by_arg) : NULL;
    if (number) {
        char name[NAME_WITH_NUMBER_SIZE];
        snprintf(name, sizeof name, "%s (%ld)", row->recorded_function, (long)*number);
        span_detail_set_function_name(d, name);
    }
}

/* Checks the arguments against the recipe's formats, the first that passes giving the
 * positions; false when the call is to be bypassed. */
bool capture_read(capture_call *call)
{
    const capture_recipe *recipe = &call->entry->row->recipe;
    if (!recipe->formats[0].format) {
        return true;
    }
    uint32_t count = ZEND_CALL_NUM_ARGS(call->execute_data);
    if (count < recipe->needed_args) {
        return false;
    }
    if (recipe->shown_args && count > recipe->shown_args) {
        count = recipe->shown_args;
    }
    for (const capture_format &format : recipe->formats) {
        if (format.format && args_check(call->execute_data, count, format.format, call->args)) {
            call->format = &format;
            return true;
        }
    }
    return recipe->unreadable != UNREADABLE_BYPASS;
}

/* A host (a text or, for a connection text, the text without its password settings),
 * with a port. */
void connection_record(span_detail *d, zend_string *host, capture_host_form form, zend_long port)
{
    if (host && form != HOST_PLAIN) {
        connection_text_form text_form =
            form == HOST_PDO_DSN ? CONNECTION_TEXT_PDO_DSN : CONNECTION_TEXT_POSTGRES;
        char *stripped = connection_text_without_password(ZSTR_VAL(host), ZSTR_LEN(host), text_form);
        span_detail_set_host_port(d, stripped, 0);
        free(stripped);
    } else {
        span_detail_set_host_port(d, text_or_none(host), port_of(port));
    }
}

/* Host, port and database before the call, so a failed connection shows them; without a
 * format (the empty-text path) the host "localhost" and nothing more. */
void connection_before(capture_call *call)
{
    const capture_format *f = call->format;
    span_detail *d = &call->node->detail;
    zval *host = checked_arg(call, f ? f->host : 0);
    zval *database = checked_arg(call, f ? f->database : 0);
    (void)arg_integer_of(checked_arg(call, f ? f->port : 0), &call->port);
    zend_string *host_text = arg_text_of(host);
    connection_record(d, host_text, call->entry->row->recipe.host_form, call->port);
    if (host_text) {
        zend_string_release(host_text);
    }
    if (f && f->database) {
        zend_string *database_text = arg_text_of(database);
        span_detail_set_database(d, text_or_none(database_text));
        if (database_text) {
            zend_string_release(database_text);
        }
    }
    call->host_later = is_object(host);
    call->database_later = is_object(database);
}

/* A host or database given as an object, again from the text the client made of it. */
void connection_after(capture_call *call)
{
    span_detail *d = &call->node->detail;
    zend_string *text;
    if (call->host_later && (text = text_after_call(call, call->format->host))) {
        connection_record(d, text, call->entry->row->recipe.host_form, call->port);
        zend_string_release(text);
    }
    if (call->database_later && (text = text_after_call(call, call->format->database))) {
        span_detail_set_database(d, ZSTR_VAL(text));
        zend_string_release(text);
    }
}

/* A server's host and port: a missing host is "localhost", a port that cannot be read
 * none. */
void server_record(span_detail *d, zval *host, zval *port)
{
    zend_string *host_text = arg_text_of(host);
    zend_long port_number = 0;
    (void)arg_integer_of(port, &port_number);
    span_detail_set_host_port(d, text_or_none(host_text), port_of(port_number));
    if (host_text) {
        zend_string_release(host_text);
    }
}

/* A cache server's host and port before the call. A host given as an object waits for
 * the text its client makes of it (connection_after); when none is made (its __toString
 * failed), the client refused the call and the span keeps its names only. */
void server_before(capture_call *call)
{
    zval *host = checked_arg(call, call->format->host);
    zval *port = checked_arg(call, call->format->port);
    call->host_later = is_object(host);
    if (call->host_later) {
        (void)arg_integer_of(port, &call->port);
    } else {
        server_record(&call->node->detail, host, port);
    }
}

/* The query read after the call; one that cannot be read is recorded by the member's
 * rule: nothing (bypass), the empty text, or a query without text. */
void query_after(capture_call *call)
{
    const capture_recipe *recipe = &call->entry->row->recipe;
    zend_string *query = text_after_call(call, call->format ? call->format->text : 0);
    if (query) {
        span_detail_set_query(&call->node->detail, ZSTR_VAL(query));
        zend_string_release(query);
    } else if (recipe->unreadable != UNREADABLE_BYPASS) {
        span_detail_set_query(&call->node->detail, recipe->unreadable == UNREADABLE_EMPTY_TEXT ? "" : NULL);
    }
}

void database_after(capture_call *call)
{
    zend_string *database = text_after_call(call, call->format ? call->format->text : 0);
    span_detail_set_database(&call->node->detail, text_or_none(database));
    if (database) {
        zend_string_release(database);
    }
}

/* Recorded before the call. */
void record_before(capture_call *call)
{
    switch (call->entry->row->recipe.kind) {
    case KIND_NAMES:
        span_detail_clear_kind(&call->node->detail);
        break;
    case KIND_CONNECTION:
        connection_before(call);
        break;
    case KIND_SERVER:
        server_before(call);
        break;
    default:
        break;
    }
}

/* Recorded after the call, also when it bailed out. The Cassandra driver's texts are
 * read as they stand: a statement object is not looked into. */
void record_after(capture_call *call)
{
    zend_string *text;
    switch (call->entry->row->recipe.kind) {
    case KIND_QUERY:
        query_after(call);
        break;
    case KIND_DATABASE:
        database_after(call);
        break;
    case KIND_CONNECTION:
    case KIND_SERVER:
        connection_after(call);
        break;
    case KIND_CQL:
        text = arg_string(call->execute_data, call->format->text);
        span_detail_set_query(&call->node->detail, text_or_none(text));
        break;
    case KIND_CONTACT_POINT:
        /* A text that lists several hosts is recorded whole. */
        text = arg_string(call->execute_data, call->format->host);
        if (text) {
            span_detail_set_host_port(&call->node->detail, ZSTR_VAL(text), 0);
        }
        break;
    default:
        break;
    }
}

} // namespace

void capture_run(instrumentation_entry *entry, zend_execute_data *execute_data, zval *return_value,
                 span_node *node)
{
    const capture_recipe *recipe = &entry->row->recipe;
    /* Plain data, as everything in this frame: the bypass's bailout leaves it by a long
     * jump. The arguments are filled by the reading and read only at the positions of
     * the format that passed, so they are not cleared here. */
    capture_call call;
    call.execute_data = execute_data;
    call.return_value = return_value;
    call.entry = entry;
    call.node = node;
    call.format = NULL;
    call.port = 0;
    call.host_later = false;
    call.database_later = false;
    call.bailed_out = false;
    if (node) {
        capture_begin(&call);
    }
    if (!capture_read(&call)) {
        /* The bypass, one rule for every member: a call whose arguments the agent cannot
         * read records nothing more and reaches the engine's handler as it would without
         * the agent, outside any try block of the agent. Nothing of the agent has to run
         * after it, so a bailout goes straight to the engine's own try block: no code of
         * the agent runs once the engine has given up on the request (its current frame
         * cleared, its memory perhaps exhausted), and the engine's bailout is not raised
         * a second time. A span left open that way is closed at request end. */
        entry->saved_handler(execute_data, return_value);
        return;
    }
    if (node) {
        record_before(&call);
    }
    if (recipe->before) {
        recipe->before(&call);
    }
    call.bailed_out = recipe->call
                          ? recipe->call(&call) != 0
                          : call_saved_handler_guarded(entry->saved_handler, execute_data, return_value) != 0;
    if (node) {
        record_after(&call);
    }
    if (recipe->after) {
        recipe->after(&call);
    }
    if (call.bailed_out) {
        instrumentation_bailout_raise();
    }
}

/* Redis connections: the host and port are recorded whatever follows them (timeouts,
 * persistent id, retry interval, read timeout, stream context), since the connection
 * goes there; a host that is not a text is recorded as "localhost" and then no port,
 * until the client has made the text of an object given as the host. The connection is
 * always attempted through the guarded call. */
void capture_redis_server(capture_call *call)
{
    zval *host = arg_value(call->execute_data, 1);
    zval *port = arg_value(call->execute_data, 2);
    call->host_later = is_object(host);
    (void)arg_integer_of(port, &call->port);
    if (host && Z_TYPE_P(host) != IS_STRING) {
        host = NULL;
    }
    server_record(&call->node->detail, host, host ? port : NULL);
}

void capture_redis_server_after(capture_call *call)
{
    zend_string *host = call->host_later ? arg_string(call->execute_data, 1) : NULL;
    if (host) {
        span_detail_set_host_port(&call->node->detail, ZSTR_VAL(host), port_of(call->port));
    }
}
