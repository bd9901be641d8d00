// Whole-server scenarios of a client that reconnects to dodge its check: the
// check belongs to the player, so a client that closes after every request
// and connects again is judged by the first request's deadline, while an
// honest client that reconnects once answers the request his new session
// gets at once. The real server, time-scaled, against the game-server,
// update-server and client doubles on loopback (sim/e2e_world.h).
#include <gtest/gtest.h>

#include <string>

#include "sim/e2e_world.h"
#include "sim/test_support.h"

namespace {

struct WorldGuard {
    E2eWorld world;
    ~WorldGuard() { e2e_world_close(&world); }
};

std::string all_commands(GameServerDouble* game) {
    std::string out;
    for (const std::string& c : double_commands(game)) out += c + "\n";
    return out;
}

// A player who was on the game server long before the anti-cheat server
// started, playing from loopback (where the client doubles connect from).
DoublePlayer veteran(int n) {
    DoublePlayer p = double_player(n, 300);
    p.address = "127.0.0.1:" + std::to_string(27005 + n);
    return p;
}

// Starts the server with one game listing the player; false when it did not start.
bool start_world(E2eWorld* w, const DoublePlayer& player) {
    if (!e2e_world_open(w, 1, 50)) return false;
    double_set_players(w->games[0].get(), {player});
    update_double_set_list(w->updates, "time=3600000\n");
    write_file("korvanesv.cfg", e2e_game_section(w, 0));
    e2e_server_start(w);
    return e2e_wait_ready(w);
}

bool connect_client(ClientDouble* client, const DoublePlayer& player, uint16_t port) {
    client_double_close(client);
    *client = ClientDouble{};
    client_double_init(client, player.user_id, player.won_id);
    return e2e_client_handshake(client, port);
}

}  // namespace

TEST(CheckDodge, ClientThatClosesAfterEachRequestIsKickedAtTheFirstDeadline) {
    ScratchDir dir;
    log_capture_start();
    WorldGuard g;
    E2eWorld* w = &g.world;
    GameServerDouble* game = nullptr;
    DoublePlayer player = veteran(0);
    ASSERT_TRUE(start_world(w, player)) << log_capture_text();
    game = w->games[0].get();

    ClientDouble client;
    ASSERT_TRUE(connect_client(&client, player, w->settings.client_port)) << log_capture_text();
    DoublePacket check;
    ASSERT_TRUE(e2e_client_wait_packet(&client, PKT_CHECK, 70000, &check)) << log_capture_text();
    const uint32_t first_request = tick_ms();
    // Close on every request, connect again at once, until the kick.
    int requests = 1;
    auto kicked = [&] { return double_count_commands(game, "kick #1") > 0; };
    while (!kicked() && tick_ms() - first_request < 90000) {
        ASSERT_TRUE(connect_client(&client, player, w->settings.client_port)) << log_capture_text();
        const uint32_t reconnected = tick_ms();
        bool asked = false;
        while (!asked && !kicked() && tick_ms() - reconnected < 20000)
            asked = e2e_client_wait_packet(&client, PKT_CHECK, 500, &check);
        if (!asked) continue;
        requests++;
        // The new session is asked at once, not 30 s after its checks start.
        EXPECT_LT(tick_ms() - reconnected, 15000u);
    }
    ASSERT_TRUE(kicked()) << all_commands(game) << log_capture_text();
    // Kicked within the normal reply time of the first request.
    EXPECT_LT(tick_ms() - first_request, 66000u) << log_capture_text();
    EXPECT_GE(requests, 2);
    EXPECT_TRUE(log_capture_contains("Player0 packet timeout")) << log_capture_text();
    EXPECT_GE(double_count_commands(game, "say Player0 packet timeout"), 1) << all_commands(game);
    client_double_close(&client);
    EXPECT_EQ(e2e_server_stop(w), 3);
}

TEST(CheckDodge, HonestClientThatReconnectsOnceIsAuthenticated) {
    ScratchDir dir;
    log_capture_start();
    WorldGuard g;
    E2eWorld* w = &g.world;
    DoublePlayer player = veteran(0);
    ASSERT_TRUE(start_world(w, player)) << log_capture_text();
    GameServerDouble* game = w->games[0].get();

    ClientDouble client;
    ASSERT_TRUE(connect_client(&client, player, w->settings.client_port)) << log_capture_text();
    DoublePacket check;
    ASSERT_TRUE(e2e_client_wait_packet(&client, PKT_CHECK, 70000, &check)) << log_capture_text();
    // The connection drops before the reply; the client comes back.
    ASSERT_TRUE(connect_client(&client, player, w->settings.client_port)) << log_capture_text();
    ASSERT_TRUE(e2e_client_wait_packet(&client, PKT_CHECK, 20000, &check)) << log_capture_text();
    ASSERT_TRUE(client_double_take_check_request(&client, check));
    std::vector<uint8_t> reply = client_double_check_reply(&client, ANSWER_CLEAN);
    ASSERT_TRUE(client_double_send_raw(&client, reply.data(), reply.size()));
    EXPECT_TRUE(e2e_wait_command(game, "say Player0 has been Korvane authenticated", 65000))
        << all_commands(game) << log_capture_text();
    client_double_close(&client);
    EXPECT_EQ(e2e_server_stop(w), 3);
    EXPECT_FALSE(log_capture_contains("packet timeout")) << log_capture_text();
    EXPECT_EQ(double_count_commands(game, "kick"), 0) << all_commands(game);
}
