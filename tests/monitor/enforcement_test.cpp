// The command queue and the enforcement pass, with a driven clock and the
// roster filled from the double's reply texts (no sockets).
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "client/client_session.h"
#include "core/timer.h"
#include "monitor/game_server.h"
#include "sim/game_server_double.h"
#include "sim/test_support.h"

namespace {

constexpr uint32_t START = 10000;
// A player without a client: the announcement's two says, the ban, the kick.
constexpr size_t NO_CLIENT_COMMANDS = 4;

struct Enforcer {
    std::atomic<uint32_t> now{START};
    std::atomic<uint32_t> ready{START};
    std::unique_ptr<GameServer> game = std::make_unique<GameServer>();
    BoundList bound{};

    Enforcer() {
        game->now = &now;
        game->ready_time = &ready;
        game->rcon_accepted.store(true);
        game->bantime_noclient = 1;
        game->download_url = "http://dl.example/client";
        queue_allocate(game.get());
        log_capture_start();
    }
    ~Enforcer() { queue_release(game.get()); }

    // One status and users poll result, then one enforcement pass 5 s later.
    void pass(const std::vector<DoublePlayer>& status, const std::vector<DoublePlayer>& users) {
        rebuild_users(game.get(), ("l" + double_users_text(users)).c_str());
        const uint32_t poll = game->status_polls_begun.fetch_add(1) + 1;
        merge_status_reply(game.get(), ("l" + double_status_text(status)).c_str());
        game->status_poll_answered.store(poll);
        pass_only();
    }
    void pass_only() {
        now.store(now.load() + 5001);
        game->next_enforcement = now.load() - 1;
        enforcement_pass(game.get(), &bound);
    }
    // Takes everything queued as "code text", the two polls of every pass
    // left out, as the monitor thread sends it.
    std::vector<std::string> taken() {
        std::vector<std::string> out;
        uint32_t w = game->queue_written.load();
        for (uint32_t r = game->queue_read.load(); r != w; r++) {
            const CommandSlot& s = game->queue[r % QUEUE_SLOTS];
            if (s.code != CMD_USERS && s.code != CMD_STATUS)
                out.push_back(std::to_string(s.code) + " " + s.text);
            if (s.code == CMD_KICK) game->kicks_sent.fetch_add(1);
        }
        game->queue_read.store(w);
        game->users_polls_waiting.store(0);
        game->status_polls_waiting.store(0);
        return out;
    }
    void after_grace() { ready.store(now.load() - 120001); }
};

using Commands = std::vector<std::string>;

}  // namespace

TEST(Enforcement, HintAtOneTwentyThenBanAndKickFromTwoMinutes) {
    Enforcer e;
    e.after_grace();
    DoublePlayer p = double_player(0, 85);  // 1:25
    e.pass({p}, {p});
    EXPECT_EQ(e.taken(),
              (Commands{"5 Player0: Please download client @ http://dl.example/client"}));
    EXPECT_TRUE(log_capture_contains("Player0: Please download client @ http://dl.example/client"));
    p.connected_seconds = 90;  // 1:30: hinted already, not yet two minutes
    e.pass({p}, {p});
    EXPECT_EQ(e.taken(), Commands{});
    p.connected_seconds = 120;
    e.pass({p}, {p});
    EXPECT_EQ(e.taken(),
              (Commands{"5 Player0 has no Korvane client and will be kicked for", "5 1 minute(s)",
                        "6 1 100000 kick", "3 #1"}));
    // Still listed once a poll begun after his kick has come back:
    // announced, banned and kicked again.
    p.connected_seconds = 125;
    e.pass({p}, {p});
    e.pass({p}, {p});
    EXPECT_EQ(e.taken().size(), NO_CLIENT_COMMANDS);
}

