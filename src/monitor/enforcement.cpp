// The command queue (main thread produces, monitor thread consumes) and the
// enforcement pass, which reaches the game's bound client sessions through
// client/client_link.h.
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "client/client_link.h"
#include "core/activity.h"
#include "core/log.h"
#include "core/timer.h"
#include "monitor/game_server.h"

namespace {

// The counts go back to 0 here, long before they could wrap.
constexpr uint32_t QUEUE_RESET_AT = 4294967290u;
constexpr uint32_t ENFORCEMENT_INTERVAL_MS = 5000;
static_assert(ENFORCEMENT_INTERVAL_MS <= FIRST_ENFORCEMENT_DELAY_MS, "the first pause is the longest");
// Nobody is warned or kicked in the first two minutes after startup.
constexpr uint32_t START_GRACE_MS = 120000;
// Texts formed here hold a 255-character name and a fixed sentence.
constexpr size_t ANNOUNCEMENT_SIZE = 512;

// A player without a client costs the announcement's say commands, the ban and the kick.
constexpr uint32_t BAN_AND_KICK_COMMANDS = 2;
// After a login, a ban or kick that waited for it lets the two polls of the
// next enforcement pass (at most 5 s away) go first.
constexpr uint32_t POLLS_AFTER_LOGIN_MS = ENFORCEMENT_INTERVAL_MS + 1000;
// What the pass queues after its walk: a users and a status poll. A walk
// leaves room for them, so that a burst of verdicts never crowds them out.
constexpr uint32_t PASS_POLLS = 2;

bool is_poll(uint8_t code) { return code == CMD_STATUS || code == CMD_USERS; }

// How far count a is past count b, across the counts' wrap.
int32_t counted_past(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b); }

const char* command_name(uint8_t code);

// The exchange ended with the link lost or refused (not with an answer):
// a ban or kick waits for the next login, at the head of the queue.
bool lost_with_link(uint8_t exchange) {
    return exchange == EXCHANGE_NO_ANSWER || exchange == EXCHANGE_REFUSED ||
           exchange == EXCHANGE_NOT_PRINT;
}

// A ban or kick given up: the line, and the player handed to the main
// thread, whose page then shows the decision as not delivered.
void give_up_verdict(GameServer* game, uint8_t code, const char* text, const CommandNote* note) {
    if (!note->has_subject) {
        log_message("Game %s:%d: %s %s not delivered, unanswered after two fresh logins\n",
                    game->host, game->port, command_name(code), text);
        return;
    }
    log_message("Game %s:%d: %s of %s (%u) not delivered, unanswered after two fresh logins: %s "
                "[userId: %u]\n",
                game->host, game->port, code == CMD_BANID ? "ban" : "kick", note->name,
                note->won_id, note->reason, note->user_id);
    const uint32_t written = game->undelivered_written.load(std::memory_order_relaxed);
    if (written - game->undelivered_read.load(std::memory_order_acquire) >= UNDELIVERED_SLOTS)
        return;
    game->undelivered[written % UNDELIVERED_SLOTS] = UndeliveredVerdict{note->user_id, note->won_id};
    game->undelivered_written.store(written + 1, std::memory_order_release);
}

// Runs a users or status poll taken from the queue.
void run_poll(GameServer* game, uint8_t code) {
    if (code == CMD_STATUS) {
        game->status_polls_waiting.fetch_sub(1);
        const uint32_t number = game->status_polls_begun.fetch_add(1, std::memory_order_acq_rel) + 1;
        if (poll_status(game)) {
            game->commands_sent.fetch_add(1);
            game->polls_sent.fetch_add(1);
            game->status_poll_answered.store(number, std::memory_order_release);
        }
    } else {
        // Taken out: a key offer from now on queues a fresh poll.
        game->users_polls_waiting.fetch_sub(1);
        if (poll_users(game)) {
            game->commands_sent.fetch_add(1);
            game->polls_sent.fetch_add(1);
        }
    }
}

