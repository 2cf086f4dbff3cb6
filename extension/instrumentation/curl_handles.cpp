/*
 * The per-handle tables of a request: the curl_maps arrays, keyed "index" and the
 * handle's number, and what curl_getinfo says of a handle.
 */
#include "instrumentation/curl_handles.h"
#include "instrumentation/url_secrets.h"
#include "wyr_engine.h"

#include <stdio.h>
#include <stdlib.h>

// Room for "index" and a 32-bit signed decimal with its terminator: the longest key,
// "index-2147483648", takes 17 bytes.
#define KEY_SIZE 32

/* ---- keys and tables ------------------------------------------------------------------ */

zend_long curl_handle_number(zval *handle)
{
    // Every table below is keyed by this number, made into a key by key_format.
    return (zend_long)zval_object_handle(handle);
}

static size_t key_format(char *key, zend_long number)
{
    // The number is cut to 32 bits before formatting, so a key always fits; on the usual
    // two's-complement targets 4294967297 formats as "index1", the same key as 1.
    int n = snprintf(key, KEY_SIZE, "index%ld", (long)(int32_t)number);
    // An encoding error from snprintf yields an empty key rather than a negative length.
    return n > 0 ? (size_t)n : 0;
}

bool curl_key_number(zend_string *key, zend_long *number)
{
    static const size_t prefix = sizeof "index" - 1;
    // Reverses key_format: at least one byte must follow "index", so "index" alone is rejected.
    if (!key || ZSTR_LEN(key) <= prefix || memcmp(ZSTR_VAL(key), "index", prefix) != 0) {
        return false;
    }
    *number = ZEND_STRTOL(ZSTR_VAL(key) + prefix, NULL, 10);
    return true;
}

/* The request's table behind one of the curl_maps values, writable, made on first use:
 * most requests never touch curl. NULL outside a request. */
static HashTable *table_of(zval **place)
{
    // A table is made only while a request is active; outside one the place stays unset and
    // nothing is created.
    if (!*place && WYR_G(request_active)) {
        *place = zval_new_array();
    }
    zval *map = *place;
    // A place holding anything but an array gives no table, so callers skip their write.
    if (!zval_is_array(map)) {
        return NULL;
    }
    // A shared array is copied first, so writes through the returned table never show in another
    // holder of the same array.
    SEPARATE_ARRAY(map);
    return Z_ARRVAL_P(map);
}

static zval *table_find(zval *const *place, zend_long number)
{
    // Lookups neither create nor separate: a caller that writes to the found value must separate
    // it first, as multi_handles_remove does.
    zval *map = *place;
    if (!zval_is_array(map)) {
        return NULL;
    }
    char key[KEY_SIZE];
    size_t len = key_format(key, number);
    return zend_hash_str_find(Z_ARRVAL_P(map), key, len);
}

static void table_drop(zval **place, zend_long number)
{
    // Returning here keeps a drop on a never-used table from creating one through table_of.
    if (!*place) {
        return;
    }
    HashTable *table = table_of(place);
    if (table) {
        char key[KEY_SIZE];
        size_t len = key_format(key, number);
        zend_hash_str_del(table, key, len);
    }
}

/* Stores a new reference to the value (arrays are copied on write). */
static zval *table_store(zval **place, zend_long number, zval *value)
{
    HashTable *table = table_of(place);
    if (!table) {
        return NULL;
    }
    char key[KEY_SIZE];
    size_t len = key_format(key, number);
    zval copy;
    // The table takes its own reference; any earlier value under the same key is replaced and
    // released by the update.
    ZVAL_COPY(&copy, value);
    return zend_hash_str_update(table, key, len, &copy);
}

/* The array stored under the number, made empty when there is none; NULL outside a
 * request. */
static zval *table_array(zval **place, zend_long number)
{
    zval *found = table_find(place, number);
    // A value under the key that is not an array is overwritten by a fresh empty array below.
    if (found && Z_TYPE_P(found) == IS_ARRAY) {
        SEPARATE_ARRAY(found);
        return found;
    }
    zval empty;
    array_init(&empty);
    zval *stored = table_store(place, number, &empty);
    // Only the local reference is released; the table's reference keeps the new array alive.
    zval_ptr_dtor(&empty);
    if (stored) {
        SEPARATE_ARRAY(stored);
    }
    return stored;
}

/* ---- request header lists ---------------------------------------------------------------- */

int curl_request_headers_set(zval *handle, zval *header_list)
{
    // Nothing is stored unless the list is truthy, an array, and the handle an object; a 1 only
    // means these checks passed, since outside a request the store does nothing.
    if (!zval_is_true_safe(header_list) || !zval_is_array(header_list) || !zval_is_object(handle)) {
        return 0;
    }
    curl_request_headers_set_by_id(curl_handle_number(handle), header_list);
    return 1;
}

