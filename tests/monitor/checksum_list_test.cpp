// The checksum list over real files: a real PE module built by a real
// toolchain (the crypto fixtures), model files, and the refusals.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "crypto/crypto.h"
#include "monitor/game_server.h"
#include "sim/test_support.h"

namespace {
const std::string kModule = std::string(KORVANE_SOURCE_DIR) + "/tests/crypto/fixtures/module_base10000000.dll";
}

// The order of the calls fixes each file's index in the parallel arrays: client.dll is 0,
// player.mdl is 1 and tiny.mdl is 2. The checks below read values, kinds, keys and names by those
// indexes.
TEST(ChecksumList, DllsThenModelsInOrderWithKeysAndValues) {
    ScratchDir dir;
    log_capture_start();
    std::filesystem::create_directories("valve/cl_dlls");
    std::filesystem::create_directories("valve/models");
    write_file("valve/cl_dlls/client.dll", read_file(kModule));
    write_file("valve/models/player.mdl", std::string(1000, 'm'));
    write_file("valve/models/tiny.mdl", std::string(256, 't'));
    auto game = std::make_unique<GameServer>();
    ASSERT_TRUE(add_checksum_entry(game.get(), "valve/cl_dlls", "client.dll", CHECKSUM_KIND_DLL));
    ASSERT_TRUE(add_checksum_entry(game.get(), "valve/models/", "player.mdl", CHECKSUM_KIND_MDL));
#if !defined(_WIN32)  // Windows finds a file whatever the case of its name
    // A failed add must leave no gap, so the count is still 3 below and tiny.mdl lands at index 2.
    // Where the file system ignores case this call would succeed and take a slot, which is why it
    // is compiled out there.
    EXPECT_FALSE(add_checksum_entry(game.get(), "valve/models", "TINY.MDL", CHECKSUM_KIND_MDL));
#endif
    ASSERT_TRUE(add_checksum_entry(game.get(), "valve/models", "tiny.mdl", CHECKSUM_KIND_MDL));
    ASSERT_EQ(game->checksum_count, 3);

    uint32_t expected = 0;
    // The expected value comes from the fixture itself while the list read the copy under
    // valve/cl_dlls, so the value must follow from the content and not from the path.
    ASSERT_TRUE(module_checksum(kModule.c_str(), &expected));
    EXPECT_EQ(game->checksum_values[0], expected);
    EXPECT_EQ(game->checksum_kinds[0], CHECKSUM_KIND_DLL);
    EXPECT_EQ(game->checksum_keys[0], name_checksum("client.dll"));
    EXPECT_STREQ(game->checksum_names[0], "client.dll");
    ASSERT_TRUE(sparse_file_checksum("valve/models/player.mdl", &expected));
    EXPECT_EQ(game->checksum_values[1], expected);
    EXPECT_EQ(game->checksum_kinds[1], CHECKSUM_KIND_MDL);
    // At exactly 256 bytes tiny.mdl sits on the edge. Its add returned true above, so a value of 0
    // is a valid entry and no sign of failure.
    EXPECT_EQ(game->checksum_values[2], 0u);  // 256 bytes or less
    EXPECT_EQ(game->checksum_keys[2], name_checksum("TINY.MDL"));  // case does not matter to the key
    EXPECT_TRUE(log_capture_contains("Game: Added dll [client.dll] to checksum list\n"));
    EXPECT_TRUE(log_capture_contains("Game: Added mdl [player.mdl] to checksum list\n"));
    // The directory is joined with a slash unless it ends in one.
#if !defined(_WIN32)
    EXPECT_TRUE(log_capture_contains("Game: Can't open mdl valve/models/TINY.MDL\n"));
#endif
}

// Every refusal must return false, log its reason and leave the count as it was. The table covers
// bad names, files and kinds; the path length and the full list follow it.
TEST(ChecksumList, Refusals) {
    ScratchDir dir;
    std::filesystem::create_directories("d");
    write_file("d/text.dll", "not a module");
    write_file("d/m.mdl", "x");
    struct Case { const char* path; std::string name; uint8_t kind; const char* logged; };
    // The last column is searched for within the log, so a row may give only the start of a
    // message, as the 32-character name does. That name is one over the limit, and m.mdl exists,
    // so only kind 7 can refuse it.
    const Case cases[] = {
        {"d", "sub/client.dll", CHECKSUM_KIND_DLL, "Game: Error, slashes are not allowed in checksum file name\n"},
        {"d", "sub\\client.dll", CHECKSUM_KIND_DLL, "Game: Error, slashes are not allowed in checksum file name\n"},
        {"d", "missing.dll", CHECKSUM_KIND_DLL, "Game: Can't open dll d/missing.dll\n"},
        {"d", "text.dll", CHECKSUM_KIND_DLL, "Game: Can't open dll d/text.dll\n"},
        {"d\\", "missing.mdl", CHECKSUM_KIND_MDL, "Game: Can't open mdl d\\missing.mdl\n"},
        {"d", std::string(32, 'n'), CHECKSUM_KIND_MDL, "Game: Error, checksum file name longer than 31"},
        {"d", "m.mdl", 7, "Game: Error, unknown checksum file kind 7\n"},
    };
    for (const Case& c : cases) {
        log_capture_start();
        // A new game for each row lets the count of 0 speak for that row alone.
        auto game = std::make_unique<GameServer>();
        EXPECT_FALSE(add_checksum_entry(game.get(), c.path, c.name.c_str(), c.kind)) << c.name;
        EXPECT_TRUE(log_capture_contains(c.logged)) << c.name << ": " << log_capture_text();
        EXPECT_EQ(game->checksum_count, 0);
    }
    log_capture_start();
    auto game = std::make_unique<GameServer>();
    // 240 characters, a slash and the 16 of the name make 257, over the limit of 255, though the
    // name alone is short enough.
    std::string long_dir(240, 'd');
    EXPECT_FALSE(add_checksum_entry(game.get(), long_dir.c_str(), "sixteen_char.mdl", CHECKSUM_KIND_MDL));
    EXPECT_TRUE(log_capture_contains("Game: Error, checksum file path longer than 255"));
    // The same file may be listed repeatedly, each time in a slot of its own. All 32 adds succeed
    // only because the refused long path took none.
    for (int i = 0; i < 32; i++) ASSERT_TRUE(add_checksum_entry(game.get(), "d", "m.mdl", CHECKSUM_KIND_MDL));
    EXPECT_FALSE(add_checksum_entry(game.get(), "d", "m.mdl", CHECKSUM_KIND_MDL));
    EXPECT_TRUE(log_capture_contains("Game: Error, more than 32 checksum files in one game section [m.mdl]\n"));
    EXPECT_EQ(game->checksum_count, 32);
}

#ifdef KORVANE_CRYPTO_PE_DIR
// A module that exists but has no relocations is refused with the same message as a missing file.
TEST(ChecksumList, ModuleWithoutRelocationsIsRefused) {
    log_capture_start();
    auto game = std::make_unique<GameServer>();
    std::string dir = std::string(KORVANE_CRYPTO_PE_DIR) + "/noreloc";
    EXPECT_FALSE(add_checksum_entry(game.get(), dir.c_str(), "module.dll", CHECKSUM_KIND_DLL));
    EXPECT_TRUE(log_capture_contains("Game: Can't open dll " + dir + "/module.dll\n"));
}
#endif
