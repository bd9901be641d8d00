// Updates from a real web server: Debian's nginx, started by the test as an
// unprivileged process on a loopback port, serves a release tree that
// korvane-publish wrote, through the nginx-site.conf it wrote, behind the
// headers a hardened site adds (together far more than a page's 256 bytes
// or the list's 512), with the master time of nginx's running clock. The
// server runs in-process with the tool's fresh key, asking for its own
// platform's list.
#include <gtest/gtest.h>

#if !defined(_WIN32)

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "crypto/bytes.h"
#include "publish.h"
#include "sim/e2e_world.h"
#include "sim/host_process.h"
#include "sim/nginx_server.h"
#include "sim/test_support.h"
#include "sim/update_server_double.h"
#include "update/publisher_signature.h"
#include "update/updater.h"

namespace {

// What a hardened site sends on every reply, in nginx's http context.
const char kHardeningHeaders[] =
    "    add_header X-Content-Type-Options nosniff always;\n"
    "    add_header X-Frame-Options DENY always;\n"
    "    add_header Referrer-Policy no-referrer always;\n"
    "    add_header Strict-Transport-Security \"max-age=63072000; includeSubDomains\" always;\n"
    "    add_header Permissions-Policy \"geolocation=(), camera=(), microphone=()\" always;\n"
    "    add_header Set-Cookie \"edge_session=6f1c2e9a8b7d4c3e2f1a0b9c8d7e6f5a; Path=/; "
    "HttpOnly; Secure; SameSite=Strict\" always;\n"
    "    add_header Content-Security-Policy \"default-src 'none'; script-src 'self'; "
    "style-src 'self'; img-src 'self' data:; connect-src 'self'; frame-ancestors 'none'; "
    "base-uri 'none'; form-action 'none'\" always;\n";

int run_publish(const std::vector<std::string>& args, std::string* err) {
    std::vector<std::string> argv = {KORVANE_PUBLISH_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    HostProcess p;
    if (!host_process_start(&p, argv, {}, "publish.out", "publish.err")) return -1;
    int code = host_process_wait(&p, 120000);
    *err = read_file("publish.err");
    return code;
}

std::string pattern(size_t n, uint8_t mul, uint8_t add) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) s[i] = static_cast<char>(i * mul + add);
    return s;
}

// A module of the in-process server's own platform (the os it asks for),
// version 1015, grown to size bytes when that is more.
std::string own_module(size_t size = 0) {
    std::string m = std::string(UPDATE_OS_TAG) == "win"
#ifdef KORVANE_PE_MODULE_DIR
                        ? read_file(KORVANE_PE_MODULE_DIR "/i686.dll")
#else
                        ? std::string()
#endif
                        : read_file(KORVANE_PUBLISH_MODULE_DIR "/linux-1015.so");
    if (!m.empty() && m.size() < size) m += pattern(size - m.size(), 13, 1);
    return m;
}

// The master time the server logged at startup, as the clock's 32 bits.
bool logged_master_time(uint32_t* out) {
    const std::string log = log_capture_text();
    const size_t at = log.find("Got mastertime ");
    if (at == std::string::npos) return false;
    *out = static_cast<uint32_t>(strtoll(log.c_str() + at + 15, nullptr, 10));
    return true;
}

// The time line of a list nginx served: its digits, read as the server
// reads them (modulo 2^32). False when the line is not all digits.
bool served_time(const std::string& list, uint32_t* out) {
    if (list.compare(0, 5, "time=") != 0) return false;
    size_t end = list.find('\n');
    if (end == std::string::npos || end == 5) return false;
    uint64_t v = 0;
    for (size_t i = 5; i < end; i++) {
        if (list[i] < '0' || list[i] > '9') return false;
        v = v * 10 + static_cast<uint64_t>(list[i] - '0');
    }
    *out = publish_master_time(v);
    return true;
}

