// The record of what happened: the counts the sites bump, the decisions
// ring, the channel's minute windows, the loop samples and the update record.
#include "core/activity.h"

#include <cstdio>
#include <cstring>

#include "core/timer.h"
#include "platform/platform.h"

// Holds one process-wide StatusMetrics object that the status_ functions update and the page
// reads. Status_metrics_reset must run before games are registered with status_metrics_set_game,
// because it empties the game table; later calls find a game's counters by looking its pointer up
// there. Simple totals are atomics and the update record has its own mutex, while the decisions
// ring, hour buckets, admission counts and loop samples are plain fields changed without a lock,
// so their callers must share a thread. Most counts start from zero at a reset, but install counts
// are reloaded from a file that each install rewrites.
const char* const STATUS_INSTALLS_FILE = "korvane-installs.txt";

namespace {

StatusMetrics g_metrics;
const char* const INSTALLS_FILE_TEMP = "korvane-installs.tmp";
// Indexed by patch kind, so the order must follow the kind numbers. The names are also the first
// word of each line in the installs file: renaming one orphans the counts saved under it.
const char* const PATCH_KIND_NAMES[PATCH_KINDS] = {"module", "client_patch"};

// The bucket of the last hour for `minute`, begun afresh when it last held
// a minute an hour or more ago.
MinuteBucket* hour_bucket(StatusMetrics* m, uint32_t minute) {
    MinuteBucket* b = &m->hour[minute % STATUS_HOUR_MINUTES];
    // Minutes that lie STATUS_HOUR_MINUTES apart share a slot, and the stored minute tells which
    // of them it holds. Callers must fetch the bucket anew for each count, since a kept pointer
    // may later stand for another minute.
    if (b->minute != minute) *b = MinuteBucket{minute, 0, 0, 0, 0, 0};
    return b;
}

// Numbered from the tick clock, with the same divisor as status_loop_pass, so that events and loop
// passes of one minute land in the same bucket.
uint32_t tick_minute() {
    return tick_ms() / STATUS_MINUTE_MS;
}

// "module installed 3" lines; anything else in the file is passed over, a
// count is never read past its line.
void read_install_counts(StatusMetrics* m) {
    FILE* f = fopen(STATUS_INSTALLS_FILE, "rb");
    // With no file yet, the zeros stored by the reset stand.
    if (!f) return;
    // One byte more than is read, for the terminator that strchr and sscanf rely on.
    char text[STATUS_INSTALLS_FILE_MAX + 1];
    size_t n = fread(text, 1, STATUS_INSTALLS_FILE_MAX, f);
    fclose(f);
    text[n] = '\0';
    for (char* line = text; line && *line;) {
        char* next = strchr(line, '\n');
        if (next) *next++ = '\0';
        char kind[32], result[32];
        unsigned long long count = 0;
        // The width 31 leaves room for the terminator in the 32-byte arrays. All three fields must
        // convert: "module installed 3" stores 3 under module and INSTALL_DONE, while "module
        // installed" yields 2 and is passed over. If a pair occurs twice, the later line wins.
        if (sscanf(line, "%31s %31s %llu", kind, result, &count) == 3) {
            for (int k = 0; k < PATCH_KINDS; k++) {
                if (strcmp(kind, PATCH_KIND_NAMES[k]) != 0) continue;
                for (uint8_t r = 0; r < INSTALL_RESULTS; r++)
                    if (strcmp(result, status_install_name(r)) == 0) m->installs[k][r].store(count);
            }
        }
        line = next;
    }
}

// Writes the whole table to a temporary file and swaps it in only when every step succeeded, so a
// failed write leaves the previous counts in place.
void write_install_counts(const StatusMetrics* m) {
    FILE* f = fopen(INSTALLS_FILE_TEMP, "wb");
    if (!f) return;
    bool ok = true;
    for (int k = 0; k < PATCH_KINDS; k++)
        for (uint8_t r = 0; r < INSTALL_RESULTS; r++)
            ok = fprintf(f, "%s %s %llu\n", PATCH_KIND_NAMES[k], status_install_name(r),
                         static_cast<unsigned long long>(m->installs[k][r].load())) > 0 && ok;
    // The fclose comes first in the expression so that the file is closed even after a failed
    // line. Its result counts too, because buffered text may reach the disk only here.
    ok = fclose(f) == 0 && ok;
    if (ok) file_replace(INSTALLS_FILE_TEMP, STATUS_INSTALLS_FILE);
}

// Gives null for a null or unregistered game, so callers must test the result.
GameMetrics* game_metrics(const GameServer* game) {
    int index = status_game_index(game);
    return index < 0 ? nullptr : &g_metrics.game[index];
}

uint32_t tick_second() {
    return tick_ms() / 1000;
}

// Cuts the text to fit and always terminates it; null gives an empty string. The size must be at
// least 1, or size - 1 wraps. With size 4, "abcdef" becomes "abc".
void copy_text(char* out, size_t size, const char* text) {
    size_t n = text ? strnlen(text, size - 1) : 0;
    if (n) memcpy(out, text, n);
    out[n] = '\0';
}

// Once the ring is full, sample_next points at the oldest sample, which the new one overwrites.
void push_sample(StatusMetrics* m, uint32_t tick, uint64_t passes, uint64_t cpu_ns) {
    LoopSample* s = &m->samples[m->sample_next];
    s->tick = tick;
    s->passes = passes;
    s->cpu_ns = cpu_ns;
    m->sample_next = (m->sample_next + 1) % STATUS_LOOP_SAMPLES;
    if (m->sample_count < STATUS_LOOP_SAMPLES) m->sample_count++;
}

// Back 0 is the newest sample; back must stay below sample_count. Adding the ring size first keeps
// the unsigned sum from going below zero: with 4 slots and sample_next 0, back 0 gives (0 + 4 - 1
// - 0) % 4 = 3.
const LoopSample* sample_back(const StatusMetrics* m, uint32_t back) {
    return &m->samples[(m->sample_next + STATUS_LOOP_SAMPLES - 1 - back) % STATUS_LOOP_SAMPLES];
}

// Rolls the admission minute over when due. A minute with nothing in it is
// a complete minute of zeros; a clock that went back starts the minute again.
void admission_tick(AdmissionCounts* c, uint32_t now) {
    const int32_t age = clock_diff(now, c->minute_start);
    if (age >= 0 && age < static_cast<int32_t>(STATUS_MINUTE_MS)) return;
    // The running counts become the last minute's only if exactly one boundary was passed. After
    // two or more, the minute just before now saw no events, so its figures are zero.
    const bool just_one = age >= static_cast<int32_t>(STATUS_MINUTE_MS) &&
                          age < static_cast<int32_t>(2 * STATUS_MINUTE_MS);
    for (uint32_t i = 0; i < STATUS_REFUSAL_REASONS; i++) {
        c->last_refused[i] = just_one ? c->refused[i] : 0;
        c->refused[i] = 0;
    }
    for (uint32_t i = 0; i < STATUS_HANDSHAKE_FAILURES; i++) {
        c->last_failed[i] = just_one ? c->failed[i] : 0;
        c->failed[i] = 0;
    }
    c->last_bound = just_one ? c->bound : 0;
    c->bound = 0;
    // Keeps the minutes on their original grid instead of restarting at the event. With a minute
    // of 60000 ms begun at 0, now = 70000 gives 70000 - 10000 = 60000.
    c->minute_start = age >= 0 ? now - static_cast<uint32_t>(age) % STATUS_MINUTE_MS : now;
}

}  // namespace

