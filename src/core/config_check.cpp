// --check-config: the configuration as the server would take it, read by the
// server's own reader without starting anything. Main thread of the host.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "core/server_context.h"
#include "monitor/game_server.h"

namespace {

// Why a checked file gives no checksum: the system's reason when it cannot
// be opened, else its content.
const char* unreadable_reason(const char* path, uint8_t kind) {
    FILE* f = fopen(path, "rb");
    if (!f) return strerror(errno);
    fclose(f);
    return kind == CHECKSUM_KIND_DLL ? "not a library whose checksum can be computed"
                                     : "its checksum cannot be computed";
}

// Computes and shows every chkdll and chkmdl of the section, each with its
// line; false when one of them would refuse the game.
bool check_files(ConfigSection* section, const GameOptions* options, GameServer* scratch) {
    if (!options->has_chkpath) {
        if (config_line(section, "chkdll") || config_line(section, "chkmdl"))
            log_message("Check:   chkdll and chkmdl are not read without chkpath\n");
        log_message("Check:   checked files: none\n");
        return true;
    }
    log_message("Check:   checked files in %s:\n", options->chkpath);
    bool ok = true;
    for (uint32_t i = 0; i < section->count; i++) {
        const ConfigEntry* e = &section->entries[i];
        uint8_t kind;
        if (strcmp(e->name, "chkdll") == 0)
            kind = CHECKSUM_KIND_DLL;
        else if (strcmp(e->name, "chkmdl") == 0)
            kind = CHECKSUM_KIND_MDL;
        else
            continue;
        if (e->value[0] == '\0') continue;  // an empty value counts as absent
        const uint16_t before = scratch->checksum_count;
        if (add_checksum_entry(scratch, options->chkpath, e->value, kind)) {
            log_message("Check:     %s %s (line %u): checksum 0x%08x\n", e->name, e->value, e->line,
                        scratch->checksum_values[before]);
            continue;
        }
        // The path the server would open (cut to its room when too long, as refused above).
        char path[CHECKSUM_PATH_SIZE];
        checksum_file_path(path, options->chkpath, e->value);
        log_message("Error: %s %s on line %u cannot be used: %s\n", e->name, e->value, e->line,
                    unreadable_reason(path, kind));
        ok = false;
    }
    return ok;
}

void show_options(const ConfigSection* section, const GameOptions* o) {
    if (o->name[0] != '\0')
        log_message("Check:   name %s\n", o->name);
    else
        log_message("Check:   name: none (the status page shows the rcon address)\n");
    log_message("Check:   externalip %s\n", o->externalip);
    log_message("Check:   ban times in minutes: id %d, dll %d, mdl %d, noclient %d\n",
                o->bantime_id, o->bantime_dll, o->bantime_mdl, o->bantime_noclient);
    if (o->hltv_set)
        log_message("Check:   hltvname %s\n", o->hltvname);
    else if (!o->has_chkpath && config_line(section, "hltvname") != 0)
        log_message("Check:   hltvname on line %u is not read without chkpath\n",
                    config_line(section, "hltvname"));
    else
        log_message("Check:   hltvname: none\n");
}

struct CheckedGame {
    char address[64];
    int64_t port;
};

}  // namespace

int config_check(const char* file_name) {
    Config* config = new (std::nothrow) Config{};
    GameServer* scratch = new (std::nothrow) GameServer();
    if (!config || !scratch) {
        delete config;
        delete scratch;
        log_message("Error: Out of memory checking the configuration\n");
        return 2;
    }
    char folder[512];
    current_folder(folder, sizeof folder);
    log_message("Check: reading %s (from the folder %s)\n", file_name, folder);
    if (!config_load(config, file_name)) {
        log_message("Error: Cannot open %s: %s\n", file_name, strerror(errno));
        delete config;
        delete scratch;
        return 2;
    }
    bool would_start = !config->refused;
    CheckedGame seen[MAX_CONFIG_SECTIONS] = {};
    uint32_t seen_count = 0;
    uint32_t accepted_count = 0;
    for (uint32_t i = 0; i < config->section_count && !config->refused; i++) {
        ConfigSection* section = &config->sections[i];
        GameOptions options{};
        const bool rcon_ok = game_rcon_read(section, i, &options);
        secure_wipe(options.password, sizeof options.password);
        if (rcon_ok) {
            bool duplicate = false;
            for (uint32_t k = 0; k < seen_count; k++)
                if (strcmp(seen[k].address, options.address) == 0 &&
                    static_cast<uint16_t>(seen[k].port) == static_cast<uint16_t>(options.port))
                    duplicate = true;
            if (duplicate) {
                log_message(
                    "Check: game section %u (line %u): rcon %s:%lld is already watched by an "
                    "earlier section, this one would be skipped\n",
                    i, section->line, options.address, static_cast<long long>(options.port));
                continue;
            }
            log_message("Check: game section %u (line %u): rcon %s:%lld, password set\n", i,
                        section->line, options.address, static_cast<long long>(options.port));
            // Once its other problems are fixed, a later copy is a duplicate.
            snprintf(seen[seen_count].address, sizeof seen[0].address, "%s", options.address);
            seen[seen_count].port = options.port;
            seen_count++;
        } else {
            log_message("Check: game section %u (line %u): rcon line refused\n", i, section->line);
        }
        const bool options_ok = game_options_read(section, i, &options);
        if (options_ok) show_options(section, &options);
        scratch->checksum_count = 0;
        const bool files_ok = check_files(section, &options, scratch);
        if (rcon_ok && options_ok && files_ok) {
            accepted_count++;
        } else {
            would_start = false;
        }
    }
    if (config->status_set) {
        char address[16];
        format_dotted_ipv4(config->status_ip, address);
        log_message("Check: status page on http://%s:%u/\n", address, config->status_port);
    } else if (!config->refused) {
        log_message("Check: status page: off (no status line before the first [game])\n");
    }
    config_free(config);
    delete config;
    delete scratch;
    if (!would_start) {
        log_message("Check: the server would not start: see the Error lines above\n");
        return 2;
    }
    log_message("Check: the server would start and watch %u game(s)\n", accepted_count);
    return 0;
}
