// The shared library's one export. The only reader of the generated build
// settings: it turns them into a ServerSettings record for the server.
#include <cstdio>
#include <cstring>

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
    memset(&settings, 0, sizeof settings);
    snprintf(settings.update_host, sizeof settings.update_host, "%s", KORVANE_BUILD_UPDATE_HOST);
    settings.http_port = KORVANE_BUILD_HTTP_PORT;
    settings.client_port = KORVANE_BUILD_CLIENT_PORT;
    snprintf(settings.download_url, sizeof settings.download_url, "%s", KORVANE_BUILD_DOWNLOAD_URL);
    if (!parse_accepted_checksums(KORVANE_BUILD_ACCEPTED_CHECKSUMS, settings.accepted_checksums,
                                  &settings.accepted_checksum_count)) {
        log_message("Error: Accepted checksum setting is malformed\n");
        if (sockets_started) net_cleanup();
        return 2;
    }
    snprintf(settings.publisher_key_hex, sizeof settings.publisher_key_hex, "%s",
             KORVANE_BUILD_PUBLISHER_KEY);
    settings.time_scale = KORVANE_BUILD_TIME_SCALE;
    settings.server_version = KORVANE_SERVER_VERSION;
    int code = run_server(log, &settings);
    if (sockets_started) net_cleanup();
    return code;
}
