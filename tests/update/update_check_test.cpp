// The update list, the master time, the update thread and its stop, against
// the update-server double.
#include <string>
#include <thread>
#include <vector>

#include "update/updater_fixture.h"

TEST(UpdateList, Parse) {
    struct Case {
        const char* body;
        bool has_time;
        bool digits;
        uint32_t time;
        const char* server;  // "host path", or empty when none
        const char* client;
    };
    const Case cases[] = {
        {"time=123\n", true, true, 123, "", ""},
        {"sv=h /a\ntime=5\n", true, true, 5, "h /a", ""},
        {"time=1\nsvn=x y\nsv=h /a\ncv=c /b\n", true, true, 1, "x y",
         "c /b"},  // svn is taken for sv
        {"time=1\nsv=nospace\ncv=c /b c\n", true, true, 1, "", "c /b c"},
        {"time=abc\n", true, false, 0, "", ""},
        {"time=3000000000\r\n", true, true, 3000000000u, "", ""},
        {"time=7", false, false, 0, "", ""},  // no line feed: no line
        {"sv=h /a\n", false, false, 0, "", ""},
    };
    for (const Case& c : cases) {
        UpdateList list;
        update_list_parse(&list, c.body);
        EXPECT_EQ(list.has_time, c.has_time) << c.body;
        EXPECT_EQ(list.time_has_digits, c.digits) << c.body;
        if (c.digits) {
            EXPECT_EQ(list.time, c.time) << c.body;
        }
        std::string server =
            list.has_server ? std::string(list.server_host) + " " + list.server_path : "";
        std::string client =
            list.has_client ? std::string(list.client_host) + " " + list.client_path : "";
        EXPECT_EQ(server, c.server) << c.body;
        EXPECT_EQ(client, c.client) << c.body;
    }
    // Host or path over 127 characters: that download is not started.
    std::string body =
        "time=1\nsv=" + std::string(128, 'h') + " /a\ncv=h /" + std::string(126, 'p') + "\n";
    UpdateList list;
    update_list_parse(&list, body.c_str());
    EXPECT_FALSE(list.has_server);
    EXPECT_TRUE(list.has_client);
}

TEST_F(UpdaterTest, CheckStoresMasterTimeAndDownloadsServerThenClient) {
    update_double_set_list(server, "time=777\nsv=127.0.0.1 /sv.bin\ncv=127.0.0.1 /cv.bin\n");
    update_double_publish_module(server, "/sv.bin", 1015, std::string(64, 's'), &publisher);
    update_double_publish_client_patch(server, "/cv.bin", 3, "client", &publisher);
    ASSERT_TRUE(update_check(state));
    EXPECT_EQ(clock_offset.load(), 777u);
    // Each download is followed at once by what the publisher put out for it.
    EXPECT_EQ(update_double_requests(server),
              (std::vector<std::string>{std::string("/update.php?sv=1014&cv=0&os=") + UPDATE_OS_TAG, "/sv.bin",
                                        module_page_request("/checksum2.php", 1015),
                                        module_page_request("/signature.php", 1015),
                                        "/cv.bin", "/signature.php?cv=3"}));
    EXPECT_EQ(log_capture_lines(),
              (std::vector<std::string>{
                  "Checking for update\n", "Downloading server update /sv.bin\n",
                  "Update was successfully downloaded\n", "Downloading client update /cv.bin\n",
                  "Update was successfully downloaded\n"}));
    EXPECT_TRUE(download_held(&state->server_download));
    EXPECT_TRUE(download_held(&state->client_download));
    EXPECT_EQ(state->client_download.header.version, 3);
}

TEST_F(UpdaterTest, CheckReportsTheLoadedClientVersion) {
    write_file("cldll.dat", make_patch_body(42, "abc"));
    ASSERT_TRUE(read_client_patch(state));
    update_double_set_list(server, "time=1\n");
    ASSERT_TRUE(update_check(state));
    EXPECT_EQ(update_double_requests(server).back(), std::string("/update.php?sv=1014&cv=42&os=") + UPDATE_OS_TAG);
}

