// Whole-server scenarios that cross subsystem borders: the real server,
// time-scaled, against the game-server, update-server and client doubles on
// loopback. Each scenario scripts the peers itself (sim/e2e_world.h).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "crypto/bytes.h"
#include "sim/e2e_world.h"
#include "sim/test_support.h"
#include "sim/server_module_fixture.h"

namespace {

// Reads up to the client's next check request; no patch packet comes before it.
void wait_check_without_patch(ClientDouble* client, uint32_t server_ms, DoublePacket* check) {
    std::vector<DoublePacket> before_check;
    ASSERT_TRUE(e2e_client_wait_packet(client, PKT_CHECK, server_ms, check, &before_check))
        << log_capture_text();
    for (const DoublePacket& p : before_check) {
        EXPECT_NE(p.id, PKT_PATCH_INFO);
        EXPECT_NE(p.id, PKT_PATCH_DATA);
    }
}

}  // namespace

// The update server publishes a client patch after startup; the update
// thread downloads it, the main loop stores it in cldll.dat and loads it, and
// an old client is sent the patch when its checks start. While the client
// restarts with the new version its player is spared the kick, and the new
// client is checked as usual.
TEST(Scenario, OldClientGetsThePatchAndIsSparedWhileItRestarts) {
    E2eScene scene;
    E2eWorld* w = &scene.guard.world;
    DoublePlayer player = e2e_veteran(0);
    // A slower clock than elsewhere: the key pair that startup makes inside the
    // two-minute window costs up to a minute of it at 50x under the thread
    // sanitizer on a busy machine, and the scenario needs most of the window.
    ASSERT_TRUE(e2e_world_open_plain(w, 1, 30, {player}));
    GameServerDouble* game = w->games[0].get();

    std::string patch_data(2500, '\0');
    for (size_t i = 0; i < patch_data.size(); i++) patch_data[i] = static_cast<char>(i * 7 + 3);
    const std::string patch_body = make_patch_body(1001, patch_data);
    update_double_publish_client_patch(w->updates, "/cldll/1001.dat", 1001, patch_data,
                                       &w->publisher);
    // Startup's check names no patch; the update thread's first check does.
    UpdateRoute with_patch;
    with_patch.body = "time=3600000\ncv=127.0.0.1 /cldll/1001.dat\n";
    update_double_push(w->updates, "/update.php", with_patch);

    ClientDouble old_client;
    client_double_init(&old_client, player.user_id, player.won_id);
    old_client.version = 1000;

    ASSERT_TRUE(e2e_server_ready(w)) << log_capture_text();
    // The two minutes after startup in which nobody is kicked start when the
    // master time comes, before the key pair is made; that can take a while
    // of scaled time under a sanitizer on a busy machine, so the scenario
    // runs on the server's start of that window, not on "Init finished".
    uint32_t window_start = 0;
    ASSERT_TRUE(log_capture_tick_of("Got mastertime 3600000\n", 0, &window_start))
        << log_capture_text();
    EXPECT_TRUE(log_capture_contains("Alert: Can't load client patch."));

    ASSERT_TRUE(e2e_wait_log("Loaded cldll.dat [version: 1001]\n", 30000)) << log_capture_text();
    EXPECT_TRUE(log_capture_contains("Downloading client update /cldll/1001.dat\n"));
    EXPECT_TRUE(log_capture_contains("Client patch was successfully installed [version: 1001]\n"));
    EXPECT_EQ(read_file("cldll.dat"), patch_body);
    std::vector<std::string> requests = update_double_requests(w->updates);
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests[0], std::string("/update.php?sv=1014&cv=0&os=") +
                               (external_server_is_windows() ? "win" : UPDATE_OS_TAG));

    // The old client comes a minute into that window (or at once, when
    // startup took longer), so that its restart spans the window's end.
    e2e_pass_until(window_start, 60000);
    ASSERT_TRUE(e2e_client_handshake(&old_client, w->settings.client_port)) << log_capture_text();
    DoublePacket info;
    ASSERT_TRUE(e2e_client_wait_packet(&old_client, PKT_PATCH_INFO, 20000, &info)) << log_capture_text();
    ASSERT_GE(info.bytes.size(), 12u);
    EXPECT_EQ(load16_le(info.bytes.data() + 4), 1001);
    EXPECT_EQ(load32_le(info.bytes.data() + 8), 2500u);

    std::string received;
    std::vector<uint16_t> chunk_sizes;
    while (received.size() < patch_data.size()) {
        DoublePacket chunk;
        ASSERT_TRUE(e2e_client_wait_packet(&old_client, PKT_PATCH_DATA, 5000, &chunk))
            << received.size() << " bytes so far";
        ASSERT_EQ(chunk.bytes.size(), 1032u);
        uint16_t n = load16_le(chunk.bytes.data() + 1028);
        ASSERT_LE(n, 1024);
        chunk_sizes.push_back(n);
        received.append(reinterpret_cast<const char*>(chunk.bytes.data() + 4), n);
    }
    EXPECT_EQ(chunk_sizes, (std::vector<uint16_t>{1024, 1024, 452}));
    EXPECT_EQ(received, patch_data);
    ASSERT_TRUE(e2e_wait_log("Player0 is now restarting korvane client\n", 5000)) << log_capture_text();
    EXPECT_TRUE(log_capture_contains("Player0 is downloading patch\n"));
    uint32_t restart_granted = 0;
    ASSERT_TRUE(
        log_capture_tick_of("Player0 is now restarting korvane client\n", 0, &restart_granted));
    ASSERT_LT(restart_granted - window_start, 115000u)
        << "the restart must begin inside the window";

    // The client restarts: gone until after the end of the startup window,
    // when a player who has had a client and lost it is kicked. An
    // enforcement pass after that end spares him.
    client_double_close(&old_client);
    e2e_pass_until(window_start, 120000);
    const uint32_t window_over = tick_ms();
    uint32_t spared_at = 0;
    ASSERT_TRUE(e2e_wait_until(30000, [&] {
        return log_capture_tick_of("Player Player0 is restarting client. Skipped kick.\n",
                                   window_over, &spared_at);
    })) << log_capture_text();
    EXPECT_EQ(double_count_commands(game, "kick"), 0)
        << e2e_all_commands(game) << log_capture_text();

    // The new client gets no patch; its checks start once the grace is over
    // (the player is passed over until then), and it passes.
    ClientDouble new_client;
    client_double_init(&new_client, player.user_id, player.won_id);
    new_client.version = 1001;
    ASSERT_TRUE(e2e_client_handshake(&new_client, w->settings.client_port)) << log_capture_text();
    DoublePacket check;
    ASSERT_NO_FATAL_FAILURE(wait_check_without_patch(&new_client, 120000, &check));
    ASSERT_TRUE(client_double_take_check_request(&new_client, check));
    std::vector<uint8_t> reply = client_double_check_reply(&new_client, ANSWER_CLEAN);
    ASSERT_TRUE(client_double_send_raw(&new_client, reply.data(), reply.size()));
    EXPECT_TRUE(e2e_wait_command(game, "say Player0 has been Korvane authenticated", 200000))
        << e2e_all_commands(game) << log_capture_text();
    client_double_close(&new_client);

    EXPECT_EQ(e2e_server_stop(w), 3);
    EXPECT_EQ(double_count_commands(game, "kick"), 0) << e2e_all_commands(game);
    EXPECT_EQ(double_count_commands(game, "banid"), 0) << e2e_all_commands(game);
}

