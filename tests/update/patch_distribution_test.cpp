// Client patch distribution: the loaded client patch goes to an older client
// over its enciphered session, with the anti-cheat client double over
// loopback and a driven clock.
#include <gtest/gtest.h>

#include <string>

#include "crypto/bytes.h"
#include "sim/channel_harness.h"
#include "sim/test_support.h"
#include "sim/update_server_double.h"
#include "update/updater.h"

namespace {

std::string patch_data(size_t n) {
    std::string data(n, '\0');
    for (size_t i = 0; i < n; i++) data[i] = static_cast<char>(i * 13 + 1);
    return data;
}

// A bound session of "Player" (user 7, WON 4242) whose client reports
// version 1000, on a server with a loaded client patch.
struct PatchedClient {
    ScratchDir dir;
    ChannelHarness h;
    ClientDouble d;
    ClientSession* s = nullptr;
    PlayerRecord* player = nullptr;
    ServerSettings settings{};
    UpdaterState* updater = nullptr;

    explicit PatchedClient(uint16_t patch_version, const std::string& data,
                           uint16_t client_version = 1000) {
        updater = updater_create(&h.ctx->now, &h.ctx->clock_offset, &settings);
        h.ctx->updater = updater;
        write_file("cldll.dat", make_patch_body(patch_version, data));
        read_client_patch(updater);
        h.add_user(0, 7, 4242, "Player");
        player = h.add_player(0, 7, 4242, "Player");
        client_double_init(&d, 7, 4242);
        d.version = client_version;
        s = h.handshake(&d);
        log_capture_clear();
    }
    ~PatchedClient() {
        client_double_close(&d);
        h.ctx->updater = nullptr;
        updater_destroy(updater);
    }

    // One pass at the driven time t.
    void pass_at(uint32_t t) {
        h.set_now(t);
        h.pass();
    }
    // The next packet; its id and the bytes it carries.
    bool read(DoublePacket* p) { return client_double_read(&d, p); }
};

uint16_t chunk_count(const DoublePacket& p) {
    return load16_le(p.bytes.data() + 1028);
}

}  // namespace

TEST(PatchDistribution, PatchOf2500BytesGoesOutAsThreeChunks500msApart) {
    log_capture_start();
    std::string data = patch_data(2500);
    PatchedClient c(1001, data);
    ASSERT_NE(c.s, nullptr);
    const uint32_t start = c.h.now();
    session_start_checks(c.s, "Player");
    EXPECT_EQ(log_capture_text(), "Player is downloading patch\n");

    DoublePacket info;
    ASSERT_TRUE(c.read(&info));
    EXPECT_EQ(info.id, PKT_PATCH_INFO);
    EXPECT_EQ(info.size, 16);
    EXPECT_EQ(load16_le(info.bytes.data() + 4), 1001);
    EXPECT_EQ(load32_le(info.bytes.data() + 8), 2500u);

    // Each chunk is due 500 ms after the one before was due, however late
    // the pass that sent it (here 40 ms): the lateness does not add up.
    std::string received;
    const uint16_t expected[] = {1024, 1024, 452};
    uint32_t t = start;
    uint32_t due = start;
    for (uint16_t n : expected) {
        due += 500;
        c.pass_at(due);  // not yet: due when the clock is past it
        EXPECT_TRUE(client_double_quiet(&c.d, 20));
        t = due + 40;
        c.pass_at(t);
        DoublePacket chunk;
        ASSERT_TRUE(c.read(&chunk));
        EXPECT_EQ(chunk.id, PKT_PATCH_DATA);
        EXPECT_EQ(chunk.size, 1032);
        ASSERT_EQ(chunk_count(chunk), n);
        received.append(reinterpret_cast<const char*>(chunk.bytes.data() + 4), n);
    }
    EXPECT_EQ(received, data);
    EXPECT_EQ(t, start + 1540);
    EXPECT_FALSE(c.s->patch_transfer_active);
    EXPECT_TRUE(log_capture_contains("Player is now restarting korvane client\n"));
    EXPECT_EQ(c.player->restart_deadline, t + 100000u);

    // No check request went out during the transfer; the first follows 30 s
    // after the checks started.
    c.pass_at(start + FIRST_CHECK_DELAY_MS + 1);
    EXPECT_TRUE(client_double_read_check_request(&c.d));
}

TEST(PatchDistribution, ClientAtOrAbovePatchVersionGetsNothing) {
    for (uint16_t client_version : {1001, 1002}) {
        PatchedClient c(1001, patch_data(100), client_version);
        ASSERT_NE(c.s, nullptr);
        session_start_checks(c.s, "Player");
        EXPECT_FALSE(c.s->patch_transfer_active);
        c.pass_at(c.h.now() + 501);
        EXPECT_TRUE(client_double_quiet(&c.d, 20));
    }
}

