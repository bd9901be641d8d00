// Crowds behind one address, the scores' long run and the listener's filter
// under the system's limits: real sockets on loopback and a driven clock.
// The filter's memory limit is tried in a network namespace of the test's
// own (Linux, as root), where the system's socket option memory is set to
// what older kernels have.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/channel_harness.h"
#include "sim/test_support.h"
#include "status/status.h"

#ifndef _WIN32
#include <fcntl.h>
#include <arpa/inet.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace {

std::string page_json(ServerContext* ctx) {
    StatusSnapshot* snapshot = status_snapshot_create();
    if (!snapshot) return "";
    status_take_snapshot(ctx, snapshot);
    StatusText page{};
    status_page_json(snapshot, &page);
    status_page_metrics(snapshot, &page);
    std::string text(page.data ? page.data : "", page.length);
    text_free(&page);
    status_snapshot_free(snapshot);
    return text;
}

bool connects_from(uint32_t ip, uint16_t port) {
    const NetAddress from = {ip, 0};
    const NetAddress to = {0x7F000001u, port};
    // A dropped request is sent again only after a second.
    SocketHandle s = tcp_connect_from(&from, &to, 400);
    net_close(s);
    return s != INVALID_SOCKET_HANDLE;
}

// Fills the pending table (31) from addresses 127.0.0.16 on, four each,
// every address scored `score`.
void fill_table(ChannelHarness* h, std::vector<ClientDouble>* held, uint32_t score) {
    held->resize(MAX_PENDING);
    for (uint32_t i = 0; i < held->size(); i++) {
        (*held)[i].source_ip = 0x7F000010u + i / MAX_PENDING_PER_ADDRESS;
        if (score != 0 && i % MAX_PENDING_PER_ADDRESS == 0)
            address_penalize(&h->ctx->clients->scores, (*held)[i].source_ip, h->now(), score);
        ASSERT_TRUE(client_double_connect(&(*held)[i], h->port));
    }
    ASSERT_TRUE(h->pass_until([&] { return h->pending_count() == MAX_PENDING; }));
}

// The lines of a /metrics page about players, from a snapshot taken either way.
std::string player_metrics(ServerContext* ctx, bool counts_only) {
    StatusSnapshot* snapshot = status_snapshot_create();
    if (!snapshot) return "";
    if (counts_only)
        status_take_counts(ctx, snapshot);
    else
        status_take_snapshot(ctx, snapshot);
    StatusText page{};
    status_page_metrics(snapshot, &page);
    std::string all(page.data ? page.data : "", page.length), out;
    for (size_t at = 0; at < all.size();) {
        size_t end = all.find('\n', at);
        if (end == std::string::npos) end = all.size();
        const std::string line = all.substr(at, end - at);
        if (line.rfind("korvane_game_players", 0) == 0 || line.rfind("korvane_game_clients", 0) == 0)
            out += line + "\n";
        at = end + 1;
    }
    text_free(&page);
    status_snapshot_free(snapshot);
    return out;
}

}  // namespace

// /metrics counts the players in place: the same counts, by reason, as the
// pages that copy every roster.
TEST(StatusCounts, MetricsCountWithoutCopyingAsThePagesDo) {
    ChannelHarness h;
    h.game()->start_grace_over = true;
    h.add_user(0, 7, 4242, "Bound");
    h.add_player(0, 7, 4242, "Bound", 0x7F000003u);
    ClientDouble bound;
    client_double_init(&bound, 7, 4242);
    bound.source_ip = 0x7F000003u;
    ASSERT_NE(h.handshake(&bound), nullptr);
    h.add_player(0, 8, 4343, "Due", 0x7F000004u)->minutes = 3;
    h.add_player(0, 9, 4444, "Grace", 0x7F000005u)->seconds = 30;
    h.add_player(0, 10, 4545, "Pending", 0x7F000006u)->minutes = 3;
    ClientDouble pending;
    pending.source_ip = 0x7F000006u;
    ASSERT_TRUE(client_double_connect(&pending, h.port));
    ASSERT_TRUE(h.pass_until([&] { return h.pending_count() == 1; }));
    const std::string counted = player_metrics(h.ctx, true);
    EXPECT_EQ(counted, player_metrics(h.ctx, false));
    EXPECT_NE(counted.find("korvane_game_players{"), std::string::npos) << counted;
}

