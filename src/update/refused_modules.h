// The server modules this server refused, remembered in its folder
// ("korvanesv.refused") so that none of them is downloaded or installed
// again: written by the install step (main thread) when a signed module is
// no library for this system or names another version than its header, by
// the updater's start when the server still runs an older version after a
// self-update, and by korvane-host when a new module cannot be loaded or
// fails before it has started. One line a module: "VERSION SHA256 REASON".
// The functions touch only the file and the caller's record; any thread.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr const char* REFUSED_MODULES_FILE = "korvanesv.refused";
// The newest 16 refusals are kept: far more than any real run of bad releases.
constexpr uint32_t REFUSED_MODULES_MAX = 16;
constexpr size_t REFUSED_DIGEST_SIZE = 65;  // 64 hex digits of SHA-256 and a NUL
constexpr size_t REFUSED_REASON_SIZE = 128;
// The longest file the reader takes: 16 full lines and room to spare.
constexpr size_t REFUSED_FILE_CAPACITY = 4096;

struct RefusedModule {
    uint32_t version;  // the version the update list offered (its header's)
    char digest[REFUSED_DIGEST_SIZE];  // of the module's data, or "-" when unknown
    char reason[REFUSED_REASON_SIZE];
};

struct RefusedModules {
    uint32_t count;
    RefusedModule entries[REFUSED_MODULES_MAX];  // oldest first
};

// Reads the file's text (n bytes, need not be terminated); lines that cannot
// be read are skipped. Pure.
void refused_modules_parse(RefusedModules* out, const char* text, size_t n);
// Reads the file at path; a missing file is an empty record.
void refused_modules_read(RefusedModules* out, const char* path);
// Adds a refusal (a version already held is kept as it is) and rewrites the
// file through a new file renamed over it. False when it cannot be written.
bool refused_modules_add(const char* path, uint32_t version, const char* digest, const char* reason);
// True when the version is among the refused.
bool refused_modules_has(const RefusedModules* record, uint32_t version);
// SHA-256 of n bytes as 64 lowercase hex digits; "-" when it cannot be had.
void refused_module_digest(char out[REFUSED_DIGEST_SIZE], const uint8_t* data, size_t n);
