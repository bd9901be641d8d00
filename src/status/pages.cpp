// The three pages: a snapshot of what the others keep, taken when a page is
// asked for, and its HTML, JSON and Prometheus forms.
#include <cinttypes>
#include <cstring>
#include <mutex>
#include <new>

#include "client/client_link.h"
#include "core/activity.h"
#include "core/server_context.h"
#include "core/timer.h"
#include "monitor/game_link.h"
#include "status/status.h"
#include "update/update_link.h"

// How a listed player stands with the client channel.
enum SnapshotClient : uint8_t {
    CLIENT_NONE = 0,      // no bound session
    CLIENT_BOUND = 1,     // a bound session
    CLIENT_PATCHING = 2,  // a bound session that is being sent the client patch
};

// Players without a client are banned after 2 minutes on the game.
constexpr int32_t NO_CLIENT_BAN_AFTER_S = 120;

// Why a listed player has no bound client, as the metrics label it.
enum NoClientReason : uint8_t {
    NO_CLIENT_GRACE = 0,    // within his two minutes, the start grace or a client restart
    NO_CLIENT_DUE = 1,      // past his grace: a ban or kick is due
    NO_CLIENT_EXEMPT = 2,   // the HLTV proxy
    NO_CLIENT_PENDING = 3,  // a client from his address is in its key exchange
    NO_CLIENT_REASONS = 4,
};
// Indexed by NoClientReason, so the strings must stay in the order of that enum and number
// NO_CLIENT_REASONS. They go out unescaped as the JSON field "without_client_reason" and as the
// metric label "reason", so changing one changes what readers of those pages match on.
const char* const NO_CLIENT_NAMES[NO_CLIENT_REASONS] = {"grace", "due", "exempt", "pending"};

// One minute of the last hour as the page draws it.
struct SnapshotMinute {
    // Counts within that one minute, not running totals. They stay zero where status_hour_bucket
    // has nothing for the minute.
    uint32_t decisions, binds, checks;
    // CPU time divided by loop passes in that minute, 0 when no pass was counted.
    uint64_t cpu_per_pass_ns;
};

// A row of the players table: a copy of the roster record plus the verdict that take_player works
// out. The record is filled by take_game alone, and a /metrics page uses the verdict without it.
struct SnapshotPlayer {
    PlayerRecord record;
    uint8_t client;  // SnapshotClient
    bool checks_started;
    uint8_t last_result;    // StatusCheck
    int64_t last_check;     // UTC seconds, 0 for none
    int64_t next_check_in;  // seconds, -1 for none
    // 0 means the time is up, which differs from -1. A player whose wait has another cause, such
    // as a start grace or a client restart, keeps -1 and is explained by note alone.
    int64_t ban_in;         // players without a client: seconds to the ban, -1 for none
    // Points to a string literal, so it is not freed and may outlive the call that set it. The
    // pages write it without escaping, so a new note must hold no quote, backslash or HTML
    // character.
    const char* note;       // players without a client: what waits for them
    // While the player is being counted this still holds the reason under the pending state.
    // take_game turns it into NO_CLIENT_PENDING afterwards, and just for the pages that list
    // players.
    uint8_t reason;         // players without a client: a NoClientReason
    bool pending;           // players without a client: one from his address is on its way
};

// What one watched game shows, filled by take_game. The object is used again for the next request,
// so whatever is counted up here has to be set back to zero before the counting starts.
struct SnapshotGame {
    char rcon_address[GAME_ADDRESS_TEXT_SIZE];
    char name[GAME_TITLE_SIZE];  // empty: none set
    // Indexed by NoClientReason. A player without a client adds to exactly one entry, so the
    // entries add up to without_client.
    uint32_t without[NO_CLIENT_REASONS];
    // Polls are part of the commands_* totals below as well; the verdicts_* helpers subtract them
    // to get the say, kick and ban commands.
    uint64_t polls_queued, polls_sent, polls_dropped;
    uint64_t checks[CHECK_RESULTS];
    uint64_t decisions[DECISION_KINDS];
    uint8_t link_state;
    int64_t link_since;
    // Counted for both kinds of snapshot, unlike player_count, which stays 0 when the players are
    // counted without being copied.
    uint32_t players_listed;
    // Comes from the client channel, not from walking the roster, so it need not equal
    // players_listed minus without_client.
    uint32_t clients_bound;
    uint32_t without_client;
    uint32_t commands_waiting;
    uint64_t commands_queued, commands_sent, commands_dropped;
    uint32_t rows_unreadable, rows_total;  // of the latest status reply
    // How many entries of players are valid. Entries past it may still hold rows of an earlier
    // page and must not be read.
    uint32_t player_count;
    SnapshotPlayer players[ROSTER_SLOTS];
};

// What the three pages are written from, so that the writers need no context or lock for these
// values. take_snapshot fills it and the page functions take it as const. It holds arrays for the
// games and their players by value, which makes it large: it is created on the heap by
// status_snapshot_create and kept for reuse.
struct StatusSnapshot {
    uint8_t phase;  // StatusPhase
    bool waiting;   // startup waits for the update server's first answer
    int64_t waiting_since;
    uint32_t waiting_tries;
    char last_meaning[STATUS_MEANING_SIZE];
    // The offset in force at now_utc. It is used for each local time of the HTML page, while JSON
    // and metrics stay in UTC.
    int32_t utc_offset;  // of the local zone, seconds
    uint16_t client_port;
    uint64_t resident_bytes;
    uint32_t open_files;
    SnapshotMinute hour[STATUS_HOUR_MINUTES];  // oldest first, the current minute last
    int64_t now_utc;
    int64_t start_time;
    uint64_t uptime_s;
    char update_host[64];
    uint16_t update_port;
    bool update_checked;
    int64_t last_check;
    // 0 is success, other values are error codes. It means something only once update_checked is
    // set.
    int last_result;
    int64_t last_success;
    // In milliseconds; 0 is shown as not yet received.
    uint32_t master_time;
    char publisher_key[17];  // first 16 hex digits, empty for none
    uint16_t client_patch_version;
    uint32_t server_version;
    RefusedModules refused;  // the server modules this server will not install
    uint32_t game_count;
    SnapshotGame games[MAX_CONFIG_SECTIONS];
    uint32_t decision_count;
    StatusDecisionRecord decisions[STATUS_DECISIONS];  // newest first
    uint32_t pending_sessions;
    uint32_t dropped_addresses;  // whose connections the listener drops
    // One of three string literals. The HTML and metrics pages compare it with "on" to decide
    // whether the filter works, so that exact text is part of the logic and not just wording.
    const char* listener_filter;  // "on", or why it is off
    // Indexed like REFUSAL_NAMES: entry 0 is table_full, entry 1 is address_cap.
    uint32_t refused_minute[STATUS_REFUSAL_REASONS];
    uint32_t handshakes_failed_minute;
    uint64_t passes;
    // An average from status_cpu_per_pass_ns, which the page labels as the last minute's; cpu_ns
    // below is a running total.
    uint64_t cpu_per_pass_ns;
    uint64_t cpu_ns;
};

