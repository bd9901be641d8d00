// The score of each address that keeps being refused or failing, and the
// addresses turned away lately (the refusals themselves are counted in the
// record of what happened, core/activity.h). Main thread.
#include "client/client_session.h"
#include "core/timer.h"

namespace {

// Twice the addresses the listener may drop: a flood from more addresses
// than the scores hold would have its addresses forget one another's
// refusals and come back as clean ones.
static_assert(ADDRESS_SCORE_SLOTS >= 2 * LISTENER_DROP_MAX, "the scores outnumber the dropped set");

uint32_t home_slot(uint32_t ip) {
    return (ip * 2654435761u) >> 20;  // the top 12 bits: 4096 slots
}

// The score of a slot as of now: halved once per half-life passed. An age
// past half the clock's range reads as negative; it is as old as that or
// older (a clock that jumps is rebased), so nothing of the score is left.
uint32_t decayed(AddressScore* slot, uint32_t now) {
    const int32_t age = clock_diff(now, slot->updated);
    if (age < 0) {
        slot->score = 0;
        return 0;
    }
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

namespace {

uint32_t turned_away_home(uint32_t ip) {
    return (ip * 2654435761u) >> 24;  // the top 8 bits: 256 slots
}

}  // namespace

void turned_away_note(TurnedAway* t, uint32_t ip, uint32_t now) {
    const uint32_t at = now == 0 ? 1 : now;
    uint32_t victim = 0;
    uint32_t victim_age = 0;
    for (uint32_t k = 0; k < TURNED_AWAY_PROBES; k++) {
        const uint32_t i = (turned_away_home(ip) + k) % TURNED_AWAY_SLOTS;
        if (t->at[i] != 0 && t->ips[i] == ip) {
            t->at[i] = at;
            return;
        }
        // An empty slot first, then the one noted longest ago (an age past
        // half the clock's range reads as negative: older than any other).
        const int32_t age = clock_diff(now, t->at[i]);
        const uint32_t rank = t->at[i] == 0 ? UINT32_MAX
                              : age < 0     ? UINT32_MAX - 1
                                            : static_cast<uint32_t>(age);
        if (k == 0 || rank > victim_age) {
            victim = i;
            victim_age = rank;
        }
    }
    t->ips[victim] = ip;
    t->at[victim] = at;
}

void turned_away_rebase(TurnedAway* t, int32_t jump) {
    for (uint32_t i = 0; i < TURNED_AWAY_SLOTS; i++) {
        if (t->at[i] == 0) continue;
        t->at[i] += static_cast<uint32_t>(jump);
        if (t->at[i] == 0) t->at[i] = 1;
    }
}

bool turned_away_lately(const TurnedAway* t, uint32_t ip, uint32_t now) {
    for (uint32_t k = 0; k < TURNED_AWAY_PROBES; k++) {
        const uint32_t i = (turned_away_home(ip) + k) % TURNED_AWAY_SLOTS;
        if (t->at[i] == 0 || t->ips[i] != ip) continue;
        const int32_t age = clock_diff(now, t->at[i]);
        return age >= 0 && age < static_cast<int32_t>(TURNED_AWAY_GRACE_MS);
    }
    return false;
}

void address_scores_age(AddressScores* scores, uint32_t now) {
    for (AddressScore& slot : scores->slots)
        if (slot.score != 0) decayed(&slot, now);
}

void address_scores_rebase(AddressScores* scores, int32_t jump) {
    for (AddressScore& slot : scores->slots) slot.updated += static_cast<uint32_t>(jump);
}
