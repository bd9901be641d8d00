// Windows implementation of the platform layer: Windows Sockets 2 and Win32,
// for the 32-bit DLL (cross-built with mingw-w64, tested under Wine).
//
// fd_set on Windows is a counted array of handles, not a bit mask: FD_SETSIZE
// caps how many handles one set holds, whatever their values. It must be at
// least a whole kept readiness set, and it must be defined before the first
// Windows Sockets header.
#define FD_SETSIZE 1024
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <mmsystem.h>
#include <bcrypt.h>
#include <psapi.h>

#include "platform/platform.h"

#include <fcntl.h>
#include <io.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <new>

// Off: Winsock would report an ICMP port-unreachable from an earlier send as
// an error of the next receive on the UDP socket (a game server that is down).
#ifndef SIO_UDP_CONNRESET
#define SIO_UDP_CONNRESET _WSAIOW(IOC_VENDOR, 12)
#endif

// A SOCKET is a pointer-sized kernel handle: 32 bits on i686, 64 on x86_64,
// where Windows keeps handles to 32 significant bits, sign-extended, so that
// 32- and 64-bit processes can share them. SocketHandle stays 32 bits on both
// (the 64-bit test build keeps the shipped build's records); a handle that
// would not survive the narrowing is refused where it is made.
static_assert(sizeof(SOCKET) >= sizeof(SocketHandle), "SocketHandle narrows a SOCKET");
static_assert(FD_SETSIZE >= READY_SET_CAPACITY, "an fd_set holds a whole kept readiness set");

namespace {

// INVALID_SOCKET (all ones) maps to INVALID_SOCKET_HANDLE (-1) and back;
// the widening sign-extends, as Windows does with 32-bit handle values.
SOCKET os(SocketHandle s) { return static_cast<SOCKET>(static_cast<intptr_t>(s)); }
SocketHandle ours(SOCKET s) {
    if (s == INVALID_SOCKET) return INVALID_SOCKET_HANDLE;
    SocketHandle narrow = static_cast<SocketHandle>(static_cast<intptr_t>(s));
    if (os(narrow) != s || narrow == INVALID_SOCKET_HANDLE) {
        closesocket(s);
        WSASetLastError(WSAEMFILE);
        return INVALID_SOCKET_HANDLE;
    }
    return narrow;
}

sockaddr_in to_sockaddr(const NetAddress* a) {
    sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(a->ip);
    sa.sin_port = htons(a->port);
    return sa;
}

void from_sockaddr(const sockaddr_in* sa, NetAddress* out) {
    out->ip = ntohl(sa->sin_addr.s_addr);
    out->port = ntohs(sa->sin_port);
}

// Winsock takes int lengths.
int io_length(size_t n) { return n > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(n); }

int io_result(int r) {
    if (r != SOCKET_ERROR) return r;
    return WSAGetLastError() == WSAEWOULDBLOCK ? NET_WOULD_BLOCK : NET_ERROR;
}

// Closes s without losing the error that made the caller give it up.
void close_keeping_error(SOCKET s) {
    int error = WSAGetLastError();
    closesocket(s);
    WSASetLastError(error);
}

bool set_blocking(SOCKET s, bool blocking) {
    u_long mode = blocking ? 0 : 1;
    return ioctlsocket(s, FIONBIO, &mode) == 0;
}

// Fills a Windows fd_set straight from an array of handles.
void fill_set(fd_set* set, const SOCKET* handles, size_t count) {
    set->fd_count = static_cast<u_int>(count);
    for (size_t i = 0; i < count; i++) set->fd_array[i] = handles[i];
}

// After select a set holds only its ready handles.
bool in_set(const fd_set* set, SOCKET s) {
    for (u_int i = 0; i < set->fd_count; i++)
        if (set->fd_array[i] == s) return true;
    return false;
}

}  // namespace

// ---- start-up ----

bool net_startup() {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 0), &data) == 0;
}

void net_cleanup() { WSACleanup(); }

// ---- sockets ----

SocketHandle tcp_listen(uint16_t port, int backlog, int* error_out) {
    TcpListenFailure failure;
    SocketHandle s = tcp_listen_steps(port, backlog, &failure);
    if (error_out) *error_out = s == INVALID_SOCKET_HANDLE ? WSAGetLastError() : 0;
    return s;
}

