// Platform layer: the only code that calls the operating system.
// Owns: socket handles, TCP/UDP primitives, readiness tests, address
// conversion and host lookup, the tick clock with the test time scale,
// sleeping, UTC time, the secure random source and secure wiping.
// Threads: every function may be called from any thread; the time scale is
// set once by initialize before any other thread starts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// A socket handle; INVALID_SOCKET_HANDLE marks a closed or failed socket.
// 32 bits hold a Linux descriptor and a Windows SOCKET (a pointer-sized
// handle with 32 significant bits, on x86_64 too; its INVALID_SOCKET, all
// ones, is -1 here).
typedef int32_t SocketHandle;
constexpr SocketHandle INVALID_SOCKET_HANDLE = -1;

// An IPv4 endpoint in host byte order (10.0.0.5 is 0x0A000005).
struct NetAddress {
    uint32_t ip;
    uint16_t port;
};

// Results of net_send / net_recv / udp_* besides a byte count.
enum NetIoResult : int {
    NET_CLOSED = 0,        // orderly close by the peer (receive only)
    NET_ERROR = -1,        // hard error: the socket is unusable
    NET_WOULD_BLOCK = -2,  // non-blocking socket has nothing to give or take now
};

// Calendar time in UTC.
struct UtcTime {
    uint16_t year;
    uint8_t month;   // 1..12
    uint8_t day;     // 1..31
    uint8_t hour;    // 0..23
    uint8_t minute;  // 0..59
    uint8_t second;  // 0..60
};

// Each operation below is defined in platform_posix.cpp (Linux) and in
// platform_win32.cpp (Windows); error numbers are errno there and
// WSAGetLastError here.

// ---- sockets ----

// Starts the system's sockets for this caller (Windows Sockets 2.0; nothing
// to do on Linux). False when they cannot be used. Each successful start is
// ended by one net_cleanup, after the last socket of that caller is closed.
bool net_startup();
void net_cleanup();

// Listening TCP socket on every local interface. Returns INVALID_SOCKET_HANDLE
// and leaves the reason in *error_out (an OS error number) when it fails.
SocketHandle tcp_listen(uint16_t port, int backlog, int* error_out);
// Accepts one waiting connection; the peer address goes to *peer.
SocketHandle tcp_accept(SocketHandle listener, NetAddress* peer);
// Blocking connect with a time-out in real milliseconds (scaled by the time scale).
SocketHandle tcp_connect(const NetAddress* to, uint32_t timeout_ms);
// Sends up to n bytes; returns bytes sent or a NetIoResult.
int net_send(SocketHandle s, const void* data, size_t n);
// Receives up to n bytes; returns bytes received or a NetIoResult.
int net_recv(SocketHandle s, void* out, size_t n);
// UDP socket bound to every local interface at port (0 picks one).
SocketHandle udp_bind(uint16_t port, NetAddress* bound_out);
int udp_send_to(SocketHandle s, const NetAddress* to, const void* data, size_t n);
// Receives one datagram; the sender goes to *from. A report that an earlier
// datagram was refused (port unreachable) is not a receive error: it is
// skipped.
int udp_recv_from(SocketHandle s, void* out, size_t n, NetAddress* from);
// Connects a UDP socket to one peer: the system then discards datagrams
// from every other sender. Sending to that peer with udp_send_to still works.
bool udp_connect(SocketHandle s, const NetAddress* to);
bool net_set_nonblocking(SocketHandle s);
// Closes the socket; INVALID_SOCKET_HANDLE is ignored.
void net_close(SocketHandle s);
// Closes a connection at once with a reset, leaving nothing behind: for one
// refused unserved, which a flood repeats thousands of times a second (an
// orderly close keeps the socket through its closing handshake).
void net_close_reset(SocketHandle s);
// Local endpoint of a bound socket.
bool net_local_address(SocketHandle s, NetAddress* out);

// Readiness test over count handles, with a time-out in real milliseconds
// (the server always passes 0). readable[i] / failed[i] are set to 0 or 1;
// either may be null. Returns the number of handles with an event, or -1.
int net_poll(const SocketHandle* handles, size_t count, uint8_t* readable, uint8_t* failed,
             int timeout_ms);