namespace {

// Shown in place of an empty publisher_key by the HTML and JSON pages. The metrics page says
// "none" or "built_in" instead and leaves the key digits out.
const char* const NO_PUBLISHER_KEY = "none: self-updates and client patches are off";
// Metric label values, matched by position with the refusal counters; reordering them would put
// counts under the wrong reason.
const char* const REFUSAL_NAMES[STATUS_REFUSAL_REASONS] = {"table_full", "address_cap",
                                                             "no_memory"};
// Matched by position with the handshakes array in status_page_metrics, so "bound" must be entry 0
// and "failed" the entry at HANDSHAKE_FAILED.
const char* const HANDSHAKE_NAMES[HANDSHAKE_RESULTS] = {"bound", "failed"};

// Days from 1970-01-01 to the civil date (proleptic Gregorian), and back.
void civil_from_days(int64_t z, int* y, unsigned* m, unsigned* d) {
    // Moves day 0 from 1970-01-01 to 0000-03-01. With years that start in March the leap day is
    // the last day of a year, so the month lengths before it follow one fixed pattern.
    z += 719468;
    // An era is 400 years or 146097 days, after which the calendar repeats. Division in C++ cuts
    // towards zero, so negative days are first moved down by 146096 to get the floor: day -1
    // belongs to era -1, not 0.
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // Year within the era, 0 to 399. The three terms take out the leap days passed so far, so that
    // dividing by 365 does not run ahead at the end of a leap cycle.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t year = static_cast<int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Month counted from March, 0 to 11. Traced for day 20813: z is 740281, era 5, doe 9796, yoe
    // 26 and doy 300, so mp is 1502 / 153 = 9, the day is 300 - 275 + 1 = 26 and the month 12:
    // 2026-12-26. January and February have mp 10 and 11 and belong to the next civil year, hence
    // the 1 added to the year at the end.
    const unsigned mp = (5 * doy + 2) / 153;
    *d = doy - (153 * mp + 2) / 5 + 1;
    *m = mp < 10 ? mp + 3 : mp - 9;
    *y = static_cast<int>(year + (*m <= 2));
}

// Writes exactly two characters and no terminator, so it can fill fields inside a ready template.
// Just the last two decimal digits of v are kept.
void two_digits(char* at, unsigned v) {
    at[0] = static_cast<char>('0' + v / 10 % 10);
    at[1] = static_cast<char>('0' + v % 10);
}

// "2026-12-26T05:14:06Z" (years 0 to 9999).
void format_time(char out[32], int64_t t) {
    // Floor division, so that times before 1970 land on the right day: t = -1 gives day -1 and
    // rest 86399, which reads 1969-12-31T23:59:59Z. Plain division would give day 0 and a negative
    // rest.
    int64_t days = t >= 0 ? t / 86400 : (t - 86399) / 86400;
    int64_t rest = t - days * 86400;
    int y;
    unsigned m, d;
    civil_from_days(days, &y, &m, &d);
    // Years outside four digits would not fit the fixed layout and are written as 0000.
    if (y < 0 || y > 9999) y = 0;
    // The template is 20 characters long and the 21st byte copied is its terminator. The digits
    // are then written over the zeros; format_moment and format_clock rely on these fixed
    // positions.
    memcpy(out, "0000-00-00T00:00:00Z", 21);
    two_digits(out, static_cast<unsigned>(y / 100));
    two_digits(out + 2, static_cast<unsigned>(y % 100));
    two_digits(out + 5, m);
    two_digits(out + 8, d);
    two_digits(out + 11, static_cast<unsigned>(rest / 3600));
    two_digits(out + 14, static_cast<unsigned>(rest / 60 % 60));
    two_digits(out + 17, static_cast<unsigned>(rest % 60));
}

// Used by both the HTML and the JSON page, which write the result without escaping.
const char* client_name(uint8_t client) {
    switch (client) {
        case CLIENT_BOUND:
            return "bound";
        case CLIENT_PATCHING:
            return "patching";
        default:
            return "none";
    }
}

// "a.b.c.d:port" of the roster record.
void put_address(StatusText* t, const PlayerRecord* p) {
    // Produces digits, dots and a colon alone, which is why callers can place the result inside an
    // HTML cell or a JSON string without escaping.
    for (int i = 0; i < 4; i++) {
        if (i) text_append(t, ".", 1);
        text_uint(t, p->ip[i]);
    }
    text_append(t, ":", 1);
    text_int(t, p->client_port);
}

// Fills sp's verdict (not its record) for the player p.
void take_player(ServerContext* ctx, uint32_t index, const GameView* game, uint32_t now,
                 const PlayerRecord* p, SnapshotPlayer* sp) {
    // Every verdict field gets a value before the first return, since the target may be a reused
    // snapshot entry or an uninitialised local. The defaults describe a player with nothing known
    // and nothing due.
    sp->client = CLIENT_NONE;
    sp->checks_started = false;
    sp->last_result = CHECK_NONE;
    sp->last_check = 0;
    sp->next_check_in = -1;
    sp->ban_in = -1;
    sp->note = "";
    sp->reason = NO_CLIENT_GRACE;
    sp->pending = false;
    PlayerClientView client;
    client_player_view(ctx, index, p, now, &client);
    // A player with a bound client needs no reason or note: the check fields are filled and the
    // function returns, leaving ban_in at -1 and note empty.
    if (client.client != PLAYER_CLIENT_NONE) {
        sp->client = client.client == PLAYER_CLIENT_PATCHING ? CLIENT_PATCHING : CLIENT_BOUND;
        sp->checks_started = client.checks_started;
        sp->last_result = client.last_result;
        sp->last_check = client.last_check;
        // A request time of 0 stands for no planned check and leaves -1. Otherwise the tick
        // difference is cut to whole seconds, 4500 ms giving 4, and a time already reached gives
        // 0.
        if (client.next_check_request != 0) {
            int32_t in = clock_diff(client.next_check_request, now);
            sp->next_check_in = in > 0 ? in / 1000 : 0;
        }
        return;
    }
    // The order of these branches is the order of precedence: exemptions win over a running client
    // restart, that over the start grace, that over having played with a client, and the two
    // minute rule is what remains. The proxy is known either by the configured HLTV name or by its
    // id kind.
    if ((game->hltv_set && strcmp(p->name, game->hltvname) == 0) || p->id_kind == ID_HLTV) {
        sp->note = "exempt (HLTV proxy)";
        sp->reason = NO_CLIENT_EXEMPT;
    } else if (p->id_kind == ID_BOT) {
        sp->note = "exempt (bot)";
        sp->reason = NO_CLIENT_EXEMPT;
    } else if (!timer_reached(p->restart_deadline, now)) {
        // Neither here nor in the start grace is the reason set, so NO_CLIENT_GRACE from the
        // defaults stands.
        sp->note = "restarting its client";
    } else if (!game->start_grace_over) {
        sp->note = "start grace";
    } else if (p->had_client) {
        // Having played with a client before cancels the two minutes: the player counts as due at
        // once, and ban_in stays -1 because what awaits him is a kick.
        sp->note = "kick: played with a client";
        sp->reason = NO_CLIENT_DUE;
    } else if (client.turned_away_grace) {
        sp->note = "waiting: his client was turned away lately";
    } else {
        // The first factor is widened to 64 bits so the sum is not done in a narrower type. A
        // player on the game for 1 min 30 s has on_game 90, so ban_in is 30 and he is in his
        // grace; from 120 on ban_in is 0 and he is due.
        int64_t on_game = int64_t{p->hours} * 3600 + int64_t{p->minutes} * 60 + p->seconds;
        sp->ban_in = on_game >= NO_CLIENT_BAN_AFTER_S ? 0 : NO_CLIENT_BAN_AFTER_S - on_game;
        sp->note = "ban";
        sp->reason = sp->ban_in == 0 ? NO_CLIENT_DUE : NO_CLIENT_GRACE;
    }
    // A pending session from his address: his client is on its way.
    if (sp->reason != NO_CLIENT_EXEMPT && client.pending_from_address) sp->pending = true;
}

// Why a listed player has no client, counted in g->without.
void count_without_client(const SnapshotPlayer* sp, SnapshotGame* g) {
    // Pending wins over the stored reason: a player past his two minutes whose client is in its
    // key exchange counts as pending and not as due, so he does not raise the alarm in the
    // summary.
    g->without_client++;
    g->without[sp->pending ? uint8_t{NO_CLIENT_PENDING} : sp->reason]++;
}

// A listed player of a /metrics page, counted where he lies.
struct PlayerCounting {
    ServerContext* ctx;
    uint32_t index;
    const GameView* game;
    uint32_t now;
    SnapshotGame* g;
};

// Callback of game_visit_listed for the metrics page. It runs the same take_player as the full
// page, so both sort players by the same rules, but the verdict is dropped once counted.
void count_listed(void* arg, const PlayerRecord* p) {
    PlayerCounting* c = static_cast<PlayerCounting*>(arg);
    SnapshotPlayer verdict;  // its record is not used
    take_player(c->ctx, c->index, c->game, c->now, p, &verdict);
    c->g->players_listed++;
    if (verdict.client == CLIENT_NONE) count_without_client(&verdict, c->g);
}

// The page's players are copied out of the roster under its lock; /metrics
// only counts them, each read in place under that lock, none copied.
void take_game(ServerContext* ctx, uint32_t index, PlayerRecord* scratch, bool with_players,
               SnapshotGame* g) {
    // The counters below are relaxed atomic loads, one at a time. Each is a proper value, but two
    // of them may come from slightly different moments, so no exact relation between them should
    // be assumed.
    const GameMetrics* m = &status_metrics()->game[index];
    // Read once, so that the deadlines of this game's players are judged against one moment.
    const uint32_t now = ctx->now.load();
    // Players who have all left stay in the roster until someone is listed again.
    const bool none_listed = m->status_empty.load(std::memory_order_relaxed);
    GameView game;
    // Without a copy the scratch pointer is passed as null, and just the game's own figures are
    // wanted from game_view.
    const bool copy_players = with_players && !none_listed;
    const uint32_t n = game_view(ctx, index, &game, copy_players ? scratch : nullptr);
    memcpy(g->rcon_address, game.rcon_address, sizeof g->rcon_address);
    memcpy(g->name, game.name, sizeof g->name);
    g->polls_queued = game.polls_queued;
    g->polls_sent = game.polls_sent;
    g->polls_dropped = game.polls_dropped;
    const StatusMetrics* counts = status_metrics();
    for (uint32_t r = 0; r < CHECK_RESULTS; r++)
        g->checks[r] = counts->game_checks[index][r].load(std::memory_order_relaxed);
    for (uint32_t k = 0; k < DECISION_KINDS; k++)
        g->decisions[k] = counts->game_decisions[index][k].load(std::memory_order_relaxed);
    // The snapshot is reused from request to request, so the reasons have to be cleared before
    // count_without_client adds to them; otherwise the counts would grow with each page.
    memset(g->without, 0, sizeof g->without);
    g->link_state = m->link_state.load(std::memory_order_relaxed);
    g->link_since = m->link_since.load(std::memory_order_relaxed);
    g->commands_queued = game.commands_queued;
    g->commands_sent = game.commands_sent;
    g->commands_dropped = game.commands_dropped;
    g->rows_unreadable = game.rows_unreadable;
    g->rows_total = game.rows_total;
    g->commands_waiting = game.commands_waiting;
    g->clients_bound = client_bound_count(ctx, index);
    // Set to 0 before the counting branch returns, so that a counts snapshot shows no rows even
    // though the players array may still be full from an earlier page.
    g->player_count = 0;
    g->players_listed = 0;
    g->without_client = 0;
    // Counts snapshot: players are visited where they lie and added up in g. When nobody is listed
    // any more the visit is skipped, since the roster would still hold the players who left.
    if (!with_players) {
        PlayerCounting counting{ctx, index, &game, now, g};
        if (!none_listed) game_visit_listed(ctx, index, count_listed, &counting);
        return;
    }
    for (uint32_t i = 0; i < n; i++) {
        // The copy can hold slots that are not listed; skipping them packs the listed ones at the
        // front of players, so player_count rather than the slot number is the index.
        if (!scratch[i].listed) continue;
        SnapshotPlayer* sp = &g->players[g->player_count++];
        sp->record = scratch[i];
        take_player(ctx, index, &game, now, &scratch[i], sp);
        g->players_listed++;
        if (sp->client != CLIENT_NONE) continue;
        count_without_client(sp, g);
        // Has to come after the counting. From here on the pages show "pending" as the reason; the
        // note and ban_in keep their text and time.
        if (sp->pending) sp->reason = NO_CLIENT_PENDING;
    }
}

}  // namespace

namespace {
// Declared ahead because the public wrappers stand before the definition. Unnamed namespaces in
// one source file are the same namespace, so this and the later definition are one function.
void take_snapshot(ServerContext* ctx, StatusSnapshot* s, bool with_players);
}  // namespace

StatusSnapshot* status_snapshot_create() {
    // Gives a zeroed object, or null when there is no memory, as nothrow new reports failure that
    // way instead of throwing. The caller must test for null, and gives the object back through
    // status_snapshot_free.
    return new (std::nothrow) StatusSnapshot{};
}

void status_snapshot_free(StatusSnapshot* s) {
    // Null is accepted, as delete does nothing for it.
    delete s;
}

void status_take_snapshot(ServerContext* ctx, StatusSnapshot* s) {
    // Copies the listed players too, which the HTML and JSON pages need for their tables.
    take_snapshot(ctx, s, true);
}

void status_take_counts(ServerContext* ctx, StatusSnapshot* s) {
    // Leaves player_count at 0 in each game, so a snapshot taken this way suits the metrics page
    // but would show empty player tables on the other two.
    take_snapshot(ctx, s, false);
}

