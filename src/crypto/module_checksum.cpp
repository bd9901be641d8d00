// Module checksums: a 32-bit PE module is laid out at its relative virtual
// addresses, and the code pages named by its base-relocation blocks are
// hashed with their absolute relocation sites zeroed and the bytes outside
// the code (before BaseOfCode, from an import table on) cut away.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "crypto/crypto.h"
#include "platform/platform.h"

namespace {

// Offsets within the NT headers (from e_lfanew) of a 32-bit image.
constexpr uint32_t NT_NUMBER_OF_SECTIONS = 6;
constexpr uint32_t NT_SIZE_OF_CODE = 28;
constexpr uint32_t NT_SIZE_OF_INITIALIZED_DATA = 32;
constexpr uint32_t NT_BASE_OF_CODE = 44;
constexpr uint32_t NT_BASE_OF_DATA = 48;
constexpr uint32_t NT_SIZE_OF_IMAGE = 80;
constexpr uint32_t NT_DATA_DIRECTORIES = 120;  // 8 bytes each: address, size
constexpr uint32_t DIRECTORY_IMPORT = 1;
constexpr uint32_t DIRECTORY_BASE_RELOCATION = 5;
constexpr uint32_t DIRECTORY_IAT = 12;
constexpr uint32_t DOS_E_LFANEW = 60;

// Offsets within a section header.
constexpr uint32_t SECTION_VIRTUAL_SIZE = 8;
constexpr uint32_t SECTION_VIRTUAL_ADDRESS = 12;
constexpr uint32_t SECTION_SIZE_OF_RAW_DATA = 16;
constexpr uint32_t SECTION_POINTER_TO_RAW_DATA = 20;
constexpr uint32_t SECTION_CHARACTERISTICS = 36;
constexpr uint32_t SECTION_CONTAINS_CODE = 0x20;

constexpr uint32_t RELOCATION_BLOCK_HEADER = 8;  // page address, block size
constexpr uint32_t RELOCATION_HIGHLOW = 3;       // a 32-bit absolute relocation
// How far the code may end beyond BaseOfCode + SizeOfCode before the layout
// counts as implausible.
constexpr uint32_t CODE_END_SLACK = 0x3FF0;

// Reads a module from a file or from memory, at an offset; a read past the
// end gives fewer bytes.
struct ModuleSource {
    FILE* file;
    const uint8_t* bytes;
    size_t size;
};

size_t source_read(const ModuleSource* src, uint64_t offset, uint8_t* out, size_t n) {
    if (src->file) {
        if (offset > static_cast<uint64_t>(0x7FFFFFFF)) return 0;
        if (fseek(src->file, static_cast<long>(offset), SEEK_SET) != 0) return 0;
        return fread(out, 1, n, src->file);
    }
    if (offset >= src->size) return 0;
    size_t available = src->size - static_cast<size_t>(offset);
    if (n > available) n = available;
    memcpy(out, src->bytes + offset, n);
    return n;
}

// True when [offset, offset + n) lies inside the image.
bool inside(const ModuleImage* image, uint64_t offset, uint64_t n) {
    return offset <= image->size && n <= image->size - offset;
}

uint32_t image_load32(const ModuleImage* image, uint32_t offset) {
    return load32_le(image->bytes + offset);
}

bool build_image(const ModuleSource* src, ModuleImage* image_out) {
    uint8_t dos[MODULE_DOS_HEADER_BYTES];
    if (source_read(src, 0, dos, sizeof dos) != sizeof dos) return false;
    if (dos[0] != 'M' || dos[1] != 'Z') return false;
    const uint32_t nt = load32_le(dos + DOS_E_LFANEW);

    uint8_t headers[MODULE_NT_HEADER_BYTES];
    if (source_read(src, nt, headers, sizeof headers) != sizeof headers) return false;
    const uint32_t image_size = load32_le(headers + NT_SIZE_OF_IMAGE);
    const uint32_t sections = load16_le(headers + NT_NUMBER_OF_SECTIONS);
    const uint64_t table = uint64_t{nt} + MODULE_NT_HEADER_BYTES;
    const uint64_t table_bytes = uint64_t{sections} * MODULE_SECTION_HEADER_BYTES;
    if (image_size > MODULE_MAX_IMAGE_SIZE) return false;
    if (image_size < MODULE_DOS_HEADER_BYTES || table + table_bytes > image_size) return false;

    ModuleImage image;
    image.size = image_size;
    image.bytes = static_cast<uint8_t*>(calloc(image_size, 1));
    if (!image.bytes) return false;
    memcpy(image.bytes, dos, sizeof dos);
    memcpy(image.bytes + nt, headers, sizeof headers);
    // A file that ends inside the section table leaves the missing headers
    // zero (sections of no size at address 0), as the client reads it.
    source_read(src, table, image.bytes + table, table_bytes);
    // Each header is read from the image, after the earlier sections were
    // copied in; raw data the file does not hold stays zero.
    for (uint32_t i = 0; i < sections; i++) {
        const uint32_t h = static_cast<uint32_t>(table) + i * MODULE_SECTION_HEADER_BYTES;
        const uint32_t va = image_load32(&image, h + SECTION_VIRTUAL_ADDRESS);
        const uint32_t raw_size = image_load32(&image, h + SECTION_SIZE_OF_RAW_DATA);
        const uint32_t raw_pointer = image_load32(&image, h + SECTION_POINTER_TO_RAW_DATA);
        if (!inside(&image, va, raw_size)) {
            module_image_free(&image);
            return false;
        }
        source_read(src, raw_pointer, image.bytes + va, raw_size);
    }
    *image_out = image;
    return true;
}

// The two cut tests of one import table against the page [page, page_end).
void cut_by_table(uint32_t page, uint32_t page_end, uint32_t start, uint32_t end, uint32_t* lo,
                  uint32_t* hi, bool* skip) {
    if (start > page) {
        if (start < page_end) *hi = start;
    } else if (end >= page_end) {
        *skip = true;  // the table covers the rest of the page
    }
    if (page < end && end < page_end) *lo = end;
}

}  // namespace

