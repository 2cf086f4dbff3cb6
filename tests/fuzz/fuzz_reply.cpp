/* The exporter's status reply, decoded inside the engine into its record: any bytes give
 * a record with terminated texts that admits a request only with an id. */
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
    char *text = fuzz_text(data, size);
    exporter_reply reply;
    exporter_reply_read(text, &reply);
    if (exporter_reply_admits(&reply) && !(reply.instance_id && reply.instance_id[0]))
        abort();
    for (const char *member :
         {reply.instance_id, reply.app_id, reply.rum_snippet, reply.normalised_transaction_name}) {
        if (member) {
            (void)strlen(member);
        }
    }
    exporter_reply_free(&reply);
    free(text);
    return 0;
}
