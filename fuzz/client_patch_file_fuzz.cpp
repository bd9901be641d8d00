// Bad input on disk and from the update server: "cldll.dat" as the server
// loads it at startup and after every store, through the real file path,
// and the same bytes as a downloaded client patch that the install step
// stores into "cldll.dat" and loads back. Before each input the server
// holds a known patch (version 5), so that a refused file visibly keeps
// it, and the clock stands at 10000 for the not-before test. It works in a
// directory of its own, so give libFuzzer absolute corpus paths.
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/server_context.h"
#include "update/updater.h"

namespace {

constexpr uint16_t KNOWN_VERSION = 5;
const uint8_t kKnownData[3] = {0xC0, 0xFF, 0xEE};

int quiet(const char*) {
    return 0;
}

void check(bool ok) {
    if (!ok) __builtin_trap();
}

UpdaterState* make_state() {
    // The file is read from the working directory: give it one of its own.
    char templ[] = "/tmp/korvane-fuzz-XXXXXX";
    if (!mkdtemp(templ) || chdir(templ) != 0) abort();
    log_set_callback(quiet);
    static std::atomic<uint32_t> now{10000};
    static std::atomic<uint32_t> offset{10000};
    static ServerSettings settings;
    UpdaterState* state = updater_create(&now, &offset, &settings);
    if (!state) abort();
    state->client_download.data = new uint8_t[PATCH_CAPACITY + 1];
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static UpdaterState* state = make_state();
    if (size > PATCH_CAPACITY) return 0;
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
    if (parsed != PATCH_PARSE_OK) return 0;

    // Storing the same bytes as a download, against the known patch.
    hold_known_patch(patch);
    PatchDownload* download = &state->client_download;
    download->header = header;
    download->size = header.data_size;
    if (header.data_size > 0) memcpy(download->data, data + PATCH_HEADER_SIZE, header.data_size);
    download->ready.store(true);
    remove("cldll.dat");
    bool stored = store_client_patch(state);
    bool due = state->clock->load() >= header.not_before;
    bool newer = header.version > KNOWN_VERSION;
    check(stored == (due && newer));
    check(download->ready.load() == (!due));
    if (!stored) {
        check(read_file().empty());
        download->ready.store(false);
        return 0;
    }
    // Byte for byte what was downloaded, and it loads back.
    std::vector<uint8_t> written = read_file();
    check(written.size() == size && memcmp(written.data(), data, size) == 0);
    check(read_client_patch(state));
    check(holds(patch, header.version, data + PATCH_HEADER_SIZE, header.data_size));
    return 0;
}
