// RSA key generation, raw public and private operations, and PKCS #1 v1.5
// type 2 seal and open over them.
#include <array>
#include <cstring>

#include "crypto/crypto.h"
#include "platform/platform.h"

namespace {

// Makes RSA key pairs, applies either half of a pair to a block of bytes, and wraps short messages
// in a randomly padded block. Key numbers sit in fixed-width big-endian fields; the operations
// decode them into digit arrays, calculate there and encode the result back. Key generation draws
// two primes through find_prime and rsa_prime_search, then derives every other number from them.
// rsa_seal builds the padded block and hands it to rsa_public_op, while rsa_open runs
// rsa_private_op first and then takes the padding apart. Nothing is kept between calls: all state
// is in the arguments and the stack frame.
constexpr uint32_t RSA_LARGE_EXPONENT = 65537;
constexpr uint32_t RSA_SMALL_EXPONENT = 3;

// The number fields of the records, as digit counts.
constexpr uint32_t MODULUS_FIELD_DIGITS = RSA_MAX_MODULUS_BYTES / 4;
constexpr uint32_t PRIME_FIELD_DIGITS = RSA_MAX_PRIME_BYTES / 4;

// Rounds up, so 1023 and 1024 bits both give 128 bytes.
uint32_t modulus_bytes(uint32_t bits) {
    return (bits + 7) / 8;
}

// Fills n bytes with nonzero bytes from the secure source; zero bytes are
// drawn again.
bool random_nonzero(uint8_t* out, uint32_t n) {
    if (!secure_random(out, n)) return false;
    for (uint32_t i = 0; i < n; i++) {
        // A zero inside the padding would be read by rsa_open as the separator. Only the offending
        // byte is drawn again, and on failure out may be left partly filled.
        while (out[i] == 0) {
            if (!secure_random(out + i, 1)) return false;
        }
    }
    return true;
}

// a = 2^bits - 1 over digits digits (bits <= 32 digits).
void assign_all_ones(mp_digit* a, uint32_t bits, uint32_t digits) {
    mp_assign_zero(a, digits);
    for (uint32_t i = 0; i < digits && bits > 0; i++) {
        // A full digit is handled apart because shifting a 32-bit value by 32 is undefined. With
        // bits = 40 and two digits, a[0] becomes 0xFFFFFFFF, bits drops to 8 and a[1] becomes
        // 0xFF.
        a[i] = bits >= 32 ? 0xFFFFFFFFu : (mp_digit{1} << bits) - 1;
        bits = bits >= 32 ? bits - 32 : 0;
    }
}

// Fermat's test to base 2: a passes when 2^a mod a = 2.
bool probable_prime(const mp_digit* a, uint32_t digits) {
    mp_digit two[MP_MAX_DIGITS], t[MP_MAX_DIGITS];
    mp_assign_digit(two, 2, digits);
    mp_mod_exp(t, two, a, digits, a, digits);
    return mp_cmp(t, two, digits) == 0;
}

// ---- The sieve of the prime search ----
// A candidate v with a small prime factor s passes the Fermat test to base 2
// (2^v = 2 mod v) only if 2^v = 2 mod s, that is only if the order of 2
// modulo s divides v - 1. Every other multiple of s fails the test, so the
// sieve drops those without an exponentiation and leaves the rest to the
// test: the search stops where the test alone would, at a prime or a
// pseudoprime (341 = 11 x 31 passes, and 10, the order of 2 modulo 11,
// divides 340). A prime s itself is kept, since its order divides s - 1.

constexpr uint32_t SIEVE_PRIME_BOUND = 2048;

struct SievePrime {
    uint32_t prime;
    uint32_t order;  // the least k with 2^k = 1 mod prime
};

constexpr bool is_odd_prime(uint32_t n) {
    if (n < 3 || n % 2 == 0) return false;
    for (uint32_t d = 3; d * d <= n; d += 2) {
        if (n % d == 0) return false;
    }
    return true;
}

constexpr uint32_t pow2_mod(uint32_t k, uint32_t m) {
    uint64_t r = 1 % m;
    uint64_t b = 2 % m;
    for (; k; k >>= 1) {
        if (k & 1) r = r * b % m;
        b = b * b % m;
    }
    return static_cast<uint32_t>(r);
}

// Takes the prime factor f out of order while 2 to the quotient is still 1.
constexpr uint32_t strip_factor(uint32_t order, uint32_t f, uint32_t s) {
    while (order % f == 0 && pow2_mod(order / f, s) == 1) order /= f;
    return order;
}

// The order divides s - 1: each prime factor of s - 1 is taken out in turn.
constexpr uint32_t order_of_two(uint32_t s) {
    uint32_t order = s - 1;
    uint32_t rest = s - 1;
    for (uint32_t f = 2; f * f <= rest; f++) {
        if (rest % f) continue;
        while (rest % f == 0) rest /= f;
        order = strip_factor(order, f, s);
    }
    if (rest > 1) order = strip_factor(order, rest, s);
    return order;
}

constexpr uint32_t count_sieve_primes() {
    uint32_t count = 0;
    for (uint32_t n = 3; n < SIEVE_PRIME_BOUND; n += 2) count += is_odd_prime(n) ? 1 : 0;
    return count;
}

constexpr uint32_t SIEVE_PRIMES = count_sieve_primes();

constexpr std::array<SievePrime, SIEVE_PRIMES> make_sieve_primes() {
    std::array<SievePrime, SIEVE_PRIMES> table{};
    uint32_t i = 0;
    for (uint32_t n = 3; n < SIEVE_PRIME_BOUND; n += 2) {
        if (is_odd_prime(n)) table[i++] = SievePrime{n, order_of_two(n)};
    }
    return table;
}

constexpr std::array<SievePrime, SIEVE_PRIMES> sieve_primes = make_sieve_primes();
static_assert(SIEVE_PRIMES == 308, "the odd primes below 2048");
static_assert(sieve_primes[0].order == 2 && sieve_primes[3].order == 10, "orders of 3 and 11");

}  // namespace

