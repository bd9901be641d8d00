/*
 * Runs a real nginx as a child of the test and fetches pages from it over plain HTTP. nginx_start
 * writes a whole configuration into the given folder, forks, and then looks in turn for an early
 * exit and for an answer on the port until one of them decides. The pid in NginxServer carries the
 * child over to nginx_stop; above 0 it means a child that has not been reaped. http_get_raw
 * returns the response unparsed, and http_status and http_body, which are built on every system,
 * take it apart.
 */
#include "sim/nginx_server.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/platform.h"

#if !defined(_WIN32)
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {

// nobody and nogroup on Debian.
constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

// tv_nsec must stay below one second, hence the split: 1500 ms becomes 1 s and 500000000 ns.
void pause_ms(long ms) {
    struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&t, nullptr);
}

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// With WNOHANG waitpid returns 0 while the child runs, which gives false. An error counts as
// reaped too, since there is then no child left to wait for.
bool reaped(NginxServer* n, int options) {
    int status = 0;
    pid_t r = waitpid(n->pid, &status, options);
    return r == n->pid || r < 0;
}

bool port_answers(uint16_t port) {
    NetAddress a{0x7F000001, port};
    SocketHandle s = tcp_connect(&a, 5000);
    if (s == INVALID_SOCKET_HANDLE) return false;
    net_close(s);
    return true;
}

}  // namespace

std::string nginx_program() {
    // A KORVANE_NGINX that cannot be executed gives an empty result; the default path is tried
    // only when the variable is unset or empty.
    const char* named = getenv("KORVANE_NGINX");
    std::string program = named && *named ? named : "/usr/sbin/nginx";
    return access(program.c_str(), X_OK) == 0 ? program : std::string();
}

void nginx_share_tree(const std::string& path) {
    std::error_code ec;
    namespace fs = std::filesystem;
    // Bits are only added, so existing permissions stay, and errors are dropped. The folders above
    // path are not touched and must already let others through.
    auto share = [](const fs::path& p, bool folder) {
        fs::perms add = fs::perms::others_read | fs::perms::group_read;
        if (folder) add |= fs::perms::others_exec | fs::perms::group_exec;
        std::error_code e;
        fs::permissions(p, add, fs::perm_options::add, e);
    };
    share(path, true);
    for (auto it = fs::recursive_directory_iterator(path, ec); !ec && it != fs::end(it);
         it.increment(ec))
        share(it->path(), it->is_directory(ec));
}