// A ban or kick at the head waited for a login: the first poll queued
// behind it that has not run yet runs now, and is skipped when its turn
// comes. False when there is none.
bool run_poll_ahead(GameServer* game, uint32_t read) {
    uint32_t at = read + 1;
    {
        std::lock_guard<std::mutex> hold(game->queue_lock);
        const uint32_t written = game->queue_written.load(std::memory_order_acquire);
        for (; at != written; at++) {
            const CommandNote* note = &game->queue_notes[at % QUEUE_SLOTS];
            if (is_poll(game->queue[at % QUEUE_SLOTS].code) && !note->dropped && !note->ran_early)
                break;
        }
        if (at == written) return false;
        game->queue_notes[at % QUEUE_SLOTS].ran_early = true;
    }
    run_poll(game, game->queue[at % QUEUE_SLOTS].code);
    return true;
}

// The line that says which ban or kick goes to the game server, and why.
void log_sent_verdict(GameServer* game, uint8_t code, CommandNote* note) {
    if (!note->has_subject || note->logged) return;
    note->logged = true;
    if (code == CMD_BANID) {
        log_message("Game %s:%d: banned %s (%u) for %d minute%s: %s [userId: %u]\n", game->host,
                    game->port, note->name, note->won_id, note->minutes,
                    note->minutes == 1 ? "" : "s", note->reason, note->user_id);
    } else if (code == CMD_KICK) {
        log_message("Game %s:%d: kicked %s (%u): %s [userId: %u]\n", game->host, game->port,
                    note->name, note->won_id, note->reason, note->user_id);
    }
}

bool queue_with_note(GameServer* game, uint8_t code, const char* text,
                     const CommandSubject* subject, int32_t minutes);

bool is_blank(char c) { return c == ' ' || c == '\t'; }

bool is_number(const char* word, size_t length) {
    for (size_t i = 0; i < length; i++)
        if (word[i] < '0' || word[i] > '9') return false;
    return length > 0;
}

// A word that names an address ("http://..."), kept whole where it fits.
bool is_address(const char* word, size_t length) {
    for (size_t i = 0; i + 3 <= length; i++)
        if (memcmp(word + i, "://", 3) == 0) return true;
    return false;
}

// Where to cut a word at `limit` bytes: not between a UTF-8 lead byte and
// its continuation bytes (a sequence is at most 4 bytes long); bytes that
// are not UTF-8 are cut where they fall.
size_t utf8_cut(const char* word, size_t limit) {
    for (size_t cut = limit; cut + 3 >= limit && cut > 0; cut--)
        if ((static_cast<unsigned char>(word[cut]) & 0xC0) != 0x80) return cut;
    return limit;
}

// The announcement without the characters a say loses, cut into the say
// commands it takes; all of them are queued in order, or none when they do
// not all fit.
bool queue_say(GameServer* game, const char* text) {
    char said[SAY_TEXT_MAX + 1];
    strip_say_text(said, sizeof said, text);
    const size_t length = strlen(said);
    const uint32_t count = say_command_count(said);
    if (game->queue && queue_room(game) < count) {
        log_message("Game: Command queue full\n");
        game->commands_dropped.fetch_add(count);
        return false;
    }
    size_t cursor = 0, at = 0, n = 0;
    bool queued = false;
    while (next_say_piece(said, length, &cursor, &at, &n)) {
        char piece[SAY_PIECE_MAX + 1];
        memcpy(piece, said + at, n);
        piece[n] = '\0';
        queued = queue_with_note(game, CMD_SAY, piece, nullptr, 0);
        if (!queued) break;
    }
    return queued;
}

const char* command_name(uint8_t code) {
    switch (code) {
        case CMD_KICK: return "kick";
        case CMD_ADDIP: return "addip";
        case CMD_SAY: return "say";
        case CMD_BANID: return "banid";
        default: return nullptr;
    }
}

// Remembers a kick just queued: a second one for the same user id moves his
// entry to the new kick. A full table gives up its oldest entry.
void note_pending_kick(GameServer* game, uint32_t user_id) {
    PendingKick* entry = nullptr;
    for (uint32_t i = 0; i < game->pending_kick_count && !entry; i++)
        if (game->pending_kicks[i].user_id == user_id) entry = &game->pending_kicks[i];
    if (!entry) {
        if (game->pending_kick_count == MAX_PENDING_KICKS) {
            memmove(&game->pending_kicks[0], &game->pending_kicks[1],
                    (MAX_PENDING_KICKS - 1) * sizeof game->pending_kicks[0]);
            game->pending_kick_count--;
        }
        entry = &game->pending_kicks[game->pending_kick_count++];
    }
    *entry = PendingKick{user_id, game->kicks_queued, false, 0};
}

