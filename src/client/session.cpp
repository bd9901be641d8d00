// Session records, the client listener, the channel's part of the loop's
// readiness poll and the pending table.
#include <cstdint>
#include <cstring>
#include <new>

#include "client/client_session.h"
#include "core/activity.h"
#include "core/log.h"
#include "core/server_context.h"
#include "core/timer.h"
#include "monitor/game_link.h"

static_assert(int{REFUSED_TABLE_FULL} == int{STATUS_REFUSED_TABLE_FULL} &&
                  int{REFUSED_ADDRESS_FULL} == int{STATUS_REFUSED_ADDRESS_CAP} &&
                  int{REFUSED_NO_MEMORY} == int{STATUS_REFUSED_NO_MEMORY},
              "the status page counts refusals by their reasons' values");
static_assert(int{FAILED_TIMEOUT} == int{STATUS_FAILED_TIMEOUT} &&
                  int{FAILED_UNLISTED} == int{STATUS_FAILED_UNLISTED} &&
                  int{FAILED_CLOSED} == int{STATUS_FAILED_CLOSED} &&
                  int{FAILED_DISPLACED} == int{STATUS_FAILED_DISPLACED} &&
                  int{HANDSHAKE_FAILURES} == int{STATUS_HANDSHAKE_FAILURES},
              "the status page counts failed key exchanges by their values");
static_assert(ROSTER_ADDRESS_SLOTS == MAX_GAMES * ROSTER_SLOTS, "room for every game's roster");

