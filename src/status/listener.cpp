// The status listener and its connections, served from the main loop through
// its readiness set: non-blocking, at most eight at once, one request of at
// most 4096 bytes in 5 s each, then the answer and close. A connection is
// read as soon as it is accepted: a browser or a scraper has sent its
// request by the time the pass comes, so most are answered and closed in
// that pass, without joining the readiness set or costing another.
#include <cstring>
#include <new>

#include "core/log.h"
#include "core/server_context.h"
#include "status/status.h"

namespace {

// The status room's values among the readiness tags: the listener's is 0,
// connection i's is i + 1.
constexpr uint64_t LISTENER_VALUE = 0;
constexpr uint64_t connection_tag(uint32_t index) {
    return ready_tag(READY_ROOM_STATUS, uint64_t{index} + 1);
}

ReadySet* ready_set_of(ServerContext* ctx) {
    return ctx->ready_set;
}

void close_connection(ServerContext* ctx, StatusConnection* c) {
    if (c->state == STATUS_CONN_FREE) return;
    if (c->registered && ready_set_of(ctx)) ready_set_remove(ready_set_of(ctx), c->socket);
    // What the client sent beyond its request is read first: closing over
    // unread bytes would reset the connection and could cut the answer.
    uint8_t scratch[512];
    for (int i = 0; i < 8 && net_recv(c->socket, scratch, sizeof scratch) > 0; i++) {
    }
    net_close(c->socket);
    c->socket = INVALID_SOCKET_HANDLE;
    c->state = STATUS_CONN_FREE;
    c->ready = false;
    c->registered = false;
    c->line_seen = false;
    c->request_length = 0;
    c->sent = 0;
    text_reset(&c->response);
    ctx->status->open_count--;
}

// The slot for a newcomer: a free one, or else that of the connection that
// has waited longest for its request, closed for it. -1 when every
// connection is being answered.
int slot_for_newcomer(ServerContext* ctx, uint32_t tick) {
    StatusServer* server = ctx->status;
    int oldest = -1;
    uint32_t oldest_age = 0;
    for (uint32_t i = 0; i < STATUS_MAX_CONNECTIONS; i++) {
        const StatusConnection* c = &server->connections[i];
        if (c->state == STATUS_CONN_FREE) return static_cast<int>(i);
        const uint32_t age = tick - c->opened;
        if (c->state == STATUS_CONN_READING && (oldest < 0 || age > oldest_age)) {
            oldest = static_cast<int>(i);
            oldest_age = age;
        }
    }
    if (oldest >= 0) close_connection(ctx, &server->connections[oldest]);
    return oldest;
}

// Sends what the socket takes now; closes once all is sent or it fails.
void send_response(ServerContext* ctx, StatusConnection* c) {
    while (c->sent < c->response.length) {
        int n = net_send(c->socket, c->response.data + c->sent, c->response.length - c->sent);
        // c->sent keeps the place, and status_step goes on from there in its next pass.
        if (n == NET_WOULD_BLOCK) return;
        if (n <= 0) break;
        c->sent += static_cast<size_t>(n);
    }
    close_connection(ctx, c);
}

void answer(ServerContext* ctx, StatusConnection* c, StatusParseResult parsed,
            const StatusRequest* request) {
    status_respond(ctx, parsed, request, &c->response);
    // Set before sending, because send_response may close the connection and free the slot;
    // setting it afterwards would bring a closed slot back to life.
    c->state = STATUS_CONN_WRITING;
    c->sent = 0;
    send_response(ctx, c);
}

void read_request(ServerContext* ctx, StatusConnection* c) {
    size_t room = STATUS_REQUEST_MAX - c->request_length;
    int n = net_recv(c->socket, c->request + c->request_length, room);
    if (n == NET_WOULD_BLOCK) return;
    if (n <= 0) {
        close_connection(ctx, c);
        return;
    }
    if (!c->line_seen && memchr(c->request + c->request_length, '\n', static_cast<size_t>(n)))
        c->line_seen = true;
    c->request_length += static_cast<uint32_t>(n);
    StatusRequest request;
    StatusParseResult parsed = status_parse_request(c->request, c->request_length, &request);
    if (parsed == STATUS_PARSE_INCOMPLETE) return;
    // A request without Host (HTTP/1.0) is answered: a browser always sends one.
    if (parsed == STATUS_PARSE_OK && request.host_count > 0) {
        const Config* config = &ctx->config;
        if (request.host_count > 1 ||
            !status_host_allowed(c->request + request.host_at, request.host_length,
                                 config->status_hosts, config->status_host_count))
            parsed = STATUS_PARSE_HOST;
    }
    answer(ctx, c, parsed, &request);
}

// At most this many pages are built in one pass, however many connections
// come: eight slots answered, as when every one waits for its own pass.
constexpr uint32_t STATUS_ANSWERS_PER_PASS = STATUS_MAX_CONNECTIONS;

void accept_connections(ServerContext* ctx, uint32_t* answers) {
    StatusServer* server = ctx->status;
    for (uint32_t n = 0; n < STATUS_ACCEPTS_PER_PASS; n++) {
        NetAddress peer{};
        bool none_waiting = false;
        SocketHandle s = tcp_accept_next(server->listen_socket, &peer, &none_waiting);
        if (s == INVALID_SOCKET_HANDLE) return;
        const uint32_t tick = tick_ms();
        const int index = slot_for_newcomer(ctx, tick);
        if (index < 0) {
            net_close(s);
            continue;
        }
        StatusConnection* c = &server->connections[index];
        c->state = STATUS_CONN_READING;
        c->socket = s;
        c->opened = tick;
        c->line_seen = false;
        c->request_length = 0;
        c->sent = 0;
        c->ready = false;
        c->registered = false;
        server->open_count++;
        if (*answers < STATUS_ANSWERS_PER_PASS) {
            read_request(ctx, c);
            if (c->state == STATUS_CONN_WRITING || c->state == STATUS_CONN_FREE) ++*answers;
        }
        if (c->state == STATUS_CONN_FREE) continue;
        // Its request is still coming, or its answer did not all go out.
        if (!ready_set_add(ready_set_of(ctx), s, connection_tag(static_cast<uint32_t>(index)))) {
            close_connection(ctx, c);
            continue;
        }
        c->registered = true;
    }
}

}  // namespace

