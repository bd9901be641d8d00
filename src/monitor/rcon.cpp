// The remote-console link: the game's UDP socket, login, and the command
// exchange every other part of the monitor runs on. Monitor thread only,
// except open_rcon_socket / close_rcon_socket (main thread, before the
// thread starts and after it has been joined).
#include <cstdio>
#include <cstring>

#include "core/log.h"
#include "core/text_scan.h"
#include "core/timer.h"
#include "monitor/game_server.h"
#include "status/status.h"

namespace {

constexpr uint8_t OOB_PREFIX_BYTE = 0xFF;
constexpr size_t OOB_PREFIX_LENGTH = 4;
constexpr int REPLY_POLLS = 32;             // 32 polls of 100 ms: a 3.2 s wait
constexpr uint32_t REPLY_POLL_MS = 100;
constexpr uint32_t DATAGRAM_GAP_MS = 50;    // pause after each datagram of the game server
// One drain ends after this long however much arrives: a reply of the
// largest size comes in well under it, and a flood cannot hold the thread.
constexpr uint32_t DRAIN_LIMIT_MS = 1000;
constexpr int COMMAND_ATTEMPTS = 8;
constexpr uint32_t COMMAND_RETRY_MS = 2000;
// A received datagram is read whole into a buffer one byte larger than the
// reply buffer, so that one that does not fit is noticed, not cut.
constexpr size_t DATAGRAM_BUFFER_SIZE = REPLY_SIZE + 1;

bool same_address(const NetAddress* a, const NetAddress* b) {
    return a->ip == b->ip && a->port == b->port;
}

// Position just after the last four-0xFF prefix of the bytes, or -1.
int64_t after_last_prefix(const uint8_t* bytes, size_t length) {
    if (length < OOB_PREFIX_LENGTH) return -1;
    for (size_t i = length - OOB_PREFIX_LENGTH + 1; i-- > 0;) {
        if (bytes[i] == OOB_PREFIX_BYTE && bytes[i + 1] == OOB_PREFIX_BYTE &&
            bytes[i + 2] == OOB_PREFIX_BYTE && bytes[i + 3] == OOB_PREFIX_BYTE)
            return static_cast<int64_t>(i + OOB_PREFIX_LENGTH);
    }
    return -1;
}

}  // namespace

bool is_plain_text(const char* text) {
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; p++)
        if (*p < 0x20 && *p != '\t' && *p != '\r' && *p != '\n') return false;
    return true;
}

int64_t find_reply(const uint8_t* buffer, size_t length) {
    if (length < OOB_PREFIX_LENGTH || buffer[length - 1] != 0) return -1;
    return after_last_prefix(buffer, length);
}

bool parse_challenge_reply(const char* text, uint32_t* challenge_out) {
    ReplyScan s = scan_span(text, strlen(text));
    if (!scan_skip_word(&s) || !scan_skip_word(&s)) return false;
    return scan_u32(&s, challenge_out);
}

bool open_rcon_socket(GameServer* game, uint16_t port) {
    UdpBindFailure failure;
    SocketHandle s = udp_bind_steps(port, &game->local_address, &failure);
    if (failure == UDP_BIND_NO_SOCKET) {
        log_message("Game: Unable to create socket\n");
        return false;
    }
    if (failure != UDP_BIND_OK) {
        log_message("Game: Unable to bind port %d\n", port);
        return false;
    }
    // A blocking socket would hold the monitor thread in a receive.
    if (!net_set_nonblocking(s)) {
        net_close(s);
        log_message("Game: Unable to create socket\n");
        return false;
    }
    game->rcon_socket = s;
    game->rcon_socket_open = true;
    log_message("Game: HLDS Remote console initalized [listen port: %d]\n", port);
    return true;
}

void close_rcon_socket(GameServer* game) {
    if (!game->rcon_socket_open) return;
    net_close(game->rcon_socket);
    game->rcon_socket = INVALID_SOCKET_HANDLE;
    game->rcon_socket_open = false;
}

