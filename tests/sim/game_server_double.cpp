// The game-server double: see game_server_double.h.
#include "sim/game_server_double.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Plays the remote console of a game server on a UDP socket for tests. double_start binds the
// sockets and runs serve on a thread, which alternates between sending what is due and reading one
// datagram. A request goes through handle_datagram (ban, challenge, password), then
// handle_command, then send_print, which cuts the output into datagrams that the active fault mode
// may alter. The double_* calls change or read the same state from the test's thread, so both
// sides take d->lock, and replies are sent only after it is released.
constexpr size_t PRINT_PIECE_MAX = 1399;  // console output per print datagram

// The four 0xFF bytes are the prefix serve demands of incoming datagrams, so both directions share
// one framing.
std::string oob(const std::string& text) {
    return std::string(4, '\xFF') + text;
}

// Takes d->lock itself, and std::mutex is not recursive, so a caller that still held the lock
// would deadlock.
void send_raw(GameServerDouble* d, int fault, const NetAddress* to, const std::string& bytes) {
    SocketHandle s = fault == DOUBLE_FAULT_FOREIGN ? d->foreign_socket : d->socket;
    {
        std::lock_guard<std::mutex> hold(d->lock);
        if (d->reply_delay_ms > 0 || d->reply_copies > 1) {
            // With a delay of 100, 3 copies and a gap of 50, the copies fall due 100, 150 and 200
            // ms after now. They are queued here and sent later by send_due, so the serving thread
            // never sleeps on a delay.
            for (int c = 0; c < d->reply_copies; c++)
                d->held.push_back({tick_ms() + d->reply_delay_ms +
                                       static_cast<uint32_t>(c) * d->reply_copy_gap_ms,
                                   *to, bytes});
            return;
        }
    }
    udp_send_to(s, to, bytes.data(), bytes.size());
}

// Held replies that are due, and the forger's next datagram.
void send_due(GameServerDouble* d) {
    // Due replies are copied out under the lock and sent after it, so a send never keeps the
    // test's thread waiting for the state.
    std::vector<GameServerDouble::Held> due;
    std::string forged;
    NetAddress forge_to{};
    {
        std::lock_guard<std::mutex> hold(d->lock);
        const uint32_t now = tick_ms();
        for (size_t i = 0; i < d->held.size();) {
            // The signed difference survives a wrap of the 32-bit tick: with due 0xFFFFFFFB and
            // now 5 it is 10, so the reply counts as due.
            if (static_cast<int32_t>(now - d->held[i].due) >= 0) {
                due.push_back(d->held[i]);
                // i stays put after an erase, because the next entry has moved into its place.
                d->held.erase(d->held.begin() + static_cast<std::ptrdiff_t>(i));
            } else {
                i++;
            }
        }
        // Nothing is forged until a request has supplied an address to aim at. Forged bytes go out
        // as given, past the fault modes and the reply delay.
        if (!d->forged.empty() && d->forge_interval_ms > 0 && d->have_last_from &&
            now - d->forged_at >= d->forge_interval_ms) {
            d->forged_at = now;
            d->forged_sent++;
            forged = d->forged;
            forge_to = d->last_from;
        }
    }
    for (const GameServerDouble::Held& h : due)
        udp_send_to(d->socket, &h.to, h.bytes.data(), h.bytes.size());
    if (!forged.empty()) udp_send_to(d->socket, &forge_to, forged.data(), forged.size());
}

// One reply datagram of text, shaped by the fault mode.
void send_datagram(GameServerDouble* d, int fault, const NetAddress* to, std::string text,
                   const std::string& terminator) {
    // The byte lands in the middle, after the leading type character, so the reply still looks
    // like its kind. A text of one character is left alone.
    if (fault == DOUBLE_FAULT_TRASH && text.size() > 1) text.insert(text.size() / 2, 1, '\x01');
    if (fault != DOUBLE_FAULT_NO_TERMINATOR) text += terminator;
    send_raw(d, fault, to, oob(text));
}