namespace {

// What the page shows of the updater: the update check's record and the
// updater's own copy.
void take_update(ServerContext* ctx, StatusSnapshot* s) {
    StatusMetrics* m = status_metrics();
    snprintf(s->update_host, sizeof s->update_host, "%s", ctx->settings.update_host);
    s->update_port = ctx->settings.http_port;
    {
        // The fields of one update check are copied under one lock, so that the result, its time
        // and its meaning belong together. The block ends before updater_view is called, so this
        // lock is not held across that call.
        std::lock_guard<std::mutex> hold(m->update.lock);
        s->update_checked = m->update.checked;
        s->last_check = m->update.last_check;
        s->last_result = m->update.last_result;
        s->last_success = m->update.last_success;
        s->master_time = m->update.master_time;
        s->waiting = m->update.waiting;
        s->waiting_since = m->update.waiting_since;
        s->waiting_tries = m->update.waiting_tries;
        memcpy(s->last_meaning, m->update.last_meaning, sizeof s->last_meaning);
    }
    UpdaterView updater;
    updater_view(ctx->updater, &updater);
    // Emptied first, as the snapshot is reused and an old key would otherwise remain. The
    // precision below cuts the hex text to 16 digits, which with the terminator fills the 17
    // bytes.
    s->publisher_key[0] = '\0';
    if (updater.publisher_key_set)
        snprintf(s->publisher_key, sizeof s->publisher_key, "%.16s",
                 ctx->settings.publisher_key_hex);
    s->client_patch_version = updater.client_patch_version;
    s->server_version = ctx->settings.server_version;
    s->refused = updater.refused;
}

void take_snapshot(ServerContext* ctx, StatusSnapshot* s, bool with_players) {
    StatusMetrics* m = status_metrics();
    // Taken first, because the zone offset on the page is looked up for this moment. The ages
    // shown on the page, such as the time since the last check, are measured from it too.
    s->now_utc = utc_seconds();
    s->phase = m->phase.load();
    s->utc_offset = utc_offset_seconds(s->now_utc);
    s->client_port = ctx->settings.client_port;
    s->resident_bytes = process_resident_bytes();
    s->open_files = process_open_files();
    s->start_time = m->start_time;
    // The 32-bit tick would wrap after 49.7 days.
    s->uptime_s = (tick_ms_wide() - m->start_tick_wide) / 1000u;
    take_update(ctx, s);

    // Limited to the size of games. Pages also test a decision's game index against this count
    // before they look the game up.
    s->game_count = ctx->game_count < MAX_CONFIG_SECTIONS ? ctx->game_count : MAX_CONFIG_SECTIONS;
    // One roster buffer on the stack serves the games in turn, as take_game has copied what it
    // needs before it returns.
    PlayerRecord scratch[ROSTER_SLOTS];
    for (uint32_t i = 0; i < s->game_count; i++)
        take_game(ctx, i, scratch, with_players, &s->games[i]);

    // The ring's writer puts the next entry at ring_next, so the newest lies one before it.
    // STATUS_DECISIONS is added before subtracting to keep the unsigned index from going below
    // zero: with ring_next 0, i = 0 reads the last slot, and with ring_next 2, i = 0, 1 and 2 read
    // slots 1, 0 and the last. No lock is taken here, so the ring must not be written meanwhile.
    s->decision_count = m->ring_count;
    for (uint32_t i = 0; i < m->ring_count; i++)
        s->decisions[i] = m->ring[(m->ring_next + STATUS_DECISIONS - 1 - i) % STATUS_DECISIONS];

    // The sliding one minute windows are read for this second, one value used for the refusals and
    // the failed handshakes alike.
    const uint32_t second = tick_ms() / 1000;
    ClientChannelView channel;
    client_channel_view(ctx, &channel);
    s->pending_sessions = channel.pending_sessions;
    s->dropped_addresses = channel.dropped_addresses;
    s->listener_filter = channel.listener_filter == LISTENER_FILTER_NONE     ? "off: the system has none"
                         : channel.listener_filter == LISTENER_FILTER_FAILED ? "off: it could not be set"
                                                                             : "on";
    for (uint32_t r = 0; r < STATUS_REFUSAL_REASONS; r++)
        s->refused_minute[r] = window_sum(&m->refused_minute[r], second);
    s->handshakes_failed_minute = window_sum(&m->handshake_failed_minute, second);
    // passes and cpu_ns have to be set before the hour loop below, which works out the current
    // minute from them.
    s->passes = m->loop_passes.load(std::memory_order_relaxed);
    s->cpu_per_pass_ns = status_cpu_per_pass_ns();
    s->cpu_ns = thread_cpu_ns();

    // The last hour, the current minute counted up to now.
    const uint32_t minute = tick_ms() / STATUS_MINUTE_MS;
    for (uint32_t i = 0; i < STATUS_HOUR_MINUTES; i++) {
        // Walks from the oldest minute to the current one: the last i, STATUS_HOUR_MINUTES - 1,
        // gives exactly minute. The numbers are unsigned and come from the tick counter, not from
        // the wall clock.
        const uint32_t at = minute - (STATUS_HOUR_MINUTES - 1) + i;
        SnapshotMinute* out = &s->hour[i];
        *out = SnapshotMinute{};
        const MinuteBucket* b = status_hour_bucket(at);
        // No bucket for that minute. The entry was zeroed just before, so it is drawn as a quiet
        // minute and not with values of an earlier snapshot.
        if (!b) continue;
        out->decisions = b->decisions;
        out->binds = b->binds;
        out->checks = b->checks;
        uint64_t passes = b->passes, cpu = b->cpu_ns;
        // For the minute still running, passes and CPU time are the totals now minus the totals at
        // its start: 5000 passes now and 4400 at the start make 600. The CPU difference is held at
        // 0, since an unsigned subtraction would otherwise wrap to a huge number.
        if (at == m->hour_minute) {
            passes = s->passes - m->hour_passes_at;
            cpu = s->cpu_ns >= m->hour_cpu_at ? s->cpu_ns - m->hour_cpu_at : 0;
        }
        // A minute without passes gives 0 instead of a division by zero.
        out->cpu_per_pass_ns = passes ? cpu / passes : 0;
    }
}

}  // namespace

// ---- HTML ----

