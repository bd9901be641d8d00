/*
 * Answers HTTP requests on a listening socket from a table of prepared responses, and builds the
 * signed bodies that tests put into that table. The accept thread starts one thread per
 * connection, which reads a request, records it, picks a route and sends the answer or acts out
 * its fault. Tests change routes and read the records from their own thread, so one mutex guards
 * what they share. Waits on a socket are cut into short polls, so that a stop is noticed soon. The
 * publishing calls tie both halves together: they build a body once and route it with the
 * signature made over it.
 */
#include "sim/update_server_double.h"

#include <gcrypt.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "crypto/bytes.h"
#include "crypto/crypto.h"
#include "platform/platform.h"
#include "update/publisher_signature.h"

// The mutex guards routes, requests, request_texts, connections and extra_headers; it is mutable
// because readers take a const double. The listener and port are set before the accept thread
// starts and stay unchanged while it runs, so they are read without the lock. requests and
// request_texts grow together, one entry each per connection.
struct UpdateServerDouble {
    SocketHandle listener = INVALID_SOCKET_HANDLE;
    uint16_t port = 0;
    std::atomic<bool> stopping{false};
    std::thread acceptor;
    mutable std::mutex lock;
    std::map<std::string, std::deque<UpdateRoute>> routes;
    std::vector<std::string> requests;
    std::vector<std::string> request_texts;
    std::vector<std::thread> connections;
    std::string extra_headers;  // lines put into every response header
};

