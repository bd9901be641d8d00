// The configuration reader: syntax, value search, and the refusals that keep
// an over-long value from being cut silently.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/server_context.h"
#include "sim/test_support.h"

namespace {

// Feeds small configuration texts to config_load and checks the parsed sections, the counters and
// the log text that come out. Most tests go through load, which writes the text to a scratch file,
// starts the log capture and parses into a LoadedConfig, whose destructor frees the result. Values
// are then read back with first, which wraps config_first, or straight from the entries. The log
// capture is shared by all tests, so its text has to be read before another load starts it again.
// The last test needs no file: it calls config_split_rcon directly on value strings.
struct LoadedConfig {
    Config config{};
    // Holds what config_load returned, which is a separate answer from config.refused: a file can
    // be read and still be refused for its content, so tests check both.
    bool opened = false;
    ~LoadedConfig() { config_free(&config); }
};

// The scratch directory goes out of scope when this returns, so the callers' assertions rest
// entirely on what config_load left in out->config and on the captured log.
void load(LoadedConfig* out, const std::string& text) {
    ScratchDir dir;
    write_file("korvanesv.cfg", text);
    log_capture_start();
    out->opened = config_load(&out->config, "korvanesv.cfg");
}

// A length of 0 becomes an empty string, so a variable that is absent and one whose value is empty
// look the same here. Tests that must tell them apart use the section's count or config_line.
std::string first(ConfigSection* s, const char* name, const char* def = nullptr) {
    char buf[CONFIG_VALUE_SIZE];
    size_t n = config_first(s, name, buf, def);
    return n ? std::string(buf, n) : std::string();
}

}  // namespace

TEST(ConfigLoad, MissingFileIsNotOpened) {
    ScratchDir dir;
    Config config{};
    EXPECT_FALSE(config_load(&config, "korvanesv.cfg"));
}

TEST(ConfigLoad, SyntaxOfSectionsCommentsAndVariables) {
    LoadedConfig c;
    // Line numbers below count every physical line from 1, comments and blank lines included: the
    // status line is 1, [GAME] is 4, externalip is 8 and the last header is 14.
    load(&c,
         "\xEF\xBB\xBF"               // a UTF-8 byte-order mark (Notepad's UTF-8) is skipped
         "status 127.0.0.1:27061 \n"   // blanks after the address do not count
         "   ; a comment\n"
         "rcon 1.2.3.4 27015 before\n"  // before any section: said and ignored
         "[GAME] \n"                    // any letter case, blanks around the header
         "   ; a comment\n"
         "// another\n"
         "\t\n"
         "externalip 10.0.0.1\n"
         "hltvname  Two  spaces \r\n"  // value keeps inner and trailing spaces
         "novalue\n"                   // no space: ignored, and said
         "chkpath\twith tab\n"         // tabs do not split: said, ignored
         "bantime_id \n"
         "  [ game ]\n"
         "[Game]\r\n");
    ASSERT_TRUE(c.opened);
    ASSERT_FALSE(c.config.refused) << log_capture_text();
    ASSERT_EQ(c.config.section_count, 3u);
    EXPECT_TRUE(c.config.status_set);
    EXPECT_EQ(c.config.status_port, 27061);
    ConfigSection* s0 = &c.config.sections[0];
    EXPECT_EQ(s0->count, 3u);
    EXPECT_EQ(first(s0, "rcon"), "");
    EXPECT_EQ(first(s0, "externalip"), "10.0.0.1");
    // Exactly one space ends the name, so the second one starts the value. The carriage return
    // belongs to the line end and is dropped, while the space before it stays.
    EXPECT_EQ(first(s0, "hltvname"), " Two  spaces ");
    // The default stands in for a missing name, not for an empty value: bantime_id is present with
    // nothing after its space, so the result is empty and not 7.
    EXPECT_EQ(first(s0, "bantime_id", "7"), "");  // empty counts as absent, default unused
    EXPECT_EQ(s0->line, 4u);
    EXPECT_EQ(s0->entries[0].line, 8u);
    EXPECT_EQ(s0->entries[2].line, 12u);
    EXPECT_EQ(c.config.sections[1].line, 13u);
    EXPECT_EQ(c.config.sections[2].line, 14u);
    EXPECT_EQ(c.config.warnings, 3u);
    for (const char* line : {
             "Config: Parsing variable [status] with parameter [127.0.0.1:27061] on line 1\n",
             "Config: Line 3 is before the first [game] and is ignored (only status is read there): [rcon]\n",
             "Config: Parsing variable [externalip] with parameter [10.0.0.1] on line 8\n",
             "Config: Variable [novalue] on line 10 has no value (no space after its name), ignored\n",
             "Config: [chkpath] on line 11 is followed by a tab, but only a space ends a variable's "
             "name: the line is ignored (write one space after the name)\n"})
        EXPECT_TRUE(log_capture_contains(line)) << line << log_capture_text();
    // The stray line was an rcon line, whose last word would be a password, so the message stops
    // at the variable's name.
    EXPECT_FALSE(log_capture_contains("before\n"));  // what follows a stray line's name is not shown
}

