/*
 * The exporter's name lookup run against a hosts file, a resolver configuration and a
 * name-server port given on the command line, so the end-to-end tests drive it against
 * their own name server on a loopback port without touching the machine's files or
 * needing any privilege. The extension itself always reads the system's.
 *
 *   resolver_probe HOSTS RESOLV_CONF PORT STEP...
 *     lookup:NAME   the resolver's answer, one line "lookup:NAME: <address>... -> <code> (<ms> ms)"
 *                   with the addresses in resolver order
 *     request:NAME  one request with wyr.remote_exporter_hostname=NAME: the address each of
 *                   its two exchanges uses, "request:NAME: <address> <address> (<ms> ms)"
 *   Requests share the process's kept answers, as a server's requests do.
 */
#include "php_wyr.h"
#include "platform/platform.h"
#include "wyr_transport.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static void print_address(const char *dotted, void *arg)
{
    (void)arg;
    printf(" %s", dotted);
}

int main(int argc, char **argv)
{
    if (argc < 4) {
        fprintf(stderr, "usage: %s HOSTS RESOLV_CONF PORT lookup:NAME|request:NAME...\n", argv[0]);
        return 2;
    }
    plat_resolver_files files = {argv[1], argv[2], (uint16_t)atoi(argv[3])};
    for (int i = 4; i < argc; i++) {
        const char *step = argv[i];
        uint64_t start = plat_monotonic_ms();
        if (strncmp(step, "lookup:", 7) == 0) {
            printf("%s:", step);
            int code =
                plat_resolve_ipv4(&files, step + 7, start + WYR_CONNECT_TIMEOUT_MS, print_address, NULL);
            printf(" -> %d (%llu ms)\n", code, (unsigned long long)(plat_monotonic_ms() - start));
        } else if (strncmp(step, "request:", 8) == 0) {
            char first[WYR_ADDRESS_BUFFER_SIZE], second[WYR_ADDRESS_BUFFER_SIZE];
            WYR_G(remote_exporter_hostname) = (char *)(step + 8);
            exporter_address_forget();
            exporter_address(&files, first);
            exporter_address(&files, second);
            printf("%s: %s %s (%llu ms)\n", step, first, second,
                   (unsigned long long)(plat_monotonic_ms() - start));
        } else {
            fprintf(stderr, "unknown step %s\n", step);
            return 2;
        }
        fflush(stdout);
    }
    WYR_G(remote_exporter_hostname) = NULL;
    exporter_address_cache_free(ZEND_MODULE_GLOBALS_BULK(wyr));
    return 0;
}
