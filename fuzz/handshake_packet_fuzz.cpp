// Bad input from an anti-cheat client during the key exchange: the clear
// packets of a pending session handed to handle_handshake_packet as the
// pending poll does. Byte 0 picks the session's state (bit 0: waiting for
// the session key) and bit 1 asks the target to seal bytes 1-44 as a
// KeyBlock under the server's key and send them in a well-formed session
// key packet first, so that the fuzzer reaches the KeyBlock checks, the
// binding and the bytes that follow the key; the rest of the input is the
// stream, read 97 bytes at a time. The server's key pair is fixed
// (fuzz_support.h), so that seeds can carry session keys sealed to it,
// and an offered client key's exponent is held to the fuzzing budget
// before the server seals to it.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "client/client_session.h"
#include "core/server_context.h"
#include "fuzz_support.h"
#include "monitor/game_server.h"

namespace {

constexpr size_t READ_SIZE = 97;

struct Harness {
    ServerContext* ctx = server_context_create();
    Harness() {
        ctx->clients->listen_socket = INVALID_SOCKET_HANDLE;
        ctx->now.store(400000);
        ctx->checks.count = 6;
        fuzz_server_keys(&ctx->server_public_key, &ctx->server_private_key);
        ctx->games = new GameServer[2]();
        ctx->game_count = 2;
        for (uint32_t g = 0; g < 2; g++) {
            GameServer* game = &ctx->games[g];
            game->now = &ctx->now;
            game->ready_time = &ctx->ready_time;
            // Users a KeyBlock may name; the second game places its player elsewhere.
            game->users[0].user_id = 7;
            game->users[0].won_id = 4242;
            game->user_count = 1;
            if (g == 0) {
                PlayerRecord* p = take_player_slot(game);
                p->user_id = 7;
                p->won_id = 4242;
                p->ip[0] = 10;
            }
        }
    }
};

Harness& harness() {
    static Harness h;
    return h;
}

std::vector<uint8_t> sealed_session_key(ServerContext* ctx, const uint8_t block[KEY_BLOCK_SIZE]) {
    std::vector<uint8_t> p(SESSION_KEY_SIZE, 0);
    uint32_t sealed = 0;
    rsa_seal(p.data() + SESSION_KEY_SEALED_AT, &sealed, block, KEY_BLOCK_SIZE, &ctx->server_public_key);
    store32_le(p.data() + SESSION_KEY_LENGTH_AT, sealed);
    p[1] = PKT_SESSION_KEY;
    store16_le(p.data() + 2, SESSION_KEY_SIZE);
    p[0] = packet_check_byte(PKT_SESSION_KEY, SESSION_KEY_SIZE);
    return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 2 * SESSION_BUFFER_SIZE) return 0;
    Harness& h = harness();
    ServerContext* ctx = h.ctx;
    std::vector<uint8_t> stream;
    size_t at = 1;
    if ((data[0] & 2) && size >= 1 + KEY_BLOCK_SIZE) {
        stream = sealed_session_key(ctx, data + 1);
        at += KEY_BLOCK_SIZE;
    }
    stream.insert(stream.end(), data + at, data + size);

    ClientSession* s = session_create();
    s->state = (data[0] & 1 || data[0] & 2) ? STATE_WAIT_SESSION_KEY : STATE_WAIT_KEY_OFFER;
    s->clock = &ctx->now;
    s->checks = &ctx->checks;
    s->peer.ip = 0x7F000001u;
    ctx->clients->pending[0] = s;
    ctx->clients->pending_count = 1;

    size_t pos = 0;
    while (pos < stream.size() && !s->closed) {
        size_t n = stream.size() - pos < READ_SIZE ? stream.size() - pos : READ_SIZE;
        if (n > SESSION_BUFFER_SIZE - s->receive_count) break;
        const uint8_t* packet = session_absorb(s, stream.data() + pos, static_cast<uint32_t>(n));
        pos += n;
        if (s->assembled_count > SESSION_BUFFER_SIZE) __builtin_trap();
        // A refused head is never handled again; the unlisted player's
        // session key would be tried again a second later, here at once.
        if (packet && s->state != STATE_ESTABLISHED && !s->head_refused) {
            if (packet[1] == PKT_KEY_OFFER && load16_le(packet + 2) == KEY_OFFER_SIZE) {
                // The packet lies in the session's own buffers.
                uint8_t* key = const_cast<uint8_t*>(packet) + KEY_OFFER_KEY_AT;
                RsaPublicKey offered;
                memcpy(&offered, key, sizeof offered);
                fuzz_cap_exponent(&offered);
                memcpy(key, &offered, sizeof offered);
            }
            if (ctx->clients->pending_count == 1) handle_handshake_packet(ctx, 0, packet);
        }
    }
    // The session belongs to the pending table, or to the game that bound it.
    for (uint32_t g = 0; g < ctx->game_count; g++) {
        BoundList* bound = &ctx->clients->bound[g];
        while (bound->count > 0) remove_client(bound, bound->count - 1);
    }
    if (ctx->clients->pending_count == 1) pending_remove(ctx, 0, true);
    return 0;
}
