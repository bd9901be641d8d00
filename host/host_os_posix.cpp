// korvane-host's system services on Linux: dlopen and rename.
#include "host_os.h"

#include <dlfcn.h>
#include <errno.h>

#include <cstdio>
#include <cstring>

struct HostLibrary {
    void* handle;
};

HostLibrary* host_library_load(const char* path, char* error, size_t error_size) {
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

bool host_replace_file(const char* source, const char* target, char* error, size_t error_size) {
    // rename replaces an existing target atomically.
    if (rename(source, target) == 0) return true;
    snprintf(error, error_size, "%s", strerror(errno));
    return false;
}

void host_default_library(const char* argv0, char* out, size_t out_size) {
    const char* slash = strrchr(argv0, '/');
    if (!slash) {
        snprintf(out, out_size, "./%s", KORVANE_DEFAULT_LIBRARY);
        return;
    }
    snprintf(out, out_size, "%.*s/%s", static_cast<int>(slash - argv0), argv0,
             KORVANE_DEFAULT_LIBRARY);
}
