/*
 * Runs one child process for a test: the start spawns it with its output sent to two files, and
 * the wait polls for its end and kills it when the time is up. The pid in HostProcess links the
 * two. Only a successful start sets it and a wait puts it back to -1, so a second wait returns -1
 * at once, and a running child must be waited for before its struct is used for another start.
 */
#include "sim/host_process.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

bool host_process_start(HostProcess* p, const std::vector<std::string>& argv,
                        const std::vector<std::string>& extra_env, const std::string& out_file,
                        const std::string& err_file) {
    // These arrays only point into argv and extra_env, and both need the closing null pointer that
    // posix_spawn reads up to.
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> env;
    for (char** e = environ; *e; e++) env.push_back(*e);
    for (const std::string& e : extra_env) env.push_back(const_cast<char*>(e.c_str()));
    env.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return false;
    p->pid = pid;
    return true;
}

int host_process_wait(HostProcess* p, int timeout_ms) {
    if (p->pid < 0) return -1;
    int status = 0;
    // The child is looked at before the time is, so even a timeout of 0 gives it one look. With 25
    // the looks come at 0, 10, 20 and 30, and the last one kills.
    for (int waited = 0;; waited += 10) {
        pid_t r = waitpid(p->pid, &status, WNOHANG);
        if (r == p->pid) break;
        if (r < 0) {
            p->pid = -1;
            return -1;
        }
        if (waited >= timeout_ms) {
            kill(p->pid, SIGKILL);
            // SIGKILL cannot be ignored, so this blocking call ends soon, and it keeps the child
            // from staying a zombie.
            waitpid(p->pid, &status, 0);
            p->pid = -1;
            return -1;
        }
        struct timespec pause = {0, 10 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
    p->pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
#else
bool host_process_start(HostProcess*, const std::vector<std::string>&, const std::vector<std::string>&,
                        const std::string&, const std::string&) {
    return false;
}
int host_process_wait(HostProcess*, int) { return -1; }
#endif
