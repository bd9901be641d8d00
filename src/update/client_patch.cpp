// The patch header and the client patch file "cldll.dat": loading it into
// the ClientPatch and storing a downloaded, signed client patch into it.
// Main thread.
#include <cstdio>
#include <cstring>
#include <new>

#include "core/activity.h"
#include "core/log.h"
#include "crypto/bytes.h"
#include "update/publisher_signature.h"
#include "update/updater.h"

namespace {

const char* const CLIENT_PATCH_FILE = "cldll.dat";
// A new patch is written here first and put in place of cldll.dat only when
// whole, so that a full disk leaves the old patch as it was.
const char* const CLIENT_PATCH_TEMP_FILE = "cldll.dat.tmp";

// The file could not be read whole (or no memory was left to hold it).
bool refuse_unreadable() {
    log_message("Error: Client dat file error\n");
    return false;
}

bool refuse_size() {
    log_message("Error: Client dat file size mismatch\n");
    return false;
}

// Reads an open "cldll.dat": its length, the header, then the data. The
// header is checked before anything else is read, and the data size is
// taken as a full 32-bit count (a buffer of size + 1 must not wrap).
bool load_patch_file(FILE* f, ClientPatch* patch) {
    long length = -1;
    if (fseek(f, 0, SEEK_END) == 0) length = ftell(f);
    if (length < 0 || fseek(f, 0, SEEK_SET) != 0) return refuse_unreadable();
    // A file too short for its header is refused like a wrong size field.
    if (static_cast<unsigned long>(length) < PATCH_HEADER_SIZE) return refuse_size();
    uint8_t raw[PATCH_HEADER_SIZE];
    if (fread(raw, 1, sizeof raw, f) != sizeof raw) return refuse_unreadable();
    PatchHeader header;
    patch_header_decode(&header, raw);
    if (header.signature[0] != 'K' || header.signature[1] != 'V') {
        log_message("Error: Client dat file signature mismatch\n");
        return false;
    }
    uint64_t expected = static_cast<uint64_t>(length) - PATCH_HEADER_SIZE;
    if (static_cast<uint64_t>(header.data_size) != expected) return refuse_size();
    size_t size = header.data_size;
    uint8_t* data = new (std::nothrow) uint8_t[size + 1];
    if (!data) return refuse_unreadable();
    if (size > 0 && fread(data, 1, size, f) != size) {
        delete[] data;
        return refuse_unreadable();
    }
    delete[] patch->data;
    patch->data = data;
    patch->size = header.data_size;
    patch->version.store(header.version);
    log_message("Loaded cldll.dat [version: %d]\n", header.version);
    return true;
}

}  // namespace

void patch_header_decode(PatchHeader* out, const uint8_t in[PATCH_HEADER_SIZE]) {
    out->signature[0] = in[0];
    out->signature[1] = in[1];
    out->reserved = in[2];
    out->version = load16_le(in + 3);
    out->not_before = load32_le(in + 5);
    out->data_size = load32_le(in + 9);
}

void patch_header_encode(uint8_t out[PATCH_HEADER_SIZE], const PatchHeader* in) {
    out[0] = in->signature[0];
    out[1] = in->signature[1];
    out[2] = in->reserved;
    store16_le(out + 3, in->version);
    store32_le(out + 5, in->not_before);
    store32_le(out + 9, in->data_size);
}

PatchParseResult patch_body_parse(PatchHeader* out, const uint8_t* bytes, size_t n) {
    if (n < PATCH_HEADER_SIZE) return PATCH_PARSE_TOO_SHORT;
    patch_header_decode(out, bytes);
    if (out->signature[0] != 'K' || out->signature[1] != 'V') return PATCH_PARSE_BAD_SIGNATURE;
    if (static_cast<uint64_t>(out->data_size) != n - PATCH_HEADER_SIZE)
        return PATCH_PARSE_SIZE_MISMATCH;
    return PATCH_PARSE_OK;
}

bool read_client_patch(UpdaterState* state) {
    FILE* f = fopen(CLIENT_PATCH_FILE, "rb");
    if (!f) {
        log_message("Alert: Can't load client patch. This file will be downloaded automaticly.\n");
        return false;
    }
    bool loaded = load_patch_file(f, &state->client_patch);
    fclose(f);
    return loaded;
}

bool store_client_patch(UpdaterState* state) {
    PatchDownload* record = &state->client_download;
    std::unique_lock<std::mutex> guard;
    DownloadState at;
    if (!download_due(state, record, &guard, &at)) return false;
    if (record->header.version <= state->client_patch.version.load()) {
        log_message("Serious error. Downloaded client version is the same as local version\n");
        status_install(PATCH_KIND_CLIENT, INSTALL_SAME_VERSION);
        download_move(record, DOWNLOAD_DROPPED);
        return false;
    }
    if (at == DOWNLOAD_FETCHING_PROOF) return false;
    // The patch is code that every older client runs: it is stored (and so
    // handed out) only under the publisher's signature. A refused download
    // is dropped; the next update check fetches it and its signature again.
    // One that passed is not checked again while its file cannot be written.
    if (at == DOWNLOAD_WAITING) {
        switch (download_signature_verdict(state, record, PUBLISHER_CLIENT_PATCH)) {
            case SIGNATURE_OK:
                break;
            case SIGNATURE_NO_KEY:
                log_message("Client patch signature key not set. Skipping install.");
                status_install(PATCH_KIND_CLIENT, INSTALL_NO_KEY);
                download_move(record, DOWNLOAD_DROPPED);
                return false;
            case SIGNATURE_NOT_FETCHED:
                log_message(
                    "Client patch signature could not be fetched. Error code #%d (%s). Skipping "
                    "install.",
                    record->signature_fetch_result, record->signature_fetch_meaning);
                status_install(PATCH_KIND_CLIENT, INSTALL_NO_SIGNATURE);
                download_move(record, DOWNLOAD_DROPPED);
                return false;
            case SIGNATURE_INVALID:
                log_message("Client patch signature invalid. Skipping install.");
                status_install(PATCH_KIND_CLIENT, INSTALL_BAD_SIGNATURE);
                download_move(record, DOWNLOAD_DROPPED);
                return false;
        }
        download_move(record, DOWNLOAD_PASSED);
    }
    FILE* f = fopen(CLIENT_PATCH_TEMP_FILE, "wb");
    bool whole = f != nullptr;
    // The header as received and signed.
    if (whole) whole = fwrite(record->header_bytes, 1, PATCH_HEADER_SIZE, f) == PATCH_HEADER_SIZE;
    if (whole && record->size > 0) whole = fwrite(record->data, 1, record->size, f) == record->size;
    if (f) whole = fclose(f) == 0 && whole;
    // Not opened, not written whole (a full disk) or not put in place (a
    // folder of that name): the old file stays and the download is kept,
    // its write tried again on the next pass and its failure said once.
    if (!whole || !file_replace(CLIENT_PATCH_TEMP_FILE, CLIENT_PATCH_FILE)) {
        if (f) remove(CLIENT_PATCH_TEMP_FILE);
        if (download_write_failure(record)) {
            log_message("Can't open client dat file for writing\n");
            status_install(PATCH_KIND_CLIENT, INSTALL_WRITE_FAILED);
        }
        return false;
    }
    download_move(record, DOWNLOAD_WRITTEN);
    log_message("Client patch was successfully installed [version: %d]\n", record->header.version);
    status_install(PATCH_KIND_CLIENT, INSTALL_DONE);
    return true;
}
