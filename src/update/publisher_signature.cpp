// The publisher's Ed25519 signature check: [S]B == R + [h]A with
// h = SHA-512(R || A || M) mod L, cofactorless as libgcrypt's own check.
#include "update/publisher_signature.h"

#include <cstring>
#include <mutex>

#include "platform/platform.h"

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

// The unsigned integer of n little-endian bytes (n <= 64); null on failure.
gcry_mpi_t scalar_from_le(const uint8_t* bytes, size_t n) {
    uint8_t big_endian[64];
    if (n > sizeof big_endian) return nullptr;
    for (size_t i = 0; i < n; i++) big_endian[i] = bytes[n - 1 - i];
    gcry_mpi_t out = nullptr;
    gcry_error_t error = gcry_mpi_scan(&out, GCRYMPI_FMT_USG, big_endian, n, nullptr);
    secure_wipe(big_endian, sizeof big_endian);
    return error == 0 ? out : nullptr;
}

// Writes s (below 2^256) as 32 little-endian bytes.
bool scalar_to_le(uint8_t out[32], gcry_mpi_t s) {
    uint8_t big_endian[32];
    size_t written = 0;
    if (gcry_mpi_print(GCRYMPI_FMT_USG, big_endian, sizeof big_endian, &written, s) != 0 ||
        written > sizeof big_endian)
        return false;
    memset(out, 0, 32);
    for (size_t i = 0; i < written; i++) out[i] = big_endian[written - 1 - i];
    return true;
}