// An unknown name is a warning and does not stop the parse: the correctly spelt lines around it
// still take effect. A name that differs only in letter case counts as unknown too, though the
// suggestion finds it.
TEST(ConfigLoad, MisspeltVariableIsReportedWithItsLineAndIgnored) {
    LoadedConfig c;
    load(&c, "// header\n[game]\nrcon 127.0.0.1:27015 pw\nbantim_id 5\nBantime_id 6\nbantime_id 7\n"
             "externalIP 1\nhltv_name x\nbanana 3\nstatus 127.0.0.1:1\nnmae x\n");
    ConfigSection* s = &c.config.sections[0];
    EXPECT_EQ(s->count, 2u);
    EXPECT_EQ(first(s, "bantime_id"), "7");
    EXPECT_EQ(config_line(s, "bantime_id"), 6u);
    EXPECT_EQ(config_line(s, "chkdll"), 0u);
    EXPECT_EQ(c.config.warnings, 7u);
    EXPECT_FALSE(c.config.status_set);
    for (const char* line : {
             "Config: Unknown variable [bantim_id] on line 4, ignored: did you mean [bantime_id]?\n",
             "Config: Unknown variable [Bantime_id] on line 5, ignored: did you mean [bantime_id]?\n",
             "Config: Unknown variable [externalIP] on line 7, ignored: did you mean [externalip]?\n",
             "Config: Unknown variable [hltv_name] on line 8, ignored: did you mean [hltvname]?\n",
             "Config: Unknown variable [banana] on line 9, ignored\n",
             "Config: The status line on line 10 is inside a [game] section and is ignored: it goes "
             "before the first [game]\n",
             "Config: Unknown variable [nmae] on line 11, ignored: did you mean [name]?\n",
             "Config: Parsing variable [rcon] with parameter [127.0.0.1 27015] on line 3\n"})
        EXPECT_TRUE(log_capture_contains(line)) << line << log_capture_text();
    // The length is passed beside the text. Swapped letters still lead to a suggestion, while a
    // very short name or one with a quite different ending gets nullptr, so the log does not offer
    // a misleading guess.
    EXPECT_EQ(config_suggest_variable("rcno", 4), std::string("rcon"));
    EXPECT_EQ(config_suggest_variable("ip", 2), nullptr);
    EXPECT_EQ(config_suggest_variable("bantime_xyz", 11), nullptr);
}

TEST(ConfigSearch, FirstWinsAndNextWalksRepeats) {
    LoadedConfig c;
    load(&c, "[game]\nchkdll a.dll\nbantime_id 3\nchkdll b.dll\nbantime_id 9\nchkdll client.dll\n");
    ConfigSection* s = &c.config.sections[0];
    // This search moves the section's cursor past the first chkdll. The loop below still starts at
    // a.dll, which shows that config_first searches from the beginning again.
    EXPECT_EQ(first(s, "bantime_id"), "3");
    char buf[CONFIG_VALUE_SIZE];
    std::string seen;
    // config_next carries on from the cursor kept in the section, so the walk must begin with
    // config_first for the same section. A length of 0 ends it, which would also happen at a
    // repeat with an empty value.
    for (size_t n = config_first(s, "chkdll", buf, nullptr); n; n = config_next(s, "chkdll", buf, nullptr))
        seen += std::string(buf) + ",";
    EXPECT_EQ(seen, "a.dll,b.dll,client.dll,");
    EXPECT_EQ(s->cursor, s->count);  // the failed search leaves the cursor at the end
    // With the cursor already at the end nothing can match, so the default is copied to buf and
    // its length, 1, is returned. A loop given a non-empty default would therefore not end on a
    // length of 0.
    EXPECT_EQ(config_next(s, "chkdll", buf, "x"), 1u);
    EXPECT_STREQ(buf, "x");
    EXPECT_EQ(first(s, "Chkdll"), "");  // case-sensitive
}

