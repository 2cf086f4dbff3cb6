/* Exporter transport: address choice, the data-port send, the status-port exchange of the
 * bytes it is given, base64. */
#ifndef WYR_TRANSPORT_H
#define WYR_TRANSPORT_H
#include "php_wyr.h"

struct plat_resolver_files;

/* Bounds that keep a stuck, slow or black-holed exporter from hanging a request. */
enum : int {
    WYR_CONNECT_TIMEOUT_MS = 200, /* connect, both ports */
    WYR_SEND_TIMEOUT_MS = 500,    /* whole data-port message */
    WYR_REPLY_TIMEOUT_MS = 500,   /* whole status reply, from the connect on */
};
/* A good lookup of the exporter's host name serves the process's requests this long. */
#define WYR_RESOLVED_KEEP_MS 30000
#define WYR_REPLY_MAX_BYTES ((size_t)1 << 20) /* longer replies are discarded */
#define WYR_ADDRESS_BUFFER_SIZE 128

#define WYR_NOTICE_NO_URI "message:\tNo request URI Found\n"
#define WYR_NOTICE_DISABLED "message:\tRequest ended. No data collected since instance is disabled\n"

void exporter_send(const char *text);
void exporter_send_len(const char *bytes, size_t len);
void exporter_send_disabled_notice(void);
/* Sends the bytes to the status port and reads the reply until the exporter closes:
 * owned text (malloc), empty after any failure; NULL when memory runs out. */
char *exporter_exchange(const char *request, size_t len);
/* 0 with the last IPv4 address of the name written; 1 with "127.0.0.1" written when the
 * name has none or no answer came before the deadline. */
int resolve_host_ipv4(const plat_resolver_files *files, const char *host, uint64_t deadline_ms,
                      char out[WYR_ADDRESS_BUFFER_SIZE]);
/* Standard base64 of the bytes, in request memory, with a line feed after it when asked
 * (counted in its length). A message sent in pieces has every piece but the last a
 * multiple of 3 bytes long, so the pieces' texts joined are the whole message's. */
zend_string *base64_encode_piece(const unsigned char *bytes, size_t count, int line_end);

/* The payload line sent while it is made: each piece handed over goes out as base64 at
 * once, on a connection made with the first piece, and the last one adds the line feed
 * and closes. The message may wait WYR_SEND_TIMEOUT_MS in all for the exporter to take
 * it; one that fails or is given up on ends with a reset. */
enum exporter_stream_state : int {
    EXPORTER_STREAM_IDLE = 0, /* nothing sent yet, no connection */
    EXPORTER_STREAM_OPEN = 1,
    EXPORTER_STREAM_DONE = 2,   /* the last piece went out */
    EXPORTER_STREAM_FAILED = 3, /* dropped: later pieces are not sent */
};
struct exporter_stream {
    plat_socket socket;
    int state;
    uint64_t wait_left_ms;
};
void exporter_stream_begin(exporter_stream *stream);
/* `count` is a multiple of 3 unless `last`. 0 when sent, -1 when the message is dropped. */
int exporter_stream_send(exporter_stream *stream, const unsigned char *bytes, size_t count, int last);
/* Ends a message whose last piece was not sent, with a reset if it had begun. */
void exporter_stream_end(exporter_stream *stream);
/* The exporter's address for this exchange, a host name looked up through `files` (the
 * system's, plat_system_resolver(), in the extension); empty when wyr.remote_exporter_ip
 * is too long to be an address. */
void exporter_address(const plat_resolver_files *files, char out[WYR_ADDRESS_BUFFER_SIZE]);
/* Request start: the address is decided anew for the request. */
void exporter_address_forget(void);
/* Globals destructor: the kept lookup goes. */
void exporter_address_cache_free(module_globals *g);

#endif
