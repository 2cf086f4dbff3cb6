#include "wyr_host_facts.h"

/* Placeholder: filled in by its own change. */
void host_facts_collect(module_globals *g) { (void)g; }
void host_facts_free(module_globals *g) { (void)g; }
