/* The JSON writer on arbitrary bytes: the quoted text is one JSON string whose escapes
 * read back to the input up to its first NUL, and the capped form stays within the cap. */
#include "fuzz_engine.h"
#include "wyr_json.h"
#include "wyr_strings.h"

#include <stdlib.h>
#include <string.h>

#include <string>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    return fuzz_engine_start();
}

static size_t hex(char c)
{
    return (size_t)(c <= '9' ? c - '0' : c - 'a' + 10);
}

/* The bytes a quoted JSON text stands for; aborts on anything a JSON reader would refuse. */
static std::string unquote(const char *q, size_t n)
{
    if (n < 2 || q[0] != '"' || q[n - 1] != '"') abort();
    std::string out;
    for (size_t i = 1; i + 1 < n; i++) {
        unsigned char c = (unsigned char)q[i];
        if (c < 0x20 || c == '"') abort();
        if (c != '\\') { out += (char)c; continue; }
        if (++i + 1 >= n) abort();
        switch (q[i]) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u':
            if (i + 5 >= n || q[i + 1] != '0' || q[i + 2] != '0') abort();
            out += (char)(hex(q[i + 3]) << 4 | hex(q[i + 4]));
            i += 4;
            break;
        default: abort();
        }
    }
    return out;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    char *text = fuzz_text(data, size);
    smart_str out = {0};
    json_append_quoted(&out, text);
    if (unquote(ZSTR_VAL(out.s), ZSTR_LEN(out.s)) != text) abort();
    smart_str_free(&out);

    json_append_quoted_capped(&out, text);
    std::string capped = unquote(ZSTR_VAL(out.s), ZSTR_LEN(out.s));
    if (capped.size() > WYR_TEXT_CAP || strncmp(capped.c_str(), text, capped.size()) != 0) abort();
    smart_str_free(&out);
    free(text);
    return 0;
}