// The update server does not answer the first update request, so startup
// waits five minutes for the master time with the listener already open. A
// client that connects meanwhile waits in the backlog, is accepted on the
// first pass of the loop, and completes its key exchange. Its player joins
// the game server only as the client starts its exchange, after the last
// users poll: the poll its key offer asks for lists him, and a session key
// that came first is tried again and bound then, though the client sends
// nothing more.
TEST(Scenario, ClientConnectingWhileStartupWaitsForTheMasterTime) {
    E2eScene scene;
    E2eWorld* w = &scene.guard.world;
    ASSERT_TRUE(e2e_world_open_plain(w, 1, 75));
    GameServerDouble* game = w->games[0].get();
    DoublePlayer player = e2e_veteran(0);
    update_double_route(w->updates, "/update.php", "", UPDATE_FAULT_NOT_FOUND);
    UpdateRoute late;
    late.body = "time=3600000\n";
    update_double_push(w->updates, "/update.php", late);

    ClientDouble client;
    client_double_init(&client, player.user_id, player.won_id);
    e2e_server_start(w);
    ASSERT_TRUE(e2e_wait_log("Error: Could not get mastertime, retrying in 5 minutes...\n", 30000))
        << log_capture_text();
    ASSERT_TRUE(client_double_connect(&client, w->settings.client_port));
    // Nothing is accepted before the loop runs: no key offer yet.
    e2e_pass(60000);
    EXPECT_TRUE(client_double_quiet(&client, 1));
    EXPECT_FALSE(log_capture_contains("Init finished\n"));
    EXPECT_FALSE(log_capture_contains("Client connected"));

    ASSERT_TRUE(e2e_wait_ready(w, 300000)) << log_capture_text();
    EXPECT_TRUE(log_capture_contains("Got mastertime 3600000\n"));
    double_set_players(game, {player});
    // Accepted now: the server's key offer (version 1000), then the exchange.
    ASSERT_TRUE(e2e_client_key_exchange(&client)) << log_capture_text();
    EXPECT_EQ(client.server_offer_version, 1000);

    // Within the 15 s a pending session has.
    ASSERT_TRUE(e2e_wait_log("Adding user userId: 1 wonId: 100000\n", 12000)) << log_capture_text();
    // Bound and supervised: the first check request follows.
    DoublePacket check;
    ASSERT_TRUE(e2e_client_wait_packet(&client, PKT_CHECK, 45000, &check)) << log_capture_text();
    EXPECT_TRUE(client_double_take_check_request(&client, check));
    client_double_close(&client);
    EXPECT_EQ(e2e_server_stop(w), 3);
    EXPECT_GE(update_double_requests(w->updates).size(), 2u);
    EXPECT_EQ(double_count_commands(game, "kick"), 0) << e2e_all_commands(game);
}

