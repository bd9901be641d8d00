// The configuration reader: syntax, value search, and the refusals that keep
// an over-long value from being cut silently.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/config.h"
#include "core/server_context.h"
#include "sim/test_support.h"

namespace {

// Writes small configuration texts to a file, has them parsed, and checks what is stored, what the
// log says and when the whole configuration is refused. load fills a LoadedConfig, whose
// destructor frees the parsed data, and starts the log capture just before parsing, so the
// captured lines are the parser's. The tests then read the sections directly or search them by
// name, where each section keeps a cursor between calls. The rcon splitting test needs no file and
// passes its values straight to config_split_rcon.
struct LoadedConfig {
    Config config{};
    bool opened = false;
    ~LoadedConfig() { config_free(&config); }
};

void load(LoadedConfig* out, const std::string& text) {
    ScratchDir dir;
    write_file("korvanesv.cfg", text);
    log_capture_start();
    out->opened = config_load(&out->config, "korvanesv.cfg");
}

// config_first returns the length of the value, or 0 for none. An absent name without a default
// and a stored but empty value therefore both come out as an empty string; a test that must tell
// them apart has to look at the entries.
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
    load(&c,
         "rcon 1.2.3.4 27015 before\n"  // before any section: ignored
         "[game]\n"
         "   ; a comment\n"
         "// another\n"
         "\t\n"
         "externalip 10.0.0.1\n"
         "hltvname  Two  spaces \r\n"  // value keeps inner and trailing spaces
         "novalue\n"                   // no space: ignored, and said
         "chkpath\twith tab\n"         // tabs do not split: name is "chkpath\twith", unknown
         "bantime_id \n"
         "  [game]\n"                  // leading blanks still begin a section
         "[game] \n");                 // trailing space: a variable named [game], unknown
    ASSERT_TRUE(c.opened);
    ASSERT_FALSE(c.config.refused);
    ASSERT_EQ(c.config.section_count, 2u);
    ConfigSection* s0 = &c.config.sections[0];
    // These are externalip, hltvname and the empty bantime_id. A name followed by a space and
    // nothing else is still stored, unlike novalue, and the rcon line before the section belongs
    // to none.
    EXPECT_EQ(s0->count, 3u);
    EXPECT_EQ(first(s0, "rcon"), "");
    EXPECT_EQ(first(s0, "externalip"), "10.0.0.1");
    // Only the first space after the name separates, so the second one begins the value. The line
    // end is dropped together with its carriage return.
    EXPECT_EQ(first(s0, "hltvname"), " Two  spaces ");
    EXPECT_EQ(first(s0, "bantime_id", "7"), "");  // empty counts as absent, default unused
    EXPECT_EQ(s0->entries[0].line, 6u);
    EXPECT_EQ(s0->entries[2].line, 10u);
    EXPECT_EQ(c.config.sections[1].line, 11u);
    EXPECT_EQ(c.config.sections[1].count, 0u);
    EXPECT_TRUE(log_capture_contains("Config: Parsing variable [externalip] with parameter [10.0.0.1] on line 6\n"));
    EXPECT_TRUE(log_capture_contains(
        "Config: Variable [novalue] on line 8 has no value (no space after its name), ignored\n"));
    // The file's tab is outside text, written as an escape.
    EXPECT_TRUE(log_capture_contains("Config: Unknown variable [chkpath\\x09with] on line 9, ignored\n"));
    EXPECT_TRUE(log_capture_contains("Config: Unknown variable [[game]] on line 12, ignored\n"));
}

TEST(ConfigLoad, MisspeltVariableIsReportedWithItsLineAndIgnored) {
    LoadedConfig c;
    load(&c, "// header\n[game]\nrcon 127.0.0.1:27015 pw\nbantim_id 5\nBantime_id 6\nbantime_id 7\n");
    ConfigSection* s = &c.config.sections[0];
    EXPECT_EQ(s->count, 2u);
    EXPECT_EQ(first(s, "bantime_id"), "7");
    EXPECT_EQ(config_line(s, "bantime_id"), 6u);
    EXPECT_EQ(config_line(s, "chkdll"), 0u);
    EXPECT_TRUE(log_capture_contains("Config: Unknown variable [bantim_id] on line 4, ignored\n"));
    EXPECT_TRUE(log_capture_contains("Config: Unknown variable [Bantime_id] on line 5, ignored\n"));
    EXPECT_TRUE(log_capture_contains("Config: Parsing variable [rcon] with parameter [127.0.0.1 27015] on line 3\n"));
}

TEST(ConfigSearch, FirstWinsAndNextWalksRepeats) {
    LoadedConfig c;
    load(&c, "[game]\nchkdll a.dll\nbantime_id 3\nchkdll b.dll\nbantime_id 9\nchkdll client.dll\n");
    ConfigSection* s = &c.config.sections[0];
    EXPECT_EQ(first(s, "bantime_id"), "3");
    char buf[CONFIG_VALUE_SIZE];
    std::string seen;
    // config_first starts at the top of the section and config_next goes on from the cursor. There
    // is one cursor for the section, whatever the name, so another search inside this loop would
    // lead the walk astray.
    for (size_t n = config_first(s, "chkdll", buf, nullptr); n; n = config_next(s, "chkdll", buf, nullptr))
        seen += std::string(buf) + ",";
    EXPECT_EQ(seen, "a.dll,b.dll,client.dll,");
    EXPECT_EQ(s->cursor, s->count);  // the failed search leaves the cursor at the end
    // With no repeat left the default is copied and its length, 1 for "x", is returned. That is
    // why the loop above passes no default: with one, it would not stop after the last entry.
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

TEST(ConfigLoad, RconPasswordIsNeverLogged) {
    LoadedConfig c;
    load(&c, "[game]\nrcon 127.0.0.1:27015 s3cretPw\nrcon 127.0.0.1 27016 0therPw\n");
    std::string logged = log_capture_text();
    EXPECT_EQ(logged.find("s3cretPw"), std::string::npos);
    EXPECT_EQ(logged.find("0therPw"), std::string::npos);
    // Finding both addresses shows that the lines were logged at all; otherwise the missing
    // passwords would prove nothing.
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
    };
    for (const std::string& line : lines) {
        LoadedConfig c;
        load(&c, "[game]\n" + line);
        std::string logged = log_capture_text();
        EXPECT_NE(logged, "") << line;
        EXPECT_EQ(logged.find("s3cretPw"), std::string::npos) << line << ": " << logged;
    }
    LoadedConfig c;
    load(&c, "[game]\nRcon\t127.0.0.1:27015 s3cretPw\n");
    EXPECT_TRUE(log_capture_contains("Config: Unknown variable [Rcon] on line 2, ignored\n"))
        << log_capture_text();
}

