#include "wyr_ids.h"

/* Placeholder: filled in by its own change. */
void hex_id_generate(int32_t len, char *out) { (void)len; if (out) out[0] = 0; }
void hex_id_fill(int32_t len, char *out) { (void)len; (void)out; }
