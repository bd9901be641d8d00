// Supervision of bound sessions: check requests, judging the replies, verdicts.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "client/client_session.h"
#include "core/activity.h"
#include "core/byte_reader.h"
#include "core/log.h"
#include "core/portable.h"
#include "core/server_context.h"
#include "core/timer.h"
#include "monitor/game_link.h"

namespace {

constexpr const char* UNKNOWN_NAME = "Unknown Name";

// Verdict and announcement texts are cut at 255 characters.
KORVANE_PRINTF_FORMAT(2, 3) void build_text(char out[VERDICT_TEXT_SIZE], const char* format, ...) {
    va_list args;
    va_start(args, format);
    vsnprintf(out, VERDICT_TEXT_SIZE, format, args);
    va_end(args);
}

// Player name from the game's users table, or "Unknown Name" (false).
bool session_player_name(const ClientSession* session, char out[PLAYER_NAME_SIZE]) {
    if (!session->game || !user_name(session->game, session->user_id, session->won_id, out)) {
        snprintf(out, PLAYER_NAME_SIZE, "%s", UNKNOWN_NAME);
        return false;
    }
    return true;
}

// Bytes a reply must hold for c results and n checksums.
uint32_t reply_size_needed(uint32_t check_count, uint32_t file_count) {
    uint32_t needed = REPLY_RESULTS_AT + 4 * check_count;
    if (file_count > 0) {
        uint32_t files_end = REPLY_CHECKSUMS_AT + 4 * file_count;
        if (files_end > needed) needed = files_end;
    }
    return needed;
}

uint32_t check_count_of(const ClientSession* session) {
    uint32_t c = session->checks ? session->checks->count : 0;
    return c > REQUEST_CHECK_SLOTS ? REQUEST_CHECK_SLOTS : c;
}

ChecksumList checksum_list_of(const ClientSession* session) {
    return session->game ? game_checksum_list(session->game) : ChecksumList{};
}

uint32_t file_count_of(const ChecksumList* list) {
    return list->count > REQUEST_FILE_SLOTS ? REQUEST_FILE_SLOTS : list->count;
}

bool checksum_accepted(const ClientSession* session, const ChecksumList* list, uint32_t index,
                       uint32_t value) {
    if (value == list->values[index]) return true;
    for (int i = 0; i < session->accepted_checksum_count; i++) {
        if (value == session->accepted_checksums[i]) return true;
    }
    return false;
}

// The judged check as the status page shows it.
void note_check(ClientSession* session, uint8_t result) {
    session->last_check_result = result;
    session->last_check_time = utc_seconds();
    status_check(session->game, result);
}

// Say, report-log line, host log line, then ban and kick; `reason` ends the
// lines logged as the ban and the kick go to the game server.
void ban_with_report(ClientSession* session, const char* text, int32_t minutes, const char* name,
                     const char* reason, const PlayerRecord* player = nullptr) {
    queue_command(session->game, CMD_SAY, text);
    write_report_log(session, text, player);
    log_message("%s\n", text);
    session_ban(session, minutes, name, reason, player);
    session_kick(session, name, reason);
}

// Bans for the first failed check or file of the stored reply; false when
// it passes.
bool ban_failed_reply(ClientSession* session, const char* name, const PlayerRecord* player) {
    char text[VERDICT_TEXT_SIZE];
    uint32_t c = check_count_of(session);
    for (uint32_t i = 0; i < c; i++) {
        if (session->check_results[i] != session->checks->expected[i]) {
            build_text(text, "(BETA) %s is a possible cheater (ID #%d) - kicking", name,
                     static_cast<int>(i));
            char reason[COMMAND_REASON_SIZE];
            snprintf(reason, sizeof reason, "failed check #%d", static_cast<int>(i));
            char check[STATUS_DETAIL_SIZE];
            snprintf(check, sizeof check, "#%d", static_cast<int>(i));
            note_check(session, CHECK_FAILED);
            status_decision(session->game, DECISION_BANNED_FAILED_CHECK, name, session->user_id,
                            session->won_id, game_ban_times(session->game).id, check);
            ban_with_report(session, text, game_ban_times(session->game).id, name, reason, player);
            return true;
        }
    }
    ChecksumList files = checksum_list_of(session);
    uint32_t n = file_count_of(&files);
    for (uint32_t i = 0; i < n; i++) {
        if (checksum_accepted(session, &files, i, session->file_checksums[i])) continue;
        bool mdl = files.kinds[i] == CHECKSUM_KIND_MDL;
        build_text(text, "%s is using a modified %s (%s) - kicking", name,
                 mdl ? "mdl" : "dll", files.names[i]);
        BanTimes ban = game_ban_times(session->game);
        char reason[COMMAND_REASON_SIZE];
        snprintf(reason, sizeof reason, "modified file %s", files.names[i]);
        note_check(session, CHECK_MODIFIED_FILE);
        status_decision(session->game, DECISION_BANNED_MODIFIED_FILE, name, session->user_id,
                        session->won_id, mdl ? ban.mdl : ban.dll, files.names[i]);
        ban_with_report(session, text, mdl ? ban.mdl : ban.dll, name, reason, player);
        return true;
    }
    return false;
}

}  // namespace