namespace {

// The listener's value among the channel's readiness tags; a session's is its address.
constexpr uint64_t LISTENER_VALUE = 0;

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

// A due time that would be 0 (off) is taken 1 ms early, which only makes
// the sweep look.
uint32_t due_at(uint32_t t) {
    return t == 0 ? UINT32_MAX : t;
}

// The session's time-out (15 s in all, or 5 s after its last step while the
// client's next one is awaited), or its binding retry when that comes first.
// Time-outs are checked as distances from the moments they count from.
uint32_t pending_due(const ClientSession* session) {
    if (session->closed) return 0;
    uint32_t due = due_at(session->connect_time + PENDING_TIMEOUT_MS);
    if (!session->key_opened)
        due = timer_earliest(due, due_at(session->step_time + STEP_TIMEOUT_MS));
    if (handles_buffered(session)) due = timer_earliest(due, session->next_binding_retry);
    return due;
}

bool pending_timed_out(const ClientSession* session, uint32_t now) {
    if (clock_diff(now, session->connect_time) > static_cast<int32_t>(PENDING_TIMEOUT_MS))
        return true;
    return !session->key_opened &&
           clock_diff(now, session->step_time) > static_cast<int32_t>(STEP_TIMEOUT_MS);
}

// Whether the session has kept silent for STALLED_MS since the server's
// last step (an honest client answers at once).
bool is_stalled(const ClientSession* session, uint32_t now) {
    return !session->key_opened &&
           clock_diff(now, session->step_time) >= static_cast<int32_t>(STALLED_MS);
}

// The open pending sessions from ip that make progress: the address's cap
// counts only those.
uint32_t progressing_from(const ClientTable* table, uint32_t ip, uint32_t now) {
    uint32_t n = 0;
    for (uint32_t i = 0; i < table->pending_count; i++) {
        const ClientSession* session = table->pending[i];
        n += !session->closed && session->peer.ip == ip && !is_stalled(session, now);
    }
    return n;
}

void log_pending_ends(uint32_t removed, uint32_t timed_out, uint32_t total) {
    if (removed == 1) log_message("Client disconnected [total: %d]\n", static_cast<int>(total));
    if (removed > 1)
        log_message("Clients disconnected [count: %d total: %d]\n", static_cast<int>(removed),
                    static_cast<int>(total));
    if (timed_out == 1) log_message("Client timeout...\n");
    if (timed_out > 1) log_message("Client timeout... [count: %d]\n", static_cast<int>(timed_out));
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
    session_release_assembled(session);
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
    ClientTable* table = ctx->clients;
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
    if (!table->ready_set) table->ready_set = loop_ready_set(ctx);
    // Accepting takes connections until the queue is empty.
    if (!net_set_nonblocking(s) || !table->ready_set ||
        !ready_set_add(table->ready_set, s, ready_tag(READY_ROOM_CLIENT, LISTENER_VALUE))) {
        net_close(s);
        log_message("Network: Unable to create socket\n");
        return false;
    }
    table->listen_socket = s;
    table->listener_open = true;
    for (BoundList& bound : table->bound) bound.turned_away = &table->turned_away;
    log_message("Waiting for clients... [port: %d]\n", port);
    return true;
}

void close_listener(ServerContext* ctx) {
    ClientTable* table = ctx->clients;
    if (!table->listener_open) return;
    ready_set_remove(table->ready_set, table->listen_socket);
    net_close(table->listen_socket);
    table->listen_socket = INVALID_SOCKET_HANDLE;
    table->listener_open = false;
    table->dropped_count = 0;  // the filter went with the socket
    table->listener_filter_failed = false;
}

void close_client_table(ServerContext* ctx) {
    ctx->clients->ready_set = nullptr;
    loop_ready_close(ctx);
}

void client_ready_begin(ClientTable* table) {
    table->listener_ready = false;
    table->ready_pending_count = 0;
    for (uint32_t g = 0; g < MAX_GAMES; g++) table->bound[g].ready_count = 0;
}

void client_note_ready(ClientTable* table, uint64_t value, bool readable) {
    if (value == LISTENER_VALUE) {
        table->listener_ready = readable;
        return;
    }
    ClientSession* session = reinterpret_cast<ClientSession*>(static_cast<uintptr_t>(value));
    BoundList* list = session->list;
    if (list) {
        if (list->ready_count < CLIENT_SLOTS) list->ready[list->ready_count++] = session;
    } else if (table->ready_pending_count < PENDING_SLOTS) {
        table->ready_pending[table->ready_pending_count++] = session;
    }
}

namespace {

// The addresses every game's roster shows players at, gathered again once
// a second while connections come: players behind one address (a LAN, a
// home router) are in the game, a flood's addresses are not.
void gather_roster_addresses(ServerContext* ctx, uint32_t now) {
    ClientTable* table = ctx->clients;
    if (table->roster_ips_at != 0 && !timer_pause_over(table->roster_ips_at, now, LISTENER_REVIEW_MS))
        return;
    table->roster_ips_at = timer_after(now, LISTENER_REVIEW_MS);
    table->roster_ip_count = 0;
    PlayerRecord players[ROSTER_SLOTS];
    for (uint32_t g = 0; g < ctx->game_count && g < MAX_GAMES; g++) {
        const uint32_t n = roster_copy(server_game(ctx, g), players);
        for (uint32_t i = 0; i < n && table->roster_ip_count < ROSTER_ADDRESS_SLOTS; i++)
            table->roster_ips[table->roster_ip_count++] = roster_ip(players[i].ip);
    }
}

bool on_roster(const ClientTable* table, uint32_t ip) {
    for (uint32_t i = 0; i < table->roster_ip_count; i++)
        if (table->roster_ips[i] == ip) return true;
    return false;
}

// The score a connection is ranked and displaced by: none for an address
// with players in the game, whose flooder (one of the crowd behind it) must
// not stand its players behind a flood's addresses.
uint32_t standing(ClientTable* table, uint32_t ip, uint32_t now) {
    return on_roster(table, ip) ? 0 : address_score(&table->scores, ip, now);
}

// What one pass of accepting turned away, logged once at its end.
struct AcceptPass {
    uint32_t refused[REFUSAL_REASONS];
    uint32_t refused_total;
    // The addresses of the connections refused because the table was full:
    // those that the listener may come to drop. One refused only for its
    // own four pending sessions (a crowd behind one address) is not.
    uint32_t table_full_ips[MAX_ACCEPTS_PER_PASS];
    uint32_t table_full_count;
    uint32_t displaced;
    // No pending session could be displaced for a newcomer scoring
    // no_victim_score: none can be for one scoring as much or more either.
    bool no_victim;
    uint32_t no_victim_score;
};

void refuse(ServerContext* ctx, AcceptPass* pass, SocketHandle s, const NetAddress* peer,
            RefusalReason reason) {
    net_close_reset(s);
    status_refused(reason, ctx->now.load());
    pass->refused[reason]++;
    if (reason == REFUSED_TABLE_FULL) ctx->clients->table_full_at = timer_after(ctx->now.load(), 0);
    if (reason == REFUSED_TABLE_FULL && pass->table_full_count < MAX_ACCEPTS_PER_PASS)
        pass->table_full_ips[pass->table_full_count++] = peer->ip;
    pass->refused_total++;
    address_penalize(&ctx->clients->scores, peer->ip, ctx->now.load(), REFUSAL_POINTS);
    if (reason != REFUSED_NO_MEMORY) turned_away_note(&ctx->clients->turned_away, peer->ip, ctx->now.load());
}

// A stalled session gives its slot to a newcomer; its address scores as
// for a failed key exchange, so that a flood that holds slots without
// answering falls behind players.
void give_way(ServerContext* ctx, uint32_t index) {
    ClientTable* table = ctx->clients;
    const uint32_t now = ctx->now.load();
    status_handshake_failed(FAILED_DISPLACED, now);
    address_penalize(&table->scores, table->pending[index]->peer.ip, now, FAILURE_POINTS);
    pending_remove(ctx, index, true);
}

// The pending session that has kept silent longest, if it has for
// STALLED_MS since the server's last step; -1 when none has.
int stalled_pending(const ClientTable* table, uint32_t now) {
    int stalled = -1;
    int32_t longest = static_cast<int32_t>(STALLED_MS) - 1;
    for (uint32_t i = 0; i < table->pending_count; i++) {
        const ClientSession* session = table->pending[i];
        if (session->closed || session->key_opened) continue;
        const int32_t silent = clock_diff(now, session->step_time);
        if (silent > longest) {
            stalled = static_cast<int>(i);
            longest = silent;
        }
    }
    return stalled;
}

// A connection taken from the listen queue, with its address's score.
struct Candidate {
    SocketHandle socket;
    NetAddress peer;
    uint32_t score;
};

// Frees a slot of a full table for a newcomer whose address scores
// `score`: the pending session whose address scores highest, if that is at
// least twice the newcomer's and DISPLACE_SCORE more (the oldest of
// equals). False when none qualifies.
bool displace_for(ServerContext* ctx, uint32_t score) {
    ClientTable* table = ctx->clients;
    const uint32_t now = ctx->now.load();
    int victim = -1;
    uint32_t victim_score = 0;
    for (uint32_t i = 0; i < table->pending_count; i++) {
        ClientSession* session = table->pending[i];
        if (session->closed) continue;
        const uint32_t s = standing(table, session->peer.ip, now);
        if (s > victim_score) {
            victim = static_cast<int>(i);
            victim_score = s;
        }
    }
    if (victim < 0 || victim_score < 2 * static_cast<uint64_t>(score) + DISPLACE_SCORE) return false;
    status_handshake_failed(FAILED_DISPLACED, now);
    pending_remove(ctx, static_cast<uint32_t>(victim), true);
    return true;
}

// Makes a pending session of an accepted connection and sends it the
// server's key offer; false (the connection closed) when it cannot be kept.
bool admit(ServerContext* ctx, const Candidate* c, AcceptPass* pass) {
    ClientTable* table = ctx->clients;
    const SocketHandle s = c->socket;
    const NetAddress* peer = &c->peer;
    // The cap counts the sessions that make progress: those that stalled
    // (one of the players behind a router holding silent connections) leave
    // room for the others, and give way once the table is full.
    if (progressing_from(table, peer->ip, ctx->now.load()) >= MAX_PENDING_PER_ADDRESS) {
        refuse(ctx, pass, s, peer, REFUSED_ADDRESS_FULL);
        return false;
    }
    // A full table: a session that has stalled gives way first, whatever
    // its address (a flood's connections that hold their slots without
    // answering stand aside for one that may); then one whose address
    // scores high.
    const int stalled =
        table->pending_count >= MAX_PENDING ? stalled_pending(table, ctx->now.load()) : -1;
    if (stalled >= 0) {
        give_way(ctx, static_cast<uint32_t>(stalled));
        pass->displaced++;
    } else if (table->pending_count >= MAX_PENDING) {
        if ((pass->no_victim && c->score >= pass->no_victim_score) || !displace_for(ctx, c->score)) {
            if (!pass->no_victim || c->score < pass->no_victim_score) pass->no_victim_score = c->score;
            pass->no_victim = true;
            refuse(ctx, pass, s, peer, REFUSED_TABLE_FULL);
            return false;
        }
        pass->displaced++;
    }
    ClientSession* session = session_create();
    if (!session) log_message("Error, unable to allocate space for client\n");
    // The set holds every socket of the table; a socket it refuses is never read.
    const uint64_t tag =
        ready_tag(READY_ROOM_CLIENT, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(session)));
    if (!session || !ready_set_add(table->ready_set, s, tag)) {
        session_free(session);
        refuse(ctx, pass, s, peer, REFUSED_NO_MEMORY);
        return false;
    }
    const uint32_t now = ctx->now.load();
    table->pending[table->pending_count++] = session;
    session->table = table;
    session->checks = &ctx->checks;
    session->socket = s;
    session->peer = *peer;
    session->clock = &ctx->now;
    session->updater = ctx->updater;
    session->accepted_checksums = ctx->settings.accepted_checksums;
    session->accepted_checksum_count = ctx->settings.accepted_checksum_count;
    session->state = STATE_WAIT_KEY_OFFER;
    session->connect_time = now;
    session->step_time = now;
    session->pending_end = FAILED_CLOSED;
    session_rearm(session);
    send_key_offer(ctx, session);
    log_message("Client connected [total: %d]\n", static_cast<int>(table->pending_count));
    return true;
}

// One line a pass for every connection it refused: a host that reconnects
// as fast as it is refused is not logged once per connection.
void log_refusals(const AcceptPass* pass) {
    if (pass->displaced > 0)
        log_message("Client: Pending clients displaced by newcomers [count: %d]\n",
                    static_cast<int>(pass->displaced));
    if (pass->refused_total == 0) return;
    if (pass->refused_total == 1) {
        log_message("Failed to add client\n");
        return;
    }
    log_message("Failed to add client [refused: %d]\n", static_cast<int>(pass->refused_total));
}

bool bound_from(const ClientTable* table, uint32_t ip) {
    for (const BoundList& bound : table->bound)
        for (uint32_t i = 0; i < bound.count; i++)
            if (!bound.sessions[i]->closed && bound.sessions[i]->peer.ip == ip) return true;
    return false;
}

bool dropped(const ClientTable* table, uint32_t ip) {
    for (uint32_t i = 0; i < table->dropped_count; i++)
        if (table->dropped_ips[i] == ip) return true;
    return false;
}

// The listener's dropped set: this pass's addresses refused for a full table
// whose score reached the drop mark join it, and once a second those that
// decayed to the release mark leave it, their score set back to the mark.
// The filter is set again only when it changed.
void review_dropped(ServerContext* ctx, const AcceptPass* pass) {
    ClientTable* table = ctx->clients;
    if (table->listener_filter_unavailable) return;
    const uint32_t now = ctx->now.load();
    const uint32_t before = table->dropped_count;
    bool changed = false;
    if (table->dropped_count > 0 && timer_reached(table->dropped_review_at, now)) {
        table->dropped_review_at = timer_after(now, LISTENER_REVIEW_MS);
        // The flood is over once the table has had room for a second: every
        // address is taken again (on probation), not only those whose
        // scores have faded, so that players behind one get in at once.
        const bool flood_over =
            table->pending_count < MAX_PENDING &&
            (table->table_full_at == 0 ||
             clock_diff(now, table->table_full_at) >= static_cast<int32_t>(LISTENER_REVIEW_MS));
        uint32_t i = 0;
        while (i < table->dropped_count) {
            const uint32_t ip = table->dropped_ips[i];
            // What the listener drops is turned away too, unseen.
            turned_away_note(&table->turned_away, ip, now);
            const uint32_t score = address_score(&table->scores, ip, now);
            if (score > LISTENER_RELEASE_SCORE && !flood_over) {
                i++;
                continue;
            }
            // Taken again on probation: back at the drop mark, so that its
            // first refusal drops it again and any newcomer from a clean
            // address may displace its sessions.
            if (score < LISTENER_DROP_SCORE)
                address_penalize(&table->scores, ip, now, LISTENER_DROP_SCORE - score);
            table->dropped_ips[i] = table->dropped_ips[--table->dropped_count];
            changed = true;
        }
    }
    const uint32_t refused = pass ? pass->table_full_count : 0;
    // After a failure the filter is tried again a second on.
    const bool may_add = !table->listener_filter_failed || timer_reached(table->filter_retry_at, now);
    const uint32_t capacity = table->dropped_capacity != 0 ? table->dropped_capacity : LISTENER_DROP_MAX;
    for (uint32_t i = 0; may_add && i < refused && table->dropped_count < capacity; i++) {
        const uint32_t ip = pass->table_full_ips[i];
        if (address_score(&table->scores, ip, now) < LISTENER_DROP_SCORE || dropped(table, ip))
            continue;
        // An address with a player's client bound, or a player in a game,
        // is a crowd with a flooder among it, not a flood: refused (its
        // stalled sessions give way), never dropped.
        if (bound_from(table, ip) || on_roster(table, ip)) continue;
        if (table->dropped_count == 0) table->dropped_review_at = timer_after(now, LISTENER_REVIEW_MS);
        table->dropped_ips[table->dropped_count++] = ip;
        changed = true;
    }
    if (!changed) return;
    uint32_t set = table->dropped_count;
    int error = 0;
    const ListenerDropResult result =
        tcp_listener_drop_from(table->listen_socket, table->dropped_ips, &set, &error);
    if (result != LISTENER_DROP_SET) {
        // Without the filter every connection is still taken and refused;
        // one set before must not keep dropping, nor the page say it does.
        uint32_t none = 0;
        int ignored = 0;
        tcp_listener_drop_from(table->listen_socket, nullptr, &none, &ignored);
        table->dropped_count = 0;
        table->listener_filter_error = error;
        if (result == LISTENER_DROP_UNAVAILABLE) {
            table->listener_filter_unavailable = true;
            log_message("Client: Listener cannot drop connections on this system, flooding "
                        "addresses are refused [error: %d]\n",
                        error);
            return;
        }
        if (!table->listener_filter_failed)
            log_message("Client: Listener filter could not be set, it drops nothing [error: %d]\n",
                        error);
        table->listener_filter_failed = true;
        table->filter_retry_at = timer_after(now, LISTENER_REVIEW_MS);
        return;
    }
    if (set < table->dropped_count) {
        // What the system holds of the filter: the rest stays refused.
        table->dropped_count = set;
        table->dropped_capacity = set;
        log_message("Client: Listener filter holds no more addresses [count: %d]\n",
                    static_cast<int>(set));
    }
    if (before == 0 || table->listener_filter_failed)
        log_message("Client: Listener drops connections from flooding addresses [count: %d]\n",
                    static_cast<int>(table->dropped_count));
    else if (table->dropped_count == 0)
        log_message("Client: Listener takes connections from every address again\n");
    table->listener_filter_failed = false;
    table->listener_filter_error = 0;
}

}  // namespace

