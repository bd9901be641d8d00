// Client channel: the TCP link to the players' anti-cheat clients.
// Owns: the ClientTable with the listener and every ClientSession, pending
// (before its key exchange) and bound (one list per game, in binding order);
// packet framing and the Blowfish transport, the key exchange and player
// binding, reading, supervising and removing sessions, check requests and
// verdicts, and the report log "korvane.log".
// Threads: everything here runs on the main thread (the caller of
// initialize), called from the main loop. It reaches a game only through
// monitor/game_link.h: the command queue, which it fills as the single
// producer, and the roster and users lookups, which copy a record out under
// the game's roster_lock. The monitor reaches the bound sessions only
// through client/client_link.h, and the status page reads the channel only
// through that header's two views. Its sockets sit in the main loop's
// readiness set under the client room's tags; the loop hands the ready ones
// over (client_note_ready). Refusals and key exchanges are counted in the
// record of what happened (core/activity.h).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "client/client_link.h"
#include "core/config.h"
#include "core/timer.h"
#include "crypto/crypto.h"
#include "platform/platform.h"

struct BoundList;
struct CheckTable;
struct ClientTable;
struct GameServer;
struct ServerContext;
struct UpdaterState;

// ---- limits and timings ----

// At most 31 pending sessions: the pending array has 32 slots.
constexpr uint32_t PENDING_SLOTS = 32;
constexpr uint32_t MAX_PENDING = 31;
// A game's bound list has 64 slots, of which at most 63 are used (the read
// set of a game once held the listener and 63 sessions).
constexpr uint32_t CLIENT_SLOTS = 64;
constexpr uint32_t MAX_CLIENTS = 63;
// One bound list per game; every game comes from one [game] section.
constexpr uint32_t MAX_GAMES = MAX_CONFIG_SECTIONS;