// The game server goes silent mid-round (it restarts): the command in
// progress times out, the monitor loses the login, and enforcement stops.
// When the game server is back, with a new challenge and its own sv_contact
// again, the monitor logs in anew, writes this server's address into
// sv_contact again, and enforcement resumes.
TEST(Scenario, SilentGameServerComesBackAndIsWatchedAgain) {
    E2eScene scene;
    E2eWorld* w = &scene.guard.world;
    ASSERT_TRUE(e2e_world_open_plain(w, 1, 50, {e2e_veteran(0)}));
    GameServerDouble* game = w->games[0].get();
    double_set_sv_contact(game, "admin@example.invalid");

    ASSERT_TRUE(e2e_server_ready(w)) << log_capture_text();
    uint32_t ready = tick_ms();
    ASSERT_TRUE(e2e_wait_log("Game: Got challengeid", 30000)) << log_capture_text();
    EXPECT_NE(double_sv_contact(game).find("127.0.0.1"), std::string::npos) << double_sv_contact(game);
    e2e_pass(20000 - (tick_ms() - ready));

    double_set_fault(game, DOUBLE_FAULT_SILENT);
    ASSERT_TRUE(e2e_wait_log("Game: Rcon timed out\n", 60000)) << log_capture_text();
    e2e_pass(10000);
    const size_t commands_while_silent = double_commands(game).size();
    // The game server restarts: a new challenge, its own sv_contact, the
    // player still on it.
    double_new_challenge(game);
    double_set_sv_contact(game, "admin@example.invalid");
    const int challenges_before = double_challenges(game);
    double_set_fault(game, DOUBLE_FAULT_NONE);
    ASSERT_LT(tick_ms() - ready, 100000u);  // still inside the two quiet minutes
    EXPECT_EQ(double_count_commands(game, "kick"), 0);

    ASSERT_TRUE(e2e_wait_command(game, "kick #1", 90000))
        << e2e_all_commands(game) << log_capture_text();
    EXPECT_GT(double_challenges(game), challenges_before);
    std::string text = log_capture_text();
    size_t first = text.find("Game: Got challengeid");
    ASSERT_NE(first, std::string::npos);
    EXPECT_NE(text.find("Game: Got challengeid", first + 1), std::string::npos) << text;
    const std::string contact = double_sv_contact(game);
    EXPECT_NE(contact.find("admin@example.invalid"), std::string::npos) << contact;
    EXPECT_NE(contact.find("127.0.0.1"), std::string::npos) << contact;
    std::vector<std::string> commands = double_commands(game);
    ASSERT_GT(commands.size(), commands_while_silent);
    EXPECT_TRUE(std::find(commands.begin(), commands.end(), "banid 1 100000 kick") !=
                commands.end())
        << e2e_all_commands(game);
    EXPECT_EQ(e2e_server_stop(w), 3);
}

