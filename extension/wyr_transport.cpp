/*
 * Exporter transport: one TCP connection per message. The data port takes one text and
 * is closed; the status port takes the handshake request and answers until it closes.
 * Every wait is bounded (see wyr_transport.h), so a stuck exporter costs a request at
 * most the connect bound plus the send or reply bound.
 */
#include "wyr_transport.h"
#include "wyr_strings.h"
#include "platform/platform.h"

extern "C" {
#include "ext/standard/base64.h"
}

#include <stdlib.h>
#include <string.h>

static uint16_t low16(int32_t port)
{
    return (uint16_t)((uint32_t)port & 0xFFFFu);
}

static void keep_last_address(const char *dotted, void *arg)
{
    char *out = (char *)arg;
    size_t n = strlen(dotted);
    if (n >= WYR_ADDRESS_BUFFER_SIZE) {
        n = WYR_ADDRESS_BUFFER_SIZE - 1;
    }
    memset(out, 0, WYR_ADDRESS_BUFFER_SIZE);
    memcpy(out, dotted, n);
}

int resolve_host_ipv4(const plat_resolver_files *files, const char *host, uint64_t deadline_ms,
                      char out[WYR_ADDRESS_BUFFER_SIZE])
{
    memset(out, 0, WYR_ADDRESS_BUFFER_SIZE);
    /* No address, or no answer in time: the exporter is looked for on this machine. */
    if (plat_resolve_ipv4(files, host, deadline_ms, keep_last_address, out) != 0 || out[0] == 0) {
        strcpy(out, "127.0.0.1");
        return 1;
    }
    return 0;
}

static void address_copy(char *to, size_t size, const char *from)
{
    size_t n = strlen(from);
    if (n >= size) {
        n = 0; /* not an IPv4 text: nothing to connect to */
    }
    memcpy(to, from, n);
    to[n] = 0;
}

/* The host name's address: a recent good lookup, else a lookup bounded like a connect.
 * Only good answers are kept, so a name server that failed once is asked again by the
 * next request. */
static void host_address(const plat_resolver_files *files, const char *host,
                         char out[WYR_ADDRESS_BUFFER_SIZE])
{
    uint64_t now = plat_monotonic_ms();
    const char *kept = WYR_G(resolved_host_name);
    if (kept && strcmp(kept, host) == 0 && now < WYR_G(resolved_until_ms)) {
        address_copy(out, WYR_ADDRESS_BUFFER_SIZE, WYR_G(resolved_address));
        return;
    }
    if (resolve_host_ipv4(files, host, now + WYR_CONNECT_TIMEOUT_MS, out) == 0 &&
        strlen(out) < sizeof WYR_G(resolved_address)) {
        free_and_null(&WYR_G(resolved_host_name));
        WYR_G(resolved_host_name) = str_dup(host);
        address_copy(WYR_G(resolved_address), sizeof WYR_G(resolved_address), out);
        WYR_G(resolved_until_ms) = plat_monotonic_ms() + WYR_RESOLVED_KEEP_MS;
    }
}

void exporter_address(const plat_resolver_files *files, char out[WYR_ADDRESS_BUFFER_SIZE])
{
    memset(out, 0, WYR_ADDRESS_BUFFER_SIZE);
    const char *ip = WYR_G(remote_exporter_ip);
    const char *host = WYR_G(remote_exporter_hostname);
    if (ip && ip[0]) {
        /* Longer than the buffer: left empty, which does not parse, so nothing is sent. */
        if (strlen(ip) < WYR_ADDRESS_BUFFER_SIZE) {
            strcpy(out, ip);
        }
        return;
    }
    if (host && host[0]) {
        /* Looked up once per request: both exchanges use the same answer. */
        if (!WYR_G(request_address_decided)) {
            host_address(files, host, out);
            address_copy(WYR_G(request_address), sizeof WYR_G(request_address), out);
            WYR_G(request_address_decided) = 1;
        }
        address_copy(out, WYR_ADDRESS_BUFFER_SIZE, WYR_G(request_address));
        return;
    }
    strcpy(out, "127.0.0.1");
}

void exporter_address_forget(void)
{
    WYR_G(request_address_decided) = 0;
    WYR_G(request_address)[0] = 0;
}

void exporter_address_cache_free(module_globals *g)
{
    free_and_null(&g->resolved_host_name);
    g->resolved_until_ms = 0;
}

void exporter_send_len(const char *bytes, size_t len)
{
    if (!bytes) {
        return;
    }
    char address[WYR_ADDRESS_BUFFER_SIZE];
    exporter_address(plat_system_resolver(), address);
    plat_socket s = plat_tcp_connect_ipv4(address, low16(WYR_G(data_port)), WYR_CONNECT_TIMEOUT_MS);
    if (s == PLAT_INVALID_SOCKET) {
        return;
    }
    /* A message that cannot be sent in time is dropped, and the reset tells the exporter
     * that what it got so far is not a message. */
    if (plat_tcp_send_all(s, bytes, len, plat_monotonic_ms() + WYR_SEND_TIMEOUT_MS) != 0) {
        plat_tcp_abort(s);
        return;
    }
    plat_tcp_close(s);
}

