/* The status-port request, the port filters, and the reply read into a plain record. */
#ifndef WYR_HANDSHAKE_H
#define WYR_HANDSHAKE_H
#include "php_wyr.h"
#include "wyr_admission.h"

void json_decode_probe(void);
/* Builds the request line, exchanges it with the exporter and reads the reply into
 * `reply`, which is left empty when the port filters exclude the request, the exchange
 * fails or the reply is not a JSON object. The caller frees the record. */
void exporter_handshake(exporter_reply *reply);
/* 0 when the request document was appended, 1 when the port filters exclude the request
 * (the notice was sent, nothing appended). */
int connect_info_build(smart_str *out);
/* The reply text (NULL or empty for none) read into `out`, emptied first. */
void exporter_reply_read(const char *reply, exporter_reply *out);

#endif
