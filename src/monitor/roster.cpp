// The player roster from status replies and the users table from users
// replies. The polls run on the monitor thread and hold roster_lock only
// while they merge or rebuild; the lookups run on the main thread.
#include <cstring>
#include <mutex>

#include "core/log.h"
#include "core/text_scan.h"
#include "core/timer.h"
#include "monitor/game_server.h"
#include "status/status.h"

namespace {

constexpr uint32_t USERS_SETTLE_MS = 1000;  // pause after a users poll
constexpr size_t PLAYER_NAME_MAX = PLAYER_NAME_SIZE - 1;
// user id, WON id, frags, time, ping, loss, address: the words after the name.
constexpr int STATUS_TAIL_WORDS = 7;
// A row whose name holds line feeds is joined over its lines up to this
// many bytes: a 255-character name, its row start and its fields fit.
constexpr size_t STATUS_JOIN_MAX = 512;
// Every row of a reply, for the duplicate test: a row takes at least 26 of
// the reply's 8192 bytes.
constexpr uint32_t STATUS_ROWS_MAX = 320;

// 0 in a query matches any value; ids compare as 32-bit bit patterns.
bool ids_match(int32_t user_id, int32_t won_id, uint32_t want_user, uint32_t want_won) {
    return (want_user == 0 || static_cast<uint32_t>(user_id) == want_user) &&
           (want_won == 0 || static_cast<uint32_t>(won_id) == want_won);
}

// The fields after a status row's name, " %d %d %d" then the connection
// time, then " %d %d %d.%d.%d.%d:%d", and nothing but blanks after them.
// with_hours reads the time as h:m:s, else m:s.
bool scan_status_tail(const char* p, const char* end, bool with_hours, StatusLine* v) {
    ReplyScan s = scan_span(p, static_cast<size_t>(end - p));
    if (!scan_i32(&s, &v->user_id) || !scan_i32(&s, &v->won_id) || !scan_i32(&s, &v->frags))
        return false;
    v->hours = 0;
    if (with_hours) {
        if (!scan_i32(&s, &v->hours) || !scan_char(&s, ':')) return false;
    }
    if (!scan_i32(&s, &v->minutes) || !scan_char(&s, ':') || !scan_i32(&s, &v->seconds)) return false;
    if (!scan_i32(&s, &v->ping) || !scan_i32(&s, &v->loss)) return false;
    uint32_t ip[4];
    for (int i = 0; i < 4; i++) {
        if (i > 0 && !scan_char(&s, '.')) return false;
        if (!scan_u32(&s, &ip[i])) return false;
        v->ip[i] = static_cast<uint8_t>(ip[i] & 0xFFu);
    }
    if (!scan_char(&s, ':') || !scan_i32(&s, &v->client_port)) return false;
    scan_blank(&s);
    return s.p == s.end;
}

// The seven blank-separated words of the tail sit at the end of the row's
// last line, so they are found from there, whatever the name holds: the
// double quote that closes the name is the one right before them, on the
// same line. nullptr when there is none after from.
const char* closing_quote(const char* from, const char* end) {
    auto blank = [](char c) { return c != '\n' && scan_is_space(c); };
    const char* e = end;
    for (int word = 0; word < STATUS_TAIL_WORDS; word++) {
        while (e > from && blank(e[-1])) e--;
        const char* word_end = e;
        while (e > from && !scan_is_space(e[-1])) e--;
        if (e == word_end) return nullptr;
    }
    while (e > from && blank(e[-1])) e--;
    if (e == from || e[-1] != '"') return nullptr;
    return e - 1;
}

// "# %d" and blanks, then the double quote that opens the name; nullptr when
// the row does not begin so.
const char* opening_quote(const char* row, const char* end) {
    ReplyScan s = scan_span(row, static_cast<size_t>(end - row));
    int32_t slot;
    if (!scan_char(&s, '#') || !scan_i32(&s, &slot)) return nullptr;
    scan_blank(&s);
    return s.p < s.end && *s.p == '"' ? s.p : nullptr;
}

// The name is what lies between open (exclusive; nullptr: from the row's
// start) and the closing quote, cut to the name buffer; the fields come from
// the tail after it.
bool read_status_row(const char* row, const char* end, const char* open, StatusLine* out) {
    const char* name_start = open ? open + 1 : row;
    const char* close = closing_quote(name_start, end);
    if (!close) return false;
    StatusLine v{};
    if (!scan_status_tail(close + 1, end, false, &v) && !scan_status_tail(close + 1, end, true, &v))
        return false;
    if (open) {
        ReplyScan s = scan_span(row, static_cast<size_t>(end - row));
        scan_char(&s, '#');
        scan_i32(&s, &v.slot);
    }
    size_t n = static_cast<size_t>(close - name_start);
    if (n > PLAYER_NAME_MAX) n = PLAYER_NAME_MAX;
    memcpy(v.name, name_start, n);
    v.name[n] = '\0';
    *out = v;
    return true;
}

// The next newline-ended line of the reply as a span; a last line without a
// newline is not used.
bool next_span(const char** cursor, const char** start, const char** end) {
    const char* newline = strchr(*cursor, '\n');
    if (!newline) return false;
    *start = *cursor;
    *end = newline;
    *cursor = newline + 1;
    return true;
}

// Walks the rows of a status reply. A name may hold line feeds, so the
// lines after a row's first line that begin no row may still be its name:
// they are joined to the latest line that begins a row (within
// STATUS_JOIN_MAX bytes) as long as the joined text does not read as a row,
// and when it does, that is the row. A first line that reads as a row on its
// own is held back until the next line that begins a row, or the end of the
// window, shows that no later line continues its name. A line that ends in
// a row's fields but begins none and continues nothing is read with its
// text before the closing quote as the name.
struct StatusRows {
    const char* cursor;
    const char* pending;  // the latest line that begins a row, while its name may go on
    bool held;            // pending read as a row on its own: held_row
    StatusLine held_row;
};

// unsure: the row spans lines or lacks its start, so a name could have
// shaped it.
bool next_status_row(StatusRows* rows, StatusLine* out, bool* unsure) {
    const char* start;
    const char* end;
    *unsure = false;
    while (next_span(&rows->cursor, &start, &end)) {
        if (const char* open = opening_quote(start, end)) {
            bool had = rows->held;
            if (had) *out = rows->held_row;
            rows->pending = start;
            rows->held = read_status_row(start, end, open, &rows->held_row);
            if (had) return true;
            continue;
        }
        if (rows->pending && static_cast<size_t>(end - rows->pending) <= STATUS_JOIN_MAX) {
            const char* joined = rows->pending;
            if (!read_status_row(joined, end, opening_quote(joined, end), out)) continue;
            // A row held back was the first line of this name.
            rows->pending = nullptr;
            rows->held = false;
            *unsure = true;
            return true;
        }
        rows->pending = nullptr;
        if (rows->held) {
            // It stands; this line is looked at again on its own.
            rows->held = false;
            rows->cursor = start;
            *out = rows->held_row;
            return true;
        }
        if (read_status_row(start, end, nullptr, out)) {
            *unsure = true;
            return true;
        }
    }
    if (!rows->held) return false;
    rows->held = false;
    *out = rows->held_row;
    return true;
}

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

// How many rows of the reply carry this user id or (a WON id of 0 being no
// account at all) this WON id.
uint32_t rows_sharing(const int32_t* user_ids, const int32_t* won_ids, uint32_t count,
                      int32_t user_id, int32_t won_id) {
    uint32_t n = 0;
    for (uint32_t i = 0; i < count; i++)
        if (user_ids[i] == user_id || (won_id != 0 && won_ids[i] == won_id)) n++;
    return n;
}

}  // namespace