namespace {

// Real milliseconds between looks at the stop flag.
constexpr int kPollMs = 10;
// A request larger than this is not an update client's.
constexpr size_t kMaxRequest = 8192;

// A send may take only part of the bytes, so the rest is offered again from where it stopped.
// False means that the peer is gone or the send failed, and part of the text may already be out.
bool send_all(SocketHandle s, const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        int n = net_send(s, bytes.data() + sent, bytes.size() - sent);
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

// Holds the connection open until the double stops or the peer closes.
void hold(UpdateServerDouble* d, SocketHandle s) {
    while (!d->stopping.load()) {
        uint8_t readable = 0;
        // What the peer sends is read and dropped, so that its close can be seen as a receive
        // result of 0 or less.
        if (net_poll(&s, 1, &readable, nullptr, kPollMs) > 0 && readable) {
            char sink[256];
            if (net_recv(s, sink, sizeof sink) <= 0) return;
        }
    }
}

// Returns whatever has arrived when the blank line is seen, the peer closes, the double stops, ten
// seconds pass or the size limit is reached, so the text may be incomplete. The limit is checked
// before each receive of up to 1024 bytes, so the result can reach 9215 bytes.
std::string read_request(UpdateServerDouble* d, SocketHandle s) {
    std::string request;
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!d->stopping.load() && request.find("\r\n\r\n") == std::string::npos &&
           request.size() < kMaxRequest && std::chrono::steady_clock::now() < give_up) {
        uint8_t readable = 0;
        if (net_poll(&s, 1, &readable, nullptr, kPollMs) <= 0 || !readable) continue;
        char buf[1024];
        int n = net_recv(s, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
    }
    return request;
}

// For "GET /update.php?v=3 HTTP/1.0" this gives "/update.php?v=3", query included. Anything but a
// GET with a space after its path gives an empty path, which is still recorded.
std::string request_path(const std::string& request) {
    if (request.compare(0, 4, "GET ") != 0) return std::string();
    size_t end = request.find(' ', 4);
    if (end == std::string::npos) return std::string();
    return request.substr(4, end - 4);
}

// The path without a last "&os=..." parameter: a module's checksum and
// signature pages routed by version alone serve every system.
std::string without_os(const std::string& path) {
    const size_t at = path.rfind("&os=");
    // Another '&' after the match means that the parameter is not the last one, and the path is
    // then left whole.
    if (at == std::string::npos || path.find('&', at + 1) != std::string::npos) return path;
    return path.substr(0, at);
}

bool take_route(UpdateServerDouble* d, const std::string& path, UpdateRoute* out) {
    std::lock_guard<std::mutex> guard(d->lock);
    auto it = d->routes.find(path);
    // The order runs from exact to general: "/signature.php?sv=7&os=linux" is looked up as it is,
    // then as "/signature.php?sv=7", then as "/signature.php". A route for one system or version
    // therefore wins over a general one.
    if (it == d->routes.end()) it = d->routes.find(without_os(path));
    if (it == d->routes.end()) it = d->routes.find(path.substr(0, path.find('?')));
    if (it == d->routes.end() || it->second.empty()) return false;
    *out = it->second.front();
    // The last response is kept: with A and B queued, the first request gets A and all later ones
    // get B.
    if (it->second.size() > 1) it->second.pop_front();
    return true;
}

// extra must be empty or whole lines that each end in "\r\n", because the next header line or the
// closing blank line follows it directly.
std::string ok_header(size_t length, bool with_length, const std::string& extra) {
    std::string h = "HTTP/1.0 200 OK\r\n" + extra;
    if (with_length) h += "Content-Length: " + std::to_string(length) + "\r\n";
    return h + "\r\n";
}

void serve(UpdateServerDouble* d, SocketHandle s) {
    std::string text = read_request(d, s);
    std::string path = request_path(text);
    {
        // Recorded before the answer goes out, so a client that has its answer finds its request
        // in the list. The lock is released before sending, since a stalled connection would
        // otherwise block the other threads.
        std::lock_guard<std::mutex> guard(d->lock);
        d->requests.push_back(path);
        d->request_texts.push_back(text);
    }
    UpdateRoute route;
    if (!take_route(d, path, &route)) {
        route.fault = UPDATE_FAULT_NOT_FOUND;
        route.body = "not found";
    }
    const std::string& body = route.body;
    std::string headers;
    {
        std::lock_guard<std::mutex> guard(d->lock);
        headers = d->extra_headers;
    }
    switch (route.fault) {
        case UPDATE_FAULT_NONE:
            send_all(s, ok_header(body.size(), true, headers) + body);
            break;
        case UPDATE_FAULT_NO_LENGTH:
            send_all(s, ok_header(body.size(), false, headers) + body);
            break;
        case UPDATE_FAULT_WRONG_LENGTH:
            // The sum is made in signed numbers so that the delta may be negative: a 100-byte body
            // announces 105 with the default delta of 5, and 95 with -5.
            send_all(s, ok_header(static_cast<size_t>(static_cast<long>(body.size()) +
                                                      route.length_delta),
                                  true, headers) +
                            body);
            break;
        case UPDATE_FAULT_NOT_FOUND:
            send_all(s, "HTTP/1.0 404 Not Found\r\n" + headers +
                            "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
            break;
        case UPDATE_FAULT_STALL:
            hold(d, s);
            break;
        case UPDATE_FAULT_STALL_BODY:
            if (send_all(s, ok_header(body.size(), true, headers))) hold(d, s);
            break;
        case UPDATE_FAULT_EARLY_CLOSE:
            send_all(s, "HTTP/1.0 200 OK\r\nContent-Le");
            break;
        case UPDATE_FAULT_HUGE_HEADER: {
            std::string extra;
            // Each line adds 113 bytes, so the padding is rounded up to whole lines: the default
            // 4096 becomes 37 lines, 4181 bytes.
            while (extra.size() < route.padding)
                extra += "X-Padding: " + std::string(100, 'p') + "\r\n";
            send_all(s, ok_header(body.size(), true, headers + extra) + body);
            break;
        }
        case UPDATE_FAULT_DRIP: {
            // Without a Content-Length the client cannot know when the body ends and keeps reading
            // until the close. With the default times it gets 40 bytes, each after a sleep of 1000
            // ms; elapsed adds up the requested sleeps, not measured time.
            if (!send_all(s, ok_header(0, false, headers))) break;
            uint32_t elapsed = 0;
            while (!d->stopping.load() && elapsed < route.drip_ms) {
                sleep_ms(route.drip_interval_ms);
                elapsed += route.drip_interval_ms;
                if (!send_all(s, "d")) break;
            }
            break;
        }
        case UPDATE_FAULT_RAW:
            send_all(s, body);
            break;
    }
    net_close(s);
}

void accept_loop(UpdateServerDouble* d) {
    while (!d->stopping.load()) {
        uint8_t readable = 0;
        if (net_poll(&d->listener, 1, &readable, nullptr, kPollMs) <= 0 || !readable) continue;
        NetAddress peer;
        SocketHandle s = tcp_accept(d->listener, &peer);
        if (s == INVALID_SOCKET_HANDLE) continue;
        // Held while the thread is created and stored, so the list is whole whenever
        // update_double_stop takes it. The new thread may start at once, but waits at its first
        // use of the lock until this scope ends.
        std::lock_guard<std::mutex> guard(d->lock);
        d->connections.emplace_back(serve, d, s);
    }
}

// Copies the value of token name in sexp, right-aligned into out (leading
// zeros a library may drop are put back).
bool copy_token(gcry_sexp_t sexp, const char* name, uint8_t* out, size_t n) {
    gcry_sexp_t token = gcry_sexp_find_token(sexp, name, 0);
    if (!token) return false;
    size_t len = 0;
    const char* data = gcry_sexp_nth_data(token, 1, &len);
    // A value longer than the field is refused. A shorter one is moved right: 31 bytes land at out
    // + 1 behind one zero byte. The data pointer points into token, so the copy comes before the
    // release.
    bool ok = data && len <= n;
    if (ok) {
        memset(out, 0, n);
        memcpy(out + (n - len), data, len);
    }
    gcry_sexp_release(token);
    return ok;
}

}  // namespace

UpdateServerDouble* update_double_start(uint16_t port) {
    UpdateServerDouble* d = new UpdateServerDouble();
    int error = 0;
    d->listener = tcp_listen(port, 16, &error);
    NetAddress bound;
    // The bound address is asked for because port 0 leaves the choice to the system, and tests
    // need the real number.
    if (d->listener == INVALID_SOCKET_HANDLE || !net_local_address(d->listener, &bound)) {
        net_close(d->listener);
        delete d;
        return nullptr;
    }
    d->port = bound.port;
    d->acceptor = std::thread(accept_loop, d);
    return d;
}

uint16_t update_double_port(const UpdateServerDouble* d) {
    return d->port;
}

void update_double_stop(UpdateServerDouble* d) {
    if (!d) return;
    d->stopping.store(true);
    // The accept thread goes first: once it has ended, no connection can be added behind the list
    // taken below.
    d->acceptor.join();
    std::vector<std::thread> connections;
    {
        std::lock_guard<std::mutex> guard(d->lock);
        // The threads are taken out under the lock but joined without it, because serve needs the
        // same lock to finish. The double is freed only after the joins, as each thread holds a
        // pointer to it.
        connections.swap(d->connections);
    }
    for (std::thread& t : connections) t.join();
    net_close(d->listener);
    delete d;
}

void update_double_push(UpdateServerDouble* d, const std::string& path, const UpdateRoute& route) {
    std::lock_guard<std::mutex> guard(d->lock);
    d->routes[path].push_back(route);
}

void update_double_set_route(UpdateServerDouble* d, const std::string& path,
                             const UpdateRoute& route) {
    std::lock_guard<std::mutex> guard(d->lock);
    // Clearing and refilling happen under one lock, so no request meets an empty queue and gets a
    // 404 in between.
    d->routes[path].clear();
    d->routes[path].push_back(route);
}

void update_double_route(UpdateServerDouble* d, const std::string& path, const std::string& body,
                         UpdateFault fault) {
    UpdateRoute route;
    route.body = body;
    route.fault = fault;
    update_double_set_route(d, path, route);
}

void update_double_set_headers(UpdateServerDouble* d, const std::string& lines) {
    std::lock_guard<std::mutex> guard(d->lock);
    d->extra_headers = lines;
}

std::string update_double_hardening_headers() {
    // What a hardened web server behind a CDN sends besides its own lines.
    return "Server: nginx/1.22.1\r\n"
           "Date: Sat, 26 Dec 2026 05:00:00 GMT\r\n"
           "Content-Type: application/octet-stream\r\n"
           "Last-Modified: Fri, 25 Dec 2026 12:00:00 GMT\r\n"
           "ETag: \"676c0e40-2c\"\r\n"
           "Accept-Ranges: bytes\r\n"
           "X-Content-Type-Options: nosniff\r\n"
           "X-Frame-Options: DENY\r\n"
           "Referrer-Policy: no-referrer\r\n"
           "Strict-Transport-Security: max-age=63072000; includeSubDomains; preload\r\n"
           "Content-Security-Policy: default-src 'none'; frame-ancestors 'none'; "
           "base-uri 'none'; form-action 'none'\r\n"
           "Permissions-Policy: geolocation=(), microphone=(), camera=(), payment=()\r\n"
           "Cache-Control: no-cache, no-store, must-revalidate\r\n"
           "Set-Cookie: __cf_bm=" +
           std::string(120, 'c') +
           "; path=/; HttpOnly; Secure\r\n"
           "Via: 1.1 varnish, 1.1 cache-edge\r\n"
           "X-Cache: MISS\r\n";
}

void update_double_set_list(UpdateServerDouble* d, const std::string& body) {
    // Routed without a query, so that the last lookup in take_route finds it for any query.
    update_double_route(d, "/update.php", body);
}

std::vector<std::string> update_double_requests(const UpdateServerDouble* d) {
    std::lock_guard<std::mutex> guard(d->lock);
    return d->requests;
}

std::vector<std::string> update_double_request_texts(const UpdateServerDouble* d) {
    std::lock_guard<std::mutex> guard(d->lock);
    return d->request_texts;
}

bool update_double_wait_requests(const UpdateServerDouble* d, size_t count, uint32_t timeout_ms) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < until) {
        {
            std::lock_guard<std::mutex> guard(d->lock);
            // Counts from the start of the double, not from this call: to wait for one more
            // request, pass the current number plus one.
            if (d->requests.size() >= count) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

namespace {

void fill_publisher(TestPublisher* out, const PublisherKeyPair* pair) {
    memcpy(out->secret, pair->seed, sizeof out->secret);
    memcpy(out->public_key, pair->public_key, sizeof out->public_key);
    // Each step writes two digits and a terminator that the next step overwrites; the last one
    // fills places 62 to 64, which is why the field has 65 characters.
    for (int i = 0; i < 32; i++) snprintf(out->public_hex + 2 * i, 3, "%02x", out->public_key[i]);
}

// The result holds a copy of the secret seed, so callers wipe it after signing.
PublisherKeyPair pair_of(const TestPublisher* publisher) {
    PublisherKeyPair pair;
    memcpy(pair.seed, publisher->secret, sizeof pair.seed);
    memcpy(pair.public_key, publisher->public_key, sizeof pair.public_key);
    return pair;
}

int64_t read_string(void* source, uint64_t offset, uint8_t* buffer, size_t capacity) {
    const std::string* data = static_cast<const std::string*>(source);
    // 0 tells the signer that the data has ended. Near the end the read is short: with 10 bytes of
    // data, offset 8 and room for 64, it returns 2.
    if (offset >= data->size()) return 0;
    size_t n = std::min(capacity, data->size() - static_cast<size_t>(offset));
    memcpy(buffer, data->data() + offset, n);
    return static_cast<int64_t>(n);
}

}  // namespace

bool test_publisher_generate(TestPublisher* out) {
    PublisherKeyPair pair;
    if (!publisher_key_pair_generate(&pair)) return false;
    fill_publisher(out, &pair);
    publisher_key_pair_wipe(&pair);
    return true;
}

void test_publisher_fixed(TestPublisher* out) {
    static const uint8_t secret[32] = {0x8f, 0x36, 0x78, 0xd5, 0x5f, 0x6e, 0xdd, 0xb3,
                                       0x58, 0x01, 0xa8, 0x69, 0xc9, 0xd7, 0x1c, 0x30,
                                       0x4c, 0x95, 0x18, 0x48, 0x07, 0xe9, 0x22, 0xe5,
                                       0xbf, 0x2a, 0xb4, 0x43, 0xa8, 0xf5, 0x4a, 0xf1};
    static const uint8_t public_key[32] = {0x5a, 0x96, 0x28, 0xfa, 0x0a, 0x02, 0xfb, 0x12,
                                           0xe3, 0x6f, 0x00, 0x75, 0xbc, 0x65, 0x17, 0x28,
                                           0xee, 0x1b, 0xdf, 0x6a, 0x09, 0x4e, 0xd4, 0xc7,
                                           0x16, 0x25, 0x5a, 0x9d, 0x3e, 0xf6, 0x52, 0x08};
    memcpy(out->secret, secret, sizeof secret);
    memcpy(out->public_key, public_key, sizeof public_key);
    for (int i = 0; i < 32; i++) snprintf(out->public_hex + 2 * i, 3, "%02x", out->public_key[i]);
}

std::string test_publisher_sign(const TestPublisher* publisher, const std::string& data) {
    PublisherKeyPair pair = pair_of(publisher);
    uint8_t signature[PUBLISHER_SIGNATURE_SIZE];
    // The reader takes a plain void pointer, which a const string does not convert to; the copy
    // must live until the signing call returns.
    std::string copy = data;
    bool ok = ed25519_sign_stream(signature, &pair, nullptr, 0, read_string, &copy);
    publisher_key_pair_wipe(&pair);
    return ok ? std::string(reinterpret_cast<const char*>(signature), sizeof signature) : "";
}

std::string test_publisher_sign_download(const TestPublisher* publisher, PublisherKind kind,
                                         const std::string& body) {
    if (body.size() < PATCH_HEADER_SIZE) return "";
    PublisherKeyPair pair = pair_of(publisher);
    uint8_t signature[PUBLISHER_SIGNATURE_SIZE];
    // The signer gets the header through its own argument, so the stream holds only what follows
    // it, and offset 0 is the first byte of the data.
    std::string data = body.substr(PATCH_HEADER_SIZE);
    bool ok = publisher_sign(signature, &pair, kind, reinterpret_cast<const uint8_t*>(body.data()),
                             read_string, &data);
    publisher_key_pair_wipe(&pair);
    return ok ? std::string(reinterpret_cast<const char*>(signature), sizeof signature) : "";
}

std::string test_publisher_sign_by_gcrypt(const TestPublisher* publisher, const std::string& data) {
    if (!ed25519_gcrypt_ready()) return {};
    gcry_sexp_t priv = nullptr;
    gcry_sexp_t message = nullptr;
    gcry_sexp_t sig = nullptr;
    std::string out;
    // The chain stops at the first failure and leaves the later handles null, which
    // gcry_sexp_release accepts, so one cleanup serves every outcome. Each %b takes a length as
    // int and then a pointer.
    if (gcry_sexp_build(&priv, nullptr,
                        "(private-key (ecc (curve Ed25519) (flags eddsa) (q %b) (d %b)))", 32,
                        publisher->public_key, 32, publisher->secret) == 0 &&
        gcry_sexp_build(&message, nullptr, "(data (flags eddsa) (hash-algo sha512) (value %b))",
                        static_cast<int>(data.size()), data.data()) == 0 &&
        gcry_pk_sign(&sig, message, priv) == 0) {
        uint8_t rs[64];
        // The library returns R and S as separate values; joined in this order they form the
        // 64-byte signature that test_publisher_sign also gives.
        if (copy_token(sig, "r", rs, 32) && copy_token(sig, "s", rs + 32, 32))
            out.assign(reinterpret_cast<const char*>(rs), 64);
    }
    gcry_sexp_release(priv);
    gcry_sexp_release(message);
    gcry_sexp_release(sig);
    return out;
}

std::string make_patch_body(uint16_t version, const std::string& data, uint32_t not_before,
                            uint8_t reserved) {
    // The fields fill 13 bytes without gaps: two letters, one reserved byte, the version at 3, the
    // start time at 5 and the data size at 9. They are stored low byte first, so version 258
    // becomes 02 01.
    uint8_t header[13];
    header[0] = 'K';
    header[1] = 'V';
    header[2] = reserved;
    store16_le(header + 3, version);
    store32_le(header + 5, not_before);
    store32_le(header + 9, static_cast<uint32_t>(data.size()));
    return std::string(reinterpret_cast<const char*>(header), sizeof header) + data;
}

std::string module_checksum_bytes(const std::string& data) {
    // The digest runs on from the state it is given, so the state starts at zero for each module.
    uint32_t state[DIGEST_STATE_WORDS] = {0, 0, 0, 0};
    block_digest(state, reinterpret_cast<const uint8_t*>(data.data()),
                 static_cast<uint32_t>(data.size()));
    uint8_t bytes[DIGEST_BYTES];
    digest_state_bytes(bytes, state);
    return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

void update_double_publish_module(UpdateServerDouble* d, const std::string& path, uint16_t version,
                                  const std::string& data, const TestPublisher* publisher,
                                  uint32_t not_before) {
    // The signature is made over this same body, header included, so another version or not_before
    // needs a new signature. The checksum covers the data alone. The routes are set one by one,
    // each under its own lock, so publish before the server under test starts to ask.
    const std::string body = make_patch_body(version, data, not_before);
    update_double_route(d, path, body);
    update_double_route(d, "/checksum2.php?sv=" + std::to_string(version),
                        module_checksum_bytes(data));
    update_double_route(d, "/signature.php?sv=" + std::to_string(version),
                        test_publisher_sign_download(publisher, PUBLISHER_SERVER_MODULE, body));
}

std::string module_page_request(const std::string& page, uint16_t version) {
#if defined(_WIN32)
    return page + "?sv=" + std::to_string(version);
#else
    return page + "?sv=" + std::to_string(version) + "&os=linux";
#endif
}

void update_double_publish_client_patch(UpdateServerDouble* d, const std::string& path,
                                        uint16_t version, const std::string& data,
                                        const TestPublisher* publisher, uint32_t not_before) {
    // No checksum page is routed here, unlike for a module. The signature is made for another kind
    // and served under cv instead of sv, so a client patch and a module of the same version number
    // do not replace each other's signature.
    const std::string body = make_patch_body(version, data, not_before);
    update_double_route(d, path, body);
    update_double_route(d, "/signature.php?cv=" + std::to_string(version),
                        test_publisher_sign_download(publisher, PUBLISHER_CLIENT_PATCH, body));
}
