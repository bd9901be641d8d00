// The record of what happened: the counts that the client channel, the
// game-server monitors, the updater and the main loop bump as things happen
// (checks, decisions, refusals, handshakes, installs, update checks, report
// lines, loop passes), the decisions ring, the per-minute windows, the
// admission counts (the client listener's refusals and key exchanges, each
// counted once here), the last hour's buckets, the loop samples and the
// update check's record. The status page is its only reader.
//
// It lives in core, below every room that writes it, so that a site counts
// with a one-line hook and no room reaches up into the status page for it:
// this header holds only the record, its enums and the hooks (bodies in
// activity.cpp), and names the game servers only as pointers to compare.
// The hooks keep the status_ prefix: what they record is what the status
// page shows.
//
// Threads:
// - the main thread alone writes the decisions ring, the minute windows, the
//   last hour's buckets and the loop samples, and reads them for a page;
// - the monitor threads set their game's link state and roster flag, the
//   update thread the update record (under its lock) and the update and
//   install counts; every count shared across threads is an atomic, read
//   relaxed by the page.
// Nothing here is computed on a pass that serves no page: the sites only
// count, and the page reads what they keep.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "core/config.h"

struct GameServer;

// ---- limits ----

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

// A decision's player name: a name of the roster (255 characters at most).
constexpr size_t DECISION_NAME_SIZE = 256;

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

// How a pending session ended without being bound.
enum StatusHandshakeFailure : uint8_t {
    STATUS_FAILED_TIMEOUT = 0,    // 15 s in all, or 5 s for a step
    STATUS_FAILED_UNLISTED = 1,   // every game's users poll came back without its player
    STATUS_FAILED_CLOSED = 2,     // closed by the peer, a bad frame or a full game
    STATUS_FAILED_DISPLACED = 3,  // its slot went to a newcomer
    STATUS_HANDSHAKE_FAILURES = 4,
};

// What the client listener turned away, and the key exchanges that failed
// or bound: per minute of the server clock (the current one counting, the
// one before complete) and since the start. Main thread only.
struct AdmissionCounts {
    uint32_t minute_start;  // now when the current minute began
    uint32_t refused[STATUS_REFUSAL_REASONS];
    uint32_t failed[STATUS_HANDSHAKE_FAILURES];
    uint32_t bound;
    uint32_t last_refused[STATUS_REFUSAL_REASONS];
    uint32_t last_failed[STATUS_HANDSHAKE_FAILURES];
    uint32_t last_bound;
    uint64_t total_refused[STATUS_REFUSAL_REASONS];
    uint64_t total_failed[STATUS_HANDSHAKE_FAILURES];
    uint64_t total_bound;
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
    char name[DECISION_NAME_SIZE];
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
    // The context's game table, one pointer per game, for the game index.
    const GameServer* games[MAX_CONFIG_SECTIONS];
    uint32_t game_count;
    int64_t start_time;  // UTC seconds at startup
    uint32_t start_tick;
    uint64_t start_tick_wide;  // for the uptime, which outlasts the 32-bit tick
    std::atomic<uint8_t> phase;  // StatusPhase, written by the main thread

    GameMetrics game[MAX_CONFIG_SECTIONS];
    // Per game (index in the table): checks judged and decisions taken.
    std::atomic<uint64_t> game_checks[MAX_CONFIG_SECTIONS][CHECK_RESULTS];
    std::atomic<uint64_t> game_decisions[MAX_CONFIG_SECTIONS][DECISION_KINDS];
    std::atomic<uint64_t> checks[CHECK_RESULTS];
    std::atomic<uint64_t> decisions[DECISION_KINDS];
    std::atomic<uint64_t> update_checks[UPDATE_RESULTS];
    std::atomic<uint64_t> installs[PATCH_KINDS][INSTALL_RESULTS];  // since the folder's first start
    std::atomic<uint64_t> report_lines_written;
    std::atomic<uint64_t> report_lines_failed;
    std::atomic<uint64_t> status_requests;
    std::atomic<uint64_t> loop_passes;

    // Main thread only.
    // The listener's refusals and the key exchanges: each is counted once,
    // here, and over the last 60 s of the tick clock in the windows below.
    AdmissionCounts admission;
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
// Once the game table is allocated, before any monitor starts: game `index`
// of the table, so that a game's counts are found by its pointer.
void status_metrics_set_game(uint32_t index, const GameServer* game);
// Index of the game in the table, or -1.
int status_game_index(const GameServer* game);

// The sites' one-line hooks.
void status_link(const GameServer* game, uint8_t link_state);  // monitor thread
// Monitor thread: whether the latest status reply said that nobody is on the game.
void status_roster_empty(const GameServer* game, bool empty);
// Main thread, the client channel's listener and pending sessions, with
// the server clock's now: a connection refused (a StatusRefusal), a key
// exchange that ended unbound (a StatusHandshakeFailure), one that bound.
void status_refused(uint8_t reason, uint32_t now);
void status_handshake_failed(uint8_t failure, uint32_t now);
void status_handshake_bound(uint32_t now);
// The admission counts as of now: the minute that ended last is complete.
AdmissionCounts admission_read(uint32_t now);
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