TEST(ConfigLoad, RefusesWhatWouldBeCut) {
    struct Case {
        const char* what;
        std::string text;
        const char* message;
    } cases[] = {
        {"ninth section", std::string(), "Error: Too many [game] sections: the one on line 17 is beyond the 8 allowed\n"},
        {"long name", "[game]\n" + std::string(32, 'n') + " v\n",
         "Error: Variable name too long on line 2 (at most 31 characters)\n"},
        {"long value", "[game]\n[game]\nrcon 1.2.3.4 27015 " + std::string(90, 'p') + "\n",
         "Error: Value of [rcon] too long on line 3 (at most 95 characters)\n"},
    };
    for (int i = 0; i < 9; i++) cases[0].text += "[game]\nrcon 1.2.3.4 " + std::to_string(27000 + i) + " pw\n";
    for (Case& k : cases) {
        LoadedConfig c;
        load(&c, k.text);
        EXPECT_TRUE(c.opened) << k.what;
        EXPECT_TRUE(c.config.refused) << k.what;
        EXPECT_TRUE(log_capture_contains(k.message)) << k.what << ": " << log_capture_text();
        EXPECT_EQ(log_capture_text().find("ppppp"), std::string::npos) << k.what;
    }
    // Exactly 31 and 95 characters still fit.
    LoadedConfig ok;
    load(&ok, "[game]\nrcon " + std::string(95, 'v') + "\n" + std::string(31, 'n') + " v\n");
    EXPECT_FALSE(ok.config.refused);
}

TEST(ConfigLoad, LongLinesAreReadInPieces) {
    // 255 characters make one piece; the rest is a line of its own.
    // Both pieces carry the line's number; the next line counts on.
    std::string line = std::string(200, ' ') + "chkdll a1" + std::string(46, ' ') + "chkmdl v2\n";
    LoadedConfig c;
    load(&c, "[game]\n" + line + "externalip 1\n");
    ASSERT_FALSE(c.config.refused);
    ConfigSection* s = &c.config.sections[0];
    EXPECT_EQ(first(s, "chkmdl"), "v2");
    // The value runs on through the 46 blanks to the end of the piece, so only its start is
    // compared.
    EXPECT_EQ(first(s, "chkdll").substr(0, 2), "a1");
    EXPECT_EQ(config_line(s, "chkdll"), 2u);
    EXPECT_EQ(config_line(s, "chkmdl"), 2u);
    EXPECT_EQ(config_line(s, "externalip"), 3u);
}

TEST(ConfigRcon, ColonAndBlankFormsAgree) {
    struct Case {
        const char* value;
        int fields;
        const char* address;
        int64_t port;
        const char* password;
    } cases[] = {
        {"127.0.0.1:27015 pw", 3, "127.0.0.1", 27015, "pw"},
        {"127.0.0.1 27015 pw", 3, "127.0.0.1", 27015, "pw"},
        {"game.example:27016 a:b", 3, "game.example", 27016, "a b"},  // colons in the password too
        {"127.0.0.1 27015", 2, "127.0.0.1", 27015, ""},
        {"127.0.0.1 port pw", 1, "127.0.0.1", 0, ""},
        {"", 0, "", 0, ""},
    };
    for (const Case& k : cases) {
        char address[64], password[32];
        int64_t port = 0;
        int too_long = 0;
        // The result counts the fields read in order. A port that is not a number stops it at 1,
        // and the password behind it is not reached. Outputs beyond the count are not compared
        // below, as they may not have been filled.
        int n = config_split_rcon(k.value, address, &port, password, &too_long);
        EXPECT_EQ(n, k.fields) << k.value;
        EXPECT_EQ(too_long, 0) << k.value;
        if (n >= 1) {
            EXPECT_STREQ(address, k.address) << k.value;
        }
        if (n >= 2) {
            EXPECT_EQ(port, k.port) << k.value;
        }
        if (n >= 3) {
            // "a:b" becomes "a b": the password is the first word, "a".
            EXPECT_EQ(std::string(password), std::string(k.password).substr(0, std::string(k.password).find(' ')))
                << k.value;
        }
    }
    char address[64], password[32];
    int64_t port = 0;
    int too_long = 0;
    // 64 letters need 65 bytes with the terminator, one more than address holds. too_long gives
    // the number of the field that did not fit, counted from 1: the address here, and the password
    // as field 3 in the next call, with 32 letters for 32 bytes.
    config_split_rcon((std::string(64, 'h') + " 1 pw").c_str(), address, &port, password, &too_long);
    EXPECT_EQ(too_long, 1);
    config_split_rcon(("h 1 " + std::string(32, 'p')).c_str(), address, &port, password, &too_long);
    EXPECT_EQ(too_long, 3);
}
