// Game-server monitor: one GameServer record per watched game server, its
// remote-console link over UDP, the player roster and users table, the
// command queue and the enforcement pass, the sv_contact advertisement, the
// monitor thread and the checksum list.
//
// Threads:
// - main thread: start_monitor, add_checksum_entry, game_step and everything
//   under it (queue_command, the enforcement pass), the roster and users
//   lookups, monitor_rebase_timers, request_monitor_stop, stop_monitor;
// - the game's monitor thread: monitor_step and everything under it (the rcon
//   link, the status and users polls, run_next_command). It is the only
//   thread that talks to its game server.
// Shared between the two: thread_state and link_phase (atomic bytes), the
// queue counts (release/acquire hand-over; a slot's CommandNote travels with
// it), the shown link state and command counts (atomics any thread may read,
// for an administrator's view), and the roster and users table,
// which both sides touch only while holding roster_lock. A poll holds it
// while it merges or rebuilds a table, never across an rcon exchange.
// The client sessions are the client channel's: the enforcement pass reaches
// the bound sessions of its game only through client/client_link.h, and the
// client channel reaches a game only through monitor/game_link.h.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

#include "monitor/game_link.h"
#include "platform/platform.h"

struct BoundList;
struct ConfigSection;

// ---- limits ----

// A game server has at most 32 players; 64 slots leave room for slots that
// the status poll still holds for players who just left.
constexpr uint32_t MAX_PLAYERS = 64;
constexpr uint32_t MAX_USERS = 64;
// Joined checksum paths are at most 255 characters.
constexpr size_t CHECKSUM_PATH_SIZE = 256;
// Field sizes of the configuration's texts (63, 31, 63 and 63 characters).
constexpr size_t GAME_HOST_SIZE = 64;
constexpr size_t GAME_PASSWORD_SIZE = 32;
constexpr size_t GAME_EXTERNALIP_SIZE = 64;
constexpr size_t GAME_NAME_SIZE = 64;
constexpr size_t HLTV_NAME_SIZE = 256;
// Everything received during one wait for a reply.
constexpr size_t REPLY_SIZE = 8192;
// Every datagram this server sends fits 256 bytes.
constexpr size_t OOB_DATAGRAM_MAX = 256;
// A bad enforcement pass: 63 players without a client each announced (two
// say commands), banned and kicked (252 commands) besides its two polls. A
// pass leaves a player whose commands do not fit, with room kept for its
// polls, for the next one. A power of two, so that the slot of the n-th
// command stays n mod QUEUE_SLOTS across the counts' wrap.
constexpr uint32_t QUEUE_SLOTS = 256;
static_assert((QUEUE_SLOTS & (QUEUE_SLOTS - 1)) == 0, "slots divide 2^32");
// A slot's text field; at most 192 characters and a terminator are stored,
// so the longest say or banid command still fits one datagram.
constexpr size_t QUEUE_TEXT_SIZE = 256;
constexpr size_t QUEUE_TEXT_MAX = 192;
// Game servers cut a say text after 63 bytes: a longer announcement goes
// as several say commands, each its own slot.
constexpr size_t SAY_PIECE_MAX = 63;
// The longest announcement a caller forms (a 255-character name and a
// sentence, in a 512-byte buffer); anything after it is not said.
constexpr size_t SAY_TEXT_MAX = 511;
// The first enforcement pass comes 20 s after the game is started (before
// the master time is known); later ones every 5 s.
constexpr uint32_t FIRST_ENFORCEMENT_DELAY_MS = 20000;
// Kicks on their way at once: one per player slot, so that a burst of
// verdicts while the link is down is remembered whole.
constexpr uint32_t MAX_PENDING_KICKS = MAX_PLAYERS;

// ---- records ----

// One entry of the users table, rebuilt whole by each users poll.
struct UsersRecord {
    int32_t user_id;
    int32_t won_id;  // the WON id, or a Steam id's account id
    char name[PLAYER_NAME_SIZE];
    uint8_t id_kind;  // an IdKind
};

// One slot of the command queue (257 bytes).
struct CommandSlot {
    uint8_t code;
    char text[QUEUE_TEXT_SIZE];
};