namespace {

// "45 s", "3 min 12 s", "1 h 4 min", "2 d 3 h".
void format_duration(char out[48], int64_t seconds) {
    // A clock set back can make an age negative; it is shown as "0 s".
    if (seconds < 0) seconds = 0;
    const uint64_t v = static_cast<uint64_t>(seconds);
    // Shows the two largest units and cuts the rest off without rounding: 3872 seconds give 3872 /
    // 3600 = 1 h and 64 % 60 = 4 min, and the 32 seconds are dropped.
    if (v < 60) {
        snprintf(out, 48, "%" PRIu64 " s", v);
    } else if (v < 3600) {
        snprintf(out, 48, "%" PRIu64 " min %" PRIu64 " s", v / 60, v % 60);
    } else if (v < 86400) {
        snprintf(out, 48, "%" PRIu64 " h %" PRIu64 " min", v / 3600, v / 60 % 60);
    } else {
        snprintf(out, 48, "%" PRIu64 " d %" PRIu64 " h", v / 86400, v / 3600 % 24);
    }
}

// "2027-01-04 19:32:05 (18:32:05 UTC)", or "... UTC" alone where the zone is UTC.
void format_moment(char out[64], int64_t utc, int32_t offset) {
    char local[32], universal[32];
    format_time(local, utc + offset);
    format_time(universal, utc);
    // Works on the fixed layout of format_time: position 10 is the T between date and time,
    // position 19 the Z. The local text must lose its Z, as it is not UTC once an offset is added.
    // From position 11 on comes the time alone, which is what stands in the brackets.
    local[10] = ' ';
    local[19] = '\0';
    universal[19] = '\0';
    if (offset == 0)
        snprintf(out, 64, "%s UTC", local);
    else
        snprintf(out, 64, "%s (%s UTC)", local, universal + 11);
}

// "18:32:05" local: a moment of today in a sentence.
void format_clock(char out[16], int64_t utc, int32_t offset) {
    char local[32];
    format_time(local, utc + offset);
    // Positions 11 to 18 of format_time's text are the eight characters of hh:mm:ss; the
    // terminator is added by hand because memcpy takes none along.
    memcpy(out, local + 11, 8);
    out[8] = '\0';
}

// Only value is escaped. key and cls go into the markup as they are, so they must be literals of
// this program and not text from a game or a file.
void html_row(StatusText* t, const char* key, const char* value, const char* cls = nullptr) {
    text_puts(t, "<tr><th>");
    text_puts(t, key);
    if (cls) {
        text_printf(t, "</th><td class=\"%s\">", cls);
    } else {
        text_puts(t, "</th><td>");
    }
    text_html(t, value);
    text_puts(t, "</td></tr>\n");
}

void html_time_cell(StatusText* t, int64_t when, int32_t offset) {
    char moment[64];
    // 0 is the mark for a time that is not set, not the start of 1970.
    if (when == 0) {
        text_puts(t, "<td>-</td>");
        return;
    }
    format_moment(moment, when, offset);
    text_puts(t, "<td>");
    text_puts(t, moment);
    text_puts(t, "</td>");
}

// Wording for people, used by the HTML page alone; JSON and metrics take theirs from
// status_link_name. An unknown state reads as connecting.
const char* link_text(uint8_t state) {
    switch (state) {
        case STATUS_LINK_LOGGED_IN:
            return "logged in";
        case STATUS_LINK_PASSWORD_REFUSED:
            return "password refused";
        case STATUS_LINK_NO_ANSWER:
            return "no answer";
        default:
            return "connecting";
    }
}

// Used by all three pages, in JSON as the field "phase" and in the metrics as a label value, so a
// change of wording here reaches programs too. An unknown value reads as starting.
const char* phase_name(uint8_t phase) {
    switch (phase) {
        case STATUS_PHASE_ENFORCING:
            return "enforcing";
        case STATUS_PHASE_STOPPING:
            return "stopping";
        default:
            return "starting";
    }
}

// Wording for the HTML table alone; JSON uses status_decision_name. An unknown kind still gives a
// row, with a question mark.
const char* decision_text(uint8_t kind) {
    switch (kind) {
        case DECISION_AUTHENTICATED:
            return "authenticated";
        case DECISION_BANNED_FAILED_CHECK:
            return "banned: failed check";
        case DECISION_BANNED_MODIFIED_FILE:
            return "banned: modified file";
        case DECISION_BANNED_NO_CLIENT:
            return "banned: no client";
        case DECISION_KICKED_NO_ANSWER:
            return "kicked: no answer";
        case DECISION_KICKED_CLIENT_LEFT:
            return "kicked: played with a client";
        case DECISION_CLIENT_GONE:
            return "client gone";
        default:
            return "?";
    }
}

// "Alpha (127.0.0.1:27015)" or the address alone.
void html_game_title(StatusText* t, const SnapshotGame* g) {
    // Name and address are escaped separately, since the name is free text. The brackets appear
    // only where a name is set.
    if (g->name[0]) {
        text_html(t, g->name);
        text_puts(t, " (");
        text_html(t, g->rcon_address);
        text_puts(t, ")");
    } else {
        text_html(t, g->rcon_address);
    }
}

// Keep this in step with the entries marked as bans in status_page_metrics, which list the same
// three kinds; otherwise the pages would disagree on the number of bans.
uint64_t bans_of(const SnapshotGame* g) {
    return g->decisions[DECISION_BANNED_FAILED_CHECK] + g->decisions[DECISION_BANNED_MODIFIED_FILE] +
           g->decisions[DECISION_BANNED_NO_CLIENT];
}

// The commands that matter (say, kick, ban), the polls taken out.
uint64_t verdicts_queued(const SnapshotGame* g) {
    // The two counters are unsigned, so the comparison guards the subtraction: 120 commands with
    // 100 polls give 20, while 100 with 101 give 0 instead of wrapping round.
    return g->commands_queued > g->polls_queued ? g->commands_queued - g->polls_queued : 0;
}

uint64_t verdicts_sent(const SnapshotGame* g) {
    return g->commands_sent > g->polls_sent ? g->commands_sent - g->polls_sent : 0;
}

uint64_t verdicts_dropped(const SnapshotGame* g) {
    return g->commands_dropped > g->polls_dropped ? g->commands_dropped - g->polls_dropped : 0;
}

// A ban counts as a kick too. With 3 bans, 4 kicks for no answer and 1 for a client that left,
// this gives 8, the same sum as the reasons of korvane_kicks_total.
uint64_t kicks_of(const SnapshotGame* g) {
    return bans_of(g) + g->decisions[DECISION_KICKED_NO_ANSWER] +
           g->decisions[DECISION_KICKED_CLIENT_LEFT];
}

// One item of the summary, in its colour.
void summary_item(StatusText* t, const char* cls, const char* text) {
    // The class is written as it is and must be a literal. The text is escaped here, so
    // html_summary can put raw game names into its lines and must not escape them itself.
    text_printf(t, "<li class=\"%s\">", cls);
    text_html(t, text);
    text_puts(t, "</li>\n");
}

// The line at the top: all is well, or what is not.
void html_summary(const StatusSnapshot* s, StatusText* t) {
    char line[512], when[16], since[48];
    // Counts the items written. The line that all is well depends on it, so each new kind of
    // warning has to raise it as well.
    int problems = 0;
    text_puts(t, "<ul id=\"summary\">\n");
    if (s->phase == STATUS_PHASE_STARTING) {
        if (s->waiting) {
            format_clock(when, s->waiting_since, s->utc_offset);
            // The error is added only when a try has been made and the last one failed; before
            // that there is no code or meaning to show.
            if (s->waiting_tries > 0 && s->last_result != 0)
                snprintf(line, sizeof line,
                         "Starting: waiting for the update server's time since %s, %u %s, "
                         "last error #%d (%s). Nothing is enforced yet.",
                         when, s->waiting_tries, s->waiting_tries == 1 ? "try" : "tries",
                         s->last_result, s->last_meaning);
            else
                snprintf(line, sizeof line,
                         "Starting: waiting for the update server's time since %s. Nothing is "
                         "enforced yet.",
                         when);
        } else {
            snprintf(line, sizeof line, "Starting: nothing is enforced yet.");
        }
        summary_item(t, "bad", line);
        problems++;
    } else if (s->phase == STATUS_PHASE_STOPPING) {
        summary_item(t, "bad", "Stopping: nothing is enforced any more.");
        problems++;
    }
    // A game can give two items, one for its link and one for players past their grace. A player
    // with a client in its key exchange is counted as pending and so raises no item here.
    for (uint32_t i = 0; i < s->game_count; i++) {
        const SnapshotGame* g = &s->games[i];
        const char* title = g->name[0] ? g->name : g->rcon_address;
        if (g->link_state != STATUS_LINK_LOGGED_IN) {
            format_clock(when, g->link_since, s->utc_offset);
            format_duration(since, s->now_utc - g->link_since);
            snprintf(line, sizeof line, "%s: rcon link %s since %s (%s)", title,
                     link_text(g->link_state), when, since);
            summary_item(t, "bad", line);
            problems++;
        }
        if (g->without[NO_CLIENT_DUE] > 0) {
            snprintf(line, sizeof line, "%s: %u player(s) without a client past their grace",
                     title, g->without[NO_CLIENT_DUE]);
            summary_item(t, "bad", line);
            problems++;
        }
    }
    // Skipped during startup, where the first item already tells of the wait and its last error.
    // It is a warning and not "bad", as enforcing goes on without the update server.
    if (s->update_checked && s->last_result != 0 && s->phase != STATUS_PHASE_STARTING) {
        format_clock(when, s->last_check, s->utc_offset);
        if (s->last_success) {
            format_duration(since, s->now_utc - s->last_success);
            snprintf(line, sizeof line,
                     "Update checks failing: the last at %s, #%d (%s); the last success %s ago",
                     when, s->last_result, s->last_meaning, since);
        } else {
            snprintf(line, sizeof line, "Update checks failing: the last at %s, #%d (%s)", when,
                     s->last_result, s->last_meaning);
        }
        summary_item(t, "warn", line);
        problems++;
    }
    uint32_t refused = 0;
    for (uint32_t r = 0; r < STATUS_REFUSAL_REASONS; r++) refused += s->refused_minute[r];
    if (refused > 0 || s->dropped_addresses > 0) {
        snprintf(line, sizeof line,
                 "Client connections refused in the last minute: %u (table full %u, address cap "
                 "%u); %u flooding address(es) dropped by the listener",
                 refused, s->refused_minute[0], s->refused_minute[1], s->dropped_addresses);
        summary_item(t, "warn", line);
        problems++;
    }
    // Reached with 0 only if the phase is neither starting nor stopping and each game's link is
    // logged in, which is what lets the text claim both.
    if (problems == 0) {
        snprintf(line, sizeof line, "All well: enforcing on %u game(s), every rcon link logged in.",
                 s->game_count);
        summary_item(t, "ok", line);
    }
    text_puts(t, "</ul>\n");
}

// The last hour as an inline drawing: decisions, binds and checks per
// minute on one scale, the main thread's CPU per pass on its own.
constexpr int HOUR_STEP_PX = 12;
// svg_line and svg_chart both use this height, the same 40 pixel margin on the left and 4 on top,
// so a change to the layout has to be made in both.
constexpr int HOUR_HEIGHT_PX = 80;

// Draws one curve into the chart that svg_chart opened. scale must be at least 1 and no smaller
// than any value drawn; html_last_hour sees to both.
void svg_line(StatusText* t, const StatusSnapshot* s, const char* colour, uint64_t scale,
              uint64_t (*value)(const SnapshotMinute*)) {
    text_printf(t, "<polyline fill=\"none\" stroke=\"%s\" stroke-width=\"2\" points=\"", colour);
    for (uint32_t i = 0; i < STATUS_HOUR_MINUTES; i++) {
        const uint64_t v = value(&s->hour[i]);
        // SVG counts y downwards, so the scaled value is taken from the bottom line at 84. With
        // scale 10, a value of 5 gives 5 * 80 / 10 = 40 and y = 44, the full 10 reaches the top at
        // 4, and 0 lies at 84.
        const int y = HOUR_HEIGHT_PX + 4 - static_cast<int>(v * HOUR_HEIGHT_PX / scale);
        text_printf(t, "%s%d,%d", i ? " " : "", 40 + static_cast<int>(i) * HOUR_STEP_PX, y);
    }
    text_puts(t, "\"/>\n");
}

// These four pick a field for svg_line. They return 64 bits so that counts and nanoseconds fit the
// same function pointer type.
uint64_t minute_decisions(const SnapshotMinute* m) { return m->decisions; }
uint64_t minute_binds(const SnapshotMinute* m) { return m->binds; }
uint64_t minute_checks(const SnapshotMinute* m) { return m->checks; }
uint64_t minute_cpu(const SnapshotMinute* m) { return m->cpu_per_pass_ns; }

// Leaves the svg element open on purpose: the caller adds its curves and then writes the closing
// tag. The title and the scale text are not escaped, so they must be plain text of this program.
void svg_chart(StatusText* t, const char* id, const char* title, const char* max_text) {
    const int width = 40 + static_cast<int>(STATUS_HOUR_MINUTES) * HOUR_STEP_PX;
    text_printf(t,
                "<svg id=\"%s\" width=\"%d\" height=\"%d\" "
                "role=\"img\"><title>%s</title>\n"
                "<rect x=\"40\" y=\"4\" width=\"%d\" height=\"%d\" fill=\"#fafafa\" "
                "stroke=\"#bbb\"/>\n<text x=\"0\" y=\"14\" font-size=\"11\">%s</text>\n"
                "<text x=\"0\" y=\"%d\" font-size=\"11\">0</text>\n"
                "<text x=\"40\" y=\"%d\" font-size=\"11\">60 min ago</text>\n"
                "<text x=\"%d\" y=\"%d\" font-size=\"11\" text-anchor=\"end\">now</text>\n",
                id, width + 8, HOUR_HEIGHT_PX + 24, title, width - 40, HOUR_HEIGHT_PX, max_text,
                HOUR_HEIGHT_PX + 4, HOUR_HEIGHT_PX + 20, width, HOUR_HEIGHT_PX + 20);
}

void html_last_hour(const StatusSnapshot* s, StatusText* t) {
    // Start at 1 and not 0, because svg_line divides by them. An hour without events is drawn as
    // flat lines at the bottom, under a scale that says 1.
    uint64_t most = 1, most_cpu = 1;
    for (const SnapshotMinute& m : s->hour) {
        // Decisions, binds and checks share the largest of the three as their scale, so their
        // curves can be compared. CPU per pass has another unit and gets its own maximum and
        // chart.
        for (uint64_t v : {uint64_t{m.decisions}, uint64_t{m.binds}, uint64_t{m.checks}})
            if (v > most) most = v;
        if (m.cpu_per_pass_ns > most_cpu) most_cpu = m.cpu_per_pass_ns;
    }
    char max_text[32];
    text_puts(t,
              "<h2>The last hour</h2>\n<p>Per minute: <span style=\"color:#a00\">decisions</span>, "
              "<span style=\"color:#06a\">clients bound</span>, <span "
              "style=\"color:#080\">checks judged</span>; below, the main thread's CPU per "
              "pass.</p>\n");
    snprintf(max_text, sizeof max_text, "%" PRIu64, most);
    svg_chart(t, "hour-events", "Decisions, binds and checks per minute", max_text);
    // SVG paints in order, so where the curves meet, the decisions drawn last lie on top. The
    // colours must match those named in the paragraph above the chart.
    svg_line(t, s, "#080", most, minute_checks);
    svg_line(t, s, "#06a", most, minute_binds);
    svg_line(t, s, "#a00", most, minute_decisions);
    text_puts(t, "</svg>\n<br>\n");
    snprintf(max_text, sizeof max_text, "%.0f us", static_cast<double>(most_cpu) / 1000.0);
    svg_chart(t, "hour-cpu", "Main-thread CPU per pass, per minute", max_text);
    svg_line(t, s, "#555", most_cpu, minute_cpu);
    text_puts(t, "</svg>\n");
}

}  // namespace

