#include "wyr_functions.h"

/* Placeholder: filled in by its own change. */
const zend_function_entry wyr_functions[] = { PHP_FE_END };
