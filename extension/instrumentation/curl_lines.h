/*
 * What curl sends of the elements of a request header list, and which of those lines
 * are the trace headers. Engine-free.
 *
 * curl sends an element's text (up to its first NUL) as it stands when the text before
 * its first ":" is not empty and a value follows that colon; without a colon, "Name;"
 * (the semicolon last) sends "Name:" with an empty value. Anything else is not sent
 * ("Name:" alone takes away curl's own header of that name). What counts as a value
 * differs between curl versions: older ones skip all white space after the colon, line
 * ends included, so "Name:\r\nOther: 1" is sent; newer ones skip blanks only and take a
 * line end there for an empty value, so it is not. The text sent may hold line ends: each
 * starts a line of its own on the wire.
 */
#ifndef WYR_CURL_LINES_H
#define WYR_CURL_LINES_H
#include <stddef.h>

#define TRACE_HEADER_ID "X-Orvekt-Id"
#define TRACE_HEADER_PARENT "traceparent"
#define TRACE_HEADER_ORIGIN "X-Orvekt-Origin"

enum curl_element_form {
    CURL_ELEMENT_NOT_SENT,
    CURL_ELEMENT_SENT,        /* the text as it stands, by every curl */
    CURL_ELEMENT_EMPTY_VALUE, /* "Name;": the name and a colon */
    CURL_ELEMENT_VARIES,      /* sent by some curl versions only */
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

/* Whether curl sends the element (by some version at least) starting with a blank or a
 * tab: a line that, on the wire, continues the line before it for servers that fold. */
bool curl_element_starts_folded(const char *text, size_t len);
/* Whether curl leaves the element out in some transfers although it would send it: its
 * own handling of these headers (an Authorization or Cookie line is not sent to another
 * host a redirect leads to; Content-Type, Content-Length, Connection, Transfer-Encoding
 * and Host lines give way to curl's own in some requests). */
bool curl_element_may_be_left_out(const char *text, size_t len);
/* Whether curl sends the element (by some version at least) with an empty line in it or
 * after it: the end of the request's header lines, whatever comes after going out as body. */
bool curl_element_ends_headers(const char *text, size_t len);

/* One element of what an element becomes: `len` bytes at `start` of the output. */
struct curl_element_part {
    size_t start;
    size_t len;
};

/* The element less its trace header lines, as the elements curl is to be given instead:
 * written to `out` (room for `len` + 1 bytes), described by `parts` (room for `len` + 1).
 * Returns CURL_LINES_UNCHANGED when nothing is taken out (or curl does not send the
 * element), 0 when nothing of it is left to send (also for an element with trace lines
 * that only some curl versions send), else the number of parts. What is left sends every
 * other line with its bytes, by every curl: it is one element where it can be, and is cut
 * where a line "Name:" would otherwise read as an empty value ("Name;" sends it). */
#define CURL_LINES_UNCHANGED (-1)
int curl_element_without_trace_lines(const char *text, size_t len, char *out, curl_element_part *parts);

#endif
