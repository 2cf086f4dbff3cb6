/* Numeric directives: the atoi reading, saturated to the 32-bit signed range. */
#include <gtest/gtest.h>

#include <string.h>

#include "wyr_settings.h"

namespace {

// A directive's text and the value it must read as.
struct IntCase {
    const char *text;
    int32_t expected;
};

TEST(SettingsParseInt, ReadsLikeAtoiAndSaturates)
{
    // Leading whitespace and one sign are skipped. Reading stops at the first non-digit, and no
    // digits give 0. Values beyond the range clamp, e.g. "2147483648" reads as INT32_MAX and
    // "-2147483649" as INT32_MIN.
    const IntCase cases[] = {
        {"20021", 20021},
        {"  42", 42},
        {"\t-7", -7},
        {"+5", 5},
        {"12abc", 12},
        {"abc", 0},
        {"", 0},
        {"-", 0},
        {"2147483647", INT32_MAX},
        {"2147483648", INT32_MAX},
        {"99999999999999999999999", INT32_MAX},
        {"-2147483648", INT32_MIN},
        {"-2147483649", INT32_MIN},
        {"-99999999999999999999999", INT32_MIN},
        {"70000", 70000},
    };
    for (const IntCase &c : cases) {
        EXPECT_EQ(settings_parse_int(c.text, strlen(c.text)), c.expected) << '"' << c.text << '"';
    }
}

TEST(SettingsParseInt, StopsAtTheGivenLength)
{
    // Only the first 3 bytes of "123456" are read, so the text need not end at the given length.
    EXPECT_EQ(settings_parse_int("123456", 3), 123);
}

} // namespace
