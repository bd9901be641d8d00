// Startup, one pass of the main loop, and shutdown.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "client/client_session.h"
#include "core/activity.h"
#include "core/server_context.h"
#include "core/timer.h"
#include "monitor/game_server.h"
#include "status/status_link.h"
#include "update/updater.h"

namespace {

constexpr uint32_t INITIAL_CLOCK_OFFSET = 10000;  // keeps now away from 0, the "off" timer
constexpr uint32_t LOOP_SLEEP_MS = 60;
const char* const CONFIG_FILE_NAME = "korvanesv.cfg";


// While startup waits for the update server's first answer, the main thread
// serves the status page (and nothing else: no client is accepted before
// the loop). A stop request of a test or the demo ends the wait.
bool serve_while_waiting(void* arg) {
    ServerContext* ctx = static_cast<ServerContext*>(arg);
    if (ctx->stop_request && ctx->stop_request->load() != 0) return false;
    if (ctx->status) {
        poll_ready(ctx);
        status_step(ctx);
    }
    sleep_ms(UPDATER_WAIT_STEP_MS);
    return true;
}

void fill_check_table(CheckTable* checks) {
    checks->count = 6;
    for (int i = 0; i < 6; i++) {
        checks->ids[i] = static_cast<uint32_t>(i + 1);
        checks->expected[i] = 0;
    }
}

}  // namespace

// What the server was built with, which no configuration can change: an
// administrator reads here where it updates from and whether it can.
void log_build_settings(const ServerSettings* s) {
    if (s->publisher_key_hex[0] != '\0')
        log_message("Build: update server %s:%u, client port %u, download address %s, publisher key %.16s\n",
                    s->update_host, s->http_port, s->client_port, s->download_url,
                    s->publisher_key_hex);
    else
        log_message("Build: update server %s:%u, client port %u, download address %s, no publisher "
                    "key: self-updates and client patches are off\n",
                    s->update_host, s->http_port, s->client_port, s->download_url);
}

void server_set_clock(ServerContext* ctx, uint32_t elapsed) {
    const uint32_t offset = ctx->clock_offset.load();
    const int32_t jump = clock_diff(offset, ctx->timers_offset);
    if (jump != 0) {
        client_table_rebase_timers(ctx->clients, jump);
        for (uint32_t i = 0; i < ctx->game_count; i++) monitor_rebase_timers(&ctx->games[i], jump);
        // The start of the client-less kicks' grace is a moment of the clock too.
        ctx->ready_time.store(ctx->ready_time.load() + static_cast<uint32_t>(jump));
        ctx->timers_offset = offset;
    }
    ctx->now.store(elapsed + offset);
}

void server_update_clock(ServerContext* ctx) {
    server_set_clock(ctx, tick_ms() - ctx->start_tick);
}

