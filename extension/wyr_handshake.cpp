#include "wyr_handshake.h"

/* Placeholder: filled in by its own change. */
void json_decode_probe(void) {}
void exporter_handshake(void) {}
int connect_info_build(smart_str *out) { (void)out; return 1; }
void exporter_reply_apply(const char *reply) { (void)reply; }
