/* The browser-snippet output handler. */
#ifndef WYR_RUM_H
#define WYR_RUM_H
#include "php_wyr.h"

/* Starts the "RUM Injection" output handler: request start calls it for a tracked web
 * request that has a snippet from the exporter, with wyr.enable_auto_rum on. */
void rum_output_start(void);
/* The engine's simple output-handler form; a replacement is left in request memory. */
void rum_output_handler(char *output, size_t output_len, char **handled_output, size_t *handled_output_len,
                        int mode);

#endif
