// The faults of a real machine, end to end: files that cannot be written
// (a directory in their place, a full disk), the update server gone after
// startup, a game server that restarts on another rcon password, a client
// that stops reading during a patch transfer, a burst of 31 connections. In
// each the server says what failed and keeps serving every other client and
// game, and every report-log line that can be written is written.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "crypto/bytes.h"
#include "sim/e2e_world.h"
#include "sim/test_support.h"
#include "sim/server_module_fixture.h"

namespace {

// Starts the server and waits until it is ready and has polled its games.
bool start_and_settle(E2eWorld* w) {
    if (!e2e_server_ready(w)) return false;
    e2e_pass(10000);
    return true;
}

// Runs `body` in a child process whose files cannot grow past `limit` bytes
// (a full disk, without limiting anything else); returns the child's exit
// code, or -1 when it ended by a signal. `body` returns the code.
int exit_code_with_file_size_limit(rlim_t limit, const std::function<int()>& body) {
    fflush(nullptr);
    pid_t child = fork();
    if (child < 0) return -1;
    if (child == 0) {
        signal(SIGXFSZ, SIG_IGN);
        rlimit l{limit, limit};
        setrlimit(RLIMIT_FSIZE, &l);
        log_capture_start();
        _exit(body());
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// A publisher of this test's own in place of the fixed one.
bool own_publisher(E2eWorld* w, TestPublisher* publisher) {
    if (!test_publisher_generate(publisher)) return false;
    snprintf(w->settings.publisher_key_hex, sizeof w->settings.publisher_key_hex, "%s",
             publisher->public_hex);
    return true;
}

// The update thread's first check offers a client patch of `version`, 3000
// bytes, signed by a publisher of the test's own (so that only the file can
// stand in its way).
bool offer_signed_client_patch(E2eWorld* w, uint16_t version, TestPublisher* publisher) {
    const std::string patch_data(3000, '\x5A');
    const std::string path = "/cldll/" + std::to_string(version) + ".dat";
    update_double_route(w->updates, path, make_patch_body(version, patch_data));
    if (!own_publisher(w, publisher)) return false;
    update_double_route(w->updates, "/signature.php?cv=" + std::to_string(version),
                        test_publisher_sign_download(publisher, PUBLISHER_CLIENT_PATCH,
                                                     make_patch_body(version, patch_data)));
    UpdateRoute with_patch;
    with_patch.body = "time=3600000\ncv=127.0.0.1 " + path + "\n";
    update_double_push(w->updates, "/update.php", with_patch);
    return true;
}

// One cheater on game 0, one honest player on game 1, their clients bound.
struct TwoPlayers {
    DoublePlayer cheater = e2e_veteran(0, "Mallory", 300001);
    DoublePlayer honest = e2e_veteran(1, "Heidi", 300002);
    ClientDouble cheater_client;
    ClientDouble honest_client;
    void place(E2eWorld* w) {
        double_set_players(w->games[0].get(), {cheater});
        double_set_players(w->games[1].get(), {honest});
        client_double_init(&cheater_client, cheater.user_id, cheater.won_id);
        client_double_init(&honest_client, honest.user_id, honest.won_id);
    }
    bool bind(E2eWorld* w) {
        return e2e_client_handshake(&cheater_client, w->settings.client_port) &&
               e2e_client_handshake(&honest_client, w->settings.client_port);
    }
    // The cheater is banned and kicked, the honest player authenticated.
    void play_round(E2eWorld* w) {
        ASSERT_TRUE(e2e_answer_check(&honest_client, ANSWER_CLEAN)) << log_capture_text();
        ASSERT_TRUE(e2e_answer_check(&cheater_client, ANSWER_FAILING_CHECK)) << log_capture_text();
        EXPECT_TRUE(e2e_wait_command(w->games[0].get(), "kick #1", 70000))
            << e2e_all_commands(w->games[0].get()) << log_capture_text();
        EXPECT_TRUE(
            e2e_wait_command(w->games[1].get(), "say Heidi has been Korvane authenticated", 10000))
            << e2e_all_commands(w->games[1].get()) << log_capture_text();
        EXPECT_EQ(double_count_commands(w->games[0].get(), "banid 5 300001 kick"), 1)
            << e2e_all_commands(w->games[0].get());
        EXPECT_EQ(double_count_commands(w->games[1].get(), "kick"), 0)
            << e2e_all_commands(w->games[1].get());
    }
    void close() {
        client_double_close(&cheater_client);
        client_double_close(&honest_client);
    }
};

// The report-log lines of a file, without their time stamps.
std::vector<std::string> report_lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        size_t q = line.find("] \"");
        lines.push_back(q == std::string::npos ? line : line.substr(q + 2));
        at = end + 1;
    }
    return lines;
}

const char* const kMalloryLine = "\"Mallory\" (300001) 127.0.0.1 - (BETA) Mallory is a possible cheater (ID #0) - kicking";
const char* const kHeidiLine = "\"Heidi\" (300002) 127.0.0.1 - (BETA) Heidi is a possible cheater (ID #0) - kicking";

}  // namespace