TEST_F(UpdaterTest, CheckFailures) {
    // A list without a time line fails silently; without digits it succeeds
    // and leaves the clock alone; a failed fetch logs its code.
    update_double_set_list(server, "sv=127.0.0.1 /sv.bin\n");
    EXPECT_FALSE(update_check(state));
    EXPECT_EQ(update_double_requests(server).size(), 1u);  // no download without a time
    update_double_set_list(server, "time=\n");
    EXPECT_TRUE(update_check(state));
    EXPECT_EQ(clock_offset.load(), 10000u);
    update_double_route(server, "/update.php", "", UPDATE_FAULT_NOT_FOUND);
    EXPECT_FALSE(update_check(state));
    EXPECT_TRUE(
        log_capture_contains("Error receiving update list. Error code #5 (status 404 from "
                             "127.0.0.1:" +
                             std::to_string(update_double_port(server)) + ")\n"));
}

TEST_F(UpdaterTest, StartLogsMasterTimeAsSignedAndStartsTheThread) {
    update_double_set_list(server, "time=3000000000\n");
    ASSERT_TRUE(updater_start(state));
    EXPECT_EQ(clock_offset.load(), 3000000000u);
    EXPECT_TRUE(log_capture_contains("Got mastertime -1294967296\n"));
    EXPECT_TRUE(state->thread_started);
    updater_stop(state);
    EXPECT_EQ(state->thread_state.load(), UPDATE_THREAD_ENDED);
    EXPECT_FALSE(log_capture_contains("Resource: Error closing thread\n"));
}

TEST_F(UpdaterTest, LaterMasterTimesMoveTheClockOnlyForward) {
    // The first master time replaces the startup clock wherever it puts it.
    // A later one that would move the clock back is not taken: an answer
    // from anyone on the path to the update server would hold every staged
    // release that much longer. The update server's clock is absolute (a
    // release staged 45 days ahead is reached in one step), except across
    // its wrap: 1000 lies after 4294000000, and 90000 after 4208568296.
    const char* lists[] = {"time=4294000000\n", "time=4293999999\n", "time=1000\n",
                           "time=500\n",        "time=4208568296\n", "time=4208568295\n",
                           "time=90000\n",      "time=89999\n"};
    const uint32_t offsets[] = {4294000000u, 4294000000u, 1000u,  1000u,
                                4208568296u, 4208568296u, 90000u, 90000u};
    for (const char* list : lists) update_double_push(server, "/update.php", UpdateRoute{list});
    for (size_t i = 0; i < sizeof lists / sizeof lists[0]; i++) {
        ASSERT_TRUE(update_check(state)) << lists[i];
        EXPECT_EQ(clock_offset.load(), offsets[i]) << lists[i];
    }
}

// 20 minutes of the tick clock last 6 s; fetches still see 64 ms before a
// time-out.
struct UpdatePeriodTest : UpdaterTest {
    void SetUp() override { start(200); }
};

