/* The incoming trace headers read inside the engine. The input is split at NULs into the
 * traceparent, origin and origin-tag header values: the trace id is always 32 lowercase
 * or uppercase hex digits, the parent id 16 or none. */
#include "fuzz_engine.h"
#include "wyr_trace_context.h"

#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#include <string>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    return fuzz_engine_start();
}

static void header_add(zval *headers, const char *name, const std::string &value)
{
    add_assoc_stringl_ex(headers, name, strlen(name), value.data(), value.size());
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string all((const char *)data, size);
    std::string part[3];
    size_t at = 0;
    for (int i = 0; i < 3 && at <= all.size(); i++) {
        size_t nul = all.find('\0', at);
        part[i] = all.substr(at, nul == std::string::npos ? std::string::npos : nul - at);
        at = nul == std::string::npos ? all.size() + 1 : nul + 1;
    }
    zval headers;
    array_init(&headers);
    header_add(&headers, (size & 1) ? "traceparent" : "TraceParent", part[0]);
    header_add(&headers, "X-Orvekt-Origin", part[1]);
    header_add(&headers, "X-Orvekt-Id", part[2]);
    zval *saved = WYR_G(request_headers);
    WYR_G(request_headers) = &headers;

    trace_context_read();
    if (strlen(WYR_G(trace_id)) != 32)
        abort();
    for (int i = 0; i < 32; i++) {
        if (!isxdigit((unsigned char)WYR_G(trace_id)[i]))
            abort();
    }
    size_t parent = strlen(WYR_G(parent_span_id));
    if (parent != 0 && parent != 16)
        abort();

    WYR_G(origin_trusted) = 0;
    trace_origin_trust_check();
    WYR_G(origin_trusted) = 1;
    trace_origin_read();

    WYR_G(request_headers) = saved;
    zval_ptr_dtor(&headers);
    return 0;
}
