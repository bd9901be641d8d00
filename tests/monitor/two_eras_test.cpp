// Status and users rows of the game servers of both eras, as administrators
// have them: a table of rows and what each gives, the merge of whole replies
// (Steam-era games with bots, proxies, LAN and pending players; a LAN game
// whose players all share one WON id; forged rows), the ban form each id
// takes, and what an unreadable reply says.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "client/client_session.h"
#include "monitor/game_server.h"
#include "sim/game_server_double.h"
#include "sim/test_support.h"

namespace {

// A status or users row and what it gives (a users row gives the first
// four fields only).
struct RowCase {
    const char* row;
    bool read;
    int32_t user_id = 0;
    uint8_t kind = 0;
    uint32_t account = 0;
    const char* name = "";
    int32_t hours = 0, minutes = 0, seconds = 0;
    uint8_t ip3 = 0;  // last address byte
    int32_t port = 0;
};

const RowCase ROWS[] = {
    // WON era, protocol 46/47: quoted names.
    {"# 1 \"Player\" 2 123456 0 05:23 40 0 10.0.0.5:27005", true, 2, ID_WON, 123456, "Player", 0, 5, 23, 5, 27005},
    {"#12 \"Player\" 2 123456 7 1:02:03 40 0 10.0.0.5:27005", true, 2, ID_WON, 123456, "Player", 1, 2, 3, 5, 27005},
    {"# 3 \"Lan\" 7 4294967295 -2 00:10 5 1 10.0.0.9:27005", true, 7, ID_LAN, 4294967295u, "Lan", 0, 0, 10, 9, 27005},
    {"# 3 \"Lan\" 7 0 0 00:10 5 1 10.0.0.9:27005", true, 7, ID_LAN, 0, "Lan", 0, 0, 10, 9, 27005},
    // Protocol 42: unquoted names in fixed columns.
    {"# 1 Player Name              2     123456   0 05:23   40    0 10.0.0.5:27005", true, 2, ID_WON, 123456, "Player Name", 0, 5, 23, 5, 27005},
    {"#10 x                       11 4294967295 3 59:59 1 0 10.0.0.6:1", true, 11, ID_LAN, 4294967295u, "x", 0, 59, 59, 6, 1},
    // Steam era.
    {"# 1 \"Player\" 2 STEAM_0:1:4153990   12 1:37:35   45    0 1.2.3.4:27005", true, 2, ID_STEAM, 8307981, "Player", 1, 37, 35, 4, 27005},
    {"# 2 \"V\" 9 VALVE_0:0:5 0 00:01 1 0 1.2.3.9:27005", true, 9, ID_STEAM, 10, "V", 0, 0, 1, 9, 27005},
    {"# 2 \"Big\" 9 STEAM_1:1:2147483647 0 00:01 1 0 1.2.3.9:27005", true, 9, ID_STEAM, 4294967295u, "Big", 0, 0, 1, 9, 27005},
    {"# 4 \"Lan\" 5 STEAM_ID_LAN 0 12:00 3 0 192.168.0.4:27005", true, 5, ID_LAN, 0, "Lan", 0, 12, 0, 4, 27005},
    {"# 4 \"Lan\" 5 VALVE_ID_LAN 0 12:00 3 0 192.168.0.4:27005", true, 5, ID_LAN, 0, "Lan", 0, 12, 0, 4, 27005},
    {"# 5 \"New\" 6 STEAM_ID_PENDING 0 00:03 60 0 1.2.3.6:27005", true, 6, ID_PENDING, 0, "New", 0, 0, 3, 6, 27005},
    {"# 6 \"[POD]Bot\" 7 BOT 0 12:34 0 0", true, 7, ID_BOT, 0, "[POD]Bot", 0, 12, 34, 0, 0},
    {"# 7 \"HLTV Proxy\" 8 HLTV hltv:0/128 delay:30 1:00:00 0 0 1.2.3.8:27020", true, 8, ID_HLTV, 0, "HLTV Proxy", 1, 0, 0, 8, 27020},
    {"# 8 \"Admin\" 9 STEAM_ID_LAN 0 05:00 0 0 loopback", true, 9, ID_LAN, 0, "Admin", 0, 5, 0, 1, 0},
    {"# 1 \"NoPort\" 2 123456 0 05:23 40 0 10.0.0.5", true, 2, ID_WON, 123456, "NoPort", 0, 5, 23, 5, 0},
    // Not rows, or rows that cannot be read.
    {"# 1 \"P\" 2 STEAM_0:2:5 0 05:00 0 0 1.2.3.4:1", false},  // Y is 0 or 1
    {"# 1 \"P\" 2 STEAM_0:1: 0 05:00 0 0 1.2.3.4:1", false},
    {"# 1 \"P\" 2 STEAM_0:1:2147483648 0 05:00 0 0 1.2.3.4:1", false},  // beyond 32 bits
    {"# 1 \"P\" 2 UNKNOWN 0 05:00 0 0 1.2.3.4:1", false},
    {"# 1 \"P\" 2 HLTV hltv:0/128 05:00 0 0 1.2.3.4:1", false},  // frags half there
    {"# 1 \"Player\" 2 123456 0 05 40 0 10.0.0.5:27005", false},  // no time
    {"# 1 \"Player\" 2 123456 0 05:23 40 0 10.0.0.5:27005 x", false},
    {"# 1 \"Player 2 123456 0 05:23 40 0 10.0.0.5:27005", false},  // no closing quote
    {"# 1 \"\" 2 123456 0 05:23 40 0 10.0.0.5:27005", true, 2, ID_WON, 123456, "", 0, 5, 23, 5, 27005},
    {"# 1 2 123456 0 05:23 40 0 10.0.0.5:27005", false},  // an unquoted name is not empty
    {"#      name userid uniqueid frag time ping loss adr", false},
    {"hostname:  Double Server", false},
    {"5 users", false},
};

// The fields a status row and a users row both give.
template <typename Row>
void expect_identity(const Row& r, const RowCase& c) {
    EXPECT_EQ(r.user_id, c.user_id);
    EXPECT_EQ(r.id_kind, c.kind);
    EXPECT_EQ(static_cast<uint32_t>(r.won_id), c.account);
    EXPECT_STREQ(r.name, c.name);
}

std::unique_ptr<GameServer> new_game() {
    auto g = std::make_unique<GameServer>();
    snprintf(g->host, sizeof g->host, "127.0.0.1");
    g->port = 27015;
    return g;
}

std::string reply(const std::string& rows, int count) {
    return "lhostname:  x\nplayers :  " + std::to_string(count) +
           " active (32 max)\n\n#      name userid uniqueid frag time ping loss adr\n" + rows +
           std::to_string(count) + " users\n";
}

DoublePlayer steam(int n, uint32_t seconds, const std::string& id = "") {
    DoublePlayer p = double_player(n, seconds);
    p.won_id = 8307981u + static_cast<uint32_t>(n);  // shown as STEAM_0:Y:Z
    p.unique_id = id;
    return p;
}

void poll(GameServer* game, const std::vector<DoublePlayer>& players, int era) {
    rebuild_users(game, ("l" + double_users_text(players, era)).c_str());
    merge_status_reply(game, ("l" + double_status_text(players, era)).c_str());
}

}  // namespace

