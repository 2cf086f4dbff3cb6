/* Host name, addresses, operating system: gathered once per globals record. */
#ifndef WYR_HOST_FACTS_H
#define WYR_HOST_FACTS_H
#include "php_wyr.h"

void host_facts_collect(module_globals *g);
void host_facts_free(module_globals *g);

#endif
