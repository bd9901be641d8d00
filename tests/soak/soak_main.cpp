// korvane-soak [MINUTES]: the real server, in this process on the scaled
// clock, against 8 game-server doubles, the update-server double and a
// population of anti-cheat client doubles that join, play, leave and come
// back; some cheat, send modified files, answer late or never, or open with
// garbage on the wire, and a few players have no client at all. Runs for
// MINUTES of real time (default 2), hours of server time.
//
// Afterwards it checks, from the doubles' own records (the commands each
// game double received, the packets each client double received, the lines
// of "korvane.log"), that every decision is accounted for: every cheater,
// modified file and clientless player banned and kicked exactly once with
// his report-log line, every silent client kicked once without a ban, every
// honest player authenticated and never kicked or banned. It prints the
// resident memory once a server minute and fails when it grows after the
// warm-up, and measures the main loop's CPU per pass with the thread's CPU
// clock around every pass, against the budget.
//
// Settings from the environment: KORVANE_SOAK_SCALE (time scale, default
// 30), KORVANE_SOAK_SEED (default 1), KORVANE_SOAK_BUDGET_US (CPU per pass,
// default 200), KORVANE_SOAK_WARMUP_MIN (server minutes, default 20).
//
// Threads: the server's main thread (startup, passes, shutdown), one driver
// thread per game that plays its players and their clients, and this
// program's main thread, which samples memory and CPU and judges at the end.
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "client/client_session.h"
#include "core/server_context.h"
#include "crypto/bytes.h"
#include "sim/client_double.h"
#include "sim/e2e_world.h"
#include "sim/game_server_double.h"
#include "sim/test_support.h"

