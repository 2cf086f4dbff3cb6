/*
 * Shared inside the instrumentation: the registry entry, the capture-callback type, the
 * guarded call of the engine's handler and the re-raise of a bailout, the span-detail
 * setters, the generic capture callback with its argument readers, and the capture
 * callbacks of every client family.
 */
#ifndef WYR_INSTRUMENTATION_INTERNAL_H
#define WYR_INSTRUMENTATION_INTERNAL_H
#include "php_wyr.h"
#include "instrumentation/instrumentation_table.h"

/* The engine's internal-function handler (its name and calling convention differ
 * between engine versions). */
#if PHP_VERSION_ID >= 70200
typedef zif_handler instrumentation_handler;
#else
typedef void (*instrumentation_handler)(INTERNAL_FUNCTION_PARAMETERS);
#endif

/* ---- registry -------------------------------------------------------------------- */

enum instrumentation_family : uint32_t {
    FAMILY_CASSANDRA,
    FAMILY_CURL,
    FAMILY_MEMCACHE,
    FAMILY_MEMCACHED,
    FAMILY_MYSQL,
    FAMILY_MYSQLI,
    FAMILY_PDO,
    FAMILY_POSTGRES,
    FAMILY_REDIS,
    FAMILY_ORACLE_CONNECT, /* oci_connect, oci_pconnect: registered, never enabled */
    FAMILY_ORACLE,
    FAMILY_MSSQL,
    FAMILY_COUNT,
};

/* What a family writes into its spans and which directive enables it (none: never). */
struct instrumentation_family_info {
    const char *component;
    const char *directive;
    int32_t module_globals::*setting;
};

extern const instrumentation_family_info instrumentation_families[FAMILY_COUNT];

/* One line of the constant table. */
struct instrumentation_row {
    uint32_t number;
    const char *key;
    const char *recorded_class;     /* NULL for a plain function */
    const char *recorded_function;
    const char *component;
    uint32_t family;
    uint32_t operation_flag;
};

extern const instrumentation_row instrumentation_rows[INSTRUMENTATION_ENTRY_COUNT];

struct instrumentation_entry;

typedef void (*capture_callback)(zend_execute_data *execute_data, zval *return_value,
                                 instrumentation_entry *entry, span_node *node);
/* What a call does in a tracked request when it is not recorded (no span): the engine's
 * call, kept inside an engine try block and a bailout raised again, and what must follow
 * it whether or not the call is recorded. */
typedef void (*unrecorded_callback)(zend_execute_data *execute_data, zval *return_value,
                                    instrumentation_entry *entry);

/* One instrumented function or method, owned by the registry. */
struct instrumentation_entry {
    instrumentation_entry *next;
    const char *key;
    instrumentation_entry **slot;
    instrumentation_handler replacement;
    capture_callback callback;
    unrecorded_callback unrecorded;         /* NULL for most: the plain guarded call */
    instrumentation_handler saved_handler;  /* the engine's, once swapped */
    uint32_t enabled;
    uint32_t installed;
    const instrumentation_row *row;
};

/* Process-wide, in every build. Slot n-1 belongs to replacement handler n. */
extern instrumentation_entry *instrumentation_registry_head;
extern instrumentation_entry *instrumentation_slot[INSTRUMENTATION_ENTRY_COUNT];
extern uint32_t instrumentation_installed_once;
extern const instrumentation_handler instrumentation_replacements[INSTRUMENTATION_ENTRY_COUNT];

/* ---- installation ------------------------------------------------------------------ */

/* Which records a swap pass touches: methods live in the class table, shared by every
 * thread of a thread-safe engine; plain functions are copied into each thread's table. */
enum { INSTALL_METHODS = 1, INSTALL_FUNCTIONS = 2 };

/* Swaps the handlers of the enabled entries found in these tables (either may be NULL).
 * An entry is bound (slot, saved handler, installed) on its first swap; an installed
 * entry's record in another thread's function table is swapped without touching it. */
void instrumentation_swap_pass(HashTable *function_table, HashTable *class_table, uint32_t what);

char *registry_key_class_part(const char *key);
char *registry_key_method_part(const char *key);
zend_class_entry *class_lookup(const char *name);
zend_function *class_method_lookup(zend_class_entry *ce, const char *name);
zend_function *function_lookup(const char *name);
int class_instanceof_name(zend_class_entry *ce, const char *class_name);

/* ---- the guarded call ------------------------------------------------------------------ */

/* Calls the engine's handler inside an engine try block: 1 when the engine bailed out
 * during the call, else 0. It never raises the bailout itself. */
int call_saved_handler_guarded(instrumentation_handler handler, zend_execute_data *execute_data,
                               zval *return_value);

/* Raises a bailout again, towards the enclosing try block; does not return. */
ZEND_NORETURN void instrumentation_bailout_raise_at(uint32_t line);
#define instrumentation_bailout_raise() instrumentation_bailout_raise_at(__LINE__)

/* ---- span-detail setters -------------------------------------------------------------- */

/* Texts longer than this are cut at a character boundary. */
#define SPAN_DETAIL_TEXT_LIMIT 65536

