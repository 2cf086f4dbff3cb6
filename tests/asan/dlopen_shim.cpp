/*
 * Preloaded ahead of the AddressSanitizer runtime when an instrumented extension runs in
 * an uninstrumented PHP: the runtime refuses dlopen with RTLD_DEEPBIND, which Debian's
 * PHP passes for every extension. This dlopen clears that flag and hands the call on to
 * the next definition (the sanitizer's, then the C library's). Nothing else changes, so
 * the shim serves any program that loads plugins that way.
 */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <dlfcn.h>

extern "C" __attribute__((visibility("default"))) void *dlopen(const char *file, int mode)
{
    typedef void *(*dlopen_fn)(const char *, int);
    static dlopen_fn next;
    if (!next) {
        next = (dlopen_fn)dlsym(RTLD_NEXT, "dlopen");
    }
    if (!next) {
        return nullptr;
    }
#ifdef RTLD_DEEPBIND
    mode &= ~RTLD_DEEPBIND;
#endif
    return next(file, mode);
}
