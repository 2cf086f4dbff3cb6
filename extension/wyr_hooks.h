/* The execute, error and exception hooks. */
#ifndef WYR_HOOKS_H
#define WYR_HOOKS_H
#include "php_wyr.h"

void engine_hooks_install(void);
void engine_hooks_restore(void);

#endif
