// A server library for running the demo round through korvane-host: the real
// server behind the same one export, but with the settings the demo world
// hands it in the environment (its doubles' ports, the time scale) instead
// of the build settings. Each text it logs is also recorded, NUL-separated
// and in the order the host receives them, in "round.texts", so that a test
// can hold the host's output against the texts. The round ends, with code
// 3, once "round.stop" exists in the working directory. KORVANE_ROUND_PUBLISHER_KEY
// gives it the publisher key that self-updates need; built with
// ROUND_SERVER_VERSION it is a module of that version (marker and welcome
// line), so that a self-update can install a real, loadable new version.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "core/server_context.h"
#include "platform/platform.h"
#include "update/server_module.h"

#ifndef ROUND_SERVER_VERSION
#define ROUND_SERVER_VERSION KORVANE_SERVER_VERSION
#endif
#define ROUND_TEXT_OF(x) #x
#define ROUND_TEXT(x) ROUND_TEXT_OF(x)
[[gnu::used]] static const char kRoundVersionMarker[] = SERVER_MODULE_VERSION_MARKER ROUND_TEXT(ROUND_SERVER_VERSION);

namespace {

std::mutex g_record_lock;
FILE* g_record = nullptr;
LogCallback g_host_log = nullptr;

int record_and_forward(const char* text) {
    // One lock around both, so the record's order is the host's.
    std::lock_guard<std::mutex> hold(g_record_lock);
    if (g_record) {
        fwrite(text, 1, strlen(text) + 1, g_record);
        fflush(g_record);
    }
    return g_host_log(text);
}

uint32_t env_number(const char* name, uint32_t fallback) {
    const char* v = getenv(name);
    return v && *v ? static_cast<uint32_t>(strtoul(v, nullptr, 10)) : fallback;
}

}  // namespace

#if defined(_WIN32)
#define ROUND_EXPORT extern "C" __declspec(dllexport)
#else
#define ROUND_EXPORT extern "C" __attribute__((visibility("default")))
#endif

ROUND_EXPORT int initialize(LogCallback log) {
    g_host_log = log;
    g_record = fopen("round.texts", "wb");
    ServerSettings settings;
    memset(&settings, 0, sizeof settings);
    snprintf(settings.update_host, sizeof settings.update_host, "127.0.0.1");
    settings.http_port = static_cast<uint16_t>(env_number("KORVANE_ROUND_HTTP_PORT", 80));
    settings.client_port = static_cast<uint16_t>(env_number("KORVANE_ROUND_CLIENT_PORT", 27060));
    const char* url = getenv("KORVANE_ROUND_DOWNLOAD_URL");
    snprintf(settings.download_url, sizeof settings.download_url, "%s",
             url ? url : "http://korvane.invalid/client");
    settings.time_scale = env_number("KORVANE_ROUND_TIME_SCALE", 1);
    settings.server_version = ROUND_SERVER_VERSION;
    const char* key = getenv("KORVANE_ROUND_PUBLISHER_KEY");
    if (key) snprintf(settings.publisher_key_hex, sizeof settings.publisher_key_hex, "%s", key);

    std::atomic<int> stop_code{0};
    std::atomic<bool> done{false};
    std::thread watch([&] {
        while (!done.load()) {
            FILE* f = fopen("round.stop", "rb");
            if (f) {
                fclose(f);
                stop_code.store(3);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    int code = run_server_until(record_and_forward, &settings, &stop_code);
    done.store(true);
    watch.join();
    {
        std::lock_guard<std::mutex> hold(g_record_lock);
        if (g_record) fclose(g_record);
        g_record = nullptr;
    }
    return code;
}