// What the queue carries beside a ban or kick: who it is for and why, for
// the line logged when it is sent (once, even when it is sent again after
// a fresh login).
struct CommandNote {
    bool has_subject;
    bool logged;
    // Monitor thread:
    bool dropped;         // a poll queued before the link was lost
    bool ran_early;       // a poll run ahead of a verdict that waited for a login
    bool awaiting_login;  // a ban or kick lost with the link, to go again after a login
    bool polls_first;     // a login came: the polls queued behind it go first
    uint8_t polls_ahead;  // how many of them have run
    uint32_t polls_until;  // now by which the enforcement pass has queued them
    uint8_t logins;       // fresh logins it has waited for
    int32_t minutes;  // bans: the ban length
    uint32_t user_id;
    uint32_t won_id;
    char name[PLAYER_NAME_SIZE];
    char reason[COMMAND_REASON_SIZE];
};

// A ban or kick that two fresh logins could not get answered: the player it
// was for, handed from the monitor thread to the main thread for the page.
struct UndeliveredVerdict {
    uint32_t user_id;
    uint32_t won_id;
};
// Verdicts given up between two enforcement passes; more lose their mark on
// the page (never the log line).
constexpr uint32_t UNDELIVERED_SLOTS = 16;
// A ban or kick lost with the link goes again after each of this many fresh
// logins, then is given up.
constexpr uint8_t VERDICT_LOGINS = 2;

// A kick queued for a player (main thread): until it has been sent and a
// status poll begun after it has come back, nothing a reply says about him
// counts, so that a verdict is never given twice (a poll that ran before the
// kick still lists him).
struct PendingKick {
    uint32_t user_id;
    uint32_t ticket;     // kicks_queued when this kick was queued
    bool sent;           // an enforcement pass saw kicks_sent reach the ticket
    uint32_t poll_mark;  // status_polls_begun at that pass: a later poll decides
};

// Values of link_state: what an administrator's view shows of the link.
enum LinkState : uint8_t {
    LINK_STARTING = 0,          // no login has been tried yet
    LINK_LOGGED_IN = 1,         // logged in, the password accepted
    LINK_PASSWORD_REFUSED = 2,  // a fresh login was refused its password
    LINK_NO_ANSWER = 3,         // the game server does not answer
};

// The game link's one state (link_phase). The monitor thread moves it only
// through the transitions of rcon.cpp, one per event; whether the link is
// up, whether the password stands accepted, and what the page shows are
// all read from it.
enum LinkPhase : uint8_t {
    PHASE_LOGGED_OUT = 0,          // no login, or the acceptance has ended: a fresh login is due
    PHASE_AWAITING_CHALLENGE = 1,  // a challenge request is out
    PHASE_CHECKING_PASSWORD = 2,   // the challenge came; the first command carries the password
    PHASE_LOGGED_IN = 3,           // the password accepted: the queue runs
    // Logged in, an attempt of a command went unanswered: the next attempt
    // finds out, and a turn that finds the phase unchanged logs in again.
    PHASE_REPLY_LOST = 4,
    // Logged in, every attempt of a command went unanswered: the acceptance
    // stands until the monitor's next turn logs in again.
    PHASE_TIMED_OUT = 5,
    // Logged in, a command was refused ("lBad"): a stale challenge or a
    // forged reply. Only a fresh login can confirm it; the acceptance
    // stands until then.
    PHASE_REFUSAL_UNCONFIRMED = 6,
    PHASE_CONFIRMING = 7,  // that fresh login, the acceptance standing meanwhile
    PHASE_REFUSED = 8,     // a fresh login was refused its password: the next waits out a growing pause
    PHASE_NO_ANSWER = 9,   // a login went unanswered: the next after 10 s
    // The game server answered the challenge request with no challenge:
    // heard, but the login failed; the next after 10 s.
    PHASE_CHALLENGE_UNREADABLE = 10,
};

// Pure reads of a phase.
bool link_phase_up(uint8_t phase);        // a valid reply came since contact was last lost
bool link_phase_accepted(uint8_t phase);  // the password stands accepted: enforcement runs
// The LinkState the page shows in a phase; false for a phase that keeps
// the one shown before (a login in progress shows how the last one ended).
bool link_phase_shown(uint8_t phase, uint8_t* shown);

// Read-outs of the phase as yes/no, for any thread. store() sets the phase
// as a test or harness wants to find the link (true: logged in or heard;
// false: logged out), without the transitions' lines or the shown state.
struct LinkUpView {
    std::atomic<uint8_t>* phase;
    bool load() const { return link_phase_up(phase->load()); }
    void store(bool up) const;
};
struct LinkAcceptedView {
    std::atomic<uint8_t>* phase;
    bool load() const { return link_phase_accepted(phase->load()); }
    void store(bool accepted) const;
};