// A player whose address the client channel turned away within the last
// minute (a crowd or a flood there) is neither warned nor banned until his
// client has had a minute without that - for his first 10 minutes at most.
TEST(Enforcement, NoBanWhileHisAddressIsTurnedAwayUpToTenMinutes) {
    Enforcer e;
    e.after_grace();
    TurnedAway turned_away{};
    e.bound.turned_away = &turned_away;
    DoublePlayer p = double_player(0, 125);  // 10.0.0.5
    turned_away_note(&turned_away, 0x0A000006u, e.now.load());  // another's address
    e.pass({p}, {p});
    EXPECT_EQ(e.taken().size(), NO_CLIENT_COMMANDS);  // announced, banned, kicked
    DoublePlayer q = double_player(1, 125);  // 10.0.0.6
    turned_away_note(&turned_away, 0x0A000006u, e.now.load() + 5001);
    e.pass({q}, {q});
    EXPECT_EQ(e.taken(), Commands{});
    // A minute after the last refusal: warned, then banned.
    q.connected_seconds = 205;
    e.now.store(e.now.load() + 60000);
    e.pass({q}, {q});
    EXPECT_EQ(e.taken(), (Commands{"5 Player1: Please download client @ http://dl.example/client"}));
    // Refused all along: from 10 minutes on the game, banned all the same.
    DoublePlayer r = double_player(2, 595);  // 10.0.0.7
    turned_away_note(&turned_away, 0x0A000007u, e.now.load() + 5001);
    e.pass({r}, {r});
    EXPECT_EQ(e.taken(), Commands{});
    r.connected_seconds = 600;
    turned_away_note(&turned_away, 0x0A000007u, e.now.load() + 5001);
    e.pass({r}, {r});
    EXPECT_EQ(e.taken().size(), NO_CLIENT_COMMANDS);
}

TEST(Enforcement, ConnectionTimeTable) {
    struct Case {
        uint32_t seconds;
        Commands first;
        Commands second;
    };
    const std::string hint = "5 Player0: Please download client @ http://dl.example/client";
    const Commands ban = {"5 Player0 has no Korvane client and will be kicked for", "5 1 minute(s)",
                          "6 1 100000 kick", "3 #1"};
    const Case cases[] = {
        {80, {hint}, {}},    // 1:20: the hint, once
        {120, ban, {}},      // 2:00 without a hint first; his kick is then to be settled
        {190, ban, {}},      // 3:10: at once
        {210, {hint}, ban},  // 3:30: hint first, then the ban
        {75, {}, {}},        // 1:15: seconds below 20, nothing
        {3610, {}, {}},      // 1:00:10: only minutes and seconds count
        {30, {}, {}},
    };
    for (const Case& c : cases) {
        Enforcer e;
        e.after_grace();
        DoublePlayer p = double_player(0, c.seconds);
        e.pass({p}, {p});
        EXPECT_EQ(e.taken(), c.first) << c.seconds;
        e.pass({p}, {p});  // the same connection time at the next pass
        EXPECT_EQ(e.taken(), c.second) << c.seconds;
    }
}

TEST(Enforcement, NothingInTheStartGraceButPollsAreQueued) {
    Enforcer e;
    DoublePlayer p = double_player(0, 190);
    e.pass({p}, {p});
    EXPECT_EQ(e.taken(), Commands{});
    uint32_t w = e.game->queue_written.load();
    EXPECT_EQ(e.game->queue[(w - 2) % QUEUE_SLOTS].code, CMD_USERS);
    EXPECT_EQ(e.game->queue[(w - 1) % QUEUE_SLOTS].code, CMD_STATUS);
    e.ready.store(e.now.load() + 5001 - 120000);  // the grace ends exactly at the next pass
    e.pass({p}, {p});
    EXPECT_EQ(e.taken().size(), NO_CLIENT_COMMANDS);
}

TEST(Enforcement, StartGraceStaysOverAfterTwentyFiveDays) {
    // Past 2^31 ms (24.8 days) the end of the grace would compare as lying
    // ahead again, for as long once more.
    Enforcer e;
    DoublePlayer p = double_player(0, 190);
    e.now.store(e.ready.load() + 120000);
    e.pass({p}, {p});
    EXPECT_EQ(e.taken().size(), NO_CLIENT_COMMANDS);
    e.now.store(e.ready.load() + 2147483648u + 120000);
    DoublePlayer q = double_player(1, 190);
    e.pass({q}, {q});
    EXPECT_EQ(e.taken().size(), NO_CLIENT_COMMANDS);
}

