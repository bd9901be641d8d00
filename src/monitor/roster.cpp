// The player roster from status replies and the users table from users
// replies. The polls run on the monitor thread and hold roster_lock only
// while they merge or rebuild; the lookups run on the main thread.
#include <cstdio>
#include <cstring>
#include <mutex>

#include "core/activity.h"
#include "core/log.h"
#include "core/server_context.h"
#include "core/text_scan.h"
#include "core/timer.h"
#include "monitor/game_server.h"

namespace {

constexpr uint32_t USERS_SETTLE_MS = 1000;  // pause after a users poll
constexpr size_t PLAYER_NAME_MAX = PLAYER_NAME_SIZE - 1;
// A row whose name holds line feeds is joined over its lines up to this
// many bytes: a 255-character name, its row start and its fields fit.
constexpr size_t STATUS_JOIN_MAX = 512;
// Every row of a reply, for the duplicate test: a row takes at least 26 of
// the reply's 8192 bytes.
constexpr uint32_t STATUS_ROWS_MAX = 320;

// 0 in a query matches any value; ids compare as 32-bit bit patterns. A
// LAN id names no account: under one the user id alone matches (the
// address then tells the players apart).
bool ids_match(int32_t user_id, int32_t won_id, uint8_t kind, uint32_t want_user,
               uint32_t want_won) {
    if (want_user != 0 && static_cast<uint32_t>(user_id) != want_user) return false;
    if (want_won == 0 || static_cast<uint32_t>(won_id) == want_won) return true;
    return kind == ID_LAN && want_user != 0;
}

// A word of a row: [p, end).
struct Word {
    const char* p;
    const char* end;
};

bool word_is(Word w, const char* text) {
    size_t n = strlen(text);
    return static_cast<size_t>(w.end - w.p) == n && memcmp(w.p, text, n) == 0;
}

bool word_starts(Word w, const char* text) {
    size_t n = strlen(text);
    return static_cast<size_t>(w.end - w.p) >= n && memcmp(w.p, text, n) == 0;
}

// The whole word is one number (%d, 32-bit wrap-around).
bool word_i32(Word w, int32_t* out) {
    ReplyScan s = scan_span(w.p, static_cast<size_t>(w.end - w.p));
    return scan_i32(&s, out) && s.p == s.end;
}

// Unsigned decimal digits only, at most 10, within 32 bits.
bool digits_u32(ReplyScan* s, uint32_t* out) {
    uint64_t v = 0;
    const char* start = s->p;
    while (s->p < s->end && *s->p >= '0' && *s->p <= '9' && s->p - start < 10)
        v = v * 10u + static_cast<uint64_t>(*s->p++ - '0');
    if (s->p == start || v > 0xFFFFFFFFull) return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

// "m:ss" or "h:mm:ss".
bool word_time(Word w, StatusLine* v) {
    ReplyScan s = scan_span(w.p, static_cast<size_t>(w.end - w.p));
    int32_t a, b, c;
    if (!scan_i32(&s, &a) || !scan_char(&s, ':') || !scan_i32(&s, &b)) return false;
    if (s.p == s.end) {
        v->hours = 0;
        v->minutes = a;
        v->seconds = b;
        return true;
    }
    if (!scan_char(&s, ':') || !scan_i32(&s, &c) || s.p != s.end) return false;
    v->hours = a;
    v->minutes = b;
    v->seconds = c;
    return true;
}

// "a.b.c.d:port", "a.b.c.d" or "loopback".
bool word_address(Word w, StatusLine* v) {
    if (word_is(w, "loopback")) {
        const uint8_t local[4] = {127, 0, 0, 1};
        memcpy(v->ip, local, sizeof local);
        v->client_port = 0;
        return true;
    }
    ReplyScan s = scan_span(w.p, static_cast<size_t>(w.end - w.p));
    uint32_t ip[4];
    for (int i = 0; i < 4; i++) {
        if (i > 0 && !scan_char(&s, '.')) return false;
        if (s.p >= s.end || *s.p < '0' || *s.p > '9' || !scan_u32(&s, &ip[i])) return false;
    }
    int32_t port = 0;
    if (s.p != s.end && (!scan_char(&s, ':') || !scan_i32(&s, &port) || s.p != s.end)) return false;
    for (int i = 0; i < 4; i++) v->ip[i] = static_cast<uint8_t>(ip[i] & 0xFFu);
    v->client_port = port;
    return true;
}

// The frag column of an HLTV row: "hltv:N/M delay:D".
bool words_hltv(Word hltv, Word delay) {
    if (!word_starts(hltv, "hltv:") || !word_starts(delay, "delay:")) return false;
    ReplyScan s = scan_span(hltv.p + 5, static_cast<size_t>(hltv.end - hltv.p - 5));
    int32_t n;
    if (!scan_i32(&s, &n) || !scan_char(&s, '/') || !scan_i32(&s, &n) || s.p != s.end) return false;
    return word_i32(Word{delay.p + 6, delay.end}, &n) && delay.end > delay.p + 6;
}

// The words of [from, end) on one line, from the last back, at most max.
int words_backward(const char* from, const char* end, Word* out, int max, const char** first) {
    auto blank = [](char c) { return c != '\n' && scan_is_space(c); };
    const char* e = end;
    int n = 0;
    while (n < max) {
        while (e > from && blank(e[-1])) e--;
        const char* word_end = e;
        while (e > from && !scan_is_space(e[-1])) e--;
        if (e == word_end) break;
        out[n++] = Word{e, word_end};
    }
    *first = e;
    return n;
}

// The most words a row's fields take: user id, unique id, "hltv:N/M
// delay:D", time, ping, loss, address.
constexpr int STATUS_TAIL_MAX = 8;

// The fields after a status row's name, read from the row's end: user id,
// unique id, frags (or an HLTV row's "hltv:N/M delay:D"), the connection
// time, ping, loss, and the address (a bot row has none). *tail_begin is
// where the user id starts.
bool scan_status_tail(const char* from, const char* end, StatusLine* v, const char** tail_begin) {
    Word w[STATUS_TAIL_MAX];
    const char* first;
    int n = words_backward(from, end, w, STATUS_TAIL_MAX, &first);
    int i = 0;
    memset(v->ip, 0, sizeof v->ip);
    v->client_port = 0;
    if (i < n && word_address(w[i], v)) i++;
    if (i + 3 > n || !word_i32(w[i], &v->loss) || !word_i32(w[i + 1], &v->ping) ||
        !word_time(w[i + 2], v))
        return false;
    i += 3;
    v->frags = 0;
    bool hltv_column = i + 1 < n && words_hltv(w[i + 1], w[i]);
    if (hltv_column) {
        i += 2;
    } else if (i >= n || !word_i32(w[i], &v->frags)) {
        return false;
    } else {
        i++;
    }
    if (i + 2 > n) return false;
    uint32_t account;
    if (!parse_unique_id(w[i].p, static_cast<size_t>(w[i].end - w[i].p), &v->id_kind, &account))
        return false;
    v->won_id = static_cast<int32_t>(account);
    size_t id_length = static_cast<size_t>(w[i].end - w[i].p);
    if (id_length >= sizeof v->id_text) id_length = sizeof v->id_text - 1;
    memcpy(v->id_text, w[i].p, id_length);
    v->id_text[id_length] = '\0';
    if (!word_i32(w[i + 1], &v->user_id)) return false;
    *tail_begin = w[i + 1].p;
    return true;
}

// The double quote that closes a quoted name: the last one on the row's
// last line after from (the fields hold none). nullptr when there is none.
const char* closing_quote(const char* from, const char* end) {
    for (const char* e = end; e > from && e[-1] != '\n'; e--)
        if (e[-1] == '"') return e - 1;
    return nullptr;
}

// "# %d" and blanks: where the name begins; nullptr when the row does not
// begin so. *quoted: the name opens with a double quote (skipped).
const char* name_start(const char* row, const char* end, bool* quoted) {
    ReplyScan s = scan_span(row, static_cast<size_t>(end - row));
    uint32_t slot;
    if (!scan_char(&s, '#')) return nullptr;
    while (s.p < s.end && (*s.p == ' ' || *s.p == '\t')) s.p++;
    if (!digits_u32(&s, &slot)) return nullptr;
    if (s.p >= s.end || (*s.p != ' ' && *s.p != '\t')) return nullptr;
    while (s.p < s.end && (*s.p == ' ' || *s.p == '\t')) s.p++;
    *quoted = s.p < s.end && *s.p == '"';
    return *quoted ? s.p + 1 : s.p;
}

// Where a quoted name opens; the rows that span lines are only ever
// quoted ones (an unquoted name is read within its line).
const char* opening_quote(const char* row, const char* end) {
    bool quoted = false;
    const char* at = name_start(row, end, &quoted);
    return at && quoted ? at - 1 : nullptr;
}

void set_name(StatusLine* v, const char* from, const char* to) {
    size_t n = static_cast<size_t>(to - from);
    if (n > PLAYER_NAME_MAX) n = PLAYER_NAME_MAX;
    memcpy(v->name, from, n);
    v->name[n] = '\0';
}

void read_slot(const char* row, const char* end, StatusLine* v) {
    ReplyScan s = scan_span(row, static_cast<size_t>(end - row));
    scan_char(&s, '#');
    scan_i32(&s, &v->slot);
}

// A quoted row: the name is what lies between open (exclusive; nullptr:
// from the row's start) and the closing quote, cut to the name buffer; the
// fields come from the tail after it, and nothing else may follow the quote.
bool read_status_row(const char* row, const char* end, const char* open, StatusLine* out) {
    const char* name_at = open ? open + 1 : row;
    const char* close = closing_quote(name_at, end);
    if (!close) return false;
    StatusLine v{};
    const char* tail_begin;
    if (!scan_status_tail(close + 1, end, &v, &tail_begin)) return false;
    for (const char* q = close + 1; q < tail_begin; q++)
        if (!scan_is_space(*q)) return false;
    if (open) read_slot(row, end, &v);
    set_name(&v, name_at, close);
    *out = v;
    return true;
}

// An unquoted name (protocol 42's columns): what lies between the slot and
// the fields, its padding blanks left out; not empty.
bool read_unquoted_row(const char* row, const char* end, const char* name_at, StatusLine* out) {
    StatusLine v{};
    const char* tail_begin;
    if (!scan_status_tail(name_at, end, &v, &tail_begin)) return false;
    const char* name_end = tail_begin;
    while (name_end > name_at && scan_is_space(name_end[-1])) name_end--;
    if (name_end == name_at) return false;
    read_slot(row, end, &v);
    set_name(&v, name_at, name_end);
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
        bool quoted = false;
        if (const char* name_at = name_start(start, end, &quoted)) {
            bool had = rows->held;
            if (had) *out = rows->held_row;
            if (quoted) {
                rows->pending = start;
                rows->held = read_status_row(start, end, name_at - 1, &rows->held_row);
            } else {
                // An unquoted name ends at its line: nothing joins it.
                rows->pending = nullptr;
                rows->held = read_unquoted_row(start, end, name_at, &rows->held_row);
            }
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
    p->id_kind = line->id_kind;
    memcpy(p->id_text, line->id_text, sizeof p->id_text);
}

bool account_named(uint8_t kind) { return kind == ID_WON || kind == ID_STEAM; }

uint32_t total_seconds(int32_t hours, int32_t minutes, int32_t seconds) {
    return static_cast<uint32_t>(hours) * 3600u + static_cast<uint32_t>(minutes) * 60u +
           static_cast<uint32_t>(seconds);
}

// The record of this connection (the game server's user id).
PlayerRecord* find_by_user(GameServer* game, int32_t user_id) {
    for (uint32_t i = 0; i < game->player_count; i++) {
        PlayerRecord* p = &game->players[i];
        if (p->in_use && p->user_id == user_id) return p;
    }
    return nullptr;
}

// What one pass over the reply's lines finds about its rows.
struct RowCensus {
    uint32_t row_lines;  // lines that begin a row ("# <slot> ")
    bool said;           // a count line was found
    uint32_t said_count;
    const char* first_bad;  // the first row line that does not read on its own
    size_t first_bad_length;
};

RowCensus census_rows(const char* text) {
    RowCensus c{};
    bool players_line = false;
    uint32_t players = 0;
    const char* cursor = text;
    const char* start;
    const char* end;
    // A row line that does not read on its own is the first bad one only
    // when no line after it continues it (a name with line feeds).
    const char* suspect = nullptr;
    size_t suspect_length = 0;
    auto confirm = [&]() {
        if (suspect && !c.first_bad) {
            c.first_bad = suspect;
            c.first_bad_length = suspect_length;
        }
        suspect = nullptr;
    };
    while (next_span(&cursor, &start, &end)) {
        size_t n = static_cast<size_t>(end - start);
        bool quoted;
        StatusLine row;
        uint32_t count;
        const bool count_line = parse_count_line(start, n, &count);
        if (name_start(start, end, &quoted)) {
            confirm();
            c.row_lines++;
            if (!parse_status_line(start, n, &row)) {
                suspect = start;
                suspect_length = n;
            }
            continue;
        }
        if (!count_line) {
            // A line that begins no row continues the suspect's name.
            suspect = nullptr;
            continue;
        }
        confirm();
        // The header's "players :" line comes before every row; "N users"
        // ends the reply, after every name: the last one is the server's.
        if (start[0] == 'p') {
            if (!players_line) players = count;
            players_line = true;
        } else {
            c.said = true;
            c.said_count = count;
        }
    }
    confirm();
    if (!c.said && players_line) {
        c.said = true;
        c.said_count = players;
    }
    return c;
}

// Says once per change how many rows of the game's replies are unreadable.
void note_unreadable(GameServer* game, const RowCensus* census, uint32_t read) {
    uint32_t expected = census->said ? census->said_count : census->row_lines;
    uint32_t unreadable = expected > read ? expected - read : 0;
    uint32_t total = expected > read ? expected : read;
    game->status_rows_unreadable.store(unreadable);
    game->status_rows_total.store(total);
    if (unreadable == game->unreadable_logged) return;
    game->unreadable_logged = unreadable;
    if (unreadable == 0) {
        log_message("Game %s:%d: every row of the status reply was read again\n", game->host,
                    game->port);
        return;
    }
    char first[PLAYER_NAME_SIZE];
    if (census->first_bad) {
        size_t n = census->first_bad_length < sizeof first - 1 ? census->first_bad_length
                                                               : sizeof first - 1;
        memcpy(first, census->first_bad, n);
        first[n] = '\0';
    } else {
        snprintf(first, sizeof first, "(missing from the reply)");
    }
    log_message("Game %s:%d: %u of %u rows of the status reply could not be read, first: %s\n",
                game->host, game->port, unreadable, total, first);
}

// A row that may not speak for its record raises its connection time at most.
void raise_time(PlayerRecord* p, const StatusLine* line) {
    if (total_seconds(line->hours, line->minutes, line->seconds) <=
        total_seconds(p->hours, p->minutes, p->seconds))
        return;
    p->hours = line->hours;
    p->minutes = line->minutes;
    p->seconds = line->seconds;
}

}  // namespace

bool parse_status_line(const char* line, size_t length, StatusLine* out) {
    const char* end = line + length;
    bool quoted = false;
    const char* name_at = name_start(line, end, &quoted);
    if (!name_at) return false;
    return quoted ? read_status_row(line, end, name_at - 1, out)
                  : read_unquoted_row(line, end, name_at, out);
}

bool parse_unique_id(const char* p, size_t n, uint8_t* kind, uint32_t* account) {
    const Word w{p, p + n};
    *account = 0;
    if (n == 0) return false;
    if (word_is(w, "STEAM_ID_LAN") || word_is(w, "VALVE_ID_LAN")) {
        *kind = ID_LAN;
        return true;
    }
    if (word_is(w, "STEAM_ID_PENDING") || word_is(w, "VALVE_ID_PENDING")) {
        *kind = ID_PENDING;
        return true;
    }
    if (word_is(w, "BOT")) {
        *kind = ID_BOT;
        return true;
    }
    if (word_is(w, "HLTV")) {
        *kind = ID_HLTV;
        return true;
    }
    if (word_starts(w, "STEAM_") || word_starts(w, "VALVE_")) {
        // STEAM_X:Y:Z: universe X, the account id's low bit Y, the rest Z.
        ReplyScan s = scan_span(p + 6, n - 6);
        uint32_t universe, low, high;
        if (!digits_u32(&s, &universe) || !scan_char(&s, ':') || !digits_u32(&s, &low) ||
            !scan_char(&s, ':') || !digits_u32(&s, &high) || s.p != s.end)
            return false;
        if (low > 1 || high > 0x7FFFFFFFu) return false;
        *kind = ID_STEAM;
        *account = high * 2u + low;
        return true;
    }
    // A WON id; the two every LAN player shares are LAN ids.
    int32_t won;
    if (!word_i32(w, &won)) return false;
    *account = static_cast<uint32_t>(won);
    *kind = (*account == WON_LAN_ID || *account == 0) ? ID_LAN : ID_WON;
    return true;
}

bool parse_users_line(const char* line, size_t length, UsersRecord* out) {
    ReplyScan s = scan_span(line, length);
    UsersRecord v{};
    if (!scan_i32(&s, &v.user_id)) return false;
    scan_blank(&s);
    if (!scan_char(&s, ':')) return false;
    scan_blank(&s);
    // The unique id: a number ends at its last digit (WON-era rows may put
    // the colon right after it), a Steam-era id at the next blank.
    const char* id_at = s.p;
    if (s.p < s.end && ((*s.p >= '0' && *s.p <= '9') || *s.p == '-' || *s.p == '+')) {
        s.p++;
        while (s.p < s.end && *s.p >= '0' && *s.p <= '9') s.p++;
    } else {
        while (s.p < s.end && !scan_is_space(*s.p)) s.p++;
    }
    uint32_t account;
    if (!parse_unique_id(id_at, static_cast<size_t>(s.p - id_at), &v.id_kind, &account))
        return false;
    v.won_id = static_cast<int32_t>(account);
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

bool parse_count_line(const char* line, size_t length, uint32_t* count) {
    ReplyScan s = scan_span(line, length);
    uint32_t n;
    if (s.p < s.end && *s.p == 'p') {
        // "players : N active (M max)"
        const char* word = "players";
        for (const char* w = word; *w; w++)
            if (!scan_char(&s, *w)) return false;
        scan_blank(&s);
        if (!scan_char(&s, ':')) return false;
        scan_blank(&s);
        if (!digits_u32(&s, &n)) return false;
        scan_blank(&s);
        const char* active = "active";
        for (const char* w = active; *w; w++)
            if (!scan_char(&s, *w)) return false;
        *count = n;
        return true;
    }
    // "N users"
    scan_blank(&s);
    if (!digits_u32(&s, &n)) return false;
    scan_blank(&s);
    const char* users = "users";
    for (const char* w = users; *w; w++)
        if (!scan_char(&s, *w)) return false;
    scan_blank(&s);
    if (s.p != s.end) return false;
    *count = n;
    return true;
}

void merge_status_reply(GameServer* game, const char* reply) {
    const char* text = reply[0] ? reply + 1 : reply;  // after the "l"
    // First the ids of every row: a user id listed twice may be a name's
    // forgery, so neither row speaks for that record. A WON or LAN id that
    // several connections share is normal (a LAN game gives all the same).
    int32_t user_ids[STATUS_ROWS_MAX];
    int32_t won_ids[STATUS_ROWS_MAX];
    uint8_t kinds[STATUS_ROWS_MAX];
    uint32_t row_count = 0;
    StatusRows rows{text, nullptr, false, {}};
    StatusLine status;
    bool unsure;
    while (next_status_row(&rows, &status, &unsure) && row_count < STATUS_ROWS_MAX) {
        user_ids[row_count] = status.user_id;
        kinds[row_count] = status.id_kind;
        won_ids[row_count++] = status.won_id;
    }
    const RowCensus census = census_rows(text);
    std::lock_guard<std::mutex> hold(game->roster_lock);
    uint32_t read = 0;
    rows = StatusRows{text, nullptr, false, {}};
    while (next_status_row(&rows, &status, &unsure)) {
        read++;
        uint32_t same_user = 0;
        bool shared = false;
        for (uint32_t i = 0; i < row_count; i++) {
            if (user_ids[i] == status.user_id) same_user++;
            else if (account_named(status.id_kind) && kinds[i] == status.id_kind &&
                     won_ids[i] == status.won_id)
                shared = true;
        }
        const bool ambiguous = same_user > 1 || unsure;
        PlayerRecord* p = find_by_user(game, status.user_id);
        if (!p) {
            p = take_player_slot(game);
            if (!p) {
                log_message("Status buffer overflow, contact Korvane Team\n");
                continue;
            }
            copy_status_fields(p, &status);
            // No unambiguous row has given this record an address yet.
            p->ids_unsure = ambiguous;
        } else if (ambiguous) {
            // The record keeps the fields its last unambiguous row gave.
            raise_time(p, &status);
        } else {
            // A pending id that resolved moves the record to the account.
            copy_status_fields(p, &status);
            p->ids_unsure = false;
        }
        p->id_shared = shared;
        p->seen = true;
        p->listed = true;
        game->roster_changed = true;
    }
    note_unreadable(game, &census, read);
    // The game server says that nobody is on it.
    status_roster_empty(game, read == 0 && census.said && census.said_count == 0);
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
    // Without a reply the roster stays as the last successful poll left it.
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
        if (p->in_use && ids_match(p->user_id, p->won_id, p->id_kind, user_id, won_id)) return p;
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

const char* user_name_locked(const GameServer* game, uint32_t user_id, uint32_t won_id) {
    for (uint32_t i = 0; i < game->user_count; i++) {
        const UsersRecord* u = &game->users[i];
        if (ids_match(u->user_id, u->won_id, u->id_kind, user_id, won_id)) return u->name;
    }
    return nullptr;
}

bool users_contain(GameServer* game, uint32_t user_id, uint32_t won_id) {
    std::lock_guard<std::mutex> hold(game->roster_lock);
    return users_contain_locked(game, user_id, won_id);
}

bool users_list_exactly(GameServer* game, uint32_t user_id, uint32_t won_id) {
    std::lock_guard<std::mutex> hold(game->roster_lock);
    uint32_t exact = 0, same_user = 0;
    for (uint32_t i = 0; i < game->user_count; i++) {
        const UsersRecord* u = &game->users[i];
        if (static_cast<uint32_t>(u->user_id) != user_id) continue;
        same_user++;
        // Bots and proxies have no client; a pending id is no account yet.
        if (u->id_kind == ID_BOT || u->id_kind == ID_HLTV || u->id_kind == ID_PENDING) continue;
        if (static_cast<uint32_t>(u->won_id) == won_id || u->id_kind == ID_LAN) exact++;
    }
    if (exact == 0) return false;
    const PlayerRecord* listed = nullptr;
    for (uint32_t i = 0; i < game->player_count && !listed; i++) {
        const PlayerRecord* p = &game->players[i];
        if (p->in_use && static_cast<uint32_t>(p->user_id) == user_id) listed = p;
    }
    if (listed) {
        if (listed->id_kind == ID_BOT || listed->id_kind == ID_HLTV || listed->id_kind == ID_PENDING)
            return false;
        if (listed->id_kind != ID_LAN && static_cast<uint32_t>(listed->won_id) != won_id)
            return false;
        return !listed->ids_unsure;
    }
    // A LAN id binds by user id and address: it waits for the status row.
    for (uint32_t i = 0; i < game->user_count; i++)
        if (static_cast<uint32_t>(game->users[i].user_id) == user_id &&
            game->users[i].id_kind == ID_LAN)
            return false;
    // A user id in two entries may be a name's forgery: without a status
    // row to check the address against, neither binds.
    return same_user == 1;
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

static_assert(ROSTER_SLOTS == MAX_PLAYERS && GAME_TITLE_SIZE == GAME_NAME_SIZE &&
                  GAME_ADDRESS_TEXT_SIZE == GAME_HOST_SIZE + 8 &&
                  PLAYER_NAME_SIZE == HLTV_NAME_SIZE,
              "the page's copy holds the game's texts whole");

uint32_t game_view(ServerContext* ctx, uint32_t index, GameView* out,
                   PlayerRecord roster[ROSTER_SLOTS]) {
    GameServer* game = &ctx->games[index];
    snprintf(out->rcon_address, sizeof out->rcon_address, "%s:%u", game->host,
             static_cast<unsigned>(game->port));
    memcpy(out->name, game->name, sizeof out->name);
    out->name[sizeof out->name - 1] = '\0';
    out->commands_queued = game->commands_queued.load(std::memory_order_relaxed);
    out->commands_sent = game->commands_sent.load(std::memory_order_relaxed);
    out->commands_dropped = game->commands_dropped.load(std::memory_order_relaxed);
    out->polls_queued = game->polls_queued.load(std::memory_order_relaxed);
    out->polls_sent = game->polls_sent.load(std::memory_order_relaxed);
    out->polls_dropped = game->polls_dropped.load(std::memory_order_relaxed);
    out->rows_unreadable = game->status_rows_unreadable.load(std::memory_order_relaxed);
    out->rows_total = game->status_rows_total.load(std::memory_order_relaxed);
    out->commands_waiting = game->queue_written.load() - game->queue_read.load();
    if (out->commands_waiting > QUEUE_SLOTS) out->commands_waiting = 0;  // caught mid-reset
    out->start_grace_over = game->start_grace_over;
    out->hltv_set = game->hltv_set;
    memcpy(out->hltvname, game->hltvname, sizeof out->hltvname);
    out->hltvname[sizeof out->hltvname - 1] = '\0';
    return roster ? roster_copy(game, roster) : 0;
}

void game_visit_listed(ServerContext* ctx, uint32_t index,
                       void (*visit)(void* arg, const PlayerRecord* player), void* arg) {
    GameServer* game = &ctx->games[index];
    std::lock_guard<std::mutex> hold(game->roster_lock);
    for (uint32_t i = 0; i < game->player_count && i < MAX_PLAYERS; i++)
        if (game->players[i].in_use && game->players[i].listed) visit(arg, &game->players[i]);
}

uint32_t game_unreadable_rows(GameServer* game, char* where, size_t where_size) {
    uint32_t n = game->status_rows_unreadable.load();
    if (n > 0) snprintf(where, where_size, "%s:%d", game->host, game->port);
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
