// The whole update path through update checks and install steps, against
// an update server on the path that relabels old releases, sends a hardened
// web server's headers, offers patches that are not newer, or stages
// releases far ahead; and the built-in publisher key's check at startup.
#include <string>
#include <vector>

#include "update/publisher_signature.h"
#include "update/updater_fixture.h"
#include "sim/server_module_fixture.h"

namespace {

std::string module_bytes(size_t n, char seed) {
    std::string data(n, '\0');
    for (size_t i = 0; i < n; i++) data[i] = static_cast<char>(seed + i * 7);
    return data;
}

}  // namespace

// An attacker re-serves genuinely signed old releases under the highest
// version, with the signature that the publisher made for them: neither
// the client patch nor the module is stored, handed out or installed, and
// the publisher's real newer patch is taken afterwards.
TEST_F(UpdaterTest, RelabelledOldReleasesAreNeverInstalled) {
    write_file("cldll.dat", make_patch_body(4, "older"));
    ASSERT_TRUE(read_client_patch(state));
    const std::string old_patch = make_patch_body(5, "patch five");
    const std::string old_module = make_patch_body(1014, module_bytes(2000, 'm'));
    update_double_set_list(server, "time=500000\nsv=127.0.0.1 /sv.bin\ncv=127.0.0.1 /cv.bin\n");
    std::string relabelled_patch = old_patch;
    relabelled_patch[3] = relabelled_patch[4] = '\xff';
    std::string relabelled_module = old_module;
    relabelled_module[3] = relabelled_module[4] = '\xff';
    update_double_route(server, "/cv.bin", relabelled_patch);
    update_double_route(
        server, "/signature.php?cv=65535",
        test_publisher_sign_download(&publisher, PUBLISHER_CLIENT_PATCH, old_patch));
    update_double_route(server, "/sv.bin", relabelled_module);
    update_double_route(server, "/checksum2.php?sv=65535",
                        module_checksum_bytes(old_module.substr(PATCH_HEADER_SIZE)));
    update_double_route(
        server, "/signature.php?sv=65535",
        test_publisher_sign_download(&publisher, PUBLISHER_SERVER_MODULE, old_module));
    ASSERT_TRUE(update_check(state));
    now.store(clock_offset.load());
    EXPECT_EQ(install_pending(state), 0);
    EXPECT_TRUE(log_capture_contains("Patch signature invalid. Skipping install."));
    EXPECT_TRUE(log_capture_contains("Client patch signature invalid. Skipping install."));
    EXPECT_EQ(read_file("cldll.dat"), make_patch_body(4, "older"));
    EXPECT_EQ(state->client_patch.version.load(), 4);
    EXPECT_EQ(read_file("korvanesv.tmp"), "");

    // The publisher's real patch 8 is newer than what is loaded, and taken.
    update_double_publish_client_patch(server, "/cv.bin", 8, "patch eight", &publisher);
    update_double_set_list(server, "time=500000\ncv=127.0.0.1 /cv.bin\n");
    ASSERT_TRUE(update_check(state));
    EXPECT_EQ(install_pending(state), 0);
    EXPECT_EQ(read_file("cldll.dat"), make_patch_body(8, "patch eight"));
    EXPECT_EQ(state->client_patch.version.load(), 8);
}

// Every reply carries a hardened web server's and a CDN's header lines
// (about 900 bytes, more than a page's 256): the master time is taken, the
// module and the patch are downloaded with their checksum and signatures
// and installed.
TEST_F(UpdaterTest, HardenedWebServerHeadersDoNotStandInTheWay) {
    update_double_set_headers(server, update_double_hardening_headers());
    ASSERT_GT(update_double_hardening_headers().size(), 600u);
    const std::string module = test_server_module(1015, 5000);
    update_double_set_list(server, "time=777000\nsv=127.0.0.1 /sv.bin\ncv=127.0.0.1 /cv.bin\n");
    update_double_publish_module(server, "/sv.bin", 1015, module, &publisher);
    update_double_publish_client_patch(server, "/cv.bin", 3, "client", &publisher);
    ASSERT_TRUE(update_check(state));
    EXPECT_EQ(clock_offset.load(), 777000u);
    now.store(777000);
    EXPECT_EQ(install_pending(state), 1);
    EXPECT_EQ(read_file("korvanesv.tmp"), module);
    EXPECT_EQ(install_pending(state), 0);
    EXPECT_EQ(read_file("cldll.dat"), make_patch_body(3, "client"));
    EXPECT_FALSE(log_capture_contains("Error")) << log_capture_text();
}