TEST(Enforcement, PassRunsEveryFiveSecondsOnly) {
    Enforcer e;
    e.game->next_enforcement = e.now.load() + 20000;
    enforcement_pass(e.game.get(), &e.bound);
    EXPECT_EQ(e.game->queue_written.load(), 0u);
    e.now.store(e.now.load() + 20000);  // not past yet
    enforcement_pass(e.game.get(), &e.bound);
    EXPECT_EQ(e.game->queue_written.load(), 0u);
    e.now.store(e.now.load() + 1);
    enforcement_pass(e.game.get(), &e.bound);
    EXPECT_EQ(e.game->queue_written.load(), 2u);
    EXPECT_EQ(e.game->next_enforcement, e.now.load() + 5000);
}

TEST(Enforcement, PeriodAndStartGraceHoldAcrossTheClockWrap) {
    // The master time can put the clock just below 2^32: deadlines set
    // there land past the wrap and must still lie ahead.
    Enforcer e;
    e.now.store(4294967296u - 2000u);
    e.game->next_enforcement = timer_after(e.now.load(), 5000);
    enforcement_pass(e.game.get(), &e.bound);
    EXPECT_EQ(e.game->queue_written.load(), 0u);
    e.now.store(e.now.load() + 5000);
    enforcement_pass(e.game.get(), &e.bound);
    EXPECT_EQ(e.game->queue_written.load(), 0u);
    e.now.store(e.now.load() + 1);
    enforcement_pass(e.game.get(), &e.bound);
    EXPECT_EQ(e.game->queue_written.load(), 2u);

    Enforcer g;
    g.now.store(4294967296u - 80000u);  // startup ended 80 s before the wrap
    g.ready.store(g.now.load());
    DoublePlayer p = double_player(0, 190);
    g.pass({p}, {p});
    EXPECT_EQ(g.taken(), Commands{});  // still in the two-minute grace
    g.now.store(g.ready.load() + 120000 - 5001);
    g.pass({p}, {p});
    EXPECT_EQ(g.taken().size(), NO_CLIENT_COMMANDS);
}

TEST(Enforcement, FirstPassSetOnTheStartupClockRunsOnceTheMasterTimeIsPast) {
    // start_monitor sets the first pass 20 s after the startup clock's
    // 10000; the master time then moves the clock anywhere.
    struct Case {
        uint32_t master_now;
        bool runs;
    } cases[] = {{3600000, true},
                 {3000000000u, true},
                 {4294967296u - 80000u, true},
                 {4294967296u - 5000u, true},
                 {25000, false}};
    for (const Case& c : cases) {
        Enforcer e;
        e.game->next_enforcement = timer_after(10000, FIRST_ENFORCEMENT_DELAY_MS);
        e.now.store(c.master_now);
        enforcement_pass(e.game.get(), &e.bound);
        EXPECT_EQ(e.game->queue_written.load(), c.runs ? 2u : 0u) << c.master_now;
    }
}

TEST(Enforcement, HltvProxyIsNeverTouched) {
    Enforcer e;
    e.after_grace();
    DoublePlayer tv = double_player(0, 600), other = double_player(1, 10);
    tv.name = "HLTV Proxy";
    e.game->hltv_set = true;
    strcpy(e.game->hltvname, "HLTV Proxy");
    e.pass({tv, other}, {tv, other});
    EXPECT_EQ(e.taken(), Commands{});
    e.pass({other}, {other});  // gone from both lists, but left alone
    EXPECT_TRUE(e.game->players[0].in_use);
    EXPECT_FALSE(log_capture_contains("HLTV Proxy has left the game"));
}

TEST(Enforcement, PlayersWhoLeftAndPlayersOnlyInUsers) {
    Enforcer e;
    e.after_grace();
    DoublePlayer a = double_player(0, 10), b = double_player(1, 10), c = double_player(2, 10);
    e.pass({a, b, c}, {a, b, c});
    // b only in users: kept and reported; c in neither: has left.
    e.pass({a}, {a, b});
    EXPECT_TRUE(
        log_capture_contains("Status record doesn't exist but users record does [name: Player1] "
                             "[userId: 2] [wonId: 100001]\n"));
    EXPECT_TRUE(log_capture_contains("Player2 has left the game\n"));
    EXPECT_NE(find_player(e.game.get(), 2, 100001), nullptr);
    EXPECT_EQ(find_player(e.game.get(), 3, 100002), nullptr);
    EXPECT_EQ(e.game->player_count, 2u);
    // A player in status but missing from users is enforced all the same.
    a.connected_seconds = 190;
    e.pass({a}, {});
    EXPECT_EQ(e.taken().size(), NO_CLIENT_COMMANDS);
}

