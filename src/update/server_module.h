// What a server module file is, read from its bytes without loading it: an
// ELF shared object or a PE DLL, for which machine, whether it exports
// initialize, and the version its build wrote into it (the version marker).
// Used before a downloaded module is written as korvanesv.tmp (update
// thread), by korvane-host before it puts korvanesv.tmp in place of the
// library (host main thread), and by the publishing tool before it
// publishes a module. Pure functions over a byte span, any thread; they
// never read outside [p, p+n).
#pragma once

#include <cstddef>
#include <cstdint>

// Every server library carries these bytes followed by its decimal version
// and a NUL (KORVANE_SERVER_VERSION of its build), so that a tool reads the
// version of a file it cannot load.
#define SERVER_MODULE_VERSION_MARKER "KORVANE-MODULE-VERSION="
// At most 9 digits: every version fits an int.
constexpr size_t SERVER_MODULE_VERSION_MAX_DIGITS = 9;

enum ServerModuleFormat : uint8_t {
    SERVER_MODULE_FORMAT_NONE = 0,  // neither ELF nor PE
    SERVER_MODULE_FORMAT_ELF = 1,   // an ELF shared object (Linux)
    SERVER_MODULE_FORMAT_PE = 2,    // a PE DLL (Windows)
};

// Machine numbers as the two formats write them.
enum : uint16_t {
    SERVER_MODULE_ELF_I386 = 3,
    SERVER_MODULE_ELF_X86_64 = 62,
    SERVER_MODULE_ELF_AARCH64 = 183,
    SERVER_MODULE_PE_I386 = 0x014C,
    SERVER_MODULE_PE_AMD64 = 0x8664,
    SERVER_MODULE_PE_ARM64 = 0xAA64,
};

// What server_module_parse read.
struct ServerModuleInfo {
    ServerModuleFormat format;      // SERVER_MODULE_FORMAT_NONE until the magic is known
    uint16_t machine;         // e_machine, or the COFF header's Machine
    uint8_t bits;             // 32 or 64 (the ELF class, the PE optional header's kind)
    bool shared_library;      // ELF ET_DYN, or PE with the DLL flag
    bool exports_initialize;  // a defined, visible function named initialize
    bool has_version;         // the version marker was found
    uint32_t version;         // its value
};

// Result codes of server_module_parse and server_module_fits.
enum ServerModuleResult : int {
    SERVER_MODULE_OK = 0,
    SERVER_MODULE_NOT_A_LIBRARY = 1,     // neither an ELF nor a PE file
    SERVER_MODULE_MALFORMED = 2,         // a header, table or name lies outside the file
    SERVER_MODULE_NOT_SHARED = 3,        // an executable or object file, not a library
    SERVER_MODULE_BIG_ENDIAN = 4,        // an ELF file of big-endian byte order
    SERVER_MODULE_VERSION_CONFLICT = 5,  // two version markers with different values
    SERVER_MODULE_WRONG_FORMAT = 6,      // a library of the other system
    SERVER_MODULE_WRONG_MACHINE = 7,     // a library of this system for another processor
    SERVER_MODULE_NO_INITIALIZE = 8,     // it exports no initialize
    SERVER_MODULE_NO_VERSION = 9,        // it carries no version marker
};

// Reads the file's kind, machine, exports and version marker. On success
// every field of out is set; on failure format (and what came before the
// fault) may be set, the rest is zero.
int server_module_parse(const uint8_t* p, size_t n, ServerModuleInfo* out);

// Whether a parsed image is a server library for format and machine:
// SERVER_MODULE_OK, WRONG_FORMAT, WRONG_MACHINE, NO_INITIALIZE, NO_VERSION
// (checked in that order).
int server_module_fits(const ServerModuleInfo* image, ServerModuleFormat format, uint16_t machine);

// The format and machine of this build, which korvane-host can load.
void server_module_native(ServerModuleFormat* format, uint16_t* machine);

// A short text for a result code, for log lines ("exports no initialize").
const char* server_module_result_text(int code);
// "ELF x86-64", "PE i386", "PE machine 0x01c4": the format and machine for
// log lines; out is always terminated.
void server_module_describe(char* out, size_t out_size, ServerModuleFormat format, uint16_t machine);
