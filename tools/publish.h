// korvane-publish: the publisher's side of updates. It makes the
// publisher's Ed25519 key pair and writes release trees: everything a static
// web server must serve so that servers built with the matching public key
// update themselves and their clients (the update list, the downloads in
// their 13-byte-header format, checksum and signature pages) and an nginx
// server block that maps the update protocol's routes onto those files.
//
// Owns nothing beyond one call; single-threaded (the program's main thread).
// Signing and verifying share the server's own code (update/publisher_signature.h).
#pragma once

#include <cstdint>
#include <string>

#include "update/publisher_signature.h"

// Exit codes of the program.
enum PublishResult : int {
    PUBLISH_OK = 0,
    PUBLISH_FAILED = 1,  // a file could not be read or written, or signing failed
    PUBLISH_USAGE = 2,   // the command line is wrong; nothing was written
};

// Versions are 16-bit; a release names at most one module and one patch.
constexpr uint32_t PUBLISH_MAX_VERSION = 65535;
// Host of the sv and cv lines: at most 127 characters, as the server reads them.
constexpr size_t PUBLISH_MAX_HOST = 127;
// The host of --host-is-local: the update server on the servers' own machine.
constexpr const char* PUBLISH_LOCAL_HOST = "127.0.0.1";
// Default listen of the nginx server block.
constexpr const char* PUBLISH_DEFAULT_LISTEN = "80";
// The servers' clock counts milliseconds in 32 bits: it turns over every
// 2^32 ms (49.7 days) of the publisher's clock, and a held-back patch is
// due once the clock is at or past its time in plain unsigned order. A hold
// must end at least this long before the next turn-over, so that every
// server running then passes it before the clock starts low again.
constexpr uint64_t PUBLISH_CLOCK_SPAN_MS = 4294967296ull;
constexpr uint64_t PUBLISH_HOLD_MARGIN_MS = 86400000;  // one day
// A module is read whole to be inspected: far above what a server takes.
constexpr uint64_t PUBLISH_MAX_MODULE_READ = 64ull << 20;

// What `release` is asked to write.
struct ReleaseOptions {
    std::string key_file;
    std::string out_dir;
    std::string os;  // "win" or "linux": the servers' os= and the module's platform
    std::string host;
    std::string module_file;
    uint32_t module_version = 0;
    std::string patch_file;
    uint32_t patch_version = 0;
    uint32_t patch_not_before = 0;  // a value of the servers' clock; 0: at once
    std::string listen = PUBLISH_DEFAULT_LISTEN;
};

// Files of a release tree, relative to its root (also the request paths of
// the downloads). The server's requests map onto them as nginx-site.conf says.
// A module's checksum and signature pages are its platform's: the Windows
// library asks for them by version alone, and its pages keep the names they
// have always had; a Linux server adds "&os=linux", and its pages lie in
// folders "linux" of their own. So one version can be published for both.
std::string publish_list_file(const std::string& os);  // "OS/update-list.txt"
std::string publish_module_file(const std::string& os,
                                uint32_t version);  // "files/OS/korvanesv-N.bin"
std::string publish_patch_file(uint32_t version);   // "files/cldll-N.dat"
// win: "checksum2/sv-N"; linux: "checksum2/linux/sv-N".
std::string publish_checksum_file(const std::string& os, uint32_t version);
// win: "signature/sv-N"; linux: "signature/linux/sv-N".
std::string publish_module_signature_file(const std::string& os, uint32_t version);
std::string publish_patch_signature_file(uint32_t version);  // "signature/cv-N"

// Decimal digits only (no sign, no blanks), at most max.
bool publish_parse_number(const char* text, uint32_t max, uint32_t* out);

// The publisher's clock: Unix time in milliseconds.
uint64_t publish_now_ms();
// The servers' clock value of a Unix time in milliseconds: its low 32 bits,
// as the servers read the list's time (nginx gives them $msec's digits).
uint32_t publish_master_time(uint64_t unix_ms);
// A Unix time in milliseconds as "YYYY-MM-DDTHH:MM:SSZ".
std::string publish_utc_text(uint64_t unix_ms);
// --patch-not-before: a delay "+N" with s, m, h or d, or a UTC time
// "YYYY-MM-DDTHH:MM[:SS][Z]", taken against now_ms. Refused (false, *error
// says why) when it is not ahead of now, or when it ends less than
// PUBLISH_HOLD_MARGIN_MS before the servers' clock turns over. Pure.
bool publish_parse_not_before(const char* text, uint64_t now_ms, uint32_t* out, std::string* error);

// Parses the command line (argv[0] is the program). Reports on stderr and
// returns a PublishResult.
int publish_main(int argc, char** argv);

// keygen: makes a key pair, writes the seed to key_file (mode 0600, never
// over an existing file) and gives the public key as 64 hex digits.
int publish_keygen(const std::string& key_file, std::string* public_hex_out, std::string* error);
// Reads a key file written by keygen: the 32-byte seed as 64 hex digits and
// a line end.
bool publish_read_key(const std::string& key_file, uint8_t seed_out[PUBLISHER_SEED_SIZE],
                      std::string* error);
// Checks the options (versions, host, listen, files) before anything is written.
bool publish_check_release(const ReleaseOptions* options, std::string* error);
// release: writes the tree into options->out_dir and gives the public key
// it signs under. Warnings (a release the server would refuse) go to
// *warnings, one a line.
int publish_release(const ReleaseOptions* options, std::string* public_hex_out,
                    std::string* warnings, std::string* error);
// The nginx server block for a tree whose absolute root is root.
std::string publish_nginx_site(const ReleaseOptions* options, const std::string& root);