StatusMetrics* status_metrics() {
    return &g_metrics;
}

void status_metrics_set_game(uint32_t index, const GameServer* game) {
    if (index >= MAX_CONFIG_SECTIONS) return;
    g_metrics.games[index] = game;
    // Indexes may arrive in any order. A gap below game_count stays null, which status_game_index
    // never matches because it turns null away first.
    if (index >= g_metrics.game_count) g_metrics.game_count = index + 1;
}

void status_metrics_reset() {
    StatusMetrics* m = &g_metrics;
    for (const GameServer*& g : m->games) g = nullptr;
    m->game_count = 0;
    m->start_time = utc_seconds();
    m->start_tick = tick_ms();
    m->start_tick_wide = tick_ms_wide();
    m->phase.store(STATUS_PHASE_STARTING);
    for (GameMetrics& g : m->game) {
        g.link_state.store(STATUS_LINK_CONNECTING);
        g.link_since.store(m->start_time);
        g.status_empty.store(false);
    }
    for (auto& game : m->game_checks)
        for (auto& c : game) c.store(0);
    for (auto& game : m->game_decisions)
        for (auto& c : game) c.store(0);
    m->admission = AdmissionCounts{};
    for (auto& c : m->checks) c.store(0);
    for (auto& c : m->decisions) c.store(0);
    for (auto& c : m->update_checks) c.store(0);
    for (auto& kind : m->installs)
        for (auto& c : kind) c.store(0);
    // Must follow the zeroing above: the file sets just the pairs it names, and the rest have to
    // be zero already.
    read_install_counts(m);
    m->report_lines_written.store(0);
    m->report_lines_failed.store(0);
    m->status_requests.store(0);
    m->loop_passes.store(0);
    memset(m->refused_minute, 0, sizeof m->refused_minute);
    memset(&m->handshake_failed_minute, 0, sizeof m->handshake_failed_minute);
    memset(m->ring, 0, sizeof m->ring);
    m->ring_next = m->ring_count = 0;
    memset(m->samples, 0, sizeof m->samples);
    m->sample_next = m->sample_count = 0;
    // A baseline of zero passes, so that the first page has a sample to measure from.
    push_sample(m, m->start_tick, 0, thread_cpu_ns());
    memset(m->hour, 0, sizeof m->hour);
    m->hour_minute = m->start_tick / STATUS_MINUTE_MS;
    m->hour_passes_at = 0;
    m->hour_cpu_at = thread_cpu_ns();
    // Opens the current minute at once, so status_hour_bucket finds it even before anything is
    // counted.
    hour_bucket(m, m->hour_minute);
    // The record is cleared field by field because it contains the mutex, which cannot be
    // assigned.
    std::lock_guard<std::mutex> hold(m->update.lock);
    m->update.checked = false;
    m->update.last_check = m->update.last_success = 0;
    m->update.last_result = 0;
    m->update.last_meaning[0] = '\0';
    m->update.master_time = 0;
    m->update.waiting = false;
    m->update.waiting_since = 0;
    m->update.waiting_tries = 0;
}

