// The updater inside the server's startup, loop and shutdown: the master
// time reaching the clock, and a verified module ending the run with 1.
#include <memory>
#include <string>

#include "update/updater_fixture.h"
#include "sim/server_module_fixture.h"

namespace {

struct ServerUpdateTest : ::testing::Test {
    ScratchDir dir;
    UpdateServerDouble* server = nullptr;
    TestPublisher publisher;
    ServerSettings settings;

    void SetUp() override {
        platform_set_time_scale(UPDATER_TEST_SCALE);
        log_capture_start();
        server = update_double_start();
        ASSERT_NE(server, nullptr);
        ASSERT_TRUE(test_publisher_generate(&publisher));
        settings = updater_test_settings(update_double_port(server), publisher.public_hex);
        // One game, whose rcon port nothing answers: a file without a game is refused.
        write_file("korvanesv.cfg", "[game]\nrcon 127.0.0.1:9 pw\nexternalip 127.0.0.1\n");
    }
    void TearDown() override {
        update_double_stop(server);
        platform_set_time_scale(1);
    }
};

// Compares whole lines, line feed included. A text that is not found gives lines.size(), past
// every real index, so an EXPECT_LT whose earlier line is missing fails.
size_t index_of(const std::vector<std::string>& lines, const std::string& text) {
    for (size_t i = 0; i < lines.size(); i++)
        if (lines[i] == text) return i;
    return lines.size();
}

}  // namespace

TEST_F(ServerUpdateTest, MasterTimeReachesTheClockBeforeReadyTime) {
    update_double_set_list(server, "time=5000000\n");
    std::unique_ptr<ServerContext, void (*)(ServerContext*)> ctx(server_context_create(),
                                                            server_context_free);
    ctx->settings = settings;
    ASSERT_EQ(server_startup(ctx.get()), 0);
    EXPECT_EQ(ctx->clock_offset.load(), 5000000u);
    EXPECT_GE(ctx->ready_time.load(), 5000000u);
    EXPECT_LT(ctx->ready_time.load(), 5000000u + 60000u);
    auto lines = log_capture_lines();
    EXPECT_LT(
        index_of(lines,
                 "Alert: Can't load client patch. This file will be downloaded automaticly.\n"),
        index_of(lines, "Checking for update\n"));
    EXPECT_LT(index_of(lines, "Got mastertime 5000000\n"), index_of(lines, "Init finished\n"));
    // The first master time is the timers' base, not a jump: the first
    // pass moves nothing.
    const uint32_t ready = ctx->ready_time.load();
    EXPECT_EQ(server_step(ctx.get()), 0);
    EXPECT_EQ(ctx->ready_time.load(), ready);
    server_shutdown(ctx.get());
    EXPECT_EQ(ctx->updater, nullptr);
    EXPECT_FALSE(log_capture_contains("Resource: Error closing thread\n"));
}

// Startup takes only the master time: the module its list names is
// downloaded by the update thread once enforcement runs.
TEST_F(ServerUpdateTest, ModuleNamedAtStartupIsInstalledAfterInitFinished) {
    std::string data = test_server_module(1016, 5000);
    update_double_set_list(server, "time=1\nsv=127.0.0.1 /korvanesv.bin\n");
    update_double_publish_module(server, "/korvanesv.bin", 1016, data, &publisher);
    EXPECT_EQ(run_server(log_capture_callback, &settings), 1);
    EXPECT_EQ(read_file("korvanesv.tmp"), data);
    EXPECT_TRUE(log_capture_contains("Server patch was successfully installed [version: 1016]\n"));
    const std::string log = log_capture_text();
    EXPECT_LT(log.find("Init finished\n"), log.find("Downloading server update")) << log;
}

TEST_F(ServerUpdateTest, ModuleFoundByTheThreadStopsTheLoopWithOne) {
    std::string data = test_server_module(1015, 64);
    update_double_push(server, "/update.php", UpdateRoute{"time=1\n"});
    update_double_push(server, "/update.php", UpdateRoute{"time=1\nsv=127.0.0.1 /later.bin\n"});
    update_double_publish_module(server, "/later.bin", 1015, data, &publisher);
    EXPECT_EQ(run_server(log_capture_callback, &settings), 1);
    EXPECT_EQ(read_file("korvanesv.tmp"), data);
    EXPECT_TRUE(log_capture_contains("Init finished\n"));
}
