// Whole-server scenarios with hostile or unlucky clients: the clock wrap, a
// jump of the master time while a reply is on its way, a client that claims
// an old version to dodge its checks, a flood of silent connections from one
// host, a client stuck on a refused packet. The real
// server, time-scaled, against the game-server, update-server and client
// doubles on loopback (sim/e2e_world.h).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "crypto/bytes.h"
#include "e2e/e2e_expect.h"
#include "sim/e2e_world.h"
#include "sim/test_support.h"

namespace {

// Holds `threads` x `per_thread` connections from 127.0.0.1 that never
// send a byte, and connects again as soon as one is closed or refused.
// Several threads, so that a connect that waits for the backlog does not
// hold the others up.
struct SilentFlood {
    std::atomic<bool> stop{false};
    std::atomic<int> connects{0};
    std::vector<std::thread> threads;

    void start(uint16_t port, int thread_count, int per_thread) {
        for (int t = 0; t < thread_count; t++) threads.emplace_back([this, port, per_thread] { run(port, per_thread); });
    }
    void run(uint16_t port, int count) {
        std::vector<SocketHandle> sockets(count, INVALID_SOCKET_HANDLE);
        const NetAddress to = {0x7F000001u, port};
        while (!stop.load()) {
            for (SocketHandle& s : sockets) {
                if (s != INVALID_SOCKET_HANDLE) continue;
                s = tcp_connect(&to, 2000);
                if (s != INVALID_SOCKET_HANDLE) connects++;
            }
            std::vector<uint8_t> readable(sockets.size());
            net_poll(sockets.data(), sockets.size(), readable.data(), nullptr, 5);
            for (size_t i = 0; i < sockets.size(); i++) {
                if (!readable[i]) continue;
                uint8_t buf[512];
                if (net_recv(sockets[i], buf, sizeof buf) > 0) continue;  // the key offer
                net_close(sockets[i]);
                sockets[i] = INVALID_SOCKET_HANDLE;
            }
        }
        for (SocketHandle s : sockets) net_close(s);
    }
    ~SilentFlood() {
        stop.store(true);
        for (std::thread& t : threads) t.join();
    }
};

// Pending sessions the log says timed out: one line for each, or one line
// with their count for several in one sweep.
int timeouts_logged() {
    int n = e2e_log_count("Client timeout...\n");
    const std::string text = log_capture_text();
    const std::string counted = "Client timeout... [count: ";
    for (size_t at = text.find(counted); at != std::string::npos; at = text.find(counted, at + 1))
        n += atoi(text.c_str() + at + counted.size());
    return n;
}

}  // namespace

// The master time puts the server clock 80 s below 2^32: the honest client's
// check request goes out before the wrap and its reply is judged after it.
// It ends authenticated, not kicked.
TEST(HostileClients, HonestClientIsAuthenticatedAcrossTheClockWrap) {
    E2eScene scene;
    E2eWorld* w = &scene.guard.world;
    DoublePlayer player = e2e_veteran(0);
    ASSERT_TRUE(e2e_world_open_plain(w, 1, 50, {player}));
    GameServerDouble* game = w->games[0].get();
    update_double_set_list(w->updates, "time=4294887296\n");

    ASSERT_TRUE(e2e_server_ready(w)) << log_capture_text();
    ASSERT_TRUE(log_capture_contains("Got mastertime -80000\n")) << log_capture_text();
    ClientDouble client;
    client_double_init(&client, player.user_id, player.won_id);
    ASSERT_TRUE(e2e_client_handshake(&client, w->settings.client_port)) << log_capture_text();
    ASSERT_TRUE(e2e_answer_check(&client, ANSWER_CLEAN)) << log_capture_text();
    EXPECT_TRUE(e2e_wait_command(game, "say Player0 has been Korvane authenticated", 70000))
        << e2e_all_commands(game) << log_capture_text();
    // The next request, 130 s after the first, well past the wrap.
    DoublePacket check;
    ASSERT_TRUE(e2e_client_wait_packet(&client, PKT_CHECK, 140000, &check)) << log_capture_text();
    client_double_close(&client);
    EXPECT_EQ(e2e_server_stop(w), 3);
    EXPECT_FALSE(log_capture_contains("packet timeout")) << log_capture_text();
    EXPECT_EQ(double_count_commands(game, "kick"), 0) << e2e_all_commands(game);
}

