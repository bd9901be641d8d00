// Whole-server scenarios with hostile or unlucky clients: the clock wrap, a
// client that claims an old version to dodge its checks, a flood of silent
// connections from one host, a client stuck on a refused packet. The real
// server, time-scaled, against the game-server, update-server and client
// doubles on loopback (sim/e2e_world.h).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/bytes.h"
#include "sim/e2e_world.h"
#include "sim/test_support.h"

namespace {

struct WorldGuard {
    E2eWorld world;
    ~WorldGuard() { e2e_world_close(&world); }
};

std::string all_commands(GameServerDouble* game) {
    std::string out;
    for (const std::string& c : double_commands(game)) out += c + "\n";
    return out;
}

// A player who was on the game server long before the anti-cheat server
// started, playing from loopback (where the client doubles connect from).
DoublePlayer veteran(int n) {
    DoublePlayer p = double_player(n, 300);
    p.address = "127.0.0.1:" + std::to_string(27005 + n);
    return p;
}

}  // namespace

// The master time puts the server clock 80 s below 2^32: the honest client's
// check request goes out before the wrap and its reply is judged after it.
// It ends authenticated, not kicked.
TEST(HostileClients, HonestClientIsAuthenticatedAcrossTheClockWrap) {
    ScratchDir dir;
    log_capture_start();
    WorldGuard g;
    E2eWorld* w = &g.world;
    ASSERT_TRUE(e2e_world_open(w, 1, 50));
    GameServerDouble* game = w->games[0].get();
    DoublePlayer player = veteran(0);
    double_set_players(game, {player});
    update_double_set_list(w->updates, "time=4294887296\n");
    write_file("korvanesv.cfg", e2e_game_section(w, 0));

    e2e_server_start(w);
    ASSERT_TRUE(e2e_wait_log("Init finished\n", 60000)) << log_capture_text();
    ASSERT_TRUE(log_capture_contains("Got mastertime -80000\n")) << log_capture_text();
    ClientDouble client;
    client_double_init(&client, player.user_id, player.won_id);
    ASSERT_TRUE(e2e_client_handshake(&client, w->settings.client_port)) << log_capture_text();
    DoublePacket check;
    ASSERT_TRUE(e2e_client_wait_packet(&client, PKT_CHECK, 60000, &check)) << log_capture_text();
    ASSERT_TRUE(client_double_take_check_request(&client, check));
    std::vector<uint8_t> reply = client_double_check_reply(&client, ANSWER_CLEAN);
    ASSERT_TRUE(client_double_send_raw(&client, reply.data(), reply.size()));
    EXPECT_TRUE(e2e_wait_command(game, "say Player0 has been Korvane authenticated", 70000))
        << all_commands(game) << log_capture_text();
    // The next request, 130 s after the first, well past the wrap.
    ASSERT_TRUE(e2e_client_wait_packet(&client, PKT_CHECK, 140000, &check)) << log_capture_text();
    client_double_close(&client);
    EXPECT_EQ(e2e_server_stop(w), 3);
    EXPECT_FALSE(log_capture_contains("packet timeout")) << log_capture_text();
    EXPECT_EQ(double_count_commands(game, "kick"), 0) << all_commands(game);
}

// Pending clients stuck on a refused packet, each sending a byte of filler
// every pass or so: a second key offer, an unknown id after the key offer, a
// bad sealed length, a key length of 0, a key offer with an unusable key,
// and a player no game lists. Over 20 s of server time each refusal is
// logged once per session (the unlisted player's key is tried again every
// second, silently), and every session times out as usual.
TEST(HostileClients, StuckClientsAreLoggedOncePerSession) {
    ScratchDir dir;
    log_capture_start();
    WorldGuard g;
    E2eWorld* w = &g.world;
    ASSERT_TRUE(e2e_world_open(w, 1, 50));
    update_double_set_list(w->updates, "time=3600000\n");
    write_file("korvanesv.cfg", e2e_game_section(w, 0));
    e2e_server_start(w);
    ASSERT_TRUE(e2e_wait_log("Init finished\n", 60000)) << log_capture_text();

    enum Misstep { SECOND_OFFER, UNKNOWN_ID, SEALED_257, KEY_LENGTH_0, UNUSABLE_KEY, UNLISTED };
    const Misstep missteps[] = {SECOND_OFFER, UNKNOWN_ID, SEALED_257, KEY_LENGTH_0, UNUSABLE_KEY,
                                UNLISTED};
    std::vector<ClientDouble> clients(sizeof missteps / sizeof missteps[0]);
    for (size_t i = 0; i < clients.size(); i++) {
        ClientDouble& d = clients[i];
        client_double_init(&d, 900 + static_cast<uint32_t>(i), 4242);
        ASSERT_TRUE(client_double_connect(&d, w->settings.client_port));
        ASSERT_TRUE(client_double_read_key_offer(&d)) << i;
        if (missteps[i] == UNUSABLE_KEY) {
            store16_le(d.public_key.bits, 1100);
            std::vector<uint8_t> offer = client_double_key_offer(&d);
            ASSERT_TRUE(client_double_send_raw(&d, offer.data(), offer.size()));
            continue;
        }
        if (missteps[i] == KEY_LENGTH_0) d.key_length = 0;
        std::vector<uint8_t> offer = client_double_key_offer(&d);
        ASSERT_TRUE(client_double_send_raw(&d, offer.data(), offer.size()));
        ASSERT_TRUE(client_double_read_session_key(&d)) << i;
        std::vector<uint8_t> next;
        switch (missteps[i]) {
            case SECOND_OFFER: next = client_double_key_offer(&d); break;
            case UNKNOWN_ID: next = clear_packet(9, 8); break;
            case SEALED_257: next = client_double_session_key(&d, 257); break;
            default: next = client_double_session_key(&d); break;
        }
        ASSERT_TRUE(client_double_send_raw(&d, next.data(), next.size()));
    }
    // 20 s of server time, a byte from every client every 100 ms.
    for (uint32_t t = 0; t < 20000; t += 100) {
        for (ClientDouble& d : clients) {
            const uint8_t filler = 0;
            client_double_send_raw(&d, &filler, 1);
        }
        e2e_pass(100);
    }
    EXPECT_EQ(e2e_server_stop(w), 3);
    auto count = [](const std::string& line) {
        int n = 0;
        for (const std::string& l : log_capture_lines()) n += l == line;
        return n;
    };
    EXPECT_EQ(count("Didn't expect message 1\n"), 1) << log_capture_text();
    EXPECT_EQ(count("Unknown packet id\n"), 1);
    EXPECT_EQ(count("Packet error\n"), 3);  // sealed length, key length, unusable key
    EXPECT_EQ(count("Client that's not in a game connected [wonId: 4242 userId: 905]\n"), 1);
    EXPECT_EQ(count("Client timeout...\n"), static_cast<int>(clients.size()));
    for (ClientDouble& d : clients) client_double_close(&d);
}
