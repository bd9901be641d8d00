// Reading a server module's file: ELF and PE headers, the exported
// initialize, the version marker. See server_module.h.
#include "update/server_module.h"

#include <cstdio>
#include <cstring>

#include "crypto/bytes.h"

namespace {

// Judges from a file's bytes alone, without loading it, whether it is a shared library that
// exports initialize and names its version. server_module_parse picks elf_parse or pe_parse by the
// leading bytes, and only after either succeeds does find_version scan the file; all of them fill
// one ServerModuleInfo. An OK from the parse still allows a missing export or marker, so
// server_module_fits must then compare the record with the wanted format and machine. Offsets and
// counts taken from the file are checked against its length before they are followed. Nothing is
// allocated or kept between calls.
constexpr char kInitialize[] = "initialize";  // with its NUL: 11 bytes compared

// True when [off, off+len) lies inside a file of n bytes.
bool span_ok(uint64_t off, uint64_t len, size_t n) {
    // Written as a subtraction because off + len could wrap for values read from a file. With n =
    // 12, offset 10 and length 5 fail, since only 2 bytes are left.
    return off <= n && len <= n - off;
}

uint64_t load64_le(const uint8_t* p) {
    // The high half is widened before the shift, as shifting a 32-bit value by 32 is undefined.
    return static_cast<uint64_t>(load32_le(p)) | (static_cast<uint64_t>(load32_le(p + 4)) << 32);
}

// True when the NUL-terminated name at off, ending inside [0, limit), is "initialize".
bool name_is_initialize(const uint8_t* p, uint64_t off, uint64_t limit) {
    // The compared bytes include the NUL, so "initialize2" does not match, and 11 bytes must be
    // left before limit: offset 90 of 100 is refused without reading.
    if (off >= limit || limit - off < sizeof kInitialize) return false;
    return memcmp(p + off, kInitialize, sizeof kInitialize) == 0;
}

// ---- ELF -------------------------------------------------------------------

constexpr uint32_t kShtDynsym = 11;
constexpr uint16_t kEtDyn = 3;

// Record sizes that differ between 32-bit and 64-bit ELF. elf_parse fills them once, and they
// serve as bounds and as the stride of the symbol walk.
struct ElfLayout {
    bool is64;
    size_t header_size, section_size, symbol_size;
};

// The section header fields in use, widened to 64 bits so that the code after elf_section need not
// know the class.
struct ElfSection {
    uint32_t type, link;
    uint64_t offset, size, entsize;
};

// Checks no bounds: the caller must have made sure that 64 bytes (64-bit) or 40 bytes (32-bit) can
// be read at s.
ElfSection elf_section(const uint8_t* s, bool is64) {
    ElfSection out{};
    out.type = load32_le(s + 4);
    if (is64) {
        out.offset = load64_le(s + 24);
        out.size = load64_le(s + 32);
        out.link = load32_le(s + 40);
        out.entsize = load64_le(s + 56);
    } else {
        out.offset = load32_le(s + 16);
        out.size = load32_le(s + 20);
        out.link = load32_le(s + 24);
        out.entsize = load32_le(s + 36);
    }
    return out;
}

// A defined, visible, global or weak function named initialize in one
// dynamic symbol table whose names are in strtab.
bool elf_symbols_export(const uint8_t* p, const ElfLayout& l, const ElfSection& syms, const ElfSection& strtab) {
    // Rounds down, so a partial entry at the end is not read: 50 bytes of 24-byte symbols count as
    // 2.
    uint64_t count = syms.size / l.symbol_size;
    for (uint64_t i = 0; i < count; i++) {
        const uint8_t* s = p + syms.offset + i * l.symbol_size;
        uint32_t name = load32_le(s);
        // The 64-bit symbol has these fields right after the name, while the 32-bit one puts value
        // and size before them, hence 4, 5, 6 against 12, 13, 14.
        uint8_t info = l.is64 ? s[4] : s[12];
        uint8_t other = l.is64 ? s[5] : s[13];
        uint16_t shndx = load16_le(l.is64 ? s + 6 : s + 14);
        // Binding is the high half of info and type the low half: 0x12 is a GLOBAL FUNC.
        uint8_t bind = info >> 4, type = info & 0xF, visibility = other & 3;
        // Section index 0 marks an undefined symbol: a library that merely imports initialize does
        // not export it.
        if (shndx == 0 || type != 2 /* FUNC */) continue;
        if (bind != 1 /* GLOBAL */ && bind != 2 /* WEAK */) continue;
        if (visibility != 0 /* DEFAULT */ && visibility != 3 /* PROTECTED */) continue;
        if (name_is_initialize(p + strtab.offset, name, strtab.size)) return true;
    }
    return false;
}

// The loader finds initialize through the dynamic symbol table; strip
// keeps it (and the section headers that locate it).
int elf_parse(const uint8_t* p, size_t n, ServerModuleInfo* out) {
    // 52 bytes is the smaller of the two headers, enough to read the class; the 64-bit size is
    // tested once the class is known.
    if (n < 52) return SERVER_MODULE_MALFORMED;
    uint8_t cls = p[4], data = p[5];
    if (cls != 1 && cls != 2) return SERVER_MODULE_MALFORMED;
    out->bits = cls == 2 ? 64 : 32;
    // Returned before any multi-byte field is read, because the loads below are little-endian. The
    // machine therefore stays 0 for such a file, but bits is already set.
    if (data == 2) return SERVER_MODULE_BIG_ENDIAN;
    if (data != 1) return SERVER_MODULE_MALFORMED;
    ElfLayout l{};
    l.is64 = cls == 2;
    l.header_size = l.is64 ? 64 : 52;
    l.section_size = l.is64 ? 64 : 40;
    l.symbol_size = l.is64 ? 24 : 16;
    if (n < l.header_size) return SERVER_MODULE_MALFORMED;
    out->machine = load16_le(p + 18);
    if (load16_le(p + 16) != kEtDyn) return SERVER_MODULE_NOT_SHARED;
    out->shared_library = true;

    uint64_t shoff = l.is64 ? load64_le(p + 40) : load32_le(p + 32);
    uint16_t shentsize = load16_le(p + (l.is64 ? 58 : 46));
    uint64_t shnum = load16_le(p + (l.is64 ? 60 : 48));
    if (shoff == 0) return SERVER_MODULE_OK;  // no section headers: nothing found to export
    // A larger entry is accepted, since the walk steps by shentsize; a smaller one would let
    // elf_section read beyond its entry.
    if (shentsize < l.section_size) return SERVER_MODULE_MALFORMED;
    if (!span_ok(shoff, shentsize, n)) return SERVER_MODULE_MALFORMED;
    // More than 0xFF00 sections: section 0's size holds the count.
    if (shnum == 0) shnum = elf_section(p + shoff, l.is64).size;
    // The division avoids a product that could wrap, as shnum may be a 64-bit value from section
    // 0. With 640 bytes left and entries of 64, at most 10 sections pass. A count still 0 skips
    // the loop and leaves initialize unfound.
    if (shnum > (n - shoff) / shentsize) return SERVER_MODULE_MALFORMED;

    for (uint64_t i = 0; i < shnum; i++) {
        ElfSection syms = elf_section(p + shoff + i * shentsize, l.is64);
        if (syms.type != kShtDynsym) continue;
        // The symbol walk steps by symbol_size, so another entry size would misread every symbol
        // after the first. The link must be below shnum because it is used as an index into the
        // section table just below.
        if (syms.entsize != l.symbol_size || !span_ok(syms.offset, syms.size, n) || syms.link >= shnum)
            return SERVER_MODULE_MALFORMED;
        ElfSection strtab = elf_section(p + shoff + syms.link * shentsize, l.is64);
        if (!span_ok(strtab.offset, strtab.size, n)) return SERVER_MODULE_MALFORMED;
        out->exports_initialize = elf_symbols_export(p, l, syms, strtab);
        break;  // the loader reads the first dynamic symbol table only
    }
    return SERVER_MODULE_OK;
}

// ---- PE --------------------------------------------------------------------

constexpr uint16_t kPeDllFlag = 0x2000;
constexpr size_t kPeSectionSize = 40;
// Each name lookup walks the section table: a real DLL has a dozen
// sections and names, so a file with more than these is refused rather than
// costing the reader time that grows with their product.
constexpr uint16_t kPeMaxSections = 96;
constexpr uint32_t kPeMaxNames = 65535;

// A view into the caller's file buffer, owning nothing. pe_parse checks that all count rows lie in
// the file before it builds one.
struct PeSections {
    const uint8_t* table;
    uint32_t count;
};

// The file offset of an image address, through the section that holds it
// in the file; false when no section does.
bool pe_rva_to_offset(const PeSections& s, uint32_t rva, size_t n, uint64_t* offset, uint64_t* available) {
    for (uint32_t i = 0; i < s.count; i++) {
        const uint8_t* h = s.table + i * kPeSectionSize;
        uint32_t vsize = load32_le(h + 8), va = load32_le(h + 12);
        uint32_t raw_size = load32_le(h + 16), raw_at = load32_le(h + 20);
        // Only bytes present both in the image and in the file count; a virtual size of 0 falls
        // back to the raw size. For va 0x2000, vsize 0x150, raw size 0x200 at 0x600, address
        // 0x2010 gives offset 0x610 with 0x140 bytes available.
        uint32_t extent = vsize != 0 && vsize < raw_size ? vsize : raw_size;
        // The first test keeps the unsigned subtraction from wrapping for an address below the
        // section.
        if (rva < va || rva - va >= extent) continue;
        uint64_t at = static_cast<uint64_t>(raw_at) + (rva - va);
        if (at >= n) return false;
        uint64_t end = static_cast<uint64_t>(raw_at) + extent;
        if (end > n) end = n;
        *offset = at;
        *available = end - at;
        return true;
    }
    return false;
}

// Goes from the DOS header to the PE header, the optional header, the section table and last the
// export names. Format, machine and bits are stored as soon as they are known, so a later refusal
// can still say what kind of file it was.
int pe_parse(const uint8_t* p, size_t n, ServerModuleInfo* out) {
    if (n < 64) return SERVER_MODULE_MALFORMED;
    uint32_t pe_at = load32_le(p + 0x3C);
    // The 24 bytes are the 4-byte signature and the 20-byte COFF header read below. A plain DOS
    // program also begins with MZ; it ends here with no format set.
    if (!span_ok(pe_at, 24, n) || memcmp(p + pe_at, "PE\0\0", 4) != 0) return SERVER_MODULE_NOT_A_LIBRARY;
    out->format = SERVER_MODULE_FORMAT_PE;
    const uint8_t* coff = p + pe_at + 4;
    out->machine = load16_le(coff);
    uint16_t section_count = load16_le(coff + 2);
    uint16_t optional_size = load16_le(coff + 16);
    uint16_t characteristics = load16_le(coff + 18);
    if (section_count > kPeMaxSections) return SERVER_MODULE_MALFORMED;
    uint64_t opt_at = static_cast<uint64_t>(pe_at) + 24;
    if (!span_ok(opt_at, optional_size, n) || optional_size < 2) return SERVER_MODULE_MALFORMED;
    const uint8_t* opt = p + opt_at;
    uint16_t magic = load16_le(opt);
    size_t dir_count_at, dirs_at;
    // The optional header's magic tells 32-bit from 64-bit; the wider fields of the latter move
    // the data directories from 96 to 112.
    if (magic == 0x10B) {
        out->bits = 32;
        dir_count_at = 92;
        dirs_at = 96;
    } else if (magic == 0x20B) {
        out->bits = 64;
        dir_count_at = 108;
        dirs_at = 112;
    } else {
        return SERVER_MODULE_MALFORMED;
    }
    if (!(characteristics & kPeDllFlag)) return SERVER_MODULE_NOT_SHARED;
    out->shared_library = true;
    // The directory count sits in the 4 bytes before dirs_at, so this bound covers its read as
    // well.
    if (optional_size < dirs_at) return SERVER_MODULE_MALFORMED;
    uint32_t dir_count = load32_le(opt + dir_count_at);
    // The section table follows the optional header at the size the file states, not at a fixed
    // size.
    uint64_t sections_at = opt_at + optional_size;
    if (!span_ok(sections_at, static_cast<uint64_t>(section_count) * kPeSectionSize, n))
        return SERVER_MODULE_MALFORMED;
    PeSections sections{p + sections_at, section_count};
    // Every section's data in the file: a cut file is no library the loader maps.
    for (uint16_t i = 0; i < section_count; i++) {
        const uint8_t* h = sections.table + i * kPeSectionSize;
        if (!span_ok(load32_le(h + 20), load32_le(h + 16), n)) return SERVER_MODULE_MALFORMED;
    }
    // No export directory: a DLL that exports nothing.
    if (dir_count < 1 || optional_size < dirs_at + 8) return SERVER_MODULE_OK;
    uint32_t export_rva = load32_le(opt + dirs_at), export_size = load32_le(opt + dirs_at + 4);
    if (export_rva == 0 || export_size == 0) return SERVER_MODULE_OK;

    uint64_t dir_at, dir_available;
    // The export directory is 40 bytes long; it must lie whole within one section's file data
    // before its fields are read.
    if (!pe_rva_to_offset(sections, export_rva, n, &dir_at, &dir_available) || dir_available < 40)
        return SERVER_MODULE_MALFORMED;
    const uint8_t* dir = p + dir_at;
    uint32_t name_count = load32_le(dir + 24);
    uint32_t names_rva = load32_le(dir + 32);
    // A DLL may export by ordinal alone. That is no damage, but initialize then counts as not
    // exported.
    if (name_count == 0) return SERVER_MODULE_OK;
    // With at most 96 sections this caps the search below at about 6.3 million section steps.
    if (name_count > kPeMaxNames) return SERVER_MODULE_MALFORMED;
    uint64_t names_at, names_available;
    // Each name pointer takes 4 bytes, and dividing the space keeps the check free of overflow: 10
    // available bytes hold 2 pointers.
    if (!pe_rva_to_offset(sections, names_rva, n, &names_at, &names_available) ||
        names_available / 4 < name_count)
        return SERVER_MODULE_MALFORMED;
    for (uint32_t i = 0; i < name_count; i++) {
        uint32_t name_rva = load32_le(p + names_at + 4 * static_cast<uint64_t>(i));
        uint64_t name_at, name_available;
        // An address outside the sections' file data refuses the whole file, but only names up to
        // the match are looked at.
        if (!pe_rva_to_offset(sections, name_rva, n, &name_at, &name_available)) return SERVER_MODULE_MALFORMED;
        if (name_is_initialize(p + name_at, 0, name_available)) {
            out->exports_initialize = true;
            break;
        }
    }
    return SERVER_MODULE_OK;
}

// ---- the version marker ----------------------------------------------------

// Every "KORVANE-MODULE-VERSION=" followed by 1 to 9 digits and a NUL; other
// occurrences of the prefix (the reader's own search text among them) are
// not markers. Two markers of different values make the version unknown.
int find_version(const uint8_t* p, size_t n, ServerModuleInfo* out) {
    static const char prefix[] = SERVER_MODULE_VERSION_MARKER;
    const size_t plen = sizeof prefix - 1;
    size_t i = 0;
    // The strict comparison leaves at least one byte after the prefix, and the memchr length keeps
    // each hit early enough for the full memcmp to stay inside the file.
    while (i + plen < n) {
        const void* hit = memchr(p + i, prefix[0], n - plen - i);
        if (!hit) break;
        size_t at = static_cast<size_t>(static_cast<const uint8_t*>(hit) - p);
        // The search resumes one byte after the hit, so a false start cannot hide a marker that
        // begins within it.
        i = at + 1;
        if (memcmp(p + at, prefix, plen) != 0) continue;
        size_t d = at + plen;
        uint32_t value = 0;
        size_t digits = 0;
        // Reads one digit more than allowed, so that a number too long is noticed and dropped
        // rather than cut to a valid one; a value that wrapped is dropped with it.
        while (d < n && digits <= SERVER_MODULE_VERSION_MAX_DIGITS && p[d] >= '0' && p[d] <= '9') {
            value = value * 10 + static_cast<uint32_t>(p[d] - '0');
            d++;
            digits++;
        }
        if (digits == 0 || digits > SERVER_MODULE_VERSION_MAX_DIGITS || d >= n || p[d] != '\0') continue;
        // Repeats are compared by value: 12 twice is accepted, 12 and 13 conflict.
        if (out->has_version && out->version != value) return SERVER_MODULE_VERSION_CONFLICT;
        out->has_version = true;
        out->version = value;
        i = d;
    }
    return SERVER_MODULE_OK;
}

}  // namespace

