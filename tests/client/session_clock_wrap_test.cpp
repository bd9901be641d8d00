// Session timers across the 2^32 wrap of the server clock: the master time
// can put `now` anywhere, so every deadline of a session may land past the
// wrap. With the client double over loopback and a driven clock.
#include <gtest/gtest.h>

#include <string>

#include "sim/channel_harness.h"
#include "sim/test_support.h"
#include "sim/update_server_double.h"
#include "update/updater.h"

namespace {

constexpr uint32_t WRAP_MINUS(uint32_t ms) { return static_cast<uint32_t>(0x100000000ull - ms); }

// Start times of a check cycle: far from the wrap; the reply deadline past
// it (the master time 80 s below 2^32); the first request past it; the
// announcement period across it.
const uint32_t CYCLE_STARTS[] = {100000, WRAP_MINUS(80000), WRAP_MINUS(20000), WRAP_MINUS(400000)};

// A bound session of "Player" (user 7, WON 4242) whose checks started at
// `start`, on a game with one dll.
struct WrapClient {
    ChannelHarness h;
    ClientDouble d;
    ClientSession* s = nullptr;

    explicit WrapClient(uint32_t start) {
        h.add_checksum(0, "client.dll", CHECKSUM_KIND_DLL, 0x1111, 0xD11D11);
        h.add_user(0, 7, 4242, "Player");
        h.add_player(0, 7, 4242, "Player");
        client_double_init(&d, 7, 4242);
        d.checksums = {0xD11D11};
        h.set_now(start);
        s = h.handshake(&d);
        if (!s) return;
        h.set_now(start);
        session_start_checks(s, "Player");
        h.take_commands();
    }
    void pass_at(uint32_t t) {
        h.set_now(t);
        h.pass();
    }
};

}  // namespace

TEST(SessionClockWrap, HonestClientIsAuthenticatedAndSilentOneKickedOnTime) {
    for (uint32_t start : CYCLE_STARTS) {
        SCOPED_TRACE(start);
        log_capture_start();
        WrapClient c(start);
        ASSERT_NE(c.s, nullptr);
        const uint32_t sent = start + FIRST_CHECK_DELAY_MS + 1;
        c.pass_at(sent - 1);
        EXPECT_TRUE(client_double_quiet(&c.d, 20));
        c.pass_at(sent);
        ASSERT_TRUE(client_double_read_check_request(&c.d));
        std::vector<uint8_t> reply = client_double_check_reply(&c.d, ANSWER_CLEAN);
        client_double_send_raw(&c.d, reply.data(), reply.size());
        ASSERT_TRUE(c.h.pass_until([&] { return c.s->reply_status != 0; }, 50));
        c.pass_at(sent + REPLY_WAIT_MS);
        EXPECT_TRUE(c.h.take_commands().empty());
        EXPECT_FALSE(c.s->closed);
        c.pass_at(sent + REPLY_WAIT_MS + 1);
        EXPECT_EQ(c.h.take_commands(),
                  (std::vector<QueuedCommand>{{CMD_SAY, "Player has been Korvane authenticated"}}));
        EXPECT_FALSE(c.s->closed);
        EXPECT_EQ(log_capture_count("Player packet timeout"), 0);

        // The next request 130 s after the first; this time no answer.
        c.pass_at(sent + CHECK_PERIOD_MS);
        EXPECT_TRUE(client_double_quiet(&c.d, 20));
        const uint32_t second = sent + CHECK_PERIOD_MS + 1;
        c.pass_at(second);
        ASSERT_TRUE(client_double_read_check_request(&c.d));
        c.pass_at(second + REPLY_WAIT_MS);
        EXPECT_FALSE(c.s->closed);
        c.pass_at(second + REPLY_WAIT_MS + 1);
        EXPECT_TRUE(c.s->closed);
        EXPECT_EQ(log_capture_count("Player packet timeout"), 1);
    }
}

TEST(SessionClockWrap, AnnouncementPeriodHoldsAcrossTheWrap) {
    WrapClient c(100000);
    ASSERT_NE(c.s, nullptr);
    c.s->file_checksums[0] = 0xD11D11;
    auto judge_clean_at = [&](uint32_t t) {
        c.s->reply_status = 1;
        c.h.set_now(t);
        evaluate_check_reply(c.s);
        return c.h.take_commands().size();
    };
    const uint32_t t0 = WRAP_MINUS(1000);
    EXPECT_EQ(judge_clean_at(t0), 1u);
    EXPECT_EQ(judge_clean_at(t0 + 500), 0u);   // the period ends past the wrap
    EXPECT_EQ(judge_clean_at(t0 + 1001), 0u);  // just past the wrap
    EXPECT_EQ(judge_clean_at(t0 + ANNOUNCE_PERIOD_MS), 0u);
    EXPECT_EQ(judge_clean_at(t0 + ANNOUNCE_PERIOD_MS + 1), 1u);
}

TEST(SessionClockWrap, PendingTimeoutCountsFromTheConnection) {
    for (uint32_t connected : {100000u, WRAP_MINUS(10000), WRAP_MINUS(15000)}) {
        SCOPED_TRACE(connected);
        log_capture_start();
        ChannelHarness h;
        h.set_now(connected);
        ClientDouble d;
        client_double_init(&d, 1, 1);
        ASSERT_TRUE(h.handshake_to_session_key(&d));
        ASSERT_EQ(h.ctx->clients->pending[0]->connect_time, connected);
        // A session key whose player nobody lists yet: the client has done
        // every step, so only the 15 s limit applies.
        std::vector<uint8_t> key = client_double_session_key(&d);
        client_double_send_raw(&d, key.data(), key.size());
        ASSERT_TRUE(h.pass_until([&] { return h.ctx->clients->pending[0]->key_opened; }));
        h.set_now(connected + 5001);
        h.pass();
        h.set_now(connected + PENDING_TIMEOUT_MS);
        h.pass();
        EXPECT_EQ(log_capture_count("Client timeout...\n"), 0);
        h.set_now(connected + PENDING_TIMEOUT_MS + 1);
        h.pass();
        EXPECT_EQ(log_capture_count("Client timeout...\n"), 1);
        h.pass();
        EXPECT_EQ(h.ctx->clients->pending_count, 0u);
    }
}

