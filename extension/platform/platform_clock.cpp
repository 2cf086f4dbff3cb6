/* The millisecond clock's real reads, calibration and anomaly checks. */
#include "platform_clock.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <time.h>
#endif
#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

/* The wall clock may run up to 500 ppm fast against the raw clock while NTP slews it. */
static const double SLEW_ALLOWANCE = 1.0 + 500e-6;
/* Spare margin on top of the measured bound. */
static const double RATE_MARGIN = 1.0 - 1e-3;
/* The last part of a millisecond is always read from the clock: it absorbs a counter
 * read that the processor moved past the clock read and small offsets between cores. */
static const uint64_t BOUNDARY_GUARD_NS = 20000;
/* Raw-clock time over which the counter's rate is measured. */
static const uint64_t CALIBRATION_NS = 1000000;
static const uint64_t CALIBRATION_MS = 2;
/* What the reads' own granularity can hide between two checks of the rate. */
static const double READ_SLACK_TICKS = 1000.0;
/* Anomalies after which the shortcut stays off. */
static const uint32_t ANOMALY_LIMIT = 3;

#ifdef _WIN32
static uint64_t system_counter(void)
{
    return plat_counter();
}

/* The engine's time of day on Windows reads the same precise system time. */
static uint64_t system_wall_ns(void)
{
    FILETIME ft;
    GetSystemTimePreciseAsFileTime(&ft);
    uint64_t ticks = ((uint64_t)ft.dwHighDateTime << 32) | ft.dwLowDateTime;
    return (ticks - 116444736000000000ull) * 100u;
}

static uint64_t system_raw_ns(void)
{
    LARGE_INTEGER count, freq;
    QueryPerformanceCounter(&count);
    QueryPerformanceFrequency(&freq);
    return (uint64_t)((double)count.QuadPart * 1e9 / (double)freq.QuadPart);
}

static int counter_invariant(void)
{
#if PLAT_HAVE_COUNTER
    int regs[4];
    __cpuid(regs, (int)0x80000000);
    if ((unsigned)regs[0] < 0x80000007u) {
        return 0;
    }
    __cpuid(regs, (int)0x80000007);
    return (regs[3] >> 8) & 1;
#else
    return 0;
#endif
}
#else
static uint64_t system_counter(void)
{
    return plat_counter();
}

static uint64_t system_wall_ns(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}

static uint64_t system_raw_ns(void)
{
    struct timespec ts;
#ifdef CLOCK_MONOTONIC_RAW
    clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
#else
    clock_gettime(CLOCK_MONOTONIC, &ts);
#endif
    return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}

static int counter_invariant(void)
{
#if PLAT_HAVE_COUNTER && (defined(__x86_64__) || defined(__i386__))
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid_max(0x80000000u, 0) < 0x80000007u || !__get_cpuid(0x80000007u, &a, &b, &c, &d)) {
        return 0;
    }
    return (d >> 8) & 1;
#else
    return 0;
#endif
}
#endif

/* A constant-rate counter that costs well under half a clock read; a hypervisor that
 * traps the counter fails this. */
static int system_counter_usable(void)
{
    if (!PLAT_HAVE_COUNTER || !counter_invariant()) {
        return 0;
    }
    /* The first round warms caches (and a binary translator's code); the last counts. */
    volatile uint64_t sink = 0;
    uint64_t counter_cost = 0, clock_cost = 0;
    for (int round = 0; round < 3; round++) {
        uint64_t t0 = plat_counter();
        for (int i = 0; i < 16; i++) {
            sink += plat_counter();
        }
        uint64_t t1 = plat_counter();
        for (int i = 0; i < 16; i++) {
            sink += system_wall_ns();
        }
        uint64_t t2 = plat_counter();
        if (t1 <= t0 || t2 <= t1) {
            return 0;
        }
        counter_cost = t1 - t0;
        clock_cost = t2 - t1;
    }
    (void)sink;
    return counter_cost * 2 < clock_cost;
}

const plat_clock_source plat_system_clock = {
    system_counter,
    system_wall_ns,
    system_raw_ns,
    system_counter_usable,
};

