// Download of patches with their published checksum and signature (update
// thread) and the install step (main thread, no network): a server module
// is written to "korvanesv.tmp" only after its digest matches the published
// checksum and its data carry the publisher's Ed25519 signature; a client
// patch goes to "cldll.dat", under the same signature, and is loaded back.
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "core/activity.h"
#include "core/server_context.h"
#include "core/timer.h"
#include "crypto/crypto.h"
#include "update/publisher_signature.h"
#include "update/refused_modules.h"
#include "update/server_module.h"
#include "update/updater.h"

namespace {

const char* const SERVER_MODULE_FILE = "korvanesv.tmp";

// The path of a server module's checksum or signature page ("?sv=N", and
// on Linux "&os=linux"); a client patch is one file for every system.
void module_page_path(char* path, size_t size, const char* page, int version) {
    if (UPDATE_MODULE_PAGES_NAME_OS)
        snprintf(path, size, "%s?sv=%d&os=%s", page, version, UPDATE_OS_TAG);
    else
        snprintf(path, size, "%s?sv=%d", page, version);
}

// Fetches the signature page (a module's, or "/signature.php?cv=%d") on
// the update thread's connection into the record; true when the body is
// exactly one signature. A page that could not be fetched leaves its result
// and meaning in the record for the refusal's line.
bool fetch_signature(UpdaterState* state, const char* kind, PatchDownload* record) {
    char path[64];
    if (strcmp(kind, "sv") == 0)
        module_page_path(path, sizeof path, "/signature.php", record->header.version);
    else
        snprintf(path, sizeof path, "/signature.php?%s=%d", kind, record->header.version);
    uint8_t reply[SIGNATURE_CAPACITY + 1];
    uint32_t length = SIGNATURE_CAPACITY;
    FetchResult r = http_fetch(&state->connection, state->update_host, path, reply, &length,
                               HTTP_PAGE_LIMIT_MS);
    record->signature_fetch_result = static_cast<int>(r);
    fetch_meaning(record->signature_fetch_meaning, r, &state->connection);
    record->signature_size = r == FETCH_OK ? length : 0;
    if (r != FETCH_OK || length != PUBLISHER_SIGNATURE_SIZE) return false;
    memcpy(record->signature, reply, PUBLISHER_SIGNATURE_SIZE);
    return true;
}

// Fetches the published digest, up to five times. True with the 16 bytes in
// digest (a shorter reply is padded with zeros).
bool fetch_checksum(UpdaterState* state, uint16_t version, uint8_t digest[CHECKSUM_DIGEST_SIZE]) {
    char path[64];
    module_page_path(path, sizeof path, "/checksum2.php", version);
    for (int attempt = 1; attempt <= CHECKSUM_ATTEMPTS; attempt++) {
        uint8_t reply[CHECKSUM_CAPACITY + 1];
        memset(reply, 0, sizeof reply);
        uint32_t length = CHECKSUM_CAPACITY;
        FetchResult r = http_fetch(&state->connection, state->update_host, path, reply, &length,
                                   HTTP_PAGE_LIMIT_MS);
        if (r == FETCH_OK) {
            // Bytes past the body are zero: the fetch leaves one zero after it
            // and nothing beyond was received into the zeroed buffer.
            if (length < CHECKSUM_DIGEST_SIZE)
                memset(reply + length, 0, CHECKSUM_DIGEST_SIZE - length);
            memcpy(digest, reply, CHECKSUM_DIGEST_SIZE);
            return true;
        }
        if (attempt < CHECKSUM_ATTEMPTS)
            log_message(
                "Could not recieve checksum data, retrying... Error ID #%d (connection failed)",
                static_cast<int>(r));
        else
            log_message("Could not recieve checksum data. Error ID #%d (connection failed)",
                        static_cast<int>(r));
    }
    return false;
}

// Fetches what the update server publishes for a record that waits for its
// proof; the caller holds its lock. A server module not newer than this
// server is dropped by the install step, so nothing is fetched for it. When
// the checksum cannot be had, the next attempt waits 5 minutes (and so does
// the install).
void fetch_proof(UpdaterState* state, PatchDownload* record) {
    uint16_t version = record->header.version;
    record->signature_size = 0;
    record->signature_fetch_result = FETCH_OK;
    if (record == &state->server_download) {
        if (version <= state->server_version) return;
        if (!fetch_checksum(state, version, record->checksum)) {
            record->proof_retry_at =
                timer_after(state->clock->load(), CHECKSUM_UNAVAILABLE_DELAY_MS);
            return;
        }
        record->proof_retry_at = 0;
        if (state->publisher_key_set) fetch_signature(state, "sv", record);
    } else if (state->publisher_key_set) {
        fetch_signature(state, "cv", record);
    }
    download_move(record, DOWNLOAD_PROOF_FETCHED);
}

// Writes the module data to "korvanesv.tmp". A file that could not be
// written whole is removed: a short module is never handed to the host.
bool write_module_file(const uint8_t* data, uint32_t size) {
    FILE* f = fopen(SERVER_MODULE_FILE, "wb");
    if (!f) return false;
    size_t written = size > 0 ? fwrite(data, 1, size, f) : 0;
    bool closed = fclose(f) == 0;
    if (written != size || !closed) {
        remove(SERVER_MODULE_FILE);
        return false;
    }
    return true;
}

// The retry time of a refused install has come (0: none), also when it lies
// further ahead than it can have been set: the clock has jumped since.
bool retry_over(uint32_t retry_at, uint32_t now) {
    return timer_reached(retry_at, now) ||
           clock_diff(retry_at, now) > static_cast<int64_t>(CHECKSUM_MISMATCH_DELAY_MS);
}

// The client download's look at its header: a patch that is not newer than
// the loaded one is not downloaded (nor its signature fetched). Anything
// that is not a patch header is left to the checks after the download.
struct NewerThanLoaded {
    const UpdaterState* state;
    uint16_t offered;
};

bool keep_newer_client_patch(void* context, const uint8_t* body, uint32_t n) {
    NewerThanLoaded* look = static_cast<NewerThanLoaded*>(context);
    PatchHeader header;
    if (n < PATCH_HEADER_SIZE) return true;
    patch_header_decode(&header, body);
    if (header.signature[0] != 'K' || header.signature[1] != 'V') return true;
    look->offered = header.version;
    return header.version > look->state->client_patch.version.load();
}

// The server download's look at its header: a module not newer than the
// running server, or of a version this server refused, is not downloaded
// (each such offer said once).
bool keep_new_server_module(void* context, const uint8_t* body, uint32_t n) {
    UpdaterState* state = static_cast<UpdaterState*>(context);
    PatchHeader header;
    if (n < PATCH_HEADER_SIZE) return true;
    patch_header_decode(&header, body);
    if (header.signature[0] != 'K' || header.signature[1] != 'V') return true;
    bool refused;
    {
        std::lock_guard<std::mutex> guard(state->refused_lock);
        refused = refused_modules_has(&state->refused, header.version);
    }
    if (!refused && header.version > state->server_version) return true;
    if (state->skipped_said != header.version) {
        if (refused)
            log_message("Server update version %d was refused by this server before: not downloaded\n",
                        static_cast<int>(header.version));
        else
            log_message("Server update version %d is not newer than the running %u: not downloaded\n",
                        static_cast<int>(header.version), static_cast<unsigned>(state->server_version));
        status_install(PATCH_KIND_MODULE, refused ? INSTALL_REFUSED : INSTALL_SAME_VERSION);
    }
    state->skipped_said = header.version;
    return false;
}

// The state to, when the step may be taken.
uint8_t step_if(bool allowed, DownloadState to) {
    return allowed ? static_cast<uint8_t>(to) : DOWNLOAD_NO_STEP;
}

bool state_holds_download(DownloadState at) {
    return at == DOWNLOAD_FETCHING_PROOF || at == DOWNLOAD_WAITING || at == DOWNLOAD_VERIFIED ||
           at == DOWNLOAD_WRITE_FAILED;
}

}  // namespace

