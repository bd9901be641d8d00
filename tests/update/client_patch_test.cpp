// The client patch file "cldll.dat": load, store and reload with its size
// rules, and the client side of the install step.
#include <filesystem>
#if !defined(_WIN32)
#include <unistd.h>  // symlink
#endif

#include <string>

#include "update/updater_fixture.h"

namespace {

// Marks the client download ready with body's header and data, as the
// update thread would.
// signer's signature comes with it (none when null).
void make_client_download(UpdaterState* state, const std::string& body,
                          const TestPublisher* signer) {
    PatchDownload* record = &state->client_download;
    ASSERT_EQ(patch_body_parse(&record->header, reinterpret_cast<const uint8_t*>(body.data()),
                               body.size()),
              PATCH_PARSE_OK);
    delete[] record->data;
    record->data = new uint8_t[PATCH_CAPACITY + 1];
    record->size = static_cast<uint32_t>(body.size() - PATCH_HEADER_SIZE);
    memcpy(record->data, body.data() + PATCH_HEADER_SIZE, record->size);
    memcpy(record->header_bytes, body.data(), PATCH_HEADER_SIZE);
    record->signature_fetch_result = FETCH_OK;
    record->signature_size = signer ? static_cast<uint32_t>(PUBLISHER_SIGNATURE_SIZE) : 0;
    if (signer) {
        std::string signature = test_publisher_sign_download(signer, PUBLISHER_CLIENT_PATCH, body);
        ASSERT_EQ(signature.size(), PUBLISHER_SIGNATURE_SIZE);
        memcpy(record->signature, signature.data(), PUBLISHER_SIGNATURE_SIZE);
    }
    // As a fresh download with its proof: nothing checked or said for it yet.
    record->state.store(DOWNLOAD_WAITING);
}

}  // namespace

TEST_F(UpdaterTest, ClientPatchLoads) {
    write_file("cldll.dat", make_patch_body(7, "patch bytes"));
    ASSERT_TRUE(read_client_patch(state));
    EXPECT_EQ(state->client_patch.version.load(), 7);
    ASSERT_EQ(state->client_patch.size, 11u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(state->client_patch.data), 11), "patch bytes");
    EXPECT_EQ(log_capture_text(), "Loaded cldll.dat [version: 7]\n");

    // An empty patch: a bare 13-byte header.
    write_file("cldll.dat", make_patch_body(8, ""));
    ASSERT_TRUE(read_client_patch(state));
    EXPECT_EQ(state->client_patch.version.load(), 8);
    EXPECT_EQ(state->client_patch.size, 0u);
}

TEST_F(UpdaterTest, ClientPatchRefusalsLeaveTheLoadedPatch) {
    write_file("cldll.dat", make_patch_body(5, "good"));
    ASSERT_TRUE(read_client_patch(state));

    std::string body = make_patch_body(9, "data");
    std::string size_plus = body;
    size_plus[9] = 5;  // one more than what follows
    std::string size_minus = body;
    size_minus[9] = 3;
    std::string bad_signature = body;
    bad_signature[1] = 'W';
    struct Case {
        std::string file;
        const char* message;
    };
    const Case cases[] = {
        {size_plus, "Error: Client dat file size mismatch\n"},
        {size_minus, "Error: Client dat file size mismatch\n"},
        {body + "x", "Error: Client dat file size mismatch\n"},
        {body.substr(0, 12), "Error: Client dat file size mismatch\n"},  // shorter than a header
        {"", "Error: Client dat file size mismatch\n"},
        {bad_signature, "Error: Client dat file signature mismatch\n"},
    };
    for (const Case& c : cases) {
        write_file("cldll.dat", c.file);
        log_capture_clear();
        EXPECT_FALSE(read_client_patch(state));
        EXPECT_EQ(log_capture_text(), c.message);
        EXPECT_EQ(state->client_patch.version.load(), 5);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(state->client_patch.data), 4), "good");
    }
    std::filesystem::remove("cldll.dat");
    log_capture_clear();
    EXPECT_FALSE(read_client_patch(state));
    EXPECT_EQ(log_capture_text(),
              "Alert: Can't load client patch. This file will be downloaded automaticly.\n");
    EXPECT_EQ(state->client_patch.version.load(), 5);
}

