// The three pages: a snapshot of what the others keep, taken when a page is
// asked for, and its HTML, JSON and Prometheus forms.
#include <cinttypes>
#include <cstring>
#include <mutex>
#include <new>

#include "client/client_session.h"
#include "core/server_context.h"
#include "core/timer.h"
#include "monitor/game_server.h"
#include "status/status.h"
#include "update/updater.h"

// How a listed player stands with the client channel.
enum SnapshotClient : uint8_t {
    CLIENT_NONE = 0,      // no bound session
    CLIENT_BOUND = 1,     // a bound session
    CLIENT_PATCHING = 2,  // a bound session that is being sent the client patch
};

// Players without a client are banned after 2 minutes on the game.
constexpr int32_t NO_CLIENT_BAN_AFTER_S = 120;

struct SnapshotPlayer {
    PlayerRecord record;
    uint8_t client;  // SnapshotClient
    bool checks_started;
    uint8_t last_result;    // StatusCheck
    int64_t last_check;     // UTC seconds, 0 for none
    int64_t next_check_in;  // seconds, -1 for none
    int64_t ban_in;         // players without a client: seconds to the ban, -1 for none
    const char* note;       // players without a client: what waits for them
};

struct SnapshotGame {
    char rcon_address[GAME_HOST_SIZE + 8];
    uint8_t link_state;
    int64_t link_since;
    uint32_t players_listed;
    uint32_t clients_bound;
    uint32_t without_client;
    uint32_t commands_waiting;
    uint64_t commands_queued, commands_sent, commands_dropped;
    uint32_t player_count;
    SnapshotPlayer players[MAX_PLAYERS];
};

struct StatusSnapshot {
    int64_t now_utc;
    int64_t start_time;
    uint64_t uptime_s;
    char update_host[64];
    uint16_t update_port;
    bool update_checked;
    int64_t last_check;
    int last_result;
    int64_t last_success;
    uint32_t master_time;
    char publisher_key[17];  // first 16 hex digits, empty for none
    uint16_t client_patch_version;
    uint32_t server_version;
    RefusedModules refused;  // the server modules this server will not install
    uint32_t game_count;
    SnapshotGame games[MAX_GAMES];
    uint32_t decision_count;
    StatusDecisionRecord decisions[STATUS_DECISIONS];  // newest first
    uint32_t pending_sessions;
    uint32_t dropped_addresses;  // whose connections the listener drops
    uint32_t refused_minute[STATUS_REFUSAL_REASONS];
    uint32_t handshakes_failed_minute;
    uint64_t passes;
    uint64_t cpu_per_pass_ns;
    uint64_t cpu_ns;
};

namespace {

const char* const NO_PUBLISHER_KEY = "none: self-updates and client patches are off";
const char* const REFUSAL_NAMES[STATUS_REFUSAL_REASONS] = {"table_full", "address_cap",
                                                             "no_memory"};
const char* const HANDSHAKE_NAMES[HANDSHAKE_RESULTS] = {"bound", "failed"};

// Days from 1970-01-01 to the civil date (proleptic Gregorian), and back.
void civil_from_days(int64_t z, int* y, unsigned* m, unsigned* d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t year = static_cast<int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    *d = doy - (153 * mp + 2) / 5 + 1;
    *m = mp < 10 ? mp + 3 : mp - 9;
    *y = static_cast<int>(year + (*m <= 2));
}

void two_digits(char* at, unsigned v) {
    at[0] = static_cast<char>('0' + v / 10 % 10);
    at[1] = static_cast<char>('0' + v % 10);
}

// "2026-12-26T05:14:06Z" (years 0 to 9999).
void format_time(char out[32], int64_t t) {
    int64_t days = t >= 0 ? t / 86400 : (t - 86399) / 86400;
    int64_t rest = t - days * 86400;
    int y;
    unsigned m, d;
    civil_from_days(days, &y, &m, &d);
    if (y < 0 || y > 9999) y = 0;
    memcpy(out, "0000-00-00T00:00:00Z", 21);
    two_digits(out, static_cast<unsigned>(y / 100));
    two_digits(out + 2, static_cast<unsigned>(y % 100));
    two_digits(out + 5, m);
    two_digits(out + 8, d);
    two_digits(out + 11, static_cast<unsigned>(rest / 3600));
    two_digits(out + 14, static_cast<unsigned>(rest / 60 % 60));
    two_digits(out + 17, static_cast<unsigned>(rest % 60));
}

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
    for (int i = 0; i < 4; i++) {
        if (i) text_append(t, ".", 1);
        text_uint(t, p->ip[i]);
    }
    text_append(t, ":", 1);
    text_int(t, p->client_port);
}

