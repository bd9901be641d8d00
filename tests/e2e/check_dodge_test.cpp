// Whole-server scenarios of a client that reconnects to dodge its check: the
// check belongs to the player, so a client that closes after every request
// and connects again is judged by the first request's deadline, while an
// honest client that reconnects once answers the request his new session
// gets at once. The real server, time-scaled, against the game-server,
// update-server and client doubles on loopback (sim/e2e_world.h).
#include <gtest/gtest.h>

#include <string>

#include "e2e/e2e_expect.h"
#include "sim/e2e_world.h"
#include "sim/test_support.h"

namespace {

// One game that lists the player, the server ready, and his client bound and
// sent its first check request.
struct CheckDodge : ::testing::Test {
    E2eScene scene;
    E2eWorld* w = &scene.guard.world;
    DoublePlayer player = e2e_veteran(0);
    GameServerDouble* game = nullptr;
    ClientDouble client;
    DoublePacket check;

    void SetUp() override {
        ASSERT_TRUE(e2e_world_open_plain(w, 1, 50, {player}));
        ASSERT_TRUE(e2e_server_ready(w)) << log_capture_text();
        game = w->games[0].get();
        ASSERT_TRUE(reconnect()) << log_capture_text();
        ASSERT_TRUE(e2e_client_wait_packet(&client, PKT_CHECK, 70000, &check))
            << log_capture_text();
    }
    // The client connects again as a new session, as after a restart.
    bool reconnect() {
        client_double_restart(&client, player.user_id, player.won_id);
        return e2e_client_handshake(&client, w->settings.client_port);
    }
};

}  // namespace

TEST_F(CheckDodge, ClientThatClosesAfterEachRequestIsKickedAtTheFirstDeadline) {
    const uint32_t first_request = tick_ms();
    // Close on every request, connect again at once, until the kick.
    int requests = 1;
    auto kicked = [&] { return double_count_commands(game, "kick #1") > 0; };
    while (!kicked() && tick_ms() - first_request < 90000) {
        ASSERT_TRUE(reconnect()) << log_capture_text();
        const uint32_t reconnected = tick_ms();
        bool asked = false;
        while (!asked && !kicked() && tick_ms() - reconnected < 20000)
            asked = e2e_client_wait_packet(&client, PKT_CHECK, 500, &check);
        if (!asked) continue;
        requests++;
        // The new session is asked at once, not 30 s after its checks start.
        EXPECT_LT(tick_ms() - reconnected, 15000u);
    }
    ASSERT_TRUE(kicked()) << e2e_all_commands(game) << log_capture_text();
    // Kicked within the normal reply time of the first request.
    EXPECT_LT(tick_ms() - first_request, 66000u) << log_capture_text();
    EXPECT_GE(requests, 2);
    EXPECT_TRUE(log_capture_contains("Player0 packet timeout")) << log_capture_text();
    EXPECT_GE(double_count_commands(game, "say Player0 packet timeout"), 1)
        << e2e_all_commands(game);
    client_double_close(&client);
    EXPECT_EQ(e2e_server_stop(w), 3);
}

TEST_F(CheckDodge, HonestClientThatReconnectsOnceIsAuthenticated) {
    // The connection drops before the reply; the client comes back.
    ASSERT_TRUE(reconnect()) << log_capture_text();
    ASSERT_TRUE(e2e_answer_check(&client, ANSWER_CLEAN, 20000)) << log_capture_text();
    e2e_expect_authenticated_to_the_end(w, game, &client, 65000);
}

// A client whose answer reports a cheat and that cuts its connection right
// after each answer, before the deadline, connecting again at once: the
// answer is judged as its session goes, so the player is banned within the
// normal reply time, not questioned afresh by every new session.
TEST_F(CheckDodge, ClientThatClosesAfterEachFailingAnswerIsBanned) {
    const uint32_t first_request = tick_ms();
    auto banned = [&] { return double_count_commands(game, "banid") > 0; };
    for (int answers = 0; answers < 4 && !banned(); answers++) {
        ASSERT_TRUE(client_double_take_check_request(&client, check));
        std::vector<uint8_t> reply = client_double_check_reply(&client, ANSWER_FAILING_CHECK, 0);
        ASSERT_TRUE(client_double_send_raw(&client, reply.data(), reply.size()));
        ASSERT_TRUE(reconnect()) << log_capture_text();
        if (!e2e_client_wait_packet(&client, PKT_CHECK, 20000, &check)) break;
    }
    EXPECT_TRUE(e2e_wait_command(game, "banid", 65000)) << e2e_all_commands(game) << log_capture_text();
    EXPECT_LT(tick_ms() - first_request, 66000u) << log_capture_text();
    EXPECT_GE(double_count_commands(game, "say (BETA) Player0 is a possible cheater (ID #0) - kicking"), 1)
        << e2e_all_commands(game);
    EXPECT_NE(read_file("korvane.log").find("Player0 is a possible cheater"), std::string::npos);
    client_double_close(&client);
    EXPECT_EQ(e2e_server_stop(w), 3);
}