TEST(StatusRows, EveryFormOfBothEras) {
    for (const RowCase& c : ROWS) {
        SCOPED_TRACE(c.row);
        StatusLine s;
        ASSERT_EQ(parse_status_line(c.row, strlen(c.row), &s), c.read);
        if (!c.read) continue;
        expect_identity(s, c);
        EXPECT_EQ(s.hours, c.hours);
        EXPECT_EQ(s.minutes, c.minutes);
        EXPECT_EQ(s.seconds, c.seconds);
        EXPECT_EQ(s.ip[3], c.ip3);
        EXPECT_EQ(s.client_port, c.port);
    }
}

TEST(StatusRows, UsersRowsAndCountLines) {
    const RowCase cases[] = {
        {"2 : 123456 : The Player : x", true, 2, ID_WON, 123456, "The Player : x"},
        {"2 : 123456:Tight", true, 2, ID_WON, 123456, "Tight"},
        {"     2 : STEAM_0:1:4153990 : Player", true, 2, ID_STEAM, 8307981, "Player"},
        {"3 : BOT : [POD]Bot", true, 3, ID_BOT, 0, "[POD]Bot"},
        {"4 : HLTV : HLTV Proxy", true, 4, ID_HLTV, 0, "HLTV Proxy"},
        {"5 : STEAM_ID_LAN : Lan", true, 5, ID_LAN, 0, "Lan"},
        {"6 : STEAM_ID_PENDING : New", true, 6, ID_PENDING, 0, "New"},
        {"7 : 4294967295 : Lan", true, 7, ID_LAN, 4294967295u, "Lan"},
        {"userid : uniqueid : name", false},
        {"------ : ---------: ----", false},
        {"1 users", false},
        {"8 : STEAM_X : x", false},
    };
    for (const RowCase& c : cases) {
        SCOPED_TRACE(c.row);
        UsersRecord u;
        ASSERT_EQ(parse_users_line(c.row, strlen(c.row), &u), c.read);
        if (c.read) expect_identity(u, c);
    }
    struct Count { const char* line; bool read; uint32_t n; };
    const Count counts[] = {
        {"5 users", true, 5},          {"players :  5 active (32 max)", true, 5},
        {"0 users", true, 0},          {"users", false, 0},
        {"5 users x", false, 0},       {"players : x active", false, 0},
    };
    for (const Count& c : counts) {
        uint32_t n = 99;
        EXPECT_EQ(parse_count_line(c.line, strlen(c.line), &n), c.read) << c.line;
        if (c.read) {
            EXPECT_EQ(n, c.n) << c.line;
        }
    }
}

