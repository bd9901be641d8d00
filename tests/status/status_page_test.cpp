// The administrator's status page as a person and a scraper see it: a whole
// time-scaled server with two games, honest players, a cheater, a player
// without a client and a hostile name; headless chromium loads "/",
// promtool checks "/metrics", "/status.json" is read and matched against the
// world. Held, slow and garbage status connections run beside the round
// and must leave its bindings and verdicts on time.
#if !defined(_WIN32)
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sim/e2e_world.h"
#include "sim/test_support.h"
#include "status/status_client.h"

namespace {

const char* const HOSTILE_NAME = "<img src=x onerror=alert(1)>";

// Hostile status clients until stopped: eight silent connections held,
// one that drips a byte at a time, garbage, and over-long heads.
struct StatusHammer {
    std::atomic<bool> stop{false};
    std::atomic<int> rounds{0};
    std::thread thread;
};

void hammer_run(StatusHammer* h, uint16_t port) {
    NetAddress to = {0x7F000001, port};
    while (!h->stop.load()) {
        std::vector<SocketHandle> held;
        for (int i = 0; i < 10; i++) {
            SocketHandle s = tcp_connect(&to, 2000);
            if (s != INVALID_SOCKET_HANDLE) held.push_back(s);
        }
        if (!held.empty()) net_send(held[0], "G", 1);
        if (held.size() > 1) net_send(held[1], "\x16\x03\x01garbage\r\n\r\n", 13);
        if (held.size() > 2) {
            std::string big(6000, 'A');
            net_send(held[2], big.data(), big.size());
        }
        for (int i = 0; i < 20 && !h->stop.load(); i++) {
            usleep(10000);
            if (!held.empty()) net_send(held[0], "E", 1);
        }
        for (SocketHandle s : held) net_close(s);
        h->rounds.fetch_add(1);
    }
}

std::string metrics_value(const std::string& metrics, const std::string& series) {
    size_t at = metrics.find("\n" + series + " ");
    if (at == std::string::npos) return "";
    at += series.size() + 2;
    return metrics.substr(at, metrics.find('\n', at) - at);
}

std::string artefact_dir() {
    std::string dir = std::string(KORVANE_BINARY_DIR) + "/artefacts";
    std::filesystem::create_directories(dir);
    return dir;
}

std::string chromium_command(const std::string& profile, const std::string& extra,
                             const std::string& url) {
    std::string c =
        "timeout 120 chromium --headless --disable-gpu --disable-quic --no-first-run "
        "--disable-background-networking --disable-component-update --disable-sync "
        "--user-data-dir=" +
        profile + " ";
    if (geteuid() == 0) c += "--no-sandbox ";
    return c + extra + " " + url + " 2>/dev/null";
}

// Listening TCP sockets of this process (Linux: /proc), the in-process
// server's and the doubles' alike; -1 when they cannot be read.
int listening_sockets() {
    std::set<std::string> inodes;
    std::error_code ec;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        std::error_code link_ec;
        std::string target = std::filesystem::read_symlink(fd.path(), link_ec).string();
        if (target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
    }
    if (ec) return -1;
    std::ifstream tcp("/proc/self/net/tcp");
    if (!tcp) return -1;
    std::string line;
    std::getline(tcp, line);
    int n = 0;
    while (std::getline(tcp, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
            timeout >> inode;
        if (state == "0A" && inodes.count(inode)) n++;
    }
    return n;
}

const Json* find_by(const Json& array, const std::string& key, const std::string& value) {
    for (const Json& item : array.items)
        if (item[key].text == value) return &item;
    return nullptr;
}

}  // namespace

TEST(Scenario, StatusPageShowsTheWorldToABrowserAScraperAndJson) {
    E2eScene scene;
    E2eWorld* w = &scene.guard.world;
    ASSERT_TRUE(e2e_world_open(w, 2, 20));
    DoublePlayer alice = e2e_veteran(0, "Alice", 200001);
    DoublePlayer mallory = e2e_veteran(1, "Mallory", 200002);
    DoublePlayer hostile = e2e_veteran(2, HOSTILE_NAME, 200003);
    DoublePlayer bob = e2e_veteran(3, "Bob", 200004);
    DoublePlayer nobody = e2e_veteran(4, "Nobody", 200005);
    double_set_players(w->games[0].get(), {alice, mallory, hostile});
    double_set_players(w->games[1].get(), {bob, nobody});
    update_double_set_list(w->updates, "time=3600000\n");
    const uint16_t status_port = free_tcp_port();
    write_file("korvanesv.cfg",
               "; the administrator's page\nstatus 127.0.0.1:" + std::to_string(status_port) +
                   "\n" + e2e_game_section(w, 0, "name Alpha\n") + e2e_game_section(w, 1));
    ASSERT_TRUE(e2e_server_ready(w)) << log_capture_text();
    EXPECT_TRUE(log_capture_contains(
        "Status page at http://127.0.0.1:" + std::to_string(status_port) + "/\n"));

    StatusHammer hammer;
    hammer.thread = std::thread(hammer_run, &hammer, status_port);

    // Four clients bind; the checks start at the next enforcement pass.
    struct Player {
        DoublePlayer* who;
        CheckAnswer answer;
        ClientDouble client;
    };
    std::vector<Player> players(4);
    players[0] = {&alice, ANSWER_CLEAN, {}};
    players[1] = {&mallory, ANSWER_FAILING_CHECK, {}};
    players[2] = {&hostile, ANSWER_CLEAN, {}};
    players[3] = {&bob, ANSWER_CLEAN, {}};
    const uint32_t bound_at = tick_ms();
    for (Player& p : players) {
        client_double_init(&p.client, p.who->user_id, p.who->won_id);
        ASSERT_TRUE(e2e_client_handshake(&p.client, w->settings.client_port)) << log_capture_text();
    }
    // Every check request comes within 30 s of the checks' start (plus a
    // pass of the enforcement), while the hammer holds the status port.
    for (Player& p : players)
        ASSERT_TRUE(e2e_answer_check(&p.client, p.answer, 45000))
            << p.who->name << log_capture_text();
    // Four key exchanges (CPU work, long under a sanitizer), the next
    // enforcement pass, 30 s to the first request.
    EXPECT_LT(tick_ms() - bound_at, 60000u);
    // Each reply is judged at its deadline, 60 s after its request.
    ASSERT_TRUE(e2e_wait_command(w->games[0].get(), "banid 5 200002", 70000))
        << e2e_all_commands(w->games[0].get()) << log_capture_text();
    ASSERT_TRUE(
        e2e_wait_command(w->games[1].get(), "say Bob has been Korvane authenticated", 10000))
        << e2e_all_commands(w->games[1].get());
    ASSERT_TRUE(
        e2e_wait_command(w->games[0].get(), "say Alice has been Korvane authenticated", 10000));
    // Nobody has no client: banned once the start grace is over.
    ASSERT_TRUE(e2e_wait_command(w->games[1].get(), "banid 1 200005", 60000))
        << e2e_all_commands(w->games[1].get());
    EXPECT_LT(tick_ms() - bound_at, 180000u);

    hammer.stop.store(true);
    hammer.thread.join();
    EXPECT_GT(hammer.rounds.load(), 3);
    // The silent ones the hammer left are closed by the server within 5 s.
    e2e_pass(6000);

    // ---- /status.json ----
    HttpReply json_reply = status_get(status_port, "/status.json");
    ASSERT_TRUE(json_reply.ok);
    ASSERT_EQ(json_reply.status, 200) << json_reply.head;
    EXPECT_NE(json_reply.head.find("Content-Type: application/json"), std::string::npos);
    EXPECT_NE(json_reply.head.find("Connection: close"), std::string::npos);
    Json doc;
    std::string error;
    ASSERT_TRUE(json_parse(json_reply.body, &doc, &error)) << error << "\n" << json_reply.body;
    EXPECT_EQ(doc["server"]["version"].number, 1014);
    EXPECT_EQ(doc["server"]["update_server"]["port"].number, w->settings.http_port);
    EXPECT_EQ(doc["server"]["master_time"].number, 3600000);
    EXPECT_EQ(doc["server"]["last_update_check"]["meaning"].text, "ok");
    EXPECT_EQ(doc["server"]["publisher_key"].text,
              std::string(w->settings.publisher_key_hex).substr(0, 16));
    const Json& games = doc["games"];
    ASSERT_EQ(games.items.size(), 2u);
    const std::string game0 = "127.0.0.1:" + std::to_string(w->games[0]->port);
    const std::string game1 = "127.0.0.1:" + std::to_string(w->games[1]->port);
    EXPECT_EQ(games.items[0]["rcon_address"].text, game0);
    EXPECT_EQ(games.items[1]["rcon_address"].text, game1);
    EXPECT_EQ(games.items[0]["name"].text, "Alpha");
    EXPECT_EQ(games.items[1]["name"].type, Json::NUL);
    EXPECT_EQ(doc["server"]["phase"].text, "enforcing");
    EXPECT_EQ(doc["server"]["startup_wait"].type, Json::NUL);
    EXPECT_GE(games.items[0]["bans"].number, 1);
    EXPECT_GE(games.items[1]["bans"].number, 1);
    EXPECT_EQ(games.items[0]["authentications"].number, 2);
    EXPECT_GT(games.items[0]["polls"]["queued"].number, 0);
    // The last hour, oldest first: the four bindings and the decisions are in it.
    const Json& hour = doc["last_hour"];
    ASSERT_EQ(hour.items.size(), 60u) << json_reply.body;
    EXPECT_EQ(hour.items.back()["minutes_ago"].number, 0);
    double binds = 0, hour_decisions = 0, hour_checks = 0;
    for (const Json& m : hour.items) {
        binds += m["binds"].number;
        hour_decisions += m["decisions"].number;
        hour_checks += m["checks"].number;
    }
    EXPECT_EQ(binds, 4);
    EXPECT_GE(hour_decisions, 5);
    EXPECT_EQ(hour_checks, 4);
    for (const Json& g : games.items) EXPECT_EQ(g["link"]["state"].text, "logged_in");
    // Mallory is kicked, his client closed: game 0 keeps two bound clients.
    EXPECT_EQ(games.items[0]["clients_bound"].number, 2);
    EXPECT_EQ(games.items[1]["clients_bound"].number, 1);
    EXPECT_GT(games.items[0]["commands"]["sent"].number, 0);
    const Json* a = find_by(games.items[0]["players"], "name", "Alice");
    ASSERT_NE(a, nullptr) << json_reply.body;
    EXPECT_EQ((*a)["user_id"].number, alice.user_id);
    EXPECT_EQ((*a)["won_id"].number, 200001);
    EXPECT_EQ((*a)["client"].text, "bound");
    EXPECT_TRUE((*a)["checks_started"].boolean);
    EXPECT_EQ((*a)["last_check"]["result"].text, "passed");
    EXPECT_EQ((*a)["address"].text, alice.address);
    const Json* h = find_by(games.items[0]["players"], "name", HOSTILE_NAME);
    ASSERT_NE(h, nullptr) << json_reply.body;
    EXPECT_EQ((*h)["client"].text, "bound");
    ASSERT_NE(find_by(games.items[1]["players"], "name", "Bob"), nullptr);
    const Json& decisions = doc["decisions"];
    const Json* banned = find_by(decisions, "what", "banned_failed_check");
    ASSERT_NE(banned, nullptr) << json_reply.body;
    EXPECT_EQ((*banned)["player"].text, "Mallory");
    EXPECT_EQ((*banned)["game"].text, game0);
    EXPECT_EQ((*banned)["minutes"].number, 5);
    // Mallory, kicked, is still listed by the double: he is banned for no client too.
    const Json* no_client = nullptr;
    for (const Json& d : decisions.items)
        if (d["what"].text == "banned_no_client" && d["player"].text == "Nobody") no_client = &d;
    ASSERT_NE(no_client, nullptr) << json_reply.body;
    EXPECT_EQ((*no_client)["game"].text, game1);
    EXPECT_EQ((*no_client)["won_id"].number, 200005);
    EXPECT_NE(find_by(decisions, "player", HOSTILE_NAME), nullptr);
    // Newest first.
    ASSERT_GE(decisions.items.size(), 4u);
    EXPECT_GE(decisions.items.front()["time"].text, decisions.items.back()["time"].text);
    EXPECT_GE(doc["loop"]["passes"].number, 1);
    EXPECT_GT(doc["loop"]["cpu_per_pass_seconds"].number, 0);
    EXPECT_LT(doc["loop"]["cpu_per_pass_seconds"].number, 0.06);

    // ---- /metrics ----
    HttpReply metrics = status_get(status_port, "/metrics");
    ASSERT_EQ(metrics.status, 200);
    EXPECT_NE(metrics.head.find("text/plain; version=0.0.4"), std::string::npos);
    EXPECT_EQ(metrics_value(metrics.body, "korvane_game_clients_bound{game=\"" + game0 + "\"}"),
              "2");
    EXPECT_EQ(metrics_value(metrics.body, "korvane_game_clients_bound{game=\"" + game1 + "\"}"),
              "1");
    const std::string at0 = "{game=\"" + game0 + "\"";
    const std::string at1 = "{game=\"" + game1 + "\"";
    EXPECT_EQ(metrics_value(metrics.body, "korvane_bans_total" + at0 + ",reason=\"failed_check\"}"),
              "1");
    EXPECT_EQ(metrics_value(metrics.body, "korvane_bans_total" + at1 + ",reason=\"failed_check\"}"),
              "0");
    // Nobody is banned again at every pass while the game lists him.
    const std::string no_client_bans =
        metrics_value(metrics.body, "korvane_bans_total" + at1 + ",reason=\"no_client\"}");
    EXPECT_NE(no_client_bans, "0");
    EXPECT_NE(no_client_bans, "");
    EXPECT_EQ(
        metrics_value(metrics.body, "korvane_bans_total" + at0 + ",reason=\"modified_file\"}"),
        "0");
    EXPECT_EQ(metrics_value(metrics.body, "korvane_kicks_total" + at0 + ",reason=\"failed_check\"}"),
              "1");
    EXPECT_EQ(metrics_value(metrics.body, "korvane_handshakes_total{result=\"bound\"}"), "4");
    EXPECT_EQ(metrics_value(metrics.body, "korvane_checks_total" + at0 + ",result=\"passed\"}"), "2");
    EXPECT_EQ(metrics_value(metrics.body, "korvane_checks_total" + at1 + ",result=\"passed\"}"), "1");
    EXPECT_EQ(metrics_value(metrics.body, "korvane_authentications_total" + at1 + "}"), "1");
    EXPECT_EQ(metrics_value(metrics.body,
                            "korvane_game_link_state{game=\"" + game0 + "\",state=\"logged_in\"}"),
              "1");
    EXPECT_EQ(metrics_value(metrics.body, "korvane_up{phase=\"enforcing\"}"), "1");
    EXPECT_EQ(metrics_value(metrics.body, "korvane_up{phase=\"starting\"}"), "0");
    EXPECT_EQ(metrics_value(metrics.body, "korvane_game_info" + at0 + ",name=\"Alpha\"}"), "1");
    EXPECT_EQ(metrics_value(metrics.body,
                            "korvane_build_info{version=\"1014\",update_server=\"127.0.0.1:" +
                                std::to_string(w->settings.http_port) + "\",client_port=\"" +
                                std::to_string(w->settings.client_port) +
                                "\",publisher_key=\"built_in\"}"),
              "1");
    EXPECT_NE(metrics_value(metrics.body, "korvane_update_last_attempt_time_seconds"), "0");
    EXPECT_NE(metrics_value(metrics.body, "korvane_process_resident_memory_bytes"), "0");
    // Wine's handle count of a process is always 0; Windows and Linux count.
    if (!external_server_is_windows()) {
        EXPECT_NE(metrics_value(metrics.body, "korvane_process_open_fds"), "0");
    }
    EXPECT_EQ(metrics_value(metrics.body, "korvane_update_checks_total{result=\"ok\"}").empty(),
              false);
    write_file("metrics.txt", metrics.body);
    if (program_present("promtool")) {
        int code = 0;
        std::string out = run_command("promtool check metrics < metrics.txt 2>&1", &code);
        EXPECT_EQ(code, 0) << out;
    } else {
        ADD_FAILURE() << "promtool is absent (Debian's prometheus package): the metrics were not "
                         "checked by a real parser";
    }

    // ---- the password and the keys never appear ----
    HttpReply page = status_get(status_port, "/");
    ASSERT_EQ(page.status, 200);
    for (const std::string* body : {&page.body, &json_reply.body, &metrics.body}) {
        EXPECT_EQ(body->find("e2e-rcon-"), std::string::npos);
        EXPECT_EQ(body->find(std::string(w->settings.publisher_key_hex).substr(16)),
                  std::string::npos);
    }
    EXPECT_NE(page.body.find("<meta http-equiv=\"refresh\" content=\"5\">"), std::string::npos);
    EXPECT_NE(page.body.find("<svg id=\"hour-events\""), std::string::npos);
    EXPECT_NE(page.body.find("<svg id=\"hour-cpu\""), std::string::npos);
    EXPECT_NE(page.body.find("Alpha (" + game0 + ")"), std::string::npos);
    EXPECT_NE(page.body.find("<ul id=\"summary\">"), std::string::npos);
    EXPECT_EQ(page.body.find("<script"), std::string::npos);
    EXPECT_EQ(page.body.find("http://"), std::string::npos) << "no external resources";

    // ---- a person's browser ----
    if (!program_present("chromium")) {
        GTEST_SKIP() << "chromium is absent (Debian's chromium package): the page was not loaded "
                        "in a browser";
    }
    const std::string url = "http://127.0.0.1:" + std::to_string(status_port) + "/";
    const std::string profile = scene.dir.path + "/chromium-profile";
    std::filesystem::create_directories(profile);
    int code = 0;
    std::string dom = run_command(chromium_command(profile, "--dump-dom", url), &code);
    ASSERT_EQ(code, 0) << dom;
    for (const char* name : {"Alice", "Mallory", "Bob", "Nobody"})
        EXPECT_NE(dom.find(name), std::string::npos) << name << "\n" << dom;
    EXPECT_NE(dom.find(game0), std::string::npos);
    EXPECT_NE(dom.find(game1), std::string::npos);
    // The hostile name is text: serialised back with its entities, never an element.
    EXPECT_NE(dom.find("&lt;img src=x onerror=alert(1)&gt;"), std::string::npos) << dom;
    EXPECT_EQ(dom.find("<img"), std::string::npos) << dom;
    EXPECT_NE(dom.find("banned: failed check"), std::string::npos);
    EXPECT_NE(dom.find("banned: no client for 1 minute(s)"), std::string::npos);
    const std::string shot = artefact_dir() + "/status-page.png";
    std::filesystem::remove(shot);
    std::string profile2 = scene.dir.path + "/chromium-profile-shot";
    std::filesystem::create_directories(profile2);
    run_command(chromium_command(profile2, "--window-size=1400,2400 --screenshot=" + shot, url),
                &code);
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(std::filesystem::exists(shot)) << shot;
}

// The listener's limits and answers: a ninth connection takes the slot of
// the oldest that has sent no whole request, silent ones go after 2 s (no
// request line) or 5 s (no whole head), 405, 404, 400, 431 and HEAD; a Host
// the page does not know is refused. The page listens on every address
// here, which startup warns about.
TEST(Scenario, StatusListenerLimitsAndRefusals) {
    E2eScene scene;
    E2eWorld* w = &scene.guard.world;
    ASSERT_TRUE(e2e_world_open_plain(w, 1, 4, {e2e_veteran(0)}));
    const uint16_t status_port = free_tcp_port();
    const std::string port_text = std::to_string(status_port);
    write_file("korvanesv.cfg",
               "status 0.0.0.0:" + port_text + " stats.example.org\n" + e2e_game_section(w, 0));
    ASSERT_TRUE(e2e_server_ready(w)) << log_capture_text();
    EXPECT_TRUE(log_capture_contains("Status: Warning: the page listens on 0.0.0.0:" + port_text +
                                     ", which other machines may reach"))
        << log_capture_text();

    NetAddress to = {0x7F000001, status_port};
    std::vector<SocketHandle> held;
    for (int i = 0; i < 8; i++) {
        held.push_back(tcp_connect(&to, 2000));
        ASSERT_NE(held.back(), INVALID_SOCKET_HANDLE);
        // The first has sent its request line: only its head is missing.
        if (i == 0) net_send(held[0], "GET / HTTP/1.1\r\n", 16);
        e2e_pass(100);
    }
    const uint32_t since = tick_ms();
    HttpReply ninth = status_get(status_port, "/");
    EXPECT_EQ(ninth.status, 200) << "a ninth connection takes the oldest waiting one's slot";
    auto closed_within = [&](SocketHandle s, uint32_t server_ms) {
        uint8_t readable = 0;
        char byte;
        const uint32_t from = tick_ms();
        while (tick_ms() - from < server_ms) {
            if (net_poll(&s, 1, &readable, nullptr, 20) > 0 && readable) return net_recv(s, &byte, 1) <= 0;
        }
        return false;
    };
    EXPECT_TRUE(closed_within(held[0], 100)) << "the oldest was closed for the newcomer";
    // The silent ones go at 2 s, the one with its request line at 5 s.
    for (size_t i = 1; i < held.size(); i++) EXPECT_TRUE(closed_within(held[i], 4000)) << i;
    EXPECT_LT(tick_ms() - since, 3000u);
    for (SocketHandle s : held) net_close(s);
    held.clear();

    // Eight connections that drip their heads a byte at a time cannot keep
    // the administrator from his page.
    std::vector<SocketHandle> drips;
    for (int i = 0; i < 8; i++) {
        drips.push_back(tcp_connect(&to, 2000));
        ASSERT_NE(drips.back(), INVALID_SOCKET_HANDLE);
        net_send(drips.back(), "GET / HTTP/1.1\r\n", 16);
    }
    int answered = 0;
    for (int round = 0; round < 10; round++) {
        for (SocketHandle s : drips) net_send(s, "X", 1);
        if (status_get(status_port, "/metrics").status == 200) answered++;
        // The attacker reconnects what was closed.
        for (SocketHandle& s : drips) {
            uint8_t readable = 0;
            char byte;
            if (net_poll(&s, 1, &readable, nullptr, 0) > 0 && readable && net_recv(s, &byte, 1) <= 0) {
                net_close(s);
                s = tcp_connect(&to, 2000);
                if (s != INVALID_SOCKET_HANDLE) net_send(s, "GET / HTTP/1.1\r\n", 16);
            }
        }
    }
    EXPECT_EQ(answered, 10);
    for (SocketHandle s : drips)
        if (s != INVALID_SOCKET_HANDLE) net_close(s);

    struct Case {
        std::string request;
        int status;
    };
    const Case cases[] = {
        {"POST /metrics HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", 405},
        {"GET /nope HTTP/1.1\r\n\r\n", 404},
        {"GET /status.json/../../etc HTTP/1.1\r\n\r\n", 404},
        {"\x16\x03\x01 hello\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nX: " + std::string(5000, 'a'), 431},
        {"GET / HTTP/1.1\r\nHost: 127.0.0.1:" + port_text + "\r\n\r\n", 200},
        {"GET / HTTP/1.1\r\nHost: localhost:" + port_text + "\r\n\r\n", 200},
        {"GET / HTTP/1.1\r\nHost: stats.example.org\r\n\r\n", 200},
        // A page elsewhere that rebound its own name to this address.
        {"GET /status.json HTTP/1.1\r\nHost: rebind.attacker.example:" + port_text + "\r\n\r\n",
         400},
        {"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: attacker.example\r\n\r\n", 400},
    };
    for (const Case& c : cases) {
        HttpReply r = status_http(status_port, c.request);
        EXPECT_EQ(r.status, c.status) << c.request.substr(0, 60) << "\n" << r.head;
        EXPECT_NE(r.head.find("Connection: close"), std::string::npos);
        if (c.status == 400 && c.request.find("attacker") != std::string::npos) {
            EXPECT_NE(r.body.find("Unknown Host"), std::string::npos) << r.body;
            EXPECT_EQ(r.body.find("players"), std::string::npos) << r.body;
        }
    }
    HttpReply post = status_http(status_port, "PUT / HTTP/1.1\r\n\r\n");
    EXPECT_NE(post.head.find("Allow: GET, HEAD"), std::string::npos);
    HttpReply head = status_http(status_port, "HEAD /metrics HTTP/1.1\r\n\r\n");
    EXPECT_EQ(head.status, 200);
    EXPECT_TRUE(head.body.empty());
    EXPECT_NE(head.head.find("Content-Length: "), std::string::npos);
    EXPECT_EQ(head.head.find("Content-Length: 0\r"), std::string::npos);
    // Still answering after all of that.
    EXPECT_EQ(status_get(status_port, "/status.json").status, 200);
}

// The update server answers nothing useful at startup: the page answers
// within a second of the listener's opening all the same, says that nothing
// is enforced and why, and /metrics says starting; once the update server
// answers, the server enforces and says so.
TEST(Scenario, StatusPageAnswersWhileStartupWaitsForTheUpdateServer) {
    E2eScene scene;
    E2eWorld* w = &scene.guard.world;
    ASSERT_TRUE(e2e_world_open_plain(w, 1, 20, {e2e_veteran(0)}));
    update_double_route(w->updates, "/update.php", "", UPDATE_FAULT_NOT_FOUND);
    const uint16_t status_port = free_tcp_port();
    write_file("korvanesv.cfg", "status 127.0.0.1:" + std::to_string(status_port) + "\n" +
                                    e2e_game_section(w, 0, "name Front\n"));
    e2e_server_start(w);
    ASSERT_TRUE(e2e_wait_log("Status page at", 30000)) << log_capture_text();
    const uint32_t opened_at = tick_ms();
    HttpReply first = status_get(status_port, "/metrics");
    ASSERT_EQ(first.status, 200) << first.head;
    EXPECT_LT(tick_ms() - opened_at, 1000u);
    EXPECT_EQ(metrics_value(first.body, "korvane_up{phase=\"starting\"}"), "1");
    EXPECT_EQ(metrics_value(first.body, "korvane_up{phase=\"enforcing\"}"), "0");

    ASSERT_TRUE(e2e_wait_log("Error: Could not get mastertime, retrying in 5 minutes...\n", 60000))
        << log_capture_text();
    HttpReply json_reply = status_get(status_port, "/status.json");
    ASSERT_EQ(json_reply.status, 200);
    Json doc;
    std::string error;
    ASSERT_TRUE(json_parse(json_reply.body, &doc, &error)) << error << "\n" << json_reply.body;
    EXPECT_EQ(doc["server"]["phase"].text, "starting");
    const Json& wait = doc["server"]["startup_wait"];
    EXPECT_EQ(wait["for"].text, "update_server_time");
    EXPECT_GE(wait["tries"].number, 1);
    EXPECT_EQ(wait["last_error"]["code"].number, 5);
    EXPECT_NE(wait["last_error"]["meaning"].text.find("status 404 from 127.0.0.1:"),
              std::string::npos)
        << json_reply.body;
    EXPECT_EQ(doc["games"].items.at(0)["name"].text, "Front");
    HttpReply page = status_get(status_port, "/");
    ASSERT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("<li class=\"bad\">Starting: waiting for the update server&#39;s "
                             "time since "),
              std::string::npos)
        << page.body.substr(0, 3000);
    EXPECT_NE(page.body.find("1 try, last error #5 (status 404 from"), std::string::npos);
    EXPECT_NE(page.body.find("Nothing is enforced yet."), std::string::npos);
    HttpReply metrics = status_get(status_port, "/metrics");
    EXPECT_EQ(metrics_value(metrics.body, "korvane_startup_wait_tries"), "1");
    EXPECT_EQ(metrics_value(metrics.body, "korvane_update_last_result"), "5");