// A session holds at most 20480 bytes of a client's packets: far above the
// largest packet (1032 bytes), small enough that a flooding client is closed
// quickly. It holds only what waits: its assembled bytes grow as they must
// (ASSEMBLED_FIRST_SIZE, then doubling up to the bound) and are given back
// once handled if they grew above ASSEMBLED_KEEP_SIZE; reads and sends go
// through one scratch buffer of the thread, which no packet outlives.
constexpr uint32_t SESSION_BUFFER_SIZE = 20480;
constexpr uint32_t ASSEMBLED_FIRST_SIZE = 640;  // a key offer and a session key
constexpr uint32_t ASSEMBLED_KEEP_SIZE = 2048;
constexpr uint32_t PACKET_HEADER_SIZE = 4;
// Enciphered packets are whole Blowfish blocks.
constexpr uint32_t PACKET_BLOCK = 8;
// The listen backlog: connections that wait for the next pass (which takes
// them all). Under a flood a short queue drops honest SYNs, which then wait
// for the 1 s and 3 s retransmits (a flood of real clients fills 128 in a
// burst); the system caps it at its own maximum.
constexpr int LISTEN_BACKLOG = 512;
// A pending session has this long to finish its key exchange...
constexpr uint32_t PENDING_TIMEOUT_MS = 15000;
// ...and this long for each of its steps (its key offer after the server's,
// its session key after the server's): a client answers each at once, so a
// session that does not only holds a slot.
constexpr uint32_t STEP_TIMEOUT_MS = 5000;
// Connections taken from the listen queue in one pass, refused ones
// included: the whole backlog and the table's slots. A host that reconnects
// as fast as it is refused cannot hold the loop.
constexpr uint32_t MAX_ACCEPTS_PER_PASS = PENDING_SLOTS + static_cast<uint32_t>(LISTEN_BACKLOG);
// Pending sessions from one address: a few players behind one router
// connect at once; more would let one host take every pending slot.
constexpr uint32_t MAX_PENDING_PER_ADDRESS = 4;
// ...counting those that make progress: a session whose client has not
// answered the server's last step within STALLED_MS no longer counts (it
// gives way to a newcomer once the table is full).
constexpr uint32_t STALLED_MS = 1000;
// Each address has a score: a point for each connection of it refused, two
// for each of its key exchanges that failed or sessions that stalled and
// gave way, halved every 10 s. A pass takes
// the waiting connections lowest score first,
// and when the table is full a newcomer takes the slot of a pending session
// whose address scores at least twice the newcomer's and DISPLACE_SCORE
// more: a host that reconnects as fast as it is refused or fails never
// stands before a player who connects now and then, and a clean address
// gets in from a flood's first seconds on (a flood from many addresses
// scores each only a few points a second). Scores are kept for up to 4096 addresses (8
// places tried per address; the lowest gives way).
constexpr uint32_t ADDRESS_SCORE_SLOTS = 4096;
constexpr uint32_t ADDRESS_SCORE_PROBES = 8;
constexpr uint32_t ADDRESS_SCORE_HALF_LIFE_MS = 10000;
constexpr uint32_t REFUSAL_POINTS = 1;
constexpr uint32_t FAILURE_POINTS = 2;
// ...and one for each binding: a crowd binds a few, a flood of real clients
// that reconnect as soon as they are bound binds some every second.
constexpr uint32_t BIND_POINTS = 1;
constexpr uint32_t DISPLACE_SCORE = 2;
constexpr uint32_t ADDRESS_SCORES_AGE_MS = 60000;
// An address refused for a full table whose score reaches
// LISTENER_DROP_SCORE (refused some 64 times within seconds: no player
// retries that fast) has what it sends the listener dropped, so that its
// reconnections no longer fill the listen queue ahead of honest ones, until
// its score has decayed to LISTENER_RELEASE_SCORE; the dropped set is
// reviewed once a second. A released address is on probation: its score is
// set back to the drop mark. Refusals for an address's own four pending
// sessions (a crowd behind one address) never drop it, nor does anything
// drop an address with a client bound or a player in a game.
constexpr uint32_t LISTENER_DROP_SCORE = 64;
constexpr uint32_t LISTENER_RELEASE_SCORE = 16;
constexpr uint32_t LISTENER_REVIEW_MS = 1000;
// Every game's roster: 64 players each.
constexpr uint32_t ROSTER_ADDRESS_SLOTS = MAX_GAMES * 64;
// A session key left unbound is tried again once a second until the time-out.
constexpr uint32_t BINDING_RETRY_MS = 1000;
// A bound session whose player the game's roster has not shown this long
// after the binding is closed: status polls come every 5 s.
constexpr uint32_t ROSTER_WAIT_MS = 30000;
// The first check request follows the start of the checks after 30 s...
constexpr uint32_t FIRST_CHECK_DELAY_MS = 30000;
// ...later ones every 130 s, each judged 60 s after it went out.
constexpr uint32_t CHECK_PERIOD_MS = 130000;
constexpr uint32_t REPLY_WAIT_MS = 60000;
// A passing player is announced at most once every 7 minutes.
constexpr uint32_t ANNOUNCE_PERIOD_MS = 420000;
// The check table of a request holds 16 ids; its file list 32 name keys.
constexpr uint32_t REQUEST_CHECK_SLOTS = 16;
constexpr uint32_t REQUEST_FILE_SLOTS = 32;
// The session keeps room for 64 file checksums, of which at most 32 are used.
constexpr uint32_t SESSION_CHECKSUM_SLOTS = 64;
// The version the server puts in its key offer, whatever its own version is.
constexpr uint16_t KEY_OFFER_VERSION = 1000;
// Key-exchange packet sizes and places.
constexpr uint16_t KEY_OFFER_SIZE = 288;
constexpr uint32_t KEY_OFFER_VERSION_AT = 4;
constexpr uint32_t KEY_OFFER_KEY_AT = 22;
constexpr uint16_t SESSION_KEY_SIZE = 288;
constexpr uint32_t SESSION_KEY_LENGTH_AT = 4;
constexpr uint32_t SESSION_KEY_SEALED_AT = 8;
// A sealed block is at most 256 bytes in the packet.
constexpr uint32_t SEALED_MAX = 256;
// The KeyBlock before sealing: user id, WON id, 32-byte key field, key length.
constexpr uint32_t KEY_BLOCK_SIZE = 44;
constexpr uint32_t KEY_FIELD_SIZE = 32;
// The server's sending key: 16 random nonzero bytes.
constexpr uint32_t SERVER_KEY_BYTES = 16;
// A client key must seal a KeyBlock: at least 55 modulus bytes (433 bits).
constexpr uint32_t CLIENT_KEY_MIN_BITS = (KEY_BLOCK_SIZE + RSA_PADDING_OVERHEAD - 1) * 8 + 1;
// Check request and reply layout.
constexpr uint16_t CHECK_REQUEST_SIZE = 236;
constexpr uint32_t CHECK_COUNT_AT = 4;
constexpr uint32_t CHECK_IDS_AT = 8;
constexpr uint32_t CHECK_FILE_COUNT_AT = 72;
constexpr uint32_t CHECK_KEYS_AT = 76;
constexpr uint32_t CHECK_KINDS_AT = 204;
constexpr uint32_t REPLY_STATUS_AT = 4;
constexpr uint32_t REPLY_RESULTS_AT = 8;
constexpr uint32_t REPLY_CHECKSUMS_AT = 76;
constexpr uint16_t VERDICT_SIZE = 6;
// Verdict texts and report-log lines: at most 255 characters.
constexpr size_t VERDICT_TEXT_SIZE = 256;
constexpr size_t REPORT_LINE_SIZE = 256;

