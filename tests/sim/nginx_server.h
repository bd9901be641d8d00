// Debian's nginx as a real update server for the tests: started as a child
// process of the test, unprivileged (a test run as root hands it to nobody),
// with its own configuration, prefix, logs, pid file and temp paths in a
// folder of the test, on a loopback port, in the foreground. The site is
// included in its http context, after the http lines the test adds (headers
// a real site sends, for instance). Linux only: elsewhere nginx_start fails.
// Threads: start and stop from the test's thread.
#pragma once

#include <cstdint>
#include <string>

struct NginxServer {
    int pid = -1;
    std::string dir;  // prefix: nginx.conf, error.log, access.log, temp/
    uint16_t port = 0;
};

// The nginx program: KORVANE_NGINX when set, else /usr/sbin/nginx. Empty when
// none can be run.
std::string nginx_program();
// Writes dir/nginx.conf and starts nginx; returns once port takes
// connections (at most 10 s of real time). On failure *error says why (the
// error log included) and nothing runs.
bool nginx_start(NginxServer* n, const std::string& dir, uint16_t port,
                 const std::string& site_conf, const std::string& http_lines, std::string* error);
// Ends nginx (fast shutdown, then a kill) and reaps it.
void nginx_stop(NginxServer* n);
// Makes path and everything under it readable (and folders enterable) by
// anyone, for an nginx that runs as nobody when the test runs as root.
void nginx_share_tree(const std::string& path);

// One HTTP/1.0 GET of path from 127.0.0.1:port (real time, at most 10 s):
// the whole response, header included; empty when no connection was made.
std::string http_get_raw(uint16_t port, const std::string& path);
// The status code of a raw response, 0 when there is none.
int http_status(const std::string& response);
// The body of a raw response (after CR LF CR LF).
std::string http_body(const std::string& response);

// A guard that stops nginx however the test ends.
struct NginxGuard {
    NginxServer server;
    ~NginxGuard() { nginx_stop(&server); }
};