    // The update server comes back: startup ends at its next try.
    update_double_set_list(w->updates, "time=3600000\n");
    ASSERT_TRUE(e2e_wait_ready(w, 400000)) << log_capture_text();
    ASSERT_TRUE(e2e_wait_until(10000, [&] {
        return metrics_value(status_get(status_port, "/metrics").body,
                             "korvane_up{phase=\"enforcing\"}") == "1";
    }));
    ASSERT_TRUE(e2e_wait_until(20000, [&] {
        return status_get(status_port, "/").body.find("<li class=\"ok\">All well: enforcing on 1 "
                                                     "game(s)") != std::string::npos;
    })) << status_get(status_port, "/").body.substr(0, 3000);
    EXPECT_EQ(e2e_server_stop(w), 3);
}

// Without the line no status port is opened.
TEST(Scenario, NoStatusLineOpensNoPort) {
    E2eScene scene;
    E2eWorld* w = &scene.guard.world;
    ASSERT_TRUE(e2e_world_open_plain(w, 1, 20, {e2e_veteran(0)}));
    const int before = listening_sockets();
    ASSERT_TRUE(e2e_server_ready(w)) << log_capture_text();
    EXPECT_FALSE(log_capture_contains("Status page at"));
    // The server of this process listens on its client port alone.
    if (!w->external && before >= 0) {
        EXPECT_EQ(listening_sockets(), before + 1);
    }
}

// A bad status line stops startup with its line shown.
TEST(Scenario, BadStatusLineIsAConfigurationError) {
    E2eScene scene;
    E2eWorld* w = &scene.guard.world;
    ASSERT_TRUE(e2e_world_open_plain(w, 1, 20, {e2e_veteran(0)}));
    write_file("korvanesv.cfg", "status localhost\n" + e2e_game_section(w, 0));
    e2e_server_start(w);
    // Through Wine the first start takes several seconds of real time.
    ASSERT_TRUE(e2e_wait_log("Error: Bad status line", 600000)) << log_capture_text();
    if (w->external) e2e_pass(20000);  // the child's own end, before it is stopped
    ASSERT_TRUE(e2e_wait_until(30000, [&] { return w->server_ended.load() || w->external; }));
    EXPECT_EQ(e2e_server_stop(w), 2);
    EXPECT_TRUE(log_capture_contains(
        "Error: Bad status line on line 1 [status localhost]: expected ADDRESS:PORT, as in status "
        "127.0.0.1:27061\n"))
        << log_capture_text();
}
#endif