int status_game_index(const GameServer* game) {
    // Compared one by one: a game of another table (a test's) is no element
    // of this one, and subtracting the two pointers would make no index.
    const StatusMetrics* m = &g_metrics;
    // Without this test a null game would match an unfilled entry of the table.
    if (!game) return -1;
    for (uint32_t i = 0; i < m->game_count; i++)
        if (m->games[i] == game) return static_cast<int>(i);
    return -1;
}

void window_add(MinuteWindow* w, uint32_t second) {
    uint32_t slot = second % STATUS_WINDOW_SECONDS;
    // The slot still belongs to an earlier second that shares it, so its count is dropped before
    // this one is added.
    if (w->second[slot] != second || w->count[slot] == 0) {
        w->second[slot] = second;
        w->count[slot] = 0;
    }
    w->count[slot]++;
}

// Sums the given second and those before it within the window. With a window of 60 and second 100,
// stamps 41 to 100 count and 40 does not, as 100 - 40 = 60. A stamp later than the given second
// wraps to a huge difference and is left out.
uint32_t window_sum(const MinuteWindow* w, uint32_t second) {
    uint32_t sum = 0;
    for (uint32_t i = 0; i < STATUS_WINDOW_SECONDS; i++)
        if (w->count[i] && second - w->second[i] < STATUS_WINDOW_SECONDS) sum += w->count[i];
    return sum;
}

void status_link(const GameServer* game, uint8_t link_state) {
    GameMetrics* g = game_metrics(game);
    // A repeated report of the same state returns here, so link_since keeps the time the state
    // began.
    if (!g || g->link_state.load() == link_state) return;
    // Stored before the state, so a reader that sees the new state and then loads the time does
    // not get the old one.
    g->link_since.store(utc_seconds());
    g->link_state.store(link_state);
}

void status_roster_empty(const GameServer* game, bool empty) {
    if (GameMetrics* g = game_metrics(game)) g->status_empty.store(empty, std::memory_order_relaxed);
}

