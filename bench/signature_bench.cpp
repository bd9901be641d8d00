// The publisher's signature check over a whole 200000-byte download, as the
// install step runs it once per module, against OpenSSL's Ed25519 verify of
// the same data. The first check of a process (libgcrypt's set-up, cold
// caches) is timed on the real clock and printed before the runs.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "sim/update_server_double.h"
#include "update/publisher_signature.h"

namespace {

constexpr size_t DOWNLOAD_BYTES = 200000;

struct Signed {
    TestPublisher publisher;
    std::string data;
    std::string signature;
};

// Built on the first call and shared by every caller after that, so key set-up and signing happen
// once and both benchmarks verify the same bytes.
const Signed& signed_download() {
    static const Signed s = [] {
        Signed out;
        test_publisher_fixed(&out.publisher);
        out.data.resize(DOWNLOAD_BYTES);
        // The cast keeps the low 8 bits. The product alone would repeat every 256 bytes; the shift
        // adds one more every 2048, so byte 0 is 0 and byte 2048 is 1.
        for (size_t i = 0; i < out.data.size(); i++)
            out.data[i] = static_cast<char>(i * 131 + (i >> 11));
        out.signature = test_publisher_sign(&out.publisher, out.data);
        // check() passes the signature as a bare pointer without a length, so its 64 bytes are
        // made sure of here.
        if (out.signature.size() != 64) {
            fprintf(stderr, "signature_bench: signing failed\n");
            exit(1);
        }
        return out;
    }();
    return s;
}

bool check(const Signed& s) {
    return ed25519_signature_valid(s.publisher.public_key,
                                   reinterpret_cast<const uint8_t*>(s.signature.data()), nullptr, 0,
                                   reinterpret_cast<const uint8_t*>(s.data.data()), s.data.size());
}

void BM_PublisherSignature200000(benchmark::State& state) {
    const Signed& s = signed_download();
    for (auto _ : state) {
        if (!check(s)) state.SkipWithError("signature refused");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * DOWNLOAD_BYTES);
}
BENCHMARK(BM_PublisherSignature200000)->Unit(benchmark::kMicrosecond);

void BM_OpenSslEd25519Verify200000(benchmark::State& state) {
    const Signed& s = signed_download();
    // The key is made once outside the loop, so its set-up is not timed; the context is made and
    // freed in every pass and is.
    EVP_PKEY* key =
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, s.publisher.public_key, 32);
    for (auto _ : state) {
        EVP_MD_CTX* md = EVP_MD_CTX_new();
        // The digest is null because Ed25519 does its own hashing. Only a return of 1 means
        // success: a mismatch gives 0 and other errors may be negative, which would count as true.
        bool ok = EVP_DigestVerifyInit(md, nullptr, nullptr, nullptr, key) == 1 &&
                  EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(s.signature.data()),
                                   64, reinterpret_cast<const unsigned char*>(s.data.data()),
                                   s.data.size()) == 1;
        EVP_MD_CTX_free(md);
        if (!ok) state.SkipWithError("OpenSSL refused the signature");
    }
    EVP_PKEY_free(key);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * DOWNLOAD_BYTES);
}
BENCHMARK(BM_OpenSslEd25519Verify200000)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    // Signs the data before the clock starts, so that only the check is timed.
    const Signed& s = signed_download();
    auto start = std::chrono::steady_clock::now();
    // Has to come before the benchmarks run, since they would leave the library set up and the
    // caches warm.
    bool ok = check(s);
    double first_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    printf("first check of 200000 bytes in this process: %.3f ms (%s)\n", first_ms,
           ok ? "valid" : "REFUSED");
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return ok ? 0 : 1;
}
