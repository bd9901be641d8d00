// What a client sends into the RSA code: its public key record (sealed to
// with the server's session key block) and its sealed block (opened with the
// server's private key). Any bytes must give a result code, never a fault.
// The server's key pair is fixed (fuzz_support.h), so that seeds can carry
// blocks sealed to it; the client key's exponent is held to the fuzzing
// budget. An open that succeeds must give the bytes a seal put in: the
// target seals what it opened and opens that again.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "crypto/crypto.h"
#include "fuzz_support.h"

namespace {

struct ServerKeys {
    RsaPublicKey pub;
    RsaPrivateKey priv;
};

const ServerKeys& server_keys() {
    static ServerKeys keys = [] {
        ServerKeys k;
        fuzz_server_keys(&k.pub, &k.priv);
        // The fixed pair must really be a pair: open undoes seal.
        uint8_t block[53] = {1, 2, 3}, sealed[RSA_MAX_MODULUS_BYTES], opened[RSA_MAX_MODULUS_BYTES];
        uint32_t sealed_length = 0, opened_length = 0;
        if (rsa_seal(sealed, &sealed_length, block, sizeof block, &k.pub) != RSA_OK ||
            rsa_open(opened, &opened_length, sealed, sealed_length, &k.priv) != RSA_OK ||
            opened_length != sizeof block || memcmp(opened, block, sizeof block) != 0)
            __builtin_trap();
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
        fuzz_cap_exponent(&client);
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
    if (r == RSA_OK) {
        uint8_t sealed[RSA_MAX_MODULUS_BYTES], again[RSA_MAX_MODULUS_BYTES];
        uint32_t sealed_len = 0, again_len = 0;
        if (rsa_seal(sealed, &sealed_len, out, out_len, &keys.pub) != RSA_OK) __builtin_trap();
        if (rsa_open(again, &again_len, sealed, sealed_len, &keys.priv) != RSA_OK) __builtin_trap();
        if (again_len != out_len || memcmp(again, out, out_len) != 0) __builtin_trap();
    }
    return 0;
}
