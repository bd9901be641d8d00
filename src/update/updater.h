// Updater: HTTP/1.0 fetches from the update server, the update check with
// its master time, the update thread, the download and install of server
// modules and client patches, and the client patch file "cldll.dat".
//
// The status page reads it only through update/update_link.h (updater_view).
//
// Owns: the UpdaterState (a member of the ServerContext through a pointer),
// its two PatchDownload records, the loaded ClientPatch and the
// HttpConnection.
//
// Threads:
// - the update thread runs update_check every 20 minutes, the downloads it
//   triggers and the fetches of their checksums and signatures: every fetch
//   after startup, with `connection`. It owns the two PatchDownload
//   records and moves them on while holding a record's lock;
// - the main thread runs updater_start/updater_stop, the install step
//   (install_pending and what it calls: no network, only comparisons and
//   file writes), and read_client_patch/store_client_patch. It only ever
//   tries a record's lock (download_due), skips the record on a pass when
//   the update thread holds it, and makes its verdict's step under the
//   lock it got;
// - `clock_offset` is written by the update thread, `now` by the main
//   thread; both are atomic 32-bit values. The client patch version is an
//   atomic 16-bit value, read by the update thread for the update request.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

#include "platform/platform.h"
#include "update/refused_modules.h"

struct ServerSettings;

// ---- limits and timings ----

// The request text is built in 512 bytes (511 characters at most).
constexpr size_t HTTP_REQUEST_SIZE = 512;
// Line copy, key and value of the keyed-line search: 255 characters each.
constexpr size_t KEYED_TEXT_SIZE = 256;
// Pause after the request, before the first poll.
constexpr uint32_t HTTP_FIRST_PAUSE_MS = 200;
// Pause after every poll (but the one that completes the header).
constexpr uint32_t HTTP_POLL_PAUSE_MS = 100;
// A phase times out at the first poll that finds 128 pauses without data
// (about 12.8 s).
constexpr uint32_t HTTP_IDLE_LIMIT = 128;
// Connect waits this long, the usual time a system gives up on a SYN.
constexpr uint32_t HTTP_CONNECT_TIMEOUT_MS = 21000;
// Besides its idle limit every fetch has an overall limit, so that a server
// that drips its reply cannot hold the fetch: 30 s for a page (the update
// list, a checksum, a signature)...
constexpr uint32_t HTTP_PAGE_LIMIT_MS = 30000;
// ...and for a download 30 s plus its capacity at 4 KiB/s (a 200000-byte
// patch: about 79 s). A slower link counts as stalled.
constexpr uint32_t HTTP_DOWNLOAD_MIN_RATE = 4096;  // bytes per second

// The response header of every fetch is read into a buffer of its own of
// this size, so that the lines a web server, proxy or CDN adds (hardening
// headers, cookies) never take room from the body; a longer header fails
// as a bad response (5).
constexpr uint32_t HTTP_HEADER_CAPACITY = 8192;
// The update list fits in 512 bytes.
constexpr uint32_t UPDATE_LIST_CAPACITY = 512;
// One update check every 20 minutes of real time (the tick clock, not the
// server clock that the master time moves), measured from the end of the
// previous one.
constexpr uint32_t UPDATE_CHECK_PERIOD_MS = 1200000;
// Start-up retries the first answer every 5 minutes, without limit.
constexpr uint32_t MASTERTIME_RETRY_MS = 300000;
// The thread's first pass waits 2 s after start-up's check.
constexpr uint32_t UPDATE_THREAD_START_DELAY_MS = 2000;
// The thread looks at its stop request every 100 ms while idle.
constexpr uint32_t UPDATE_THREAD_PAUSE_MS = 100;
// updater_stop waits up to 256 polls of 100 ms (25.6 s) for the thread.
constexpr uint32_t UPDATE_STOP_POLLS = 256;
constexpr uint32_t UPDATE_STOP_POLL_MS = 100;
// Host and path of an sv or cv line: 127 characters each.
constexpr size_t UPDATE_HOST_PATH_SIZE = 128;
// Operating-system tag of the update request: each system is offered its
// own modules (the Windows library's update servers expect "win"). A Linux
// server names it in its module's checksum and signature requests too
// ("&os=linux"), so that one update host can publish one version for both
// systems; the Windows library asks for those by version alone, as its
// update servers expect.
#if defined(_WIN32)
constexpr const char* UPDATE_OS_TAG = "win";
constexpr bool UPDATE_MODULE_PAGES_NAME_OS = false;
#else
constexpr const char* UPDATE_OS_TAG = "linux";
constexpr bool UPDATE_MODULE_PAGES_NAME_OS = true;
#endif
// What the server wrote beside korvanesv.tmp: the version and digest it
// installed, until a start of the server confirms (or refuses) it.
constexpr const char* INSTALLED_MODULE_FILE = "korvanesv.installed";

