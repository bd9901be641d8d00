// The bound lists of the client table: binding order, reading and
// supervising a game's bound sessions, and removing them. Main thread,
// called from the main loop, and through client_link.h from the game's
// enforcement pass.
#include "client/client_link.h"
#include "client/client_session.h"
#include "core/log.h"
#include "core/timer.h"
#include "monitor/game_link.h"

namespace {

// Removes the session at index. Forgetting its player is a step of the
// removal of a session closed on the client's side (a verdict, the peer's
// close, a bad packet): the game's status roster then gives him a fresh
// record. A session the monitor removes leaves the roster to the monitor.
void remove_session(BoundList* bound, uint32_t index, bool forget) {
    if (index >= bound->count) return;
    ClientSession* session = bound->sessions[index];
    if (forget && session->checks_started && session->game && session->clock) {
        forget_player_unless_restarting(session->game, session->user_id, session->won_id,
                                        session->clock->load());
    }
    session_close(session);
    session_free(session);
    for (uint32_t i = index; i + 1 < bound->count; i++) bound->sessions[i] = bound->sessions[i + 1];
    bound->count--;
    bound->sessions[bound->count] = nullptr;
    log_message("Client %d disconnected [total: %d]\n", static_cast<int>(index),
                static_cast<int>(bound->count));
}

// False once the roster has not shown the session's player within
// ROSTER_WAIT_MS of the binding. A player in his restart grace keeps his
// record, so his session stays.
bool session_in_roster(ClientSession* session) {
    if (!timer_expired(session->roster_deadline, session->clock->load()))
        return true;
    PlayerRecord player;
    if (!roster_find(session->game, session->user_id, session->won_id, &player)) return false;
    session->roster_deadline = 0;
    return true;
}

ClientSession* session_at(const BoundList* bound, int index) {
    if (index < 0 || static_cast<uint32_t>(index) >= bound->count) return nullptr;
    return bound->sessions[index];
}

}  // namespace

int find_client(const BoundList* bound, uint32_t user_id, uint32_t won_id) {
    for (uint32_t i = 0; i < bound->count; i++) {
        const ClientSession* session = bound->sessions[i];
        if (session->user_id == user_id && session->won_id == won_id) return static_cast<int>(i);
    }
    return -1;
}

bool add_client(BoundList* bound, ClientSession* session) {
    if (bound->count + 1 >= CLIENT_SLOTS) return false;
    bound->sessions[bound->count++] = session;
    return true;
}

void remove_client(BoundList* bound, uint32_t index) {
    remove_session(bound, index, false);
}

void remove_closed_clients(BoundList* bound) {
    uint32_t i = 0;
    while (i < bound->count) {
        if (bound->sessions[i]->closed) {
            remove_session(bound, i, true);
        } else {
            i++;
        }
    }
}

void poll_clients(BoundList* bound) {
    if (bound->count == 0) return;
    SocketHandle handles[CLIENT_SLOTS];
    uint8_t ready[CLIENT_SLOTS];
    int position[CLIENT_SLOTS];  // each session's place in handles, or -1
    uint32_t count = 0;
    const uint32_t listed = bound->count;
    for (uint32_t i = 0; i < listed; i++) {
        position[i] = -1;
        if (bound->sessions[i]->closed) continue;
        SocketHandle s = bound->sessions[i]->socket;
        for (uint32_t k = 0; k < count; k++) {
            if (handles[k] == s) position[i] = static_cast<int>(k);
        }
        if (position[i] < 0 && count < CLIENT_SLOTS) {
            position[i] = static_cast<int>(count);
            handles[count++] = s;
        }
    }
    if (net_poll(handles, count, ready, nullptr, 0) <= 0) return;
    // Receiving closes at most the session received on; nothing is removed
    // before the next pass, so the list keeps its places.
    for (uint32_t i = 0; i < listed; i++) {
        if (position[i] < 0 || !ready[position[i]]) continue;
        session_receive(bound->sessions[i]);
    }
}

void supervise_clients(BoundList* bound) {
    for (uint32_t i = 0; i < bound->count; i++) {
        ClientSession* session = bound->sessions[i];
        if (session->closed) continue;
        if (!session_in_roster(session)) {
            log_message("Client: Player not in the game's roster, client closed [wonId: %d userId: %d]\n",
                        static_cast<int>(session->won_id), static_cast<int>(session->user_id));
            session_close(session);
            continue;
        }
        session_supervise(session);
    }
}

void release_clients(BoundList* bound) {
    while (bound->count > 0) remove_session(bound, 0, true);
}

bool client_verify_address(const BoundList* bound, int index, const uint8_t roster_ip[4]) {
    const ClientSession* session = session_at(bound, index);
    return session && session_verify_address(session, roster_ip);
}

bool client_checks_started(const BoundList* bound, int index) {
    const ClientSession* session = session_at(bound, index);
    return session && session->checks_started;
}

void client_start_checks(BoundList* bound, int index, const char* player_name) {
    ClientSession* session = session_at(bound, index);
    if (session) session_start_checks(session, player_name);
}

void client_leave(BoundList* bound, int index) {
    ClientSession* session = session_at(bound, index);
    if (!session) return;
    session_send_verdict(session, VERDICT_LEFT);
    remove_client(bound, static_cast<uint32_t>(index));
}
