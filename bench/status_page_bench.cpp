// The main thread's cost of one status page with 8 games x 63 players, all
// bound, and the decisions ring full: the snapshot (every roster copied out
// under its lock, every bound list read; /metrics counts them without a
// copy) and the page in each of its three forms, head included. Target:
// under 1 ms of main-thread CPU per page. Two name sets: plain
// 20-character names, and 255-character names made of characters that
// every format escapes (the largest pages).
// Then the same pages as the running loop serves them (Linux): a server
// loop on a thread of its own (a pass every 60 ms, the client listener, 8
// games of 63 listed players and the status listener on loopback) is
// scraped over HTTP, one GET every 150 ms with a Host the page answers to,
// each checked for its 200. The loop's CPU time beyond its idle passes,
// per page, is what a scrape costs the loop; idle and scraped windows take
// turns, so that a drift of the machine's floor falls on both. It is set
// against the same page built in process on the same world, twice: in a
// warm loop (as above) and once every 60 ms on a thread that sleeps between
// (as the loop builds it, its caches as cold as a pause leaves them). The
// second difference is the connection's own cost: its system calls and
// the wake-up it brings. Target: live within 1.5 times the page built once
// a pass.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "client/client_session.h"
#include "core/server_context.h"
#include "monitor/game_server.h"
#include "status/status.h"
#ifndef _WIN32
#include "sim/channel_harness.h"
#endif

namespace {

constexpr uint32_t GAMES = 8;
// The bound arrays are indexed by the same i as the player records, so a game here is filled to
// the client limit.
constexpr uint32_t PLAYERS = MAX_CLIENTS;  // 63
constexpr double PAGE_TARGET_MS = 1.0;

struct PageWorld {
    ServerContext* ctx = nullptr;
    bool hostile = false;

