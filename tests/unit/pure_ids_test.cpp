/* Trace and span identifiers, from the system's source and from the fallback. */
#include "wyr_ids.h"
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <set>
#include <string>

/* While frozen, the wall clock stands still, as it does within one tick of a coarse
 * system clock. Everything else goes to the C library. */
static bool clock_frozen = false;

extern "C" int clock_gettime(clockid_t clock, struct timespec *ts)
{
    typedef int (*clock_fn)(clockid_t, struct timespec *);
    static clock_fn real = (clock_fn)dlsym(RTLD_NEXT, "clock_gettime");
    if (clock_frozen && clock == CLOCK_REALTIME) {
        ts->tv_sec = 1700000000;
        ts->tv_nsec = 0;
        return 0;
    }
    return real(clock, ts);
}

namespace {

const char CANARY = '#';

/* Generates into a buffer fenced with canaries and checks nothing past len + 1 changed. */
std::string generate(int32_t len)
{
    char buf[400];
    memset(buf, CANARY, sizeof(buf));
    hex_id_generate(len, buf);
    size_t used = len < 0 ? 0 : (size_t)len + 1;
    for (size_t i = used; i < sizeof(buf); i++) {
        EXPECT_EQ(buf[i], CANARY) << "len " << len << " wrote byte " << i;
    }
    if (len < 0) {
        EXPECT_EQ(buf[0], CANARY);
        return "<untouched>";
    }
    EXPECT_EQ(buf[len], 0);
    return std::string(buf);
}

bool lower_hex(const std::string &id)
{
    return id.find_first_not_of("0123456789abcdef") == std::string::npos;
}

class Ids : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        plat_random_force_failure(GetParam() ? 1 : 0);
    }
    void TearDown() override
    {
        plat_random_force_failure(0);
    }
};

TEST_P(Ids, LengthAndAlphabet)
{
    const struct {
        int32_t len;
        size_t digits;
    } cases[] = {{32, 32}, {16, 16}, {5, 5}, {1, 1}, {0, 0}, {129, 129}, {300, 300}};
    for (auto &c : cases) {
        std::string id = generate(c.len);
        EXPECT_EQ(id.size(), c.digits) << c.len;
        EXPECT_TRUE(lower_hex(id)) << id;
    }
    EXPECT_EQ(generate(-1), "<untouched>");
    hex_id_generate(32, NULL);
    hex_id_fill(32, NULL);

    /* hex_id_fill with len 0 writes nothing. */
    char one = CANARY;
    hex_id_fill(0, &one);
    EXPECT_EQ(one, CANARY);
}

/* Identifiers differ from one call to the next, also from the fallback within one
 * clock tick, and use every digit. */
TEST_P(Ids, ConsecutiveIdentifiersDiffer)
{
    std::set<std::string> seen;
    std::set<char> digits;
    for (int i = 0; i < 5000; i++) {
        std::string id = generate(16);
        EXPECT_TRUE(seen.insert(id).second) << "repeated " << id << " at " << i;
        digits.insert(id.begin(), id.end());
    }
    EXPECT_EQ(digits.size(), 16u);
}

/* Within one tick of the clock the fallback still moves on from one identifier to the next. */
TEST_P(Ids, DifferWithinOneClockTick)
{
    clock_frozen = true;
    std::set<std::string> seen;
    for (int i = 0; i < 1000; i++) {
        seen.insert(generate(32));
    }
    clock_frozen = false;
    EXPECT_EQ(seen.size(), 1000u);
}

/* A forked child reseeds instead of repeating its parent's sequence. */
TEST_P(Ids, ForkedChildDoesNotRepeatParent)
{
    generate(32); /* the fallback is seeded in the parent */
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        char id[33];
        hex_id_generate(32, id);
        ssize_t n = write(fds[1], id, 32);
        _exit(n == 32 ? 0 : 1);
    }
    close(fds[1]);
    char child_id[33] = {0};
    ASSERT_EQ(read(fds[0], child_id, 32), 32);
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_NE(generate(32), std::string(child_id));
}

INSTANTIATE_TEST_SUITE_P(Source, Ids, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return info.param ? std::string("Fallback") : std::string("SystemRandom");
                         });

TEST(IdsFallback, SplitMix64Sequence)
{
    /* The low bytes of the first eight SplitMix64 outputs after the seed 0x9e3779b97f4a7c15. */
    uint64_t state = 0x9e3779b97f4a7c15ull;
    unsigned char bytes[8];
    splitmix64_bytes(&state, bytes, sizeof(bytes));
    char hex[17];
    for (int i = 0; i < 8; i++) {
        snprintf(hex + 2 * i, 3, "%02x", bytes[i]);
    }
    EXPECT_STREQ(hex, "f44fec9beae13cc3");
    EXPECT_EQ(state, 0x9e3779b97f4a7c15ull * 9);

    /* The state carries on: the next bytes continue the same sequence. */
    uint64_t again = 0x9e3779b97f4a7c15ull;
    unsigned char first4[4], next4[4];
    splitmix64_bytes(&again, first4, 4);
    splitmix64_bytes(&again, next4, 4);
    EXPECT_EQ(memcmp(first4, bytes, 4), 0);
    EXPECT_EQ(memcmp(next4, bytes + 4, 4), 0);
}

} // namespace
