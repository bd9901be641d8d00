/*
 * Builds a server context whose clock, rosters and checksum lists are set by the test, and steps
 * it against client doubles over real sockets. The handshake helpers alternate what the double
 * writes and reads with passes of the server, which carry a session from the pending table to a
 * game's bound list. They find their session as the last pending entry, so handshakes have to run
 * one after another. Commands the games queue stay there until the test takes them out.
 */
#include "sim/channel_harness.h"

#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "core/activity.h"

namespace {

struct ServerKeys {
    RsaPublicKey pub;
    RsaPrivateKey priv;
};

// Generated on the first call and then shared by every harness in the process, so the cost of RSA
// key generation is paid once.
const ServerKeys& server_keys() {
    static ServerKeys keys = [] {
        ServerKeys k{};
        rsa_generate_keys(&k.pub, &k.priv, RSA_SERVER_KEY_BITS, 1);
        return k;
    }();
    return keys;
}

}  // namespace

ChannelHarness::ChannelHarness(uint32_t games) {
    // The record of what happened counts this channel's refusals and key
    // exchanges: each harness starts it afresh, as a server's startup does.
    status_metrics_reset();
    ctx = server_context_create();
    ctx->clients->listen_socket = INVALID_SOCKET_HANDLE;
    ctx->clock_offset.store(10000);
    ctx->timers_offset = 10000;
    ctx->now.store(100000);
    ctx->ready_time.store(100000);
    ctx->checks.count = 6;
    // Ids 1 to 6, each expecting 0, which is what a clean double answers.
    for (int i = 0; i < 6; i++) {
        ctx->checks.ids[i] = static_cast<uint32_t>(i + 1);
        ctx->checks.expected[i] = 0;
    }
    ctx->server_public_key = server_keys().pub;
    ctx->server_private_key = server_keys().priv;
    // Port 0 lets the system choose, so the real number is read back from the socket; the port
    // member stays 0 if the listener cannot open.
    if (open_listener(ctx, 0)) {
        NetAddress bound{};
        net_local_address(ctx->clients->listen_socket, &bound);
        port = bound.port;
    }
    ctx->games = new GameServer[games]();
    ctx->game_count = games;
    for (uint32_t i = 0; i < games; i++) {
        GameServer* g = &ctx->games[i];
        // Games point at the context's own clock values, so one set_now or advance reaches all of
        // them.
        g->now = &ctx->now;
        g->ready_time = &ctx->ready_time;
        // Stands in for the monitor thread's login; without it pass() would skip supervising this
        // game's clients.
        g->rcon_accepted.store(true);
        g->bantime_id = 30;
        g->bantime_dll = 60;
        g->bantime_mdl = 90;
        g->bantime_noclient = 5;
        g->next_enforcement = 0;
        queue_allocate(g);
    }
}

ChannelHarness::~ChannelHarness() {
    // Bound sessions and queues are released while the games array still exists; the context that
    // holds the tables goes last.
    for (uint32_t i = 0; i < ctx->game_count; i++) {
        GameServer* g = &ctx->games[i];
        while (bound(i)->count > 0) remove_client(bound(i), bound(i)->count - 1);
        queue_release(g);
    }
    delete[] ctx->games;
    pending_release_all(ctx);
    close_listener(ctx);
    close_client_table(ctx);
    server_context_free(ctx);
}

void ChannelHarness::add_user(uint32_t game_index, uint32_t user_id, uint32_t won_id, const char* name) {
    GameServer* g = game(game_index);
    std::lock_guard<std::mutex> hold(g->roster_lock);
    // Each call appends, so adding the same user twice gives two records.
    UsersRecord* u = &g->users[g->user_count++];
    u->user_id = static_cast<int32_t>(user_id);
    u->won_id = static_cast<int32_t>(won_id);
    snprintf(u->name, sizeof u->name, "%s", name);
}

PlayerRecord* ChannelHarness::add_player(uint32_t game_index, uint32_t user_id, uint32_t won_id,
                                         const char* name, uint32_t ip) {
    GameServer* g = game(game_index);
    std::lock_guard<std::mutex> hold(g->roster_lock);
    PlayerRecord* p = take_player_slot(g);
    p->seen = true;
    p->listed = true;
    p->user_id = static_cast<int32_t>(user_id);
    p->won_id = static_cast<int32_t>(won_id);
    snprintf(p->name, sizeof p->name, "%s", name);
    // Most significant byte first: 0x7F000001 is stored as 127, 0, 0, 1.
    p->ip[0] = static_cast<uint8_t>(ip >> 24);
    p->ip[1] = static_cast<uint8_t>(ip >> 16);
    p->ip[2] = static_cast<uint8_t>(ip >> 8);
    p->ip[3] = static_cast<uint8_t>(ip);
    g->roster_changed = true;
    return p;
}

