// A later master time moves the server clock forward while timers run: a
// reply on its way, a pending key exchange, a restart grace and the start
// grace keep their real lengths. The clock is driven through
// server_set_clock (elapsed ms plus clock_offset, which the update thread
// would write); the client double talks over loopback.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "sim/channel_harness.h"
#include "sim/test_support.h"

namespace {

constexpr uint32_t HOUR_MS = 3600000;

// The harness's clock as elapsed ms plus clock_offset.
struct DrivenClock {
    ChannelHarness* h;
    uint32_t elapsed;
    explicit DrivenClock(ChannelHarness* harness)
        : h(harness), elapsed(harness->now() - harness->ctx->clock_offset.load()) {}
    // The pass at `real` ms after the harness's start, on whatever offset holds.
    void pass_at(uint32_t real) {
        server_set_clock(h->ctx, elapsed + real);
        h->pass();
    }
    // What the update thread does with a later master time.
    void jump(uint32_t ms = HOUR_MS) {
        h->ctx->clock_offset.store(h->ctx->clock_offset.load() + ms);
    }
};

}  // namespace

// The check request went out; the clock jumps 10 s later, by 80 s (past the
// reply deadline, short of the next request) or by an hour (past both). An
// answer that comes after the jump is judged clean at the real deadline and
// the next request comes 130 s after the first; without one the client is
// kicked "packet timeout" 60 s after the request, not at the jump.
TEST(ClockJump, AwaitedReplyKeepsItsSixtySeconds) {
    struct Case {
        uint32_t jump;
        bool answers;
    } cases[] = {{80000, true}, {80000, false}, {HOUR_MS, true}, {HOUR_MS, false}};
    for (const Case& k : cases) {
        const bool answers = k.answers;
        SCOPED_TRACE(testing::Message() << k.jump << (answers ? " answers" : " silent"));
        log_capture_start();
        ChannelHarness h;
        h.add_checksum(0, "client.dll", CHECKSUM_KIND_DLL, 0x1111, 0xD11D11);
        h.add_user(0, 7, 4242, "Player");
        h.add_player(0, 7, 4242, "Player");
        ClientDouble d;
        client_double_init(&d, 7, 4242);
        d.checksums = {0xD11D11};
        ClientSession* s = h.handshake(&d);
        ASSERT_NE(s, nullptr);
        DrivenClock clock(&h);
        clock.pass_at(0);
        session_start_checks(s, "Player");
        h.take_commands();
        const uint32_t sent = FIRST_CHECK_DELAY_MS + 1;
        clock.pass_at(sent);
        ASSERT_TRUE(client_double_read_check_request(&d));

        clock.jump(k.jump);
        clock.pass_at(sent + 10000);
        EXPECT_FALSE(s->closed);
        EXPECT_TRUE(h.take_commands().empty());
        EXPECT_EQ(s->reply_deadline, h.now() - 10000 + REPLY_WAIT_MS);
        if (answers) {
            std::vector<uint8_t> reply = client_double_check_reply(&d, ANSWER_CLEAN);
            client_double_send_raw(&d, reply.data(), reply.size());
            ASSERT_TRUE(h.pass_until([&] { return s->reply_status != 0; }, 50));
        }
        clock.pass_at(sent + REPLY_WAIT_MS);
        EXPECT_FALSE(s->closed);
        EXPECT_TRUE(h.take_commands().empty());
        clock.pass_at(sent + REPLY_WAIT_MS + 1);
        if (answers) {
            EXPECT_FALSE(s->closed);
            EXPECT_EQ(
                h.take_commands(),
                (std::vector<QueuedCommand>{{CMD_SAY, "Player has been Korvane authenticated"}}));
            EXPECT_EQ(log_capture_count("Player packet timeout"), 0);
            clock.pass_at(sent + CHECK_PERIOD_MS);
            EXPECT_TRUE(client_double_quiet(&d, 20));
            clock.pass_at(sent + CHECK_PERIOD_MS + 1);
            EXPECT_TRUE(client_double_read_check_request(&d));
        } else {
            EXPECT_TRUE(s->closed);
            EXPECT_EQ(log_capture_count("Player packet timeout"), 1);
        }
    }
}

