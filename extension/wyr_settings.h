/* The wyr.* directives: table, on-modify handlers, per-request snapshot. */
#ifndef WYR_SETTINGS_H
#define WYR_SETTINGS_H
#include "php_wyr.h"

void settings_register(int type, int module_number);
void settings_unregister(int type, int module_number);
/* Per-request copies of the text settings; first step of request start. */
void settings_snapshot(void);
/* Frees the stored texts of the text directives (globals destructor). */
void settings_free_stored(module_globals *g);
/* The atoi reading of a numeric directive, saturated to the 32-bit signed range. */
int32_t settings_parse_int(const char *text, size_t len);
/* Called after every change of wyr.span_limit (set once, at module start). */
void settings_on_span_limit_change(void (*fn)(void));

#endif