SocketHandle tcp_accept(SocketHandle listener, NetAddress* peer) {
    sockaddr_in sa;
    int len = sizeof sa;
    SOCKET s = accept(os(listener), reinterpret_cast<sockaddr*>(&sa), &len);
    if (s == INVALID_SOCKET) return INVALID_SOCKET_HANDLE;
    if (peer) from_sockaddr(&sa, peer);
    return ours(s);
}

namespace {

// Connects s within timeout_ms (scaled), leaving it blocking; closes it and
// gives INVALID_SOCKET_HANDLE when that fails.
SocketHandle connect_within(SOCKET s, const NetAddress* to, uint32_t timeout_ms) {
    set_blocking(s, false);
    sockaddr_in sa = to_sockaddr(to);
    if (connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        if (WSAGetLastError() != WSAEWOULDBLOCK) {
            closesocket(s);
            return INVALID_SOCKET_HANDLE;
        }
        // Writable once connected; a failed connect shows in the except set
        // (select, not WSAPoll, which misses refused connects on older systems).
        fd_set writable, failed;
        fill_set(&writable, &s, 1);
        fill_set(&failed, &s, 1);
        uint32_t scale = platform_time_scale();
        uint32_t wait = timeout_ms / (scale ? scale : 1);
        if (wait == 0) wait = 1;
        timeval tv = {static_cast<long>(wait / 1000u), static_cast<long>((wait % 1000u) * 1000u)};
        if (select(0, nullptr, &writable, &failed, &tv) != 1 || !in_set(&writable, s)) {
            closesocket(s);
            return INVALID_SOCKET_HANDLE;
        }
        int err = 0;
        int len = sizeof err;
        if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0 || err != 0) {
            closesocket(s);
            return INVALID_SOCKET_HANDLE;
        }
    }
    if (!set_blocking(s, true)) {
        closesocket(s);
        return INVALID_SOCKET_HANDLE;
    }
    return ours(s);
}

}  // namespace

SocketHandle tcp_connect(const NetAddress* to, uint32_t timeout_ms) {
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return INVALID_SOCKET_HANDLE;
    return connect_within(s, to, timeout_ms);
}

int net_send(SocketHandle s, const void* data, size_t n) {
    return io_result(send(os(s), static_cast<const char*>(data), io_length(n), 0));
}

int net_recv(SocketHandle s, void* out, size_t n) {
    return io_result(recv(os(s), static_cast<char*>(out), io_length(n), 0));
}

bool udp_connect(SocketHandle s, const NetAddress* to) {
    sockaddr_in sa = to_sockaddr(to);
    return connect(os(s), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
}

int udp_send_to(SocketHandle s, const NetAddress* to, const void* data, size_t n) {
    sockaddr_in sa = to_sockaddr(to);
    return io_result(sendto(os(s), static_cast<const char*>(data), io_length(n), 0,
                            reinterpret_cast<sockaddr*>(&sa), sizeof sa));
}

int udp_recv_from(SocketHandle s, void* out, size_t n, NetAddress* from) {
    sockaddr_in sa;
    int len = sizeof sa;
    memset(&sa, 0, sizeof sa);
    int r = recvfrom(os(s), static_cast<char*>(out), io_length(n), 0, reinterpret_cast<sockaddr*>(&sa), &len);
    // An ICMP port-unreachable for an earlier send (the report is off, but a
    // connected socket, or a system that ignores the switch, may still give
    // it; Wine passes on Linux's ECONNREFUSED): the receive that reported it
    // took nothing, so try once more, and a second report is no datagram.
    auto unreachable = [] {
        int error = WSAGetLastError();
        return error == WSAECONNRESET || error == WSAECONNREFUSED || error == WSAENETRESET;
    };
    if (r == SOCKET_ERROR && unreachable()) {
        len = sizeof sa;
        r = recvfrom(os(s), static_cast<char*>(out), io_length(n), 0, reinterpret_cast<sockaddr*>(&sa), &len);
        if (r == SOCKET_ERROR && unreachable()) return NET_WOULD_BLOCK;
    }
    if (r == SOCKET_ERROR) {
        int error = WSAGetLastError();
        // A datagram longer than the buffer: its first n bytes were stored.
        if (error == WSAEMSGSIZE) r = io_length(n);
    }
    if (r >= 0 && from) from_sockaddr(&sa, from);
    return io_result(r);
}

bool net_set_nonblocking(SocketHandle s) { return set_blocking(os(s), false); }

void net_close(SocketHandle s) {
    if (s != INVALID_SOCKET_HANDLE) closesocket(os(s));
}

void net_close_reset(SocketHandle s) {
    if (s == INVALID_SOCKET_HANDLE) return;
    linger reset = {1, 0};
    setsockopt(os(s), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&reset), sizeof reset);
    closesocket(os(s));
}

