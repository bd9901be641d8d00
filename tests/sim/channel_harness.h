// A client channel under test: a ServerContext with an open listener on a
// port of the system's choosing, the server's key pair, a few games (records
// only, no monitor threads: rosters and users tables are filled by the
// test) and a driven clock. One loop pass is what server_step does for the
// client channel and the games, without the sleep.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "client/client_session.h"
#include "core/server_context.h"
#include "monitor/game_server.h"
#include "sim/client_double.h"

struct QueuedCommand {
    uint8_t code;
    std::string text;
    bool operator==(const QueuedCommand& o) const { return code == o.code && text == o.text; }
};

struct ChannelHarness {
    ServerContext* ctx = nullptr;
    uint16_t port = 0;

    explicit ChannelHarness(uint32_t games = 1);
    ~ChannelHarness();
    ChannelHarness(const ChannelHarness&) = delete;
    ChannelHarness& operator=(const ChannelHarness&) = delete;

    GameServer* game(uint32_t i = 0) { return &ctx->games[i]; }
    BoundList* bound(uint32_t i = 0) { return &ctx->clients->bound[i]; }
    uint32_t now() const { return ctx->now.load(); }
    void set_now(uint32_t t) { ctx->now.store(t); }
    void advance(uint32_t ms) { ctx->now.store(ctx->now.load() + ms); }

    void add_user(uint32_t game_index, uint32_t user_id, uint32_t won_id, const char* name);
    // A roster record seen by the latest status reply.
    PlayerRecord* add_player(uint32_t game_index, uint32_t user_id, uint32_t won_id, const char* name,
                             uint32_t ip = 0x7F000001u);
    // A checksum-list entry with its expected value.
    void add_checksum(uint32_t game_index, const char* name, uint8_t kind, uint32_t key, uint32_t value);

    // accept, read pending, sweep, then each game's bound sessions.
    void pass();
    // The client and game work of one server_step, without clock, install
    // step and sleep (the benchmarks' pass).
    void loop_pass();
    uint32_t pending_count() const;
    uint32_t bound_count(uint32_t game_index) const;
    // Removes the last bound session of the game.
    void drop_bound(uint32_t game_index);
    // Passes (with a short real pause) until cond holds; false after max passes.
    template <class Cond>
    bool pass_until(Cond cond, int max_passes = 200) {
        for (int i = 0; i < max_passes; i++) {
            pass();
            if (cond()) return true;
            real_pause();
        }
        return false;
    }
    static void real_pause();

    // Runs the key exchange of d up to the binding. Returns the bound
    // session (or null). joined_with_key sends PKT_JOINED in the same write
    // as the session key.
    ClientSession* handshake(ClientDouble* d, bool joined_with_key = false);
    // Up to the server's session key (the double has keyed its receive cipher).
    bool handshake_to_session_key(ClientDouble* d);

    // Every command queued on the game since the last call.
    std::vector<QueuedCommand> take_commands(uint32_t game_index = 0);
};
