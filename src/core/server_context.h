// Server core: the ServerContext of one initialize call, the server clock,
// the log sink, startup, the main loop with its one readiness set (in which
// the client channel and the status page register their sockets under tags
// of their own) and shutdown.
// Threads: the main thread (the caller of initialize) creates the context,
// runs startup, every loop pass and shutdown. `now` is written only by the
// main thread and read by all; `clock_offset` is written by the update thread
// and read by the main thread; log_message is called from every thread.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/config.h"
#include "core/log.h"
#include "core/portable.h"
#include "crypto/crypto.h"
#include "platform/platform.h"

struct ClientTable;
struct GameServer;
struct StatusServer;
struct UpdaterState;

// The server's own version, logged at startup and reported to the update
// server: the build setting KORVANE_SERVER_VERSION (CMakeLists.txt).
#ifndef KORVANE_SERVER_VERSION
#error "KORVANE_SERVER_VERSION is set by the build"
#endif
constexpr int SERVER_VERSION = KORVANE_SERVER_VERSION;

// Up to nine checksums that every file passes (KORVANE_ACCEPTED_CHECKSUMS).
constexpr int MAX_ACCEPTED_CHECKSUMS = 9;

// Values fixed when the server is built. initialize fills them from the
// generated header; tests pass their own through initialize_with_settings.
struct ServerSettings {
    char update_host[64];       // dotted IPv4 text of the update server
    uint16_t http_port;         // TCP port of every HTTP fetch
    uint16_t client_port;       // TCP port of the client listener
    char download_url[128];     // ends the download hint
    uint32_t accepted_checksums[MAX_ACCEPTED_CHECKSUMS];
    int accepted_checksum_count;
    char publisher_key_hex[65];  // Ed25519 public key, 64 hex digits, or empty
    uint32_t time_scale;         // test builds: the clock runs this many times faster
    // The module's version (KORVANE_SERVER_VERSION of the library's build);
    // 0 stands for SERVER_VERSION, the version this code was built as.
    uint32_t server_version;
};

// The integrity checks asked of every client and their expected results.
constexpr int MAX_CHECKS = 16;
struct CheckTable {
    uint16_t count;
    uint32_t ids[MAX_CHECKS];
    uint32_t expected[MAX_CHECKS];
};

struct ServerContext {
    ServerSettings settings;


    // The server clock: now = (tick - start_tick) + clock_offset, unsigned 32-bit ms.
    std::atomic<uint32_t> now;
    std::atomic<uint32_t> ready_time;  // now at the end of the updater's start
    std::atomic<uint32_t> clock_offset;
    uint32_t start_tick;
    // Main thread: the clock_offset that the live timers were set against.
    // A later master time that changes clock_offset moves them all by the
    // same amount before the pass reads the clock (server_set_clock).
    uint32_t timers_offset;

    // The listener and every client session; made with the context
    // (server_context_create), so that the context record names no room's
    // inside.
    ClientTable* clients;

    Config config;

    GameServer* games;  // allocated once at startup, never moved
    uint32_t game_count;

    UpdaterState* updater;

    // The administrator's status listener; null without a "status" line.
    StatusServer* status;

    // The main loop's readiness set: the client listener, every client
    // session and the status sockets, asked once per pass (poll_ready).
    // Each room tags its sockets with ready_tag and its own values.
    ReadySet* ready_set;
    // How many sockets the last look at the set found ready, and whether the
    // pause after it already looked and found none (wait_between_passes).
    int last_ready_count;
    bool idle_after_pause;
    // Tests and the demo: a non-zero value stops the server (run_server_until).
    const std::atomic<int>* stop_request;

    CheckTable checks;

    // The server's RSA key pair, made at startup and only read afterwards:
    // the public record goes into every key offer, the private one opens the
    // clients' sealed session keys. The private key is wiped at shutdown.
    RsaPublicKey server_public_key;
    RsaPrivateKey server_private_key;
};