void accept_client(ServerContext* ctx) {
    ClientTable* table = ctx->clients;
    if (timer_pause_over(table->scores_aged_at, ctx->now.load(), ADDRESS_SCORES_AGE_MS)) {
        address_scores_age(&table->scores, ctx->now.load());
        table->scores_aged_at = timer_after(ctx->now.load(), ADDRESS_SCORES_AGE_MS);
    }
    if (!table->listener_open) return;
    if (!table->listener_ready) {
        if (table->dropped_count > 0) review_dropped(ctx, nullptr);
        return;
    }
    table->listener_ready = false;
    // Every waiting connection: the queue is empty at the end of the pass, so
    // an honest connection waits one pass at most, and neither a full table
    // nor a flood leaves SYNs to overflow the backlog.
    const uint32_t now = ctx->now.load();
    gather_roster_addresses(ctx, now);
    Candidate waiting[MAX_ACCEPTS_PER_PASS];
    uint32_t count = 0;
    while (count < MAX_ACCEPTS_PER_PASS) {
        Candidate* c = &waiting[count];
        c->peer = NetAddress{0, 0};
        bool none_waiting = false;
        c->socket = tcp_accept_next(table->listen_socket, &c->peer, &none_waiting);
        if (c->socket == INVALID_SOCKET_HANDLE) {
            if (!none_waiting) log_message("Error in client connection");
            break;
        }
        c->score = standing(table, c->peer.ip, now);
        // Lowest score first, in the order of arrival among equals: under a
        // flood the slots that free up go to clean addresses before those
        // of a flood that were refused a few times lately.
        uint32_t at = count++;
        const Candidate taken = *c;
        while (at > 0 && waiting[at - 1].score > taken.score) {
            waiting[at] = waiting[at - 1];
            at--;
        }
        waiting[at] = taken;
    }
    AcceptPass pass = {};
    for (uint32_t i = 0; i < count; i++) admit(ctx, &waiting[i], &pass);
    log_refusals(&pass);
    review_dropped(ctx, &pass);
}

