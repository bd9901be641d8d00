// Bad input from the update server through the whole fetch: a loopback
// peer answers the request with the fuzz input and closes, and the fetch
// receives it into a buffer of exactly its capacity + 1 bytes, so any
// write or read beyond it is caught. The first input byte picks the
// capacity. The clock runs 1000 times faster: pauses last 100 us.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "core/server_context.h"
#include "update/updater.h"

namespace {

int quiet(const char*) {
    return 0;
}

struct Peer {
    SocketHandle listener = INVALID_SOCKET_HANDLE;
    uint16_t port = 0;
    std::mutex lock;
    std::condition_variable wake;
    std::vector<uint8_t> response;
    bool pending = false;
};

// Accepts one connection per input, reads the request, answers, closes.
void serve(Peer* peer) {
    for (;;) {
        NetAddress from;
        SocketHandle s = tcp_accept(peer->listener, &from);
        if (s == INVALID_SOCKET_HANDLE) continue;
        std::vector<uint8_t> response;
        {
            std::unique_lock<std::mutex> guard(peer->lock);
            peer->wake.wait(guard, [peer] { return peer->pending; });
            response.swap(peer->response);
            peer->pending = false;
        }
        char request[1024];
        net_recv(s, request, sizeof request);
        size_t sent = 0;
        while (sent < response.size()) {
            int n = net_send(s, response.data() + sent, response.size() - sent);
            if (n <= 0) break;
            sent += static_cast<size_t>(n);
        }
        net_close(s);
    }
}

Peer* start_peer() {
    log_set_callback(quiet);
    platform_set_time_scale(1000);
    Peer* peer = new Peer();
    int error = 0;
    peer->listener = tcp_listen(0, 4, &error);
    NetAddress bound;
    if (peer->listener == INVALID_SOCKET_HANDLE || !net_local_address(peer->listener, &bound))
        abort();
    peer->port = bound.port;
    std::thread(serve, peer).detach();
    return peer;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Peer* peer = start_peer();
    if (size < 1 || size > 4096) return 0;
    uint32_t capacity = 1 + data[0] * 2u;  // 1 to 511 bytes
    {
        std::lock_guard<std::mutex> guard(peer->lock);
        peer->response.assign(data + 1, data + size);
        peer->pending = true;
    }
    peer->wake.notify_one();

    HttpConnection connection{INVALID_SOCKET_HANDLE, {0, 0}, peer->port};
    std::vector<uint8_t> buffer(capacity + 1);
    uint32_t length = capacity;
    FetchResult r =
        http_fetch(&connection, "127.0.0.1", "/fuzz", buffer.data(), &length, HTTP_PAGE_LIMIT_MS);
    if (connection.socket != INVALID_SOCKET_HANDLE) __builtin_trap();
    if (r == FETCH_OK && (length > capacity || buffer[length] != 0)) __builtin_trap();
    return 0;
}
