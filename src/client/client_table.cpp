// The bound lists of the client table: binding order, reading and
// supervising a game's bound sessions, and removing them. Main thread,
// called from the main loop, and through client_link.h from the game's
// enforcement pass. An idle pass touches no session: a list is read only
// where the readiness poll found sockets ready, supervised only once its
// earliest timer has passed, and walked for removal only after a close.
#include "client/client_link.h"
#include "client/client_session.h"
#include "core/log.h"
#include "core/server_context.h"
#include "core/timer.h"
#include "monitor/game_link.h"

namespace {

// Removes the session at index. The player's roster record stays: it still
// knows that he had a client (so the enforcement pass kicks him without a
// ban and does not call him client-less), his download hint and his restart
// grace; the status poll releases it when he leaves.
void remove_session(BoundList* bound, uint32_t index) {
    if (index >= bound->count) return;
    ClientSession* session = bound->sessions[index];
    // A check still awaited is the player's: his next session answers it.
    AwaitedReply awaited = session_awaited_reply(session);
    keep_awaited_reply(bound, &awaited);
    for (uint32_t i = 0; i < bound->ready_count; i++) {
        if (bound->ready[i] != session) continue;
        bound->ready[i] = bound->ready[--bound->ready_count];
        break;
    }
    session->list = nullptr;  // leaving: its close marks nothing
    session_close(session);
    session_free(session);
    for (uint32_t i = index; i + 1 < bound->count; i++) {
        bound->sessions[i] = bound->sessions[i + 1];
        bound->user_ids[i] = bound->user_ids[i + 1];
        bound->won_ids[i] = bound->won_ids[i + 1];
        bound->due[i] = bound->due[i + 1];
        bound->sessions[i]->slot = i;
    }
    bound->count--;
    bound->sessions[bound->count] = nullptr;
    bound->due[bound->count] = 0;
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

// The earliest timer supervision acts on: the roster wait, and the patch
// chunk while a transfer runs (nothing else is done then), else the check
// request and the reply deadline. 0 for none, and for a closed session.
uint32_t session_due(const ClientSession* session) {
    if (session->closed) return 0;
    uint32_t due = session->roster_deadline;
    if (session->patch_transfer_active) return timer_earliest(due, session->next_patch_chunk);
    due = timer_earliest(due, session->next_check_request);
    return timer_earliest(due, session->reply_deadline);
}

ClientSession* session_at(const BoundList* bound, int index) {
    if (index < 0 || static_cast<uint32_t>(index) >= bound->count) return nullptr;
    return bound->sessions[index];
}

}  // namespace

AwaitedReply session_awaited_reply(const ClientSession* session) {
    AwaitedReply r{session->user_id, session->won_id, 0, 0};
    if (!session->checks_started) return r;
    r.deadline = session->reply_deadline != 0 && session->reply_status == 0 ? session->reply_deadline
                                                                            : session->kept_reply_deadline;
    // A session that was sent a patch leaves its next session to the
    // patch's restart grace.
    if (session->patch_version == 0) r.next_request = session->next_check_request;
    return r;
}

void keep_awaited_reply(BoundList* bound, const AwaitedReply* kept) {
    if (kept->deadline == 0 && kept->next_request == 0) return;
    AwaitedReply* record = nullptr;
    for (AwaitedReply& r : bound->awaited.records) {
        if ((r.deadline != 0 || r.next_request != 0) && r.user_id == kept->user_id &&
            r.won_id == kept->won_id)
            record = &r;
    }
    if (!record) {
        record = &bound->awaited.records[bound->awaited.next % AWAITED_REPLY_SLOTS];
        bound->awaited.next = (bound->awaited.next + 1) % AWAITED_REPLY_SLOTS;
    }
    *record = *kept;
}

AwaitedReply take_awaited_reply(BoundList* bound, uint32_t user_id, uint32_t won_id) {
    for (AwaitedReply& r : bound->awaited.records) {
        if ((r.deadline == 0 && r.next_request == 0) || r.user_id != user_id || r.won_id != won_id)
            continue;
        AwaitedReply taken = r;
        r = AwaitedReply{};
        return taken;
    }
    return AwaitedReply{user_id, won_id, 0, 0};
}

int find_client_of_user(const BoundList* bound, uint32_t user_id) {
    for (uint32_t i = 0; i < bound->count; i++)
        if (bound->user_ids[i] == user_id) return static_cast<int>(i);
    return -1;
}

int find_client(const BoundList* bound, uint32_t user_id, uint32_t won_id) {
    for (uint32_t i = 0; i < bound->count; i++) {
        if (bound->user_ids[i] == user_id && bound->won_ids[i] == won_id)
            return static_cast<int>(i);
    }
    return -1;
}

bool add_client(BoundList* bound, ClientSession* session) {
    if (bound->count + 1 >= CLIENT_SLOTS) return false;
    session->list = bound;
    session->slot = bound->count;
    bound->user_ids[bound->count] = session->user_id;
    bound->won_ids[bound->count] = session->won_id;
    bound->sessions[bound->count++] = session;
    session->patched = &bound->patched;
    session_rearm(session);
    return true;
}

void session_rearm(ClientSession* session) {
    BoundList* bound = session->list;
    if (!bound) {
        session_rearm_pending(session);
        return;
    }
    uint32_t due = session_due(session);
    bound->due[session->slot] = due;
    bound->next_due = timer_earliest(bound->next_due, due);
}

void remove_client(BoundList* bound, uint32_t index) {
    remove_session(bound, index);
}

void remove_closed_clients(BoundList* bound) {
    if (!bound->any_closed) return;
    bound->any_closed = false;
    uint32_t i = 0;
    while (i < bound->count) {
        ClientSession* session = bound->sessions[i];
        if (session->closed) {
            judge_reply_of_leaving_session(session);
            // After a verdict the record goes with the session: his ban and
            // kick are on their way, and a player the game still lists is
            // a new one (not one to kick again for having had a client).
            if (session->verdict_given && session->game)
                forget_player(session->game, session->user_id, session->won_id);
            remove_session(bound, i);
        } else {
            i++;
        }
    }
}

void poll_clients(BoundList* bound) {
    if (bound->ready_count == 0) return;
    // Receiving closes at most the session received on; nothing is removed
    // before the next pass, so the list keeps its places. With several
    // ready, the list's order decides which is read first.
    for (uint32_t i = 0; i < bound->count && bound->ready_count > 0; i++) {
        ClientSession* session = bound->sessions[i];
        uint32_t k = 0;
        while (k < bound->ready_count && bound->ready[k] != session) k++;
        if (k == bound->ready_count) continue;
        bound->ready[k] = bound->ready[--bound->ready_count];
        if (!session->closed) session_receive(session);
    }
    bound->ready_count = 0;
}

void supervise_clients(BoundList* bound, uint32_t now) {
    if (!timer_expired(bound->next_due, now)) return;
    uint32_t next_due = 0;
    for (uint32_t i = 0; i < bound->count; i++) {
        ClientSession* session = bound->sessions[i];
        if (timer_expired(bound->due[i], now) && !session->closed) {
            if (session_in_roster(session)) {
                session_supervise(session);
            } else {
                log_message(
                    "Client: Player not in the game's roster, client closed "
                    "[wonId: %d userId: %d]\n",
                    static_cast<int>(session->won_id), static_cast<int>(session->user_id));
                session_close(session);
            }
            bound->due[i] = session_due(session);
        }
        next_due = timer_earliest(next_due, bound->due[i]);
    }
    bound->next_due = next_due;
}

void release_clients(BoundList* bound) {
    while (bound->count > 0) remove_session(bound, 0);
}

namespace {

void rebase_session(ClientSession* session, int32_t jump) {
    // The connect time is a moment, not a timer: 0 is a time like any other.
    session->connect_time += static_cast<uint32_t>(jump);
    session->step_time += static_cast<uint32_t>(jump);
    session->next_announcement = timer_shift(session->next_announcement, jump);
    session->next_binding_retry = timer_shift(session->next_binding_retry, jump);
    session->roster_deadline = timer_shift(session->roster_deadline, jump);
    session->next_patch_chunk = timer_shift(session->next_patch_chunk, jump);
    session->next_check_request = timer_shift(session->next_check_request, jump);
    session->reply_deadline = timer_shift(session->reply_deadline, jump);
    session->kept_reply_deadline = timer_shift(session->kept_reply_deadline, jump);
}

}  // namespace

void client_table_rebase_timers(ClientTable* table, int32_t jump) {
    if (jump == 0) return;
    for (uint32_t i = 0; i < table->pending_count; i++) rebase_session(table->pending[i], jump);
    table->pending_next_due = timer_shift(table->pending_next_due, jump);
    address_scores_rebase(&table->scores, jump);
    table->dropped_review_at = timer_shift(table->dropped_review_at, jump);
    table->filter_retry_at = timer_shift(table->filter_retry_at, jump);
    table->table_full_at = timer_shift(table->table_full_at, jump);
    turned_away_rebase(&table->turned_away, jump);
    for (BoundList& bound : table->bound) {
        for (uint32_t i = 0; i < bound.count; i++) {
            rebase_session(bound.sessions[i], jump);
            bound.due[i] = timer_shift(bound.due[i], jump);
        }
        bound.next_due = timer_shift(bound.next_due, jump);
        // A free record has both times 0, and a moved time is never 0.
        for (AwaitedReply& r : bound.awaited.records) {
            r.deadline = timer_shift(r.deadline, jump);
            r.next_request = timer_shift(r.next_request, jump);
        }
    }
}

bool client_verify_address(const BoundList* bound, int index, const uint8_t roster_ip[4]) {
    const ClientSession* session = session_at(bound, index);
    return session && session_verify_address(session, roster_ip);
}

bool client_turned_away_grace(const BoundList* bound, const PlayerRecord* player, uint32_t now) {
    if (!bound->turned_away || player->hours != 0 ||
        player->minutes >= NO_CLIENT_TURNED_AWAY_LIMIT_MIN)
        return false;
    return turned_away_lately(bound->turned_away, roster_ip(player->ip), now);
}

bool client_repeats_old_version(const BoundList* bound, int index) {
    const ClientSession* session = session_at(bound, index);
    return session && session_repeats_old_version(session);
}

bool client_checks_started(const BoundList* bound, int index) {
    const ClientSession* session = session_at(bound, index);
    return session && session->checks_started;
}

void client_start_checks(BoundList* bound, int index, const char* player_name) {
    ClientSession* session = session_at(bound, index);
    if (session) session_start_checks(session, player_name);
}

void client_leave(BoundList* bound, int index, const PlayerRecord* leaving) {
    ClientSession* session = session_at(bound, index);
    if (!session) return;
    // Leaving the game before the deadline must not save a failing answer.
    judge_reply_of_leaving_session(session, leaving);
    // A player who left answers nothing more.
    session->checks_started = false;
    if (!session->closed) session_send_verdict(session, VERDICT_LEFT);
    remove_client(bound, static_cast<uint32_t>(index));
}

namespace {

const ClientSession* bound_session_of(const BoundList* bound, const PlayerRecord* p) {
    for (uint32_t i = 0; i < bound->count; i++) {
        if (bound->user_ids[i] == static_cast<uint32_t>(p->user_id) &&
            bound->won_ids[i] == static_cast<uint32_t>(p->won_id) && !bound->sessions[i]->closed)
            return bound->sessions[i];
    }
    return nullptr;
}

bool pending_from(const ClientTable* clients, const PlayerRecord* p) {
    const uint32_t ip = roster_ip(p->ip);
    for (uint32_t i = 0; i < clients->pending_count && i < PENDING_SLOTS; i++) {
        const ClientSession* s = clients->pending[i];
        if (s && !s->closed && s->peer.ip == ip) return true;
    }
    return false;
}

}  // namespace

void client_player_view(const ServerContext* ctx, uint32_t game, const PlayerRecord* player,
                        uint32_t now, PlayerClientView* out) {
    *out = PlayerClientView{};
    const BoundList* bound = &ctx->clients->bound[game];
    if (const ClientSession* s = bound_session_of(bound, player)) {
        out->client = s->patch_transfer_active ? PLAYER_CLIENT_PATCHING : PLAYER_CLIENT_BOUND;
        out->checks_started = s->checks_started;
        out->last_result = s->last_check_result;
        out->last_check = s->last_check_time;
        out->next_check_request = s->next_check_request;
        return;
    }
    out->turned_away_grace = client_turned_away_grace(bound, player, now);
    out->pending_from_address = pending_from(ctx->clients, player);
}

void client_channel_view(const ServerContext* ctx, ClientChannelView* out) {
    const ClientTable* t = ctx->clients;
    out->pending_sessions = t->pending_count;
    out->dropped_addresses = t->dropped_count;
    out->listener_filter = t->listener_filter_unavailable ? LISTENER_FILTER_NONE
                           : t->listener_filter_failed    ? LISTENER_FILTER_FAILED
                                                          : LISTENER_FILTER_ON;
}

uint32_t client_bound_count(const ServerContext* ctx, uint32_t game) {
    return ctx->clients->bound[game].count;
}
