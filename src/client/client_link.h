// The client channel as the game-server monitor sees it: the bound sessions
// of one game (a BoundList of the client table), looked up by the player's
// ids, and the few things the enforcement pass does to them.
// Threads: main thread. Nothing here takes a game's roster_lock (the
// enforcement pass holds it while it calls these), and nothing here forgets
// a player: what becomes of the roster record is the caller's decision.
// The status page reads the channel through the two views at the end, plain
// copies.
#pragma once

#include <cstdint>

struct BoundList;
struct PlayerRecord;
struct ServerContext;

// Index of the first session bound under exactly these ids (0 is no
// wildcard here), or -1.
int find_client(const BoundList* bound, uint32_t user_id, uint32_t won_id);
// Index of the first session bound under this user id whatever its WON id
// (a player under a LAN id), or -1.
int find_client_of_user(const BoundList* bound, uint32_t user_id);
// False (with the mismatch line logged) when the roster places the player at
// another address (its four numbers in the order written) than the
// session's connection comes from.
bool client_verify_address(const BoundList* bound, int index, const uint8_t roster_ip[4]);
bool client_checks_started(const BoundList* bound, int index);
// The session's client reports a version older than the client patch that
// its player has received whole already: it is not restarting into it.
bool client_repeats_old_version(const BoundList* bound, int index);
// Starts the check cycle; player_name is the users table's name of the
// player, or null.
void client_start_checks(BoundList* bound, int index, const char* player_name);
// The player has left: an answer of his still waiting for its deadline is
// judged (a failing one bans, with `leaving`, his roster record, for the
// name and the report line: the caller holds the roster lock); otherwise
// the session is sent VERDICT_LEFT. Either way it is removed.
void client_leave(BoundList* bound, int index, const PlayerRecord* leaving);
// A player without a client whose address the client channel turned away
// (refused, or dropped by the listener) within the last minute: his client
// may still be trying, so he is neither warned nor banned yet - for his
// first NO_CLIENT_TURNED_AWAY_LIMIT_MIN minutes on the game at most, which
// a player who keeps his own address flooding cannot pass.
constexpr int32_t NO_CLIENT_TURNED_AWAY_LIMIT_MIN = 10;
bool client_turned_away_grace(const BoundList* bound, const PlayerRecord* player, uint32_t now);
// Closes and frees the session at index; the later ones move down; logs
// "Client %d disconnected [total: %d]".
void remove_client(BoundList* bound, uint32_t index);

// ---- client_table.cpp: the status page's copies ----

enum PlayerClient : uint8_t {
    PLAYER_CLIENT_NONE = 0,      // no bound session
    PLAYER_CLIENT_BOUND = 1,     // a bound session
    PLAYER_CLIENT_PATCHING = 2,  // a bound session that is being sent the client patch
};

// How a listed player of a game stands with the client channel.
struct PlayerClientView {
    uint8_t client;  // PlayerClient
    // Of his bound session:
    bool checks_started;
    uint8_t last_result;          // StatusCheck of the last judged check
    int64_t last_check;           // UTC seconds, 0 for none
    uint32_t next_check_request;  // now of the next check request, 0 for none
    // Without one: his address was turned away lately (client_turned_away_grace),
    // or a pending session from it is in its key exchange.
    bool turned_away_grace;
    bool pending_from_address;
};
void client_player_view(const ServerContext* ctx, uint32_t game, const PlayerRecord* player,
                        uint32_t now, PlayerClientView* out);

enum ListenerFilterState : uint8_t {
    LISTENER_FILTER_ON = 0,
    LISTENER_FILTER_NONE = 1,    // the system has none
    LISTENER_FILTER_FAILED = 2,  // it could not be set
};

struct ClientChannelView {
    uint32_t pending_sessions;
    uint32_t dropped_addresses;  // whose connections the listener drops
    uint8_t listener_filter;     // ListenerFilterState
};
void client_channel_view(const ServerContext* ctx, ClientChannelView* out);
// Sessions bound on game `game`.
uint32_t client_bound_count(const ServerContext* ctx, uint32_t game);