// ---- kept readiness sets ----

// A set of sockets registered once and asked every pass which are readable or
// failed, at a cost that grows with the ready sockets, not the registered
// ones (epoll, level-triggered, on Linux; a kept array on Windows).
// One set is used by one thread.
struct ReadySet;

// One ready socket: the caller's tag given at ready_set_add.
struct ReadyEvent {
    uint64_t tag;
    uint8_t readable;  // data, or an orderly close, waits to be received
    uint8_t failed;    // error or hang-up on the socket
};

// Upper bound of sockets in one set (listener, 31 pending, 8 x 63 bound, spare).
constexpr size_t READY_SET_CAPACITY = 1024;

// Null when the operating system refuses a new set.
ReadySet* ready_set_create();
// Releases the set; its sockets stay open. Null is ignored.
void ready_set_destroy(ReadySet* set);
// Registers s under tag; false when s is already in the set, the set is
// full, or the system refuses.
bool ready_set_add(ReadySet* set, SocketHandle s, uint64_t tag);
// Unregisters s; call it before closing s. Unknown handles are ignored.
void ready_set_remove(ReadySet* set, SocketHandle s);
// Zero time-out: fills out[0..max) with the ready sockets, returns their
// count (0 when none) or -1 when the system fails.
int ready_set_poll(ReadySet* set, ReadyEvent* out, int max);
// The pause between two passes and the look at the set in one call: waits
// up to ms of server time (the test time scale applies, as in sleep_ms) for
// a socket of the set to become ready, then reports the ready ones as
// ready_set_poll does. 0: the whole pause passed and none was ready; a
// count: the pause was cut short by them; -1: the system failed or cannot
// wait this way (the pause may have been cut short too).
int ready_set_wait(ReadySet* set, ReadyEvent* out, int max, uint32_t ms);

// ---- addresses ----

// Dotted IPv4 text to a host-order address; false for anything else.
bool parse_dotted_ipv4(const char* text, uint32_t* ip_out);
// Host-order address to dotted text.
void format_dotted_ipv4(uint32_t ip, char out[16]);
// Resolves a host name (or dotted text) to its first IPv4 address.
bool resolve_host(const char* name, uint32_t* ip_out);
// The system's resolver alone, the step of resolve_host that each backend
// keeps: the first IPv4 address of a host name.
bool lookup_host_ipv4(const char* name, uint32_t* ip_out);

// ---- time and randomness ----

// Sets the test time scale: tick_ms runs scale times faster and sleep_ms lasts
// 1/scale as long. 0 is taken as 1.
void platform_set_time_scale(uint32_t scale);
uint32_t platform_time_scale();
// Milliseconds of a steady clock, times the time scale, wrapping at 2^32.
uint32_t tick_ms();
// The same clock in 64 bits, which never wraps: for spans longer than the
// 49.7 days of tick_ms (the server's uptime).
uint64_t tick_ms_wide();
// Sleeps ms server milliseconds (ms / scale real milliseconds, at least 1 when ms > 0).
void sleep_ms(uint32_t ms);
UtcTime utc_now();
// Fills n bytes from the system's cryptographically secure source.
bool secure_random(void* out, size_t n);
// Overwrites n bytes with zeros in a way the compiler cannot remove.
void secure_wipe(void* p, size_t n);

// ---- files ----

// Puts the file `from` in place of `to`, replacing it if it exists, in one
// step: a reader finds the old file or the new one, never a part.
bool file_replace(const char* from, const char* to);
// The process's current folder, for messages that name where a file was
// looked for; "." when the system cannot tell.
void current_folder(char* out, size_t out_size);
// Room for the reason file_open_regular gives.
constexpr size_t FILE_REASON_SIZE = 128;
// Opens path for binary reading only when it is a regular file, and never
// waits: a named pipe, a device (/dev/zero, a terminal, NUL, CON), a folder
// or a socket is refused before anything is read from it, where a plain
// open would wait for a writer or read for ever. *size_out gets the file's
// length. Null on failure, with the reason as text ("a named pipe (FIFO),
// not a regular file", or the system's own) in reason.
FILE* file_open_regular(const char* path, uint64_t* size_out, char reason[FILE_REASON_SIZE]);
// The reason of the latest failed socket call of the calling thread, as the
// system words it, for a message.
void net_error_text(char* out, size_t out_size);

