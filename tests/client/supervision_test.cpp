// The check cycle and the verdicts, with the client double over loopback and
// a driven clock; the report log.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#ifdef __linux__
#include <unistd.h>
#endif

#include "sim/channel_harness.h"
#include "sim/test_support.h"

namespace {

// A bound session of "Player" (user 7, WON 4242, at 127.0.0.1) whose checks
// have started, on a game with one dll and one mdl file.
struct CheckedClient {
    ChannelHarness h;
    ClientDouble d;
    ClientSession* s = nullptr;
    PlayerRecord* player = nullptr;

    CheckedClient() {
        h.add_checksum(0, "client.dll", CHECKSUM_KIND_DLL, 0x1111, 0xD11D11);
        h.add_checksum(0, "models/player.mdl", CHECKSUM_KIND_MDL, 0x2222, 0x3D13D1);
        h.add_user(0, 7, 4242, "Player");
        player = h.add_player(0, 7, 4242, "Player");
        client_double_init(&d, 7, 4242);
        d.checksums = {0xD11D11, 0x3D13D1};
        s = h.handshake(&d);
        if (!s) return;
        session_start_checks(s, "Player");
        h.take_commands();
    }

    // Runs passes at the driven time t until the double sees the request.
    bool request_at(uint32_t t) {
        h.set_now(t);
        h.pass();
        return client_double_read_check_request(&d);
    }
    void answer(CheckAnswer a, uint32_t bad = 0) {
        std::vector<uint8_t> reply = client_double_check_reply(&d, a, bad);
        client_double_send_raw(&d, reply.data(), reply.size());
        if (a == ANSWER_ZERO_STATUS || a == ANSWER_SHORT) {
            // Nothing to see in the session: give the reply a few passes.
            for (int i = 0; i < 5; i++) {
                h.pass();
                ChannelHarness::real_pause();
            }
        } else {
            h.pass_until([&] { return s->closed || s->reply_status != 0; }, 50);
        }
    }
};

}  // namespace