const ClientSession* bound_session(const BoundList* bound, const PlayerRecord* p) {
    for (uint32_t i = 0; i < bound->count; i++) {
        if (bound->user_ids[i] == static_cast<uint32_t>(p->user_id) &&
            bound->won_ids[i] == static_cast<uint32_t>(p->won_id) && !bound->sessions[i]->closed)
            return bound->sessions[i];
    }
    return nullptr;
}

void take_player(const GameServer* game, const BoundList* bound, uint32_t now, SnapshotPlayer* sp) {
    const PlayerRecord* p = &sp->record;
    sp->client = CLIENT_NONE;
    sp->checks_started = false;
    sp->last_result = CHECK_NONE;
    sp->last_check = 0;
    sp->next_check_in = -1;
    sp->ban_in = -1;
    sp->note = "";
    if (const ClientSession* s = bound_session(bound, p)) {
        sp->client = s->patch_transfer_active ? CLIENT_PATCHING : CLIENT_BOUND;
        sp->checks_started = s->checks_started;
        sp->last_result = s->last_check_result;
        sp->last_check = s->last_check_time;
        if (s->next_check_request != 0) {
            int32_t in = clock_diff(s->next_check_request, now);
            sp->next_check_in = in > 0 ? in / 1000 : 0;
        }
        return;
    }
    if (game->hltv_set && strcmp(p->name, game->hltvname) == 0) {
        sp->note = "exempt (HLTV proxy)";
    } else if (!timer_reached(p->restart_deadline, now)) {
        sp->note = "restarting its client";
    } else if (!game->start_grace_over) {
        sp->note = "start grace";
    } else if (p->had_client) {
        sp->note = "kick: played with a client";
    } else {
        int64_t on_game = int64_t{p->hours} * 3600 + int64_t{p->minutes} * 60 + p->seconds;
        sp->ban_in = on_game >= NO_CLIENT_BAN_AFTER_S ? 0 : NO_CLIENT_BAN_AFTER_S - on_game;
        sp->note = "ban";
    }
}

void take_game(ServerContext* ctx, uint32_t index, PlayerRecord* scratch, SnapshotGame* g) {
    GameServer* game = &ctx->games[index];
    const BoundList* bound = &ctx->clients.bound[index];
    const GameMetrics* m = &status_metrics()->game[index];
    const uint32_t now = ctx->now.load();
    snprintf(g->rcon_address, sizeof g->rcon_address, "%s:%u", game->host,
             static_cast<unsigned>(game->port));
    g->link_state = m->link_state.load(std::memory_order_relaxed);
    g->link_since = m->link_since.load(std::memory_order_relaxed);
    g->commands_queued = game->commands_queued.load(std::memory_order_relaxed);
    g->commands_sent = game->commands_sent.load(std::memory_order_relaxed);
    g->commands_dropped = game->commands_dropped.load(std::memory_order_relaxed);
    g->commands_waiting = game->queue_written.load() - game->queue_read.load();
    if (g->commands_waiting > QUEUE_SLOTS) g->commands_waiting = 0;  // caught mid-reset
    g->clients_bound = bound->count;
    uint32_t n = roster_copy(game, scratch);
    g->player_count = 0;
    g->players_listed = 0;
    g->without_client = 0;
    for (uint32_t i = 0; i < n; i++) {
        if (!scratch[i].listed) continue;
        SnapshotPlayer* sp = &g->players[g->player_count++];
        sp->record = scratch[i];
        take_player(game, bound, now, sp);
        g->players_listed++;
        if (sp->client == CLIENT_NONE) g->without_client++;
    }
}

}  // namespace

