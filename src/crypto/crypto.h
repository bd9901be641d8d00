// Cryptography and digests: the Blowfish transport cipher, the block digest
// with the name, model-file and module checksums the anti-cheat client
// computes too, multi-precision arithmetic, and RSA key generation with
// PKCS #1 v1.5 (block type 2) seal and open.
// Owns: nothing shared. Every context, state, number and key record belongs
// to its caller; the only globals are read-only tables: Blowfish's initial
// one and the small primes of the prime search's sieve.
// Threads: every operation may run on any thread. Each session's Blowfish
// contexts are only used by the main thread; the server's key pair is made
// at startup and only read afterwards.
// Byte helpers for wire integers: crypto/bytes.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto/bytes.h"

// ---- blowfish.cpp ----------------------------------------------------------
// ECB Blowfish whose block halves are little-endian words: bytes 0..3 are L
// with byte 0 least significant, bytes 4..7 are R. The published test
// vectors hold after reversing each 4-byte half of plain and cipher text.

constexpr int BLOWFISH_BLOCK_BYTES = 8;
constexpr int BLOWFISH_ROUNDS = 16;
constexpr int BLOWFISH_P_WORDS = BLOWFISH_ROUNDS + 2;  // one subkey per round plus two
constexpr int BLOWFISH_SBOXES = 4;
constexpr int BLOWFISH_SBOX_WORDS = 256;  // indexed by one byte
// P-array then the four S-boxes: 18 + 4 x 256 words.
constexpr int BLOWFISH_TABLE_WORDS = BLOWFISH_P_WORDS + BLOWFISH_SBOXES * BLOWFISH_SBOX_WORDS;
// The key schedule uses at most this many key bytes (18 subkeys x 4).
constexpr int BLOWFISH_MAX_KEY_BYTES = BLOWFISH_P_WORDS * 4;

// One keyed cipher. Zero while its session waits for the key exchange.
struct BlowfishContext {
    uint32_t p[BLOWFISH_P_WORDS];
    uint32_t s[BLOWFISH_SBOXES][BLOWFISH_SBOX_WORDS];  // directly after the P-array
};
static_assert(sizeof(BlowfishContext) == BLOWFISH_TABLE_WORDS * 4, "context is 1042 words");

// The standard initial values (digits of pi): P-array, then S0..S3.
extern const uint32_t blowfish_init_table[BLOWFISH_TABLE_WORDS];

// Keys the whole context. Keys longer than 72 bytes use their first 72; a
// key_length of 0 or less acts as the one-byte key key[0] (key must point at
// one readable byte then).
void blowfish_set_key(BlowfishContext* ctx, const uint8_t* key, int32_t key_length);
// One block; out may be the same memory as in.
void blowfish_encrypt_block(const BlowfishContext* ctx, uint8_t out[BLOWFISH_BLOCK_BYTES],
                            const uint8_t in[BLOWFISH_BLOCK_BYTES]);
void blowfish_decrypt_block(const BlowfishContext* ctx, uint8_t out[BLOWFISH_BLOCK_BYTES],
                            const uint8_t in[BLOWFISH_BLOCK_BYTES]);
// length / 8 whole blocks, each on its own (ECB); the length % 8 trailing
// bytes are neither read nor written. Returns the bytes processed (length
// rounded down to a multiple of 8; 0 below 8). out may equal in.
uint32_t blowfish_encrypt_buffer(const BlowfishContext* ctx, uint8_t* out, const uint8_t* in,
                                 uint32_t length);
uint32_t blowfish_decrypt_buffer(const BlowfishContext* ctx, uint8_t* out, const uint8_t* in,
                                 uint32_t length);

// ---- digest.cpp ------------------------------------------------------------
// block_digest runs the MD5 compression function over caller-chosen state
// with no padding and no length: not MD5. Every caller starts from all zero.

