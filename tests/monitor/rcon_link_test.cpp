// The rcon link over real UDP on loopback against the game-server double,
// with the time-scaled clock: login, refused passwords, lost links, split and
// faulty replies, sv_contact, and commands reaching the game server.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "client/client_session.h"
#include "core/timer.h"
#include "monitor/game_server.h"
#include "monitor/rcon_test_game.h"
#include "sim/game_server_double.h"
#include "sim/test_support.h"

namespace {

// Every wait of the link lasts 1/20 as long: a 3.2 s reply wait is 160 ms.
constexpr uint32_t TIME_SCALE = 20;

struct Link : ::testing::Test {
    GameServerDouble server;
    std::atomic<uint32_t> now{10000};
    std::atomic<uint32_t> ready{10000};
    std::unique_ptr<GameServer> game = std::make_unique<GameServer>();

    void SetUp() override {
        ASSERT_TRUE(rcon_test_game_open(game.get(), &server, TIME_SCALE, &now, &ready, 1));
        strcpy(game->host, "127.0.0.1");
        strcpy(game->password, "secret");
        game->port = server.port;
        ASSERT_TRUE(open_rcon_socket(game.get(), 0));
        ASSERT_TRUE(queue_allocate(game.get()));
    }
    void TearDown() override {
        stop_monitor(game.get());
        double_stop(&server);
    }
    void login() {
        ASSERT_TRUE(connect_rcon(game.get()));
        game->link_up.store(true);
        ASSERT_TRUE(game->rcon_accepted.load());
    }
    void run_queue() {
        while (run_next_command(game.get())) {
        }
    }
};

}  // namespace

TEST_F(Link, LoginWritesContactMarker) {
    login();
    EXPECT_EQ(double_sv_contact(&server), "{KORVANE REQ}{1.2.3.4}");
    EXPECT_TRUE(log_capture_contains("Game: Rcon password accepted\n"));
    EXPECT_TRUE(log_capture_contains("Game: Got challengeid [id: 123456789]\n"));
    EXPECT_EQ(game->challenge, 123456789u);
    EXPECT_FALSE(log_capture_contains("secret"));
}

TEST_F(Link, HostNameIsResolvedFirst) {
    strcpy(game->host, "localhost");
    login();
    EXPECT_TRUE(log_capture_contains("Game: Resolving localhost\n"));
}

TEST_F(Link, LostLinkTimesOutAfterEightAttemptsAndReloginRewritesContact) {
    login();
    double_set_fault(&server, DOUBLE_FAULT_SILENT);
    uint32_t started = tick_ms();
    EXPECT_EQ(rcon_command(game.get(), "status", ""), nullptr);
    uint32_t took = tick_ms() - started;
    EXPECT_GE(took, 8u * (3200 + 2000));  // 8 waits of 32 polls of 100 ms, each then 2000 ms
    EXPECT_LT(took, 8u * (3200 + 2000) + 20000);
    EXPECT_FALSE(game->link_up.load());
    EXPECT_TRUE(log_capture_contains("Game: Rcon timed out\n"));

    // The game server comes back with a new challenge and the admin's contact text.
    double_set_fault(&server, DOUBLE_FAULT_NONE);
    double_new_challenge(&server);
    double_set_sv_contact(&server, "mail admin@x {KORVANE REQ}{9.9.9.9}");
    log_capture_clear();
    game->next_link_attempt = 0;
    EXPECT_TRUE(monitor_step(game.get()));
    EXPECT_TRUE(game->link_up.load());
    EXPECT_TRUE(game->rcon_accepted.load());
    EXPECT_EQ(double_sv_contact(&server), "mail admin@x {KORVANE REQ}{1.2.3.4}");
    EXPECT_EQ(double_challenges(&server), 2);
}

TEST_F(Link, StaleChallengeLosesLinkAndLoginAndMonitorLogsInAgain) {
    login();
    double_new_challenge(&server);
    EXPECT_EQ(rcon_command(game.get(), "status", ""), nullptr);
    EXPECT_TRUE(log_capture_contains("Game: Error\n"));
    EXPECT_FALSE(game->link_up.load());
    EXPECT_FALSE(game->rcon_accepted.load());
    EXPECT_TRUE(monitor_step(game.get()));
    EXPECT_TRUE(game->rcon_accepted.load());
    EXPECT_EQ(double_challenges(&server), 2);
}

