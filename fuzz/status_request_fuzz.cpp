// Bad input from a status-page visitor: the request head as the listener
// reads it with its Host fields, the same bytes as a Host value, and as a
// player's name through the three escapers. A parse never reads past its span, a head without its end is
// incomplete until 4096 bytes and too large from there; every escaped text
// is valid UTF-8 without a raw control byte, and the HTML one without markup.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "status/status.h"

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

// The code point of the valid UTF-8 sequence at s[i], and its length; 0 when
// the bytes there are no valid sequence (overlong, a surrogate, past
// U+10FFFF, cut short).
size_t utf8_at(const unsigned char* s, size_t n, size_t i, uint32_t* cp) {
    const unsigned char c = s[i];
    if (c < 0x80) {
        *cp = c;
        return 1;
    }
    size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
    if (len == 0 || c > 0xF4 || i + len > n) return 0;
    uint32_t v = c & (0x7F >> len);
    for (size_t k = 1; k < len; k++) {
        if ((s[i + k] & 0xC0) != 0x80) return 0;
        v = (v << 6) | (s[i + k] & 0x3F);
    }
    static const uint32_t least[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (v < least[len] || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
    *cp = v;
    return len;
}

// Valid UTF-8 with no control character (C0, DEL, C1); in HTML no markup
// and none of the bidirectional overrides and isolates.
void check_escaped(const StatusText* t, bool html) {
    check(!t->failed);
    const unsigned char* s = reinterpret_cast<const unsigned char*>(t->data ? t->data : "");
    for (size_t i = 0; i < t->length;) {
        uint32_t cp = 0;
        const size_t len = utf8_at(s, t->length, i, &cp);
        check(len != 0);
        check(cp >= 0x20 && cp != 0x7F && !(cp >= 0x80 && cp <= 0x9F));
        if (html) {
            check(cp != '<' && cp != '>' && cp != '"' && cp != '\'');
            check(!(cp >= 0x202A && cp <= 0x202E) && !(cp >= 0x2066 && cp <= 0x2069));
        }
        i += len;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Exactly the bytes given, so that a read past them is caught.
    std::vector<uint8_t> copy(data, data + size);
    StatusRequest request;
    StatusParseResult r = status_parse_request(copy.data(), copy.size(), &request);
    check(r >= STATUS_PARSE_OK && r <= STATUS_PARSE_TOO_LARGE);
    if (r == STATUS_PARSE_OK) {
        check(request.route <= STATUS_ROUTE_METRICS);
        if (request.host_count > 0) {
            check(request.host_at <= size && request.host_length <= size - request.host_at);
            std::vector<uint8_t> host(copy.begin() + static_cast<long>(request.host_at),
                                      copy.begin() + static_cast<long>(request.host_at +
                                                                       request.host_length));
            status_host_allowed(host.data(), host.size(), nullptr, 0);
        }
    }
    const char names[STATUS_HOST_NAMES][STATUS_HOST_NAME_SIZE] = {"stats.example.org", "", "", ""};
    status_host_allowed(copy.data(), copy.size(), names, 1);
    if (r == STATUS_PARSE_TOO_LARGE) check(size >= STATUS_REQUEST_MAX);

    std::vector<char> name(data, data + size);
    name.push_back('\0');
    StatusText t{};
    text_html(&t, name.data());
    check_escaped(&t, true);
    text_reset(&t);
    text_json(&t, name.data());
    check_escaped(&t, false);
    text_reset(&t);
    text_label(&t, name.data());
    check_escaped(&t, false);
    text_free(&t);
    return 0;
}
