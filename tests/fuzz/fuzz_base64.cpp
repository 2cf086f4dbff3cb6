/* base64_encode_line on arbitrary bytes: standard alphabet, padded, one line feed, and
 * it decodes back to the input. */
#include "wyr_transport.h"

#include <stdlib.h>
#include <string.h>

static int value_of(char c)
{
    const char *alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const char *p = c ? strchr(alphabet, c) : NULL;
    return p ? (int)(p - alphabet) : -1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    char *line = base64_encode_line(data, size);
    if (!line) abort();
    size_t len = strlen(line);
    if (len != (size + 2) / 3 * 4 + 1 || line[len - 1] != '\n') abort();
    size_t pad = size % 3 ? 3 - size % 3 : 0;
    unsigned char *back = (unsigned char *)malloc(size + 3);
    size_t got = 0;
    for (size_t i = 0; i + 1 < len; i += 4) {
        unsigned v = 0;
        for (size_t k = 0; k < 4; k++) {
            char c = line[i + k];
            int d = value_of(c);
            if (d < 0 && !(c == '=' && i + 4 + 1 == len && k >= 4 - pad)) abort();
            v = v << 6 | (unsigned)(d < 0 ? 0 : d);
        }
        back[got++] = (unsigned char)(v >> 16);
        back[got++] = (unsigned char)(v >> 8);
        back[got++] = (unsigned char)v;
    }
    if (got - pad != size || (size && memcmp(back, data, size) != 0)) abort();
    free(back);
    free(line);
    return 0;
}
