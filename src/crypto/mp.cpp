// Multi-precision arithmetic on fixed arrays of 32-bit digits. Digit
// products use a 64-bit intermediate. Every scratch number lives in the
// operation's own frame; nothing allocates.
#include <cstring>

#include "crypto/crypto.h"
#include "platform/platform.h"

namespace {

constexpr mp_digit DIGIT_MAX = 0xFFFFFFFFu;

// a = b + x * d over digits digits; returns the carry digit.
mp_digit add_digit_mult(mp_digit* a, const mp_digit* b, mp_digit x, const mp_digit* d,
                        uint32_t digits) {
    uint64_t carry = 0;
    for (uint32_t i = 0; i < digits; i++) {
        uint64_t t = uint64_t{x} * d[i] + b[i] + carry;
        a[i] = static_cast<mp_digit>(t);
        carry = t >> 32;
    }
    return static_cast<mp_digit>(carry);
}

// a = b - x * d over digits digits; returns the borrow digit.
mp_digit sub_digit_mult(mp_digit* a, const mp_digit* b, mp_digit x, const mp_digit* d,
                        uint32_t digits) {
    uint64_t borrow = 0;
    for (uint32_t i = 0; i < digits; i++) {
        uint64_t t = uint64_t{x} * d[i] + borrow;
        mp_digit low = static_cast<mp_digit>(t);
        borrow = t >> 32;
        mp_digit bi = b[i];
        a[i] = bi - low;
        if (a[i] > bi) borrow++;
    }
    return static_cast<mp_digit>(borrow);
}

// ---- Montgomery exponentiation for odd moduli ----
// The same values as the square-and-multiply by division, computed with
// Montgomery products (no division per step). Used by mp_mod_exp when the
// modulus is odd and at most 32 digits: every RSA modulus and prime.

constexpr uint32_t MONT_MAX_DIGITS = 32;
constexpr uint32_t MONT_WINDOW_BITS = 4;
constexpr uint32_t MONT_TABLE = 1u << MONT_WINDOW_BITS;

// -n^-1 mod 2^32 for odd n0, by Newton's iteration.
mp_digit mont_n0(mp_digit n0) {
    mp_digit inv = n0;  // correct to 3 bits for odd n0
    for (int i = 0; i < 5; i++) inv *= 2 - n0 * inv;
    return static_cast<mp_digit>(0u - inv);
}

// Scratch of one Montgomery product, owned by the exponentiation so that it
// is wiped once at the end rather than after every product.
constexpr uint32_t MONT_SCRATCH_DIGITS = MONT_MAX_DIGITS + 2;

// r = a * b / 2^(32 s) mod n, for a, b < n (s digits), using the scratch t
// (MONT_SCRATCH_DIGITS). r may alias a or b.
template <uint32_t S>
void mont_mul_fixed(mp_digit* r, const mp_digit* a, const mp_digit* b, const mp_digit* n,
                    mp_digit n0, uint32_t s_runtime, mp_digit* __restrict t) {
    const uint32_t s = S ? S : s_runtime;
    for (uint32_t j = 0; j < s + 2; j++) t[j] = 0;
    for (uint32_t i = 0; i < s; i++) {
        uint64_t carry = 0;
        const uint64_t ai = a[i];
        for (uint32_t j = 0; j < s; j++) {
            uint64_t x = ai * b[j] + t[j] + carry;
            t[j] = static_cast<mp_digit>(x);
            carry = x >> 32;
        }
        uint64_t x = uint64_t{t[s]} + carry;
        t[s] = static_cast<mp_digit>(x);
        t[s + 1] = static_cast<mp_digit>(x >> 32);

        const uint64_t m = static_cast<mp_digit>(t[0] * n0);
        x = m * n[0] + t[0];
        carry = x >> 32;
        for (uint32_t j = 1; j < s; j++) {
            x = m * n[j] + t[j] + carry;
            t[j - 1] = static_cast<mp_digit>(x);
            carry = x >> 32;
        }
        x = uint64_t{t[s]} + carry;
        t[s - 1] = static_cast<mp_digit>(x);
        t[s] = t[s + 1] + static_cast<mp_digit>(x >> 32);
    }
    // t < 2n: one subtraction at most.
    if (t[s] != 0 || mp_cmp(t, n, s) >= 0) mp_sub(t, t, n, s);
    mp_assign(r, t, s);
}

typedef void (*MontMul)(mp_digit*, const mp_digit*, const mp_digit*, const mp_digit*, mp_digit,
                        uint32_t, mp_digit*);

MontMul mont_mul_for(uint32_t s) {
    switch (s) {
        case 4:
            return mont_mul_fixed<4>;
        case 8:
            return mont_mul_fixed<8>;
        case 16:
            return mont_mul_fixed<16>;
        case 32:
            return mont_mul_fixed<32>;
        default:
            return mont_mul_fixed<0>;
    }
}

// a = b^c mod n for odd n of s significant digits (s <= 32), c nonzero with
// cd significant digits. a has s digits.
void mont_exp(mp_digit* a, const mp_digit* b, const mp_digit* c, uint32_t cd, const mp_digit* n,
              uint32_t s) {
    const MontMul mul = mont_mul_for(s);
    const mp_digit n0 = mont_n0(n[0]);
    mp_digit scratch[MONT_SCRATCH_DIGITS];

    // r2 = 2^(64 s) mod n converts into Montgomery form: reduce 2^(64 s - 1),
    // which fits 2 s digits, then double once more modulo n.
    mp_digit wide[MP_DOUBLE_DIGITS];
    mp_digit r2[MONT_MAX_DIGITS];
    mp_assign_pow2(wide, 64 * s - 1, 2 * s);
    mp_mod(r2, wide, 2 * s, n, s);
    const mp_digit carry = mp_lshift(r2, r2, 1, s);
    if (carry || mp_cmp(r2, n, s) >= 0) mp_sub(r2, r2, n, s);

    mp_digit table[MONT_TABLE][MONT_MAX_DIGITS];
    mp_digit base[MONT_MAX_DIGITS];
    mp_mod(base, b, s, n, s);
    mp_assign_digit(table[0], 1, s);
    mul(table[0], table[0], r2, n, n0, s, scratch);  // R mod n: one in Montgomery form
    mul(table[1], base, r2, n, n0, s, scratch);
    for (uint32_t i = 2; i < MONT_TABLE; i++) {
        mul(table[i], table[i - 1], table[1], n, n0, s, scratch);
    }

    mp_digit acc[MONT_MAX_DIGITS];
    mp_assign(acc, table[0], s);
    bool started = false;
    for (uint32_t i = cd; i-- > 0;) {
        const mp_digit ci = c[i];
        for (int shift = 32 - MONT_WINDOW_BITS; shift >= 0; shift -= MONT_WINDOW_BITS) {
            const uint32_t v = (ci >> shift) & (MONT_TABLE - 1);
            if (started) {
                for (uint32_t k = 0; k < MONT_WINDOW_BITS; k++) {
                    mul(acc, acc, acc, n, n0, s, scratch);
                }
                if (v) mul(acc, acc, table[v], n, n0, s, scratch);
            } else if (v) {
                mp_assign(acc, table[v], s);
                started = true;
            }
        }
    }
    mp_digit one[MONT_MAX_DIGITS];
    mp_assign_digit(one, 1, s);
    mul(a, acc, one, n, n0, s, scratch);

    // With a secret prime as modulus every one of these is secret; R^2 mod p
    // alone would give p away (p divides R^2 - r2).
    secure_wipe(scratch, sizeof scratch);
    secure_wipe(r2, sizeof r2);
    secure_wipe(table, sizeof table);
    secure_wipe(base, sizeof base);
    secure_wipe(acc, sizeof acc);
}

}  // namespace