// Packet ids of the channel.
enum PacketId : uint8_t {
    PKT_KEY_OFFER = 1,    // both ways, clear: version and RSA public key
    PKT_SESSION_KEY = 2,  // both ways, clear: sealed KeyBlock
    PKT_PATCH_INFO = 3,   // to the client: patch version and size
    PKT_PATCH_DATA = 4,   // to the client: up to 1024 patch bytes
    PKT_JOINED = 5,       // from the client: it has joined the game
    PKT_VERDICT = 6,      // to the client: left, kicked or banned
    PKT_CHECK = 7,        // check request to the client, check reply from it
};

enum Verdict : uint8_t {
    VERDICT_LEFT = 0,    // the player left the game
    VERDICT_KICKED = 1,  // the client is kicked
    VERDICT_BANNED = 2,  // the client is banned
};

enum SessionState : uint8_t {
    STATE_NONE = 0,              // zero-filled, not yet accepted
    STATE_ESTABLISHED = 3,       // bound to a game; every packet enciphered
    STATE_WAIT_KEY_OFFER = 4,    // accepted, the server's key offer sent
    STATE_WAIT_SESSION_KEY = 5,  // the server's sealed session key sent
};

// Results of session_remove_packet.
enum RemoveResult : uint32_t {
    REMOVE_OK = 0,
    REMOVE_NO_PACKET = 220,     // no packet given
    REMOVE_SHORT_BUFFER = 221,  // the buffer holds less than the packet's size
    REMOVE_ID_MISMATCH = 222,   // the head's id differs from the packet's
    REMOVE_SIZE_MISMATCH = 223, // the head's size differs
};

// The 4-byte header at the start of every packet, decoded.
struct PacketHeader {
    uint8_t check;  // NOT(NOT(id) + (size AND 0xFF) + 1)
    uint8_t id;
    uint16_t size;  // whole packet, header included; padded size once enciphered
};

// The client patches each player of one game was sent. A player gets a
// patch version, and its restart grace, once; a transfer cut short is
// started over once. After that his client is checked as it is, whatever
// version it reports: no transfer, during which nothing is checked, comes
// again. One record per player slot of a game; the oldest gives way.
constexpr uint32_t PATCH_RECORD_SLOTS = 64;
constexpr uint8_t MAX_PATCH_TRANSFERS = 2;
struct PatchRecord {
    uint32_t user_id;
    uint32_t won_id;
    uint16_t version;   // 0: the record is free
    uint8_t transfers;  // started for this player and version
    bool whole;         // the last chunk went out
};
struct PatchLedger {
    PatchRecord records[PATCH_RECORD_SLOTS];
    uint32_t next;  // the record written next
};

