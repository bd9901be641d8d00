// Administrator's view: the optional HTTP/1.1 status listener and its
// connections, the request parser, the three pages ("/", "/status.json",
// "/metrics") with their escapers, the decisions ring and the metrics record.
//
// Threads:
// - the main thread opens, serves and closes the listener and every status
//   connection from the main loop (through the client channel's readiness
//   set), builds every page, and alone writes the decisions ring, the
//   channel's minute windows and the loop samples;
// - the monitor threads bump their game's link state and sent-command
//   count, the update thread the update record (under its lock) and the
//   update and install counters; every count shared across threads is an
//   atomic, read relaxed by the page.
// Nothing here is computed on a pass that serves no page: the sites only
// count, and the pages read what the others keep.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "core/config.h"
#include "core/portable.h"
#include "monitor/game_link.h"
#include "platform/platform.h"

struct ClientSession;
struct GameServer;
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
// The decisions the page shows, newest first.
constexpr uint32_t STATUS_DECISIONS = 100;
// A decision's detail: a check number or a checksum file name (31 characters).
constexpr size_t STATUS_DETAIL_SIZE = 32;
// Loop samples, taken by the pages at most once a second: a minute and a bit.
constexpr uint32_t STATUS_LOOP_SAMPLES = 64;
constexpr uint32_t STATUS_SAMPLE_PERIOD_MS = 1000;
// Per-minute windows count in one-second buckets.
constexpr uint32_t STATUS_WINDOW_SECONDS = 60;
// The last hour, drawn on the page: one bucket a minute.
constexpr uint32_t STATUS_HOUR_MINUTES = 60;
constexpr uint32_t STATUS_MINUTE_MS = 60000;
// Install counts kept in the server's folder across the restart that an
// installed module brings; the file is a few short lines.
extern const char* const STATUS_INSTALLS_FILE;
constexpr size_t STATUS_INSTALLS_FILE_MAX = 4096;

// Tags of the readiness set: the client listener's is 0 and a session's is
// its (even) address, so every status socket carries an odd tag.
constexpr uint64_t STATUS_LISTENER_TAG = 1;
constexpr uint64_t status_connection_tag(uint32_t index) {
    return 3 + 2 * uint64_t{index};
}
constexpr bool status_owns_tag(uint64_t tag) {
    return (tag & 1) != 0;
}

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

// ---- metrics record (metrics.cpp) ----

enum StatusLinkState : uint8_t {
    STATUS_LINK_CONNECTING = 0,        // no answer yet since the game was started
    STATUS_LINK_LOGGED_IN = 1,         // the game server accepted the rcon password
    STATUS_LINK_PASSWORD_REFUSED = 2,  // it answered "Bad rcon_password"
    STATUS_LINK_NO_ANSWER = 3,         // an exchange timed out
};

enum StatusHandshake : uint8_t {
    HANDSHAKE_BOUND = 0,   // the player was found and his session bound
    HANDSHAKE_FAILED = 1,  // the pending session went without a binding
    HANDSHAKE_RESULTS = 2,
};

enum StatusRefusal : uint8_t {
    STATUS_REFUSED_TABLE_FULL = 0,   // 31 pending sessions
    STATUS_REFUSED_ADDRESS_CAP = 1,  // 4 pending sessions from the address
    STATUS_REFUSED_NO_MEMORY = 2,    // no session could be allocated or registered
    STATUS_REFUSAL_REASONS = 3,
};

enum StatusCheck : uint8_t {
    CHECK_NONE = 0,           // no check judged yet
    CHECK_PASSED = 1,         // every result and checksum as expected
    CHECK_FAILED = 2,         // an integrity check failed
    CHECK_MODIFIED_FILE = 3,  // a file's checksum differs
    CHECK_NO_ANSWER = 4,      // no reply by its deadline
    CHECK_RESULTS = 5,
};

enum StatusDecision : uint8_t {
    DECISION_AUTHENTICATED = 0,         // a passing player announced as authenticated
    DECISION_BANNED_FAILED_CHECK = 1,   // banned and kicked: a failed check
    DECISION_BANNED_MODIFIED_FILE = 2,  // banned and kicked: a modified file
    DECISION_BANNED_NO_CLIENT = 3,      // banned and kicked: no client
    DECISION_KICKED_NO_ANSWER = 4,      // kicked: no check reply
    DECISION_KICKED_CLIENT_LEFT = 5,    // kicked: played with a client that is gone
    DECISION_CLIENT_GONE = 6,           // the client closed its connection
    DECISION_KINDS = 7,
};