TEST_F(Link, PauseSetOnTheStartupClockEndsWhenTheMasterTimeArrives) {
    // A login that failed while startup waited for the master time set its
    // 10 s pause on the startup clock; the master time 3000000000 lies 2^31
    // and more past it, which a bare signed difference reads as far ahead.
    double_set_password(&server, "other");
    EXPECT_FALSE(connect_rcon(game.get()));
    game->next_link_attempt = timer_after(now.load(), 10000);
    now.store(3000000000u);
    int requests_before = double_requests(&server);
    EXPECT_TRUE(monitor_step(game.get()));  // a fresh login, refused
    EXPECT_EQ(double_requests(&server), requests_before + 2);
    EXPECT_EQ(double_challenges(&server), 2);
}

TEST_F(Link, QueueLockIsFreeDuringAnExchange) {
    // The main thread takes the roster lock and then tries the queue lock;
    // the monitor thread must not hold the queue lock while it waits for a
    // reply (and takes the roster lock to merge it).
    login();
    double_set_fault(&server, DOUBLE_FAULT_SILENT);  // the exchange waits out its reply time
    queue_command(game.get(), CMD_SAY, "hello");
    int before = double_requests(&server);
    std::atomic<bool> done{false};
    std::thread consumer([&] {
        run_next_command(game.get());
        done.store(true);
    });
    while (double_requests(&server) == before && !done.load()) std::this_thread::yield();
    bool taken = game->queue_lock.try_lock();
    bool during_exchange = !done.load();
    if (taken) game->queue_lock.unlock();
    consumer.join();
    EXPECT_TRUE(during_exchange);
    EXPECT_TRUE(taken);
    EXPECT_EQ(game->queue_read.load(), 1u);  // a say goes once, answered or not
    EXPECT_TRUE(game->link_up.load());       // one lost reply: the next command finds out
}

TEST_F(Link, PausesHoldAcrossTheClockWrap) {
    // 8 s before the wrap, the 10 s pause after a refused login ends past it.
    now.store(4294967296u - 8000u);
    double_set_password(&server, "other");
    EXPECT_FALSE(connect_rcon(game.get()));
    game->next_link_attempt = timer_after(now.load(), 10000);
    int requests_before = double_requests(&server);
    EXPECT_TRUE(monitor_step(game.get()));
    now.store(now.load() + 10000);
    EXPECT_TRUE(monitor_step(game.get()));
    EXPECT_EQ(double_requests(&server), requests_before);
    now.store(now.load() + 1);
    EXPECT_TRUE(monitor_step(game.get()));  // a fresh login, refused again
    EXPECT_EQ(double_requests(&server), requests_before + 2);
    EXPECT_EQ(game->next_link_attempt, now.load() + 20000);
}

TEST_F(Link, RefusedPasswordIsRetriedWithFreshChallengesAtGrowingPausesAndFewLines) {
    double_set_password(&server, "other");
    game->next_link_attempt = 0;
    // Pauses after each refused login: 10 s doubling to 5 minutes.
    const uint32_t pauses[] = {10000, 20000, 40000, 80000, 160000, 300000, 300000, 300000};
    int challenges = 0;
    for (uint32_t pause : pauses) {
        EXPECT_TRUE(monitor_step(game.get()));
        EXPECT_EQ(double_challenges(&server), ++challenges);
        EXPECT_FALSE(game->rcon_accepted.load());
        EXPECT_EQ(game->link_state.load(), LINK_PASSWORD_REFUSED);
        ASSERT_EQ(game->next_link_attempt, now.load() + pause);
        EXPECT_TRUE(monitor_step(game.get()));  // within the pause: nothing sent
        EXPECT_EQ(double_challenges(&server), challenges);
        now.store(now.load() + pause + 1);
    }
    EXPECT_FALSE(log_capture_contains("secret"));
    // The first refusal, and one line with the count after 10 minutes.
    const std::string where = "[ip: 127.0.0.1] [port: " + std::to_string(server.port) + "]";
    EXPECT_EQ(log_capture_count("Game: Error, bad rcon password " + where + "\n"), 1);
    EXPECT_EQ(log_capture_count("Game: Error, rcon password still refused " + where +
                                " [refusals: 7 in 10 minutes]\n"),
              1);
    EXPECT_FALSE(log_capture_contains("Game: Error\n"));
    EXPECT_EQ(double_count_commands(&server, ""), 0);

    double_set_password(&server, "secret");
    EXPECT_TRUE(monitor_step(game.get()));
    EXPECT_TRUE(game->rcon_accepted.load());
    EXPECT_EQ(game->link_state.load(), LINK_LOGGED_IN);
    EXPECT_TRUE(log_capture_contains(
        "Game: Rcon password accepted again [ip: 127.0.0.1] [port: " + std::to_string(server.port) +
        "] [refusals: 8 in 20 minutes]\n"));
    EXPECT_EQ(double_sv_contact(&server), "{KORVANE REQ}{1.2.3.4}");
}

