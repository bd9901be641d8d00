// The shared library's one export: it runs the server with the build's own
// settings (build_settings.cpp).
#include "core/server_context.h"
#include "korvane_build_settings.h"
#include "update/server_module.h"

#define KORVANE_TEXT_OF(x) #x
#define KORVANE_TEXT(x) KORVANE_TEXT_OF(x)

// The version marker: tools and korvane-host read the library's version
// from its file through it, without loading it. Kept by the compiler
// (used) and by strip (it lies in the read-only data, not the symbols).
[[gnu::used]] static const char kModuleVersionMarker[] =
    SERVER_MODULE_VERSION_MARKER KORVANE_TEXT(KORVANE_SERVER_VERSION);
static_assert(sizeof kModuleVersionMarker - sizeof SERVER_MODULE_VERSION_MARKER <= SERVER_MODULE_VERSION_MAX_DIGITS,
              "the version marker holds at most 9 digits");

extern "C" KORVANE_EXPORT int KORVANE_CDECL initialize(LogCallback log) {
    log_set_callback(log);
    // Windows Sockets are started for this call and released when it ends.
    // Without them the listener fails with its own message.
    const bool sockets_started = net_startup();
    ServerSettings settings;
    if (!build_settings_fill(&settings)) {
        log_message("Error: Accepted checksum setting is malformed\n");
        if (sockets_started) net_cleanup();
        return 2;
    }
    int code = run_server(log, &settings);
    if (sockets_started) net_cleanup();
    return code;
}