StatusSnapshot* status_snapshot_create() {
    return new (std::nothrow) StatusSnapshot{};
}

void status_snapshot_free(StatusSnapshot* s) {
    delete s;
}

void status_take_snapshot(ServerContext* ctx, StatusSnapshot* s) {
    StatusMetrics* m = status_metrics();
    s->now_utc = utc_seconds();
    s->start_time = m->start_time;
    s->uptime_s = (tick_ms() - m->start_tick) / 1000u;
    snprintf(s->update_host, sizeof s->update_host, "%s", ctx->settings.update_host);
    s->update_port = ctx->settings.http_port;
    {
        std::lock_guard<std::mutex> hold(m->update.lock);
        s->update_checked = m->update.checked;
        s->last_check = m->update.last_check;
        s->last_result = m->update.last_result;
        s->last_success = m->update.last_success;
        s->master_time = m->update.master_time;
    }
    s->publisher_key[0] = '\0';
    if (ctx->updater && ctx->updater->publisher_key_set)
        snprintf(s->publisher_key, sizeof s->publisher_key, "%.16s",
                 ctx->settings.publisher_key_hex);
    s->client_patch_version = ctx->updater ? ctx->updater->client_patch.version.load() : 0;
    s->server_version = ctx->settings.server_version;
    if (ctx->updater)
        updater_refused_modules(ctx->updater, &s->refused);
    else
        s->refused.count = 0;

    s->game_count = ctx->game_count < MAX_GAMES ? ctx->game_count : MAX_GAMES;
    PlayerRecord scratch[MAX_PLAYERS];
    for (uint32_t i = 0; i < s->game_count; i++) take_game(ctx, i, scratch, &s->games[i]);

    s->decision_count = m->ring_count;
    for (uint32_t i = 0; i < m->ring_count; i++)
        s->decisions[i] = m->ring[(m->ring_next + STATUS_DECISIONS - 1 - i) % STATUS_DECISIONS];

    const uint32_t second = tick_ms() / 1000;
    s->pending_sessions = ctx->clients.pending_count;
    s->dropped_addresses = ctx->clients.dropped_count;
    for (uint32_t r = 0; r < STATUS_REFUSAL_REASONS; r++)
        s->refused_minute[r] = window_sum(&m->refused_minute[r], second);
    s->handshakes_failed_minute = window_sum(&m->handshake_failed_minute, second);
    s->passes = m->loop_passes.load(std::memory_order_relaxed);
    s->cpu_per_pass_ns = status_cpu_per_pass_ns();
    s->cpu_ns = thread_cpu_ns();
}

// ---- HTML ----

namespace {

void html_row(StatusText* t, const char* key, const char* value) {
    text_puts(t, "<tr><th>");
    text_puts(t, key);
    text_puts(t, "</th><td>");
    text_html(t, value);
    text_puts(t, "</td></tr>\n");
}

void html_time_cell(StatusText* t, int64_t when) {
    char time_text[32];
    if (when == 0) {
        text_puts(t, "<td>-</td>");
        return;
    }
    format_time(time_text, when);
    text_puts(t, "<td>");
    text_puts(t, time_text);
    text_puts(t, "</td>");
}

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

}  // namespace

