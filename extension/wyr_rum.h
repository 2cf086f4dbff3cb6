/* The browser-snippet output handler. */
#ifndef WYR_RUM_H
#define WYR_RUM_H
#include "php_wyr.h"

/* Starts "RUM Injection" when the request qualifies (request start step 21). */
void rum_output_start(void);

#endif