// Between two update checks the update list's time value moves 80 s forward
// (anyone on the path to the update server can send one) while the honest
// client's answer is on its way: past the reply's deadline, short of the
// next request (a longer jump would send that at once, with a fresh
// deadline). Its 60 s still hold, and it ends authenticated, never kicked.
TEST(HostileClients, HonestClientIsAuthenticatedAcrossAMasterTimeJump) {
    E2eScene scene;
    E2eWorld* w = &scene.guard.world;
    ASSERT_TRUE(e2e_world_open_plain(w, 1, 50));
    GameServerDouble* game = w->games[0].get();
    const uint32_t started = tick_ms();
    ASSERT_TRUE(e2e_server_ready(w)) << log_capture_text();
    const std::string checking = "Checking for update\n";
    // The update thread's first check, 2 s after startup's (and maybe long
    // before startup has made its key pair); the next one comes 20 minutes
    // after it.
    ASSERT_TRUE(e2e_wait_log_count(checking, 2, 10000)) << log_capture_text();
    uint32_t got_master_time = 0;
    uint32_t thread_check = 0;
    ASSERT_TRUE(log_capture_tick_of("Got mastertime", started, &got_master_time));
    ASSERT_TRUE(log_capture_tick_of(checking, got_master_time, &thread_check));
    // The player joins with his client 50 s before that next check: the
    // enforcement pass starts the checks within 5 s, the request goes out
    // 30 s later.
    e2e_pass_until(thread_check, 1150000);
    DoublePlayer player = e2e_veteran(0);
    player.connected_seconds = 10;
    double_set_players(game, {player});
    ClientDouble client;
    client_double_init(&client, player.user_id, player.won_id);
    ASSERT_TRUE(e2e_client_handshake(&client, w->settings.client_port)) << log_capture_text();
    DoublePacket check;
    ASSERT_TRUE(e2e_client_wait_packet(&client, PKT_CHECK, 45000, &check)) << log_capture_text();
    ASSERT_TRUE(client_double_take_check_request(&client, check));
    ASSERT_EQ(e2e_log_count(checking), 2) << "the request must go out before the jump";

    update_double_set_list(w->updates, "time=3680000\n");
    ASSERT_TRUE(e2e_wait_log_count(checking, 3, 40000)) << log_capture_text();
    e2e_pass(2000);  // the list has come and the main loop runs on the new clock
    EXPECT_FALSE(log_capture_contains("packet timeout")) << log_capture_text();
    std::vector<uint8_t> reply = client_double_check_reply(&client, ANSWER_CLEAN);
    ASSERT_TRUE(client_double_send_raw(&client, reply.data(), reply.size()));
    e2e_expect_authenticated_to_the_end(w, game, &client, 65000);
}