RsaResult rsa_prime_search(mp_digit* prime, const mp_digit* lo, const mp_digit* hi,
                           uint32_t digits) {
    uint8_t random_bytes[4 * MP_MAX_DIGITS];
    if (!random_nonzero(random_bytes, 4 * digits)) return RSA_ERR_RANDOM;
    mp_digit r[MP_MAX_DIGITS], range[MP_MAX_DIGITS], one[MP_MAX_DIGITS], two[MP_MAX_DIGITS];
    mp_decode(r, digits, random_bytes, 4 * digits);
    secure_wipe(random_bytes, sizeof random_bytes);

    mp_assign_digit(one, 1, digits);
    mp_assign_digit(two, 2, digits);
    mp_sub(range, hi, lo, digits);
    mp_add(range, range, one, digits);
    mp_digit t[MP_MAX_DIGITS];
    mp_mod(t, r, digits, range, digits);
    mp_add(t, t, lo, digits);
    t[0] |= 1;  // candidate - (candidate mod 2) + 1
    if (mp_cmp(t, lo, digits) < 0) mp_add(t, t, two, digits);
    if (mp_cmp(t, hi, digits) > 0) mp_sub(t, t, two, digits);

    const RsaResult result = rsa_prime_search_from(prime, t, hi, digits, RSA_SIEVE_WINDOW);
    secure_wipe(r, sizeof r);
    secure_wipe(t, sizeof t);
    return result;
}

