// The remote-console link: the game's UDP socket, login, and the command
// exchange every other part of the monitor runs on. Monitor thread only,
// except open_rcon_socket / close_rcon_socket (main thread, before the
// thread starts and after it has been joined).
#include <cstdio>
#include <cstring>

#include "core/activity.h"
#include "core/log.h"
#include "core/text_scan.h"
#include "core/timer.h"
#include "monitor/game_server.h"

static_assert(int{LINK_STARTING} == int{STATUS_LINK_CONNECTING} &&
                  int{LINK_LOGGED_IN} == int{STATUS_LINK_LOGGED_IN} &&
                  int{LINK_PASSWORD_REFUSED} == int{STATUS_LINK_PASSWORD_REFUSED} &&
                  int{LINK_NO_ANSWER} == int{STATUS_LINK_NO_ANSWER},
              "the status page shows the link states by their values");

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
// Sleeps of the monitor thread are cut into steps this long, so that a stop
// request ends an exchange within a second.
constexpr uint32_t STOP_LOOK_MS = 100;
// A refused password is logged again at most this often, with the count.
constexpr uint32_t REFUSAL_LOG_INTERVAL_MS = 600000;
// Logins after a refusal: 10 s, then twice the pause each time, at most 5 minutes.
constexpr uint32_t REFUSED_LOGIN_FIRST_PAUSE_MS = 10000;
constexpr uint32_t REFUSED_LOGIN_LONGEST_PAUSE_MS = 300000;
// Logins that went unanswered or failed otherwise are tried again after 10 s.
constexpr uint32_t LOGIN_RETRY_MS = 10000;

// The text of a print datagram after its "l" is one short line that begins
// "Bad " ("Bad rcon_password.", "Bad challenge."): the game server's refusal.
bool is_refusal_print(const uint8_t* text, size_t length) {
    constexpr size_t REFUSAL_MAX = 64;
    if (length < 4 || memcmp(text, "Bad ", 4) != 0) return false;
    for (size_t i = 4; i < length && i < REFUSAL_MAX; i++) {
        if (text[i] == 0) return true;
        if (text[i] == '\n') return i + 1 >= length || text[i + 1] == 0;
    }
    return length < REFUSAL_MAX;
}

bool stop_requested(const GameServer* game) {
    return game->thread_state.load() != THREAD_RUNNING;
}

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
    if (sent < 0) {
        // The system's reason first, before anything else can change it.
        char reason[128];
        net_error_text(reason, sizeof reason);
        log_message("Game %s:%u: Send socket error: %s\n", game->host,
                    static_cast<unsigned>(game->port), reason);
    }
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
    // A game server answers a command with its output or with a refusal,
    // never both: a refusal beside other prints was forged from its
    // address, and is left out of the text. Refusals alone are the reply.
    if (is_refusal_print(datagram + text_at + 1, length - text_at - 1)) return true;
    size_t from = game->reply_text_length == 0 ? text_at : text_at + 1;
    // The text ends at the datagram's terminators. A 0x00 before them is a
    // name's (a NUL byte a player put there): it stands as 0x7F, so that
    // the rows after it are still read and the name is logged escaped.
    size_t text_end = length;
    while (text_end > from && datagram[text_end - 1] == 0) text_end--;
    for (size_t i = from; i < text_end && game->reply_text_length < REPLY_SIZE; i++)
        game->reply_text[game->reply_text_length++] =
            datagram[i] == 0 ? '\x7f' : static_cast<char>(datagram[i]);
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

bool monitor_sleep(GameServer* game, uint32_t ms) {
    while (ms > 0) {
        if (stop_requested(game)) return false;
        uint32_t step = ms < STOP_LOOK_MS ? ms : STOP_LOOK_MS;
        sleep_ms(step);
        ms -= step;
    }
    return !stop_requested(game);
}

// ---- the link's state machine ----

bool link_phase_up(uint8_t phase) {
    return phase == PHASE_CHECKING_PASSWORD || phase == PHASE_LOGGED_IN ||
           phase == PHASE_CHALLENGE_UNREADABLE;
}