TEST(TwoEras, SteamGameWithBotsProxyLanAndPendingListsEveryRow) {
    auto game = new_game();
    log_capture_start();
    std::vector<DoublePlayer> players = {steam(0, 5855), steam(1, 130, "BOT"), steam(2, 3600, "HLTV"),
                                         steam(3, 200, "STEAM_ID_LAN"), steam(4, 5, "STEAM_ID_PENDING")};
    players[1].address = "";
    poll(game.get(), players, DOUBLE_ERA_STEAM);
    ASSERT_EQ(game->player_count, 5u);
    EXPECT_EQ(game->status_rows_unreadable.load(), 0u);
    EXPECT_EQ(game->status_rows_total.load(), 5u);
    EXPECT_FALSE(log_capture_contains("could not be read"));
    const PlayerRecord* p = find_player(game.get(), 1, 8307981);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->id_kind, ID_STEAM);
    EXPECT_STREQ(p->id_text, "STEAM_0:1:4153990");
    EXPECT_EQ(p->hours, 1);
    EXPECT_EQ(p->minutes, 37);
    // Who may bind: the Steam player by his account id, the LAN player by
    // his user id whatever WON id his client names; bots, the proxy and a
    // pending id never.
    EXPECT_TRUE(users_list_exactly(game.get(), 1, 8307981));
    EXPECT_FALSE(users_list_exactly(game.get(), 1, 8307982));
    EXPECT_FALSE(users_list_exactly(game.get(), 2, 0));
    EXPECT_FALSE(users_list_exactly(game.get(), 3, 0));
    EXPECT_TRUE(users_list_exactly(game.get(), 4, 0));
    EXPECT_TRUE(users_list_exactly(game.get(), 4, 4294967295u));
    EXPECT_FALSE(users_list_exactly(game.get(), 5, 8307985));
    PlayerRecord lan;
    ASSERT_TRUE(roster_find(game.get(), 4, 4294967295u, &lan));
    EXPECT_EQ(lan.id_kind, ID_LAN);
    char name[PLAYER_NAME_SIZE];
    ASSERT_TRUE(user_name(game.get(), 4, 77, name));
    EXPECT_STREQ(name, "Player3");

    // The pending id resolves: the same record, now under the account id.
    game->players[4].hint_sent = true;
    players[4].unique_id = "";
    poll(game.get(), players, DOUBLE_ERA_STEAM);
    ASSERT_EQ(game->player_count, 5u);
    EXPECT_EQ(game->players[4].id_kind, ID_STEAM);
    EXPECT_EQ(static_cast<uint32_t>(game->players[4].won_id), 8307985u);
    EXPECT_TRUE(game->players[4].hint_sent);
    EXPECT_TRUE(users_list_exactly(game.get(), 5, 8307985));
}

TEST(TwoEras, Protocol42AndLanWorldWhereEveryoneSharesOneWonId) {
    auto game = new_game();
    std::vector<DoublePlayer> players;
    for (int n = 0; n < 6; n++) {
        players.push_back(double_player(n, 200));
        players.back().won_id = 4294967295u;
        players.back().name = "Lan Player " + std::to_string(n);
    }
    for (int era : {DOUBLE_ERA_WON, DOUBLE_ERA_WON42}) {
        SCOPED_TRACE(era);
        game = new_game();
        poll(game.get(), players, era);
        ASSERT_EQ(game->player_count, 6u);
        EXPECT_EQ(game->status_rows_unreadable.load(), 0u);
        for (int n = 0; n < 6; n++) {
            const PlayerRecord* p = &game->players[n];
            EXPECT_EQ(std::string(p->name), players[static_cast<size_t>(n)].name);
            EXPECT_FALSE(p->ids_unsure);  // a shared LAN id is no forgery
            EXPECT_FALSE(p->id_shared);
            EXPECT_EQ(p->id_kind, ID_LAN);
            EXPECT_EQ(p->ip[3], n + 5);
            EXPECT_TRUE(users_list_exactly(game.get(), static_cast<uint32_t>(n + 1), 4294967295u));
        }
    }
}

