// A real server module of a chosen version for the update tests: the host's
// stand-in library (a real shared library of this system that exports
// initialize) with the version marker of that version appended, as the
// install step and korvane-host require. Filler after the marker makes it
// as large as a test wants. Only for the test program (the stand-in's path
// is its build setting).
#pragma once

#include <cstdio>
#include <string>

#include "update/server_module.h"

inline std::string test_server_module(unsigned version, size_t filler = 0) {
    std::string out;
    FILE* f = fopen(KORVANE_HOST_STUB_LINES, "rb");
    if (!f) return out;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    fclose(f);
    out += SERVER_MODULE_VERSION_MARKER + std::to_string(version);
    out += '\0';
    for (size_t i = 0; i < filler; i++) out += static_cast<char>(i * 29 + 5);
    return out;
}
