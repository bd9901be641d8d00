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

// The one variable read before the first [game].
const char* const STATUS_VARIABLE = "status";

bool is_blank(char c) { return c == ' ' || c == '\t'; }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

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
    for (size_t i = 0; i < 4; i++)
        if (lower(name[i]) != rcon[i]) return false;
    return true;
}

// Length of the first word: what may be shown of a line that is not read
// (after a tab, an rcon line may hold its password).
int first_word_length(const char* text) {
    size_t n = 0;
    while (text[n] != '\0' && static_cast<unsigned char>(text[n]) > ' ') n++;
    return static_cast<int>(n);
}

// What may be shown of a variable's name: all of it, except that a name
// beginning with rcon shows only its first word (a control character other
// than a tab may still join the password to it).
int shown_name_length(const char* name, size_t name_len) {
    return is_rcon_like(name) ? first_word_length(name) : static_cast<int>(name_len);
}

// Logs an accepted variable with its line. The rcon value shows only its
// address and port.
void log_variable(const char* name, const char* value, uint32_t line) {
    if (strcmp(name, "rcon") != 0) {
        log_message("Config: Parsing variable [%s] with parameter [%s] on line %u\n", name, value,
                    line);
        return;
    }
    RconSplit rcon;
    config_split_rcon(value, &rcon);
    secure_wipe(rcon.password, sizeof rcon.password);
    // A lone word may be the password itself ("rcon secret"), and so may the
    // word after the address when it is no port: only an address followed
    // by a port is shown.
    if (rcon.words >= 2 && rcon.port_is_number && rcon.too_long_field != 1)
        log_message("Config: Parsing variable [%s] with parameter [%s %lld] on line %u\n", name,
                    rcon.address, static_cast<long long>(rcon.port), line);
    else
        log_message("Config: Parsing variable [%s] with parameter [] on line %u\n", name, line);
}

// Optimal string alignment distance of two short names (case counts), or
// 3 when it is above 2: only near misses matter.
int name_distance(const char* a, size_t n, const char* b, size_t m) {
    if (n > CONFIG_NAME_SIZE || m > CONFIG_NAME_SIZE) return 3;
    if ((n > m ? n - m : m - n) > 2) return 3;
    int d[CONFIG_NAME_SIZE + 1][CONFIG_NAME_SIZE + 1];
    for (size_t i = 0; i <= n; i++) d[i][0] = static_cast<int>(i);
    for (size_t j = 0; j <= m; j++) d[0][j] = static_cast<int>(j);
    for (size_t i = 1; i <= n; i++) {
        for (size_t j = 1; j <= m; j++) {
            const int cost = a[i - 1] == b[j - 1] ? 0 : 1;
            int best = d[i - 1][j] + 1;
            if (d[i][j - 1] + 1 < best) best = d[i][j - 1] + 1;
            if (d[i - 1][j - 1] + cost < best) best = d[i - 1][j - 1] + cost;
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1] &&
                d[i - 2][j - 2] + 1 < best)
                best = d[i - 2][j - 2] + 1;
            d[i][j] = best;
        }
    }
    return d[n][m] > 2 ? 3 : d[n][m];
}

// Where the reader stands in the file.
struct Reader {
    Config* config;
    const char* file_name;
    uint32_t line_no;
    // Lines after a section beyond the eighth belong to no section: the
    // refusal of that section has been said, its lines are not.
    bool in_extra_section;
};

void refuse(Reader* r) { r->config->refused = true; }
void warn(Reader* r) { r->config->warnings++; }

// A name directly followed by a tab: the name does not end there, so the
// line is no variable. Said with the word before the tab only.
void say_tab_after_name(Reader* r, const char* p) {
    log_message("Config: [%.*s] on line %u is followed by a tab, but only a space ends a "
                "variable's name: the line is ignored (write one space after the name)\n",
                first_word_length(p), p, r->line_no);
    warn(r);
}

// True when the name at p runs into a tab before any space.
bool tab_ends_first_word(const char* p) {
    while (*p != '\0' && *p != ' ' && *p != '\t') p++;
    return *p == '\t';
}