// A client patch body (header and data) is at most 200000 bytes...
constexpr uint32_t PATCH_CAPACITY = 200000;
// ...and a server module body at most 4 MiB: the Windows library, linked
// statically with its runtimes, is about 1.5 MB, so within 200000 bytes no
// real module could ever be delivered. The buffer is allocated per download
// and only the received part of it is touched.
constexpr uint32_t SERVER_MODULE_CAPACITY = 4194304;
// The 13-byte header that starts every patch body and "cldll.dat".
constexpr size_t PATCH_HEADER_SIZE = 13;
// The block digest needs at least one whole 64-byte block of module data.
constexpr uint32_t SERVER_MODULE_MIN_SIZE = 64;
// The checksum reply: 256 bytes, of which the first 16 are the digest.
constexpr uint32_t CHECKSUM_CAPACITY = 256;
constexpr size_t CHECKSUM_DIGEST_SIZE = 16;
// Five checksum fetches per install attempt.
constexpr int CHECKSUM_ATTEMPTS = 5;
// Next install attempt after five failed checksum fetches: 5 minutes.
constexpr uint32_t CHECKSUM_UNAVAILABLE_DELAY_MS = 300000;
// Next install attempt after a checksum or signature mismatch: 10 minutes.
constexpr uint32_t CHECKSUM_MISMATCH_DELAY_MS = 600000;
// An Ed25519 signature (64 bytes) and public key (32 bytes).
constexpr size_t PUBLISHER_SIGNATURE_SIZE = 64;
constexpr size_t PUBLISHER_KEY_SIZE = 32;
// The signature reply buffer; the body must be exactly 64 bytes.
constexpr uint32_t SIGNATURE_CAPACITY = 256;
// Size of the copy of the update server's address.
constexpr size_t UPDATE_HOST_SIZE = 64;

// ---- records ----

// Results of http_connect.
enum HttpConnectResult : int {
    HTTP_CONNECT_OK = 0,
    HTTP_CONNECT_NO_HOST = 69,    // the host name could not be resolved
    HTTP_CONNECT_NO_SOCKET = 70,  // no socket could be created
    HTTP_CONNECT_FAILED = 71,     // the connection could not be made
};

// Results of http_fetch; callers log them after "Error code #". 2 is never produced.
enum FetchResult : int {
    FETCH_OK = 0,               // the body is in the buffer, its length in the capacity
    FETCH_NO_CONNECTION = 1,    // not resolved, no socket, or refused
    FETCH_TIMEOUT = 3,          // 128 pauses without data in one phase
    FETCH_LENGTH_MISMATCH = 4,  // body length differs from a nonzero Content-Length
    FETCH_BAD_RESPONSE = 5,     // closed before the header ended, or status not 200
    FETCH_TOO_LARGE = 6,        // Content-Length exceeds the capacity
};

// What the last fetch of a connection met, for the line that reports its
// result (fetch_meaning).
struct FetchDetail {
    bool header_ended;       // the whole header came
    bool header_too_large;   // FETCH_BAD_RESPONSE: it did not fit its buffer
    int64_t status;          // of the header, 0 without a status line
    bool overall_limit;      // FETCH_TIMEOUT: the fetch's overall limit ended it
    bool cancelled;          // FETCH_TIMEOUT: the updater's stop ended it
    uint32_t limit_ms;       // the overall limit of the fetch
    uint32_t received;       // body bytes received
    int64_t content_length;  // as announced, 0 when absent
    uint32_t capacity;       // body bytes the caller could take
};

// A fetch's result, its meaning and the address it went to:
// "no connection to 192.0.2.7:80".
constexpr size_t FETCH_MEANING_SIZE = 256;
// Host text of the last fetch, as long as an sv or cv line's.
constexpr size_t FETCH_HOST_SIZE = 128;