void status_page_html(const StatusSnapshot* s, StatusText* t) {
    char value[128];
    char time_text[32];
    text_puts(t,
              "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n"
              "<meta http-equiv=\"refresh\" content=\"5\">\n"
              "<title>Korvane Server status</title>\n<style>\n"
              "body{font-family:sans-serif;margin:1em 2em;color:#222}\n"
              "table{border-collapse:collapse;margin-bottom:1em}\n"
              "th,td{border:1px solid #bbb;padding:2px 8px;text-align:left;white-space:pre-wrap}\n"
              "th{background:#eee}\n.bad{color:#a00}\n</style></head><body>\n"
              "<h1>Korvane Server</h1>\n<h2>Server</h2>\n<table id=\"server\">\n");
    snprintf(value, sizeof value, "%u", static_cast<unsigned>(s->server_version));
    html_row(t, "Version", value);
    format_time(time_text, s->start_time);
    html_row(t, "Started", time_text);
    snprintf(value, sizeof value, "%" PRIu64 " s", s->uptime_s);
    html_row(t, "Uptime", value);
    snprintf(value, sizeof value, "%s:%u", s->update_host, static_cast<unsigned>(s->update_port));
    html_row(t, "Update server", value);
    if (s->update_checked) {
        format_time(time_text, s->last_check);
        snprintf(value, sizeof value, "%s, result %d (%s)", time_text, s->last_result,
                 status_update_result_name(s->last_result));
    } else {
        snprintf(value, sizeof value, "none yet");
    }
    html_row(t, "Last update check", value);
    snprintf(value, sizeof value, "%u", s->master_time);
    html_row(t, "Master time", value);
    html_row(t, "Publisher key", s->publisher_key[0] ? s->publisher_key : NO_PUBLISHER_KEY);
    snprintf(value, sizeof value, "%u", static_cast<unsigned>(s->client_patch_version));
    html_row(t, "Client patch version", value);
    if (s->refused.count == 0) html_row(t, "Refused server modules", "none");
    for (uint32_t i = 0; i < s->refused.count; i++) {
        const RefusedModule* r = &s->refused.entries[i];
        char refused[REFUSED_REASON_SIZE + REFUSED_DIGEST_SIZE + 64];
        snprintf(refused, sizeof refused, "version %u (SHA-256 %s): %s", static_cast<unsigned>(r->version),
                 r->digest, r->reason);
        html_row(t, "Refused server module", refused);
    }
    text_puts(t, "</table>\n");

    for (uint32_t i = 0; i < s->game_count; i++) {
        const SnapshotGame* g = &s->games[i];
        text_puts(t, "<h2>Game ");
        text_html(t, g->rcon_address);
        text_printf(t, "</h2>\n<table class=\"game\" id=\"game-%u\">\n", i);
        format_time(time_text, g->link_since);
        snprintf(value, sizeof value, "%s since %s", link_text(g->link_state), time_text);
        html_row(t, "Rcon link", value);
        snprintf(value, sizeof value, "%u listed, %u clients bound, %u without a client",
                 g->players_listed, g->clients_bound, g->without_client);
        html_row(t, "Players", value);
        snprintf(value, sizeof value,
                 "%u waiting; %" PRIu64 " queued, %" PRIu64 " sent, %" PRIu64 " dropped",
                 g->commands_waiting, g->commands_queued, g->commands_sent, g->commands_dropped);
        html_row(t, "Commands", value);
        text_puts(t, "</table>\n");
        text_printf(t,
                    "<table class=\"players\" id=\"players-%u\">\n<tr><th>Name</th><th>User id</th>"
                    "<th>WON id</th><th>Address</th><th>Client</th><th>Checks started</th>"
                    "<th>Last check</th><th>Last check at</th><th>Next check in</th>"
                    "<th>Without a client</th></tr>\n",
                    i);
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
            html_time_cell(t, p->last_check);
            if (p->next_check_in >= 0) {
                text_puts(t, "<td>");
                text_int(t, p->next_check_in);
                text_puts(t, " s</td>");
            } else {
                text_puts(t, "<td>-</td>");
            }
            if (p->ban_in >= 0) {
                text_puts(t, "<td class=\"bad\">ban in ");
                text_int(t, p->ban_in);
                text_puts(t, " s</td>");
            } else {
                text_puts(t, "<td>");
                text_puts(t, p->note);
                text_puts(t, "</td>");
            }
            text_puts(t, "</tr>\n");
        }
        text_puts(t, "</table>\n");
    }

    text_puts(t,
              "<h2>Decisions</h2>\n<table id=\"decisions\">\n<tr><th>Time</th><th>Game</th>"
              "<th>Player</th><th>What</th></tr>\n");
    for (uint32_t i = 0; i < s->decision_count; i++) {
        const StatusDecisionRecord* d = &s->decisions[i];
        text_puts(t, "<tr class=\"decision\">");
        html_time_cell(t, d->when);
        text_puts(t, "<td>");
        if (d->game < s->game_count) text_html(t, s->games[d->game].rcon_address);
        text_puts(t, "</td><td class=\"name\">");
        text_html(t, d->name);
        text_printf(t, "</td><td>%s", decision_text(d->kind));
        if (d->detail[0]) {
            text_puts(t, " ");
            text_html(t, d->detail);
        }
        if (d->minutes > 0) text_printf(t, " for %d minute(s)", static_cast<int>(d->minutes));
        text_puts(t, "</td></tr>\n");
    }
    text_puts(t, "</table>\n<h2>Client channel</h2>\n<table id=\"channel\">\n");
    snprintf(value, sizeof value, "%u", s->pending_sessions);
    html_row(t, "Pending sessions", value);
    snprintf(value, sizeof value, "%u table full, %u address cap", s->refused_minute[0],
             s->refused_minute[1]);
    html_row(t, "Refused in the last minute", value);
    snprintf(value, sizeof value, "%u", s->dropped_addresses);
    html_row(t, "Flooding addresses dropped by the listener", value);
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