// The checks of a player whose session went away (closed, or replaced by a
// new binding under his ids): they belong to the player. A reply still
// awaited is asked of his next session of this game at once and must come by
// the same deadline; a request not yet sent comes no later than it would
// have. A client that reconnects before every request or deadline is judged
// all the same. One record per player slot of a game; the oldest gives way.
constexpr uint32_t AWAITED_REPLY_SLOTS = 64;
struct AwaitedReply {
    uint32_t user_id;
    uint32_t won_id;
    uint32_t deadline;      // the reply awaited; 0 for none
    uint32_t next_request;  // the request due next; 0 for none (both 0: the record is free)
};
struct AwaitedReplies {
    AwaitedReply records[AWAITED_REPLY_SLOTS];
    uint32_t next;  // the record written next
};

// One client connection. Allocated zero-filled per accepted connection.
// Every timer a supervision or sweep would act on is also kept, as the
// session's earliest one, by its owner (session_rearm), so that a pass
// touches no session whose socket is not ready and whose timers are not due.
struct ClientSession {
    bool closed;  // set by session_close; its owner removes it on a later pass
    uint8_t state;  // SessionState
    ClientTable* table;  // the owning table (its readiness set); null for a bare record
    BoundList* list;     // the game's bound list once bound, null while pending
    uint32_t slot;       // the session's index in list
    bool checks_started;
    // The server banned or kicked him (a verdict): his roster record goes
    // with the session, so that the enforcement pass does not kick him again
    // as a player who had a client before the game has dropped him.
    bool verdict_given;
    uint32_t next_announcement;  // earliest next "authenticated" announcement; 0 at first
    GameServer* game;            // set when bound; reached only through monitor/game_link.h
    const std::atomic<uint32_t>* clock;  // the server's now
    uint32_t connect_time;
    // When the session's latest step was done (accepted, key offer taken):
    // the client's next step is due within STEP_TIMEOUT_MS of it.
    uint32_t step_time;
    // The client's session key opened: the session waits only for its
    // player's listing, which the users polls its key offer asked for bring.
    bool key_opened;
    // The KeyBlock it opened to, kept while it waits (wiped at the binding):
    // a key tried again is not opened again.
    uint8_t opened_block[KEY_BLOCK_SIZE];
    // Per game: the users poll count when the key offer asked for a fresh
    // poll. An unlisted player is refused once each game's poll is back.
    uint32_t users_tickets[MAX_GAMES];
    uint8_t pending_end;  // HandshakeFailure counted if it leaves the table unbound
    // The client's joined notice was logged: a client may send any number,
    // and the host's log hears of the player once.
    bool joined_logged;
    // A session key whose player no users table listed yet is handled again
    // from this time on, even when nothing new arrives; 0 when none waits.
    uint32_t next_binding_retry;
    // The head packet was refused for good: it is never handled again (so
    // its refusal is logged once), and the session waits for its time-out.
    bool head_refused;
    // Bound: closed when the game's roster has not shown the player by this
    // time; 0 once it has.
    uint32_t roster_deadline;

    // Client patch transfer (patch_distribution.cpp).
    bool patch_transfer_active;
    uint32_t patch_bytes_sent;
    uint32_t next_patch_chunk;
    uint16_t patch_version;  // of the patch being sent: a replaced patch ends the transfer
    UpdaterState* updater;  // where the loaded ClientPatch is found
    PatchLedger* patched;   // of the session's game; set when bound

    uint32_t next_check_request;  // 0 until the checks start
    uint32_t reply_deadline;      // 0 while no reply is awaited
    // The deadline an earlier session of the player left unanswered: the
    // first request is due at once and is answered by it. 0 for none.
    uint32_t kept_reply_deadline;
    uint16_t reply_status;        // status word of the last reply; 0 for none
    // The last judged check, for the status page: its StatusCheck result and
    // its UTC seconds (0 for none).
    uint8_t last_check_result;
    int64_t last_check_time;
    uint32_t check_results[REQUEST_CHECK_SLOTS];
    const CheckTable* checks;
    uint32_t file_checksums[SESSION_CHECKSUM_SLOTS];
    uint32_t won_id;
    uint32_t user_id;
    SocketHandle socket;  // INVALID_SOCKET_HANDLE once closed
    NetAddress peer;      // the connection's remote address, checked against the roster

