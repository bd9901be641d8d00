// UDP sockets over loopback: what a game server that is down does to the
// monitor's socket, and the parsing of dotted addresses, on every system.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/platform.h"

namespace {

constexpr uint32_t LOOPBACK = 0x7F000001;

// Waits up to about a second of real time for a datagram on s.
int receive_within(SocketHandle s, void* out, size_t n, NetAddress* from) {
    for (int i = 0; i < 100; i++) {
        uint8_t readable = 0;
        if (net_poll(&s, 1, &readable, nullptr, 10) > 0 && readable) return udp_recv_from(s, out, n, from);
    }
    return NET_WOULD_BLOCK;
}

}  // namespace

// A datagram to a port nobody listens on comes back as ICMP port-unreachable;
// Windows would report it as an error of the next receive. The socket must
// report no datagram instead, and go on receiving what its peer sends.
TEST(Udp, PortUnreachableIsNoDatagramAndTheSocketStaysUsable) {
    NetAddress mine{}, peer_at{}, nobody{};
    SocketHandle s = udp_bind(0, &mine);
    SocketHandle peer = udp_bind(0, &peer_at);
    SocketHandle closed = udp_bind(0, &nobody);
    ASSERT_NE(s, INVALID_SOCKET_HANDLE);
    ASSERT_NE(peer, INVALID_SOCKET_HANDLE);
    ASSERT_NE(closed, INVALID_SOCKET_HANDLE);
    net_close(closed);  // its port is now unreachable
    ASSERT_TRUE(net_set_nonblocking(s));
    nobody.ip = LOOPBACK;
    ASSERT_EQ(udp_send_to(s, &nobody, "ping", 4), 4);
    sleep_ms(50);
    uint8_t buffer[16];
    NetAddress from{};
    EXPECT_EQ(udp_recv_from(s, buffer, sizeof buffer, &from), NET_WOULD_BLOCK);

    mine.ip = LOOPBACK;
    ASSERT_EQ(udp_send_to(peer, &mine, "pong", 4), 4);
    ASSERT_EQ(receive_within(s, buffer, sizeof buffer, &from), 4);
    EXPECT_EQ(memcmp(buffer, "pong", 4), 0);
    EXPECT_EQ(from.ip, LOOPBACK);
    EXPECT_EQ(from.port, peer_at.port);
    net_close(s);
    net_close(peer);
}

// Connected to a peer that is down, the socket is told of the refusal on the
// next receive everywhere: still no datagram, not an error.
TEST(Udp, ConnectedToAPeerThatIsDownReceivesNothingWithoutError) {
    NetAddress nobody{};
    SocketHandle closed = udp_bind(0, &nobody);
    SocketHandle s = udp_bind(0, nullptr);
    ASSERT_NE(closed, INVALID_SOCKET_HANDLE);
    ASSERT_NE(s, INVALID_SOCKET_HANDLE);
    net_close(closed);
    nobody.ip = LOOPBACK;
    ASSERT_TRUE(net_set_nonblocking(s));
    ASSERT_TRUE(udp_connect(s, &nobody));
    for (int round = 0; round < 3; round++) {
        ASSERT_EQ(udp_send_to(s, &nobody, "ping", 4), 4) << round;
        sleep_ms(50);
        uint8_t buffer[16];
        NetAddress from{};
        EXPECT_EQ(udp_recv_from(s, buffer, sizeof buffer, &from), NET_WOULD_BLOCK) << round;
    }
    net_close(s);
}

// A datagram longer than the buffer gives its first bytes, as on Linux.
TEST(Udp, LongDatagramIsCutToTheBuffer) {
    NetAddress mine{}, peer_at{};
    SocketHandle s = udp_bind(0, &mine);
    SocketHandle peer = udp_bind(0, &peer_at);
    ASSERT_NE(s, INVALID_SOCKET_HANDLE);
    ASSERT_NE(peer, INVALID_SOCKET_HANDLE);
    mine.ip = LOOPBACK;
    ASSERT_EQ(udp_send_to(peer, &mine, "0123456789", 10), 10);
    char buffer[4];
    NetAddress from{};
    EXPECT_EQ(receive_within(s, buffer, sizeof buffer, &from), 4);
    EXPECT_EQ(memcmp(buffer, "0123", 4), 0);
    net_close(s);
    net_close(peer);
}

TEST(DottedAddress, ParsesExactlyFourPartsOfAtMost255) {
    struct Case {
        const char* text;
        bool ok;
        uint32_t ip;
    };
    const Case cases[] = {
        {"127.0.0.1", true, 0x7F000001},  {"0.0.0.0", true, 0},
        {"255.255.255.255", true, 0xFFFFFFFF}, {"10.20.30.40", true, 0x0A141E28},
        {"256.0.0.1", false, 0},          {"1.2.3", false, 0},
        {"1.2.3.4.5", false, 0},          {"1.2.3.4 ", false, 0},
        {"01.2.3.4", false, 0},           {"1..3.4", false, 0},
        {"", false, 0},                   {"a.b.c.d", false, 0},
        {"1.2.3.-4", false, 0},           {"1234.1.1.1", false, 0},
    };
    for (const Case& c : cases) {
        uint32_t ip = 0;
        EXPECT_EQ(parse_dotted_ipv4(c.text, &ip), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(ip, c.ip) << c.text;
        }
    }
    char text[16];
    format_dotted_ipv4(0xC0000207, text);
    EXPECT_STREQ(text, "192.0.2.7");
}

TEST(HostLookup, DottedTextAsItStandsAndNamesThroughTheResolver) {
    uint32_t ip = 0;
    EXPECT_TRUE(resolve_host("10.20.30.40", &ip));
    EXPECT_EQ(ip, 0x0A141E28u);
    ip = 0;
    ASSERT_TRUE(resolve_host("localhost", &ip));
    EXPECT_EQ(ip, 0x7F000001u);
}