// Modules (server updates) and client patches, installed or refused.
enum StatusInstall : uint8_t {
    INSTALL_DONE = 0,               // installed
    INSTALL_CHECKSUM_MISMATCH = 1,  // the published checksum differs
    INSTALL_NO_KEY = 2,             // no publisher key is built in
    INSTALL_BAD_SIGNATURE = 3,      // the publisher's signature does not verify
    INSTALL_SAME_VERSION = 4,       // the download is the version in use
    INSTALL_WRITE_FAILED = 5,       // the file could not be written
    INSTALL_BAD_DOWNLOAD = 6,       // the download failed or its header was wrong
    INSTALL_NO_SIGNATURE = 7,       // the signature page could not be fetched
    INSTALL_REFUSED = 8,            // a signed module refused for good (korvanesv.refused)
    INSTALL_RESULTS = 9,
};
enum StatusPatchKind : uint8_t { PATCH_KIND_MODULE = 0, PATCH_KIND_CLIENT = 1, PATCH_KINDS = 2 };

// The update check's results: the fetch results (0 to 6) and one more.
constexpr int UPDATE_RESULT_NO_TIME = 7;  // the list came without a time line
constexpr int UPDATE_RESULTS = 8;

// One-second buckets of the last minute. Main thread only.
struct MinuteWindow {
    uint32_t second[STATUS_WINDOW_SECONDS];
    uint32_t count[STATUS_WINDOW_SECONDS];
};
void window_add(MinuteWindow* w, uint32_t second);
uint32_t window_sum(const MinuteWindow* w, uint32_t second);

struct StatusDecisionRecord {
    int64_t when;     // UTC seconds
    uint32_t game;    // index in the game table
    uint8_t kind;     // StatusDecision
    int32_t minutes;  // ban length, 0 for none
    uint32_t user_id;
    uint32_t won_id;
    char name[PLAYER_NAME_SIZE];
    char detail[STATUS_DETAIL_SIZE];
    bool undelivered;  // its ban or kick was given up: the game server never answered it
};

struct GameMetrics {
    std::atomic<uint8_t> link_state;  // StatusLinkState
    std::atomic<int64_t> link_since;  // UTC seconds of the last change
    // The latest status reply listed nobody: the roster keeps the records
    // of players who have all left until a reply lists someone again, but
    // the page shows none of them as on the game.
    std::atomic<bool> status_empty;
};

// One minute of the last hour. Main thread only.
struct MinuteBucket {
    uint32_t minute;  // tick_ms / 60000 of its minute
    uint32_t decisions;
    uint32_t binds;
    uint32_t checks;
    uint64_t passes;  // loop passes in it, and the main thread's CPU over
    uint64_t cpu_ns;  // them (both filled when the minute closes)
};

struct LoopSample {
    uint32_t tick;
    uint64_t passes;
    uint64_t cpu_ns;
};

// Where the server is: what korvane_up{phase} and the summary say.
enum StatusPhase : uint8_t {
    STATUS_PHASE_STARTING = 0,   // startup: nothing is enforced yet
    STATUS_PHASE_ENFORCING = 1,  // "Init finished": the loop runs
    STATUS_PHASE_STOPPING = 2,   // shutdown has begun
    STATUS_PHASES = 3,
};

// The meaning of a failed update check, as the log gives it.
constexpr size_t STATUS_MEANING_SIZE = 128;

// What the update thread last saw; under its lock.
struct UpdateRecord {
    std::mutex lock;
    bool checked;
    int64_t last_check;  // UTC seconds
    int last_result;     // a fetch result or UPDATE_RESULT_NO_TIME
    char last_meaning[STATUS_MEANING_SIZE];  // of a failed check: "no connection to ..."
    int64_t last_success;
    uint32_t master_time;
    // Startup waits for the update server's first answer: since when, and
    // how many checks it has made meanwhile.
    bool waiting;
    int64_t waiting_since;
    uint32_t waiting_tries;
};

struct StatusMetrics {
    const GameServer* games;  // the context's game table, for the game index
    uint32_t game_count;
    int64_t start_time;  // UTC seconds at startup
    uint32_t start_tick;
    uint64_t start_tick_wide;  // for the uptime, which outlasts the 32-bit tick
    std::atomic<uint8_t> phase;  // StatusPhase, written by the main thread