    // Checksums every file passes (the server's build setting).
    const uint32_t* accepted_checksums;
    int accepted_checksum_count;

    // Raw bytes not yet deciphered: less than a block once established.
    uint8_t receive_tail[PACKET_BLOCK];
    uint32_t receive_count;
    // Deciphered bytes: whole packets, then a part. Null until needed;
    // assembled_capacity bytes, at most SESSION_BUFFER_SIZE.
    uint8_t* assembled;
    uint32_t assembled_count;
    uint32_t assembled_capacity;
    BlowfishContext send_cipher;
    RsaPublicKey client_public_key;
    BlowfishContext receive_cipher;
    uint16_t client_version;
};

// The bound sessions of one game, in binding order, with no gaps.
// Addresses whose connections were turned away (refused for their own four
// pending sessions or for a full table, or dropped by the listener) in the
// last TURNED_AWAY_GRACE_MS: a player behind one is not banned for having no
// client while his client may still be trying to get in. 256 kept (8
// places tried per address; the oldest gives way).
constexpr uint32_t TURNED_AWAY_SLOTS = 256;
constexpr uint32_t TURNED_AWAY_PROBES = 8;
constexpr uint32_t TURNED_AWAY_GRACE_MS = 60000;
struct TurnedAway {
    uint32_t ips[TURNED_AWAY_SLOTS];
    uint32_t at[TURNED_AWAY_SLOTS];  // 0: empty
};
struct BoundList {
    ClientSession* sessions[CLIENT_SLOTS];
    uint32_t count;
    PatchLedger patched;
    AwaitedReplies awaited;
    // The ids each session was bound under, so that the enforcement pass
    // finds a player's session without touching every session.
    uint32_t user_ids[CLIENT_SLOTS];
    uint32_t won_ids[CLIENT_SLOTS];
    // due[i]: the earliest timer of sessions[i] (0: none); next_due the
    // earliest of all. Supervision walks the list only once it has passed.
    uint32_t due[CLIENT_SLOTS];
    uint32_t next_due;
    bool any_closed;  // a session of the list was closed since the last removal walk
    // The sessions the latest readiness poll found readable, in no order.
    ClientSession* ready[CLIENT_SLOTS];
    uint32_t ready_count;
    // The client table's turned-away addresses, for the enforcement pass
    // (null: none known).
    const TurnedAway* turned_away;
};

// Why a connection was closed at once, unserved.
enum RefusalReason : uint8_t {
    REFUSED_TABLE_FULL = 0,    // 31 sessions pending
    REFUSED_ADDRESS_FULL = 1,  // its address holds 4 pending sessions
    REFUSED_NO_MEMORY = 2,     // no session could be allocated (or registered)
    REFUSAL_REASONS = 3,
};
// How a pending session ended without being bound.
enum HandshakeFailure : uint8_t {
    FAILED_TIMEOUT = 0,    // 15 s in all, or 5 s for a step
    FAILED_UNLISTED = 1,   // every game's users poll came back without its player
    FAILED_CLOSED = 2,     // closed by the peer, a bad frame or a full game
    FAILED_DISPLACED = 3,  // its slot went to a newcomer (from a better address, or its own when it stalled)
    HANDSHAKE_FAILURES = 4,
};
struct AddressScore {
    uint32_t ip;
    uint32_t score;    // as of `updated`
    uint32_t updated;  // now when the score was last halved or raised
};
struct AddressScores {
    AddressScore slots[ADDRESS_SCORE_SLOTS];
};

