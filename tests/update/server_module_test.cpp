// The module reader over real files: the built server library (as built and
// stripped), the host's stand-in modules, PE DLLs and a program built by the
// mingw-w64 cross compilers, and each of them with one field changed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/server_context.h"
#include "crypto/bytes.h"
#include "update/server_module.h"

namespace {

std::vector<uint8_t> read_file(const char* path) {
    std::vector<uint8_t> out;
    FILE* f = fopen(path, "rb");
    if (!f) return out;
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
    fclose(f);
    return out;
}

int parse(const std::vector<uint8_t>& b, ServerModuleInfo* info) {
    // An exact-size heap copy, so the sanitizer sees any read past the end.
    std::vector<uint8_t> copy(b);
    copy.shrink_to_fit();
    return server_module_parse(copy.data(), copy.size(), info);
}

uint64_t load64(const uint8_t* p) {
    return static_cast<uint64_t>(load32_le(p)) | (static_cast<uint64_t>(load32_le(p + 4)) << 32);
}

// Offset of the 64-bit ELF section header of the first section of type.
size_t elf64_section(const std::vector<uint8_t>& b, uint32_t type) {
    uint64_t shoff = load64(&b[40]);
    uint16_t entsize = load16_le(&b[58]), count = load16_le(&b[60]);
    for (uint16_t i = 0; i < count; i++) {
        size_t at = shoff + static_cast<size_t>(i) * entsize;
        if (load32_le(&b[at + 4]) == type) return at;
    }
    return 0;
}

// Offset of the first occurrence of text (with its NUL) in b, or 0.
size_t find_text(const std::vector<uint8_t>& b, const char* text) {
    size_t n = strlen(text) + 1;
    for (size_t i = 0; i + n <= b.size(); i++)
        if (memcmp(&b[i], text, n) == 0) return i;
    return 0;
}

// A 64-bit server library as the build writes it: the built one.
std::vector<uint8_t> server_library() {
    std::vector<uint8_t> b = read_file(KORVANE_LIBRARY_PATH);
    EXPECT_GT(b.size(), 4096u);
    return b;
}

TEST(ServerModule, TheBuiltLibraryIsANativeServerLibraryOfItsVersion) {
    std::vector<std::string> paths = {KORVANE_LIBRARY_PATH};
#ifdef KORVANE_STRIPPED_LIBRARY_PATH
    paths.push_back(KORVANE_STRIPPED_LIBRARY_PATH);
#endif
    ServerModuleFormat format;
    uint16_t machine;
    server_module_native(&format, &machine);
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        std::vector<uint8_t> b = read_file(path.c_str());
        ASSERT_FALSE(b.empty());
        ServerModuleInfo info;
        ASSERT_EQ(parse(b, &info), SERVER_MODULE_OK);
        EXPECT_EQ(info.format, format);
        EXPECT_EQ(info.bits, sizeof(void*) * 8);
        EXPECT_TRUE(info.shared_library);
        EXPECT_TRUE(info.exports_initialize);
        ASSERT_TRUE(info.has_version);
        EXPECT_EQ(info.version, static_cast<uint32_t>(SERVER_VERSION));
        EXPECT_EQ(server_module_fits(&info, format, machine), SERVER_MODULE_OK);
        const ServerModuleFormat other = format == SERVER_MODULE_FORMAT_ELF ? SERVER_MODULE_FORMAT_PE : SERVER_MODULE_FORMAT_ELF;
        EXPECT_EQ(server_module_fits(&info, other, machine), SERVER_MODULE_WRONG_FORMAT);
        EXPECT_EQ(server_module_fits(&info, format, static_cast<uint16_t>(machine + 1)), SERVER_MODULE_WRONG_MACHINE);
    }
}

TEST(ServerModule, TheHostsStandInsExportInitializeButCarryNoVersion) {
    std::vector<uint8_t> b = read_file(KORVANE_HOST_STUB_FIRST);
    ServerModuleInfo info;
    ASSERT_EQ(parse(b, &info), SERVER_MODULE_OK);
    EXPECT_TRUE(info.exports_initialize);
    EXPECT_FALSE(info.has_version);
    ServerModuleFormat format;
    uint16_t machine;
    server_module_native(&format, &machine);
    EXPECT_EQ(server_module_fits(&info, format, machine), SERVER_MODULE_NO_VERSION);
    // korvane-host is a position-independent program: ET_DYN like a
    // library, but it exports no initialize.
    std::vector<uint8_t> host = read_file(KORVANE_HOST_PATH);
    ASSERT_FALSE(host.empty());
    int r = parse(host, &info);
    if (r == SERVER_MODULE_OK)
        EXPECT_EQ(server_module_fits(&info, format, machine), SERVER_MODULE_NO_INITIALIZE);
    else
        EXPECT_EQ(r, SERVER_MODULE_NOT_SHARED);
}

