// The update path through the whole server: update checks under an
// advancing master time, and a signed module from a web server that sends
// hardening and CDN header lines, installed with code 1.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <filesystem>

#include "sim/e2e_world.h"
#include "sim/host_process.h"
#include "status/status_client.h"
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

// Startup takes only the master time: a module that every list names and
// that the update server drips (a byte every 10 s) delays no enforcement:
// the master time comes at once, Init finished while the module still
// drips on the update thread, and the players are polled meanwhile.
TEST(UpdatePath, ADrippedModuleNamedAtStartupDelaysNoEnforcement) {
    E2eScene scene;
    E2eWorld* w = &scene.guard.world;
    ASSERT_TRUE(e2e_world_open_plain(w, 1, 50));
    const std::string module = test_server_module(1015, 4000);
    update_double_publish_module(w->updates, "/korvanesv.bin", 1015, module, &w->publisher);
    UpdateRoute drip;
    drip.body = make_patch_body(1015, module);
    drip.fault = UPDATE_FAULT_DRIP;
    drip.drip_interval_ms = 10000;
    drip.drip_ms = 3600000;
    update_double_set_route(w->updates, "/korvanesv.bin", drip);
    update_double_set_list(w->updates, "time=3600000\nsv=127.0.0.1 /korvanesv.bin\n");
    const uint32_t started = tick_ms();
    ASSERT_TRUE(e2e_server_ready(w)) << log_capture_text();
    // Enforcement runs while the module still drips: its download (its
    // limit is over 17 minutes of server time) has neither ended nor failed.
    EXPECT_FALSE(log_capture_contains("Update was successfully downloaded")) << log_capture_text();
    EXPECT_FALSE(log_capture_contains("Error receiving update /korvanesv.bin")) << log_capture_text();
    uint32_t time_at = 0;
    ASSERT_TRUE(log_capture_tick_of("Got mastertime", started, &time_at));
    EXPECT_LT(static_cast<uint64_t>(time_at - started) * w->settings.time_scale, 120000u) << log_capture_text();
    ASSERT_TRUE(e2e_wait_log("Downloading server update /korvanesv.bin\n", 10000)) << log_capture_text();
    GameServerDouble* game = w->games[0].get();
    ASSERT_TRUE(e2e_wait_until(20000, [game] { return double_users_polls(game) >= 2; })) << log_capture_text();
    EXPECT_FALSE(log_capture_contains("Update was successfully downloaded"));
    EXPECT_EQ(e2e_server_stop(w), 3);
}

// A signed module that is random bytes: refused with one line, no restart,
// and on the page, in status.json and as a metric; the next list that
// offers it again costs only its header.
TEST(UpdatePath, ASignedModuleOfRandomBytesIsRefusedWithoutARestart) {
    E2eScene scene;
    E2eWorld* w = &scene.guard.world;
    ASSERT_TRUE(e2e_world_open_plain(w, 1, 50));
    std::string random(4096, '\0');
    for (size_t i = 0; i < random.size(); i++) random[i] = static_cast<char>((i * 2654435761u) >> 13);
    update_double_publish_module(w->updates, "/korvanesv.bin", 1017, random, &w->publisher);
    update_double_set_list(w->updates, "time=3600000\nsv=127.0.0.1 /korvanesv.bin\n");
    const uint16_t status_port = free_tcp_port();
    write_file("korvanesv.cfg", "status 127.0.0.1:" + std::to_string(status_port) + "\n" + e2e_game_section(w, 0));
    ASSERT_TRUE(e2e_server_ready(w)) << log_capture_text();
    ASSERT_TRUE(e2e_wait_log("Server patch [version: 1017] refused: neither an ELF nor a PE file [module: no library, "
                             "this server: ",
                             30000))
        << log_capture_text();
    HttpReply metrics = status_get(status_port, "/metrics");
    EXPECT_NE(metrics.body.find("\nkorvane_module_refused{version=\"1017\"} 1\n"), std::string::npos) << metrics.body;
    EXPECT_NE(metrics.body.find("\nkorvane_module_installs_total{result=\"refused\"} 1\n"), std::string::npos);
    HttpReply page = status_get(status_port, "/");
    EXPECT_NE(page.body.find("version 1017 (SHA-256 "), std::string::npos);
    HttpReply json = status_get(status_port, "/status.json");
    EXPECT_NE(json.body.find("\"refused_modules\":[{\"version\":1017,\"sha256\":\""), std::string::npos) << json.body;
    // Twenty minutes later the list offers it again.
    const size_t downloads = update_double_requests(w->updates).size();
    ASSERT_TRUE(e2e_wait_log("Server update version 1017 was refused by this server before: not downloaded\n",
                             1300000))
        << log_capture_text();
    e2e_pass(2000);
    const std::vector<std::string> all = update_double_requests(w->updates);
    const std::vector<std::string> later(all.begin() + static_cast<long>(downloads), all.end());
    EXPECT_EQ(later, (std::vector<std::string>{std::string("/update.php?sv=1014&cv=0&os=") + UPDATE_OS_TAG,
                                               "/korvanesv.bin"}));
    EXPECT_FALSE(log_capture_contains("successfully installed"));
    EXPECT_EQ(e2e_server_stop(w), 3);
    EXPECT_FALSE(std::filesystem::exists("korvanesv.tmp"));
}

