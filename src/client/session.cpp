// Session records, the client listener and the pending table.
#include <cstring>
#include <mutex>
#include <new>

#include "client/client_session.h"
#include "core/server_context.h"
#include "monitor/game_server.h"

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

// A client that has just been patched closes to restart itself; its player's
// record carries the restart grace (and that he had a client), so it stays.
static bool player_restarting(ClientSession* session) {
    if (!session->clock) return false;
    std::lock_guard<std::recursive_mutex> hold(session->game->roster_lock);
    PlayerRecord* p = find_player(session->game, session->user_id, session->won_id);
    return p && p->restart_deadline > session->clock->load();
}

void session_close(ClientSession* session) {
    if (session->checks_started && session->game && !player_restarting(session)) {
        forget_player(session->game, session->user_id, session->won_id);
    }
    session->closed = true;
    if (session->socket != INVALID_SOCKET_HANDLE) {
        net_close(session->socket);
        session->socket = INVALID_SOCKET_HANDLE;
    }
}

bool open_listener(ServerContext* ctx, uint16_t port) {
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
    ctx->listen_socket = s;
    ctx->listener_open = true;
    log_message("Waiting for clients... [port: %d]\n", port);
    return true;
}

void close_listener(ServerContext* ctx) {
    if (!ctx->listener_open) return;
    net_close(ctx->listen_socket);
    ctx->listen_socket = INVALID_SOCKET_HANDLE;
    ctx->listener_open = false;
}

void accept_client(ServerContext* ctx) {
    if (!ctx->listener_open) return;
    uint8_t readable = 0;
    if (net_poll(&ctx->listen_socket, 1, &readable, nullptr, 0) <= 0 || !readable) return;

    NetAddress peer = {0, 0};
    SocketHandle s = tcp_accept(ctx->listen_socket, &peer);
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
    if (ctx->pending_count < MAX_PENDING) {
        session = session_create();
        if (!session) log_message("Error, unable to allocate space for client\n");
    }
    if (!session) {
        net_close(s);
        log_message("Failed to add client\n");
        return;
    }
    ctx->pending[ctx->pending_count++] = session;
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
    log_message("Client connected [total: %d]\n", static_cast<int>(ctx->pending_count));
}

void poll_pending(ServerContext* ctx) {
    SocketHandle sockets[PENDING_SLOTS];
    ClientSession* polled[PENDING_SLOTS];
    uint8_t readable[PENDING_SLOTS];
    uint32_t count = 0;
    for (uint32_t i = 0; i < ctx->pending_count; i++) {
        ClientSession* session = ctx->pending[i];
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
        while (index < ctx->pending_count && ctx->pending[index] != polled[k]) index++;
        if (index == ctx->pending_count) continue;
        ClientSession* session = ctx->pending[index];
        if (session->closed) continue;
        const uint8_t* packet = nullptr;
        if (readable[k]) {
            packet = session_receive(session);
        } else if (session->state == STATE_WAIT_SESSION_KEY &&
                   session->assembled_count >= PACKET_HEADER_SIZE &&
                   session->next_binding_retry < now) {
            // The client has sent its session key and waits: its player may
            // have appeared in a users table since the last try.
            packet = session_absorb(session, 0);
        }
        if (packet && session->state == STATE_WAIT_SESSION_KEY && packet[1] == PKT_SESSION_KEY)
            session->next_binding_retry = now + BINDING_RETRY_MS;
        if (packet && session->state != STATE_ESTABLISHED) {
            handle_handshake_packet(ctx, index, packet);
        }
    }
}

void pending_remove(ServerContext* ctx, uint32_t index, bool free_session) {
    if (index >= ctx->pending_count) return;
    ClientSession* session = ctx->pending[index];
    for (uint32_t i = index + 1; i < ctx->pending_count; i++) ctx->pending[i - 1] = ctx->pending[i];
    ctx->pending_count--;
    ctx->pending[ctx->pending_count] = nullptr;
    if (free_session) session_free(session);
}

void sweep_pending(ServerContext* ctx) {
    uint32_t now = ctx->now.load();
    uint32_t i = 0;
    while (i < ctx->pending_count) {
        ClientSession* session = ctx->pending[i];
        if (session->closed) {
            pending_remove(ctx, i, true);
            log_message("Client disconnected [total: %d]\n", static_cast<int>(ctx->pending_count));
            continue;
        }
        if (session->connect_time + PENDING_TIMEOUT_MS < now) {
            log_message("Client timeout...\n");
            session_close(session);
        }
        i++;
    }
}

void pending_release_all(ServerContext* ctx) {
    while (ctx->pending_count > 0) pending_remove(ctx, ctx->pending_count - 1, true);
}
