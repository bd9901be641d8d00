// Session records, the client listener, the readiness poll of a pass and
// the pending table.
#include <cstdint>
#include <cstring>
#include <new>

#include "client/client_session.h"
#include "core/log.h"
#include "core/server_context.h"
#include "core/timer.h"
#include "status/status.h"

namespace {

// The listener's tag in the readiness set; a session's tag is its address.
constexpr uint64_t LISTENER_TAG = 0;

// A socket leaves the readiness set before it is closed.
void close_socket(ClientSession* session) {
    if (session->socket == INVALID_SOCKET_HANDLE) return;
    if (session->table && session->table->ready_set)
        ready_set_remove(session->table->ready_set, session->socket);
    net_close(session->socket);
    session->socket = INVALID_SOCKET_HANDLE;
}

bool in_ready(ClientSession* const* ready, uint32_t count, const ClientSession* session) {
    for (uint32_t i = 0; i < count; i++)
        if (ready[i] == session) return true;
    return false;
}

// A pending session whose head packet is handled without new bytes: at
// once (the pass after), or at its binding retry.
bool handles_buffered(const ClientSession* session) {
    return !session->closed && !session->head_refused && session->state != STATE_ESTABLISHED &&
           session->assembled_count >= PACKET_HEADER_SIZE;
}

// The session's time-out (15 s, or 5 s while it has sent nothing), or its
// binding retry when that comes first. The time-out is checked as a
// distance from the connect time; a due time that would be 0 (off) is taken
// 1 ms early, which only makes the sweep look.
uint32_t pending_due(const ClientSession* session) {
    if (session->closed) return 0;
    uint32_t due = session->connect_time +
                   (session->heard_from ? PENDING_TIMEOUT_MS : SILENT_PENDING_TIMEOUT_MS);
    if (due == 0) due = UINT32_MAX;
    if (handles_buffered(session)) due = timer_earliest(due, session->next_binding_retry);
    return due;
}

// Accepting stops after this many connections in one pass, refused ones
// included: a host that reconnects as fast as it is refused cannot hold
// the loop.
constexpr uint32_t MAX_ACCEPTS_PER_PASS = PENDING_SLOTS + LISTEN_BACKLOG;

uint32_t open_pending_from(const ClientTable* table, uint32_t ip) {
    uint32_t n = 0;
    for (uint32_t i = 0; i < table->pending_count; i++)
        n += !table->pending[i]->closed && table->pending[i]->peer.ip == ip;
    return n;
}

}  // namespace

ClientSession* session_create() {
    ClientSession* session = new (std::nothrow) ClientSession{};
    if (session) session->socket = INVALID_SOCKET_HANDLE;
    return session;
}

void session_free(ClientSession* session) {
    if (!session) return;
    close_socket(session);
    // Keys, ciphers and deciphered traffic are secrets: nothing of them may
    // outlive the session in freed memory.
    secure_wipe(session, sizeof *session);
    delete session;
}

void session_mark_closed(ClientSession* session) {
    session->closed = true;
    // Its owner removes it on the next pass.
    if (session->list) {
        session->list->any_closed = true;
    } else if (session->table) {
        session->table->pending_any_closed = true;
    }
}

void session_close(ClientSession* session) {
    session_mark_closed(session);
    close_socket(session);
}

bool open_listener(ServerContext* ctx, uint16_t port) {
    ClientTable* table = &ctx->clients;
    TcpListenFailure failure = TCP_LISTEN_OK;
    SocketHandle s = tcp_listen_steps(port, LISTEN_BACKLOG, &failure);
    switch (failure) {
        case TCP_LISTEN_OK:
            break;
        case TCP_LISTEN_NO_SOCKET:
            log_message("Network: Unable to create socket\n");
            return false;
        case TCP_LISTEN_NO_BIND:
            log_message("Network: Unable to bind port\n");
            return false;
        case TCP_LISTEN_NO_LISTEN:
            log_message("Network: Unable to listen\n");
            return false;
    }
    if (!table->ready_set) table->ready_set = ready_set_create();
    if (!table->ready_set || !ready_set_add(table->ready_set, s, LISTENER_TAG)) {
        net_close(s);
        log_message("Network: Unable to create socket\n");
        return false;
    }
    table->listen_socket = s;
    table->listener_open = true;
    log_message("Waiting for clients... [port: %d]\n", port);
    return true;
}

void close_listener(ServerContext* ctx) {
    ClientTable* table = &ctx->clients;
    if (!table->listener_open) return;
    ready_set_remove(table->ready_set, table->listen_socket);
    net_close(table->listen_socket);
    table->listen_socket = INVALID_SOCKET_HANDLE;
    table->listener_open = false;
}

void close_client_table(ServerContext* ctx) {
    ClientTable* table = &ctx->clients;
    ready_set_destroy(table->ready_set);
    table->ready_set = nullptr;
}

