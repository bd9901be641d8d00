// HTTP/1.0 client of the updater and the keyed-line search over the update
// server's plain-text replies. A fetch blocks its calling thread; the
// search functions have no state and run on any thread.
#include <cstdio>
#include <cstring>

#include "core/log.h"
#include "core/text_scan.h"
#include "core/timer.h"
#include "update/updater.h"

namespace {

// Result of one poll and receive.
enum PollOutcome { POLL_DATA, POLL_NO_DATA, POLL_CLOSED };

void log_socket_error() {
    log_message("Socket error\n");
}

// Copies at most KEYED_TEXT_SIZE - 1 bytes of [p, p + n) and terminates.
void copy_cut(char out[KEYED_TEXT_SIZE], const char* p, size_t n) {
    if (n > KEYED_TEXT_SIZE - 1) n = KEYED_TEXT_SIZE - 1;
    memcpy(out, p, n);
    out[n] = '\0';
}

// One readiness poll with a zero time-out and, when readable, one receive
// of at most the room that is left. *got receives the byte count.
PollOutcome poll_receive(SocketHandle s, uint8_t* into, uint32_t room, int* got) {
    *got = 0;
    uint8_t readable = 0;
    uint8_t failed = 0;
    int r = net_poll(&s, 1, &readable, &failed, 0);
    if (r < 0) {
        log_socket_error();
        return POLL_NO_DATA;
    }
    if (!readable && !failed) return POLL_NO_DATA;
    // No room left asks for nothing, which reads as a close.
    if (room == 0) return POLL_CLOSED;
    int n = net_recv(s, into, room);
    if (n == NET_WOULD_BLOCK) return POLL_NO_DATA;
    if (n <= 0) return POLL_CLOSED;
    *got = n;
    return POLL_DATA;
}

FetchResult end_fetch(HttpConnection* connection, FetchResult result) {
    net_close(connection->socket);
    connection->socket = INVALID_SOCKET_HANDLE;
    return result;
}

FetchResult end_timed_out(HttpConnection* connection, bool overall_limit) {
    connection->last.overall_limit = overall_limit;
    connection->last.cancelled = connection->cancel && connection->cancel->load();
    log_message("Error receiving updates. Timeout\n");
    return end_fetch(connection, FETCH_TIMEOUT);
}

}  // namespace

long long parse_decimal(const char* text, bool* had_digits) {
    // Bounded well above any 32-bit value, so that nothing overflows.
    constexpr long long kCeiling = 1000000000000LL;
    const char* p = text;
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\v' || *p == '\f') p++;
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        p++;
    }
    long long value = 0;
    bool digits = false;
    while (*p >= '0' && *p <= '9') {
        digits = true;
        if (value < kCeiling) value = value * 10 + (*p - '0');
        p++;
    }
    if (had_digits) *had_digits = digits;
    return negative ? -value : value;
}

bool split_at(char key_out[KEYED_TEXT_SIZE], char value_out[KEYED_TEXT_SIZE], const char* text,
              char separator) {
    size_t n = strnlen(text, KEYED_TEXT_SIZE - 1);
    const char* sep = static_cast<const char*>(memchr(text, separator, n));
    if (separator == '\0' || sep == nullptr) {
        key_out[0] = '\0';
        value_out[0] = '\0';
        return false;
    }
    size_t key_len = static_cast<size_t>(sep - text);
    copy_cut(key_out, text, key_len);
    copy_cut(value_out, sep + 1, n - key_len - 1);
    return true;
}

bool find_keyed_line_n(char value_out[KEYED_TEXT_SIZE], const char* name, char separator,
                       const char* text, size_t n) {
    // A zero byte ends the text, as it would for a C string.
    const char* zero = static_cast<const char*>(memchr(text, '\0', n));
    if (zero) n = static_cast<size_t>(zero - text);
    size_t name_len = strlen(name);
    size_t pos = 0;
    while (pos < n) {
        const char* line = text + pos;
        const char* lf = static_cast<const char*>(memchr(line, '\n', n - pos));
        if (lf == nullptr) break;  // text after the last line feed is not examined
        size_t line_len = static_cast<size_t>(lf - line);
        pos += line_len + 1;

        char copy[KEYED_TEXT_SIZE];
        copy_cut(copy, line, line_len);
        size_t len = strlen(copy);
        // Control bytes and bytes from 128 up go from the end (the CR of CR LF);
        // the first byte stays.
        while (len > 1) {
            unsigned char last = static_cast<unsigned char>(copy[len - 1]);
            if (last >= 32 && last < 128) break;
            copy[--len] = '\0';
        }
        char key[KEYED_TEXT_SIZE];
        char value[KEYED_TEXT_SIZE];
        if (split_at(key, value, copy, separator) && strncmp(key, name, name_len) == 0) {
            memcpy(value_out, value, KEYED_TEXT_SIZE);
            return true;
        }
    }
    value_out[0] = '\0';
    return false;
}

