#include "wyr_hooks.h"

/* Placeholder: filled in by its own change. */
void engine_hooks_install(void) {}
void engine_hooks_restore(void) {}
