/*
 * Pins the block digest and the checksums built on it for names and files. block_digest mixes
 * 64-byte blocks into a four-word state that the caller supplies and that carries over between
 * calls, so the tests can rebuild a longer digest one block at a time. The file tests use this to
 * compute the expected first word themselves. Failing calls must return false and leave the output
 * as it was.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "crypto/crypto.h"
#include "sim/test_support.h"

namespace {

TEST(BlockDigest, ReferenceValues) {
    uint8_t abc[64] = {'a', 'b', 'c'};
    // The state starts at zero, not at the MD5 initial values, so the result is not the MD5 of the
    // same block.
    uint32_t s[4] = {};
    block_digest(s, abc, 64);
    EXPECT_EQ(0x48533832u, s[0]);
    EXPECT_EQ(0x2cd3f884u, s[1]);
    EXPECT_EQ(0x58fb6868u, s[2]);
    EXPECT_EQ(0x07e29270u, s[3]);
    uint8_t bytes[16];
    // Each word is written low byte first: 0x48533832 becomes 32 38 53 48.
    digest_state_bytes(bytes, s);
    const uint8_t expected_bytes[16] = {0x32, 0x38, 0x53, 0x48, 0x84, 0xf8, 0xd3, 0x2c,
                                        0x68, 0x68, 0xfb, 0x58, 0x70, 0x92, 0xe2, 0x07};
    EXPECT_EQ(0, memcmp(bytes, expected_bytes, 16));

    uint8_t hundred[100];
    for (int i = 0; i < 100; i++) hundred[i] = static_cast<uint8_t>(i);
    uint32_t t[4] = {};
    // The second block cannot start at 64, as it would run past byte 99. It starts at 64 mod 37 =
    // 27 and overlaps the first.
    block_digest(t, hundred, 100);
    EXPECT_EQ(0xe9baae25u, t[0]);
    EXPECT_EQ(0x40dbc401u, t[1]);
    EXPECT_EQ(0x222b7d61u, t[2]);
    EXPECT_EQ(0x8b065921u, t[3]);
}

// From the MD5 initial values over a padded message, the compression
// function alone gives MD5: this pins every constant and shift.
TEST(BlockDigest, CompressionIsThatOfMd5) {
    // block_digest adds no padding of its own, so the MD5 padding is laid out by hand: 0x80 after
    // the message, zeros, then the bit length 3 * 8 = 24 at byte 56.
    uint8_t block[64] = {'a', 'b', 'c', 0x80};
    block[56] = 24;  // message length in bits
    uint32_t s[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
    block_digest(s, block, 64);
    uint8_t md5[16];
    digest_state_bytes(md5, s);
    const uint8_t expected[16] = {0x90, 0x01, 0x50, 0x98, 0x3c, 0xd2, 0x4f, 0xb0,
                                  0xd6, 0x96, 0x3f, 0x7d, 0x28, 0xe1, 0x7f, 0x72};
    EXPECT_EQ(0, memcmp(md5, expected, 16));
}

TEST(BlockDigest, BlockPlacement) {
    std::vector<uint8_t> data(200);
    // The factor 31 is odd, so the pattern repeats only after 256 bytes. No two of the 200 bytes
    // are equal, and a block taken from a wrong start has different content.
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i * 31 + 5);
    // starts has one entry for each 64 bytes, rounded up. For length 200 the modulus is 137, so
    // block 3 starts at 192 - 137 = 55; for 129 it is 66, and block 2 starts at 128 - 66 = 62.
    struct Case {
        uint32_t length;
        std::vector<uint32_t> starts;
    };
    // Block k starts at (64 k) mod (length - 63).
    const Case cases[] = {
        {64, {0}},      {65, {0, 0}},       {100, {0, 27}},
        {128, {0, 64}}, {129, {0, 64, 62}}, {200, {0, 64, 128, 55}},
    };
    for (const Case& c : cases) {
        uint32_t whole[4] = {};
        block_digest(whole, data.data(), c.length);
        uint32_t step[4] = {};
        for (uint32_t start : c.starts) block_digest(step, data.data() + start, 64);
        EXPECT_EQ(0, memcmp(whole, step, sizeof whole)) << "length " << c.length;
    }
    // Bytes after the last block do not count: for 100 bytes, 91..99.
    uint32_t a[4] = {}, b[4] = {};
    block_digest(a, data.data(), 100);
    data[95] ^= 1;
    data[99] ^= 1;
    block_digest(b, data.data(), 100);
    EXPECT_EQ(0, memcmp(a, b, sizeof a));
    data[90] ^= 1;
    block_digest(b, data.data(), 100);
    EXPECT_NE(0, memcmp(a, b, sizeof a));
}

// The value for "abc" is word A of the zero-filled 64-byte block in ReferenceValues. '[' and '{'
// differ by 0x20 just as 'A' and 'a' do, so folding by that bit alone would wrongly join them.
TEST(NameChecksum, FoldsCaseAndUsesFirst64Bytes) {
    EXPECT_EQ(0x48533832u, name_checksum("abc"));
    EXPECT_EQ(0x48533832u, name_checksum("ABC"));
    EXPECT_NE(name_checksum("abc"), name_checksum("abd"));
    // Only A..Z fold: other bytes are kept as they are.
    EXPECT_NE(name_checksum("[bc"), name_checksum("{bc"));
    std::string seventy;
    for (int i = 0; i < 70; i++) seventy += static_cast<char>('a' + i % 26);
    EXPECT_EQ(name_checksum(seventy.substr(0, 64).c_str()), name_checksum(seventy.c_str()));
    std::string upper = seventy;
    for (char& ch : upper) ch = static_cast<char>(ch - 'a' + 'A');
    // Position 66 held 'O', but it lies past the first 64 bytes and must not matter.
    upper[66] = 'x';
    EXPECT_EQ(name_checksum(seventy.c_str()), name_checksum(upper.c_str()));
    // With 63 characters, byte 63 is missing, which shows that the 64th still counts.
    EXPECT_NE(name_checksum(seventy.substr(0, 63).c_str()), name_checksum(seventy.c_str()));
}

TEST(SparseFileChecksum, DependsOnEveryFourthBlockBeforeTheLast256Bytes) {
    ScratchDir dir;
    auto file_of = [](size_t n, int salt) {
        std::string s(n, '\0');
        for (size_t i = 0; i < n; i++) s[i] = static_cast<char>(i * 17 + salt);
        return s;
    };
    auto checksum = [](const std::string& content) {
        write_file("model.mdl", content);
        // The odd start value exposes a call that returns true without storing a sum, which
        // matters most where 0 is expected.
        uint32_t sum = 0xDEADBEEF;
        EXPECT_TRUE(sparse_file_checksum("model.mdl", &sum));
        return sum;
    };
    EXPECT_EQ(0u, checksum(""));
    EXPECT_EQ(0u, checksum(file_of(100, 1)));
    EXPECT_EQ(0u, checksum(file_of(256, 1)));

    // 257 bytes: word A of the digest of bytes 0..63 only.
    std::string f257 = file_of(257, 1);
    // A block at a multiple of 256 counts while its offset is below the size minus 256. At 257
    // bytes that limit is 1, so offset 0 counts; at 512 it is 256, so offset 256 does not yet.
    uint32_t s[4] = {};
    block_digest(s, reinterpret_cast<const uint8_t*>(f257.data()), 64);
    EXPECT_EQ(s[0], checksum(f257));
    std::string changed = f257;
    // These are the first byte after the hashed block and the last byte of the file.
    changed[64] ^= 1;
    changed[256] ^= 1;
    EXPECT_EQ(s[0], checksum(changed));
    EXPECT_EQ(s[0], checksum(f257.substr(0, 64) + std::string(448, 'z')));  // 512 bytes

    // 513 bytes: bytes 0..63 and 256..319.
    std::string f513 = file_of(513, 2);
    // The limit is now 257, so offset 256 counts too. Both calls share t, and their order matters.
    uint32_t t[4] = {};
    block_digest(t, reinterpret_cast<const uint8_t*>(f513.data()), 64);
    block_digest(t, reinterpret_cast<const uint8_t*>(f513.data()) + 256, 64);
    EXPECT_EQ(t[0], checksum(f513));
    changed = f513;
    changed[320] ^= 1;
    changed[512] ^= 1;
    EXPECT_EQ(t[0], checksum(changed));
    // Byte 300 lies inside the second block, 256 to 319, so this change must show.
    changed[300] ^= 1;
    EXPECT_NE(t[0], checksum(changed));

    uint32_t untouched = 7;
    EXPECT_FALSE(sparse_file_checksum("missing.mdl", &untouched));
    EXPECT_EQ(7u, untouched);
    // A directory opens, claims an endless length and reads nothing.
    EXPECT_FALSE(sparse_file_checksum(dir.path.c_str(), &untouched));
    EXPECT_EQ(7u, untouched);
    EXPECT_FALSE(module_checksum(dir.path.c_str(), &untouched));
#ifndef _WIN32
    // A pipe opens and reads, but has no length to seek to: no checksum.
    ASSERT_EQ(mkfifo("pipe.mdl", 0600), 0);
    int writer = open("pipe.mdl", O_RDWR | O_NONBLOCK);  // so that the open for reading does not wait
    ASSERT_GE(writer, 0);
    // The data has to be there before the call, since a read from an empty pipe with an open
    // writer would wait. The refusal then comes from the missing length, not from a lack of bytes.
    ASSERT_EQ(write(writer, std::string(2000, 'x').data(), 2000), 2000);
    EXPECT_FALSE(sparse_file_checksum("pipe.mdl", &untouched));
    EXPECT_EQ(7u, untouched);
    close(writer);
#endif
}

}  // namespace
