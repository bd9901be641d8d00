// --check-config: the configuration as the server would take it, read by the
// server's own reader without starting anything. Main thread of the host.
#include <cstdio>
#include <cstring>
#include <new>

#include "core/server_context.h"
#include "core/text_scan.h"
#include "monitor/game_server.h"

namespace {

// The rcon password of the annotated example: a server that still has it
// has been copied, not set up.
const char* const EXAMPLE_PASSWORD = "changeme";

// Computes and shows every chkdll and chkmdl of the section, each with its
// line; false when one of them would refuse the game.
bool check_files(ConfigSection* section, const GameOptions* options, GameServer* scratch,
                 uint32_t* warnings) {
    // Without chkpath the server reads no checksum variable, so nothing here can refuse the game:
    // leftover chkdll and chkmdl lines cost one warning together, and the result stays true.
    if (!options->has_chkpath) {
        if (config_line(section, "chkdll") || config_line(section, "chkmdl")) {
            log_message("Check:   chkdll and chkmdl are not read without chkpath\n");
            (*warnings)++;
        }
        log_message("Check:   checked files: none\n");
        return true;
    }
    log_message("Check:   checked files in %s:\n", options->chkpath);
    bool ok = true;
    // The entries are walked directly instead of through config_first and config_next: dll and mdl
    // files come out in file order, and each entry brings its own line number, where config_line
    // would give only the first of that name.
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
        // The count before the call is the index at which the new checksum is found afterwards, so
        // it has to be taken first. config_check resets the count to 0, so a section's first
        // accepted file is read back from checksum_values[0].
        const uint16_t before = scratch->checksum_count;
        if (add_checksum_entry(scratch, options->chkpath, e->value, kind)) {
            log_message("Check:     %s %s (line %u): checksum 0x%08x\n", e->name, e->value, e->line,
                        scratch->checksum_values[before]);
            continue;
        }
        // The refusal above gives the reason (the file's kind, the system's
        // words, or what its content lacks).
        log_message("Error: %s %s on line %u cannot be used\n", e->name, e->value, e->line);
        // The loop goes on after a refusal, so that one run names every unusable file;
        // add_checksum_files, which the server uses, stops at the first.
        ok = false;
    }
    return ok;
}

void show_options(const ConfigSection* section, const GameOptions* o, uint32_t* warnings) {
    if (o->name[0] != '\0')
        log_message("Check:   name %s\n", o->name);
    else
        log_message("Check:   name: none (the status page shows the rcon address)\n");
    log_message("Check:   externalip %s\n", o->externalip);
    log_message("Check:   ban times in minutes: id %d, dll %d, mdl %d, noclient %d\n",
                o->bantime_id, o->bantime_dll, o->bantime_mdl, o->bantime_noclient);
    // hltv_set is true only together with chkpath. An hltvname line without chkpath is a warning
    // because it has no effect; with chkpath but no hltvname there is nothing to warn about, and
    // the last branch says none.
    if (o->hltv_set)
        log_message("Check:   hltvname %s\n", o->hltvname);
    else if (!o->has_chkpath && config_line(section, "hltvname") != 0) {
        log_message("Check:   hltvname on line %u is not read without chkpath\n",
                    config_line(section, "hltvname"));
        (*warnings)++;
    } else
        log_message("Check:   hltvname: none\n");
}

// An rcon line that was accepted and repeats no earlier one by text, kept so that later sections
// can be compared with it. address and port serve the comparison by text, ip the one by address;
// ip means something only when resolved is true.
struct CheckedGame {
    uint32_t section;
    char address[64];
    int64_t port;
    bool resolved;
    uint32_t ip;
};

