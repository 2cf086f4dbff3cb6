/* Reading the exporter's reply: which fields each reply writes, inside a live engine. */
#include "ext_engine_env.h"
#include "wyr_handshake.h"
#include "wyr_strings.h"

#include <gtest/gtest.h>

#include <float.h>
#include <math.h>
#include <string.h>

namespace {

const float UNTOUCHED = 7.25f;   /* threshold before the reply; a reply that is not read keeps it */
const char *NONE = nullptr;

struct ReplyCase {
    const char *name;
    const char *reply;             /* nullptr: no reply at all */
    int decode_available;
    int tracked;
    const char *instance_id;
    const char *normalised_name;
    const char *app_id;
    const char *rum_snippet;
    float threshold;
};

const ReplyCase CASES[] = {
    {"full", "{\"instance.id\":\"inst-1\",\"instance.status\":911,\"normalised.txn.name\":\"/n\","
             "\"transaction.trace.sql.stacktrace.threshold\":3,\"webtransaction.rum.snippet\":\"<s>\","
             "\"app.id\":\"app-1\"}",
     1, 1, "inst-1", "/n", "app-1", "<s>", 3.0f},
    {"920-no-threshold", "{\"instance.id\":\"i\",\"instance.status\":920}", 1, 1, "i", NONE, NONE, NONE, 0.0f},
    {"912", "{\"instance.id\":\"i\",\"instance.status\":912}", 1, 0, "i", NONE, NONE, NONE, 0.0f},
    {"911.0", "{\"instance.id\":\"i\",\"instance.status\":911.0}", 1, 0, "i", NONE, NONE, NONE, 0.0f},
    {"empty-id", "{\"instance.id\":\"\",\"instance.status\":911}", 1, 0, "", NONE, NONE, NONE, 0.0f},
    {"nul-in-id", "{\"instance.id\":\"\\u0000abc\",\"instance.status\":911}", 1, 0, "", NONE, NONE, NONE, 0.0f},
    {"threshold-int-2", "{\"transaction.trace.sql.stacktrace.threshold\":2}", 1, 0, NONE, NONE, NONE, NONE, 2.0f},
    {"threshold-0.5", "{\"transaction.trace.sql.stacktrace.threshold\":0.5}", 1, 0, NONE, NONE, NONE, NONE, 0.5f},
    {"threshold-string", "{\"transaction.trace.sql.stacktrace.threshold\":\"2\"}", 1, 0, NONE, NONE, NONE, NONE,
     0.0f},
    {"threshold-inf", "{\"transaction.trace.sql.stacktrace.threshold\":1e999}", 1, 0, NONE, NONE, NONE, NONE,
     FLT_MAX},
    {"threshold-neg-inf", "{\"transaction.trace.sql.stacktrace.threshold\":-1e999}", 1, 0, NONE, NONE, NONE, NONE,
     -FLT_MAX},
    {"threshold-1e300", "{\"transaction.trace.sql.stacktrace.threshold\":1e300}", 1, 0, NONE, NONE, NONE, NONE,
     FLT_MAX},
    {"threshold-1e-300", "{\"transaction.trace.sql.stacktrace.threshold\":1e-300}", 1, 0, NONE, NONE, NONE, NONE,
     0.0f},
    {"threshold-max-int", "{\"transaction.trace.sql.stacktrace.threshold\":9223372036854775807}", 1, 0, NONE, NONE,
     NONE, NONE, 9223372036854775807.0f},
    {"odd-types", "{\"instance.id\":[\"i\"],\"instance.status\":\"911\",\"normalised.txn.name\":1,"
                  "\"webtransaction.rum.snippet\":{},\"app.id\":null}",
     1, 0, NONE, NONE, NONE, NONE, 0.0f},
    {"array", "[{\"instance.id\":\"i\",\"instance.status\":911}]", 1, 0, NONE, NONE, NONE, NONE, UNTOUCHED},
    {"null", "null", 1, 0, NONE, NONE, NONE, NONE, UNTOUCHED},
    {"garbage", "{\"instance.id\":", 1, 0, NONE, NONE, NONE, NONE, UNTOUCHED},
    {"empty", "", 1, 0, NONE, NONE, NONE, NONE, UNTOUCHED},
    {"no-reply", nullptr, 1, 0, NONE, NONE, NONE, NONE, UNTOUCHED},
    {"no-json-decode", "{\"instance.id\":\"i\",\"instance.status\":911}", 0, 0, NONE, NONE, NONE, NONE, UNTOUCHED},
};

void reply_fields_clear(void)
{
    free_and_null(&WYR_G(instance_id));
    free_and_null(&WYR_G(normalised_transaction_name));
    free_and_null(&WYR_G(app_id));
    free_and_null(&WYR_G(rum_snippet));
    WYR_G(tracking_enabled) = 0;
}

void expect_text(const char *field, const char *actual, const char *expected)
{
    if (!expected) {
        EXPECT_EQ(actual, nullptr) << field;
    } else {
        ASSERT_NE(actual, nullptr) << field;
        EXPECT_STREQ(actual, expected) << field;
    }
}

}  // namespace

TEST(ExporterReply, EachReplyWritesExactlyItsFields)
{
    for (const ReplyCase &c : CASES) {
        SCOPED_TRACE(c.name);
        reply_fields_clear();
        WYR_G(sql_stacktrace_threshold) = UNTOUCHED;
        WYR_G(json_decode_available) = (uint32_t)c.decode_available;

        exporter_reply_apply(c.reply);

        EXPECT_EQ(WYR_G(tracking_enabled), (uint32_t)c.tracked);
        expect_text("instance_id", WYR_G(instance_id), c.instance_id);
        expect_text("normalised_transaction_name", WYR_G(normalised_transaction_name), c.normalised_name);
        expect_text("app_id", WYR_G(app_id), c.app_id);
        expect_text("rum_snippet", WYR_G(rum_snippet), c.rum_snippet);
        EXPECT_EQ(WYR_G(sql_stacktrace_threshold), c.threshold);
    }
    reply_fields_clear();
}

TEST(ExporterReply, ProbeFindsJsonDecode)
{
    WYR_G(json_decode_available) = 0;
    json_decode_probe();
    EXPECT_EQ(WYR_G(json_decode_available), 1u);
}