bool net_local_address(SocketHandle s, NetAddress* out) {
    sockaddr_in sa;
    int len = sizeof sa;
    if (getsockname(os(s), reinterpret_cast<sockaddr*>(&sa), &len) != 0) return false;
    from_sockaddr(&sa, out);
    return true;
}

int net_poll(const SocketHandle* handles, size_t count, uint8_t* readable, uint8_t* failed,
             int timeout_ms) {
    constexpr size_t kMaxPoll = 256;
    if (count > kMaxPoll) return -1;
    SOCKET sockets[kMaxPoll];
    for (size_t i = 0; i < count; i++) sockets[i] = os(handles[i]);
    if (count == 0) {
        // select refuses three empty sets; only the wait is left to do.
        if (timeout_ms > 0) Sleep(static_cast<DWORD>(timeout_ms));
        return 0;
    }
    fd_set read_set, error_set;
    fill_set(&read_set, sockets, count);
    fill_set(&error_set, sockets, count);
    int wait = timeout_ms < 0 ? 0 : timeout_ms;
    timeval tv = {wait / 1000, (wait % 1000) * 1000};
    int r = select(0, &read_set, nullptr, &error_set, timeout_ms < 0 ? nullptr : &tv);
    if (r == SOCKET_ERROR) return -1;
    int with_event = 0;
    for (size_t i = 0; i < count; i++) {
        // A closed or reset connection is readable: the next receive reports it.
        uint8_t r_i = in_set(&read_set, sockets[i]) ? 1 : 0;
        uint8_t f_i = in_set(&error_set, sockets[i]) ? 1 : 0;
        if (readable) readable[i] = r_i;
        if (failed) failed[i] = f_i;
        if (r_i || f_i) with_event++;
    }
    return with_event;
}

// ---- kept readiness sets ----

// A kept array of handles and tags, asked with one select of zero time-out.
// select leaves only the ready handles in each set, so mapping the answer
// back costs the ready handles times the registered ones.
struct ReadySet {
    size_t count;
    SOCKET handles[READY_SET_CAPACITY];
    uint64_t tags[READY_SET_CAPACITY];
    fd_set read_set;  // scratch for each poll, kept here for its size
    fd_set error_set;
};

ReadySet* ready_set_create() {
    ReadySet* set = new (std::nothrow) ReadySet;
    if (set) set->count = 0;
    return set;
}

void ready_set_destroy(ReadySet* set) { delete set; }

bool ready_set_add(ReadySet* set, SocketHandle s, uint64_t tag) {
    if (s == INVALID_SOCKET_HANDLE || set->count >= READY_SET_CAPACITY) return false;
    for (size_t i = 0; i < set->count; i++)
        if (set->handles[i] == os(s)) return false;
    set->handles[set->count] = os(s);
    set->tags[set->count] = tag;
    set->count++;
    return true;
}

void ready_set_remove(ReadySet* set, SocketHandle s) {
    if (s == INVALID_SOCKET_HANDLE) return;
    for (size_t i = 0; i < set->count; i++) {
        if (set->handles[i] != os(s)) continue;
        set->count--;
        set->handles[i] = set->handles[set->count];
        set->tags[i] = set->tags[set->count];
        return;
    }
}

namespace {

uint64_t tag_of(const ReadySet* set, SOCKET s, bool* found) {
    for (size_t i = 0; i < set->count; i++) {
        if (set->handles[i] == s) {
            *found = true;
            return set->tags[i];
        }
    }
    *found = false;
    return 0;
}

// One select over the set, waiting at most `wait`.
int select_ready(ReadySet* set, ReadyEvent* out, int max, timeval* wait) {
    fill_set(&set->read_set, set->handles, set->count);
    fill_set(&set->error_set, set->handles, set->count);
    if (select(0, &set->read_set, nullptr, &set->error_set, wait) == SOCKET_ERROR) return -1;
    int n = 0;
    for (u_int i = 0; i < set->read_set.fd_count && n < max; i++) {
        bool found;
        uint64_t tag = tag_of(set, set->read_set.fd_array[i], &found);
        if (!found) continue;
        out[n].tag = tag;
        out[n].readable = 1;
        out[n].failed = in_set(&set->error_set, set->read_set.fd_array[i]) ? 1 : 0;
        n++;
    }
    // Failed but not readable: one event each (the readable ones carry theirs).
    for (u_int i = 0; i < set->error_set.fd_count && n < max; i++) {
        SOCKET s = set->error_set.fd_array[i];
        if (in_set(&set->read_set, s)) continue;
        bool found;
        uint64_t tag = tag_of(set, s, &found);
        if (!found) continue;
        out[n].tag = tag;
        out[n].readable = 0;
        out[n].failed = 1;
        n++;
    }
    return n;
}

}  // namespace