// A score left alone decays to nothing however long it is left: past half
// the clock's range (24.8 days) its age reads as negative, and past the
// whole range (49.7 days) the clock comes round to where it was, which the
// ageing once a minute makes harmless.
TEST(AddressScores, OldScoresAreNeverNew) {
    struct Case {
        uint32_t age_ms;
        uint32_t expected;
    };
    const Case cases[] = {
        {0, 80},
        {ADDRESS_SCORE_HALF_LIFE_MS, 40},
        {31 * ADDRESS_SCORE_HALF_LIFE_MS, 0},
        {0x7FFFFFFFu, 0},
        {0x80000000u, 0},  // 24.8 days
        {30u * 86400000u, 0},
        {0xFFFFFFFFu, 0},
    };
    const uint32_t start = 1000;
    for (const Case& c : cases) {
        AddressScores scores{};
        address_penalize(&scores, 0x0A000001u, start, 80);
        EXPECT_EQ(address_score(&scores, 0x0A000001u, start + c.age_ms), c.expected) << c.age_ms;
    }
    AddressScores scores{};
    address_penalize(&scores, 0x0A000001u, start, 80);
    address_scores_age(&scores, start + ADDRESS_SCORES_AGE_MS * 6);
    EXPECT_EQ(address_score(&scores, 0x0A000001u, start), 0u);  // 2^32 ms on
}

// A flood from as many addresses as the listener may drop, public ones and
// loopback ones: every address keeps its score, none is forgotten and comes
// back as a clean one.
TEST(AddressScores, AFloodFromManyAddressesForgetsNoneOfThem) {
    AddressScores scores{};
    const uint32_t now = 1000;
    for (uint32_t base : {0x7F010000u, 0xCB000000u}) {
        scores = AddressScores{};
        for (uint32_t n = 1; n <= LISTENER_DROP_MAX; n++) address_penalize(&scores, base + n, now, 10);
        uint32_t kept = 0;
        for (uint32_t n = 1; n <= LISTENER_DROP_MAX; n++) kept += address_score(&scores, base + n, now) == 10;
        EXPECT_EQ(kept, LISTENER_DROP_MAX) << std::hex << base;
    }
}

// The pass orders newcomers by their exact scores: a clean one behind one
// refused a few times is taken first, and one that could not displace
// anybody does not stop a later one who scores less.
TEST(Handshake, ANewcomerWhoCannotDisplaceDoesNotStopALowerOneAfterHim) {
    log_capture_start();
    ChannelHarness h;
    std::vector<ClientDouble> held;
    fill_table(&h, &held, 14);
    ClientDouble seven, clean;
    seven.source_ip = 0x7F000030u;
    clean.source_ip = 0x7F000031u;
    address_penalize(&h.ctx->clients->scores, seven.source_ip, h.now(), 7);
    ASSERT_TRUE(client_double_connect(&seven, h.port));
    ASSERT_TRUE(client_double_connect(&clean, h.port));
    ChannelHarness::real_pause();
    h.pass();
    EXPECT_TRUE(client_double_closed_by_peer(&seven));  // 14 < 2 * 7 + 2
    EXPECT_TRUE(client_double_read_key_offer(&clean));  // 14 >= 2 * 0 + 2
    EXPECT_EQ(h.pending_count(), MAX_PENDING);
}

