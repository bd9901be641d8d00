// Reader of "korvanesv.cfg": sections, variables and the value search.
#include "core/config.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/server_context.h"

namespace {

// The variables of a [game] section; any other name is a misspelling or
// belongs to no version of the server.
const char* const KNOWN_VARIABLES[] = {"rcon",        "chkpath",     "chkdll",      "chkmdl",
                                       "hltvname",    "externalip",  "bantime_id",  "bantime_dll",
                                       "bantime_mdl", "bantime_noclient", "name"};

bool append_entry(ConfigSection* section, const char* name, size_t name_len, const char* value,
                  size_t value_len, uint32_t line) {
    if (section->count == section->capacity) {
        uint32_t capacity = section->capacity + CONFIG_GROWTH;
        ConfigEntry* grown = new (std::nothrow) ConfigEntry[capacity]();
        if (!grown) return false;
        if (section->entries) {
            memcpy(grown, section->entries, sizeof(ConfigEntry) * section->count);
            // The old block holds the raw rcon value too.
            secure_wipe(section->entries, sizeof(ConfigEntry) * section->capacity);
            delete[] section->entries;
        }
        section->entries = grown;
        section->capacity = capacity;
    }
    ConfigEntry* e = &section->entries[section->count++];
    memcpy(e->name, name, name_len);
    e->name[name_len] = '\0';
    memcpy(e->value, value, value_len);
    e->value[value_len] = '\0';
    e->line = line;
    return true;
}

// A name that begins with "rcon" in any letter case may carry the rcon
// password in its value or, since tabs do not split, in the name itself.
bool is_rcon_like(const char* name) {
    const char* rcon = "rcon";
    for (size_t i = 0; i < 4; i++) {
        char c = name[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != rcon[i]) return false;
    }
    return true;
}

// Length of the name up to its first blank or control byte: what may be
// shown of an rcon-like name.
int shown_name_length(const char* name) {
    size_t n = 0;
    while (name[n] != '\0' && static_cast<unsigned char>(name[n]) > ' ') n++;
    return static_cast<int>(n);
}

// Logs an accepted variable with its line. The rcon value shows only its
// address and port.
void log_variable(const char* name, const char* value, uint32_t line) {
    if (strcmp(name, "rcon") != 0) {
        log_message("Config: Parsing variable [%s] with parameter [%s] on line %u\n", name, value,
                    line);
        return;
    }
    char address[64];
    char password[32];
    int64_t port = 0;
    int too_long = 0;
    int fields = config_split_rcon(value, address, &port, password, &too_long);
    secure_wipe(password, sizeof password);
    // A lone word may be the password itself ("rcon secret"): only an
    // address followed by a port is shown.
    if (fields >= 2)
        log_message("Config: Parsing variable [%s] with parameter [%s %lld] on line %u\n", name,
                    address, static_cast<long long>(port), line);
    else
        log_message("Config: Parsing variable [%s] with parameter [] on line %u\n", name, line);
}

// A line before the first [game]: only "status ADDRESS:PORT" is read there
// (older servers ignore every such line).
bool handle_preamble_line(Config* config, const char* line, uint32_t line_no) {
    if (strncmp(line, "status ", 7) != 0) return true;
    const char* value = line + 7;
    if (config->status_set) {
        log_message("Error: Second status line on line %u [status %s]: at most one is allowed\n",
                    line_no, value);
        return false;
    }
    // The address, then the host names the page may be reached under.
    char address[CONFIG_VALUE_SIZE];
    size_t address_length = strcspn(value, " \t");
    if (address_length >= sizeof address) address_length = sizeof address - 1;
    memcpy(address, value, address_length);
    address[address_length] = '\0';
    if (!config_parse_status(address, &config->status_ip, &config->status_port)) {
        log_message("Error: Bad status line on line %u [status %s]: expected ADDRESS:PORT, as in "
                    "status 127.0.0.1:27061\n",
                    line_no, value);
        return false;
    }
    if (!config_parse_status_hosts(value + address_length, config->status_hosts,
                                   &config->status_host_count)) {
        log_message("Error: Bad status line on line %u [status %s]: after ADDRESS:PORT at most 4 "
                    "host names of up to 63 letters, digits, dots and dashes\n",
                    line_no, value);
        return false;
    }
    config->status_set = true;
    log_variable("status", value, line_no);
    return true;
}

// Handles one line (or one piece of a long line), number line_no. Returns
// false when the file must be refused.
bool handle_line(Config* config, char* line, uint32_t line_no) {
    char* p = line;
    while (*p == ' ' || *p == '\t') p++;
    if (*p == '\n' || *p == ';' || (p[0] == '/' && p[1] == '/')) return true;
    size_t len = strlen(p);
    while (len > 0 && static_cast<unsigned char>(p[len - 1]) < 32) p[--len] = '\0';
    if (strcmp(p, "[game]") == 0) {
        if (config->section_count == MAX_CONFIG_SECTIONS) {
            log_message("Error: Too many [game] sections: the one on line %u is beyond the %u allowed\n",
                        line_no, MAX_CONFIG_SECTIONS);
            return false;
        }
        config->sections[config->section_count].line = line_no;
        config->section_count++;
        return true;
    }
    if (config->section_count == 0) return handle_preamble_line(config, p, line_no);
    char* space = strchr(p, ' ');
    if (!space) {
        // Only what precedes a blank or control byte is shown: after a tab
        // an rcon line may hold its password.
        if (*p != '\0')
            log_message("Config: Variable [%.*s] on line %u has no value (no space after its name), ignored\n",
                        shown_name_length(p), p, line_no);
        return true;
    }
    uint32_t section_index = config->section_count - 1;
    size_t name_len = static_cast<size_t>(space - p);
    const char* value = space + 1;
    size_t value_len = strlen(value);
    if (name_len >= CONFIG_NAME_SIZE) {
        log_message("Error: Variable name too long on line %u (at most %zu characters)\n", line_no,
                    CONFIG_NAME_SIZE - 1);
        return false;
    }
    *space = '\0';
    if (value_len >= CONFIG_VALUE_SIZE) {
        // The value may hold the rcon password: name only the variable.
        int shown = is_rcon_like(p) ? shown_name_length(p) : static_cast<int>(name_len);
        log_message("Error: Value of [%.*s] too long on line %u (at most %zu characters)\n", shown, p,
                    line_no, CONFIG_VALUE_SIZE - 1);
        return false;
    }
    if (!config_known_variable(p)) {
        // An rcon-like name shows only its first word: after a tab it may
        // hold the password.
        int shown = is_rcon_like(p) ? shown_name_length(p) : static_cast<int>(name_len);
        log_message("Config: Unknown variable [%.*s] on line %u, ignored\n", shown, p, line_no);
        return true;
    }
    if (!append_entry(&config->sections[section_index], p, name_len, value, value_len, line_no)) {
        log_message("Error: Out of memory reading the configuration on line %u\n", line_no);
        return false;
    }
    log_variable(p, value, line_no);
    return true;
}

size_t search(ConfigSection* section, const char* name, char out[CONFIG_VALUE_SIZE],
              const char* default_value) {
    while (section->cursor < section->count) {
        const ConfigEntry* e = &section->entries[section->cursor++];
        if (strcmp(e->name, name) == 0) {
            size_t n = strlen(e->value);
            memcpy(out, e->value, n + 1);
            return n;
        }
    }
    if (!default_value) {
        out[0] = '\0';
        return 0;
    }
    size_t n = strnlen(default_value, CONFIG_VALUE_SIZE - 1);
    memcpy(out, default_value, n);
    out[n] = '\0';
    return n;
}

}  // namespace