void send_oob(GameServer* game, const char* text) {
    uint8_t datagram[OOB_DATAGRAM_MAX];
    size_t length = strlen(text);
    if (OOB_PREFIX_LENGTH + length + 1 > sizeof datagram) return;  // callers check first
    memset(datagram, OOB_PREFIX_BYTE, OOB_PREFIX_LENGTH);
    memcpy(datagram + OOB_PREFIX_LENGTH, text, length);
    datagram[OOB_PREFIX_LENGTH + length] = 0;
    int sent = udp_send_to(game->rcon_socket, &game->server_address, datagram,
                           OOB_PREFIX_LENGTH + length + 1);
    if (sent < 0) log_message("Game: Send socket error\n");
    secure_wipe(datagram, sizeof datagram);  // commands carry the password
}

void reply_clear(GameServer* game) {
    game->reply_length = 0;
    game->reply_last_text_at = 0;
    game->reply_text_length = 0;
    game->reply_text[0] = '\0';
}

bool reply_append(GameServer* game, const uint8_t* datagram, size_t length) {
    if (length > REPLY_SIZE - game->reply_length) return false;
    const uint32_t at = game->reply_length;
    memcpy(game->reply + at, datagram, length);
    game->reply_length += static_cast<uint32_t>(length);
    // A print datagram (four 0xFF, "l", text, terminators) adds its text up
    // to its first 0x00 to reply_text; only the first one keeps its "l".
    // Its text follows the prefix at its start: four 0xFF bytes further on
    // are part of the text (a player's name may hold them), and must not
    // cut the players before them out of a status reply.
    if (length < OOB_PREFIX_LENGTH) return true;
    for (size_t i = 0; i < OOB_PREFIX_LENGTH; i++)
        if (datagram[i] != OOB_PREFIX_BYTE) return true;
    const size_t text_at = OOB_PREFIX_LENGTH;
    game->reply_last_text_at = at + static_cast<uint32_t>(text_at);
    if (text_at >= length || datagram[text_at] != 'l') return true;
    size_t from = game->reply_text_length == 0 ? text_at : text_at + 1;
    for (size_t i = from; i < length && datagram[i] != 0 && game->reply_text_length < REPLY_SIZE; i++)
        game->reply_text[game->reply_text_length++] = static_cast<char>(datagram[i]);
    game->reply_text[game->reply_text_length] = '\0';
    return true;
}

const char* reply_complete(GameServer* game) {
    if (game->reply_length == 0 || game->reply[game->reply_length - 1] != 0 ||
        game->reply_last_text_at == 0)
        return nullptr;
    game->reply[game->reply_length] = 0;
    const char* text = reinterpret_cast<const char*>(game->reply) + game->reply_last_text_at;
    // Long console output comes as several print datagrams: read them as one text.
    if (text[0] == 'l' && game->reply_text_length > 0) return game->reply_text;
    return text;
}

void drain_socket(GameServer* game) {
    uint8_t datagram[DATAGRAM_BUFFER_SIZE];
    const uint32_t started = tick_ms();
    while (clock_diff(tick_ms(), started) < static_cast<int32_t>(DRAIN_LIMIT_MS)) {
        uint8_t readable = 0;
        if (net_poll(&game->rcon_socket, 1, &readable, nullptr, 0) <= 0 || !readable) return;
        int n = udp_recv_from(game->rcon_socket, datagram, sizeof datagram, &game->source_address);
        if (n == NET_WOULD_BLOCK) return;
        // Anyone may send to the port (the system drops most of them, the
        // socket being connected): another sender's datagram costs nothing.
        if (n >= 0 && !same_address(&game->source_address, &game->server_address)) continue;
        // A datagram of the game server larger than the space left fails the receive.
        if (n < 0 || static_cast<size_t>(n) > REPLY_SIZE - game->reply_length) {
            log_message("Game: Read socket error");
            return;
        }
        reply_append(game, datagram, static_cast<size_t>(n));
        sleep_ms(DATAGRAM_GAP_MS);
    }
}

