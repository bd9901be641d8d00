// The HTTP/1.0 fetch against the update-server double over real loopback
// sockets, and the keyed-line search the updater reads replies with.
#include <string>

#include "update/updater_fixture.h"

// ---- keyed lines ----

TEST(KeyedLine, PrefixRulesAndLineEnds) {
    struct Case {
        const char* text;
        const char* name;
        char separator;
        bool found;
        const char* value;
    };
    const Case cases[] = {
        {"svx=1\nsv=2\n", "sv", '=', true, "1"},  // svx begins with sv: the first line wins
        {"sv=2", "sv", '=', false, ""},           // text after the last line feed is not read
        {"a=1\nsv=2\r\n", "sv", '=', true, "2"},  // CR of CR LF removed
        {"sv=2\x01\xff\r\n", "sv", '=', true, "2"},
        {"SV=2\n", "sv", '=', false, ""},        // case-sensitive
        {"s=2\n", "sv", '=', false, ""},         // a key shorter than the name
        {"sv 2\n", "sv", '=', false, ""},        // no separator on the line
        {"\n\nsv==x\n", "sv", '=', true, "=x"},  // split at the first separator
        {"time=\n", "time", '=', true, ""},
        {"HTTP/1.0 200 OK\r\n", "HTTP", ' ', true, "200 OK"},
    };
    for (const Case& c : cases) {
        char value[KEYED_TEXT_SIZE];
        EXPECT_EQ(find_keyed_line(value, c.name, c.separator, c.text), c.found) << c.text;
        EXPECT_STREQ(value, c.value) << c.text;
    }
}

TEST(KeyedLine, FirstByteOfALineIsNeverTrimmed) {
    char value[KEYED_TEXT_SIZE];
    char key[KEYED_TEXT_SIZE];
    // A line of one control byte stays one byte long; without a separator
    // it yields nothing and the next line is read.
    EXPECT_TRUE(find_keyed_line(value, "", '\x01', "\x01\nk\x01v\n"));
    EXPECT_STREQ(value, "");
    EXPECT_FALSE(split_at(key, value, "abc", '='));
    EXPECT_STREQ(key, "");
    EXPECT_STREQ(value, "");
}

TEST(KeyedLine, LongLinesAreCutTo255WithoutOverflow) {
    std::string long_value(400, 'v');
    std::string text = "sv=" + long_value + "\ncv=ok\n";
    char value[KEYED_TEXT_SIZE];
    ASSERT_TRUE(find_keyed_line(value, "sv", '=', text.c_str()));
    EXPECT_EQ(std::string(value), std::string(252, 'v'));  // 255 characters of line, minus "sv="
    ASSERT_TRUE(find_keyed_line(value, "cv", '=', text.c_str()));
    EXPECT_STREQ(value, "ok");
    // A separator beyond the cut is not seen.
    std::string late = std::string(300, 'k') + "=x\n";
    EXPECT_FALSE(find_keyed_line(value, "k", '=', late.c_str()));
}

TEST(HeaderEnd, EveryWindowIncludingTheLast) {
    auto end_of = [](const std::string& s) {
        return find_header_end(reinterpret_cast<const uint8_t*>(s.data()), s.size());
    };
    EXPECT_EQ(end_of("\r\n\r\n"), 4);
    EXPECT_EQ(end_of("HTTP/1.0 200 OK\r\n\r\nbody\r\n\r\n"), 19);
    EXPECT_EQ(end_of("ab\r\n\r"), -1);
    EXPECT_EQ(end_of("\r\n\r"), -1);
    EXPECT_EQ(end_of(""), -1);
    EXPECT_EQ(end_of("\n\r\n\r\n"), 5);
}

TEST(HeaderParse, StatusAndContentLength) {
    struct Case {
        const char* head;
        int64_t status;
        int64_t length;
    };
    const Case cases[] = {
        {"HTTP/1.0 200 OK\r\nContent-Length: 12\r\n\r\n", 200, 12},
        {"HTTP/1.1 404 Not Found\r\n\r\n", 404, 0},
        {"Content-Length: 5\r\n\r\n", 0, 5},                        // no status line
        {"HTTP/1.0 200 OK\r\ncontent-length: 10\r\n\r\n", 200, 0},  // lower case not recognised
        {"HTTP/1.0 200 OK\r\nContent-Length:  -7x\r\n\r\n", 200, -7},
        {"HTTP/1.0 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n", 200,
         9999999999999LL},  // held far above any capacity
        // 2^32 + 200: where long has 32 bits a cast would make it 200.
        {"HTTP/1.0 4294967496 OK\r\n\r\n", 4294967496LL, 0},
    };
    for (const Case& c : cases) {
        HttpHead head;
        ASSERT_TRUE(
            http_parse_head(&head, reinterpret_cast<const uint8_t*>(c.head), strlen(c.head)))
            << c.head;
        EXPECT_EQ(head.header_end, strlen(c.head));
        EXPECT_EQ(head.status, c.status) << c.head;
        EXPECT_EQ(head.content_length, c.length) << c.head;
    }
}

