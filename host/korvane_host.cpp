// korvane-host [LIBRARY]: loads the server library, calls initialize with a
// log function that writes each text to standard output as given, and exits
// with the returned code. On code 1 (a new module waits in korvanesv.tmp) it
// puts that file in place of the library and starts again.
#include <cstdio>
#include <mutex>

#include "host_os.h"

namespace {

std::mutex g_output_lock;

int HOST_CDECL write_log(const char* text) {
    std::lock_guard<std::mutex> guard(g_output_lock);
    fputs(text, stdout);
    fflush(stdout);
    return 0;
}

constexpr size_t kPathSize = 4096;

}  // namespace

int main(int argc, char** argv) {
    char library[kPathSize];
    if (argc > 1) {
        snprintf(library, sizeof library, "%s", argv[1]);
    } else {
        host_default_library(argv[0], library, sizeof library);
    }
    char error[512];
    for (;;) {
        HostLibrary* handle = host_library_load(library, error, sizeof error);
        if (!handle) {
            fprintf(stderr, "korvane-host: cannot load %s: %s\n", library, error);
            return 2;
        }
        HostInitializeFn init = host_library_initialize(handle);
        if (!init) {
            fprintf(stderr, "korvane-host: %s exports no initialize\n", library);
            host_library_unload(handle);
            return 2;
        }
        int code = init(write_log);
        host_library_unload(handle);
        if (code != 1) return code;
        // A verified module waits in korvanesv.tmp: install it and start again.
        if (!host_replace_file("korvanesv.tmp", library, error, sizeof error)) {
            fprintf(stderr, "korvane-host: cannot install korvanesv.tmp over %s: %s\n", library,
                    error);
            return 1;
        }
    }
}