TEST(ConfigSearch, GrowsPastSixteenEntries) {
    std::string text = "[game]\n";
    for (int i = 0; i < 40; i++) text += "chkmdl m" + std::to_string(i) + ".mdl\n";
    LoadedConfig c;
    load(&c, text);
    ConfigSection* s = &c.config.sections[0];
    EXPECT_EQ(s->count, 40u);
    EXPECT_STREQ(s->entries[39].value, "m39.mdl");
    EXPECT_EQ(s->entries[39].line, 41u);
}

// Both spellings of the address are covered, with a colon and with a blank. The log shows them
// alike as address, blank, port, so the line is put together from the split fields and not copied
// from the file.
TEST(ConfigLoad, RconPasswordIsNeverLogged) {
    LoadedConfig c;
    load(&c, "[game]\nrcon 127.0.0.1:27015 s3cretPw\nrcon 127.0.0.1 27016 0therPw\n");
    std::string logged = log_capture_text();
    EXPECT_EQ(logged.find("s3cretPw"), std::string::npos);
    EXPECT_EQ(logged.find("0therPw"), std::string::npos);
    EXPECT_NE(logged.find("[rcon] with parameter [127.0.0.1 27015]"), std::string::npos);
    EXPECT_NE(logged.find("[rcon] with parameter [127.0.0.1 27016]"), std::string::npos);
}

TEST(ConfigLoad, NoRconLikeLinePrintsThePassword) {
    // Tabs do not split, so a password can end up in the value of a name
    // such as "rcon\t127.0.0.1:27015", or in the name itself.
    const std::string lines[] = {
        "rcon\t127.0.0.1:27015 s3cretPw\n",
        "Rcon 127.0.0.1:27015 s3cretPw\n",
        "RCON 127.0.0.1 27015 s3cretPw\n",
        "rCoN\t127.0.0.1\t27015\ts3cretPw more\n",
        "rcon_password s3cretPw\n",
        "rcon s3cretPw\n",  // the address forgotten: the one word may be the password
        "rcon 127.0.0.1\ts3cretPw\n",
        "rcon\ts3cretPw " + std::string(100, 'v') + "\n",  // refused as too long
        "rcon\x0bs3cretPw x\n",  // another control character joins the password to the name
        "Rcon\x0bs3cretPw " + std::string(100, 'v') + "\n",
        "rcon 127.0.0.1 27015 my s3cretPw\n",  // a password with a blank: the rest is not shown
        "rcon 127.0.0.1 s3cretPw\n",
    };
    for (const std::string& line : lines) {
        LoadedConfig c;
        // The header keeps the line inside a section; without it the line would be handled as a
        // stray one before the first [game], which is a different path.
        load(&c, "[game]\n" + line);
        std::string logged = log_capture_text();
        // Something must be logged for each line, so a reader that just stayed silent would not
        // pass; the next check then makes sure the message leaves the password out.
        EXPECT_NE(logged, "") << line;
        EXPECT_EQ(logged.find("s3cretPw"), std::string::npos) << line << ": " << logged;
    }
    LoadedConfig c;
    load(&c, "[game]\nRcon 127.0.0.1:27015 s3cretPw\n");
    // Withholding the value must not cost the administrator the hint: the name, the line and the
    // suggestion are still printed.
    EXPECT_TRUE(log_capture_contains("Config: Unknown variable [Rcon] on line 2, ignored: did you mean [rcon]?\n"))
        << log_capture_text();
}

