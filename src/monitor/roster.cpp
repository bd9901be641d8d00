// The player roster from status replies and the users table from users
// replies. The polls run on the monitor thread and hold roster_lock only
// while they merge or rebuild; the lookups run on the main thread.
#include <cstring>
#include <mutex>

#include "core/log.h"
#include "core/text_scan.h"
#include "core/timer.h"
#include "monitor/game_server.h"

namespace {

// Turns console replies into two tables under one lock. next_line cuts a reply into lines, a
// parser fills a StatusLine or UsersRecord, and the merge or rebuild stores it: status lines
// update or add players and remove none, while a users reply replaces its whole table. Players
// leave through the two forget functions. find_player, take_player_slot, free_player and the
// _locked lookups take no lock and need roster_lock held; the other functions that touch the
// tables take it themselves, and as it is not recursive they must not be called with it held.
constexpr uint32_t USERS_SETTLE_MS = 1000;  // pause after a users poll
// One byte of the name buffer stays free for the terminating zero.
constexpr size_t PLAYER_NAME_MAX = PLAYER_NAME_SIZE - 1;

// 0 in a query matches any value; ids compare as 32-bit bit patterns.
bool ids_match(int32_t user_id, int32_t won_id, uint32_t want_user, uint32_t want_won) {
    // With both wanted ids 0 every record matches, so a search returns the first one. A stored
    // won_id of -1 matches a query of 0xFFFFFFFF.
    return (want_user == 0 || static_cast<uint32_t>(user_id) == want_user) &&
           (want_won == 0 || static_cast<uint32_t>(won_id) == want_won);
}

// "# %d %*[\"]%[^\"]%*[\"] %d %d %d" then the connection time, then
// " %d %d %d.%d.%d.%d:%d". with_hours reads the time as h:m:s, else m:s.
bool scan_status(const char* line, size_t length, bool with_hours, StatusLine* out) {
    ReplyScan s = scan_span(line, length);
    // Fields collect in a zeroed local and reach *out only when the whole line fits, so a failed
    // try leaves *out untouched. In the m:s form hours stays 0.
    StatusLine v{};
    if (!scan_char(&s, '#') || !scan_i32(&s, &v.slot)) return false;
    scan_blank(&s);
    if (!scan_quotes(&s) || !scan_until(&s, '"', v.name, PLAYER_NAME_MAX) || !scan_quotes(&s)) return false;
    if (!scan_i32(&s, &v.user_id) || !scan_i32(&s, &v.won_id) || !scan_i32(&s, &v.frags))
        return false;
    if (with_hours) {
        if (!scan_i32(&s, &v.hours) || !scan_char(&s, ':')) return false;
    }
    if (!scan_i32(&s, &v.minutes) || !scan_char(&s, ':') || !scan_i32(&s, &v.seconds)) return false;
    if (!scan_i32(&s, &v.ping) || !scan_i32(&s, &v.loss)) return false;
    uint32_t ip[4];
    for (int i = 0; i < 4; i++) {
        if (i > 0 && !scan_char(&s, '.')) return false;
        if (!scan_u32(&s, &ip[i])) return false;
        // Only the low 8 bits are kept: 300 would be stored as 44, not rejected.
        v.ip[i] = static_cast<uint8_t>(ip[i] & 0xFFu);
    }
    if (!scan_char(&s, ':') || !scan_i32(&s, &v.client_port)) return false;
    *out = v;
    return true;
}

// Copies only what a status line carries; in_use, seen, listed and restart_deadline keep their
// values, so a granted restart survives the next poll.
void copy_status_fields(PlayerRecord* p, const StatusLine* line) {
    p->slot = line->slot;
    memcpy(p->name, line->name, sizeof p->name);
    p->user_id = line->user_id;
    p->won_id = line->won_id;
    p->frags = line->frags;
    p->hours = line->hours;
    p->minutes = line->minutes;
    p->seconds = line->seconds;
    p->ping = line->ping;
    p->loss = line->loss;
    memcpy(p->ip, line->ip, sizeof p->ip);
    p->client_port = line->client_port;
}

}  // namespace

// The short form cannot swallow a long line: in "1:02:03" it reads minutes 1 and seconds 2, then
// finds ':' where the ping should start and fails, and the second try reads all three parts.
bool parse_status_line(const char* line, size_t length, StatusLine* out) {
    return scan_status(line, length, false, out) || scan_status(line, length, true, out);
}