// One field of the real library changed, each with the verdict it earns.
TEST(ServerModule, EachDamagedElfFieldIsRefusedOrFound) {
    const std::vector<uint8_t> good = server_library();
    if (good.size() > 4 && good[0] == 'M') GTEST_SKIP() << "the library is a PE DLL: the PE cases cover it";
    ASSERT_EQ(good[4], 2) << "the cases below are written for a 64-bit library";
    const size_t dynsym = elf64_section(good, 11);
    ASSERT_NE(dynsym, 0u);
    const size_t strtab_header =
        load64(&good[40]) + load32_le(&good[dynsym + 40]) * static_cast<size_t>(load16_le(&good[58]));
    // "initialize" inside the dynamic string table.
    const size_t strtab_at = load64(&good[strtab_header + 24]), strtab_size = load64(&good[strtab_header + 32]);
    std::vector<uint8_t> strtab(good.begin() + static_cast<long>(strtab_at),
                                good.begin() + static_cast<long>(strtab_at + strtab_size));
    const size_t init_in_table = find_text(strtab, "initialize");
    ASSERT_NE(init_in_table, 0u);
    const size_t init_name = strtab_at + init_in_table;

    struct Case {
        const char* what;
        void (*change)(std::vector<uint8_t>&, size_t, size_t, size_t);
        int result;
        bool exports;
    };
    const Case cases[] = {
        {"the magic", [](std::vector<uint8_t>& b, size_t, size_t, size_t) { b[1] = 'e'; }, SERVER_MODULE_NOT_A_LIBRARY, false},
        {"the class", [](std::vector<uint8_t>& b, size_t, size_t, size_t) { b[4] = 3; }, SERVER_MODULE_MALFORMED, false},
        {"the byte order", [](std::vector<uint8_t>& b, size_t, size_t, size_t) { b[5] = 2; }, SERVER_MODULE_BIG_ENDIAN, false},
        {"an executable's type", [](std::vector<uint8_t>& b, size_t, size_t, size_t) { store16_le(&b[16], 2); },
         SERVER_MODULE_NOT_SHARED, false},
        {"section headers past the end",
         [](std::vector<uint8_t>& b, size_t, size_t, size_t) { store32_le(&b[40], static_cast<uint32_t>(b.size() - 8)); },
         SERVER_MODULE_MALFORMED, false},
        {"a section count past the end",
         [](std::vector<uint8_t>& b, size_t, size_t, size_t) { store16_le(&b[60], 0xFFFF); }, SERVER_MODULE_MALFORMED, false},
        {"a short section entry size", [](std::vector<uint8_t>& b, size_t, size_t, size_t) { store16_le(&b[58], 40); },
         SERVER_MODULE_MALFORMED, false},
        {"no section headers", [](std::vector<uint8_t>& b, size_t, size_t, size_t) { memset(&b[40], 0, 8); },
         SERVER_MODULE_OK, false},
        {"the symbol table past the end",
         [](std::vector<uint8_t>& b, size_t sym, size_t, size_t) { store32_le(&b[sym + 32], 0x7FFFFFF0); },
         SERVER_MODULE_MALFORMED, false},
        {"the symbol entry size", [](std::vector<uint8_t>& b, size_t sym, size_t, size_t) { b[sym + 56] = 16; },
         SERVER_MODULE_MALFORMED, false},
        {"the string table's link", [](std::vector<uint8_t>& b, size_t sym, size_t, size_t) { store32_le(&b[sym + 40], 0xFFFF); },
         SERVER_MODULE_MALFORMED, false},
        {"the string table past the end",
         [](std::vector<uint8_t>& b, size_t, size_t str, size_t) { store32_le(&b[str + 24], 0x7FFFFFF0); },
         SERVER_MODULE_MALFORMED, false},
        {"the export's name", [](std::vector<uint8_t>& b, size_t, size_t, size_t name) { b[name] = 'I'; },
         SERVER_MODULE_OK, false},
        {"the export's name cut by the table's end",
         [](std::vector<uint8_t>& b, size_t, size_t str, size_t name) {
             uint64_t at = load64(&b[str + 24]);
             store32_le(&b[str + 32], static_cast<uint32_t>(name - at + 5));
             memset(&b[str + 36], 0, 4);
         },
         SERVER_MODULE_OK, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> b = good;
        c.change(b, dynsym, strtab_header, init_name);
        ServerModuleInfo info;
        EXPECT_EQ(parse(b, &info), c.result);
        EXPECT_EQ(info.exports_initialize, c.exports);
    }
    // A machine of another processor is read, and refused by the fit.
    std::vector<uint8_t> arm = good;
    store16_le(&arm[18], SERVER_MODULE_ELF_AARCH64);
    ServerModuleInfo info;
    ASSERT_EQ(parse(arm, &info), SERVER_MODULE_OK);
    EXPECT_EQ(info.machine, SERVER_MODULE_ELF_AARCH64);
    EXPECT_EQ(server_module_fits(&info, SERVER_MODULE_FORMAT_ELF, SERVER_MODULE_ELF_X86_64), SERVER_MODULE_WRONG_MACHINE);
}

// What a loader needs lies before `whole`: an ELF library's section headers
// sit at its end, a DLL's section data end where its last section's does
// (debug information may follow). Every cut before that is refused.
TEST(ServerModule, EveryTruncationIsRefusedWithoutAReadPastItsEnd) {
    const std::vector<uint8_t> good = server_library();
    size_t whole = good.size();
    if (good[0] == 'M') {
        const uint32_t pe = load32_le(&good[0x3C]);
        const size_t table = pe + 24 + load16_le(&good[pe + 20]);
        whole = 0;
        for (uint16_t i = 0; i < load16_le(&good[pe + 6]); i++) {
            const uint8_t* h = &good[table + 40u * i];
            whole = std::max<size_t>(whole, static_cast<size_t>(load32_le(h + 20)) + load32_le(h + 16));
        }
    }
    // Every length through the headers, then steps through the file.
    std::vector<size_t> lengths;
    for (size_t n = 0; n <= 256; n++) lengths.push_back(n);
    for (size_t n = 257; n < whole; n += whole / 97) lengths.push_back(n);
    lengths.push_back(whole - 1);
    for (size_t n : lengths) {
        std::vector<uint8_t> b(good.begin(), good.begin() + static_cast<long>(n));
        ServerModuleInfo info;
        int r = parse(b, &info);
        EXPECT_NE(r == SERVER_MODULE_OK && info.exports_initialize && info.has_version, true) << n;
    }
}

TEST(ServerModule, TheVersionMarkerIsTheDigitsBeforeANul) {
    struct Case {
        std::string tail;
        int result;
        bool has_version;
        uint32_t version;
    };
    const std::string m = SERVER_MODULE_VERSION_MARKER;
    const std::string nul(1, '\0');
    const Case cases[] = {
        {m + "1015" + nul, SERVER_MODULE_OK, true, 1015},
        {m + nul + "x" + m + "1016" + nul, SERVER_MODULE_OK, true, 1016},  // the reader's own prefix is no marker
        {m + "1015" + nul + m + "1015" + nul, SERVER_MODULE_OK, true, 1015},
        {m + "1015" + nul + m + "1016" + nul, SERVER_MODULE_VERSION_CONFLICT, false, 0},
        {m + "10x5" + nul, SERVER_MODULE_OK, false, 0},
        {m + "1015", SERVER_MODULE_OK, false, 0},  // the file ends before the NUL
        {m + "999999999" + nul, SERVER_MODULE_OK, true, 999999999},
        {m + "1234567890" + nul, SERVER_MODULE_OK, false, 0},  // ten digits
        {m.substr(0, m.size() - 1) + "1015" + nul, SERVER_MODULE_OK, false, 0},
    };
    const std::vector<uint8_t> lib = server_library();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tail.substr(m.size()));
        // The library's own marker renamed, the case's bytes appended.
        std::vector<uint8_t> b = lib;
        size_t own = find_text(b, (m + std::to_string(SERVER_VERSION)).c_str());
        ASSERT_NE(own, 0u);
        b[own] = 'k';
        b.insert(b.end(), c.tail.begin(), c.tail.end());
        ServerModuleInfo info;
        EXPECT_EQ(parse(b, &info), c.result);
        EXPECT_EQ(info.has_version, c.has_version);
        EXPECT_EQ(info.version, c.version);
    }
}

