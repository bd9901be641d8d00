// A real Prometheus scrapes the status page every second with the shipped
// alert rules, while the world around a time-scaled server turns: startup
// waits for the update server, a player without a client outlives his
// grace beside an HLTV proxy, one game's link goes silent, the update server
// goes down after startup. Each alert's expression must hold (the alert is
// pending, or firing) exactly where it should, and clear where the world
// mends. How long each must hold before it fires (`for:`) runs on
// Prometheus's own clock, which a test cannot drive: the promtool rule
// tests (StatusAlerts.PromtoolRuleTests) cover those durations.
#if !defined(_WIN32)
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <set>
#include <string>

#include "sim/e2e_world.h"
#include "sim/test_support.h"
#include "status/status_client.h"

namespace {

struct PrometheusProcess {
    int pid = 0;
    uint16_t port = 0;
    ~PrometheusProcess() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            int code = 0;
            run_command("timeout 10 tail --pid=" + std::to_string(pid) + " -f /dev/null", &code);
        }
    }
};

bool prometheus_start(PrometheusProcess* p, uint16_t status_port) {
    p->port = free_tcp_port();
    write_file("korvane-alerts.yml", read_file(std::string(KORVANE_SOURCE_DIR) +
                                               "/packaging/prometheus/korvane-alerts.yml"));
    write_file("prometheus.yml",
               "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
               "rule_files:\n  - korvane-alerts.yml\n"
               "scrape_configs:\n  - job_name: korvane\n    static_configs:\n"
               "      - targets: ['127.0.0.1:" +
                   std::to_string(status_port) + "']\n");
    int code = 0;
    std::string out = run_command(
        "prometheus --config.file=prometheus.yml --storage.tsdb.path=prometheus-data "
        "--web.listen-address=127.0.0.1:" +
            std::to_string(p->port) + " > prometheus.out 2>&1 < /dev/null & echo $!",
        &code);
    p->pid = atoi(out.c_str());
    return code == 0 && p->pid > 0;
}

// The alerts Prometheus holds now, as "name game" (game empty where the
// alert has none), pending and firing alike.
std::set<std::string> active_alerts(const PrometheusProcess* p, bool* ok) {
    std::set<std::string> names;
    HttpReply r = status_http(p->port,
                              "GET /api/v1/alerts HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: "
                              "close\r\n\r\n");
    Json doc;
    std::string error;
    *ok = r.status == 200 && json_parse(r.body, &doc, &error);
    if (!*ok) return names;
    for (const Json& a : doc["data"]["alerts"].items)
        names.insert(a["labels"]["alertname"].text + " " + a["labels"]["game"].text);
    return names;
}

// Waits (real time, Prometheus's clock) until the active alerts hold `name`
// or, with present false, no longer do.
bool wait_alert(const PrometheusProcess* p, const std::string& name, bool present,
                int real_ms = 30000) {
    for (int waited = 0; waited < real_ms; waited += 250) {
        bool ok = false;
        std::set<std::string> now = active_alerts(p, &ok);
        if (ok && (now.count(name) != 0) == present) return true;
        usleep(250000);
    }
    return false;
}

std::string alerts_text(const PrometheusProcess* p) {
    bool ok = false;
    std::string text;
    for (const std::string& a : active_alerts(p, &ok)) text += a + "\n";
    return ok ? text : "(Prometheus gave no answer)";
}

// What Prometheus says of its scrape target, for failure messages.
std::string targets_text(const PrometheusProcess* p) {
    HttpReply r = status_http(p->port,
                              "GET /api/v1/targets HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: "
                              "close\r\n\r\n");
    return r.head + r.body;
}

}  // namespace