void status_page_html(const StatusSnapshot* s, StatusText* t) {
    // The three buffers are used again from row to row. That works because html_row writes its
    // value out at once and keeps no pointer to it.
    char value[512];
    char moment[64];
    char span[48];
    // The page asks the browser to load it again every 5 seconds and carries its style inline,
    // with no script or outside file. That fits the content policy status_respond sends, which
    // allows inline styles and nothing else. pre-wrap keeps runs of spaces in player names
    // visible.
    text_puts(t,
              "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n"
              "<meta http-equiv=\"refresh\" content=\"5\">\n"
              "<title>Korvane Server status</title>\n<style>\n"
              "body{font-family:sans-serif;margin:1em 2em;color:#222}\n"
              "table{border-collapse:collapse;margin-bottom:1em}\n"
              "th,td{border:1px solid #bbb;padding:2px 8px;text-align:left;white-space:pre-wrap}\n"
              "th{background:#eee}\n.bad{color:#a00}\n.warn{color:#a60}\n.ok{color:#080}\n"
              "#summary{font-size:1.2em;font-weight:bold;list-style:none;padding:0}\n"
              "</style></head><body>\n<h1>Korvane Server</h1>\n");
    html_summary(s, t);
    text_puts(t, "<h2>Server</h2>\n<table id=\"server\">\n");
    html_row(t, "State", phase_name(s->phase),
             s->phase == STATUS_PHASE_ENFORCING ? "ok" : "bad");
    snprintf(value, sizeof value, "%u", static_cast<unsigned>(s->server_version));
    html_row(t, "Version", value);
    format_moment(moment, s->now_utc, s->utc_offset);
    html_row(t, "Page at", moment);
    format_moment(moment, s->start_time, s->utc_offset);
    html_row(t, "Started", moment);
    format_duration(span, static_cast<int64_t>(s->uptime_s));
    html_row(t, "Up for", span);
    snprintf(value, sizeof value, "%s:%u", s->update_host, static_cast<unsigned>(s->update_port));
    html_row(t, "Update server", value);
    if (s->update_checked) {
        format_moment(moment, s->last_check, s->utc_offset);
        format_duration(span, s->now_utc - s->last_check);
        if (s->last_result == 0)
            snprintf(value, sizeof value, "%s, %s ago: ok", moment, span);
        else
            snprintf(value, sizeof value, "%s, %s ago: failed, #%d (%s)", moment, span,
                     s->last_result, s->last_meaning);
        html_row(t, "Last update check", value, s->last_result == 0 ? nullptr : "warn");
    } else {
        html_row(t, "Last update check", "none yet");
    }
    // master_time is in milliseconds: 192000 is shown as "3 min 12 s (192000 ms)".
    if (s->master_time != 0) {
        format_duration(span, s->master_time / 1000);
        snprintf(value, sizeof value, "%s (%u ms)", span, s->master_time);
    } else {
        snprintf(value, sizeof value, "not yet received");
    }
    html_row(t, "Master time (the clock's base)", value);
    html_row(t, "Publisher key", s->publisher_key[0] ? s->publisher_key : NO_PUBLISHER_KEY,
             s->publisher_key[0] ? nullptr : "warn");
    snprintf(value, sizeof value, "%u", static_cast<unsigned>(s->client_patch_version));
    html_row(t, "Client patch version", value);
    snprintf(value, sizeof value, "%.1f MiB, %u open files",
             static_cast<double>(s->resident_bytes) / (1024.0 * 1024.0), s->open_files);
    html_row(t, "Memory", value);
    if (s->refused.count == 0) html_row(t, "Refused server modules", "none");
    for (uint32_t i = 0; i < s->refused.count; i++) {
        const RefusedModule* r = &s->refused.entries[i];
        // Sized by the two texts it holds plus 64 bytes, which cover the fixed words and a version
        // of up to ten digits.
        char refused[REFUSED_REASON_SIZE + REFUSED_DIGEST_SIZE + 64];
        snprintf(refused, sizeof refused, "version %u (SHA-256 %s): %s", static_cast<unsigned>(r->version),
                 r->digest, r->reason);
        html_row(t, "Refused server module", refused);
    }
    text_puts(t, "</table>\n");

    for (uint32_t i = 0; i < s->game_count; i++) {
        const SnapshotGame* g = &s->games[i];
        text_puts(t, "<h2>Game ");
        html_game_title(t, g);
        text_printf(t, "</h2>\n<table class=\"game\" id=\"game-%u\">\n", i);
        format_moment(moment, g->link_since, s->utc_offset);
        format_duration(span, s->now_utc - g->link_since);
        snprintf(value, sizeof value, "%s since %s (%s)", link_text(g->link_state), moment, span);
        html_row(t, "Rcon link", value, g->link_state == STATUS_LINK_LOGGED_IN ? "ok" : "bad");
        snprintf(value, sizeof value,
                 "%u listed, %u clients bound, %u without a client (%u past their grace, %u in "
                 "their grace, %u in a key exchange, %u exempt)",
                 g->players_listed, g->clients_bound, g->without_client, g->without[NO_CLIENT_DUE],
                 g->without[NO_CLIENT_GRACE], g->without[NO_CLIENT_PENDING],
                 g->without[NO_CLIENT_EXEMPT]);
        html_row(t, "Players", value, g->without[NO_CLIENT_DUE] ? "bad" : nullptr);
        snprintf(value, sizeof value,
                 "%" PRIu64 " bans, %" PRIu64 " kicks, %" PRIu64 " authenticated, %" PRIu64
                 " checks judged",
                 bans_of(g), kicks_of(g), g->decisions[DECISION_AUTHENTICATED],
                 g->checks[CHECK_PASSED] + g->checks[CHECK_FAILED] +
                     g->checks[CHECK_MODIFIED_FILE] + g->checks[CHECK_NO_ANSWER]);
        html_row(t, "Decisions", value);
        snprintf(value, sizeof value,
                 "%" PRIu64 " queued, %" PRIu64 " sent, %" PRIu64 " dropped, %u waiting",
                 verdicts_queued(g), verdicts_sent(g), verdicts_dropped(g), g->commands_waiting);
        html_row(t, "Commands (say, kick, ban)", value);
        snprintf(value, sizeof value, "%" PRIu64 " queued, %" PRIu64 " sent, %" PRIu64 " dropped",
                 g->polls_queued, g->polls_sent, g->polls_dropped);
        html_row(t, "Polls (status, users)", value);
        snprintf(value, sizeof value, "%u of %u rows could not be read", g->rows_unreadable,
                 g->rows_total);
        html_row(t, "Status reply", value, g->rows_unreadable ? "bad" : nullptr);
        text_puts(t, "</table>\n");
        text_printf(t,
                    "<table class=\"players\" id=\"players-%u\">\n<tr><th>Name</th><th>User id</th>"
                    "<th>WON id</th><th>Address</th><th>Client</th><th>Checks started</th>"
                    "<th>Last check</th><th>Last check at</th><th>Next check in</th>"
                    "<th>Without a client</th></tr>\n",
                    i);
        // One row per copied player. Name and notes differ in handling: the name comes from the
        // game and is escaped, the others are numbers or literals of this program and are written
        // as they are.
        for (uint32_t k = 0; k < g->player_count; k++) {
            const SnapshotPlayer* p = &g->players[k];
            text_puts(t, "<tr class=\"player\"><td class=\"name\">");
            text_html(t, p->record.name);
            text_puts(t, "</td><td>");
            text_uint(t, static_cast<uint32_t>(p->record.user_id));
            text_puts(t, "</td><td>");
            text_uint(t, static_cast<uint32_t>(p->record.won_id));
            text_puts(t, "</td><td>");
            put_address(t, &p->record);
            text_puts(t, "</td><td>");
            text_puts(t, client_name(p->client));
            text_puts(t, p->checks_started ? "</td><td>yes</td><td>" : "</td><td>no</td><td>");
            text_puts(t, status_check_name(p->last_result));
            text_puts(t, "</td>");
            html_time_cell(t, p->last_check, s->utc_offset);
            if (p->next_check_in >= 0) {
                format_duration(span, p->next_check_in);
                text_puts(t, "<td>");
                text_puts(t, span);
                text_puts(t, "</td>");
            } else {
                text_puts(t, "<td>-</td>");
            }
            // Players with a bound client come here with ban_in -1 and an empty note, so their
            // last cell is blank. A pending player may still show his ban time, since take_game
            // changes his reason but not ban_in.
            if (p->ban_in >= 0) {
                format_duration(span, p->ban_in);
                text_puts(t, "<td class=\"bad\">ban in ");
                text_puts(t, span);
                text_puts(t, "</td>");
            } else {
                text_puts(t, p->client == CLIENT_NONE && p->reason == NO_CLIENT_DUE
                                 ? "<td class=\"bad\">"
                                 : "<td>");
                text_puts(t, p->note);
                text_puts(t, "</td>");
            }
            text_puts(t, "</tr>\n");
        }
        text_puts(t, "</table>\n");
    }

    html_last_hour(s, t);

    text_puts(t,
              "<h2>Decisions</h2>\n<table id=\"decisions\">\n<tr><th>Time</th><th>Game</th>"
              "<th>Player</th><th>What</th></tr>\n");
    for (uint32_t i = 0; i < s->decision_count; i++) {
        const StatusDecisionRecord* d = &s->decisions[i];
        text_puts(t, "<tr class=\"decision\">");
        html_time_cell(t, d->when, s->utc_offset);
        text_puts(t, "<td>");
        // The index stored with a decision is tested before use. If it names no game of this
        // snapshot, the cell stays empty and the row is still shown.
        if (d->game < s->game_count) html_game_title(t, &s->games[d->game]);
        text_puts(t, "</td><td class=\"name\">");
        text_html(t, d->name);
        text_printf(t, "</td><td>%s", decision_text(d->kind));
        if (d->detail[0]) {
            text_puts(t, " ");
            text_html(t, d->detail);
        }
        // A length is written just for decisions that have one; 0 adds nothing to the text.
        if (d->minutes > 0) text_printf(t, " for %d minute(s)", static_cast<int>(d->minutes));
        if (d->undelivered) text_puts(t, " (not delivered: the game server never answered)");
        text_puts(t, "</td></tr>\n");
    }
    text_puts(t, "</table>\n<h2>Client channel</h2>\n<table id=\"channel\">\n");
    snprintf(value, sizeof value, "%u", s->pending_sessions);
    html_row(t, "Pending sessions", value);
    snprintf(value, sizeof value, "%u table full, %u address cap", s->refused_minute[0],
             s->refused_minute[1]);
    html_row(t, "Refused in the last minute", value,
             s->refused_minute[0] + s->refused_minute[1] ? "warn" : nullptr);
    snprintf(value, sizeof value, "%u", s->dropped_addresses);
    html_row(t, "Flooding addresses dropped by the listener", value,
             s->dropped_addresses ? "warn" : nullptr);
    html_row(t, "Listener filter", s->listener_filter,
             strcmp(s->listener_filter, "on") != 0 ? "warn" : nullptr);
    snprintf(value, sizeof value, "%u", s->handshakes_failed_minute);
    html_row(t, "Handshakes failed in the last minute", value);
    text_puts(t, "</table>\n<h2>Loop</h2>\n<table id=\"loop\">\n");
    snprintf(value, sizeof value, "%" PRIu64, s->passes);
    html_row(t, "Passes", value);
    snprintf(value, sizeof value, "%.1f us", static_cast<double>(s->cpu_per_pass_ns) / 1000.0);
    html_row(t, "Main-thread CPU per pass (last minute)", value);
    text_puts(t, "</table>\n</body></html>\n");
}

