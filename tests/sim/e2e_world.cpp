/*
 * Runs a server scenario against doubles on loopback, with the server either on a thread of this
 * process or in a child process. Opening the world starts the doubles and fills the settings; the
 * server is started after that, and closing stops it before the doubles. The server's texts go to
 * the shared log capture, which the readiness and log waits poll. Limits named server_ms count on
 * the scaled clock, while the client reads take real milliseconds.
 */
#include "sim/e2e_world.h"

#include <cstdio>

#include "platform/platform.h"
#include "sim/test_support.h"

namespace {

// Pause between two looks at the log or the doubles, server milliseconds.
constexpr uint32_t POLL_SERVER_MS = 100;
// One read attempt of a client double, real milliseconds.
constexpr int CLIENT_READ_SLICE_MS = 20;

// The log capture holds an external server's output rather than its texts.
bool g_external_output = false;

std::string rcon_password(int n) { return "e2e-rcon-" + std::to_string(n); }

}  // namespace

bool e2e_world_open(E2eWorld* w, int game_count, uint32_t time_scale) {
    w->external = external_server_config(&w->external_config);
    if (w->external) time_scale = w->external_config.time_scale;
    platform_set_time_scale(time_scale);
    // The client doubles' key pair is made here, before the server's clock
    // counts: making it is CPU work that a sanitizer on a busy machine
    // stretches to seconds, which the time scale would turn into minutes.
    ClientDouble warm_up;
    client_double_init(&warm_up, 0, 0);
    for (int i = 0; i < game_count; i++) {
        w->games.push_back(std::make_unique<GameServerDouble>());
        // The double is in the list before it starts, so after a false return e2e_world_close
        // still reaches it and those started earlier.
        if (!double_start(w->games.back().get(), rcon_password(i))) return false;
    }
    // An external server has its update port built in, so the double must take that one. Otherwise
    // 0 leaves the choice open, and update_double_port below tells the settings which port it
    // became.
    w->updates = update_double_start(w->external ? w->external_config.http_port : 0);
    if (!w->updates) return false;
    snprintf(w->settings.update_host, sizeof w->settings.update_host, "127.0.0.1");
    w->settings.http_port = update_double_port(w->updates);
    w->settings.client_port = w->external ? w->external_config.client_port : free_tcp_port();
    test_publisher_fixed(&w->publisher);
    snprintf(w->settings.publisher_key_hex, sizeof w->settings.publisher_key_hex, "%s",
             w->publisher.public_hex);
    snprintf(w->settings.download_url, sizeof w->settings.download_url,
             "http://korvane.invalid/client");
    w->settings.time_scale = time_scale;
    return true;
}

bool e2e_world_open_plain(E2eWorld* w, int game_count, uint32_t time_scale,
                          const std::vector<DoublePlayer>& players) {
    if (!e2e_world_open(w, game_count, time_scale)) return false;
    // game_count must be at least 1 here, since the players go to game 0.
    double_set_players(w->games[0].get(), players);
    update_double_set_list(w->updates, "time=3600000\n");
    std::string config;
    for (int n = 0; n < game_count; n++) config += e2e_game_section(w, n);
    write_file("korvanesv.cfg", config);
    return true;
}

std::string e2e_game_section(const E2eWorld* w, int n, const std::string& extra) {
    char text[256];
    // The port is read from the double, so game n must have been started by e2e_world_open.
    // `extra` is appended outside the buffer, so its length is not bound by the 256 bytes.
    snprintf(text, sizeof text, "[game]\nrcon 127.0.0.1:%u %s\nexternalip 127.0.0.1\n",
             w->games[n]->port, rcon_password(n).c_str());
    return text + extra;
}

void e2e_server_start(E2eWorld* w) {
    // Without the clearing, an "Init finished" line left by an earlier run would make
    // e2e_wait_ready succeed at once.
    log_capture_clear();
    w->stop_code.store(0);
    w->server_ended.store(false);
    w->running = true;
    g_external_output = w->external;
    if (w->external) {
        if (!external_server_start(&w->process, w->external_config, log_capture_callback))
            log_capture_callback("e2e world: the external server did not start\n");
        return;
    }
    w->server = std::thread([w] {
        // The code is stored before server_ended is set, so whoever sees the flag can read it. The
        // thread holds a plain pointer to the world, which must stay alive until e2e_server_stop
        // has joined.
        w->server_code = run_server_until(log_capture_callback, &w->settings, &w->stop_code);
        w->server_ended.store(true);
    });
}

bool e2e_server_ready(E2eWorld* w) {
    e2e_server_start(w);
    return e2e_wait_ready(w);
}

int e2e_server_stop(E2eWorld* w) {
    // A repeated stop returns the code already kept, so a scenario may stop the server itself and
    // still close the world afterwards.
    if (!w->running) return w->server_code;
    if (w->external) {
        w->server_code = external_server_stop(&w->process, 3);
        w->running = false;
        return w->server_code;
    }
    w->stop_code.store(3);
    w->server.join();
    w->running = false;
    return w->server_code;
}

void e2e_world_close(E2eWorld* w) {
    e2e_server_stop(w);
    for (auto& g : w->games) double_stop(g.get());
    // Emptying the list and nulling `updates` lets a second close, such as the guard's after an
    // explicit one, find nothing left to stop.
    w->games.clear();
    if (w->updates) update_double_stop(w->updates);
    w->updates = nullptr;
}

DoublePlayer e2e_veteran(int n) {
    DoublePlayer p = double_player(n, 300);
    p.address = "127.0.0.1:" + std::to_string(27005 + n);
    return p;
}

