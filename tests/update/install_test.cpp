// Download of patches and the install of server modules: written to
// "korvanesv.tmp" only with a matching checksum and a valid publisher
// signature; every refusal path.
#include <filesystem>
#if !defined(_WIN32)
#include <unistd.h>  // symlink
#endif

#include <string>
#include <thread>

#include "update/updater_fixture.h"
#include "sim/server_module_fixture.h"

namespace {

// Fills n bytes with a pattern that steps by 7 from 3: 3, 10, 17 and so on, cut to one byte. As 7
// is odd, 256 bytes in a row hold every byte value once, NUL included, so a copy that stopped at a
// zero or shifted by a byte would not compare equal. The data begins with neither an ELF nor a PE
// mark, which a refusal case below relies on.
std::string module_data(size_t n) {
    std::string data(n, '\0');
    for (size_t i = 0; i < n; i++) data[i] = static_cast<char>(i * 7 + 3);
    return data;
}

// A text shorter than start compares unequal, so an empty log never matches. Used where a message
// goes on with something the test does not fix, such as the port of the local test server.
bool starts_with(const std::string& text, const std::string& start) {
    return text.compare(0, start.size(), start) == 0;
}

// True for anything stat can reach, a directory too. A symbolic link is followed, so the answer is
// about its target.
bool file_exists(const char* name) {
    struct stat st;
    return stat(name, &st) == 0;
}

}  // namespace

// Each case breaks one property of an otherwise good body and expects exactly one log line, with
// nothing held in the record afterwards.
TEST_F(UpdaterTest, DownloadRefusals) {
    std::string good = make_patch_body(1015, module_data(100));
    std::string bad_signature = good;
    // This is the mark at the start of the patch header, not the publisher's signature, which is
    // fetched from its own page and checked only at install.
    bad_signature[0] = 'k';
    std::string bad_size = good;
    // The body keeps its length and only a header byte changes, so the size the header gives no
    // longer agrees with the bytes received.
    bad_size[9] = 99;
    struct Case {
        const char* name;
        std::string body;
        bool server_record;
        const char* message;
    };
    const Case cases[] = {
        {"short body", good.substr(0, 12), false, "Error receiving update /p. Patch too short\n"},
        {"bad signature", bad_signature, true, "Error receiving update /p. Signature mismatch\n"},
        {"size mismatch", bad_size, true, "Error receiving update /p. Filesize mismatch\n"},
        {"module under 64 bytes", make_patch_body(1015, module_data(63)), true,
         "Error receiving update /p. Patch too short\n"},
    };
    for (const Case& c : cases) {
        update_double_route(server, "/p", c.body);
        // The 64 byte minimum belongs to the server record: the next test downloads a client patch
        // with no data at all into the client record and succeeds.
        PatchDownload* record = c.server_record ? &state->server_download : &state->client_download;
        log_capture_clear();
        EXPECT_FALSE(download_patch(state, "127.0.0.1", "/p", record)) << c.name;
        EXPECT_FALSE(download_held(record)) << c.name;
        // The whole log is compared, so a refused body must not cause further lines, for example
        // from fetching a checksum.
        EXPECT_EQ(log_capture_text(), c.message) << c.name;
    }
    update_double_route(server, "/p", "", UPDATE_FAULT_NOT_FOUND);
    log_capture_clear();
    EXPECT_FALSE(download_patch(state, "127.0.0.1", "/p", &state->client_download));
    // Only the beginning is compared because the port follows the address.
    EXPECT_TRUE(starts_with(log_capture_text(),
                            "Error receiving update /p. Error code #5 (status 404 from 127.0.0.1:"))
        << log_capture_text();
}

