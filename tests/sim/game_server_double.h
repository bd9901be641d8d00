// A game-server double: the remote console of a game server over UDP on
// loopback, answering as a real one does. "challenge rcon" gets
// "challenge rcon <id>\n"; a command with a stale challenge gets
// "9Bad challenge.\n" (no "l"), one with a wrong password
// "lBad rcon_password.\n"; console output goes back as print datagrams ("l",
// the text, two 0x00 bytes), long output in pieces of at most 1399
// characters, each its own print datagram. It knows status, users,
// sv_contact (query and write), and records kick, banid, say and addip.
// Threads: one thread of its own serves the socket; every operation below
// may be called from the test's thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"

struct DoublePlayer {
    int slot;
    std::string name;
    uint32_t user_id;
    uint32_t won_id;
    int frags;
    uint32_t connected_seconds;  // shown as mm:ss, or h:mm:ss from one hour on
    int ping;
    int loss;
    std::string address;  // "10.0.0.5:27005"; empty: none shown (a bot)
    // Printed in place of the WON id when set: "BOT", "HLTV",
    // "STEAM_ID_LAN", "STEAM_ID_PENDING", "VALVE_ID_LAN", any text. A game of
    // the Steam era without it prints won_id as the account id's Steam id.
    std::string unique_id;
};

// The form of the double's status and users replies.
enum DoubleEra : int {
    DOUBLE_ERA_WON = 0,    // WON era: quoted names, WON ids
    DOUBLE_ERA_STEAM = 1,  // Steam era: STEAM_0:Y:Z ids, BOT and HLTV rows, h:mm:ss times
    DOUBLE_ERA_WON42 = 2,  // protocol 42: unquoted names in fixed columns
};

enum DoubleFault : int {
    DOUBLE_FAULT_NONE = 0,
    DOUBLE_FAULT_SILENT = 1,         // answers nothing
    DOUBLE_FAULT_SPLIT = 2,          // every reply in two datagrams, even short ones
    DOUBLE_FAULT_NO_TERMINATOR = 3,  // replies lack their 0x00 bytes
    DOUBLE_FAULT_TRASH = 4,          // a 0x01 byte inside every reply text
    DOUBLE_FAULT_FOREIGN = 5,        // replies come from another socket (port)
    // A command with a stale challenge gets the print "Bad challenge." (its
    // reply begins "lBad", as a refused password's does), as some game
    // servers answer after a restart.
    DOUBLE_FAULT_STALE_SAYS_BAD = 6,
};

struct GameServerDouble {
    SocketHandle socket = INVALID_SOCKET_HANDLE;
    SocketHandle foreign_socket = INVALID_SOCKET_HANDLE;
    uint16_t port = 0;
    std::thread thread;
    std::atomic<bool> stop{false};

    std::mutex lock;  // guards everything below
    std::string password;
    uint32_t challenge = 0;
    std::string sv_contact;
    std::vector<DoublePlayer> players;
    // Players listed by users but not by status (and the reverse).
    std::vector<DoublePlayer> users_only;
    std::vector<uint32_t> status_hidden;  // user ids left out of status
    int fault = DOUBLE_FAULT_NONE;
    int era = DOUBLE_ERA_WON;
    std::vector<std::string> commands;  // every accepted command line, "say hello"
    int challenges = 0;                 // challenge requests received
    int requests = 0;                   // every datagram received
    int users_polls = 0;                // users commands answered

