// The demo world: a whole time-scaled server with a game-server double, an
// update-server double and anti-cheat client doubles on loopback, playing
// one scripted round. korvane-sim runs it for people to watch; the
// end-to-end tests run it faster and check what came out.
//
// The round: three players are on the game server when the server starts
// and a fourth joins 15 s into the round. Alice runs a clean client, Bob a
// client with a modified client.dll, Dave a client whose integrity check
// fails, Carol (the late one) no client at all. Each client
// connects once the server polls the game, answers its check requests, and
// stops when it receives a verdict; a kicked player leaves the game server.
// Threads: the server runs on a thread of its own (or in korvane-host's
// process), each client double on another; the caller's thread drives the
// game server's players.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

struct DemoOptions {
    uint32_t time_scale = 20;          // server milliseconds per real millisecond
    uint32_t round_seconds = 210;      // simulated seconds after "Init finished"
    bool echo = false;                 // print the server log and the narration
    std::string module_path;           // a real PE module served as client.dll
    // When both are set the server runs through korvane-host (host_path) in a
    // child process, loading host_library: a library that takes its settings
    // from the environment (tests/sim/round_library). Otherwise it runs on a
    // thread of this process.
    std::string host_path;
    std::string host_library;
    // The server as the real product in a child process, as the environment
    // names it (sim/external_server.h): korvaneserver.dll under Wine, say.
    // Its build settings then decide the time scale and the ports.
    bool external_server = false;
    // Nonzero: korvanesv.cfg opens the status page on 127.0.0.1 at this port.
    uint16_t status_port = 0;
    // Set: the world keeps running after the round (players, clients and
    // server alike) until the flag becomes true (korvane-sim --stay, Ctrl-C).
    const std::atomic<bool>* stay_until = nullptr;
};

struct DemoClientOutcome {
    std::string player;
    bool bound = false;           // received a check request at least once
    int check_requests = 0;
    std::vector<uint8_t> verdicts;  // first byte after the header of each verdict
};

struct DemoReport {
    int server_code = 0;              // what the server (or the host) returned when stopped (3: stopped by the round)
    std::vector<std::string> log;     // every server log text
    std::string host_output;          // through the host: what it printed
    std::vector<std::string> commands;  // every command the game server received
    std::string report_log;           // korvane.log at the end
    std::vector<DemoClientOutcome> clients;
    std::string sv_contact;           // the game server's sv_contact at the end
    std::string setup_error;          // why the world could not be set up (which port, which file)
};

// Runs the round in the current working directory (which it fills with
// korvanesv.cfg and client.dll). False when the world could not be set up;
// report->setup_error then says why.
bool demo_world_run(const DemoOptions& options, DemoReport* report);