// Two watched games whose players share a user id (each game server counts
// its own). Each client binds to the game whose users table lists its user
// id and WON id, and each verdict goes to that client's game server only.
TEST(Scenario, TwoGamesEachClientBindsToItsOwnGame) {
    E2eScene scene;
    E2eWorld* w = &scene.guard.world;
    DoublePlayer alice = e2e_veteran(0, "Alice", 100000);
    DoublePlayer bob = e2e_veteran(0, "Bob", 200000);
    ASSERT_TRUE(e2e_world_open_plain(w, 2, 50, {alice}));
    GameServerDouble* first = w->games[0].get();
    GameServerDouble* second = w->games[1].get();
    double_set_players(second, {bob});
    write_file("korvanesv.cfg", e2e_game_section(w, 0, "bantime_id 15\n") +
                                    e2e_game_section(w, 1, "bantime_id 25\n"));

    ClientDouble alice_client;
    client_double_init(&alice_client, alice.user_id, alice.won_id);
    ClientDouble bob_client;
    client_double_init(&bob_client, bob.user_id, bob.won_id);
    ASSERT_TRUE(e2e_server_ready(w)) << log_capture_text();
    // Both games polled once: both players are in their users tables.
    e2e_pass(10000);
    ASSERT_TRUE(e2e_client_handshake(&bob_client, w->settings.client_port)) << log_capture_text();
    ASSERT_TRUE(e2e_client_handshake(&alice_client, w->settings.client_port)) << log_capture_text();

    ASSERT_TRUE(e2e_answer_check(&bob_client, ANSWER_CLEAN)) << log_capture_text();
    ASSERT_TRUE(e2e_answer_check(&alice_client, ANSWER_FAILING_CHECK)) << log_capture_text();

    DoublePacket verdict;
    ASSERT_TRUE(e2e_client_wait_packet(&alice_client, PKT_VERDICT, 70000, &verdict))
        << e2e_all_commands(first) << log_capture_text();
    ASSERT_TRUE(e2e_wait_command(first, "kick #1", 10000)) << e2e_all_commands(first);
    ASSERT_TRUE(e2e_wait_command(second, "say Bob has been Korvane authenticated", 10000))
        << e2e_all_commands(second) << log_capture_text();
    e2e_pass(5000);
    EXPECT_FALSE(e2e_client_wait_packet(&bob_client, PKT_VERDICT, 1000, &verdict));
    client_double_close(&alice_client);
    client_double_close(&bob_client);
    EXPECT_EQ(e2e_server_stop(w), 3);

    EXPECT_EQ(double_count_commands(first, "banid 15 100000 kick"), 1) << e2e_all_commands(first);
    EXPECT_EQ(double_count_commands(first, "say Alice has been Korvane authenticated"), 0);
    EXPECT_EQ(double_count_commands(second, "kick"), 0) << e2e_all_commands(second);
    EXPECT_EQ(double_count_commands(second, "banid"), 0) << e2e_all_commands(second);
    EXPECT_EQ(double_count_commands(second, "say Alice"), 0) << e2e_all_commands(second);
    const std::string report = read_file("korvane.log");
    EXPECT_NE(report.find("\"Alice\" (100000) 127.0.0.1 - "), std::string::npos) << report;
    EXPECT_EQ(report.find("Bob"), std::string::npos) << report;
}

