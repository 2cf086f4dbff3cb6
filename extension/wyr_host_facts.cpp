/*
 * Host facts: the machine as the handshake describes it. Gathered once per globals
 * record, when the engine builds it (before any request, so only the C heap is used),
 * and never refreshed.
 */
#include "wyr_host_facts.h"
#include "wyr_strings.h"
#include "platform/platform.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define HOST_TYPE_SIZE 8
#define HOST_NAME_SIZE 256

/* The texts the exporter expects, whatever system the build runs on. */
static const char host_type_text[] = "WINDOWS";
static const char os_name_text[] = "WINDOWS";
#if defined(__i386__) || defined(_M_IX86)
static const char os_arch_text[] = "386";
#else
static const char os_arch_text[] = "amd64";
#endif

static void host_name_read(char *host_type, char *host_name)
{
    if (host_type) {
        memcpy(host_type, host_type_text, sizeof host_type_text);
    }
    if (host_name && plat_host_name(host_name, HOST_NAME_SIZE) != 0) {
        host_name[0] = 0;
    }
}

static void host_fqdn_read(const char *host_name, char *out)
{
    if (plat_canonical_name(host_name, out, HOST_NAME_SIZE) != 0) {
        snprintf(out, HOST_NAME_SIZE, "%s", host_name ? host_name : "");
    }
}

/* The address list: quoted items separated by commas, on the C heap. */
struct address_list {
    char *text;
    size_t used;
    size_t capacity;
    int failed;
};

static void address_list_append(address_list *list, const char *item)
{
    size_t n = strlen(item);
    /* quote, item, quote, a comma before it and the NUL */
    size_t need = list->used + n + 4;
    if (list->failed) {
        return;
    }
    if (need > list->capacity) {
        size_t capacity = list->capacity ? list->capacity : 256;
        while (capacity < need) {
            capacity *= 2;
        }
        char *grown = (char *)realloc(list->text, capacity);
        if (!grown) {
            list->failed = 1;
            return;
        }
        list->text = grown;
        list->capacity = capacity;
    }
    char *p = list->text + list->used;
    if (list->used > 0) {
        *p++ = ',';
    }
    /* Dotted decimal and hexadecimal groups need no JSON escaping. */
    *p++ = '"';
    memcpy(p, item, n);
    p += n;
    *p++ = '"';
    *p = 0;
    list->used = (size_t)(p - list->text);
}

static void address_item(int family, const unsigned char *b, void *arg)
{
    char item[48];
    if (family == 4) {
        snprintf(item, sizeof item, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
    } else {
        /* All eight groups in full, no shortening and no zone. */
        snprintf(item, sizeof item, "%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x",
                 b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                 b[14], b[15]);
    }
    address_list_append((address_list *)arg, item);
}

static void host_addresses_read(char **place)
{
    address_list list = {NULL, 0, 0, 0};
    if (plat_local_addresses(address_item, &list) != 0 || list.failed || list.used == 0) {
        free(list.text);
        return;
    }
    *place = list.text;
}

static void os_name_read(char **place)
{
    *place = str_dup(os_name_text);
}

static void os_arch_read(char **place)
{
    *place = str_dup(os_arch_text);
}

static void os_version_read(char **place)
{
    char version[64];
    if (plat_os_version(version, sizeof version) != 0) {
        strcpy(version, "unknown");
    }
    *place = str_dup(version);
}

void host_facts_collect(module_globals *g)
{
    free_and_null(&g->host_type);
    free_and_null(&g->host_name);
    free_and_null(&g->host_fqdn);
    g->host_type = (char *)calloc(HOST_TYPE_SIZE, 1);
    g->host_name = (char *)calloc(HOST_NAME_SIZE, 1);
    host_name_read(g->host_type, g->host_name);

    g->host_fqdn = (char *)calloc(HOST_NAME_SIZE, 1);
    if (g->host_fqdn) {
        host_fqdn_read(g->host_name, g->host_fqdn);
    }

    free_and_null(&g->host_addresses);
    host_addresses_read(&g->host_addresses);

    free_and_null(&g->os_name);
    os_name_read(&g->os_name);
    free_and_null(&g->os_arch);
    os_arch_read(&g->os_arch);
    free_and_null(&g->os_version);
    os_version_read(&g->os_version);
}

void host_facts_free(module_globals *g)
{
    free_and_null(&g->host_name);
    free_and_null(&g->os_name);
    free_and_null(&g->os_version);
    free_and_null(&g->os_arch);
    free_and_null(&g->host_fqdn);
    free_and_null(&g->host_type);
    free_and_null(&g->host_addresses);
}
