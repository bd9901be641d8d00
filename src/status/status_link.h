// The status page's door, for the main loop: the top floor's entry points
// and nothing else. The page reads every other room; no room but the main
// loop calls into it, and this header includes none of theirs.
// Threads: main thread.
#pragma once

#include <cstdint>

struct ServerContext;
struct StatusServer;

// Startup: opens the listener on the configured address and registers it
// in the main loop's readiness set. False (with a line logged) when it
// cannot be opened; the server runs on without a page then.
bool status_open(ServerContext* ctx);
// Shutdown: closes every connection and the listener, frees the record.
void status_close(ServerContext* ctx);
// The main loop's readiness poll found a status socket ready: `value` is
// its tag's value (the status room's own numbering).
void status_note_ready(StatusServer* server, uint64_t value);
// Every pass: accepts, reads, answers and sends; closes what timed out.
// Nothing to do costs one look at two fields.
void status_step(ServerContext* ctx);