// The update thread finds a new server module whose checksum reply the
// update server drips, one byte every 0.25 s. Checksum and signature are
// fetched on the update thread, each fetch under its 30 s limit, so the
// main loop goes on passing: an honest client that connects during the drip
// binds within a few seconds, long before that limit.
TEST(Scenario, DrippedChecksumReplyDoesNotHoldTheMainLoop) {
    E2eScene scene;
    E2eWorld* w = &scene.guard.world;
    DoublePlayer player = e2e_veteran(0);
    ASSERT_TRUE(e2e_world_open_plain(w, 1, 20, {player}));
    std::string module = test_server_module(1015, 5000);
    update_double_publish_module(w->updates, "/korvanesv.bin", 1015, module, &w->publisher);
    UpdateRoute drip;
    drip.fault = UPDATE_FAULT_DRIP;
    drip.drip_interval_ms = 250;
    drip.drip_ms = 200000;
    update_double_set_route(w->updates, "/checksum2.php?sv=1015", drip);
    // Startup's check names nothing; the update thread's first one the module.
    UpdateRoute with_module;
    with_module.body = "time=3600000\nsv=127.0.0.1 /korvanesv.bin\n";
    update_double_push(w->updates, "/update.php", with_module);

    ASSERT_TRUE(e2e_server_ready(w)) << log_capture_text();
    ASSERT_TRUE(e2e_wait_log("Update was successfully downloaded\n", 30000)) << log_capture_text();
    auto checksum_asked = [w] {
        for (const std::string& path : update_double_requests(w->updates))
            // Asked by version alone, and by a Linux server with its os.
            if (path.rfind("/checksum2.php?sv=1015", 0) == 0) return true;
        return false;
    };
    while (!checksum_asked()) e2e_pass(100);
    // The client comes, early in the drip, once a users poll has listed the
    // player: the monitor thread runs one rcon exchange at a time, so when
    // the second users poll comes the reply to the first has been taken in.
    GameServerDouble* game = w->games[0].get();
    ASSERT_TRUE(e2e_wait_until(20000, [game] { return double_users_polls(game) >= 2; }))
        << log_capture_text();

    ClientDouble client;
    client_double_init(&client, player.user_id, player.won_id);
    uint32_t started = tick_ms();
    ASSERT_TRUE(e2e_client_handshake(&client, w->settings.client_port)) << log_capture_text();
    ASSERT_TRUE(e2e_wait_log("Adding user userId: 1 wonId: 100000\n", 5000)) << log_capture_text();
    uint32_t took = tick_ms() - started;
    // Far below the fetch's 30 s limit, which a held loop would wait out;
    // a busy machine may still delay a few of the loop's 60 ms passes.
    EXPECT_LT(took, 5000u) << "server ms from connect to binding";
    // The drip was still on: no attempt of the checksum fetch has ended yet.
    EXPECT_FALSE(log_capture_contains("Could not recieve checksum data")) << log_capture_text();

    // The fetch ends at its 30 s limit with the usual time-out.
    ASSERT_TRUE(e2e_wait_log("Could not recieve checksum data, retrying... Error ID #3 (connection failed)",
                             40000))
        << log_capture_text();
    EXPECT_TRUE(log_capture_contains("Error receiving updates. Timeout\n"));
    client_double_close(&client);
    EXPECT_EQ(e2e_server_stop(w), 3);
    EXPECT_FALSE(log_capture_contains("Server patch was successfully installed"));
}

