/*
 * Trace and span identifiers: lower-case hexadecimal texts from the system's random
 * source. When that source fails, a SplitMix64 generator stands in. Its state is per
 * thread, seeded once (from the clock, the process and the thread) and advanced by
 * every identifier, so two identifiers made within one clock tick still differ. A
 * forked child reseeds, so it does not repeat its parent's sequence.
 */
#include "wyr_ids.h"
#include "platform/platform.h"

#include <stdlib.h>
#include <string.h>

#define SPLITMIX64_GAMMA 0x9e3779b97f4a7c15ull
#define ID_STACK_BYTES 64

static thread_local uint64_t fallback_state;
static thread_local uint64_t fallback_pid;
static thread_local int fallback_seeded;

void splitmix64_bytes(uint64_t *state, unsigned char *out, size_t n)
{
    uint64_t s = *state;
    for (size_t i = 0; i < n; i++) {
        s += SPLITMIX64_GAMMA;
        uint64_t z = s;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        z = z ^ (z >> 31);
        out[i] = (unsigned char)(z & 0xFF);
    }
    *state = s;
}

static void fallback_bytes(unsigned char *out, size_t n)
{
    uint64_t pid = plat_process_id();
    if (!fallback_seeded || fallback_pid != pid) {
        uint64_t seed = plat_system_time_ticks() ^ (pid << 16) ^ plat_thread_id();
        fallback_state ^= seed;
        if (fallback_state == 0) {
            fallback_state = SPLITMIX64_GAMMA;
        }
        fallback_pid = pid;
        fallback_seeded = 1;
    }
    splitmix64_bytes(&fallback_state, out, n);
}

void hex_id_fill(int32_t len, char *out)
{
    static const char digits[] = "0123456789abcdef";
    if (!out || len < 1) {
        return;
    }
    size_t n = ((size_t)len + 1) / 2;
    unsigned char stack_bytes[ID_STACK_BYTES];
    unsigned char *bytes = stack_bytes;
    if (n > ID_STACK_BYTES) {
        bytes = (unsigned char *)malloc(n);
        if (!bytes) {
            out[0] = 0;
            return;
        }
    }
    if (plat_random_bytes(bytes, n) != 0) {
        fallback_bytes(bytes, n);
    }
    /* Two digits per byte, high nibble first; an odd length ends on a high nibble. */
    size_t whole = (size_t)len / 2;
    for (size_t i = 0; i < whole; i++) {
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 0xF];
    }
    if (len % 2) {
        out[len - 1] = digits[bytes[whole] >> 4];
    }
    out[len] = 0;
    if (bytes != stack_bytes) {
        free(bytes);
    }
}

void hex_id_generate(int32_t len, char *out)
{
    if (!out) {
        return;
    }
    if (len < 0) {
        return;
    }
    if (len == 0) {
        out[0] = 0;
        return;
    }
    hex_id_fill(len, out);
}
