// Test equipment for the status page: a plain HTTP exchange over loopback,
// a small strict JSON reader, and the external programs a person and a
// scraper use (headless chromium, promtool).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct HttpReply {
    bool ok = false;   // connected, sent, and the server closed after its answer
    int status = 0;    // the status code of the reply's first line
    std::string head;  // up to the blank line
    std::string body;
};

// Connects to 127.0.0.1:port, sends `request` as given and reads until the
// server closes (at most real_timeout_ms real milliseconds).
HttpReply status_http(uint16_t port, const std::string& request, int real_timeout_ms = 10000);
HttpReply status_get(uint16_t port, const std::string& path);

// A parsed JSON value.
struct Json {
    enum Type { NUL, BOOL, NUMBER, STRING, ARRAY, OBJECT } type = NUL;
    bool boolean = false;
    double number = 0;
    std::string text;
    std::vector<Json> items;
    std::vector<std::pair<std::string, Json>> members;
    // The member's value (a null value when absent).
    const Json& operator[](const std::string& key) const;
};
// Strict RFC 8259 reading of the whole text (UTF-8 checked, \u escapes
// decoded); false with *error set when it is not JSON.
bool json_parse(const std::string& text, Json* out, std::string* error);

// Runs a shell command, its output to a string; the exit code in *code.
std::string run_command(const std::string& command, int* code);
// True when `name` is found on PATH.
bool program_present(const std::string& name);