void status_refused(uint8_t reason, uint32_t now) {
    if (reason >= STATUS_REFUSAL_REASONS) return;
    AdmissionCounts* c = &g_metrics.admission;
    // Rolls over before counting; otherwise this refusal would be credited to the minute that has
    // ended. The total_ counts are not touched by the rollover.
    admission_tick(c, now);
    c->refused[reason]++;
    c->total_refused[reason]++;
    window_add(&g_metrics.refused_minute[reason], tick_second());
}

void status_handshake_failed(uint8_t failure, uint32_t now) {
    if (failure >= STATUS_HANDSHAKE_FAILURES) return;
    AdmissionCounts* c = &g_metrics.admission;
    admission_tick(c, now);
    c->failed[failure]++;
    c->total_failed[failure]++;
    // All failures share one window, whereas refusals keep one for each reason.
    window_add(&g_metrics.handshake_failed_minute, tick_second());
}

void status_handshake_bound(uint32_t now) {
    AdmissionCounts* c = &g_metrics.admission;
    admission_tick(c, now);
    c->bound++;
    c->total_bound++;
    hour_bucket(&g_metrics, tick_minute())->binds++;
}

AdmissionCounts admission_read(uint32_t now) {
    // Works on a copy: the reader sees minutes that ended without events, and the live counts are
    // rolled only by the events themselves.
    AdmissionCounts c = g_metrics.admission;
    admission_tick(&c, now);
    return c;
}

void status_check(const GameServer* game, uint8_t result) {
    if (result >= CHECK_RESULTS) return;
    g_metrics.checks[result].fetch_add(1, std::memory_order_relaxed);
    int index = status_game_index(game);
    // A check for an unregistered game still enters the overall and hourly counts, so the per-game
    // counts may add up to less than the total.
    if (index >= 0) g_metrics.game_checks[index][result].fetch_add(1, std::memory_order_relaxed);
    hour_bucket(&g_metrics, tick_minute())->checks++;
}

void status_decision(const GameServer* game, uint8_t kind, const char* name, uint32_t user_id,
                     uint32_t won_id, int32_t minutes, const char* detail) {
    if (kind >= DECISION_KINDS) return;
    StatusMetrics* m = &g_metrics;
    m->decisions[kind].fetch_add(1, std::memory_order_relaxed);
    int index = status_game_index(game);
    if (index >= 0) m->game_decisions[index][kind].fetch_add(1, std::memory_order_relaxed);
    // A client closing its connection is no decision of the server's.
    if (kind != DECISION_CLIENT_GONE) hour_bucket(m, tick_minute())->decisions++;
    // Takes the slot of the oldest record once the ring is full, so every field has to be written
    // again below.
    StatusDecisionRecord* r = &m->ring[m->ring_next];
    m->ring_next = (m->ring_next + 1) % STATUS_DECISIONS;
    if (m->ring_count < STATUS_DECISIONS) m->ring_count++;
    r->when = utc_seconds();
    r->game = index < 0 ? 0 : static_cast<uint32_t>(index);
    r->kind = kind;
    r->minutes = minutes;
    r->user_id = user_id;
    r->won_id = won_id;
    // Copied because the caller's buffer may end with the call: record_client_gone passes a local
    // array. A null detail becomes empty text.
    copy_text(r->name, sizeof r->name, name);
    copy_text(r->detail, sizeof r->detail, detail);
    r->undelivered = false;
}

void status_decision_undelivered(const GameServer* game, uint32_t user_id, uint32_t won_id) {
    StatusMetrics* m = &g_metrics;
    const int index = status_game_index(game);
    if (index < 0) return;
    // Walks from the newest record to the oldest and marks just the first match, so earlier
    // decisions about the same player keep their state.
    for (uint32_t i = 0; i < m->ring_count; i++) {
        StatusDecisionRecord* r = &m->ring[(m->ring_next + STATUS_DECISIONS - 1 - i) % STATUS_DECISIONS];
        if (r->game != static_cast<uint32_t>(index) || r->user_id != user_id || r->won_id != won_id)
            continue;
        // These two kinds are passed over, so the mark reaches the ban or kick behind them, such
        // as when the client's departure was recorded after it.
        if (r->kind == DECISION_AUTHENTICATED || r->kind == DECISION_CLIENT_GONE) continue;
        r->undelivered = true;
        return;
    }
}

