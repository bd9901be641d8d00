// korvane-host's system services on Windows: LoadLibrary, GetProcAddress and
// MoveFileEx (rename cannot replace an existing file there).
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host_os.h"

struct HostLibrary {
    HMODULE handle;
};

namespace {

// The server's texts reach standard output byte for byte, as on Linux: a
// text-mode stream would turn each "\n" into "\r\n". Set before main runs.
const int g_binary_stdout = _setmode(_fileno(stdout), _O_BINARY);

// The system's text for the last error, without its trailing line end.
void last_error_text(char* out, size_t out_size) {
    DWORD code = GetLastError();
    char text[256];
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                             text, sizeof text, nullptr);
    while (n > 0 && (text[n - 1] == '\r' || text[n - 1] == '\n' || text[n - 1] == ' ')) n--;
    text[n] = '\0';
    if (n > 0)
        snprintf(out, out_size, "%s (error %lu)", text, static_cast<unsigned long>(code));
    else
        snprintf(out, out_size, "error %lu", static_cast<unsigned long>(code));
}

}  // namespace

HostLibrary* host_library_load(const char* path, char* error, size_t error_size) {
    HMODULE handle = LoadLibraryA(path);
    if (!handle) {
        last_error_text(error, error_size);
        return nullptr;
    }
    return new HostLibrary{handle};
}

HostInitializeFn host_library_initialize(HostLibrary* library) {
    // GetProcAddress gives a generic function pointer; initialize is cdecl
    // (on x86_64 there is one convention, so only the i686 run checks this).
    FARPROC entry = GetProcAddress(library->handle, "initialize");
    HostInitializeFn fn;
    static_assert(sizeof fn == sizeof entry, "function pointers of one size");
    memcpy(&fn, &entry, sizeof fn);
    return fn;
}

void host_library_unload(HostLibrary* library) {
    if (!library) return;
    FreeLibrary(library->handle);
    delete library;
}

bool host_replace_file(const char* source, const char* target, char* error, size_t error_size) {
    // Replaces the library in one step; the copy fallback lets it work when
    // the two lie on different volumes.
    if (MoveFileExA(source, target, MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED | MOVEFILE_WRITE_THROUGH))
        return true;
    last_error_text(error, error_size);
    return false;
}

bool host_copy_file(const char* source, const char* target, char* error, size_t error_size) {
    if (CopyFileA(source, target, FALSE)) return true;
    last_error_text(error, error_size);
    return false;
}

void host_default_library(const char* argv0, char* out, size_t out_size) {
    // The folder of the running program, whatever the current directory or
    // the command line say; argv0 only when the system cannot tell.
    char exe[MAX_PATH];
    DWORD n = GetModuleFileNameA(nullptr, exe, sizeof exe);
    const char* path = (n > 0 && n < sizeof exe) ? exe : argv0;
    const char* slash = strrchr(path, '\\');
    const char* forward = strrchr(path, '/');
    if (!slash || (forward && forward > slash)) slash = forward;
    if (!slash) {
        snprintf(out, out_size, ".\\%s", KORVANE_DEFAULT_LIBRARY);
        return;
    }
    snprintf(out, out_size, "%.*s\\%s", static_cast<int>(slash - path), path, KORVANE_DEFAULT_LIBRARY);
}

namespace {
void (*g_on_stop)(const char* name) = nullptr;

BOOL WINAPI console_event(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
            g_on_stop("Ctrl+C");
            return TRUE;
        case CTRL_BREAK_EVENT:
            g_on_stop("Ctrl+Break");
            return TRUE;
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            g_on_stop("the console's closing");
            return TRUE;
        default:
            return FALSE;
    }
}
}  // namespace

void host_watch_signals(void (*on_stop)(const char* name), void (*)()) {
    // Windows has no hang-up signal; the console's events come on a thread
    // of their own.
    g_on_stop = on_stop;
    SetConsoleCtrlHandler(console_event, TRUE);
}

void host_exit_now(int code) {
    // The library's threads may still run: no exit handlers, no DLL detach.
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(code));
    ExitProcess(static_cast<UINT>(code));
}

bool host_output_is_journal() { return false; }
