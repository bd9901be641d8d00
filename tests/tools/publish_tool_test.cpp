// korvane-publish as a publisher runs it: the program itself, in a scratch
// folder. What it writes is read back with the server's own parsers, digest
// and signature check, so a tree that passes here is one the server takes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "core/server_context.h"
#include "crypto/bytes.h"
#include "publish.h"
#include "sim/host_process.h"
#include "sim/test_support.h"
#include "sim/update_server_double.h"
#include "update/publisher_signature.h"
#include "update/server_module.h"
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

// A real Linux server module of version 1015 or 1016 (tests/tools/fixtures).
std::string linux_module(int version) {
    return read_file(std::string(KORVANE_PUBLISH_MODULE_DIR) + "/linux-" + std::to_string(version) +
                     ".so");
}

// The 1015 module grown to size bytes: a library's loader ignores what
// follows its sections, so any length can be published.
std::string module_of_size(size_t size) {
    std::string m = linux_module(1015);
    if (m.size() < size) m += pattern(size - m.size(), 29, static_cast<uint8_t>(size));
    return m;
}

// The list as the tool writes it: the time line nginx fills in, then the
// sv and cv lines.
const char kTimeLine[] = "time=<!--# echo var=\"korvane_master_time\" encoding=\"none\" -->\n";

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

// The key file is 64 hex digits of either case and a line end or none;
// anything else is refused, with nothing of the seed left behind.
TEST(PublishTool, KeyFileReaderTakesTheKeygenFormOnly) {
    ScratchDir dir;
    const std::string digits = "00112233445566778899aabbccddeeffFFEEDDCCBBAA99887766554433221100";
    struct Case {
        std::string text;
        bool ok;
    };
    const Case cases[] = {
        {digits + "\n", true},
        {digits + "\r\n", true},
        {digits, true},
        {digits.substr(0, 63) + "\n", false},
        {digits + "0\n", false},
        {digits + " \n", false},
        {digits + "\r", false},
        {digits.substr(0, 10) + "g" + digits.substr(11) + "\n", false},
        {digits.substr(0, 10) + std::string(1, '\0') + digits.substr(11) + "\n", false},
        {"", false},
    };
    for (const Case& c : cases) {
        write_file("k.key", c.text);
        uint8_t seed[PUBLISHER_SEED_SIZE];
        memset(seed, 0x5A, sizeof seed);
        std::string error;
        EXPECT_EQ(publish_read_key("k.key", seed, &error), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(seed[0], 0x00);
            EXPECT_EQ(seed[5], 0x55);
            EXPECT_EQ(seed[16], 0xFF);
            EXPECT_EQ(seed[31], 0x00);
            EXPECT_EQ(seed[30], 0x11);
        } else {
            EXPECT_EQ(std::count(seed, seed + sizeof seed, 0), 32) << c.text;
            EXPECT_NE(error.find("not a key file"), std::string::npos) << error;
        }
    }
}