// How an rcon_command ended, for its caller.
enum ExchangeResult : uint8_t {
    EXCHANGE_OK = 0,         // a console reply came
    EXCHANGE_NO_ANSWER = 1,  // 8 attempts went unanswered
    EXCHANGE_REFUSED = 2,    // the reply began "lBad": a fresh login is to confirm it
    EXCHANGE_TRASH = 3,      // the reply was not text
    EXCHANGE_NOT_PRINT = 4,  // the reply was no console print
    EXCHANGE_NOT_SENT = 5,   // the command does not fit one datagram
    EXCHANGE_STOPPED = 6,    // the thread was asked to stop during the exchange
    EXCHANGE_UNANSWERED_ONCE = 7,  // a command sent only once got no reply
};

// Values of thread_state.
enum ThreadState : uint8_t {
    THREAD_RUNNING = 0,         // the monitor thread runs
    THREAD_STOP_REQUESTED = 1,  // set by stop_monitor
    THREAD_ENDED = 2,           // set by the thread as its last act
};

// All state of one watched game server. Created zero-filled in the
// ServerContext's game table and never moved while the server runs (the
// link's read-outs point into it).
struct GameServer {
    std::atomic<uint8_t> thread_state;
    const std::atomic<uint32_t>* now;         // the ServerContext clock; read only
    const std::atomic<uint32_t>* ready_time;  // now at the end of startup; read only
    uint32_t next_link_attempt;  // monitor thread: no link work until now passes this
    uint32_t next_enforcement;   // main thread: time of the next enforcement pass
    // Main thread: the two minutes after startup in which nobody without a
    // client is warned or kicked are over. Kept once true: ready_time and
    // now compare right only while they lie less than 24.8 days apart.
    bool start_grace_over;
    // The game link's state (a LinkPhase): written by the monitor thread
    // through the transitions of rcon.cpp, read by any thread, and by the
    // main thread through rcon_accepted.
    std::atomic<uint8_t> link_phase;
    LinkUpView link_up{&link_phase};
    LinkAcceptedView rcon_accepted{&link_phase};
    // For an administrator's view, derived from the phase as it moves: the
    // LinkState shown (that of the latest phase that shows one) and the
    // clock value now at which it began.
    std::atomic<uint8_t> link_state;
    std::atomic<uint32_t> link_state_since;
    // Commands put into the queue (main thread), answered by the game
    // server (monitor thread), and never sent: the queue was full, or the
    // game server could not take them (main or monitor thread).
    std::atomic<uint32_t> commands_queued;
    std::atomic<uint32_t> commands_sent;
    std::atomic<uint32_t> commands_dropped;
    // Of those, the server's own status and users polls, counted apart so
    // that the page tells the commands that matter from the routine.
    std::atomic<uint32_t> polls_queued;
    std::atomic<uint32_t> polls_sent;
    std::atomic<uint32_t> polls_dropped;
    ConfigSection* section;           // the game's configuration section

    // Checksum list, filled before the monitor starts, read only afterwards.
    char checksum_names[MAX_CHECKSUM_FILES][CHECKSUM_NAME_SIZE];
    uint16_t checksum_count;
    uint32_t checksum_keys[MAX_CHECKSUM_FILES];
    uint8_t checksum_kinds[MAX_CHECKSUM_FILES];
    uint32_t checksum_values[MAX_CHECKSUM_FILES];

    uint32_t challenge;  // monitor thread: the rcon challenge id of the current login

    // Roster and users table: held under roster_lock by both threads.
    PlayerRecord players[MAX_PLAYERS];
    uint32_t player_count;  // one past the highest slot in use
    bool roster_changed;    // a status reply matched a player since the last enforcement pass
    UsersRecord users[MAX_USERS];
    uint32_t user_count;
    // Never held across a call that takes it again: the lookups of
    // game_link.h take it; the enforcement pass holds it for its whole walk
    // and uses the *_locked forms.
    std::mutex roster_lock;

    bool hltv_set;
    char hltvname[HLTV_NAME_SIZE];  // the HLTV proxy's player name, exempt from enforcement