// The status line's value, each of its problems said.
void read_status(Reader* r, char* value) {
    Config* config = r->config;
    // Blanks after the address are no part of it.
    size_t n = strlen(value);
    while (n > 0 && is_blank(value[n - 1])) value[--n] = '\0';
    if (config->status_set) {
        log_message("Error: Second status line on line %u [status %s]: at most one is allowed\n",
                    r->line_no, value);
        refuse(r);
        return;
    }
    // The address, then the host names the page may be reached under.
    // A line holds more than a value: a word too long for any address is
    // cut (and then refused below, as no address and port fill 95 characters).
    char endpoint[CONFIG_VALUE_SIZE];
    const size_t endpoint_length = strcspn(value, " \t");
    const size_t kept = endpoint_length < sizeof endpoint ? endpoint_length : sizeof endpoint - 1;
    memcpy(endpoint, value, kept);
    endpoint[kept] = '\0';
    bool ok = true;
    if (!config_parse_status(endpoint, &config->status_ip, &config->status_port)) {
        log_message("Error: Bad status line on line %u [status %s]: expected ADDRESS:PORT, as in "
                    "status 127.0.0.1:27061\n",
                    r->line_no, value);
        ok = false;
        // Each part's problem, when there are parts.
        const char* colon = strrchr(endpoint, ':');
        if (colon) {
            char address[CONFIG_VALUE_SIZE];
            const size_t address_length = static_cast<size_t>(colon - endpoint);
            memcpy(address, endpoint, address_length);
            address[address_length] = '\0';
            uint32_t ip = 0;
            if (address_length >= 16 || !parse_dotted_ipv4(address, &ip))
                log_message("Error: Status address on line %u is not a dotted IPv4 address: [%s]\n",
                            r->line_no, address);
            char probe[CONFIG_VALUE_SIZE];
            snprintf(probe, sizeof probe, "127.0.0.1:%s", colon + 1);
            uint16_t port = 0;
            if (!config_parse_status(probe, &ip, &port))
                log_message("Error: Status port on line %u is not a number from 1 to 65535: [%s]\n",
                            r->line_no, colon + 1);
        }
    }
    if (!config_parse_status_hosts(value + endpoint_length, config->status_hosts,
                                   &config->status_host_count)) {
        log_message("Error: Bad status line on line %u [status %s]: after ADDRESS:PORT at most 4 "
                    "host names of up to 63 letters, digits, dots and dashes\n",
                    r->line_no, value);
        ok = false;
    }
    if (!ok) {
        refuse(r);
        return;
    }
    config->status_set = true;
    log_variable(STATUS_VARIABLE, value, r->line_no);
}

// A line before the first [game]: only "status ADDRESS:PORT" is read there
// (older servers ignore every such line); any other is said and ignored.
void handle_preamble_line(Reader* r, char* line) {
    if (strncmp(line, "status ", 7) == 0) {
        read_status(r, line + 7);
        return;
    }
    if (tab_ends_first_word(line)) {
        say_tab_after_name(r, line);
        return;
    }
    log_message("Config: Line %u is before the first [game] and is ignored (only status is read "
                "there): [%.*s]\n",
                r->line_no, first_word_length(line), line);
    warn(r);
}

// "[game]" in any letter case, with blanks around the line and inside the
// brackets. Other bracketed lines are sections the server does not know.
// Returns true for a bracketed line; *is_game tells which.
bool read_header(const char* p, size_t n, bool* is_game, const char** inner, size_t* inner_length) {
    while (n > 0 && is_blank(p[n - 1])) n--;
    if (n < 2 || p[0] != '[' || p[n - 1] != ']') return false;
    const char* a = p + 1;
    const char* b = p + n - 1;
    while (a < b && is_blank(*a)) a++;
    while (b > a && is_blank(b[-1])) b--;
    *inner = a;
    *inner_length = static_cast<size_t>(b - a);
    *is_game = b - a == 4 && lower(a[0]) == 'g' && lower(a[1]) == 'a' && lower(a[2]) == 'm' &&
               lower(a[3]) == 'e';
    return true;
}

void begin_section(Reader* r) {
    Config* config = r->config;
    if (config->section_count == MAX_CONFIG_SECTIONS) {
        log_message("Error: Too many [game] sections: the one on line %u is beyond the %u allowed\n",
                    r->line_no, MAX_CONFIG_SECTIONS);
        refuse(r);
        r->in_extra_section = true;
        return;
    }
    r->in_extra_section = false;
    config->sections[config->section_count].line = r->line_no;
    config->section_count++;
}