// Covers both ends of the size range: no data after the header, and a body that fills the buffer
// to its last byte.
TEST_F(UpdaterTest, DownloadOfAnEmptyClientPatchAndOfAFullBuffer) {
    update_double_route(server, "/empty", make_patch_body(3, ""));
    ASSERT_TRUE(download_patch(state, "127.0.0.1", "/empty", &state->client_download));
    EXPECT_EQ(state->client_download.size, 0u);

    // A server module fills up to 4 MiB (the real library is about 1.5 MB),
    // a client patch up to 200000 bytes; a byte more is refused.
    struct Case {
        PatchDownload* record;
        uint32_t capacity;
    };
    for (const Case& c : {Case{&state->server_download, SERVER_MODULE_CAPACITY},
                          Case{&state->client_download, PATCH_CAPACITY}}) {
        SCOPED_TRACE(c.capacity);
        // The capacity counts header and data together, so the data is shorter than the buffer by
        // the header and the whole body is exactly c.capacity bytes.
        std::string big = module_data(c.capacity - PATCH_HEADER_SIZE);
        update_double_route(server, "/big", make_patch_body(1015, big));
        ASSERT_TRUE(download_patch(state, "127.0.0.1", "/big", c.record));
        ASSERT_EQ(c.record->size, big.size());
        EXPECT_EQ(std::string(reinterpret_cast<char*>(c.record->data), big.size()), big);

        // One byte more than fits: for the client record the Content-Length is 200001 against
        // 200000. The message quotes that length, so the refusal rests on the announced size.
        update_double_route(server, "/big", make_patch_body(1015, big + "x"));
        log_capture_clear();
        EXPECT_FALSE(download_patch(state, "127.0.0.1", "/big", c.record));
        EXPECT_TRUE(starts_with(log_capture_text(),
                                "Error receiving update /big. Error code #6 (Content-Length " +
                                    std::to_string(c.capacity + 1) + " from 127.0.0.1:"))
            << log_capture_text();
    }
}

struct InstallTest : UpdaterTest {
    // The module served by the double. A test that needs another one must assign it before
    // ready_module, which publishes whatever is here at that moment.
    std::string data = test_server_module(1015, 1000);

    // Publishes the module, with checksum replaced by the given reply, and
    // downloads it as the update thread would (its proof with it).
    void ready_module(uint16_t version, uint32_t not_before = 0,
                      const UpdateRoute* checksum = nullptr) {
        // Publishing sets up the module together with its checksum and signature pages. A
        // replacement reply therefore has to be set after this call, and before the download,
        // which fetches both pages.
        update_double_publish_module(server, "/sv.bin", version, data, &publisher);
        if (checksum)
            update_double_set_route(server, "/checksum2.php?sv=" + std::to_string(version),
                                    *checksum);
        ASSERT_TRUE(download_patch(state, "127.0.0.1", "/sv.bin", &state->server_download));
        // Changed in the record after the download, so the bytes that were served and signed stay
        // as they were.
        state->server_download.header.not_before = not_before;
        // Drops the lines of the download, so that a test sees only what the install step logs.
        log_capture_clear();
    }
    // Counts everything the server has been asked so far. Tests take the number before a step and
    // compare the difference.
    size_t requests() { return update_double_requests(server).size(); }
};

// The plain successful path: the return value 1 means one install was done, the record is
// released, and the log holds exactly the two lines.
TEST_F(InstallTest, VerifiedModuleIsWrittenByteForByte) {
    ready_module(1015);
    EXPECT_EQ(install_pending(state), 1);
    EXPECT_EQ(read_file("korvanesv.tmp"), data);
    EXPECT_FALSE(download_held(&state->server_download));
    EXPECT_EQ(
        log_capture_lines(),
        (std::vector<std::string>{"Going to install server update, verifying checksum\n",
                                  "Server patch was successfully installed [version: 1015]\n"}));
    auto requests = update_double_requests(server);
    // The download asks for the checksum first and the signature second, and the install adds no
    // request after them.
    EXPECT_EQ(requests[requests.size() - 2], module_page_request("/checksum2.php", 1015));
    EXPECT_EQ(requests.back(), module_page_request("/signature.php", 1015));
}

// A module the size of the real Windows library is verified and installed.
TEST_F(InstallTest, ModuleOfOneAndAHalfMegabytesIsInstalled) {
    // Set before ready_module, so that this size is published, signed and downloaded.
    data = test_server_module(1015, 1500000);
    ready_module(1015);
    EXPECT_EQ(install_pending(state), 1);
    EXPECT_EQ(read_file("korvanesv.tmp"), data);
}