TEST(TwoEras, ForgedRowLendsNoFieldsOfAnotherPlayer) {
    auto game = new_game();
    DoublePlayer victim = double_player(2, 200), cheater = double_player(4, 150);
    DoublePlayer honest = double_player(6, 300);
    poll(game.get(), {victim, cheater, honest}, DOUBLE_ERA_WON);
    ASSERT_FALSE(find_player(game.get(), victim.user_id, 0)->ids_unsure);
    // A friend's name ends in a whole row of the victim's ids at another
    // address, and of the cheater's ids connected 5 s: each record keeps
    // the address and time its last unambiguous row gave.
    victim.connected_seconds = 205;
    cheater.connected_seconds = 155;
    DoublePlayer forger = double_player(8, 100);
    forger.name = "f\n# 3 \"Victim\" 3 100002 0 00:05 40 0 6.6.6.6:27005\n# 5 \"C\" 5 100004 0 00:05 40 0 6.6.6.7:27005\n";
    rebuild_users(game.get(), ("l" + double_users_text({victim, cheater, honest, forger})).c_str());
    merge_status_reply(game.get(), ("l" + double_status_text({victim, cheater, forger, honest})).c_str());
    const PlayerRecord* v = find_player(game.get(), victim.user_id, 0);
    const PlayerRecord* c = find_player(game.get(), cheater.user_id, 0);
    ASSERT_NE(v, nullptr);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(v->ip[3], 7);
    EXPECT_EQ(v->ip[0], 10);
    EXPECT_FALSE(v->ids_unsure);
    EXPECT_STREQ(v->name, "Player2");
    EXPECT_EQ(c->ip[3], 9);
    EXPECT_GE(c->minutes, 2);  // never lowered: the cheater is still due his ban
    EXPECT_TRUE(users_list_exactly(game.get(), victim.user_id, victim.won_id));
    EXPECT_TRUE(users_list_exactly(game.get(), honest.user_id, honest.won_id));

    // A name that ends in a whole row of the cheater's ids, connected 5 s:
    // a fresh record that no unambiguous row ever gave an address binds
    // nobody, and the real row's time stands, whichever row comes first.
    const std::string real = "# 5 \"Player4\" 5 100004 0 02:30 40 0 10.0.0.9:27005\n";
    const std::string forged = "# 9 \"x\" 5 100004 0 00:05 40 0 6.6.6.7:27005\n"
                               "# 5 \"C\" 9 100008 0 01:40 40 0 10.0.0.13:27005\n";
    for (const std::string& rows : {real + forged, forged + real}) {
        game = new_game();
        merge_status_reply(game.get(), reply(rows, 2).c_str());
        c = find_player(game.get(), 5, 0);
        ASSERT_NE(c, nullptr);
        EXPECT_TRUE(c->ids_unsure);
        EXPECT_EQ(c->minutes, 2);
        EXPECT_EQ(c->seconds, 30);
        rebuild_users(game.get(), "l5 : 100004 : Player4\n9 : 100008 : x\n");
        EXPECT_FALSE(users_list_exactly(game.get(), 5, 100004));
        EXPECT_EQ(game->status_rows_unreadable.load(), 0u);
    }
}

