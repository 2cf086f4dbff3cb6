/*
 * The millisecond clock against a simulated machine: a wall clock, a raw clock and a
 * time-stamp counter whose rate the test changes (steady, stopped, backwards, jumping,
 * slowed). Every value the clock returns must be the wall clock's millisecond at that
 * moment, apart from a bounded window right after the counter misbehaves.
 */
#include "platform/platform_clock.h"

#include <gtest/gtest.h>

#include <random>

namespace {

struct simulated_machine {
    uint64_t t_ns;  /* true time since the start */
    double counter; /* the counter's value, advanced with the time */
    double ticks_per_ns;
    uint64_t wall_epoch_ns;
    int usable;
    uint64_t counter_reads;
};

simulated_machine machine;

uint64_t sim_counter(void)
{
    machine.counter_reads++;
    return (uint64_t)machine.counter;
}

uint64_t sim_wall_ns(void)
{
    return machine.wall_epoch_ns + machine.t_ns;
}

uint64_t sim_raw_ns(void)
{
    return 5000000000ull + machine.t_ns;
}

int sim_usable(void)
{
    return machine.usable;
}

const plat_clock_source sim_source = {sim_counter, sim_wall_ns, sim_raw_ns, sim_usable};

class MillisecondClock : public ::testing::Test {
protected:
    plat_ms_clock clock{};
    std::mt19937_64 rng{42};

    void SetUp() override
    {
        machine = simulated_machine{};
        machine.ticks_per_ns = 2.1;
        machine.counter = 1e9;
        machine.wall_epoch_ns = 1765000000123456789ull;
        machine.usable = 1;
    }

    void advance(uint64_t ns)
    {
        machine.t_ns += ns;
        machine.counter += (double)ns * machine.ticks_per_ns;
    }

    /* One call at the current moment: 1 when it gave the wall clock's millisecond. */
    int call_matches()
    {
        uint64_t got = plat_clock_ms_at(&clock, sim_counter(), &sim_source);
        return got == sim_wall_ns() / 1000000u;
    }

    /* n calls a random 1 to 3000 ns apart; returns the mismatches. */
    int run(int n)
    {
        int mismatches = 0;
        std::uniform_int_distribution<uint64_t> step(1, 3000);
        for (int i = 0; i < n; i++) {
            advance(step(rng));
            mismatches += !call_matches();
        }
        return mismatches;
    }
};

TEST_F(MillisecondClock, SteadyCounterGivesTheClocksValueWithFewReads)
{
    EXPECT_EQ(run(200000), 0);
    EXPECT_EQ(clock.state, PLAT_CLOCK_ON);
    /* About 300 ms of simulated time: a few reads per millisecond, not one per call. */
    EXPECT_LT(clock.clock_reads, 200000u / 20);
    /* The bound is below the true rate, by no more than the margins. */
    EXPECT_LT(clock.ticks_per_ns, 2.1);
    EXPECT_GT(clock.ticks_per_ns, 2.1 * 0.99);
}

TEST_F(MillisecondClock, UnusableCounterReadsTheClockEveryCall)
{
    machine.usable = 0;
    EXPECT_EQ(run(5000), 0);
    EXPECT_EQ(clock.state, PLAT_CLOCK_OFF);
    EXPECT_EQ(clock.clock_reads, 5000u);
}

enum class fault {
    stops,
    backwards,
    jumps,
    slows
};

struct fault_case {
    fault kind;
    int persists; /* the counter keeps misbehaving */
    uint32_t state_after;
};

class CounterFaults : public MillisecondClock, public ::testing::WithParamInterface<fault_case> {};

TEST_P(CounterFaults, FallBackToTheClock)
{
    const fault_case &fc = GetParam();
    ASSERT_EQ(run(20000), 0);
    ASSERT_EQ(clock.state, PLAT_CLOCK_ON);
    switch (fc.kind) {
    case fault::stops:
        machine.ticks_per_ns = 0;
        break;
    case fault::backwards:
        machine.counter -= 5e9;
        break;
    case fault::jumps:
        machine.counter += 1e13;
        break;
    case fault::slows:
        machine.ticks_per_ns = 0.7;
        break;
    }
    /* A counter that stops or slows can hold a stale value only until the reuse limit
     * or the next read notices; one that jumps or runs backwards never does. */
    int window = fc.kind == fault::stops || fc.kind == fault::slows ? PLAT_CLOCK_REUSE_LIMIT : 0;
    int early = run(window);
    if (window == 0) {
        EXPECT_EQ(early, 0);
    }
    if (!fc.persists) {
        machine.ticks_per_ns = 2.1;
    }
    EXPECT_EQ(run(100000), 0);
    EXPECT_EQ(clock.state, fc.state_after);
    EXPECT_GE(clock.anomalies, 1u);
}

INSTANTIATE_TEST_SUITE_P(Table, CounterFaults,
                         ::testing::Values(fault_case{fault::stops, 1, PLAT_CLOCK_OFF},
                                           fault_case{fault::slows, 1, PLAT_CLOCK_ON},
                                           fault_case{fault::slows, 0, PLAT_CLOCK_ON},
                                           fault_case{fault::backwards, 0, PLAT_CLOCK_ON},
                                           fault_case{fault::jumps, 0, PLAT_CLOCK_ON}));

TEST_F(MillisecondClock, WallClockSetBackIsFollowed)
{
    ASSERT_EQ(run(20000), 0);
    machine.wall_epoch_ns -= 3600ull * 1000000000ull;
    /* The step itself shows at the next read, within a millisecond's calls. */
    run(PLAT_CLOCK_REUSE_LIMIT);
    EXPECT_EQ(run(20000), 0);
}

TEST(SystemClock, AgreesWithTheWallClock)
{
    plat_ms_clock clock{};
    for (int i = 0; i < 200000; i++) {
        uint64_t before = plat_system_clock.wall_ns() / 1000000u;
        uint64_t got = plat_clock_ms(&clock);
        uint64_t after = plat_system_clock.wall_ns() / 1000000u;
        ASSERT_LE(before, got);
        ASSERT_LE(got, after);
    }
}

} // namespace
