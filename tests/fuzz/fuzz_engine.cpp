/* Starts the embedded engine with the extension for the engine-backed fuzz targets. */
#include "fuzz_engine.h"

#include <stdlib.h>
#include <string.h>

extern "C" {
#include <sapi/embed/php_embed.h>
}

static int engine_startup_with_wyr(sapi_module_struct *module)
{
    return php_module_startup(module, &wyr_module_entry);
}

static void fuzz_ini_defaults(HashTable *configuration)
{
    /* Notices go to a closed port: nothing leaves the process. */
    static const char *const pairs[][2] = {{"wyr.status_port", "1"}, {"wyr.data_port", "1"}};
    for (const auto &pair : pairs) {
        zval v;
        ZVAL_PSTRINGL(&v, pair[1], strlen(pair[1]));
        zend_hash_str_update(configuration, pair[0], strlen(pair[0]), &v);
    }
}

int fuzz_engine_start(void)
{
    setenv("USE_ZEND_ALLOC", "0", 1);
    php_embed_module.startup = engine_startup_with_wyr;
    php_embed_module.php_ini_ignore = 1;
    php_embed_module.ini_defaults = fuzz_ini_defaults;
    static char name[] = "wyr_fuzz";
    static char *argv[] = {name, NULL};
    if (php_embed_init(1, argv) != SUCCESS) {
        return 1;
    }
    /* Ends the request and the engine before the leak check at exit. */
    atexit(php_embed_shutdown);
    return 0;
}

char *fuzz_text(const uint8_t *data, size_t size)
{
    char *text = (char *)malloc(size + 1);
    if (size) {
        memcpy(text, data, size);
    }
    text[size] = 0;
    return text;
}