// ---- JSON ----

namespace {

// Adds the quotes itself and escapes the text between them, so callers must not write quotes
// around it.
void json_string(StatusText* t, const char* s) {
    text_puts(t, "\"");
    text_json(t, s);
    text_puts(t, "\"");
}

void json_time(StatusText* t, int64_t when) {
    // An unset time becomes null rather than a date in 1970, so a reader can tell the two apart.
    if (when == 0) {
        text_puts(t, "null");
        return;
    }
    char time_text[32];
    format_time(time_text, when);
    text_puts(t, "\"");
    text_puts(t, time_text);
    text_puts(t, "\"");
}

}  // namespace

// Written by hand as one stream: most pieces begin with the comma and the key of the next field
// and leave the value to the call that follows. When adding a field, keep that order, and keep
// literals that go in unescaped free of quotes and backslashes.
void status_page_json(const StatusSnapshot* s, StatusText* t) {
    text_printf(t, "{\"server\":{\"version\":%u,\"phase\":\"%s\",\"page_time\":", static_cast<unsigned>(s->server_version),
                phase_name(s->phase));
    json_time(t, s->now_utc);
    text_puts(t, ",\"startup_wait\":");
    if (s->waiting) {
        text_puts(t, "{\"for\":\"update_server_time\",\"since\":");
        json_time(t, s->waiting_since);
        text_printf(t, ",\"tries\":%u,\"last_error\":", s->waiting_tries);
        // last_error is an object after a failed try and null otherwise, so the key is present
        // whenever startup waits.
        if (s->waiting_tries > 0 && s->last_result != 0) {
            text_printf(t, "{\"code\":%d,\"meaning\":", s->last_result);
            json_string(t, s->last_meaning);
            text_puts(t, "}");
        } else {
            text_puts(t, "null");
        }
        text_puts(t, "}");
    } else {
        text_puts(t, "null");
    }
    text_puts(t, ",\"start_time\":");
    json_time(t, s->start_time);
    text_printf(t,
                ",\"start_time_seconds\":%" PRId64 ",\"uptime_seconds\":%" PRIu64
                ",\"update_server\":{\"address\":",
                s->start_time, s->uptime_s);
    json_string(t, s->update_host);
    text_printf(t, ",\"port\":%u},\"last_update_check\":", static_cast<unsigned>(s->update_port));
    if (s->update_checked) {
        text_puts(t, "{\"time\":");
        json_time(t, s->last_check);
        text_printf(t, ",\"result\":%d,\"meaning\":\"%s\",\"error\":", s->last_result,
                    status_update_result_name(s->last_result));
        json_string(t, s->last_meaning);
        text_puts(t, ",\"last_success\":");
        json_time(t, s->last_success);
        text_puts(t, "}");
    } else {
        text_puts(t, "null");
    }
    text_printf(t, ",\"master_time\":%u,\"publisher_key\":", s->master_time);
    json_string(t, s->publisher_key[0] ? s->publisher_key : NO_PUBLISHER_KEY);
    text_printf(t,
                ",\"client_patch_version\":%u,\"client_port\":%u,\"resident_memory_bytes\":%" PRIu64
                ",\"open_files\":%u,\"refused_modules\":[",
                static_cast<unsigned>(s->client_patch_version),
                static_cast<unsigned>(s->client_port), s->resident_bytes, s->open_files);
    for (uint32_t i = 0; i < s->refused.count; i++) {
        const RefusedModule* r = &s->refused.entries[i];
        text_printf(t, "%s{\"version\":%u,\"sha256\":", i ? "," : "", static_cast<unsigned>(r->version));
        json_string(t, r->digest);
        text_puts(t, ",\"reason\":");
        json_string(t, r->reason);
        text_puts(t, "}");
    }
    text_puts(t, "]},\n\"games\":[");
    for (uint32_t i = 0; i < s->game_count; i++) {
        const SnapshotGame* g = &s->games[i];
        text_puts(t, i ? ",\n{\"rcon_address\":" : "\n{\"rcon_address\":");
        json_string(t, g->rcon_address);
        text_puts(t, ",\"name\":");
        if (g->name[0])
            json_string(t, g->name);
        else
            text_puts(t, "null");
        text_printf(t, ",\"without_client\":{\"grace\":%u,\"due\":%u,\"exempt\":%u,\"pending\":%u}",
                    g->without[NO_CLIENT_GRACE], g->without[NO_CLIENT_DUE],
                    g->without[NO_CLIENT_EXEMPT], g->without[NO_CLIENT_PENDING]);
        text_printf(t,
                    ",\"polls\":{\"queued\":%" PRIu64 ",\"sent\":%" PRIu64 ",\"dropped\":%" PRIu64 "},\"bans\":%" PRIu64
                    ",\"kicks\":%" PRIu64 ",\"authentications\":%" PRIu64,
                    g->polls_queued, g->polls_sent, g->polls_dropped, bans_of(g), kicks_of(g),
                    g->decisions[DECISION_AUTHENTICATED]);
        text_printf(t, ",\"link\":{\"state\":\"%s\",\"since\":", status_link_name(g->link_state));
        json_time(t, g->link_since);
        text_printf(t,
                    "},\"players_listed\":%u,\"clients_bound\":%u,\"players_without_client\":%u,"
                    "\"commands\":{\"waiting\":%u,\"queued\":%" PRIu64 ",\"sent\":%" PRIu64
                    ",\"dropped\":%" PRIu64 "},\"status_rows_unreadable\":%u,\"players\":[",
                    g->players_listed, g->clients_bound, g->without_client, g->commands_waiting,
                    verdicts_queued(g), verdicts_sent(g), verdicts_dropped(g), g->rows_unreadable);
        for (uint32_t k = 0; k < g->player_count; k++) {
            const SnapshotPlayer* p = &g->players[k];
            text_puts(t, k ? ",\n {\"name\":" : "\n {\"name\":");
            json_string(t, p->record.name);
            text_puts(t, ",\"user_id\":");
            text_uint(t, static_cast<uint32_t>(p->record.user_id));
            text_puts(t, ",\"won_id\":");
            text_uint(t, static_cast<uint32_t>(p->record.won_id));
            text_puts(t, ",\"address\":\"");
            put_address(t, &p->record);
            text_puts(t, "\",\"client\":\"");
            text_puts(t, client_name(p->client));
            text_puts(t, p->checks_started ? "\",\"checks_started\":true,\"last_check\":"
                                           : "\",\"checks_started\":false,\"last_check\":");
            // Tested by the result and not by the time: a player whose checks have not been judged
            // yet gets null for the whole object.
            if (p->last_result != CHECK_NONE) {
                text_puts(t, "{\"result\":\"");
                text_puts(t, status_check_name(p->last_result));
                text_puts(t, "\",\"time\":");
                json_time(t, p->last_check);
                text_puts(t, "}");
            } else {
                text_puts(t, "null");
            }
            text_puts(t, ",\"next_check_in_seconds\":");
            // 0 means that the check is due now and is written as a number; null means that none
            // is planned. ban_in_seconds below follows the same rule.
            if (p->next_check_in >= 0)
                text_int(t, p->next_check_in);
            else
                text_puts(t, "null");
            text_puts(t, ",\"ban_in_seconds\":");
            if (p->ban_in >= 0)
                text_int(t, p->ban_in);
            else
                text_puts(t, "null");
            text_puts(t, ",\"without_client\":\"");
            text_puts(t, p->note);
            text_puts(t, "\",\"without_client_reason\":");
            // The reason has a meaning only without a client. For a bound player the stored value
            // is just the default of take_player, so null is written instead of "grace".
            if (p->client == CLIENT_NONE) {
                text_puts(t, "\"");
                text_puts(t, NO_CLIENT_NAMES[p->reason]);
                text_puts(t, "\"}");
            } else {
                text_puts(t, "null}");
            }
        }
        text_puts(t, "]}");
    }
    text_puts(t, "],\n\"decisions\":[");
    for (uint32_t i = 0; i < s->decision_count; i++) {
        const StatusDecisionRecord* d = &s->decisions[i];
        text_puts(t, i ? ",\n{\"time\":" : "\n{\"time\":");
        json_time(t, d->when);
        text_puts(t, ",\"game\":");
        // Here the address names the game, not its title, so it can be matched with "rcon_address"
        // above. An index outside the snapshot gives an empty string.
        json_string(t, d->game < s->game_count ? s->games[d->game].rcon_address : "");
        text_puts(t, ",\"player\":");
        json_string(t, d->name);
        text_printf(t, ",\"user_id\":%u,\"won_id\":%u,\"what\":\"%s\",\"minutes\":%d,\"detail\":",
                    d->user_id, d->won_id, status_decision_name(d->kind),
                    static_cast<int>(d->minutes));
        json_string(t, d->detail);
        // The record keeps the opposite sense, undelivered, hence the swapped words.
        text_printf(t, ",\"delivered\":%s}", d->undelivered ? "false" : "true");
    }
    text_printf(t,
                "],\n\"client_channel\":{\"pending_sessions\":%u,\"refused_last_minute\":"
                "{\"table_full\":%u,\"address_cap\":%u},\"handshakes_failed_last_minute\":%u,"
                "\"dropped_addresses\":%u,\"listener_filter\":\"%s\"},\n"
                "\"loop\":{\"passes\":%" PRIu64 ",\"cpu_per_pass_seconds\":%.9f},\n\"last_hour\":[",
                s->pending_sessions, s->refused_minute[0], s->refused_minute[1],
                s->handshakes_failed_minute, s->dropped_addresses, s->listener_filter, s->passes,
                static_cast<double>(s->cpu_per_pass_ns) / 1e9);
    // The entries run from the oldest to the current minute, so minutes_ago counts down from
    // STATUS_HOUR_MINUTES - 1 to 0. Nine decimals keep whole nanoseconds: 12345 ns become
    // 0.000012345.
    for (uint32_t i = 0; i < STATUS_HOUR_MINUTES; i++) {
        const SnapshotMinute* m = &s->hour[i];
        text_printf(t,
                    "%s{\"minutes_ago\":%u,\"decisions\":%u,\"binds\":%u,\"checks\":%u,"
                    "\"cpu_per_pass_seconds\":%.9f}",
                    i ? ",\n" : "\n", STATUS_HOUR_MINUTES - 1 - i, m->decisions, m->binds, m->checks,
                    static_cast<double>(m->cpu_per_pass_ns) / 1e9);
    }
    text_puts(t, "]}\n");
}

