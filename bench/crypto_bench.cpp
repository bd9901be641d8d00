// Crypto kernels against OpenSSL's libcrypto on the same data: Blowfish ECB
// over a session buffer, the block digest against OpenSSL's MD5 block
// function, opening a sealed block against OpenSSL's raw RSA private
// operation, and key generation. After the runs the speed ratios are printed
// against their targets. OpenSSL 3 keeps Blowfish in its legacy provider;
// without it the program stops with an error instead of reporting nothing.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <benchmark/benchmark.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/md5.h>
#include <openssl/provider.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "platform/platform.h"

namespace {

// A multiple of Blowfish's 8-byte block (20480 / 8 = 2560 blocks), so ECB needs no padding and the
// output is as long as the input.
constexpr uint32_t SESSION_BUFFER_BYTES = 20480;  // one client session buffer
// 16384 whole 64-byte blocks. MD5_Update keeps a partial block back for later, so a size that is
// no multiple of 64 would leave part of the data undigested on the OpenSSL side.
constexpr uint32_t DIGEST_BENCH_BYTES = 1024 * 1024;
// 510 bits round up to 64 bytes, the same length as a 512-bit modulus, which is what lets the two
// private operations be compared.
constexpr uint32_t SEALED_BLOCK_BYTES = 64;  // a block under the 510-bit server key

// Also prints OpenSSL's error queue, which is empty when the failure came from the project's own
// code. It exits with 1, while a missed speed target ends the program with 2.
[[noreturn]] void die(const char* what) {
    fprintf(stderr, "crypto_bench: %s\n", what);
    ERR_print_errors_fp(stderr);
    exit(1);
}

// Repeatable data: byte i is (i * 131 + salt) mod 256, so salt 1 gives 1, 132, 7 and so on. Both
// sides of a comparison must pass the same length and salt to work on equal bytes.
std::vector<uint8_t> pattern(size_t n, uint8_t salt) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++) v[i] = static_cast<uint8_t>(i * 131 + salt);
    return v;
}

// Both Blowfish benchmarks are keyed with these 16 bytes, so they do the same work on the same
// input.
const uint8_t kKey[16] = {0x3a, 0x91, 0x07, 0xc4, 0x5e, 0x22, 0xd8, 0x6b,
                          0x10, 0xf3, 0x8c, 0x47, 0xaa, 0x05, 0x69, 0xbe};

// ---- Blowfish ECB ----