    char host[GAME_HOST_SIZE];          // host name or dotted IPv4 text
    char password[GAME_PASSWORD_SIZE];  // the rcon password; never logged
    char externalip[GAME_EXTERNALIP_SIZE];
    // The administrator's name for the game (the section's "name"), for the
    // status page; empty when the section gives none. Set before the
    // monitor starts, read only afterwards.
    char name[GAME_NAME_SIZE];
    uint16_t port;

    // Monitor thread: what the socket received during the current wait, the
    // raw datagrams one after another, and the text of their print replies
    // joined (the "l" of the first kept), which a reply of several pieces
    // reads as; a refusal print beside others is left out of it (forged).
    uint8_t reply[REPLY_SIZE + 1];
    uint32_t reply_length;
    // Where the text of the latest datagram that began with the four 0xFF
    // bytes starts in reply (0: none yet). Only a datagram's start marks a
    // reply: the same bytes inside one (a player's name) are text.
    uint32_t reply_last_text_at;
    char reply_text[REPLY_SIZE + 1];
    uint32_t reply_text_length;

    // Monitor thread: a password refused at a fresh login. The refusal is
    // logged when it begins and then at most every 10 minutes with the
    // count; logins are retried after a pause that doubles from 10 s to
    // 5 minutes, so that a game server that bans an address after a few
    // failed logins is not provoked.
    uint32_t refusals;                // refused logins since the password was last accepted
    uint32_t refusals_logged;         // refusals counted at the latest line
    uint32_t refusal_began_at;        // now at the first refusal
    uint32_t refusal_logged_at;       // now at the latest line
    uint32_t refused_login_pause_ms;  // pause after the latest refused login

    CommandSlot* queue;                   // QUEUE_SLOTS slots, allocated zero-filled at start
    CommandNote* queue_notes;             // one per slot, beside it
    std::atomic<uint32_t> queue_written;  // commands put in (main thread)
    std::atomic<uint32_t> queue_read;     // commands taken out (monitor thread)
    // Held by run_next_command while it reads or advances the counts (never
    // across an rcon exchange); the producer's count reset only happens when
    // it can take it and the queue is empty.
    std::mutex queue_lock;
    // Users polls queued and not yet taken out to run: the producer counts
    // one up as it queues it, the monitor thread down as it takes it out.
    std::atomic<uint32_t> users_polls_waiting;
    // The same for status polls: the enforcement pass queues one only when
    // none waits, so that a long queue does not gather stale polls.
    std::atomic<uint32_t> status_polls_waiting;
    // Verdicts given up: written by the monitor thread, taken by the main thread.
    UndeliveredVerdict undelivered[UNDELIVERED_SLOTS];
    std::atomic<uint32_t> undelivered_written;
    std::atomic<uint32_t> undelivered_read;
    // Kicks queued (main thread) and taken out of the queue, sent or given
    // up (monitor thread); status polls begun, and the number of the latest
    // one whose reply was merged (monitor thread). A kick's ticket is
    // kicks_queued just after it.
    uint32_t kicks_queued;
    std::atomic<uint32_t> kicks_sent;
    std::atomic<uint32_t> status_polls_begun;
    std::atomic<uint32_t> status_poll_answered;
    // Main thread: the kicks still waiting to be settled, oldest first.
    PendingKick pending_kicks[MAX_PENDING_KICKS];
    uint32_t pending_kick_count;
    // Monitor thread: users polls begun, and the number of the latest one
    // whose reply rebuilt the table. The main thread refuses a session key
    // whose player is not listed once a poll begun after its key offer is back.
    std::atomic<uint32_t> users_polls_begun;
    std::atomic<uint32_t> users_poll_answered;
    // Monitor thread writes, any thread reads: rows of the latest status
    // reply that could not be read (the row lines not read, or what its
    // count line says beyond the rows read), and every row it had.
    std::atomic<uint32_t> status_rows_unreadable;
    std::atomic<uint32_t> status_rows_total;
    uint32_t unreadable_logged;  // monitor thread: the count of the latest line about it

    SocketHandle rcon_socket;
    bool rcon_socket_open;  // a zero-filled record holds no socket
    NetAddress local_address;
    NetAddress source_address;
    NetAddress server_address;

    std::thread thread_handle;
    bool thread_started;

    int32_t bantime_id;  // minutes, 1 to 1440
    int32_t bantime_dll;
    int32_t bantime_mdl;
    int32_t bantime_noclient;

    // Ends the download hint: the ServerContext's download address, taken
    // from its settings by games_step when the configuration did not set it.
    const char* download_url;
};

