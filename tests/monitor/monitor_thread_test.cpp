// The monitor thread against the game-server double, driven like the main
// loop with the time-scaled clock: a whole cycle from start to shutdown, and
// a shutdown while a command is timing out.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "client/client_session.h"
#include "monitor/game_server.h"
#include "monitor/rcon_test_game.h"
#include "sim/game_server_double.h"
#include "sim/test_support.h"

namespace {

constexpr uint32_t TIME_SCALE = 20;

struct Monitor : ::testing::Test {
    GameServerDouble server;
    std::atomic<uint32_t> now{10000};
    std::atomic<uint32_t> ready{10000};
    std::unique_ptr<GameServer> game = std::make_unique<GameServer>();
    BoundList no_clients{};
    uint32_t start_tick = 0;

    void SetUp() override {
        ASSERT_TRUE(rcon_test_game_open(game.get(), &server, TIME_SCALE, &now, &ready, 3));
        start_tick = tick_ms();
    }
    void TearDown() override { double_stop(&server); }

    // Main-loop passes until done() or the server time limit_ms has passed;
    // returns the server time at the end.
    template <typename Done>
    uint32_t run_loop(uint32_t limit_ms, Done done) {
        while (!done()) {
            uint32_t elapsed = tick_ms() - start_tick;
            if (elapsed > limit_ms) break;
            now.store(10000 + elapsed);
            game_step(game.get(), &no_clients);
            sleep_ms(60);
        }
        return tick_ms() - start_tick;
    }
};

}  // namespace

TEST_F(Monitor, StartLoginPollsEnforceAndStop) {
    double_set_players(&server, {double_player(0, 190)});
    ready.store(10000 - 120001);  // the start grace is over
    ASSERT_TRUE(start_monitor(game.get(), "127.0.0.1", server.port, "secret"));
    EXPECT_EQ(game->next_enforcement, 30000u);
    EXPECT_TRUE(log_capture_contains("Game: HLDS Remote console initalized [listen port: "));
    uint16_t local = game->local_address.port;
    EXPECT_GE(local, 2001);
    EXPECT_LE(local, 2999);

    uint32_t logged_in = run_loop(60000, [&] { return game->rcon_accepted.load(); });
    EXPECT_GE(logged_in, 2000u);  // the thread waits 2 s before its first login
    uint32_t kicked =
        run_loop(60000, [&] { return double_count_commands(&server, "kick #1") > 0; });
    EXPECT_GE(kicked, 20000u);  // the first pass 20 s after the start only queues the polls
    EXPECT_LT(kicked, 60000u);
    // 66 bytes: two says, as a game server would cut one after 63.
    EXPECT_EQ(double_count_commands(&server,
                                    "say Player0 has no Korvane client and will be kicked for"),
              1);
    EXPECT_EQ(double_count_commands(&server, "say 3 minute(s)"), 1);
    EXPECT_EQ(double_count_commands(&server, "banid 3 100000 kick"), 1);
    EXPECT_EQ(double_sv_contact(&server), "{KORVANE REQ}{1.2.3.4}");

    stop_monitor(game.get());
    EXPECT_EQ(game->thread_state.load(), THREAD_ENDED);
    EXPECT_FALSE(game->rcon_socket_open);
    EXPECT_EQ(game->queue, nullptr);
    EXPECT_FALSE(log_capture_contains("Game: Error closing thread\n"));
}

TEST_F(Monitor, AFloodOfKeyOffersLeavesTheStatusPollsOnTime) {
    ASSERT_TRUE(start_monitor(game.get(), "127.0.0.1", server.port, "secret"));
    run_loop(60000, [&] { return game->rcon_accepted.load(); });
    // The first enforcement pass queues the first status poll.
    run_loop(60000, [&] { return double_count_commands(&server, "status") > 1; });
    // 62 key offers: each users poll holds the monitor thread about 1 s.
    for (int i = 0; i < 62; i++) queue_users_poll(game.get());
    EXPECT_LE(game->users_polls_waiting.load(), 1u);
    int statuses = double_count_commands(&server, "status");
    uint32_t flooded = tick_ms() - start_tick;
    uint32_t next_status =
        run_loop(60000, [&] { return double_count_commands(&server, "status") > statuses; });
    // An enforcement pass every 5 s, its users poll and one waiting before it.
    EXPECT_LT(next_status - flooded, 10000u);
    stop_monitor(game.get());
}