TEST(Supervision, CleanCycleTimings) {
    log_capture_start();
    CheckedClient c;
    ASSERT_NE(c.s, nullptr);
    const uint32_t start = c.h.now();
    // 30 s to the first request.
    c.h.set_now(start + FIRST_CHECK_DELAY_MS);
    c.h.pass();
    EXPECT_TRUE(client_double_quiet(&c.d));
    ASSERT_TRUE(c.request_at(start + FIRST_CHECK_DELAY_MS + 1));
    const uint32_t sent = start + FIRST_CHECK_DELAY_MS + 1;
    EXPECT_EQ(c.d.requested_checks, 6);
    EXPECT_EQ(c.d.requested_ids, (std::vector<uint32_t>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(c.d.requested_files, 2);
    EXPECT_EQ(c.d.requested_keys, (std::vector<uint32_t>{0x1111, 0x2222}));
    EXPECT_EQ(c.d.requested_kinds, (std::vector<uint8_t>{0, 1}));
    c.answer(ANSWER_CLEAN);
    // Judged 60 s after the request, whenever the reply came.
    c.h.set_now(sent + REPLY_WAIT_MS);
    c.h.pass();
    EXPECT_TRUE(c.h.take_commands().empty());
    c.h.set_now(sent + REPLY_WAIT_MS + 1);
    c.h.pass();
    EXPECT_EQ(c.h.take_commands(),
              (std::vector<QueuedCommand>{{CMD_SAY, "Player has been Korvane authenticated"}}));
    EXPECT_FALSE(c.s->closed);
    // The next request 130 s after the first.
    c.h.set_now(sent + CHECK_PERIOD_MS);
    c.h.pass();
    EXPECT_TRUE(client_double_quiet(&c.d));
    ASSERT_TRUE(c.request_at(sent + CHECK_PERIOD_MS + 1));
    c.answer(ANSWER_CLEAN);
    // Passing again within 420 s of the announcement: not announced again.
    c.h.set_now(sent + CHECK_PERIOD_MS + 1 + REPLY_WAIT_MS + 1);
    c.h.pass();
    EXPECT_TRUE(c.h.take_commands().empty());
    // The one announcement is logged as it was said.
    EXPECT_EQ(log_capture_count("Player has been Korvane authenticated"), 1);
}

TEST(Supervision, AnnouncedAgainOnlyAfterSevenMinutes) {
    CheckedClient c;
    ASSERT_NE(c.s, nullptr);
    c.s->file_checksums[0] = 0xD11D11;
    c.s->file_checksums[1] = 0x3D13D1;
    auto judge_clean_at = [&](uint32_t t) {
        c.s->reply_status = 1;  // a clean reply is stored
        c.h.set_now(t);
        evaluate_check_reply(c.s);
        return c.h.take_commands().size();
    };
    uint32_t t0 = c.h.now() + 1;
    EXPECT_EQ(judge_clean_at(t0), 1u);
    EXPECT_EQ(judge_clean_at(t0 + ANNOUNCE_PERIOD_MS), 0u);
    EXPECT_EQ(judge_clean_at(t0 + ANNOUNCE_PERIOD_MS + 1), 1u);
}

TEST(Supervision, SilentClientIsKickedAtTheDeadline) {
    log_capture_start();
    CheckedClient c;
    ASSERT_NE(c.s, nullptr);
    const uint32_t start = c.h.now();
    ASSERT_TRUE(c.request_at(start + FIRST_CHECK_DELAY_MS + 1));
    c.h.set_now(start + FIRST_CHECK_DELAY_MS + 1 + REPLY_WAIT_MS + 1);
    c.h.pass();
    EXPECT_EQ(log_capture_count("Player packet timeout"), 1);
    EXPECT_EQ(c.h.take_commands(),
              (std::vector<QueuedCommand>{{CMD_SAY, "Player packet timeout"}, {CMD_KICK, "#7"}}));
    DoublePacket p;
    ASSERT_TRUE(client_double_read(&c.d, &p));
    EXPECT_EQ(p.id, PKT_VERDICT);
    EXPECT_EQ(p.bytes[4], VERDICT_KICKED);
    EXPECT_TRUE(client_double_closed_by_peer(&c.d));
    // The closed session leaves the game's list on the next pass, and with
    // it his player record: the kick is on its way, and the enforcement pass
    // must not kick him again for having had a client.
    c.h.pass();
    EXPECT_EQ(c.h.bound()->count, 0u);
    std::lock_guard<std::mutex> hold(c.h.game()->roster_lock);
    EXPECT_EQ(find_player(c.h.game(), 7, 4242), nullptr);
}

TEST(Supervision, PlayerWhoseClientGoesAwayIsKickedNotCalledClientless) {
    // His client closes after an enforcement pass saw it: the record keeps
    // had_client, so the next pass kicks him without a ban or the
    // client-less announcement, and while that kick waits he is left alone.
    {
        log_capture_start();
        CheckedClient c;
        ASSERT_NE(c.s, nullptr);
        GameServer* game = c.h.game();
        c.player->minutes = 5;
        c.h.ctx->ready_time.store(c.h.now() - 200000);  // the start grace is over
        game->roster_changed = true;
        game->next_enforcement = 0;
        enforcement_pass(game, c.h.bound());
        ASSERT_TRUE(c.player->had_client);
        c.h.take_commands();
        client_double_close(&c.d);
        ASSERT_TRUE(c.h.pass_until([&] { return c.h.bound()->count == 0; }));
        for (int pass = 0; pass < 3; pass++) {
            c.player->seen = true;  // the status poll lists him still
            game->roster_changed = true;
            game->next_enforcement = 0;
            enforcement_pass(game, c.h.bound());
        }
        EXPECT_EQ(log_capture_count("Player has been playing with client\n"), 1);
        EXPECT_FALSE(log_capture_contains("has no Korvane client"));
        EXPECT_FALSE(log_capture_contains("Please download client"));
        for (const QueuedCommand& q : c.h.take_commands()) {
            EXPECT_NE(q.code, CMD_BANID) << q.text;
            EXPECT_NE(q.code, CMD_SAY) << q.text;
        }
    }
}

TEST(Supervision, VerdictsSayBanKickAndReport) {
    struct Case {
        const char* name;
        CheckAnswer answer;
        uint32_t bad;
        const char* text;  // empty: the packet-timeout kick
        const char* banid;
    };
    const Case cases[] = {
        {"first check fails", ANSWER_FAILING_CHECK, 0,
         "(BETA) Player is a possible cheater (ID #0) - kicking", "30 4242 kick"},
        {"sixth check fails", ANSWER_FAILING_CHECK, 5,
         "(BETA) Player is a possible cheater (ID #5) - kicking", "30 4242 kick"},
        {"modified dll", ANSWER_MODIFIED_FILE, 0,
         "Player is using a modified dll (client.dll) - kicking", "60 4242 kick"},
        {"modified mdl", ANSWER_MODIFIED_FILE, 1,
         "Player is using a modified mdl (models/player.mdl) - kicking", "90 4242 kick"},
        {"status word 0", ANSWER_ZERO_STATUS, 0, "", nullptr},
        {"too short", ANSWER_SHORT, 0, "", nullptr},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        ScratchDir dir;
        log_capture_start();
        CheckedClient c;
        ASSERT_NE(c.s, nullptr);
        const uint32_t sent = c.h.now() + FIRST_CHECK_DELAY_MS + 1;
        ASSERT_TRUE(c.request_at(sent));
        c.answer(k.answer, k.bad);
        c.h.set_now(sent + REPLY_WAIT_MS + 1);
        c.h.pass();
        DoublePacket p;
        ASSERT_TRUE(client_double_read(&c.d, &p));
        EXPECT_EQ(p.id, PKT_VERDICT);
        EXPECT_TRUE(client_double_closed_by_peer(&c.d));
        EXPECT_TRUE(c.d.raw.empty());  // exactly one verdict
        std::vector<QueuedCommand> commands = c.h.take_commands();
        if (!k.banid) {
            EXPECT_EQ(p.bytes[4], VERDICT_KICKED);
            EXPECT_EQ(commands, (std::vector<QueuedCommand>{{CMD_SAY, "Player packet timeout"},
                                                            {CMD_KICK, "#7"}}));
            EXPECT_EQ(read_file("korvane.log"), "");
            continue;
        }
        EXPECT_EQ(p.bytes[4], VERDICT_BANNED);
        EXPECT_EQ(commands, (std::vector<QueuedCommand>{
                                {CMD_SAY, k.text}, {CMD_BANID, k.banid}, {CMD_KICK, "#7"}}));
        EXPECT_EQ(log_capture_count(std::string(k.text) + "\n"), 1);
        std::string log = read_file("korvane.log");
        std::string tail = std::string("] \"Player\" (4242) 127.0.0.1 - ") + k.text + TEXT_LINE_END;
        ASSERT_GE(log.size(), tail.size());
        EXPECT_EQ(log.substr(log.size() - tail.size()), tail);
        EXPECT_EQ(log[0], '[');
    }
}

TEST(Supervision, LateReplyComesAfterTheKick) {
    CheckedClient c;
    ASSERT_NE(c.s, nullptr);
    const uint32_t sent = c.h.now() + FIRST_CHECK_DELAY_MS + 1;
    ASSERT_TRUE(c.request_at(sent));
    c.h.set_now(sent + REPLY_WAIT_MS + 1);
    c.h.pass();
    // The reply comes too late: the session is closed and gone.
    std::vector<uint8_t> reply = client_double_check_reply(&c.d, ANSWER_CLEAN);
    client_double_send_raw(&c.d, reply.data(), reply.size());
    c.h.pass();
    EXPECT_EQ(c.h.bound()->count, 0u);
    std::vector<QueuedCommand> commands = c.h.take_commands();
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_EQ(commands[1], (QueuedCommand{CMD_KICK, "#7"}));
}

TEST(Supervision, AcceptedChecksumPassesAnyFileAndEmptyListJudgesOnlyChecks) {
    ScratchDir dir;  // the last judgement bans and writes the report log
    CheckedClient c;
    ASSERT_NE(c.s, nullptr);
    const uint32_t accepted[] = {0xCAFE, 0xF00D};
    c.s->accepted_checksums = accepted;
    c.s->accepted_checksum_count = 2;
    c.s->reply_status = 1;
    c.s->file_checksums[0] = 0xF00D;
    c.s->file_checksums[1] = 0x3D13D1;
    evaluate_check_reply(c.s);
    EXPECT_FALSE(c.s->closed);
    c.h.game()->checksum_count = 0;
    c.s->reply_status = 1;
    c.s->file_checksums[0] = 0xBAD;
    evaluate_check_reply(c.s);
    EXPECT_FALSE(c.s->closed);
    // No accepted value by default: 0 is no pass.
    c.h.game()->checksum_count = 2;
    c.s->accepted_checksum_count = 0;
    c.s->reply_status = 1;
    c.s->file_checksums[0] = 0;
    evaluate_check_reply(c.s);
    EXPECT_TRUE(c.s->closed);
}

TEST(Supervision, UnknownNameWhenTheUsersTableForgotThePlayer) {
    log_capture_start();
    CheckedClient c;
    ASSERT_NE(c.s, nullptr);
    c.h.game()->user_count = 0;
    evaluate_check_reply(c.s);  // no reply stored
    EXPECT_EQ(log_capture_count("Unknown Name packet timeout"), 1);
}

// A clean reply judged after the users poll dropped a player who left (his
// session not yet removed) announces nobody.
TEST(Supervision, CleanReplyOfAPlayerWhoLeftIsNotAnnounced) {
    CheckedClient c;
    ASSERT_NE(c.s, nullptr);
    const uint32_t sent = c.h.now() + FIRST_CHECK_DELAY_MS + 1;
    ASSERT_TRUE(c.request_at(sent));
    c.answer(ANSWER_CLEAN);
    c.h.game()->user_count = 0;
    c.h.set_now(sent + REPLY_WAIT_MS + 1);
    c.h.pass();
    EXPECT_TRUE(c.h.take_commands().empty());
    EXPECT_FALSE(c.s->closed);
}

TEST(ReportLog, LineFormatHasNoLeadingZerosAndIsCut) {
    UtcTime when{2002, 7, 4, 9, 5, 3};
    const uint8_t ip[4] = {10, 0, 0, 5};
    char line[REPORT_LINE_SIZE];
    size_t n = format_report_line(line, &when, "Player", -5, ip, "text");
    EXPECT_EQ(std::string(line, n), "[2002.7.4 9:5:3] \"Player\" (-5) 10.0.0.5 - text\n");
    std::string long_name(250, 'n');
    n = format_report_line(line, &when, long_name.c_str(), 1, ip, "text");
    EXPECT_EQ(n, 255u);
    EXPECT_EQ(strlen(line), 255u);
    EXPECT_EQ(line[254], '\n');
}

TEST(ReportLog, AppendsInOrderAndReportsAMissingPlayer) {
    ScratchDir dir;
    log_capture_start();
    CheckedClient c;
    ASSERT_NE(c.s, nullptr);
    write_report_log(c.s, "first");
    write_report_log(c.s, "second");
    std::string log = read_file("korvane.log");
    size_t first = log.find(std::string(" - first") + TEXT_LINE_END);
    size_t second = log.find(std::string(" - second") + TEXT_LINE_END);
    ASSERT_NE(first, std::string::npos);
    ASSERT_NE(second, std::string::npos);
    EXPECT_LT(first, second);
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2);
    {
        std::lock_guard<std::mutex> hold(c.h.game()->roster_lock);
        free_player(c.h.game(), 0);
    }
    write_report_log(c.s, "third");
    EXPECT_EQ(log_capture_count("Internal error, could not find report log player info\n"), 1);
    EXPECT_EQ(read_file("korvane.log"), log);
}

#ifdef __linux__
TEST(ReportLog, WriteThatFailsIsReported) {
    ScratchDir dir;
    log_capture_start();
    CheckedClient c;
    ASSERT_NE(c.s, nullptr);
    // A full disk: the open succeeds, the buffered line fails when flushed.
    ASSERT_EQ(symlink("/dev/full", "korvane.log"), 0);
    write_report_log(c.s, "lost");
    EXPECT_EQ(log_capture_count("Client: Can't write report log\n"), 1);
}
#endif

TEST(Supervision, ClientThatStopsReadingIsClosedNotWaitedFor) {
    log_capture_start();
    CheckedClient c;
    ASSERT_NE(c.s, nullptr);
    // The double never reads: the socket buffers fill and a send would block.
    for (int i = 0; i < 200000 && !c.s->closed; i++) send_check_request(c.s);
    EXPECT_TRUE(c.s->closed);
    EXPECT_EQ(log_capture_count("Client: Send socket error\n"), 1);
}

namespace {

// The player's next session: bound under his ids (the old one, if still
// bound, is replaced) and started as the enforcement pass starts it.
ClientSession* reconnect(CheckedClient& c, ClientDouble* d) {
    client_double_init(d, 7, 4242);
    d->checksums = {0xD11D11, 0x3D13D1};
    ClientSession* s = c.h.handshake(d);
    if (!s) return nullptr;
    if (!c.h.add_player(0, 7, 4242, "Player")) return nullptr;  // the status poll lists him again
    int index = find_client(c.h.bound(), 7, 4242);
    client_start_checks(c.h.bound(), index, "Player");
    c.h.take_commands();
    return s;
}

}  // namespace

TEST(Supervision, ReconnectingBeforeEachDeadlineIsJudgedByTheFirstOne) {
    for (bool rebind : {false, true}) {
        SCOPED_TRACE(rebind ? "rebound under the same ids" : "closed and connected again");
        log_capture_start();
        CheckedClient c;
        ASSERT_NE(c.s, nullptr);
        const uint32_t sent = c.h.now() + FIRST_CHECK_DELAY_MS + 1;
        ASSERT_TRUE(c.request_at(sent));
        ClientDouble* last = &c.d;
        ClientDouble next[3];
        for (int i = 0; i < 3; i++) {
            c.h.set_now(sent + 10000 * (i + 1));
            if (!rebind) {
                client_double_close(last);
                ASSERT_TRUE(c.h.pass_until([&] { return c.h.bound()->count == 0; }));
            }
            ClientSession* s = reconnect(c, &next[i]);
            ASSERT_NE(s, nullptr);
            EXPECT_EQ(c.h.bound()->count, 1u);
            // Asked on the next pass, to be answered by the first deadline.
            c.h.advance(1);
            c.h.pass();
            ASSERT_TRUE(client_double_read_check_request(&next[i]));
            EXPECT_EQ(s->reply_deadline, sent + REPLY_WAIT_MS);
            last = &next[i];
        }
        c.h.set_now(sent + REPLY_WAIT_MS + 1);
        c.h.pass();
        EXPECT_EQ(log_capture_count("Player packet timeout"), 1);
        EXPECT_EQ(c.h.take_commands(),
                  (std::vector<QueuedCommand>{{CMD_SAY, "Player packet timeout"}, {CMD_KICK, "#7"}}));
        EXPECT_TRUE(client_double_closed_by_peer(last));
    }
}

TEST(Supervision, ReconnectedHonestClientAnswersTheKeptCheck) {
    log_capture_start();
    CheckedClient c;
    ASSERT_NE(c.s, nullptr);
    const uint32_t sent = c.h.now() + FIRST_CHECK_DELAY_MS + 1;
    ASSERT_TRUE(c.request_at(sent));
    client_double_close(&c.d);
    ASSERT_TRUE(c.h.pass_until([&] { return c.h.bound()->count == 0; }));
    ClientDouble d;
    c.h.set_now(sent + 20000);
    ClientSession* s = reconnect(c, &d);
    ASSERT_NE(s, nullptr);
    c.h.advance(1);
    c.h.pass();
    ASSERT_TRUE(client_double_read_check_request(&d));
    std::vector<uint8_t> reply = client_double_check_reply(&d, ANSWER_CLEAN);
    client_double_send_raw(&d, reply.data(), reply.size());
    ASSERT_TRUE(c.h.pass_until([&] { return s->reply_status != 0; }, 50));
    c.h.set_now(sent + REPLY_WAIT_MS + 1);
    c.h.pass();
    EXPECT_EQ(c.h.take_commands(),
              (std::vector<QueuedCommand>{{CMD_SAY, "Player has been Korvane authenticated"}}));
    EXPECT_FALSE(s->closed);
    // The cycle goes on from the kept request's time.
    EXPECT_EQ(s->next_check_request, sent + 20000 + 1 + CHECK_PERIOD_MS);
    EXPECT_EQ(s->reply_deadline, 0u);
}

TEST(Supervision, PlayerWhoNeverComesBackIsLeftToTheClientlessRules) {
    log_capture_start();
    CheckedClient c;
    ASSERT_NE(c.s, nullptr);
    const uint32_t sent = c.h.now() + FIRST_CHECK_DELAY_MS + 1;
    ASSERT_TRUE(c.request_at(sent));
    client_double_close(&c.d);
    ASSERT_TRUE(c.h.pass_until([&] { return c.h.bound()->count == 0; }));
    c.h.set_now(sent + REPLY_WAIT_MS + 1);
    c.h.pass();
    EXPECT_EQ(c.h.take_commands(), std::vector<QueuedCommand>{});
    EXPECT_EQ(log_capture_count("Player packet timeout"), 0);
    // Back after more than a check period past the deadline: the record is
    // stale, and a new cycle starts as for any client.
    c.h.set_now(sent + REPLY_WAIT_MS + CHECK_PERIOD_MS + 1);
    ClientDouble d;
    ClientSession* s = reconnect(c, &d);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->next_check_request, c.h.now() + FIRST_CHECK_DELAY_MS);
    EXPECT_EQ(s->kept_reply_deadline, 0u);
}

