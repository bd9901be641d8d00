// Whole-server scenarios of the game link against what real game servers
// and spoofed datagrams do: a restart that answers the old challenge with
// "lBad", forged refusals and oversize prints from the game server's own
// address, a verdict judged while the link is down, a burst of players
// without a client, and a shutdown with unreachable games. The real server,
// time-scaled, against the doubles on loopback (sim/e2e_world.h).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/e2e_world.h"
#include "sim/test_support.h"
#include "status/status_client.h"

namespace {

// The two quiet minutes after startup, and a little more.
constexpr uint32_t PAST_START_GRACE_MS = 125000;

std::string banid_of(const DoublePlayer& p) { return "banid 1 " + std::to_string(p.won_id) + " kick"; }

// One game, nobody on it yet; the server ready, logged in and past its
// first two minutes.
bool one_quiet_game(E2eWorld* w) {
    if (!e2e_world_open_plain(w, 1, 50)) return false;
    if (!e2e_server_ready(w)) return false;
    const uint32_t ready = tick_ms();
    if (!e2e_wait_log("Game: Got challengeid", 30000)) return false;
    e2e_pass_until(ready, PAST_START_GRACE_MS);
    return true;
}

// Commands received that are exactly `command`.
int exact_count(GameServerDouble* game, const std::string& command) {
    int n = 0;
    for (const std::string& c : double_commands(game)) n += c == command;
    return n;
}

}  // namespace

TEST(GameLink, RestartThatAnswersTheOldChallengeWithBadIsWatchedAgainWithinAMinute) {
    E2eScene scene;
    E2eWorld* w = &scene.guard.world;
    ASSERT_TRUE(one_quiet_game(w)) << log_capture_text();
    GameServerDouble* game = w->games[0].get();
    const int challenges = double_challenges(game);

    double_set_fault(game, DOUBLE_FAULT_STALE_SAYS_BAD);
    double_new_challenge(game);
    const DoublePlayer newcomer = e2e_veteran(0);  // no client
    double_set_players(game, {newcomer});
    ASSERT_TRUE(e2e_wait_command(game, banid_of(newcomer), 60000))
        << e2e_all_commands(game) << log_capture_text();
    EXPECT_TRUE(e2e_wait_command(game, "kick #1", 10000)) << e2e_all_commands(game);
    EXPECT_GT(double_challenges(game), challenges);
    EXPECT_FALSE(log_capture_contains("bad rcon password")) << log_capture_text();
    EXPECT_EQ(e2e_server_stop(w), 3);
}

TEST(GameLink, ForgedRefusalsAndOversizePrintsDoNotSaveAPlayerWithoutClient) {
    E2eScene scene;
    E2eWorld* w = &scene.guard.world;
    ASSERT_TRUE(one_quiet_game(w)) << log_capture_text();
    GameServerDouble* game = w->games[0].get();
    struct Case { const char* what; std::string forged; };
    const Case cases[] = {
        {"refusals at 20 a second", double_print_datagram("Bad rcon_password.\n")},
        {"1300-byte prints at 20 a second", double_print_datagram(std::string(1300, 'x'))},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        double_forge(game, c.forged, 50);
        const DoublePlayer p = e2e_veteran(n++);
        double_set_players(game, {p});
        EXPECT_TRUE(e2e_wait_command(game, banid_of(p), 60000))
            << e2e_all_commands(game) << log_capture_text();
        EXPECT_TRUE(e2e_wait_command(game, "kick #" + std::to_string(p.user_id), 10000));
        // The forgeries were flowing while the verdict was reached (how many
        // depends on how soon it came: about 4 s of them under Wine).
        EXPECT_GT(double_forged_sent(game), 20);
        double_forge(game, "", 0);
        double_set_players(game, {});
    }
    EXPECT_FALSE(log_capture_contains("Game: Read socket error"));
    EXPECT_EQ(e2e_server_stop(w), 3);
}