// korvane.log is a directory: the verdict still bans and kicks, the server
// says it could not open the report log, the other game is served; once the
// file can be written again the next verdict's line is there.
TEST(Faults, ReportLogThatCannotBeOpenedStopsNoVerdict) {
    E2eScene scene;
    E2eWorld* w = &scene.guard.world;
    ASSERT_EQ(mkdir("korvane.log", 0755), 0);
    ASSERT_TRUE(e2e_world_open_plain(w, 2, 50));
    TwoPlayers players;
    players.place(w);
    ASSERT_TRUE(start_and_settle(w)) << log_capture_text();
    ASSERT_TRUE(players.bind(w)) << log_capture_text();
    players.play_round(w);
    EXPECT_TRUE(e2e_wait_log("Internal error, could not open korvane.log\n", 5000)) << log_capture_text();

    // The folder goes; Heidi's next reply reports a cheat, and her line is written.
    ASSERT_EQ(rmdir("korvane.log"), 0);
    ASSERT_TRUE(e2e_answer_check(&players.honest_client, ANSWER_FAILING_CHECK, 140000))
        << log_capture_text();
    EXPECT_TRUE(e2e_wait_command(w->games[1].get(), "kick #2", 70000))
        << e2e_all_commands(w->games[1].get());
    players.close();
    EXPECT_EQ(e2e_server_stop(w), 3);
    EXPECT_EQ(report_lines(read_file("korvane.log")), std::vector<std::string>{kHeidiLine});
}

// A full disk: korvane.log cannot grow (a file-size limit, in a child
// process so that nothing else is limited). The ban and kick go ahead and
// the other game is served, and the lost line is reported.
TEST(Faults, ReportLogOnAFullDiskStopsNoVerdict) {
    ScratchDir dir;
    const std::string full(4096, 'x');
    write_file("korvane.log", full);
    int code = exit_code_with_file_size_limit(full.size(), [] {
        E2eWorldGuard g;
        E2eWorld* w = &g.world;
        if (!e2e_world_open_plain(w, 2, 50)) return 10;
        TwoPlayers players;
        players.place(w);
        if (!start_and_settle(w) || !players.bind(w)) return 11;
        if (!e2e_answer_check(&players.honest_client, ANSWER_CLEAN)) return 12;
        if (!e2e_answer_check(&players.cheater_client, ANSWER_FAILING_CHECK)) return 13;
        if (!e2e_wait_command(w->games[0].get(), "kick #1", 70000)) return 14;
        if (double_count_commands(w->games[0].get(), "banid 5 300001 kick") != 1) return 15;
        if (!e2e_wait_command(w->games[1].get(), "say Heidi has been Korvane authenticated", 10000))
            return 16;
        players.close();
        if (e2e_server_stop(w) != 3) return 17;
        if (!log_capture_contains("Client: Can't write report log\n")) return 18;
        return 0;
    });
    EXPECT_EQ(code, 0) << "-1 signal, 10 world, 11 start or bind, 12-13 checks, 14 no kick, "
                          "15 no ban, 16 honest player not authenticated, 17 stop, 18 not reported";
    EXPECT_EQ(read_file("korvane.log"), full);
}