TEST(PatchDistribution, NoPatchLoadedMeansNoTransfer) {
    ScratchDir dir;
    ChannelHarness h;
    ServerSettings settings{};
    UpdaterState* updater = updater_create(&h.ctx->now, &h.ctx->clock_offset, &settings);
    h.ctx->updater = updater;
    h.add_user(0, 7, 4242, "Player");
    h.add_player(0, 7, 4242, "Player");
    ClientDouble d;
    client_double_init(&d, 7, 4242);
    d.version = 0;
    ClientSession* s = h.handshake(&d);
    ASSERT_NE(s, nullptr);
    session_start_checks(s, "Player");
    EXPECT_FALSE(s->patch_transfer_active);
    client_double_close(&d);
    h.ctx->updater = nullptr;
    updater_destroy(updater);
}

TEST(PatchDistribution, EmptyPatchIsInfoAndOneEmptyChunk) {
    PatchedClient c(1001, "");
    ASSERT_NE(c.s, nullptr);
    session_start_checks(c.s, "Player");
    DoublePacket info;
    ASSERT_TRUE(c.read(&info));
    EXPECT_EQ(load32_le(info.bytes.data() + 8), 0u);
    c.pass_at(c.h.now() + 501);
    DoublePacket chunk;
    ASSERT_TRUE(c.read(&chunk));
    EXPECT_EQ(chunk.id, PKT_PATCH_DATA);
    EXPECT_EQ(chunk_count(chunk), 0);
    EXPECT_FALSE(c.s->patch_transfer_active);
}

TEST(PatchDistribution, ReplacedPatchEndsTheTransfer) {
    log_capture_start();
    PatchedClient c(1001, patch_data(3000));
    ASSERT_NE(c.s, nullptr);
    session_start_checks(c.s, "Player");
    DoublePacket p;
    ASSERT_TRUE(c.read(&p));
    c.pass_at(c.h.now() + 501);
    ASSERT_TRUE(c.read(&p));
    // A smaller, newer patch is installed: its bytes do not continue the
    // announced ones, and offset 1024 lies beyond its end.
    write_file("cldll.dat", make_patch_body(1002, patch_data(600)));
    ASSERT_TRUE(read_client_patch(c.updater));
    c.pass_at(c.h.now() + 501);
    EXPECT_FALSE(c.s->patch_transfer_active);
    EXPECT_TRUE(client_double_quiet(&c.d, 20));
    EXPECT_FALSE(log_capture_contains("restarting"));
    EXPECT_EQ(c.player->restart_deadline, 0u);
}

TEST(PatchDistribution, PlayerGoneFromTheRosterGetsNoGrace) {
    log_capture_start();
    PatchedClient c(1001, patch_data(10));
    ASSERT_NE(c.s, nullptr);
    session_start_checks(c.s, "Player");
    {
        std::lock_guard<std::mutex> hold(c.h.game()->roster_lock);
        c.player->won_id = 1;  // no longer the session's player
    }
    c.pass_at(c.h.now() + 501);
    DoublePacket p;
    ASSERT_TRUE(c.read(&p));
    ASSERT_TRUE(c.read(&p));
    EXPECT_EQ(chunk_count(p), 10);
    EXPECT_FALSE(c.s->patch_transfer_active);
    EXPECT_FALSE(log_capture_contains("restarting"));
    EXPECT_EQ(c.player->restart_deadline, 0u);
}

TEST(PatchDistribution, NoCheckRequestWhileTheTransferRuns) {
    PatchedClient c(1001, patch_data(2048));
    ASSERT_NE(c.s, nullptr);
    const uint32_t start = c.h.now();
    session_start_checks(c.s, "Player");
    DoublePacket p;
    ASSERT_TRUE(c.read(&p));
    // The first request falls due while chunks are still going out.
    c.pass_at(start + FIRST_CHECK_DELAY_MS + 1);
    ASSERT_TRUE(c.read(&p));
    EXPECT_EQ(p.id, PKT_PATCH_DATA);
    EXPECT_TRUE(client_double_quiet(&c.d, 20));
    c.pass_at(start + FIRST_CHECK_DELAY_MS + 502);
    ASSERT_TRUE(c.read(&p));
    EXPECT_EQ(p.id, PKT_PATCH_DATA);
    EXPECT_FALSE(c.s->patch_transfer_active);
    EXPECT_TRUE(client_double_quiet(&c.d, 20));
    // The next pass sends the overdue request.
    c.pass_at(start + FIRST_CHECK_DELAY_MS + 503);
    EXPECT_TRUE(client_double_read_check_request(&c.d));
}

