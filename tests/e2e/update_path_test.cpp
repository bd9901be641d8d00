// The update path through the whole server: update checks under an
// advancing master time, and a signed module from a web server that sends
// hardening and CDN header lines, installed with code 1.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/e2e_world.h"
#include "sim/server_module_fixture.h"

// The update server's time value advances by 20 minutes from check to
// check, as a clock's does: every check moves the server clock that far on
// top of its own run. The checks still come 20 minutes of real time apart,
// never in back-to-back pairs.
TEST(UpdatePath, ChecksStayTwentyMinutesApartUnderAnAdvancingMasterTime) {
    E2eScene scene;
    E2eWorld* w = &scene.guard.world;
    ASSERT_TRUE(e2e_world_open_plain(w, 1, 50));
    update_double_set_list(w->updates, "time=3600000\n");  // start-up's
    for (uint32_t time : {4800000u, 6000000u, 7200000u, 8400000u})
        update_double_push(w->updates, "/update.php",
                           UpdateRoute{"time=" + std::to_string(time) + "\n"});
    const uint32_t started = tick_ms();
    ASSERT_TRUE(e2e_server_ready(w)) << log_capture_text();
    const std::string checking = "Checking for update\n";
    ASSERT_TRUE(e2e_wait_log_count(checking, 4, 3 * 1300000)) << log_capture_text();
    uint32_t got_master_time = 0;
    ASSERT_TRUE(log_capture_tick_of("Got mastertime", started, &got_master_time));
    std::vector<uint32_t> checks;  // the thread's checks
    uint32_t since = got_master_time;
    for (int i = 0; i < 3; i++) {
        uint32_t at = 0;
        ASSERT_TRUE(log_capture_tick_of(checking, since, &at)) << i;
        checks.push_back(at);
        since = at + 1;
    }
    for (size_t i = 1; i < checks.size(); i++) {
        EXPECT_GE(checks[i] - checks[i - 1], 1195000u) << i << "\n" << log_capture_text();
        EXPECT_LE(checks[i] - checks[i - 1], 1260000u) << i;
    }
    EXPECT_EQ(e2e_server_stop(w), 3);
}

// Every reply of the update server carries about 900 bytes of header lines
// (a hardened web server's behind a CDN), more than a checksum or signature
// page holds: the module, its checksum and its signature still come, and
// the server installs it and returns 1.
TEST(UpdatePath, ModuleFromAHardenedWebServerIsInstalled) {
    E2eScene scene;
    E2eWorld* w = &scene.guard.world;
    ASSERT_TRUE(e2e_world_open_plain(w, 1, 50));
    update_double_set_headers(w->updates, update_double_hardening_headers());
    std::string module = test_server_module(1015, 6000);
    update_double_publish_module(w->updates, "/korvanesv.bin", 1015, module, &w->publisher);
    UpdateRoute with_module;
    with_module.body = "time=3600000\nsv=127.0.0.1 /korvanesv.bin\n";
    update_double_push(w->updates, "/update.php", with_module);
    ASSERT_TRUE(e2e_server_ready(w)) << log_capture_text();
    ASSERT_TRUE(e2e_wait_log("Server patch was successfully installed [version: 1015]\n", 60000))
        << log_capture_text();
    EXPECT_EQ(e2e_server_stop(w), 1);
    EXPECT_EQ(read_file("korvanesv.tmp"), module);
    EXPECT_FALSE(log_capture_contains("Error")) << log_capture_text();
}