// A line of a [game] section: a name, one space, the value.
void handle_variable(Reader* r, char* p) {
    Config* config = r->config;
    if (tab_ends_first_word(p)) {
        say_tab_after_name(r, p);
        return;
    }
    char* space = strchr(p, ' ');
    if (!space) {
        log_message("Config: Variable [%.*s] on line %u has no value (no space after its name), ignored\n",
                    first_word_length(p), p, r->line_no);
        warn(r);
        return;
    }
    size_t name_len = static_cast<size_t>(space - p);
    const char* value = space + 1;
    size_t value_len = strlen(value);
    if (name_len >= CONFIG_NAME_SIZE) {
        log_message("Error: Variable name too long on line %u (at most %zu characters)\n",
                    r->line_no, CONFIG_NAME_SIZE - 1);
        refuse(r);
        return;
    }
    *space = '\0';
    if (value_len >= CONFIG_VALUE_SIZE) {
        // The value may hold the rcon password: name only the variable.
        log_message("Error: Value of [%.*s] too long on line %u (at most %zu characters)\n",
                    shown_name_length(p, name_len), p, r->line_no, CONFIG_VALUE_SIZE - 1);
        refuse(r);
        return;
    }
    if (!config_known_variable(p)) {
        warn(r);
        if (strcmp(p, STATUS_VARIABLE) == 0) {
            log_message("Config: The status line on line %u is inside a [game] section and is "
                        "ignored: it goes before the first [game]\n",
                        r->line_no);
            return;
        }
        const int shown = shown_name_length(p, name_len);
        const char* suggestion = config_suggest_variable(p, name_len);
        if (suggestion)
            log_message("Config: Unknown variable [%.*s] on line %u, ignored: did you mean [%s]?\n",
                        shown, p, r->line_no, suggestion);
        else
            log_message("Config: Unknown variable [%.*s] on line %u, ignored\n", shown, p,
                        r->line_no);
        return;
    }
    if (!append_entry(&config->sections[config->section_count - 1], p, name_len, value, value_len,
                      r->line_no)) {
        log_message("Error: Out of memory reading the configuration on line %u\n", r->line_no);
        refuse(r);
        return;
    }
    log_variable(p, value, r->line_no);
}

// One whole line, its line end removed, at most CONFIG_LINE_MAX characters.
void handle_line(Reader* r, char* line) {
    char* p = line;
    while (is_blank(*p)) p++;
    if (*p == ';' || (p[0] == '/' && p[1] == '/')) return;
    size_t len = strlen(p);
    // Trailing control characters go (a carriage return above all); trailing
    // spaces stay part of a value.
    while (len > 0 && static_cast<unsigned char>(p[len - 1]) < 32) p[--len] = '\0';
    if (len == 0) return;
    bool is_game = false;
    const char* inner = nullptr;
    size_t inner_length = 0;
    if (read_header(p, len, &is_game, &inner, &inner_length)) {
        if (is_game) {
            begin_section(r);
            return;
        }
        // Its lines would join the section before it: refused, not guessed.
        log_message("Error: Unknown section [%.*s] on line %u: only [game] sections are read\n",
                    first_word_length(inner) < static_cast<int>(inner_length) ? first_word_length(inner)
                                                                             : static_cast<int>(inner_length),
                    inner, r->line_no);
        refuse(r);
        return;
    }
    if (r->in_extra_section) return;
    if (r->config->section_count == 0) {
        handle_preamble_line(r, p);
        return;
    }
    handle_variable(r, p);
}

// The text after a UTF-8 byte-order mark; UTF-16 text and NUL bytes are
// refused, since the reader would find no line of them as written.
bool check_encoding(Reader* r, const char* data, size_t n) {
    const unsigned char* u = reinterpret_cast<const unsigned char*>(data);
    if (n >= 2 && ((u[0] == 0xFF && u[1] == 0xFE) || (u[0] == 0xFE && u[1] == 0xFF))) {
        log_message("Error: %s is UTF-16 text: save it as UTF-8 or plain (ANSI) text\n",
                    r->file_name);
        refuse(r);
        return false;
    }
    const void* nul = memchr(data, '\0', n);
    if (nul) {
        uint32_t line = 1;
        for (const char* c = data; c < static_cast<const char*>(nul); c++)
            if (*c == '\n') line++;
        log_message("Error: %s holds a NUL byte on line %u: it is no text file (UTF-16 text? save "
                    "it as UTF-8)\n",
                    r->file_name, line);
        refuse(r);
        return false;
    }
    return true;
}