// One caller's connection to HTTP servers; reused from fetch to fetch, never
// by two threads at once.
struct HttpConnection {
    SocketHandle socket;  // of the current fetch; INVALID between fetches
    NetAddress remote;    // address and port of the current fetch
    uint16_t port;        // TCP port of every fetch (the HTTP port setting)
    // When set and true (another thread asks the fetch to end: the update
    // thread's stop), a fetch ends at its next pause as timed out.
    const std::atomic<bool>* cancel = nullptr;
    char last_host[FETCH_HOST_SIZE] = {};  // host text of the last fetch
    FetchDetail last = {};                 // what the last fetch met
};

// A look at the first bytes of a body as they arrive: when keep says no, the
// fetch ends there (FETCH_OK, with what came so far) and the rest is never
// downloaded. A body shorter than `bytes` is looked at once it has ended.
struct HttpBodyPeek {
    uint32_t bytes;  // body bytes the look needs
    bool (*keep)(void* context, const uint8_t* body, uint32_t n);
    void* context;
    bool stopped;  // set when keep said no
};

// What the response head says (pure result of http_parse_head).
struct HttpHead {
    size_t header_end;  // bytes of header including CR LF CR LF
    // 64 bits on every target: a status line "4294967496" must not read as 200
    // where long has 32.
    int64_t status;          // 0 when there is no status line
    int64_t content_length;  // 0 when absent (no length check then)
};

// The 13-byte patch header, decoded. Encoding it gives back the bytes it
// was decoded from.
struct PatchHeader {
    uint8_t signature[2];  // 'K', 'V'
    uint8_t reserved;      // not examined; kept as received
    uint16_t version;
    uint32_t not_before;  // server clock value before which it is not installed
    uint32_t data_size;   // data bytes after the header
};

// Results of patch_body_parse.
enum PatchParseResult : int {
    PATCH_PARSE_OK = 0,
    PATCH_PARSE_TOO_SHORT = 1,      // fewer than 13 bytes
    PATCH_PARSE_BAD_SIGNATURE = 2,  // bytes 0 and 1 are not K, V
    PATCH_PARSE_SIZE_MISMATCH = 3,  // data size field differs from what follows
};

// The loaded client patch. Main thread writes; the version is also read by
// the update thread.
struct ClientPatch {
    uint8_t* data;                  // owned; null while empty
    uint32_t size;                  // bytes in data
    std::atomic<uint16_t> version;  // 0 while no patch is loaded
};

// Where a download stands: one state per download. Every change is made
// under the record's lock through download_move, whose table holds every
// step a download may take:
//
//   NONE / any ----begin----> DOWNLOADING --received--> FETCHING_PROOF
//   DOWNLOADING --failed--> NONE, --turned away--> REFUSED
//   FETCHING_PROOF --proof fetched--> WAITING --passed--> VERIFIED
//   WAITING --attempt refused--> FETCHING_PROOF (a module, after 10 minutes)
//   VERIFIED / WRITE_FAILED --write failed--> WRITE_FAILED, --written--> INSTALLED
//   any held --dropped--> REFUSED
//
// Module and client patch take the same steps; only a module's refused
// attempt is retried (a refused client patch is dropped, and the next
// update check fetches it again).
enum DownloadState : uint8_t {
    DOWNLOAD_NONE = 0,            // nothing held
    DOWNLOAD_DOWNLOADING = 1,     // the update thread receives the body
    // The body is whole and its header checked; the update thread fetches
    // what the update server publishes for it (a module's again once its
    // retry times allow).
    DOWNLOAD_FETCHING_PROOF = 2,
    DOWNLOAD_WAITING = 3,         // body and proof whole: waits until its not_before for the install step
    DOWNLOAD_VERIFIED = 4,        // passed every check: only its file is left to write
    // Verified, but its file could not be written (said once): the write is
    // tried again on every pass without checking the data again.
    DOWNLOAD_WRITE_FAILED = 5,
    DOWNLOAD_INSTALLED = 6,       // its file is written
    DOWNLOAD_REFUSED = 7,         // dropped: not newer, failed its checks, or refused for good
};

