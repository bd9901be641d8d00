// The block digest (the MD5 compression function over caller state, with no
// padding and no length), the name keys and the sparse model-file checksum.
#include <cstdio>
#include <cstring>

#include "crypto/crypto.h"
#include "platform/platform.h"

namespace {

constexpr uint32_t SPARSE_STRIDE = 256;  // one 64-byte block out of every 256 bytes

inline uint32_t rotl(uint32_t x, int n) {
    return (x << n) | (x >> (32 - n));
}

// The message word and constant are added first: they do not wait for the
// previous step, so only the round function sits on the dependency chain.
#define STEP(f, a, b, c, d, x, t, s) \
    (a) += (x) + (t);                \
    (a) += f((b), (c), (d));         \
    (a) = rotl((a), (s)) + (b);

// Second-group step: the term without b is added before b is ready.
#define STEP2(a, b, c, d, x, t, s)   \
    (a) += (x) + (t) + ((c) & ~(d)); \
    (a) += (b) & (d);                \
    (a) = rotl((a), (s)) + (b);

#define F1(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define F3(x, y, z) ((x) ^ (y) ^ (z))
#define F4(x, y, z) ((y) ^ ((x) | ~(z)))

// The RFC 1321 compression of one 64-byte block into state.
void compress(uint32_t state[DIGEST_STATE_WORDS], const uint8_t* block) {
    uint32_t x[16];
    for (int i = 0; i < 16; i++) x[i] = load32_le(block + 4 * i);
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];

    STEP(F1, a, b, c, d, x[0], 0xd76aa478, 7)
    STEP(F1, d, a, b, c, x[1], 0xe8c7b756, 12)
    STEP(F1, c, d, a, b, x[2], 0x242070db, 17)
    STEP(F1, b, c, d, a, x[3], 0xc1bdceee, 22)
    STEP(F1, a, b, c, d, x[4], 0xf57c0faf, 7)
    STEP(F1, d, a, b, c, x[5], 0x4787c62a, 12)
    STEP(F1, c, d, a, b, x[6], 0xa8304613, 17)
    STEP(F1, b, c, d, a, x[7], 0xfd469501, 22)
    STEP(F1, a, b, c, d, x[8], 0x698098d8, 7)
    STEP(F1, d, a, b, c, x[9], 0x8b44f7af, 12)
    STEP(F1, c, d, a, b, x[10], 0xffff5bb1, 17)
    STEP(F1, b, c, d, a, x[11], 0x895cd7be, 22)
    STEP(F1, a, b, c, d, x[12], 0x6b901122, 7)
    STEP(F1, d, a, b, c, x[13], 0xfd987193, 12)
    STEP(F1, c, d, a, b, x[14], 0xa679438e, 17)
    STEP(F1, b, c, d, a, x[15], 0x49b40821, 22)

    STEP2(a, b, c, d, x[1], 0xf61e2562, 5)
    STEP2(d, a, b, c, x[6], 0xc040b340, 9)
    STEP2(c, d, a, b, x[11], 0x265e5a51, 14)
    STEP2(b, c, d, a, x[0], 0xe9b6c7aa, 20)
    STEP2(a, b, c, d, x[5], 0xd62f105d, 5)
    STEP2(d, a, b, c, x[10], 0x02441453, 9)
    STEP2(c, d, a, b, x[15], 0xd8a1e681, 14)
    STEP2(b, c, d, a, x[4], 0xe7d3fbc8, 20)
    STEP2(a, b, c, d, x[9], 0x21e1cde6, 5)
    STEP2(d, a, b, c, x[14], 0xc33707d6, 9)
    STEP2(c, d, a, b, x[3], 0xf4d50d87, 14)
    STEP2(b, c, d, a, x[8], 0x455a14ed, 20)
    STEP2(a, b, c, d, x[13], 0xa9e3e905, 5)
    STEP2(d, a, b, c, x[2], 0xfcefa3f8, 9)
    STEP2(c, d, a, b, x[7], 0x676f02d9, 14)
    STEP2(b, c, d, a, x[12], 0x8d2a4c8a, 20)

    STEP(F3, a, b, c, d, x[5], 0xfffa3942, 4)
    STEP(F3, d, a, b, c, x[8], 0x8771f681, 11)
    STEP(F3, c, d, a, b, x[11], 0x6d9d6122, 16)
    STEP(F3, b, c, d, a, x[14], 0xfde5380c, 23)
    STEP(F3, a, b, c, d, x[1], 0xa4beea44, 4)
    STEP(F3, d, a, b, c, x[4], 0x4bdecfa9, 11)
    STEP(F3, c, d, a, b, x[7], 0xf6bb4b60, 16)
    STEP(F3, b, c, d, a, x[10], 0xbebfbc70, 23)
    STEP(F3, a, b, c, d, x[13], 0x289b7ec6, 4)
    STEP(F3, d, a, b, c, x[0], 0xeaa127fa, 11)
    STEP(F3, c, d, a, b, x[3], 0xd4ef3085, 16)
    STEP(F3, b, c, d, a, x[6], 0x04881d05, 23)
    STEP(F3, a, b, c, d, x[9], 0xd9d4d039, 4)
    STEP(F3, d, a, b, c, x[12], 0xe6db99e5, 11)
    STEP(F3, c, d, a, b, x[15], 0x1fa27cf8, 16)
    STEP(F3, b, c, d, a, x[2], 0xc4ac5665, 23)

