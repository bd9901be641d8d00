// The status listener's request parser: the request line of an HTTP/1.x
// head and its Host fields; the other header fields are read past.
#include <cstring>

#include "status/status.h"

namespace {

// Offset just after the blank line that ends the head ("\r\n\r\n", or
// "\n\n" from a sloppy client), or 0 while there is none.
size_t head_end(const uint8_t* p, size_t n) {
    // Stopping at i + 1 < n keeps both lookaheads inside the buffer. In "GET / HTTP/1.1\r\n\r\n"
    // the '\n' at 15 is followed by "\r\n", so the result is 18, the full length.
    for (size_t i = 0; i + 1 < n; i++) {
        if (p[i] != '\n') continue;
        if (p[i + 1] == '\n') return i + 2;
        if (i + 2 < n && p[i + 1] == '\r' && p[i + 2] == '\n') return i + 3;
    }
    return 0;
}

bool is_token_char(uint8_t c) {
    // strchr also matches the terminating NUL of its string, so without the c != 0 test a zero
    // byte would pass as a token character.
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           (c != 0 && strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

// The length is compared first, so a mere prefix never matches and memcmp stays inside both
// strings; p needs no terminator.
bool span_is(const uint8_t* p, size_t n, const char* text) {
    return n == strlen(text) && memcmp(p, text, n) == 0;
}

char lower(uint8_t c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
}

bool span_is_nocase(const uint8_t* p, size_t n, const char* text) {
    if (n != strlen(text)) return false;
    for (size_t i = 0; i < n; i++)
        if (lower(p[i]) != lower(static_cast<uint8_t>(text[i]))) return false;
    return true;
}

bool is_digit(uint8_t c) {
    return c >= '0' && c <= '9';
}

// Four decimal groups of one to three digits, each at most 255.
bool is_dotted_quad(const uint8_t* p, size_t n) {
    size_t i = 0;
    for (int group = 0; group < 4; group++) {
        if (group > 0) {
            if (i == n || p[i] != '.') return false;
            i++;
        }
        uint32_t v = 0;
        size_t digits = 0;
        // A fourth digit is read only so that the check below can reject it. The cap also holds v
        // to 9999, so a long digit run cannot overflow it.
        while (i < n && is_digit(p[i]) && digits < 4) {
            v = v * 10 + static_cast<uint32_t>(p[i] - '0');
            i++;
            digits++;
        }
        if (digits == 0 || digits > 3 || v > 255) return false;
    }
    // Trailing bytes fail here: "1.2.3.4.5" leaves i at 7 with n at 9.
    return i == n;
}

// Finds the Host fields of the header lines in [p, p + end).
void read_hosts(const uint8_t* p, size_t end, StatusRequest* out) {
    size_t line = 0;
    while (line < end && p[line] != '\n') line++;
    line++;  // past the request line
    while (line < end) {
        size_t stop = line;
        while (stop < end && p[stop] != '\n') stop++;
        size_t colon = line;
        while (colon < stop && p[colon] != ':') colon++;
        // A line without a colon leaves colon == stop and is passed over, as the blank line is.
        if (colon < stop && span_is_nocase(p + line, colon - line, "host")) {
            size_t a = colon + 1, b = stop;
            while (a < b && (p[a] == ' ' || p[a] == '\t')) a++;
            while (b > a && (p[b - 1] == ' ' || p[b - 1] == '\t' || p[b - 1] == '\r')) b--;
            // Every Host field is counted, even an empty one, but only the first is recorded, as
            // an offset from p. The count lets a caller tell none, one and several apart.
            if (out->host_count++ == 0) {
                out->host_at = a;
                out->host_length = b - a;
            }
        }
        line = stop + 1;
    }
}

}  // namespace

// Splits host into a name and an optional port, checks the port's form, then accepts a bracketed
// literal, a dotted quad, "localhost" or an entry of names, ignoring ASCII case.
bool status_host_allowed(const uint8_t* host, size_t n, const char (*names)[STATUS_HOST_NAME_SIZE],
                         uint32_t name_count) {
    if (n == 0) return false;
    size_t name_length = n;
    if (host[0] == '[') {
        size_t close = 1;
        while (close < n && host[close] != ']') close++;
        if (close == n || close == 1) return false;
        for (size_t i = 1; i < close; i++) {
            const uint8_t c = host[i];
            if (!is_digit(c) && !(lower(c) >= 'a' && lower(c) <= 'f') && c != ':' && c != '.')
                return false;
        }
        // The name keeps its brackets: "[::1]:8080" has close at 4, so name_length is 5 and four
        // port digits remain.
        name_length = close + 1;
    } else {
        for (size_t i = 0; i < n; i++) {
            if (host[i] == ':') {
                name_length = i;
                break;
            }
        }
    }
    // ":port": one to five digits.
    if (name_length < n) {
        if (host[name_length] != ':') return false;
        const size_t digits = n - name_length - 1;
        if (digits == 0 || digits > 5) return false;
        for (size_t i = name_length + 1; i < n; i++)
            if (!is_digit(host[i])) return false;
    }
    if (host[0] == '[') return true;
    if (is_dotted_quad(host, name_length)) return true;
    if (span_is_nocase(host, name_length, "localhost")) return true;
    // Empty entries must be skipped: a host of ":80" has a name of length 0 and would otherwise
    // match one.
    for (uint32_t i = 0; i < name_count; i++)
        if (names[i][0] != '\0' && span_is_nocase(host, name_length, names[i])) return true;
    return false;
}

StatusParseResult status_parse_request(const uint8_t* p, size_t n, StatusRequest* out) {
    *out = StatusRequest{};
    size_t end = head_end(p, n);
    // The size limit applies only while the head is unfinished; more bytes may still complete a
    // shorter one.
    if (end == 0) return n >= STATUS_REQUEST_MAX ? STATUS_PARSE_TOO_LARGE : STATUS_PARSE_INCOMPLETE;
    // This scan needs no bound, because a nonzero end guarantees a '\n' in the buffer.
    size_t line_end = 0;
    while (p[line_end] != '\n') line_end++;
    size_t line_length = line_end > 0 && p[line_end - 1] == '\r' ? line_end - 1 : line_end;

    // METHOD SP TARGET SP HTTP/1.x, single spaces.
    size_t i = 0;
    while (i < line_length && is_token_char(p[i])) i++;
    size_t method_length = i;
    if (method_length == 0 || i == line_length || p[i] != ' ') return STATUS_PARSE_BAD;
    // The target takes bytes 0x21 to 0x7E. A second space after the method gives it length 0,
    // which is rejected below.
    size_t target_at = ++i;
    while (i < line_length && p[i] > ' ' && p[i] < 0x7F) i++;
    size_t target_length = i - target_at;
    if (target_length == 0 || i == line_length || p[i] != ' ') return STATUS_PARSE_BAD;
    size_t version_at = i + 1;
    // This cannot wrap: i is below line_length here, so version_at is at most line_length.
    size_t version_length = line_length - version_at;
    if (version_length != 8 || memcmp(p + version_at, "HTTP/1.", 7) != 0 ||
        p[version_at + 7] < '0' || p[version_at + 7] > '9')
        return STATUS_PARSE_BAD;
    const uint8_t* target = p + target_at;
    if (target[0] != '/') return STATUS_PARSE_BAD;

    // Methods are case-sensitive, so "get" yields STATUS_PARSE_METHOD. Syntax was checked first,
    // so a malformed line is BAD whatever its method.
    if (span_is(p, method_length, "HEAD")) {
        out->head = true;
    } else if (!span_is(p, method_length, "GET")) {
        return STATUS_PARSE_METHOD;
    }
    // The query is left out of the match: "/metrics?x=1" compares only its first 8 bytes.
    size_t path_length = 0;
    while (path_length < target_length && target[path_length] != '?') path_length++;
    if (span_is(target, path_length, "/")) {
        out->route = STATUS_ROUTE_PAGE;
    } else if (span_is(target, path_length, "/status.json")) {
        out->route = STATUS_ROUTE_JSON;
    } else if (span_is(target, path_length, "/metrics")) {
        out->route = STATUS_ROUTE_METRICS;
    } else {
        // An unknown path still parses as OK; the caller learns of it from the route.
        out->route = STATUS_ROUTE_NOT_FOUND;
    }
    // Hosts are only collected here, not judged, and the earlier returns leave them unread.
    read_hosts(p, end, out);
    return STATUS_PARSE_OK;
}
