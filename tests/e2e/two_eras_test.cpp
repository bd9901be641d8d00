// Whole-server rounds against game servers as administrators run them
// today: a Steam-era game with bots, an HLTV proxy, LAN and pending players
// and a row this server cannot read; a LAN game where every player shares
// one WON id; a WON-era game where a friend's name forges the rows of a
// client-less cheater and of an honest player. The real server, time-scaled,
// against the game double in that era's form (sim/e2e_world.h).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/e2e_world.h"
#include "sim/test_support.h"

namespace {

int count_exact(GameServerDouble* game, const std::string& command) {
    int n = 0;
    for (const std::string& c : double_commands(game)) n += c == command;
    return n;
}

int count_prefix(GameServerDouble* game, const std::string& prefix) {
    int n = 0;
    for (const std::string& c : double_commands(game)) n += c.rfind(prefix, 0) == 0;
    return n;
}

// Neither banned nor kicked, nor called client-less.
void expect_untouched(GameServerDouble* game, const DoublePlayer& p, const std::string& all) {
    const std::string uid = std::to_string(p.user_id);
    EXPECT_EQ(count_exact(game, "kick #" + uid), 0) << p.name << "\n" << all;
    EXPECT_EQ(all.find("#" + uid + " kick"), std::string::npos) << p.name << "\n" << all;
    EXPECT_EQ(all.find(p.name + " has no Korvane client"), std::string::npos) << all;
}

}  // namespace

