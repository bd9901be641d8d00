// The publisher's Ed25519 signature check: [S]B == R + [h]A with
// h = SHA-512(R || A || M) mod L, cofactorless as libgcrypt's own check.
#include "update/publisher_signature.h"

#include <cstring>
#include <mutex>

#include "update/updater.h"

namespace {

// libgcrypt's own point decoding and curve check abort the process on some
// short coordinates (y = 0 or y = 2: "mulm_25519: different sizes"), so
// points are decoded and added here with plain arithmetic mod p; the curve
// context only multiplies.
struct Curve {
    gcry_ctx_t ctx = nullptr;
    gcry_mpi_t p = nullptr;
    gcry_mpi_t d = nullptr;
    gcry_mpi_t l = nullptr;
    gcry_mpi_point_t base = nullptr;
};

bool curve_open(Curve* c) {
    if (gcry_mpi_ec_new(&c->ctx, nullptr, "Ed25519") != 0) return false;
    c->p = gcry_mpi_ec_get_mpi("p", c->ctx, 1);
    c->d = gcry_mpi_ec_get_mpi("b", c->ctx, 1);  // an Edwards curve's d is its "b"
    c->l = gcry_mpi_ec_get_mpi("n", c->ctx, 1);
    c->base = gcry_mpi_ec_get_point("g", c->ctx, 1);
    return c->p && c->d && c->l && c->base;
}

void curve_close(Curve* c) {
    gcry_mpi_release(c->p);
    gcry_mpi_release(c->d);
    gcry_mpi_release(c->l);
    gcry_mpi_point_release(c->base);
    gcry_ctx_release(c->ctx);
}

// An affine point with coordinates below p.
struct Affine {
    gcry_mpi_t x = nullptr;
    gcry_mpi_t y = nullptr;
};

void affine_release(Affine* a) {
    gcry_mpi_release(a->x);
    gcry_mpi_release(a->y);
    a->x = a->y = nullptr;
}

// Decodes a 32-byte point; false unless y is below p, x exists and the
// encoding is canonical (no sign bit on x = 0).
bool point_decode(Affine* out, const uint8_t encoded[32], const Curve* c) {
    uint8_t y_bytes[32];
    memcpy(y_bytes, encoded, sizeof y_bytes);
    const bool x_odd = (y_bytes[31] & 0x80) != 0;
    y_bytes[31] &= 0x7f;
    gcry_mpi_t y = ed25519_scalar_from_le(y_bytes, sizeof y_bytes);
    gcry_mpi_t u = gcry_mpi_new(0);
    gcry_mpi_t v = gcry_mpi_new(0);
    gcry_mpi_t w = gcry_mpi_new(0);
    gcry_mpi_t x = gcry_mpi_new(0);
    gcry_mpi_t t = gcry_mpi_new(0);
    gcry_mpi_t one = gcry_mpi_set_ui(nullptr, 1);
    gcry_mpi_t two = gcry_mpi_set_ui(nullptr, 2);
    bool ok = y && u && v && w && x && t && one && two && gcry_mpi_cmp(y, c->p) < 0;
    if (ok) {
        // x^2 = (y^2 - 1) / (d y^2 + 1); the divisor is never 0, d being no square.
        gcry_mpi_mulm(u, y, y, c->p);
        gcry_mpi_mulm(v, u, c->d, c->p);
        gcry_mpi_addm(v, v, one, c->p);
        gcry_mpi_subm(u, u, one, c->p);
        ok = gcry_mpi_invm(w, v, c->p) != 0;
    }
    if (ok) {
        gcry_mpi_mulm(w, w, u, c->p);
        // The candidate x = w^((p + 3) / 8); where x^2 = -w, x * sqrt(-1) is the root.
        gcry_mpi_add_ui(t, c->p, 3);
        gcry_mpi_rshift(t, t, 3);
        gcry_mpi_powm(x, w, t, c->p);
        gcry_mpi_mulm(t, x, x, c->p);
        if (gcry_mpi_cmp(t, w) != 0) {
            gcry_mpi_addm(t, t, w, c->p);
            ok = gcry_mpi_cmp_ui(t, 0) == 0;
            if (ok) {
                gcry_mpi_sub_ui(t, c->p, 1);
                gcry_mpi_rshift(t, t, 2);
                gcry_mpi_powm(t, two, t, c->p);
                gcry_mpi_mulm(x, x, t, c->p);
            }
        }
    }
    if (ok && gcry_mpi_cmp_ui(x, 0) == 0 && x_odd) ok = false;
    if (ok && (gcry_mpi_test_bit(x, 0) != 0) != x_odd) gcry_mpi_sub(x, c->p, x);
    gcry_mpi_release(u);
    gcry_mpi_release(v);
    gcry_mpi_release(w);
    gcry_mpi_release(t);
    gcry_mpi_release(one);
    gcry_mpi_release(two);
    if (!ok) {
        gcry_mpi_release(x);
        gcry_mpi_release(y);
        return false;
    }
    out->x = x;
    out->y = y;
    return true;
}

// The affine coordinates of a product of the curve context, reduced mod p.
bool point_affine(Affine* out, gcry_mpi_point_t point, const Curve* c) {
    out->x = gcry_mpi_new(0);
    out->y = gcry_mpi_new(0);
    if (!out->x || !out->y || gcry_mpi_ec_get_affine(out->x, out->y, point, c->ctx) != 0)
        return false;
    gcry_mpi_mod(out->x, out->x, c->p);
    gcry_mpi_mod(out->y, out->y, c->p);
    return true;
}

// out = a + b on -x^2 + y^2 = 1 + d x^2 y^2, where this formula is complete:
// x = (x1 y2 + y1 x2) / (1 + t), y = (y1 y2 + x1 x2) / (1 - t), t = d x1 x2 y1 y2.
bool point_add(Affine* out, const Affine* a, const Affine* b, const Curve* c) {
    gcry_mpi_t xx = gcry_mpi_new(0);
    gcry_mpi_t yy = gcry_mpi_new(0);
    gcry_mpi_t t = gcry_mpi_new(0);
    gcry_mpi_t n = gcry_mpi_new(0);
    gcry_mpi_t m = gcry_mpi_new(0);
    gcry_mpi_t one = gcry_mpi_set_ui(nullptr, 1);
    out->x = gcry_mpi_new(0);
    out->y = gcry_mpi_new(0);
    bool ok = xx && yy && t && n && m && one && out->x && out->y;
    if (ok) {
        gcry_mpi_mulm(xx, a->x, b->x, c->p);
        gcry_mpi_mulm(yy, a->y, b->y, c->p);
        gcry_mpi_mulm(t, xx, yy, c->p);
        gcry_mpi_mulm(t, t, c->d, c->p);
        gcry_mpi_mulm(n, a->x, b->y, c->p);
        gcry_mpi_mulm(m, a->y, b->x, c->p);
        gcry_mpi_addm(n, n, m, c->p);
        gcry_mpi_addm(m, one, t, c->p);
        ok = gcry_mpi_invm(m, m, c->p) != 0;
        if (ok) gcry_mpi_mulm(out->x, n, m, c->p);
    }
    if (ok) {
        gcry_mpi_addm(n, yy, xx, c->p);
        gcry_mpi_subm(m, one, t, c->p);
        ok = gcry_mpi_invm(m, m, c->p) != 0;
        if (ok) gcry_mpi_mulm(out->y, n, m, c->p);
    }
    gcry_mpi_release(xx);
    gcry_mpi_release(yy);
    gcry_mpi_release(t);
    gcry_mpi_release(n);
    gcry_mpi_release(m);
    gcry_mpi_release(one);
    return ok;
}

}  // namespace