void judge_reply_of_leaving_session(ClientSession* session, const PlayerRecord* leaving) {
    // Only an answer that waits for its deadline: a later one can no
    // longer come on this session, so the stored one is its last.
    if (!session->checks_started || session->reply_deadline == 0 || session->reply_status == 0)
        return;
    session->reply_deadline = 0;
    char name[PLAYER_NAME_SIZE];
    if (leaving)
        snprintf(name, sizeof name, "%s", leaving->name);
    else
        session_player_name(session, name);
    // A passing answer counts as given, unannounced: the player's next
    // session is announced at its own first judgement.
    if (!ban_failed_reply(session, name, leaving)) session->reply_status = 0;
}

void session_start_checks(ClientSession* session, const char* player_name) {
    // The enforcement pass starts the checks when the roster shows the player.
    session->roster_deadline = 0;
    session->checks_started = true;
    const uint32_t now = session->clock->load();
    // A check an earlier session of the player left unanswered is asked at
    // once, and a request it had not sent yet comes no later than it would
    // have; a patch transfer, which its restart grace follows, replaces both.
    AwaitedReply kept{};
    if (session->list) kept = take_awaited_reply(session->list, session->user_id, session->won_id);
    start_patch_transfer(session, player_name);
    if (session->patch_transfer_active) kept = AwaitedReply{};
    // A record older than a check period is stale (the player was gone; a
    // game server that restarted gives its ids out again): a client away that
    // long was judged by the rules for players without one meanwhile.
    const int32_t stale = static_cast<int32_t>(CHECK_PERIOD_MS);
    if ((kept.deadline != 0 && clock_diff(now, kept.deadline) > stale) ||
        (kept.next_request != 0 && clock_diff(now, kept.next_request) > stale))
        kept = AwaitedReply{};
    session->kept_reply_deadline = kept.deadline;
    if (kept.deadline != 0) {
        session->next_check_request = timer_after(now, 0);
    } else {
        session->next_check_request =
            timer_earliest(timer_after(now, FIRST_CHECK_DELAY_MS), kept.next_request);
    }
    session_rearm(session);
}

void session_supervise(ClientSession* session) {
    // While a patch goes out, no request is sent and no reply is judged.
    if (session->patch_transfer_active) {
        send_patch_chunk(session);
        return;
    }
    uint32_t now = session->clock->load();
    if (timer_expired(session->next_check_request, now)) {
        session->next_check_request = timer_after(now, CHECK_PERIOD_MS);
        // The player's kept deadline, when he has one, is not moved on.
        session->reply_deadline = session->kept_reply_deadline ? session->kept_reply_deadline
                                                                : timer_after(now, REPLY_WAIT_MS);
        session->kept_reply_deadline = 0;
        send_check_request(session);
    }
    if (timer_expired(session->reply_deadline, now)) {
        session->reply_deadline = 0;
        evaluate_check_reply(session);
    }
}