void mp_decode(mp_digit* a, uint32_t digits, const uint8_t* bytes, uint32_t len) {
    uint32_t j = len;
    for (uint32_t i = 0; i < digits; i++) {
        mp_digit t = 0;
        for (uint32_t u = 0; j > 0 && u < MP_DIGIT_BITS; u += 8) {
            t |= static_cast<mp_digit>(bytes[--j]) << u;
        }
        a[i] = t;
    }
}

void mp_encode(uint8_t* bytes, uint32_t len, const mp_digit* a, uint32_t digits) {
    uint32_t j = len;
    for (uint32_t i = 0; i < digits && j > 0; i++) {
        mp_digit t = a[i];
        for (uint32_t u = 0; j > 0 && u < MP_DIGIT_BITS; u += 8) {
            bytes[--j] = static_cast<uint8_t>(t >> u);
        }
    }
    while (j > 0) bytes[--j] = 0;
}

void mp_assign(mp_digit* a, const mp_digit* b, uint32_t digits) {
    if (a != b) memmove(a, b, digits * sizeof(mp_digit));
}

void mp_assign_zero(mp_digit* a, uint32_t digits) {
    for (uint32_t i = 0; i < digits; i++) a[i] = 0;
}

void mp_assign_digit(mp_digit* a, mp_digit value, uint32_t digits) {
    if (digits == 0) return;
    mp_assign_zero(a, digits);
    a[0] = value;
}