// Settles the kicks whose status poll has come back and clears `seen` of the
// players whose kick still waits; the caller holds roster_lock, so a poll
// that begins after the counts are read merges after `seen` was cleared.
void settle_pending_kicks(GameServer* game) {
    const uint32_t sent = game->kicks_sent.load(std::memory_order_acquire);
    const uint32_t begun = game->status_polls_begun.load(std::memory_order_acquire);
    const uint32_t answered = game->status_poll_answered.load(std::memory_order_acquire);
    uint32_t kept = 0;
    for (uint32_t i = 0; i < game->pending_kick_count; i++) {
        PendingKick entry = game->pending_kicks[i];
        if (!entry.sent) {
            // Kicks leave the queue in the order they were queued.
            if (counted_past(sent, entry.ticket) >= 0) {
                entry.sent = true;
                entry.poll_mark = begun;
            }
        } else if (counted_past(answered, entry.poll_mark) > 0) {
            continue;  // settled: the latest reply tells whether he is still there
        }
        game->pending_kicks[kept++] = entry;
        for (uint32_t j = 0; j < game->player_count; j++) {
            PlayerRecord* p = &game->players[j];
            if (p->in_use && static_cast<uint32_t>(p->user_id) == entry.user_id) p->seen = false;
        }
    }
    game->pending_kick_count = kept;
}

// Per-player steps of the enforcement pass; the caller holds roster_lock.
void enforce_player(GameServer* game, BoundList* bound, uint32_t index, uint32_t now) {
    PlayerRecord* p = &game->players[index];
    // A status row shows a proxy's name, ids, time and address as it shows
    // a player's: nothing in it marks a proxy, so the name decides.
    if (game->hltv_set && strcmp(p->name, game->hltvname) == 0) return;
    uint32_t user_id = static_cast<uint32_t>(p->user_id);
    uint32_t won_id = static_cast<uint32_t>(p->won_id);
    // His kick is on its way: he is not dealt with again before it is settled.
    if (kick_pending(game, user_id)) return;
    // Under a LAN id the client's own WON id says nothing: the user id and
    // the address tell the players apart.
    const bool lan = p->id_kind == ID_LAN;
    auto find = [&]() { return lan ? find_client_of_user(bound, user_id) : find_client(bound, user_id, won_id); };
    int client = find();
    // A client bound under this player's ids from another address than the
    // game server sees is not his: it goes as if it had never been bound,
    // leaving his record alone, and a session of his own bound after it is
    // still found.
    // A record a name may have shaped gives no address to check against.
    while (client >= 0 && !p->ids_unsure && !client_verify_address(bound, client, p->ip)) {
        remove_client(bound, static_cast<uint32_t>(client));
        client = find();
    }

    if (!p->seen) {
        if (p->listed && users_contain_locked(game, user_id, won_id)) {
            log_message("Status record doesn't exist but users record does [name: %s] "
                        "[userId: %u] [wonId: %u]\n",
                        p->name, user_id, won_id);
            return;
        }
        if (client >= 0) client_leave(bound, client, p);
        log_message("%s has left the game\n", p->name);
        free_player(game, index);
        return;
    }
    p->seen = false;
    // A bot has no client and the proxy is exempt: neither is checked or banned.
    if (p->id_kind == ID_BOT || p->id_kind == ID_HLTV) return;

    if (!timer_reached(p->restart_deadline, now)) {
        // A session that reports an older version again after its player
        // received the whole patch is not restarting into it: its checks
        // start at once, grace or not.
        if (client >= 0 && client_repeats_old_version(bound, client)) {
            p->had_client = true;
            if (!client_checks_started(bound, client))
                client_start_checks(bound, client, user_name_locked(game, user_id, won_id));
            return;
        }
        log_message("Player %s is restarting client. Skipped kick.\n", p->name);
        return;
    }
    if (client >= 0) {
        p->had_client = true;
        if (!client_checks_started(bound, client))
            client_start_checks(bound, client, user_name_locked(game, user_id, won_id));
        return;
    }
    if (!game->start_grace_over) return;
    const CommandSubject subject{p->name, user_id, won_id, "no client"};
    if (p->had_client) {
        log_message("Player has been playing with client\n");
        const CommandSubject played{p->name, user_id, won_id, "played with client"};
        if (p->minutes >= 1) {
            status_decision(game, DECISION_KICKED_CLIENT_LEFT, p->name, user_id, won_id, 0, nullptr);
            queue_kick(game, user_id, &played);
        }
        return;
    }
    // His client was turned away lately (a crowd or a flood at his address):
    // it gets its fair chance before he is warned or banned.
    if (client_turned_away_grace(bound, p, now)) return;
    char text[ANNOUNCEMENT_SIZE];
    if (p->minutes >= 1 && p->seconds >= 20 && !p->hint_sent) {
        const char* url = game->download_url ? game->download_url : "";
        snprintf(text, sizeof text, "%s: Please download client @ %s", p->name, url);
        // What does not fit the queue now is left for a later pass.
        if (queue_room(game) < say_command_count(text) + PASS_POLLS) return;
        p->hint_sent = true;
        log_message("%s", text);
        queue_command(game, CMD_SAY, text);
        return;
    }
    if (p->minutes >= 2) {
        snprintf(text, sizeof text, "%s has no Korvane client and will be kicked for %d minute(s)",
                 p->name, game->bantime_noclient);
        // They go together or wait for a later pass: a burst of players
        // without a client never loses a ban to a full queue.
        if (queue_room(game) < say_command_count(text) + BAN_AND_KICK_COMMANDS + PASS_POLLS)
            return;
        log_message("%s", text);
        queue_command(game, CMD_SAY, text);
        status_decision(game, DECISION_BANNED_NO_CLIENT, p->name, user_id, won_id,
                        game->bantime_noclient, nullptr);
        queue_ban_player(game, p, game->bantime_noclient, &subject);
        queue_kick(game, user_id, &subject);
    }
}

}  // namespace

