/* The status-port request, the port filters, the reply and admission. */
#ifndef WYR_HANDSHAKE_H
#define WYR_HANDSHAKE_H
#include "php_wyr.h"

void json_decode_probe(void);
void exporter_handshake(void);
/* 0 when the request document was appended, 1 when the port filters exclude the request
 * (the notice was sent, nothing appended). */
int connect_info_build(smart_str *out);
void exporter_reply_apply(const char *reply);

#endif
