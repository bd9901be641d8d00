// Key exchange and player binding of a pending session.
#include <cstring>
#include <mutex>

#include "client/client_session.h"
#include "core/server_context.h"
#include "monitor/game_server.h"

namespace {

// KeyBlock places.
constexpr uint32_t KEY_BLOCK_USER_AT = 0;
constexpr uint32_t KEY_BLOCK_WON_AT = 4;
constexpr uint32_t KEY_BLOCK_KEY_AT = 8;
constexpr uint32_t KEY_BLOCK_LENGTH_AT = 40;

void log_address_mismatch(uint32_t won_id, uint32_t user_id) {
    log_message("Client address mismatch [wonId: %d userId: %d]\n", static_cast<int>(won_id),
                static_cast<int>(user_id));
}

uint32_t roster_ip(const PlayerRecord* player) {
    return (static_cast<uint32_t>(player->ip[0]) << 24) |
           (static_cast<uint32_t>(player->ip[1]) << 16) |
           (static_cast<uint32_t>(player->ip[2]) << 8) | static_cast<uint32_t>(player->ip[3]);
}

// A key the server can seal a KeyBlock with: 55 to 128 modulus bytes.
bool client_key_usable(const RsaPublicKey* key) {
    uint32_t bits = rsa_public_bits(key);
    return bits >= CLIENT_KEY_MIN_BITS && bits <= RSA_MAX_MODULUS_BITS;
}

// 16 nonzero bytes from the secure source (fixed in fuzz builds, so that the
// fuzzer sees the same run twice).
bool draw_server_key(uint8_t key[SERVER_KEY_BYTES]) {
#ifdef KORVANE_FUZZ_FIXED_CIPHER
    for (uint32_t i = 0; i < SERVER_KEY_BYTES; i++) key[i] = static_cast<uint8_t>(i + 1);
    return true;
#else
    for (uint32_t i = 0; i < SERVER_KEY_BYTES; i++) {
        do {
            if (!secure_random(&key[i], 1)) return false;
        } while (key[i] == 0);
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
    memcpy(&offered, packet + KEY_OFFER_KEY_AT, sizeof offered);
    if (!client_key_usable(&offered)) {
        log_message("Packet error\n");
        return;
    }
    session->client_public_key = offered;
    session->client_version = load16_le(packet + KEY_OFFER_VERSION_AT);
    // A key the seal refuses (its modulus below the padded block) is refused
    // like an unusable one: nothing is sent, the offer stays unconsumed.
    if (!send_session_key(ctx, session)) {
        log_message("Packet error\n");
        return;
    }
    session->state = STATE_WAIT_SESSION_KEY;
    // Refresh every users table so that the player can be found when his
    // session key arrives.
    for (uint32_t i = 0; i < ctx->game_count; i++) queue_command(&ctx->games[i], CMD_USERS, "");
    session_remove_packet(session, packet);
}

void handle_session_key(ServerContext* ctx, uint32_t index, ClientSession* session,
                        const uint8_t* packet, uint16_t size) {
    if (session->state != STATE_WAIT_SESSION_KEY) {
        log_message("Didn't expect message 2\n");
        return;
    }
    // The sealed length lies inside the packet only from 8 bytes on.
    if (size < SESSION_KEY_SEALED_AT) {
        log_message("Packet size error\n");
        return;
    }
    uint32_t sealed_length = load32_le(packet + SESSION_KEY_LENGTH_AT);
    if (sealed_length > SEALED_MAX) {
        log_message("Packet error\n");
        return;
    }
    if (size != SESSION_KEY_SIZE) {
        log_message("Packet size error\n");
        return;
    }
    uint8_t block[RSA_MAX_MODULUS_BYTES];
    uint32_t block_length = 0;
    RsaResult opened = rsa_open(block, &block_length, packet + SESSION_KEY_SEALED_AT,
                                sealed_length, &ctx->server_private_key);
    if (opened != RSA_OK || block_length != KEY_BLOCK_SIZE) {
        secure_wipe(block, sizeof block);
        log_message("Protocolkey packet error\n");
        return;
    }
    uint32_t user_id = load32_le(block + KEY_BLOCK_USER_AT);
    uint32_t won_id = load32_le(block + KEY_BLOCK_WON_AT);
    uint32_t key_length = load32_le(block + KEY_BLOCK_LENGTH_AT);
    // The key must come from the 32-byte key field and from nowhere else.
    if (key_length == 0 || key_length > KEY_FIELD_SIZE) {
        secure_wipe(block, sizeof block);
        log_message("Packet error\n");
        return;
    }
    bool mismatch = false;
    GameServer* game = find_game_of_player(ctx, user_id, won_id, session->peer.ip, &mismatch);
    if (!game) {
        secure_wipe(block, sizeof block);
        if (mismatch) {
            log_address_mismatch(won_id, user_id);
        } else {
            log_message("Client that's not in a game connected [wonId: %d userId: %d]\n",
                        static_cast<int>(won_id), static_cast<int>(user_id));
        }
        return;
    }
    session->user_id = user_id;
    session->won_id = won_id;
    session->game = game;
    session->state = STATE_ESTABLISHED;
    blowfish_set_key(&session->receive_cipher, block + KEY_BLOCK_KEY_AT,
                     static_cast<int32_t>(key_length));
    secure_wipe(block, sizeof block);
    if (!add_client(game, session)) {
        // The game's list is full: the session must not linger unowned; the
        // pending sweep frees it.
        log_message("Client: Game full, client refused [wonId: %d userId: %d]\n",
                    static_cast<int>(won_id), static_cast<int>(user_id));
        session_close(session);
        return;
    }
    pending_remove(ctx, index, false);
    log_message("Adding user userId: %d wonId: %d\n", static_cast<int>(user_id),
                static_cast<int>(won_id));
    session_remove_packet(session, packet);
    // Whatever the client sent after its session key is enciphered already.
    session_reabsorb_after_binding(session);
}

}  // namespace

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
    if (index >= ctx->pending_count || !packet) return;
    ClientSession* session = ctx->pending[index];
    uint8_t id = packet[1];
    uint16_t size = load16_le(packet + 2);
    switch (id) {
        case PKT_KEY_OFFER:
            handle_key_offer(ctx, session, packet, size);
            break;
        case PKT_SESSION_KEY:
            handle_session_key(ctx, index, session, packet, size);
            break;
        default:
            log_message("Unknown packet id\n");
            break;
    }
}

GameServer* find_game_of_player(ServerContext* ctx, uint32_t user_id, uint32_t won_id,
                                uint32_t peer_ip, bool* address_mismatch) {
    *address_mismatch = false;
    for (uint32_t i = 0; i < ctx->game_count; i++) {
        GameServer* game = &ctx->games[i];
        if (!users_contain(game, user_id, won_id)) continue;
        bool address_ok = true;
        {
            std::lock_guard<std::recursive_mutex> hold(game->roster_lock);
            const PlayerRecord* player = find_player(game, user_id, won_id);
            // A player the roster does not list yet is taken on his users record.
            if (player && roster_ip(player) != peer_ip) address_ok = false;
        }
        if (address_ok) return game;
        *address_mismatch = true;
    }
    return nullptr;
}

bool session_address_matches(const ClientSession* session, const PlayerRecord* player) {
    return roster_ip(player) == session->peer.ip;
}

bool session_verify_address(const ClientSession* session, const PlayerRecord* player) {
    if (session_address_matches(session, player)) return true;
    log_address_mismatch(session->won_id, session->user_id);
    return false;
}