// Pending clients stuck on a refused packet, each sending a byte of filler
// every pass or so: a second key offer, an unknown id after the key offer, a
// bad sealed length, a key length of 0, a key offer with an unusable key,
// and a player no game lists. Over 20 s of server time each refusal is
// logged once per session, every refused session times out 5 s after its
// last step, and the unlisted player's is closed once the users poll its
// key offer asked for is back without him.
TEST(HostileClients, StuckClientsAreLoggedOncePerSession) {
    E2eScene scene;
    E2eWorld* w = &scene.guard.world;
    ASSERT_TRUE(e2e_world_open_plain(w, 1, 50));
    ASSERT_TRUE(e2e_server_ready(w)) << log_capture_text();

    enum Misstep { SECOND_OFFER, UNKNOWN_ID, SEALED_257, KEY_LENGTH_0, UNUSABLE_KEY, UNLISTED };
    const Misstep missteps[] = {SECOND_OFFER, UNKNOWN_ID, SEALED_257, KEY_LENGTH_0, UNUSABLE_KEY,
                                UNLISTED};
    std::vector<ClientDouble> clients(sizeof missteps / sizeof missteps[0]);
    for (size_t i = 0; i < clients.size(); i++) {
        ClientDouble& d = clients[i];
        client_double_init(&d, 900 + static_cast<uint32_t>(i), 4242);
        d.source_ip = 0x7F000002u + static_cast<uint32_t>(i);  // one address holds four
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
    EXPECT_EQ(e2e_log_count("Didn't expect message 1\n"), 1) << log_capture_text();
    EXPECT_EQ(e2e_log_count("Unknown packet id\n"), 1);
    EXPECT_EQ(e2e_log_count("Packet error\n"), 3);  // sealed length, key length, unusable key
    EXPECT_EQ(e2e_log_count("Client that's not in a game connected [wonId: 4242 userId: 905]\n"),
              1);
    EXPECT_EQ(timeouts_logged(), static_cast<int>(clients.size()) - 1) << log_capture_text();
    EXPECT_TRUE(client_double_closed_by_peer(&clients[UNLISTED], 0));
    for (ClientDouble& d : clients) client_double_close(&d);
}

// 60 silent connections from one host, renewed whenever closed, take at most
// four pending slots, each for 5 s: ten honest clients from other hosts
// still bind within seconds.
TEST(HostileClients, SilentFloodFromOneHostLeavesHonestClientsBinding) {
    E2eScene scene;
    E2eWorld* w = &scene.guard.world;
    constexpr int HONEST = 10;
    std::vector<DoublePlayer> players;
    for (int i = 0; i < HONEST; i++) {
        DoublePlayer p = double_player(i, 300);
        p.address = "127.0.0." + std::to_string(2 + i) + ":27005";
        players.push_back(p);
    }
    ASSERT_TRUE(e2e_world_open_plain(w, 1, 20, players));
    ASSERT_TRUE(e2e_server_ready(w)) << log_capture_text();
    ASSERT_TRUE(e2e_wait_log("Game: Rcon password accepted\n", 30000)) << log_capture_text();
    e2e_pass(6000);  // the users table lists every player

    SilentFlood flood;
    flood.start(w->settings.client_port, 4, 15);
    // The flood at full strength: all 60 connected once, the first pending
    // sessions timed out.
    e2e_pass(6000);
    for (int i = 0; i < 60 && flood.connects.load() < 60; i++) e2e_pass(1000);
    ASSERT_GE(flood.connects.load(), 60);
    const int connects_before = flood.connects.load();

    // Each honest client connects again when its connect or handshake
    // fails (a connect waits for room in the listen backlog that the flood
    // fills too), as a real client would.
    std::vector<ClientDouble> clients(HONEST);
    for (int i = 0; i < HONEST; i++) {
        SCOPED_TRACE(i);
        const uint32_t start = tick_ms();
        bool shook = false;
        for (int attempt = 0; attempt < 5 && !shook; attempt++) {
            ClientDouble& d = clients[i];
            client_double_restart(&d, players[i].user_id, players[i].won_id);
            d.source_ip = 0x7F000002u + static_cast<uint32_t>(i);
            shook = e2e_client_handshake(&d, w->settings.client_port, 200);
        }
        ASSERT_TRUE(shook) << log_capture_text();
        const std::string added = "Adding user userId: " + std::to_string(players[i].user_id) +
                                  " wonId: " + std::to_string(players[i].won_id) + "\n";
        ASSERT_TRUE(e2e_wait_log(added, 10000)) << log_capture_text();
        EXPECT_LT(tick_ms() - start, 10000u);
    }
    // The flood went on: it connected again and again, or the listener
    // (where it can) drops what the flooding host sends.
    EXPECT_TRUE(flood.connects.load() > connects_before ||
                log_capture_contains(
                    "Client: Listener drops connections from flooding addresses [count: 1]\n"))
        << "the flood went on";
    for (ClientDouble& d : clients) client_double_close(&d);
    EXPECT_EQ(e2e_server_stop(w), 3);
}

// A client that claims version 0, takes the whole patch, closes as if to
// restart and connects again claiming version 0 once more. The patch and its
// restart grace come once: the second session has its checks started at
// once. One that answers is judged and authenticated; one that never
// answers is kicked for its silence, both within the normal times.
TEST(HostileClients, OldVersionClaimAfterThePatchIsCheckedAtOnce) {
    for (bool answers : {true, false}) {
        SCOPED_TRACE(answers ? "answers" : "silent");
        E2eScene scene;
        E2eWorld* w = &scene.guard.world;
        DoublePlayer player = e2e_veteran(0);
        ASSERT_TRUE(e2e_world_open_plain(w, 1, 50, {player}));
        GameServerDouble* game = w->games[0].get();
        write_file("cldll.dat", make_patch_body(1001, std::string(2500, 'p')));
        ASSERT_TRUE(e2e_server_ready(w)) << log_capture_text();
        ASSERT_TRUE(log_capture_contains("Loaded cldll.dat [version: 1001]\n"));

        int patches = 0;
        DoublePacket check;
        bool checked = false;
        uint32_t reconnected = 0;
        ClientDouble client;
        for (int session = 0; session < 4 && !checked; session++) {
            client_double_restart(&client, player.user_id, player.won_id);
            client.version = 0;
            reconnected = tick_ms();
            ASSERT_TRUE(e2e_client_handshake(&client, w->settings.client_port)) << log_capture_text();
            // Whatever comes first: the patch (taken whole, then the client
            // closes to "restart") or a check request.
            for (;;) {
                DoublePacket p;
                if (!client_double_read(&client, &p, 20)) {
                    ASSERT_LT(tick_ms() - reconnected, 60000u) << "neither patched nor checked";
                    continue;
                }
                if (p.id == PKT_CHECK) {
                    check = p;
                    checked = true;
                    break;
                }
                if (p.id != PKT_PATCH_DATA) continue;
                if (load16_le(p.bytes.data() + 1028) < 1024) {  // the last chunk
                    patches++;
                    break;
                }
            }
        }
        ASSERT_TRUE(checked) << log_capture_text();
        EXPECT_EQ(patches, 1);
        // Checked at once: the enforcement pass within 5 s, the request 30 s later.
        EXPECT_LT(tick_ms() - reconnected, 40000u);
        EXPECT_EQ(e2e_log_count("Player0 is now restarting korvane client\n"), 1);
        ASSERT_TRUE(client_double_take_check_request(&client, check));
        if (answers) {
            std::vector<uint8_t> reply = client_double_check_reply(&client, ANSWER_CLEAN);
            ASSERT_TRUE(client_double_send_raw(&client, reply.data(), reply.size()));
            EXPECT_TRUE(e2e_wait_command(game, "say Player0 has been Korvane authenticated", 65000))
                << e2e_all_commands(game) << log_capture_text();
        } else {
            EXPECT_TRUE(e2e_wait_command(game, "kick #1", 65000))
                << e2e_all_commands(game) << log_capture_text();
            EXPECT_TRUE(log_capture_contains("Player0 packet timeout"));
        }
        client_double_close(&client);
        EXPECT_EQ(e2e_server_stop(w), 3);
    }
}