bool link_phase_accepted(uint8_t phase) {
    return phase == PHASE_LOGGED_IN || phase == PHASE_REPLY_LOST || phase == PHASE_TIMED_OUT ||
           phase == PHASE_REFUSAL_UNCONFIRMED || phase == PHASE_CONFIRMING;
}

bool link_phase_shown(uint8_t phase, uint8_t* shown) {
    switch (phase) {
        case PHASE_LOGGED_IN:
            *shown = LINK_LOGGED_IN;
            return true;
        case PHASE_REFUSED:
            *shown = LINK_PASSWORD_REFUSED;
            return true;
        case PHASE_NO_ANSWER:
        case PHASE_TIMED_OUT:
        case PHASE_CHALLENGE_UNREADABLE:
            *shown = LINK_NO_ANSWER;
            return true;
        default:
            return false;
    }
}

void LinkUpView::store(bool up) const {
    const bool accepted = link_phase_accepted(phase->load());
    if (up == link_phase_up(phase->load())) return;
    if (up)
        phase->store(accepted ? PHASE_LOGGED_IN : PHASE_CHECKING_PASSWORD);
    else
        phase->store(accepted ? PHASE_REPLY_LOST : PHASE_LOGGED_OUT);
}

void LinkAcceptedView::store(bool accepted) const {
    if (accepted == link_phase_accepted(phase->load())) return;
    phase->store(accepted ? PHASE_LOGGED_IN : PHASE_LOGGED_OUT);
}

void link_enter(GameServer* game, uint8_t phase) {
    game->link_phase.store(phase);
    uint8_t shown = 0;
    if (!link_phase_shown(phase, &shown) || game->link_state.load() == shown) return;
    game->link_state_since.store(game->now ? game->now->load() : 0);
    game->link_state.store(shown);
    // The status page keeps the same states, with the wall-clock time.
    status_link(game, shown);
}

namespace {

uint8_t link_phase_of(const GameServer* game) { return game->link_phase.load(); }

bool logging_in(uint8_t phase) {
    return phase == PHASE_AWAITING_CHALLENGE || phase == PHASE_CHECKING_PASSWORD ||
           phase == PHASE_CONFIRMING;
}

}  // namespace

void link_login_due(GameServer* game) {
    const uint8_t phase = link_phase_of(game);
    if (phase != PHASE_REFUSAL_UNCONFIRMED && link_phase_accepted(phase))
        link_enter(game, PHASE_LOGGED_OUT);
}

void link_login_sent(GameServer* game) {
    const uint8_t phase = link_phase_of(game);
    const bool keeps = phase == PHASE_REFUSAL_UNCONFIRMED || phase == PHASE_LOGGED_IN;
    link_enter(game, keeps ? PHASE_CONFIRMING : PHASE_AWAITING_CHALLENGE);
}

void link_challenge_got(GameServer* game) {
    if (link_phase_of(game) == PHASE_AWAITING_CHALLENGE) link_enter(game, PHASE_CHECKING_PASSWORD);
}

void link_challenge_unreadable(GameServer* game) { link_enter(game, PHASE_CHALLENGE_UNREADABLE); }

void link_challenge_lost(GameServer* game) { link_enter(game, PHASE_NO_ANSWER); }

void link_reply_got(GameServer* game) {
    const uint8_t phase = link_phase_of(game);
    if (!link_phase_accepted(phase)) log_message("Game: Rcon password accepted\n");
    link_enter(game, PHASE_LOGGED_IN);
}

void link_reply_lost(GameServer* game) {
    if (link_phase_of(game) == PHASE_LOGGED_IN) link_enter(game, PHASE_REPLY_LOST);
}

void link_timed_out(GameServer* game) {
    log_message("Game: Rcon timed out\n");
    const uint8_t phase = link_phase_of(game);
    if (logging_in(phase)) {
        // The login fails with it and says so.
        link_enter(game, PHASE_NO_ANSWER);
        return;
    }
    link_enter(game, link_phase_accepted(phase) ? PHASE_TIMED_OUT : PHASE_NO_ANSWER);
}

void link_not_print(GameServer* game) {
    log_message("Game: Error\n");
    link_enter(game, PHASE_LOGGED_OUT);
}