TEST(Supervision, ReconnectingBeforeTheFirstRequestDoesNotPutItOff) {
    log_capture_start();
    CheckedClient c;
    ASSERT_NE(c.s, nullptr);
    const uint32_t start = c.h.now();
    c.h.set_now(start + FIRST_CHECK_DELAY_MS - 1000);
    client_double_close(&c.d);
    ASSERT_TRUE(c.h.pass_until([&] { return c.h.bound()->count == 0; }));
    ClientDouble d;
    c.h.set_now(start + FIRST_CHECK_DELAY_MS + 5000);
    ClientSession* s = reconnect(c, &d);
    ASSERT_NE(s, nullptr);
    // The request that was due 5 s ago goes out on the next pass, with the
    // usual reply time.
    c.h.advance(1);
    c.h.pass();
    ASSERT_TRUE(client_double_read_check_request(&d));
    EXPECT_EQ(s->reply_deadline, c.h.now() + REPLY_WAIT_MS);
}

TEST(Supervision, AnsweredCheckOfASessionThatGoesAwayIsJudgedAsItGoes) {
    // A client that answers and then cuts its connection, binds again, or
    // leaves the game before the deadline leaves its answer unjudged unless
    // the answer is judged as the session goes: doing so after each answer
    // would never be judged, and its next session would be asked only a
    // period later.
    enum Going { CLOSED, REBOUND, LEFT_THE_GAME };
    const char* const going_names[] = {"closed", "rebound", "left the game"};
    for (Going going : {CLOSED, REBOUND, LEFT_THE_GAME}) {
        for (CheckAnswer answer : {ANSWER_FAILING_CHECK, ANSWER_CLEAN}) {
            SCOPED_TRACE(std::string(going_names[going]) +
                         (answer == ANSWER_CLEAN ? ", clean" : ", failing"));
            ScratchDir dir;
            log_capture_start();
            CheckedClient c;
            ASSERT_NE(c.s, nullptr);
            const uint32_t sent = c.h.now() + FIRST_CHECK_DELAY_MS + 1;
            ASSERT_TRUE(c.request_at(sent));
            c.answer(answer, 2);
            ASSERT_NE(c.s->reply_status, 0u);
            c.h.set_now(sent + 10000);
            ClientDouble next;
            if (going == REBOUND) {
                client_double_init(&next, 7, 4242);
                ASSERT_NE(c.h.handshake(&next), nullptr);
            } else if (going == CLOSED) {
                client_double_close(&c.d);
                ASSERT_TRUE(c.h.pass_until([&] { return c.h.bound()->count == 0; }));
            } else {
                // Neither the status nor the users table lists him any more;
                // the next enforcement pass sees him gone.
                GameServer* game = c.h.game();
                {
                    std::lock_guard<std::mutex> hold(game->roster_lock);
                    c.player->seen = false;
                    game->user_count = 0;
                    game->roster_changed = true;
                }
                game->next_enforcement = c.h.now() - 1;
                c.h.loop_pass();
                ASSERT_EQ(log_capture_count("Player has left the game\n"), 1) << log_capture_text();
                ASSERT_EQ(c.h.bound()->count, 0u) << log_capture_text();
            }
            // The new binding's key offer asked for the users table; that aside:
            std::vector<QueuedCommand> commands = c.h.take_commands();
            std::erase_if(commands, [](const QueuedCommand& q) {
                return q.code == CMD_USERS || q.code == CMD_STATUS;
            });
            if (answer == ANSWER_FAILING_CHECK) {
                const char* text = "(BETA) Player is a possible cheater (ID #2) - kicking";
                EXPECT_EQ(commands, (std::vector<QueuedCommand>{
                                        {CMD_SAY, text}, {CMD_BANID, "30 4242 kick"}, {CMD_KICK, "#7"}}));
                EXPECT_EQ(log_capture_count(std::string(text) + "\n"), 1);
                const std::string report = read_file("korvane.log");
                EXPECT_NE(report.find(std::string("\"Player\" (4242) 127.0.0.1 - ") + text),
                          std::string::npos)
                    << report;
                continue;
            }
            // A clean answer counts as given: nothing is said or queued, and
            // the player's next session is asked as any new one is.
            EXPECT_EQ(commands, std::vector<QueuedCommand>{});
            EXPECT_EQ(read_file("korvane.log"), "");
            if (going == LEFT_THE_GAME) {
                DoublePacket verdict;
                ASSERT_TRUE(client_double_read(&c.d, &verdict));
                EXPECT_EQ(verdict.id, PKT_VERDICT);
                EXPECT_EQ(verdict.bytes[4], VERDICT_LEFT);
                continue;
            }
            ClientDouble again;
            ClientSession* s = reconnect(c, &again);
            ASSERT_NE(s, nullptr);
            EXPECT_EQ(s->kept_reply_deadline, 0u);
            EXPECT_EQ(s->next_check_request, sent + 10000 + FIRST_CHECK_DELAY_MS);
            EXPECT_EQ(log_capture_count("Player packet timeout"), 0);
        }
    }
}