#if !defined(_WIN32)
namespace {

// Waits (real time) until the file holds text.
bool wait_for_text(const std::string& file, const std::string& text, int real_timeout_ms) {
    for (int waited = 0; waited < real_timeout_ms; waited += 50) {
        if (read_file(file).find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return read_file(file).find(text) != std::string::npos;
}

}  // namespace

// A self-update through korvane-host after clients were served: the host's
// thread has run the client channel, and the library it loaded must still
// go away at its unload, so that the new file is loaded and not the old
// image again. The module is a real server of version 1015; its welcome
// line, and the host's line that it runs, show the new code running.
TEST(UpdatePath, ANewVersionRunsAfterTheHostsThreadServedClients) {
    E2eScene scene;
    E2eWorld* w = &scene.guard.world;
    if (getenv("KORVANE_E2E_HOST")) GTEST_SKIP() << "runs its own host";
    ASSERT_TRUE(e2e_world_open_plain(w, 1, 100, {e2e_veteran(0)}));
    const std::string next = read_file(KORVANE_ROUND_LIBRARY_1015_PATH);
    if (next.size() + PATCH_HEADER_SIZE > SERVER_MODULE_CAPACITY)
        GTEST_SKIP() << "this build's library (" << next.size() << " bytes, a sanitizer's) exceeds what a "
                     << "download takes";
    write_file("libround.so", read_file(KORVANE_ROUND_LIBRARY_PATH));
    update_double_publish_module(w->updates, "/korvanesv.bin", 1015, next, &w->publisher);
    HostProcess host;
    ASSERT_TRUE(host_process_start(
        &host, {KORVANE_HOST_PATH, scene.dir.path + "/libround.so"},
        {"KORVANE_ROUND_HTTP_PORT=" + std::to_string(w->settings.http_port),
         "KORVANE_ROUND_CLIENT_PORT=" + std::to_string(w->settings.client_port),
         "KORVANE_ROUND_TIME_SCALE=" + std::to_string(w->settings.time_scale),
         std::string("KORVANE_ROUND_PUBLISHER_KEY=") + w->publisher.public_hex},
        "host.out", "host.err"));
    ASSERT_TRUE(wait_for_text("host.out", "Init finished\n", 30000)) << read_file("host.out");
    EXPECT_NE(read_file("host.out").find("Welcome to Korvane Server [version: 1014]\n"), std::string::npos);
    ClientDouble client;
    const DoublePlayer player = e2e_veteran(0);
    client_double_init(&client, player.user_id, player.won_id);
    ASSERT_TRUE(e2e_client_handshake(&client, w->settings.client_port)) << read_file("host.out");
    client_double_close(&client);
    // The next check (20 minutes of server time) offers the new version.
    update_double_set_list(w->updates, "time=3600000\nsv=127.0.0.1 /korvanesv.bin\n");
    ASSERT_TRUE(wait_for_text("host.out", "Welcome to Korvane Server [version: 1015]\n", 60000))
        << read_file("host.out") << read_file("host.err");
    ASSERT_TRUE(wait_for_text("host.err", "korvane-host: the new server module runs [version: 1015]\n", 30000))
        << read_file("host.err");
    write_file("round.stop", "");
    EXPECT_EQ(host_process_wait(&host, 30000), 3) << read_file("host.err");
    const std::string out = read_file("host.out");
    EXPECT_NE(out.find("Server patch was successfully installed [version: 1015]\n"), std::string::npos) << out;
    EXPECT_EQ(read_file("libround.so"), read_file(KORVANE_ROUND_LIBRARY_1015_PATH));
    EXPECT_FALSE(std::filesystem::exists("korvanesv.refused"));
    EXPECT_FALSE(std::filesystem::exists("korvanesv.installed"));
}
#endif