// A module not newer than the running server, or of a version refused
// before, is stopped after its header: nothing more of it is received, no
// proof fetched, and each offer is said once however often it comes.
TEST_F(InstallTest, ModuleNotNewerOrRefusedIsNotDownloaded) {
    write_file(REFUSED_MODULES_FILE, "1016 - an earlier refusal\n");
    // The refusal list is read when an updater is created. The fixture's state existed before the
    // file was written, so a new one is needed to know about 1016.
    UpdaterState* fresh = updater_create(&now, &clock_offset, &settings);
    struct Case {
        uint16_t version;
        const char* line;
    };
    const Case cases[] = {
        {1014, "Server update version 1014 is not newer than the running 1014: not downloaded\n"},
        {1013, "Server update version 1013 is not newer than the running 1014: not downloaded\n"},
        {1016, "Server update version 1016 was refused by this server before: not downloaded\n"},
    };
    for (const Case& c : cases) {
        data = test_server_module(c.version, 1000000);
        update_double_publish_module(server, "/sv.bin", c.version, data, &publisher);
        log_capture_clear();
        size_t before = requests();
        // Two offers of the same version add two requests, one for the module each time, but a
        // single log line.
        for (int round = 0; round < 2; round++)
            EXPECT_FALSE(download_patch(fresh, "127.0.0.1", "/sv.bin", &fresh->server_download)) << c.version;
        EXPECT_EQ(requests(), before + 2) << "no checksum or signature page";
        EXPECT_EQ(log_capture_text(), c.line);
        EXPECT_FALSE(download_held(&fresh->server_download));
        // With nothing held the install step has nothing to do and returns 0.
        EXPECT_EQ(install_pending(fresh), 0);
        EXPECT_FALSE(file_exists("korvanesv.tmp"));
    }
    updater_destroy(fresh);
}

// A signed module that cannot run on this server is refused once and for
// all: one line, korvanesv.refused names it with its digest, and a later
// offer of that version is not downloaded again.
TEST_F(InstallTest, SignedModuleThatCannotRunHereIsRefusedForGood) {
    std::string no_marker = test_server_module(1015);
    no_marker.resize(no_marker.size() - 5);  // "1015" and its NUL gone
    struct Case {
        const char* what;
        std::string module;
        const char* refusal;
    };
    const Case cases[] = {
        {"random bytes", module_data(4096), "neither an ELF nor a PE file [module: no library"},
        {"another version's library", test_server_module(1014, 100), "its library is version 1014 [module: "},
        {"no version marker", no_marker, "carries no version marker [module: "},
    };
    // Each round uses the next version, 1015, 1016, then 1017, because the one before is on the
    // refusal list by then and would not be downloaded. In the second round the header says 1016
    // while the library inside is version 1014.
    uint16_t version = 1015;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        data = c.module;
        ready_module(version);
        EXPECT_EQ(install_pending(state), 0);
        EXPECT_FALSE(file_exists("korvanesv.tmp"));
        // The record is emptied here, unlike after a checksum or signature failure, where the
        // module is kept for another try: no later proof could make this module run.
        EXPECT_FALSE(download_held(&state->server_download));
        const std::string line = log_capture_lines().back();
        EXPECT_TRUE(starts_with(line, "Server patch [version: " + std::to_string(version) + "] refused: " +
                                          c.refusal))
            << line;
        const std::string refused = read_file(REFUSED_MODULES_FILE);
        EXPECT_NE(refused.find(std::to_string(version) + " "), std::string::npos) << refused;
        // Offered again: stopped after its header.
        log_capture_clear();
        // The refusal works at once in the running updater, without a restart to read the file
        // again.
        EXPECT_FALSE(download_patch(state, "127.0.0.1", "/sv.bin", &state->server_download));
        EXPECT_EQ(log_capture_text(), "Server update version " + std::to_string(version) +
                                          " was refused by this server before: not downloaded\n");
        version++;
    }
    // Each refusal with the SHA-256 of the module's data.
    RefusedModules record;
    refused_modules_read(&record, REFUSED_MODULES_FILE);
    ASSERT_EQ(record.count, 3u);
    char digest[REFUSED_DIGEST_SIZE];
    // The digest is taken over the module alone, without the patch header. The entries keep the
    // order of refusal, so entry 0 is the module of the first case.
    refused_module_digest(digest, reinterpret_cast<const uint8_t*>(cases[0].module.data()), cases[0].module.size());
    EXPECT_STREQ(record.entries[0].digest, digest);
}

