/*
 * Checks the mp_ routines on numbers held as arrays of 32-bit digits, least significant digit
 * first. Small fixed cases pin down digit order, carries, borrows, ignored shifts and zero widths.
 * Larger cases draw random operands and compare each result with one reached another way: division
 * by multiplying back, exponentiation by a bit-by-bit loop, the one-digit remainder by the
 * full-width one, and an inverse by its product. The generators have fixed seeds and are local to
 * their tests, so a failure repeats with the same operands, but adding or moving a draw changes
 * the numbers after it.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "crypto/crypto.h"

namespace {

// The mp_ calls get bare pointers and a digit count, so a Num must be sized to the full width
// before its data() is passed. Comparing two Nums compares their sizes as well as their digits.
typedef std::vector<mp_digit> Num;

// Needs significant <= digits. The digits above significant stay zero, and the highest drawn digit
// is forced nonzero, so mp_digits of the result is exactly significant.
Num random_num(std::mt19937& rng, uint32_t digits, uint32_t significant) {
    Num a(digits, 0);
    for (uint32_t i = 0; i < significant; i++) a[i] = rng();
    if (significant > 0 && a[significant - 1] == 0) a[significant - 1] = 1;
    return a;
}

// b^c mod d by one bit at a time with mp_mod_mult: slow, but independent of
// the exponentiation's windows and of its Montgomery path.
Num slow_mod_exp(const Num& b, const Num& c, const Num& d, uint32_t digits) {
    Num result(digits, 0), base(digits, 0);
    mp_assign_digit(result.data(), 1, digits);
    mp_mod(base.data(), b.data(), digits, d.data(), digits);
    uint32_t cd = mp_digits(c.data(), static_cast<uint32_t>(c.size()));
    // Walks the exponent from its lowest bit while base runs through b, b^2, b^4 and so on. For c
    // = 5, binary 101, bits 0 and 2 multiply in b and b^4, which gives b^5.
    for (uint32_t i = 0; i < 32 * cd; i++) {
        if ((c[i / 32] >> (i % 32)) & 1) {
            mp_mod_mult(result.data(), result.data(), base.data(), d.data(), digits);
        }
        mp_mod_mult(base.data(), base.data(), base.data(), d.data(), digits);
    }
    // With a zero exponent the loop does not run and the result stays a plain 1, not reduced by d.
    if (cd > 0) mp_mod(result.data(), result.data(), digits, d.data(), digits);
    return result;
}

TEST(Mp, DecodeEncodeWidths) {
    uint8_t bytes[128];
    for (int i = 0; i < 128; i++) bytes[i] = static_cast<uint8_t>(i + 1);
    mp_digit a[MP_MAX_DIGITS];
    // The filler makes an unwritten digit show. 128 bytes fill 32 digits, so the 33rd, a[32], must
    // be cleared by the decode. The bytes are big-endian: the last four, 0x7D to 0x80, become
    // a[0].
    memset(a, 0xAB, sizeof a);
    mp_decode(a, 33, bytes, 128);
    EXPECT_EQ(0u, a[32]);
    EXPECT_EQ(0x7D7E7F80u, a[0]);
    EXPECT_EQ(0x01020304u, a[31]);

    const uint8_t three[3] = {0x11, 0x22, 0x33};
    mp_decode(a, 1, three, 3);
    EXPECT_EQ(0x00112233u, a[0]);
    // Five bytes do not fit one digit: the leading 0x99 is dropped and the low four bytes stay.
    const uint8_t five[5] = {0x99, 0x11, 0x22, 0x33, 0x44};
    mp_decode(a, 1, five, 5);
    EXPECT_EQ(0x11223344u, a[0]);

    mp_digit sixteen[16];
    for (int i = 0; i < 16; i++) sixteen[i] = 0x01010101u * static_cast<mp_digit>(i + 1);
    uint8_t out[128];
    memset(out, 0xEE, sizeof out);
    // 16 digits are 64 bytes, so a 128-byte output is zero in its first half and holds the number
    // in its second.
    mp_encode(out, 128, sixteen, 16);
    for (int i = 0; i < 64; i++) EXPECT_EQ(0, out[i]);
    mp_digit back[16];
    mp_decode(back, 16, out + 64, 64);
    EXPECT_EQ(0, memcmp(back, sixteen, sizeof back));
    // An output that is too short keeps the low-order bytes, here the lower half of 0x01010101.
    uint8_t two[2];
    mp_encode(two, 2, sixteen, 16);
    EXPECT_EQ(0x01, two[0]);
    EXPECT_EQ(0x01, two[1]);
}

TEST(Mp, SmallOperations) {
    // The two numbers differ only in their top digit, so a comparison over 3 digits finds them
    // equal. At width 0 any two numbers are equal and zero.
    mp_digit a[4] = {1, 2, 3, 4}, b[4] = {1, 2, 3, 5};
    EXPECT_EQ(0, mp_cmp(a, b, 0));
    EXPECT_TRUE(mp_is_zero(a, 0));
    EXPECT_EQ(-1, mp_cmp(a, b, 4));
    EXPECT_EQ(1, mp_cmp(b, a, 4));
    EXPECT_EQ(0, mp_cmp(a, b, 3));
    EXPECT_EQ(4u, mp_digits(a, 4));
    mp_digit z[3] = {5, 0, 0};
    EXPECT_EQ(1u, mp_digits(z, 3));
    EXPECT_FALSE(mp_is_zero(z, 3));

    // Subtracting the larger number wraps with borrow 1.
    mp_digit d[4];
    EXPECT_EQ(1u, mp_sub(d, a, b, 4));
    EXPECT_EQ(0xFFFFFFFFu, d[3]);
    EXPECT_EQ(0u, d[0]);
    // Adding b back in place undoes the wrapped subtraction: the carry out cancels the earlier
    // borrow and a returns.
    EXPECT_EQ(1u, mp_add(d, d, b, 4));
    EXPECT_EQ(0, mp_cmp(d, a, 4));

    mp_digit all[2] = {0xFFFFFFFFu, 0xFFFFFFFFu}, one[2] = {1, 0}, r[2];
    EXPECT_EQ(1u, mp_add(r, all, one, 2));
    EXPECT_TRUE(mp_is_zero(r, 2));

    // Shifting left by 1 moves the top bit of s[0] into the bottom of r[1], making 0x80000001. The
    // second shift, in place, pushes that digit's top bit out as the returned 1. A right shift
    // returns the lost bit at the top of a digit, hence 0x80000000.
    mp_digit s[2] = {0x80000001u, 0x40000000u};
    EXPECT_EQ(0u, mp_lshift(r, s, 1, 2));
    EXPECT_EQ(0x00000002u, r[0]);
    EXPECT_EQ(0x80000001u, r[1]);
    EXPECT_EQ(0x1u, mp_lshift(r, r, 1, 2));
    EXPECT_EQ(0x80000000u, mp_rshift(r, s, 1, 2));
    EXPECT_EQ(0x40000000u, r[0]);
    EXPECT_EQ(0x20000000u, r[1]);
    // Shifts of 32 or more return 0 and leave the output alone, so keep still holds its 7.
    mp_digit keep[2] = {7, 7};
    EXPECT_EQ(0u, mp_lshift(keep, s, 32, 2));
    EXPECT_EQ(0u, mp_rshift(keep, s, 40, 2));
    EXPECT_EQ(7u, keep[0]);

    mp_assign_pow2(r, 33, 2);
    EXPECT_EQ(0u, r[0]);
    EXPECT_EQ(2u, r[1]);
    EXPECT_EQ(0u, mp_digit_bits(0));
    EXPECT_EQ(1u, mp_digit_bits(1));
    EXPECT_EQ(32u, mp_digit_bits(0x80000000u));

    mp_digit m[4], x[2] = {0xFFFFFFFFu, 0xFFFFFFFFu};
    mp_mult(m, x, x, 2);  // (2^64 - 1)^2 = 2^128 - 2^65 + 1
    EXPECT_EQ(1u, m[0]);
    EXPECT_EQ(0u, m[1]);
    EXPECT_EQ(0xFFFFFFFEu, m[2]);
    EXPECT_EQ(0xFFFFFFFFu, m[3]);
}

TEST(Mp, DivisionIdentity) {
    std::mt19937 rng(1234);
    struct Case {
        uint32_t c_digits, c_sig, d_digits, d_sig;
        mp_digit d_top;  // 0: random
    };
    // Where c_sig is below d_sig the quotient is 0 and the remainder is c itself, also with a
    // divisor array wider than c. d_top pins the divisor's leading digit to edge values: 1 has 31
    // leading zero bits, 0x80000000 has none, and 0xFFFFFFFF is the largest.
    const Case cases[] = {
        {66, 66, 33, 33, 0},
        {32, 32, 16, 16, 0},
        {16, 16, 8, 8, 0xFFFFFFFFu},
        {16, 16, 16, 1, 0},
        {8, 8, 8, 1, 0xFFFFFFFFu},
        {4, 2, 8, 5, 0},
        {2, 2, 8, 5, 0},
        {1, 1, 33, 33, 0},
        {33, 20, 33, 17, 1},
        {66, 66, 33, 32, 0x80000000u},
    };
    for (const Case& k : cases) {
        for (int round = 0; round < 50; round++) {
            Num c = random_num(rng, k.c_digits, k.c_sig);
            Num d = random_num(rng, k.d_digits, k.d_sig);
            if (k.d_top) d[k.d_sig - 1] = k.d_top;
            Num q(k.c_digits), r(k.d_digits);
            mp_div(q.data(), r.data(), c.data(), k.c_digits, d.data(), k.d_digits);
            // r < d and q * d + r == c (checked with a plain schoolbook
            // product, since q may be wider than mp_mult takes).
            EXPECT_LT(mp_cmp(r.data(), d.data(), k.d_digits), 0);
            // The spare digit on top gives a carry room to land inside the array.
            Num sum(k.c_digits + k.d_digits + 1, 0);
            for (uint32_t i = 0; i < k.c_digits; i++) {
                uint64_t carry = 0;
                for (uint32_t j = 0; j < k.d_digits; j++) {
                    // This cannot overflow: (2^32 - 1)^2 + 2 * (2^32 - 1) = 2^64 - 1.
                    uint64_t t = uint64_t{q[i]} * d[j] + sum[i + j] + carry;
                    sum[i + j] = static_cast<mp_digit>(t);
                    carry = t >> 32;
                }
                for (uint32_t j = i + k.d_digits; carry; j++) {
                    uint64_t t = uint64_t{sum[j]} + carry;
                    sum[j] = static_cast<mp_digit>(t);
                    carry = t >> 32;
                }
            }
            uint64_t carry = 0;
            for (uint32_t j = 0; j < sum.size(); j++) {
                uint64_t t = uint64_t{sum[j]} + (j < k.d_digits ? r[j] : 0) + carry;
                sum[j] = static_cast<mp_digit>(t);
                carry = t >> 32;
            }
            // c is widened with zeros because vectors of different sizes never compare equal. The
            // zeros also require the upper digits of sum to be zero.
            Num cw = c;
            cw.resize(sum.size(), 0);
            EXPECT_EQ(cw, sum);
        }
    }
    // The outputs may be the inputs.
    Num c = random_num(rng, 8, 8), d = random_num(rng, 8, 3);
    // c2 serves as dividend and quotient, d2 as divisor and remainder. The separate q and r give
    // the values to match.
    Num q(8), r(8), c2 = c, d2 = d;
    mp_div(q.data(), r.data(), c.data(), 8, d.data(), 8);
    mp_div(c2.data(), d2.data(), c2.data(), 8, d2.data(), 8);
    EXPECT_EQ(q, c2);
    EXPECT_EQ(r, d2);

    // A zero divisor leaves both outputs as they were.
    Num zero(4, 0), qq(8, 9), rr(4, 9);
    mp_div(qq.data(), rr.data(), c.data(), 8, zero.data(), 4);
    EXPECT_EQ(Num(8, 9), qq);
    EXPECT_EQ(Num(4, 9), rr);
}

TEST(Mp, ModExpAgainstSlowReference) {
    std::mt19937 rng(99);
    for (uint32_t digits : {1u, 2u, 3u, 8u, 16u, 33u}) {
        for (int round = 0; round < 6; round++) {
            Num d = random_num(rng, digits, digits);
            if (round % 2) d[0] &= ~1u;                       // even moduli take the division path
            if (round == 4 && digits > 1) d[digits - 1] = 0;  // a leading zero digit
            // b is drawn at full width and may exceed d, above all when d has a leading zero
            // digit, so the base must be reduced as well.
            Num b = random_num(rng, digits, digits);
            Num c = random_num(rng, 4, 1 + round % 4);
            // In pairs of bits 5 is 01 01, so 14 of the 16 pairs in the exponent's top digit are
            // zero.
            if (round == 2) c[mp_digits(c.data(), 4) - 1] = 0x00000005u;  // leading pairs skipped
            Num a(digits);
            mp_mod_exp(a.data(), b.data(), c.data(), 4, d.data(), digits);
            EXPECT_EQ(slow_mod_exp(b, c, d, digits), a) << digits << " digits, round " << round;
        }
    }
    // Exponents 0 to 3, and the result in place of the base.
    Num d = random_num(rng, 8, 8), b = random_num(rng, 8, 7);
    for (mp_digit e = 0; e <= 3; e++) {
        Num c(1, e), a(8);
        mp_mod_exp(a.data(), b.data(), c.data(), 1, d.data(), 8);
        Num expected(8, 0);
        mp_assign_digit(expected.data(), 1, 8);
        for (mp_digit i = 0; i < e; i++) {
            mp_mod_mult(expected.data(), expected.data(), b.data(), d.data(), 8);
        }
        EXPECT_EQ(expected, a) << "exponent " << e;
        Num inplace = b;
        mp_mod_exp(inplace.data(), inplace.data(), c.data(), 1, d.data(), 8);
        EXPECT_EQ(a, inplace);
    }
}

TEST(Mp, ModDigitAgainstDivision) {
    std::mt19937 rng(5);
    std::vector<Num> numbers = {
        Num{0},
        Num{1},
        Num{0xFFFFFFFFu},
        Num{0xFFFFFFFFu, 0xFFFFFFFFu},                   // all-ones limbs
        Num{0, 1},                                       // 2^32: a carry into the second limb
        Num{0xFFFFFFFFu, 0xFFFFFFFFu, 1},
        Num(16, 0xFFFFFFFFu),
        Num{7, 0, 0, 0},                                 // leading zero limbs
        random_num(rng, 8, 8),
        random_num(rng, 16, 16),
    };
    // Small divisors are mixed with ones near 2^32, whose remainders can nearly fill a digit. For
    // example 2^32, stored as {0, 1}, leaves 4 for divisor 11 and 1 for 0xFFFFFFFF. The OR with 1
    // keeps the random divisor from being zero.
    const mp_digit divisors[] = {1, 2, 3, 11, 2047u * 2046u, 0x80000000u, 0xFFFFFFFEu,
                                 0xFFFFFFFFu, static_cast<mp_digit>(rng() | 1)};
    for (const Num& a : numbers) {
        const uint32_t digits = static_cast<uint32_t>(a.size());
        for (mp_digit d : divisors) {
            Num wide_d(digits, 0), r(digits, 0);
            wide_d[0] = d;
            mp_mod(r.data(), a.data(), digits, wide_d.data(), digits);
            EXPECT_EQ(r[0], mp_mod_digit(a.data(), digits, d)) << digits << " digits mod " << d;
        }
        // A zero divisor must return 0 instead of dividing.
        EXPECT_EQ(0u, mp_mod_digit(a.data(), digits, 0));
    }
}

TEST(Mp, InverseAndGcd) {
    mp_digit a[2], three[2] = {3, 0}, seven[2] = {7, 0};
    // 3 * 5 = 15 = 2 * 7 + 1, so 5 is the inverse of 3 modulo 7.
    mp_mod_inv(a, three, seven, 2);
    EXPECT_EQ(5u, a[0]);
    EXPECT_EQ(0u, a[1]);

    std::mt19937 rng(7);
    for (int round = 0; round < 20; round++) {
        Num m = random_num(rng, 16, 16);
        m[0] &= ~1u;  // even, like (p - 1)(q - 1)
        Num e(16, 0);
        e[0] = 65537;
        Num g(16);
        mp_gcd(g.data(), e.data(), m.data(), 16);
        // No inverse exists when e and m share a factor. 65537 is prime, so this skips just the
        // rounds where m is a multiple of it.
        if (g[0] != 1 || mp_digits(g.data(), 16) != 1) continue;
        Num inv(16), prod(32), r(16);
        mp_mod_inv(inv.data(), e.data(), m.data(), 16);
        EXPECT_LT(mp_cmp(inv.data(), m.data(), 16), 0);
        mp_mod_mult(r.data(), inv.data(), e.data(), m.data(), 16);
        EXPECT_EQ(1u, r[0]);
        EXPECT_EQ(1u, mp_digits(r.data(), 16));
    }

    mp_digit g[2], x[2] = {84, 0}, y[2] = {36, 0}, zero[2] = {0, 0};
    // 84 mod 36 = 12 and 36 mod 12 = 0, so the result is 12. With one operand zero the other one
    // is the answer, whichever side the zero is on.
    mp_gcd(g, x, y, 2);
    EXPECT_EQ(12u, g[0]);
    mp_gcd(g, x, zero, 2);
    EXPECT_EQ(84u, g[0]);
    mp_gcd(g, zero, y, 2);
    EXPECT_EQ(36u, g[0]);
    mp_gcd(x, x, y, 2);  // in place
    EXPECT_EQ(12u, x[0]);
}

}  // namespace