void poll_ready(ServerContext* ctx) {
    ClientTable* table = &ctx->clients;
    table->listener_ready = false;
    table->ready_pending_count = 0;
    for (uint32_t g = 0; g < MAX_GAMES; g++) table->bound[g].ready_count = 0;
    table->last_ready_count = 0;
    // The pause has just found every socket quiet.
    if (table->idle_after_pause) {
        table->idle_after_pause = false;
        return;
    }
    if (!table->ready_set) return;
    ReadyEvent events[READY_SET_CAPACITY];
    int n = ready_set_poll(table->ready_set, events, static_cast<int>(READY_SET_CAPACITY));
    table->last_ready_count = n > 0 ? n : 0;
    for (int i = 0; i < n; i++) {
        // A failed socket is read too: the receive reports the error and closes it.
        if (!events[i].readable && !events[i].failed) continue;
        if (events[i].tag == LISTENER_TAG) {
            table->listener_ready = events[i].readable != 0;
            continue;
        }
        if (status_owns_tag(events[i].tag)) {
            status_note_ready(ctx->status, events[i].tag);
            continue;
        }
        ClientSession* session =
            reinterpret_cast<ClientSession*>(static_cast<uintptr_t>(events[i].tag));
        BoundList* list = session->list;
        if (list) {
            if (list->ready_count < CLIENT_SLOTS) list->ready[list->ready_count++] = session;
        } else if (table->ready_pending_count < PENDING_SLOTS) {
            table->ready_pending[table->ready_pending_count++] = session;
        }
    }
}

void wait_between_passes(ServerContext* ctx, uint32_t ms) {
    ClientTable* table = &ctx->clients;
    table->idle_after_pause = false;
    // While sessions talk, the plain pause: a wait that ends at their next
    // byte would wake the loop twice a pass.
    if (!table->ready_set || table->last_ready_count != 0) {
        sleep_ms(ms);
        return;
    }
    const uint32_t started = tick_ms();
    ReadyEvent first;
    int n = ready_set_wait(table->ready_set, &first, 1, ms);
    if (n == 0) {
        table->idle_after_pause = true;
        return;
    }
    uint32_t spent = tick_ms() - started;
    if (spent < ms) sleep_ms(ms - spent);
}

namespace {

// Accepts one waiting connection. False when accepting ends for this pass:
// the table is full (the connection was refused) or accepting failed.
// refusal_logged: a connection was refused aloud in this pass already; a
// host that reconnects as fast as it is refused is logged once a pass.
bool accept_one(ServerContext* ctx, bool* refusal_logged) {
    ClientTable* table = &ctx->clients;
    NetAddress peer = {0, 0};
    SocketHandle s = tcp_accept(table->listen_socket, &peer);
    if (s == INVALID_SOCKET_HANDLE) {
        log_message("Error in client connection");
        return false;
    }
    // A client that stops reading must not stall the main loop in a send:
    // a send that would block fails and closes its session instead.
    if (!net_set_nonblocking(s)) {
        net_close(s);
        log_message("Error in client connection");
        return true;
    }
    ClientSession* session = nullptr;
    const bool table_full = table->pending_count >= MAX_PENDING;
    if (!table_full && open_pending_from(table, peer.ip) < MAX_PENDING_PER_ADDRESS) {
        session = session_create();
        if (!session) {
            log_message("Error, unable to allocate space for client\n");
            net_close(s);
            log_message("Failed to add client\n");
            return false;
        }
    }
    // The set holds every socket of the table; a socket it refuses is never read.
    const uint64_t tag = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(session));
    if (session && !ready_set_add(table->ready_set, s, tag)) {
        session_free(session);
        net_close(s);
        log_message("Failed to add client\n");
        return false;
    }
    if (!session) {
        net_close(s);
        status_refused(table_full ? REFUSED_TABLE_FULL : REFUSED_ADDRESS_CAP);
        if (!*refusal_logged) log_message("Failed to add client\n");
        *refusal_logged = true;
        return !table_full;
    }
    table->pending[table->pending_count++] = session;
    session->table = table;
    session->checks = &ctx->checks;
    session->socket = s;
    session->peer = peer;
    session->clock = &ctx->now;
    session->updater = ctx->updater;
    session->accepted_checksums = ctx->settings.accepted_checksums;
    session->accepted_checksum_count = ctx->settings.accepted_checksum_count;
    session->state = STATE_WAIT_KEY_OFFER;
    session->connect_time = ctx->now.load();
    session_rearm(session);
    send_key_offer(ctx, session);
    log_message("Client connected [total: %d]\n", static_cast<int>(table->pending_count));
    return true;
}

}  // namespace

