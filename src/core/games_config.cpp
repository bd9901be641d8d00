// Turning the configuration's [game] sections into watched games.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/activity.h"
#include "core/server_context.h"
#include "monitor/game_server.h"

namespace {

constexpr uint32_t MAX_BAN_MINUTES = 1440;  // one day: longer bans are refused in this beta
constexpr size_t GAME_ADDRESS_MAX = 63;
constexpr size_t EXTERNALIP_MAX = 63;
constexpr size_t GAME_NAME_MAX = 63;

// A whole decimal number with an optional sign; trailing blanks allowed.
bool is_decimal_number(const char* text) {
    const char* p = text;
    if (*p == '-' || *p == '+') p++;
    // At least one digit is needed, so an empty text or a lone sign is refused here; strtoll would
    // turn both into 0. "5 " and "+5" pass, "5m" and " 5" do not.
    if (*p < '0' || *p > '9') return false;
    while (*p >= '0' && *p <= '9') p++;
    while (*p == ' ') p++;
    return *p == '\0';
}

// One ban time: the default when absent, 0 when present but empty (the
// check below refuses it). Beyond 32 bits it saturates, as strtol does where
// long has 32 bits: a wrapping cast would make 4294967297 one minute on
// 64-bit systems. A value that is not a number is refused with its line.
bool read_ban_time(ConfigSection* section, const char* name, const char* default_value,
                   int32_t* out) {
    char value[CONFIG_VALUE_SIZE];
    *out = 0;
    if (config_first(section, name, value, default_value) == 0) return true;
    if (!is_decimal_number(value)) {
        log_message("Error: Value of [%s] on line %u is not a number of minutes: [%s]\n", name,
                    config_line(section, name), value);
        return false;
    }
    long long minutes = strtoll(value, nullptr, 10);
    // strtoll reads 64 bits, so 4294967297 arrives whole and becomes 2147483647 here, which
    // game_options_read then refuses as more than a day.
    if (minutes > INT32_MAX) minutes = INT32_MAX;
    if (minutes < INT32_MIN) minutes = INT32_MIN;
    *out = static_cast<int32_t>(minutes);
    return true;
}

// Adds every value of a repeatable checksum variable.
bool add_checksum_files(GameServer* game, ConfigSection* section, const char* chkpath,
                        const char* variable, uint8_t kind) {
    char name[CONFIG_VALUE_SIZE];
    // config_first puts the cursor back to the start and config_next carries on from it, so
    // nothing inside the loop may search the same section with them. The first refused file ends
    // the work, since the server will not start with it.
    for (size_t n = config_first(section, variable, name, nullptr); n != 0;
         n = config_next(section, variable, name, nullptr)) {
        if (!add_checksum_entry(game, chkpath, name, kind)) return false;
    }
    return true;
}

// The whole value must match, letter case included: "Client.dll" and "sub/client.dll" do not
// count. The search moves the section's cursor, so it must not be called in the middle of another
// config_next loop.
bool has_client_dll(ConfigSection* section) {
    char name[CONFIG_VALUE_SIZE];
    for (size_t n = config_first(section, "chkdll", name, nullptr); n != 0;
         n = config_next(section, "chkdll", name, nullptr))
        if (strcmp(name, "client.dll") == 0) return true;
    return false;
}

}  // namespace

