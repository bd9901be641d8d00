// The checksum list: the game files whose checksums the clients must match,
// computed once from the server's own copies while the configuration is
// read. Main thread, before the game's monitor starts; read only afterwards.
#include <cstdio>
#include <cstring>

#include "core/log.h"
#include "crypto/crypto.h"
#include "monitor/game_server.h"
#include "platform/platform.h"

// Builds a game section's checksum list one file at a time and hands it, with the ban times, to
// other code. An entry passes checks on its kind, the room left, its name and its path before its
// file is read for a checksum. When that read fails, the file is opened a second time only to find
// a reason for the log.
void checksum_file_problem(const char* path, uint8_t kind, char reason[FILE_REASON_SIZE]) {
    uint64_t size = 0;
    FILE* f = file_open_regular(path, &size, reason);
    // The reason then is the one file_open_regular was given the buffer for.
    if (!f) return;
    fclose(f);
    snprintf(reason, FILE_REASON_SIZE, "%s",
             kind == CHECKSUM_KIND_DLL ? "not a module whose checksum can be computed (a 32-bit "
                                         "Windows library with base relocations)"
                                       : "it could not be read whole");
}

namespace {

// Why the file gives no checksum, before the line that names it: a missing
// file, a pipe or a device, or content that is no module.
void say_unreadable(const char* path, uint8_t kind) {
    char reason[FILE_REASON_SIZE];
    checksum_file_problem(path, kind, reason);
    log_message("Game: Checksum file %s: %s\n", path, reason);
}

}  // namespace

// The checks and the checksum come before the first write to game, so a false return leaves the
// list as it was.
bool add_checksum_entry(GameServer* game, const char* chkpath, const char* file_name,
                        uint8_t kind) {
    if (kind != CHECKSUM_KIND_DLL && kind != CHECKSUM_KIND_MDL) {
        log_message("Game: Error, unknown checksum file kind %d\n", kind);
        return false;
    }
    // This bound also keeps the index taken from the count below inside the arrays.
    if (game->checksum_count >= MAX_CHECKSUM_FILES) {
        log_message("Game: Error, more than %u checksum files in one game section [%s]\n",
                    MAX_CHECKSUM_FILES, file_name);
        return false;
    }
    if (strchr(file_name, '/') || strchr(file_name, '\\')) {
        log_message("Game: Error, slashes are not allowed in checksum file name\n");
        return false;
    }
    size_t name_length = strlen(file_name);
    if (name_length > CHECKSUM_NAME_SIZE - 1) {
        log_message("Game: Error, checksum file name longer than %zu characters [%s]\n",
                    CHECKSUM_NAME_SIZE - 1, file_name);
        return false;
    }
    size_t dir_length = strlen(chkpath);
    // The length test keeps an empty chkpath from being read at index -1. "dir/" and "dir" both
    // give "dir/a.dll".
    bool has_separator = dir_length > 0 && (chkpath[dir_length - 1] == '/' || chkpath[dir_length - 1] == '\\');
    char path[CHECKSUM_PATH_SIZE];
    int joined = snprintf(path, sizeof path, "%s%s%s", chkpath, has_separator ? "" : "/", file_name);
    // snprintf returns the length the whole path needs even when it cut the text, so a result of
    // CHECKSUM_PATH_SIZE already means a lost character.
    if (joined < 0 || static_cast<size_t>(joined) > CHECKSUM_PATH_SIZE - 1) {
        log_message("Game: Error, checksum file path longer than %zu characters [%s]\n",
                    CHECKSUM_PATH_SIZE - 1, file_name);
        return false;
    }

    // The key comes from the bare name, so the directory has no part in it.
    uint32_t key = name_checksum(file_name);
    uint32_t value = 0;
    if (kind == CHECKSUM_KIND_DLL) {
        if (!module_checksum(path, &value)) {
            say_unreadable(path, kind);
            log_message("Game: Can't open dll %s\n", path);
            return false;
        }
        log_message("Game: Added dll [%s] to checksum list\n", file_name);
    } else {
        if (!sparse_file_checksum(path, &value)) {
            say_unreadable(path, kind);
            log_message("Game: Can't open mdl %s\n", path);
            return false;
        }
        log_message("Game: Added mdl [%s] to checksum list\n", file_name);
    }
    uint16_t i = game->checksum_count;
    game->checksum_kinds[i] = kind;
    game->checksum_keys[i] = key;
    game->checksum_values[i] = value;
    // The extra byte is the terminator; the length check above made room for it.
    memcpy(game->checksum_names[i], file_name, name_length + 1);
    game->checksum_count = static_cast<uint16_t>(i + 1);
    return true;
}

// The arrays run in parallel: index i means the same file in each.
ChecksumList game_checksum_list(const GameServer* game) {
    return ChecksumList{game->checksum_count, game->checksum_names, game->checksum_keys,
                        game->checksum_kinds, game->checksum_values};
}

// Values are matched by position, so their order must follow BanTimes.
BanTimes game_ban_times(const GameServer* game) {
    return BanTimes{game->bantime_id, game->bantime_dll, game->bantime_mdl};
}