// ---- client channel ----

// Which step of opening a listener failed.
enum TcpListenFailure : int {
    TCP_LISTEN_OK = 0,
    TCP_LISTEN_NO_SOCKET = 1,  // the socket could not be created
    TCP_LISTEN_NO_BIND = 2,    // the port could not be bound
    TCP_LISTEN_NO_LISTEN = 3,  // listen was refused
};
// tcp_listen that tells the failing step apart (the socket is closed on failure).
SocketHandle tcp_listen_steps(uint16_t port, int backlog, TcpListenFailure* failure_out);
// The next connection waiting on a non-blocking listener, itself made
// non-blocking; connections the peer reset while they waited are skipped.
// INVALID_SOCKET_HANDLE with *none_waiting set when the queue is empty, and
// without it when accepting failed.
SocketHandle tcp_accept_next(SocketHandle listener, NetAddress* peer, bool* none_waiting);
// Most addresses a listener can be told to drop: its filter, some 8 bytes
// an address, stays within the 20 KiB a socket may hold in options on
// older kernels (where a replacement is set after the old one is taken off).
constexpr uint32_t LISTENER_DROP_MAX = 2048;
// What setting a listener's dropped addresses came to.
enum ListenerDropResult : int {
    LISTENER_DROP_SET = 0,          // the listener drops the *count first addresses
    LISTENER_DROP_UNAVAILABLE = 1,  // the system has no such filter, or forbids it
    LISTENER_DROP_FAILED = 2,       // it could not be set now: nothing is dropped
};
// Has the listener drop what the *count addresses send it (their connection
// requests among it) before anything reaches its queue; 0 drops nothing
// again. Where the system's memory for socket options cannot hold them all
// (it holds the old filter while it charges the new one), the old filter
// is taken off first, and if even then not all fit, *count is lowered to
// the first ones that do. *error_out: the system's error number when not
// set. More than LISTENER_DROP_MAX is FAILED.
ListenerDropResult tcp_listener_drop_from(SocketHandle listener, const uint32_t* ips,
                                          uint32_t* count, int* error_out);

// ---- game-server monitor ----

// Which step of opening a UDP socket failed.
enum UdpBindFailure : int {
    UDP_BIND_OK = 0,
    UDP_BIND_NO_SOCKET = 1,  // the socket could not be created
    UDP_BIND_NO_BIND = 2,    // the port could not be bound
};
// udp_bind that tells the failing step apart (the socket is closed on failure).
SocketHandle udp_bind_steps(uint16_t port, NetAddress* bound_out, UdpBindFailure* failure_out);

// ---- test equipment ----

// tcp_connect from a chosen local address: the test doubles stand for other
// hosts with 127.0.0.2, 127.0.0.3, ..., which Linux routes to loopback.
SocketHandle tcp_connect_from(const NetAddress* from, const NetAddress* to, uint32_t timeout_ms);

// ---- status page ----

// Non-blocking listening TCP socket on one local address (host order);
// INVALID_SOCKET_HANDLE when it cannot be opened.
SocketHandle tcp_listen_at(uint32_t ip, uint16_t port, int backlog);
// CPU time the calling thread has used, in nanoseconds (0 when unknown).
uint64_t thread_cpu_ns();
// Seconds since 1970-01-01 00:00 UTC.
int64_t utc_seconds();
// Seconds that the local time zone is ahead of UTC at the moment utc (0 when unknown).
int32_t utc_offset_seconds(int64_t utc);
// The process's resident memory in bytes and its open files (sockets
// included; handles on Windows); 0 when the system cannot tell.
uint64_t process_resident_bytes();
uint32_t process_open_files();