RsaResult rsa_prime_search_from(mp_digit* prime, const mp_digit* start, const mp_digit* hi,
                                uint32_t digits, uint32_t window) {
    if (window == 0 || window > RSA_SIEVE_WINDOW) window = RSA_SIEVE_WINDOW;
    mp_digit t[MP_MAX_DIGITS], last[MP_MAX_DIGITS], two[MP_MAX_DIGITS];
    mp_assign(t, start, digits);
    mp_assign_digit(two, 2, digits);
    mp_sub(last, hi, two, digits);
    uint8_t rejected[RSA_SIEVE_WINDOW];
    uint32_t j = window;  // sieve before the first candidate
    RsaResult result = RSA_OK;
    for (;;) {
        if (j == window) {
            rsa_sieve_window(rejected, window, t, digits);
            j = 0;
        }
        if (!rejected[j] && probable_prime(t, digits)) break;
        if (mp_cmp(t, last, digits) > 0) {
            result = RSA_ERR_PRIME_SEARCH;
            break;
        }
        mp_add(t, t, two, digits);
        j++;
    }
    if (result == RSA_OK) mp_assign(prime, t, digits);
    // Which candidates the sieve kept tells the prime's small remainders.
    secure_wipe(rejected, sizeof rejected);
    secure_wipe(t, sizeof t);
    return result;
}

void rsa_sieve_window(uint8_t* rejected, uint32_t window, const mp_digit* start,
                      uint32_t digits) {
    if (window > RSA_SIEVE_WINDOW) window = RSA_SIEVE_WINDOW;
    memset(rejected, 0, window);
    for (const SievePrime& sp : sieve_primes) {
        const uint32_t s = sp.prime;
        const uint32_t order = sp.order;
        // One remainder gives both: s x order is below 2^22.
        const uint32_t r = mp_mod_digit(start, digits, s * order);
        // The first j with start + 2 j = 0 mod s; 2^-1 mod s is (s + 1) / 2.
        const uint32_t rs = r % s;
        uint32_t j = rs == 0 ? 0 : static_cast<uint32_t>(uint64_t{s - rs} * ((s + 1) / 2) % s);
        // (start + 2 j) mod order, which moves by 2 s mod order from one
        // multiple of s to the next.
        uint32_t v = (r % order + 2 * (j % order)) % order;
        const uint32_t step = 2 * s % order;
        for (; j < window; j += s) {
            if (v != 1) rejected[j] = 1;
            v += step;
            if (v >= order) v -= order;
        }
    }
}

namespace {

// A prime of exactly bits bits with its two top bits set and gcd(p - 1, e) = 1.
RsaResult find_prime(mp_digit* p, uint32_t bits, const mp_digit* e, uint32_t digits) {
    mp_digit lo[MP_MAX_DIGITS], hi[MP_MAX_DIGITS], top2[MP_MAX_DIGITS];
    mp_digit one[MP_MAX_DIGITS], pm1[MP_MAX_DIGITS], g[MP_MAX_DIGITS];
    // lo is 2^(bits-1) + 2^(bits-2), for example 128 + 64 = 192 for 8 bits. Two primes of at least
    // three quarters of their power of two multiply to at least 9/16 of 2^(total bits), so the
    // modulus never comes out a bit short.
    mp_assign_pow2(lo, bits - 1, digits);
    mp_assign_pow2(top2, bits - 2, digits);
    mp_add(lo, lo, top2, digits);
    assign_all_ones(hi, bits, digits);
    mp_assign_digit(one, 1, digits);
    // Each round starts from a fresh random point, but an error from the search is returned at
    // once. The gcd condition is what lets e have an inverse modulo (p - 1)(q - 1): with e = 3, p
    // = 7 is rejected because 3 divides 6, and p = 11 is kept.
    for (;;) {
        RsaResult result = rsa_prime_search(p, lo, hi, digits);
        if (result != RSA_OK) return result;
        mp_sub(pm1, p, one, digits);
        mp_gcd(g, pm1, e, digits);
        if (mp_cmp(g, one, digits) == 0) break;
    }
    secure_wipe(pm1, sizeof pm1);
    return RSA_OK;
}

}  // namespace

// The bit count is stored little-endian, unlike the big-endian number fields of the same record.
uint32_t rsa_public_bits(const RsaPublicKey* key) {
    return load16_le(key->bits);
}

uint32_t rsa_private_bits(const RsaPrivateKey* key) {
    return load16_le(key->bits);
}

