/* Texts of the outgoing trace headers: which header lines are ours, and the origin. */
#include "trace_headers.h"
#include "wyr_json.h"
#include "wyr_strings.h"

#include <string.h>

static int is_blank(char c)
{
    return c == ' ' || c == '\t';
}

int header_line_is_trace_header(const char *line, size_t len)
{
    if (!line) {
        return 0;
    }
    /* curl takes the name before the first ":"; a line without one that ends in ";"
     * sends the name before it with an empty value; any other line is not sent. */
    const char *sep = (const char *)memchr(line, ':', len);
    if (!sep) {
        sep = (const char *)memchr(line, ';', len);
    }
    if (!sep) {
        return 0;
    }
    size_t name_len = (size_t)(sep - line);
    while (name_len > 0 && is_blank(line[name_len - 1])) {
        name_len--;
    }
    static const char *const names[] = {TRACE_HEADER_ID, TRACE_HEADER_PARENT, TRACE_HEADER_ORIGIN};
    for (size_t i = 0; i < sizeof names / sizeof names[0]; i++) {
        if (strlen(names[i]) == name_len && strnicmp_safe(line, names[i], name_len) == 0) {
            return 1;
        }
    }
    return 0;
}

char *origin_header_value(const char *incoming_flow, const char *app_id, int call_async, int origin_async)
{
    smart_str out = {};
    smart_str_appends(&out, "{\"flow\":\"");
    if (!call_async && !origin_async && incoming_flow && incoming_flow[0]) {
        json_append_escaped(&out, incoming_flow);
    }
    json_append_escaped(&out, app_id ? app_id : "");
    smart_str_appends(&out, call_async ? ";\",\"async\":true}" : ";\"}");
    smart_str_0(&out);
    char *value = str_dup(ZSTR_VAL(out.s));
    smart_str_free(&out);
    return value;
}
