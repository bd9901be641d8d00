// Client patch distribution: the loaded client patch goes to every bound
// client that reported an older version, as one information packet and then
// chunks of at most 1024 bytes, one every 500 ms. Main thread; the patch is
// replaced only on this thread (the install step).
#include <cstdio>
#include <cstring>

#include "client/client_session.h"
#include "core/log.h"
#include "core/timer.h"
#include "crypto/bytes.h"
#include "monitor/game_link.h"
#include "update/updater.h"

namespace {

// Patch information: id 3, 12 bytes (version at 4, size at 8).
constexpr uint16_t PATCH_INFO_SIZE = 12;
constexpr uint32_t PATCH_INFO_VERSION_AT = 4;
constexpr uint32_t PATCH_INFO_SIZE_AT = 8;
// Patch data: id 4, 1030 bytes (1024 data bytes at 4, their count at 1028).
constexpr uint16_t PATCH_DATA_SIZE = 1030;
constexpr uint32_t PATCH_DATA_AT = 4;
constexpr uint32_t PATCH_CHUNK_BYTES = 1024;
constexpr uint32_t PATCH_DATA_COUNT_AT = 1028;
// One chunk every 500 ms.
constexpr uint32_t PATCH_CHUNK_PERIOD_MS = 500;
// After the last chunk the client restarts; a missing client is tolerated
// this long.
constexpr uint32_t PATCH_RESTART_GRACE_MS = 100000;

const char* const UNKNOWN_PLAYER = "Unknown Name";

PatchRecord* find_record(PatchLedger* ledger, const ClientSession* session, uint16_t version) {
    if (!ledger || version == 0) return nullptr;
    for (PatchRecord& r : ledger->records) {
        if (r.version == version && r.user_id == session->user_id && r.won_id == session->won_id)
            return &r;
    }
    return nullptr;
}

// The record of the session's player and this version, made when missing
// (in place of the oldest); null for a session of no game.
PatchRecord* take_record(ClientSession* session, uint16_t version) {
    PatchLedger* ledger = session->patched;
    if (!ledger) return nullptr;
    if (PatchRecord* r = find_record(ledger, session, version)) return r;
    PatchRecord* r = &ledger->records[ledger->next % PATCH_RECORD_SLOTS];
    ledger->next = (ledger->next + 1) % PATCH_RECORD_SLOTS;
    *r = PatchRecord{session->user_id, session->won_id, version, 0, false};
    return r;
}

}  // namespace

bool session_repeats_old_version(const ClientSession* session) {
    if (!session->updater) return false;
    uint16_t version = session->updater->client_patch.version.load();
    const PatchRecord* r = find_record(session->patched, session, version);
    return session->client_version < version && r && r->whole;
}

void start_patch_transfer(ClientSession* session, const char* player_name) {
    if (!session->updater) return;
    const ClientPatch* patch = &session->updater->client_patch;
    uint16_t version = patch->version.load();
    // With no patch loaded the version is 0: nothing is ever sent.
    if (session->client_version >= version) return;
    // Once the player has it whole, or was sent it twice, his client is
    // checked as it is.
    PatchRecord* record = take_record(session, version);
    if (record) {
        if (record->whole || record->transfers >= MAX_PATCH_TRANSFERS) return;
        record->transfers++;
    }

    session->patch_transfer_active = true;
    session->patch_bytes_sent = 0;
    session->patch_version = version;
    session->next_patch_chunk = timer_after(session->clock->load(), PATCH_CHUNK_PERIOD_MS);

    uint8_t packet[PATCH_INFO_SIZE] = {};
    packet[1] = PKT_PATCH_INFO;
    store16_le(packet + 2, PATCH_INFO_SIZE);
    store16_le(packet + PATCH_INFO_VERSION_AT, version);
    store32_le(packet + PATCH_INFO_SIZE_AT, patch->size);
    session_send(session, packet);

    log_message("%s is downloading patch\n", player_name ? player_name : UNKNOWN_PLAYER);
}

void send_patch_chunk(ClientSession* session) {
    uint32_t now = session->clock->load();
    if (!session->patch_transfer_active || !timer_expired(session->next_patch_chunk, now)) return;
    // Due every 500 ms from the chunk before's due time, not from the pass
    // that sent it, so that the passes' lateness does not add up; a loop
    // held up for a whole period starts the pace again rather than burst.
    session->next_patch_chunk = timer_after(session->next_patch_chunk, PATCH_CHUNK_PERIOD_MS);
    if (timer_expired(session->next_patch_chunk, now))
        session->next_patch_chunk = timer_after(now, PATCH_CHUNK_PERIOD_MS);

    const ClientPatch* patch = session->updater ? &session->updater->client_patch : nullptr;
    // A patch replaced since the transfer began ends it: its bytes would not
    // continue the announced ones.
    if (!patch || patch->version.load() != session->patch_version ||
        session->patch_bytes_sent > patch->size) {
        session->patch_transfer_active = false;
        return;
    }

    uint32_t n = patch->size - session->patch_bytes_sent;
    if (n > PATCH_CHUNK_BYTES) n = PATCH_CHUNK_BYTES;
    uint8_t packet[PATCH_DATA_SIZE] = {};
    packet[1] = PKT_PATCH_DATA;
    store16_le(packet + 2, PATCH_DATA_SIZE);
    if (n > 0) memcpy(packet + PATCH_DATA_AT, patch->data + session->patch_bytes_sent, n);
    store16_le(packet + PATCH_DATA_COUNT_AT, static_cast<uint16_t>(n));
    session_send(session, packet);
    session->patch_bytes_sent += n;
    if (session->patch_bytes_sent < patch->size) return;

    session->patch_transfer_active = false;
    if (PatchRecord* record = take_record(session, session->patch_version)) record->whole = true;
    char name[PLAYER_NAME_SIZE];
    if (!session->game || !roster_grant_restart(session->game, session->user_id, session->won_id,
                                                timer_after(now, PATCH_RESTART_GRACE_MS), name))
        return;
    log_message("%s is now restarting korvane client\n", name);
}