// The scene: the e2e world with one game and a veteran player, its update
// double replaced by nginx on a port of its own, a fresh publisher key made
// by the tool and given to the server.
struct NginxScene {
    E2eScene scene;
    NginxGuard nginx;
    E2eWorld* w = &scene.guard.world;
    uint16_t port = 0;
    std::string listen;
    std::string error;

    // False (with the reason in error) when a step fails.
    bool open() {
        if (!e2e_world_open_plain(w, 1, 50, {e2e_veteran(0)})) return fail("world did not open");
        // A server of another build carries its own key and port.
        if (w->external) return fail("the server runs in-process only");
        update_double_stop(w->updates);
        w->updates = nullptr;
        if (run_publish({"keygen", "publisher.key"}, &error) != 0) return false;
        std::string key = read_file("publish.out");
        if (key.size() != 65) return fail("keygen printed " + key);
        snprintf(w->settings.publisher_key_hex, sizeof w->settings.publisher_key_hex, "%s",
                 key.substr(0, 64).c_str());
        port = free_tcp_port();
        w->settings.http_port = port;
        listen = "127.0.0.1:" + std::to_string(port);
        return true;
    }
    bool fail(const std::string& why) {
        error = why;
        return false;
    }
    // Writes the release for os (args after --key, --out, --os, --host, --listen).
    bool release(const std::vector<std::string>& args, const std::string& os = UPDATE_OS_TAG) {
        std::vector<std::string> all = {
            "release", "--key",  "publisher.key", "--out",    "tree", "--os",
            os,        "--host", "127.0.0.1",     "--listen", listen};
        all.insert(all.end(), args.begin(), args.end());
        return run_publish(all, &error) == 0;
    }
    bool serve() {
        nginx_share_tree("tree");
        std::string site = std::filesystem::absolute("tree/nginx-site.conf").string();
        return nginx_start(&nginx.server, "nginx", port, site, kHardeningHeaders, &error);
    }
};

// Reads the whole patch that the server hands to an old client.
void receive_patch(ClientDouble* client, size_t size, std::string* received) {
    DoublePacket info;
    ASSERT_TRUE(e2e_client_wait_packet(client, PKT_PATCH_INFO, 30000, &info)) << log_capture_text();
    ASSERT_GE(info.bytes.size(), 12u);
    EXPECT_EQ(load16_le(info.bytes.data() + 4), 1001);
    EXPECT_EQ(load32_le(info.bytes.data() + 8), size);
    while (received->size() < size) {
        DoublePacket chunk;
        ASSERT_TRUE(e2e_client_wait_packet(client, PKT_PATCH_DATA, 5000, &chunk))
            << received->size() << " bytes so far";
        ASSERT_EQ(chunk.bytes.size(), 1032u);
        uint16_t n = load16_le(chunk.bytes.data() + 1028);
        ASSERT_LE(n, 1024);
        received->append(reinterpret_cast<const char*>(chunk.bytes.data() + 4), n);
    }
}

}  // namespace