// A full disk while a newer client patch is stored (a file-size limit below
// the patch, in a child process): the old cldll.dat stays whole, the server
// says what failed and serves clients and games as before. (Storing into
// cldll.dat itself used to truncate it, and the short file's reload stopped
// the server with 2.)
TEST(Faults, ClientPatchOnAFullDiskLeavesTheOldOne) {
    ScratchDir dir;
    const std::string old_patch = make_patch_body(1001, std::string(1000, '\x11'));
    write_file("cldll.dat", old_patch);
    int code = exit_code_with_file_size_limit(2048, [] {
        E2eWorldGuard g;
        E2eWorld* w = &g.world;
        if (!e2e_world_open_plain(w, 2, 50)) return 10;
        TestPublisher publisher;
        if (!offer_signed_client_patch(w, 1002, &publisher)) return 11;
        TwoPlayers players;
        players.place(w);
        if (!e2e_server_ready(w)) return 12;
        if (!log_capture_contains("Loaded cldll.dat [version: 1001]\n")) return 13;
        if (!e2e_wait_log("Can't open client dat file for writing\n", 30000)) return 14;
        if (!players.bind(w)) return 15;
        players.play_round(w);
        players.close();
        if (e2e_server_stop(w) != 3) return 16;
        if (log_capture_contains("Client patch was successfully installed")) return 17;
        return 0;
    });
    EXPECT_EQ(code, 0) << "-1 signal, 10 world, 11 publisher, 12 start, 13 old patch not loaded, "
                          "14 failure not said, 15 bind, 16 stop, 17 stored";
    EXPECT_EQ(read_file("cldll.dat"), old_patch);
    EXPECT_FALSE(std::filesystem::exists("cldll.dat.tmp"));
}

