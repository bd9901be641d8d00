// korvane-host [--timestamps] [LIBRARY]: loads the server library, calls its
// initialize with a log function that prints each text to standard output
// as a line, and exits with the returned code. On code 1 (a verified new
// module waits in korvanesv.tmp) it puts that file in place of the library
// and starts again. korvane-host --check-config [FILE] reads a configuration
// with the server's own reader (linked in, not loaded) and says what the
// server would do with it. Everything that differs between systems goes
// through host_os.h, so this file builds unchanged for Linux and Windows.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "core/config.h"
#include "core/log.h"
#include "core/server_context.h"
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
// Standard output is the journal's stream: each line begins with its
// syslog priority, so that journalctl -p err finds the errors.
bool g_journal = false;

constexpr int kPriorityError = 3;
constexpr int kPriorityWarning = 4;
constexpr int kPriorityInfo = 6;

bool starts_with(const char* text, const char* prefix) {
    return strncmp(text, prefix, strlen(prefix)) == 0;
}

// True when text holds word in any letter case.
bool contains_word(const char* text, size_t n, const char* word) {
    size_t w = strlen(word);
    for (size_t i = 0; i + w <= n; i++) {
        size_t k = 0;
        while (k < w) {
            char c = text[i + k];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            if (c != word[k]) break;
            k++;
        }
        if (k == w) return true;
    }
    return false;
}

// "Error:" lines stop the server (or one of its parts); refusals, faults
// that it rides out and what it ignores are warnings; the rest is news.
int line_priority(const char* text, size_t n) {
    if (starts_with(text, "Error:") || starts_with(text, "can't open config file") ||
        starts_with(text, "korvane-host: cannot"))
        return kPriorityError;
    static const char* const warnings[] = {"error",   "refused", "unable",   "can't",    "cannot",
                                           "failed",  "mismatch", "invalid", "alert",    "timeout",
                                           "overflow", "ignored", "not set", "unknown", "not allowed",
                                           "no publisher key"};
    for (const char* w : warnings)
        if (contains_word(text, n, w)) return kPriorityWarning;
    return kPriorityInfo;
}