// The routes of the site map the update protocol's queries onto the tree and
// nothing else: each os its own list, its time nginx's clock at the request
// in milliseconds; no query value reaches a file of its choosing, and the
// config, the lists' own names and the pages' folders are not served.
TEST(NginxUpdates, TheSiteServesEachPlatformItsListWithARunningClock) {
    NginxScene s;
    ASSERT_TRUE(s.open()) << s.error;
    write_file("module.so", read_file(KORVANE_PUBLISH_MODULE_DIR "/linux-1015.so"));
    write_file("patch.bin", pattern(2500, 7, 3));
    ASSERT_TRUE(s.release({"--module", "module.so", "--module-version", "1015"}, "linux"))
        << s.error;
    ASSERT_TRUE(s.release({"--patch", "patch.bin", "--patch-version", "1001"}, "win")) << s.error;
    const uint32_t released = publish_master_time(publish_now_ms());
    write_file("outside", "outside the tree");
    ASSERT_TRUE(s.serve()) << s.error;

    for (const char* os : {"linux", "win"}) {
        const uint32_t before = publish_master_time(publish_now_ms());
        std::string reply = http_get_raw(s.port, std::string("/update.php?sv=1014&cv=0&os=") + os);
        const uint32_t after = publish_master_time(publish_now_ms());
        ASSERT_EQ(http_status(reply), 200) << reply;
        const std::string list = http_body(reply);
        uint32_t time = 0;
        ASSERT_TRUE(served_time(list, &time)) << list;
        // The request's time, not the release's.
        EXPECT_GE(time - released, before - released) << list;
        EXPECT_LE(time - released, after - released) << list;
        UpdateList parsed;
        update_list_parse(&parsed, list.c_str());
        EXPECT_TRUE(parsed.time_has_digits);
        EXPECT_EQ(parsed.time, time);
        const std::string expected_rest = std::string(os) == "linux"
                                              ? "sv=127.0.0.1 /files/linux/korvanesv-1015.bin\n"
                                              : "cv=127.0.0.1 /files/cldll-1001.dat\n";
        EXPECT_EQ(list.substr(list.find('\n') + 1), expected_rest);
    }
    std::string checksum = http_get_raw(s.port, "/checksum2.php?sv=1015&os=linux");
    EXPECT_EQ(http_status(checksum), 200);
    EXPECT_EQ(http_body(checksum), read_file("tree/checksum2/linux/sv-1015"));
    // The header of a page is well over what a page's buffer holds.
    EXPECT_GT(checksum.find("\r\n\r\n"), 512u) << checksum;
    std::string signature = http_get_raw(s.port, "/signature.php?sv=1015&os=linux");
    EXPECT_EQ(http_body(signature), read_file("tree/signature/linux/sv-1015"));
    EXPECT_EQ(http_body(http_get_raw(s.port, "/signature.php?cv=1001")),
              read_file("tree/signature/cv-1001"));
    std::string module = http_get_raw(s.port, "/files/linux/korvanesv-1015.bin");
    EXPECT_EQ(http_body(module), read_file("tree/files/linux/korvanesv-1015.bin"));

    for (const char* path : {"/update.php?sv=1014&cv=0",
                             "/update.php?sv=1014&cv=0&os=mac",
                             "/update.php?sv=1014&cv=0&os=../win",
                             "/update.php?os=Linux",
                             "/checksum2.php?sv=1016",
                             // 1015 is a Linux module only: Windows servers get no page.
                             "/checksum2.php?sv=1015",
                             "/checksum2.php?sv=1015&os=win",
                             "/signature.php?sv=1015",
                             "/signature.php?sv=1015&os=win",
                             "/checksum2.php?sv=1015&os=Linux",
                             "/checksum2.php?sv=1015&os=mac",
                             "/checksum2.php?sv=1015&os=linux&os=win",
                             "/checksum2.php?os=linux&sv=1015",
                             "/checksum2.php?sv=1015&os=../linux",
                             "/signature.php?cv=1001&os=linux",
                             "/signature.php?sv=1015&os=linux/../..",
                             "/checksum2/linux/sv-1015",
                             "/signature/linux/sv-1015",
                             "/checksum2.php?sv=../../outside",
                             "/checksum2.php?sv=%2e%2e/%2e%2e/outside",
                             "/checksum2.php?sv=1015/../../../outside",
                             "/checksum2.php?sv=1015&sv=1",
                             "/checksum2.php",
                             "/signature.php?xv=1015",
                             "/signature.php?sv=1015&cv=1",
                             "/signature.php?cv=../nginx-site.conf",
                             "/signature/sv-1015",
                             "/checksum2/sv-1015",
                             "/nginx-site.conf",
                             "/linux/update-list.txt",
                             "/win/update-list.txt",
                             "/.korvane-publish.lock",
                             "/files/../nginx-site.conf",
                             "/files/%2e%2e/nginx-site.conf",
                             "/../outside",
                             "/"}) {
        // 404, or 400 for a path that climbs above the root.
        std::string reply = http_get_raw(s.port, path);
        const int status = http_status(reply);
        EXPECT_TRUE(status == 404 || status == 400) << path << "\n" << reply;
    }
}