// ---- Prometheus text format 0.0.4 ----

namespace {

// Has to be written once per metric, before its samples. That is why the loops further down go by
// metric on the outside and by game on the inside. The help text is not escaped and must stay on
// one line.
void metric_head(StatusText* t, const char* name, const char* type, const char* help) {
    text_printf(t, "# HELP %s %s\n# TYPE %s %s\n", name, help, name, type);
}

void game_sample(StatusText* t, const char* name, const SnapshotGame* g, const char* extra,
                 uint64_t value) {
    // The address is escaped as a label value. extra is finished label text that brings its own
    // leading comma, such as ,state="..." or is empty when the game is the sole label.
    text_printf(t, "%s{game=\"", name);
    text_label(t, g->rcon_address);
    text_printf(t, "\"%s} %" PRIu64 "\n", extra, value);
}

// values and counts are read side by side and must both have at least n entries in the same order.
// The label values are not escaped, so they have to be plain literals.
void counter_by(StatusText* t, const char* name, const char* help, const char* label,
                const char* const* values, const uint64_t* counts, int n) {
    metric_head(t, name, "counter", help);
    for (int i = 0; i < n; i++)
        text_printf(t, "%s{%s=\"%s\"} %" PRIu64 "\n", name, label, values[i], counts[i]);
}

}  // namespace

void status_page_metrics(const StatusSnapshot* s, StatusText* t) {
    // Most figures come from the snapshot, but some totals, such as handshakes, installs and log
    // lines, are read here from the live counters. Those can be a moment newer than the rest of
    // the page.
    const StatusMetrics* m = status_metrics();
    metric_head(t, "korvane_up", "gauge",
                "1 for the server's phase: starting (nothing enforced yet), enforcing, stopping.");
    // One sample per phase, with 1 for the current one and 0 for the others, so that a change of
    // phase shows up as two series changing and none disappearing.
    for (uint8_t phase = 0; phase < STATUS_PHASES; phase++)
        text_printf(t, "korvane_up{phase=\"%s\"} %d\n", phase_name(phase),
                    s->phase == phase ? 1 : 0);
    metric_head(t, "korvane_build_info", "gauge",
                "The server's version and what it was built with.");
    text_printf(t, "korvane_build_info{version=\"%u\",update_server=\"", static_cast<unsigned>(s->server_version));
    text_label(t, s->update_host);
    text_printf(t, ":%u\",client_port=\"%u\",publisher_key=\"%s\"} 1\n",
                static_cast<unsigned>(s->update_port), static_cast<unsigned>(s->client_port),
                s->publisher_key[0] ? "built_in" : "none");
    metric_head(t, "korvane_start_time_seconds", "gauge", "When the server started, UTC seconds.");
    text_printf(t, "korvane_start_time_seconds %" PRId64 "\n", s->start_time);
    metric_head(t, "korvane_startup_wait_tries", "gauge",
                "Update checks made while startup waits for the update server's time (0: not "
                "waiting).");
    // The stored number of tries is shown just while startup waits, so the gauge goes back to 0
    // once the wait is over.
    text_printf(t, "korvane_startup_wait_tries %u\n", s->waiting ? s->waiting_tries : 0u);
    metric_head(t, "korvane_module_refused", "gauge",
                "1 for each server module version this server refused and will not install.");
    for (uint32_t i = 0; i < s->refused.count; i++)
        text_printf(t, "korvane_module_refused{version=\"%u\"} 1\n",
                    static_cast<unsigned>(s->refused.entries[i].version));
    metric_head(t, "korvane_client_patch_version", "gauge", "Version of the loaded client patch.");
    text_printf(t, "korvane_client_patch_version %u\n",
                static_cast<unsigned>(s->client_patch_version));
    metric_head(t, "korvane_process_resident_memory_bytes", "gauge",
                "Resident memory of the server's process.");
    text_printf(t, "korvane_process_resident_memory_bytes %" PRIu64 "\n", s->resident_bytes);
    metric_head(t, "korvane_process_open_fds", "gauge",
                "Open files of the server's process, sockets included.");
    text_printf(t, "korvane_process_open_fds %u\n", s->open_files);

    metric_head(t, "korvane_game_info", "gauge", "A watched game and its name (name line).");
    for (uint32_t i = 0; i < s->game_count; i++) {
        text_puts(t, "korvane_game_info{game=\"");
        text_label(t, s->games[i].rcon_address);
        text_puts(t, "\",name=\"");
        text_label(t, s->games[i].name);
        text_puts(t, "\"} 1\n");
    }
    metric_head(t, "korvane_game_link_state", "gauge", "1 for the rcon link's current state.");
    for (uint32_t i = 0; i < s->game_count; i++) {
        // Relies on the link states being consecutive numbers from STATUS_LINK_CONNECTING to
        // STATUS_LINK_NO_ANSWER. A state added outside that range would not be exported, and a
        // link in it would show 0 everywhere.
        for (uint8_t state = STATUS_LINK_CONNECTING; state <= STATUS_LINK_NO_ANSWER; state++) {
            char extra[48];
            snprintf(extra, sizeof extra, ",state=\"%s\"", status_link_name(state));
            game_sample(t, "korvane_game_link_state", &s->games[i], extra,
                        s->games[i].link_state == state ? 1 : 0);
        }
    }
    metric_head(t, "korvane_game_link_state_since_seconds", "gauge",
                "When the rcon link entered its current state, UTC seconds.");
    for (uint32_t i = 0; i < s->game_count; i++)
        game_sample(t, "korvane_game_link_state_since_seconds", &s->games[i], "",
                    static_cast<uint64_t>(s->games[i].link_since));
    metric_head(t, "korvane_game_players_without_client", "gauge",
                "Listed players without a bound client: in their grace, past it (due), exempt "
                "(HLTV) or with a client in its key exchange (pending).");
    for (uint32_t i = 0; i < s->game_count; i++) {
        for (uint8_t r = 0; r < NO_CLIENT_REASONS; r++) {
            char extra[48];
            snprintf(extra, sizeof extra, ",reason=\"%s\"", NO_CLIENT_NAMES[r]);
            game_sample(t, "korvane_game_players_without_client", &s->games[i], extra,
                        s->games[i].without[r]);
        }
    }
    // Describes a metric that has one sample per game and no label besides the game. Despite the
    // name, the table holds counters as well, told apart by type.
    struct GameGauge {
        const char* name;
        const char* type;
        const char* help;
    };
    const GameGauge gauges[] = {
        {"korvane_game_players", "gauge", "Players the game server lists."},
        {"korvane_game_clients_bound", "gauge", "Anti-cheat clients bound to the game."},
        {"korvane_game_commands_waiting", "gauge", "Commands queued and not yet sent."},
        {"korvane_game_commands_queued_total", "counter",
         "Commands put in the queue (say, kick, ban), polls not counted."},
        {"korvane_game_commands_sent_total", "counter",
         "Commands sent to the game server (say, kick, ban), polls not counted."},
        {"korvane_game_commands_dropped_total", "counter",
         "Commands dropped (say, kick, ban): link down or queue full."},
        {"korvane_game_polls_queued_total", "counter", "Status and users polls queued."},
        {"korvane_game_polls_sent_total", "counter", "Status and users polls answered."},
        {"korvane_game_status_rows_unreadable", "gauge",
         "Rows of the latest status reply that could not be read."},
    };
    for (size_t k = 0; k < sizeof gauges / sizeof gauges[0]; k++) {
        metric_head(t, gauges[k].name, gauges[k].type, gauges[k].help);
        for (uint32_t i = 0; i < s->game_count; i++) {
            const SnapshotGame* g = &s->games[i];
            // Matched with gauges by position alone: entry k here is the value for row k there.
            // Both have nine entries, and a metric added to one must be added at the same place in
            // the other, or values appear under the wrong name.
            const uint64_t values[] = {
                g->players_listed,
                g->clients_bound,
                g->commands_waiting,
                verdicts_queued(g),
                verdicts_sent(g),
                verdicts_dropped(g),
                g->polls_queued,
                g->polls_sent,
                g->rows_unreadable};
            game_sample(t, gauges[k].name, g, "", values[k]);
        }
    }
    // Entry r is paired with CHECK_PASSED + r below, so the names must follow the four consecutive
    // results that start at CHECK_PASSED. CHECK_NONE is not a judged check and is left out.
    const char* const check_names[] = {"passed", "failed_check", "modified_file", "no_answer"};
    metric_head(t, "korvane_checks_total", "counter", "Integrity checks judged, by game and result.");
    for (uint32_t i = 0; i < s->game_count; i++)
        for (uint8_t r = 0; r < 4; r++) {
            char extra[48];
            snprintf(extra, sizeof extra, ",result=\"%s\"", check_names[r]);
            game_sample(t, "korvane_checks_total", &s->games[i], extra,
                        s->games[i].checks[CHECK_PASSED + r]);
        }
    // One table for two metrics. The bans loop takes the rows marked as bans and the kicks loop
    // takes them all, so the sums agree with bans_of and kicks_of. A new kind of ban or kick has
    // to be added here and in those helpers.
    const struct {
        const char* reason;
        uint8_t kind;
        bool ban;
    } verdicts[] = {{"failed_check", DECISION_BANNED_FAILED_CHECK, true},
                    {"modified_file", DECISION_BANNED_MODIFIED_FILE, true},
                    {"no_client", DECISION_BANNED_NO_CLIENT, true},
                    {"no_answer", DECISION_KICKED_NO_ANSWER, false},
                    {"client_left", DECISION_KICKED_CLIENT_LEFT, false}};
    metric_head(t, "korvane_bans_total", "counter", "Bans by game and reason.");
    for (uint32_t i = 0; i < s->game_count; i++)
        for (const auto& v : verdicts) {
            if (!v.ban) continue;
            char extra[48];
            snprintf(extra, sizeof extra, ",reason=\"%s\"", v.reason);
            game_sample(t, "korvane_bans_total", &s->games[i], extra, s->games[i].decisions[v.kind]);
        }
    metric_head(t, "korvane_kicks_total", "counter",
                "Kicks by game and reason (every ban kicks too).");
    for (uint32_t i = 0; i < s->game_count; i++)
        for (const auto& v : verdicts) {
            char extra[48];
            snprintf(extra, sizeof extra, ",reason=\"%s\"", v.reason);
            game_sample(t, "korvane_kicks_total", &s->games[i], extra, s->games[i].decisions[v.kind]);
        }
    metric_head(t, "korvane_authentications_total", "counter",
                "Passing players announced as authenticated, by game.");
    for (uint32_t i = 0; i < s->game_count; i++)
        game_sample(t, "korvane_authentications_total", &s->games[i], "",
                    s->games[i].decisions[DECISION_AUTHENTICATED]);

    metric_head(t, "korvane_pending_sessions", "gauge",
                "Client sessions before their key exchange.");
    text_printf(t, "korvane_pending_sessions %u\n", s->pending_sessions);
    metric_head(t, "korvane_listener_dropped_addresses", "gauge",
                "Flooding addresses whose connections the listener drops.");
    text_printf(t, "korvane_listener_dropped_addresses %u\n", s->dropped_addresses);
    metric_head(t, "korvane_listener_filter_on", "gauge",
                "1 while the listener can drop flooding addresses, 0 while its filter is off.");
    text_printf(t, "korvane_listener_filter_on %d\n", strcmp(s->listener_filter, "on") == 0);
    // The bound total is known as one number and fills entry 0; the failures are kept by cause and
    // added up into the second entry. The order must match HANDSHAKE_NAMES.
    uint64_t handshakes[HANDSHAKE_RESULTS] = {m->admission.total_bound, 0};
    for (uint64_t failed : m->admission.total_failed) handshakes[HANDSHAKE_FAILED] += failed;
    counter_by(t, "korvane_handshakes_total", "Key exchanges by result.", "result", HANDSHAKE_NAMES,
               handshakes, HANDSHAKE_RESULTS);
    counter_by(t, "korvane_connections_refused_total", "Client connections refused by reason.",
               "reason", REFUSAL_NAMES, m->admission.total_refused, STATUS_REFUSAL_REASONS);
    metric_head(t, "korvane_update_checks_total", "counter", "Update checks by result.");
    for (int r = 0; r < UPDATE_RESULTS; r++) {
        if (r == 2) continue;  // no fetch result 2
        text_printf(t, "korvane_update_checks_total{result=\"%s\"} %" PRIu64 "\n",
                    status_update_result_name(r),
                    m->update_checks[r].load(std::memory_order_relaxed));
    }
    metric_head(t, "korvane_update_last_success_time_seconds", "gauge",
                "When an update check last succeeded, UTC seconds (0: never).");
    text_printf(t, "korvane_update_last_success_time_seconds %" PRId64 "\n", s->last_success);
    metric_head(t, "korvane_update_last_attempt_time_seconds", "gauge",
                "When the last update check was made, UTC seconds (0: none yet).");
    // Before the first check there is no time to give, so 0 is written. This also tells apart the
    // two meanings of 0 in korvane_update_last_result, which is written both for success and for
    // no check yet.
    text_printf(t, "korvane_update_last_attempt_time_seconds %" PRId64 "\n",
                s->update_checked ? s->last_check : int64_t{0});
    metric_head(t, "korvane_update_last_result", "gauge",
                "The last update check's result: 0 ok, else the error code the log gives.");
    text_printf(t, "korvane_update_last_result %d\n", s->update_checked ? s->last_result : 0);
    // Indexed by patch kind, as are kind_help and the first index of installs; the three must keep
    // the same order.
    const char* const kind_metric[PATCH_KINDS] = {"korvane_module_installs_total",
                                                  "korvane_client_patch_installs_total"};
    const char* const kind_help[PATCH_KINDS] = {
        "Server modules installed or refused, by result, kept across restarts.",
        "Client patches installed or refused, by result, kept across restarts."};
    for (int k = 0; k < PATCH_KINDS; k++) {
        metric_head(t, kind_metric[k], "counter", kind_help[k]);
        for (uint8_t r = 0; r < INSTALL_RESULTS; r++)
            text_printf(t, "%s{result=\"%s\"} %" PRIu64 "\n", kind_metric[k],
                        status_install_name(r), m->installs[k][r].load(std::memory_order_relaxed));
    }
    metric_head(t, "korvane_report_log_lines_written_total", "counter",
                "Lines written to korvane.log.");
    text_printf(t, "korvane_report_log_lines_written_total %" PRIu64 "\n",
                m->report_lines_written.load(std::memory_order_relaxed));
    metric_head(t, "korvane_report_log_lines_failed_total", "counter",
                "Lines that could not be written to korvane.log.");
    text_printf(t, "korvane_report_log_lines_failed_total %" PRIu64 "\n",
                m->report_lines_failed.load(std::memory_order_relaxed));
    metric_head(t, "korvane_loop_passes_total", "counter", "Passes of the main loop.");
    text_printf(t, "korvane_loop_passes_total %" PRIu64 "\n", s->passes);
    metric_head(t, "korvane_main_thread_cpu_seconds_total", "counter",
                "CPU time of the main thread.");
    text_printf(t, "korvane_main_thread_cpu_seconds_total %.6f\n",
                static_cast<double>(s->cpu_ns) / 1e9);
    metric_head(t, "korvane_status_requests_total", "counter",
                "Requests answered by the status listener.");
    // Includes the request being answered, since status_respond counts it before it builds the
    // body.
    text_printf(t, "korvane_status_requests_total %" PRIu64 "\n",
                m->status_requests.load(std::memory_order_relaxed));
}