// The record is cleared first because the parsers set only what they find; a field left at zero
// means not found.
int server_module_parse(const uint8_t* p, size_t n, ServerModuleInfo* out) {
    memset(out, 0, sizeof *out);
    int result;
    // The literal is split because a hex escape takes every hex digit that follows, and the E of
    // ELF is one.
    if (n >= 4 && memcmp(p, "\x7F" "ELF", 4) == 0) {
        out->format = SERVER_MODULE_FORMAT_ELF;
        result = elf_parse(p, n, out);
    } else if (n >= 2 && p[0] == 'M' && p[1] == 'Z') {
        result = pe_parse(p, n, out);
    } else {
        return SERVER_MODULE_NOT_A_LIBRARY;
    }
    if (result == SERVER_MODULE_OK) result = find_version(p, n, out);
    if (result != SERVER_MODULE_OK) {
        // On failure just the identifying fields survive, enough for server_module_describe.
        // Export and version findings made before the failure are cleared, so no caller can act on
        // half a result.
        ServerModuleFormat format = out->format;
        uint16_t machine = out->machine;
        uint8_t bits = out->bits;
        memset(out, 0, sizeof *out);
        out->format = format;
        out->machine = machine;
        out->bits = bits;
    }
    return result;
}

// Returns the first mismatch. The format comes before the machine, since machine numbers have a
// meaning only within their format. A record left by a failed parse cannot pass, as its
// shared_library is cleared.
int server_module_fits(const ServerModuleInfo* image, ServerModuleFormat format, uint16_t machine) {
    if (image->format != format) return SERVER_MODULE_WRONG_FORMAT;
    if (image->machine != machine) return SERVER_MODULE_WRONG_MACHINE;
    if (!image->shared_library) return SERVER_MODULE_NOT_SHARED;
    if (!image->exports_initialize) return SERVER_MODULE_NO_INITIALIZE;
    if (!image->has_version) return SERVER_MODULE_NO_VERSION;
    return SERVER_MODULE_OK;
}

