// The listener's refusals and the handshakes that failed, counted per
// minute of the server clock for the administrator's page, and the score of
// each address that keeps being refused or failing. Main thread.
#include "client/client_session.h"
#include "core/timer.h"

namespace {

constexpr uint32_t MINUTE_MS = 60000;

}  // namespace

void admission_tick(AdmissionCounts* c, uint32_t now) {
    const int32_t age = clock_diff(now, c->minute_start);
    if (age >= 0 && age < static_cast<int32_t>(MINUTE_MS)) return;
    // A minute with nothing in it is a complete minute of zeros; a clock
    // that went back starts the minute again.
    const bool just_one =
        age >= static_cast<int32_t>(MINUTE_MS) && age < static_cast<int32_t>(2 * MINUTE_MS);
    for (uint32_t i = 0; i < REFUSAL_REASONS; i++) {
        c->last_refused[i] = just_one ? c->refused[i] : 0;
        c->refused[i] = 0;
    }
    for (uint32_t i = 0; i < HANDSHAKE_FAILURES; i++) {
        c->last_failed[i] = just_one ? c->failed[i] : 0;
        c->failed[i] = 0;
    }
    c->last_bound = just_one ? c->bound : 0;
    c->bound = 0;
    c->minute_start = age >= 0 ? now - static_cast<uint32_t>(age) % MINUTE_MS : now;
}

void admission_refused(AdmissionCounts* c, uint32_t now, RefusalReason reason, uint32_t n) {
    if (reason >= REFUSAL_REASONS || n == 0) return;
    admission_tick(c, now);
    c->refused[reason] += n;
    c->total_refused[reason] += n;
}

void admission_failed(AdmissionCounts* c, uint32_t now, HandshakeFailure failure) {
    if (failure >= HANDSHAKE_FAILURES) return;
    admission_tick(c, now);
    c->failed[failure]++;
    c->total_failed[failure]++;
}

void admission_bound(AdmissionCounts* c, uint32_t now) {
    admission_tick(c, now);
    c->bound++;
    c->total_bound++;
}

AdmissionCounts admission_read(const ClientTable* table, uint32_t now) {
    AdmissionCounts c = table->admission;
    admission_tick(&c, now);
    return c;
}

namespace {

uint32_t home_slot(uint32_t ip) {
    return (ip * 2654435761u) >> 22;  // the top 10 bits: 1024 slots
}

// The score of a slot as of now: halved once per half-life passed.
uint32_t decayed(AddressScore* slot, uint32_t now) {
    const int32_t age = clock_diff(now, slot->updated);
    if (age < static_cast<int32_t>(ADDRESS_SCORE_HALF_LIFE_MS)) return slot->score;
    const uint32_t halvings = static_cast<uint32_t>(age) / ADDRESS_SCORE_HALF_LIFE_MS;
    slot->score = halvings >= 32 ? 0 : slot->score >> halvings;
    slot->updated += halvings * ADDRESS_SCORE_HALF_LIFE_MS;
    return slot->score;
}

}  // namespace

uint32_t address_score(AddressScores* scores, uint32_t ip, uint32_t now) {
    for (uint32_t k = 0; k < ADDRESS_SCORE_PROBES; k++) {
        AddressScore* slot = &scores->slots[(home_slot(ip) + k) % ADDRESS_SCORE_SLOTS];
        if (slot->ip == ip && slot->score != 0) return decayed(slot, now);
    }
    return 0;
}

void address_penalize(AddressScores* scores, uint32_t ip, uint32_t now, uint32_t points) {
    AddressScore* lowest = nullptr;
    for (uint32_t k = 0; k < ADDRESS_SCORE_PROBES; k++) {
        AddressScore* slot = &scores->slots[(home_slot(ip) + k) % ADDRESS_SCORE_SLOTS];
        const uint32_t score = slot->score != 0 ? decayed(slot, now) : 0;
        if (slot->ip == ip && score != 0) {
            slot->score = score + points < score ? UINT32_MAX : score + points;
            return;
        }
        if (!lowest || score < lowest->score) lowest = slot;
    }
    *lowest = AddressScore{ip, points, now};
}

void address_scores_rebase(AddressScores* scores, int32_t jump) {
    for (AddressScore& slot : scores->slots) slot.updated += static_cast<uint32_t>(jump);
}