void poll_pending(ServerContext* ctx) {
    ClientTable* table = ctx->clients;
    const uint32_t now = ctx->now.load();
    // Nothing to read, nothing waiting to be handled, no retry or time-out
    // due: the sessions are not touched.
    if (table->ready_pending_count == 0 && !table->pending_work && !table->bindings_waiting &&
        !timer_expired(table->pending_next_due, now))
        return;
    table->pending_work = false;
    table->bindings_waiting = false;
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
        // try, with or without new bytes (the player may have appeared in a
        // users table since), or until every game's users poll is back.
        if (session->next_binding_retry != 0 && !timer_expired(session->next_binding_retry, now) &&
            !users_polls_back(ctx, session)) {
            table->bindings_waiting = true;
            continue;
        }
        // Without new bytes: a packet that came behind the one handled last
        // (or the session key tried again) is at the head.
        if (!packet && session->assembled_count >= PACKET_HEADER_SIZE)
            packet = session_absorb(session, nullptr, 0);
        if (packet) handle_handshake_packet(ctx, index, packet);
        if (!session->list && !session->closed && session->next_binding_retry != 0)
            table->bindings_waiting = true;
        // Still pending: a packet behind the one handled, or the session
        // key tried again, is due then.
        if (!session->list && !session->closed) session_rearm(session);
    }
}

