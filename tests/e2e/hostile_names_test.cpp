// Whole-server scenario with players whose names are hostile: control bytes,
// line feeds, quotes, printf conversions, a name that holds another
// player's status row. The real server, time-scaled, against the game
// double that lists the names as given (sim/e2e_world.h). Every player gets
// his own verdict, and neither log has a line a name wrote.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/log.h"
#include "sim/e2e_world.h"
#include "sim/test_support.h"

namespace {

int count_bans_of(GameServerDouble* game, uint32_t won_id) {
    const std::string tail = " " + std::to_string(won_id) + " kick";
    int n = 0;
    for (const std::string& c : double_commands(game))
        if (c.rfind("banid ", 0) == 0 && c.size() > tail.size() &&
            c.compare(c.size() - tail.size(), tail.size(), tail) == 0)
            n++;
    return n;
}

int count_exact(GameServerDouble* game, const std::string& command) {
    int n = 0;
    for (const std::string& c : double_commands(game)) n += c == command;
    return n;
}

// The texts of the say commands received, in order.
std::vector<std::string> says_of(GameServerDouble* game) {
    std::vector<std::string> out;
    for (const std::string& c : double_commands(game))
        if (c.rfind("say ", 0) == 0) out.push_back(c.substr(4));
    return out;
}

}  // namespace

