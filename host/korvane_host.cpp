// korvane-host [LIBRARY]: loads the server library, calls initialize with a
// log function that writes each text to standard output as given, and exits
// with the returned code. On code 1 (a new module waits in korvanesv.tmp) it
// puts that file in place of the library and starts again.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace {

std::mutex g_output_lock;

int write_log(const char* text) {
    std::lock_guard<std::mutex> guard(g_output_lock);
    fputs(text, stdout);
    fflush(stdout);
    return 0;
}

typedef int (*InitializeFn)(int (*)(const char*));

std::string default_library(const char* argv0) {
    std::string self(argv0);
    size_t slash = self.rfind('/');
    std::string dir = slash == std::string::npos ? std::string(".") : self.substr(0, slash);
    return dir + "/" + KORVANE_DEFAULT_LIBRARY;
}

}  // namespace

int main(int argc, char** argv) {
    std::string library = argc > 1 ? argv[1] : default_library(argv[0]);
    for (;;) {
        void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            fprintf(stderr, "korvane-host: cannot load %s: %s\n", library.c_str(), dlerror());
            return 2;
        }
        InitializeFn init = reinterpret_cast<InitializeFn>(dlsym(handle, "initialize"));
        if (!init) {
            fprintf(stderr, "korvane-host: %s exports no initialize\n", library.c_str());
            dlclose(handle);
            return 2;
        }
        int code = init(write_log);
        dlclose(handle);
        if (code != 1) return code;
        // A verified module waits in korvanesv.tmp: install it and start again.
        if (rename("korvanesv.tmp", library.c_str()) != 0) {
            fprintf(stderr, "korvane-host: cannot install korvanesv.tmp over %s\n",
                    library.c_str());
            return 1;
        }
    }
}
