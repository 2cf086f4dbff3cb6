/*
 * What curl sends of the elements of a request header list, and which of those lines
 * are the trace headers. Engine-free.
 *
 * curl sends an element's text (up to its first NUL) as it stands when the text before
 * its first ":" is not empty and something other than white space follows that colon;
 * without a colon, "Name;" followed by nothing but white space sends "Name:" with an
 * empty value. Anything else is not sent ("Name:" alone takes away curl's own header of
 * that name). The text sent may hold line ends: each starts a line of its own on the wire.
 */
#ifndef WYR_CURL_LINES_H
#define WYR_CURL_LINES_H
#include <stddef.h>

#define TRACE_HEADER_ID "X-Orvekt-Id"
#define TRACE_HEADER_PARENT "traceparent"
#define TRACE_HEADER_ORIGIN "X-Orvekt-Origin"

enum curl_element_form {
    CURL_ELEMENT_NOT_SENT,
    CURL_ELEMENT_SENT,        /* the text as it stands */
    CURL_ELEMENT_EMPTY_VALUE, /* "Name;": the name and a colon */
};

/* How curl sends an element whose text is `len` bytes (the caller passes the length up
 * to the first NUL). */
curl_element_form curl_element_form_of(const char *text, size_t len);

/* One line of a sent element as it goes on the wire: its bytes without the line end. */
struct curl_wire_line {
    const char *text;
    size_t len;
};

/* The line that starts at *offset (a CR, an LF or CR LF ends a line); *offset moves past
 * its end. False once the text is used up. */
bool curl_wire_line_next(const char *text, size_t len, size_t *offset, curl_wire_line *line);

/* 1 when the line's name (the text before its first ":", or before a ";" when it has no
 * colon, blanks around it dropped) is one of the three trace header names, in any case.
 * Lines that merely mention a name are the application's own. */
int header_line_is_trace_header(const char *line, size_t len);

/* The element less its trace header lines, as curl is to be given it, written to `out`
 * (room for `len` + 1 bytes, NUL-terminated). Returns CURL_LINES_UNCHANGED when nothing is
 * taken out (or curl does not send the element), CURL_LINES_DROPPED when nothing of it is
 * left to send, else the length written. What is left keeps every other line's bytes; a
 * lone "Name:" left of a sent element becomes "Name;", which curl still sends as "Name:". */
#define CURL_LINES_UNCHANGED ((size_t)-1)
#define CURL_LINES_DROPPED ((size_t)0)
size_t curl_element_without_trace_lines(const char *text, size_t len, char *out);

#endif
