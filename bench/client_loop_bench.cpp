// The client channel under load, over real loopback connections:
// - one main-loop pass (accept, pending read and sweep, every game's bound
//   sessions, supervision and enforcement) with 8 games x 63 bound idle
//   sessions and 31 pending ones; target under 200 us of CPU;
// - a handshake from connect to bound, counted in loop passes; target at
//   most 3 passes;
// - resident memory with the 504 bound sessions; target under 48 MiB.
// The clock is driven and held, so no timer fires during the runs.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "sim/channel_harness.h"

namespace {

constexpr uint32_t GAMES = 8;
constexpr uint32_t BOUND_PER_GAME = MAX_CLIENTS;  // 63
constexpr uint32_t PENDING = MAX_PENDING;         // 31
constexpr double PASS_TARGET_US = 200.0;
constexpr double HANDSHAKE_PASS_TARGET = 3.0;
constexpr double RSS_TARGET_MIB = 48.0;

double resident_mib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    }
    return 0.0;
}

uint32_t user_of(uint32_t game, uint32_t i) { return 100 * (game + 1) + i; }

struct LoadedServer {
    ChannelHarness h{GAMES};
    std::vector<std::unique_ptr<ClientDouble>> doubles;
    double rss_mib = 0;
    double rss_before_mib = resident_mib();
    bool ready = false;

    LoadedServer() {
        for (uint32_t g = 0; g < GAMES; g++) {
            for (uint32_t i = 0; i < BOUND_PER_GAME; i++) {
                h.add_user(g, user_of(g, i), 50000 + user_of(g, i), "Player");
            }
        }
        for (uint32_t g = 0; g < GAMES; g++) {
            for (uint32_t i = 0; i < BOUND_PER_GAME; i++) {
                auto d = std::make_unique<ClientDouble>();
                client_double_init(d.get(), user_of(g, i), 50000 + user_of(g, i));
                if (!h.handshake(d.get())) return;
                doubles.push_back(std::move(d));
            }
        }
        for (uint32_t i = 0; i < PENDING; i++) {
            auto d = std::make_unique<ClientDouble>();
            if (!client_double_connect(d.get(), h.port)) return;
            if (!h.pass_until([&] { return h.ctx->clients.pending_count == i + 1; })) return;
            doubles.push_back(std::move(d));
        }
        // Drop the key offers the pending doubles were sent; nothing is
        // left to read on either side.
        for (auto& d : doubles) client_double_quiet(d.get(), 0);
        rss_mib = resident_mib();
        ready = true;
    }
};

LoadedServer& loaded() {
    static LoadedServer server;
    return server;
}

void BM_MainLoopPass(benchmark::State& state) {
    LoadedServer& s = loaded();
    if (!s.ready) {
        state.SkipWithError("setting up 504 bound and 31 pending sessions failed");
        return;
    }
    ServerContext* ctx = s.h.ctx;
    for (auto _ : state) {
        accept_client(ctx);
        poll_pending(ctx);
        sweep_pending(ctx);
        games_step(ctx);
    }
    uint32_t bound = 0;
    for (uint32_t g = 0; g < GAMES; g++) bound += s.h.bound(g)->count;
    state.counters["bound"] = bound;
    state.counters["pending"] = ctx->clients.pending_count;
    state.counters["rss_MiB"] = s.rss_mib;
    state.counters["rss_before_MiB"] = s.rss_before_mib;
    state.counters["session_KiB"] = sizeof(ClientSession) / 1024.0;
}
BENCHMARK(BM_MainLoopPass)->Unit(benchmark::kMicrosecond);

// Passes from connect to bound. Between passes the double answers what it
// received, as a client on the same machine does within one 60 ms pass.
void BM_HandshakePasses(benchmark::State& state) {
    ChannelHarness h(1);
    h.add_user(0, 7, 4242, "Player");
    ClientDouble d;
    client_double_init(&d, 7, 4242);
    double worst = 0;
    double total = 0;
    int64_t runs = 0;
    for (auto _ : state) {
        ClientDouble c = d;
        client_double_connect(&c, h.port);
        int passes = 0;
        int step = 0;  // 0: await offer, 1: await session key, 2: sent key
        while (h.bound()->count == 0 && passes < 20) {
            h.pass();
            passes++;
            if (step == 0 && client_double_read_key_offer(&c)) {
                std::vector<uint8_t> offer = client_double_key_offer(&c);
                client_double_send_raw(&c, offer.data(), offer.size());
                step = 1;
            } else if (step == 1 && client_double_read_session_key(&c)) {
                std::vector<uint8_t> key = client_double_session_key(&c);
                client_double_enter_established(&c);
                client_double_send_raw(&c, key.data(), key.size());
                step = 2;
            }
        }
        if (passes > worst) worst = passes;
        total += passes;
        runs++;
        state.PauseTiming();
        while (h.bound()->count > 0) remove_client(h.bound(), 0);
        client_double_close(&c);
        h.pass();
        state.ResumeTiming();
    }
    state.counters["passes_worst"] = worst;
    state.counters["passes_mean"] = runs ? total / static_cast<double>(runs) : 0;
}
BENCHMARK(BM_HandshakePasses)->Unit(benchmark::kMillisecond)->Iterations(50);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    LoadedServer& s = loaded();
    std::printf("targets: main-loop pass < %.0f us CPU, handshake <= %.0f passes, RSS with 504 bound < %.0f MiB "
                "(measured %.1f MiB for the whole process with its 535 client doubles, %.1f MiB before)\n",
                PASS_TARGET_US, HANDSHAKE_PASS_TARGET, RSS_TARGET_MIB, s.rss_mib, s.rss_before_mib);
    return 0;
}
