/*
 * The handshake with the exporter at request start: which application port the request
 * belongs to, whether the port filters let it through, the connect_info request line,
 * its exchange over the status port, and the exporter's reply read into a plain record
 * (wyr_admission.h), from which the module decides whether the request is tracked.
 */
#include "wyr_handshake.h"
#include "wyr_engine.h"
#include "wyr_json.h"
#include "wyr_strings.h"
#include "wyr_transport.h"
#include "platform/platform.h"

#include <float.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#define PORT_TEXT_SIZE 10 /* 1 to 9 digits and the NUL */

/* ---- application port and filters ---------------------------------------------------- */

static int port_text_take(const char *text, char out[PORT_TEXT_SIZE])
{
    if (!text) {
        return 0;
    }
    size_t n = strlen(text);
    if (n < 1 || n > PORT_TEXT_SIZE - 1) {
        return 0;
    }
    for (size_t i = 0; i < n; i++) {
        if (text[i] < '0' || text[i] > '9') {
            return 0;
        }
    }
    memcpy(out, text, n + 1);
    return 1;
}

static void application_port_read(char out[PORT_TEXT_SIZE])
{
    if (port_text_take(WYR_G(use_static_port), out) ||
        port_text_take(server_var_get("HTTP_X_FORWARDED_PORT"), out) ||
        port_text_take(server_var_get("SERVER_PORT"), out)) {
        return;
    }
    strcpy(out, "0");
}

static int setting_has_value(const char *text)
{
    return text && text[0];
}

/* 1 when one comma-separated entry of the list equals the port text exactly. The list is
 * split on a private copy with a re-entrant tokenizer, so the setting stays unchanged.
 * -1 when the copy cannot be made. */
static int port_list_contains(const char *list, const char *port)
{
    char *copy = str_dup(list);
    if (!copy) {
        return -1;
    }
    int found = 0;
    char *position = NULL;
    for (char *entry = plat_strtok(copy, ",", &position); entry; entry = plat_strtok(NULL, ",", &position)) {
        if (strcmp(entry, port) == 0) {
            found = 1;
            break;
        }
    }
    free(copy);
    return found;
}

static void port_filter_notice_send(const char *port, const char *directive)
{
    smart_str notice = {};
    smart_str_appends(&notice, "message:\tTracking disabled for instance with application name ");
    json_append_quoted(&notice, WYR_G(application_name));
    smart_str_appends(&notice, " and port ");
    smart_str_appends(&notice, port);
    smart_str_appends(&notice, " due to ");
    smart_str_appends(&notice, directive);
    smart_str_appends(&notice, " ini directive\n");
    smart_str_0(&notice);
    if (notice.s) {
        exporter_send_len(ZSTR_VAL(notice.s), ZSTR_LEN(notice.s));
    }
    smart_str_free(&notice);
}

/* 1 when the filters exclude the port (the notice was sent). */
static int port_filters_exclude(const char *port)
{
    const char *include = WYR_G(include_ports);
    const char *exclude = WYR_G(exclude_ports);
    if (setting_has_value(include)) {
        /* Without its copy the list cannot admit the port either. */
        if (port_list_contains(include, port) != 1) {
            port_filter_notice_send(port, "wyr.include_ports");
            return 1;
        }
        return 0;
    }
    if (setting_has_value(exclude) && port_list_contains(exclude, port) == 1) {
        port_filter_notice_send(port, "wyr.exclude_ports");
        return 1;
    }
    return 0;
}

/* ---- the request line ----------------------------------------------------------------- */

/* The port as a JSON number: "0080" would not parse as one, so leading zeros go. */
static void port_number_append(smart_str *out, const char *port)
{
    while (port[0] == '0' && port[1] != 0) {
        port++;
    }
    smart_str_appends(out, port);
}

static void member_quoted(smart_str *out, const char *key, const char *value)
{
    smart_str_appendc(out, '"');
    smart_str_appends(out, key);
    smart_str_appends(out, "\":");
    json_append_quoted(out, value);
}

