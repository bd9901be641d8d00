// korvane-sim: the demo world. A time-scaled server watches a simulated game
// server with four players (a clean client, a modified client.dll, a failing
// integrity check, no client), fetches its master time from a simulated
// update server, and enforces the round; the summary follows.
//
// korvane-sim [SCALE]: the server runs in this process. korvane-sim
// --external: the server is the real product in a child process as the
// environment names it (scripts/run.sh --windows: korvaneserver.dll under
// Wine), at the time scale it was built with.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "sim/demo_world.h"
#include "sim/test_support.h"

int main(int argc, char** argv) {
    DemoOptions options;
    options.echo = true;
    options.time_scale = 20;
    if (argc > 1 && std::string(argv[1]) == "--external") {
        options.external_server = true;
    } else if (argc > 1) {
        options.time_scale = static_cast<uint32_t>(atoi(argv[1]));
    }
    if (options.time_scale == 0) options.time_scale = 20;
    options.module_path = std::string(KORVANE_SOURCE_DIR) + "/tests/crypto/fixtures/module_base10000000.dll";

    ScratchDir dir;
    if (options.external_server)
        printf("== demo world in %s, the server in a child process\n", dir.path.c_str());
    else
        printf("== demo world in %s, clock %ux faster than real time\n", dir.path.c_str(),
               options.time_scale);
    DemoReport report;
    if (!demo_world_run(options, &report)) {
        fprintf(stderr, "korvane-sim: the demo world could not be set up: %s\n",
                report.setup_error.empty() ? "no reason given" : report.setup_error.c_str());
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
