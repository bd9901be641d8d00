// Helpers shared by the fuzz targets (not a target itself: only fuzz/*.cpp
// become programs).
#pragma once
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "crypto/bytes.h"
#include "crypto/crypto.h"

// A scratch folder for targets whose code reads and writes fixed file names
// in the working directory. Each input runs inside it and the working
// directory is given back afterwards: libFuzzer reads the seed corpus, and
// writes new inputs and crashes, through the relative paths it was given.
struct ScratchDir {
    int home;     // the working directory the fuzzer was started in
    int scratch;  // a fresh folder under /tmp
};

inline ScratchDir scratch_dir_make(const char* prefix) {
    char templ[64];
    snprintf(templ, sizeof templ, "/tmp/%s-XXXXXX", prefix);
    ScratchDir dir{open(".", O_RDONLY | O_DIRECTORY), -1};
    if (dir.home < 0 || !mkdtemp(templ)) abort();
    dir.scratch = open(templ, O_RDONLY | O_DIRECTORY);
    if (dir.scratch < 0) abort();
    return dir;
}

inline void scratch_enter(const ScratchDir& dir) {
    if (fchdir(dir.scratch) != 0) abort();
}

inline void scratch_leave(const ScratchDir& dir) {
    if (fchdir(dir.home) != 0) abort();
}

