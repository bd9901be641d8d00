// Bad input on disk: "cldll.dat" as the server loads it at startup and
// after every store, through the real file path. It works in a directory
// of its own, so give libFuzzer absolute corpus paths.
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/server_context.h"
#include "update/updater.h"

namespace {

int quiet(const char*) {
    return 0;
}

UpdaterState* make_state() {
    // The file is read from the working directory: give it one of its own.
    char templ[] = "/tmp/korvane-fuzz-XXXXXX";
    if (!mkdtemp(templ) || chdir(templ) != 0) abort();
    log_set_callback(quiet);
    static std::atomic<uint32_t> now{10000};
    static std::atomic<uint32_t> offset{10000};
    static ServerSettings settings;
    return updater_create(&now, &offset, &settings);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static UpdaterState* state = make_state();
    FILE* f = fopen("cldll.dat", "wb");
    if (!f) return 0;
    if (size > 0) fwrite(data, 1, size, f);
    fclose(f);
    uint16_t before = state->client_patch.version.load();
    if (read_client_patch(state)) {
        if (state->client_patch.size + PATCH_HEADER_SIZE != size) __builtin_trap();
    } else if (state->client_patch.version.load() != before) {
        __builtin_trap();
    }
    return 0;
}