// Four silent connections at one address (one of the players behind a
// router holds them) do not shut the others out: the address's cap counts
// only the sessions that make progress, and one that has not answered the
// server's step for a second no longer does. A player refused meanwhile is
// not banned for having no client, and the page says why.
TEST(Handshake, StalledSessionsLeaveTheirAddressRoomForItsPlayers) {
    log_capture_start();
    ChannelHarness h;
    const uint32_t crowd = 0x7F000003u;
    std::vector<ClientDouble> silent(MAX_PENDING_PER_ADDRESS);
    for (ClientDouble& d : silent) {
        d.source_ip = crowd;
        ASSERT_TRUE(client_double_connect(&d, h.port));
        ChannelHarness::real_pause();
        h.pass();
        h.advance(100);  // the first is the oldest
    }
    ASSERT_EQ(h.pending_count(), MAX_PENDING_PER_ADDRESS);
    // Not a second yet since the last of them was sent its key offer... nor
    // since the first: refused for the cap.
    h.advance(500);
    ClientDouble early;
    early.source_ip = crowd;
    ASSERT_TRUE(client_double_connect(&early, h.port));
    ChannelHarness::real_pause();
    h.pass();
    EXPECT_TRUE(client_double_closed_by_peer(&early));

    // The page: a player of that address without a client waits.
    h.game()->start_grace_over = true;
    PlayerRecord* player = h.add_player(0, 7, 4242, "Player", crowd);
    player->minutes = 3;
    EXPECT_NE(page_json(h.ctx).find("waiting: his client was turned away lately"), std::string::npos);

    // A second on, the oldest silent one no longer counts: a player from
    // there binds, and nobody had to give way for him.
    h.advance(STALLED_MS - 500 - 100 * (MAX_PENDING_PER_ADDRESS - 1) + 1);
    h.add_user(0, 7, 4242, "Player");
    ClientDouble honest;
    client_double_init(&honest, 7, 4242);
    honest.source_ip = crowd;
    EXPECT_NE(h.handshake(&honest), nullptr);
    EXPECT_EQ(address_score(&h.ctx->clients->scores, crowd, h.now()), REFUSAL_POINTS + BIND_POINTS);
    EXPECT_EQ(status_metrics()->admission.total_failed[FAILED_DISPLACED], 0u);
    // Bound: nothing waits for him any more.
    EXPECT_EQ(page_json(h.ctx).find("waiting: his client was turned away lately"), std::string::npos);
    // Once all four have stalled, four newcomers make progress beside them,
    // and a fifth waits for one of them.
    h.advance(STALLED_MS);
    std::vector<ClientDouble> next(MAX_PENDING_PER_ADDRESS + 1);
    for (ClientDouble& d : next) {
        d.source_ip = crowd;
        ASSERT_TRUE(client_double_connect(&d, h.port));
    }
    ASSERT_TRUE(h.pass_until([&] { return h.pending_count() == 2 * MAX_PENDING_PER_ADDRESS; }));
    ChannelHarness::real_pause();
    h.pass();
    uint32_t offered = 0;
    for (ClientDouble& d : next) offered += client_double_read_key_offer(&d, 200);
    EXPECT_EQ(offered, MAX_PENDING_PER_ADDRESS);
    for (ClientDouble& d : silent) {
        EXPECT_TRUE(client_double_read_key_offer(&d));
        EXPECT_TRUE(client_double_quiet(&d, 20));  // still open
    }
}

// A full table of connections that answer nothing: a newcomer from anywhere
// is refused while they are fresh, and takes the place of the one silent
// longest once it has been for a second.
TEST(Handshake, AFullTableOfStalledSessionsGivesWay) {
    log_capture_start();
    ChannelHarness h;
    std::vector<ClientDouble> held;
    fill_table(&h, &held, 0);
    ClientDouble early, later;
    early.source_ip = later.source_ip = 0x7F000040u;
    ASSERT_TRUE(client_double_connect(&early, h.port));
    ChannelHarness::real_pause();
    h.pass();
    EXPECT_TRUE(client_double_closed_by_peer(&early));
    h.advance(STALLED_MS);
    ASSERT_TRUE(client_double_connect(&later, h.port));
    ChannelHarness::real_pause();
    h.pass();
    EXPECT_TRUE(client_double_read_key_offer(&later));
    EXPECT_EQ(h.pending_count(), MAX_PENDING);
    EXPECT_EQ(status_metrics()->admission.total_failed[FAILED_DISPLACED], 1u);
    // The one that gave way was the first, and its address scores for it.
    EXPECT_TRUE(client_double_closed_by_peer(&held[0]));
    EXPECT_EQ(address_score(&h.ctx->clients->scores, held[0].source_ip, h.now()), FAILURE_POINTS);
}

