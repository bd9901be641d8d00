// The publisher's Ed25519 signatures of server modules and client patches
// (pure, RFC 8032) on libgcrypt's curve primitives, both sides: the check
// of the install step and the signer of the publishing tool and the tests'
// publisher. The message is streamed through SHA-512, never held in an
// S-expression (whose data are limited to 16-bit lengths), so data of any
// length are signed and checked.
//
// The signed message of a download is its kind's context text with its
// terminating zero, then the 13-byte header as received, then the data
// (docs/signed-message.md); publisher_message_prefix forms the first two
// for every side.
//
// Owns nothing; every function is safe on any thread. Used by the install
// step (main thread), the key check of updater_create (main thread) and the
// publishing tool.
#pragma once

#include <gcrypt.h>

#include <cstddef>
#include <cstdint>

#include "update/updater.h"

// What a signature is for: a module signature never passes for a patch.
enum PublisherKind : uint8_t {
    PUBLISHER_SERVER_MODULE = 0,  // "korvane server module\0"
    PUBLISHER_CLIENT_PATCH = 1,   // "korvane client patch\0"
};

// The longest context text with its zero (22) and the header.
constexpr size_t PUBLISHER_PREFIX_CAPACITY = 22 + PATCH_HEADER_SIZE;
// The secret of a key pair: a 32-byte seed, as RFC 8032 keeps it.
constexpr size_t PUBLISHER_SEED_SIZE = 32;

struct PublisherKeyPair {
    uint8_t seed[PUBLISHER_SEED_SIZE];       // secret; wipe with publisher_key_pair_wipe
    uint8_t public_key[PUBLISHER_KEY_SIZE];  // what a build puts in KORVANE_PUBLISHER_KEY
};

// Why a built-in publisher key is refused (publisher_key_check).
enum PublisherKeyCheck : int {
    PUBLISHER_KEY_OK = 0,
    PUBLISHER_KEY_NOT_CANONICAL = 1,  // y not below p, or a sign bit on x = 0
    PUBLISHER_KEY_NOT_ON_CURVE = 2,   // no x belongs to y
    PUBLISHER_KEY_SMALL_ORDER = 3,    // not of prime order L (a torsion part, or the neutral point)
    PUBLISHER_KEY_UNUSABLE = 4,       // the library could not be used
};

// The context of kind, its zero included, then the header: the bytes that
// come before the data in the signed message. Returns their count.
size_t publisher_message_prefix(uint8_t out[PUBLISHER_PREFIX_CAPACITY], PublisherKind kind,
                                const uint8_t header[PATCH_HEADER_SIZE]);

// True when signature is the publisher's signature of a download of kind
// with this header (as received) and these n data bytes; false for every
// invalid or malformed key or signature.
bool publisher_signature_valid(const uint8_t key[PUBLISHER_KEY_SIZE],
                               const uint8_t signature[PUBLISHER_SIGNATURE_SIZE],
                               PublisherKind kind, const uint8_t header[PATCH_HEADER_SIZE],
                               const uint8_t* data, size_t n);

// The publisher's signature over a waiting download, as the install step
// judges it; lock held. Module and client patch share the order: no key,
// then a page that could not be fetched, then a signature that does not
// verify.
enum SignatureVerdict : uint8_t {
    SIGNATURE_OK = 0,
    SIGNATURE_NO_KEY = 1,       // no publisher key is built in
    SIGNATURE_NOT_FETCHED = 2,  // the signature page could not be fetched
    SIGNATURE_INVALID = 3,      // not 64 bytes, or it does not verify
};
SignatureVerdict download_signature_verdict(const UpdaterState* state, const PatchDownload* record,
                                            PublisherKind kind);
// Whether key is the canonical encoding of a curve point of prime order:
// the only keys under which a forged signature cannot verify.
PublisherKeyCheck publisher_key_check(const uint8_t key[PUBLISHER_KEY_SIZE]);
// A short text of a refusal reason, for the log.
const char* publisher_key_check_text(PublisherKeyCheck check);

// The key pair of a 32-byte seed (the secret). False when the library
// cannot be used.
bool publisher_key_pair_from_seed(PublisherKeyPair* out, const uint8_t seed[PUBLISHER_SEED_SIZE]);
// A key pair from the system's secure random source.
bool publisher_key_pair_generate(PublisherKeyPair* out);
void publisher_key_pair_wipe(PublisherKeyPair* pair);

// Reads up to capacity bytes of the data from offset into buffer: the count
// read, 0 at the end, -1 on a read error. The signer reads the data twice,
// front to back, as Ed25519 hashes them twice.
typedef int64_t (*PublisherReadFn)(void* source, uint64_t offset, uint8_t* buffer, size_t capacity);

// Signs the download of kind with this header and the data that read gives.
// False when a read fails, the two passes differ in length or the library
// cannot be used.
bool publisher_sign(uint8_t signature[PUBLISHER_SIGNATURE_SIZE], const PublisherKeyPair* pair,
                    PublisherKind kind, const uint8_t header[PATCH_HEADER_SIZE],
                    PublisherReadFn read, void* source);
// The same over n bytes in memory.
bool publisher_sign_buffer(uint8_t signature[PUBLISHER_SIGNATURE_SIZE],
                           const PublisherKeyPair* pair, PublisherKind kind,
                           const uint8_t header[PATCH_HEADER_SIZE], const uint8_t* data, size_t n);

// ---- plain Ed25519 (RFC 8032), which the above are built on ----

// Initialises libgcrypt once per process (no secure memory: the seed is
// wiped by its owner); false when the library cannot be used.
bool ed25519_gcrypt_ready();
// The signature of the message made of prefix (prefix_size bytes) and the
// data that read gives.
bool ed25519_sign_stream(uint8_t signature[PUBLISHER_SIGNATURE_SIZE], const PublisherKeyPair* pair,
                         const uint8_t* prefix, size_t prefix_size, PublisherReadFn read,
                         void* source);
// [S]B == R + [h]A with h = SHA-512(R || A || prefix || data) mod L,
// cofactorless as libgcrypt's own check; S must be below L.
bool ed25519_signature_valid(const uint8_t key[PUBLISHER_KEY_SIZE],
                             const uint8_t signature[PUBLISHER_SIGNATURE_SIZE],
                             const uint8_t* prefix, size_t prefix_size, const uint8_t* data,
                             size_t n);
