/* What curl sends of a request header list element, line by line. */
#include "instrumentation/curl_lines.h"
#include "wyr_strings.h"

#include <string.h>

namespace {

/* The white space older curl versions skip after a header's colon. */
inline bool curl_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

inline bool blank(char c)
{
    return c == ' ' || c == '\t';
}

inline bool line_end(char c)
{
    return c == '\r' || c == '\n';
}

/* Whether older curl versions find a value after the colon at `colon`. */
bool value_by_older_curl(const char *text, size_t len, size_t colon)
{
    for (size_t i = colon + 1; i < len; i++) {
        if (!curl_space(text[i])) {
            return true;
        }
    }
    return false;
}

/* Whether newer curl versions find one: blanks skipped, a line end is the value's end. */
bool value_by_newer_curl(const char *text, size_t len, size_t colon)
{
    size_t i = colon + 1;
    while (i < len && blank(text[i])) {
        i++;
    }
    return i < len && !line_end(text[i]);
}

/* The kept lines of an element, made into elements every curl sends as they are. */
struct parts_writer {
    char *out;
    curl_element_part *parts;
    int count;
    size_t written;
    size_t open_start;    /* where the element being written starts */
    const char *open_sep; /* the line end before its first line */
    size_t open_sep_len;
    bool open;          /* an element is being written */
    bool has_value;     /* ... and its first colon has a value after it */
    bool last_is_empty; /* the last element written is a "Name;" */
};

void append(parts_writer *w, const char *bytes, size_t n)
{
    memcpy(w->out + w->written, bytes, n);
    w->written += n;
}

void close_part(parts_writer *w, bool empty_value)
{
    w->parts[w->count].start = w->open_start;
    w->parts[w->count].len = w->written - w->open_start;
    w->count++;
    w->open = false;
    w->has_value = false;
    w->last_is_empty = empty_value;
}

/* A line goes on with the element being written, after the line end it had before it. */
void add_line(parts_writer *w, const char *sep, size_t sep_len, const char *line, size_t len)
{
    const char *colon = w->has_value ? NULL : (const char *)memchr(line, ':', len);
    if (colon && colon == line && !w->open) {
        /* ": x" cannot start an element (no curl sends one), nor is it a header. */
        return;
    }
    if (!w->open) {
        w->open = true;
        w->open_start = w->written;
        w->open_sep = sep;
        w->open_sep_len = sep_len;
    } else {
        append(w, sep, sep_len);
    }
    if (!colon) {
        append(w, line, len);
        return;
    }
    size_t at = (size_t)(colon - line);
    if (value_by_newer_curl(line, len, at) && value_by_older_curl(line, len, at)) {
        append(w, line, len);
        w->has_value = true;
        return;
    }
    if (!memchr(w->out + w->open_start, ';', w->written - w->open_start) && !memchr(line, ';', at)) {
        /* "Name:" with nothing after it: "Name;" sends just that, and the element ends. */
        append(w, line, at);
        append(w, ";", 1);
        close_part(w, true);
        return;
    }
    /* A line no curl sends as the start of an element: it waits for a value. */
    append(w, line, len);
}

} // namespace

curl_element_form curl_element_form_of(const char *text, size_t len)
{
    if (!text || len == 0) {
        return CURL_ELEMENT_NOT_SENT;
    }
    const char *colon = (const char *)memchr(text, ':', len);
    if (colon) {
        if (colon == text) {
            return CURL_ELEMENT_NOT_SENT;
        }
        size_t at = (size_t)(colon - text);
        bool older = value_by_older_curl(text, len, at);
        bool newer = value_by_newer_curl(text, len, at);
        if (older && newer) {
            return CURL_ELEMENT_SENT;
        }
        return older || newer ? CURL_ELEMENT_VARIES : CURL_ELEMENT_NOT_SENT;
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

bool curl_element_starts_folded(const char *text, size_t len)
{
    return curl_element_form_of(text, len) != CURL_ELEMENT_NOT_SENT && blank(text[0]);
}

bool curl_element_may_be_left_out(const char *text, size_t len)
{
    static const char *const names[] = {
        "Authorization:",     "Cookie:", "Content-Type:", "Content-Length:", "Connection:",
        "Transfer-Encoding:", "Host:"};
    for (const char *name : names) {
        size_t n = strlen(name);
        if (len >= n && strnicmp_safe(text, name, n) == 0) {
            return true;
        }
    }
    return false;
}

bool curl_element_ends_headers(const char *text, size_t len)
{
    if (curl_element_form_of(text, len) == CURL_ELEMENT_NOT_SENT) {
        return false;
    }
    size_t offset = 0;
    curl_wire_line line;
    while (curl_wire_line_next(text, len, &offset, &line)) {
        if (line.len == 0) {
            return true;
        }
    }
    return false;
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

int curl_element_without_trace_lines(const char *text, size_t len, char *out, curl_element_part *parts)
{
    curl_element_form form = curl_element_form_of(text, len);
    if (form == CURL_ELEMENT_NOT_SENT) {
        return CURL_LINES_UNCHANGED;
    }
    bool any_trace = false;
    size_t offset = 0;
    curl_wire_line line;
    while (curl_wire_line_next(text, len, &offset, &line)) {
        any_trace = any_trace || header_line_is_trace_header(line.text, line.len);
    }
    if (!any_trace) {
        return CURL_LINES_UNCHANGED;
    }
    if (form != CURL_ELEMENT_SENT) {
        /* "traceparent;" is a trace line; one that only some curl versions send goes
         * with its trace lines rather than send them beside the agent's. */
        return 0;
    }
    parts_writer w = {out, parts, 0, 0, 0, "", 0, false, false, false};
    const char *sep = "";
    size_t sep_len = 0;
    offset = 0;
    while (curl_wire_line_next(text, len, &offset, &line)) {
        if (!header_line_is_trace_header(line.text, line.len)) {
            add_line(&w, sep, sep_len, line.text, line.len);
        }
        /* The line end after this line, for the next kept line. */
        size_t end = (size_t)(line.text - text) + line.len;
        sep = text + end;
        sep_len = offset <= len ? offset - end : 0;
    }
    if (w.open) {
        if (w.has_value) {
            close_part(&w, false);
        } else if (w.count > 0 && !w.last_is_empty) {
            /* Lines without a value of their own go on with the element before them. */
            size_t rest = w.written - w.open_start;
            memmove(w.out + w.open_start + w.open_sep_len, w.out + w.open_start, rest);
            memcpy(w.out + w.open_start, w.open_sep, w.open_sep_len);
            w.parts[w.count - 1].len += w.open_sep_len + rest;
            w.written = w.open_start + w.open_sep_len + rest;
        } else {
            w.written = w.open_start;
        }
    }
    out[w.written] = 0;
    return w.count;
}