// A release for Linux servers with a module and a held-back client patch:
// the list (its time line left to nginx), the downloads in their header
// format, the module's digest page, and two signatures that verify for
// their own kind only. Then Windows releases into the same tree, a module
// of the same version among them.
TEST(PublishTool, ReleaseTreeHoldsWhatTheUpdateProtocolServes) {
    ScratchDir dir;
    uint8_t key[PUBLISHER_KEY_SIZE];
    ASSERT_NO_FATAL_FAILURE(make_key("publisher.key", key));
    const std::string module = linux_module(1015);
    const std::string patch = pattern(2500, 7, 3);
    write_file("module.so", module);
    write_file("patch.bin", patch);
    const uint64_t before = publish_now_ms();
    // A publisher's strict umask: nginx must read the tree all the same.
    const mode_t umask_before = umask(077);
    ToolRun r = run_tool({"release",
                          "--key",
                          "publisher.key",
                          "--out",
                          "tree",
                          "--os",
                          "linux",
                          "--host",
                          "updates.example.net",
                          "--module",
                          "module.so",
                          "--module-version",
                          "1015",
                          "--patch",
                          "patch.bin",
                          "--patch-version",
                          "1001",
                          "--patch-not-before",
                          "+2h",
                          "--listen",
                          "127.0.0.1:8080"});
    umask(umask_before);
    const uint64_t after = publish_now_ms();
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(r.err.find("warning") == std::string::npos) << r.err;

    const std::string list = read_file("tree/linux/update-list.txt");
    EXPECT_EQ(list, std::string(kTimeLine) +
                        "sv=updates.example.net /files/linux/korvanesv-1015.bin\n"
                        "cv=updates.example.net /files/cldll-1001.dat\n");
    EXPECT_FALSE(std::filesystem::exists("tree/win"));

    const std::string module_body = read_file("tree/files/linux/korvanesv-1015.bin");
    const std::string patch_body = read_file("tree/files/cldll-1001.dat");
    EXPECT_EQ(module_body, make_patch_body(1015, module));
    PatchHeader header;
    ASSERT_EQ(patch_body_parse(&header, bytes_of(patch_body), patch_body.size()), PATCH_PARSE_OK);
    // Two hours on the servers' millisecond clock.
    EXPECT_GE(header.not_before - publish_master_time(before), 7200000u);
    EXPECT_LE(header.not_before - publish_master_time(after), 7200000u);
    EXPECT_EQ(patch_body, make_patch_body(1001, patch, header.not_before));
    EXPECT_EQ(read_file("tree/checksum2/linux/sv-1015"), module_checksum_bytes(module));

    const std::string module_signature = read_file("tree/signature/linux/sv-1015");
    const std::string patch_signature = read_file("tree/signature/cv-1001");
    EXPECT_TRUE(download_signed(key, PUBLISHER_SERVER_MODULE, module_body, module_signature));
    EXPECT_TRUE(download_signed(key, PUBLISHER_CLIENT_PATCH, patch_body, patch_signature));
    EXPECT_FALSE(download_signed(key, PUBLISHER_CLIENT_PATCH, module_body, module_signature));
    EXPECT_FALSE(download_signed(key, PUBLISHER_SERVER_MODULE, patch_body, patch_signature));

    const std::string site = read_file("tree/nginx-site.conf");
    const std::string root = std::filesystem::canonical("tree").string();
    EXPECT_NE(site.find("root \"" + root + "\";"), std::string::npos) << site;
    EXPECT_NE(site.find("listen 127.0.0.1:8080;"), std::string::npos) << site;
    // Whole files only, served to anyone: nothing half-written is left.
    struct stat root_st;
    ASSERT_EQ(stat("tree", &root_st), 0);
    EXPECT_EQ(root_st.st_mode & 0777, 0755u);
    for (const auto& entry : std::filesystem::recursive_directory_iterator("tree")) {
        EXPECT_EQ(entry.path().string().find(".part"), std::string::npos) << entry.path();
        struct stat st;
        ASSERT_EQ(lstat(entry.path().c_str(), &st), 0);
        if (S_ISREG(st.st_mode) && entry.path().filename() != ".korvane-publish.lock") {
            EXPECT_EQ(st.st_mode & 0777, 0644u) << entry.path();
        }
        if (S_ISDIR(st.st_mode)) {
            EXPECT_EQ(st.st_mode & 0777, 0755u) << entry.path();
        }
    }

    // Windows servers get a list, a module and pages of their own, of the
    // same version: theirs under the names the Windows library has always
    // asked for. The Linux ones stay as they were, and a Linux release of
    // that version again replaces only its own.
#ifdef KORVANE_PE_MODULE_DIR
    const std::string dll = read_file(KORVANE_PE_MODULE_DIR "/i686.dll");
    write_file("module.dll", dll);
    r = run_tool({"release", "--key", "publisher.key", "--out", "tree", "--os", "win", "--host",
                  "updates.example.net", "--module", "module.dll", "--module-version", "1015"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(read_file("tree/win/update-list.txt"),
              std::string(kTimeLine) + "sv=updates.example.net /files/win/korvanesv-1015.bin\n");
    const std::string dll_body = read_file("tree/files/win/korvanesv-1015.bin");
    EXPECT_EQ(dll_body, make_patch_body(1015, dll));
    EXPECT_EQ(read_file("tree/checksum2/sv-1015"), module_checksum_bytes(dll));
    const std::string dll_signature = read_file("tree/signature/sv-1015");
    EXPECT_TRUE(download_signed(key, PUBLISHER_SERVER_MODULE, dll_body, dll_signature));
    EXPECT_FALSE(download_signed(key, PUBLISHER_SERVER_MODULE, module_body, dll_signature));
    EXPECT_EQ(read_file("tree/linux/update-list.txt"), list);
    EXPECT_EQ(read_file("tree/files/linux/korvanesv-1015.bin"), module_body);
    EXPECT_EQ(read_file("tree/checksum2/linux/sv-1015"), module_checksum_bytes(module));
    EXPECT_EQ(read_file("tree/signature/linux/sv-1015"), module_signature);

    const std::string grown = module_of_size(module.size() + 100);
    write_file("module.so", grown);
    r = run_tool({"release", "--key", "publisher.key", "--out", "tree", "--os", "linux", "--host",
                  "updates.example.net", "--module", "module.so", "--module-version", "1015"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(read_file("tree/checksum2/linux/sv-1015"), module_checksum_bytes(grown));
    EXPECT_TRUE(download_signed(key, PUBLISHER_SERVER_MODULE,
                                read_file("tree/files/linux/korvanesv-1015.bin"),
                                read_file("tree/signature/linux/sv-1015")));
    EXPECT_EQ(read_file("tree/files/win/korvanesv-1015.bin"), dll_body);
    EXPECT_EQ(read_file("tree/checksum2/sv-1015"), module_checksum_bytes(dll));
    EXPECT_EQ(read_file("tree/signature/sv-1015"), dll_signature);
#else
    // Without the cross compilers no Windows module can be made here.
    EXPECT_FALSE(std::filesystem::exists("tree/checksum2/sv-1015"));
#endif
    const std::string linux_list = read_file("tree/linux/update-list.txt");
    r = run_tool({"release", "--key", "publisher.key", "--out", "tree", "--os", "win", "--host",
                  "updates.example.net", "--patch", "patch.bin", "--patch-version", "1001"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(read_file("tree/win/update-list.txt"),
              std::string(kTimeLine) + "cv=updates.example.net /files/cldll-1001.dat\n");
    EXPECT_EQ(read_file("tree/linux/update-list.txt"), linux_list);
}

// --host-is-local names 127.0.0.1, and the listen port is said when it was
// not chosen. A version the server would not take is said, and the release
// is written all the same: the build's own library.
TEST(PublishTool, ReleaseDefaultsAndWarnings) {
    ScratchDir dir;
    uint8_t key[PUBLISHER_KEY_SIZE];
    ASSERT_NO_FATAL_FAILURE(make_key("publisher.key", key));
    write_file("module.so", read_file(KORVANE_LIBRARY_PATH));
    const std::string version = std::to_string(SERVER_VERSION);
    ToolRun r = run_tool({"release", "--key", "publisher.key", "--out", "tree", "--os", "linux",
                          "--host-is-local", "--module", "module.so", "--module-version", version});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("warning: module version " + version + " is not newer"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("listens on port 80 (--listen to choose)"), std::string::npos) << r.err;
    EXPECT_EQ(read_file("tree/linux/update-list.txt"),
              std::string(kTimeLine) + "sv=127.0.0.1 /files/linux/korvanesv-" + version + ".bin\n");
    EXPECT_NE(read_file("tree/nginx-site.conf").find("listen 80;"), std::string::npos);
}

// The largest module a server downloads (4 MiB with its header, a length
// that is no multiple of 64): signed and digested by streaming, and the
// server's check and digest over the whole download agree.
TEST(PublishTool, SignsAFourMebibyteModuleTheServerVerifies) {
    ScratchDir dir;
    uint8_t key[PUBLISHER_KEY_SIZE];
    ASSERT_NO_FATAL_FAILURE(make_key("publisher.key", key));
    const std::string module = module_of_size(SERVER_MODULE_CAPACITY - PATCH_HEADER_SIZE);
    ASSERT_NE(module.size() % 64, 0u);
    write_file("module.so", module);
    ToolRun r = run_tool({"release", "--key", "publisher.key", "--out", "tree", "--os", "linux",
                          "--host-is-local", "--module", "module.so", "--module-version", "1015"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(r.err.find("warning") == std::string::npos) << r.err;
    const std::string body = read_file("tree/files/linux/korvanesv-1015.bin");
    ASSERT_EQ(body.size(), SERVER_MODULE_CAPACITY);
    EXPECT_TRUE(
        download_signed(key, PUBLISHER_SERVER_MODULE, body, read_file("tree/signature/linux/sv-1015")));
    EXPECT_EQ(read_file("tree/checksum2/linux/sv-1015"), module_checksum_bytes(module));
    // One byte changed anywhere, the last one too, and the signature fails.
    std::string changed = body;
    changed.back() ^= 1;
    EXPECT_FALSE(download_signed(key, PUBLISHER_SERVER_MODULE, changed,
                                 read_file("tree/signature/linux/sv-1015")));
}

// The digest page is streamed; the server digests the whole module at once.
// Lengths around the 64-byte blocks and the tool's 64 KiB pieces agree.
TEST(PublishTool, ChecksumPageIsTheServersDigestForEveryLength) {
    ScratchDir dir;
    uint8_t key[PUBLISHER_KEY_SIZE];
    ASSERT_NO_FATAL_FAILURE(make_key("publisher.key", key));
    const size_t base = linux_module(1015).size() / 64 * 64 + 64;
    for (size_t size : {base, base + 1, base + 62, base + 63, size_t{65535}, size_t{65536},
                        size_t{65537}, size_t{131135}, size_t{200000}}) {
        const std::string module = module_of_size(size);
        ASSERT_EQ(module.size(), size);
        write_file("module.so", module);
        ToolRun r =
            run_tool({"release", "--key", "publisher.key", "--out", "tree", "--os", "linux",
                      "--host-is-local", "--module", "module.so", "--module-version", "1015"});
        ASSERT_EQ(r.code, 0) << size << "\n" << r.err;
        EXPECT_EQ(read_file("tree/checksum2/linux/sv-1015"), module_checksum_bytes(module)) << size;
        EXPECT_TRUE(download_signed(key, PUBLISHER_SERVER_MODULE,
                                    read_file("tree/files/linux/korvanesv-1015.bin"),
                                    read_file("tree/signature/linux/sv-1015")))
            << size;
    }
}

// Command lines that cannot make a sound release, and modules no server of
// the named platform could run as what they claim to be: a usage error (2)
// or a failure (1), with a message, and no tree.
TEST(PublishTool, BadCommandLinesAndModulesAreRefusedAndWriteNothing) {
    ScratchDir dir;
    uint8_t key[PUBLISHER_KEY_SIZE];
    ASSERT_NO_FATAL_FAILURE(make_key("publisher.key", key));
    write_file("module.so", linux_module(1015));
    write_file("random.bin", pattern(4096, 97, 11));
    write_file("program", read_file("/bin/true"));
    write_file("bad.key", std::string(64, 'z') + "\n");
    const std::vector<std::string> base = {"release", "--key", "publisher.key", "--out",
                                           "tree",    "--os",  "linux",         "--host-is-local"};
    auto with = [&base](std::vector<std::string> extra) {
        std::vector<std::string> args = base;
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    };
    auto module = [&with](const std::string& file, const std::string& version) {
        return with({"--module", file, "--module-version", version});
    };
    struct Case {
        std::vector<std::string> args;
        int code;
        const char* says;
    };
    std::vector<Case> cases = {
        {{}, 2, "no command"},
        {{"frobnicate"}, 2, "unknown command"},
        {{"keygen"}, 2, "keygen takes one KEYFILE"},
        {{"release", "--out", "tree", "--os", "linux", "--host-is-local"}, 2, "--key"},
        {{"release", "--key", "publisher.key", "--os", "linux", "--host-is-local"}, 2, "--out"},
        {{"release", "--key", "publisher.key", "--out", "tree", "--host-is-local"}, 2, "--os win"},
        {{"release", "--key", "publisher.key", "--out", "tree", "--os", "mac", "--host-is-local"},
         2,
         "--os win"},
        {{"release", "--key", "publisher.key", "--out", "tree", "--os", "linux"},
         2,
         "needs --host"},
        {with({"--host", "192.0.2.7"}), 2, "exclude each other"},
        {with({"--host-is-local"}), 2, "twice"},
        {with({"--module", "module.so"}), 2, "--module-version"},
        {with({"--module-version", "1015"}), 2, "--module-version"},
        {module("module.so", "65536"), 2, "not a number"},
        {module("module.so", "-1"), 2, "not a number"},
        {module("module.so", "1015x"), 2, "not a number"},
        {with({"--time", "3600000"}), 2, "--time is not taken"},
        {with({"--patch-not-before", "+2h"}), 2, "--patch-not-before needs --patch"},
        {with({"--patch", "module.so", "--patch-version", "2", "--patch-not-before", "7200"}), 2,
         "a bare number is not taken"},
        {with({"--patch", "module.so", "--patch-version", "2", "--patch-not-before", "+0s"}), 2,
         "is not ahead of now"},
        {with({"--patch", "module.so", "--patch-version", "2", "--patch-not-before", "+60d"}), 2,
         "turns over"},
        {with({"--host", "two words"}), 2, "--host"},
        {{"release", "--key", "publisher.key", "--out", "tree", "--os", "linux", "--host",
          "a\nsv=192.0.2.66 /evil.bin"},
         2,
         "--host"},
        {{"release", "--key", "publisher.key", "--out", "tree", "--os", "linux", "--host",
          std::string(128, 'h')},
         2,
         "--host"},
        {with({"--listen", "80; include /etc/shadow"}), 2, "--listen"},
        {with({"--listen", "0"}), 2, "--listen"},
        {with({"--listen", "127.0.0.1:65536"}), 2, "--listen"},
        {with({"--os", "win"}), 2, "twice"},
        {with({"--bogus", "1"}), 2, "unknown option"},
        {with({"--listen"}), 2, "needs a value"},
        {module("missing.so", "1015"), 1, "missing.so"},
        // Not what the module says it is.
        {module("random.bin", "1015"), 1,
         "not a server module for os linux (neither an ELF nor a PE"},
        {module("program", "1015"), 1, "not a server module for os linux"},
        {module("module.so", "1016"), 1, "says it is version 1015, not 1016"},
        {{"release", "--key", "publisher.key", "--out", "tree", "--os", "win", "--host-is-local",
          "--module", "module.so", "--module-version", "1015"},
         1,
         "not a server module for os win"},
        {{"release", "--key", "missing.key", "--out", "tree", "--os", "linux", "--host-is-local"},
         1,
         "missing.key"},
        {{"release", "--key", "bad.key", "--out", "tree", "--os", "linux", "--host-is-local"},
         1,
         "not a key file"},
        {{"release", "--key", "module.so", "--out", "tree", "--os", "linux", "--host-is-local"},
         1,
         "not a key file"},
        {{"release", "--key", "publisher.key", "--out", "tr$ee", "--os", "linux",
          "--host-is-local"},
         2,
         "nginx"},
    };
#ifdef KORVANE_PE_MODULE_DIR
    write_file("module.dll", read_file(KORVANE_PE_MODULE_DIR "/i686.dll"));
    write_file("program.exe", read_file(KORVANE_PE_MODULE_DIR "/program.exe"));
    // A Windows DLL offered to Linux servers, and a Windows program.
    cases.push_back({module("module.dll", "1015"), 1, "not a server module for os linux"});
    cases.push_back({{"release", "--key", "publisher.key", "--out", "tree", "--os", "win",
                      "--host-is-local", "--module", "program.exe", "--module-version", "1015"},
                     1,
                     "not a server module for os win"});
#endif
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

// --patch-not-before against a chosen clock: delays and UTC times become
// values of the servers' millisecond clock; what that clock cannot hold
// safely (the past, or an end within a day of its turn-over) is refused.
TEST(PublishTool, NotBeforeIsAValueOfTheServersClock) {
    const uint64_t span = PUBLISH_CLOCK_SPAN_MS;
    // 2027-01-04T21:00:00Z, a while into its 2^32 ms span.
    const uint64_t now = 1799096400000ull;
    const uint64_t turn_over = (now / span + 1) * span;
    struct Case {
        const char* text;
        uint64_t clock;
        bool taken;
        uint64_t target;  // Unix ms, when taken
    };
    const Case cases[] = {
        {"+90s", now, true, now + 90000},
        {"+30m", now, true, now + 1800000},
        {"+2h", now, true, now + 7200000},
        {"+1d", now, true, now + 86400000},
        {"2027-01-05T18:00Z", now, true, 1799172000000ull},
        {"2027-01-05T18:00:30Z", now, true, 1799172030000ull},
        {"2027-01-05T18:00", now, true, 1799172000000ull},
        {"2028-02-29T00:00Z", 1835395200000ull - 3600000, true, 1835395200000ull},
        {"+0s", now, false, 0},
        {"2027-01-04T20:59Z", now, false, 0},
        {"2027-01-04T21:00Z", now, false, 0},
        {"2027-02-29T00:00Z", now, false, 0},
        {"2027-13-01T00:00Z", now, false, 0},
        {"2027-01-05T24:00Z", now, false, 0},
        {"2027-01-05 18:00", now, false, 0},
        {"1799172000", now, false, 0},
        {"+2", now, false, 0},
        {"+2w", now, false, 0},
        {"+h", now, false, 0},
        {"+-2h", now, false, 0},
        {"+99999999999999d", now, false, 0},
        {"", now, false, 0},
        // The end of the span: a day's margin before the clock turns over.
        {"+1h", turn_over - 86400000 - 3600000, true, turn_over - 86400000},
        {"+1h", turn_over - 86400000 - 3599999, false, 0},
        {"+1h", turn_over - 3600000, false, 0},
        // Just after the turn-over the whole span lies ahead again.
        {"+30d", turn_over, true, turn_over + 30 * 86400000ull},
    };
    for (const Case& c : cases) {
        uint32_t value = 12345;
        std::string error;
        const bool taken = publish_parse_not_before(c.text, c.clock, &value, &error);
        EXPECT_EQ(taken, c.taken) << "[" << c.text << "] " << error;
        if (taken && c.taken) {
            EXPECT_EQ(value, publish_master_time(c.target)) << c.text;
            // Reached in plain unsigned order on a clock that starts at now's value.
            EXPECT_GT(value, publish_master_time(c.clock)) << c.text;
        }
        if (!taken) {
            EXPECT_NE(error.find("--patch-not-before"), std::string::npos) << c.text;
        }
    }
}

// Nothing planted in the tree is written through: links where the tool's
// files and folders go are replaced or refused, and their targets stay as
// they were. A second release into a tree waits for the first's lock.
TEST(PublishTool, ReleaseNeverWritesThroughLinksAndHoldsTheTreesLock) {
    ScratchDir dir;
    uint8_t key[PUBLISHER_KEY_SIZE];
    ASSERT_NO_FATAL_FAILURE(make_key("publisher.key", key));
    write_file("module.so", linux_module(1015));
    write_file("victim", "the administrator's file");
    std::filesystem::create_directories("outside");
    std::filesystem::create_directories("tree/linux");
    std::filesystem::create_directories("tree/signature/linux");
    const std::string victim = std::filesystem::absolute("victim").string();
    // Links at the final names and at the old temporary name.
    std::filesystem::create_symlink(victim, "tree/linux/update-list.txt");
    std::filesystem::create_symlink(victim, "tree/linux/update-list.txt.part");
    std::filesystem::create_symlink(victim, "tree/nginx-site.conf");
    std::filesystem::create_symlink(victim, "tree/signature/linux/sv-1015");
    const std::vector<std::string> release = {"release",
                                              "--key",
                                              "publisher.key",
                                              "--out",
                                              "tree",
                                              "--os",
                                              "linux",
                                              "--host-is-local",
                                              "--module",
                                              "module.so",
                                              "--module-version",
                                              "1015"};
    ToolRun r = run_tool(release);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(read_file("victim"), "the administrator's file");
    EXPECT_FALSE(std::filesystem::is_symlink("tree/linux/update-list.txt"));
    EXPECT_FALSE(std::filesystem::is_symlink("tree/signature/linux/sv-1015"));
    EXPECT_NE(read_file("tree/linux/update-list.txt").find("sv=127.0.0.1"), std::string::npos);

    // A folder of the tree that is a link: refused, nothing written beyond it.
    std::filesystem::remove_all("tree/checksum2");
    std::filesystem::create_directory_symlink(std::filesystem::absolute("outside"),
                                              "tree/checksum2");
    r = run_tool(release);
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("checksum2: not a folder"), std::string::npos) << r.err;
    EXPECT_TRUE(std::filesystem::is_empty("outside"));
    std::filesystem::remove("tree/checksum2");

    // Another release holds the lock: this one waits, writing nothing.
    std::filesystem::remove("tree/linux/update-list.txt");
    int lock = open("tree/.korvane-publish.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(flock(lock, LOCK_EX), 0);
    std::vector<std::string> argv = {KORVANE_PUBLISH_PATH};
    argv.insert(argv.end(), release.begin(), release.end());
    HostProcess p;
    ASSERT_TRUE(host_process_start(&p, argv, {}, "tool.out", "tool.err"));
    for (int waited = 0;
         waited < 30000 && read_file("tool.err").find("waiting") == std::string::npos; waited += 10)
        usleep(10000);
    EXPECT_NE(read_file("tool.err").find("another release is writing"), std::string::npos)
        << read_file("tool.err");
    EXPECT_FALSE(std::filesystem::exists("tree/linux/update-list.txt"));
    close(lock);
    EXPECT_EQ(host_process_wait(&p, 120000), 0) << read_file("tool.err");
    EXPECT_TRUE(std::filesystem::exists("tree/linux/update-list.txt"));
}