bool config_load(Config* config, const char* file_name) {
    FILE* f = fopen(file_name, "r");
    if (!f) return false;
    char line[CONFIG_LINE_SIZE];
    uint32_t line_no = 0;
    bool line_begins = true;  // the previous piece ended its line
    while (!config->refused && fgets(line, sizeof line, f)) {
        if (line_begins) line_no++;
        size_t n = strlen(line);
        line_begins = n > 0 && line[n - 1] == '\n';
        if (!handle_line(config, line, line_no)) config->refused = true;
    }
    fclose(f);
    // The last line read may be the rcon line.
    secure_wipe(line, sizeof line);
    return true;
}

size_t config_first(ConfigSection* section, const char* name, char out[CONFIG_VALUE_SIZE],
                    const char* default_value) {
    section->cursor = 0;
    return search(section, name, out, default_value);
}

size_t config_next(ConfigSection* section, const char* name, char out[CONFIG_VALUE_SIZE],
                   const char* default_value) {
    return search(section, name, out, default_value);
}

uint32_t config_line(const ConfigSection* section, const char* name) {
    for (uint32_t i = 0; i < section->count; i++)
        if (strcmp(section->entries[i].name, name) == 0) return section->entries[i].line;
    return 0;
}

bool config_known_variable(const char* name) {
    for (const char* known : KNOWN_VARIABLES)
        if (strcmp(name, known) == 0) return true;
    return false;
}