TEST_F(UpdaterTest, StoreWritesTheDownloadAsReceivedAndReloads) {
    std::string body = make_patch_body(4, std::string(300, 'c'), 20000, 0xA5);
    make_client_download(state, body, &publisher);
    now.store(19999);  // not yet due: neither stored nor dropped
    EXPECT_EQ(install_pending(state), 0);
    EXPECT_TRUE(download_held(&state->client_download));
    EXPECT_EQ(read_file("cldll.dat"), "");

    now.store(20001);
    EXPECT_EQ(install_pending(state), 0);
    EXPECT_FALSE(download_held(&state->client_download));
    EXPECT_EQ(read_file("cldll.dat"), body);  // reserved byte and not_before as received
    EXPECT_EQ(state->client_patch.version.load(), 4);
    EXPECT_EQ(state->client_patch.size, 300u);
    EXPECT_TRUE(log_capture_contains("Client patch was successfully installed [version: 4]\n"));
    EXPECT_TRUE(log_capture_contains("Loaded cldll.dat [version: 4]\n"));
}

TEST_F(UpdaterTest, StoreDropsADownloadThatIsNotNewer) {
    write_file("cldll.dat", make_patch_body(6, "old"));
    ASSERT_TRUE(read_client_patch(state));
    for (uint16_t version : {6, 5}) {
        make_client_download(state, make_patch_body(version, "new"), &publisher);
        log_capture_clear();
        EXPECT_FALSE(store_client_patch(state));
        EXPECT_FALSE(download_held(&state->client_download));
        EXPECT_EQ(log_capture_text(),
                  "Serious error. Downloaded client version is the same as local version\n");
        EXPECT_EQ(read_file("cldll.dat"), make_patch_body(6, "old"));
    }
}

TEST_F(UpdaterTest, StoreRetriesEachPassAndSaysTheFailureOncePerDownload) {
    // A read-only folder must not flood the console at the pass rate, nor
    // check the signature again every pass.
    ASSERT_TRUE(std::filesystem::create_directory("cldll.dat"));
    make_client_download(state, make_patch_body(2, "x"), &publisher);
    for (int pass = 0; pass < 3; pass++) EXPECT_EQ(install_pending(state), 0);
    EXPECT_EQ(log_count("Can't open client dat file for writing\n"), 1u);
    EXPECT_TRUE(download_held(&state->client_download));
    // Checked once: a signature spoilt after the check is not looked at again.
    state->client_download.signature[0] ^= 1;
    EXPECT_EQ(install_pending(state), 0);
    EXPECT_FALSE(log_capture_contains("Client patch signature invalid. Skipping install."));
    // A new download is checked, and its failure said, anew.
    make_client_download(state, make_patch_body(3, "y"), &publisher);
    EXPECT_EQ(install_pending(state), 0);
    EXPECT_EQ(log_count("Can't open client dat file for writing\n"), 2u);
    ASSERT_TRUE(std::filesystem::remove("cldll.dat"));
    EXPECT_EQ(install_pending(state), 0);
    EXPECT_FALSE(download_held(&state->client_download));
    EXPECT_EQ(state->client_patch.version.load(), 3);
}

TEST_F(UpdaterTest, PatchThatCannotBeWrittenWholeLeavesTheOldFile) {
    // The new patch is written beside cldll.dat first; writes to /dev/full
    // fail, as on a full disk. Before, cldll.dat itself was truncated and
    // written, and the short file failed its reload: the server stopped with 2.
#if defined(_WIN32)
    GTEST_SKIP() << "no device that refuses writes on this system";
#else
    const std::string old_body = make_patch_body(1, "old patch");
    write_file("cldll.dat", old_body);
    ASSERT_TRUE(read_client_patch(state));
    ASSERT_EQ(symlink("/dev/full", "cldll.dat.tmp"), 0);
    make_client_download(state, make_patch_body(2, "x"), &publisher);
    log_capture_clear();
    EXPECT_EQ(install_pending(state), 0);
    EXPECT_EQ(log_capture_text(), "Can't open client dat file for writing\n");
    EXPECT_EQ(read_file("cldll.dat"), old_body);
    EXPECT_EQ(state->client_patch.version.load(), 1);
    EXPECT_TRUE(download_held(&state->client_download)) << "tried again on the next pass";
    // The disk has room again: the next pass stores and loads it.
    EXPECT_EQ(install_pending(state), 0);
    EXPECT_EQ(read_file("cldll.dat"), make_patch_body(2, "x"));
    EXPECT_EQ(state->client_patch.version.load(), 2);
    EXPECT_FALSE(std::filesystem::exists("cldll.dat.tmp"));
#endif
}

