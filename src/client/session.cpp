// Session records, the client listener and the pending table.
#include <cstring>
#include <new>

#include "client/client_session.h"
#include "core/log.h"
#include "core/server_context.h"
#include "core/timer.h"

ClientSession* session_create() {
    ClientSession* session = new (std::nothrow) ClientSession{};
    if (session) session->socket = INVALID_SOCKET_HANDLE;
    return session;
}

void session_free(ClientSession* session) {
    if (!session) return;
    net_close(session->socket);
    // Keys, ciphers and deciphered traffic are secrets: nothing of them may
    // outlive the session in freed memory.
    secure_wipe(session, sizeof *session);
    delete session;
}

void session_close(ClientSession* session) {
    session->closed = true;
    if (session->socket != INVALID_SOCKET_HANDLE) {
        net_close(session->socket);
        session->socket = INVALID_SOCKET_HANDLE;
    }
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
    table->listen_socket = s;
    table->listener_open = true;
    log_message("Waiting for clients... [port: %d]\n", port);
    return true;
}

void close_listener(ServerContext* ctx) {
    ClientTable* table = &ctx->clients;
    if (!table->listener_open) return;
    net_close(table->listen_socket);
    table->listen_socket = INVALID_SOCKET_HANDLE;
    table->listener_open = false;
}

void accept_client(ServerContext* ctx) {
    ClientTable* table = &ctx->clients;
    if (!table->listener_open) return;
    uint8_t readable = 0;
    if (net_poll(&table->listen_socket, 1, &readable, nullptr, 0) <= 0 || !readable) return;

    NetAddress peer = {0, 0};
    SocketHandle s = tcp_accept(table->listen_socket, &peer);
    if (s == INVALID_SOCKET_HANDLE) {
        log_message("Error in client connection");
        return;
    }
    // A client that stops reading must not stall the main loop in a send:
    // a send that would block fails and closes its session instead.
    if (!net_set_nonblocking(s)) {
        net_close(s);
        log_message("Error in client connection");
        return;
    }
    ClientSession* session = nullptr;
    if (table->pending_count < MAX_PENDING) {
        session = session_create();
        if (!session) log_message("Error, unable to allocate space for client\n");
    }
    if (!session) {
        net_close(s);
        log_message("Failed to add client\n");
        return;
    }
    table->pending[table->pending_count++] = session;
    session->checks = &ctx->checks;
    session->socket = s;
    session->peer = peer;
    session->clock = &ctx->now;
    session->updater = ctx->updater;
    session->accepted_checksums = ctx->settings.accepted_checksums;
    session->accepted_checksum_count = ctx->settings.accepted_checksum_count;
    session->state = STATE_WAIT_KEY_OFFER;
    session->connect_time = ctx->now.load();
    send_key_offer(ctx, session);
    log_message("Client connected [total: %d]\n", static_cast<int>(table->pending_count));
}

void poll_pending(ServerContext* ctx) {
    ClientTable* table = &ctx->clients;
    SocketHandle sockets[PENDING_SLOTS];
    ClientSession* polled[PENDING_SLOTS];
    uint8_t readable[PENDING_SLOTS];
    uint32_t count = 0;
    for (uint32_t i = 0; i < table->pending_count; i++) {
        ClientSession* session = table->pending[i];
        if (session->closed) continue;
        sockets[count] = session->socket;
        polled[count] = session;
        count++;
    }
    if (count == 0) return;
    if (net_poll(sockets, count, readable, nullptr, 0) < 0) return;
    const uint32_t now = ctx->now.load();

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
    }
}

void pending_remove(ServerContext* ctx, uint32_t index, bool free_session) {
    ClientTable* table = &ctx->clients;
    if (index >= table->pending_count) return;
    ClientSession* session = table->pending[index];
    for (uint32_t i = index + 1; i < table->pending_count; i++) table->pending[i - 1] = table->pending[i];
    table->pending_count--;
    table->pending[table->pending_count] = nullptr;
    if (free_session) session_free(session);
}

void sweep_pending(ServerContext* ctx) {
    ClientTable* table = &ctx->clients;
    uint32_t now = ctx->now.load();
    uint32_t i = 0;
    while (i < table->pending_count) {
        ClientSession* session = table->pending[i];
        if (session->closed) {
            pending_remove(ctx, i, true);
            log_message("Client disconnected [total: %d]\n", static_cast<int>(table->pending_count));
            continue;
        }
        if (clock_diff(now, session->connect_time) > static_cast<int32_t>(PENDING_TIMEOUT_MS)) {
            log_message("Client timeout...\n");
            session_close(session);
        }
        i++;
    }
}

void pending_release_all(ServerContext* ctx) {
    ClientTable* table = &ctx->clients;
    while (table->pending_count > 0) pending_remove(ctx, table->pending_count - 1, true);
}
