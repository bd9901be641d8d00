// The updater's record, the update request and its reply, the master time,
// the update thread and its stop.
#include "update/updater.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <system_error>

#include "core/server_context.h"
#include "core/text_scan.h"
#include "core/timer.h"
#include "status/status.h"

namespace {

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

void release_download(PatchDownload* record) {
    record->ready.store(false);
    delete[] record->data;
    record->data = nullptr;
    record->size = 0;
}

}  // namespace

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
    state->publisher_key_set =
        publisher_key_parse(state->publisher_key, settings->publisher_key_hex);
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

bool update_check(UpdaterState* state) {
    char path[HTTP_REQUEST_SIZE];
    snprintf(path, sizeof path, "/update.php?sv=%d&cv=%u&os=%s", SERVER_VERSION,
             static_cast<unsigned>(state->client_patch.version.load()), UPDATE_OS_TAG);
    log_message("Checking for update\n");

    uint8_t body[UPDATE_LIST_CAPACITY + 1];
    uint32_t length = UPDATE_LIST_CAPACITY;
    FetchResult r = http_fetch(&state->connection, state->update_host, path, body, &length,
                               HTTP_PAGE_LIMIT_MS);
    if (r != FETCH_OK) {
        log_message("Error receiving update list. Error code #%d\n", static_cast<int>(r));
        status_update_check(static_cast<int>(r), 0);
        return false;
    }
    UpdateList list;
    update_list_parse(&list, reinterpret_cast<const char*>(body));
    if (!list.has_time) {
        status_update_check(UPDATE_RESULT_NO_TIME, 0);
        return false;
    }
    // A time line without digits leaves the clock as it is. The first
    // master time replaces the startup clock wherever it puts it; a later
    // one may move the clock only forward: moved back, every timer of the
    // server (check requests, reply deadlines, the start grace of the
    // client-less kicks) would lie that much further ahead, so an answer
    // from anyone on the path to the update server could hold them all.
    if (list.time_has_digits) {
        if (!state->master_time_taken ||
            clock_diff(list.time, state->clock_offset->load()) >= 0)
            state->clock_offset->store(list.time);
        state->master_time_taken = true;
    }
    status_update_check(0, state->clock_offset->load());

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

void update_thread(UpdaterState* state) {
    sleep_ms(UPDATE_THREAD_START_DELAY_MS);
    while (state->thread_state.load() == UPDATE_THREAD_RUNNING) {
        if (timer_pause_over(state->next_check, state->clock->load(), UPDATE_CHECK_PERIOD_MS)) {
            update_check(state);
            state->next_check = timer_after(state->clock->load(), UPDATE_CHECK_PERIOD_MS);
        } else {
            refresh_patch_proof(state);
        }
        sleep_ms(UPDATE_THREAD_PAUSE_MS);
    }
    state->thread_state.store(UPDATE_THREAD_ENDED);
}

bool updater_start(UpdaterState* state) {
    // Socket start-up needs no work on this platform.
    release_download(&state->server_download);
    release_download(&state->client_download);

    while (!update_check(state)) {
        log_message("Error: Could not get mastertime, retrying in 5 minutes...\n");
        sleep_ms(MASTERTIME_RETRY_MS);
    }
    log_message("Got mastertime %d\n", static_cast<int>(state->clock_offset->load()));

    state->thread_state.store(UPDATE_THREAD_RUNNING);
    try {
        state->thread = std::thread(update_thread, state);
    } catch (const std::system_error&) {
        log_message("Error: Could not start update thread\n");
        return false;
    }
    state->thread_started = true;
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
