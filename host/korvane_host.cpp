// korvane-host [--timestamps] [LIBRARY]: loads the server library, calls its
// initialize with a log function that prints each text to standard output
// as a line, and exits with the returned code. On code 1 (a verified new
// module waits in korvanesv.tmp) it checks that the file is a server library
// for this system and newer than the one that ran, keeps the library as
// LIBRARY.previous, puts the new one in its place and starts it; until the
// new one has said "Init finished" under the version it was installed as,
// it is on trial: when it cannot be loaded, stops with 2 first, names
// another version, or the host ends meanwhile (korvanesv.trial is left),
// the previous library is put back and started, and the module's version
// goes into korvanesv.refused so that the server never installs it again. korvane-host --check-config [FILE] reads a configuration
// with the server's own reader (linked in, not loaded) and says what the
// server would do with it. Everything that differs between systems goes
// through host_os.h, so this file builds unchanged for Linux and Windows.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include <atomic>
#include <new>

#include "core/config.h"
#include "core/log.h"
#include "core/server_context.h"
#include "host_os.h"
#include "update/refused_modules.h"
#include "update/server_module.h"
#include "update/updater.h"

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
// Exit code when a self-update left no library the host could put back:
// temporary, so the service starts the host again (which puts the previous
// library back at its start when a trial was cut short).
constexpr int kExitModuleFailed = 75;
constexpr size_t kPathSize = 4096;
// A new module larger than this is no server module (the update server's
// limit is 4 MiB).
constexpr size_t kModuleReadLimit = 2 * SERVER_MODULE_CAPACITY;
const char* const kNewModuleFile = "korvanesv.tmp";
// Present while a newly installed module runs before its "Init finished":
// a host that finds it at its start knows the trial was cut short.
const char* const kTrialFile = "korvanesv.trial";
const char* const kWelcomePrefix = "Welcome to Korvane Server [version: ";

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
                                           "no publisher key", "warning"};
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

void on_welcome(uint32_t version);
void on_init_finished();

