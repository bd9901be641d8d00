// The client listener under a flood from 256 addresses x 4 connections, on
// the real clock, over real loopback connections: the server's main loop
// (the client channel and 8 games, a pass every 60 ms) runs on a thread of
// its own, as it does in the server; flooding clients and honest ones run
// beside it. Each flood runs FLOOD_S real seconds:
// - binders: clients whose players are listed, each binding as fast as it
//   goes (offer and session key in one write), closing once bound and
//   connecting again: binds a second, and main-thread CPU per bind against
//   the cryptography a bind needs (open the sealed key, seal to the client,
//   two Blowfish key schedules);
// - key offers: clients that send their key offer and hold the connection
//   until the server closes it, then connect again;
// - session keys: the same with a session key whose player no game lists;
// - silent: 60 connections from one host that never send a byte.
// During each, honest clients (listed players, each from an address of its
// own) connect one after the other and try again a second after a refusal; the time
// from a player's first connect to his binding gives the median and 95th
// percentile. Then resident memory at 0 and 504 bound sessions (and 31
// pending). A users poll is answered every 1.2 s, as a monitor thread
// would, without any player the poll did not list before.
// Linux only (loopback addresses 127.x.y.z, /proc/self/status).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/activity.h"
#include "sim/channel_harness.h"

namespace {

constexpr uint32_t GAMES = 8;
// KORVANE_FLOOD_ADDRESSES floods from more (600 and 1100 go past what the
// listener's filter holds); KORVANE_FLOOD_RUNS runs each flood as often.
const uint32_t flood_addresses =
    getenv("KORVANE_FLOOD_ADDRESSES")
        ? static_cast<uint32_t>(atoi(getenv("KORVANE_FLOOD_ADDRESSES")))
        : 256;
const int flood_runs = getenv("KORVANE_FLOOD_RUNS") ? atoi(getenv("KORVANE_FLOOD_RUNS")) : 1;
// Every honest player should bind within this.
constexpr double HONEST_TARGET_MS = 3000;
constexpr uint32_t PER_ADDRESS = 4;
constexpr uint32_t DRIVER_THREADS = 8;
constexpr int FLOOD_S = 15;
constexpr int PASS_MS = 60;
// Binder players: game g lists users 1000 * (g + 1) + i, i < 56; honest
// players 1000 * (g + 1) + 56 + j, j < 8.
constexpr uint32_t BINDER_USERS_PER_GAME = 56;
constexpr uint32_t HONEST_USERS_PER_GAME = 8;
constexpr uint32_t UNLISTED_USER = 999999;
constexpr uint32_t POLL_EVERY_PASSES = 20;
// An honest client that is refused or times out tries again after this, as
// a client's reconnect timer would; KORVANE_FLOOD_RETRY_MS=200 shows one that
// tries five times a second, whose own refusals the server scores as it
// scores a flooding host's.
constexpr int HONEST_RETRY_MS = 1000;
const int honest_retry_ms =
    getenv("KORVANE_FLOOD_RETRY_MS") ? atoi(getenv("KORVANE_FLOOD_RETRY_MS")) : HONEST_RETRY_MS;

uint32_t user_id_of(uint32_t game, uint32_t i) {
    return 1000 * (game + 1) + i;
}

double resident_mib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    }
    return 0.0;
}

double thread_cpu_us() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