// Console output as print datagrams of at most 1399 characters each.
void send_print(GameServerDouble* d, int fault, const NetAddress* to, const std::string& output) {
    // The explicit length is needed: built from the literal alone, the string would end at the
    // first zero byte and be empty.
    const std::string term("\0\0", 2);
    if (fault == DOUBLE_FAULT_SPLIT) {
        // Each half carries its own "l" and terminator, so both are complete print datagrams. Five
        // characters split into 2 and 3.
        size_t half = output.size() / 2;
        send_datagram(d, fault, to, std::string("l").append(output, 0, half), term);
        send_datagram(d, fault, to, std::string("l").append(output, half), term);
        return;
    }
    size_t at = 0;
    // The body runs once even for empty output, so a command that prints nothing still gets an
    // empty print as its answer. 3000 characters go out as 1399, 1399 and 202.
    do {
        std::string piece = output.substr(at, PRINT_PIECE_MAX);
        at += piece.size();
        send_datagram(d, fault, to, std::string("l").append(piece), term);
    } while (at < output.size());
}

// 75 gives "01:15", 3599 gives "59:59" and 3661 gives "1:01:01". Hours are not folded into days.
std::string format_time(uint32_t s) {
    char buf[32];
    if (s >= 3600)
        snprintf(buf, sizeof buf, "%u:%02u:%02u", s / 3600, (s / 60) % 60, s % 60);
    else
        snprintf(buf, sizeof buf, "%02u:%02u", s / 60, s % 60);
    return buf;
}

// The value of a variable write: the text between the first pair of quotes,
// or the first word.
std::string cvar_argument(const std::string& args) {
    if (!args.empty() && args[0] == '"') {
        // Without a closing quote the value runs to the end of the line.
        size_t end = args.find('"', 1);
        return args.substr(1, end == std::string::npos ? std::string::npos : end - 1);
    }
    return args.substr(0, args.find(' '));
}

// Runs only after handle_datagram has accepted the challenge and password. The command is carried
// out in full under the lock, and the reply is sent after the block because send_raw locks again.
void handle_command(GameServerDouble* d, int fault, const NetAddress* from,
                    const std::string& line) {
    std::string name = line.substr(0, line.find(' '));
    std::string args = line.size() > name.size() ? line.substr(name.size() + 1) : "";
    std::string output;
    {
        std::lock_guard<std::mutex> hold(d->lock);
        if (name == "status") {
            std::vector<DoublePlayer> shown;
            for (const DoublePlayer& p : d->players) {
                bool hidden = false;
                for (uint32_t id : d->status_hidden) hidden |= id == p.user_id;
                if (!hidden) shown.push_back(p);
            }
            output = double_status_text(shown, d->era);
        } else if (name == "users") {
            std::vector<DoublePlayer> listed = d->players;
            listed.insert(listed.end(), d->users_only.begin(), d->users_only.end());
            output = double_users_text(listed, d->era);
            d->users_polls++;
        } else if (name == "sv_contact") {
            // No argument makes it a query. A write leaves output empty and is answered by an
            // empty print.
            if (args.empty() || args == " ")
                output = "\"sv_contact\" is \"" + d->sv_contact + "\"\n";
            else
                d->sv_contact = cvar_argument(args);
        } else if (name == "kick" || name == "banid" || name == "say" || name == "addip") {
            // Recorded before any effect, so a kick for an unknown user id is still in the record.
            d->commands.push_back(line);
            if (name == "kick" && d->kick_removes && args.size() > 1 && args[0] == '#') {
                // For "#3 reason" strtoul stops at the space and yields 3. Only the "#<user id>"
                // form removes a player, not a kick by name.
                const uint32_t user_id = static_cast<uint32_t>(strtoul(args.c_str() + 1, nullptr, 10));
                for (size_t i = 0; i < d->players.size(); i++) {
                    if (d->players[i].user_id != user_id) continue;
                    d->players.erase(d->players.begin() + static_cast<std::ptrdiff_t>(i));
                    break;
                }
            }
        } else {
            output = "Unknown command: " + name + "\n";
        }
        // Both drops come after the command has taken effect, so the sender can't tell a lost
        // reply from a lost command.
        if (name == d->unanswered_command) return;
        // The count starts at 0, so the first, third and fifth replies are lost. It moves only
        // while the mode is on.
        if (d->lose_every_other_reply && d->command_replies++ % 2 == 0) return;
    }
    send_print(d, fault, from, output);
}