void BM_Blowfish_Korvane(benchmark::State& state) {
    BlowfishContext ctx;
    // The key schedule runs once, outside the timed loop, so only the ECB pass is measured. The
    // OpenSSL side is keyed before its loop too.
    blowfish_set_key(&ctx, kKey, sizeof kKey);
    std::vector<uint8_t> buf = pattern(SESSION_BUFFER_BYTES, 1);
    for (auto _ : state) {
        // Encrypts in place, so each iteration takes the previous one's output as its input. The
        // OpenSSL loop chains in the same way.
        blowfish_encrypt_buffer(&ctx, buf.data(), buf.data(), SESSION_BUFFER_BYTES);
        benchmark::DoNotOptimize(buf.data());
        // Makes the compiler treat the buffer as read by someone else, so it cannot drop or
        // postpone the writes of an iteration.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t{state.iterations()} * SESSION_BUFFER_BYTES);
}

void BM_Blowfish_OpenSSL(benchmark::State& state) {
    // The fetch finds the cipher only if main has loaded the legacy provider before the benchmarks
    // run. The fetched object is owned here and is released after the context.
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "BF-ECB", nullptr);
    if (!cipher) die("BF-ECB is not available: OpenSSL's legacy provider did not load");
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // The order matters: the cipher is chosen first without a key, then the key length is set, and
    // only then is the key given, since the schedule is built from that length. The || chain stops
    // at the first call that fails.
    if (!ctx || !EVP_EncryptInit_ex2(ctx, cipher, nullptr, nullptr, nullptr) ||
        !EVP_CIPHER_CTX_set_key_length(ctx, sizeof kKey) ||
        !EVP_EncryptInit_ex2(ctx, nullptr, kKey, nullptr, nullptr) ||
        !EVP_CIPHER_CTX_set_padding(ctx, 0)) {
        die("cannot key OpenSSL's Blowfish");
    }
    std::vector<uint8_t> buf = pattern(SESSION_BUFFER_BYTES, 1);
    for (auto _ : state) {
        int out_len = 0;
        // The input is whole blocks, so one update must return all 20480 bytes. A shorter result
        // would mean that less work was timed than on the other side.
        if (!EVP_EncryptUpdate(ctx, buf.data(), &out_len, buf.data(), SESSION_BUFFER_BYTES) ||
            out_len != static_cast<int>(SESSION_BUFFER_BYTES)) {
            die("OpenSSL's Blowfish failed");
        }
        benchmark::DoNotOptimize(buf.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t{state.iterations()} * SESSION_BUFFER_BYTES);
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
}

// ---- Block digest against MD5's block function ----

void BM_Digest_Korvane(benchmark::State& state) {
    std::vector<uint8_t> data = pattern(DIGEST_BENCH_BYTES, 2);
    for (auto _ : state) {
        // The state starts from zero in each iteration, as MD5_Init restarts the other side, so
        // both timings include their setup.
        uint32_t s[DIGEST_STATE_WORDS] = {};
        block_digest(s, data.data(), DIGEST_BENCH_BYTES);
        benchmark::DoNotOptimize(s);
    }
    state.SetBytesProcessed(int64_t{state.iterations()} * DIGEST_BENCH_BYTES);
}

// MD5_Update over whole 64-byte blocks hands them all to OpenSSL's
// (assembly) block function in one call; no final block is added.
void BM_Digest_OpenSSL_MD5Blocks(benchmark::State& state) {
    std::vector<uint8_t> data = pattern(DIGEST_BENCH_BYTES, 2);
    for (auto _ : state) {
        MD5_CTX ctx;
        MD5_Init(&ctx);
        MD5_Update(&ctx, data.data(), DIGEST_BENCH_BYTES);
        benchmark::DoNotOptimize(ctx);
    }
    state.SetBytesProcessed(int64_t{state.iterations()} * DIGEST_BENCH_BYTES);
}

// ---- RSA private operation ----

void BM_RsaOpen_Korvane(benchmark::State& state) {
    RsaPublicKey pub;
    RsaPrivateKey priv;
    if (rsa_generate_keys(&pub, &priv, RSA_SERVER_KEY_BITS, 1) != RSA_OK) die("key generation");
    uint8_t key_block[44];
    for (int i = 0; i < 44; i++) key_block[i] = static_cast<uint8_t>(i + 1);
    uint8_t sealed[RSA_MAX_MODULUS_BYTES];
    uint32_t sealed_len = 0;
    // Besides success, the sealed length must be 64 bytes, so that the open below works on a block
    // as long as the one OpenSSL is given.
    if (rsa_seal(sealed, &sealed_len, key_block, sizeof key_block, &pub) != RSA_OK ||
        sealed_len != SEALED_BLOCK_BYTES) {
        die("seal");
    }
    uint8_t out[RSA_MAX_MODULUS_BYTES];
    for (auto _ : state) {
        uint32_t out_len = 0;
        // The result is checked inside the loop so that an early failure cannot pass for a fast
        // run.
        if (rsa_open(out, &out_len, sealed, sealed_len, &priv) != RSA_OK) die("open");
        benchmark::DoNotOptimize(out);
    }
}

// OpenSSL makes no RSA key under 512 bits, so this is its nearest match to the 510-bit server key.
// The caller owns the result and must release it with RSA_free.
RSA* openssl_rsa_512() {
    RSA* rsa = RSA_new();
    BIGNUM* e = BN_new();
    if (!rsa || !e || !BN_set_word(e, RSA_F4) || !RSA_generate_key_ex(rsa, 512, e, nullptr)) {
        die("OpenSSL cannot make a 512-bit RSA key");
    }
    BN_free(e);
    return rsa;
}

void openssl_private_op(benchmark::State& state, bool blinding) {
    RSA* rsa = openssl_rsa_512();
    // OpenSSL blinds private operations by default: it multiplies the input by a random factor and
    // removes that factor from the result. Switching it off shows how much of the time this takes.
    if (!blinding) RSA_blinding_off(rsa);
    std::vector<uint8_t> in = pattern(SEALED_BLOCK_BYTES, 3);
    // The number is read with its most significant byte first, and a 512-bit modulus has a top
    // byte of at least 0x80, so a leading zero keeps the input smaller. OpenSSL rejects an input
    // that is not below the modulus.
    in[0] = 0x00;  // below the modulus
    uint8_t out[SEALED_BLOCK_BYTES];
    for (auto _ : state) {
        // Without padding the result always fills the modulus length, so any return value other
        // than 64 is a failure.
        if (RSA_private_decrypt(SEALED_BLOCK_BYTES, in.data(), out, rsa, RSA_NO_PADDING) !=
            static_cast<int>(SEALED_BLOCK_BYTES)) {
            die("OpenSSL's raw RSA private operation failed");
        }
        benchmark::DoNotOptimize(out);
    }
    RSA_free(rsa);
}

void BM_RsaPrivate_OpenSSL(benchmark::State& state) {
    openssl_private_op(state, true);
}
void BM_RsaPrivate_OpenSSL_NoBlinding(benchmark::State& state) {
    openssl_private_op(state, false);
}

// The costliest record a client can send: 1024 bits, an even modulus (no
// Montgomery form) and an exponent of 1024 bits. For information: it bounds
// what one hostile key offer costs the main thread.
void BM_RsaSeal_HostileRecord(benchmark::State& state) {
    RsaPublicKey client;
    // The bit count and the arrays must agree: filled with ones, the modulus has its top bit set
    // and so really has the full length given here.
    store16_le(client.bits, RSA_MAX_MODULUS_BITS);
    memset(client.modulus, 0xFF, sizeof client.modulus);
    // The last byte is the least significant one, so 0xFE in place of 0xFF makes the modulus even
    // without shortening it.
    client.modulus[RSA_MAX_MODULUS_BYTES - 1] = 0xFE;
    memset(client.exponent, 0xFF, sizeof client.exponent);
    uint8_t key_block[44] = {1};
    uint8_t out[RSA_MAX_MODULUS_BYTES];
    for (auto _ : state) {
        uint32_t out_len = 0;
        if (rsa_seal(out, &out_len, key_block, sizeof key_block, &client) != RSA_OK) die("seal");
        benchmark::DoNotOptimize(out);
    }
}

// ---- Key generation ----

void BM_RsaGenerateKeys_Korvane(benchmark::State& state) {
    for (auto _ : state) {
        RsaPublicKey pub;
        RsaPrivateKey priv;
        if (rsa_generate_keys(&pub, &priv, RSA_SERVER_KEY_BITS, 1) != RSA_OK) die("keygen");
        benchmark::DoNotOptimize(pub);
        // The wipe sits inside the timed body, so its time is part of the figure for a key.
        secure_wipe(&priv, sizeof priv);
    }
}

// OpenSSL's generation of a 512-bit key (exponent 65537), the same way.
void BM_RsaGenerateKeys_OpenSSL(benchmark::State& state) {
    BIGNUM* e = BN_new();
    if (!e || !BN_set_word(e, RSA_F4)) die("BN_set_word");
    for (auto _ : state) {
        RSA* rsa = RSA_new();
        if (!rsa || RSA_generate_key_ex(rsa, 512, e, nullptr) != 1) die("RSA_generate_key_ex");
        benchmark::DoNotOptimize(rsa);
        RSA_free(rsa);
    }
    BN_free(e);
}

BENCHMARK(BM_Blowfish_Korvane);
BENCHMARK(BM_Blowfish_OpenSSL);
BENCHMARK(BM_Digest_Korvane);
BENCHMARK(BM_Digest_OpenSSL_MD5Blocks);
BENCHMARK(BM_RsaOpen_Korvane);
BENCHMARK(BM_RsaPrivate_OpenSSL);
BENCHMARK(BM_RsaPrivate_OpenSSL_NoBlinding);
BENCHMARK(BM_RsaSeal_HostileRecord)->Unit(benchmark::kMillisecond);
// One key per repetition: the median over 51 single generations.
BENCHMARK(BM_RsaGenerateKeys_Korvane)
    ->Iterations(1)
    ->Repetitions(51)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RsaGenerateKeys_OpenSSL)
    ->Iterations(1)
    ->Repetitions(51)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

