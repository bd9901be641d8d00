// Key exchange and player binding of a pending session.
#include <cstring>

#include "client/client_session.h"
#include "core/activity.h"
#include "core/byte_reader.h"
#include "core/log.h"
#include "core/server_context.h"
#include "core/timer.h"
#include "monitor/game_link.h"

namespace {

// KeyBlock places: user id at 0, WON id at 4, the key field at 8, its
// length at 40 (read in that order).
constexpr uint32_t KEY_BLOCK_KEY_AT = 8;
constexpr uint32_t KEY_BLOCK_LENGTH_AT = 40;

void log_address_mismatch(uint32_t won_id, uint32_t user_id) {
    log_message("Client address mismatch [wonId: %d userId: %d]\n", static_cast<int>(won_id),
                static_cast<int>(user_id));
}

}  // namespace

uint32_t roster_ip(const uint8_t ip[4]) {
    return (static_cast<uint32_t>(ip[0]) << 24) | (static_cast<uint32_t>(ip[1]) << 16) |
           (static_cast<uint32_t>(ip[2]) << 8) | static_cast<uint32_t>(ip[3]);
}

namespace {

// A key the server can seal a KeyBlock with: an odd modulus of exactly its
// stated 433 to 1024 bits, and an odd public exponent from 3 to 32 bits.
// Clients' keys use 3 or 65537; exponent 1 would send the key block in
// clear, and a 1024-bit exponent would make each seal cost milliseconds of
// the main loop, which a host that cycles its pending sessions could repeat
// every pass.
bool client_key_usable(const RsaPublicKey* key) {
    return rsa_public_key_sound(key, CLIENT_KEY_MIN_BITS);
}

// 16 nonzero bytes from the secure source (fixed in fuzz builds, so that the
// fuzzer sees the same run twice).
bool draw_server_key(uint8_t key[SERVER_KEY_BYTES]) {
#ifdef KORVANE_FUZZ_FIXED_CIPHER
    for (uint32_t i = 0; i < SERVER_KEY_BYTES; i++) key[i] = static_cast<uint8_t>(i + 1);
    return true;
#else
    // One draw for the whole key; only a zero byte is drawn again.
    if (!secure_random(key, SERVER_KEY_BYTES)) return false;
    for (uint32_t i = 0; i < SERVER_KEY_BYTES; i++) {
        while (key[i] == 0) {
            if (!secure_random(&key[i], 1)) return false;
        }
    }
    return true;
#endif
}

void handle_key_offer(ServerContext* ctx, ClientSession* session, const uint8_t* packet,
                      uint16_t size) {
    if (size != KEY_OFFER_SIZE) {
        log_message("Packet size error\n");
        return;
    }
    if (session->state != STATE_WAIT_KEY_OFFER) {
        log_message("Didn't expect message 1\n");
        return;
    }
    RsaPublicKey offered;
    uint16_t version = 0;
    ByteReader version_field = byte_span_at(packet, size, KEY_OFFER_VERSION_AT);
    ByteReader key_field = byte_span_at(packet, size, KEY_OFFER_KEY_AT);
    read_u16_le(&version_field, &version);  // both lie inside the 288 bytes
    read_bytes(&key_field, &offered, sizeof offered);
    if (!client_key_usable(&offered)) {
        log_message("Packet error\n");
        return;
    }
    session->client_public_key = offered;
    session->client_version = version;
    // A key the seal refuses (its modulus below the padded block) is refused
    // like an unusable one: nothing is sent, the offer stays unconsumed.
    if (!send_session_key(ctx, session)) {
        log_message("Packet error\n");
        return;
    }
    session->state = STATE_WAIT_SESSION_KEY;
    session->step_time = ctx->now.load();
    // Refresh every users table so that the player can be found when his
    // session key arrives; a poll already waiting does that for him too.
    // A poll under way began before the offer: its reply does not count.
    for (uint32_t i = 0; i < ctx->game_count && i < MAX_GAMES; i++) {
        GameServer* game = server_game(ctx, i);
        session->users_tickets[i] = users_poll_ticket(game);
        queue_users_poll(game);
    }
    session_remove_packet(session, packet);
}

bool open_session_key(ServerContext* ctx, const uint8_t* packet, uint16_t size,
                      uint8_t block[RSA_MAX_MODULUS_BYTES], uint32_t* block_length);
void bind_session_key(ServerContext* ctx, uint32_t index, ClientSession* session,
                      const uint8_t* packet, const uint8_t* block, uint32_t block_length,
                      bool retrying);

// retrying: the same session key was refused before because its player was
// not listed.
void handle_session_key(ServerContext* ctx, uint32_t index, ClientSession* session,
                        const uint8_t* packet, uint16_t size, bool retrying) {
    if (session->state != STATE_WAIT_SESSION_KEY) {
        log_message("Didn't expect message 2\n");
        return;
    }
    uint8_t block[RSA_MAX_MODULUS_BYTES];
    uint32_t block_length = KEY_BLOCK_SIZE;
    // A key tried again was opened and checked the first time: the private
    // key's work is not done once a second for it.
    if (session->key_opened) {
        memcpy(block, session->opened_block, KEY_BLOCK_SIZE);
    } else if (!open_session_key(ctx, packet, size, block, &block_length)) {
        return;
    }
    bind_session_key(ctx, index, session, packet, block, block_length, retrying);
    secure_wipe(block, sizeof block);
}

// Checks the packet's fields and opens its sealed block into block; false
// (the refusal logged) when it does not open to a KeyBlock.
bool open_session_key(ServerContext* ctx, const uint8_t* packet, uint16_t size,
                      uint8_t block[RSA_MAX_MODULUS_BYTES], uint32_t* block_length) {
    // The sealed length lies inside the packet only from 8 bytes on.
    ByteReader length_field = byte_span_at(packet, size, SESSION_KEY_LENGTH_AT);
    uint32_t sealed_length = 0;
    if (!read_u32_le(&length_field, &sealed_length)) {
        log_message("Packet size error\n");
        return false;
    }
    if (sealed_length > SEALED_MAX) {
        log_message("Packet error\n");
        return false;
    }
    ByteReader sealed = byte_span_at(packet, size, SESSION_KEY_SEALED_AT);
    if (size != SESSION_KEY_SIZE || bytes_left(&sealed) < sealed_length) {
        log_message("Packet size error\n");
        return false;
    }
    RsaResult opened =
        rsa_open(block, block_length, sealed.p, sealed_length, &ctx->server_private_key);
    if (opened != RSA_OK || *block_length != KEY_BLOCK_SIZE) {
        secure_wipe(block, RSA_MAX_MODULUS_BYTES);
        log_message("Protocolkey packet error\n");
        return false;
    }
    return true;
}

// The refusal of a client whose ids no game lists; when a game's reply had
// rows that could not be read, the player may be one of them: the line
// says so rather than blame the client.
void log_not_in_game(ServerContext* ctx, uint32_t won_id, uint32_t user_id) {
    for (uint32_t i = 0; i < ctx->game_count && i < MAX_GAMES; i++) {
        char where[96];
        uint32_t unreadable = game_unreadable_rows(server_game(ctx, i), where, sizeof where);
        if (unreadable == 0) continue;
        log_message("Client that's not in a game connected [wonId: %d userId: %d]: no listed "
                    "player has these ids; %u rows of the status reply of game %s were unreadable\n",
                    static_cast<int>(won_id), static_cast<int>(user_id), unreadable, where);
        return;
    }
    log_message("Client that's not in a game connected [wonId: %d userId: %d]\n",
                static_cast<int>(won_id), static_cast<int>(user_id));
}

// Binds the session under the opened KeyBlock, or keeps it waiting for its
// player's listing, or refuses it. The caller wipes the block.
void bind_session_key(ServerContext* ctx, uint32_t index, ClientSession* session,
                      const uint8_t* packet, const uint8_t* block, uint32_t block_length,
                      bool retrying) {
    uint32_t user_id = 0, won_id = 0, key_length = 0;
    ByteReader key_block = byte_span(block, block_length);
    read_u32_le(&key_block, &user_id);  // the 44 bytes hold every field
    read_u32_le(&key_block, &won_id);
    const uint8_t* key_field = key_block.p;
    skip_bytes(&key_block, KEY_FIELD_SIZE);
    read_u32_le(&key_block, &key_length);
    // The key must come from the 32-byte key field and from nowhere else.
    if (key_length == 0 || key_length > KEY_FIELD_SIZE) {
        log_message("Packet error\n");
        return;
    }
    // The client has done its last step; what remains is the server's.
    if (!session->key_opened) memcpy(session->opened_block, block, KEY_BLOCK_SIZE);
    session->key_opened = true;
    // Taken before the lookup: a poll that comes back during it is looked at
    // on the next try.
    const bool polls_back = users_polls_back(ctx, session);
    bool mismatch = false;
    int game_index = find_game_of_player(ctx, user_id, won_id, session->peer.ip, &mismatch);
    if (game_index < 0) {
        if (mismatch) {
            log_address_mismatch(won_id, user_id);
            return;
        }
        // The key offer asked every game for its users: the player may be
        // listed soon. The key is tried again once a second, and refused
        // aloud only the first time, until every game's poll is back without
        // him (or the pending time-out).
        if (!retrying) log_not_in_game(ctx, won_id, user_id);
        if (polls_back) {
            session->pending_end = FAILED_UNLISTED;
            session_close(session);
            return;
        }
        session->next_binding_retry = timer_after(ctx->now.load(), BINDING_RETRY_MS);
        return;
    }
    session->user_id = user_id;
    session->won_id = won_id;
    session->game = server_game(ctx, static_cast<uint32_t>(game_index));
    session->state = STATE_ESTABLISHED;
    session->roster_deadline = timer_after(ctx->now.load(), ROSTER_WAIT_MS);
    blowfish_set_key(&session->receive_cipher, key_field, static_cast<int32_t>(key_length));
    secure_wipe(session->opened_block, sizeof session->opened_block);
    BoundList* bound = &ctx->clients->bound[game_index];
    // One slot per player: a binding under ids already bound on this game
    // replaces the old session, as a reconnect would; the player's record
    // stays as it is, and an answer the old one gave is judged first.
    for (int old = find_client(bound, user_id, won_id); old >= 0;
         old = find_client(bound, user_id, won_id)) {
        judge_reply_of_leaving_session(bound->sessions[old]);
        remove_client(bound, static_cast<uint32_t>(old));
    }
    if (!add_client(bound, session)) {
        // The game's list is full: the session must not linger unowned; the
        // pending sweep frees it.
        log_message("Client: Game full, client refused [wonId: %d userId: %d]\n",
                    static_cast<int>(won_id), static_cast<int>(user_id));
        session_close(session);
        return;
    }
    pending_remove(ctx, index, false);
    status_handshake_bound(ctx->now.load());
    // A player binds once a visit; an address that binds again and again
    // within seconds is a flood of real clients, and falls behind players.
    address_penalize(&ctx->clients->scores, session->peer.ip, ctx->now.load(), BIND_POINTS);
    log_message("Adding user userId: %d wonId: %d\n", static_cast<int>(user_id),
                static_cast<int>(won_id));
    session_remove_packet(session, packet);
    // Whatever the client sent after its session key is enciphered already.
    session_reabsorb_after_binding(session);
}

}  // namespace

