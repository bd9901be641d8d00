/*
 * Plays the client's side of the protocol over a real socket, keeping its state in the
 * ClientDouble passed to each call. Received bytes collect in raw, from which whole packets are
 * cut, so a packet may arrive in pieces or several at once. The order is init, connect, read the
 * server's key offer, send the double's own, read the server's session key, send the double's,
 * then enter the established state. From then on both directions are enciphered, each with its own
 * key. Functions that build packets return bytes and leave the sending to the caller, who can
 * join, alter or withhold them.
 */
#include "sim/client_double.h"

#include <cstring>
#include <mutex>
#include <map>
#include <utility>

#include "crypto/bytes.h"

namespace {

// Key pairs by size in bits. The map has no lock of its own; client_double_init holds one while
// using it.
std::map<uint32_t, std::pair<RsaPublicKey, RsaPrivateKey>>& key_cache() {
    static std::map<uint32_t, std::pair<RsaPublicKey, RsaPrivateKey>> cache;
    return cache;
}

// Header layout: check byte, id, then the size in two little-endian bytes. p needs at least 4
// bytes, and size may differ from its real length, which lets tests send a false size.
void put_header(std::vector<uint8_t>& p, uint8_t id, uint16_t size) {
    p[1] = id;
    store16_le(p.data() + 2, size);
    p[0] = packet_check_byte(id, size);
}

// Makes one receive of up to 4096 bytes. Timeout, closed connection and error all give false, so a
// caller cannot tell them apart.
bool read_some(ClientDouble* d, int timeout_ms) {
    uint8_t ready = 0;
    if (net_poll(&d->socket, 1, &ready, nullptr, timeout_ms) <= 0 || !ready) return false;
    uint8_t buf[4096];
    int got = net_recv(d->socket, buf, sizeof buf);
    if (got <= 0) return false;
    d->raw.insert(d->raw.end(), buf, buf + got);
    return true;
}

// One whole packet at the front of raw, deciphered when established.
bool take_packet(ClientDouble* d, DoublePacket* out) {
    // Once established, the header can only be read by deciphering a whole 8-byte block; before
    // that its 4 bytes are enough.
    if (d->raw.size() < (d->established ? 8u : 4u)) return false;
    uint8_t head[8];
    if (d->established) {
        // Deciphers into a copy. raw must stay as received, because an incomplete packet is tried
        // again from its first byte when more arrives.
        blowfish_decrypt_block(&d->receive_cipher, head, d->raw.data());
    } else {
        memcpy(head, d->raw.data(), 4);
    }
    uint16_t size = load16_le(head + 2);
    if (size < 4 || d->raw.size() < size) return false;
    out->id = head[1];
    out->size = size;
    out->bytes.assign(d->raw.begin(), d->raw.begin() + size);
    if (d->established) {
        blowfish_decrypt_buffer(&d->receive_cipher, out->bytes.data(), out->bytes.data(), size);
    }
    // Removes just this packet: with 12 bytes held and a size of 8, the last 4 remain as the start
    // of the next one.
    d->raw.erase(d->raw.begin(), d->raw.begin() + size);
    return true;
}

}  // namespace

// Doubles of the same key size share one key pair. The socket, source_ip and established flag are
// left as they were.
void client_double_init(ClientDouble* d, uint32_t user_id, uint32_t won_id, uint32_t bits) {
    // Several doubles may start at once, each on its own thread.
    static std::mutex cache_lock;
    std::lock_guard<std::mutex> hold(cache_lock);
    auto& cache = key_cache();
    auto it = cache.find(bits);
    if (it == cache.end()) {
        std::pair<RsaPublicKey, RsaPrivateKey> pair{};
        rsa_generate_keys(&pair.first, &pair.second, bits, 1);
        it = cache.emplace(bits, pair).first;
    }
    d->public_key = it->second.first;
    d->private_key = it->second.second;
    d->user_id = user_id;
    d->won_id = won_id;
    // The bytes run 0xA0, 0xA1 and so on. With a length of 16 the send cipher uses those up to
    // 0xAF.
    for (uint32_t i = 0; i < KEY_FIELD_SIZE; i++) d->key[i] = static_cast<uint8_t>(0xA0 + i);
    d->key_length = 16;
}

bool client_double_connect(ClientDouble* d, uint16_t port) {
    NetAddress to = {0x7F000001u, port};
    NetAddress from = {d->source_ip, 0};
    // A chosen source address is bound with port 0, so the system still picks the local port.
    d->socket = d->source_ip ? tcp_connect_from(&from, &to, 2000) : tcp_connect(&to, 2000);
    return d->socket != INVALID_SOCKET_HANDLE;
}

void client_double_close(ClientDouble* d) {
    net_close(d->socket);
    d->socket = INVALID_SOCKET_HANDLE;
}

// The reset also clears source_ip, version and checksums, so a test that changed them must set
// them again before connecting.
void client_double_restart(ClientDouble* d, uint32_t user_id, uint32_t won_id) {
    client_double_close(d);
    *d = ClientDouble{};
    client_double_init(d, user_id, won_id);
}