// The targets' own reading of UTF-8, written apart from the server's reader
// so that a fault there is not shared by the check: the well-formed
// sequences as byte ranges, where the first byte narrows the second's
// range (no overlong form, no surrogate, nothing past U+10FFFF). The
// length of the sequence at s[0] of the n there (1 for ASCII), its code
// point in *code_point; 0 when s[0] begins none.
inline size_t fuzz_utf8_length(const unsigned char* s, size_t n, uint32_t* code_point) {
    const unsigned char c = s[0];
    if (c < 0x80) {
        *code_point = c;
        return 1;
    }
    size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        length = 3;
        if (c == 0xE0) low = 0xA0;
        if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        length = 4;
        if (c == 0xF0) low = 0x90;
        if (c == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (n < length || s[1] < low || s[1] > high) return 0;
    uint32_t value = c & (0x7Fu >> length);
    for (size_t k = 1; k < length; k++) {
        if (s[k] < 0x80 || s[k] > 0xBF) return 0;
        value = (value << 6) | (s[k] & 0x3Fu);
    }
    *code_point = value;
    return length;
}

// A hostile public key costs the server one exponentiation of about
// (exponent digits) x (modulus digits)^2 digit products when it seals to
// it. Parsing and length handling do not depend on the exponent's value,
// so the targets keep that cost within one 32-bit exponent digit over a
// full 1024-bit modulus: a longer exponent keeps its low digits (a short
// modulus may still take a long exponent). Real client keys (65537 or 3)
// pass unchanged. Long exponents are the multi-precision target's and the
// unit tests' business.
constexpr uint32_t FUZZ_EXPONENT_BUDGET = 32 * 32;

inline void fuzz_cap_exponent(RsaPublicKey* key) {
    uint32_t top = 0;  // index of the first nonzero modulus byte
    while (top < RSA_MAX_MODULUS_BYTES && key->modulus[top] == 0) top++;
    uint32_t modulus_digits = (RSA_MAX_MODULUS_BYTES - top + 3) / 4;
    if (modulus_digits == 0) return;
    uint32_t exponent_digits = FUZZ_EXPONENT_BUDGET / (modulus_digits * modulus_digits);
    if (exponent_digits == 0) exponent_digits = 1;
    if (exponent_digits >= RSA_MAX_MODULUS_BYTES / 4) return;
    uint32_t keep = 4 * exponent_digits;  // the low bytes (big-endian field)
    for (uint32_t i = 0; i < RSA_MAX_MODULUS_BYTES - keep; i++) key->exponent[i] = 0;
}

// The server's key pair in the fuzz targets: fixed, so that an input that
// fails reproduces in every process and seeds can carry blocks sealed to
// it; and no key generation at start-up. 510 bits, exponent 65537, the
// shape of the server's own pair.
namespace fuzz_key {
// modulus: 64 significant bytes
inline const uint8_t kFuzz_modulus[] = {0x39, 0x1b, 0x9e, 0x1e, 0x27, 0x12, 0x4b, 0x4b, 0x78, 0x09, 0xf5, 0xde, 0xe4, 0x6a, 0xf5, 0xbe, 0xc0, 0xf4, 0x2e, 0x9a, 0xe5, 0x2d, 0xc9, 0x8f, 0xb2, 0x70, 0x80, 0xdd, 0x9b, 0x3b, 0x5f, 0x2b, 0x11, 0x77, 0x0f, 0xb7, 0x18, 0xfc, 0x29, 0xb0, 0x9d, 0xb4, 0xff, 0x61, 0x86, 0x38, 0xaf, 0x67, 0x2a, 0x2b, 0xca, 0x5f, 0x96, 0x3f, 0x33, 0xb6, 0x17, 0xc6, 0x24, 0xde, 0x43, 0xde, 0xed, 0x7f};
// exponent: 3 significant bytes
inline const uint8_t kFuzz_exponent[] = {0x01, 0x00, 0x01};
// private_exponent: 64 significant bytes
inline const uint8_t kFuzz_private_exponent[] = {0x09, 0x55, 0x92, 0x4a, 0xab, 0x68, 0x3a, 0x16, 0x63, 0xd0, 0x7c, 0xf7, 0xa9, 0xae, 0x31, 0xec, 0xb3, 0xed, 0x35, 0x90, 0xeb, 0xd4, 0xc8, 0x15, 0x4c, 0xbd, 0x46, 0xd2, 0xf2, 0x04, 0x8a, 0x51, 0x80, 0x45, 0x9b, 0x46, 0xb1, 0xea, 0x0c, 0x1f, 0xfb, 0x8b, 0x19, 0xbc, 0xe4, 0xd2, 0x9b, 0x65, 0x88, 0xcf, 0x6d, 0xe3, 0x0e, 0x9a, 0xd6, 0xa1, 0x41, 0x4a, 0x4b, 0x91, 0x4b, 0x81, 0x86, 0x41};
// prime1: 32 significant bytes
inline const uint8_t kFuzz_prime1[] = {0x7c, 0xbc, 0x6e, 0x3b, 0x68, 0xde, 0xb4, 0x51, 0x18, 0x7c, 0xa7, 0x3f, 0xda, 0xee, 0x3e, 0x16, 0x15, 0x5a, 0x75, 0x74, 0xcb, 0x1f, 0x62, 0x91, 0xee, 0xb1, 0xfa, 0x39, 0x17, 0xe9, 0x17, 0xeb};
// prime2: 32 significant bytes
inline const uint8_t kFuzz_prime2[] = {0x75, 0x34, 0x55, 0x18, 0xb8, 0x51, 0x82, 0x22, 0x59, 0x2c, 0x5d, 0x4b, 0x30, 0xf1, 0x58, 0x13, 0x9c, 0x0f, 0x4e, 0xbd, 0x5f, 0xeb, 0x1d, 0x84, 0xb6, 0x48, 0x0d, 0xb0, 0xaa, 0x44, 0x8f, 0xbd};
// exponent1: 32 significant bytes
inline const uint8_t kFuzz_exponent1[] = {0x53, 0xc0, 0xa1, 0xb3, 0x3a, 0x42, 0xee, 0x87, 0xd5, 0x0d, 0x3d, 0xaf, 0x5e, 0x6c, 0xc1, 0x3b, 0x4a, 0xb3, 0x26, 0x52, 0x79, 0x60, 0x65, 0x6a, 0xde, 0xfe, 0x99, 0xa8, 0x64, 0x29, 0x9a, 0x69};
// exponent2: 32 significant bytes
inline const uint8_t kFuzz_exponent2[] = {0x65, 0xa6, 0x30, 0x93, 0x92, 0xf0, 0x26, 0x24, 0x32, 0x20, 0xb6, 0xfd, 0x0a, 0x82, 0x96, 0x77, 0xd3, 0x66, 0xb7, 0x4c, 0xa9, 0x0e, 0xd9, 0xf8, 0x0a, 0xbb, 0x6d, 0x1c, 0x26, 0x5f, 0xf6, 0x25};
// coefficient: 32 significant bytes
inline const uint8_t kFuzz_coefficient[] = {0x30, 0xa9, 0xec, 0x84, 0xa8, 0x82, 0x93, 0xc1, 0x57, 0x48, 0x55, 0xb3, 0x75, 0xfc, 0xb1, 0x29, 0xf8, 0x56, 0x3c, 0x80, 0xa3, 0x3e, 0xe0, 0x21, 0xf7, 0xef, 0x42, 0xa0, 0xcc, 0x39, 0x57, 0x68};
}  // namespace fuzz_key

// Places a big-endian number at the end of its field.
inline void fuzz_place(uint8_t* field, size_t field_size, const uint8_t* bytes, size_t n) {
    memset(field, 0, field_size);
    memcpy(field + field_size - n, bytes, n);
}

inline void fuzz_server_keys(RsaPublicKey* pub, RsaPrivateKey* priv) {
    using namespace fuzz_key;
    store16_le(pub->bits, RSA_SERVER_KEY_BITS);
    fuzz_place(pub->modulus, sizeof pub->modulus, kFuzz_modulus, sizeof kFuzz_modulus);
    fuzz_place(pub->exponent, sizeof pub->exponent, kFuzz_exponent, sizeof kFuzz_exponent);
    memcpy(priv->bits, pub->bits, sizeof priv->bits);
    memcpy(priv->modulus, pub->modulus, sizeof priv->modulus);
    memcpy(priv->public_exponent, pub->exponent, sizeof priv->public_exponent);
    fuzz_place(priv->private_exponent, sizeof priv->private_exponent, kFuzz_private_exponent,
               sizeof kFuzz_private_exponent);
    fuzz_place(priv->prime1, sizeof priv->prime1, kFuzz_prime1, sizeof kFuzz_prime1);
    fuzz_place(priv->prime2, sizeof priv->prime2, kFuzz_prime2, sizeof kFuzz_prime2);
    fuzz_place(priv->exponent1, sizeof priv->exponent1, kFuzz_exponent1, sizeof kFuzz_exponent1);
    fuzz_place(priv->exponent2, sizeof priv->exponent2, kFuzz_exponent2, sizeof kFuzz_exponent2);
    fuzz_place(priv->coefficient, sizeof priv->coefficient, kFuzz_coefficient,
               sizeof kFuzz_coefficient);
}