// Where the rcon address leads; false (said, as a warning) when nowhere.
bool resolve_rcon(const char* address, uint32_t line, uint32_t* ip, uint32_t* warnings) {
    // Dotted text goes to the parser alone and is not looked up as a name. Either failure is a
    // warning, not an error: the server would start all the same.
    if (is_dotted_ipv4(address)) {
        if (parse_dotted_ipv4(address, ip)) return true;
        log_message("Warning: rcon address %s on line %u is no valid IPv4 address: the server "
                    "would never reach this game server\n",
                    address, line);
    } else {
        if (resolve_host(address, ip)) return true;
        log_message("Warning: rcon address %s on line %u resolves to no IPv4 address here: the "
                    "server would try again and again and watch nothing until it does\n",
                    address, line);
    }
    (*warnings)++;
    return false;
}

// The address players' clients are sent to reach this server.
void check_externalip(ConfigSection* section, const GameOptions* o, uint32_t* warnings) {
    uint32_t ip = 0;
    if (is_dotted_ipv4(o->externalip) ? parse_dotted_ipv4(o->externalip, &ip)
                                      : resolve_host(o->externalip, &ip))
        return;
    log_message("Warning: externalip %s on line %u is neither a dotted IPv4 address nor a name "
                "that resolves here: players' clients may not reach this server\n",
                o->externalip, config_line(section, "externalip"));
    (*warnings)++;
}

// One section's rcon line, with the duplicates of earlier sections: by
// text (the server skips the section) and by address (it would watch the
// same game server twice). False when the line is refused.
bool check_rcon(ConfigSection* section, uint32_t index, GameOptions* options, CheckedGame* seen,
                uint32_t* seen_count, uint32_t* warnings, bool* skipped) {
    *skipped = false;
    // The password is compared and then wiped before the first return, so no path leaves with it
    // in options; the comparison has to come before the wipe. After a refused line game_rcon_read
    // leaves the password empty, so the example warning is not set off by it.
    const bool rcon_ok = game_rcon_read(section, index, options, warnings);
    const bool example_password = strcmp(options->password, EXAMPLE_PASSWORD) == 0;
    secure_wipe(options->password, sizeof options->password);
    if (!rcon_ok) {
        log_message("Check: game section %u (line %u): rcon line refused\n", index, section->line);
        return false;
    }
    const uint32_t line = config_line(section, "rcon");
    const uint16_t port = static_cast<uint16_t>(options->port);
    for (uint32_t k = 0; k < *seen_count; k++) {
        if (strcmp(seen[k].address, options->address) == 0 && static_cast<uint16_t>(seen[k].port) == port) {
            log_message(
                "Check: game section %u (line %u): rcon %s:%lld is already watched by an "
                "earlier section, this one would be skipped\n",
                index, section->line, options->address, static_cast<long long>(options->port));
            (*warnings)++;
            *skipped = true;
            // True although nothing was recorded: a repeat does not stop the server, it only drops
            // the section. The caller looks at skipped first and leaves out the section's other
            // checks, as parse_games does.
            return true;
        }
    }
    log_message("Check: game section %u (line %u): rcon %s:%lld, password set\n", index,
                section->line, options->address, static_cast<long long>(options->port));
    if (example_password) {
        log_message("Warning: the rcon password on line %u is the example file's: write the game "
                    "server's own rcon_password there\n",
                    line);
        (*warnings)++;
    }
    CheckedGame* g = &seen[(*seen_count)++];
    g->section = index;
    snprintf(g->address, sizeof g->address, "%s", options->address);
    g->port = options->port;
    g->resolved = resolve_rcon(options->address, line, &g->ip, warnings);
    // k + 1 < *seen_count leaves out the element just appended: with three recorded, k takes 0 and
    // 1 while g is index 2. When g did not resolve, the loop does not run, as its ip says nothing.
    for (uint32_t k = 0; g->resolved && k + 1 < *seen_count; k++) {
        const CheckedGame* other = &seen[k];
        if (!other->resolved || other->ip != g->ip || static_cast<uint16_t>(other->port) != port)
            continue;
        char dotted[16];
        format_dotted_ipv4(g->ip, dotted);
        log_message("Warning: game section %u (line %u): rcon %s:%lld is the game server of game "
                    "section %u (%s:%lld), both %s:%u: it would be watched twice, and every "
                    "player judged twice\n",
                    index, section->line, g->address, static_cast<long long>(g->port),
                    other->section, other->address, static_cast<long long>(other->port), dotted,
                    static_cast<unsigned>(port));
        (*warnings)++;
        break;
    }
    return true;
}