void exporter_send(const char *text)
{
    if (!text) {
        return;
    }
    exporter_send_len(text, strlen(text));
}

void exporter_send_disabled_notice(void)
{
    exporter_send(WYR_NOTICE_DISABLED);
}

/* Reads the reply until the exporter closes. Returns 0 on a complete reply, -1 when it
 * failed, was too slow or too long (the reply is then emptied), -2 when growing failed
 * (the buffer was freed). */
static int receive_reply(plat_socket s, char **buffer, size_t *capacity, uint64_t deadline)
{
    size_t used = 0;
    const size_t chunk = 4096;
    for (;;) {
        if (used > 0) {
            while (*capacity - used < chunk + 1) {
                char *grown = (char *)realloc(*buffer, *capacity + 1024);
                if (!grown) {
                    free(*buffer);
                    *buffer = NULL;
                    return -2;
                }
                *buffer = grown;
                *capacity += 1024;
            }
        }
        size_t room = *capacity - used - 1;
        long n = plat_tcp_recv(s, *buffer + used, room < chunk ? room : chunk, deadline);
        if (n == 0) {
            (*buffer)[used] = 0;
            return 0;
        }
        if (n < 0 || used + (size_t)n > WYR_REPLY_MAX_BYTES) {
            (*buffer)[0] = 0;
            return -1;
        }
        used += (size_t)n;
    }
}

char *exporter_exchange(const char *request, size_t len)
{
    size_t capacity = 4096;
    char *reply = (char *)malloc(capacity);
    if (!reply) {
        return NULL;
    }
    reply[0] = 0;

    char address[WYR_ADDRESS_BUFFER_SIZE];
    exporter_address(plat_system_resolver(), address);
    plat_socket s = plat_tcp_connect_ipv4(address, low16(WYR_G(status_port)), WYR_CONNECT_TIMEOUT_MS);
    if (s != PLAT_INVALID_SOCKET) {
        /* The whole exchange after the connect, send and reply, shares one bound. */
        uint64_t deadline = plat_monotonic_ms() + WYR_REPLY_TIMEOUT_MS;
        if (plat_tcp_send_all(s, request ? request : "", request ? len : 0, deadline) == 0) {
            if (receive_reply(s, &reply, &capacity, deadline) == -2) {
                reply = NULL;
            }
        }
        plat_tcp_close(s);
    }
    return reply;
}

zend_string *base64_encode_piece(const unsigned char *bytes, size_t count, int line_end)
{
    /* The engine's encoder, many times faster than a byte loop. Its text is followed by a
     * NUL in the string's own memory; the line feed takes that place. */
    zend_string *text = php_base64_encode(bytes, count);
    if (text && line_end) {
        ZSTR_VAL(text)[ZSTR_LEN(text)] = '\n';
        ZSTR_LEN(text)++;
    }
    return text;
}

void exporter_stream_begin(exporter_stream *stream)
{
    stream->socket = PLAT_INVALID_SOCKET;
    stream->state = EXPORTER_STREAM_IDLE;
    stream->wait_left_ms = WYR_SEND_TIMEOUT_MS;
}

int exporter_stream_send(exporter_stream *stream, const unsigned char *bytes, size_t count, int last)
{
    if (stream->state == EXPORTER_STREAM_FAILED || stream->state == EXPORTER_STREAM_DONE) {
        return -1;
    }
    if (stream->state == EXPORTER_STREAM_IDLE) {
        char address[WYR_ADDRESS_BUFFER_SIZE];
        exporter_address(plat_system_resolver(), address);
        stream->socket = plat_tcp_connect_ipv4(address, low16(WYR_G(data_port)), WYR_CONNECT_TIMEOUT_MS);
        if (stream->socket == PLAT_INVALID_SOCKET) {
            stream->state = EXPORTER_STREAM_FAILED;
            return -1;
        }
        stream->state = EXPORTER_STREAM_OPEN;
    }
    zend_string *text = base64_encode_piece(bytes, count, last);
    /* The bound is on waiting for the exporter: the time the caller spends making the
     * next piece does not count against it. */
    uint64_t started = plat_monotonic_ms();
    int rc =
        plat_tcp_send_all(stream->socket, ZSTR_VAL(text), ZSTR_LEN(text), started + stream->wait_left_ms);
    zend_string_release(text);
    if (rc != 0) {
        exporter_stream_end(stream);
        return -1;
    }
    if (last) {
        plat_tcp_close(stream->socket);
        stream->socket = PLAT_INVALID_SOCKET;
        stream->state = EXPORTER_STREAM_DONE;
        return 0;
    }
    uint64_t waited = plat_monotonic_ms() - started;
    stream->wait_left_ms = waited < stream->wait_left_ms ? stream->wait_left_ms - waited : 0;
    return 0;
}

void exporter_stream_end(exporter_stream *stream)
{
    /* A message cut short, by a failed send or by its maker giving up: the reset tells the
     * exporter that what it got so far is not a message. */
    if (stream->state == EXPORTER_STREAM_OPEN) {
        plat_tcp_abort(stream->socket);
        stream->socket = PLAT_INVALID_SOCKET;
    }
    if (stream->state != EXPORTER_STREAM_DONE) {
        stream->state = EXPORTER_STREAM_FAILED;
    }
}