void read_lines(Reader* r, char* data, size_t n) {
    size_t at = 0;
    if (n >= 3 && memcmp(data, "\xEF\xBB\xBF", 3) == 0) at = 3;
    if (!check_encoding(r, data + at, n - at)) return;
    char line[CONFIG_LINE_MAX + 2];
    while (at < n) {
        r->line_no++;
        const char* start = data + at;
        const char* nl = static_cast<const char*>(memchr(start, '\n', n - at));
        size_t length = nl ? static_cast<size_t>(nl - start) : n - at;
        at += length + (nl ? 1 : 0);
        size_t content = length;
        if (content > 0 && start[content - 1] == '\r') content--;
        if (content > CONFIG_LINE_MAX) {
            log_message("Error: Line %u is %zu characters long, over the %zu a line may hold: the "
                        "file is refused (a line is never read in pieces)\n",
                        r->line_no, content, CONFIG_LINE_MAX);
            refuse(r);
            continue;
        }
        memcpy(line, start, length);
        line[length] = '\0';
        handle_line(r, line);
    }
    secure_wipe(line, sizeof line);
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
    uint64_t size = 0;
    char reason[FILE_REASON_SIZE];
    FILE* f = file_open_regular(file_name, &size, reason);
    if (!f) {
        snprintf(config->open_error, sizeof config->open_error, "%s", reason);
        return false;
    }
    Reader reader{config, file_name, 0, false};
    if (size > CONFIG_FILE_MAX) {
        fclose(f);
        log_message("Error: %s is %llu bytes long, more than a configuration may hold (%llu): the "
                    "file is refused\n",
                    file_name, static_cast<unsigned long long>(size),
                    static_cast<unsigned long long>(CONFIG_FILE_MAX));
        refuse(&reader);
        return true;
    }
    // One byte more than its length tells a file that grew while read.
    const size_t capacity = static_cast<size_t>(size) + 1;
    char* data = new (std::nothrow) char[capacity];
    if (!data) {
        fclose(f);
        log_message("Error: Out of memory reading the configuration\n");
        refuse(&reader);
        return true;
    }
    size_t n = 0;
    for (size_t got = 1; got > 0 && n < capacity;) {
        got = fread(data + n, 1, capacity - n, f);
        n += got;
    }
    const bool failed = ferror(f) != 0 || n == capacity;
    fclose(f);
    if (failed) {
        log_message("Error: %s could not be read whole (it changed while it was read?)\n",
                    file_name);
        refuse(&reader);
    } else {
        read_lines(&reader, data, n);
        if (config->section_count == 0) {
            log_message("Error: no [game] section in %s: the server would watch no game (begin "
                        "each game server's lines with [game])\n",
                        file_name);
            refuse(&reader);
        }
    }
    // The file holds the rcon passwords.
    secure_wipe(data, n);
    delete[] data;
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

const char* config_suggest_variable(const char* name, size_t length) {
    if (length >= CONFIG_NAME_SIZE) return nullptr;
    char folded[CONFIG_NAME_SIZE];
    for (size_t i = 0; i < length; i++) folded[i] = lower(name[i]);
    const char* best = nullptr;
    int best_distance = 3;
    for (const char* known : KNOWN_VARIABLES) {
        const size_t m = strlen(known);
        // A short name is two edits away from too much: one edit for it.
        const int allowed = m <= 4 ? 1 : 2;
        const int d = name_distance(folded, length, known, m);
        if (d <= allowed && d < best_distance) {
            best = known;
            best_distance = d;
        }
    }
    return best;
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

void config_split_rcon(const char* value, RconSplit* out) {
    *out = RconSplit{};
    char text[CONFIG_VALUE_SIZE];
    const size_t n = strnlen(value, CONFIG_VALUE_SIZE - 1);
    memcpy(text, value, n);
    text[n] = '\0';
    for (size_t i = 1; i < n; i++)
        if (text[i] == ':') text[i] = ' ';
    size_t at = 0;
    for (;;) {
        while (at < n && is_blank(text[at])) at++;
        if (at == n) break;
        const size_t start = at;
        while (at < n && !is_blank(text[at])) at++;
        const size_t length = at - start;
        const char* word = text + start;
        out->words++;
        if (out->words == 1) {
            if (length >= sizeof out->address) {
                out->too_long_field = 1;
            } else {
                memcpy(out->address, word, length);
                out->address[length] = '\0';
            }
        } else if (out->words == 2) {
            out->port_is_number = true;
            int64_t port = 0;
            for (size_t i = 0; i < length; i++) {
                if (word[i] < '0' || word[i] > '9') {
                    out->port_is_number = false;
                    break;
                }
                // Saturates: any port this long is out of range anyway.
                if (port < 1000000) port = port * 10 + (word[i] - '0');
            }
            out->port = out->port_is_number ? port : 0;
        } else if (out->words == 3) {
            if (length >= sizeof out->password) {
                out->too_long_field = 3;
            } else {
                memcpy(out->password, word, length);
                out->password[length] = '\0';
            }
        }
    }
    secure_wipe(text, sizeof text);
}
