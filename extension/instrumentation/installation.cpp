/*
 * The handler swap: at the first request every enabled entry is looked up in the
 * engine's function and class tables and the engine's handler in its record is replaced
 * by the entry's replacement handler, the engine's kept in the entry.
 *
 * Thread-safe engines share class entries (and so methods) between threads but give
 * each thread its own copy of the plain functions: methods are swapped once per
 * process, plain functions once per thread. Nothing puts the engine's handlers back.
 */
#include "instrumentation/curl_lifetime.h"
#include "instrumentation/instrumentation.h"
#include "instrumentation/wyr_instrumentation.h"
#include "wyr_strings.h"

#include <stdlib.h>
#include <string.h>

uint32_t instrumentation_installed_once = 0;

#ifdef ZTS
/* Whether this thread's copies of the plain functions are swapped. */
static TSRM_TLS uint32_t functions_installed_here = 0;
#endif

char *registry_key_class_part(const char *key)
{
    if (!key || !key[0]) {
        return NULL;
    }
    const char *colon = strchr(key, ':');
    return colon ? substr_dup(key, 0, (int32_t)(colon - key)) : NULL;
}

char *registry_key_method_part(const char *key)
{
    if (!key) {
        return NULL;
    }
    const char *sep = strstr(key, "::");
    return str_dup(sep ? sep + 2 : key);
}

static zend_class_entry *class_lookup_in(HashTable *table, const char *name)
{
    if (!table || !name || !name[0]) {
        return NULL;
    }
    zval *found = zend_hash_str_find(table, name, strlen(name));
    return found && Z_TYPE_P(found) == IS_PTR ? (zend_class_entry *)Z_PTR_P(found) : NULL;
}

static zend_function *function_lookup_in(HashTable *table, const char *name)
{
    if (!table || !name || !name[0]) {
        return NULL;
    }
    zval *found = zend_hash_str_find(table, name, strlen(name));
    return found && Z_TYPE_P(found) == IS_PTR ? (zend_function *)Z_PTR_P(found) : NULL;
}

zend_class_entry *class_lookup(const char *name)
{
    return class_lookup_in(EG(class_table), name);
}

zend_function *class_method_lookup(zend_class_entry *ce, const char *name)
{
    return ce ? function_lookup_in(&ce->function_table, name) : NULL;
}

zend_function *function_lookup(const char *name)
{
    return function_lookup_in(EG(function_table), name);
}

/* The record of the entry's function or method in these tables, or NULL. */
static zend_function *entry_record(const instrumentation_entry *entry, HashTable *function_table,
                                   HashTable *class_table, uint32_t what)
{
    char *method = registry_key_method_part(entry->key);
    if (!method) {
        return NULL;
    }
    zend_function *record = NULL;
    if (strstr(entry->key, "::")) {
        if (what & INSTALL_METHODS) {
            char *cls = registry_key_class_part(entry->key);
            if (cls) {
                record = class_method_lookup(class_lookup_in(class_table, cls), method);
                free(cls);
            }
        }
    } else if (what & INSTALL_FUNCTIONS) {
        record = function_lookup_in(function_table, method);
    }
    free(method);
    return record;
}

void instrumentation_swap_pass(HashTable *function_table, HashTable *class_table, uint32_t what)
{
    for (instrumentation_entry *entry = instrumentation_registry_head; entry; entry = entry->next) {
        if (!entry->enabled) {
            continue;
        }
        zend_function *record = entry_record(entry, function_table, class_table, what);
        /* Functions declared in PHP code (preloading) are left alone. */
        if (!record || record->type != ZEND_INTERNAL_FUNCTION) {
            continue;
        }
        instrumentation_handler current = record->internal_function.handler;
        /* A function the configuration disables keeps the engine's stand-in, which must
         * keep answering so. */
        if (current == entry->replacement || internal_handler_is_disabled(current)) {
            continue;
        }
        if (!entry->installed) {
            /* Slot and saved handler first: once the engine can reach the replacement,
             * it must find its entry complete. */
            *entry->slot = entry;
            entry->saved_handler = current;
            record->internal_function.handler = entry->replacement;
            entry->installed = 1;
        } else if (current == entry->saved_handler) {
            /* Another thread's copy of a function bound already. */
            record->internal_function.handler = entry->replacement;
        }
    }
}

static void install_pass_first(void)
{
    instrumentation_swap_pass(EG(function_table), EG(class_table), INSTALL_METHODS | INSTALL_FUNCTIONS);
    curl_handles_follow();
}

void instrumentation_install_once(void)
{
#ifdef ZTS
    plat_run_once(&instrumentation_installed_once, install_pass_first);
    if (!functions_installed_here) {
        functions_installed_here = 1;
        instrumentation_swap_pass(EG(function_table), NULL, INSTALL_FUNCTIONS);
    }
#else
    if (instrumentation_installed_once) {
        return;
    }
    install_pass_first();
    instrumentation_installed_once = 1;
#endif
}

int class_instanceof_name(zend_class_entry *ce, const char *class_name)
{
    if (!ce || !class_name) {
        return 0;
    }
    char *lower = str_dup(class_name);
    if (!lower) {
        return 0;
    }
    for (char *p = lower; *p; p++) {
        if (*p >= 'A' && *p <= 'Z') {
            *p = (char)(*p - 'A' + 'a');
        }
    }
    zend_class_entry *target = class_lookup(lower);
    free(lower);
    if (!target) {
        return 0;
    }
    return ce == target || instanceof_function(ce, target) ? 1 : 0;
}
