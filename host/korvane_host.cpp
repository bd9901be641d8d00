// korvane-host [--timestamps] [LIBRARY]: loads the server library, calls its
// initialize with a log function that prints each text to standard output
// as a line, and exits with the returned code. On code 1 (a verified new
// module waits in korvanesv.tmp) it puts that file in place of the library
// and starts again. Everything that differs between systems goes through
// host_os.h, so this file builds unchanged for Linux and Windows.
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "host_os.h"

#ifndef KORVANE_DEFAULT_LIBRARY
#define KORVANE_DEFAULT_LIBRARY "the server library"
#endif
#ifndef KORVANE_HOST_VERSION
#define KORVANE_HOST_VERSION "unknown"
#endif

namespace {

// Exit code of every refusal to start: the administrator must act first
// (the service does not restart the host after it).
constexpr int kExitRefused = 2;
constexpr size_t kPathSize = 4096;

std::mutex g_output_lock;
bool g_timestamps = false;

void print_timestamp() {
    // Only called under the output lock, so localtime's shared result is safe.
    char stamp[32];
    std::time_t t = std::time(nullptr);
    const std::tm* parts = std::localtime(&t);
    if (!parts || std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S ", parts) == 0) return;
    fputs(stamp, stdout);
}

// The library's texts are printed as given; a text without a line end gets
// one, so the next message starts on a line of its own. The lock keeps texts
// from different threads apart.
int HOST_CDECL write_log(const char* text) {
    std::lock_guard<std::mutex> guard(g_output_lock);
    if (!text) return 0;
    size_t n = strlen(text);
    if (!g_timestamps) {
        fwrite(text, 1, n, stdout);
    } else {
        // Every text starts a line, so every piece up to a line end gets a stamp.
        const char* p = text;
        const char* end = text + n;
        do {
            const char* nl = static_cast<const char*>(memchr(p, '\n', static_cast<size_t>(end - p)));
            const char* stop = nl ? nl + 1 : end;
            print_timestamp();
            fwrite(p, 1, static_cast<size_t>(stop - p), stdout);
            p = stop;
        } while (p < end);
    }
    if (n == 0 || text[n - 1] != '\n') fputc('\n', stdout);
    fflush(stdout);
    return 0;
}

void print_usage(FILE* out) {
    fputs("Usage: korvane-host [--timestamps] [LIBRARY]\n"
          "Runs the Korvane server library in the current directory, where korvanesv.cfg,\n"
          "cldll.dat, korvane.log and korvanesv.tmp live, and prints its log as lines.\n"
          "Without LIBRARY it loads " KORVANE_DEFAULT_LIBRARY " beside korvane-host or,\n"
          "installed, in ../lib/korvane/ from korvane-host's folder.\n"
          "\n"
          "  --timestamps  begin every line with the local date and time\n"
          "  --help        show this text and exit\n"
          "  --version     show korvane-host's version and exit\n"
          "\n"
          "Exit code: the server's own (2: startup refused, see the log); 2 also when the\n"
          "library cannot be loaded or a new server module cannot be installed.\n",
          out);
}

}  // namespace

int main(int argc, char** argv) {
    const char* library_arg = nullptr;
    for (int i = 1; i < argc; i++) {
        const char* a = argv[i];
        if (strcmp(a, "--help") == 0 || strcmp(a, "-h") == 0) {
            print_usage(stdout);
            return 0;
        }
        if (strcmp(a, "--version") == 0) {
            // The library exports nothing but initialize, so its version is
            // known only once it runs (its welcome line); this is the host's.
            printf("korvane-host %s (the host's own build version; the server library names its\n"
                   "version in its welcome line, and may be newer after a self-update)\n",
                   KORVANE_HOST_VERSION);
            return 0;
        }
        if (strcmp(a, "--timestamps") == 0) {
            g_timestamps = true;
        } else if (a[0] == '-' && a[1] != '\0') {
            fprintf(stderr, "korvane-host: unknown option %s\n", a);
            print_usage(stderr);
            return kExitRefused;
        } else if (library_arg) {
            fprintf(stderr, "korvane-host: more than one library given (%s, %s)\n", library_arg, a);
            print_usage(stderr);
            return kExitRefused;
        } else {
            library_arg = a;
        }
    }

    char library[kPathSize];
    if (library_arg) {
        if (snprintf(library, sizeof library, "%s", library_arg) >= static_cast<int>(sizeof library)) {
            fprintf(stderr, "korvane-host: library path too long\n");
            return kExitRefused;
        }
    } else {
        host_default_library(argv[0], library, sizeof library);
    }

    char error[512];
    for (;;) {
        HostLibrary* handle = host_library_load(library, error, sizeof error);
        if (!handle) {
            fprintf(stderr, "korvane-host: cannot load the server library %s: %s\n", library, error);
            return kExitRefused;
        }
        HostInitializeFn init = host_library_initialize(handle);
        if (!init) {
            fprintf(stderr, "korvane-host: %s is not a Korvane server library (it exports no initialize)\n",
                    library);
            host_library_unload(handle);
            return kExitRefused;
        }
        int code = init(write_log);
        host_library_unload(handle);
        if (code != 1) return code;
        // A verified module waits in korvanesv.tmp: install it and start again.
        if (!host_replace_file("korvanesv.tmp", library, error, sizeof error)) {
            fprintf(stderr,
                    "korvane-host: cannot install the new server module korvanesv.tmp over %s: %s\n",
                    library, error);
            return kExitRefused;
        }
        fprintf(stderr, "korvane-host: installed the new server module over %s, starting it\n", library);
    }
}
