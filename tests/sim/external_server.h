// The server as its real product in a child process: korvane-host loading
// the server library, both copied into the working directory, optionally
// through a runner (wine for korvaneserver.dll), with every byte the host
// prints handed to a log function. The library carries its build settings,
// so the world around it must use the same ones: they come with the
// configuration, from the environment (KORVANE_E2E_HOST, KORVANE_E2E_LIBRARY,
// KORVANE_E2E_RUNNER, KORVANE_E2E_TIME_SCALE, KORVANE_E2E_CLIENT_PORT,
// KORVANE_E2E_HTTP_PORT; scripts/test-win32.sh sets them from the build it
// configured). Linux only: elsewhere no configuration is found.
// Threads: start and stop from one thread; a reader thread of the record
// calls the log function.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "core/server_context.h"

struct ExternalServerConfig {
    std::string host;     // korvane-host program
    std::string library;  // the server library it loads
    std::string runner;   // run the host through this program (wine), or empty
    uint32_t time_scale = 1;
    uint16_t client_port = 0;
    uint16_t http_port = 0;
};

struct ExternalServer {
    int pid = -1;
    int output_fd = -1;
    std::thread reader;
    LogCallback log = nullptr;
    std::atomic<bool> printed{false};  // the host has printed something
    std::string library_file;  // the copy the host loads (and replaces on code 1)
    uint16_t client_port = 0;  // free again once stop returns
};

// True, with the configuration, when KORVANE_E2E_HOST names a host program.
bool external_server_config(ExternalServerConfig* out);
// True when the server of this run is the Windows DLL (under Wine): it asks
// the update server as Windows does, and Wine counts no open handles.
bool external_server_is_windows();
// Copies host and library into the working directory and starts the host
// there. Waits (real time, at most real_timeout_ms) for its first line, so
// that a slow start of the runner does not count as server time. False when
// it cannot start or prints nothing in time.
bool external_server_start(ExternalServer* s, const ExternalServerConfig& config, LogCallback log,
                           int real_timeout_ms = 60000);
// True, with its exit code, once the host has ended by itself.
bool external_server_exited(ExternalServer* s, int* code_out);
// Ends the host if it still runs (it has no stop request: it is killed) and
// returns running_code for that case, else its own exit code. Returns once
// the client port is free again (Wine lets go of a killed process's
// sockets a moment after the process has gone).
int external_server_stop(ExternalServer* s, int running_code);
