// The build's own settings as a ServerSettings record. With entry.cpp the
// only reader of the generated header; linked into the library, for
// initialize, and into korvane-host, whose --check-config shows them.
#include <cstdio>
#include <cstring>

#include "core/server_context.h"
#include "korvane_build_settings.h"

bool build_settings_fill(ServerSettings* settings) {
    memset(settings, 0, sizeof *settings);
    snprintf(settings->update_host, sizeof settings->update_host, "%s", KORVANE_BUILD_UPDATE_HOST);
    settings->http_port = KORVANE_BUILD_HTTP_PORT;
    settings->client_port = KORVANE_BUILD_CLIENT_PORT;
    snprintf(settings->download_url, sizeof settings->download_url, "%s", KORVANE_BUILD_DOWNLOAD_URL);
    snprintf(settings->publisher_key_hex, sizeof settings->publisher_key_hex, "%s",
             KORVANE_BUILD_PUBLISHER_KEY);
    settings->time_scale = KORVANE_BUILD_TIME_SCALE;
    settings->server_version = KORVANE_SERVER_VERSION;
    return parse_accepted_checksums(KORVANE_BUILD_ACCEPTED_CHECKSUMS, settings->accepted_checksums,
                                    &settings->accepted_checksum_count);
}