// Keeps each run's time per iteration (nanoseconds) for the ratio table.
class RecordingReporter : public benchmark::ConsoleReporter {
   public:
    // Plain text: the figures end up in logs and notes.
    RecordingReporter() : ConsoleReporter(OO_Tabular) {}
    std::map<std::string, double> ns;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            double t = run.GetAdjustedRealTime();
            double scale = 1.0;
            switch (run.time_unit) {
                case benchmark::kMicrosecond:
                    scale = 1e3;
                    break;
                case benchmark::kMillisecond:
                    scale = 1e6;
                    break;
                case benchmark::kSecond:
                    scale = 1e9;
                    break;
                default:
                    break;
            }
            std::string name = run.benchmark_name();
            // Some versions of the library name an aggregate run with its
            // aggregate already ("..._median"), others without.
            const std::string suffix = "_" + run.aggregate_name;
            if (run.run_type == Run::RT_Aggregate &&
                (name.size() < suffix.size() ||
                 name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0))
                name.append(suffix);
            ns[name] = t * scale;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

// Gives 0 for a benchmark that was not recorded, for instance when a filter on the command line
// left it out. Callers test for > 0 before they use a figure, which also keeps zero out of the
// divisions.
double get(const RecordingReporter& r, const std::string& name) {
    auto it = r.ns.find(name);
    return it == r.ns.end() ? 0.0 : it->second;
}

// Only the first character of relation picks the direction, and equality meets the target. The
// unrounded ratio is compared: 0.996 against >= 1.0 prints as 1.00 and still counts as not met.
bool print_ratio(const char* what, double ratio, const char* relation, double target) {
    bool met = relation[0] == '>' ? ratio >= target : ratio <= target;
    printf("%-58s %6.2f  (target %s %.1f: %s)\n", what, ratio, relation, target,
           met ? "met" : "NOT met");
    return met;
}

}  // namespace

