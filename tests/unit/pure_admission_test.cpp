/* Admission: which answers of the exporter let a request be tracked, decided from the
 * plain record the handshake reads the reply into. */
#include "wyr_admission.h"
#include "wyr_strings.h"

#include <gtest/gtest.h>

#include <stdint.h>

namespace {

const char *NONE = nullptr;

TEST(Admission, StatusAndInstanceIdDecide)
{
    const struct {
        const char *name;
        int is_object;
        int status_is_integer;
        int64_t status;
        const char *instance_id;
        int admits;
    } cases[] = {
        {"911", 1, 1, 911, "inst-1", 1},
        {"920", 1, 1, 920, "i", 1},
        {"912", 1, 1, 912, "i", 0},
        {"910", 1, 1, 910, "i", 0},
        {"921", 1, 1, 921, "i", 0},
        {"0", 1, 1, 0, "i", 0},
        {"-911", 1, 1, -911, "i", 0},
        {"911 past 32 bits", 1, 1, 911 + ((int64_t)1 << 32), "i", 0},
        {"status not an integer", 1, 0, 911, "i", 0},
        {"empty id", 1, 1, 911, "", 0},
        {"no id", 1, 1, 920, NONE, 0},
        {"not an object", 0, 1, 911, "i", 0},
    };
    for (auto &c : cases) {
        exporter_reply reply = {};
        reply.is_object = c.is_object;
        reply.status_is_integer = c.status_is_integer;
        reply.status = c.status;
        reply.instance_id = str_dup(c.instance_id);
        EXPECT_EQ(exporter_reply_admits(&reply), c.admits) << c.name;
        exporter_reply_free(&reply);
    }
    EXPECT_EQ(exporter_reply_admits(NULL), 0);
}

/* The texts the record owns go with it, and the record is empty afterwards. */
TEST(Admission, FreeEmptiesTheRecord)
{
    exporter_reply reply = {};
    reply.is_object = 1;
    reply.status_is_integer = 1;
    reply.status = 911;
    reply.instance_id = str_dup("i");
    reply.normalised_transaction_name = str_dup("/n");
    reply.app_id = str_dup("a");
    reply.rum_snippet = str_dup("<s>");
    reply.sql_stacktrace_threshold = 2.5f;
    exporter_reply_free(&reply);
    EXPECT_EQ(reply.is_object, 0);
    EXPECT_EQ(reply.instance_id, nullptr);
    EXPECT_EQ(reply.normalised_transaction_name, nullptr);
    EXPECT_EQ(reply.app_id, nullptr);
    EXPECT_EQ(reply.rum_snippet, nullptr);
    EXPECT_EQ(reply.sql_stacktrace_threshold, 0.0f);
    EXPECT_EQ(exporter_reply_admits(&reply), 0);
    exporter_reply_free(&reply);
    exporter_reply_free(NULL);
}

} // namespace
