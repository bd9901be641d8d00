// The listener, the pending table, the key exchange and the binding, with the
// client double over loopback and a driven clock.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "sim/channel_harness.h"
#include "status/status.h"
#include "sim/test_support.h"

namespace {

// One enforcement interval and a millisecond.
constexpr uint32_t ENFORCEMENT_INTERVAL_FOR_TEST = 5001;

// Size field of the packet at the head of a session's assembled bytes.
uint32_t last_head_size(const ClientSession* s) {
    return s->assembled_count >= 4 ? load16_le(s->assembled + 2) : 0;
}

// Lists the player most tests bind (user 7, WON 4242) in game 0's users
// table and sets the double up as his client.
void list_player(ChannelHarness& h, ClientDouble* d) {
    h.add_user(0, 7, 4242, "Player");
    client_double_init(d, 7, 4242);
}

// Connects and reads the server's key offer once the session is pending.
bool connect_pending(ChannelHarness& h, ClientDouble* d) {
    return client_double_connect(d, h.port) &&
           h.pass_until([&] { return h.ctx->clients->pending_count == 1; }) &&
           client_double_read_key_offer(d);
}

// Puts the listed player in game 0's roster (at 127.0.0.1) and runs an
// enforcement pass a millisecond on, which starts his session's checks.
PlayerRecord* start_checks(ChannelHarness& h) {
    PlayerRecord* p = h.add_player(0, 7, 4242, "Player");
    h.advance(1);
    enforcement_pass(h.game(), h.bound());
    return p;
}

// The pending session of the last connection.
ClientSession* last_pending(ChannelHarness& h) {
    return h.ctx->clients->pending_count ? h.ctx->clients->pending[h.ctx->clients->pending_count - 1] : nullptr;
}

}  // namespace

TEST(Handshake, BindsToTheGameWhoseUsersListThePlayer) {
    log_capture_start();
    ChannelHarness h(2);
    h.add_user(0, 3, 111, "Other");
    h.add_user(1, 7, 4242, "Player");
    ClientDouble d;
    client_double_init(&d, 7, 4242);
    d.version = 1003;
    ASSERT_TRUE(h.handshake_to_session_key(&d));
    // The server's offer carries 1000 and its own key; the client's offer
    // made every game refresh its users table.
    EXPECT_EQ(d.server_offer_version, 1000);
    EXPECT_EQ(memcmp(&d.server_key, &h.ctx->server_public_key, sizeof d.server_key), 0);
    EXPECT_EQ(h.take_commands(0), (std::vector<QueuedCommand>{{CMD_USERS, ""}}));
    EXPECT_EQ(h.take_commands(1), (std::vector<QueuedCommand>{{CMD_USERS, ""}}));
    ClientSession* s = last_pending(h);
    EXPECT_EQ(s->client_version, 1003);

    std::vector<uint8_t> key = client_double_session_key(&d);
    client_double_enter_established(&d);
    client_double_send_raw(&d, key.data(), key.size());
    ASSERT_TRUE(h.pass_until([&] { return h.bound(1)->count == 1; }));
    EXPECT_EQ(h.ctx->clients->pending_count, 0u);
    EXPECT_EQ(h.bound(0)->count, 0u);
    EXPECT_EQ(h.bound(1)->sessions[0], s);
    EXPECT_EQ(s->game, h.game(1));
    EXPECT_EQ(s->state, STATE_ESTABLISHED);
    EXPECT_EQ(log_capture_count("Adding user userId: 7 wonId: 4242\n"), 1);

    // Enciphered both ways from here: a joined notice, then a verdict that
    // goes out padded to 8 bytes.
    std::vector<uint8_t> joined = client_double_enciphered(&d, PKT_JOINED, {});
    client_double_send_raw(&d, joined.data(), joined.size());
    ASSERT_TRUE(h.pass_until([] { return log_capture_contains("Player joined"); }));
    EXPECT_EQ(log_capture_count("Player joined successfully with wonId: 4242 and userId: 7\n"), 1);
    session_send_verdict(s, VERDICT_KICKED);
    DoublePacket p;
    ASSERT_TRUE(client_double_read(&d, &p));
    EXPECT_EQ(p.id, PKT_VERDICT);
    EXPECT_EQ(p.size, 8);
    EXPECT_EQ(p.bytes[0], packet_check_byte(PKT_VERDICT, 8));
    EXPECT_EQ(p.bytes[4], VERDICT_KICKED);
}

TEST(Handshake, JoinedInTheSameWriteAsTheSessionKeyIsDeciphered) {
    log_capture_start();
    ChannelHarness h;
    h.add_user(0, 5, 900, "Player");
    ClientDouble d;
    client_double_init(&d, 5, 900);
    ClientSession* s = h.handshake(&d, true);
    ASSERT_NE(s, nullptr);
    EXPECT_FALSE(s->closed);
    EXPECT_EQ(log_capture_count("Player joined successfully with wonId: 900 and userId: 5\n"), 1);
    EXPECT_EQ(s->assembled_count, 0u);
}

