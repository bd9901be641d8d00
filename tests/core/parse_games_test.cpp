// Building the game table from the configuration: every refusal of a
// section, the duplicate rule and the ban-time defaults. The games' monitors
// really start (their rcon servers are silent ports on loopback).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "client/client_session.h"
#include "core/server_context.h"
#include "monitor/game_server.h"
#include "sim/test_support.h"

namespace {

// The braces zero every field first, so a setting not named here reaches the server as 0 or empty.
// Both ways of building the games below take their settings from this function.
ServerSettings test_settings() {
    ServerSettings s{};
    snprintf(s.update_host, sizeof s.update_host, "127.0.0.1");
    s.http_port = 9;  // discard: nothing answers
    s.client_port = 0;
    s.time_scale = 50;  // monitor threads wake and stop quickly
    return s;
}

// Runs a whole server in the scratch folder with this configuration.
int run_with_config(const std::string& cfg) {
    // The path is relative, so a ScratchDir must be alive in the caller. Log capture starts before
    // the server does, because the callers judge startup by the captured text as well as by the
    // returned code.
    write_file("korvanesv.cfg", cfg);
    log_capture_start();
    ServerSettings s = test_settings();
    return run_server(log_capture_callback, &s);
}

// Loads the configuration and builds the games without running the server.
struct BuiltGames {
    ServerContext* ctx = nullptr;
    bool ok = false;
    // A constructor cannot use ASSERT, so the outcome is left in ok, and a test checks it before
    // it reads ctx->games.
    explicit BuiltGames(const std::string& cfg) {
        write_file("korvanesv.cfg", cfg);
        log_capture_start();
        ServerSettings s = test_settings();
        platform_set_time_scale(s.time_scale);
        ctx = server_context_create();
        ctx->settings = s;
        ctx->clients->listen_socket = INVALID_SOCKET_HANDLE;
        ctx->now.store(10000);
        config_load(&ctx->config, "korvanesv.cfg");
        ok = parse_games(ctx);
    }
    // This also runs when an ASSERT leaves the test early. The server is shut down before its
    // context is freed, since the monitors started by parse_games belong to that context. Tests
    // declare the ScratchDir first, so the folder object outlives this one.
    ~BuiltGames() {
        server_shutdown(ctx);
        server_context_free(ctx);
    }
};

const std::string kGame = "[game]\nrcon 127.0.0.1:27015 pw\nexternalip 10.0.0.1\n";

}  // namespace

