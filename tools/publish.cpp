#include "publish.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "core/server_context.h"
#include "core/text_scan.h"
#include "crypto/crypto.h"
#include "platform/platform.h"
#include "update/publisher_signature.h"
#include "update/server_module.h"
#include "update/updater.h"

namespace {

// Files are copied, digested and signed in pieces of this size, so that no
// file is ever held whole.
constexpr size_t kChunk = 65536;

// Has to be called before anything else can change errno, so the error paths build their message
// before they close or remove a file.
std::string errno_text() {
    return strerror(errno);
}

std::string hex(const uint8_t* bytes, size_t n) {
    std::string out(2 * n, '\0');
    for (size_t i = 0; i < n; i++) hex_byte(&out[2 * i], bytes[i]);
    return out;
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

uint64_t publish_now_ms() {
    struct timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000u + static_cast<uint64_t>(t.tv_nsec) / 1000000u;
}

uint32_t publish_master_time(uint64_t unix_ms) {
    return static_cast<uint32_t>(unix_ms);
}

namespace {

// Days from 1970-01-01 to the given date of the proleptic Gregorian calendar.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Exactly `digits` decimal digits at text[at].
bool fixed_number(const std::string& text, size_t at, size_t digits, unsigned* out) {
    if (at + digits > text.size()) return false;
    unsigned v = 0;
    for (size_t i = at; i < at + digits; i++) {
        if (text[i] < '0' || text[i] > '9') return false;
        v = v * 10 + static_cast<unsigned>(text[i] - '0');
    }
    *out = v;
    return true;
}

// "YYYY-MM-DDTHH:MM[:SS][Z]", UTC, into Unix milliseconds.
bool parse_utc_time(const std::string& t, uint64_t* out_ms) {
    unsigned year, month, day, hour, minute, second = 0;
    if (!fixed_number(t, 0, 4, &year) || t.size() < 16 || t[4] != '-' ||
        !fixed_number(t, 5, 2, &month) || t[7] != '-' || !fixed_number(t, 8, 2, &day) ||
        t[10] != 'T' || !fixed_number(t, 11, 2, &hour) || t[13] != ':' ||
        !fixed_number(t, 14, 2, &minute))
        return false;
    size_t at = 16;
    if (at < t.size() && t[at] == ':') {
        if (!fixed_number(t, at + 1, 2, &second)) return false;
        at += 3;
    }
    if (at < t.size() && t[at] == 'Z') at++;
    if (at != t.size() || year < 1970 || month < 1 || month > 12 || day < 1 || hour > 23 ||
        minute > 59 || second > 59)
        return false;
    static const unsigned kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (day > kDays[month - 1] || (month == 2 && day == 29 && !leap)) return false;
    const int64_t days = days_from_civil(year, month, day);
    *out_ms = (static_cast<uint64_t>(days) * 86400u + hour * 3600u + minute * 60u + second) * 1000u;
    return true;
}

}  // namespace

std::string publish_utc_text(uint64_t unix_ms) {
    time_t seconds = static_cast<time_t>(unix_ms / 1000);
    struct tm tm;
    char text[32] = "?";
    if (gmtime_r(&seconds, &tm)) strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

bool publish_parse_not_before(const char* text, uint64_t now_ms, uint32_t* out,
                              std::string* error) {
    const std::string t = text ? text : "";
    uint64_t target = 0;
    if (!t.empty() && t[0] == '+') {
        // A delay: digits and one unit.
        uint64_t count = 0;
        size_t i = 1;
        for (; i < t.size() && t[i] >= '0' && t[i] <= '9' && count < 1000000000; i++)
            count = count * 10 + static_cast<uint64_t>(t[i] - '0');
        uint64_t unit = 0;
        if (i + 1 == t.size() && i > 1) {
            switch (t[i]) {
                case 's':
                    unit = 1000;
                    break;
                case 'm':
                    unit = 60000;
                    break;
                case 'h':
                    unit = 3600000;
                    break;
                case 'd':
                    unit = 86400000;
                    break;
                default:
                    break;
            }
        }
        if (unit == 0) {
            *error = "--patch-not-before " + t +
                     ": a delay is + and a number with s, m, h or d (+90s, +30m, +2h, +1d)";
            return false;
        }
        target = now_ms + count * unit;
    } else if (!parse_utc_time(t, &target)) {
        *error = "--patch-not-before " + t +
                 ": give a delay (+2h, +30m, +1d) or a UTC time (2027-01-05T18:00Z); a bare "
                 "number is not taken, as its unit would be a guess";
        return false;
    }
    if (target <= now_ms) {
        *error = "--patch-not-before " + t + ": " + publish_utc_text(target) +
                 " is not ahead of now (" + publish_utc_text(now_ms) +
                 "); leave the option out to release at once";
        return false;
    }
    const uint64_t turn_over = (now_ms / PUBLISH_CLOCK_SPAN_MS + 1) * PUBLISH_CLOCK_SPAN_MS;
    if (target + PUBLISH_HOLD_MARGIN_MS > turn_over) {
        *error = "--patch-not-before " + t + ": " + publish_utc_text(target) +
                 " is too close to or past " + publish_utc_text(turn_over) +
                 ", when the servers' millisecond clock turns over (every 49.7 days); a hold "
                 "must end by " +
                 publish_utc_text(turn_over - PUBLISH_HOLD_MARGIN_MS) +
                 ", or be given after the turn-over";
        return false;
    }
    *out = publish_master_time(target);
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

// The folders of the tree are opened one component at a time, each with
// O_NOFOLLOW, and every file is made inside its folder's descriptor: a link
// planted anywhere in the tree is never followed.
struct TreeDir {
    int fd = -1;
    std::string shown;  // its path, for messages
};

void dir_close(TreeDir* d) {
    if (d->fd >= 0) close(d->fd);
    d->fd = -1;
}

// Opens (making it when missing) the folder name inside parent.
bool dir_open(TreeDir* out, const TreeDir* parent, const std::string& name, std::string* error) {
    out->shown = parent->shown + "/" + name;
    const bool made = mkdirat(parent->fd, name.c_str(), 0755) == 0;
    if (!made && errno != EEXIST) {
        *error = out->shown + ": " + errno_text();
        return false;
    }
    out->fd = openat(parent->fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (out->fd < 0) {
        *error = out->shown + (errno == ELOOP || errno == ENOTDIR
                                   ? ": not a folder (a link or a file is in the way)"
                                   : ": " + errno_text());
        return false;
    }
    // nginx's workers enter it whatever the publisher's umask.
    if (made) fchmod(out->fd, 0755);
    return true;
}

// The folder of relative (its last component is the file) and that file's name.
bool dir_of(TreeDir* out, std::string* leaf, const TreeDir* root, const std::string& relative,
            std::string* error) {
    TreeDir at;
    at.fd = fcntl(root->fd, F_DUPFD_CLOEXEC, 0);
    at.shown = root->shown;
    if (at.fd < 0) {
        *error = root->shown + ": " + errno_text();
        return false;
    }
    size_t start = 0;
    for (size_t slash; (slash = relative.find('/', start)) != std::string::npos;
         start = slash + 1) {
        TreeDir next;
        bool ok = dir_open(&next, &at, relative.substr(start, slash - start), error);
        dir_close(&at);
        if (!ok) return false;
        at = next;
    }
    *leaf = relative.substr(start);
    *out = at;
    return true;
}

// A file written new under a unique temporary name in its folder
// (O_CREAT|O_EXCL|O_NOFOLLOW) and renamed into place once whole, so that a
// web server never serves half of it and nothing already there (a link
// least of all) is written through.
struct OutFile {
    TreeDir dir;
    std::string leaf;
    std::string temp;
    std::string shown;
    int fd = -1;
};

bool out_open(OutFile* o, const TreeDir* root, const std::string& relative, std::string* error) {
    if (!dir_of(&o->dir, &o->leaf, root, relative, error)) return false;
    o->shown = root->shown + "/" + relative;
    for (int attempt = 0; attempt < 16; attempt++) {
        uint8_t salt[8];
        if (getrandom(salt, sizeof salt, 0) != sizeof salt) break;
        o->temp = "." + o->leaf + "." + hex(salt, sizeof salt) + ".part";
        o->fd = openat(o->dir.fd, o->temp.c_str(),
                       O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (o->fd >= 0 || errno != EEXIST) break;
    }
    if (o->fd < 0) {
        *error = o->dir.shown + "/" + o->temp + ": " + errno_text();
        dir_close(&o->dir);
        return false;
    }
    // nginx's workers read the tree whatever the publisher's umask.
    fchmod(o->fd, 0644);
    return true;
}

bool out_write(OutFile* o, const void* bytes, size_t n, std::string* error) {
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    while (n > 0) {
        ssize_t put = write(o->fd, p, n);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) {
            *error = o->dir.shown + "/" + o->temp + ": " + errno_text();
            return false;
        }
        p += put;
        n -= static_cast<size_t>(put);
    }
    return true;
}

// Syncs, closes and renames; on any failure the temporary file is removed.
bool out_finish(OutFile* o, bool ok, std::string* error) {
    if (ok && fsync(o->fd) != 0) {
        *error = o->dir.shown + "/" + o->temp + ": " + errno_text();
        ok = false;
    }
    if (close(o->fd) != 0 && ok) {
        *error = o->dir.shown + "/" + o->temp + ": " + errno_text();
        ok = false;
    }
    o->fd = -1;
    // rename replaces a link in the way; it never follows it.
    if (ok && renameat(o->dir.fd, o->temp.c_str(), o->dir.fd, o->leaf.c_str()) != 0) {
        *error = o->shown + ": " + errno_text();
        ok = false;
    }
    if (ok) fsync(o->dir.fd);
    if (!ok) unlinkat(o->dir.fd, o->temp.c_str(), 0);
    dir_close(&o->dir);
    return ok;
}

bool write_whole(const TreeDir* root, const std::string& relative, const void* bytes, size_t n,
                 std::string* error) {
    OutFile o;
    if (!out_open(&o, root, relative, error)) return false;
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
// a module) the digest page at checksum_path; all relative to the tree.
struct DownloadJob {
    PublisherKind kind;
    std::string source;
    const std::string* image;  // the source's bytes as inspected, or null: read the file
    uint32_t version;
    uint32_t not_before;
    std::string download_path;
    std::string signature_path;
    std::string checksum_path;  // empty for a client patch
};

bool write_download(const TreeDir* root, const DownloadJob* job, const PublisherKeyPair* pair,
                    std::string* error) {
    uint64_t size = 0;
    if (job->image)
        size = job->image->size();
    else if (!file_size(job->source, &size, error))
        return false;
    if (size > UINT32_MAX) {
        *error = job->source + ": larger than a patch header can say (4 GiB)";
        return false;
    }
    PatchHeader header{};
    header.signature[0] = 'K';
    header.signature[1] = 'V';
    header.reserved = 0;
    header.version = static_cast<uint16_t>(job->version);
    header.not_before = job->not_before;
    header.data_size = static_cast<uint32_t>(size);
    uint8_t header_bytes[PATCH_HEADER_SIZE];
    patch_header_encode(header_bytes, &header);

    // A module is published from the very bytes that were inspected.
    FILE* in = job->image && size > 0
                   ? fmemopen(const_cast<char*>(job->image->data()), job->image->size(), "rb")
                   : fopen(job->source.c_str(), "rb");
    if (!in) {
        *error = job->source + ": " + errno_text();
        return false;
    }
    OutFile out;
    uint32_t state[DIGEST_STATE_WORDS] = {0, 0, 0, 0};
    uint8_t signature[PUBLISHER_SIGNATURE_SIZE];
    bool ok = out_open(&out, root, job->download_path, error);
    if (ok) {
        ok = out_write(&out, header_bytes, sizeof header_bytes, error) &&
             copy_and_digest(in, size, &out, state, job->source, error);
        // Signed over the file as written, read back from it: what is signed
        // is exactly what is served.
        if (ok && !publisher_sign(signature, pair, job->kind, header_bytes, read_download_data,
                                  &out.fd)) {
            *error = out.shown + ": signing failed";
            ok = false;
        }
        ok = out_finish(&out, ok, error);
    }
    fclose(in);
    if (ok) ok = write_whole(root, job->signature_path, signature, sizeof signature, error);
    if (ok && !job->checksum_path.empty()) {
        uint8_t digest[DIGEST_BYTES];
        digest_state_bytes(digest, state);
        ok = write_whole(root, job->checksum_path, digest, sizeof digest, error);
    }
    return ok;
}

// Holds an exclusive lock on the tree for the whole release: two releases
// into one tree at once would pair one's list with the other's pages.
bool lock_tree(const TreeDir* root, int* fd_out, std::string* error) {
    const char* name = ".korvane-publish.lock";
    int fd = openat(root->fd, name, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        *error = root->shown + "/" + name + ": " + errno_text();
        return false;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        fprintf(stderr, "korvane-publish: another release is writing %s; waiting for it\n",
                root->shown.c_str());
        while (flock(fd, LOCK_EX) != 0) {
            if (errno == EINTR) continue;
            *error = root->shown + "/" + name + ": " + errno_text();
            close(fd);
            return false;
        }
    }
    *fd_out = fd;
    return true;
}

}  // namespace

std::string publish_list_file(const std::string& os) {
    return os + "/update-list.txt";
}
std::string publish_module_file(const std::string& os, uint32_t version) {
    return "files/" + os + "/korvanesv-" + std::to_string(version) + ".bin";
}
std::string publish_patch_file(uint32_t version) {
    return "files/cldll-" + std::to_string(version) + ".dat";
}
namespace {

// The folder of a module's pages inside checksum2/ and signature/.
std::string module_pages_folder(const std::string& os) {
    return os == "linux" ? "linux/" : "";
}

}  // namespace

std::string publish_checksum_file(const std::string& os, uint32_t version) {
    return "checksum2/" + module_pages_folder(os) + "sv-" + std::to_string(version);
}
std::string publish_module_signature_file(const std::string& os, uint32_t version) {
    return "signature/" + module_pages_folder(os) + "sv-" + std::to_string(version);
}
std::string publish_patch_signature_file(uint32_t version) {
    return "signature/cv-" + std::to_string(version);
}

int publish_keygen(const std::string& key_file, std::string* public_hex_out, std::string* error) {
    PublisherKeyPair pair;
    if (!publisher_key_pair_generate(&pair)) {
        publisher_key_pair_wipe(&pair);
        *error = "no key pair could be made (random source or libgcrypt failed)";
        return PUBLISH_FAILED;
    }
    // O_EXCL: an existing file (a key that may already be in use) is never replaced.
    int fd = open(key_file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        *error = key_file + ": " +
                 (errno == EEXIST ? std::string("already exists, not overwritten") : errno_text());
        publisher_key_pair_wipe(&pair);
        return PUBLISH_FAILED;
    }
    std::string text = hex(pair.seed, sizeof pair.seed) + "\n";
    *public_hex_out = hex(pair.public_key, sizeof pair.public_key);
    publisher_key_pair_wipe(&pair);
    // The mode asked of open is narrowed by the umask only; fchmod makes it
    // exactly 0600 whatever the umask.
    bool ok = fchmod(fd, 0600) == 0 &&
              write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
              fsync(fd) == 0;
    if (!ok) *error = key_file + ": " + errno_text();
    secure_wipe(text.data(), text.size());
    if (close(fd) != 0 && ok) {
        *error = key_file + ": " + errno_text();
        ok = false;
    }
    if (!ok) {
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
    char text[2 * PUBLISHER_SEED_SIZE + 8];
    size_t n = fread(text, 1, sizeof text, f);
    fclose(f);
    // 64 hex digits, then at most a line end.
    bool ok = n >= 2 * PUBLISHER_SEED_SIZE;
    for (size_t i = 2 * PUBLISHER_SEED_SIZE; ok && i < n; i++)
        ok = text[i] == '\n' || (text[i] == '\r' && i + 1 < n && text[i + 1] == '\n');
    if (ok && n > 2 * PUBLISHER_SEED_SIZE + 2) ok = false;
    // The seed is written as the server's publisher key is: the server's parser reads it.
    static_assert(PUBLISHER_SEED_SIZE == PUBLISHER_KEY_SIZE);
    if (ok) {
        text[2 * PUBLISHER_SEED_SIZE] = '\0';
        ok = publisher_key_parse(seed_out, text);
    }
    secure_wipe(text, sizeof text);
    if (!ok) {
        secure_wipe(seed_out, PUBLISHER_SEED_SIZE);
        *error = key_file + ": not a key file of korvane-publish keygen";
    }
    return ok;
}

bool publish_check_release(const ReleaseOptions* o, std::string* error) {
    if (o->key_file.empty()) {
        *error = "release needs --key KEYFILE";
        return false;
    }
    if (o->out_dir.empty()) {
        *error = "release needs --out DIR";
        return false;
    }
    if (o->os != "win" && o->os != "linux") {
        *error =
            "release needs --os win or --os linux: the platform of the servers it is for (each "
            "has its own list)";
        return false;
    }
    if (o->host.empty()) {
        *error =
            "release needs --host HOST, the address the servers download from (--host-is-local "
            "when the update server runs on the servers' own machine, 127.0.0.1)";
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

std::string publish_nginx_site(const ReleaseOptions* o, const std::string& root) {
    std::string s;
    s += "# The routes of the update protocol over a release tree of korvane-publish.\n";
    s += "# For nginx's http context (include it there, or put it in sites-enabled):\n";
    s += "# two maps and a server block. Only these routes are served; anything else\n";
    s += "# is 404.\n";
    s += "\n";
    s += "# The servers' clock: every list carries nginx's time of the request in\n";
    s += "# milliseconds (the digits of $msec), which the servers read modulo 2^32, so\n";
    s += "# the master time runs with this machine's clock however old the release.\n";
    s += "map $msec $korvane_master_time {\n";
    s += "    \"~^(?<korvane_seconds>[0-9]+)\\.(?<korvane_millis>[0-9]{3})$\" "
         "\"$korvane_seconds$korvane_millis\";\n";
    s += "}\n";
    s += "# Each platform its own list: Windows servers ask os=win, Linux servers\n";
    s += "# os=linux (exactly: a map's plain strings would match any case); any other\n";
    s += "# os gets none.\n";
    s += "map $arg_os $korvane_list {\n";
    s += "    \"~^win$\" /" + publish_list_file("win") + ";\n";
    s += "    \"~^linux$\" /" + publish_list_file("linux") + ";\n";
    s += "    default /no-list-for-this-os;\n";
    s += "}\n";
    s += "\n";
    s += "server {\n";
    s += "    listen " + o->listen + ";\n";
    s += "    server_name " + o->host + ";\n";
    s += "    root \"" + root + "\";\n";
    s += "    default_type application/octet-stream;\n";
    s += "\n";
    s += "    # The update list of the query's os, its time filled in per request\n";
    s += "    # (server-side includes) and never kept by a cache.\n";
    s += "    location = /update.php {\n";
    s += "        default_type text/plain;\n";
    s += "        ssi on;\n";
    s += "        ssi_types text/plain;\n";
    s += "        expires epoch;\n";
    s += "        try_files $korvane_list =404;\n";
    s += "    }\n";
    s += "    # A module's pages are its platform's: /checksum2.php?sv=N (the Windows\n";
    s += "    # library asks by version alone) and ?sv=N&os=win are checksum2/sv-N,\n";
    s += "    # ?sv=N&os=linux is checksum2/linux/sv-N. N must be digits, so that no\n";
    s += "    # query can name a file of its own choosing.\n";
    s += "    location = /checksum2.php {\n";
    s += "        if ($args ~ \"^sv=(?<korvane_version>[0-9]{1,5})(?:&os=win)?$\") {\n";
    s += "            rewrite ^ /checksum2/sv-$korvane_version? last;\n";
    s += "        }\n";
    s += "        if ($args ~ \"^sv=(?<korvane_version>[0-9]{1,5})&os=linux$\") {\n";
    s += "            rewrite ^ /checksum2/linux/sv-$korvane_version? last;\n";
    s += "        }\n";
    s += "        return 404;\n";
    s += "    }\n";
    s += "    # The same for /signature.php?sv=N; a client patch is one file for\n";
    s += "    # every platform: ?cv=N is signature/cv-N.\n";
    s += "    location = /signature.php {\n";
    s += "        if ($args ~ \"^(?<korvane_kind>sv|cv)=(?<korvane_version>[0-9]{1,5})$\") {\n";
    s += "            rewrite ^ /signature/$korvane_kind-$korvane_version? last;\n";
    s += "        }\n";
    s += "        if ($args ~ \"^sv=(?<korvane_version>[0-9]{1,5})&os=win$\") {\n";
    s += "            rewrite ^ /signature/sv-$korvane_version? last;\n";
    s += "        }\n";
    s += "        if ($args ~ \"^sv=(?<korvane_version>[0-9]{1,5})&os=linux$\") {\n";
    s += "            rewrite ^ /signature/linux/sv-$korvane_version? last;\n";
    s += "        }\n";
    s += "        return 404;\n";
    s += "    }\n";
    s += "    location ^~ /checksum2/ {\n";
    s += "        internal;\n";
    s += "    }\n";
    s += "    location ^~ /signature/ {\n";
    s += "        internal;\n";
    s += "    }\n";
    s += "    # The downloads the sv and cv lines of the lists name.\n";
    s += "    location ^~ /files/ {\n";
    s += "    }\n";
    s += "    location / {\n";
    s += "        return 404;\n";
    s += "    }\n";
    s += "}\n";
    return s;
}

namespace {

// The module must be a library of the release's platform that exports
// initialize and says its own version, the one given; anything else would
// be installed by no server, or by the wrong one.
bool check_module(const ReleaseOptions* o, std::string* image_out, std::string* error) {
    std::string& image = *image_out;
    uint64_t size = 0;
    if (!file_size(o->module_file, &size, error)) return false;
    if (size > PUBLISH_MAX_MODULE_READ) {
        *error = o->module_file + ": " + std::to_string(size) +
                 " bytes, far more than a server downloads (4 MiB); not a server module";
        return false;
    }
    image.assign(static_cast<size_t>(size), '\0');
    FILE* in = fopen(o->module_file.c_str(), "rb");
    const bool read = in && fread(image.data(), 1, image.size(), in) == image.size();
    if (in) fclose(in);
    if (!read) {
        *error = o->module_file + ": cannot be read whole";
        return false;
    }
    ServerModuleInfo info{};
    int code =
        server_module_parse(reinterpret_cast<const uint8_t*>(image.data()), image.size(), &info);
    // Any processor of the platform: the server's host checks its own.
    const ServerModuleFormat format =
        o->os == "win" ? SERVER_MODULE_FORMAT_PE : SERVER_MODULE_FORMAT_ELF;
    if (code == SERVER_MODULE_OK) code = server_module_fits(&info, format, info.machine);
    if (code != SERVER_MODULE_OK) {
        char kind[64] = "";
        if (info.format != SERVER_MODULE_FORMAT_NONE)
            server_module_describe(kind, sizeof kind, info.format, info.machine);
        *error = o->module_file + ": not a server module for os " + o->os + " (" +
                 server_module_result_text(code) + (kind[0] ? std::string(": ") + kind : "") + ")";
        if (code == SERVER_MODULE_NO_VERSION)
            *error +=
                "; a module of this tool's era says its version, built with "
                "-DKORVANE_SERVER_VERSION=N";
        return false;
    }
    if (info.version != o->module_version) {
        *error = o->module_file + ": the module says it is version " +
                 std::to_string(info.version) + ", not " + std::to_string(o->module_version) +
                 " (--module-version); servers would install it again and again";
        return false;
    }
    return true;
}

}  // namespace

int publish_release(const ReleaseOptions* o, std::string* public_hex_out, std::string* warnings,
                    std::string* error) {
    if (!publish_check_release(o, error)) return PUBLISH_USAGE;
    // The module is looked at before the key is even read: a refused module
    // leaves nothing behind.
    uint64_t size = 0;
    std::string module_image;
    if (!o->module_file.empty()) {
        if (!check_module(o, &module_image, error)) return PUBLISH_FAILED;
        size = module_image.size();
        // Sizes and versions the server would refuse: said, and written anyway
        // (a server of another build may take them).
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
    std::filesystem::path root_path = std::filesystem::absolute(o->out_dir, ec);
    if (!ec) root_path = std::filesystem::weakly_canonical(root_path, ec);
    const std::string root_text = root_path.string();
    if (!ec && !root_valid(root_text)) {
        *error = root_text +
                 ": the folder's path holds a quote, backslash, $ or control "
                 "character, which the nginx server block cannot carry";
        return PUBLISH_USAGE;
    }

    PublisherKeyPair pair;
    uint8_t seed[PUBLISHER_SEED_SIZE];
    if (!publish_read_key(o->key_file, seed, error)) return PUBLISH_FAILED;
    bool have_pair = publisher_key_pair_from_seed(&pair, seed);
    secure_wipe(seed, sizeof seed);
    if (!have_pair) {
        publisher_key_pair_wipe(&pair);
        *error = "libgcrypt could not be used";
        return PUBLISH_FAILED;
    }
    *public_hex_out = hex(pair.public_key, sizeof pair.public_key);

    // The root itself is the publisher's to name (a link to it is followed);
    // inside it nothing is.
    const bool made_root = !ec && std::filesystem::create_directories(root_path, ec);
    TreeDir root;
    root.shown = root_text;
    if (!ec) root.fd = open(root_text.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (made_root && root.fd >= 0) fchmod(root.fd, 0755);
    if (ec || root.fd < 0) {
        publisher_key_pair_wipe(&pair);
        *error = o->out_dir + ": " + (ec ? ec.message() : errno_text());
        return PUBLISH_FAILED;
    }
    int lock_fd = -1;
    bool ok = lock_tree(&root, &lock_fd, error);

    std::string list = "time=<!--# echo var=\"korvane_master_time\" encoding=\"none\" -->\n";
    if (ok && !o->module_file.empty()) {
        DownloadJob job{PUBLISHER_SERVER_MODULE,
                        o->module_file,
                        &module_image,
                        o->module_version,
                        0,
                        publish_module_file(o->os, o->module_version),
                        publish_module_signature_file(o->os, o->module_version),
                        publish_checksum_file(o->os, o->module_version)};
        ok = write_download(&root, &job, &pair, error);
        list += "sv=" + o->host + " /" + publish_module_file(o->os, o->module_version) + "\n";
    }
    if (ok && !o->patch_file.empty()) {
        DownloadJob job{PUBLISHER_CLIENT_PATCH,
                        o->patch_file,
                        nullptr,
                        o->patch_version,
                        o->patch_not_before,
                        publish_patch_file(o->patch_version),
                        publish_patch_signature_file(o->patch_version),
                        ""};
        ok = write_download(&root, &job, &pair, error);
        list += "cv=" + o->host + " /" + publish_patch_file(o->patch_version) + "\n";
    }
    publisher_key_pair_wipe(&pair);
    // The list goes last: it never names a file that is not yet in place.
    if (ok) {
        std::string site = publish_nginx_site(o, root_text);
        ok = write_whole(&root, "nginx-site.conf", site.data(), site.size(), error) &&
             write_whole(&root, publish_list_file(o->os), list.data(), list.size(), error);
    }
    if (lock_fd >= 0) close(lock_fd);
    dir_close(&root);
    return ok ? PUBLISH_OK : PUBLISH_FAILED;
}
