// Bad input from a status-page visitor: the request head as the listener
// reads it with its Host fields, the same bytes as a Host value, and as a
// player's name through the three escapers and the log's. A parse never
// reads past its span, a head without its end is incomplete until 4096
// bytes and too large from there; every escaped text is valid UTF-8 without
// a control character, and the HTML one without markup or a bidirectional
// override.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/log.h"
#include "fuzz_support.h"
#include "status/status.h"

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

// Valid UTF-8 without a control character (C0, DEL, C1), and on the page
// without markup or a bidirectional override or isolate.
void check_shown(const unsigned char* s, size_t n, bool html) {
    for (size_t i = 0; i < n;) {
        uint32_t code_point = 0;
        const size_t k = fuzz_utf8_length(s + i, n - i, &code_point);
        check(k != 0);
        check(code_point >= 0x20 && !(code_point >= 0x7F && code_point <= 0x9F));
        if (html)
            check(code_point != '<' && code_point != '>' && code_point != '"' &&
                  code_point != '\'' && !(code_point >= 0x202A && code_point <= 0x202E) &&
                  !(code_point >= 0x2066 && code_point <= 0x2069));
        i += k;
    }
}

void check_escaped(const StatusText* t, bool html) {
    check(!t->failed);
    check_shown(reinterpret_cast<const unsigned char*>(t->data ? t->data : ""), t->length, html);
}

// The log's escape: within its capacity, valid UTF-8 without a control
// character, whatever the capacity cuts.
void check_log_escape(const uint8_t* data, size_t size) {
    char out[512];
    const size_t capacity = size % sizeof out;
    const size_t n = log_escape(out, capacity, reinterpret_cast<const char*>(data), size);
    if (capacity == 0) {
        check(n == 0);
        return;
    }
    check(n < capacity && out[n] == '\0');
    check_shown(reinterpret_cast<const unsigned char*>(out), n, false);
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
    check_log_escape(copy.data(), copy.size());
    return 0;
}
