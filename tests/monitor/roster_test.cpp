// Status and users replies, and the roster's slots and lookups.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "monitor/game_server.h"
#include "sim/game_server_double.h"
#include "sim/test_support.h"

namespace {
bool parse_status(const std::string& line, StatusLine* out) {
    return parse_status_line(line.data(), line.size(), out);
}
std::unique_ptr<GameServer> new_game() { return std::make_unique<GameServer>(); }
}  // namespace

TEST(StatusLine, MinutesAndHoursForms) {
    StatusLine s;
    ASSERT_TRUE(parse_status("# 1 \"Player\" 2 123456 0 05:23 40 0 10.0.0.5:27005", &s));
    EXPECT_EQ(s.slot, 1);
    EXPECT_STREQ(s.name, "Player");
    EXPECT_EQ(s.user_id, 2);
    EXPECT_EQ(s.won_id, 123456);
    EXPECT_EQ(s.frags, 0);
    EXPECT_EQ(s.hours, 0);
    EXPECT_EQ(s.minutes, 5);
    EXPECT_EQ(s.seconds, 23);
    EXPECT_EQ(s.ping, 40);
    EXPECT_EQ(s.loss, 0);
    EXPECT_EQ(s.ip[0], 10);
    EXPECT_EQ(s.ip[3], 5);
    EXPECT_EQ(s.client_port, 27005);

    ASSERT_TRUE(parse_status("# 1 \"Player\" 2 123456 0 1:02:03 40 0 10.0.0.5:27005", &s));
    EXPECT_EQ(s.hours, 1);
    EXPECT_EQ(s.minutes, 2);
    EXPECT_EQ(s.seconds, 3);

    // A LAN WON id printed unsigned reads as the bit pattern; address bytes keep their low 8 bits.
    ASSERT_TRUE(parse_status("# 3 \"Lan\" 7 4294967295 -2 00:10 5 1 300.0.0.1:27005", &s));
    EXPECT_EQ(static_cast<uint32_t>(s.won_id), 0xFFFFFFFFu);
    EXPECT_EQ(s.frags, -2);
    EXPECT_EQ(s.ip[0], 300 & 0xFF);
    ASSERT_TRUE(parse_status("# 4 \"Big\" 99999999999 1 0 00:10 5 1 1.2.3.4:5", &s));
    EXPECT_EQ(static_cast<uint32_t>(s.user_id), static_cast<uint32_t>(99999999999ull));
}

TEST(StatusLine, NonPlayerLinesAreSkipped) {
    StatusLine s;
    for (const char* line : {
             "hostname:  Double Server",
             "#      name userid uniqueid frag time ping loss adr",
             "# 1 \"\" 2 123456 0 05:23 40 0 10.0.0.5:27005",           // empty name
             "# 1 \"Bot\" 2 0 0 05:23 40 0 loopback",                   // no numeric address
             "# 1 \"Player\" 2 123456 0 05:23 40 0 10.0.0.5",           // no port
             "# 1 \"Player\" 2 123456 0 05 40 0 10.0.0.5:27005",        // no time
             "2 users",
         })
        EXPECT_FALSE(parse_status(line, &s)) << line;
}

TEST(UsersLine, IdsAndRestOfLine) {
    UsersRecord u;
    std::string line = "2 : 123456 : The Player : x";
    ASSERT_TRUE(parse_users_line(line.data(), line.size(), &u));
    EXPECT_EQ(u.user_id, 2);
    EXPECT_EQ(u.won_id, 123456);
    EXPECT_STREQ(u.name, "The Player : x");
    for (const char* bad : {"userid : uniqueid : name", "------ : ---------: ----", "1 users",
                            "2 : 123456 : "}) {
        std::string b = bad;
        EXPECT_FALSE(parse_users_line(b.data(), b.size(), &u)) << bad;
    }
}

TEST(NextLine, SkipsOverlongLinesAndUnterminatedTail) {
    std::string text = "one\n" + std::string(256, 'x') + "\n" + std::string(255, 'y') + "\ntail";
    const char* cursor = text.c_str();
    char line[REPLY_LINE_SIZE];
    ASSERT_TRUE(next_line(&cursor, line));
    EXPECT_STREQ(line, "one");
    ASSERT_TRUE(next_line(&cursor, line));
    EXPECT_EQ(std::string(line), std::string(255, 'y'));
    EXPECT_FALSE(next_line(&cursor, line));
}