TEST(ParseGames, EveryRefusalStopsStartupWithItsMessage) {
    struct Case {
        const char* what;
        std::string cfg;
        const char* message;
    } cases[] = {
        {"no rcon", kGame + "[game]\nexternalip 1.1.1.1\n",
         "Error: Rcon parameter not found in game section 1, which begins on line 4\n"},
        {"no password", "[game]\nrcon 127.0.0.1:27015\nexternalip 1.1.1.1\n",
         "Error: Rcon password missing on line 2 (write rcon address:port password)\n"},
        {"no port", "[game]\nexternalip 1.1.1.1\nrcon 127.0.0.1\n",
         "Error: Rcon port missing on line 3 (write rcon address:port password)\n"},
        {"port not a number", "[game]\nrcon 127.0.0.1 port pw\nexternalip 1.1.1.1\n",
         "Error: Rcon port on line 2 is not a number from 1 to 65535\n"},
        {"port 0", "[game]\nrcon 127.0.0.1:0 pw\nexternalip 1.1.1.1\n",
         "Error: Rcon port on line 2 is not a number from 1 to 65535\n"},
        {"port 65536", "[game]\nrcon 127.0.0.1:65536 pw\nexternalip 1.1.1.1\n",
         "Error: Rcon port on line 2 is not a number from 1 to 65535\n"},
        {"port with trailing junk", "[game]\nrcon 127.0.0.1:27015x pw\nexternalip 1.1.1.1\n",
         "Error: Rcon port on line 2 is not a number from 1 to 65535\n"},
        {"no externalip", "\n[game]\nrcon 127.0.0.1 27015 pw\n",
         "Error: Exeternalip entry not found in game section 0, which begins on line 2\n"},
        {"ban time 0", kGame + "bantime_dll 0\n",
         "Error: You are not allowed to ban someone forever in this beta ([bantime_dll] on line 4)\n"},
        {"ban time empty", kGame + "bantime_id \n",
         "Error: You are not allowed to ban someone forever in this beta ([bantime_id] on line 4)\n"},
        {"ban time not a number", kGame + "bantime_id abc\n",
         "Error: Value of [bantime_id] on line 4 is not a number of minutes: [abc]\n"},
        {"ban time with trailing text", kGame + "bantime_mdl 5m\n",
         "Error: Value of [bantime_mdl] on line 4 is not a number of minutes: [5m]\n"},
        {"ban time 1441", kGame + "bantime_mdl 1441\n",
         "Error: You are not allowed to ban someone for more than 1 day in this beta ([bantime_mdl] on line 4)\n"},
        {"ban time -1", kGame + "bantime_noclient -1\n",
         "Error: You are not allowed to ban someone for more than 1 day in this beta ([bantime_noclient] on line 4)\n"},
        // 2^32 + 1 is too long on every system, not one minute where long has 64 bits.
        {"ban time beyond 32 bits", kGame + "bantime_id 4294967297\n",
         "Error: You are not allowed to ban someone for more than 1 day in this beta ([bantime_id] on line 4)\n"},
        {"forever checked before too long", kGame + "bantime_id 2000\nbantime_dll 0\n",
         "Error: You are not allowed to ban someone forever in this beta ([bantime_dll] on line 5)\n"},
        {"chkpath without client.dll", kGame + "chkpath .\nchkmdl small.mdl\n",
         "Error: Client.dll checksum has to be enabled (chkpath on line 4 needs chkdll client.dll)\n"},
#ifndef _WIN32
        {"checksum file missing", kGame + "chkpath .\nchkdll client.dll\n",
         "Game: Checksum file ./client.dll: No such file or directory\nGame: Can't open dll ./client.dll\n"},
#else
        {"checksum file missing", kGame + "chkpath .\nchkdll client.dll\n", "Game: Can't open dll ./client.dll\n"},
#endif
        // The files come before the client.dll rule.
        {"slash in a checked file", kGame + "chkpath .\nchkdll sub/client.dll\n",
         "Game: Error, slashes are not allowed in checksum file name\n"},
#ifndef _WIN32
        {"checked file a named pipe", kGame + "chkpath .\nchkmdl pipe.mdl\n",
         "Game: Checksum file ./pipe.mdl: a named pipe (FIFO), not a regular file\nGame: Can't open mdl ./pipe.mdl\n"},
        {"checked file a device", kGame + "chkpath /dev\nchkmdl zero\n",
         "Game: Checksum file /dev/zero: a device, not a regular file\n"},
#endif
        {"checked file a folder", kGame + "chkpath .\nchkmdl sub\n",
         "Game: Checksum file ./sub: a folder, not a file\n"},
        {"address too long", "[game]\nrcon " + std::string(64, 'h') + " 27015 pw\nexternalip 1.1.1.1\n",
         "Error: Rcon address too long on line 2 (at most 63 characters)\n"},
        {"password too long", "[game]\nrcon 127.0.0.1 27015 " + std::string(32, 'p') + "\nexternalip 1.1.1.1\n",
         "Error: Rcon password too long on line 2 (at most 31 characters)\n"},
        {"name too long", kGame + "name " + std::string(64, 'n') + "\n",
         "Error: Name of the game too long on line 4 (at most 63 characters)\n"},
        {"externalip too long", "[game]\nrcon 127.0.0.1 27015 pw\nexternalip " + std::string(64, 'e') + "\n",
         "Error: Externalip entry too long on line 3 (at most 63 characters)\n"},
    };
    for (const Case& k : cases) {
        ScratchDir dir;
        // The chkmdl small.mdl row needs this file to be readable, otherwise it would fail on the
        // missing file before it reached the client.dll rule.
        write_file("small.mdl", std::string(100, 'm'));
#ifndef _WIN32
        // Opening a named pipe for reading normally blocks until a writer comes, and none does
        // here, so a startup that simply opened it would hang the test.
        ASSERT_EQ(mkfifo("pipe.mdl", 0600), 0);
#endif
        ASSERT_TRUE(std::filesystem::create_directory("sub"));
        EXPECT_EQ(run_with_config(k.cfg), 2) << k.what;
        std::string log = log_capture_text();
        // The problem, then the final line.
        std::string tail = "Error: Parsing game entries failed\n";
        // The position is kept so that the final line is looked for after the message, not just
        // somewhere in the log. If the message is missing, at is npos and the second search fails
        // too.
        size_t at = log.find(k.message);
        EXPECT_NE(at, std::string::npos) << k.what << "\n" << log;
        EXPECT_NE(log.find(tail, at), std::string::npos) << k.what << "\n" << log;
        EXPECT_EQ(log.find("Init finished"), std::string::npos) << k.what;
        // The 32 letters are the password of the row that exceeds the 31-character limit: the
        // refusal must name the line without printing the value.
        EXPECT_EQ(log.find(std::string(32, 'p')), std::string::npos) << k.what;
        // strstr minds upper and lower case, so only the row that expects this rule's message is
        // let off. Rows about client.dll in lower case are still checked, which shows that the
        // rule is not reported on top of their own refusal.
        if (!strstr(k.message, "Client.dll")) {
            EXPECT_EQ(log.find("Client.dll checksum has to be enabled"), std::string::npos) << k.what;
        }
    }
}

