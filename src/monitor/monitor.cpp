// Monitor threads and lifecycle: starting a game, the thread's loop, the
// monitor's part of the per-game step of the main loop, and closing a game
// at shutdown.
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include "core/log.h"
#include "core/timer.h"
#include "monitor/game_server.h"

namespace {

constexpr int PORT_ATTEMPTS = 9;
// Local rcon ports are chosen from 2001 to 2999.
constexpr int LOCAL_PORT_BASE = 2001;
constexpr int LOCAL_PORT_SPAN = 999;
constexpr uint32_t THREAD_START_DELAY_MS = 2000;
// After refused logins the pause grows up to 5 minutes (rcon.cpp).
constexpr uint32_t LONGEST_LOGIN_PAUSE_MS = 300000;
constexpr uint32_t TURN_MS = 100;
constexpr uint32_t COMMAND_PAUSE_MS = 10;
// Stop requests are polled every 100 ms, 256 times: at most 25.6 s.
constexpr int STOP_POLLS = 256;
constexpr uint32_t STOP_POLL_MS = 100;

void copy_text(char* out, size_t size, const char* text) { snprintf(out, size, "%s", text); }

}  // namespace

bool start_monitor(GameServer* game, const char* host, uint16_t port, const char* password) {
    copy_text(game->host, sizeof game->host, host);
    copy_text(game->password, sizeof game->password, password);
    game->port = port;
    game->link_phase.store(PHASE_LOGGED_OUT);
    game->next_enforcement = timer_after(game->now->load(), FIRST_ENFORCEMENT_DELAY_MS);

    bool bound = false;
    for (int attempt = 0; attempt < PORT_ATTEMPTS && !bound; attempt++) {
        int local = LOCAL_PORT_BASE + rand() % LOCAL_PORT_SPAN;
        bound = open_rcon_socket(game, static_cast<uint16_t>(local));
    }
    if (!bound) return false;

    if (!queue_allocate(game)) {
        log_message("Error: Could not allocate the command queue\n");
        close_rcon_socket(game);
        return false;
    }

    try {
        game->thread_handle = std::thread(monitor_thread, game);
        game->thread_started = true;
    } catch (const std::system_error&) {
        // The game stays configured without a link: nothing is accepted,
        // commands are dropped, no enforcement runs.
        log_message("Error: Could not create thread\n");
    }
    return true;
}

void monitor_thread(GameServer* game) {
    if (monitor_sleep(game, THREAD_START_DELAY_MS)) {
        while (monitor_step(game)) {
        }
    }
    game->thread_state.store(THREAD_ENDED);
}

bool monitor_step(GameServer* game) {
    if (game->thread_state.load() != THREAD_RUNNING) return false;
    // The pause may have been set on the startup clock, before the master time.
    if (!timer_pause_over(game->next_link_attempt, game->now->load(), LONGEST_LOGIN_PAUSE_MS)) {
        monitor_sleep(game, TURN_MS);
        return true;
    }
    if (link_wants_login(game)) {
        // Each login goes out with a fresh challenge; an old one is never
        // tried again. Only a refusal met while logged in keeps the
        // acceptance (enforcement on) until this login confirms it.
        link_login_due(game);
        if (connect_rcon(game)) {
            // Their replies would come after commands queued behind them
            // (a kick judged while the link was down): a player already
            // dealt with would be listed again.
            queue_fresh_login(game);
        } else if (game->thread_state.load() == THREAD_RUNNING) {
            link_login_failed(game);
        }
        monitor_sleep(game, TURN_MS);
        return true;
    }
    if (run_next_command(game)) {
        monitor_sleep(game, COMMAND_PAUSE_MS);
    } else {
        monitor_sleep(game, TURN_MS);
    }
    monitor_sleep(game, TURN_MS);
    return true;
}

bool game_step(GameServer* game, BoundList* bound) {
    if (!game->rcon_accepted.load()) return false;
    enforcement_pass(game, bound);
    return true;
}

void monitor_rebase_timers(GameServer* game, int32_t jump) {
    if (jump == 0) return;
    game->next_enforcement = timer_shift(game->next_enforcement, jump);
    std::lock_guard<std::mutex> hold(game->roster_lock);
    for (uint32_t i = 0; i < game->player_count; i++) {
        PlayerRecord* p = &game->players[i];
        if (p->in_use) p->restart_deadline = timer_shift(p->restart_deadline, jump);
    }
}

void request_monitor_stop(GameServer* game) {
    if (!game->thread_started) return;
    // Only a running thread is asked: one that has ended keeps saying so.
    uint8_t running = THREAD_RUNNING;
    game->thread_state.compare_exchange_strong(running, THREAD_STOP_REQUESTED);
}

void stop_monitor(GameServer* game) {
    if (game->thread_started) {
        request_monitor_stop(game);
        bool ended = false;
        for (int poll = 0; poll < STOP_POLLS && !ended; poll++) {
            ended = game->thread_state.load() == THREAD_ENDED;
            if (!ended) sleep_ms(STOP_POLL_MS);
        }
        if (!ended) log_message("Game: Error closing thread\n");
        // A thread still inside an exchange is waited for: it uses this
        // record, its socket and the context's clock until it ends.
        game->thread_handle.join();
        game->thread_started = false;
    }
    close_rcon_socket(game);
    queue_release(game);
    secure_wipe(game->password, sizeof game->password);
}
