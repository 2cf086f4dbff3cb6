/* The JSON writer on arbitrary bytes: the quoted text is exactly what the engine's own
 * encoder writes for the input up to its first NUL with the flags whose output the
 * writer keeps (invalid UTF-8 as U+FFFD, characters unescaped, "/" escaped), so it is one
 * valid UTF-8 JSON string; the capped forms stay within the cap, the request-value form
 * marks its cut. */
#include "fuzz_engine.h"
#include "wyr_json.h"
#include "wyr_strings.h"

extern "C" {
#include "ext/json/php_json.h"
}

#include <stdlib.h>
#include <string.h>

#include <string>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    return fuzz_engine_start();
}

static std::string engine_quoted(const char *bytes, size_t len)
{
    zend_string *out = php_json_encode_string(bytes, len,
                                              PHP_JSON_INVALID_UTF8_SUBSTITUTE | PHP_JSON_UNESCAPED_UNICODE |
                                                  PHP_JSON_UNESCAPED_LINE_TERMINATORS);
    if (!out)
        abort();
    std::string text(ZSTR_VAL(out), ZSTR_LEN(out));
    zend_string_release(out);
    return text;
}

static std::string text_of(smart_str *out)
{
    std::string text = out->s ? std::string(ZSTR_VAL(out->s), ZSTR_LEN(out->s)) : std::string();
    smart_str_free(out);
    return text;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    char *text = fuzz_text(data, size);
    size_t len = strlen(text);
    smart_str out = {0};
    json_append_quoted(&out, text);
    if (text_of(&out) != engine_quoted(text, len))
        abort();

    json_append_quoted_capped(&out, text);
    if (text_of(&out) != engine_quoted(text, text_cap_len(text, len, WYR_TEXT_CAP)))
        abort();

    /* A request value: the bytes as they are, NULs included (the text ends at the first). */
    json_append_value_quoted(&out, (const char *)data, size);
    std::string value = text_of(&out);
    if (len <= WYR_TEXT_CAP) {
        if (value != engine_quoted(text, len))
            abort();
    } else {
        std::string kept = engine_quoted(text, value_cap_len(text, len, WYR_TEXT_CAP));
        kept.insert(kept.size() - 1, WYR_CUT_MARKER);
        if (value != kept)
            abort();
    }
    free(text);
    return 0;
}
