// Test double of the players' anti-cheat client: it speaks the client
// protocol over real TCP (key exchange with its own RSA key, little-endian
// Blowfish once established), answers check requests in several ways,
// receives verdicts and patches, and misbehaves on request.
// Threads: one double is driven by one thread; the server under test may run
// on the same thread, since every server send lands in the socket buffer
// before the double reads it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "client/client_session.h"
#include "crypto/crypto.h"

// A packet as received: id, size field, whole bytes (deciphered).
struct DoublePacket {
    uint8_t id = 0;
    uint16_t size = 0;
    std::vector<uint8_t> bytes;
};

// How the double answers a check request.
enum CheckAnswer {
    ANSWER_CLEAN,          // every result 0, the expected checksums
    ANSWER_FAILING_CHECK,  // result `bad_index` nonzero
    ANSWER_MODIFIED_FILE,  // checksum `bad_index` wrong
    ANSWER_ZERO_STATUS,    // a reply whose status word is 0
    ANSWER_SHORT,          // a reply too short for its results
};

struct ClientDouble {
    SocketHandle socket = INVALID_SOCKET_HANDLE;
    // The local address to connect from (127.0.0.2, ... stand for other
    // hosts); 0 lets the system choose (127.0.0.1).
    uint32_t source_ip = 0;
    RsaPublicKey public_key{};
    RsaPrivateKey private_key{};
    uint16_t version = 1000;
    uint32_t user_id = 0;
    uint32_t won_id = 0;
    // The key of the client-to-server direction, and its length.
    uint8_t key[KEY_FIELD_SIZE] = {};
    uint32_t key_length = 16;

    bool established = false;   // enciphered from the session key on
    bool server_key_known = false;
    RsaPublicKey server_key{};  // from the server's key offer
    uint16_t server_offer_version = 0;
    BlowfishContext send_cipher{};     // client to server
    BlowfishContext receive_cipher{};  // server to client
    std::vector<uint8_t> raw;          // received, not yet deciphered

    // The checksums a clean client reports, in request order.
    std::vector<uint32_t> checksums;
    // The last check request seen.
    uint16_t requested_checks = 0;
    uint16_t requested_files = 0;
    std::vector<uint32_t> requested_ids;
    std::vector<uint32_t> requested_keys;
    std::vector<uint8_t> requested_kinds;
};

// A key pair of `bits` bits (cached per size: generation is the slow part).
void client_double_init(ClientDouble* d, uint32_t user_id, uint32_t won_id, uint32_t bits = 512);
bool client_double_connect(ClientDouble* d, uint16_t port);
void client_double_close(ClientDouble* d);
// Closes the connection and sets the double up afresh, as a client that
// restarts (init's key size).
void client_double_restart(ClientDouble* d, uint32_t user_id, uint32_t won_id);

// Raw bytes, as they are.
bool client_double_send_raw(ClientDouble* d, const uint8_t* bytes, size_t n);
// A packet of `size` bytes (header filled with id, size and check byte;
// enciphered and padded once established, with the padded size in the header).
std::vector<uint8_t> client_double_frame(ClientDouble* d, uint8_t id, std::vector<uint8_t> body);
bool client_double_send(ClientDouble* d, uint8_t id, const std::vector<uint8_t>& packet);

// Waits up to timeout_ms real milliseconds for one whole packet.
bool client_double_read(ClientDouble* d, DoublePacket* out, int timeout_ms = 2000);
// True when nothing arrives within timeout_ms (and the connection is open).
bool client_double_quiet(ClientDouble* d, int timeout_ms = 100);
// True when the server has closed the connection (read returns 0 / error).
bool client_double_closed_by_peer(ClientDouble* d, int timeout_ms = 2000);

// Key exchange pieces.
// Reads the server's key offer (waiting up to timeout_ms real milliseconds)
// and takes its version and key.
bool client_double_read_key_offer(ClientDouble* d, int timeout_ms = 2000);
// The double's key offer (288 bytes, clear) with its own key record.
std::vector<uint8_t> client_double_key_offer(ClientDouble* d);
// Reads the server's session key and keys the receive cipher.
bool client_double_read_session_key(ClientDouble* d);
// The sealed KeyBlock packet (288 bytes, clear); sealed_length_override
// replaces the length field when nonzero, size_override the size field.
std::vector<uint8_t> client_double_session_key(ClientDouble* d, uint32_t sealed_length_override = 0,
                                               uint16_t size_override = 0);
// After sending the session key: from here on packets are enciphered.
void client_double_enter_established(ClientDouble* d);
// An enciphered packet with the double's send cipher (established framing).
std::vector<uint8_t> client_double_enciphered(ClientDouble* d, uint8_t id, std::vector<uint8_t> body);

// Reads a check request into the requested_* fields.
bool client_double_read_check_request(ClientDouble* d);
// The same for a packet already read.
bool client_double_take_check_request(ClientDouble* d, const DoublePacket& p);
// The reply to the last request.
std::vector<uint8_t> client_double_check_reply(ClientDouble* d, CheckAnswer answer, uint32_t bad_index = 0);

// A clear packet of `size` bytes with the given id (check byte right unless broken).
std::vector<uint8_t> clear_packet(uint8_t id, uint16_t size, bool break_check = false);
