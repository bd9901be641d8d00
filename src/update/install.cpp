// Download of patches with their published checksum and signature (update
// thread) and the install step (main thread, no network): a server module
// is written to "korvanesv.tmp" only after its digest matches the published
// checksum and its data carry the publisher's Ed25519 signature; a client
// patch goes to "cldll.dat", under the same signature, and is loaded back.
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "core/server_context.h"
#include "core/timer.h"
#include "crypto/crypto.h"
#include "status/status.h"
#include "update/updater.h"

namespace {

const char* const SERVER_MODULE_FILE = "korvanesv.tmp";

// Fetches the signature page (path "/signature.php?sv=%d" or "?cv=%d") on
// the update thread's connection; true when the body is exactly one signature.
bool fetch_signature(UpdaterState* state, const char* kind, uint16_t version,
                     uint8_t signature[PUBLISHER_SIGNATURE_SIZE]) {
    char path[64];
    snprintf(path, sizeof path, "/signature.php?%s=%d", kind, version);
    uint8_t reply[SIGNATURE_CAPACITY + 1];
    uint32_t length = SIGNATURE_CAPACITY;
    FetchResult r = http_fetch(&state->connection, state->update_host, path, reply, &length,
                               HTTP_PAGE_LIMIT_MS);
    if (r != FETCH_OK || length != PUBLISHER_SIGNATURE_SIZE) return false;
    memcpy(signature, reply, PUBLISHER_SIGNATURE_SIZE);
    return true;
}

// Fetches the published digest, up to five times. True with the 16 bytes in
// digest (a shorter reply is padded with zeros).
bool fetch_checksum(UpdaterState* state, uint16_t version, uint8_t digest[CHECKSUM_DIGEST_SIZE]) {
    char path[64];
    snprintf(path, sizeof path, "/checksum2.php?sv=%d", version);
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

// Fetches what the update server publishes for a ready record; the caller
// holds its lock. A server module not newer than this server is dropped by
// the install step, so nothing is fetched for it. When the checksum cannot
// be had, the next attempt waits 5 minutes (and so does the install).
void fetch_proof(UpdaterState* state, PatchDownload* record) {
    uint16_t version = record->header.version;
    record->signature_received = false;
    if (record == &state->server_download) {
        if (version <= SERVER_VERSION) return;
        if (!fetch_checksum(state, version, record->checksum)) {
            record->proof_retry_at =
                timer_after(state->clock->load(), CHECKSUM_UNAVAILABLE_DELAY_MS);
            return;
        }
        record->proof_retry_at = 0;
        if (state->publisher_key_set)
            record->signature_received = fetch_signature(state, "sv", version, record->signature);
    } else if (state->publisher_key_set) {
        record->signature_received = fetch_signature(state, "cv", version, record->signature);
    }
    record->proof_fetched = true;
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

}  // namespace

bool download_patch(UpdaterState* state, const char* host, const char* path,
                    PatchDownload* record) {
    // The main thread never installs from a record while this holds it.
    std::lock_guard<std::mutex> guard(record->lock);
    record->ready.store(false);
    delete[] record->data;
    record->size = 0;
    const uint32_t capacity =
        record == &state->server_download ? SERVER_MODULE_CAPACITY : PATCH_CAPACITY;
    record->data = new (std::nothrow) uint8_t[capacity + 1];
    if (!record->data) return false;

    uint32_t length = capacity;
    FetchResult r = http_fetch(&state->connection, host, path, record->data, &length,
                               http_download_limit_ms(capacity));
    const uint8_t kind = record == &state->server_download ? PATCH_KIND_MODULE : PATCH_KIND_CLIENT;
    if (r != FETCH_OK) {
        status_install(kind, INSTALL_BAD_DOWNLOAD);
        log_message("Error receiving update %s. Error code #%d\n", path, static_cast<int>(r));
        delete[] record->data;
        record->data = nullptr;
        return false;
    }
    record->proof_fetched = false;
    record->proof_retry_at = 0;
    record->verified = false;
    record->write_failure_said = false;
    PatchParseResult parsed = patch_body_parse(&record->header, record->data, length);
    if (parsed != PATCH_PARSE_TOO_SHORT) {
        memmove(record->data, record->data + PATCH_HEADER_SIZE, length - PATCH_HEADER_SIZE);
        record->size = length - static_cast<uint32_t>(PATCH_HEADER_SIZE);
    }
    // The block digest needs a whole block of module data.
    if (parsed == PATCH_PARSE_OK && record == &state->server_download &&
        record->size < SERVER_MODULE_MIN_SIZE)
        parsed = PATCH_PARSE_TOO_SHORT;
    if (parsed != PATCH_PARSE_OK) status_install(kind, INSTALL_BAD_DOWNLOAD);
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
    fetch_proof(state, record);
    record->ready.store(true, std::memory_order_release);
    return true;
}

void refresh_patch_proof(UpdaterState* state) {
    PatchDownload* record = &state->server_download;
    if (!record->ready.load(std::memory_order_acquire)) return;
    std::lock_guard<std::mutex> guard(record->lock);
    if (!record->ready.load(std::memory_order_acquire) || record->proof_fetched) return;
    if (record->header.version <= SERVER_VERSION) return;
    uint32_t now = state->clock->load();
    if (!timer_reached(record->header.not_before, now)) return;
    // A retry time set during startup lies on the clock before the master time.
    if (!timer_pause_over(record->proof_retry_at, now, CHECKSUM_UNAVAILABLE_DELAY_MS)) return;
    fetch_proof(state, record);
}

namespace {

// Compares a ready module with its checksum and signature, once per
// download: a module that passed waits only for its file to be written.
bool verify_server_patch(UpdaterState* state, PatchDownload* record) {
    // The update thread fetches checksum and signature; this pass only
    // compares what it has.
    if (!record->proof_fetched) return false;
    log_message("Going to install server update, verifying checksum\n");

    uint32_t words[DIGEST_STATE_WORDS] = {0, 0, 0, 0};
    block_digest(words, record->data, record->size);
    uint8_t actual[DIGEST_BYTES];
    digest_state_bytes(actual, words);
    // Every refusal below has the proof fetched anew once not_before is reached.
    if (memcmp(actual, record->checksum, CHECKSUM_DIGEST_SIZE) != 0) {
        log_message("Patch checksum mismatch. Skipping install.");
        status_install(PATCH_KIND_MODULE, INSTALL_CHECKSUM_MISMATCH);
        record->header.not_before = timer_after(state->clock->load(), CHECKSUM_MISMATCH_DELAY_MS);
        record->proof_fetched = false;
        return false;
    }

    // A matching checksum only shows that module and checksum agree; the
    // publisher's signature shows who made them.
    if (!state->publisher_key_set) {
        log_message("Patch signature key not set. Skipping install.");
        status_install(PATCH_KIND_MODULE, INSTALL_NO_KEY);
        record->header.not_before = timer_after(state->clock->load(), CHECKSUM_MISMATCH_DELAY_MS);
        record->proof_fetched = false;
        return false;
    }
    if (!record->signature_received ||
        !publisher_signature_valid(state->publisher_key, record->signature, record->data,
                                   record->size)) {
        log_message("Patch signature invalid. Skipping install.");
        status_install(PATCH_KIND_MODULE, INSTALL_BAD_SIGNATURE);
        record->header.not_before = timer_after(state->clock->load(), CHECKSUM_MISMATCH_DELAY_MS);
        record->proof_fetched = false;
        return false;
    }
    record->verified = true;
    return true;
}

}  // namespace

bool download_due(UpdaterState* state, PatchDownload* record, std::unique_lock<std::mutex>* guard) {
    if (!record->ready.load(std::memory_order_acquire)) return false;
    // The update thread is filling the record: look again on the next pass.
    *guard = std::unique_lock<std::mutex>(record->lock, std::try_to_lock);
    if (!guard->owns_lock()) return false;
    if (!record->ready.load(std::memory_order_acquire)) return false;
    return timer_reached(record->header.not_before, state->clock->load());
}

bool install_server_patch(UpdaterState* state) {
    PatchDownload* record = &state->server_download;
    std::unique_lock<std::mutex> guard;
    if (!download_due(state, record, &guard)) return false;
    uint16_t version = record->header.version;
    if (version <= SERVER_VERSION) {
        log_message("Serious error. Downloaded server version is the same as local version\n");
        status_install(PATCH_KIND_MODULE, INSTALL_SAME_VERSION);
        record->ready.store(false);
        return false;
    }
    if (!record->verified && !verify_server_patch(state, record)) return false;

    if (!write_module_file(record->data, record->size)) {
        if (!record->write_failure_said) {
            log_message("Can't open server dat file for writing\n");
            status_install(PATCH_KIND_MODULE, INSTALL_WRITE_FAILED);
        }
        record->write_failure_said = true;
        return false;
    }
    record->ready.store(false);
    log_message("Server patch was successfully installed [version: %d]\n", version);
    status_install(PATCH_KIND_MODULE, INSTALL_DONE);
    return true;
}

int install_pending(UpdaterState* state) {
    if (install_server_patch(state)) return 1;
    if (store_client_patch(state) && !read_client_patch(state)) return 2;
    return 0;
}