TEST_F(Monitor, ShutdownWhileACommandTimesOutEndsTheExchangeWithinASecond) {
    ASSERT_TRUE(start_monitor(game.get(), "127.0.0.1", server.port, "secret"));
    run_loop(30000, [&] { return game->rcon_accepted.load(); });
    ASSERT_TRUE(game->rcon_accepted.load());
    double_set_fault(&server, DOUBLE_FAULT_SILENT);
    int before = double_requests(&server);
    queue_kick(game.get(), 5);
    run_loop(5000, [&] { return double_requests(&server) > before; });  // the exchange has begun

    uint32_t stopping = tick_ms();
    stop_monitor(game.get());
    uint32_t took = tick_ms() - stopping;
    EXPECT_LE(took, 1000u);
    EXPECT_FALSE(log_capture_contains("Game: Error closing thread\n"));
    EXPECT_FALSE(log_capture_contains("Game: Rcon timed out\n"));  // cut short, not timed out
    EXPECT_EQ(game->thread_state.load(), THREAD_ENDED);
    EXPECT_FALSE(game->rcon_socket_open);
}

TEST_F(Monitor, StopDuringTheStartDelayOrALoginEndsWithinASecond) {
    double_set_fault(&server, DOUBLE_FAULT_SILENT);
    for (uint32_t wait : {0u, 2500u}) {  // in the 2 s start delay; in the challenge wait
        SCOPED_TRACE(wait);
        game = std::make_unique<GameServer>();
        game->now = &now;
        game->ready_time = &ready;
        strcpy(game->externalip, "1.2.3.4");
        ASSERT_TRUE(start_monitor(game.get(), "127.0.0.1", server.port, "secret"));
        sleep_ms(wait);
        uint32_t stopping = tick_ms();
        stop_monitor(game.get());
        EXPECT_LE(tick_ms() - stopping, 1000u);
        EXPECT_EQ(game->thread_state.load(), THREAD_ENDED);
    }
}

TEST_F(Monitor, WrongPasswordIsRetriedRarelyEnoughNotToBeBanned) {
    // As later engines do: 5 refused logins within 30 s ban the address.
    double_set_password(&server, "other");
    double_ban_after_failures(&server, 5, 30000);
    ASSERT_TRUE(start_monitor(game.get(), "127.0.0.1", server.port, "secret"));
    run_loop(200000, [&] { return double_refused_logins(&server) >= 4; });
    ASSERT_EQ(double_refused_logins(&server), 4);  // at about 2, 12, 32 and 72 s
    EXPECT_FALSE(game->rcon_accepted.load());
    EXPECT_EQ(game->link_state.load(), LINK_PASSWORD_REFUSED);
    // The administrator fixes the password: the next login (80 s on) takes it.
    double_set_password(&server, "secret");
    uint32_t fixed = tick_ms() - start_tick;
    uint32_t accepted = run_loop(200000, [&] { return game->rcon_accepted.load(); });
    EXPECT_TRUE(game->rcon_accepted.load());
    EXPECT_LT(accepted - fixed, 90000u);
    EXPECT_FALSE(double_banned(&server));
    EXPECT_EQ(log_capture_count("Game: Error, bad rcon password [ip: 127.0.0.1] [port: " +
                                std::to_string(server.port) + "]\n"),
              1);
    EXPECT_TRUE(log_capture_contains("Game: Rcon password accepted again"));
    stop_monitor(game.get());
}
