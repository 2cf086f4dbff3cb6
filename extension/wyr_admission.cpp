/*
 * Admission: whether the exporter's answer lets a request be tracked. Kept apart from
 * reading the answer (which needs the engine's JSON decoder) so the rule stands on its
 * own.
 */
#include "wyr_admission.h"
#include "wyr_strings.h"

#include <string.h>

int exporter_reply_admits(const exporter_reply *reply)
{
    if (!reply || !reply->is_object || !reply->status_is_integer) {
        return 0;
    }
    if (reply->status != WYR_STATUS_ADMITTED && reply->status != WYR_STATUS_ADMITTED_LIMITED) {
        return 0;
    }
    return reply->instance_id && reply->instance_id[0] ? 1 : 0;
}

void exporter_reply_free(exporter_reply *reply)
{
    if (!reply) {
        return;
    }
    free_and_null(&reply->instance_id);
    free_and_null(&reply->normalised_transaction_name);
    free_and_null(&reply->app_id);
    free_and_null(&reply->rum_snippet);
    memset(reply, 0, sizeof *reply);
}