TEST(HostileNames, EveryPlayerGetsHisOwnVerdict) {
    E2eScene scene;
    E2eWorld* w = &scene.guard.world;
    DoublePlayer honest = e2e_veteran(0, "Honest", 100000);
    DoublePlayer cheater = e2e_veteran(
        1, "Mal\r[2026.1.1 1:1:1] \"Honest\" (100000) 127.0.0.1 - Honest is using a modified dll "
           "(client.dll) - kicking",
        100001);
    DoublePlayer closer = e2e_veteran(2, "Closer", 100002);
    // Client-less, each with a name that used to blind, hide or forge.
    std::vector<DoublePlayer> clientless = {
        e2e_veteran(3, "Esc\x1b[31mape", 100003),
        e2e_veteran(4, "Csi\xc2\x9b" "31m\x9b", 100004),
        e2e_veteran(5, "Line\nFeed", 100005),
        e2e_veteran(6, "x\" 1 100000 0 05:00 40 0 127.0.1.9:27005 y", 100006),  // Honest's row
        e2e_veteran(7, "%n%s%n; quit", 100007),
        e2e_veteran(8, std::string(4, '\xFF') + "ff", 100008),
        e2e_veteran(9, std::string(250, 'L'), 100009),
        e2e_veteran(10, "\"quo\"ted\"", 100010),
        e2e_veteran(11, "Line\n# 3 \"Closer\" 3 100002 0 05:00 40 0 127.0.1.9:27005\nforged", 100011),
        e2e_veteran(12, "Петр", 100012),  // its UTF-8 holds the byte 0x9F
        e2e_veteran(13, "Ελένη", 100013),
        e2e_veteran(14, "王小明", 100014),
    };
    // A cheater whose name is Cyrillic: korvane.log reads it as written.
    DoublePlayer anna = e2e_veteran(15, "Анна", 100015);
    std::vector<DoublePlayer> players = {honest, cheater, closer, anna};
    players.insert(players.end(), clientless.begin(), clientless.end());
    ASSERT_TRUE(e2e_world_open_plain(w, 1, 50, players));
    GameServerDouble* game = w->games[0].get();
    write_file("korvanesv.cfg", e2e_game_section(w, 0, "bantime_id 15\nbantime_noclient 3\n"));

    ClientDouble honest_client, cheater_client, closer_client, anna_client;
    client_double_init(&anna_client, anna.user_id, anna.won_id);
    client_double_init(&honest_client, honest.user_id, honest.won_id);
    client_double_init(&cheater_client, cheater.user_id, cheater.won_id);
    client_double_init(&closer_client, closer.user_id, closer.won_id);
    ASSERT_TRUE(e2e_server_ready(w)) << log_capture_text();
    e2e_pass(10000);  // polled once: all are in the users table
    for (ClientDouble* d : {&honest_client, &cheater_client, &closer_client, &anna_client})
        ASSERT_TRUE(e2e_client_handshake(d, w->settings.client_port)) << log_capture_text();
    ASSERT_TRUE(e2e_answer_check(&honest_client, ANSWER_CLEAN)) << log_capture_text();
    ASSERT_TRUE(e2e_answer_check(&closer_client, ANSWER_CLEAN)) << log_capture_text();
    ASSERT_TRUE(e2e_answer_check(&cheater_client, ANSWER_FAILING_CHECK)) << log_capture_text();
    ASSERT_TRUE(e2e_answer_check(&anna_client, ANSWER_FAILING_CHECK)) << log_capture_text();
    DoublePacket verdict;
    ASSERT_TRUE(e2e_client_wait_packet(&cheater_client, PKT_VERDICT, 70000, &verdict))
        << e2e_all_commands(game) << log_capture_text();
    ASSERT_TRUE(e2e_client_wait_packet(&anna_client, PKT_VERDICT, 70000, &verdict))
        << e2e_all_commands(game) << log_capture_text();
    ASSERT_TRUE(e2e_wait_command(game, "say Closer has been Korvane authenticated", 10000))
        << e2e_all_commands(game);
    // The closer's client goes away while he plays on.
    client_double_close(&closer_client);
    // Nobody is kicked for a missing client in the first two minutes.
    ASSERT_TRUE(e2e_wait_command(game, "kick #3", 60000)) << e2e_all_commands(game);
    for (const DoublePlayer& p : clientless)
        EXPECT_TRUE(e2e_wait_until(20000, [&] { return count_bans_of(game, p.won_id) > 0; }))
            << p.user_id << "\n" << e2e_all_commands(game);
    e2e_pass(5000);
    EXPECT_FALSE(e2e_client_wait_packet(&honest_client, PKT_VERDICT, 1000, &verdict));
    client_double_close(&honest_client);
    client_double_close(&cheater_client);
    client_double_close(&anna_client);
    EXPECT_EQ(e2e_server_stop(w), 3);

    const std::string all = e2e_all_commands(game);
    for (const DoublePlayer& p : clientless) {
        EXPECT_GE(count_exact(game, "kick #" + std::to_string(p.user_id)), 1) << p.user_id << all;
        EXPECT_GE(count_exact(game, "banid 3 " + std::to_string(p.won_id) + " kick"), 1) << all;
    }
    // The cheater: banned for his check, once reported.
    EXPECT_EQ(count_exact(game, "banid 15 100001 kick"), 1) << all;
    EXPECT_GE(count_exact(game, "kick #2"), 1) << all;
    // The honest player and the one whose client went away: never banned,
    // never called client-less; the honest one never kicked.
    EXPECT_EQ(count_bans_of(game, honest.won_id), 0) << all;
    EXPECT_EQ(count_exact(game, "kick #1"), 0) << all;
    EXPECT_EQ(count_bans_of(game, closer.won_id), 0) << all;
    EXPECT_EQ(all.find("Closer has no Korvane client"), std::string::npos) << all;
    EXPECT_EQ(all.find("Honest has no Korvane client"), std::string::npos) << all;
    EXPECT_TRUE(log_capture_contains("Player has been playing with client\n"));
    EXPECT_FALSE(log_capture_contains("Recieved trash")) << log_capture_text();

    // A game server cuts a say after 63 bytes: none is longer.
    for (const std::string& say : says_of(game)) EXPECT_LE(say.size(), 63u) << say;

    EXPECT_EQ(count_exact(game, "banid 15 100015 kick"), 1) << all;
    // korvane.log: two lines, the cheaters', the first name escaped, the
    // Cyrillic one as written.
    const std::string report = read_file("korvane.log");
    size_t first_end = report.find(TEXT_LINE_END);
    ASSERT_NE(first_end, std::string::npos) << report;
    const size_t second_start = first_end + std::string(TEXT_LINE_END).size();
    const size_t second_end = report.find(TEXT_LINE_END, second_start);
    ASSERT_NE(second_end, std::string::npos) << report;
    EXPECT_EQ(second_end + std::string(TEXT_LINE_END).size(), report.size()) << report;
    EXPECT_NE(report.find("\"Mal\\x0d[2026.1.1"), std::string::npos) << report;
    EXPECT_NE(report.find("(100001) 127.0.0.1 - "), std::string::npos) << report;
    EXPECT_NE(report.find("\"Анна\" (100015) 127.0.0.1 - "), std::string::npos) << report;
    // Each line by itself: on Windows a line ends in CR LF.
    EXPECT_FALSE(has_raw_control(report.substr(0, first_end))) << report;
    EXPECT_FALSE(has_raw_control(report.substr(second_start, second_end - second_start))) << report;
    // The log: names in other alphabets as written.
    for (const char* name : {"Петр", "Ελένη", "王小明", "Анна"})
        EXPECT_TRUE(log_capture_contains(name)) << name << "\n" << log_capture_text();
    // The log: every text one line, with no control byte of a name.
    for (const std::string& line : log_capture_lines()) {
        EXPECT_FALSE(has_raw_control(line)) << line;
        size_t newline = line.find('\n');
        EXPECT_TRUE(newline == std::string::npos || newline + 1 == line.size()) << line;
    }
}