TEST_F(Link, StaleChallengeRefusedWithBadLeadsToAFreshLoginAtOnce) {
    // A game server that restarted answers the old challenge with "lBad":
    // the monitor logs in again with a new challenge, enforcement on
    // throughout, and the command that was refused goes again.
    login();
    double_set_fault(&server, DOUBLE_FAULT_STALE_SAYS_BAD);
    double_new_challenge(&server);
    log_capture_clear();
    const CommandSubject bob{"Bob", 7, 100000, "failed check #3"};
    queue_ban(game.get(), 100000, 1, &bob);
    EXPECT_TRUE(run_next_command(game.get()));
    EXPECT_FALSE(game->link_up.load());
    EXPECT_TRUE(game->rcon_accepted.load());
    EXPECT_EQ(game->queue_read.load(), 0u);  // still waiting
    EXPECT_TRUE(monitor_step(game.get()));   // fresh login
    EXPECT_EQ(double_challenges(&server), 2);
    EXPECT_TRUE(game->link_up.load());
    EXPECT_TRUE(game->rcon_accepted.load());
    EXPECT_TRUE(monitor_step(game.get()));  // it waits for the polls of the next pass
    EXPECT_EQ(double_count_commands(&server, "banid 1 100000 kick"), 0);
    now.store(now.load() + 6001);           // none came: the ban goes again
    EXPECT_TRUE(monitor_step(game.get()));
    EXPECT_EQ(double_count_commands(&server, "banid 1 100000 kick"), 1);
    EXPECT_FALSE(log_capture_contains("bad rcon password"));
    // Logged once, as it first went, though it went twice.
    EXPECT_EQ(log_capture_count("Game 127.0.0.1:" + std::to_string(server.port) +
                                ": banned Bob (100000) for 1 minute: failed check #3 [userId: 7]\n"),
              1);
}

TEST_F(Link, FaultyRepliesTable) {
    login();
    struct Case {
        int fault;
        const char* logged;
        bool link_up;
    };
    const Case cases[] = {
        {DOUBLE_FAULT_TRASH, "Game: Recieved trash from rcon\n", true},  // flags unchanged
        {DOUBLE_FAULT_NO_TERMINATOR, "Game: Rcon timed out\n", false},   // never complete
        {DOUBLE_FAULT_FOREIGN, "Game: Rcon timed out\n", false},         // other sender dropped
    };
    for (const Case& c : cases) {
        log_capture_clear();
        game->link_up.store(true);
        game->rcon_accepted.store(true);
        double_set_fault(&server, c.fault);
        EXPECT_EQ(rcon_command(game.get(), "sv_contact", ""), nullptr) << c.fault;
        EXPECT_TRUE(log_capture_contains(c.logged)) << c.fault;
        EXPECT_EQ(game->link_up.load(), c.link_up) << c.fault;
        EXPECT_TRUE(game->rcon_accepted.load()) << c.fault;
    }
}

