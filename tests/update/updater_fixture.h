// Shared equipment of the updater tests: an update-server double on its own
// port, an UpdaterState wired to a clock the test drives, a scratch working
// directory, a publisher key pair, and the time scale that makes the
// updater's pauses short.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>

#include "core/server_context.h"
#include "sim/test_support.h"
#include "sim/update_server_double.h"
#include "update/updater.h"

// The updater's 100 ms pauses last 10 ms; a 12.8 s time-out lasts 1.3 s.
constexpr uint32_t UPDATER_TEST_SCALE = 10;

inline ServerSettings updater_test_settings(uint16_t http_port, const char* key_hex) {
    ServerSettings s;
    memset(&s, 0, sizeof s);
    snprintf(s.update_host, sizeof s.update_host, "127.0.0.1");
    s.http_port = http_port;
    s.client_port = 0;
    snprintf(s.publisher_key_hex, sizeof s.publisher_key_hex, "%s", key_hex);
    s.time_scale = UPDATER_TEST_SCALE;
    return s;
}

struct UpdaterTest : ::testing::Test {
    ScratchDir dir;
    UpdateServerDouble* server = nullptr;
    TestPublisher publisher;
    ServerSettings settings;
    std::atomic<uint32_t> now{10000};
    std::atomic<uint32_t> clock_offset{10000};
    UpdaterState* state = nullptr;

    void SetUp() override { start(UPDATER_TEST_SCALE); }

    void start(uint32_t scale) {
        platform_set_time_scale(scale);
        log_capture_start();
        server = update_double_start();
        ASSERT_NE(server, nullptr);
        ASSERT_TRUE(test_publisher_generate(&publisher));
        settings = updater_test_settings(update_double_port(server), publisher.public_hex);
        settings.time_scale = scale;
        state = updater_create(&now, &clock_offset, &settings);
        ASSERT_NE(state, nullptr);
    }

    void TearDown() override {
        if (state) {
            updater_stop(state);
            updater_destroy(state);
        }
        update_double_stop(server);
        platform_set_time_scale(1);
    }

    // Counts the log texts equal to text.
    static size_t log_count(const std::string& text) {
        return static_cast<size_t>(log_capture_count(text));
    }
};