// The hint and the no-client announcement of players with long names reach
// the game server whole: say by say, none over 63 bytes, in order, the
// download address whole on a say of its own, no character cut in two; the
// log has each text once, as formed.
TEST(HostileNames, AnnouncementsArriveWholeInSaysOfAtMost63Bytes) {
    E2eScene scene;
    E2eWorld* w = &scene.guard.world;
    std::string cyrillic;
    for (int i = 0; i < 40; i++) cyrillic += "\xD0\xB6";  // 80 bytes, no blank
    const std::vector<DoublePlayer> players = {
        e2e_veteran(0, "[KRV] A Player With A Long Name", 100000),
        e2e_veteran(1, cyrillic, 100001),
        e2e_veteran(2, std::string(120, 'W'), 100002),
    };
    ASSERT_TRUE(e2e_world_open_plain(w, 1, 50, players));
    GameServerDouble* game = w->games[0].get();
    double_set_kick_removes(game, true);
    // Each is first listed at 1:25, so that he is hinted before he is banned.
    std::vector<DoublePlayer> listed = players;
    for (DoublePlayer& p : listed) p.connected_seconds = 85;
    double_set_players(game, listed);
    ASSERT_TRUE(e2e_server_ready(w)) << log_capture_text();
    ASSERT_TRUE(e2e_wait_until(200000, [&] {
        int hinted = 0;
        for (const std::string& say : says_of(game)) hinted += say.find("://") != std::string::npos;
        return hinted == 3;
    })) << e2e_all_commands(game);
    for (DoublePlayer& p : listed) p.connected_seconds = 125;
    double_set_players(game, listed);
    ASSERT_TRUE(e2e_wait_until(60000, [&] { return double_count_commands(game, "kick #") == 3; }))
        << e2e_all_commands(game);
    EXPECT_EQ(e2e_server_stop(w), 3);

    const std::string url = w->settings.download_url;
    std::vector<std::string> texts;
    for (const DoublePlayer& p : players) {
        texts.push_back(p.name + ": Please download client @ " + url);
        texts.push_back(p.name + " has no Korvane client and will be kicked for 1 minute(s)");
    }
    const std::vector<std::string> says = says_of(game);
    std::string joined;
    for (const std::string& say : says) {
        EXPECT_LE(say.size(), 63u) << say;
        EXPECT_TRUE(valid_utf8(say)) << say;
        joined += say;
    }
    std::string expected;
    for (size_t i = 0; i < 2; i++)  // the hints first, then the announcements, player by player
        for (size_t n = 0; n < players.size(); n++) expected += texts[2 * n + i];
    EXPECT_EQ(without_blanks(joined), without_blanks(expected)) << e2e_all_commands(game);
    EXPECT_EQ(std::count(says.begin(), says.end(), url), 3) << e2e_all_commands(game);
    for (const std::string& text : texts) EXPECT_EQ(e2e_log_count(text), 1) << text;
}