// Copies the settings it needs under one lock, so a change by the test applies from the next
// datagram and can't alter the checks halfway.
void handle_datagram(GameServerDouble* d, const NetAddress* from, const std::string& text) {
    int fault;
    uint32_t challenge;
    std::string password;
    {
        std::lock_guard<std::mutex> hold(d->lock);
        if (d->banned) return;  // a banned address gets nothing, ever
        // Counted before parsing and before the silent fault, so malformed and unanswered
        // datagrams are included.
        d->requests++;
        d->last_from = *from;
        d->have_last_from = true;
        fault = d->fault;
        challenge = d->challenge;
        password = d->password;
        if (text == "challenge rcon") d->challenges++;
    }
    if (fault == DOUBLE_FAULT_SILENT) return;
    if (text == "challenge rcon") {
        send_datagram(d, fault == DOUBLE_FAULT_SPLIT ? DOUBLE_FAULT_NONE : fault, from,
                      "challenge rcon " + std::to_string(challenge) + "\n", std::string(1, '\0'));
        return;
    }
    // rcon <challenge> "<password>" <command line>
    unsigned long id = 0;
    char pw[256] = {0};
    int used = 0;
    // For rcon 123456789 "secret" status, used becomes 24, the index of "status", since the blank
    // before %n skips spaces. %n isn't part of the returned count, so used == 0 is what reveals a
    // missing closing quote. An empty password fails to match %[ and the datagram is dropped
    // without a reply.
    if (sscanf(text.c_str(), "rcon %lu \"%255[^\"]\" %n", &id, pw, &used) < 2 || used == 0) return;
    // Checked before the password, so a stale challenge never counts as a refused login or towards
    // a ban.
    if (id != challenge) {
        if (fault == DOUBLE_FAULT_STALE_SAYS_BAD)
            send_print(d, DOUBLE_FAULT_NONE, from, "Bad challenge.\n");
        else
            send_datagram(d, fault, from, "9Bad challenge.\n", std::string(1, '\0'));
        return;
    }
    if (password != pw) {
        {
            std::lock_guard<std::mutex> hold(d->lock);
            d->refused_logins++;
            if (d->ban_after_failures > 0) {
                const uint32_t now = tick_ms();
                d->failure_ticks.push_back(now);
                int recent = 0;
                // The current refusal is included. With a limit of 3 and a window of 1000,
                // refusals at 0, 400 and 1300 leave two in the window; one more at 1350 makes
                // three and bans.
                for (uint32_t t : d->failure_ticks) recent += now - t <= d->ban_window_ms;
                if (recent >= d->ban_after_failures) d->banned = true;
            }
        }
        // The refusal that triggers the ban is still answered; silence starts with the next
        // datagram.
        send_print(d, fault, from, "Bad rcon_password.\n");
        return;
    }
    handle_command(d, fault, from, text.substr(static_cast<size_t>(used)));
}

void serve(GameServerDouble* d) {
    uint8_t buf[2048];
    while (!d->stop.load()) {
        send_due(d);
        uint8_t readable = 0;
        // The short poll timeout brings the loop back to send_due and the stop flag even when no
        // datagrams arrive.
        if (net_poll(&d->socket, 1, &readable, nullptr, 1) <= 0 || !readable) continue;
        NetAddress from;
        int n = udp_recv_from(d->socket, buf, sizeof buf, &from);
        // Needs the prefix and at least one more byte. This also rejects a negative n before it is
        // cast to size_t below.
        if (n < 5 || memcmp(buf, "\xFF\xFF\xFF\xFF", 4) != 0) continue;
        size_t end = 4;
        while (end < static_cast<size_t>(n) && buf[end] != 0) end++;
        handle_datagram(d, &from, std::string(reinterpret_cast<char*>(buf) + 4, end - 4));
    }
}

}  // namespace

// A set unique_id wins in every era. Otherwise won_id 100003 becomes "STEAM_0:1:50001" in the
// Steam era: the low bit, then the remaining half.
std::string double_unique_id(const DoublePlayer& p, int era) {
    if (!p.unique_id.empty()) return p.unique_id;
    if (era != DOUBLE_ERA_STEAM) return std::to_string(p.won_id);
    // The account id 2Z+Y as STEAM_0:Y:Z.
    return "STEAM_0:" + std::to_string(p.won_id & 1u) + ":" + std::to_string(p.won_id >> 1);
}