TEST(TodaysGameServers, SteamGameWithBotsProxyLanAndPendingPlayers) {
    E2eScene scene;
    E2eWorld* w = &scene.guard.world;
    // Account ids 2Z+Y: the double shows them as STEAM_0:Y:Z.
    DoublePlayer honest = e2e_veteran(0, "Honest", 8307981);     // STEAM_0:1:4153990
    DoublePlayer cheater = e2e_veteran(1, "Cheater", 8307982);   // STEAM_0:0:4153991
    DoublePlayer clientless = e2e_veteran(2, "NoClient", 20);    // STEAM_0:0:10
    DoublePlayer bot = e2e_veteran(3, "[POD]Bot", 0);
    bot.unique_id = "BOT";
    bot.address = "";
    DoublePlayer proxy = e2e_veteran(4, "HLTV Proxy", 0);
    proxy.unique_id = "HLTV";
    DoublePlayer lan = e2e_veteran(5, "Lan", 0);
    lan.unique_id = "STEAM_ID_LAN";
    DoublePlayer pending = e2e_veteran(6, "Pending", 0);
    pending.unique_id = "STEAM_ID_PENDING";
    DoublePlayer odd = e2e_veteran(7, "Odd", 0);
    odd.unique_id = "STEAM_ID_UNKNOWN";  // a form this server does not read
    const std::vector<DoublePlayer> players = {honest, cheater, clientless, bot, proxy, lan, pending, odd};
    ASSERT_TRUE(e2e_world_open_plain(w, 1, 50, players));
    GameServerDouble* game = w->games[0].get();
    double_set_era(game, DOUBLE_ERA_STEAM);
    write_file("korvanesv.cfg", e2e_game_section(w, 0, "bantime_id 15\nbantime_noclient 3\n"));

    ClientDouble honest_client, cheater_client, lan_client, odd_client;
    client_double_init(&honest_client, honest.user_id, honest.won_id);
    client_double_init(&cheater_client, cheater.user_id, cheater.won_id);
    client_double_init(&lan_client, lan.user_id, 4294967295u);  // a LAN client names no account
    client_double_init(&odd_client, odd.user_id, 77);
    ASSERT_TRUE(e2e_server_ready(w)) << log_capture_text();
    e2e_pass(10000);  // polled once: all are in the users table
    for (ClientDouble* d : {&honest_client, &cheater_client, &lan_client})
        ASSERT_TRUE(e2e_client_handshake(d, w->settings.client_port)) << log_capture_text();
    ASSERT_TRUE(e2e_answer_check(&honest_client, ANSWER_CLEAN)) << log_capture_text();
    ASSERT_TRUE(e2e_answer_check(&lan_client, ANSWER_CLEAN)) << log_capture_text();
    ASSERT_TRUE(e2e_answer_check(&cheater_client, ANSWER_FAILING_CHECK)) << log_capture_text();
    DoublePacket verdict;
    ASSERT_TRUE(e2e_client_wait_packet(&cheater_client, PKT_VERDICT, 70000, &verdict))
        << e2e_all_commands(game) << log_capture_text();
    ASSERT_TRUE(e2e_wait_command(game, "say Honest has been Korvane authenticated", 10000))
        << e2e_all_commands(game);
    ASSERT_TRUE(e2e_wait_command(game, "say Lan has been Korvane authenticated", 10000))
        << e2e_all_commands(game);
    // The unreadable row is said, and so is why its client is refused.
    EXPECT_TRUE(log_capture_contains(
        "rows of the status reply could not be read, first: # 8 \"Odd\" 8 STEAM_ID_UNKNOWN"))
        << log_capture_text();
    client_double_connect(&odd_client, w->settings.client_port);
    e2e_client_key_exchange(&odd_client);
    EXPECT_TRUE(e2e_wait_log("Client that's not in a game connected [wonId: 77 userId: 8]: no listed "
                             "player has these ids; 1 rows of the status reply of game 127.0.0.1:",
                             10000))
        << log_capture_text();

    // After the two minutes: the Steam player without a client is banned by
    // his Steam id, the pending one by his connection.
    ASSERT_TRUE(e2e_wait_command(game, "banid 3 STEAM_0:0:10 kick", 150000)) << e2e_all_commands(game);
    ASSERT_TRUE(e2e_wait_command(game, "banid 3 #7 kick", 20000)) << e2e_all_commands(game);
    e2e_pass(10000);
    EXPECT_FALSE(e2e_client_wait_packet(&honest_client, PKT_VERDICT, 1000, &verdict));
    EXPECT_FALSE(e2e_client_wait_packet(&lan_client, PKT_VERDICT, 1000, &verdict));
    for (ClientDouble* d : {&honest_client, &cheater_client, &lan_client, &odd_client})
        client_double_close(d);
    EXPECT_EQ(e2e_server_stop(w), 3);

    const std::string all = e2e_all_commands(game);
    EXPECT_EQ(count_exact(game, "banid 15 STEAM_0:0:4153991 kick"), 1) << all;
    EXPECT_GE(count_exact(game, "kick #2"), 1) << all;
    EXPECT_GE(count_exact(game, "kick #3"), 1) << all;
    EXPECT_GE(count_exact(game, "kick #7"), 1) << all;
    // Nothing is ever banned under a WON id, a LAN id or no id.
    EXPECT_EQ(count_prefix(game, "banid 3 0 "), 0) << all;
    EXPECT_EQ(count_prefix(game, "banid 15 8307982"), 0) << all;
    for (const DoublePlayer* p : {&honest, &bot, &proxy, &lan}) expect_untouched(game, *p, all);
    EXPECT_TRUE(log_capture_contains("Adding user userId: 6 wonId: -1\n")) << log_capture_text();
}

