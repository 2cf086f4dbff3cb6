/* The origin text of the outgoing trace headers. */
#include "trace_headers.h"
#include "wyr_json.h"
#include "wyr_strings.h"

#include <string.h>

char *origin_header_value(const char *incoming_flow, const char *app_id, int call_async, int origin_async)
{
    smart_str out = {};
    smart_str_appends(&out, "{\"flow\":\"");
    // The incoming flow is kept only for a synchronous call from a synchronously reached request.
    // For example, flow "a;" and app "b" give {"flow":"a;b;"}, and an async call gives
    // {"flow":"b;","async":true}.
    if (!call_async && !origin_async && incoming_flow && incoming_flow[0]) {
        json_append_escaped(&out, incoming_flow);
    }
    json_append_escaped(&out, app_id ? app_id : "");
    smart_str_appends(&out, call_async ? ";\",\"async\":true}" : ";\"}");
    smart_str_0(&out);
    // The text is copied to the C heap before the smart_str's buffer is freed.
    char *value = str_dup(ZSTR_VAL(out.s));
    smart_str_free(&out);
    return value;
}