int HOST_CDECL write_log(const char* text) {
    if (!text) return 0;
    {
        std::lock_guard<std::mutex> guard(g_output_lock);
        write_lines(stdout, text, line_priority(text, strlen(text)));
    }
    // The server's first lines come from the thread that called initialize.
    if (starts_with(text, kWelcomePrefix)) {
        const char* p = text + strlen(kWelcomePrefix);
        uint64_t v = 0;
        int digits = 0;
        while (*p >= '0' && *p <= '9' && digits < 10) v = v * 10 + static_cast<uint64_t>(*p++ - '0'), digits++;
        if (digits > 0 && *p == ']' && v <= 0xFFFFFFFFu) on_welcome(static_cast<uint32_t>(v));
    } else if (strcmp(text, "Init finished\n") == 0) {
        on_init_finished();
    }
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
    // Being asked to end is no fault of a module on trial.
    remove(kTrialFile);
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

// ---- self-update: the new module's check, its trial and the way back ----

char g_library[kPathSize];
char g_previous[kPathSize];  // g_library + ".previous"

// The version the running library named in its welcome line (0: none yet).
// Set on the thread that calls initialize, read there after it returns.
std::atomic<uint32_t> g_running_version{0};

// A newly installed module on its first start. Main thread (the welcome
// and "Init finished" lines come from the thread that called initialize).
struct Trial {
    bool active;
    uint32_t version;  // its version marker
    char digest[REFUSED_DIGEST_SIZE];
};
Trial g_trial;

void end_trial() {
    g_trial.active = false;
    remove(kTrialFile);
}

void remember_refusal(uint32_t version, const char* digest, const char* reason) {
    if (version == 0) return;  // a file without a version cannot be offered again by it
    if (!refused_modules_add(REFUSED_MODULES_FILE, version, digest, reason))
        host_message(kPriorityWarning, "korvane-host: cannot write %s: the server may offer the refused module "
                     "again\n", REFUSED_MODULES_FILE);
}

// The new module failed its trial: the previous library goes back in place
// (the caller starts it), and the module is refused for good. False when
// the previous library cannot be put back.
bool put_previous_back(const char* why) {
    char reason[REFUSED_REASON_SIZE];
    snprintf(reason, sizeof reason, "%.100s (korvane-host)", why);
    remember_refusal(g_trial.version, g_trial.digest, reason);
    // The server's own note of the install is answered here.
    remove(INSTALLED_MODULE_FILE);
    const uint32_t version = g_trial.version;
    end_trial();
    char error[512];
    if (!host_replace_file(g_previous, g_library, error, sizeof error)) {
        host_message(kPriorityError, "korvane-host: the new server module [version: %u] %s, and the previous "
                     "library %s cannot be put back: %s\n", static_cast<unsigned>(version), why, g_previous, error);
        return false;
    }
    host_message(kPriorityError, "korvane-host: the new server module [version: %u] %s: it is refused, the "
                 "previous library is back in place, starting it\n", static_cast<unsigned>(version), why);
    return true;
}

void on_welcome(uint32_t version) {
    g_running_version.store(version);
    if (!g_trial.active || version == g_trial.version) return;
    // The system gave back the image it had loaded before (the old code
    // runs on): what runs is the previous library, so that goes back on disk.
    char why[128];
    snprintf(why, sizeof why, "was started but version %u runs", static_cast<unsigned>(version));
    if (!put_previous_back(why)) host_exit_now(kExitModuleFailed);
}

void on_init_finished() {
    if (!g_trial.active) return;
    if (g_running_version.load() == g_trial.version)
        host_message(kPriorityInfo, "korvane-host: the new server module runs [version: %u]\n",
                     static_cast<unsigned>(g_trial.version));
    else
        host_message(kPriorityWarning, "korvane-host: the new server module [version: %u] has started without "
                     "naming its version\n", static_cast<unsigned>(g_trial.version));
    end_trial();
}

// Reads a whole file of at most limit bytes; null when it cannot.
uint8_t* read_whole_file(const char* path, size_t limit, size_t* size, bool* too_large) {
    *too_large = false;
    FILE* f = fopen(path, "rb");
    if (!f) return nullptr;
    uint8_t* data = new (std::nothrow) uint8_t[limit + 1];
    size_t n = data ? fread(data, 1, limit + 1, f) : 0;
    bool failed = !data || ferror(f);
    fclose(f);
    if (failed || n > limit) {
        *too_large = !failed;
        delete[] data;
        return nullptr;
    }
    *size = n;
    return data;
}

// The version the server noted when it wrote korvanesv.tmp (0: none).
uint32_t noted_install_version() {
    FILE* f = fopen(INSTALLED_MODULE_FILE, "rb");
    if (!f) return 0;
    char text[256];
    size_t n = fread(text, 1, sizeof text, f);
    fclose(f);
    RefusedModules note;
    refused_modules_parse(&note, text, n);
    return note.count == 1 ? note.entries[0].version : 0;
}

enum InstallOutcome { INSTALL_STARTED, INSTALL_REFUSED_KEEP_OLD, INSTALL_FAILED };

// Code 1: korvanesv.tmp is checked and, when it is a newer server library
// for this system, put in place of the library with the library kept as
// .previous; the trial begins.
InstallOutcome install_new_module() {
    char error[512];
    size_t size = 0;
    bool too_large = false;
    uint8_t* data = read_whole_file(kNewModuleFile, kModuleReadLimit, &size, &too_large);
    if (!data && !too_large) {
        host_message(kPriorityError, "korvane-host: cannot install the new server module korvanesv.tmp over %s: "
                     "%s\n", g_library, "it cannot be read");
        return INSTALL_FAILED;
    }
    const uint32_t offered = noted_install_version();
    ServerModuleInfo info;
    memset(&info, 0, sizeof info);
    int r = too_large ? SERVER_MODULE_NOT_A_LIBRARY : server_module_parse(data, size, &info);
    ServerModuleFormat format;
    uint16_t machine;
    server_module_native(&format, &machine);
    if (r == SERVER_MODULE_OK) r = server_module_fits(&info, format, machine);
    char why[160];
    why[0] = '\0';
    const uint32_t running = g_running_version.load();
    if (too_large) {
        snprintf(why, sizeof why, "it is larger than %u bytes", static_cast<unsigned>(kModuleReadLimit));
    } else if (r != SERVER_MODULE_OK) {
        char module_kind[48], own_kind[48];
        server_module_describe(module_kind, sizeof module_kind, info.format, info.machine);
        server_module_describe(own_kind, sizeof own_kind, format, machine);
        snprintf(why, sizeof why, "%s [module: %s, this host: %s]", server_module_result_text(r), module_kind,
                 own_kind);
    } else if (offered != 0 && info.version != offered) {
        snprintf(why, sizeof why, "its library is version %u, the update named %u",
                 static_cast<unsigned>(info.version), static_cast<unsigned>(offered));
    } else if (running != 0 && info.version <= running) {
        snprintf(why, sizeof why, "its version %u is not newer than the running %u",
                 static_cast<unsigned>(info.version), static_cast<unsigned>(running));
    }
    char digest[REFUSED_DIGEST_SIZE];
    refused_module_digest(digest, data ? data : reinterpret_cast<const uint8_t*>(""), data ? size : 0);
    delete[] data;
    if (why[0] != '\0') {
        const uint32_t version = offered ? offered : info.version;
        char reason[REFUSED_REASON_SIZE];
        // The record keeps a reason of fixed size: a longer one is cut there.
        snprintf(reason, sizeof reason, "%.*s (korvane-host)", static_cast<int>(sizeof reason - 17), why);
        remember_refusal(version, digest, reason);
        remove(INSTALLED_MODULE_FILE);
        remove(kNewModuleFile);
        host_message(kPriorityError, "korvane-host: refused the new server module korvanesv.tmp: %s; starting %s "
                     "again\n", why, g_library);
        return INSTALL_REFUSED_KEEP_OLD;
    }
    if (!host_copy_file(g_library, g_previous, error, sizeof error)) {
        host_message(kPriorityError, "korvane-host: cannot keep the library %s as %s: %s; the new server module "
                     "waits in korvanesv.tmp\n", g_library, g_previous, error);
        return INSTALL_FAILED;
    }
    if (!host_replace_file(kNewModuleFile, g_library, error, sizeof error)) {
        host_message(kPriorityError, "korvane-host: cannot install the new server module korvanesv.tmp over %s: "
                     "%s\n", g_library, error);
        return INSTALL_FAILED;
    }
    g_trial.active = true;
    g_trial.version = info.version;
    snprintf(g_trial.digest, sizeof g_trial.digest, "%s", digest);
    host_message(kPriorityInfo, "korvane-host: installed the new server module [version: %u] over %s, the "
                 "previous library kept as %s, starting it\n", static_cast<unsigned>(info.version), g_library,
                 g_previous);
    return INSTALL_STARTED;
}

// Before the module's start: the trial's note, so that a host that ends
// before "Init finished" (a crash, a kill) puts the previous library back
// at its next start.
void write_trial_note() {
    FILE* f = fopen(kTrialFile, "wb");
    if (!f) return;
    fprintf(f, "%u %s on trial\n", static_cast<unsigned>(g_trial.version), g_trial.digest);
    fclose(f);
}

// At the host's start: a trial that the last host did not see through.
bool resume_cut_trial() {
    FILE* f = fopen(kTrialFile, "rb");
    if (!f) return true;
    char text[256];
    size_t n = fread(text, 1, sizeof text, f);
    fclose(f);
    RefusedModules note;
    refused_modules_parse(&note, text, n);
    if (note.count != 1) {
        remove(kTrialFile);
        return true;
    }
    g_trial.active = true;
    g_trial.version = note.entries[0].version;
    snprintf(g_trial.digest, sizeof g_trial.digest, "%s", note.entries[0].digest);
    return put_previous_back("ended the host before its start finished");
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

    snprintf(g_library, sizeof g_library, "%s", library);
    if (snprintf(g_previous, sizeof g_previous, "%s.previous", library) >= static_cast<int>(sizeof g_previous)) {
        fprintf(stderr, "korvane-host: library path too long\n");
        return kExitRefused;
    }
    host_watch_signals(stop_on_signal, ignore_hangup);
    if (!resume_cut_trial()) return kExitModuleFailed;
    char error[512];
    for (;;) {
        g_running_version.store(0);
        HostLibrary* handle = host_library_load(library, error, sizeof error);
        if (!handle) {
            if (g_trial.active) {
                char why[600];
                snprintf(why, sizeof why, "cannot be loaded (%.400s)", error);
                if (put_previous_back(why)) continue;
                return kExitModuleFailed;
            }
            host_message(kPriorityError, "korvane-host: cannot load the server library %s: %s\n", library, error);
            return kExitRefused;
        }
        HostInitializeFn init = host_library_initialize(handle);
        if (!init) {
            host_library_unload(handle);
            if (g_trial.active) {
                if (put_previous_back("exports no initialize")) continue;
                return kExitModuleFailed;
            }
            host_message(kPriorityError, "korvane-host: %s is not a Korvane server library (it exports no initialize)\n",
                    library);
            return kExitRefused;
        }
        if (g_trial.active) write_trial_note();
        int code = init(write_log);
        host_library_unload(handle);
        if (g_trial.active) {
            // It ended before its "Init finished".
            if (code == 2) {
                if (put_previous_back("stopped with code 2 before its start finished")) continue;
                return kExitModuleFailed;
            }
            end_trial();
        }
        if (code != 1) return code;
        // A verified module waits in korvanesv.tmp: install it and start again.
        InstallOutcome outcome = install_new_module();
        if (outcome == INSTALL_FAILED) return kExitRefused;
    }
}