uint8_t download_step(DownloadState from, DownloadEvent event) {
    const bool held = state_holds_download(from);
    const bool verified = from == DOWNLOAD_VERIFIED || from == DOWNLOAD_WRITE_FAILED;
    switch (event) {
        case DOWNLOAD_BEGIN:
            return DOWNLOAD_DOWNLOADING;
        case DOWNLOAD_FAILED:
            return step_if(from == DOWNLOAD_DOWNLOADING, DOWNLOAD_NONE);
        case DOWNLOAD_TURNED_AWAY:
            return step_if(from == DOWNLOAD_DOWNLOADING, DOWNLOAD_REFUSED);
        case DOWNLOAD_RECEIVED:
            return step_if(from == DOWNLOAD_DOWNLOADING, DOWNLOAD_FETCHING_PROOF);
        case DOWNLOAD_PROOF_FETCHED:
            return step_if(from == DOWNLOAD_FETCHING_PROOF, DOWNLOAD_WAITING);
        case DOWNLOAD_ATTEMPT_REFUSED:
            return step_if(from == DOWNLOAD_WAITING, DOWNLOAD_FETCHING_PROOF);
        case DOWNLOAD_PASSED:
            return step_if(from == DOWNLOAD_WAITING, DOWNLOAD_VERIFIED);
        case DOWNLOAD_WRITE_FAILURE:
            return step_if(verified, DOWNLOAD_WRITE_FAILED);
        case DOWNLOAD_WRITTEN:
            return step_if(verified, DOWNLOAD_INSTALLED);
        case DOWNLOAD_DROPPED:
            return step_if(held, DOWNLOAD_REFUSED);
        case DOWNLOAD_EVENTS:
            break;
    }
    return DOWNLOAD_NO_STEP;
}

