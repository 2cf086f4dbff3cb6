/*
 * The JSON writer (zval_to_json) against PHP's own json_encode on the same value: a
 * list of 1000 nested records, each with integers, a double, strings that need
 * escaping, a flag, and arrays two levels deep. Prints the time per element of each.
 *
 *   cmake --build build --target wyr_json_bench && build/wyr_json_bench [rounds]
 *
 * Runs inside Debian's embedded engine; php.ini files are ignored.
 */
#include "wyr_json.h"

#include <stdio.h>
#include <stdlib.h>
#include <time.h>

extern "C" {
#include <sapi/embed/php_embed.h>
#include "ext/json/php_json.h"
}

#define ELEMENTS 1000

static const char BUILD_VALUE[] =
    "array_map(fn($i) => ["
    "  'id' => $i, 'seq' => -$i * 7919,"
    "  'name' => \"span-$i/handler \\\"quoted\\\"\\tend\","
    "  'st' => 1765700000000 + $i, 'ratio' => $i / 3,"
    "  'ok' => $i % 2 == 0,"
    "  'tags' => ['db', 'select', \"t$i\"],"
    "  'detail' => ['host' => 'db.example.com', 'port' => 3306, 'rows' => [1, 2, 3]],"
    "], range(1, 1000))";

static double now_seconds(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

/* Best of five batches of `rounds` encodings, in nanoseconds per element. */
static double time_per_element(int rounds, zval *value, int use_engine, size_t *length)
{
    double best = 1e30;
    for (int batch = 0; batch < 5; batch++) {
        double start = now_seconds();
        for (int r = 0; r < rounds; r++) {
            smart_str out = {};
            if (use_engine) {
                php_json_encode(&out, value, 0);
            } else {
                zval_to_json(value, &out, 0);
            }
            *length = out.s ? ZSTR_LEN(out.s) : 0;
            smart_str_free(&out);
        }
        double elapsed = now_seconds() - start;
        if (elapsed < best) {
            best = elapsed;
        }
    }
    return best * 1e9 / ((double)rounds * ELEMENTS);
}

int main(int argc, char **argv)
{
    int rounds = argc > 1 ? atoi(argv[1]) : 200;
    if (rounds < 1) {
        rounds = 1;
    }
    php_embed_module.php_ini_ignore = 1;
    if (php_embed_init(argc, argv) == FAILURE) {
        fprintf(stderr, "the embedded engine did not start\n");
        return 1;
    }
    int status = 0;
    zend_first_try
    {
        zval value;
        if (zend_eval_string((char *)BUILD_VALUE, &value, (char *)"json bench") != SUCCESS ||
            Z_TYPE(value) != IS_ARRAY || zend_hash_num_elements(Z_ARRVAL(value)) != ELEMENTS) {
            fprintf(stderr, "could not build the value\n");
            status = 1;
        } else {
            size_t ours_len = 0, engine_len = 0;
            double ours = time_per_element(rounds, &value, 0, &ours_len);
            double engine = time_per_element(rounds, &value, 1, &engine_len);
            printf("JSON of a %d-element nested list, best of 5 x %d rounds\n", ELEMENTS, rounds);
            printf("  zval_to_json     %8.1f ns/element  (%zu bytes)\n", ours, ours_len);
            printf("  PHP json_encode  %8.1f ns/element  (%zu bytes)\n", engine, engine_len);
            printf("  ratio            %8.2f\n", ours / engine);
        }
        zval_ptr_dtor(&value);
    }
    zend_catch
    {
        status = 1;
    }
    zend_end_try();
    php_embed_shutdown();
    return status;
}