// Every session of the client channel. The ServerContext holds it; bound[i]
// belongs to the context's game i.
struct ClientTable {
    SocketHandle listen_socket;  // INVALID_SOCKET_HANDLE when not open
    bool listener_open;
    // The main loop's readiness set (the context's), in which the channel
    // registers the listener and every open session's socket (the client
    // room's tags: the session's address; the listener's is 0).
    ReadySet* ready_set;
    bool listener_ready;
    ClientSession* pending[PENDING_SLOTS];  // in the order of acceptance, no gaps
    uint32_t pending_count;
    uint32_t pending_next_due;  // earliest time-out or binding retry of a pending session
    bool pending_work;          // a pending session holds a packet to handle on the next pass
    bool pending_any_closed;    // a pending session was closed since the last sweep
    // A pending session's session key waits for its player's listing: each
    // pass looks whether the users polls it asked for are back.
    bool bindings_waiting;
    ClientSession* ready_pending[PENDING_SLOTS];
    uint32_t ready_pending_count;
    AddressScores scores;
    TurnedAway turned_away;
    uint32_t scores_aged_at;  // when every score was last decayed (address_scores_age)
    // The addresses the listener drops (see LISTENER_DROP_SCORE); none where
    // the system has no such filter.
    uint32_t dropped_ips[LISTENER_DROP_MAX];
    uint32_t dropped_count;
    uint32_t dropped_review_at;
    // The filter is off: for good where the system has none, or until it
    // can be set again (tried a second on, at filter_retry_at). A system
    // that holds fewer than LISTENER_DROP_MAX addresses caps the set at
    // dropped_capacity (0: no cap found).
    bool listener_filter_unavailable;
    bool listener_filter_failed;
    int listener_filter_error;  // the system's error number of the last failure
    uint32_t filter_retry_at;
    uint32_t dropped_capacity;
    uint32_t table_full_at;  // the latest refusal for a full table (0: none)
    // The addresses the games' rosters show players at, as of roster_ips_at
    // (gathered once a second while connections come): such an address is
    // never dropped, and its connections rank as if it scored nothing.
    uint32_t roster_ips[ROSTER_ADDRESS_SLOTS];
    uint32_t roster_ip_count;
    uint32_t roster_ips_at;
    BoundList bound[MAX_GAMES];
};

// ---- session.cpp: records, listener, pending table ----

// A zero-filled session with its socket marked closed; null when memory is short.
ClientSession* session_create();
// Closes the socket if still open, wipes the keys and buffers and frees.
void session_free(ClientSession* session);
// Marks the session closed and closes its socket once. Its owner removes it
// on a later pass; the player's roster record outlives it.
void session_close(ClientSession* session);
// Only marks it closed: its socket is closed when its owner removes it.
void session_mark_closed(ClientSession* session);

// Opens the listener and registers it in the main loop's readiness set,
// which holds every session's socket too.
bool open_listener(ServerContext* ctx, uint16_t port);
void close_listener(ServerContext* ctx);
// Shutdown, after every session has been released: the channel lets go of
// the readiness set, and the loop frees it (the status page has closed first).
void close_client_table(ServerContext* ctx);
// The main loop's readiness poll (poll_ready): first the channel forgets
// the last pass's ready sockets, then it is handed each ready socket of
// its own by its tag's value, which the pass then reads (the listener,
// pending sessions, and per game its bound sessions). A failed socket is
// handed over too: the receive reports the error and closes it.
void client_ready_begin(ClientTable* table);
void client_note_ready(ClientTable* table, uint64_t value, bool readable);
// Takes every waiting connection: each that the table and its address's cap
// allow becomes a pending session and is sent the server's key offer, the
// rest are closed at once (logged once a pass, with their count).
void accept_client(ServerContext* ctx);
// Receives on every readable pending session and runs its key exchange.
void poll_pending(ServerContext* ctx);
// Removes closed pending sessions, closes those older than 15 s and those
// whose client has not done its next step within 5 s of the last one.
void sweep_pending(ServerContext* ctx);
// Removes entry index; the later ones move down. Frees it when asked.
void pending_remove(ServerContext* ctx, uint32_t index, bool free_session);
// session_rearm for a pending session: the table's earliest time-out or retry.
void session_rearm_pending(ClientSession* session);
// Frees every pending session (shutdown).
void pending_release_all(ServerContext* ctx);

// ---- admission.cpp: the scores of addresses that keep failing ----