int ready_set_poll(ReadySet* set, ReadyEvent* out, int max) {
    if (max <= 0 || set->count == 0) return 0;
    timeval zero = {0, 0};
    return select_ready(set, out, max, &zero);
}

int ready_set_wait(ReadySet* set, ReadyEvent* out, int max, uint32_t ms) {
    // select refuses an empty set: with nothing registered the plain pause
    // is the same wait.
    if (max <= 0 || set->count == 0) {
        sleep_ms(ms);
        return max <= 0 ? -1 : 0;
    }
    uint32_t scale = platform_time_scale();
    uint64_t real_us = static_cast<uint64_t>(ms) * 1000u / scale;
    timeval wait = {static_cast<long>(real_us / 1000000u), static_cast<long>(real_us % 1000000u)};
    return select_ready(set, out, max, &wait);
}

// ---- addresses ----

bool parse_dotted_ipv4(const char* text, uint32_t* ip_out) {
    // Four decimal parts of at most 255, no leading zeros, nothing else: the
    // same texts inet_pton accepts on Linux.
    uint32_t ip = 0;
    const char* p = text;
    for (int part = 0; part < 4; part++) {
        if (part > 0 && *p++ != '.') return false;
        if (*p < '0' || *p > '9') return false;
        if (*p == '0' && p[1] >= '0' && p[1] <= '9') return false;
        uint32_t value = 0;
        int digits = 0;
        for (; *p >= '0' && *p <= '9'; p++) {
            if (++digits > 3) return false;
            value = value * 10 + static_cast<uint32_t>(*p - '0');
        }
        if (value > 255) return false;
        ip = (ip << 8) | value;
    }
    if (*p != '\0') return false;
    *ip_out = ip;
    return true;
}

bool lookup_host_ipv4(const char* name, uint32_t* ip_out) {
    addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    addrinfo* res = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &res) != 0 || res == nullptr) return false;
    const sockaddr_in* sa = reinterpret_cast<const sockaddr_in*>(res->ai_addr);
    *ip_out = ntohl(sa->sin_addr.s_addr);
    freeaddrinfo(res);
    return true;
}

// ---- time and randomness ----

uint64_t tick_ms_wide() {
    // Coarser than timeGetTime (the system tick), but 64 bits wide.
    return static_cast<uint64_t>(GetTickCount64()) * platform_time_scale();
}

uint32_t tick_ms() {
    // timeGetTime wraps at 2^32 ms; the scaled product wraps with it, as
    // (t mod 2^32) * scale = t * scale (mod 2^32).
    return static_cast<uint32_t>(timeGetTime() * platform_time_scale());
}

void sleep_ms(uint32_t ms) {
    if (ms == 0) return;
    // Sleep counts whole milliseconds: the scaled time is rounded, at least 1.
    uint32_t scale = platform_time_scale();
    uint64_t real = (static_cast<uint64_t>(ms) * 2u + scale) / (2u * scale);
    Sleep(real == 0 ? 1 : static_cast<DWORD>(real));
}

UtcTime utc_now() {
    SYSTEMTIME st;
    GetSystemTime(&st);
    UtcTime u;
    u.year = st.wYear;
    u.month = static_cast<uint8_t>(st.wMonth);
    u.day = static_cast<uint8_t>(st.wDay);
    u.hour = static_cast<uint8_t>(st.wHour);
    u.minute = static_cast<uint8_t>(st.wMinute);
    u.second = static_cast<uint8_t>(st.wSecond);
    return u;
}

bool secure_random(void* out, size_t n) {
    uint8_t* p = static_cast<uint8_t*>(out);
    while (n > 0) {
        ULONG chunk = n > 0x10000000u ? 0x10000000u : static_cast<ULONG>(n);
        if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, p, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
            return false;
        p += chunk;
        n -= chunk;
    }
    return true;
}

void secure_wipe(void* p, size_t n) { SecureZeroMemory(p, n); }