DoublePlayer e2e_veteran(int n, const std::string& name, uint32_t won_id) {
    DoublePlayer p = e2e_veteran(n);
    p.name = name;
    p.won_id = won_id;
    return p;
}

std::string e2e_all_commands(GameServerDouble* game) {
    std::string out;
    for (const std::string& c : double_commands(game)) out += c + "\n";
    return out;
}

bool e2e_wait_until(uint32_t server_ms, const std::function<bool()>& done) {
    uint32_t start = tick_ms();
    while (!done()) {
        // The condition is looked at before the clock, so one that already holds succeeds even
        // with server_ms 0. The unsigned difference stays right when the tick counter wraps.
        if (tick_ms() - start >= server_ms) return false;
        sleep_ms(POLL_SERVER_MS);
    }
    return true;
}

bool e2e_wait_ready(E2eWorld* w, uint32_t server_ms) {
    // With the default 60000 and a time scale of 20 this is 60000 + 60000 * 20 = 1260000 server
    // milliseconds, or 63 s of real time. The product is made in 64 bits so that a large scale
    // cannot wrap it.
    const uint64_t limit =
        server_ms + static_cast<uint64_t>(STARTUP_WORK_REAL_MS) * platform_time_scale();
    const uint32_t start = tick_ms();
    int code = 0;
    while (!log_capture_contains("Init finished\n")) {
        if (w->server_ended.load()) return false;
        if (w->external && external_server_exited(&w->process, &code)) {
            w->server_code = code;
            // With running cleared, e2e_server_stop returns this exit code instead of stopping the
            // process. An in-process server that ended keeps running set, because its thread must
            // still be joined.
            w->running = false;
            return false;
        }
        if (tick_ms() - start >= limit) return false;
        sleep_ms(POLL_SERVER_MS);
    }
    return true;
}

bool e2e_wait_log(const std::string& text, uint32_t server_ms) {
    return e2e_wait_until(server_ms, [&text] { return log_capture_contains(text); });
}

int e2e_log_count(const std::string& line) {
    if (!g_external_output) return log_capture_count(line);
    // Whole lines of the host's output (it ends every text's line), not log
    // entries: its output comes in pieces that need not end at a line.
    const std::string text = log_capture_text();
    int n = 0;
    // A hit counts only at the start of a line: in "ab\nxab\n" the line "ab\n" is found at 0 and 4
    // but counted once, as an x stands before the second.
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1))
        n += at == 0 || text[at - 1] == '\n';
    return n;
}

bool e2e_wait_log_count(const std::string& line, int count, uint32_t server_ms) {
    return e2e_wait_until(server_ms, [&line, count] { return e2e_log_count(line) >= count; });
}

bool e2e_wait_command(GameServerDouble* game, const std::string& prefix, uint32_t server_ms) {
    return e2e_wait_until(server_ms,
                          [game, &prefix] { return double_count_commands(game, prefix) > 0; });
}

void e2e_pass(uint32_t server_ms) { sleep_ms(server_ms); }

void e2e_pass_until(uint32_t from, uint32_t server_ms) {
    uint32_t passed = tick_ms() - from;
    // With `from` 1000, server_ms 500 and the clock at 1200, it sleeps the remaining 300.
    if (passed < server_ms) sleep_ms(server_ms - passed);
}

bool e2e_client_handshake(ClientDouble* d, uint16_t port, int real_timeout_ms) {
    // A failed exchange leaves the connection open; closing it is up to the caller.
    return client_double_connect(d, port) && e2e_client_key_exchange(d, real_timeout_ms);
}

bool e2e_client_key_exchange(ClientDouble* d, int real_timeout_ms) {
    // The server's key offer comes once the main loop accepts the connection.
    if (!client_double_read_key_offer(d, real_timeout_ms)) return false;
    std::vector<uint8_t> offer = client_double_key_offer(d);
    if (!client_double_send_raw(d, offer.data(), offer.size())) return false;
    if (!client_double_read_session_key(d)) return false;
    std::vector<uint8_t> bytes = client_double_session_key(d);
    // The double must be in its established state before PKT_JOINED is enciphered. The session key
    // and that packet then leave in a single send.
    client_double_enter_established(d);
    std::vector<uint8_t> joined = client_double_enciphered(d, PKT_JOINED, {});
    bytes.insert(bytes.end(), joined.begin(), joined.end());
    return client_double_send_raw(d, bytes.data(), bytes.size());
}

bool e2e_client_wait_packet(ClientDouble* d, uint8_t id, uint32_t server_ms, DoublePacket* out,
                            std::vector<DoublePacket>* skipped) {
    uint32_t start = tick_ms();
    while (tick_ms() - start < server_ms) {
        DoublePacket p;
        // A read that brings nothing is simply tried again, so a closed connection also waits out
        // the limit.
        if (!client_double_read(d, &p, CLIENT_READ_SLICE_MS)) continue;
        if (p.id == id) {
            *out = p;
            return true;
        }
        if (skipped) skipped->push_back(p);
    }
    return false;
}

bool e2e_answer_check(ClientDouble* d, CheckAnswer answer, uint32_t server_ms) {
    DoublePacket check;
    // Packets that arrive ahead of the check request are dropped, since no `skipped` list is
    // passed; a later wait will not see them.
    if (!e2e_client_wait_packet(d, PKT_CHECK, server_ms, &check)) return false;
    if (!client_double_take_check_request(d, check)) return false;
    std::vector<uint8_t> reply = client_double_check_reply(d, answer);
    return client_double_send_raw(d, reply.data(), reply.size());
}
