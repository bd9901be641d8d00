// Whole-server scenarios with hostile or unlucky clients: the clock wrap, a
// client that claims an old version to dodge its checks, a flood of silent
// connections from one host, a client stuck on a refused packet. The real
// server, time-scaled, against the game-server, update-server and client
// doubles on loopback (sim/e2e_world.h).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/bytes.h"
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

}  // namespace

// The master time puts the server clock 80 s below 2^32: the honest client's
// check request goes out before the wrap and its reply is judged after it.
// It ends authenticated, not kicked.
TEST(HostileClients, HonestClientIsAuthenticatedAcrossTheClockWrap) {
    ScratchDir dir;
    log_capture_start();
    WorldGuard g;
    E2eWorld* w = &g.world;
    ASSERT_TRUE(e2e_world_open(w, 1, 50));
    GameServerDouble* game = w->games[0].get();
    DoublePlayer player = veteran(0);
    double_set_players(game, {player});
    update_double_set_list(w->updates, "time=4294887296\n");
    write_file("korvanesv.cfg", e2e_game_section(w, 0));

    e2e_server_start(w);
    ASSERT_TRUE(e2e_wait_log("Init finished\n", 60000)) << log_capture_text();
    ASSERT_TRUE(log_capture_contains("Got mastertime -80000\n")) << log_capture_text();
    ClientDouble client;
    client_double_init(&client, player.user_id, player.won_id);
    ASSERT_TRUE(e2e_client_handshake(&client, w->settings.client_port)) << log_capture_text();
    DoublePacket check;
    ASSERT_TRUE(e2e_client_wait_packet(&client, PKT_CHECK, 60000, &check)) << log_capture_text();
    ASSERT_TRUE(client_double_take_check_request(&client, check));
    std::vector<uint8_t> reply = client_double_check_reply(&client, ANSWER_CLEAN);
    ASSERT_TRUE(client_double_send_raw(&client, reply.data(), reply.size()));
    EXPECT_TRUE(e2e_wait_command(game, "say Player0 has been Korvane authenticated", 70000))
        << all_commands(game) << log_capture_text();
    // The next request, 130 s after the first, well past the wrap.
    ASSERT_TRUE(e2e_client_wait_packet(&client, PKT_CHECK, 140000, &check)) << log_capture_text();
    client_double_close(&client);
    EXPECT_EQ(e2e_server_stop(w), 3);
    EXPECT_FALSE(log_capture_contains("packet timeout")) << log_capture_text();
    EXPECT_EQ(double_count_commands(game, "kick"), 0) << all_commands(game);
}