int main(int argc, char** argv) {
    // Blowfish lives in the legacy provider; the default one serves the rest.
    if (!OSSL_PROVIDER_load(nullptr, "legacy")) {
        die("OpenSSL's legacy provider cannot be loaded (needed for Blowfish)");
    }
    if (!OSSL_PROVIDER_load(nullptr, "default")) die("OpenSSL's default provider cannot be loaded");

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    printf("\nRatios (from the runs above)\n");
    bool all = true;
    double bf_ours = get(reporter, "BM_Blowfish_Korvane");
    double bf_ossl = get(reporter, "BM_Blowfish_OpenSSL");
    if (bf_ours > 0 && bf_ossl > 0) {
        all &= print_ratio("Blowfish ECB 20480 B, speed vs OpenSSL (their time / ours)",
                           bf_ossl / bf_ours, ">=", 1.0);
    }
    double dg_ours = get(reporter, "BM_Digest_Korvane");
    double dg_ossl = get(reporter, "BM_Digest_OpenSSL_MD5Blocks");
    if (dg_ours > 0 && dg_ossl > 0) {
        all &= print_ratio("block_digest 1 MiB, speed vs MD5 blocks (their time / ours)",
                           dg_ossl / dg_ours, ">=", 0.9);
    }
    double open_ours = get(reporter, "BM_RsaOpen_Korvane");
    double open_ossl = get(reporter, "BM_RsaPrivate_OpenSSL");
    double open_ossl_nb = get(reporter, "BM_RsaPrivate_OpenSSL_NoBlinding");
    if (open_ours > 0 && open_ossl > 0) {
        all &= print_ratio("rsa_open 510-bit vs OpenSSL raw private 512-bit (ours / theirs)",
                           open_ours / open_ossl, "<=", 1.6);
    }
    if (open_ours > 0 && open_ossl_nb > 0) {
        printf("%-58s %6.2f  (for information: OpenSSL without blinding)\n",
               "rsa_open vs OpenSSL private, no blinding (ours / theirs)",
               open_ours / open_ossl_nb);
    }
    double keygen = get(reporter, "BM_RsaGenerateKeys_Korvane/iterations:1/repeats:51_median");
    if (keygen > 0) {
        printf("%-58s %6.2f  (target < 20 ms: %s)\n", "rsa_generate_keys 510 bits, median ms",
               keygen / 1e6, keygen < 20e6 ? "met" : "NOT met");
        all &= keygen < 20e6;
    }
    double keygen_ossl = get(reporter, "BM_RsaGenerateKeys_OpenSSL/iterations:1/repeats:51_median");
    if (keygen > 0 && keygen_ossl > 0) {
        all &= print_ratio("rsa_generate_keys vs OpenSSL 512-bit, medians (ours / theirs)",
                           keygen / keygen_ossl, "<=", 1.4);
    }
    benchmark::Shutdown();
    return all ? 0 : 2;
}