bool find_keyed_line(char value_out[KEYED_TEXT_SIZE], const char* name, char separator,
                     const char* text) {
    return find_keyed_line_n(value_out, name, separator, text, strlen(text));
}

int64_t find_header_end(const uint8_t* bytes, size_t n) {
    for (size_t i = 0; i + 4 <= n; i++) {
        if (bytes[i] == 13 && bytes[i + 1] == 10 && bytes[i + 2] == 13 && bytes[i + 3] == 10)
            return static_cast<int64_t>(i + 4);
    }
    return -1;
}

bool http_parse_head(HttpHead* out, const uint8_t* bytes, size_t n) {
    int64_t end = find_header_end(bytes, n);
    if (end < 0) return false;
    out->header_end = static_cast<size_t>(end);
    // The header text ends in CR LF CR: its last line feed is not part of it.
    const char* text = reinterpret_cast<const char*>(bytes);
    size_t text_len = out->header_end - 1;
    char value[KEYED_TEXT_SIZE];
    out->status = 0;
    if (find_keyed_line_n(value, "HTTP", ' ', text, text_len))
        out->status = parse_decimal(value, nullptr);
    out->content_length = 0;
    if (find_keyed_line_n(value, "Content-Length:", ' ', text, text_len))
        out->content_length = parse_decimal(value, nullptr);
    return true;
}

int http_connect(HttpConnection* connection, const char* host, uint16_t port) {
    uint32_t ip = 0;
    if (is_dotted_ipv4(host)) {
        // Dotted-looking text that does not convert (a1.b2.c3.d4) gives no
        // usable address, so nothing can be connected.
        if (!parse_dotted_ipv4(host, &ip)) return HTTP_CONNECT_FAILED;
    } else if (!resolve_host(host, &ip)) {
        log_message("Error, hostname not found\n");
        return HTTP_CONNECT_NO_HOST;
    }
    connection->remote.ip = ip;
    connection->remote.port = port;
    // The platform reports a failed socket and a failed connect alike.
    connection->socket = tcp_connect(&connection->remote, HTTP_CONNECT_TIMEOUT_MS);
    if (connection->socket == INVALID_SOCKET_HANDLE) return HTTP_CONNECT_FAILED;
    return HTTP_CONNECT_OK;
}

void fetch_meaning(char out[FETCH_MEANING_SIZE], FetchResult r, const HttpConnection* connection) {
    const FetchDetail& d = connection->last;
    const char* host = connection->last_host;
    const unsigned port = connection->port;
    // Tenths of a second of the server clock.
    auto seconds = [](uint32_t ms, unsigned* whole, unsigned* tenth) {
        *whole = ms / 1000;
        *tenth = (ms % 1000) / 100;
    };
    unsigned whole = 0, tenth = 0;
    switch (r) {
        case FETCH_OK:
            snprintf(out, FETCH_MEANING_SIZE, "fetched from %s:%u", host, port);
            return;
        case FETCH_NO_CONNECTION:
            snprintf(out, FETCH_MEANING_SIZE, "no connection to %s:%u", host, port);
            return;
        case FETCH_TIMEOUT:
            if (d.cancelled) {
                snprintf(out, FETCH_MEANING_SIZE, "stopped while fetching from %s:%u", host, port);
            } else if (d.overall_limit) {
                seconds(d.limit_ms, &whole, &tenth);
                snprintf(out, FETCH_MEANING_SIZE, "no whole answer from %s:%u within %u.%u s", host,
                         port, whole, tenth);
            } else {
                seconds(HTTP_IDLE_LIMIT * HTTP_POLL_PAUSE_MS, &whole, &tenth);
                snprintf(out, FETCH_MEANING_SIZE, "no answer for %u.%u s", whole, tenth);
            }
            return;
        case FETCH_LENGTH_MISMATCH:
            snprintf(out, FETCH_MEANING_SIZE, "%u body bytes from %s:%u, Content-Length %lld",
                     d.received, host, port, static_cast<long long>(d.content_length));
            return;
        case FETCH_BAD_RESPONSE:
            if (d.header_ended)
                snprintf(out, FETCH_MEANING_SIZE, "status %lld from %s:%u",
                         static_cast<long long>(d.status), host, port);
            else if (d.header_too_large)
                snprintf(out, FETCH_MEANING_SIZE, "header over %u bytes from %s:%u",
                         HTTP_HEADER_CAPACITY, host, port);
            else
                snprintf(out, FETCH_MEANING_SIZE, "%s:%u closed before the header ended", host,
                         port);
            return;
        case FETCH_TOO_LARGE:
            snprintf(out, FETCH_MEANING_SIZE,
                     "Content-Length %lld from %s:%u over the %u bytes taken",
                     static_cast<long long>(d.content_length), host, port, d.capacity);
            return;
    }
    snprintf(out, FETCH_MEANING_SIZE, "result %d from %s:%u", static_cast<int>(r), host, port);
}