bool file_replace(const char* from, const char* to) {
    // rename fails on Windows when the target exists.
    return MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

void current_folder(char* out, size_t out_size) {
    if (out_size == 0) return;
    DWORD n = GetCurrentDirectoryA(static_cast<DWORD>(out_size > 0xFFFF ? 0xFFFF : out_size), out);
    if (n == 0 || n >= out_size) snprintf(out, out_size, ".");
}

namespace {

// The system's wording of an error number of the Windows API, without the
// line end it carries.
void windows_reason(char* out, size_t out_size, DWORD error) {
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             error, 0, out, static_cast<DWORD>(out_size), nullptr);
    if (n == 0) {
        snprintf(out, out_size, "error %lu", static_cast<unsigned long>(error));
        return;
    }
    while (n > 0 && (out[n - 1] == '\n' || out[n - 1] == '\r' || out[n - 1] == ' ' || out[n - 1] == '.'))
        out[--n] = '\0';
}

}  // namespace

FILE* file_open_regular(const char* path, uint64_t* size_out, char reason[FILE_REASON_SIZE]) {
    reason[0] = '\0';
    const DWORD attributes = GetFileAttributesA(path);
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        snprintf(reason, FILE_REASON_SIZE, "a folder, not a file");
        return nullptr;
    }
    // Opening does not wait on Windows (a pipe's open connects or fails at
    // once); reading a device or a pipe would, so the kind is looked at first.
    HANDLE h = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        windows_reason(reason, FILE_REASON_SIZE, GetLastError());
        return nullptr;
    }
    const DWORD type = GetFileType(h);
    LARGE_INTEGER size;
    if (type != FILE_TYPE_DISK || !GetFileSizeEx(h, &size)) {
        snprintf(reason, FILE_REASON_SIZE, "%s",
                 type == FILE_TYPE_CHAR   ? "a device (such as NUL or CON), not a regular file"
                 : type == FILE_TYPE_PIPE ? "a named pipe, not a regular file"
                                          : "not a regular file");
        CloseHandle(h);
        return nullptr;
    }
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDONLY | _O_BINARY);
    if (fd < 0) {
        snprintf(reason, FILE_REASON_SIZE, "cannot be opened");
        CloseHandle(h);
        return nullptr;
    }
    FILE* f = _fdopen(fd, "rb");
    if (!f) {
        snprintf(reason, FILE_REASON_SIZE, "cannot be opened");
        _close(fd);  // closes the handle too
        return nullptr;
    }
    *size_out = static_cast<uint64_t>(size.QuadPart);
    return f;
}

void net_error_text(char* out, size_t out_size) {
    if (out_size == 0) return;
    windows_reason(out, out_size, static_cast<DWORD>(WSAGetLastError()));
}

// ---- client channel ----

SocketHandle tcp_listen_steps(uint16_t port, int backlog, TcpListenFailure* failure_out) {
    *failure_out = TCP_LISTEN_OK;
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) {
        *failure_out = TCP_LISTEN_NO_SOCKET;
        return INVALID_SOCKET_HANDLE;
    }
    // No address option: Windows binds a listener over connections of an
    // earlier run in TIME_WAIT by itself (what SO_REUSEADDR is for on Linux),
    // whereas SO_REUSEADDR there lets a second socket share the port, and
    // SO_EXCLUSIVEADDRUSE can refuse the bind while the previous listener's
    // accepted connections linger, as after a self-update's restart.
    NetAddress any = {0, port};
    sockaddr_in sa = to_sockaddr(&any);
    if (bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        *failure_out = TCP_LISTEN_NO_BIND;
        close_keeping_error(s);
        return INVALID_SOCKET_HANDLE;
    }
    if (listen(s, backlog) != 0) {
        *failure_out = TCP_LISTEN_NO_LISTEN;
        close_keeping_error(s);
        return INVALID_SOCKET_HANDLE;
    }
    return ours(s);
}

SocketHandle tcp_accept_next(SocketHandle listener, NetAddress* peer, bool* none_waiting) {
    *none_waiting = false;
    for (;;) {
        sockaddr_in sa;
        int len = sizeof sa;
        SOCKET s = accept(os(listener), reinterpret_cast<sockaddr*>(&sa), &len);
        if (s != INVALID_SOCKET) {
            // An accepted socket takes the listener's mode; said once more
            // all the same, since a send that would block must fail.
            if (!set_blocking(s, false)) {
                closesocket(s);
                return INVALID_SOCKET_HANDLE;
            }
            if (peer) from_sockaddr(&sa, peer);
            return ours(s);
        }
        const int error = WSAGetLastError();
        if (error == WSAEWOULDBLOCK) {
            *none_waiting = true;
            return INVALID_SOCKET_HANDLE;
        }
        // Reset before it was taken, or interrupted: the next one.
        if (error == WSAECONNRESET || error == WSAEINTR) continue;
        return INVALID_SOCKET_HANDLE;
    }
}

