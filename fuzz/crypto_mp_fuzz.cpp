// Multi-precision identities on arbitrary numbers: q d + r = c with r < d,
// the one-digit remainder against the division, the exponentiation
// (Montgomery for odd moduli) against plain square-and-multiply by division,
// and the prime search's sieve against the Fermat test it stands in for. A
// mismatch traps.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "crypto/crypto.h"

namespace {

// Takes up to n digits from the input; returns how many it took.
uint32_t take(mp_digit* a, uint32_t n, const uint8_t** data, size_t* size) {
    if (*size == 0) return 0;
    uint32_t digits = 1 + (**data % n);
    ++*data;
    --*size;
    uint32_t bytes = 4 * digits;
    if (bytes > *size) bytes = static_cast<uint32_t>(*size);
    mp_assign_zero(a, n);
    mp_decode(a, digits, *data, bytes);
    *data += bytes;
    *size -= bytes;
    return digits;
}

void reference_mod_exp(mp_digit* a, const mp_digit* b, const mp_digit* c, uint32_t c_digits,
                       const mp_digit* d, uint32_t digits) {
    mp_digit result[MP_MAX_DIGITS], base[MP_MAX_DIGITS];
    mp_assign_digit(result, 1, digits);
    mp_mod(base, b, digits, d, digits);
    for (uint32_t i = 0; i < 32 * c_digits; i++) {
        if ((c[i / 32] >> (i % 32)) & 1) mp_mod_mult(result, result, base, d, digits);
        mp_mod_mult(base, base, base, d, digits);
    }
    if (!mp_is_zero(c, c_digits)) mp_mod(result, result, digits, d, digits);
    mp_assign(a, result, digits);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    mp_digit c[MP_MAX_DIGITS], d[MP_MAX_DIGITS], e[MP_MAX_DIGITS];
    uint32_t cd = take(c, MP_MAX_DIGITS, &data, &size);
    uint32_t dd = take(d, MP_MAX_DIGITS, &data, &size);
    uint32_t ed = take(e, 4, &data, &size);
    if (cd == 0 || dd == 0) return 0;

    // Division, in the widest form the identity can be checked with mp_mult.
    if (!mp_is_zero(d, MP_MAX_DIGITS)) {
        mp_digit q[MP_MAX_DIGITS], r[MP_MAX_DIGITS], t[MP_DOUBLE_DIGITS];
        mp_div(q, r, c, MP_MAX_DIGITS, d, MP_MAX_DIGITS);
        if (mp_cmp(r, d, MP_MAX_DIGITS) >= 0) __builtin_trap();
        mp_mult(t, q, d, MP_MAX_DIGITS);
        mp_digit carry = mp_add(t, t, r, MP_MAX_DIGITS);
        if (carry || !mp_is_zero(t + MP_MAX_DIGITS, MP_MAX_DIGITS) ||
            mp_cmp(t, c, MP_MAX_DIGITS) != 0) {
            __builtin_trap();
        }
    }

    if (d[0] != 0) {
        mp_digit one_digit[MP_MAX_DIGITS] = {d[0]}, q[MP_MAX_DIGITS], r[MP_MAX_DIGITS];
        mp_div(q, r, c, MP_MAX_DIGITS, one_digit, MP_MAX_DIGITS);
        if (mp_mod_digit(c, MP_MAX_DIGITS, d[0]) != r[0]) __builtin_trap();
    }

    // The sieve drops only candidates the test fails (small ones: the test
    // costs an exponentiation each). One digit of room for the carry.
    constexpr uint32_t SIEVE_DIGITS = 5;
    constexpr uint32_t SIEVE_CANDIDATES = 8;
    if (cd < SIEVE_DIGITS && !mp_is_zero(c, SIEVE_DIGITS)) {
        uint8_t rejected[SIEVE_CANDIDATES];
        rsa_sieve_window(rejected, SIEVE_CANDIDATES, c, SIEVE_DIGITS);
        mp_digit v[SIEVE_DIGITS], two[SIEVE_DIGITS], t[SIEVE_DIGITS];
        mp_assign(v, c, SIEVE_DIGITS);
        mp_assign_digit(two, 2, SIEVE_DIGITS);
        for (uint32_t j = 0; j < SIEVE_CANDIDATES; j++) {
            if (rejected[j]) {
                mp_mod_exp(t, two, v, SIEVE_DIGITS, v, SIEVE_DIGITS);
                if (mp_cmp(t, two, SIEVE_DIGITS) == 0) __builtin_trap();
            }
            mp_add(v, v, two, SIEVE_DIGITS);
        }
    }

    // Exponentiation over the modulus's own digit count.
    if (ed > 0 && !mp_is_zero(d, dd)) {
        mp_digit fast[MP_MAX_DIGITS], slow[MP_MAX_DIGITS];
        mp_mod_exp(fast, c, e, ed, d, dd);
        reference_mod_exp(slow, c, e, ed, d, dd);
        if (mp_cmp(fast, slow, dd) != 0) __builtin_trap();
    }
    return 0;
}