void curl_request_headers_set_by_id(zend_long number, zval *header_list)
{
    // A NULL list leaves any earlier list in place; otherwise the new one replaces it.
    if (header_list) {
        table_store(&WYR_G(curl_request_headers), number, header_list);
    }
}

zval *curl_request_headers_get(zend_long number)
{
    return table_find(&WYR_G(curl_request_headers), number);
}

void curl_request_headers_drop(zend_long number)
{
    table_drop(&WYR_G(curl_request_headers), number);
}

void curl_easy_headers_forget(zend_long number)
{
    // Clears the five per-handle header tables of one easy handle; multi lists, reported sets,
    // span ids and start times are left to their own drop calls.
    curl_request_headers_drop(number);
    curl_sent_headers_drop(number);
    curl_transfer_headers_drop(number);
    curl_own_header_callback_drop(number);
    curl_response_headers_drop(number);
}

void curl_sent_headers_set(zend_long number, zval *list)
{
    if (list) {
        table_store(&WYR_G(curl_sent_headers), number, list);
    }
}

zval *curl_sent_headers_get(zend_long number)
{
    return table_find(&WYR_G(curl_sent_headers), number);
}

void curl_sent_headers_drop(zend_long number)
{
    table_drop(&WYR_G(curl_sent_headers), number);
}

void curl_transfer_headers_set(zend_long number, zval *list)
{
    if (list) {
        table_store(&WYR_G(curl_transfer_headers), number, list);
    }
}

zval *curl_transfer_headers_get(zend_long number)
{
    return table_find(&WYR_G(curl_transfer_headers), number);
}

void curl_transfer_headers_drop(zend_long number)
{
    table_drop(&WYR_G(curl_transfer_headers), number);
}

void curl_own_header_callback_set(zend_long number)
{
    zval yes;
    ZVAL_TRUE(&yes);
    // Only the key's presence matters: the test below ignores the stored value.
    table_store(&WYR_G(curl_own_header_callbacks), number, &yes);
}

int curl_own_header_callback_test(zend_long number)
{
    return table_find(&WYR_G(curl_own_header_callbacks), number) ? 1 : 0;
}

void curl_own_header_callback_drop(zend_long number)
{
    table_drop(&WYR_G(curl_own_header_callbacks), number);
}

/* ---- response headers ----------------------------------------------------------------------- */

zval *curl_response_headers_array(zend_long number)
{
    return table_array(&WYR_G(curl_response_headers), number);
}

zval *curl_response_headers_get(zend_long number)
{
    return table_find(&WYR_G(curl_response_headers), number);
}

void curl_response_headers_drop(zend_long number)
{
    table_drop(&WYR_G(curl_response_headers), number);
}

/* ---- multi handles ----------------------------------------------------------------------------- */

/* Process-wide, set at the first request (under the handler swap's once-guard). */
static uint32_t handles_followed = 0;

void curl_handles_followed_set(void)
{
    // Set once and never cleared in this code, so it holds for every later request of the process.
    handles_followed = 1;
}

int curl_handles_followed(void)
{
    return handles_followed ? 1 : 0;
}

void multi_handles_add(zend_long multi, zval *easy)
{
    // The list is made on first use; adding the same easy handle twice leaves two entries.
    zval *list = table_array(&WYR_G(multi_handles), multi);
    if (list && easy) {
        zval kept;
        handle_keep(&kept, easy, curl_handles_followed());
        zend_hash_next_index_insert(Z_ARRVAL_P(list), &kept);
    }
}

zval *multi_handles_get(zend_long multi)
{
    return table_find(&WYR_G(multi_handles), multi);
}

void multi_handles_remove(zend_long multi, zend_long easy)
{
    zval *list = multi_handles_get(multi);
    if (!list || Z_TYPE_P(list) != IS_ARRAY) {
        return;
    }
    // Separated before deleting so the removal does not reach another holder of the same array.
    SEPARATE_ARRAY(list);
    zend_ulong index;
    zend_string *key;
    zval *element;
    ZEND_HASH_FOREACH_KEY_VAL(Z_ARRVAL_P(list), index, key, element) {
        if ((zend_long)handle_kept_number(element) == easy) {
            if (key) {
                zend_hash_del(Z_ARRVAL_P(list), key);
            } else {
                zend_hash_index_del(Z_ARRVAL_P(list), index);
            }
            // Only the first matching entry goes; stopping here also ends the walk right after the
            // table changed.
            break;
        }
    }
    ZEND_HASH_FOREACH_END();
}

void multi_handles_drop(zend_long multi)
{
    table_drop(&WYR_G(multi_handles), multi);
}

