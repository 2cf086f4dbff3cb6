/*
 * Exporter transport: one TCP connection per message. The data port takes one text and
 * is closed; the status port takes the handshake request and answers until it closes.
 * Every wait is bounded (see wyr_transport.h), so a stuck exporter costs a request at
 * most the connect bound plus the send or reply bound.
 */
#include "wyr_transport.h"
#include "wyr_handshake.h"
#include "platform/platform.h"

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

int resolve_host_ipv4(const char *host, char out[WYR_ADDRESS_BUFFER_SIZE])
{
    memset(out, 0, WYR_ADDRESS_BUFFER_SIZE);
    if (plat_resolve_ipv4(host, keep_last_address, out) != 0 || out[0] == 0) {
        strcpy(out, "127.0.0.1");
        return 1;
    }
    return 0;
}

void exporter_address(char out[WYR_ADDRESS_BUFFER_SIZE])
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
        resolve_host_ipv4(host, out);
        return;
    }
    strcpy(out, "127.0.0.1");
}

void exporter_send_len(const char *bytes, size_t len)
{
    if (!bytes) {
        return;
    }
    char address[WYR_ADDRESS_BUFFER_SIZE];
    exporter_address(address);
    plat_socket s = plat_tcp_connect_ipv4(address, low16(WYR_G(data_port)), WYR_CONNECT_TIMEOUT_MS);
    if (s == PLAT_INVALID_SOCKET) {
        return;
    }
    /* A message that cannot be sent in time is dropped. */
    plat_tcp_send_all(s, bytes, len, plat_monotonic_ms() + WYR_SEND_TIMEOUT_MS);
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
                memset(grown + *capacity, 0, 1024);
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

char *exporter_exchange_connect_info(void)
{
    size_t capacity = 4096;
    char *reply = (char *)calloc(capacity, 1);
    if (!reply) {
        return NULL;
    }
    smart_str request = {};
    if (connect_info_build(&request) != 0) {
        smart_str_free(&request);
        return reply;
    }
    smart_str_0(&request);

    char address[WYR_ADDRESS_BUFFER_SIZE];
    exporter_address(address);
    plat_socket s = plat_tcp_connect_ipv4(address, low16(WYR_G(status_port)), WYR_CONNECT_TIMEOUT_MS);
    if (s != PLAT_INVALID_SOCKET) {
        /* The whole exchange after the connect, send and reply, shares one bound. */
        uint64_t deadline = plat_monotonic_ms() + WYR_REPLY_TIMEOUT_MS;
        const char *bytes = request.s ? ZSTR_VAL(request.s) : "";
        size_t len = request.s ? ZSTR_LEN(request.s) : 0;
        if (plat_tcp_send_all(s, bytes, len, deadline) == 0) {
            if (receive_reply(s, &reply, &capacity, deadline) == -2) {
                reply = NULL;
            }
        }
        plat_tcp_close(s);
    }
    smart_str_free(&request);
    return reply;
}

char *base64_encode_line(const unsigned char *bytes, size_t count)
{
    static const char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    size_t groups = (count + 2) / 3;
    char *out = (char *)malloc(groups * 4 + 2);
    if (!out) {
        return NULL;
    }
    char *p = out;
    size_t i = 0;
    for (; i + 3 <= count; i += 3) {
        uint32_t v = ((uint32_t)bytes[i] << 16) | ((uint32_t)bytes[i + 1] << 8) | bytes[i + 2];
        *p++ = alphabet[(v >> 18) & 63];
        *p++ = alphabet[(v >> 12) & 63];
        *p++ = alphabet[(v >> 6) & 63];
        *p++ = alphabet[v & 63];
    }
    if (count - i == 1) {
        uint32_t v = (uint32_t)bytes[i] << 16;
        *p++ = alphabet[(v >> 18) & 63];
        *p++ = alphabet[(v >> 12) & 63];
        *p++ = '=';
        *p++ = '=';
    } else if (count - i == 2) {
        uint32_t v = ((uint32_t)bytes[i] << 16) | ((uint32_t)bytes[i + 1] << 8);
        *p++ = alphabet[(v >> 18) & 63];
        *p++ = alphabet[(v >> 12) & 63];
        *p++ = alphabet[(v >> 6) & 63];
        *p++ = '=';
    }
    *p++ = '\n';
    *p = 0;
    return out;
}