void mp_assign_pow2(mp_digit* a, uint32_t b, uint32_t digits) {
    mp_assign_zero(a, digits);
    // An exponent beyond the number leaves it zero rather than writing past it.
    if (b >= MP_DIGIT_BITS * digits) return;
    a[b / MP_DIGIT_BITS] = mp_digit{1} << (b % MP_DIGIT_BITS);
}

uint32_t mp_digits(const mp_digit* a, uint32_t digits) {
    while (digits > 0 && a[digits - 1] == 0) digits--;
    return digits;
}

int mp_cmp(const mp_digit* a, const mp_digit* b, uint32_t digits) {
    for (uint32_t i = digits; i-- > 0;) {
        if (a[i] > b[i]) return 1;
        if (a[i] < b[i]) return -1;
    }
    return 0;
}

bool mp_is_zero(const mp_digit* a, uint32_t digits) {
    return mp_digits(a, digits) == 0;
}

mp_digit mp_add(mp_digit* a, const mp_digit* b, const mp_digit* c, uint32_t digits) {
    uint64_t carry = 0;
    for (uint32_t i = 0; i < digits; i++) {
        uint64_t t = uint64_t{b[i]} + c[i] + carry;
        a[i] = static_cast<mp_digit>(t);
        carry = t >> 32;
    }
    return static_cast<mp_digit>(carry);
}

mp_digit mp_sub(mp_digit* a, const mp_digit* b, const mp_digit* c, uint32_t digits) {
    mp_digit borrow = 0;
    for (uint32_t i = 0; i < digits; i++) {
        mp_digit bi = b[i];
        mp_digit ci = c[i];
        mp_digit t = bi - ci - borrow;
        borrow = (bi < ci || (bi == ci && borrow)) ? 1 : 0;
        a[i] = t;
    }
    return borrow;
}

void mp_mult(mp_digit* a, const mp_digit* b, const mp_digit* c, uint32_t digits) {
    mp_digit t[MP_DOUBLE_DIGITS] = {};
    const uint32_t bd = mp_digits(b, digits);
    const uint32_t cd = mp_digits(c, digits);
    for (uint32_t i = 0; i < bd; i++) {
        t[i + cd] = add_digit_mult(t + i, t + i, b[i], c, cd);
    }
    mp_assign(a, t, 2 * digits);
    secure_wipe(t, sizeof t);
}

mp_digit mp_lshift(mp_digit* a, const mp_digit* b, uint32_t shift, uint32_t digits) {
    if (shift >= MP_DIGIT_BITS) return 0;
    mp_digit carry = 0;
    for (uint32_t i = 0; i < digits; i++) {
        mp_digit t = b[i];
        a[i] = (t << shift) | carry;
        carry = shift ? t >> (MP_DIGIT_BITS - shift) : 0;
    }
    return carry;
}

mp_digit mp_rshift(mp_digit* a, const mp_digit* b, uint32_t shift, uint32_t digits) {
    if (shift >= MP_DIGIT_BITS) return 0;
    mp_digit carry = 0;
    for (uint32_t i = digits; i-- > 0;) {
        mp_digit t = b[i];
        a[i] = (t >> shift) | carry;
        carry = shift ? t << (MP_DIGIT_BITS - shift) : 0;
    }
    return carry;
}

