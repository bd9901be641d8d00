// The few operating-system services korvane-host needs, one file per system
// (host_os_posix.cpp, host_os_win32.cpp): load the server library, find its
// initialize, unload it, put a new module in place of the library, and name
// the library that sits beside the host. Called from the host's main thread.
#pragma once

#include <cstddef>

#if defined(_WIN32)
#define HOST_CDECL __cdecl
#else
#define HOST_CDECL
#endif

// The host's log function and the library's entry, both cdecl on Windows.
typedef int(HOST_CDECL* HostLogFn)(const char* text);
typedef int(HOST_CDECL* HostInitializeFn)(HostLogFn log);

struct HostLibrary;

// Loads the library at path; null with the system's reason in error (at most
// error_size bytes, always terminated) when it cannot be loaded.
HostLibrary* host_library_load(const char* path, char* error, size_t error_size);
// The exported initialize, or null when the library has none.
HostInitializeFn host_library_initialize(HostLibrary* library);
// Unloads the library; null is ignored.
void host_library_unload(HostLibrary* library);
// Replaces target with source, the old target going away in the same step;
// false with the system's reason in error when it cannot.
bool host_replace_file(const char* source, const char* target, char* error, size_t error_size);
// Copies source to target (replacing it) through a new file renamed into
// place, so that target is never half written; source stays. False with
// the system's reason in error when it cannot.
bool host_copy_file(const char* source, const char* target, char* error, size_t error_size);
// The library's file name beside the host program named by argv0 or, when
// none is there, in the installed layout (../lib/korvane/ from the host's
// folder, on systems that have one); the one beside the host when neither
// exists.
void host_default_library(const char* argv0, char* out, size_t out_size);
// Ignores hang-ups (SIGHUP: the configuration is read only at startup) and
// calls on_stop with the signal's name on a thread of its own when the
// host is asked to end (SIGTERM, SIGINT; Ctrl+C, Ctrl+Break and closing the
// console on Windows). on_hangup, when given, is called for each SIGHUP.
// Called before the library is loaded, so that its threads leave these
// signals to that thread.
void host_watch_signals(void (*on_stop)(const char* name), void (*on_hangup)());
// Ends the process at once with code, without running exit handlers: the
// library's threads may still run.
[[noreturn]] void host_exit_now(int code);
// True when standard output is the systemd journal's stream (JOURNAL_STREAM
// names it), so that each line may carry its syslog priority.
bool host_output_is_journal();
