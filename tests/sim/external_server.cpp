/*
 * Runs the server host as a child process on POSIX systems, with its standard output fed through a
 * pipe to a log callback. Start copies the binaries, spawns the child and starts a reader thread;
 * the exited and stop calls both collect the child with waitpid and then share one cleanup path.
 * That path joins the reader, closes the pipe and waits for the client port. The record's pid
 * tells the states apart: it is negative whenever there is no child to collect. On Windows the
 * functions are stubs that find no configuration.
 */
#include "sim/external_server.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#if !defined(_WIN32)
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/platform.h"

extern char** environ;

namespace {

std::string env_text(const char* name) {
    const char* v = getenv(name);
    return v ? v : "";
}

uint32_t env_number(const char* name) {
    return static_cast<uint32_t>(strtoul(env_text(name).c_str(), nullptr, 10));
}

// Everything the host prints goes to the log function as it comes.
void read_output(ExternalServer* s) {
    char buffer[4096];
    for (;;) {
        // One byte is kept back for the terminator. Chunks follow the pipe, not line ends, so the
        // callback can get part of a line or several at once.
        ssize_t n = read(s->output_fd, buffer, sizeof buffer - 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        buffer[n] = '\0';
        s->log(buffer);
        // Set after the callback, so once start sees the flag the first chunk has already been
        // logged.
        s->printed.store(true);
    }
}

std::string copy_beside(const std::string& from) {
    std::filesystem::path name = std::filesystem::path(from).filename();
    std::error_code ec;
    std::filesystem::copy_file(from, name, std::filesystem::copy_options::overwrite_existing, ec);
    // An empty name means the copy failed; otherwise the bare file name is valid relative to the
    // working directory.
    return ec ? std::string() : name.string();
}

int reap(ExternalServer* s, int options, bool* ended) {
    int status = 0;
    // With WNOHANG a result of 0 means the child still runs. An error counts as ended, with code
    // -1, as does death by a signal.
    pid_t r = waitpid(s->pid, &status, options);
    *ended = r == s->pid || r < 0;
    if (r != s->pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Wine's server holds the sockets of a killed process a little longer than
// the process lives: wait (real time, at most 10 s) until the client port can
// be listened on again, so that the next server can bind it.
void wait_for_port(uint16_t port) {
    if (port == 0) return;
    for (int i = 0; i < 500; i++) {
        SocketHandle probe = tcp_listen(port, 1, nullptr);
        if (probe != INVALID_SOCKET_HANDLE) {
            net_close(probe);
            return;
        }
        struct timespec pause = {0, 20 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
}

void finish(ExternalServer* s) {
    s->pid = -1;
    // The reader stops at end of file, so it is joined before the descriptor it reads from is
    // closed.
    if (s->reader.joinable()) s->reader.join();
    if (s->output_fd >= 0) close(s->output_fd);
    s->output_fd = -1;
    wait_for_port(s->client_port);
}

}  // namespace

bool external_server_config(ExternalServerConfig* out) {
    out->host = env_text("KORVANE_E2E_HOST");
    if (out->host.empty()) return false;
    out->library = env_text("KORVANE_E2E_LIBRARY");
    out->runner = env_text("KORVANE_E2E_RUNNER");
    out->time_scale = env_number("KORVANE_E2E_TIME_SCALE");
    // An unset or non-numeric variable reads as 0, which becomes real time.
    if (out->time_scale == 0) out->time_scale = 1;
    out->client_port = static_cast<uint16_t>(env_number("KORVANE_E2E_CLIENT_PORT"));
    out->http_port = static_cast<uint16_t>(env_number("KORVANE_E2E_HTTP_PORT"));
    return true;
}

bool external_server_is_windows() {
    ExternalServerConfig config;
    if (!external_server_config(&config)) return false;
    const std::string& l = config.library;
    return l.size() > 4 && l.compare(l.size() - 4, 4, ".dll") == 0;
}

bool external_server_start(ExternalServer* s, const ExternalServerConfig& config, LogCallback log,
                           int real_timeout_ms) {
    std::string host = copy_beside(config.host);
    s->library_file = copy_beside(config.library);
    if (host.empty() || s->library_file.empty()) return false;
    std::vector<std::string> argv;
    if (!config.runner.empty()) argv.push_back(config.runner);
    argv.push_back(config.runner.empty() ? "./" + host : host);
    argv.push_back(s->library_file);
    std::vector<char*> args;
    // These pointers refer to the strings in argv, which must not change until the spawn is done.
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);

    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[1]);
    pid_t pid = -1;
    // Only a runner is looked up in PATH; without one, args[0] is the copy in the working
    // directory.
    int rc = config.runner.empty()
                 ? posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ)
                 : posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // While the parent held this write end open, the reader would never see end of file and the
    // join in finish would hang.
    close(pipe_fds[1]);
    if (rc != 0) {
        close(pipe_fds[0]);
        return false;
    }
    s->pid = pid;
    s->client_port = config.client_port;
    s->output_fd = pipe_fds[0];
    s->log = log;
    s->reader = std::thread(read_output, s);

    // The host's first line is the welcome line: the server runs from then on.
    for (int waited = 0; waited < real_timeout_ms; waited += 20) {
        if (s->printed.load()) return true;
        struct timespec pause = {0, 20 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
    external_server_stop(s, -1);
    return false;
}

bool external_server_exited(ExternalServer* s, int* code_out) {
    if (s->pid < 0) return false;
    bool ended = false;
    int code = reap(s, WNOHANG, &ended);
    if (!ended) return false;
    finish(s);
    *code_out = code;
    return true;
}

int external_server_stop(ExternalServer* s, int running_code) {
    if (s->pid < 0) return running_code;
    bool ended = false;
    int code = reap(s, WNOHANG, &ended);
    if (!ended) {
        // A child that ends just before this stays a zombie until reaped, so its pid cannot have
        // passed to another process.
        kill(s->pid, SIGKILL);
        reap(s, 0, &ended);
        code = running_code;
    }
    finish(s);
    return code;
}
#else
bool external_server_config(ExternalServerConfig*) { return false; }
bool external_server_is_windows() { return false; }
bool external_server_start(ExternalServer*, const ExternalServerConfig&, LogCallback, int) { return false; }
bool external_server_exited(ExternalServer*, int*) { return false; }
int external_server_stop(ExternalServer*, int running_code) { return running_code; }
#endif
