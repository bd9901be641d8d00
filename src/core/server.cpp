// Startup, one pass of the main loop, and shutdown.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/server_context.h"
#include "monitor/game_server.h"

namespace {

constexpr uint32_t INITIAL_CLOCK_OFFSET = 10000;  // keeps now away from 0, the "off" timer
constexpr uint32_t LOOP_SLEEP_MS = 60;
const char* const CONFIG_FILE_NAME = "korvanesv.cfg";

void fill_check_table(CheckTable* checks) {
    checks->count = 6;
    for (int i = 0; i < 6; i++) {
        checks->ids[i] = static_cast<uint32_t>(i + 1);
        checks->expected[i] = 0;
    }
}

}  // namespace

void server_update_clock(ServerContext* ctx) {
    uint32_t elapsed = tick_ms() - ctx->start_tick;
    ctx->now.store(elapsed + ctx->clock_offset.load());
}

int server_startup(ServerContext* ctx) {
    ctx->listen_socket = INVALID_SOCKET_HANDLE;
    log_message("Welcome to Korvane Server [version: %d]\n", SERVER_VERSION);

    ctx->start_tick = tick_ms();
    ctx->clock_offset.store(INITIAL_CLOCK_OFFSET);
    ctx->now.store(INITIAL_CLOCK_OFFSET);
    // Only the choice of each game's local rcon port uses this generator.
    srand(ctx->start_tick);

    fill_check_table(&ctx->checks);

    if (!config_load(&ctx->config, CONFIG_FILE_NAME)) {
        log_message("can't open config file\n");
        return 2;
    }
    if (ctx->config.refused) return 2;

    if (!parse_games(ctx)) {
        log_message("Error: Parsing game entries failed\n");
        return 2;
    }

    server_update_clock(ctx);
    ctx->ready_time.store(ctx->now.load());

    // The server's key pair, made anew at every start; its error code is the
    // code initialize returns.
    RsaResult key_result = rsa_generate_keys(&ctx->server_public_key, &ctx->server_private_key,
                                             RSA_SERVER_KEY_BITS, 1);
    if (key_result != RSA_OK) return static_cast<int>(key_result);

    log_message("Init finished\n");
    return 0;
}

int server_step(ServerContext* ctx) {
    server_update_clock(ctx);
    games_step(ctx);
    sleep_ms(LOOP_SLEEP_MS);
    return 0;
}

void server_shutdown(ServerContext* ctx) {
    if (ctx->listener_open) {
        net_close(ctx->listen_socket);
        ctx->listener_open = false;
        ctx->listen_socket = INVALID_SOCKET_HANDLE;
    }
    for (uint32_t i = 0; i < ctx->game_count; i++) stop_monitor(&ctx->games[i]);
    delete[] ctx->games;
    ctx->games = nullptr;
    ctx->game_count = 0;
    config_free(&ctx->config);
    secure_wipe(&ctx->server_private_key, sizeof ctx->server_private_key);
}

int run_server(LogCallback log, const ServerSettings* settings) {
    return run_server_until(log, settings, nullptr);
}

int run_server_until(LogCallback log, const ServerSettings* settings,
                     const std::atomic<int>* stop_code) {
    log_set_callback(log);
    platform_set_time_scale(settings->time_scale);
    ServerContext* ctx = new (std::nothrow) ServerContext{};
    if (!ctx) return 2;
    ctx->settings = *settings;
    int code = server_startup(ctx);
    while (code == 0) {
        code = server_step(ctx);
        if (code == 0 && stop_code) code = stop_code->load();
    }
    server_shutdown(ctx);
    delete ctx;
    return code;
}

bool parse_accepted_checksums(const char* text, uint32_t out[MAX_ACCEPTED_CHECKSUMS],
                              int* count_out) {
    *count_out = 0;
    const char* p = text;
    while (*p) {
        while (*p == ' ') p++;
        if (*p == '\0') break;
        if (*count_out == MAX_ACCEPTED_CHECKSUMS) return false;
        char* end = nullptr;
        errno = 0;
        unsigned long long v = strtoull(p, &end, 0);
        if (end == p || errno != 0 || v > 0xFFFFFFFFull || *p == '-') return false;
        out[(*count_out)++] = static_cast<uint32_t>(v);
        p = end;
        while (*p == ' ') p++;
        if (*p == ';') {
            p++;
        } else if (*p != '\0') {
            return false;
        }
    }
    return true;
}