TEST(Enforcement, EmptyStatusDefersTheLeaveUntilSomeoneIsListed) {
    Enforcer e;
    DoublePlayer a = double_player(0, 10), b = double_player(1, 10);
    e.pass({a}, {a});
    e.pass({}, {});
    EXPECT_TRUE(e.game->players[0].in_use);
    e.pass({b}, {b});
    EXPECT_TRUE(log_capture_contains("Player0 has left the game\n"));
    EXPECT_FALSE(e.game->players[0].in_use);
}

TEST(Enforcement, RestartGraceAndFormerClient) {
    Enforcer e;
    e.after_grace();
    DoublePlayer p = double_player(0, 200), q = double_player(1, 70);
    e.pass({p, q}, {p, q});
    e.taken();
    {
        std::lock_guard<std::mutex> hold(e.game->roster_lock);
        find_player(e.game.get(), p.user_id, p.won_id)->restart_deadline = e.now.load() + 100000;
        find_player(e.game.get(), q.user_id, q.won_id)->had_client = true;
    }
    e.pass({p, q}, {p, q});
    EXPECT_TRUE(log_capture_contains("Player Player0 is restarting client. Skipped kick.\n"));
    EXPECT_TRUE(log_capture_contains("Player has been playing with client\n"));
    EXPECT_EQ(e.taken(), (Commands{"3 #2"}));  // the former client: a kick, no ban
    q.connected_seconds = 30;                  // minutes 0: the line only
    e.pass({q}, {q});                          // his kick is settled by a later poll
    log_capture_clear();
    e.pass({q}, {q});
    EXPECT_TRUE(log_capture_contains("Player has been playing with client\n"));
    EXPECT_EQ(e.taken(), Commands{});
}

TEST(Enforcement, APlayerWhoseKickWaitsIsLeftAloneUntilAPollBegunAfterItAnswers) {
    Enforcer e;
    e.after_grace();
    DoublePlayer p = double_player(0, 190);
    const Commands ban = {"5 Player0 has no Korvane client and will be kicked for", "5 1 minute(s)",
                          "6 1 100000 kick", "3 #1"};
    e.pass({p}, {p});
    const uint32_t banned_at = e.game->queue_written.load();
    e.pass({p}, {p});  // the kick has not gone: listings count for nothing
    e.pass({p}, {p});
    EXPECT_EQ(e.game->queue_written.load(), banned_at);
    // A poll begun before the kick went answers after it, still listing him.
    const uint32_t before_kick = e.game->status_polls_begun.fetch_add(1) + 1;
    EXPECT_EQ(e.taken(), ban);
    merge_status_reply(e.game.get(), ("l" + double_status_text({p})).c_str());
    e.game->status_poll_answered.store(before_kick);
    e.pass_only();
    EXPECT_EQ(e.taken(), Commands{});
    // The next poll lists him too: the game server kept him, so he is dealt with again.
    e.pass({p}, {p});
    EXPECT_EQ(e.taken(), ban);
    // Once a poll after that kick no longer lists him, he has left.
    e.pass({}, {});
    EXPECT_FALSE(log_capture_contains("Player0 has left the game\n"));
    e.pass({double_player(1, 10)}, {});
    EXPECT_TRUE(log_capture_contains("Player0 has left the game\n"));
    EXPECT_EQ(e.taken(), Commands{});
}

TEST(CommandQueue, PollsWaitingAtALoginAreDroppedAndFreshOnesQueuedBehindTheVerdicts) {
    Enforcer e;
    e.pass_only();  // a users and a status poll wait; then the link is lost
    EXPECT_TRUE(queue_kick(e.game.get(), 7));
    queue_fresh_login(e.game.get());  // the login once the game server answers again
    e.pass_only();
    std::vector<int> codes;
    for (uint32_t r = e.game->queue_read.load(); r != e.game->queue_written.load(); r++)
        codes.push_back(e.game->queue[r % QUEUE_SLOTS].code);
    EXPECT_EQ(codes, (std::vector<int>{CMD_USERS, CMD_STATUS, CMD_KICK, CMD_USERS, CMD_STATUS}));
    EXPECT_TRUE(run_next_command(e.game.get()));
    EXPECT_TRUE(run_next_command(e.game.get()));
    EXPECT_EQ(e.game->commands_dropped.load(), 2u);
    EXPECT_EQ(e.game->users_polls_begun.load() + e.game->status_polls_begun.load(), 0u);
    EXPECT_EQ(e.game->users_polls_waiting.load(), 1u);
    EXPECT_EQ(e.game->status_polls_waiting.load(), 1u);
    EXPECT_EQ(log_capture_text(), "");
}

