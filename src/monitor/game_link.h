// The game-server monitor as the client channel sees it: the command queue's
// producers, and the roster and users lookups, each of which takes the
// game's roster_lock and copies what it finds out before it lets go; the
// game's checksum list and ban times, fixed before its monitor starts.
// Nothing here hands out a pointer into the roster. The status page reads
// a game through game_view, a plain copy.
// Threads: main thread (the queue's single producer, and the page).
#pragma once

#include <cstddef>
#include <cstdint>

struct GameServer;
struct ServerContext;

// The roster's slots, the most roster_copy and game_view copy out.
constexpr uint32_t ROSTER_SLOTS = 64;
// Player names are at most 255 characters.
constexpr size_t PLAYER_NAME_SIZE = 256;
// The client protocol's check request carries 32 name keys.
constexpr uint32_t MAX_CHECKSUM_FILES = 32;
// Checksum file names are at most 31 characters.
constexpr size_t CHECKSUM_NAME_SIZE = 32;

// Kinds of a checksum file.
constexpr uint8_t CHECKSUM_KIND_DLL = 0;  // a Windows module
constexpr uint8_t CHECKSUM_KIND_MDL = 1;  // a model file

// How a status or users row names the player's account (the uniqueid
// column). A Steam id STEAM_X:Y:Z (or VALVE_X:Y:Z) stands for the 32-bit
// account id 2Z+Y, which takes the WON id's place everywhere.
enum IdKind : uint8_t {
    ID_WON = 0,      // a WON id (WON-era games)
    ID_STEAM = 1,    // a Steam id; won_id holds its account id
    ID_LAN = 2,      // STEAM_ID_LAN, VALVE_ID_LAN, or the WON ids 4294967295 and 0,
                     // which every LAN player shares: bound by user id and address
    ID_PENDING = 3,  // STEAM_ID_PENDING / VALVE_ID_PENDING: not known yet, binds nothing
    ID_BOT = 4,      // a bot: never checked or banned
    ID_HLTV = 5,     // the HLTV proxy: exempt, as hltvname is
};
// The WON id a LAN game gives every player.
constexpr uint32_t WON_LAN_ID = 4294967295u;
// The uniqueid as the row wrote it ("STEAM_0:1:4153990" and the like).
constexpr size_t PLAYER_ID_TEXT_SIZE = 32;

// One slot of the roster, built from status replies. The fields from slot to
// client_port are the status fields: a poll overwrites them together.
struct PlayerRecord {
    bool in_use;                // the slot holds a player
    bool seen;                  // the latest status reply listed him; cleared by each enforcement pass
    bool listed;                // set with seen; cleared only when the slot is taken anew
    uint32_t restart_deadline;  // until this time a missing client is tolerated (patch restart)
    bool had_client;            // an enforcement pass saw a bound session of his
    bool hint_sent;             // the download hint was announced
    // The latest status reply gave his ids in a way a name could have shaped
    // (another row with his user id or WON id, or a row over several lines):
    // he is enforced, but no client binds to him and his address is not checked.
    bool ids_unsure;
    // Another row of the latest reply gave the same account id under
    // another user id (a WON or Steam id, not a LAN one): a ban names the
    // connection ("#<user id>"), never the shared id.
    bool id_shared;
    int32_t slot;               // the number after "#" on the status line
    char name[PLAYER_NAME_SIZE];
    int32_t user_id;  // read with 32-bit wrap-around; compared as bit patterns
    int32_t won_id;
    int32_t frags;
    int32_t hours;  // 0 when the line shows only minutes and seconds
    int32_t minutes;
    int32_t seconds;
    int32_t ping;
    int32_t loss;
    uint8_t ip[4];  // in the order written, each reduced to its low 8 bits
    int32_t client_port;  // 0 when the row shows none (loopback, no port, a bot)
    uint8_t id_kind;      // an IdKind
    char id_text[PLAYER_ID_TEXT_SIZE];
};

// Command codes of the queue.
enum CommandCode : uint8_t {
    CMD_STATUS = 1,  // status poll: merge the roster
    CMD_USERS = 2,   // users poll: rebuild the users table
    CMD_KICK = 3,    // kick, text "#<user id>"
    CMD_ADDIP = 4,   // addip, text as given (nothing queues it)
    CMD_SAY = 5,     // say, an announcement
    CMD_BANID = 6,   // banid, text "<minutes> <id> kick" in the form the game takes
};

// The game's checksum list, read only once the game is configured.
struct ChecksumList {
    uint16_t count;
    const char (*names)[CHECKSUM_NAME_SIZE];
    const uint32_t* keys;
    const uint8_t* kinds;
    const uint32_t* values;  // the expected checksums
};

// Ban lengths in minutes, 1 to 1440.
struct BanTimes {
    int32_t id;   // a failed integrity check
    int32_t dll;  // a modified dll
    int32_t mdl;  // a modified mdl
};

// Why a player is banned or kicked: the end of the line logged when the
// command goes to the game server.
constexpr size_t COMMAND_REASON_SIZE = 64;