/* A new reference pair for the rate: the raw clock between two counter reads. */
static void reference_take(plat_ms_clock *c, uint64_t before, uint64_t ms, const plat_clock_source *src)
{
    c->ref_counter_before = before;
    c->ref_raw_ns = src->raw_ns();
    c->ref_counter_after = src->counter();
    c->ref_ms = ms;
    c->last_counter = before;
    c->state = PLAT_CLOCK_CALIBRATING;
}

static void anomaly(plat_ms_clock *c, uint64_t now, uint64_t ms, const plat_clock_source *src)
{
    c->counter_span = 0;
    if (++c->anomalies >= ANOMALY_LIMIT) {
        c->state = PLAT_CLOCK_OFF;
        return;
    }
    reference_take(c, now, ms, src);
}

uint64_t plat_clock_ms_read(plat_ms_clock *c, uint64_t now, const plat_clock_source *src)
{
    uint64_t wall = src->wall_ns();
    uint64_t ms = wall / 1000000u;
    c->clock_reads++;
    c->ms = ms;
    c->counter_at = now;
    c->counter_span = 0;
    c->reuses_left = PLAT_CLOCK_REUSE_LIMIT;

    switch (c->state) {
    case PLAT_CLOCK_OFF:
        return ms;
    case PLAT_CLOCK_UNCHECKED:
        if (!src->counter_usable()) {
            c->state = PLAT_CLOCK_OFF;
            return ms;
        }
        reference_take(c, now, ms, src);
        return ms;
    case PLAT_CLOCK_CALIBRATING:
        if (now < c->last_counter) {
            anomaly(c, now, ms, src);
            return ms;
        }
        c->last_counter = now;
        /* The raw clock is read only once enough wall time has passed. */
        if (ms < c->ref_ms + CALIBRATION_MS) {
            if (ms < c->ref_ms) {
                reference_take(c, now, ms, src);
            }
            return ms;
        }
        {
            uint64_t raw = src->raw_ns();
            if (raw < c->ref_raw_ns + CALIBRATION_NS) {
                /* Not long enough yet (or the wall clock was set forward). */
                return ms;
            }
            if (now <= c->ref_counter_after) {
                anomaly(c, now, ms, src);
                return ms;
            }
            /* The raw reads happened after ref_counter_after and after `now`: at least
             * now - ref_counter_after ticks lie between them. */
            double rate = (double)(now - c->ref_counter_after) / (double)(raw - c->ref_raw_ns);
            c->ticks_per_ns = rate / SLEW_ALLOWANCE * RATE_MARGIN;
            c->state = PLAT_CLOCK_ON;
            c->last_raw_ns = raw;
            c->last_counter_after = src->counter();
        }
        break;
    case PLAT_CLOCK_ON: {
        if (now < c->last_counter) {
            anomaly(c, now, ms, src);
            return ms;
        }
        uint64_t raw = src->raw_ns();
        uint64_t after = src->counter();
        if (raw < c->last_raw_ns) {
            anomaly(c, now, ms, src);
            return ms;
        }
        /* Checked against the previous read, so a change shows at once. */
        double expected = c->ticks_per_ns * (double)(raw - c->last_raw_ns);
        /* At most after - last_counter ticks passed between the two raw reads: fewer
         * than the bound allows means the counter slowed or stopped. */
        int slowed = (double)(after - c->last_counter) + READ_SLACK_TICKS < expected;
        /* At least now - last_counter_after passed: far more means it jumped. */
        int jumped =
            now > c->last_counter_after && (double)(now - c->last_counter_after) > expected * 1.5 + 1e6;
        if (slowed || jumped) {
            anomaly(c, now, ms, src);
            return ms;
        }
        c->last_counter = now;
        c->last_counter_after = after;
        c->last_raw_ns = raw;
        break;
    }
    default:
        return ms;
    }

    /* The clock reaches ms + 1 no sooner than `remaining` ns after the read, and the
     * counter, read before it, advances at least ticks_per_ns per ns. */
    uint64_t remaining = 1000000u - wall % 1000000u;
    if (remaining > BOUNDARY_GUARD_NS) {
        c->counter_span = (uint64_t)((double)(remaining - BOUNDARY_GUARD_NS) * c->ticks_per_ns);
    }
    return ms;
}