// The next start proves a self-update: a server still older than the
// module it installed refuses that version, once.
TEST_F(InstallTest, ServerStillOlderThanItsInstalledModuleRefusesIt) {
    ready_module(1015);
    ASSERT_EQ(install_pending(state), 1);
    // The install leaves this file behind for the next start, which compares the version named in
    // it with the version that is running.
    ASSERT_TRUE(file_exists(INSTALLED_MODULE_FILE));
    log_capture_clear();
    UpdaterState* restarted = updater_create(&now, &clock_offset, &settings);  // still 1014
    EXPECT_EQ(log_capture_text(),
              "Server patch [version: 1015] refused: the server still runs version 1014 after installing it. "
              "It will not be downloaded again.\n");
    // The file is used up by this start, so a further start does not judge the same install again.
    EXPECT_FALSE(file_exists(INSTALLED_MODULE_FILE));
    EXPECT_TRUE(refused_modules_has(&restarted->refused, 1015));
    updater_destroy(restarted);
    // A start of the installed version confirms it and refuses nothing.
    write_file(INSTALLED_MODULE_FILE, "1016 - installed\n");
    // A copy, so that the fixture's settings stay at the older version.
    ServerSettings newer = settings;
    newer.server_version = 1016;
    log_capture_clear();
    UpdaterState* updated = updater_create(&now, &clock_offset, &newer);
    EXPECT_EQ(log_capture_text(), "");
    EXPECT_FALSE(file_exists(INSTALLED_MODULE_FILE));
    EXPECT_FALSE(refused_modules_has(&updated->refused, 1016));
    updater_destroy(updated);
}

// A module with a start time is held in silence until the clock has passed it: at 29999 nothing is
// logged or released, at 30001 it installs.
TEST_F(InstallTest, ModuleNotYetDueIsLeftAlone) {
    ready_module(1015, 30000);
    now.store(29999);
    EXPECT_EQ(install_pending(state), 0);
    EXPECT_TRUE(download_held(&state->server_download));
    EXPECT_EQ(log_capture_text(), "");
    now.store(30001);
    EXPECT_EQ(install_pending(state), 1);
}

TEST_F(InstallTest, ChecksumMismatchWaitsTenMinutesThenIsFetchedAgain) {
    std::string checksum = module_checksum_bytes(data);
    UpdateRoute wrong{checksum};
    // Flips one bit in the last of the sixteen digest bytes, so a comparison that ended earlier
    // would accept the module.
    wrong.body[15] ^= 1;
    ready_module(1015, 0, &wrong);
    now.store(50000);
    size_t before = requests();
    EXPECT_EQ(install_pending(state), 0);
    EXPECT_EQ(log_capture_lines().back(), "Patch checksum mismatch. Skipping install.");
    EXPECT_TRUE(download_held(&state->server_download));
    // The delay counts from the moment the mismatch was found, here 50000, not from the download.
    EXPECT_EQ(state->server_download.retry_at, 50000u + CHECKSUM_MISMATCH_DELAY_MS);
    EXPECT_FALSE(file_exists("korvanesv.tmp"));

    // Ten minutes later the update thread fetches the checksum again; bytes
    // after the sixteenth are ignored. The install step itself never fetches.
    update_double_route(server, "/checksum2.php?sv=1015", checksum + "anything after the digest");
    // The correct checksum is already on the server, but the retry time has not come, so this call
    // fetches nothing and the install still returns 0.
    refresh_patch_proof(state);
    EXPECT_EQ(install_pending(state), 0);
    now.store(50000 + CHECKSUM_MISMATCH_DELAY_MS);
    // The time has come, yet the install step alone changes nothing: it goes by the proof last
    // fetched, and that one did not match.
    EXPECT_EQ(install_pending(state), 0);
    EXPECT_EQ(requests(), before);
    refresh_patch_proof(state);
    // Both pages are fetched again although only the checksum was wrong.
    EXPECT_EQ(requests(), before + 2);  // checksum and signature
    EXPECT_EQ(install_pending(state), 1);
    EXPECT_EQ(read_file("korvanesv.tmp"), data);
}