bool parse_status_line(const char* line, size_t length, StatusLine* out) {
    const char* end = line + length;
    const char* open = opening_quote(line, end);
    return open && read_status_row(line, end, open, out);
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
    // The rest of the line, whatever it holds, cut to the name buffer.
    size_t n = static_cast<size_t>(s.end - s.p);
    if (n > PLAYER_NAME_MAX) n = PLAYER_NAME_MAX;
    memcpy(v.name, s.p, n);
    v.name[n] = '\0';
    *out = v;
    return true;
}

namespace {

// The header line "players :  0 active (32 max)": the game server says it has
// nobody (a reply that cannot be read says nothing of the kind).
bool reply_says_no_players(const char* text) {
    const char* at = strstr(text, "players :");
    if (!at) return false;
    at += 9;
    while (*at == ' ') at++;
    return at[0] == '0' && (at[1] < '0' || at[1] > '9');
}

}  // namespace

void merge_status_reply(GameServer* game, const char* reply) {
    const char* text = reply[0] ? reply + 1 : reply;  // after the "l"
    // First the ids of every row: a user id or WON id listed twice may be a
    // name's forgery, so neither row is trusted for binding or addresses.
    int32_t user_ids[STATUS_ROWS_MAX];
    int32_t won_ids[STATUS_ROWS_MAX];
    uint32_t row_count = 0;
    StatusRows rows{text, nullptr, false, {}};
    StatusLine status;
    bool unsure;
    while (next_status_row(&rows, &status, &unsure) && row_count < STATUS_ROWS_MAX) {
        user_ids[row_count] = status.user_id;
        won_ids[row_count++] = status.won_id;
    }
    std::lock_guard<std::mutex> hold(game->roster_lock);
    rows = StatusRows{text, nullptr, false, {}};
    while (next_status_row(&rows, &status, &unsure)) {
        bool doubled = rows_sharing(user_ids, won_ids, row_count, status.user_id, status.won_id) > 1;
        PlayerRecord* p = find_player(game, static_cast<uint32_t>(status.user_id),
                                      static_cast<uint32_t>(status.won_id));
        if (!p) p = take_player_slot(game);
        if (!p) {
            log_message("Status buffer overflow, contact Korvane Team\n");
            continue;
        }
        // Two rows with the same ids share a record and are both doubled.
        p->ids_unsure = doubled || unsure;
        copy_status_fields(p, &status);
        p->seen = true;
        p->listed = true;
        game->roster_changed = true;
    }
    status_roster_empty(game, row_count == 0 && reply_says_no_players(text));
}

