// POSIX (Linux) implementation of the platform layer.
#include "platform/platform.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/filter.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <new>

namespace {

// Wraps Linux sockets, epoll, clocks and file calls behind the platform functions. Addresses are
// in host order outside and pass through to_sockaddr and from_sockaddr on the way to and from the
// kernel, while io_result turns transfer results into a count or a NetIoResult. Functions that
// open a socket close it again on each later failure, so a caller gets either a usable handle or
// INVALID_SOCKET_HANDLE. A ReadySet is created, filled, polled or waited on, and destroyed by its
// owner; waits in server time are divided by the shared time scale.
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

// Reads errno, so it must directly follow the system call. A result of 0 passes through and equals
// NET_CLOSED; on a UDP socket it can also be an empty datagram.
int io_result(ssize_t r) {
    if (r >= 0) return static_cast<int>(r);
    if (errno == EAGAIN || errno == EWOULDBLOCK) return NET_WOULD_BLOCK;
    return NET_ERROR;
}

}  // namespace

bool net_startup() { return true; }

void net_cleanup() {}

SocketHandle tcp_listen(uint16_t port, int backlog, int* error_out) {
    TcpListenFailure failure;
    SocketHandle s = tcp_listen_steps(port, backlog, &failure);
    // The caller gets the error number instead of the failing step, and 0 on success; error_out
    // may be null.
    if (error_out) *error_out = s == INVALID_SOCKET_HANDLE ? errno : 0;
    return s;
}

SocketHandle tcp_accept(SocketHandle listener, NetAddress* peer) {
    sockaddr_in sa;
    socklen_t len = sizeof sa;
    // On Linux the new socket does not inherit non-blocking mode from the listener, so it starts
    // out blocking.
    int s = accept4(listener, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_CLOEXEC);
    if (s < 0) return INVALID_SOCKET_HANDLE;
    if (peer) from_sockaddr(&sa, peer);
    return s;
}

// Connects in non-blocking mode so that poll can bound the wait, then restores the saved flags, so
// the caller gets a blocking socket.
SocketHandle tcp_connect(const NetAddress* to, uint32_t timeout_ms) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return INVALID_SOCKET_HANDLE;
    int flags = fcntl(s, F_GETFL, 0);
    if (flags < 0 || fcntl(s, F_SETFL, flags | O_NONBLOCK) != 0) {
        close(s);
        return INVALID_SOCKET_HANDLE;
    }
    sockaddr_in sa = to_sockaddr(to);
    int r = connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    // EINPROGRESS is the normal answer of a non-blocking connect; any other error is final. When
    // connect succeeds at once, the wait below is skipped.
    if (r != 0 && errno != EINPROGRESS) {
        close(s);
        return INVALID_SOCKET_HANDLE;
    }
    if (r != 0) {
        // The socket becomes writable when the attempt ends, whether it worked or not; SO_ERROR
        // below tells which.
        pollfd p = {s, POLLOUT, 0};
        uint32_t scale = platform_time_scale();
        // Server milliseconds become real ones: 5000 at scale 10 waits 500.
        int wait = static_cast<int>(timeout_ms / (scale ? scale : 1));
        // Anything but 1 is a time-out (0) or a failed poll (-1).
        if (poll(&p, 1, wait) != 1) {
            close(s);
            return INVALID_SOCKET_HANDLE;
        }
        int err = 0;
        socklen_t len = sizeof err;
        // A failed query tells nothing about the connection: not connected.
        if (getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
            close(s);
            return INVALID_SOCKET_HANDLE;
        }
    }
    if (fcntl(s, F_SETFL, flags) != 0) {
        close(s);
        return INVALID_SOCKET_HANDLE;
    }
    return s;
}

int net_send(SocketHandle s, const void* data, size_t n) {
    // Without MSG_NOSIGNAL, sending to a peer that has closed would raise SIGPIPE, which ends the
    // process by default. Fewer than n bytes may be taken.
    return io_result(send(s, data, n, MSG_NOSIGNAL));
}

int net_recv(SocketHandle s, void* out, size_t n) { return io_result(recv(s, out, n, 0)); }

