// Test equipment shared by every test folder: a log capture that stands in
// for the host's log function, and a scratch directory that the test runs in
// (the server opens its files by bare name in the working directory).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The line end of a file written in text mode (the report log): the system's own.
#if defined(_WIN32)
inline constexpr const char* TEXT_LINE_END = "\r\n";
#else
inline constexpr const char* TEXT_LINE_END = "\n";
#endif

// Installs a log callback that records every text; thread-safe.
void log_capture_start();
std::vector<std::string> log_capture_lines();
std::string log_capture_text();
bool log_capture_contains(const std::string& needle);
// The tick_ms() at which the first text holding `needle` arrived, among the
// texts that arrived at `since` or later (wrap-safe). False when none has.
bool log_capture_tick_of(const std::string& needle, uint32_t since, uint32_t* tick_out);
// How many captured texts equal `text` (a whole log line, its end included).
int log_capture_count(const std::string& text);
void log_capture_clear();
// The callback itself, for run_server.
int log_capture_callback(const char* text);

// Creates a fresh directory under /tmp and makes it the working directory
// until destroyed.
struct ScratchDir {
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    std::string path;
    std::string previous;
};

// A control character other than the line end (C0, DEL, a C1 control from a
// raw byte or from UTF-8), or a byte that is no part of valid UTF-8: what no
// line the server writes may hold.
bool has_raw_control(const std::string& text);

// Whole UTF-8 sequences only: what a text cut at a character boundary is.
bool valid_utf8(const std::string& s);
// The text without its blanks, to compare pieces split at blanks.
std::string without_blanks(const std::string& s);

void write_file(const std::string& name, const std::string& content);
std::string read_file(const std::string& name);

// A TCP port on loopback that was free a moment ago (for a server's listener).
uint16_t free_tcp_port();
