// Outside text in the log and in korvane.log: valid UTF-8 stays UTF-8;
// control bytes, DEL, the C1 controls and bytes that are no part of valid
// UTF-8 come out as \xNN, so one text is one line of UTF-8 and moves no cursor.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "client/client_session.h"
#include "core/log.h"
#include "monitor/game_link.h"
#include "sim/test_support.h"

namespace {

struct HostileName {
    const char* what;
    std::string name;
    std::string logged;  // as the log shows it
};

const std::vector<HostileName>& hostile_names() {
    static const std::vector<HostileName> names = {
        {"quotes", "a\"b\"", "a\"b\""},
        {"semicolons", "x; quit; y", "x; quit; y"},
        {"CR and a forged report line",
         "Mal\r[2026.1.1 1:1:1] \"V\" (1) 1.2.3.4 - V is using a modified dll (client.dll) - kicking",
         "Mal\\x0d[2026.1.1 1:1:1] \"V\" (1) 1.2.3.4 - V is using a modified dll (client.dll) - kicking"},
        {"LF", "Mal\nlory", "Mal\\x0alory"},
        {"ESC", "Mal\x1b[31mlory", "Mal\\x1b[31mlory"},
        {"C1 in UTF-8 and raw", "a\xc2\x9b" "31mb\x9b" "c\x85", "a\\xc2\\x9b31mb\\x9bc\\x85"},
        {"DEL and tab", "a\x7f\tb", "a\\x7f\\x09b"},
        {"printf", "%n%n%s", "%n%n%s"},
        // Valid UTF-8 stays as it is; a byte that is no part of it is escaped.
        {"four 0xFF and UTF-8", "\xFF\xFF\xFF\xFF\xc3\xa9\xc2\xa0", "\\xff\\xff\\xff\\xff\xc3\xa9\xc2\xa0"},
        {"Cyrillic", "Петр и Анна", "Петр и Анна"},  // Петр holds the byte 0x9F
        {"Greek", "Ελένη Παπαδοπούλου", "Ελένη Παπαδοπούλου"},
        {"CJK and a 4-byte character", "王小明\xf0\x9f\x98\x80", "王小明\xf0\x9f\x98\x80"},
        {"Latin-1", "Jos\xe9", "Jos\\xe9"},
        {"a cut sequence and a lone continuation", "\xd0\x9f\xd0 \x9f", "\xd0\x9f\\xd0 \\x9f"},
        {"overlong, surrogate, beyond U+10FFFF", "\xc0\xaf\xed\xa0\x80\xf4\x90\x80\x80",
         "\\xc0\\xaf\\xed\\xa0\\x80\\xf4\\x90\\x80\\x80"},
        {"31 characters", std::string(31, 'w'), std::string(31, 'w')},
    };
    return names;
}


}  // namespace

TEST(LogEscape, OutsideTextInTheLogStaysOneLine) {
    log_capture_start();
    for (const HostileName& n : hostile_names()) {
        log_capture_clear();
        log_message("%s has left the game\n", n.name.c_str());
        EXPECT_EQ(log_capture_text(), n.logged + " has left the game\n") << n.what;
        EXPECT_FALSE(has_raw_control(log_capture_text())) << n.what;
        // A text without a line end gets none.
        log_capture_clear();
        log_message("%s", n.name.c_str());
        EXPECT_EQ(log_capture_text(), n.logged) << n.what;
    }
    // Only the final line end is the server's own.
    log_capture_clear();
    log_message("%s\n", "one\n");
    EXPECT_EQ(log_capture_text(), "one\\x0a\n");
}