void link_command_refused(GameServer* game) {
    const uint8_t phase = link_phase_of(game);
    // A login's refusal is confirmed by the login itself.
    if (logging_in(phase) || !link_phase_accepted(phase)) return;
    link_enter(game, PHASE_REFUSAL_UNCONFIRMED);
}

// A fresh login was refused its password: logged when the refusal begins,
// then at most every 10 minutes with the count; the next login waits
// twice as long as the last, up to 5 minutes.
void link_login_refused(GameServer* game) {
    const uint32_t now = game->now->load();
    link_enter(game, PHASE_REFUSED);
    if (game->refusals == 0) {
        log_message("Game: Error, bad rcon password [ip: %s] [port: %d]\n", game->host, game->port);
        game->refusal_began_at = now;
        game->refusal_logged_at = now;
        game->refusals_logged = 1;
        game->refused_login_pause_ms = REFUSED_LOGIN_FIRST_PAUSE_MS;
    } else {
        uint32_t doubled = game->refused_login_pause_ms * 2;
        game->refused_login_pause_ms =
            doubled > REFUSED_LOGIN_LONGEST_PAUSE_MS ? REFUSED_LOGIN_LONGEST_PAUSE_MS : doubled;
    }
    game->refusals++;
    if (game->refusals > game->refusals_logged &&
        clock_diff(now, game->refusal_logged_at) >= static_cast<int32_t>(REFUSAL_LOG_INTERVAL_MS)) {
        log_message(
            "Game: Error, rcon password still refused [ip: %s] [port: %d] "
            "[refusals: %u in %u minutes]\n",
            game->host, game->port, game->refusals,
            static_cast<uint32_t>(clock_diff(now, game->refusal_began_at)) / 60000u);
        game->refusal_logged_at = now;
        game->refusals_logged = game->refusals;
    }
}

namespace {

// The next datagram waiting on the game's socket, for a drain begun at
// `started` (the reply drain, the discard before a command and each poll of
// the challenge wait read through it): its length or the failed read's code;
// NET_WOULD_BLOCK when none waits, the drain has had its time or the monitor
// is asked to stop.
int next_waiting(GameServer* game, uint32_t started, uint8_t* datagram, size_t size,
                 NetAddress* from) {
    if (clock_diff(tick_ms(), started) >= static_cast<int32_t>(DRAIN_LIMIT_MS) ||
        stop_requested(game))
        return NET_WOULD_BLOCK;
    uint8_t readable = 0;
    if (net_poll(&game->rcon_socket, 1, &readable, nullptr, 0) <= 0 || !readable)
        return NET_WOULD_BLOCK;
    return udp_recv_from(game->rcon_socket, datagram, size, from);
}

}  // namespace

void drain_socket(GameServer* game) {
    uint8_t datagram[DATAGRAM_BUFFER_SIZE];
    const uint32_t started = tick_ms();
    for (;;) {
        int n = next_waiting(game, started, datagram, sizeof datagram, &game->source_address);
        if (n == NET_WOULD_BLOCK) return;
        if (n < 0) {
            log_message("Game: Read socket error");
            return;
        }
        // Anyone may send to the port (the system drops most of them, the
        // socket being connected): another sender's datagram costs nothing.
        if (!same_address(&game->source_address, &game->server_address)) continue;
        // One that does not fit the space left is skipped, not a failed
        // read: oversize datagrams (forged ones among them) must not keep
        // the real reply, which may still come, from being read.
        if (static_cast<size_t>(n) > REPLY_SIZE - game->reply_length) continue;
        reply_append(game, datagram, static_cast<size_t>(n));
        sleep_ms(DATAGRAM_GAP_MS);
    }
}

void discard_waiting(GameServer* game) {
    uint8_t datagram[DATAGRAM_BUFFER_SIZE];
    const uint32_t started = tick_ms();
    NetAddress from{};
    while (next_waiting(game, started, datagram, sizeof datagram, &from) >= 0) {
    }
}