bool download_move(PatchDownload* record, DownloadEvent event) {
    const uint8_t to = download_step(record->state.load(), event);
    if (to == DOWNLOAD_NO_STEP) return false;
    record->state.store(static_cast<DownloadState>(to));
    return true;
}

bool download_patch(UpdaterState* state, const char* host, const char* path,
                    PatchDownload* record) {
    // The main thread never installs from a record while this holds it.
    std::lock_guard<std::mutex> guard(record->lock);
    download_move(record, DOWNLOAD_BEGIN);
    delete[] record->data;
    record->size = 0;
    const uint32_t capacity =
        record == &state->server_download ? SERVER_MODULE_CAPACITY : PATCH_CAPACITY;
    record->data = new (std::nothrow) uint8_t[capacity + 1];
    if (!record->data) {
        download_move(record, DOWNLOAD_FAILED);
        return false;
    }

    uint32_t length = capacity;
    NewerThanLoaded look = {state, 0};
    const bool client = record == &state->client_download;
    HttpBodyPeek peek = {static_cast<uint32_t>(PATCH_HEADER_SIZE), keep_newer_client_patch, &look,
                         false};
    if (!client) peek = {static_cast<uint32_t>(PATCH_HEADER_SIZE), keep_new_server_module, state, false};
    FetchResult r = http_fetch(&state->connection, host, path, record->data, &length,
                               http_download_limit_ms(capacity), &peek);
    const uint8_t kind = record == &state->server_download ? PATCH_KIND_MODULE : PATCH_KIND_CLIENT;
    if (r == FETCH_OK && peek.stopped && !client) {
        delete[] record->data;
        record->data = nullptr;
        download_move(record, DOWNLOAD_TURNED_AWAY);
        return false;
    }
    if (r == FETCH_OK && peek.stopped) {
        log_message(
            "Client update %s is version %d, not newer than the loaded %d: not downloaded\n", path,
            static_cast<int>(look.offered), static_cast<int>(state->client_patch.version.load()));
        status_install(kind, INSTALL_SAME_VERSION);
        delete[] record->data;
        record->data = nullptr;
        download_move(record, DOWNLOAD_TURNED_AWAY);
        return false;
    }
    if (r != FETCH_OK) {
        status_install(kind, INSTALL_BAD_DOWNLOAD);
        char meaning[FETCH_MEANING_SIZE];
        fetch_meaning(meaning, r, &state->connection);
        log_message("Error receiving update %s. Error code #%d (%s)\n", path, static_cast<int>(r),
                    meaning);
        delete[] record->data;
        record->data = nullptr;
        download_move(record, DOWNLOAD_FAILED);
        return false;
    }
    record->proof_retry_at = 0;
    record->retry_at = 0;
    PatchParseResult parsed = patch_body_parse(&record->header, record->data, length);
    if (parsed != PATCH_PARSE_TOO_SHORT) {
        memcpy(record->header_bytes, record->data, PATCH_HEADER_SIZE);
        memmove(record->data, record->data + PATCH_HEADER_SIZE, length - PATCH_HEADER_SIZE);
        record->size = length - static_cast<uint32_t>(PATCH_HEADER_SIZE);
    }
    // The block digest needs a whole block of module data.
    if (parsed == PATCH_PARSE_OK && record == &state->server_download &&
        record->size < SERVER_MODULE_MIN_SIZE)
        parsed = PATCH_PARSE_TOO_SHORT;
    if (parsed != PATCH_PARSE_OK) {
        status_install(kind, INSTALL_BAD_DOWNLOAD);
        download_move(record, DOWNLOAD_FAILED);
    }
    if (parsed == PATCH_PARSE_TOO_SHORT) {
        log_message("Error receiving update %s. Patch too short\n", path);
        return false;
    }
    if (parsed == PATCH_PARSE_BAD_SIGNATURE) {
        log_message("Error receiving update %s. Signature mismatch\n", path);
        return false;
    }
    if (parsed == PATCH_PARSE_SIZE_MISMATCH) {
        log_message("Error receiving update %s. Filesize mismatch\n", path);
        return false;
    }
    log_message("Update was successfully downloaded\n");
    download_move(record, DOWNLOAD_RECEIVED);
    fetch_proof(state, record);
    return true;
}

