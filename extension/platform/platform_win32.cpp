/* Windows implementation of the platform layer's process times. */
#include "platform.h"

#include <windows.h>

/* The engine's own getrusage on Windows reads the process times the same way: whole
 * seconds and microseconds of the 100 ns count, then milliseconds as POSIX reads them. */
static uint64_t filetime_ms(const FILETIME *ft)
{
    uint64_t ticks = ((uint64_t)ft->dwHighDateTime << 32) | ft->dwLowDateTime;
    uint64_t sec = ticks / 10000000u;
    uint64_t usec = (ticks % 10000000u) / 10u;
    return (uint64_t)((double)usec / 1000.0 + (double)sec * 1000.0);
}

int plat_process_cpu_ms(uint64_t *user_ms, uint64_t *system_ms)
{
    FILETIME created, exited, kernel, user;
    if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) {
        return -1;
    }
    *user_ms = filetime_ms(&user);
    *system_ms = filetime_ms(&kernel);
    return 0;
}
