// The client channel under load, over real loopback connections:
// - one main-loop pass (the ready poll, accept, pending read and sweep, every
//   game's bound sessions, supervision and enforcement) with 8 games x 63
//   bound idle sessions and 31 pending ones, back to back with hot caches;
//   target under 20 us of CPU;
// - the same pass as the server really runs it ("cold"): passes separated
//   by a real 60 ms sleep, each timed with the thread's CPU clock; median
//   and 95th percentile over 240 passes, target median under 50 us; and the
//   cold median at 0, 63, 252 and 504 bound sessions (31 pending each);
// - a handshake from connect to bound, counted in loop passes; target at
//   most 3 passes;
// - resident memory with the 504 bound sessions; target under 16 MiB.
// The server clock is driven and held, so no timer fires during the runs;
// a last cold row lets it run with the real time instead, every player in
// his game's roster, so that the enforcement passes (every 5 s per game)
// and the roster checks of the sessions come into the figures.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sim/channel_harness.h"

namespace {

constexpr uint32_t GAMES = 8;
constexpr uint32_t BOUND_PER_GAME = MAX_CLIENTS;  // 63
constexpr uint32_t PENDING = MAX_PENDING;         // 31
constexpr double PASS_TARGET_US = 20.0;
constexpr double COLD_TARGET_US = 50.0;
constexpr double HANDSHAKE_PASS_TARGET = 3.0;
constexpr double RSS_TARGET_MIB = 16.0;
// The server sleeps 60 ms between passes.
constexpr int COLD_SLEEP_MS = 60;
constexpr int COLD_PASSES = 240;
// The real-clock row stays well within the 15 s a pending session has.
constexpr int REAL_CLOCK_PASSES = 200;

double resident_mib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    }
    return 0.0;
}

uint32_t user_of(uint32_t game, uint32_t i) {
    return 100 * (game + 1) + i;
}

uint32_t bound_total(ChannelHarness& h) {
    uint32_t bound = 0;
    for (uint32_t g = 0; g < GAMES; g++) bound += h.bound_count(g);
    return bound;
}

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
            d->source_ip = 0x7F000002u + i;  // one address holds at most four pending
            if (!client_double_connect(d.get(), h.port)) return;
            if (!h.pass_until([&] { return h.pending_count() == i + 1; })) return;
            doubles.push_back(std::move(d));
        }
        // Every player is in his game's roster (the real-clock row needs it).
        for (uint32_t g = 0; g < GAMES; g++) {
            for (uint32_t i = 0; i < BOUND_PER_GAME; i++) {
                h.add_player(g, user_of(g, i), 50000 + user_of(g, i), "Player");
            }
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
    for (auto _ : state) s.h.loop_pass();
    state.counters["bound"] = bound_total(s.h);
    state.counters["pending"] = s.h.pending_count();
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
        while (h.bound_count(0) == 0 && passes < 20) {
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
        while (h.bound_count(0) > 0) h.drop_bound(0);
        client_double_close(&c);
        h.pass();
        state.ResumeTiming();
    }
    state.counters["passes_worst"] = worst;
    state.counters["passes_mean"] = runs ? total / static_cast<double>(runs) : 0;
}
BENCHMARK(BM_HandshakePasses)->Unit(benchmark::kMillisecond)->Iterations(50);

double thread_cpu_us() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

struct ColdFigure {
    double median_us;
    double p95_us;
    double max_us;
};

// Passes as the server runs them: each after a real 60 ms sleep, in which
// caches and TLBs go to whatever else runs. With real_clock the server
// clock follows the real time, as the loop's clock does.
ColdFigure cold_passes(ChannelHarness& h, bool real_clock) {
    const int passes = real_clock ? REAL_CLOCK_PASSES : COLD_PASSES;
    std::vector<double> us;
    us.reserve(passes);
    const uint32_t base = h.now();
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < passes; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(COLD_SLEEP_MS));
        if (real_clock) {
            auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - started);
            h.set_now(base + static_cast<uint32_t>(elapsed.count()));
        }
        double start = thread_cpu_us();
        h.loop_pass();
        us.push_back(thread_cpu_us() - start);
    }
    std::sort(us.begin(), us.end());
    return ColdFigure{us[us.size() / 2], us[(us.size() * 95) / 100], us.back()};
}

// Removes bound sessions, the last of each game in turn, until `bound` remain.
void shrink_to(ChannelHarness& h, uint32_t bound) {
    for (uint32_t g = GAMES; bound_total(h) > bound;) {
        g = (g + GAMES - 1) % GAMES;
        if (h.bound_count(g) > 0) h.drop_bound(g);
    }
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    LoadedServer& s = loaded();
    if (!s.ready) return 1;
    std::printf(
        "targets: back-to-back pass < %.0f us CPU, cold pass median < %.0f us CPU, handshake <= "
        "%.0f passes, RSS with 504 bound < %.0f MiB (measured %.1f MiB for the whole process "
        "with its 535 client doubles, %.1f MiB before)\n",
        PASS_TARGET_US, COLD_TARGET_US, HANDSHAKE_PASS_TARGET, RSS_TARGET_MIB, s.rss_mib,
        s.rss_before_mib);
    // The cold figure at 8 x 63 bound and 31 pending, then the table.
    std::printf(
        "cold pass (%d passes, %d on the real clock, %d ms real sleep between, thread CPU "
        "time):\n",
        COLD_PASSES, REAL_CLOCK_PASSES, COLD_SLEEP_MS);
    std::printf("  bound  pending  clock  median_us  p95_us  max_us\n");
    struct Row {
        uint32_t bound;
        bool real_clock;
    };
    for (Row row :
         {Row{504, false}, Row{504, true}, Row{252, false}, Row{63, false}, Row{0, false}}) {
        if (row.real_clock) {
            // A pending client whose session key waits for its player's
            // listing has the full 15 s (one that does not take its next
            // step is closed after 5 s); the row stays within them.
            for (size_t i = s.doubles.size() - PENDING; i < s.doubles.size(); i++) {
                ClientDouble* d = s.doubles[i].get();
                client_double_init(d, 90000 + static_cast<uint32_t>(i), 1);
                d->server_key = s.h.ctx->server_public_key;
                d->server_key_known = true;
                std::vector<uint8_t> bytes = client_double_key_offer(d);
                std::vector<uint8_t> key = client_double_session_key(d);
                bytes.insert(bytes.end(), key.begin(), key.end());
                client_double_send_raw(d, bytes.data(), bytes.size());
            }
            s.h.pass_until([] { return false; }, 5);
        }
        shrink_to(s.h, row.bound);
        ColdFigure f = cold_passes(s.h, row.real_clock);
        std::printf("  %5u  %7u  %5s  %9.1f  %6.1f  %6.1f\n", bound_total(s.h), s.h.pending_count(),
                    row.real_clock ? "real" : "held", f.median_us, f.p95_us, f.max_us);
        std::fflush(stdout);
    }
    return 0;
}