TEST(Roster, MergeKeepsEnforcementStateAndMatchesByIds) {
    auto game = new_game();
    DoublePlayer a = double_player(0, 65), b = double_player(1, 200);
    merge_status_reply(game.get(), ("l" + double_status_text({a, b})).c_str());
    ASSERT_EQ(game->player_count, 2u);
    EXPECT_TRUE(game->roster_changed);
    PlayerRecord* p = find_player(game.get(), a.user_id, a.won_id);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(p->seen && p->listed && p->in_use);
    p->hint_sent = true;
    p->had_client = true;
    p->restart_deadline = 1234;
    p->seen = false;

    a.connected_seconds = 70;
    merge_status_reply(game.get(), ("l" + double_status_text({a})).c_str());
    EXPECT_EQ(game->player_count, 2u);
    EXPECT_EQ(find_player(game.get(), a.user_id, a.won_id), p);
    EXPECT_TRUE(p->seen && p->hint_sent && p->had_client);
    EXPECT_EQ(p->restart_deadline, 1234u);
    EXPECT_EQ(p->seconds, 10);

    EXPECT_EQ(find_player(game.get(), 0, b.won_id), &game->players[1]);
    EXPECT_EQ(find_player(game.get(), 0, 0), &game->players[0]);
    EXPECT_EQ(find_player(game.get(), a.user_id, b.won_id), nullptr);

    // An empty status does not mark the roster changed.
    game->roster_changed = false;
    merge_status_reply(game.get(), ("l" + double_status_text({})).c_str());
    EXPECT_FALSE(game->roster_changed);

    // An empty reply has no "l" to skip: nothing past its one byte is read
    // (the address sanitizer sees a read past this exact-size block).
    std::unique_ptr<char[]> empty(new char[1]{'\0'});
    merge_status_reply(game.get(), empty.get());
    rebuild_users(game.get(), empty.get());
    EXPECT_FALSE(game->roster_changed);
    EXPECT_EQ(game->user_count, 0u);
    EXPECT_EQ(game->player_count, 2u);
}

TEST(Roster, FreeLowersCountAndFreedSlotsAreNotFound) {
    auto game = new_game();
    merge_status_reply(game.get(), ("l" + double_status_text({double_player(0, 1), double_player(1, 1),
                                                              double_player(2, 1)}))
                                       .c_str());
    free_player(game.get(), 1);
    EXPECT_EQ(game->player_count, 3u);
    EXPECT_EQ(find_player(game.get(), 2, 100001), nullptr);
    free_player(game.get(), 2);
    EXPECT_EQ(game->player_count, 1u);
    forget_player(game.get(), 1, 100000);
    EXPECT_EQ(game->player_count, 0u);
    // The next status reply takes the lowest free slot, with clear flags.
    merge_status_reply(game.get(), ("l" + double_status_text({double_player(2, 1)})).c_str());
    EXPECT_EQ(game->player_count, 1u);
    EXPECT_FALSE(game->players[0].hint_sent);
}

TEST(Roster, SixtyFifthPlayerOverflows) {
    log_capture_start();
    auto game = new_game();
    std::string text = "l";
    for (int i = 0; i < 65; i++) text += "# 1 \"P" + std::to_string(i) + "\" " + std::to_string(i + 1) +
                                         " 5 0 01:00 1 0 1.2.3.4:5\n";
    merge_status_reply(game.get(), text.c_str());
    EXPECT_EQ(game->player_count, 64u);
    EXPECT_EQ(find_player(game.get(), 65, 5), nullptr);
    EXPECT_EQ(log_capture_text(), "Status buffer overflow, contact Korvane Team\n");
}

TEST(Users, RebuiltWholeLookupsAndSixtyFourCap) {
    auto game = new_game();
    rebuild_users(game.get(), ("l" + double_users_text({double_player(0, 0), double_player(1, 0)})).c_str());
    EXPECT_EQ(game->user_count, 2u);
    EXPECT_TRUE(users_contain(game.get(), 2, 100001));
    EXPECT_TRUE(users_contain(game.get(), 0, 100001));
    EXPECT_FALSE(users_contain(game.get(), 3, 100001));
    char name[PLAYER_NAME_SIZE];
    ASSERT_TRUE(user_name(game.get(), 1, 0, name));
    EXPECT_STREQ(name, "Player0");
    EXPECT_FALSE(user_name(game.get(), 9, 9, name));

    rebuild_users(game.get(), "l3 : 5 : Last line without newline");
    EXPECT_EQ(game->user_count, 0u);

    std::string many = "l";
    for (int i = 0; i < 70; i++) many += std::to_string(i + 1) + " : 5 : U\n";
    rebuild_users(game.get(), many.c_str());
    EXPECT_EQ(game->user_count, 64u);
    EXPECT_FALSE(users_contain(game.get(), 65, 0));
}