TEST(SessionClockWrap, PatchChunksAndRestartGraceAcrossTheWrap) {
    ScratchDir dir;
    log_capture_start();
    ChannelHarness h;
    ServerSettings settings{};
    UpdaterState* updater = updater_create(&h.ctx->now, &h.ctx->clock_offset, &settings);
    h.ctx->updater = updater;
    write_file("cldll.dat", make_patch_body(1001, std::string(1500, 'p')));
    ASSERT_TRUE(read_client_patch(updater));
    h.add_user(0, 7, 4242, "Player");
    PlayerRecord* p = h.add_player(0, 7, 4242, "Player");
    p->minutes = 5;
    ClientDouble d;
    client_double_init(&d, 7, 4242);
    d.version = 1000;
    const uint32_t start = WRAP_MINUS(700);
    h.ctx->ready_time.store(start - 200000);  // the start grace is over
    h.set_now(start);
    ClientSession* s = h.handshake(&d);
    ASSERT_NE(s, nullptr);
    // The enforcement pass finds his session and starts its checks.
    h.set_now(start);
    h.game()->next_enforcement = 0;
    enforcement_pass(h.game(), h.bound());
    ASSERT_TRUE(p->had_client);
    DoublePacket info;
    ASSERT_TRUE(client_double_read(&d, &info));
    ASSERT_EQ(info.id, PKT_PATCH_INFO);
    // One chunk every 500 ms (due 500 ms after the one before was due),
    // the second past the wrap.
    for (uint32_t t : {start + 501, start + 1001}) {
        h.set_now(t - 1);
        h.pass();
        EXPECT_TRUE(client_double_quiet(&d, 20)) << t;
        h.set_now(t);
        h.pass();
        DoublePacket chunk;
        ASSERT_TRUE(client_double_read(&d, &chunk)) << t;
        EXPECT_EQ(chunk.id, PKT_PATCH_DATA);
    }
    const uint32_t patched = start + 1001;
    ASSERT_EQ(log_capture_count("Player is now restarting korvane client\n"), 1);
    EXPECT_EQ(p->restart_deadline, patched + 100000u);

    // The client closes to restart: the record stays while the grace runs,
    // and the player is not kicked for his missing client.
    client_double_close(&d);
    ASSERT_TRUE(h.pass_until([&] { return h.bound()->count == 0; }));
    {
        std::lock_guard<std::mutex> hold(h.game()->roster_lock);
        ASSERT_EQ(find_player(h.game(), 7, 4242), p);
    }
    h.take_commands();
    h.set_now(patched + 50000);
    p->seen = true;
    h.game()->roster_changed = true;
    h.game()->next_enforcement = 0;
    enforcement_pass(h.game(), h.bound());
    EXPECT_EQ(log_capture_count("Player Player is restarting client. Skipped kick.\n"), 1);
    EXPECT_EQ(h.take_commands(), (std::vector<QueuedCommand>{{CMD_USERS, ""}, {CMD_STATUS, ""}}));
    // Once the grace is over, a player who had a client and has none is kicked.
    h.set_now(patched + 100001);
    p->seen = true;
    h.game()->roster_changed = true;
    h.game()->next_enforcement = 0;
    enforcement_pass(h.game(), h.bound());
    EXPECT_EQ(log_capture_count("Player has been playing with client\n"), 1);
    EXPECT_EQ(h.take_commands(), (std::vector<QueuedCommand>{
                                     {CMD_KICK, "#7"}, {CMD_USERS, ""}, {CMD_STATUS, ""}}));
    h.ctx->updater = nullptr;
    updater_destroy(updater);
}

TEST(SessionClockWrap, BindingRetryAndRosterWaitAcrossTheWrap) {
    log_capture_start();
    ChannelHarness h;
    h.set_now(WRAP_MINUS(500));
    ClientDouble d;
    client_double_init(&d, 7, 4242);
    ASSERT_TRUE(h.handshake_to_session_key(&d));
    std::vector<uint8_t> key = client_double_session_key(&d);
    client_double_send_raw(&d, key.data(), key.size());
    ASSERT_TRUE(h.pass_until([] {
        return log_capture_contains("Client that's not in a game connected [wonId: 4242 userId: 7]\n");
    }));
    // The retry falls due a second later, past the wrap; not before.
    const uint32_t refused = h.now();
    h.add_user(0, 7, 4242, "Player");
    h.set_now(refused + BINDING_RETRY_MS);
    h.pass();
    EXPECT_EQ(h.bound()->count, 0u);
    h.set_now(refused + BINDING_RETRY_MS + 1);
    h.pass();
    ASSERT_EQ(h.bound()->count, 1u);
    ClientSession* s = h.bound()->sessions[0];
    // Bound with no roster record: closed 30 s after the binding, not at once.
    const uint32_t bound_at = h.now();
    h.set_now(bound_at + ROSTER_WAIT_MS);
    h.pass();
    EXPECT_FALSE(s->closed);
    h.set_now(bound_at + ROSTER_WAIT_MS + 1);
    h.pass();
    EXPECT_TRUE(s->closed);
}