bool module_image_from_bytes(const uint8_t* file, size_t file_size, ModuleImage* image_out) {
    ModuleSource src = {nullptr, file, file_size};
    return build_image(&src, image_out);
}

bool load_module_image(const char* path, ModuleImage* image_out) {
    uint64_t size = 0;
    char reason[FILE_REASON_SIZE];
    FILE* f = file_open_regular(path, &size, reason);
    if (!f) return false;
    ModuleSource src = {f, nullptr, 0};
    bool ok = build_image(&src, image_out);
    fclose(f);
    return ok;
}

void module_image_free(ModuleImage* image) {
    free(image->bytes);
    image->bytes = nullptr;
    image->size = 0;
}

uint32_t code_end(const ModuleImage* image) {
    // Headers outside the image make the layout implausible, like an end
    // beyond it.
    if (!inside(image, 0, MODULE_DOS_HEADER_BYTES)) return 2;
    const uint32_t nt = image_load32(image, DOS_E_LFANEW);
    if (!inside(image, nt, MODULE_NT_HEADER_BYTES)) return 2;
    const uint32_t sections = load16_le(image->bytes + nt + NT_NUMBER_OF_SECTIONS);
    const uint64_t table = uint64_t{nt} + MODULE_NT_HEADER_BYTES;
    if (!inside(image, table, uint64_t{sections} * MODULE_SECTION_HEADER_BYTES)) return 2;

    uint32_t end = 0;
    for (uint32_t i = 0; i < sections; i++) {
        const uint32_t h = static_cast<uint32_t>(table) + i * MODULE_SECTION_HEADER_BYTES;
        if (!(image_load32(image, h + SECTION_CHARACTERISTICS) & SECTION_CONTAINS_CODE)) continue;
        const uint32_t section_end = image_load32(image, h + SECTION_VIRTUAL_ADDRESS) +
                                     image_load32(image, h + SECTION_VIRTUAL_SIZE);
        if (section_end > end) end = section_end;
    }
    // 32-bit sums, as the client computes them.
    const uint32_t code_limit = image_load32(image, nt + NT_BASE_OF_CODE) +
                                image_load32(image, nt + NT_SIZE_OF_CODE) + CODE_END_SLACK;
    const uint32_t data_limit = image_load32(image, nt + NT_BASE_OF_DATA) +
                                image_load32(image, nt + NT_SIZE_OF_INITIALIZED_DATA);
    if (end > code_limit) return 1;
    if (end > image_load32(image, nt + NT_SIZE_OF_IMAGE)) return 2;
    if (end > data_limit) return 3;
    return end;
}