namespace {

constexpr int GAME_COUNT = 8;
constexpr int CLIENT_AGENTS = 500;  // KORVANE_SOAK_CLIENTS may change it
constexpr int CLIENTLESS_PER_GAME = 4;
// At most this many players on one game double (the server watches 64).
constexpr int GAME_PLAYER_LIMIT = 60;
constexpr int BAN_ID_MINUTES = 3, BAN_DLL_MINUTES = 4, BAN_MDL_MINUTES = 2, BAN_NOCLIENT_MINUTES = 1;
// A driver looks at its players and sockets every 30 ms of server time.
constexpr uint32_t DRIVER_TICK_MS = 30;
// A session is judged only once it has had time for its first verdict:
// checks start at the next enforcement pass (5 s), the first request goes
// out 30 s later and is judged 60 s after that.
constexpr uint32_t VERDICT_WINDOW_MS = 200000;
// A player who should be kicked and still plays after this is a failure.
constexpr uint32_t PUNISH_LIMIT_MS = 15 * 60000;
constexpr uint32_t MINUTE_MS = 60000;
// The population arrives over the first 15 server minutes. Every key offer
// queues a users refresh on every game, and a game runs about 3.5 rcon
// commands a second, so a faster arrival fills the command queues.
constexpr uint32_t RAMP_MS = 15 * MINUTE_MS;

enum Kind {
    HONEST,        // answers every check at once, clean
    LATE,          // answers clean 35-50 s after each request (the server waits 60 s)
    SILENT,        // never answers a check
    CHEATER,       // reports a failed integrity check
    MODIFIED_DLL,  // reports a wrong client.dll checksum
    MODIFIED_MDL,  // reports a wrong player.mdl checksum
    WIRE,          // opens with garbage on the wire, then connects as an honest client
    CLIENTLESS,    // plays without a client
    KIND_COUNT,
};
const char* const kKindNames[KIND_COUNT] = {"honest",       "late",         "silent", "cheater",
                                            "modified dll", "modified mdl", "wire",   "no client"};

bool kind_is_clean(Kind k) { return k == HONEST || k == LATE || k == WIRE; }
bool kind_is_banned(Kind k) { return k == CHEATER || k == MODIFIED_DLL || k == MODIFIED_MDL || k == CLIENTLESS; }

// One stay of a player on a game, as the doubles saw it.
struct Stay {
    int game = 0;
    int agent = 0;
    Kind kind = HONEST;
    uint32_t user_id = 0;
    uint32_t won_id = 0;
    std::string name;
    uint32_t joined = 0, bound = 0, left = 0;  // driver clock; 0: not (yet)
    bool over = false;                         // left the game (kicked or by himself)
    int auth = 0, kicks = 0, bans = 0, ban_minutes = -1;
    int cheat_says = 0, modified_says = 0, timeout_says = 0, hints = 0, clientless_says = 0;
    int verdict_packets = 0, left_packets = 0;
    std::vector<uint32_t> kick_times;  // when the game double received each kick
    std::string ban_text;  // the say text that must also be in the report log
    std::vector<std::string> odd;  // anything the stay should not have seen
};

enum ClientStep {
    CLIENT_NONE,
    CLIENT_WAIT_OFFER,        // connected, waiting for the server's key offer
    CLIENT_WAIT_SESSION_KEY,  // key offer sent
    CLIENT_ESTABLISHED,       // session key and joined sent
};

struct Agent {
    int index = 0;
    Kind kind = HONEST;
    bool clientless_pool = false;
    uint32_t won_id = 0;
    std::string name;
    bool in_game = false;
    int stay = -1;  // index into the driver's stays
    uint32_t next_join = 0;
    uint32_t leave_at = 0;
    uint32_t connect_at = 0;
    uint32_t close_at = 0;  // close the client then (after leaving)
    bool garbage_sent = false;
    ClientDouble client;
    ClientStep step = CLIENT_NONE;
    uint32_t reply_at = 0;
    bool reply_due = false;
};

struct Figures {
    std::mutex lock;
    std::vector<uint32_t> pass_cpu_us;  // since the last sample
    uint64_t passes = 0;
};

struct Soak {
    uint32_t scale = 30;
    uint32_t seed = 1;
    uint32_t budget_us = 200;
    uint32_t warmup_min = 15;
    int clients = CLIENT_AGENTS;
    double minutes = 2;
    E2eWorld world;
    std::atomic<bool> server_ready{false};
    std::atomic<bool> server_stop{false};
    std::atomic<bool> drivers_stop{false};
    std::atomic<int> server_code{0};
    Figures figures;
    std::vector<uint32_t> checksums;  // client.dll, player.mdl
};

// ---- the server's log ----

bool ends_with_newline(const char* text) {
    size_t n = strlen(text);
    return n > 0 && text[n - 1] == '\n';
}

std::mutex g_log_lock;
std::map<std::string, int> g_log_counts;  // lines of interest
std::vector<std::string> g_log_tail;      // the last lines, for a failure report
FILE* g_log_file = nullptr;               // every line, when KORVANE_SOAK_LOG names a file

int soak_log(const char* text) {
    std::lock_guard<std::mutex> hold(g_log_lock);
    if (g_log_file) fprintf(g_log_file, "%u %s%s", tick_ms(), text, ends_with_newline(text) ? "" : "\n");
    static const char* const watched[] = {"Internal error", "Game: Command queue full",
                                          "Client: Send socket error", "Error", "Game full",
                                          "hack attempt", "Init finished"};
    for (const char* w : watched)
        if (strstr(text, w)) g_log_counts[w]++;
    g_log_tail.emplace_back(text);
    if (g_log_tail.size() > 200) g_log_tail.erase(g_log_tail.begin(), g_log_tail.begin() + 100);
    return 0;
}

int log_count(const char* what) {
    std::lock_guard<std::mutex> hold(g_log_lock);
    auto it = g_log_counts.find(what);
    return it == g_log_counts.end() ? 0 : it->second;
}

// ---- the server's main thread ----

uint64_t thread_cpu_ns() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

void server_thread(Soak* s) {
    log_set_callback(soak_log);
    ServerContext* ctx = server_context_create();
    ctx->settings = s->world.settings;
    int code = server_startup(ctx);
    if (code == 0) s->server_ready.store(true);
    while (code == 0 && !s->server_stop.load()) {
        uint64_t before = thread_cpu_ns();
        code = server_step(ctx);  // the pass and its 60 ms sleep, which costs no CPU
        uint64_t spent = thread_cpu_ns() - before;
        std::lock_guard<std::mutex> hold(s->figures.lock);
        s->figures.pass_cpu_us.push_back(static_cast<uint32_t>(spent / 1000));
        s->figures.passes++;
    }
    server_shutdown(ctx);
    server_context_free(ctx);
    s->server_code.store(code);
}

// ---- one game's players and their clients ----

struct Driver {
    Soak* soak = nullptr;
    int game = 0;
    GameServerDouble* double_ = nullptr;
    std::mt19937 rng;
    std::vector<std::unique_ptr<Agent>> agents;
    // Stays still open or recently over; judged and dropped two minutes after
    // they end, so that the soak's own records do not grow with the run.
    std::map<int, Stay> stays;
    int next_stay = 0;
    std::map<uint32_t, int> stay_of_user;    // user id -> stay
    std::map<uint32_t, int> agent_of_won;    // WON id -> agent
    std::map<std::string, int> agent_of_name;
    uint32_t next_user_id = 1;
    uint32_t start = 0;  // driver clock at the start
    std::atomic<int> bound{0};  // established clients, for the curve
    std::vector<std::string> unknown_commands;
    // An announcement longer than a game server says in one go arrives as
    // several say commands in a row: their texts, joined so far.
    std::string say_pending;
    struct Tally* tally = nullptr;
    int garbage_connections = 0, handshakes = 0, handshake_failures = 0;

