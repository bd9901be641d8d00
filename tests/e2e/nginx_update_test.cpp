// Updates from a real web server: Debian's nginx, started by the test as an
// unprivileged process on a loopback port, serves a release tree that
// korvane-publish wrote, through the nginx-site.conf it wrote, behind the
// headers a hardened site adds (together far more than a page's 256 bytes
// or the list's 512). The server runs in-process with the tool's fresh key.
#include <gtest/gtest.h>

#if !defined(_WIN32)

#include <filesystem>
#include <string>
#include <vector>

#include "crypto/bytes.h"
#include "sim/e2e_world.h"
#include "sim/host_process.h"
#include "sim/nginx_server.h"
#include "sim/test_support.h"
#include "update/updater.h"
#include "sim/server_module_fixture.h"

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
    // Writes the release (args after --key, --out, --host, --listen).
    bool release(const std::vector<std::string>& args) {
        std::vector<std::string> all = {"release", "--key",     "publisher.key", "--out", "tree",
                                        "--host",  "127.0.0.1", "--listen",      listen};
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
// nothing else: no query value reaches a file of its choosing, and the
// config, the list's own name and the pages' folders are not served.
TEST(NginxUpdates, TheSiteServesTheProtocolsRoutesOnly) {
    NginxScene s;
    ASSERT_TRUE(s.open()) << s.error;
    write_file("module.bin", pattern(3000, 13, 1));
    ASSERT_TRUE(
        s.release({"--time", "3600000", "--module", "module.bin", "--module-version", "1015"}))
        << s.error;
    write_file("outside", "outside the tree");
    ASSERT_TRUE(s.serve()) << s.error;

    std::string list = http_get_raw(s.port, "/update.php?sv=1014&cv=0&os=win");
    EXPECT_EQ(http_status(list), 200) << list;
    EXPECT_EQ(http_body(list), read_file("tree/update-list.txt"));
    std::string checksum = http_get_raw(s.port, "/checksum2.php?sv=1015");
    EXPECT_EQ(http_status(checksum), 200);
    EXPECT_EQ(http_body(checksum), read_file("tree/checksum2/sv-1015"));
    // The header of a page is well over what a page's buffer holds.
    EXPECT_GT(checksum.find("\r\n\r\n"), 512u) << checksum;
    std::string signature = http_get_raw(s.port, "/signature.php?sv=1015");
    EXPECT_EQ(http_body(signature), read_file("tree/signature/sv-1015"));
    std::string module = http_get_raw(s.port, "/files/korvanesv-1015.bin");
    EXPECT_EQ(http_body(module), read_file("tree/files/korvanesv-1015.bin"));

    for (const char* path :
         {"/checksum2.php?sv=1016", "/checksum2.php?sv=../../outside",
          "/checksum2.php?sv=%2e%2e/%2e%2e/outside", "/checksum2.php?sv=1015/../../../outside",
          "/checksum2.php?sv=1015&sv=1", "/checksum2.php", "/signature.php?xv=1015",
          "/signature.php?sv=1015&cv=1", "/signature.php?cv=../nginx-site.conf",
          "/signature/sv-1015", "/checksum2/sv-1015", "/nginx-site.conf", "/update-list.txt",
          "/files/../nginx-site.conf", "/files/%2e%2e/nginx-site.conf", "/../outside", "/"}) {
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
    std::string module = test_server_module(1015);
    module += pattern(SERVER_MODULE_CAPACITY - PATCH_HEADER_SIZE - module.size(), 13, 1);
    write_file("patch.bin", patch);
    write_file("module.bin", module);
    const std::vector<std::string> with_patch = {"--time",    "3600000",         "--patch",
                                                 "patch.bin", "--patch-version", "1001"};
    ASSERT_TRUE(s.release(with_patch)) << s.error;
    ASSERT_TRUE(s.serve()) << s.error;

    E2eWorld* w = s.w;
    ASSERT_TRUE(e2e_server_ready(w)) << log_capture_text();
    EXPECT_TRUE(log_capture_contains("Got mastertime 3600000\n")) << log_capture_text();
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

// The same release with its signature files removed: nginx answers 404, and
// neither the module nor the patch is installed; the refusal gives the
// fetch's result code.
TEST(NginxUpdates, WithoutTheSignatureFilesNothingIsInstalled) {
    NginxScene s;
    ASSERT_TRUE(s.open()) << s.error;
    write_file("patch.bin", pattern(2500, 7, 3));
    write_file("module.bin", pattern(40000, 13, 1));
    ASSERT_TRUE(s.release({"--time", "3600000", "--module", "module.bin", "--module-version",
                           "1015", "--patch", "patch.bin", "--patch-version", "1001"}))
        << s.error;
    std::filesystem::remove("tree/signature/sv-1015");
    std::filesystem::remove("tree/signature/cv-1001");
    ASSERT_TRUE(s.serve()) << s.error;
    EXPECT_EQ(http_status(http_get_raw(s.port, "/signature.php?sv=1015")), 404);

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

#endif  // !_WIN32
