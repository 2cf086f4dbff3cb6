/*
 * Shared inside the instrumentation: the capture recipe every registry row carries, the
 * registry entry, the capture runner that every recorded call goes through, the guarded
 * call of the engine's handler and the re-raise of a bailout, the span-detail setters,
 * the argument readers, and the hooks of the members whose capture is more than data.
 */
#ifndef WYR_INSTRUMENTATION_INTERNAL_H
#define WYR_INSTRUMENTATION_INTERNAL_H
#include "php_wyr.h"
#include "wyr_engine.h"

typedef internal_handler instrumentation_handler;

/* ---- capture recipes -------------------------------------------------------------- */

/* What a member records besides its names. */
enum capture_kind : uint8_t {
    KIND_NAMES,         /* nothing more: the span's kind is none */
    KIND_QUERY,         /* the query text, read after the call as the client read it */
    KIND_DATABASE,      /* the database name, after the call */
    KIND_CONNECTION,    /* host, port and database, before the call (again after it for a
                         * text the client made of an object) */
    KIND_SERVER,        /* a cache server's host and port, before the call (after it for
                         * a host the client made of an object) */
    KIND_CQL,           /* the CQL of a statement given as a text, after the call */
    KIND_CONTACT_POINT, /* the first contact point, when it is a text, as the host, after */
    KIND_HOOKS,         /* what the member's hooks record */
};

/* What a call does when no format of its member takes its arguments. */
enum capture_unreadable : uint8_t {
    UNREADABLE_BYPASS,     /* the engine's handler alone (capture_run says how); names only */
    UNREADABLE_EMPTY_TEXT, /* goes on: an empty query text, or the host "localhost" */
    UNREADABLE_NO_TEXT,    /* goes on: a query span without text */
};

/* How a connect member's host argument is recorded: as it is, or as a connection text
 * without its password settings. */
enum capture_host_form : uint8_t {
    HOST_PLAIN,
    HOST_PDO_DSN,
    HOST_POSTGRES
};

/* Whether a member is recorded, and what runs when it is not. */
enum : uint8_t {
    RECIPE_FOLLOWS = 1, /* its hooks run in a tracked request also when the call is not
                         * recorded: what they keep must follow every call */
    RECIPE_NO_SPAN = 2, /* never a span of its own */
};

/* One parse format of a member (the engine's letters, checked by args_check) and the
 * positions, from 1 (0: none), of what the member records when it passes. */
struct capture_format {
    const char *format;
    uint8_t text; /* the query, the database name or the CQL */
    uint8_t host;
    uint8_t port;
    uint8_t database;
};

enum {
    CAPTURE_FORMATS = 2
};

struct capture_call;

/* A member's own step around the call; `call->node` is NULL when the call is followed
 * but not recorded (RECIPE_FOLLOWS). Hooks run between the runner's steps, inside the
 * engine's call of the function: they hold no object with a destructor. */
typedef void (*capture_hook)(capture_call *call);
/* In place of the runner's guarded call: runs the engine's handler through
 * call_saved_handler_guarded, and says whether it bailed out (1) without raising it. */
typedef int (*capture_call_hook)(capture_call *call);

/* What a member records and how it reads it: a registry row's recipe. */
struct capture_recipe {
    capture_kind kind;
    capture_unreadable unreadable;
    capture_host_form host_form;
    uint8_t shown_args;                      /* the formats see at most this many arguments (0: all) */
    uint8_t needed_args;                     /* a call with fewer arguments is bypassed */
    uint8_t named_by_arg;                    /* the recorded function name carries this integer argument */
    uint8_t flags;                           /* RECIPE_* */
    capture_format formats[CAPTURE_FORMATS]; /* tried in order; none: nothing to read */
    capture_hook before;                     /* after the reading, before the call */
    capture_call_hook call;                  /* NULL: the runner's guarded call */
    capture_hook after;                      /* after the call, also when it bailed out */
};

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
    const char *recorded_class; /* NULL for a plain function */
    const char *recorded_function;
    const char *component;
    uint32_t family;
    uint32_t operation_flag;
    capture_recipe recipe;
};

/* The table and the recipe vocabulary it is written in. */
#include "instrumentation/instrumentation_table.h"

extern const instrumentation_row instrumentation_rows[INSTRUMENTATION_ENTRY_COUNT];