// ---- rcon.cpp: the remote-console link ----

// Creates rcon_socket bound to port on every local address.
bool open_rcon_socket(GameServer* game, uint16_t port);
void close_rcon_socket(GameServer* game);
// Resolves the game server, obtains a challenge, logs in and advertises sv_contact.
bool connect_rcon(GameServer* game);
// One console command; the reply text (starting with its "l") or nullptr,
// with *result (when given) saying why. The socket is emptied first, so
// that only what arrives after the command was sent is its reply. Each
// attempt's outcome moves the link's phase (see the transitions below); a
// stop request ends it within a second. The text stays valid until the
// next exchange of this game. args may be "".
const char* rcon_command(GameServer* game, const char* name, const char* args,
                         uint8_t* result = nullptr);
// The same, sent only once: for a command that must never be carried out
// twice (an announcement), whose reply may be lost when the command was not.
// A lost reply leaves the phase as it was.
const char* rcon_command_once(GameServer* game, const char* name, const char* args,
                              uint8_t* result = nullptr);
// Sends the four 0xFF bytes, the text and its terminator to server_address.
void send_oob(GameServer* game, const char* text);
// Waits up to 32 polls of 100 ms for a complete reply; nullptr on time-out
// or when the thread is asked to stop.
const char* await_reply(GameServer* game);
// Appends every datagram that is waiting from the game server to reply,
// pausing 50 ms after each; other senders' datagrams are dropped at once,
// and one that does not fit the space left is skipped. One drain lasts at
// most 1 s.
void drain_socket(GameServer* game);
// Reads and drops everything waiting on the socket: done before each
// command and challenge request, so that only what arrives after it was
// sent is taken as its reply (a late reply to an earlier command, a second
// reply to a retried one, forged datagrams sent ahead).
void discard_waiting(GameServer* game);
// Monitor thread: sleeps ms in steps of at most 100 ms; false as soon as the
// thread is asked to stop.
bool monitor_sleep(GameServer* game, uint32_t ms);

// The link's transitions, one per event (monitor thread). Each sets
// link_phase, and, when the new phase shows a state other than the one
// shown, link_state, link_state_since and the status page's copy.
void link_enter(GameServer* game, uint8_t phase);
// The monitor's turn finds a login due: the acceptance ends, unless a
// refusal met while logged in is what the login is to confirm.
void link_login_due(GameServer* game);
// A challenge request went out: a login asked for while the acceptance
// stands (the confirmation of a refusal) keeps it.
void link_login_sent(GameServer* game);
void link_challenge_got(GameServer* game);
// The challenge wait heard the game server, but nothing that reads as a
// challenge; or nothing at all.
void link_challenge_unreadable(GameServer* game);
void link_challenge_lost(GameServer* game);
// A console reply came; the first one of an acceptance logs it.
void link_reply_got(GameServer* game);
// One attempt of a command went unanswered; every attempt went unanswered
// (with its line).
void link_reply_lost(GameServer* game);
void link_timed_out(GameServer* game);
// The reply was no console print (with its line): the acceptance ends.
void link_not_print(GameServer* game);
// The reply was a refusal: while logged in, a fresh login is to confirm it.
void link_command_refused(GameServer* game);
// How a login ended: its first command refused (the refusal's lines and
// the growing pause), answered (the acceptance's line after refusals), or
// failing otherwise (no answer, not text, no console print).
void link_login_refused(GameServer* game);
void link_login_accepted(GameServer* game);
void link_login_lost(GameServer* game);
// The monitor's turn after a failed login: no acceptance survives it, and
// the next login waits 10 s, or the refusal's pause.
void link_login_failed(GameServer* game);
// What the monitor's next turn sends: a login (a challenge request), or
// the queue's next command.
bool link_wants_login(const GameServer* game);
// The reply of one wait, datagram by datagram: reply_append is false when
// the datagram does not fit what is left of the buffer; reply_complete gives
// the reply text once the last byte received is 0x00 and a datagram began
// with the prefix: the text of the latest such datagram (the print
// datagrams' texts joined when the reply is a print reply), else nullptr.
void reply_clear(GameServer* game);
bool reply_append(GameServer* game, const uint8_t* datagram, size_t length);
const char* reply_complete(GameServer* game);
// Offset of the reply text after the last four-0xFF prefix, or -1 when the
// buffer holds no complete reply (no prefix, or the last byte is not 0x00).
int64_t find_reply(const uint8_t* buffer, size_t length);
// A command reply holds no control byte below 0x20 other than tab, CR and LF
// before its terminator; bytes of 0x80 and above pass (player names). The
// player listings (status, users) are not held to it: their rows are read
// one by one, and a name may hold any byte.
bool is_plain_text(const char* text);
// Reads the challenge reply "challenge rcon <id>"; false when the three
// words do not parse. The id is read with 32-bit wrap-around.
bool parse_challenge_reply(const char* text, uint32_t* challenge_out);

