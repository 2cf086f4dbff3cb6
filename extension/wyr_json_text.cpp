/*
 * JSON numbers without the engine: digits that never depend on the process locale.
 */
#include "wyr_json_text.h"

#include <string.h>

static const char digit_pairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

static inline char *put_pair(char *p, uint32_t v)
{
    memcpy(p, digit_pairs + 2 * v, 2);
    return p + 2;
}

/* Exactly four digits, leading zeros kept. */
static inline char *put_four(char *p, uint32_t v)
{
    return put_pair(put_pair(p, v / 100), v % 100);
}

/* A number below 10^4 without leading zeros. */
static inline char *put_below_1e4(char *p, uint32_t v)
{
    if (v >= 1000) {
        return put_four(p, v);
    }
    if (v >= 100) {
        *p++ = (char)('0' + v / 100);
        return put_pair(p, v % 100);
    }
    if (v >= 10) {
        return put_pair(p, v);
    }
    *p = (char)('0' + v);
    return p + 1;
}

/* A number below 10^8 without leading zeros: 32-bit steps of two and four digits are far
 * cheaper than a 64-bit division per digit. */
static inline char *put_below_1e8(char *p, uint32_t v)
{
    if (v >= 10000) {
        p = put_below_1e4(p, v / 10000);
        return put_four(p, v % 10000);
    }
    return put_below_1e4(p, v);
}

char *json_write_u64(char *to, uint64_t value)
{
    const uint64_t e8 = 100000000u;
    if (value < e8) {
        return put_below_1e8(to, (uint32_t)value);
    }
    uint32_t low = (uint32_t)(value % e8);
    uint64_t high = value / e8;
    if (high < e8) {
        to = put_below_1e8(to, (uint32_t)high);
    } else {
        to = put_below_1e8(to, (uint32_t)(high / e8));
        uint32_t middle = (uint32_t)(high % e8);
        to = put_four(put_four(to, middle / 10000), middle % 10000);
    }
    return put_four(put_four(to, low / 10000), low % 10000);
}

char *json_write_i64(char *to, int64_t value)
{
    if (value < 0) {
        *to++ = '-';
        /* The magnitude as unsigned, so the most negative value keeps all its digits. */
        return json_write_u64(to, (uint64_t)0 - (uint64_t)value);
    }
    return json_write_u64(to, (uint64_t)value);
}
