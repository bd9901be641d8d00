// korvane-host's system services on Linux: dlopen and rename.
#include "host_os.h"

#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <unistd.h>

#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <thread>

struct HostLibrary {
    void* handle;
};

HostLibrary* host_library_load(const char* path, char* error, size_t error_size) {
    // A bare file name means the one in the current directory, not a search
    // of the system's library paths.
    char local[PATH_MAX];
    if (!strchr(path, '/') && snprintf(local, sizeof local, "./%s", path) < static_cast<int>(sizeof local))
        path = local;
    void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = dlerror();
        snprintf(error, error_size, "%s", why ? why : "unknown error");
        return nullptr;
    }
    HostLibrary* library = new HostLibrary{handle};
    return library;
}

HostInitializeFn host_library_initialize(HostLibrary* library) {
    return reinterpret_cast<HostInitializeFn>(dlsym(library->handle, "initialize"));
}

void host_library_unload(HostLibrary* library) {
    if (!library) return;
    dlclose(library->handle);
    delete library;
}

// Copies source to a new file beside target, then renames that over target,
// so that target is never half written; the source goes once it is in place
// unless keep_source.
static bool copy_across(const char* source, const char* target, char* error, size_t error_size,
                        bool keep_source = false) {
    char staged[PATH_MAX];
    if (snprintf(staged, sizeof staged, "%s.new", target) >= static_cast<int>(sizeof staged)) {
        snprintf(error, error_size, "path too long");
        return false;
    }
    FILE* in = fopen(source, "rb");
    if (!in) {
        snprintf(error, error_size, "%s", strerror(errno));
        return false;
    }
    remove(staged);  // a link planted there is replaced, never written through
    FILE* out = fopen(staged, "wbx");
    if (!out) {
        snprintf(error, error_size, "%s: %s", staged, strerror(errno));
        fclose(in);
        return false;
    }
    char buffer[65536];
    size_t n;
    bool ok = true;
    while ((n = fread(buffer, 1, sizeof buffer, in)) > 0)
        if (fwrite(buffer, 1, n, out) != n) ok = false;
    if (ferror(in)) ok = false;
    fclose(in);
    if (fclose(out) != 0) ok = false;
    if (!ok || rename(staged, target) != 0) {
        snprintf(error, error_size, "%s", strerror(errno ? errno : EIO));
        remove(staged);
        return false;
    }
    if (!keep_source) remove(source);
    return true;
}

bool host_copy_file(const char* source, const char* target, char* error, size_t error_size) {
    errno = 0;
    return copy_across(source, target, error, error_size, true);
}

bool host_replace_file(const char* source, const char* target, char* error, size_t error_size) {
    // rename replaces an existing target atomically; across file systems
    // the module is copied beside the target first.
    if (rename(source, target) == 0) return true;
    if (errno == EXDEV) return copy_across(source, target, error, error_size);
    snprintf(error, error_size, "%s", strerror(errno));
    return false;
}

// The folder of the running program: /proc/self/exe (so that a host found
// through PATH still finds its library), else what argv0 names.
static void program_folder(const char* argv0, char* out, size_t out_size) {
    char exe[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    const char* path = argv0;
    if (n > 0) {
        exe[n] = '\0';
        path = exe;
    }
    const char* slash = strrchr(path, '/');
    if (!slash) {
        snprintf(out, out_size, ".");
        return;
    }
    snprintf(out, out_size, "%.*s", static_cast<int>(slash - path), path);
}

void host_default_library(const char* argv0, char* out, size_t out_size) {
    char folder[PATH_MAX];
    program_folder(argv0, folder, sizeof folder);
    // Beside the host (a build folder, a copied pair), then the installed
    // layout: bin/korvane-host and lib/korvane/. When neither exists the
    // first is named, so that the load error names where it was looked for.
    char installed[PATH_MAX];
    snprintf(out, out_size, "%s/%s", folder, KORVANE_DEFAULT_LIBRARY);
    if (access(out, F_OK) == 0) return;
    int n = snprintf(installed, sizeof installed, "%s/../lib/korvane/%s", folder, KORVANE_DEFAULT_LIBRARY);
    if (n > 0 && static_cast<size_t>(n) < sizeof installed && access(installed, F_OK) == 0)
        snprintf(out, out_size, "%s", installed);
}

void host_watch_signals(void (*on_stop)(const char* name), void (*on_hangup)()) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    // Blocked here, in every thread started later (the library's too), and
    // taken only by the waiting thread.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([set, on_stop, on_hangup]() {
        for (;;) {
            int sig = 0;
            if (sigwait(&set, &sig) != 0) continue;
            if (sig == SIGHUP) {
                if (on_hangup) on_hangup();
                continue;
            }
            on_stop(sig == SIGTERM ? "SIGTERM" : "SIGINT");
        }
    }).detach();
}

void host_exit_now(int code) { _exit(code); }

bool host_output_is_journal() {
    // systemd sets JOURNAL_STREAM to the device and inode of the stream it
    // connected; a program whose output was redirected elsewhere keeps the
    // variable but not the stream.
    const char* stream = getenv("JOURNAL_STREAM");
    if (!stream || !*stream) return false;
    unsigned long long device = 0, inode = 0;
    if (sscanf(stream, "%llu:%llu", &device, &inode) != 2) return false;
    struct stat st;
    if (fstat(STDOUT_FILENO, &st) != 0) return false;
    return static_cast<unsigned long long>(st.st_dev) == device &&
           static_cast<unsigned long long>(st.st_ino) == inode;
}
