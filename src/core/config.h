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
};

struct ConfigSection {
    ConfigEntry* entries;  // file order
    uint32_t count;
    uint32_t capacity;
    uint32_t cursor;  // index at which the next config_next search starts
};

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
// The value of a "status" line, "ADDRESS:PORT" with a dotted IPv4 address
// and a port of 1 to 65535; false for anything else. Pure.
bool config_parse_status(const char* value, uint32_t* ip_out, uint16_t* port_out);
// Releases the entry arrays.
void config_free(Config* config);
// The rcon value's fields: colons after the first character become blanks,
// then three blank-separated fields. Returns the number of fields read (0..3);
// a field that does not fit its buffer counts as not read and sets *too_long.
int config_split_rcon(const char* value, char address[64], int64_t* port, char password[32],
                      int* too_long_field);
