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

void check_escaped(const StatusText* t, bool html) {
    check(!t->failed);
    const unsigned char* s = reinterpret_cast<const unsigned char*>(t->data ? t->data : "");
    for (size_t i = 0; i < t->length;) {
        unsigned char c = s[i];
        check(c >= 0x20 && c != 0x7F);
        if (html) check(c != '<' && c != '>' && c != '"' && c != '\'');
        if (c < 0x80) {
            i++;
            continue;
        }
        // Latin-1 from 0xA0 becomes two bytes, C2..C3 then a continuation.
        check((c == 0xC2 || c == 0xC3) && i + 1 < t->length && (s[i + 1] & 0xC0) == 0x80);
        check(!(c == 0xC2 && s[i + 1] < 0xA0));
        i += 2;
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