bool client_double_send_raw(ClientDouble* d, const uint8_t* bytes, size_t n) {
    // A partial send counts as failure; the rest is not retried.
    return net_send(d->socket, bytes, n) == static_cast<int>(n);
}

// The id is ignored: packet must already carry its header, as client_double_frame makes it.
bool client_double_send(ClientDouble* d, uint8_t, const std::vector<uint8_t>& packet) {
    return client_double_send_raw(d, packet.data(), packet.size());
}

std::vector<uint8_t> clear_packet(uint8_t id, uint16_t size, bool break_check) {
    // A size below 4 still yields a 4-byte header stating the small size: size 2 gives four bytes
    // that claim to be two.
    std::vector<uint8_t> p(size < 4 ? 4 : size, 0);
    put_header(p, id, size);
    if (break_check) p[0] ^= 0x5A;
    return p;
}

// The header overwrites the first 4 bytes of body, so callers leave them free and place their
// fields at packet offsets.
std::vector<uint8_t> client_double_frame(ClientDouble* d, uint8_t id, std::vector<uint8_t> body) {
    if (d->established) return client_double_enciphered(d, id, std::move(body));
    if (body.size() < 4) body.resize(4);
    put_header(body, id, static_cast<uint16_t>(body.size()));
    return body;
}

std::vector<uint8_t> client_double_enciphered(ClientDouble* d, uint8_t id, std::vector<uint8_t> body) {
    if (body.size() < 8) body.resize(8);
    // Rounds up to whole Blowfish blocks: 13 bytes become 16. The header is written afterwards so
    // that it states the padded size, and before enciphering, which covers it too.
    body.resize((body.size() + 7) / 8 * 8);
    put_header(body, id, static_cast<uint16_t>(body.size()));
    blowfish_encrypt_buffer(&d->send_cipher, body.data(), body.data(), static_cast<uint32_t>(body.size()));
    return body;
}

bool client_double_read(ClientDouble* d, DoublePacket* out, int timeout_ms) {
    // A packet left over from an earlier receive is returned without waiting. The timeout applies
    // to each wait for more bytes, not to the whole call.
    if (take_packet(d, out)) return true;
    while (read_some(d, timeout_ms)) {
        if (take_packet(d, out)) return true;
    }
    return false;
}

bool client_double_quiet(ClientDouble* d, int timeout_ms) {
    uint8_t ready = 0;
    // A closed connection also makes the socket readable, so it does not count as quiet; nor do
    // bytes still held in raw.
    return net_poll(&d->socket, 1, &ready, nullptr, timeout_ms) == 0 && d->raw.empty();
}

bool client_double_closed_by_peer(ClientDouble* d, int timeout_ms) {
    uint8_t ready = 0;
    for (;;) {
        if (net_poll(&d->socket, 1, &ready, nullptr, timeout_ms) <= 0 || !ready) return false;
        uint8_t buf[4096];
        int got = net_recv(d->socket, buf, sizeof buf);
        if (got <= 0) return true;
        // Data sent before the close is kept for later reads, and the loop goes on until the
        // receive itself reports the end.
        d->raw.insert(d->raw.end(), buf, buf + got);
    }
}

bool client_double_read_key_offer(ClientDouble* d, int timeout_ms) {
    DoublePacket p;
    if (!client_double_read(d, &p, timeout_ms) || p.id != PKT_KEY_OFFER || p.size != KEY_OFFER_SIZE)
        return false;
    // The version is recorded without being judged, so a test can compare it.
    d->server_offer_version = load16_le(p.bytes.data() + KEY_OFFER_VERSION_AT);
    memcpy(&d->server_key, p.bytes.data() + KEY_OFFER_KEY_AT, sizeof d->server_key);
    d->server_key_known = true;
    return true;
}

std::vector<uint8_t> client_double_key_offer(ClientDouble* d) {
    std::vector<uint8_t> p(KEY_OFFER_SIZE, 0);
    store16_le(p.data() + KEY_OFFER_VERSION_AT, d->version);
    memcpy(p.data() + KEY_OFFER_KEY_AT, &d->public_key, sizeof d->public_key);
    put_header(p, PKT_KEY_OFFER, KEY_OFFER_SIZE);
    return p;
}

// Must run before client_double_enter_established: this packet comes in clear, and take_packet
// would otherwise decipher it with a cipher that is only keyed here.
bool client_double_read_session_key(ClientDouble* d) {
    DoublePacket p;
    if (!client_double_read(d, &p) || p.id != PKT_SESSION_KEY || p.size != SESSION_KEY_SIZE) return false;
    uint32_t sealed = load32_le(p.bytes.data() + SESSION_KEY_LENGTH_AT);
    uint8_t block[RSA_MAX_MODULUS_BYTES];
    uint32_t length = 0;
    // The length comes from the packet, so it is bounded before rsa_open reads that many bytes.
    if (sealed > SEALED_MAX) return false;
    if (rsa_open(block, &length, p.bytes.data() + SESSION_KEY_SEALED_AT, sealed, &d->private_key) != RSA_OK ||
        length != KEY_BLOCK_SIZE) {
        return false;
    }
    // In the opened block the key starts at byte 8 and its length is at byte 40, the same layout
    // client_double_session_key writes.
    uint32_t k = load32_le(block + 40);
    if (k != SERVER_KEY_BYTES) return false;
    blowfish_set_key(&d->receive_cipher, block + 8, static_cast<int32_t>(k));
    return true;
}

