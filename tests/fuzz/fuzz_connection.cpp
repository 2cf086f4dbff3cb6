/* The connection-text password stripper. Arbitrary bytes in either form (the first byte
 * chooses it) give a terminated text no longer than the input (but for a "uri:" DSN, whose
 * URL's secret query values read "[masked]"); and a password made of the input's letters
 * and digits, set in each usual way, never survives while the host does. */
#include "instrumentation/connection_string.h"

#include <ctype.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>

static void check_removed(const std::string &text, connection_text_form form, const std::string &secret)
{
    char *out = connection_text_without_password(text.data(), text.size(), form);
    if (!out)
        abort();
    if (strstr(out, secret.c_str()) || !strstr(out, "dbhost"))
        abort();
    free(out);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    connection_text_form form = (data[0] & 1) ? CONNECTION_TEXT_POSTGRES : CONNECTION_TEXT_PDO_DSN;
    const char *text = (const char *)data + 1;
    size_t length = size - 1;
    char *out = connection_text_without_password(text, length, form);
    if (!out)
        abort();
    size_t start = 0;
    while (start < length && isspace((unsigned char)text[start]))
        start++;
    bool uri = length - start >= 4 && strncasecmp(text + start, "uri:", 4) == 0;
    if (strlen(out) > length && !(uri && form == CONNECTION_TEXT_PDO_DSN))
        abort();
    free(out);

    std::string secret = "Zq";
    for (size_t i = 1; i < size; i++) {
        unsigned char c = data[i];
        if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
            secret += (char)c;
    }
    check_removed("mysql:host=dbhost;password=" + secret + ";dbname=x", CONNECTION_TEXT_PDO_DSN, secret);
    check_removed("sqlsrv:Server=dbhost;PWD={" + secret + "}", CONNECTION_TEXT_PDO_DSN, secret);
    check_removed("pgsql:host=dbhost;password=" + secret, CONNECTION_TEXT_PDO_DSN, secret);
    check_removed("pgsql:host=dbhost;Pwd=" + secret, CONNECTION_TEXT_PDO_DSN, secret);
    check_removed("host=dbhost password = '" + secret + "' dbname=x", CONNECTION_TEXT_POSTGRES, secret);
    check_removed("postgresql://user:" + secret + "@dbhost/x", CONNECTION_TEXT_POSTGRES, secret);
    check_removed("postgres://dbhost/x?password=" + secret, CONNECTION_TEXT_POSTGRES, secret);
    check_removed("uri:http://user:" + secret + "@dbhost/dsn", CONNECTION_TEXT_PDO_DSN, secret);
    check_removed("uri:file:///dbhost/DATA:;base64," + secret, CONNECTION_TEXT_PDO_DSN, secret);
    return 0;
}