constexpr uint32_t DIGEST_BLOCK_BYTES = 64;
constexpr int DIGEST_STATE_WORDS = 4;  // A, B, C, D
constexpr int DIGEST_BYTES = 16;       // the state as bytes, each word little-endian

// Updates state over ceiling(length / 64) blocks; block k starts at
// (64 k) mod (length - 63), so every block lies inside the data and the last
// one may stop short of its end. length must be at least 64.
void block_digest(uint32_t state[DIGEST_STATE_WORDS], const uint8_t* data, uint32_t length);
// The state as 16 bytes: A, B, C, D, each little-endian (what the update
// server publishes for a server module).
void digest_state_bytes(uint8_t out[DIGEST_BYTES], const uint32_t state[DIGEST_STATE_WORDS]);

// The key of a listed file name: word A of the digest of its first 64 bytes,
// A..Z folded to a..z, in a zero-filled 64-byte block.
uint32_t name_checksum(const char* name);
// Word A of the digest of the 64 bytes at every p = 0, 256, 512, ... with
// p + 256 < file length. False when the file cannot be opened or does not
// deliver those blocks (a directory, a file that shrinks while read).
bool sparse_file_checksum(const char* path, uint32_t* checksum_out);

// ---- module_checksum.cpp ---------------------------------------------------
// Checksum of a 32-bit PE module's relocated code pages, computed the same
// way by the client. Relocation sites are zeroed, so the value does not
// depend on the image base the module was linked at.

// Largest image a module may declare: far beyond any game module, small
// enough that a hostile header cannot make us allocate without bound.
constexpr uint32_t MODULE_MAX_IMAGE_SIZE = 64u * 1024 * 1024;
constexpr uint32_t MODULE_DOS_HEADER_BYTES = 64;
// PE signature, file header (20 bytes) and 32-bit optional header (224 bytes).
constexpr uint32_t MODULE_NT_HEADER_BYTES = 248;
constexpr uint32_t MODULE_SECTION_HEADER_BYTES = 40;
constexpr uint32_t MODULE_PAGE_BYTES = 4096;
// A page plus the three bytes a 32-bit relocation at offset 4095 reaches.
constexpr uint32_t MODULE_WORK_BYTES = MODULE_PAGE_BYTES + 3;

// A module laid out at its relative virtual addresses: headers, section
// table and raw section data; everything else zero. Owned by its caller.
struct ModuleImage {
    uint8_t* bytes;  // size bytes, or null
    uint32_t size;   // SizeOfImage
};

// Lays the module file out as its image. False (and nothing allocated) when
// the file cannot be opened, its 64-byte DOS header or 248 NT header bytes
// cannot be read, it lacks the MZ signature, declares an image above
// MODULE_MAX_IMAGE_SIZE, or has headers or section data that would fall
// outside the image. Section headers or raw data the file does not hold
// stay zero.
bool load_module_image(const char* path, ModuleImage* image_out);
// The same over a module file held in memory (the pure form, fuzzed).
bool module_image_from_bytes(const uint8_t* file, size_t file_size, ModuleImage* image_out);
void module_image_free(ModuleImage* image);
// End (relative address) of the code sections, or 1, 2, 3 when the layout is
// implausible (beyond code size + 0x3FF0, beyond the image, beyond the data).
uint32_t code_end(const ModuleImage* image);
// The checksum of a laid-out image. False without MZ, without a relocation
// directory, or when the relocation walk would leave the image.
bool module_image_checksum(const ModuleImage* image, uint32_t* checksum_out);
// load_module_image + module_image_checksum; the image is released.
bool module_checksum(const char* path, uint32_t* checksum_out);

// ---- mp.cpp ----------------------------------------------------------------
// Unsigned integers as arrays of 32-bit digits, least significant first. Each
// operation is told how many digits of each operand to use; leading zero
// digits are allowed. Results may be written into an input unless noted.
// Nothing allocates or fails.