std::string double_status_text(const std::vector<DoublePlayer>& players, int era) {
    std::string out = "hostname:  Double Server\n";
    out += era == DOUBLE_ERA_STEAM ? "version :  48/1.1.2.7/Stdio 8684 secure  (70)\n"
           : era == DOUBLE_ERA_WON42 ? "version :  42/1.0.1.6 1234 insecure\n"
                                     : "version :  46/1.1.2.1 2312 secure\n";
    out += "tcp/ip  :  127.0.0.1:27015\n"
           "map     :  de_dust2 at: 0 x, 0 y, 0 z\n"
           "players :  " +
           std::to_string(players.size()) +
           " active (32 max)\n\n"
           "#      name userid uniqueid frag time ping loss adr\n";
    for (const DoublePlayer& p : players) {
        char line[768];
        const std::string id = double_unique_id(p, era);
        // The HLTV text contains a space, so that row has one more field than the others.
        const std::string frags =
            id == "HLTV" && era == DOUBLE_ERA_STEAM ? "hltv:0/128 delay:30" : std::to_string(p.frags);
        std::string tail = " " + id + " " + frags + " " + format_time(p.connected_seconds) + " " +
                           std::to_string(p.ping) + " " + std::to_string(p.loss);
        if (!p.address.empty()) tail += " " + p.address;
        if (era == DOUBLE_ERA_WON42) {
            snprintf(line, sizeof line, "#%2d %-20s %5u%s\n", p.slot, p.name.c_str(), p.user_id,
                     tail.c_str());
        } else {
            snprintf(line, sizeof line, "#%2d \"%s\" %u%s\n", p.slot, p.name.c_str(), p.user_id,
                     tail.c_str());
        }
        out += line;
    }
    out += std::to_string(players.size()) + " users\n";
    return out;
}

std::string double_users_text(const std::vector<DoublePlayer>& players, int era) {
    std::string out = "userid : uniqueid : name\n------ : ---------: ----\n";
    for (const DoublePlayer& p : players)
        out += std::to_string(p.user_id) + " : " + double_unique_id(p, era) + " : " + p.name + "\n";
    out += std::to_string(players.size()) + " users\n";
    return out;
}

// Changes only the formatting of later replies; the stored players stay the same.
void double_set_era(GameServerDouble* d, int era) {
    std::lock_guard<std::mutex> hold(d->lock);
    d->era = era;
}

DoublePlayer double_player(int n, uint32_t connected_seconds) {
    DoublePlayer p;
    p.slot = n + 1;
    p.name = "Player" + std::to_string(n);
    p.user_id = static_cast<uint32_t>(n + 1);
    p.won_id = static_cast<uint32_t>(100000 + n);
    p.frags = n;
    p.connected_seconds = connected_seconds;
    p.ping = 40;
    p.loss = 0;
    p.address = "10.0.0." + std::to_string(n + 5) + ":27005";
    return p;
}

bool double_start(GameServerDouble* d, const std::string& password) {
    NetAddress bound;
    d->socket = udp_bind(0, &bound);
    d->foreign_socket = udp_bind(0, nullptr);
    if (d->socket == INVALID_SOCKET_HANDLE || d->foreign_socket == INVALID_SOCKET_HANDLE)
        return false;
    // Everything the thread reads is set before it starts, so no lock is needed here.
    d->port = bound.port;
    d->password = password;
    d->challenge = 123456789;
    d->stop.store(false);
    d->thread = std::thread(serve, d);
    return true;
}

void double_stop(GameServerDouble* d) {
    d->stop.store(true);
    // The join must come before the closes, since serve uses the sockets until it sees the flag.
    // Replies still held at that point are not sent.
    if (d->thread.joinable()) d->thread.join();
    net_close(d->socket);
    net_close(d->foreign_socket);
    d->socket = d->foreign_socket = INVALID_SOCKET_HANDLE;
}

void double_new_challenge(GameServerDouble* d) {
    std::lock_guard<std::mutex> hold(d->lock);
    // 123456789 becomes 864197536, wrapping at 32 bits. The new id always differs from the old
    // one, because 6x + 13 is odd and so never 0 modulo 2^32.
    d->challenge = d->challenge * 7u + 13u;
}

void double_set_fault(GameServerDouble* d, int fault) {
    std::lock_guard<std::mutex> hold(d->lock);
    d->fault = fault;
}

void double_set_password(GameServerDouble* d, const std::string& password) {
    std::lock_guard<std::mutex> hold(d->lock);
    d->password = password;
}