// Measures the modulus itself instead of reading the stored bit count. If only the last byte is
// set, to 0x05, bits falls from 8 to 3 and the result is 3; a zero modulus gives 0.
uint32_t rsa_modulus_bit_length(const RsaPublicKey* key) {
    for (uint32_t i = 0; i < RSA_MAX_MODULUS_BYTES; i++) {
        const uint8_t b = key->modulus[i];
        if (b == 0) continue;
        uint32_t bits = 8;
        while (!(b & (1u << (bits - 1)))) bits--;
        return (RSA_MAX_MODULUS_BYTES - 1 - i) * 8 + bits;
    }
    return 0;
}

// Checks the form of the key only: the stored size must be in range and equal the measured one,
// the modulus must be odd, and the exponent must be odd, at least 3 and fit 32 bits. An even
// exponent could have no inverse, since (p - 1)(q - 1) is even.
bool rsa_public_key_sound(const RsaPublicKey* key, uint32_t min_bits) {
    const uint32_t bits = rsa_public_bits(key);
    if (bits < min_bits || bits > RSA_MAX_MODULUS_BITS) return false;
    if (rsa_modulus_bit_length(key) != bits) return false;
    if (!(key->modulus[RSA_MAX_MODULUS_BYTES - 1] & 1)) return false;
    // Big-endian: everything above the low four bytes is zero.
    constexpr uint32_t EXPONENT_BYTES = 4;
    for (uint32_t i = 0; i < RSA_MAX_MODULUS_BYTES - EXPONENT_BYTES; i++)
        if (key->exponent[i] != 0) return false;
    const uint8_t* low = key->exponent + RSA_MAX_MODULUS_BYTES - EXPONENT_BYTES;
    const uint32_t e = (static_cast<uint32_t>(low[0]) << 24) |
                       (static_cast<uint32_t>(low[1]) << 16) |
                       (static_cast<uint32_t>(low[2]) << 8) | low[3];
    return e >= 3 && (e & 1) != 0;
}

