// Shared equipment of the monitor tests that speak rcon over loopback to the
// game-server double: the double started with the password "secret" and a
// game record wired to clocks the test holds, with the external address
// 1.2.3.4 and a download URL. Called from the test's thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>

#include "monitor/game_server.h"
#include "platform/platform.h"
#include "sim/game_server_double.h"
#include "sim/test_support.h"

// Sets the clock's time scale, starts the log capture and the double, and
// fills the record; false when the double cannot start.
inline bool rcon_test_game_open(GameServer* game, GameServerDouble* server, uint32_t time_scale,
                                const std::atomic<uint32_t>* now,
                                const std::atomic<uint32_t>* ready, int32_t bantime_noclient) {
    platform_set_time_scale(time_scale);
    log_capture_start();
    if (!double_start(server, "secret")) return false;
    game->now = now;
    game->ready_time = ready;
    strcpy(game->externalip, "1.2.3.4");
    game->bantime_noclient = bantime_noclient;
    game->download_url = "http://dl.example/client";
    return true;
}
