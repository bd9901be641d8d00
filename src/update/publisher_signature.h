// Ed25519 (pure, RFC 8032) on libgcrypt's curve primitives: the message is
// streamed through SHA-512, never held in an S-expression (whose data are
// limited to 16-bit lengths), so data of any length are checked.
//
// Owns nothing; every function is pure and safe on any thread. Used by the
// install step (main thread) and by the tests' publisher, which signs with
// the same pieces.
#pragma once

#include <gcrypt.h>

#include <cstddef>
#include <cstdint>

// Initialises libgcrypt once per process (no secure memory: everything
// handled here is public); false when the library cannot be used.
bool ed25519_gcrypt_ready();
// The unsigned integer of n little-endian bytes; null on failure.
gcry_mpi_t ed25519_scalar_from_le(const uint8_t* bytes, size_t n);
// Writes s (below 2^256) as 32 little-endian bytes.
bool ed25519_scalar_to_le(uint8_t out[32], gcry_mpi_t s);
// SHA-512 of a || b || m, read as a little-endian integer, reduced mod l.
// Any part may be empty. Null on failure.
gcry_mpi_t ed25519_hash_mod_l(const uint8_t* a, size_t a_size, const uint8_t* b, size_t b_size,
                              const uint8_t* m, size_t m_size, gcry_mpi_t l);
// The 32-byte encoding of p: y little-endian, the low bit of x on top.
bool ed25519_point_encode(uint8_t out[32], gcry_mpi_point_t p, gcry_ctx_t ctx);