TEST(ConfigLoad, RefusesWhatWouldBeCutOrMisread) {
    struct Case {
        const char* what;
        std::string text;
        // Each of these must turn up in the log. Some are only the start of a message, and a case
        // with several shows that reading goes on after the first refusal, so one run reports all
        // the mistakes.
        std::vector<std::string> messages;
    } cases[] = {
        {"ninth section", std::string(), {"Error: Too many [game] sections: the one on line 17 is beyond the 8 allowed\n"}},
        {"long name", "[game]\n" + std::string(32, 'n') + " v\n",
         {"Error: Variable name too long on line 2 (at most 31 characters)\n"}},
        {"long value", "[game]\n[game]\nrcon 1.2.3.4 27015 " + std::string(90, 'p') + "\n",
         {"Error: Value of [rcon] too long on line 3 (at most 95 characters)\n"}},
        // Older servers read 255 characters at a time: the tail of a long
        // comment would set a ban time, the tail of a long line open the page.
        {"long comment with a variable in its tail",
         "[game]\n; " + std::string(253, '-') + "bantime_id 1440\nexternalip 1\n",
         {"Error: Line 2 is 270 characters long, over the 255 a line may hold: the file is refused "
          "(a line is never read in pieces)\n"}},
        {"long line before the first [game]", "// " + std::string(252, '-') + "status 0.0.0.0:27061\n[game]\n",
         {"Error: Line 1 is 275 characters long"}},
        {"no [game]", "status 127.0.0.1:27061\nrcon 1.2.3.4:27015 pw\n",
         {"Error: no [game] section in korvanesv.cfg: the server would watch no game"}},
        {"empty file", "", {"Error: no [game] section in korvanesv.cfg"}},
        {"[game] misspelt", "[game]\nexternalip 1\n[gmae]\nrcon 1.2.3.4:27015 pw\n",
         {"Error: Unknown section [gmae] on line 3: only [game] sections are read\n"}},
        {"UTF-16 text", std::string("\xFF\xFE[\0g\0a\0m\0e\0]\0\n\0", 16),
         {"Error: korvanesv.cfg is UTF-16 text: save it as UTF-8 or plain (ANSI) text\n",
          "Error: no [game] section in korvanesv.cfg"}},
        {"NUL byte", std::string("[game]\nrcon 1.2.3.4:27015 pw\0x\n", 31),
         {"Error: korvanesv.cfg holds a NUL byte on line 2: it is no text file"}},
        {"bad status line, each part said", "status 300.1.1.1:0\n[game]\n",
         {"Error: Bad status line on line 1 [status 300.1.1.1:0]: expected ADDRESS:PORT",
          "Error: Status address on line 1 is not a dotted IPv4 address: [300.1.1.1]\n",
          "Error: Status port on line 1 is not a number from 1 to 65535: [0]\n"}},
        {"status address longer than any value", "status " + std::string(200, '1') + ":80\n[game]\n",
         {"Error: Bad status line on line 1 [status 111"}},
        {"every refusal at once", "[game]\n" + std::string(300, 'x') + "\n[server]\n" + std::string(40, 'n') + " v\n",
         {"Error: Line 2 is 300 characters long", "Error: Unknown section [server] on line 3",
          "Error: Variable name too long on line 4"}},
    };
    for (int i = 0; i < 9; i++) cases[0].text += "[game]\nrcon 1.2.3.4 " + std::to_string(27000 + i) + " pw\n";
    for (Case& k : cases) {
        LoadedConfig c;
        load(&c, k.text);
        EXPECT_TRUE(c.opened) << k.what;
        EXPECT_TRUE(c.config.refused) << k.what;
        for (const std::string& m : k.messages)
            EXPECT_TRUE(log_capture_contains(m)) << k.what << ": " << m << "\n" << log_capture_text();
        // These three texts come from the over-long password, the tail of the long comment and the
        // tail of the long status line. They are searched for in every case, as none of them may
        // reach the log.
        EXPECT_EQ(log_capture_text().find("ppppp"), std::string::npos) << k.what;
        EXPECT_EQ(log_capture_text().find("1440"), std::string::npos) << k.what;
        EXPECT_EQ(log_capture_text().find("0.0.0.0"), std::string::npos) << k.what;
        // No section may have picked up a ban time from the tail of an over-long line. Cases
        // without sections pass through this loop without a check.
        for (uint32_t s = 0; s < c.config.section_count; s++)
            EXPECT_EQ(config_line(&c.config.sections[s], "bantime_id"), 0u) << k.what;
    }
    // Exactly 31 and 95 characters still fit, and so does a line of 255.
    LoadedConfig ok;
    // The last line is 2 + 253 = 255 characters, and its carriage return does not count towards
    // the limit. The 31-letter name is unknown and the 95-letter value is no address, yet neither
    // makes the file refused: only length matters here.
    load(&ok, "[game]\nrcon " + std::string(95, 'v') + "\n" + std::string(31, 'n') + " v\n; " +
                  std::string(253, '-') + "\r\n");
    EXPECT_FALSE(ok.config.refused) << log_capture_text();
}