void rebuild_users(GameServer* game, const char* reply) {
    std::lock_guard<std::mutex> hold(game->roster_lock);
    game->user_count = 0;
    const char* cursor = reply[0] ? reply + 1 : reply;  // after the "l"
    const char* start;
    const char* end;
    while (next_span(&cursor, &start, &end)) {
        UsersRecord entry;
        if (!parse_users_line(start, static_cast<size_t>(end - start), &entry)) continue;
        if (game->user_count == MAX_USERS) continue;  // a game server has fewer players
        game->users[game->user_count++] = entry;
    }
}

bool poll_status(GameServer* game) {
    const char* reply = rcon_command(game, "status", "");
    if (!reply) return false;
    merge_status_reply(game, reply);
    return true;
}

bool poll_users(GameServer* game) {
    const uint32_t number = game->users_polls_begun.fetch_add(1) + 1;
    const char* reply = rcon_command(game, "users", "");
    if (!reply) return false;
    rebuild_users(game, reply);
    game->users_poll_answered.store(number);
    sleep_ms(USERS_SETTLE_MS);
    return true;
}

PlayerRecord* find_player(GameServer* game, uint32_t user_id, uint32_t won_id) {
    for (uint32_t i = 0; i < game->player_count; i++) {
        PlayerRecord* p = &game->players[i];
        if (p->in_use && ids_match(p->user_id, p->won_id, user_id, won_id)) return p;
    }
    return nullptr;
}

PlayerRecord* take_player_slot(GameServer* game) {
    for (uint32_t i = 0; i < MAX_PLAYERS; i++) {
        PlayerRecord* p = &game->players[i];
        if (p->in_use) continue;
        if (game->player_count < i + 1) game->player_count = i + 1;
        *p = PlayerRecord{};
        p->in_use = true;
        return p;
    }
    return nullptr;
}

void free_player(GameServer* game, uint32_t index) {
    if (index >= MAX_PLAYERS) return;
    game->players[index].in_use = false;
    while (game->player_count > 0 && !game->players[game->player_count - 1].in_use)
        game->player_count--;
}

void forget_player(GameServer* game, uint32_t user_id, uint32_t won_id) {
    std::lock_guard<std::mutex> hold(game->roster_lock);
    PlayerRecord* p = find_player(game, user_id, won_id);
    if (p) free_player(game, static_cast<uint32_t>(p - game->players));
}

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
    p->restart_deadline = deadline;
    memcpy(name_out, p->name, PLAYER_NAME_SIZE);
    return true;
}

bool users_contain_locked(const GameServer* game, uint32_t user_id, uint32_t won_id) {
    return user_name_locked(game, user_id, won_id) != nullptr;
}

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

bool users_list_exactly(GameServer* game, uint32_t user_id, uint32_t won_id) {
    std::lock_guard<std::mutex> hold(game->roster_lock);
    uint32_t exact = 0, sharing = 0;
    for (uint32_t i = 0; i < game->user_count; i++) {
        uint32_t u = static_cast<uint32_t>(game->users[i].user_id);
        uint32_t w = static_cast<uint32_t>(game->users[i].won_id);
        if (u == user_id && w == won_id) exact++;
        if (u == user_id || (won_id != 0 && w == won_id)) sharing++;
    }
    if (exact == 0) return false;
    const PlayerRecord* listed = nullptr;
    for (uint32_t i = 0; i < game->player_count && !listed; i++) {
        const PlayerRecord* p = &game->players[i];
        if (p->in_use && static_cast<uint32_t>(p->user_id) == user_id &&
            static_cast<uint32_t>(p->won_id) == won_id)
            listed = p;
    }
    if (listed) return !listed->ids_unsure;
    // A user id or WON id in two entries may be a name's forgery: without a
    // status row to check the address against, neither binds.
    return sharing == 1;
}

bool user_name(GameServer* game, uint32_t user_id, uint32_t won_id, char out[PLAYER_NAME_SIZE]) {
    std::lock_guard<std::mutex> hold(game->roster_lock);
    const char* name = user_name_locked(game, user_id, won_id);
    if (!name) return false;
    memcpy(out, name, PLAYER_NAME_SIZE);
    return true;
}

uint32_t roster_copy(GameServer* game, PlayerRecord out[MAX_PLAYERS]) {
    std::lock_guard<std::mutex> hold(game->roster_lock);
    uint32_t n = 0;
    for (uint32_t i = 0; i < game->player_count && i < MAX_PLAYERS; i++)
        if (game->players[i].in_use) out[n++] = game->players[i];
    return n;
}

uint32_t users_poll_ticket(GameServer* game) {
    return game->users_polls_begun.load();
}

bool users_poll_settled_since(GameServer* game, uint32_t ticket) {
    // A console not logged in yet drops the poll, but polls again once it
    // is: the key waits for that one (or its time-out).
    return static_cast<int32_t>(game->users_poll_answered.load() - ticket) > 0;
}
