// Bad input on disk: "korvanesv.cfg" as startup reads it, through
// config_load and then parse_games, which builds a game for every section
// it accepts and starts its monitor (the clock stands at 0, so the monitor
// threads only idle until shutdown stops them). The file lives in a scratch
// folder of its own with a few checksum files in it; a chkpath that would
// leave the folder is kept inside it. Give libFuzzer absolute corpus paths.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "client/client_session.h"
#include "core/server_context.h"
#include "fuzz_support.h"
#include "monitor/game_server.h"

namespace {

int quiet(const char* text) {
    if (strlen(text) > static_cast<size_t>(LOG_BUFFER_SIZE - 1)) __builtin_trap();
    return 0;
}

void check(bool ok) {
    if (!ok) __builtin_trap();
}

void write_bytes(const char* name, const void* bytes, size_t n) {
    FILE* f = fopen(name, "wb");
    if (!f) abort();
    if (n > 0 && fwrite(bytes, 1, n, f) != n) abort();
    fclose(f);
}

ScratchDir scratch;

bool set_up() {
    scratch = scratch_dir_make("korvane-fuzz-cfg");
    scratch_enter(scratch);
    log_set_callback(quiet);
    // Monitor threads start, idle and stop in microseconds.
    platform_set_time_scale(100000);
    uint8_t bytes[300];
    for (size_t i = 0; i < sizeof bytes; i++) bytes[i] = static_cast<uint8_t>(i * 7 + 1);
    if (mkdir("game", 0755) != 0) abort();
    write_bytes("client.dll", bytes, sizeof bytes);
    write_bytes("player.mdl", bytes, 100);
    write_bytes("game/client.dll", bytes, 200);
    write_bytes("game/other.dll", bytes, 64);
    scratch_leave(scratch);
    return true;
}

// Absolute paths and ".." stay out: the checksum step opens what chkpath
// names, and the fuzzer must not read devices or the rest of the machine.
void confine_paths(Config* config) {
    for (uint32_t s = 0; s < MAX_CONFIG_SECTIONS; s++) {
        ConfigSection* section = &config->sections[s];
        for (uint32_t i = 0; i < section->count; i++) {
            ConfigEntry* e = &section->entries[i];
            if (strcmp(e->name, "chkpath") != 0) continue;
            char* v = e->value;
            if (v[0] == '/' || v[0] == '\\') v[0] = '_';
            for (char* dots = strstr(v, ".."); dots; dots = strstr(v, "..")) dots[0] = '_';
        }
    }
}

void check_config(const Config* config) {
    check(config->section_count <= MAX_CONFIG_SECTIONS);
    for (uint32_t s = 0; s < MAX_CONFIG_SECTIONS; s++) {
        const ConfigSection* section = &config->sections[s];
        check(section->count <= section->capacity);
        if (s >= config->section_count) check(section->count == 0);
        for (uint32_t i = 0; i < section->count; i++) {
            const ConfigEntry* e = &section->entries[i];
            check(memchr(e->name, '\0', sizeof e->name) != nullptr);
            check(memchr(e->value, '\0', sizeof e->value) != nullptr);
            check(strchr(e->name, ' ') == nullptr);
        }
    }
}

void check_games(const ServerContext* ctx) {
    check(ctx->game_count <= ctx->config.section_count);
    for (uint32_t g = 0; g < ctx->game_count; g++) {
        const GameServer* game = &ctx->games[g];
        check(memchr(game->host, '\0', sizeof game->host) != nullptr);
        check(memchr(game->password, '\0', sizeof game->password) != nullptr);
        check(memchr(game->externalip, '\0', sizeof game->externalip) != nullptr);
        check(game->externalip[0] != '\0');
        const int32_t bans[] = {game->bantime_id, game->bantime_dll, game->bantime_mdl,
                                game->bantime_noclient};
        for (int32_t b : bans) check(b >= 1 && b <= 1440);
        check(game->checksum_count <= MAX_CHECKSUM_FILES);
        // No two accepted games watch the same address and port.
        for (uint32_t h = 0; h < g; h++)
            check(strcmp(ctx->games[h].host, game->host) != 0 || ctx->games[h].port != game->port);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = set_up();
    (void)ready;
    if (size > 16384) return 0;
    scratch_enter(scratch);
    write_bytes("korvanesv.cfg", data, size);

    ServerContext* ctx = server_context_create();
    ctx->clients->listen_socket = INVALID_SOCKET_HANDLE;
    ctx->now.store(0);
    snprintf(ctx->settings.download_url, sizeof ctx->settings.download_url, "http://dl.invalid/");
    check(config_load(&ctx->config, "korvanesv.cfg"));
    check_config(&ctx->config);
    confine_paths(&ctx->config);
    if (!ctx->config.refused) {
        parse_games(ctx);
        check_games(ctx);
    }
    server_shutdown(ctx);
    server_context_free(ctx);
    scratch_leave(scratch);
    return 0;
}
