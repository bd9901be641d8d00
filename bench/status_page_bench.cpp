// The main thread's cost of one status page with 8 games x 63 players, all
// bound, and the decisions ring full: the snapshot (every roster copied out
// under its lock, every bound list read) and the page in each of its three
// forms, head included. Target: under 1 ms of main-thread CPU per page.
// Two name sets: plain 20-character names, and 255-character names made
// of characters that every format escapes (the largest pages).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "client/client_session.h"
#include "core/server_context.h"
#include "monitor/game_server.h"
#include "status/status.h"

namespace {

constexpr uint32_t GAMES = 8;
// The bound arrays are indexed by the same i as the player records, so a game here is filled to
// the client limit.
constexpr uint32_t PLAYERS = MAX_CLIENTS;  // 63
constexpr double PAGE_TARGET_MS = 1.0;

// Owns the whole world behind one page: context, games, sessions and status server. The benchmark
// library may call a benchmark function several times while it settles the iteration count, and
// each call builds and tears down its own world.
struct PageWorld {
    ServerContext* ctx = nullptr;
    bool hostile = false;

    explicit PageWorld(bool hostile_names) : hostile(hostile_names) {
        ctx = new ServerContext{};
        snprintf(ctx->settings.update_host, sizeof ctx->settings.update_host, "127.0.0.1");
        ctx->settings.http_port = 80;
        ctx->games = new GameServer[GAMES]();
        ctx->game_count = GAMES;
        // These two calls take no context, so the metrics state is not part of this world.
        // Resetting first keeps counts from an earlier world out of this one.
        status_metrics_reset();
        status_metrics_set_games(ctx->games, GAMES);
        ctx->now.store(1000000);
        for (uint32_t g = 0; g < GAMES; g++) {
            GameServer* game = &ctx->games[g];
            snprintf(game->host, sizeof game->host, "10.0.0.%u", g + 1);
            game->port = 27015;
            game->start_grace_over = true;
            BoundList* bound = &ctx->clients.bound[g];
            for (uint32_t i = 0; i < PLAYERS; i++) {
                PlayerRecord* p = &game->players[i];
                p->in_use = p->seen = p->listed = true;
                p->slot = static_cast<int32_t>(i + 1);
                // Blocks of 100 ids per game are wider than 63 players, so no id repeats: game 0
                // has 100 to 162, game 7 has 800 to 862.
                p->user_id = static_cast<int32_t>(100 * (g + 1) + i);
                p->won_id = static_cast<int32_t>(500000 + 100 * g + i);
                p->minutes = 12;
                p->seconds = 34;
                p->ip[0] = 10;
                p->ip[3] = static_cast<uint8_t>(i);
                p->client_port = 27005;
                name_of(p->name, g, i);
                ClientSession* s = session_create();
                s->user_id = static_cast<uint32_t>(p->user_id);
                s->won_id = static_cast<uint32_t>(p->won_id);
                s->checks_started = true;
                s->last_check_result = CHECK_PASSED;
                s->last_check_time = 1798263011;
                // 60000 past the clock value stored above, so the next check still lies ahead
                // while pages are built.
                s->next_check_request = 1000000 + 60000;
                // The three arrays are parallel, and count grows with them. The destructor frees
                // sessions[0] up to count, so a slot must be filled before it is counted.
                bound->sessions[i] = s;
                bound->user_ids[i] = s->user_id;
                bound->won_ids[i] = s->won_id;
                bound->count++;
            }
            game->player_count = PLAYERS;
        }
        char name[PLAYER_NAME_SIZE];
        // One decision for each ring place, dealt out to the games in turn: decision 10 goes to
        // game 2.
        for (uint32_t d = 0; d < STATUS_DECISIONS; d++) {
            name_of(name, d % GAMES, d);
            status_decision(&ctx->games[d % GAMES], DECISION_BANNED_MODIFIED_FILE, name, d, d, 30,
                            "client.dll");
        }
        ctx->status = new StatusServer{};
        ctx->status->snapshot = status_snapshot_create();
    }

    void name_of(char out[PLAYER_NAME_SIZE], uint32_t g, uint32_t i) const {
        if (!hostile) {
            snprintf(out, PLAYER_NAME_SIZE, "Player %u of game %u", i, g);
            return;
        }
        // Every byte escaped by every format, at the longest a name can be.
        static const char bad[] = "<>&\"'\\\x01\xe9";
        // The modulus leaves out the literal's terminator, so the 8 characters repeat without a
        // NUL that would cut the name short. Adding i shifts the start: player 0 begins with '<',
        // player 1 with '>'.
        for (size_t k = 0; k < PLAYER_NAME_SIZE - 1; k++) out[k] = bad[(k + i) % (sizeof bad - 1)];
        out[PLAYER_NAME_SIZE - 1] = '\0';
    }

    // Frees from the inside out: sessions, snapshot and body are reached through ctx, so ctx goes
    // last.
    ~PageWorld() {
        for (uint32_t g = 0; g < GAMES; g++)
            for (uint32_t i = 0; i < ctx->clients.bound[g].count; i++)
                session_free(ctx->clients.bound[g].sessions[i]);
        status_snapshot_free(ctx->status->snapshot);
        text_free(&ctx->status->body);
        delete ctx->status;
        delete[] ctx->games;
        delete ctx;
    }
};

// Builds the world outside the timed loop, so only status_respond counts. The route comes from the
// registered Arg.
void page(benchmark::State& state, bool hostile) {
    PageWorld world(hostile);
    StatusRequest request{};
    request.route = static_cast<uint8_t>(state.range(0));
    // One output text serves all iterations and is freed once after the loop.
    StatusText out{};
    uint64_t cpu_total = 0;
    for (auto _ : state) {
        const uint64_t before = thread_cpu_ns();
        status_respond(world.ctx, STATUS_PARSE_OK, &request, &out);
        cpu_total += thread_cpu_ns() - before;
        benchmark::DoNotOptimize(out.data);
    }
    // Nanoseconds to milliseconds, averaged: 250,000,000 ns over 500 pages gives 0.5 ms.
    const double cpu_ms =
        static_cast<double>(cpu_total) / 1e6 / static_cast<double>(state.iterations());
    state.counters["cpu_ms_per_page"] = cpu_ms;
    state.counters["target_ms"] = PAGE_TARGET_MS;
    // Size of the last page written, not an average.
    state.counters["page_KiB"] = static_cast<double>(out.length) / 1024.0;
    // A missed target shows up as this counter and a line on stderr; the run itself goes on.
    state.counters["over_target"] = cpu_ms > PAGE_TARGET_MS ? 1 : 0;
    if (cpu_ms > PAGE_TARGET_MS)
        fprintf(stderr, "route %d: %.3f ms of main-thread CPU per page, over the 1 ms target\n",
                static_cast<int>(state.range(0)), cpu_ms);
    text_free(&out);
}

void BM_StatusPage(benchmark::State& state) {
    page(state, false);
}
void BM_StatusPageHostileNames(benchmark::State& state) {
    page(state, true);
}

// Routes: 1 the HTML page, 2 /status.json, 3 /metrics.
BENCHMARK(BM_StatusPage)
    ->Arg(STATUS_ROUTE_PAGE)
    ->Arg(STATUS_ROUTE_JSON)
    ->Arg(STATUS_ROUTE_METRICS)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StatusPageHostileNames)
    ->Arg(STATUS_ROUTE_PAGE)
    ->Arg(STATUS_ROUTE_JSON)
    ->Arg(STATUS_ROUTE_METRICS)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