bool parse_users_line(const char* line, size_t length, UsersRecord* out) {
    ReplyScan s = scan_span(line, length);
    UsersRecord v{};
    if (!scan_i32(&s, &v.user_id)) return false;
    scan_blank(&s);
    if (!scan_char(&s, ':') || !scan_i32(&s, &v.won_id)) return false;
    scan_blank(&s);
    if (!scan_char(&s, ':')) return false;
    scan_blank(&s);
    // next_line has cut the newline off, so this stop character means the rest of the line; colons
    // inside a name stay part of it.
    if (!scan_until(&s, '\n', v.name, PLAYER_NAME_MAX)) return false;
    *out = v;
    return true;
}

// The reply must be zero-terminated. Text after the last newline is never returned: the function
// gives false and the cursor stays before it.
bool next_line(const char** cursor, char line[REPLY_LINE_SIZE]) {
    for (;;) {
        const char* start = *cursor;
        const char* newline = strchr(start, '\n');
        if (!newline) return false;
        *cursor = newline + 1;
        // The cursor already stands behind this line, so skipping an overlong one cannot read it
        // again.
        size_t length = static_cast<size_t>(newline - start);
        if (length > REPLY_LINE_SIZE - 1) continue;  // too long for a line: skipped
        memcpy(line, start, length);
        line[length] = '\0';
        return true;
    }
}

void merge_status_reply(GameServer* game, const char* reply) {
    std::lock_guard<std::mutex> hold(game->roster_lock);
    // An empty reply has no first character to skip; stepping over its terminator would read past
    // the end.
    const char* cursor = reply[0] ? reply + 1 : reply;  // after the "l"
    char line[REPLY_LINE_SIZE];
    while (next_line(&cursor, line)) {
        StatusLine status;
        if (!parse_status_line(line, strlen(line), &status)) continue;
        // An id of 0 in the line matches any value here too, so a line with won id 0 finds its
        // record by user id alone.
        PlayerRecord* p = find_player(game, static_cast<uint32_t>(status.user_id),
                                      static_cast<uint32_t>(status.won_id));
        if (!p) p = take_player_slot(game);
        // A full roster drops only this newcomer. The loop goes on because later lines may belong
        // to players who already have a record.
        if (!p) {
            log_message("Status buffer overflow, contact Korvane Team\n");
            continue;
        }
        copy_status_fields(p, &status);
        p->seen = true;
        p->listed = true;
        game->roster_changed = true;
    }
}

void rebuild_users(GameServer* game, const char* reply) {
    std::lock_guard<std::mutex> hold(game->roster_lock);
    // Emptied first, so a reply without a single valid line leaves an empty table. Readers wait on
    // the lock and never see it half filled.
    game->user_count = 0;
    const char* cursor = reply[0] ? reply + 1 : reply;  // after the "l"
    char line[REPLY_LINE_SIZE];
    while (next_line(&cursor, line)) {
        UsersRecord entry;
        if (!parse_users_line(line, strlen(line), &entry)) continue;
        if (game->user_count == MAX_USERS) continue;  // a game server has fewer players
        game->users[game->user_count++] = entry;
    }
}

bool poll_status(GameServer* game) {
    const char* reply = rcon_command(game, "status", "");
    // Without a reply the roster stays as the last successful poll left it.
    if (!reply) return false;
    merge_status_reply(game, reply);
    return true;
}

bool poll_users(GameServer* game) {
    const char* reply = rcon_command(game, "users", "");
    if (!reply) return false;
    rebuild_users(game, reply);
    // The lock was released when rebuild_users returned, so lookups are not held up by this pause.
    // A failed poll returns without it.
    sleep_ms(USERS_SETTLE_MS);
    return true;
}

// player_count is one past the highest slot in use, not the number of players, so gaps below it
// are skipped by in_use. The pointer is good only while the lock is held.
PlayerRecord* find_player(GameServer* game, uint32_t user_id, uint32_t won_id) {
    for (uint32_t i = 0; i < game->player_count; i++) {
        PlayerRecord* p = &game->players[i];
        if (p->in_use && ids_match(p->user_id, p->won_id, user_id, won_id)) return p;
    }
    return nullptr;
}

PlayerRecord* take_player_slot(GameServer* game) {
    // Looks through all slots, not just those below player_count, and takes the lowest free one.
    // With slots 0 and 2 in use it takes 1 and the count stays 3; with 0 to 2 in use it takes 3
    // and the count becomes 4.
    for (uint32_t i = 0; i < MAX_PLAYERS; i++) {
        PlayerRecord* p = &game->players[i];
        if (p->in_use) continue;
        if (game->player_count < i + 1) game->player_count = i + 1;
        *p = PlayerRecord{};
        // Set after the reset above, which clears what the slot's last player left, the restart
        // deadline included.
        p->in_use = true;
        return p;
    }
    return nullptr;
}