    // Timing faults: every reply is held back this many milliseconds of tick_ms (the scaled clock),
    // and sent this many times (a second copy as a second reply).
    uint32_t reply_delay_ms = 0;
    int reply_copies = 1;
    uint32_t reply_copy_gap_ms = 0;
    struct Held {
        uint32_t due;
        NetAddress to;
        std::string bytes;
    };
    std::vector<Held> held;
    // Forgery from the double's own address and port: `forged` is sent to
    // the latest address that sent a request, every forge_interval_ms
    // milliseconds of tick_ms (an attacker who spoofs the game server's address).
    std::string forged;
    uint32_t forge_interval_ms = 0;
    uint32_t forged_at = 0;
    int forged_sent = 0;
    NetAddress last_from{};
    bool have_last_from = false;
    // As later engines do: an address whose logins were refused this many
    // times within ban_window_ms milliseconds of tick_ms (the scaled clock) is ignored from then
    // on.
    int ban_after_failures = 0;
    uint32_t ban_window_ms = 0;
    std::vector<uint32_t> failure_ticks;
    bool banned = false;
    int refused_logins = 0;  // commands refused for their password
    // A kick takes the player off the game server, as a real kick does.
    bool kick_removes = false;
    // Commands of this name are carried out and recorded but never answered
    // (a game server that ignores them).
    std::string unanswered_command;
    // Every other reply to a command is lost on its way back; the command
    // itself is carried out.
    bool lose_every_other_reply = false;
    int command_replies = 0;
};

// Binds a port chosen by the system on loopback and starts serving.
bool double_start(GameServerDouble* d, const std::string& password);
void double_stop(GameServerDouble* d);
// A new challenge id: commands with the old one get "9Bad challenge.\n".
void double_new_challenge(GameServerDouble* d);
void double_set_fault(GameServerDouble* d, int fault);
void double_set_password(GameServerDouble* d, const std::string& password);
void double_set_players(GameServerDouble* d, const std::vector<DoublePlayer>& players);
void double_set_sv_contact(GameServerDouble* d, const std::string& value);
std::string double_sv_contact(GameServerDouble* d);
std::vector<std::string> double_commands(GameServerDouble* d);
int double_challenges(GameServerDouble* d);
int double_requests(GameServerDouble* d);
int double_users_polls(GameServerDouble* d);
// Hands over the commands recorded so far and forgets them (a long run
// reads them as they come, so that the record does not grow).
std::vector<std::string> double_take_commands(GameServerDouble* d);
// Counts recorded commands that begin with prefix ("kick", "banid 1 ").
int double_count_commands(GameServerDouble* d, const std::string& prefix);

// Replies held back delay_ms milliseconds of tick_ms (the scaled clock), each sent `copies` times.
// (copy n, from 0, goes delay_ms + n * gap_ms after the request).
void double_set_reply_timing(GameServerDouble* d, uint32_t delay_ms, int copies, uint32_t gap_ms);
// Sends `bytes` (taken as they are: prefix and terminator included) from the
// double's own address every interval_ms milliseconds of tick_ms (the scaled clock) to whoever sent
// the latest request; an empty text or interval 0 stops.
void double_forge(GameServerDouble* d, const std::string& bytes, uint32_t interval_ms);
int double_forged_sent(GameServerDouble* d);
// Bans the requester's address after `failures` refused passwords within
// window_ms milliseconds of tick_ms (the scaled clock).
void double_ban_after_failures(GameServerDouble* d, int failures, uint32_t window_ms);
bool double_banned(GameServerDouble* d);
int double_refused_logins(GameServerDouble* d);
void double_set_kick_removes(GameServerDouble* d, bool removes);
void double_set_unanswered_command(GameServerDouble* d, const std::string& name);
void double_set_lose_every_other_reply(GameServerDouble* d, bool lose);
// A print datagram as the double sends it: prefix, "l", text, two 0x00.
std::string double_print_datagram(const std::string& text);

// The console texts the double answers with.
std::string double_status_text(const std::vector<DoublePlayer>& players, int era = DOUBLE_ERA_WON);
std::string double_users_text(const std::vector<DoublePlayer>& players, int era = DOUBLE_ERA_WON);
void double_set_era(GameServerDouble* d, int era);
// The unique id column of a player as a game of that era prints it.
std::string double_unique_id(const DoublePlayer& p, int era);
// A player "Player<n>" with user id n + 1, WON id 100000 + n.
DoublePlayer double_player(int n, uint32_t connected_seconds);