void span_detail_set_call(span_detail *d, const char *class_name, const char *function_name,
                          const char *component, uint32_t operation_flag);
/* As span_detail_set_call with names that are constant text living as long as the
 * module (a registry row's): stored without copies. */
void span_detail_set_call_constant(span_detail *d, const char *class_name, const char *function_name,
                                   const char *component, uint32_t operation_flag);
void span_detail_set_keep(span_detail *d, uint32_t value);
void span_detail_set_host_port(span_detail *d, const char *host, int32_t port);
void span_detail_set_database(span_detail *d, const char *database);
void span_detail_set_query(span_detail *d, const char *query);
void span_detail_set_url(span_detail *d, const char *url);
void span_detail_clear_kind(span_detail *d);
void span_detail_set_failure(span_detail *d, int32_t which);
void span_detail_set_function_name(span_detail *d, const char *name);
void span_detail_set_http_status(span_detail *d, int32_t status);
void span_detail_set_request_headers(span_detail *d, zval *header_list);
void span_detail_set_response_headers(span_detail *d, zval *headers);

/* A heap copy of the text, cut to at most `limit` bytes without splitting a UTF-8
 * character; NULL for no text or no memory. */
char *text_dup_bounded(const char *text, size_t limit);

/* ---- capture callbacks ------------------------------------------------------------------ */

/* Names the span after the entry's row (class, function, component, operation flag) and
 * marks it kept. */
void capture_begin(instrumentation_entry *entry, span_node *node);
/* Names only: begin, the guarded call, the re-raise of a bailout. */
void capture_generic(zend_execute_data *execute_data, zval *return_value, instrumentation_entry *entry,
                     span_node *node);

/* Defines a family's capture callback as a body shared by several entries. */
#define CAPTURE_AS(callback_name, body)                                                            \
    void callback_name(zend_execute_data *execute_data, zval *return_value,                        \
                       instrumentation_entry *entry, span_node *node)                              \
    {                                                                                              \
        body(execute_data, return_value, entry, node);                                             \
    }

/* Defines a family's capture callback as the generic one. */
#define CAPTURE_AS_GENERIC(callback_name) CAPTURE_AS(callback_name, capture_generic)

/* Argument n (from 1) of the call, read as it is: no conversion, no diagnostics. NULL
 * when the call has fewer arguments or argument n has another type. */
zval *arg_value(zend_execute_data *execute_data, uint32_t n);
zend_string *arg_string(zend_execute_data *execute_data, uint32_t n);
zend_long *arg_long(zend_execute_data *execute_data, uint32_t n);
HashTable *arg_array(zend_execute_data *execute_data, uint32_t n);
zend_object *arg_object(zend_execute_data *execute_data, uint32_t n);

/* ---- arguments by parse format -------------------------------------------------------- */

/* Most letters of a client's parse format: "Os|lblllbzl". */
enum { ARGS_MAX = 10 };

/* Whether the call's first `count` arguments pass a parse format (the engine's letters "s",
 * "l", "b", "z", "a", "r", "o", "O" with any object, "|" before the optional ones, "!"
 * after a letter that takes null) as the engine's parser passes them in its coercive
 * mode, checked without converting anything, calling user code or reporting anything.
 * Fills values[0..ARGS_MAX-1] by position: the argument as it stands, NULL where it is
 * left out or null where null is allowed (all are NULL first, so they may be handed on
 * when the check fails). A text that is not wholly numeric where an integer is wanted does
 * not pass. */
bool args_check(zend_execute_data *execute_data, uint32_t count, const char *format, zval **values);
/* The text of a value as the engine's "s" takes it, as a reference the caller releases:
 * a text, or a number, boolean or null converted as the engine converts them. NULL for
 * no value and for values whose text only user code makes (objects) or that have none. */
zend_string *arg_text_of(zval *value);
/* The integer of a value as the engine's "l" takes it: an integer, a finite number that
 * fits (its fraction dropped), a wholly numeric text, a boolean or null. False, and 0,
 * for anything else. */
bool arg_integer_of(zval *value, zend_long *out);
/* A port as a span records it (signed 32 bits): none (0) for a number beyond them. */
int32_t port_of(zend_long number);

/* The curl calls that change what the agent's copy of a handle's header list must hold:
 * the copy follows curl whether or not the call is recorded, since a later recorded
 * call sends it again with the trace headers. */
void unrecorded_curl_init(zend_execute_data *execute_data, zval *return_value, instrumentation_entry *entry);
void unrecorded_curl_setopt(zend_execute_data *execute_data, zval *return_value, instrumentation_entry *entry);
void unrecorded_curl_setopt_array(zend_execute_data *execute_data, zval *return_value,
                                  instrumentation_entry *entry);

#define INSTRUMENTATION_DECLARE_CAPTURE(number, name, key, cls, fn, family, flag)                  \
    void capture_##name(zend_execute_data *execute_data, zval *return_value,                       \
                        instrumentation_entry *entry, span_node *node);
INSTRUMENTATION_ENTRIES(INSTRUMENTATION_DECLARE_CAPTURE)
#undef INSTRUMENTATION_DECLARE_CAPTURE

#endif