bool nginx_start(NginxServer* n, const std::string& dir, uint16_t port,
                 const std::string& site_conf, const std::string& http_lines, std::string* error) {
    std::string program = nginx_program();
    if (program.empty()) {
        *error = "nginx not found (package nginx-light, scripts/install-deps.sh)";
        return false;
    }
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::create_directories(fs::path(dir) / "temp", ec);
    if (ec) {
        *error = dir + ": " + ec.message();
        return false;
    }
    // nginx resolves relative paths in its configuration against the prefix, so a relative dir "a"
    // would turn a/nginx.pid into a/a/nginx.pid.
    n->dir = fs::absolute(dir, ec).string();
    n->port = port;
    const std::string& d = n->dir;
    std::string conf;
    conf += "worker_processes 1;\n";
    conf += "pid " + d + "/nginx.pid;\n";
    conf += "error_log " + d + "/error.log info;\n";
    conf += "events { worker_connections 64; }\n";
    conf += "http {\n";
    conf += "    access_log " + d + "/access.log;\n";
    for (const char* kind : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
        conf += std::string("    ") + kind + "_temp_path " + d + "/temp/" + kind + ";\n";
    conf += http_lines;
    conf += "    include " + site_conf + ";\n";
    conf += "}\n";
    {
        // The inner scope closes the stream, so the configuration is completely written before
        // nginx reads it.
        std::ofstream out(d + "/nginx.conf", std::ios::binary);
        out << conf;
    }
    // As root, the child runs as nobody and has to create its pid file, logs and temp folders
    // here, so the folder is handed over before the fork. Files outside dir keep their
    // permissions.
    const bool as_root = geteuid() == 0;
    if (as_root) {
        // Its folder is its own; the rest only needs reading.
        for (auto it = fs::recursive_directory_iterator(d, ec); !ec && it != fs::end(it);
             it.increment(ec))
            chown(it->path().c_str(), kNobody, kNogroup);
        chown(d.c_str(), kNobody, kNogroup);
        nginx_share_tree(d);
    }
    std::string error_log = d + "/error.log";
    std::string conf_file = d + "/nginx.conf";
    std::string prefix = d + "/";
    // "daemon off;" keeps nginx in the process that was forked, so n->pid stays the one to signal
    // and reap. -e sends messages from before the configuration is read to the same error log.
    const char* argv[] = {program.c_str(),   "-p", prefix.c_str(), "-c",   conf_file.c_str(), "-e",
                          error_log.c_str(), "-g", "daemon off;",  nullptr};
    pid_t pid = fork();
    if (pid < 0) {
        *error = "fork failed";
        return false;
    }
    // Groups go first and the user last, because after setuid the process no longer has the right
    // to change its groups. _exit skips the exit handlers and stdio buffers copied from the test.
    if (pid == 0) {
        // Only async-signal-safe calls from here to exec.
        if (as_root &&
            (setgroups(0, nullptr) != 0 || setgid(kNogroup) != 0 || setuid(kNobody) != 0))
            _exit(126);
        execv(argv[0], const_cast<char* const*>(argv));
        _exit(127);
    }
    n->pid = pid;
    for (int waited = 0; waited < 10000; waited += 20) {
        // Looking for an exit first reports a bad configuration at once, with the log, instead of
        // after the full wait.
        if (reaped(n, WNOHANG)) {
            n->pid = -1;
            *error = "nginx ended at start:\n" + slurp(error_log);
            return false;
        }
        if (port_answers(port)) return true;
        pause_ms(20);
    }
    *error = "nginx did not take connections within 10 s:\n" + slurp(error_log);
    nginx_stop(n);
    return false;
}

void nginx_stop(NginxServer* n) {
    // kill with 0 or -1 would signal the test's own process group or every process it may signal,
    // so a server that is not running must stop here.
    if (n->pid <= 0) return;
    kill(n->pid, SIGTERM);
    for (int waited = 0; waited < 5000; waited += 10) {
        if (reaped(n, WNOHANG)) {
            n->pid = -1;
            return;
        }
        pause_ms(10);
    }
    kill(n->pid, SIGKILL);
    reaped(n, 0);
    n->pid = -1;
}

std::string http_get_raw(uint16_t port, const std::string& path) {
    NetAddress a{0x7F000001, port};
    SocketHandle s = tcp_connect(&a, 5000);
    if (s == INVALID_SOCKET_HANDLE) return "";
    std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    net_send(s, request.data(), request.size());
    std::string response;
    // Only idle polls count towards the limit. HTTP/1.0 without keep-alive makes the server close
    // after its response, and that close ends the loop through got <= 0.
    for (int waited = 0; waited < 10000;) {
        uint8_t readable = 0;
        if (net_poll(&s, 1, &readable, nullptr, 20) > 0 && readable) {
            char buf[8192];
            int got = net_recv(s, buf, sizeof buf);
            if (got <= 0) break;
            response.append(buf, static_cast<size_t>(got));
        } else {
            waited += 20;
        }
    }
    net_close(s);
    return response;
}

#else
std::string nginx_program() {
    return "";
}
void nginx_share_tree(const std::string&) {}
bool nginx_start(NginxServer*, const std::string&, uint16_t, const std::string&, const std::string&,
                 std::string* error) {
    *error = "nginx runs on Linux only";
    return false;
}
void nginx_stop(NginxServer*) {}
std::string http_get_raw(uint16_t, const std::string&) {
    return "";
}
#endif

// For "HTTP/1.1 200 OK" the first space is at 8 and atoi reads 200 from 9, stopping at the next
// space.
int http_status(const std::string& response) {
    if (response.compare(0, 5, "HTTP/") != 0) return 0;
    size_t space = response.find(' ');
    if (space == std::string::npos) return 0;
    return atoi(response.c_str() + space + 1);
}

std::string http_body(const std::string& response) {
    size_t end = response.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : response.substr(end + 4);
}