TEST_F(InstallTest, ChecksumServerDownRetriesFourTimesThenWaitsFiveMinutes) {
    UpdateRoute down{"", UPDATE_FAULT_NOT_FOUND};
    // Done without ready_module, which would clear the log that holds the retry lines of the
    // download.
    update_double_publish_module(server, "/sv.bin", 1015, data, &publisher);
    update_double_set_route(server, "/checksum2.php?sv=1015", down);
    // The download still succeeds and keeps the module: a missing checksum only postpones the
    // install.
    ASSERT_TRUE(download_patch(state, "127.0.0.1", "/sv.bin", &state->server_download));
    EXPECT_EQ(
        log_count("Could not recieve checksum data, retrying... Error ID #5 (connection failed)"),
        4u);
    EXPECT_EQ(log_capture_lines().back(),
              "Could not recieve checksum data. Error ID #5 (connection failed)");
    size_t before = requests();
    log_capture_clear();
    EXPECT_EQ(install_pending(state), 0);  // nothing to compare yet
    // Exactly five minutes after the failure at 10000 is still too early; one millisecond later
    // the pages are asked again.
    now.store(10000u + CHECKSUM_UNAVAILABLE_DELAY_MS);
    refresh_patch_proof(state);  // not past five minutes yet
    EXPECT_EQ(install_pending(state), 0);
    EXPECT_EQ(requests(), before);
    EXPECT_EQ(log_capture_text(), "");
    now.store(10001u + CHECKSUM_UNAVAILABLE_DELAY_MS);
    refresh_patch_proof(state);
    // Five requests are the first try and its four retries. The signature is not asked for while
    // there is no checksum.
    EXPECT_EQ(requests(), before + 5);
    // Published at last: compared and installed on the next pass.
    update_double_publish_module(server, "/sv.bin", 1015, data, &publisher);
    // The second failure happened at 10001 plus the delay, so the next fetch is due only after one
    // more full delay has passed from there.
    now.store(10002u + 2 * CHECKSUM_UNAVAILABLE_DELAY_MS);
    refresh_patch_proof(state);
    EXPECT_EQ(install_pending(state), 1);
}

// The clock is a 32-bit count of milliseconds, so a retry time can be a smaller number than the
// current time. Due times must be compared by difference, not by size.
TEST_F(InstallTest, RetryTimesHoldAcrossTheClockWrap) {
    // 80 s before the wrap: a mismatch's ten minutes end past it.
    const uint32_t start = 4294967296u - 80000u;
    std::string checksum = module_checksum_bytes(data);
    UpdateRoute wrong{checksum};
    wrong.body[0] ^= 1;
    ready_module(1015, 0, &wrong);
    now.store(start);
    EXPECT_EQ(install_pending(state), 0);
    // Ten minutes are 600000 ms, of which 80000 go up to the wrap, so the stored time is 520000.
    EXPECT_EQ(state->server_download.retry_at, start + CHECKSUM_MISMATCH_DELAY_MS);  // wrapped
    update_double_route(server, "/checksum2.php?sv=1015", checksum);
    size_t before = requests();
    // A plain "now >= retry_at" would be true here, 4294888296 against 520000, and would fetch far
    // too early. No request may be made yet.
    now.store(start + 1000);
    refresh_patch_proof(state);
    EXPECT_EQ(install_pending(state), 0);
    EXPECT_EQ(requests(), before);
    now.store(start + CHECKSUM_MISMATCH_DELAY_MS);
    refresh_patch_proof(state);
    EXPECT_EQ(install_pending(state), 1);
}

