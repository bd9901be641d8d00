// The status listener's request parser: the request line of an HTTP/1.x
// head; the header fields are read past, not used.
#include <cstring>

#include "status/status.h"

namespace {

// Offset just after the blank line that ends the head ("\r\n\r\n", or
// "\n\n" from a sloppy client), or 0 while there is none.
size_t head_end(const uint8_t* p, size_t n) {
    for (size_t i = 0; i + 1 < n; i++) {
        if (p[i] != '\n') continue;
        if (p[i + 1] == '\n') return i + 2;
        if (i + 2 < n && p[i + 1] == '\r' && p[i + 2] == '\n') return i + 3;
    }
    return 0;
}

bool is_token_char(uint8_t c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           (c != 0 && strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

bool span_is(const uint8_t* p, size_t n, const char* text) {
    return n == strlen(text) && memcmp(p, text, n) == 0;
}

}  // namespace

StatusParseResult status_parse_request(const uint8_t* p, size_t n, StatusRequest* out) {
    *out = StatusRequest{};
    size_t end = head_end(p, n);
    if (end == 0) return n >= STATUS_REQUEST_MAX ? STATUS_PARSE_TOO_LARGE : STATUS_PARSE_INCOMPLETE;
    size_t line_end = 0;
    while (p[line_end] != '\n') line_end++;
    size_t line_length = line_end > 0 && p[line_end - 1] == '\r' ? line_end - 1 : line_end;

    // METHOD SP TARGET SP HTTP/1.x, single spaces.
    size_t i = 0;
    while (i < line_length && is_token_char(p[i])) i++;
    size_t method_length = i;
    if (method_length == 0 || i == line_length || p[i] != ' ') return STATUS_PARSE_BAD;
    size_t target_at = ++i;
    while (i < line_length && p[i] > ' ' && p[i] < 0x7F) i++;
    size_t target_length = i - target_at;
    if (target_length == 0 || i == line_length || p[i] != ' ') return STATUS_PARSE_BAD;
    size_t version_at = i + 1;
    size_t version_length = line_length - version_at;
    if (version_length != 8 || memcmp(p + version_at, "HTTP/1.", 7) != 0 ||
        p[version_at + 7] < '0' || p[version_at + 7] > '9')
        return STATUS_PARSE_BAD;
    const uint8_t* target = p + target_at;
    if (target[0] != '/') return STATUS_PARSE_BAD;

    if (span_is(p, method_length, "HEAD")) {
        out->head = true;
    } else if (!span_is(p, method_length, "GET")) {
        return STATUS_PARSE_METHOD;
    }
    size_t path_length = 0;
    while (path_length < target_length && target[path_length] != '?') path_length++;
    if (span_is(target, path_length, "/")) {
        out->route = STATUS_ROUTE_PAGE;
    } else if (span_is(target, path_length, "/status.json")) {
        out->route = STATUS_ROUTE_JSON;
    } else if (span_is(target, path_length, "/metrics")) {
        out->route = STATUS_ROUTE_METRICS;
    } else {
        out->route = STATUS_ROUTE_NOT_FOUND;
    }
    return STATUS_PARSE_OK;
}
