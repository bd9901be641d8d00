// The updater's record, the update request and its reply, the master time,
// the update thread and its stop.
#include "update/updater.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <system_error>

#include "core/activity.h"
#include "core/server_context.h"
#include "core/text_scan.h"
#include "core/timer.h"
#include "update/publisher_signature.h"
#include "update/update_link.h"

namespace {

// The update server's clock is read as absolute, as a download's not_before
// is: a time at or above the clock's is later however far ahead it lies
// (a release staged weeks ahead is reached by it). Its wrap is the one
// exception: a time less than 24.8 days past 2^32 follows one below it.
bool master_time_later(uint32_t time, uint32_t clock) {
    return time >= clock || clock_diff(time, clock) >= 0;
}

// Reads a value as the C library's "%u" would: blanks, optional sign,
// digits, wrapping at 2^32. False without digits.
bool read_unsigned(const char* text, uint32_t* out) {
    ReplyScan scan = scan_span(text, strlen(text));
    return scan_u32(&scan, out);
}

// Host and path of an sv or cv value, split at its first space. False when
// there is no space or either half does not fit.
bool split_host_path(const char* value, char host[UPDATE_HOST_PATH_SIZE],
                     char path[UPDATE_HOST_PATH_SIZE]) {
    char left[KEYED_TEXT_SIZE];
    char right[KEYED_TEXT_SIZE];
    if (!split_at(left, right, value, ' ')) return false;
    if (strlen(left) >= UPDATE_HOST_PATH_SIZE || strlen(right) >= UPDATE_HOST_PATH_SIZE)
        return false;
    memcpy(host, left, strlen(left) + 1);
    memcpy(path, right, strlen(right) + 1);
    return true;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The thread is not running: nothing else touches the record.
void release_download(PatchDownload* record) {
    record->state.store(DOWNLOAD_NONE);
    delete[] record->data;
    record->data = nullptr;
    record->size = 0;
}

// A self-update is proven by the version that runs after it: a server that
// still runs an older version than the module it installed refuses that
// version (once: the note is gone afterwards), instead of downloading and
// restarting again. Main thread, at updater_create.
void confirm_installed_module(UpdaterState* state) {
    FILE* f = fopen(INSTALLED_MODULE_FILE, "rb");
    if (!f) return;
    char text[256];
    size_t n = fread(text, 1, sizeof text - 1, f);
    fclose(f);
    text[n] = '\0';
    remove(INSTALLED_MODULE_FILE);
    RefusedModules note;
    refused_modules_parse(&note, text, n);
    if (note.count != 1 || note.entries[0].version <= state->server_version) return;
    // The note names the installed version and digest: the refusal keeps both.
    RefusedModule entry = note.entries[0];
    snprintf(entry.reason, sizeof entry.reason, "the server still ran version %u after installing it",
             static_cast<unsigned>(state->server_version));
    log_message("Server patch [version: %u] refused: the server still runs version %u after installing it. "
                "It will not be downloaded again.\n",
                static_cast<unsigned>(entry.version), static_cast<unsigned>(state->server_version));
    status_install(PATCH_KIND_MODULE, INSTALL_REFUSED);
    remember_refused_module(state, &entry);
}

}  // namespace

void updater_refused_modules(UpdaterState* state, RefusedModules* out) {
    std::lock_guard<std::mutex> guard(state->refused_lock);
    *out = state->refused;
}

void updater_view(UpdaterState* state, UpdaterView* out) {
    if (!state) {
        out->publisher_key_set = false;
        out->client_patch_version = 0;
        out->refused.count = 0;
        return;
    }
    out->publisher_key_set = state->publisher_key_set;
    out->client_patch_version = state->client_patch.version.load();
    updater_refused_modules(state, &out->refused);
}

bool publisher_key_parse(uint8_t out[PUBLISHER_KEY_SIZE], const char* hex) {
    if (strlen(hex) != PUBLISHER_KEY_SIZE * 2) return false;
    for (size_t i = 0; i < PUBLISHER_KEY_SIZE; i++) {
        int hi = hex_digit(hex[2 * i]);
        int lo = hex_digit(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        out[i] = static_cast<uint8_t>(hi * 16 + lo);
    }
    return true;
}

UpdaterState* updater_create(std::atomic<uint32_t>* now, std::atomic<uint32_t>* clock_offset,
                             const ServerSettings* settings) {
    UpdaterState* state = new (std::nothrow) UpdaterState();
    if (!state) return nullptr;
    state->clock = now;
    state->clock_offset = clock_offset;
    state->connection.socket = INVALID_SOCKET_HANDLE;
    state->connection.port = settings->http_port;
    state->fetch_cancel.store(false);
    state->connection.cancel = &state->fetch_cancel;
    snprintf(state->update_host, sizeof state->update_host, "%s", settings->update_host);
    state->server_version = settings->server_version ? settings->server_version : SERVER_VERSION;
    refused_modules_read(&state->refused, REFUSED_MODULES_FILE);
    confirm_installed_module(state);
    state->publisher_key_set = false;
    if (settings->publisher_key_hex[0] != '\0') {
        // A key outside the prime-order group would let forged signatures
        // verify: it is refused like a missing key.
        if (!publisher_key_parse(state->publisher_key, settings->publisher_key_hex)) {
            log_message("Publisher key refused: not 64 hex digits. Nothing will be installed.\n");
        } else {
            PublisherKeyCheck check = publisher_key_check(state->publisher_key);
            if (check == PUBLISHER_KEY_OK)
                state->publisher_key_set = true;
            else
                log_message("Publisher key refused: %s. Nothing will be installed.\n",
                            publisher_key_check_text(check));
        }
    }
    return state;
}

void updater_destroy(UpdaterState* state) {
    if (!state) return;
    // Normally updater_stop has joined the thread already.
    if (state->thread.joinable()) {
        state->thread_state.store(UPDATE_THREAD_STOP_REQUESTED);
        state->thread.join();
    }
    release_download(&state->server_download);
    release_download(&state->client_download);
    delete[] state->client_patch.data;
    delete state;
}

void update_list_parse(UpdateList* out, const char* body) {
    memset(out, 0, sizeof *out);
    char value[KEYED_TEXT_SIZE];
    if (!find_keyed_line(value, "time", '=', body)) return;
    out->has_time = true;
    out->time_has_digits = read_unsigned(value, &out->time);
    if (find_keyed_line(value, "sv", '=', body))
        out->has_server = split_host_path(value, out->server_host, out->server_path);
    if (find_keyed_line(value, "cv", '=', body))
        out->has_client = split_host_path(value, out->client_host, out->client_path);
}

bool update_check(UpdaterState* state, bool downloads) {
    char path[HTTP_REQUEST_SIZE];
    snprintf(path, sizeof path, "/update.php?sv=%u&cv=%u&os=%s", static_cast<unsigned>(state->server_version),
             static_cast<unsigned>(state->client_patch.version.load()), UPDATE_OS_TAG);
    log_message("Checking for update\n");

    uint8_t body[UPDATE_LIST_CAPACITY + 1];
    uint32_t length = UPDATE_LIST_CAPACITY;
    FetchResult r =
        http_fetch(&state->connection, state->update_host, path, body, &length, HTTP_PAGE_LIMIT_MS);
    if (r != FETCH_OK) {
        char meaning[FETCH_MEANING_SIZE];
        fetch_meaning(meaning, r, &state->connection);
        log_message("Error receiving update list. Error code #%d (%s)\n", static_cast<int>(r),
                    meaning);
        status_update_check(static_cast<int>(r), 0, meaning);
        return false;
    }
    UpdateList list;
    update_list_parse(&list, reinterpret_cast<const char*>(body));
    if (!list.has_time) {
        status_update_check(UPDATE_RESULT_NO_TIME, 0, "the list has no time line");
        return false;
    }
    // A time line without digits leaves the clock as it is. The first
    // master time replaces the startup clock wherever it puts it; a later
    // one may move the clock only forward: an answer from anyone on the path
    // to the update server must not set it back, which would hold every
    // staged release (not_before) that much longer.
    if (list.time_has_digits) {
        if (!state->master_time_taken || master_time_later(list.time, state->clock_offset->load()))
            state->clock_offset->store(list.time);
        state->master_time_taken = true;
    }
    status_update_check(0, state->clock_offset->load(), nullptr);
    if (!downloads) return true;

    if (list.has_server) {
        log_message("Downloading server update %s\n", list.server_path);
        download_patch(state, list.server_host, list.server_path, &state->server_download);
    }
    if (list.has_client) {
        log_message("Downloading client update %s\n", list.client_path);
        download_patch(state, list.client_host, list.client_path, &state->client_download);
    }
    return true;
}

namespace {

// The five minutes between startup's checks, cut short by a stop request.
void pause_before_retry(UpdaterState* state) {
    const uint32_t began = tick_ms();
    while (state->thread_state.load() == UPDATE_THREAD_RUNNING) {
        const uint32_t spent = tick_ms() - began;
        if (spent >= MASTERTIME_RETRY_MS) return;
        const uint32_t left = MASTERTIME_RETRY_MS - spent;
        sleep_ms(left < UPDATE_THREAD_PAUSE_MS ? left : UPDATE_THREAD_PAUSE_MS);
    }
}

}  // namespace

void update_thread(UpdaterState* state) {
    // Startup's checks run here, so that the main thread serves the status
    // page while the update server keeps it waiting. They take only the
    // master time: a slow or dripping update server must not hold the start
    // of enforcement. The first check after them, 2 s later, downloads what
    // the list offers.
    while (!state->first_answer.load() && state->thread_state.load() == UPDATE_THREAD_RUNNING) {
        if (update_check(state, false)) {
            state->first_answer.store(true, std::memory_order_release);
            break;
        }
        log_message("Error: Could not get mastertime, retrying in 5 minutes...\n");
        pause_before_retry(state);
    }
    if (state->first_answer.load()) sleep_ms(UPDATE_THREAD_START_DELAY_MS);
    while (state->thread_state.load() == UPDATE_THREAD_RUNNING) {
        // On the tick clock: `now` may not yet show the master time this
        // check has taken, and moves with every later one.
        if (timer_due(state->next_check, tick_ms())) {
            update_check(state);
            state->next_check = timer_after(tick_ms(), UPDATE_CHECK_PERIOD_MS);
        } else {
            refresh_patch_proof(state);
        }
        sleep_ms(UPDATE_THREAD_PAUSE_MS);
    }
    state->thread_state.store(UPDATE_THREAD_ENDED);
}

bool updater_start(UpdaterState* state, UpdaterWaitHook wait, void* wait_arg) {
    // Socket start-up needs no work on this platform.
    release_download(&state->server_download);
    release_download(&state->client_download);

    state->first_answer.store(false);
    state->thread_state.store(UPDATE_THREAD_RUNNING);
    try {
        state->thread = std::thread(update_thread, state);
    } catch (const std::system_error&) {
        log_message("Error: Could not start update thread\n");
        return false;
    }
    state->thread_started = true;
    while (!state->first_answer.load(std::memory_order_acquire)) {
        if (!wait) {
            sleep_ms(UPDATER_WAIT_STEP_MS);
        } else if (!wait(wait_arg)) {
            return false;
        }
    }
    log_message("Got mastertime %d\n", static_cast<int>(state->clock_offset->load()));
    return true;
}

void updater_stop(UpdaterState* state) {
    if (!state->thread_started) return;
    state->thread_state.store(UPDATE_THREAD_STOP_REQUESTED);
    // A download under way (a large module on a slow link may take minutes)
    // ends at its next pause instead of holding the shutdown.
    state->fetch_cancel.store(true);
    bool ended = false;
    for (uint32_t i = 0; i < UPDATE_STOP_POLLS; i++) {
        if (state->thread_state.load() == UPDATE_THREAD_ENDED) {
            ended = true;
            break;
        }
        sleep_ms(UPDATE_STOP_POLL_MS);
    }
    if (!ended) log_message("Resource: Error closing thread\n");
    // Nothing the thread uses may go away before it has ended.
    state->thread.join();
    state->thread_started = false;
}
