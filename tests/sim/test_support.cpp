/*
 * Records log texts with their arrival ticks in process-wide lists under one mutex and searches
 * them. Texts arrive through the callback, whether log_capture_start installs it or a caller hands
 * it over; clearing empties the lists but leaves the callback in place. The scratch directory,
 * file helpers and text checks do not touch that state.
 */
#include "sim/test_support.h"

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "core/log.h"
#include "core/server_context.h"
#include "core/text_scan.h"
#include "platform/platform.h"

namespace {
// Tests use sockets without initialize: started once for the process.
const bool g_sockets_started = net_startup();
std::mutex g_lock;
// Entry i here and entry i of g_ticks belong to the same text, so both lists change together under
// g_lock.
std::vector<std::string> g_lines;
std::vector<uint32_t> g_ticks;  // tick_ms() at each text's arrival
}  // namespace

int log_capture_callback(const char* text) {
    uint32_t now = tick_ms();
    std::lock_guard<std::mutex> guard(g_lock);
    g_lines.emplace_back(text);
    g_ticks.push_back(now);
    return 0;
}

void log_capture_start() {
    log_capture_clear();
    log_set_callback(log_capture_callback);
}

std::vector<std::string> log_capture_lines() {
    std::lock_guard<std::mutex> guard(g_lock);
    return g_lines;
}

std::string log_capture_text() {
    std::lock_guard<std::mutex> guard(g_lock);
    std::string all;
    for (const std::string& l : g_lines) all += l;
    return all;
}

bool log_capture_contains(const std::string& needle) {
    // Searches the joined text, so a needle that spans two log calls is found too;
    // log_capture_tick_of looks inside one text at a time.
    return log_capture_text().find(needle) != std::string::npos;
}

bool log_capture_tick_of(const std::string& needle, uint32_t since, uint32_t* tick_out) {
    std::lock_guard<std::mutex> guard(g_lock);
    for (size_t i = 0; i < g_lines.size(); i++) {
        // The signed difference survives the counter's wrap: with since 0xFFFFFFF0, a tick of 0x10
        // gives 32 and counts, while 0xFFFFFFE0 gives -16 and is skipped.
        if (static_cast<int32_t>(g_ticks[i] - since) < 0) continue;
        if (g_lines[i].find(needle) == std::string::npos) continue;
        *tick_out = g_ticks[i];
        return true;
    }
    return false;
}

int log_capture_count(const std::string& text) {
    std::lock_guard<std::mutex> guard(g_lock);
    int n = 0;
    for (const std::string& l : g_lines) n += l == text;
    return n;
}

void log_capture_clear() {
    std::lock_guard<std::mutex> guard(g_lock);
    g_lines.clear();
    g_ticks.clear();
}

ScratchDir::ScratchDir() {
    // A fresh name in the system's temporary folder (on every system the
    // tests run on, Wine's included).
    std::error_code ec;
    std::filesystem::path base = std::filesystem::temp_directory_path(ec);
    if (ec) base = ".";
    uint32_t salt = 0;
    secure_random(&salt, sizeof salt);
    for (int attempt = 0; attempt < 100; attempt++) {
        char name[64];
        snprintf(name, sizeof name, "korvane-test-%08x", salt + static_cast<uint32_t>(attempt));
        std::filesystem::path candidate = base / name;
        // False for a name that already exists, so an older directory is not taken over; the next
        // attempt uses the salt plus one.
        if (std::filesystem::create_directory(candidate, ec)) {
            path = candidate.string();
            break;
        }
    }
    if (path.empty()) path = base.string();
    previous = std::filesystem::current_path().string();
    std::filesystem::current_path(path);
}

ScratchDir::~ScratchDir() {
    std::error_code ec;
    // The directory is left before it is removed, since Windows refuses to delete a process's
    // working directory. The error code overloads do not throw for file system errors.
    std::filesystem::current_path(previous, ec);
    std::filesystem::remove_all(path, ec);
}

void write_file(const std::string& name, const std::string& content) {
    std::ofstream out(name, std::ios::binary);
    out << content;
}

bool has_raw_control(const std::string& text) {
    const unsigned char* t = reinterpret_cast<const unsigned char*>(text.data());
    for (size_t i = 0; i < text.size();) {
        if (t[i] < 0x80) {
            if ((t[i] < 0x20 && t[i] != '\n') || t[i] == 0x7F) return true;
            i++;
            continue;
        }
        uint32_t code_point = 0;
        const size_t n = utf8_sequence(t + i, text.size() - i, &code_point);
        // A C1 control can be well-formed UTF-8, so the decoded value decides: C2 9B gives 0x9B
        // and is refused.
        if (n == 0 || code_point <= 0x9F) return true;
        i += n;
    }
    return false;
}

// Only the shape: a lead byte and as many continuation bytes as it asks.
bool valid_utf8(const std::string& s) {
    for (size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        const size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        // Catches a cut inside a character: a final C3 asks for two bytes when one is left. A
        // stray 0x80 gives n = 0.
        if (n == 0 || i + n > s.size()) return false;
        for (size_t k = 1; k < n; k++)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        i += n;
    }
    return true;
}

std::string without_blanks(const std::string& s) {
    std::string out;
    for (char c : s)
        if (c != ' ') out += c;
    return out;
}

std::string read_file(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

uint16_t free_tcp_port() {
    int err = 0;
    SocketHandle s = tcp_listen(0, 1, &err);
    NetAddress a{};
    // The system's choice can only be read while the socket is still open.
    net_local_address(s, &a);
    net_close(s);
    return a.port;
}