TEST(PatchDistribution, PatchAndGraceComeOncePerPlayerAndVersion) {
    log_capture_start();
    PatchedClient c(1001, patch_data(100));
    ASSERT_NE(c.s, nullptr);
    c.player->minutes = 5;
    // The enforcement pass starts the checks: the whole patch goes out and
    // the player gets his restart grace.
    c.h.game()->next_enforcement = 0;
    enforcement_pass(c.h.game(), c.h.bound());
    ASSERT_TRUE(c.s->patch_transfer_active);
    c.pass_at(c.h.now() + 501);
    ASSERT_FALSE(c.s->patch_transfer_active);
    const uint32_t grace = c.player->restart_deadline;
    ASSERT_NE(grace, 0u);
    DoublePacket p;
    ASSERT_TRUE(c.read(&p));
    ASSERT_TRUE(c.read(&p));
    ASSERT_EQ(p.id, PKT_PATCH_DATA);

    struct Case {
        const char* name;
        uint16_t version;
        bool checked_in_grace;  // else passed over until the grace ends
    };
    const Case cases[] = {
        {"reports the old version again", 1000, true},
        {"restarted into the patch", 1001, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        log_capture_clear();
        ClientDouble again;
        client_double_init(&again, 7, 4242);
        again.version = k.version;
        ClientSession* s = c.h.handshake(&again);  // replaces the session before it
        ASSERT_NE(s, nullptr);
        c.player->seen = true;
        c.h.game()->roster_changed = true;
        c.h.advance(5001);
        c.h.game()->next_enforcement = 0;
        enforcement_pass(c.h.game(), c.h.bound());
        EXPECT_EQ(s->checks_started, k.checked_in_grace);
        EXPECT_EQ(log_capture_contains("Player Player is restarting client. Skipped kick.\n"),
                  !k.checked_in_grace);
        EXPECT_FALSE(s->patch_transfer_active);  // no second patch
        EXPECT_TRUE(client_double_quiet(&again, 20));
        EXPECT_EQ(c.player->restart_deadline, grace);  // nor a second grace
        if (k.checked_in_grace) {
            EXPECT_EQ(s->next_check_request, c.h.now() + FIRST_CHECK_DELAY_MS);
            EXPECT_TRUE(log_capture_text().find("downloading patch") == std::string::npos);
        }
        client_double_close(&again);
    }

    // A newer patch goes to the same player once more.
    write_file("cldll.dat", make_patch_body(1002, patch_data(10)));
    ASSERT_TRUE(read_client_patch(c.updater));
    ClientDouble older;
    client_double_init(&older, 7, 4242);
    older.version = 1001;
    ClientSession* s = c.h.handshake(&older);
    ASSERT_NE(s, nullptr);
    session_start_checks(s, "Player");
    EXPECT_TRUE(s->patch_transfer_active);
    client_double_close(&older);
}

TEST(PatchDistribution, TransferCutShortIsStartedOverOnceOnly) {
    log_capture_start();
    PatchedClient c(1001, patch_data(3000));
    ASSERT_NE(c.s, nullptr);
    session_start_checks(c.s, "Player");
    ASSERT_TRUE(c.s->patch_transfer_active);
    // The client closes before the last chunk, twice; a third session of
    // the same player is checked as it is.
    client_double_close(&c.d);
    ASSERT_TRUE(c.h.pass_until([&] { return c.h.bound()->count == 0; }));
    for (int session = 2; session <= 3; session++) {
        SCOPED_TRACE(session);
        ClientDouble again;
        client_double_init(&again, 7, 4242);
        again.version = 1000;
        ClientSession* s = c.h.handshake(&again);
        ASSERT_NE(s, nullptr);
        const uint32_t start = c.h.now();
        session_start_checks(s, "Player");
        EXPECT_EQ(s->patch_transfer_active, session == 2);
        DoublePacket p;
        if (session == 2) {
            ASSERT_TRUE(client_double_read(&again, &p));
            EXPECT_EQ(p.id, PKT_PATCH_INFO);
        } else {
            c.pass_at(start + FIRST_CHECK_DELAY_MS + 1);
            ASSERT_TRUE(client_double_read(&again, &p));
            EXPECT_EQ(p.id, PKT_CHECK);
        }
        client_double_close(&again);
        ASSERT_TRUE(c.h.pass_until([&] { return c.h.bound()->count == 0; }));
    }
    EXPECT_EQ(c.player->restart_deadline, 0u);  // the patch never went out whole
}
