// The whole server as it really runs, measured from outside its process:
// korvane-host with the server library (sim/external_server.h names them
// through KORVANE_E2E_HOST and friends, built at time scale 1), 8 game-server
// doubles with 63 players each, and 504 anti-cheat client doubles that bind
// and then answer every check request cleanly. Once every client is bound,
// 31 connections are kept pending for 10 s (each sends its key offer, holds
// its slot until it is closed, and connects again) while the resident
// memory is sampled; then, with them gone,
// the host's main thread (the one that runs the loop) is sampled from /proc
// for MEASURE_S real seconds: its CPU time from schedstat, divided by the
// passes (the loop sleeps 60 ms per pass), and the resident memory of the
// process. Targets: under 50 us of CPU per pass, under 16 MiB.
// Linux only; run it through scripts/live-probe.sh.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sim/e2e_world.h"
#include "sim/test_support.h"

namespace {

constexpr int GAMES = 8;
constexpr int PLAYERS_PER_GAME = 63;
constexpr double CPU_TARGET_US = 50.0;
constexpr double RSS_TARGET_MIB = 16.0;
constexpr int PENDING = 31;
constexpr double PASS_MS = 60.0;

int measure_seconds() {
    const char* v = getenv("KORVANE_PROBE_SECONDS");
    return v ? std::max(5, atoi(v)) : 60;
}

// Nanoseconds the thread has run, from /proc/<pid>/task/<tid>/schedstat.
uint64_t thread_cpu_ns(int pid, int tid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/schedstat");
    uint64_t ns = 0;
    f >> ns;
    return ns;
}

uint64_t voluntary_switches(int pid, int tid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/status");
    std::string line;
    while (std::getline(f, line)) {
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stoull(line.substr(24));
    }
    return 0;
}

double resident_mib(int pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    }
    return 0.0;
}

DoublePlayer player_of(int game, int i) {
    int n = game * PLAYERS_PER_GAME + i;
    DoublePlayer p = double_player(n, 300);
    p.slot = i + 1;
    // Each game's players come from an address of their own (127.0.0.<game+1>),
    // since one address may hold only a few handshakes at once.
    p.address = "127.0.0." + std::to_string(game + 1) + ":" + std::to_string(20000 + n);
    return p;
}

// Packets the clients received, by id.
int g_received[256];

// The pending connections: from 127.0.1.1 on, four an address; each sends
// its key offer once it has the server's, holds its slot until the server
// closes it, and connects again.
struct PendingClient {
    ClientDouble d;
    bool offered = false;
};

void keep_pending(std::vector<PendingClient>& pending, uint16_t port) {
    for (size_t i = 0; i < pending.size(); i++) {
        PendingClient& p = pending[i];
        if (p.d.socket == INVALID_SOCKET_HANDLE) {
            p.d.source_ip = 0x7F010001u + static_cast<uint32_t>(i / 4);
            p.offered = false;
            if (!client_double_connect(&p.d, port)) continue;
        }
        uint8_t readable = 0, failed = 0;
        net_poll(&p.d.socket, 1, &readable, &failed, 0);
        if (!readable && !failed) continue;
        if (!p.offered) {
            if (!client_double_read_key_offer(&p.d, 0)) {
                client_double_close(&p.d);
                continue;
            }
            std::vector<uint8_t> offer = client_double_key_offer(&p.d);
            client_double_send_raw(&p.d, offer.data(), offer.size());
            p.offered = true;
            continue;
        }
        uint8_t buf[512];
        int got = net_recv(p.d.socket, buf, sizeof buf);
        if (got == 0 || got == NET_ERROR) client_double_close(&p.d);
    }
}