// The listener never drops an address with a player's client bound (a
// crowd with a flooder among it), and once the table has had room for a
// second the flood is over: every dropped address is taken again, its
// score kept at the drop mark or above.
TEST(Handshake, ListenerSparesAnAddressWithAClientAndReleasesAllOnceTheFloodIsOver) {
#ifdef _WIN32
    GTEST_SKIP() << "Winsock listeners have no filter";
#endif
    log_capture_start();
    ChannelHarness h;
    ClientTable* table = h.ctx->clients;
    const uint32_t crowd = 0x7F000003u;
    const uint32_t flooder = 0x7F000002u;
    h.add_user(0, 7, 4242, "Player");
    ClientDouble player;
    client_double_init(&player, 7, 4242);
    player.source_ip = crowd;
    ASSERT_NE(h.handshake(&player), nullptr);
    std::vector<ClientDouble> held;
    fill_table(&h, &held, 0);
    for (uint32_t ip : {crowd, flooder}) {
        address_penalize(&table->scores, ip, h.now(), LISTENER_DROP_SCORE);
        ASSERT_TRUE(connects_from(ip, h.port));
    }
    ChannelHarness::real_pause();
    h.pass();
    ASSERT_EQ(table->dropped_count, 1u);
    EXPECT_EQ(table->dropped_ips[0], flooder);
    EXPECT_TRUE(connects_from(crowd, h.port));
    // Room in the table, and no refusal for a full one since: a second on,
    // the flooder is taken again though its score has not faded.
    client_double_close(&held[0]);
    ASSERT_TRUE(h.pass_until([&] { return h.pending_count() == MAX_PENDING - 1; }));
    h.advance(LISTENER_REVIEW_MS);
    h.pass();
    EXPECT_EQ(table->dropped_count, 0u);
    EXPECT_EQ(log_capture_count("Client: Listener takes connections from every address again\n"), 1);
    EXPECT_GE(address_score(&table->scores, flooder, h.now()), LISTENER_DROP_SCORE);
    EXPECT_TRUE(connects_from(flooder, h.port));
}

// Players behind one address are in the game: whatever its flooder has
// scored it, the address is refused but never dropped, and its newcomers
// rank as a clean address's do (they displace a flood's sessions).
TEST(Handshake, AnAddressWithPlayersInTheGameIsNeverDroppedAndRanksAsClean) {
#ifdef _WIN32
    GTEST_SKIP() << "Winsock listeners have no filter";
#endif
    log_capture_start();
    ChannelHarness h;
    ClientTable* table = h.ctx->clients;
    const uint32_t crowd = 0x7F000003u;
    const uint32_t flooder = 0x7F000002u;
    h.add_player(0, 7, 4242, "Player", crowd);
    std::vector<ClientDouble> held;
    fill_table(&h, &held, 0);
    for (uint32_t ip : {crowd, flooder}) {
        address_penalize(&table->scores, ip, h.now(), LISTENER_DROP_SCORE);
        ASSERT_TRUE(connects_from(ip, h.port));
    }
    ChannelHarness::real_pause();
    h.pass();
    ASSERT_EQ(table->dropped_count, 1u);
    EXPECT_EQ(table->dropped_ips[0], flooder);
    // A pending address that has scored some: the crowd's newcomer takes its place.
    address_penalize(&table->scores, held[0].source_ip, h.now(), DISPLACE_SCORE);
    ClientDouble newcomer;
    newcomer.source_ip = crowd;
    ASSERT_TRUE(client_double_connect(&newcomer, h.port));
    ChannelHarness::real_pause();
    h.pass();
    EXPECT_TRUE(client_double_read_key_offer(&newcomer));
    EXPECT_TRUE(client_double_closed_by_peer(&held[0]));
}