// A release with a client patch, then one with a module: the server takes
// the master time from the list, stores the signed patch and hands it to an
// old client; started again it installs the signed 4 MiB module and stops
// with 1.
TEST(NginxUpdates, AReleaseOfTheToolServedByNginxInstalls) {
    NginxScene s;
    ASSERT_TRUE(s.open()) << s.error;
    const std::string patch = pattern(2500, 7, 3);
    // The largest module a server downloads: 4 MiB with its header.
    const std::string module = own_module(SERVER_MODULE_CAPACITY - PATCH_HEADER_SIZE);
    ASSERT_FALSE(module.empty()) << "no module of the server's platform (mingw-w64 missing)";
    write_file("patch.bin", patch);
    write_file("module.bin", module);
    const std::vector<std::string> with_patch = {"--patch", "patch.bin", "--patch-version", "1001"};
    ASSERT_TRUE(s.release(with_patch)) << s.error;
    ASSERT_TRUE(s.serve()) << s.error;

    E2eWorld* w = s.w;
    const uint32_t before = publish_master_time(publish_now_ms());
    ASSERT_TRUE(e2e_server_ready(w)) << log_capture_text();
    const uint32_t after = publish_master_time(publish_now_ms());
    // The publisher's clock as nginx read it when the server asked.
    uint32_t master = 0;
    ASSERT_TRUE(logged_master_time(&master)) << log_capture_text();
    EXPECT_LE(master - before, after - before) << log_capture_text();
    ASSERT_TRUE(e2e_wait_log("Loaded cldll.dat [version: 1001]\n", 30000)) << log_capture_text();
    EXPECT_TRUE(log_capture_contains("Client patch was successfully installed [version: 1001]\n"));
    EXPECT_EQ(read_file("cldll.dat"), read_file("tree/files/cldll-1001.dat"));

    // The client comes once a users poll has listed its player.
    GameServerDouble* game = w->games[0].get();
    ASSERT_TRUE(e2e_wait_until(20000, [game] { return double_users_polls(game) >= 2; }))
        << log_capture_text();
    DoublePlayer player = e2e_veteran(0);
    ClientDouble old_client;
    client_double_init(&old_client, player.user_id, player.won_id);
    old_client.version = 1000;
    ASSERT_TRUE(e2e_client_handshake(&old_client, w->settings.client_port)) << log_capture_text();
    std::string received;
    ASSERT_NO_FATAL_FAILURE(receive_patch(&old_client, patch.size(), &received));
    EXPECT_EQ(received, patch);
    client_double_close(&old_client);
    EXPECT_EQ(e2e_server_stop(w), 3);

    // The next release adds a module; the patch stays as it is.
    std::vector<std::string> with_module = with_patch;
    with_module.insert(with_module.end(), {"--module", "module.bin", "--module-version", "1015"});
    ASSERT_TRUE(s.release(with_module)) << s.error;
    e2e_server_start(w);
    ASSERT_TRUE(e2e_wait_log("Server patch was successfully installed [version: 1015]\n", 60000))
        << log_capture_text();
    EXPECT_TRUE(log_capture_contains("Loaded cldll.dat [version: 1001]\n"));
    e2e_pass(1000);
    EXPECT_EQ(e2e_server_stop(w), 1) << log_capture_text();
    EXPECT_EQ(read_file("korvanesv.tmp"), module);
}