const char* await_reply(GameServer* game) {
    reply_clear(game);
    for (int poll = 0; poll < REPLY_POLLS; poll++) {
        if (!monitor_sleep(game, REPLY_POLL_MS)) return nullptr;
        drain_socket(game);
        if (const char* text = reply_complete(game)) return text;
    }
    return nullptr;
}

namespace {

// One console command, sent up to `attempts` times until a reply comes;
// *result says how it ended.
const char* exchange(GameServer* game, const char* name, const char* args, int attempts,
                     uint8_t* result) {
    char text[OOB_DATAGRAM_MAX + 1];
    int length = snprintf(text, sizeof text, "rcon %u \"%s\" %s %s", game->challenge,
                          game->password, name, args);
    if (length < 0 || OOB_PREFIX_LENGTH + static_cast<size_t>(length) + 1 > OOB_DATAGRAM_MAX) {
        secure_wipe(text, sizeof text);
        log_message("Game: Error, command %s does not fit one datagram, not sent\n", name);
        *result = EXCHANGE_NOT_SENT;
        return nullptr;
    }
    // Only what arrives after the command was sent is its reply.
    discard_waiting(game);
    const char* reply = nullptr;
    for (int attempt = 0; attempt < attempts && !reply; attempt++) {
        send_oob(game, text);
        reply = await_reply(game);
        if (reply || stop_requested(game)) break;
        // One reply lost of a command sent only once says little about the
        // link: the next command, with all its attempts, finds out.
        if (attempts == 1) break;
        link_reply_lost(game);
        if (!monitor_sleep(game, COMMAND_RETRY_MS)) break;
    }
    secure_wipe(text, sizeof text);
    if (!reply && stop_requested(game)) {
        *result = EXCHANGE_STOPPED;
        return nullptr;
    }
    if (!reply && attempts == 1) {
        *result = EXCHANGE_UNANSWERED_ONCE;
        return nullptr;
    }
    if (!reply) {
        link_timed_out(game);
        *result = EXCHANGE_NO_ANSWER;
        return nullptr;
    }
    // A player listing is read row by row: a name's control bytes cost that
    // row at most, never the reply.
    bool lists_players = strcmp(name, "status") == 0 || strcmp(name, "users") == 0;
    if (!lists_players && !is_plain_text(reply)) {
        log_message("Game: Recieved trash from rcon\n");
        *result = EXCHANGE_TRASH;
        return nullptr;
    }
    if (reply[0] != 'l') {
        link_not_print(game);
        *result = EXCHANGE_NOT_PRINT;
        return nullptr;
    }
    if (strncmp(reply, "lBad", 4) == 0) {
        // A stale challenge (the game server restarted) is refused the same
        // way, and anyone can forge this reply from the game server's
        // address: only a fresh login can confirm the refusal.
        link_command_refused(game);
        *result = EXCHANGE_REFUSED;
        return nullptr;
    }
    link_reply_got(game);
    *result = EXCHANGE_OK;
    return reply;
}

}  // namespace

const char* rcon_command(GameServer* game, const char* name, const char* args, uint8_t* result) {
    uint8_t ignored = EXCHANGE_OK;
    return exchange(game, name, args, COMMAND_ATTEMPTS, result ? result : &ignored);
}

const char* rcon_command_once(GameServer* game, const char* name, const char* args,
                              uint8_t* result) {
    uint8_t ignored = EXCHANGE_OK;
    return exchange(game, name, args, 1, result ? result : &ignored);
}

void link_login_accepted(GameServer* game) {
    if (game->refusals > 0) {
        const uint32_t now = game->now->load();
        log_message(
            "Game: Rcon password accepted again [ip: %s] [port: %d] "
            "[refusals: %u in %u minutes]\n",
            game->host, game->port, game->refusals,
            static_cast<uint32_t>(clock_diff(now, game->refusal_began_at)) / 60000u);
    }
    game->refusals = 0;
    game->refused_login_pause_ms = 0;
    link_enter(game, PHASE_LOGGED_IN);
}

void link_login_lost(GameServer* game) { link_enter(game, PHASE_NO_ANSWER); }