TEST(TodaysGameServers, LanGameWhereEveryPlayerSharesOneWonId) {
    E2eScene scene;
    E2eWorld* w = &scene.guard.world;
    std::vector<DoublePlayer> players;
    for (int n = 0; n < 4; n++) players.push_back(e2e_veteran(n, "Lan" + std::to_string(n), 4294967295u));
    ASSERT_TRUE(e2e_world_open_plain(w, 1, 50, players));
    GameServerDouble* game = w->games[0].get();
    double_set_era(game, DOUBLE_ERA_WON42);  // protocol 42's unquoted names, too
    write_file("korvanesv.cfg", e2e_game_section(w, 0, "bantime_noclient 3\n"));
    ClientDouble clients[3];
    for (int n = 0; n < 3; n++) client_double_init(&clients[n], players[static_cast<size_t>(n)].user_id, 4294967295u);
    ASSERT_TRUE(e2e_server_ready(w)) << log_capture_text();
    e2e_pass(10000);
    for (ClientDouble& c : clients) ASSERT_TRUE(e2e_client_handshake(&c, w->settings.client_port)) << log_capture_text();
    for (ClientDouble& c : clients) ASSERT_TRUE(e2e_answer_check(&c, ANSWER_CLEAN)) << log_capture_text();
    for (int n = 0; n < 3; n++)
        ASSERT_TRUE(e2e_wait_command(game, "say Lan" + std::to_string(n) + " has been Korvane authenticated", 70000))
            << e2e_all_commands(game) << log_capture_text();
    // The one without a client: banned by his connection, never by the id all share.
    ASSERT_TRUE(e2e_wait_command(game, "banid 3 #4 kick", 150000)) << e2e_all_commands(game) << log_capture_text();
    e2e_pass(10000);
    DoublePacket verdict;
    for (ClientDouble& c : clients) EXPECT_FALSE(e2e_client_wait_packet(&c, PKT_VERDICT, 1000, &verdict));
    for (ClientDouble& c : clients) client_double_close(&c);
    EXPECT_EQ(e2e_server_stop(w), 3);
    const std::string all = e2e_all_commands(game);
    EXPECT_EQ(count_prefix(game, "banid 3 4294967295"), 0) << all;
    for (int n = 0; n < 3; n++) expect_untouched(game, players[static_cast<size_t>(n)], all);
    EXPECT_FALSE(log_capture_contains("could not be read")) << log_capture_text();
}

TEST(TodaysGameServers, ForgedRowsChangeNoOtherPlayersBindingOrBan) {
    E2eScene scene;
    E2eWorld* w = &scene.guard.world;
    DoublePlayer victim = e2e_veteran(0, "Victim", 100000);
    DoublePlayer cheater = e2e_veteran(1, "Cheater", 100001);  // no client
    // The friend's name ends in whole rows: the victim's ids at another
    // address, the cheater's connected 5 s.
    DoublePlayer forger = e2e_veteran(
        2, "x\" 1 100000 0 00:05 40 0 6.6.6.6:27005\n# 9 \"y\" 2 100001 0 00:05 40 0 6.6.6.7:27005\n# 9 \"z", 100002);
    ASSERT_TRUE(e2e_world_open_plain(w, 1, 50, {victim, cheater}));
    GameServerDouble* game = w->games[0].get();
    write_file("korvanesv.cfg", e2e_game_section(w, 0, "bantime_noclient 3\n"));
    ClientDouble victim_client, forger_client;
    client_double_init(&victim_client, victim.user_id, victim.won_id);
    client_double_init(&forger_client, forger.user_id, forger.won_id);
    ASSERT_TRUE(e2e_server_ready(w)) << log_capture_text();
    e2e_pass(10000);
    ASSERT_TRUE(e2e_client_handshake(&victim_client, w->settings.client_port)) << log_capture_text();
    ASSERT_TRUE(e2e_answer_check(&victim_client, ANSWER_CLEAN)) << log_capture_text();
    // The forger joins once the victim is bound, and answers as an honest client would.
    double_set_players(game, {victim, cheater, forger});
    e2e_pass(10000);
    ASSERT_TRUE(e2e_client_handshake(&forger_client, w->settings.client_port)) << log_capture_text();
    ASSERT_TRUE(e2e_answer_check(&forger_client, ANSWER_CLEAN)) << log_capture_text();
    ASSERT_TRUE(e2e_wait_command(game, "banid 3 100001 kick", 150000)) << e2e_all_commands(game) << log_capture_text();
    ASSERT_TRUE(e2e_answer_check(&victim_client, ANSWER_CLEAN, 150000)) << log_capture_text();
    DoublePacket verdict;
    EXPECT_FALSE(e2e_client_wait_packet(&victim_client, PKT_VERDICT, 1000, &verdict));
    client_double_close(&victim_client);
    client_double_close(&forger_client);
    EXPECT_EQ(e2e_server_stop(w), 3);
    const std::string all = e2e_all_commands(game);
    expect_untouched(game, victim, all);
    EXPECT_EQ(count_prefix(game, "banid 3 100000"), 0) << all;
    EXPECT_FALSE(log_capture_contains("Client address mismatch [wonId: 100000 userId: 1]")) << log_capture_text();
}