/* One instrumented function or method, owned by the registry. */
struct instrumentation_entry {
    instrumentation_entry *next;
    const char *key;
    instrumentation_entry **slot;
    instrumentation_handler replacement;
    instrumentation_handler saved_handler; /* the engine's, once swapped */
    uint32_t enabled;
    uint32_t installed;
    uint32_t follows; /* the recipe's RECIPE_FOLLOWS, kept at hand */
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
enum {
    INSTALL_METHODS = 1,
    INSTALL_FUNCTIONS = 2
};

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

/* ---- the capture runner and the guarded call ---------------------------------------------- */

/* Most letters of a client's parse format: "Os|lblllbzl". */
enum {
    ARGS_MAX = 10
};

/* One call on its way through the runner, in the runner's frame: plain data, since a
 * bailout may leave that frame by a long jump. */
struct capture_call {
    zend_execute_data *execute_data;
    zval *return_value;
    instrumentation_entry *entry;
    span_node *node;              /* NULL: followed, not recorded */
    const capture_format *format; /* the format the arguments passed; NULL for none */
    zval *args[ARGS_MAX];         /* the arguments as that format checked them */
    zend_long port;               /* a connection's port, read before the call */
    bool host_later;              /* a host or database given as an object: recorded */
    bool database_later;          /* again from the text the client made of it */
    bool bailed_out;              /* the engine bailed out during the call */
};

/* Runs one call of an installed entry: names the span (with a node), reads the
 * arguments, runs the engine's handler guarded, records, and raises a bailout again. */
void capture_run(instrumentation_entry *entry, zend_execute_data *execute_data, zval *return_value,
                 span_node *node);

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

/* ---- the call's arguments --------------------------------------------------------------- */

/* Argument n (from 1) of the call, read as it is: no conversion, no diagnostics. NULL
 * when the call has fewer arguments or argument n has another type. */
zval *arg_value(zend_execute_data *execute_data, uint32_t n);
zend_string *arg_string(zend_execute_data *execute_data, uint32_t n);
zend_long *arg_long(zend_execute_data *execute_data, uint32_t n);
HashTable *arg_array(zend_execute_data *execute_data, uint32_t n);
zend_object *arg_object(zend_execute_data *execute_data, uint32_t n);

/* Whether the call's first `count` arguments pass a parse format (the engine's letters "s",
 * "l", "b", "z", "a", "r", "o", "O" with any object, "|" before the optional ones, "!"
 * after a letter that takes null) as the engine's parser passes them in its coercive
 * mode, checked without converting anything, calling user code or reporting anything.
 * Fills values[0..ARGS_MAX-1] by position: the argument as it stands, NULL where it is
 * left out or null where null is allowed (all are NULL first, so they may be handed on
 * when the check fails). A text that is not numeric where an integer is wanted does not
 * pass (from PHP 8 on, nor one with more than blanks after its number). */
bool args_check(zend_execute_data *execute_data, uint32_t count, const char *format, zval **values);
/* The text of a value as the engine's "s" takes it, as a reference the caller releases:
 * a text, or a number, boolean or null converted as the engine converts them. NULL for
 * no value and for values whose text only user code makes (objects) or that have none. */
zend_string *arg_text_of(zval *value);
/* The integer of a value as the engine's "l" takes it: an integer, a finite number that
 * fits (its fraction dropped), a numeric text (before PHP 8 also one that only begins
 * with a number), a boolean or null. False, and 0, for anything else. */
bool arg_integer_of(zval *value, zend_long *out);
/* A port as a span records it (signed 32 bits): none (0) for a number beyond them. */
int32_t port_of(zend_long number);

/* ---- hooks of the members whose capture is more than data ------------------------------ */

/* Redis connections: host and port whatever follows them; a host given as an object,
 * after the call, from the text the client made of it. */
void capture_redis_server(capture_call *call);
void capture_redis_server_after(capture_call *call);

/* curl: the spans of curl_exec and of multi transfers, and the agent's copy of each
 * handle's header list, which follows every call that changes curl's. */
void curl_init_after(capture_call *call);
void curl_exec_before(capture_call *call);
void curl_exec_after(capture_call *call);
void curl_setopt_after(capture_call *call);
int curl_setopt_array_call(capture_call *call);
void curl_multi_init_after(capture_call *call);
void curl_multi_add_handle_after(capture_call *call);
void curl_multi_exec_after(capture_call *call);
void curl_multi_remove_handle_after(capture_call *call);
void curl_multi_close_before(capture_call *call);
void curl_reset_after(capture_call *call);
void curl_copy_handle_after(capture_call *call);

#endif
