/*
 * The embedded engine the engine-backed fuzz targets run in: Debian's libphp8.2-embed
 * with the extension loaded, started once (LLVMFuzzerInitialize), every input handled
 * inside its one request. USE_ZEND_ALLOC=0, so the sanitizers see the engine's memory.
 */
#ifndef WYR_FUZZ_ENGINE_H
#define WYR_FUZZ_ENGINE_H

#include "php_wyr.h"

#include <stddef.h>
#include <stdint.h>

/* Starts the engine; 0 on success. */
int fuzz_engine_start(void);

/* A malloc'd NUL-terminated copy of the input; the caller frees it. */
char *fuzz_text(const uint8_t *data, size_t size);

#endif