TEST(Scenario, PrometheusSeesTheShippedAlertsFireAndClear) {
    if (!program_present("prometheus"))
        GTEST_SKIP() << "prometheus is absent (Debian's prometheus package): the rules were not "
                        "run against a scraped server";
    E2eScene scene;
    E2eWorld* w = &scene.guard.world;
    ASSERT_TRUE(e2e_world_open(w, 2, 60));
    double_set_players(w->games[0].get(), {e2e_veteran(0, "Carl", 300001),
                                           e2e_veteran(1, "HLTV Proxy", 300002)});
    double_set_players(w->games[1].get(), {e2e_veteran(2, "Dora", 300003)});
    update_double_route(w->updates, "/update.php", "", UPDATE_FAULT_NOT_FOUND);
    std::filesystem::create_directories("files");
    // A module the checksum list can read, for the chkpath that hltvname needs.
    write_file("files/client.dll", read_file(std::string(KORVANE_SOURCE_DIR) +
                                             "/tests/crypto/fixtures/module_base10000000.dll"));
    const uint16_t status_port = free_tcp_port();
    const std::string game0 = "127.0.0.1:" + std::to_string(w->games[0]->port);
    const std::string game1 = "127.0.0.1:" + std::to_string(w->games[1]->port);
    write_file("korvanesv.cfg",
               "status 127.0.0.1:" + std::to_string(status_port) + "\n" +
                   e2e_game_section(w, 0, "chkpath files\nchkdll client.dll\nhltvname HLTV Proxy\n") +
                   e2e_game_section(w, 1));
    e2e_server_start(w);
    ASSERT_TRUE(e2e_wait_log("Status page at", 30000)) << log_capture_text();
    PrometheusProcess prometheus;
    ASSERT_TRUE(prometheus_start(&prometheus, status_port));

    // Startup waits for the update server: the server does not enforce.
    ASSERT_TRUE(wait_alert(&prometheus, "KorvaneNotEnforcing ", true))
        << alerts_text(&prometheus) << targets_text(&prometheus) << log_capture_text();
    update_double_set_list(w->updates, "time=3600000\n");
    ASSERT_TRUE(e2e_wait_ready(w, 400000)) << log_capture_text();
    ASSERT_TRUE(wait_alert(&prometheus, "KorvaneNotEnforcing ", false)) << alerts_text(&prometheus);

    // Carl has no client: past the start grace he is due, banned and kicked,
    // and stays listed (the game double keeps him). The HLTV proxy beside
    // him never counts.
    ASSERT_TRUE(e2e_wait_command(w->games[0].get(), "banid 1 300001", 200000))
        << e2e_all_commands(w->games[0].get());
    ASSERT_TRUE(wait_alert(&prometheus, "KorvanePlayersPastTheirGrace " + game0, true))
        << alerts_text(&prometheus);
    // Dora on the other game has no client either: she is due there too.
    ASSERT_TRUE(wait_alert(&prometheus, "KorvanePlayersPastTheirGrace " + game1, true))
        << alerts_text(&prometheus);
    HttpReply metrics = status_get(status_port, "/metrics");
    EXPECT_NE(metrics.body.find("korvane_game_players_without_client{game=\"" + game0 +
                                "\",reason=\"exempt\"} 1\n"),
              std::string::npos)
        << metrics.body;
    EXPECT_NE(metrics.body.find("korvane_game_players_without_client{game=\"" + game0 +
                                "\",reason=\"due\"} 1\n"),
              std::string::npos)
        << metrics.body;
    // Dora leaves, the last on her game (whose record the roster keeps
    // until someone is listed again): the alert of that game clears, Carl's
    // stays.
    double_set_players(w->games[1].get(), {});
    ASSERT_TRUE(wait_alert(&prometheus, "KorvanePlayersPastTheirGrace " + game1, false))
        << alerts_text(&prometheus);
    EXPECT_NE(alerts_text(&prometheus).find("KorvanePlayersPastTheirGrace " + game0),
              std::string::npos);

    // Game 1 goes silent: its link, and only its, is down; it comes back.
    EXPECT_EQ(alerts_text(&prometheus).find("KorvaneGameLinkDown"), std::string::npos)
        << alerts_text(&prometheus);
    double_set_fault(w->games[1].get(), DOUBLE_FAULT_SILENT);
    ASSERT_TRUE(wait_alert(&prometheus, "KorvaneGameLinkDown " + game1, true, 60000))
        << alerts_text(&prometheus);
    EXPECT_EQ(alerts_text(&prometheus).find("KorvaneGameLinkDown " + game0), std::string::npos);
    double_set_fault(w->games[1].get(), DOUBLE_FAULT_NONE);
    ASSERT_TRUE(wait_alert(&prometheus, "KorvaneGameLinkDown " + game1, false, 60000))
        << alerts_text(&prometheus);

    // The update server goes down: the next check (20 minutes of the
    // server's clock, 20 s of real time here) fails, and the alert's
    // expression holds until a check succeeds again.
    update_double_route(w->updates, "/update.php", "", UPDATE_FAULT_NOT_FOUND);
    ASSERT_TRUE(wait_alert(&prometheus, "KorvaneUpdateChecksFailing ", true, 90000))
        << alerts_text(&prometheus);
    // The page's summary says it too, with the cause.
    HttpReply page = status_get(status_port, "/");
    EXPECT_NE(page.body.find("<li class=\"warn\">Update checks failing: the last at "),
              std::string::npos)
        << page.body.substr(0, 3000);
    EXPECT_NE(page.body.find("#5 (status 404 from 127.0.0.1:"), std::string::npos);
    EXPECT_EQ(alerts_text(&prometheus).find("KorvaneFloodRefusals"), std::string::npos);
    EXPECT_EQ(e2e_server_stop(w), 3);
}
#endif