bool ed25519_gcrypt_ready() {
    static std::once_flag once;
    static bool ok = false;
    std::call_once(once, [] {
        if (gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P)) {
            ok = true;
            return;
        }
        if (!gcry_check_version(GCRYPT_VERSION)) return;
        gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
        gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
        ok = true;
    });
    return ok;
}

gcry_mpi_t ed25519_scalar_from_le(const uint8_t* bytes, size_t n) {
    uint8_t big_endian[64];
    if (n > sizeof big_endian) return nullptr;
    for (size_t i = 0; i < n; i++) big_endian[i] = bytes[n - 1 - i];
    gcry_mpi_t out = nullptr;
    if (gcry_mpi_scan(&out, GCRYMPI_FMT_USG, big_endian, n, nullptr) != 0) return nullptr;
    return out;
}

bool ed25519_scalar_to_le(uint8_t out[32], gcry_mpi_t s) {
    uint8_t big_endian[32];
    size_t written = 0;
    if (gcry_mpi_print(GCRYMPI_FMT_USG, big_endian, sizeof big_endian, &written, s) != 0 ||
        written > sizeof big_endian)
        return false;
    memset(out, 0, 32);
    for (size_t i = 0; i < written; i++) out[i] = big_endian[written - 1 - i];
    return true;
}

