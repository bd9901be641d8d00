// The updater as the status page sees it: a plain copy of what the page
// shows, taken by one call. Nothing here hands out the updater's state.
// Threads: any (the copy takes the refused list's lock).
#pragma once

#include <cstdint>

#include "update/refused_modules.h"

struct UpdaterState;

struct UpdaterView {
    bool publisher_key_set;  // a publisher key is built in
    uint16_t client_patch_version;
    RefusedModules refused;  // the server modules this server will not install
};
// With no updater (null), no key, no patch and nothing refused.
void updater_view(UpdaterState* state, UpdaterView* out);