    explicit PageWorld(bool hostile_names) : hostile(hostile_names) {
        ctx = server_context_create();
        snprintf(ctx->settings.update_host, sizeof ctx->settings.update_host, "127.0.0.1");
        ctx->settings.http_port = 80;
        ctx->games = new GameServer[GAMES]();
        ctx->game_count = GAMES;
        status_metrics_reset();
        for (uint32_t g = 0; g < GAMES; g++) status_metrics_set_game(g, &ctx->games[g]);
        ctx->now.store(1000000);
        for (uint32_t g = 0; g < GAMES; g++) {
            GameServer* game = &ctx->games[g];
            snprintf(game->host, sizeof game->host, "10.0.0.%u", g + 1);
            game->port = 27015;
            game->start_grace_over = true;
            BoundList* bound = &ctx->clients->bound[g];
            for (uint32_t i = 0; i < PLAYERS; i++) {
                PlayerRecord* p = &game->players[i];
                p->in_use = p->seen = p->listed = true;
                p->slot = static_cast<int32_t>(i + 1);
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
                s->next_check_request = 1000000 + 60000;
                bound->sessions[i] = s;
                bound->user_ids[i] = s->user_id;
                bound->won_ids[i] = s->won_id;
                bound->count++;
            }
            game->player_count = PLAYERS;
        }
        char name[PLAYER_NAME_SIZE];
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

    ~PageWorld() {
        for (uint32_t g = 0; g < GAMES; g++)
            for (uint32_t i = 0; i < ctx->clients->bound[g].count; i++)
                session_free(ctx->clients->bound[g].sessions[i]);
        status_snapshot_free(ctx->status->snapshot);
        text_free(&ctx->status->body);
        delete ctx->status;
        delete[] ctx->games;
        server_context_free(ctx);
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

#ifndef _WIN32
constexpr double LIVE_TARGET_RATIO = 1.5;
constexpr int LIVE_PASS_MS = 60;

double steady_ms() {
    return std::chrono::duration<double, std::milli>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The server's loop as server_step runs it (without the clock's master time
// and the install step), its CPU time and passes counted.
struct LiveLoop {
    ChannelHarness* h = nullptr;
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> passes{0};
    std::atomic<uint64_t> cpu_ns{0};
    std::thread thread;

    void run() {
        const double started = steady_ms();
        const uint32_t base = h->now();
        uint64_t n = 0;
        while (!stop.load()) {
            const uint64_t c0 = thread_cpu_ns();
            h->set_now(base + static_cast<uint32_t>(steady_ms() - started));
            server_pass(h->ctx);
            status_loop_pass(tick_ms());
            wait_between_passes(h->ctx, LIVE_PASS_MS);
            cpu_ns.fetch_add(thread_cpu_ns() - c0);
            passes.store(++n);
        }
    }
};

// One GET of path from the status listener, read to its close: true for a
// whole 200 answer.
bool scrape(uint16_t port, const char* path) {
    const NetAddress from = {0x7F000001u, 0};
    const NetAddress to = {0x7F000001u, port};
    SocketHandle s = tcp_connect_from(&from, &to, 2000);
    if (s == INVALID_SOCKET_HANDLE) return false;
    char request[128];
    // A Host the page answers to: one it does not know gets a short 400.
    const int n = snprintf(request, sizeof request,
                           "GET %s HTTP/1.1\r\nHost: 127.0.0.1:%u\r\n\r\n", path,
                           static_cast<unsigned>(port));
    bool ok = net_send(s, request, static_cast<size_t>(n)) == n;
    static char buf[262144];
    size_t total = 0;
    while (ok && total < sizeof buf) {
        const int got = net_recv(s, buf + total, sizeof buf - total);
        if (got <= 0) break;
        total += static_cast<size_t>(got);
    }
    net_close(s);
    static const char ok_line[] = "HTTP/1.1 200 ";
    return ok && total > sizeof ok_line && memcmp(buf, ok_line, sizeof ok_line - 1) == 0;
}

struct LoopWindow {
    uint64_t cpu_ns = 0;
    uint64_t passes = 0;
    int pages = 0;
    int failed = 0;
};

// Adds to *w the loop's CPU and passes over `seconds`, while path is
// scraped every every_ms (nothing is scraped when path is null).
void loop_window(LiveLoop* loop, uint16_t port, const char* path, int every_ms, double seconds,
                 LoopWindow* w) {
    const uint64_t cpu0 = loop->cpu_ns.load();
    const uint64_t passes0 = loop->passes.load();
    const double until = steady_ms() + seconds * 1000;
    while (steady_ms() < until) {
        if (path) {
            if (scrape(port, path))
                w->pages++;
            else
                w->failed++;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(every_ms));
    }
    w->cpu_ns += loop->cpu_ns.load() - cpu0;
    w->passes += loop->passes.load() - passes0;
}

double per_pass(const LoopWindow& w) {
    return w.passes ? static_cast<double>(w.cpu_ns) / static_cast<double>(w.passes) : 0;
}

bool live_pages() {
    ChannelHarness h(GAMES);
    ServerContext* ctx = h.ctx;
    status_metrics_reset();
    for (uint32_t g = 0; g < GAMES; g++) status_metrics_set_game(g, &ctx->games[g]);
    for (uint32_t g = 0; g < GAMES; g++) {
        GameServer* game = &ctx->games[g];
        std::lock_guard<std::mutex> hold(game->roster_lock);
        for (uint32_t i = 0; i < PLAYERS; i++) {
            PlayerRecord* p = &game->players[i];
            *p = PlayerRecord{};
            p->in_use = p->seen = p->listed = true;
            p->slot = static_cast<int32_t>(i + 1);
            p->user_id = static_cast<int32_t>(100 * (g + 1) + i);
            p->won_id = static_cast<int32_t>(500000 + 100 * g + i);
            p->minutes = 12;
            p->ip[0] = 10;
            p->ip[3] = static_cast<uint8_t>(i);
            snprintf(p->name, sizeof p->name, "Player %u of game %u", i, g);
        }
        game->player_count = PLAYERS;
    }
    ctx->config.status_ip = 0x7F000001u;
    ctx->config.status_port = 0;
    if (!status_open(ctx)) {
        fprintf(stderr, "live pages: the status listener did not open\n");
        return false;
    }
    NetAddress at{};
    net_local_address(ctx->status->listen_socket, &at);

    struct Route {
        const char* path;
        uint8_t route;
    };
    const Route routes[] = {{"/", STATUS_ROUTE_PAGE},
                            {"/status.json", STATUS_ROUTE_JSON},
                            {"/metrics", STATUS_ROUTE_METRICS}};
    // In process first, on this world, before the loop runs: warm, then
    // once a pass.
    double warm_ns[3];
    double once_a_pass_ns[3];
    for (int r = 0; r < 3; r++) {
        StatusRequest request{};
        request.route = routes[r].route;
        StatusText out{};
        constexpr int RUNS = 300;
        const uint64_t c0 = thread_cpu_ns();
        for (int i = 0; i < RUNS; i++) status_respond(ctx, STATUS_PARSE_OK, &request, &out);
        warm_ns[r] = static_cast<double>(thread_cpu_ns() - c0) / RUNS;
        constexpr int PAUSED_RUNS = 40;
        uint64_t paused = 0;
        for (int i = 0; i < PAUSED_RUNS; i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(LIVE_PASS_MS));
            const uint64_t c1 = thread_cpu_ns();
            status_respond(ctx, STATUS_PARSE_OK, &request, &out);
            paused += thread_cpu_ns() - c1;
        }
        once_a_pass_ns[r] = static_cast<double>(paused) / PAUSED_RUNS;
        text_free(&out);
    }

    LiveLoop loop;
    loop.h = &h;
    loop.thread = std::thread([&loop] { loop.run(); });
    std::this_thread::sleep_for(std::chrono::seconds(1));
    bool all = true;
    printf("\nLive pages (a loop of 8 games x 63 players, a pass every %d ms, one GET every 150 "
           "ms), a page's cost to the loop against the page built in process once a pass "
           "(and warm):\n",
           LIVE_PASS_MS);
    for (int r = 0; r < 3; r++) {
        LoopWindow idle, busy;
        // Some 100 pages a route: the floor moves by a few us a pass on a
        // shared machine, and each page's share of that is several passes'.
        constexpr int ROUNDS = 6;
        for (int round = 0; round < ROUNDS; round++) {
            loop_window(&loop, at.port, nullptr, 150, 2.5, &idle);
            loop_window(&loop, at.port, routes[r].path, 150, 2.5, &busy);
        }
        const double per_page =
            busy.pages ? (per_pass(busy) - per_pass(idle)) * static_cast<double>(busy.passes) /
                             busy.pages
                       : 0;
        const double ratio = once_a_pass_ns[r] > 0 ? per_page / once_a_pass_ns[r] : 0;
        const bool met = busy.pages > 0 && busy.failed == 0 && ratio <= LIVE_TARGET_RATIO;
        all &= met;
        printf("  %-13s %3d pages (%d failed), idle %.1f us a pass: %.0f us a page live, %.0f us "
               "once a pass: %.2fx, the connection %.0f us (target <= %.1f: %s); warm %.0f us: "
               "%.2fx\n",
               routes[r].path, busy.pages, busy.failed, per_pass(idle) / 1e3, per_page / 1e3,
               once_a_pass_ns[r] / 1e3, ratio, (per_page - once_a_pass_ns[r]) / 1e3,
               LIVE_TARGET_RATIO, met ? "met" : "NOT met", warm_ns[r] / 1e3,
               warm_ns[r] > 0 ? per_page / warm_ns[r] : 0);
    }
    loop.stop.store(true);
    loop.thread.join();
    status_close(ctx);
    return all;
}
#endif

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
#ifndef _WIN32
    if (!getenv("KORVANE_PAGE_NO_LIVE") && !live_pages()) return 2;
#endif
    return 0;
}