TEST(ServerModule, RandomBytesAreNoLibrary) {
    std::mt19937 random(30);
    for (int round = 0; round < 200; round++) {
        std::vector<uint8_t> b(4096);
        for (uint8_t& x : b) x = static_cast<uint8_t>(random());
        if (round % 3 == 1) memcpy(b.data(), "\x7F" "ELF\x02\x01", 6);
        if (round % 3 == 2) {
            b[0] = 'M';
            b[1] = 'Z';
        }
        ServerModuleInfo info;
        int r = parse(b, &info);
        EXPECT_FALSE(r == SERVER_MODULE_OK && info.exports_initialize && info.has_version);
    }
    ServerModuleInfo info;
    EXPECT_EQ(server_module_parse(nullptr, 0, &info), SERVER_MODULE_NOT_A_LIBRARY);
}

#ifdef KORVANE_PE_MODULE_DIR
std::vector<uint8_t> pe_file(const char* name) {
    std::vector<uint8_t> b = read_file((std::string(KORVANE_PE_MODULE_DIR) + "/" + name).c_str());
    EXPECT_FALSE(b.empty()) << name;
    return b;
}

TEST(ServerModule, PeDllsOfBothMachinesAndAProgram) {
    struct Case {
        const char* file;
        int result;
        uint16_t machine;
        uint8_t bits;
    };
    const Case cases[] = {
        {"i686.dll", SERVER_MODULE_OK, SERVER_MODULE_PE_I386, 32},
        {"x86_64.dll", SERVER_MODULE_OK, SERVER_MODULE_PE_AMD64, 64},
        {"program.exe", SERVER_MODULE_NOT_SHARED, SERVER_MODULE_PE_I386, 32},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        ServerModuleInfo info;
        ASSERT_EQ(parse(pe_file(c.file), &info), c.result);
        EXPECT_EQ(info.format, SERVER_MODULE_FORMAT_PE);
        EXPECT_EQ(info.machine, c.machine);
        EXPECT_EQ(info.bits, c.bits);
        if (c.result != SERVER_MODULE_OK) continue;
        EXPECT_TRUE(info.exports_initialize);
        EXPECT_TRUE(info.has_version);
        EXPECT_EQ(info.version, 1015u);
        EXPECT_EQ(server_module_fits(&info, SERVER_MODULE_FORMAT_PE, c.machine), SERVER_MODULE_OK);
        EXPECT_EQ(server_module_fits(&info, SERVER_MODULE_FORMAT_ELF, SERVER_MODULE_ELF_X86_64),
                  SERVER_MODULE_WRONG_FORMAT);
    }
    char text[64];
    server_module_describe(text, sizeof text, SERVER_MODULE_FORMAT_PE, SERVER_MODULE_PE_I386);
    EXPECT_STREQ(text, "PE i386");
    server_module_describe(text, sizeof text, SERVER_MODULE_FORMAT_ELF, 0x1234);
    EXPECT_STREQ(text, "ELF machine 0x1234");
}

