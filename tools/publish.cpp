/*
 * Makes publisher key pairs and lays out a release as a folder tree that a web server can serve.
 * publish_release reads the key, warns about sizes and versions, creates the folders, and runs
 * write_download for the module and the client patch; each run writes the file behind its header,
 * then its signature and, for a module, its digest. The nginx block and the update list follow,
 * the list last because it is what points at the downloads. The publish_*_file functions fix the
 * relative names, and the rewrites in publish_nginx_site depend on the same names. Output files
 * pass through OutFile, which renames them into place when complete; the key file is written
 * directly instead.
 */
#include "publish.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "core/server_context.h"
#include "crypto/crypto.h"
#include "update/publisher_signature.h"
#include "update/updater.h"

namespace {

// Files are copied, digested and signed in pieces of this size, so that no
// file is ever held whole.
constexpr size_t kChunk = 65536;

// Writing through a volatile pointer keeps the compiler from dropping the stores, which it may do
// with a plain memset on memory that is not read again.
void wipe(void* p, size_t n) {
    volatile uint8_t* bytes = static_cast<volatile uint8_t*>(p);
    for (size_t i = 0; i < n; i++) bytes[i] = 0;
}

// Has to be called before anything else can change errno, so the error paths build their message
// before they close or remove a file.
std::string errno_text() {
    return strerror(errno);
}

// Two lowercase digits for each byte, high half first: 0x0f becomes "0f". publish_read_key reads
// the seed back in the same order.
std::string hex(const uint8_t* bytes, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; i++) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

// Returns the value 0 to 15, or -1 for any other character. Both cases are accepted, although hex
// writes lowercase only.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// Accepts plain decimal digits only: no sign, space or empty text, while leading zeros pass ("007"
// is 7). On failure *out keeps its old value.
bool publish_parse_number(const char* text, uint32_t max, uint32_t* out) {
    if (!text || !*text) return false;
    uint64_t value = 0;
    for (const char* p = text; *p; p++) {
        if (*p < '0' || *p > '9') return false;
        value = value * 10 + static_cast<uint64_t>(*p - '0');
        // Checked after every digit, so value is at most max, a 32-bit number, before the next
        // multiplication by 10, and the 64-bit sum cannot overflow however long the text is. With
        // max 65535, "65536" passes as 6553 and fails at its last digit.
        if (value > max) return false;
    }
    *out = static_cast<uint32_t>(value);
    return true;
}

namespace {

// A host the server can connect to and nginx can name: letters, digits,
// dots and hyphens. Nothing in it can start a new line of the update list
// or a new directive of the server block.
bool host_valid(const std::string& host) {
    // The length limit is checked along with the empty case; publish_check_release states it to
    // the user as 127 characters.
    if (host.empty() || host.size() > PUBLISH_MAX_HOST) return false;
    for (char c : host)
        if (!isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-') return false;
    return true;
}

// "PORT" or "ADDRESS:PORT" (ADDRESS a name, dotted IPv4 or [IPv6]), port 1..65535.
bool listen_valid(const std::string& listen) {
    // The last colon separates the port, since an IPv6 address has colons of its own: "[::1]:8080"
    // splits into "[::1]" and "8080". A bare "::1" splits into ":" and "1" and is refused, because
    // ':' is not a host character.
    size_t colon = listen.rfind(':');
    std::string port = colon == std::string::npos ? listen : listen.substr(colon + 1);
    uint32_t number = 0;
    if (!publish_parse_number(port.c_str(), 65535, &number) || number == 0) return false;
    if (colon == std::string::npos) return true;
    std::string address = listen.substr(0, colon);
    if (address.empty()) return false;
    if (address.front() == '[') {
        // At least one character must stand between the brackets. Only the character set is
        // checked, not whether the address is well formed.
        if (address.size() < 3 || address.back() != ']') return false;
        for (size_t i = 1; i + 1 < address.size(); i++)
            if (!isxdigit(static_cast<unsigned char>(address[i])) && address[i] != ':' &&
                address[i] != '.')
                return false;
        return true;
    }
    // An address without brackets follows the same rule as --host, which also keeps spaces,
    // semicolons and braces out of the listen directive.
    return host_valid(address);
}

// The root goes into the server block as a quoted string: nothing in it may
// end the string, escape or name a variable.
bool root_valid(const std::string& root) {
    for (char c : root)
        if (c == '"' || c == '\\' || c == '$' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            return false;
    return true;
}

// Fails for anything but a regular file. The size is needed before the copy starts, because the
// header that carries it comes first, and a pipe or device has no size to rely on.
bool file_size(const std::string& path, uint64_t* size_out, std::string* error) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        *error = path + ": " + errno_text();
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        *error = path + ": not a regular file";
        return false;
    }
    *size_out = static_cast<uint64_t>(st.st_size);
    return true;
}

// A file written under a temporary name in its folder and renamed into
// place once whole, so that a web server never serves half of it.
struct OutFile {
    // path is the final name and temp the same name with ".part" added. Both lie in one folder, so
    // the rename stays within one file system.
    std::string path;
    std::string temp;
    FILE* f = nullptr;
};

// Only a successful open may be followed by out_finish, which closes f without checking it for
// null. A ".part" file left by an interrupted run is simply overwritten.
bool out_open(OutFile* o, const std::string& path, std::string* error) {
    o->path = path;
    o->temp = path + ".part";
    o->f = fopen(o->temp.c_str(), "wb");
    if (!o->f) *error = o->temp + ": " + errno_text();
    return o->f != nullptr;
}

bool out_write(OutFile* o, const void* bytes, size_t n, std::string* error) {
    if (n == 0 || fwrite(bytes, 1, n, o->f) == n) return true;
    *error = o->temp + ": " + errno_text();
    return false;
}

// Closes and renames; on any failure the temporary file is removed.
bool out_finish(OutFile* o, bool ok, std::string* error) {
    // The data is forced to disk before the rename, so that after a crash the final name does not
    // stand for a file whose contents were never written.
    if (ok && (fflush(o->f) != 0 || fsync(fileno(o->f)) != 0)) {
        *error = o->temp + ": " + errno_text();
        ok = false;
    }
    // The file is closed even when ok is already false. In that case the message is left alone, so
    // the caller sees the first failure and not a later one.
    if (fclose(o->f) != 0 && ok) {
        *error = o->temp + ": " + errno_text();
        ok = false;
    }
    o->f = nullptr;
    // rename replaces an existing file of that name in one step. Until then a file from an earlier
    // release stays as it was, and a failure before this point does not touch it.
    if (ok && rename(o->temp.c_str(), o->path.c_str()) != 0) {
        *error = o->path + ": " + errno_text();
        ok = false;
    }
    if (!ok) remove(o->temp.c_str());
    return ok;
}

// For small contents already in memory: signatures, digests, the nginx block and the list.
// out_finish runs even after a failed write, to close and remove the temporary file.
bool write_whole(const std::string& path, const void* bytes, size_t n, std::string* error) {
    OutFile o;
    if (!out_open(&o, path, error)) return false;
    bool ok = out_write(&o, bytes, n, error);
    return out_finish(&o, ok, error);
}

// Copies size bytes of in into out behind the header and computes their
// block digest on the way: consecutive 64-byte blocks as they pass, and
// (when the size is no multiple of 64) the last block, which the digest
// takes at offset (64 k) mod (size - 63) and which is kept as it passes.
bool copy_and_digest(FILE* in, uint64_t size, OutFile* out, uint32_t state[DIGEST_STATE_WORDS],
                     const std::string& name, std::string* error) {
    // Static, so the 64 KiB stay off the stack; two copies must therefore not run at the same
    // time.
    static uint8_t chunk[kChunk];
    // blocks is the size in 64-byte blocks rounded up, whole the same rounded down. They differ
    // when the size is no multiple of 64, and then one more block is due. For 100 bytes blocks is
    // 2 and whole is 1. Data shorter than one block has no whole block and no wrapped one, so the
    // state stays as the caller set it.
    const uint64_t blocks = (size + DIGEST_BLOCK_BYTES - 1) / DIGEST_BLOCK_BYTES;
    const uint64_t whole = size >= DIGEST_BLOCK_BYTES ? size / DIGEST_BLOCK_BYTES : 0;
    const bool wraps = size >= DIGEST_BLOCK_BYTES && blocks > whole;
    // For 100 bytes this is 64 mod 37 = 27, so the extra block is bytes 27 to 90. The remainder is
    // at most size - 64, so the block always ends inside the file. When wraps is true the size is
    // at least 65, which keeps the divisor above zero.
    const uint64_t wrap_at =
        wraps ? (DIGEST_BLOCK_BYTES * (blocks - 1)) % (size - (DIGEST_BLOCK_BYTES - 1)) : 0;
    uint8_t last_block[DIGEST_BLOCK_BYTES] = {};
    uint64_t done = 0;
    while (done < size) {
        size_t want = static_cast<size_t>(size - done < kChunk ? size - done : kChunk);
        // A file that has shrunk since its size was taken ends here, because the header already
        // written promises the full size. Bytes added since then are not copied.
        if (fread(chunk, 1, want, in) != want) {
            *error = name + ": cannot be read whole";
            return false;
        }
        if (!out_write(out, chunk, want, error)) return false;
        // Whole blocks of this chunk (chunks are multiples of 64 but the last).
        uint64_t first_block = done / DIGEST_BLOCK_BYTES;
        // A tail shorter than 64 bytes is left out by the division; it enters the digest only as
        // far as the wrapped block covers it.
        uint64_t chunk_blocks = want / DIGEST_BLOCK_BYTES;
        if (first_block + chunk_blocks > whole) chunk_blocks = whole - first_block;
        if (chunk_blocks > 0)
            block_digest(state, chunk, static_cast<uint32_t>(chunk_blocks * DIGEST_BLOCK_BYTES));
        // The part of the wrapped last block inside this chunk.
        for (uint64_t i = wrap_at > done ? wrap_at : done;
             wraps && i < wrap_at + DIGEST_BLOCK_BYTES && i < done + want; i++)
            last_block[i - wrap_at] = chunk[i - done];
        done += want;
    }
    // Has to come after the loop: the digest state depends on the order of the blocks, and the
    // wrapped block is the last one.
    if (wraps) block_digest(state, last_block, DIGEST_BLOCK_BYTES);
    return true;
}

// The signer's source: the data bytes of a download file, after its header.
int64_t read_download_data(void* source, uint64_t offset, uint8_t* buffer, size_t capacity) {
    // source points to the file descriptor in write_download, which stays open for the whole
    // publisher_sign call.
    const int fd = *static_cast<const int*>(source);
    for (;;) {
        // Offset 0 of the signer is the first byte after the header; the header itself is handed
        // to publisher_sign separately. pread takes an explicit position, so the result does not
        // depend on earlier reads.
        ssize_t got = pread(fd, buffer, capacity, static_cast<off_t>(PATCH_HEADER_SIZE + offset));
        if (got >= 0) return got;
        // A read interrupted by a signal is tried again; any other error is reported to the signer
        // as -1.
        if (errno != EINTR) return -1;
    }
}

// One download of the release: the data of source wrapped in its 13-byte
// header at download_path, its signature page at signature_path, and (for
// a module) the digest page at checksum_path.
struct DownloadJob {
    // Chosen together with the paths by publish_release: sv names go with PUBLISHER_SERVER_MODULE,
    // cv names with PUBLISHER_CLIENT_PATCH. The kind is passed on to publisher_sign.
    PublisherKind kind;
    std::string source;
    uint32_t version;
    uint32_t not_before;
    std::string download_path;
    std::string signature_path;
    std::string checksum_path;  // empty for a client patch
};

// Writes the download, then its signature, then the digest if one is wanted, and stops at the
// first failure. A failure after the download was renamed leaves that file in the tree, but
// publish_release then writes no list.
bool write_download(const DownloadJob* job, const PublisherKeyPair* pair, std::string* error) {
    uint64_t size = 0;
    if (!file_size(job->source, &size, error)) return false;
    // data_size in the header has 32 bits; without this check the cast below would cut the size of
    // a larger file.
    if (size > UINT32_MAX) {
        *error = job->source + ": larger than a patch header can say (4 GiB)";
        return false;
    }
    PatchHeader header{};
    header.signature[0] = 'K';
    header.signature[1] = 'V';
    header.reserved = 0;
    // The cast to 16 bits relies on the caller's range: run_release accepts versions only up to
    // PUBLISH_MAX_VERSION.
    header.version = static_cast<uint16_t>(job->version);
    header.not_before = job->not_before;
    header.data_size = static_cast<uint32_t>(size);
    uint8_t header_bytes[PATCH_HEADER_SIZE];
    patch_header_encode(header_bytes, &header);

    FILE* in = fopen(job->source.c_str(), "rb");
    if (!in) {
        *error = job->source + ": " + errno_text();
        return false;
    }
    OutFile out;
    // The digest starts from four zero words and covers the data alone. The header is written
    // before copy_and_digest and does not enter the state.
    uint32_t state[DIGEST_STATE_WORDS] = {0, 0, 0, 0};
    bool ok = out_open(&out, job->download_path, error);
    if (ok) {
        ok = out_write(&out, header_bytes, sizeof header_bytes, error) &&
             copy_and_digest(in, size, &out, state, job->source, error);
        // Called whether or not the copy worked, since it also closes and removes the temporary
        // file. It has to finish before the signing below, which opens the file by its final name.
        ok = out_finish(&out, ok, error);
    }
    // The signature is made over the file as it now lies in the tree, so
    // that what is signed is exactly what is served.
    uint8_t signature[PUBLISHER_SIGNATURE_SIZE];
    if (ok) {
        int served = open(job->download_path.c_str(), O_RDONLY | O_CLOEXEC);
        ok = served >= 0 &&
             publisher_sign(signature, pair, job->kind, header_bytes, read_download_data, &served);
        if (served >= 0) close(served);
        if (!ok) *error = job->download_path + ": signing failed";
    }
    fclose(in);
    if (ok) ok = write_whole(job->signature_path, signature, sizeof signature, error);
    // Only a module has a checksum path; the job for a client patch carries an empty one and gets
    // no digest page.
    if (ok && !job->checksum_path.empty()) {
        uint8_t digest[DIGEST_BYTES];
        digest_state_bytes(digest, state);
        ok = write_whole(job->checksum_path, digest, sizeof digest, error);
    }
    return ok;
}

}  // namespace

std::string publish_list_file() {
    return "update-list.txt";
}
// Paths are relative to the release folder and double as URL paths: with a '/' in front they go
// into the list, for example "/files/korvanesv-1015.bin".
std::string publish_module_file(uint32_t version) {
    return "files/korvanesv-" + std::to_string(version) + ".bin";
}
std::string publish_patch_file(uint32_t version) {
    return "files/cldll-" + std::to_string(version) + ".dat";
}
// The nginx rewrite for /checksum2.php builds this same name from the query, so "sv=1015" leads to
// checksum2/sv-1015. A change here needs the same change in publish_nginx_site.
std::string publish_checksum_file(uint32_t version) {
    return "checksum2/sv-" + std::to_string(version);
}
// kind is "sv" or "cv", the same words that the query of /signature.php uses and the rewrite puts
// into the file name.
std::string publish_signature_file(const char* kind, uint32_t version) {
    return std::string("signature/") + kind + "-" + std::to_string(version);
}

// The key file holds only the seed, as hex digits and a line end; publish_release derives the
// public key from it again. If writing fails, the file is removed and *public_hex_out is cleared,
// so no public key is handed out without its secret half.
int publish_keygen(const std::string& key_file, std::string* public_hex_out, std::string* error) {
    PublisherKeyPair pair;
    if (!publisher_key_pair_generate(&pair)) {
        publisher_key_pair_wipe(&pair);
        *error = "no key pair could be made (random source or libgcrypt failed)";
        return PUBLISH_FAILED;
    }
    // O_EXCL: an existing file (a key that may already be in use) is never replaced.
    int fd = open(key_file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // The file is opened only after the key pair exists, so a failed generation leaves no empty
    // key file behind to block the next attempt.
    if (fd < 0) {
        *error = key_file + ": " +
                 (errno == EEXIST ? std::string("already exists, not overwritten") : errno_text());
        publisher_key_pair_wipe(&pair);
        return PUBLISH_FAILED;
    }
    std::string text = hex(pair.seed, sizeof pair.seed) + "\n";
    *public_hex_out = hex(pair.public_key, sizeof pair.public_key);
    // From here on the secret is needed only as the hex text, which is wiped in turn once it has
    // been written.
    publisher_key_pair_wipe(&pair);
    // The mode asked of open is narrowed by the umask only; fchmod makes it
    // exactly 0600 whatever the umask.
    bool ok = fchmod(fd, 0600) == 0 &&
              write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
              fsync(fd) == 0;
    // The message is built before wipe and close, since close could replace errno.
    if (!ok) *error = key_file + ": " + errno_text();
    wipe(text.data(), text.size());
    if (close(fd) != 0 && ok) {
        *error = key_file + ": " + errno_text();
        ok = false;
    }
    if (!ok) {
        // Removing the file cannot hit someone's older key: O_EXCL guarantees that this call
        // created it.
        unlink(key_file.c_str());
        public_hex_out->clear();
        return PUBLISH_FAILED;
    }
    return PUBLISH_OK;
}

bool publish_read_key(const std::string& key_file, uint8_t seed_out[PUBLISHER_SEED_SIZE],
                      std::string* error) {
    FILE* f = fopen(key_file.c_str(), "rb");
    if (!f) {
        *error = key_file + ": " + errno_text();
        return false;
    }
    // The buffer is longer than any accepted file, so a file with too much in it shows up as a
    // larger n instead of being cut to a valid length.
    char text[2 * PUBLISHER_SEED_SIZE + 8];
    size_t n = fread(text, 1, sizeof text, f);
    fclose(f);
    // 64 hex digits, then at most a line end.
    bool ok = n >= 2 * PUBLISHER_SEED_SIZE;
    // Looks only at the bytes behind the digits: each must be a line feed, or a carriage return
    // directly before one. The next check limits them to two.
    for (size_t i = 2 * PUBLISHER_SEED_SIZE; ok && i < n; i++)
        ok = text[i] == '\n' || (text[i] == '\r' && i + 1 < n && text[i + 1] == '\n');
    if (ok && n > 2 * PUBLISHER_SEED_SIZE + 2) ok = false;
    for (size_t i = 0; ok && i < PUBLISHER_SEED_SIZE; i++) {
        // Two digits make one byte: "3c" gives 3 * 16 + 12 = 60. The loop stops at the first
        // character that is not a hex digit.
        int hi = hex_digit(text[2 * i]);
        int lo = hex_digit(text[2 * i + 1]);
        ok = hi >= 0 && lo >= 0;
        if (ok) seed_out[i] = static_cast<uint8_t>(hi * 16 + lo);
    }
    wipe(text, sizeof text);
    if (!ok) {
        // A bad digit may turn up after part of the seed has been stored, so the caller's buffer
        // is cleared and no partial key remains in it.
        wipe(seed_out, PUBLISHER_SEED_SIZE);
        *error = key_file + ": not a key file of korvane-publish keygen";
    }
    return ok;
}

// Checks the text of the options without touching the disk. Host and listen are pasted unquoted
// into the nginx block, and the host into the list too, so their character rules are what keeps
// those files well formed.
bool publish_check_release(const ReleaseOptions* o, std::string* error) {
    if (o->key_file.empty()) {
        *error = "release needs --key KEYFILE";
        return false;
    }
    if (o->out_dir.empty()) {
        *error = "release needs --out DIR";
        return false;
    }
    if (!host_valid(o->host)) {
        *error =
            "--host must be a host name or dotted address of at most 127 letters, digits, "
            "dots and hyphens";
        return false;
    }
    if (!listen_valid(o->listen)) {
        *error = "--listen must be PORT or ADDRESS:PORT with a port from 1 to 65535";
        return false;
    }
    return true;
}

// Returns the text only; publish_release writes it. The host and listen values must have passed
// publish_check_release and the root must have passed root_valid, because nothing is escaped here.
std::string publish_nginx_site(const ReleaseOptions* o, const std::string& root) {
    std::string s;
    s += "# The routes of the update protocol over a release tree of korvane-publish.\n";
    s += "# A server block for nginx's http context (include it there, or put it in\n";
    s += "# sites-enabled). Only these routes are served; anything else is 404.\n";
    s += "server {\n";
    s += "    listen " + o->listen + ";\n";
    s += "    server_name " + o->host + ";\n";
    s += "    root \"" + root + "\";\n";
    s += "    default_type application/octet-stream;\n";
    s += "\n";
    s += "    # The update list, whatever the query (sv, cv, os).\n";
    s += "    location = /update.php {\n";
    s += "        default_type text/plain;\n";
    // The list is reached only through /update.php; a request for its file name falls to the last
    // location and gets 404.
    s += "        try_files /" + publish_list_file() + " =404;\n";
    s += "    }\n";
    s += "    # /checksum2.php?sv=N is checksum2/sv-N. N must be digits, so that no\n";
    s += "    # query can name a file of its own choosing.\n";
    s += "    location = /checksum2.php {\n";
    // The pattern is quoted because nginx would otherwise read the brace in {1,5} as the start of
    // a block. Five digits are enough for the highest version, 65535.
    s += "        if ($args ~ \"^sv=(?<korvane_version>[0-9]{1,5})$\") {\n";
    // The '?' at the end drops the original query from the rewritten address, and "last" makes
    // nginx choose a location again, which leads to the internal one for /checksum2/ below.
    s += "            rewrite ^ /checksum2/sv-$korvane_version? last;\n";
    s += "        }\n";
    s += "        return 404;\n";
    s += "    }\n";
    s += "    # /signature.php?sv=N and ?cv=N are signature/sv-N and signature/cv-N.\n";
    s += "    location = /signature.php {\n";
    s += "        if ($args ~ \"^(?<korvane_kind>sv|cv)=(?<korvane_version>[0-9]{1,5})$\") {\n";
    s += "            rewrite ^ /signature/$korvane_kind-$korvane_version? last;\n";
    s += "        }\n";
    s += "        return 404;\n";
    s += "    }\n";
    s += "    location ^~ /checksum2/ {\n";
    // Internal locations answer only rewritten requests; a client asking for /checksum2/ directly
    // gets 404.
    s += "        internal;\n";
    s += "    }\n";
    s += "    location ^~ /signature/ {\n";
    s += "        internal;\n";
    s += "    }\n";
    s += "    # The downloads the sv and cv lines of the list name.\n";
    s += "    location ^~ /files/ {\n";
    s += "    }\n";
    s += "    location / {\n";
    s += "        return 404;\n";
    s += "    }\n";
    s += "}\n";
    return s;
}

// Returns PUBLISH_USAGE for options or a folder path that cannot be used, and PUBLISH_FAILED when
// a key, a source file or the disk is the trouble. Warnings are appended to *warnings and do not
// change the result.
int publish_release(const ReleaseOptions* o, std::string* public_hex_out, std::string* warnings,
                    std::string* error) {
    if (!publish_check_release(o, error)) return PUBLISH_USAGE;
    PublisherKeyPair pair;
    uint8_t seed[PUBLISHER_SEED_SIZE];
    if (!publish_read_key(o->key_file, seed, error)) return PUBLISH_FAILED;
    bool have_pair = publisher_key_pair_from_seed(&pair, seed);
    // The seed is wiped as soon as the pair is made, before success is even checked, so it does
    // not remain in this buffer on either path.
    wipe(seed, sizeof seed);
    if (!have_pair) {
        publisher_key_pair_wipe(&pair);
        *error = "libgcrypt could not be used";
        return PUBLISH_FAILED;
    }
    *public_hex_out = hex(pair.public_key, sizeof pair.public_key);

    // Sizes and versions the server would refuse: said, and written anyway
    // (a server of another build may take them).
    uint64_t size = 0;
    if (!o->module_file.empty()) {
        if (!file_size(o->module_file, &size, error)) return PUBLISH_FAILED;
        // The capacity counts the header as well, so the header size is added before comparing,
        // and the limit named in the warning is the capacity less the header.
        if (size + PATCH_HEADER_SIZE > SERVER_MODULE_CAPACITY)
            *warnings += "warning: the module is " + std::to_string(size) +
                         " bytes; a server downloads at most " +
                         std::to_string(SERVER_MODULE_CAPACITY - PATCH_HEADER_SIZE) + "\n";
        if (size < SERVER_MODULE_MIN_SIZE)
            *warnings += "warning: the module is " + std::to_string(size) +
                         " bytes; a server installs none under " +
                         std::to_string(SERVER_MODULE_MIN_SIZE) + "\n";
        if (o->module_version <= static_cast<uint32_t>(SERVER_VERSION))
            *warnings += "warning: module version " + std::to_string(o->module_version) +
                         " is not newer than this build's server version " +
                         std::to_string(SERVER_VERSION) + "\n";
    }
    if (!o->patch_file.empty()) {
        if (!file_size(o->patch_file, &size, error)) return PUBLISH_FAILED;
        if (size + PATCH_HEADER_SIZE > PATCH_CAPACITY)
            *warnings += "warning: the client patch is " + std::to_string(size) +
                         " bytes; a server downloads at most " +
                         std::to_string(PATCH_CAPACITY - PATCH_HEADER_SIZE) + "\n";
        if (o->patch_version == 0)
            *warnings += "warning: client patch version 0 is never newer than a loaded one\n";
    }

    // The root goes into the server block: checked before anything is made.
    std::error_code ec;
    // The folder need not exist yet: weakly_canonical resolves the part that does and keeps the
    // rest. The result is absolute, since nginx would not look up a relative root from this tool's
    // working directory.
    std::filesystem::path root = std::filesystem::absolute(o->out_dir, ec);
    if (!ec) root = std::filesystem::weakly_canonical(root, ec);
    const std::string root_text = root.string();
    // ec is checked first, because the path means nothing after an error; that error is reported
    // after the folder loop instead.
    if (!ec && !root_valid(root_text)) {
        publisher_key_pair_wipe(&pair);
        *error = root_text +
                 ": the folder's path holds a quote, backslash, $ or control "
                 "character, which the nginx server block cannot carry";
        return PUBLISH_USAGE;
    }
    // One ec runs through all these steps: an error from resolving the path skips the loop, and a
    // folder that cannot be made ends it. Folders that already exist are no error, so releases can
    // be added to the same tree.
    for (const char* sub : {"files", "checksum2", "signature"}) {
        if (ec) break;
        std::filesystem::create_directories(root / sub, ec);
    }
    if (ec) {
        publisher_key_pair_wipe(&pair);
        *error = o->out_dir + ": " + ec.message();
        return PUBLISH_FAILED;
    }
    auto in_tree = [&root](const std::string& relative) { return (root / relative).string(); };

    std::string list = "time=" + std::to_string(o->time) + "\n";
    bool ok = true;
    if (!o->module_file.empty()) {
        // The module's not_before is 0, which any clock value has reached, so a module is due at
        // once; only the client patch can be held back.
        DownloadJob job{PUBLISHER_SERVER_MODULE,
                        o->module_file,
                        o->module_version,
                        0,
                        in_tree(publish_module_file(o->module_version)),
                        in_tree(publish_signature_file("sv", o->module_version)),
                        in_tree(publish_checksum_file(o->module_version))};
        ok = write_download(&job, &pair, error);
        list += "sv=" + o->host + " /" + publish_module_file(o->module_version) + "\n";
    }
    // Skipped when the module has failed, so the error text from that failure is kept.
    if (ok && !o->patch_file.empty()) {
        DownloadJob job{PUBLISHER_CLIENT_PATCH,
                        o->patch_file,
                        o->patch_version,
                        o->patch_not_before,
                        in_tree(publish_patch_file(o->patch_version)),
                        in_tree(publish_signature_file("cv", o->patch_version)),
                        ""};
        ok = write_download(&job, &pair, error);
        list += "cv=" + o->host + " /" + publish_patch_file(o->patch_version) + "\n";
    }
    publisher_key_pair_wipe(&pair);
    // The list goes last: it never names a file that is not yet in place.
    if (ok) {
        // The block gets the resolved root_text that root_valid has checked, not out_dir as the
        // user typed it.
        std::string site = publish_nginx_site(o, root_text);
        ok = write_whole(in_tree("nginx-site.conf"), site.data(), site.size(), error) &&
             write_whole(in_tree(publish_list_file()), list.data(), list.size(), error);
    }
    return ok ? PUBLISH_OK : PUBLISH_FAILED;
}