bool status_open(ServerContext* ctx) {
    const Config* config = &ctx->config;
    char address[16];
    format_dotted_ipv4(config->status_ip, address);
    StatusServer* server = new (std::nothrow) StatusServer{};
    StatusSnapshot* snapshot = server ? status_snapshot_create() : nullptr;
    if (!server || !snapshot) {
        delete server;
        log_message("Status: Page not opened: out of memory\n");
        return false;
    }
    server->snapshot = snapshot;
    server->address = {config->status_ip, config->status_port};
    for (StatusConnection& c : server->connections) c.socket = INVALID_SOCKET_HANDLE;
    server->listen_socket =
        tcp_listen_at(config->status_ip, config->status_port, STATUS_LISTEN_BACKLOG);
    if (server->listen_socket == INVALID_SOCKET_HANDLE ||
        !loop_ready_set(ctx) ||
        !ready_set_add(ready_set_of(ctx), server->listen_socket,
                       ready_tag(READY_ROOM_STATUS, LISTENER_VALUE))) {
        net_close(server->listen_socket);
        status_snapshot_free(snapshot);
        delete server;
        log_message("Status: Page not opened: cannot listen on %s:%d\n", address,
                    static_cast<int>(config->status_port));
        return false;
    }
    ctx->status = server;
    log_message("Status page at http://%s:%d/\n", address, static_cast<int>(config->status_port));
    // 127.0.0.0/8: only this machine reaches it.
    if ((config->status_ip >> 24) != 127)
        log_message("Status: Warning: the page listens on %s:%d, which other machines may reach: "
                    "it shows every player's name, ids and address and has no login; keep it on "
                    "127.0.0.1 or behind a proxy with its own login\n",
                    address, static_cast<int>(config->status_port));
    return true;
}

void status_close(ServerContext* ctx) {
    StatusServer* server = ctx->status;
    if (!server) return;
    for (StatusConnection& c : server->connections) {
        close_connection(ctx, &c);
        text_free(&c.response);
    }
    if (ready_set_of(ctx)) ready_set_remove(ready_set_of(ctx), server->listen_socket);
    net_close(server->listen_socket);
    status_snapshot_free(server->snapshot);
    text_free(&server->body);
    delete server;
    // Cleared last, as close_connection counts down through ctx->status. A second call then
    // returns at once.
    ctx->status = nullptr;
}

void status_note_ready(StatusServer* server, uint64_t value) {
    if (!server) return;
    if (value == LISTENER_VALUE) {
        server->listener_ready = true;
        return;
    }
    uint64_t index = value - 1;
    if (index < STATUS_MAX_CONNECTIONS) server->connections[index].ready = true;
}

void status_step(ServerContext* ctx) {
    StatusServer* server = ctx->status;
    if (!server || (!server->listener_ready && server->open_count == 0)) return;
    // The open connections first: a request that has come is answered before
    // newcomers may take the slot of one still waiting.
    const uint32_t tick = tick_ms();
    uint32_t answers = 0;
    for (StatusConnection& c : server->connections) {
        if (c.state == STATUS_CONN_FREE) continue;
        bool was_ready = c.ready;
        c.ready = false;
        if (c.state == STATUS_CONN_READING) {
            if (was_ready) {
                read_request(ctx, &c);
                if (c.state != STATUS_CONN_READING) answers++;
            }
            const uint32_t age = tick - c.opened;
            if (c.state == STATUS_CONN_READING &&
                (age >= STATUS_REQUEST_TIMEOUT_MS ||
                 (!c.line_seen && age >= STATUS_REQUEST_LINE_TIMEOUT_MS))) {
                // A request that has not come whole in 5 s, or its first line
                // in 2 s, is closed unanswered.
                close_connection(ctx, &c);
            }
        } else if (c.state == STATUS_CONN_WRITING) {
            send_response(ctx, &c);
            if (c.state == STATUS_CONN_WRITING &&
                tick - c.opened >= STATUS_REQUEST_TIMEOUT_MS + STATUS_RESPONSE_TIMEOUT_MS)
                close_connection(ctx, &c);
        }
    }
    if (server->listener_ready) {
        server->listener_ready = false;
        accept_connections(ctx, &answers);
    }
}