// A system that forbids the filter (here: it is locked) switches it off for
// good, says so in the log and on the page, and refuses as before.
TEST(ListenerFilter, ForbiddenFilterIsOffForGoodLoggedAndShown) {
#ifdef _WIN32
    GTEST_SKIP() << "Winsock listeners have no filter";
#else
    log_capture_start();
    ChannelHarness h;
    int one = 1;
    ASSERT_EQ(setsockopt(h.ctx->clients->listen_socket, SOL_SOCKET, SO_LOCK_FILTER, &one, sizeof one), 0);
    std::vector<ClientDouble> held;
    fill_table(&h, &held, 0);
    const uint32_t flooder = 0x7F000002u;
    address_penalize(&h.ctx->clients->scores, flooder, h.now(), LISTENER_DROP_SCORE);
    ASSERT_TRUE(connects_from(flooder, h.port));
    ChannelHarness::real_pause();
    h.pass();
    EXPECT_EQ(log_capture_count("Client: Listener cannot drop connections on this system, flooding "
                                "addresses are refused [error: " +
                                std::to_string(EPERM) + "]\n"),
              1);
    EXPECT_TRUE(h.ctx->clients->listener_filter_unavailable);
    EXPECT_EQ(h.ctx->clients->dropped_count, 0u);
    const std::string page = page_json(h.ctx);
    EXPECT_NE(page.find("\"listener_filter\":\"off: the system has none\""), std::string::npos);
    EXPECT_NE(page.find("\nkorvane_listener_filter_on 0\n"), std::string::npos);
    ASSERT_TRUE(connects_from(flooder, h.port));  // taken and refused
    ChannelHarness::real_pause();
    h.pass();
    EXPECT_EQ(status_metrics()->admission.total_refused[REFUSED_TABLE_FULL], 2u);
#endif
}

#ifndef _WIN32
namespace {

bool write_text(const char* path, const char* text) {
    int fd = open(path, O_WRONLY);
    if (fd < 0) return false;
    const ssize_t n = write(fd, text, strlen(text));
    close(fd);
    return n == static_cast<ssize_t>(strlen(text));
}

// In a forked child: a network namespace of its own with loopback up and
// the socket option memory at `optmem`.
bool own_namespace(const char* optmem) {
    if (unshare(CLONE_NEWNET) != 0) return false;
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0) return false;
    ifreq lo{};
    snprintf(lo.ifr_name, sizeof lo.ifr_name, "lo");
    const bool up = ioctl(s, SIOCGIFFLAGS, &lo) == 0 &&
                    (lo.ifr_flags |= IFF_UP, ioctl(s, SIOCSIFFLAGS, &lo) == 0);
    close(s);
    return up && write_text("/proc/sys/net/core/optmem_max", optmem);
}

bool namespaces_available() {
    return geteuid() == 0 && access("/proc/sys/net/core/optmem_max", W_OK) == 0;
}

// Gives the namespace's loopback one more address (under `label`), so that
// a connection can come from an address outside 127/8.
bool add_address(const char* label, uint32_t ip) {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0) return false;
    ifreq alias{};
    snprintf(alias.ifr_name, sizeof alias.ifr_name, "%s", label);
    sockaddr_in* in = reinterpret_cast<sockaddr_in*>(&alias.ifr_addr);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(ip);
    const bool added = ioctl(s, SIOCSIFADDR, &alias) == 0;
    close(s);
    return added;
}

// Every address the filter may hold, loopback and public ones in turn,
// joining one at a time as a flood from as many would have them join:
// each filter replaces the one before within 20 KiB of option memory, and
// the last still drops its addresses, and only those, while others connect.
// A public address is compared without its top bit: one of loopback that
// differs only there must still get in.
int grow_filter_to_the_most() {
    if (!own_namespace("20480")) return 10;
    constexpr uint32_t PUBLIC_BASE = 0xCB000000u;    // 203.0.0.0
    constexpr uint32_t LOOPBACK_BASE = 0x7F010000u;  // 127.1.0.0
    const uint32_t first_public = PUBLIC_BASE + 1, last_public = PUBLIC_BASE + LISTENER_DROP_MAX - 1;
    const uint32_t unlisted_public = 0xCB007107u;        // 203.0.113.7
    const uint32_t top_bit_twin = first_public & 0x7FFFFFFFu;  // 75.0.0.1
    int label = 0;
    for (uint32_t ip : {first_public, last_public, unlisted_public, top_bit_twin}) {
        char name[IFNAMSIZ];
        snprintf(name, sizeof name, "lo:%d", ++label);
        if (!add_address(name, ip)) return 11;
    }
    TcpListenFailure failure;
    SocketHandle listener = tcp_listen_steps(0, 128, &failure);
    NetAddress bound{};
    if (listener == INVALID_SOCKET_HANDLE || !net_local_address(listener, &bound)) return 12;
    std::vector<uint32_t> ips;
    for (uint32_t n = 1; n <= LISTENER_DROP_MAX; n++) {
        ips.push_back((n % 2 ? PUBLIC_BASE : LOOPBACK_BASE) + n);
        uint32_t count = n;
        int error = 0;
        if (tcp_listener_drop_from(listener, ips.data(), &count, &error) != LISTENER_DROP_SET)
            return 20;
        if (count != n) return 21;
    }
    for (uint32_t ip : {ips.front(), ips.back(), LOOPBACK_BASE + 2, last_public})
        if (connects_from(ip, bound.port)) return 30;
    for (uint32_t ip : {0x7F020001u, unlisted_public, top_bit_twin})
        if (!connects_from(ip, bound.port)) return 31;
    return 0;
}

}  // namespace
#endif

