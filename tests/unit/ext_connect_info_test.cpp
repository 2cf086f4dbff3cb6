/* The request line's address member, with and without collected addresses. */
#include "ext_engine_env.h"
#include "wyr_handshake.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Checks that the request line built by connect_info_build carries an "IP" member only when
// WYR_G(host_addresses) holds collected address items, and that the line ends in exactly one
// newline. request_line builds into a fresh smart_str and copies the text out, giving an empty
// string when nothing was appended. It then frees the buffer, so each call is independent of the
// last.
std::string request_line(void)
{
    smart_str out = {};
    EXPECT_EQ(connect_info_build(&out), 0);
    smart_str_0(&out);
    std::string line = out.s ? std::string(ZSTR_VAL(out.s), ZSTR_LEN(out.s)) : std::string();
    smart_str_free(&out);
    return line;
}

} // namespace

TEST(ConnectInfo, AddressMemberOnlyWhenAddressesWereCollected)
{
    // The global is saved so that it can be put back after the two builds.
    char *collected = WYR_G(host_addresses);
    char items[] = "\"10.0.0.5\",\"fe80:0000:0000:0000:0000:0000:0000:0001\"";

    WYR_G(host_addresses) = NULL;
    std::string without = request_line();
    WYR_G(host_addresses) = items;
    std::string with = request_line();
    // The global is restored before any expectation runs, so a failing check cannot leave this
    // function's stack array in the global for later tests.
    WYR_G(host_addresses) = collected;

    EXPECT_EQ(without.find("\"IP\""), std::string::npos) << without;
    EXPECT_NE(without.find("\"}},\"misc_info\":{"), std::string::npos) << without;
    EXPECT_NE(
        with.find(",\"IP\": [\"10.0.0.5\",\"fe80:0000:0000:0000:0000:0000:0000:0001\"]}},\"misc_info\":{"),
        std::string::npos)
        << with;
    ASSERT_FALSE(with.empty());
    EXPECT_EQ(with.back(), '\n');
    EXPECT_EQ(with.find('\n'), with.size() - 1);
}
