/* The payload's base64 on arbitrary bytes, sent as the data port sends it: split into
 * pieces of whole 3-byte groups (the first input byte picks the piece size), the last
 * piece closing with the line feed. The pieces joined are standard padded base64 and a
 * line feed, and decode back to the input. */
#include "fuzz_engine.h"
#include "wyr_transport.h"

#include <stdlib.h>
#include <string.h>

#include <string>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    return fuzz_engine_start();
}

static int value_of(char c)
{
    const char *alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const char *p = c ? strchr(alphabet, c) : NULL;
    return p ? (int)(p - alphabet) : -1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    size_t piece = size ? 3 * (1 + data[0] % 8) : 3;
    std::string line;
    size_t at = 0;
    do {
        size_t n = size - at > piece ? piece : size - at;
        int last = at + n == size;
        zend_string *text = base64_encode_piece(data + at, n, last);
        if (!text)
            abort();
        line.append(ZSTR_VAL(text), ZSTR_LEN(text));
        zend_string_release(text);
        at += n;
    } while (at < size);
    size_t len = line.size();
    if (len != (size + 2) / 3 * 4 + 1 || line[len - 1] != '\n' || line.find('\n') != len - 1)
        abort();
    size_t pad = size % 3 ? 3 - size % 3 : 0;
    std::string back;
    for (size_t i = 0; i + 1 < len; i += 4) {
        unsigned v = 0;
        for (size_t k = 0; k < 4; k++) {
            char c = line[i + k];
            int d = value_of(c);
            if (d < 0 && !(c == '=' && i + 4 + 1 == len && k >= 4 - pad))
                abort();
            v = v << 6 | (unsigned)(d < 0 ? 0 : d);
        }
        back += (char)(v >> 16);
        back += (char)(v >> 8);
        back += (char)v;
    }
    if (back.size() - pad != size || (size && memcmp(back.data(), data, size) != 0))
        abort();
    return 0;
}