TEST(CommandQueue, VerdictsWaitForTheLinkPollsDoNotCutAndNeverOverwritten) {
    Enforcer e;
    e.game->rcon_accepted.store(false);
    EXPECT_FALSE(queue_command(e.game.get(), CMD_USERS, ""));
    EXPECT_FALSE(queue_command(e.game.get(), CMD_STATUS, ""));
    EXPECT_EQ(e.game->queue_written.load(), 0u);
    EXPECT_TRUE(queue_command(e.game.get(), CMD_SAY, "x"));  // a verdict waits for the link
    EXPECT_TRUE(queue_kick(e.game.get(), 7));
    EXPECT_EQ(e.game->queue_written.load(), 2u);
    e.game->rcon_accepted.store(true);
    EXPECT_TRUE(queue_command(e.game.get(), CMD_ADDIP, std::string(200, 'a').c_str()));
    EXPECT_EQ(std::string(e.game->queue[2].text), std::string(192, 'a'));
    for (uint32_t i = 3; i < QUEUE_SLOTS; i++) queue_command(e.game.get(), CMD_KICK, "#1");
    EXPECT_EQ(queue_room(e.game.get()), 0u);
    EXPECT_FALSE(queue_command(e.game.get(), CMD_BANID, "full"));
    EXPECT_EQ(e.game->queue_written.load(), QUEUE_SLOTS);
    EXPECT_EQ(e.game->queue[0].code, CMD_SAY);
    EXPECT_EQ(e.game->commands_queued.load(), QUEUE_SLOTS);
    EXPECT_EQ(e.game->commands_dropped.load(), 1u);
    EXPECT_EQ(log_capture_text(), "Game: Command queue full\n");
}

TEST(CommandQueue, BurstOfPlayersWithoutClientLeavesWhatDoesNotFitForTheNextPass) {
    // 64 players without a client at 2:00, with most of the queue taken:
    // each gets his three commands together, once, and nothing is dropped.
    Enforcer e;
    e.after_grace();
    std::vector<DoublePlayer> players;
    for (int i = 0; i < 64; i++) players.push_back(double_player(i, 125));
    for (int i = 0; i < 200; i++) queue_command(e.game.get(), CMD_SAY, "earlier");
    e.taken();
    e.game->queue_read.store(e.game->queue_written.load() - 200);  // the 200 still wait
    log_capture_clear();
    std::map<std::string, int> count;
    std::vector<DoublePlayer> left = players;
    for (int pass = 0; pass < 8 && !left.empty(); pass++) {
        e.pass(left, left);
        Commands got = e.taken();
        std::vector<DoublePlayer> still;
        for (const DoublePlayer& p : left) {
            bool banned = false;
            for (const std::string& c : got)
                if (c == "6 1 " + std::to_string(p.won_id) + " kick") banned = true;
            if (!banned) still.push_back(p);  // kicked players leave the status
        }
        for (const std::string& c : got) count[c]++;
        left = still;
    }
    EXPECT_TRUE(left.empty());
    for (const DoublePlayer& p : players) {
        EXPECT_EQ((count["6 1 " + std::to_string(p.won_id) + " kick"]), 1) << p.name;
        EXPECT_EQ((count["3 #" + std::to_string(p.user_id)]), 1) << p.name;
    }
    EXPECT_FALSE(log_capture_contains("Game: Command queue full"));
    EXPECT_EQ(e.game->commands_dropped.load(), 0u);
}