    uint32_t uniform(uint32_t lo, uint32_t hi) {
        return std::uniform_int_distribution<uint32_t>(lo, hi)(rng);
    }
};

Kind draw_kind(Driver* d) {
    uint32_t r = d->uniform(0, 99);
    if (r < 55) return HONEST;
    if (r < 65) return LATE;
    if (r < 71) return SILENT;
    if (r < 78) return CHEATER;
    if (r < 84) return MODIFIED_DLL;
    if (r < 90) return MODIFIED_MDL;
    return WIRE;
}

int online_count(const Driver* d) {
    int n = 0;
    for (const auto& a : d->agents) n += a->in_game;
    return n;
}

void publish_players(Driver* d, uint32_t now) {
    std::vector<DoublePlayer> players;
    for (const auto& a : d->agents) {
        if (!a->in_game) continue;
        const Stay& st = d->stays.at(a->stay);
        DoublePlayer p;
        p.slot = a->index + 1;
        p.name = a->name;
        p.user_id = st.user_id;
        p.won_id = st.won_id;
        p.frags = 0;
        p.connected_seconds = (now - st.joined) / 1000;
        p.ping = 30;
        p.loss = 0;
        // The client doubles connect from loopback: the roster must agree.
        p.address = "127.0.0.1:" + std::to_string(27005 + a->index);
        players.push_back(p);
    }
    double_set_players(d->double_, players);
}

void close_client(Agent* a) {
    if (a->client.socket != INVALID_SOCKET_HANDLE) client_double_close(&a->client);
    a->step = CLIENT_NONE;
    a->reply_due = false;
    a->client.raw.clear();
    a->client.established = false;
}

void join(Driver* d, Agent* a, uint32_t now) {
    Stay st;
    st.game = d->game;
    st.agent = a->index;
    st.kind = a->clientless_pool ? CLIENTLESS : draw_kind(d);
    st.user_id = d->next_user_id++;
    st.won_id = a->won_id;
    st.name = a->name;
    st.joined = now;
    a->kind = st.kind;
    a->stay = d->next_stay++;
    d->stay_of_user[st.user_id] = a->stay;
    d->stays[a->stay] = st;
    a->in_game = true;
    a->garbage_sent = false;
    // Clean players leave by themselves; the others stay until they are kicked.
    a->leave_at = kind_is_clean(st.kind) ? now + d->uniform(5 * MINUTE_MS, 25 * MINUTE_MS)
                                         : now + PUNISH_LIMIT_MS;
    a->connect_at = st.kind == CLIENTLESS ? 0 : now + d->uniform(500, 15000);
    a->close_at = 0;
}

// The player is gone from the game (he left, or the game kicked him).
void leave(Driver* d, Agent* a, uint32_t now, bool kicked) {
    Stay& st = d->stays.at(a->stay);
    a->in_game = false;
    st.over = true;
    st.left = now;
    uint32_t offline = d->uniform(MINUTE_MS, 6 * MINUTE_MS);
    if (st.bans > 0 && st.ban_minutes > 0) offline += static_cast<uint32_t>(st.ban_minutes) * MINUTE_MS;
    a->next_join = now + offline;
    if (kicked) {
        // The verdict packet went out before the kick: read it, then go.
        DoublePacket p;
        while (a->step == CLIENT_ESTABLISHED && client_double_read(&a->client, &p, 0)) {
            if (p.id == PKT_VERDICT && p.bytes.size() >= 5 && p.bytes[4] != VERDICT_LEFT)
                st.verdict_packets++;
        }
        close_client(a);
    } else if (a->step != CLIENT_NONE) {
        // The client notices the game is over: on the server's "left" verdict
        // or at the latest 15 s later.
        a->close_at = now + 15000;
    }
}

Stay* find_stay(Driver* d, int index) {
    auto it = d->stays.find(index);
    return it == d->stays.end() ? nullptr : &it->second;
}

Stay* stay_by_name(Driver* d, const std::string& name) {
    auto it = d->agent_of_name.find(name);
    if (it == d->agent_of_name.end()) return nullptr;
    Agent* a = d->agents[it->second].get();
    return find_stay(d, a->stay);
}

bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

void take_say(Driver* d, const std::string& text) {
    size_t at;
    Stay* st = nullptr;
    if (ends_with(text, " has been Korvane authenticated")) {
        st = stay_by_name(d, text.substr(0, text.size() - 31));
        if (st) st->auth++;
    } else if (text.rfind("(BETA) ", 0) == 0 && (at = text.find(" is a possible cheater (ID #")) != std::string::npos) {
        st = stay_by_name(d, text.substr(7, at - 7));
        if (st) {
            st->cheat_says++;
            st->ban_text = text;
        }
    } else if ((at = text.find(" is using a modified ")) != std::string::npos && ends_with(text, " - kicking")) {
        st = stay_by_name(d, text.substr(0, at));
        if (st) {
            st->modified_says++;
            st->ban_text = text;
            bool mdl = text.find("modified mdl (player.mdl)") != std::string::npos;
            bool dll = text.find("modified dll (client.dll)") != std::string::npos;
            if (!(st->kind == MODIFIED_MDL ? mdl : dll)) st->odd.push_back("wrong file named: " + text);
        }
    } else if (ends_with(text, " packet timeout")) {
        st = stay_by_name(d, text.substr(0, text.size() - 15));
        if (st) st->timeout_says++;
    } else if ((at = text.find(": Please download client @ ")) != std::string::npos) {
        st = stay_by_name(d, text.substr(0, at));
        if (st) st->hints++;
    } else if ((at = text.find(" has no Korvane client and will be kicked for ")) != std::string::npos) {
        st = stay_by_name(d, text.substr(0, at));
        if (st) st->clientless_says++;
    }
    if (!st) d->unknown_commands.push_back("say " + text);
}

// Every announcement ends in one of these (the hint with its address).
bool announcement_complete(const std::string& text, const std::string& last_piece) {
    for (const char* end : {" has been Korvane authenticated", " - kicking", " packet timeout",
                            " minute(s)"})
        if (ends_with(text, end)) return true;
    return text.find(": Please download client @ ") != std::string::npos &&
           last_piece.find("://") != std::string::npos;
}

void take_commands(Driver* d, uint32_t now) {
    for (const std::string& c : double_take_commands(d->double_)) {
        unsigned a = 0, b = 0;
        char tail[16] = "";
        if (c.rfind("say ", 0) == 0) {
            const std::string piece = c.substr(4);
            d->say_pending += (d->say_pending.empty() ? "" : " ") + piece;
            if (announcement_complete(d->say_pending, piece)) {
                take_say(d, d->say_pending);
                d->say_pending.clear();
            }
            continue;
        }
        if (!d->say_pending.empty()) {
            take_say(d, d->say_pending);  // cut short: reported as unknown
            d->say_pending.clear();
        }
        if (sscanf(c.c_str(), "kick #%u", &a) == 1) {
            auto it = d->stay_of_user.find(a);
            Stay* found = it == d->stay_of_user.end() ? nullptr : find_stay(d, it->second);
            if (!found) {
                d->unknown_commands.push_back(c);
                continue;
            }
            Stay& st = *found;
            st.kicks++;
            st.kick_times.push_back(now);
            Agent* agent = d->agents[st.agent].get();
            // The game server drops a kicked player at once.
            if (agent->in_game && agent->stay == it->second) {
                leave(d, agent, now, true);
                publish_players(d, now);
            }
        } else if (sscanf(c.c_str(), "banid %u %u %15s", &a, &b, tail) == 3) {
            auto it = d->agent_of_won.find(b);
            Stay* found = it == d->agent_of_won.end() ? nullptr : find_stay(d, d->agents[it->second]->stay);
            if (!found) {
                d->unknown_commands.push_back(c);
                continue;
            }
            Stay& st = *found;
            st.bans++;
            st.ban_minutes = static_cast<int>(a);
        } else {
            d->unknown_commands.push_back(c);
        }
    }
}

void answer_check(Driver* d, Agent* a) {
    CheckAnswer answer = ANSWER_CLEAN;
    uint32_t bad = 0;
    if (a->kind == CHEATER) {
        answer = ANSWER_FAILING_CHECK;
        bad = d->uniform(0, 5);
    } else if (a->kind == MODIFIED_DLL) {
        answer = ANSWER_MODIFIED_FILE;
        bad = 0;
    } else if (a->kind == MODIFIED_MDL) {
        answer = ANSWER_MODIFIED_FILE;
        bad = 1;
    }
    std::vector<uint8_t> reply = client_double_check_reply(&a->client, answer, bad);
    client_double_send_raw(&a->client, reply.data(), reply.size());
}

bool readable(Agent* a) {
    uint8_t ready = 0;
    return net_poll(&a->client.socket, 1, &ready, nullptr, 0) > 0 && ready;
}

void step_client(Driver* d, Agent* a, uint32_t now) {
    Stay* st = find_stay(d, a->stay);
    if (a->close_at != 0 && now >= a->close_at) {
        close_client(a);
        a->close_at = 0;
        return;
    }
    if (a->step == CLIENT_NONE) {
        if (!a->in_game || a->connect_at == 0 || now < a->connect_at) return;
        client_double_init(&a->client, st->user_id, st->won_id);
        a->client.checksums = d->soak->checksums;
        a->client.raw.clear();
        a->client.established = false;
        if (!client_double_connect(&a->client, d->soak->world.settings.client_port)) {
            d->handshake_failures++;
            a->connect_at = now + 2000;
            return;
        }
        a->step = CLIENT_WAIT_OFFER;
        a->connect_at = 0;
        return;
    }
    if (a->step == CLIENT_WAIT_OFFER) {
        if (!readable(a)) return;
        if (!client_double_read_key_offer(&a->client)) {
            d->handshake_failures++;
            close_client(a);
            a->connect_at = now + 2000;
            return;
        }
        if (a->kind == WIRE && !a->garbage_sent) {
            // Garbage instead of a key offer, then gone; the real client follows.
            uint8_t junk[48];
            for (uint8_t& b : junk) b = static_cast<uint8_t>(d->uniform(0, 255));
            client_double_send_raw(&a->client, junk, sizeof junk);
            a->garbage_sent = true;
            d->garbage_connections++;
            close_client(a);
            a->connect_at = now + 2000;
            return;
        }
        std::vector<uint8_t> offer = client_double_key_offer(&a->client);
        client_double_send_raw(&a->client, offer.data(), offer.size());
        a->step = CLIENT_WAIT_SESSION_KEY;
        return;
    }
    if (a->step == CLIENT_WAIT_SESSION_KEY) {
        if (!readable(a)) return;
        if (!client_double_read_session_key(&a->client)) {
            d->handshake_failures++;
            close_client(a);
            a->connect_at = now + 2000;
            return;
        }
        std::vector<uint8_t> bytes = client_double_session_key(&a->client);
        client_double_enter_established(&a->client);
        std::vector<uint8_t> joined = client_double_enciphered(&a->client, PKT_JOINED, {});
        bytes.insert(bytes.end(), joined.begin(), joined.end());
        client_double_send_raw(&a->client, bytes.data(), bytes.size());
        a->step = CLIENT_ESTABLISHED;
        d->handshakes++;
        if (st && st->bound == 0) st->bound = now;
        return;
    }
    // Established: answer checks as the kind does, note verdicts.
    if (a->reply_due && now >= a->reply_at) {
        a->reply_due = false;
        answer_check(d, a);
    }
    if (!readable(a)) return;
    DoublePacket p;
    while (client_double_read(&a->client, &p, 0)) {
        if (p.id == PKT_CHECK && client_double_take_check_request(&a->client, p)) {
            if (a->kind == SILENT) continue;
            a->reply_due = true;
            a->reply_at = now + (a->kind == LATE ? d->uniform(35000, 50000) : d->uniform(100, 3000));
        } else if (p.id == PKT_VERDICT && p.bytes.size() >= 5) {
            if (!st) continue;
            if (p.bytes[4] == VERDICT_LEFT) {
                st->left_packets++;
                if (!a->in_game) {
                    close_client(a);
                    a->close_at = 0;
                    return;
                }
            } else {
                st->verdict_packets++;
            }
        }
    }
    // Still readable with nothing left to read: the server closed the connection.
    if (client_double_closed_by_peer(&a->client, 0)) {
        close_client(a);
        a->close_at = 0;
    }
}

void retire_stays(Driver* d, uint32_t now, bool all);

void driver_run(Driver* d) {
    Soak* s = d->soak;
    uint32_t last_publish = 0;
    uint32_t last_retire = 0;
    while (!s->drivers_stop.load()) {
        uint32_t now = tick_ms();
        take_commands(d, now);
        for (auto& ap : d->agents) {
            Agent* a = ap.get();
            if (!a->in_game && a->next_join != 0 && now >= a->next_join) {
                if (online_count(d) < GAME_PLAYER_LIMIT) {
                    join(d, a, now);
                } else {
                    a->next_join = now + 30000;
                }
            } else if (a->in_game && now >= a->leave_at) {
                if (!kind_is_clean(a->kind)) d->stays.at(a->stay).odd.push_back("still playing after 15 minutes");
                leave(d, a, now, false);
            }
            step_client(d, a, now);
        }
        int established = 0;
        for (auto& ap : d->agents) established += ap->step == CLIENT_ESTABLISHED;
        d->bound.store(established);
        if (now - last_retire >= 5000) {
            retire_stays(d, now, false);
            last_retire = now;
        }
        if (now - last_publish >= 500) {
            publish_players(d, now);
            last_publish = now;
        }
        sleep_ms(DRIVER_TICK_MS);
    }
    take_commands(d, tick_ms());
}

// ---- judging ----

// What the judged stays came to; failures kept whole up to a cap.
constexpr size_t FAILURES_KEPT = 500;
struct Tally {
    int stays[KIND_COUNT] = {};
    int judged[KIND_COUNT] = {};
    int passed[KIND_COUNT] = {};
    size_t failure_count = 0;
    std::vector<std::string> failures;
    std::map<std::string, int> expected_report;  // report-log line (without time) -> count
    void fail(const std::string& why) {
        if (failures.size() < FAILURES_KEPT) failures.push_back(why);
        failure_count++;
    }
};

std::string describe(const Stay& st) {
    char text[512];
    snprintf(text, sizeof text,
             "game %d %s \"%s\" user %u won %u (%s): joined %u bound %u left %u; auth %d kicks %d "
             "bans %d (%d min) cheat %d modified %d timeout %d hint %d noclient %d verdicts %d",
             st.game, kKindNames[st.kind], st.name.c_str(), st.user_id, st.won_id,
             st.over ? "over" : "playing", st.joined, st.bound, st.left, st.auth, st.kicks, st.bans,
             st.ban_minutes, st.cheat_says, st.modified_says, st.timeout_says, st.hints,
             st.clientless_says, st.verdict_packets);
    std::string out = text;
    if (st.kicks > 1) {
        out += "; kicks received at";
        for (uint32_t t : st.kick_times) out += " " + std::to_string(t);
    }
    return out;
}

int expected_ban_minutes(Kind k) {
    switch (k) {
        case CHEATER: return BAN_ID_MINUTES;
        case MODIFIED_DLL: return BAN_DLL_MINUTES;
        case MODIFIED_MDL: return BAN_MDL_MINUTES;
        case CLIENTLESS: return BAN_NOCLIENT_MINUTES;
        default: return -1;
    }
}

// One stay: empty when everything it saw is what its kind must see.
std::string judge(const Stay& st, uint32_t now, bool* judged) {
    std::string why;
    auto fail = [&why](const std::string& w) { why += (why.empty() ? "" : "; ") + w; };
    for (const std::string& o : st.odd) fail(o);
    if (st.kicks > 1) fail("kicked more than once");
    if (st.bans > 1) fail("banned more than once");
    uint32_t end = st.over ? st.left : now;
    *judged = false;
    if (kind_is_clean(st.kind)) {
        if (st.kicks || st.bans || st.cheat_says || st.modified_says || st.timeout_says || st.clientless_says)
            fail("an honest player was punished");
        if (st.hints) fail("an honest player was told to download the client");
        if (st.bound == 0 && end - st.joined >= 60000) fail("an honest client never bound");
        if (st.bound != 0 && end - st.bound >= VERDICT_WINDOW_MS) {
            *judged = true;
            if (st.auth == 0) fail("an honest player was never authenticated");
        }
        return why;
    }
    // The others must have been dealt with; a stay still too young is not judged.
    if (!st.over && now - st.joined < PUNISH_LIMIT_MS) {
        if (st.kicks || st.bans) fail("kicked or banned but still listed");
        return why;
    }
    *judged = true;
    if (st.kicks != 1) fail("not kicked exactly once");
    if (st.auth) fail("authenticated");
    if (kind_is_banned(st.kind)) {
        if (st.bans != 1) fail("not banned exactly once");
        if (st.ban_minutes != expected_ban_minutes(st.kind)) fail("wrong ban time");
    } else if (st.bans) {
        fail("banned for not answering");
    }
    switch (st.kind) {
        case SILENT:
            if (st.timeout_says != 1) fail("no packet-timeout announcement");
            break;
        case CHEATER:
            if (st.cheat_says != 1) fail("no cheater announcement");
            break;
        case MODIFIED_DLL:
        case MODIFIED_MDL:
            if (st.modified_says != 1) fail("no modified-file announcement");
            break;
        case CLIENTLESS:
            if (st.hints != 1) fail("not told once where to get the client");
            if (st.clientless_says != 1) fail("no no-client announcement");
            break;
        default:
            break;
    }
    if (st.kind != CLIENTLESS && st.verdict_packets < 1) fail("the client got no verdict");
    return why;
}

// Judges the stays that ended two minutes ago (all of them at the end of
// the run) into the tally and forgets them.
void retire_stays(Driver* d, uint32_t now, bool all) {
    Tally* t = d->tally;
    for (auto it = d->stays.begin(); it != d->stays.end();) {
        const Stay& st = it->second;
        if (!all && !(st.over && now - st.left >= 120000)) {
            ++it;
            continue;
        }
        t->stays[st.kind]++;
        bool judged = false;
        std::string why = judge(st, now, &judged);
        if (judged) t->judged[st.kind]++;
        if (judged && why.empty()) t->passed[st.kind]++;
        if (!why.empty()) t->fail(why + ": " + describe(st));
        if (!st.ban_text.empty() && st.kind != CLIENTLESS) {
            char key[400];
            snprintf(key, sizeof key, "\"%s\" (%u) 127.0.0.1 - %s", st.name.c_str(), st.won_id,
                     st.ban_text.c_str());
            t->expected_report[key]++;
        }
        auto user = d->stay_of_user.find(st.user_id);
        if (user != d->stay_of_user.end() && user->second == it->first) d->stay_of_user.erase(user);
        it = d->stays.erase(it);
    }
}

// The report log: one line per ban verdict of a client, "name" (won) address - text.
std::map<std::string, int> read_report_log(std::vector<std::string>* malformed) {
    std::map<std::string, int> lines;
    std::string text = read_file("korvane.log");
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        at = end + 1;
        size_t q = line.find("] \"");
        if (line.empty() || line[0] != '[' || q == std::string::npos) {
            malformed->push_back(line);
            continue;
        }
        lines[line.substr(q + 2)]++;
    }
    return lines;
}