void json_string(StatusText* t, const char* s) {
    text_puts(t, "\"");
    text_json(t, s);
    text_puts(t, "\"");
}

void json_time(StatusText* t, int64_t when) {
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

void status_page_json(const StatusSnapshot* s, StatusText* t) {
    text_printf(t, "{\"server\":{\"version\":%u,\"start_time\":", static_cast<unsigned>(s->server_version));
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
        text_printf(t, ",\"result\":%d,\"meaning\":\"%s\",\"last_success\":", s->last_result,
                    status_update_result_name(s->last_result));
        json_time(t, s->last_success);
        text_puts(t, "}");
    } else {
        text_puts(t, "null");
    }
    text_printf(t, ",\"master_time\":%u,\"publisher_key\":", s->master_time);
    json_string(t, s->publisher_key[0] ? s->publisher_key : NO_PUBLISHER_KEY);
    text_printf(t, ",\"client_patch_version\":%u,\"refused_modules\":[",
                static_cast<unsigned>(s->client_patch_version));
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
        text_printf(t, ",\"link\":{\"state\":\"%s\",\"since\":", status_link_name(g->link_state));
        json_time(t, g->link_since);
        text_printf(t,
                    "},\"players_listed\":%u,\"clients_bound\":%u,\"players_without_client\":%u,"
                    "\"commands\":{\"waiting\":%u,\"queued\":%" PRIu64 ",\"sent\":%" PRIu64
                    ",\"dropped\":%" PRIu64 "},\"players\":[",
                    g->players_listed, g->clients_bound, g->without_client, g->commands_waiting,
                    g->commands_queued, g->commands_sent, g->commands_dropped);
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
            text_puts(t, "\"}");
        }
        text_puts(t, "]}");
    }
    text_puts(t, "],\n\"decisions\":[");
    for (uint32_t i = 0; i < s->decision_count; i++) {
        const StatusDecisionRecord* d = &s->decisions[i];
        text_puts(t, i ? ",\n{\"time\":" : "\n{\"time\":");
        json_time(t, d->when);
        text_puts(t, ",\"game\":");
        json_string(t, d->game < s->game_count ? s->games[d->game].rcon_address : "");
        text_puts(t, ",\"player\":");
        json_string(t, d->name);
        text_printf(t, ",\"user_id\":%u,\"won_id\":%u,\"what\":\"%s\",\"minutes\":%d,\"detail\":",
                    d->user_id, d->won_id, status_decision_name(d->kind),
                    static_cast<int>(d->minutes));
        json_string(t, d->detail);
        text_puts(t, "}");
    }
    text_printf(t,
                "],\n\"client_channel\":{\"pending_sessions\":%u,\"refused_last_minute\":"
                "{\"table_full\":%u,\"address_cap\":%u},\"handshakes_failed_last_minute\":%u,"
                "\"dropped_addresses\":%u},\n"
                "\"loop\":{\"passes\":%" PRIu64 ",\"cpu_per_pass_seconds\":%.9f}}\n",
                s->pending_sessions, s->refused_minute[0], s->refused_minute[1],
                s->handshakes_failed_minute, s->dropped_addresses, s->passes,
                static_cast<double>(s->cpu_per_pass_ns) / 1e9);
}