void refresh_patch_proof(UpdaterState* state) {
    PatchDownload* record = &state->server_download;
    if (record->state.load() != DOWNLOAD_FETCHING_PROOF) return;
    std::lock_guard<std::mutex> guard(record->lock);
    if (record->state.load() != DOWNLOAD_FETCHING_PROOF) return;
    if (record->header.version <= state->server_version) return;
    uint32_t now = state->clock->load();
    if (!not_before_reached(record->header.not_before, now)) return;
    if (!retry_over(record->retry_at, now)) return;
    // A retry time set during startup lies on the clock before the master time.
    if (!timer_pause_over(record->proof_retry_at, now, CHECKSUM_UNAVAILABLE_DELAY_MS)) return;
    fetch_proof(state, record);
}

namespace {

// A refused attempt: the module's proof is fetched anew in 10 minutes and
// compared again.
void refuse_attempt(UpdaterState* state, PatchDownload* record) {
    record->retry_at = timer_after(state->clock->load(), CHECKSUM_MISMATCH_DELAY_MS);
    download_move(record, DOWNLOAD_ATTEMPT_REFUSED);
}

// Compares a waiting module with its checksum and signature, once per
// download: a module that passed waits only for its file to be written.
bool verify_server_patch(UpdaterState* state, PatchDownload* record) {
    log_message("Going to install server update, verifying checksum\n");

    uint32_t words[DIGEST_STATE_WORDS] = {0, 0, 0, 0};
    block_digest(words, record->data, record->size);
    uint8_t actual[DIGEST_BYTES];
    digest_state_bytes(actual, words);
    if (memcmp(actual, record->checksum, CHECKSUM_DIGEST_SIZE) != 0) {
        log_message("Patch checksum mismatch. Skipping install.");
        status_install(PATCH_KIND_MODULE, INSTALL_CHECKSUM_MISMATCH);
        refuse_attempt(state, record);
        return false;
    }

    // A matching checksum only shows that module and checksum agree; the
    // publisher's signature shows who made them.
    switch (download_signature_verdict(state, record, PUBLISHER_SERVER_MODULE)) {
        case SIGNATURE_OK:
            return true;
        case SIGNATURE_NO_KEY:
            log_message("Patch signature key not set. Skipping install.");
            status_install(PATCH_KIND_MODULE, INSTALL_NO_KEY);
            break;
        case SIGNATURE_NOT_FETCHED:
            log_message("Patch signature could not be fetched. Error code #%d (%s). Skipping install.",
                        record->signature_fetch_result, record->signature_fetch_meaning);
            status_install(PATCH_KIND_MODULE, INSTALL_NO_SIGNATURE);
            break;
        case SIGNATURE_INVALID:
            log_message("Patch signature invalid. Skipping install.");
            status_install(PATCH_KIND_MODULE, INSTALL_BAD_SIGNATURE);
            break;
    }
    refuse_attempt(state, record);
    return false;
}

// A signed module that cannot run here: remembered with its digest in
// korvanesv.refused (and so never downloaded again), the download refused.
void refuse_server_module(UpdaterState* state, PatchDownload* record, const char* why, const char* module_kind,
                          const char* own_kind) {
    const unsigned version = record->header.version;
    char digest[REFUSED_DIGEST_SIZE];
    refused_module_digest(digest, record->data, record->size);
    log_message("Server patch [version: %u] refused: %s [module: %s, this server: %s]. It will not be "
                "downloaded again.\n",
                version, why, module_kind, own_kind);
    status_install(PATCH_KIND_MODULE, INSTALL_REFUSED);
    RefusedModule entry;
    memset(&entry, 0, sizeof entry);
    entry.version = version;
    snprintf(entry.digest, sizeof entry.digest, "%s", digest);
    snprintf(entry.reason, sizeof entry.reason, "%s [module: %s]", why, module_kind);
    remember_refused_module(state, &entry);
    download_move(record, DOWNLOAD_DROPPED);
}

// True when the signed data are a library this system can load, exporting
// initialize, whose version marker is the version its header names.
bool server_module_runs_here(UpdaterState* state, PatchDownload* record) {
    ServerModuleInfo info;
    int r = server_module_parse(record->data, record->size, &info);
    ServerModuleFormat format;
    uint16_t machine;
    server_module_native(&format, &machine);
    if (r == SERVER_MODULE_OK) r = server_module_fits(&info, format, machine);
    char module_kind[48];
    char own_kind[48];
    server_module_describe(module_kind, sizeof module_kind, info.format, info.machine);
    server_module_describe(own_kind, sizeof own_kind, format, machine);
    if (r != SERVER_MODULE_OK) {
        refuse_server_module(state, record, server_module_result_text(r), module_kind, own_kind);
        return false;
    }
    if (info.version != record->header.version) {
        char why[64];
        snprintf(why, sizeof why, "its library is version %u", static_cast<unsigned>(info.version));
        refuse_server_module(state, record, why, module_kind, own_kind);
        return false;
    }
    return true;
}

// The note of what was installed, for the next start to confirm
// (confirm_installed_module). Without it the next start proves nothing, so
// a failure to write it is harmless.
void write_installed_note(const PatchDownload* record) {
    char digest[REFUSED_DIGEST_SIZE];
    refused_module_digest(digest, record->data, record->size);
    FILE* f = fopen(INSTALLED_MODULE_FILE, "wb");
    if (!f) return;
    fprintf(f, "%u %s installed\n", static_cast<unsigned>(record->header.version), digest);
    fclose(f);
}

}  // namespace

