/* Reading the exporter's reply into its record, inside a live engine (the engine decodes
 * the JSON): which fields each reply sets, and whether it admits the request. */
#include "ext_engine_env.h"
#include "wyr_handshake.h"

#include <gtest/gtest.h>

#include <float.h>
#include <math.h>
#include <string.h>

namespace {

// NONE marks a text field that must stay a null pointer after the read; it keeps the expected
// columns of the table short and easy to line up.
const char *NONE = nullptr;

// One reply and the whole record it should yield. decode_available is written into the engine
// global before the read, object is the expected is_object, tracked is what exporter_reply_admits
// must return, and threshold is compared exactly as a float.
struct ReplyCase {
    const char *name;
    const char *reply; /* nullptr: no reply at all */
    int decode_available;
    int object; /* decoded to a JSON object: the record is set */
    int tracked;
    const char *instance_id;
    const char *normalised_name;
    const char *app_id;
    const char *rum_snippet;
    float threshold;
};

// Cases as the table encodes them: statuses 911 and 920 with a non-empty id are admitted, while
// 912, the float 911.0, an empty id and an id starting with NUL are not. Thresholds accept
// integers and floats but not strings, clamp beyond float range to plus or minus FLT_MAX and let
// 1e-300 become 0. A field of the wrong JSON type stays null. Top levels that are not objects,
// broken or empty text, no reply and an engine without json_decode all leave is_object 0.
const ReplyCase CASES[] = {
    {"full",
     "{\"instance.id\":\"inst-1\",\"instance.status\":911,\"normalised.txn.name\":\"/n\","
     "\"transaction.trace.sql.stacktrace.threshold\":3,\"webtransaction.rum.snippet\":\"<s>\","
     "\"app.id\":\"app-1\"}",
     1, 1, 1, "inst-1", "/n", "app-1", "<s>", 3.0f},
    {"920-no-threshold", "{\"instance.id\":\"i\",\"instance.status\":920}", 1, 1, 1, "i", NONE, NONE, NONE,
     0.0f},
    {"912", "{\"instance.id\":\"i\",\"instance.status\":912}", 1, 1, 0, "i", NONE, NONE, NONE, 0.0f},
    {"911.0", "{\"instance.id\":\"i\",\"instance.status\":911.0}", 1, 1, 0, "i", NONE, NONE, NONE, 0.0f},
    {"empty-id", "{\"instance.id\":\"\",\"instance.status\":911}", 1, 1, 0, "", NONE, NONE, NONE, 0.0f},
    {"nul-in-id", "{\"instance.id\":\"\\u0000abc\",\"instance.status\":911}", 1, 1, 0, "", NONE, NONE, NONE,
     0.0f},
    {"threshold-int-2", "{\"transaction.trace.sql.stacktrace.threshold\":2}", 1, 1, 0, NONE, NONE, NONE, NONE,
     2.0f},
    {"threshold-0.5", "{\"transaction.trace.sql.stacktrace.threshold\":0.5}", 1, 1, 0, NONE, NONE, NONE, NONE,
     0.5f},
    {"threshold-string", "{\"transaction.trace.sql.stacktrace.threshold\":\"2\"}", 1, 1, 0, NONE, NONE, NONE,
     NONE, 0.0f},
    {"threshold-inf", "{\"transaction.trace.sql.stacktrace.threshold\":1e999}", 1, 1, 0, NONE, NONE, NONE,
     NONE, FLT_MAX},
    {"threshold-neg-inf", "{\"transaction.trace.sql.stacktrace.threshold\":-1e999}", 1, 1, 0, NONE, NONE,
     NONE, NONE, -FLT_MAX},
    {"threshold-1e300", "{\"transaction.trace.sql.stacktrace.threshold\":1e300}", 1, 1, 0, NONE, NONE, NONE,
     NONE, FLT_MAX},
    {"threshold-1e-300", "{\"transaction.trace.sql.stacktrace.threshold\":1e-300}", 1, 1, 0, NONE, NONE, NONE,
     NONE, 0.0f},
    {"threshold-max-int", "{\"transaction.trace.sql.stacktrace.threshold\":9223372036854775807}", 1, 1, 0,
     NONE, NONE, NONE, NONE, 9223372036854775807.0f},
    {"odd-types",
     "{\"instance.id\":[\"i\"],\"instance.status\":\"911\",\"normalised.txn.name\":1,"
     "\"webtransaction.rum.snippet\":{},\"app.id\":null}",
     1, 1, 0, NONE, NONE, NONE, NONE, 0.0f},
    {"array", "[{\"instance.id\":\"i\",\"instance.status\":911}]", 1, 0, 0, NONE, NONE, NONE, NONE, 0.0f},
    {"null", "null", 1, 0, 0, NONE, NONE, NONE, NONE, 0.0f},
    {"garbage", "{\"instance.id\":", 1, 0, 0, NONE, NONE, NONE, NONE, 0.0f},
    {"empty", "", 1, 0, 0, NONE, NONE, NONE, NONE, 0.0f},
    {"no-reply", nullptr, 1, 0, 0, NONE, NONE, NONE, NONE, 0.0f},
    {"no-json-decode", "{\"instance.id\":\"i\",\"instance.status\":911}", 0, 0, 0, NONE, NONE, NONE, NONE,
     0.0f},
};

// A null expectation demands a null field. Otherwise the field must be non-null and equal as text.
// ASSERT_NE only leaves this helper, so the loop still checks the remaining fields of the case.
void expect_text(const char *field, const char *actual, const char *expected)
{
    if (!expected) {
        EXPECT_EQ(actual, nullptr) << field;
    } else {
        ASSERT_NE(actual, nullptr) << field;
        EXPECT_STREQ(actual, expected) << field;
    }
}

} // namespace

TEST(ExporterReply, EachReplySetsExactlyItsFields)
{
    // The engine's real setting is saved here and put back after the loop, because the cases
    // overwrite it.
    uint32_t decode_available = WYR_G(json_decode_available);
    for (const ReplyCase &c : CASES) {
        SCOPED_TRACE(c.name);
        WYR_G(json_decode_available) = (uint32_t)c.decode_available;
        exporter_reply reply;
        // Filling the record with 0xA5 bytes means any field the read failed to set would show up
        // as non-null or non-zero. The expectations therefore prove that the read writes every
        // field itself, nulls and zeros included.
        memset(&reply, 0xA5, sizeof reply);

        exporter_reply_read(c.reply, &reply);

        EXPECT_EQ(reply.is_object, c.object);
        EXPECT_EQ(exporter_reply_admits(&reply), c.tracked);
        expect_text("instance_id", reply.instance_id, c.instance_id);
        expect_text("normalised_transaction_name", reply.normalised_transaction_name, c.normalised_name);
        expect_text("app_id", reply.app_id, c.app_id);
        expect_text("rum_snippet", reply.rum_snippet, c.rum_snippet);
        EXPECT_EQ(reply.sql_stacktrace_threshold, c.threshold);
        exporter_reply_free(&reply);
    }
    WYR_G(json_decode_available) = decode_available;
}

TEST(ExporterReply, ProbeFindsJsonDecode)
{
    // Cleared first, so the expectation shows that the probe itself sets the flag rather than
    // finding it already set.
    WYR_G(json_decode_available) = 0;
    json_decode_probe();
    EXPECT_EQ(WYR_G(json_decode_available), 1u);
}
