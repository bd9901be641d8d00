// A child process for the tests that run korvane-host itself: started with
// extra environment settings, its standard output and error in files of the
// working directory. Called from the test's thread only. Linux only: on
// other systems host_process_start returns false.
#pragma once

#include <string>
#include <vector>

struct HostProcess {
    int pid = -1;
};

// Starts argv[0] with argv, the environment plus extra_env ("NAME=value"),
// stdout into out_file and stderr into err_file. False when it cannot start.
bool host_process_start(HostProcess* p, const std::vector<std::string>& argv,
                        const std::vector<std::string>& extra_env, const std::string& out_file,
                        const std::string& err_file);
// Waits for the process to end, at most timeout_ms of real time, then kills
// it. Its exit code, or -1 when it was killed or ended by a signal.
int host_process_wait(HostProcess* p, int timeout_ms);