bool not_before_reached(uint32_t not_before, uint32_t now) {
    return not_before == 0 || now >= not_before;
}

bool download_held(const PatchDownload* record) {
    return state_holds_download(record->state.load());
}

bool download_due(UpdaterState* state, PatchDownload* record, std::unique_lock<std::mutex>* guard,
                  DownloadState* at) {
    // The update thread is filling the record: look again on the next pass.
    *guard = std::unique_lock<std::mutex>(record->lock, std::try_to_lock);
    if (!guard->owns_lock()) return false;
    *at = record->state.load();
    if (!state_holds_download(*at)) return false;
    const uint32_t now = state->clock->load();
    // A refused attempt waits 10 minutes.
    return not_before_reached(record->header.not_before, now) && retry_over(record->retry_at, now);
}

bool download_write_failure(PatchDownload* record) {
    const bool new_failure = record->state.load() != DOWNLOAD_WRITE_FAILED;
    download_move(record, DOWNLOAD_WRITE_FAILURE);
    return new_failure;
}

SignatureVerdict download_signature_verdict(const UpdaterState* state, const PatchDownload* record,
                                            PublisherKind kind) {
    if (!state->publisher_key_set) return SIGNATURE_NO_KEY;
    if (record->signature_fetch_result != FETCH_OK) return SIGNATURE_NOT_FETCHED;
    if (record->signature_size != PUBLISHER_SIGNATURE_SIZE ||
        !publisher_signature_valid(state->publisher_key, record->signature, kind,
                                   record->header_bytes, record->data, record->size))
        return SIGNATURE_INVALID;
    return SIGNATURE_OK;
}