// One version released for both platforms into one tree: each platform's
// server is served its own list, module, checksum and signature (a Windows
// server asks for the pages by version alone, a Linux one adds its os), and
// a Linux server installs its own module from it.
TEST(NginxUpdates, OneVersionForBothPlatformsGivesEachServerItsOwnModule) {
#ifndef KORVANE_PE_MODULE_DIR
    GTEST_SKIP() << "no Windows module can be built here (mingw-w64 missing)";
#else
    NginxScene s;
    ASSERT_TRUE(s.open()) << s.error;
    const std::string linux_module = read_file(KORVANE_PUBLISH_MODULE_DIR "/linux-1015.so");
    const std::string dll = read_file(KORVANE_PE_MODULE_DIR "/i686.dll");
    ASSERT_FALSE(linux_module.empty());
    ASSERT_FALSE(dll.empty());
    write_file("module.so", linux_module);
    write_file("module.dll", dll);
    ASSERT_TRUE(s.release({"--module", "module.so", "--module-version", "1015"}, "linux"))
        << s.error;
    ASSERT_TRUE(s.release({"--module", "module.dll", "--module-version", "1015"}, "win"))
        << s.error;
    ASSERT_TRUE(s.serve()) << s.error;
    uint8_t key[PUBLISHER_KEY_SIZE];
    ASSERT_TRUE(publisher_key_parse(key, s.w->settings.publisher_key_hex));

    struct Platform {
        const char* list_query;
        const char* page_query;  // what its server adds to ?sv=1015
        const std::string* module;
        const std::string* other;
    };
    const Platform platforms[] = {
        {"&os=linux", "&os=linux", &linux_module, &dll},
        {"&os=win", "", &dll, &linux_module},
        {"&os=win", "&os=win", &dll, &linux_module},
    };
    for (const Platform& p : platforms) {
        const std::string list =
            http_body(http_get_raw(s.port, std::string("/update.php?sv=1014&cv=0") + p.list_query));
        UpdateList parsed;
        update_list_parse(&parsed, list.c_str());
        ASSERT_TRUE(parsed.has_server) << p.list_query << "\n" << list;
        const std::string download = http_body(http_get_raw(s.port, parsed.server_path));
        EXPECT_EQ(download, make_patch_body(1015, *p.module)) << parsed.server_path;
        const std::string checksum =
            http_get_raw(s.port, std::string("/checksum2.php?sv=1015") + p.page_query);
        EXPECT_EQ(http_status(checksum), 200) << p.page_query;
        EXPECT_EQ(http_body(checksum), module_checksum_bytes(*p.module)) << p.page_query;
        EXPECT_NE(http_body(checksum), module_checksum_bytes(*p.other)) << p.page_query;
        const std::string signature =
            http_body(http_get_raw(s.port, std::string("/signature.php?sv=1015") + p.page_query));
        ASSERT_EQ(signature.size(), PUBLISHER_SIGNATURE_SIZE) << p.page_query;
        const std::string other_download = make_patch_body(1015, *p.other);
        const uint8_t* sig = reinterpret_cast<const uint8_t*>(signature.data());
        const uint8_t* body = reinterpret_cast<const uint8_t*>(download.data());
        const uint8_t* other_body = reinterpret_cast<const uint8_t*>(other_download.data());
        EXPECT_TRUE(publisher_signature_valid(key, sig, PUBLISHER_SERVER_MODULE, body,
                                              body + PATCH_HEADER_SIZE,
                                              download.size() - PATCH_HEADER_SIZE))
            << p.page_query;
        EXPECT_FALSE(publisher_signature_valid(key, sig, PUBLISHER_SERVER_MODULE, other_body,
                                               other_body + PATCH_HEADER_SIZE,
                                               other_download.size() - PATCH_HEADER_SIZE))
            << p.page_query;
    }

    E2eWorld* w = s.w;
    ASSERT_TRUE(e2e_server_ready(w)) << log_capture_text();
    ASSERT_TRUE(e2e_wait_log("Server patch was successfully installed [version: 1015]\n", 60000))
        << log_capture_text();
    EXPECT_FALSE(log_capture_contains("refused")) << log_capture_text();
    EXPECT_FALSE(log_capture_contains("checksum mismatch")) << log_capture_text();
    e2e_pass(1000);
    EXPECT_EQ(e2e_server_stop(w), 1) << log_capture_text();
    EXPECT_EQ(read_file("korvanesv.tmp"), linux_module);
#endif
}

