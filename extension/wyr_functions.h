/* The wyr_ PHP functions. */
#ifndef WYR_FUNCTIONS_H
#define WYR_FUNCTIONS_H
#include "php_wyr.h"

extern const zend_function_entry wyr_functions[];

#endif