int server_startup(ServerContext* ctx) {
    ctx->clients->listen_socket = INVALID_SOCKET_HANDLE;
    status_metrics_reset();
    log_message("Welcome to Korvane Server [version: %d]\n", static_cast<int>(ctx->settings.server_version));
    log_build_settings(&ctx->settings);

    ctx->start_tick = tick_ms();
    ctx->clock_offset.store(INITIAL_CLOCK_OFFSET);
    ctx->timers_offset = INITIAL_CLOCK_OFFSET;
    ctx->now.store(INITIAL_CLOCK_OFFSET);
    // Only the choice of each game's local rcon port uses this generator.
    srand(ctx->start_tick);

    ctx->updater = updater_create(&ctx->now, &ctx->clock_offset, &ctx->settings);
    if (!ctx->updater) return 2;
    fill_check_table(&ctx->checks);

    if (!config_load(&ctx->config, CONFIG_FILE_NAME)) {
        char folder[512];
        current_folder(folder, sizeof folder);
        log_message("can't open config file %s in %s: %s\n", CONFIG_FILE_NAME, folder,
                    ctx->config.open_error);
        return 2;
    }
    if (ctx->config.refused) return 2;

    if (!open_listener(ctx, ctx->settings.client_port)) return 2;
    // The page is optional: one that cannot be opened is said, and the
    // server protects its games all the same.
    if (ctx->config.status_set) status_open(ctx);

    if (!parse_games(ctx)) {
        log_message("Error: Parsing game entries failed\n");
        return 2;
    }

    // A missing client patch is logged and fetched later by the updater.
    read_client_patch(ctx->updater);
    // Blocks until the update server has given the master time; the page
    // answers meanwhile and says what startup waits for.
    status_startup_wait(true);
    const bool started = updater_start(ctx->updater, serve_while_waiting, ctx);
    status_startup_wait(false);
    if (!started) {
        const int stop = ctx->stop_request ? ctx->stop_request->load() : 0;
        return stop != 0 ? stop : 2;
    }

    // The first master time replaces the startup clock. Nothing is live on
    // that clock but the monitors' pauses, which end as timer_pause_over
    // says, so no timer moves: the master time becomes the timers' base.
    const uint32_t master_time = ctx->clock_offset.load();
    ctx->timers_offset = master_time;
    ctx->now.store(tick_ms() - ctx->start_tick + master_time);
    ctx->ready_time.store(ctx->now.load());

    // A patch downloaded during startup is installed before anyone is served.
    int installed = install_pending(ctx->updater);
    if (installed != 0) return installed;

    // The server's key pair, made anew at every start; its error code is the
    // code initialize returns.
    RsaResult key_result = rsa_generate_keys(&ctx->server_public_key, &ctx->server_private_key,
                                             RSA_SERVER_KEY_BITS, 1);
    if (key_result != RSA_OK) return static_cast<int>(key_result);

    log_message("Init finished\n");
    status_set_phase(STATUS_PHASE_ENFORCING);
    return 0;
}

void games_step(ServerContext* ctx) {
    const uint32_t now = ctx->now.load();
    for (uint32_t i = 0; i < ctx->game_count; i++) {
        GameServer* game = &ctx->games[i];
        BoundList* bound = &ctx->clients->bound[i];
        remove_closed_clients(bound);
        poll_clients(bound);
        if (game->rcon_accepted.load()) supervise_clients(bound, now);
        game_step(game, bound);
    }
}

ReadySet* loop_ready_set(ServerContext* ctx) {
    if (!ctx->ready_set) ctx->ready_set = ready_set_create();
    return ctx->ready_set;
}

void loop_ready_close(ServerContext* ctx) {
    ready_set_destroy(ctx->ready_set);
    ctx->ready_set = nullptr;
}

void poll_ready(ServerContext* ctx) {
    client_ready_begin(ctx->clients);
    ctx->last_ready_count = 0;
    // The pause has just found every socket quiet.
    if (ctx->idle_after_pause) {
        ctx->idle_after_pause = false;
        return;
    }
    if (!ctx->ready_set) return;
    ReadyEvent events[READY_SET_CAPACITY];
    int n = ready_set_poll(ctx->ready_set, events, static_cast<int>(READY_SET_CAPACITY));
    ctx->last_ready_count = n > 0 ? n : 0;
    for (int i = 0; i < n; i++) {
        // A failed socket is handed over too: its room's read reports the error.
        if (!events[i].readable && !events[i].failed) continue;
        const uint64_t value = ready_tag_value(events[i].tag);
        switch (ready_tag_room(events[i].tag)) {
            case READY_ROOM_CLIENT:
                client_note_ready(ctx->clients, value, events[i].readable != 0);
                break;
            case READY_ROOM_STATUS:
                status_note_ready(ctx->status, value);
                break;
            default:
                break;
        }
    }
}

void wait_between_passes(ServerContext* ctx, uint32_t ms) {
    ctx->idle_after_pause = false;
    // While sockets talk, the plain pause: a wait that ends at their next
    // byte would wake the loop twice a pass.
    if (!ctx->ready_set || ctx->last_ready_count != 0) {
        sleep_ms(ms);
        return;
    }
    const uint32_t started = tick_ms();
    ReadyEvent first;
    int n = ready_set_wait(ctx->ready_set, &first, 1, ms);
    if (n == 0) {
        ctx->idle_after_pause = true;
        return;
    }
    uint32_t spent = tick_ms() - started;
    if (spent < ms) sleep_ms(ms - spent);
}

