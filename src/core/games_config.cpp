// Turning the configuration's [game] sections into watched games.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/server_context.h"
#include "monitor/game_server.h"
#include "status/status.h"

namespace {

constexpr uint32_t MAX_BAN_MINUTES = 1440;  // one day: longer bans are refused in this beta
constexpr size_t GAME_ADDRESS_MAX = 63;

// Ban time with the C library's decimal conversion: leading digits, else 0.
// Beyond 32 bits it saturates, as strtol does where long has 32 bits: a
// wrapping cast would make 4294967297 one minute on 64-bit systems.
int32_t read_ban_time(ConfigSection* section, const char* name, const char* default_value) {
    char value[CONFIG_VALUE_SIZE];
    if (config_first(section, name, value, default_value) == 0) return 0;
    long long minutes = strtoll(value, nullptr, 10);
    if (minutes > INT32_MAX) return INT32_MAX;
    if (minutes < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(minutes);
}

// Adds every value of a repeatable checksum variable; notes a "client.dll".
bool add_checksum_files(GameServer* game, ConfigSection* section, const char* chkpath,
                        const char* variable, uint8_t kind, bool* saw_client_dll) {
    char name[CONFIG_VALUE_SIZE];
    for (size_t n = config_first(section, variable, name, nullptr); n != 0;
         n = config_next(section, variable, name, nullptr)) {
        if (!add_checksum_entry(game, chkpath, name, kind)) return false;
        if (saw_client_dll && strcmp(name, "client.dll") == 0) *saw_client_dll = true;
    }
    return true;
}

}  // namespace

int find_game(const ServerContext* ctx, const char* address, int port) {
    for (uint32_t i = 0; i < ctx->game_count; i++) {
        const GameServer* g = &ctx->games[i];
        if (strcmp(g->host, address) == 0 && g->port == static_cast<uint16_t>(port))
            return static_cast<int>(i);
    }
    return -1;
}

bool configure_game(ServerContext* ctx, ConfigSection* section, const char* address, int port,
                    const char* password) {
    GameServer* game = &ctx->games[ctx->game_count];
    game->now = &ctx->now;
    game->ready_time = &ctx->ready_time;
    game->section = section;
    game->download_url = ctx->settings.download_url;

    char value[CONFIG_VALUE_SIZE];
    char chkpath[CONFIG_VALUE_SIZE];
    if (config_first(section, "chkpath", chkpath, nullptr) != 0) {
        bool saw_client_dll = false;
        if (!add_checksum_files(game, section, chkpath, "chkdll", CHECKSUM_KIND_DLL,
                                &saw_client_dll))
            return false;
        if (!add_checksum_files(game, section, chkpath, "chkmdl", CHECKSUM_KIND_MDL, nullptr))
            return false;
        size_t n = config_first(section, "hltvname", value, nullptr);
        if (n != 0) {
            snprintf(game->hltvname, sizeof game->hltvname, "%s", value);
            game->hltv_set = true;
        } else {
            game->hltv_set = false;
        }
        if (!saw_client_dll) {
            log_message("Error: Client.dll checksum has to be enabled\n");
            return false;
        }
    }

    size_t n = config_first(section, "externalip", value, nullptr);
    if (n == 0) {
        log_message("Error: Exeternalip entry not found\n");
        return false;
    }
    if (n > sizeof game->externalip - 1) {
        log_message("Error: Externalip entry too long (at most %zu characters)\n",
                    sizeof game->externalip - 1);
        return false;
    }
    memcpy(game->externalip, value, n + 1);

    game->bantime_id = read_ban_time(section, "bantime_id", "5");
    game->bantime_dll = read_ban_time(section, "bantime_dll", "10");
    game->bantime_mdl = read_ban_time(section, "bantime_mdl", "5");
    game->bantime_noclient = read_ban_time(section, "bantime_noclient", "1");
    const int32_t bans[] = {game->bantime_id, game->bantime_dll, game->bantime_mdl,
                            game->bantime_noclient};
    for (int32_t b : bans) {
        if (b == 0) {
            log_message("Error: You are not allowed to ban someone forever in this beta\n");
            return false;
        }
    }
    for (int32_t b : bans) {
        // Compared unsigned, so a negative ban time is above a day too.
        if (static_cast<uint32_t>(b) > MAX_BAN_MINUTES) {
            log_message("Error: You are not allowed to ban someone for more than 1 day in this beta\n");
            return false;
        }
    }

    if (!start_monitor(game, address, static_cast<uint16_t>(port), password)) {
        log_message("Error: Gameinit failed\n");
        return false;
    }
    ctx->game_count++;
    return true;
}

bool parse_games(ServerContext* ctx) {
    uint32_t sections = ctx->config.section_count;
    if (sections > 0) {
        ctx->games = new (std::nothrow) GameServer[sections]();
        if (!ctx->games) {
            log_message("Error: Out of memory building the game table\n");
            return false;
        }
    }
    status_metrics_set_games(ctx->games, sections);
    for (uint32_t i = 0; i < sections; i++) {
        ConfigSection* section = &ctx->config.sections[i];
        char value[CONFIG_VALUE_SIZE];
        if (config_first(section, "rcon", value, nullptr) == 0) {
            log_message("Error: Rcon parameter not found in game section %u\n", i);
            return false;
        }
        char address[64];
        char password[32];
        int64_t port = 0;
        int too_long = 0;
        int fields = config_split_rcon(value, address, &port, password, &too_long);
        secure_wipe(value, sizeof value);
        if (too_long == 1) {
            log_message("Error: Rcon address too long in game section %u (at most %zu characters)\n",
                        i, GAME_ADDRESS_MAX);
            return false;
        }
        if (too_long == 3) {
            log_message("Error: Rcon password too long in game section %u (at most 31 characters)\n",
                        i);
            return false;
        }
        if (fields < 3) {
            secure_wipe(password, sizeof password);
            return false;
        }
        int port16 = static_cast<uint16_t>(port);
        if (find_game(ctx, address, port16) >= 0) {
            log_message("Game: Alert, [ip: %s] [port: %d] already watched\n", address,
                        static_cast<int>(port));
            secure_wipe(password, sizeof password);
            continue;
        }
        bool ok = configure_game(ctx, section, address, static_cast<int>(port), password);
        secure_wipe(password, sizeof password);
        if (!ok) return false;
        log_message("Game: Monitoring [ip: %s] [port: %d]\n", address, static_cast<int>(port));
    }
    return true;
}

GameServer* server_game(ServerContext* ctx, uint32_t index) { return &ctx->games[index]; }