TEST(TwoEras, BanFormOfEachId) {
    struct Case { const char* what; uint8_t kind; uint32_t account; const char* id_text; bool shared; const char* ban; };
    const Case cases[] = {
        {"WON", ID_WON, 123456, "123456", false, "5 123456 kick"},
        {"Steam", ID_STEAM, 8307981, "STEAM_0:1:4153990", false, "5 STEAM_0:1:4153990 kick"},
        {"LAN WON id", ID_LAN, 4294967295u, "4294967295", false, "5 #7 kick"},
        {"LAN Steam id", ID_LAN, 0, "STEAM_ID_LAN", false, "5 #7 kick"},
        {"pending", ID_PENDING, 0, "STEAM_ID_PENDING", false, "5 #7 kick"},
        {"WON id another row shares", ID_WON, 123456, "123456", true, "5 #7 kick"},
        {"Steam id another row shares", ID_STEAM, 8307981, "STEAM_0:1:4153990", true, "5 #7 kick"},
    };
    for (const Case& c : cases) {
        PlayerRecord p{};
        p.user_id = 7;
        p.won_id = static_cast<int32_t>(c.account);
        p.id_kind = c.kind;
        p.id_shared = c.shared;
        snprintf(p.id_text, sizeof p.id_text, "%s", c.id_text);
        char text[BAN_TEXT_SIZE];
        format_ban(text, 5, c.account, &p);
        EXPECT_STREQ(text, c.ban) << c.what;
    }
    char text[BAN_TEXT_SIZE];
    format_ban(text, 5, 4242, nullptr);  // no record: the WON form
    EXPECT_STREQ(text, "5 4242 kick");
}

TEST(TwoEras, UnreadableRowsAreSaidOncePerChange) {
    auto game = new_game();
    log_capture_start();
    const std::string good = "# 1 \"A\" 2 STEAM_0:1:1 0 05:00 1 0 1.1.1.1:1\n# 2 \"B\" 3 STEAM_0:0:2 0 05:00 1 0 1.1.1.2:1\n";
    const std::string bad = "# 3 \"C\" 4 STEAM_9 0 05:00 1 0 1.1.1.3:1\n# 4 \"D\x1b\" 5 ??? 0 05:00 1 0 1.1.1.4:1\n";
    merge_status_reply(game.get(), reply(good + bad, 4).c_str());
    EXPECT_EQ(game->player_count, 2u);
    EXPECT_EQ(game->status_rows_unreadable.load(), 2u);
    const std::string line = "Game 127.0.0.1:27015: 2 of 4 rows of the status reply could not be read, "
                             "first: # 3 \"C\" 4 STEAM_9 0 05:00 1 0 1.1.1.3:1\n";
    EXPECT_EQ(log_capture_count(line), 1);
    merge_status_reply(game.get(), reply(good + bad, 4).c_str());
    EXPECT_EQ(log_capture_count(line), 1);  // no change, no second line
    // The count line says more players than there are rows.
    merge_status_reply(game.get(), reply(good, 5).c_str());
    EXPECT_TRUE(log_capture_contains("Game 127.0.0.1:27015: 3 of 5 rows of the status reply could not "
                                     "be read, first: (missing from the reply)\n"));
    merge_status_reply(game.get(), reply(good, 2).c_str());
    EXPECT_EQ(game->status_rows_unreadable.load(), 0u);
    EXPECT_TRUE(log_capture_contains("Game 127.0.0.1:27015: every row of the status reply was read again\n"));
    // The first bad row shown is one of its own, not a name's first line.
    log_capture_clear();
    game = new_game();
    merge_status_reply(game.get(), reply("# 1 \"Line\nFeed\" 2 100 0 01:00 1 0 1.1.1.1:1\n" + bad, 3).c_str());
    EXPECT_EQ(game->player_count, 1u);
    EXPECT_TRUE(log_capture_contains("2 of 3 rows of the status reply could not be read, first: # 3 \"C\""))
        << log_capture_text();
    // The log line escapes a row's control bytes.
    merge_status_reply(game.get(), reply("# 4 \"D\x1b\" 5 ??? 0 05:00 1 0 1.1.1.4:1\n", 1).c_str());
    EXPECT_TRUE(log_capture_contains("first: # 4 \"D\\x1b\" 5 ??? 0 05:00 1 0 1.1.1.4:1\n"));
}

TEST(TwoEras, NulByteInANameHidesNoLaterRow) {
    auto game = new_game();
    std::string text = std::string(4, '\xFF') + "l" + "# 1 \"A" + std::string(1, '\0') + "x\" 2 100 0 01:00 1 0 1.1.1.1:1\n"
                       "# 2 \"B\" 3 101 0 01:00 1 0 1.1.1.2:1\n2 users\n" + std::string(2, '\0');
    reply_clear(game.get());
    ASSERT_TRUE(reply_append(game.get(), reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    const char* r = reply_complete(game.get());
    ASSERT_NE(r, nullptr);
    merge_status_reply(game.get(), r);
    EXPECT_EQ(game->player_count, 2u);
    ASSERT_NE(find_player(game.get(), 3, 101), nullptr);
    EXPECT_STREQ(find_player(game.get(), 2, 100)->name, "A\x7fx");
}
