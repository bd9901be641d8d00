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
// Longest line, its line end not counted: older servers read a line in
// pieces of 255 characters, each piece as a line of its own, so a longer
// line is refused whole rather than read differently by any server.
constexpr size_t CONFIG_LINE_MAX = 255;
// Largest file read: far above any real configuration (eight sections of a
// few dozen lines), small enough that a wrong file costs no memory.
constexpr uint64_t CONFIG_FILE_MAX = 1024 * 1024;
// The entry array grows by this many entries at a time.
constexpr uint32_t CONFIG_GROWTH = 16;
// Room for the reason a file could not be opened.
constexpr size_t CONFIG_REASON_SIZE = 128;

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
    // Lines the reader reported and ignored (an unknown variable, a line
    // before the first [game], a name followed by a tab): the server starts,
    // but something in the file is not what its writer meant.
    uint32_t warnings;
    // Why config_load could not open the file (the system's reason, or its
    // kind: a folder, a named pipe, a device).
    char open_error[CONFIG_REASON_SIZE];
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
// Reads the file; false when it cannot be opened as a regular file (the
// reason in open_error). The file is read whole, without ever waiting (a
// named pipe or a device is refused unread), at most CONFIG_FILE_MAX bytes;
// a leading UTF-8 byte-order mark is skipped. What the reader will not take
// (UTF-16 text, a NUL byte, a line over CONFIG_LINE_MAX characters, an
// unknown section, a ninth section, an over-long name or value, a bad
// status line, no [game] section at all) is logged as an "Error: " line
// with its line number and sets refused; reading goes on, so that every
// such line is reported at once.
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
// The known variable that name most likely misspells (a letter's case, one
// or two letters wrong, missing, extra or swapped), or null. Pure.
const char* config_suggest_variable(const char* name, size_t length);
// The value of a "status" line, "ADDRESS:PORT" with a dotted IPv4 address
// and a port of 1 to 65535; false for anything else. Pure.
bool config_parse_status(const char* value, uint32_t* ip_out, uint16_t* port_out);
// The host names that may follow it, separated by blanks: each of letters,
// digits, dots and dashes, at most 63 characters, at most four. Pure.
bool config_parse_status_hosts(const char* text, char out[STATUS_HOST_NAMES][STATUS_HOST_NAME_SIZE],
                               uint32_t* count_out);
// Releases the entry arrays.
void config_free(Config* config);

// The rcon value's words: colons after the first character become blanks,
// then the value is split at blanks (spaces and tabs).
struct RconSplit {
    int words;               // blank-separated words in the value
    char address[64];        // the first word, when it fits
    bool port_is_number;     // the second word is digits only (then port holds it)
    int64_t port;            // saturates far above 65535
    char password[32];       // the third word, when it fits; wiped by the caller
    int too_long_field;      // 1 the address, 3 the password did not fit; 0 neither
};
// Pure; every copy of the value it makes is wiped.
void config_split_rcon(const char* value, RconSplit* out);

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
// (1 to 65535, digits only) and password. Each problem is logged with its
// line; words after the password are a warning (a password holds no blank),
// counted in *warnings.
bool game_rcon_read(ConfigSection* section, uint32_t index, GameOptions* out, uint32_t* warnings);
// Reads and checks everything else of the section: externalip, name, the
// ban times, chkpath and hltvname. Every problem of the section is logged
// with its line; false when there was one. The checked files themselves and
// the client.dll rule come after them (game_client_dll_rule).
bool game_options_read(ConfigSection* section, uint32_t index, GameOptions* out);
// With chkpath, one chkdll must be exactly "client.dll"; logged when not.
// Checked after the files were added, so that a refused file is said first.
bool game_client_dll_rule(ConfigSection* section, const GameOptions* options);

// ---- config_check.cpp ----
// korvane-host --check-config: reads file_name with the reader above, logs
// every problem of every section with its line and then what the server
// would do with each game (never the rcon password), the checksums of the
// checked files, the status page address and the build's own settings
// (build may be null). Resolves the rcon addresses, so that a name that
// resolves nowhere or the same game under two names is said. Opens no port
// and writes no file. Returns 0 when all is well, 1 when the server would
// start but something looks wrong (the "Warning: " and ignored lines), 2
// when it would not start.
struct ServerSettings;
int config_check(const char* file_name, const ServerSettings* build);
