// The status listener's request parser, the escapers of outside text and
// the configuration's status line.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/config.h"
#include "sim/test_support.h"
#include "status/status.h"

namespace {

// The pointer and length go over as they are, with no terminator implied. A NUL inside the text,
// as in the "G\0T" case, therefore reaches the parser, and a head cut short with substr ends
// exactly at the cut.
StatusParseResult parse(const std::string& text, StatusRequest* out) {
    return status_parse_request(reinterpret_cast<const uint8_t*>(text.data()), text.size(), out);
}

// Runs one escaper on a fresh text and returns what it wrote as an owned string. The input goes in
// as a C string, so it ends at its first NUL; a byte of value 0 can't be tested through here.
std::string escaped(void (*escape)(StatusText*, const char*), const std::string& in) {
    StatusText t{};
    escape(&t, in.c_str());
    // The copy has to come before text_free, which gives up the buffer. Data may still be null
    // when nothing was written, and that counts as an empty result.
    std::string out = t.data ? std::string(t.data, t.length) : std::string();
    text_free(&t);
    return out;
}

}  // namespace

TEST(StatusRequest, RoutesMethodsAndMalformedHeads) {
    struct Case {
        std::string text;
        StatusParseResult result;
        uint8_t route;
        bool head;
    };
    // The head ends at an empty line, with \r\n or bare \n. Until then a sound beginning is
    // INCOMPLETE, since more bytes may follow, while a wrong version or a doubled space is BAD. A
    // path nobody serves still parses as OK, with the not-found route: /metrics?x=1 loses its
    // query and matches, /metricsx does not. The NUL case needs its explicit length of 18, because
    // a plain literal would end after the G.
    const Case cases[] = {
        {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", STATUS_PARSE_OK, STATUS_ROUTE_PAGE, false},
        {"GET /status.json HTTP/1.0\r\n\r\n", STATUS_PARSE_OK, STATUS_ROUTE_JSON, false},
        {"HEAD /metrics HTTP/1.1\r\n\r\n", STATUS_PARSE_OK, STATUS_ROUTE_METRICS, true},
        {"GET /metrics?x=1 HTTP/1.1\n\n", STATUS_PARSE_OK, STATUS_ROUTE_METRICS, false},
        {"GET /metricsx HTTP/1.1\r\n\r\n", STATUS_PARSE_OK, STATUS_ROUTE_NOT_FOUND, false},
        {"GET /../etc/passwd HTTP/1.1\r\n\r\n", STATUS_PARSE_OK, STATUS_ROUTE_NOT_FOUND, false},
        {"POST / HTTP/1.1\r\n\r\n", STATUS_PARSE_METHOD, 0, false},
        {"DELETE /metrics HTTP/1.1\r\n\r\n", STATUS_PARSE_METHOD, 0, false},
        {"get / HTTP/1.1\r\n\r\n", STATUS_PARSE_METHOD, 0, false},
        {"GET / HTTP/1.1\r\nHost: x\r\n", STATUS_PARSE_INCOMPLETE, 0, false},
        {"GET / HTTP/1.1", STATUS_PARSE_INCOMPLETE, 0, false},
        {"", STATUS_PARSE_INCOMPLETE, 0, false},
        {"GET / HTTP/2.0\r\n\r\n", STATUS_PARSE_BAD, 0, false},
        {"GET /  HTTP/1.1\r\n\r\n", STATUS_PARSE_BAD, 0, false},
        {"GET http://x/ HTTP/1.1\r\n\r\n", STATUS_PARSE_BAD, 0, false},
        {"GET\r\n\r\n", STATUS_PARSE_BAD, 0, false},
        {" GET / HTTP/1.1\r\n\r\n", STATUS_PARSE_BAD, 0, false},
        {"GET / HTTP/1.1x\r\n\r\n", STATUS_PARSE_BAD, 0, false},
        {std::string("G\0T / HTTP/1.1\r\n\r\n", 18), STATUS_PARSE_BAD, 0, false},
        {"\x16\x03\x01\x02\x05\x01\x07\x01\xfc\x03\x03\n\n", STATUS_PARSE_BAD, 0, false},
    };
    for (const Case& c : cases) {
        // A new request for each case, so a route left by the case before can't satisfy the
        // checks.
        StatusRequest r{};
        EXPECT_EQ(parse(c.text, &r), c.result) << c.text;
        // For the other results the table's route and head are mere fillers, and what the parser
        // leaves in them is not tested.
        if (c.result != STATUS_PARSE_OK) continue;
        EXPECT_EQ(r.route, c.route) << c.text;
        EXPECT_EQ(r.head, c.head) << c.text;
    }
}

TEST(StatusRequest, AHeadWithoutEndIsTooLargeAtTheLimit) {
    // The 19 bytes before the filler make the text longer than the limit, so both cuts below fall
    // inside the X field and neither holds an empty line.
    std::string text = "GET / HTTP/1.1\r\nX: " + std::string(STATUS_REQUEST_MAX, 'a');
    StatusRequest r{};
    // One byte under the limit could still be completed by the next read. At exactly
    // STATUS_REQUEST_MAX bytes without an end the answer changes, so the limit itself is already
    // too much.
    EXPECT_EQ(parse(text.substr(0, STATUS_REQUEST_MAX - 1), &r), STATUS_PARSE_INCOMPLETE);
    EXPECT_EQ(parse(text.substr(0, STATUS_REQUEST_MAX), &r), STATUS_PARSE_TOO_LARGE);
    // Bytes past the given length are never read.
    std::string whole = "GET / HTTP/1.1\r\n\r\n";
    // With 17 of the 18 bytes the closing line has its \r but not its \n, which is not yet an
    // empty line.
    EXPECT_EQ(parse(whole.substr(0, whole.size() - 1), &r), STATUS_PARSE_INCOMPLETE);
}

// Hostile names stay text in every format, and every page is valid UTF-8.
TEST(StatusEscape, HostileNamesStayText) {
    struct Case {
        std::string name, html, json, label;
    };
    const Case cases[] = {
        {"<img src=x onerror=alert(1)>", "&lt;img src=x onerror=alert(1)&gt;",
         "<img src=x onerror=alert(1)>", "<img src=x onerror=alert(1)>"},
        {"a\"b'c&d", "a&quot;b&#39;c&amp;d", "a\\\"b'c&d", "a\\\"b'c&d"},
        {"back\\slash", "back\\slash", "back\\\\slash", "back\\\\slash"},
        {"line\nbreak\r\t", "line\\x0abreak\\x0d\\x09", "line\\u000abreak\\u000d\\u0009",
         "line\\nbreak\\\\x0d\\\\x09"},
        {"\x1b[31mred", "\\x1b[31mred", "\\u001b[31mred", "\\\\x1b[31mred"},
        {"caf\xe9", "caf\xc3\xa9", "caf\xc3\xa9", "caf\xc3\xa9"},
        {"\x85\x7f\xff", "\\x85\\x7f\xc3\xbf", "\\u0085\\u007f\xc3\xbf", "\\\\x85\\\\x7f\xc3\xbf"},
        {"</script><script>alert(1)</script>",
         "&lt;/script&gt;&lt;script&gt;alert(1)&lt;/script&gt;",
         "</script><script>alert(1)</script>", "</script><script>alert(1)</script>"},
        // Valid UTF-8 stays UTF-8: names in other alphabets read as written.
        {"\xc3\xa9", "\xc3\xa9", "\xc3\xa9", "\xc3\xa9"},
        {"Петр & Анна", "Петр &amp; Анна", "Петр & Анна", "Петр & Анна"},
        {"Ελένη", "Ελένη", "Ελένη", "Ελένη"},
        {"王小明 \xf0\x9f\x98\x80", "王小明 \xf0\x9f\x98\x80", "王小明 \xf0\x9f\x98\x80",
         "王小明 \xf0\x9f\x98\x80"},
        // The C1 controls in UTF-8 are controls all the same.
        {"a\xc2\x85" "b\xc2\x9b", "a\\xc2\\x85b\\xc2\\x9b", "a\\u0085b\\u009b",
         "a\\\\xc2\\\\x85b\\\\xc2\\\\x9b"},
        // On the page, a right-to-left override or isolate would turn the
        // text after the name around.
        {"x\xe2\x80\xaey\xe2\x81\xa6z", "x\\xe2\\x80\\xaey\\xe2\\x81\\xa6z",
         "x\xe2\x80\xaey\xe2\x81\xa6z", "x\xe2\x80\xaey\xe2\x81\xa6z"},
        // Bytes that are no part of valid UTF-8 are read as Latin-1: a lone
        // continuation byte, a cut sequence, an overlong form, a surrogate,
        // a code point beyond U+10FFFF.
        {"\xd0\x9f\x9f\xd0", "\xd0\x9f\\x9f\xc3\x90", "\xd0\x9f\\u009f\xc3\x90",
         "\xd0\x9f\\\\x9f\xc3\x90"},
        {"\xc0\xaf\xed\xa0\x80", "\xc3\x80\xc2\xaf\xc3\xad\xc2\xa0\\x80",
         "\xc3\x80\xc2\xaf\xc3\xad\xc2\xa0\\u0080", "\xc3\x80\xc2\xaf\xc3\xad\xc2\xa0\\\\x80"},
        {"\xf4\x90\x80\x80", "\xc3\xb4\\x90\\x80\\x80", "\xc3\xb4\\u0090\\u0080\\u0080",
         "\xc3\xb4\\\\x90\\\\x80\\\\x80"},
    };
    for (const Case& c : cases) {
        std::string h = escaped(text_html, c.name), j = escaped(text_json, c.name),
                    l = escaped(text_label, c.name);
        EXPECT_EQ(h, c.html) << c.name;
        EXPECT_EQ(j, c.json) << c.name;
        EXPECT_EQ(l, c.label) << c.name;
        // These checks don't lean on the table, so a mistake in an expected string can't let a
        // control or broken UTF-8 pass.
        for (const std::string* s : {&h, &j, &l}) {
            EXPECT_TRUE(valid_utf8(*s)) << c.name;
            // Where char is signed, bytes from 0x80 up are negative. Without the cast they would
            // count as below 0x20, and a correct é would fail.
            for (char ch : *s) EXPECT_FALSE(static_cast<unsigned char>(ch) < 0x20) << c.name;
        }
        // Asked of HTML alone: JSON and labels keep < and the direction override as they are, as
        // the table shows.
        EXPECT_EQ(h.find('<'), std::string::npos);
        EXPECT_EQ(h.find("\xe2\x80\xae"), std::string::npos) << c.name;
    }
    // Every byte value, one at a time, escapes to valid UTF-8 without controls.
    for (int b = 1; b < 256; b++) {
        // The loop starts at 1 because escaped() passes a C string, in which byte 0 would be no
        // input at all.
        std::string one(1, static_cast<char>(b));
        for (auto escape : {text_html, text_json, text_label}) {
            std::string s = escaped(escape, one);
            EXPECT_TRUE(valid_utf8(s)) << b;
            // An escaper that silently dropped a byte would still give valid UTF-8, so the output
            // must also hold something.
            EXPECT_FALSE(s.empty()) << b;
        }
    }
}

TEST(StatusText, GrowsPastItsFirstBlockAndPrintfPieces) {
    StatusText t{};
    std::string expected;
    // The numbers and commas come to 20 + 270 + 3600 + 5000 = 8890 bytes, added at most five at a
    // time.
    for (int i = 0; i < 2000; i++) {
        text_printf(&t, "%d,", i);
        expected += std::to_string(i) + ",";
    }
    // One piece of 3000 bytes, far longer than those of the loop, so the text must make room for a
    // whole formatted result at once.
    std::string big(3000, 'x');
    text_printf(&t, "%s", big.c_str());
    expected += big;
    // Stops the test here, before data and length of a failed text are read.
    ASSERT_FALSE(t.failed);
    EXPECT_EQ(std::string(t.data, t.length), expected);
    text_reset(&t);
    EXPECT_EQ(t.length, 0u);
    text_free(&t);
}

TEST(StatusConfig, StatusLineValues) {
    struct Case {
        const char* value;
        bool ok;
        uint32_t ip;
        uint16_t port;
    };
    const Case cases[] = {
        {"127.0.0.1:27061", true, 0x7F000001, 27061},
        {"0.0.0.0:8080", true, 0, 8080},
        {"10.1.2.3:65535", true, 0x0A010203, 65535},
        {"127.0.0.1:0", false, 0, 0},
        {"127.0.0.1:65536", false, 0, 0},
        {"127.0.0.1:", false, 0, 0},
        {"127.0.0.1", false, 0, 0},
        {":27061", false, 0, 0},
        {"localhost:27061", false, 0, 0},
        {"127.0.0.1:27061 ", false, 0, 0},
        {"127.0.0.1:+1", false, 0, 0},
        {"127.0.0.1:1234567", false, 0, 0},
        {"256.0.0.1:80", false, 0, 0},
        {"1234567890123456789:80", false, 0, 0},
    };
    for (const Case& c : cases) {
        uint32_t ip = 0;
        uint16_t port = 0;
        EXPECT_EQ(config_parse_status(c.value, &ip, &port), c.ok) << c.value;
        if (!c.ok) continue;
        EXPECT_EQ(ip, c.ip) << c.value;
        EXPECT_EQ(port, c.port) << c.value;
    }
}

// The client channel's per-minute counts: a second's bucket is reused once
// a minute has passed, and only the last 60 seconds count.
TEST(StatusWindow, CountsTheLastMinuteOnly) {
    MinuteWindow w{};
    EXPECT_EQ(window_sum(&w, 0), 0u);
    window_add(&w, 1000);
    window_add(&w, 1000);
    window_add(&w, 1030);
    EXPECT_EQ(window_sum(&w, 1030), 3u);
    // At 1059 the window reaches back to second 1000 inclusive, an age of 59.
    EXPECT_EQ(window_sum(&w, 1059), 3u);
    EXPECT_EQ(window_sum(&w, 1060), 1u);  // the two of second 1000 are a minute old
    window_add(&w, 1060);                 // the same bucket as second 1000, started afresh
    // The add of second 1030 is 30 seconds old and still counts, beside the new one. Had the
    // bucket kept its old two, the sum would be 4.
    EXPECT_EQ(window_sum(&w, 1060), 2u);
    EXPECT_EQ(window_sum(&w, 1200), 0u);
    // Seconds near the wrap of the 32-bit tick.
    window_add(&w, 0xFFFFFFFFu);
    EXPECT_EQ(window_sum(&w, 0xFFFFFFFFu), 1u);
    // Across the wrap, 30 - 0xFFFFFFFF is 31 in unsigned 32-bit arithmetic, under a minute.
    // Comparing the seconds by size would lose this count.
    EXPECT_EQ(window_sum(&w, 30), 1u);
}

// The Host values the page answers to: address literals, localhost and the
// status line's names, with or without a port; a rebound name is refused.
TEST(StatusRequest, HostValuesThePageAnswersTo) {
    // The call below passes a count of 1, so just the first slot is in use.
    const char names[STATUS_HOST_NAMES][STATUS_HOST_NAME_SIZE] = {"stats.example.org", "", "", ""};
    struct Case {
        const char* host;
        bool allowed;
    };
    // A name that DNS points at this listener still arrives in Host under its own spelling, so the
    // whole name is compared, ignoring case. A listed name followed by another domain is refused,
    // and so is its parent, example.org. Brackets must hold an IPv6 address, and a colon must be
    // followed by one to five digits and nothing else.
    const Case cases[] = {
        {"127.0.0.1:27061", true},
        {"127.0.0.1", true},
        {"192.0.2.7:80", true},
        {"localhost:27061", true},
        {"LocalHost", true},
        {"[::1]:27061", true},
        {"[::ffff:127.0.0.1]", true},
        {"stats.example.org", true},
        {"STATS.example.org:443", true},
        {"attacker.example", false},
        {"127.0.0.1.attacker.example", false},
        {"localhost.attacker.example:27061", false},
        {"stats.example.org.attacker.example", false},
        {"example.org", false},
        {"256.0.0.1", false},
        {"127.0.0.1:", false},
        {"127.0.0.1:123456", false},
        {"127.0.0.1:80x", false},
        {"[::1", false},
        {"[]:80", false},
        {"[::1]x", false},
        {"[evil]:80", false},
        {"", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(status_host_allowed(reinterpret_cast<const uint8_t*>(c.host), strlen(c.host),
                                      names, 1),
                  c.allowed)
            << c.host;
}

TEST(StatusRequest, HostFieldsAreFoundAndCounted) {
    // Left without initial values and used for all three parses, so the counts below come out
    // right only if the parser sets them anew on each call.
    StatusRequest r;
    const std::string one = "GET / HTTP/1.1\r\nUser-Agent: x\r\nhOsT:   localhost:8080 \r\n\r\n";
    ASSERT_EQ(parse(one, &r), STATUS_PARSE_OK);
    EXPECT_EQ(r.host_count, 1u);
    // The position is an offset into the request text, here 16 + 15 + 8 = 39, and the length of 14
    // leaves out the spaces on both sides.
    EXPECT_EQ(one.substr(r.host_at, r.host_length), "localhost:8080");
    // Two Host fields are no parse error. The parser just counts them, and its caller has to look
    // at host_count before relying on the position.
    ASSERT_EQ(parse("GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", &r), STATUS_PARSE_OK);
    EXPECT_EQ(r.host_count, 2u);
    // A field that only begins with the word, and none at all.
    ASSERT_EQ(parse("GET / HTTP/1.0\nHostile: x\n\n", &r), STATUS_PARSE_OK);
    EXPECT_EQ(r.host_count, 0u);
}

TEST(StatusConfig, StatusLineHostNames) {
    char names[STATUS_HOST_NAMES][STATUS_HOST_NAME_SIZE];
    // Any value but 0 will do: it shows that the parser writes the count even when there are no
    // names.
    uint32_t count = 9;
    EXPECT_TRUE(config_parse_status_hosts("", names, &count));
    EXPECT_EQ(count, 0u);
    // Spaces and tabs both separate names, and one at the end adds no empty name.
    EXPECT_TRUE(config_parse_status_hosts(" stats.example.org\tproxy-1 ", names, &count));
    // The names below may be read only if both slots were filled; the array has no initial values.
    ASSERT_EQ(count, 2u);
    EXPECT_STREQ(names[0], "stats.example.org");
    EXPECT_STREQ(names[1], "proxy-1");
    // In turn: five names, a slash, a port, quotes and an overlong name. One bad name fails the
    // whole list.
    for (const char* bad : {" a b c d e", " bad/name", " name:80", " \"quoted\"",
                            " a123456789012345678901234567890123456789012345678901234567890123"})
        EXPECT_FALSE(config_parse_status_hosts(bad, names, &count)) << bad;
}