typedef uint32_t mp_digit;
// Single-length capacity: a 1024-bit modulus is 32 digits; the 33rd holds the
// normalisation carry of the division.
constexpr uint32_t MP_MAX_DIGITS = 33;
// Products and dividends of a reduction.
constexpr uint32_t MP_DOUBLE_DIGITS = 2 * MP_MAX_DIGITS;
constexpr uint32_t MP_DIGIT_BITS = 32;

// a = the big-endian byte string (len bytes); bytes beyond 4 x digits are
// ignored from the front, missing high digits are zero.
void mp_decode(mp_digit* a, uint32_t digits, const uint8_t* bytes, uint32_t len);
// Exactly len big-endian bytes of a; zero-filled in front, the high part that
// does not fit is dropped.
void mp_encode(uint8_t* bytes, uint32_t len, const mp_digit* a, uint32_t digits);
void mp_assign(mp_digit* a, const mp_digit* b, uint32_t digits);
void mp_assign_zero(mp_digit* a, uint32_t digits);
// a = value, a single digit.
void mp_assign_digit(mp_digit* a, mp_digit value, uint32_t digits);
// a = 2^b; b < 32 x digits.
void mp_assign_pow2(mp_digit* a, uint32_t b, uint32_t digits);
// Significant digits: index of the highest nonzero digit + 1; 0 for zero.
uint32_t mp_digits(const mp_digit* a, uint32_t digits);
// 1 if a > b, -1 if a < b, 0 if equal (and for digits = 0).
int mp_cmp(const mp_digit* a, const mp_digit* b, uint32_t digits);
// True when every digit is zero (and for digits = 0).
bool mp_is_zero(const mp_digit* a, uint32_t digits);
// a = b + c mod 2^(32 digits); returns the carry (0 or 1).
mp_digit mp_add(mp_digit* a, const mp_digit* b, const mp_digit* c, uint32_t digits);
// a = b - c mod 2^(32 digits); returns the borrow (0 or 1).
mp_digit mp_sub(mp_digit* a, const mp_digit* b, const mp_digit* c, uint32_t digits);
// a (2 x digits digits) = b x c (digits digits each); digits <= MP_MAX_DIGITS.
void mp_mult(mp_digit* a, const mp_digit* b, const mp_digit* c, uint32_t digits);
// a = b << shift mod 2^(32 digits), 0 <= shift < 32; returns the bits shifted
// out of the top digit. shift >= 32 writes nothing and returns 0.
mp_digit mp_lshift(mp_digit* a, const mp_digit* b, uint32_t shift, uint32_t digits);
// a = b >> shift, 0 <= shift < 32; returns the bits shifted out of digit 0 in
// the high bits. shift >= 32 writes nothing and returns 0.
mp_digit mp_rshift(mp_digit* a, const mp_digit* b, uint32_t shift, uint32_t digits);
// q = c / d (c_digits digits written), r = c mod d (d_digits digits written).
// c_digits <= MP_DOUBLE_DIGITS, significant digits of d <= MP_MAX_DIGITS.
// A zero divisor writes neither. q and r must differ; either may be c or d.
void mp_div(mp_digit* q, mp_digit* r, const mp_digit* c, uint32_t c_digits, const mp_digit* d,
            uint32_t d_digits);
// a = b mod c (c_digits digits written); b_digits <= MP_DOUBLE_DIGITS.
void mp_mod(mp_digit* a, const mp_digit* b, uint32_t b_digits, const mp_digit* c,
            uint32_t c_digits);
// a = b x c mod d; digits <= MP_MAX_DIGITS.
void mp_mod_mult(mp_digit* a, const mp_digit* b, const mp_digit* c, const mp_digit* d,
                 uint32_t digits);
// a = b^c mod d; a, b and d have d_digits digits, the exponent c_digits.
// An exponent of zero gives 1.
void mp_mod_exp(mp_digit* a, const mp_digit* b, const mp_digit* c, uint32_t c_digits,
                const mp_digit* d, uint32_t d_digits);