TEST(CommandQueue, FormatsUnknownCodeAndCountReset) {
    Enforcer e;
    queue_kick(e.game.get(), 7);
    queue_ban(e.game.get(), 123456, 5);
    EXPECT_EQ(e.taken(), (Commands{"3 #7", "6 5 123456 kick"}));
    queue_command(e.game.get(), 9, "");
    EXPECT_TRUE(run_next_command(e.game.get()));
    EXPECT_EQ(log_capture_text(), "Game: Unknown CMD Id 9\n");
    EXPECT_EQ(e.game->queue_read.load(), e.game->queue_written.load());
    EXPECT_FALSE(run_next_command(e.game.get()));

    // At 2^32 - 6 an empty queue starts again at 0.
    e.game->queue_written.store(4294967290u);
    e.game->queue_read.store(4294967290u);
    queue_kick(e.game.get(), 1);
    EXPECT_EQ(e.game->queue_written.load(), 1u);
    EXPECT_EQ(e.game->queue_read.load(), 0u);
    // With a command waiting the reset waits too; the counts wrap without loss.
    e.game->queue_written.store(4294967295u);
    e.game->queue_read.store(4294967294u);
    queue_kick(e.game.get(), 2);
    queue_kick(e.game.get(), 3);
    EXPECT_EQ(e.game->queue_written.load(), 1u);
    EXPECT_EQ(e.taken().size(), 3u);
}

TEST(CommandQueue, SayTextLosesQuotesSemicolonsAndLineEnds) {
    char out[QUEUE_TEXT_SIZE];
    strip_say_text(out, sizeof out, "a \"b\"; c\r\nd;quit");
    EXPECT_STREQ(out, "a b cdquit");
}

namespace {

// The say commands queued for one announcement, in order.
Commands says_of(const std::string& text) {
    Enforcer e;
    EXPECT_TRUE(queue_command(e.game.get(), CMD_SAY, text.c_str()));
    Commands out;
    for (const std::string& c : e.taken()) out.push_back(c.substr(2));
    EXPECT_EQ(e.game->commands_queued.load(), out.size());
    return out;
}

std::string repeated(const std::string& piece, int n) {
    std::string out;
    for (int i = 0; i < n; i++) out += piece;
    return out;
}

}  // namespace

TEST(CommandQueue, LongAnnouncementsGoAsSeveralSaysCutAtBlanks) {
    const std::string url = "http://korvane.invalid/client";
    struct Case {
        std::string text;
        Commands says;
    };
    const Case cases[] = {
        // 58 bytes: one say, as before.
        {"Player0: Please download client @ http://dl.example/client",
         {"Player0: Please download client @ http://dl.example/client"}},
        // The hint: its address whole, on a say of its own.
        {"[KRV] Longer Name Here: Please download client @ " + url,
         {"[KRV] Longer Name Here: Please download client @", url}},
        {"Name: see " + url + " and then rejoin the game server please, thanks",
         {"Name: see", url, "and then rejoin the game server please, thanks"}},
        // The ban announcement keeps its unit; 63 bytes fill a say exactly.
        {"A Player With A Rather Long Name has no Korvane client and will be kicked for 1 minute(s)",
         {"A Player With A Rather Long Name has no Korvane client and will",
          "be kicked for 1 minute(s)"}},
        // A name without blanks is cut at 63 bytes.
        {"(BETA) " + std::string(250, 'L') + " is a possible cheater (ID #0) - kicking",
         {"(BETA)", std::string(63, 'L'), std::string(63, 'L'), std::string(63, 'L'),
          std::string(61, 'L'), "is a possible cheater (ID #0) - kicking"}},
        // Two-byte characters: cut after 62 bytes, not inside one.
        {repeated("\xC3\xA9", 40) + " has no Korvane client and will be kicked for 1 minute(s)",
         {repeated("\xC3\xA9", 31), repeated("\xC3\xA9", 9) + " has no Korvane client and will be kicked for",
          "1 minute(s)"}},
        // Quotes and semicolons go before the text is cut; blanks at a cut are not said.
        {"\"Quoted;\"   name" + std::string(60, ' ') + "has no Korvane client",
         {"Quoted   name", "has no Korvane client"}},
        // An address longer than a say is cut like any word.
        {"see http://" + std::string(70, 'u'),
         {"see", "http://" + std::string(56, 'u'), std::string(14, 'u')}},
    };
    for (const Case& c : cases) EXPECT_EQ(says_of(c.text), c.says) << c.text;
}

