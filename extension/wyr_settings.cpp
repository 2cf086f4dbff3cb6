/*
 * The wyr.* directives. Each has its own on-modify handler that carries the value
 * into the globals record; numeric handlers ignore an empty value, text handlers keep
 * their own heap copy (the record never points into the engine's strings).
 */
#include "wyr_settings.h"
#include "wyr_engine.h"
#include "wyr_strings.h"

extern "C" {
#include "ext/standard/info.h"
}

#include <stdlib.h>
#include <string.h>

// Worked example: "  -42abc" skips the two blanks, takes the minus, reads 4 then 2 and stops at
// 'a', giving -42. An empty or all-blank text gives 0, and so does a lone sign.
int32_t settings_parse_int(const char *text, size_t len)
{
    /* atoi's reading: leading blanks, an optional sign, digits up to the first other
     * character. Out-of-range values saturate instead of overflowing. */
    size_t i = 0;
    // The blanks skipped are those isspace() accepts in the C locale: the space and the tab to
    // carriage-return range.
    while (i < len && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) {
        i++;
    }
    int negative = 0;
    if (i < len && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        i++;
    }
    int64_t value = 0;
    for (; i < len && text[i] >= '0' && text[i] <= '9'; i++) {
        value = value * 10 + (text[i] - '0');
        // The cap is one above INT32_MAX so that "-2147483648" negates to exactly INT32_MIN. It
        // also keeps a long run of digits from overflowing the 64-bit accumulator. For example,
        // "99999999999" stops growing at 2147483648 and then returns INT32_MAX.
        if (value > (int64_t)INT32_MAX + 1) {
            value = (int64_t)INT32_MAX + 1;
        }
    }
    if (negative) {
        value = -value;
    }
    if (value > INT32_MAX) {
        return INT32_MAX;
    }
    if (value < INT32_MIN) {
        return INT32_MIN;
    }
    return (int32_t)value;
}

/* The numeric directives, each with a slot for its value after start-up. */
enum numeric_setting {
    // Each enumerator indexes WYR_G(numeric_startup), and WYR_INT_HANDLER pastes NUMERIC_##name. A
    // numeric directive therefore needs an enumerator spelled exactly like its handler name, or
    // the build fails.
    NUMERIC_status_port,
    NUMERIC_data_port,
    NUMERIC_method_threshold,
    NUMERIC_capture_clirequest,
    NUMERIC_stack_depth,
    NUMERIC_capture_cassandra,
    NUMERIC_capture_http,
    NUMERIC_capture_httpcall_metadata,
    NUMERIC_capture_mssql,
    NUMERIC_capture_mysql,
    NUMERIC_capture_oracle,
    NUMERIC_capture_pdo,
    NUMERIC_capture_postgres,
    NUMERIC_capture_redis,
    NUMERIC_capture_memcached,
    NUMERIC_capture_distributed_trace,
    NUMERIC_enable_auto_rum,
    NUMERIC_track_errors,
    NUMERIC_track_exceptions,
    NUMERIC_track_zend_execute,
    NUMERIC_track_zend_execute_internal,
    NUMERIC_hostlicense_apply,
    NUMERIC_span_limit,
    NUMERIC_prune_intermediate_spans,
    // The count must stay last so that it equals the number of slots the static_assert checks.
    NUMERIC_SETTING_COUNT,
};
static_assert(NUMERIC_SETTING_COUNT == WYR_NUMERIC_SETTING_COUNT, "one start-up slot per numeric directive");

/* An empty value keeps the field as it is, except when the engine restores an empty
 * text at request end: the request's own changes then give way to the value the field had
 * after start-up, so a run-time setting never outlives its request. */
static void store_int(int32_t *field, int32_t *startup_value, zend_string *value, int stage)
{
    // Worked example: at start-up "15" sets both the field and its slot to 15. A run-time ini_set
    // to "20" sets only the field. An empty text restored at request end puts 15 back.
    if (value && ZSTR_LEN(value) > 0) {
        *field = settings_parse_int(ZSTR_VAL(value), ZSTR_LEN(value));
    } else if (stage == ZEND_INI_STAGE_DEACTIVATE) {
        *field = *startup_value;
    }
    // The slot is written only after the field has been parsed. At start-up an empty value
    // therefore records whatever the field already held.
    if (stage == ZEND_INI_STAGE_STARTUP) {
        *startup_value = *field;
    }
}

// The previous copy is freed before the new one is made, so repeated changes do not leak. An empty
// value leaves the field NULL, so every reader must accept NULL.
static void store_text(char **field, zend_string *value)
{
    if (*field) {
        free(*field);
        *field = NULL;
    }
    if (value && ZSTR_LEN(value) > 0) {
        *field = str_dup(ZSTR_VAL(value));
    }
}