// The address's score as of now (0 for one not kept).
uint32_t address_score(AddressScores* scores, uint32_t ip, uint32_t now);
void address_penalize(AddressScores* scores, uint32_t ip, uint32_t now, uint32_t points);
// A roster address (its four numbers in the order written) in host order.
uint32_t roster_ip(const uint8_t ip[4]);
// Notes that a connection from ip was turned away now.
void turned_away_note(TurnedAway* t, uint32_t ip, uint32_t now);
// Whether a connection from ip was turned away in the last TURNED_AWAY_GRACE_MS.
bool turned_away_lately(const TurnedAway* t, uint32_t ip, uint32_t now);
void turned_away_rebase(TurnedAway* t, int32_t jump);
// Decays every kept score to now: run once a minute, so that no score is
// left untouched for the clock to wrap past it.
void address_scores_age(AddressScores* scores, uint32_t now);
// The clock has jumped: the scores' moments move with it.
void address_scores_rebase(AddressScores* scores, int32_t jump);

// ---- client_table.cpp: the bound lists ----

// After a change of the session's timers: its owner's earliest timer again.
void session_rearm(ClientSession* session);

// What a session of the list leaves to its player's next session when it
// goes away: the reply deadline it awaits (no reply stored), or the one it
// was handed and has not asked yet, and the time of its next request (none
// after a patch transfer); a record with both 0 when its checks have not
// started.
AwaitedReply session_awaited_reply(const ClientSession* session);
// Keeps the record for its player (a later one of his replaces it); nothing
// when both times are 0.
void keep_awaited_reply(BoundList* bound, const AwaitedReply* record);
// The kept record of the player, taken out of the list; both times 0 for none.
AwaitedReply take_awaited_reply(BoundList* bound, uint32_t user_id, uint32_t won_id);

// Appends a bound session; false when 63 are bound (the caller keeps it then).
bool add_client(BoundList* bound, ClientSession* session);
// Every pass, whatever the game's rcon state: removes the closed sessions
// of the list (their players' roster records stay).
void remove_closed_clients(BoundList* bound);
// Receives on every readable open session of the list, in list order.
void poll_clients(BoundList* bound);
// One supervision pass over the open sessions of the list, in list order:
// a session whose player the roster has not shown within ROSTER_WAIT_MS of
// its binding is closed, the others are supervised.
void supervise_clients(BoundList* bound, uint32_t now);
// Shutdown: removes every session of the list from index 0 on.
void release_clients(BoundList* bound);
// The server clock has jumped by `jump` ms (a later master time): every
// timer of every session, pending and bound, the players' awaited replies
// and the due caches move with it, so that each keeps its real distance
// from now. A reply deadline a jump forward passed would kick an honest
// client whose answer is still on its way.
void client_table_rebase_timers(ClientTable* table, int32_t jump);

// ---- transport.cpp: framing and the Blowfish transport ----

uint8_t packet_check_byte(uint8_t id, uint16_t size);
// Decodes the first 4 bytes; false when fewer are given.
bool packet_header_parse(const uint8_t* bytes, size_t n, PacketHeader* out);
// Padded size of an enciphered packet: rounded down to 8, plus 8.
uint16_t packet_padded_size(uint16_t size);
// Sends a packet whose header holds id and size (at most the send buffer);
// pads and enciphers once established. A socket error logs and closes.
void session_send(ClientSession* session, const uint8_t* packet);
// Reads what the socket has. Clear phase: the complete packet at the head of
// the assembled buffer, or null. Enciphered phase: dispatches every complete
// packet and returns null.
const uint8_t* session_receive(ClientSession* session);
// The same for n new raw bytes (the socket read, split off for tests and
// fuzzing); bytes may be null when n is 0.
const uint8_t* session_absorb(ClientSession* session, const uint8_t* bytes, uint32_t n);
// Gives back the assembled buffer (wiped): at session_free, and once it is
// empty after it grew above ASSEMBLED_KEEP_SIZE.
void session_release_assembled(ClientSession* session);
// Frees (wiped) the calling thread's read and send buffer; the next send or
// read makes a new one. At shutdown, so that the library leaves nothing
// behind in a thread that outlives initialize.
void session_release_scratch();
// Removes the handled packet from the head of the assembled buffer.
RemoveResult session_remove_packet(ClientSession* session, const uint8_t* packet);
// Handles the enciphered packet at the head by its id.
void session_dispatch(ClientSession* session, const uint8_t* packet);
// Bytes that followed the client's session key arrived under its cipher:
// moves them back to the raw side and deciphers and dispatches them.
void session_reabsorb_after_binding(ClientSession* session);

