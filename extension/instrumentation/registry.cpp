/*
 * The registry of instrumented functions: the constant table with each row's capture
 * recipe, and the list of entries built from it at module start and freed at module end.
 */
#include "instrumentation/curl_lifetime.h"
#include "instrumentation/instrumentation.h"
#include "instrumentation/wyr_instrumentation.h"

#include <stdlib.h>
#include <string.h>

constexpr instrumentation_family_info instrumentation_families[FAMILY_COUNT] = {
    /* FAMILY_CASSANDRA */ {"Cassandra", "wyr.capture_cassandra", &module_globals::capture_cassandra},
    /* FAMILY_CURL */ {"HTTP", "wyr.capture_http", &module_globals::capture_http},
    /* FAMILY_MEMCACHE */ {"Memcache", "wyr.capture_memcached", &module_globals::capture_memcached},
    /* FAMILY_MEMCACHED */ {"Memcached", "wyr.capture_memcached", &module_globals::capture_memcached},
    /* FAMILY_MYSQL */ {"MySQL", "wyr.capture_mysql", &module_globals::capture_mysql},
    /* FAMILY_MYSQLI */ {"MySQLi", "wyr.capture_mysql", &module_globals::capture_mysql},
    /* FAMILY_PDO */ {"PDO", "wyr.capture_pdo", &module_globals::capture_pdo},
    /* FAMILY_POSTGRES */ {"Postgres", "wyr.capture_postgres", &module_globals::capture_postgres},
    /* FAMILY_REDIS */ {"Redis", "wyr.capture_redis", &module_globals::capture_redis},
    /* FAMILY_ORACLE_CONNECT */ {"Oracle", NULL, NULL},
    /* FAMILY_ORACLE */ {"Oracle", "wyr.capture_oracle", &module_globals::capture_oracle},
    /* FAMILY_MSSQL */ {"MSSQL", "wyr.capture_mssql", &module_globals::capture_mssql},
};

#define INSTRUMENTATION_ROW(number, name, key, cls, fn, family, flag, recipe) \
    {number, key, cls, fn, instrumentation_families[family].component, family, flag, recipe},
const instrumentation_row instrumentation_rows[INSTRUMENTATION_ENTRY_COUNT] = {
    INSTRUMENTATION_ENTRIES(INSTRUMENTATION_ROW)};
#undef INSTRUMENTATION_ROW

instrumentation_entry *instrumentation_registry_head = NULL;
instrumentation_entry *instrumentation_slot[INSTRUMENTATION_ENTRY_COUNT];

static uint32_t family_enabled(uint32_t family)
{
    int32_t module_globals::*setting = instrumentation_families[family].setting;
    return setting && (ZEND_MODULE_GLOBALS_BULK(wyr)->*setting) != 0 ? 1 : 0;
}

/* The directives are read here only: which functions are instrumented is fixed for the
 * life of the process. */
void instrumentation_registry_build(void)
{
    if (instrumentation_registry_head) {
        return;
    }
    for (uint32_t i = 0; i < INSTRUMENTATION_ENTRY_COUNT; i++) {
        instrumentation_entry *entry = (instrumentation_entry *)calloc(1, sizeof(instrumentation_entry));
        if (!entry) {
            /* That function stays uninstrumented; the others are unaffected. */
            continue;
        }
        const instrumentation_row *row = &instrumentation_rows[i];
        entry->next = instrumentation_registry_head;
        entry->key = row->key;
        entry->slot = &instrumentation_slot[i];
        entry->replacement = instrumentation_replacements[i];
        entry->follows = (row->recipe.flags & RECIPE_FOLLOWS) != 0;
        entry->enabled = family_enabled(row->family);
        entry->row = row;
        instrumentation_registry_head = entry;
    }
}

void instrumentation_registry_free(void)
{
    instrumentation_entry *entry = instrumentation_registry_head;
    while (entry) {
        instrumentation_entry *next = entry->next;
        if (entry->slot) {
            *entry->slot = NULL;
        }
        free(entry);
        entry = next;
    }
    instrumentation_registry_head = NULL;
    curl_handles_unfollow();
}