int udp_send_to(SocketHandle s, const NetAddress* to, const void* data, size_t n) {
    sockaddr_in sa = to_sockaddr(to);
    return io_result(sendto(s, data, n, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&sa), sizeof sa));
}

// A datagram longer than n is cut to n bytes and its rest is lost, so the buffer must fit the
// largest one expected.
int udp_recv_from(SocketHandle s, void* out, size_t n, NetAddress* from) {
    sockaddr_in sa;
    socklen_t len = sizeof sa;
    memset(&sa, 0, sizeof sa);
    ssize_t r = recvfrom(s, out, n, 0, reinterpret_cast<sockaddr*>(&sa), &len);
    // A connected socket reports the port-unreachable answer to an earlier
    // send once; the receive that reported it took nothing, so try again.
    if (r < 0 && errno == ECONNREFUSED) {
        // recvfrom overwrites len, so it has to hold the full size again before the second call.
        len = sizeof sa;
        r = recvfrom(s, out, n, 0, reinterpret_cast<sockaddr*>(&sa), &len);
    }
    if (r >= 0 && from) from_sockaddr(&sa, from);
    return io_result(r);
}

// Sends nothing: for UDP, connect only records the peer, so success does not show that anyone is
// there.
bool udp_connect(SocketHandle s, const NetAddress* to) {
    sockaddr_in sa = to_sockaddr(to);
    return connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
}

bool net_set_nonblocking(SocketHandle s) {
    // The present flags are read first so that setting O_NONBLOCK keeps the others.
    int flags = fcntl(s, F_GETFL, 0);
    return flags >= 0 && fcntl(s, F_SETFL, flags | O_NONBLOCK) == 0;
}

void net_close(SocketHandle s) {
    if (s != INVALID_SOCKET_HANDLE) close(s);
}

