// The sv_contact advertisement: at every login the game server's sv_contact
// gets this server's marker "{KORVANE REQ}{<externalip>}" at its end, the
// administrator's own contact text kept. Monitor thread only.
#include <cstdio>
#include <cstring>

#include "core/log.h"
#include "core/text_scan.h"
#include "monitor/game_server.h"

namespace {

constexpr size_t CVAR_NAME_MAX = 255;
constexpr size_t CVAR_VALUE_MAX = 383;
// A current value of this length or more cannot be rewritten.
constexpr size_t CONTACT_VALUE_LIMIT = 383;
// Shorter values are noise and are treated as empty.
constexpr size_t CONTACT_VALUE_MIN = 4;
const char MARKER_PREFIX[] = "{KORVANE";
constexpr size_t MARKER_PREFIX_LENGTH = sizeof MARKER_PREFIX - 1;

enum ContactResult : int {
    CONTACT_OK = 0,
    CONTACT_TOO_LONG = 1,    // the current value is 383 characters or more
    CONTACT_BAD_MARKER = 2,  // a marker prefix without its two closing braces
};

int form_contact_value(const char* current, const char* externalip, char out[512]) {
    char value[CVAR_VALUE_MAX + 1];
    if (strlen(current) >= CONTACT_VALUE_LIMIT) return CONTACT_TOO_LONG;
    // The value comes from a reply and goes back in an rcon command: a line
    // break or a command separator in it would end that command and start
    // one of the reply's choosing, so they are dropped.
    size_t length = 0;
    for (const char* p = current; *p; p++) {
        if (*p == '"' || *p == ';' || *p == '\r' || *p == '\n') continue;
        value[length++] = *p;
    }
    if (length < CONTACT_VALUE_MIN) length = 0;
    value[length] = '\0';
    // Remove every marker: the prefix through the second "}" after it.
    for (size_t i = 0; i + MARKER_PREFIX_LENGTH < length;) {
        if (memcmp(value + i, MARKER_PREFIX, MARKER_PREFIX_LENGTH) != 0) {
            i++;
            continue;
        }
        char* first = strchr(value + i + MARKER_PREFIX_LENGTH, '}');
        char* second = first ? strchr(first + 1, '}') : nullptr;
        if (!second) return CONTACT_BAD_MARKER;
        size_t cut_end = static_cast<size_t>(second - value) + 1;
        memmove(value + i, value + cut_end, length - cut_end + 1);
        length -= cut_end - i;
    }
    snprintf(out, 512, "\"%s{KORVANE REQ}{%s}\"", value, externalip);
    return CONTACT_OK;
}

}  // namespace

int parse_cvar_reply(const char* reply, char name[256], char value[384]) {
    ReplyScan s = scan_span(reply, strlen(reply));
    if (!scan_char(&s, 'l') || !scan_quotes(&s) || !scan_until(&s, '"', name, CVAR_NAME_MAX))
        return 0;
    if (!scan_quotes(&s)) return 1;
    scan_blank(&s);
    if (!scan_char(&s, 'i') || !scan_char(&s, 's')) return 1;
    scan_blank(&s);
    if (!scan_quotes(&s) || !scan_until(&s, '"', value, CVAR_VALUE_MAX)) return 1;
    return 2;
}

bool read_cvar(GameServer* game, const char* name, char value[384]) {
    value[0] = '\0';
    const char* reply = rcon_command(game, name, "");
    if (!reply) return false;
    char got[CVAR_NAME_MAX + 1];
    if (parse_cvar_reply(reply, got, value) < 1) return false;
    return strcmp(got, name) == 0;
}

bool build_contact_value(const char* current, const char* externalip, char out[512]) {
    return form_contact_value(current, externalip, out) == CONTACT_OK;
}

bool advertise_contact(GameServer* game) {
    char current[CVAR_VALUE_MAX + 1];
    if (!read_cvar(game, "sv_contact", current)) return false;
    char value[512];
    int result = form_contact_value(current, game->externalip, value);
    if (result == CONTACT_BAD_MARKER) return false;
    bool fits = false;
    if (result == CONTACT_OK) {
        // The command datagram: four 0xFF bytes, the text, the terminator.
        int text = snprintf(nullptr, 0, "rcon %u \"%s\" sv_contact %s", game->challenge,
                            game->password, value);
        fits = text >= 0 && 4 + static_cast<size_t>(text) + 1 <= OOB_DATAGRAM_MAX;
    }
    if (!fits) {
        log_message("Game: sv_contact record size overflow\n");
        return false;
    }
    return rcon_command(game, "sv_contact", value) != nullptr;
}