void link_login_failed(GameServer* game) {
    const uint8_t phase = link_phase_of(game);
    // A login that never went out (the host unknown) leaves a refusal as
    // it was; an acceptance does not survive it.
    if (phase == PHASE_CHALLENGE_UNREADABLE)
        link_enter(game, PHASE_NO_ANSWER);
    else if (link_phase_accepted(phase) || link_phase_up(phase) || logging_in(phase))
        link_enter(game, PHASE_LOGGED_OUT);
    game->next_link_attempt = timer_after(
        game->now->load(),
        link_phase_of(game) == PHASE_REFUSED ? game->refused_login_pause_ms : LOGIN_RETRY_MS);
}

bool link_wants_login(const GameServer* game) {
    return link_phase_of(game) != PHASE_LOGGED_IN;
}

namespace {

enum ChallengeWait : uint8_t {
    CHALLENGE_GOT = 0,
    CHALLENGE_NO_ANSWER = 1,
    CHALLENGE_UNVALID = 2,   // a reply with a high-bit character after its fourth
    CHALLENGE_UNPARSED = 3,  // a reply that is no challenge
    CHALLENGE_STOPPED = 4,
};

// The reply to a challenge request is the first datagram of the game server
// that reads as one: anything else that arrives in the wait (a late print,
// a forged refusal) neither fails the login nor hides the challenge.
ChallengeWait await_challenge(GameServer* game, uint32_t* challenge_out) {
    uint8_t datagram[DATAGRAM_BUFFER_SIZE];
    ChallengeWait seen = CHALLENGE_NO_ANSWER;
    for (int poll = 0; poll < REPLY_POLLS; poll++) {
        if (!monitor_sleep(game, REPLY_POLL_MS)) return CHALLENGE_STOPPED;
        const uint32_t started = tick_ms();
        for (;;) {
            // One byte is kept for the terminator the text is read with.
            int n = next_waiting(game, started, datagram, sizeof datagram - 1,
                                 &game->source_address);
            // None waits, the drain has had its time, a stop, or a failed read
            // (unlogged: the wait goes on with the next poll).
            if (n < 0) break;
            if (!same_address(&game->source_address, &game->server_address)) continue;
            size_t length = static_cast<size_t>(n);
            if (length <= OOB_PREFIX_LENGTH || datagram[length - 1] != 0) continue;
            if (after_last_prefix(datagram, OOB_PREFIX_LENGTH) != OOB_PREFIX_LENGTH) continue;
            datagram[length] = 0;
            const char* text = reinterpret_cast<const char*>(datagram) + OOB_PREFIX_LENGTH;
            bool high = false;
            for (const char* c = text; *c; c++)
                high |= (static_cast<unsigned char>(*c) & 0x80) != 0;
            if (high) {
                seen = CHALLENGE_UNVALID;
                continue;
            }
            if (parse_challenge_reply(text, challenge_out)) return CHALLENGE_GOT;
            seen = CHALLENGE_UNPARSED;
        }
    }
    return seen;
}

}  // namespace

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

    discard_waiting(game);
    send_oob(game, "challenge rcon");
    link_login_sent(game);
    uint32_t challenge = 0;
    switch (await_challenge(game, &challenge)) {
        case CHALLENGE_GOT:
            break;
        case CHALLENGE_UNVALID:
            log_message("Game: Unvalid string from rcon\n");
            link_challenge_unreadable(game);
            return false;
        case CHALLENGE_UNPARSED:
            log_message("Couldn't not parse challenge message\n");
            link_challenge_unreadable(game);
            return false;
        case CHALLENGE_NO_ANSWER:
            link_challenge_lost(game);
            return false;
        case CHALLENGE_STOPPED:
            return false;
    }
    game->challenge = challenge;
    link_challenge_got(game);
    uint8_t result = EXCHANGE_OK;
    if (!rcon_command(game, "sv_contact", "", &result)) {
        if (result == EXCHANGE_REFUSED)
            link_login_refused(game);
        else if (result != EXCHANGE_STOPPED)
            link_login_lost(game);
        return false;
    }
    link_login_accepted(game);
    if (!advertise_contact(game)) log_message("Game: Error, adding sv_contact error\n");
    log_message("Game: Got challengeid [id: %u]\n", game->challenge);
    return true;
}
