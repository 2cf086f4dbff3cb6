/* What ends with a curl handle, and what a copy of one starts with. */
#include "instrumentation/curl_lifetime.h"
#include "instrumentation/curl_handles.h"
#include "instrumentation/curl_multi.h"
#include "instrumentation/instrumentation.h"
#include "instrumentation/wyr_instrumentation.h"
#include "wyr_engine.h"
#include "wyr_spans.h"

void curl_easy_forget(zend_long number)
{
    curl_easy_headers_forget(number);
    multi_transfer_release(number);
    multi_started_drop(number);
}

void curl_easy_copied(zend_long from, zend_long to)
{
    curl_easy_forget(to);
    zval *list = curl_request_headers_get(from);
    if (list) {
        curl_request_headers_set_by_id(to, list);
    }
    zval *sent = curl_sent_headers_get(from);
    if (sent) {
        curl_sent_headers_set(to, sent);
    }
    if (curl_own_header_callback_test(from)) {
        curl_own_header_callback_set(to);
    }
}

/* After request end the tables are gone: handles freed then leave nothing to forget. */
static bool curl_tables_live(void)
{
    return WYR_G(request_active) != 0;
}

static void curl_easy_freed(zend_object *object)
{
    if (!curl_tables_live()) {
        return;
    }
    zend_long number = (zend_long)object->handle;
    if (async_span_id_get(number)) {
        /* Still listed under a multi handle: both end in one garbage cycle, this one first. */
        calls_materialize();
        zval handle;
        ZVAL_OBJ(&handle, object);
        multi_transfer_settle(&handle, WYR_G(current_span));
    }
    curl_easy_forget(number);
}

static void curl_easy_cloned(zend_object *from, zend_object *to)
{
    if (curl_tables_live()) {
        curl_easy_copied((zend_long)from->handle, (zend_long)to->handle);
    }
}

/* A multi handle dropped without curl_multi_close: its transfers are settled as closing
 * it settles them, the spans reserved for them reported (also while an exception unwinds
 * the stack: the reporting sets it aside). */
static void curl_multi_freed(zend_object *object)
{
    if (!curl_tables_live()) {
        return;
    }
    zend_long number = (zend_long)object->handle;
    span_node *parent = NULL;
    if (multi_handle_has_reserved(number)) {
        calls_materialize();
        parent = WYR_G(current_span);
    }
    multi_handle_settle(number, parent, MULTI_REPORT_RESERVED);
}

void curl_handles_follow(void)
{
    /* Only where curl's calls are instrumented: elsewhere the agent keeps nothing. */
    bool instrumented = false;
    for (instrumentation_entry *entry = instrumentation_registry_head; entry; entry = entry->next) {
        if (entry->installed && entry->row->family == FAMILY_CURL) {
            instrumented = true;
            break;
        }
    }
    if (!instrumented) {
        return;
    }
    int easy = class_objects_follow(class_lookup("curlhandle"), curl_easy_freed, curl_easy_cloned);
    int multi = class_objects_follow(class_lookup("curlmultihandle"), curl_multi_freed, NULL);
    if (easy && multi) {
        curl_handles_followed_set();
    }
}

void curl_handles_unfollow(void)
{
    class_objects_unfollow_all();
}

void instrumentation_request_end(span_node *parent)
{
    if (WYR_G(multi_handles) && parent) {
        multi_handles_settle_all(parent);
    }
}