uint32_t http_download_limit_ms(uint32_t capacity) {
    return HTTP_PAGE_LIMIT_MS +
           static_cast<uint32_t>(static_cast<uint64_t>(capacity) * 1000u / HTTP_DOWNLOAD_MIN_RATE);
}

FetchResult http_fetch(HttpConnection* connection, const char* host, const char* path,
                       uint8_t* buffer, uint32_t* capacity, uint32_t limit_ms, HttpBodyPeek* peek) {
    // Server time (the scaled tick): the fetch may run before the server
    // clock is first set, and on a thread that does not set it.
    const uint32_t started = tick_ms();
    auto past_limit = [&] {
        if (connection->cancel && connection->cancel->load()) return true;
        return clock_diff(tick_ms(), started) >= static_cast<int64_t>(limit_ms);
    };
    connection->last = FetchDetail{};
    connection->last.limit_ms = limit_ms;
    connection->last.capacity = *capacity;
    snprintf(connection->last_host, sizeof connection->last_host, "%s", host);
    char request[HTTP_REQUEST_SIZE];
    int request_len =
        snprintf(request, sizeof request, "GET %s HTTP/1.0\r\nHost: %s\r\n\r\n", path, host);
    // Hosts and paths are at most 127 characters each, so this never happens.
    if (request_len < 0 || static_cast<size_t>(request_len) >= sizeof request)
        return FETCH_NO_CONNECTION;

    if (http_connect(connection, host, connection->port) != HTTP_CONNECT_OK)
        return FETCH_NO_CONNECTION;

    if (net_send(connection->socket, request, static_cast<size_t>(request_len)) != request_len)
        log_socket_error();

    sleep_ms(HTTP_FIRST_PAUSE_MS);
    const uint32_t room = *capacity;

    // Header phase, into a buffer of its own: the caller's capacity is for
    // the body alone, whatever lines a web server or proxy adds. A header
    // that does not fit is read as a response cut short.
    uint8_t header[HTTP_HEADER_CAPACITY];
    uint32_t header_received = 0;
    HttpHead head;
    uint32_t idle = 0;
    for (;;) {
        int got = 0;
        PollOutcome outcome = poll_receive(connection->socket, header + header_received,
                                           HTTP_HEADER_CAPACITY - header_received, &got);
        if (outcome == POLL_CLOSED) {
            connection->last.header_too_large = header_received == HTTP_HEADER_CAPACITY;
            return end_fetch(connection, FETCH_BAD_RESPONSE);
        }
        if (outcome == POLL_DATA) {
            header_received += static_cast<uint32_t>(got);
            idle = 0;
            if (http_parse_head(&head, header, header_received)) break;
        } else if (idle >= HTTP_IDLE_LIMIT) {
            return end_timed_out(connection, false);
        }
        if (past_limit()) return end_timed_out(connection, true);
        sleep_ms(HTTP_POLL_PAUSE_MS);
        idle++;
    }

    // Body bytes that came with the header; more than the body can take
    // end the body there, as a full buffer does below.
    const uint32_t h = static_cast<uint32_t>(head.header_end);
    uint32_t received = header_received - h;
    const bool overfull = received > room;
    if (overfull) received = room;
    memcpy(buffer, header + h, received);

    connection->last.header_ended = true;
    connection->last.status = head.status;
    connection->last.content_length = head.content_length;
    connection->last.received = received;
    if (head.status != 200) return end_fetch(connection, FETCH_BAD_RESPONSE);
    if (head.content_length != 0 && head.content_length > static_cast<long long>(room))
        return end_fetch(connection, FETCH_TOO_LARGE);

    // Body phase: an HTTP/1.0 body ends when the server closes.
    bool looked = peek == nullptr;
    if (peek) peek->stopped = false;
    auto look = [&] {
        looked = true;
        if (peek->keep(peek->context, buffer, received)) return false;
        peek->stopped = true;
        return true;
    };
    idle = 0;
    while (!overfull) {
        if (!looked && received >= peek->bytes && look()) break;
        int got = 0;
        PollOutcome outcome =
            poll_receive(connection->socket, buffer + received, room - received, &got);
        if (outcome == POLL_CLOSED) break;
        if (outcome == POLL_DATA) {
            received += static_cast<uint32_t>(got);
            connection->last.received = received;
            idle = 0;
        }
        if (idle >= HTTP_IDLE_LIMIT) return end_timed_out(connection, false);
        if (past_limit()) return end_timed_out(connection, true);
        sleep_ms(HTTP_POLL_PAUSE_MS);
        idle++;
    }
    end_fetch(connection, FETCH_OK);
    if (!looked) look();
    if (peek && peek->stopped) {
        *capacity = received;
        buffer[received] = 0;
        return FETCH_OK;
    }
    if (head.content_length != 0 && static_cast<long long>(received) != head.content_length)
        return FETCH_LENGTH_MISMATCH;

    *capacity = received;
    buffer[received] = 0;
    return FETCH_OK;
}
