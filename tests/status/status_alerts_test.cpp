// The shipped alert rules and the install counts that outlive a restart.
#include <gtest/gtest.h>

#include <string>

#include "sim/test_support.h"
#include "status/status.h"
#include "status/status_client.h"

#if !defined(_WIN32)
// packaging/prometheus/korvane-alerts.yml under promtool: the rules load,
// and each alert fires and stays quiet as tests/status/korvane_alerts_test.yml
// scripts (a link down, a client-less player past his grace beside an HLTV
// proxy that never alerts, startup waiting and update checks failing while
// the update server is down, a flood).
TEST(StatusAlerts, PromtoolRuleTests) {
    if (!program_present("promtool"))
        GTEST_SKIP() << "promtool is absent (Debian's prometheus package): the rules were not tested";
    ScratchDir dir;
    const std::string source = KORVANE_SOURCE_DIR;
    write_file("korvane-alerts.yml", read_file(source + "/packaging/prometheus/korvane-alerts.yml"));
    write_file("korvane_alerts_test.yml", read_file(source + "/tests/status/korvane_alerts_test.yml"));
    int code = 0;
    std::string out = run_command("promtool check rules korvane-alerts.yml 2>&1", &code);
    EXPECT_EQ(code, 0) << out;
    EXPECT_NE(out.find("SUCCESS: 5 rules found"), std::string::npos) << out;
    out = run_command("promtool test rules korvane_alerts_test.yml 2>&1", &code);
    EXPECT_EQ(code, 0) << out;
}
#endif

// An installed module ends the process's server: the counts of installs and
// refusals are read back from the folder by the next start.
TEST(StatusMetricsRecord, InstallCountsOutliveTheRestart) {
    ScratchDir dir;
    status_metrics_reset();
    status_install(PATCH_KIND_MODULE, INSTALL_DONE);
    status_install(PATCH_KIND_MODULE, INSTALL_BAD_SIGNATURE);
    status_install(PATCH_KIND_MODULE, INSTALL_BAD_SIGNATURE);
    status_install(PATCH_KIND_CLIENT, INSTALL_SAME_VERSION);
    status_metrics_reset();
    const StatusMetrics* m = status_metrics();
    EXPECT_EQ(m->installs[PATCH_KIND_MODULE][INSTALL_DONE].load(), 1u);
    EXPECT_EQ(m->installs[PATCH_KIND_MODULE][INSTALL_BAD_SIGNATURE].load(), 2u);
    EXPECT_EQ(m->installs[PATCH_KIND_CLIENT][INSTALL_SAME_VERSION].load(), 1u);
    EXPECT_EQ(m->installs[PATCH_KIND_CLIENT][INSTALL_DONE].load(), 0u);
    // A damaged file costs its lines only, and a line never counts past itself.
    write_file(STATUS_INSTALLS_FILE,
               "module installed 7\ngarbage\nclient_patch bad_signature 99999999999999999999\n"
               "module nonsense 3\nclient_patch installed 4");
    status_metrics_reset();
    EXPECT_EQ(m->installs[PATCH_KIND_MODULE][INSTALL_DONE].load(), 7u);
    EXPECT_EQ(m->installs[PATCH_KIND_CLIENT][INSTALL_DONE].load(), 4u);
    EXPECT_EQ(m->installs[PATCH_KIND_MODULE][INSTALL_BAD_SIGNATURE].load(), 0u);
    // A folder without the file starts from 0.
    ScratchDir other;
    status_metrics_reset();
    EXPECT_EQ(m->installs[PATCH_KIND_MODULE][INSTALL_DONE].load(), 0u);
}

// The last hour's ring: a minute's passes close with the minute, and a
// bucket is begun afresh when its slot comes round an hour later.
TEST(StatusMetricsRecord, LastHourRingClosesMinutes) {
    ScratchDir dir;
    status_metrics_reset();
    const StatusMetrics* m = status_metrics();
    const uint32_t first = m->hour_minute;
    const uint32_t at = first * STATUS_MINUTE_MS;
    for (int i = 0; i < 3; i++) status_loop_pass(at + 1000);
    status_loop_pass(at + STATUS_MINUTE_MS + 5);
    status_loop_pass(at + STATUS_MINUTE_MS + 10);
    const MinuteBucket* closed = status_hour_bucket(first);
    ASSERT_NE(closed, nullptr);
    EXPECT_EQ(closed->passes, 3u);
    // The open minute has its bucket; its passes are filled when it closes.
    ASSERT_NE(status_hour_bucket(first + 1), nullptr);
    EXPECT_EQ(status_hour_bucket(first + 1)->passes, 0u);
    EXPECT_EQ(status_hour_bucket(first + 2), nullptr);
    // An hour on, the slot of the first minute holds the new one.
    status_loop_pass(at + STATUS_HOUR_MINUTES * STATUS_MINUTE_MS);
    EXPECT_EQ(status_hour_bucket(first), nullptr);
    ASSERT_NE(status_hour_bucket(first + STATUS_HOUR_MINUTES), nullptr);
    EXPECT_EQ(status_hour_bucket(first + 1)->passes, 2u);
}