static void member_bool(smart_str *out, const char *key, int value)
{
    smart_str_appendc(out, '"');
    smart_str_appends(out, key);
    smart_str_appends(out, value ? "\":true" : "\":false");
}

int connect_info_build(smart_str *out)
{
    char port[PORT_TEXT_SIZE];
    application_port_read(port);
    if (port_filters_exclude(port)) {
        return 1;
    }

    smart_str_appends(out, "{\"connect_info\":{\"agent_info\":{");
    member_quoted(out, "agent.version", PHP_WYR_VERSION);
    smart_str_appendc(out, ',');
    member_quoted(out, "agent.version.info", PHP_WYR_VERSION_INFO);
    smart_str_appendc(out, ',');
    member_quoted(out, "application.name", WYR_G(application_name));
    /* The exporter knows the agent by these fixed texts. */
    smart_str_appends(out, ",\"application.type\":\"PHP_WINDOWS\",");
    member_quoted(out, "fqdn", WYR_G(host_fqdn));
    smart_str_appendc(out, ',');
    member_quoted(out, "hostname", WYR_G(host_name));
    smart_str_appends(out, ",\"port\":");
    port_number_append(out, port);
    smart_str_appendc(out, ',');
    member_quoted(out, "host.type", WYR_G(host_type));
    smart_str_appendc(out, ',');
    member_bool(out, "rum.autoinjection", WYR_G(enable_auto_rum) != 0);
    smart_str_appendc(out, ',');
    member_bool(out, "hostlicense.apply", WYR_G(hostlicense_apply) != 0);

    smart_str_appends(out, "},\"agent_specific_info\":{");
    member_quoted(out, "application.group.name", WYR_G(application_group));

    smart_str_appends(out, "},\"environment\":{");
    member_quoted(out, "MachineName", WYR_G(host_name));
    smart_str_appendc(out, ',');
    member_quoted(out, "OS", WYR_G(os_name));
    smart_str_appendc(out, ',');
    member_quoted(out, "OSArch", WYR_G(os_arch));
    smart_str_appendc(out, ',');
    member_quoted(out, "OSVersion", WYR_G(os_version));
    if (WYR_G(host_addresses)) {
        smart_str_appends(out, ",\"IP\": [");
        smart_str_appends(out, WYR_G(host_addresses));
        smart_str_appendc(out, ']');
    }

    smart_str_appends(out, "}},\"misc_info\":{");
    member_quoted(out, "txn.name", WYR_G(transaction_name));
    smart_str_appendc(out, ',');
    member_quoted(out, "license.key", WYR_G(license_key));
    smart_str_appends(out, "}}\n");
    return 0;
}

/* ---- the reply -------------------------------------------------------------------------- */

enum reply_member {
    REPLY_INSTANCE_ID,
    REPLY_NORMALISED_NAME,
    REPLY_STATUS,
    REPLY_THRESHOLD,
    REPLY_RUM_SNIPPET,
    REPLY_APP_ID,
    REPLY_MEMBER_COUNT,
};

/* Read in this order. */
static const char *const reply_member_names[REPLY_MEMBER_COUNT] = {
    "instance.id",
    "normalised.txn.name",
    "instance.status",
    "transaction.trace.sql.stacktrace.threshold",
    "webtransaction.rum.snippet",
    "app.id",
};

static char *string_member_dup(zval *value)
{
    return zval_is_string(value) ? str_dup(Z_STRVAL_P(value)) : NULL;
}

/* Seconds as single precision. A double out of the float range (the exporter can send
 * 1e999, which decodes to infinity) is clamped rather than converted undefined. */