TEST(GameLink, VerdictJudgedWhileTheLinkIsDownReachesTheGameServerOnceItIsBack) {
    E2eScene scene;
    E2eWorld* w = &scene.guard.world;
    const DoublePlayer player = e2e_veteran(0);
    ASSERT_TRUE(e2e_world_open_plain(w, 1, 50, {player}));
    ASSERT_TRUE(e2e_server_ready(w)) << log_capture_text();
    GameServerDouble* game = w->games[0].get();
    ClientDouble client;
    client_double_restart(&client, player.user_id, player.won_id);
    ASSERT_TRUE(e2e_client_handshake(&client, w->settings.client_port)) << log_capture_text();
    DoublePacket check;
    ASSERT_TRUE(e2e_client_wait_packet(&client, PKT_CHECK, 70000, &check)) << log_capture_text();

    // The link goes down; then the cheater answers with a failure and closes.
    double_set_fault(game, DOUBLE_FAULT_SILENT);
    ASSERT_TRUE(e2e_wait_log("Game: Rcon timed out\n", 50000)) << log_capture_text();
    ASSERT_TRUE(client_double_take_check_request(&client, check));
    std::vector<uint8_t> reply = client_double_check_reply(&client, ANSWER_FAILING_CHECK, 0);
    ASSERT_TRUE(client_double_send_raw(&client, reply.data(), reply.size()));
    client_double_close(&client);
    ASSERT_TRUE(e2e_wait_log("(BETA) Player0 is a possible cheater (ID #0) - kicking\n", 20000))
        << log_capture_text();
    EXPECT_EQ(double_count_commands(game, "banid"), 0);

    double_set_fault(game, DOUBLE_FAULT_NONE);
    ASSERT_TRUE(e2e_wait_command(game, "banid 5 " + std::to_string(player.won_id) + " kick", 60000))
        << e2e_all_commands(game) << log_capture_text();
    EXPECT_TRUE(e2e_wait_command(game, "kick #1", 10000)) << e2e_all_commands(game);
    EXPECT_EQ(double_count_commands(game, "say (BETA) Player0 is a possible cheater (ID #0) - kicking"), 1)
        << e2e_all_commands(game);
    EXPECT_EQ(double_count_commands(game, "banid 5 "), 1) << e2e_all_commands(game);
    EXPECT_NE(read_file("korvane.log").find("Player0 is a possible cheater"), std::string::npos);
    const std::string port = std::to_string(game->port);
    EXPECT_EQ(e2e_log_count("Game 127.0.0.1:" + port + ": banned Player0 (" +
                            std::to_string(player.won_id) +
                            ") for 5 minutes: failed check #0 [userId: 1]\n"),
              1)
        << log_capture_text();
    EXPECT_EQ(e2e_log_count("Game 127.0.0.1:" + port + ": kicked Player0 (" +
                            std::to_string(player.won_id) + "): failed check #0 [userId: 1]\n"),
              1);
    EXPECT_EQ(e2e_server_stop(w), 3);
}

// The polls that were waiting when the link went down still list the
// cheater (his kick has not gone yet); run after the login they would bring
// his record back and have him warned, banned and kicked a second time, for
// having no client.
TEST(GameLink, CheaterJudgedWhileTheLinkIsDownIsWarnedBannedAndKickedOnceWhenItAnswers25sLater) {
    E2eScene scene;
    E2eWorld* w = &scene.guard.world;
    const DoublePlayer player = e2e_veteran(0);
    ASSERT_TRUE(e2e_world_open_plain(w, 1, 50, {player}));
    GameServerDouble* game = w->games[0].get();
    double_set_kick_removes(game, true);
    ASSERT_TRUE(e2e_server_ready(w)) << log_capture_text();
    ClientDouble client;
    client_double_restart(&client, player.user_id, player.won_id);
    ASSERT_TRUE(e2e_client_handshake(&client, w->settings.client_port)) << log_capture_text();
    // The second check comes after the two quiet minutes, when a record
    // brought back would be dealt with as a player without a client.
    ASSERT_TRUE(e2e_answer_check(&client, ANSWER_CLEAN, 70000)) << log_capture_text();
    DoublePacket check;
    ASSERT_TRUE(e2e_client_wait_packet(&client, PKT_CHECK, 200000, &check)) << log_capture_text();
    double_take_commands(game);  // the authentication announcement

    double_set_fault(game, DOUBLE_FAULT_SILENT);
    ASSERT_TRUE(e2e_wait_log("Game: Rcon timed out\n", 50000)) << log_capture_text();
    ASSERT_TRUE(client_double_take_check_request(&client, check));
    std::vector<uint8_t> reply = client_double_check_reply(&client, ANSWER_FAILING_CHECK, 0);
    ASSERT_TRUE(client_double_send_raw(&client, reply.data(), reply.size()));
    client_double_close(&client);
    ASSERT_TRUE(e2e_wait_log("(BETA) Player0 is a possible cheater (ID #0) - kicking\n", 20000))
        << log_capture_text();
    e2e_pass(25000);
    EXPECT_TRUE(double_commands(game).empty()) << e2e_all_commands(game);

    double_set_fault(game, DOUBLE_FAULT_NONE);
    ASSERT_TRUE(e2e_wait_command(game, "kick #1", 60000)) << e2e_all_commands(game)
                                                           << log_capture_text();
    e2e_pass(40000);  // passes enough to warn, ban and kick a player without a client
    const std::vector<std::string> expected = {
        "say (BETA) Player0 is a possible cheater (ID #0) - kicking",
        "banid 5 " + std::to_string(player.won_id) + " kick",
        "kick #1",
    };
    EXPECT_EQ(double_commands(game), expected) << log_capture_text();
    EXPECT_FALSE(log_capture_contains("has no Korvane client")) << log_capture_text();
    EXPECT_FALSE(log_capture_contains("has left the game")) << log_capture_text();
    EXPECT_EQ(e2e_server_stop(w), 3);
}

