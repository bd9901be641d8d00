// How the main loop serves a status connection: one whose request has come
// by the pass that accepts it is answered and closed in that pass, without
// joining the readiness set; one whose request comes later is registered
// and answered when it comes.
#include <gtest/gtest.h>

#include <string>

#include "sim/channel_harness.h"
#include "status/status.h"

namespace {

struct StatusScene {
    ChannelHarness h{1};
    uint16_t port = 0;

    bool open() {
        h.ctx->config.status_ip = 0x7F000001u;
        h.ctx->config.status_port = 0;
        if (!status_open(h.ctx)) return false;
        NetAddress at{};
        net_local_address(h.ctx->status->listen_socket, &at);
        port = at.port;
        return true;
    }
    ~StatusScene() { status_close(h.ctx); }

    SocketHandle connect() const {
        const NetAddress from = {0x7F000001u, 0};
        const NetAddress to = {0x7F000001u, port};
        return tcp_connect_from(&from, &to, 2000);
    }
    void send_request(SocketHandle s) const {
        const std::string request =
            "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
        ASSERT_EQ(net_send(s, request.data(), request.size()), static_cast<int>(request.size()));
    }
    uint32_t open_count() const { return h.ctx->status->open_count; }
    uint32_t registered_count() const {
        uint32_t n = 0;
        for (const StatusConnection& c : h.ctx->status->connections) n += c.registered ? 1 : 0;
        return n;
    }
};

// Everything the server sent until it closed; empty when it has not closed
// within wait_ms.
std::string read_to_close(SocketHandle s, int wait_ms = 2000) {
    std::string got;
    char buf[8192];
    for (;;) {
        uint8_t readable = 0;
        if (net_poll(&s, 1, &readable, nullptr, wait_ms) <= 0 || !readable) return std::string();
        const int n = net_recv(s, buf, sizeof buf);
        if (n <= 0) return got;
        got.append(buf, static_cast<size_t>(n));
    }
}

bool answered_whole(const std::string& reply) {
    const size_t head_end = reply.find("\r\n\r\n");
    const size_t length_at = reply.find("Content-Length: ");
    if (reply.rfind("HTTP/1.1 200 OK\r\n", 0) != 0 || head_end == std::string::npos ||
        length_at == std::string::npos)
        return false;
    return reply.size() - head_end - 4 == std::stoul(reply.substr(length_at + 16));
}

}  // namespace

TEST(StatusConnections, AnsweredInThePassThatAcceptsThemOrWhenTheirRequestComes) {
    StatusScene scene;
    ASSERT_TRUE(scene.open());

    // The request is there when the pass comes: answered whole in that pass.
    SocketHandle ready = scene.connect();
    ASSERT_NE(ready, INVALID_SOCKET_HANDLE);
    scene.send_request(ready);
    scene.h.loop_pass();
    EXPECT_EQ(scene.open_count(), 0u);
    EXPECT_TRUE(answered_whole(read_to_close(ready)));
    net_close(ready);

    // Connected, its request not sent yet: held in the readiness set, then
    // answered in the pass after the request comes.
    SocketHandle late = scene.connect();
    ASSERT_NE(late, INVALID_SOCKET_HANDLE);
    scene.h.loop_pass();
    EXPECT_EQ(scene.open_count(), 1u);
    EXPECT_EQ(scene.registered_count(), 1u);
    scene.send_request(late);
    scene.h.loop_pass();
    EXPECT_EQ(scene.open_count(), 0u);
    EXPECT_EQ(scene.registered_count(), 0u);
    EXPECT_TRUE(answered_whole(read_to_close(late)));
    net_close(late);
}
