// One whole round against the three peer doubles over loopback: the real
// server (startup with the update server's master time, the monitor thread,
// the client channel, the updater thread), time-scaled.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "core/server_context.h"
#include "sim/demo_world.h"
#include "sim/external_server.h"
#include "sim/test_support.h"

namespace {

bool has(const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
}

size_t count_prefix(const std::vector<std::string>& v, const std::string& prefix) {
    return static_cast<size_t>(std::count_if(v.begin(), v.end(), [&](const std::string& c) {
        return c.rfind(prefix, 0) == 0;
    }));
}

}  // namespace

TEST(DemoRound, EveryKindOfPlayerGetsItsVerdict) {
    ScratchDir dir;
    DemoOptions options;
    options.time_scale = 40;
    options.module_path = std::string(KORVANE_SOURCE_DIR) + "/tests/crypto/fixtures/module_base10000000.dll";
    ExternalServerConfig external;
    options.external_server = external_server_config(&external);  // the real product, when named
    DemoReport r;
    ASSERT_TRUE(demo_world_run(options, &r)) << r.setup_error;
    EXPECT_EQ(r.server_code, 3);
    std::string all;
    for (const std::string& l : r.log) all += l;

    // Bob's modified client.dll and Dave's failing check: announced, banned
    // for their configured times, kicked, reported.
    EXPECT_TRUE(has(r.commands, "say Bob is using a modified dll (client.dll) - kicking")) << all;
    EXPECT_TRUE(has(r.commands, "banid 30 100001 kick"));
    EXPECT_TRUE(has(r.commands, "kick #2"));
    EXPECT_TRUE(has(r.commands, "banid 15 100002 kick"));
    EXPECT_TRUE(has(r.commands, "kick #3"));
    EXPECT_NE(r.report_log.find("\"Bob\" (100001) 127.0.0.1 - Bob is using a modified dll"), std::string::npos)
        << r.report_log;
    EXPECT_NE(r.report_log.find("\"Dave\" (100002) 127.0.0.1 - "), std::string::npos);
    EXPECT_EQ(std::count(r.report_log.begin(), r.report_log.end(), '\n'), 2);

    // Alice passes and is announced; nothing is done against her.
    EXPECT_TRUE(has(r.commands, "say Alice has been Korvane authenticated"));
    EXPECT_FALSE(has(r.commands, "kick #1"));
    EXPECT_EQ(count_prefix(r.commands, "banid 1 100000"), 0u);

    // Carol has no client: told where to get one, then banned and kicked.
    EXPECT_TRUE(has(r.commands, "say Carol: Please download client @ http://korvane.invalid/client"));
    EXPECT_TRUE(has(r.commands, "banid 1 100003 kick"));
    EXPECT_TRUE(has(r.commands, "kick #4"));

    ASSERT_EQ(r.clients.size(), 3u);
    for (const DemoClientOutcome& c : r.clients) {
        EXPECT_GE(c.check_requests, 1) << c.player;
        EXPECT_EQ(c.verdicts.size(), c.player == "Alice" ? 0u : 1u) << c.player;
    }
    EXPECT_NE(r.sv_contact.find("admin@example.invalid"), std::string::npos) << r.sv_contact;
    EXPECT_NE(r.sv_contact.find("127.0.0.1"), std::string::npos) << r.sv_contact;
    EXPECT_EQ(all.find("demo-rcon"), std::string::npos);  // the rcon password is never logged
    EXPECT_NE(all.find("Got mastertime 3600000\n"), std::string::npos);
}

// The same round through korvane-host: every text the server logged is
// printed as a line of its own, texts without a line end included, so that
// no printed line holds two messages.
TEST(DemoRound, ThroughTheHostEveryMessageIsALine) {
#if defined(_WIN32)
    GTEST_SKIP() << "runs korvane-host as a child process, built for Linux only";
#endif
    ScratchDir dir;
    DemoOptions options;
    options.time_scale = 40;
    options.module_path = std::string(KORVANE_SOURCE_DIR) + "/tests/crypto/fixtures/module_base10000000.dll";
    options.host_path = KORVANE_HOST_PATH;
    options.host_library = KORVANE_ROUND_LIBRARY_PATH;
    DemoReport r;
    ASSERT_TRUE(demo_world_run(options, &r)) << r.setup_error << "\n" << read_file("host.err");
    EXPECT_EQ(r.server_code, 3) << read_file("host.err");

    // The round logs announcements without a line end (the download hint,
    // the no-client kick); each must end its line.
    EXPECT_TRUE(has(r.log, "Carol: Please download client @ http://korvane.invalid/client"));
    size_t unended = static_cast<size_t>(std::count_if(
        r.log.begin(), r.log.end(), [](const std::string& t) { return t.empty() || t.back() != '\n'; }));
    EXPECT_GE(unended, 2u);

    std::vector<std::string> expected;  // each text's lines, the last one ended
    for (const std::string& t : r.log) {
        size_t at = 0;
        do {
            size_t nl = t.find('\n', at);
            expected.push_back(t.substr(at, nl == std::string::npos ? std::string::npos : nl - at));
            at = nl == std::string::npos ? t.size() : nl + 1;
        } while (at < t.size());
    }
    std::vector<std::string> printed;
    for (size_t at = 0; at < r.host_output.size();) {
        size_t nl = r.host_output.find('\n', at);
        ASSERT_NE(nl, std::string::npos) << "the output ends without a line end";
        printed.push_back(r.host_output.substr(at, nl - at));
        at = nl + 1;
    }
    EXPECT_EQ(printed, expected);
}

#if !defined(_WIN32)
// The world that cannot be set up says why: the module that is missing, the
// fixed port of a built server that another program holds.
TEST(DemoRound, SetUpFailuresNameTheFileOrThePort) {
    ScratchDir dir;
    DemoOptions options;
    options.module_path = dir.path + "/no-such-module.dll";
    DemoReport r;
    EXPECT_FALSE(demo_world_run(options, &r));
    EXPECT_NE(r.setup_error.find(dir.path + "/no-such-module.dll, is missing or empty"), std::string::npos)
        << r.setup_error;

    int listen_error = 0;
    uint16_t taken = free_tcp_port();
    SocketHandle holder = tcp_listen(taken, 1, &listen_error);
    ASSERT_NE(holder, INVALID_SOCKET_HANDLE);
    setenv("KORVANE_E2E_HOST", KORVANE_HOST_PATH, 1);
    setenv("KORVANE_E2E_LIBRARY", KORVANE_LIBRARY_PATH, 1);
    setenv("KORVANE_E2E_CLIENT_PORT", std::to_string(taken).c_str(), 1);
    setenv("KORVANE_E2E_HTTP_PORT", std::to_string(free_tcp_port()).c_str(), 1);
    options.module_path = std::string(KORVANE_SOURCE_DIR) + "/tests/crypto/fixtures/module_base10000000.dll";
    options.external_server = true;
    DemoReport busy;
    EXPECT_FALSE(demo_world_run(options, &busy));
    for (const char* name : {"KORVANE_E2E_HOST", "KORVANE_E2E_LIBRARY", "KORVANE_E2E_CLIENT_PORT", "KORVANE_E2E_HTTP_PORT"})
        unsetenv(name);
    net_close(holder);
    EXPECT_NE(busy.setup_error.find("tcp/" + std::to_string(taken) + ", the client port the server was built with, "
                                    "is taken by another program"),
              std::string::npos)
        << busy.setup_error;
}
#endif