// The same release with its signature files removed: nginx answers 404, and
// neither the module nor the patch is installed; the refusal gives the
// fetch's result code.
TEST(NginxUpdates, WithoutTheSignatureFilesNothingIsInstalled) {
    NginxScene s;
    ASSERT_TRUE(s.open()) << s.error;
    write_file("patch.bin", pattern(2500, 7, 3));
    write_file("module.bin", own_module(40000));
    ASSERT_TRUE(s.release({"--module", "module.bin", "--module-version", "1015", "--patch",
                           "patch.bin", "--patch-version", "1001"}))
        << s.error;
    std::filesystem::remove("tree/" + publish_module_signature_file(UPDATE_OS_TAG, 1015));
    std::filesystem::remove("tree/signature/cv-1001");
    ASSERT_TRUE(s.serve()) << s.error;
    EXPECT_EQ(http_status(http_get_raw(s.port, module_page_request("/signature.php", 1015))), 404);

    E2eWorld* w = s.w;
    ASSERT_TRUE(e2e_server_ready(w)) << log_capture_text();
    ASSERT_TRUE(e2e_wait_log("Patch signature could not be fetched. Error code #5", 30000))
        << log_capture_text();
    ASSERT_TRUE(e2e_wait_log("Client patch signature could not be fetched. Error code #5", 30000))
        << log_capture_text();
    e2e_pass(5000);
    EXPECT_EQ(e2e_server_stop(w), 3) << log_capture_text();
    EXPECT_FALSE(log_capture_contains("successfully installed")) << log_capture_text();
    EXPECT_FALSE(std::filesystem::exists("korvanesv.tmp"));
    EXPECT_FALSE(std::filesystem::exists("cldll.dat"));
}

// A client patch held back ten minutes: the server takes the master time
// from nginx's running clock, downloads the patch and stores it only once
// its clock (50 times faster here) has passed the hold.
TEST(NginxUpdates, AStagedPatchWaitsForItsTimeOnTheRunningClock) {
    NginxScene s;
    ASSERT_TRUE(s.open()) << s.error;
    write_file("patch.bin", pattern(2500, 7, 3));
    ASSERT_TRUE(s.release(
        {"--patch", "patch.bin", "--patch-version", "1001", "--patch-not-before", "+10m"}))
        << s.error;
    PatchHeader header;
    const std::string body = read_file("tree/files/cldll-1001.dat");
    ASSERT_EQ(patch_body_parse(&header, reinterpret_cast<const uint8_t*>(body.data()), body.size()),
              PATCH_PARSE_OK);
    ASSERT_TRUE(s.serve()) << s.error;

    E2eWorld* w = s.w;
    // The server's clock is its time since this start plus the master time,
    // so it stays below the hold's end until the hold has passed on tick_ms.
    const uint32_t start = tick_ms();
    e2e_server_start(w);
    ASSERT_TRUE(e2e_wait_ready(w)) << log_capture_text();
    uint32_t master = 0;
    ASSERT_TRUE(logged_master_time(&master)) << log_capture_text();
    // Taken a moment after the release: the hold lies nearly 10 minutes ahead.
    const uint32_t hold = header.not_before - master;
    ASSERT_LE(hold, 600000u);
    ASSERT_GE(hold, 540000u);
    ASSERT_TRUE(e2e_wait_log("Update was successfully downloaded\n", 60000)) << log_capture_text();
    e2e_pass_until(start, hold - 60000);
    ASSERT_LT(tick_ms() - start, hold - 10000) << "startup outlasted the hold";
    EXPECT_FALSE(log_capture_contains("Client patch was successfully installed"))
        << log_capture_text();
    EXPECT_FALSE(std::filesystem::exists("cldll.dat"));
    ASSERT_TRUE(e2e_wait_log("Client patch was successfully installed [version: 1001]\n", 360000))
        << log_capture_text();
    EXPECT_EQ(read_file("cldll.dat"), body);
    EXPECT_EQ(e2e_server_stop(w), 3) << log_capture_text();
}

#endif  // !_WIN32
