/*
 * Exporter transport: one TCP connection per message. The data port takes one text and
 * is closed; the status port takes the handshake request and answers until it closes.
 * Every wait is bounded (see wyr_transport.h), so a stuck exporter costs a request at
 * most the connect bound plus the send or reply bound.
 */
#include "wyr_transport.h"
#include "wyr_handshake.h"
#include "wyr_strings.h"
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
        n = 0;   /* not an IPv4 text: nothing to connect to */
    }
    memcpy(to, from, n);
    to[n] = 0;
}

/* The host name's address: a recent good lookup, else a lookup bounded like a connect.
 * Only good answers are kept, so a name server that failed once is asked again by the
 * next request. */
static void host_address(const plat_resolver_files *files, const char *host, char out[WYR_ADDRESS_BUFFER_SIZE])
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
    exporter_address(plat_system_resolver(), address);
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