// cldll.dat is a directory: startup says the file is unusable, a client
// patch that arrives later cannot be stored and the server says so, and
// clients and games are served as before (no patch is handed out).
TEST(Faults, ClientPatchFileThatCannotBeWritten) {
    E2eScene scene;
    E2eWorld* w = &scene.guard.world;
    ASSERT_EQ(mkdir("cldll.dat", 0755), 0);
    ASSERT_TRUE(e2e_world_open_plain(w, 2, 50));
    TestPublisher publisher;
    ASSERT_TRUE(offer_signed_client_patch(w, 1001, &publisher));
    TwoPlayers players;
    players.place(w);
    ASSERT_TRUE(e2e_server_ready(w)) << log_capture_text();
    // A folder opens but does not read as a patch (or does not open at all).
    EXPECT_TRUE(log_capture_contains("Error: Client dat file") ||
                log_capture_contains("Alert: Can't load client patch."))
        << log_capture_text();
    ASSERT_TRUE(e2e_wait_log("Can't open client dat file for writing\n", 30000)) << log_capture_text();
    ASSERT_TRUE(players.bind(w)) << log_capture_text();
    players.play_round(w);
    players.close();
    EXPECT_EQ(e2e_server_stop(w), 3);
    EXPECT_FALSE(log_capture_contains("Client patch was successfully installed"));
    EXPECT_FALSE(log_capture_contains("is downloading patch"));
    struct stat st;
    ASSERT_EQ(stat("cldll.dat", &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
}

// korvanesv.tmp is a directory: a verified server module cannot be written;
// the server says so, does not stop, and serves clients and games.
TEST(Faults, ServerModuleFileThatCannotBeWritten) {
    E2eScene scene;
    E2eWorld* w = &scene.guard.world;
    ASSERT_EQ(mkdir("korvanesv.tmp", 0755), 0);
    ASSERT_TRUE(e2e_world_open_plain(w, 2, 50));
    TestPublisher publisher;
    ASSERT_TRUE(own_publisher(w, &publisher));
    std::string module = test_server_module(1015, 4096);
    update_double_publish_module(w->updates, "/sv/1015.bin", 1015, module, &publisher);
    UpdateRoute with_module;
    with_module.body = "time=3600000\nsv=127.0.0.1 /sv/1015.bin\n";
    update_double_push(w->updates, "/update.php", with_module);
    TwoPlayers players;
    players.place(w);
    ASSERT_TRUE(start_and_settle(w)) << log_capture_text();
    ASSERT_TRUE(e2e_wait_log("Can't open server dat file for writing\n", 30000)) << log_capture_text();
    ASSERT_TRUE(players.bind(w)) << log_capture_text();
    players.play_round(w);
    players.close();
    EXPECT_EQ(e2e_server_stop(w), 3);  // still running: no code 1 for a module never written
    EXPECT_FALSE(log_capture_contains("Server patch was successfully installed"));
}

// The update server goes away after startup: clients and games are served
// as before, every update check says it failed, and the next one follows
// 20 minutes after the last.
TEST(Faults, UpdateServerDownAfterStartup) {
    E2eScene scene;
    E2eWorld* w = &scene.guard.world;
    ASSERT_TRUE(e2e_world_open_plain(w, 2, 50));
    TwoPlayers players;
    players.place(w);
    ASSERT_TRUE(e2e_server_ready(w)) << log_capture_text();
    update_double_stop(w->updates);
    w->updates = nullptr;
    e2e_pass(10000);
    ASSERT_TRUE(players.bind(w)) << log_capture_text();
    players.play_round(w);
    players.close();

    const std::string failed = "Error receiving update list. Error code #1 (no connection to " +
                               std::string(w->settings.update_host) + ":" +
                               std::to_string(w->settings.http_port) + ")\n";
    auto failures = [&failed] { return e2e_log_count(failed); };
    // Waits for one more failed check than `seen`; its time, or 0.
    auto next_failure = [&failures](int seen) -> uint32_t {
        return e2e_wait_until(1260000, [&] { return failures() > seen; }) ? tick_ms() : 0;
    };
    uint32_t first = next_failure(failures());
    ASSERT_NE(first, 0u) << log_capture_text();
    uint32_t second = next_failure(failures());
    ASSERT_NE(second, 0u) << log_capture_text();
    EXPECT_GE(second - first, 1190000u);
    EXPECT_LE(second - first, 1230000u);
    EXPECT_EQ(e2e_server_stop(w), 3);
}

// Game 0 restarts with another rcon password (and a new challenge): the
// server says the password is refused and keeps trying; game 1 is served
// throughout; when the password is right again game 0 is watched again.
TEST(Faults, GameServerRestartsOnAnotherPassword) {
    E2eScene scene;
    E2eWorld* w = &scene.guard.world;
    ASSERT_TRUE(e2e_world_open_plain(w, 2, 50));
    GameServerDouble* first = w->games[0].get();
    GameServerDouble* second = w->games[1].get();
    TwoPlayers players;
    players.place(w);
    ASSERT_TRUE(start_and_settle(w)) << log_capture_text();
    ASSERT_TRUE(players.bind(w)) << log_capture_text();

    double_new_challenge(first);
    double_set_password(first, "changed-on-restart");
    char refused[128];
    snprintf(refused, sizeof refused, "Game: Error, bad rcon password [ip: 127.0.0.1] [port: %u]\n",
             first->port);
    ASSERT_TRUE(e2e_wait_log(refused, 20000)) << log_capture_text();
    // Game 1 goes on: its player is checked and authenticated, then cheats.
    ASSERT_TRUE(e2e_answer_check(&players.honest_client, ANSWER_CLEAN)) << log_capture_text();
    EXPECT_TRUE(e2e_wait_command(second, "say Heidi has been Korvane authenticated", 70000))
        << e2e_all_commands(second) << log_capture_text();
    ASSERT_TRUE(e2e_answer_check(&players.honest_client, ANSWER_FAILING_CHECK, 140000))
        << log_capture_text();
    EXPECT_TRUE(e2e_wait_command(second, "kick #2", 70000)) << e2e_all_commands(second);
    EXPECT_EQ(double_count_commands(first, "kick"), 0) << e2e_all_commands(first);

    // The administrator puts the password back: game 0 is watched again,
    // and a player without a client who joined meanwhile is dealt with.
    DoublePlayer newcomer = e2e_veteran(3, "Nobody", 300009);
    double_set_players(first, {players.cheater, newcomer});
    double_set_password(first, "e2e-rcon-0");
    // Refused logins are retried at growing pauses, at most 5 minutes apart.
    EXPECT_TRUE(e2e_wait_command(first, "kick #4", 300000 + 60000))
        << e2e_all_commands(first) << log_capture_text();
    EXPECT_EQ(double_count_commands(first, "banid 1 300009 kick"), 1) << e2e_all_commands(first);
    players.close();
    EXPECT_EQ(e2e_server_stop(w), 3);
    EXPECT_EQ(report_lines(read_file("korvane.log")), std::vector<std::string>{kHeidiLine});
}

// A client that stops reading while a large patch goes out (its receive
// window a few kilobytes): the main loop never waits for it; the other
// clients of its game are checked and judged, and new clients bind at once.
TEST(Faults, ClientThatStopsReadingDuringAPatchTransfer) {
    E2eScene scene;
    E2eWorld* w = &scene.guard.world;
    std::string patch_data(190000, '\0');
    for (size_t i = 0; i < patch_data.size(); i++) patch_data[i] = static_cast<char>(i * 11 + 5);
    write_file("cldll.dat", make_patch_body(1001, patch_data));
    DoublePlayer stuck = e2e_veteran(0, "Stuck", 300011);
    DoublePlayer honest = e2e_veteran(1, "Heidi", 300012);
    DoublePlayer late = e2e_veteran(2, "Latecomer", 300013);
    ASSERT_TRUE(e2e_world_open_plain(w, 1, 50, {stuck, honest, late}));
    GameServerDouble* game = w->games[0].get();
    ASSERT_TRUE(start_and_settle(w)) << log_capture_text();

    ClientDouble stuck_client;
    client_double_init(&stuck_client, stuck.user_id, stuck.won_id);
    stuck_client.version = 1000;
    ASSERT_TRUE(e2e_client_handshake(&stuck_client, w->settings.client_port)) << log_capture_text();
    int small = 2048;
    ASSERT_EQ(setsockopt(stuck_client.socket, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    ClientDouble honest_client;
    client_double_init(&honest_client, honest.user_id, honest.won_id);
    honest_client.version = 1001;
    ASSERT_TRUE(e2e_client_handshake(&honest_client, w->settings.client_port)) << log_capture_text();
    ASSERT_TRUE(e2e_wait_log("Stuck is downloading patch\n", 20000)) << log_capture_text();

    // While the stuck transfer lasts (190 chunks, one a pass), a new client binds at once.
    ClientDouble late_client;
    client_double_init(&late_client, late.user_id, late.won_id);
    late_client.version = 1001;
    uint32_t before = tick_ms();
    ASSERT_TRUE(e2e_client_handshake(&late_client, w->settings.client_port, 2000)) << log_capture_text();
    EXPECT_LT(tick_ms() - before, 2000u);
    ASSERT_TRUE(e2e_answer_check(&honest_client, ANSWER_CLEAN)) << log_capture_text();
    ASSERT_TRUE(e2e_answer_check(&late_client, ANSWER_CLEAN)) << log_capture_text();
    EXPECT_TRUE(e2e_wait_command(game, "say Heidi has been Korvane authenticated", 70000))
        << e2e_all_commands(game) << log_capture_text();
    EXPECT_TRUE(e2e_wait_command(game, "say Latecomer has been Korvane authenticated", 70000))
        << e2e_all_commands(game) << log_capture_text();
    EXPECT_EQ(double_count_commands(game, "kick #2"), 0) << e2e_all_commands(game);
    EXPECT_EQ(double_count_commands(game, "kick #3"), 0) << e2e_all_commands(game);
    // A session whose socket refuses a chunk is closed with "Client: Send socket
    // error"; on loopback the kernel's buffers take a whole patch (at most 200000
    // bytes), so here the transfer ends from the server's side without one.
    client_double_close(&stuck_client);
    client_double_close(&honest_client);
    client_double_close(&late_client);
    EXPECT_EQ(e2e_server_stop(w), 3);
}

// 31 clients connect at the same moment (the whole pending table) from one
// address. It holds four pending sessions at a time, so the rest are turned
// away and try again, as real clients do; each is offered a key, binds and is judged,
// and a client bound before the burst on the other game is checked on
// time. (At a time scale of 10, so that the kernel's real-time connect
// retries do not span minutes of server time.)
TEST(Faults, BurstOfThirtyOneConnections) {
    E2eScene scene;
    E2eWorld* w = &scene.guard.world;
    constexpr int BURST = 31;
    std::vector<DoublePlayer> crowd;
    for (int i = 0; i < BURST; i++)
        crowd.push_back(
            e2e_veteran(i, "Crowd" + std::to_string(i), 310000u + static_cast<uint32_t>(i)));
    ASSERT_TRUE(e2e_world_open_plain(w, 2, 10, crowd));
    DoublePlayer heidi = e2e_veteran(40, "Heidi", 300002);
    double_set_players(w->games[1].get(), {heidi});
    ASSERT_TRUE(start_and_settle(w)) << log_capture_text();
    ClientDouble heidi_client;
    client_double_init(&heidi_client, heidi.user_id, heidi.won_id);
    ASSERT_TRUE(e2e_client_handshake(&heidi_client, w->settings.client_port)) << log_capture_text();

    std::vector<std::unique_ptr<ClientDouble>> clients;
    for (int i = 0; i < BURST; i++) {
        clients.push_back(std::make_unique<ClientDouble>());
        client_double_init(clients.back().get(), crowd[static_cast<size_t>(i)].user_id,
                           crowd[static_cast<size_t>(i)].won_id);
    }
    std::atomic<int> bound{0};
    std::vector<std::thread> burst;
    for (auto& c : clients) {
        ClientDouble* d = c.get();
        burst.emplace_back([d, w, &bound] {
            // A connection refused (one address holds four pending
            // sessions) is made again after a short pause, as a real
            // client does, for some seconds of real time.
            for (int attempt = 0; attempt < 100; attempt++) {
                if (e2e_client_handshake(d, w->settings.client_port, 5000)) {
                    bound++;
                    return;
                }
                client_double_close(d);
                d->raw.clear();
                d->established = false;
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
    }
    ASSERT_TRUE(e2e_answer_check(&heidi_client, ANSWER_CLEAN)) << log_capture_text();
    for (auto& t : burst) t.join();
    ASSERT_EQ(bound.load(), BURST) << log_capture_text();
    for (auto& c : clients)
        ASSERT_TRUE(e2e_answer_check(c.get(), ANSWER_CLEAN)) << log_capture_text();
    EXPECT_TRUE(
        e2e_wait_command(w->games[1].get(), "say Heidi has been Korvane authenticated", 70000))
        << e2e_all_commands(w->games[1].get());
    for (int i = 0; i < BURST; i++)
        EXPECT_TRUE(e2e_wait_command(
            w->games[0].get(), "say Crowd" + std::to_string(i) + " has been Korvane authenticated",
            70000))
            << e2e_all_commands(w->games[0].get()) << log_capture_text();
    EXPECT_EQ(double_count_commands(w->games[0].get(), "kick"), 0)
        << e2e_all_commands(w->games[0].get());
    EXPECT_EQ(double_count_commands(w->games[1].get(), "kick"), 0)
        << e2e_all_commands(w->games[1].get());
    for (auto& c : clients) client_double_close(c.get());
    client_double_close(&heidi_client);
    EXPECT_EQ(e2e_server_stop(w), 3);
}