// A game server that never answers `kick` while it answers logins and
// polls: the kick goes again after each of two fresh logins, with the polls
// run ahead of it, and is then given up with a line; the page shows the
// decision as not delivered, and the game is watched on.
TEST(GameLink, AKickTheGameServerNeverAnswersIsGivenUpAfterTwoFreshLoginsAndPollsGoOn) {
    E2eScene scene;
    E2eWorld* w = &scene.guard.world;
    const DoublePlayer player = e2e_veteran(0);  // no client
    ASSERT_TRUE(e2e_world_open_plain(w, 1, 50, {player}));
    GameServerDouble* game = w->games[0].get();
    double_set_unanswered_command(game, "kick");
    const uint16_t status_port = free_tcp_port();
    write_file("korvanesv.cfg",
               "status 127.0.0.1:" + std::to_string(status_port) + "\n" + e2e_game_section(w, 0));
    ASSERT_TRUE(e2e_server_ready(w)) << log_capture_text();
    ASSERT_TRUE(e2e_wait_command(game, "kick #1", 150000)) << e2e_all_commands(game);
    const int polls_at_kick = double_users_polls(game);
    const int challenges_at_kick = double_challenges(game);
    const std::string line = "Game 127.0.0.1:" + std::to_string(game->port) +
                             ": kick of Player0 (100000) not delivered, unanswered after two fresh "
                             "logins: no client [userId: 1]\n";
    ASSERT_TRUE(e2e_wait_log(line, 200000)) << log_capture_text();
    EXPECT_EQ(double_challenges(game) - challenges_at_kick, 2);
    EXPECT_EQ(double_count_commands(game, "kick #1"), 24);  // three exchanges of 8 attempts
    EXPECT_GE(double_users_polls(game) - polls_at_kick, 2);  // one at least after each login

    const HttpReply page = status_get(status_port, "/status.json");
    Json doc;
    std::string error;
    ASSERT_TRUE(json_parse(page.body, &doc, &error)) << error;
    // The first ban's kick was given up (he is still listed, so he may be
    // banned again meanwhile).
    const Json* ban = nullptr;
    for (const Json& d : doc["decisions"].items)
        if (d["what"].text == "banned_no_client") ban = &d;
    ASSERT_NE(ban, nullptr) << page.body;
    EXPECT_EQ((*ban)["delivered"].type, Json::BOOL);
    EXPECT_FALSE((*ban)["delivered"].boolean) << page.body;
    EXPECT_NE(status_get(status_port, "/").body.find("not delivered"), std::string::npos);
    EXPECT_EQ(e2e_server_stop(w), 3);
}

TEST(GameLink, SixtyThreePlayersWithoutClientAreEachWarnedBannedAndKickedOnce) {
    E2eScene scene;
    E2eWorld* w = &scene.guard.world;
    ASSERT_TRUE(one_quiet_game(w)) << log_capture_text();
    GameServerDouble* game = w->games[0].get();
    double_set_kick_removes(game, true);
    std::vector<DoublePlayer> crowd;
    for (int n = 0; n < 63; n++) crowd.push_back(e2e_veteran(n));
    double_set_players(game, crowd);
    const uint32_t joined = tick_ms();
    ASSERT_TRUE(e2e_wait_until(240000, [&] { return double_count_commands(game, "kick #") >= 63; }))
        << e2e_all_commands(game);
    EXPECT_LT(tick_ms() - joined, 240000u);
    e2e_pass(15000);  // a few more passes: nobody is dealt with again
    for (const DoublePlayer& p : crowd) {
        EXPECT_EQ(double_count_commands(game, "say " + p.name + " has no Korvane client"), 1) << p.name;
        EXPECT_EQ(double_count_commands(game, banid_of(p)), 1) << p.name;
        EXPECT_EQ(exact_count(game, "kick #" + std::to_string(p.user_id)), 1) << p.name;
    }
    EXPECT_FALSE(log_capture_contains("Game: Command queue full"));
    EXPECT_EQ(e2e_server_stop(w), 3);
}

TEST(GameLink, ShutdownWithUnreachableGamesTakesSeconds) {
    E2eScene scene;
    E2eWorld* w = &scene.guard.world;
    ASSERT_TRUE(e2e_world_open_plain(w, 4, 50));
    ASSERT_TRUE(e2e_server_ready(w)) << log_capture_text();
    ASSERT_TRUE(e2e_wait_log_count("Game: Rcon password accepted\n", 4, 30000)) << log_capture_text();
    for (auto& g : w->games) double_set_fault(g.get(), DOUBLE_FAULT_SILENT);
    e2e_pass(12000);  // every game is inside an exchange that will not be answered
    const uint32_t stopping = tick_ms();
    EXPECT_EQ(e2e_server_stop(w), 3);
    EXPECT_LT(tick_ms() - stopping, 3000u);
    EXPECT_FALSE(log_capture_contains("Game: Error closing thread"));
}
