// The report log "korvane.log": one line per ban verdict.
#include <cstdio>
#include <cstring>

#include "client/client_session.h"
#include "core/activity.h"
#include "core/log.h"
#include "monitor/game_link.h"

namespace {
const char* const REPORT_LOG_NAME = "korvane.log";
// A 255-character name and a verdict text before the line is escaped and cut.
constexpr size_t REPORT_RAW_SIZE = 1024;
}

size_t format_report_line(char out[REPORT_LINE_SIZE], const UtcTime* when, const char* name,
                          int32_t won_id, const uint8_t ip[4], const char* text) {
    // The name and the text are outside text: escaped as in the log, a line
    // is one line. The line without its newline gets at most 254 characters,
    // so that a long name or text is cut and the line still ends with it.
    char raw[REPORT_RAW_SIZE];
    int written = snprintf(raw, sizeof raw, "[%d.%d.%d %d:%d:%d] \"%s\" (%d) %d.%d.%d.%d - %s",
                           when->year, when->month, when->day, when->hour, when->minute,
                           when->second, name, won_id, ip[0], ip[1], ip[2], ip[3], text);
    size_t raw_length = written < 0 ? 0 : strlen(raw);
    size_t length = log_escape(out, REPORT_LINE_SIZE - 1, raw, raw_length);
    out[length++] = '\n';
    out[length] = '\0';
    return length;
}

// A given `known` is used as is and `session` is not touched; with null, the session must still
// have its game and be in its roster.
void write_report_log(ClientSession* session, const char* text, const PlayerRecord* known) {
    PlayerRecord player;
    if (known) {
        player = *known;
    } else if (!session->game ||
               !roster_find(session->game, session->user_id, session->won_id, &player)) {
        log_message("Internal error, could not find report log player info\n");
        return;
    }
    UtcTime when = utc_now();
    char line[REPORT_LINE_SIZE];
    size_t length = format_report_line(line, &when, player.name, player.won_id, player.ip, text);
    FILE* file = fopen(REPORT_LOG_NAME, "a");
    if (!file) {
        log_message("Internal error, could not open korvane.log\n");
        status_report_line(false);
        return;
    }
    size_t written = fwrite(line, 1, length, file);
    // Buffered bytes may reach the disk only in fclose, so a full disk can show up here after a
    // complete fwrite.
    bool closed = fclose(file) == 0;
    if (written != length || !closed) log_message("Client: Can't write report log\n");
    status_report_line(written == length && closed);
}
