/* What curl sends of a request header list element, line by line. */
#include "instrumentation/curl_lines.h"
#include "wyr_strings.h"

#include <string.h>

namespace {

/* curl's white space, skipped after a header's colon. */
inline bool curl_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

inline bool blank(char c)
{
    return c == ' ' || c == '\t';
}

/* Whether only curl's white space follows position `from`. */
bool only_space_from(const char *text, size_t len, size_t from)
{
    for (size_t i = from; i < len; i++) {
        if (!curl_space(text[i])) {
            return false;
        }
    }
    return true;
}

inline bool line_end(char c)
{
    return c == '\r' || c == '\n';
}

} // namespace

curl_element_form curl_element_form_of(const char *text, size_t len)
{
    if (!text || len == 0) {
        return CURL_ELEMENT_NOT_SENT;
    }
    const char *colon = (const char *)memchr(text, ':', len);
    if (colon) {
        if (colon == text || only_space_from(text, len, (size_t)(colon - text) + 1)) {
            return CURL_ELEMENT_NOT_SENT;
        }
        return CURL_ELEMENT_SENT;
    }
    /* Without a colon only a text whose one semicolon ends it is sent. */
    const char *semicolon = (const char *)memchr(text, ';', len);
    return semicolon == text + len - 1 ? CURL_ELEMENT_EMPTY_VALUE : CURL_ELEMENT_NOT_SENT;
}

bool curl_wire_line_next(const char *text, size_t len, size_t *offset, curl_wire_line *line)
{
    /* An offset past the end means the last line has been given. */
    if (!text || *offset > len) {
        return false;
    }
    size_t start = *offset;
    size_t end = start;
    while (end < len && !line_end(text[end])) {
        end++;
    }
    line->text = text + start;
    line->len = end - start;
    if (end == len) {
        *offset = len + 1;
    } else {
        /* CR LF is one line end; a lone CR or LF is one too. */
        *offset = end + (text[end] == '\r' && end + 1 < len && text[end + 1] == '\n' ? 2 : 1);
    }
    return true;
}

int header_line_is_trace_header(const char *line, size_t len)
{
    if (!line) {
        return 0;
    }
    /* curl takes the name before the first ":"; a line without one that ends in ";"
     * sends the name before it with an empty value. A line that starts with blanks
     * continues the previous header for some servers and is a header of its own for
     * others: its name counts without them. */
    const char *sep = (const char *)memchr(line, ':', len);
    if (!sep) {
        sep = (const char *)memchr(line, ';', len);
    }
    if (!sep) {
        return 0;
    }
    size_t name_start = 0;
    size_t name_end = (size_t)(sep - line);
    while (name_start < name_end && blank(line[name_start])) {
        name_start++;
    }
    while (name_end > name_start && blank(line[name_end - 1])) {
        name_end--;
    }
    size_t name_len = name_end - name_start;
    static const char *const names[] = {TRACE_HEADER_ID, TRACE_HEADER_PARENT, TRACE_HEADER_ORIGIN};
    for (const char *name : names) {
        if (strlen(name) == name_len && strnicmp_safe(line + name_start, name, name_len) == 0) {
            return 1;
        }
    }
    return 0;
}

size_t curl_element_without_trace_lines(const char *text, size_t len, char *out)
{
    curl_element_form form = curl_element_form_of(text, len);
    if (form == CURL_ELEMENT_NOT_SENT) {
        return CURL_LINES_UNCHANGED;
    }
    if (form == CURL_ELEMENT_EMPTY_VALUE) {
        return header_line_is_trace_header(text, len) ? CURL_LINES_DROPPED : CURL_LINES_UNCHANGED;
    }
    /* Every kept line after the first keeps the line end that came before it. */
    size_t written = 0;
    size_t offset = 0;
    size_t before = 0; /* where the line end before this line starts */
    bool dropped = false;
    bool first_kept = true;
    curl_wire_line line;
    while (curl_wire_line_next(text, len, &offset, &line)) {
        size_t line_start = (size_t)(line.text - text);
        if (header_line_is_trace_header(line.text, line.len)) {
            dropped = true;
        } else {
            size_t from = first_kept ? line_start : before;
            size_t count = line_start + line.len - from;
            memcpy(out + written, text + from, count);
            written += count;
            first_kept = false;
        }
        before = line_start + line.len;
    }
    out[written] = 0;
    if (!dropped) {
        return CURL_LINES_UNCHANGED;
    }
    if (curl_element_form_of(out, written) == CURL_ELEMENT_SENT) {
        return written;
    }
    /* A lone "Name:" would take curl's header of that name away instead of sending it
     * empty: "Name;" sends it. */
    const char *colon = (const char *)memchr(out, ':', written);
    if (colon && colon != out && !memchr(out, ';', (size_t)(colon - out)) &&
        only_space_from(out, written, (size_t)(colon - out) + 1)) {
        size_t name_len = (size_t)(colon - out);
        out[name_len] = ';';
        out[name_len + 1] = 0;
        return name_len + 1;
    }
    return CURL_LINES_DROPPED;
}