// Reads whatever the clients have received and answers check requests.
int serve_clients(std::vector<std::unique_ptr<ClientDouble>>& clients) {
    std::vector<SocketHandle> sockets;
    for (auto& c : clients) sockets.push_back(c->socket);
    std::vector<uint8_t> readable(sockets.size()), failed(sockets.size());
    // One poll holds at most 256 handles.
    for (size_t at = 0; at < sockets.size(); at += 256) {
        size_t n = std::min<size_t>(256, sockets.size() - at);
        net_poll(sockets.data() + at, n, readable.data() + at, failed.data() + at, 5);
    }
    int answered = 0;
    for (size_t i = 0; i < clients.size(); i++) {
        if (!readable[i]) continue;
        DoublePacket p;
        while (client_double_read(clients[i].get(), &p, 0)) {
            g_received[p.id]++;
            if (p.id != PKT_CHECK || !client_double_take_check_request(clients[i].get(), p))
                continue;
            std::vector<uint8_t> reply = client_double_check_reply(clients[i].get(), ANSWER_CLEAN);
            client_double_send_raw(clients[i].get(), reply.data(), reply.size());
            answered++;
        }
    }
    return answered;
}

}  // namespace

int main() {
    ScratchDir dir;
    log_capture_start();
    E2eWorld world;
    E2eWorld* w = &world;
    if (!e2e_world_open(w, GAMES, 1) || !w->external) {
        fprintf(stderr, "live probe: needs KORVANE_E2E_HOST and friends (scripts/live-probe.sh)\n");
        e2e_world_close(w);
        return 2;
    }
    std::string config;
    for (int g = 0; g < GAMES; g++) {
        std::vector<DoublePlayer> players;
        for (int i = 0; i < PLAYERS_PER_GAME; i++) players.push_back(player_of(g, i));
        double_set_players(w->games[g].get(), players);
        config += e2e_game_section(w, g);
    }
    update_double_set_list(w->updates, "time=500000\n");
    write_file("korvanesv.cfg", config);
    e2e_server_start(w);
    if (!e2e_wait_log("Init finished", 60000)) {
        fprintf(stderr, "live probe: the server did not start\n%s", log_capture_text().c_str());
        e2e_world_close(w);
        return 2;
    }
    // The monitors need a status and users poll before the players are known.
    std::this_thread::sleep_for(std::chrono::seconds(3));

    const auto started = std::chrono::steady_clock::now();
    // One thread per game binds its players, so that binding all takes a
    // few seconds rather than two loop passes per client in a row.
    std::vector<std::unique_ptr<ClientDouble>> clients(GAMES * PLAYERS_PER_GAME);
    std::vector<std::thread> binders;
    for (int g = 0; g < GAMES; g++) {
        binders.emplace_back([&, g] {
            for (int i = 0; i < PLAYERS_PER_GAME; i++) {
                DoublePlayer p = player_of(g, i);
                auto c = std::make_unique<ClientDouble>();
                client_double_init(c.get(), p.user_id, p.won_id);
                c->source_ip = 0x7F000001u + static_cast<uint32_t>(g);
                if (!e2e_client_handshake(c.get(), w->settings.client_port)) {
                    fprintf(stderr, "live probe: handshake %d/%d failed\n", g, i);
                    continue;
                }
                clients[g * PLAYERS_PER_GAME + i] = std::move(c);
            }
        });
    }
    for (std::thread& t : binders) t.join();
    clients.erase(std::remove(clients.begin(), clients.end(), nullptr), clients.end());
    printf("live probe: %.1f s after the start\n",
           std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    printf("live probe: %zu of %d clients bound; settling\n", clients.size(),
           GAMES * PLAYERS_PER_GAME);
    std::vector<PendingClient> pending(PENDING);
    for (PendingClient& p : pending) client_double_init(&p.d, 9000, 9000);
    double rss_max = 0;
    auto settle_end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < settle_end) {
        serve_clients(clients);
        keep_pending(pending, w->settings.client_port);
        rss_max = std::max(rss_max, resident_mib(w->process.pid));
    }
    printf("live probe: resident memory with %zu bound and %d pending at most %.1f MiB\n",
           clients.size(), PENDING, rss_max);
    for (PendingClient& p : pending) client_double_close(&p.d);

    // Beside the measurement, a thread that only sleeps 60 ms at a time: what
    // the system charges a thread for one pause and its wake-up, the floor
    // under any loop that sleeps 60 ms a pass.
    std::atomic<bool> floor_stop{false};
    double floor_us = 0;
    std::thread floor_thread([&floor_stop, &floor_us] {
        timespec cpu0{}, cpu1{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu0);
        int sleeps = 0;
        while (!floor_stop.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(60));
            sleeps++;
        }
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu1);
        double ns =
            (cpu1.tv_sec - cpu0.tv_sec) * 1e9 + static_cast<double>(cpu1.tv_nsec - cpu0.tv_nsec);
        if (sleeps > 0) floor_us = ns / 1000.0 / sleeps;
    });
    const int pid = w->process.pid;
    printf("live probe: measuring the host, process %d\n", pid);
    fflush(stdout);
    const int seconds = measure_seconds();
    uint64_t cpu0 = thread_cpu_ns(pid, pid);
    uint64_t sw0 = voluntary_switches(pid, pid);
    auto t0 = std::chrono::steady_clock::now();
    auto end = t0 + std::chrono::seconds(seconds);
    int answered = 0;
    // A line every 10 s shows the quiet stretches apart from the check rounds.
    auto slice_start = t0;
    uint64_t slice_cpu = cpu0;
    int slice_answered = 0;
    while (std::chrono::steady_clock::now() < end) {
        int n = serve_clients(clients);
        answered += n;
        slice_answered += n;
        rss_max = std::max(rss_max, resident_mib(pid));
        auto t = std::chrono::steady_clock::now();
        if (t - slice_start >= std::chrono::seconds(10)) {
            uint64_t c = thread_cpu_ns(pid, pid);
            double ms = std::chrono::duration<double, std::milli>(t - slice_start).count();
            printf("live probe:   %5.0f s: %5.1f us per pass, %d check replies\n",
                   std::chrono::duration<double>(t - t0).count(),
                   static_cast<double>(c - slice_cpu) / 1000.0 / (ms / PASS_MS), slice_answered);
            fflush(stdout);
            slice_start = t;
            slice_cpu = c;
            slice_answered = 0;
        }
    }
    floor_stop.store(true);
    floor_thread.join();
    double elapsed_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    uint64_t cpu = thread_cpu_ns(pid, pid) - cpu0;
    uint64_t switches = voluntary_switches(pid, pid) - sw0;
    double passes = elapsed_ms / PASS_MS;
    double per_pass_us = static_cast<double>(cpu) / 1000.0 / passes;
    double per_switch_us =
        switches ? static_cast<double>(cpu) / 1000.0 / static_cast<double>(switches) : 0;
    int kicks = 0;
    for (auto& g : w->games) {
        printf("live probe: game %d: %d rcon requests, %zu commands\n", g->port,
               double_requests(g.get()), double_commands(g.get()).size());
        kicks += double_count_commands(g.get(), "kick");
        for (const std::string& c : double_commands(g.get()))
            if (c.rfind("kick", 0) == 0 || c.rfind("banid", 0) == 0)
                printf("live probe: command %s\n", c.c_str());
    }

    printf("live probe: %d s real time, %zu bound, %d check replies, %d kicks\n", seconds,
           clients.size(), answered, kicks);
    printf(
        "live probe: main thread %.1f us CPU per pass (%.0f passes of 60 ms), %.1f us per sleep "
        "(%llu voluntary switches); target under %.0f us\n",
        per_pass_us, passes, per_switch_us, static_cast<unsigned long long>(switches),
        CPU_TARGET_US);
    for (int id = 0; id < 256; id++)
        if (g_received[id])
            printf("live probe: %d packets of id %d reached the clients\n", g_received[id], id);
    printf(
        "live probe: a thread that only sleeps 60 ms a pass is charged %.1f us per pass on this "
        "machine meanwhile\n",
        floor_us);
    printf("live probe: resident memory at most %.1f MiB; target under %.0f MiB\n", rss_max,
           RSS_TARGET_MIB);
    for (auto& c : clients) client_double_close(c.get());
    e2e_world_close(w);
    if (const char* path = getenv("KORVANE_PROBE_LOG")) write_file(path, log_capture_text());
    bool ok = clients.size() == static_cast<size_t>(GAMES * PLAYERS_PER_GAME) && kicks == 0 &&
              per_pass_us < CPU_TARGET_US && rss_max < RSS_TARGET_MIB;
    printf("live probe: %s\n", ok ? "within targets" : "OUT OF TARGET");
    return ok ? 0 : 1;
}
