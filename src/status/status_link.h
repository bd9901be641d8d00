// The status page's door, for the main loop: the top floor's entry points
// and nothing else. The page reads every other room; no room but the main
// loop calls into it, and this header includes none of theirs.
// Threads: main thread.
#pragma once

#include <cstdint>

struct ServerContext;
struct StatusServer;

// Tags of the readiness set: the client listener's is 0 and a session's is
// its (even) address, so every status socket carries an odd tag.
constexpr uint64_t STATUS_LISTENER_TAG = 1;
constexpr uint64_t status_connection_tag(uint32_t index) {
    return 3 + 2 * uint64_t{index};
}
constexpr bool status_owns_tag(uint64_t tag) {
    return (tag & 1) != 0;
}

// Startup: opens the listener on the configured address and registers it
// in the client channel's readiness set. False (with a line logged) when it
// cannot be opened; the server runs on without a page then.
bool status_open(ServerContext* ctx);
// Shutdown: closes every connection and the listener, frees the record.
void status_close(ServerContext* ctx);
// The readiness poll found a socket with an odd tag ready.
void status_note_ready(StatusServer* server, uint64_t tag);
// Every pass: accepts, reads, answers and sends; closes what timed out.
// Nothing to do costs one look at two fields.
void status_step(ServerContext* ctx);
