// Bad input from a game server: the datagrams of one reply wait (each given
// as a 2-byte little-endian length and its bytes), read as the link reads
// them (completion, joined print texts, the trash test), then as a
// challenge, a variable reply and a current sv_contact value, and merged as
// status and users replies into a roster that one enforcement pass walks.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "client/client_session.h"
#include "core/text_scan.h"
#include "crypto/bytes.h"
#include "monitor/game_server.h"

namespace {

struct Harness {
    std::atomic<uint32_t> now{400000};
    std::atomic<uint32_t> ready{10000};
    std::unique_ptr<GameServer> game = std::make_unique<GameServer>();
    Harness() {
        game->now = &now;
        game->ready_time = &ready;
        game->rcon_accepted.store(true);
        game->bantime_noclient = 1;
        game->download_url = "http://dl.invalid/client";
        game->hltv_set = true;
        strcpy(game->hltvname, "HLTV");
        queue_allocate(game.get());
    }
    ~Harness() { queue_release(game.get()); }
};

void check(bool ok) {
    if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Harness h;
    GameServer* game = h.game.get();

    check(find_reply(data, size) < static_cast<int64_t>(size) + 1);

    reply_clear(game);
    size_t at = 0;
    while (at + 2 <= size) {
        size_t n = load16_le(data + at);
        at += 2;
        if (n > size - at) n = size - at;
        if (!reply_append(game, data + at, n)) break;
        at += n;
    }
    check(game->reply_length <= REPLY_SIZE && game->reply_text_length <= REPLY_SIZE);
    const char* text = reply_complete(game);
    if (!text) return 0;
    check(strlen(text) <= REPLY_SIZE);
    is_plain_text(text);
    is_dotted_ipv4(text);

    uint32_t challenge;
    parse_challenge_reply(text, &challenge);
    char name[256], value[384] = "";
    if (parse_cvar_reply(text, name, value) >= 1) check(strlen(name) <= 255);
    check(strlen(value) <= 383);
    char contact[512];
    if (build_contact_value(value, "203.0.113.7", contact)) check(strlen(contact) < sizeof contact);

    if (text[0] != 'l') return 0;
    merge_status_reply(game, text);
    rebuild_users(game, text);
    check(game->player_count <= MAX_PLAYERS && game->user_count <= MAX_USERS);
    game->next_enforcement = 0;
    static BoundList no_clients{};
    enforcement_pass(game, &no_clients);
    // The queue is never read here; keep it from filling up for good.
    game->queue_read.store(game->queue_written.load());
    return 0;
}
