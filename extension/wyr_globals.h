/* Building and releasing the module globals record. */
#ifndef WYR_GLOBALS_H
#define WYR_GLOBALS_H
#include "php_wyr.h"

void module_globals_ctor(module_globals *g);
void module_globals_dtor(module_globals *g);
int module_globals_complete(module_globals *g);

#endif