// Chosen when this code is compiled, so it follows the build and not the host: a 32-bit x86 build
// on a 64-bit system asks for an i386 module. Any processor not tested for also falls to i386.
void server_module_native(ServerModuleFormat* format, uint16_t* machine) {
#if defined(_WIN32)
    *format = SERVER_MODULE_FORMAT_PE;
#if defined(__x86_64__) || defined(_M_X64)
    *machine = SERVER_MODULE_PE_AMD64;
#elif defined(__aarch64__) || defined(_M_ARM64)
    *machine = SERVER_MODULE_PE_ARM64;
#else
    *machine = SERVER_MODULE_PE_I386;
#endif
#else
    *format = SERVER_MODULE_FORMAT_ELF;
#if defined(__x86_64__)
    *machine = SERVER_MODULE_ELF_X86_64;
#elif defined(__aarch64__)
    *machine = SERVER_MODULE_ELF_AARCH64;
#else
    *machine = SERVER_MODULE_ELF_I386;
#endif
#endif
}

// The texts are string literals: they stay valid for the whole run and must not be freed.
const char* server_module_result_text(int code) {
    switch (code) {
    case SERVER_MODULE_OK: return "a server library";
    case SERVER_MODULE_NOT_A_LIBRARY: return "neither an ELF nor a PE file";
    case SERVER_MODULE_MALFORMED: return "a damaged ELF or PE file";
    case SERVER_MODULE_NOT_SHARED: return "a program or object file, not a library";
    case SERVER_MODULE_BIG_ENDIAN: return "a big-endian ELF file";
    case SERVER_MODULE_VERSION_CONFLICT: return "two different version markers";
    case SERVER_MODULE_WRONG_FORMAT: return "a library of another system";
    case SERVER_MODULE_WRONG_MACHINE: return "a library for another processor";
    case SERVER_MODULE_NO_INITIALIZE: return "exports no initialize";
    case SERVER_MODULE_NO_VERSION: return "carries no version marker";
    default: return "unknown result";
    }
}