// ---- roster.cpp: status and users ----

// One parsed status line.
struct StatusLine {
    int32_t slot;
    char name[PLAYER_NAME_SIZE];
    int32_t user_id, won_id, frags, hours, minutes, seconds, ping, loss;
    uint8_t ip[4];
    int32_t client_port;
    uint8_t id_kind;  // an IdKind
    char id_text[PLAYER_ID_TEXT_SIZE];
};
// Pure parsers over one line (no newline) of any length: true when every
// field was read. A status row is "# <slot>", the name (in double quotes, or
// unquoted in protocol 42's columns), then its fields, which are read from
// the row's end, so nothing inside the name can move them: user id, unique
// id, frags (an HLTV row: "hltv:N/M delay:D"), m:ss or h:mm:ss, ping, loss,
// address (a.b.c.d:port, a.b.c.d or loopback; a bot row has none). A quoted
// name is what lies between the first double quote and the last. A users
// row is "<user id> : <unique id> : <name>", its name the rest of its line.
// Names are cut to 255 characters.
bool parse_status_line(const char* line, size_t length, StatusLine* out);
bool parse_users_line(const char* line, size_t length, UsersRecord* out);
// A row's unique id: a WON id, STEAM_X:Y:Z or VALVE_X:Y:Z (account id 2Z+Y,
// Y being 0 or 1), a LAN or pending id, BOT or HLTV. False for anything else.
bool parse_unique_id(const char* text, size_t length, uint8_t* kind, uint32_t* account);
// The count line of a status or users reply, "N users" or "players : N
// active (M max)": true with N.
bool parse_count_line(const char* line, size_t length, uint32_t* count);

// Monitor thread: run the command and merge / rebuild. False only when the command failed.
bool poll_status(GameServer* game);
bool poll_users(GameServer* game);
// The merge and rebuild of a reply text (starting with its "l"); they take
// roster_lock. A row that cannot be read costs that row only; the merge
// counts such rows (status_rows_unreadable) and logs a change of their
// number. A status row whose name holds line feeds is read over its lines.
// Rows are merged by user id. A row whose user id another row of the reply
// also gives, or that spans lines, lends its record none of its fields: it
// can only raise the connection time, and the record keeps the address of
// its last unambiguous row (a record that never had one is ids_unsure).
void merge_status_reply(GameServer* game, const char* reply);
void rebuild_users(GameServer* game, const char* reply);

// Main thread; the caller holds roster_lock while it uses what they give.
// The ids match as 32-bit bit patterns; a 0 in a query matches any value.
// The lookups that take the lock themselves are in monitor/game_link.h.
PlayerRecord* find_player(GameServer* game, uint32_t user_id, uint32_t won_id);
PlayerRecord* take_player_slot(GameServer* game);
void free_player(GameServer* game, uint32_t index);
bool users_contain_locked(const GameServer* game, uint32_t user_id, uint32_t won_id);
const char* user_name_locked(const GameServer* game, uint32_t user_id, uint32_t won_id);

// ---- enforcement.cpp: command queue and enforcement pass ----
// (queue_command, queue_kick and queue_ban are in monitor/game_link.h.)