TEST(Handshake, RefusalsKeepTheSessionPendingUntilItsTimeOut) {
    struct Case {
        const char* name;
        const char* message;
        // Sends the offending packet; the double is connected and has read
        // the server's offer.
        std::function<void(ChannelHarness&, ClientDouble&)> send;
    };
    auto send = [](ClientDouble& d, const std::vector<uint8_t>& bytes) {
        client_double_send_raw(&d, bytes.data(), bytes.size());
    };
    // A key offer whose public exponent is e (big-endian, low 4 bytes).
    auto offer_exponent = [&](uint32_t e) {
        return [&, e](ChannelHarness&, ClientDouble& d) {
            memset(d.public_key.exponent, 0, sizeof d.public_key.exponent);
            for (int i = 0; i < 4; i++)
                d.public_key.exponent[RSA_MAX_MODULUS_BYTES - 1 - i] =
                    static_cast<uint8_t>(e >> (8 * i));
            send(d, client_double_key_offer(&d));
        };
    };
    auto offer_then = [&](ChannelHarness& h, ClientDouble& d) {
        send(d, client_double_key_offer(&d));
        ClientSession* s = last_pending(h);
        h.pass_until([&] { return s->state == STATE_WAIT_SESSION_KEY; });
        client_double_read_session_key(&d);
    };
    // A well-formed session key naming these ids.
    auto claiming = [&](uint32_t user_id, uint32_t won_id) {
        return [&, user_id, won_id](ChannelHarness& h, ClientDouble& d) {
            d.user_id = user_id;
            d.won_id = won_id;
            offer_then(h, d);
            send(d, client_double_session_key(&d));
        };
    };
    const Case cases[] = {
        {"offer size 280", "Packet size error\n",
         [&](ChannelHarness&, ClientDouble& d) {
             std::vector<uint8_t> offer = client_double_key_offer(&d);
             offer.resize(280);
             store16_le(offer.data() + 2, 280);
             offer[0] = packet_check_byte(PKT_KEY_OFFER, 280);
             send(d, offer);
         }},
        {"second offer", "Didn't expect message 1\n",
         [&](ChannelHarness& h, ClientDouble& d) {
             offer_then(h, d);
             send(d, client_double_key_offer(&d));
         }},
        {"session key first", "Didn't expect message 2\n",
         [&](ChannelHarness&, ClientDouble& d) { send(d, client_double_session_key(&d)); }},
        {"sealed length 257", "Packet error\n",
         [&](ChannelHarness& h, ClientDouble& d) {
             offer_then(h, d);
             send(d, client_double_session_key(&d, 257));
         }},
        {"size field 280", "Packet size error\n",
         [&](ChannelHarness& h, ClientDouble& d) {
             offer_then(h, d);
             std::vector<uint8_t> key = client_double_session_key(&d, 0, 280);
             key.resize(280);
             send(d, key);
         }},
        {"sealed block damaged", "Protocolkey packet error\n",
         [&](ChannelHarness& h, ClientDouble& d) {
             offer_then(h, d);
             std::vector<uint8_t> key = client_double_session_key(&d);
             key[SESSION_KEY_SEALED_AT + 20] ^= 0x40;
             send(d, key);
         }},
        // The users table lists 7/4242: no other ids bind, and a 0 is no wildcard.
        {"not in a game", "Client that's not in a game connected [wonId: 999 userId: 12]\n",
         claiming(12, 999)},
        {"user id 0 and WON id 0", "Client that's not in a game connected [wonId: 0 userId: 0]\n",
         claiming(0, 0)},
        {"user id 0", "Client that's not in a game connected [wonId: 4242 userId: 0]\n",
         claiming(0, 4242)},
        {"WON id 0", "Client that's not in a game connected [wonId: 0 userId: 7]\n",
         claiming(7, 0)},
        {"key length 0", "Packet error\n",
         [&](ChannelHarness& h, ClientDouble& d) {
             d.key_length = 0;
             offer_then(h, d);
             send(d, client_double_session_key(&d));
         }},
        {"key length 33", "Packet error\n",
         [&](ChannelHarness& h, ClientDouble& d) {
             d.key_length = 33;
             offer_then(h, d);
             send(d, client_double_session_key(&d));
         }},
        {"client key of 1100 bits", "Packet error\n",
         [&](ChannelHarness&, ClientDouble& d) {
             store16_le(d.public_key.bits, 1100);
             send(d, client_double_key_offer(&d));
         }},
        {"client key of 432 bits", "Packet error\n",
         [&](ChannelHarness&, ClientDouble& d) {
             store16_le(d.public_key.bits, 432);
             send(d, client_double_key_offer(&d));
         }},
        // Longer than 32 bits: each seal would cost milliseconds of the loop.
        {"client key with a 33-bit exponent", "Packet error\n",
         [&](ChannelHarness&, ClientDouble& d) {
             memset(d.public_key.exponent, 0, sizeof d.public_key.exponent);
             d.public_key.exponent[RSA_MAX_MODULUS_BYTES - 5] = 1;
             d.public_key.exponent[RSA_MAX_MODULUS_BYTES - 1] = 1;
             send(d, client_double_key_offer(&d));
         }},
        {"client key with a 1024-bit exponent", "Packet error\n",
         [&](ChannelHarness&, ClientDouble& d) {
             memset(d.public_key.exponent, 0xFF, sizeof d.public_key.exponent);
             send(d, client_double_key_offer(&d));
         }},
        // Exponent 1 would seal the key block in clear; 0 and the even ones
        // are no RSA keys.
        {"client key with exponent 1", "Packet error\n", offer_exponent(1)},
        {"client key with exponent 0", "Packet error\n", offer_exponent(0)},
        {"client key with exponent 2", "Packet error\n", offer_exponent(2)},
        {"client key with exponent 65536", "Packet error\n", offer_exponent(65536)},
        {"client key with an even modulus", "Packet error\n",
         [&](ChannelHarness&, ClientDouble& d) {
             d.public_key.modulus[RSA_MAX_MODULUS_BYTES - 1] &= 0xFE;
             send(d, client_double_key_offer(&d));
         }},
        {"bits field shorter than the modulus", "Packet error\n",
         [&](ChannelHarness&, ClientDouble& d) {
             store16_le(d.public_key.bits, 500);
             send(d, client_double_key_offer(&d));
         }},
        {"bits field longer than the modulus", "Packet error\n",
         [&](ChannelHarness&, ClientDouble& d) {
             store16_le(d.public_key.bits, 520);
             send(d, client_double_key_offer(&d));
         }},
        {"unknown id", "Unknown packet id\n",
         [&](ChannelHarness&, ClientDouble& d) { send(d, clear_packet(9, 8)); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log_capture_start();
        ChannelHarness h;
        ClientDouble d;
        list_player(h, &d);
        ASSERT_TRUE(connect_pending(h, &d));
        c.send(h, d);
        ASSERT_TRUE(h.pass_until([&] { return log_capture_count(c.message) >= 1; }))
            << log_capture_text();
        ClientSession* s = last_pending(h);
        ASSERT_NE(s, nullptr);
        EXPECT_NE(s->state, STATE_ESTABLISHED);
        // The packet stays at the head, refused: more bytes, and seconds
        // of passes (the unlisted player's key is tried again each second),
        // never repeat the message.
        send(d, clear_packet(9, 4));
        ASSERT_TRUE(h.pass_until([&] { return s->assembled_count >= 4u + last_head_size(s); }));
        // A refused step is no step: 5 s after the last one done; a session
        // key that waits for its player's listing has 15 s in all.
        const uint32_t deadline =
            s->key_opened ? s->connect_time + PENDING_TIMEOUT_MS : s->step_time + STEP_TIMEOUT_MS;
        while (clock_diff(deadline, h.now()) > 1001) {
            h.advance(1001);
            h.pass();
        }
        h.set_now(deadline);
        h.pass();
        EXPECT_EQ(log_capture_count(c.message), 1) << log_capture_text();
        EXPECT_EQ(h.ctx->clients->pending_count, 1u);
        EXPECT_EQ(log_capture_count("Client timeout...\n"), 0);
        // Then closed, and removed on the next pass.
        h.set_now(deadline + 1);
        h.pass();
        EXPECT_EQ(log_capture_count("Client timeout...\n"), 1);
        h.pass();
        EXPECT_EQ(log_capture_count("Client disconnected [total: 0]\n"), 1);
        EXPECT_EQ(h.ctx->clients->pending_count, 0u);
        EXPECT_TRUE(client_double_closed_by_peer(&d));
    }
}

TEST(Handshake, KeyOfferAndSessionKeyInOneWriteBind) {
    log_capture_start();
    ChannelHarness h;
    ClientDouble d;
    list_player(h, &d);
    ASSERT_TRUE(connect_pending(h, &d));
    // The session key waits behind the offer: it is handled on the pass
    // after, without new bytes.
    std::vector<uint8_t> bytes = client_double_key_offer(&d);
    std::vector<uint8_t> key = client_double_session_key(&d);
    bytes.insert(bytes.end(), key.begin(), key.end());
    client_double_send_raw(&d, bytes.data(), bytes.size());
    ASSERT_TRUE(h.pass_until([&] { return h.bound()->count == 1; }, 50)) << log_capture_text();
    EXPECT_EQ(h.ctx->clients->pending_count, 0u);
    EXPECT_EQ(log_capture_count("Adding user userId: 7 wonId: 4242\n"), 1);
}

TEST(Handshake, UnlistedPlayersKeyIsTriedAgainEachSecondWithoutNewBytes) {
    log_capture_start();
    ChannelHarness h;
    ClientDouble d;
    client_double_init(&d, 7, 4242);
    ASSERT_TRUE(h.handshake_to_session_key(&d));
    ClientSession* s = last_pending(h);
    std::vector<uint8_t> key = client_double_session_key(&d);
    client_double_send_raw(&d, key.data(), key.size());
    const std::string refusal = "Client that's not in a game connected [wonId: 4242 userId: 7]\n";
    ASSERT_TRUE(h.pass_until([&] { return log_capture_count(refusal) == 1; }));
    EXPECT_EQ(s->next_binding_retry, h.now() + BINDING_RETRY_MS);
    // Not before the second is over, however often the loop passes.
    h.add_user(0, 7, 4242, "Player");
    for (int i = 0; i < 5; i++) h.pass();
    EXPECT_EQ(h.ctx->clients->pending_count, 1u);
    h.advance(BINDING_RETRY_MS + 1);
    h.pass();
    EXPECT_EQ(h.ctx->clients->pending_count, 0u);
    ASSERT_EQ(h.bound()->count, 1u);
    EXPECT_EQ(h.bound()->sessions[0], s);
    EXPECT_EQ(log_capture_count(refusal), 1);
    EXPECT_EQ(log_capture_count("Adding user userId: 7 wonId: 4242\n"), 1);
    // Keyed with the key the first try opened (the retry does not open it again).
    client_double_enter_established(&d);
    std::vector<uint8_t> joined = client_double_enciphered(&d, PKT_JOINED, {});
    client_double_send_raw(&d, joined.data(), joined.size());
    ASSERT_TRUE(h.pass_until([] {
        return log_capture_contains("Player joined successfully with wonId: 4242 and userId: 7\n");
    })) << log_capture_text();
}

// Each step of the client is due within 5 s of the last one (the
// connection, the server's session key); a session key whose player is not
// listed yet waits up to 15 s from the connection.
// The key offer asks each game for a users poll; a session key whose
// player is not listed waits for those polls and no longer: it is refused
// (closed) on the pass their replies are back, unless they list him.
TEST(Handshake, UnlistedPlayerIsRefusedOnceTheUsersPollsHisOfferAskedForAreBack) {
    struct Case {
        const char* name;
        bool listed_by_the_poll;
        bool poll_under_way_at_the_offer;  // began before it: its reply does not count
    };
    const Case cases[] = {
        {"poll back without him", false, false},
        {"poll back with him", true, false},
        {"a poll under way at the offer does not count", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log_capture_start();
        ChannelHarness h(2);
        GameServer* games[2] = {h.game(0), h.game(1)};
        // What the monitor thread does: a poll begins, and comes back.
        auto poll_begins = [](GameServer* g) { return g->users_polls_begun.fetch_add(1) + 1; };
        auto poll_back = [](GameServer* g, uint32_t number) {
            g->users_poll_answered.store(number);
        };
        uint32_t under_way[2] = {0, 0};
        if (c.poll_under_way_at_the_offer)
            for (int g = 0; g < 2; g++) under_way[g] = poll_begins(games[g]);
        ClientDouble d;
        client_double_init(&d, 7, 4242);
        ASSERT_TRUE(h.handshake_to_session_key(&d));
        ClientSession* s = last_pending(h);
        std::vector<uint8_t> key = client_double_session_key(&d);
        client_double_send_raw(&d, key.data(), key.size());
        const std::string refusal =
            "Client that's not in a game connected [wonId: 4242 userId: 7]\n";
        ASSERT_TRUE(h.pass_until([&] { return log_capture_count(refusal) == 1; }));
        EXPECT_FALSE(s->closed);
        if (c.poll_under_way_at_the_offer) {
            for (int g = 0; g < 2; g++) poll_back(games[g], under_way[g]);
            h.pass();
            EXPECT_FALSE(s->closed);
        }
        // The poll the offer queued, in each game.
        uint32_t asked[2] = {poll_begins(games[0]), poll_begins(games[1])};
        if (c.listed_by_the_poll) h.add_user(0, 7, 4242, "Player");
        poll_back(games[0], asked[0]);
        h.pass();
        EXPECT_FALSE(s->closed) << "game 1 has not answered";
        poll_back(games[1], asked[1]);
        h.pass();  // no second of retry waited for
        if (c.listed_by_the_poll) {
            EXPECT_EQ(h.bound(0)->count, 1u);
            continue;
        }
        EXPECT_EQ(h.pending_count(), 0u);
        EXPECT_TRUE(client_double_closed_by_peer(&d));
        EXPECT_EQ(log_capture_count(refusal), 1);
        EXPECT_EQ(status_metrics()->admission.total_failed[FAILED_UNLISTED], 1u);
    }
}

TEST(Handshake, PendingClientTimesOutFiveSecondsAfterItsLastStepOrFifteenInAll) {
    struct Case {
        const char* name;
        // Brings the connected double to where it stops; returns what the
        // limit counts from.
        std::function<uint32_t(ChannelHarness&, ClientDouble&, ClientSession*)> act;
        uint32_t limit;
    };
    auto send_bytes = [](ClientDouble& d, const std::vector<uint8_t>& bytes, size_t n) {
        client_double_send_raw(&d, bytes.data(), n);
    };
    const Case cases[] = {
        {"silent", [](ChannelHarness&, ClientDouble&, ClientSession* s) { return s->connect_time; },
         STEP_TIMEOUT_MS},
        {"one byte",
         [&](ChannelHarness& h, ClientDouble& d, ClientSession* s) {
             send_bytes(d, clear_packet(9, 8), 1);
             EXPECT_TRUE(h.pass_until([&] { return s->assembled_count == 1; }));
             return s->connect_time;
         },
         STEP_TIMEOUT_MS},
        {"a whole packet that is no step",
         [&](ChannelHarness& h, ClientDouble& d, ClientSession* s) {
             send_bytes(d, clear_packet(9, 8), 8);
             EXPECT_TRUE(h.pass_until([&] { return s->head_refused; }));
             return s->connect_time;
         },
         STEP_TIMEOUT_MS},
        {"key offer, then no session key",
         [&](ChannelHarness& h, ClientDouble& d, ClientSession* s) {
             EXPECT_TRUE(client_double_read_key_offer(&d));
             std::vector<uint8_t> offer = client_double_key_offer(&d);
             send_bytes(d, offer, offer.size());
             h.advance(1500);
             EXPECT_TRUE(h.pass_until([&] { return s->state == STATE_WAIT_SESSION_KEY; }));
             EXPECT_EQ(s->step_time, h.now());
             return s->step_time;
         },
         STEP_TIMEOUT_MS},
        {"session key of a player nobody lists yet",
         [&](ChannelHarness& h, ClientDouble& d, ClientSession* s) {
             EXPECT_TRUE(client_double_read_key_offer(&d));
             std::vector<uint8_t> offer = client_double_key_offer(&d);
             send_bytes(d, offer, offer.size());
             EXPECT_TRUE(h.pass_until([&] { return s->state == STATE_WAIT_SESSION_KEY; }));
             EXPECT_TRUE(client_double_read_session_key(&d));
             std::vector<uint8_t> key = client_double_session_key(&d);
             send_bytes(d, key, key.size());
             EXPECT_TRUE(h.pass_until([&] { return s->key_opened; }));
             return s->connect_time;
         },
         PENDING_TIMEOUT_MS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log_capture_start();
        ChannelHarness h;
        ClientDouble d;
        client_double_init(&d, 1, 1);
        ASSERT_TRUE(client_double_connect(&d, h.port));
        ASSERT_TRUE(h.pass_until([&] { return h.ctx->clients->pending_count == 1; }));
        EXPECT_EQ(log_capture_count("Client connected [total: 1]\n"), 1);
        ClientSession* s = last_pending(h);
        const uint32_t from = c.act(h, d, s);
        h.set_now(from + c.limit);
        h.pass();
        EXPECT_EQ(log_capture_count("Client timeout...\n"), 0);
        h.set_now(from + c.limit + 1);
        h.pass();
        EXPECT_EQ(log_capture_count("Client timeout...\n"), 1);
        EXPECT_EQ(h.ctx->clients->pending_count, 1u);  // closed, removed on a later pass
        h.pass();
        EXPECT_EQ(h.ctx->clients->pending_count, 0u);
        EXPECT_EQ(log_capture_count("Client disconnected [total: 0]\n"), 1);
        EXPECT_EQ(status_metrics()->admission.total_failed[FAILED_TIMEOUT], 1u);
        EXPECT_TRUE(client_double_closed_by_peer(&d));
    }
}

TEST(Handshake, BoundSessionIsNeverTimedOutAndNotCountedAsPending) {
    log_capture_start();
    ChannelHarness h;
    h.add_user(0, 7, 4242, "Player");
    h.add_player(0, 7, 4242, "Player");
    ClientDouble d;
    client_double_init(&d, 7, 4242);
    ClientSession* s = h.handshake(&d);
    ASSERT_NE(s, nullptr);
    h.advance(10 * PENDING_TIMEOUT_MS);
    h.pass();
    EXPECT_FALSE(s->closed);
    EXPECT_EQ(log_capture_count("Client timeout...\n"), 0);
    ClientDouble d2;
    client_double_init(&d2, 8, 1);
    ASSERT_TRUE(client_double_connect(&d2, h.port));
    ASSERT_TRUE(h.pass_until([&] { return h.ctx->clients->pending_count == 1; }));
    EXPECT_EQ(log_capture_count("Client connected [total: 1]\n"), 2);
}

TEST(Handshake, FullPendingTableRefusesTheNextConnection) {
    log_capture_start();
    ChannelHarness h;
    std::vector<ClientDouble> doubles(MAX_PENDING + 2);
    // Each from an address of its own: one address holds at most four.
    for (uint32_t i = 0; i < doubles.size(); i++) doubles[i].source_ip = 0x7F000002u + i;
    for (uint32_t i = 0; i < MAX_PENDING; i++) {
        ASSERT_TRUE(client_double_connect(&doubles[i], h.port));
        ASSERT_TRUE(h.pass_until([&] { return h.ctx->clients->pending_count == i + 1; }));
    }
    ClientDouble& extra = doubles[MAX_PENDING];
    ASSERT_TRUE(client_double_connect(&extra, h.port));
    ASSERT_TRUE(h.pass_until([] { return log_capture_contains("Failed to add client\n"); }));
    EXPECT_EQ(h.ctx->clients->pending_count, MAX_PENDING);
    EXPECT_TRUE(client_double_closed_by_peer(&extra));
    // Once a slot is free the listener accepts again.
    client_double_close(&doubles[0]);
    ASSERT_TRUE(h.pass_until([&] { return h.ctx->clients->pending_count == MAX_PENDING - 1; }));
    ClientDouble& later = doubles[MAX_PENDING + 1];
    ASSERT_TRUE(client_double_connect(&later, h.port));
    ASSERT_TRUE(h.pass_until([&] { return h.ctx->clients->pending_count == MAX_PENDING; }));
    EXPECT_TRUE(client_double_read_key_offer(&later));
}

TEST(Handshake, SlotFreedInAPassTakesThatPassNewcomer) {
    log_capture_start();
    ChannelHarness h;
    std::vector<ClientDouble> doubles(MAX_PENDING + 1);
    for (uint32_t i = 0; i < doubles.size(); i++) doubles[i].source_ip = 0x7F000002u + i;
    for (uint32_t i = 0; i < MAX_PENDING; i++) {
        ASSERT_TRUE(client_double_connect(&doubles[i], h.port));
        ASSERT_TRUE(h.pass_until([&] { return h.ctx->clients->pending_count == i + 1; }));
    }
    // A pending client leaves while a newcomer waits in the listen queue: the
    // pass that sees him leave gives his slot to the newcomer, not a refusal.
    client_double_close(&doubles[0]);
    ClientDouble& later = doubles[MAX_PENDING];
    ASSERT_TRUE(client_double_connect(&later, h.port));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // loopback delivers both
    h.loop_pass();
    EXPECT_EQ(h.ctx->clients->pending_count, MAX_PENDING);
    EXPECT_FALSE(log_capture_contains("Failed to add client"));
    EXPECT_TRUE(client_double_read_key_offer(&later));
}

TEST(Handshake, OneAddressHoldsAtMostFourPendingSessions) {
    log_capture_start();
    ChannelHarness h;
    std::vector<ClientDouble> same(MAX_PENDING_PER_ADDRESS + 1);
    ClientDouble other;
    other.source_ip = 0x7F000002u;
    // All of them wait before the pass: one pass accepts every one while
    // slots are free, and refuses the fifth from 127.0.0.1.
    for (ClientDouble& d : same) ASSERT_TRUE(client_double_connect(&d, h.port));
    ASSERT_TRUE(client_double_connect(&other, h.port));
    ChannelHarness::real_pause();
    h.pass();
    EXPECT_EQ(h.ctx->clients->pending_count, MAX_PENDING_PER_ADDRESS + 1);
    EXPECT_EQ(log_capture_count("Failed to add client\n"), 1);
    EXPECT_EQ(log_capture_count("Client connected [total: 5]\n"), 1);
    int refused = -1;
    for (size_t i = 0; i < same.size(); i++) {
        if (!client_double_read_key_offer(&same[i])) refused = static_cast<int>(i);
    }
    ASSERT_GE(refused, 0);
    EXPECT_TRUE(client_double_read_key_offer(&other));
    // Once one of the four is gone, the address may connect again.
    client_double_close(&same[refused == 0 ? 1 : 0]);
    ASSERT_TRUE(h.pass_until([&] { return h.ctx->clients->pending_count == MAX_PENDING_PER_ADDRESS; }));
    ClientDouble again;
    ASSERT_TRUE(client_double_connect(&again, h.port));
    ASSERT_TRUE(h.pass_until([&] { return h.ctx->clients->pending_count == MAX_PENDING_PER_ADDRESS + 1; }));
    EXPECT_TRUE(client_double_read_key_offer(&again));
    EXPECT_EQ(log_capture_count("Failed to add client\n"), 1);
}

TEST(Handshake, FloodFromOneAddressIsRefusedWithOneLineAPass) {
    // A host that holds its four pending sessions and connects again as
    // fast as it is refused: every connection is refused, but the host's log
    // hears of it once a pass with their count, not once per connection.
    log_capture_start();
    ChannelHarness h;
    std::vector<ClientDouble> same(MAX_PENDING_PER_ADDRESS);
    for (ClientDouble& d : same) ASSERT_TRUE(client_double_connect(&d, h.port));
    ASSERT_TRUE(h.pass_until([&] { return h.pending_count() == MAX_PENDING_PER_ADDRESS; }));
    for (int round = 1; round <= 2; round++) {
        std::vector<ClientDouble> flood(40);
        for (ClientDouble& d : flood) ASSERT_TRUE(client_double_connect(&d, h.port));
        ChannelHarness::real_pause();
        h.pass();
        for (ClientDouble& d : flood) EXPECT_TRUE(client_double_closed_by_peer(&d));
        EXPECT_EQ(log_capture_count("Failed to add client [refused: 40]\n"), round);
    }
    EXPECT_EQ(log_capture_count("Failed to add client\n"), 0);
    EXPECT_EQ(h.pending_count(), MAX_PENDING_PER_ADDRESS);
    const AdmissionCounts counts = admission_read(h.now());
    EXPECT_EQ(counts.refused[REFUSED_ADDRESS_FULL], 80u);
    EXPECT_EQ(counts.total_refused[REFUSED_ADDRESS_FULL], 80u);
    // A minute on, the counts are the last minute's.
    const AdmissionCounts later = admission_read(h.now() + 60000);
    EXPECT_EQ(later.refused[REFUSED_ADDRESS_FULL], 0u);
    EXPECT_EQ(later.last_refused[REFUSED_ADDRESS_FULL], 80u);
    EXPECT_EQ(admission_read(h.now() + 120000).last_refused[REFUSED_ADDRESS_FULL],
              0u);
}

// An address refused for a full table some 64 times within seconds has the
// listener drop what it sends, so its reconnections stop filling the listen
// queue ahead of honest ones; others connect as before, and once its score
// has faded the address is taken again, on probation. Refusals for an
// address's own four pending sessions (a crowd behind one address) never
// drop it.
TEST(Handshake, ListenerDropsAnAddressRefusedOftenUntilItsScoreFades) {
#ifdef _WIN32
    GTEST_SKIP() << "Winsock listeners have no filter: such hosts are refused, as before";
#endif
    log_capture_start();
    ChannelHarness h;
    ClientTable* table = h.ctx->clients;
    const uint32_t flooder = 0x7F000002u;
    const uint32_t crowd = 0x7F000003u;
    // The crowd's address holds four pending sessions, 27 others fill the table.
    std::vector<ClientDouble> held(MAX_PENDING);
    for (uint32_t i = 0; i < held.size(); i++) {
        held[i].source_ip = i < MAX_PENDING_PER_ADDRESS ? crowd : 0x7F000010u + i / MAX_PENDING_PER_ADDRESS;
        ASSERT_TRUE(client_double_connect(&held[i], h.port));
    }
    ASSERT_TRUE(h.pass_until([&] { return h.pending_count() == MAX_PENDING; }));
    auto connects_from = [&](uint32_t ip) {
        const NetAddress from = {ip, 0};
        const NetAddress to = {0x7F000001u, h.port};
        // A dropped request is sent again only after a second.
        SocketHandle s = tcp_connect_from(&from, &to, 400);
        net_close(s);
        return s != INVALID_SOCKET_HANDLE;
    };
    // Just under the mark, a refusal is only a refusal.
    address_penalize(&table->scores, flooder, h.now(), LISTENER_DROP_SCORE - 2 * REFUSAL_POINTS);
    address_penalize(&table->scores, crowd, h.now(), LISTENER_DROP_SCORE);
    ASSERT_TRUE(connects_from(flooder));
    ASSERT_TRUE(connects_from(crowd));
    ChannelHarness::real_pause();
    h.pass();
    EXPECT_EQ(table->dropped_count, 0u);
    EXPECT_EQ(status_metrics()->admission.total_refused[REFUSED_TABLE_FULL], 1u);
    EXPECT_EQ(status_metrics()->admission.total_refused[REFUSED_ADDRESS_FULL], 1u);
    ASSERT_TRUE(connects_from(flooder));
    ChannelHarness::real_pause();
    h.pass();
    EXPECT_EQ(log_capture_count("Client: Listener drops connections from flooding addresses [count: 1]\n"),
              1);
    EXPECT_FALSE(connects_from(flooder));
    EXPECT_TRUE(connects_from(crowd));
    EXPECT_TRUE(connects_from(0x7F000004u));
    // The administrator's page says so.
    StatusSnapshot* snapshot = status_snapshot_create();
    ASSERT_NE(snapshot, nullptr);
    status_take_snapshot(h.ctx, snapshot);
    StatusText page{};
    status_page_json(snapshot, &page);
    status_page_metrics(snapshot, &page);
    const std::string text(page.data, page.length);
    EXPECT_NE(text.find("\"dropped_addresses\":1,\"listener_filter\":\"on\"}"), std::string::npos) << text;
    EXPECT_NE(text.find("\nkorvane_listener_dropped_addresses 1\n"), std::string::npos);
    text_free(&page);
    status_snapshot_free(snapshot);
    // Two half-lives on, the score is a quarter of the mark: taken again.
    h.advance(2 * ADDRESS_SCORE_HALF_LIFE_MS);
    h.pass();
    EXPECT_EQ(log_capture_count("Client: Listener takes connections from every address again\n"), 1);
    EXPECT_EQ(table->dropped_count, 0u);
    EXPECT_TRUE(connects_from(flooder));
    // On probation: its next refusal drops it again at once, and a newcomer
    // from a clean address may displace its sessions.
    EXPECT_EQ(address_score(&table->scores, flooder, h.now()), LISTENER_DROP_SCORE);
}

// Addresses that keep being refused or failing lose their place to those
// that do not: a pass takes its waiting connections lowest score first, and
// a newcomer from a clean address takes the slot of a pending session whose
// address scores high. Scores fade: halved every 10 s.
TEST(Handshake, FloodingAddressesGiveWayToNewcomers) {
    log_capture_start();
    ChannelHarness h;
    ClientTable* table = h.ctx->clients;
    std::vector<ClientDouble> flood(MAX_PENDING);
    // 127.0.0.2 to 127.0.0.9, four each (the last three): their addresses
    // have been refused often.
    for (uint32_t i = 0; i < flood.size(); i++) {
        flood[i].source_ip = 0x7F000002u + i / MAX_PENDING_PER_ADDRESS;
        if (i % MAX_PENDING_PER_ADDRESS == 0)
            address_penalize(&table->scores, flood[i].source_ip, h.now(), 4 * DISPLACE_SCORE);
    }
    for (uint32_t i = 0; i + 1 < flood.size(); i++)
        ASSERT_TRUE(client_double_connect(&flood[i], h.port));
    ASSERT_TRUE(h.pass_until([&] { return h.pending_count() == MAX_PENDING - 1; }));
    // One slot left, two waiting: the clean address gets it, whoever came first.
    ASSERT_TRUE(client_double_connect(&flood.back(), h.port));
    ClientDouble first;
    first.source_ip = 0x7F000040u;
    ASSERT_TRUE(client_double_connect(&first, h.port));
    ChannelHarness::real_pause();
    h.pass();
    EXPECT_TRUE(client_double_read_key_offer(&first));
    EXPECT_TRUE(client_double_closed_by_peer(&flood.back()));
    EXPECT_EQ(h.pending_count(), MAX_PENDING);
    EXPECT_EQ(log_capture_count("Failed to add client\n"), 1);
    // The table is full: a newcomer from a clean address displaces a
    // flooding session; one from a flooding address does not.
    const uint32_t displaced_before = status_metrics()->admission.total_failed[FAILED_DISPLACED];
    ClientDouble second;
    second.source_ip = 0x7F000041u;
    ASSERT_TRUE(client_double_connect(&second, h.port));
    ChannelHarness::real_pause();
    h.pass();
    EXPECT_TRUE(client_double_read_key_offer(&second));
    EXPECT_EQ(h.pending_count(), MAX_PENDING);
    EXPECT_EQ(log_capture_count("Client: Pending clients displaced by newcomers [count: 1]\n"), 1);
    EXPECT_EQ(status_metrics()->admission.total_failed[FAILED_DISPLACED], displaced_before + 1);
    int closed = 0;
    for (uint32_t i = 0; i + 1 < flood.size(); i++)
        closed += client_double_closed_by_peer(&flood[i], 0);
    EXPECT_EQ(closed, 1);
    // A newcomer whose own address scores within DISPLACE_SCORE of the worst one takes
    // no slot.
    ClientDouble middling;
    middling.source_ip = 0x7F000042u;
    address_penalize(&table->scores, middling.source_ip, h.now(), 4 * DISPLACE_SCORE - 2);
    ASSERT_TRUE(client_double_connect(&middling, h.port));
    ChannelHarness::real_pause();
    h.pass();
    EXPECT_TRUE(client_double_closed_by_peer(&middling));
    EXPECT_EQ(log_capture_count("Failed to add client\n"), 2);
    // Twenty seconds on, the flooding addresses score a quarter as much.
    EXPECT_EQ(address_score(&table->scores, 0x7F000002u, h.now()), 4 * DISPLACE_SCORE);
    EXPECT_EQ(address_score(&table->scores, 0x7F000002u, h.now() + 20000), DISPLACE_SCORE);
    EXPECT_EQ(address_score(&table->scores, 0x7F000099u, h.now()), 0u);
}

TEST(Handshake, FullGameClosesTheSessionAndSaysSo) {
    log_capture_start();
    ChannelHarness h;
    h.add_user(0, 7, 4242, "Player");
    for (uint32_t i = 0; i < MAX_CLIENTS; i++) {
        ClientSession* filler = session_create();
        filler->user_id = 1000 + i;
        filler->clock = &h.ctx->now;
        filler->game = h.game();
        filler->state = STATE_ESTABLISHED;
        ASSERT_TRUE(add_client(h.bound(), filler));
    }
    ClientDouble d;
    client_double_init(&d, 7, 4242);
    EXPECT_EQ(h.handshake(&d), nullptr);
    EXPECT_EQ(log_capture_count("Client: Game full, client refused [wonId: 4242 userId: 7]\n"), 1);
    EXPECT_EQ(h.bound()->count, MAX_CLIENTS);
    h.pass();
    EXPECT_EQ(h.ctx->clients->pending_count, 0u);
    EXPECT_TRUE(client_double_closed_by_peer(&d));
}

TEST(Handshake, RosterAddressMustMatchThePeer) {
    // Listed elsewhere: refused and pending; listed here or not listed: bound.
    struct Case {
        bool listed;
        uint32_t ip;
        bool binds;
    };
    const Case cases[] = {{true, 0x0A000005u, false}, {true, 0x7F000001u, true}, {false, 0, true}};
    for (const Case& c : cases) {
        log_capture_start();
        ChannelHarness h(2);
        ClientDouble d;
        list_player(h, &d);
        if (c.listed) h.add_player(0, 7, 4242, "Player", c.ip);
        ClientSession* s = h.handshake(&d);
        EXPECT_EQ(s != nullptr, c.binds) << c.ip;
        bool refused = log_capture_count("Client address mismatch [wonId: 4242 userId: 7]\n") >= 1;
        EXPECT_EQ(refused, !c.binds);
        EXPECT_EQ(h.ctx->clients->pending_count, c.binds ? 0u : 1u);
    }
}

TEST(Handshake, AddressMismatchInOneGameFallsThroughToTheNext) {
    log_capture_start();
    ChannelHarness h(2);
    h.add_user(0, 7, 4242, "Player");
    h.add_player(0, 7, 4242, "Player", 0x0A000005u);
    h.add_user(1, 7, 4242, "Player");
    ClientDouble d;
    client_double_init(&d, 7, 4242);
    ClientSession* s = h.handshake(&d);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->game, h.game(1));
    EXPECT_FALSE(log_capture_contains("Client address mismatch"));
}

TEST(Handshake, EnforcementDropsASessionBoundFromAnotherAddress) {
    log_capture_start();
    ChannelHarness h;
    ClientDouble d;
    list_player(h, &d);
    ClientSession* s = h.handshake(&d);  // not yet in the roster: bound
    ASSERT_NE(s, nullptr);
    PlayerRecord* p = h.add_player(0, 7, 4242, "Player", 0x0A000005u);
    p->minutes = 0;
    h.take_commands();
    h.advance(1);
    enforcement_pass(h.game(), h.bound());
    EXPECT_EQ(log_capture_count("Client address mismatch [wonId: 4242 userId: 7]\n"), 1);
    EXPECT_EQ(h.bound()->count, 0u);
    EXPECT_FALSE(p->had_client);
    // Nothing but the regular polls: no verdict, say, ban or kick.
    EXPECT_EQ(h.take_commands(), (std::vector<QueuedCommand>{{CMD_USERS, ""}, {CMD_STATUS, ""}}));
    EXPECT_TRUE(client_double_closed_by_peer(&d));
    EXPECT_TRUE(d.raw.empty());
}

TEST(Handshake, RecordANameMayHaveShapedNeitherBindsNorDropsASession) {
    // ids_unsure: the status reply gave these ids twice, or over several
    // lines. No client binds to them, even from the address shown ...
    log_capture_start();
    ChannelHarness h;
    ClientDouble d;
    list_player(h, &d);
    PlayerRecord* p = h.add_player(0, 7, 4242, "Player", 0x7F000001u);
    p->ids_unsure = true;
    EXPECT_EQ(h.handshake(&d), nullptr);
    // ... and a session bound before is not dropped for the address shown.
    p->ids_unsure = false;
    ClientDouble d2;
    client_double_init(&d2, 7, 4242);
    ClientSession* s = h.handshake(&d2);
    ASSERT_NE(s, nullptr);
    p->ids_unsure = true;
    p->ip[0] = 10;
    h.take_commands();
    h.advance(1);
    enforcement_pass(h.game(), h.bound());
    EXPECT_EQ(h.bound()->count, 1u);
    EXPECT_FALSE(log_capture_contains("Client address mismatch"));
    EXPECT_TRUE(p->had_client);
}

TEST(Handshake, SessionPlacedElsewhereGoesWithoutTakingThePlayersRecord) {
    log_capture_start();
    ChannelHarness h;
    ClientDouble d;
    list_player(h, &d);
    ClientSession* s = h.handshake(&d);
    ASSERT_NE(s, nullptr);
    PlayerRecord* p = start_checks(h);
    ASSERT_TRUE(s->checks_started);
    EXPECT_TRUE(p->had_client);
    // A session with its checks started that the roster now places
    // elsewhere goes, and does not take the player's record with it.
    s->peer.ip = 0x0A000009u;
    p->seen = true;
    h.game()->roster_changed = true;
    h.advance(ENFORCEMENT_INTERVAL_FOR_TEST);
    enforcement_pass(h.game(), h.bound());
    EXPECT_EQ(log_capture_count("Client address mismatch [wonId: 4242 userId: 7]\n"), 1);
    EXPECT_EQ(h.bound()->count, 0u);
    std::lock_guard<std::mutex> hold(h.game()->roster_lock);
    EXPECT_EQ(find_player(h.game(), 7, 4242), p);
}

TEST(Handshake, SecondBindingUnderTheSameIdsReplacesTheFirst) {
    log_capture_start();
    ChannelHarness h(2);
    h.add_user(0, 7, 4242, "Player");
    h.add_user(1, 9, 5151, "Elsewhere");
    PlayerRecord* p = h.add_player(0, 7, 4242, "Player");
    ClientDouble first_double;
    client_double_init(&first_double, 7, 4242);
    ClientSession* first = h.handshake(&first_double);
    ASSERT_NE(first, nullptr);
    h.advance(1);
    enforcement_pass(h.game(), h.bound());
    ASSERT_TRUE(first->checks_started);
    ClientDouble other_double;  // bound on the other game: untouched
    client_double_init(&other_double, 9, 5151);
    ASSERT_NE(h.handshake(&other_double), nullptr);
    log_capture_clear();

    ClientDouble second_double;
    client_double_init(&second_double, 7, 4242);
    ClientSession* second = h.handshake(&second_double);
    ASSERT_NE(second, nullptr);
    // The old session is closed and removed first, with its usual line.
    std::vector<std::string> lines = log_capture_lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(lines.end() - 2, lines.end()),
              (std::vector<std::string>{"Client 0 disconnected [total: 0]\n",
                                        "Adding user userId: 7 wonId: 4242\n"}));
    EXPECT_TRUE(client_double_closed_by_peer(&first_double));
    ASSERT_EQ(h.bound()->count, 1u);
    EXPECT_EQ(h.bound()->sessions[0], second);
    EXPECT_EQ(h.bound(1)->count, 1u);
    // The player's record stays as it was; his new session's checks start
    // at the next enforcement pass.
    {
        std::lock_guard<std::mutex> hold(h.game()->roster_lock);
        EXPECT_EQ(find_player(h.game(), 7, 4242), p);
        EXPECT_TRUE(p->had_client);
        p->seen = true;  // the next status reply
        h.game()->roster_changed = true;
    }
    h.advance(ENFORCEMENT_INTERVAL_FOR_TEST);
    enforcement_pass(h.game(), h.bound());
    EXPECT_TRUE(second->checks_started);
}

TEST(Handshake, BoundSessionOfAPlayerTheRosterDoesNotShowIsClosedAfter30s) {
    struct Case {
        const char* name;
        bool listed;
        uint32_t restart_grace;  // ms after the deadline; 0 for none
        bool stays;
    };
    const Case cases[] = {
        {"never listed", false, 0, false},
        {"listed", true, 0, true},
        {"listed, restart grace over", true, 0, true},
        {"restarting", true, 60000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log_capture_start();
        ChannelHarness h;
        ClientDouble d;
        list_player(h, &d);
        ClientSession* s = h.handshake(&d);
        ASSERT_NE(s, nullptr);
        const uint32_t bound_at = s->roster_deadline - ROSTER_WAIT_MS;
        if (c.listed) {
            PlayerRecord* p = h.add_player(0, 7, 4242, "Player");
            if (c.restart_grace) p->restart_deadline = bound_at + ROSTER_WAIT_MS + c.restart_grace;
        }
        h.set_now(bound_at + ROSTER_WAIT_MS);
        h.pass();
        EXPECT_FALSE(s->closed);
        h.set_now(bound_at + ROSTER_WAIT_MS + 1);
        h.pass();
        const std::string line =
            "Client: Player not in the game's roster, client closed [wonId: 4242 userId: 7]\n";
        EXPECT_EQ(log_capture_count(line), c.stays ? 0 : 1);
        h.pass();
        EXPECT_EQ(h.bound()->count, c.stays ? 1u : 0u);
        if (!c.stays) {
            EXPECT_TRUE(client_double_closed_by_peer(&d));
        }
    }
}

TEST(Handshake, ClosedBoundSessionsAreRemovedWhileThePasswordIsRefused) {
    log_capture_start();
    ChannelHarness h;
    h.add_user(0, 7, 4242, "Player");
    h.add_user(0, 8, 4343, "Other");
    ClientDouble gone, marked;
    client_double_init(&gone, 7, 4242);
    client_double_init(&marked, 8, 4343);
    ASSERT_NE(h.handshake(&gone), nullptr);
    ClientSession* s = h.handshake(&marked);
    ASSERT_NE(s, nullptr);
    h.game()->rcon_accepted.store(false);
    // One peer closes its connection; the other sends an unknown packet,
    // which only marks its session closed.
    client_double_close(&gone);
    std::vector<uint8_t> unknown = client_double_enciphered(&marked, PKT_PATCH_DATA, {});
    client_double_send_raw(&marked, unknown.data(), unknown.size());
    ASSERT_TRUE(h.pass_until([&] { return h.bound()->count == 0; }, 50));
    EXPECT_EQ(log_capture_count("Client 0 disconnected [total: 1]\n") +
                  log_capture_count("Client 1 disconnected [total: 1]\n"),
              1);
    EXPECT_EQ(log_capture_count("Client 0 disconnected [total: 0]\n"), 1);
    EXPECT_TRUE(client_double_closed_by_peer(&marked));
}

TEST(Handshake, EnforcementStartsTheChecksOfAMatchingSession) {
    ChannelHarness h;
    ClientDouble d;
    list_player(h, &d);
    ClientSession* s = h.handshake(&d);
    ASSERT_NE(s, nullptr);
    PlayerRecord* p = start_checks(h);
    EXPECT_TRUE(p->had_client);
    EXPECT_TRUE(s->checks_started);
    EXPECT_EQ(s->next_check_request, h.now() + FIRST_CHECK_DELAY_MS);
}

TEST(Handshake, MisbehavingClientsOverTheWireAreClosed) {
    struct Case {
        const char* name;
        bool bind_first;
        const char* message;  // logged on the way, or empty
    };
    const Case cases[] = {
        {"wrong check byte while pending", false, ""},
        {"short size while pending", false, ""},
        {"flood while pending", false, "Client: Buffer overflow, hack attempt?\n"},
        {"unknown enciphered id", true, "Client: Unknown encrypted packet\n"},
        {"enciphered size not a multiple of 8", true, ""},
        {"flood when bound", true, "Client: Buffer overflow, hack attempt?\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log_capture_start();
        ChannelHarness h;
        ClientDouble d;
        list_player(h, &d);
        std::string name = c.name;
        if (c.bind_first) {
            ASSERT_NE(h.handshake(&d), nullptr);
        } else {
            ASSERT_TRUE(connect_pending(h, &d));
        }
        std::vector<uint8_t> bytes;
        if (name == "wrong check byte while pending") {
            bytes = clear_packet(PKT_KEY_OFFER, 288, true);
        } else if (name == "short size while pending") {
            bytes = clear_packet(PKT_KEY_OFFER, 2);
        } else if (name.rfind("flood", 0) == 0) {
            // A header announcing more than ever arrives, then junk.
            if (c.bind_first) {
                bytes.assign(8, 0);
                bytes[1] = PKT_CHECK;
                store16_le(bytes.data() + 2, 0xFFF0);
                bytes[0] = packet_check_byte(PKT_CHECK, 0xFFF0);
                blowfish_encrypt_buffer(&d.send_cipher, bytes.data(), bytes.data(), 8);
            } else {
                bytes = clear_packet(PKT_KEY_OFFER, 0xFFF0);
                bytes.resize(4);
            }
            bytes.resize(SESSION_BUFFER_SIZE + 64, 0x33);
        } else if (name == "unknown enciphered id") {
            bytes = client_double_enciphered(&d, PKT_PATCH_DATA, {});
        } else {
            std::vector<uint8_t> plain(16, 0);
            plain[1] = PKT_JOINED;
            store16_le(plain.data() + 2, 12);
            plain[0] = packet_check_byte(PKT_JOINED, 12);
            blowfish_encrypt_buffer(&d.send_cipher, plain.data(), plain.data(), 16);
            bytes = plain;
        }
        client_double_send_raw(&d, bytes.data(), bytes.size());
        if (c.bind_first) {
            ASSERT_TRUE(h.pass_until([&] { return h.bound()->count == 0; }));
            EXPECT_EQ(log_capture_count("Client 0 disconnected [total: 0]\n"), 1);
        } else {
            ASSERT_TRUE(h.pass_until([&] { return h.ctx->clients->pending_count == 0; }));
            EXPECT_EQ(log_capture_count("Client disconnected [total: 0]\n"), 1);
        }
        if (*c.message) {
            EXPECT_EQ(log_capture_count(c.message), 1);
        }
        EXPECT_TRUE(client_double_closed_by_peer(&d));
    }
}

TEST(Listener, PortInUseIsRefusedWithItsMessage) {
    log_capture_start();
    ChannelHarness h;
    ASSERT_NE(h.port, 0);
    EXPECT_EQ(log_capture_count("Waiting for clients... [port: 0]\n"), 1);
    ServerContext* other = server_context_create();
    EXPECT_FALSE(open_listener(other, h.port));
    EXPECT_FALSE(other->clients->listener_open);
    EXPECT_EQ(log_capture_count("Network: Unable to bind port\n"), 1);
    server_context_free(other);
}

TEST(ClientReadiness, ReadyBoundSessionsAreReadInTheOrderOfTheGamesList) {
    log_capture_start();
    ChannelHarness h;
    std::vector<ClientDouble> doubles(3);
    SocketHandle sockets[3];
    for (uint32_t i = 0; i < doubles.size(); i++) {
        h.add_user(0, 10 + i, 500 + i, "Player");
        client_double_init(&doubles[i], 10 + i, 500 + i);
        ClientSession* s = h.handshake(&doubles[i]);
        ASSERT_NE(s, nullptr);
        sockets[i] = s->socket;
    }
    log_capture_clear();
    // The last bound speaks first, the first last; one pass reads them all.
    for (int i = 2; i >= 0; i--) {
        std::vector<uint8_t> joined = client_double_enciphered(&doubles[i], PKT_JOINED, {});
        client_double_send_raw(&doubles[i], joined.data(), joined.size());
    }
    uint8_t readable[3] = {};
    for (int wait = 0; wait < 500 && readable[0] + readable[1] + readable[2] < 3; wait++) {
        ChannelHarness::real_pause();
        net_poll(sockets, 3, readable, nullptr, 0);
    }
    h.pass();
    const std::string joined = "Player joined successfully with wonId: ";
    EXPECT_EQ(log_capture_lines(),
              (std::vector<std::string>{joined + "500 and userId: 10\n", joined + "501 and userId: 11\n",
                                        joined + "502 and userId: 12\n"}));
}

TEST(ClientReadiness, SocketsLeaveTheSetBeforeTheyAreClosed) {
    // More connections come and go than the set could ever hold at once.
    log_capture_start();
    ChannelHarness h;
    for (size_t i = 0; i < READY_SET_CAPACITY + 64; i++) {
        ClientDouble d;
        ASSERT_TRUE(client_double_connect(&d, h.port));
        ASSERT_TRUE(h.pass_until([&] { return h.ctx->clients->pending_count == 1; })) << i;
        client_double_close(&d);
        ASSERT_TRUE(h.pass_until([&] { return h.ctx->clients->pending_count == 0; })) << i;
    }
    EXPECT_FALSE(log_capture_contains("Failed to add client\n"));
}

TEST(Handshake, KeyOffersInARowQueueOneUsersPollPerGame) {
    ChannelHarness h(2);
    // Key offers from connection after connection, none of them run yet:
    // every game holds one users poll, not one per offer.
    for (int i = 0; i < 12; i++) {
        ClientDouble d;
        client_double_init(&d, 7, 4242);
        ASSERT_TRUE(h.handshake_to_session_key(&d));
        client_double_close(&d);
        ASSERT_TRUE(h.pass_until([&] { return h.pending_count() == 0; }));
    }
    EXPECT_EQ(h.game(0)->users_polls_waiting.load(), 1u);
    EXPECT_EQ(h.take_commands(0), (std::vector<QueuedCommand>{{CMD_USERS, ""}}));
    EXPECT_EQ(h.take_commands(1), (std::vector<QueuedCommand>{{CMD_USERS, ""}}));
    // Once taken out, the next key offer queues a fresh one.
    ClientDouble d;
    client_double_init(&d, 7, 4242);
    ASSERT_TRUE(h.handshake_to_session_key(&d));
    EXPECT_EQ(h.take_commands(0), (std::vector<QueuedCommand>{{CMD_USERS, ""}}));
}