void accept_client(ServerContext* ctx) {
    ClientTable* table = &ctx->clients;
    if (!table->listener_open || !table->listener_ready) return;
    table->listener_ready = false;
    // Every waiting connection while slots are free: after the first, the
    // listener is asked again directly.
    bool refusal_logged = false;
    for (uint32_t n = 0; n < MAX_ACCEPTS_PER_PASS; n++) {
        if (n > 0) {
            uint8_t readable = 0;
            if (net_poll(&table->listen_socket, 1, &readable, nullptr, 0) <= 0 || !readable) return;
        }
        if (!accept_one(ctx, &refusal_logged)) return;
    }
}

void poll_pending(ServerContext* ctx) {
    ClientTable* table = &ctx->clients;
    const uint32_t now = ctx->now.load();
    // Nothing to read, nothing waiting to be handled, no retry or time-out
    // due: the sessions are not touched.
    if (table->ready_pending_count == 0 && !table->pending_work &&
        !timer_expired(table->pending_next_due, now))
        return;
    table->pending_work = false;
    ClientSession* polled[PENDING_SLOTS];
    uint8_t readable[PENDING_SLOTS];
    uint32_t count = 0;
    for (uint32_t i = 0; i < table->pending_count; i++) {
        ClientSession* session = table->pending[i];
        if (session->closed) continue;
        readable[count] = in_ready(table->ready_pending, table->ready_pending_count, session);
        polled[count] = session;
        count++;
    }
    table->ready_pending_count = 0;

    // The key exchange may move a session out of the table (and the later
    // ones down), so each session is looked up again by identity.
    for (uint32_t k = 0; k < count; k++) {
        uint32_t index = 0;
        while (index < table->pending_count && table->pending[index] != polled[k]) index++;
        if (index == table->pending_count) continue;
        ClientSession* session = table->pending[index];
        if (session->closed) continue;
        // A refused session is still read, so that its close or a flood
        // is noticed, but its head packet is not handled again.
        const uint8_t* packet = readable[k] ? session_receive(session) : nullptr;
        if (session->closed || session->head_refused || session->state == STATE_ESTABLISHED)
            continue;
        // A session key whose player was not listed waits for its next
        // try, with or without new bytes: the player may have appeared in a
        // users table since.
        if (session->next_binding_retry != 0 && !timer_expired(session->next_binding_retry, now))
            continue;
        // Without new bytes: a packet that came behind the one handled last
        // (or the session key tried again) is at the head.
        if (!packet && session->assembled_count >= PACKET_HEADER_SIZE)
            packet = session_absorb(session, 0);
        if (packet) handle_handshake_packet(ctx, index, packet);
        // Still pending: a packet behind the one handled, or the session
        // key tried again, is due then.
        if (!session->list && !session->closed) session_rearm(session);
    }
}

void pending_remove(ServerContext* ctx, uint32_t index, bool free_session) {
    ClientTable* table = &ctx->clients;
    if (index >= table->pending_count) return;
    ClientSession* session = table->pending[index];
    for (uint32_t i = index + 1; i < table->pending_count; i++) table->pending[i - 1] = table->pending[i];
    table->pending_count--;
    table->pending[table->pending_count] = nullptr;
    // Not read from this pass's readiness results any more.
    for (uint32_t i = 0; i < table->ready_pending_count; i++) {
        if (table->ready_pending[i] != session) continue;
        table->ready_pending[i] = table->ready_pending[--table->ready_pending_count];
        break;
    }
    if (free_session) {
        status_handshake(HANDSHAKE_FAILED);
        session_free(session);
    }
}

void sweep_pending(ServerContext* ctx) {
    ClientTable* table = &ctx->clients;
    uint32_t now = ctx->now.load();
    if (!table->pending_any_closed && !timer_expired(table->pending_next_due, now)) return;
    table->pending_any_closed = false;
    uint32_t next_due = 0;
    uint32_t i = 0;
    while (i < table->pending_count) {
        ClientSession* session = table->pending[i];
        if (session->closed) {
            pending_remove(ctx, i, true);
            log_message("Client disconnected [total: %d]\n", static_cast<int>(table->pending_count));
            continue;
        }
        const int32_t age = clock_diff(now, session->connect_time);
        if (age > static_cast<int32_t>(PENDING_TIMEOUT_MS) ||
            (!session->heard_from && age > static_cast<int32_t>(SILENT_PENDING_TIMEOUT_MS))) {
            log_message("Client timeout...\n");
            session_close(session);
        }
        next_due = timer_earliest(next_due, pending_due(session));
        i++;
    }
    // A session closed by the time-out is removed on the next pass.
    table->pending_next_due = next_due;
}

void pending_release_all(ServerContext* ctx) {
    ClientTable* table = &ctx->clients;
    while (table->pending_count > 0) pending_remove(ctx, table->pending_count - 1, true);
}

void session_rearm_pending(ClientSession* session) {
    if (!session->table || session->list) return;
    ClientTable* table = session->table;
    if (handles_buffered(session) && session->next_binding_retry == 0) table->pending_work = true;
    table->pending_next_due = timer_earliest(table->pending_next_due, pending_due(session));
}
