// A double of the update server: HTTP/1.0 on loopback, on a port chosen by
// the system. It serves the update list, patch bodies with their 13-byte
// header, checksum and signature replies, and answers with faults on
// request. Every request path is recorded. One thread accepts; each
// connection gets a thread of its own, so that the update thread and the
// main thread can fetch at the same time.
//
// Also here: the tests' publisher, which signs server modules and client
// patches with the server's own signer (update/publisher_signature.h), and
// builders of patch bodies and checksums.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "update/publisher_signature.h"

enum UpdateFault {
    UPDATE_FAULT_NONE,          // 200 OK with a Content-Length
    UPDATE_FAULT_NO_LENGTH,     // 200 OK without Content-Length; the close ends the body
    UPDATE_FAULT_WRONG_LENGTH,  // Content-Length is the body's length + length_delta
    UPDATE_FAULT_NOT_FOUND,     // HTTP/1.0 404 Not Found
    UPDATE_FAULT_STALL,         // reads the request, never answers, holds the connection
    UPDATE_FAULT_STALL_BODY,    // sends the header (with Content-Length), then nothing
    UPDATE_FAULT_EARLY_CLOSE,   // closes in the middle of the header
    UPDATE_FAULT_HUGE_HEADER,   // the header carries `padding` bytes of extra lines
    UPDATE_FAULT_DRIP,  // header, then one body byte every drip_interval_ms, close after drip_ms
    UPDATE_FAULT_RAW,   // body is the whole response, sent as it is
};

struct UpdateRoute {
    std::string body;
    UpdateFault fault = UPDATE_FAULT_NONE;
    int length_delta = 5;              // UPDATE_FAULT_WRONG_LENGTH
    uint32_t padding = 4096;           // UPDATE_FAULT_HUGE_HEADER
    uint32_t drip_interval_ms = 1000;  // UPDATE_FAULT_DRIP, server milliseconds (time-scaled)
    uint32_t drip_ms = 40000;          // UPDATE_FAULT_DRIP, server milliseconds (time-scaled)
};

struct UpdateServerDouble;

// Listens on 127.0.0.1 at port, or at a port the system picks when it is 0
// (a server whose update port is built in needs its own). Null when it cannot.
UpdateServerDouble* update_double_start(uint16_t port = 0);
uint16_t update_double_port(const UpdateServerDouble* d);
// Closes every connection, joins every thread and frees the double.
void update_double_stop(UpdateServerDouble* d);

// Routes match the whole path first, then the path without a last "&os="
// parameter (so a module's pages routed by version alone answer a Linux
// server's "?sv=N&os=linux" too), then the path before its '?'.
// Unrouted paths get 404. Each path holds a queue of responses: one is used
// per request, and the last one stays for every later request.
void update_double_route(UpdateServerDouble* d, const std::string& path, const std::string& body,
                         UpdateFault fault = UPDATE_FAULT_NONE);
// Replaces the queue of path with one response.
void update_double_set_route(UpdateServerDouble* d, const std::string& path,
                             const UpdateRoute& route);
// Appends a response to the queue of path.
void update_double_push(UpdateServerDouble* d, const std::string& path, const UpdateRoute& route);
// Lines ("Name: value\r\n" each) put into the header of every response.
void update_double_set_headers(UpdateServerDouble* d, const std::string& lines);
// About 900 bytes of the lines a hardened web server behind a CDN adds.
std::string update_double_hardening_headers();
// The update list, for "/update.php" with any query.
void update_double_set_list(UpdateServerDouble* d, const std::string& body);

// Request paths in order of arrival.
std::vector<std::string> update_double_requests(const UpdateServerDouble* d);
// The whole request texts, in the same order.
std::vector<std::string> update_double_request_texts(const UpdateServerDouble* d);
// Waits (real time, at most timeout_ms) until count requests have arrived.
bool update_double_wait_requests(const UpdateServerDouble* d, size_t count, uint32_t timeout_ms);

// ---- publisher side ----

struct TestPublisher {
    uint8_t public_key[32];
    uint8_t secret[32];   // the seed
    char public_hex[65];  // what a build puts in KORVANE_PUBLISHER_KEY
};

bool test_publisher_generate(TestPublisher* out);
// The fixed publisher of the test builds that carry a key of their own (the
// win32-sim preset's KORVANE_PUBLISHER_KEY). A test key, never a product's.
void test_publisher_fixed(TestPublisher* out);
// The plain 64-byte Ed25519 signature (R, S) of data, of any length, by the
// server's streaming signer. Empty on failure.
std::string test_publisher_sign(const TestPublisher* publisher, const std::string& data);
// The publisher's signature of a download body (13-byte header and data)
// of kind: what the signature pages serve. Empty on failure.
std::string test_publisher_sign_download(const TestPublisher* publisher, PublisherKind kind,
                                         const std::string& body);
// The same signature made by gcry_pk_sign, which holds the data in one
// S-expression datum and so takes at most about 65000 bytes; the reference
// the signer above is checked against.
std::string test_publisher_sign_by_gcrypt(const TestPublisher* publisher, const std::string& data);

// A patch body: K, V, reserved, version, not_before, data size, data.
std::string make_patch_body(uint16_t version, const std::string& data, uint32_t not_before = 0,
                            uint8_t reserved = 0);
// The 16 bytes the update server publishes for a module: its block digest.
std::string module_checksum_bytes(const std::string& data);
// Serves a server module at path with its checksum and signature replies,
// routed by version alone: they answer a server of either system.
void update_double_publish_module(UpdateServerDouble* d, const std::string& path, uint16_t version,
                                  const std::string& data, const TestPublisher* publisher,
                                  uint32_t not_before = 0);
// The request a server of this build makes for a module's page
// ("/checksum2.php" or "/signature.php"): "?sv=N", and "&os=linux" on Linux.
std::string module_page_request(const std::string& page, uint16_t version);
// Serves a client patch at path with its signature ("/signature.php?cv=%d").
void update_double_publish_client_patch(UpdateServerDouble* d, const std::string& path,
                                        uint16_t version, const std::string& data,
                                        const TestPublisher* publisher, uint32_t not_before = 0);