void pending_remove(ServerContext* ctx, uint32_t index, bool free_session) {
    ClientTable* table = ctx->clients;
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
    if (free_session) session_free(session);
}

void sweep_pending(ServerContext* ctx) {
    ClientTable* table = ctx->clients;
    uint32_t now = ctx->now.load();
    if (!table->pending_any_closed && !timer_expired(table->pending_next_due, now)) return;
    table->pending_any_closed = false;
    uint32_t next_due = 0;
    uint32_t i = 0;
    uint32_t removed = 0, timed_out = 0;
    while (i < table->pending_count) {
        ClientSession* session = table->pending[i];
        if (session->closed) {
            status_handshake_failed(session->pending_end, now);
            address_penalize(&table->scores, session->peer.ip, now, FAILURE_POINTS);
            pending_remove(ctx, i, true);
            removed++;
            continue;
        }
        if (pending_timed_out(session, now)) {
            session->pending_end = FAILED_TIMEOUT;
            session_close(session);
            timed_out++;
        }
        next_due = timer_earliest(next_due, pending_due(session));
        i++;
    }
    // A session closed by the time-out is removed on the next pass. A flood
    // of them is one line a sweep each.
    table->pending_next_due = next_due;
    log_pending_ends(removed, timed_out, table->pending_count);
}

void pending_release_all(ServerContext* ctx) {
    ClientTable* table = ctx->clients;
    while (table->pending_count > 0) pending_remove(ctx, table->pending_count - 1, true);
}

void session_rearm_pending(ClientSession* session) {
    if (!session->table || session->list) return;
    ClientTable* table = session->table;
    if (handles_buffered(session) && session->next_binding_retry == 0) table->pending_work = true;
    table->pending_next_due = timer_earliest(table->pending_next_due, pending_due(session));
}