RsaResult rsa_generate_keys(RsaPublicKey* public_key, RsaPrivateKey* private_key, uint32_t bits,
                            int large_exponent) {
    if (bits < RSA_MIN_MODULUS_BITS || bits > RSA_MAX_MODULUS_BITS) return RSA_ERR_MODULUS_BITS;
    // Both primes use p_digits, the width of the larger one. At 961 bits, p has 481 bits and q
    // 480, so n_digits is 31 and p_digits 16.
    const uint32_t n_digits = (bits + 31) / 32;
    const uint32_t p_digits = (n_digits + 1) / 2;
    const uint32_t p_bits = (bits + 1) / 2;
    const uint32_t q_bits = bits - p_bits;

    mp_digit e[MP_MAX_DIGITS] = {};
    mp_assign_digit(e, large_exponent ? RSA_LARGE_EXPONENT : RSA_SMALL_EXPONENT, n_digits);

    mp_digit p[MP_MAX_DIGITS] = {}, q[MP_MAX_DIGITS] = {};
    RsaResult result = find_prime(p, p_bits, e, p_digits);
    if (result == RSA_OK) result = find_prime(q, q_bits, e, p_digits);
    if (result != RSA_OK) {
        secure_wipe(p, sizeof p);
        secure_wipe(q, sizeof q);
        return result;
    }
    // Keeps p >= q, which rsa_private_op relies on: it sizes its half-width work by p and needs
    // the remainder modulo q to be below p.
    if (mp_cmp(p, q, p_digits) < 0) {
        mp_digit t[MP_MAX_DIGITS];
        mp_assign(t, p, p_digits);
        mp_assign(p, q, p_digits);
        mp_assign(q, t, p_digits);
        secure_wipe(t, sizeof t);
    }

    mp_digit n[MP_DOUBLE_DIGITS] = {}, phi[MP_DOUBLE_DIGITS] = {};
    mp_digit pm1[MP_MAX_DIGITS] = {}, qm1[MP_MAX_DIGITS] = {}, one[MP_MAX_DIGITS] = {};
    mp_digit d[MP_MAX_DIGITS] = {}, dp[MP_MAX_DIGITS] = {}, dq[MP_MAX_DIGITS] = {};
    mp_digit coefficient[MP_MAX_DIGITS] = {};
    mp_mult(n, p, q, p_digits);
    mp_mod_inv(coefficient, q, p, p_digits);
    mp_assign_digit(one, 1, p_digits);
    mp_sub(pm1, p, one, p_digits);
    mp_sub(qm1, q, one, p_digits);
    mp_mult(phi, pm1, qm1, p_digits);
    // With p = 11, q = 5 and e = 3, phi is 40 and d is 27, since 81 = 2 * 40 + 1. The reduced
    // exponents are then 27 mod 10 = 7 and 27 mod 4 = 3.
    mp_mod_inv(d, e, phi, n_digits);
    mp_mod(dp, d, n_digits, pm1, p_digits);
    mp_mod(dq, d, n_digits, qm1, p_digits);

    // The records are assembled locally and copied out at the end, so a failed generation leaves
    // the caller's records untouched.
    RsaPublicKey pub;
    RsaPrivateKey priv;
    store16_le(pub.bits, static_cast<uint16_t>(bits));
    mp_encode(pub.modulus, RSA_MAX_MODULUS_BYTES, n, n_digits);
    mp_encode(pub.exponent, RSA_MAX_MODULUS_BYTES, e, n_digits);
    memcpy(priv.bits, pub.bits, sizeof priv.bits);
    memcpy(priv.modulus, pub.modulus, sizeof priv.modulus);
    memcpy(priv.public_exponent, pub.exponent, sizeof priv.public_exponent);
    mp_encode(priv.private_exponent, RSA_MAX_MODULUS_BYTES, d, n_digits);
    mp_encode(priv.prime1, RSA_MAX_PRIME_BYTES, p, p_digits);
    mp_encode(priv.prime2, RSA_MAX_PRIME_BYTES, q, p_digits);
    mp_encode(priv.exponent1, RSA_MAX_PRIME_BYTES, dp, p_digits);
    mp_encode(priv.exponent2, RSA_MAX_PRIME_BYTES, dq, p_digits);
    mp_encode(priv.coefficient, RSA_MAX_PRIME_BYTES, coefficient, p_digits);
    *public_key = pub;
    *private_key = priv;

    secure_wipe(&priv, sizeof priv);
    secure_wipe(p, sizeof p);
    secure_wipe(q, sizeof q);
    secure_wipe(phi, sizeof phi);
    secure_wipe(pm1, sizeof pm1);
    secure_wipe(qm1, sizeof qm1);
    secure_wipe(d, sizeof d);
    secure_wipe(dp, sizeof dp);
    secure_wipe(dq, sizeof dq);
    secure_wipe(coefficient, sizeof coefficient);
    return RSA_OK;
}

RsaResult rsa_public_op(uint8_t* output, uint32_t* output_length, const uint8_t* input,
                        uint32_t input_length, const RsaPublicKey* public_key) {
    const uint32_t k = modulus_bytes(rsa_public_bits(public_key));
    if (k > RSA_MAX_MODULUS_BYTES) return RSA_ERR_SEAL_LENGTH;
    mp_digit m[MP_MAX_DIGITS], n[MP_MAX_DIGITS], e[MP_MAX_DIGITS], c[MP_MAX_DIGITS];
    mp_decode(m, MP_MAX_DIGITS, input, input_length);
    mp_decode(n, MP_MAX_DIGITS, public_key->modulus, RSA_MAX_MODULUS_BYTES);
    mp_decode(e, MP_MAX_DIGITS, public_key->exponent, RSA_MAX_MODULUS_BYTES);
    const uint32_t nd = mp_digits(n, MODULUS_FIELD_DIGITS);
    const uint32_t ed = mp_digits(e, MODULUS_FIELD_DIGITS);
    // Compared over the whole width, so that no digit of the input above the
    // modulus's length is silently dropped.
    if (mp_cmp(m, n, MP_MAX_DIGITS) >= 0) return RSA_ERR_PUBLIC_INPUT;
    // nd is at least 1 here, because the comparison above turns down every input when the modulus
    // is zero.
    mp_mod_exp(c, m, e, ed, n, nd);
    *output_length = k;
    // The result is padded with leading zeros to k bytes, so the output length depends on the key
    // and not on the value.
    mp_encode(output, k, c, nd);
    secure_wipe(m, sizeof m);
    return RSA_OK;
}