// The player a ban or kick is for, carried in the queue beside the command
// so that the line logged when it is sent names him, his ids and the reason.
struct CommandSubject {
    const char* name;  // the player's name (outside text), or null
    uint32_t user_id;
    uint32_t won_id;
    const char* reason;  // "failed check #3", "no client", ...
};

// ---- enforcement.cpp: the command queue's producer side ----

// Appends a command (text cut to 192 characters) and returns true, or false
// when it is not queued: polls (users, status) while the password is not
// accepted (verdicts then wait for the link), and anything when every slot
// waits (with a log line). subject may be null.
bool queue_command(GameServer* game, uint8_t code, const char* text,
                   const CommandSubject* subject = nullptr);
bool queue_kick(GameServer* game, uint32_t user_id, const CommandSubject* subject = nullptr);
// The ban names the player in the form his game takes (see
// queue_ban_player): the roster's record of subject's ids decides; with no
// subject or no record, "<minutes> <won id> kick" as WON-era games take it.
bool queue_ban(GameServer* game, uint32_t won_id, int32_t minutes,
               const CommandSubject* subject = nullptr);
// The ban of the player of this roster record (a copy, or the record itself
// while the caller holds roster_lock), in his game's form.
bool queue_ban_player(GameServer* game, const PlayerRecord* p, int32_t minutes,
                      const CommandSubject* subject);
// Slots free for more commands now.
uint32_t queue_room(const GameServer* game);
// A users poll, unless one is queued and not yet run: a flood of key offers
// then costs the monitor thread one poll (about 1 s), not one per offer.
void queue_users_poll(GameServer* game);

// ---- roster.cpp: lookups that copy out under roster_lock ----
// The ids match as 32-bit bit patterns; a 0 in a query matches any value.

bool users_contain(GameServer* game, uint32_t user_id, uint32_t won_id);
// A client may bind to these ids: an entry of users carries exactly them (0
// is no wildcard here), and either the roster's record of them is not
// ids_unsure (the caller then checks its address), or there is no such
// record and no other entry of users has the same user id or WON id.
bool users_list_exactly(GameServer* game, uint32_t user_id, uint32_t won_id);
// Copies the first matching name into out; false when none matches.
bool user_name(GameServer* game, uint32_t user_id, uint32_t won_id, char out[PLAYER_NAME_SIZE]);
// Copies the first matching roster record into *out; false when none matches.
bool roster_find(GameServer* game, uint32_t user_id, uint32_t won_id, PlayerRecord* out);
// Gives the first matching player the restart grace until deadline and copies
// his name into name_out; false (nothing changed) when none matches.
bool roster_grant_restart(GameServer* game, uint32_t user_id, uint32_t won_id, uint32_t deadline,
                          char name_out[PLAYER_NAME_SIZE]);
// Copies every player of the roster into out (64 slots), in slot order;
// returns how many (the administrator's status page).
uint32_t roster_copy(GameServer* game, PlayerRecord out[ROSTER_SLOTS]);
// Releases the first matching roster record; nothing when none matches.
void forget_player(GameServer* game, uint32_t user_id, uint32_t won_id);

// Rows of the game's latest status reply that could not be read; with some,
// the game's rcon address goes into where (at least 80 bytes).
uint32_t game_unreadable_rows(GameServer* game, char* where, size_t where_size);

// Where the game's users polls stand, for a key offer (the ticket) and later
// for its session key: settled once a poll begun after the ticket has come
// back.
uint32_t users_poll_ticket(GameServer* game);
bool users_poll_settled_since(GameServer* game, uint32_t ticket);

// ---- roster.cpp: the status page's copy of a game ----

// "host:port" of the game's rcon address, and the administrator's name for it.
constexpr size_t GAME_ADDRESS_TEXT_SIZE = 72;
constexpr size_t GAME_TITLE_SIZE = 64;

struct GameView {
    char rcon_address[GAME_ADDRESS_TEXT_SIZE];
    char name[GAME_TITLE_SIZE];  // empty: none set
    // Commands queued, answered and never sent, and of them the server's
    // own status and users polls.
    uint64_t commands_queued, commands_sent, commands_dropped;
    uint64_t polls_queued, polls_sent, polls_dropped;
    uint32_t commands_waiting;
    uint32_t rows_unreadable, rows_total;  // of the latest status reply
    bool start_grace_over;
    bool hltv_set;
    char hltvname[PLAYER_NAME_SIZE];  // the HLTV proxy's player name
};

// Game `index` of the context's table, copied out; with a roster, also
// its players, as roster_copy gives them (returns how many, else 0).
uint32_t game_view(ServerContext* ctx, uint32_t index, GameView* out,
                   PlayerRecord roster[ROSTER_SLOTS]);
// Hands each listed player of game `index` to visit, read in place under
// the roster lock (none copied): for counts that need no record kept. visit
// must not call back into the monitor.
void game_visit_listed(ServerContext* ctx, uint32_t index,
                       void (*visit)(void* arg, const PlayerRecord* player), void* arg);

// ---- checksums.cpp: the game's fixed rules ----

ChecksumList game_checksum_list(const GameServer* game);
BanTimes game_ban_times(const GameServer* game);
