/* The exporter's status reply, decoded and applied inside the engine: any bytes leave
 * the request with well-formed settings (texts terminated, admission only with an id). */
#include "fuzz_engine.h"
#include "wyr_handshake.h"

#include <stdlib.h>
#include <string.h>

#include <initializer_list>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    if (fuzz_engine_start() != 0) {
        return 1;
    }
    json_decode_probe();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    char *reply = fuzz_text(data, size);
    WYR_G(tracking_enabled) = 0;
    exporter_reply_apply(reply);
    if (WYR_G(tracking_enabled) && !(WYR_G(instance_id) && WYR_G(instance_id)[0])) abort();
    for (const char *text : {WYR_G(instance_id), WYR_G(app_id), WYR_G(rum_snippet),
                             WYR_G(normalised_transaction_name)}) {
        if (text) {
            (void)strlen(text);
        }
    }
    free(reply);
    return 0;
}
