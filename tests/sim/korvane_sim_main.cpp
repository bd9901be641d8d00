// korvane-sim: the demo world. A time-scaled server watches a simulated game
// server with four players (a clean client, a modified client.dll, a failing
// integrity check, no client), fetches its master time from a simulated
// update server, and enforces the round; the summary follows.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "sim/demo_world.h"
#include "sim/test_support.h"

int main(int argc, char** argv) {
    DemoOptions options;
    options.echo = true;
    options.time_scale = 20;
    if (argc > 1) options.time_scale = static_cast<uint32_t>(atoi(argv[1]));
    if (options.time_scale == 0) options.time_scale = 20;
    options.module_path = std::string(KORVANE_SOURCE_DIR) + "/tests/crypto/fixtures/module_base10000000.dll";

    ScratchDir dir;
    printf("== demo world in %s, clock %ux faster than real time\n", dir.path.c_str(),
           options.time_scale);
    DemoReport report;
    if (!demo_world_run(options, &report)) {
        fprintf(stderr, "korvane-sim: the demo world could not be set up\n");
        return 1;
    }
    printf("\n== commands the game server received:\n");
    for (const std::string& c : report.commands) printf("   %s\n", c.c_str());
    printf("== korvane.log:\n%s", report.report_log.c_str());
    printf("== sv_contact: %s\n", report.sv_contact.c_str());
    for (const DemoClientOutcome& c : report.clients)
        printf("== %s's client: %d check request(s), %zu verdict(s)\n", c.player.c_str(),
               c.check_requests, c.verdicts.size());
    printf("== server stopped with code %d (stopped by the demo)\n", report.server_code);
    return 0;
}