// ---- the readiness set's tags ----
// The room that registered a socket is in the tag's low two bits, the
// room's own value (a session's address, a connection's number) above them:
// the main loop hands each ready socket to its room, and no room reads
// another's tags.
enum ReadyRoom : uint8_t {
    READY_ROOM_CLIENT = 0,  // the client listener (value 0) and the sessions
    READY_ROOM_STATUS = 1,  // the status listener and its connections
};
constexpr uint64_t ready_tag(ReadyRoom room, uint64_t value) {
    return value << 2 | room;
}
constexpr uint8_t ready_tag_room(uint64_t tag) {
    return static_cast<uint8_t>(tag & 3);
}
constexpr uint64_t ready_tag_value(uint64_t tag) {
    return tag >> 2;
}

// ---- server.cpp ----
// A zeroed context with its client table; null when memory is short.
ServerContext* server_context_create();
// Frees the context and its client table (their sockets closed before).
void server_context_free(ServerContext* ctx);
// The main loop's readiness set, made on first use; null when it cannot be.
ReadySet* loop_ready_set(ServerContext* ctx);
// Frees the set, once every room has taken its sockets out of it.
void loop_ready_close(ServerContext* ctx);
// The first step of a pass: one zero-time-out poll of the readiness set,
// each ready socket handed to its room (the client channel, the status
// page), which then reads it in the pass; none when the pause before the
// pass has just found every socket quiet.
void poll_ready(ServerContext* ctx);
// The pause between two passes. After a pass that found no socket ready it
// waits on the set itself, so that a quiet server looks at its sockets
// without a call of its own each pass; a socket that becomes ready cuts the
// wait short, the rest of the pause is slept, and the next pass asks again.
void wait_between_passes(ServerContext* ctx, uint32_t ms);
// Recomputes now from the tick clock (server_set_clock with the elapsed ms).
void server_update_clock(ServerContext* ctx);
// now = elapsed + clock_offset. When clock_offset differs from
// timers_offset (the update thread took a later master time), every live
// timer of the client channel and the games, and ready_time, first move by
// the difference, once: a jump of the clock changes no real duration.
// Absolute times from the update server (a patch's not_before) stay.
void server_set_clock(ServerContext* ctx, uint32_t elapsed);
// Runs a whole server with explicit settings; what initialize does after
// reading the build settings. Never returns 0.
int run_server(LogCallback log, const ServerSettings* settings);
// The same, for tests and the demo: the loop also ends, after a whole pass,
// once *stop_code is non-zero, and that code is returned.
int run_server_until(LogCallback log, const ServerSettings* settings,
                     const std::atomic<int>* stop_code);
int server_startup(ServerContext* ctx);
int server_step(ServerContext* ctx);
// The client and game work of one pass, after the clock and before the
// install step: the readiness poll, accept, the pending sessions, games_step.
void server_pass(ServerContext* ctx);
// Each game in table order: the client channel removes the game's closed
// bound sessions, reads the others and, while the game's console accepts
// the password, supervises them; then the game's monitor runs its
// enforcement pass.
void games_step(ServerContext* ctx);
void server_shutdown(ServerContext* ctx);
// The "Build:" line of every start (and of --check-config): what the server
// was built with, which no configuration changes.
void log_build_settings(const ServerSettings* s);

// ---- build_settings.cpp (linked into the library and korvane-host) ----
// The settings the server was built with; false when the accepted-checksum
// setting is malformed.
bool build_settings_fill(ServerSettings* settings);

// Parses the ';'-separated accepted-checksum list (decimal or 0x hex).
// Returns false for a malformed list or more than nine values.
bool parse_accepted_checksums(const char* text, uint32_t out[MAX_ACCEPTED_CHECKSUMS],
                              int* count_out);

// ---- games_config.cpp ----
// Builds the game table from the [game] sections and starts each game's
// monitor; false when a section is refused (a duplicate is skipped, not refused).
bool parse_games(ServerContext* ctx);
// Fills the next free game from its section and starts it.
bool configure_game(ServerContext* ctx, ConfigSection* section, const char* address, int port,
                    const char* password);
// Index of an accepted game with exactly this address text and port, or -1.
int find_game(const ServerContext* ctx, const char* address, int port);
// Game index of the table (below game_count).
GameServer* server_game(ServerContext* ctx, uint32_t index);

// ---- entry.cpp (the shared library's one export) ----
extern "C" KORVANE_EXPORT int KORVANE_CDECL initialize(LogCallback log);