// A pending session jumped over 2 s after its last step still has the rest
// of its 5 s for the next one (silent), or of its 15 s in all (its session
// key waits for its player's listing).
TEST(ClockJump, PendingTimeOutCountsRealTime) {
    for (bool keyed : {true, false}) {
        SCOPED_TRACE(keyed);
        log_capture_start();
        ChannelHarness h;
        ClientDouble d;
        client_double_init(&d, 1, 1);
        ClientSession* s = nullptr;
        if (keyed) {
            ASSERT_TRUE(h.handshake_to_session_key(&d));
            s = h.ctx->clients->pending[0];
            std::vector<uint8_t> key = client_double_session_key(&d);
            client_double_send_raw(&d, key.data(), key.size());
            ASSERT_TRUE(h.pass_until([&] { return s->key_opened; }));
        } else {
            ASSERT_TRUE(client_double_connect(&d, h.port));
            ASSERT_TRUE(h.pass_until([&] { return h.pending_count() == 1; }));
            s = h.ctx->clients->pending[0];
        }
        const uint32_t limit = keyed ? PENDING_TIMEOUT_MS : STEP_TIMEOUT_MS;
        DrivenClock clock(&h);
        clock.elapsed -= h.now() - s->connect_time;  // real time counts from the connection
        clock.pass_at(2000);
        clock.jump();
        clock.pass_at(2000);
        clock.pass_at(limit);
        EXPECT_EQ(log_capture_count("Client timeout...\n"), 0);
        EXPECT_FALSE(s->closed);
        clock.pass_at(limit + 1);
        EXPECT_EQ(log_capture_count("Client timeout...\n"), 1);
    }
}

// The two minutes after startup in which nobody without a client is kicked,
// and a patched player's 100 s restart grace granted 30 s in, both jumped
// over after 50 s: Newcomer, who never had a client, is kicked at 120 s;
// Veteran, restarting his, at 130 s.
TEST(ClockJump, StartAndRestartGraceKeepTheirLength) {
    log_capture_start();
    ChannelHarness h;
    PlayerRecord* veteran = h.add_player(0, 7, 4242, "Veteran");
    PlayerRecord* newcomer = h.add_player(0, 8, 4343, "Newcomer");
    veteran->minutes = 5;
    veteran->had_client = true;
    newcomer->minutes = 5;
    newcomer->hint_sent = true;
    h.ctx->ready_time.store(h.now());

    DrivenClock clock(&h);
    // The kicks queued by an enforcement pass at `real` ms.
    auto enforce_at = [&](uint32_t real) {
        server_set_clock(h.ctx, clock.elapsed + real);
        {
            std::lock_guard<std::mutex> hold(h.game()->roster_lock);
            veteran->seen = newcomer->seen = true;
            h.game()->roster_changed = true;
        }
        h.game()->next_enforcement = 0;
        enforcement_pass(h.game(), h.bound());
        std::vector<std::string> kicks;
        for (const QueuedCommand& c : h.take_commands())
            if (c.code == CMD_KICK) kicks.push_back(c.text);
        return kicks;
    };
    using Kicks = std::vector<std::string>;
    EXPECT_EQ(enforce_at(30000), Kicks{});
    char name[PLAYER_NAME_SIZE];
    ASSERT_TRUE(roster_grant_restart(h.game(), 7, 4242, timer_after(h.now(), 100000), name));
    EXPECT_EQ(enforce_at(50000), Kicks{});
    clock.jump();
    EXPECT_EQ(enforce_at(50000), Kicks{});
    EXPECT_EQ(enforce_at(119999), Kicks{});
    EXPECT_EQ(enforce_at(120000), Kicks{"#8"});
    EXPECT_EQ(enforce_at(129999), Kicks{});  // the newcomer's kick is still to be settled
    EXPECT_EQ(log_capture_count("Player Veteran is restarting client. Skipped kick.\n"), 5);
    EXPECT_EQ(enforce_at(130000), Kicks{"#7"});
}
