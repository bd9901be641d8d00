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
             "# 1 \"Player\" 2 123456 0 05 40 0 10.0.0.5:27005",        // no time
             "# 1 \"Player\" 2 123456 0 05:23 40 0 10.0.0.5:27005 x",   // words after the address
             "# 1 \"Player 2 123456 0 05:23 40 0 10.0.0.5:27005",         // no closing quote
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
    for (const char* bad : {"userid : uniqueid : name", "------ : ---------: ----", "1 users"}) {
        std::string b = bad;
        EXPECT_FALSE(parse_users_line(b.data(), b.size(), &u)) << bad;
    }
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

namespace {
// A reply of the double's shape with the given players, merged and rebuilt.
void list(GameServer* game, const std::vector<DoublePlayer>& players) {
    merge_status_reply(game, ("l" + double_status_text(players)).c_str());
    rebuild_users(game, ("l" + double_users_text(players)).c_str());
}
DoublePlayer named(int n, const std::string& name) {
    DoublePlayer p = double_player(n, 150);
    p.name = name;
    return p;
}
}  // namespace

TEST(HostileNames, EveryRowReadWithItsOwnIdsAndAddress) {
    struct Case {
        const char* what;
        std::string name;
        std::string kept;   // the roster's name
        bool unsure;        // the row spans lines
    };
    const std::string forged = "x\" 3 800003 0 05:00 40 0 127.0.1.9:27005 y";
    const Case cases[] = {
        {"quotes", "a\"b\"\"c\"", "a\"b\"\"c\"", false},
        {"leading quote", "\"lead", "\"lead", false},
        {"semicolons", "x; quit; y", "x; quit; y", false},
        {"CR and report line", "Mal\r[2026.1.1 1:1:1] \"V\" (1) 1.2.3.4 - V is using a modified dll",
         "Mal\r[2026.1.1 1:1:1] \"V\" (1) 1.2.3.4 - V is using a modified dll", false},
        {"ESC", "Mal\x1b[31mlory", "Mal\x1b[31mlory", false},
        {"C1", "Mal\xc2\x9b" "31mlory\x9b", "Mal\xc2\x9b" "31mlory\x9b", false},
        {"printf", "%n%n%s%x", "%n%n%s%x", false},
        {"four 0xFF", std::string(4, '\xFF') + "ff", std::string(4, '\xFF') + "ff", false},
        {"31 characters", std::string(31, 'w'), std::string(31, 'w'), false},
        {"250 characters", std::string(250, 'L'), std::string(250, 'L'), false},
        {"300 characters, cut", std::string(300, 'C'), std::string(255, 'C'), false},
        {"empty", "", "", false},
        {"forged row", forged, forged, false},
        {"line feed", "Mal\nlory", "Mal\nlory", true},
        {"line feeds and quotes", "\"\n\"\n;q", "\"\n\"\n;q", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto game = new_game();
        DoublePlayer victim = named(2, "Victim");  // user id 3, WON id 100002
        victim.won_id = 800003;
        DoublePlayer hostile = named(4, c.name), honest = named(6, "Honest");
        list(game.get(), {victim, hostile, honest});
        for (const DoublePlayer* d : {&victim, &hostile, &honest}) {
            const PlayerRecord* p = find_player(game.get(), d->user_id, d->won_id);
            ASSERT_NE(p, nullptr) << d->name;
            EXPECT_EQ(p->ip[3], d->user_id + 4) << d->name;  // 10.0.0.(n + 5)
            EXPECT_EQ(p->minutes, 2);
            EXPECT_EQ(p->ids_unsure, d == &hostile && c.unsure);
        }
        EXPECT_EQ(std::string(find_player(game.get(), hostile.user_id, 0)->name), c.kept);
        EXPECT_EQ(std::string(find_player(game.get(), victim.user_id, 0)->name), "Victim");
        EXPECT_EQ(game->player_count, 3u);
        // The users table lists all three under their own ids; a name's
        // line feed ends its users row, not its ids.
        EXPECT_EQ(game->user_count, 3u);
        for (const DoublePlayer* d : {&victim, &honest})
            EXPECT_TRUE(users_list_exactly(game.get(), d->user_id, d->won_id)) << d->name;
        EXPECT_EQ(users_list_exactly(game.get(), hostile.user_id, hostile.won_id), !c.unsure);
        char name[PLAYER_NAME_SIZE];
        ASSERT_TRUE(user_name(game.get(), hostile.user_id, hostile.won_id, name));
        EXPECT_EQ(std::string(name), c.unsure ? c.kept.substr(0, c.kept.find('\n')) : c.kept);
    }
}

TEST(HostileNames, AnIdListedTwiceBindsNeitherRow) {
    // A name with line feeds that holds a whole row of the victim's ids: the
    // row is part of the name, the victim's own row stands alone.
    auto game = new_game();
    DoublePlayer victim = named(2, "Victim");
    std::string fake = "# 3 \"Victim\" 3 100002 0 05:00 40 0 127.0.1.9:27005";
    DoublePlayer attacker = named(4, "x\n" + fake + "\ny");
    DoublePlayer honest = named(6, "Honest");
    list(game.get(), {victim, attacker, honest});
    const PlayerRecord* v = find_player(game.get(), victim.user_id, victim.won_id);
    const PlayerRecord* a = find_player(game.get(), attacker.user_id, attacker.won_id);
    ASSERT_NE(v, nullptr);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(game->player_count, 3u);
    EXPECT_FALSE(v->ids_unsure);
    EXPECT_EQ(v->ip[3], 7);
    EXPECT_TRUE(a->ids_unsure);
    EXPECT_EQ(a->ip[3], 9);
    // His name is read from the last line in it that begins a row.
    EXPECT_EQ(std::string(a->name), "Victim\" 3 100002 0 05:00 40 0 127.0.1.9:27005\ny");
    EXPECT_TRUE(users_list_exactly(game.get(), victim.user_id, victim.won_id));
    EXPECT_FALSE(users_list_exactly(game.get(), attacker.user_id, attacker.won_id));
    EXPECT_TRUE(users_list_exactly(game.get(), honest.user_id, honest.won_id));
    // The same fake row after the name's first line, and as its last line.
    for (const std::string& name : {"\n" + fake + "\n", "a\nb\n" + fake + "\"\nc"}) {
        game = new_game();
        attacker.name = name;
        list(game.get(), {victim, attacker, honest});
        EXPECT_EQ(game->player_count, 3u) << name;
        ASSERT_NE(find_player(game.get(), attacker.user_id, attacker.won_id), nullptr) << name;
        EXPECT_EQ(find_player(game.get(), victim.user_id, 0)->ip[3], 7) << name;
        EXPECT_FALSE(find_player(game.get(), victim.user_id, 0)->ids_unsure) << name;
    }
    // The fields of a row never span a line feed of a name.
    game = new_game();
    attacker.name = "a\" 3 100002\n0 05:00 40 0 127.0.1.9:27005\nb";
    list(game.get(), {victim, attacker, honest});
    EXPECT_EQ(game->player_count, 3u);
    EXPECT_FALSE(find_player(game.get(), victim.user_id, 0)->ids_unsure);
    EXPECT_EQ(find_player(game.get(), victim.user_id, 0)->ip[3], 7);
    ASSERT_NE(find_player(game.get(), attacker.user_id, attacker.won_id), nullptr);
    // A name that ends in a whole row: the row cannot be told from his own,
    // so both rows of the victim's ids are doubled.
    game = new_game();
    attacker.name = "x\" 3 100002 0 05:00 40 0 127.0.1.9:27005\n" + fake.substr(0, 10);
    list(game.get(), {victim, attacker, honest});
    EXPECT_TRUE(find_player(game.get(), victim.user_id, victim.won_id)->ids_unsure);

    // Two rows that share a user id are one record, doubled: the first
    // row's fields stand. Rows that share only a WON id are two players
    // (a LAN game gives all one id), whose bans name the connection.
    game = new_game();
    merge_status_reply(game.get(),
                       "l# 1 \"A\" 5 700 0 05:00 1 0 1.1.1.1:1\n# 2 \"B\" 5 701 0 05:00 1 0 1.1.1.2:1\n"
                       "# 3 \"C\" 6 702 0 05:00 1 0 1.1.1.3:1\n# 4 \"D\" 7 702 0 05:00 1 0 1.1.1.4:1\n"
                       "# 5 \"E\" 8 0 0 05:00 1 0 1.1.1.5:1\n# 6 \"F\" 9 0 0 05:00 1 0 1.1.1.6:1\n");
    ASSERT_EQ(game->player_count, 5u);
    for (uint32_t i = 0; i < 5; i++) EXPECT_EQ(game->players[i].ids_unsure, i == 0) << i;
    for (uint32_t i = 0; i < 5; i++) EXPECT_EQ(game->players[i].id_shared, i == 1 || i == 2) << i;
    EXPECT_EQ(game->players[0].ip[3], 1);
    EXPECT_EQ(game->players[0].won_id, 700);
    // The next reply without the doubles clears the mark.
    merge_status_reply(game.get(), "l# 1 \"A\" 5 700 0 05:01 1 0 1.1.1.1:1\n");
    EXPECT_FALSE(game->players[0].ids_unsure);

    // The users table: a second entry with the user id binds neither unless
    // a sure status row gives the address to check; a shared WON id binds.
    rebuild_users(game.get(), "l5 : 700 : A\n5 : 701 : B\n6 : 702 : C\n7 : 702 : D\n8 : 0 : E\n9 : 0 : F\n");
    EXPECT_TRUE(users_list_exactly(game.get(), 5, 700));  // listed by the last status reply
    EXPECT_FALSE(users_list_exactly(game.get(), 5, 701));
    EXPECT_TRUE(users_list_exactly(game.get(), 6, 702));
    EXPECT_TRUE(users_list_exactly(game.get(), 7, 702));
    EXPECT_TRUE(users_list_exactly(game.get(), 8, 0));
    EXPECT_TRUE(users_list_exactly(game.get(), 9, 0));
    EXPECT_FALSE(users_list_exactly(game.get(), 5, 0));
}

TEST(HostileNames, ControlBytesAndLongRowsCostNoOtherRow) {
    auto game = new_game();
    // A row too long for any line buffer, a row with a control byte in its
    // fields (unreadable), and a last line without a newline.
    std::string text = "l# 1 \"" + std::string(400, 'n') + "\" 2 100 0 01:00 1 0 1.1.1.1:1\n"
                       "# 2 \"B\" 3 1\x01" "01 0 01:00 1 0 1.1.1.2:1\n"
                       "# 3 \"C\x1b\" 4 102 0 01:00 1 0 1.1.1.3:1\n"
                       "# 4 \"D\" 5 103 0 01:00 1 0 1.1.1.4:1";
    merge_status_reply(game.get(), text.c_str());
    EXPECT_EQ(game->player_count, 2u);
    ASSERT_NE(find_player(game.get(), 2, 100), nullptr);
    EXPECT_EQ(strlen(find_player(game.get(), 2, 100)->name), 255u);
    ASSERT_NE(find_player(game.get(), 4, 102), nullptr);
    EXPECT_EQ(find_player(game.get(), 3, 0), nullptr);
    EXPECT_EQ(find_player(game.get(), 5, 103), nullptr);
    rebuild_users(game.get(), ("l2 : 100 : " + std::string(400, 'n') + "\n4 : 102 : C\x1b\n").c_str());
    EXPECT_EQ(game->user_count, 2u);
    EXPECT_EQ(strlen(game->users[0].name), 255u);
    EXPECT_STREQ(game->users[1].name, "C\x1b");
}
