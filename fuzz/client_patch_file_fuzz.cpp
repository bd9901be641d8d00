// Bad input on disk and from the update server: "cldll.dat" as the server
// loads it at startup and after every store, through the real file path,
// and the same bytes as a downloaded client patch that the install step
// stores into "cldll.dat" and loads back, signed (context, header, data) by
// a fixed publisher key that the updater is given. Before each input the server holds a known
// patch (version 5), so that a refused file visibly keeps it, and the clock
// stands at 10000 for the not-before test. It works in a directory of its
// own, so give libFuzzer absolute corpus paths.
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/server_context.h"
#include "core/timer.h"
#include "fuzz_support.h"
#include "update/publisher_signature.h"
#include "update/updater.h"

namespace {

constexpr uint16_t KNOWN_VERSION = 5;
const uint8_t kKnownData[3] = {0xC0, 0xFF, 0xEE};

// The publisher's Ed25519 pair (the tests' fixed one).
const uint8_t kSecret[32] = {0x8f, 0x36, 0x78, 0xd5, 0x5f, 0x6e, 0xdd, 0xb3, 0x58, 0x01, 0xa8,
                             0x69, 0xc9, 0xd7, 0x1c, 0x30, 0x4c, 0x95, 0x18, 0x48, 0x07, 0xe9,
                             0x22, 0xe5, 0xbf, 0x2a, 0xb4, 0x43, 0xa8, 0xf5, 0x4a, 0xf1};
const uint8_t kPublic[32] = {0x5a, 0x96, 0x28, 0xfa, 0x0a, 0x02, 0xfb, 0x12, 0xe3, 0x6f, 0x00,
                             0x75, 0xbc, 0x65, 0x17, 0x28, 0xee, 0x1b, 0xdf, 0x6a, 0x09, 0x4e,
                             0xd4, 0xc7, 0x16, 0x25, 0x5a, 0x9d, 0x3e, 0xf6, 0x52, 0x08};

int quiet(const char*) {
    return 0;
}

// The publisher's signature of a client patch download (header and data).
void sign(const uint8_t* body, size_t n, uint8_t out[PUBLISHER_SIGNATURE_SIZE]) {
    PublisherKeyPair pair;
    memcpy(pair.seed, kSecret, sizeof kSecret);
    memcpy(pair.public_key, kPublic, sizeof kPublic);
    if (!publisher_sign_buffer(out, &pair, PUBLISHER_CLIENT_PATCH, body, body + PATCH_HEADER_SIZE,
                               n - PATCH_HEADER_SIZE))
        abort();
}

void check(bool ok) {
    if (!ok) __builtin_trap();
}

// The file is read from the working directory: each input gets one of its own.
ScratchDir scratch;

UpdaterState* make_state() {
    scratch = scratch_dir_make("korvane-fuzz");
    log_set_callback(quiet);
    static std::atomic<uint32_t> now{10000};
    static std::atomic<uint32_t> offset{10000};
    static ServerSettings settings;
    UpdaterState* state = updater_create(&now, &offset, &settings);
    if (!state) abort();
    state->client_download.data = new uint8_t[PATCH_CAPACITY + 1];
    if (!ed25519_gcrypt_ready()) abort();
    memcpy(state->publisher_key, kPublic, sizeof kPublic);
    state->publisher_key_set = true;
    return state;
}

void hold_known_patch(ClientPatch* patch) {
    delete[] patch->data;
    patch->data = new uint8_t[sizeof kKnownData];
    memcpy(patch->data, kKnownData, sizeof kKnownData);
    patch->size = sizeof kKnownData;
    patch->version.store(KNOWN_VERSION);
}

bool holds(const ClientPatch* patch, uint16_t version, const uint8_t* data, size_t size) {
    return patch->version.load() == version && patch->size == size &&
           (size == 0 || memcmp(patch->data, data, size) == 0);
}

void write_file(const uint8_t* data, size_t size) {
    FILE* f = fopen("cldll.dat", "wb");
    if (!f) abort();
    if (size > 0 && fwrite(data, 1, size, f) != size) abort();
    fclose(f);
}

std::vector<uint8_t> read_file() {
    std::vector<uint8_t> bytes;
    FILE* f = fopen("cldll.dat", "rb");
    if (!f) return bytes;
    uint8_t chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) bytes.insert(bytes.end(), chunk, chunk + n);
    fclose(f);
    return bytes;
}

void run_input(UpdaterState* state, const uint8_t* data, size_t size) {
    ClientPatch* patch = &state->client_patch;

    // Loading: the file is taken whole or not at all.
    hold_known_patch(patch);
    write_file(data, size);
    PatchHeader header;
    PatchParseResult parsed = patch_body_parse(&header, data, size);
    if (read_client_patch(state)) {
        check(parsed == PATCH_PARSE_OK);
        check(holds(patch, header.version, data + PATCH_HEADER_SIZE, header.data_size));
    } else {
        check(parsed != PATCH_PARSE_OK);
        check(holds(patch, KNOWN_VERSION, kKnownData, sizeof kKnownData));
    }
    if (parsed != PATCH_PARSE_OK) return;

    // Storing the same bytes as a download, against the known patch.
    hold_known_patch(patch);
    PatchDownload* download = &state->client_download;
    download->header = header;
    download->size = header.data_size;
    if (header.data_size > 0) memcpy(download->data, data + PATCH_HEADER_SIZE, header.data_size);
    memcpy(download->header_bytes, data, PATCH_HEADER_SIZE);
    sign(data, size, download->signature);
    download->signature_fetch_result = FETCH_OK;
    download->signature_size = PUBLISHER_SIGNATURE_SIZE;
    download->state.store(DOWNLOAD_WAITING);
    remove("cldll.dat");
    bool stored = store_client_patch(state);
    bool due = not_before_reached(header.not_before, state->clock->load());
    bool newer = header.version > KNOWN_VERSION;
    check(stored == (due && newer));
    check(download_held(download) == (!due));
    if (!stored) {
        check(read_file().empty());
        download->state.store(DOWNLOAD_NONE);
        return;
    }
    // Byte for byte what was downloaded, and it loads back.
    std::vector<uint8_t> written = read_file();
    check(written.size() == size && memcmp(written.data(), data, size) == 0);
    check(read_client_patch(state));
    check(holds(patch, header.version, data + PATCH_HEADER_SIZE, header.data_size));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static UpdaterState* state = make_state();
    if (size > PATCH_CAPACITY) return 0;
    scratch_enter(scratch);
    run_input(state, data, size);
    scratch_leave(scratch);
    return 0;
}