// ---- fetches over loopback ----

// The header, then one body byte every interval_ms, closed after total_ms.
static UpdateRoute drip_route(uint32_t interval_ms, uint32_t total_ms) {
    UpdateRoute drip;
    drip.fault = UPDATE_FAULT_DRIP;
    drip.drip_interval_ms = interval_ms;
    drip.drip_ms = total_ms;
    return drip;
}

struct FetchTest : UpdaterTest {
    HttpConnection connection{INVALID_SOCKET_HANDLE, {0, 0}, 0};

    void SetUp() override {
        UpdaterTest::SetUp();
        connection.port = update_double_port(server);
    }

    FetchResult fetch(const char* path, uint32_t capacity, std::string* body,
                      uint32_t limit_ms = HTTP_PAGE_LIMIT_MS) {
        std::string buffer(capacity + 1, '\x55');
        uint32_t length = capacity;
        FetchResult r = http_fetch(&connection, "127.0.0.1", path,
                                   reinterpret_cast<uint8_t*>(&buffer[0]), &length, limit_ms);
        if (r == FETCH_OK) {
            EXPECT_EQ(buffer[length], '\0');
            *body = buffer.substr(0, length);
        }
        EXPECT_EQ(connection.socket, INVALID_SOCKET_HANDLE);
        return r;
    }
};

static UpdateRoute padded_route(const std::string& body, uint32_t padding) {
    UpdateRoute route;
    route.body = body;
    route.fault = UPDATE_FAULT_HUGE_HEADER;
    route.padding = padding;
    return route;
}

TEST_F(FetchTest, ResultTable) {
    std::string long_body(200, 'b');
    std::string full(128, 's');
    struct Row {
        const char* name;
        UpdateRoute route;
        uint32_t capacity;
        FetchResult result;
        std::string body;
    };
    const Row rows[] = {
        {"ok", {"hello", UPDATE_FAULT_NONE}, 64, FETCH_OK, "hello"},
        {"no length, fits", {"hello", UPDATE_FAULT_NO_LENGTH}, 64, FETCH_OK, "hello"},
        {"no length, cut at capacity",
         {long_body, UPDATE_FAULT_NO_LENGTH},
         128,
         FETCH_OK,
         long_body.substr(0, 128)},
        {"length equals capacity", {full, UPDATE_FAULT_NONE}, 128, FETCH_OK, full},
        {"length one over capacity", {full + "x", UPDATE_FAULT_NONE}, 128, FETCH_TOO_LARGE, ""},
        {"empty body", {"", UPDATE_FAULT_NONE}, 64, FETCH_OK, ""},
        {"body shorter than its length",
         {"hello", UPDATE_FAULT_WRONG_LENGTH},
         64,
         FETCH_LENGTH_MISMATCH,
         ""},
        {"body longer than its length",
         {"hello", UPDATE_FAULT_WRONG_LENGTH, -2},
         64,
         FETCH_LENGTH_MISMATCH,
         ""},
        {"404", {"gone", UPDATE_FAULT_NOT_FOUND}, 64, FETCH_BAD_RESPONSE, ""},
        {"HTTP/1.1 404",
         {"HTTP/1.1 404 Not Found\r\n\r\n", UPDATE_FAULT_RAW},
         64,
         FETCH_BAD_RESPONSE,
         ""},
        {"no status line",
         {"Content-Length: 2\r\n\r\nhi", UPDATE_FAULT_RAW},
         64,
         FETCH_BAD_RESPONSE,
         ""},
        {"lower-case length is not checked",
         {"HTTP/1.0 200 OK\r\ncontent-length: 10\r\n\r\nabc", UPDATE_FAULT_RAW},
         64,
         FETCH_OK,
         "abc"},
        {"closed inside the header", {"", UPDATE_FAULT_EARLY_CLOSE}, 64, FETCH_BAD_RESPONSE, ""},
        // The header has a buffer of its own: only the body counts against
        // the capacity.
        {"header far larger than the body's capacity", padded_route(full, 4000), 128, FETCH_OK,
         full},
        {"header just inside its buffer", padded_route("x", HTTP_HEADER_CAPACITY - 300), 1,
         FETCH_OK, "x"},
        {"header larger than its buffer", padded_route("x", HTTP_HEADER_CAPACITY), 512,
         FETCH_BAD_RESPONSE, ""},
        {"header and a body too long for the capacity in one read", padded_route(long_body, 300),
         128, FETCH_TOO_LARGE, ""},
    };
    for (const Row& row : rows) {
        update_double_set_route(server, "/row", row.route);
        std::string body;
        FetchResult r = fetch("/row", row.capacity, &body);
        EXPECT_EQ(r, row.result) << row.name;
        if (r == FETCH_OK) {
            EXPECT_EQ(body, row.body) << row.name;
        }
    }
    EXPECT_FALSE(log_capture_contains("Timeout"));
}