double steady_ms() {
    return std::chrono::duration<double, std::milli>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// ---- the log: what the host does with a line (one write), and the binds ----

std::atomic<uint64_t> g_log_lines{0};
std::atomic<uint64_t> g_binds{0};
// Real time (steady_ms) each honest user was bound; 0 when not.
constexpr uint32_t MAX_USER_ID = 10000;
std::atomic<double> g_bound_at[MAX_USER_ID];
int g_null_fd = -1;

int KORVANE_CDECL log_sink(const char* text) {
    static const bool echo = getenv("KORVANE_FLOOD_ECHO") != nullptr;
    if (echo && g_log_lines.load() < 200) fputs(text, stderr);
    g_log_lines++;
    if (g_null_fd >= 0) {
        ssize_t w = write(g_null_fd, text, strlen(text));
        (void)w;
    }
    static const char added[] = "Adding user userId: ";
    if (strncmp(text, added, sizeof added - 1) == 0) {
        g_binds++;
        unsigned user = static_cast<unsigned>(atoi(text + sizeof added - 1));
        if (user < MAX_USER_ID) g_bound_at[user].store(steady_ms());
    }
    return 0;
}

// ---- the users poll, as the monitor thread answers it ----

template <class Game>
void answer_users_poll(Game* game) {
    // Only a server that counts its polls waits for them.
    if constexpr (requires { game->users_poll_answered; }) {
        const uint32_t number = game->users_polls_begun.fetch_add(1) + 1;
        game->users_poll_answered.store(number);
    }
}

// ---- the cryptography a bind needs ----

// Opening a client's sealed session key, sealing the server's to the
// client, and the two Blowfish key schedules.
struct BindCrypto {
    ChannelHarness* h = nullptr;
    ClientDouble d;
    std::vector<uint8_t> key;

    void prepare(ChannelHarness* harness) {
        h = harness;
        client_double_init(&d, 7, 4242);
        d.server_key = h->ctx->server_public_key;
        key = client_double_session_key(&d);
    }
    // Thread CPU of one bind's cryptography.
    double once() {
        uint8_t block[KEY_BLOCK_SIZE] = {};
        uint8_t sealed[RSA_MAX_MODULUS_BYTES];
        uint8_t opened[RSA_MAX_MODULUS_BYTES];
        uint32_t length = 0;
        BlowfishContext bf;
        const uint8_t bf_key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
        const double t0 = thread_cpu_us();
        rsa_open(opened, &length, key.data() + SESSION_KEY_SEALED_AT,
                 load32_le(key.data() + SESSION_KEY_LENGTH_AT), &h->ctx->server_private_key);
        rsa_seal(sealed, &length, block, KEY_BLOCK_SIZE, &d.public_key);
        blowfish_set_key(&bf, bf_key, 16);
        blowfish_set_key(&bf, bf_key, 16);
        return thread_cpu_us() - t0;
    }
};

// In a tight loop, every cache warm: the least a bind's cryptography costs.
double warm_crypto_us(ChannelHarness& h) {
    BindCrypto crypto;
    crypto.prepare(&h);
    constexpr int RUNS = 400;
    double total = 0;
    for (int i = 0; i < RUNS; i++) total += crypto.once();
    return total / RUNS;
}

// Connections the listener refused so far, as the record of what happened counts them.
uint64_t refused_connections() {
    uint64_t n = 0;
    for (uint64_t count : status_metrics()->admission.total_refused) n += count;
    return n;
}

// ---- the server's loop on a thread of its own ----

struct LoopThread {
    ChannelHarness* h;
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> passes{0};
    std::atomic<double> cpu_us{0};
    std::atomic<double> accept_cpu_us{0};  // of it, taking connections from the listen queue
    // One bind's cryptography timed after each pass, on the loop thread and
    // as cold as the pass left the caches: what the binds of the flood pay
    // for it (not counted in cpu_us).
    BindCrypto crypto;
    std::atomic<double> crypto_cpu_us{0};
    std::thread thread;

    void run() {
        pthread_setname_np(pthread_self(), "server-loop");
        const double started = steady_ms();
        const uint32_t base = h->now();
        double cpu = 0, accept_cpu = 0, crypto_cpu = 0;
        uint64_t n = 0;
        while (!stop.load()) {
            const double pass_start = steady_ms();
            h->set_now(base + static_cast<uint32_t>(pass_start - started));
            const double c0 = thread_cpu_us();
            // server_pass, with the accepting timed apart.
            ServerContext* ctx = h->ctx;
            poll_ready(ctx);
            poll_pending(ctx);
            sweep_pending(ctx);
            const double a0 = thread_cpu_us();
            accept_client(ctx);
            accept_cpu += thread_cpu_us() - a0;
            games_step(ctx);
            // The monitor threads' work in the server: not the main thread's.
            double monitor_cpu = 0;
            if (++n % POLL_EVERY_PASSES == 0) {
                const double m0 = thread_cpu_us();
                for (uint32_t g = 0; g < GAMES; g++) {
                    h->take_commands(g);
                    answer_users_poll(h->game(g));
                }
                monitor_cpu = thread_cpu_us() - m0;
            }
            cpu += thread_cpu_us() - c0 - monitor_cpu;
            passes.store(n);
            // KORVANE_FLOOD_TRACE: the table and the dropped set once a second.
            static const bool trace = getenv("KORVANE_FLOOD_TRACE") != nullptr;
            if (trace && n % (1000 / PASS_MS) == 0)
                std::fprintf(stderr, "  [%5.1f s] pending %u, dropped %u, refused so far %llu\n",
                             (pass_start - started) / 1000.0, ctx->clients->pending_count,
                             ctx->clients->dropped_count,
                             static_cast<unsigned long long>(refused_connections()));
            cpu_us.store(cpu);
            accept_cpu_us.store(accept_cpu);
            crypto_cpu += crypto.once();
            crypto_cpu_us.store(crypto_cpu);
            const double spent = steady_ms() - pass_start;
            if (spent < PASS_MS)
                std::this_thread::sleep_for(
                    std::chrono::microseconds(static_cast<int>((PASS_MS - spent) * 1000)));
        }
    }
    void start(ChannelHarness* harness) {
        h = harness;
        crypto.prepare(harness);
        thread = std::thread([this] { run(); });
    }
    void finish() {
        stop.store(true);
        thread.join();
    }
};

// ---- flooding clients ----

// A connect from source_ip that does not wait: a flooding host has many
// under way at once. -1 when the system refuses at once.
int connect_started(uint32_t source_ip, uint16_t port) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(source_ip);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(0x7F000001u);
    to.sin_port = htons(port);
    if (bind(s, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        (connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS)) {
        close(s);
        return -1;
    }
    return s;
}

enum FloodKind {
    FLOOD_BINDERS,
    FLOOD_OFFERS,
    FLOOD_SESSION_KEYS,
    FLOOD_SILENT,
    FLOOD_PACED_BINDERS,
    FLOOD_CROWD,
    FLOOD_CROWD_AND_OFFERS,
};
const char* const FLOOD_NAMES[] = {"binders",         "key offers",      "session keys",
                                   "silent (1 host)", "binders (paced)", "crowd",
                                   "crowd+key offers"};
// The crowd: 8 players behind one address (127.5.0.1), one of whom holds 4
// silent connections and opens each again as soon as it is closed; alone,
// and beside a key-offer flood from elsewhere.
constexpr uint32_t CROWD_IP = 0x7F050001u;
constexpr uint32_t CROWD_PLAYERS = 8;
constexpr uint32_t CROWD_FLOODER_CONNECTIONS = 4;
bool crowd_kind(FloodKind k) {
    return k == FLOOD_CROWD || k == FLOOD_CROWD_AND_OFFERS;
}
// Paced binders: no more connections at once than the pending table holds,
// each reconnecting from the next of the 256 addresses, so nothing is
// refused: the main thread's CPU a bind is what the bind itself costs.
constexpr uint32_t PACED_BINDERS = MAX_PENDING - 3;

struct FloodConnection {
    uint32_t source_ip;
    SocketHandle socket = INVALID_SOCKET_HANDLE;
    uint32_t received = 0;  // bytes of the server's packets so far
    int step =
        0;  // -1: connecting; 0: awaits the server's offer; 1: sent; 2: holding until a close
    double since = 0;                         // steady_ms of the latest step
    const std::vector<uint8_t>* after_offer;  // what it sends on the server's offer
    // What a binder sends on the server's session key: its own, as a client
    // does once it has the server's.
    const std::vector<uint8_t>* after_session_key;
    uint32_t reconnects = 0;
    bool silent = false;  // never sends a byte
};

struct Flood {
    FloodKind kind;
    uint16_t port;
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> connects{0};
    std::vector<std::thread> threads;
    std::vector<std::vector<uint8_t>> sends;  // what follows the server's offer
    std::vector<std::vector<uint8_t>> keys;   // a binder's session key, one per binder id

    void drive(std::vector<FloodConnection> conns) {
        std::vector<pollfd> fds;
        std::vector<FloodConnection*> polled;
        uint8_t buf[4096];
        while (!stop.load()) {
            fds.clear();
            polled.clear();
            for (FloodConnection& c : conns) {
                if (c.socket == INVALID_SOCKET_HANDLE) {
                    if (kind == FLOOD_PACED_BINDERS)
                        c.source_ip =
                            0x7F010000u +
                            (c.source_ip - 0x7F010000u + PACED_BINDERS - 1) % flood_addresses + 1;
                    c.socket = connect_started(c.source_ip, port);
                    c.received = 0;
                    c.step = -1;
                    c.since = steady_ms();
                    if (c.socket == INVALID_SOCKET_HANDLE) continue;
                }
                if (c.step == -1 && steady_ms() - c.since > 3000) {  // its SYN was dropped
                    net_close(c.socket);
                    c.socket = INVALID_SOCKET_HANDLE;
                    continue;
                }
                if (c.step == -1) {
                    fds.push_back(pollfd{c.socket, POLLOUT, 0});
                    polled.push_back(&c);
                    continue;
                }
                // A binder is bound a pass or two after the server's session
                // key: it closes and connects again.
                if ((kind == FLOOD_BINDERS || kind == FLOOD_PACED_BINDERS) && c.step == 2 &&
                    steady_ms() - c.since > 150) {
                    net_close(c.socket);
                    c.socket = INVALID_SOCKET_HANDLE;
                    continue;
                }
                fds.push_back(pollfd{c.socket, POLLIN, 0});
                polled.push_back(&c);
            }
            if (fds.empty()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                continue;
            }
            poll(fds.data(), fds.size(), 2);
            for (size_t i = 0; i < fds.size(); i++) {
                if (!fds[i].revents) continue;
                FloodConnection& c = *polled[i];
                if (c.step == -1) {
                    int error = 0;
                    socklen_t len = sizeof error;
                    getsockopt(c.socket, SOL_SOCKET, SO_ERROR, &error, &len);
                    if (error != 0 || (fds[i].revents & (POLLERR | POLLHUP))) {
                        net_close(c.socket);
                        c.socket = INVALID_SOCKET_HANDLE;
                        continue;
                    }
                    c.step = 0;
                    connects++;
                    continue;
                }
                int got = net_recv(c.socket, buf, sizeof buf);
                if (got == NET_WOULD_BLOCK) continue;
                if (got <= 0) {
                    net_close(c.socket);
                    c.socket = INVALID_SOCKET_HANDLE;
                    continue;
                }
                c.received += static_cast<uint32_t>(got);
                if (c.step == 0 && c.received >= KEY_OFFER_SIZE && !c.silent) {
                    net_send(c.socket, c.after_offer->data(), c.after_offer->size());
                    c.step = 1;
                    c.since = steady_ms();
                }
                if (c.step == 1 && c.received >= KEY_OFFER_SIZE + SESSION_KEY_SIZE) {
                    if (c.after_session_key)
                        net_send(c.socket, c.after_session_key->data(),
                                 c.after_session_key->size());
                    c.step = 2;
                    c.since = steady_ms();
                }
            }
        }
        for (FloodConnection& c : conns) net_close(c.socket);
    }

    void start(ChannelHarness& h, FloodKind k) {
        kind = k;
        port = h.port;
        ClientDouble d;
        client_double_init(&d, UNLISTED_USER, 1);
        d.server_key = h.ctx->server_public_key;
        d.server_key_known = true;
        const std::vector<uint8_t> offer = client_double_key_offer(&d);
        auto with_key = [&](uint32_t user, uint32_t won) {
            d.user_id = user;
            d.won_id = won;
            std::vector<uint8_t> bytes = offer;
            std::vector<uint8_t> key = client_double_session_key(&d);
            bytes.insert(bytes.end(), key.begin(), key.end());
            return bytes;
        };
        auto key_of = [&](uint32_t user, uint32_t won) {
            d.user_id = user;
            d.won_id = won;
            return client_double_session_key(&d);
        };
        const bool binders = kind == FLOOD_BINDERS || kind == FLOOD_PACED_BINDERS;
        if (binders) {
            sends.push_back(offer);
            for (uint32_t g = 0; g < GAMES; g++)
                for (uint32_t i = 0; i < BINDER_USERS_PER_GAME; i++)
                    keys.push_back(key_of(user_id_of(g, i), 50000 + user_id_of(g, i)));
        } else if (kind == FLOOD_SESSION_KEYS) {
            sends.push_back(with_key(UNLISTED_USER, 1));
        } else {
            sends.push_back(offer);
        }
        std::vector<std::vector<FloodConnection>> per_thread(DRIVER_THREADS);
        const uint32_t total = kind == FLOOD_SILENT          ? 60
                               : kind == FLOOD_PACED_BINDERS ? PACED_BINDERS
                               : kind == FLOOD_CROWD         ? 0
                                                             : flood_addresses * PER_ADDRESS;
        if (kind == FLOOD_CROWD) {
            for (uint32_t n = 0; n < CROWD_FLOODER_CONNECTIONS; n++) {
                FloodConnection c;
                c.source_ip = CROWD_IP;
                c.silent = true;
                c.after_offer = &sends[0];
                c.after_session_key = nullptr;
                per_thread[n % DRIVER_THREADS].push_back(c);
            }
        }
        for (uint32_t n = 0; n < total; n++) {
            FloodConnection c;
            // 127.1.0.0 + address: 256 hosts (one host for the silent flood).
            c.source_ip = kind == FLOOD_SILENT          ? 0x7F010001u
                          : kind == FLOOD_PACED_BINDERS ? 0x7F010000u + n + 1
                                                        : 0x7F010000u + n / PER_ADDRESS + 1;
            c.after_offer = &sends[n % sends.size()];
            c.after_session_key = binders ? &keys[n * 17 % keys.size()] : nullptr;  // every game
            c.silent = kind == FLOOD_SILENT;
            per_thread[n % DRIVER_THREADS].push_back(c);
        }
        for (auto& conns : per_thread) threads.emplace_back([this, conns] { drive(conns); });
    }
    void finish() {
        stop.store(true);
        for (std::thread& t : threads) t.join();
    }
};

// ---- honest clients ----

struct HonestFigures {
    std::vector<double> latency_ms;  // of the bound ones
    int tried = 0;
    int bound = 0;
    int attempts = 0;
    // Why tries failed: no connection within 2 s (its SYN dropped by a full
    // listen queue), refused (closed before the server's key offer), or
    // dropped later in the exchange.
    int no_connection = 0, refused = 0, dropped = 0;
};

// One honest player from `ip` binding as his client would: connect, and a
// second after a refusal or a failed try again, for up to 10 s. The time
// from his first connect to his binding (ms), or -1.
double bind_honest(ChannelHarness& h, ClientDouble& d, uint32_t user, uint32_t ip,
                   HonestFigures* f) {
    g_bound_at[user].store(0);
    client_double_init(&d, user, 50000 + user);
    const double first = steady_ms();
    double latency = -1;
    while (latency < 0 && steady_ms() - first < 10000) {
        f->attempts++;
        client_double_restart(&d, user, 50000 + user);
        d.source_ip = ip;
        const bool connected = client_double_connect(&d, h.port);
        const bool offered = connected && client_double_read_key_offer(&d, 3000);
        if (!connected) f->no_connection++;
        if (connected && !offered) f->refused++;
        if (offered) {
            std::vector<uint8_t> offer = client_double_key_offer(&d);
            client_double_send_raw(&d, offer.data(), offer.size());
            if (client_double_read_session_key(&d)) {
                std::vector<uint8_t> key = client_double_session_key(&d);
                client_double_send_raw(&d, key.data(), key.size());
                for (int i = 0; i < 100 && g_bound_at[user].load() == 0; i++)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        if (g_bound_at[user].load() != 0) {
            latency = g_bound_at[user].load() - first;
        } else {
            if (offered) f->dropped++;
            std::this_thread::sleep_for(std::chrono::milliseconds(honest_retry_ms));
        }
    }
    return latency;
}

// One honest client after another until `until` (steady_ms), each from an
// address of its own (127.2.0.x).
HonestFigures run_honest(ChannelHarness& h, double until, uint32_t* next_honest) {
    HonestFigures f;
    while (steady_ms() < until - 10000) {
        const uint32_t n = (*next_honest)++;
        const uint32_t game = n % GAMES;
        const uint32_t user =
            user_id_of(game, BINDER_USERS_PER_GAME + (n / GAMES) % HONEST_USERS_PER_GAME);
        f.tried++;
        ClientDouble d;
        const double latency = bind_honest(h, d, user, 0x7F020000u + 1 + n, &f);
        client_double_close(&d);
        if (latency >= 0) {
            f.latency_ms.push_back(latency);
            f.bound++;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    std::sort(f.latency_ms.begin(), f.latency_ms.end());
    return f;
}

// The crowd behind CROWD_IP until `until`: its 8 players join together and
// stay, bound, until all have bound or given up; then they leave, and a
// second later join again.
HonestFigures run_crowd(ChannelHarness& h, double until) {
    HonestFigures f;
    std::mutex lock;
    while (steady_ms() < until - 10000) {
        std::vector<ClientDouble> doubles(CROWD_PLAYERS);
        std::vector<std::thread> players;
        for (uint32_t j = 0; j < CROWD_PLAYERS; j++) {
            players.emplace_back([&, j] {
                HonestFigures own;
                const double latency = bind_honest(
                    h, doubles[j], user_id_of(0, BINDER_USERS_PER_GAME + j), CROWD_IP, &own);
                std::lock_guard<std::mutex> hold(lock);
                f.tried++;
                f.attempts += own.attempts;
                f.no_connection += own.no_connection;
                f.refused += own.refused;
                f.dropped += own.dropped;
                if (latency >= 0) {
                    f.latency_ms.push_back(latency);
                    f.bound++;
                }
            });
        }
        for (std::thread& t : players) t.join();
        for (ClientDouble& d : doubles) client_double_close(&d);
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    }
    std::sort(f.latency_ms.begin(), f.latency_ms.end());
    return f;
}

double percentile(const std::vector<double>& sorted, double p) {
    if (sorted.empty()) return 0;
    size_t i = static_cast<size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
    return sorted[std::min(i, sorted.size() - 1)];
}

// ---- resident memory with 504 bound and 31 pending ----

void memory_figures() {
    const double before = resident_mib();
    double at_zero = 0, loaded = 0;
    {
        ChannelHarness h(GAMES);
        at_zero = resident_mib();
        std::vector<std::unique_ptr<ClientDouble>> doubles;
        for (uint32_t g = 0; g < GAMES; g++)
            for (uint32_t i = 0; i < MAX_CLIENTS; i++)
                h.add_user(g, user_id_of(g, i), 50000 + user_id_of(g, i), "Player");
        for (uint32_t g = 0; g < GAMES; g++) {
            for (uint32_t i = 0; i < MAX_CLIENTS; i++) {
                auto d = std::make_unique<ClientDouble>();
                client_double_init(d.get(), user_id_of(g, i), 50000 + user_id_of(g, i));
                d->source_ip = 0x7F030000u + g * 64 + i + 1;
                if (!h.handshake(d.get())) {
                    std::printf("memory: handshake %u/%u failed\n", g, i);
                    return;
                }
                doubles.push_back(std::move(d));
            }
        }
        for (uint32_t i = 0; i < MAX_PENDING; i++) {
            auto d = std::make_unique<ClientDouble>();
            d->source_ip = 0x7F040000u + i + 1;
            if (!client_double_connect(d.get(), h.port)) return;
            h.pass_until([&] { return h.pending_count() == i + 1; });
            doubles.push_back(std::move(d));
        }
        // The bound sessions have passed a check round trip's worth of
        // traffic: each double sends a joined notice.
        for (size_t i = 0; i < GAMES * MAX_CLIENTS; i++) {
            std::vector<uint8_t> joined =
                client_double_enciphered(doubles[i].get(), PKT_JOINED, {});
            client_double_send_raw(doubles[i].get(), joined.data(), joined.size());
        }
        for (int i = 0; i < 5; i++) {
            h.pass();
            ChannelHarness::real_pause();
        }
        loaded = resident_mib();
        uint32_t bound = 0;
        for (uint32_t g = 0; g < GAMES; g++) bound += h.bound_count(g);
        std::printf(
            "memory: process RSS %.1f MiB before the server, %.1f MiB with it and no session, %.1f "
            "MiB with %u bound and %u pending (their %zu client doubles included): the sessions "
            "take %.1f MiB; sizeof(ClientSession) %zu bytes\n",
            before, at_zero, loaded, bound, h.pending_count(), doubles.size(), loaded - at_zero,
            sizeof(ClientSession));
    }
}

}  // namespace

int main() {
    g_null_fd = open("/dev/null", O_WRONLY);
    log_set_callback(log_sink);
    std::printf(
        "flood bench: %u addresses x %u connections, %d s a flood after %d s, passes of %d ms\n",
        flood_addresses, PER_ADDRESS, FLOOD_S,
        2 + (getenv("KORVANE_FLOOD_SETTLE_S") ? atoi(getenv("KORVANE_FLOOD_SETTLE_S")) : 0),
        PASS_MS);
    uint32_t next_honest = 0;
    const char* only = getenv("KORVANE_FLOOD_ONLY");  // one flood by its number, for a quick look
    // Per flood over its runs: the worst honest player of all, and the runs
    // in which every honest player bound within HONEST_TARGET_MS.
    struct Summary {
        double worst_ms = 0;
        int runs = 0, runs_on_target = 0, tried = 0, bound = 0;
    };
    Summary summaries[FLOOD_CROWD_AND_OFFERS + 1];
    for (FloodKind kind : {FLOOD_PACED_BINDERS, FLOOD_BINDERS, FLOOD_OFFERS, FLOOD_SESSION_KEYS,
                           FLOOD_SILENT, FLOOD_CROWD, FLOOD_CROWD_AND_OFFERS}) {
        if (only && atoi(only) != static_cast<int>(kind)) continue;
        for (int run = 1; run <= flood_runs; run++) {
            ChannelHarness h(GAMES);
            for (uint32_t g = 0; g < GAMES; g++)
                for (uint32_t i = 0; i < BINDER_USERS_PER_GAME + HONEST_USERS_PER_GAME; i++)
                    h.add_user(g, user_id_of(g, i), 50000 + user_id_of(g, i), "Player");
            // The crowd's players are in the game: its roster shows them at their address.
            if (crowd_kind(kind))
                for (uint32_t j = 0; j < CROWD_PLAYERS; j++)
                    h.add_player(0, user_id_of(0, BINDER_USERS_PER_GAME + j),
                                 50000 + user_id_of(0, BINDER_USERS_PER_GAME + j), "Player", CROWD_IP);
            const double warm_crypto = warm_crypto_us(h);
            LoopThread loop;
            loop.start(&h);
            Flood flood;
            flood.start(h, kind);
            // Beside a flood from elsewhere, the crowd's flooder is a flood of
            // its own: it goes on when the other ends.
            Flood crowd_flooder;
            if (kind == FLOOD_CROWD_AND_OFFERS) crowd_flooder.start(h, FLOOD_CROWD);
            // The flood at full strength; KORVANE_FLOOD_SETTLE_S longer, a flood
            // that has gone on (the listener has dropped its addresses by then).
            const char* settle = getenv("KORVANE_FLOOD_SETTLE_S");
            std::this_thread::sleep_for(std::chrono::seconds(2 + (settle ? atoi(settle) : 0)));
            auto refused_so_far = [&] { return refused_connections(); };
            const uint64_t binds0 = g_binds.load();
            const uint64_t lines0 = g_log_lines.load();
            const double cpu0 = loop.cpu_us.load();
            const double accept0 = loop.accept_cpu_us.load();
            const double crypto0 = loop.crypto_cpu_us.load();
            const uint64_t connects0 = flood.connects.load();
            const uint64_t passes0 = loop.passes.load();
            const uint64_t refused0 = refused_so_far();
            const double t0 = steady_ms();
            HonestFigures honest = crowd_kind(kind)
                                       ? run_crowd(h, t0 + FLOOD_S * 1000.0 + 10000)
                                       : run_honest(h, t0 + FLOOD_S * 1000.0 + 10000, &next_honest);
            const double elapsed_s = (steady_ms() - t0) / 1000.0;
            const double cpu = loop.cpu_us.load() - cpu0;
            const double accept_cpu = loop.accept_cpu_us.load() - accept0;
            const uint64_t passes = loop.passes.load() - passes0;
            const double cold_crypto =
                passes ? (loop.crypto_cpu_us.load() - crypto0) / static_cast<double>(passes) : 0;
            const uint64_t connects = flood.connects.load() - connects0;
            const uint64_t binds = g_binds.load() - binds0;
            const uint64_t lines = g_log_lines.load() - lines0;
            // Read between passes is close enough: the count only grows.
            const uint64_t refused = refused_so_far() - refused0;
            flood.finish();
            HonestFigures after_end;
            if (kind == FLOOD_CROWD_AND_OFFERS) {
                // The crowd joins again as the flood ends (its flooder still there).
                after_end = run_crowd(h, steady_ms() + 10001);
                crowd_flooder.finish();
            }
            loop.finish();
            const double per_pass = passes ? 1.0 / static_cast<double>(passes) : 0;
            const double worst = honest.bound < honest.tried ? 10000.0
                                 : honest.latency_ms.empty() ? 0.0
                                                             : honest.latency_ms.back();
            Summary& sum = summaries[kind];
            sum.runs++;
            sum.tried += honest.tried;
            sum.bound += honest.bound;
            sum.worst_ms = std::max(sum.worst_ms, worst);
            if (worst <= HONEST_TARGET_MS) sum.runs_on_target++;
            std::printf(
                "flood %-15s run %d: %6.1f binds/s, main thread %.1f us CPU a pass (%llu passes)\n",
                FLOOD_NAMES[kind], run, static_cast<double>(binds) / elapsed_s, cpu * per_pass,
                static_cast<unsigned long long>(passes));
            if (binds > static_cast<uint64_t>(honest.bound)) {
                const double per_bind = cpu / static_cast<double>(binds);
                std::printf(
                    "  a bind: %.0f us of main-thread CPU; its cryptography %.0f us timed after "
                    "each pass (%.2fx), %.0f us in a warm loop (%.2fx)\n",
                    per_bind, cold_crypto, per_bind / cold_crypto, warm_crypto,
                    per_bind / warm_crypto);
            }
            std::printf(
                "  honest: %d of %d bound (%d tries), median %.0f ms, p95 %.0f ms, worst %.0f ms; "
                "tries failed: %d without a connection, %d refused, %d dropped later\n",
                honest.bound, honest.tried, honest.attempts, percentile(honest.latency_ms, 0.5),
                percentile(honest.latency_ms, 0.95),
                honest.latency_ms.empty() ? 0 : honest.latency_ms.back(), honest.no_connection,
                honest.refused, honest.dropped);
            // Taking connections from the queue, most of them refused under a
            // flood, grows with the flood's rate, not with the binds.
            std::printf(
                "  accepting: %.0f us a pass, %.1f connections taken and %.1f refused a pass, "
                "%.1f us a connection taken; %.0f log lines a minute\n",
                accept_cpu * per_pass, static_cast<double>(connects) * per_pass,
                static_cast<double>(refused) * per_pass,
                connects ? accept_cpu / static_cast<double>(connects) : 0,
                static_cast<double>(lines) / elapsed_s * 60.0);
            if (kind == FLOOD_CROWD_AND_OFFERS)
                std::printf("  the crowd joining as the flood ended: %d of %d bound, worst %.0f ms\n",
                            after_end.bound, after_end.tried,
                            after_end.latency_ms.empty() ? 0 : after_end.latency_ms.back());
            std::printf("  worst honest player of the run: %s\n",
                        honest.bound < honest.tried
                            ? "not bound within 10 s"
                            : (std::to_string(static_cast<int>(worst)) + " ms").c_str());
            std::fflush(stdout);
        }
    }
    std::printf("\nsummary (%u addresses; target: every honest player bound within %.0f ms)\n",
                flood_addresses, HONEST_TARGET_MS);
    for (int k = 0; k <= FLOOD_CROWD_AND_OFFERS; k++) {
        const Summary& sum = summaries[k];
        if (sum.runs == 0) continue;
        std::printf("  %-16s %d of %d runs on target; %d of %d honest bound; worst %s\n",
                    FLOOD_NAMES[k], sum.runs_on_target, sum.runs, sum.bound, sum.tried,
                    sum.worst_ms >= 10000
                        ? "not bound within 10 s"
                        : (std::to_string(static_cast<int>(sum.worst_ms)) + " ms").c_str());
    }
    if (!only) memory_figures();
    return 0;
}