bool users_polls_back(ServerContext* ctx, const ClientSession* session) {
    for (uint32_t i = 0; i < ctx->game_count && i < MAX_GAMES; i++) {
        if (!users_poll_settled_since(server_game(ctx, i), session->users_tickets[i])) return false;
    }
    return true;
}

void send_key_offer(ServerContext* ctx, ClientSession* session) {
    uint8_t packet[KEY_OFFER_SIZE] = {};
    packet[1] = PKT_KEY_OFFER;
    store16_le(packet + 2, KEY_OFFER_SIZE);
    store16_le(packet + KEY_OFFER_VERSION_AT, KEY_OFFER_VERSION);
    memcpy(packet + KEY_OFFER_KEY_AT, &ctx->server_public_key, sizeof(RsaPublicKey));
    session_send(session, packet);
}

bool send_session_key(ServerContext* ctx, ClientSession* session) {
    (void)ctx;
    uint8_t key[SERVER_KEY_BYTES];
    if (!draw_server_key(key)) {
        secure_wipe(key, sizeof key);  // the bytes drawn before the failure
        return false;
    }
    uint8_t block[KEY_BLOCK_SIZE] = {};
    memcpy(block + KEY_BLOCK_KEY_AT, key, SERVER_KEY_BYTES);
    store32_le(block + KEY_BLOCK_LENGTH_AT, SERVER_KEY_BYTES);

    uint8_t packet[SESSION_KEY_SIZE] = {};
    packet[1] = PKT_SESSION_KEY;
    store16_le(packet + 2, SESSION_KEY_SIZE);
    uint32_t sealed_length = 0;
    RsaResult sealed = rsa_seal(packet + SESSION_KEY_SEALED_AT, &sealed_length, block,
                                KEY_BLOCK_SIZE, &session->client_public_key);
    secure_wipe(block, sizeof block);
    if (sealed != RSA_OK) {
        secure_wipe(key, sizeof key);
        return false;
    }
    store32_le(packet + SESSION_KEY_LENGTH_AT, sealed_length);
    blowfish_set_key(&session->send_cipher, key, SERVER_KEY_BYTES);
    secure_wipe(key, sizeof key);
    session_send(session, packet);
    return true;
}