void send_check_request(ClientSession* session) {
    uint8_t packet[CHECK_REQUEST_SIZE] = {};
    packet[1] = PKT_CHECK;
    store16_le(packet + 2, CHECK_REQUEST_SIZE);
    uint32_t c = check_count_of(session);
    store16_le(packet + CHECK_COUNT_AT, static_cast<uint16_t>(c));
    for (uint32_t i = 0; i < c; i++) store32_le(packet + CHECK_IDS_AT + 4 * i, session->checks->ids[i]);
    ChecksumList files = checksum_list_of(session);
    uint32_t n = file_count_of(&files);
    store16_le(packet + CHECK_FILE_COUNT_AT, static_cast<uint16_t>(n));
    for (uint32_t i = 0; i < n; i++) {
        store32_le(packet + CHECK_KEYS_AT + 4 * i, files.keys[i]);
        packet[CHECK_KINDS_AT + i] = files.kinds[i];
    }
    session_send(session, packet);
}

void store_check_reply(ClientSession* session, const uint8_t* packet) {
    uint16_t size = load16_le(packet + 2);
    uint32_t c = check_count_of(session);
    ChecksumList files = checksum_list_of(session);
    uint32_t n = file_count_of(&files);
    // A reply that cannot hold every result and checksum is no reply.
    if (size < reply_size_needed(c, n)) {
        session->reply_status = 0;
        return;
    }
    ByteReader results = byte_span_at(packet, size, REPLY_RESULTS_AT);
    for (uint32_t i = 0; i < c; i++) read_u32_le(&results, &session->check_results[i]);
    ByteReader checksums = byte_span_at(packet, size, REPLY_CHECKSUMS_AT);
    for (uint32_t i = 0; i < n; i++) read_u32_le(&checksums, &session->file_checksums[i]);
    ByteReader status = byte_span_at(packet, size, REPLY_STATUS_AT);
    read_u16_le(&status, &session->reply_status);
}

void evaluate_check_reply(ClientSession* session) {
    char name[PLAYER_NAME_SIZE];
    bool listed = session_player_name(session, name);
    char text[VERDICT_TEXT_SIZE];

    if (session->reply_status == 0) {
        build_text(text, "%s packet timeout", name);
        note_check(session, CHECK_NO_ANSWER);
        status_decision(session->game, DECISION_KICKED_NO_ANSWER, name, session->user_id,
                        session->won_id, 0, nullptr);
        log_message("%s", text);
        queue_command(session->game, CMD_SAY, text);
        session_kick(session, name, "no answer");
        return;
    }
    if (ban_failed_reply(session, name, nullptr)) return;
    note_check(session, CHECK_PASSED);
    session->reply_status = 0;
    // A player the users table no longer lists has left: the enforcement
    // pass removes his session, and nobody is announced as "Unknown Name".
    if (!listed) return;
    uint32_t now = session->clock->load();
    if (timer_due(session->next_announcement, now)) {
        session->next_announcement = timer_after(now, ANNOUNCE_PERIOD_MS);
        build_text(text, "%s has been Korvane authenticated", name);
        // Logged as said, as every announcement is.
        log_message("%s", text);
        status_decision(session->game, DECISION_AUTHENTICATED, name, session->user_id,
                        session->won_id, 0, nullptr);
        queue_command(session->game, CMD_SAY, text);
    }
}

void session_send_verdict(ClientSession* session, uint8_t verdict) {
    uint8_t packet[VERDICT_SIZE] = {};
    packet[1] = PKT_VERDICT;
    store16_le(packet + 2, VERDICT_SIZE);
    packet[4] = verdict;
    session_send(session, packet);
}

void session_kick(ClientSession* session, const char* name, const char* reason) {
    if (!session->closed) session_send_verdict(session, VERDICT_KICKED);
    const CommandSubject subject{name, session->user_id, session->won_id, reason};
    queue_kick(session->game, session->user_id, &subject);
    session->verdict_given = true;
    session_close(session);
}

void session_ban(ClientSession* session, int32_t minutes, const char* name, const char* reason,
                 const PlayerRecord* player) {
    if (!session->closed) session_send_verdict(session, VERDICT_BANNED);
    const CommandSubject subject{name, session->user_id, session->won_id, reason};
    // The command carries the ban length's low 16 bits.
    const int32_t length = static_cast<int32_t>(static_cast<uint16_t>(minutes));
    if (player)
        queue_ban_player(session->game, player, length, &subject);
    else
        queue_ban(session->game, session->won_id, length, &subject);
    session->verdict_given = true;
    session_close(session);
}