// Needs the server's key from client_double_read_key_offer. The overrides change just the stated
// values, not the bytes that follow, and 0 means no override.
std::vector<uint8_t> client_double_session_key(ClientDouble* d, uint32_t sealed_length_override,
                                               uint16_t size_override) {
    uint8_t block[KEY_BLOCK_SIZE] = {};
    store32_le(block + 0, d->user_id);
    store32_le(block + 4, d->won_id);
    memcpy(block + 8, d->key, KEY_FIELD_SIZE);
    store32_le(block + 40, d->key_length);
    std::vector<uint8_t> p(SESSION_KEY_SIZE, 0);
    uint32_t sealed = 0;
    rsa_seal(p.data() + SESSION_KEY_SEALED_AT, &sealed, block, KEY_BLOCK_SIZE, &d->server_key);
    store32_le(p.data() + SESSION_KEY_LENGTH_AT, sealed_length_override ? sealed_length_override : sealed);
    put_header(p, PKT_SESSION_KEY, size_override ? size_override : SESSION_KEY_SIZE);
    return p;
}

void client_double_enter_established(ClientDouble* d) {
    uint32_t k = d->key_length;
    // A test may announce a bad key length. The sealed block carries it unchanged, while the
    // double keys its own cipher with 1 byte so that it can go on.
    if (k == 0 || k > KEY_FIELD_SIZE) k = 1;
    blowfish_set_key(&d->send_cipher, d->key, static_cast<int32_t>(k));
    d->established = true;
}

bool client_double_read_check_request(ClientDouble* d) {
    DoublePacket p;
    return client_double_read(d, &p) && client_double_take_check_request(d, p);
}

// Takes the counts as stated but reads at most 16 ids and 32 files: a stated 40 files leaves
// requested_files at 40 with 32 keys listed.
bool client_double_take_check_request(ClientDouble* d, const DoublePacket& p) {
    if (p.id != PKT_CHECK || p.size != 240 || p.bytes.size() < 240) return false;
    const uint8_t* b = p.bytes.data();
    d->requested_checks = load16_le(b + CHECK_COUNT_AT);
    d->requested_files = load16_le(b + CHECK_FILE_COUNT_AT);
    d->requested_ids.clear();
    d->requested_keys.clear();
    d->requested_kinds.clear();
    for (uint32_t i = 0; i < d->requested_checks && i < 16; i++) d->requested_ids.push_back(load32_le(b + CHECK_IDS_AT + 4 * i));
    for (uint32_t i = 0; i < d->requested_files && i < 32; i++) {
        d->requested_keys.push_back(load32_le(b + CHECK_KEYS_AT + 4 * i));
        d->requested_kinds.push_back(b[CHECK_KINDS_AT + i]);
    }
    return true;
}

std::vector<uint8_t> client_double_check_reply(ClientDouble* d, CheckAnswer answer, uint32_t bad_index) {
    uint32_t c = d->requested_checks;
    uint32_t n = d->requested_files;
    // The body must reach the end of whichever array lies further, results or checksums.
    size_t size = REPLY_CHECKSUMS_AT + 4 * n;
    if (size < REPLY_RESULTS_AT + 4 * c) size = REPLY_RESULTS_AT + 4 * c;
    // 16 bytes is already two blocks, so no padding is added. The arrays are skipped below because
    // they would not fit.
    if (answer == ANSWER_SHORT) size = 16;
    std::vector<uint8_t> body(size, 0);
    store16_le(body.data() + REPLY_STATUS_AT, answer == ANSWER_ZERO_STATUS ? 0 : 1);
    if (answer != ANSWER_SHORT) {
        for (uint32_t i = 0; i < c; i++) {
            uint32_t result = (answer == ANSWER_FAILING_CHECK && i == bad_index) ? 1 : 0;
            store32_le(body.data() + REPLY_RESULTS_AT + 4 * i, result);
        }
        for (uint32_t i = 0; i < n; i++) {
            uint32_t sum = i < d->checksums.size() ? d->checksums[i] : 0;
            // XOR with a nonzero constant makes the sum differ whatever it was. A bad_index past
            // the count changes nothing, leaving a clean reply.
            if (answer == ANSWER_MODIFIED_FILE && i == bad_index) sum ^= 0x13572468u;
            store32_le(body.data() + REPLY_CHECKSUMS_AT + 4 * i, sum);
        }
    }
    return client_double_enciphered(d, PKT_CHECK, std::move(body));
}