void status_update_check(int result, uint32_t master_time, const char* meaning) {
    // Guards the array index only: a result outside the range is not tallied but is still recorded
    // as the last result below.
    if (result >= 0 && result < UPDATE_RESULTS)
        g_metrics.update_checks[result].fetch_add(1, std::memory_order_relaxed);
    UpdateRecord* u = &g_metrics.update;
    std::lock_guard<std::mutex> hold(u->lock);
    u->checked = true;
    u->last_check = utc_seconds();
    u->last_result = result;
    copy_text(u->last_meaning, sizeof u->last_meaning, result == 0 ? "" : meaning);
    // Counts each check made during the wait, the one that succeeds included.
    if (u->waiting) u->waiting_tries++;
    // A failed check leaves the last success and its master_time as they were.
    if (result == 0) {
        u->last_success = u->last_check;
        u->master_time = master_time;
    }
}

void status_startup_wait(bool waiting) {
    UpdateRecord* u = &g_metrics.update;
    std::lock_guard<std::mutex> hold(u->lock);
    // Only the change into waiting starts the clock and the tries; repeated calls with true keep
    // both. When the wait ends, its figures stay until the next one begins.
    if (waiting && !u->waiting) {
        u->waiting_since = utc_seconds();
        u->waiting_tries = 0;
    }
    u->waiting = waiting;
}

void status_set_phase(uint8_t phase) {
    if (phase < STATUS_PHASES) g_metrics.phase.store(phase);
}

// Status_metrics_reset must have loaded the file before this runs, since the whole table is
// written back and would otherwise replace the saved counts.
void status_install(uint8_t kind, uint8_t result) {
    if (kind >= PATCH_KINDS || result >= INSTALL_RESULTS) return;
    g_metrics.installs[kind][result].fetch_add(1, std::memory_order_relaxed);
    // An installed module restarts the process: its count must outlive it.
    write_install_counts(&g_metrics);
}

void status_report_line(bool written) {
    (written ? g_metrics.report_lines_written : g_metrics.report_lines_failed)
        .fetch_add(1, std::memory_order_relaxed);
}

void status_loop_pass(uint32_t tick) {
    StatusMetrics* m = &g_metrics;
    // Returns the count before this pass, which is what the closing minute is due. With
    // hour_passes_at 1000 and before 1600, it gets 600 passes, and the 1601st belongs to the new
    // minute.
    const uint64_t before = m->loop_passes.fetch_add(1, std::memory_order_relaxed);
    const uint32_t minute = tick / STATUS_MINUTE_MS;
    if (minute == m->hour_minute) return;
    // Once a minute: the closing minute's passes and CPU (this pass is the
    // new minute's first).
    const uint64_t cpu = thread_cpu_ns();
    // If the loop stalls across several minutes, the passes and CPU since the last change all go
    // to the minute it was in, not to those skipped.
    MinuteBucket* closing = hour_bucket(m, m->hour_minute);
    closing->passes = before - m->hour_passes_at;
    // A CPU reading below the saved one gives 0 instead of wrapping to a huge unsigned value.
    closing->cpu_ns = cpu >= m->hour_cpu_at ? cpu - m->hour_cpu_at : 0;
    m->hour_minute = minute;
    m->hour_passes_at = before;
    m->hour_cpu_at = cpu;
    // Opened even if nothing gets counted, so a quiet minute shows zeros rather than being absent.
    hour_bucket(m, minute);
}

const MinuteBucket* status_hour_bucket(uint32_t minute) {
    const MinuteBucket* b = &g_metrics.hour[minute % STATUS_HOUR_MINUTES];
    // Unlike hour_bucket this changes nothing: a slot that holds another minute yields null,
    // meaning no data for the one asked.
    return b->minute == minute ? b : nullptr;
}