// a = b^-1 mod c, for b and c without common factor (otherwise meaningless).
void mp_mod_inv(mp_digit* a, const mp_digit* b, const mp_digit* c, uint32_t digits);
// a = gcd(b, c); gcd(b, 0) = b, gcd(0, c) = c.
void mp_gcd(mp_digit* a, const mp_digit* b, const mp_digit* c, uint32_t digits);
// Significant bits of one digit: 0 for 0, 32 when the top bit is set.
uint32_t mp_digit_bits(mp_digit x);
// a mod d for a single nonzero digit d (0 when d is 0).
mp_digit mp_mod_digit(const mp_digit* a, uint32_t digits, mp_digit d);

// ---- rsa.cpp ---------------------------------------------------------------
// Raw RSA with PKCS #1 v1.5 encryption blocks (type 2). Numbers in the key
// records are unsigned big-endian over the whole field; k, the modulus length
// in bytes, is always (bits + 7) / 8 from the record.

constexpr uint32_t RSA_MIN_MODULUS_BITS = 40;
constexpr uint32_t RSA_MAX_MODULUS_BITS = 1024;  // what the 128-byte fields hold
constexpr uint32_t RSA_MAX_MODULUS_BYTES = 128;
constexpr uint32_t RSA_MAX_PRIME_BYTES = 64;
// 0x00, 0x02, at least 8 nonzero padding bytes, 0x00.
constexpr uint32_t RSA_PADDING_OVERHEAD = 11;
constexpr uint32_t RSA_MIN_PADDING_BYTES = 8;
// The server's own pair: 510 bits, public exponent 65537.
constexpr uint32_t RSA_SERVER_KEY_BITS = 510;

// 258 bytes, exactly as it travels in the key offers of both sides.
struct RsaPublicKey {
    uint8_t bits[2];  // modulus length in bits, little-endian
    uint8_t modulus[RSA_MAX_MODULUS_BYTES];
    uint8_t exponent[RSA_MAX_MODULUS_BYTES];
};
static_assert(sizeof(RsaPublicKey) == 258, "public key record is 258 bytes");

// 706 bytes, held only in memory; wiped with secure_wipe when done.
struct RsaPrivateKey {
    uint8_t bits[2];  // as in the public record
    uint8_t modulus[RSA_MAX_MODULUS_BYTES];
    uint8_t public_exponent[RSA_MAX_MODULUS_BYTES];
    uint8_t private_exponent[RSA_MAX_MODULUS_BYTES];  // d (stored, not used by open)
    uint8_t prime1[RSA_MAX_PRIME_BYTES];              // p, the larger prime
    uint8_t prime2[RSA_MAX_PRIME_BYTES];              // q
    uint8_t exponent1[RSA_MAX_PRIME_BYTES];           // d mod (p - 1)
    uint8_t exponent2[RSA_MAX_PRIME_BYTES];           // d mod (q - 1)
    uint8_t coefficient[RSA_MAX_PRIME_BYTES];         // q^-1 mod p
};
static_assert(sizeof(RsaPrivateKey) == 706, "private key record is 706 bytes");

// The codes clients and the host see; 0 is success. Separate from every
// other result space.
enum RsaResult : uint32_t {
    RSA_OK = 0,
    RSA_ERR_SEAL_LENGTH = 200,    // seal: input longer than k - 11, or k above 128
    RSA_ERR_PUBLIC_INPUT = 202,   // seal: padded block not below the modulus
    RSA_ERR_OPEN_LENGTH = 203,    // open: input longer than k
    RSA_ERR_BAD_BLOCK = 205,      // open: input not below the modulus, or no 0x00 0x02 start
    RSA_ERR_NO_SEPARATOR = 206,   // open: no zero byte ends the padding before the last byte
    RSA_ERR_SHORT_PADDING = 207,  // open: fewer than 8 padding bytes
    RSA_ERR_RANDOM = 210,         // seal, generate: the secure random source failed
    RSA_ERR_MODULUS_BITS = 215,   // generate: bits below 40 or above 1024
    RSA_ERR_PRIME_SEARCH = 220,   // generate: a prime search ran past the top of its range
};