    GameMetrics game[MAX_CONFIG_SECTIONS];
    // Per game (index in the table): checks judged and decisions taken.
    std::atomic<uint64_t> game_checks[MAX_CONFIG_SECTIONS][CHECK_RESULTS];
    std::atomic<uint64_t> game_decisions[MAX_CONFIG_SECTIONS][DECISION_KINDS];
    std::atomic<uint64_t> handshakes[HANDSHAKE_RESULTS];
    std::atomic<uint64_t> refused[STATUS_REFUSAL_REASONS];
    std::atomic<uint64_t> checks[CHECK_RESULTS];
    std::atomic<uint64_t> decisions[DECISION_KINDS];
    std::atomic<uint64_t> update_checks[UPDATE_RESULTS];
    std::atomic<uint64_t> installs[PATCH_KINDS][INSTALL_RESULTS];  // since the folder's first start
    std::atomic<uint64_t> report_lines_written;
    std::atomic<uint64_t> report_lines_failed;
    std::atomic<uint64_t> status_requests;
    std::atomic<uint64_t> loop_passes;

    // Main thread only.
    MinuteWindow refused_minute[STATUS_REFUSAL_REASONS];
    MinuteWindow handshake_failed_minute;
    StatusDecisionRecord ring[STATUS_DECISIONS];
    uint32_t ring_next;   // the record written next
    uint32_t ring_count;  // records held, up to 100
    LoopSample samples[STATUS_LOOP_SAMPLES];
    uint32_t sample_next;
    uint32_t sample_count;
    MinuteBucket hour[STATUS_HOUR_MINUTES];  // indexed by minute % 60
    uint32_t hour_minute;                    // the minute the loop passes count into
    uint64_t hour_passes_at;                 // passes and CPU when it began
    uint64_t hour_cpu_at;

    UpdateRecord update;
};

// The process's one record (one server runs per process).
StatusMetrics* status_metrics();
// Startup: every count to 0 and the start time; the install counts are
// read back from STATUS_INSTALLS_FILE in the working folder.
void status_metrics_reset();
// Once the game table is allocated, before any monitor starts: the table
// and its size, so that a game's counts are found by its index.
void status_metrics_set_games(const GameServer* games, uint32_t capacity);
// Index of the game in the table, or -1.
int status_game_index(const GameServer* game);

// The sites' one-line hooks.
void status_link(const GameServer* game, uint8_t link_state);  // monitor thread
// Monitor thread: whether the latest status reply said that nobody is on the game.
void status_roster_empty(const GameServer* game, bool empty);
void status_handshake(uint8_t result);
void status_refused(uint8_t reason);
void status_check(const GameServer* game, uint8_t result);
// Records a decision (newest first on the page) and counts it.
void status_decision(const GameServer* game, uint8_t kind, const char* name, uint32_t user_id,
                     uint32_t won_id, int32_t minutes, const char* detail);
// Main thread: the newest ban or kick decision of this player on this game
// is shown as not delivered.
void status_decision_undelivered(const GameServer* game, uint32_t user_id, uint32_t won_id);
// Update thread: a check's result, the master time it took (result 0) or
// the meaning of its failure.
void status_update_check(int result, uint32_t master_time, const char* meaning);
// Main thread: startup begins or ends its wait for the update server.
void status_startup_wait(bool waiting);
void status_set_phase(uint8_t phase);
// Counts an install or refusal and writes the counts to STATUS_INSTALLS_FILE.
void status_install(uint8_t kind, uint8_t result);
void status_report_line(bool written);
// A bound client closed its connection (the client channel's receive).
void status_client_gone(const ClientSession* session);
// Main thread, once a pass with the pass's tick: counts it; once a minute
// it also closes the last hour's bucket with the main thread's CPU.
void status_loop_pass(uint32_t tick);
// The last hour's bucket of `minute` (tick_ms / 60000), or null when that
// minute has no bucket (nothing counted in it, or over an hour ago).
const MinuteBucket* status_hour_bucket(uint32_t minute);
// Main thread, when a page is built: the main thread's CPU per pass over
// the last minute, in ns, from the samples earlier pages took (since the
// start for the first page); takes a sample at most once a second.
uint64_t status_cpu_per_pass_ns();

// Readable names for the enums above (for pages and labels).
const char* status_link_name(uint8_t state);
const char* status_decision_name(uint8_t kind);
const char* status_check_name(uint8_t result);
const char* status_install_name(uint8_t result);
const char* status_update_result_name(int result);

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

// Startup: opens the listener on the configured address and registers it
// in the client channel's readiness set. False (with a line logged) when it
// cannot be opened; the server runs on without a page then.
bool status_open(ServerContext* ctx);
// Shutdown: closes every connection and the listener, frees the record.
void status_close(ServerContext* ctx);
// The readiness poll found a socket with an odd tag ready.
void status_note_ready(StatusServer* server, uint64_t tag);
// Every pass: accepts, reads, answers and sends; closes what timed out.
// Nothing to do costs one look at two fields.
void status_step(ServerContext* ctx);

// ---- pages (pages.cpp) ----

// Fills the snapshot from the context (the roster copied out under its
// lock, the updater's record under its lock), then writes one page's body.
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
