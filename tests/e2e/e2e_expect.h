// Assertions the whole-server scenarios share.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>

#include "sim/e2e_world.h"

// Player0's clean answer is announced; then the server is stopped as the
// test asks, and on the way nobody was kicked or timed out.
inline void e2e_expect_authenticated_to_the_end(E2eWorld* w, GameServerDouble* game,
                                                ClientDouble* client, uint32_t server_ms) {
    EXPECT_TRUE(e2e_wait_command(game, "say Player0 has been Korvane authenticated", server_ms))
        << e2e_all_commands(game) << log_capture_text();
    client_double_close(client);
    EXPECT_EQ(e2e_server_stop(w), 3);
    EXPECT_FALSE(log_capture_contains("packet timeout")) << log_capture_text();
    EXPECT_EQ(double_count_commands(game, "kick"), 0) << e2e_all_commands(game);
}