// The modulus length in bits / bytes (k) of a record.
uint32_t rsa_public_bits(const RsaPublicKey* key);
uint32_t rsa_private_bits(const RsaPrivateKey* key);
// The bits of the modulus itself, counted from its highest set bit (0 for a
// zero modulus), whatever the record's bits field says.
uint32_t rsa_modulus_bit_length(const RsaPublicKey* key);
// A public key that can seal to a peer: an odd modulus of exactly the bits
// its record states, within [min_bits, 1024], and an odd public exponent of
// at least 3 and at most 32 bits. An exponent of 1 would "seal" a block into
// itself; an even one or an even modulus is no RSA key at all.
bool rsa_public_key_sound(const RsaPublicKey* key, uint32_t min_bits);

// Makes a key pair with a modulus of exactly bits bits; public exponent 65537
// when large_exponent is nonzero, else 3. On failure neither record is written.
RsaResult rsa_generate_keys(RsaPublicKey* public_key, RsaPrivateKey* private_key, uint32_t bits,
                            int large_exponent);
// Seals input (at most k - 11 bytes) into exactly k bytes of output; output
// must hold k bytes (RSA_MAX_MODULUS_BYTES always does). On failure neither
// output nor *output_length is written.
RsaResult rsa_seal(uint8_t* output, uint32_t* output_length, const uint8_t* input,
                   uint32_t input_length, const RsaPublicKey* public_key);
// Opens a sealed block (input at most k bytes); output must hold k - 11 bytes
// (RSA_MAX_MODULUS_BYTES always does). On failure output is not written;
// *output_length is then meaningful only for RSA_ERR_SHORT_PADDING.
RsaResult rsa_open(uint8_t* output, uint32_t* output_length, const uint8_t* input,
                   uint32_t input_length, const RsaPrivateKey* private_key);
// The prime search of key generation: a probable prime (Fermat, base 2)
// from a random odd start in [lo, hi], stepping by 2 (digits <= 16).
// RSA_ERR_PRIME_SEARCH when it passes hi without finding one.
RsaResult rsa_prime_search(mp_digit* prime, const mp_digit* lo, const mp_digit* hi,
                           uint32_t digits);
// The walk of the prime search from start (at least 1) up to hi, sieved in
// windows of window candidates (1 to RSA_SIEVE_WINDOW); it finds what the
// Fermat test alone would find, candidate by candidate.
RsaResult rsa_prime_search_from(mp_digit* prime, const mp_digit* start, const mp_digit* hi,
                                uint32_t digits, uint32_t window);
// Candidates of one sieve window: start, start + 2, ...
constexpr uint32_t RSA_SIEVE_WINDOW = 1024;
// rejected[j] = 1 when start + 2 j (start at least 1) has a small prime
// factor that already fails it in the Fermat test to base 2, else 0, for
// j < window (at most RSA_SIEVE_WINDOW). A candidate kept may still fail.
void rsa_sieve_window(uint8_t* rejected, uint32_t window, const mp_digit* start,
                      uint32_t digits);
// Raw m^e mod n of input_length big-endian bytes into k bytes of output.
RsaResult rsa_public_op(uint8_t* output, uint32_t* output_length, const uint8_t* input,
                        uint32_t input_length, const RsaPublicKey* public_key);
// Raw c^d mod n by the Chinese remainder theorem, into k bytes of output.
RsaResult rsa_private_op(uint8_t* output, uint32_t* output_length, const uint8_t* input,
                         uint32_t input_length, const RsaPrivateKey* private_key);