TEST(ListenerFilter, ReplacedWithin20KiBOfOptionMemoryUpToTheMostAddresses) {
#ifdef _WIN32
    GTEST_SKIP() << "Winsock listeners have no filter";
#else
    if (!namespaces_available()) GTEST_SKIP() << "needs root for a network namespace";
    EXPECT_EXIT(exit(grow_filter_to_the_most()), ::testing::ExitedWithCode(0), "");
#endif
}

#ifndef _WIN32
namespace {

// A filter the option memory cannot hold at all: the listener drops nothing
// and the log and page say so; once the memory is there again, the next
// refusal sets it.
int filter_that_does_not_fit() {
    if (!own_namespace("64")) return 10;
    log_capture_start();
    ChannelHarness h;
    std::vector<ClientDouble> held;
    fill_table(&h, &held, 0);
    if (h.pending_count() != MAX_PENDING) return 11;
    const uint32_t flooder = 0x7F000002u;
    address_penalize(&h.ctx->clients->scores, flooder, h.now(), LISTENER_DROP_SCORE);
    if (!connects_from(flooder, h.port)) return 12;
    ChannelHarness::real_pause();
    h.pass();
    if (log_capture_count("Client: Listener filter could not be set, it drops nothing [error: " +
                          std::to_string(ENOMEM) + "]\n") != 1)
        return 20;
    if (h.ctx->clients->dropped_count != 0 || h.ctx->clients->listener_filter_unavailable) return 21;
    if (page_json(h.ctx).find("\"listener_filter\":\"off: it could not be set\"") == std::string::npos)
        return 22;
    // Within the second it is not tried again; after it, it is.
    if (!write_text("/proc/sys/net/core/optmem_max", "20480")) return 30;
    if (!connects_from(flooder, h.port)) return 31;
    ChannelHarness::real_pause();
    h.pass();
    if (h.ctx->clients->dropped_count != 0) return 32;
    // A second on (the retry's time brought forward: the table's silent
    // sessions would give way to the flooder if the clock moved).
    h.ctx->clients->filter_retry_at = h.now();
    if (!connects_from(flooder, h.port)) return 33;
    ChannelHarness::real_pause();
    h.pass();
    if (h.ctx->clients->dropped_count != 1) return 40;
    if (log_capture_count("Client: Listener drops connections from flooding addresses [count: 1]\n") != 1)
        return 41;
    if (page_json(h.ctx).find("\"listener_filter\":\"on\"") == std::string::npos) return 42;
    if (connects_from(flooder, h.port)) return 43;
    return 0;
}

}  // namespace
#endif

TEST(ListenerFilter, OneThatDoesNotFitIsTriedAgainAndNeverLeftHalfOn) {
#ifdef _WIN32
    GTEST_SKIP() << "Winsock listeners have no filter";
#else
    if (!namespaces_available()) GTEST_SKIP() << "needs root for a network namespace";
    EXPECT_EXIT(exit(filter_that_does_not_fit()), ::testing::ExitedWithCode(0), "");
#endif
}