    STEP(F4, a, b, c, d, x[0], 0xf4292244, 6)
    STEP(F4, d, a, b, c, x[7], 0x432aff97, 10)
    STEP(F4, c, d, a, b, x[14], 0xab9423a7, 15)
    STEP(F4, b, c, d, a, x[5], 0xfc93a039, 21)
    STEP(F4, a, b, c, d, x[12], 0x655b59c3, 6)
    STEP(F4, d, a, b, c, x[3], 0x8f0ccc92, 10)
    STEP(F4, c, d, a, b, x[10], 0xffeff47d, 15)
    STEP(F4, b, c, d, a, x[1], 0x85845dd1, 21)
    STEP(F4, a, b, c, d, x[8], 0x6fa87e4f, 6)
    STEP(F4, d, a, b, c, x[15], 0xfe2ce6e0, 10)
    STEP(F4, c, d, a, b, x[6], 0xa3014314, 15)
    STEP(F4, b, c, d, a, x[13], 0x4e0811a1, 21)
    STEP(F4, a, b, c, d, x[4], 0xf7537e82, 6)
    STEP(F4, d, a, b, c, x[11], 0xbd3af235, 10)
    STEP(F4, c, d, a, b, x[2], 0x2ad7d2bb, 15)
    STEP(F4, b, c, d, a, x[9], 0xeb86d391, 21)

    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

#undef STEP
#undef F1
#undef STEP2
#undef F3
#undef F4

}  // namespace

void block_digest(uint32_t state[DIGEST_STATE_WORDS], const uint8_t* data, uint32_t length) {
    // Shorter data has no block that lies wholly inside it.
    if (length < DIGEST_BLOCK_BYTES) return;
    uint32_t blocks = (length + DIGEST_BLOCK_BYTES - 1) / DIGEST_BLOCK_BYTES;
    // Block k starts at (64 k) mod (length - 63): consecutive blocks when the
    // length is a multiple of 64, otherwise the last one stops short of the end.
    uint32_t span = length - (DIGEST_BLOCK_BYTES - 1);
    for (uint32_t k = 0; k < blocks; k++) {
        uint32_t offset = static_cast<uint32_t>((uint64_t{DIGEST_BLOCK_BYTES} * k) % span);
        compress(state, data + offset);
    }
}

void digest_state_bytes(uint8_t out[DIGEST_BYTES], const uint32_t state[DIGEST_STATE_WORDS]) {
    for (int i = 0; i < DIGEST_STATE_WORDS; i++) store32_le(out + 4 * i, state[i]);
}

uint32_t name_checksum(const char* name) {
    uint8_t block[DIGEST_BLOCK_BYTES] = {};
    for (uint32_t i = 0; i < DIGEST_BLOCK_BYTES && name[i] != '\0'; i++) {
        uint8_t c = static_cast<uint8_t>(name[i]);
        if (c >= 'A' && c <= 'Z') c = static_cast<uint8_t>(c - 'A' + 'a');
        block[i] = c;
    }
    uint32_t state[DIGEST_STATE_WORDS] = {};
    block_digest(state, block, DIGEST_BLOCK_BYTES);
    return state[0];
}

bool sparse_file_checksum(const char* path, uint32_t* checksum_out) {
    // Only a regular file: a pipe or a device would make the read wait.
    uint64_t size = 0;
    char reason[FILE_REASON_SIZE];
    FILE* f = file_open_regular(path, &size, reason);
    if (!f) return false;
    // A file whose length cannot be learnt (a pipe) has no checksum, not 0.
    long long length = -1;
    if (fseek(f, 0, SEEK_END) == 0) length = ftell(f);
    // ftell fails (-1) beyond what a long holds (2 GiB where it has 32 bits):
    // a failure, not the checksum of an empty file.
    if (length < 0) {
        fclose(f);
        return false;
    }
    uint32_t state[DIGEST_STATE_WORDS] = {};
    bool ok = length >= 0;
    // The last 256 bytes or fewer never take part.
    for (long long p = 0; p + SPARSE_STRIDE < length; p += SPARSE_STRIDE) {
        uint8_t block[DIGEST_BLOCK_BYTES];
        // A block the file does not deliver (a directory reports a huge
        // length and reads nothing; a file may shrink) ends with a failure
        // rather than a made-up checksum or an endless walk.
        if (fseek(f, static_cast<long>(p), SEEK_SET) != 0 ||
            fread(block, 1, sizeof block, f) != sizeof block) {
            ok = false;
            break;
        }
        block_digest(state, block, DIGEST_BLOCK_BYTES);
    }
    fclose(f);
    if (ok) *checksum_out = state[0];
    return ok;
}