void ChannelHarness::add_checksum(uint32_t game_index, const char* name, uint8_t kind, uint32_t key,
                                  uint32_t value) {
    GameServer* g = game(game_index);
    // One index ties the four parallel arrays together; a name too long for its field is cut.
    uint16_t i = g->checksum_count++;
    snprintf(g->checksum_names[i], CHECKSUM_NAME_SIZE, "%s", name);
    g->checksum_kinds[i] = kind;
    g->checksum_keys[i] = key;
    g->checksum_values[i] = value;
}

// Accepting comes after the pending steps, so a new connection gets its first pending poll in the
// next pass. One call is therefore rarely enough, and the helpers repeat it through pass_until.
void ChannelHarness::pass() {
    poll_ready(ctx);
    poll_pending(ctx);
    sweep_pending(ctx);
    accept_client(ctx);
    for (uint32_t i = 0; i < ctx->game_count; i++) {
        remove_closed_clients(bound(i));
        poll_clients(bound(i));
        if (ctx->games[i].rcon_accepted.load()) supervise_clients(bound(i), now());
    }
}

void ChannelHarness::loop_pass() { server_pass(ctx); }

uint32_t ChannelHarness::pending_count() const { return ctx->clients->pending_count; }

uint32_t ChannelHarness::bound_count(uint32_t game_index) const {
    return ctx->clients->bound[game_index].count;
}

void ChannelHarness::drop_bound(uint32_t game_index) {
    BoundList* b = bound(game_index);
    if (b->count > 0) remove_client(b, b->count - 1);
}

// Real time, not the harness clock: loopback traffic needs a moment to arrive, while now() stays
// where the test put it.
void ChannelHarness::real_pause() { std::this_thread::sleep_for(std::chrono::milliseconds(2)); }

bool ChannelHarness::handshake_to_session_key(ClientDouble* d) {
    if (!client_double_connect(d, port)) return false;
    // Taken when the table grows, or when a newcomer took the place of
    // another session (the newest is then no longer the one it was).
    const uint32_t before = ctx->clients->pending_count;
    const ClientSession* newest = before > 0 ? ctx->clients->pending[before - 1] : nullptr;
    if (!pass_until([&] {
            const uint32_t n = ctx->clients->pending_count;
            return n > before || (n > 0 && ctx->clients->pending[n - 1] != newest);
        }))
        return false;
    if (!client_double_read_key_offer(d)) return false;
    std::vector<uint8_t> offer = client_double_key_offer(d);
    client_double_send_raw(d, offer.data(), offer.size());
    // Looked up only now, because the newcomer has become the last entry.
    ClientSession* s = ctx->clients->pending[ctx->clients->pending_count - 1];
    if (!pass_until([&] { return s->state == STATE_WAIT_SESSION_KEY; })) return false;
    return client_double_read_session_key(d);
}

ClientSession* ChannelHarness::handshake(ClientDouble* d, bool joined_with_key) {
    if (!handshake_to_session_key(d)) return nullptr;
    ClientSession* s = ctx->clients->pending[ctx->clients->pending_count - 1];
    // The session key packet is built before the switch because it travels in clear; the joined
    // packet is built after it and is enciphered. Sent in one write, both can reach the server in
    // a single read.
    std::vector<uint8_t> bytes = client_double_session_key(d);
    client_double_enter_established(d);
    if (joined_with_key) {
        std::vector<uint8_t> joined = client_double_enciphered(d, PKT_JOINED, {});
        bytes.insert(bytes.end(), joined.begin(), joined.end());
    }
    client_double_send_raw(d, bytes.data(), bytes.size());
    // The session leaves the pending table when bound, or is closed there
    // (and freed by a later sweep); only the table is looked at.
    auto pending_open = [&] {
        for (uint32_t i = 0; i < ctx->clients->pending_count; i++) {
            if (ctx->clients->pending[i] == s) return !s->closed;
        }
        return false;
    };
    // The result is not needed: if the passes run out, the search below finds no bound session and
    // null is returned.
    pass_until([&] { return !pending_open(); }, 100);
    // Compares addresses without following s, since a session closed while pending may already be
    // freed.
    for (uint32_t g = 0; g < ctx->game_count; g++) {
        for (uint32_t i = 0; i < bound(g)->count; i++) {
            if (bound(g)->sessions[i] == s) return s;
        }
    }
    return nullptr;
}

std::vector<QueuedCommand> ChannelHarness::take_commands(uint32_t game_index) {
    GameServer* g = game(game_index);
    std::vector<QueuedCommand> out;
    uint32_t read = g->queue_read.load();
    uint32_t written = g->queue_written.load();
    // The counters run on and are reduced only to pick a slot: read 3 and written 5 takes slots 3
    // and 4 and leaves both at 5. Comparing for inequality also holds when they wrap. Commands
    // queued after written was loaded wait for the next call.
    for (; read != written; read++) {
        const CommandSlot* slot = &g->queue[read % QUEUE_SLOTS];
        out.push_back({slot->code, slot->text});
    }
    g->queue_read.store(read);
    g->users_polls_waiting.store(0);  // taken out, as the monitor thread would
    g->status_polls_waiting.store(0);
    return out;
}
