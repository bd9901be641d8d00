/*
 * Checks Blowfish from the single block up to whole buffers. The block functions are held against
 * published vectors, and the buffer functions are then compared with the block functions, so a
 * failure in the vector test puts the buffer results in doubt too. The tests that run the cipher
 * key a BlowfishContext of their own with blowfish_set_key first, and no state passes from one
 * test to another.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "crypto/crypto.h"

namespace {

// The published vectors are stated with big-endian halves; this cipher loads
// the halves little-endian, so each 4-byte half is reversed on both sides.
void reverse_halves(uint8_t block[8]) {
    // Bytes turn round inside each half, but the halves keep their places: 4E F9 97 45 61 98 DD 78
    // becomes 45 97 F9 4E 78 DD 98 61. A second call restores the block.
    std::swap(block[0], block[3]);
    std::swap(block[1], block[2]);
    std::swap(block[4], block[7]);
    std::swap(block[5], block[6]);
}

// The bytes stand as published. The key goes to the cipher in this order, while plain and cipher
// must pass through reverse_halves first.
struct Vector {
    uint8_t key[8];
    uint8_t plain[8];
    uint8_t cipher[8];
};

// Entry 0 has to stay the all-zero vector, because the end of the vector test picks it by index.
const Vector kPublished[] = {
    {{0, 0, 0, 0, 0, 0, 0, 0},
     {0, 0, 0, 0, 0, 0, 0, 0},
     {0x4E, 0xF9, 0x97, 0x45, 0x61, 0x98, 0xDD, 0x78}},
    {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
     {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
     {0x51, 0x86, 0x6F, 0xD5, 0xB8, 0x5E, 0xCB, 0x8A}},
    {{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF},
     {0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11},
     {0x61, 0xF9, 0xC3, 0x80, 0x22, 0x81, 0xB0, 0x96}},
    {{0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10},
     {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF},
     {0x0A, 0xCE, 0xAB, 0x0F, 0xC6, 0xA0, 0xA2, 0x8D}},
};

TEST(Blowfish, PublishedVectorsHoldWithReversedHalves) {
    for (const Vector& v : kPublished) {
        BlowfishContext ctx;
        blowfish_set_key(&ctx, v.key, 8);
        uint8_t plain[8], expected[8], out[8], back[8];
        memcpy(plain, v.plain, 8);
        memcpy(expected, v.cipher, 8);
        reverse_halves(plain);
        reverse_halves(expected);
        blowfish_encrypt_block(&ctx, out, plain);
        EXPECT_EQ(0, memcmp(out, expected, 8));
        // This decrypts what the cipher just produced, so the result must match the reversed
        // plaintext, not v.plain.
        blowfish_decrypt_block(&ctx, back, out);
        EXPECT_EQ(0, memcmp(back, plain, 8));
    }
    // Big-endian halves would give the published bytes unchanged for the
    // all-zero vector; ours must not.
    BlowfishContext ctx;
    blowfish_set_key(&ctx, kPublished[0].key, 8);
    // Zero bytes read the same in either order, so a difference can come from the output order
    // alone: 45 97 F9 4E here against the published 4E F9 97 45.
    uint8_t zero[8] = {}, out[8];
    blowfish_encrypt_block(&ctx, out, zero);
    EXPECT_NE(0, memcmp(out, kPublished[0].cipher, 8));
}

// The table holds 18 subkey words, then four S-boxes of 256 words. Checking both ends of each part
// reveals a dropped or extra word that shifts the rest.
TEST(Blowfish, InitialTableIsPi) {
    EXPECT_EQ(0x243F6A88u, blowfish_init_table[0]);
    EXPECT_EQ(0x8979FB1Bu, blowfish_init_table[17]);
    EXPECT_EQ(0xD1310BA6u, blowfish_init_table[18]);                        // S0[0]
    EXPECT_EQ(0x3AC372E6u, blowfish_init_table[BLOWFISH_TABLE_WORDS - 1]);  // S3[255]
}

TEST(Blowfish, BufferRoundTripInPlaceEqualsOutOfPlace) {
    uint8_t key[16];
    for (int i = 0; i < 16; i++) key[i] = static_cast<uint8_t>(0xA0 + i);
    BlowfishContext ctx;
    blowfish_set_key(&ctx, key, 16);
    std::vector<uint8_t> plain(20480);
    for (size_t i = 0; i < plain.size(); i++) plain[i] = static_cast<uint8_t>(i * 7 + 3);

    std::vector<uint8_t> out(plain.size());
    EXPECT_EQ(20480u, blowfish_encrypt_buffer(&ctx, out.data(), plain.data(), 20480));
    // Works on a copy, since plain is still needed for the comparisons below.
    std::vector<uint8_t> in_place = plain;
    EXPECT_EQ(20480u, blowfish_encrypt_buffer(&ctx, in_place.data(), in_place.data(), 20480));
    EXPECT_EQ(out, in_place);
    // Rules out a function that merely copies its input and reports the length.
    EXPECT_NE(out, plain);
    // ECB: every block is enciphered on its own, whatever the block count.
    for (uint32_t n : {8u, 16u, 24u, 40u, 20480u - 8}) {
        // The sizes give 1, 2, 3, 5 and 2559 blocks, so both odd and even counts are covered.
        std::vector<uint8_t> buf(n);
        EXPECT_EQ(n, blowfish_encrypt_buffer(&ctx, buf.data(), plain.data(), n));
        for (uint32_t i = 0; i < n; i += 8) {
            uint8_t block[8];
            blowfish_encrypt_block(&ctx, block, plain.data() + i);
            ASSERT_EQ(0, memcmp(block, buf.data() + i, 8)) << n << " bytes, block " << i / 8;
        }
        // This overwrites the ciphertext in buf, so it has to follow the block comparison.
        EXPECT_EQ(n, blowfish_decrypt_buffer(&ctx, buf.data(), buf.data(), n));
        EXPECT_EQ(0, memcmp(buf.data(), plain.data(), n));
    }

    std::vector<uint8_t> back(plain.size());
    EXPECT_EQ(20480u, blowfish_decrypt_buffer(&ctx, back.data(), out.data(), 20480));
    EXPECT_EQ(plain, back);
    // Decrypting in place destroys the ciphertext in out, so the out-of-place call must come
    // first.
    EXPECT_EQ(20480u, blowfish_decrypt_buffer(&ctx, out.data(), out.data(), 20480));
    EXPECT_EQ(plain, out);
}

TEST(Blowfish, TrailingBytesAndShortLengthsAreLeftAlone) {
    const uint8_t key[3] = {1, 2, 3};
    BlowfishContext ctx;
    blowfish_set_key(&ctx, key, 3);
    uint8_t in[20], out[20];
    for (int i = 0; i < 20; i++) in[i] = static_cast<uint8_t>(i);
    // The input bytes are 0 to 19, so a tail copied from them could not pass for the 0xCC fill. Of
    // 20 bytes, two whole blocks are processed and 16 is returned.
    memset(out, 0xCC, sizeof out);
    EXPECT_EQ(16u, blowfish_encrypt_buffer(&ctx, out, in, 20));
    for (int i = 16; i < 20; i++) EXPECT_EQ(0xCC, out[i]);
    uint8_t back[20];
    memset(back, 0xCC, sizeof back);
    EXPECT_EQ(16u, blowfish_decrypt_buffer(&ctx, back, out, 20));
    EXPECT_EQ(0, memcmp(back, in, 16));
    for (int i = 16; i < 20; i++) EXPECT_EQ(0xCC, back[i]);

    memset(out, 0xCC, sizeof out);
    // Below 8 bytes there is no whole block. The fill is checked once after the loop, which
    // catches a write by either function at any of these lengths.
    for (uint32_t n = 0; n < 8; n++) {
        EXPECT_EQ(0u, blowfish_encrypt_buffer(&ctx, out, in, n));
        EXPECT_EQ(0u, blowfish_decrypt_buffer(&ctx, out, in, n));
    }
    for (int i = 0; i < 20; i++) EXPECT_EQ(0xCC, out[i]);
}

TEST(Blowfish, KeyLengthRules) {
    uint8_t key[80];
    for (int i = 0; i < 80; i++) key[i] = static_cast<uint8_t>(i * 13 + 1);
    // The same fill before each call gives two contexts an equal start, so a difference found by
    // same() comes from the key.
    auto keyed = [](const uint8_t* k, int32_t n) {
        BlowfishContext ctx;
        memset(&ctx, 0x55, sizeof ctx);  // earlier content is overwritten
        blowfish_set_key(&ctx, k, n);
        return ctx;
    };
    auto same = [](const BlowfishContext& a, const BlowfishContext& b) {
        return memcmp(&a, &b, sizeof a) == 0;
    };
    // Only the first 72 bytes take part.
    uint8_t other[80];
    memcpy(other, key, 80);
    // Bytes 72 and 79 are the first and last beyond the 72 that count, which is 18 subkey words of
    // 4 bytes.
    other[72] ^= 0xFF;
    other[79] ^= 0xFF;
    EXPECT_TRUE(same(keyed(key, 80), keyed(other, 80)));
    EXPECT_TRUE(same(keyed(key, 72), keyed(other, 73)));
    // Byte 71 is the last one that counts, so this flip must show.
    other[71] ^= 0xFF;
    EXPECT_FALSE(same(keyed(key, 80), keyed(other, 80)));
    // A length of 0 or less acts as the single byte key[0].
    EXPECT_TRUE(same(keyed(key, 0), keyed(key, 1)));
    // The length is signed, so -5 arrives as a negative number and not as a huge one.
    EXPECT_TRUE(same(keyed(key, -5), keyed(key, 1)));
    // A short key repeats: 16 bytes, 32 bytes (the client's key field) and a
    // key given twice over are the same context.
    uint8_t twice[32];
    memcpy(twice, key, 16);
    memcpy(twice + 16, key, 16);
    EXPECT_TRUE(same(keyed(key, 16), keyed(twice, 32)));
    // Here bytes 16 to 31 go on from the first 16 instead of repeating them: key[0] is 1 but
    // key[16] is 209.
    EXPECT_FALSE(same(keyed(key, 16), keyed(key, 32)));
}

}  // namespace