uint64_t resident_bytes() {
    FILE* f = fopen("/proc/self/statm", "r");
    if (!f) return 0;
    unsigned long size = 0, resident = 0;
    if (fscanf(f, "%lu %lu", &size, &resident) != 2) resident = 0;
    fclose(f);
    return static_cast<uint64_t>(resident) * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

uint32_t percentile(std::vector<uint32_t> v, double q) {
    if (v.empty()) return 0;
    size_t i = static_cast<size_t>(q * static_cast<double>(v.size() - 1));
    std::nth_element(v.begin(), v.begin() + static_cast<long>(i), v.end());
    return v[i];
}

uint32_t env_number(const char* name, uint32_t fallback) {
    const char* v = getenv(name);
    return v && *v ? static_cast<uint32_t>(strtoul(v, nullptr, 10)) : fallback;
}

struct Sample {
    uint32_t minute;
    uint64_t rss;
    uint64_t passes;
    uint32_t mean_us, p50_us, p95_us, max_us;
    int bound;
    double rcon_per_second;  // datagrams each game double received, per server second
};

}  // namespace

int main(int argc, char** argv) {
    Soak soak;
    Soak* s = &soak;
    if (argc > 1) s->minutes = atof(argv[1]);
    if (s->minutes <= 0) s->minutes = 2;
    s->scale = env_number("KORVANE_SOAK_SCALE", 30);
    s->seed = env_number("KORVANE_SOAK_SEED", 1);
    s->budget_us = env_number("KORVANE_SOAK_BUDGET_US", 200);
    s->warmup_min = env_number("KORVANE_SOAK_WARMUP_MIN", 20);
    s->clients = static_cast<int>(env_number("KORVANE_SOAK_CLIENTS", CLIENT_AGENTS));

    char here[4096];
    std::string findings_path = getcwd(here, sizeof here) ? std::string(here) + "/soak-findings.txt" : "";
    if (const char* path = getenv("KORVANE_SOAK_LOG")) g_log_file = fopen(path, "w");
    ScratchDir dir;
    std::string module = read_file(std::string(KORVANE_SOURCE_DIR) +
                                   "/tests/crypto/fixtures/module_base10000000.dll");
    if (module.empty()) {
        fprintf(stderr, "soak: the PE fixture is missing\n");
        return 2;
    }
    write_file("client.dll", module);
    std::string model(5000, '\0');
    for (size_t i = 0; i < model.size(); i++) model[i] = static_cast<char>(i * 13 + 7);
    write_file("player.mdl", model);
    uint32_t dll_sum = 0, mdl_sum = 0;
    if (!module_checksum("client.dll", &dll_sum) || !sparse_file_checksum("player.mdl", &mdl_sum)) {
        fprintf(stderr, "soak: cannot compute the file checksums\n");
        return 2;
    }
    s->checksums = {dll_sum, mdl_sum};

    if (!e2e_world_open(&s->world, GAME_COUNT, s->scale)) {
        fprintf(stderr, "soak: a double did not start\n");
        return 2;
    }
    update_double_set_list(s->world.updates, "time=3600000\n");
    std::string cfg = "; written by the soak\n";
    char bans[160];
    snprintf(bans, sizeof bans,
             "chkpath .\nchkdll client.dll\nchkmdl player.mdl\nbantime_id %d\nbantime_dll %d\n"
             "bantime_mdl %d\nbantime_noclient %d\n",
             BAN_ID_MINUTES, BAN_DLL_MINUTES, BAN_MDL_MINUTES, BAN_NOCLIENT_MINUTES);
    for (int g = 0; g < GAME_COUNT; g++) cfg += e2e_game_section(&s->world, g, bans);
    write_file("korvanesv.cfg", cfg);

    printf("soak: %.1f min real at time scale %u (%.0f min of server time), %d games, %d client "
           "agents, %d players without a client, seed %u\n",
           s->minutes, s->scale, s->minutes * s->scale, GAME_COUNT, s->clients,
           GAME_COUNT * CLIENTLESS_PER_GAME, s->seed);
    fflush(stdout);

    std::thread server(server_thread, s);
    uint32_t wait_start = tick_ms();
    while (!s->server_ready.load() && tick_ms() - wait_start < 600000) sleep_ms(100);
    if (!s->server_ready.load()) {
        fprintf(stderr, "soak: the server did not start\n");
        s->server_stop.store(true);
        server.join();
        e2e_world_close(&s->world);
        return 1;
    }

    // The population: agents spread over the games, joining over the ramp.
    std::vector<std::unique_ptr<Driver>> drivers;
    std::vector<std::unique_ptr<Tally>> tallies;
    for (int g = 0; g < GAME_COUNT; g++) {
        auto d = std::make_unique<Driver>();
        tallies.push_back(std::make_unique<Tally>());
        d->tally = tallies.back().get();
        d->soak = s;
        d->game = g;
        d->double_ = s->world.games[g].get();
        d->rng.seed(s->seed * 7919u + static_cast<uint32_t>(g));
        d->start = tick_ms();
        drivers.push_back(std::move(d));
    }
    for (int i = 0; i < s->clients + GAME_COUNT * CLIENTLESS_PER_GAME; i++) {
        Driver* d = drivers[static_cast<size_t>(i % GAME_COUNT)].get();
        auto a = std::make_unique<Agent>();
        a->index = static_cast<int>(d->agents.size());
        a->clientless_pool = i >= s->clients;
        a->won_id = 200000u + static_cast<uint32_t>(i);
        a->name = "g" + std::to_string(d->game) + (a->clientless_pool ? "n" : "p") + std::to_string(a->index);
        a->next_join = d->start + d->uniform(0, RAMP_MS);
        d->agent_of_won[a->won_id] = a->index;
        d->agent_of_name[a->name] = a->index;
        d->agents.push_back(std::move(a));
    }
    std::vector<std::thread> driver_threads;
    for (auto& d : drivers) driver_threads.emplace_back(driver_run, d.get());

    // One sample a server minute.
    std::vector<Sample> samples;
    uint32_t start = tick_ms();
    uint32_t total_ms = static_cast<uint32_t>(s->minutes * 60000.0 * s->scale);
    printf("%6s %10s %8s %9s %8s %8s %8s %6s %7s\n", "minute", "rss(KiB)", "passes", "cpu-mean",
           "p50", "p95", "max", "bound", "rcon/s");
    int last_requests = 0;
    for (uint32_t minute = 1; minute * MINUTE_MS <= total_ms; minute++) {
        while (tick_ms() - start < minute * MINUTE_MS) sleep_ms(200);
        std::vector<uint32_t> cpu;
        uint64_t passes;
        {
            std::lock_guard<std::mutex> hold(s->figures.lock);
            cpu.swap(s->figures.pass_cpu_us);
            passes = s->figures.passes;
        }
        Sample smp{};
        smp.minute = minute;
        smp.rss = resident_bytes();
        smp.passes = passes;
        uint64_t sum = 0;
        for (uint32_t c : cpu) sum += c;
        smp.mean_us = cpu.empty() ? 0 : static_cast<uint32_t>(sum / cpu.size());
        smp.p50_us = percentile(cpu, 0.5);
        smp.p95_us = percentile(cpu, 0.95);
        smp.max_us = cpu.empty() ? 0 : *std::max_element(cpu.begin(), cpu.end());
        int bound = 0;
        for (auto& d : drivers) bound += d->bound.load();
        smp.bound = bound;
        int requests = 0;
        for (auto& g : s->world.games) requests += double_requests(g.get());
        smp.rcon_per_second = (requests - last_requests) / 60.0 / GAME_COUNT;
        last_requests = requests;
        samples.push_back(smp);
        printf("%6u %10llu %8llu %8uus %6uus %6uus %6uus %6d %7.2f\n", smp.minute,
               static_cast<unsigned long long>(smp.rss / 1024), static_cast<unsigned long long>(smp.passes),
               smp.mean_us, smp.p50_us, smp.p95_us, smp.max_us, smp.bound, smp.rcon_per_second);
        fflush(stdout);
    }

    s->drivers_stop.store(true);
    for (auto& t : driver_threads) t.join();
    uint32_t now = tick_ms();
    s->server_stop.store(true);
    server.join();
    for (auto& d : drivers) take_commands(d.get(), now);

    // ---- the checks ----
    Tally v;
    std::vector<std::string> unknown;
    int handshakes = 0, handshake_failures = 0, garbage = 0;
    for (auto& d : drivers) {
        handshakes += d->handshakes;
        handshake_failures += d->handshake_failures;
        garbage += d->garbage_connections;
        for (const std::string& c : d->unknown_commands)
            unknown.push_back("game " + std::to_string(d->game) + ": " + c);
        retire_stays(d.get(), now, true);
        const Tally& t = *d->tally;
        for (int k = 0; k < KIND_COUNT; k++) {
            v.stays[k] += t.stays[k];
            v.judged[k] += t.judged[k];
            v.passed[k] += t.passed[k];
        }
        for (const std::string& f : t.failures) v.fail(f);
        v.failure_count += t.failure_count - t.failures.size();
        for (const auto& [line, n] : t.expected_report) v.expected_report[line] += n;
    }
    std::map<std::string, int>& expected_report = v.expected_report;
    std::vector<std::string> malformed;
    std::map<std::string, int> report = read_report_log(&malformed);
    int report_lines = 0, report_missing = 0, report_extra = 0;
    for (const auto& [line, n] : report) report_lines += n;
    for (const auto& [line, n] : expected_report) {
        int have = report.count(line) ? report[line] : 0;
        if (have < n) {
            report_missing += n - have;
            v.fail("report-log line missing: " + line);
        }
    }
    for (const auto& [line, n] : report) {
        int want = expected_report.count(line) ? expected_report[line] : 0;
        if (n > want) {
            report_extra += n - want;
            v.fail("report-log line without its ban: " + line);
        }
    }
    for (const std::string& m : malformed) v.fail("malformed report-log line: " + m);
    for (const std::string& u : unknown) v.fail("command no player accounts for: " + u);
    // What the server's own log shows goes first: it often explains the rest.
    std::vector<std::string> log_findings;
    for (const char* what : {"Internal error", "Game: Command queue full", "Game full", "hack attempt"})
        if (log_count(what) > 0)
            log_findings.push_back(std::string("server log: ") + std::to_string(log_count(what)) +
                                   " line(s) with \"" + what + "\"");
    v.failures.insert(v.failures.begin(), log_findings.begin(), log_findings.end());
    v.failure_count += log_findings.size();

    printf("\n%-14s %7s %7s %7s\n", "kind", "stays", "judged", "passed");
    for (int k = 0; k < KIND_COUNT; k++)
        printf("%-14s %7d %7d %7d\n", kKindNames[k], v.stays[k], v.judged[k], v.passed[k]);
    printf("handshakes %d, failed handshakes %d, garbage connections %d, report-log lines %d "
           "(expected %zu distinct, missing %d, extra %d)\n",
           handshakes, handshake_failures, garbage, report_lines, expected_report.size(),
           report_missing, report_extra);

    // Memory: flat after the warm-up.
    bool memory_ok = true;
    std::vector<Sample> after;
    for (const Sample& smp : samples)
        if (smp.minute > s->warmup_min) after.push_back(smp);
    if (after.size() >= 4) {
        uint64_t base = after[0].rss, top = 0;
        for (const Sample& smp : after) top = std::max(top, smp.rss);
        uint64_t last = after.back().rss;
        uint64_t allowed = std::max<uint64_t>(2u << 20, base / 20);
        printf("memory after warm-up (minute %u on): first %llu KiB, highest %llu KiB, last %llu KiB "
               "(allowed growth %llu KiB)\n",
               s->warmup_min, static_cast<unsigned long long>(base / 1024),
               static_cast<unsigned long long>(top / 1024), static_cast<unsigned long long>(last / 1024),
               static_cast<unsigned long long>(allowed / 1024));
        if (top > base + allowed) {
            memory_ok = false;
            v.fail("resident memory grew after the warm-up by " +
                                 std::to_string((top - base) / 1024) + " KiB");
        }
    } else {
        printf("memory: run too short for a curve after a %u-minute warm-up\n", s->warmup_min);
    }
    // CPU per pass over the whole run after the warm-up.
    uint64_t cpu_sum = 0, cpu_passes = 0;
    uint32_t worst_p95 = 0;
    uint64_t prev_passes = 0;
    for (const Sample& smp : samples) {
        uint64_t n = smp.passes - prev_passes;
        prev_passes = smp.passes;
        if (smp.minute <= s->warmup_min) continue;
        cpu_sum += static_cast<uint64_t>(smp.mean_us) * n;
        cpu_passes += n;
        worst_p95 = std::max(worst_p95, smp.p95_us);
    }
    uint32_t cpu_mean = cpu_passes ? static_cast<uint32_t>(cpu_sum / cpu_passes) : 0;
    printf("main-loop CPU per pass after warm-up: mean %u us over %llu passes, worst minute's 95th "
           "percentile %u us (budget %u us for the mean)\n",
           cpu_mean, static_cast<unsigned long long>(cpu_passes), worst_p95, s->budget_us);
    if (cpu_passes && cpu_mean > s->budget_us)
        v.fail("main-loop CPU per pass " + std::to_string(cpu_mean) + " us, over the budget of " +
                             std::to_string(s->budget_us) + " us");
    if (s->server_code.load() != 0)
        v.fail("the server's loop ended with code " + std::to_string(s->server_code.load()));
    (void)memory_ok;

    e2e_world_close(&s->world);
    if (v.failure_count > 0) {
        printf("\nFAILED: %zu finding(s)%s\n", v.failure_count,
               v.failure_count > v.failures.size() ? " (the first ones kept)" : "");
        if (FILE* f = findings_path.empty() ? nullptr : fopen(findings_path.c_str(), "w")) {
            for (const std::string& finding : v.failures) fprintf(f, "%s\n", finding.c_str());
            fclose(f);
            printf("every finding: %s\n", findings_path.c_str());
        }
        size_t shown = 0;
        for (const std::string& f : v.failures) {
            if (shown++ == 40) {
                printf("  ... and %zu more\n", v.failure_count - 40);
                break;
            }
            printf("  %s\n", f.c_str());
        }
        std::lock_guard<std::mutex> hold(g_log_lock);
        printf("last lines of the server's log:\n");
        size_t from = g_log_tail.size() > 30 ? g_log_tail.size() - 30 : 0;
        for (size_t i = from; i < g_log_tail.size(); i++) printf("  | %s", g_log_tail[i].c_str());
        return 1;
    }
    printf("\nsoak passed\n");
    return 0;
}