void check_status(const Config* config, const ServerSettings* build, uint32_t* warnings) {
    if (!config->status_set) {
        // When the file was refused, the cause may be the status line itself, so the page is not
        // reported as off.
        if (!config->refused)
            log_message("Check: status page: off (no status line before the first [game])\n");
        return;
    }
    char address[16];
    format_dotted_ipv4(config->status_ip, address);
    log_message("Check: status page on http://%s:%u/\n", address, config->status_port);
    if ((config->status_ip >> 24) != 127) {
        log_message("Warning: the status page on %s can be reached from other machines: it shows "
                    "every player's name and address and has no login of its own (keep it on "
                    "127.0.0.1, or behind a proxy with a login)\n",
                    address);
        (*warnings)++;
    }
    if (build && build->client_port == config->status_port) {
        log_message("Warning: the status page's port %u is the client port too: one of the two "
                    "could not be opened\n",
                    config->status_port);
        (*warnings)++;
    }
}

}  // namespace

int config_check(const char* file_name, const ServerSettings* build) {
    // Both objects live on the heap and are deleted by hand on the ways out below; a new return
    // has to do the same. scratch is not started as a game: it only gives add_checksum_entry
    // somewhere to put its results.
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
    if (build) log_build_settings(build);
    if (!config_load(config, file_name)) {
        log_message("Error: Cannot open %s: %s\n", file_name, config->open_error);
        delete config;
        delete scratch;
        return 2;
    }
    // Everything is checked, a refused file too: every problem at once.
    bool would_start = !config->refused;
    uint32_t warnings = config->warnings;
    CheckedGame seen[MAX_CONFIG_SECTIONS] = {};
    uint32_t seen_count = 0;
    uint32_t accepted_count = 0;
    for (uint32_t i = 0; i < config->section_count; i++) {
        ConfigSection* section = &config->sections[i];
        GameOptions options{};
        bool skipped = false;
        // The results are kept in separate variables instead of one chained condition, so the
        // later checks run even after an earlier one has failed and their errors are logged in the
        // same run.
        const bool rcon_ok = check_rcon(section, i, &options, seen, &seen_count, &warnings, &skipped);
        if (skipped) continue;
        const bool options_ok = game_options_read(section, i, &options);
        if (options_ok) {
            show_options(section, &options, &warnings);
            check_externalip(section, &options, &warnings);
        }
        // scratch serves the sections in turn, while the server has a GameServer for each. Without
        // the reset, the files of earlier sections would still be counted with this one's.
        scratch->checksum_count = 0;
        // Runs even when options_ok is false: game_options_read fills has_chkpath and chkpath
        // before anything in it can fail.
        const bool files_ok = check_files(section, &options, scratch, &warnings);
        const bool rule_ok = game_client_dll_rule(section, &options);
        if (rcon_ok && options_ok && files_ok && rule_ok) {
            accepted_count++;
        } else {
            would_start = false;
        }
    }
    check_status(config, build, &warnings);
    config_free(config);
    delete config;
    delete scratch;
    // A refusal outranks warnings: the result is 2 whatever their number, and 1 is reached only
    // when the server would start.
    if (!would_start) {
        log_message("Check: the server would not start: see the Error lines above\n");
        return 2;
    }
    if (warnings > 0) {
        log_message("Check: the server would start and watch %u game(s), but %u line(s) above "
                    "are not what they seem (see the Warning lines and the ignored ones)\n",
                    accepted_count, warnings);
        return 1;
    }
    log_message("Check: the server would start and watch %u game(s)\n", accepted_count);
    return 0;
}
