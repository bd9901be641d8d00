// The record layouts that the wire formats and the other subsystems rely on.
#include <gtest/gtest.h>

#include <memory>

#include "monitor/game_server.h"

static_assert(sizeof(CommandSlot) == 257, "a queue slot is a code byte and 256 characters");

TEST(GameServerRecord, CreatedZeroFilled) {
    auto games = std::make_unique<GameServer[]>(2);
    EXPECT_EQ(games[1].thread_state.load(), THREAD_RUNNING);
    EXPECT_FALSE(games[1].rcon_accepted.load());
    EXPECT_EQ(games[1].queue, nullptr);
    EXPECT_EQ(games[1].player_count, 0u);
    EXPECT_EQ(games[1].checksum_count, 0u);
}
