// Kept readiness sets over real loopback sockets.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "platform/platform.h"

namespace {

struct LoopbackPair {
    SocketHandle listener = INVALID_SOCKET_HANDLE;
    SocketHandle client = INVALID_SOCKET_HANDLE;
    SocketHandle server = INVALID_SOCKET_HANDLE;
};

// A connected pair on 127.0.0.1; the listener's port is picked by the system.
LoopbackPair make_pair() {
    LoopbackPair p;
    p.listener = tcp_listen(0, 4, nullptr);
    NetAddress at{};
    EXPECT_TRUE(net_local_address(p.listener, &at));
    at.ip = 0x7F000001;
    p.client = tcp_connect(&at, 2000);
    for (int i = 0; i < 200 && p.server == INVALID_SOCKET_HANDLE; i++) {
        p.server = tcp_accept(p.listener, nullptr);
        if (p.server == INVALID_SOCKET_HANDLE) sleep_ms(5);
    }
    EXPECT_NE(p.server, INVALID_SOCKET_HANDLE);
    return p;
}

void close_pair(LoopbackPair* p) {
    net_close(p->client);
    net_close(p->server);
    net_close(p->listener);
}

}  // namespace

TEST(ReadySet, ReportsOnlyReadySocketsByTagUntilRemoved) {
    ReadySet* set = ready_set_create();
    ASSERT_NE(set, nullptr);
    LoopbackPair a = make_pair(), b = make_pair();
    ASSERT_TRUE(ready_set_add(set, a.server, 11));
    ASSERT_TRUE(ready_set_add(set, b.server, 22));
    EXPECT_FALSE(ready_set_add(set, a.server, 33)) << "a socket is registered once";

    ReadyEvent ev[4];
    EXPECT_EQ(ready_set_poll(set, ev, 4), 0) << "nothing sent yet";

    ASSERT_EQ(net_send(b.client, "x", 1), 1);
    int n = 0;
    for (int i = 0; i < 200 && n == 0; i++) {
        n = ready_set_poll(set, ev, 4);
        if (n == 0) sleep_ms(5);
    }
    ASSERT_EQ(n, 1);
    EXPECT_EQ(ev[0].tag, 22u);
    EXPECT_EQ(ev[0].readable, 1);
    EXPECT_EQ(ev[0].failed, 0);
    EXPECT_EQ(ready_set_poll(set, ev, 4), 1) << "level-triggered: still unread";

    // An orderly close of the peer reads as readable; a removed socket is silent.
    net_close(a.client);
    a.client = INVALID_SOCKET_HANDLE;
    ready_set_remove(set, b.server);
    n = 0;
    for (int i = 0; i < 200 && n == 0; i++) {
        n = ready_set_poll(set, ev, 4);
        if (n == 0) sleep_ms(5);
    }
    ASSERT_EQ(n, 1);
    EXPECT_EQ(ev[0].tag, 11u);
    EXPECT_EQ(ev[0].readable, 1);

    ready_set_remove(set, a.server);
    ready_set_remove(set, a.server);  // unknown now: ignored
    EXPECT_EQ(ready_set_poll(set, ev, 4), 0);
    EXPECT_EQ(ready_set_poll(set, ev, 0), 0);
    EXPECT_TRUE(ready_set_add(set, a.server, 44)) << "a removed socket may join again";

    ready_set_destroy(set);
    ready_set_destroy(nullptr);
    close_pair(&a);
    close_pair(&b);
}

// Far more sockets than the 64 a Windows fd_set holds by default, and more
// ready at once than the caller takes: each ready one is reported once per
// poll under its own tag, the others stay silent, and a full poll leaves the
// rest for the next one.
TEST(ReadySet, HundredsOfSocketsOnlyTheReadyOnesReported) {
    constexpr int COUNT = 300;
    ReadySet* set = ready_set_create();
    ASSERT_NE(set, nullptr);
    SocketHandle sockets[COUNT];
    NetAddress at[COUNT];
    for (int i = 0; i < COUNT; i++) {
        sockets[i] = udp_bind(0, &at[i]);
        ASSERT_NE(sockets[i], INVALID_SOCKET_HANDLE) << i;
        ASSERT_TRUE(ready_set_add(set, sockets[i], 1000u + static_cast<uint64_t>(i))) << i;
    }
    SocketHandle sender = udp_bind(0, nullptr);
    const int ready[] = {0, 63, 64, 150, 299};
    for (int i : ready) {
        NetAddress to = at[i];
        to.ip = 0x7F000001;
        ASSERT_EQ(udp_send_to(sender, &to, "r", 1), 1);
    }
    ReadyEvent ev[8];
    int n = 0;
    for (int i = 0; i < 200 && n < 5; i++) {
        n = ready_set_poll(set, ev, 8);
        if (n < 5) sleep_ms(5);
    }
    ASSERT_EQ(n, 5);
    std::vector<uint64_t> tags;
    for (int i = 0; i < n; i++) {
        tags.push_back(ev[i].tag);
        EXPECT_EQ(ev[i].readable, 1);
    }
    std::sort(tags.begin(), tags.end());
    EXPECT_EQ(tags, (std::vector<uint64_t>{1000, 1063, 1064, 1150, 1299}));
    EXPECT_EQ(ready_set_poll(set, ev, 2), 2) << "at most what the caller takes";
    for (int i = 0; i < COUNT; i++) {
        ready_set_remove(set, sockets[i]);
        net_close(sockets[i]);
    }
    net_close(sender);
    EXPECT_EQ(ready_set_poll(set, ev, 8), 0);
    ready_set_destroy(set);
}

// The pause between passes that looks at the set: a quiet set waits the
// whole pause on the server clock and reports none; a socket that is ready
// cuts it short and is reported by its tag.
TEST(ReadySet, WaitSleepsThePauseUnlessASocketIsReady) {
    platform_set_time_scale(50);  // 600 ms of server time pass in 12 ms
    ReadySet* set = ready_set_create();
    ASSERT_NE(set, nullptr);
    LoopbackPair a = make_pair();
    ASSERT_TRUE(ready_set_add(set, a.server, 7));

    ReadyEvent ev[2];
    uint32_t started = tick_ms();
    EXPECT_EQ(ready_set_wait(set, ev, 2, 600), 0);
    EXPECT_GE(tick_ms() - started, 600u) << "the whole pause passed";

    ASSERT_EQ(net_send(a.client, "x", 1), 1);
    uint8_t readable = 0;
    ASSERT_EQ(net_poll(&a.server, 1, &readable, nullptr, 2000), 1);
    // A pause of an hour of server time: only the ready socket ends it.
    started = tick_ms();
    ASSERT_EQ(ready_set_wait(set, ev, 2, 3600000), 1);
    EXPECT_LT(tick_ms() - started, 3600000u);
    EXPECT_EQ(ev[0].tag, 7u);
    EXPECT_EQ(ev[0].readable, 1);

    ready_set_remove(set, a.server);
    ready_set_destroy(set);
    close_pair(&a);
    platform_set_time_scale(1);
}