bool kick_pending(const GameServer* game, uint32_t user_id) {
    for (uint32_t i = 0; i < game->pending_kick_count; i++)
        if (game->pending_kicks[i].user_id == user_id) return true;
    return false;
}

bool queue_allocate(GameServer* game) {
    game->queue_written.store(0);
    game->queue_read.store(0);
    game->users_polls_waiting.store(0);
    game->status_polls_waiting.store(0);
    game->kicks_queued = 0;
    game->kicks_sent.store(0);
    game->status_polls_begun.store(0);
    game->status_poll_answered.store(0);
    game->pending_kick_count = 0;
    game->queue = new (std::nothrow) CommandSlot[QUEUE_SLOTS]();
    game->queue_notes = new (std::nothrow) CommandNote[QUEUE_SLOTS]();
    if (game->queue && game->queue_notes) return true;
    queue_release(game);
    return false;
}

void queue_release(GameServer* game) {
    delete[] game->queue;
    game->queue = nullptr;
    delete[] game->queue_notes;
    game->queue_notes = nullptr;
}

uint32_t queue_room(const GameServer* game) {
    uint32_t waiting = game->queue_written.load(std::memory_order_acquire) -
                       game->queue_read.load(std::memory_order_acquire);
    return waiting >= QUEUE_SLOTS ? 0 : QUEUE_SLOTS - waiting;
}

void strip_say_text(char* out, size_t size, const char* text) {
    size_t n = 0;
    for (const char* p = text; *p && n < size - 1; p++) {
        if (*p == '"' || *p == ';' || *p == '\r' || *p == '\n') continue;
        out[n++] = *p;
    }
    out[n] = '\0';
}