// Winsock has no filter on a listening socket: every connection reaches
// the queue and is refused there.
ListenerDropResult tcp_listener_drop_from(SocketHandle, const uint32_t*, uint32_t* count,
                                          int* error_out) {
    // Winsock listeners have no filter: such hosts are taken and refused.
    *error_out = *count == 0 ? 0 : WSAEOPNOTSUPP;
    return *count == 0 ? LISTENER_DROP_SET : LISTENER_DROP_UNAVAILABLE;
}

// ---- game-server monitor ----

SocketHandle udp_bind_steps(uint16_t port, NetAddress* bound_out, UdpBindFailure* failure_out) {
    *failure_out = UDP_BIND_OK;
    SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (s == INVALID_SOCKET) {
        *failure_out = UDP_BIND_NO_SOCKET;
        return INVALID_SOCKET_HANDLE;
    }
    BOOL off = FALSE;
    DWORD returned = 0;
    WSAIoctl(s, SIO_UDP_CONNRESET, &off, sizeof off, nullptr, 0, &returned, nullptr, nullptr);
    NetAddress any = {0, port};
    sockaddr_in sa = to_sockaddr(&any);
    if (bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        *failure_out = UDP_BIND_NO_BIND;
        close_keeping_error(s);
        return INVALID_SOCKET_HANDLE;
    }
    SocketHandle bound = ours(s);
    if (bound_out && bound != INVALID_SOCKET_HANDLE) net_local_address(bound, bound_out);
    return bound;
}

// ---- test equipment ----

SocketHandle tcp_connect_from(const NetAddress* from, const NetAddress* to, uint32_t timeout_ms) {
    // Windows, like Linux, routes all of 127.0.0.0/8 to loopback.
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return INVALID_SOCKET_HANDLE;
    sockaddr_in local = to_sockaddr(from);
    if (bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        closesocket(s);
        return INVALID_SOCKET_HANDLE;
    }
    return connect_within(s, to, timeout_ms);
}

// ---- status page ----

SocketHandle tcp_listen_at(uint32_t ip, uint16_t port, int backlog) {
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return INVALID_SOCKET_HANDLE;
    NetAddress at = {ip, port};
    sockaddr_in sa = to_sockaddr(&at);
    u_long nonblocking = 1;
    if (bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(s, backlog) != 0 ||
        ioctlsocket(s, FIONBIO, &nonblocking) != 0) {
        closesocket(s);
        return INVALID_SOCKET_HANDLE;
    }
    return ours(s);
}

uint64_t thread_cpu_ns() {
    FILETIME created, exited, kernel, user;
    if (!GetThreadTimes(GetCurrentThread(), &created, &exited, &kernel, &user)) return 0;
    // FILETIME counts 100 ns units.
    uint64_t k = (static_cast<uint64_t>(kernel.dwHighDateTime) << 32) | kernel.dwLowDateTime;
    uint64_t u = (static_cast<uint64_t>(user.dwHighDateTime) << 32) | user.dwLowDateTime;
    return (k + u) * 100u;
}

int64_t utc_seconds() {
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    uint64_t t = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    // 100 ns units since 1601-01-01; the Unix epoch is 11644473600 s later.
    return static_cast<int64_t>(t / 10000000u) - 11644473600LL;
}

int32_t utc_offset_seconds(int64_t utc) {
    // The zone's bias now (with daylight saving as it stands today).
    (void)utc;
    TIME_ZONE_INFORMATION zone;
    DWORD kind = GetTimeZoneInformation(&zone);
    if (kind == TIME_ZONE_ID_INVALID) return 0;
    LONG bias = zone.Bias + (kind == TIME_ZONE_ID_DAYLIGHT ? zone.DaylightBias : zone.StandardBias);
    return static_cast<int32_t>(-bias * 60);
}

uint64_t process_resident_bytes() {
    PROCESS_MEMORY_COUNTERS counters;
    if (!K32GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) return 0;
    return counters.WorkingSetSize;
}

uint32_t process_open_files() {
    DWORD handles = 0;
    if (!GetProcessHandleCount(GetCurrentProcess(), &handles)) return 0;
    return handles;
}