// Decodes a 32-byte point; false unless y is below p, x exists and the
// encoding is canonical (no sign bit on x = 0).
bool point_decode(Affine* out, const uint8_t encoded[32], const Curve* c) {
    uint8_t y_bytes[32];
    memcpy(y_bytes, encoded, sizeof y_bytes);
    const bool x_odd = (y_bytes[31] & 0x80) != 0;
    y_bytes[31] &= 0x7f;
    gcry_mpi_t y = scalar_from_le(y_bytes, sizeof y_bytes);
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

// The 32-byte encoding of a product of the curve context: y little-endian,
// the low bit of x on top.
bool point_encode(uint8_t out[32], gcry_mpi_point_t point, const Curve* c) {
    Affine a;
    bool ok = point_affine(&a, point, c) && scalar_to_le(out, a.y);
    if (ok && gcry_mpi_test_bit(a.x, 0)) out[31] |= 0x80;
    affine_release(&a);
    return ok;
}

// The digest of md read as a little-endian integer, reduced mod l; closes md.
gcry_mpi_t digest_mod_l(gcry_md_hd_t md, gcry_mpi_t l) {
    const unsigned char* digest = gcry_md_read(md, GCRY_MD_SHA512);
    gcry_mpi_t h = digest ? scalar_from_le(digest, 64) : nullptr;
    gcry_md_close(md);
    if (h) gcry_mpi_mod(h, h, l);
    return h;
}

// Feeds the data that read gives into md; their length, or -1 on a read error.
int64_t hash_stream(gcry_md_hd_t md, PublisherReadFn read, void* source) {
    uint8_t chunk[16384];
    uint64_t offset = 0;
    for (;;) {
        int64_t got = read(source, offset, chunk, sizeof chunk);
        if (got < 0 || got > static_cast<int64_t>(sizeof chunk)) return -1;
        if (got == 0) return static_cast<int64_t>(offset);
        gcry_md_write(md, chunk, static_cast<size_t>(got));
        offset += static_cast<uint64_t>(got);
    }
}

struct MemorySource {
    const uint8_t* data;
    size_t size;
};

int64_t read_memory(void* source, uint64_t offset, uint8_t* buffer, size_t capacity) {
    const MemorySource* m = static_cast<const MemorySource*>(source);
    if (offset >= m->size) return 0;
    size_t n = m->size - static_cast<size_t>(offset);
    if (n > capacity) n = capacity;
    memcpy(buffer, m->data + offset, n);
    return static_cast<int64_t>(n);
}

// The signing scalar a (clamped) and the nonce prefix of a seed.
void expand_seed(uint8_t expanded[64], const uint8_t seed[PUBLISHER_SEED_SIZE]) {
    gcry_md_hash_buffer(GCRY_MD_SHA512, expanded, seed, PUBLISHER_SEED_SIZE);
    expanded[0] &= 248;
    expanded[31] &= 127;
    expanded[31] |= 64;
}

const char SERVER_MODULE_CONTEXT[] = "korvane server module";
const char CLIENT_PATCH_CONTEXT[] = "korvane client patch";
static_assert(sizeof SERVER_MODULE_CONTEXT + PATCH_HEADER_SIZE <= PUBLISHER_PREFIX_CAPACITY);
static_assert(sizeof CLIENT_PATCH_CONTEXT + PATCH_HEADER_SIZE <= PUBLISHER_PREFIX_CAPACITY);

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

size_t publisher_message_prefix(uint8_t out[PUBLISHER_PREFIX_CAPACITY], PublisherKind kind,
                                const uint8_t header[PATCH_HEADER_SIZE]) {
    const char* context =
        kind == PUBLISHER_SERVER_MODULE ? SERVER_MODULE_CONTEXT : CLIENT_PATCH_CONTEXT;
    const size_t context_size = strlen(context) + 1;  // with its zero
    memcpy(out, context, context_size);
    memcpy(out + context_size, header, PATCH_HEADER_SIZE);
    return context_size + PATCH_HEADER_SIZE;
}

bool ed25519_signature_valid(const uint8_t key[PUBLISHER_KEY_SIZE],
                             const uint8_t signature[PUBLISHER_SIGNATURE_SIZE],
                             const uint8_t* prefix, size_t prefix_size, const uint8_t* data,
                             size_t n) {
    if ((n > 0 && !data) || (prefix_size > 0 && !prefix) || !ed25519_gcrypt_ready()) return false;
    Curve c;
    Affine a, r, s_b, h_a, sum;
    gcry_mpi_t s = scalar_from_le(signature + 32, 32);
    gcry_mpi_t h = nullptr;
    gcry_mpi_t one = gcry_mpi_set_ui(nullptr, 1);
    gcry_mpi_point_t a_point = nullptr;
    gcry_mpi_point_t product = gcry_mpi_point_new(0);
    gcry_md_hd_t md = nullptr;
    bool valid = false;
    // A non-canonical S (S >= L) would make signatures malleable.
    if (curve_open(&c) && s && one && product && gcry_mpi_cmp(s, c.l) < 0 &&
        point_decode(&a, key, &c) && point_decode(&r, signature, &c) &&
        gcry_md_open(&md, GCRY_MD_SHA512, 0) == 0) {
        gcry_md_write(md, signature, 32);
        gcry_md_write(md, key, PUBLISHER_KEY_SIZE);
        if (prefix_size > 0) gcry_md_write(md, prefix, prefix_size);
        if (n > 0) gcry_md_write(md, data, n);
        h = digest_mod_l(md, c.l);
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

bool publisher_signature_valid(const uint8_t key[PUBLISHER_KEY_SIZE],
                               const uint8_t signature[PUBLISHER_SIGNATURE_SIZE],
                               PublisherKind kind, const uint8_t header[PATCH_HEADER_SIZE],
                               const uint8_t* data, size_t n) {
    uint8_t prefix[PUBLISHER_PREFIX_CAPACITY];
    size_t prefix_size = publisher_message_prefix(prefix, kind, header);
    return ed25519_signature_valid(key, signature, prefix, prefix_size, data, n);
}

PublisherKeyCheck publisher_key_check(const uint8_t key[PUBLISHER_KEY_SIZE]) {
    if (!ed25519_gcrypt_ready()) return PUBLISHER_KEY_UNUSABLE;
    Curve c;
    if (!curve_open(&c)) {
        curve_close(&c);
        return PUBLISHER_KEY_UNUSABLE;
    }
    uint8_t y_bytes[32];
    memcpy(y_bytes, key, sizeof y_bytes);
    y_bytes[31] &= 0x7f;
    gcry_mpi_t y = scalar_from_le(y_bytes, sizeof y_bytes);
    gcry_mpi_t p_minus_1 = gcry_mpi_new(0);
    gcry_mpi_t one = gcry_mpi_set_ui(nullptr, 1);
    gcry_mpi_point_t a_point = nullptr;
    gcry_mpi_point_t product = gcry_mpi_point_new(0);
    Affine a, la;
    PublisherKeyCheck result = PUBLISHER_KEY_UNUSABLE;
    if (y && p_minus_1 && one && product) {
        gcry_mpi_sub_ui(p_minus_1, c.p, 1);
        const bool x_odd = (key[31] & 0x80) != 0;
        // y = 1 and y = p - 1 have x = 0, which has no sign to carry.
        const bool x_zero = gcry_mpi_cmp_ui(y, 1) == 0 || gcry_mpi_cmp(y, p_minus_1) == 0;
        if (gcry_mpi_cmp(y, c.p) >= 0 || (x_zero && x_odd)) {
            result = PUBLISHER_KEY_NOT_CANONICAL;
        } else if (!point_decode(&a, key, &c)) {
            result = PUBLISHER_KEY_NOT_ON_CURVE;
        } else if (gcry_mpi_cmp_ui(a.x, 0) == 0 && gcry_mpi_cmp_ui(a.y, 1) == 0) {
            result = PUBLISHER_KEY_SMALL_ORDER;  // the neutral point
        } else {
            // Of prime order exactly when [L]A is the neutral point: any part
            // in the torsion group (order 2, 4 or 8) survives the product.
            a_point = gcry_mpi_point_set(nullptr, a.x, a.y, one);
            if (a_point) {
                gcry_mpi_ec_mul(product, c.l, a_point, c.ctx);
                const bool neutral = point_affine(&la, product, &c) &&
                                     gcry_mpi_cmp_ui(la.x, 0) == 0 && gcry_mpi_cmp_ui(la.y, 1) == 0;
                result = neutral ? PUBLISHER_KEY_OK : PUBLISHER_KEY_SMALL_ORDER;
            }
        }
    }
    affine_release(&a);
    affine_release(&la);
    gcry_mpi_release(y);
    gcry_mpi_release(p_minus_1);
    gcry_mpi_release(one);
    gcry_mpi_point_release(a_point);
    gcry_mpi_point_release(product);
    curve_close(&c);
    return result;
}

const char* publisher_key_check_text(PublisherKeyCheck check) {
    switch (check) {
        case PUBLISHER_KEY_OK:
            return "a point of prime order";
        case PUBLISHER_KEY_NOT_CANONICAL:
            return "not a canonical point encoding";
        case PUBLISHER_KEY_NOT_ON_CURVE:
            return "not a point of the curve";
        case PUBLISHER_KEY_SMALL_ORDER:
            return "not a point of prime order";
        case PUBLISHER_KEY_UNUSABLE:
            break;
    }
    return "the signature library cannot be used";
}

bool publisher_key_pair_from_seed(PublisherKeyPair* out, const uint8_t seed[PUBLISHER_SEED_SIZE]) {
    if (!ed25519_gcrypt_ready()) return false;
    uint8_t expanded[64];
    expand_seed(expanded, seed);
    Curve c;
    gcry_mpi_t a = scalar_from_le(expanded, 32);
    secure_wipe(expanded, sizeof expanded);
    gcry_mpi_point_t a_point = gcry_mpi_point_new(0);
    bool ok = curve_open(&c) && a && a_point;
    if (ok) {
        gcry_mpi_ec_mul(a_point, a, c.base, c.ctx);
        ok = point_encode(out->public_key, a_point, &c);
    }
    if (ok) memmove(out->seed, seed, PUBLISHER_SEED_SIZE);
    gcry_mpi_release(a);  // the library wipes an integer's limbs as it frees them
    gcry_mpi_point_release(a_point);
    curve_close(&c);
    return ok;
}

bool publisher_key_pair_generate(PublisherKeyPair* out) {
    uint8_t seed[PUBLISHER_SEED_SIZE];
    bool ok = secure_random(seed, sizeof seed) && publisher_key_pair_from_seed(out, seed);
    secure_wipe(seed, sizeof seed);
    return ok;
}

void publisher_key_pair_wipe(PublisherKeyPair* pair) {
    secure_wipe(pair->seed, sizeof pair->seed);
}

bool ed25519_sign_stream(uint8_t signature[PUBLISHER_SIGNATURE_SIZE], const PublisherKeyPair* pair,
                         const uint8_t* prefix, size_t prefix_size, PublisherReadFn read,
                         void* source) {
    if ((prefix_size > 0 && !prefix) || !read || !ed25519_gcrypt_ready()) return false;
    uint8_t expanded[64];
    expand_seed(expanded, pair->seed);
    Curve c;
    gcry_mpi_t a = scalar_from_le(expanded, 32);
    gcry_mpi_t r = nullptr;
    gcry_mpi_t k = nullptr;
    gcry_mpi_t s = gcry_mpi_new(0);
    gcry_mpi_point_t point = gcry_mpi_point_new(0);
    gcry_md_hd_t md = nullptr;
    uint8_t rs[PUBLISHER_SIGNATURE_SIZE];
    uint8_t public_key[PUBLISHER_KEY_SIZE];
    bool ok = curve_open(&c) && a && s && point;
    // First pass: the nonce r = SHA-512(prefix of the seed || M) mod L.
    int64_t first = -1;
    if (ok && gcry_md_open(&md, GCRY_MD_SHA512, 0) == 0) {
        gcry_md_write(md, expanded + 32, 32);
        if (prefix_size > 0) gcry_md_write(md, prefix, prefix_size);
        first = hash_stream(md, read, source);
        r = digest_mod_l(md, c.l);
    }
    secure_wipe(expanded, sizeof expanded);
    ok = ok && first >= 0 && r;
    if (ok) {
        // The public key from the seed itself, so that a pair whose public
        // half does not match can never make a signature that fails.
        gcry_mpi_ec_mul(point, a, c.base, c.ctx);
        ok = point_encode(public_key, point, &c);
        gcry_mpi_ec_mul(point, r, c.base, c.ctx);
        ok = ok && point_encode(rs, point, &c);
    }
    // Second pass: k = SHA-512(R || A || M) mod L.
    int64_t second = -1;
    if (ok && gcry_md_open(&md, GCRY_MD_SHA512, 0) == 0) {
        gcry_md_write(md, rs, 32);
        gcry_md_write(md, public_key, sizeof public_key);
        if (prefix_size > 0) gcry_md_write(md, prefix, prefix_size);
        second = hash_stream(md, read, source);
        k = digest_mod_l(md, c.l);
    }
    // Data that changed length between the passes would give a signature
    // of neither.
    ok = ok && second == first && k;
    if (ok) {
        gcry_mpi_mulm(s, k, a, c.l);
        gcry_mpi_addm(s, s, r, c.l);
        ok = scalar_to_le(rs + 32, s);
    }
    if (ok) memcpy(signature, rs, sizeof rs);
    gcry_mpi_release(a);  // wiped by the library as they are freed
    gcry_mpi_release(r);
    gcry_mpi_release(k);
    gcry_mpi_release(s);
    gcry_mpi_point_release(point);
    curve_close(&c);
    return ok;
}

bool publisher_sign(uint8_t signature[PUBLISHER_SIGNATURE_SIZE], const PublisherKeyPair* pair,
                    PublisherKind kind, const uint8_t header[PATCH_HEADER_SIZE],
                    PublisherReadFn read, void* source) {
    uint8_t prefix[PUBLISHER_PREFIX_CAPACITY];
    size_t prefix_size = publisher_message_prefix(prefix, kind, header);
    return ed25519_sign_stream(signature, pair, prefix, prefix_size, read, source);
}

bool publisher_sign_buffer(uint8_t signature[PUBLISHER_SIGNATURE_SIZE],
                           const PublisherKeyPair* pair, PublisherKind kind,
                           const uint8_t header[PATCH_HEADER_SIZE], const uint8_t* data, size_t n) {
    if (n > 0 && !data) return false;
    MemorySource source = {data, n};
    return publisher_sign(signature, pair, kind, header, read_memory, &source);
}
