/*
 * The lives of curl handles, which from PHP 8 are objects: what the agent keeps under a
 * handle's number is forgotten as the handle ends, before the engine gives the number
 * to a new one, so no state outlives its handle or reaches another; a clone starts from
 * what curl copied to it; a multi handle that ends reports its transfers as closing it
 * does. Before PHP 8 handles are resources, whose numbers are never given out again
 * within a request, and copies are made only by curl_copy_handle.
 */
#ifndef WYR_CURL_LIFETIME_H
#define WYR_CURL_LIFETIME_H
#include "php_wyr.h"

/* Follows the curl handle classes, when curl is loaded and its family instrumented (the
 * first request, once per process). */
void curl_handles_follow(void);
/* Module end. */
void curl_handles_unfollow(void);

/* Forgets what is kept under an easy handle's number (its header lists and callback mark,
 * its response headers, a reserved span, a multi transfer's start): for a handle that
 * ended, and for a new one, whose number the engine may have given out before. */
void curl_easy_forget(zend_long number);

/* A new easy handle `to` made as a copy of `from`: it carries the same header list,
 * trace headers and header callback curl copied, and nothing else of `from`. */
void curl_easy_copied(zend_long from, zend_long to);

#endif
