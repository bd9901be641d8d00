// Bad input from an anti-cheat client: the byte stream of one session as
// its reads deliver it, in the clear phase and in the enciphered phase.
// Byte 0 picks the phase and the read sizes: bit 0 clear/enciphered, bit 1
// (enciphered) whether the input is the plaintext, which the target
// enciphers under the session's key so that the fuzzer reaches past the
// cipher, or raw wire bytes deciphered as they are; bits 2-7 the read size.
// Clear packets handed over are removed as the key exchange would.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "client/client_session.h"
#include "core/server_context.h"
#include "monitor/game_server.h"

namespace {

const uint8_t kKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

struct Harness {
    std::atomic<uint32_t> now{400000};
    std::atomic<uint32_t> ready{10000};
    CheckTable checks{};
    std::unique_ptr<GameServer> game = std::make_unique<GameServer>();
    BlowfishContext cipher;
    Harness() {
        checks.count = 6;
        for (int i = 0; i < 6; i++) checks.ids[i] = static_cast<uint32_t>(i + 1);
        game->now = &now;
        game->ready_time = &ready;
        game->checksum_count = 3;
        blowfish_set_key(&cipher, kKey, sizeof kKey);
    }
};

Harness& harness() {
    static Harness h;
    return h;
}

void check_invariants(const ClientSession* s) {
    if (s->assembled_count > SESSION_BUFFER_SIZE) __builtin_trap();
    if (s->receive_count >= SESSION_BUFFER_SIZE) __builtin_trap();
    if (s->state == STATE_ESTABLISHED && !s->closed && s->receive_count >= PACKET_BLOCK) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 4 * SESSION_BUFFER_SIZE) return 0;
    Harness& h = harness();
    const bool established = data[0] & 1;
    const bool plaintext = data[0] & 2;
    size_t chunk = (data[0] >> 2) + 1u;
    std::vector<uint8_t> stream(data + 1, data + size);
    if (established && plaintext) {
        blowfish_encrypt_buffer(&h.cipher, stream.data(), stream.data(),
                                static_cast<uint32_t>(stream.size()));
    }

    ClientSession* s = session_create();
    s->state = established ? STATE_ESTABLISHED : STATE_WAIT_KEY_OFFER;
    s->clock = &h.now;
    s->checks = &h.checks;
    s->game = h.game.get();
    s->receive_cipher = h.cipher;
    size_t at = 0;
    while (at < stream.size() && !s->closed) {
        size_t n = stream.size() - at < chunk ? stream.size() - at : chunk;
        uint32_t room = SESSION_BUFFER_SIZE - s->receive_count;
        if (n > room) n = room;
        const uint8_t* packet = session_absorb(s, stream.data() + at, static_cast<uint32_t>(n));
        at += n;
        check_invariants(s);
        if (packet) {
            if (established || packet != s->assembled) __builtin_trap();
            if (load16_le(packet + 2) > s->assembled_count) __builtin_trap();
            if (session_remove_packet(s, packet) != REMOVE_OK) __builtin_trap();
        }
    }
    session_free(s);
    return 0;
}
