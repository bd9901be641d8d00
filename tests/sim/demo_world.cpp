#include "sim/demo_world.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "client/client_session.h"
#include "core/server_context.h"
#include "crypto/crypto.h"
#include "sim/client_double.h"
#include "sim/external_server.h"
#include "sim/game_server_double.h"
#include "sim/host_process.h"
#include "sim/test_support.h"
#include "sim/update_server_double.h"

namespace {

constexpr const char* kRconPassword = "demo-rcon";
// A client that cannot bind yet (its player is not polled) retries after this.
constexpr uint32_t kClientRetryMs = 5000;

std::mutex g_out_lock;
std::mutex g_log_lock;
std::vector<std::string>* g_log = nullptr;
bool g_echo = false;
// An external server's output is the host's, already in lines, and comes in
// pieces: echoed as it comes.
bool g_echo_as_is = false;

int demo_log(const char* text) {
    std::lock_guard<std::mutex> hold(g_log_lock);
    if (g_log) g_log->emplace_back(text);
    if (g_echo) {
        // Printed as korvane-host prints it: a text without a line end gets one.
        std::lock_guard<std::mutex> out(g_out_lock);
        fputs(text, stdout);
        size_t n = strlen(text);
        if (!g_echo_as_is && (n == 0 || text[n - 1] != '\n')) fputc('\n', stdout);
        fflush(stdout);
    }
    return 0;
}

// Through the host the texts come from the round library's record.
bool g_through_host = false;
constexpr const char* kRoundTexts = "round.texts";

std::vector<std::string> recorded_texts() {
    std::string all = read_file(kRoundTexts);
    std::vector<std::string> texts;
    for (size_t at = 0; at < all.size();) {
        size_t end = all.find('\0', at);
        if (end == std::string::npos) break;  // a text still being written
        texts.push_back(all.substr(at, end - at));
        at = end + 1;
    }
    return texts;
}

// The server's last line so far, without its line end: why it stopped, when
// it stopped during startup.
std::string last_server_line() {
    std::string all;
    if (g_through_host) {
        for (const std::string& l : recorded_texts()) all += l + "\n";
    } else {
        std::lock_guard<std::mutex> hold(g_log_lock);
        for (const std::string& l : *g_log) all += l + "\n";
    }
    while (!all.empty() && (all.back() == '\n' || all.back() == '\r')) all.pop_back();
    size_t nl = all.find_last_of('\n');
    std::string last = nl == std::string::npos ? all : all.substr(nl + 1);
    return last.empty() ? "nothing" : last;
}

bool log_has(const std::string& text) {
    if (g_through_host) {
        for (const std::string& l : recorded_texts())
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
    // An external server's output comes in pieces that need not end at a line.
    std::lock_guard<std::mutex> hold(g_log_lock);
    std::string all;
    for (const std::string& l : *g_log) all += l;
    return all.find(text) != std::string::npos;
}

void narrate(const std::string& text) {
    if (!g_echo) return;
    std::lock_guard<std::mutex> out(g_out_lock);
    printf("== %s\n", text.c_str());
    fflush(stdout);
}

enum DemoBehaviour { CLEAN, MODIFIED_DLL, FAILING_CHECK, NO_CLIENT };

struct DemoPlayer {
    DoublePlayer record;
    DemoBehaviour behaviour;
    uint32_t joins_at_s = 0;  // seconds into the round
    bool kicked = false;
};

// Carol (no client) joins this long into the round, so that when the two
// quiet minutes after startup end her connection time lies in the download
// hint's window (1:20 to 2:00) however long startup's key generation took
// and whatever the phase of the 5 s polls.
constexpr uint32_t kNoClientJoinsAtS = 15;

struct ClientRun {
    DemoPlayer* player;
    uint16_t port;
    uint32_t dll_checksum;
    std::atomic<bool>* stop;
    DemoClientOutcome outcome;
};

// One connection: key exchange, then answers until a verdict or a close.
// Returns true when a verdict ended it (the client is done for good).
bool client_session_once(ClientRun* run, ClientDouble* d) {
    if (!client_double_connect(d, run->port)) return false;
    bool done = false;
    if (client_double_read_key_offer(d)) {
        std::vector<uint8_t> offer = client_double_key_offer(d);
        client_double_send_raw(d, offer.data(), offer.size());
        if (client_double_read_session_key(d)) {
            std::vector<uint8_t> bytes = client_double_session_key(d);
            client_double_enter_established(d);
            std::vector<uint8_t> joined = client_double_enciphered(d, PKT_JOINED, {});
            bytes.insert(bytes.end(), joined.begin(), joined.end());
            client_double_send_raw(d, bytes.data(), bytes.size());
            while (!run->stop->load()) {
                DoublePacket p;
                if (!client_double_read(d, &p, 200)) {
                    if (client_double_closed_by_peer(d, 1)) break;
                    continue;
                }
                if (p.id == PKT_CHECK) {
                    if (!client_double_take_check_request(d, p)) continue;
                    run->outcome.bound = true;
                    run->outcome.check_requests++;
                    CheckAnswer answer = ANSWER_CLEAN;
                    if (run->player->behaviour == MODIFIED_DLL) answer = ANSWER_MODIFIED_FILE;
                    if (run->player->behaviour == FAILING_CHECK) answer = ANSWER_FAILING_CHECK;
                    narrate(run->player->record.name + "'s client answers a check request");
                    std::vector<uint8_t> reply = client_double_check_reply(d, answer, 0);
                    client_double_send_raw(d, reply.data(), reply.size());
                } else if (p.id == PKT_VERDICT && p.bytes.size() > 4) {
                    run->outcome.verdicts.push_back(p.bytes[4]);
                    narrate(run->player->record.name + "'s client received a verdict");
                    done = true;
                    break;
                }
            }
        }
    }
    client_double_close(d);
    return done;
}

void client_main(ClientRun* run) {
    ClientDouble d;
    client_double_init(&d, run->player->record.user_id, run->player->record.won_id);
    d.checksums = {run->dll_checksum};
    while (!run->stop->load()) {
        if (client_session_once(run, &d)) return;
        if (run->stop->load()) return;
        sleep_ms(kClientRetryMs);
        client_double_init(&d, run->player->record.user_id, run->player->record.won_id);
        d.checksums = {run->dll_checksum};
    }
}

// Players leave the game server when a kick names their user id.
void apply_kicks(GameServerDouble* game, std::vector<DemoPlayer>* players, size_t* seen) {
    std::vector<std::string> commands = double_commands(game);
    for (; *seen < commands.size(); (*seen)++) {
        const std::string& c = commands[*seen];
        if (c.rfind("kick #", 0) != 0) continue;
        uint32_t user_id = static_cast<uint32_t>(strtoul(c.c_str() + 6, nullptr, 10));
        for (DemoPlayer& p : *players) {
            if (p.record.user_id == user_id && !p.kicked) {
                p.kicked = true;
                narrate(p.record.name + " was kicked from the game server");
            }
        }
    }
}

std::vector<DoublePlayer> present(const std::vector<DemoPlayer>& players, uint32_t elapsed_s) {
    std::vector<DoublePlayer> out;
    for (const DemoPlayer& p : players) {
        if (p.kicked || elapsed_s < p.joins_at_s) continue;
        DoublePlayer r = p.record;
        r.connected_seconds += elapsed_s - p.joins_at_s;
        out.push_back(r);
    }
    return out;
}

}  // namespace

bool demo_world_run(const DemoOptions& options, DemoReport* report) {
    ExternalServerConfig external;
    const bool use_external = options.external_server && external_server_config(&external);
    if (options.external_server && !use_external) {
        report->setup_error = "KORVANE_E2E_HOST does not name the server program to run (scripts/run.sh "
                              "--windows sets it)";
        return false;
    }
    const uint32_t time_scale = use_external ? external.time_scale : options.time_scale;
    g_echo_as_is = use_external;
    platform_set_time_scale(time_scale);
    {
        std::lock_guard<std::mutex> hold(g_log_lock);
        g_log = &report->log;
        g_echo = options.echo;
    }

    std::string module = read_file(options.module_path);
    if (module.empty()) {
        report->setup_error = "the module served as client.dll, " + options.module_path +
                              ", is missing or empty";
        return false;
    }
    write_file("client.dll", module);
    uint32_t dll_checksum = 0;
    if (!module_checksum("client.dll", &dll_checksum)) {
        report->setup_error = "no checksum of " + options.module_path + " (not a PE module?)";
        return false;
    }

    // The client doubles' key pair is made before the round's clock counts
    // (CPU work: seconds under a sanitizer on a busy machine, minutes scaled).
    ClientDouble warm_up;
    client_double_init(&warm_up, 0, 0);

    std::vector<DemoPlayer> players;
    const char* names[] = {"Alice", "Bob", "Dave", "Carol"};
    const DemoBehaviour behaviours[] = {CLEAN, MODIFIED_DLL, FAILING_CHECK, NO_CLIENT};
    for (int i = 0; i < 4; i++) {
        DemoPlayer p;
        p.record = double_player(i, 0);
        p.record.name = names[i];
        p.record.address = "127.0.0.1:" + std::to_string(27005 + i);
        p.behaviour = behaviours[i];
        if (p.behaviour == NO_CLIENT) p.joins_at_s = kNoClientJoinsAtS;
        players.push_back(p);
    }

    GameServerDouble game;
    if (!double_start(&game, kRconPassword)) {
        report->setup_error = "the game-server double could not open its UDP sockets on loopback";
        return false;
    }
    double_set_sv_contact(&game, "admin@example.invalid");
    double_set_players(&game, present(players, 0));

    UpdateServerDouble* updates = update_double_start(use_external ? external.http_port : 0);
    if (!updates) {
        report->setup_error = use_external ? "tcp/" + std::to_string(external.http_port) +
                                                 ", the update server's port the server was built with, is "
                                                 "taken by another program (ss -ltnp shows which)"
                                           : "the update-server double could not listen on loopback";
        double_stop(&game);
        return false;
    }
    if (use_external) {
        // The product's client port is fixed by its build: a program that
        // holds it would leave the server with only "Unable to bind port".
        int listen_error = 0;
        SocketHandle probe = tcp_listen(external.client_port, 1, &listen_error);
        if (probe == INVALID_SOCKET_HANDLE) {
            report->setup_error = "tcp/" + std::to_string(external.client_port) +
                                  ", the client port the server was built with, is taken by another "
                                  "program (ss -ltnp shows which)";
            double_stop(&game);
            update_double_stop(updates);
            return false;
        }
        net_close(probe);
    }
    update_double_set_list(updates, "time=3600000\n");

    char status_line[64] = "";
    if (options.status_port != 0)
        snprintf(status_line, sizeof status_line, "status 127.0.0.1:%u\n",
                 static_cast<unsigned>(options.status_port));
    char cfg[512];
    snprintf(cfg, sizeof cfg,
             "; written by the demo world\n%s[game]\nrcon 127.0.0.1:%u %s\nexternalip 127.0.0.1\n"
             "chkpath .\nchkdll client.dll\nbantime_dll 30\nbantime_id 15\n",
             status_line, game.port, kRconPassword);
    write_file("korvanesv.cfg", cfg);

    ServerSettings settings{};
    snprintf(settings.update_host, sizeof settings.update_host, "127.0.0.1");
    settings.http_port = update_double_port(updates);
    settings.client_port = use_external ? external.client_port : free_tcp_port();
    snprintf(settings.download_url, sizeof settings.download_url, "http://korvane.invalid/client");
    settings.time_scale = time_scale;

    narrate("game server on udp/" + std::to_string(game.port) + ", update server on tcp/" +
            std::to_string(settings.http_port) + ", clients connect to tcp/" +
            std::to_string(settings.client_port));

    std::atomic<int> stop_code{0};
    std::atomic<bool> server_ended{false};  // the in-process server has returned
    std::thread server;
    HostProcess host;
    ExternalServer process;
    bool started = true;
    g_through_host = !use_external && !options.host_path.empty() && !options.host_library.empty();
    if (use_external) {
        narrate("the server: " + (external.runner.empty() ? "" : external.runner + " ") + external.host +
                " " + external.library);
        started = external_server_start(&process, external, demo_log);
        if (!started)
            report->setup_error = "the server program " + external.host + " (" + external.library +
                                  ") could not be started";
    } else if (g_through_host) {
        remove(kRoundTexts);
        remove("round.stop");
        if (!host_process_start(&host, {options.host_path, options.host_library},
                                {"KORVANE_ROUND_HTTP_PORT=" + std::to_string(settings.http_port),
                                 "KORVANE_ROUND_CLIENT_PORT=" + std::to_string(settings.client_port),
                                 "KORVANE_ROUND_TIME_SCALE=" + std::to_string(settings.time_scale),
                                 std::string("KORVANE_ROUND_DOWNLOAD_URL=") + settings.download_url},
                                "host.out", "host.err")) {
            report->setup_error = "korvane-host " + options.host_path + " could not be started";
            double_stop(&game);
            update_double_stop(updates);
            return false;
        }
    } else {
        server = std::thread([&] {
            report->server_code = run_server_until(demo_log, &settings, &stop_code);
            server_ended.store(true);
        });
    }

    // The round's clock starts when the server is ready (a child process
    // started through Wine gets more real time for its start).
    // Startup's key pair is CPU work: under a sanitizer on a busy machine it
    // takes seconds of real time, minutes of scaled time. The wait allows a
    // minute of real time for it, on top of ten server minutes for Wine.
    uint32_t round_start = 0;
    const uint64_t ready_limit = (use_external ? 600000u : 0u) + uint64_t{60000} * time_scale;
    const uint32_t ready_wait_start = tick_ms();
    while (started && !log_has("Init finished\n") && !server_ended.load() &&
           tick_ms() - ready_wait_start < ready_limit)
        sleep_ms(10);
    if (started && !log_has("Init finished\n")) {
        // The server's own last line says why (a taken port, a missing file).
        report->setup_error = "the server did not finish its startup; its last line: " + last_server_line();
        started = false;
    }
    if (!started) stop_code.store(2);
    round_start = tick_ms();

    std::atomic<bool> clients_stop{false};
    std::vector<ClientRun> runs;
    runs.reserve(players.size());
    for (DemoPlayer& p : players) {
        if (p.behaviour == NO_CLIENT) continue;
        ClientRun r{&p, settings.client_port, dll_checksum, &clients_stop, {}};
        r.outcome.player = p.record.name;
        runs.push_back(r);
    }
    std::vector<std::thread> client_threads;
    size_t kicks_seen = 0;
    bool clients_started = false;
    bool staying = false;
    while (started) {
        uint32_t elapsed = tick_ms() - round_start;
        if (elapsed / 1000 >= options.round_seconds) {
            if (!options.stay_until || options.stay_until->load()) break;
            if (!staying) {
                narrate("the round is over; the world stays until Ctrl-C");
                staying = true;
            }
        }
        apply_kicks(&game, &players, &kicks_seen);
        double_set_players(&game, present(players, elapsed / 1000));
        // Clients start once the game server has told them where to connect.
        if (!clients_started && double_sv_contact(&game).find("127.0.0.1") != std::string::npos &&
            elapsed >= 20000) {
            narrate("the anti-cheat clients of Alice, Bob and Dave connect");
            for (ClientRun& r : runs) client_threads.emplace_back(client_main, &r);
            clients_started = true;
        }
        sleep_ms(500);
    }
    clients_stop.store(true);
    for (std::thread& t : client_threads) t.join();
    if (use_external) {
        // The product has no stop request: the round ends it (code 3, as in-process).
        report->server_code = external_server_stop(&process, 3);
    } else if (g_through_host) {
        write_file("round.stop", "");
        report->server_code = host_process_wait(&host, 30000);
        report->log = recorded_texts();
        report->host_output = read_file("host.out");
        if (g_echo) fputs(report->host_output.c_str(), stdout);
    } else {
        if (stop_code.load() == 0) stop_code.store(3);
        server.join();
    }

    report->commands = double_commands(&game);
    report->sv_contact = double_sv_contact(&game);
    report->report_log = read_file("korvane.log");
    for (ClientRun& r : runs) report->clients.push_back(r.outcome);
    double_stop(&game);
    update_double_stop(updates);
    {
        std::lock_guard<std::mutex> hold(g_log_lock);
        g_log = nullptr;
    }
    return started;
}