RsaResult rsa_private_op(uint8_t* output, uint32_t* output_length, const uint8_t* input,
                         uint32_t input_length, const RsaPrivateKey* private_key) {
    const uint32_t k = modulus_bytes(rsa_private_bits(private_key));
    if (k > RSA_MAX_MODULUS_BYTES) return RSA_ERR_OPEN_LENGTH;
    mp_digit c[MP_MAX_DIGITS], n[MP_MAX_DIGITS], p[MP_MAX_DIGITS], q[MP_MAX_DIGITS];
    mp_digit dp[MP_MAX_DIGITS], dq[MP_MAX_DIGITS], q_inv[MP_MAX_DIGITS];
    mp_decode(c, MP_MAX_DIGITS, input, input_length);
    mp_decode(n, MP_MAX_DIGITS, private_key->modulus, RSA_MAX_MODULUS_BYTES);
    mp_decode(p, MP_MAX_DIGITS, private_key->prime1, RSA_MAX_PRIME_BYTES);
    mp_decode(q, MP_MAX_DIGITS, private_key->prime2, RSA_MAX_PRIME_BYTES);
    mp_decode(dp, MP_MAX_DIGITS, private_key->exponent1, RSA_MAX_PRIME_BYTES);
    mp_decode(dq, MP_MAX_DIGITS, private_key->exponent2, RSA_MAX_PRIME_BYTES);
    mp_decode(q_inv, MP_MAX_DIGITS, private_key->coefficient, RSA_MAX_PRIME_BYTES);
    const uint32_t pd = mp_digits(p, PRIME_FIELD_DIGITS);
    const uint32_t nd = mp_digits(n, MODULUS_FIELD_DIGITS);
    if (mp_cmp(c, n, MP_MAX_DIGITS) >= 0) return RSA_ERR_BAD_BLOCK;

    mp_digit cp[MP_MAX_DIGITS] = {}, cq[MP_MAX_DIGITS] = {};
    mp_digit mp_[MP_MAX_DIGITS] = {}, mq[MP_MAX_DIGITS] = {};
    mp_digit h[MP_MAX_DIGITS] = {}, t[MP_DOUBLE_DIGITS] = {}, m[MP_MAX_DIGITS] = {};
    // Works modulo each prime separately, with exponents and moduli of half the size, then joins
    // the two remainders. q may have fewer significant digits than pd, which mp_mod_exp allows
    // for.
    mp_mod(cp, c, nd, p, pd);
    mp_mod(cq, c, nd, q, pd);
    mp_mod_exp(mp_, cp, dp, pd, p, pd);
    mp_mod_exp(mq, cq, dq, pd, q, pd);
    // h = (mP - mQ) qInv mod p, m = h q + mQ.
    if (mp_cmp(mp_, mq, pd) >= 0) {
        mp_sub(h, mp_, mq, pd);
    } else {
        // Digits are unsigned, so a negative difference is formed as p - (mQ - mP). With p = 7, q
        // = 5, mP = 3 and mQ = 4, h is 6; times qInv = 3 modulo 7 it is 4, and 4 * 5 + 4 = 24,
        // which leaves 3 and 4 again.
        mp_sub(h, mq, mp_, pd);
        mp_sub(h, p, h, pd);
    }
    mp_mod_mult(h, h, q_inv, p, pd);
    mp_mult(t, h, q, pd);
    // h is at most p - 1 and mQ at most q - 1, so the sum stays below p * q and the carry can be
    // ignored.
    mp_add(m, t, mq, nd);
    *output_length = k;
    mp_encode(output, k, m, nd);

    secure_wipe(c, sizeof c);
    secure_wipe(p, sizeof p);
    secure_wipe(q, sizeof q);
    secure_wipe(dp, sizeof dp);
    secure_wipe(dq, sizeof dq);
    secure_wipe(q_inv, sizeof q_inv);
    secure_wipe(cp, sizeof cp);
    secure_wipe(cq, sizeof cq);
    secure_wipe(mp_, sizeof mp_);
    secure_wipe(mq, sizeof mq);
    secure_wipe(h, sizeof h);
    secure_wipe(t, sizeof t);
    secure_wipe(m, sizeof m);
    return RSA_OK;
}