void net_close_reset(SocketHandle s) {
    if (s == INVALID_SOCKET_HANDLE) return;
    // Linger on with zero seconds makes close drop unsent data and send a reset, so no TIME_WAIT
    // state remains.
    linger reset = {1, 0};
    setsockopt(s, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    close(s);
}

bool net_local_address(SocketHandle s, NetAddress* out) {
    sockaddr_in sa;
    socklen_t len = sizeof sa;
    if (getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return false;
    from_sockaddr(&sa, out);
    return true;
}

int net_poll(const SocketHandle* handles, size_t count, uint8_t* readable, uint8_t* failed,
             int timeout_ms) {
    // poll(), never select(): descriptors above FD_SETSIZE must not reach an fd_set.
    constexpr size_t kMaxPoll = 256;
    // The array below lives on the stack with a fixed size. More handles are refused with -1
    // before either output is written.
    if (count > kMaxPoll) return -1;
    pollfd fds[kMaxPoll];
    for (size_t i = 0; i < count; i++) {
        // poll ignores negative descriptors, so an INVALID_SOCKET_HANDLE entry is harmless and
        // ends up neither readable nor failed.
        fds[i].fd = handles[i];
        fds[i].events = POLLIN;
        fds[i].revents = 0;
    }
    int r = poll(fds, count, timeout_ms);
    if (r < 0) return -1;
    for (size_t i = 0; i < count; i++) {
        // A hang-up is readable: the next receive reports the close.
        if (readable) readable[i] = (fds[i].revents & (POLLIN | POLLHUP)) ? 1 : 0;
        // POLLNVAL marks a handle that is not open; it counts as failed.
        if (failed) failed[i] = (fds[i].revents & (POLLERR | POLLNVAL)) ? 1 : 0;
    }
    return r;
}

// count follows the kernel's registrations and changes only when epoll_ctl succeeds; it enforces
// READY_SET_CAPACITY.
struct ReadySet {
    int epoll_fd;
    size_t count;
};

ReadySet* ready_set_create() {
    int fd = epoll_create1(EPOLL_CLOEXEC);
    if (fd < 0) return nullptr;
    ReadySet* set = new (std::nothrow) ReadySet{fd, 0};
    // Without the object nobody would own the descriptor, so it is closed before null is returned.
    if (!set) close(fd);
    return set;
}

void ready_set_destroy(ReadySet* set) {
    if (!set) return;
    close(set->epoll_fd);
    delete set;
}

bool ready_set_add(ReadySet* set, SocketHandle s, uint64_t tag) {
    if (s == INVALID_SOCKET_HANDLE || set->count >= READY_SET_CAPACITY) return false;
    epoll_event ev;
    memset(&ev, 0, sizeof ev);
    // EPOLLRDHUP adds the peer's half close; errors and full hang-ups are reported without being
    // asked for.
    ev.events = EPOLLIN | EPOLLRDHUP;  // level-triggered
    ev.data.u64 = tag;
    // A socket already in the set is refused by the kernel with EEXIST, and the count stays as it
    // was.
    if (epoll_ctl(set->epoll_fd, EPOLL_CTL_ADD, s, &ev) != 0) return false;
    set->count++;
    return true;
}

void ready_set_remove(ReadySet* set, SocketHandle s) {
    if (s == INVALID_SOCKET_HANDLE) return;
    epoll_event ev;  // ignored by the kernel, but must not be null before 2.6.9
    memset(&ev, 0, sizeof ev);
    // An unknown handle fails and leaves the count alone. So would one closed beforehand, which is
    // why removal comes first: otherwise its place would stay counted.
    if (epoll_ctl(set->epoll_fd, EPOLL_CTL_DEL, s, &ev) == 0) set->count--;
}

namespace {

// One event can set both flags, for instance when an error arrives while data still waits. out
// needs room for count entries.
void take_events(const epoll_event* evs, int count, ReadyEvent* out) {
    for (int i = 0; i < count; i++) {
        // A hang-up is readable: the next receive reports the close.
        out[i].tag = evs[i].data.u64;
        out[i].readable = (evs[i].events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP)) ? 1 : 0;
        out[i].failed = (evs[i].events & EPOLLERR) ? 1 : 0;
    }
}

// Keeps the kernel within the callers' event arrays, which hold READY_SET_CAPACITY entries.
// Callers sort out max <= 0 first, because epoll refuses it.
int clamp_events(int max) {
    return max > static_cast<int>(READY_SET_CAPACITY) ? static_cast<int>(READY_SET_CAPACITY) : max;
}

}  // namespace

int ready_set_poll(ReadySet* set, ReadyEvent* out, int max) {
    // One call only: a second level-triggered wait could hand out the same
    // sockets again.
    epoll_event evs[READY_SET_CAPACITY];
    if (max <= 0) return 0;
    max = clamp_events(max);
    int r;
    do {
        // Retrying after a signal costs no extra time, as the wait is zero.
        r = epoll_wait(set->epoll_fd, evs, max, 0);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return -1;
    take_events(evs, r, out);
    return r;
}

int ready_set_wait(ReadySet* set, ReadyEvent* out, int max, uint32_t ms) {
    epoll_event evs[READY_SET_CAPACITY];
    if (max <= 0) {
        // Nothing can be reported without room in out, but the pause is still kept so that a
        // calling loop does not spin.
        sleep_ms(ms);
        return -1;
    }
    max = clamp_events(max);
    // The same real pause as sleep_ms, to the microsecond.
    uint64_t real_us = static_cast<uint64_t>(ms) * 1000u / platform_time_scale();
    // Split into seconds and nanoseconds: 2500 ms at scale 2 is 1250000 us, so 1 s and 250000000
    // ns.
    timespec ts = {static_cast<time_t>(real_us / 1000000u), static_cast<long>((real_us % 1000000u) * 1000u)};
    // Takes nanoseconds, so short scaled pauses survive: 1 ms at scale 10 is 100 us, which
    // epoll_wait could not express in whole milliseconds.
    int r = epoll_pwait2(set->epoll_fd, evs, max, &ts, nullptr);
    // Other errors, a signal among them, return at once without a retry, which would start the
    // whole pause again.
    if (r < 0) {
        // A kernel without the nanosecond wait: the plain pause.
        if (errno == ENOSYS) sleep_ms(ms);
        return -1;
    }
    take_events(evs, r, out);
    return r;
}

bool parse_dotted_ipv4(const char* text, uint32_t* ip_out) {
    in_addr a;
    // inet_pton wants all four decimal parts, so a short form such as "10.1" is refused; *ip_out
    // is then left unchanged.
    if (inet_pton(AF_INET, text, &a) != 1) return false;
    *ip_out = ntohl(a.s_addr);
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

uint64_t tick_ms_wide() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    uint64_t ms = static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
    return ms * platform_time_scale();
}

uint32_t tick_ms() {
    timespec ts;
    // The monotonic clock is unaffected by changes to the system time.
    clock_gettime(CLOCK_MONOTONIC, &ts);
    uint64_t ms = static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
    // Multiplied in 64 bits, then cut to the low 32: 4294967301 comes out as 5. At scale 1 that
    // happens about every 49.7 days, at scale 10 about every 5, so compare ticks by difference.
    return static_cast<uint32_t>(ms * platform_time_scale());
}

void sleep_ms(uint32_t ms) {
    if (ms == 0) return;
    uint64_t real_us = static_cast<uint64_t>(ms) * 1000u / platform_time_scale();
    // A non-zero request never rounds down to no sleep: 1 ms at scale 2000 gives 0 us and becomes
    // 1.
    if (real_us == 0) real_us = 1;
    timespec ts = {static_cast<time_t>(real_us / 1000000u), static_cast<long>((real_us % 1000000u) * 1000u)};
    // nanosleep writes the unslept rest back into ts, so after a signal only the remainder is
    // slept.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

UtcTime utc_now() {
    time_t t = time(nullptr);
    tm parts;
    gmtime_r(&t, &parts);
    UtcTime u;
    // tm_year counts from 1900 and tm_mon from 0: 125 and 0 mean January 2025.
    u.year = static_cast<uint16_t>(parts.tm_year + 1900);
    u.month = static_cast<uint8_t>(parts.tm_mon + 1);
    u.day = static_cast<uint8_t>(parts.tm_mday);
    u.hour = static_cast<uint8_t>(parts.tm_hour);
    u.minute = static_cast<uint8_t>(parts.tm_min);
    u.second = static_cast<uint8_t>(parts.tm_sec);
    return u;
}

bool secure_random(void* out, size_t n) {
    uint8_t* p = static_cast<uint8_t*>(out);
    while (n > 0) {
        // getrandom may deliver fewer bytes than asked, so the loop moves on by what it got. On
        // false, part of the buffer may already be filled and must not be used.
        ssize_t r = getrandom(p, n, 0);
        if (r < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

void secure_wipe(void* p, size_t n) { explicit_bzero(p, n); }

// rename replaces the target atomically but only within one file system, so both paths must be on
// the same one.
bool file_replace(const char* from, const char* to) { return rename(from, to) == 0; }

void current_folder(char* out, size_t out_size) {
    if (out_size == 0) return;
    // getcwd also fails when the path does not fit in out_size, and "." is given then too.
    if (!getcwd(out, out_size)) snprintf(out, out_size, ".");
}

namespace {

void system_reason(char* out, size_t out_size, int error) {
    // The GNU form: the text may be a static one rather than out.
    char buffer[FILE_REASON_SIZE];
    const char* text = strerror_r(error, buffer, sizeof buffer);
    snprintf(out, out_size, "%s", text);
}

// Why a file of this kind is not read; null for a regular file.
const char* kind_refusal(mode_t mode) {
    if (S_ISREG(mode)) return nullptr;
    if (S_ISDIR(mode)) return "a folder, not a file";
    if (S_ISFIFO(mode)) return "a named pipe (FIFO), not a regular file";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device, not a regular file";
    if (S_ISSOCK(mode)) return "a socket, not a regular file";
    return "not a regular file";
}

}  // namespace

FILE* file_open_regular(const char* path, uint64_t* size_out, char reason[FILE_REASON_SIZE]) {
    reason[0] = '\0';
    // A look before the open keeps devices from being opened at all; the
    // look at the opened file below decides.
    struct stat st;
    if (stat(path, &st) != 0) {
        system_reason(reason, FILE_REASON_SIZE, errno);
        return nullptr;
    }
    if (const char* refusal = kind_refusal(st.st_mode)) {
        snprintf(reason, FILE_REASON_SIZE, "%s", refusal);
        return nullptr;
    }
    // Without waiting: a file swapped for a pipe after the look opens at once.
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        system_reason(reason, FILE_REASON_SIZE, errno);
        return nullptr;
    }
    if (fstat(fd, &st) != 0 || kind_refusal(st.st_mode)) {
        const char* refusal = kind_refusal(st.st_mode);
        snprintf(reason, FILE_REASON_SIZE, "%s", refusal ? refusal : "not a regular file");
        close(fd);
        return nullptr;
    }
    // A regular file's reads never wait: back to plain reads.
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    FILE* f = fdopen(fd, "rb");
    if (!f) {
        system_reason(reason, FILE_REASON_SIZE, errno);
        close(fd);
        return nullptr;
    }
    *size_out = static_cast<uint64_t>(st.st_size);
    return f;
}

void net_error_text(char* out, size_t out_size) {
    if (out_size == 0) return;
    system_reason(out, out_size, errno);
}

// ---- client channel ----

SocketHandle tcp_listen_steps(uint16_t port, int backlog, TcpListenFailure* failure_out) {
    *failure_out = TCP_LISTEN_OK;
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        *failure_out = TCP_LISTEN_NO_SOCKET;
        return INVALID_SOCKET_HANDLE;
    }
    int one = 1;
    // Lets a restarted server bind its port while old connections linger in TIME_WAIT. The result
    // is not checked, as bind decides whether the port can be had.
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    NetAddress any = {0, port};
    sockaddr_in sa = to_sockaddr(&any);
    if (bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        *failure_out = TCP_LISTEN_NO_BIND;
        close(s);
        return INVALID_SOCKET_HANDLE;
    }
    if (listen(s, backlog) != 0) {
        *failure_out = TCP_LISTEN_NO_LISTEN;
        close(s);
        return INVALID_SOCKET_HANDLE;
    }
    return s;
}

SocketHandle tcp_accept_next(SocketHandle listener, NetAddress* peer, bool* none_waiting) {
    *none_waiting = false;
    // Each turn takes one queued connection or learns why not. The listener must be non-blocking,
    // or an empty queue would hold the thread in accept4.
    for (;;) {
        sockaddr_in sa;
        socklen_t len = sizeof sa;
        int s =
            accept4(listener, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (s >= 0) {
            if (peer) from_sockaddr(&sa, peer);
            return s;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            *none_waiting = true;
            return INVALID_SOCKET_HANDLE;
        }
        // Gone before it was taken, or interrupted: the next one.
        if (errno == ECONNABORTED || errno == EINTR || errno == EPROTO) continue;
        // Other failures, such as running out of descriptors, end the call with *none_waiting
        // still false, so the caller can tell them from an empty queue.
        return INVALID_SOCKET_HANDLE;
    }
}

namespace {

bool detach_listener_filter(int listener) {
    int none = 0;
    return setsockopt(listener, SOL_SOCKET, SO_DETACH_FILTER, &none, sizeof none) == 0 ||
           errno == ENOENT;
}

// The program: the IPv4 source address loaded once, then one compare per
// listed address. A compare that matches jumps to a drop shared by up to
// FILTER_CHUNK compares (a jump reaches 255 instructions at most), and the
// compares' values stay below 2^31: the system turns a compare with a larger
// one into two instructions, so the addresses with the top bit set are
// compared in a block of their own with that bit cleared. The kernel's
// charge for the program, which counts against the socket option memory,
// is then about 8 bytes an address.
constexpr uint32_t FILTER_CHUNK = 250;
constexpr uint32_t FILTER_MAX_INSNS = LISTENER_DROP_MAX + 3 * (LISTENER_DROP_MAX / FILTER_CHUNK + 2) + 4;
static_assert(FILTER_MAX_INSNS <= BPF_MAXINSNS, "the filter fits the system's program limit");

// One block: the compares with the value of every listed address whose top
// bit is `top`, in chunks that each end in a jump past their drop.
uint32_t emit_filter_block(sock_filter* program, uint32_t at, const uint32_t* ips, uint32_t count,
                           bool top) {
    uint32_t in_chunk = 0;
    uint32_t chunk_start = at;
    for (uint32_t i = 0; i <= count; i++) {
        const bool last = i == count;
        if (!last && ((ips[i] & 0x80000000u) != 0) != top) continue;
        if (!last) {
            program[at++] = sock_filter{BPF_JMP | BPF_JEQ | BPF_K, 0, 0, ips[i] & 0x7FFFFFFFu};
            in_chunk++;
        }
        if (in_chunk == FILTER_CHUNK || (last && in_chunk > 0)) {
            // Each compare of the chunk jumps to the drop behind it.
            for (uint32_t k = 0; k < in_chunk; k++)
                program[chunk_start + k].jt = static_cast<uint8_t>(in_chunk - k);
            program[at++] = sock_filter{BPF_JMP | BPF_JA, 0, 0, 1};
            program[at++] = sock_filter{BPF_RET | BPF_K, 0, 0, 0};  // drop
            in_chunk = 0;
            chunk_start = at;
        }
    }
    program[at++] = sock_filter{BPF_RET | BPF_K, 0, 0, 0xFFFFFFFFu};  // keep all of it
    return at;
}

bool attach_listener_filter(int listener, const uint32_t* ips, uint32_t count) {
    static_assert(sizeof(sock_filter) * FILTER_MAX_INSNS <= 20000, "the program fits the stack");
    sock_filter program[FILTER_MAX_INSNS];
    program[0] = sock_filter{BPF_LD | BPF_W | BPF_ABS, 0, 0, static_cast<uint32_t>(SKF_NET_OFF + 12)};
    // Top bit set: on to the next instruction, which clears it; else past
    // that block, with a jump as long as it takes.
    program[1] = sock_filter{BPF_JMP | BPF_JSET | BPF_K, 1, 0, 0x80000000u};
    program[3] = sock_filter{BPF_ALU | BPF_AND | BPF_K, 0, 0, 0x7FFFFFFFu};
    const uint32_t low_start = emit_filter_block(program, 4, ips, count, true);
    program[2] = sock_filter{BPF_JMP | BPF_JA, 0, 0, low_start - 3};
    const uint32_t length = emit_filter_block(program, low_start, ips, count, false);
    sock_fprog filter = {static_cast<unsigned short>(length), program};
    return setsockopt(listener, SOL_SOCKET, SO_ATTACH_FILTER, &filter, sizeof filter) == 0;
}

// The errors that mean the system has no socket filter or forbids it
// (a locked filter, a seccomp policy); anything else may pass.
bool filter_unavailable(int error) {
    return error == EINVAL || error == ENOPROTOOPT || error == EPERM;
}

}  // namespace

ListenerDropResult tcp_listener_drop_from(SocketHandle listener, const uint32_t* ips,
                                          uint32_t* count, int* error_out) {
    *error_out = 0;
    if (*count > LISTENER_DROP_MAX) {
        *error_out = EINVAL;
        return LISTENER_DROP_FAILED;
    }
    if (*count == 0) {
        if (detach_listener_filter(listener)) return LISTENER_DROP_SET;
        *error_out = errno;
        return filter_unavailable(errno) ? LISTENER_DROP_UNAVAILABLE : LISTENER_DROP_FAILED;
    }
    if (attach_listener_filter(listener, ips, *count)) return LISTENER_DROP_SET;
    if (errno != ENOMEM) {
        *error_out = errno;
        return filter_unavailable(errno) ? LISTENER_DROP_UNAVAILABLE : LISTENER_DROP_FAILED;
    }
    // The old filter and the new one do not fit side by side: the new one
    // alone, for the moment it takes; then the most of it that fits alone.
    if (!detach_listener_filter(listener)) {
        *error_out = errno;
        return filter_unavailable(errno) ? LISTENER_DROP_UNAVAILABLE : LISTENER_DROP_FAILED;
    }
    for (uint32_t n = *count; n > 0; n = n * 3 / 4) {
        if (attach_listener_filter(listener, ips, n)) {
            *count = n;
            return LISTENER_DROP_SET;
        }
        if (errno != ENOMEM) break;
    }
    *error_out = errno;
    return filter_unavailable(errno) ? LISTENER_DROP_UNAVAILABLE : LISTENER_DROP_FAILED;
}

// ---- game-server monitor ----

SocketHandle udp_bind_steps(uint16_t port, NetAddress* bound_out, UdpBindFailure* failure_out) {
    *failure_out = UDP_BIND_OK;
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        *failure_out = UDP_BIND_NO_SOCKET;
        return INVALID_SOCKET_HANDLE;
    }
    NetAddress any = {0, port};
    sockaddr_in sa = to_sockaddr(&any);
    if (bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        *failure_out = UDP_BIND_NO_BIND;
        close(s);
        return INVALID_SOCKET_HANDLE;
    }
    // Read back after bind, because with port 0 only the system knows which port it picked.
    if (bound_out) net_local_address(s, bound_out);
    return s;
}

// ---- test equipment ----

SocketHandle tcp_connect_from(const NetAddress* from, const NetAddress* to, uint32_t timeout_ms) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return INVALID_SOCKET_HANDLE;
    sockaddr_in local = to_sockaddr(from);
    sockaddr_in sa = to_sockaddr(to);
    // The send time-out bounds the connect; it is cleared again afterwards.
    uint32_t scale = platform_time_scale();
    uint32_t wait_ms = timeout_ms / (scale ? scale : 1);
    // A send time-out of zero means no limit, so a wait that scales down to 0 is raised to 1 ms.
    if (wait_ms == 0) wait_ms = 1;
    timeval limit = {static_cast<time_t>(wait_ms / 1000), static_cast<suseconds_t>(wait_ms % 1000 * 1000)};
    timeval none = {0, 0};
    // The order matters: the local address and the limit must be set before connect, and the limit
    // is lifted only once connected so that later sends are not bound by it. The first failing
    // step skips the rest.
    if (bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0 ||
        connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none) != 0) {
        close(s);
        return INVALID_SOCKET_HANDLE;
    }
    return s;
}

// ---- status page ----

SocketHandle tcp_listen_at(uint32_t ip, uint16_t port, int backlog) {
    // Non-blocking from creation, so accepting on an empty queue returns at once.
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0) return INVALID_SOCKET_HANDLE;
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    NetAddress at = {ip, port};
    sockaddr_in sa = to_sockaddr(&at);
    if (bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(s, backlog) != 0) {
        close(s);
        return INVALID_SOCKET_HANDLE;
    }
    return s;
}

uint64_t thread_cpu_ns() {
    timespec ts;
    if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) != 0) return 0;
    // Widened to 64 bits before multiplying; in 32 bits, 5 s of CPU time would already overflow.
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

int64_t utc_seconds() { return static_cast<int64_t>(time(nullptr)); }

int32_t utc_offset_seconds(int64_t utc) {
    time_t t = static_cast<time_t>(utc);
    struct tm local;
    if (!localtime_r(&t, &local)) return 0;
    return static_cast<int32_t>(local.tm_gmtoff);
}

uint64_t process_resident_bytes() {
    // The second field of statm: resident pages.
    int fd = open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char text[128];
    ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0) return 0;
    text[n] = '\0';
    unsigned long long size = 0, resident = 0;
    if (sscanf(text, "%llu %llu", &size, &resident) != 2) return 0;
    long page = sysconf(_SC_PAGESIZE);
    return resident * static_cast<uint64_t>(page > 0 ? page : 4096);
}

uint32_t process_open_files() {
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return 0;
    uint32_t n = 0;
    while (struct dirent* e = readdir(dir))
        if (e->d_name[0] != '.') n++;
    closedir(dir);
    // The directory's own descriptor was counted too.
    return n > 0 ? n - 1 : 0;
}
