// A whole server watching one game server (the double) through startup,
// loop passes and shutdown, with the time-scaled clock: the road of a player
// without a client from the first poll to his ban and kick.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/server_context.h"
#include "monitor/game_server.h"
#include "sim/game_server_double.h"
#include "sim/test_support.h"
#include "sim/update_server_double.h"

namespace {
constexpr uint32_t TIME_SCALE = 40;
}

TEST(ServerGames, PlayerWithoutClientIsHintedBannedAndKicked) {
    ScratchDir dir;
    platform_set_time_scale(TIME_SCALE);
    log_capture_start();
    UpdateServerDouble* updates = update_double_start();
    ASSERT_NE(updates, nullptr);
    update_double_set_list(updates, "time=1\n");
    GameServerDouble game_server;
    ASSERT_TRUE(double_start(&game_server, "secret"));
    double_set_sv_contact(&game_server, "admin@example.org ");
    write_file("korvanesv.cfg", "[game]\nrcon 127.0.0.1:" + std::to_string(game_server.port) +
                                    " secret\nexternalip 203.0.113.7\nbantime_noclient 2\n");

    std::unique_ptr<ServerContext, void (*)(ServerContext*)> ctx(server_context_create(),
                                                            server_context_free);
    ctx->settings.time_scale = TIME_SCALE;
    snprintf(ctx->settings.update_host, sizeof ctx->settings.update_host, "127.0.0.1");
    ctx->settings.http_port = update_double_port(updates);
    snprintf(ctx->settings.download_url, sizeof ctx->settings.download_url, "http://dl.example/c");
    ASSERT_EQ(server_startup(ctx.get()), 0);
    ASSERT_EQ(ctx->game_count, 1u);

    // Passes until the player is kicked. He joins 125 s after startup, past
    // the start grace, and is listed from a connection time of 1:15 on.
    constexpr uint32_t JOINS = 125000;
    uint32_t started = tick_ms();
    uint32_t hinted_at = 0;
    while (double_count_commands(&game_server, "kick #1") == 0 && tick_ms() - started < 400000) {
        ASSERT_EQ(server_step(ctx.get()), 0);
        uint32_t t = tick_ms() - started;
        if (t > JOINS) double_set_players(&game_server, {double_player(0, 75 + (t - JOINS) / 1000)});
        if (!hinted_at && double_count_commands(&game_server, "say Player0: Please download client @ "
                                                              "http://dl.example/c") > 0)
            hinted_at = t;
    }
    uint32_t kicked_at = tick_ms() - started;
    EXPECT_GE(hinted_at, JOINS + 5000);   // from 1:20 on
    EXPECT_GE(kicked_at, JOINS + 45000);  // from 2:00 on
    EXPECT_LT(kicked_at, JOINS + 45000 + 20000);
    EXPECT_EQ(double_count_commands(&game_server, "banid 2 100000 kick"), 1);
    EXPECT_EQ(double_count_commands(&game_server,
                                    "say Player0 has no Korvane client and will be kicked for"),
              1);
    EXPECT_EQ(double_count_commands(&game_server, "say 2 minute(s)"), 1);
    EXPECT_EQ(double_sv_contact(&game_server), "admin@example.org {KORVANE REQ}{203.0.113.7}");
    EXPECT_TRUE(log_capture_contains("Game: Monitoring [ip: 127.0.0.1] [port: " +
                                     std::to_string(game_server.port) + "]\n"));
    EXPECT_FALSE(log_capture_contains("secret"));

    server_shutdown(ctx.get());
    EXPECT_EQ(ctx->games, nullptr);
    EXPECT_FALSE(log_capture_contains("Game: Error closing thread\n"));
    double_stop(&game_server);
    update_double_stop(updates);
    platform_set_time_scale(1);
}