// Monitor thread: runs the oldest waiting command; false when none waits.
bool run_next_command(GameServer* game);
// Monitor thread, at each login: the polls still waiting were queued before
// the link was lost; they are dropped when their turn comes (fresh ones,
// queued behind the commands waiting, follow), and no longer count as
// waiting. A ban or kick at the head that waited for the login goes again,
// after the polls queued behind it.
void queue_fresh_login(GameServer* game);
// Main thread: whether a kick of this user id waits to be settled.
bool kick_pending(const GameServer* game, uint32_t user_id);
// Allocates / releases the queue (start_monitor and stop_monitor do it).
bool queue_allocate(GameServer* game);
void queue_release(GameServer* game);
// The text of a ban in the form the player's game takes: "<minutes> <WON
// id> kick" for a WON id, "<minutes> STEAM_X:Y:Z kick" for a Steam id, and
// "<minutes> #<user id> kick" for a LAN or pending id or an id another
// connection of the reply shares. Without a record, the WON form of won_id.
constexpr size_t BAN_TEXT_SIZE = 64;
void format_ban(char out[BAN_TEXT_SIZE], int32_t minutes, uint32_t won_id, const PlayerRecord* p);
// Copies text into out without double quotes, semicolons, CR and LF, at
// most size - 1 bytes and a terminator.
void strip_say_text(char* out, size_t size, const char* text);
// Pure: the next say command of an announcement of `length` bytes, from
// *cursor on: false when nothing is left. A text of at most 63 bytes is one
// piece as it stands. A longer one is cut at blanks into pieces of at most
// 63 bytes, in order; a number stays with the word after it; a word with
// "://" in it (an address) stands alone on its piece; a word longer than 63
// bytes is cut at 63, or up to 3 bytes earlier where that would split a
// UTF-8 sequence. The blanks at a cut are not said.
bool next_say_piece(const char* text, size_t length, size_t* cursor, size_t* piece_at,
                    size_t* piece_length);
// How many say commands the announcement takes once stripped (at least 1).
uint32_t say_command_count(const char* text);

// Main thread, every 5000 ms: players who left, checks of the game's bound
// clients (the client channel's list of them), hint, ban and kick of players
// without a client, then the next users and status polls.
void enforcement_pass(GameServer* game, BoundList* bound);

// ---- contact.cpp: the sv_contact advertisement ----

// Reads a console variable's value into value (384 characters); true when
// the reply names the same variable.
bool read_cvar(GameServer* game, const char* name, char value[384]);
// Pure parser of the reply `"name" is "value"` after the "l"; returns the
// number of fields read (0 to 2), like the scanf it stands for.
int parse_cvar_reply(const char* reply, char name[256], char value[384]);
// Forms the new sv_contact value from the current one: every marker removed
// and a fresh one with externalip appended, in double quotes. False when the
// current value is malformed or too long (nothing is to be written).
bool build_contact_value(const char* current, const char* externalip, char out[512]);
bool advertise_contact(GameServer* game);

// ---- monitor.cpp: threads and lifecycle ----

// Main thread: stores host, port, password, opens the rcon socket on a
// pseudo-random port 2001..2999 (9 attempts), allocates the queue and starts
// the monitor thread. False when no port could be bound.
bool start_monitor(GameServer* game, const char* host, uint16_t port, const char* password);
// One turn of the thread's loop; false ends the thread.
bool monitor_step(GameServer* game);
void monitor_thread(GameServer* game);
// Main thread: the monitor's part of a game's work in one loop pass, after
// the client channel has read (and supervised) the game's bound sessions:
// the enforcement pass while the password is accepted. True when it ran.
bool game_step(GameServer* game, BoundList* bound);
// Main thread, when the server clock has jumped by `jump` ms (a later
// master time): the next enforcement pass and the roster's restart-grace
// deadlines (under roster_lock) move with it, so that each keeps its real
// distance from now. The monitor thread's own pause (next_link_attempt)
// stays: a jump forward only ends it early, one early login attempt.
void monitor_rebase_timers(GameServer* game, int32_t jump);
// Main thread at shutdown: asks the thread to stop. Asked of every game
// first, the threads all end within about a second together.
void request_monitor_stop(GameServer* game);
// Main thread at shutdown, after the client channel has released the game's
// bound sessions: stops and joins the thread, closes the socket and frees
// the queue.
void stop_monitor(GameServer* game);

// ---- checksums.cpp: the checksum list ----
// (game_checksum_list and game_ban_times are in monitor/game_link.h.)

// Main thread, before start_monitor: adds chkpath/file_name with its name key
// and expected checksum. False (with a "Game: " line) when refused.
bool add_checksum_entry(GameServer* game, const char* chkpath, const char* file_name,
                        uint8_t kind);
// Why the file at path gives no checksum of its kind: the system's reason
// or its kind (a pipe, a device, a folder) when it cannot be opened as a
// regular file, else what its content lacks. For the messages only.
void checksum_file_problem(const char* path, uint8_t kind, char reason[FILE_REASON_SIZE]);