// Three sections yield two games. The second repeats the first one's host text and port, written
// with a blank instead of a colon, so it is skipped together with its externalip and password.
TEST(ParseGames, DuplicateIsSkippedAndSectionsKeepTheirOwnVariables) {
    ScratchDir dir;
    BuiltGames b(kGame + "bantime_id 7\nname Сервер Ελλάδα 服务器 #1\n"
                 "[game]\nrcon 127.0.0.1 27015 other\nexternalip 9.9.9.9\n"  // same text and port
                 "[game]\nrcon localhost:27015 pw\nexternalip 10.0.0.3\nbantime_dll 1440\n");
    ASSERT_TRUE(b.ok) << log_capture_text();
    ASSERT_EQ(b.ctx->game_count, 2u);
    EXPECT_TRUE(log_capture_contains("Game: Alert, [ip: 127.0.0.1] [port: 27015] already watched\n"));
    EXPECT_TRUE(log_capture_contains("Game: Monitoring [ip: 127.0.0.1] [port: 27015]\n"));
    EXPECT_TRUE(log_capture_contains("Game: Monitoring [ip: localhost] [port: 27015]\n"));
    const GameServer& g0 = b.ctx->games[0];
    EXPECT_STREQ(g0.externalip, "10.0.0.1");
    EXPECT_EQ(g0.bantime_id, 7);
    // Not set in this section, so these are the defaults: dll 10, mdl 5, noclient 1. The 1440 set
    // for bantime_dll in the last section must not show up here, nor this section's bantime_id of
    // 7 there.
    EXPECT_EQ(g0.bantime_dll, 10);
    EXPECT_EQ(g0.bantime_mdl, 5);
    EXPECT_EQ(g0.bantime_noclient, 1);
    EXPECT_FALSE(g0.hltv_set);
    EXPECT_STREQ(g0.name, "Сервер Ελλάδα 服务器 #1");
    const GameServer& g1 = b.ctx->games[1];
    EXPECT_STREQ(g1.host, "localhost");  // a name and its address are two games
    EXPECT_STREQ(g1.externalip, "10.0.0.3");
    EXPECT_EQ(g1.bantime_id, 5);
    EXPECT_EQ(g1.bantime_dll, 1440);
    EXPECT_STREQ(g1.name, "");
    // The result is an index into games, not the section's number: localhost is in the third
    // section but has index 1, as the skipped one takes no slot.
    EXPECT_EQ(find_game(b.ctx, "localhost", 27015), 1);
    EXPECT_EQ(find_game(b.ctx, "localhost", 27016), -1);
    EXPECT_EQ(find_game(b.ctx, "127.0.0.1", 27015 + 65536), 0);  // ports compare as 16-bit values
    EXPECT_FALSE(log_capture_contains("other"));
}

