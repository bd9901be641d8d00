// The log sink, the accepted-checksum setting, and the host runner as a
// black box in an empty folder.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "core/server_context.h"
#include "sim/test_support.h"

TEST(LogMessage, FormatsAndCutsAt1023) {
    log_capture_start();
    log_message("a %d %s\n", 1, "b");
    std::string long_text(2000, 'x');
    log_message("%s", long_text.c_str());
    auto lines = log_capture_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "a 1 b\n");
    EXPECT_EQ(lines[1], std::string(1023, 'x'));
}

TEST(AcceptedChecksums, ParsesDecimalAndHex) {
    uint32_t v[MAX_ACCEPTED_CHECKSUMS];
    int n = -1;
    EXPECT_TRUE(parse_accepted_checksums("", v, &n));
    EXPECT_EQ(n, 0);
    EXPECT_TRUE(parse_accepted_checksums("12; 0xDEADBEEF;4294967295", v, &n));
    ASSERT_EQ(n, 3);
    EXPECT_EQ(v[0], 12u);
    EXPECT_EQ(v[1], 0xDEADBEEFu);
    EXPECT_EQ(v[2], 0xFFFFFFFFu);
    for (const char* bad : {"x", "1;;2", "4294967296", "-1", "1 2", "1;2;3;4;5;6;7;8;9;10"})
        EXPECT_FALSE(parse_accepted_checksums(bad, v, &n)) << bad;
}

namespace {
std::string run_host(int* exit_code, const std::string& library = KORVANE_LIBRARY_PATH) {
    std::string cmd = std::string(KORVANE_HOST_PATH) + " " + library;
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int status = pclose(p);
    *exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
}
}  // namespace

TEST(HostRunner, EmptyFolderStopsWithoutConfig) {
    ScratchDir dir;
    int code = 0;
    std::string out = run_host(&code);
    EXPECT_EQ(out, "Welcome to Korvane Server [version: 1014]\ncan't open config file\n");
    EXPECT_EQ(code, 2);
}

TEST(HostRunner, BadSectionStopsWithItsMessage) {
    ScratchDir dir;
    write_file("korvanesv.cfg", "[game]\nrcon 127.0.0.1 27015 secretpw\n");
    int code = 0;
    std::string out = run_host(&code);
    if (out.find("Network: ") != std::string::npos) GTEST_SKIP() << "client port busy: " << out;
    EXPECT_EQ(code, 2);
    EXPECT_NE(out.find("Error: Exeternalip entry not found\nError: Parsing game entries failed\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("secretpw"), std::string::npos);
}

TEST(HostRunner, CodeOneInstallsTheNewModuleAndStartsAgain) {
    ScratchDir dir;
    write_file("module.so", read_file(KORVANE_HOST_STUB_FIRST));
    std::string second = read_file(KORVANE_HOST_STUB_SECOND);
    write_file("korvanesv.tmp", second);
    int code = 0;
    std::string out = run_host(&code, dir.path + "/module.so");
    EXPECT_EQ(out, "first module\nsecond module\n");
    EXPECT_EQ(code, 5);
    EXPECT_EQ(read_file("module.so"), second);
    EXPECT_TRUE(read_file("korvanesv.tmp").empty());  // moved into place
}