bool next_say_piece(const char* text, size_t length, size_t* cursor, size_t* piece_at,
                    size_t* piece_length) {
    if (length <= SAY_PIECE_MAX) {
        if (*cursor > 0) return false;
        *cursor = length;
        *piece_at = 0;
        *piece_length = length;
        return true;
    }
    size_t at = *cursor;
    while (at < length && is_blank(text[at])) at++;
    if (at == length) {
        *cursor = length;
        return false;
    }
    size_t end = at;  // the piece so far ends after its last whole word
    size_t before_last = at;  // where it ended before that word
    bool last_is_number = false;
    for (size_t word = at; word < length;) {
        size_t word_end = word;
        while (word_end < length && !is_blank(text[word_end])) word_end++;
        const bool address = is_address(text + word, word_end - word);
        if (end > at && address) break;
        if (end > at && word_end - at > SAY_PIECE_MAX) {
            // A number goes with the word after it ("1 minute(s)").
            if (last_is_number && before_last > at) end = before_last;
            break;
        }
        if (end == at && word_end - at > SAY_PIECE_MAX) {
            end = at + utf8_cut(text + at, SAY_PIECE_MAX);
            break;
        }
        before_last = end;
        end = word_end;
        last_is_number = is_number(text + word, word_end - word);
        if (address) break;
        word = word_end;
        while (word < length && is_blank(text[word])) word++;
    }
    *cursor = end;
    *piece_at = at;
    *piece_length = end - at;
    return true;
}

uint32_t say_command_count(const char* text) {
    char said[SAY_TEXT_MAX + 1];
    strip_say_text(said, sizeof said, text);
    const size_t length = strlen(said);
    uint32_t count = 0;
    size_t cursor = 0, at, n;
    while (next_say_piece(said, length, &cursor, &at, &n)) count++;
    return count > 0 ? count : 1;
}

bool queue_command(GameServer* game, uint8_t code, const char* text,
                   const CommandSubject* subject) {
    if (code == CMD_SAY) return queue_say(game, text);
    return queue_with_note(game, code, text, subject, 0);
}

namespace {

bool queue_with_note(GameServer* game, uint8_t code, const char* text,
                     const CommandSubject* subject, int32_t minutes) {
    if (!game->queue) {
        game->commands_dropped.fetch_add(1);
        return false;
    }
    // Polls are only worth their time while logged in; a verdict waits in
    // the queue for the link and goes when it is back.
    if (is_poll(code) && !game->rcon_accepted.load()) return false;
    uint32_t written = game->queue_written.load(std::memory_order_relaxed);
    if (written >= QUEUE_RESET_AT && game->queue_lock.try_lock()) {
        // The consumer reads the counts only under queue_lock, so with the
        // queue empty and the lock held no command is being taken or run.
        if (game->queue_read.load(std::memory_order_acquire) == written) {
            game->queue_read.store(0, std::memory_order_relaxed);
            game->queue_written.store(0, std::memory_order_release);
            written = 0;
        }
        game->queue_lock.unlock();
    }
    // Counts that missed the reset wrap around; the difference stays right.
    if (written - game->queue_read.load(std::memory_order_acquire) >= QUEUE_SLOTS) {
        log_message("Game: Command queue full\n");
        game->commands_dropped.fetch_add(1);
        if (is_poll(code)) game->polls_dropped.fetch_add(1);
        return false;
    }
    const uint32_t at = written % QUEUE_SLOTS;
    CommandSlot* slot = &game->queue[at];
    slot->code = code;
    size_t n = strnlen(text, QUEUE_TEXT_MAX);
    memcpy(slot->text, text, n);
    slot->text[n] = '\0';
    CommandNote* note = &game->queue_notes[at];
    *note = CommandNote{};
    if (subject && subject->name) {
        note->has_subject = true;
        note->minutes = minutes;
        note->user_id = subject->user_id;
        note->won_id = subject->won_id;
        snprintf(note->name, sizeof note->name, "%s", subject->name);
        snprintf(note->reason, sizeof note->reason, "%s", subject->reason ? subject->reason : "");
    }
    if (code == CMD_USERS) game->users_polls_waiting.fetch_add(1);
    if (code == CMD_STATUS) game->status_polls_waiting.fetch_add(1);
    if (code == CMD_KICK) game->kicks_queued++;
    game->commands_queued.fetch_add(1);
    if (is_poll(code)) game->polls_queued.fetch_add(1);
    game->queue_written.store(written + 1, std::memory_order_release);
    return true;
}

}  // namespace

void queue_users_poll(GameServer* game) {
    // Only this thread counts up, so a poll seen waiting stays queued or
    // has started to run: either reads the table after this point.
    if (game->users_polls_waiting.load() > 0) return;
    queue_command(game, CMD_USERS, "");
}