// A client patch that is not newer than the loaded one ends its download
// at the header: no signature is fetched, nothing is refused later, and the
// next check does the same; a newer one is downloaded whole.
TEST_F(UpdaterTest, ClientPatchNotNewerIsNotDownloaded) {
    write_file("cldll.dat", make_patch_body(7, "seven"));
    ASSERT_TRUE(read_client_patch(state));
    update_double_set_list(server, "time=1\ncv=127.0.0.1 /cv.bin\n");
    for (uint16_t offered : {uint16_t{7}, uint16_t{6}}) {
        SCOPED_TRACE(offered);
        update_double_publish_client_patch(server, "/cv.bin", offered,
                                           std::string(PATCH_CAPACITY - PATCH_HEADER_SIZE, 'p'),
                                           &publisher);
        const size_t before = update_double_requests(server).size();
        log_capture_clear();
        ASSERT_TRUE(update_check(state));
        const std::vector<std::string> requests = update_double_requests(server);
        EXPECT_EQ(std::vector<std::string>(requests.begin() + before, requests.end()),
                  (std::vector<std::string>{std::string("/update.php?sv=1014&cv=7&os=") + UPDATE_OS_TAG, "/cv.bin"}));
        EXPECT_EQ(log_capture_lines().back(),
                  "Client update /cv.bin is version " + std::to_string(offered) +
                      ", not newer than the loaded 7: not downloaded\n");
        EXPECT_FALSE(download_held(&state->client_download));
        EXPECT_EQ(install_pending(state), 0);
        EXPECT_FALSE(log_capture_contains("Serious error"));
    }
    update_double_publish_client_patch(server, "/cv.bin", 8, "eight", &publisher);
    ASSERT_TRUE(update_check(state));
    EXPECT_EQ(update_double_requests(server).back(), "/signature.php?cv=8");
    EXPECT_EQ(install_pending(state), 0);
    EXPECT_EQ(state->client_patch.version.load(), 8);
}

// not_before is a value of the update server's clock: a release staged far
// ahead (more than 24.8 days, past the reach of the wrapping timers) waits
// until the master time reaches it, one just behind the clock is taken.
TEST_F(UpdaterTest, NotBeforeFarAheadWaitsForTheMasterTime) {
    const uint32_t staged = 4000000000u;
    const std::string module = test_server_module(1015, 3000);
    update_double_set_list(server, "time=500000\nsv=127.0.0.1 /sv.bin\ncv=127.0.0.1 /cv.bin\n");
    update_double_publish_module(server, "/sv.bin", 1015, module, &publisher, staged);
    update_double_publish_client_patch(server, "/cv.bin", 3, "staged", &publisher, staged);
    ASSERT_TRUE(update_check(state));
    for (uint32_t at : {500000u, 500000u + 2147483648u, staged - 1}) {
        now.store(at);
        EXPECT_EQ(install_pending(state), 0) << at;
    }
    EXPECT_EQ(read_file("korvanesv.tmp"), "");
    EXPECT_EQ(read_file("cldll.dat"), "");
    EXPECT_FALSE(log_capture_contains("Going to install")) << log_capture_text();

    // The master time advances until it reaches it, in one step however far
    // it lies ahead: at the next check the proof is fetched anew, and both
    // are installed.
    update_double_set_list(server, "time=3999999999\nsv=127.0.0.1 /sv.bin\ncv=127.0.0.1 /cv.bin\n");
    ASSERT_TRUE(update_check(state));
    now.store(clock_offset.load());
    EXPECT_EQ(now.load(), staged - 1);
    EXPECT_EQ(install_pending(state), 0);
    update_double_set_list(server, "time=4000000000\nsv=127.0.0.1 /sv.bin\ncv=127.0.0.1 /cv.bin\n");
    ASSERT_TRUE(update_check(state));
    now.store(clock_offset.load());
    EXPECT_EQ(now.load(), staged);
    EXPECT_EQ(install_pending(state), 1);
    EXPECT_EQ(read_file("korvanesv.tmp"), module);
    EXPECT_EQ(install_pending(state), 0);
    EXPECT_EQ(read_file("cldll.dat"), make_patch_body(3, "staged", staged));

    // Just behind the clock: due at once.
    update_double_publish_client_patch(server, "/cv.bin", 4, "behind", &publisher, staged - 1);
    update_double_set_list(server, "time=4000000000\ncv=127.0.0.1 /cv.bin\n");
    ASSERT_TRUE(update_check(state));
    EXPECT_EQ(install_pending(state), 0);
    EXPECT_EQ(state->client_patch.version.load(), 4);
}

