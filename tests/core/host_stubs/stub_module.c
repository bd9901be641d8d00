/* A stand-in server module for the host runner's tests (and, cross-built,
   the module that the Windows self-update scenario installs): initialize
   logs each of STUB_TEXTS, one call per text, and returns STUB_CODE. With
   STUB_WAIT_SECONDS it then waits that long first, as a running server
   would, so that the host's signal handling can be seen. With STUB_VERSION
   it carries a version marker of that version, as a server module does. */
#include "core/portable.h"

#ifdef STUB_VERSION
__attribute__((used)) static const char stub_version_marker[] = "KORVANE-MODULE-VERSION=" STUB_VERSION;
#endif

#ifdef STUB_WAIT_SECONDS
#include <unistd.h>
#endif

KORVANE_EXPORT int KORVANE_CDECL initialize(int(KORVANE_CDECL* log)(const char*)) {
    static const char* const texts[] = {STUB_TEXTS};
    for (unsigned i = 0; i < sizeof texts / sizeof texts[0]; i++) log(texts[i]);
#ifdef STUB_WAIT_SECONDS
    for (int i = 0; i < STUB_WAIT_SECONDS * 10; i++) usleep(100000);
    log("wait over\n");
#endif
    return STUB_CODE;
}
