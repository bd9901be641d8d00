// Configuration: the reader of "korvanesv.cfg" and the lookup of its values.
// Threads: main thread only, during startup. The Config is filled once and
// not changed afterwards (the search cursors aside).
#pragma once

#include <cstddef>
#include <cstdint>

// At most eight [game] sections: the Config holds eight slots.
constexpr uint32_t MAX_CONFIG_SECTIONS = 8;
// Field sizes of an entry: names up to 31 characters, values up to 95.
constexpr size_t CONFIG_NAME_SIZE = 32;
constexpr size_t CONFIG_VALUE_SIZE = 96;
// Lines are read into a 256-byte buffer; longer lines come in pieces.
constexpr size_t CONFIG_LINE_SIZE = 256;
// The entry array grows by this many entries at a time.
constexpr uint32_t CONFIG_GROWTH = 16;

struct ConfigEntry {
    char name[CONFIG_NAME_SIZE];
    char value[CONFIG_VALUE_SIZE];
    uint32_t line;  // line number in the file, from 1, for the messages about it
};

struct ConfigSection {
    ConfigEntry* entries;  // file order
    uint32_t count;
    uint32_t capacity;
    uint32_t cursor;  // index at which the next config_next search starts
    uint32_t line;    // line number of the section's "[game]"
};

// Names the status line may give the page (see Config).
constexpr uint32_t STATUS_HOST_NAMES = 4;
constexpr size_t STATUS_HOST_NAME_SIZE = 64;

struct Config {
    ConfigSection sections[MAX_CONFIG_SECTIONS];
    uint32_t section_count;  // sections begun
    // The file was opened but holds something the server will not cut to
    // size (a ninth section, an over-long name or value); an "Error: " line
    // has been logged and startup must stop.
    bool refused;
    // The optional "status ADDRESS:PORT" line before the first [game]: the
    // administrator's status page listens there (host order).
    bool status_set;
    uint32_t status_ip;
    uint16_t status_port;
    // Host names after the address ("status 127.0.0.1:27061 stats.example.org"):
    // the page answers a Host header of these besides address literals and
    // localhost (a reverse proxy's name).
    char status_hosts[STATUS_HOST_NAMES][STATUS_HOST_NAME_SIZE];
    uint32_t status_host_count;
};

// ---- config.cpp ----
// Reads the file; true if it could be opened, whatever its content.
bool config_load(Config* config, const char* file_name);
// Resets the cursor and finds the first entry named name. Copies its value
// (or the default when absent) into out; returns the copied length, 0 = absent.
size_t config_first(ConfigSection* section, const char* name, char out[CONFIG_VALUE_SIZE],
                    const char* default_value);
// Like config_first, continuing after the previous match.
size_t config_next(ConfigSection* section, const char* name, char out[CONFIG_VALUE_SIZE],
                   const char* default_value);
// Line number of the first entry named name, 0 when there is none.
uint32_t config_line(const ConfigSection* section, const char* name);
// True for the variables a [game] section knows; any other is reported and ignored.
bool config_known_variable(const char* name);
// The value of a "status" line, "ADDRESS:PORT" with a dotted IPv4 address
// and a port of 1 to 65535; false for anything else. Pure.
bool config_parse_status(const char* value, uint32_t* ip_out, uint16_t* port_out);
// The host names that may follow it, separated by blanks: each of letters,
// digits, dots and dashes, at most 63 characters, at most four. Pure.
bool config_parse_status_hosts(const char* text, char out[STATUS_HOST_NAMES][STATUS_HOST_NAME_SIZE],
                               uint32_t* count_out);
// Releases the entry arrays.
void config_free(Config* config);
// The rcon value's fields: colons after the first character become blanks,
// then three blank-separated fields. Returns the number of fields read (0..3);
// a field that does not fit its buffer counts as not read and sets *too_long.
int config_split_rcon(const char* value, char address[64], int64_t* port, char password[32],
                      int* too_long_field);

// What one [game] section asks for, read and checked without starting
// anything: the server builds its game from it, and --check-config shows it.
struct GameOptions {
    char address[64];
    int64_t port;
    char password[32];  // wiped by whoever is done with it; never shown
    char externalip[CONFIG_VALUE_SIZE];
    char name[CONFIG_VALUE_SIZE];  // the game's display name, empty when not given
    int32_t bantime_id;  // minutes, 1 to 1440 once accepted
    int32_t bantime_dll;
    int32_t bantime_mdl;
    int32_t bantime_noclient;
    bool has_chkpath;
    char chkpath[CONFIG_VALUE_SIZE];
    bool hltv_set;  // read only when chkpath is set
    char hltvname[CONFIG_VALUE_SIZE];
};

// ---- games_config.cpp ----
// Reads and checks the rcon line of section number index: address, port
// (1 to 65535) and password. Each problem is logged with its line.
bool game_rcon_read(ConfigSection* section, uint32_t index, GameOptions* out);
// Reads and checks everything else of the section: externalip, the ban
// times, chkpath with its required client.dll, hltvname. Every problem of
// the section is logged with its line; false when there was one.
bool game_options_read(ConfigSection* section, uint32_t index, GameOptions* out);

// ---- config_check.cpp ----
// korvane-host --check-config: reads file_name with the reader above, logs
// every problem with its line and then what the server would do with each
// game (never the rcon password), the checksums of the checked files and
// the status page address. Opens no port and writes no file. Returns 0 when
// the server would start, 2 when it would not.
int config_check(const char* file_name);