bool module_image_checksum(const ModuleImage* image, uint32_t* checksum_out) {
    if (!image->bytes || !inside(image, 0, MODULE_DOS_HEADER_BYTES)) return false;
    if (image->bytes[0] != 'M' || image->bytes[1] != 'Z') return false;
    const uint32_t nt = image_load32(image, DOS_E_LFANEW);
    if (!inside(image, nt, MODULE_NT_HEADER_BYTES)) return false;
    const uint32_t sections = load16_le(image->bytes + nt + NT_NUMBER_OF_SECTIONS);
    if (!inside(image, uint64_t{nt} + MODULE_NT_HEADER_BYTES,
                uint64_t{sections} * MODULE_SECTION_HEADER_BYTES)) {
        return false;
    }
    auto directory = [&](uint32_t index, uint32_t field) {
        return image_load32(image, nt + NT_DATA_DIRECTORIES + 8 * index + field);
    };
    uint32_t block = directory(DIRECTORY_BASE_RELOCATION, 0);
    if (block == 0) return false;

    const uint32_t lo0 = image_load32(image, nt + NT_BASE_OF_CODE);
    const uint32_t cend = code_end(image);
    const uint32_t iat_start = directory(DIRECTORY_IAT, 0);
    const uint32_t iat_end = iat_start + directory(DIRECTORY_IAT, 4);
    const uint32_t imp_start = directory(DIRECTORY_IMPORT, 0);
    const uint32_t imp_end = imp_start + directory(DIRECTORY_IMPORT, 4);

    // The three bytes after the page carry over from one page to the next.
    uint8_t work[MODULE_WORK_BYTES] = {};
    uint32_t state[DIGEST_STATE_WORDS] = {};
    bool ok = true;
    for (;;) {
        if (!inside(image, block, RELOCATION_BLOCK_HEADER)) {
            ok = false;
            break;
        }
        const uint32_t page = image_load32(image, block);
        const uint32_t block_size = image_load32(image, block + 4);
        if (page == 0) break;
        // A block smaller than its own header would never advance.
        const uint32_t entries = (block_size >= RELOCATION_BLOCK_HEADER)
                                     ? (block_size - RELOCATION_BLOCK_HEADER + 1) / 2
                                     : 0;
        if (block_size < RELOCATION_BLOCK_HEADER ||
            !inside(image, uint64_t{block} + RELOCATION_BLOCK_HEADER, uint64_t{entries} * 2) ||
            !inside(image, page, MODULE_WORK_BYTES)) {
            ok = false;
            break;
        }

        uint8_t carried[3];
        memcpy(carried, work + MODULE_PAGE_BYTES, sizeof carried);
        memcpy(work, image->bytes + page, MODULE_WORK_BYTES);
        memcpy(work, carried, sizeof carried);
        for (uint32_t i = 0; i < entries; i++) {
            const uint16_t entry =
                load16_le(image->bytes + block + RELOCATION_BLOCK_HEADER + 2 * i);
            if ((entry >> 12) == RELOCATION_HIGHLOW) memset(work + (entry & 0xFFF), 0, 4);
        }

        const uint32_t page_end = page + MODULE_PAGE_BYTES;
        uint32_t lo = lo0;
        uint32_t hi = cend;
        bool skip = false;
        cut_by_table(page, page_end, iat_start, iat_end, &lo, &hi, &skip);
        cut_by_table(page, page_end, imp_start, imp_end, &lo, &hi, &skip);
        if (lo > hi || page_end < lo || page >= hi) skip = true;
        if (!skip) {
            if (page < lo) {
                memset(work, 0, lo - page);
            } else if (page_end > hi) {
                memset(work + (hi - page), 0, page_end - hi);
            }
            block_digest(state, work, MODULE_PAGE_BYTES);
            if (page_end > cend) break;
        }
        block += block_size;
    }
    secure_wipe(work, sizeof work);
    if (ok) *checksum_out = state[0];
    return ok;
}

bool module_checksum(const char* path, uint32_t* checksum_out) {
    ModuleImage image;
    if (!load_module_image(path, &image)) return false;
    bool ok = module_image_checksum(&image, checksum_out);
    module_image_free(&image);
    return ok;
}