// What moves a download on (download_move).
enum DownloadEvent : uint8_t {
    DOWNLOAD_BEGIN = 0,            // an update check offers one: any state
    DOWNLOAD_FAILED = 1,           // not received, or its header is no patch's
    DOWNLOAD_TURNED_AWAY = 2,      // its header showed it is not wanted (not newer, refused before)
    DOWNLOAD_RECEIVED = 3,         // body whole, header checked
    DOWNLOAD_PROOF_FETCHED = 4,    // checksum and signature (as far as they came) are in the record
    DOWNLOAD_ATTEMPT_REFUSED = 5,  // a module's proof did not hold: fetched anew after retry_at
    DOWNLOAD_PASSED = 6,           // the data passed every check
    DOWNLOAD_WRITE_FAILURE = 7,    // its file could not be written
    DOWNLOAD_WRITTEN = 8,          // its file is written
    DOWNLOAD_DROPPED = 9,          // a held download given up for good
    DOWNLOAD_EVENTS = 10,
};

// A downloaded patch waiting to be installed, with what the update server
// publishes for it. The update thread owns the record: it downloads the
// body and fetches the proof right after it (and a module's again when a
// refused attempt's retry time has come), so that the install step only
// compares. The install step takes the lock by trying only (download_due),
// works on the state it copied under it, and makes its verdict's step
// before it lets go.
struct PatchDownload {
    // Written under the lock only; atomic so that a look without the lock
    // (the update thread's turn, a test) is safe.
    std::atomic<DownloadState> state;
    std::mutex lock;          // held by whichever thread reads or moves the record
    PatchHeader header;       // as received
    // The header's 13 bytes as received: the signature covers them.
    uint8_t header_bytes[PATCH_HEADER_SIZE];
    // Owned, capacity + 1 bytes (SERVER_MODULE_CAPACITY or PATCH_CAPACITY);
    // data after the header.
    uint8_t* data;
    uint32_t size;  // bytes in data; equals header.data_size once received

    // FETCHING_PROOF, after five failed checksum fetches: when to try again
    // (0: at once).
    uint32_t proof_retry_at;
    uint8_t checksum[CHECKSUM_DIGEST_SIZE];  // server module: the published digest
    // The signature page's fetch result (0 when it came, of whatever
    // length), its meaning for the refusal's line, and the bytes it gave
    // (0 when none was fetched): a signature is 64 of them.
    int signature_fetch_result;
    char signature_fetch_meaning[FETCH_MEANING_SIZE];
    uint32_t signature_size;
    uint8_t signature[PUBLISHER_SIGNATURE_SIZE];  // the publisher's, over context, header and data

    // After a refused attempt of a module, when its proof is fetched again
    // and the install step looks again (0: none).
    uint32_t retry_at;
};

// Values of the thread state.
enum UpdateThreadState : uint8_t {
    UPDATE_THREAD_RUNNING = 0,         // started (or not yet started)
    UPDATE_THREAD_STOP_REQUESTED = 1,  // set by updater_stop
    UPDATE_THREAD_ENDED = 2,           // the thread's last act
};

// The update list as read from its body (pure result of update_list_parse).
struct UpdateList {
    bool has_time;         // a time line is present
    bool time_has_digits;  // its value holds a number
    uint32_t time;
    bool has_server;  // an sv line with host and path
    char server_host[UPDATE_HOST_PATH_SIZE];
    char server_path[UPDATE_HOST_PATH_SIZE];
    bool has_client;  // a cv line with host and path
    char client_host[UPDATE_HOST_PATH_SIZE];
    char client_path[UPDATE_HOST_PATH_SIZE];
};

struct UpdaterState {
    // The running module's version (settings); the update request names it
    // and only a newer module is downloaded.
    uint32_t server_version;
    // The refused modules (korvanesv.refused), read at updater_create; the
    // install step adds to it, the update thread reads it while a module's
    // header arrives, the status page copies it.
    std::mutex refused_lock;
    RefusedModules refused;
    // Update thread: the offered module version last said to be not
    // downloaded, so that each is said once.
    uint32_t skipped_said;
    std::atomic<uint8_t> thread_state;    // UpdateThreadState
    const std::atomic<uint32_t>* clock;   // the server's now
    std::atomic<uint32_t>* clock_offset;  // receives the master time
    // A master time has been taken: later ones only move the clock forward.
    // Written by the update thread only.
    bool master_time_taken;
    // Set (release) by the update thread once startup's checks have the
    // master time; the main thread waits for it in updater_start.
    std::atomic<bool> first_answer;
    // tick_ms() value of the next check (update thread only; 0 at start).
    // The period is real time: the master time moves `now`, never this.
    uint32_t next_check;