// ---- handshake.cpp: key exchange and binding ----

void send_key_offer(ServerContext* ctx, ClientSession* session);
// Handles the clear packet at the head of pending session index.
void handle_handshake_packet(ServerContext* ctx, uint32_t index, const uint8_t* packet);
// Every game has answered a users poll begun after the session's key offer.
bool users_polls_back(ServerContext* ctx, const ClientSession* session);
// Draws the server's sending key, keys the send cipher and sends it sealed
// under the client's key. False (nothing sent) when it cannot be sealed.
bool send_session_key(ServerContext* ctx, ClientSession* session);
// Index of the first game whose users table lists exactly these ids (a 0
// is no wildcard here, and user id 0 names nobody) and whose roster does not
// place the player at another address than peer_ip, or -1.
// *address_mismatch tells whether a game was passed over for its roster address.
int find_game_of_player(ServerContext* ctx, uint32_t user_id, uint32_t won_id, uint32_t peer_ip,
                        bool* address_mismatch);
// The roster's address of the player (its four numbers in the order
// written) equals the connection's peer address.
bool session_address_matches(const ClientSession* session, const uint8_t roster_ip[4]);
// False (with the mismatch line logged) when the roster places the
// session's player at another address.
bool session_verify_address(const ClientSession* session, const uint8_t roster_ip[4]);

// ---- supervision.cpp: checks and verdicts ----

// player_name: the users table's name of the player, or null ("Unknown Name").
void session_start_checks(ClientSession* session, const char* player_name);
void session_supervise(ClientSession* session);
void send_check_request(ClientSession* session);
// Stores an id 7 packet (called by session_dispatch).
void store_check_reply(ClientSession* session, const uint8_t* packet);
void evaluate_check_reply(ClientSession* session);
// A session that goes away (closed from the client's side, or replaced by a
// new binding under its ids) with an answer stored for a deadline still to
// come: the answer is judged now, as it would have been at the deadline; a
// failing one bans. Cutting the connection after each answer would
// otherwise never be judged. `leaving` is the player's roster record when
// the caller holds the roster lock (the enforcement pass, as the player
// leaves the game): the name and the report line come from it, and the
// roster is not asked. Null: the roster is asked.
void judge_reply_of_leaving_session(ClientSession* session, const PlayerRecord* leaving = nullptr);
void session_send_verdict(ClientSession* session, uint8_t verdict);
// name (the player's, outside text) and reason go with the command into the
// game's queue, for the line logged when it is sent.
void session_kick(ClientSession* session, const char* name, const char* reason);
// The ban takes his game's form from player (the roster record, when the
// caller holds the roster lock) or, null, from the roster.
void session_ban(ClientSession* session, int32_t minutes, const char* name, const char* reason,
                 const PlayerRecord* player = nullptr);

// ---- report_log.cpp: "korvane.log" ----

// Builds one report line (at most 255 characters, newline included) into out.
// Returns its length.
size_t format_report_line(char out[REPORT_LINE_SIZE], const UtcTime* when, const char* name,
                          int32_t won_id, const uint8_t ip[4], const char* text);
// `player`: the player's record when the caller holds the roster lock, else
// null (the roster is asked for it).
void write_report_log(ClientSession* session, const char* text, const PlayerRecord* player = nullptr);

// ---- patch_distribution.cpp: client patch transfer (built by the updater) ----

// Starts the transfer when the client is older than the loaded patch and its
// player has neither received that patch whole nor been sent it twice.
void start_patch_transfer(ClientSession* session, const char* player_name);
// The client reports a version older than the loaded patch, which its player
// has received whole already: it is not restarting into the patch.
bool session_repeats_old_version(const ClientSession* session);
// Sends the next chunk when due; ends the transfer after the last one,
// records the player in the ledger and grants his restart grace.
void send_patch_chunk(ClientSession* session);
