// The refused modules' file. See refused_modules.h.
#include "update/refused_modules.h"

#include <gcrypt.h>

#include <cstdio>
#include <cstring>

#include "update/publisher_signature.h"

namespace {

// One line: decimal version, blank, digest (hex or "-"), blank, reason to
// the line's end. Control bytes of a reason become blanks.
bool parse_line(RefusedModule* out, const char* line, size_t n) {
    size_t i = 0;
    uint64_t version = 0;
    size_t digits = 0;
    // The sum is 64 bits wide and stops after ten digits, so it cannot wrap: 4294967296 is held in
    // full and refused by the range test below, and an eleventh digit is left standing where the
    // blank must be.
    while (i < n && line[i] >= '0' && line[i] <= '9' && digits < 10) {
        version = version * 10 + static_cast<uint64_t>(line[i] - '0');
        i++;
        digits++;
    }
    if (digits == 0 || version > 0xFFFFFFFFu || i >= n || line[i] != ' ') return false;
    i++;
    size_t d = 0;
    while (i < n && line[i] != ' ' && d + 1 < REFUSED_DIGEST_SIZE) {
        char c = line[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-')) return false;
        out->digest[d++] = c;
        i++;
    }
    // A digest longer than 64 characters stops the loop with no blank next, so the line is refused
    // rather than cut. The line may also end here: "7 -" gives an empty reason.
    if (d == 0 || (i < n && line[i] != ' ')) return false;
    out->digest[d] = '\0';
    if (i < n) i++;
    size_t r = 0;
    while (i < n && r + 1 < REFUSED_REASON_SIZE) {
        unsigned char c = static_cast<unsigned char>(line[i++]);
        out->reason[r++] = c < 0x20 || c == 0x7F ? ' ' : static_cast<char>(c);
    }
    out->reason[r] = '\0';
    out->version = static_cast<uint32_t>(version);
    return true;
}

// Callers check for a duplicate version first. A full record shifts down by one and loses its
// oldest entry, so count stays within REFUSED_MODULES_MAX.
void append(RefusedModules* record, const RefusedModule& entry) {
    if (record->count == REFUSED_MODULES_MAX) {
        memmove(&record->entries[0], &record->entries[1], sizeof(RefusedModule) * (REFUSED_MODULES_MAX - 1));
        record->count--;
    }
    record->entries[record->count++] = entry;
}

}  // namespace

void refused_modules_parse(RefusedModules* out, const char* text, size_t n) {
    memset(out, 0, sizeof *out);
    size_t start = 0;
    while (start < n) {
        const void* nl = memchr(text + start, '\n', n - start);
        size_t end = nl ? static_cast<size_t>(static_cast<const char*>(nl) - text) : n;
        size_t len = end - start;
        if (len > 0 && text[start + len - 1] == '\r') len--;
        RefusedModule entry;
        memset(&entry, 0, sizeof entry);
        // A line holding a NUL byte is skipped whole, and of two lines with the same version the
        // first wins.
        if (memchr(text + start, '\0', len) == nullptr && parse_line(&entry, text + start, len) &&
            !refused_modules_has(out, entry.version))
            append(out, entry);
        start = end + 1;
    }
}

void refused_modules_read(RefusedModules* out, const char* path) {
    memset(out, 0, sizeof *out);
    FILE* f = fopen(path, "rb");
    if (!f) return;
    char local[REFUSED_FILE_CAPACITY];
    // Sixteen full lines take 16 * 204 = 3264 bytes (10 + 1 + 64 + 1 + 127 + 1 each), so a file
    // written by refused_modules_add fits.
    size_t n = fread(local, 1, sizeof local, f);
    fclose(f);
    refused_modules_parse(out, local, n);
}

bool refused_modules_add(const char* path, uint32_t version, const char* digest, const char* reason) {
    RefusedModules record;
    refused_modules_read(&record, path);
    if (refused_modules_has(&record, version)) return true;
    RefusedModule entry;
    memset(&entry, 0, sizeof entry);
    entry.version = version;
    snprintf(entry.digest, sizeof entry.digest, "%s", digest && *digest ? digest : "-");
    char text[REFUSED_FILE_CAPACITY];
    // A newline in the reason becomes a blank on the way, so one entry stays one line. A digest
    // with other characters, uppercase hex among them, fails the add before the file is touched.
    snprintf(text, sizeof text, "%u %s %s", version, entry.digest, reason ? reason : "");
    // Through the reader, so that what is written is what will be read.
    if (!parse_line(&entry, text, strlen(text))) return false;
    append(&record, entry);

    char staged[1024];
    if (snprintf(staged, sizeof staged, "%s.new", path) >= static_cast<int>(sizeof staged)) return false;
    FILE* f = fopen(staged, "wb");
    if (!f) return false;
    bool ok = true;
    for (uint32_t i = 0; i < record.count; i++) {
        const RefusedModule& e = record.entries[i];
        if (fprintf(f, "%u %s %s\n", e.version, e.digest, e.reason) < 0) ok = false;
    }
    // Buffered output may fail only when it is flushed here, so this result must count before the
    // old file is replaced.
    if (fclose(f) != 0) ok = false;
    if (!ok) {
        remove(staged);
        return false;
    }
#if defined(_WIN32)
    remove(path);  // rename does not replace a file there
#endif
    if (rename(staged, path) != 0) {
        remove(staged);
        return false;
    }
    return true;
}

bool refused_modules_has(const RefusedModules* record, uint32_t version) {
    for (uint32_t i = 0; i < record->count; i++)
        if (record->entries[i].version == version) return true;
    return false;
}

void refused_module_digest(char out[REFUSED_DIGEST_SIZE], const uint8_t* data, size_t n) {
    // The dash stands until a hash is ready, so the early return leaves a digest that parse_line
    // accepts.
    snprintf(out, REFUSED_DIGEST_SIZE, "-");
    if (!ed25519_gcrypt_ready()) return;
    uint8_t hash[32];
    gcry_md_hash_buffer(GCRY_MD_SHA256, hash, data, n);
    // Each call writes two digits and a NUL that the next call overwrites; the last starts at 62
    // and fills the buffer to its 65th byte.
    for (size_t i = 0; i < sizeof hash; i++) snprintf(out + 2 * i, 3, "%02x", hash[i]);
}