    PatchDownload server_download;
    PatchDownload client_download;

    std::thread thread;
    bool thread_started;

    HttpConnection connection;       // update thread (and startup's check)
    std::atomic<bool> fetch_cancel;  // set by updater_stop: the thread's fetch ends

    ClientPatch client_patch;

    char update_host[UPDATE_HOST_SIZE];  // dotted IPv4 text
    // A built-in key of 64 hex digits that encodes a point of prime order;
    // any other is refused at startup like a missing one.
    bool publisher_key_set;
    uint8_t publisher_key[PUBLISHER_KEY_SIZE];
};

// ---- updater.cpp: record lifetime, update check, thread ----

// A zero-filled record with its references to the server clock and the
// settings copied in. Null when memory is short.
UpdaterState* updater_create(std::atomic<uint32_t>* now, std::atomic<uint32_t>* clock_offset,
                             const ServerSettings* settings);
// Joins the thread if it still runs, releases every buffer and the record.
void updater_destroy(UpdaterState* state);
// Called by updater_start on the main thread while startup waits for the
// first answer, in place of a 60 ms pause: it serves the status page. False
// ends the wait (the server is being stopped).
using UpdaterWaitHook = bool (*)(void* arg);
constexpr uint32_t UPDATER_WAIT_STEP_MS = 60;
// Starts the update thread, whose first work is startup's checks (retrying
// every 5 minutes), and returns once they have the master time. Meanwhile
// the main thread runs `wait` (or plain 60 ms pauses). False when the thread
// cannot be started or `wait` said stop.
bool updater_start(UpdaterState* state, UpdaterWaitHook wait = nullptr, void* wait_arg = nullptr);
// Asks the thread to end, waits up to 25.6 s for it, then joins it.
void updater_stop(UpdaterState* state);
// One update request; true when a list with a time value came back. With
// downloads false (startup) only its time is taken: what the list offers is
// downloaded by the update thread's own first check.
bool update_check(UpdaterState* state, bool downloads = true);
// A copy of the refused modules, for the status page. Any thread.
void updater_refused_modules(UpdaterState* state, RefusedModules* out);
// The thread's body.
void update_thread(UpdaterState* state);
// Reads the update list body (zero-terminated). Pure.
void update_list_parse(UpdateList* out, const char* body);
// Parses 64 hex digits into a 32-byte key; false for anything else.
bool publisher_key_parse(uint8_t out[PUBLISHER_KEY_SIZE], const char* hex);

// ---- http_fetch.cpp: HTTP/1.0 client and keyed-line search ----

// Resolves host (dotted text or a name) and connects on port. HttpConnectResult.
int http_connect(HttpConnection* connection, const char* host, uint16_t port);
// One GET of path from host on the connection's port. The header is read
// into a buffer of the fetch's own (HTTP_HEADER_CAPACITY). On entry *capacity
// is the body bytes buffer can take (buffer is capacity + 1 bytes); on success
// it becomes the body length and a zero byte follows the body. A fetch that
// has not ended limit_ms of server time after it began times out (3).
// With peek, the body's first bytes are shown to it as they arrive.
FetchResult http_fetch(HttpConnection* connection, const char* host, const char* path,
                       uint8_t* buffer, uint32_t* capacity, uint32_t limit_ms,
                       HttpBodyPeek* peek = nullptr);
// The meaning of the last fetch's result r on connection, with the address
// it went to, for the log: "no connection to 192.0.2.7:80", "no answer for
// 12.8 s". Pure.
void fetch_meaning(char out[FETCH_MEANING_SIZE], FetchResult r, const HttpConnection* connection);
// The overall limit of a download of up to capacity bytes.
uint32_t http_download_limit_ms(uint32_t capacity);
// Splits text at the first separator. Without it both outputs are empty and
// the result is false. Text over 255 characters is cut first.
bool split_at(char key_out[KEYED_TEXT_SIZE], char value_out[KEYED_TEXT_SIZE], const char* text,
              char separator);