void handle_handshake_packet(ServerContext* ctx, uint32_t index, const uint8_t* packet) {
    if (index >= ctx->clients->pending_count || !packet) return;
    ClientSession* session = ctx->clients->pending[index];
    // The packet is complete at the head of the assembled buffer: at least
    // its 4-byte header and as many bytes as its size field says.
    PacketHeader head;
    packet_header_parse(packet, PACKET_HEADER_SIZE, &head);
    const uint8_t state_before = session->state;
    const bool retrying = session->next_binding_retry != 0;
    session->next_binding_retry = 0;
    switch (head.id) {
        case PKT_KEY_OFFER:
            handle_key_offer(ctx, session, packet, head.size);
            break;
        case PKT_SESSION_KEY:
            handle_session_key(ctx, index, session, packet, head.size, retrying);
            break;
        default:
            log_message("Unknown packet id\n");
            break;
    }
    // A packet that moved the session on is gone from the head. One that
    // did not stays there, refused: only a session key whose player is not
    // listed yet is tried again; every other refusal stands, is logged this
    // once, and the session waits for its time-out.
    if (!session->closed && session->state == state_before && session->next_binding_retry == 0)
        session->head_refused = true;
}

int find_game_of_player(ServerContext* ctx, uint32_t user_id, uint32_t won_id, uint32_t peer_ip,
                        bool* address_mismatch) {
    *address_mismatch = false;
    // A 0 would match any player of the lookups; the game server gives no
    // connection user id 0.
    if (user_id == 0) return -1;
    for (uint32_t i = 0; i < ctx->game_count; i++) {
        GameServer* game = server_game(ctx, i);
        if (!users_list_exactly(game, user_id, won_id)) continue;
        PlayerRecord player;
        // A player the roster does not list yet is taken on his users record.
        if (!roster_find(game, user_id, won_id, &player) || roster_ip(player.ip) == peer_ip)
            return static_cast<int>(i);
        *address_mismatch = true;
    }
    return -1;
}

bool session_address_matches(const ClientSession* session, const uint8_t roster_ip_bytes[4]) {
    return roster_ip(roster_ip_bytes) == session->peer.ip;
}

bool session_verify_address(const ClientSession* session, const uint8_t roster_ip_bytes[4]) {
    if (session_address_matches(session, roster_ip_bytes)) return true;
    log_address_mismatch(session->won_id, session->user_id);
    return false;
}
