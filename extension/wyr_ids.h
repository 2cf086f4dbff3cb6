/* Trace and span identifiers. */
#ifndef WYR_IDS_H
#define WYR_IDS_H
#include <stddef.h>
#include <stdint.h>

void hex_id_generate(int32_t len, char *out);
void hex_id_fill(int32_t len, char *out);

/* The stand-in when the system's random source fails: SplitMix64 bytes from *state,
 * which every byte advances. */
void splitmix64_bytes(uint64_t *state, unsigned char *out, size_t n);

#endif