int multi_reported_test(zend_long multi, zend_long easy)
{
    // Read without creating, so testing a multi handle that never reported anything allocates
    // nothing.
    zval *set = table_find(&WYR_G(multi_reported), multi);
    if (!set || Z_TYPE_P(set) != IS_ARRAY) {
        return 0;
    }
    char key[KEY_SIZE];
    size_t len = key_format(key, easy);
    return zend_hash_str_exists(Z_ARRVAL_P(set), key, len) ? 1 : 0;
}

void multi_reported_set(zend_long multi, zend_long easy)
{
    zval *set = table_array(&WYR_G(multi_reported), multi);
    if (set) {
        char key[KEY_SIZE];
        size_t len = key_format(key, easy);
        zval yes;
        ZVAL_TRUE(&yes);
        // The set maps each reported easy handle's key to true; setting it twice changes nothing.
        zend_hash_str_update(Z_ARRVAL_P(set), key, len, &yes);
    }
}

void multi_reported_clear(zend_long multi, zend_long easy)
{
    zval *set = table_find(&WYR_G(multi_reported), multi);
    if (set && Z_TYPE_P(set) == IS_ARRAY) {
        SEPARATE_ARRAY(set);
        char key[KEY_SIZE];
        size_t len = key_format(key, easy);
        zend_hash_str_del(Z_ARRVAL_P(set), key, len);
    }
}

void multi_reported_drop(zend_long multi)
{
    table_drop(&WYR_G(multi_reported), multi);
}

void async_span_id_set(zend_long easy, const char *id)
{
    // A NULL id leaves any earlier id stored under the handle.
    if (!id) {
        return;
    }
    zval text;
    ZVAL_STRING(&text, id);
    table_store(&WYR_G(async_span_ids), easy, &text);
    // The table keeps its own reference to the string, so the local one is released.
    zval_ptr_dtor(&text);
}

const char *async_span_id_get(zend_long easy)
{
    zval *id = table_find(&WYR_G(async_span_ids), easy);
    // An empty stored id reads as none.
    return zval_is_nonempty_string(id) ? Z_STRVAL_P(id) : NULL;
}

void async_span_id_drop(zend_long easy)
{
    table_drop(&WYR_G(async_span_ids), easy);
}

/* Kept from the first call on: later calls do not move it. */
void multi_started_note(zend_long easy, uint64_t start_ms)
{
    // The first start time stays; a second call with a later time is ignored until the entry is
    // dropped.
    if (!table_find(&WYR_G(multi_started), easy)) {
        zval at;
        ZVAL_LONG(&at, (zend_long)start_ms);
        table_store(&WYR_G(multi_started), easy, &at);
    }
}

bool multi_started_get(zend_long easy, uint64_t *start_ms)
{
    zval *at = table_find(&WYR_G(multi_started), easy);
    // A value above the largest zend_long turns negative when stored at 784 and is refused here,
    // as is anything not an integer.
    if (!at || Z_TYPE_P(at) != IS_LONG || Z_LVAL_P(at) < 0) {
        return false;
    }
    *start_ms = (uint64_t)Z_LVAL_P(at);
    return true;
}

void multi_started_drop(zend_long easy)
{
    table_drop(&WYR_G(multi_started), easy);
}

/* ---- curl_getinfo -------------------------------------------------------------------------------- */

static zval *cached_constant(zval **place, const char *name)
{
    // Looked up once per request global and reused; a failed lookup leaves the place unset, so the
    // next call tries again.
    if (!*place) {
        *place = constant_value_dup(name);
    }
    return *place;
}

zval *curlinfo_effective_url(void)
{
    return cached_constant(&WYR_G(curlinfo_effective_url), "CURLINFO_EFFECTIVE_URL");
}

zval *curlinfo_http_code(void)
{
    return cached_constant(&WYR_G(curlinfo_http_code), "CURLINFO_HTTP_CODE");
}

zval *curlinfo_total_time(void)
{
    return cached_constant(&WYR_G(curlinfo_total_time), "CURLINFO_TOTAL_TIME");
}

zval *curlinfo_request_size(void)
{
    return cached_constant(&WYR_G(curlinfo_request_size), "CURLINFO_REQUEST_SIZE");
}

zval *curl_info(zval *handle, zval *option)
{
    if (!handle || !option) {
        return NULL;
    }
    // Either argument missing gives NULL without calling curl_getinfo; the caller frees the
    // returned value.
    return call_function_by_name("curl_getinfo", 2, handle, option, NULL);
}

char *curl_effective_url_masked(zval *handle)
{
    zval *url = curl_info(handle, curlinfo_effective_url());
    // Only a non-empty string URL is masked; the returned copy belongs to the caller, while the
    // info value is freed either way.
    char *masked = zval_is_nonempty_string(url) ? url_mask_secrets(Z_STRVAL_P(url)) : NULL;
    zval_free(&url);
    return masked;
}