TEST(CommandQueue, HostileNamesNeverMakeASayOverSixtyThreeBytesOrCutACharacter) {
    const std::string sentence = " has no Korvane client and will be kicked for 1440 minute(s)";
    const std::string names[] = {
        repeated("\xE2\x82\xAC", 85),        // three-byte characters, no blanks
        repeated("\xF0\x9F\x98\x80", 63),    // four-byte characters
        repeated("a\xF0\x9F\x98\x80", 51),   // four-byte characters at every offset
        repeated("\xC3\xA9 ", 85),             // short words
        "x " + repeated("\xD0\x96", 120) + " y",
    };
    for (const std::string& name : names) {
        const std::string text = name + sentence;
        const Commands says = says_of(text);
        std::string joined;
        for (const std::string& say : says) {
            EXPECT_LE(say.size(), 63u) << say;
            EXPECT_FALSE(say.empty());
            EXPECT_TRUE(valid_utf8(say)) << say;
            joined += say;
        }
        EXPECT_EQ(without_blanks(joined), without_blanks(text));
    }
    // Bytes that are not UTF-8 (Latin-1, stray continuation bytes) are cut
    // where they fall; nothing is lost.
    for (const std::string& name : {std::string(100, '\xE9'), std::string(100, '\x80')}) {
        EXPECT_EQ(says_of(name), (Commands{name.substr(0, 63), name.substr(63)}));
    }
}

TEST(CommandQueue, AnAnnouncementIsQueuedWholeOrNotAtAll) {
    Enforcer e;
    const std::string text = "(BETA) " + std::string(200, 'L') + " is a possible cheater (ID #0) - kicking";
    EXPECT_EQ(say_command_count(text.c_str()), 5u);
    for (uint32_t i = 0; i < QUEUE_SLOTS - 4; i++) queue_kick(e.game.get(), 1);
    log_capture_clear();
    EXPECT_FALSE(queue_command(e.game.get(), CMD_SAY, text.c_str()));
    EXPECT_EQ(queue_room(e.game.get()), 4u);
    EXPECT_EQ(e.game->commands_dropped.load(), 5u);
    EXPECT_EQ(log_capture_text(), "Game: Command queue full\n");
    e.game->queue_read.fetch_add(1);
    EXPECT_TRUE(queue_command(e.game.get(), CMD_SAY, text.c_str()));
    EXPECT_EQ(queue_room(e.game.get()), 0u);
}

TEST(Enforcement, ALongNameIsHintedAndAnnouncedInWholeSaysAndLoggedOnce) {
    Enforcer e;
    e.after_grace();
    e.game->download_url = "http://korvane.invalid/client";
    DoublePlayer p = double_player(0, 85);
    p.name = "[KRV] A Player With A Long Name";
    e.pass({p}, {p});
    EXPECT_EQ(e.taken(), (Commands{"5 [KRV] A Player With A Long Name: Please download client @",
                                   "5 http://korvane.invalid/client"}));
    p.connected_seconds = 125;
    e.pass({p}, {p});
    EXPECT_EQ(e.taken(),
              (Commands{"5 [KRV] A Player With A Long Name has no Korvane client and will",
                        "5 be kicked for 1 minute(s)", "6 1 100000 kick", "3 #1"}));
    EXPECT_EQ(log_capture_count("[KRV] A Player With A Long Name: Please download client @ "
                                "http://korvane.invalid/client"),
              1);
    EXPECT_EQ(log_capture_count("[KRV] A Player With A Long Name has no Korvane client and will "
                                "be kicked for 1 minute(s)"),
              1);
}

TEST(BoundClients, SixtyThreeAtMost) {
    Enforcer e;
    for (uint32_t i = 0; i < MAX_CLIENTS; i++) {
        ClientSession* session = session_create();
        session->user_id = i + 1;
        EXPECT_TRUE(add_client(&e.bound, session));
    }
    ClientSession* extra = session_create();
    EXPECT_FALSE(add_client(&e.bound, extra));
    EXPECT_EQ(e.bound.count, MAX_CLIENTS);
    EXPECT_EQ(find_client(&e.bound, MAX_CLIENTS, 0), static_cast<int>(MAX_CLIENTS - 1));
    session_free(extra);
    while (e.bound.count > 0) remove_client(&e.bound, e.bound.count - 1);
}