TEST_F(Link, DatagramLargerThanTheSpaceLeftIsSkipped) {
    login();
    NetAddress to{};
    ASSERT_TRUE(parse_dotted_ipv4("127.0.0.1", &to.ip));
    to.port = game->local_address.port;
    const std::string big(REPLY_SIZE + 1, 'x');
    // From another port it never reaches the drain.
    ASSERT_EQ(udp_send_to(server.foreign_socket, &to, big.data(), big.size()),
              static_cast<int>(big.size()));
    log_capture_clear();
    drain_socket(game.get());
    EXPECT_EQ(log_capture_text(), "");
    ASSERT_EQ(udp_send_to(server.socket, &to, big.data(), big.size()),
              static_cast<int>(big.size()));
    const std::string reply = std::string(4, '\xFF') + "lok\n" + std::string(2, '\0');
    ASSERT_EQ(udp_send_to(server.socket, &to, reply.data(), reply.size()),
              static_cast<int>(reply.size()));
    reply_clear(game.get());
    drain_socket(game.get());
    EXPECT_EQ(log_capture_text(), "");
    ASSERT_NE(reply_complete(game.get()), nullptr);
    EXPECT_STREQ(reply_complete(game.get()), "lok\n");
}

TEST_F(Link, DrainEndsAfterOneSecondWhateverArrives) {
    // Even the game server's own address (spoofed, say) cannot hold the
    // monitor thread in one drain: a few bytes every real millisecond keep
    // the socket readable at every look.
    login();
    std::atomic<bool> stop{false};
    std::thread flood([&] {
        NetAddress to{};
        parse_dotted_ipv4("127.0.0.1", &to.ip);
        to.port = game->local_address.port;
        for (int i = 0; i < 20000 && !stop.load(); i++) {
            for (int k = 0; k < 5; k++) udp_send_to(server.socket, &to, "x", 1);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    reply_clear(game.get());
    uint32_t started = tick_ms();
    drain_socket(game.get());
    uint32_t took = tick_ms() - started;
    stop.store(true);
    flood.join();
    EXPECT_GE(took, 1000u);  // server milliseconds
    EXPECT_LT(took, 1500u);
    EXPECT_GT(game->reply_length, 0u);
}

TEST_F(Link, GameServerDownIsATimeOutNotAReadError) {
    // Nothing listens on the port: the connected socket hears of it (port
    // unreachable), which is no datagram and no socket error.
    NetAddress closed{};
    SocketHandle s = udp_bind(0, &closed);
    ASSERT_NE(s, INVALID_SOCKET_HANDLE);
    net_close(s);
    game->port = closed.port;
    EXPECT_FALSE(connect_rcon(game.get()));
    EXPECT_FALSE(log_capture_contains("Game: Read socket error"));
}

TEST_F(Link, UdpTrickleFromAnotherPortDoesNotDelayBans) {
    login();
    // Another port sends a small datagram every real millisecond (far more,
    // at this time scale, than a drain's 50 ms pause could take).
    std::atomic<bool> stop{false};
    std::thread trickle([&] {
        NetAddress to{};
        parse_dotted_ipv4("127.0.0.1", &to.ip);
        to.port = game->local_address.port;
        for (int i = 0; i < 20000 && !stop.load(); i++) {
            udp_send_to(server.foreign_socket, &to, "x", 1);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    uint32_t started = tick_ms();
    queue_ban(game.get(), 100000, 1);
    queue_kick(game.get(), 1);
    run_queue();
    uint32_t took = tick_ms() - started;
    stop.store(true);
    trickle.join();
    EXPECT_EQ(double_count_commands(&server, "banid 1 100000"), 1);
    EXPECT_EQ(double_count_commands(&server, "kick #1"), 1);
    EXPECT_LT(took, 3000u);  // server milliseconds: a few exchanges, nothing more
}

TEST_F(Link, SplitRepliesAreReadWhole) {
    login();
    double_set_players(&server, {double_player(0, 10), double_player(1, 20), double_player(2, 30)});
    double_set_fault(&server, DOUBLE_FAULT_SPLIT);
    ASSERT_TRUE(poll_status(game.get()));
    EXPECT_EQ(game->player_count, 3u);
    ASSERT_TRUE(poll_users(game.get()));
    EXPECT_EQ(game->user_count, 3u);
}

TEST_F(Link, AKickNeverAnsweredIsGivenUpAfterTwoFreshLoginsWhilePollsGoOn) {
    platform_set_time_scale(100);
    login();
    double_set_unanswered_command(&server, "kick");
    const CommandSubject subject{"Player0", 1, 100000, "failed check #0"};
    ASSERT_TRUE(queue_kick(game.get(), 1, &subject));
    ASSERT_TRUE(queue_command(game.get(), CMD_SAY, "after"));
    // The monitor thread's turns, 100 ms of the clock each, with a status
    // poll queued every 5 s when none waits, as the enforcement pass does.
    uint32_t answered_before_give_up = 0;
    for (int turn = 0; turn < 2000 && double_count_commands(&server, "say after") == 0; turn++) {
        now.store(now.load() + 100);
        if (turn % 50 == 0 && game->rcon_accepted.load() && game->status_polls_waiting.load() == 0)
            queue_command(game.get(), CMD_STATUS, "");
        if (!log_capture_contains("not delivered"))
            answered_before_give_up = game->status_poll_answered.load();
        monitor_step(game.get());
    }
    const std::string line = "Game 127.0.0.1:" + std::to_string(server.port) +
                             ": kick of Player0 (100000) not delivered, unanswered after two fresh "
                             "logins: failed check #0 [userId: 1]\n";
    EXPECT_EQ(log_capture_count(line), 1) << log_capture_text();
    // The first login, two fresh ones, and one after the last attempt lost the link.
    EXPECT_EQ(double_challenges(&server), 4);
    EXPECT_EQ(double_count_commands(&server, "kick #1"), 24);  // three exchanges of 8 attempts
    EXPECT_GE(answered_before_give_up, 2u);  // after each fresh login a poll went ahead of it
    EXPECT_EQ(double_count_commands(&server, "say after"), 1);
    EXPECT_EQ(game->kicks_sent.load(), 1u);
    EXPECT_EQ(game->undelivered_written.load(), 1u);
    EXPECT_EQ(game->undelivered[0].user_id, 1u);
}

TEST_F(Link, OnALinkThatLosesEveryOtherReplyEachAnnouncementIsSaidOnce) {
    login();
    double_set_lose_every_other_reply(&server, true);
    for (uint32_t n = 1; n <= 3; n++) {
        ASSERT_TRUE(queue_command(game.get(), CMD_SAY, ("announcement " + std::to_string(n)).c_str()));
        ASSERT_TRUE(queue_kick(game.get(), n));
    }
    for (int turn = 0; turn < 200 && game->queue_read.load() != game->queue_written.load(); turn++)
        monitor_step(game.get());
    for (uint32_t n = 1; n <= 3; n++) {
        const std::string id = std::to_string(n);
        EXPECT_EQ(double_count_commands(&server, "say announcement " + id), 1);
        EXPECT_GE(double_count_commands(&server, "kick #" + id), 1);  // a kick may go again
    }
}

TEST_F(Link, ThirtyTwoPlayerStatusInTwoDatagrams) {
    login();
    std::vector<DoublePlayer> players;
    for (int i = 0; i < 32; i++) players.push_back(double_player(i, 100 + i));
    ASSERT_GT(double_status_text(players).size(), 1399u);  // the double sends it in pieces
    ASSERT_LT(double_status_text(players).size(), 2 * 1399u);
    double_set_players(&server, players);
    ASSERT_TRUE(poll_status(game.get()));
    EXPECT_EQ(game->player_count, 32u);
    EXPECT_NE(find_player(game.get(), 1, 100000), nullptr);   // from the first piece
    EXPECT_NE(find_player(game.get(), 32, 100031), nullptr);  // from the second
}

TEST_F(Link, CommandsReachTheGameServer) {
    login();
    queue_command(game.get(), CMD_SAY, "Bad \"name\"; quit\r\nnext");
    queue_kick(game.get(), 7);
    queue_ban(game.get(), 123456, 5);
    run_queue();
    EXPECT_EQ(
        double_commands(&server),
        (std::vector<std::string>{"say Bad name quitnext", "kick #7", "banid 5 123456 kick"}));
    EXPECT_EQ(game->commands_queued.load(), 3u);
    EXPECT_EQ(game->commands_sent.load(), 3u);
    // A command whose datagram would not fit 256 bytes is not sent.
    log_capture_clear();
    int before = double_requests(&server);
    EXPECT_EQ(rcon_command(game.get(), "say", std::string(240, 'x').c_str()), nullptr);
    EXPECT_TRUE(
        log_capture_contains("Game: Error, command say does not fit one datagram, not sent\n"));
    EXPECT_EQ(double_requests(&server), before);
}

TEST_F(Link, HighByteNamedPlayerIsStillEnforced) {
    login();
    DoublePlayer p = double_player(0, 190);
    p.name = "\xC3\xA9l\xE8ve\xFF";
    double_set_players(&server, {p});
    ready.store(now.load() - 120001);
    ASSERT_TRUE(poll_users(game.get()));
    ASSERT_TRUE(poll_status(game.get()));
    now.store(now.load() + 1);
    game->next_enforcement = 0;
    BoundList no_clients{};
    enforcement_pass(game.get(), &no_clients);
    run_queue();
    EXPECT_EQ(double_count_commands(&server, "say " + p.name + " has no Korvane client"), 1);
    EXPECT_EQ(double_count_commands(&server, "banid 1 100000 kick"), 1);
    EXPECT_EQ(double_count_commands(&server, "kick #1"), 1);
}

TEST_F(Link, NameHoldingThePrefixBytesIsPlainText) {
    // Four 0xFF bytes mark the start of a datagram. A player's name may hold
    // them too: it must neither hide the players before it, nor hide
    // itself from the roster, nor fail the whole reply (which drops the
    // login and stops every check and kick on the game).
    for (const char* tail : {"cheat", "", "lfake"}) {
        SCOPED_TRACE(tail);
        login();
        DoublePlayer before = double_player(0, 190);
        DoublePlayer named = double_player(1, 190);
        named.name = std::string("x\xFF\xFF\xFF\xFF") + tail;
        double_set_players(&server, {before, named});
        {
            std::lock_guard<std::mutex> hold(game->roster_lock);
            game->player_count = 0;
            for (PlayerRecord& r : game->players) r = PlayerRecord{};
        }
        ASSERT_TRUE(poll_status(game.get())) << log_capture_text();
        EXPECT_TRUE(game->rcon_accepted.load());
        EXPECT_TRUE(game->link_up.load());
        ASSERT_TRUE(poll_users(game.get()));
        std::lock_guard<std::mutex> hold(game->roster_lock);
        EXPECT_NE(find_player(game.get(), 1, 100000), nullptr);
        PlayerRecord* p = find_player(game.get(), 2, 100001);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(std::string(p->name), named.name);
        EXPECT_EQ(game->user_count, 2u);
    }
}

TEST_F(Link, ContactEdgeCases) {
    struct Case {
        std::string current;
        std::string after;
        const char* logged;
    };
    const std::string m = "{KORVANE REQ}{1.2.3.4}";
    const Case cases[] = {
        {"abc", m, nullptr},
        {"a{KORVANE REQ}{1.1.1.1}b{KORVANE REQ}{2.2.2.2}", "ab" + m, nullptr},
        {"x {KORVANE REQ} rest", "x {KORVANE REQ} rest", "Game: Error, adding sv_contact error\n"},
        {std::string(383, 'a'), std::string(383, 'a'), "Game: sv_contact record size overflow\n"},
        // Readable, but the rewritten value would not fit the command datagram.
        {std::string(200, 'b'), std::string(200, 'b'), "Game: sv_contact record size overflow\n"},
    };
    for (const Case& c : cases) {
        log_capture_clear();
        double_set_sv_contact(&server, c.current);
        EXPECT_TRUE(connect_rcon(game.get())) << c.current;  // the login stands
        EXPECT_EQ(double_sv_contact(&server), c.after) << c.current;
        if (c.logged) {
            EXPECT_TRUE(log_capture_contains(c.logged)) << c.current;
            EXPECT_TRUE(log_capture_contains("Game: Error, adding sv_contact error\n"))
                << c.current;
        }
    }
}

TEST_F(Link, SilentServerFailsLoginAndRetriesAfterTenSeconds) {
    double_set_fault(&server, DOUBLE_FAULT_SILENT);
    EXPECT_TRUE(monitor_step(game.get()));
    EXPECT_FALSE(game->link_up.load());
    EXPECT_EQ(game->next_link_attempt, now.load() + 10000);
    EXPECT_EQ(game->link_state.load(), LINK_NO_ANSWER);
    EXPECT_EQ(game->link_state_since.load(), now.load());
    EXPECT_TRUE(monitor_step(game.get()));
    EXPECT_EQ(double_challenges(&server), 1);
    now.store(now.load() + 10001);
    EXPECT_TRUE(monitor_step(game.get()));
    EXPECT_EQ(double_challenges(&server), 2);
    game->thread_state.store(THREAD_STOP_REQUESTED);
    EXPECT_FALSE(monitor_step(game.get()));
}

TEST_F(Link, ChallengeWaitTakesOnlyTheGameServersChallenge) {
    // Datagrams that reach the monitor in the challenge wait before the
    // game server's reply (held back 60 ms): a forged refusal, a challenge
    // with a high-bit character, and a stranger's challenge.
    const std::string refusal = double_print_datagram("Bad rcon_password.\n");
    const std::string high_bit = std::string(4, '\xFF') + "challenge rcon 5\xE9\n" + '\0';
    const std::string stranger = std::string(4, '\xFF') + "challenge rcon 5\n" + '\0';
    struct Sent { bool from_stranger; std::string bytes; };
    struct Case {
        const char* what;
        bool answers;
        std::vector<Sent> sent;
        const char* logged;  // nullptr: neither challenge line
    };
    const Case cases[] = {
        {"all before the reply", true,
         {{false, refusal}, {false, high_bit}, {true, stranger}}, nullptr},
        {"high bit, no reply", false, {{false, high_bit}}, "Game: Unvalid string from rcon\n"},
        {"refusal, no reply", false, {{false, refusal}}, "Couldn't not parse challenge message\n"},
        {"stranger, no reply", false, {{true, stranger}}, nullptr},
    };
    double_set_reply_timing(&server, 60, 1, 0);
    NetAddress to{};
    parse_dotted_ipv4("127.0.0.1", &to.ip);
    to.port = game->local_address.port;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        log_capture_clear();
        game->link_up.store(true);
        double_set_fault(&server, c.answers ? DOUBLE_FAULT_NONE : DOUBLE_FAULT_SILENT);
        const int challenges = double_challenges(&server);
        std::thread sender([&] {
            for (int i = 0; i < 5000 && double_challenges(&server) == challenges; i++)
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            for (const Sent& d : c.sent)
                udp_send_to(d.from_stranger ? server.foreign_socket : server.socket, &to,
                            d.bytes.data(), d.bytes.size());
        });
        const bool logged_in = connect_rcon(game.get());
        sender.join();
        EXPECT_EQ(logged_in, c.answers);
        if (c.answers) {
            EXPECT_EQ(game->challenge, 123456789u);
            EXPECT_EQ(game->link_state.load(), LINK_LOGGED_IN);
        } else {
            EXPECT_EQ(game->link_state.load(), LINK_NO_ANSWER);
            // Only a wait that heard nothing of the game server loses the link.
            EXPECT_EQ(game->link_up.load(), c.logged != nullptr);
        }
        for (const char* line :
             {"Game: Unvalid string from rcon\n", "Couldn't not parse challenge message\n"})
            EXPECT_EQ(log_capture_contains(line), c.logged && strcmp(c.logged, line) == 0) << line;
    }
}

TEST_F(Link, PortInUseIsRefused) {
    auto other = std::make_unique<GameServer>();
    log_capture_clear();
    EXPECT_FALSE(open_rcon_socket(other.get(), game->local_address.port));
    EXPECT_EQ(log_capture_text(),
              "Game: Unable to bind port " + std::to_string(game->local_address.port) + "\n");
    EXPECT_FALSE(other->rcon_socket_open);
}

// A datagram the system will not send is said with the game and the
// system's reason: here to the broadcast address, which a socket without
// the broadcast option may not send to.
TEST_F(Link, SendErrorNamesTheGameAndTheCause) {
    game->server_address = NetAddress{0xFFFFFFFFu, game->port};
    log_capture_clear();
    send_oob(game.get(), "challenge rcon");
    // The reason is the system's ("Permission denied", or "Network is
    // unreachable" where no route leads there).
    const std::string prefix = "Game 127.0.0.1:" + std::to_string(game->port) + ": Send socket error: ";
    const std::string logged = log_capture_text();
    EXPECT_EQ(logged.substr(0, prefix.size()), prefix) << logged;
    EXPECT_GT(logged.size(), prefix.size() + 3) << logged;
    EXPECT_EQ(logged.back(), '\n');
}

// The wide tick is the 32-bit one without its wrap.
TEST(Tick, WideTickHoldsTheNarrowOne) {
    const uint64_t wide = tick_ms_wide();
    const uint32_t narrow = tick_ms();
    const uint64_t later = tick_ms_wide();
    EXPECT_LE(wide, later);
    EXPECT_LE(static_cast<uint32_t>(narrow - static_cast<uint32_t>(wide)), 100u * platform_time_scale());
}

TEST_F(Link, LateAndSecondRepliesAnswerNoLaterCommand) {
    login();
    double_set_players(&server, {double_player(0, 190)});
    auto seen_and_listed = [&] {
        std::lock_guard<std::mutex> hold(game->roster_lock);
        PlayerRecord* p = find_player(game.get(), 1, 100000);
        return p && p->seen && game->user_count == 1 && game->users[0].won_id == 100000;
    };
    ASSERT_TRUE(poll_users(game.get()));

    // A status reply 3.5 s late: the retry takes the first attempt's reply,
    // and the second attempt's comes after the command is done.
    double_set_reply_timing(&server, 3500, 1, 0);
    ASSERT_TRUE(poll_status(game.get()));
    double_set_reply_timing(&server, 0, 1, 0);
    sleep_ms(4000);  // the late reply now waits on the socket
    ASSERT_TRUE(poll_users(game.get()));
    EXPECT_TRUE(seen_and_listed()) << "a status reply taken for users empties the users table";

    // Every reply twice, 200 ms apart.
    double_set_reply_timing(&server, 0, 2, 200);
    ASSERT_TRUE(poll_users(game.get()));
    sleep_ms(300);
    {
        std::lock_guard<std::mutex> hold(game->roster_lock);
        game->players[0].seen = false;
    }
    ASSERT_TRUE(poll_status(game.get()));
    EXPECT_TRUE(seen_and_listed()) << "a users reply taken for status lists nobody";
    EXPECT_TRUE(game->rcon_accepted.load());
}

TEST_F(Link, ForgedDatagramsFromTheGameServersAddressDoNotStopCommands) {
    // An attacker who spoofs the game server's address and port: refusals
    // at 20 a second, or 1300-byte prints that fill the reply buffer.
    struct Case { const char* what; std::string forged; uint32_t interval_ms; };
    const Case cases[] = {
        {"refusals", double_print_datagram("Bad rcon_password.\n"), 50},
        {"oversize prints", double_print_datagram(std::string(1300, 'x')), 10},
    };
    int kick_base = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        login();
        log_capture_clear();
        double_forge(&server, c.forged, c.interval_ms);
        for (int i = 1; i <= 10; i++) queue_kick(game.get(), static_cast<uint32_t>(kick_base + i));
        for (int turn = 0; turn < 200 && game->queue_read.load() != game->queue_written.load();
             turn++) {
            now.store(now.load() + 20000);  // no pause holds the test up
            monitor_step(game.get());
        }
        double_forge(&server, "", 0);
        EXPECT_GT(double_forged_sent(&server), 0);
        for (int i = 1; i <= 10; i++)
            EXPECT_GE(double_count_commands(&server, "kick #" + std::to_string(kick_base + i)), 1) << i;
        EXPECT_EQ(game->queue_read.load(), game->queue_written.load()) << log_capture_text();
        EXPECT_FALSE(log_capture_contains("Game: Read socket error"));
        kick_base += 10;
    }
}

TEST_F(Link, ARefusalBesideOtherPrintsIsForgedAndLeftOut) {
    // A game server answers with its output or its refusal, never both.
    const std::string bad = double_print_datagram("Bad rcon_password.\n");
    struct Case { std::vector<std::string> datagrams; const char* text; };
    const Case cases[] = {
        {{bad}, "lBad rcon_password.\n"},                           // a refusal alone is one
        {{bad, double_print_datagram("")}, "l"},                    // an empty reply after it
        {{double_print_datagram("out\n"), bad}, "lout\n"},          // output before it
        {{bad, double_print_datagram("out\n"), bad}, "lout\n"},
        {{double_print_datagram("Bad luck, two lines\nsecond\n")}, "lBad luck, two lines\nsecond\n"},
    };
    for (const Case& c : cases) {
        reply_clear(game.get());
        for (const std::string& d : c.datagrams)
            ASSERT_TRUE(reply_append(game.get(), reinterpret_cast<const uint8_t*>(d.data()), d.size()));
        const char* text = reply_complete(game.get());
        ASSERT_NE(text, nullptr) << c.text;
        EXPECT_STREQ(text, c.text);
    }
}