// Replaces the whole list, including any removals made by kicks.
void double_set_players(GameServerDouble* d, const std::vector<DoublePlayer>& players) {
    std::lock_guard<std::mutex> hold(d->lock);
    d->players = players;
}

void double_set_sv_contact(GameServerDouble* d, const std::string& value) {
    std::lock_guard<std::mutex> hold(d->lock);
    d->sv_contact = value;
}

std::string double_sv_contact(GameServerDouble* d) {
    std::lock_guard<std::mutex> hold(d->lock);
    return d->sv_contact;
}

std::vector<std::string> double_commands(GameServerDouble* d) {
    std::lock_guard<std::mutex> hold(d->lock);
    return d->commands;
}

std::vector<std::string> double_take_commands(GameServerDouble* d) {
    std::lock_guard<std::mutex> hold(d->lock);
    std::vector<std::string> taken;
    // The swap empties the record under the same lock that reads it, so no command is lost or
    // handed over twice. Later counts by double_count_commands start from nothing.
    taken.swap(d->commands);
    return taken;
}

int double_challenges(GameServerDouble* d) {
    std::lock_guard<std::mutex> hold(d->lock);
    return d->challenges;
}

int double_requests(GameServerDouble* d) {
    std::lock_guard<std::mutex> hold(d->lock);
    return d->requests;
}

int double_count_commands(GameServerDouble* d, const std::string& prefix) {
    std::lock_guard<std::mutex> hold(d->lock);
    int n = 0;
    // A command shorter than the prefix compares unequal and isn't counted.
    for (const std::string& c : d->commands) n += c.compare(0, prefix.size(), prefix) == 0;
    return n;
}

// Includes users commands whose reply was then dropped, because the count rises before the drop is
// decided.
int double_users_polls(GameServerDouble* d) {
    std::lock_guard<std::mutex> hold(d->lock);
    return d->users_polls;
}

void double_set_reply_timing(GameServerDouble* d, uint32_t delay_ms, int copies, uint32_t gap_ms) {
    std::lock_guard<std::mutex> hold(d->lock);
    d->reply_delay_ms = delay_ms;
    // At least one copy is kept, since the loop in send_raw would otherwise queue nothing and lose
    // the reply.
    d->reply_copies = copies < 1 ? 1 : copies;
    d->reply_copy_gap_ms = gap_ms;
}

void double_forge(GameServerDouble* d, const std::string& bytes, uint32_t interval_ms) {
    std::lock_guard<std::mutex> hold(d->lock);
    d->forged = bytes;
    d->forge_interval_ms = interval_ms;
}

int double_forged_sent(GameServerDouble* d) {
    std::lock_guard<std::mutex> hold(d->lock);
    return d->forged_sent;
}

// Refusals are timed only while the limit is above 0, so earlier ones don't count. Setting 0 stops
// new bans but doesn't lift an existing one.
void double_ban_after_failures(GameServerDouble* d, int failures, uint32_t window_ms) {
    std::lock_guard<std::mutex> hold(d->lock);
    d->ban_after_failures = failures;
    d->ban_window_ms = window_ms;
}

bool double_banned(GameServerDouble* d) {
    std::lock_guard<std::mutex> hold(d->lock);
    return d->banned;
}

// Stops rising once banned, because handle_datagram returns before it looks at the password.
int double_refused_logins(GameServerDouble* d) {
    std::lock_guard<std::mutex> hold(d->lock);
    return d->refused_logins;
}

// Needs no running double. "hi" gives 9 bytes: four of prefix, "l", the text and two zeros.
std::string double_print_datagram(const std::string& text) {
    return oob("l" + text) + std::string(2, '\0');
}

void double_set_unanswered_command(GameServerDouble* d, const std::string& name) {
    std::lock_guard<std::mutex> hold(d->lock);
    d->unanswered_command = name;
}

void double_set_lose_every_other_reply(GameServerDouble* d, bool lose) {
    std::lock_guard<std::mutex> hold(d->lock);
    d->lose_every_other_reply = lose;
    // Restarting the count makes the next command reply the first one lost, whatever came before.
    d->command_replies = 0;
}

void double_set_kick_removes(GameServerDouble* d, bool removes) {
    std::lock_guard<std::mutex> hold(d->lock);
    d->kick_removes = removes;
}