// Value of the first line (ended by a line feed) whose key begins with name.
bool find_keyed_line(char value_out[KEYED_TEXT_SIZE], const char* name, char separator,
                     const char* text);
// The same over the first n bytes of text (a zero byte also ends the text). Pure.
bool find_keyed_line_n(char value_out[KEYED_TEXT_SIZE], const char* name, char separator,
                       const char* text, size_t n);
// Position just after the first CR LF CR LF within n bytes, or -1.
int64_t find_header_end(const uint8_t* bytes, size_t n);
// Finds the header in n received bytes and reads its status and
// Content-Length; false while the header is incomplete. Pure.
bool http_parse_head(HttpHead* out, const uint8_t* bytes, size_t n);
// Leading blanks, optional sign, decimal digits; 0 without digits (the C
// library's atoi, without its overflow). *had_digits tells them apart.
long long parse_decimal(const char* text, bool* had_digits);

// ---- install.cpp: download and install of patches ----

// Fetches a patch body from host/path into record and checks its header,
// then fetches its proof (a server module's checksum and signature, a
// client patch's signature). Update thread. True when the record holds the
// download.
bool download_patch(UpdaterState* state, const char* host, const char* path, PatchDownload* record);
// Update thread, every turn: fetches the proof of a server module that
// waits for it once its not_before is reached and its retry times have
// come (10 minutes after a refused attempt, 5 after a checksum that could
// not be fetched).
void refresh_patch_proof(UpdaterState* state);
// A download's not_before is a value of the update server's clock, which
// the master time gives the server: reached once now is at or past it in
// plain unsigned order (0 at once), however far ahead it lies. Pure.
bool not_before_reached(uint32_t not_before, uint32_t now);
// The state an event leads to from a state; DOWNLOAD_NO_STEP when the
// event does not apply there. Pure.
constexpr uint8_t DOWNLOAD_NO_STEP = 255;
uint8_t download_step(DownloadState from, DownloadEvent event);
// Moves record on by event; the caller holds its lock. False (and the state
// unchanged) when the event does not apply.
bool download_move(PatchDownload* record, DownloadEvent event);
// A download received and neither installed nor dropped: one of
// FETCHING_PROOF, WAITING, VERIFIED and WRITE_FAILED.
bool download_held(const PatchDownload* record);
// Main thread: true when record holds a download that is due (its
// not_before reached, no refused attempt waiting for its retry time), with
// its lock taken into *guard and its state copied into *at; false while it
// holds none, while the update thread holds the lock (the next pass looks
// again) or before it is due. The one place the main thread takes the lock.
bool download_due(UpdaterState* state, PatchDownload* record, std::unique_lock<std::mutex>* guard,
                  DownloadState* at);
// The write of a verified download failed: true when that is new for this
// download (to be said once), false when it failed before. Lock held.
bool download_write_failure(PatchDownload* record);
// Remembers a server module refused for good: in the updater's record and
// in korvanesv.refused (a line when the file cannot be written). A version
// already held is kept as it is. Any thread.
void remember_refused_module(UpdaterState* state, const RefusedModule* entry);
// Verifies and writes a ready server module to "korvanesv.tmp". Main thread.
bool install_server_patch(UpdaterState* state);
// The install step of every main-loop pass: 0 go on, 1 server module
// installed, 2 a stored client patch cannot be loaded back. Main thread.
int install_pending(UpdaterState* state);
// ---- client_patch.cpp: the patch header and "cldll.dat" ----

void patch_header_decode(PatchHeader* out, const uint8_t in[PATCH_HEADER_SIZE]);
void patch_header_encode(uint8_t out[PATCH_HEADER_SIZE], const PatchHeader* in);
// Checks a patch body or a "cldll.dat" image of n bytes: header present, K V
// signature, data size equal to n - 13. Pure.
PatchParseResult patch_body_parse(PatchHeader* out, const uint8_t* bytes, size_t n);
// Loads "cldll.dat" into the ClientPatch; on false the patch is unchanged.
bool read_client_patch(UpdaterState* state);
// Writes a held, due and newer client download that carries the
// publisher's signature to "cldll.dat".
bool store_client_patch(UpdaterState* state);