// Errors found after the split are collected, not returned at once, so one line can give several:
// "rcon host:99999" logs both the bad port and the missing password. The password reaches out only
// when the whole line is accepted, and the caller must wipe it then.
bool game_rcon_read(ConfigSection* section, uint32_t index, GameOptions* out, uint32_t* warnings) {
    char value[CONFIG_VALUE_SIZE];
    out->address[0] = '\0';
    out->password[0] = '\0';
    out->port = 0;
    if (config_first(section, "rcon", value, nullptr) == 0) {
        log_message("Error: Rcon parameter not found in game section %u, which begins on line %u\n",
                    index, section->line);
        return false;
    }
    const uint32_t line = config_line(section, "rcon");
    RconSplit rcon;
    config_split_rcon(value, &rcon);
    // The raw value holds the password, so it is wiped as soon as it is split, ahead of the
    // returns below.
    secure_wipe(value, sizeof value);
    bool ok = true;
    if (rcon.words < 1) {
        log_message("Error: Rcon address missing on line %u (write rcon address:port password)\n",
                    line);
        return false;
    }
    if (rcon.too_long_field == 1) {
        log_message("Error: Rcon address too long on line %u (at most %zu characters)\n", line,
                    GAME_ADDRESS_MAX);
        ok = false;
    }
    // Digits only: "27015x" is no port, rather than port 27015.
    if (rcon.words >= 2 && (!rcon.port_is_number || rcon.port < 1 || rcon.port > 65535)) {
        log_message("Error: Rcon port on line %u is not a number from 1 to 65535\n", line);
        ok = false;
    } else if (rcon.words < 2) {
        log_message("Error: Rcon port missing on line %u (write rcon address:port password)\n", line);
        ok = false;
    }
    if (rcon.too_long_field == 3) {
        log_message("Error: Rcon password too long on line %u (at most 31 characters)\n", line);
        ok = false;
    } else if (rcon.words == 2 && rcon.port_is_number) {
        // A word after the address that is no port may be the password.
        log_message("Error: Rcon password missing on line %u (write rcon address:port password)\n",
                    line);
        ok = false;
    }
    // Colons split words too: "rcon host:27015 my:secret" has four words, so one is extra and "my"
    // alone is taken as the password.
    if (rcon.words > 3) {
        // The words may be the rest of a password: not shown.
        log_message("Config: Rcon line %u has %d more word(s) after the password, ignored: the "
                    "password is the first word after the port (it holds no blank or colon)\n",
                    line, rcon.words - 3);
        if (warnings) (*warnings)++;
    }
    // Copies the whole array, which relies on address, and password below, having the same sizes
    // in RconSplit and GameOptions. Address and port are handed over even when the line is refused
    // for one of the errors above.
    memcpy(out->address, rcon.address, sizeof out->address);
    out->port = rcon.port;
    if (ok) memcpy(out->password, rcon.password, sizeof out->password);
    secure_wipe(rcon.password, sizeof rcon.password);
    return ok;
}

bool game_options_read(ConfigSection* section, uint32_t index, GameOptions* out) {
    bool ok = true;
    char value[CONFIG_VALUE_SIZE];
    // Read first, since chkpath decides whether hltvname counts, and config_check goes on to use
    // has_chkpath and chkpath even when this function fails.
    out->has_chkpath = config_first(section, "chkpath", out->chkpath, nullptr) != 0;
    out->hltv_set = false;
    out->hltvname[0] = '\0';
    if (out->has_chkpath && config_first(section, "hltvname", out->hltvname, nullptr) != 0)
        out->hltv_set = true;

    size_t n = config_first(section, "externalip", value, nullptr);
    if (n == 0) {
        log_message("Error: Exeternalip entry not found in game section %u, which begins on line %u\n",
                    index, section->line);
        ok = false;
    } else if (n > EXTERNALIP_MAX) {
        log_message("Error: Externalip entry too long on line %u (at most %zu characters)\n",
                    config_line(section, "externalip"), EXTERNALIP_MAX);
        ok = false;
    }
    // Done even after an error: n + 1 takes the terminator along, and both arrays have
    // CONFIG_VALUE_SIZE bytes, so a value of 70 characters that was just refused still fits.
    memcpy(out->externalip, value, n + 1);

    n = config_first(section, "name", out->name, nullptr);
    if (n > GAME_NAME_MAX) {
        log_message("Error: Name of the game too long on line %u (at most %zu characters)\n",
                    config_line(section, "name"), GAME_NAME_MAX);
        ok = false;
    }

    struct BanTime {
        const char* name;
        const char* default_value;
        int32_t* field;
    } const bans[] = {{"bantime_id", "5", &out->bantime_id},
                      {"bantime_dll", "10", &out->bantime_dll},
                      {"bantime_mdl", "5", &out->bantime_mdl},
                      {"bantime_noclient", "1", &out->bantime_noclient}};
    // Remembers which values were numbers. read_ban_time leaves 0 for the others, and without this
    // array they would be reported a second time as a ban forever.
    bool number[4];
    for (int i = 0; i < 4; i++) {
        number[i] = read_ban_time(section, bans[i].name, bans[i].default_value, bans[i].field);
        if (!number[i]) ok = false;
    }
    // Every zero first, then every ban time above a day; a value that is no
    // number has been said already.
    for (int i = 0; i < 4; i++) {
        const BanTime& b = bans[i];
        if (number[i] && *b.field == 0) {
            log_message("Error: You are not allowed to ban someone forever in this beta ([%s] on "
                        "line %u)\n",
                        b.name, config_line(section, b.name));
            ok = false;
        }
    }
    // 1440 passes and 1441 does not; -1 becomes 4294967295 and is refused. Zero gets through here,
    // having been reported by the loop above.
    for (int i = 0; i < 4; i++) {
        const BanTime& b = bans[i];
        // Compared unsigned, so a negative ban time is above a day too.
        if (number[i] && static_cast<uint32_t>(*b.field) > MAX_BAN_MINUTES) {
            log_message("Error: You are not allowed to ban someone for more than 1 day in this beta "
                        "([%s] on line %u)\n",
                        b.name, config_line(section, b.name));
            ok = false;
        }
    }
    return ok;
}

