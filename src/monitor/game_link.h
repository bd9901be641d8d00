// The game-server monitor as the client channel sees it: the command queue's
// producers, and the roster and users lookups, each of which takes the
// game's roster_lock and copies what it finds out before it lets go; the
// game's checksum list and ban times, fixed before its monitor starts.
// Nothing here hands out a pointer into the roster.
// Threads: main thread (the queue's single producer).
#pragma once

#include <cstddef>
#include <cstdint>

struct GameServer;

// Player names are at most 255 characters.
constexpr size_t PLAYER_NAME_SIZE = 256;
// The client protocol's check request carries 32 name keys.
constexpr uint32_t MAX_CHECKSUM_FILES = 32;
// Checksum file names are at most 31 characters.
constexpr size_t CHECKSUM_NAME_SIZE = 32;

// Kinds of a checksum file.
constexpr uint8_t CHECKSUM_KIND_DLL = 0;  // a Windows module
constexpr uint8_t CHECKSUM_KIND_MDL = 1;  // a model file

// One slot of the roster, built from status replies. The fields from slot to
// client_port are the status fields: a poll overwrites them together.
struct PlayerRecord {
    bool in_use;                // the slot holds a player
    bool seen;                  // the latest status reply listed him; cleared by each enforcement pass
    bool listed;                // set with seen; cleared only when the slot is taken anew
    uint32_t restart_deadline;  // until this time a missing client is tolerated (patch restart)
    bool had_client;            // an enforcement pass saw a bound session of his
    bool hint_sent;             // the download hint was announced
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
    int32_t client_port;
};

// Command codes of the queue.
enum CommandCode : uint8_t {
    CMD_STATUS = 1,  // status poll: merge the roster
    CMD_USERS = 2,   // users poll: rebuild the users table
    CMD_KICK = 3,    // kick, text "#<user id>"
    CMD_ADDIP = 4,   // addip, text as given (nothing queues it)
    CMD_SAY = 5,     // say, an announcement
    CMD_BANID = 6,   // banid, text "<minutes> <won id> kick"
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

// ---- enforcement.cpp: the command queue's producer side ----

// Appends a command (text cut to 192 characters); dropped while the password
// is not accepted, and dropped with a log line when 128 wait.
void queue_command(GameServer* game, uint8_t code, const char* text);
void queue_kick(GameServer* game, uint32_t user_id);
void queue_ban(GameServer* game, uint32_t won_id, int32_t minutes);
// A users poll, unless one is queued and not yet run: a flood of key offers
// then costs the monitor thread one poll (about 1 s), not one per offer.
void queue_users_poll(GameServer* game);

// ---- roster.cpp: lookups that copy out under roster_lock ----
// The ids match as 32-bit bit patterns; a 0 in a query matches any value.

bool users_contain(GameServer* game, uint32_t user_id, uint32_t won_id);
// Some entry of users carries exactly these ids (0 is no wildcard here).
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
uint32_t roster_copy(GameServer* game, PlayerRecord out[64]);
// Releases the first matching roster record; nothing when none matches.
void forget_player(GameServer* game, uint32_t user_id, uint32_t won_id);
// The same, unless the player's restart grace still runs at now: a client
// that has just been patched closes to restart itself, and his record
// carries the grace (and that he had a client).
void forget_player_unless_restarting(GameServer* game, uint32_t user_id, uint32_t won_id,
                                     uint32_t now);

// ---- checksums.cpp: the game's fixed rules ----

ChecksumList game_checksum_list(const GameServer* game);
BanTimes game_ban_times(const GameServer* game);