// The checksum is right in every case, so each refusal comes from the signature step. The module
// stays held and is put off by the same delay as after a checksum mismatch.
TEST_F(InstallTest, SignatureRefusals) {
    TestPublisher stranger;
    ASSERT_TRUE(test_publisher_generate(&stranger));
    // The signature is made over the header and the data as downloaded, with a purpose, server
    // module or client patch, mixed in. The same key and bytes under the other purpose must
    // therefore not pass.
    std::string good = test_publisher_sign_download(&publisher, PUBLISHER_SERVER_MODULE,
                                                    make_patch_body(1015, data));
    std::string flipped = good;
    flipped[40] ^= 0x10;
    struct Case {
        const char* name;
        UpdateRoute reply;
        std::string refusal;
    };
    const std::string invalid = "Patch signature invalid. Skipping install.";
    const Case cases[] = {
        {"missing",
         {"", UPDATE_FAULT_NOT_FOUND},
         "Patch signature could not be fetched. Error code #5 (status 404 from 127.0.0.1:" +
             std::to_string(update_double_port(server)) + "). Skipping install."},
        {"cut short",
         {"", UPDATE_FAULT_EARLY_CLOSE},
         "Patch signature could not be fetched. Error code #5 (127.0.0.1:" +
             std::to_string(update_double_port(server)) +
             " closed before the header ended). Skipping install."},
        {"someone else's",
         {test_publisher_sign_download(&stranger, PUBLISHER_SERVER_MODULE,
                                       make_patch_body(1015, data))},
         invalid},
        {"a client patch's signature of the same bytes",
         {test_publisher_sign_download(&publisher, PUBLISHER_CLIENT_PATCH,
                                       make_patch_body(1015, data))},
         invalid},
        {"one bit changed", {flipped}, invalid},
        {"one byte short", {good.substr(0, 63)}, invalid},
        {"one byte long", {good + "x"}, invalid},
    };
    for (const Case& c : cases) {
        // Restores the good pages in each round; only then is the signature page replaced by the
        // reply of the case.
        update_double_publish_module(server, "/sv.bin", 1015, data, &publisher);
        update_double_set_route(server, "/signature.php?sv=1015", c.reply);
        ASSERT_TRUE(download_patch(state, "127.0.0.1", "/sv.bin", &state->server_download));
        log_capture_clear();
        EXPECT_EQ(install_pending(state), 0) << c.name;
        EXPECT_EQ(log_capture_lines().back(), c.refusal) << c.name;
        EXPECT_TRUE(download_held(&state->server_download)) << c.name;
        EXPECT_EQ(state->server_download.retry_at, 10000u + CHECKSUM_MISMATCH_DELAY_MS);
        EXPECT_FALSE(file_exists("korvanesv.tmp")) << c.name;
    }
}

// The signature covers the whole download, far beyond the 65535 bytes an
// S-expression datum of libgcrypt can hold.
TEST_F(InstallTest, LargeSignedModuleIsInstalled) {
    data = test_server_module(1015, 150000);
    ready_module(1015);
    EXPECT_EQ(install_pending(state), 1);
    // Compared inside EXPECT_TRUE, so a failure does not print 150000 bytes.
    EXPECT_TRUE(read_file("korvanesv.tmp") == data);
    EXPECT_EQ(log_capture_lines().back(),
              "Server patch was successfully installed [version: 1015]\n");
}

// The module and its signature are good here, and the download succeeds; only the key of the
// updater is unusable. A text that is no key, such as "zz", which is not even hex, ends in the
// same line as a key that was never set.
TEST_F(InstallTest, BuildWithoutKeyNeverInstalls) {
    for (const char* key : {"", "00", "zz"}) {
        ServerSettings keyless = settings;
        snprintf(keyless.publisher_key_hex, sizeof keyless.publisher_key_hex, "%s", key);
        UpdaterState* unsigned_state = updater_create(&now, &clock_offset, &keyless);
        update_double_publish_module(server, "/sv.bin", 1015, data, &publisher);
        ASSERT_TRUE(download_patch(unsigned_state, "127.0.0.1", "/sv.bin",
                                   &unsigned_state->server_download));
        log_capture_clear();
        EXPECT_EQ(install_pending(unsigned_state), 0);
        EXPECT_EQ(log_capture_lines().back(), "Patch signature key not set. Skipping install.");
        EXPECT_FALSE(file_exists("korvanesv.tmp"));
        updater_destroy(unsigned_state);
    }
}