RsaResult rsa_seal(uint8_t* output, uint32_t* output_length, const uint8_t* input,
                   uint32_t input_length, const RsaPublicKey* public_key) {
    const uint32_t k = modulus_bytes(rsa_public_bits(public_key));
    // A record above 1024 bits would not fit the block; a short one cannot
    // carry the input with its 11 bytes of framing.
    if (k > RSA_MAX_MODULUS_BYTES) return RSA_ERR_SEAL_LENGTH;
    // Added in 64 bits so that a huge input_length cannot wrap round and pass.
    if (uint64_t{input_length} + RSA_PADDING_OVERHEAD > k) return RSA_ERR_SEAL_LENGTH;

    uint8_t block[RSA_MAX_MODULUS_BYTES];
    // With k = 128 and 16 bytes of input the padding is 109 bytes, the zero lands at index 111 and
    // the input fills 112 to 127. The length check above guarantees at least 8 padding bytes.
    const uint32_t padding = k - input_length - 3;
    // The leading zero byte keeps the block, read as a number, below a modulus that fills all k
    // bytes, as rsa_public_op requires.
    block[0] = 0x00;
    block[1] = 0x02;
    if (!random_nonzero(block + 2, padding)) return RSA_ERR_RANDOM;
    block[2 + padding] = 0x00;
    memcpy(block + 3 + padding, input, input_length);

    uint8_t sealed[RSA_MAX_MODULUS_BYTES];
    uint32_t sealed_length = 0;
    RsaResult result = rsa_public_op(sealed, &sealed_length, block, k, public_key);
    if (result == RSA_OK) {
        memcpy(output, sealed, sealed_length);
        *output_length = sealed_length;
    }
    secure_wipe(block, sizeof block);
    return result;
}

RsaResult rsa_open(uint8_t* output, uint32_t* output_length, const uint8_t* input,
                   uint32_t input_length, const RsaPrivateKey* private_key) {
    const uint32_t k = modulus_bytes(rsa_private_bits(private_key));
    if (input_length > k || k > RSA_MAX_MODULUS_BYTES) return RSA_ERR_OPEN_LENGTH;

    uint8_t block[RSA_MAX_MODULUS_BYTES] = {};
    uint32_t block_length = 0;
    RsaResult result = rsa_private_op(block, &block_length, input, input_length, private_key);
    if (result != RSA_OK) return result;

    if (block[0] != 0x00 || block[1] != 0x02) {
        result = RSA_ERR_BAD_BLOCK;
    } else {
        // The zero that ends the padding; one in the last byte does not count.
        uint32_t i = 2;
        while (i + 1 < k && block[i] != 0) i++;
        if (i + 1 >= k) {
            result = RSA_ERR_NO_SEPARATOR;
        } else {
            *output_length = k - i - 1;
            // Requires at least 8 padding bytes: a separator at index 10 leaves k - 11 bytes of
            // message and passes, one at index 9 does not.
            if (*output_length + RSA_PADDING_OVERHEAD > k) {
                result = RSA_ERR_SHORT_PADDING;
            } else {
                memcpy(output, block + i + 1, *output_length);
            }
        }
    }
    secure_wipe(block, sizeof block);
    return result;
}
