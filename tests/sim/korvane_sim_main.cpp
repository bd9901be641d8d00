// korvane-sim: the demo world. A time-scaled server watches a simulated game
// server with four players (a clean client, a modified client.dll, a failing
// integrity check, no client), fetches its master time from a simulated
// update server, and enforces the round; the summary follows.
//
// korvane-sim [--stay] [SCALE]: the server runs in this process. korvane-sim
// [--stay] --external: the server is the real product in a child process as
// the environment names it (scripts/run.sh --windows: korvaneserver.dll under
// Wine), at the time scale it was built with. The status page is on
// 127.0.0.1:27061; --stay keeps the world running after the round until
// Ctrl-C, so that the page can be looked at in a browser.

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "sim/demo_world.h"
#include "sim/test_support.h"

namespace {

constexpr uint16_t DEMO_STATUS_PORT = 27061;
std::atomic<bool> g_interrupted{false};

void on_interrupt(int) { g_interrupted.store(true); }

}  // namespace

int main(int argc, char** argv) {
    DemoOptions options;
    options.echo = true;
    options.time_scale = 20;
    options.status_port = DEMO_STATUS_PORT;
    for (int i = 1; i < argc; i++) {
        const std::string arg = argv[i];
        if (arg == "--external") {
            options.external_server = true;
        } else if (arg == "--stay") {
            options.stay_until = &g_interrupted;
            signal(SIGINT, on_interrupt);
            signal(SIGTERM, on_interrupt);
        } else {
            options.time_scale = static_cast<uint32_t>(atoi(argv[i]));
        }
    }
    if (options.time_scale == 0) options.time_scale = 20;
    options.module_path = std::string(KORVANE_SOURCE_DIR) + "/tests/crypto/fixtures/module_base10000000.dll";

    ScratchDir dir;
    if (options.external_server)
        printf("== demo world in %s, the server in a child process\n", dir.path.c_str());
    else
        printf("== demo world in %s, clock %ux faster than real time\n", dir.path.c_str(),
               options.time_scale);
    printf("== status page: http://127.0.0.1:%u/ (also /status.json and /metrics)%s\n",
           static_cast<unsigned>(DEMO_STATUS_PORT),
           options.stay_until ? "; the world stays after the round until Ctrl-C" : "");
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