bool queue_kick(GameServer* game, uint32_t user_id, const CommandSubject* subject) {
    char text[16];
    snprintf(text, sizeof text, "#%u", user_id);
    if (!queue_with_note(game, CMD_KICK, text, subject, 0)) return false;
    note_pending_kick(game, user_id);
    return true;
}

void queue_fresh_login(GameServer* game) {
    if (!game->queue) return;
    // Slots between the counts are the consumer's until queue_read passes
    // them; the lock keeps the producer's reset away meanwhile.
    std::lock_guard<std::mutex> hold(game->queue_lock);
    const uint32_t written = game->queue_written.load(std::memory_order_acquire);
    const uint32_t read = game->queue_read.load(std::memory_order_relaxed);
    if (read != written) {
        CommandNote* head = &game->queue_notes[read % QUEUE_SLOTS];
        if (head->awaiting_login) {
            head->awaiting_login = false;
            head->polls_first = true;
            head->polls_ahead = 0;
            head->polls_until = timer_after(game->now->load(), POLLS_AFTER_LOGIN_MS);
            head->logins++;
        }
    }
    for (uint32_t at = read; at != written; at++) {
        const uint8_t code = game->queue[at % QUEUE_SLOTS].code;
        CommandNote* note = &game->queue_notes[at % QUEUE_SLOTS];
        if (!is_poll(code) || note->dropped || note->ran_early) continue;
        note->dropped = true;
        if (code == CMD_USERS) game->users_polls_waiting.fetch_sub(1);
        if (code == CMD_STATUS) game->status_polls_waiting.fetch_sub(1);
    }
}

void format_ban(char out[BAN_TEXT_SIZE], int32_t minutes, uint32_t won_id, const PlayerRecord* p) {
    if (!p || (p->id_kind == ID_WON && !p->id_shared)) {
        snprintf(out, BAN_TEXT_SIZE, "%d %u kick", minutes, p ? static_cast<uint32_t>(p->won_id) : won_id);
    } else if (p->id_kind == ID_STEAM && !p->id_shared) {
        // The id as the game server wrote it; the parser let only its
        // letters, digits, underscores and colons through.
        snprintf(out, BAN_TEXT_SIZE, "%d %s kick", minutes, p->id_text);
    } else {
        // A LAN or pending id, or one that another connection shares: the
        // ban names the connection, and the game server bans whatever id it
        // has for it.
        snprintf(out, BAN_TEXT_SIZE, "%d #%u kick", minutes, static_cast<uint32_t>(p->user_id));
    }
}

bool queue_ban_player(GameServer* game, const PlayerRecord* p, int32_t minutes,
                      const CommandSubject* subject) {
    char text[BAN_TEXT_SIZE];
    format_ban(text, minutes, p ? static_cast<uint32_t>(p->won_id) : 0, p);
    return queue_with_note(game, CMD_BANID, text, subject, minutes);
}

bool queue_ban(GameServer* game, uint32_t won_id, int32_t minutes, const CommandSubject* subject) {
    char text[BAN_TEXT_SIZE];
    PlayerRecord player;
    const bool known = subject && roster_find(game, subject->user_id, won_id, &player);
    format_ban(text, minutes, won_id, known ? &player : nullptr);
    return queue_with_note(game, CMD_BANID, text, subject, minutes);
}