void server_pass(ServerContext* ctx) {
    poll_ready(ctx);
    // Accepting follows the pending sessions' pass: the slots that bound or
    // closed in it take this pass's newcomers, not the next's.
    poll_pending(ctx);
    sweep_pending(ctx);
    accept_client(ctx);
    games_step(ctx);
    status_step(ctx);
}

int server_step(ServerContext* ctx) {
    server_update_clock(ctx);
    server_pass(ctx);
    status_loop_pass(tick_ms());
    int installed = install_pending(ctx->updater);
    if (installed != 0) return installed;
    wait_between_passes(ctx, LOOP_SLEEP_MS);
    return 0;
}

void server_shutdown(ServerContext* ctx) {
    status_set_phase(STATUS_PHASE_STOPPING);
    status_close(ctx);
    close_listener(ctx);
    pending_release_all(ctx);
    // Every monitor thread is asked first, so that they all end together.
    for (uint32_t i = 0; i < ctx->game_count; i++) request_monitor_stop(&ctx->games[i]);
    if (ctx->updater) updater_stop(ctx->updater);
    for (uint32_t i = 0; i < ctx->game_count; i++) {
        release_clients(&ctx->clients->bound[i]);
        stop_monitor(&ctx->games[i]);
    }
    close_client_table(ctx);
    session_release_scratch();
    delete[] ctx->games;
    ctx->games = nullptr;
    ctx->game_count = 0;
    config_free(&ctx->config);
    secure_wipe(&ctx->server_private_key, sizeof ctx->server_private_key);
    // The update thread has been joined: nothing it uses is still in use.
    updater_destroy(ctx->updater);
    ctx->updater = nullptr;
}

int run_server(LogCallback log, const ServerSettings* settings) {
    return run_server_until(log, settings, nullptr);
}

int run_server_until(LogCallback log, const ServerSettings* settings,
                     const std::atomic<int>* stop_code) {
    log_set_callback(log);
    platform_set_time_scale(settings->time_scale);
    ServerContext* ctx = server_context_create();
    if (!ctx) return 2;
    ctx->settings = *settings;
    if (ctx->settings.server_version == 0) ctx->settings.server_version = SERVER_VERSION;
    ctx->stop_request = stop_code;
    int code = server_startup(ctx);
    while (code == 0) {
        code = server_step(ctx);
        if (code == 0 && stop_code) code = stop_code->load();
    }
    server_shutdown(ctx);
    server_context_free(ctx);
    return code;
}

ServerContext* server_context_create() {
    ServerContext* ctx = new (std::nothrow) ServerContext{};
    if (!ctx) return nullptr;
    ctx->clients = new (std::nothrow) ClientTable{};
    if (!ctx->clients) {
        delete ctx;
        return nullptr;
    }
    return ctx;
}

void server_context_free(ServerContext* ctx) {
    if (!ctx) return;
    delete ctx->clients;
    delete ctx;
}

bool parse_accepted_checksums(const char* text, uint32_t out[MAX_ACCEPTED_CHECKSUMS],
                              int* count_out) {
    *count_out = 0;
    const char* p = text;
    while (*p) {
        while (*p == ' ') p++;
        if (*p == '\0') break;
        if (*count_out == MAX_ACCEPTED_CHECKSUMS) return false;
        char* end = nullptr;
        errno = 0;
        unsigned long long v = strtoull(p, &end, 0);
        if (end == p || errno != 0 || v > 0xFFFFFFFFull || *p == '-') return false;
        out[(*count_out)++] = static_cast<uint32_t>(v);
        p = end;
        while (*p == ' ') p++;
        if (*p == ';') {
            p++;
        } else if (*p != '\0') {
            return false;
        }
    }
    return true;
}