// ---- Prometheus text format 0.0.4 ----

namespace {

void metric_head(StatusText* t, const char* name, const char* type, const char* help) {
    text_printf(t, "# HELP %s %s\n# TYPE %s %s\n", name, help, name, type);
}

void game_sample(StatusText* t, const char* name, const SnapshotGame* g, const char* extra,
                 uint64_t value) {
    text_printf(t, "%s{game=\"", name);
    text_label(t, g->rcon_address);
    text_printf(t, "\"%s} %" PRIu64 "\n", extra, value);
}

void counter_by(StatusText* t, const char* name, const char* help, const char* label,
                const char* const* values, const std::atomic<uint64_t>* counts, int n) {
    metric_head(t, name, "counter", help);
    for (int i = 0; i < n; i++)
        text_printf(t, "%s{%s=\"%s\"} %" PRIu64 "\n", name, label, values[i],
                    counts[i].load(std::memory_order_relaxed));
}

}  // namespace

void status_page_metrics(const StatusSnapshot* s, StatusText* t) {
    const StatusMetrics* m = status_metrics();
    metric_head(t, "korvane_build_info", "gauge", "The server's version.");
    text_printf(t, "korvane_build_info{version=\"%u\"} 1\n", static_cast<unsigned>(s->server_version));
    metric_head(t, "korvane_start_time_seconds", "gauge", "When the server started, UTC seconds.");
    text_printf(t, "korvane_start_time_seconds %" PRId64 "\n", s->start_time);
    metric_head(t, "korvane_module_refused", "gauge",
                "1 for each server module version this server refused and will not install.");
    for (uint32_t i = 0; i < s->refused.count; i++)
        text_printf(t, "korvane_module_refused{version=\"%u\"} 1\n",
                    static_cast<unsigned>(s->refused.entries[i].version));
    metric_head(t, "korvane_client_patch_version", "gauge", "Version of the loaded client patch.");
    text_printf(t, "korvane_client_patch_version %u\n",
                static_cast<unsigned>(s->client_patch_version));

    metric_head(t, "korvane_game_link_state", "gauge", "1 for the rcon link's current state.");
    for (uint32_t i = 0; i < s->game_count; i++) {
        for (uint8_t state = STATUS_LINK_CONNECTING; state <= STATUS_LINK_NO_ANSWER; state++) {
            char extra[48];
            snprintf(extra, sizeof extra, ",state=\"%s\"", status_link_name(state));
            game_sample(t, "korvane_game_link_state", &s->games[i], extra,
                        s->games[i].link_state == state ? 1 : 0);
        }
    }
    struct GameGauge {
        const char* name;
        const char* type;
        const char* help;
    };
    const GameGauge gauges[] = {
        {"korvane_game_players", "gauge", "Players the game server lists."},
        {"korvane_game_clients_bound", "gauge", "Anti-cheat clients bound to the game."},
        {"korvane_game_players_without_client", "gauge", "Listed players without a bound client."},
        {"korvane_game_commands_waiting", "gauge", "Commands queued and not yet sent."},
        {"korvane_game_commands_queued_total", "counter", "Commands put in the queue."},
        {"korvane_game_commands_sent_total", "counter", "Commands sent to the game server."},
        {"korvane_game_commands_dropped_total", "counter",
         "Commands dropped: link down or queue full."},
    };
    for (size_t k = 0; k < sizeof gauges / sizeof gauges[0]; k++) {
        metric_head(t, gauges[k].name, gauges[k].type, gauges[k].help);
        for (uint32_t i = 0; i < s->game_count; i++) {
            const SnapshotGame* g = &s->games[i];
            const uint64_t values[] = {g->players_listed,   g->clients_bound,   g->without_client,
                                       g->commands_waiting, g->commands_queued, g->commands_sent,
                                       g->commands_dropped};
            game_sample(t, gauges[k].name, g, "", values[k]);
        }
    }

    metric_head(t, "korvane_pending_sessions", "gauge",
                "Client sessions before their key exchange.");
    text_printf(t, "korvane_pending_sessions %u\n", s->pending_sessions);
    metric_head(t, "korvane_listener_dropped_addresses", "gauge",
                "Flooding addresses whose connections the listener drops.");
    text_printf(t, "korvane_listener_dropped_addresses %u\n", s->dropped_addresses);
    counter_by(t, "korvane_handshakes_total", "Key exchanges by result.", "result", HANDSHAKE_NAMES,
               m->handshakes, HANDSHAKE_RESULTS);
    counter_by(t, "korvane_connections_refused_total", "Client connections refused by reason.",
               "reason", REFUSAL_NAMES, m->refused, STATUS_REFUSAL_REASONS);
    const char* const check_names[] = {"passed", "failed_check", "modified_file", "no_answer"};
    counter_by(t, "korvane_checks_total", "Integrity checks judged, by result.", "result",
               check_names, m->checks + CHECK_PASSED, 4);
    const char* const ban_names[] = {"failed_check", "modified_file", "no_client"};
    counter_by(t, "korvane_bans_total", "Bans by reason.", "reason", ban_names,
               m->decisions + DECISION_BANNED_FAILED_CHECK, 3);
    metric_head(t, "korvane_kicks_total", "counter", "Kicks by reason (every ban kicks too).");
    const struct {
        const char* reason;
        uint8_t kind;
    } kicks[] = {{"failed_check", DECISION_BANNED_FAILED_CHECK},
                 {"modified_file", DECISION_BANNED_MODIFIED_FILE},
                 {"no_client", DECISION_BANNED_NO_CLIENT},
                 {"no_answer", DECISION_KICKED_NO_ANSWER},
                 {"client_left", DECISION_KICKED_CLIENT_LEFT}};
    for (const auto& k : kicks)
        text_printf(t, "korvane_kicks_total{reason=\"%s\"} %" PRIu64 "\n", k.reason,
                    m->decisions[k.kind].load(std::memory_order_relaxed));
    metric_head(t, "korvane_authentications_total", "counter",
                "Passing players announced as authenticated.");
    text_printf(t, "korvane_authentications_total %" PRIu64 "\n",
                m->decisions[DECISION_AUTHENTICATED].load(std::memory_order_relaxed));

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
    const char* const kind_metric[PATCH_KINDS] = {"korvane_module_installs_total",
                                                  "korvane_client_patch_installs_total"};
    const char* const kind_help[PATCH_KINDS] = {"Server modules installed or refused, by result.",
                                                "Client patches installed or refused, by result."};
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
    text_printf(t, "korvane_status_requests_total %" PRIu64 "\n",
                m->status_requests.load(std::memory_order_relaxed));
}