TEST(LogEscape, LongTextsAreCutBetweenEscapes) {
    log_capture_start();
    for (size_t length : {250u, 300u, 1100u}) {
        log_capture_clear();
        log_message("%s\n", std::string(length, '\x1b').c_str());
        std::string out = log_capture_text();
        EXPECT_LE(out.size(), static_cast<size_t>(LOG_BUFFER_SIZE - 1)) << length;
        EXPECT_FALSE(has_raw_control(out)) << length;
        // Whole escapes only; the line end stays unless the formatting cut it.
        bool line_end = length < LOG_BUFFER_SIZE - 1;
        EXPECT_EQ(out.back() == '\n', line_end) << length;
        EXPECT_EQ((out.size() - (line_end ? 1 : 0)) % 4, 0u) << length;
        if (length > 250) {
            EXPECT_GE(out.size(), static_cast<size_t>(LOG_BUFFER_SIZE - 5)) << length;
        }
    }
    // A long Cyrillic name: cut between characters, or its cut tail escaped.
    for (size_t letters : {500u, 511u, 700u}) {
        std::string name;
        for (size_t i = 0; i < letters; i++) name += "Д";
        log_capture_clear();
        log_message("%s\n", name.c_str());
        std::string out = log_capture_text();
        EXPECT_LE(out.size(), static_cast<size_t>(LOG_BUFFER_SIZE - 1)) << letters;
        EXPECT_FALSE(has_raw_control(out)) << letters;
        EXPECT_EQ(out.substr(0, 20), name.substr(0, 20)) << letters;
    }
    char out[9];
    EXPECT_EQ(log_escape(out, 3, "\xd0\x94", 2), 2u);  // a character goes whole or not at all
    EXPECT_EQ(log_escape(out, 2, "\xd0\x94", 2), 0u);
    EXPECT_EQ(log_escape(out, 6, "ab\x01", 3), 2u);  // "\x01" and the terminator do not fit
    EXPECT_STREQ(out, "ab");
    EXPECT_EQ(log_escape(out, 8, "\xc2\x85", 2), 0u);  // the pair goes whole or not at all
    EXPECT_STREQ(out, "");
    EXPECT_EQ(log_escape(out, 9, "\xc2\x85", 2), 8u);
    EXPECT_STREQ(out, "\\xc2\\x85");
}

TEST(LogEscape, ReportLogHasOneLinePerBan) {
    ScratchDir dir;
    log_capture_start();
    PlayerRecord player{};
    player.won_id = 4242;
    player.ip[0] = 10;
    player.ip[3] = 5;
    std::vector<std::string> expected;
    for (const HostileName& n : hostile_names()) {
        snprintf(player.name, sizeof player.name, "%s", n.name.c_str());
        std::string text = n.name + " is using a modified dll (client.dll) - kicking";
        write_report_log(nullptr, text.c_str(), &player);
        expected.push_back("\"" + n.logged + "\" (4242) 10.0.0.5 - " + n.logged +
                           " is using a modified dll (client.dll) - kicking");
    }
    // A 250-character name: cut, and the line still ends with its line end.
    std::string long_name(250, '\x1b');
    snprintf(player.name, sizeof player.name, "%s", long_name.c_str());
    write_report_log(nullptr, "is a possible cheater", &player);

    std::string log = read_file("korvane.log");
    std::vector<std::string> lines;
    size_t at = 0;
    const std::string end = TEXT_LINE_END;
    while (at < log.size()) {
        size_t next = log.find(end, at);
        ASSERT_NE(next, std::string::npos);
        lines.push_back(log.substr(at, next - at));
        at = next + end.size();
    }
    ASSERT_EQ(lines.size(), expected.size() + 1);
    for (size_t i = 0; i < lines.size(); i++) {
        EXPECT_FALSE(has_raw_control(lines[i])) << i;
        EXPECT_EQ(lines[i].find('\r'), std::string::npos) << i;
        if (i < expected.size()) {
            // Long lines are cut at 254 characters.
            std::string got = lines[i].substr(lines[i].find("] ") + 2);
            EXPECT_EQ(got, expected[i].substr(0, got.size())) << i;
            EXPECT_TRUE(got == expected[i] || lines[i].size() + 1 == REPORT_LINE_SIZE - 1) << i;
        }
    }
    EXPECT_LE(lines.back().size() + 1, REPORT_LINE_SIZE - 1);
    EXPECT_EQ(log_capture_text(), "");
}