void remember_refused_module(UpdaterState* state, const RefusedModule* entry) {
    {
        std::lock_guard<std::mutex> guard(state->refused_lock);
        if (!refused_modules_has(&state->refused, entry->version) && state->refused.count < REFUSED_MODULES_MAX)
            state->refused.entries[state->refused.count++] = *entry;
    }
    if (!refused_modules_add(REFUSED_MODULES_FILE, entry->version, entry->digest, entry->reason))
        log_message("Can't write %s: the refusal holds until the server stops\n", REFUSED_MODULES_FILE);
}

bool install_server_patch(UpdaterState* state) {
    PatchDownload* record = &state->server_download;
    std::unique_lock<std::mutex> guard;
    DownloadState at;
    if (!download_due(state, record, &guard, &at)) return false;
    uint16_t version = record->header.version;
    if (version <= state->server_version) {
        log_message("Serious error. Downloaded server version is the same as local version\n");
        status_install(PATCH_KIND_MODULE, INSTALL_SAME_VERSION);
        download_move(record, DOWNLOAD_DROPPED);
        return false;
    }
    // The update thread fetches checksum and signature; this pass only
    // compares what it has.
    if (at == DOWNLOAD_FETCHING_PROOF) return false;
    if (at == DOWNLOAD_WAITING) {
        if (!verify_server_patch(state, record)) return false;
        if (!server_module_runs_here(state, record)) return false;
        download_move(record, DOWNLOAD_PASSED);
    }

    if (!write_module_file(record->data, record->size)) {
        if (download_write_failure(record)) {
            log_message("Can't open server dat file for writing\n");
            status_install(PATCH_KIND_MODULE, INSTALL_WRITE_FAILED);
        }
        return false;
    }
    download_move(record, DOWNLOAD_WRITTEN);
    write_installed_note(record);
    log_message("Server patch was successfully installed [version: %d]\n", version);
    status_install(PATCH_KIND_MODULE, INSTALL_DONE);
    return true;
}

int install_pending(UpdaterState* state) {
    if (install_server_patch(state)) return 1;
    if (store_client_patch(state) && !read_client_patch(state)) return 2;
    return 0;
}
