/* Trace and span identifiers. */
#ifndef WYR_IDS_H
#define WYR_IDS_H
#include <stdint.h>

void hex_id_generate(int32_t len, char *out);
void hex_id_fill(int32_t len, char *out);

#endif