void mp_div(mp_digit* q, mp_digit* r, const mp_digit* c, uint32_t c_digits, const mp_digit* d,
            uint32_t d_digits) {
    const uint32_t dd = mp_digits(d, d_digits);
    if (dd == 0) return;

    // Normalise so that the divisor's top digit has its top bit set; the
    // working dividend keeps the carry as one extra digit.
    mp_digit cc[MP_DOUBLE_DIGITS + 1] = {};
    mp_digit dn[MP_MAX_DIGITS] = {};
    const uint32_t shift = MP_DIGIT_BITS - mp_digit_bits(d[dd - 1]);
    cc[c_digits] = mp_lshift(cc, c, shift, c_digits);
    mp_lshift(dn, d, shift, dd);
    const mp_digit t = dn[dd - 1];

    mp_assign_zero(q, c_digits);
    // Quotient digits c_digits - dd down to 0; none when c is the shorter.
    const uint32_t quotient_digits = c_digits + 1 > dd ? c_digits + 1 - dd : 0;
    for (uint32_t i = quotient_digits; i-- > 0;) {
        // Underestimate the quotient digit from the window's top two digits.
        mp_digit ai;
        if (t == DIGIT_MAX) {
            ai = cc[i + dd];
        } else {
            uint64_t top = (uint64_t{cc[i + dd]} << 32) | cc[i + dd - 1];
            ai = static_cast<mp_digit>(top / (uint64_t{t} + 1));
        }
        cc[i + dd] -= sub_digit_mult(cc + i, cc + i, ai, dn, dd);
        while (cc[i + dd] != 0 || mp_cmp(cc + i, dn, dd) >= 0) {
            ai++;
            cc[i + dd] -= mp_sub(cc + i, cc + i, dn, dd);
        }
        q[i] = ai;
    }
    mp_assign_zero(r, d_digits);
    mp_rshift(r, cc, shift, dd);

    secure_wipe(cc, sizeof cc);
    secure_wipe(dn, sizeof dn);
}

void mp_mod(mp_digit* a, const mp_digit* b, uint32_t b_digits, const mp_digit* c,
            uint32_t c_digits) {
    mp_digit q[MP_DOUBLE_DIGITS];
    mp_div(q, a, b, b_digits, c, c_digits);
    secure_wipe(q, sizeof q);
}

void mp_mod_mult(mp_digit* a, const mp_digit* b, const mp_digit* c, const mp_digit* d,
                 uint32_t digits) {
    mp_digit t[MP_DOUBLE_DIGITS];
    mp_mult(t, b, c, digits);
    mp_mod(a, t, 2 * digits, d, digits);
    secure_wipe(t, sizeof t);
}

void mp_mod_exp(mp_digit* a, const mp_digit* b, const mp_digit* c, uint32_t c_digits,
                const mp_digit* d, uint32_t d_digits) {
    const uint32_t cd = mp_digits(c, c_digits);
    const uint32_t dd = mp_digits(d, d_digits);
    if (cd == 0) {
        mp_assign_digit(a, 1, d_digits);  // an exponent of zero gives 1
        return;
    }
    if (dd > 0 && dd <= MONT_MAX_DIGITS && (d[0] & 1) && dd == d_digits) {
        mont_exp(a, b, c, cd, d, dd);
        return;
    }
    if (dd > 0 && dd <= MONT_MAX_DIGITS && (d[0] & 1)) {
        // Leading zero digits of d: reduce b into d's width, then widen.
        mp_digit bb[MP_MAX_DIGITS];
        mp_digit out[MP_MAX_DIGITS];
        mp_mod(bb, b, d_digits, d, dd);
        mont_exp(out, bb, c, cd, d, dd);
        mp_assign_zero(a, d_digits);
        mp_assign(a, out, dd);
        secure_wipe(bb, sizeof bb);
        secure_wipe(out, sizeof out);
        return;
    }

    // Left to right, two exponent bits at a time, from b, b^2 and b^3.
    mp_digit powers[3][MP_MAX_DIGITS];
    mp_assign(powers[0], b, d_digits);
    mp_mod_mult(powers[1], powers[0], b, d, d_digits);
    mp_mod_mult(powers[2], powers[1], b, d, d_digits);
    mp_digit t[MP_MAX_DIGITS];
    mp_assign_digit(t, 1, d_digits);
    for (uint32_t i = cd; i-- > 0;) {
        mp_digit ci = c[i];
        uint32_t ci_bits = MP_DIGIT_BITS;
        if (i == cd - 1) {
            while ((ci >> 30) == 0) {  // skip leading zero pairs of the top digit
                ci <<= 2;
                ci_bits -= 2;
            }
        }
        for (uint32_t j = 0; j < ci_bits; j += 2, ci <<= 2) {
            mp_mod_mult(t, t, t, d, d_digits);
            mp_mod_mult(t, t, t, d, d_digits);
            const mp_digit v = ci >> 30;
            if (v) mp_mod_mult(t, t, powers[v - 1], d, d_digits);
        }
    }
    mp_assign(a, t, d_digits);
    secure_wipe(powers, sizeof powers);
    secure_wipe(t, sizeof t);
}