static float threshold_from(zval *value)
{
    if (!value) {
        return 0.0f;
    }
    if (Z_TYPE_P(value) == IS_LONG) {
        return (float)Z_LVAL_P(value);
    }
    if (Z_TYPE_P(value) == IS_DOUBLE) {
        double d = Z_DVAL_P(value);
        if (isnan(d)) {
            return 0.0f;
        }
        if (d > (double)FLT_MAX) {
            return FLT_MAX;
        }
        if (d < -(double)FLT_MAX) {
            return -FLT_MAX;
        }
        return (float)d;
    }
    return 0.0f;
}

/* A hostile reply of many small arrays or objects decodes to tens of times its own size,
 * and running out of the request's memory limit inside the decode would end the request
 * with a fatal error. So the reply is decoded only when a generous estimate of what the
 * decode allocates (the reply copied twice, each opening bracket a table, each
 * separator an element) fits below the limit. An ordinary reply needs a few KiB. */
static int reply_decode_fits_memory(const char *reply, size_t len)
{
    zend_long limit = PG(memory_limit);
    if (limit <= 0) {
        return 1;
    }
    size_t used = zend_memory_usage(1);
    if (used >= (size_t)limit) {
        return 0;
    }
    /* When even a reply of nothing but brackets would fit (each byte counted at most
     * 2 + 512), no byte needs a look. */
    size_t room = (size_t)limit - used;
    if (room >= 65536 && len <= (room - 65536) / 514) {
        return 1;
    }
    size_t openers = 0;
    size_t separators = 0;
    for (size_t i = 0; i < len; i++) {
        char c = reply[i];
        if (c == '[' || c == '{') {
            openers++;
        } else if (c == ',' || c == ':') {
            separators++;
        }
    }
    size_t needed = 2 * len + 512 * openers + 64 * separators + 65536;
    return needed <= room;
}

void json_decode_probe(void)
{
    WYR_G(json_decode_available) = engine_function_exists("json_decode") ? 1 : 0;
}

void exporter_reply_read(const char *reply, exporter_reply *out)
{
    memset(out, 0, sizeof *out);
    if (!reply || !reply[0]) {
        return;
    }
    if (!reply_decode_fits_memory(reply, strlen(reply))) {
        return;
    }
    zval *decoded = json_decode_text(reply, strlen(reply));
    /* Objects only: the type is tested directly, since a JSON object decodes to an
     * engine object in every engine version. */
    if (decoded && Z_TYPE_P(decoded) == IS_OBJECT) {
        zval scratch[REPLY_MEMBER_COUNT];
        zval *member[REPLY_MEMBER_COUNT];
        for (int i = 0; i < REPLY_MEMBER_COUNT; i++) {
            ZVAL_UNDEF(&scratch[i]);
            member[i] =
                decoded_member(decoded, reply_member_names[i], strlen(reply_member_names[i]), &scratch[i]);
            if (member[i]) {
                ZVAL_DEREF(member[i]);
            }
        }

        out->is_object = 1;
        out->instance_id = string_member_dup(member[REPLY_INSTANCE_ID]);
        out->normalised_transaction_name = string_member_dup(member[REPLY_NORMALISED_NAME]);
        out->app_id = string_member_dup(member[REPLY_APP_ID]);
        zval *status = member[REPLY_STATUS];
        if (status && Z_TYPE_P(status) == IS_LONG) {
            out->status_is_integer = 1;
            out->status = (int64_t)Z_LVAL_P(status);
        }
        out->sql_stacktrace_threshold = threshold_from(member[REPLY_THRESHOLD]);
        out->rum_snippet = string_member_dup(member[REPLY_RUM_SNIPPET]);

        for (int i = 0; i < REPLY_MEMBER_COUNT; i++) {
            zval_ptr_dtor(&scratch[i]);
        }
    }
    zval_free(&decoded);
}

void exporter_handshake(exporter_reply *reply)
{
    memset(reply, 0, sizeof *reply);
    smart_str request = {};
    if (connect_info_build(&request) == 0 && request.s) {
        char *text = exporter_exchange(ZSTR_VAL(request.s), ZSTR_LEN(request.s));
        exporter_reply_read(text, reply);
        free(text);
    }
    smart_str_free(&request);
}