// The update thread's check names a client patch whose signature is not the
// publisher's (it signs other bytes). The patch is neither stored nor handed
// out: an old client gets its check request, and no patch before it.
TEST(Scenario, BadlySignedClientPatchNeverReachesAClient) {
    E2eScene scene;
    E2eWorld* w = &scene.guard.world;
    DoublePlayer player = e2e_veteran(0);
    ASSERT_TRUE(e2e_world_open_plain(w, 1, 50, {player}));
    update_double_route(w->updates, "/cldll/1001.dat", make_patch_body(65535, "pushed code"));
    update_double_route(w->updates, "/signature.php?cv=65535",
                        test_publisher_sign_download(&w->publisher, PUBLISHER_CLIENT_PATCH,
                                                     make_patch_body(65535, "genuine patch")));
    UpdateRoute with_patch;
    with_patch.body = "time=3600000\ncv=127.0.0.1 /cldll/1001.dat\n";
    update_double_push(w->updates, "/update.php", with_patch);

    ASSERT_TRUE(e2e_server_ready(w)) << log_capture_text();
    ASSERT_TRUE(e2e_wait_log("Client patch signature invalid. Skipping install.", 30000))
        << log_capture_text();
    EXPECT_FALSE(log_capture_contains("Client patch was successfully installed"));
    EXPECT_EQ(read_file("cldll.dat"), "");
    e2e_pass(5000);

    ClientDouble old_client;
    client_double_init(&old_client, player.user_id, player.won_id);
    old_client.version = 1000;
    ASSERT_TRUE(e2e_client_handshake(&old_client, w->settings.client_port)) << log_capture_text();
    DoublePacket check;
    ASSERT_NO_FATAL_FAILURE(wait_check_without_patch(&old_client, 60000, &check));
    client_double_close(&old_client);
    EXPECT_EQ(e2e_server_stop(w), 3);
}

// One player binds 62 sessions from his own address under his own ids: each
// binding replaces the one before, so he holds one slot, and every other
// player's client still binds and is judged. A client that claims user id 0
// and WON id 0 is refused like a player who is not in the game.
TEST(Scenario, OneClientCannotFillAGame) {
    constexpr int HONEST = 8;
    constexpr int FLOOD = 62;
    E2eScene scene;
    E2eWorld* w = &scene.guard.world;
    std::vector<DoublePlayer> players;
    for (int i = 0; i <= HONEST; i++) players.push_back(e2e_veteran(i));
    const DoublePlayer& flooder = players[0];
    // Scale 10: the 62 handshakes must end well inside the two quiet minutes
    // after startup, or the honest veterans are banned as clientless, even
    // under the sanitizers.
    ASSERT_TRUE(e2e_world_open_plain(w, 1, 10, players));
    GameServerDouble* game = w->games[0].get();
    ASSERT_TRUE(e2e_server_ready(w)) << log_capture_text();
    e2e_pass(10000);  // the users table lists everyone

    const std::string flood_added = "Adding user userId: " + std::to_string(flooder.user_id) +
                                    " wonId: " + std::to_string(flooder.won_id) + "\n";
    std::vector<ClientDouble> flood(FLOOD);
    for (int i = 0; i < FLOOD; i++) {
        client_double_init(&flood[i], flooder.user_id, flooder.won_id);
        ASSERT_TRUE(e2e_client_handshake(&flood[i], w->settings.client_port)) << i;
        ASSERT_TRUE(e2e_wait_log_count(flood_added, i + 1, 5000)) << i << log_capture_text();
    }
    std::vector<ClientDouble> honest(HONEST);
    for (int i = 0; i < HONEST; i++) {
        const DoublePlayer& p = players[i + 1];
        client_double_init(&honest[i], p.user_id, p.won_id);
        ASSERT_TRUE(e2e_client_handshake(&honest[i], w->settings.client_port)) << i;
        ASSERT_TRUE(e2e_wait_log("Adding user userId: " + std::to_string(p.user_id) + " wonId: " +
                                     std::to_string(p.won_id) + "\n",
                                 5000))
            << i << log_capture_text();
    }
    ClientDouble nobody;
    client_double_init(&nobody, 0, 0);
    ASSERT_TRUE(e2e_client_handshake(&nobody, w->settings.client_port));
    ASSERT_TRUE(e2e_wait_log("Client that's not in a game connected [wonId: 0 userId: 0]\n", 5000));

    // Every honest client is asked and, answering clean, authenticated. Each
    // key offer queued a users poll of a second on the game's monitor
    // thread, so the polls that start the checks come late.
    for (int i = 0; i < HONEST; i++)
        ASSERT_TRUE(e2e_answer_check(&honest[i], ANSWER_CLEAN, 200000)) << i << log_capture_text();
    for (int i = 0; i < HONEST; i++) {
        ASSERT_TRUE(e2e_wait_command(
            game, "say " + players[i + 1].name + " has been Korvane authenticated", 200000))
            << i << e2e_all_commands(game) << log_capture_text();
    }
    EXPECT_EQ(e2e_log_count("Client 0 disconnected [total: 0]\n"), FLOOD - 1);
    EXPECT_FALSE(log_capture_contains("Client: Game full"));
    for (int i = 0; i + 1 < FLOOD; i++) EXPECT_TRUE(client_double_closed_by_peer(&flood[i], 100)) << i;
    EXPECT_TRUE(client_double_closed_by_peer(&nobody));
    for (auto& d : flood) client_double_close(&d);
    for (auto& d : honest) client_double_close(&d);
    EXPECT_EQ(e2e_server_stop(w), 3);
    for (int i = 1; i <= HONEST; i++)
        EXPECT_EQ(double_count_commands(game, "kick #" + std::to_string(players[i].user_id)), 0)
            << e2e_all_commands(game);
}