bool run_next_command(GameServer* game) {
    if (!game->queue) return false;
    // The lock covers the counts only, never the exchange: the producer
    // resets them only when the queue is empty, and while this slot is
    // counted it is neither reset nor overwritten.
    uint32_t read;
    {
        std::lock_guard<std::mutex> hold(game->queue_lock);
        read = game->queue_read.load(std::memory_order_relaxed);
        uint32_t written = game->queue_written.load(std::memory_order_acquire);
        if (written == read) return false;
    }
    const CommandSlot* slot = &game->queue[read % QUEUE_SLOTS];
    CommandNote* note = &game->queue_notes[read % QUEUE_SLOTS];
    uint8_t code = slot->code;
    // Polls never wait behind a ban or kick that waited for the login: the
    // polls queued before the link was lost are dropped, so it waits for
    // the fresh ones of the next enforcement pass.
    if (note->polls_first && note->polls_ahead < PASS_POLLS) {
        if (run_poll_ahead(game, read)) {
            note->polls_ahead++;
            return true;
        }
        if (note->polls_ahead == 0 && !timer_reached(note->polls_until, game->now->load()))
            return false;
    }
    note->polls_first = false;
    if (is_poll(code) && note->ran_early) {
        // Run already, ahead of a verdict.
    } else if (is_poll(code) && note->dropped) {
        // Queued before the link was lost; its count went at the login.
        game->commands_dropped.fetch_add(1);
        game->polls_dropped.fetch_add(1);
    } else if (is_poll(code)) {
        run_poll(game, code);
    } else if (code == CMD_SAY) {
        // Sent once, lost reply or not: a public text is never said twice.
        char said[QUEUE_TEXT_SIZE];
        strip_say_text(said, sizeof said, slot->text);
        uint8_t result = EXCHANGE_OK;
        const char* reply = rcon_command_once(game, command_name(code), said, &result);
        if (!reply && result == EXCHANGE_STOPPED) return true;
        if (reply || result == EXCHANGE_TRASH)
            game->commands_sent.fetch_add(1);
        else
            game->commands_dropped.fetch_add(1);
    } else if (const char* name = command_name(code)) {
        log_sent_verdict(game, code, note);
        uint8_t result = EXCHANGE_OK;
        const char* reply = rcon_command(game, name, slot->text, &result);
        if (!reply && result == EXCHANGE_STOPPED) return true;
        if (!reply && lost_with_link(result)) {
            // It stays first in the queue and goes again after the next
            // login, so that no ban or kick the log reports is lost to a
            // short outage; one that two fresh logins could not get
            // answered (a game server that ignores it) is given up.
            if (note->logins < VERDICT_LOGINS) {
                note->awaiting_login = true;
                return true;
            }
            give_up_verdict(game, code, slot->text, note);
            game->commands_dropped.fetch_add(1);
        } else if (reply || result == EXCHANGE_TRASH) {
            game->commands_sent.fetch_add(1);
        } else {
            game->commands_dropped.fetch_add(1);
        }
        if (code == CMD_KICK) game->kicks_sent.fetch_add(1, std::memory_order_release);
    } else {
        log_message("Game: Unknown CMD Id %d\n", code);
        game->commands_dropped.fetch_add(1);
    }
    std::lock_guard<std::mutex> hold(game->queue_lock);
    game->queue_read.store(read + 1, std::memory_order_release);
    return true;
}

void enforcement_pass(GameServer* game, BoundList* bound) {
    // Verdicts the monitor thread gave up: the page shows them as not delivered.
    for (uint32_t read = game->undelivered_read.load(std::memory_order_relaxed);
         read != game->undelivered_written.load(std::memory_order_acquire); read++) {
        const UndeliveredVerdict v = game->undelivered[read % UNDELIVERED_SLOTS];
        status_decision_undelivered(game, v.user_id, v.won_id);
        game->undelivered_read.store(read + 1, std::memory_order_release);
    }
    uint32_t now = game->now->load();
    // The first pass was set on the startup clock, before the master time.
    if (!timer_pause_over(game->next_enforcement, now, FIRST_ENFORCEMENT_DELAY_MS)) return;
    game->next_enforcement = timer_after(now, ENFORCEMENT_INTERVAL_MS);
    if (!game->start_grace_over)
        game->start_grace_over =
            timer_reached(timer_after(game->ready_time->load(), START_GRACE_MS), now);
    {
        std::lock_guard<std::mutex> hold(game->roster_lock);
        settle_pending_kicks(game);
        if (game->roster_changed) {
            game->roster_changed = false;
            for (uint32_t i = 0; i < game->player_count; i++)
                if (game->players[i].in_use) enforce_player(game, bound, i, now);
        }
    }
    // One poll of each kind waiting is enough: a long queue (a burst of
    // verdicts) does not gather polls whose replies would all come late.
    if (game->users_polls_waiting.load() == 0) queue_command(game, CMD_USERS, "");
    if (game->status_polls_waiting.load() == 0) queue_command(game, CMD_STATUS, "");
}
