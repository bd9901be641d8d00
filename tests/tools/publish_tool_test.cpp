// korvane-publish as a publisher runs it: the program itself, in a scratch
// folder. What it writes is read back with the server's own parsers, digest
// and signature check, so a tree that passes here is one the server takes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "core/server_context.h"
#include "crypto/bytes.h"
#include "sim/host_process.h"
#include "sim/test_support.h"
#include "sim/update_server_double.h"
#include "update/publisher_signature.h"
#include "update/updater.h"

namespace {

struct ToolRun {
    int code = -1;
    std::string out;
    std::string err;
};

ToolRun run_tool(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {KORVANE_PUBLISH_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    ToolRun r;
    HostProcess p;
    if (!host_process_start(&p, argv, {}, "tool.out", "tool.err")) return r;
    r.code = host_process_wait(&p, 120000);
    r.out = read_file("tool.out");
    r.err = read_file("tool.err");
    return r;
}

std::string pattern(size_t n, uint8_t mul, uint8_t add) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) s[i] = static_cast<char>(i * mul + add + (i >> 12));
    return s;
}

const uint8_t* bytes_of(const std::string& s) {
    return reinterpret_cast<const uint8_t*>(s.data());
}

bool parse_hex_key(const std::string& text, uint8_t out[PUBLISHER_KEY_SIZE]) {
    return text.size() == 65 && text[64] == '\n' &&
           publisher_key_parse(out, text.substr(0, 64).c_str());
}

// Makes a key with the tool; its public key in *key.
void make_key(const std::string& file, uint8_t key[PUBLISHER_KEY_SIZE]) {
    ToolRun r = run_tool({"keygen", file});
    ASSERT_EQ(r.code, 0) << r.err;
    ASSERT_TRUE(parse_hex_key(r.out, key)) << r.out;
}

// The signature page of a download verifies under key for kind, over the
// download as the tree serves it.
bool download_signed(const uint8_t key[PUBLISHER_KEY_SIZE], PublisherKind kind,
                     const std::string& download, const std::string& signature) {
    if (download.size() < PATCH_HEADER_SIZE || signature.size() != PUBLISHER_SIGNATURE_SIZE)
        return false;
    return publisher_signature_valid(key, bytes_of(signature), kind, bytes_of(download),
                                     bytes_of(download) + PATCH_HEADER_SIZE,
                                     download.size() - PATCH_HEADER_SIZE);
}

}  // namespace

