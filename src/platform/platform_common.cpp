// The part of the platform layer that is the same on every system, built
// into both backends: the time scale of the clock, dotted-address
// formatting, host lookup over the backend's resolver, and the UDP bind
// that only forwards to the backend's steps.
// No operating-system header here; what needs one stays in
// platform_posix.cpp or platform_win32.cpp.
#include "platform/platform.h"

#include <atomic>
#include <cstdio>

namespace {

std::atomic<uint32_t> g_time_scale{1};

}  // namespace

void platform_set_time_scale(uint32_t scale) { g_time_scale.store(scale ? scale : 1); }

uint32_t platform_time_scale() { return g_time_scale.load(); }

void format_dotted_ipv4(uint32_t ip, char out[16]) {
    snprintf(out, 16, "%u.%u.%u.%u", (ip >> 24) & 255u, (ip >> 16) & 255u, (ip >> 8) & 255u,
             ip & 255u);
}

bool resolve_host(const char* name, uint32_t* ip_out) {
    // Dotted text is an address as it stands, never a name for the resolver.
    if (parse_dotted_ipv4(name, ip_out)) return true;
    return lookup_host_ipv4(name, ip_out);
}

SocketHandle udp_bind(uint16_t port, NetAddress* bound_out) {
    UdpBindFailure failure;
    return udp_bind_steps(port, bound_out, &failure);
}