void mp_mod_inv(mp_digit* a, const mp_digit* b, const mp_digit* c, uint32_t digits) {
    // Extended Euclid kept in unsigned numbers, the sign of k0 apart.
    mp_digit k0[MP_MAX_DIGITS], k1[MP_MAX_DIGITS], k2[MP_MAX_DIGITS];
    mp_digit g0[MP_MAX_DIGITS], g1[MP_MAX_DIGITS], g2[MP_MAX_DIGITS];
    mp_digit qq[MP_MAX_DIGITS], w[MP_DOUBLE_DIGITS];
    mp_assign_digit(k0, 1, digits);
    mp_assign_zero(k1, digits);
    mp_assign(g0, b, digits);
    mp_assign(g1, c, digits);
    int sign = 1;
    while (!mp_is_zero(g1, digits)) {
        mp_div(qq, g2, g0, digits, g1, digits);
        mp_mult(w, qq, k1, digits);
        mp_add(k2, k0, w, digits);
        mp_assign(k0, k1, digits);
        mp_assign(k1, k2, digits);
        mp_assign(g0, g1, digits);
        mp_assign(g1, g2, digits);
        sign = -sign;
    }
    if (sign < 0) {
        mp_sub(a, c, k0, digits);
    } else {
        mp_assign(a, k0, digits);
    }
    secure_wipe(k0, sizeof k0);
    secure_wipe(k1, sizeof k1);
    secure_wipe(k2, sizeof k2);
    secure_wipe(g0, sizeof g0);
    secure_wipe(g1, sizeof g1);
    secure_wipe(g2, sizeof g2);
    secure_wipe(qq, sizeof qq);
    secure_wipe(w, sizeof w);
}

void mp_gcd(mp_digit* a, const mp_digit* b, const mp_digit* c, uint32_t digits) {
    // (x, y) <- (y, x mod y) from (c, b), rotating three numbers.
    mp_digit n[3][MP_MAX_DIGITS];
    mp_digit* x = n[0];
    mp_digit* y = n[1];
    mp_digit* z = n[2];
    mp_assign(x, c, digits);
    mp_assign(y, b, digits);
    while (!mp_is_zero(y, digits)) {
        mp_mod(z, x, digits, y, digits);
        mp_digit* old_x = x;
        x = y;
        y = z;
        z = old_x;
    }
    mp_assign(a, x, digits);
    secure_wipe(n, sizeof n);
}

uint32_t mp_digit_bits(mp_digit x) {
    return x == 0 ? 0 : MP_DIGIT_BITS - static_cast<uint32_t>(__builtin_clz(x));
}

mp_digit mp_mod_digit(const mp_digit* a, uint32_t digits, mp_digit d) {
    if (d == 0) return 0;
    uint64_t r = 0;
    for (uint32_t i = digits; i-- > 0;) r = ((r << 32) | a[i]) % d;
    return static_cast<mp_digit>(r);
}
