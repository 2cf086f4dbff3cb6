/* The execute, error and exception hooks. */
#ifndef WYR_HOOKS_H
#define WYR_HOOKS_H
#include "php_wyr.h"

void engine_hooks_install(void);
void engine_hooks_restore(void);
/* Forgets the request's per-function handler state; every request end. */
void engine_hooks_request_end(void);

#endif