bool game_client_dll_rule(ConfigSection* section, const GameOptions* options) {
    if (!options->has_chkpath || has_client_dll(section)) return true;
    log_message("Error: Client.dll checksum has to be enabled (chkpath on line %u needs "
                "chkdll client.dll)\n",
                config_line(section, "chkpath"));
    return false;
}

int find_game(const ServerContext* ctx, const char* address, int port) {
    // Looks only at the games counted so far, not at every allocated slot. Addresses are compared
    // as text, so one machine under two names is not recognised.
    for (uint32_t i = 0; i < ctx->game_count; i++) {
        const GameServer* g = &ctx->games[i];
        if (strcmp(g->host, address) == 0 && g->port == static_cast<uint16_t>(port))
            return static_cast<int>(i);
    }
    return -1;
}

bool configure_game(ServerContext* ctx, ConfigSection* section, const char* address, int port,
                    const char* password) {
    // The slot after the last started game is filled, but game_count grows only at the end, so a
    // section that fails is not counted. parse_games has allocated enough slots for every section
    // to take one.
    GameServer* game = &ctx->games[ctx->game_count];
    game->now = &ctx->now;
    game->ready_time = &ctx->ready_time;
    game->section = section;
    game->download_url = ctx->settings.download_url;

    GameOptions options{};
    // section must point into ctx->config.sections: its distance from the start is the number used
    // in the messages, 2 for the third section.
    const uint32_t index = static_cast<uint32_t>(section - ctx->config.sections);
    if (!game_options_read(section, index, &options)) return false;
    if (options.has_chkpath) {
        if (!add_checksum_files(game, section, options.chkpath, "chkdll", CHECKSUM_KIND_DLL))
            return false;
        if (!add_checksum_files(game, section, options.chkpath, "chkmdl", CHECKSUM_KIND_MDL))
            return false;
        // The files first, then the rule: a "sub/client.dll" is said as such.
        if (!game_client_dll_rule(section, &options)) return false;
        if (options.hltv_set) snprintf(game->hltvname, sizeof game->hltvname, "%s", options.hltvname);
        game->hltv_set = options.hltv_set;
    }
    // Its length was checked against the field.
    const size_t externalip_length = strnlen(options.externalip, sizeof game->externalip - 1);
    memcpy(game->externalip, options.externalip, externalip_length);
    game->externalip[externalip_length] = '\0';
    const size_t name_length = strnlen(options.name, sizeof game->name - 1);
    memcpy(game->name, options.name, name_length);
    game->name[name_length] = '\0';
    game->bantime_id = options.bantime_id;
    game->bantime_dll = options.bantime_dll;
    game->bantime_mdl = options.bantime_mdl;
    game->bantime_noclient = options.bantime_noclient;

    // Comes last, when the fields above are filled and checked, so a section with a refused value
    // does not get a monitor started.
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
        // One slot per section is an upper bound, since a repeated section uses none. The array is
        // not resized while the games are set up, so the pointers given to status_metrics_set_game
        // below stay valid.
        ctx->games = new (std::nothrow) GameServer[sections]();
        if (!ctx->games) {
            log_message("Error: Out of memory building the game table\n");
            return false;
        }
    }
    // Slots are registered by number before any is filled, and a slot's number can differ from its
    // section's: if section 1 repeats section 0, section 2 goes into slot 1 and slot 2 stays
    // unused.
    for (uint32_t i = 0; i < sections; i++) status_metrics_set_game(i, &ctx->games[i]);
    for (uint32_t i = 0; i < sections; i++) {
        ConfigSection* section = &ctx->config.sections[i];
        GameOptions rcon{};
        if (!game_rcon_read(section, i, &rcon, nullptr)) return false;
        const int port = static_cast<int>(rcon.port);
        if (find_game(ctx, rcon.address, port) >= 0) {
            log_message("Game: Alert, [ip: %s] [port: %d] already watched\n", rcon.address, port);
            secure_wipe(rcon.password, sizeof rcon.password);
            continue;
        }
        // The result is kept so that the password is wiped before a failure returns.
        bool ok = configure_game(ctx, section, rcon.address, port, rcon.password);
        secure_wipe(rcon.password, sizeof rcon.password);
        if (!ok) return false;
        log_message("Game: Monitoring [ip: %s] [port: %d]\n", rcon.address, port);
    }
    return true;
}

// index is not checked: parse_games must have allocated the table, and index must be below its
// number of slots.
GameServer* server_game(ServerContext* ctx, uint32_t index) { return &ctx->games[index]; }
