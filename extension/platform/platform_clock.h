/*
 * The wall clock in whole milliseconds, read only when the millisecond can have changed.
 *
 * Next to every real clock read the processor's time-stamp counter is read too (one
 * instruction). From a lower bound of the counter's rate follows how many ticks must pass
 * before the clock can reach its next millisecond; until then the millisecond of the last
 * real read is returned. Every value returned is one the clock gave: the counter only
 * says when to read the clock again, it is never turned into a time. The shortcut is used
 * only where the processor reports a counter that runs at a constant rate and reading it
 * is much cheaper than reading the clock; a counter that stops, slows, jumps or goes
 * backwards sends the next call to the clock, and after repeated anomalies every call
 * reads the clock.
 */
#ifndef WYR_PLATFORM_CLOCK_H
#define WYR_PLATFORM_CLOCK_H

#include <stdint.h>

#if defined(_MSC_VER) && (defined(_M_X64) || defined(_M_IX86))
#include <intrin.h>
#define PLAT_HAVE_COUNTER 1
static inline uint64_t plat_counter(void)
{
    return __rdtsc();
}
#elif defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#define PLAT_HAVE_COUNTER 1
/* Not rdtscp: it orders nothing the millisecond needs, and valgrind cannot run it. */
static inline uint64_t plat_counter(void)
{
    return __rdtsc();
}
#else
#define PLAT_HAVE_COUNTER 0
static inline uint64_t plat_counter(void)
{
    return 0;
}
#endif

/* Where the clock's readings come from: the system's, or a test's. */
struct plat_clock_source {
    uint64_t (*counter)(void);   /* the time-stamp counter */
    uint64_t (*wall_ns)(void);   /* wall clock, nanoseconds since the Unix epoch */
    uint64_t (*raw_ns)(void);    /* monotonic clock without rate correction, nanoseconds */
    int (*counter_usable)(void); /* constant-rate counter, much cheaper to read than the clock */
};

extern const plat_clock_source plat_system_clock;

enum plat_clock_state : uint32_t {
    PLAT_CLOCK_UNCHECKED = 0, /* the counter's suitability is not known yet */
    PLAT_CLOCK_CALIBRATING,   /* measuring the counter's rate: every call reads the clock */
    PLAT_CLOCK_ON,            /* the shortcut is in use */
    PLAT_CLOCK_OFF,           /* every call reads the clock */
};

/* Calls a cached millisecond may serve before the clock is read anyway, so a counter
 * that stopped cannot hold the time still for long. */
#define PLAT_CLOCK_REUSE_LIMIT 256

/* One per thread of requests (it lives in the module globals); all zero to start. */
struct plat_ms_clock {
    /* Read on every call. */
    uint64_t counter_at;   /* counter read just before the last clock read */
    uint64_t counter_span; /* ticks after counter_at before the millisecond can change */
    uint64_t ms;           /* the millisecond of the last clock read */
    uint32_t reuses_left;
    uint32_t state;
    /* Read on clock reads only. */
    uint64_t ref_counter_before; /* counter around the reference read of the raw clock */
    uint64_t ref_counter_after;
    uint64_t ref_raw_ns;
    uint64_t ref_ms;
    uint64_t last_counter; /* around the last raw read */
    uint64_t last_counter_after;
    uint64_t last_raw_ns;
    double ticks_per_ns; /* lower bound of the counter's rate */
    uint32_t anomalies;
    uint32_t clock_reads; /* counts real reads (tests and the benchmark read it) */
};

/* The clock read and the bookkeeping around it; `now` is the counter read just before. */
uint64_t plat_clock_ms_read(plat_ms_clock *c, uint64_t now, const plat_clock_source *src);

/* Whether c->ms is still the clock's millisecond, by the counter read just before as
 * `now`; when not, the caller reads the clock (plat_clock_ms_read, with the same `now`).
 * Split from the read so that a caller's common path makes no call. */
static inline int plat_clock_is_current(plat_ms_clock *c, uint64_t now)
{
    return now - c->counter_at < c->counter_span && --c->reuses_left != 0;
}

static inline uint64_t plat_clock_ms_at(plat_ms_clock *c, uint64_t now, const plat_clock_source *src)
{
    return plat_clock_is_current(c, now) ? c->ms : plat_clock_ms_read(c, now, src);
}

/* Wall-clock milliseconds since the Unix epoch (whole seconds * 1000 plus the whole
 * milliseconds of the fraction). */
static inline uint64_t plat_clock_ms(plat_ms_clock *c)
{
    return plat_clock_ms_at(c, plat_counter(), &plat_system_clock);
}

#endif