// The generated handler casts the engine's unused arguments to void. It always reports SUCCESS, so
// no value of a numeric directive is ever rejected.
#define WYR_INT_HANDLER(name, field)                                                         \
    static ZEND_INI_MH(on_update_##name)                                                     \
    {                                                                                        \
        (void)entry;                                                                         \
        (void)mh_arg1;                                                                       \
        (void)mh_arg2;                                                                       \
        (void)mh_arg3;                                                                       \
        store_int(&WYR_G(field), &WYR_G(numeric_startup)[NUMERIC_##name], new_value, stage); \
        return SUCCESS;                                                                      \
    }

// The stage is ignored: a restore at request end copies the restored text just like any other
// change.
#define WYR_TEXT_HANDLER(name, field)         \
    static ZEND_INI_MH(on_update_##name)      \
    {                                         \
        (void)entry;                          \
        (void)mh_arg1;                        \
        (void)mh_arg2;                        \
        (void)mh_arg3;                        \
        (void)stage;                          \
        store_text(&WYR_G(field), new_value); \
        return SUCCESS;                       \
    }

// Each handler's first argument must match the directive name given to WYR_ENTRY, because the
// entry refers to on_update_##name.
WYR_INT_HANDLER(status_port, status_port)
WYR_INT_HANDLER(data_port, data_port)
WYR_INT_HANDLER(method_threshold, method_threshold)
WYR_INT_HANDLER(capture_clirequest, capture_clirequest)
WYR_TEXT_HANDLER(application_name, application_name_ini)
WYR_INT_HANDLER(stack_depth, stack_depth)
WYR_INT_HANDLER(capture_cassandra, capture_cassandra)
WYR_INT_HANDLER(capture_http, capture_http)
WYR_INT_HANDLER(capture_httpcall_metadata, capture_httpcall_metadata)
WYR_INT_HANDLER(capture_mssql, capture_mssql)
WYR_INT_HANDLER(capture_mysql, capture_mysql)
WYR_INT_HANDLER(capture_oracle, capture_oracle)
WYR_INT_HANDLER(capture_pdo, capture_pdo)
WYR_INT_HANDLER(capture_postgres, capture_postgres)
WYR_INT_HANDLER(capture_redis, capture_redis)
WYR_INT_HANDLER(capture_memcached, capture_memcached)
WYR_INT_HANDLER(capture_distributed_trace, capture_distributed_trace)
WYR_INT_HANDLER(enable_auto_rum, enable_auto_rum)
WYR_TEXT_HANDLER(remote_exporter_hostname, remote_exporter_hostname_ini)
WYR_TEXT_HANDLER(remote_exporter_ip, remote_exporter_ip_ini)
WYR_INT_HANDLER(track_errors, track_errors)
WYR_INT_HANDLER(track_exceptions, track_exceptions)
WYR_INT_HANDLER(track_zend_execute, track_zend_execute)
WYR_INT_HANDLER(track_zend_execute_internal, track_zend_execute_internal)
WYR_INT_HANDLER(hostlicense_apply, hostlicense_apply)
WYR_TEXT_HANDLER(application_group, application_group_ini)
/* Who hears of span-limit changes; written at module start only. */
static void (*span_limit_listener)(void);

// Only one listener is held, so a later call replaces the earlier one.
void settings_on_span_limit_change(void (*fn)(void))
{
    span_limit_listener = fn;
}

// This handler stays separate from the macro so that the listener runs after the new limit is
// stored and reads the updated value. It runs on every stage, including the restore at request
// end.
static ZEND_INI_MH(on_update_span_limit)
{
    (void)entry;
    (void)mh_arg1;
    (void)mh_arg2;
    (void)mh_arg3;
    store_int(&WYR_G(span_limit), &WYR_G(numeric_startup)[NUMERIC_span_limit], new_value, stage);
    // Without a registered listener, a change is stored and nobody is told.
    if (span_limit_listener) {
        span_limit_listener();
    }
    return SUCCESS;
}
WYR_INT_HANDLER(prune_intermediate_spans, prune_intermediate_spans)
WYR_TEXT_HANDLER(exclude_ports, exclude_ports)
WYR_TEXT_HANDLER(include_ports, include_ports)
WYR_TEXT_HANDLER(use_static_port, use_static_port)
WYR_TEXT_HANDLER(license_key, license_key_ini)

/* Shows the account key on the information page with its middle masked. */
static ZEND_INI_DISP(on_display_license_key)
{
    // When the original value is asked for and the directive was changed at run time, orig_value
    // is shown; otherwise the current value is shown.
    zend_string *value =
        (type == ZEND_INI_DISPLAY_ORIG && ini_entry->modified) ? ini_entry->orig_value : ini_entry->value;
    // A NULL result means there is no text to show. The fallback prints "no value", in italics
    // unless the information page is plain text.
    char *masked = mask_middle_sixth(value ? ZSTR_VAL(value) : NULL);
    if (masked) {
        php_printf("%s", masked);
        free(masked);
    } else if (sapi_module.phpinfo_as_text) {
        php_printf("%s", "no value");
    } else {
        php_printf("<i>%s</i>", "no value");
    }
}

// ZEND_INI_ALL lets every directive change at run time. That is why store_int brings back start-up
// values at request end.
#define WYR_ENTRY(name, def) ZEND_INI_ENTRY("wyr." #name, def, ZEND_INI_ALL, on_update_##name)

// The table ends with an all-NULL entry as its terminator. wyr.license_key uses the EX form so
// that it can have its own display handler.
static const zend_ini_entry_def wyr_ini_entries[] = {
    WYR_ENTRY(status_port, "20021") WYR_ENTRY(data_port, "20022") WYR_ENTRY(method_threshold, "10") WYR_ENTRY(
        capture_clirequest, "1") WYR_ENTRY(application_name, "PHP-Application") WYR_ENTRY(stack_depth, "15")
        WYR_ENTRY(capture_cassandra, "1") WYR_ENTRY(capture_http, "1") WYR_ENTRY(
            capture_httpcall_metadata, "1") WYR_ENTRY(capture_mssql, "1") WYR_ENTRY(capture_mysql, "1")
            WYR_ENTRY(capture_oracle, "1") WYR_ENTRY(capture_pdo, "1") WYR_ENTRY(capture_postgres, "1")
                WYR_ENTRY(capture_redis, "1") WYR_ENTRY(capture_memcached, "1")
                    WYR_ENTRY(capture_distributed_trace, "0") WYR_ENTRY(enable_auto_rum, "1")
                        WYR_ENTRY(remote_exporter_hostname, "") WYR_ENTRY(remote_exporter_ip, "")
                            WYR_ENTRY(track_errors, "1") WYR_ENTRY(track_exceptions, "1") WYR_ENTRY(
                                track_zend_execute, "1") WYR_ENTRY(track_zend_execute_internal, "1")
                                WYR_ENTRY(hostlicense_apply, "0") WYR_ENTRY(application_group, "")
                                    WYR_ENTRY(span_limit, "10000") WYR_ENTRY(prune_intermediate_spans, "0")
                                        WYR_ENTRY(exclude_ports, "") WYR_ENTRY(include_ports, "")
                                            WYR_ENTRY(use_static_port, "") ZEND_INI_ENTRY_EX(
                                                "wyr.license_key", "", ZEND_INI_ALL, on_update_license_key,
                                                on_display_license_key){NULL, NULL, NULL, NULL, NULL, NULL,
                                                                        NULL, 0, 0, 0}};

void settings_register(int type, int module_number)
{
    // Registration has the engine call each handler with the start-up stage, which fills the
    // numeric start-up slots.
    ini_entries_register(wyr_ini_entries, module_number, type);
}

void settings_unregister(int type, int module_number)
{
    ini_entries_unregister(module_number, type);
}

// The old copy is released first, so calling this at every request start does not accumulate
// copies. A NULL stored text leaves the copy NULL.
static void snapshot_one(char **copy, const char *stored)
{
    free_and_null(copy);
    if (stored) {
        *copy = str_dup(stored);
    }
}

// The request works from these copies. An ini_set during the request changes only the *_ini
// fields, so the copies stay as they were when the request began.
void settings_snapshot(void)
{
    snapshot_one(&WYR_G(application_name), WYR_G(application_name_ini));
    snapshot_one(&WYR_G(remote_exporter_hostname), WYR_G(remote_exporter_hostname_ini));
    snapshot_one(&WYR_G(remote_exporter_ip), WYR_G(remote_exporter_ip_ini));
    snapshot_one(&WYR_G(application_group), WYR_G(application_group_ini));
    snapshot_one(&WYR_G(license_key), WYR_G(license_key_ini));
}

// These are the texts the text handlers allocate. Each pointer is released and then set to NULL.
void settings_free_stored(module_globals *g)
{
    free_and_null(&g->application_name_ini);
    free_and_null(&g->remote_exporter_hostname_ini);
    free_and_null(&g->remote_exporter_ip_ini);
    free_and_null(&g->application_group_ini);
    free_and_null(&g->exclude_ports);
    free_and_null(&g->include_ports);
    free_and_null(&g->use_static_port);
    free_and_null(&g->license_key_ini);
}
