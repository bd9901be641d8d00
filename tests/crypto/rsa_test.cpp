/*
 * Checks RSA key generation, the prime search with its sieve, and sealing and opening of padded
 * blocks. Tests that need a key generate a new one through make_keys, so they check relations and
 * result codes, not fixed key bytes. Key records hold big-endian byte arrays, which are decoded
 * into mp_ digits where arithmetic is needed. The sieve and the search are measured against a
 * plain Fermat test, and rsa_open is fed chosen blocks through the raw public operation. Buffers
 * and lengths are filled with marker values before many failing calls, to show that nothing was
 * written.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "crypto/crypto.h"

namespace {

struct KeyPair {
    RsaPublicKey pub;
    RsaPrivateKey priv;
};

// EXPECT is used because gtest's ASSERT macros need a function that returns void. A failed
// generation is therefore recorded while the test runs on. large_exponent 1 selects the exponent
// 65537 and 0 selects 3.
KeyPair make_keys(uint32_t bits, int large_exponent = 1) {
    KeyPair k;
    EXPECT_EQ(RSA_OK, rsa_generate_keys(&k.pub, &k.priv, bits, large_exponent));
    return k;
}

// The bytes are big-endian, so the first nonzero one holds the top bit. For 128 bytes with 0x20 at
// index 64 this gives 8 * 64 - 8 + 6 = 510. All zeros give 0.
uint32_t bit_length(const uint8_t* bytes, uint32_t n) {
    for (uint32_t i = 0; i < n; i++) {
        if (bytes[i]) return 8 * (n - i) - 8 + mp_digit_bits(bytes[i]);
    }
    return 0;
}

// Seals an arbitrary k-byte block (not necessarily well padded) with the raw
// public operation, so that rsa_open sees exactly that block.
std::vector<uint8_t> raw_seal(const KeyPair& k, const std::vector<uint8_t>& block) {
    // The buffer starts at the largest modulus size because the output length is known only after
    // the call. It is then cut to that length.
    std::vector<uint8_t> out(RSA_MAX_MODULUS_BYTES);
    uint32_t n = 0;
    EXPECT_EQ(RSA_OK, rsa_public_op(out.data(), &n, block.data(),
                                    static_cast<uint32_t>(block.size()), &k.pub));
    out.resize(n);
    return out;
}

TEST(Rsa, GeneratedKeysHaveTheirProperties) {
    struct Case {
        uint32_t bits;
        int large;
    };
    // 40 and 1024 are the ends of the accepted range. The 510-bit case is repeated since each run
    // makes another key.
    const Case cases[] = {{510, 1}, {510, 1}, {510, 1}, {510, 0}, {40, 1},
                          {64, 1},  {100, 0}, {511, 1}, {1024, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bits);
        KeyPair k = make_keys(c.bits, c.large);
        EXPECT_EQ(c.bits, rsa_public_bits(&k.pub));
        EXPECT_EQ(c.bits, bit_length(k.pub.modulus, RSA_MAX_MODULUS_BYTES));
        EXPECT_EQ(0, memcmp(k.priv.modulus, k.pub.modulus, RSA_MAX_MODULUS_BYTES));
        EXPECT_EQ(0, memcmp(k.priv.public_exponent, k.pub.exponent, RSA_MAX_MODULUS_BYTES));
        EXPECT_EQ(0, memcmp(k.priv.bits, k.pub.bits, 2));

        // Each field is decoded to the full MP_MAX_DIGITS width, which zero-fills the upper
        // digits, so numbers from 64-byte and 128-byte fields can be compared directly.
        const uint32_t D = MP_MAX_DIGITS;
        mp_digit n[D], e[D], d[D], p[D], q[D], dp[D], dq[D], coef[D], one[D];
        mp_decode(n, D, k.priv.modulus, 128);
        mp_decode(e, D, k.priv.public_exponent, 128);
        mp_decode(d, D, k.priv.private_exponent, 128);
        mp_decode(p, D, k.priv.prime1, 64);
        mp_decode(q, D, k.priv.prime2, 64);
        mp_decode(dp, D, k.priv.exponent1, 64);
        mp_decode(dq, D, k.priv.exponent2, 64);
        mp_decode(coef, D, k.priv.coefficient, 64);
        mp_assign_digit(one, 1, D);
        EXPECT_EQ(c.large ? 65537u : 3u, e[0]);
        EXPECT_EQ(1u, mp_digits(e, D));

        // The checks below in small numbers: p = 11, q = 5 and e = 3 give (p - 1)(q - 1) = 40 and
        // d = 27, as 3 * 27 = 81 = 2 * 40 + 1. Then dp = 27 mod 10 = 7, dq = 27 mod 4 = 3, and the
        // coefficient is 9, as 9 * 5 = 45 = 4 * 11 + 1.
        EXPECT_GE(mp_cmp(p, q, D), 0);
        mp_digit t[2 * D];
        mp_mult(t, p, q, 32);
        EXPECT_EQ(0, mp_cmp(t, n, D));
        // Cleared first because the modular calls work on 32 digits, while the comparisons with
        // one read all D.
        mp_digit r[D] = {};
        mp_mod_mult(r, coef, q, p, 32);
        EXPECT_EQ(0, mp_cmp(r, one, D));
        mp_digit pm1[D], qm1[D], phi[2 * D];
        mp_sub(pm1, p, one, D);
        mp_sub(qm1, q, one, D);
        // Each prime has at most 64 bytes, or 16 digits, so the product fits the low 32 digits
        // that are used as the modulus below.
        mp_mult(phi, pm1, qm1, 32);
        mp_mod_mult(r, e, d, phi, 32);
        EXPECT_EQ(0, mp_cmp(r, one, D));
        mp_mod(r, d, 32, pm1, 32);
        EXPECT_EQ(0, mp_cmp(r, dp, 32));
        mp_mod(r, d, 32, qm1, 32);
        EXPECT_EQ(0, mp_cmp(r, dq, 32));
    }
}

TEST(Rsa, ServerKeyRecordLayout) {
    KeyPair k = make_keys(RSA_SERVER_KEY_BITS);
    // The bit count is stored low byte first: 0x01FE = 510.
    EXPECT_EQ(0xFE, k.pub.bits[0]);
    EXPECT_EQ(0x01, k.pub.bits[1]);
    for (int i = 0; i < 64; i++) EXPECT_EQ(0, k.pub.modulus[i]);
    // 510 bits are 63 full bytes and 6 more bits, so the top byte lies between 0x20 and 0x3F.
    EXPECT_GE(k.pub.modulus[64], 0x20);
    EXPECT_LE(k.pub.modulus[64], 0x3F);
    for (int i = 0; i < 125; i++) EXPECT_EQ(0, k.pub.exponent[i]);
    EXPECT_EQ(0x01, k.pub.exponent[125]);
    EXPECT_EQ(0x00, k.pub.exponent[126]);
    EXPECT_EQ(0x01, k.pub.exponent[127]);
    // The records are read as raw bytes, so their fields must follow each other without gaps.
    // After 2 bytes of length come fields of 128 bytes. In the private record three of these put
    // prime1 at 2 + 3 * 128 = 386, and four 64-byte fields later the coefficient is at 642.
    const uint8_t* raw = reinterpret_cast<const uint8_t*>(&k.pub);
    EXPECT_EQ(0, memcmp(raw + 2, k.pub.modulus, 128));
    EXPECT_EQ(0, memcmp(raw + 130, k.pub.exponent, 128));
    const uint8_t* raw_priv = reinterpret_cast<const uint8_t*>(&k.priv);
    EXPECT_EQ(0, memcmp(raw_priv + 386, k.priv.prime1, 64));
    EXPECT_EQ(0, memcmp(raw_priv + 642, k.priv.coefficient, 64));
}

TEST(Rsa, GenerationRejectsOutOfRangeLengthsWithoutWriting) {
    RsaPublicKey pub;
    RsaPrivateKey priv;
    memset(&pub, 0x5A, sizeof pub);
    memset(&priv, 0x5A, sizeof priv);
    // 39 and 1025 lie just outside the accepted range. The first byte of pub and the last byte of
    // priv must still hold the filler afterwards.
    for (uint32_t bits : {0u, 39u, 1025u, 4096u}) {
        EXPECT_EQ(RSA_ERR_MODULUS_BITS, rsa_generate_keys(&pub, &priv, bits, 1));
    }
    EXPECT_EQ(0x5A, pub.bits[0]);
    EXPECT_EQ(0x5A, priv.coefficient[63]);
}

TEST(Rsa, PrimeSearchFailsPastTheTopOfItsRange) {
    // Only 25 and 27 are odd in [24, 28]; neither passes.
    mp_digit lo[1] = {24}, hi[1] = {28}, prime[1] = {77};
    EXPECT_EQ(RSA_ERR_PRIME_SEARCH, rsa_prime_search(prime, lo, hi, 1));
    EXPECT_EQ(77u, prime[0]);
    // With the limit raised to 31 the primes 29 and 31 come into range. The call takes no start
    // value, so either one is accepted.
    mp_digit lo2[1] = {24}, hi2[1] = {31};
    EXPECT_EQ(RSA_OK, rsa_prime_search(prime, lo2, hi2, 1));
    EXPECT_TRUE(prime[0] == 29 || prime[0] == 31);
}

// The Fermat test to base 2 through the general exponentiation.
bool fermat_passes(const mp_digit* v, uint32_t digits) {
    mp_digit two[MP_MAX_DIGITS], t[MP_MAX_DIGITS];
    mp_assign_digit(two, 2, digits);
    mp_mod_exp(t, two, v, digits, v, digits);
    return mp_cmp(t, two, digits) == 0;
}

typedef std::vector<mp_digit> Num;

// Start values of sieve windows: the small numbers with the pseudoprimes 341,
// 561, 645, 1105 and 2047 (which the test passes and the sieve must keep),
// windows that cross 2^32 and 2^64, and numbers of a 510-bit key's primes.
std::vector<Num> sieve_starts() {
    Num big(8, 0);
    for (uint32_t i = 0; i < 8; i++) big[i] = 0x9E3779B9u * (i + 1);
    big[7] |= 0xC0000000u;
    big[0] |= 1;
    Num big2 = big;
    big2[3] ^= 0x5A5A5A5Au;
    // Every start is odd, and steps of 2 keep it so. The zero top digit takes the carry: from
    // 0xFFFFFFFF - 600, candidate 301 is the first past 2^32, and in the next start candidate 512
    // is the first past 2^64.
    return {Num{1}, Num{339}, Num{2045}, Num{0xFFFFFFFFu - 600, 0},
            Num{0xFFFFFFFFu - 1022, 0xFFFFFFFFu, 0}, big, big2};
}

TEST(Rsa, SieveDropsOnlyCandidatesTheTestRejects) {
    for (const Num& start : sieve_starts()) {
        const uint32_t digits = static_cast<uint32_t>(start.size());
        SCOPED_TRACE(testing::Message() << digits << " digits from " << start[0]);
        // One flag per odd candidate: rejected[j] stands for start + 2 * j, and v below moves in
        // step with j.
        uint8_t rejected[RSA_SIEVE_WINDOW];
        rsa_sieve_window(rejected, RSA_SIEVE_WINDOW, start.data(), digits);
        Num v = start, two(digits, 0);
        two[0] = 2;
        uint32_t dropped = 0, passed = 0;
        for (uint32_t j = 0; j < RSA_SIEVE_WINDOW; j++) {
            const bool passes = fermat_passes(v.data(), digits);
            // The check runs one way. A dropped candidate must fail the test, but a kept one may
            // fail too, since the sieve merely saves work.
            if (rejected[j]) {
                EXPECT_FALSE(passes) << "candidate " << j;
            }
            dropped += rejected[j];
            passed += passes ? 1 : 0;
            mp_add(v.data(), v.data(), two.data(), digits);
        }
        EXPECT_GT(passed, 0u);
        // About 7 in 10 odd candidates have a small factor that fails them.
        EXPECT_GT(dropped, RSA_SIEVE_WINDOW / 2);
    }
    // The window from 1 keeps 3, 341 and 2047 (j = 1, 170, 1023).
    uint8_t rejected[RSA_SIEVE_WINDOW];
    mp_digit one[1] = {1};
    rsa_sieve_window(rejected, RSA_SIEVE_WINDOW, one, 1);
    // j is (value - 1) / 2, so 341 is at 170 and 15 at 7. The OR is 0 only if all three are kept,
    // and the AND below is 1 only if both are dropped. 3 must survive although it is divisible by
    // a small prime, namely itself.
    EXPECT_EQ(0, rejected[1] | rejected[170] | rejected[1023]);
    EXPECT_EQ(1, rejected[7] & rejected[10]);  // 15 and 21
}

TEST(Rsa, SievedSearchStopsWhereTheTestAloneStops) {
    for (const Num& start : sieve_starts()) {
        const uint32_t digits = static_cast<uint32_t>(start.size());
        // hi is the largest number of this width, so the limit does not end the search early. The
        // loop finds the first candidate that passes with no sieve at all. From 339 that is 341,
        // and from 2045 it is 2047, so a sieve that dropped these pseudoprimes would make the
        // search stop elsewhere.
        Num hi(digits, 0xFFFFFFFFu), expected = start, two(digits, 0);
        two[0] = 2;
        while (!fermat_passes(expected.data(), digits)) {
            mp_add(expected.data(), expected.data(), two.data(), digits);
        }
        // Windows of 1, 2 and 7 sieve again every few candidates.
        for (uint32_t window : {1u, 2u, 7u, RSA_SIEVE_WINDOW}) {
            SCOPED_TRACE(testing::Message() << digits << " digits from " << start[0] << ", window "
                                            << window);
            Num prime(digits, 0);
            EXPECT_EQ(RSA_OK, rsa_prime_search_from(prime.data(), start.data(), hi.data(),
                                                    digits, window));
            EXPECT_EQ(expected, prime);
        }
    }
    // 25 and 27 fail; the search stops at hi = 28 and writes nothing.
    for (uint32_t window : {1u, 2u, RSA_SIEVE_WINDOW}) {
        mp_digit start[1] = {25}, hi[1] = {28}, prime[1] = {77};
        EXPECT_EQ(RSA_ERR_PRIME_SEARCH, rsa_prime_search_from(prime, start, hi, 1, window));
        EXPECT_EQ(77u, prime[0]);
    }
}

TEST(Rsa, SealOpenRoundTripsEveryLength) {
    KeyPair k = make_keys(RSA_SERVER_KEY_BITS);
    const uint32_t kb = 64;
    for (uint32_t len = 1; len <= kb - RSA_PADDING_OVERHEAD; len++) {
        std::vector<uint8_t> in(len);
        // The data may contain zero bytes: at len 34, in[6] is 6 * 37 + 34 = 256, stored as 0.
        // Opening must therefore end the padding at the first zero and keep later ones.
        for (uint32_t i = 0; i < len; i++) in[i] = static_cast<uint8_t>(i * 37 + len);
        uint8_t sealed[RSA_MAX_MODULUS_BYTES];
        uint32_t sealed_len = 0;
        ASSERT_EQ(RSA_OK, rsa_seal(sealed, &sealed_len, in.data(), len, &k.pub));
        // The sealed length is the modulus length, 64 bytes, however short the input is.
        ASSERT_EQ(kb, sealed_len);
        uint8_t opened[RSA_MAX_MODULUS_BYTES];
        uint32_t opened_len = 0;
        ASSERT_EQ(RSA_OK, rsa_open(opened, &opened_len, sealed, sealed_len, &k.priv));
        ASSERT_EQ(len, opened_len);
        EXPECT_EQ(0, memcmp(opened, in.data(), len));
    }
    // The padding is random: two seals of the same input differ.
    uint8_t in[44] = {1, 2, 3}, a[128], b[128];
    uint32_t la, lb;
    ASSERT_EQ(RSA_OK, rsa_seal(a, &la, in, 44, &k.pub));
    ASSERT_EQ(RSA_OK, rsa_seal(b, &lb, in, 44, &k.pub));
    EXPECT_NE(0, memcmp(a, b, la));
}

TEST(Rsa, RawOperationsAreInverse) {
    KeyPair k = make_keys(RSA_SERVER_KEY_BITS);
    for (int round = 0; round < 20; round++) {
        uint8_t m[64];
        for (int i = 0; i < 64; i++) m[i] = static_cast<uint8_t>(round * 11 + i * 7);
        // The top byte is at most 0x1F and the modulus starts with at least 0x20, so m is always
        // smaller and comes back unchanged. Round 0 has a leading zero byte, which the private
        // operation must restore.
        m[0] = static_cast<uint8_t>(round & 0x1F);  // below the modulus
        uint8_t c[128], back[128];
        uint32_t lc, lb;
        ASSERT_EQ(RSA_OK, rsa_public_op(c, &lc, m, 64, &k.pub));
        ASSERT_EQ(RSA_OK, rsa_private_op(back, &lb, c, lc, &k.priv));
        EXPECT_EQ(0, memcmp(back, m, 64));
    }
}

TEST(Rsa, SealResultCodes) {
    KeyPair k = make_keys(RSA_SERVER_KEY_BITS);
    uint8_t in[128] = {7};
    uint8_t out[128];
    memset(out, 0xEE, sizeof out);
    uint32_t out_len = 12345;

    // k - 11 bytes leave exactly 8 padding bytes.
    ASSERT_EQ(RSA_OK, rsa_seal(out, &out_len, in, 53, &k.pub));
    uint8_t block[128];
    uint32_t block_len;
    ASSERT_EQ(RSA_OK, rsa_private_op(block, &block_len, out, out_len, &k.priv));
    EXPECT_EQ(0x00, block[0]);
    EXPECT_EQ(0x02, block[1]);
    for (int i = 2; i < 10; i++) EXPECT_NE(0, block[i]);
    EXPECT_EQ(0x00, block[10]);

    memset(out, 0xEE, sizeof out);
    out_len = 12345;
    EXPECT_EQ(RSA_ERR_SEAL_LENGTH, rsa_seal(out, &out_len, in, 54, &k.pub));
    EXPECT_EQ(12345u, out_len);
    EXPECT_EQ(0xEE, out[0]);

    // A client key below 433 bits cannot carry the 44-byte key block.
    RsaPublicKey small = k.pub;
    // The block size comes from the bits field, rounded up to bytes. 432 bits are 54 bytes and
    // leave 43 for data; 433 bits round up to 55 and leave exactly 44.
    store16_le(small.bits, 432);
    EXPECT_EQ(RSA_ERR_SEAL_LENGTH, rsa_seal(out, &out_len, in, 44, &small));
    store16_le(small.bits, 433);
    EXPECT_EQ(RSA_OK, rsa_seal(out, &out_len, in, 44, &small));
    EXPECT_EQ(55u, out_len);

    // A record above 1024 bits is refused, whatever the input length.
    RsaPublicKey huge = k.pub;
    store16_le(huge.bits, 1025);
    out_len = 12345;
    EXPECT_EQ(RSA_ERR_SEAL_LENGTH, rsa_seal(out, &out_len, in, 1, &huge));
    // The largest value the field can hold. Rounding it up to bytes in 16-bit arithmetic would
    // wrap: 65535 + 7 becomes 6.
    store16_le(huge.bits, 0xFFFF);
    EXPECT_EQ(RSA_ERR_SEAL_LENGTH, rsa_seal(out, &out_len, in, 1, &huge));
    EXPECT_EQ(12345u, out_len);

    // A modulus below the padded block: 0x00 0x01 ... < 0x00 0x02 ...
    RsaPublicKey low = k.pub;
    low.modulus[64] = 0x00;
    low.modulus[65] = 0x01;
    memset(out, 0xEE, sizeof out);
    EXPECT_EQ(RSA_ERR_PUBLIC_INPUT, rsa_seal(out, &out_len, in, 44, &low));
    EXPECT_EQ(12345u, out_len);
    EXPECT_EQ(0xEE, out[0]);
    // A record whose bits promise more bytes than its modulus has.
    RsaPublicKey wide = k.pub;
    // The block grows to 128 bytes and its 0x02 stands for about 2^1009, far above the 510-bit
    // modulus, so the number is refused.
    store16_le(wide.bits, 1024);
    EXPECT_EQ(RSA_ERR_PUBLIC_INPUT, rsa_seal(out, &out_len, in, 44, &wide));
    RsaPublicKey zero = k.pub;
    // No number is below a zero modulus, so the range check has to refuse every block.
    memset(zero.modulus, 0, sizeof zero.modulus);
    EXPECT_EQ(RSA_ERR_PUBLIC_INPUT, rsa_seal(out, &out_len, in, 44, &zero));
}

TEST(Rsa, OpenResultCodes) {
    KeyPair k = make_keys(RSA_SERVER_KEY_BITS);
    const uint32_t kb = 64;
    // Opens the input with the private key and returns the result code. On each failure it also
    // checks that the first output byte is untouched; len_out is left for the caller to judge.
    auto open_code = [&](const std::vector<uint8_t>& input, uint32_t* len_out) {
        uint8_t out[128];
        memset(out, 0xEE, sizeof out);
        RsaResult r =
            rsa_open(out, len_out, input.data(), static_cast<uint32_t>(input.size()), &k.priv);
        if (r != RSA_OK) {
            EXPECT_EQ(0xEE, out[0]);
        }
        return r;
    };
    // Builds 0x00 0x02, the given count of 0x42 bytes, a 0x00 separator and data of 0x42 up to 64
    // bytes. The data length is 64 - 3 - padding: 53 for 8, 54 for 7 and 61 for 0.
    auto padded = [&](uint32_t padding) {
        std::vector<uint8_t> b(kb, 0x42);
        b[0] = 0x00;
        b[1] = 0x02;
        b[2 + padding] = 0x00;
        return b;
    };
    uint32_t len = 0;
    EXPECT_EQ(RSA_OK, open_code(raw_seal(k, padded(8)), &len));
    EXPECT_EQ(kb - 11, len);

    // One byte too many is refused for its length, even though the number itself is 0.
    EXPECT_EQ(RSA_ERR_OPEN_LENGTH, open_code(std::vector<uint8_t>(kb + 1, 0), &len));

    // These inputs have the right length but are not below the modulus: the first equals it, the
    // second exceeds it.
    std::vector<uint8_t> modulus(k.pub.modulus + 64, k.pub.modulus + 128);
    EXPECT_EQ(RSA_ERR_BAD_BLOCK, open_code(modulus, &len));
    std::vector<uint8_t> all_ones(kb, 0xFF);
    EXPECT_EQ(RSA_ERR_BAD_BLOCK, open_code(all_ones, &len));

    std::vector<uint8_t> type1 = padded(8);
    type1[1] = 0x01;
    EXPECT_EQ(RSA_ERR_BAD_BLOCK, open_code(raw_seal(k, type1), &len));
    std::vector<uint8_t> lead = padded(8);
    // 0x01 in the top byte is still below the modulus, whose top byte is at least 0x20, so the raw
    // public operation accepts this block and rsa_open gets to see it.
    lead[0] = 0x01;
    EXPECT_EQ(RSA_ERR_BAD_BLOCK, open_code(raw_seal(k, lead), &len));

    // The only zero after the padding is the last byte.
    std::vector<uint8_t> no_sep(kb, 0x42);
    no_sep[0] = 0x00;
    no_sep[1] = 0x02;
    no_sep[kb - 1] = 0x00;
    // A separator in the last position leaves no data and counts as none, the same result as a
    // block with no zero byte at all.
    EXPECT_EQ(RSA_ERR_NO_SEPARATOR, open_code(raw_seal(k, no_sep), &len));
    no_sep[kb - 1] = 0x01;
    EXPECT_EQ(RSA_ERR_NO_SEPARATOR, open_code(raw_seal(k, no_sep), &len));
    // A zero just before the last byte gives one byte of data.
    no_sep[kb - 2] = 0x00;
    EXPECT_EQ(RSA_OK, open_code(raw_seal(k, no_sep), &len));
    EXPECT_EQ(1u, len);

    // Reset so that the next check proves the call wrote it. Short padding is an error that still
    // reports the data length, so a caller must go by the result code and not by a nonzero length.
    len = 0;
    EXPECT_EQ(RSA_ERR_SHORT_PADDING, open_code(raw_seal(k, padded(7)), &len));
    EXPECT_EQ(kb - 10, len);
    EXPECT_EQ(RSA_ERR_SHORT_PADDING, open_code(raw_seal(k, padded(0)), &len));
    EXPECT_EQ(kb - 3, len);

    // A shorter input is a number with leading zero bytes.
    std::vector<uint8_t> sealed = raw_seal(k, padded(20));
    size_t zeros = 0;
    while (zeros < sealed.size() && sealed[zeros] == 0) zeros++;
    // If the sealed number happens to have no leading zero byte, nothing is cut and this is a
    // plain open. Either way 20 padding bytes leave 64 - 23 = 41 bytes of data.
    std::vector<uint8_t> trimmed(sealed.begin() + static_cast<long>(zeros), sealed.end());
    EXPECT_EQ(RSA_OK, open_code(trimmed, &len));
    EXPECT_EQ(kb - 23, len);
}

}  // namespace