// The update server offers a newer server module, signed by the publisher
// whose key the server was built with. The update thread downloads and
// verifies it, the install step writes korvanesv.tmp, and the loop ends with
// 1. In-process, run_server returns that 1. Through korvane-host the host
// puts korvanesv.tmp in place of the library and starts it: the module
// served is then a real one the host can load (KORVANE_E2E_NEXT_MODULE, a
// stand-in that logs "second module" and returns 5).
TEST(Scenario, SignedSelfUpdateEndsWithOneAndTheHostStartsTheNewModule) {
    E2eScene scene;
    E2eWorld* w = &scene.guard.world;
    ASSERT_TRUE(e2e_world_open_plain(w, 1, 50, {e2e_veteran(0)}));
    std::string module = test_server_module(1016, 40000);
    const char* next_module = getenv("KORVANE_E2E_NEXT_MODULE");
    if (w->external) {
        ASSERT_NE(next_module, nullptr) << "KORVANE_E2E_NEXT_MODULE names no module";
        module = read_file(next_module);
    }
    ASSERT_FALSE(module.empty());
    // Startup's check names nothing; the thread's first check names the
    // module; every later check (the new start's too) nothing again.
    update_double_push(w->updates, "/update.php", UpdateRoute{"time=3600000\nsv=127.0.0.1 /korvanesv.bin\n"});
    update_double_push(w->updates, "/update.php", UpdateRoute{"time=3600000\n"});
    update_double_publish_module(w->updates, "/korvanesv.bin", 1016, module, &w->publisher);

    ASSERT_TRUE(e2e_server_ready(w)) << log_capture_text();
    ASSERT_TRUE(e2e_wait_log("Server patch was successfully installed [version: 1016]\n", 60000))
        << log_capture_text();
    EXPECT_TRUE(log_capture_contains("Downloading server update /korvanesv.bin\n")) << log_capture_text();
    if (!w->external) {
        // The loop has ended by itself: stopping only collects its code.
        e2e_pass(1000);
        EXPECT_EQ(e2e_server_stop(w), 1);
        EXPECT_EQ(read_file("korvanesv.tmp"), module);
        return;
    }
    // The host put the module in place of its library and started it.
    ASSERT_TRUE(e2e_wait_log("second module\n", 60000)) << log_capture_text();
    int code = -1;
    e2e_wait_until(60000, [w, &code] { return external_server_exited(&w->process, &code); });
    w->running = false;
    EXPECT_EQ(code, 5) << log_capture_text();
    EXPECT_FALSE(std::filesystem::exists("korvanesv.tmp"));
    EXPECT_EQ(read_file(w->process.library_file), module);
}