TEST(ServerModule, EachDamagedPeFieldIsRefusedOrFound) {
    const std::vector<uint8_t> good = pe_file("i686.dll");
    ASSERT_GT(good.size(), 512u);
    const uint32_t pe = load32_le(&good[0x3C]);
    const size_t opt = pe + 24;
    const size_t name = find_text(good, "initialize");
    ASSERT_NE(name, 0u);
    struct Case {
        const char* what;
        size_t at;
        uint32_t value;
        int width;
        int result;
        bool exports;
    };
    const Case cases[] = {
        {"the PE signature", pe, 0x00004550 ^ 0x20, 4, SERVER_MODULE_NOT_A_LIBRARY, false},
        {"the header offset past the end", 0x3C, 0x7FFFFFF0, 4, SERVER_MODULE_NOT_A_LIBRARY, false},
        {"the DLL flag", pe + 22, load16_le(&good[pe + 22]) & ~0x2000u, 2, SERVER_MODULE_NOT_SHARED, false},
        {"the optional header's kind", opt, 0x107, 2, SERVER_MODULE_MALFORMED, false},
        {"the optional header's size", pe + 20, 0xFFFF, 2, SERVER_MODULE_MALFORMED, false},
        {"too many sections", pe + 6, 97, 2, SERVER_MODULE_MALFORMED, false},
        {"the export directory's address", opt + 96, 0x7FFFFFF0, 4, SERVER_MODULE_MALFORMED, false},
        {"no export directory", opt + 96, 0, 4, SERVER_MODULE_OK, false},
        {"the export's name", name, 'I', 1, SERVER_MODULE_OK, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> b = good;
        if (c.width == 4) store32_le(&b[c.at], c.value);
        if (c.width == 2) store16_le(&b[c.at], static_cast<uint16_t>(c.value));
        if (c.width == 1) b[c.at] = static_cast<uint8_t>(c.value);
        ServerModuleInfo info;
        EXPECT_EQ(parse(b, &info), c.result);
        EXPECT_EQ(info.exports_initialize, c.exports);
    }
    // The export directory's name table past the end of its section.
    uint32_t export_rva = load32_le(&good[opt + 96]);
    std::vector<uint8_t> b = good;
    const uint16_t sections = load16_le(&good[pe + 6]);
    const size_t table = opt + load16_le(&good[pe + 20]);
    for (uint16_t i = 0; i < sections; i++) {
        const uint8_t* h = &good[table + 40u * i];
        uint32_t va = load32_le(h + 12), raw = load32_le(h + 16), at = load32_le(h + 20);
        if (export_rva >= va && export_rva - va < raw) {
            store32_le(&b[at + (export_rva - va) + 24], 0x40000000);  // NumberOfNames
            ServerModuleInfo info;
            EXPECT_EQ(parse(b, &info), SERVER_MODULE_MALFORMED);
        }
    }
}
#endif

}  // namespace
