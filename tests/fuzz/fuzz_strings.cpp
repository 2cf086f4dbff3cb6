/* The string and header helpers on arbitrary bytes. The input is split at its first NUL
 * into a text and a needle. */
#include "wyr_strings.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string all((const char *)data, size);
    std::string text = all.substr(0, all.find('\0'));
    std::string needle = text.size() < all.size() ? all.substr(text.size() + 1) : std::string();
    needle = needle.substr(0, needle.find('\0'));

    /* Header lines: both parts fit their buffers and are terminated. */
    char name[64], value[256];
    name[0] = value[0] = 0;
    header_split(text.c_str(), name, sizeof name, value, sizeof value);
    if (strlen(name) >= sizeof name || strlen(value) >= sizeof value)
        abort();
    if (text.find(':') != std::string::npos && strncmp(name, text.c_str(), strlen(name)) != 0)
        abort();

    /* Case-blind search within n bytes: a found index lies inside them. */
    for (int32_t n : {0, 1, 7, (int32_t)text.size(), (int32_t)text.size() + 5}) {
        int32_t at = str_index_ci_n(text.c_str(), needle.c_str(), n);
        if (at >= 0 && (size_t)at + needle.size() > text.size())
            abort();
        if (at >= 0 && strnicmp_safe(text.c_str() + at, needle.c_str(), needle.size()) != 0)
            abort();
    }

    /* Secret parameters: the masked text is terminated, its length is the one reported,
     * and it keeps every parameter (as many '&' as the input). */
    for (int url : {0, 1}) {
        size_t out_len = 0;
        char *masked = secret_params_mask(all.data(), all.size(), url, &out_len);
        if (masked) {
            std::string out(masked, out_len);
            if (strlen(masked) > out_len)
                abort();
            if (std::count(out.begin(), out.end(), '&') != std::count(all.begin(), all.end(), '&'))
                abort();
            /* Into a bounded buffer: the same text as far as it fits, and its whole length. */
            size_t room = needle.size();
            std::string bounded(room, '\0');
            if (secret_params_mask_into(all.data(), all.size(), url, &bounded[0], room) != out_len)
                abort();
            if (bounded.compare(0, std::min(room, out_len), out, 0, std::min(room, out_len)) != 0)
                abort();
            free(masked);
        }
    }
    size_t cut = text_cap_len(all.data(), all.size(), needle.size());
    if (cut > all.size() || cut > needle.size())
        abort();
    return 0;
}
