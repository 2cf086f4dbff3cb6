#include "wyr_rum.h"

/* Placeholder: filled in by its own change. */
void rum_output_start(void) {}