TEST(NotBefore, AbsoluteOnTheUpdateServersClock) {
    struct Row {
        uint32_t not_before;
        uint32_t now;
        bool reached;
    };
    const Row rows[] = {
        {0, 0, true},
        {0, 4294967295u, true},
        {500000, 499999, false},
        {500000, 500000, true},
        {4000000000u, 500000, false},  // weeks ahead is ahead, not passed
        {4000000000u, 4000000000u, true},
        {1000, 4294967295u, true},  // long behind a clock that stands high
    };
    for (const Row& r : rows)
        EXPECT_EQ(not_before_reached(r.not_before, r.now), r.reached)
            << r.not_before << " at " << r.now;
}

// A built-in key that is malformed or outside the prime-order group is
// refused at startup with its reason, and then works as a missing key:
// a module is never installed, whatever its signature.
TEST_F(UpdaterTest, PublisherKeyOutsideThePrimeOrderGroupIsRefusedAtStartup) {
    struct Row {
        const char* hex;
        const char* line;  // 0: accepted, nothing said
    };
    const Row rows[] = {
        {"", nullptr},
        {publisher.public_hex, nullptr},
        {"0000000000000000000000000000000000000000000000000000000000000000",
         "Publisher key refused: not a point of prime order. Nothing will be installed.\n"},
        {"0100000000000000000000000000000000000000000000000000000000000000",
         "Publisher key refused: not a point of prime order. Nothing will be installed.\n"},
        {"edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
         "Publisher key refused: not a canonical point encoding. Nothing will be installed.\n"},
        {"0200000000000000000000000000000000000000000000000000000000000000",
         "Publisher key refused: not a point of the curve. Nothing will be installed.\n"},
        {"00112233", "Publisher key refused: not 64 hex digits. Nothing will be installed.\n"},
        {"zz00000000000000000000000000000000000000000000000000000000000000",
         "Publisher key refused: not 64 hex digits. Nothing will be installed.\n"},
    };
    for (const Row& r : rows) {
        ServerSettings s = updater_test_settings(update_double_port(server), r.hex);
        log_capture_clear();
        UpdaterState* other = updater_create(&now, &clock_offset, &s);
        ASSERT_NE(other, nullptr);
        EXPECT_EQ(other->publisher_key_set, r.line == nullptr && r.hex[0] != '\0') << r.hex;
        EXPECT_EQ(log_capture_text(), r.line ? r.line : "") << r.hex;
        updater_destroy(other);
    }

    // The all-zero key with the all-zero signature: one message in four
    // would pass it. Refused, the module is never checked against it.
    ServerSettings s =
        updater_test_settings(update_double_port(server),
                              "0000000000000000000000000000000000000000000000000000000000000000");
    UpdaterState* zero = updater_create(&now, &clock_offset, &s);
    ASSERT_NE(zero, nullptr);
    const std::string module = test_server_module(1015, 1000);
    update_double_publish_module(server, "/sv.bin", 1015, module, &publisher);
    update_double_route(server, "/signature.php?sv=1015", std::string(64, '\0'));
    ASSERT_TRUE(download_patch(zero, "127.0.0.1", "/sv.bin", &zero->server_download));
    log_capture_clear();
    EXPECT_EQ(install_pending(zero), 0);
    EXPECT_EQ(log_capture_lines().back(), "Patch signature key not set. Skipping install.");
    EXPECT_EQ(read_file("korvanesv.tmp"), "");
    updater_destroy(zero);
}