// A file that names no game to watch, or one that is no regular file, stops
// startup with its reason: the server never runs watching nothing, and never
// waits for a writer of a named pipe.
TEST(ParseGames, NoGameToWatchStopsStartup) {
    // The UTF-16 row gives the length 14 by hand, two bytes of byte-order mark and six characters
    // of two bytes, because the zero bytes would otherwise end the string early. The comment row
    // is 2 + 300 = 302 characters long, and is refused although a valid section follows it.
    struct Case {
        const char* what;
        std::string cfg;
        const char* message;
    } cases[] = {
        {"no section", "rcon 127.0.0.1 27015 pw\n",
         "Error: no [game] section in korvanesv.cfg: the server would watch no game"},
        {"UTF-16", std::string("\xFF\xFE[\0g\0a\0m\0e\0]\0", 14),
         "Error: korvanesv.cfg is UTF-16 text"},
        {"a long comment", "; " + std::string(300, '-') + "\n" + kGame,
         "Error: Line 1 is 302 characters long"},
    };
    for (const Case& k : cases) {
        ScratchDir dir;
        EXPECT_EQ(run_with_config(k.cfg), 2) << k.what;
        EXPECT_TRUE(log_capture_contains(k.message)) << k.what << "\n" << log_capture_text();
        EXPECT_FALSE(log_capture_contains("Init finished")) << k.what;
        EXPECT_FALSE(log_capture_contains("Game: Monitoring")) << k.what;
    }
#ifndef _WIN32
    // Here the configuration itself is the pipe, so run_with_config, which writes that file,
    // cannot be used and its steps are repeated.
    ScratchDir dir;
    ASSERT_EQ(mkfifo("korvanesv.cfg", 0600), 0);
    log_capture_start();
    ServerSettings s = test_settings();
    EXPECT_EQ(run_server(log_capture_callback, &s), 2);
    EXPECT_TRUE(log_capture_contains(": a named pipe (FIFO), not a regular file\n")) << log_capture_text();
    EXPECT_TRUE(log_capture_contains("can't open config file korvanesv.cfg in ")) << log_capture_text();
#endif
}

TEST(ParseGames, ChecksumFilesNeedLowerCaseClientDll) {
    std::string module = read_file(std::string(KORVANE_SOURCE_DIR) +
                                   "/tests/crypto/fixtures/module_base10000000.dll");
    ASSERT_FALSE(module.empty());
    {
        // The file exists and is listed, so it is only the capital C in its name that leaves the
        // rule unmet. The block ends this folder before the next one is made.
        ScratchDir dir;
        write_file("Client.dll", module);
        EXPECT_EQ(run_with_config(kGame + "chkpath .\nchkdll Client.dll\n"), 2);
        EXPECT_TRUE(log_capture_contains(
            "Error: Client.dll checksum has to be enabled (chkpath on line 4 needs chkdll client.dll)\n"))
            << log_capture_text();
    }
    ScratchDir dir;
    write_file("client.dll", module);
    write_file("player.mdl", std::string(300, 'm'));
    // The trailing slash in chkpath is accepted, and chkmdl stands before chkdll here, the reverse
    // of the order expected in the game's table.
    BuiltGames b(kGame + "chkpath ./\nchkmdl player.mdl\nchkdll client.dll\nhltvname HLTV Proxy\n");
    ASSERT_TRUE(b.ok) << log_capture_text();
    const GameServer& g = b.ctx->games[0];
    ASSERT_EQ(g.checksum_count, 2);
    EXPECT_STREQ(g.checksum_names[0], "client.dll");  // every chkdll before every chkmdl
    EXPECT_EQ(g.checksum_kinds[0], CHECKSUM_KIND_DLL);
    EXPECT_STREQ(g.checksum_names[1], "player.mdl");
    EXPECT_EQ(g.checksum_kinds[1], CHECKSUM_KIND_MDL);
    EXPECT_TRUE(g.hltv_set);
    EXPECT_STREQ(g.hltvname, "HLTV Proxy");
}
