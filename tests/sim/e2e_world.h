// A whole server for end-to-end scenarios: the real server on a thread of
// its own (run_server_until, time-scaled), one or more game-server doubles,
// the update-server double, and helpers that drive anti-cheat client doubles
// through the key exchange. Unlike the demo world it plays no round of its
// own: each scenario scripts what the peers do.
// Threads: the server runs on its own thread and logs into the shared log
// capture (test_support.h); everything else is called from the test's thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/server_context.h"
#include "sim/client_double.h"
#include "sim/external_server.h"
#include "sim/game_server_double.h"
#include "sim/test_support.h"
#include "sim/update_server_double.h"

struct E2eWorld {
    std::vector<std::unique_ptr<GameServerDouble>> games;
    UpdateServerDouble* updates = nullptr;
    ServerSettings settings{};
    std::atomic<int> stop_code{0};
    std::thread server;
    int server_code = 0;
    std::atomic<bool> server_ended{false};  // set by the server thread as it returns
    bool running = false;
    // The server as the real product in a child process (korvane-host and
    // the library, e.g. korvaneserver.dll under Wine) when the environment
    // names one (sim/external_server.h); its build settings then decide the
    // time scale and the two ports.
    bool external = false;
    ExternalServerConfig external_config;
    ExternalServer process;
    TestPublisher publisher{};  // the fixed test publisher the settings name
};

// Starts `game_count` game doubles (rcon password "e2e-rcon-<n>") and the
// update double, fills the settings (loopback, free client port, the given
// time scale, the fixed test publisher's key) and sets the process clock
// scale. With an external server its time scale and ports are used instead.
// The update list is left to the scenario. False when a double cannot start.
bool e2e_world_open(E2eWorld* w, int game_count, uint32_t time_scale);
// The plain scene on top of e2e_world_open: game 0 lists `players`, the
// update list gives the master time 3600000 and names nothing, and
// korvanesv.cfg holds a plain [game] section for every game. A scenario
// changes what it needs before it starts the server.
bool e2e_world_open_plain(E2eWorld* w, int game_count, uint32_t time_scale,
                          const std::vector<DoublePlayer>& players = {});
// The [game] section of game n (rcon line, externalip 127.0.0.1), followed by
// `extra` lines.
std::string e2e_game_section(const E2eWorld* w, int n, const std::string& extra = "");
// Starts the server thread; the log goes to the log capture (cleared here).
void e2e_server_start(E2eWorld* w);
// The same, then waits until the server is ready (e2e_wait_ready with its
// default limit); false when it is not.
bool e2e_server_ready(E2eWorld* w);
// Ends the loop with code 3 (after a whole pass) and joins; returns the code,
// which is the server's own when it had already ended. An external server
// has no stop request: one that still runs is killed, and that counts as 3.
int e2e_server_stop(E2eWorld* w);
// Stops the server if it runs, then the doubles.
void e2e_world_close(E2eWorld* w);

// A world that is closed however the test ends.
struct E2eWorldGuard {
    E2eWorld world;
    ~E2eWorldGuard() { e2e_world_close(&world); }
};

// What a scenario stands on: a scratch directory as the working directory,
// the log capture started, and a world that is closed however the test ends
// (before the directory goes).
struct E2eScene {
    ScratchDir dir;
    E2eWorldGuard guard;
    E2eScene() { log_capture_start(); }
};

// A player on the game server since well before the anti-cheat server
// started, playing from loopback (where the client doubles connect from);
// the second form with its own name and WON id.
DoublePlayer e2e_veteran(int n);
DoublePlayer e2e_veteran(int n, const std::string& name, uint32_t won_id);
// The commands game double `game` has received, one a line (for failure messages).
std::string e2e_all_commands(GameServerDouble* game);

// Waits until done() holds, looking every 100 ms of server time, at most
// `server_ms` server milliseconds; true when it held.
bool e2e_wait_until(uint32_t server_ms, const std::function<bool()>& done);

// Waits until the server has logged "Init finished\n": at most `server_ms`
// server milliseconds for what startup waits on (the master time), and on top
// of that STARTUP_WORK_REAL_MS of real time for its own work (the key pair is
// CPU work: under a sanitizer on a busy machine it can take seconds, which a
// time-scaled clock turns into minutes). False at once when the server ended.
constexpr uint32_t STARTUP_WORK_REAL_MS = 60000;
bool e2e_wait_ready(E2eWorld* w, uint32_t server_ms = 60000);
// Waits until the log holds `text`, at most `server_ms` server milliseconds.
bool e2e_wait_log(const std::string& text, uint32_t server_ms);
// How often the log holds the line `line` (which ends with its line end).
int e2e_log_count(const std::string& line);
// The same until the log holds the line `line` at least `count` times.
bool e2e_wait_log_count(const std::string& line, int count, uint32_t server_ms);
// Waits until game double `game` has received a command starting with prefix.
bool e2e_wait_command(GameServerDouble* game, const std::string& prefix, uint32_t server_ms);
// Lets `server_ms` of server time pass.
void e2e_pass(uint32_t server_ms);
// Lets server time pass until `server_ms` after the tick_ms() value `from`;
// returns at once when that is already past.
void e2e_pass_until(uint32_t from, uint32_t server_ms);

// Connects, answers the server's key offer, sends the session key and
// PKT_JOINED. True when the server's key offer arrived within
// real_timeout_ms and its session key within 2 s more.
bool e2e_client_handshake(ClientDouble* d, uint16_t port, int real_timeout_ms = 5000);
// The same on a connection that is already open.
bool e2e_client_key_exchange(ClientDouble* d, int real_timeout_ms = 5000);
// Reads packets until one with `id` arrives or server_ms of server time pass;
// packets of other ids are kept in `skipped` when it is given.
bool e2e_client_wait_packet(ClientDouble* d, uint8_t id, uint32_t server_ms, DoublePacket* out,
                            std::vector<DoublePacket>* skipped = nullptr);
// Waits for the next check request (at most server_ms), takes it and sends
// the reply `answer`; false when any step fails.
bool e2e_answer_check(ClientDouble* d, CheckAnswer answer, uint32_t server_ms = 60000);