// The file is read only when it is a regular file, without waiting for a
// writer or reading a device for ever, and up to its size cap.
TEST(ConfigLoad, OnlyRegularFilesAreRead) {
    ScratchDir dir;
    Config config{};
    EXPECT_FALSE(config_load(&config, "missing.cfg"));
#ifndef _WIN32
    EXPECT_STREQ(config.open_error, "No such file or directory");
#else
    EXPECT_NE(config.open_error[0], '\0');  // the system's words
    EXPECT_FALSE(config_load(&config, "NUL"));
    EXPECT_STREQ(config.open_error, "a device (such as NUL or CON), not a regular file");
#endif
    EXPECT_FALSE(config_load(&config, "."));
    EXPECT_STREQ(config.open_error, "a folder, not a file");
#ifndef _WIN32
    // Nobody ever opens the other end of this pipe, so a plain blocking open for reading would
    // hang the test here instead of failing it.
    ASSERT_EQ(mkfifo("fifo.cfg", 0600), 0);
    EXPECT_FALSE(config_load(&config, "fifo.cfg"));
    EXPECT_STREQ(config.open_error, "a named pipe (FIFO), not a regular file");
    EXPECT_FALSE(config_load(&config, "/dev/zero"));
    EXPECT_STREQ(config.open_error, "a device, not a regular file");
#endif
    // The header's 7 bytes come on top of the cap of 1048576, which gives the 1048583 in the
    // message.
    write_file("big.cfg", "[game]\n" + std::string(CONFIG_FILE_MAX, '\n'));
    log_capture_start();
    // The file opens, so the result is true, and the refusal shows in config.refused. No section
    // is counted although the first line is a valid [game], so an oversized file is not even
    // partly used.
    EXPECT_TRUE(config_load(&config, "big.cfg"));
    EXPECT_TRUE(config.refused);
    EXPECT_EQ(config.section_count, 0u);
    EXPECT_TRUE(log_capture_contains("Error: big.cfg is 1048583 bytes long, more than a configuration "
                                     "may hold (1048576): the file is refused\n"))
        << log_capture_text();
    config_free(&config);
}

TEST(ConfigRcon, ColonAndBlankFormsAgree) {
    struct Case {
        const char* value;
        // Counts every piece, also those beyond the third: in "game.example:27016 a:b" the b makes
        // it 4, while the password field holds just the a.
        int words;
        const char* address;
        bool port_is_number;
        int64_t port;
        const char* password;
    } cases[] = {
        {"127.0.0.1:27015 pw", 3, "127.0.0.1", true, 27015, "pw"},
        {"127.0.0.1 27015 pw", 3, "127.0.0.1", true, 27015, "pw"},
        {"127.0.0.1\t27015\tpw ", 3, "127.0.0.1", true, 27015, "pw"},
        {"game.example:27016 a:b", 4, "game.example", true, 27016, "a"},  // colons in the password split it
        {"127.0.0.1 27015", 2, "127.0.0.1", true, 27015, ""},
        {"127.0.0.1 port pw", 3, "127.0.0.1", false, 0, "pw"},
        {"127.0.0.1:27015x pw", 3, "127.0.0.1", false, 0, "pw"},  // trailing junk is no port
        {"127.0.0.1:+27015 pw", 3, "127.0.0.1", false, 0, "pw"},
        {"127.0.0.1:99999999999999999999 pw", 3, "127.0.0.1", true, 1000000, "pw"},
        {"", 0, "", false, 0, ""},
    };
    for (const Case& k : cases) {
        RconSplit r;
        config_split_rcon(k.value, &r);
        EXPECT_EQ(r.words, k.words) << k.value;
        EXPECT_EQ(r.too_long_field, 0) << k.value;
        EXPECT_STREQ(r.address, k.address) << k.value;
        EXPECT_EQ(r.port_is_number, k.port_is_number) << k.value;
        // When the port is not a number its value is left unchecked. Twenty nines do not fit in an
        // int64_t, so that case asks for at least 1000000, far above 65535, so that a range check
        // can still reject it.
        if (k.port_is_number) {
            EXPECT_GE(r.port, k.port) << k.value;
        }
        EXPECT_STREQ(r.password, k.password) << k.value;
    }
    RconSplit r;
    config_split_rcon((std::string(64, 'h') + " 1 pw").c_str(), &r);
    // Fields are numbered from 1 in the order address, port, password, and 0 means that all of
    // them fit. A host of 64 characters is reported as field 1 and a password of 32 as field 3.
    EXPECT_EQ(r.too_long_field, 1);
    config_split_rcon(("h 1 " + std::string(32, 'p')).c_str(), &r);
    EXPECT_EQ(r.too_long_field, 3);
}