// On the stream of the line it begins: the host's own lines go to standard
// error, the library's to standard output.
void print_timestamp(FILE* out) {
    // Only called under the output lock, so localtime's shared result is safe.
    char stamp[32];
    std::time_t t = std::time(nullptr);
    const std::tm* parts = std::localtime(&t);
    if (!parts || std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S ", parts) == 0) return;
    fputs(stamp, out);
}

// The library's texts are printed as given; a text without a line end gets
// one, so the next message starts on a line of its own. The lock keeps texts
// from different threads apart.
// Writes text to out as lines; under the output lock.
void write_lines(FILE* out, const char* text, int priority) {
    size_t n = strlen(text);
    if (!g_timestamps && !g_journal) {
        fwrite(text, 1, n, out);
    } else {
        // Every text starts a line, so every piece up to a line end gets
        // the priority and the stamp.
        const char* p = text;
        const char* end = text + n;
        do {
            const char* nl = static_cast<const char*>(memchr(p, '\n', static_cast<size_t>(end - p)));
            const char* stop = nl ? nl + 1 : end;
            if (g_journal) fprintf(out, "<%d>", priority);
            if (g_timestamps) print_timestamp(out);
            fwrite(p, 1, static_cast<size_t>(stop - p), out);
            p = stop;
        } while (p < end);
    }
    if (n == 0 || text[n - 1] != '\n') fputc('\n', out);
    fflush(out);
}

int HOST_CDECL write_log(const char* text) {
    std::lock_guard<std::mutex> guard(g_output_lock);
    if (!text) return 0;
    write_lines(stdout, text, line_priority(text, strlen(text)));
    return 0;
}

// The host's own messages, on standard error.
void host_message(int priority, const char* format, ...) KORVANE_PRINTF_FORMAT(2, 3);
void host_message(int priority, const char* format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (n < 0) text[0] = '\0';
    std::lock_guard<std::mutex> guard(g_output_lock);
    write_lines(stderr, text, priority);
}

// The last line, then the end. The output lock stays taken, so no later
// line of the library is cut off halfway.
void stop_on_signal(const char* name) {
    g_output_lock.lock();
    char text[256];
    snprintf(text, sizeof text, "korvane-host: stopping on %s\n", name);
    write_lines(stderr, text, kPriorityInfo);
    fflush(stdout);
    host_exit_now(0);
}

void ignore_hangup() {
    host_message(kPriorityWarning, "korvane-host: SIGHUP ignored (korvanesv.cfg is read only at startup: restart the "
                 "server to apply a new one)\n");
}

void print_usage(FILE* out) {
    fputs("Usage: korvane-host [--timestamps] [LIBRARY]\n"
          "       korvane-host --check-config [FILE]\n"
          "Runs the Korvane server library in the current directory, where korvanesv.cfg,\n"
          "cldll.dat, korvane.log and korvanesv.tmp live, and prints its log as lines.\n"
          "Without LIBRARY it loads " KORVANE_DEFAULT_LIBRARY " beside korvane-host or,\n"
          "installed, in ../lib/korvane/ from korvane-host's folder.\n"
          "\n"
          "  --check-config [FILE]  read FILE (default korvanesv.cfg here) as the server\n"
          "                would, print every problem with its line, what the server\n"
          "                would watch and what it was built with; exit 0 when all is\n"
          "                well, 1 when it would start but something looks wrong, 2 when\n"
          "                it would not start. Opens no port and writes no file, so it\n"
          "                runs beside a running server\n"
          "  --timestamps  begin every line with the local date and time\n"
          "  --help        show this text and exit\n"
          "  --version     show korvane-host's version and exit\n"
          "\n"
          "SIGHUP is ignored; SIGTERM and SIGINT end the host with a last line and code 0.\n"
          "Exit code: the server's own (2: startup refused, see the log); 2 also when the\n"
          "library cannot be loaded or a new server module cannot be installed.\n",
          out);
}

}  // namespace

int main(int argc, char** argv) {
    g_journal = host_output_is_journal();
    const char* library_arg = nullptr;
    for (int i = 1; i < argc; i++) {
        const char* a = argv[i];
        if (strcmp(a, "--check-config") == 0) {
            const char* file = "korvanesv.cfg";
            if (i + 1 < argc) file = argv[++i];
            if (i + 1 < argc) {
                fprintf(stderr, "korvane-host: --check-config takes one file (%s, %s)\n", file, argv[i + 1]);
                return kExitRefused;
            }
            log_set_callback(write_log);
            ServerSettings build;
            const bool build_ok = build_settings_fill(&build);
            const int code = config_check(file, &build);
            if (!build_ok) {
                host_message(kPriorityError, "korvane-host: the build's accepted checksum setting is "
                             "malformed: the server would not start\n");
                return kExitRefused;
            }
            return code;
        }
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

    host_watch_signals(stop_on_signal, ignore_hangup);
    char error[512];
    for (;;) {
        HostLibrary* handle = host_library_load(library, error, sizeof error);
        if (!handle) {
            host_message(kPriorityError, "korvane-host: cannot load the server library %s: %s\n", library, error);
            return kExitRefused;
        }
        HostInitializeFn init = host_library_initialize(handle);
        if (!init) {
            host_message(kPriorityError, "korvane-host: %s is not a Korvane server library (it exports no initialize)\n",
                    library);
            host_library_unload(handle);
            return kExitRefused;
        }
        int code = init(write_log);
        host_library_unload(handle);
        if (code != 1) return code;
        // A verified module waits in korvanesv.tmp: install it and start again.
        if (!host_replace_file("korvanesv.tmp", library, error, sizeof error)) {
            host_message(kPriorityError, "korvane-host: cannot install the new server module korvanesv.tmp over %s: %s\n",
                    library, error);
            return kExitRefused;
        }
        host_message(kPriorityInfo, "korvane-host: installed the new server module over %s, starting it\n", library);
    }
}
