// Administrator's view, the top floor: the optional HTTP/1.1 status listener
// and its connections, the request parser, the three pages ("/",
// "/status.json", "/metrics") with their escapers. The pages read the
// record of what happened (core/activity.h) and each room through its own
// narrow header; the main loop reaches this room only through
// status/status_link.h.
//
// Threads: the main thread opens, serves and closes the listener and every
// status connection from the main loop (through the loop's readiness set)
// and builds every page.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/activity.h"
#include "core/config.h"
#include "core/portable.h"
#include "monitor/game_link.h"
#include "platform/platform.h"
#include "status/status_link.h"

struct ServerContext;

// ---- limits ----

// Administrators, not the public: eight connections at once are plenty. When
// all are taken, a newcomer takes the slot of the oldest one that has not
// sent its whole request (one that drips its bytes holds no slot for long);
// when every one is being answered, the newcomer is closed at once.
constexpr uint32_t STATUS_MAX_CONNECTIONS = 8;
// A request head of a browser or a scraper fits 4096 bytes with room to spare.
constexpr size_t STATUS_REQUEST_MAX = 4096;
// Time to send the whole request, and to take the whole response, in ms of
// the tick clock: a silent client holds its slot no longer.
constexpr uint32_t STATUS_REQUEST_TIMEOUT_MS = 5000;
constexpr uint32_t STATUS_RESPONSE_TIMEOUT_MS = 10000;
// Connections accepted in one pass, refused ones included: a host that
// reconnects as fast as it is closed cannot hold the loop.
constexpr uint32_t STATUS_ACCEPTS_PER_PASS = 16;
constexpr int STATUS_LISTEN_BACKLOG = 8;
// ---- request parsing (request.cpp) ----

enum StatusParseResult : int {
    STATUS_PARSE_OK = 0,          // a whole head: method and route are set
    STATUS_PARSE_INCOMPLETE = 1,  // no blank line yet: read on
    STATUS_PARSE_BAD = 2,         // not an HTTP/1.x request line: 400
    STATUS_PARSE_METHOD = 3,      // a method other than GET and HEAD: 405
    STATUS_PARSE_TOO_LARGE = 4,   // 4096 bytes without a blank line: 431
    STATUS_PARSE_HOST = 5,        // a Host the page does not answer to, or two: 400
};

enum StatusRoute : uint8_t {
    STATUS_ROUTE_NOT_FOUND = 0,  // any other path: 404
    STATUS_ROUTE_PAGE = 1,       // "/": the HTML page
    STATUS_ROUTE_JSON = 2,       // "/status.json"
    STATUS_ROUTE_METRICS = 3,    // "/metrics": Prometheus text format 0.0.4
};

struct StatusRequest {
    bool head;  // HEAD: the same head, no body
    uint8_t route;
    // The Host header fields: how many, and the first one's value (blanks
    // around it trimmed) as an offset and length in the request.
    uint32_t host_count;
    size_t host_at;
    size_t host_length;
};

// Reads the request head in [p, p+n). A query string is ignored; the
// target must be in origin form ("/..."). Pure.
StatusParseResult status_parse_request(const uint8_t* p, size_t n, StatusRequest* out);
// Whether the page answers a request with this Host value: an IPv4 or a
// bracketed IPv6 literal, "localhost", or one of the names (case aside),
// each with or without ":port". A web page that a browser was sent to by a
// rebound name carries that name and is refused. Pure.
bool status_host_allowed(const uint8_t* host, size_t n, const char (*names)[STATUS_HOST_NAME_SIZE],
                         uint32_t name_count);
// Since the request line must come first, it must come fast: a connection
// that has not sent it within this time is closed.
constexpr uint32_t STATUS_REQUEST_LINE_TIMEOUT_MS = 2000;

// ---- text building and escaping (escape.cpp) ----

// A growing text; a failed growth marks it failed and later appends do nothing.
struct StatusText {
    char* data;
    size_t length;
    size_t capacity;
    bool failed;
};
void text_reset(StatusText* t);  // length 0, failure cleared, memory kept
void text_free(StatusText* t);
void text_append(StatusText* t, const char* s, size_t n);
void text_puts(StatusText* t, const char* s);
// Decimal numbers without printf (a page writes thousands of them).
void text_uint(StatusText* t, uint64_t v);
void text_int(StatusText* t, int64_t v);
// printf-style, for our own fixed formats only: outside text goes through
// the escapers below.
KORVANE_PRINTF_FORMAT(2, 3) void text_printf(StatusText* t, const char* format, ...);
// Outside bytes (names, addresses as given) for each format. Valid UTF-8
// stays UTF-8 (a Cyrillic, Greek or CJK name reads as written); a byte that
// is no part of valid UTF-8 is read as Latin-1, so that every page is valid
// UTF-8. Control characters (C0, DEL, the C1 code points U+0080 to U+009F,
// from a raw byte or from UTF-8) are escaped:
// HTML: & < > " ' as entities; control characters as the text \xNN, one per
// byte, and so are the bidirectional overrides and isolates (U+202A to
// U+202E, U+2066 to U+2069), which would turn the page's text around.
void text_html(StatusText* t, const char* s);
// JSON string contents (no quotes): \" \\ and \u00XX for control characters.
void text_json(StatusText* t, const char* s);
// Prometheus label value contents: \\ \" \n; other control characters as
// the text \xNN per byte (its backslash escaped).
void text_label(StatusText* t, const char* s);

// ---- listener and connections (listener.cpp) ----

enum StatusConnectionState : uint8_t {
    STATUS_CONN_FREE = 0,     // the slot is free
    STATUS_CONN_READING = 1,  // the request head is coming
    STATUS_CONN_WRITING = 2,  // the response goes out
};

struct StatusConnection {
    uint8_t state;  // StatusConnectionState
    bool ready;     // the latest readiness poll found the socket readable
    // In the readiness set: only a connection still open after the pass
    // that accepted it is (most are answered and closed there).
    bool registered;
    SocketHandle socket;
    uint32_t opened;  // tick_ms at accept
    bool line_seen;   // the request line has come whole
    uint8_t request[STATUS_REQUEST_MAX];
    uint32_t request_length;
    StatusText response;
    size_t sent;
};

struct StatusSnapshot;

struct StatusServer {
    SocketHandle listen_socket;
    NetAddress address;  // as configured
    bool listener_ready;
    uint32_t open_count;  // connections not free
    StatusConnection connections[STATUS_MAX_CONNECTIONS];
    StatusSnapshot* snapshot;  // reused by every page
    StatusText body;           // the page being built, its memory kept for the next
};


// ---- pages (pages.cpp) ----

// Fills the snapshot from the record and from each room's copy of itself
// (game_view, client_player_view and client_channel_view, updater_view),
// then writes one page's body.
StatusSnapshot* status_snapshot_create();
void status_snapshot_free(StatusSnapshot* s);
void status_take_snapshot(ServerContext* ctx, StatusSnapshot* s);
// The same without the players (their counts only), for /metrics.
void status_take_counts(ServerContext* ctx, StatusSnapshot* s);
void status_page_html(const StatusSnapshot* s, StatusText* out);
void status_page_json(const StatusSnapshot* s, StatusText* out);
void status_page_metrics(const StatusSnapshot* s, StatusText* out);
// The whole response (head and body) for a parsed request or a refusal.
void status_respond(ServerContext* ctx, StatusParseResult parsed, const StatusRequest* request,
                    StatusText* out);