// ---- the response ----

void status_respond(ServerContext* ctx, StatusParseResult parsed, const StatusRequest* request,
                    StatusText* out) {
    // Both out and the server's body buffer are reset and refilled for each answer, so whoever
    // sends out must be done with it before the next call.
    text_reset(out);
    status_metrics()->status_requests.fetch_add(1, std::memory_order_relaxed);
    // The defaults describe a plain text answer. Error cases change the status line and set
    // error_body, leaving the type; a known route changes the type and leaves error_body null.
    const char* status_line = "200 OK";
    const char* type = "text/plain; charset=utf-8";
    const char* error_body = nullptr;
    bool head = false;
    const char* allow = "";
    switch (parsed) {
        case STATUS_PARSE_OK:
            // request is read only when parsing succeeded. In the other cases head stays false, so
            // those errors are sent with their body.
            head = request->head;
            switch (request->route) {
                case STATUS_ROUTE_PAGE:
                    type = "text/html; charset=utf-8";
                    break;
                case STATUS_ROUTE_JSON:
                    type = "application/json";
                    break;
                case STATUS_ROUTE_METRICS:
                    type = "text/plain; version=0.0.4; charset=utf-8";
                    break;
                default:
                    status_line = "404 Not Found";
                    error_body = "Not found: the pages are /, /status.json and /metrics.\n";
                    break;
            }
            break;
        case STATUS_PARSE_METHOD:
            status_line = "405 Method Not Allowed";
            error_body = "Only GET and HEAD are served.\n";
            // Carries its own line end, because it is inserted into the head as it is; for other
            // answers it is empty and adds no line.
            allow = "Allow: GET, HEAD\r\n";
            break;
        case STATUS_PARSE_HOST:
            status_line = "400 Bad Request";
            error_body =
                "Unknown Host: the page answers to an address, localhost and the names of its "
                "status line.\n";
            break;
        case STATUS_PARSE_TOO_LARGE:
            status_line = "431 Request Header Fields Too Large";
            error_body = "The request head is limited to 4096 bytes.\n";
            break;
        default:
            status_line = "400 Bad Request";
            error_body = "Bad request.\n";
            break;
    }
    // The body first, then the head that gives its length, then the body.
    StatusServer* server = ctx->status;
    // The body buffer and the snapshot belong to the server and are shared by its requests, so
    // answers have to be built one after the other.
    StatusText& body = server->body;
    text_reset(&body);
    // A null error_body means that parsing succeeded and the route is one of the three pages, so
    // reading request->route below is valid.
    if (error_body) {
        text_puts(&body, error_body);
    } else {
        // /metrics shows counts only: no roster is copied for it.
        if (request->route == STATUS_ROUTE_METRICS)
            status_take_counts(ctx, server->snapshot);
        else
            status_take_snapshot(ctx, server->snapshot);
        // The route was checked above, so exactly one of these three writes the body. The page
        // must fit the snapshot taken before: HTML and JSON need the copied players, the metrics
        // do not.
        if (request->route == STATUS_ROUTE_PAGE) status_page_html(server->snapshot, &body);
        if (request->route == STATUS_ROUTE_JSON) status_page_json(server->snapshot, &body);
        if (request->route == STATUS_ROUTE_METRICS) status_page_metrics(server->snapshot, &body);
    }
    // Appending to the body sets failed when it goes wrong, so one test after the whole page is
    // enough. The partial page is thrown away and a short text with status 500 takes its place.
    // This has to happen before the head is written, which holds the status, type and length.
    if (body.failed) {
        text_reset(&body);
        status_line = "500 Internal Server Error";
        type = "text/plain; charset=utf-8";
        text_puts(&body, "Out of memory.\n");
    }
    // The connection is closed after each answer, and no-store keeps a status that changes by the
    // second out of caches. The length is that of the final body, error text included.
    text_printf(out,
                "HTTP/1.1 %s\r\nContent-Type: %s\r\nContent-Length: %zu\r\n%sConnection: close\r\n"
                "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n"
                "Content-Security-Policy: default-src 'none'; style-src 'unsafe-inline'\r\n\r\n",
                status_line, type, body.length, allow);
    // For HEAD the page is built in full and then left out, so that Content-Length is the length a
    // GET would have had at that moment. An empty body may have no buffer yet, hence the empty
    // string instead of a null pointer.
    if (!head) text_append(out, body.data ? body.data : "", body.length);
}