TEST_F(InstallTest, UnwritableModuleFileIsRetriedEachPassAndSaidOnce) {
    ready_module(1015);
    // A directory of that name makes opening the file for writing fail, and removing it later
    // clears the obstacle without touching the updater.
    ASSERT_TRUE(std::filesystem::create_directory("korvanesv.tmp"));
    EXPECT_EQ(install_pending(state), 0);
    EXPECT_EQ(log_capture_lines(),
              (std::vector<std::string>{"Going to install server update, verifying checksum\n",
                                        "Can't open server dat file for writing\n"}));
    // Later passes neither digest and verify the module again nor say it again.
    log_capture_clear();
    for (int pass = 0; pass < 3; pass++) EXPECT_EQ(install_pending(state), 0);
    EXPECT_EQ(log_capture_text(), "");
    EXPECT_TRUE(download_held(&state->server_download));
    ASSERT_TRUE(std::filesystem::remove("korvanesv.tmp"));
    // Installs at once, with no retry time to wait for: a failed write, unlike a failed proof, is
    // tried again on each pass.
    EXPECT_EQ(install_pending(state), 1);
    EXPECT_EQ(read_file("korvanesv.tmp"), data);
    EXPECT_EQ(log_capture_text(), "Server patch was successfully installed [version: 1015]\n");
}

// Covers a file that opens but does not take the data. It must count as a failure, with the module
// still held and no success line.
TEST_F(InstallTest, ModuleFileThatCannotBeWrittenWholeIsNotReported) {
    ready_module(1015);
#if defined(_WIN32)
    GTEST_SKIP() << "no device that refuses writes on this system";
#else
    // /dev/full can be opened, but writes to it fail as on a full disk. With buffered output that
    // may show only when the buffer is flushed or the file closed, so those results matter as
    // well.
    ASSERT_EQ(symlink("/dev/full", "korvanesv.tmp"), 0);
#endif
    EXPECT_EQ(install_pending(state), 0);
    EXPECT_EQ(log_capture_lines().back(), "Can't open server dat file for writing\n");
    EXPECT_TRUE(download_held(&state->server_download));
}

// With both records filled, one pass installs the server module and returns, leaving the client
// patch held and its file unwritten.
TEST_F(InstallTest, ServerModuleComesBeforeTheClientPatch) {
    ready_module(1015);
    update_double_route(server, "/cv.bin", make_patch_body(2, "client"));
    ASSERT_TRUE(download_patch(state, "127.0.0.1", "/cv.bin", &state->client_download));
    EXPECT_EQ(install_pending(state), 1);
    EXPECT_TRUE(download_held(&state->client_download));
    EXPECT_FALSE(file_exists("cldll.dat"));
}

// The install step must not block on a record that a download is filling at that moment; it passes
// over it and returns 0.
TEST_F(InstallTest, RecordBeingFilledIsSkippedWithoutWaiting) {
    ready_module(1015);
    UpdateRoute slow;
    slow.fault = UPDATE_FAULT_DRIP;
    // The reply trickles in over about ten seconds, which keeps the download busy while the
    // install step runs on this thread.
    slow.drip_interval_ms = 500;
    slow.drip_ms = 10000;
    update_double_set_route(server, "/again.bin", slow);
    size_t before = update_double_requests(server).size();
    std::thread downloader(
        [this] { download_patch(state, "127.0.0.1", "/again.bin", &state->server_download); });
    // Waits until the request has reached the server. Without this the install could run before
    // the download began and find the finished module of ready_module.
    ASSERT_TRUE(update_double_wait_requests(server, before + 1, 20000));
    uint32_t start = tick_ms();
    EXPECT_EQ(install_pending(state), 0);
    // Two seconds are far below the ten of the slow reply, so an install that waited for the
    // download would be noticed.
    EXPECT_LT(tick_ms() - start, 2000u);
    // Must come before the checks below, which read the record the other thread writes. The module
    // held earlier is gone by then, as the new download took over its record.
    downloader.join();
    EXPECT_FALSE(download_held(&state->server_download));  // the drip is no patch
    EXPECT_FALSE(file_exists("korvanesv.tmp"));
}