// The update server's time value advances by more than the period between
// checks, as a clock's does (and across the wrap of the server clock): the
// thread's first check comes 2 s after start-up's, each later one 20
// minutes of real time after the one before, never at once.
TEST_F(UpdatePeriodTest, ChecksStayTwentyMinutesApartUnderAnAdvancingMasterTime) {
    // Each a step forward of less than 24.8 days; the last across the wrap.
    for (const char* list :
         {"time=1000000\n", "time=2000000000\n", "time=4000000000\n", "time=1500000000\n"})
        update_double_push(server, "/update.php", UpdateRoute{list});
    const uint32_t started = tick_ms();
    ASSERT_TRUE(updater_start(state));
    std::vector<uint32_t> checks;  // tick of each of the thread's requests
    size_t seen = update_double_requests(server).size();
    ASSERT_EQ(seen, 1u);
    while (checks.size() < 3 && tick_ms() - started < 3 * UPDATE_CHECK_PERIOD_MS) {
        // The main loop's clock: elapsed time plus the master time.
        now.store(tick_ms() - started + clock_offset.load());
        size_t n = update_double_requests(server).size();
        if (n > seen) checks.push_back(tick_ms());
        seen = n;
        sleep_ms(200);
    }
    ASSERT_EQ(checks.size(), 3u);
    EXPECT_GE(checks[0] - started, UPDATE_THREAD_START_DELAY_MS);
    EXPECT_LT(checks[0] - started, UPDATE_THREAD_START_DELAY_MS + 60000);
    for (size_t i = 1; i < checks.size(); i++) {
        // Sampled every 200 ms; each check comes 20 minutes after the end
        // of the one before.
        EXPECT_GE(checks[i] - checks[i - 1], UPDATE_CHECK_PERIOD_MS - 400) << i;
        EXPECT_LT(checks[i] - checks[i - 1], UPDATE_CHECK_PERIOD_MS + 60000) << i;
    }
    // The last check's list is taken once its reply is in.
    const uint32_t waited = tick_ms();
    while (clock_offset.load() != 1500000000u && tick_ms() - waited < 60000) sleep_ms(100);
    EXPECT_EQ(clock_offset.load(), 1500000000u);
}

TEST_F(UpdaterTest, StopDuringATricklingDownloadEndsItAndJoins) {
    // Start-up's list has no downloads; the thread's list names a client
    // patch that trickles in for far longer than the 25.6 s wait. The stop
    // ends the download at its next pause (it used to wait it out, and log
    // "Resource: Error closing thread").
    update_double_push(server, "/update.php", UpdateRoute{"time=1\n"});
    update_double_push(server, "/update.php", UpdateRoute{"time=1\ncv=127.0.0.1 /slow.bin\n"});
    UpdateRoute slow;
    slow.fault = UPDATE_FAULT_DRIP;
    slow.drip_interval_ms = 1000;
    slow.drip_ms = 40000;
    update_double_set_route(server, "/slow.bin", slow);
    ASSERT_TRUE(updater_start(state));
    ASSERT_TRUE(update_double_wait_requests(server, 3, 20000));
    uint32_t asked = tick_ms();
    updater_stop(state);
    EXPECT_LT(tick_ms() - asked, 5000u);
    EXPECT_FALSE(log_capture_contains("Resource: Error closing thread\n"));
    EXPECT_EQ(state->thread_state.load(), UPDATE_THREAD_ENDED);
    EXPECT_FALSE(state->thread.joinable());
    EXPECT_FALSE(download_held(&state->client_download));
}

struct MasterTimeRetryTest : UpdaterTest {
    // The 5-minute retry lasts 1.5 s; fetches still see 64 ms before a time-out.
    void SetUp() override { start(200); }
};

TEST_F(MasterTimeRetryTest, StartWaitsFiveMinutesBetweenAttempts) {
    update_double_push(server, "/update.php", UpdateRoute{"", UPDATE_FAULT_NOT_FOUND});
    update_double_push(server, "/update.php", UpdateRoute{"nothing here\n"});
    update_double_push(server, "/update.php", UpdateRoute{"time=99\n"});
    uint32_t start_tick = tick_ms();
    ASSERT_TRUE(updater_start(state));
    EXPECT_GE(tick_ms() - start_tick, 2 * MASTERTIME_RETRY_MS);
    EXPECT_EQ(clock_offset.load(), 99u);
    EXPECT_EQ(log_count("Error: Could not get mastertime, retrying in 5 minutes...\n"), 2u);
    EXPECT_EQ(log_count("Error receiving update list. Error code #5 (status 404 from 127.0.0.1:" +
                        std::to_string(update_double_port(server)) + ")\n"),
              1u);
    EXPECT_EQ(log_capture_lines().back(), "Got mastertime 99\n");
}