// ---- the response ----

void status_respond(ServerContext* ctx, StatusParseResult parsed, const StatusRequest* request,
                    StatusText* out) {
    text_reset(out);
    status_metrics()->status_requests.fetch_add(1, std::memory_order_relaxed);
    const char* status_line = "200 OK";
    const char* type = "text/plain; charset=utf-8";
    const char* error_body = nullptr;
    bool head = false;
    const char* allow = "";
    switch (parsed) {
        case STATUS_PARSE_OK:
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
            allow = "Allow: GET, HEAD\r\n";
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
    StatusText& body = server->body;
    text_reset(&body);
    if (error_body) {
        text_puts(&body, error_body);
    } else {
        status_take_snapshot(ctx, server->snapshot);
        if (request->route == STATUS_ROUTE_PAGE) status_page_html(server->snapshot, &body);
        if (request->route == STATUS_ROUTE_JSON) status_page_json(server->snapshot, &body);
        if (request->route == STATUS_ROUTE_METRICS) status_page_metrics(server->snapshot, &body);
    }
    if (body.failed) {
        text_reset(&body);
        status_line = "500 Internal Server Error";
        type = "text/plain; charset=utf-8";
        text_puts(&body, "Out of memory.\n");
    }
    text_printf(out,
                "HTTP/1.1 %s\r\nContent-Type: %s\r\nContent-Length: %zu\r\n%sConnection: close\r\n"
                "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n"
                "Content-Security-Policy: default-src 'none'; style-src 'unsafe-inline'\r\n\r\n",
                status_line, type, body.length, allow);
    if (!head) text_append(out, body.data ? body.data : "", body.length);
}