TEST_F(FetchTest, SendsOneHttp10RequestWithHost) {
    update_double_route(server, "/update.php?sv=1014&cv=0&os=win", "time=1\n");
    std::string body;
    ASSERT_EQ(fetch("/update.php?sv=1014&cv=0&os=win", 512, &body), FETCH_OK);
    auto texts = update_double_request_texts(server);
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0], "GET /update.php?sv=1014&cv=0&os=win HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
}

TEST_F(FetchTest, SilentServerTimesOutAfter128Pauses) {
    for (UpdateFault fault : {UPDATE_FAULT_STALL, UPDATE_FAULT_STALL_BODY}) {
        update_double_route(server, "/stall", "body", fault);
        log_capture_clear();
        uint32_t start = tick_ms();
        std::string body;
        EXPECT_EQ(fetch("/stall", 64, &body), FETCH_TIMEOUT);
        uint32_t elapsed = tick_ms() - start;
        // 200 ms, then 128 pauses of 100 ms before the poll that gives up.
        EXPECT_GE(elapsed, 13000u);
        EXPECT_LT(elapsed, 20000u);
        EXPECT_EQ(log_capture_lines(),
                  std::vector<std::string>{"Error receiving updates. Timeout\n"});
    }
}

TEST_F(FetchTest, SlowBodyKeepsTheFetchAlive) {
    // One byte every 5 s: never 128 pauses without data.
    UpdateRoute drip = drip_route(5000, 20000);
    update_double_push(server, "/drip", drip);
    std::string body;
    EXPECT_EQ(fetch("/drip", 64, &body), FETCH_OK);
    EXPECT_EQ(body, "dddd");
}

TEST_F(FetchTest, DripThatOutlastsTheOverallLimitTimesOut) {
    // One byte every second never trips the idle limit; the overall limit
    // ends it: 30 s for a page, longer for a download in proportion to its size.
    UpdateRoute drip = drip_route(1000, 120000);
    update_double_set_route(server, "/drip", drip);
    struct Case {
        uint32_t limit_ms;
    } cases[] = {{HTTP_PAGE_LIMIT_MS}, {http_download_limit_ms(40960)}};
    EXPECT_EQ(http_download_limit_ms(40960), 40000u);
    for (const Case& c : cases) {
        log_capture_clear();
        uint32_t start = tick_ms();
        std::string body;
        EXPECT_EQ(fetch("/drip", 256, &body, c.limit_ms), FETCH_TIMEOUT) << c.limit_ms;
        uint32_t elapsed = tick_ms() - start;
        EXPECT_GE(elapsed, c.limit_ms) << c.limit_ms;
        EXPECT_LT(elapsed, c.limit_ms + 2000) << c.limit_ms;
        EXPECT_EQ(log_capture_lines(),
                  std::vector<std::string>{"Error receiving updates. Timeout\n"});
    }
}

TEST_F(FetchTest, CancelledFetchEndsAtItsNextPause) {
    // The update thread's stop: a dripping download ends as timed out at
    // once, not after its overall limit.
    UpdateRoute drip = drip_route(1000, 120000);
    update_double_set_route(server, "/drip", drip);
    std::atomic<bool> cancel{true};
    connection.cancel = &cancel;
    uint32_t start = tick_ms();
    std::string body;
    EXPECT_EQ(fetch("/drip", 256, &body, http_download_limit_ms(SERVER_MODULE_CAPACITY)),
              FETCH_TIMEOUT);
    EXPECT_LT(tick_ms() - start, 2000u);
    EXPECT_EQ(log_capture_lines(), std::vector<std::string>{"Error receiving updates. Timeout\n"});
}

TEST_F(FetchTest, NoConnection) {
    // A port that nobody listens on: refused.
    int error = 0;
    SocketHandle closed = tcp_listen(0, 1, &error);
    NetAddress bound;
    ASSERT_TRUE(net_local_address(closed, &bound));
    net_close(closed);
    connection.port = bound.port;
    std::string body;
    EXPECT_EQ(fetch("/x", 64, &body), FETCH_NO_CONNECTION);
    EXPECT_EQ(log_capture_text(), "");

    uint8_t buffer[65];
    uint32_t length = 64;
    EXPECT_EQ(
        http_fetch(&connection, "no-such-host.invalid", "/x", buffer, &length, HTTP_PAGE_LIMIT_MS),
        FETCH_NO_CONNECTION);
    EXPECT_EQ(log_capture_text(), "Error, hostname not found\n");
    // Letters among four dotted groups count as dotted text, which does not convert.
    log_capture_clear();
    EXPECT_EQ(http_connect(&connection, "a1.b2.c3.d4", connection.port), HTTP_CONNECT_FAILED);
    EXPECT_EQ(log_capture_text(), "");
}