const char* await_reply(GameServer* game) {
    reply_clear(game);
    for (int poll = 0; poll < REPLY_POLLS; poll++) {
        sleep_ms(REPLY_POLL_MS);
        drain_socket(game);
        if (const char* text = reply_complete(game)) return text;
    }
    game->link_up.store(false);
    return nullptr;
}

const char* rcon_command(GameServer* game, const char* name, const char* args) {
    char text[OOB_DATAGRAM_MAX + 1];
    int length = snprintf(text, sizeof text, "rcon %u \"%s\" %s %s", game->challenge,
                          game->password, name, args);
    if (length < 0 || OOB_PREFIX_LENGTH + static_cast<size_t>(length) + 1 > OOB_DATAGRAM_MAX) {
        secure_wipe(text, sizeof text);
        log_message("Game: Error, command %s does not fit one datagram, not sent\n", name);
        return nullptr;
    }
    const char* reply = nullptr;
    for (int attempt = 0; attempt < COMMAND_ATTEMPTS && !reply; attempt++) {
        send_oob(game, text);
        reply = await_reply(game);
        if (!reply) sleep_ms(COMMAND_RETRY_MS);
    }
    secure_wipe(text, sizeof text);
    if (!reply) {
        log_message("Game: Rcon timed out\n");
        status_link(game, STATUS_LINK_NO_ANSWER);
        return nullptr;
    }
    if (!is_plain_text(reply)) {
        log_message("Game: Recieved trash from rcon\n");
        return nullptr;
    }
    game->link_up.store(true);
    if (reply[0] != 'l') {
        log_message("Game: Error\n");
        game->rcon_accepted.store(false);
        game->link_up.store(false);
        return nullptr;
    }
    if (strncmp(reply, "lBad", 4) == 0) {
        log_message("Game: Error, bad rcon password [ip: %s] [port: %d]\n", game->host, game->port);
        status_link(game, STATUS_LINK_PASSWORD_REFUSED);
        game->rcon_accepted.store(false);
        return nullptr;
    }
    if (!game->rcon_accepted.load()) {
        log_message("Game: Rcon password accepted\n");
        game->rcon_accepted.store(true);
    }
    status_link(game, STATUS_LINK_LOGGED_IN);
    return reply;
}

bool connect_rcon(GameServer* game) {
    uint32_t ip = 0;
    if (is_dotted_ipv4(game->host)) {
        // Letters are skipped by the dotted test; such a text does not convert.
        if (!parse_dotted_ipv4(game->host, &ip)) {
            log_message("Game: Error, unusable address %s\n", game->host);
            return false;
        }
    } else {
        log_message("Game: Resolving %s\n", game->host);
        if (!resolve_host(game->host, &ip)) {
            log_message("Error, hostname not found\n");
            return false;
        }
    }
    game->server_address.ip = ip;
    game->server_address.port = game->port;
    // The system then discards every other sender's datagrams; should it
    // refuse, the drain still drops them.
    udp_connect(game->rcon_socket, &game->server_address);

    send_oob(game, "challenge rcon");
    const char* reply = await_reply(game);
    if (!reply) {
        status_link(game, STATUS_LINK_NO_ANSWER);
        return false;
    }
    size_t length = strlen(reply);
    for (size_t i = 4; i < length; i++) {
        if (static_cast<unsigned char>(reply[i]) & 0x80) {
            log_message("Game: Unvalid string from rcon\n");
            return false;
        }
    }
    uint32_t challenge = 0;
    if (!parse_challenge_reply(reply, &challenge)) {
        log_message("Couldn't not parse challenge message\n");
        return false;
    }
    game->challenge = challenge;
    if (!rcon_command(game, "sv_contact", "")) return false;
    if (!advertise_contact(game)) log_message("Game: Error, adding sv_contact error\n");
    log_message("Game: Got challengeid [id: %u]\n", game->challenge);
    return true;
}