uint64_t status_cpu_per_pass_ns() {
    // Samples are taken only here, when a page is built: a pass that
    // serves no page only counts itself. The figure runs from the oldest
    // sample of the last minute (the start, for the first page) to now.
    StatusMetrics* m = &g_metrics;
    const uint32_t tick = tick_ms();
    const uint64_t passes = m->loop_passes.load(std::memory_order_relaxed);
    const uint64_t cpu = thread_cpu_ns();
    const LoopSample* from = nullptr;
    for (uint32_t back = 0; back < m->sample_count; back++) {
        const LoopSample* s = sample_back(m, back);
        // Samples are visited newest first, so the first one that is too old ends the search and
        // the previous one stays chosen.
        if (tick - s->tick > 60000) break;
        from = s;
    }
    // After a quiet spell no sample is recent enough; the newest one then serves, and the average
    // covers a longer span.
    if (!from && m->sample_count > 0) from = sample_back(m, 0);
    uint64_t per_pass = 0;
    // Prevents a division by zero and an unsigned wrap; the figure stays 0 then. From 1000 passes
    // and 5000000 ns to 3000 and 9000000, it is 4000000 / 2000 = 2000 ns.
    if (from && passes > from->passes && cpu >= from->cpu_ns)
        per_pass = (cpu - from->cpu_ns) / (passes - from->passes);
    // Pushed after the figure is worked out, so a page never measures from itself. The minimum
    // period stops frequent pages from crowding older samples out of the ring.
    if (m->sample_count == 0 || tick - sample_back(m, 0)->tick >= STATUS_SAMPLE_PERIOD_MS)
        push_sample(m, tick, passes, cpu);
    return per_pass;
}

const char* status_link_name(uint8_t state) {
    switch (state) {
        case STATUS_LINK_LOGGED_IN:
            return "logged_in";
        case STATUS_LINK_PASSWORD_REFUSED:
            return "password_refused";
        case STATUS_LINK_NO_ANSWER:
            return "no_answer";
        // Covers the connecting state as well as any value without a case.
        default:
            return "connecting";
    }
}

const char* status_decision_name(uint8_t kind) {
    switch (kind) {
        case DECISION_AUTHENTICATED:
            return "authenticated";
        case DECISION_BANNED_FAILED_CHECK:
            return "banned_failed_check";
        case DECISION_BANNED_MODIFIED_FILE:
            return "banned_modified_file";
        case DECISION_BANNED_NO_CLIENT:
            return "banned_no_client";
        case DECISION_KICKED_NO_ANSWER:
            return "kicked_no_answer";
        case DECISION_KICKED_CLIENT_LEFT:
            return "kicked_client_left";
        case DECISION_CLIENT_GONE:
            return "client_gone";
        default:
            return "unknown";
    }
}

const char* status_check_name(uint8_t result) {
    switch (result) {
        case CHECK_PASSED:
            return "passed";
        case CHECK_FAILED:
            return "failed_check";
        case CHECK_MODIFIED_FILE:
            return "modified_file";
        case CHECK_NO_ANSWER:
            return "no_answer";
        default:
            return "none";
    }
}

// These words are also the second field of the installs file. Changing one makes
// read_install_counts pass over the lines saved under the old word, and two results must not share
// a word.
const char* status_install_name(uint8_t result) {
    switch (result) {
        case INSTALL_DONE:
            return "installed";
        case INSTALL_CHECKSUM_MISMATCH:
            return "checksum_mismatch";
        case INSTALL_NO_KEY:
            return "no_publisher_key";
        case INSTALL_BAD_SIGNATURE:
            return "bad_signature";
        case INSTALL_SAME_VERSION:
            return "same_version";
        case INSTALL_WRITE_FAILED:
            return "write_failed";
        case INSTALL_BAD_DOWNLOAD:
            return "bad_download";
        case INSTALL_NO_SIGNATURE:
            return "signature_not_fetched";
        case INSTALL_REFUSED:
            return "refused";
        default:
            return "unknown";
    }
}

const char* status_update_result_name(int result) {
    switch (result) {
        // Zero is the one result that status_update_check takes as success; the numbers here must
        // stay in step with what its callers pass.
        case 0:
            return "ok";
        case 1:
            return "no_connection";
        case 3:
            return "timeout";
        case 4:
            return "length_mismatch";
        case 5:
            return "bad_response";
        case 6:
            return "too_large";
        case UPDATE_RESULT_NO_TIME:
            return "no_time";
        default:
            return "unknown";
    }
}