bool config_parse_status(const char* value, uint32_t* ip_out, uint16_t* port_out) {
    const char* colon = strrchr(value, ':');
    if (!colon || colon - value >= 16) return false;
    char address[16];
    memcpy(address, value, static_cast<size_t>(colon - value));
    address[colon - value] = '\0';
    const char* digits = colon + 1;
    uint32_t port = 0;
    size_t n = 0;
    for (; digits[n] >= '0' && digits[n] <= '9' && n < 6; n++) port = port * 10 + static_cast<uint32_t>(digits[n] - '0');
    if (n == 0 || digits[n] != '\0' || port == 0 || port > 65535) return false;
    if (!parse_dotted_ipv4(address, ip_out)) return false;
    *port_out = static_cast<uint16_t>(port);
    return true;
}

bool config_parse_status_hosts(const char* text, char out[STATUS_HOST_NAMES][STATUS_HOST_NAME_SIZE],
                               uint32_t* count_out) {
    *count_out = 0;
    const char* p = text;
    for (;;) {
        while (*p == ' ' || *p == '\t') p++;
        if (*p == '\0') return true;
        size_t n = 0;
        while (p[n] != '\0' && p[n] != ' ' && p[n] != '\t') {
            const char c = p[n];
            const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                 (c >= '0' && c <= '9') || c == '.' || c == '-';
            if (!allowed) return false;
            n++;
        }
        if (n >= STATUS_HOST_NAME_SIZE || *count_out == STATUS_HOST_NAMES) return false;
        memcpy(out[*count_out], p, n);
        out[*count_out][n] = '\0';
        (*count_out)++;
        p += n;
    }
}

void config_free(Config* config) {
    for (uint32_t i = 0; i < MAX_CONFIG_SECTIONS; i++) {
        ConfigSection* section = &config->sections[i];
        if (section->entries) secure_wipe(section->entries, sizeof(ConfigEntry) * section->capacity);
        delete[] section->entries;
        config->sections[i] = ConfigSection{};
    }
    config->section_count = 0;
}

int config_split_rcon(const char* value, char address[64], int64_t* port, char password[32],
                      int* too_long_field) {
    char text[CONFIG_VALUE_SIZE];
    size_t n = strnlen(value, CONFIG_VALUE_SIZE - 1);
    memcpy(text, value, n);
    text[n] = '\0';
    for (size_t i = 1; i < n; i++)
        if (text[i] == ':') text[i] = ' ';
    // Every field fits a value-sized buffer, so nothing is cut here; the
    // lengths are checked against the game's fields afterwards.
    char address_text[CONFIG_VALUE_SIZE] = "";
    char password_text[CONFIG_VALUE_SIZE] = "";
    long long port_value = 0;
    int fields = sscanf(text, "%95s %lld %95s", address_text, &port_value, password_text);
    if (fields < 0) fields = 0;
    *too_long_field = 0;
    address[0] = '\0';
    password[0] = '\0';
    if (fields >= 1) {
        if (strlen(address_text) > 63) {
            *too_long_field = 1;
        } else {
            memcpy(address, address_text, strlen(address_text) + 1);
        }
    }
    if (fields >= 2) *port = port_value;
    if (fields >= 3) {
        if (strlen(password_text) > 31) {
            *too_long_field = 3;
        } else {
            memcpy(password, password_text, strlen(password_text) + 1);
        }
    }
    secure_wipe(text, sizeof text);
    secure_wipe(password_text, sizeof password_text);
    return fields;
}
