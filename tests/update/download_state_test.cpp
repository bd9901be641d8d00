// The download's steps: every event from every state, and a module walked
// through its states by the update thread's fetches and the install step.
#include <filesystem>
#include <string>

#include "update/updater_fixture.h"
#include "sim/server_module_fixture.h"

namespace {

const char* state_name(uint8_t at) {
    static const char* const names[] = {"none",     "downloading", "fetching proof", "waiting",
                                        "verified", "write failed", "installed",     "refused"};
    return at < 8 ? names[at] : "no step";
}

}  // namespace

TEST(DownloadState, EveryEventFromEveryState) {
    constexpr uint8_t X = DOWNLOAD_NO_STEP;
    constexpr uint8_t N = DOWNLOAD_NONE, D = DOWNLOAD_DOWNLOADING, F = DOWNLOAD_FETCHING_PROOF,
                      W = DOWNLOAD_WAITING, V = DOWNLOAD_VERIFIED, E = DOWNLOAD_WRITE_FAILED,
                      I = DOWNLOAD_INSTALLED, R = DOWNLOAD_REFUSED;
    // Columns: begin, failed, turned away, received, proof fetched, attempt
    // refused, passed, write failure, written, dropped.
    const uint8_t expected[8][DOWNLOAD_EVENTS] = {
        /* none           */ {D, X, X, X, X, X, X, X, X, X},
        /* downloading    */ {D, N, R, F, X, X, X, X, X, X},
        /* fetching proof */ {D, X, X, X, W, X, X, X, X, R},
        /* waiting        */ {D, X, X, X, X, F, V, X, X, R},
        /* verified       */ {D, X, X, X, X, X, X, E, I, R},
        /* write failed   */ {D, X, X, X, X, X, X, E, I, R},
        /* installed      */ {D, X, X, X, X, X, X, X, X, X},
        /* refused        */ {D, X, X, X, X, X, X, X, X, X},
    };
    for (uint8_t from = 0; from < 8; from++)
        for (uint8_t event = 0; event < DOWNLOAD_EVENTS; event++)
            EXPECT_STREQ(state_name(download_step(static_cast<DownloadState>(from),
                                                  static_cast<DownloadEvent>(event))),
                         state_name(expected[from][event]))
                << "from " << state_name(from) << ", event " << static_cast<int>(event);
}

TEST(DownloadState, AStepThatDoesNotApplyLeavesTheRecord) {
    PatchDownload record{};
    record.state.store(DOWNLOAD_INSTALLED);
    EXPECT_FALSE(download_move(&record, DOWNLOAD_WRITTEN));
    EXPECT_EQ(record.state.load(), DOWNLOAD_INSTALLED);
    EXPECT_FALSE(download_held(&record));
    EXPECT_TRUE(download_move(&record, DOWNLOAD_BEGIN));
    EXPECT_EQ(record.state.load(), DOWNLOAD_DOWNLOADING);
}

// A module whose published checksum is wrong at first: refused, its proof
// fetched anew ten minutes later, verified, its file unwritable for a pass,
// then installed. The record shows each stage.
TEST_F(UpdaterTest, ModuleWalksThroughItsStates) {
    const std::string data = test_server_module(1015, 1000);
    update_double_publish_module(server, "/sv.bin", 1015, data, &publisher);
    const std::string checksum = module_checksum_bytes(data);
    UpdateRoute wrong{checksum};
    wrong.body[3] ^= 1;
    update_double_set_route(server, "/checksum2.php?sv=1015", wrong);
    PatchDownload* record = &state->server_download;
    ASSERT_TRUE(download_patch(state, "127.0.0.1", "/sv.bin", record));
    EXPECT_STREQ(state_name(record->state.load()), "waiting");

    now.store(20000);
    EXPECT_EQ(install_pending(state), 0);
    EXPECT_STREQ(state_name(record->state.load()), "fetching proof");
    update_double_route(server, "/checksum2.php?sv=1015", checksum);
    refresh_patch_proof(state);
    EXPECT_STREQ(state_name(record->state.load()), "fetching proof") << "not before ten minutes";
    now.store(20000 + CHECKSUM_MISMATCH_DELAY_MS);
    refresh_patch_proof(state);
    EXPECT_STREQ(state_name(record->state.load()), "waiting");

    ASSERT_TRUE(std::filesystem::create_directory("korvanesv.tmp"));
    EXPECT_EQ(install_pending(state), 0);
    EXPECT_STREQ(state_name(record->state.load()), "write failed");
    std::filesystem::remove("korvanesv.tmp");
    log_capture_clear();
    EXPECT_EQ(install_pending(state), 1);
    EXPECT_STREQ(state_name(record->state.load()), "installed");
    EXPECT_EQ(log_capture_lines(),
              (std::vector<std::string>{"Server patch was successfully installed [version: 1015]\n"}))
        << "a verified module is not checked again";
}