void free_player(GameServer* game, uint32_t index) {
    if (index >= MAX_PLAYERS) return;
    game->players[index].in_use = false;
    // Drops free slots from the end only. With 0 to 2 in use, 3 free and 4 just freed, the count
    // goes from 5 to 3; freeing slot 1 instead would leave it at 5.
    while (game->player_count > 0 && !game->players[game->player_count - 1].in_use)
        game->player_count--;
}

void forget_player(GameServer* game, uint32_t user_id, uint32_t won_id) {
    std::lock_guard<std::mutex> hold(game->roster_lock);
    PlayerRecord* p = find_player(game, user_id, won_id);
    if (p) free_player(game, static_cast<uint32_t>(p - game->players));
}

void forget_player_unless_restarting(GameServer* game, uint32_t user_id, uint32_t won_id,
                                     uint32_t now) {
    // Search, deadline test and removal share one hold of the lock, so roster_grant_restart cannot
    // set a new deadline between them.
    std::lock_guard<std::mutex> hold(game->roster_lock);
    PlayerRecord* p = find_player(game, user_id, won_id);
    if (p && timer_reached(p->restart_deadline, now)) free_player(game, static_cast<uint32_t>(p - game->players));
}

// Hands out a copy, which stays valid after the lock is released; *out is untouched when nobody
// matches.
bool roster_find(GameServer* game, uint32_t user_id, uint32_t won_id, PlayerRecord* out) {
    std::lock_guard<std::mutex> hold(game->roster_lock);
    const PlayerRecord* p = find_player(game, user_id, won_id);
    if (!p) return false;
    *out = *p;
    return true;
}

bool roster_grant_restart(GameServer* game, uint32_t user_id, uint32_t won_id, uint32_t deadline,
                          char name_out[PLAYER_NAME_SIZE]) {
    std::lock_guard<std::mutex> hold(game->roster_lock);
    PlayerRecord* p = find_player(game, user_id, won_id);
    if (!p) return false;
    // Deadline and name are handled under the same lock, so the name returned belongs to the
    // player who got the deadline.
    p->restart_deadline = deadline;
    memcpy(name_out, p->name, PLAYER_NAME_SIZE);
    return true;
}

bool users_contain_locked(const GameServer* game, uint32_t user_id, uint32_t won_id) {
    return user_name_locked(game, user_id, won_id) != nullptr;
}

// The result points into the users table, which rebuild_users overwrites: use or copy it before
// releasing the lock.
const char* user_name_locked(const GameServer* game, uint32_t user_id, uint32_t won_id) {
    for (uint32_t i = 0; i < game->user_count; i++) {
        const UsersRecord* u = &game->users[i];
        if (ids_match(u->user_id, u->won_id, user_id, won_id)) return u->name;
    }
    return nullptr;
}

bool users_contain(GameServer* game, uint32_t user_id, uint32_t won_id) {
    std::lock_guard<std::mutex> hold(game->roster_lock);
    return users_contain_locked(game, user_id, won_id);
}

// Here 0 is a plain value, unlike in users_contain: a query for 7 and 0 does not match an entry
// with ids 7 and 55.
bool users_list_exactly(GameServer* game, uint32_t user_id, uint32_t won_id) {
    std::lock_guard<std::mutex> hold(game->roster_lock);
    for (uint32_t i = 0; i < game->user_count; i++) {
        const UsersRecord* u = &game->users[i];
        if (static_cast<uint32_t>(u->user_id) == user_id &&
            static_cast<uint32_t>(u->won_id) == won_id)
            return true;
    }
    return false;
}

bool user_name(GameServer* game, uint32_t user_id, uint32_t won_id, char out[PLAYER_NAME_SIZE]) {
    std::lock_guard<std::mutex> hold(game->roster_lock);
    const char* name = user_name_locked(game, user_id, won_id);
    if (!name) return false;
    // Copies the full array whatever the name's length, so out must have PLAYER_NAME_SIZE bytes.
    memcpy(out, name, PLAYER_NAME_SIZE);
    return true;
}

// Packs the players in use to the front in slot order, so an index in out is not a slot index.
uint32_t roster_copy(GameServer* game, PlayerRecord out[MAX_PLAYERS]) {
    std::lock_guard<std::mutex> hold(game->roster_lock);
    uint32_t n = 0;
    for (uint32_t i = 0; i < game->player_count && i < MAX_PLAYERS; i++)
        if (game->players[i].in_use) out[n++] = game->players[i];
    return n;
}