TEST_F(UpdaterTest, ClientPatchWithoutAValidSignatureIsNeverStored) {
    // Version 65535 would refuse every later genuine patch as not newer.
    TestPublisher stranger;
    ASSERT_TRUE(test_publisher_generate(&stranger));
    write_file("cldll.dat", make_patch_body(6, "old"));
    ASSERT_TRUE(read_client_patch(state));
    const std::string body = make_patch_body(65535, "anything at all");
    struct Case {
        const char* name;
        const TestPublisher* signer;
        int flipped_signature_byte;  // -1: none
        int flipped_data_byte;
    } cases[] = {
        {"unsigned", nullptr, -1, -1},
        {"someone else's", &stranger, -1, -1},
        {"one signature bit changed", &publisher, 40, -1},
        {"one data bit changed", &publisher, -1, 3},
    };
    for (const Case& c : cases) {
        make_client_download(state, body, c.signer);
        if (c.flipped_signature_byte >= 0)
            state->client_download.signature[c.flipped_signature_byte] ^= 0x10;
        if (c.flipped_data_byte >= 0) state->client_download.data[c.flipped_data_byte] ^= 0x01;
        log_capture_clear();
        EXPECT_EQ(install_pending(state), 0) << c.name;
        EXPECT_EQ(log_capture_text(), "Client patch signature invalid. Skipping install.")
            << c.name;
        EXPECT_FALSE(download_held(&state->client_download)) << c.name;  // dropped
        EXPECT_EQ(read_file("cldll.dat"), make_patch_body(6, "old")) << c.name;
        EXPECT_EQ(state->client_patch.version.load(), 6) << c.name;
    }

    // A build without the publisher's key stores no client patch at all.
    ServerSettings keyless = settings;
    keyless.publisher_key_hex[0] = '\0';
    UpdaterState* unkeyed = updater_create(&now, &clock_offset, &keyless);
    ASSERT_NE(unkeyed, nullptr);
    make_client_download(unkeyed, make_patch_body(7, "signed"), &publisher);
    log_capture_clear();
    EXPECT_EQ(install_pending(unkeyed), 0);
    EXPECT_EQ(log_capture_text(), "Client patch signature key not set. Skipping install.");
    EXPECT_FALSE(download_held(&unkeyed->client_download));
    EXPECT_EQ(read_file("cldll.dat"), make_patch_body(6, "old"));
    updater_destroy(unkeyed);
}

TEST_F(UpdaterTest, RefusedClientPatchIsFetchedAgainAtTheNextCheck) {
    update_double_set_list(server, "time=1\ncv=127.0.0.1 /cv.bin\n");
    update_double_route(server, "/cv.bin", make_patch_body(3, "client"));  // no signature published
    ASSERT_TRUE(update_check(state));
    EXPECT_EQ(update_double_requests(server),
              (std::vector<std::string>{std::string("/update.php?sv=1014&cv=0&os=") + UPDATE_OS_TAG, "/cv.bin",
                                        "/signature.php?cv=3"}));
    EXPECT_EQ(install_pending(state), 0);
    EXPECT_EQ(log_capture_lines().back(),
              "Client patch signature could not be fetched. Error code #5 (status 404 from "
              "127.0.0.1:" +
                  std::to_string(update_double_port(server)) + "). Skipping install.");
    EXPECT_EQ(read_file("cldll.dat"), "");

    update_double_publish_client_patch(server, "/cv.bin", 3, "client", &publisher);
    ASSERT_TRUE(update_check(state));
    EXPECT_EQ(install_pending(state), 0);
    EXPECT_EQ(read_file("cldll.dat"), make_patch_body(3, "client"));
    EXPECT_EQ(state->client_patch.version.load(), 3);
    EXPECT_TRUE(log_capture_contains("Client patch was successfully installed [version: 3]\n"));
}
