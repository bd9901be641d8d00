/* A stand-in server module for the host runner's tests (and, cross-built,
   the module that the Windows self-update scenario installs): initialize
   logs each of STUB_TEXTS, one call per text, and returns STUB_CODE. */
#include "core/portable.h"

KORVANE_EXPORT int KORVANE_CDECL initialize(int(KORVANE_CDECL* log)(const char*)) {
    static const char* const texts[] = {STUB_TEXTS};
    for (unsigned i = 0; i < sizeof texts / sizeof texts[0]; i++) log(texts[i]);
    return STUB_CODE;
}