// keygen writes the seed once, readable by its owner only, and prints the
// public key that belongs to it; a second keygen never replaces a key.
TEST(PublishTool, KeygenWritesAPrivateKeyFileOnceAndPrintsItsPublicKey) {
    ScratchDir dir;
    uint8_t printed[PUBLISHER_KEY_SIZE];
    ASSERT_NO_FATAL_FAILURE(make_key("publisher.key", printed));
    struct stat st;
    ASSERT_EQ(stat("publisher.key", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string key_text = read_file("publisher.key");
    ASSERT_EQ(key_text.size(), 65u);
    uint8_t seed[PUBLISHER_SEED_SIZE];
    ASSERT_TRUE(publisher_key_parse(seed, key_text.substr(0, 64).c_str())) << key_text;
    PublisherKeyPair pair;
    ASSERT_TRUE(publisher_key_pair_from_seed(&pair, seed));
    EXPECT_EQ(memcmp(pair.public_key, printed, PUBLISHER_KEY_SIZE), 0);
    EXPECT_EQ(publisher_key_check(printed), PUBLISHER_KEY_OK);
    publisher_key_pair_wipe(&pair);

    ToolRun again = run_tool({"keygen", "publisher.key"});
    EXPECT_EQ(again.code, 1);
    EXPECT_TRUE(again.out.empty()) << again.out;
    EXPECT_NE(again.err.find("already exists"), std::string::npos) << again.err;
    EXPECT_EQ(read_file("publisher.key"), key_text);

    // Two keys are two different keys; a folder that is not there is an error.
    uint8_t other[PUBLISHER_KEY_SIZE];
    ASSERT_NO_FATAL_FAILURE(make_key("second.key", other));
    EXPECT_NE(memcmp(other, printed, PUBLISHER_KEY_SIZE), 0);
    EXPECT_EQ(run_tool({"keygen", "missing/folder.key"}).code, 1);
    EXPECT_FALSE(std::filesystem::exists("missing"));
}

// A release with a module and a client patch: the list the server parses,
// the downloads in their header format, the module's digest page, and two
// signatures that verify for their own kind only.
TEST(PublishTool, ReleaseTreeHoldsWhatTheUpdateProtocolServes) {
    ScratchDir dir;
    uint8_t key[PUBLISHER_KEY_SIZE];
    ASSERT_NO_FATAL_FAILURE(make_key("publisher.key", key));
    const std::string module = pattern(4096, 13, 1);  // whole 64-byte blocks
    const std::string patch = pattern(2500, 7, 3);
    write_file("module.bin", module);
    write_file("patch.bin", patch);
    ToolRun r = run_tool({"release",
                          "--key",
                          "publisher.key",
                          "--out",
                          "tree",
                          "--host",
                          "updates.example.net",
                          "--time",
                          "123456",
                          "--module",
                          "module.bin",
                          "--module-version",
                          "1015",
                          "--patch",
                          "patch.bin",
                          "--patch-version",
                          "1001",
                          "--patch-not-before",
                          "99",
                          "--listen",
                          "127.0.0.1:8080"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(r.err.find("warning") == std::string::npos) << r.err;

    const std::string list = read_file("tree/update-list.txt");
    EXPECT_EQ(list,
              "time=123456\n"
              "sv=updates.example.net /files/korvanesv-1015.bin\n"
              "cv=updates.example.net /files/cldll-1001.dat\n");
    UpdateList parsed;
    update_list_parse(&parsed, list.c_str());
    EXPECT_TRUE(parsed.has_time && parsed.time_has_digits);
    EXPECT_EQ(parsed.time, 123456u);
    ASSERT_TRUE(parsed.has_server && parsed.has_client);
    EXPECT_STREQ(parsed.server_host, "updates.example.net");
    EXPECT_STREQ(parsed.server_path, "/files/korvanesv-1015.bin");
    EXPECT_STREQ(parsed.client_path, "/files/cldll-1001.dat");

    const std::string module_body = read_file("tree/files/korvanesv-1015.bin");
    const std::string patch_body = read_file("tree/files/cldll-1001.dat");
    EXPECT_EQ(module_body, make_patch_body(1015, module));
    EXPECT_EQ(patch_body, make_patch_body(1001, patch, 99));
    PatchHeader header;
    EXPECT_EQ(patch_body_parse(&header, bytes_of(patch_body), patch_body.size()), PATCH_PARSE_OK);
    EXPECT_EQ(header.not_before, 99u);
    EXPECT_EQ(read_file("tree/checksum2/sv-1015"), module_checksum_bytes(module));

    const std::string module_signature = read_file("tree/signature/sv-1015");
    const std::string patch_signature = read_file("tree/signature/cv-1001");
    EXPECT_TRUE(download_signed(key, PUBLISHER_SERVER_MODULE, module_body, module_signature));
    EXPECT_TRUE(download_signed(key, PUBLISHER_CLIENT_PATCH, patch_body, patch_signature));
    EXPECT_FALSE(download_signed(key, PUBLISHER_CLIENT_PATCH, module_body, module_signature));
    EXPECT_FALSE(download_signed(key, PUBLISHER_SERVER_MODULE, patch_body, patch_signature));

    const std::string site = read_file("tree/nginx-site.conf");
    const std::string root = std::filesystem::canonical("tree").string();
    EXPECT_NE(site.find("root \"" + root + "\";"), std::string::npos) << site;
    EXPECT_NE(site.find("listen 127.0.0.1:8080;"), std::string::npos) << site;
    // Whole files only: nothing half-written is left beside them.
    for (const auto& entry : std::filesystem::recursive_directory_iterator("tree"))
        EXPECT_EQ(entry.path().string().find(".part"), std::string::npos) << entry.path();
}

// Without --time the list carries the current Unix time; without --host
// and --listen the defaults. A version the server would not take is said,
// and the release is written all the same.
TEST(PublishTool, ReleaseDefaultsAndWarnings) {
    ScratchDir dir;
    uint8_t key[PUBLISHER_KEY_SIZE];
    ASSERT_NO_FATAL_FAILURE(make_key("publisher.key", key));
    write_file("module.bin", pattern(100, 3, 5));
    const uint32_t before = static_cast<uint32_t>(time(nullptr));
    ToolRun r = run_tool({"release", "--key", "publisher.key", "--out", "tree", "--module",
                          "module.bin", "--module-version", "1000"});
    const uint32_t after = static_cast<uint32_t>(time(nullptr));
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("warning: module version 1000 is not newer"), std::string::npos) << r.err;
    UpdateList parsed;
    update_list_parse(&parsed, read_file("tree/update-list.txt").c_str());
    EXPECT_GE(parsed.time, before);
    EXPECT_LE(parsed.time, after);
    EXPECT_STREQ(parsed.server_host, "127.0.0.1");
    EXPECT_FALSE(parsed.has_client);
    EXPECT_NE(read_file("tree/nginx-site.conf").find("listen 80;"), std::string::npos);
}

// The largest module a server downloads (4 MiB with its header, a length
// that is no multiple of 64): signed and digested by streaming, and the
// server's check and digest over the whole download agree.
TEST(PublishTool, SignsAFourMebibyteModuleTheServerVerifies) {
    ScratchDir dir;
    uint8_t key[PUBLISHER_KEY_SIZE];
    ASSERT_NO_FATAL_FAILURE(make_key("publisher.key", key));
    const std::string module = pattern(SERVER_MODULE_CAPACITY - PATCH_HEADER_SIZE, 31, 7);
    ASSERT_NE(module.size() % 64, 0u);
    write_file("module.bin", module);
    ToolRun r = run_tool({"release", "--key", "publisher.key", "--out", "tree", "--module",
                          "module.bin", "--module-version", "1016"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(r.err.find("warning") == std::string::npos) << r.err;
    const std::string body = read_file("tree/files/korvanesv-1016.bin");
    ASSERT_EQ(body.size(), SERVER_MODULE_CAPACITY);
    EXPECT_TRUE(
        download_signed(key, PUBLISHER_SERVER_MODULE, body, read_file("tree/signature/sv-1016")));
    EXPECT_EQ(read_file("tree/checksum2/sv-1016"), module_checksum_bytes(module));
    // One byte changed anywhere, the last one too, and the signature fails.
    std::string changed = body;
    changed.back() ^= 1;
    EXPECT_FALSE(download_signed(key, PUBLISHER_SERVER_MODULE, changed,
                                 read_file("tree/signature/sv-1016")));
}

// The digest page is streamed; the server digests the whole module at once.
// Lengths around the 64-byte blocks and the tool's 64 KiB pieces agree.
TEST(PublishTool, ChecksumPageIsTheServersDigestForEveryLength) {
    ScratchDir dir;
    uint8_t key[PUBLISHER_KEY_SIZE];
    ASSERT_NO_FATAL_FAILURE(make_key("publisher.key", key));
    for (size_t size : {64, 65, 100, 127, 128, 65535, 65536, 65537, 131135, 200000}) {
        const std::string module = pattern(size, 29, static_cast<uint8_t>(size));
        write_file("module.bin", module);
        ToolRun r = run_tool({"release", "--key", "publisher.key", "--out", "tree", "--module",
                              "module.bin", "--module-version", "1015"});
        ASSERT_EQ(r.code, 0) << size << "\n" << r.err;
        EXPECT_EQ(read_file("tree/checksum2/sv-1015"), module_checksum_bytes(module)) << size;
        EXPECT_TRUE(download_signed(key, PUBLISHER_SERVER_MODULE,
                                    read_file("tree/files/korvanesv-1015.bin"),
                                    read_file("tree/signature/sv-1015")))
            << size;
    }
}

// Command lines that cannot make a sound release: a usage error (2) or a
// failure (1), with a message, and no tree.
TEST(PublishTool, BadCommandLinesAreRefusedAndWriteNothing) {
    ScratchDir dir;
    uint8_t key[PUBLISHER_KEY_SIZE];
    ASSERT_NO_FATAL_FAILURE(make_key("publisher.key", key));
    write_file("module.bin", pattern(1000, 3, 1));
    write_file("bad.key", std::string(64, 'z') + "\n");
    const std::vector<std::string> base = {"release", "--key", "publisher.key", "--out", "tree"};
    auto with = [&base](std::vector<std::string> extra) {
        std::vector<std::string> args = base;
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    };
    struct Case {
        std::vector<std::string> args;
        int code;
        const char* says;
    };
    const std::vector<Case> cases = {
        {{}, 2, "no command"},
        {{"frobnicate"}, 2, "unknown command"},
        {{"keygen"}, 2, "keygen takes one KEYFILE"},
        {{"release", "--out", "tree"}, 2, "--key"},
        {{"release", "--key", "publisher.key"}, 2, "--out"},
        {with({"--module", "module.bin"}), 2, "--module-version"},
        {with({"--module-version", "1015"}), 2, "--module-version"},
        {with({"--module", "module.bin", "--module-version", "65536"}), 2, "not a number"},
        {with({"--module", "module.bin", "--module-version", "-1"}), 2, "not a number"},
        {with({"--module", "module.bin", "--module-version", "1015x"}), 2, "not a number"},
        {with({"--time", "4294967296"}), 2, "not a number"},
        {with({"--time", " 5"}), 2, "not a number"},
        {with({"--patch-not-before", "5"}), 2, "--patch-not-before needs --patch"},
        {with({"--host", "two words"}), 2, "--host"},
        {with({"--host", "a\nsv=192.0.2.66 /evil.bin"}), 2, "--host"},
        {with({"--host", std::string(128, 'h')}), 2, "--host"},
        {with({"--listen", "80; include /etc/shadow"}), 2, "--listen"},
        {with({"--listen", "0"}), 2, "--listen"},
        {with({"--listen", "127.0.0.1:65536"}), 2, "--listen"},
        {with({"--time", "5", "--time", "6"}), 2, "twice"},
        {with({"--bogus", "1"}), 2, "unknown option"},
        {with({"--time"}), 2, "needs a value"},
        {with({"--module", "missing.bin", "--module-version", "1015"}), 1, "missing.bin"},
        {{"release", "--key", "missing.key", "--out", "tree"}, 1, "missing.key"},
        {{"release", "--key", "bad.key", "--out", "tree"}, 1, "not a key file"},
        {{"release", "--key", "module.bin", "--out", "tree"}, 1, "not a key file"},
        {{"release", "--key", "publisher.key", "--out", "tr$ee"}, 2, "nginx"},
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const std::string& a : c.args) shown += " [" + a + "]";
        ToolRun r = run_tool(c.args);
        EXPECT_EQ(r.code, c.code) << shown << "\n" << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << shown << "\n" << r.err;
        EXPECT_FALSE(std::filesystem::exists("tree")) << shown;
        EXPECT_FALSE(std::filesystem::exists("tr$ee")) << shown;
    }
}