void server_module_describe(char* out, size_t out_size, ServerModuleFormat format, uint16_t machine) {
    // With no room even for the NUL, out is left untouched; otherwise snprintf cuts the text to
    // fit and terminates it.
    if (out_size == 0) return;
    const char* kind = format == SERVER_MODULE_FORMAT_ELF ? "ELF" : format == SERVER_MODULE_FORMAT_PE ? "PE" : nullptr;
    if (!kind) {
        snprintf(out, out_size, "no library");
        return;
    }
    // Stays null for a machine not listed under the format, and the number is printed instead: 40
    // in an ELF file gives "ELF machine 0x0028".
    const char* name = nullptr;
    if (format == SERVER_MODULE_FORMAT_ELF) {
        if (machine == SERVER_MODULE_ELF_I386) name = "i386";
        if (machine == SERVER_MODULE_ELF_X86_64) name = "x86-64";
        if (machine == SERVER_MODULE_ELF_AARCH64) name = "aarch64";
    } else {
        if (machine == SERVER_MODULE_PE_I386) name = "i386";
        if (machine == SERVER_MODULE_PE_AMD64) name = "x86-64";
        if (machine == SERVER_MODULE_PE_ARM64) name = "arm64";
    }
    if (name)
        snprintf(out, out_size, "%s %s", kind, name);
    else
        snprintf(out, out_size, "%s machine 0x%04x", kind, static_cast<unsigned>(machine));
}