gcry_mpi_t ed25519_hash_mod_l(const uint8_t* a, size_t a_size, const uint8_t* b, size_t b_size,
                              const uint8_t* m, size_t m_size, gcry_mpi_t l) {
    gcry_md_hd_t md = nullptr;
    if (gcry_md_open(&md, GCRY_MD_SHA512, 0) != 0) return nullptr;
    if (a_size > 0) gcry_md_write(md, a, a_size);
    if (b_size > 0) gcry_md_write(md, b, b_size);
    if (m_size > 0) gcry_md_write(md, m, m_size);
    const unsigned char* digest = gcry_md_read(md, GCRY_MD_SHA512);
    gcry_mpi_t h = digest ? ed25519_scalar_from_le(digest, 64) : nullptr;
    gcry_md_close(md);
    if (h) gcry_mpi_mod(h, h, l);
    return h;
}

bool ed25519_point_encode(uint8_t out[32], gcry_mpi_point_t p, gcry_ctx_t ctx) {
    Curve c;
    c.ctx = ctx;
    c.p = gcry_mpi_ec_get_mpi("p", ctx, 1);
    Affine a;
    bool ok = c.p && point_affine(&a, p, &c) && ed25519_scalar_to_le(out, a.y);
    if (ok && gcry_mpi_test_bit(a.x, 0)) out[31] |= 0x80;
    affine_release(&a);
    gcry_mpi_release(c.p);
    return ok;
}

bool publisher_signature_valid(const uint8_t key[PUBLISHER_KEY_SIZE],
                               const uint8_t signature[PUBLISHER_SIGNATURE_SIZE],
                               const uint8_t* data, size_t n) {
    if ((n > 0 && !data) || !ed25519_gcrypt_ready()) return false;
    Curve c;
    Affine a, r, s_b, h_a, sum;
    gcry_mpi_t s = ed25519_scalar_from_le(signature + 32, 32);
    gcry_mpi_t h = nullptr;
    gcry_mpi_t one = gcry_mpi_set_ui(nullptr, 1);
    gcry_mpi_point_t a_point = nullptr;
    gcry_mpi_point_t product = gcry_mpi_point_new(0);
    bool valid = false;
    // A non-canonical S (S >= L) would make signatures malleable.
    if (curve_open(&c) && s && one && product && gcry_mpi_cmp(s, c.l) < 0 &&
        point_decode(&a, key, &c) && point_decode(&r, signature, &c)) {
        h = ed25519_hash_mod_l(signature, 32, key, PUBLISHER_KEY_SIZE, data, n, c.l);
        a_point = gcry_mpi_point_set(nullptr, a.x, a.y, one);
        if (h && a_point) {
            gcry_mpi_ec_mul(product, s, c.base, c.ctx);
            bool ok = point_affine(&s_b, product, &c);
            gcry_mpi_ec_mul(product, h, a_point, c.ctx);
            ok = ok && point_affine(&h_a, product, &c) && point_add(&sum, &r, &h_a, &c);
            valid = ok && gcry_mpi_cmp(s_b.x, sum.x) == 0 && gcry_mpi_cmp(s_b.y, sum.y) == 0;
        }
    }
    affine_release(&a);
    affine_release(&r);
    affine_release(&s_b);
    affine_release(&h_a);
    affine_release(&sum);
    gcry_mpi_release(s);
    gcry_mpi_release(h);
    gcry_mpi_release(one);
    gcry_mpi_point_release(a_point);
    gcry_mpi_point_release(product);
    curve_close(&c);
    return valid;
}
