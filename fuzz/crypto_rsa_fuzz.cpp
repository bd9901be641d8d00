// What a client sends into the RSA code: its public key record (sealed to
// with the server's session key block) and its sealed block (opened with the
// server's private key). Any bytes must give a result code, never a fault.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "crypto/crypto.h"

namespace {

struct ServerKeys {
    RsaPublicKey pub;
    RsaPrivateKey priv;
};

const ServerKeys& server_keys() {
    static ServerKeys keys = [] {
        ServerKeys k;
        if (rsa_generate_keys(&k.pub, &k.priv, RSA_SERVER_KEY_BITS, 1) != RSA_OK) __builtin_trap();
        return k;
    }();
    return keys;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const ServerKeys& keys = server_keys();
    uint8_t out[RSA_MAX_MODULUS_BYTES];
    uint32_t out_len = 0;

    // The first 258 bytes: a client's public key record.
    if (size >= sizeof(RsaPublicKey)) {
        RsaPublicKey client;
        memcpy(&client, data, sizeof client);
        uint8_t key_block[44] = {1, 2, 3};
        RsaResult r = rsa_seal(out, &out_len, key_block, sizeof key_block, &client);
        if (r == RSA_OK && out_len != (rsa_public_bits(&client) + 7) / 8) __builtin_trap();
        data += sizeof client;
        size -= sizeof client;
    }
    // The rest (at most what a packet carries): a sealed block to open.
    if (size > 256) size = 256;
    RsaResult r = rsa_open(out, &out_len, data, static_cast<uint32_t>(size), &keys.priv);
    if (r == RSA_OK && out_len > 64 - RSA_PADDING_OVERHEAD) __builtin_trap();
    return 0;
}
